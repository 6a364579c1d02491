// Every stub of the management RPC program over one client against an in-process server that serves the
// whole program from the dispatch table: the server checks each argument and answers a result the
// client checks in turn.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "TesselRPC.h"
#include "TesselRPC_testgen.h"
#include "mgmtrpc_value.h"
#include "qlnrpc_testsvc.h"

using namespace mgmtrpc;
using namespace qlnrpc;
using qlnrpc_test::TestSvc;

namespace {

// Arguments are filled from this seed and results from the next, 4712, so the two sides agree on
// the values without exchanging them.
constexpr uint32_t kSeed = 4711;

// Owns one client handle to a server on the loopback address. clnt is null when creation fails, so
// a test must check it before calling.
struct Client {
    CLIENT *clnt = nullptr;
    explicit Client(uint16_t port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // With -1 no socket is handed in, so the library makes the connection itself and
        // cl_destroy is the only cleanup needed here.
        int sock = -1;
        clnt = qln_clnttcp_create(&addr, TesselRPC_PROG, TesselRPC_VERS, &sock, 0, 0);
    }
    ~Client() {
        if (clnt) clnt->cl_ops->cl_destroy(clnt);
    }
};

// Registers every procedure: the argument must be fill(seed, number), the result is fill(seed + 1, number).
void serve_program(TestSvc &svc, std::mutex &mu, std::vector<std::string> &bad) {
    for (const ProcInfo &p : k_procs) {
        // The handler outlives this loop iteration, so it keeps a pointer to the table entry by
        // value. It holds mu and bad by reference, and both must stay alive as long as calls can
        // arrive.
        const ProcInfo *pp = &p;
        svc.add_proc(p.number, p.arg->codec, p.arg->size, p.res->codec, p.res->size,
                     [pp, &mu, &bad](void *args, void *res) {
                         Value expect(pp->arg, proc_fill_seed(kSeed, pp->number));
                         // A wrong argument is only noted here and the result is still filled, so
                         // the call completes and the test can report all the mismatches at the
                         // end. The lock is needed because the handler runs on another thread than
                         // the test.
                         if (!pp->arg->equal(args, expect.get())) {
                             std::lock_guard<std::mutex> lk(mu);
                             bad.push_back(pp->stub);
                         }
                         pp->res->fill(res, proc_fill_seed(kSeed + 1, pp->number));
                     });
    }
}

}  // namespace

TEST(mgmtrpc_loopback, EveryStubOnce) {
    TestSvc svc;
    std::mutex mu;
    std::vector<std::string> bad;
    serve_program(svc, mu, bad);
    ASSERT_TRUE(svc.start());
    Client c(svc.port());
    ASSERT_NE(c.clnt, nullptr);

    // One pass per table entry: the stub sends the seeded argument, and the decoded reply must
    // equal a value built locally from the result seed. A failed call ends the test, since the
    // later calls share the same connection.
    for (const ProcInfo &p : k_procs) {
        Value arg(p.arg, proc_fill_seed(kSeed, p.number));
        Value res(p.res), expect(p.res, proc_fill_seed(kSeed + 1, p.number));
        ASSERT_EQ(p.call(arg.get(), res.get(), c.clnt), RPC_SUCCESS) << p.stub;
        EXPECT_TRUE(res == expect) << p.stub;
        // Decoding may have allocated memory inside the result, so it is released through the same
        // codec that decoded it.
        EXPECT_TRUE(c.clnt->cl_ops->cl_freeres(c.clnt, p.res->codec, res.get())) << p.stub;
    }
    {
        std::lock_guard<std::mutex> lk(mu);
        // The message is evaluated only when the check fails, so bad.front() is not reached on an
        // empty list.
        EXPECT_TRUE(bad.empty()) << bad.size() << " arguments differed, the first " << bad.front();
    }
    std::vector<qlnrpc_test::SeenCall> calls = svc.calls();
    ASSERT_EQ(calls.size(), k_proc_count);
    // Each stub waits for its reply before the next is called, so the server must have seen the
    // procedures in table order.
    for (size_t i = 0; i < k_proc_count; i++) EXPECT_EQ(calls[i].proc, k_procs[i].number);
}

