/*
 * Turns write coalescing on and off, either by a set mode or from measured tape traffic. In mode
 * 2, CheckCoalescing samples the written-KB counter of each loaded tape, derives total MB/s and
 * the number of busy tapes, and compares both with the high thresholds while coalescing is off or
 * the low ones while it is on. SetCoalesceConfiguration stores new settings in the repository's
 * control block before they take effect in memory. g_measure_mu guards the samples and is taken
 * before the management lock, which is only tried.
 */
#include "tle_coalesce_switch.h"

#include <cstdlib>
#include <mutex>

#include "bv_clock.h"
#include "brevan_mgt_records.h"
#include "tle_log.h"
#include "tle_repository.h"
#include "tle_status.h"
#include "tle_writebehind.h"
#include "vdev_teardown.h"

std::atomic<uint8_t> gbCoalesceActive{0};
std::atomic<uint32_t> gulThroughputMBPerSec{0};
std::atomic<uint32_t> gulNoStreams{0};

namespace {

constexpr uint32_t kStreamFreshSec = 100;
constexpr uint32_t kMaxBuffB = 2097152;
constexpr uint32_t kActiveStreamMBPerSec = 5;
constexpr uint32_t kStatusSetRefused = 166;

// Default counter reader. On a failed query *kb is still overwritten, so callers must go by the
// status and drop the value when it is not 0.
uint32_t vdev_kb_written(VIRTUAL_ID tape, uint64_t *kb) {
    // The record carries per-path tables: too large for a job daemon's stack.
    auto *info = static_cast<vdev_info *>(calloc(1, sizeof(vdev_info)));
    if (!info) return TLE_ST_NO_MEMORY;
    info->vdev = tape;
    int rc = brevan_get_vdev_info(info);
    *kb = info->blkdev.kbWritten;
    free(info);
    return rc == 0 ? 0 : TLE_ST_INVALID;
}

std::atomic<TLE_TAPE_KB_WRITTEN_FN> g_kb_fn{vdev_kb_written};
std::atomic<TLE_MGMT_TRY_LOCK_FN> g_try_lock{nullptr};
std::atomic<TLE_MGMT_UNLOCK_FN> g_unlock{nullptr};

// The measurement's own state.
std::mutex g_measure_mu;
STREAM_TABLE g_streams[TLE_STREAM_TABLE_SIZE];
// Counts the entries with a nonzero TapeVID, which lets a lookup stop once it has seen that many.
uint32_t g_stream_entries = 0;  // entries ever filled; never decreases
bool g_have_prev = false;
uint32_t g_prev_time = 0;
uint64_t g_prev_total = 0;

// Only differences of these seconds are used, and unsigned subtraction keeps them right across a
// wrap of the 32-bit value.
uint32_t now_sec() { return uint32_t(bv_mono_us() / 1000000); }

// Holds the management lock (when one is installed) for the walk; busy() when the try failed.
class MgmtTry {
  public:
    MgmtTry() {
        TLE_MGMT_TRY_LOCK_FN t = g_try_lock.load();
        if (!t) return;
        held_ = t();
        busy_ = !held_;
    }
    ~MgmtTry() {
        if (held_) g_unlock.load()();
    }
    bool busy() const { return busy_; }

