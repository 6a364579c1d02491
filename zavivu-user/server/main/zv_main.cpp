// Start-up and shutdown order of tapecore and its management entry.
#include "zv_main.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include "brevan_ioctl.h"
#include "brevan_mirror.h"
#include "bv_clock.h"
#include "bv_sysroot.h"
#include "bvntrace.h"
#include "evtmgr.h"
#include "ioctl_registry.h"
#include "kbv_hostsock.h"

void zavivu_start_iscsi();   // zv_iscsi.cpp
#include "memmgr.h"
#include "mgt_ioctl.h"
#include "mgt_vdev.h"
#include "qlnalias.h"
#include "qlnlog.h"
#include "sanrpc_server.h"
#include "rep_client.h"
#include "santp.h"
#include "timer_wheel.h"
#include "tle_drive.h"
#include "tle_phys_export.h"
#include "tle_coalesce_switch.h"
#include "tle_drive_client.h"
#include "tle_locate.h"
#include "tle_mgmt.h"
#include "tle_module.h"
#include "tle_phys.h"
#include "tle_phys_jobs.h"
#include "tle_runtime.h"
#include "tle_store_hooks.h"
#include "tle_vtape.h"
#include "tle_upcalls.h"
#include "tracelog.h"
#include "vdev_diag.h"
#include "vdev_umap.h"
#include "vdev.h"
#include "vdev_teardown.h"
#include "vtl_upcall.h"
#include "zavivucntl.h"
#include "zavivuipc.h"
#include "vdev_exec.h"
#include "zv_util.h"
#include "zv_cmdline.h"

// A program moves a request to the event thread with a user post and its own records in the
// request's user area.
static_assert(sizeof(SANRPC_REQ::user_defined) >= sizeof(saniiio_user_post) + 3 * sizeof(void *) + sizeof(int),
              "a request's user area holds a post, three pointers and an int");

std::atomic<int> bShutdownFlag{0};
CONT_VAR_SEM readNextSem;

