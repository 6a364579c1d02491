/*
 * Forwards TCP connections between loopback addresses while altering the RPC record stream by
 * rule. An accept thread starts one serving thread per connection, which connects to the target
 * and runs a pump for each direction; a pump reads a fragment whole, applies delays, flips and
 * cuts, writes it on and may repeat a finished record. The address and rules are set before the
 * threads start and are then read without a lock, while the connection list, counters and stop
 * flag are shared under one mutex. Stopping shuts the sockets down to wake blocked threads, then
 * joins them.
 */
#include "rtp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace rpctamper {

namespace {

// Larger than any fragment an RPC peer here sends; a header claiming more is not RPC framing.
constexpr uint32_t k_max_fragment = 64u << 20;

// Decimal digits only. The first character is tested because strtoull also takes blanks and signs,
// and would turn "-1" into a huge value. *out is written on success alone.
bool number(const std::string &s, uint64_t max, uint64_t *out) {
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;
    char *end;
    errno = 0;
    unsigned long long v = strtoull(s.c_str(), &end, 10);
    if (*end != '\0' || errno || v > max) return false;
    *out = v;
    return true;
}

// Keeps empty fields, so "cut::5" gives three with an empty second one, and even an empty text
// gives one field. parse_rule relies on that when it looks at f[0].
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        // Without a further separator p is npos, and the huge length is cut by substr to the rest
        // of the text.
        out.push_back(s.substr(start, p - start));
        if (p == std::string::npos) return out;
        start = p + 1;
    }
}

