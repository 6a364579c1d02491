// One resumed session that carries more than 65,536 fragments each way: every call answers 0 and the
// fake verified exactly the fragments the client signed, so no 16-bit value (the MAC's length field is
// one) or narrower counter stands in for the 64-bit sequence on either side.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bv_byteorder.h"
#include "fp_secure.h"
#include "qlnrpc_testsvc.h"
#include "secure_rig.h"

using namespace qlnrpc;
using namespace qlnrpc_test;

TEST(secure_long_session, SeventyThousandCallsOneSession) {
    constexpr int k_probes = 70000;
    constexpr int k_echoes = 100;
    constexpr size_t k_echo_bytes = 10000;  // three fragments each way
    PartnerRig rig;
    unsigned char secret[QLN_SECRET_BYTES];
    ASSERT_TRUE(rig_register(rig, "long-1", secret));
    // The tee would keep every byte of the session; the count is what matters here.
    rig.fake().server().set_tee(nullptr);

    Client c = rig.connect();
    ASSERT_EQ(qln_clnttcp_secure_machine(c.get(), "long-1", secret), RPC_SUCCESS);
    const timeval wait = {25, 0};
    std::string blob(k_echo_bytes, '\0');
    for (size_t i = 0; i < blob.size(); i++) blob[i] = char(i * 13 + 5);
    std::string empty;
    int failed = 0, echo_mismatch = 0;
    for (int i = 0; i < k_probes; i++) {
        int32_t v = 0;
        clnt_stat st = c->cl_ops->cl_call(c.get(), fakepartner::FP_MGMT_PROC_PROBE, qln_xdr_void, nullptr,
                                          xdr_proc<qln_xdr_int>, &v, wait);
        failed += st != RPC_SUCCESS || v != fakepartner::FP_PROBE_RESULT;
        // The echoes are spread over the session, the last ones past sequence 65,536.
        if (i % (k_probes / k_echoes) == k_probes / k_echoes - 1) {
            EchoRec in{i, -i, empty.data(), uint32_t(blob.size()), blob.data(), 0, nullptr};
            EchoRec out{};
            st = c->cl_ops->cl_call(c.get(), TEST_PROC_ECHO, xdr_proc<xdr_EchoRec>, &in,
                                    xdr_proc<xdr_EchoRec>, &out, wait);
            failed += st != RPC_SUCCESS;
            echo_mismatch += st == RPC_SUCCESS && (out.i != i || std::string(out.o_val, out.o_len) != blob);
            c->cl_ops->cl_freeres(c.get(), xdr_proc<xdr_EchoRec>, &out);
        }
        if (failed) break;
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(echo_mismatch, 0);

    // The client's sequences: the Finished took 0, then one per fragment.
    const rpc_ssl_state *s = clnttcp_getssl(c.get());
    const uint64_t want = uint64_t(k_probes) + 3 * k_echoes;
    static_assert(uint64_t(k_probes) + 3 * k_echoes > 65536);
    EXPECT_EQ(load_be64(s->client_write_mac.seq) - 1, want);
    EXPECT_EQ(load_be64(s->server_write_mac.seq) - 1, want);
    c.reset();
    ASSERT_TRUE(rig.fake().server().wait_idle());
    std::vector<fakepartner::SessionStats> sessions = rig.secure().sessions();
    ASSERT_FALSE(sessions.empty());
    const fakepartner::SessionStats &last = sessions.back();
    EXPECT_TRUE(last.resumed);
    EXPECT_EQ(last.frags_in, want);
    EXPECT_EQ(last.frags_out, want);
}