namespace {

const char kEventSource[] = "DIVOZA_ZAZE";
// The status of a start that cannot go on, as main's -1 reaches the shell.
constexpr int kExitNotStarted = 255;

// SIGTERM and SIGINT are written here by their handler; the stop thread reads them.
int stop_pipe[2] = {-1, -1};

void record_event(char type, unsigned long id, const char *text, const char *param) {
    QLNLogLock();
    QLNInitEventLog(kEventSource, 0);
    if (param)
        QLNRecordEventText(kEventSource, type, 0, id, text, 1, param);
    else
        QLNRecordEventText(kEventSource, type, 0, id, text, 0);
    QLNReleaseEventLog();
    QLNLogUnlock();
}

// Appends the decimal form of v to buf at *pos without the C library's formatting.
void put_decimal(char *buf, size_t *pos, int v) {
    char tmp[16];
    int n = 0;
    unsigned u = v < 0 ? 0u - unsigned(v) : unsigned(v);
    do {
        tmp[n++] = char('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) buf[(*pos)++] = '-';
    while (n) buf[(*pos)++] = tmp[--n];
}

// Records a stop request; the shutdown itself runs on the stop thread. A request that finds the pipe
// full is one too many anyway.
void StopSigHandler(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t w = write(stop_pipe[1], &b, 1);
    (void)w;
    errno = saved;
}

void install_signals() {
    tlog_msg(1, "Adding Signal handlers for SIGTRAP, SIGABRT, SIGFPE, SIGBUS, SIGSEGV only");
    struct sigaction sa {};
    sa.sa_handler = SigHandler;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTRAP, SIGABRT, SIGFPE, SIGBUS, SIGSEGV}) sigaction(s, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // A service manager's stop runs the orderly shutdown of "exit". Requests made during start-up wait
    // in the pipe until the stop thread starts at its end.
    if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        tlog_msg(0, "no stop pipe (%s): SIGTERM and SIGINT end the process at once", strerror(errno));
        return;
    }
    struct sigaction st {};
    st.sa_handler = StopSigHandler;
    st.sa_flags = SA_RESTART;
    sigemptyset(&st.sa_mask);
    for (int s : {SIGTERM, SIGINT}) sigaction(s, &st, nullptr);
}

void *stop_thread(void *) {
    init_tlog("stop");
    pollfd p{stop_pipe[0], POLLIN, 0};
    unsigned char sig = 0;
    for (;;) {
        if (poll(&p, 1, -1) < 0 && errno != EINTR) return nullptr;
        if (read(stop_pipe[0], &sig, 1) == 1) break;
    }
    tlog_msg(0, "Got signal %d: shutting down", int(sig));
    zavivucntl_exit_fn();
    return nullptr;
}

// One server per system root: two on one set of back-end disks would corrupt them. The lock lives as
// long as the process; the kernel releases it at any exit. 0, or -1 when it cannot be had.
int take_root_lock() {
    std::string path = bv_path("/var/run/tapecore.lock");
    bv_mkparents(path);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        tlog_msg(TLOG_ERROR, "Cannot open %s: %s; not started", path.c_str(), strerror(err));
        zv_fatal_open(path.c_str(), err);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char buf[32] = {};
        ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
        long holder = n > 0 ? strtol(buf, nullptr, 10) : 0;
        tlog_msg(TLOG_ERROR, "tapecore pid %ld already serves this system root (%s held); not started", holder,
                 path.c_str());
        std::string root = bv_root().empty() ? "/" : bv_root();
        zv_fatal("%s is in use by pid %ld", root.c_str(), holder);
        close(fd);
        return -1;
    }
    char pid[32];
    int len = snprintf(pid, sizeof pid, "%ld\n", long(getpid()));
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid, size_t(len), 0) != len)
        tlog_msg(0, "Cannot write the pid into %s: %s", path.c_str(), strerror(errno));
    return 0;  // the descriptor stays open for the life of the process
}

// What made the server module's start fail, for the start-up's last word.
char init_failure[160];

void note_init_failure(const char *what, int rc) {
    const char *name = rc < 0 ? strerrorname_np(-rc) : nullptr;
    if (name)
        snprintf(init_failure, sizeof init_failure, "%s %d (%s, %s)", what, rc, name, strerror(-rc));
    else
        snprintf(init_failure, sizeof init_failure, "%s %d", what, rc);
}

int init_module_failed(const char *event_text, const char *fmt, int rc) {
    char code[16];
    snprintf(code, sizeof code, "%d", rc);
    record_event('E', 1008, event_text, code);
    tlog_msg(0, fmt, rc);
    note_init_failure(event_text, rc);
    SANRPC_Shutdown(nullptr);
    brevan_vdevexec_shutdown();
    shutdown_attachments();
    return 1;
}

// The disk emulation answers INQUIRY from the pages the management codes stored.
const uint8_t *stored_inquiry_page(brevan_vDevice *svdp, int code) {
    return locate_inqdata_page(svdp, code);
}

void get_callback_pid_logged() {
    long pid = get_callback_pid();
    tlog_msg(1, "init_module, callback_pid=%ld", pid);
}

// Every device in increasing id order.
template <class F>
void for_each_vdev(F f) {
    for (brevan_vDevice *v = enumerate_vdev(0); v; v = enumerate_vdev(uint32_t(v->vdev))) {
        if (!f(v)) break;
    }
}

