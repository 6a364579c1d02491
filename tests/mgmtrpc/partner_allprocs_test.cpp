// Every stub of the management program against the fake-partner program in its echo mode: once over a
// plain client, once over a resumed machine session; the fake checks each seeded argument and answers
// seeded results, and keeps 304 from the plain client.
#include <gtest/gtest.h>

#include <string>

#include "TesselRPC_testgen.h"
#include "mgmtrpc_value.h"
#include "partner_e2e.h"

using namespace mgmtrpc;
using namespace qlnrpc;
using namespace partner_e2e;

namespace {

constexpr uint32_t kSeed = 90210;

// Calls every stub once; answers how many calls returned status 0 with the expected result.
size_t call_every_stub(CLIENT *c, bool secured) {
    size_t good = 0;
    for (const ProcInfo &p : k_procs) {
        SCOPED_TRACE(p.stub);
        Value arg(p.arg, proc_fill_seed(kSeed, p.number));
        Value res(p.res), expect(p.res, proc_fill_seed(kSeed + 1, p.number));
        clnt_stat st = p.call(arg.get(), res.get(), c);
        if (p.number == 304 && !secured) {
            EXPECT_EQ(st, RPC_AUTHERROR);  // machine secrets never travel unsecured
        } else {
            EXPECT_EQ(st, RPC_SUCCESS);
            EXPECT_TRUE(res == expect);
            good += st == RPC_SUCCESS && res == expect;
        }
        EXPECT_TRUE(c->cl_ops->cl_freeres(c, p.res->codec, res.get()));
    }
    return good;
}

}  // namespace

TEST(fakepartner_allprocs, EveryStubPlainThenSecured) {
    PartnerProcess fake({"--echo-seed", std::to_string(kSeed), "--plain-ok"});
    ASSERT_GT(fake.port(), 0);
    {
        Client plain = connect(fake.port());
        ASSERT_TRUE(plain);
        EXPECT_EQ(call_every_stub(plain.get(), false), k_proc_count - 1);
    }
    unsigned char secret[QLN_SECRET_BYTES];
    ASSERT_TRUE(register_machine(fake.port(), "standby", secret));
    {
        Client secured = resume(fake.port(), "standby", secret);
        ASSERT_TRUE(secured);
        EXPECT_EQ(call_every_stub(secured.get(), true), k_proc_count);
    }
    // Under the sanitizers a leak in the fake shows as a non-zero exit.
    EXPECT_EQ(fake.stop(), 0) << fake.errors();

    const std::string prog = "prog 0x2053514b ";
    EXPECT_EQ(fake.journal_count({prog}), 2 * k_proc_count);
    EXPECT_EQ(fake.journal_count({"secured 1 " + prog}), k_proc_count);
    EXPECT_EQ(fake.journal_count({"secured 0 " + prog + "proc 304 ", "deny AUTH_ERROR AUTH_TOOWEAK"}), 1u);
    EXPECT_EQ(fake.journal_count({prog, "accept SYSTEM_ERR"}), 0u);  // no argument differed
}
