// Cache and Emberfield requests of the configuration node.
#include "resgate_cache.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bv_byteorder.h"
#include "conf_fd.h"
#include "kbv_abi.h"
#include "mgr_trace.h"
#include "resgate_util.h"

namespace {

// Fills fixed-size little-endian records for the configuration node, sends them by ioctl and
// copies the answered words back to the caller. The two binding requests share bind(), which also
// keeps the device's accessibility bit in step with the result. The control, parameter and purge
// requests start from a zeroed record and overwrite the caller's in-out words after a successful
// request, so a failure leaves those words as they were. errno has to be taken straight after a
// request, because tracing may change it. The block list is fetched in windows and gathered in one
// growing buffer.
constexpr uint32_t kBindLen = 12, kCacheLen = 56, kEmberLen = 64;
// Four head words, then 512 entries of 48 bytes: 16 + 24576 = 24592. The assertion stops a change
// to one of these figures that forgets the others.
constexpr uint32_t kInfoLen = 24592, kInfoRoom = 512, kInfoEntry = 48, kInfoAt = 16;
static_assert(kInfoAt + kInfoRoom * kInfoEntry == kInfoLen);

enum : uint32_t { CMD_OFF = 0, CMD_ON = 1, CMD_OTHER = 6, CMD_PARAMS = 9, CMD_PURGE = 10 };
// The four parameters fill bytes 24 to 39, so the GUID starts right behind them at 40 and ends at
// 56, the record's length.
constexpr size_t kParamsWord = 6, kPurgeGuidAt = 40, kGuidBytes = 16;
// Goes into word 1: 0x1f accompanies the state and the four parameters, 1 the state alone.
constexpr uint32_t kEmberSetAll = 0x1f, kEmberSetState = 1;

// The index counts words, not bytes: word 2 is at byte 8.
uint32_t word(const uint8_t *r, size_t i) {
    return load_le32(r + 4 * i);
}
void put(uint8_t *r, size_t i, uint32_t v) {
    store_le32(r + 4 * i, v);
}

// Serves both binding requests; nr selects the request number, the mask bit, the trace text and
// the failure code.
int bind(unsigned nr, int vid, int resourceVid, int isNew, int fd, DynamicInfo *dynamic) {
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    const bool cache = nr == BREVAN_RESOURCE_TO_CACHE;
    if (cache) RESGATE_TRACE(3, "ioctl resource-to-cache vid %d cache vid %d isNew=%d", vid, resourceVid, isNew);
    uint8_t rec[kBindLen];
    // The resource goes first although the device is the first argument: vid 7 with cache VID
    // 2000007 and isNew 1 is sent as {2000007, 7, 1}.
    put(rec, 0, uint32_t(resourceVid));
    put(rec, 1, uint32_t(vid));
    put(rec, 2, uint32_t(isNew));
    int rc = bv_ioctl(conf.get(), kbv_req(KBV_DIR_WRITE, nr, sizeof rec), rec);
    int err = errno;
    bool failed = rc < 0;
    if (failed) {
        if (cache)
            RESGATE_TRACE(0, "ioctl resource-to-cache vid %d cache vid %d errno = %d", vid, resourceVid, err);
        else
            RESGATE_TRACE(0, "ioctl resource-to-emberfield vid %d errno = %d", vid, err);
    }
    // A cache binding without a cache VID, or a clear for no device, leaves the mask alone.
    bool touch = !cache || (failed ? resourceVid > 0 : vid > 0);
    if (touch) {
        // Other bits of the mask survive: with the cache bit 4, a mask of 13 drops to 9 on success
        // and 9 rises to 13 on failure.
        uint32_t bit = cache ? ACCESS_CACHE_FAILED : ACCESS_EMBERFIELD_FAILED;
        // With a configuration from the caller the change stays in memory, and the caller has to
        // store it for the file to follow.
        if (dynamic)
            _DIXMLSetVDevAccessible(dynamic, vid, bit, failed ? 1 : 0);
        else
            DIXMLSetVDevAccessible(nullptr, vid, bit, failed ? 1 : 0);
    }
    if (failed) return cache ? CACHE_BIND_FAILED : EMBERFIELD_BIND_FAILED;
    return 0;
}

// Request 17 on rec; the request's result with errno kept.
int cache_request(int fd, uint8_t *rec) {
    return bv_ioctl(fd, kbv_req(KBV_DIR_RW, BREVAN_CACHE_CONTROL, kCacheLen), rec);
}

// Must be the first call after a failed request, since it reads errno. The text is a format that
// has to take vid, errno and result in this order. EIO takes precedence over the code of the
// command.
int cache_failure(int vid, int rc, int otherwise, const char *text) {
    int err = errno;
    RESGATE_TRACE(0, text, vid, err, rc);
    return err == EIO ? CACHE_IO_ERROR : otherwise;
}

// The action rule of the Emberfield requests: words 1 and 2 for actions 0 and 1, nothing otherwise.
bool ember_action(uint8_t *rec, int action, uint32_t setFlags) {
    // The action runs opposite to the state word: action 0 with flags 0x1f writes {0x1f, 1},
    // action 1 writes {0x1f, 0}. Any other action leaves both words zero, which turns the request
    // into a query, and false tells the caller to send no parameters.
    if (action != 0 && action != 1) return false;
    put(rec, 1, setFlags);
    put(rec, 2, action == 0 ? 1 : 0);
    return true;
}

int ember_request(int fd, uint8_t *rec) {
    return bv_ioctl(fd, kbv_req(KBV_DIR_RW, BREVAN_EMBERFIELD_PARAMETERS, kEmberLen), rec);
}

}  // namespace

