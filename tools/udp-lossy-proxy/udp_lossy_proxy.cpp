// udp-lossy-proxy: a UDP forwarder on loopback that loses, duplicates, reorders and delays datagrams,
// reproducibly from a seed, so transports can be tested under loss without kernel support.
//
//   udp-lossy-proxy --listen ADDR:PORT --target ADDR:PORT [--seed N] [--time-limit SEC]
//                   [--[c2s-|s2c-]loss R] [--[c2s-|s2c-]dup R] [--[c2s-|s2c-]reorder R]
//                   [--reorder-gap K] [--[c2s-|s2c-]delay-min MS] [--[c2s-|s2c-]delay-max MS]
//                   [--[c2s-|s2c-]drop-nth N] [--[c2s-|s2c-]blackhole-after N] [--capture FILE]
//
// Options without a direction apply to both: c2s is from the clients to the target, s2c back. Each
// client address and port gets its own upstream socket, so every connection keeps one path; answers
// go back from the listening socket. A reordered datagram is held until K later ones of its direction
// have passed or 5 ms have elapsed. Prints "proxy listening ADDR:PORT seed N" at start and the counts
// of each direction at exit (time limit, SIGTERM or SIGINT). Only loopback addresses are accepted.
// --capture writes every datagram as it is forwarded: after the 8 bytes "UDPCAP1\n", one record each
// of direction ('c' towards the target, 's' back), the client's IPv4 address and port (network
// order), the length (4 bytes, big-endian) and the datagram.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>
#include "tool_help.h"