// Commands the hosts sent before the stop end with their own result before their devices go: from
// here on new ones are refused as by a device shutting down, and those in the server are given as long
// as a pause waits for them (IO_CMD_PAUSE_TIMEOUT; 0 without limit). Commands a paused device holds
// are not waited for.
void drain_commands() {
    for_each_vdev([](brevan_vDevice *v) {
        v->shutting_down = 1;
        return true;
    });
    auto outstanding = [] {
        int n = 0;
        for_each_vdev([&n](brevan_vDevice *v) {
            n += v->exec_cmdsout.load() - v->exec_cmdsqueued.load();
            return true;
        });
        return n;
    };
    int n = outstanding();
    if (n <= 0) return;
    tlog_msg(0, "cleanup_module, waiting for %d outstanding commands", n);
    const int limit = IO_CMD_PAUSE_TIMEOUT_IN_MS;
    for (int polls = 0; (n = outstanding()) > 0; ++polls) {
        if (limit && polls >= limit) {
            tlog_msg(0, "cleanup_module, %d commands still outstanding, shutting down anyway", n);
            return;
        }
        bv_sleep_ms(IO_CMD_PAUSE_POLL_MS);
    }
    tlog_msg(0, "cleanup_module, outstanding commands done");
}

// What a drive whose writes do not drain leaves in the trace: the kernel's state, both devices and
// the emulation's diagnostics of the tape and the drive.
void dump_write_drain(int drive, int tape) {
    display_kern_scsi_info();
    Display_vdev_and_all_rdevs_fromvdev(drive);
    Display_vdev_and_all_rdevs_fromvdev(tape);
    char line[32];
    int n = snprintf(line, sizeof line, "dt=%d", tape);
    TLEProcMemWrite(line, n);
    n = snprintf(line, sizeof line, "dd=%d", drive);
    TLEProcMemWrite(line, n);
}

}  // namespace

void SigHandler(int sig) {
    if (sig == SIGABRT) return;
    char line[64];
    size_t n = 0;
    const char head[] = "GOT SIGNAL ";
    memcpy(line, head, sizeof head - 1);
    n = sizeof head - 1;
    put_decimal(line, &n, sig);
    line[n++] = '\n';
    tlog_write_signal_safe(line, n);
    abort();
}

int mgtcmd_callback(int function_code, void *buffer, int buffer_length) {
    if (function_code > 99) return TLEioctl(function_code, buffer, buffer_length);
    if (function_code >= 1) return brevan_ioctl(function_code, buffer, buffer_length);
    tlog_msg(0, "mgtcmd_callback, Invalid cmd %d", function_code);
    return -1;
}

int processZAVIVUCmd(ioctllib_msg *cmd) {
    if (!cmd) {
        tlog_msg(0, "processZAVIVUCmd: CMD IS NULL");
        return -22;
    }
    if (atomic_read(&gShutDownInitiated) > 0) {
        tlog_msg(1, "ZAVivuHandler: Shutdown initiated CmdId=%d", cmd->function_code);
        return -995;
    }
    return mgtcmd_callback(cmd->function_code, cmd->buffer, cmd->buffer_length);
}

int processTLECmd(ioctllib_msg *cmd) {
    if (!cmd) {
        tlog_msg(0, "processTLECmd: CMD IS NULL");
        return -22;
    }
    if (atomic_read(&gShutDownInitiated) > 0) {
        tlog_msg(1, "TleHandler: Shutdown initiated CmdId=%d", cmd->function_code);
        return -995;
    }
    return TLEMgmtCmdHandler(cmd->buffer, cmd->function_code);
}

int ioctl_vtltest(int cmd, void *arg, int length) {
    return TLEioctl(cmd, arg, length);
}

void TraceOutputFunc(const char *line) {
    std::string s(line ? line : "");
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    tlog_msg(0, "%s", s.c_str());
}

