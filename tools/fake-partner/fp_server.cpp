/*
 * Runs a TCP RPC server in which one thread accepts connections and each admitted connection gets
 * a thread of its own. That thread builds a record stream over the socket and repeats one step:
 * decode a call header, choose an answer, finish reading the record, run the handler, encode the
 * reply. Configuration, counters and the list of connections are shared under mu_, and the serving
 * threads copy what they need so that gates, handlers and logs run without the lock. One condition
 * variable announces both stopping and the end of a connection. Shutdown works by shutting the
 * sockets down, which wakes blocked threads, and then joining them.
 */
#include "fp_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "bv_clock.h"
#include "bvntrace.h"
#include "qln_xdrrec.h"

using namespace qlnrpc;

namespace fakepartner {

// What a connection's thread keeps from one call to the next. It lives on the stack of serve() and
// is used without mu_, so it must stay with that thread.
class Conn {
  public:
    int id = 0;
    int fd = -1;
    // Set by conn_read when the peer has gone or recv failed; serve_call uses it to tell a lost
    // connection from a record that failed its checks.
    bool eof = false;
    int frags_written = 0;
    int calls_reported = 0;
    bool secured = false;
    // Refreshed by serve_call for each call; conn_write reads it too, so a trailer fault applies
    // to whatever is written after that.
    CallFaults faults;
    Tee tee;
    XDR xdrs{};
    std::map<uint32_t, std::unique_ptr<ConnData>> data;
};

// The server's own handle on a connection, guarded by mu_. It is held by pointer so that its
// address stays valid for serve() while the list changes around it; reap() destroys it only after
// joining the thread.
struct Server::Slot {
    std::thread thread;
    int fd = -1;  // -1 once the connection's thread has closed it
    int id = 0;
    bool done = false;
};

int conn_id(const Conn &c) {
    return c.id;
}

bool conn_secured(const Conn &c) {
    return c.secured;
}

void set_conn_secured(Conn &c) {
    c.secured = true;
}

XDR *conn_stream(Conn &c) {
    return &c.xdrs;
}

// Returns null when the program has stored nothing for this connection. The connection keeps
// ownership, so the pointer lasts until the state is replaced or the connection ends.
ConnData *conn_data(Conn &c, uint32_t prog) {
    auto it = c.data.find(prog);
    return it == c.data.end() ? nullptr : it->second.get();
}

// Storing again for the same program destroys the state that was there, and pointers from
// conn_data to it become invalid.
void set_conn_data(Conn &c, uint32_t prog, std::unique_ptr<ConnData> d) {
    c.data[prog] = std::move(d);
}

namespace {

// Read callback of the record stream. It may return fewer bytes than asked for, retries when a
// signal interrupts it, and reports an orderly close (0 from recv) as -1, just like an error.
int conn_read(void *handle, char *buf, int len) {
    Conn *c = static_cast<Conn *>(handle);
    for (;;) {
        ssize_t n = recv(c->fd, buf, size_t(len), 0);
        if (n > 0) {
            if (c->tee) c->tee(c->id, true, buf, size_t(n));
            return int(n);
        }
        if (n < 0 && errno == EINTR) continue;
        c->eof = true;
        return -1;
    }
}

int conn_write(void *handle, char *buf, int len) {
    Conn *c = static_cast<Conn *>(handle);
    // The count starts at 1 for the first write, so a fault value of 0 never matches. The flip
    // comes before the tee, which therefore sees the bytes as they go out.
    if (++c->frags_written == c->faults.flip_trailer_frag) buf[len - 1] ^= 0x01;
    if (c->tee) c->tee(c->id, false, buf, size_t(len));
    for (int left = len; left > 0;) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // could end the whole process. The loop is needed because send may take only part of the
        // buffer.
        ssize_t n = send(c->fd, buf, size_t(left), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        buf += n;
        left -= int(n);
    }
    return len;
}

bool loopback_address(const in_addr &a) {
    return (ntohl(a.s_addr) >> 24) == 127;
}

std::string ns_link(const char *path) {
    char buf[128];
    ssize_t n = readlink(path, buf, sizeof buf - 1);
    // readlink writes no terminating NUL, so the length has to come from its return value.
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

}  // namespace

bool in_made_network_namespace() {
    // Unreadable links count as the same namespace: the rule fails closed.
    std::string self = ns_link("/proc/self/ns/net"), init = ns_link("/proc/1/ns/net");
    return !self.empty() && !init.empty() && self != init;
}

Server::Server() = default;

Server::~Server() {
    stop();
}

// Each failure goes through fail(), which closes a half-opened listener and resets listen_fd_ to
// -1; stop() then sees that there is nothing to stop. The messages are built before fail() runs,
// so its close() cannot change the errno they quote.
bool Server::start(const std::string &addr, uint16_t port, std::string *err) {
    auto fail = [&](const std::string &why) {
        if (err) *err = why;
        if (listen_fd_ >= 0) close(listen_fd_);
        listen_fd_ = -1;
        return false;
    };
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, addr.c_str(), &a.sin_addr) != 1) return fail("not an IPv4 address: " + addr);
    if (!loopback_address(a.sin_addr) && !in_made_network_namespace())
        return fail("not an address in 127.0.0.0/8: " + addr +
                    " (another address only inside a network namespace other than process 1's)");
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return fail(std::string("socket: ") + strerror(errno));
    int on = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t alen = sizeof a;
    // getsockname overwrites the requested address with the bound one. With port 0 this is how the
    // port picked by the kernel becomes known.
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || listen(listen_fd_, 32) < 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &alen) < 0) {
        return fail(addr + ":" + std::to_string(port) + ": " + strerror(errno));
    }
    // Set before the accept thread exists, so the port can be read as soon as start() returns
    // true.
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
    return true;
}

