// The tampering proxy on hand-made record marking: which byte each rule changes, repeats or cuts in
// each direction, what it reports, and the rules and addresses it refuses.
#include "rtp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace rpctamper;

namespace {

// Builds one fragment: a 4-byte big-endian mark, then the data. For frag("ijklmn", true) the mark
// is 0x80000006, so the bytes 80 00 00 06 precede the six letters.
std::string frag(const std::string &data, bool last) {
    uint32_t mark = uint32_t(data.size()) | (last ? 0x80000000u : 0);
    std::string h(4, '\0');
    for (int i = 0; i < 4; i++) h[size_t(i)] = char(mark >> (24 - 8 * i));
    return h + data;
}

// Two records: fragments of 8 and 6 bytes, then one of 5.
const std::string k_rec1 = frag("ABCDEFGH", false) + frag("ijklmn", true);
// Starts at stream offset 22, after (4 + 8) + (4 + 6) bytes. The three headers therefore sit at 0,
// 12 and 22, and the whole stream is 31 bytes; the expected positions below rest on these numbers.
const std::string k_rec2 = frag("vwxyz", true);
const std::string k_stream = k_rec1 + k_rec2;

// Collects bytes until the peer ends the connection. Ten seconds of silence adds "<timeout>" to
// the result, so a stalled stream fails the comparison instead of hanging the test.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return out + "<timeout>";
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // An orderly end (0) and an error such as a reset (-1) both keep what has arrived so far.
        if (n <= 0) return out;
        out.append(buf, size_t(n));
    }
}

void write_all(int fd, const std::string &s) {
    // MSG_NOSIGNAL turns a write to a closed peer into a failed check rather than a SIGPIPE that
    // ends the process.
    ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
}

// A target that sends s2c once a connection comes, then keeps what it reads until the end.
class Sink {
  public:
    // Binds to port 0, so the kernel picks a free port and getsockname reads it back. Listening
    // starts before the thread does, so a connection made right after construction is queued even
    // if accept has not run yet.
    explicit Sink(std::string s2c) : s2c_(std::move(s2c)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd_, 4), 0);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            send(c, s2c_.data(), s2c_.size(), MSG_NOSIGNAL);
            got_ = read_all(c);
            close(c);
        });
    }
    // The shutdown wakes a thread still blocked in accept when no connection came. The descriptor
    // is closed only after the join, as the thread uses it until then.
    ~Sink() {
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    // The join waits for the connection to end and makes got_ readable without a lock.
    std::string received() {
        if (thread_.joinable()) thread_.join();
        return got_;
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::string s2c_, got_;
    std::thread thread_;
};

int connect_to(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    return s;
}

// Takes the string by value, so the shared k_stream stays as it is.
std::string flipped(std::string s, size_t at, unsigned char bit) {
    s[at] = char(uint8_t(s[at]) ^ bit);
    return s;
}

}  // namespace

