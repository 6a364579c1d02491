// Creation of export, import and mail-slot jobs on a repository device with a physical library's slot
// list: the repository and cartridge chosen, the fields stored (read back by
// tests/checkers/tle_repo_check.py --jobs), the events, and creations that fail and write nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tle_devrec.h"
#include "tle_phys_jobs.h"
#include "tle_phys_lists.h"
#include "tle_repo_fixture.h"
#include "tle_repository.h"
#include "tle_vault.h"

using namespace tlerepo;

namespace {

// One "job repository" pair for each job announced as added. The tests compare its size before and
// after a call to see whether a creation reached the queue's hook.
std::vector<std::string> g_added;
uint32_t note_job(uint32_t id, uint32_t rep, bool added) {
    if (added) g_added.push_back(std::to_string(id) + " " + std::to_string(rep));
    return 0;
}

constexpr uint32_t kPLib = 40;
constexpr uint32_t kVLib = 150;

// Physical library 40 has three slots: V601 in slot 0, PHY002 in slot 1 and nothing in slot 2.
// Tape 601, also labelled V601, lies in the vault, so an export of it finds a cartridge of the
// same barcode. Virtual library 150 belongs to the same repository.
class tle_jobs_create : public RepoDisk {
  protected:
    Rec<_LCB> plib;
    // The linked library points straight into this vector, so it must not be resized between SetUp
    // and TearDown.
    std::vector<_PHYSSLOT> slots = std::vector<_PHYSSLOT>(3);
    Rec<VIRTUAL_LIBRARY> vlib;

