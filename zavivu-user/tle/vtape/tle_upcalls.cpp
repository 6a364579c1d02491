// Notices and tape-device requests to the management side.
#include "tle_upcalls.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "bv_byteorder.h"
#include "mgtpipe.h"
#include "tle_log.h"
#include "tle_replist.h"
#include "tle_runtime.h"
#include "zavivuipc.h"

namespace {

constexpr int kNoticeTimeout = 30;
constexpr int kTapeTimeout = 120;
// Both busy codes draw on this one budget: ten waits of 30000 ms, so the pauses alone can hold the
// caller's thread for 300 seconds, with up to 120 seconds for each request on top.
constexpr int kBusyRetries = 10;
constexpr int kBusyWaitMs = 30000;

// The NotSent codes stand in for a reply status when the channel returned request number 0. Expand
// and shrink share 127, so the number alone does not tell which request failed.
constexpr uint32_t kExpandNotSent = 127;
constexpr uint32_t kActivateNotSent = 145;
constexpr uint32_t kDeactivateNotSent = 146;
constexpr uint32_t kShrinkNotSent = 127;
constexpr uint32_t kStubNotSent = 167;
constexpr uint32_t kUsageNotSent = 181;

// Formats one notice into buf (cut to its size, never beyond) and sends it without its terminator.
uint32_t notice(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Passes no callback, so nobody waits for an answer and the result is the channel's own return
// value. size must be at least 1, because the length is cut to size - 1.
uint32_t notice(char *buf, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    // A formatting error gives the same 0 as a channel that sent nothing, so callers need one test
    // for both.
    if (n < 0) return 0;
    // vsnprintf returns the length the whole text would have had, not what fits. With size 128 and
    // a text of 200 characters n is 200, and len becomes 127, the characters really in buf.
    int len = std::min(n, int(size) - 1);
    return zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_MGTPIPE, 0, buf, len, nullptr, nullptr, 0, kNoticeTimeout);
}

// Structured lines: the longest ("tapelocation" with six full fields) is 87 characters.
constexpr size_t kLineRoom = 128;
// Free texts end the line at the management FIFO's limit.
constexpr size_t kTextRoom = size_t(MGTPIPE_MAX_LINE) + 1;

// One program-8 request waited for into res; *sent is false when the channel sent nothing.
uint32_t tape_request(int function, const uint8_t *arg, int len, UPCALL_TAPE_RES *res, bool *sent) {
    // Cleared first because the value is read back even when nothing was sent. That leftover 0
    // looks like success, so a caller must test *sent before it uses the returned status.
    res->uiStatus = 0;
    // res travels as UserArg and comes back to TapeUpCallBackFn on another thread, so it has to
    // stay alive until this call returns.
    uint32_t n = zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_VTL, function, arg, len, TapeUpCallBackFn, res, 0,
                                           kTapeTimeout);
    *sent = n != 0;
    return res->uiStatus;
}

// A reply record for one request, its semaphore set up and released with it.
struct TapeReply {
    UPCALL_TAPE_RES res{};
    // Tying the semaphore to the record's scope releases it on each return path of the callers,
    // the not-sent ones included, and once per turn of the retry loop in TapeActivateUpCall.
    TapeReply() { cvsem_init(&res.sem); }
    ~TapeReply() { cvsem_destroy(&res.sem); }
};

// The length doubles as an error code. A time-out that arrives with reslen -2 is stored as
// 0xFFFFFFFE, which is TLE_MGT_TIMEOUT, the value TapeExpandUpCallWithRetry compares with.
void store_reply(uint32_t *status, const void *result_p, int reslen) {
    if (result_p && reslen == 4) {
        *status = load_le32(result_p);
        return;
    }
    *status = uint32_t(reslen);
    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: TapeUpCall-CallBackup: Failed QLN EC %d", reslen);
}

}  // namespace

// UserArg must be an UPCALL_TAPE_RES. The two reply records place uiStatus differently, so the
// callbacks cannot be exchanged.
void TapeUpCallBackFn(void *UserArg, void *result_p, int reslen) {
    store_reply(&static_cast<UPCALL_TAPE_RES *>(UserArg)->uiStatus, result_p, reslen);
}

