#include "qlnrpc_testsvc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "qln_xdrrec.h"

using namespace qlnrpc;

namespace qlnrpc_test {

bool_t xdr_EchoRec(XDR *xdrs, EchoRec *e) {
    return qln_xdr_int(xdrs, &e->i) && qln_xdr_int64_t(xdrs, &e->h) &&
           qln_xdr_string(xdrs, &e->s, XDR_NOBOUND) &&
           qln_xdr_bytes(xdrs, &e->o_val, &e->o_len, XDR_NOBOUND) &&
           qln_xdr_array(xdrs, &e->a_val, &e->a_len, XDR_NOBOUND, sizeof(int32_t), xdr_proc<qln_xdr_int>);
}

struct TestSvc::Conn {
    int fd;
    bool eof = false;
    int frags_written = 0;
    SvcFaults faults;
    XDR xdrs;
};

namespace {

int conn_read(void *handle, char *buf, int len) {
    auto *c = static_cast<TestSvc::Conn *>(handle);
    for (;;) {
        ssize_t n = recv(c->fd, buf, size_t(len), 0);
        if (n > 0) return int(n);
        if (n < 0 && errno == EINTR) continue;
        c->eof = true;
        return -1;
    }
}

int conn_write(void *handle, char *buf, int len) {
    auto *c = static_cast<TestSvc::Conn *>(handle);
    if (++c->frags_written == c->faults.flip_trailer_frag) buf[len - 1] ^= 0x01;
    for (int left = len; left > 0;) {
        ssize_t n = send(c->fd, buf, size_t(left), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        buf += n;
        left -= int(n);
    }
    return len;
}

}  // namespace

TestSvc::TestSvc(uint32_t prog, uint32_t vers_low, uint32_t vers_high)
    : prog_(prog), vers_low_(vers_low), vers_high_(vers_high) {
    add_proc(TEST_PROC_NULL, qln_xdr_void, 0, qln_xdr_void, 0, [](void *, void *) {});
    add_proc(TEST_PROC_ECHO, xdr_proc<xdr_EchoRec>, sizeof(EchoRec), xdr_proc<xdr_EchoRec>, sizeof(EchoRec),
             [](void *args, void *res) {
                 // Hand the decoded buffers over, so each is freed once.
                 memcpy(res, args, sizeof(EchoRec));
                 memset(args, 0, sizeof(EchoRec));
             });
    add_proc(TEST_PROC_INT, qln_xdr_void, 0, xdr_proc<qln_xdr_int>, sizeof(int32_t),
             [](void *, void *res) { *static_cast<int32_t *>(res) = TEST_INT_RESULT; });
}

TestSvc::~TestSvc() {
    stop();
}

bool TestSvc::start() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || listen(listen_fd_, 4) < 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &alen) < 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
    return true;
}

void TestSvc::stop() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stopping_ || listen_fd_ < 0) return;
        stopping_ = true;
        shutdown(listen_fd_, SHUT_RDWR);
        if (conn_fd_ >= 0) shutdown(conn_fd_, SHUT_RDWR);
    }
    stop_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
}

void TestSvc::set_faults(const SvcFaults &f) {
    std::lock_guard<std::mutex> lk(mu_);
    faults_ = f;
}

void TestSvc::on_stream(std::function<void(XDR *)> fn) {
    std::lock_guard<std::mutex> lk(mu_);
    on_stream_ = std::move(fn);
}

void TestSvc::add_proc(uint32_t proc, xdrproc_t xargs, size_t args_size, xdrproc_t xres, size_t res_size,
                       Handler fn) {
    std::lock_guard<std::mutex> lk(mu_);
    procs_[proc] = Proc{xargs, args_size, xres, res_size, std::move(fn)};
}

std::vector<SeenCall> TestSvc::calls() const {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
}

int TestSvc::connections() const {
    std::lock_guard<std::mutex> lk(mu_);
    return connections_;
}

bool TestSvc::wait_idle() const {
    for (int i = 0; i < 10000; i++) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (conn_fd_ < 0) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void TestSvc::run() {
    for (;;) {
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (stopping_) {
                close(fd);
                return;
            }
            conn_fd_ = fd;
            connections_++;
        }
        serve(fd);
        std::lock_guard<std::mutex> lk(mu_);
        conn_fd_ = -1;
        close(fd);
        if (stopping_) return;
    }
}

void TestSvc::serve(int fd) {
    Conn c;
    c.fd = fd;
    if (!qln_xdrrec_create(&c.xdrs, 0, 0, &c, conn_read, conn_write)) return;
    std::function<void(XDR *)> hook;
    {
        std::lock_guard<std::mutex> lk(mu_);
        hook = on_stream_;
    }
    if (hook) hook(&c.xdrs);
    while (serve_call(c)) {
    }
    xdr_destroy(&c.xdrs);
}

