// The Stillpoint commands of the configuration node and the policies built on them.
#include "iostillpoint.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <vector>

#include "bv_byteorder.h"
#include "bv_sysroot.h"
#include "conf_fd.h"
#include "kbvconf_abi.h"
#include "mgr_trace.h"
#include "qlnlog.h"
#include "resgate_chardev.h"
#include "resgate_util.h"

namespace {

// Null until setStillpointBusyCallback stores a function. With null, purgeOldStillpoint skips the
// busy test and goes by the record fields alone.
std::atomic<StillpointBusyFn> isStillpointBusy{nullptr};

constexpr int kTextBytes = 32, kGuidBytes = 16;
// Bounds one purge: the collecting walk stops at this many stamps, and the rest wait for a later
// call.
constexpr int kMaxCollected = 512;
constexpr uint32_t kAccessStillpoint = 2;  // the accessibleMask bit of the snapshot resource
constexpr int kKindNormal = 0, kKindRollback = 1;
constexpr int kUpdatePriority = 1, kUpdateRollback = 4;
constexpr const char kEventSource[] = "brevancomm";
constexpr int kEventCategory = 2;

// The request of a write-only or read-write form of the table.
int send(int fd, unsigned dir, int code, void *rec, unsigned long len) {
    // Direction, code and length all go into the request word, so changing a record's size changes
    // the request itself. len must match the real size of rec.
    return bv_ioctl(fd, kbvconf_word(dir, unsigned(code), len), rec);
}

// One decoded enumeration record.
struct SpRec {
    // A zero stamp is not a stillpoint: walk takes it as the end of the list.
    long ts = 0;
    int usage = 0, value16 = 0, glass = 0, priority = 0, rollback = 0, value80 = 0;
    char text[SP_TEXT_LEN] = {};
    char guid[SP_TEXT_LEN] = {};
};

// The stamp is widened without a sign and the other numbers with one. Where long has 64 bits, the
// bytes FF FF FF FF give ts 4294967295 but usage -1.
SpRec decode(const uint8_t *r) {
    SpRec s;
    s.ts = long(load_le32(r + 8));
    s.usage = int32_t(load_le32(r + 12));
    s.value16 = int32_t(load_le32(r + 16));
    s.glass = int32_t(load_le32(r + 20));
    s.priority = int32_t(load_le32(r + 24));
    s.rollback = int32_t(load_le32(r + 28));
    memcpy(s.text, r + 32, kTextBytes);  // not always terminated: the 33rd byte stays 0
    if (s.glass) strcpyHexEncode(s.guid, r + 64, kGuidBytes);  // else the text stays empty
    s.value80 = int32_t(load_le32(r + 80));
    return s;
}

// Null outputs are skipped. text and guid get SP_TEXT_LEN bytes however short the string is, so
// the caller's buffers must be that large.
void hand_out(const SpRec &s, long *ts, int *usage, int *value16, char *text, char *guid, int *value80) {
    if (ts) *ts = s.ts;
    if (usage) *usage = s.usage;
    if (value16) *value16 = s.value16;
    if (text) memcpy(text, s.text, SP_TEXT_LEN);
    if (guid) memcpy(guid, s.guid, SP_TEXT_LEN);
    if (value80) *value80 = s.value80;
}

// decode fills guid only when the glass word is non-zero, so an empty guid marks a record without
// a stillglass.
bool guid_empty(const SpRec &s) {
    return s.guid[0] == 0;
}

// The common steps of a failed command; answers minus the code.
int failed(int code, int vid, int err, const char *text, int level = 0) {
    // text must be a format taking vid and then err as %d. The level steers only the trace; the
    // event log is tried at each level.
    logSPIoctlError(code, vid, err);
    if (level == 0) RESGATE_TRACE(0, text, vid, err);
    if (level == 2) RESGATE_TRACE(2, text, vid, err);
    // Set last, because logging and tracing may change errno and callers read it after the return.
    errno = err;
    return -code;
}

const char kEnumText[] = "ioctl enumerate-stillpoint vid %d errno = %d";

// 50 once: 0 with *out filled, or -50 after the failure steps (trace level: 0, 2, or -1 for none).
int enumerate(int fd, int vid, long after, SpRec *out, int level = 0) {
    // The record serves as question and answer: vid and the stamp to continue after go in, and the
    // reply is decoded from the same bytes.
    uint8_t rec[SP_ENUM_RECORD_LEN] = {};
    store_le32(rec, uint32_t(vid));
    store_le32(rec + 4, uint32_t(after));
    if (send(fd, KBV_DIR_RW, SP_CODE_ENUMERATE, rec, sizeof rec) < 0)
        return failed(SP_CODE_ENUMERATE, vid, errno, kEnumText, level);
    *out = decode(rec);
    return 0;
}

// A write-only command of 32-bit words (the rest of its len bytes zero) on the caller's descriptor or
// one of its own: 0, -1 without the node, or the failure steps with text.
int write_words(int fd, int code, size_t len, std::initializer_list<uint32_t> words, int vid, const char *text) {
    // A usable fd is shared, so nested calls can pass conf.get() on and work through one
    // descriptor.
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    // len and the words must both fit these 64 bytes. The callers here send 12, 16, 28 or 52
    // bytes.
    uint8_t rec[64] = {};
    size_t at = 0;
    for (uint32_t w : words) {
        store_le32(rec + at, w);
        at += 4;
    }
    if (send(conf.get(), KBV_DIR_WRITE, code, rec, len) < 0) return failed(code, vid, errno, text);
    return 0;
}

// Walks from the oldest; fn answers true to stop. 0 at the end or a stop, -50 on a failed command.
template <class Fn>
int walk(int fd, int vid, Fn fn, int level = 0, long from = 0) {
    // The cursor is the last stamp seen, so from = 0 starts at the oldest and from = ts visits
    // only what follows ts.
    long after = from;
    for (int guard = 0; guard <= SP_MAX_STILLPOINTS * 4; ++guard) {  // a core that never ends the list
        SpRec s;
        if (int rc = enumerate(fd, vid, after, &s, level)) return rc;
        // Tested before fn, so callbacks never see a zero stamp. Running out of guard rounds also
        // answers 0, the same as a normal end.
        if (s.ts == 0) return 0;
        if (fn(s)) return 0;
        if (s.ts <= after) return 0;  // a core that does not move on ends the walk
        after = s.ts;
    }
    return 0;
}

// A code outside 46 to 57 gives null, and logSPIoctlError then writes nothing.
const char *command_name(int code) {
    switch (code) {
        case 46: return "RESOURCE_TO_STILLPOINT";
        case 47: return "GET_STILLPOINT_USAGE";
        case 48: return "SET_STILLPOINT_SETTINGS";
        case 49: return "CREATE_STILLPOINT";
        case 50: return "ENUMERATE_STILLPOINTS";
        case 51: return "DELETE_STILLPOINTS";
        case 52: return "MAP_STILLPOINTS";
        case 53: return "GET_STILLPOINT_EXTENT";
        case 54: return "CREATE_STILLGLASS";
        case 55: return "DELETE_STILLGLASS";
        case 56: return "LOCK_STILLPOINT";
        case 57: return "UPDATE_STILLPOINT";
    }
    return nullptr;
}

// Only the exact text 0 (or a null answer) means off; a value such as 00 or no counts as on.
bool reset_enabled() {
    char buf[256];
    const char *v = XMLGetEnv("BVRESETSP", buf, "0", sizeof buf);
    return v && strcmp(v, "0") != 0;
}

// Deletes each collected time stamp on its own: the first non-zero result, or 0.
int delete_each(int vid, const std::vector<long> &ts, int fd) {
    // front() and back() below need a non-empty list.
    if (ts.empty()) return 0;
    RESGATE_TRACE(1, "purge vid %d from timestamp=%ld to timestamp=%ld", vid, ts.front(), ts.back());
    int result = 0;
    // A failed delete does not stop the others. Each call looks up the predecessor afresh: with
    // 100, 200, 300 listed and 100, 200 to go, the first request carries 100 and 0, and once 100
    // is gone the second carries 200 and 0.
    for (long t : ts) {
        int rc = spioDelStillpoint(vid, t, t, fd);
        if (rc && !result) result = rc;
    }
    return result;
}

}  // namespace

