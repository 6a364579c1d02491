// Server-wide settings sent as management commands, and the replication tuning arithmetic.
#include "resgate_settings.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "brevan_mgt_records.h"
#include "bv_clock.h"
#include "corelink.h"
#include "mgr_trace.h"

namespace {

// Sends one record; 0, or fail (the cause traced with text) when the command answers below 0.
template <class Rec>
int send(int code, Rec *rec, int fail, const char *text) {
    // The record's own size goes along as its length, so Rec must be exactly the structure the
    // command expects. errno is traced at once, before another call can change it, and text needs
    // one %d for it.
    if (exec_mgtcmd(code, rec, int(sizeof *rec)) < 0) {
        RESGATE_TRACE(0, text, errno);
        return fail;
    }
    return 0;
}

int send_word(int code, int32_t value, int fail, const char *text) {
    ioctl_one_word rec{value};
    return send(code, &rec, fail, text);
}

// The block of 10000 ids that holds next - 1.
int send_range(int next, int id_type, int action) {
    // With next = 10000 the block is 0 and the range 1 to 10000; with next = 10001 it is 1, giving
    // 10001 to 20000. Widening first keeps next - 1 from overflowing.
    int64_t block = (int64_t(next) - 1) / 10000;
    ioctl_failover_id_range rec{};
    rec.min = int32_t(block * 10000 + 1);
    rec.max = int32_t(block * 10000 + 10000);
    rec.id_type = id_type;
    rec.action = action;
    return send(BREVAN_FAILOVER_ID_RANGE, &rec, -36, "ioctl failover-id-range errno = %d");
}

// The bytes in flight of the tuning, in extended precision.
long double in_flight(const ReplicationTuning *t) {
    long double speed = 0;
    if (t->linkSpeed) {
        char *end = nullptr;
        speed = strtold(t->linkSpeed, &end);
        // A missing speed, text without a number, infinity and NaN all count as 0, which the
        // callers' bounds then raise to 1.
        if (end == t->linkSpeed || !std::isfinite(speed)) speed = 0;
    }
    // Megabits become bytes, the usage is a percentage, the latency is in milliseconds and 1.2
    // adds a fifth. Speed 100, usage 50 and latency 20 give 13107200, then 6553600, then 131072
    // and at last 157286.4.
    long double bytes = speed * 1024 * 1024 * 0.125L;
    long double share = bytes * t->linkUsage / 100;
    return share * (t->linkLatency / 1000.0L) * 1.2L;
}

// Truncated toward zero and bounded, the bounds applied before any conversion.
int bounded(long double v, int low, int high) {
    // Written as a negated comparison so that NaN lands here too. Converting NaN or a value beyond
    // int's range would be undefined, hence the bounds come first.
    if (!(v >= low)) return low;
    if (v > high) return high;
    return int(truncl(v));
}

// With latency 0 the formula would give 0 and both results would fall to 1, so this combination
// gets fixed answers. strtol reads just the leading whole number.
bool fixed_pair(const ReplicationTuning *t) {
    return t->linkSpeed && strtol(t->linkSpeed, nullptr, 10) == 1000 && t->linkLatency == 0 &&
           t->linkUsage == 100;
}

}  // namespace

int modifyResourceIDRanges(const Tessel *tessel, int /*ignored*/, int action) {
    if (tessel == nullptr) return -1;
    // Type 0 is for device ids and 1 for client ids; action 0 adds and 1 removes. Both ranges are
    // sent even if the first fails.
    int vdevs = send_range(tessel->nextVirtualDevId, 0, action);
    int clients = send_range(tessel->nextClientId, 1, action);
    return (vdevs != 0 || clients != 0) ? -36 : 0;
}

int addResourceIDRange(const Tessel *tessel, int ignored) {
    return modifyResourceIDRanges(tessel, ignored, 0);
}

int removeResourceIDRange(const Tessel *tessel, int ignored) {
    return modifyResourceIDRanges(tessel, ignored, 1);
}

int write_primary_umap(int /*fd*/, int vid, int action) {
    new_primary_umap rec{};
    rec.action = action;
    rec.vdev_id = vid;
    rec.rep_time.tv_sec = int32_t(bv_wall_sec());
    int rc = exec_mgtcmd(BREVAN_NEW_PRIMARY_UMAP, &rec, int(sizeof rec));
    if (rc < 0) RESGATE_TRACE(0, "ioctl errno = %d", errno);
    // Passes on the command's own result, unlike the senders above that answer with a fixed code.
    return rc;
}

int _sync_mirror(int vid) {
    return send_word(BREVAN_RESYNC_MIRROR, vid, RESGATE_RESYNC_FAILED, "ioctl errno = %d");
}

int notifyXMLLoaded() {
    return send_word(BREVAN_XML_LOADED, 1, -35, "ioctl xml-loaded errno = %d");
}

int setSnapshotOptions(int timeout, int notify) {
    RESGATE_TRACE(2, "set_server_options %d %d\n", timeout, notify);
    ioctl_server_options rec{timeout, notify};
    return send(BREVAN_SET_SERVER_OPTIONS, &rec, -41, "ioctl set-server-options errno = %d");
}

int _setIOFailoverConfig(int flag) {
    return send_word(BREVAN_IS_FAILOVER, flag ? 1 : 0, -37, "ioctl is-failover errno = %d");
}

int setSNMPTrapLevel(const Tessel *tessel) {
    if (tessel == nullptr) return -1;
    return send_word(BREVAN_SET_SNMP_LEVEL, tessel->snmpTrapLevel, -18, "ioctl snmp_level errno = %d");
}

int get_rep_cmdsout(const ReplicationTuning *tuning) {
    if (tuning == nullptr) return 0;
    if (fixed_pair(tuning)) return 4;
    // Twice the bytes in flight, in commands of 65536 bytes: 157286.4 gives 4.8, cut to 4. Null
    // answers 0, which lies outside the range of 1 to 64.
    return bounded(in_flight(tuning) * 2 / 65536, 1, 64);
}

int get_window_size(const ReplicationTuning *tuning) {
    if (tuning == nullptr) return 0;
    if (fixed_pair(tuning)) return 600;
    // Keeps the division below from a zero or negative unit. The fixed pair is answered before
    // this, whatever its unit.
    if (tuning->windowUnit <= 0) return 1;
    return bounded(in_flight(tuning) * 2 / tuning->windowUnit, 1, 32767);
}

int set_boundry(int value, int low, int high) {
    if (value < low) return low;
    if (value > high) return high;
    return value;
}
