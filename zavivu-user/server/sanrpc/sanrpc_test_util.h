// Test equipment of the SAN RPC layer: a recording test program, a recording client, a raw peer on
// the bare transport that sends crafted records and collects what comes back, and record builders
// written from the message layout alone (big-endian words behind a record mark).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bvtest_sysroot.h"
#include "sanrpc.h"
#include "sio_critsec.h"
#include "tracelog.h"

namespace sanrpc_test {

using Bytes = std::vector<uint8_t>;

inline void put32(Bytes &b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
inline uint32_t get32(const Bytes &b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
// A record: the words (and bytes) behind a last-fragment mark of their length.
inline Bytes record(const Bytes &body, bool last = true) {
    Bytes r;
    put32(r, uint32_t(body.size()) | (last ? 0x80000000u : 0));
    r.insert(r.end(), body.begin(), body.end());
    return r;
}
inline Bytes words(std::initializer_list<uint32_t> ws) {
    Bytes b;
    for (uint32_t w : ws) put32(b, w);
    return b;
}
inline Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// A call body with credential and verifier of flavour 0 and the given argument bytes.
inline Bytes call_body(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc, const Bytes &args = {},
                       uint32_t direction = 0, uint32_t rpcvers = 2) {
    return cat(words({xid, direction, rpcvers, prog, vers, proc, 0, 0, 0, 0}), args);
}
// An opaque: length word, bytes, zero pad.
inline Bytes opaque(const Bytes &data) {
    Bytes b;
    put32(b, uint32_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    while (b.size() % 4) b.push_back(0);
    return b;
}
inline Bytes pattern(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + (i >> 8));
    return b;
}
inline sockaddr_in addr_of(const char *ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// Waits on a condition over state guarded by the mutex; events come from the transport's threads.
struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    template <class P>
    bool wait(P pred, int ms = 5000) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::milliseconds(ms), pred);
    }
    void notify() { cv.notify_all(); }
};

// For state no event announces (the transport's connections): polls, bounded.
template <class P>
bool eventually(P pred, int ms = 5000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Trace texts of the layer, collected while a test runs.
struct TraceLines {
    static inline std::mutex m;
    static inline std::vector<std::string> lines;
    static void out(const char *line) {
        std::lock_guard<std::mutex> g(m);
        lines.emplace_back(line);
    }
    static void start() {
        {
            std::lock_guard<std::mutex> g(m);
            lines.clear();
        }
        TraceSetOutputFunction(out);
        SANRPCSetTraceFlag(1);
    }
    static void stop() {
        SANRPCSetTraceFlag(0);
        TraceSetOutputFunction(nullptr);
    }
    static bool has(const std::string &text) {
        std::lock_guard<std::mutex> g(m);
        for (auto &l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

// ---- a program on the server ----

struct ProgEvent {
    int type = 0;
    SANRPC_HANDLE h = 0;
    int err = 0;
    uint32_t xid = 0, prog = 0, vers = 0, proc = 0;
    int auth = 0, caller = 0;
    int called = 0;
    void *tag = nullptr;
    Bytes args;  // the argument bytes of a request
};

class TestProgram {
  public:
    static inline TestProgram *g = nullptr;
    Waiter w;
    std::vector<ProgEvent> evs;     // under w.m
    std::vector<PSANRPC_REQ> held;  // under the critical section
    void *conn_tag = nullptr;       // stored at every connect event
    // Reply tags that are heap buffers, freed at their reply-sent event (critical section held).
    static inline std::vector<void *> owned_tags;
    // Runs inside the callback for each request (critical section held); by default it is held.
    std::function<void(PSANRPC_REQ)> on_request;

    TestProgram() { g = this; }
    ~TestProgram() { g = nullptr; }

    static void callback(int type, void *p) {
        TestProgram *t = g;
        if (t == nullptr) return;
        ProgEvent e;
        e.type = type;
        switch (type) {
            case SANRPC_CONNECTED: {
                auto *c = static_cast<SANRPC_CONN *>(p);
                e.h = c->hConn;
                e.auth = c->AuthType;
                e.caller = c->CallerID;
                c->pConnTag = t->conn_tag;
                break;
            }
            case SANRPC_REQUEST_RECEIVED: {
                auto *r = static_cast<PSANRPC_REQ>(p);
                e.h = r->hConn;
                e.xid = r->XID;
                e.prog = r->Program;
                e.vers = r->Version;
                e.proc = r->Procedure;
                e.auth = r->AuthType;
                e.caller = r->CallerID;
                e.tag = r->pConnTag;
                uint32_t pos0 = 0, pos = 0;
                XDR_getpos(r->XDR_Args, &pos0);
                void *seg;
                uint32_t n = 1u << 30;
                while (XDR_getsegment(r->XDR_Args, &n, &seg)) {
                    e.args.insert(e.args.end(), static_cast<uint8_t *>(seg), static_cast<uint8_t *>(seg) + n);
                    n = 1u << 30;
                }
                XDR_setpos(r->XDR_Args, pos0);
                (void)pos;
                break;
            }
            case SANRPC_REPLY_SENT: {
                auto *s = static_cast<SANRPC_SENT *>(p);
                e.h = s->hConn;
                e.err = s->errNo;
                e.xid = s->XID;
                e.tag = s->pTag;
                for (size_t i = 0; i < owned_tags.size(); ++i)
                    if (owned_tags[i] == s->pTag) {
                        free(s->pTag);
                        owned_tags.erase(owned_tags.begin() + long(i));
                        break;
                    }
                break;
            }
            case SANRPC_DISCONNECTED: {
                auto *d = static_cast<SANRPC_DISCONN *>(p);
                e.h = d->hConn;
                e.err = d->errNo;
                e.called = d->bDisconnectCalled;
                e.tag = d->pConnTag;
                break;
            }
        }
        {
            std::lock_guard<std::mutex> lk(t->w.m);
            t->evs.push_back(e);
        }
        t->w.notify();
        if (type == SANRPC_REQUEST_RECEIVED) {
            auto *r = static_cast<PSANRPC_REQ>(p);
            if (t->on_request)
                t->on_request(r);
            else
                t->held.push_back(r);
        }
    }
    size_t count(int type) {
        std::lock_guard<std::mutex> lk(w.m);
        size_t n = 0;
        for (auto &e : evs) n += e.type == type;
        return n;
    }
    bool wait_count(int type, size_t n, int ms = 5000) {
        return w.wait(
            [&] {
                size_t k = 0;
                for (auto &e : evs) k += e.type == type;
                return k >= n;
            },
            ms);
    }
    std::vector<ProgEvent> of(int type) {
        std::lock_guard<std::mutex> lk(w.m);
        std::vector<ProgEvent> out;
        for (auto &e : evs)
            if (e.type == type) out.push_back(e);
        return out;
    }
    std::vector<int> types(SANRPC_HANDLE h) {
        std::lock_guard<std::mutex> lk(w.m);
        std::vector<int> out;
        for (auto &e : evs)
            if (e.h == h) out.push_back(e.type);
        return out;
    }
    void set_handler(std::function<void(PSANRPC_REQ)> f) {
        SioCritsec cs;
        on_request = std::move(f);
    }
    // Answers the oldest held request.
    int reply_held(int status, void *tag = nullptr) {
        SioCritsec cs;
        if (held.empty()) return -9999;
        PSANRPC_REQ r = held.front();
        held.erase(held.begin());
        return SANRPCReply(r, status, tag);
    }
    size_t held_count() {
        SioCritsec cs;
        return held.size();
    }
};

// A handler that answers every request with an opaque echo of its arguments' opaque.
inline void echo_handler(PSANRPC_REQ r) {
    uint32_t len = 0;
    if (!XDR_getlong(r->XDR_Args, &len)) {
        SANRPCReply(r, SANRPC_GARBAGE_ARGS, nullptr);
        return;
    }
    auto *buf = static_cast<uint8_t *>(malloc(len ? len : 1));
    if (!XDR_getbytes(r->XDR_Args, len, buf)) {
        free(buf);
        SANRPCReply(r, SANRPC_GARBAGE_ARGS, nullptr);
        return;
    }
    XDR_putlong(r->XDR_Reply, len);
    XDR_putmembuf(r->XDR_Reply, len, buf);
    TestProgram::owned_tags.push_back(buf);  // before the reply: loopback sends it within the call
    if (SANRPCReply(r, SANRPC_SUCCESS, buf) != 0) {
        TestProgram::owned_tags.pop_back();
        free(buf);
    }
}

// ---- a raw peer on the bare transport ----

struct RawConn {
    int connected = 0;  // 1 up, negative: the connect error
    bool gone = false;
    int gone_err = 0;
    Bytes in;  // every byte received, in order
    size_t lists = 0;
};

class RawPeer {
  public:
    static inline RawPeer *g = nullptr;
    Waiter w;
    std::map<SIO_HANDLE, RawConn> conns;  // under w.m
    std::vector<SIO_HANDLE> accepted;     // server-side handles, in order

    RawPeer() { g = this; }
    ~RawPeer() { g = nullptr; }

    static void callback(int type, void *info) {
        RawPeer *p = g;
        if (p == nullptr) return;
        switch (type) {
            case SIO_EVENT_CONNECT: {
                auto *i = static_cast<SIOCONNINFO *>(info);
                std::lock_guard<std::mutex> lk(p->w.m);
                p->conns[i->hConn].connected = i->errNo ? i->errNo : 1;
                if (!i->bIsClient) p->accepted.push_back(i->hConn);
                break;
            }
            case SIO_EVENT_SEND_DONE: {
                auto *i = static_cast<SIOSENDINFO *>(info);
                SIODATALIST_Destroy(i->pDataList);
                break;
            }
            case SIO_EVENT_RECV: {
                auto *i = static_cast<SIORECVINFO *>(info);
                if (i->pDataList) {
                    std::lock_guard<std::mutex> lk(p->w.m);
                    RawConn &c = p->conns[i->hConn];
                    ++c.lists;
                    for (SIODATALISTELEMENT *e = i->pDataList->Head; e; e = e->Next)
                        c.in.insert(c.in.end(), static_cast<uint8_t *>(e->pSegment),
                                    static_cast<uint8_t *>(e->pSegment) + e->nSize);
                    SANiiiOFreeRecvBuffer(i->pDataList);
                }
                break;
            }
            case SIO_EVENT_DISCONNECT: {
                auto *i = static_cast<SIODISCONNINFO *>(info);
                std::lock_guard<std::mutex> lk(p->w.m);
                p->conns[i->hConn].gone = true;
                p->conns[i->hConn].gone_err = i->errNo;
                break;
            }
        }
        p->w.notify();
    }

    // Connects to the address and waits for the connection.
    SIO_HANDLE connect(const sockaddr_in &to) {
        SIO_HANDLE h = 0;
        if (SANiiiOConnectEx(17, &to, &h, callback, nullptr) != 0) return 0;
        if (!w.wait([&] { return conns.count(h) && conns[h].connected != 0; })) return 0;
        std::lock_guard<std::mutex> lk(w.m);
        return conns[h].connected == 1 ? h : 0;
    }
    // Each piece goes as its own list.
    int send(SIO_HANDLE h, const std::vector<Bytes> &pieces) {
        for (const Bytes &b : pieces) {
            SIODATALIST *l = SIODATALIST_Create();
            SIODATALIST_AppendSegment(l, const_cast<uint8_t *>(b.data()), uint32_t(b.size()), 2);
            const int rc = SANiiiOSend(h, l, nullptr);
            if (rc != 0) {
                SIODATALIST_Destroy(l);
                return rc;
            }
        }
        return 0;
    }
    int send(SIO_HANDLE h, const Bytes &b) { return send(h, std::vector<Bytes>{b}); }
    // The whole records received on h so far (each without its mark).
    std::vector<Bytes> records(SIO_HANDLE h) {
        std::lock_guard<std::mutex> lk(w.m);
        std::vector<Bytes> out;
        const Bytes &in = conns[h].in;
        size_t at = 0;
        while (at + 4 <= in.size()) {
            const uint32_t len = get32(in, at) & 0x7FFFFFFF;
            if (at + 4 + len > in.size()) break;
            out.emplace_back(in.begin() + long(at + 4), in.begin() + long(at + 4 + len));
            at += 4 + len;
        }
        return out;
    }
    bool wait_records(SIO_HANDLE h, size_t n, int ms = 5000) {
        return eventually([&] { return records(h).size() >= n; }, ms);
    }
    bool wait_gone(SIO_HANDLE h, int ms = 5000) {
        return w.wait([&] { return conns.count(h) && conns[h].gone; }, ms);
    }
    bool is_gone(SIO_HANDLE h) {
        std::lock_guard<std::mutex> lk(w.m);
        return conns.count(h) && conns[h].gone;
    }
};

// ---- a client ----

struct CallResult {
    bool done = false;
    int calls = 0;  // times the parser was called
    int err = 0, status = -1;
    uint32_t xid = 0;
    Bytes data;  // an opaque result
};

// Records every call's outcome; the parser reads an opaque result when the status is 0 and a
// length word was asked for, else nothing.
class TestClient {
  public:
    static inline TestClient *g = nullptr;
    Waiter w;
    std::vector<int> events;                 // callback types and parser ends (as 100 + status), under w.m
    std::map<uint64_t, CallResult> results;  // by connection and XID, under w.m
    int connect_err = 1;
    std::atomic<bool> read_opaque{false};
    // Runs inside a parser once its call is done (critical section held).
    std::function<void(uint32_t xid)> after_call;

    TestClient() { g = this; }
    ~TestClient() { g = nullptr; }

    static void callback(int type, void *p) {
        TestClient *t = g;
        if (t == nullptr) return;
        std::lock_guard<std::mutex> lk(t->w.m);
        t->events.push_back(type);
        if (type == SANRPC_CONNECTED) t->connect_err = static_cast<SANRPC_CONN *>(p)->errNo;
        t->w.notify();
    }

    struct ParseState {
        uint32_t len = 0;
        XDRPARSE_VO vo{};
        Bytes buf;
    };
    static inline std::map<uint64_t, ParseState> parse_states;  // critical section held
    static uint64_t key(SANRPC_HANDLE h, uint32_t xid) { return uint64_t(h) << 32 | xid; }

    static XDRPARSE_RESULT parser(PSANRPC_PARSE ps) {
        TestClient *t = g;
        ParseState &st = parse_states[key(ps->hConn, ps->XID)];
        if (ps->errNo == 0 && ps->RPC_Status == 0 && t && t->read_opaque) {
            if (st.vo.pDest == nullptr) {
                st.buf.assign(2u << 20, 0);
                st.vo.pDest = st.buf.data();
                st.vo.nMax = uint32_t(st.buf.size());
            }
            const XDRPARSE_RESULT r = XDRPARSE_getvariableopaque(ps->xdr, &st.vo);
            if (r != XDRPARSE_COMPLETE) return r;
            st.buf.resize(st.vo.nFound);
        }
        if (t) {
            {
                std::lock_guard<std::mutex> lk(t->w.m);
                CallResult &c = t->results[key(ps->hConn, ps->XID)];
                ++c.calls;
                c.done = true;
                c.err = ps->errNo;
                c.status = ps->RPC_Status;
                c.xid = ps->XID;
                c.data = st.buf;
                t->events.push_back(100 + (ps->errNo ? ps->errNo : ps->RPC_Status));
            }
            t->w.notify();
        }
        parse_states.erase(key(ps->hConn, ps->XID));
        if (t && t->after_call) t->after_call(ps->XID);
        return XDRPARSE_COMPLETE;
    }

    // Creates a connection and waits for its connect event; the handle, or 0.
    SANRPC_HANDLE open(const sockaddr_in &to, uint32_t prog, uint32_t vers = 1) {
        SANRPC_HANDLE h = 0;
        {
            std::lock_guard<std::mutex> lk(w.m);
            connect_err = 1;
        }
        if (SANRPCClientCreateEx(0, &to, &h, prog, vers, callback, this, nullptr) != 0) return 0;
        if (!w.wait([&] { return connect_err != 1; })) return 0;
        std::lock_guard<std::mutex> lk(w.m);
        return connect_err == 0 ? h : 0;
    }
    // A call with an opaque argument (none when data is null); the XID, or -1 on failure.
    int64_t call(SANRPC_HANDLE h, uint32_t proc, const Bytes *data = nullptr, int *rc_out = nullptr) {
        XDRPUT *x = SANRPCClientBeginXDR(h);
        if (x == nullptr) return -1;
        if (data) {
            XDR_putlong(x, uint32_t(data->size()));
            XDR_putbytes(x, uint32_t(data->size()), data->data());
        }
        uint32_t xid = 0;
        const int rc = SANRPCClientRequest(h, proc, nullptr, parser, &xid);
        if (rc_out) *rc_out = rc;
        return rc == 0 ? int64_t(xid) : -1;
    }
    bool wait_done(SANRPC_HANDLE h, uint32_t xid, int ms = 5000) {
        return w.wait([&] { return results.count(key(h, xid)) && results[key(h, xid)].done; }, ms);
    }
    CallResult result(SANRPC_HANDLE h, uint32_t xid) {
        std::lock_guard<std::mutex> lk(w.m);
        return results[key(h, xid)];
    }
    bool wait_event(int type, int ms = 5000) {
        return w.wait(
            [&] {
                for (int e : events)
                    if (e == type) return true;
                return false;
            },
            ms);
    }
    std::vector<int> event_list() {
        std::lock_guard<std::mutex> lk(w.m);
        return events;
    }
};

// The address a test's transport binds (a private loopback address, from the test system root).
inline const char *bind_ip() {
    const char *a = getenv("BVBINDADDR");
    return a && *a ? a : "127.0.0.1";
}

}  // namespace sanrpc_test