// Writes an event only when both the command and the errno are in the tables. ENODEV, for one,
// leaves no event here, so callers trace it themselves.
void logSPIoctlError(int code, int vid, int err) {
    struct {
        int err;
        const char *text;
        unsigned long id;
    } static const kErrors[] = {
        {EINVAL, "Invalid Argument", SP_EVENT_EINVAL},     {EIO, "I/O error", SP_EVENT_EIO},
        {ENOMEM, "Not enough memory space", SP_EVENT_ENOMEM}, {ENOSPC, "No space left on device", SP_EVENT_ENOSPC},
        {EEXIST, "Already existed", SP_EVENT_EEXIST},      {EBUSY, "Device or resource is busy", SP_EVENT_EBUSY},
    };
    const char *name = command_name(code);
    if (err == 0 || !name) return;
    for (auto &e : kErrors) {
        if (e.err != err) continue;
        char text[256], vidText[16];
        snprintf(text, sizeof text, "server ioctl function %d (%s) failed on vdev id %d: %s", code, name, vid,
                 e.text);
        snprintf(vidText, sizeof vidText, "%d", vid);
        // The lock must span init, record and release, and the matching entry returns only after
        // the unlock.
        QLNLogLock();
        QLNInitEventLog(kEventSource, kEventCategory);
        QLNRecordEventText(kEventSource, 'E', kEventCategory, e.id, text, 2, name, vidText);
        QLNReleaseEventLog();
        QLNLogUnlock();
        return;
    }
}