int cioSetupResourceDelayDXML(int vid, int cacheVid, int isNew, int fd, DynamicInfo *dynamic) {
    return bind(BREVAN_RESOURCE_TO_CACHE, vid, cacheVid, isNew, fd, dynamic);
}

int cioSetupResource(int vid, int cacheVid, int isNew, int fd) {
    // A null configuration sends the mask change to the server's own dynamic file.
    return cioSetupResourceDelayDXML(vid, cacheVid, isNew, fd, nullptr);
}

int efioSetupResourceDelayDXML(int vid, int efVid, int isNew, int fd, DynamicInfo *dynamic) {
    // Unlike the cache, the Emberfield bit is updated whatever the VIDs are.
    return bind(BREVAN_RESOURCE_TO_EMBERFIELD, vid, efVid, isNew, fd, dynamic);
}

int efioSetupResource(int vid, int efVid, int isNew, int fd) {
    return efioSetupResourceDelayDXML(vid, efVid, isNew, fd, nullptr);
}

int _cioCacheControl(int vid, int *action, int answers[8], int fd) {
    if (!action) return -1;
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    // Actions other than 0 and 1 collapse into command 6, so 2 and 6 produce the same request and
    // the same failure code.
    uint32_t cmd = *action == 0 ? CMD_OFF : *action == 1 ? CMD_ON : CMD_OTHER;
    uint8_t rec[kCacheLen] = {};
    put(rec, 0, uint32_t(vid));
    put(rec, 1, cmd);
    int rc = cache_request(conf.get(), rec);
    if (rc < 0) {
        int fail = cmd == CMD_OFF ? CACHE_CONTROL_OFF_FAILED : cmd == CMD_ON ? CACHE_CONTROL_ON_FAILED
                                                                            : CACHE_CONTROL_OTHER_FAILED;
        return cache_failure(vid, rc, fail, "ioctl cache-control vid %d errno = %d, ret=%d");
    }
    *action = word(rec, 1) == CMD_ON ? 1 : 0;
    if (answers)
        for (int i = 0; i < 8; ++i) answers[i] = int(word(rec, 2 + size_t(i)));
    return 0;
}

int cioCacheControl(int vid, int *action, int answers[4], int fd) {
    // The wide call writes eight words, so it gets a buffer of its own; the caller's four-word
    // array would be overrun.
    int all[8] = {};
    int rc = _cioCacheControl(vid, action, all, fd);
    if (rc == 0 && answers) memcpy(answers, all, 4 * sizeof(int));
    return rc;
}

