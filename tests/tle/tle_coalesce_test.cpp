// The write-coalescing switch: the adaptive measurement over drives and tapes held in memory with fake
// kilobytes-written counters and the test clock, its hysteresis and the management lock it only tries;
// and the configuration commands on an attached repository, read back from the device's bytes and
// through a re-attach.
#include "tle_attach_fixture.h"

#include <map>
#include <mutex>
#include <thread>

#include "memmgr.h"
#include "tle_blockio.h"
#include "tle_coalesce_switch.h"
#include "tle_writebehind.h"

namespace {

constexpr uint32_t KiB = 1024;

// Kilobytes written per tape VID, as the fake statistics report them.
std::mutex g_kb_mu;
std::map<VIRTUAL_ID, uint64_t> g_kb;
// Answers 103 for a tape without a counter and leaves *kb untouched.
uint32_t fake_kb(VIRTUAL_ID tape, uint64_t *kb) {
    std::lock_guard<std::mutex> g(g_kb_mu);
    auto it = g_kb.find(tape);
    if (it == g_kb.end()) return 103;
    *kb = it->second;
    return 0;
}

// The switch and its settings are globals that outlive a test, so both fixtures call this before
// and after each one. The thresholds set here are the ones the test tables count on: on from 100
// MB/s and 4 streams, off below 40 MB/s or 2 streams. It also takes out the lock and counter hooks
// a test has installed.
void reset_switch() {
    guiCoalesceMode = 0;
    gbCoalesceActive = 0;
    gbCoalesceWrites = 0;
    guiHighThresholdMBPerSec = 100;
    guiHighThresholdNoStreams = 4;
    guiLowThresholdMBPerSec = 40;
    guiLowThresholdNoStreams = 2;
    gulMaxCoalesceBuffB = 1048576;
    gulThroughputMBPerSec = 0;
    gulNoStreams = 0;
    TLEResetCoalesceMeasurement();
    TLESetCoalesceMgmtLock(nullptr, nullptr);
    TLESetTapeKBWrittenFn(nullptr);
}

// One repository in memory with drives that hold tapes (VIDs 1000 + i); nothing on a device.
class tle_coalesce : public ::testing::Test {
  protected:
    std::unique_ptr<BvTestClock> clock_ = std::make_unique<BvTestClock>();
    REP_CONTROL_BLOCK *rep = new REP_CONTROL_BLOCK();
    std::vector<VIRTUAL_TAPE_DRIVE *> drives;
    std::vector<VIRTUAL_TAPE *> tapes;

