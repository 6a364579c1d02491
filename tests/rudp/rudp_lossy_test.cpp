// The transport through udp-lossy-proxy: bulk transfer both ways at once under loss, reorder and
// duplicates; one lost data packet recovered by fast retransmit; a black hole after the handshake.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bv_clock.h"
#include "rudp_int.h"

namespace {

// The proxy as a child process; its seed and counts are printed so a failure can be replayed.
class Proxy {
  public:
    // Starts the proxy with its stdout on a pipe and blocks until its first line tells which port
    // it got, since it is asked to listen on port 0. If that line does not come or does not parse,
    // port stays 0.
    Proxy(uint16_t target_port, const std::vector<std::string> &rules, uint64_t seed) {
        std::vector<std::string> args{RUDP_PROXY_PATH,
                                      "--listen",
                                      "127.0.0.4:0",
                                      "--target",
                                      "127.0.0.2:" + std::to_string(target_port),
                                      "--seed",
                                      std::to_string(seed),
                                      "--time-limit",
                                      "100"};
        args.insert(args.end(), rules.begin(), rules.end());
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and stdio buffers
            // copied from the parent; the closed pipe then ends the parent's fgets.
            _exit(127);
        }
        // The parent must drop its own write end, or the reads in the destructor would never see
        // end of file.
        close(out[1]);
        out_ = fdopen(out[0], "r");
        char line[256] = {};
        unsigned p = 0;
        if (fgets(line, sizeof(line), out_) && sscanf(line, "proxy listening 127.0.0.4:%u", &p) == 1)
            port = uint16_t(p);
        printf("%s", line);
    }
    ~Proxy() {
        // The rest of the output is read until the child's exit closes the pipe, and only then is
        // the child reaped. Waiting first could hang on a child blocked by a full pipe.
        kill(pid_, SIGTERM);
        char line[256];
        while (fgets(line, sizeof(line), out_)) printf("%s", line);
        fclose(out_);
        waitpid(pid_, nullptr, 0);
    }
    uint16_t port = 0;

  private:
    pid_t pid_ = -1;
    FILE *out_ = nullptr;
};

// What one end of the connection sent, received and was told. The lists belong to the test and are
// destroyed in TearDown.
struct Side {
    SIO_HANDLE h = 0;
    std::vector<uint8_t> out, in;
    std::vector<SIODATALIST *> lists;
    size_t completed = 0;
    int first_error = 0;
    // 1 stands for "no event yet": the waits look for a change from it, and 0 is success.
    int connect_err = 1, disconnect_err = 1;
};

// on_event holds g_m for the whole of an event and wait_for holds it while testing its predicate,
// so a predicate never sees a half-applied event.
std::mutex g_m;
std::condition_variable g_cv;
Side g_client, g_server;

// Any handle that is not the client's counts as the server's, so g_client.h has to be stored
// before the first client event arrives.
Side &side_of(SIO_HANDLE h) {
    return h == g_client.h ? g_client : g_server;
}

void on_event(int type, void *info) {
    std::lock_guard<std::mutex> g(g_m);
    switch (type) {
        case SIO_EVENT_CONNECT: {
            auto *i = static_cast<SIOCONNINFO *>(info);
            // The accepted end's handle is learnt only here; the server's sends need it.
            if (!i->bIsClient) g_server.h = i->hConn;
            side_of(i->hConn).connect_err = i->errNo;
            break;
        }
        case SIO_EVENT_SEND_DONE: {
            auto *i = static_cast<SIOSENDINFO *>(info);
            Side &s = side_of(i->hConn);
            ++s.completed;
            if (i->errNo && !s.first_error) s.first_error = i->errNo;
            break;
        }
        case SIO_EVENT_RECV: {
            auto *i = static_cast<SIORECVINFO *>(info);
            if (i->pDataList) {
                Side &s = side_of(i->hConn);
                // Segments are joined into one byte stream, so the comparison does not depend on
                // how the transport split the data.
                for (SIODATALISTELEMENT *e = i->pDataList->Head; e; e = e->Next)
                    s.in.insert(s.in.end(), static_cast<uint8_t *>(e->pSegment),
                                static_cast<uint8_t *>(e->pSegment) + e->nSize);
                SANiiiOFreeRecvBuffer(i->pDataList);
            }
            break;
        }
        case SIO_EVENT_DISCONNECT:
            side_of(static_cast<SIODISCONNINFO *>(info)->hConn).disconnect_err =
                static_cast<SIODISCONNINFO *>(info)->errNo;
            break;
    }
    g_cv.notify_all();
}

