// Control FIFO thread: line reader and keyword table.
#include "zavivucntl.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <syslog.h>

#include "bv_sysroot.h"
#include "bvntrace.h"
#include "memmgr.h"
#include "mgt_vdev.h"
#include "mgt_fifo.h"
#include "qlnalias.h"
#include "sanrpc_server.h"
#include "tle_module.h"
#include "tle_runtime.h"
#include "tracelog.h"
#include "vdev_diag.h"
#include "vtl_upcall.h"
#include "zavivuipc.h"
#include "vdev_exec.h"
#include "zv_main.h"

std::atomic<int> IO_CMD_PAUSE_TIMEOUT{60};
void (*zavivucntl_exit_fn)() = zavivu_shutdown_and_exit;

namespace {

constexpr int kLineMax = 512;

// A decimal argument as the commands read it: leading blanks and a sign, up to the first other
// character; no digits give 0. False when the number does not fit lo..hi (the range of the setting,
// or of the field it sets): such a line is refused whole instead of wrapping round.
bool arg_in(const char *p, int64_t lo, int64_t hi, int64_t *out) {
    errno = 0;
    long long v = strtoll(p, nullptr, 10);
    if (errno == ERANGE || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool arg_int(const char *p, int *out) {
    int64_t v;
    if (!arg_in(p, INT_MIN, INT_MAX, &v)) return false;
    *out = int(v);
    return true;
}

// Each command answers false for a value it refuses without a message of its own.
// Level 0 and below are the notices and errors every level writes: a negative level would silence them.
bool cmd_debug(const char *a) {
    int64_t v;
    if (!arg_in(a, 0, INT_MAX, &v)) return false;
    const int n = int(v);
    set_tlog_level(n);
    int old = TracelogOnFlag;
    if (n <= 3) {
        tlog_msg(0, "Setting TracelogOnFlag to 0, old value=%d", old);
        TracelogOnFlag = 0;
    } else {
        tlog_msg(0, "Setting TracelogOnFlag to 1: old value=%d", old);
        TracelogOnFlag = 1;
    }
    return true;
}

// A mask is 32 bits: a negative number is taken as its bit pattern ("mask=-1" sets them all).
bool cmd_mask(const char *a) {
    int64_t n;
    if (!arg_in(a, INT32_MIN, UINT32_MAX, &n)) return false;
    set_tlog_mask(uint32_t(n));
    return true;
}
bool cmd_exit(const char *) {
    zavivucntl_exit_fn();
    return true;
}
bool cmd_thrdnum(const char *) {
    tlog_msg(0, "Total divoza_zaze thrds: %d", int(giThrdCount));
    return true;
}

// A stack size in bytes; 0 leaves the system's default. A size below the smallest stack a thread can
// have would be dropped at every thread creation.
bool cmd_tlestack(const char *a) {
    int64_t n;
    if (!arg_in(a, 0, INT_MAX, &n) || (n != 0 && n < int64_t(PTHREAD_STACK_MIN))) return false;
    tlog_msg(0, "Changing tle thrd stack size from %d to %d", int(giTLEThrdStackSize), int(n));
    giTLEThrdStackSize = int(n);
    return true;
}

// Seconds; 0 gives requests the engine's shortest time-out.
bool cmd_mgttimeout(const char *a) {
    int64_t n;
    if (!arg_in(a, 0, INT_MAX, &n)) return false;
    tlog_msg(0, "Changing mgmt pipe timeout from %d to %d", int(giMgtPipeTimeout), int(n));
    giMgtPipeTimeout = int(n);
    return true;
}

bool cmd_vdevs(const char *) {
    Display_Vdevs();
    return true;
}

bool cmd_last_req(const char *) {
    tlog_msg(0, "............... USER Upcall handled %d upcalls............", int(last_upcall_req));
    return true;
}

bool cmd_vdev(const char *a) {
    int n;
    if (!arg_int(a, &n)) return false;
    tlog_msg(0, "Display vdev %d", n);
    Display_vdev_and_all_rdevs_fromvdev(n);
    return true;
}

bool cmd_mem(const char *) {
    DisplayZavivuUserMemory();
    return true;
}
bool cmd_transport_timeout(const char *a) {
    int n;
    if (!arg_int(a, &n)) return false;
    set_rudp_transport_timeout(n);
    return true;
}
// The limit the command's own message names: a negative one would stop every replication send.
constexpr int kRepCmdsoutMax = 64;
bool cmd_rep_cmdsout(const char *a) {
    int64_t n;
    if (!arg_in(a, 0, kRepCmdsoutMax, &n)) return false;
    set_rep_cmdsout(int(n));
    return true;
}

bool cmd_microscan(const char *a) {
    int n;
    if (!arg_int(a, &n)) return false;
    if (n != 0 && n != 1) {
        tlog_msg(0, "Invalid replication-microscan value %d (0 or 1)", n);
        return true;
    }
    tlog_msg(0, "replication-microscan: old %d new %d", int(replication_microscan), n);
    replication_microscan = n;
    return true;
}

bool cmd_alias_info(const char *) {
    tlog_msg(0, "Get Alias Info");
    test_get_all_alias_info();
    return true;
}

bool cmd_window(const char *a) {
    int n;
    if (!arg_int(a, &n)) return false;
    set_window_size(n);
    return true;
}

// Read as unsigned: a negative value is a large one, refused with the command's own message.
bool cmd_sim_pause(const char *a) {
    int64_t v;
    if (!arg_in(a, INT32_MIN, UINT32_MAX, &v)) return false;
    unsigned n = unsigned(v);
    if (n > 1) {
        tlog_msg(0, "Invalid simulate_pause_timeout value: 1 - simulate timeout; 0 - normal operation");
        return true;
    }
    tlog_msg(0, "simulate_pause_timeout: old %d new %d ", int(simulate_pause_timeout), int(n));
    simulate_pause_timeout = int(n);
    return true;
}

// Seconds; the pause counts them in 10 ms polls, which must fit their int (0 waits without limit).
bool cmd_io_pause(const char *a) {
    int64_t n;
    if (!arg_in(a, 0, INT_MAX / 100, &n)) return false;
    tlog_msg(0, "simulate_pause_timeout: old %d seconds, new %d seconds; default - 60 sec ",
             int(IO_CMD_PAUSE_TIMEOUT), int(n));
    IO_CMD_PAUSE_TIMEOUT = int(n);
    IO_CMD_PAUSE_TIMEOUT_IN_MS = int(n * 100);
    return true;
}

bool cmd_pause(const char *a) {
    int n;
    if (!arg_int(a, &n)) return false;
    if (n < 0)
        tlog_msg(0, "invalid vdev id %d", n);
    else
        pause_vdev(n);
    return true;
}

bool cmd_resume(const char *a) {
    int n;
    if (!arg_int(a, &n)) return false;
    if (n < 0)
        tlog_msg(0, "invalid vdev id %d", n);
    else
        resume_vdev(n);
    return true;
}

// "<vid> [<page> [<hex>]]" for the device's inquiry data. The parser takes the numbers without bounds,
// so the VID and the page are range-checked here first.
bool cmd_inqdata(const char *a) {
    char *end = nullptr;
    errno = 0;
    long long vid = strtoll(a, &end, 10);
    if (end == a || errno == ERANGE || vid < 0 || vid > INT32_MAX) return false;
    const char *rest = end;
    while (*rest == ' ' || *rest == '\t') ++rest;
    if (*rest) {
        errno = 0;
        long long page = strtoll(rest, &end, 10);
        if (end == rest || errno == ERANGE || page < -1 || page > 255) return false;
    }
    brevan_set_inqdata(a);  // its refusals are traced by it
    return true;
}

struct cntl_keyword {
    const char *keyword;
    int skip;  // characters between the keyword and the argument
    bool (*run)(const char *arg);  // false: a value out of range, the line is refused
};

// Matched by prefix, first match wins: the order is part of the syntax.
const cntl_keyword kTable[] = {
    {"debug=", 0, cmd_debug},
    {"mask=", 0, cmd_mask},
    {"exit", 0, cmd_exit},
    {"thrdnum", 0, cmd_thrdnum},
    {"tlestacksize=", 0, cmd_tlestack},
    {"mgttimeout", 1, cmd_mgttimeout},
    {"vdevs", 0, cmd_vdevs},
    {"last_req", 0, cmd_last_req},
    {"vdev=", 0, cmd_vdev},
    {"mem", 0, cmd_mem},
    {"transport-timeout", 1, cmd_transport_timeout},
    {"replication-cmdsout", 1, cmd_rep_cmdsout},
    {"replication-microscan", 1, cmd_microscan},
    {"alias-info", 0, cmd_alias_info},
    {"window-size", 1, cmd_window},
    {"simulate_pause_timeout", 1, cmd_sim_pause},
    {"io_pause_timeout", 1, cmd_io_pause},
    {"pausevdev=", 0, cmd_pause},
    {"resumevdev=", 0, cmd_resume},
    {"inqdata", 1, cmd_inqdata},
};

// One line from the FIFO into line (NUL-terminated); its length (0 for an ignored overlong line), or a
// negative error when the FIFO cannot be read any more.
int read_line(mgt_fifo_reader *r, char *line) {
    memset(line, 0, kLineMax + 1);
    int count = 0;
    bool overflow = false;
    for (;;) {
        int c = mgt_fifo_reader_getchar(r);
        if (c < 0) return c;
        if (c == 0 || c == '\n') break;
        if (count < kLineMax)
            line[count++] = char(c);
        else
            overflow = true;
    }
    if (overflow || count >= kLineMax) {
        tlog_msg(0, "Invalid/overflow command ignored: '%.32s'...", line);
        return 0;
    }
    return count;
}

void *cntl_thread(void *arg) {
    init_tlog("cntl");
    TLEMarkControlFifoThread();
    auto *r = static_cast<mgt_fifo_reader *>(arg);
    char line[kLineMax + 1];
    for (;;) {
        int n = read_line(r, line);
        if (n < 0) {
            tlog_msg(0, "Failed to setup mgtcore pipe (%d)-- abort", n);
            return nullptr;
        }
        if (n == 0) continue;
        zavivucntl_command(line);
    }
}

}  // namespace

void zavivucntl_command(const char *raw) {
    std::string line(raw);
    while (!line.empty() && strchr(" \t\r\n", line.back())) line.pop_back();
    if (line.empty()) return;
    tlog_msg(0, "Rcv'd cmd '%s': size %d", line.c_str(), int(line.size()));
    if (gbEnableDebug == 2)
        syslog(LOG_LOCAL3 | LOG_INFO, "debug information will also written to file ( %s ) ",
               "/tmp/.tledebug.log");
    for (const cntl_keyword &k : kTable) {
        size_t kl = strlen(k.keyword);
        if (line.compare(0, kl, k.keyword) != 0) continue;
        size_t at = kl + size_t(k.skip);
        if (!k.run(at <= line.size() ? line.c_str() + at : ""))
            tlog_msg(0, "Invalid/overflow command ignored: '%.32s'...", line.c_str());
        return;
    }
    if (TLEProcMemWrite(line.c_str(), int(line.size())) == -1) tlog_msg(0, "Unknown command.");
}

int start_mgmt_zavivucntl_pipe() {
    tlog_msg(1, "Starting zavivu pipe");
    // Made before start-up goes on: once the server says it has started, commands may be written to it.
    static mgt_fifo_reader r;
    r.log = tlog_msg;
    int rc = mgt_fifo_reader_open(&r, bv_path("/tmp/.zavivucntl").c_str());
    if (rc < 0) {
        tlog_msg(0, "Failed to setup mgtcore pipe (%d)-- abort", rc);
        return rc;
    }
    return CREATE_THRD(cntl_thread, &r);
}

void dumpall_zavivuuser_state() {
    ProcDumpSummaryToLog();
    Display_Vdevs();
    DisplayZavivuUserMemory();
    test_get_all_alias_info();
    display_kern_scsi_info();
}
