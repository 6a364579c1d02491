// Device command rings and their index: queuing and taking, the full ring, creation with the device
// thread, deletion with everything still queued, and deletion racing the dispatcher's queuing.
#include "tle_cmdq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bv_clock.h"
#include "bvntrace.h"
#include "bvtest_scsi.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "tle_complete.h"
#include "tle_log.h"

namespace {

// The thread master runs once per process: starting it again would re-create the semaphore that the
// running one waits on.
class ThreadMasterEnv : public ::testing::Environment {
  public:
    void SetUp() override { InitThreadMaster(); }
};
// Registered during static initialization, so it is in place before any test runs. gtest takes
// ownership of the environment object, so nothing here deletes it.
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new ThreadMasterEnv);

// Searches the whole trace file for a substring, whichever thread wrote it. A text already traced
// by an earlier step of the same test matches too, so each check needs a text specific to its
// step.
bool trace_has(const std::string &text) {
    return bvtest_read_file(tlog_path()).find(text) != std::string::npos;
}

// A SCSI request that records its completions.
struct TestReq {
    // The request points into its own object (cdb, sense and param), so it must stay at one
    // address while it is queued. Tests that need many hold them through unique_ptr, so the vector
    // can grow without moving them.
    TLE_REQUEST rq{};
    uint8_t cdb[6] = {};
    uint8_t sense[64] = {};
    std::atomic<int> completions{0};
    std::string thread;

    explicit TestReq(uint8_t op = 0x0A) {
        cdb[0] = op;
        rq.CDB = cdb;
        rq.CDBLen = sizeof cdb;
        rq.pSenseData = sense;
        rq.uiSenseDataLen = sizeof sense;
        rq.uiDataLen = 512;
        rq.CallBackFn = [](TLE_REQUEST *r) {
            auto *t = static_cast<TestReq *>(r->param);
            // The name is stored before the count goes up, so a test that has seen completions
            // reach 1 can read it without a race.
            t->thread = tlog_thread_name();
            ++t->completions;
        };
        rq.param = this;
    }
};

// The destructor frees the drive record and not its ring, so a test that created a ring deletes it
// while the Device is still in scope.
struct Device {
    VIRTUAL_TAPE_DRIVE *drive;
    explicit Device(VIRTUAL_ID vid)
        : drive(static_cast<VIRTUAL_TAPE_DRIVE *>(tle_kmalloc(sizeof *drive, 0))) {
        drive->VID = vid;
    }
    ~Device() { free(drive); }
    COMMAND_Q *q() const { return drive->pCmdQ; }
};

// Device threads for tests: one that only signals its start and ends, taking nothing.
void *signal_and_end(void *device) {
    // Creating a drive's ring waits on this semaphore for up to 60 seconds, so the signal lets it
    // return at once. The argument is cast to a drive, which makes this body unfit for a library's
    // thread.
    cvsem_signal(&static_cast<VIRTUAL_TAPE_DRIVE *>(device)->TDEThrdStartCond);
    return nullptr;
}
// Never signals the start, which forces the creating call to run into its timeout.
void *end_at_once(void *) {
    return nullptr;
}

// Rings whose thread takes nothing; the real bodies are restored afterwards.
struct IdleRings {
    BvTestSysroot root;
    // The first body is for drives and the second for libraries. Null stands for the real body, so
    // tests under IdleRings create rings for drives only.
    IdleRings() { TLESetDeviceThreadBodies(signal_and_end, nullptr); }
    ~IdleRings() { TLESetDeviceThreadBodies(nullptr, nullptr); }
};

// Debug-level traces appear only while the flag is set, so tests that look for such texts hold one
// of these. The flag goes back to 0, not to an earlier value.
struct Debug {
    Debug() { gbEnableDebug = 1; }
    ~Debug() { gbEnableDebug = 0; }
};

// The command carries only a pointer to the request, so r must outlive its stay in the ring.
COMMAND scsi(TestReq &r) {
    return COMMAND{CMD_TYPE_SCSI, &r.rq};
}