    void SetUp() override {
        tlog_reopen();
        reset_switch();
        TLESetTapeKBWrittenFn(fake_kb);
        g_kb.clear();
        // With compression on, both checks answer "nothing to do" without measuring, so the
        // fixture turns it off.
        rep->bDisableCompression = 1;
        ListAddToTail(reinterpret_cast<LIST **>(&gpRepository), &rep->List);
    }
    // The repository is unlinked from the global list before its drives, tapes and itself are
    // freed, so the list never points at freed memory.
    void TearDown() override {
        ListRemove(reinterpret_cast<LIST **>(&gpRepository), &rep->List);
        for (auto *d : drives) free(d);
        for (auto *t : tapes) free(t);
        delete rep;
        reset_switch();
        TLESetScsiExec(nullptr);
    }
    // Adds a drive with its own tape to the end of the repository's list, so list order is the
    // order of creation. Status 2 is a loaded drive, 1 an unloaded one. The attach handle equals
    // the drive's VID, which lets a SCSI double tell from the handle which drive was meant. The
    // tape's counter starts at 0.
    VIRTUAL_TAPE_DRIVE *add_drive(int status = 2) {
        auto *t = static_cast<VIRTUAL_TAPE *>(calloc(1, sizeof(VIRTUAL_TAPE)));
        auto *d = static_cast<VIRTUAL_TAPE_DRIVE *>(calloc(1, sizeof(VIRTUAL_TAPE_DRIVE)));
        t->VID = VIRTUAL_ID(1000 + tapes.size());
        d->VID = VIRTUAL_ID(500 + drives.size());
        d->iDriveStatus = status;
        d->pVirtualTape = t;
        d->hAttach = int32_t(d->VID);
        ListAddToTail(reinterpret_cast<LIST **>(&rep->pVDrives), &d->List);
        drives.push_back(d);
        tapes.push_back(t);
        std::lock_guard<std::mutex> g(g_kb_mu);
        g_kb[t->VID] = 0;
        return d;
    }
    static void write_kb(VIRTUAL_TAPE_DRIVE *d, uint64_t kb) {
        std::lock_guard<std::mutex> g(g_kb_mu);
        g_kb[d->pVirtualTape->VID] += kb;
    }
    static void set_kb(VIRTUAL_TAPE_DRIVE *d, uint64_t kb) {
        std::lock_guard<std::mutex> g(g_kb_mu);
        g_kb[d->pVirtualTape->VID] = kb;
    }
    // Every drive writes mbps for secs seconds, then the clock moves on.
    void run_for(uint32_t secs, uint32_t mbps) {
        for (auto *d : drives) write_kb(d, uint64_t(mbps) * KiB * secs);
        clock_->advance_sec(secs);
    }
    uint32_t measure(uint32_t *streams) { return GetCurrentThroughputMBPerSecAndStreams(streams); }
};

// A rate needs two readings of a counter, and a stream needs a previous entry in the stream table
// as well. So the first run only takes the baseline, the second gives a total but no stream, and
// the third gives both.
TEST_F(tle_coalesce, TheFirstAdaptiveCheckMeasuresNothing) {
    guiCoalesceMode = 2;
    add_drive();
    set_kb(drives[0], 50ull * 1024 * 1024);  // written before the first run: not a rate
    // Answer 3 means the rate is too low. The rate is judged before the streams, since both are 0
    // here.
    EXPECT_EQ(3u, CheckAndEnableCoalescing());
    EXPECT_EQ(0u, gulThroughputMBPerSec.load());
    EXPECT_EQ(0u, TLEStreamTableEntries());
    // The second run counts only what was written since the first.
    run_for(10, 7);
    // 99 is a value no run here gives, so a streams count that is not written shows up.
    uint32_t streams = 99;
    EXPECT_EQ(7u, measure(&streams));
    EXPECT_EQ(0u, streams) << "no previous counter for the tape yet";
    run_for(10, 7);
    EXPECT_EQ(7u, measure(&streams));
    EXPECT_EQ(1u, streams);
}

TEST_F(tle_coalesce, ActiveStreamsAndRatesAtTheirBoundaries) {
    struct Case {
        const char *what;
        uint32_t kb_per_sec;  // the tape's rate in the measured interval
        uint32_t gap;         // seconds between the last two runs
        bool drop;            // the counter starts again from a lower value (device re-attached)
        uint32_t mbps;        // the run's total
        uint32_t streams;
    };
    // Rates are cut to whole MB/s before they are compared: 5 x 1024 + 1023 = 6143 KB/s counts as
    // 5, and a stream is active only above 5. The age limit concerns the stream count alone: after
    // 101 s the total is still 6 MB/s, but the tape counts as new.
    const Case cases[] = {
        {"5 MB/s exactly is not active", 5 * KiB, 10, false, 5, 0},
        {"just over 5 MB/s is not active either (integer MB/s)", 5 * KiB + 1023, 10, false, 5, 0},
        {"6 MB/s is active", 6 * KiB, 10, false, 6, 1},
        {"seen 100 s ago still counts", 6 * KiB, 100, false, 6, 1},
        {"seen 101 s ago is a new sample", 6 * KiB, 101, false, 6, 0},
        {"a counter that drops gives 0 MB/s, no stream", 6 * KiB, 10, true, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The drive is used again by each case, so the table and the baseline are cleared first;
        // an entry left by the case before would make the tape a known stream too early.
        TLEResetCoalesceMeasurement();
        auto *d = drives.empty() ? add_drive() : drives[0];
        set_kb(d, 1000);
        uint32_t streams = 0;
        measure(&streams);  // first run: the baseline
        clock_->advance_sec(10);
        write_kb(d, 10 * KiB);
        measure(&streams);  // the tape enters the stream table
        if (c.drop)
            set_kb(d, 10);
        else
            write_kb(d, uint64_t(c.kb_per_sec) * c.gap);
        clock_->advance_sec(c.gap);
        streams = 99;
        EXPECT_EQ(c.mbps, measure(&streams));
        EXPECT_EQ(c.streams, streams);
    }
}

TEST_F(tle_coalesce, AFullStreamTableRecordsNoFurtherTape) {
    // One drive more than the table has entries. The list is walked in order of creation, so the
    // last tape is the one left without an entry.
    for (int i = 0; i < TLE_STREAM_TABLE_SIZE + 1; ++i) add_drive();
    uint32_t streams = 0;
    measure(&streams);
    // The first round fills the table and the second finds those tapes in it, at 8 MB/s, above the
    // 5 MB/s a stream needs.
    for (int round = 0; round < 2; ++round) {
        run_for(10, 8);
        measure(&streams);
    }
    EXPECT_EQ(uint32_t(TLE_STREAM_TABLE_SIZE), TLEStreamTableEntries());
    EXPECT_EQ(uint32_t(TLE_STREAM_TABLE_SIZE), streams) << "the last tape is never an active stream";
    const VIRTUAL_ID last = tapes.back()->VID;
    for (int i = 0; i < TLE_STREAM_TABLE_SIZE; ++i) EXPECT_NE(last, TLEStreamTableEntry(i).TapeVID);
    // Once entries are more than 100 s old, the tape takes one.
    for (int i = 0; i < TLE_STREAM_TABLE_SIZE; ++i) drives[i]->iDriveStatus = 1;  // unloaded
    clock_->advance_sec(101);
    // Below the tape's earlier reading of 2 x 81920 = 163840 KB: a tape whose counter has started
    // again still gets its entry.
    set_kb(drives.back(), 1);
    measure(&streams);
    bool found = false;
    for (int i = 0; i < TLE_STREAM_TABLE_SIZE; ++i) found |= TLEStreamTableEntry(i).TapeVID == last;
    EXPECT_TRUE(found);
}

// Switching on needs both high thresholds, switching off happens when either low one is missed,
// and between them the state stays. Answers: 0 switched, 3 rate too low, 4 too few streams, 5
// stays on. The steps build on each other, as the stream table and the switch carry over from one
// to the next.
TEST_F(tle_coalesce, AdaptiveModeSwitchesWithHysteresis) {
    guiCoalesceMode = 2;
    for (int i = 0; i < 4; ++i) add_drive();
    struct Step {
        const char *what;
        uint32_t mbps_per_tape;
        int active_tapes;  // the first n drives write, the others idle
        uint32_t want;
        bool on_after;
    };
    // Worked through: 4 x 30 = 120 MB/s over 4 streams meets 100 and 4. 2 x 30 = 60 over 2 streams
    // misses neither 40 nor 2, so it stays on. 3 x 40 = 120 has the rate but only 3 streams, and 4
    // x 12 = 48 has the streams but not the rate. At the end 60 MB/s is above 40, but one stream
    // is below 2.
    const Step steps[] = {
        {"first run", 30, 4, 3, false},
        {"tapes enter the table: no stream yet", 30, 4, 4, false},
        {"120 MB/s over 4 streams switches on", 30, 4, 0, true},
        {"60 MB/s over 2 streams stays on", 30, 2, 5, true},
        {"30 MB/s switches off", 30, 1, 0, false},
        {"120 MB/s over 3 streams: too few streams", 40, 3, 4, false},
        {"50 MB/s over 4 streams: too slow", 12, 4, 3, false},
        {"on again", 30, 4, 0, true},
        {"60 MB/s over one stream switches off", 60, 1, 0, false},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        for (int i = 0; i < s.active_tapes; ++i) write_kb(drives[i], uint64_t(s.mbps_per_tape) * KiB * 10);
        clock_->advance_sec(10);
        uint32_t got = gbCoalesceActive.load() ? CheckAndDisableCoalescing() : CheckAndEnableCoalescing();
        EXPECT_EQ(s.want, got);
        EXPECT_EQ(s.on_after, gbCoalesceActive.load() != 0);
        // The state that is reported and the flag for the writes must change together.
        EXPECT_EQ(gbCoalesceActive.load(), gbCoalesceWrites.load());
    }
    // The figures published for the configuration command are those of the last run, here 60 MB/s
    // from one tape.
    EXPECT_EQ(60u, gulThroughputMBPerSec.load());
    EXPECT_EQ(1u, gulNoStreams.load());
}

// "Nothing to do" is answer 1 from the enable check and 2 from the disable check. Neither may
// change the switch or enter a tape in the table.
TEST_F(tle_coalesce, NothingToDoOutsideAdaptiveModeOrWithCompressionOn) {
    add_drive();
    struct Case {
        const char *what;
        bool enable;  // which check runs
        uint32_t mode;
        uint8_t disable_compression;
        uint8_t active;
        uint32_t want;
    };
    const Case cases[] = {
        {"enable in mode 1", true, 1, 1, 0, 1},         {"enable with compression on", true, 2, 0, 0, 1},
        {"enable when already on", true, 2, 1, 1, 1},   {"disable in mode 0", false, 0, 1, 1, 2},
        {"disable in mode 1", false, 1, 1, 1, 2},       {"disable when already off", false, 2, 1, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        guiCoalesceMode = c.mode;
        rep->bDisableCompression = c.disable_compression;
        gbCoalesceActive = c.active;
        gbCoalesceWrites = c.active;
        EXPECT_EQ(c.want, c.enable ? CheckAndEnableCoalescing() : CheckAndDisableCoalescing());
        EXPECT_EQ(c.active, gbCoalesceActive.load());
        EXPECT_EQ(c.active, gbCoalesceWrites.load());
        EXPECT_EQ(0u, TLEStreamTableEntries()) << "nothing measured";
    }
}

std::atomic<bool> g_busy{false};
std::atomic<int> g_tries{0}, g_unlocks{0};
// Counts every try, also the refused ones, so that tries and unlocks can be compared.
bool try_busy() {
    ++g_tries;
    return !g_busy.load();
}
void unlock_count() { ++g_unlocks; }

TEST_F(tle_coalesce, ABusyManagementLockMeansNoMeasurement) {
    guiCoalesceMode = 2;
    add_drive();
    g_tries = 0;
    g_unlocks = 0;
    TLESetCoalesceMgmtLock(try_busy, unlock_count);
    g_busy = true;
    EXPECT_EQ(1u, CheckAndEnableCoalescing());
    // Switched on by hand so that the disable check gets as far as trying the lock; with the
    // switch off it would answer 2 for another reason.
    gbCoalesceActive = 1;
    gbCoalesceWrites = 1;
    EXPECT_EQ(2u, CheckAndDisableCoalescing());
    EXPECT_EQ(1u, gbCoalesceActive.load());
    EXPECT_EQ(2, g_tries.load());
    // A try that fails must not be followed by an unlock: two tries so far and no unlock. The
    // successful third try below brings the one unlock.
    EXPECT_EQ(0, g_unlocks.load());
    g_busy = false;
    EXPECT_EQ(0u, CheckAndDisableCoalescing()) << "first run: 0 MB/s is below the low threshold";
    EXPECT_EQ(3, g_tries.load());
    EXPECT_EQ(1, g_unlocks.load());
}

// A management command that changed the switch and released the lock just before the check won it.
void (*g_before_lock)() = nullptr;
// The check has already looked at the mode and the switch when it asks for the lock. Running the
// command here puts the change between that look and the moment the lock is held.
bool try_after_command() {
    if (g_before_lock) g_before_lock();
    return true;
}
void unlock_nothing() {}

TEST_F(tle_coalesce, TheCheckDecidesOnTheStateItHoldsTheLocksFor) {
    add_drive();
    // Thresholds every measurement meets or misses: without the second look each check would switch.
    guiHighThresholdMBPerSec = 0;
    guiHighThresholdNoStreams = 0;
    struct Case {
        const char *what;
        bool enable;
        uint8_t active;  // before the check
        // A plain function pointer: the lambdas capture nothing and act on the global switch only.
        void (*command)();
        uint32_t want;
        uint8_t active_after;
    };
    const Case cases[] = {
        {"enable, mode 0 set meanwhile", true, 0, [] { guiCoalesceMode = 0; }, 1, 0},
        {"enable, mode 1 set meanwhile", true, 0, [] { guiCoalesceMode = 1; }, 1, 0},
        {"enable, switched on meanwhile", true, 0,
         [] {
             gbCoalesceActive = 1;
             gbCoalesceWrites = 1;
         },
         1, 1},
        {"disable, mode 1 set meanwhile", false, 1, [] { guiCoalesceMode = 1; }, 2, 1},
        {"disable, mode 0 switched it off meanwhile", false, 1,
         [] {
             guiCoalesceMode = 0;
             gbCoalesceActive = 0;
             gbCoalesceWrites = 0;
         },
         2, 0},
    };
    TLESetCoalesceMgmtLock(try_after_command, unlock_nothing);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Makes each check a first run, so its measurement is the same in every case and only the
        // command decides the outcome.
        TLEResetCoalesceMeasurement();
        guiCoalesceMode = 2;
        gbCoalesceActive = c.active;
        gbCoalesceWrites = c.active;
        g_before_lock = c.command;
        EXPECT_EQ(c.want, c.enable ? CheckAndEnableCoalescing() : CheckAndDisableCoalescing());
        EXPECT_EQ(c.active_after, gbCoalesceActive.load());
        EXPECT_EQ(c.active_after, gbCoalesceWrites.load());
    }
    g_before_lock = nullptr;
}

// The flush of each drive's open run goes to SCSI execution; this double records the drive it names
// and refuses the write, so nothing reaches a device.
std::mutex g_exec_mu;
std::vector<int> g_exec_handles;
// Fails at once and never calls the completion function, as a write that could not be started.
int refuse_exec(int h, uint32_t, const uint8_t *, const brevan_bufferdesc *, vdev_user_post_fn, void *,
                const uint8_t *, uint32_t) {
    std::lock_guard<std::mutex> g(g_exec_mu);
    g_exec_handles.push_back(h);
    return -5;
}

TEST_F(tle_coalesce, SwitchingOffFlushesEveryDrive) {
    // The third drive is unloaded but still has an open run, which has to be flushed too.
    for (int i = 0; i < 3; ++i) add_drive(i == 2 ? 1 : 2);
    for (auto *d : drives) {
        d->bCoalesceActive = 1;
        d->ulCoalesceStartBlock512B = 2048;
        d->ulCoalesceNoBlocks512B = 8;
    }
    drives[1]->bCoalesceActive = 0;  // nothing open on this one
    ASSERT_EQ(0, qln_memmgr_init());  // the run's buffer list comes from its pools
    g_exec_handles.clear();
    TLESetScsiExec(refuse_exec);
    gbCoalesceActive = 1;
    gbCoalesceWrites = 1;
    DisableWriteCoalescing();
    EXPECT_EQ(0u, gbCoalesceActive.load());
    EXPECT_EQ(0u, gbCoalesceWrites.load());
    // Handles are the drives' VIDs, so this reads 500 and 502: in list order, without drive 501,
    // which had no open run.
    EXPECT_EQ((std::vector<int>{int(drives[0]->VID), int(drives[2]->VID)}), g_exec_handles);
    // The run is closed even though its write was refused; the failure is kept with the drive and
    // picked up by the call below.
    for (auto *d : drives) EXPECT_EQ(0u, d->bCoalesceActive);
    for (auto *d : drives) {
        int32_t st = 0;
        uint64_t loc = 0;
        EXPECT_EQ(d != drives[1], TLETakeWriteBehindFailure(d, &st, &loc)) << "the refused run is reported";
    }
}

// The clock stands still, so this is not about rates. Three threads check while the main thread
// writes counters and reads the configuration, and neither the mode nor the stream table may
// suffer from it.
TEST_F(tle_coalesce, SeveralJobDaemonsCheckAtOnce) {
    guiCoalesceMode = 2;
    for (int i = 0; i < 8; ++i) add_drive();
    std::atomic<bool> go{false};
    std::vector<std::thread> daemons;
    for (int t = 0; t < 3; ++t)
        daemons.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 200; ++i) CheckCoalescing();
        });
    // Lets the three threads start their checks together, so that they overlap.
    go = true;
    for (int i = 0; i < 200; ++i) {
        for (auto *d : drives) write_kb(d, 64 * KiB);
        S_GET_COALESCE_CONFIGURATION g{};
        GetCoalesceConfiguration(&g);
        EXPECT_EQ(2u, g.uiCoalesceMode);
    }
    // Joined first, so that the table is read when nobody changes it any more.
    for (auto &t : daemons) t.join();
    EXPECT_EQ(8u, TLEStreamTableEntries()) << "each tape has one entry";
}