    void SetUp() override {
        RepoDisk::SetUp();
        gbEnableDebug = 1;
        g_added.clear();
        // Static, so the table stays valid after SetUp returns.
        static const tle_job_hooks jobs{nullptr, note_job, nullptr};
        TLESetJobHooks(&jobs);
        ASSERT_EQ(0u, InitJobQ(h, rep));
        // Makes the first job number 1, which the expected rows count on.
        rep->ulCurJobID = 0;
        to_vault(601, "V601");
        plib->VID = kPLib;
        slot(0, "V601");
        slot(1, "PHY002");
        plib->pSlots = slots.data();
        plib->iNoSlots = int(slots.size());
        ASSERT_EQ(0u, P_LinkLib(plib.get()));
        vlib->VID = kVLib;
        vlib->uiRepVersion = 4;
        ASSERT_EQ(0u, Rep_AddVLib(rep, vlib.get()));
        rep->ulTotalDevices++;
    }
    void TearDown() override {
        P_UnlinkLib(plib.get());
        // The array belongs to the vector, so the library block must not keep a pointer to it.
        plib->pSlots = nullptr;
        if (rep) CleanupJobQ(rep);
        TLESetJobHooks(nullptr);
        RepoDisk::TearDown();
    }
    void slot(int i, const char *bc) {
        slots[i].iSlotNumber = i;
        slots[i].iSlotStatus = 1;
        set_text(slots[i].sBarCode, 13, bc);
    }
    // The tape record is only a carrier: it is freed once the vault has taken the tape in, and the
    // tests refer to the tape by its number from then on.
    void to_vault(VIRTUAL_ID vid, const char *bc) {
        auto *t = static_cast<VIRTUAL_TAPE *>(tle_kmalloc(sizeof(VIRTUAL_TAPE), 0));
        t->VID = vid;
        set_text(t->sBarCode, 13, bc);
        ASSERT_EQ(0u, _AddTapeToVault(rep, t));
        free(t);
    }
    // Fields of every stored job, one "a,b,..." group per slot, from the independent reader.
    std::string stored(const std::string &fields) const {
        // Reads the last line of the checker's output as JSON and prints one comma-joined group
        // for each job, with spaces between groups: "id,type" over an import and a mail-slot job
        // gives "1,7 2,10". The field list is pasted into a quoted Python string, so it must hold
        // no quotes.
        std::string py = "import json,sys; s=json.loads(sys.stdin.read().splitlines()[-1]); "
                         "print(' '.join(','.join(str(j[f]) for f in '" +
                         fields + "'.split(',')) for j in s.get('job_records', [])))";
        std::string out = bvtest_output("python3 " + bvtest_source_dir() +
                                        "/tests/checkers/tle_repo_check.py --jobs " + backing() +
                                        " | python3 -c \"" + py + "\"");
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    bool has_event(int id, const std::string &text, const std::string &param) const {
        // Looks for the event as informational first and as an error second, then for the
        // parameter's bytes in hex from that position onward.
        std::string ev = events();
        size_t at = ev.find(event('I', id, text));
        if (at == std::string::npos) at = ev.find(event('E', id, text));
        return at != std::string::npos && ev.find(bvtest_hex(param), at) != std::string::npos;
    }
};

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST_F(tle_jobs_create, ExportJobsAsRows) {
    struct Row {
        const char *what;
        bool lib;
        // Slot and barcode of the wanted cartridge. Slot -1 leaves the choice to the barcode, and
        // is stored in the job as 0xFFFFFFFF; with the barcode empty too, the tape's own barcode
        // is used.
        PHYS_TAPE_INFO ptape;
        const uint8_t *key;
        uint32_t tape;
        bool created;
        std::string pbarcode;
        uint32_t pslot;
        int event;
        std::string param;
    } rows[] = {
        {"by barcode, the virtual one", true, {-1, ""}, nullptr, 601, true, "V601", 0xFFFFFFFFu, 40088,
         "encryption disabled"},
        {"by another barcode, with a key", true, {-1, "PHY002"}, kKey, 601, true, "PHY002", 0xFFFFFFFFu, 40088,
         "encryption enabled"},
        {"by slot", true, {1, ""}, nullptr, 601, true, "", 1, 40026, "encryption disabled"},
        {"to a stand-alone drive", false, {0, ""}, kKey, 601, true, "", 0, 40075, "encryption enabled"},
        {"a barcode the library lacks", true, {-1, "NOPE01"}, nullptr, 601, false, "", 0, 40122, "NOPE01"},
        {"a tape in no vault", true, {-1, ""}, nullptr, 602, false, "", 0, 0, ""},
    };
    // Advances only for rows that make a job, so the check below also shows that numbering has no
    // gaps among them.
    uint32_t id = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Library rows ask for type 3 with library 40 and no drive. The stand-alone row asks for
        // type 1 with drive 77 and passes neither library nor cartridge, so its ptape value is
        // unused.
        PJOB j = CreateExportJob(r.lib ? 3 : 1, r.tape, r.lib ? &r.ptape : nullptr, r.lib ? kPLib : 0xFFFFFFFFu,
                                 r.lib ? 0xFFFFFFFFu : 77, r.lib ? 1 : 2, 1, "Exp", 3, 0, r.key, 1);
        EXPECT_EQ(r.created, j != nullptr);
        const char *text = r.event == 40122   ? "Physical tape not available"
                           : r.event == 40075 ? "Export Job submitted to stand alone drive"
                                              : "Export Job submitted";
        // The tape in no vault has event 0: its refusal is checked by the trace line after the
        // loop instead.
        if (r.event) {
            EXPECT_TRUE(has_event(r.event, text, r.param));
        }
        if (!j) continue;
        EXPECT_EQ(++id, j->ulJobID);
        EXPECT_EQ(r.pbarcode, std::string(j->sPBarCode));
        EXPECT_EQ(r.pslot, j->uiPSlot);
        EXPECT_EQ("V601", std::string(j->sVBarCode));
    }
    EXPECT_TRUE(traced("TLE_ERROR: Cannot Locate Repository for Tape 602"));
    EXPECT_TRUE(traced("TLE_ERROR: CreateExportJob(): Tape [NOPE01] doesn't exist in library 40"));
    // The two refused rows appear neither here nor in the stored records below.
    EXPECT_EQ((std::vector<std::string>{"1 12", "2 12", "3 12", "4 12"}), g_added);
    EXPECT_EQ("1,1,3,V601,V601,601,3,1,1 2,1,3,V601,PHY002,601,3,1,1 3,1,3,V601,,601,3,1,1 4,2,1,V601,,601,3,1,1",
              stored("id,status,type,vbarcode,pbarcode,tape,delay,ie,incremental"));
    // The key is stored wrapped and reads back as given; no key, no flag.
    EXPECT_EQ("0 1 0 1", stored("keyflag"));
    // The first job's key takes 32 hex digits and a space follows, so the second job's key starts
    // at offset 33.
    EXPECT_EQ("0102030405060708090a0b0c0d0e0f10", stored("key").substr(33, 32));
}

TEST_F(tle_jobs_create, ImportAndMailSlotJobs) {
    PHYS_TAPE_INFO ptape{1, "PHY002"}, vtape{3, ""};
    PJOB imp = CreateImportJob(7, kPLib, 0xFFFFFFFFu, &ptape, 650, kVLib, &vtape, 1, "Imp", nullptr);
    ASSERT_NE(nullptr, imp);
    EXPECT_EQ("PHY002", std::string(imp->sVBarCode));  // an empty virtual barcode takes the cartridge's
    EXPECT_EQ(3u, imp->uiVSlot);
    EXPECT_EQ(1u, imp->uiPSlot);
    // Virtual library 999 is in no repository. The refusal uses up no number: the next job stored
    // below is number 2.
    EXPECT_EQ(nullptr, CreateImportJob(7, kPLib, 0xFFFFFFFFu, &ptape, 651, 999, &vtape, 1, "Imp", nullptr));
    EXPECT_TRUE(traced("TLE_ERROR: Cannot Locate Repository for VLibVID 999"));

    VIRTUAL_TAPE tape{};
    tape.VID = 601;
    set_text(tape.sBarCode, 13, "V601");
    // The mail-slot job needs the barcode in the library and the tape in a repository. A barcode
    // the library lacks answers 178; a null library or an unknown tape answers 103.
    EXPECT_EQ(0u, CreateJobToMoveTapeToIESlot(plib.get(), &tape));
    set_text(tape.sBarCode, 13, "ZZZ");
    EXPECT_EQ(178u, CreateJobToMoveTapeToIESlot(plib.get(), &tape));
    EXPECT_TRUE(has_event(40032, "Moving tape to IE slot job, physical tape not available", "ZZZ"));
    EXPECT_EQ(103u, CreateJobToMoveTapeToIESlot(nullptr, &tape));
    tape.VID = 699;  // in no repository
    set_text(tape.sBarCode, 13, "V601");
    EXPECT_EQ(103u, CreateJobToMoveTapeToIESlot(plib.get(), &tape));
    // The second group is the mail-slot job: type 10, with no virtual library, both slots 0 and an
    // empty virtual barcode. The three refusals left no record.
    EXPECT_EQ("1,7,650,150,3,1,PHY002,PHY002 2,10,601,0,0,0,V601,",
              stored("id,type,tape,vlib,vslot,pslot,pbarcode,vbarcode"));
    // 4294967295 is 0xFFFFFFFF, the import's "no drive" argument; the mail-slot job stores 0
    // there.
    EXPECT_EQ("1,0,4294967295 7,1,0", stored("status,ie,pdrive"));
}

// The job area holds 127 jobs: the 128th is refused before anything is written.
TEST_F(tle_jobs_create, AFullJobAreaTakesNoMoreJobs) {
    // Stand-alone exports need no cartridge, so the same tape can fill the area 127 times.
    for (int i = 0; i < 127; ++i)
        ASSERT_NE(nullptr, CreateExportJob(1, 601, nullptr, 0xFFFFFFFFu, 77, 2, 0, "Exp", 0, 0, nullptr, 0)) << i;
    // Equal slot lists before and after the refused call show that it left the set of stored jobs
    // unchanged.
    const std::string before = stored("slot");
    const size_t queued = g_added.size();
    EXPECT_EQ(nullptr, CreateExportJob(1, 601, nullptr, 0xFFFFFFFFu, 77, 2, 0, "Exp", 0, 0, nullptr, 0));
    EXPECT_TRUE(traced("TLE_ERROR: Rep_AddJob failed 118"));
    EXPECT_EQ(before, stored("slot"));
    EXPECT_EQ(queued, g_added.size());
    // The queue in memory is counted as well, since a refused job must not stay linked there.
    int n = 0;
    for (PJOB j = rep->JobList.pJobList; j; j = reinterpret_cast<PJOB>(j->List.next)) ++n;
    EXPECT_EQ(127, n);
    VIRTUAL_TAPE tape{};
    tape.VID = 601;
    set_text(tape.sBarCode, 13, "V601");
    // The same full area reaches this caller as code 104, where the export creation returns null.
    EXPECT_EQ(104u, CreateJobToMoveTapeToIESlot(plib.get(), &tape));
}

// The archive job of a tape that a host moved out through a mail slot, by policy.
TEST_F(tle_jobs_create, AutoArchiveJobsAsRows) {
    to_vault(605, "NOTHERE");
    plib->iDrivesInLib = 1;
    struct Row {
        const char *what;
        // A tape policy of 0 falls back to the library's policy. Otherwise 1 copies (job type 3),
        // 2 moves (type 4) and 3 disables. The top bit asks for the mail slot, so 0x80000001 gives
        // type 3 with the flag set.
        uint32_t tape, tape_policy, lib_policy, configured;
        bool direct;
        // A disabled policy and a direct-access tape also answer 0, so only the job column tells
        // whether a job was made.
        uint32_t want;
        std::string job;  // "type,ie,delay,plib" of the job made, empty for none
    } rows[] = {
        {"tape policy disabled", 601, 3, 1, 0, false, 0, ""},
        {"copy with the mail-slot bit", 601, 0x80000001u, 0, 0, false, 0, "3,1,7,40"},
        {"move", 601, 2, 0, 0, false, 0, "4,0,7,40"},
        {"an unknown tape policy", 601, 5, 0, 0, false, 103, ""},
        {"a direct-access tape", 601, 1, 0, 0, true, 0, ""},
        {"the library's policy", 601, 0, 1, 0, false, 0, "3,0,9,40"},
        {"any library, none holds the barcode", 605, 1, 0, 0xFFFFFFFFu, false, 0, "3,0,7,40"},
        {"a configured library without the barcode", 605, 1, 0, kPLib, false, 0, "3,0,7,40"},
    };
    // Differs from the tape's 7 so that a job shows whose delay it took: 9 appears only in the row
    // where the library's policy applies.
    vlib->uiDeleteDelayInDays = 9;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        VIRTUAL_TAPE t{};
        t.VID = r.tape;
        set_text(t.sBarCode, 13, r.tape == 601 ? "V601" : "NOTHERE");
        t.uiAutoArchPolicy = r.tape_policy;
        t.uiDeleteDelayInDays = 7;
        t.AutoArchPLibVID = r.configured;
        t.bDirectAccess = r.direct;
        vlib->uiAutoArchPolicy = r.lib_policy;
        const size_t before = g_added.size();
        EXPECT_EQ(r.want, CreateAutoArchiveJob(vlib.get(), &t));
        EXPECT_EQ(r.job.empty() ? before : before + 1, g_added.size());
        // The second condition keeps a failed creation from being checked against an older job, or
        // against an empty queue.
        if (r.job.empty() || g_added.size() == before) continue;
        // New jobs join at the end of the queue, so the last one is this row's.
        PJOB j = rep->JobList.pJobList;
        while (j->List.next) j = reinterpret_cast<PJOB>(j->List.next);
        EXPECT_EQ(r.job, std::to_string(j->ulJobType) + "," + std::to_string(j->bMoveToIESlotAfterExport) + "," +
                             std::to_string(j->uiDeleteDelayInDays) + "," + std::to_string(j->PLibVID));
        // The length is bounded at 80, so the read does not depend on a terminator.
        EXPECT_EQ("Auto Archive Job", std::string(j->sJobDesc, strnlen(j->sJobDesc, 80)));
        EXPECT_EQ(TLE_JOB_READY, j->ulJobStatus);
    }
    EXPECT_TRUE(traced("TLE_INFO: Tape 601 auto archive policy is set to disable"));
    // A missing cartridge is reported but does not stop the job: both rows for tape 605 still made
    // one.
    EXPECT_TRUE(has_event(40032, "Auto archive job, physical tape not available", "NOTHERE"));

    VIRTUAL_TAPE t{};
    t.VID = 601;
    set_text(t.sBarCode, 13, "V601");
    t.uiAutoArchPolicy = 1;
    // A virtual library in no repository answers 103, although the tape itself is known.
    Rec<VIRTUAL_LIBRARY> stranger;
    stranger->VID = 999;
    EXPECT_EQ(103u, CreateAutoArchiveJob(stranger.get(), &t));
    // Having no library with drives and having no library at all end in the same answer, 131.
    plib->iDrivesInLib = 0;  // no library with drives to choose
    EXPECT_EQ(131u, CreateAutoArchiveJob(vlib.get(), &t));
    P_UnlinkLib(plib.get());  // no physical library at all
    EXPECT_EQ(131u, CreateAutoArchiveJob(vlib.get(), &t));
}

}  // namespace
