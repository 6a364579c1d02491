// Control FIFO thread: line reader and keyword table.
#include "zavivucntl.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <syslog.h>

#include "bv_sysroot.h"
#include "bvntrace.h"
#include "memmgr.h"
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

// Decimal integer as the commands read it: leading blanks and a sign, up to the first other
// character; no digits give 0.
int arg_int(const char *p) {
    long v = strtol(p, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return int(v);
}

void cmd_debug(const char *a) {
    int n = arg_int(a);
    set_tlog_level(n);
    int old = TracelogOnFlag;
    if (n <= 3) {
        tlog_msg(0, "Setting TracelogOnFlag to 0, old value=%d", old);
        TracelogOnFlag = 0;
    } else {
        tlog_msg(0, "Setting TracelogOnFlag to 1: old value=%d", old);
        TracelogOnFlag = 1;
    }
}

void cmd_mask(const char *a) {
    set_tlog_mask(unsigned(arg_int(a)));
}
void cmd_exit(const char *) {
    zavivucntl_exit_fn();
}
void cmd_thrdnum(const char *) {
    tlog_msg(0, "Total divoza_zaze thrds: %d", int(giThrdCount));
}

void cmd_tlestack(const char *a) {
    int n = arg_int(a);
    tlog_msg(0, "Changing tle thrd stack size from %d to %d", int(giTLEThrdStackSize), n);
    giTLEThrdStackSize = n;
}

void cmd_mgttimeout(const char *a) {
    int n = arg_int(a);
    tlog_msg(0, "Changing mgmt pipe timeout from %d to %d", int(giMgtPipeTimeout), n);
    giMgtPipeTimeout = n;
}

void cmd_vdevs(const char *) {
    Display_Vdevs();
}

void cmd_last_req(const char *) {
    tlog_msg(0, "............... USER Upcall handled %d upcalls............", int(last_upcall_req));
}

void cmd_vdev(const char *a) {
    int n = arg_int(a);
    tlog_msg(0, "Display vdev %d", n);
    Display_vdev_and_all_rdevs_fromvdev(n);
}

void cmd_mem(const char *) {
    DisplayZavivuUserMemory();
}
void cmd_transport_timeout(const char *a) {
    set_rudp_transport_timeout(arg_int(a));
}
void cmd_rep_cmdsout(const char *a) {
    set_rep_cmdsout(arg_int(a));
}

void cmd_microscan(const char *a) {
    int n = arg_int(a);
    if (n != 0 && n != 1) {
        tlog_msg(0, "Invalid replication-microscan value %d (0 or 1)", n);
        return;
    }
    tlog_msg(0, "replication-microscan: old %d new %d", int(replication_microscan), n);
    replication_microscan = n;
}

void cmd_alias_info(const char *) {
    tlog_msg(0, "Get Alias Info");
    test_get_all_alias_info();
}

void cmd_window(const char *a) {
    set_window_size(arg_int(a));
}

void cmd_sim_pause(const char *a) {
    unsigned n = unsigned(arg_int(a));
    if (n > 1) {
        tlog_msg(0, "Invalid simulate_pause_timeout value: 1 - simulate timeout; 0 - normal operation");
        return;
    }
    tlog_msg(0, "simulate_pause_timeout: old %d new %d ", int(simulate_pause_timeout), int(n));
    simulate_pause_timeout = int(n);
}

void cmd_io_pause(const char *a) {
    int n = arg_int(a);
    tlog_msg(0, "simulate_pause_timeout: old %d seconds, new %d seconds; default - 60 sec ",
             int(IO_CMD_PAUSE_TIMEOUT), n);
    IO_CMD_PAUSE_TIMEOUT = n;
    IO_CMD_PAUSE_TIMEOUT_IN_MS = n * 100;
}

void cmd_pause(const char *a) {
    int n = arg_int(a);
    if (n < 0)
        tlog_msg(0, "invalid vdev id %d", n);
    else
        pause_vdev(n);
}

void cmd_resume(const char *a) {
    int n = arg_int(a);
    if (n < 0)
        tlog_msg(0, "invalid vdev id %d", n);
    else
        resume_vdev(n);
}

struct cntl_keyword {
    const char *keyword;
    int skip;  // characters between the keyword and the argument
    void (*run)(const char *arg);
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

void *cntl_thread(void *) {
    init_tlog("cntl");
    tlog_msg(1, "Starting zavivu pipe");
    std::string path = bv_path("/tmp/.zavivucntl");
    mgt_fifo_reader r;
    r.log = tlog_msg;
    int rc = mgt_fifo_reader_open(&r, path.c_str());
    if (rc < 0) {
        tlog_msg(0, "Failed to setup mgtcore pipe (%d)-- abort", rc);
        return nullptr;
    }
    char line[kLineMax + 1];
    for (;;) {
        int n = read_line(&r, line);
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
        k.run(at <= line.size() ? line.c_str() + at : "");
        return;
    }
    if (!TLEProcMemWrite(line.c_str(), int(line.size()))) tlog_msg(0, "Unknown command.");
}

int start_mgmt_zavivucntl_pipe() {
    return CREATE_THRD(cntl_thread, nullptr);
}

void dumpall_zavivuuser_state() {
    ProcDumpSummaryToLog();
    Display_Vdevs();
    DisplayZavivuUserMemory();
    test_get_all_alias_info();
    display_kern_scsi_info();
}