  private:
    bool held_ = false;
    bool busy_ = false;
};

// The tape pointer is part of the test because the walks read pVirtualTape->VID without checking
// it again.
bool holds_tape(const VIRTUAL_TAPE_DRIVE *d) {
    return d->pVirtualTape && (d->iDriveStatus == 2 || d->iDriveStatus == 3 || d->iDriveStatus == 5);
}

// The tape's previous counter from the stream table (false when none), the entry taking the new one.
bool stream_sample(VIRTUAL_ID tape, uint64_t kb, uint32_t now, uint64_t *prev) {
    uint32_t seen = 0;
    for (int i = 0; i < TLE_STREAM_TABLE_SIZE && seen < g_stream_entries; ++i) {
        STREAM_TABLE &e = g_streams[i];
        if (e.TapeVID == 0) continue;
        ++seen;
        if (e.TapeVID != tape) continue;
        // A gap of 100 seconds still counts as fresh, 101 does not. The entry takes the new
        // counter either way, so a stale tape gets a usable previous value for its next sample.
        bool fresh = now - e.ulLastTime <= kStreamFreshSec;
        *prev = e.ullKBWritten;
        e.ullKBWritten = kb;
        e.ulLastTime = now;
        return fresh;
    }
    for (STREAM_TABLE &e : g_streams) {
        bool free_entry = e.TapeVID == 0;
        // A tape without an entry takes the first one that is free or stale. Reusing a stale entry
        // leaves the count alone, since that entry was already counted.
        if (free_entry || now - e.ulLastTime > kStreamFreshSec) {
            e.TapeVID = tape;
            e.ullKBWritten = kb;
            e.ulLastTime = now;
            if (free_entry) ++g_stream_entries;
            return false;
        }
    }
    // With all entries fresh and owned by other tapes, this tape is not recorded: it cannot count
    // as an active stream, though its KB still enter the total.
    return false;
}

// The measurement; g_measure_mu and (when installed) the management lock are held.
uint32_t measure_locked(uint32_t *streams) {
    uint32_t now = now_sec();
    // The first pass only sets the baseline: it returns 0, leaves *streams untouched and fills no
    // stream entries. Callers therefore set *streams to 0 beforehand. Throughput is known from the
    // second pass on, and active streams from the third, because the second only enters the tapes
    // in the table.
    if (!g_have_prev) {
        g_have_prev = true;
        g_prev_time = now;
        g_prev_total = 0;
        for (REP_CONTROL_BLOCK *r = gpRepository; r; r = ListNext(r))
            for (VIRTUAL_TAPE_DRIVE *d = r->pVDrives; d; d = ListNext(d))
                if (holds_tape(d)) {
                    uint64_t kb = 0;
                    if (g_kb_fn.load()(d->pVirtualTape->VID, &kb) != 0) kb = 0;
                    g_prev_total += kb;
                }
        return 0;
    }
    uint32_t secs = now - g_prev_time;
    uint64_t total = 0;
    uint32_t active = 0;
    for (REP_CONTROL_BLOCK *r = gpRepository; r; r = ListNext(r)) {
        for (VIRTUAL_TAPE_DRIVE *d = r->pVDrives; d; d = ListNext(d)) {
            if (!holds_tape(d)) continue;
            VIRTUAL_ID vid = d->pVirtualTape->VID;
            uint64_t kb = 0;
            uint32_t st = g_kb_fn.load()(vid, &kb);
            if (st == TLE_ST_NO_MEMORY)
                TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: GetTapeThroughput: failed to allocate memory");
            // A failed read is stored as 0 in the stream table, and the prev == 0 test then skips
            // the tape in the next pass instead of taking its whole counter as one interval's
            // data.
            if (st != 0) kb = 0;
            total += kb;
            uint64_t prev = 0;
            // A counter below its previous value (a re-attached device) has no previous value.
            if (!stream_sample(vid, kb, now, &prev) || prev == 0 || kb < prev) continue;
            uint64_t kbps = Div64(kb - prev, secs);
            // The division drops the fraction, so a tape needs at least 6 MB/s. For example,
            // 600000 KB in 60 seconds is 10000 KB/s, which gives 9 and counts as active; 6000 KB/s
            // gives 5 and does not.
            if (kbps / 1024 > kActiveStreamMBPerSec) {
                TLEDebugMsg(__FILE__, __LINE__, "Tape %d has active stream...", int(vid));
                ++active;
            }
        }
    }
    // The total can fall when a tape is unloaded or a counter restarts; unsigned subtraction would
    // then wrap to a huge rate, so the result is 0. Otherwise 6144000 KB more in 60 seconds is
    // 102400 KB/s, or 100 MB/s.
    uint64_t mbps = total >= g_prev_total ? Div64(total - g_prev_total, secs) / 1024 : 0;
    g_prev_time = now;
    g_prev_total = total;
    *streams = active;
    return mbps > UINT32_MAX ? UINT32_MAX : uint32_t(mbps);
}

bool compression_on(const REP_CONTROL_BLOCK *r) { return !r->bDisableCompression; }

// Mode and flag change under the management lock (codes 88 and 62, the attach): a check tests them
// once cheaply, and again once it holds the locks, before it decides.
bool enable_applies() {
    return !gbCoalesceActive.load() && guiCoalesceMode.load() == 2;
}
bool disable_applies() {
    return gbCoalesceActive.load() && guiCoalesceMode.load() == 2;
}

// The flags drop before the flush; in the other order, data coalesced between the two steps could
// stay behind in the buffers.
void switch_off() {
    gbCoalesceActive = 0;
    gbCoalesceWrites = 0;
    FlushCoalesceBuffersOnAllDrives();
}

}  // namespace