// Returns the predicate's last value, so false means the time ran out. The predicate runs with g_m
// held and must not lock it itself.
template <class P>
bool wait_for(P pred, int sec) {
    std::unique_lock<std::mutex> lk(g_m);
    return g_cv.wait_for(lk, std::chrono::seconds(sec), pred);
}

// A mutex of its own lets a line be kept even on a thread that already holds g_m.
std::mutex g_lines_m;
std::vector<std::string> g_lines;
void keep_line(const char *l) {
    std::lock_guard<std::mutex> g(g_lines_m);
    g_lines.push_back(l);
}

class rudp_lossy : public ::testing::Test {
  protected:
    uint16_t port = 0;
    void SetUp() override {
        // The sides are globals that outlive a test, so they are reset before on_event is
        // installed.
        g_client = Side{};
        g_server = Side{};
        ASSERT_EQ(SANiiiOInit(), 0);
        ASSERT_EQ(SANiiiOListenEx(17, 0, on_event), 0);
        port = SANiiiOGetListenPort();
    }
    void TearDown() override {
        // Shutdown comes before the lists are destroyed, so that none is freed while a connection
        // may still be sending it.
        SANiiiOShutdown();
        for (Side *s : {&g_client, &g_server})
            for (SIODATALIST *l : s->lists) SIODATALIST_Destroy(l);
    }
    void connect(uint16_t proxy_port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(proxy_port);
        inet_pton(AF_INET, "127.0.0.4", &to.sin_addr);
        {
            SioCritsec cs;  // the callbacks, which read the handle, run under it
            ASSERT_EQ(SANiiiOConnectEx(17, &to, &g_client.h, on_event, nullptr), 0);
        }
        // The wait stays outside the SioCritsec block, which would hold back the callbacks it
        // waits for. Both ends must report, as the server's handle comes with its own event.
        ASSERT_TRUE(wait_for([] { return g_client.connect_err != 1 && g_server.connect_err != 1; }, 10));
        ASSERT_EQ(g_client.connect_err, 0);
    }
    // Lists of random sizes up to 1 MiB over `total` random bytes; the last one is never empty.
    static void queue(Side &s, size_t total, std::mt19937 &rng) {
        // Sized in full before any segment points into it; a later resize could move the bytes.
        s.out.resize(total);
        for (auto &b : s.out) b = uint8_t(rng());
        size_t off = 0;
        while (off < total) {
            // The size runs from 0 to 1048576 and is cut to what is left. A 0 queues a list
            // without segments, which still counts as one completion to wait for.
            size_t n = std::min<size_t>(rng() % (1024 * 1024 + 1), total - off);
            if (off + n == total && n == 0) n = total - off;
            SIODATALIST *l = SIODATALIST_Create();
            if (n) SIODATALIST_AppendSegment(l, s.out.data() + off, uint32_t(n), 0);
            s.lists.push_back(l);
            off += n;
        }
        for (SIODATALIST *l : s.lists) ASSERT_EQ(SANiiiOSend(s.h, l, nullptr), 0);
    }
};

TEST_F(rudp_lossy, BulkBothWaysUnderLossReorderAndDuplicates) {
    const uint64_t seed = 20240601;
    Proxy proxy(port, {"--loss", "0.05", "--reorder", "0.05", "--dup", "0.01"}, seed);
    ASSERT_NE(proxy.port, 0);
    connect(proxy.port);
    std::mt19937 rng{uint32_t(seed)};
    {
        // Holding it across both calls keeps completion events out until both directions are fully
        // queued.
        SioCritsec cs;
        queue(g_client, 16 << 20, rng);
        queue(g_server, 16 << 20, rng);
    }
    ASSERT_TRUE(wait_for(
        [] {
            return g_client.completed == g_client.lists.size() && g_server.completed == g_server.lists.size();
        },
        90))
        << "seed " << seed;
    EXPECT_EQ(g_client.first_error, 0);
    EXPECT_EQ(g_server.first_error, 0);
    ASSERT_EQ(SANiiiODisconnect(g_client.h, 0), 0);
    ASSERT_TRUE(wait_for([] { return g_client.disconnect_err != 1 && g_server.disconnect_err != 1; }, 30));
    EXPECT_EQ(g_client.disconnect_err, 0);
    EXPECT_EQ(g_server.disconnect_err, 0);
    {
        // The vectors are compared inside EXPECT_TRUE so that a mismatch does not print 16 MiB of
        // bytes.
        std::lock_guard<std::mutex> g(g_m);
        EXPECT_TRUE(g_server.in == g_client.out) << "seed " << seed;
        EXPECT_TRUE(g_client.in == g_server.out) << "seed " << seed;
    }
    RUDP_STATS st{};
    uint32_t len = sizeof(st);
    SANiiiOGetStatistics(&st, &len);
    // Nonzero counts show that the proxy's faults reached the transport; without them a clean path
    // would pass as well.
    EXPECT_GT(st.nRetransmit, 0u);
    EXPECT_GT(st.nOutOfOrder, 0u);
}