void Server::stop() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Returns at once when start() never succeeded or an earlier call has begun stopping.
        if (stopping_ || listen_fd_ < 0) return;
        stopping_ = true;
        // Shutting down rather than closing wakes the blocked accept4 and recv calls while the
        // descriptor numbers stay taken.
        shutdown(listen_fd_, SHUT_RDWR);
        for (auto &s : slots_) {
            if (s->fd >= 0) shutdown(s->fd, SHUT_RDWR);
        }
    }
    cv_.notify_all();
    // The accept thread must end before reap(true), or it could add a connection after the list
    // was emptied. A connection it accepts meanwhile is closed when it sees stopping_. The
    // listener is closed last, once nobody uses it.
    if (accept_thread_.joinable()) accept_thread_.join();
    reap(true);
    close(listen_fd_);
}

void Server::add_program(uint32_t prog, uint32_t vers_low, uint32_t vers_high) {
    std::lock_guard<std::mutex> lk(mu_);
    // Creates the entry or updates its versions, keeping procedures and gate already registered.
    // An entry first made by add_proc or set_gate has the range 0 to 0 until this is called.
    Program &p = programs_[prog];
    p.vers_low = vers_low;
    p.vers_high = vers_high;
}

void Server::add_proc(uint32_t prog, uint32_t proc, xdrproc_t xargs, size_t args_size, xdrproc_t xres,
                      size_t res_size, Handler fn) {
    std::lock_guard<std::mutex> lk(mu_);
    programs_[prog].procs[proc] = Proc{xargs, args_size, xres, res_size, std::move(fn)};
}

void Server::set_gate(uint32_t prog, Gate gate) {
    std::lock_guard<std::mutex> lk(mu_);
    programs_[prog].gate = std::move(gate);
}

void Server::set_call_log(CallLog log) {
    std::lock_guard<std::mutex> lk(mu_);
    call_log_ = std::move(log);
}

void Server::set_faults(const CallFaults &f) {
    std::lock_guard<std::mutex> lk(mu_);
    faults_ = f;
}

void Server::on_stream(std::function<void(XDR *)> fn) {
    std::lock_guard<std::mutex> lk(mu_);
    on_stream_ = std::move(fn);
}

void Server::set_tee(Tee tee) {
    std::lock_guard<std::mutex> lk(mu_);
    tee_ = std::move(tee);
}

