// The emulation's control lines on an attached repository (a library of 20 slots with two drives and
// four tapes, a stand-alone drive, one vault entry): the keywords in their table order with their
// settings, the dumps and what they find, key material kept out of every dump, the vault clean-up read
// back by the independent reader, and the management lock as a drive thread and the control FIFO's
// thread meet it.
#include <atomic>
#include <functional>
#include <thread>

#include "tle_attach_fixture.h"
#include "tle_blocklist.h"
#include "tle_coalesce.h"
#include "tle_dev_cmds.h"
#include "tle_drive_client.h"
#include "tle_diag.h"
#include "tle_drive_data.h"
#include "tle_fmindex.h"
#include "tle_locate.h"
#include "tle_phys_records.h"
#include "tle_repository.h"
#include "tle_setup.h"
#include "tle_vault.h"
#include "tle_vtape.h"
#include "tle_writebehind.h"

using namespace tleattach;

namespace {

constexpr uint32_t kLib = 12, kDriveA = 13, kDriveB = 14, kSADrive = 15, kVaultTape = 77;
constexpr int kSlots = 20;
constexpr uint64_t kSmallest = 185489408;
const char kLibKeyName[] = "LIBNAME-OF-KEY";
const char kTapeKeyName[] = "TAPENAME-OF-KEY";
const char kVaultKeyName[] = "VAULTNAME-OF-KEY";
const char kKeyBytes[] = "KEYBYTES12345678";  // printable, so that a leak would show in the trace

// Counts calls of the whole-state dump hook. SetUp zeroes it after installing the hook, so a test
// can expect an exact number.
std::atomic<int> g_state_dumps{0};
void count_state_dump() {
    ++g_state_dumps;
}

// The tests name the equipment by VID: library 12 with drives 13 and 14, stand-alone drive 15,
// tapes 30 to 33 in the library and tape 77 in the vault. Control lines change process-wide
// settings, so TearDown writes them back for whichever test runs next.
class tle_tuning : public AttachDisk {
  protected:
    void SetUp() override {
        AttachDisk::SetUp();
        // Marks the test's own thread as the one serving the control FIFO. A marked thread waits
        // for the management lock, whereas an unmarked one gives up after a second and skips its
        // dump, as the lock tests below show.
        TLEMarkControlFifoThread();
        attach_fully();
        // The library has to exist first, because the drives and tapes added next name it by its
        // VID.
        S_ADD_VIRTUAL_LIB l = lib_rec(kLib, 0, kSlots);
        ASSERT_EQ(0, cmd(17, &l));
        for (uint32_t dv : {kDriveA, kDriveB}) {
            S_ADD_VIRTUAL_DRIVE d = drive_rec(kLib, dv, 7);
            ASSERT_EQ(0, cmd(19, &d));
        }
        S_ADD_STANDALONE_VIRTUALDRIVE sa{};
        sa.RepID = kRepVID;
        sa.VID = kSADrive;
        // Only the DriveInfo part of the built record is used; the library number 0 passed here
        // goes no further.
        sa.DriveInfo = drive_rec(0, kSADrive, 7).DriveInfo;
        ASSERT_EQ(0, cmd(23, &sa));
        for (uint32_t i = 0; i < 4; ++i) {
            S_ADD_VIRTUAL_TAPE t{};
            t.VLibVID = kLib;
            t.TapeVID = 30 + i;
            // The number is padded to three digits, so VID 30 gets barcode TUN030 and VID 33 gets
            // TUN033. The four tapes end up in slots 0 to 3 in this order, which the slot dumps
            // rely on.
            snprintf(t.Tape.sBarCode, sizeof t.Tape.sBarCode, "TUN%03u", 30 + i);
            t.Tape.bTapeOnDemand = 1;
            t.Tape.ullMaxCapacityB = kSmallest;
            ASSERT_EQ(0u, M_AddVirtualTape(&t));
        }
        VIRTUAL_TAPE *v = nullptr;
        // This record is only the input for the vault. Tests find the tape afterwards as a
        // VAULT_ENTRY, so the record is freed as soon as it has been added.
        ASSERT_EQ(0u, AllocVirtualTapeStruct(&v));
        v->VID = kVaultTape;
        strcpy(v->sBarCode, "VAULT77");
        v->ullMaxCapacityB = kSmallest;
        ASSERT_EQ(0u, _AddTapeToVault(LocRepositoryFromRepID(kRepVID), v));
        free(v);
        TLESetWholeStateDumpHook(count_state_dump);
        g_state_dumps = 0;
    }
    void TearDown() override {
        // The settings go back before the base class tears the repository down. The values matter
        // to the tests: the refused "maxwrite=0", for example, is checked by finding 16 still in
        // place.
        TLESetWholeStateDumpHook(nullptr);
        gbEarlyCB = 1;
        gbCoalesceWrites = 0;
        gulMaxCoalesceBuffB = 1048576;
        guiMaxConcurrentWrites = 16;
        gbDisableShrinkTape = 0;
        gbEnableTapeCaching = 0;
        gbIncrementalExport = 1;
        giDisplayFMData = 0;
        guiSyncFMThres = 20;
        AttachDisk::TearDown();
    }
    // What one line traced, and its answer.
    std::string run(const std::string &line, int *rc = nullptr) {
        // The trace file only grows during a test, so the text past its former size is what this
        // line produced. Anything another thread traces in the meantime is included as well.
        size_t from = trace().size();
        int r = TLEProcMemWrite(line.c_str(), int(line.size()));
        if (rc) *rc = r;
        return trace().substr(from);
    }
    static VIRTUAL_TAPE *tape(uint32_t vid) { return V_LocateTape(nullptr, vid); }
};

bool has(const std::string &text, const std::string &s) {
    return text.find(s) != std::string::npos;
}

TEST_F(tle_tuning, KeywordsChangeTheirSettings) {
    // A row holds the line to send, a condition that must be true afterwards, and texts that must
    // appear in the trace. An empty list of texts checks nothing about the trace; it does not
    // demand silence.
    struct Row {
        const char *line;
        std::function<bool()> after;
        std::vector<std::string> traced;
    };
    // The rows run in order on one fixture, so each sees the settings left by those before it.
    // Numbers follow the C prefixes: 0x10 is 16, 010 is 8, 014 is 12 and 0x1e is 30. Sizes are
    // given in KB, so 512 becomes 524288 bytes, and a serial number is cut to 12 characters, so
    // NEWSERIAL12345 is stored as NEWSERIAL123.
    const Row rows[] = {
        {"tledebug=257", [] { return gbEnableDebug == 1; }, {"Enabling tlecore debuging gbEnableDebug = 1"}},
        {"tledebug=256", [] { return gbEnableDebug == 0; }, {"Disabling tlecore debuging gbEnableDebug = 0"}},
        {"asyncwrite=0", [] { return gbEarlyCB == 0; }, {"TLE_INFO: Async Writes Disabled"}},
        {"asyncwrite=3", [] { return gbEarlyCB == 1; }, {"TLE_INFO: Async Writes Enabled"}},
        {"coalescewrites=1", [] { return gbCoalesceWrites == 1; }, {"TLE_INFO: Enabling Write Coalescing.."}},
        {"coalescewrites=0",
         [] { return gbCoalesceWrites == 0; },
         {"TLE_INFO: Disabling Write Coalescing.."}},
        {"maxcoalescebuff=512",
         [] { return gulMaxCoalesceBuffB == 524288; },
         {"TLE_INFO: Max Coalesce Buff Size set to 512 KB"}},
        {"maxwrite=0",
         [] { return guiMaxConcurrentWrites == 16; },
         {"TLE_INFO: Max concurrent WRITE cmnds 0 (Not to be done when backup is in progress)",
          "Invalid MaxConcurrentWrites 0"}},
        // Above what a semaphore can count: refused too, not wrapped into a count the drives cannot make.
        {"maxwrite=-1", [] { return guiMaxConcurrentWrites == 16; }, {"Invalid MaxConcurrentWrites -1"}},
        {"maxwrite=8",
         [] { return guiMaxConcurrentWrites == 8; },
         {"TLE_INFO: Max concurrent WRITE cmnds 8"}},
        {"incexp=2", [] { return gbIncrementalExport == 1; }, {"gbIncrementalExport = 1"}},
        {"incexp=0", [] { return gbIncrementalExport == 0; }, {"gbIncrementalExport = 0"}},
        {"fmdata=0x10",
         [] { return giDisplayFMData == 16; },
         {"TLE_INFO: Displaying FM data after every 16 FMs"}},
        {"syncfm=010",
         [] { return guiSyncFMThres == 8; },
         {"TLE_INFO: Write FMs asynchronously after 8 FMs"}},
        {"tapecach=1", [] { return gbEnableTapeCaching == 1; }, {"TLE_INFO: Enabling Tape Caching.."}},
        {"tapecach=2",
         [] {
             // The value 2 displays the policy and leaves the setting at 1. Expecting exactly one
             // call also catches the "tapecach=1" row before it displaying the policy by mistake.
             return gbEnableTapeCaching == 1 && tle_phys_placeholder_calls("DisplayTapeCachingPolicy") == 1;
         },
         {}},
        {"tapecach=0", [] { return gbEnableTapeCaching == 0; }, {"TLE_INFO: Disabling Tape Caching.."}},
        {"disableshrinktape", [] { return gbDisableShrinkTape == 1; }, {}},
        {"dstructsize", [] { return true; }, {"TLE_INFO: VLIB 444, VDRIVE 460, VTAPE 312, VAULT_ENTRY 216"}},
        {"bstub=0x1e",
         [] { return tape(30)->bStubTape == 1 && tape(31)->bStubTape == 0; },
         {"TLE_INFO: mark stub tape - 30"}},
        {"setcoalescedefault",
         [] { return true; },
         {"SetCoalesce Default...", "TLE_INFO: SetCoalesce Default: with Repository 0x"}},
        {"cmdq=13", [] { return true; }, {"TLE_INFO: CmdQ of VID 13:"}},
        {"cmdq=014", [] { return true; }, {"TLE_INFO: CmdQ of VID 12:"}},
        {"cmdq=999", [] { return true; }, {"TLE_ERROR: Cant find vid 999"}},
        {"dsum", [] { return g_state_dumps == 1; }, {}},
        {"changeserialnum 12 NEWSERIAL12345",
         [] { return strcmp(V_LocateLib(kLib)->sSerialNumber, "NEWSERIAL123") == 0; },
         {"Modifying serial num of VID=12 Serialnum=NEWSERIAL123"}},
        {"changeserialnum=0xd,DRV13",
         [] { return strcmp(V_LocateDrive(kDriveA)->sSerialNumber, "DRV13") == 0; },
         {"Modifying serial num of VID=13 Serialnum=DRV13"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.line);
        // Starts at a value that is neither success (0) nor "no keyword" (-1), so a result can
        // only come from the call.
        int rc = -2;
        std::string t = run(r.line, &rc);
        EXPECT_EQ(0, rc);
        EXPECT_TRUE(r.after());
        for (const std::string &s : r.traced) EXPECT_TRUE(has(t, s)) << t;
    }
    // The new serial numbers are stored: a fresh attach reads them back.
    ASSERT_EQ(0, detach_cmd());
    // The lookups after this go by VID again, since the records of the former attach are gone with
    // the detach.
    attach_fully();
    EXPECT_STREQ("NEWSERIAL123", V_LocateLib(kLib)->sSerialNumber);
    EXPECT_STREQ("DRV13", V_LocateDrive(kDriveA)->sSerialNumber);
}

TEST_F(tle_tuning, LinesNoKeywordTakesAnswerMinusOne) {
    // The lines come close to keywords without matching: too short ("dsu" for "dsum"), misspelt
    // ("maxwrit=8") or lacking the value ("tledebug"). Each must be refused without tracing
    // anything, so a partial match that starts a dump fails here too.
    for (const char *line : {"", "nosuchword", "d", "dsu", "ts=1", "tledebug", "maxwrit=8", "changeserial"}) {
        SCOPED_TRACE(line);
        int rc = 0;
        std::string t = run(line, &rc);
        EXPECT_EQ(-1, rc);
        EXPECT_EQ("", t);
    }
    // The length bounds what is read: the keyword lies beyond it.
    EXPECT_EQ(-1, TLEProcMemWrite("dstructsize", 3));
    // A null line of length 0 is answered like an empty one.
    EXPECT_EQ(-1, TLEProcMemWrite(nullptr, 0));
}

TEST_F(tle_tuning, DumpsFindWhatTheLineNames) {
    // Besides the texts that must appear, a row can list texts that must not, which shows that a
    // lookup stopped where it should. For "ds=20,12" no slot status may follow the refusal.
    struct Row {
        const char *line;
        std::vector<std::string> traced;
        std::vector<std::string> absent;
    };
    // Many expected texts end in a newline to pin the whole value: "Slot 3\n" would not match slot
    // 31. The 20 slots are numbered 0 to 19, so 19 is the last accepted and 20 the first refused.
    // The five tapes in "tledsum" are the four in the library plus the one in the vault, and " LD
    // [" must be absent because no drive is loaded.
    const Row rows[] = {
        {"dtb=TUN031",
         {"Displaying Tape Info BC TUN031\n", "VID - 31 [TUN031]\n", "      Max Capacity : 185489408\n"},
         {}},
        // A barcode that only begins another finds nothing; the barcode is taken to 12 characters.
        {"dtb=TUN03", {"Displaying Tape Info BC TUN03\n", " in any libraries\n"}, {"VID - 3"}},
        {"dtb=TUN031XXXXXXXXXXXX",
         {"Displaying Tape Info BC TUN031XXXXXX\n", "Cannot locate Tape"},
         {"VID - 31"}},
        {"dt=31", {"Displaying Tape Info VID 31\n", "VID - 31 [TUN031]\n", "      Header Size : "}, {}},
        {"dt=77", {"VID - 77 [VAULT77]\n", "      Locked : 0\n", "      Shredding Passes : 0\n"}, {}},
        {"dt=999", {"Cannot locate Tape 999 in any libraries/drives/vault\n"}, {}},
        {"dl=12",
         {"Displaying Lib Info VID 12\n", "VID - 12, [ACME][CHANGER][0100] [", "      Number of Drives : 2\n",
          "      Number of Slots : 20\n", "      Number of Tapes : 4\n", "      Trigger Option : 0x0\n",
          "      Days of Week : 0,0,0,0,0,0,0\n"},
         {}},
        {"dl=99", {"Unable to find Lib 99\n"}, {}},
        {"dd=13",
         {"Displaying Drive Info VID 13\n", "VID - 13, [ACME][TAPE][0001] [",
          "      Global Compression: Enabled\n", "      CmdsInQ : 0\n", "      Pending Writes : 0\n"},
         {"FM Info"}},
        {"dd=15", {"VID - 15, [ACME][TAPE][0001] [", "      Library Serial Number : \n"}, {}},
        {"dd=98", {"Unable to find Drive 98\n"}, {}},
        {"ds=3,12",
         {"Displaying Slot Info slot=3 lib=12\n", "Slot 3\n", "Slot Status 1\n", "VID 33\n",
          "Tape Record 0x"},
         {}},
        {"ds=0x10 12", {"Displaying Slot Info slot=16 lib=12\n", "Slot 16\n", "Slot Status 0\n"}, {}},
        {"ds=19,12", {"Slot 19\n"}, {"Invalid"}},
        {"ds=20,12", {"Invalid Slot Number 20\n"}, {"Slot Status"}},
        {"ds=3,99", {"Unable to find Lib 99\n"}, {}},
        // No separator: the library number is read from the end of the line, not beyond it.
        {"ds=3", {"Displaying Slot Info slot=3 lib=0\n", "Unable to find Lib 0\n"}, {}},
        {"dv",
         {"Displaying Vault Info\n", "Tapes in Vault : 1\n", "VID 077 [VAULT77     ] MediaType ",
          " MaxCap 185489408 ParentLibVID ", " days\n", "End of Tapes In Vault Information\n"},
         {}},
        {"dj", {"Displaying Job Info\n", "Repository - 5:\n", "No Active Jobs in Queue for Rep 5\n"}, {}},
        {"dp",
         {"Displaying PhysDev Info\n", "No of physical libraries - 0\n", "No of physical drives - 0\n"},
         {}},
        {"comp=1",
         {"Displaying Compression Info\n", "F=False, T=True, E=Enable, D=Disable\n",
          "Dr=Drive, Tp=Tape V=VID\n", "SW=Software HW=Hardware,N=Mode Not Set\n",
          "bCE=bCompressionEnabled, HL=ullTapeHeadLoc \n", "gbHWCompressionFailed=0\n",
          "Rep V=5 Comp=", "Dr V=13 Comp=", "Dr V=15 Comp="},
         {}},
        {"tledsum",
         {std::string(54, '*') + "\n", "Built on   : ", "Repository-ID - 5, ClientID - 1\n",
          "Number of Libraries - 1, Total devices ", ", Total Tapes 5\n", "VID - 12, [ACME][CHANGER][0100] [",
          "      Drives 2, Slots 20, Tapes 4\n", "      1. VID - 13, [ACME][TAPE][0001] [",
          "      2. VID - 14, [ACME][TAPE][0001] [",
          "00:30[TUN030] 01:31[TUN031] 02:32[TUN032] 03:33[TUN033] \n", "Stand Alone Drives:\n",
          "      1. VID - 15, [ACME][TAPE][0001] ["},
         {" LD [", "No Repository Loaded"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.line);
        int rc = -1;
        std::string t = run(r.line, &rc);
        EXPECT_EQ(0, rc);
        // On failure the whole trace of the line is printed, since a missing text alone does not
        // tell which branch was taken.
        for (const std::string &s : r.traced) EXPECT_TRUE(has(t, s)) << "missing [" << s << "] in\n" << t;
        for (const std::string &s : r.absent) EXPECT_FALSE(has(t, s)) << "unexpected [" << s << "] in\n" << t;
    }
}

TEST_F(tle_tuning, CompressionOfADriveOrATape) {
    PVIRTUAL_TAPE_DRIVE d = V_LocateDrive(kDriveA);
    // Switched on by hand first, so that "compressionoff" has something to change.
    d->bCompressionEnabled = 1;
    std::string t = run("compressionoff=13");
    EXPECT_TRUE(has(t, "TLE_INFO: Disabling compression for Drive: 13")) << t;
    EXPECT_TRUE(has(t, "TLE_INFO: Compression disabled for drive: 13")) << t;
    EXPECT_FALSE(has(t, "Displaying Compression Info"))
        << "no dump: \"compression\" is tested before \"comp\"";
    // A drive keeps two flags that must move in opposite directions: switching off clears
    // bCompressionEnabled and sets bDisableCompression, and switching on does the reverse.
    EXPECT_EQ(0, d->bCompressionEnabled);
    EXPECT_EQ(1, d->bDisableCompression);

    t = run("compression=0xd");
    EXPECT_TRUE(has(t, "TLE_INFO: Enabling compression for VID: 13")) << t;
    EXPECT_TRUE(has(t, "TLE_INFO: Compression enabled for drive: 13")) << t;
    EXPECT_EQ(1, d->bCompressionEnabled);
    EXPECT_EQ(0, d->bDisableCompression);

    // VID 30 is no drive, so the line falls through to the tapes. The same keyword therefore
    // serves both kinds, and only the trace text tells which was found.
    t = run("compression=30");
    EXPECT_TRUE(has(t, "TLE_INFO: Found a tape for VID:30. Enabling compression for tape: 30")) << t;
    EXPECT_EQ(1, tape(30)->bCompressionEnabled);
    t = run("compressionoff=30");
    EXPECT_TRUE(has(t, "TLE_INFO: Found a tape for VID:30. Disabling compression for tape: 30")) << t;
    EXPECT_EQ(0, tape(30)->bCompressionEnabled);

    // The two refusals are worded differently, "Can not" for enabling and "Cannot" for disabling,
    // and are matched here as they are traced.
    t = run("compression=999");
    EXPECT_TRUE(has(t, "TLE_INFO: Can not enable compression for VID: 999. Invalid drive or tape VID.")) << t;
    t = run("compressionoff=77");  // a vault tape is neither
    EXPECT_TRUE(has(t, "TLE_INFO: Cannot disable compression for VID: 77. Invalid drive or tape VID.")) << t;
}

TEST_F(tle_tuning, NoDumpShowsAKeyOrAKeyName) {
    // Keys and key names are planted in every kind of record a dump walks: the library, a tape,
    // the vault entry and a job. Each name has its own text, so a leak points to the record it
    // came from.
    PVIRTUAL_LIBRARY l = V_LocateLib(kLib);
    memcpy(l->ucKeyName, kLibKeyName, sizeof kLibKeyName);
    // Copies the 16 characters without the terminator, as raw key bytes. Code that printed the
    // buffer as text would put them into the trace.
    memcpy(l->ucKeyBuf, kKeyBytes, 16);
    memcpy(tape(30)->ucKeyName, kTapeKeyName, sizeof kTapeKeyName);
    memcpy(tape(30)->ucKeyBuf, kKeyBytes, 16);
    VAULT_ENTRY *ve = nullptr;
    // Answers 0 when the tape is in the vault and 1 when it is not, and hands back the entry
    // through the last argument.
    ASSERT_EQ(0, CheckIfTapeInVault(kVaultTape, nullptr, &ve));
    memcpy(ve->ucKeyName, kVaultKeyName, sizeof kVaultKeyName);
    memcpy(ve->ucKeyBuf, kKeyBytes, 16);
    REP_CONTROL_BLOCK *rep = LocRepositoryFromRepID(kRepVID);
    // Zeroed memory leaves the fields not set below at zero, so the dump meets a list of this
    // single job.
    auto *job = static_cast<_JOB *>(calloc(1, sizeof(_JOB)));
    job->ulJobType = 2;
    job->ulJobStatus = 1;
    strcpy(job->sVBarCode, "TUN031");
    strcpy(job->sPBarCode, "PHYS01");
    job->TapeVID = 31;
    memcpy(job->ucKeyBuf, kKeyBytes, 16);
    // The queue is changed under its own lock, both here and when the job is taken out again. The
    // job must be unlinked before it is freed, or the repository would keep a pointer to released
    // memory.
    LockJobQueueAccess(rep);
    rep->JobList.pJobList = job;
    UnlockJobQueueAccess(rep);

    std::string all;
    for (const char *line :
         {"dl=12", "dt=30", "dtb=TUN030", "dt=77", "dv", "dj", "tledsum", "dd=13", "comp", "dp"})
        all += run(line);
    LockJobQueueAccess(rep);
    rep->JobList.pJobList = nullptr;
    UnlockJobQueueAccess(rep);
    free(job);

    // Looks for every secret in the joined output of all ten lines.
    for (const char *secret : {kLibKeyName, kTapeKeyName, kVaultKeyName, kKeyBytes})
        EXPECT_FALSE(has(all, secret)) << secret << " in\n" << all;
    // The dumps must still say that a key is set. Without this half the test would also pass if
    // they printed nothing at all.
    for (const char *shown : {"      Key Name : set\n", "      Key : set\n", "Encryption is enabled\n",
                              "ucKeyBuf is set\n", "JS-1, JT-2, [TUN031][PHYS01], TVID-31"})
        EXPECT_TRUE(has(all, shown)) << shown << " missing in\n" << all;
    // Tape 31 was given no key name, so the dump has to tell the two cases apart.
    EXPECT_TRUE(has(run("dt=31"), "      Key Name : not set\n"));
}

TEST_F(tle_tuning, CleanVaultForgetsEveryEntryOnDisk) {
    int rc = -1;
    // The outside reader looks at the disk, not at the emulation's memory. Seeing one entry before
    // the clean-up makes the count of 0 afterwards meaningful.
    std::string before = check(&rc);
    ASSERT_EQ(0, rc) << before;
    ASSERT_TRUE(has(before, "\"vault\": {\"count\": 1, \"vids\": [77]}")) << before;
    std::string t = run("cleanvault");
    EXPECT_TRUE(has(t, "TLE_INFO: CLEAN VAULT..., Size of VCB 512")) << t;
    EXPECT_TRUE(has(t, "TLE_INFO: Vault clean up completed..")) << t;
    // The vault is checked in three places: the count and lookup in memory, the reader's view of
    // the disk, and the dump line. After that a fresh attach rebuilds the memory from the disk.
    EXPECT_EQ(0u, LocRepositoryFromRepID(kRepVID)->pVault->ulTapesInVault);
    EXPECT_EQ(1, CheckIfTapeInVault(kVaultTape, nullptr, nullptr));
    std::string after = check(&rc);
    EXPECT_EQ(0, rc) << after;
    EXPECT_TRUE(has(after, "\"vault\": {\"count\": 0, \"vids\": []}")) << after;
    EXPECT_TRUE(has(run("dv"), "Tapes in Vault : 0\n"));
    // The libraries are untouched, and a fresh attach finds the vault empty.
    ASSERT_EQ(0, detach_cmd());
    attach_fully();
    EXPECT_EQ(1, CheckIfTapeInVault(kVaultTape, nullptr, nullptr));
    // Tape 33 lies in the library, so it must survive a clean-up that touches only the vault.
    EXPECT_NE(nullptr, V_LocateTape(nullptr, 33));

    // With the repository detached, "cleanvault" still traces its opening line but no completion,
    // and the dump lines answer that no repository is loaded.
    ASSERT_EQ(0, detach_cmd());
    t = run("cleanvault");
    EXPECT_TRUE(has(t, "TLE_INFO: CLEAN VAULT..., Size of VCB 512")) << t;
    EXPECT_FALSE(has(t, "completed")) << "no repository: nothing else happens";
    EXPECT_TRUE(has(run("tledsum"), "No Repository Loaded\n"));
    EXPECT_TRUE(has(run("dd=13"), "No Repository Loaded\n"));
}

// Stands in for the SCSI execution and refuses WRITE(10) (0x2A) and WRITE(16) (0x8A) at
// submission. The command is then never started and post is not called, so the caller learns of
// the failure from the return value alone. Other commands, reads among them, go through to the
// real execution.
int refusing_writes(int h, uint32_t len, const uint8_t *cdb, const brevan_bufferdesc *d,
                    vdev_user_post_fn post, void *param, const uint8_t *key, uint32_t keylen) {
    if (cdb[0] == 0x2A || cdb[0] == 0x8A) return -5;
    return brevan_vdev_scsiexec_key(h, len, cdb, d, post, param, key, keylen);
}

// The entries are still on disk when the empty vault cannot be written: that is said, not "completed".
TEST_F(tle_tuning, ACleanVaultWhoseWriteFailsSaysSo) {
    TLESetScsiExec(refusing_writes);
    std::string t = run("cleanvault");
    // Taken out right after the line, so that only the clean-up meets refused writes and the later
    // teardown does not.
    TLESetScsiExec(nullptr);
    EXPECT_TRUE(has(t, "TLE_ERROR: CLEAN VAULT: writing the empty vault of repository 5 failed")) << t;
    EXPECT_FALSE(has(t, "completed")) << t;
    // The reader must accept the disk as sound and still find tape 77: a failed clean-up leaves
    // the old vault whole, not half written.
    int rc = -1;
    std::string disk = check(&rc);
    EXPECT_EQ(0, rc) << disk;
    EXPECT_TRUE(has(disk, "\"vault\": {\"count\": 1, \"vids\": [77]}")) << disk;
}

TEST_F(tle_tuning, ALoadedTapeShowsItsFileMarksAndBlockLists) {
    PVIRTUAL_TAPE_DRIVE d = V_LocateDrive(kDriveA);
    VIRTUAL_TAPE *t = tape(32);
    // The record as a load leaves it, without the drive's thread: seven marks, one list of two runs.
    d->pVirtualTape = t;
    // The drive and tape records are linked by hand: the drive points to the tape, carries its VID
    // and has the loaded status 2.
    d->TapeVID = t->VID;
    d->iDriveStatus = 2;
    t->ulNoOfFileMarks = 7;
    // Marks lie 65536 bytes apart, from 65536 for index 0 to 458752 for index 6. The dump shows
    // the first five and the last five; with seven marks these overlap, so the last five start at
    // index 2 with 196608.
    for (int i = 0; i < 7; ++i) d->pullFMTable[i] = uint64_t(i + 1) * 65536;
    t->ulNoBlockListTableEntries = 1;
    // The dump prints these as StartBlock 0, NoBlocks 9, Start 0, End 589824 and DiskBlock 196.
    // Nine blocks of 65536 bytes end at 589824.
    d->pBlockListTable[0] = {0, 9, 0, 589824, 196};
    d->pCurBlockList->ulNoEntries = 2;
    // The first run covers blocks 0 and 1, the second block 2, hence StartBlock 2 and NoBlocks 1
    // for BL[1].
    d->pCurBlockList->Entries[0] = {65536, 0, 2, 65536};
    d->pCurBlockList->Entries[1] = {65536, 2, 1, 65536};
    std::string dump = run("dd=13"), sum = run("tledsum");
    // Both dumps are already captured. The hand-made load is undone before anything else, so that
    // teardown finds the drive empty and not holding a tape it never loaded.
    d->pVirtualTape = nullptr;
    d->TapeVID = TLE_NO_VID;
    d->iDriveStatus = 1;
    t->ulNoOfFileMarks = 0;
    t->ulNoBlockListTableEntries = 0;

    for (const char *s :
         {"FM Info: TapeVID-32, EOD 0, NumFMs: 7\n", "First FMs: 65536 131072 196608 262144 327680\n",
          "Last FMs: 196608 262144 327680 393216 458752\n", "FMTable[0]=65536\n", "FMTable[6]=458752\n",
          "Block List Table: 1 entries\n",
          "BLT[0] StartBlock 0, NoBlocks 9, Start 0, End 589824, DiskBlock 196\n",
          "Current Block List 0: 2 entries\n",
          "BL[1] BlockSize 65536, StartBlock 2, NoBlocks 1, StoredSize 65536\n"})
        EXPECT_TRUE(has(dump, s)) << s << " missing in\n" << dump;
    // Seven marks have indexes 0 to 6, so an entry 7 would mean the dump read past the count.
    EXPECT_FALSE(has(dump, "FMTable[7]"));
    EXPECT_TRUE(has(sum, " LD [32] [0]\n")) << sum;
}

// A drive thread at a write-drain time-out must never wait for a management command, which may be
// waiting for that drive: it gives up after 1 s of the clock seam. Other threads may sleep on the
// clock too, so the thread measures its own wait on it.
TEST_F(tle_tuning, ADriveThreadsDumpIsSkippedAfterOneSecondWhileTheManagementLockIsHeld) {
    BvTestClock &clock = test_clock();
    std::atomic<bool> done{false};
    std::atomic<uint64_t> waited{0};
    int rc = -2;
    // The number is expected in the message of the skipped dump.
    guiActiveMgmtCmd = 42;
    // The test thread plays the running management command: it holds the lock while the other
    // thread, which is not marked as the control FIFO's, asks for a dump.
    TLEMgmtLock().lock();
    size_t from = trace().size();
    std::thread drive([&] {
        uint64_t t0 = bv_mono_us();
        rc = TLEProcMemWrite("dt=31", 5);
        // Stored before done, and rc before both. The test reads rc only after the join, so it
        // needs no atomic.
        waited = bv_mono_us() - t0;
        done = true;
    });
    for (int step = 0; step < 100 && !done.load(); ++step) {
        // Each step moves the clock by 50 ms, so the one-second limit falls at about step 20 and
        // all 100 steps make 5 s. The short real sleeps in between give the thread time to reach
        // its wait and to notice the new time.
        clock.advance_us(50000);
        for (int i = 0; i < 20 && !done.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(done.load()) << "still waiting after 5 s";
    drive.join();
    TLEMgmtLock().unlock();
    std::string t = trace().substr(from);
    // A skipped dump still answers 0, because the keyword was recognised.
    EXPECT_EQ(0, rc);
    EXPECT_GE(waited.load(), 1000000u) << "gave up before its second was over";
    EXPECT_TRUE(has(t, "Displaying Tape Info VID 31")) << t;
    EXPECT_TRUE(has(t, "TLE_INFO: dump skipped, management command 42 active")) << t;
    EXPECT_FALSE(has(t, "VID - 31 [")) << t;

    // With the lock free the same line dumps at once, without the clock moving.
    std::thread again([&] { rc = TLEProcMemWrite("dt=31", 5); });
    again.join();
    // Searching from the old position is enough: the check above showed that the first attempt
    // left no such text, so a match comes from the second.
    EXPECT_TRUE(has(trace().substr(from), "VID - 31 [TUN031]"));
}

// Runs as the drain hook on the thread that timed out. It builds the ordinary control line,
// "dd=13" for drive 13, and so takes the same path through the management lock as a line from
// outside. The second argument is not used.
void dump_drive_at_drain_timeout(int drive, int) {
    char line[32];
    int n = snprintf(line, sizeof line, "dd=%d", drive);
    TLEProcMemWrite(line, n);
}

// A detach waits for a drive's writes under the management lock; when they never drain, its own
// thread dumps the drive under that hold instead of waiting for itself.
TEST_F(tle_tuning, ACommandsOwnDrainTimeOutDumpsUnderItsHold) {
    PVIRTUAL_TAPE_DRIVE d = V_LocateDrive(kDriveA);
    atomic_set(&d->NoPendingCmds, 1);  // a write that never ends
    TLESetDrainDumpHook(dump_drive_at_drain_timeout);
    BvTestClock &clock = test_clock();
    size_t from = trace().size();
    std::atomic<bool> done{false};
    // The detach needs a thread of its own, because it sleeps on the test clock and the test
    // thread has to move that clock.
    std::thread detach([&] {
        detach_cmd();
        done = true;
    });
    // 1000 polls of 300 ms on the clock seam.
    for (int i = 0; i < 20000 && !has(trace().substr(from), "time out happend for vdrive 13"); ++i) {
        // One step equals one poll, and 1000 polls come to 300 s of clock time. The loop allows 20
        // times as many steps, since the thread may miss some, and ends once the time-out is
        // traced.
        clock.advance_us(300000);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Lets the pretended write end, so that the detach is no longer held up. The clock keeps
    // moving below because the detach may still be sleeping on it.
    atomic_set(&d->NoPendingCmds, 0);
    for (int i = 0; i < 2000 && !done.load(); ++i) {
        clock.advance_us(300000);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    detach.join();
    TLESetDrainDumpHook(nullptr);
    std::string t = trace().substr(from);
    // The dump must come from the detaching thread itself, show the write that blocked it, and not
    // have been skipped on account of the lock that thread already holds.
    EXPECT_TRUE(has(t, "VID - 13, [ACME][TAPE][0001] [")) << t;
    EXPECT_TRUE(has(t, "      Pending Writes : 1\n")) << t;
    EXPECT_FALSE(has(t, "dump skipped")) << t;
}

TEST_F(tle_tuning, TheControlFifosThreadWaitsForTheManagementLock) {
    BvTestClock &clock = test_clock();
    std::atomic<bool> done{false};
    TLEMgmtLock().lock();
    size_t from = trace().size();
    std::thread fifo([&] {
        // The mark belongs to a thread, so the one made in SetUp for the test thread does not
        // cover this one. Without it the dump would be given up after a second.
        TLEMarkControlFifoThread();
        TLEProcMemWrite("ds=3,12", 7);
        done = true;
    });
    // Five seconds is well past the one-second limit of other threads, yet this one must still be
    // waiting.
    clock.advance_sec(5);
    EXPECT_FALSE(done.load());
    TLEMgmtLock().unlock();
    fifo.join();
    std::string t = trace().substr(from);
    // Once the lock is free the line is carried out in full: slot 3 holds the fourth tape, VID 33.
    EXPECT_TRUE(has(t, "VID 33\n")) << t;
    EXPECT_FALSE(has(t, "dump skipped")) << t;
}

}  // namespace