// False on end of stream or error, with *got telling how much came before, so that the caller can
// still pass a partial fragment on. A length of 0 succeeds without reading, as an empty fragment
// needs.
bool read_full(int fd, char *buf, size_t len, size_t *got) {
    *got = 0;
    while (*got < len) {
        ssize_t n = recv(fd, buf + *got, len - *got, 0);
        if (n > 0) {
            *got += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

bool write_full(int fd, const char *buf, size_t len) {
    while (len > 0) {
        // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL makes a closed
        // receiver an error return and not a SIGPIPE.
        ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf += n;
        len -= size_t(n);
    }
    return true;
}

bool to_sockaddr(const std::string &addr, uint16_t port, sockaddr_in *out) {
    *out = {};
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    return inet_pton(AF_INET, addr.c_str(), &out->sin_addr) == 1 &&
           (ntohl(out->sin_addr.s_addr) >> 24) == 127;
}

}  // namespace

const char *dir_name(Dir d) {
    return d == Dir::c2s ? "c2s" : "s2c";
}

// Fills a local Rule and copies it out at the end, so *rule is untouched on failure.
// "flip:c2s:2:data+5" splits into four fields and becomes a flip of client-to-server fragment 2 at
// data offset 5.
bool parse_rule(const std::string &text, Rule *rule, std::string *err) {
    std::vector<std::string> f = split(text, ':');
    auto fail = [&](const std::string &why) {
        *err = "rule " + text + ": " + why;
        return false;
    };
    Rule r;
    if (f[0] == "flip") {
        r.kind = RuleKind::flip;
    } else if (f[0] == "replay") {
        r.kind = RuleKind::replay;
    } else if (f[0] == "cut") {
        r.kind = RuleKind::cut;
    } else if (f[0] == "delay") {
        r.kind = RuleKind::delay;
    } else {
        return fail("unknown kind (flip, replay, cut, delay)");
    }
    // Checked before f[2] and f[3] are used, which makes those accesses valid.
    size_t want = r.kind == RuleKind::flip ? 4 : 3;
    if (f.size() != want) return fail("takes " + std::to_string(want) + " fields");
    if (f[1] == "c2s") {
        r.dir = Dir::c2s;
    } else if (f[1] == "s2c") {
        r.dir = Dir::s2c;
    } else {
        return fail("the direction is c2s or s2c");
    }
    // A delay is at most ten minutes per fragment; the other kinds take the full 64 bits.
    uint64_t max = r.kind == RuleKind::delay ? 600000 : UINT64_MAX;
    if (!number(f[2], max, &r.n)) return fail("bad number " + f[2]);
    // A cut at 0 bytes and a delay of 0 ms are allowed; only the counted kinds start at 1.
    if ((r.kind == RuleKind::flip || r.kind == RuleKind::replay) && r.n == 0)
        return fail("fragments and records count from 1");
    if (r.kind == RuleKind::flip) {
        const std::string &at = f[3];
        if (at == "trailer") {
            r.at = FlipAt::trailer;
        } else if (at == "header") {
            r.at = FlipAt::header;
        } else if (at == "data") {
            r.at = FlipAt::data;
        } else if (at.rfind("data+", 0) == 0) {
            uint64_t off;
            // The limit is the largest offset a fragment accepted by pump() can have. Whether the
            // chosen fragment is that long is seen only when it arrives.
            if (!number(at.substr(5), k_max_fragment - 1, &off)) return fail("bad offset " + at.substr(5));
            r.at = FlipAt::data;
            r.off = uint32_t(off);
        } else {
            return fail("the place is data[+OFF], trailer or header");
        }
    }
    *rule = r;
    return true;
}

// Splits at the last colon and accepts port 0; callers that need a real port test for it. Nothing
// is written to addr or port on failure.
bool parse_loopback(const std::string &text, std::string *addr, uint16_t *port, std::string *err) {
    size_t colon = text.rfind(':');
    uint64_t p;
    // Filled only to test the address; the caller gets the text form.
    sockaddr_in sa;
    if (colon == std::string::npos || !number(text.substr(colon + 1), 65535, &p) ||
        !to_sockaddr(text.substr(0, colon), uint16_t(p), &sa)) {
        *err = text + ": not ADDRESS:PORT with an address in 127.0.0.0/8";
        return false;
    }
    *addr = text.substr(0, colon);
    *port = uint16_t(p);
    return true;
}

// One client connection. The list conns_ owns it, its serving thread works on it by bare pointer,
// and that thread closes both descriptors. -1 marks a descriptor that is not open, so stop() can
// skip it.
struct Proxy::Conn {
    int id = 0;
    int client_fd = -1;
    int server_fd = -1;
    std::thread thread;
    // Set under mu_ in the last step of serve(); from then on the thread only has to return and
    // can be joined quickly.
    bool done = false;
};

Proxy::Proxy() = default;

Proxy::~Proxy() {
    stop();
}

void Proxy::set_log(std::function<void(const std::string &)> log) {
    std::lock_guard<std::mutex> lk(mu_);
    log_ = std::move(log);
}

// On failure *err is set and no thread runs. All checks and the bind happen here, so a caller that
// gets true can connect at once.
bool Proxy::start(const std::string &listen_addr, uint16_t listen_port, const std::string &to_addr,
                  uint16_t to_port, std::vector<Rule> rules, std::string *err) {
    sockaddr_in la, ta;
    if (!to_sockaddr(listen_addr, listen_port, &la)) {
        *err = "listen address not in 127.0.0.0/8: " + listen_addr;
        return false;
    }
    if (!to_sockaddr(to_addr, to_port, &ta) || to_port == 0) {
        *err = "target not a port on an address in 127.0.0.0/8: " + to_addr;
        return false;
    }
    // These three are set before the accept thread exists and not changed afterwards in this code;
    // serve() and pump() depend on that to read them without mu_.
    to_addr_ = to_addr;
    to_port_ = to_port;
    rules_ = std::move(rules);
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    socklen_t alen = sizeof la;
    if (listen_fd_ < 0 || setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(listen_fd_, reinterpret_cast<sockaddr *>(&la), sizeof la) != 0 || listen(listen_fd_, 32) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&la), &alen) != 0) {
        *err = listen_addr + ":" + std::to_string(listen_port) + ": " + strerror(errno);
        // The message above has already used errno, which close could change.
        if (listen_fd_ >= 0) close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    // Read back by getsockname, so a requested port 0 is replaced by the one the system chose.
    port_ = ntohs(la.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
    return true;
}

// Returns at once when the proxy was not started or a stop has already begun.
void Proxy::stop() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stopping_ || listen_fd_ < 0) return;
        stopping_ = true;
        // Shutdown wakes the blocked accept, but the descriptor stays open until its thread is
        // joined; closing it now could let its number be reused under that thread.
        shutdown(listen_fd_, SHUT_RDWR);
        for (auto &c : conns_) {
            if (c->client_fd >= 0) shutdown(c->client_fd, SHUT_RDWR);
            if (c->server_fd >= 0) shutdown(c->server_fd, SHUT_RDWR);
        }
    }
    // Wakes delays sleeping in hold(), which would otherwise run to their full time.
    cv_.notify_all();
    // Joined before the list is taken, so no new connection can be added behind it.
    if (accept_thread_.joinable()) accept_thread_.join();
    std::list<std::unique_ptr<Conn>> all;
    {
        std::lock_guard<std::mutex> lk(mu_);
        all.swap(conns_);
    }
    // Joined without mu_, because serve() needs it to finish.
    for (auto &c : all) {
        if (c->thread.joinable()) c->thread.join();
    }
    close(listen_fd_);
}