// The calls of lower layers into higher ones go through hooks the lower layers own; they are set here,
// before anything starts.
void set_layer_hooks() {
    vtl_upcall_set_launcher(launch_thread);
    umap_install_hooks();
    rep_client_install_hooks();
    mirror_install_hooks();
    TLEInstallDriveEmulation();
    TLEInstallMgmtChannel();
    TLEInstallPhysExport();
    // The repository store's tape-location notices and tape deletions go to the management side.
    static const tle_store_hooks store_hooks = {TapeLocUpCall, V_DeleteTape};
    TLESetStoreHooks(&store_hooks);
    static const tle_job_hooks job_hooks = {TapeDelayedDeleteUpCall, JobUpCall, ImportExportFailureUpCall};
    TLESetJobHooks(&job_hooks);
    static const tle_job_daemon_hooks daemon_hooks = {
        CheckCoalescing,
        [](const char *sBarCode) -> uint32_t {
            PVIRTUAL_TAPE t = V_LocateTapeFromBarCode(nullptr, sBarCode);
            return t && t->bTapeCaching ? t->VID : 0;
        },
        JobCompleteUpCall};
    TLESetJobDaemonHooks(&daemon_hooks);
    TLESetDrainDumpHook(dump_write_drain);
    TLESetWholeStateDumpHook(dumpall_zavivuuser_state);
}

int base_init_module() {
    tlog_msg(0, "Initialize Memmgr");
    qln_memmgr_init();
    tlog_msg(0, "Start Evtmgr");
    qln_startup_evtmgr();
    tlog_msg(0, "Start Linux Timer");
    start_linux_timer();
    return 0;
}

void base_cleanup_module() {
    tlog_msg(0, "Stop Linux Timer");
    stop_linux_timer();
    tlog_msg(0, "Stop Evtmgr");
    qln_shutdown_evtmgr();
    tlog_msg(0, "DeInitialize Memmgr");
    qln_memmgr_deinit();
}

int main_init_module() {
    tlog_msg(3, "Enter LinuxMain: init modules");
    tlog_msg(0, "In LinuxMain: Start SANRPC");
    int rc = SANRPC_Init_Server();
    if (rc != 0 && rc != -1001) {
        tlog_msg(0, "init_module, Cannot Initialize SANRPC: %d", rc);
        note_init_failure("Cannot Initialize SANRPC", rc);
        return 1;
    }
    tlog_msg(2, "In LinuxMain: Start vdevexec module");
    brevan_vdevexec_startup();
    vdisk_set_inquiry_source(stored_inquiry_page);
    tlog_msg(1, "In LinuxMain: santp_startup");
    santp_set_shutdown_flag(&bShutdownFlag);
    rc = santp_startup();
    if (rc != 0)
        return init_module_failed("Cannot Listen SANRPC",
                                  "init_module, Cannot Listen: santp_startup FAILED %d", rc);
    tlog_msg(1, "In LinuxMain: SANRPCListen: SANREP_PROGRAM=%u ", SANREP_PROGRAM);
    rc = SANRPCListen(SANREP_PROGRAM, brevan_replication_callback);
    if (rc != 0)
        return init_module_failed("Cannot Listen SANREP",
                                  "init_module, Cannot Listen: SANRPCListen FAILED %d", rc);
    get_callback_pid_logged();
    tlog_msg(2, "In LinuxMain: Init All Tables ");
    brevan_init_table();
    tlog_msg(2, "In LinuxMain: Register All MgtCore Cmd Callbacks ");
    register_all_ioctl_callback();
    if (qlnbase_debug_level >= 0) {
        SioTraceMask = 0xFFFFFFFFu;
        TraceWantLinefeed = 1;
        TraceSetOutputFunction(TraceOutputFunc);
    } else {
        TraceSetOutputFunction(nullptr);
    }
    brevan_rdev_startup();
    tlog_msg(0, "Start replication modules ");
    brevan_repserver_startup();
    tlog_msg(1, "call init_lzo  from init_module");
    init_lzo();
    tlog_msg(2, "In LinuxMain: Init Mirror ");
    brevan_init_mirror();
    tlog_msg(2, "Exit LinuxMain ");
    return 0;
}