void setStillpointBusyCallback(StillpointBusyFn fn) {
    isStillpointBusy.store(fn);
}

// --- Set-up and settings -------------------------------------------------------------------------------

int spioSetupResourceDelayDXML(int sourceVid, int resourceVid, int flag, int fd, DynamicInfo *handle) {
    // With a handle the change goes through the caller's DynamicInfo; without one it goes through
    // DIXMLSetVDevAccessible.
    auto accessible = [&](int value) {
        if (handle)
            _DIXMLSetVDevAccessible(handle, sourceVid, kAccessStillpoint, value);
        else
            DIXMLSetVDevAccessible(nullptr, sourceVid, kAccessStillpoint, value);
    };
    // The mark is set to 0 before the command is tried and raised to the mask value again if the
    // command fails.
    accessible(0);
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    uint8_t rec[12];
    store_le32(rec, uint32_t(resourceVid));
    store_le32(rec + 4, uint32_t(sourceVid));
    store_le32(rec + 8, uint32_t(flag));
    if (send(conf.get(), KBV_DIR_WRITE, SP_CODE_RESOURCE_TO_STILLPOINT, rec, sizeof rec) >= 0) {
        // Runs only once the resource is attached. Its result is dropped, so a failed purge does
        // not turn a good set-up into an error.
        purgeTmpStillpoint(sourceVid, conf.get());
        return 0;
    }
    // Saved at once: the log and trace calls may change errno, and the ENODEV test below depends
    // on it.
    int err = errno;
    logSPIoctlError(SP_CODE_RESOURCE_TO_STILLPOINT, sourceVid, err);
    RESGATE_TRACE(0, "ioctl resource-to-stillpoint vid %d errno = %d", sourceVid, err);
    accessible(int(kAccessStillpoint));
    RESGATE_TRACE(0, "Snapshot resource is not accessible or experiencing hardware error");
    // The retry passes flag 1, which fails this test, so the recursion goes one level deep at
    // most. The undo discards the stillpoints on the resource, hence the BVRESETSP setting as a
    // gate. ENODEV is not retried.
    if (err != ENODEV && flag == 0 && reset_enabled()) {
        RESGATE_TRACE(0, "Reset disabled stillpoint vid %d", sourceVid);
        spioUndoSetup(resourceVid, conf.get());
        if (handle) return spioSetupResourceDelayDXML(sourceVid, resourceVid, 1, conf.get(), handle);
        return spioSetupResource(sourceVid, resourceVid, 1, conf.get());
    }
    return -SP_CODE_RESOURCE_TO_STILLPOINT;
}

int spioSetupResource(int sourceVid, int resourceVid, int flag, int fd) {
    return spioSetupResourceDelayDXML(sourceVid, resourceVid, flag, fd, nullptr);
}

int spioUndoSetup(int resourceVid, int fd) {
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    uint8_t rec[4];
    store_le32(rec, uint32_t(resourceVid));
    if (send(conf.get(), KBV_DIR_RW, SP_CODE_STILLPOINT_TO_RESOURCE, rec, sizeof rec) < 0)
        return failed(SP_CODE_STILLPOINT_TO_RESOURCE, resourceVid, errno,
                      "ioctl stillpoint-to-resource vid %d errno = %d");
    RESGATE_TRACE(0, "Reset stillpoint resource %d - previous stillpoint are discarded", resourceVid);
    return 0;
}

int spioSetPolicy(int vid, int flag1, int flag2, int flag3, int value, int fd) {
    // For example, 5 is sent as the words 5 and 0, and -1 as 0xFFFFFFFF twice.
    uint64_t v = uint64_t(int64_t(value));  // sign-extended, low word first
    // Seven words fill the 28 bytes exactly. Any non-zero flag is sent as 1, and the last word
    // tells the core whether BVRESETSP is on.
    return write_words(fd, SP_CODE_SET_SETTINGS, 28,
                       {uint32_t(vid), flag1 ? 1u : 0u, flag2 ? 1u : 0u, flag3 ? 1u : 0u, uint32_t(v), uint32_t(v >> 32),
                        reset_enabled() ? 1u : 0u},
                       vid, "ioctl set-stillpoint-settings vid %d errno = %d");
}