// Null brings back the default reader.
void TLESetTapeKBWrittenFn(TLE_TAPE_KB_WRITTEN_FN fn) { g_kb_fn = fn ? fn : vdev_kb_written; }

// The unlock function is stored first, so a check that already sees the new try function also
// finds the matching unlock.
void TLESetCoalesceMgmtLock(TLE_MGMT_TRY_LOCK_FN try_lock, TLE_MGMT_UNLOCK_FN unlock) {
    g_unlock = unlock;
    g_try_lock = try_lock;
}

// The next measurement after this is a baseline pass again.
void TLEResetCoalesceMeasurement() {
    std::lock_guard<std::mutex> g(g_measure_mu);
    for (STREAM_TABLE &e : g_streams) e = STREAM_TABLE{};
    g_stream_entries = 0;
    g_have_prev = false;
    g_prev_time = 0;
    g_prev_total = 0;
}

STREAM_TABLE TLEStreamTableEntry(int i) {
    std::lock_guard<std::mutex> g(g_measure_mu);
    return i >= 0 && i < TLE_STREAM_TABLE_SIZE ? g_streams[i] : STREAM_TABLE{};
}

uint32_t TLEStreamTableEntries() {
    std::lock_guard<std::mutex> g(g_measure_mu);
    return g_stream_entries;
}

// Takes only the measurement mutex, so the caller must already hold the management lock when one
// is installed. The result also becomes the baseline of the next check, while the figures reported
// by GetCoalesceConfiguration stay unchanged.
uint32_t GetCurrentThroughputMBPerSecAndStreams(uint32_t *streams) {
    std::lock_guard<std::mutex> g(g_measure_mu);
    return measure_locked(streams);
}

// Throughput and streams are those of the last check, not measured here. Each value is loaded on
// its own, so a concurrent change can show up in part.
uint32_t GetCoalesceConfiguration(S_GET_COALESCE_CONFIGURATION *p) {
    p->bCurState = gbCoalesceActive.load();
    p->uiCoalesceMode = guiCoalesceMode.load();
    p->uiCurThrouputMBPerSec = gulThroughputMBPerSec.load();
    p->uiCurNoStreams = gulNoStreams.load();
    p->ulMaxCoalesceBuffB = gulMaxCoalesceBuffB.load();
    p->uiHighThresholdNoStreams = guiHighThresholdNoStreams.load();
    p->uiHighThresholdMBPerSec = guiHighThresholdMBPerSec.load();
    p->uiLowThresholdNoStreams = guiLowThresholdNoStreams.load();
    p->uiLowThresholdMBPerSec = guiLowThresholdMBPerSec.load();
    return 0;
}

