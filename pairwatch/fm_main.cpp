/*
 * Turns one command line into a status report, a stop, or a running heartbeat daemon. The pid of a
 * running monitor is looked up first, and the options then set globals that decide how far the run
 * goes. Status and stop return before the daemon step, while a start loads the configuration,
 * detaches and stays in FailoverModule until that returns. Configuration errors are met before
 * detaching, so they end the command with status 1.
 */
#include "fm_main.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "bvntrace.h"
#include "corelink.h"
#include "fm_child.h"
#include "fm_config.h"
#include "fm_daemon.h"
#include "fm_events.h"
#include "fm_failover.h"
#include "fm_globals.h"
#include "fm_health.h"
#include "fm_trace.h"
#include "qlnxml.h"

unsigned char *pLocalHealth;

namespace {

constexpr int kStopPollSec = 1;

[[noreturn]] void usage() {
    fprintf(stderr, "\nUsage: %s <brevan ip address> [-dksfnr]\n", cmdname);
    exit(1);
}

// Prefix match, so "-f" followed by more text still counts as -f; -d, -k and -s must match
// exactly.
bool starts(const char *arg, const char *opt) {
    return strncmp(arg, opt, strlen(opt)) == 0;
}

void read_options(int argc, char **argv) {
    if (argc < 1) usage();
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "-d") == 0) {
            debug++;
        } else if (strcmp(a, "-k") == 0 || starts(a, "-n")) {
            killrunningfm = 1;
        } else if (strcmp(a, "-s") == 0) {
            rpt_status = 1;
        } else if (starts(a, "-f")) {
            forceStart = 1;
        } else if (starts(a, "-r")) {
            setRecover = 1;
        } else {
            usage();
        }
    }
}

// Returns early when there is no pid or the signal fails; otherwise it blocks, with no time limit,
// until the process is gone.
void stop_running(pid_t pid) {
    if (pid <= 0) {
        fprintf(stderr, "ERROR: pairwatch not currently running.\n");
        return;
    }
    // Logged before the signal, so a failed kill leaves this event followed by FM_EV_STOP_FAILED.
    fm_event(FM_EV_STOPPED);
    if (kill(pid, SIGTERM) != 0) {
        fprintf(stderr, "ERROR: Could not kill pid %d", int(pid));
        fm_event(FM_EV_STOP_FAILED);
        return;
    }
    // Cancels any pending alarm so that SIGALRM cannot cut the wait short.
    alarm(0);
    while (fm_monitor_alive(pid)) fm_sleep_sec(kStopPollSec);
}

void set_cmdname(char *argv0) {
    const char *slash = strrchr(argv0, '/');
    const char *base = slash ? slash + 1 : argv0;
    snprintf(cmdname, sizeof cmdname, "%s", base);
    // Source and target lie in the same string and may overlap, hence memmove; the extra byte
    // carries the terminator.
    if (slash) memmove(argv0, base, strlen(base) + 1);
}

}  // namespace

int fm_main(int argc, char **argv) {
    tlog_set_program("pairwatch");
    fm_read_environment();
    // A write to a pipe or socket whose reader has gone then fails with EPIPE instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);

    pid_t pid = fm_running_pid();

    if (argc >= 1 && argv[0] != nullptr) set_cmdname(argv[0]);
    nHbInterval = 0;
    szPrimary[0] = szSecondary[0] = '\0';
    ipCount = 0;
    fm_read_log_size();

    char home[512];
    if (XML_BREVAN_HOME_DIR(home, sizeof home) == nullptr || home[0] != '/') {
        fprintf(stderr, "%s: the product home is not an absolute path\n", cmdname);
        return 1;
    }

    pLocalHealth = SMGetHealthRec();
    if (pLocalHealth != nullptr) {
        current_dbg_level = pLocalHealth[FMH_DEBUG_LEVEL];
        set_tlog_level(current_dbg_level);  // the few lines sent to the trace library follow it too
        // Tested before the options are read, so this flag blocks status and stop as well as a
        // start.
        if (pLocalHealth[FMH_SM_FLAGS] & FMH_FM_REBOOT) {
            fprintf(stderr, "ERROR: System Need to be REBOOT!!.\n");
            return 1;
        }
    }

    read_options(argc, argv);

    // With -f or -r the run carries on after the stop and becomes the new monitor, its flag still
    // set.
    if (forceStart || setRecover || killrunningfm) stop_running(pid);

    if (killrunningfm) {
        if (GetFailoverInfo(0) != 0) {
            fprintf(stderr, "...\n");
            return 1;
        }
        // A recorded state of 2 is a takeover, which is given back here because the stopped daemon
        // no longer can.
        if (GetPrevFoStateEx() == 2) CancelFailover(nullptr, nullptr, 1);
        return 0;
    }
    if (rpt_status) {
        if (pid > 0)
            printf("%s OK [pid %d et al] is running...\n", cmdname, int(pid));
        else
            printf("%s is stopped. No process\n", cmdname);
        return 0;
    }

    szPrimary[0] = szSecondary[0] = '\0';
    if (GetFailoverInfo(0) != 0) return 1;
    if (!IsBackupFileExisted(0) && FailoverInit() != 0) {
        if (debug) printf("fail to create backup files\n");
        fm_event(FM_EV_MISSING_PRIMARY_INFO);
        return 1;
    }
    if (debug) fm_print_settings();

    make_daemon();

    // The name must be built after make_daemon so that it carries the daemon's own pid.
    snprintf(pipename, sizeof pipename, FM_STATUS_FIFO_FMT, long(getpid()));
    // A failure here is only traced; the heartbeat loop still runs.
    if (pipe_ref_cnt++ == 0 && init_mgtstatus(pipename) != 0)
        myprinttrace("init_mgtstatus(%s) errno = %d", pipename, errno);

    FailoverModule();

    if (debug) printf("%s: MonitorHealth() exit\n", cmdname);
    myprinttrace("%s: MonitorHealth() exit\n", cmdname);
    if (--pipe_ref_cnt == 0) cleanup_mgtstatus(pipename);
    return 0;
}
