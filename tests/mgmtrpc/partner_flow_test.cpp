// The failover monitor's road through the partner, against the fake-partner program: registration, a
// client on a socket of its own with the monitor's time-outs, the resumed machine session, then each
// of procedures 300 to 307, what the fake stored and journaled, and the session after a restart.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TesselRPC.h"
#include "bv_byteorder.h"
#include "bvtest_util.h"
#include "mgmtrpc_health.h"
#include "partner_e2e.h"

using namespace mgmtrpc;
using namespace qlnrpc;
using namespace partner_e2e;

namespace {

// A health image built byte by byte at its documented offsets, not through our structure.
std::string health_file() {
    std::string img(HEALTH_IMAGE_BYTES, '\0');
    store_le32(img.data(), 1700001234);      // hb_update_time
    store_le32(img.data() + 4, 1700000999);  // rpc_access_time
    const char status[9] = {1, 1, 0, 1, 1, 1, 1, 0, 1};
    memcpy(img.data() + 8, status, sizeof status);
    memcpy(img.data() + 17, "10.0.0.5", 8);
    for (size_t i = 33; i < 1033; i++) img[i] = char(i * 7);  // the detail area; 1033 to 1035 stay 0
    return img;
}

std::string image_of(const BREVAN_HEALTH_STATUS &h) {
    uint8_t b[HEALTH_IMAGE_BYTES];
    health_image_store(h, b);
    return std::string(reinterpret_cast<char *>(b), sizeof b);
}

clnt_stat get_file(CLIENT *c, uint32_t proc, const std::string &host, FileRes *r) {
    *r = FileRes{};
    r->status = -1000;
    if (proc == 302) {
        BrevanGetXMLArgs a;
        set_host(a.host, host);
        return brevangetxml_1(&a, r, c);
    }
    BrevanGetDynXMLArgs a;
    set_host(a.host, host);
    return brevangetdynxml_1(&a, r, c);
}

std::string file_bytes(const FileRes &r) {
    return std::string(r.data_val ? r.data_val : "", r.data_len);
}

SANAuthMachineManager machine(int32_t id, const unsigned char *handle, const unsigned char *secret,
                              const char *name, int32_t extra) {
    SANAuthMachineManager m{};
    m.machine_id = id;
    memcpy(m.handle, handle, sizeof m.handle);
    memcpy(m.secret, secret, sizeof m.secret);
    strncpy(m.machine_name, name, sizeof m.machine_name - 1);
    m.extra = extra;
    return m;
}

std::vector<SANAuthMachineManager> get_machines(CLIENT *c) {
    BrevanGetSecretArgs a;
    set_host(a.host, "standby");
    BrevanGetSecretRes r{};
    r.status = -1000;
    EXPECT_EQ(brevangetsecret_1(&a, &r, c), RPC_SUCCESS);
    EXPECT_EQ(r.status, 0);
    std::vector<SANAuthMachineManager> out(r.machines_val, r.machines_val + r.machines_len);
    c->cl_ops->cl_freeres(c, xdr_proc<xdr_BrevanGetSecretRes>, &r);
    return out;
}

}  // namespace