uint32_t SetCoalesceConfiguration(S_SET_COALESCE_CONFIGURATION *p) {
    REP_CONTROL_BLOCK *r = gpRepository;
    // Works on a copy, so the values that are checked are the ones stored.
    S_SET_COALESCE_CONFIGURATION c = *p;
    if (!r || c.uiCoalesceMode > 2) return TLE_ST_INVALID;
    // With compression enabled every valid mode is refused, 0 included.
    if (compression_on(r)) return kStatusSetRefused;
    if (c.uiCoalesceMode == 2) {
        if (c.ulMaxCoalesceBuffB > kMaxBuffB) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Set Coalesce config: Invalid Max buff size %d Kbytes",
                        int(c.ulMaxCoalesceBuffB / 1024));
            return kStatusSetRefused;
        }
        // The control block keeps stream thresholds in 8 bits and rates in 16: refuse what it would cut.
        for (uint32_t v : {c.uiHighThresholdNoStreams, c.uiLowThresholdNoStreams})
            if (v > 0xFF) {
                TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Set Coalesce config: threshold %u too large", v);
                return kStatusSetRefused;
            }
        for (uint32_t v : {c.uiHighThresholdMBPerSec, c.uiLowThresholdMBPerSec})
            if (v > 0xFFFF) {
                TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Set Coalesce config: threshold %u too large", v);
                return kStatusSetRefused;
            }
    }
    // The control block is written first: a failed write answers its status with the settings, in
    // memory and on the device, as they were.
    const uint8_t mode0 = r->ucCoalesceMode, high_streams0 = r->ucHighThresholdNoStreams,
                  low_streams0 = r->ucLowThresholdNoStreams;
    const uint16_t high_mb0 = r->usHighThresholdMBPerSec, low_mb0 = r->usLowThresholdMBPerSec;
    r->ucCoalesceMode = uint8_t(c.uiCoalesceMode);
    // Modes 0 and 1 leave the stored thresholds alone, so they are still there for a later return
    // to mode 2.
    if (c.uiCoalesceMode == 2) {
        r->ucHighThresholdNoStreams = uint8_t(c.uiHighThresholdNoStreams);
        r->ucLowThresholdNoStreams = uint8_t(c.uiLowThresholdNoStreams);
        r->usHighThresholdMBPerSec = uint16_t(c.uiHighThresholdMBPerSec);
        r->usLowThresholdMBPerSec = uint16_t(c.uiLowThresholdMBPerSec);
    }
    if (uint32_t st = WriteRepository(r)) {
        r->ucCoalesceMode = mode0;
        r->ucHighThresholdNoStreams = high_streams0;
        r->ucLowThresholdNoStreams = low_streams0;
        r->usHighThresholdMBPerSec = high_mb0;
        r->usLowThresholdMBPerSec = low_mb0;
        return st;
    }
    guiCoalesceMode = c.uiCoalesceMode;
    if (c.uiCoalesceMode == 2) {
        guiHighThresholdNoStreams = c.uiHighThresholdNoStreams;
        guiHighThresholdMBPerSec = c.uiHighThresholdMBPerSec;
        guiLowThresholdNoStreams = c.uiLowThresholdNoStreams;
        guiLowThresholdMBPerSec = c.uiLowThresholdMBPerSec;
        // The buffer limit is set in memory only; the control block fields written above do not
        // include it.
        gulMaxCoalesceBuffB = c.ulMaxCoalesceBuffB;
    }
    if (c.uiCoalesceMode == 0 && gbCoalesceActive.load()) DisableWriteCoalescing();
    // Mode 1 switches on at once. Mode 2 leaves the active flag as it is, and the next check
    // decides from the measured load.
    if (c.uiCoalesceMode == 1) {
        gbCoalesceActive = 1;
        gbCoalesceWrites = 1;
    }
    return 0;
}

uint32_t M_GetCoalesceConfiguration(S_GET_COALESCE_CONFIGURATION *p) { return GetCoalesceConfiguration(p); }
uint32_t M_SetCoalesceConfiguration(S_SET_COALESCE_CONFIGURATION *p) { return SetCoalesceConfiguration(p); }

// The flag may change right after this test; the chosen function tests it again under its locks
// and then returns without acting.
void CheckCoalescing() {
    if (gbCoalesceActive.load())
        CheckAndDisableCoalescing();
    else
        CheckAndEnableCoalescing();
}

