// Runs the tapecore program on a private system root and stops it through its control FIFO.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
#include <poll.h>
#include <vector>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "brevan_mgt_records.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "corelink.h"
#include "kbv_hostsock.h"

namespace {

class tapecore_binary : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(root.sub("/etc/san.xml"))
            << "<?xml version=\"1.0\"?>\n<san>\n<kernel timer_tick_ms=\"500\" fetch_wake_ms=\"1000\" "
               "workers=\"2\"/>\n"
               "<adapter host=\"1\" driver=\"fc\"><line>FC</line></adapter>\n"
               "<disk name=\"arr0\" backing=\"/var/san/arr0.img\" vendor=\"ARRAYCO\" product=\"LUN\" "
               "revision=\"0100\" "
               "serial=\"A1\" capacity=\"8M\" guid=\"6a0b1c2d3e4f50617283940a1b2c3d4e\">\n"
               "<path adapter=\"1\" channel=\"0\" id=\"0\" lun=\"0\"/></disk>\n</san>\n";
        std::string tree = bvtest_binary_dir() + "/tools/san-tree/san-tree";
        ASSERT_EQ(0, system((tree + " --root " + root.path() + " >/dev/null").c_str()));
    }
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Starts a tapecore on the root with extra NAME=VALUE settings; its pid.
    static pid_t spawn(const std::vector<std::string> &env = {}) {
        pid_t p = fork();
        if (p == 0) {
            for (const std::string &e : env) putenv(strdup(e.c_str()));
            std::string bin = bvtest_binary_dir() + "/zavivu-user/server/tapecore";
            execl(bin.c_str(), "tapecore", nullptr);
            _exit(127);
        }
        return p;
    }
    void start(const std::vector<std::string> &env = {}) {
        pid = spawn(env);
        ASSERT_GE(pid, 0);
    }
    void start_and_wait(const std::vector<std::string> &env = {}) {
        size_t from = trace().size();
        start(env);
        ASSERT_TRUE(wait_trace("Completed Initialize TLE, ZAVivu Modules", from));
    }
    // A tool of the build tree with its arguments; its exit status.
    static int tool(const std::string &cmdline) {
        return WEXITSTATUS(system((bvtest_binary_dir() + "/tools/" + cmdline + " >/dev/null").c_str()));
    }
    std::string trace() { return bvtest_read_file(root.sub("/var/log/brevan/tapecore.trace")); }
    // Real waits for another process, bounded: the server's own clocks are not involved.
    bool wait_trace(const std::string &text, size_t from = 0) {
        for (int i = 0; i < 1000; ++i) {
            std::string t = trace();
            if (t.size() > from && t.find(text, from) != std::string::npos) return true;
            usleep(10000);
        }
        return false;
    }
    static int wait_exit_of(pid_t p) {
        int st = -1;
        for (int i = 0; i < 2000; ++i) {
            if (waitpid(p, &st, WNOHANG) == p) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            usleep(10000);
        }
        return -1;
    }
    int wait_exit() {
        int rc = wait_exit_of(pid);
        if (rc != -1) pid = -1;
        return rc;
    }
    void send(const std::string &text) {
        std::string cmd = "printf '%s' '" + text + "' > " + root.sub("/tmp/.zavivucntl");
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    static bool in_order(const std::string &t, const std::vector<std::string> &lines) {
        size_t at = 0;
        for (auto &l : lines) {
            at = t.find(l, at);
            if (at == std::string::npos) {
                ADD_FAILURE() << "missing or out of order: " << l;
                return false;
            }
        }
        return true;
    }
    BvTestSysroot root;
    pid_t pid = -1;
};