// Each rule on the same two records, each direction: the bytes the far side gets and what is reported.
TEST(rpctamper, RulesChangeTheBytesTheyName) {
    struct Case {
        const char *rule;
        std::string c2s_out, s2c_out;  // what the target and the client receive
        // Offsets in the stream as read, in the order reported. For flip:c2s:2:data+1 that is 12 +
        // 4 + 1 = 17; a replay gives its record's end, 22 or 31.
        std::vector<uint64_t> positions;
    } cases[] = {
        {"", k_stream, k_stream, {}},
        {"flip:c2s:2:data+1", flipped(k_stream, 12 + 4 + 1, 0x01), k_stream, {17}},
        {"flip:c2s:1:data", flipped(k_stream, 4, 0x01), k_stream, {4}},
        {"flip:c2s:1:trailer", flipped(k_stream, 11, 0x01), k_stream, {11}},
        {"flip:c2s:3:header", flipped(k_stream, 22, 0x80), k_stream, {22}},
        {"flip:s2c:3:data+4", k_stream, flipped(k_stream, 22 + 4 + 4, 0x01), {30}},
        // Past the end of the fragment: nothing changes, nothing is reported.
        {"flip:c2s:2:data+6", k_stream, k_stream, {}},
        {"flip:c2s:9:trailer", k_stream, k_stream, {}},
        {"replay:c2s:1", k_rec1 + k_rec1 + k_rec2, k_stream, {22}},
        {"replay:s2c:2", k_stream, k_stream + k_rec2, {31}},
        {"cut:c2s:10", k_stream.substr(0, 10), "", {10}},
        {"cut:s2c:14", k_stream, k_stream.substr(0, 14), {14}},
        {"delay:c2s:1", k_stream, k_stream, {0, 12, 22}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        Sink sink(k_stream);
        std::vector<Rule> rules(1);
        std::string err;
        // parse_rule refuses an empty text, so the case without a rule passes an empty list
        // instead.
        if (*c.rule) {
            ASSERT_TRUE(parse_rule(c.rule, &rules[0], &err)) << err;
        } else {
            rules.clear();
        }
        Proxy proxy;
        ASSERT_TRUE(proxy.start("127.0.0.1", 0, "127.0.0.1", sink.port(), rules, &err)) << err;
        int s = connect_to(proxy.port());
        write_all(s, k_stream);
        bool cut = std::string(c.rule).rfind("cut", 0) == 0;
        // Ends only the sending half, so the target sees the end while replies still flow. In a
        // cut case it stays open, and the end has to come from the proxy.
        if (!cut) shutdown(s, SHUT_WR);
        std::string back = read_all(s);
        close(s);
        // A cut closes both sides at once: only the cut direction's bytes are certain.
        bool c2s_rule = std::string(c.rule).find("c2s") != std::string::npos;
        if (!cut || !c2s_rule) {
            EXPECT_EQ(back, c.s2c_out);
        }
        std::string got = sink.received();
        if (!cut || c2s_rule) {
            EXPECT_EQ(got, c.c2s_out);
        }
        // The reports are read only after both directions have ended, when no more can be added.
        ASSERT_TRUE(proxy.wait_idle(10000));
        std::vector<Applied> applied = proxy.applied();
        // Must stop the test on a mismatch, since the loop indexes positions by the same count.
        ASSERT_EQ(applied.size(), c.positions.size());
        for (size_t i = 0; i < applied.size(); i++) {
            EXPECT_EQ(applied[i].conn, 1);
            EXPECT_EQ(applied[i].pos, c.positions[i]);
            EXPECT_EQ(applied[i].text.find("ABC"), std::string::npos);
        }
    }
}

TEST(rpctamper, RulesAndAddressesRefused) {
    const char *bad[] = {"flip:c2s:1",       "flip:x2y:1:data", "flip:c2s:0:data", "flip:c2s:1:middle",
                         "flip:c2s:1:data+", "replay:s2c:0",    "cut:c2s",         "cut:c2s:-1",
                         "delay:s2c:999999", "drop:c2s:1",      "replay:c2s:1:2",  ""};
    for (const char *text : bad) {
        Rule r;
        // Fresh for each text, so an earlier reason cannot satisfy the check that one was given.
        std::string err;
        EXPECT_FALSE(parse_rule(text, &r, &err)) << text;
        EXPECT_FALSE(err.empty()) << text;
    }
    Rule r;
    std::string err;
    ASSERT_TRUE(parse_rule("flip:s2c:7:data+44", &r, &err)) << err;
    EXPECT_EQ(r.kind, RuleKind::flip);
    EXPECT_EQ(r.dir, Dir::s2c);
    EXPECT_EQ(r.n, 7u);
    EXPECT_EQ(r.at, FlipAt::data);
    EXPECT_EQ(r.off, 44u);

    std::string addr;
    uint16_t port;
    EXPECT_TRUE(parse_loopback("127.1.2.3:0", &addr, &port, &err));
    EXPECT_EQ(addr, "127.1.2.3");
    for (const char *text : {"10.0.0.1:80", "127.0.0.1", "127.0.0.1:65536", "localhost:80", ":80"}) {
        EXPECT_FALSE(parse_loopback(text, &addr, &port, &err)) << text;
    }
    Proxy p;
    EXPECT_FALSE(p.start("127.0.0.1", 0, "192.168.1.1", 80, {}, &err));
    EXPECT_FALSE(p.start("0.0.0.0", 0, "127.0.0.1", 80, {}, &err));
    // Port 0 means any port for listening only; as a target it is refused.
    EXPECT_FALSE(p.start("127.0.0.1", 0, "127.0.0.1", 0, {}, &err));
}