TEST(tle_ring, FullRingRefusesWithoutBlockingAndTakesAgainAfterOneTake) {
    IdleRings idle;
    Device d(7);
    ASSERT_EQ(CreateCmdQForOneVDrive(d.drive), 0);
    ASSERT_NE(d.q(), nullptr);
    EXPECT_EQ(LocateCommandQ(7), d.q());

    std::vector<std::unique_ptr<TestReq>> reqs;
    // One request more than the ring holds: numbers 0 to 63 fill it and number 64 is the one
    // refused.
    for (int i = 0; i < TLE_CMDQ_SIZE + 1; ++i) reqs.push_back(std::make_unique<TestReq>());
    for (int i = 0; i < TLE_CMDQ_SIZE; ++i) {
        COMMAND c = scsi(*reqs[i]);
        ASSERT_EQ(AddCommandToQ("srv", d.q(), &c), 0) << i;
    }
    COMMAND c = scsi(*reqs[TLE_CMDQ_SIZE]);
    // -16 is -EBUSY. The full trace shows count 64 with head and tail both 0: after 64 additions
    // the head has wrapped onto the tail, so only the count tells a full ring from an empty one.
    // CDB=ah is the default opcode 0x0A.
    EXPECT_EQ(AddCommandToQ("srv", d.q(), &c), -16);
    EXPECT_TRUE(trace_has(
        "TLE_INFO: Command Queue of VID 7 is FULL (cmds=64, 0, 0). CDB=ah, CmdType=1. Returning -EBUSY"));
    EXPECT_TRUE(trace_has("TLE_INFO: CmdQ of VID 7: cmds=64, head=0, tail=0"));
    // A control command has no CDB to print, and here not even a record, so its trace shows
    // ffffffffh in place of an opcode.
    COMMAND ctl{CMD_TYPE_LOAD, nullptr};
    EXPECT_EQ(AddCommandToQ("srv", d.q(), &ctl), -16);
    EXPECT_TRUE(trace_has("CDB=ffffffffh, CmdType=4"));

    COMMAND got{};
    ASSERT_EQ(GetCommand(d.q(), &got), 0);
    EXPECT_EQ(got.ulCmdType, CMD_TYPE_SCSI);
    EXPECT_EQ(got.pReq, &reqs[0]->rq);
    // The slot freed by taking request 0 goes to request 64, which leaves 1 to 64 queued for the
    // deletion below.
    EXPECT_EQ(AddCommandToQ("srv", d.q(), &c), 0);

    // Deletion answers the 64 still queued; the one taken by hand stays the test's.
    ASSERT_EQ(DeleteCommandQ(d.q()), 0);
    EXPECT_EQ(reqs[0]->completions.load(), 0);
    for (int i = 1; i <= TLE_CMDQ_SIZE; ++i) EXPECT_EQ(reqs[i]->completions.load(), 1) << i;
    EXPECT_EQ(LocateCommandQ(7), nullptr);
}

TEST(tle_ring, HeadAndTailWrapFrom63To0InOrder) {
    IdleRings idle;
    Device d(8);
    ASSERT_EQ(CreateCmdQForOneVDrive(d.drive), 0);
    COMMAND_Q *q = d.q();
    // Only the addresses of these are used, as distinct tokens to check the order. 3 + 150 = 153
    // are queued in all, so 200 is enough.
    int tags[200];
    // Keep 3 queued while 150 pass through, so both indices wrap twice with entries on either side.
    int next_in = 0, next_out = 0;
    auto add = [&] {
        COMMAND c{CMD_TYPE_UNLOAD, &tags[next_in]};
        ASSERT_EQ(AddCommandToQ(nullptr, q, &c), 0);
        ++next_in;
        // The head is the next slot to write: after the 64th addition it is 64 % 64 = 0, after the
        // 65th it is 1.
        EXPECT_EQ(q->ulHead, uint32_t(next_in % TLE_CMDQ_SIZE));
    };
    for (int i = 0; i < 3; ++i) add();
    // Each round queues a fourth entry before taking the oldest, so the count swings between 4 and
    // 3 and the ring never runs empty while the indices wrap.
    while (next_out < 150) {
        add();
        COMMAND got{};
        ASSERT_EQ(GetCommand(q, &got), 0);
        EXPECT_EQ(got.pReq, &tags[next_out]) << next_out;
        ++next_out;
        EXPECT_EQ(q->ulTail, uint32_t(next_out % TLE_CMDQ_SIZE));
        EXPECT_EQ(q->uiCmdsInQ, 3u);
    }
    // The last three must be taken out before the deletion. It answers what is still queued by
    // writing to the record behind pReq, and these pointers lead to plain ints.
    while (next_out < next_in) {
        COMMAND got{};
        ASSERT_EQ(GetCommand(q, &got), 0);
        EXPECT_EQ(got.pReq, &tags[next_out++]);
    }
    ASSERT_EQ(DeleteCommandQ(q), 0);
}

