// The job daemon of an attached repository on the test clock, with the simulated changer assigned as
// its physical library and the fake management daemon receiving the notices: one walk of the queue
// (deleted jobs freed, ready jobs prepared and their copy threads run, mail-slot moves), a job waiting
// for a drive or a mail slot retried each cycle, a cancel during a reservation, the delayed deletion
// each cycle, and the stop at detach while a copy thread blocks.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "ipc_testkit.h"
#include "tle_attach_fixture.h"
#include "tle_phys.h"
#include "tle_phys_cmds.h"
#include "tle_phys_ddel.h"
#include "tle_phys_fixture.h"
#include "tle_phys_jobs.h"
#include "tle_phys_lists.h"
#include "tle_phys_records.h"
#include "tle_repository.h"
#include "tle_store_hooks.h"
#include "tle_testkit.h"
#include "tle_upcalls.h"
#include "tle_vault.h"

namespace {

using tleattach::kRepVID;
using namespace tlephys;

std::atomic<int> g_cycles{0};
void count_cycle() { ++g_cycles; }
std::atomic<uint32_t> g_caching_tape{0};
uint32_t caching_tape(const char *) { return g_caching_tape; }

// A copy thread's stand-in that blocks until the test lets it go.
std::mutex g_gate_mu;
std::condition_variable g_gate_cv;
bool g_gate_open = true;
std::atomic<int> g_in_copy{0};
uint32_t gated_copy(PJOB, bool) {
    ++g_in_copy;
    std::unique_lock<std::mutex> lk(g_gate_mu);
    g_gate_cv.wait(lk, [] { return g_gate_open; });
    return 0;
}
void set_gate(bool open) {
    std::lock_guard<std::mutex> g(g_gate_mu);
    g_gate_open = open;
    g_gate_cv.notify_all();
}

// Real-time polls for another thread's progress, bounded well beyond a loaded machine's delays.
bool eventually(const std::function<bool()> &cond) {
    for (int i = 0; i < 6000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

constexpr uint32_t kVaultTape = 601;
const std::string kRep = " " + std::to_string(kRepVID);  // as the notices print it

class tle_jobs_daemon : public tleattach::AttachDisk {
  protected:
    std::unique_ptr<FakeMgtd> mgtd;
    REP_CONTROL_BLOCK *rep = nullptr;
    _LCB *lib = nullptr;

    void SetUp() override {
        kbv_test_reset();
        tlog_reopen();
        tle_phys_placeholder_reset();
        tle_phys_cmd_calls_reset();
        gbEnableDebug = 1;
        g_cycles = 0;
        g_caching_tape = 0;
        g_in_copy = 0;
        set_gate(true);
        Layout l;
        l.extra = kRepDisk;
        l.cartridges += R"(<cartridge barcode="IEA001" ie="0"/><cartridge barcode="IEA002" ie="1"/>)";
        ASSERT_TRUE(kbv_test_lay_out(root_, san_xml(l).c_str()));
        ASSERT_TRUE(zv_test_start_on_kernel());
        ASSERT_EQ(0, brevan_vdevexec_startup());
        InitThreadMaster();
        TLEInstallDriveEmulation();
        mgtd = std::make_unique<FakeMgtd>(root_.sub("/tmp/mgtd.log"), std::vector<std::string>{});
        ASSERT_TRUE(mgtd->started());
        static const tle_job_hooks jobs{TapeDelayedDeleteUpCall, JobUpCall, ImportExportFailureUpCall};
        static const tle_store_hooks store{nullptr, TapeDelUpCall};
        static const tle_job_daemon_hooks daemon{count_cycle, caching_tape, JobCompleteUpCall};
        TLESetJobHooks(&jobs);
        TLESetStoreHooks(&store);
        TLESetJobDaemonHooks(&daemon);
        ASSERT_EQ(0, add_disk(kRepVID, tleattach::kRepBlocks, 0, tleattach::kRepGuid));
        add_type0_devices();
        attach_fully(1);
        rep = LocRepositoryFromRepID(kRepVID);
        S_ASSIGN_PHYSICAL_LIB a{kRepVID, kLibVID, "PLIB"};
        ASSERT_EQ(0, cmd(5, &a));
        for (int n = 0; n < kDrives; ++n) {
            S_ASSIGN_PHYSICAL_DRIVE d{kRepVID, kLibVID, kDriveVID0 + uint32_t(n), "PDRIVE"};
            ASSERT_EQ(0, cmd(6, &d));
        }
        lib = P_LocateLib(kLibVID);
        ASSERT_NE(nullptr, lib);
        // From here on the clock is the test's: one cycle, and the daemon's next wait is on it.
        test_clock();
        cycle();
        to_vault(kVaultTape, "V601");
    }
    void TearDown() override {
        set_gate(true);
        sim_clear_faults();
        // The detach needs the clock for its polls.
        if (LocRepositoryFromRepID(kRepVID)) detach_on_clock();
        AttachDisk::TearDown();
        TLESetJobCopyStandIn(nullptr);
        TLESetJobDaemonHooks(nullptr);
        TLESetJobHooks(nullptr);
        TLESetStoreHooks(nullptr);
        mgtd.reset();
    }
    void detach_on_clock() {
        run_on_clock(*clock_, [&] { EXPECT_EQ(0, detach_cmd()); });
    }
    void to_vault(VIRTUAL_ID vid, const char *bc) {
        auto *t = static_cast<VIRTUAL_TAPE *>(tle_kmalloc(sizeof(VIRTUAL_TAPE), 0));
        t->VID = vid;
        snprintf(t->sBarCode, sizeof t->sBarCode, "%s", bc);
        ASSERT_EQ(0u, _AddTapeToVault(rep, t));
        free(t);
    }
    // A job stored and queued as the creation steps leave it, without waking the daemon.
    PJOB add(uint32_t status, uint32_t type, uint32_t tape, const char *pbc, uint32_t plib = kLibVID) {
        auto *j = static_cast<PJOB>(tle_kmalloc(sizeof(JOB), 0));
        j->ulJobID = GetNewJobID(rep);
        j->ulJobStatus = status;
        j->ulJobType = type;
        j->TapeVID = tape;
        j->PLibVID = plib;
        j->PDriveVID = type == TLE_JOBT_MOVE_TO_IE_SLOT ? 0 : 0xFFFFFFFFu;
        j->uiPSlot = 0xFFFFFFFFu;
        snprintf(j->sPBarCode, sizeof j->sPBarCode, "%s", pbc);
        snprintf(j->sVBarCode, sizeof j->sVBarCode, "V%u", tape);
        EXPECT_EQ(0u, Rep_AddUpdateJob(rep, j, true));
        TLEQueueJob(rep, j);
        return j;
    }
    bool queued(uint32_t id) {
        bool found = false;
        LockJobQueueAccess(rep);
        for (PJOB j = rep->JobList.pJobList; j && !found; j = reinterpret_cast<PJOB>(j->List.next))
            found = j->ulJobID == id;
        UnlockJobQueueAccess(rep);
        return found;
    }
    uint32_t state(PJOB j) {
        LockJobQueueAccess(rep);
        uint32_t s = j->ulJobStatus;
        UnlockJobQueueAccess(rep);
        return s;
    }
    bool daemon_waits() {
        wait_queue_head &w = rep->JobList.JobReady;
        std::lock_guard<std::mutex> g(w.mutex);
        return w.want != 0;
    }
    // One whole cycle of the daemon, started by a wake-up or by the clock passing its 60 s wait. A cycle
    // begins with the coalescing step and ends when the daemon waits again.
    void cycle(uint64_t advance_sec = 0) {
        ASSERT_TRUE(eventually([&] { return daemon_waits(); }));
        const int n0 = g_cycles;
        if (advance_sec)
            clock_->advance_sec(advance_sec);
        else
            TLEWakeJobDaemon(rep);
        ASSERT_TRUE(eventually([&] { return g_cycles > n0 && daemon_waits(); }));
    }
    std::vector<uint32_t> started(const char *thread) { return tle_phys_placeholder_noted(thread); }
    // Under the library's update lock, as the reservations change them.
    bool all_free() const {
        P_LockLibUpdate(lib);
        bool slots = true;
        for (int i = 0; i < lib->iNoSlots; ++i) slots = slots && !lib->pSlots[i].bLocked;
        const bool free = slots && lib->iFreeDrives == kDrives;
        P_UnlockLibUpdate(lib);
        return free;
    }
    bool slot_locked(int i) const {
        P_LockLibUpdate(lib);
        const bool locked = lib->pSlots[i].bLocked != 0;
        P_UnlockLibUpdate(lib);
        return locked;
    }
    std::string stored_jobs() const {
        return over_summary("tle_repo_check.py --jobs " + backing(),
                            "print(' '.join('%d:%d' % (j['id'], j['status']) for j in s.get('job_records', [])))");
    }
    bool logged(const std::string &line) const { return mgtd->wait_log(line + "\n"); }
};

// A deleted job between a ready export and a ready import: freed, and both started, in one cycle. The
// copy threads of this build end their jobs as failed, through the end steps of a copy.
TEST_F(tle_jobs_daemon, OneCycleFreesTheDeletedJobAndStartsBothReadyJobs) {
    PJOB exp = add(TLE_JOB_READY, TLE_JOBT_LIB_EXPORT_COPY, kVaultTape, "L00001");
    PJOB del = add(TLE_JOB_READY, TLE_JOBT_LIB_EXPORT_COPY, 602, "L00003");
    PJOB imp = add(TLE_JOB_READY, TLE_JOBT_LIB_IMPORT_COPY, 603, "L00003");
    const uint32_t e = exp->ulJobID, d = del->ulJobID, i = imp->ulJobID;
    ASSERT_EQ(0u, DeleteJob(del));
    cycle();
    EXPECT_FALSE(queued(d));
    EXPECT_EQ(1, traced("Job in queue will be deleted, job ID " + std::to_string(d) + ", status 8"));
    EXPECT_EQ(1, traced("Job Ready in Q..JobType 3, Desc[]"));
    EXPECT_EQ(1, traced("Job Ready in Q..JobType 7, Desc[]"));
    ASSERT_TRUE(eventually([&] { return started("JobExportToLibThread").size() == 1 &&
                                        started("JobImportFromLibThread").size() == 1; }));
    EXPECT_EQ(std::vector<uint32_t>{e}, started("JobExportToLibThread"));
    EXPECT_EQ(std::vector<uint32_t>{i}, started("JobImportFromLibThread"));
    std::vector<TleEvent> active = tle_test_events_of(40034);
    ASSERT_EQ(1u, active.size());
    EXPECT_EQ(std::to_string(i), active[0].params.at(0));
    // Both end failed: nothing was copied.
    const std::string es = std::to_string(e), is = std::to_string(i), ds = std::to_string(d);
    EXPECT_TRUE(logged("jobdeleted " + ds + kRep));
    EXPECT_TRUE(logged("jobcompleted " + es + kRep + " 5 0 0 3"));
    EXPECT_TRUE(logged("jobcompleted " + is + kRep + " 5 0 0 7"));
    EXPECT_TRUE(logged("importexportfailure Job " + es + " - Export Operation failed. Please have tech support assistance"));
    EXPECT_TRUE(logged("importexportfailure Job " + is + " - Import Operation failed. Please have tech support assistance"));
    EXPECT_TRUE(logged("deletetape 603"));  // the import's new tape
    ASSERT_TRUE(eventually([&] { return state(exp) == TLE_JOB_DELETED && state(imp) == TLE_JOB_DELETED; }));
    ASSERT_EQ(1u, tle_test_events_of(40074).size());
    EXPECT_EQ((std::vector<std::string>{es, "-1", "V601", "L00001"}), tle_test_events_of(40074)[0].params);
    ASSERT_EQ(1u, tle_test_events_of(40076).size());
    EXPECT_EQ((std::vector<std::string>{is, "-1", "L00003", "V603"}), tle_test_events_of(40076)[0].params);
    // Everything reserved was released; the finished jobs are off the disk and go at the next cycle.
    EXPECT_TRUE(all_free());
    EXPECT_EQ(0, V_LockTapeInVaultNoWait(kVaultTape));
    V_FreeTapeInVault(kVaultTape);
    EXPECT_EQ("", stored_jobs());
    cycle();
    EXPECT_FALSE(queued(e));
    EXPECT_FALSE(queued(i));
    EXPECT_TRUE(logged("jobdeleted " + es + kRep));
}

// No drive free: the export stays ready, holding nothing, and starts at the first cycle after a drive
// was freed, without any new request.
TEST_F(tle_jobs_daemon, AReadyExportWaitsForAFreeDrive) {
    std::vector<_DCB *> taken;
    for (int n = 0; n < kDrives; ++n) taken.push_back(P_LockDrive(kDriveVID0 + uint32_t(n)));
    for (_DCB *x : taken) ASSERT_NE(nullptr, x);
    PJOB exp = add(TLE_JOB_READY, TLE_JOBT_LIB_EXPORT_MOVE, kVaultTape, "");  // by slot 0
    exp->uiPSlot = 0;
    cycle();
    cycle(60);
    EXPECT_EQ(2, traced("No Free Tape Drive in P Lib"));
    EXPECT_EQ(TLE_JOB_READY, state(exp));
    EXPECT_FALSE(slot_locked(0));
    EXPECT_EQ(0, V_LockTapeInVaultNoWait(kVaultTape));
    V_FreeTapeInVault(kVaultTape);
    EXPECT_TRUE(started("JobExportToLibThread").empty());
    ASSERT_EQ(0u, P_FreeDrive(taken[1]));
    cycle(60);
    ASSERT_TRUE(eventually([&] { return started("JobExportToLibThread").size() == 1; }));
    ASSERT_TRUE(eventually([&] { return state(exp) == TLE_JOB_DELETED; }));
    EXPECT_TRUE(logged("jobcompleted " + std::to_string(exp->ulJobID) + kRep + " 5 0 0 4"));
    EXPECT_FALSE(slot_locked(0));
    P_LockLibUpdate(lib);
    EXPECT_EQ(1, lib->iFreeDrives);
    P_UnlockLibUpdate(lib);
    P_FreeDrive(taken[0]);
    P_FreeDrive(taken[2]);
}

// Both mail slots full: the move job waits, cycle after cycle, with no notice; once the operator takes
// a cartridge out, the next cycle moves the job's cartridge there and the one after frees the job.
TEST_F(tle_jobs_daemon, AMoveJobWaitsForAFreeMailSlot) {
    PJOB mv = add(TLE_JOB_WAIT_IE_SLOT, TLE_JOBT_MOVE_TO_IE_SLOT, kVaultTape, "L00003");
    const std::string id = std::to_string(mv->ulJobID);
    cycle();
    cycle(60);
    EXPECT_EQ(TLE_JOB_WAIT_IE_SLOT, state(mv));
    EXPECT_EQ("L00003", sim_element(kFirstSlot + 3).barcode);
    EXPECT_TRUE(tle_test_events_of(40124).empty());
    std::string err;
    ASSERT_EQ(0, san_tape_remove(sim(), kUnitLib, kFirstIE + 1, &err)) << err;
    cycle(60);
    EXPECT_EQ("L00003", sim_element(kFirstIE + 1).barcode);
    EXPECT_EQ("IEA001", sim_element(kFirstIE).barcode);
    EXPECT_EQ(TLE_JOB_DELETED, state(mv));
    std::vector<TleEvent> ev = tle_test_events_of(40124);
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ((std::vector<std::string>{id, "L00003", "SIMLIB          "}), ev[0].params);
    EXPECT_TRUE(logged("importexportfailure Job " + id +
                       " - Tape [L00003] in physical library [SIMLIB          ] has been moved to mail slot, please "
                       "remove the tape from the mail slot."));
    EXPECT_EQ(1, traced("TLE_INFO: Job " + id + ", Tape [L00003] Moved to IE slot of Lib 40"));
    EXPECT_EQ("", stored_jobs());
    EXPECT_TRUE(queued(mv->ulJobID));
    cycle();
    EXPECT_FALSE(queued(std::stoul(id)));
    EXPECT_TRUE(logged("jobdeleted " + id + kRep));
}

// A cancel while the daemon reserves a drive for a ready export (the changer's element read, which the
// drive's reservation asks first, held by a fault): the job is seen deleted under the queue's mutex
// once the drive is reserved, is not started, and every reservation is let go. The cartridge is taken
// by slot, its reservation the flag alone, so the held read is the drive's.
TEST_F(tle_jobs_daemon, AnExportCancelledWhileItsDriveIsReservedDoesNotStart) {
    tle_phys_placeholder_set("P_LockSlot", 0);
    PJOB exp = add(TLE_JOB_READY, TLE_JOBT_LIB_EXPORT_COPY, kVaultTape, "");
    exp->uiPSlot = 0;
    const uint32_t id = exp->ulJobID;
    san_fault f{};
    f.kind = SAN_F_HOLD;
    f.unit = kUnitLib;
    f.path = -1;
    f.opcode = 0xB8;  // READ ELEMENT STATUS
    f.count = -1;
    const int hold = kbv_test_fault(f);
    ASSERT_GE(hold, 0);
    tle_phys_cmd_calls_reset();
    ASSERT_TRUE(eventually([&] { return daemon_waits(); }));
    const int n0 = g_cycles;
    TLEWakeJobDaemon(rep);
    ASSERT_TRUE(eventually([&] {
        for (const std::string &c : tle_phys_cmd_calls())
            if (c.rfind("P_LockDrive ", 0) == 0) return true;
        return false;
    }));
    EXPECT_EQ(0u, CancelJob(kRepVID, int(id)));
    kbv_test_fault_clear(hold);
    ASSERT_TRUE(eventually([&] { return g_cycles > n0 && daemon_waits(); }));
    EXPECT_EQ(1, traced("TLE_INFO: Job " + std::to_string(id) + " has already been deleted. Exiting Prepare Job"));
    EXPECT_EQ(1, traced("Drive 41 is available to lock"));  // reserved, then let go
    EXPECT_TRUE(started("JobExportToLibThread").empty());
    EXPECT_TRUE(all_free());
    EXPECT_EQ(0, V_LockTapeInVaultNoWait(kVaultTape));
    V_FreeTapeInVault(kVaultTape);
    EXPECT_EQ("", stored_jobs());
}

// Every cycle, woken or timed out, runs the coalescing step first; the tape-caching step only while
// tape caching is on.
TEST_F(tle_jobs_daemon, EachCycleRunsTheCoalescingStepAndTheCachingStepWhileCachingIsOn) {
    const int n0 = g_cycles;
    cycle();
    cycle(60);
    EXPECT_EQ(n0 + 2, g_cycles.load());
    EXPECT_EQ(0, tle_phys_placeholder_calls("CheckTapeCachingPolicy"));
    gbEnableTapeCaching = 1;
    cycle();
    gbEnableTapeCaching = 0;
    cycle();
    EXPECT_EQ(1, tle_phys_placeholder_calls("CheckTapeCachingPolicy"));
}

// Each cycle deletes the vault tapes whose delay ran out: a day after the mark, not a second before.
TEST_F(tle_jobs_daemon, TheCycleDeletesTapesWhoseDelayRanOut) {
    ASSERT_EQ(0u, MarkTapeForDelayedDelete(kVaultTape, 1));
    EXPECT_TRUE(logged("delayeddelete 601 V601 1"));
    cycle(86399);
    REP_CONTROL_BLOCK *r = nullptr;
    VAULT_ENTRY ve;
    EXPECT_EQ(0, CopyVaultEntry(kVaultTape, &r, &ve));
    EXPECT_TRUE(tle_test_events_of(40079).empty());
    clock_->advance_sec(1);
    cycle();
    EXPECT_NE(0, CopyVaultEntry(kVaultTape, &r, &ve));
    ASSERT_EQ(1u, tle_test_events_of(40079).size());
    EXPECT_EQ((std::vector<std::string>{"V601", "601"}), tle_test_events_of(40079)[0].params);
    EXPECT_TRUE(logged("deletetape 601"));
}

// Detach while a copy thread blocks: the running job is asked to stop, the daemon stops, and the
// detach ends only after the thread has ended its job (as cancelled).
TEST_F(tle_jobs_daemon, DetachWaitsForARunningCopyThread) {
    TLESetJobCopyStandIn(gated_copy);
    set_gate(false);
    PJOB exp = add(TLE_JOB_READY, TLE_JOBT_LIB_EXPORT_COPY, kVaultTape, "L00001");
    const std::string id = std::to_string(exp->ulJobID);
    cycle();
    ASSERT_TRUE(eventually([&] { return g_in_copy == 1; }));
    std::atomic<bool> done{false};
    std::thread t([&] {
        EXPECT_EQ(0, detach_cmd());
        done = true;
    });
    // The clean-up stops the daemon and asks the job to cancel; well past its polls' limits (300 s)
    // the detach still waits for the thread.
    ASSERT_TRUE(eventually([&] {
        if (clock_->wait_for_sleepers(1, 5)) clock_->advance_us(100000);
        return state(exp) == TLE_JOB_CANCEL_REQUESTED;
    }));
    EXPECT_EQ(TLE_JD_STOPPED, __atomic_load_n(&rep->JobList.uiJobDaemonStatus, __ATOMIC_SEQ_CST));
    EXPECT_TRUE(eventually([&] {
        if (clock_->wait_for_sleepers(1, 5)) clock_->advance_sec(1);
        return traced("TLE_ERROR: CleanupJobQ: repository" + kRep + " still has 1 running jobs") > 0;
    }));
    EXPECT_FALSE(done);
    EXPECT_EQ(1, traced("Job Daemon for Rep" + kRep + " Terminating..."));
    set_gate(true);
    while (!done)
        if (clock_->wait_for_sleepers(1, 20)) clock_->advance_sec(1);
    t.join();
    EXPECT_EQ(nullptr, LocRepositoryFromRepID(kRepVID));
    EXPECT_TRUE(logged("jobcompleted " + id + kRep + " 4 0 0 3"));
    EXPECT_TRUE(logged("importexportfailure Job " + id + " - Export Operation cancelled."));
}

// What the preparation and the mail-slot move answer without starting anything, one row each.
TEST_F(tle_jobs_daemon, RefusalsAsRows) {
    struct Row {
        const char *what;
        std::function<PJOB()> job;
        std::function<uint32_t(PJOB)> op;
        uint32_t want;
        uint32_t state;
        std::string trace;   // %d: the job's identifier
        std::string notice;  // the same; "" for none
    };
    auto prep = [](PJOB j) { return PrepareExportLibJob(j); };
    auto move = [](PJOB j) { return MoveTapeToIESlot(j); };
    const Row rows[] = {
        {"the cartridge is another tape's cache", [&] {
             g_caching_tape = 77;
             return add(TLE_JOB_READY, TLE_JOBT_LIB_EXPORT_COPY, kVaultTape, "L00001");
         },
         prep, 1, TLE_JOB_READY,
         "TLE_INFO: The Export job %d is not allowed because the phyical tape [L00001] is used by tape 77 caching.", ""},
        {"the library lacks the barcode", [&] { return add(TLE_JOB_READY, TLE_JOBT_LIB_EXPORT_COPY, kVaultTape, "NOPE01"); },
         prep, 1, TLE_JOB_READY, "Physical Library doesn't have tape with [NOPE01] barcode", ""},
        {"the vault tape is in use", [&] {
             EXPECT_EQ(0, V_LockTapeInVaultNoWait(kVaultTape));
             return add(TLE_JOB_READY, TLE_JOBT_LIB_EXPORT_COPY, kVaultTape, "L00001");
         },
         prep, 1, TLE_JOB_READY, "V LockTape failed -1", ""},
        {"a move in no library", [&] { return add(TLE_JOB_WAIT_IE_SLOT, TLE_JOBT_MOVE_TO_IE_SLOT, kVaultTape, "L00001", 99); },
         move, 103, TLE_JOB_WAIT_IE_SLOT, "MoveTapeToIESlot: Job %d, Cannot Locate LibVID 99", ""},
        {"a move in a K400 library", [&] {
             lib->iLibType = 4;
             return add(TLE_JOB_WAIT_IE_SLOT, TLE_JOBT_MOVE_TO_IE_SLOT, kVaultTape, "L00001");
         },
         move, TLE_PHYS_NOT_AVAILABLE, TLE_JOB_WAIT_IE_SLOT,
         "TLE_INFO: Job %d Cannot move Tape [L00001], from HARLANK400 Lib 40 to IE Slot, Leaving job in Q",
         "importexportfailure Job %d - Export job cannot move tape [L00001] to mail slot. Mail slots in physical "
         "library [SIMLIB          ] is not free. Please remove tapes from the mail slot."},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        PJOB j = r.job();
        EXPECT_EQ(r.want, r.op(j));
        EXPECT_EQ(r.state, state(j));
        char text[256];
        snprintf(text, sizeof text, r.trace.c_str(), int(j->ulJobID));
        EXPECT_EQ(1, traced(text));
        if (!r.notice.empty()) {
            snprintf(text, sizeof text, r.notice.c_str(), int(j->ulJobID));
            EXPECT_TRUE(logged(text));
        }
        g_caching_tape = 0;
        lib->iLibType = 0;
        V_FreeTapeInVault(kVaultTape);
        EXPECT_TRUE(all_free());
    }
    EXPECT_TRUE(started("JobExportToLibThread").empty());
    EXPECT_EQ(1, tle_phys_placeholder_calls("P_HARLANK400MoveTapeToIESlot"));
}

}  // namespace
