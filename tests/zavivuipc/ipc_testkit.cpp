/*
 * Gives the request-engine tests a fake management daemon and the means to observe results that
 * arrive later. FakeMgtd runs the daemon as a child process: commands go to it through a pipe and
 * what it received is read back from its log file. CallbackRecord stores what the engine hands to
 * a callback, under a mutex, since the callback may run on another thread. The wait functions poll
 * the log or the trace until a text has appeared often enough.
 */
#include "ipc_testkit.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "bv_byteorder.h"
#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "mgtpipe.h"

// Starts the child and blocks until it has written "ready" and a newline, six bytes. Only then is
// pid_ set, so a child that could not be executed (exit code 127) counts as not started.
FakeMgtd::FakeMgtd(const std::string &log_path, const std::vector<std::string> &rules,
                   const std::vector<std::string> &extra)
    : log_path_(log_path) {
    std::vector<std::string> argv = {bvtest_binary_dir() + "/tools/fake-mgtd/fake-mgtd", "--log", log_path};
    for (const std::string &r : rules) argv.insert(argv.end(), {"--rule", r});
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Built before the fork: the child of a threaded process must not allocate (another thread may
    // have held the allocator's lock at the fork).
    std::vector<char *> args;
    // These pointers refer to the strings in argv, which must not change until execv has run.
    for (std::string &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        execv(args[0], args.data());
        // Unlike exit, this runs no exit handlers and flushes no stdio buffers copied from the
        // parent.
        _exit(127);
    }
    close(in[0]);
    // While the parent kept this write end open, the read below would never see end of file from a
    // child that died early.
    close(out[1]);
    in_fd_ = in[1];
    char ready[6] = {0};
    if (pid > 0 && read(out[0], ready, 6) == 6 && memcmp(ready, "ready\n", 6) == 0) pid_ = pid;
    close(out[0]);
}

FakeMgtd::~FakeMgtd() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (in_fd_ >= 0) close(in_fd_);
}

void FakeMgtd::command(const std::string &line) {
    std::string l = line + "\n";
    if (write(in_fd_, l.data(), l.size()) != ssize_t(l.size())) perror("FakeMgtd::command");
}

std::string FakeMgtd::log() const {
    return bvtest_read_file(log_path_);
}

// Satisfied by count or more occurrences; a test for an exact number has to use count_of
// afterwards.
bool FakeMgtd::wait_log(const std::string &text, int count) const {
    return bvtest_eventually([&] { return count_of(log(), text) >= count; });
}

// arg must be the CallbackRecord given with the request. On a time-out or flush, result is null
// and size negative, so size is stored but bytes is left as it was.
void CallbackRecord::callback(void *arg, void *result, int size) {
    auto *r = static_cast<CallbackRecord *>(arg);
    std::lock_guard<std::mutex> g(r->m);
    ++r->calls;
    r->size = size;
    r->had_result = result != nullptr;
    if (result && size > 0) {
        auto *p = static_cast<unsigned char *>(result);
        r->bytes.assign(p, p + size);
    }
    r->cv.notify_all();
}

// A word that lies beyond the received bytes gives INT32_MIN, so a missing answer cannot pass for
// 0. With 4 bytes received, word(0) is read and word(1) is not.
int32_t CallbackRecord::word(int i) const {
    return size_t(4 * i + 4) <= bytes.size() ? int32_t(load_le32(bytes.data() + 4 * i)) : INT32_MIN;
}

// Counts matches that do not overlap: "aa" is found twice in "aaaa". The needle must not be empty,
// as the search would then never advance.
int count_of(const std::string &haystack, const std::string &needle) {
    int n = 0;
    for (size_t p = haystack.find(needle); p != std::string::npos;
         p = haystack.find(needle, p + needle.size()))
        ++n;
    return n;
}

std::string trace_text() {
    return bvtest_read_file(tlog_path());
}

bool wait_trace(const std::string &text, int count) {
    return bvtest_eventually([&] { return count_of(trace_text(), text) >= count; });
}

std::string run_output(const std::string &cmd) {
    return bvtest_output(cmd);
}

std::string records_tool() {
    return "python3 " + bvtest_source_dir() + "/tests/zavivuipc/ipc_records.py";
}

// Lays the values out as little-endian 32-bit words whatever the host: {7, 4321} becomes 07 00 00
// 00 E1 10 00 00.
std::vector<unsigned char> words(const std::vector<uint32_t> &w) {
    std::vector<unsigned char> b(4 * w.size());
    for (size_t i = 0; i < w.size(); ++i) store_le32(b.data() + 4 * i, w[i]);
    return b;
}

// Returns the lines that fn caused the daemon to log. END is sent after fn as a marker, and its
// arrival shows that the earlier lines are in the log; its write counts 4 bytes, three letters and
// the NUL. ok is true only if the daemon started and the marker came through.
std::vector<std::string> fake_mgtd_lines(const std::string &log_path, const std::function<void()> &fn,
                                         bool *ok) {
    FakeMgtd mgtd(log_path, {});
    *ok = mgtd.started();
    fn();
    *ok = write_mgtpipe_cmd("END", 3) == 4 && mgtd.wait_log("END\n") && *ok;
    std::vector<std::string> lines;
    std::istringstream in(mgtd.log());
    for (std::string l; std::getline(in, l) && l != "END";) lines.push_back(l);
    unlink(log_path.c_str());
    return lines;
}