std::vector<Applied> Proxy::applied() const {
    std::lock_guard<std::mutex> lk(mu_);
    return applied_;
}

int Proxy::connections() const {
    std::lock_guard<std::mutex> lk(mu_);
    return connections_;
}

// Also true at once when no connection has come yet, so it does not wait for a first one.
bool Proxy::wait_idle(int timeout_ms) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [this] { return active_ == 0; });
}

// The callback is copied and called without mu_, so it may itself use methods that lock it, and a
// slow one does not hold up the other threads.
void Proxy::log(const std::string &line) {
    std::function<void(const std::string &)> fn;
    {
        std::lock_guard<std::mutex> lk(mu_);
        fn = log_;
    }
    if (fn) fn(line);
}

void Proxy::note(Applied a) {
    // Logged before the move below empties the text.
    log(a.text);
    std::lock_guard<std::mutex> lk(mu_);
    applied_.push_back(std::move(a));
}

// Waits ms milliseconds unless the proxy stops first; false when it stops.
bool Proxy::hold(uint64_t ms) {
    std::unique_lock<std::mutex> lk(mu_);
    // wait_for returns the predicate's value, true when stopping; the negation makes a full wait
    // true.
    return !cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void Proxy::accept_loop() {
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call or a client that gave up early concerns one attempt only. Other
            // errors, including the one caused by stop(), end the loop.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // Ended connections are joined as new ones come.
        std::list<std::unique_ptr<Conn>> ended;
        std::lock_guard<std::mutex> lk(mu_);
        // stop() may have walked the list between the accept and this lock. The new socket was not
        // in it, so it is closed here.
        if (stopping_) {
            close(fd);
            return;
        }
        for (auto it = conns_.begin(); it != conns_.end();) {
            if ((*it)->done) {
                ended.push_back(std::move(*it));
                it = conns_.erase(it);
            } else {
                ++it;
            }
        }
        // Joining with mu_ held does not deadlock: done was set inside the last section where that
        // thread holds mu_, and we could lock it only after that section ended.
        for (auto &c : ended) c->thread.join();
        auto c = std::make_unique<Conn>();
        c->id = ++connections_;
        c->client_fd = fd;
        active_++;
        // Taken before the move. The object itself stays where it is, as the list holds only a
        // pointer to it.
        Conn *cp = c.get();
        conns_.push_back(std::move(c));
        // Started with mu_ held, so the thread member is assigned before serve() can mark the
        // connection done or another thread can look at it.
        cp->thread = std::thread([this, cp] { serve(cp); });
    }
}