bool TestSvc::serve_call(Conn &c) {
    XDR *x = &c.xdrs;
    {
        std::unique_lock<std::mutex> lk(mu_);
        c.faults = faults_;
        if (c.faults.no_read) {
            stop_cv_.wait(lk, [this] { return stopping_; });
            return false;
        }
    }
    x->x_op = XDR_DECODE;
    if (!xdrrec_skiprecord(x)) return false;
    uint32_t xid, dir, rpcvers, prog, vers, proc;
    opaque_auth cred{}, verf{};
    bool head = qln_xdr_u_int(x, &xid) && qln_xdr_enum(x, &dir) && dir == CALL &&
                qln_xdr_u_int(x, &rpcvers) && qln_xdr_u_int(x, &prog) && qln_xdr_u_int(x, &vers) &&
                qln_xdr_u_int(x, &proc) && qln_xdr_opaque_auth(x, &cred) && qln_xdr_opaque_auth(x, &verf);
    qln_xdr_free(xdr_proc<qln_xdr_opaque_auth>, &cred);
    qln_xdr_free(xdr_proc<qln_xdr_opaque_auth>, &verf);
    if (!head) return !c.eof;  // not a call: the next skip drops it
    Proc p{};
    bool have_proc = false;
    {
        // The faults in force when the call arrived.
        std::lock_guard<std::mutex> lk(mu_);
        c.faults = faults_;
        calls_.push_back({xid, prog, vers, proc});
        auto it = procs_.find(proc);
        if (it != procs_.end()) {
            p = it->second;
            have_proc = true;
        }
    }
    if (c.faults.no_read) {
        // Set while this connection was already waiting for the call: answer nothing.
        std::unique_lock<std::mutex> lk(mu_);
        stop_cv_.wait(lk, [this] { return stopping_; });
        return false;
    }
    if (c.faults.close_after_read) {
        xdrrec_skiprecord(x);
        return false;
    }

    rpc_msg reply{};
    reply.rm_xid = xid;
    reply.rm_direction = REPLY;
    reply.rm_reply.rp_stat = MSG_ACCEPTED;
    accepted_reply &ar = reply.rm_reply.rp_acpt;
    ar.ar_verf = _null_auth;
    ar.ar_results.proc = qln_xdr_void;
    ar.ar_vers.low = vers_low_;
    ar.ar_vers.high = vers_high_;
    void *args = nullptr, *res = nullptr;
    if (rpcvers != RPC_MSG_VERSION || c.faults.deny >= 0) {
        reply.rm_reply.rp_stat = MSG_DENIED;
        rejected_reply &rj = reply.rm_reply.rp_rjct;
        rj.rj_stat = rpcvers != RPC_MSG_VERSION ? RPC_MISMATCH : reject_stat(c.faults.deny);
        rj.rj_vers.low = rj.rj_vers.high = RPC_MSG_VERSION;
        if (c.faults.deny == RPC_MISMATCH) rj.rj_vers.high = 3;
        rj.rj_why = c.faults.deny_why;
    } else if (c.faults.accept_stat >= 0) {
        ar.ar_stat = accept_stat(c.faults.accept_stat);
    } else if (prog != prog_) {
        ar.ar_stat = PROG_UNAVAIL;
    } else if (vers < vers_low_ || vers > vers_high_) {
        ar.ar_stat = PROG_MISMATCH;
    } else if (!have_proc) {
        ar.ar_stat = PROC_UNAVAIL;
    } else {
        args = calloc(1, p.args_size ? p.args_size : 1);
        res = calloc(1, p.res_size ? p.res_size : 1);
        if (!p.xargs(x, args)) {
            ar.ar_stat = GARBAGE_ARGS;
        } else {
            p.fn(args, res);
            ar.ar_stat = SUCCESS;
            ar.ar_results.where = res;
            ar.ar_results.proc = p.xres;
        }
    }

    if (c.faults.delay_ms > 0) {
        std::unique_lock<std::mutex> lk(mu_);
        stop_cv_.wait_for(lk, std::chrono::milliseconds(c.faults.delay_ms), [this] { return stopping_; });
    }
    bool ok = true;
    for (int i = 0; ok && i < c.faults.stale_replies; i++) {
        // An older call's answer, which a client that took it would report as a system error.
        rpc_msg stale{};
        stale.rm_xid = xid - 1 - uint32_t(i);
        stale.rm_direction = REPLY;
        stale.rm_reply.rp_stat = MSG_ACCEPTED;
        stale.rm_reply.rp_acpt.ar_verf = _null_auth;
        stale.rm_reply.rp_acpt.ar_stat = SYSTEM_ERR;
        ok = send_reply(c, stale, 64);
    }
    if (ok) ok = send_reply(c, reply, c.faults.extra_reply_bytes);
    if (args) {
        qln_xdr_free(p.xargs, args);
        free(args);
    }
    if (res) {
        qln_xdr_free(p.xres, res);
        free(res);
    }
    return ok;
}

bool TestSvc::send_reply(Conn &c, rpc_msg &reply, uint32_t extra) {
    XDR *x = &c.xdrs;
    x->x_op = XDR_ENCODE;
    bool ok = qln_xdr_replymsg(x, &reply);
    for (uint32_t i = 0; ok && i < extra; i++) {
        char b = char(0xA0 + i % 32);
        ok = xdr_putbytes(x, &b, 1);
    }
    return qln_xdrrec_endofrecord(x, 1) && ok;
}

}  // namespace qlnrpc_test