// The nodes of the index in one line: "[30][10 20][40 50]" (breadth first, live keys bare, deleted
// keys with a minus).
std::string shape(btree_struct *root) {
    std::string s;
    std::vector<btree_struct *> level{root};
    while (!level.empty()) {
        std::vector<btree_struct *> next;
        for (btree_struct *n : level) {
            s += "[";
            for (int i = 0; i < n->count; ++i) {
                if (i) s += " ";
                // Bit i of stored tells whether key i is live. Deletion clears the bit and leaves
                // the key in its node.
                if (!(n->stored & (1u << i))) s += "-";
                s += std::to_string(n->key[i]);
            }
            s += "]";
            // A node with n keys has n + 1 children, hence the inclusive bound. Leaves have null
            // pointers and add nothing to the next level.
            for (int i = 0; i <= n->count; ++i)
                if (n->ptr[i]) next.push_back(n->ptr[i]);
        }
        level = next;
    }
    return s;
}

TEST(tle_ring, IndexSplitsItsRootAndGoesWithItsLastKey) {
    IdleRings idle;
    Debug debug;
    std::vector<std::unique_ptr<Device>> devs;
    for (VIRTUAL_ID vid : {10u, 20u, 30u, 40u, 50u}) {
        devs.push_back(std::make_unique<Device>(vid));
        ASSERT_EQ(CreateCmdQForOneVDrive(devs.back()->drive), 0);
    }
    // The root is fetched only after all five insertions, because a split replaces it. A node
    // holds four keys, so 10 to 40 fill the first one; 50 splits it and the middle key 30 moves up
    // into a new root.
    btree_struct *root = TLECmdQTreeRoot();
    EXPECT_EQ(shape(root), "[30][10 20][40 50]");
    EXPECT_EQ(root->parent, nullptr);
    EXPECT_EQ(root->ptr[0]->parent, root);
    EXPECT_EQ(root->ptr[1]->parent, root);
    EXPECT_EQ(BTree_Count(root), 5);
    for (auto &d : devs) EXPECT_EQ(LocateCommandQ(int(d->drive->VID)), d->q());
    EXPECT_EQ(LocateCommandQ(25), nullptr);
    EXPECT_TRUE(trace_has("CmdQ for device 50 added to btree"));

    for (auto &d : devs) ASSERT_EQ(DeleteCommandQ(d->q()), 0);
    // Deleted keys stay in their nodes, so the tree does not shrink step by step. It is freed as a
    // whole when the last live key goes, and the next creation starts a new one without the old
    // keys, as [60] shows below.
    EXPECT_EQ(TLECmdQTreeRoot(), nullptr);
    EXPECT_TRUE(trace_has("Last node in btree deleted. Freeing btree.."));

    Device again(60);
    ASSERT_EQ(CreateCmdQForOneVDrive(again.drive), 0);
    EXPECT_EQ(shape(TLECmdQTreeRoot()), "[60]");
    ASSERT_EQ(DeleteCommandQ(again.q()), 0);
}

TEST(tle_ring, DeletedVidCreatedAgainReusesItsKeyInPlace) {
    IdleRings idle;
    Device a(10), b(20);
    ASSERT_EQ(CreateCmdQForOneVDrive(a.drive), 0);
    ASSERT_EQ(CreateCmdQForOneVDrive(b.drive), 0);
    btree_struct *root = TLECmdQTreeRoot();
    ASSERT_EQ(DeleteCommandQ(a.q()), 0);
    // Key 10 keeps its place but is marked deleted, so lookups miss it and queuing for the VID
    // answers 102. The tree survives because 20 is still live.
    EXPECT_EQ(shape(TLECmdQTreeRoot()), "[-10 20]");
    EXPECT_EQ(LocateCommandQ(10), nullptr);
    EXPECT_EQ(AddCommandToQForVID(10, CMD_TYPE_SCSI, nullptr), 102);

    ASSERT_EQ(CreateCmdQForOneVDrive(a.drive), 0);
    EXPECT_EQ(TLECmdQTreeRoot(), root);
    EXPECT_EQ(shape(root), "[10 20]");
    EXPECT_EQ(LocateCommandQ(10), a.q());
    ASSERT_EQ(DeleteCommandQ(a.q()), 0);
    ASSERT_EQ(DeleteCommandQ(b.q()), 0);
}

// A second ring for a VID that has one would orphan the first with its thread and queued commands.
TEST(tle_ring, SecondRingForALiveVidIsRefused) {
    IdleRings idle;
    Device a(10), twin(10);
    ASSERT_EQ(CreateCmdQForOneVDrive(a.drive), 0);
    // 117 is the answer for a VID that already has a live ring. The second drive is left without
    // one, so only the first needs deleting at the end.
    EXPECT_EQ(CreateCmdQForOneVDrive(twin.drive), 117);
    EXPECT_EQ(twin.q(), nullptr);
    EXPECT_EQ(LocateCommandQ(10), a.q()) << "the first ring stays indexed";
    EXPECT_EQ(shape(TLECmdQTreeRoot()), "[10]");
    ASSERT_EQ(DeleteCommandQ(a.q()), 0);
}

