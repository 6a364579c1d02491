/*
 * Runs a test program as a child process with pipes on its standard input and output. The
 * constructor spawns it and reads its first output line for a port; the stopping methods then
 * close its input or signal it, and both poll for its exit. A status of 0 or more means the child
 * was reaped, after which its pid is not used again.
 */
#include "fake_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "bvtest_sysroot.h"

extern char **environ;

namespace qlnrpc_test {

std::string fake_partner_program() {
    return bvtest_binary_dir() + "/tools/fake-partner/fake-partner";
}

FakeProcess::FakeProcess(const std::vector<std::string> &args, const std::string &err_file,
                         const std::string &program) {
    // Close-on-exec, so a fake started later holds no end of this one's pipes.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // The pointers lead into the strings of `all`, which must stay unchanged until the spawn.
    for (std::string &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    // With the parent's write end closed, a child that exits early ends the read loop by end of
    // file.
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    pollfd p = {out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) == 1 && read(out[0], &c, 1) == 1)
        line += c;
    close(out[0]);
    // "port 4711\n" gives 4711; any other start leaves 0.
    if (line.rfind("port ", 0) == 0) port_ = atoi(line.c_str() + 5);
    output_ = line;
}

FakeProcess::~FakeProcess() {
    // A reaped pid may already belong to another process, so it must not be killed.
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
}

int FakeProcess::end_input() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    return wait_exit();
}

int FakeProcess::signal_stop(int sig) {
    if (pid_ > 0 && status_ < 0) kill(pid_, sig);
    return wait_exit();
}

int FakeProcess::wait_exit() {
    // 1000 tries 10 ms apart make the 10 s limit; a known status returns at once.
    for (int i = 0; i < 1000 && status_ < 0 && pid_ > 0; i++) {
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_)
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
        else
            usleep(10000);
    }
    return status_;
}

}  // namespace qlnrpc_test