void TapeCachingUpCallBackFn(void *UserArg, void *result_p, int reslen) {
    auto *res = static_cast<UPCALL_TAPECACHING_RES *>(UserArg);
    TLEDebugMsg(__FILE__, __LINE__, "TapeUpCall-CallBack...");
    // The full reply holds three little-endian words: status at byte 0, total at byte 4, available
    // at byte 8. The exact length is checked before any of them is read.
    if (result_p && reslen == 12) {
        const auto *w = static_cast<const uint8_t *>(result_p);
        res->uiStatus = load_le32(w);
        res->total_capacity_mb = load_le32(w + 4);
        res->available_capacity_mb = load_le32(w + 8);
        return;
    }
    // A 4-byte reply brings a status alone, so the two capacities keep the values the caller gave
    // them, which are zero in TC_RequestToGetCapacityUsageUpCall.
    store_reply(&res->uiStatus, result_p, reslen);
}

// ---- Notices ------------------------------------------------------------------------------------

uint32_t TapeLocUpCall(VIRTUAL_ID TapeVID, const char *sBarCode, int iLocation, VIRTUAL_ID LibVID, int iSlot,
                       VIRTUAL_ID DriveVID) {
    // strnlen stops at TLE_BARCODE_LEN bytes, so a barcode without a terminator is refused without
    // reading past that point. The check also comes before the trace below, which prints the
    // barcode as a string.
    if (sBarCode == nullptr || strnlen(sBarCode, TLE_BARCODE_LEN) >= size_t(TLE_BARCODE_LEN)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: TapeLocUpCall: Tape %d Invalid BarCode", int(TapeVID));
        return 103;
    }
    TLEDebugMsg(__FILE__, __LINE__,
                "TapeLocUpCall: TapeVId %d, BC %s Loc %d, LibVID %d, Slot %d, DriveVID %d", int(TapeVID),
                sBarCode, iLocation, int(LibVID), iSlot, int(DriveVID));
    char line[kLineRoom];
    // Unlike the other notices this one hands the channel's result on, so its caller can see a 0
    // for a line that was not sent. The brackets keep the barcode visible as a field even when it
    // is empty.
    return notice(line, sizeof line, "tapelocation %d [%s] %d %d %d %d", int(TapeVID), sBarCode, iLocation,
                  int(LibVID), iSlot, int(DriveVID));
}

// The result of the send is dropped and 0 is returned either way, so the caller cannot learn from
// it whether the line went out. The other notices that end in a plain return 0 behave alike.
uint32_t TapeDelUpCall(VIRTUAL_ID TapeVID) {
    char line[kLineRoom];
    notice(line, sizeof line, "deletetape %d", int(TapeVID));
    TLEDebugMsg(__FILE__, __LINE__, "TapeDelUpCall: Tape %d deleted", int(TapeVID));
    return 0;
}

uint32_t TapeDelayedDeleteUpCall(VIRTUAL_ID TapeVID, const char *sBarCode, uint32_t uiDays) {
    char line[kLineRoom];
    // A null barcode is sent as an empty field, which leaves two spaces in the line: tape 7 with
    // 30 days gives "delayeddelete 7  30".
    notice(line, sizeof line, "delayeddelete %d %s %d", int(TapeVID), sBarCode ? sBarCode : "", int(uiDays));
    // Traces the buffer itself, so it has to follow notice, which fills it.
    TLEDebugMsg(__FILE__, __LINE__, "DelayedDelete Upcall: [%s]", line);
    return 0;
}

// The time fields were 32-bit longs.
uint32_t TC_SendTapeMigratedUpcall(VIRTUAL_ID TapeVID, uint32_t ulMigrationTime) {
    char line[kLineRoom];
    // The value is printed signed: 0x80000000 goes out as -2147483648, and the trace below
    // converts through int32_t to show the same number.
    notice(line, sizeof line, "tapemigrated %d %d", int(TapeVID), int(ulMigrationTime));
    TLEDebugMsg(__FILE__, __LINE__, "SendTapeDataMigratedUpcall: TapeVID %d %ld", int(TapeVID),
                long(int32_t(ulMigrationTime)));
    return 0;
}

uint32_t TC_SendTapeDataModifiedUpcall(VIRTUAL_ID TapeVID, uint32_t ulModifyTime) {
    char line[kLineRoom];
    notice(line, sizeof line, "tapedatamodified %d %d", int(TapeVID), int(ulModifyTime));
    TLEDebugMsg(__FILE__, __LINE__, "SendTapeDataModifiedUpcall: TapeVID %d %ld", int(TapeVID),
                long(int32_t(ulModifyTime)));
    return 0;
}

