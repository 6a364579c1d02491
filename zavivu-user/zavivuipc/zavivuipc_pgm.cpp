// The program table and the handlers that run on the requester's thread.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "bvntrace.h"
#include "qlnlog.h"
#include "zavivuipc_int.h"

namespace {

// Formats and sends one line; returns the writer's result.
int send_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Text longer than the buffer is cut, not refused: vsnprintf returns the length it wanted, so a
// 700-character line is written as its first 599 characters. A formatting error gives -22 and
// nothing is written.
int send_line(const char *fmt, ...) {
    char line[600];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0) return -22;
    return zavivuipc__write_to_mgtpipe(line, n < int(sizeof line) ? n : int(sizeof line) - 1);
}

int pgm_invalid(int, zavivuipc__args *args) {
    tlog_msg(0, "Unknown/invalid command request: %d", args->program);
    return -1;
}

int pgm_shell(int, zavivuipc__args *) {
    tlog_msg(0, "ZAVIVUIPC_PGM_SHELL is no longer supported");
    return -1;
}

int pgm_brevanbin(int, zavivuipc__args *) {
    tlog_msg(0, "ZAVIVUIPC_PGM_BREVAN_BIN is no longer supported");
    return -1;
}

// The argument bytes are the line; the server answers the request itself with the writer's result.
int pgm_mgtpipe(int, zavivuipc__args *args) {
    // The length goes along explicitly, so the argument bytes need no terminating NUL.
    int rc = zavivuipc__write_to_mgtpipe(reinterpret_cast<const char *>(zvipc_argbytes(args)),
                                         int(zvipc_argsize(args)));
    // The writer's result travels to the requester as a type 3 record through the response FIFO.
    // That is why this handler returns 0 even when rc is an error.
    zvipc_send_result3(args->reqnum, rc);
    return 0;
}

// The function number picks the command word from kLines, so the strings must stay in the order of
// the SNAPSHOT_ constants. The range check has to come before the size check, because the size
// message already indexes kLines.
int pgm_snapshot(int, zavivuipc__args *args) {
    static const char *const kLines[] = {"snapopen", "snapclose", "snapdel"};
    if (args->function > SNAPSHOT_DELETE) {
        tlog_msg(0, "Unknown ZAVIVUIPC_PGM_SNAPSHOT function requested: %d", args->function);
        return -1;
    }
    // Two 32-bit words are read below, hence 8 bytes. Longer arguments pass and the extra bytes
    // are ignored.
    if (zvipc_argsize(args) < 8) {
        tlog_msg(0, "pgm_snapshot: record size mismatch for %s; given %d, should be %d",
                 kLines[args->function], zvipc_argsize(args), 8);
        return -1;
    }
    send_line("%s %u %u %u", kLines[args->function], args->reqnum, zvipc_word(args, 0), zvipc_word(args, 1));
    return 0;
}

// Every 1024th health check is handed to the alternate-context thread; none is answered.
int pgm_checkhealth(int context, zavivuipc__args *args) {
    // Atomic because handlers run on the requesters' threads, which may call at the same time.
    // Wrap-around keeps the rhythm, as 1024 divides 2^32.
    static std::atomic<unsigned> checks{0};
    // The context test comes first, so a run with a nonzero context neither counts nor reschedules
    // itself again. With context 0, calls 1 to 1023 fall through to the log line and call 1024 is
    // handed over.
    if (context == 0 && ++checks % 1024 == 0) {
        zavivuipc__reschedule_pgm(pgm_checkhealth, args);
        return -1;
    }
    tlog_msg(1, "Health Check cmd. Ignoring...");
    return -1;
}