TEST(tle_ring, StartThatNeverSignalsReturnsAfterSixtySecondsOfTestClock) {
    BvTestSysroot root;
    Debug debug;
    TLESetDeviceThreadBodies(end_at_once, end_at_once);
    BvTestClock clock;
    Device d(9);
    auto *lib = static_cast<VIRTUAL_LIBRARY *>(tle_kmalloc(sizeof(VIRTUAL_LIBRARY), 0));
    lib->VID = 11;
    struct Case {
        std::function<int()> create;
        // A function rather than a pointer, because the ring exists only after create has run.
        std::function<COMMAND_Q *()> ring;
        const char *trace;
    } cases[] = {
        {[&] { return CreateCmdQForOneVDrive(d.drive); }, [&] { return d.q(); },
         "Timeout (110) occurred while waiting for TDEThrd for drive 9 to start"},
        {[&] { return CreateCmdQForOneVLib(lib); }, [&] { return lib->pCmdQ; },
         "Timeout (110) occurred while waiting for RAEThrd for lib 11 to start"},
    };
    for (const Case &c : cases) {
        std::atomic<int> rc{-1};
        // Creation blocks until the test clock moves, so it runs in its own thread while this one
        // drives the clock.
        std::thread t([&] { rc = c.create(); });
        // The clock may be advanced only once the creator is waiting. Otherwise the advance could
        // pass before its deadline is set, and the join below would never return.
        ASSERT_TRUE(clock.wait_for_waiters(1));
        clock.advance_sec(59);
        // At 59 seconds the call must still be blocked; the one second more completes the 60 and
        // releases it.
        EXPECT_EQ(rc.load(), -1);
        clock.advance_sec(1);
        t.join();
        // A start that times out is traced but does not fail the creation: the ring stays, is
        // indexed, and has to be deleted like any other.
        EXPECT_EQ(rc.load(), 0);
        ASSERT_NE(c.ring(), nullptr);
        EXPECT_TRUE(trace_has(c.trace)) << c.trace;
    }
    EXPECT_EQ(LocateCommandQ(9), d.q());
    EXPECT_EQ(LocateCommandQ(11), lib->pCmdQ);
    ASSERT_EQ(DeleteCommandQ(d.q()), 0);
    ASSERT_EQ(DeleteCommandQ(lib->pCmdQ), 0);
    free(lib);
    TLESetDeviceThreadBodies(nullptr, nullptr);
}