// Returns 0 when switched on, 1 when the check does not apply or the management lock is busy, 3
// for too little throughput and 4 for too few streams. Both high thresholds must be reached.
uint32_t CheckAndEnableCoalescing() {
    if (!enable_applies()) return 1;
    std::lock_guard<std::mutex> g(g_measure_mu);
    // Trying instead of waiting matters because g_measure_mu is already held: a thread that owns
    // the management lock may be waiting for that mutex, and blocking here would deadlock.
    MgmtTry mgmt;
    if (mgmt.busy() || !enable_applies() || !gpRepository || compression_on(gpRepository)) return 1;
    uint32_t streams = 0;
    uint32_t mbps = measure_locked(&streams);
    // Stored before the thresholds are compared, so a check that changes nothing still refreshes
    // the reported figures.
    gulThroughputMBPerSec = mbps;
    gulNoStreams = streams;
    uint32_t high_mb = guiHighThresholdMBPerSec.load(), high_streams = guiHighThresholdNoStreams.load();
    if (mbps < high_mb) {
        TLEDebugMsg(__FILE__, __LINE__, "CheckAndEnableCoalescing: Current Throughput %dMB/s, required %dMB/s",
                    int(mbps), int(high_mb));
        return 3;
    }
    if (streams < high_streams) {
        TLEDebugMsg(__FILE__, __LINE__, "CheckAndEnableCoalescing: Current active streams %d, required %d",
                    int(streams), int(high_streams));
        return 4;
    }
    gbCoalesceActive = 1;
    gbCoalesceWrites = 1;
    return 0;
}

// Returns 0 when switched off, 2 when the check does not apply or the lock is busy, and 5 when
// coalescing stays on. Falling below either low threshold is enough. The gap to the high
// thresholds prevents flapping: with the initial 100 and 40 MB/s, 4 and 2 streams, a load of 60
// MB/s on 3 streams changes neither state.
uint32_t CheckAndDisableCoalescing() {
    if (!disable_applies()) return 2;
    std::lock_guard<std::mutex> g(g_measure_mu);
    MgmtTry mgmt;
    if (mgmt.busy() || !disable_applies()) return 2;
    uint32_t streams = 0;
    uint32_t mbps = measure_locked(&streams);
    gulThroughputMBPerSec = mbps;
    gulNoStreams = streams;
    uint32_t low_mb = guiLowThresholdMBPerSec.load(), low_streams = guiLowThresholdNoStreams.load();
    if (mbps < low_mb) {
        TLEDebugMsg(__FILE__, __LINE__, "CheckAndDisableCoalescing: Current Throughput %dMB/s, required %d MB/s",
                    int(mbps), int(low_mb));
    } else if (streams < low_streams) {
        TLEDebugMsg(__FILE__, __LINE__, "CheckAndDisableCoalescing: Current active streams %d, required %d",
                    int(streams), int(low_streams));
    } else {
        TLEDebugMsg(__FILE__, __LINE__, "CheckAndDisableCoalescing: Current throughput %d, streams %d", int(mbps),
                    int(streams));
        return 5;
    }
    switch_off();
    return 0;
}

// Acts in mode 1 only; in mode 2 switching on is left to the measurement.
void EnableWriteCoalescing() {
    if (guiCoalesceMode.load() != 1) return;
    gbCoalesceActive = 1;
    gbCoalesceWrites = 1;
}

// Leaves the mode as it is, so in mode 2 a later check can switch coalescing on again.
void DisableWriteCoalescing() { switch_off(); }

// Takes no lock of its own, so the repository and drive lists must not change during the walk.
void FlushCoalesceBuffersOnAllDrives() {
    for (REP_CONTROL_BLOCK *r = gpRepository; r; r = ListNext(r))
        for (VIRTUAL_TAPE_DRIVE *d = r->pVDrives; d; d = ListNext(d)) FlushCoalesceBuffers(d);
}

void SetDefaultCoalesceMode(PREP_CONTROL_BLOCK) {}