// The failover calls with records longer than one 4000-byte fragment: a 5000-byte configuration file
// in a result, and the 4620-byte health record argument.
TEST(mgmtrpc_loopback, RecordsAcrossFragments) {
    TestSvc svc;
    std::vector<char> file(5000);
    // The bytes repeat only every 256 positions, and 4000 is not a multiple of 256: byte 0 is 7
    // while byte 4000 is 103, so fragments joined at the wrong place fail the comparison.
    for (size_t i = 0; i < file.size(); i++) file[i] = char(i * 31 + 7);
    svc.add_proc(302, xdr_proc<xdr_BrevanGetXMLArgs>, sizeof(BrevanGetXMLArgs), xdr_proc<xdr_FileRes>,
                 sizeof(FileRes), [&](void *args, void *res) {
                     auto *a = static_cast<BrevanGetXMLArgs *>(args);
                     auto *r = static_cast<FileRes *>(res);
                     // The status doubles as the check of the argument: the client sees 0 only if
                     // the host name arrived intact.
                     r->status = strcmp(a->host, "standby") == 0 ? 0 : -1;
                     r->data_len = uint32_t(file.size());
                     r->data_val = static_cast<char *>(malloc(file.size()));
                     memcpy(r->data_val, file.data(), file.size());
                 });
    BREVAN_HEALTH_STATUS sent{};
    sent.hb_update_time = 1700000000;
    sent.rpc_access_time = 1700000005;
    sent.failover_status = 4;
    strcpy(sent.virtual_ip, "192.168.7.1");
    // Fills the whole array with a changing pattern, so the memcmp at the end also notices shifted
    // bytes, not just missing ones.
    for (size_t i = 0; i < sizeof sent.detail; i++) sent.detail[i] = (unsigned char)(i * 13);
    BREVAN_HEALTH_STATUS seen{};
    std::string seen_host;
    svc.add_proc(301, xdr_proc<xdr_RPC_SET_BREVAN_HEALTH_STATUS>, sizeof(RPC_SET_BREVAN_HEALTH_STATUS),
                 xdr_proc<qln_xdr_int>, sizeof(int32_t), [&](void *args, void *res) {
                     auto *a = static_cast<RPC_SET_BREVAN_HEALTH_STATUS *>(args);
                     // Copied out because the decoded argument belongs to the server; the test
                     // compares the copies after the call returns.
                     seen = a->health;
                     seen_host = a->host;
                     *static_cast<int32_t *>(res) = 0;
                 });
    ASSERT_TRUE(svc.start());
    Client c(svc.port());
    ASSERT_NE(c.clnt, nullptr);

    BrevanGetXMLArgs get{};
    strcpy(get.host, "standby");
    FileRes got{};
    // A value the handler never answers, so the 0 expected below can only come from the reply.
    got.status = -1000;
    ASSERT_EQ(brevangetxml_1(&get, &got, c.clnt), RPC_SUCCESS);
    EXPECT_EQ(got.status, 0);
    ASSERT_EQ(got.data_len, file.size());
    EXPECT_EQ(memcmp(got.data_val, file.data(), file.size()), 0);
    EXPECT_TRUE(c.clnt->cl_ops->cl_freeres(c.clnt, xdr_proc<xdr_FileRes>, &got));
    // Freeing must also clear the pointer, so that a second release of the same result finds
    // nothing to free.
    EXPECT_EQ(got.data_val, nullptr);

    RPC_SET_BREVAN_HEALTH_STATUS set{};
    strcpy(set.host, "standby");
    set.health = sent;
    int32_t status = -999;
    ASSERT_EQ(brevansethbstatus_1(&set, &status, c.clnt), RPC_SUCCESS);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(seen_host, "standby");
    EXPECT_EQ(memcmp(&seen, &sent, sizeof seen), 0);
}

// When no good reply comes the stub hands back the call's status and the caller's preset result is as it
// was.
TEST(mgmtrpc_loopback, FailedCallLeavesPresetResult) {
    const struct {
        const char *what;
        bool registered;
        bool close_after_read;
        clnt_stat status;
    } cases[] = {
        {"procedure not served", false, false, RPC_PROCUNAVAIL},
        {"connection closed after the call", true, true, RPC_CANTRECV},
    };
    // Each case gets its own server and client, so a closed connection or a missing procedure
    // cannot affect the next one.
    for (const auto &c : cases) {
        TestSvc svc;
        if (c.registered) {
            svc.add_proc(
                300, xdr_proc<xdr_BrevanGetHbStatusArgs>, sizeof(BrevanGetHbStatusArgs),
                xdr_proc<xdr_RPC_GET_BREVAN_HEALTH_STATUS>, sizeof(RPC_GET_BREVAN_HEALTH_STATUS),
                [](void *, void *res) { static_cast<RPC_GET_BREVAN_HEALTH_STATUS *>(res)->status = 0; });
        }
        qlnrpc_test::SvcFaults f;
        // In the second case the procedure is registered, so the failure comes from the lost reply
        // and not from the lookup.
        f.close_after_read = c.close_after_read;
        svc.set_faults(f);
        ASSERT_TRUE(svc.start());
        Client cl(svc.port());
        ASSERT_NE(cl.clnt, nullptr);
        BrevanGetHbStatusArgs host{};
        strcpy(host.host, "standby");
        RPC_GET_BREVAN_HEALTH_STATUS res{};
        // Every byte is preset to a non-zero pattern and status to -2, while the handler would
        // answer 0. Even a partial decode or a clearing of the result before the call would
        // therefore show in the memcmp.
        memset(&res, 0x6B, sizeof res);
        res.status = -2;
        RPC_GET_BREVAN_HEALTH_STATUS before = res;
        EXPECT_EQ(brevangethbstatus_1(&host, &res, cl.clnt), c.status) << c.what;
        EXPECT_EQ(memcmp(&res, &before, sizeof res), 0) << c.what;
    }
}
