// The root-aware system log and kernel release, and the shared store helpers.
#include "bv_store.h"
#include "bv_syslog.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "bvtest_sysroot.h"
#include "bvtest_util.h"

namespace {

// Returns a bound datagram socket that plays the log daemon; the caller closes it. It must exist
// before the first message is sent, or there is no listener to receive it.
int bind_log(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa)) << path;
    // With the ten-second limit a message that never arrives fails the test instead of blocking it
    // for good.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// One recv takes exactly one datagram, so two queued messages are never joined. A timeout or error
// gives an empty string, which the callers' checks then reject.
std::string recv_one(int fd) {
    char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

// Both messages are sent before either is read, because the socket queues them in order.
// LOG_LOCAL3 | LOG_ERR is 19 * 8 + 3, so the first starts with <155>.
TEST(SysLog, DatagramReachesTheRootsLogSocket) {
    BvTestSysroot root;
    int fd = bind_log(root.sub("/dev/log"));
    bv_syslog_open("mgtcore", LOG_PID, LOG_LOCAL3);
    bv_syslog(LOG_ERR, "mgtcore:error %s %d", "disk", 7);
    bv_syslog_send(LOG_DAEMON | LOG_INFO, "whole priority");
    std::string a = recv_one(fd), b = recv_one(fd);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(a, m, std::regex(R"(<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d mgtcore\[(\d+)\]: (.*))")))
        << a;
    EXPECT_EQ(std::to_string(LOG_LOCAL3 | LOG_ERR), m[1].str());
    EXPECT_EQ(std::to_string(getpid()), m[2].str());
    EXPECT_EQ("mgtcore:error disk 7", m[3].str());
    // The whole priority is 3 * 8 + 6, so <30> is expected: the LOG_LOCAL3 given at open must not
    // be mixed in.
    EXPECT_EQ(0u, b.find("<" + std::to_string(LOG_DAEMON | LOG_INFO) + ">")) << b;
    EXPECT_NE(std::string::npos, b.find(": whole priority")) << b;
    bv_syslog_close();
    close(fd);
}

TEST(SysLog, KernelReleaseFromTheRootElseUname) {
    utsname u;
    ASSERT_EQ(0, uname(&u));
    BvTestSysroot root;
    EXPECT_EQ(u.release, bv_kernel_release());   // no file under the root
    bvtest_write_file(root.sub("/proc/sys/kernel/osrelease"), "2.4.21-4.ELsmp\n");
    EXPECT_EQ("2.4.21-4.ELsmp", bv_kernel_release());
}

// Four processes each add 1 to the file 25 times, so it must end at 100. The lock spans both read
// and rewrite; otherwise two children could read the same number and one addition would be lost.
TEST(FileStore, LockedRewritesOfSeveralProcessesLoseNothing) {
    BvTestSysroot root;
    std::string file = root.sub("/var/lib/test/count"), lock = root.sub("/var/lib/test/lock");
    ASSERT_EQ(0, bv_file_replace(file, "0\n"));
    const int kChildren = 4, kEach = 25;
    std::vector<pid_t> kids;
    for (int c = 0; c < kChildren; ++c) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < kEach; ++i) {
                BvFileLock l(lock);
                if (!l.held()) _exit(2);
                std::ifstream in(file);
                // A missing or empty file leaves v at -1, which ends the child with code 3.
                int v = -1;
                in >> v;
                if (v < 0 || bv_file_replace(file, std::to_string(v + 1) + "\n") != 0) _exit(3);
            }
            // _exit keeps the forked child from returning into the test runner and running the
            // remaining tests again.
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t k : kids) {
        int st = 0;
        ASSERT_EQ(k, waitpid(k, &st, 0));
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    }
    EXPECT_EQ(std::to_string(kChildren * kEach) + "\n", bvtest_read_file(file));
    // A failed rewrite leaves the old file: the temporary's name is taken by a folder.
    ASSERT_EQ(0, mkdir((file + ".tmp").c_str(), 0755));
    EXPECT_LT(bv_file_replace(file, "lost\n"), 0);
    EXPECT_EQ(std::to_string(kChildren * kEach) + "\n", bvtest_read_file(file));
}

}  // namespace
