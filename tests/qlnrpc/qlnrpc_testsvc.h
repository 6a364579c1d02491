// An RPC server over our own record stream, run in the test's process: it listens on 127.0.0.1, serves
// one connection at a time on its own thread, and can be told to misbehave in the ways a partner might.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "qln_rpcmsg.h"
#include "qln_xdr.h"

namespace qlnrpc_test {

// The test program: procedure 0 (void), 1 (echo of EchoRec), 20000 (void -> int).
inline constexpr uint32_t TEST_PROG = 0x2053514B;
inline constexpr uint32_t TEST_VERS = 1;
inline constexpr uint32_t TEST_PROC_NULL = 0;
inline constexpr uint32_t TEST_PROC_ECHO = 1;
inline constexpr uint32_t TEST_PROC_INT = 20000;
inline constexpr int32_t TEST_INT_RESULT = 424242;

// struct { int i; hyper h; string s<>; opaque o<>; int a<>; }
struct EchoRec {
    int32_t i;
    int64_t h;
    char *s;
    uint32_t o_len;
    char *o_val;
    uint32_t a_len;
    int32_t *a_val;
};
qlnrpc::bool_t xdr_EchoRec(qlnrpc::XDR *xdrs, EchoRec *e);

// What the server does with the next calls. Set before the call; read by the server per call.
struct SvcFaults {
    int stale_replies = 0;          // replies with an older xid sent before the real one
    int delay_ms = 0;               // real wait before replying (keep short)
    bool close_after_read = false;  // read the call, then close the connection
    bool no_read = false;           // accept and never read
    int deny = -1;                  // reject_stat to answer with (RPC_MISMATCH gets 2..3, AUTH_ERROR why)
    qlnrpc::auth_stat deny_why = qlnrpc::AUTH_TOOWEAK;
    int accept_stat = -1;            // accept_stat to answer with instead of running the procedure
    uint32_t extra_reply_bytes = 0;  // bytes after the results that no codec reads
    int flip_trailer_frag = 0;  // 1-based: the nth fragment the server writes gets one trailer bit flipped
};

struct SeenCall {
    uint32_t xid, prog, vers, proc;
};

class TestSvc {
  public:
    using Handler = std::function<void(void *args, void *res)>;
    struct Conn;  // one accepted connection

    TestSvc(uint32_t prog = TEST_PROG, uint32_t vers_low = TEST_VERS, uint32_t vers_high = TEST_VERS);
    ~TestSvc();  // stops

    // Listens on 127.0.0.1 port 0 and starts serving; false when it cannot.
    bool start();
    void stop();
    uint16_t port() const { return port_; }

    void set_faults(const SvcFaults &f);
    // Called with each accepted connection's record stream before its first record (install hooks).
    void on_stream(std::function<void(qlnrpc::XDR *)> fn);
    // Adds or replaces a procedure: arguments and results are zeroed blocks of the given sizes,
    // decoded and encoded with the codecs and released afterwards.
    void add_proc(uint32_t proc, qlnrpc::xdrproc_t xargs, size_t args_size, qlnrpc::xdrproc_t xres,
                  size_t res_size, Handler fn);

    std::vector<SeenCall> calls() const;
    int connections() const;
    // Waits (at most 10 s) until the server has finished with its connection: after a client closed,
    // state the connection used (hooks) may then be freed.
    bool wait_idle() const;

  private:
    struct Proc {
        qlnrpc::xdrproc_t xargs;
        size_t args_size;
        qlnrpc::xdrproc_t xres;
        size_t res_size;
        Handler fn;
    };
    void run();
    void serve(int fd);
    bool serve_call(Conn &c);
    bool send_reply(Conn &c, qlnrpc::rpc_msg &reply, uint32_t extra);

    uint32_t prog_, vers_low_, vers_high_;
    int listen_fd_ = -1;
    int conn_fd_ = -1;
    uint16_t port_ = 0;
    bool stopping_ = false;
    std::thread thread_;
    mutable std::mutex mu_;
    std::condition_variable stop_cv_;  // wakes delayed and non-reading serving on stop
    SvcFaults faults_;
    std::function<void(qlnrpc::XDR *)> on_stream_;
    std::map<uint32_t, Proc> procs_;
    std::vector<SeenCall> calls_;
    int connections_ = 0;
};

}  // namespace qlnrpc_test
