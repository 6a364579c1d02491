// The fake-partner program (or another test program that prints "port N" once listening) started as a
// process, with its standard input on a pipe the test holds (so it ends when the test does) and its
// standard error in a file.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qlnrpc_test {

// The fake-partner program of this build.
std::string fake_partner_program();

class FakeProcess {
  public:
    // Starts it and waits (at most 10 s) for its "port N" line; port() is 0 when it did not print one
    // (its exit status is then in wait_exit()).
    FakeProcess(const std::vector<std::string> &args, const std::string &err_file,
                const std::string &program = fake_partner_program());
    ~FakeProcess();  // kills it when it still runs
    FakeProcess(const FakeProcess &) = delete;
    FakeProcess &operator=(const FakeProcess &) = delete;

    int port() const { return port_; }
    const std::string &output() const { return output_; }
    // Closes the pipe and waits (at most 10 s) for the fake to end: its exit status, or -1.
    int end_input();
    int signal_stop(int sig);
    // Its exit status (128 when a signal ended it), or -1 when it has not ended within 10 s.
    int wait_exit();

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
    int status_ = -1;
    std::string output_;
};

}  // namespace qlnrpc_test
