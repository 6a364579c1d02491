// A TCP proxy for record-marked RPC streams that changes, repeats, cuts or holds fragments on purpose
// (test equipment). It listens on a loopback address, connects each accepted connection to a loopback
// target and forwards both directions fragment by fragment, reading only the clear record marking: a
// 4-byte big-endian header (bit 31 the last fragment of a record, bits 0-30 the length L) and L bytes.
// It holds no key and never deciphers anything, so it shares no code with what it tests.
//
// Rules (parse_rule), each for one direction, apply to every connection; fragments and records are
// counted from 1 at the start of each connection and direction:
//   flip:DIR:N:data[+OFF]   the low bit of data byte OFF (default 0) after fragment N's header
//   flip:DIR:N:trailer      the low bit of fragment N's last byte
//   flip:DIR:N:header       bit 31 of fragment N's header
//   replay:DIR:N            record N's bytes (as forwarded) sent again right after it
//   cut:DIR:K               after K bytes read from that direction's sender, both sides closed
//   delay:DIR:MS            each fragment of that direction held MS milliseconds before it goes on
// DIR is c2s (from the client to the target) or s2c. A flip past the end of its fragment is not applied.
//
// Every rule applied is reported (connection, direction, fragment or record, byte position in that
// direction's stream); fragment bytes never are. All public calls are thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rpctamper {

enum class Dir { c2s, s2c };
enum class RuleKind { flip, replay, cut, delay };
enum class FlipAt { data, trailer, header };

struct Rule {
    RuleKind kind = RuleKind::flip;
    Dir dir = Dir::c2s;
    uint64_t n = 0;  // flip: fragment; replay: record; cut: bytes; delay: milliseconds
    FlipAt at = FlipAt::data;
    uint32_t off = 0;  // flip data: offset after the header
};

// Parses one rule; false with the reason.
bool parse_rule(const std::string &text, Rule *rule, std::string *err);
const char *dir_name(Dir d);

// One rule as it was applied.
struct Applied {
    int conn = 0;
    Dir dir = Dir::c2s;
    RuleKind kind = RuleKind::flip;
    uint64_t unit = 0;  // the fragment (flip, delay) or record (replay) number; 0 for a cut
    uint64_t pos = 0;   // byte offset in the direction's stream as read: of the changed byte, of the
                        // replay's end, of the cut
    std::string text;   // the log line
};

// Splits "A.B.C.D:PORT" and checks the address is within 127.0.0.0/8.
bool parse_loopback(const std::string &text, std::string *addr, uint16_t *port, std::string *err);

class Proxy {
  public:
    Proxy();
    ~Proxy();  // stops
    Proxy(const Proxy &) = delete;
    Proxy &operator=(const Proxy &) = delete;

    // Each log line (rules applied, connections opened and ended) as it happens; set before start.
    void set_log(std::function<void(const std::string &)> log);
    // Listens on listen_addr:listen_port (0: any) and forwards to to_addr:to_port; both addresses must
    // be within 127.0.0.0/8. False, with the reason, when it cannot.
    bool start(const std::string &listen_addr, uint16_t listen_port, const std::string &to_addr,
               uint16_t to_port, std::vector<Rule> rules, std::string *err);
    // Closes every connection and joins every thread. Safe to call twice.
    void stop();
    uint16_t port() const { return port_; }

    std::vector<Applied> applied() const;
    int connections() const;  // accepted so far
    // Waits up to timeout_ms until every accepted connection has ended on both sides.
    bool wait_idle(int timeout_ms) const;

  private:
    struct Conn;
    void accept_loop();
    void serve(Conn *c);
    void pump(Conn *c, Dir d);
    void note(Applied a);
    void log(const std::string &line);
    bool hold(uint64_t ms);

    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::string to_addr_;
    uint16_t to_port_ = 0;
    std::vector<Rule> rules_;
    std::function<void(const std::string &)> log_;
    std::thread accept_thread_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool stopping_ = false;
    std::list<std::unique_ptr<Conn>> conns_;
    std::vector<Applied> applied_;
    int connections_ = 0;
    int active_ = 0;
};

}  // namespace rpctamper