int spioGetUsage(int vid, void *record, int fd) {
    // record must have room for SP_USAGE_LEN bytes. Its first four are overwritten with vid, and
    // the answer comes back in the same buffer.
    if (!record) return -SP_CODE_GET_USAGE;
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    store_le32(static_cast<uint8_t *>(record), uint32_t(vid));
    if (send(conf.get(), KBV_DIR_RW, SP_CODE_GET_USAGE, record, SP_USAGE_LEN) < 0)
        return failed(SP_CODE_GET_USAGE, vid, errno, "ioctl get-stillpoint-usage vid %d errno = %d");
    return 0;
}

// --- Stillpoints ---------------------------------------------------------------------------------------

int spioNewStillpoint(int vid, long timestamp, const char *text, int fd) {
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    // Layout: vid at 0, stamp at 4, text from 8 to 39; the last four bytes stay zero.
    uint8_t rec[44] = {};
    // Zero asks for the current time; it could not serve as a stamp, since walk reads it as the
    // end of the list.
    if (timestamp == 0) timestamp = long(time(nullptr));
    store_le32(rec, uint32_t(vid));
    store_le32(rec + 4, uint32_t(timestamp));
    // A text of 32 characters or more is cut to 32 and sent without a terminator. decode allows
    // for this with its longer text field.
    if (text) strncpy(reinterpret_cast<char *>(rec + 8), text, kTextBytes);
    if (send(conf.get(), KBV_DIR_WRITE, SP_CODE_CREATE, rec, sizeof rec) < 0) {
        int err = errno;
        failed(SP_CODE_CREATE, vid, err, "ioctl create-still-point vid %d errno = %d");
        errno = err;  // the event log may have changed it; the caller reads it
        return -SP_CODE_CREATE;
    }
    return 0;
}

// The end of the list is not an error: the result is 0 with *ts set to 0, so a caller stepping
// through must test the stamp as well as the result.
int _spioNextStillpoint(int vid, long after, long *ts, int *usage, int *value16, char *text, char *guid,
                        int *value80, int *priority, int *rollback, int fd) {
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    SpRec s;
    if (int rc = enumerate(conf.get(), vid, after, &s)) return rc;
    hand_out(s, ts, usage, value16, text, guid, value80);
    if (priority) *priority = s.priority;
    if (rollback) *rollback = s.rollback;
    return 0;
}

int spioNextStillpoint(int vid, long after, long *ts, int *usage, int *value16, char *text, char *guid,
                       int *value80, int fd) {
    return _spioNextStillpoint(vid, after, ts, usage, value16, text, guid, value80, nullptr, nullptr, fd);
}

// Fetches the table in one request instead of one per stillpoint; the larger length gives a
// different request word. The caller owns the buffer and releases it with free(), and
// spioIterateNext reads it.
uint8_t *spioGetIterator(int vid, int fd) {
    ConfFd conf(fd);
    if (!conf.ok()) return nullptr;
    auto *buf = static_cast<uint8_t *>(calloc(1, SP_ITERATOR_LEN));
    if (!buf) return nullptr;
    store_le32(buf, uint32_t(vid));
    store_le32(buf + 4, 0);
    if (send(conf.get(), KBV_DIR_RW, SP_CODE_ENUMERATE, buf, SP_ITERATOR_LEN) < 0) {
        failed(SP_CODE_ENUMERATE, vid, errno, "ioctl enumerate-all-stillpoint vid %d errno = %d");
        free(buf);
        return nullptr;
    }
    return buf;
}

// buffer must hold SP_MAX_STILLPOINTS records. The index is checked only against that limit, so a
// slot left zero still answers 0, with *ts = 0, and the caller must stop there.
int spioIterateNext(const uint8_t *buffer, int index, long *ts, int *usage, int *value16, char *text,
                    char *guid, int *value80) {
    if (!buffer || index < 0 || index >= SP_MAX_STILLPOINTS) return -1;
    hand_out(decode(buffer + size_t(index) * SP_ENUM_RECORD_LEN), ts, usage, value16, text, guid, value80);
    return 0;
}