TEST_F(rudp_lossy, OneLostDataPacketIsResentOnTheFourthDuplicate) {
    // Client to target: 1 SYN, 2 its acknowledgement, then data; a data packet deep enough in a grown
    // window that four more follow it is lost.
    Proxy proxy(port, {"--c2s-drop-nth", "12"}, 1);
    // With two handshake packets ahead of the data, the twelfth from the client is the tenth after
    // the handshake.
    connect(proxy.port);
    {
        std::lock_guard<std::mutex> g(g_lines_m);
        g_lines.clear();
    }
    TraceSetOutputFunction(keep_line);
    SANRPCSetTraceFlag(1);
    g_client.out.resize(40 * 8940);
    SIODATALIST *l = SIODATALIST_Create();
    SIODATALIST_AppendSegment(l, g_client.out.data(), uint32_t(g_client.out.size()), 0);
    g_client.lists.push_back(l);
    ASSERT_EQ(SANiiiOSend(g_client.h, l, nullptr), 0);
    ASSERT_TRUE(wait_for([] { return g_client.completed == 1; }, 30));
    SANRPCSetTraceFlag(0);
    TraceSetOutputFunction(nullptr);
    EXPECT_EQ(g_client.first_error, 0);
    std::lock_guard<std::mutex> g(g_lines_m);
    // The loss is repaired by the duplicates before any timeout. (A timeout may still come at the tail:
    // a last lone packet waits for the receiver's 600 ms acknowledgement, the sender's timeout is shorter.)
    size_t fast = 0, first_fast = g_lines.size(), first_timeout = g_lines.size();
    for (size_t i = 0; i < g_lines.size(); ++i) {
        // Both positions start at g_lines.size(), meaning "not seen". With no timeout line, any
        // fast retransmit comes earlier and passes; with no fast one, the final comparison fails.
        if (g_lines[i].find("FAST RETRANSMIT SSTHRESH") != std::string::npos) {
            ++fast;
            first_fast = std::min(first_fast, i);
        } else if (g_lines[i].find("RETRANSMIT: ") != std::string::npos) {
            first_timeout = std::min(first_timeout, i);
        }
    }
    EXPECT_EQ(fast, 1u);
    EXPECT_LT(first_fast, first_timeout);
}

TEST_F(rudp_lossy, BlackHoleAfterTheHandshakeEndsWithTimeout) {
    // The fixture has already started the transport, so it is shut down and started again with the
    // test clock in place.
    TearDown();
    BvTestClock clock;
    SetUp();
    // The client's two handshake packets pass; everything it sends afterwards is lost.
    Proxy proxy(port, {"--c2s-blackhole-after", "2"}, 1);
    connect(proxy.port);
    SIODATALIST *l = SIODATALIST_Create();
    g_client.out.resize(1000);
    SIODATALIST_AppendSegment(l, g_client.out.data(), 1000, 0);
    g_client.lists.push_back(l);
    ASSERT_EQ(SANiiiOSend(g_client.h, l, nullptr), 0);
    // i counts ticks: at most 3000 / 50 = 60 steps, fewer once the disconnect is reported.
    for (int i = 0; i < 3000 && g_client.disconnect_err == 1; i += 50) {
        // The target is taken before the clock moves. Waiting for the tick counter to reach it
        // lets the transport work through each 50 ticks before the next jump.
        const uint64_t target = g_rudp_ticks.load() + 50;
        clock.advance_us(50 * RUDP_TICK_MS * 1000);
        while (g_rudp_ticks.load() < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(wait_for([] { return g_client.disconnect_err != 1; }, 5));
    EXPECT_EQ(g_client.disconnect_err, SIO_ERR_TIMEOUT);
    // The connection reports the timeout, while the send it left unfinished ends with the closing
    // error.
    EXPECT_EQ(g_client.first_error, SIO_ERR_CLOSING);
    // Shut down here while the clock still exists, as it is destroyed when the body ends. The
    // fixture's TearDown runs once more after that, so the list pointers are cleared to keep them
    // from being destroyed twice.
    TearDown();
    g_client.lists.clear();
}

}  // namespace