// Turns a tape request into one management line that carries the request number. Nothing here
// answers the request itself. kSizes is indexed by function number, so a new function needs an
// entry there as well as a case below, and the range check must stay ahead of the lookup.
int pgm_vtl(int, zavivuipc__args *args) {
    static const uint32_t kSizes[] = {12, 8, 8, 4, 15};
    uint32_t fn = args->function;
    if (fn > TLE_DISK_USAGE) {
        tlog_msg(0, "pgm_vtl: unknown function %d ignored", fn);
        return -1;
    }
    // Unlike the snapshot handler, this demands the exact size: an argument that is too long is
    // refused as well.
    if (zvipc_argsize(args) != kSizes[fn]) {
        const char *name = fn == TLE_EXPAND_TAPE    ? "TLE_EXPAND_TAPE"
                           : fn == TLE_VDEV_CONTROL ? "TLE_VDEV_CONTROL"
                                                    : "TLE_UNKNOWN_FUNCTION";
        tlog_msg(0, "pgm_vtl: record size mismatch for %s; given %d, should be %d", name, zvipc_argsize(args),
                 kSizes[fn]);
        return -1;
    }
    uint32_t r = args->reqnum;
    switch (fn) {
        case TLE_EXPAND_TAPE:
            tlog_msg(2, "pgm_vtl: post request to expand vid %lu by %lu MB",
                     (unsigned long)zvipc_word(args, 0), (unsigned long)zvipc_word(args, 2));
            send_line("tle_expand %u %u %u %u", r, zvipc_word(args, 0), zvipc_word(args, 1),
                      zvipc_word(args, 2));
            break;
        case TLE_VDEV_CONTROL:
            send_line("tle_vdevop %u %u %u", r, zvipc_word(args, 0), zvipc_word(args, 1));
            break;
        case TLE_SHRINK_TAPE:
            send_line("tle_shrink_tape %u %u %u", r, zvipc_word(args, 0), zvipc_word(args, 1));
            break;
        case TLE_DISK_USAGE:
            send_line("tle_disk_usage %u", r);
            break;
        // Takes a function that passed the range check but has no case of its own; its first
        // argument word goes into the line.
        default:
            send_line("tle_stub_tape %u %u", r, zvipc_word(args, 0));
            break;
    }
    return 0;
}

// Requests of the identity-manager service: the bytes up to the first NUL are the text of one
// information record of the event log.
int pgm_pellwick(int, zavivuipc__args *args) {
    if (args->function != 0) {
        tlog_msg(0, "pgm_pellwick: invalid function %d", args->function);
        return -1;
    }
    const char *p = reinterpret_cast<const char *>(zvipc_argbytes(args));
    // strnlen stops at the argument size, so text without a NUL is still bounded. The copy
    // supplies the terminator that c_str() needs below. An empty argument gives an empty record.
    std::string text(p, strnlen(p, zvipc_argsize(args)));
    // The lock is held just for the one record; the answer is sent after it is released, so a slow
    // FIFO write does not hold up the event log.
    QLNLogLock();
    QLNRecordEventText("ZAVIVU", 'I', 0, 0, text.c_str(), 0);
    QLNLogUnlock();
    zvipc_answer_status(args->reqnum, 0);
    return 0;
}

}  // namespace

// Pairs each program number with its handler. A missing row would still compile and leave a zeroed
// entry with a null handler, so add a row whenever ZAVIVUIPC_NUM_PGMS grows.
const pgmmap pgm_handlers[ZAVIVUIPC_NUM_PGMS] = {
    {ZAVIVUIPC_PGM_INVALID, pgm_invalid},
    {ZAVIVUIPC_PGM_SHELL, pgm_shell},
    {ZAVIVUIPC_PGM_BREVAN_BIN, pgm_brevanbin},
    {ZAVIVUIPC_PGM_MGTPIPE, pgm_mgtpipe},
    {ZAVIVUIPC_PGM_SNAPSHOT, pgm_snapshot},
    {ZAVIVUIPC_PGM_CHECKHEALTH, pgm_checkhealth},
    {ZAVIVUIPC_PGM_REPLICATION, pgm_replication},
    {ZAVIVUIPC_PGM_MIRSTATUS, pgm_mirstatus},
    {ZAVIVUIPC_PGM_VTL, pgm_vtl},
    {ZAVIVUIPC_PGM_PELLWICK, pgm_pellwick},
};