// With 100, 200 and 300 listed, ts 200 gives 100, ts 0 gives the newest, 300, and ts 250 gives -1.
// ts 100 succeeds with *prev = 0 and leaves the other outputs untouched.
int spioPrevStillpoint(int vid, long ts, long *prev, int *usage, int *value16, char *text, int fd) {
    if (prev) *prev = 0;
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    SpRec last;
    bool seen = false, found = false;
    int rc = walk(conf.get(), vid, [&](const SpRec &s) {
        // The match stops the walk before last is updated, so last still holds the record in front
        // of it.
        if (s.ts == ts) return found = true;
        last = s;
        seen = true;
        return false;
    });
    if (rc) return rc;
    // The walk ends at a found time stamp of 0: ts 0 is "found" at the end, the newest before it.
    if (!found && ts != 0) return -1;
    if (seen) {
        if (prev) *prev = last.ts;
        if (usage) *usage = last.usage;
        if (value16) *value16 = last.value16;
        if (text) memcpy(text, last.text, SP_TEXT_LEN);
    }
    return 0;
}

int spioDelStillpoint(int vid, long first, long second, int fd) {
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    // Equal stamps mean a single stillpoint, and the request then needs the stamp before it as its
    // lower end. With 100, 200 and 300 listed, deleting 200 sends 200 and 100; deleting the oldest
    // sends 100 and 0.
    if (first == second) {
        long prev = 0;
        spioPrevStillpoint(vid, first, &prev, nullptr, nullptr, nullptr, conf.get());
        second = prev;
    }
    return write_words(conf.get(), SP_CODE_DELETE, 12, {uint32_t(vid), uint32_t(first), uint32_t(second)}, vid,
                       "ioctl delete-stillpoints vid %d errno = %d");
}

int spioGetExtent(int vid, long ts, int *cursor, int *value, int fd) {
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    uint8_t rec[20] = {};
    // Bytes 4 to 7 are the answer's slot and 12 to 15 stay zero. The cursor at 8 goes in and comes
    // back changed, so the caller passes the same variable again to continue; a null cursor starts
    // at 0.
    store_le32(rec, uint32_t(vid));
    store_le32(rec + 8, uint32_t(cursor ? *cursor : 0));
    store_le32(rec + 16, uint32_t(ts));
    if (send(conf.get(), KBV_DIR_RW, SP_CODE_EXTENT, rec, sizeof rec) < 0)
        return failed(SP_CODE_EXTENT, vid, errno, "ioctl get-stillpoint-extent vid %d errno = %d");
    if (value) *value = int32_t(load_le32(rec + 4));
    if (cursor) *cursor = int32_t(load_le32(rec + 8));
    return 0;
}

int spioLockStillpoint(int vid, long ts, int lock, int kind, int fd) {
    // The stamp is the last word here, while the update command has it second.
    return write_words(fd, SP_CODE_LOCK, 16, {uint32_t(vid), uint32_t(lock), uint32_t(kind), uint32_t(ts)}, vid,
                       "ioctl lock-stillpoint vid %d errno = %d");
}
int spioLockNormal(int vid, long ts, int fd) {
    return spioLockStillpoint(vid, ts, 1, kKindNormal, fd);
}
int spioUnlockNormal(int vid, long ts, int fd) {
    return spioLockStillpoint(vid, ts, 0, kKindNormal, fd);
}
int spioLockRollback(int vid, long ts, int fd) {
    return spioLockStillpoint(vid, ts, 1, kKindRollback, fd);
}
int spioUnlockRollback(int vid, long ts, int fd) {
    return spioLockStillpoint(vid, ts, 0, kKindRollback, fd);
}

namespace {
int update(int vid, long ts, int kind, int priority, int rollback, int fd) {
    // Five words cover 20 of the 52 bytes and the rest go as zero. kind tells the core which field
    // is meant, and each setter below passes 0 for the other.
    return write_words(fd, SP_CODE_UPDATE, 52,
                       {uint32_t(vid), uint32_t(ts), uint32_t(kind), uint32_t(priority), uint32_t(rollback)}, vid,
                       "ioctl update_stillpoint vid %d errno = %d");
}
}  // namespace

int spioSetPriority(int vid, long ts, int priority, int fd) {
    return update(vid, ts, kUpdatePriority, priority, 0, fd);
}
int spioSetRollback(int vid, long ts, int rollback, int fd) {
    return update(vid, ts, kUpdateRollback, 0, rollback, fd);
}

// --- Walks ---------------------------------------------------------------------------------------------

