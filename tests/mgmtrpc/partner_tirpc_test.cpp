// libtirpc's own client, with rpcgen's codecs of the same records, against the fake-partner program: a
// second RPC client that shares no code with ours, so the fake's framing and replies are not checked by
// our client alone. Its results equal what our client gets, byte for byte as each side encodes them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TesselRPC_testgen.h"
#include "bv_byteorder.h"
#include "mgmtrpc_value.h"
#include "partner_e2e.h"
#include "partner_tirpc_bridge.h"

using namespace mgmtrpc;
using namespace qlnrpc;
using namespace partner_e2e;

TEST(fakepartner_tirpc_client, SameResultsAsOurClient) {
    PartnerProcess fake({"--plain-ok"});
    ASSERT_GT(fake.port(), 0);
    std::string health(1036, '\0');
    store_le32(health.data(), 1700000777);
    health[8] = 1;
    memcpy(health.data() + 17, "10.1.1.1", 8);
    fake.put("health", health);
    const std::string conf = pattern(5000, 9);
    fake.put("static.conf", conf);
    Client ours = connect(fake.port());
    ASSERT_TRUE(ours);

    for (uint32_t number : {0u, 20000u, 300u, 302u}) {
        SCOPED_TRACE(number);
        const ProcInfo *p = find_proc(number);
        ASSERT_NE(p, nullptr);
        Value arg(p->arg), res(p->res);
        if (number == 300 || number == 302) set_host(arg.as<char>(), "standby");
        ASSERT_EQ(p->call(arg.get(), res.get(), ours.get()), RPC_SUCCESS);
        std::vector<uint8_t> arg_bytes, our_bytes;
        ASSERT_TRUE(wire_encode(p->arg->codec, arg.get(), &arg_bytes));
        ASSERT_TRUE(wire_encode(p->res->codec, res.get(), &our_bytes));

        std::vector<uint8_t> theirs(1 << 16);
        uint32_t len = 0;
        ASSERT_EQ(tirpc_partner_call(fake.port(), number, p->arg->name, arg_bytes.data(),
                                     uint32_t(arg_bytes.size()), p->res->name, theirs.data(),
                                     uint32_t(theirs.size()), &len),
                  0);
        theirs.resize(len);
        EXPECT_EQ(theirs, our_bytes);
        if (number == 20000) {
            EXPECT_EQ(*res.as<int32_t>(), 1);
        }
        if (number == 300) {
            EXPECT_EQ(res.as<RPC_GET_BREVAN_HEALTH_STATUS>()->health.hb_update_time, 1700000777u);
        }
        if (number == 302) {
            auto *f = res.as<FileRes>();
            EXPECT_EQ(f->status, 0);
            EXPECT_EQ(std::string(f->data_val, f->data_len), conf);
        }
    }
    ours.reset();
    EXPECT_EQ(fake.journal_count({"prog 0x2053514b"}), 8u);
}
