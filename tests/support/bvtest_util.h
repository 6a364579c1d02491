// Small helpers any test may use: shell commands, files, hex text, records as bytes and bounded
// real-time polls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// Runs a shell command line; everything it writes to its standard output, NUL bytes included. With
// exit_code, also its exit status (-1 when it could not run or did not exit by itself).
std::string bvtest_output(const std::string &cmd, int *exit_code = nullptr);
// The same with its standard error joined to its output, so that a failed check shows why.
std::string bvtest_run(const std::string &cmd, int *exit_code = nullptr);

// Writes the bytes to the file, making its folders first.
void bvtest_write_file(const std::string &path, const std::string &bytes);

// Two lower-case hex digits a byte, nothing between them.
std::string bvtest_hex(const void *p, size_t n);
inline std::string bvtest_hex(const std::string &s) {
    return bvtest_hex(s.data(), s.size());
}
inline std::string bvtest_hex(const std::vector<uint8_t> &b) {
    return bvtest_hex(b.data(), b.size());
}

// The native bytes of a record, as a caller in this process hands it over.
template <class T>
std::vector<uint8_t> bvtest_bytes_of(const T &t) {
    std::vector<uint8_t> b(sizeof t);
    memcpy(b.data(), &t, sizeof t);
    return b;
}

// A connected Unix stream socket to path, or -1.
int bvtest_connect_unix(const std::string &path);
// A TCP port of 127.0.0.1 that was free a moment ago (for a server the test starts), or -1.
int bvtest_free_tcp_port();
// True when the peer closes fd without sending a byte, within timeout_ms of real time (a reset, from
// a peer that left bytes of ours unread, counts as closed).
bool bvtest_closed_by_peer(int fd, int timeout_ms = 10000);

// Polls pred in real time, every step_ms for at most timeout_ms, until it holds: for what other threads
// finish by themselves. The system's own waits go through the test clock instead.
template <class Pred>
bool bvtest_eventually(Pred pred, int timeout_ms = 10000, int step_ms = 5) {
    for (int waited = 0; waited < timeout_ms; waited += step_ms) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
    return pred();
}
