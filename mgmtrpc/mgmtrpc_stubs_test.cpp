// Every stub is one call through the client's call operation, with its own number, its two codecs, the
// caller's two pointers and 25 seconds, and hands back what the call answered.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "TesselRPC.h"
#include "TesselRPC_testgen.h"

using namespace mgmtrpc;
using namespace qlnrpc;

namespace {

// A client whose operations record what they were given.
struct Recorder {
    // The stub under test is handed this member's address. Its ops table and private pointer are
    // set by reset, so a freshly built Recorder can't take a call yet.
    CLIENT clnt{};
    int calls = 0;
    // Counts each use of an operation other than call, so that a stub which also aborts, frees
    // results or asks for the error shows up as non-zero.
    int other_ops = 0;
    uint32_t proc = 0;
    xdrproc_t xargs = nullptr, xres = nullptr;
    void *args = nullptr, *res = nullptr;
    timeval timeout{};
    clnt_stat answer = RPC_SUCCESS;
};

// Works because reset points cl_private at the Recorder that holds the client. A Recorder copied
// elsewhere would still lead back to the first one.
Recorder *rec_of(CLIENT *c) {
    return static_cast<Recorder *>(c->cl_private);
}

// Stores the pointers without following them and runs neither codec. That is why the tests can
// pass plain byte buffers where a real call would need properly built records.
clnt_stat rec_call(CLIENT *c, uint32_t proc, xdrproc_t xa, void *a, xdrproc_t xr, void *r, timeval tv) {
    Recorder *rec = rec_of(c);
    rec->calls++;
    rec->proc = proc;
    rec->xargs = xa;
    rec->args = a;
    rec->xres = xr;
    rec->res = r;
    rec->timeout = tv;
    return rec->answer;
}
void rec_abort(CLIENT *c) {
    rec_of(c)->other_ops++;
}
void rec_geterr(CLIENT *c, rpc_err *) {
    rec_of(c)->other_ops++;
}
bool_t rec_freeres(CLIENT *c, xdrproc_t, void *) {
    rec_of(c)->other_ops++;
    return 1;
}
void rec_destroy(CLIENT *c) {
    rec_of(c)->other_ops++;
}
bool_t rec_control(CLIENT *c, uint32_t, void *) {
    rec_of(c)->other_ops++;
    return 1;
}
// The entries are matched to clnt_ops by position, so their order has to follow the order of the
// members there.
const clnt_ops k_rec_ops = {rec_call, rec_abort, rec_geterr, rec_freeres, rec_destroy, rec_control};

// The whole-object assignment has to come first: it clears the counts and pointers of the previous
// call, but it wipes the client's two pointers as well, which are then set again.
void reset(Recorder &r, clnt_stat answer) {
    r = Recorder{};
    r.clnt.cl_ops = &k_rec_ops;
    r.clnt.cl_private = &r;
    r.answer = answer;
}

}  // namespace

TEST(mgmtrpc_stubs, EveryStubMakesItsOneCall) {
    ASSERT_EQ(k_proc_count, 422u);
    std::set<uint32_t> numbers;
    std::set<std::string> stubs;
    Recorder r;
    for (const ProcInfo &p : k_procs) {
        // insert reports false in second when the value was already there, so a number or stub
        // name listed twice in the table fails here.
        EXPECT_TRUE(numbers.insert(p.number).second) << p.number;
        EXPECT_TRUE(stubs.insert(p.stub).second) << p.stub;
        // Storage the stub must pass on and leave alone.
        unsigned char argbuf[64], resbuf[64];
        // The two buffers get different patterns, so the checks after the call can tell a write to
        // either of them.
        memset(argbuf, 0xA5, sizeof argbuf);
        memset(resbuf, 0x5A, sizeof resbuf);
        // Varies the answer from 0 to 17 with the procedure number, for example 101 gives 11, so a
        // stub that returned a fixed status would not pass for the whole table.
        clnt_stat answer = clnt_stat(p.number % 18);
        reset(r, answer);
        EXPECT_EQ(p.call(argbuf, resbuf, &r.clnt), answer) << p.stub;
        EXPECT_EQ(r.calls, 1) << p.stub;
        EXPECT_EQ(r.other_ops, 0) << p.stub;
        EXPECT_EQ(r.proc, p.number) << p.stub;
        EXPECT_EQ(r.xargs, p.arg->codec) << p.stub;
        EXPECT_EQ(r.args, static_cast<void *>(argbuf)) << p.stub;
        EXPECT_EQ(r.xres, p.res->codec) << p.stub;
        EXPECT_EQ(r.res, static_cast<void *>(resbuf)) << p.stub;
        EXPECT_EQ(r.timeout.tv_sec, 25) << p.stub;
        EXPECT_EQ(r.timeout.tv_usec, 0) << p.stub;
        // The recorder never writes through the pointers, so a changed byte here can only come
        // from the stub itself.
        for (unsigned char c : argbuf) ASSERT_EQ(c, 0xA5) << p.stub;
        for (unsigned char c : resbuf) ASSERT_EQ(c, 0x5A) << p.stub;
    }
    // The set is sorted, so its first and last elements are the lowest and highest procedure
    // numbers.
    EXPECT_EQ(*numbers.begin(), 0u);
    EXPECT_EQ(*numbers.rbegin(), 100510u);
}

