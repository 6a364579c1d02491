// Runs a program killed at a chosen moment, for the tests that show what an interrupted write leaves.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Runs prog with args (its standard output to /dev/null) and kills it after delay_us (0: lets it end);
// true when it was killed. *took_us gets the run's wall time.
inline bool run_killed(const std::string &prog, const std::vector<std::string> &args, uint64_t delay_us,
                       uint64_t *took_us = nullptr) {
    std::vector<std::string> copy = args;
    copy.insert(copy.begin(), prog);
    std::vector<char *> argv;
    for (auto &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (delay_us) {
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        kill(pid, SIGKILL);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (took_us)
        *took_us = uint64_t(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                .count());
    return WIFSIGNALED(st);
}