// In mode 2 only the adaptive check may switch on, and mode 0 means off, so this call does nothing
// in either.
TEST_F(tle_coalesce, EnableSwitchesOnOnlyInModeOne) {
    for (uint32_t mode : {0u, 1u, 2u}) {
        guiCoalesceMode = mode;
        gbCoalesceActive = 0;
        gbCoalesceWrites = 0;
        EnableWriteCoalescing();
        EXPECT_EQ(mode == 1, gbCoalesceActive.load() == 1) << mode;
        EXPECT_EQ(mode == 1, gbCoalesceWrites.load() == 1) << mode;
    }
}

// The configuration commands on an attached repository.
class tle_coalesce_config : public tleattach::AttachDisk {
  protected:
    void SetUp() override {
        AttachDisk::SetUp();
        reset_switch();
    }
    // The reset comes after the base class has finished with the repository, so the next test
    // starts with the defaults whatever this one left in the switch.
    void TearDown() override {
        AttachDisk::TearDown();
        reset_switch();
    }
    // A repository with compression on refuses the settings with 166. The change is written to the
    // device as well, so it is not only in memory when the repository is attached again.
    void compression_off() {
        gpRepository->bDisableCompression = 1;
        ASSERT_EQ(0u, WriteRepository(gpRepository));
    }
    static S_GET_COALESCE_CONFIGURATION get() {
        S_GET_COALESCE_CONFIGURATION g;
        // Filled with a pattern so that a field the command does not set cannot pass for a proper
        // 0.
        memset(&g, 0xEE, sizeof g);
        EXPECT_EQ(0u, M_GetCoalesceConfiguration(&g));
        return g;
    }
    // The stored bytes 34 to 40 of the control block: mode, stream thresholds, rate thresholds.
    std::string stored() const { return file_bytes(34, 7); }
};

