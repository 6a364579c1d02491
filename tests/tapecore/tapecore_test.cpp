// Runs the tapecore program on a private system root and stops it through its control FIFO.
#include <gtest/gtest.h>

#include <arpa/inet.h>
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
#include "corelink.h"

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
    void start(const char *env = nullptr) {
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (env) putenv(const_cast<char *>(env));
            std::string bin = bvtest_binary_dir() + "/zavivu-user/server/tapecore";
            execl(bin.c_str(), "tapecore", nullptr);
            _exit(127);
        }
    }
    std::string trace() { return bvtest_read_file(root.sub("/var/log/brevan/tapecore.trace")); }
    // Real waits for another process, bounded: the server's own clocks are not involved.
    bool wait_trace(const std::string &text) {
        for (int i = 0; i < 1000; ++i) {
            if (trace().find(text) != std::string::npos) return true;
            usleep(10000);
        }
        return false;
    }
    int wait_exit() {
        int st = -1;
        for (int i = 0; i < 1000; ++i) {
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            usleep(10000);
        }
        return -1;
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
        trace(), {"[main] Starting Initialize TLE, ZAVivu Modules", "Initialize Memmgr", "Start Evtmgr",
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
    EXPECT_NE(std::string::npos, t.find("[cntl] Total divoza_zaze thrds: "));
    EXPECT_NE(std::string::npos, t.find("Unknown command."));
    EXPECT_NE(std::string::npos, t.find("Cant locate vdev=99\n"));
    EXPECT_EQ(std::string::npos, t.find("Rcv'd cmd 'xxxx"));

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
    for (const char *thr : {"[main]", "[cntl]", "[upcalld]"})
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

TEST_F(tapecore_binary, FailedReplicationListenIsRecordedAndCommandsStillServed) {
    // The instance's SAN RPC port taken by another socket.
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(11577);
    ASSERT_EQ(inet_pton(AF_INET, getenv("BVBINDADDR"), &a.sin_addr), 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << strerror(errno);
    start();
    ASSERT_TRUE(wait_trace("Completed Initialize TLE, ZAVivu Modules"));
    std::string ev = bvtest_read_file(root.sub("/var/log/brevan/events.log"));
    EXPECT_NE(std::string::npos, ev.find("DIVOZA_ZAZE\tE\t0\t1008\tCannot Listen SANREP\t1\t-98"));
    EXPECT_NE(std::string::npos, trace().find("init_module, Cannot Listen: SANRPCListen FAILED -98"));
    setenv("BVROOT", root.path().c_str(), 1);
    uint8_t rec[12] = {};
    int rc = exec_mgtcmd(30, rec, sizeof rec);
    EXPECT_NE(-111, rc);
    EXPECT_NE(-104, rc);
    send("exit\n");
    EXPECT_EQ(0, wait_exit());
    close(s);
}

}  // namespace
