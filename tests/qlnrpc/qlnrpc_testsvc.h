// An RPC server over our own record stream, run in the test's process: it listens on 127.0.0.1, serves
// each connection on its own thread, and can be told to misbehave in the ways a partner might. A thin
// wrapper over the partner fake's server core (tools/fake-partner), which serves one program here.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "fp_server.h"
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

// What the server does with the next calls, and the calls it saw (the partner fake's core).
using SvcFaults = fakepartner::CallFaults;
using SeenCall = fakepartner::SeenCall;

class TestSvc {
  public:
    using Handler = std::function<void(void *args, void *res)>;
    struct Conn;  // one accepted connection

    TestSvc(uint32_t prog = TEST_PROG, uint32_t vers_low = TEST_VERS, uint32_t vers_high = TEST_VERS);
    ~TestSvc();  // stops

    // Listens on 127.0.0.1 port 0 and starts serving; false when it cannot.
    bool start();
    void stop();
    uint16_t port() const { return core_.port(); }

    void set_faults(const SvcFaults &f);
    // Called with each accepted connection's record stream before its first record (install hooks).
    void on_stream(std::function<void(qlnrpc::XDR *)> fn);
    // Adds or replaces a procedure: arguments and results are zeroed blocks of the given sizes,
    // decoded and encoded with the codecs and released afterwards.
    void add_proc(uint32_t proc, qlnrpc::xdrproc_t xargs, size_t args_size, qlnrpc::xdrproc_t xres,
                  size_t res_size, Handler fn);

    std::vector<SeenCall> calls() const;
    int connections() const;
    // Waits (at most 10 s) until the server has finished with its connections: after a client closed,
    // state a connection used (hooks) may then be freed.
    bool wait_idle() const;

  private:
    uint32_t prog_;
    fakepartner::Server core_;
};

}  // namespace qlnrpc_test