void main_cleanup_module() {
    bool failed = false;
    record_event('I', 1014, "Brevan Server is shutting down", nullptr);
    tlog_msg(0, "cleanup_module : shut down all vdevs");
    drain_commands();
    for_each_vdev([](brevan_vDevice *v) {
        brevan_process_shutdown_vdev(v->vdev);
        return true;
    });
    brevan_save_umap();
    bShutdownFlag = 1;
    for_each_vdev([](brevan_vDevice *v) {
        v->shutting_down = 1;
        return true;
    });
    tlog_msg(2, "cleanup_module, calling SANRPCStopListening (SANSCSI)");
    int rc = santp_shutdown();
    if (rc != 0) {
        tlog_msg(0, "cleanup_module, SANRPCStopListening(SANSCSI) returns %d", rc);
        tlog_msg(
            0, "cleanup_module, Unable to shutdown brevan server, because SANRPCStopListening failed, rc: %u",
            unsigned(rc));
        failed = true;
    }
    brevan_save_umap();
    for_each_vdev([](brevan_vDevice *v) {
        brevan_mirror *m = v->mirrorDev;
        if (!m) return true;
        if (m->control_dev) {
            tlog_msg(3, "cleanup_module, shut down mirrors %d", v->vdev);
            brevan_mirror_shutdown(m);
        } else {
            tlog_msg(0, "cleanup_module, mirror %d was incomplete", v->vdev);
        }
        return true;
    });
    tlog_msg(0, "cleanup_module");
    deregister_all_ioctl_callback();
    // Cleaning a device up may take it out of the collection: find the next one first.
    for (brevan_vDevice *v = enumerate_vdev(0); v;) {
        brevan_vDevice *next = enumerate_vdev(uint32_t(v->vdev));
        tlog_msg(0, "Cleaning up vdev=%d", v->vdev);
        brevan_cleanup_vdev(v);
        v = next;
    }
    for (int i = 0; i < 100 && rep_upcall_cmdsout != 0; ++i) brevan_sleep(100);
    tlog_msg(2, "cleanup_module, turn off TraceSetOutputFunction()");
    if (qlnbase_debug_level >= 0) TraceSetOutputFunction(nullptr);
    tlog_msg(2, "cleanup_module, calling SANRPCStopListening(SANREP)");
    rc = SANRPCStopListening(SANREP_PROGRAM);
    if (rc != 0) {
        tlog_msg(0, "cleanup_module, SANRPCStopListening(SANREP) returns %d", rc);
        tlog_msg(
            0, "cleanup_module, Unable to shutdown brevan server, because SANRPCStopListening failed, rc: %u",
            unsigned(rc));
        failed = true;
    }
    shutdown_attachments();
    tlog_msg(3, "cleanup_module, calling SANRPC_Shutdown()");
    rc = SANRPC_Shutdown(nullptr);
    if (rc != 0) {
        tlog_msg(0, "cleanup_module, SANRPC_Shutdown() returns %d", rc);
        tlog_msg(0,
                 "cleanup_module, Unable to shutdown brevan server, because SANRPC_Shutdown failed, rc: %u",
                 unsigned(rc));
        failed = true;
    }
    brevan_rdev_cleanup();
    brevan_vdevexec_shutdown();
    brevan_deinit_mirror();
    cleanup_lzo();
    brevan_repserver_cleanup();
    if (!failed) tlog_msg(0, "Brevan Server is shutdown successfully");
}

void zavivu_shutdown_sequence() {
    tlog_msg(0, "<<< Cleaning up TLE >>>>");
    TLECleanupModule();
    tlog_msg(0, "<<< Cleaning up usermode zavivu >>>");
    shutdown_in_progress = 1;
    main_cleanup_module();
    tlog_msg(0, "<<< Cleaning up qlnalias and upcall >>>");
    shutdown_qlnalias();
    vtl_upcall_shutdown(nullptr);
    vtl_ioctl_shutdown();
    // The control device's shutdown ends the upcall thread's fetch; let it finish before the exit.
    if (!vtl_upcall_wait_end(2000, nullptr)) tlog_msg(0, "upcall thread did not end in time");
    base_cleanup_module();
    tlog_msg(0, "<<<<< Exiting Cleanup >>>>>");
}

