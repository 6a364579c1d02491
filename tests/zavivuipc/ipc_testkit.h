// Test equipment for the request engine: the fake management daemon as a child process, a callback
// recorder, and waits on the trace and log files (short real polls; the system's own time-outs run
// on the test clock).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The fake management daemon, started on the current system root and stopped by SIGTERM; extra
// arguments (such as "--rep-table FILE") go on its command line.
class FakeMgtd {
  public:
    FakeMgtd(const std::string &log_path, const std::vector<std::string> &rules,
             const std::vector<std::string> &extra = {});
    ~FakeMgtd();
    bool started() const { return pid_ > 0; }
    void command(const std::string &line);  // "flush", "extend N S"
    std::string log() const;
    // Waits until the log holds `text` at least `count` times.
    bool wait_log(const std::string &text, int count = 1) const;

  private:
    std::string log_path_;
    int pid_ = -1;
    int in_fd_ = -1;
};

// Starts the fake daemon on log_path without rules, runs fn and answers the lines the daemon logged
// meanwhile (an "END" line written after fn marks their end; the log is removed after). *ok is false
// when the daemon did not start or the end did not come.
std::vector<std::string> fake_mgtd_lines(const std::string &log_path, const std::function<void()> &fn,
                                         bool *ok);

// Records every callback of the requests that point at it.
struct CallbackRecord {
    std::mutex m;
    std::condition_variable cv;
    std::atomic<int> calls{0};  // read by tests while an answer may be arriving
    int size = 0;
    bool had_result = false;
    std::vector<unsigned char> bytes;

    static void callback(void *arg, void *result, int size);
    int32_t word(int i) const;
};

int count_of(const std::string &haystack, const std::string &needle);
// Waits (real time, at most 10 s) until the trace file holds `text` at least `count` times.
bool wait_trace(const std::string &text, int count = 1);
std::string trace_text();
// Runs a command and returns its standard output.
std::string run_output(const std::string &cmd);
// The record helper script with its arguments.
std::string records_tool();
// Little-endian argument words.
std::vector<unsigned char> words(const std::vector<uint32_t> &w);