TEST(tle_ring, DeletionCompletesQueuedRequestsWithIllegalRequest) {
    IdleRings idle;
    Device d(12);
    ASSERT_EQ(CreateCmdQForOneVDrive(d.drive), 0);
    std::vector<std::unique_ptr<TestReq>> reqs;
    for (int i = 0; i < TLE_CMDQ_SIZE; ++i) {
        reqs.push_back(std::make_unique<TestReq>(uint8_t(i)));
        // The filler makes untouched bytes visible, so the checks below can tell a zero that was
        // written from a byte never reached.
        memset(reqs.back()->sense, 0xEE, sizeof reqs.back()->sense);
        ASSERT_EQ(AddCommandToQForVID(12, CMD_TYPE_SCSI, &reqs.back()->rq), 0);
    }
    // A completion may look the index up: the ring is already out of it.
    static std::atomic<int> looked{0};
    // The last request queued calls back into the index from inside DeleteCommandQ. This works
    // only if the deletion has taken the ring out of the index before it answers the requests; the
    // lookup then finds nothing and queuing again gives 102.
    reqs[63]->rq.CallBackFn = [](TLE_REQUEST *r) {
        if (LocateCommandQ(12) == nullptr && AddCommandToQForVID(12, CMD_TYPE_SCSI, r) == 102) ++looked;
        ++static_cast<TestReq *>(r->param)->completions;
    };
    ASSERT_EQ(DeleteCommandQ(d.q()), 0);
    EXPECT_EQ(looked.load(), 1);
    for (auto &r : reqs) {
        EXPECT_EQ(r->completions.load(), 1);
        // Status 2 is SCSI CHECK CONDITION, which tells the initiator to look at the sense data.
        // The data length drops from 512 to 0 because nothing was transferred.
        EXPECT_EQ(r->rq.uiStatus, 2u);
        EXPECT_EQ(r->rq.uiDataLen, 0u);
        EXPECT_EQ(r->rq.uiSenseDataLen, TLE_SENSE_LEN);
        // F0h, key 5 at byte 2, 16h at byte 7, ASC 24h at byte 12, zero to byte 29.
        EXPECT_EQ(bvtest_hex(r->sense, 30),
                  "f00005"
                  "00000000"
                  "16"
                  "00000000"
                  "24" +
                      std::string(34, '0'));
        EXPECT_EQ(r->sense[30], 0xEE);  // nothing beyond the 30 bytes
    }
    std::string decoded = bvtest_sense_text(reqs[5]->sense, 30);
    EXPECT_NE(decoded.find("Sense key: Illegal Request"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("Invalid field in cdb"), std::string::npos) << decoded;
    EXPECT_TRUE(trace_has("TLE_INFO: There are pending commands for device 12..."));
    EXPECT_TRUE(trace_has("TLE_INFO: Command returned to ZAVIVU device 12 .."));
    EXPECT_EQ(AddCommandToQForVID(12, CMD_TYPE_SCSI, &reqs[0]->rq), 102);
}

// Takes the ring's mutex because other threads change the count. The result is a snapshot that may
// be out of date once the lock is released.
uint32_t queued(COMMAND_Q *q) {
    pthread_mutex_lock(&q->Access);
    uint32_t n = q->uiCmdsInQ;
    pthread_mutex_unlock(&q->Access);
    return n;
}

TEST(tle_ring, DeletionWakesTheSendersOfControlCommands) {
    IdleRings idle;
    Device d(13);
    ASSERT_EQ(CreateCmdQForOneVDrive(d.drive), 0);
    TDE_LOAD_TAPE_REQ load{};
    TDE_UNLOAD_TAPE_REQ unload{};
    TDE_DRIVE_INFO_REQ info{};
    TERMINATE_THREAD_REQ term{};
    struct Case {
        uint32_t kind;
        void *rec;
        CONT_VAR_SEM *sem;
        uint32_t *status;  // null: the terminate record has none
        std::atomic<bool> woken{false};
    } cases[] = {
        {CMD_TYPE_LOAD, &load, &load.sem, &load.uiStatus},
        {CMD_TYPE_UNLOAD, &unload, &unload.sem, &unload.uiStatus},
        {CMD_TYPE_DRIVE_INFO, &info, &info.sem, &info.uiStatus},
        {CMD_TYPE_TERMINATE, &term, &term.TermThrdCondSem, nullptr},
    };
    std::vector<std::thread> senders;
    for (Case &c : cases) {
        senders.emplace_back([&c] {
            // The sender locks its semaphore before queuing, so the wake-up cannot slip in between
            // the queuing and the wait.
            cvsem_lock(c.sem);
            EXPECT_EQ(AddCommandToQForVID(13, c.kind, c.rec), 0);
            cvsem_wait(c.sem);
            c.woken = true;
        });
    }
    // All four commands must be queued before the deletion starts. A sender arriving later would
    // be refused with 102 and then wait for a wake-up that never comes.
    ASSERT_TRUE(bvtest_eventually([&] { return queued(d.q()) == 4; }));
    ASSERT_EQ(DeleteCommandQ(d.q()), 0);
    for (std::thread &t : senders) t.join();
    for (Case &c : cases) {
        EXPECT_TRUE(c.woken.load()) << c.kind;
        if (c.status) {
            EXPECT_EQ(*c.status, 102u) << c.kind;
        }
    }
}

TEST(tle_ring, DeletionRefusesWhatItCannotFind) {
    IdleRings idle;
    EXPECT_EQ(DeleteCommandQ(nullptr), 103);
    // A ring that was never indexed. Without an index the answer is 103, as for null; once another
    // ring has created the index, the failed search for VID 99 gives -1 and leaves that ring
    // alone.
    COMMAND_Q stray{};
    stray.VID = 99;
    EXPECT_EQ(DeleteCommandQ(&stray), 103);  // no index at all
    EXPECT_TRUE(trace_has("TLE_ERROR: DelCmdQ: Invalid CmdQ"));
    Device d(14);
    ASSERT_EQ(CreateCmdQForOneVDrive(d.drive), 0);
    EXPECT_EQ(DeleteCommandQ(&stray), -1);
    EXPECT_TRUE(trace_has("TLE_ERROR: !!!!Find CommandQ failed 99"));
    EXPECT_EQ(LocateCommandQ(14), d.q());
    ASSERT_EQ(DeleteCommandQ(d.q()), 0);
}

// The placeholder device threads serve their rings until told to end.
TEST(tle_ring, PlaceholderThreadsAnswerEveryKindAndEndOnTerminate) {
    BvTestSysroot root;
    Debug debug;
    Device d(5);
    auto *lib = static_cast<VIRTUAL_LIBRARY *>(tle_kmalloc(sizeof(VIRTUAL_LIBRARY), 0));
    lib->VID = 6;
    // No IdleRings here, so both rings get the real thread bodies, and each thread answers from
    // its own queue.
    ASSERT_EQ(CreateCmdQForOneVDrive(d.drive), 0);
    ASSERT_EQ(CreateCmdQForOneVLib(lib), 0);
    EXPECT_TRUE(trace_has("RDEThrd for drive 5 running"));
    EXPECT_TRUE(trace_has("RAEThrd for lib 6 running"));

    struct Case {
        int vid;
        COMMAND_Q *q;
        const char *name;
        const char *ending;
    } cases[] = {{5, d.q(), "tde_5", "Terminating TDE thread for device 5"},
                 {6, lib->pCmdQ, "rae_6", "Terminating RAE thread for Library - 6"}};
    for (const Case &c : cases) {
        TestReq r;
        ASSERT_EQ(AddCommandToQForVID(c.vid, CMD_TYPE_SCSI, &r.rq), 0);
        ASSERT_TRUE(bvtest_eventually([&] { return r.completions.load() == 1; }));
        EXPECT_EQ(r.thread, c.name);
        EXPECT_EQ(r.rq.uiStatus, 2u);
        EXPECT_EQ(bvtest_sense_kcq(r.sense), "5/24/00");

        TDE_DRIVE_INFO_REQ info{};
        cvsem_init(&info.sem);
        cvsem_lock(&info.sem);
        ASSERT_EQ(AddCommandToQForVID(c.vid, CMD_TYPE_DRIVE_INFO, &info), 0);
        cvsem_wait(&info.sem);
        EXPECT_EQ(info.uiStatus, 102u);

        COMMAND odd{2, &info};  // a kind no thread serves is dropped
        // Queued ahead of the terminate command, so the thread's answer to that one shows it got
        // past the unknown kind without stopping.
        ASSERT_EQ(AddCommandToQ(nullptr, c.q, &odd), 0);

        TERMINATE_THREAD_REQ term{};
        cvsem_init(&term.TermThrdCondSem);
        cvsem_lock(&term.TermThrdCondSem);
        ASSERT_EQ(AddCommandToQForVID(c.vid, CMD_TYPE_TERMINATE, &term), 0);
        cvsem_wait(&term.TermThrdCondSem);
        // Checked straight after the wake-up, so the thread has to write its ending trace before
        // it signals the semaphore.
        EXPECT_TRUE(trace_has(c.ending));
        EXPECT_EQ(queued(c.q), 0u);
        ASSERT_EQ(DeleteCommandQ(c.q), 0);
    }
    EXPECT_NE(bvtest_read_file(tlog_path()).find("[tde_5] NTC Terminating TDE thread"), std::string::npos);
    free(lib);
}

// Producers queue through the dispatcher's call while the ring is deleted: each request is either
// queued before the deletion and completed by it, or refused; none is lost, none completed twice.
TEST(tle_ring, DispatcherQueuingRacesRingDeletion) {
    IdleRings idle;
    constexpr int kProducers = 4, kEach = 16;
    for (int round = 0; round < 25; ++round) {
        Device d(77);
        ASSERT_EQ(CreateCmdQForOneVDrive(d.drive), 0);
        std::vector<std::unique_ptr<TestReq>> reqs;
        for (int i = 0; i < kProducers * kEach; ++i) reqs.push_back(std::make_unique<TestReq>());
        // 1 is none of the accepted results (0, 102 or -16), so a request that was never tried
        // would fail the check below.
        std::vector<int> rc(reqs.size(), 1);
        // A start barrier: the four producers and the deleter spin until all five have arrived, so
        // that queuing and deletion overlap.
        std::atomic<int> ready{0};
        std::vector<std::thread> ts;
        for (int p = 0; p < kProducers; ++p) {
            ts.emplace_back([&, p] {
                ++ready;
                while (ready.load() < kProducers + 1) std::this_thread::yield();
                // Each producer writes only its own 16 entries of rc, so the vector needs no lock.
                // The results are read after the joins.
                for (int i = p * kEach; i < (p + 1) * kEach; ++i)
                    rc[i] = AddCommandToQForVID(77, CMD_TYPE_SCSI, &reqs[i]->rq);
            });
        }
        ts.emplace_back([&] {
            ++ready;
            while (ready.load() < kProducers + 1) std::this_thread::yield();
            // A busy delay, not yields: on a loaded machine each yield can give away a whole time slice.
            std::atomic<int> spin{0};
            // The delay grows from 0 steps in round 0 to 48000 in round 24, which moves the
            // deletion to different points of the producers' run.
            while (spin.fetch_add(1, std::memory_order_relaxed) < round * 2000) {
            }
            EXPECT_EQ(DeleteCommandQ(d.q()), 0);
        });
        for (std::thread &t : ts) t.join();
        for (size_t i = 0; i < reqs.size(); ++i) {
            ASSERT_TRUE(rc[i] == 0 || rc[i] == 102 || rc[i] == -16) << rc[i];
            // A request accepted with 0 must be completed exactly once by the deletion; a refused
            // one must not be completed at all.
            EXPECT_EQ(reqs[i]->completions.load(), rc[i] == 0 ? 1 : 0) << i;
            if (rc[i] == 0) {
                EXPECT_EQ(reqs[i]->rq.uiStatus, 2u);
            }
        }
        EXPECT_EQ(LocateCommandQ(77), nullptr);
    }
}

TEST(tle_ring, CompletionStoresItsResultAndNeverCallsAKernelToken) {
    BvTestSysroot root;
    Debug debug;
    TestReq r;
    TLEBuildSense(r.sense, sizeof r.sense, 3, 0x11, 0);
    // The sense bytes must already be in the request's buffer: the completion is given only their
    // length, 18, beside status 2 and data length 100.
    CallZAVivuCallBack(&r.rq, 2, 100, 18);
    EXPECT_EQ(r.completions.load(), 1);
    EXPECT_EQ(r.rq.uiStatus, 2u);
    EXPECT_EQ(r.rq.uiDataLen, 100u);
    EXPECT_EQ(r.rq.uiSenseDataLen, 18u);
    EXPECT_TRUE(trace_has("[SENSE INFO] (--------hexdump------- Buff - "));
    EXPECT_TRUE(trace_has("Len - 18)"));

    // A request the kernel created carries a token where a process request has its function: the
    // token is never called (calling it would fault). Without a control device its completion fails,
    // is traced, and the copies made for its upcall are freed all the same (ASan sees any leak).
    auto *k = static_cast<HOST_BACKUP_UPCALL_STRUCT *>(calloc(1, sizeof(HOST_BACKUP_UPCALL_STRUCT)));
    k->cmdlen = 10;
    k->command[0] = 0x2A;
    k->user_tlereq.CDB = static_cast<uint8_t *>(calloc(1, 16));
    k->user_tlereq.CDB[0] = 0x2A;
    k->user_tlereq.CDBLen = 10;
    k->user_tlereq.DataPtr = calloc(1, 512);
    k->user_tlereq.uiDataLen = 512;
    k->user_tlereq.pSenseData = static_cast<uint8_t *>(calloc(1, 256));
    k->user_tlereq.uiSenseDataLen = 256;
    k->user_tlereq.CallBackFn = reinterpret_cast<void (*)(TLE_REQUEST *)>(uintptr_t(0xFFFF800000000100ull));
    // The completion takes over k and its buffers, which is why they come from calloc and why the
    // test neither reads nor frees them afterwards.
    CallZAVivuCallBack(&k->user_tlereq, 0, 5, 0);
    EXPECT_TRUE(trace_has("TLE_ERROR: Failed to Assign Vid to Hosted backup Ret="));

    // A sense buffer smaller than the 30 bytes gets what fits.
    TestReq small;
    // 14 bytes reach just past the ASC at byte 12. Byte 13 turning from EEh to 0 shows the last
    // one was written, byte 14 that the copy stopped there, and the reported length is cut to 14
    // as well.
    small.rq.uiSenseDataLen = 14;
    memset(small.sense, 0xEE, sizeof small.sense);
    TLECompleteCheckCondition(&small.rq, 5, 0x24, 0);
    EXPECT_EQ(small.rq.uiSenseDataLen, 14u);
    EXPECT_EQ(small.sense[13], 0);
    EXPECT_EQ(small.sense[14], 0xEE);
}

// Checks the B-tree's invariants below n: ascending keys within their bounds, parents, equal depth.
void check_node(btree_struct *n, btree_struct *parent, int64_t lo, int64_t hi, int depth, int *leaf_depth,
                std::vector<int32_t> *inorder) {
    ASSERT_EQ(n->parent, parent);
    ASSERT_GE(n->count, 1);
    ASSERT_LE(n->count, 4);
    bool leaf = n->ptr[0] == nullptr;
    // A node has either all count + 1 children or none, and the slots beyond them must be null.
    for (int i = 0; i <= n->count; ++i) ASSERT_EQ(n->ptr[i] == nullptr, leaf) << "child " << i;
    for (int i = n->count + 1; i < 5; ++i) ASSERT_EQ(n->ptr[i], nullptr);
    if (leaf) {
        // The first leaf reached sets the depth that all later leaves must match.
        if (*leaf_depth < 0) *leaf_depth = depth;
        ASSERT_EQ(depth, *leaf_depth);
    }
    for (int i = 0; i <= n->count; ++i) {
        // Child i lies between keys i - 1 and i, with the outer bounds at the ends: under a root
        // [30], child 0 gets (lo, 30) and child 1 gets (30, hi). Visiting each child before its
        // key yields the keys in ascending order. The 64-bit bounds leave room for every 32-bit
        // key.
        int64_t l = i == 0 ? lo : n->key[i - 1], h = i == n->count ? hi : n->key[i];
        if (!leaf) check_node(n->ptr[i], n, l, h, depth + 1, leaf_depth, inorder);
        if (i < n->count) {
            ASSERT_GT(n->key[i], l);
            ASSERT_LT(n->key[i], hi);
            inorder->push_back(n->key[i]);
        }
    }
}

TEST(tle_ring, IndexStaysABTreeThroughManyInsertionsAndRevivals) {
    BvTestSysroot root;
    btree_struct *top = BTree_New();
    ASSERT_NE(top, nullptr);
    std::vector<int32_t> keys;
    // 7919 and 600 share no factor, so each remainder from 0 to 599 comes up once. The keys run
    // from -700 to 1097 in steps of 3: i = 1 gives 119 * 3 - 700 = -343. Negative keys check that
    // the comparison is signed.
    for (int i = 0; i < 600; ++i) keys.push_back(int32_t((i * 7919L) % 600) * 3 - 700);  // a permutation
    std::vector<COMMAND_Q> rings(keys.size());
    std::set<int32_t> in;
    for (size_t i = 0; i < keys.size(); ++i) {
        int pos = -2;
        // When the root splits it gains a parent, and top still points to the old one, so the loop
        // below climbs to the new root after each insertion.
        btree_struct *at = BTree_Add(top, keys[i], &rings[i], &pos);
        ASSERT_NE(at, nullptr);
        ASSERT_GE(pos, 0);
        EXPECT_EQ(at->key[pos], keys[i]);
        EXPECT_EQ(at->CmdQ[pos], &rings[i]);
        while (top->parent) top = top->parent;
        in.insert(keys[i]);
        // The full check walks the whole tree, so it runs at every 37th insertion and after the
        // last.
        if (i % 37 == 0 || i + 1 == keys.size()) {
            int leaf_depth = -1;
            std::vector<int32_t> inorder;
            check_node(top, nullptr, INT64_MIN, INT64_MAX, 0, &leaf_depth, &inorder);
            ASSERT_EQ(inorder, std::vector<int32_t>(in.begin(), in.end()));
            ASSERT_EQ(BTree_Count(top), int(in.size()));
        }
    }
    for (size_t i = 0; i < keys.size(); ++i) {
        int pos;
        COMMAND_Q *q;
        BTree_Find(top, keys[i], &pos, &q);
        ASSERT_GE(pos, 0);
        EXPECT_EQ(q, &rings[i]);
    }
    int pos;
    COMMAND_Q *q;
    // One below the smallest key, -700, so the search must miss; a miss gives position -1 and a
    // null ring.
    BTree_Find(top, -701, &pos, &q);
    EXPECT_EQ(pos, -1);
    EXPECT_EQ(q, nullptr);

    // Deleting leaves keys in place; adding them again revives them where they are.
    std::map<int32_t, std::pair<btree_struct *, int>> where;
    for (size_t i = 0; i < keys.size(); i += 2) {
        btree_struct *n = BTree_Find(top, keys[i], &pos, &q);
        ASSERT_GE(pos, 0);
        where[keys[i]] = {n, pos};
        BTree_Del(n, pos);
        BTree_Find(top, keys[i], &pos, &q);
        EXPECT_EQ(pos, -1);
    }
    EXPECT_EQ(BTree_Count(top), int(keys.size() / 2));
    btree_struct *before = top;
    for (auto &[key, at] : where) {
        int p = -2;
        // Reviving a key must return the node and position noted when it was deleted. No key is
        // added, so nothing splits and the root stays the same.
        EXPECT_EQ(BTree_Add(top, key, &rings[0], &p), at.first);
        EXPECT_EQ(p, at.second);
    }
    EXPECT_EQ(top, before);
    EXPECT_EQ(top->parent, nullptr);
    EXPECT_EQ(BTree_Count(top), int(keys.size()));
    BTree_Free(top);
}

}  // namespace