uint32_t TapeLibraryFailureUpCall(const char *sMsg) {
    const char *msg = sMsg ? sMsg : "";
    char line[kTextRoom];
    // The keyword and its space take 19 of the 511 characters, which leaves 492 for the message;
    // the rest is cut from the line. The trace below is given the whole message.
    notice(line, sizeof line, "tapelibraryfailure %s", msg);
    TLEDebugMsg(__FILE__, __LINE__, "TapeLibraryFailureUpCall: [%s]", msg);
    return 0;
}

uint32_t ImportExportFailureUpCall(const char *sMsg) {
    const char *msg = sMsg ? sMsg : "";
    char line[kTextRoom];
    notice(line, sizeof line, "importexportfailure %s", msg);
    TLEDebugMsg(__FILE__, __LINE__, "ImportExportFailure: [%s]", msg);
    return 0;
}

uint32_t TapeDriveCompressionUpCall(VIRTUAL_ID DriveVID, bool bOn) {
    char line[kLineRoom];
    notice(line, sizeof line, "compression %d %s", int(DriveVID), bOn ? "on" : "off");
    TLEDebugMsg(__FILE__, __LINE__, "Compression Upcall: Tape drive %d, Compression %s", int(DriveVID),
                bOn ? "ON" : "OFF");
    return 0;
}

uint32_t SaveConfigFileUpCall(bool bEnable) {
    const char *what = bEnable ? "enable" : "disable";
    char line[kLineRoom];
    notice(line, sizeof line, "tle_save_config %s", what);
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: SaveConfigFileUpCall : %s", what);
    return 0;
}

// Job and repository numbers were printed as 32-bit longs: signed here, unsigned in "jobcompleted".
uint32_t JobUpCall(uint32_t ulJobID, VIRTUAL_ID RepVID, bool bAdded) {
    char line[kLineRoom];
    // The step through int32_t keeps the sign where long has 64 bits. Job 4294967295 is sent as -1
    // here but as 4294967295 by JobCompleteUpCall.
    notice(line, sizeof line, bAdded ? "jobadded %ld %ld" : "jobdeleted %ld %ld", long(int32_t(ulJobID)),
           long(int32_t(RepVID)));
    TLEDebugMsg(__FILE__, __LINE__, bAdded ? "JobUpCall: Job %d added" : "JobUpCall: Job %d deleted",
                int(ulJobID));
    return 0;
}

uint32_t JobCompleteUpCall(uint32_t ulJobID, VIRTUAL_ID RepVID, uint32_t uiJobStatus, uint32_t ulMBXfered,
                           uint32_t ulElapsedSecs, uint32_t uiJobType) {
    // Job status 0 gives 3, 120 gives 4, and something like 7 gives 5. The line carries this state
    // alone; the original job status appears in the trace.
    uint32_t state = uiJobStatus == 0 ? 3 : uiJobStatus == 120 ? 4 : 5;
    char line[kLineRoom];
    notice(line, sizeof line, "jobcompleted %lu %lu %lu %lu %lu %lu", (unsigned long)ulJobID,
           (unsigned long)RepVID, (unsigned long)state, (unsigned long)ulMBXfered,
           (unsigned long)ulElapsedSecs, (unsigned long)uiJobType);
    TLEDebugMsg(__FILE__, __LINE__,
                "JobCompleteUpCall: Job %d Rep %d completed Status %d, MBXfered %d, ElapsedTime %d",
                int(ulJobID), int(RepVID), int(uiJobStatus), int(ulMBXfered), int(ulElapsedSecs));
    return 0;
}

uint32_t CancelReplicationUpcall(VIRTUAL_ID TapeVID) {
    // Enough for the 18 characters of keyword and space, at most 11 for a signed 32-bit number,
    // and the terminator: 30 bytes.
    char line[64];
    notice(line, sizeof line, "cancelreplication %d", int(TapeVID));
    TLEDebugMsg(__FILE__, __LINE__, "Cancel Replication Upcall - Tape %d", int(TapeVID));
    return 0;
}

// ---- Tape-device requests -------------------------------------------------------------------------