void zavivu_shutdown_and_exit() {
    // "exit" and a stop signal may meet: the shutdown runs once and ends the process.
    static std::atomic<bool> started{false};
    if (started.exchange(true)) {
        tlog_msg(0, "shutdown already under way");
        for (;;) pause();
    }
    zavivu_shutdown_sequence();
    // Other threads still run: static destructors must not, so the process ends without them. Trace
    // and event lines are written with write(2) as they come, so nothing is left buffered.
    fflush(nullptr);
    _exit(0);
}

int zavivu_main(int argc, char **argv) {
    int rc = zv_command_line(argc, argv);
    if (rc >= 0) return rc;
    init_tlog("main");
    if (zv_check_settings() != 0) return -1;
    if (take_root_lock() != 0) return -1;
    tlog_open_for_signals();
    tlog_msg(3, "USERMODE STRUCT SIZES: bufdesc=%d brevan_rDevice=%d cmdres=%d",
             int(sizeof(brevan_bufferdesc)), int(sizeof(brevan_rDevice)), int(sizeof(brevan_command_result)));
    install_signals();
    set_layer_hooks();
    if (brevan_ctl_open() != 0) {
        zv_fatal_open(bv_path(KBV_CTL_DEVICE).c_str(), errno);
        return -1;
    }
    // The kernel stand-in's channel for host processes outside this one (test equipment).
    kbv_hostsock_start();
    zavivu_start_iscsi();
    tlog_msg(0, "Starting Initialize TLE, ZAVivu Modules");
    base_init_module();
    const bool fifo_ok = start_mgmt_zavivucntl_pipe() == 0;
    tlog_msg(0, "Start ZAVIVU IPC Module");
    init_zavivuipc();
    tlog_msg(0, "Start QLN Upcall Module ");
    init_vtl_upcallcall();
    tlog_msg(0, "Start QLN Alias Module ");
    startup_qlnalias();
    // Without the server module every I/O-core code would be refused and no host served: a server that
    // says it started would only hide the fault.
    if (main_init_module() != 0) {
        tlog_msg(TLOG_ERROR, "The server module did not start: %s; not started", init_failure);
        zv_fatal("the server module did not start: %s; not started", init_failure);
        unlink(bv_path("/tmp/.zavivucntl").c_str());
        fflush(nullptr);
        _exit(kExitNotStarted);
    }
    startTLEModule();
    tlog_msg(0, "Start IOCTL Lib for mgtcore IPC ");
    const bool socket_ok = init_mgtcmd(processZAVIVUCmd, processTLECmd) == 0;
    if (!socket_ok) tlog_msg(TLOG_ERROR, "init_mgtcmd failed: %s", strerror(errno));
    tlog_msg(0, "Starting  TLEModule ");
    init_main();
    setTleStarted(1);
    errno = 0;
    if (nice(-10) == -1 && errno != 0) tlog_msg(0, "nice(-10) refused: %s", strerror(errno));
    tlog_msg(0, "Completed Initialize TLE, ZAVivu Modules");
    zv_notify_ready(socket_ok, fifo_ok);
    if (stop_pipe[0] >= 0 && CREATE_THRD(stop_thread, nullptr) != 0)
        tlog_msg(0, "no stop thread: SIGTERM and SIGINT are not served");
    cvsem_init(&readNextSem);
    pthread_mutex_lock(&readNextSem.mutex);
    tlog_msg(3, "#######waiting on cond#############");
    while (!readNextSem.done) pthread_cond_wait(&readNextSem.convar, &readNextSem.mutex);
    pthread_mutex_unlock(&readNextSem.mutex);
    brevan_ctl_close();
    return 0;
}