namespace {
// The record of time stamp ts: true with *out, false at the end, a failure or without the node.
bool find_record(int vid, long ts, int fd, SpRec *out) {
    ConfFd conf(fd);
    if (!conf.ok()) return false;
    bool found = false;
    // The walk's result is dropped, so a failed enumeration looks like a missing record to the
    // callers below.
    walk(conf.get(), vid, [&](const SpRec &s) {
        if (s.ts != ts) return false;
        *out = s;
        return found = true;
    });
    return found;
}
}  // namespace

int spioStillpointExisted(int vid, long ts, int fd) {
    SpRec s;
    return find_record(vid, ts, fd, &s) ? 1 : 0;
}

int spioStillglassExisted(int vid, long ts, int fd) {
    SpRec s;
    return find_record(vid, ts, fd, &s) && s.glass ? 1 : 0;
}

int isRollbackStillpoint(int vid, long ts, int fd) {
    SpRec s;
    return find_record(vid, ts, fd, &s) && s.rollback ? 1 : 0;
}

int spioGetPriority(int vid, long ts, int fd) {
    SpRec s;
    // -1 covers a missing stillpoint, a failed command and an absent node alike.
    return find_record(vid, ts, fd, &s) ? s.priority : -1;
}

int spioInRollback(int vid, int fd) {
    ConfFd conf(fd);
    if (!conf.ok()) return 0;
    bool rolling = false;
    // Stops at the first record with a rollback mark. Level 2 keeps a failure out of the level 0
    // trace.
    walk(conf.get(), vid, [&](const SpRec &s) { return rolling = s.rollback != 0; }, 2);
    return rolling ? 1 : 0;
}

int spioGetLastStillpointUsage(int vid, int fd) {
    long prev = 0;
    int usage = -1;
    // Stamp 0 asks for the newest record. An empty list also succeeds but leaves prev at 0, hence
    // the second test.
    if (spioPrevStillpoint(vid, 0, &prev, &usage, nullptr, nullptr, fd) != 0 || prev == 0) return -1;
    return usage;
}

int spioGetCount(int vid) {
    ConfFd conf(-1);
    if (!conf.ok()) return -1;
    int n = 0;
    // Unlike spioGetStillpointCount, this reports a failed walk as -50 and leaves no trace, though
    // the event log may still get an entry.
    if (int rc = walk(conf.get(), vid, [&](const SpRec &) { return ++n, false; }, -1)) return rc;
    return n;
}

int spioGetStillpointCount(int vid, int fd) {
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    int n = 0;
    // The result is dropped, so a walk that fails midway gives the number counted so far.
    walk(conf.get(), vid, [&](const SpRec &) { return ++n, false; });
    return n;
}

int spioGetStillglassCount(int vid, int fd) {
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    int n = 0;
    walk(conf.get(), vid, [&](const SpRec &s) {
        if (!guid_empty(s)) ++n;
        return false;
    });
    return n;
}

// --- Policies ------------------------------------------------------------------------------------------

int purgeTmpStillpoint(int vid, int fd) {
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    // Stamps are collected first and deleted after the walk, so the list does not change under the
    // enumeration cursor.
    std::vector<long> doomed;
    walk(conf.get(), vid, [&](const SpRec &s) {
        // A leading space in the text marks a temporary stillpoint. One with a stillglass or a
        // rollback mark is kept even so.
        if (guid_empty(s) && s.rollback == 0 && s.text[0] == ' ') doomed.push_back(s.ts);
        return doomed.size() >= size_t(kMaxCollected);
    });
    return delete_each(vid, doomed, conf.get());
}

int purgeOldStillpoint(int vid, int keep, int fd) {
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    int total = spioGetStillpointCount(vid, conf.get());
    int views = spioGetStillglassCount(vid, conf.get());
    // Stillglasses do not count against keep: 10 stillpoints with 2 glasses and keep 5 give n = 3.
    int n = total - views - keep;
    // A full table gives up one stillpoint even when keep would allow them all, unless each has a
    // stillglass.
    if (n < 1 && total >= SP_MAX_STILLPOINTS && views < total) n = 1;
    if (n < 1) return 0;
    if (n > kMaxCollected) n = kMaxCollected;
    // Loaded once, so the whole walk uses the same function even if another thread replaces it
    // meanwhile.
    StillpointBusyFn busy = isStillpointBusy.load();
    std::vector<long> doomed;
    walk(conf.get(), vid, [&](const SpRec &s) {
        // The walk starts at the oldest, so the oldest that qualify go first. Passed-over records
        // were still counted in total, so fewer than n may be deleted.
        if (guid_empty(s) && s.priority == 0 && s.rollback == 0 && (!busy || busy(vid, s.ts) == 0))
            doomed.push_back(s.ts);
        return doomed.size() >= size_t(n);
    });
    return delete_each(vid, doomed, conf.get());
}