uint32_t TapeExpandUpCall(VIRTUAL_ID TapeVID, uint32_t ulCurSizeMB, uint32_t ulIncrementMB) {
    TapeReply reply;
    TLEDebugMsg(__FILE__, __LINE__,
                "TLE_INFO: TapeExpandUpCall: TapeVID %d, CurSize %dMB, Increment %dMB, Sem=%p", int(TapeVID),
                int(ulCurSizeMB), int(ulIncrementMB), static_cast<void *>(&reply.res.sem));
    // The words are stored one by one so that the byte order does not depend on the host. The
    // struct supplies the size, and the assertion at the end of the file ties it to the three
    // offsets 0, 4 and 8.
    uint8_t arg[sizeof(tle_expand_tape_s)];
    store_le32(arg, TapeVID);
    store_le32(arg + 4, ulCurSizeMB);
    store_le32(arg + 8, ulIncrementMB);
    bool sent;
    uint32_t st = tape_request(TLE_EXPAND_TAPE, arg, sizeof arg, &reply.res, &sent);
    // Has to be tested before st, which is still the initial 0 here and would pass for a
    // successful expansion.
    if (!sent) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: TapeExpand %d failed EC %d", int(TapeVID), 0);
        return kExpandNotSent;
    }
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: TapeExpandUpCall for Tape %d Completed, Status %d",
                int(TapeVID), int(st));
    return st;
}

// Repeats the same request, with the same current size and increment, until it succeeds or a
// status allows no further try. All failures come back as 127; the last real status is found in
// event 40069 and the trace.
uint32_t TapeExpandUpCallWithRetry(VIRTUAL_ID TapeVID, uint32_t ulCurSizeMB, uint32_t ulIncrementMB) {
    int busy = 0;
    bool timed_out = false;
    uint32_t st;
    for (;;) {
        st = TapeExpandUpCall(TapeVID, ulCurSizeMB, ulIncrementMB);
        if (st == 0) return 0;
        // After ten waits the eleventh busy answer fails this test and the one below, and falls
        // through to the event. The counter is shared, so six of one busy code and four of the
        // other also use it up.
        if (st == TLE_MGT_BUSY && busy < kBusyRetries) {
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_INFO: Expand Virtual Tape %d failed, Error %d, Retrying %d with 30sec wait",
                        int(TapeVID), int(st), busy);
            TLE_Sleep(kBusyWaitMs);
            ++busy;
            continue;
        }
        if (st == TLE_MGT_BUSY_WAIT && busy < kBusyRetries) {
            TLE_Sleep(kBusyWaitMs);
            ++busy;
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_INFO: Expand Virtual Tape %d failed, Error %d, Retrying %d with wait",
                        int(TapeVID), int(st), busy);
            continue;
        }
        // A time-out is repeated once and without a pause, and it does not count against the busy
        // budget. A second one ends the loop, even with busy answers in between.
        if (st == TLE_MGT_TIMEOUT && !timed_out) {
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_INFO: Expand Virtual Tape %d failed, Error %d, Retrying due to time out",
                        int(TapeVID), int(st));
            timed_out = true;
            continue;
        }
        if (st == TLE_MGT_TIMEOUT)
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_INFO: Expand Virtual Tape %d failed due to time out, Error %d", int(TapeVID),
                        int(st));
        break;
    }
    Log('E', 40069, "cannot expand tape", "$%d$%d", int(TapeVID), int(st));
    return kExpandNotSent;
}

uint32_t TapeActivateUpCall(VIRTUAL_ID TapeVID, bool bActivate) {
    // The list is consulted for activation as well as deactivation, and either way the management
    // side is not asked. The caller sees the same 0 as for a completed request.
    if (CheckIfTapeInReplicationList(TapeVID)) {
        TLEDebugMsg(__FILE__, __LINE__, "Deactivate Tape %d: Tape is being replicated, return OK",
                    int(TapeVID));
        return 0;
    }
    const char *what = bActivate ? "ACTIVATE" : "DE-ACTIVATE";
    uint8_t arg[sizeof(tle_vdev_ctl_s)];
    store_le32(arg, TapeVID);
    store_le32(arg + 4, bActivate ? 1 : 0);
    for (int busy = 0;;) {
        // A fresh record per turn keeps the status and semaphore of one attempt out of the next.
        // The argument bytes above do not change, so they are built once.
        TapeReply reply;
        bool sent;
        uint32_t st = tape_request(TLE_VDEV_CONTROL, arg, sizeof arg, &reply.res, &sent);
        if (!sent) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: %s Tape %d failed EC %d", what, int(TapeVID), 0);
            return bActivate ? kActivateNotSent : kDeactivateNotSent;
        }
        TLEDebugMsg(__FILE__, __LINE__, "TapeActivateUpCall for Tape %d Completed, %s Status %d",
                    int(TapeVID), what, int(st));
        if (st == TLE_MGT_BUSY && busy < kBusyRetries) {
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_INFO: TapeActivateUpCall Timed out. Retry %d with 30sec wait.. Tape %d", busy,
                        int(TapeVID));
            TLE_Sleep(kBusyWaitMs);
            ++busy;
            continue;
        }
        if (st == TLE_MGT_BUSY_WAIT && busy < kBusyRetries) {
            TLE_Sleep(kBusyWaitMs);
            ++busy;
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_INFO: TapeActivateUpCall Timed out. Retry %d with wait.. Tape %d", busy,
                        int(TapeVID));
            continue;
        }
        // When the retries are used up the busy status itself is returned, and a time-out is
        // returned at once. Unlike the expansion loop, this one neither repeats after a time-out
        // nor logs an event.
        return st;
    }
}

