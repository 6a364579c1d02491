/*
 * Wraps a fakepartner::Server as a test RPC server for a single program number. The constructor
 * registers the program's version range and three standard procedures; tests may add more, set
 * faults or a stream callback, and then start it. The remaining methods pass straight through to
 * the core.
 */
#include "qlnrpc_testsvc.h"

#include <cstring>

using namespace qlnrpc;

namespace qlnrpc_test {

// The order of the fields is their order on the wire, and the first codec that fails ends the
// chain.
bool_t xdr_EchoRec(XDR *xdrs, EchoRec *e) {
    return qln_xdr_int(xdrs, &e->i) && qln_xdr_int64_t(xdrs, &e->h) &&
           qln_xdr_string(xdrs, &e->s, XDR_NOBOUND) &&
           qln_xdr_bytes(xdrs, &e->o_val, &e->o_len, XDR_NOBOUND) &&
           qln_xdr_array(xdrs, &e->a_val, &e->a_len, XDR_NOBOUND, sizeof(int32_t), xdr_proc<qln_xdr_int>);
}

TestSvc::TestSvc(uint32_t prog, uint32_t vers_low, uint32_t vers_high) : prog_(prog) {
    core_.add_program(prog, vers_low, vers_high);
    add_proc(TEST_PROC_NULL, qln_xdr_void, 0, qln_xdr_void, 0, [](void *, void *) {});
    add_proc(TEST_PROC_ECHO, xdr_proc<xdr_EchoRec>, sizeof(EchoRec), xdr_proc<xdr_EchoRec>, sizeof(EchoRec),
             [](void *args, void *res) {
                 // Hand the decoded buffers over, so each is freed once.
                 memcpy(res, args, sizeof(EchoRec));
                 // Both blocks are released after the call; null pointers left in the arguments
                 // make the result the only owner.
                 memset(args, 0, sizeof(EchoRec));
             });
    add_proc(TEST_PROC_INT, qln_xdr_void, 0, xdr_proc<qln_xdr_int>, sizeof(int32_t),
             [](void *, void *res) { *static_cast<int32_t *>(res) = TEST_INT_RESULT; });
}

TestSvc::~TestSvc() {
    stop();
}

bool TestSvc::start() {
    // Port 0 lets the system pick a free port, which port() then reports.
    return core_.start("127.0.0.1", 0);
}

void TestSvc::stop() {
    core_.stop();
}

void TestSvc::set_faults(const SvcFaults &f) {
    core_.set_faults(f);
}

void TestSvc::on_stream(std::function<void(XDR *)> fn) {
    core_.on_stream(std::move(fn));
}

void TestSvc::add_proc(uint32_t proc, xdrproc_t xargs, size_t args_size, xdrproc_t xres, size_t res_size,
                       Handler fn) {
    // The core's handler type also takes a call context; the wrapper drops it and owns the moved
    // `fn`.
    core_.add_proc(prog_, proc, xargs, args_size, xres, res_size,
                   [fn = std::move(fn)](fakepartner::CallCtx &, void *args, void *res) { fn(args, res); });
}

std::vector<SeenCall> TestSvc::calls() const {
    return core_.calls();
}

int TestSvc::connections() const {
    return core_.connections();
}

bool TestSvc::wait_idle() const {
    return core_.wait_idle();
}

}  // namespace qlnrpc_test