namespace {

// Sorts datagrams into lost, passed on or held back, and sends the survivors at their due time
// from a single poll loop. main fills one Direction per way from the options and gives what it
// receives to handle, which draws each fate from the seeded generator. Survivors go through emit
// into g_queue, or wait in the held list until emit has counted enough later ones or
// release_expired finds the deadline past. A pass sends what is due, then releases expired
// datagrams, then polls. Both directions share the generator, the queue and the capture file;
// rules, counts and held lists are separate.
struct Rules {
    // Rates compared with a draw from 0 up to 1: 0.25 hits about one datagram in four, and 0 turns
    // the effect off without using up a draw.
    double loss = 0, dup = 0, reorder = 0;
    double delay_min = 0, delay_max = 0;  // ms
    // Both count received datagrams from 1, and 0 turns them off. drop_nth 5 loses the fifth only;
    // blackhole_after 5 passes five and loses the sixth and all later ones.
    uint64_t drop_nth = 0, blackhole_after = 0;
};

// forwarded plus those still held equals seen minus dropped plus duplicated: 10 seen, 2 dropped
// and 1 duplicated leave 9 once nothing is held.
struct Counts {
    uint64_t seen = 0, forwarded = 0, dropped = 0, duplicated = 0, reordered = 0;
};

// fd is the socket to send from and to the destination. client is kept separately because for 'c'
// datagrams to is the target, and the capture record needs the client both ways.
struct Datagram {
    int fd;
    sockaddr_in to;
    std::vector<uint8_t> bytes;
    char dir;
    sockaddr_in client;
};

FILE *g_capture = nullptr;

void capture(const Datagram &d) {
    if (g_capture == nullptr) return;
    // 1 byte of direction, 4 of address, 2 of port and 4 of length. The address and port are
    // already in network order, so they are copied as they are; a length of 300 is written as 00
    // 00 01 2c.
    uint8_t head[11];
    head[0] = uint8_t(d.dir);
    memcpy(head + 1, &d.client.sin_addr.s_addr, 4);
    memcpy(head + 5, &d.client.sin_port, 2);
    const uint32_t n = uint32_t(d.bytes.size());
    for (int i = 0; i < 4; ++i) head[7 + i] = uint8_t(n >> (24 - 8 * i));
    fwrite(head, 1, sizeof head, g_capture);
    fwrite(d.bytes.data(), 1, d.bytes.size(), g_capture);
}

// Released by whichever comes first: remaining falling to 0 in emit, or now_ms reaching deadline
// in release_expired.
struct Held {
    Datagram d;
    int remaining;
    double deadline;
};

struct Direction {
    Rules rules;
    Counts counts;
    std::vector<Held> held;
};

// The handler only sets this flag; the loop in main tests it on each pass, so the counts and the
// closing of the capture still happen outside the handler.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

// A monotonic clock, so setting the system time does not shift due times, deadlines or the time
// limit.
double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool parse_addr(const std::string &s, sockaddr_in *a) {
    const size_t colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    memset(a, 0, sizeof(*a));
    a->sin_family = AF_INET;
    if (inet_pton(AF_INET, s.substr(0, colon).c_str(), &a->sin_addr) != 1) return false;
    char *end = nullptr;
    const unsigned long port = strtoul(s.c_str() + colon + 1, &end, 10);
    if (*end || port > 65535) return false;
    a->sin_port = htons(uint16_t(port));
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
}

// One generator serves both directions, so a draw depends on the order in which datagrams of both
// arrive as well as on the seed.
std::mt19937_64 g_rng;
double uniform() {
    return std::uniform_real_distribution<double>(0, 1)(g_rng);
}

// Keyed by due time in now_ms milliseconds. Equal keys keep their insertion order, which emit
// relies on.
std::multimap<double, Datagram> g_queue;

void emit(Direction &dir, Datagram d) {
    const Rules &r = dir.rules;
    double at = now_ms();
    // With delay-min 10, delay-max 30 and a draw of 0.25 the datagram is due in 15 ms. A delay_max
    // of 0 means no delay, whatever delay_min says. Separate draws can also make datagrams
    // overtake each other.
    if (r.delay_max > 0) at += r.delay_min + (r.delay_max - r.delay_min) * uniform();
    // Counted on queueing, not on sending.
    ++dir.counts.forwarded;
    g_queue.emplace(at, std::move(d));
    // Every datagram that passes brings the held ones closer to release.
    for (size_t i = 0; i < dir.held.size();) {
        if (--dir.held[i].remaining <= 0) {
            // Uses the passing datagram's due time and is inserted after it, so it leaves right
            // behind it. With a gap of 3, the third later datagram takes remaining from 1 to 0 and
            // the held one follows. The index stays put because erase moves the next entry into
            // this place.
            g_queue.emplace(at, std::move(dir.held[i].d));
            ++dir.counts.forwarded;
            dir.held.erase(dir.held.begin() + long(i));
        } else {
            ++i;
        }
    }
}

void handle(Direction &dir, Datagram d, int gap) {
    const Rules &r = dir.rules;
    // Dropped datagrams count too, so drop_nth and blackhole_after refer to arrivals, not to
    // survivors.
    const uint64_t n = ++dir.counts.seen;
    if ((r.blackhole_after && n > r.blackhole_after) || (r.drop_nth && n == r.drop_nth) ||
        (r.loss > 0 && uniform() < r.loss)) {
        ++dir.counts.dropped;
        return;
    }
    const bool dup = r.dup > 0 && uniform() < r.dup;
    if (r.reorder > 0 && uniform() < r.reorder) {
        ++dir.counts.reordered;
        if (dup) {
            ++dir.counts.duplicated;
            // The copy goes out before the original joins the held list, so it does not count
            // towards the original's own release.
            emit(dir, d);
        }
        dir.held.push_back(Held{std::move(d), gap, now_ms() + 5});
        return;
    }
    if (dup) {
        ++dir.counts.duplicated;
        // Each copy passes through emit separately: it draws its own delay and brings held
        // datagrams one step closer.
        emit(dir, d);
    }
    emit(dir, std::move(d));
}

void release_expired(Direction &dir) {
    const double t = now_ms();
    for (size_t i = 0; i < dir.held.size();) {
        if (dir.held[i].deadline <= t) {
            // Due at once, with no further delay drawn; the next pass of the main loop sends it.
            g_queue.emplace(t, std::move(dir.held[i].d));
            ++dir.counts.forwarded;
            dir.held.erase(dir.held.begin() + long(i));
        } else {
            ++i;
        }
    }
}

void print_counts(const char *name, const Counts &c) {
    printf("%s forwarded %llu dropped %llu duplicated %llu reordered %llu\n", name,
           static_cast<unsigned long long>(c.forwarded), static_cast<unsigned long long>(c.dropped),
           static_cast<unsigned long long>(c.duplicated), static_cast<unsigned long long>(c.reordered));
}

const char kUsage[] =
    "usage: udp-lossy-proxy --listen ADDR:PORT --target ADDR:PORT [options]\n"
    "\n"
    "Options:\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and the source revision and exit\n";

int usage() {
    fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (int rc = tool_help_version(argc, argv, "udp-lossy-proxy", kUsage); rc >= 0) return rc;
    sockaddr_in listen_addr{}, target{};
    bool have_listen = false, have_target = false;
    uint64_t seed = 1;
    double limit_sec = 60;
    int gap = 3;
    const char *capture_path = nullptr;
    Direction c2s, s2c;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Each option handled here takes a value, so a last argument without one is an error.
        if (i + 1 >= argc) return usage();
        const char *v = argv[++i];
        if (a == "--listen") {
            have_listen = parse_addr(v, &listen_addr);
            if (!have_listen) return usage();
            continue;
        }
        if (a == "--target") {
            have_target = parse_addr(v, &target);
            if (!have_target) {
                fprintf(stderr, "udp-lossy-proxy: the target must be a loopback ADDR:PORT\n");
                return 2;
            }
            continue;
        }
        if (a == "--seed") {
            seed = strtoull(v, nullptr, 0);
            continue;
        }
        if (a == "--time-limit") {
            limit_sec = atof(v);
            continue;
        }
        if (a == "--capture") {
            capture_path = v;
            continue;
        }
        if (a == "--reorder-gap") {
            gap = atoi(v);
            continue;
        }
        std::vector<Rules *> dirs{&c2s.rules, &s2c.rules};
        // The prefix is six characters long: "--c2s-loss" becomes "--loss" with only the c2s rules
        // selected, so one chain of names serves all three spellings.
        if (a.rfind("--c2s-", 0) == 0) {
            dirs = {&c2s.rules};
            a = "--" + a.substr(6);
        } else if (a.rfind("--s2c-", 0) == 0) {
            dirs = {&s2c.rules};
            a = "--" + a.substr(6);
        }
        for (Rules *r : dirs) {
            // The error for an unknown name prints argv[i - 1], since i already stands on the
            // value and a may have lost its direction prefix.
            if (a == "--loss")
                r->loss = atof(v);
            else if (a == "--dup")
                r->dup = atof(v);
            else if (a == "--reorder")
                r->reorder = atof(v);
            else if (a == "--delay-min")
                r->delay_min = atof(v);
            else if (a == "--delay-max")
                r->delay_max = atof(v);
            else if (a == "--drop-nth")
                r->drop_nth = strtoull(v, nullptr, 0);
            else if (a == "--blackhole-after")
                r->blackhole_after = strtoull(v, nullptr, 0);
            else
                return tool_usage_error(2, "udp-lossy-proxy", "unknown option %s", argv[i - 1]);
        }
    }
    if (!have_listen || !have_target) return usage();
    if (capture_path) {
        g_capture = fopen(capture_path, "wb");
        if (g_capture == nullptr) {
            perror("udp-lossy-proxy: capture");
            return 1;
        }
        fwrite("UDPCAP1\n", 1, 8, g_capture);
    }
    g_rng.seed(seed);
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    // Line buffering lets a program reading through a pipe see the "proxy listening" line at once
    // instead of when the buffer fills or the proxy exits.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    const int lfd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t len = sizeof(listen_addr);
    // getsockname writes the bound address back, so with port 0 the line printed below shows the
    // port the system chose.
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&listen_addr), sizeof(listen_addr)) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr *>(&listen_addr), &len) != 0) {
        perror("udp-lossy-proxy: listen");
        return 1;
    }
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &listen_addr.sin_addr, ip, sizeof(ip));
    printf("proxy listening %s:%u seed %llu\n", ip, unsigned(ntohs(listen_addr.sin_port)),
           static_cast<unsigned long long>(seed));

    // The two maps mirror each other and are filled together. The loop never closes these sockets,
    // so an fd stored in a queued datagram stays valid.
    std::map<uint64_t, int> upstream;    // client address and port -> socket
    std::map<int, sockaddr_in> clients;  // socket -> client
    const double end = now_ms() + limit_sec * 1000;
    // Larger than the biggest IPv4 UDP payload of 65507 bytes, so no datagram is cut short.
    std::vector<uint8_t> buf(65536);
    while (!g_stop && now_ms() < end) {
        // Send what is due.
        const double t = now_ms();
        while (!g_queue.empty() && g_queue.begin()->first <= t) {
            Datagram &d = g_queue.begin()->second;
            // Capturing here rather than on arrival records the order of sending. d refers into
            // the queue, so the erase must come last.
            capture(d);
            sendto(d.fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr *>(&d.to),
                   sizeof(d.to));
            g_queue.erase(g_queue.begin());
        }
        release_expired(c2s);
        release_expired(s2c);
        // Rebuilt on each pass, so a client added while the results are being read is polled from
        // the next pass on.
        std::vector<pollfd> fds{{lfd, POLLIN, 0}};
        for (auto &c : clients) fds.push_back({c.first, POLLIN, 0});
        // The upper bound in ms on how late the time limit, or a signal that arrives just before
        // poll, is noticed.
        int wait = 50;
        // Adding 1 rounds up: a datagram due in 2.4 ms gives 3, so poll does not wake early and
        // spin. The lower bound of 0 matters because a negative timeout would make poll wait
        // without end.
        if (!g_queue.empty()) wait = std::max(0, std::min(wait, int(g_queue.begin()->first - now_ms()) + 1));
        // Held deadlines are not in the queue, so short waits are what gets them checked on time.
        if (!c2s.held.empty() || !s2c.held.empty()) wait = std::min(wait, 1);
        if (poll(fds.data(), fds.size(), wait) <= 0) continue;
        for (const pollfd &p : fds) {
            if (!(p.revents & POLLIN)) continue;
            sockaddr_in from{};
            socklen_t flen = sizeof(from);
            const ssize_t n =
                recvfrom(p.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &flen);
            // A length of 0 is a valid empty datagram and is forwarded.
            if (n < 0) continue;
            if (p.fd == lfd) {
                // 32 bits of address above 16 of port. Byte order does not matter, as the key only
                // has to be unique.
                const uint64_t key = uint64_t(from.sin_addr.s_addr) << 16 | from.sin_port;
                auto it = upstream.find(key);
                if (it == upstream.end()) {
                    const int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                    // Same loopback address as the listener but a port chosen by the system, so
                    // the target sees each client as a separate peer.
                    sockaddr_in a = listen_addr;
                    a.sin_port = 0;
                    if (u < 0 || bind(u, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) continue;
                    it = upstream.emplace(key, u).first;
                    clients[u] = from;
                }
                handle(c2s,
                       Datagram{it->second, target, std::vector<uint8_t>(buf.begin(), buf.begin() + n), 'c', from},
                       gap);
            } else {
                // Sockets other than lfd were taken from clients, so the lookup finds an entry.
                handle(s2c,
                       Datagram{lfd, clients[p.fd], std::vector<uint8_t>(buf.begin(), buf.begin() + n), 's',
                                clients[p.fd]},
                       gap);
            }
        }
    }
    // Datagrams still queued here are included in forwarded although they are no longer sent;
    // those still held are not.
    print_counts("c2s", c2s.counts);
    print_counts("s2c", s2c.counts);
    if (g_capture) fclose(g_capture);
    return 0;
}
