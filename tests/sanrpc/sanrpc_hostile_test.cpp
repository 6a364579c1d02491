// Crafted records from a client on the bare transport to a sanrpc-echo process: each gets the answer
// its header calls for (a reply, no reply, or a hang-up), and the server keeps serving.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "echo_program.h"
#include "sanrpc_test_util.h"

namespace {

using namespace sanrpc_test;

class sanrpc_hostile : public ::testing::Test {
  protected:
    BvTestSysroot root;
    RawPeer raw;
    TestClient client;
    pid_t pid = -1;
    FILE *out = nullptr;  // the server's output, read to its end at the stop
    uint16_t port = 0;

    void SetUp() override {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);  // a line per request, read only at the end
        const std::string listen = std::string(bind_ip()) + ":0";
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            execl(SANRPC_ECHO_PATH, "sanrpc-echo", "serve", "--listen", listen.c_str(), "--time-limit", "100",
                  nullptr);
            _exit(127);
        }
        close(fds[1]);
        out = fdopen(fds[0], "r");
        char line[128] = {};
        ASSERT_NE(fgets(line, sizeof line, out), nullptr);
        unsigned p = 0;
        ASSERT_EQ(sscanf(strchr(line, ':') ? strchr(line, ':') + 1 : "", "%u", &p), 1) << line;
        port = uint16_t(p);
        SANRPC_PARAMS fast{-1, 1, -1, -1, -1, -1};
        SANRPCSetParams(&fast);
        ASSERT_EQ(SANRPC_Init(), 0);
    }
    void TearDown() override {
        EXPECT_EQ(SANRPC_Shutdown(nullptr), 0);
        if (pid > 0) {
            kill(pid, SIGTERM);
            char line[256];
            while (out && fgets(line, sizeof line, out)) {
            }
            int st = 0;
            waitpid(pid, &st, 0);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        }
        if (out) fclose(out);
    }
    sockaddr_in server() { return addr_of(bind_ip(), port); }
    bool server_running() { return waitpid(pid, nullptr, WNOHANG) == 0; }
};

TEST_F(sanrpc_hostile, CraftedRecordsGetTheirAnswerAndTheServerGoesOn) {
    const uint32_t P = ECHO_PROGRAM;
    struct Case {
        const char *name;
        Bytes bytes;
        bool hang_up;
    } cases[] = {
        {"a mark above 4 MiB", words({0x80400001u, 1, 0, 2}), true},
        {"a record of two fragments",
         cat(record(words({1, 0, 2}), false), record(words({P, 1, 0, 0, 0, 0, 0}))), true},
        {"a record of 20 bytes", record(words({1, 0, 2, P, 1})), true},
        {"a credential length of 0xFFFFFFF0", record(words({1, 0, 2, P, 1, 0, 0, 0xFFFFFFF0u, 0, 0})), false},
        {"a verifier longer than the record", record(words({1, 0, 2, P, 1, 0, 0, 0, 0, 100, 0})), false},
        {"direction 1", record(call_body(1, P, 1, 0, {}, 1)), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SIO_HANDLE h = raw.connect(server());
        ASSERT_NE(h, 0u);
        ASSERT_EQ(raw.send(h, c.bytes), 0);
        if (c.hang_up) {
            EXPECT_TRUE(raw.wait_gone(h));
            EXPECT_TRUE(raw.records(h).empty());
        } else {
            // Nothing answers the dropped record: the next reply is the marker's.
            ASSERT_EQ(raw.send(h, record(call_body(0x77, P, 1, 0))), 0);
            ASSERT_TRUE(raw.wait_records(h, 1));
            std::vector<Bytes> got = raw.records(h);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], words({0x77, 1, 0, 0, 0, 0}));
            EXPECT_FALSE(raw.is_gone(h));
            SANiiiODisconnect(h, 1);
        }
        ASSERT_TRUE(server_running());
    }

    // A thousand null calls in one list, cut into packets wherever the transport cuts it.
    SIO_HANDLE h = raw.connect(server());
    ASSERT_NE(h, 0u);
    Bytes many;
    for (uint32_t i = 0; i < 1000; ++i) many = cat(many, record(call_body(0x1000 + i, P, 1, 0)));
    ASSERT_EQ(raw.send(h, many), 0);
    ASSERT_TRUE(raw.wait_records(h, 1000, 20000));
    std::vector<Bytes> got = raw.records(h);
    ASSERT_EQ(got.size(), 1000u);
    for (uint32_t i = 0; i < 1000; ++i) EXPECT_EQ(got[i], words({0x1000 + i, 1, 0, 0, 0, 0})) << i;
    SANiiiODisconnect(h, 1);

    // A fresh client is served as ever.
    client.read_opaque = true;
    SANRPC_HANDLE hc = client.open(server(), P);
    ASSERT_NE(hc, 0u);
    const Bytes data = pattern(3000);
    const int64_t x = client.call(hc, ECHO_ECHO, &data);
    ASSERT_GE(x, 0);
    ASSERT_TRUE(client.wait_done(hc, uint32_t(x)));
    EXPECT_EQ(client.result(hc, uint32_t(x)).data, data);
    EXPECT_TRUE(server_running());
}

}  // namespace
