// The programs: fake-partner started as a process on a pipe, qlnrpc-call registering a machine by
// password and resuming its session, the files' modes, what the programs refuse, and that no file, trace
// line or output shows the password or the machine secret.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bvtest_sysroot.h"
#include "bvtest_util.h"

extern char **environ;

namespace {

std::string tool(const std::string &rel) {
    return bvtest_binary_dir() + "/tools/" + rel;
}

// fake-partner with its standard input on a pipe this test holds.
class FakeProcess {
  public:
    // Starts it; port() is 0 when it did not print "port N" (its exit status is then in status()).
    explicit FakeProcess(const std::vector<std::string> &args, const std::string &err_file) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
        std::vector<std::string> all = {tool("fake-partner/fake-partner")};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        std::string line;
        char c;
        pollfd p = {out[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) == 1 && read(out[0], &c, 1) == 1)
            line += c;
        close(out[0]);
        if (line.rfind("port ", 0) == 0) port_ = atoi(line.c_str() + 5);
        output_ = line;
    }
    ~FakeProcess() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (stdin_ >= 0) close(stdin_);
    }
    int port() const { return port_; }
    const std::string &output() const { return output_; }
    // Closes the pipe and waits (at most 10 s) for the fake to end; its exit status, or -1.
    int end_input() {
        close(stdin_);
        stdin_ = -1;
        return wait_exit();
    }
    int signal_stop(int sig) {
        kill(pid_, sig);
        return wait_exit();
    }
    int wait_exit() {
        for (int i = 0; i < 1000 && status_ < 0; i++) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_)
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
            else
                usleep(10000);
        }
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
    int status_ = -1;
    std::string output_;
};

void write_mode(const std::string &path, const std::string &text, mode_t mode) {
    bvtest_write_file(path, text);
    chmod(path.c_str(), mode);
}

// Every regular file below dir.
void files_below(const std::string &dir, std::vector<std::string> *out) {
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string p = dir + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            files_below(p, out);
        else if (S_ISREG(st.st_mode))
            out->push_back(p);
    }
    closedir(d);
}

std::string unhex(const std::string &h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace

TEST(qlnrpc_secure_cli, RegisterResumeAndKeepSecrets) {
    BvTestSysroot root;
    const std::string w = root.path();
    write_mode(w + "/U", "admin:abJnggxhB/yWI\n", 0600);
    write_mode(w + "/pw", "password\n", 0600);
    write_mode(w + "/bad", "passw0rd\n", 0600);
    FakeProcess fake({"--state", w + "/D", "--users", w + "/U"}, w + "/fake.err");
    ASSERT_GT(fake.port(), 0) << fake.output() << bvtest_read_file(w + "/fake.err");
    const std::string call = tool("qlnrpc-call/qlnrpc-call") + " --port " + std::to_string(fake.port());

    std::vector<std::string> outputs;
    auto run = [&](const std::string &args, int want_rc) {
        int rc = -1;
        std::string out = bvtest_run(call + " " + args, &rc);
        EXPECT_EQ(rc, want_rc) << args << "\n" << out;
        if (want_rc != 2) outputs.push_back(out);  // not the usage text, which names --password-file
        return out;
    };
    EXPECT_EQ(
        run("--user admin --password-file " + w + "/pw --register m1 --secret-out " + w + "/s --proc 20000",
            0),
        "handshake status 0\nauth status 0\nregister status 0 machine_id 1\nstatus 0\nresult 1\n");
    struct stat st {};
    ASSERT_EQ(stat((w + "/s").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string secret_hex = bvtest_read_file(w + "/s");
    ASSERT_EQ(secret_hex.size(), 97u);
    secret_hex.pop_back();
    EXPECT_EQ(run("--machine m1 --secret-file " + w + "/s --proc 20000", 0),
              "handshake status 0\nstatus 0\nresult 1\n");
    EXPECT_EQ(run("--server 127.0.0.1 --user admin --password-file " + w + "/bad --proc 20000", 1),
              "handshake status 0\nauth status 7\n");

    // Refused before anything is sent: an existing secret file, secrets open to others, other hosts.
    write_mode(w + "/open", "password\n", 0644);
    std::string before = bvtest_read_file(w + "/s");
    run("--user admin --password-file " + w + "/pw --register m2 --secret-out " + w + "/s", 1);
    EXPECT_EQ(bvtest_read_file(w + "/s"), before);
    EXPECT_NE(run("--user admin --password-file " + w + "/open --proc 20000", 1).find("chmod 600"),
              std::string::npos);
    chmod((w + "/s").c_str(), 0640);
    run("--machine m1 --secret-file " + w + "/s --proc 20000", 1);
    run("--server 10.0.0.1 --proc 20000", 2);
    run("--user admin --proc 20000", 2);  // no password file

    EXPECT_EQ(fake.end_input(), 0);

    // Neither the password nor the machine secret (raw or as hex, either case) is in any output, trace
    // line or file the fake wrote, but for the registry whose job is to keep the secret.
    std::string secret = unhex(secret_hex);
    std::string upper = secret_hex;
    for (char &c : upper) c = char(toupper(c));
    std::vector<std::string> files;
    files_below(w + "/D", &files);
    files_below(w + "/var", &files);  // the trace
    files.push_back(w + "/fake.err");
    std::vector<std::string> texts = outputs;
    texts.push_back(fake.output());
    bool saw_trace = false;
    for (const std::string &f : files) {
        if (f == w + "/D/machines") continue;
        saw_trace |= f.find("fake-partner.trace") != std::string::npos;
        texts.push_back(bvtest_read_file(f));
    }
    EXPECT_TRUE(saw_trace);
    for (const std::string &t : texts) {
        for (const std::string &needle :
             {std::string("password"), std::string("passw0rd"), secret, secret_hex, upper}) {
            EXPECT_EQ(t.find(needle), std::string::npos) << needle;
        }
    }
    EXPECT_EQ(bvtest_read_file(w + "/D/machines").find(secret), 24u);  // at its offset in record 1
}

// What the fake refuses to start on.
TEST(qlnrpc_secure_cli, FakeRefusesUnsafeOrBadSetup) {
    BvTestSysroot root;
    const std::string w = root.path();
    write_mode(w + "/U", "admin:abJnggxhB/yWI\n", 0600);
    write_mode(w + "/U644", "admin:abJnggxhB/yWI\n", 0644);
    mkdir((w + "/open").c_str(), 0755);
    chmod((w + "/open").c_str(), 0755);
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--users", w + "/U644"}, 1},
        {{"--state", w + "/open"}, 1},
        {{"--users", w + "/missing"}, 1},
        {{"--host", "192.168.1.1"}, 2},
        {{"--dh", "768"}, 2},
        {{"--fault", "no-such-fault"}, 2},
        {{"--fault", "ys=2"}, 2},
        {{"--bogus"}, 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.args.back());
        FakeProcess fake(k.args, w + "/fake.err");
        EXPECT_EQ(fake.port(), 0);
        EXPECT_EQ(fake.wait_exit(), k.status) << bvtest_read_file(w + "/fake.err");
        EXPECT_FALSE(bvtest_read_file(w + "/fake.err").empty());
    }
    // Good options, faults among them: it starts, prints its port, and stops on either signal.
    for (int sig : {SIGTERM, SIGINT}) {
        FakeProcess fake(
            {"--users", w + "/U", "--dh", "512", "--fault", "generator=0002", "--host", "127.0.0.9"},
            w + "/fake.err");
        EXPECT_GT(fake.port(), 0) << bvtest_read_file(w + "/fake.err");
        EXPECT_EQ(fake.signal_stop(sig), 0) << sig;
    }
}