int mergeNewerStillpoint(int vid, long ts, int fd) {
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    bool glass = false;
    long newest = 0;
    // Starting after ts, the walk sees only newer records, and a single stillglass among them
    // refuses the merge. With 100, 200 and 300 listed and ts 100, newest ends as 300 and the
    // delete below sends 300 and 100.
    walk(conf.get(), vid, [&](const SpRec &s) {
        if (!guid_empty(s)) return glass = true;
        newest = s.ts;
        return false;
    }, 0, ts);
    if (glass) return -1;
    if (newest == 0) return 0;
    RESGATE_TRACE(1, "del vid %d timestamp=%ld to timestamp=%ld", vid, newest, ts);
    return spioDelStillpoint(vid, newest, ts, conf.get());
}

// --- Stillpoint nodes ----------------------------------------------------------------------------------

namespace {

const char kNodeDir[] = "/dev/bvdev";
const char kNodePrefix[] = "/dev/bvdev/kbvdev";
constexpr mode_t kNodeMode = 0660;  // group 0 only: the node reads raw snapshot data
constexpr gid_t kNodeGroup = 0;
constexpr unsigned kMaxMinor = 255;

// A character node of the core's major at path: its minor, else -1.
int own_node_minor(const char *path, int major) {
    struct stat st;
    if (bv_node_stat(path, &st) != 0 || !S_ISCHR(st.st_mode)) return -1;
    // major and minor are function-like macros, so major(...) is the macro while the bare name is
    // the parameter.
    if (int(major(st.st_rdev)) != major || minor(st.st_rdev) > kMaxMinor) return -1;
    return int(minor(st.st_rdev));
}

}  // namespace

// buffer must have PATH_MAX bytes. vid 7 at local time 2024-03-05 14:07:09 gives
// /dev/bvdev/kbvdev7@20240305-140709. The name depends on the time zone, so making and finding a
// node must use the same one.
char *getStillpointDevPath(int vid, long ts, char *buffer) {
    if (!buffer) return nullptr;
    time_t t = time_t(ts);
    struct tm tm;
    char when[32];
    if (!localtime_r(&t, &tm) || strftime(when, sizeof when, "%Y%m%d-%H%M%S", &tm) == 0) return nullptr;
    int n = snprintf(buffer, PATH_MAX, "%s%d@%s", kNodePrefix, vid, when);
    if (n < 0 || n >= PATH_MAX) {
        buffer[0] = 0;
        return nullptr;
    }
    return buffer;
}