namespace {

// Calls a typed stub with zeroed storage, larger than any argument or result record, for both.
template <class A, class R>
clnt_stat call_typed(clnt_stat (*stub)(A *, R *, CLIENT *), CLIENT *c) {
    // Static storage starts out zeroed and is kept off the stack; each pair of record types gets
    // its own two buffers, aligned to 16 bytes for the casts below.
    alignas(16) static unsigned char arg[8192], res[8192];
    return stub(reinterpret_cast<A *>(arg), reinterpret_cast<R *>(res), c);
}

}  // namespace

// A few procedures written out by hand, called through their typed stubs: numbers that break the
// revision rule, the two non-record kinds, and one record both ways.
TEST(mgmtrpc_stubs, PinnedProcedures) {
    static_assert(sizeof(RPC_SET_BREVAN_HEALTH_STATUS) < 8192);
    Recorder r;
    const struct {
        uint32_t number;
        // Each lambda captures nothing and so converts to a plain function pointer, which lets
        // stubs with different record types share one table.
        clnt_stat (*call)(CLIENT *);
        xdrproc_t xargs, xres;
    } cases[] = {
        {0, [](CLIENT *c) { return call_typed(sanconsolerpc_null_1, c); }, qln_xdr_void, qln_xdr_void},
        {20000, [](CLIENT *c) { return call_typed(sanconsolerpcisbrevan_1, c); }, qln_xdr_void,
         xdr_proc<qln_xdr_int>},
        {101, [](CLIENT *c) { return call_typed(sanconsolerpclogout_1, c); }, xdr_proc<xdr_SANDLE>,
         xdr_proc<qln_xdr_int>},
        {172, [](CLIENT *c) { return call_typed(sanconsolerpcgetcurrentloginusers_1, c); },
         xdr_proc<qln_xdr_int>, xdr_proc<xdr_GetCurrentLoginUsersRes>},
        {300, [](CLIENT *c) { return call_typed(brevangethbstatus_1, c); },
         xdr_proc<xdr_BrevanGetHbStatusArgs>, xdr_proc<xdr_RPC_GET_BREVAN_HEALTH_STATUS>},
        {301, [](CLIENT *c) { return call_typed(brevansethbstatus_1, c); },
         xdr_proc<xdr_RPC_SET_BREVAN_HEALTH_STATUS>, xdr_proc<qln_xdr_int>},
        {307, [](CLIENT *c) { return call_typed(brevanupdateconfig_1, c); }, xdr_proc<xdr_BrevanUpdateArgs>,
         xdr_proc<qln_xdr_int>},
        {503, [](CLIENT *c) { return call_typed(brevanrpctloglevel_1, c); }, xdr_proc<xdr_TlogLevelArgs>,
         xdr_proc<xdr_TlogLevelArgs>},
        {834, [](CLIENT *c) { return call_typed(sanconsolerpctlegetvtapesinfo_1, c); },
         xdr_proc<xdr_TLEGetVTapesInfoArgs>, xdr_proc<xdr_TLEGetVTapesInfoRes>},
        {4848, [](CLIENT *c) { return call_typed(sanconsolerpctlegetvtapesinfo3_1, c); },
         xdr_proc<xdr_TLEGetVTapesInfo3Args>, xdr_proc<xdr_TLEGetVTapesInfo3Res>},
        {2208, [](CLIENT *c) { return call_typed(sanconsolerpcsetfibrechanneloption2_1, c); },
         xdr_proc<xdr_SetFibreChannelOptionArgs>, xdr_proc<xdr_SetFibreChannelOption2Res>},
        {100010, [](CLIENT *c) { return call_typed(sanconsolerpcgetvdevinfo2_1, c); },
         xdr_proc<xdr_GetVDevInfo2Args>, xdr_proc<xdr_GetVDevInfo2Res>},
        {100510, [](CLIENT *c) { return call_typed(rpctlemnodehassharedtapes_1, c); },
         xdr_proc<xdr_MNodeHasSharedTapesArgs>, xdr_proc<xdr_MNodeHasSharedTapesRes>},
    };
    // A failure status is used as the answer because RPC_SUCCESS is the recorder's default and
    // would prove less about what the stub hands back.
    for (const auto &c : cases) {
        reset(r, RPC_TIMEDOUT);
        EXPECT_EQ(c.call(&r.clnt), RPC_TIMEDOUT) << c.number;
        EXPECT_EQ(r.calls, 1) << c.number;
        EXPECT_EQ(r.proc, c.number);
        EXPECT_EQ(r.xargs, c.xargs) << c.number;
        EXPECT_EQ(r.xres, c.xres) << c.number;
        // Compares the generated table with the codecs written out above, so that a mistake made
        // alike in the stub and in the table is still caught.
        const ProcInfo *p = find_proc(c.number);
        ASSERT_NE(p, nullptr) << c.number;
        EXPECT_EQ(p->arg->codec, c.xargs) << c.number;
        EXPECT_EQ(p->res->codec, c.xres) << c.number;
    }
}