std::vector<SeenCall> Server::calls() const {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
}

int Server::connections() const {
    std::lock_guard<std::mutex> lk(mu_);
    return connections_;
}

int Server::refused() const {
    std::lock_guard<std::mutex> lk(mu_);
    return refused_;
}

int Server::active() const {
    std::lock_guard<std::mutex> lk(mu_);
    return active_;
}

bool Server::wait_idle() const {
    std::unique_lock<std::mutex> lk(mu_);
    // Returns false if connections are still being served after the ten seconds. The wait releases
    // mu_, which the ending threads need to lower active_.
    return cv_.wait_for(lk, std::chrono::seconds(10), [this] { return active_ == 0; });
}

// Joins the threads of ended connections (all of them when stopping). Called without mu_ held.
void Server::reap(bool all) {
    std::list<std::unique_ptr<Slot>> ended;
    {
        std::lock_guard<std::mutex> lk(mu_);
        for (auto it = slots_.begin(); it != slots_.end();) {
            if (all || (*it)->done) {
                ended.push_back(std::move(*it));
                it = slots_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joined outside the lock because a thread that is still ending takes mu_ for its last step;
    // joining with the lock held would deadlock.
    for (auto &s : ended) {
        if (s->thread.joinable()) s->thread.join();
    }
}

void Server::accept_loop() {
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // Collects finished threads on each accept, so they do not pile up until stop(). It takes
        // mu_ itself and must therefore come before the lock below.
        reap(false);
        std::lock_guard<std::mutex> lk(mu_);
        if (stopping_) {
            close(fd);
            return;
        }
        // active_ is raised here, not in the new thread, so threads that have not yet started
        // count towards the limit. A refused connection gets no number and no slot.
        if (active_ >= FP_MAX_CONNECTIONS) {
            refused_++;
            close(fd);
            tlog_msg(1, "connection refused: %d already served", active_);
            continue;
        }
        active_++;
        // A reply of several fragments goes out at once, not a fragment per acknowledgement.
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto slot = std::make_unique<Slot>();
        slot->fd = fd;
        slot->id = ++connections_;
        Slot *s = slot.get();
        slots_.push_back(std::move(slot));
        // Started with mu_ held: serve() first needs that lock, so the thread member is assigned
        // before the slot can be marked done and joined.
        s->thread = std::thread([this, s] { serve(s); });
    }
}

void Server::serve(Slot *slot) {
    {
        Conn c;
        std::function<void(XDR *)> hook;
        {
            // Both callbacks are copied under the lock and called later without it.
            std::lock_guard<std::mutex> lk(mu_);
            c.fd = slot->fd;
            c.id = slot->id;
            c.tee = tee_;
            hook = on_stream_;
        }
        init_tlog_ex("conn%d", c.id);
        tlog_msg(1, "connection %d: accepted", c.id);
        if (qln_xdrrec_create(&c.xdrs, 0, 0, &c, conn_read, conn_write)) {
            if (hook) hook(&c.xdrs);
            while (serve_call(c)) {
            }
            xdr_destroy(&c.xdrs);
        }
        c.data.clear();  // a program's state goes before the connection is counted as ended
        tlog_msg(1, "connection %d: closed", c.id);
    }
    std::lock_guard<std::mutex> lk(mu_);
    // Closing and setting -1 happen under mu_ together, so stop() cannot shut down a descriptor
    // number that has since been given to something else.
    close(slot->fd);
    slot->fd = -1;
    slot->done = true;
    active_--;
    cv_.notify_all();
}

// Blocks until stop() sets stopping_. A connection that must not be read waits here with its
// socket open, so its peer sees silence and no close.
void Server::wait_stop() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [this] { return stopping_; });
}

// Reads and discards straight from the socket, past the record stream, just to notice when the
// peer goes. The shutdown in stop() also makes recv return, so a held connection does not block
// the joins.
void Server::hold(Conn &c) {
    char sink[512];
    for (;;) {
        ssize_t n = recv(c.fd, sink, sizeof sink, 0);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        return;
    }
}

