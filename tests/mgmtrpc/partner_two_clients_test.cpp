// The monitor's two kinds of client on one fake-partner: a heartbeat client it keeps and one-call clients
// it opens and destroys, side by side; and the connection limit, past which the fake closes a
// connection while the others go on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TesselRPC.h"
#include "bvtest_util.h"
#include "partner_e2e.h"

using namespace mgmtrpc;
using namespace qlnrpc;
using namespace partner_e2e;

namespace {

clnt_stat heartbeat(CLIENT *c, uint8_t *failover_status) {
    BrevanGetHbStatusArgs a;
    set_host(a.host, "standby");
    RPC_GET_BREVAN_HEALTH_STATUS r{};
    r.status = -2;
    clnt_stat st = brevangethbstatus_1(&a, &r, c);
    *failover_status = r.health.failover_status;
    return st;
}

clnt_stat send_state(CLIENT *c, uint8_t state) {
    RPC_SET_BREVAN_HEALTH_STATUS a{};
    set_host(a.host, "standby");
    a.health.failover_status = state;
    int32_t status = -999;
    clnt_stat st = brevansethbstatus_1(&a, &status, c);
    return st == RPC_SUCCESS && status != 0 ? RPC_SYSTEMERROR : st;
}

size_t count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
    return n;
}

}  // namespace

TEST(fakepartner_two_clients, KeptAndOneCallClientsInterleave) {
    PartnerProcess fake({"--plain-ok"});
    ASSERT_GT(fake.port(), 0);
    unsigned char secret[QLN_SECRET_BYTES];
    ASSERT_TRUE(register_machine(fake.port(), "standby", secret));

    Client kept = resume(fake.port(), "standby", secret);
    ASSERT_TRUE(kept);
    const int rounds = 4;
    for (int i = 0; i < rounds; i++) {
        uint8_t seen = 0;
        ASSERT_EQ(heartbeat(kept.get(), &seen), RPC_SUCCESS);
        // What the last one-call client sent is not what the heartbeat reads: the fake's own record.
        EXPECT_EQ(seen, 1);
        Client once = resume(fake.port(), "standby", secret);
        ASSERT_TRUE(once);
        // Opened while the kept client waits between heartbeats, and used before the next one.
        ASSERT_EQ(send_state(once.get(), uint8_t(2 + i % 2)), RPC_SUCCESS);
    }
    // Connections 1 (registration) and 2 (kept), then one per round; each one-call line sits between
    // two heartbeats of the kept connection.
    std::vector<std::string> lines = fake.journal();
    std::string order;
    for (const std::string &l : lines) {
        if (l.find("prog 0x2053514b") == std::string::npos) continue;
        order += l.find(" conn 2 ") != std::string::npos ? 'K' : 'O';
    }
    EXPECT_EQ(order, "KOKOKOKO");
    EXPECT_EQ(bvtest_read_file(fake.state() + "/received/health.standby").at(8), 3);  // the last state sent

    // The one-call connections have ended at the fake: then sixteen at once, the kept one among them.
    ASSERT_TRUE(bvtest_eventually([&] { return count(fake.trace(), ": closed") == size_t(1 + rounds); }));
    std::vector<Client> others;
    for (int i = 1; i < 16; i++) {
        others.push_back(connect(fake.port()));
        ASSERT_TRUE(others.back());
        uint8_t seen = 0;
        ASSERT_EQ(heartbeat(others.back().get(), &seen), RPC_SUCCESS) << i;
    }
    Client extra = connect(fake.port());
    ASSERT_TRUE(extra);  // taken by the kernel, closed by the fake
    uint8_t seen = 0;
    clnt_stat st = heartbeat(extra.get(), &seen);
    EXPECT_TRUE(st == RPC_CANTRECV || st == RPC_CANTSEND) << st;
    EXPECT_EQ(heartbeat(kept.get(), &seen), RPC_SUCCESS);
    for (Client &o : others) EXPECT_EQ(heartbeat(o.get(), &seen), RPC_SUCCESS);
    EXPECT_NE(fake.trace().find("connection refused: 16 already served"), std::string::npos);
}