TEST(fakepartner_partner_flow, MonitorSequence) {
    PartnerProcess fake;
    ASSERT_GT(fake.port(), 0);
    const std::string health = health_file();
    const std::string static_conf = pattern(5000, 1), dynamic_conf = pattern(5000, 2);
    fake.put("health", health);
    fake.put("static.conf", static_conf);

    // Registration, as the shared-secret file's registration runs it.
    unsigned char secret[QLN_SECRET_BYTES];
    uint32_t id = 0;
    {
        Client c = connect(fake.port());
        ASSERT_TRUE(c);
        ASSERT_EQ(qln_clnttcp_secure(c.get()), RPC_SUCCESS);
        ASSERT_EQ(qln_clnttcp_user_auth(c.get(), kUser, kPassword), RPC_SUCCESS);
        ASSERT_EQ(qln_clnttcp_add_machine(c.get(), "standby", &id, secret), RPC_SUCCESS);
        EXPECT_EQ(id, 1u);
    }

    // The monitor's client: its own connected socket, 20 s for the handshake, 5 s for the calls.
    Client c = connect(fake.port());
    ASSERT_TRUE(c);
    set_timeout(c.get(), 20000);
    ASSERT_EQ(qln_clnttcp_secure_machine(c.get(), "standby", secret), RPC_SUCCESS);
    set_timeout(c.get(), 5000);

    // 300: the partner's record, byte for byte the file once it is an image again.
    BrevanGetHbStatusArgs host;
    set_host(host.host, "standby");
    RPC_GET_BREVAN_HEALTH_STATUS got{};
    got.status = -2;
    ASSERT_EQ(brevangethbstatus_1(&host, &got, c.get()), RPC_SUCCESS);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(bvtest_hex(image_of(got.health)), bvtest_hex(health));

    // 301: the record sent, with a new failover status and the sender's access time, is stored as sent.
    RPC_SET_BREVAN_HEALTH_STATUS set{};
    set_host(set.host, "standby");
    set.health = got.health;
    set.health.failover_status = 4;
    set.health.rpc_access_time = 1700002000;
    int32_t status = -999;
    ASSERT_EQ(brevansethbstatus_1(&set, &status, c.get()), RPC_SUCCESS);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(bvtest_hex(bvtest_read_file(fake.state() + "/received/health.standby")),
              bvtest_hex(image_of(set.health)));

    // 302 and 303: files larger than one 4000-byte fragment; a missing one answers -2 and no data.
    FileRes file;
    ASSERT_EQ(get_file(c.get(), 302, "standby", &file), RPC_SUCCESS);
    EXPECT_EQ(file.status, 0);
    EXPECT_EQ(file_bytes(file), static_conf);
    c.get()->cl_ops->cl_freeres(c.get(), xdr_proc<xdr_FileRes>, &file);
    ASSERT_EQ(get_file(c.get(), 303, "standby", &file), RPC_SUCCESS);
    EXPECT_EQ(file.status, -2);
    EXPECT_EQ(file.data_len, 0u);
    c.get()->cl_ops->cl_freeres(c.get(), xdr_proc<xdr_FileRes>, &file);
    fake.put("dynamic.conf", dynamic_conf);  // read afresh at every call
    ASSERT_EQ(get_file(c.get(), 303, "standby", &file), RPC_SUCCESS);
    EXPECT_EQ(file.status, 0);
    EXPECT_EQ(file_bytes(file), dynamic_conf);
    c.get()->cl_ops->cl_freeres(c.get(), xdr_proc<xdr_FileRes>, &file);

    // 304: the one registered machine, with the handle and secret this side resumes with.
    unsigned char handle[QLN_HANDLE_BYTES];
    hash_machine_name("standby", handle);
    std::vector<SANAuthMachineManager> machines = get_machines(c.get());
    ASSERT_EQ(machines.size(), 1u);
    EXPECT_EQ(machines[0].machine_id, int32_t(id));
    EXPECT_EQ(bvtest_hex(machines[0].handle, sizeof handle), bvtest_hex(handle, sizeof handle));
    EXPECT_EQ(bvtest_hex(machines[0].secret, QLN_SECRET_BYTES), bvtest_hex(secret, QLN_SECRET_BYTES));
    EXPECT_STREQ(machines[0].machine_name, "standby");

    // 305: a record with the known handle replaces it, another is added; 304 then lists both.
    unsigned char other_handle[QLN_HANDLE_BYTES], other_secret[QLN_SECRET_BYTES];
    memset(other_handle, 0x5A, sizeof other_handle);
    memset(other_secret, 0xC3, sizeof other_secret);
    SANAuthMachineManager merged[2] = {machine(int32_t(id), handle, secret, "standby", 7),
                                       machine(9, other_handle, other_secret, "other", 0)};
    BrevanMergeSecretArgs merge{};
    set_host(merge.host, "standby");
    merge.machines_len = 2;
    merge.machines_val = merged;
    status = -1;
    ASSERT_EQ(brevanmergesecret_1(&merge, &status, c.get()), RPC_SUCCESS);
    EXPECT_EQ(status, 0);
    machines = get_machines(c.get());
    ASSERT_EQ(machines.size(), 2u);
    EXPECT_EQ(machines[0].extra, 7);
    EXPECT_EQ(machines[1].machine_id, 9);
    EXPECT_STREQ(machines[1].machine_name, "other");
    EXPECT_EQ(bvtest_hex(machines[1].secret, QLN_SECRET_BYTES), bvtest_hex(other_secret, QLN_SECRET_BYTES));

    // 306 answers 0; 307 stores the package as sent.
    BrevanRestorSecretArgs restore;
    set_host(restore.host, "standby");
    status = -1;
    ASSERT_EQ(brevanrestorsecret_1(&restore, &status, c.get()), RPC_SUCCESS);
    EXPECT_EQ(status, 0);
    std::string package = pattern(6000, 3);
    BrevanUpdateArgs update{};
    set_host(update.host, "standby");
    update.data_len = uint32_t(package.size());
    update.data_val = package.data();
    status = -1000;
    ASSERT_EQ(brevanupdateconfig_1(&update, &status, c.get()), RPC_SUCCESS);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(bvtest_read_file(fake.state() + "/received/update.1"), package);

    // One journal line a call, on the resumed connection, with the host and the status answered.
    const struct {
        const char *proc;
        const char *outcome;
        size_t lines;
    } expect[] = {
        {"proc 300 ", "status 0", 1},  {"proc 301 ", "status 0", 1}, {"proc 302 ", "status 0", 1},
        {"proc 303 ", "status -2", 1}, {"proc 303 ", "status 0", 1}, {"proc 304 ", "status 0", 2},
        {"proc 305 ", "status 0", 1},  {"proc 306 ", "status 0", 1}, {"proc 307 ", "status 0", 1},
    };
    for (const auto &e : expect) {
        EXPECT_EQ(fake.journal_count({" conn 2 new 0 secured 1 prog 0x2053514b ", e.proc,
                                      " host standby " + std::string(e.outcome)}),
                  e.lines)
            << e.proc << e.outcome;
    }
    for (const std::string &line : fake.journal()) {
        EXPECT_EQ(line.find(bvtest_hex(secret, QLN_SECRET_BYTES)), std::string::npos) << line;
    }

    // The fake restarted on the same state directory resumes the same machine and counts packages on.
    c.reset();
    fake.restart();
    ASSERT_GT(fake.port(), 0);
    Client again = resume(fake.port(), "standby", secret);
    ASSERT_TRUE(again);
    got = RPC_GET_BREVAN_HEALTH_STATUS{};
    ASSERT_EQ(brevangethbstatus_1(&host, &got, again.get()), RPC_SUCCESS);
    EXPECT_EQ(bvtest_hex(image_of(got.health)), bvtest_hex(health));
    status = -1000;
    ASSERT_EQ(brevanupdateconfig_1(&update, &status, again.get()), RPC_SUCCESS);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(bvtest_read_file(fake.state() + "/received/update.2"), package);
    again.reset();
    EXPECT_EQ(fake.stop(), 0) << fake.errors();
}
