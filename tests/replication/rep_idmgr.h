// The identity manager's fake for the replication tests that authenticate machines: another process on
// the fixed 127.0.0.1:11579 (tests using it hold the idmgr_11579 resource lock), its table naming
// primaryA (caller 7) and primaryB (caller 9) with their 48-byte secrets.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bvtest_util.h"

namespace {

constexpr int kCaller = 7;

std::vector<uint8_t> secret_of(uint8_t seed) {
    std::vector<uint8_t> b(48);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(seed + i * 13);
    return b;
}

struct Idmgr {
    pid_t pid = -1;
    void start(const std::string &dir, int wait_ms = 20000) {
        const std::string table = dir + "/idmgr.table";
        const int fd = open(table.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string text = "primaryA " + std::to_string(kCaller) + " " + bvtest_hex(secret_of(0x41)) + "\n" +
                           "primaryB 9 " + bvtest_hex(secret_of(0x52)) + "\n";
        ASSERT_EQ(ssize_t(text.size()), write(fd, text.data(), text.size()));
        ::close(fd);
        // The port is the machine's: another run may hold it for a while (the fake then exits 1).
        for (int attempt = 0; attempt < 240; ++attempt) {
            pid = fork();
            if (pid == 0) {
                const int out = open((dir + "/idmgr.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                dup2(out, 1);
                dup2(out, 2);
                execl(FAKE_IDMGR_PATH, FAKE_IDMGR_PATH, "--table", table.c_str(), "--time-limit", "300", nullptr);
                _exit(127);
            }
            bool exited = false;
            const bool up = bvtest_eventually(
                [&] {
                    if (waitpid(pid, nullptr, WNOHANG) == pid) exited = true;
                    return exited ||
                           bvtest_read_file(dir + "/idmgr.out").find("listening") != std::string::npos;
                },
                wait_ms);
            if (up && !exited) return;
            if (!exited) break;
            pid = -1;
            usleep(500000);
        }
        FAIL() << "fake-idmgr did not start: " << bvtest_read_file(dir + "/idmgr.out");
    }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

}  // namespace