bool same(const S_GET_COALESCE_CONFIGURATION &a, const S_GET_COALESCE_CONFIGURATION &b) {
    return a.bCurState == b.bCurState && a.uiCoalesceMode == b.uiCoalesceMode &&
           a.ulMaxCoalesceBuffB == b.ulMaxCoalesceBuffB && a.uiHighThresholdNoStreams == b.uiHighThresholdNoStreams &&
           a.uiHighThresholdMBPerSec == b.uiHighThresholdMBPerSec &&
           a.uiLowThresholdNoStreams == b.uiLowThresholdNoStreams &&
           a.uiLowThresholdMBPerSec == b.uiLowThresholdMBPerSec;
}

TEST_F(tle_coalesce_config, BadSettingsAreRefusedAndChangeNothing) {
    S_SET_COALESCE_CONFIGURATION none{1, 4, 100, 2, 40, 1048576};
    EXPECT_EQ(103u, M_SetCoalesceConfiguration(&none)) << "no repository attached";
    attach_fully(1);
    // Even a request for mode 0 is refused while compression is on.
    S_SET_COALESCE_CONFIGURATION on{0, 4, 100, 2, 40, 1048576};
    EXPECT_EQ(166u, M_SetCoalesceConfiguration(&on)) << "compression on";
    compression_off();
    struct Case {
        const char *what;
        S_SET_COALESCE_CONFIGURATION rec;
        uint32_t want;
        const char *trace;
    };
    // The limits follow from the stored form: a stream threshold has one byte, so 256 is the first
    // that does not fit, and a rate has two, so 65536 is. The third column is the answer; an
    // unknown mode gets 103 and a value out of range 166.
    const Case cases[] = {
        {"mode 3", {3, 4, 100, 2, 40, 1048576}, 103, nullptr},
        {"4 MiB buffer", {2, 4, 100, 2, 40, 4194304}, 166,
         "TLE_ERROR: Set Coalesce config: Invalid Max buff size 4096 Kbytes"},
        {"256 streams", {2, 256, 100, 2, 40, 1048576}, 166, "threshold 256 too large"},
        {"low streams 300", {2, 4, 100, 300, 40, 1048576}, 166, "threshold 300 too large"},
        {"65536 MB/s", {2, 4, 65536, 2, 40, 1048576}, 166, "threshold 65536 too large"},
        {"low 70000 MB/s", {2, 4, 100, 2, 70000, 1048576}, 166, "threshold 70000 too large"},
    };
    const std::string disk = stored();
    const S_GET_COALESCE_CONFIGURATION before = get();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        S_SET_COALESCE_CONFIGURATION r = c.rec;
        EXPECT_EQ(c.want, M_SetCoalesceConfiguration(&r));
        EXPECT_TRUE(same(before, get()));
        EXPECT_EQ(disk, stored());
        if (c.trace) {
            EXPECT_EQ(1, traced(c.trace));
        }
    }
    // The limits themselves fit.
    S_SET_COALESCE_CONFIGURATION edge{2, 255, 65535, 0, 0, 2097152};
    EXPECT_EQ(0u, M_SetCoalesceConfiguration(&edge));
    // The length is given because the text has zero bytes inside, at which a plain C string would
    // end.
    EXPECT_EQ(std::string("\x02\xff\x00\xff\xff\x00\x00", 7), stored());
}