int cioCacheSetParam(int vid, int params[4], int fd) {
    if (!params) return -1;
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    uint8_t rec[kCacheLen] = {};
    put(rec, 0, uint32_t(vid));
    put(rec, 1, CMD_PARAMS);
    for (size_t i = 0; i < 4; ++i) put(rec, kParamsWord + i, uint32_t(params[i]));
    int rc = cache_request(conf.get(), rec);
    if (rc < 0) return cache_failure(vid, rc, CACHE_CONTROL_OFF_FAILED, "ioctl cache-control vid %d errno = %d, ret=%d");
    // The caller's parameters are replaced by what the core answered, which need not equal what
    // was sent.
    for (size_t i = 0; i < 4; ++i) params[i] = int(word(rec, kParamsWord + i));
    return 0;
}

int cioPurgeMemberGuid(int vid, const char *guid, int fd) {
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    uint8_t rec[kCacheLen] = {};
    put(rec, 0, uint32_t(vid));
    put(rec, 1, CMD_PURGE);
    // Without a text the 16 GUID bytes keep the zeros of the cleared record.
    if (guid) memcpyHex(rec + kPurgeGuidAt, guid, int(kGuidBytes));
    int rc = cache_request(conf.get(), rec);
    if (rc < 0) return cache_failure(vid, rc, CACHE_CONTROL_ON_FAILED, "ioctl cache-purge-guid vid %d errno = %d, ret=%d");
    // The answer itself is returned, so callers should test for a negative value, not for nonzero.
    return rc;
}

int efioEmberfieldParameters(int vid, int *action, int params[4], int answers[7], uint64_t values[2], int fd) {
    if (!action) return -1;
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    uint8_t rec[kEmberLen] = {};
    put(rec, 0, uint32_t(vid));
    // ember_action must stand first in the condition: it also writes words 1 and 2, which are
    // needed even when params is null.
    if (ember_action(rec, *action, kEmberSetAll) && params)
        for (size_t i = 0; i < 4; ++i) put(rec, 3 + i, uint32_t(params[i]));
    int rc = ember_request(conf.get(), rec);
    if (rc < 0) {
        int err = errno;
        RESGATE_TRACE(0, "ioctl emberfield-parameter vid %d errno = %d, ret=%d", vid, err, rc);
        return err == EIO ? EMBERFIELD_IO_ERROR : EMBERFIELD_FAILED;
    }
    *action = word(rec, 2) != 0 ? 1 : 0;
    if (params)
        for (size_t i = 0; i < 4; ++i) params[i] = int(word(rec, 3 + i));
    if (answers)
        for (size_t i = 0; i < 7; ++i) answers[i] = int(word(rec, 7 + i));
    // These words overlap the answers: words 12 and 13 are also answers[5] and answers[6]. Word 12
    // = 2 and word 13 = 3 give (3 << 32) | 2.
    if (values)
        for (size_t i = 0; i < 2; ++i) values[i] = uint64_t(word(rec, 12 + 2 * i)) | uint64_t(word(rec, 13 + 2 * i)) << 32;
    return 0;
}

int efioEmberfieldPolicy(int vid, int *action, int params[4], int answers[5], int fd) {
    int all[7] = {};
    int rc = efioEmberfieldParameters(vid, action, params, all, nullptr, fd);
    // Skipping two of the seven answers, which begin at word 7, makes the copy start at word 9.
    if (rc == 0 && answers) memcpy(answers, all + 2, 5 * sizeof(int));
    return rc;
}