namespace {

const char *accept_name(uint32_t a) {
    static const char *const names[] = {"SUCCESS",      "PROG_UNAVAIL", "PROG_MISMATCH",
                                        "PROC_UNAVAIL", "GARBAGE_ARGS", "SYSTEM_ERR"};
    return a < sizeof names / sizeof names[0] ? names[a] : "UNKNOWN";
}

const char *auth_name(uint32_t a) {
    static const char *const names[] = {"AUTH_OK",          "AUTH_BADCRED",      "AUTH_REJECTEDCRED",
                                        "AUTH_BADVERF",     "AUTH_REJECTEDVERF", "AUTH_TOOWEAK",
                                        "AUTH_INVALIDRESP", "AUTH_FAILED"};
    return a < sizeof names / sizeof names[0] ? names[a] : "AUTH_UNKNOWN";
}

// Builds the log text from the finished reply, for example "deny AUTH_ERROR AUTH_TOOWEAK", "accept
// PROC_UNAVAIL" or "status 0". It needs the final stat fields, so it is called after the gate's
// and handler's decisions are copied in.
std::string outcome_of(const rpc_msg &reply, const CallCtx &ctx) {
    if (reply.rm_reply.rp_stat == MSG_DENIED) {
        const rejected_reply &rj = reply.rm_reply.rp_rjct;
        if (rj.rj_stat == RPC_MISMATCH) return "deny RPC_MISMATCH";
        return std::string("deny AUTH_ERROR ") + auth_name(rj.rj_why);
    }
    uint32_t a = reply.rm_reply.rp_acpt.ar_stat;
    if (a != SUCCESS) return std::string("accept ") + accept_name(a);
    return ctx.has_status ? "status " + std::to_string(ctx.status) : "ok";
}

}  // namespace

void Server::report(const CallCtx &ctx, const std::string &outcome, const CallLog &log) {
    if (!log) return;
    CallReport r;
    r.conn_id = ctx.conn->id;
    r.first_on_conn = ctx.conn->calls_reported++ == 0;
    r.secured = ctx.secured;
    r.prog = ctx.prog;
    r.vers = ctx.vers;
    r.proc = ctx.proc;
    r.note = ctx.note;
    r.outcome = outcome;
    r.reason = ctx.reason;
    log(r);
}