// Refuses every write to the repository device; reads go through.
int refuse_writes(int h, uint32_t len, const uint8_t *cdb, const brevan_bufferdesc *d, vdev_user_post_fn post,
                  void *param, const uint8_t *key, uint32_t keylen) {
    // The operation codes of WRITE(10) and WRITE(16).
    if (cdb[0] == 0x2A || cdb[0] == 0x8A) return -5;
    return brevan_vdev_scsiexec_key(h, len, cdb, d, post, param, key, keylen);
}

TEST_F(tle_coalesce_config, AFailedWriteLeavesTheSettingsAsTheyWere) {
    attach_fully(1);
    compression_off();
    struct Case {
        const char *what;
        S_SET_COALESCE_CONFIGURATION from, to;
    };
    // The first setting is applied with a working device and the second with writes refused. The
    // pairs cover a change of thresholds alone and changes that would have turned the switch on or
    // off, so an early change of the switch would show.
    const Case cases[] = {
        {"new adaptive thresholds", {2, 4, 100, 2, 40, 1048576}, {2, 6, 300, 3, 120, 524288}},
        {"mode 1 would switch on", {0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}},
        {"mode 0 would switch off", {1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
        {"adaptive would end mode 1", {1, 0, 0, 0, 0, 0}, {2, 8, 200, 1, 20, 262144}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        S_SET_COALESCE_CONFIGURATION from = c.from, to = c.to;
        ASSERT_EQ(0u, M_SetCoalesceConfiguration(&from));
        const S_GET_COALESCE_CONFIGURATION before = get();
        // Kept apart because the configuration command reports the state but not this flag.
        const uint8_t writes = gbCoalesceWrites.load();
        const std::string disk = stored();
        TLESetScsiExec(refuse_writes);
        EXPECT_NE(0u, M_SetCoalesceConfiguration(&to));
        // Put back before the checks, so that the next case can store its first setting.
        TLESetScsiExec(nullptr);
        EXPECT_TRUE(same(before, get()));
        EXPECT_EQ(writes, gbCoalesceWrites.load());
        EXPECT_EQ(disk, stored());
    }
    // Once the device takes the write the same request applies.
    S_SET_COALESCE_CONFIGURATION to = cases[0].to;
    ASSERT_EQ(0u, M_SetCoalesceConfiguration(&to));
    EXPECT_EQ(6u, get().uiHighThresholdNoStreams);
    EXPECT_EQ(std::string("\x02\x06\x03\x2c\x01\x78\x00", 7), stored());
}

TEST_F(tle_coalesce_config, TheStoredSettingsSurviveAReattach) {
    attach_fully(1);
    compression_off();
    S_SET_COALESCE_CONFIGURATION adaptive{2, 6, 300, 3, 120, 524288};
    ASSERT_EQ(0u, M_SetCoalesceConfiguration(&adaptive));
    S_GET_COALESCE_CONFIGURATION g = get();
    EXPECT_EQ(0u, g.bCurState) << "the next adaptive check decides";
    EXPECT_EQ(2u, g.uiCoalesceMode);
    EXPECT_EQ(524288u, g.ulMaxCoalesceBuffB);
    EXPECT_EQ(std::string("\x02\x06\x03\x2c\x01\x78\x00", 7), stored());

    // Mode 1 keeps the thresholds and switches on at once; mode 0 switches off again.
    S_SET_COALESCE_CONFIGURATION mode1{1, 9, 9, 9, 9, 4194304};
    ASSERT_EQ(0u, M_SetCoalesceConfiguration(&mode1));
    g = get();
    EXPECT_EQ(1u, g.bCurState);
    EXPECT_EQ(1u, gbCoalesceWrites.load());
    EXPECT_EQ(6u, g.uiHighThresholdNoStreams);
    EXPECT_EQ(524288u, g.ulMaxCoalesceBuffB);
    EXPECT_EQ(std::string("\x01\x06\x03\x2c\x01\x78\x00", 7), stored());

    ASSERT_EQ(0, detach_cmd());
    // Puts the defaults back in memory, so the values found after the attach can only have come
    // from the device.
    reset_switch();
    attach_fully();
    g = get();
    EXPECT_EQ(1u, g.uiCoalesceMode);
    EXPECT_EQ(1u, g.bCurState) << "a stored mode 1 switches on at attach";
    EXPECT_EQ(1u, gbCoalesceWrites.load());
    EXPECT_EQ(6u, g.uiHighThresholdNoStreams);
    EXPECT_EQ(300u, g.uiHighThresholdMBPerSec);
    EXPECT_EQ(3u, g.uiLowThresholdNoStreams);
    EXPECT_EQ(120u, g.uiLowThresholdMBPerSec);

    // Zeros for the thresholds do not clear the stored ones; again only the mode byte changes.
    S_SET_COALESCE_CONFIGURATION off{0, 0, 0, 0, 0, 0};
    ASSERT_EQ(0u, M_SetCoalesceConfiguration(&off));
    g = get();
    EXPECT_EQ(0u, g.bCurState);
    EXPECT_EQ(0u, gbCoalesceWrites.load());
    EXPECT_EQ(std::string("\x00\x06\x03\x2c\x01\x78\x00", 7), stored());
    ASSERT_EQ(0, detach_cmd());
    // A mode left in memory must give way to the stored mode 0 at the attach.
    guiCoalesceMode = 1;
    attach_fully();
    EXPECT_EQ(0u, get().uiCoalesceMode);
}

}  // namespace