TEST_F(tapecore_binary, StartsInOrderAnswersTheFifoAndStopsOnExit) {
    start();
    ASSERT_TRUE(wait_trace("Completed Initialize TLE, ZAVivu Modules"));
    EXPECT_TRUE(in_order(
        trace(), {"[main] NTC Starting Initialize TLE, ZAVivu Modules", "Initialize Memmgr", "Start Evtmgr",
                  "Start Linux Timer", "Start ZAVIVU IPC Module", "Start QLN Upcall Module ",
                  "Start QLN Alias Module ", "In LinuxMain: Start SANRPC", "Start IOCTL Lib for mgtcore IPC ",
                  "Starting  TLEModule ", "Completed Initialize TLE, ZAVivu Modules"}));
    struct stat st;
    ASSERT_EQ(0, lstat(root.sub("/tmp/.zavivucntl").c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    {
        // The SAN RPC server holds UDP 11577 of the instance's address.
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(11577);
        inet_pton(AF_INET, getenv("BVBINDADDR"), &a.sin_addr);
        EXPECT_NE(0, bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a));
        EXPECT_EQ(EADDRINUSE, errno);
        close(s);
        // The replication program is served there: procedure 0 is none of its procedures.
        std::string call = bvtest_binary_dir() + "/tools/sanrpc-echo/sanrpc-echo call --to " +
                           getenv("BVBINDADDR") + ":11577 --program 542265427 --proc 0 --time-limit 20";
        FILE *p = popen(call.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[256] = {}, rest[256];
        EXPECT_NE(fgets(line, sizeof line, p), nullptr);
        while (fgets(rest, sizeof rest, p)) {
        }
        EXPECT_EQ(0, pclose(p));
        EXPECT_EQ(std::string(line), "rpc status 3 calls 1 of 1\n");
    }

    send("debug=5\n" + std::string(600, 'x') + "\nthrdnum\nfoo\nvdev=99\npausevdev=-1\n");
    ASSERT_TRUE(wait_trace("invalid vdev id -1"));
    std::string t = trace();
    EXPECT_NE(std::string::npos,
              t.find("Invalid/overflow command ignored: '" + std::string(32, 'x') + "'..."));
    EXPECT_NE(std::string::npos, t.find("[cntl] NTC Total divoza_zaze thrds: "));
    EXPECT_NE(std::string::npos, t.find("Unknown command."));
    EXPECT_NE(std::string::npos, t.find("Cant locate vdev=99\n"));
    EXPECT_EQ(std::string::npos, t.find("Rcv'd cmd 'xxxx"));

    // The response FIFO's reader logs a record (a flush) at the level just set.
    std::string flush = "printf '\\010\\0\\0\\0\\004\\0\\0\\0' > " + root.sub("/tmp/.zavivuipc");
    ASSERT_EQ(0, system(flush.c_str()));
    ASSERT_TRUE(wait_trace("[ipc] INF Detected msg end at index=7 cmdsize=8"));

    // A management command from another process is served before the stop.
    ioctl_one_word level{5};
    setenv("BVROOT", root.path().c_str(), 1);
    EXPECT_EQ(0, exec_mgtcmd(1, &level, sizeof level));

    send("exitfoo\n");
    EXPECT_EQ(0, wait_exit());
    t = trace();
    EXPECT_TRUE(in_order(t, {"<<< Cleaning up TLE >>>>", "<<< Cleaning up usermode zavivu >>>",
                             "cleanup_module : shut down all vdevs",
                             "<<< Cleaning up qlnalias and upcall >>>", "<<<<< Exiting Cleanup >>>>>"}));
    EXPECT_NE(std::string::npos, t.find("[eventd] NTC zavivu_evt_master is running"));
    for (const char *thr : {"[main]", "[cntl]", "[upcalld]", "[eventd]", "[ipc]"})
        EXPECT_NE(std::string::npos, t.find(thr)) << thr;
    std::string ev = bvtest_read_file(root.sub("/var/log/brevan/events.log"));
    EXPECT_NE(std::string::npos, ev.find("DIVOZA_ZAZE\tI\t0\t1014\tBrevan Server is shutting down\t0"));
}

TEST_F(tapecore_binary, MissingControlDeviceEndsWithMinusOne) {
    ASSERT_EQ(0, unlink(root.sub("/dev/kbvioctl").c_str()));
    start();
    EXPECT_EQ(255, wait_exit());
    EXPECT_NE(std::string::npos, trace().find("Failed to open /dev/kbvioctl. Err="));
    struct stat st;
    EXPECT_NE(0, lstat(root.sub("/tmp/.zavivucntl").c_str(), &st));
}

// A start whose SAN RPC port is taken ends with the lock refusal's status, after the failure's event
// and trace lines, before the completion line, with the cause on stderr; nothing is left accepting work.
TEST_F(tapecore_binary, FailedListenEndsTheStartWithItsCause) {
    // The instance's SAN RPC port taken by another socket.
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(11577);
    ASSERT_EQ(inet_pton(AF_INET, getenv("BVBINDADDR"), &a.sin_addr), 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << strerror(errno);
    const std::string err = root.sub("/stderr.txt");
    pid = fork();
    if (pid == 0) {
        if (!freopen(err.c_str(), "w", stderr)) _exit(126);
        std::string bin = bvtest_binary_dir() + "/zavivu-user/server/tapecore";
        execl(bin.c_str(), "tapecore", nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(255, wait_exit());
    close(s);
    std::string ev = bvtest_read_file(root.sub("/var/log/brevan/events.log"));
    // The SCSI-over-RPC target listens first.
    EXPECT_NE(std::string::npos, ev.find("DIVOZA_ZAZE\tE\t0\t1008\tCannot Listen SANRPC\t1\t-98"));
    EXPECT_EQ(std::string::npos, ev.find("Cannot Listen SANREP"));
    const std::string t = trace();
    EXPECT_TRUE(in_order(t, {"init_module, Cannot Listen: santp_startup FAILED -98",
                             "ERR The server module did not start: Cannot Listen SANRPC -98 (EADDRINUSE"}));
    EXPECT_EQ(std::string::npos, t.find("Completed Initialize TLE, ZAVivu Modules"));
    EXPECT_EQ(std::string::npos, t.find("Start IOCTL Lib for mgtcore IPC"));
    const std::string e = bvtest_read_file(err);
    EXPECT_EQ(0u, e.find("tapecore: the server module did not start: Cannot Listen SANRPC -98 (EADDRINUSE, "
                         "Address already in use); not started; trace: "))
        << e;
    struct stat st;
    EXPECT_NE(0, lstat(root.sub("/tmp/.zavivucntl").c_str(), &st)) << "a control FIFO nobody reads";
    setenv("BVROOT", root.path().c_str(), 1);
    uint8_t rec[12] = {};
    EXPECT_GT(0, exec_mgtcmd(30, rec, sizeof rec));
    // The root is free again for the next start.
    start_and_wait();
    send("exit\n");
    EXPECT_EQ(0, wait_exit());
}

const char kG0[] = "6a0b1c2d3e4f50617283940a1b2c3d4e";

// A second server on a live root ends before it touches anything, naming the holder; the first one
// keeps its control FIFO and stops normally.
TEST_F(tapecore_binary, SecondServerOnTheSameRootIsRefused) {
    start_and_wait();
    struct stat before, after;
    ASSERT_EQ(0, lstat(root.sub("/tmp/.zavivucntl").c_str(), &before));
    EXPECT_EQ(std::to_string(pid) + "\n", bvtest_read_file(root.sub("/var/run/tapecore.lock")));
    size_t from = trace().size();
    pid_t second = spawn();
    ASSERT_GT(second, 0);
    EXPECT_EQ(255, wait_exit_of(second));
    std::string t = trace().substr(from);
    EXPECT_NE(std::string::npos,
              t.find("tapecore pid " + std::to_string(pid) + " already serves this system root"));
    EXPECT_EQ(std::string::npos, t.find("USERMODE STRUCT SIZES"));
    EXPECT_EQ(std::string::npos, t.find("Starting Initialize TLE")) << "the second server started up";
    ASSERT_EQ(0, lstat(root.sub("/tmp/.zavivucntl").c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino) << "the control FIFO was made again";
    send("vdev=77\n");
    EXPECT_TRUE(wait_trace("Cant locate vdev=77", from));
    send("exit\n");
    EXPECT_EQ(0, wait_exit());
}

// SIGTERM runs the shutdown of "exit": status 0, event 1014, and the change map saved, so that the
// next start finds it whole on disk instead of building it again.
TEST_F(tapecore_binary, SigtermStopsInOrderAndTheChangeMapComesBackWhole) {
    std::string blocks = root.sub("/blocks");
    {
        std::string b(64 * 512, '\0');
        for (size_t i = 0; i < b.size(); ++i) b[i] = char(i * 13);
        std::ofstream(blocks, std::ios::binary) << b;
    }
    auto set_up = [&] {
        // The trace goes on across the restart: the level's line of this instance, not the last one's.
        size_t mark = trace().size();
        send("debug=1\n");
        ASSERT_TRUE(wait_trace("Setting TracelogOnFlag", mark));
        // A change-map area is 4096 blocks: the array's first ones, the disk behind them.
        ASSERT_EQ(0, tool(std::string("vdiskctl/vdiskctl add-vdisk 1 ") + kG0 + " 4096 10239"));
        ASSERT_EQ(0, tool(std::string("vdiskctl/vdiskctl add-umap 1 ") + kG0 + " 0 4095"));
        ASSERT_EQ(0, tool("vdiskctl/vdiskctl add-client 1 7 3"));
    };
    start_and_wait();
    set_up();
    ASSERT_EQ(0, tool("vdiskctl/vdiskctl write-read 1 7 100 " + blocks));
    ASSERT_EQ(0, kill(pid, SIGTERM));
    EXPECT_EQ(0, wait_exit());
    std::string t = trace();
    EXPECT_TRUE(in_order(t, {"[stop] NTC Got signal 15: shutting down", "<<< Cleaning up TLE >>>>",
                             "cleanup_module : shut down all vdevs",
                             "<<< Cleaning up qlnalias and upcall >>>", "<<<<< Exiting Cleanup >>>>>"}));
    std::string ev = bvtest_read_file(root.sub("/var/log/brevan/events.log"));
    EXPECT_NE(std::string::npos, ev.find("DIVOZA_ZAZE\tI\t0\t1014\tBrevan Server is shutting down\t0"));

    size_t from = trace().size();
    start_and_wait();
    set_up();
    ASSERT_TRUE(wait_trace("high resolution umap found on disk", from));
    t = trace().substr(from);
    EXPECT_EQ(std::string::npos, t.find("need to initialize umap for vdev 1"));
    EXPECT_EQ(std::string::npos, t.find("recovered from low resolution map"));
    send("exit\n");
    EXPECT_EQ(0, wait_exit());
}

// Idle callers of the command IPC beyond the old limit of connections: a management command is
// answered while every one of them is still open (their time-out set far beyond the test).
TEST_F(tapecore_binary, IdleCommandConnectionsHoldUpNoManagementCommand) {
    start_and_wait({"BVMGTCMD_TIMEOUT_MS=600000"});
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) {
        int fd = bvtest_connect_unix(root.sub(CL_SOCKET_PATH));
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
    }
    FILE *p = popen((bvtest_binary_dir() + "/tools/mgtcmd/mgtcmd 30 020000000000000000000000").c_str(), "r");
    ASSERT_NE(nullptr, p);
    char line[256] = {};
    ASSERT_NE(nullptr, fgets(line, sizeof line, p));
    EXPECT_EQ(std::string("result 0\n"), line);
    while (fgets(line, sizeof line, p)) {
    }
    EXPECT_EQ(0, pclose(p));
    int open_still = 0;
    for (int fd : idle) {
        pollfd pf{fd, POLLIN, 0};
        open_still += poll(&pf, 1, 0) == 0;
        close(fd);
    }
    EXPECT_EQ(300, open_still);
    send("exit\n");
    EXPECT_EQ(0, wait_exit());
}

// A trace cap set small: the trace is rotated and keeps the newest lines; host detaches through the
// host channel leave no false "invalid handle" line; an overflowing setting is refused; SIGINT stops
// like SIGTERM.
TEST_F(tapecore_binary, TraceRotatesAtItsCapAndDetachesLeaveNoFalseError) {
    start_and_wait({"BVTRACE_MAX_BYTES=16384"});
    ASSERT_EQ(0, tool(std::string("vdiskctl/vdiskctl add-vdisk 1 ") + kG0 + " 2048 8191"));
    ASSERT_EQ(0, tool("vdiskctl/vdiskctl add-client 1 7 3"));
    for (int i = 0; i < 5; ++i) ASSERT_EQ(0, tool("vdiskctl/vdiskctl inquiry 1 7"));
    std::string lines;
    for (int i = 0; i < 400; ++i) lines += "vdev=" + std::to_string(1000 + i) + "\n";
    send(lines);
    ASSERT_TRUE(wait_trace("Cant locate vdev=1399"));
    // A value past what its setting can hold is refused whole (the sanitizer build would stop on it).
    send("io_pause_timeout 2147483647\n");
    ASSERT_TRUE(wait_trace("Invalid/overflow command ignored: 'io_pause_timeout 2147483647'..."));
    struct stat cur, old;
    ASSERT_EQ(0, stat(root.sub("/var/log/brevan/tapecore.trace").c_str(), &cur));
    ASSERT_EQ(0, stat(root.sub("/var/log/brevan/tapecore.trace.1").c_str(), &old));
    EXPECT_LE(cur.st_size, 16384);
    EXPECT_LE(old.st_size, 16384);
    std::string both = bvtest_read_file(root.sub("/var/log/brevan/tapecore.trace.1")) + trace();
    EXPECT_EQ(std::string::npos, both.find("invalid handle"));
    ASSERT_EQ(0, kill(pid, SIGINT));
    EXPECT_EQ(0, wait_exit());
    EXPECT_NE(std::string::npos, trace().find("Got signal 2: shutting down"));
}

// One writer: WRITE(10)s of 8 blocks at its own LBAs, each block filled with the writer and the write's
// number, until the first one not answered GOOD.
struct writer {
    enum outcome { kGood, kGone, kLost, kOther };
    int id;
    uint32_t base;
    std::vector<outcome> results;
    std::string other;  // what an unexpected answer was
    std::vector<uint8_t> data(int i) const {
        std::vector<uint8_t> d(8 * 512);
        for (size_t k = 0; k < d.size(); ++k) d[k] = uint8_t(id * 31 + i * 7 + k / 512);
        return d;
    }
    uint32_t lba(int i) const { return base + uint32_t(i) * 8; }
};

void put_rw10(uint8_t *cdb, uint32_t lba) {
    uint8_t c[10] = {0x2A, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, 0,
                     8,    0};
    memcpy(cdb, c, 10);
}

// Writes through the host channel while the server stops; every write in the server when the stop
// begins ends GOOD with its data on the backing file, every later one is refused as by a device that is
// gone (ILLEGAL REQUEST 25h) or finds the channel closed.
TEST_F(tapecore_binary, HostWritesDuringExitEndGoodOrRefused) {
    const int port = bvtest_free_tcp_port();
    ASSERT_GT(port, 0);
    start_and_wait();
    const std::string T = "iqn.2024-01.test.tapecore:drain", A = "iqn.1994-05.test.host:drain";
    ASSERT_EQ(0, tool(std::string("vdiskctl/vdiskctl add-vdisk 1 ") + kG0 + " 2048 8191"));
    ASSERT_EQ(0, tool("vdiskctl/vdiskctl add-client 1 7 0x402"));
    ASSERT_EQ(0, tool("vdiskctl/vdiskctl add-client 1 8 3"));
    ASSERT_EQ(0, tool("iscsi-conf/iscsi-conf portal 127.0.0.1 " + std::to_string(port)));
    ASSERT_EQ(0, tool("iscsi-conf/iscsi-conf target " + T + " 7"));
    ASSERT_EQ(0, tool("iscsi-conf/iscsi-conf initiator 7 2 " + A + " -"));
    ASSERT_EQ(0, tool("iscsi-conf/iscsi-conf assign-dev " + T + " 1 0 2"));
    ASSERT_EQ(0, tool("iscsi-conf/iscsi-conf allow " + A + " " + T + " 2"));
    ASSERT_TRUE(wait_trace("iscsi: listening on 127.0.0.1:" + std::to_string(port)));

    const int kHosts = 3;
    std::vector<writer> w;
    for (int i = 0; i <= kHosts; ++i) w.push_back({i, uint32_t(i) * 512, {}, {}});
    std::vector<kbvh_conn> conns(kHosts);
    for (auto &c : conns) {
        ASSERT_EQ(0, kbvh_connect(&c, kbv_hostsock_path()));
        int handle = 0;
        ASSERT_EQ(0, kbvh_attach(&c, 1, 8, 3, &handle));
        ASSERT_GT(handle, 0);
    }
    iscsi_context *s = iscsi_create_context(A.c_str());
    ASSERT_NE(nullptr, s);
    iscsi_set_targetname(s, T.c_str());
    iscsi_set_session_type(s, ISCSI_SESSION_NORMAL);
    iscsi_set_header_digest(s, ISCSI_HEADER_DIGEST_NONE);
    iscsi_set_noautoreconnect(s, 1);
    iscsi_set_timeout(s, 20);
    ASSERT_EQ(0, iscsi_full_connect_sync(s, ("127.0.0.1:" + std::to_string(port)).c_str(), 0))
        << iscsi_get_error(s);
    // The unit attention of the new attachment is taken before the stream.
    for (auto &c : conns) {
        uint8_t tur[6] = {};
        kbvh_answer a;
        ASSERT_EQ(0, kbvh_exec(&c, tur, 6, nullptr, 0, 0, &a));
    }
    if (scsi_task *t = iscsi_testunitready_sync(s, 0)) scsi_free_scsi_task(t);

    // The back-end disk holds its I/O: the first write of every writer stays in the server.
    kbvh_conn ctl;
    ASSERT_EQ(0, kbvh_connect(&ctl, kbv_hostsock_path()));
    uint8_t guid[16];
    for (int i = 0; i < 16; ++i) guid[i] = uint8_t(std::stoi(std::string(kG0 + 2 * i, 2), nullptr, 16));
    int held = -1;
    ASSERT_EQ(0, kbvh_hold(&ctl, guid, true, &held));
    ASSERT_EQ(0, held);

    std::vector<std::thread> threads;
    for (int h = 0; h < kHosts; ++h)
        threads.emplace_back([&, h] {
            writer &me = w[h];
            for (int i = 0; i < 32; ++i) {
                uint8_t cdb[10];
                put_rw10(cdb, me.lba(i));
                std::vector<uint8_t> d = me.data(i);
                kbvh_answer a;
                int rc = kbvh_exec(&conns[h], cdb, 10, d.data(), uint32_t(d.size()), 0, &a);
                if (rc != 0) {
                    me.results.push_back(writer::kLost);
                    return;
                }
                if (a.scsi_status == 0) {
                    me.results.push_back(writer::kGood);
                    continue;
                }
                bool gone = a.scsi_status == 2 && a.sense.size() > 12 && (a.sense[2] & 0xF) == 5 &&
                            a.sense[12] == 0x25;
                me.results.push_back(gone ? writer::kGone : writer::kOther);
                if (!gone) me.other = "status " + std::to_string(a.scsi_status);
                return;
            }
        });
    threads.emplace_back([&] {
        writer &me = w[kHosts];
        for (int i = 0; i < 32; ++i) {
            std::vector<uint8_t> d = me.data(i);
            scsi_task *t =
                iscsi_write10_sync(s, 0, me.lba(i), d.data(), uint32_t(d.size()), 512, 0, 0, 0, 0, 0);
            if (!t) {
                me.results.push_back(writer::kLost);
                return;
            }
            int st = t->status;
            bool gone = st == SCSI_STATUS_CHECK_CONDITION && t->sense.key == SCSI_SENSE_ILLEGAL_REQUEST &&
                        (t->sense.ascq >> 8) == 0x25;
            scsi_free_scsi_task(t);
            if (st == SCSI_STATUS_GOOD) {
                me.results.push_back(writer::kGood);
                continue;
            }
            me.results.push_back(gone ? writer::kGone : writer::kOther);
            if (!gone) me.other = "status " + std::to_string(st);
            return;
        }
    });

    // Every writer's first write is in the server before the stop.
    auto in_server = [&] {
        size_t from = trace().size();
        send("vdev=1\n");
        if (!wait_trace("Block Size:", from)) return -1;
        std::string t = trace().substr(from);
        size_t at = t.find("Cmd Sent       ");
        return at == std::string::npos ? -1 : atoi(t.c_str() + at + 15);
    };
    bool all_in = false;
    for (int i = 0; i < 500 && !all_in; ++i) {
        all_in = in_server() >= kHosts + 1;
        if (!all_in) usleep(10000);
    }
    ASSERT_TRUE(all_in);
    size_t from = trace().size();
    send("exit\n");
    ASSERT_TRUE(wait_trace("cleanup_module, waiting for ", from));
    std::string t = trace().substr(from);
    EXPECT_GE(atoi(t.c_str() + t.find("cleanup_module, waiting for ") + 28), kHosts + 1);
    ASSERT_EQ(0, kbvh_hold(&ctl, guid, false, &held));
    for (auto &th : threads) th.join();
    EXPECT_EQ(0, wait_exit());
    EXPECT_NE(std::string::npos, trace().find("cleanup_module, outstanding commands done", from));
    for (auto &c : conns) kbvh_close(&c);
    kbvh_close(&ctl);
    iscsi_destroy_context(s);

    std::ifstream disk(root.sub("/var/san/arr0.img"), std::ios::binary);
    for (const writer &me : w) {
        ASSERT_FALSE(me.results.empty()) << "writer " << me.id;
        EXPECT_EQ(writer::kGood, me.results.front())
            << "writer " << me.id << ": the write held during the stop";
        for (size_t i = 0; i < me.results.size(); ++i) {
            EXPECT_NE(writer::kOther, me.results[i])
                << "writer " << me.id << " write " << i << ": " << me.other;
            if (me.results[i] != writer::kGood) {
                EXPECT_EQ(i + 1, me.results.size()) << "the end of the stream";
                continue;
            }
            std::vector<uint8_t> want = me.data(int(i)), got(want.size());
            disk.seekg(std::streamoff(2048 + me.lba(int(i))) * 512);
            disk.read(reinterpret_cast<char *>(got.data()), std::streamsize(got.size()));
            EXPECT_TRUE(want == got) << "writer " << me.id << " write " << i
                                     << " answered GOOD but not on disk";
        }
    }
}

}  // namespace