// Serves one call and returns whether the connection goes on; false makes serve() tear it down.
// The reason for refusing is settled first, but nothing is run or answered until the record has
// been read to its end.
bool Server::serve_call(Conn &c) {
    XDR *x = &c.xdrs;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Read before blocking for a record, so that no_read takes effect without touching the
        // socket. They are read again once the header is in, as they may have changed during the
        // wait.
        c.faults = faults_;
    }
    if (c.faults.no_read) {
        wait_stop();
        return false;
    }
    x->x_op = XDR_DECODE;
    if (!xdrrec_skiprecord(x)) {
        // A record that did not decode as a call and then failed its trailer leaves no journal line.
        if (!c.eof) tlog_msg(1, "connection %d: a record failed its checks: closing", c.id);
        return false;
    }
    uint32_t xid, dir, rpcvers, prog, vers, proc;
    opaque_auth cred{}, verf{};
    // The chain stops at the first field that fails and leaves the later variables unset, so none
    // of them may be used unless head is true.
    bool head = qln_xdr_u_int(x, &xid) && qln_xdr_enum(x, &dir) && dir == CALL &&
                qln_xdr_u_int(x, &rpcvers) && qln_xdr_u_int(x, &prog) && qln_xdr_u_int(x, &vers) &&
                qln_xdr_u_int(x, &proc) && qln_xdr_opaque_auth(x, &cred) && qln_xdr_opaque_auth(x, &verf);
    // The credentials are not used, only stepped over. They are freed before head is tested, so a
    // header that breaks off later still releases them.
    qln_xdr_free(xdr_proc<qln_xdr_opaque_auth>, &cred);
    qln_xdr_free(xdr_proc<qln_xdr_opaque_auth>, &verf);
    if (!head) return !c.eof;  // not a call: the next skip drops it

    Proc p{};
    Gate gate;
    CallLog log;
    bool have_prog = false, have_proc = false;
    uint32_t vers_low = 0, vers_high = 0;
    {
        // The faults in force when the call arrived.
        std::lock_guard<std::mutex> lk(mu_);
        c.faults = faults_;
        log = call_log_;
        // Noted as soon as the header decodes, so calls() also counts calls that are refused or
        // whose trailer fails later.
        calls_.push_back({xid, prog, vers, proc});
        auto pr = programs_.find(prog);
        if (pr != programs_.end()) {
            have_prog = true;
            vers_low = pr->second.vers_low;
            vers_high = pr->second.vers_high;
            // Gate and procedure are copied so they can run without mu_; a replacement affects
            // later calls, not this one.
            gate = pr->second.gate;
            auto it = pr->second.procs.find(proc);
            if (it != pr->second.procs.end()) {
                p = it->second;
                have_proc = true;
            }
        }
    }
    CallCtx ctx;
    ctx.conn = &c;
    ctx.prog = prog;
    ctx.vers = vers;
    ctx.proc = proc;
    ctx.secured = c.secured;
    if (c.faults.no_read) {
        // Set while this connection was already waiting for the call: answer nothing.
        report(ctx, "noreply", log);
        wait_stop();
        return false;
    }
    if (c.faults.close_after_read) {
        xdrrec_skiprecord(x);
        report(ctx, "close", log);
        return false;
    }

    rpc_msg reply{};
    reply.rm_xid = xid;
    reply.rm_direction = REPLY;
    reply.rm_reply.rp_stat = MSG_ACCEPTED;
    accepted_reply &ar = reply.rm_reply.rp_acpt;
    rejected_reply &rj = reply.rm_reply.rp_rjct;
    ar.ar_verf = _null_auth;
    ar.ar_results.proc = qln_xdr_void;
    ar.ar_vers.low = vers_low;
    ar.ar_vers.high = vers_high;
    void *args = nullptr, *res = nullptr;
    // Used on each way out below. The hook runs first, while the blocks still exist; then the
    // codecs free what the blocks point to, and free() the blocks themselves. Clearing the
    // pointers makes a second call harmless.
    auto release = [&] {
        if (ctx.before_release) ctx.before_release();
        ctx.before_release = nullptr;
        if (args) {
            qln_xdr_free(p.xargs, args);
            free(args);
        }
        if (res) {
            qln_xdr_free(p.xres, res);
            free(res);
        }
        args = res = nullptr;
    };

    bool run = false, gated = false;
    // The order of these tests is the order of precedence: RPC version or deny fault, accept
    // fault, unknown program, gate, version range, procedure, arguments.
    if (rpcvers != RPC_MSG_VERSION || c.faults.deny >= 0) {
        reply.rm_reply.rp_stat = MSG_DENIED;
        rj.rj_stat = rpcvers != RPC_MSG_VERSION ? RPC_MISMATCH : reject_stat(c.faults.deny);
        rj.rj_vers.low = rj.rj_vers.high = RPC_MSG_VERSION;
        if (c.faults.deny == RPC_MISMATCH) rj.rj_vers.high = 3;
        rj.rj_why = c.faults.deny_why;
    } else if (c.faults.accept_stat >= 0) {
        ar.ar_stat = accept_stat(c.faults.accept_stat);
    } else if (!have_prog) {
        ar.ar_stat = PROG_UNAVAIL;
    } else {
        if (gate) gate(ctx);
        // Once the gate has decided, its answer wins even over a wrong version or unknown
        // procedure, and args and res stay null.
        gated = ctx.hold || ctx.drop || ctx.deny >= 0 || ctx.accept != SUCCESS;
        if (gated) {
        } else if (vers < vers_low || vers > vers_high) {
            ar.ar_stat = PROG_MISMATCH;
        } else if (!have_proc) {
            ar.ar_stat = PROC_UNAVAIL;
        } else {
            // A size of 0 becomes 1 because calloc may return null for an empty block, which would
            // be taken for lack of memory. Zeroed blocks also let the codecs free a partly decoded
            // argument.
            args = calloc(1, p.args_size ? p.args_size : 1);
            res = calloc(1, p.res_size ? p.res_size : 1);
            if (!args || !res) {
                ar.ar_stat = SYSTEM_ERR;
            } else if (!p.xargs(x, args)) {
                ar.ar_stat = GARBAGE_ARGS;
            } else {
                run = true;
            }
        }
    }
    // The whole call, trailers and all, is in before anything runs or is answered.
    if (!xdrrec_skiprecord(x)) {
        release();
        ctx.reason = "the call's record failed its checks";
        report(ctx, "close", log);
        return false;
    }

    if (run) p.fn(ctx, args, res);
    if (run || gated) {
        if (ctx.hold || ctx.drop) {
            // Logged and released before hold(), which does not return until the peer goes or the
            // server stops. If both flags are set, hold wins.
            report(ctx, ctx.hold ? "noreply" : "close", log);
            release();
            if (ctx.hold) hold(c);
            return false;
        }
        if (ctx.deny >= 0) {
            reply.rm_reply.rp_stat = MSG_DENIED;
            rj.rj_stat = reject_stat(ctx.deny);
            rj.rj_vers.low = rj.rj_vers.high = RPC_MSG_VERSION;
            rj.rj_why = ctx.why;
        } else if (ctx.accept != SUCCESS) {
            ar.ar_stat = accept_stat(ctx.accept);
        } else {
            ar.ar_stat = SUCCESS;
            // The reply only points at the results; they are encoded in send_reply, so release()
            // has to wait until after it.
            ar.ar_results.where = res;
            ar.ar_results.proc = p.xres;
        }
    }
    // Logged before the reply goes out, so a client that has its answer finds the line.
    report(ctx, outcome_of(reply, ctx), log);

    // The longer delay counts, not the sum: 50 from the faults and 200 from the handler give 200
    // ms. Waiting on cv_ lets stop() cut it short.
    int delay_ms = std::max(c.faults.delay_ms, ctx.delay_ms);
    if (delay_ms > 0) {
        std::unique_lock<std::mutex> lk(mu_);
        bv_cond_wait_until(cv_, lk, bv_mono_us() + uint64_t(delay_ms) * 1000, [this] { return stopping_; });
    }
    bool ok = true;
    for (int i = 0; ok && i < c.faults.stale_replies; i++) {
        // An older call's answer, which a client that took it would report as a system error.
        rpc_msg stale{};
        // Counts down from the real xid: for xid 100 and two stale replies, 99 and then 98. The
        // arithmetic is unsigned, so below 0 it wraps.
        stale.rm_xid = xid - 1 - uint32_t(i);
        stale.rm_direction = REPLY;
        stale.rm_reply.rp_stat = MSG_ACCEPTED;
        stale.rm_reply.rp_acpt.ar_verf = _null_auth;
        stale.rm_reply.rp_acpt.ar_stat = SYSTEM_ERR;
        ok = send_reply(c, stale, 64);
    }
    if (ok) ok = send_reply(c, reply, c.faults.extra_reply_bytes);
    release();
    // Runs only if the reply was sent, so state that depends on the client having been answered is
    // not changed after a failed send.
    if (ok && ctx.after_reply) ctx.after_reply();
    return ok && !ctx.close_after;
}

bool Server::send_reply(Conn &c, rpc_msg &reply, uint32_t extra) {
    XDR *x = &c.xdrs;
    // The stream serves both directions; serve_call switches it back to decoding for the next
    // call.
    x->x_op = XDR_ENCODE;
    bool ok = qln_xdr_replymsg(x, &reply);
    for (uint32_t i = 0; ok && i < extra; i++) {
        // The filler runs from 0xA0 to 0xBF and repeats, so byte 33 (i = 32) is 0xA0 again.
        char b = char(0xA0 + i % 32);
        ok = xdr_putbytes(x, &b, 1);
    }
    // The record is ended even if encoding failed, since endofrecord comes first in the
    // expression; the result is still false then, and the connection closes.
    return qln_xdrrec_endofrecord(x, 1) && ok;
}

}  // namespace fakepartner