void Proxy::serve(Conn *c) {
    sockaddr_in ta;
    to_sockaddr(to_addr_, to_port_, &ta);
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A failed connect is not retried; the client's socket is closed at the bottom of this
    // function.
    bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&ta), sizeof ta) == 0;
    if (!ok) {
        log("conn " + std::to_string(c->id) + ": cannot reach " + to_addr_ + ":" + std::to_string(to_port_) +
            ": " + strerror(errno));
        if (s >= 0) close(s);
        s = -1;
    }
    {
        std::lock_guard<std::mutex> lk(mu_);
        c->server_fd = s;
        // Covers a stop() that ran during the connect, when server_fd was still -1 and was passed
        // over. The pumps then meet a closed stream and end.
        if (stopping_ && s >= 0) shutdown(s, SHUT_RDWR);
    }
    if (ok) {
        // Fragments go on as they are complete, not when the previous one is acknowledged.
        int on = 1;
        setsockopt(c->client_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        log("conn " + std::to_string(c->id) + ": open");
        // The client's direction gets its own thread and the server's runs on this one. Both must
        // have ended before the descriptors are closed below.
        std::thread up([this, c] { pump(c, Dir::c2s); });
        pump(c, Dir::s2c);
        up.join();
        log("conn " + std::to_string(c->id) + ": closed");
    }
    // Closing and resetting to -1 under one lock keeps stop() from shutting down a number that the
    // system has given to something else.
    std::lock_guard<std::mutex> lk(mu_);
    close(c->client_fd);
    if (c->server_fd >= 0) close(c->server_fd);
    c->client_fd = c->server_fd = -1;
    c->done = true;
    active_--;
    cv_.notify_all();
}

