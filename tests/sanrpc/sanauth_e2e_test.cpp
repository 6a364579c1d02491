// Machine authentication across processes: the identity manager's fake on 127.0.0.1:11579, a
// sanrpc-echo server behind udp-lossy-proxy (its capture lets the secret check find the session
// keys), and sanrpc-echo clients authenticating with a secret file. Each server request line shows
// the AuthType and caller ID its program saw. Every process traces into the test's artifact folder,
// which the secret check reads afterwards.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "bvtest_util.h"
#include "sanrpc_test_util.h"

namespace {

using namespace sanrpc_test;

constexpr int kCaller = 4242;
constexpr uint32_t kEcho = 0x2045434F;

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void private_file(const std::string &path, const std::string &text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
}

std::string hex_of(const Bytes &b) {
    return bvtest_hex(b.data(), b.size());
}

// A background process whose output goes to a file of the artifact folder.
struct Child {
    pid_t pid = -1;
    std::string out;
    std::string text;  // the output as last read; matches refer to it

    void start(const std::vector<std::string> &argv, const std::string &out_path, const std::string &bvroot) {
        out = out_path;
        pid = fork();
        if (pid == 0) {
            const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            setenv("BVROOT", bvroot.c_str(), 1);
            std::vector<char *> args;
            for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    // The first match of the pattern in the output, waited for.
    std::smatch wait_for(const std::string &pattern, int ms = 10000) {
        std::smatch m;
        const std::regex re(pattern);
        eventually(
            [&] {
                text = read_file(out);
                return std::regex_search(text, m, re);
            },
            ms);
        return m;
    }
    int stop() {
        if (pid <= 0) return -1;
        kill(pid, SIGTERM);
        int st = 0;
        waitpid(pid, &st, 0);
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

class sanauth_e2e : public ::testing::Test {
  protected:
    BvTestSysroot root;
    std::string dir;  // the artifact folder of this test, kept for the secret check
    Bytes secret = pattern(48, 0x41), wrong = pattern(48, 0x42);
    Child idmgr, server, proxy;
    std::string via;  // the proxy's address, where clients call

    void SetUp() override {
        dir = std::string(SANAUTH_ARTIFACTS) + "/" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        bvtest_run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
        ASSERT_NO_FATAL_FAILURE(private_file(
            dir + "/table", "primaryA " + std::to_string(kCaller) + " " + hex_of(secret) + "\n"));
        ASSERT_NO_FATAL_FAILURE(private_file(dir + "/secret", hex_of(secret) + "\n"));
        ASSERT_NO_FATAL_FAILURE(private_file(dir + "/wrong.secret", hex_of(wrong) + "\n"));
    }
    void TearDown() override {
        for (Child *c : {&proxy, &server, &idmgr}) {
            if (c->pid > 0) {
                EXPECT_EQ(c->stop(), 0) << read_file(c->out);
            }
        }
    }
    // The fake takes the fixed 127.0.0.1:11579: an instance of another build tree that still holds the
    // port is waited for, a while.
    void start_idmgr() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            idmgr.start(
                {FAKE_IDMGR_PATH, "--table", dir + "/table", "--log", dir + "/idmgr.log", "--time-limit", "100"},
                dir + "/idmgr.out", dir);
            const std::smatch m = idmgr.wait_for("listening 127\\.0\\.0\\.1:11579|listen on 127\\.0\\.0\\.1:11579 failed");
            ASSERT_FALSE(m.empty()) << read_file(idmgr.out);
            if (m.str().rfind("listening", 0) == 0) return;
            idmgr.stop();
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "UDP 127.0.0.1:11579 stayed taken";
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    void start_server() {
        const std::string ip = bind_ip();
        server.start({SANRPC_ECHO_PATH, "serve", "--listen", ip + ":0", "--time-limit", "100", "--trace",
                      dir + "/serve.trace", "--trace-ring", dir + "/serve.ring"},
                     dir + "/serve.out", dir);
        const std::smatch m = server.wait_for("listening [0-9.]+:([0-9]+)");
        ASSERT_FALSE(m.empty()) << read_file(server.out);
        proxy.start({UDP_LOSSY_PROXY_PATH, "--listen", ip + ":0", "--target", ip + ":" + m[1].str(),
                     "--capture", dir + "/capture", "--time-limit", "100"},
                    dir + "/proxy.out", dir);
        const std::smatch p = proxy.wait_for("proxy listening ([0-9.:]+) ");
        ASSERT_FALSE(p.empty()) << read_file(proxy.out);
        via = p[1].str();
    }
    // One client run; its output.
    std::string call(int n, const std::string &machine, const std::string &secret_file, bool cipher,
                     const std::string &calls = "--proc 1 --bytes 3000 --count 3", int *rc = nullptr) {
        const std::string name = dir + "/call" + std::to_string(n);
        std::string cmd = "BVROOT='" + dir + "' '" + SANRPC_ECHO_PATH + "' call --to " + via + " " + calls +
                          " --time-limit 30 --trace '" + name + ".trace' --trace-ring '" + name + ".ring'";
        if (!machine.empty())
            cmd += " --name " + machine + " --secret-file '" + dir + "/" + secret_file + "'";
        if (cipher) cmd += " --cipher";
        int status = -1;
        bvtest_output(cmd + " > '" + name + ".out' 2>&1", &status);
        const std::string out = read_file(name + ".out");
        EXPECT_TRUE(status == 0 || status == 1) << status << "\n" << out;  // 1: a call failed
        EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
        EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
        if (rc) *rc = status;
        return out;
    }
    // The server's request lines so far: (AuthType, CallerID) each.
    std::vector<std::pair<int, int>> requests() {
        std::vector<std::pair<int, int>> out;
        std::istringstream in(read_file(server.out));
        std::string line;
        int a = 0, c = 0;
        while (std::getline(in, line))
            if (sscanf(line.c_str(), "request xid=%*x proc=%*u auth=%d caller=%d", &a, &c) == 2)
                out.emplace_back(a, c);
        return out;
    }
};

// Known, wrong and unknown machines through one server: what the program sees, what the client gets.
TEST_F(sanauth_e2e, MachinesAreAuthenticatedByTheirSecret) {
    ASSERT_NO_FATAL_FAILURE(start_idmgr());
    ASSERT_NO_FATAL_FAILURE(start_server());
    const std::pair<int, int> yes{11577, kCaller}, no{0, -1};
    struct Case {
        const char *name;
        std::string machine, secret_file;
        bool cipher;
        std::vector<std::pair<int, int>> seen;  // by the program, call by call
        std::string client;                     // in the client's output
        std::string trace;                      // in the client's trace
    } cases[] = {
        {"a known machine",
         "primaryA",
         "secret",
         false,
         {yes, yes, yes},
         "rpc status 0 calls 3 of 3",
         "returns 1"},
        {"a known machine, enciphered", "primaryA", "secret", true, {yes, yes, yes}, "session keyed", ""},
        {"a wrong secret",
         "primaryA",
         "wrong.secret",
         false,
         {no},
         "error -1003 calls 1 of 3",
         "signature failed"},
        // Enciphered with other keys the call is noise to the server, which hangs up before any program.
        {"a wrong secret, enciphered", "primaryA", "wrong.secret", true, {}, "error -1003 calls 1 of 3", ""},
        {"an unknown name",
         "nobody",
         "secret",
         false,
         {no, no, no},
         "session not keyed (22)",
         "SANAUTH reply status 5"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = requests().size();
        const std::string out = call(++n, c.machine, c.secret_file, c.cipher);
        EXPECT_NE(out.find(c.client), std::string::npos) << out;
        if (c.seen.size() == 3) {
            EXPECT_NE(out.find("rpc status 0 calls 3 of 3"), std::string::npos) << out;
            std::regex sha("sent sha256 (\\w+).*\nreceived sha256 (\\w+)");
            std::smatch m;
            ASSERT_TRUE(std::regex_search(out, m, sha)) << out;
            EXPECT_EQ(m[1].str(), m[2].str());
        }
        ASSERT_TRUE(eventually([&] { return requests().size() >= before + c.seen.size(); }));
        using Seen = std::vector<std::pair<int, int>>;
        const Seen all = requests();
        EXPECT_EQ(Seen(all.begin() + long(before), all.end()), c.seen);
        if (!c.trace.empty()) {
            EXPECT_NE(read_file(dir + "/call" + std::to_string(n) + ".trace").find(c.trace),
                      std::string::npos);
        }
    }
    EXPECT_NE(read_file(dir + "/serve.trace").find("Badstream"), std::string::npos);
    const std::string log = read_file(dir + "/idmgr.log");
    EXPECT_NE(log.find("lookup name=primaryA caller=4242 address=" + std::string(bind_ip()) + " status=0"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("lookup name=nobody caller=-1"), std::string::npos) << log;
    EXPECT_EQ(log.find(hex_of(secret)), std::string::npos);
}

// Without an identity manager the exchange gets the denied reply and the calls go unauthenticated.
TEST_F(sanauth_e2e, WithoutAnIdentityManagerCallsGoUnauthenticated) {
    ASSERT_NO_FATAL_FAILURE(start_server());
    const std::string out = call(1, "primaryA", "secret", true);
    EXPECT_NE(out.find("rpc status 0 calls 3 of 3"), std::string::npos) << out;
    EXPECT_NE(out.find("session not keyed (22)"), std::string::npos) << out;
    EXPECT_NE(read_file(dir + "/call1.trace").find("SANAUTH reply status 1000"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return requests().size() == 3; }));
    for (auto r : requests()) EXPECT_EQ(r, std::make_pair(0, -1));
    EXPECT_NE(read_file(dir + "/serve.trace").find("OnInternalConnect to Pellwick, err -1016"),
              std::string::npos);
}

// Crafted exchanges against the server process: cipher type 6 is denied, and the connection goes on.
TEST_F(sanauth_e2e, CipherType6IsDenied) {
    ASSERT_NO_FATAL_FAILURE(start_idmgr());
    ASSERT_NO_FATAL_FAILURE(start_server());
    ASSERT_EQ(SANRPC_Init(), 0);
    RawPeer raw;
    const size_t colon = via.rfind(':');
    const SIO_HANDLE h =
        raw.connect(addr_of(via.substr(0, colon).c_str(), uint16_t(stoi(via.substr(colon + 1)))));
    ASSERT_NE(h, 0u);
    Bytes args = words({6, 64});
    Bytes name(64);
    name[1] = 'p';
    args = cat(cat(cat(args, name), words({32})), cat(pattern(32), words({0x7F000001})));
    ASSERT_EQ(raw.send(h, record(cat(words({0x77, 0, 2, SANAUTH_PROGRAM, 1, 2, 0, 0, 0, 0}), args))), 0);
    ASSERT_TRUE(raw.wait_records(h, 1));
    EXPECT_EQ(raw.records(h)[0], words({0x77, 1, 1, 1, 5}));
    ASSERT_EQ(raw.send(h, record(call_body(0x78, kEcho, 1, 0))), 0);
    ASSERT_TRUE(raw.wait_records(h, 2));
    EXPECT_EQ(raw.records(h)[1], words({0x78, 1, 0, 0, 0, 0}));
    EXPECT_EQ(SANiiiODisconnect(h, 1), 0);
    EXPECT_EQ(SANRPC_Shutdown(nullptr), 0);
}

}  // namespace