int efioEmberfieldControl(int vid, int *action, int answers[3], int fd) {
    if (!action) return -1;
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    uint8_t rec[kEmberLen] = {};
    put(rec, 0, uint32_t(vid));
    const int asked = *action;
    // The result can be ignored because no parameters follow; flag 1 limits the change to the
    // state.
    ember_action(rec, asked, kEmberSetState);
    int rc = ember_request(conf.get(), rec);
    if (rc < 0) {
        int err = errno;
        RESGATE_TRACE(0, "ioctl emberfield-control vid %d errno = %d, ret=%d", vid, err, rc);
        if (err == EIO) return EMBERFIELD_IO_ERROR;
        return asked == 0 ? EMBERFIELD_OFF_FAILED : asked == 1 ? EMBERFIELD_ON_FAILED : EMBERFIELD_FAILED;
    }
    *action = word(rec, 2) != 0 ? 1 : 0;
    if (answers)
        for (size_t i = 0; i < 3; ++i) answers[i] = int(word(rec, 9 + i));
    return 0;
}

int efioGetInfoList(int vid, EmberfieldInfoList *list, int fd) {
    if (!list) return EMBERFIELD_INFO_FAILED;
    // Reset before anything can fail, so an error return finds an empty list. An earlier entries
    // pointer is overwritten, not freed; the caller has to free it first.
    list->count = 0;
    list->entries = nullptr;
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    auto *rec = static_cast<uint8_t *>(malloc(kInfoLen));
    if (!rec) {
        RESGATE_TRACE(0, "ioctl get-emberfield-info vid %d: failed to allocate memory for input", vid);
        return EMBERFIELD_INFO_FAILED;
    }
    // Drops the windows gathered so far, so a failure in a later round never hands out a partial
    // list.
    auto fail = [&](int rc) {
        free(rec);
        free(list->entries);
        list->entries = nullptr;
        list->count = 0;
        return rc;
    };
    // Cursor 0 asks for the start, and the core answers the next cursor in word 3, with 0 for the
    // end. 1031 entries take three rounds: cursors 0, 512 and 1024 with 512, 512 and 7 entries.
    uint32_t cursor = 0;
    do {
        // The answer of the previous round has overwritten the record, so it is built anew each
        // time.
        memset(rec, 0, kInfoLen);
        put(rec, 0, uint32_t(vid));
        put(rec, 1, cursor);
        put(rec, 2, kInfoRoom);
        if (bv_ioctl(conf.get(), kbv_req(KBV_DIR_RW, BREVAN_GET_EMBERFIELD_INFO, kInfoLen), rec) < 0) {
            char err[STRERROR_MT_LEN];
            RESGATE_TRACE(0, "ioctl get-emberfield-info vid %d failed: %s\n", vid, strerror_mt(errno, err));
            return fail(EMBERFIELD_INFO_FAILED);
        }
        uint32_t n = word(rec, 2);
        // A larger count would make the copy below read past the end of rec.
        if (n > kInfoRoom) {
            RESGATE_TRACE(0, "ioctl get-emberfield-info vid %d failed: %u entries answered\n", vid, n);
            return fail(EMBERFIELD_INFO_FAILED);
        }
        // An empty first window must skip realloc: a size of 0 may return null, which would pass
        // for a lack of memory.
        if (n) {
            size_t total = size_t(list->count) + n;
            // The result goes into a separate pointer because a failed realloc keeps the old
            // block, which fail() then still finds and frees.
            auto *grown = static_cast<uint8_t *>(realloc(list->entries, total * EMBERFIELD_INFO_ENTRY));
            if (!grown) {
                RESGATE_TRACE(0, "ioctl get-emberfield-info vid %d: failed to allocate memory for output", vid);
                return fail(EMBERFIELD_INFO_FAILED);
            }
            list->entries = grown;
            // Source and target strides differ: entries are 48 bytes apart in the record and 16 in
            // the list, so the tail of each is dropped.
            for (uint32_t i = 0; i < n; ++i)
                memcpy(grown + (size_t(list->count) + i) * EMBERFIELD_INFO_ENTRY, rec + kInfoAt + kInfoEntry * i,
                       EMBERFIELD_INFO_ENTRY);
            list->count = int(total);
        }
        cursor = word(rec, 3);
    } while (cursor != 0);
    free(rec);
    return 0;
}