// One direction: whole fragments read, changed by the rules, written on.
void Proxy::pump(Conn *c, Dir d) {
    // Read without mu_: both descriptors are set before the pumps start and reset only after both
    // have ended.
    const int src = d == Dir::c2s ? c->client_fd : c->server_fd;
    const int dst = d == Dir::c2s ? c->server_fd : c->client_fd;
    const std::string who = "conn " + std::to_string(c->id) + ": ";
    std::vector<const Rule *> mine;
    for (const Rule &r : rules_) {
        if (r.dir == d) mine.push_back(&r);
    }
    // Stands at the start of the current fragment's header while the rules run. Replayed bytes are
    // not added, so cuts and reported offsets follow what the sender sent.
    uint64_t pos = 0;  // bytes read from the sender
    uint64_t frag = 0, record = 1;
    std::string rec_bytes;  // the current record as forwarded, while a replay wants it
    std::vector<char> buf;
    bool cut = false;

    for (;;) {
        char hdr[4];
        size_t got;
        // At the end of the stream fewer than 4 bytes come; got says how many, and they are still
        // passed on before the loop ends.
        bool whole = read_full(src, hdr, 4, &got);
        uint32_t mark = uint32_t(uint8_t(hdr[0])) << 24 | uint32_t(uint8_t(hdr[1])) << 16 |
                        uint32_t(uint8_t(hdr[2])) << 8 | uint32_t(uint8_t(hdr[3]));
        // Bit 31 marks the last fragment of a record and the other 31 bits give the length: 80 00
        // 00 10 is a last fragment with 16 bytes of data.
        uint32_t len = mark & 0x7FFFFFFFu;
        bool last = (mark & 0x80000000u) != 0;
        // Tested before the buffer is sized, so that a wild header does not cause a huge
        // allocation. This header is not forwarded.
        if (whole && len > k_max_fragment) {
            log(who + dir_name(d) + " fragment of " + std::to_string(len) +
                " bytes: not RPC framing, closing");
            cut = true;
            break;
        }
        buf.assign(hdr, hdr + got);
        if (whole) {
            buf.resize(4 + size_t(len));
            whole = read_full(src, buf.data() + 4, len, &got);
            // Cut to what really came, so a fragment broken off midway goes on at its true length
            // and unflipped.
            buf.resize(4 + got);
            frag++;
        }

        // Rules apply in the order given. Delays hit each whole fragment and add up, and two flips
        // at the same place cancel out.
        for (const Rule *r : mine) {
            if (r->kind == RuleKind::delay && whole) {
                note({c->id, d, r->kind, frag, pos,
                      who + "delay " + dir_name(d) + " fragment " + std::to_string(frag) + " " +
                          std::to_string(r->n) + " ms"});
                // Clearing whole ends the loop after this fragment is written, without further
                // flips.
                if (!hold(r->n)) whole = false;
            }
            if (r->kind != RuleKind::flip || !whole || r->n != frag) continue;
            size_t at;
            unsigned char bit = 0x01;
            std::string place;
            if (r->at == FlipAt::header) {
                // Bit 31 of the big-endian header is the top bit of its first byte. last and len
                // were taken before the flip, so the proxy still follows the sender's own record
                // bounds.
                at = 0;
                bit = 0x80;
                place = "header bit 31";
            } else if (r->at == FlipAt::trailer) {
                // An empty fragment has no last data byte, so the rule does nothing.
                if (len == 0) continue;
                at = 4 + size_t(len) - 1;
                place = "trailer";
            } else {
                // A rule that points beyond this fragment does nothing and is not noted. In a
                // fragment of 16 bytes, data+5 is index 9 of the buffer, after the 4 header bytes.
                if (r->off >= len) continue;
                at = 4 + size_t(r->off);
                place = "data+" + std::to_string(r->off);
            }
            buf[at] = char(uint8_t(buf[at]) ^ bit);
            note({c->id, d, r->kind, frag, pos + at,
                  who + "flip " + dir_name(d) + " fragment " + std::to_string(frag) + " " + place +
                      " at byte " + std::to_string(pos + at)});
        }

        size_t send_len = buf.size();
        for (const Rule *r : mine) {
            if (r->kind == RuleKind::cut && pos + send_len > r->n) {
                // With pos 100, 20 bytes in the buffer and a cut at 110, 10 bytes still go out.
                // The subtraction cannot wrap: had pos passed n, an earlier round would have cut.
                // A fragment that ends exactly at n goes out whole, and the cut comes with the
                // next byte.
                send_len = size_t(r->n - pos);
                cut = true;
                note({c->id, d, r->kind, 0, r->n,
                      who + "cut " + dir_name(d) + " at byte " + std::to_string(r->n)});
            }
        }
        // The write comes first in the test, so the shortened or partial buffer still leaves
        // before the loop ends.
        if (!write_full(dst, buf.data(), send_len) || cut || !whole) break;
        pos += send_len;

        bool want_record = false;
        for (const Rule *r : mine) want_record |= r->kind == RuleKind::replay && r->n == record;
        // Copied after the flips, so a replayed record carries the same changes. Records without a
        // replay rule are not stored.
        if (want_record) rec_bytes.append(buf.data(), buf.size());
        if (last) {
            if (want_record) {
                // Sent in one go, without delays or cuts, and counted neither as a record nor as
                // fragments; numbering goes on as if it had not happened.
                if (!write_full(dst, rec_bytes.data(), rec_bytes.size())) break;
                note({c->id, d, RuleKind::replay, record, pos,
                      who + "replay " + dir_name(d) + " record " + std::to_string(record) + " (" +
                          std::to_string(rec_bytes.size()) + " bytes) at byte " + std::to_string(pos)});
            }
            // Emptied at each record's end so that the next replay starts clean.
            rec_bytes.clear();
            record++;
        }
    }
    // The other pump may be blocked in a read; shutting down both sockets wakes it too.
    if (cut) {
        // Both sides see the connection end at once.
        shutdown(c->client_fd, SHUT_RDWR);
        shutdown(c->server_fd, SHUT_RDWR);
    } else {
        // The sender is done (or gone): the receiver sees the end of the stream, the other direction
        // runs on until its own end.
        shutdown(dst, SHUT_WR);
        // Nothing more will be read from this side. The descriptors stay open, since the other
        // pump still uses them; serve() closes them.
        shutdown(src, SHUT_RD);
    }
}

}  // namespace rpctamper