uint32_t TapeShrinkUpCall(VIRTUAL_ID TapeVID, uint64_t ullCurPos) {
    // Adding one byte less than a MiB before the shift rounds up: 0 gives 0, 1 gives 1, 1048576
    // gives 1 and 1048577 gives 2. Rounding down would ask for less than the tape uses.
    uint32_t mb = uint32_t((ullCurPos + (1u << 20) - 1) >> 20);
    TLEDebugMsg(__FILE__, __LINE__, "TapeShrinkUpCall: TapeVID %d, Cur Pos %lld, %dMB", int(TapeVID),
                (long long)ullCurPos, int(mb));
    uint8_t arg[sizeof(tle_shrink_tape_s)];
    store_le32(arg, TapeVID);
    store_le32(arg + 4, mb);
    TapeReply reply;
    bool sent;
    uint32_t st = tape_request(TLE_SHRINK_TAPE, arg, sizeof arg, &reply.res, &sent);
    if (!sent) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: TapeShrink %d failed EC %d", int(TapeVID), 0);
        return kShrinkNotSent;
    }
    TLEDebugMsg(__FILE__, __LINE__, "TapeShrinkUpCall for Tape %d Completed, Status %d", int(TapeVID),
                int(st));
    // A non-zero answer is not a failure by itself, since a successful shrink reports the new size
    // here. Callers have to look at the sign, not compare with 0.
    return st;
}

uint32_t TC_RequestToCreateStubTapeUpcall(VIRTUAL_ID TapeVID) {
    TLEDebugMsg(__FILE__, __LINE__, "CreateStubTapeUpCall: TapeVID %d", int(TapeVID));
    uint8_t arg[sizeof(tle_stub_tape_s)];
    store_le32(arg, TapeVID);
    TapeReply reply;
    bool sent;
    uint32_t st = tape_request(TLE_STUB_TAPE, arg, sizeof arg, &reply.res, &sent);
    if (!sent) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Direct link tape %d failed EC %d", int(TapeVID), 0);
        return kStubNotSent;
    }
    TLEDebugMsg(__FILE__, __LINE__, "CreateStubTapeUpCall for Tape %d Completed, Status %d", int(TapeVID),
                int(st));
    return st;
}

uint32_t TC_RequestToGetCapacityUsageUpCall(uint32_t *pTotalMB, uint32_t *pAvailableMB) {
    if (pTotalMB == nullptr || pAvailableMB == nullptr) return 0xFFFFFFFFu;
    static const char kText[] = "getVTLDiskUsage";
    UPCALL_TAPECACHING_RES res{};
    cvsem_init(&res.sem);
    // This request is plain text, 15 bytes without the terminator. It needs its own callback:
    // TapeUpCallBackFn would take the 12-byte answer for an error and store 12 as the status.
    uint32_t n = zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_VTL, TLE_DISK_USAGE, kText, int(sizeof kText - 1),
                                           TapeCachingUpCallBackFn, &res, 0, kTapeTimeout);
    // Released before n is examined, so both returns below are covered.
    cvsem_destroy(&res.sem);
    if (n == 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: CapacityUsage failed EC %d", 0);
        return kUsageNotSent;
    }
    *pTotalMB = res.total_capacity_mb;
    *pAvailableMB = res.available_capacity_mb;
    // The out arguments have been written by now whatever the status says, and a reply without
    // capacities leaves zeros in them. Check the status before using them.
    return res.uiStatus;
}

// sizeof these records is the message length on the channel, so padding or an added field would
// change what is sent. This stops the build instead.
static_assert(sizeof(tle_expand_tape_s) == 12 && sizeof(tle_vdev_ctl_s) == 8 &&
              sizeof(tle_shrink_tape_s) == 8 && sizeof(tle_stub_tape_s) == 4);
