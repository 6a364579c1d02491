// Program 6: replication status, kept by the management side.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "bvntrace.h"
#include "zavivuipc_int.h"

namespace {

// Bytes each function reads.
constexpr uint32_t kRepSizes[] = {4, 36, 12, 24};

void appendf(std::string *t, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Each call adds at most 127 characters; a longer piece is cut, while the string itself can grow
// freely.
void appendf(std::string *t, const char *fmt, ...) {
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    *t += buf;
}

void trace_set_status(const zavivuipc__args *a) {
    // The text is logged at level 3, so building it is skipped when it would not be shown.
    if (get_tlog_level() <= 2) return;
    // Word 0 says which fields are set, and only those are traced: a mask of 0x05 shows state and
    // the two deltas. The highest word read is 8, so the caller must have checked for 36 bytes.
    uint32_t mask = zvipc_word(a, 0);
    std::string t;
    appendf(&t, "SANREPLICATION_SetStatus, id = %d setbits %08X ", zvipc_sword(a, 1), mask);
    if (mask & 0x01) appendf(&t, "state %d ", zvipc_sword(a, 2));
    if (mask & 0x02)
        appendf(&t, "timestamp %lu %lu ", (unsigned long)zvipc_word(a, 7), (unsigned long)zvipc_word(a, 8));
    if (mask & 0x04) appendf(&t, "delta %d delta sent %d ", zvipc_sword(a, 3), zvipc_sword(a, 4));
    if (mask & 0x08) appendf(&t, "start time %d ", zvipc_sword(a, 6));
    if (mask & 0x10) appendf(&t, "mode %d ", zvipc_sword(a, 5));
    tlog_msg(3, "%s", t.c_str());
}

// Handles one deferred request. It returns nothing, so a record refused by the checks leaves just
// a log line.
void rep_one(const zavivuipc__args *a) {
    uint32_t fn = a->function;
    if (fn > REPL_LOG_SETSTATUS) {
        tlog_msg(0, "Replication upcall handler: unknown function %u", fn);
        return;
    }
    // The table gives minimum sizes: longer arguments pass. The range check above keeps the index
    // inside the table.
    if (zvipc_argsize(a) < kRepSizes[fn]) {
        tlog_msg(0,
                 "Replication upcall handler: record size mismatch for function %u; given %u, should be %u",
                 fn, zvipc_argsize(a), kRepSizes[fn]);
        return;
    }
    char line[512];
    int r = int(a->reqnum);
    switch (fn) {
        case REPL_GET_STATUS:
            snprintf(line, sizeof line, "rep_get_status %d %d", r, zvipc_sword(a, 0));
            zavivuipc__write_to_mgtpipe(line, int(strlen(line)));
            break;
        case REPL_SET_STATUS:
            trace_set_status(a);
            // The line does not follow the argument order: id (word 1) comes before the mask (word
            // 0), and the timestamp and start time (words 7, 8 and 6) come before the deltas and
            // the mode. The mask is passed on with all fields, including those whose bits are
            // clear.
            snprintf(line, sizeof line, "rep_set_status %d %d %d %d %ld %ld %d %d %d %d", r,
                     zvipc_sword(a, 1), zvipc_sword(a, 0), zvipc_sword(a, 2), long(zvipc_sword(a, 7)),
                     long(zvipc_sword(a, 8)), zvipc_sword(a, 6), zvipc_sword(a, 3), zvipc_sword(a, 4),
                     zvipc_sword(a, 5));
            zavivuipc__write_to_mgtpipe(line, int(strlen(line)));
            break;
        case REPL_DONE:
            // Only a mode (word 1) of zero produces a replica_fin line, with the vid before the
            // status. Other modes are logged, and both kinds are answered with status 0.
            if (zvipc_word(a, 1) == 0) {
                snprintf(line, sizeof line, "replica_fin %d %d", zvipc_sword(a, 2), zvipc_sword(a, 0));
                zavivuipc__write_to_mgtpipe(line, int(strlen(line)));
            } else {
                tlog_msg(1, "Ignoring replication done: vid:%d, mode:%d, status:%d", zvipc_sword(a, 2),
                         zvipc_sword(a, 1), zvipc_sword(a, 0));
            }
            zvipc_answer_status(a->reqnum, 0);
            break;
        // Can only be REPL_LOG_SETSTATUS, as higher numbers were refused above. Its line carries
        // no request number, so the request is answered here, whereas the get and set status lines
        // pass the number on.
        default:
            snprintf(line, sizeof line, "log_rep_set_status %d %d %d %ld %ld %ld ", zvipc_sword(a, 0),
                     zvipc_sword(a, 1), zvipc_sword(a, 2), long(zvipc_sword(a, 3)), long(zvipc_sword(a, 4)),
                     long(zvipc_sword(a, 5)));
            tlog_msg(3, "Replication upcall handler: REPL_LOG_SETSTATUS %s", line);
            zavivuipc__write_to_mgtpipe(line, int(strlen(line)));
            zvipc_answer_status(a->reqnum, 0);
            break;
    }
}

// Works through the batch in order. The batch must not be empty, because front() and back() are
// read for the closing trace.
void rep_listexec(const std::vector<zavivuipc__args *> &batch) {
    for (const zavivuipc__args *a : batch) rep_one(a);
    tlog_msg(2, "rep_listexec processed requests %lu..%lu", (unsigned long)batch.front()->reqnum,
             (unsigned long)batch.back()->reqnum);
}

}  // namespace

// Only hands the request over; function and size are checked later in rep_one, so the value
// returned here says nothing about whether the arguments were valid.
int pgm_replication(int, zavivuipc__args *args) {
    return zavivuipc__defer_listexec(rep_listexec, args);
}