long getCharDevStillpoint(const char *path) {
    const char *at = path ? strrchr(path, '@') : nullptr;
    if (!at) return 0;
    unsigned y, mo, d, h, mi, s;
    // The widths are needed because the digits run together: 20240305 splits into 2024, 03 and 05.
    if (sscanf(at + 1, "%4u%2u%2u-%2u%2u%2u", &y, &mo, &d, &h, &mi, &s) != 6) return 0;
    // mktime would carry an impossible date over, month 13 into the next January, so the ranges
    // are checked first.
    if (y < 1900 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return 0;
    struct tm tm{};
    tm.tm_year = int(y) - 1900;
    tm.tm_mon = int(mo) - 1;
    tm.tm_mday = int(d);
    tm.tm_hour = int(h);
    tm.tm_min = int(mi);
    tm.tm_sec = int(s);
    // The name does not record daylight saving time, so the library has to work it out.
    tm.tm_isdst = -1;
    time_t t = mktime_mt(&tm);
    return t < 0 ? 0 : long(t);
}

int addStillpointCharDev(int vid, long ts, char *buffer) {
    int major = getBrevanCharDevMajor();
    if (major < 0) {
        RESGATE_TRACE(0, "Failed to add character device: Can't find major number for vid %d, timestamp %ld", vid, ts);
        return SP_NODE_NO_MAJOR;
    }
    int minor = getAvailableMinor();
    if (minor < 0) {
        RESGATE_TRACE(0, "Can't get minor number errno = %d", errno);
        return SP_NODE_NO_MINOR;
    }
    if (!getStillpointDevPath(vid, ts, buffer)) return SP_NODE_FAILED;
    struct stat st;
    // A node left with another major would make mknod fail with EEXIST, so it is removed first.
    // One with the right major stays and is picked up below.
    if (bv_node_stat(buffer, &st) == 0 && S_ISCHR(st.st_mode) && int(major(st.st_rdev)) != major)
        bv_node_unlink(buffer);
    if (bv_mknod(buffer, S_IFCHR | kNodeMode, makedev(unsigned(major), unsigned(minor))) == 0) {
        // mknod's mode is cut by the umask, so the mode is set again afterwards. The uid of -1
        // leaves the owner as it is.
        bv_node_chown(buffer, uid_t(-1), kNodeGroup);
        bv_node_chmod(buffer, kNodeMode);
        return minor;
    }
    int err = errno;
    RESGATE_TRACE(0, "create character device errno = %d", err);
    if (err == EEXIST) {
        // The node already exists under our major: its own minor is the answer, not the free one
        // fetched above.
        int existing = own_node_minor(buffer, major);
        if (existing >= 0) return existing;
    }
    return SP_NODE_FAILED;
}

int getStillpointCharDevMinor(int vid, long ts, char *buffer) {
    // Also leaves the path in buffer, which delStillpointCharDev then uses for the unlink.
    if (!getStillpointDevPath(vid, ts, buffer)) return -1;
    struct stat st;
    if (bv_node_stat(buffer, &st) != 0 || !S_ISCHR(st.st_mode)) return -1;
    return int(minor(st.st_rdev));
}

int spioRawMapper(int vid, int map, long ts, int minor, int fd) {
    RESGATE_TRACE(1, "Stillpoint char dev: vid=%d timestamp=%ld minor=%d map=%d", vid, ts, minor, map);
    return write_words(fd, SP_CODE_MAP, 16, {uint32_t(vid), uint32_t(map), uint32_t(minor), uint32_t(ts)}, vid,
                       "ioctl map-stillpoint vid %d errno = %d");
}
int spioMapCharDev(int vid, long ts, int minor, int fd) {
    return spioRawMapper(vid, 1, ts, minor, fd);
}
int spioUnmapCharDev(int vid, long ts, int minor, int fd) {
    return spioRawMapper(vid, 0, ts, minor, fd);
}

int delStillpointCharDev(int vid, long ts) {
    char path[PATH_MAX];
    int minor = getStillpointCharDevMinor(vid, ts, path);
    if (minor < 0) return -1;
    // Unmapped before the unlink, while the node still tells the minor. A failed unmap does not
    // keep the node from being removed.
    spioUnmapCharDev(vid, ts, minor, -1);
    return bv_node_unlink(path) == 0 ? 0 : -1;
}

int delAllStillpointCharDev(int vid) {
    char prefix[32];
    // The closing @ keeps vid 1 from matching the nodes of vid 12.
    snprintf(prefix, sizeof prefix, "kbvdev%d@", vid);
    DIR *dir = opendir(bv_path(kNodeDir).c_str());
    if (!dir) {
        char text[STRERROR_MT_LEN];
        RESGATE_TRACE(0, "Can't open %s directory: %s", kNodeDir, strerror_mt(errno, text));
        return -1;
    }
    size_t plen = strlen(prefix);
    while (dirent *e = readdir(dir)) {
        if (strncmp(e->d_name, prefix, plen) != 0) continue;
        std::string path = std::string(kNodeDir) + "/" + e->d_name;
        struct stat st;
        if (bv_node_stat(path.c_str(), &st) != 0) continue;
        if (!S_ISCHR(st.st_mode) || minor(st.st_rdev) > kMaxMinor) continue;
        // The directory gives only names, so the stamp is recovered from the part after the @ and
        // the minor from the node itself.
        spioUnmapCharDev(vid, getCharDevStillpoint(path.c_str()), int(minor(st.st_rdev)), -1);
        bv_node_unlink(path.c_str());
    }
    closedir(dir);
    return 0;
}

char *logSPString(char *buffer, int size, long ts) {
    if (!buffer || size <= 0) return nullptr;
    // In UTC, 1700000000 gives "1700000000 (2023-11-14 22:13:20)". If even the number does not
    // fit, the cut but terminated digits are returned.
    int n = snprintf(buffer, size_t(size), "%lu", static_cast<unsigned long>(ts));
    if (n < 0 || n >= size) return buffer;
    time_t t = time_t(ts);
    struct tm tm;
    // strftime may leave partial text when it runs out of room, so the terminator is put back at
    // n.
    if (!localtime_r(&t, &tm) || strftime(buffer + n, size_t(size - n), " (%Y-%m-%d %H:%M:%S)", &tm) == 0)
        buffer[n] = 0;  // no room for the date: the number alone
    return buffer;
}
