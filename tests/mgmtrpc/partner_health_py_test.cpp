// The health record a client sends with procedure 301, as the fake-partner stored it, read back by a
// Python reader written from the record's byte offsets.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "TesselRPC.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "partner_e2e.h"

using namespace mgmtrpc;
using namespace qlnrpc;
using namespace partner_e2e;

// Checks the stored layout of a health record from outside the C++ structure. A machine is
// registered and its session resumed, in that order because resuming needs the secret that
// registration yields; one record with chosen values then goes out through procedure 301. A Python
// script reads the file the fake wrote, and the name and value pairs it prints are compared with a
// literal table.
TEST(fakepartner_health_py, StoredRecordReadsAtItsOffsets) {
    PartnerProcess fake;
    ASSERT_GT(fake.port(), 0);
    unsigned char secret[QLN_SECRET_BYTES];
    ASSERT_TRUE(register_machine(fake.port(), "standby", secret));
    Client c = resume(fake.port(), "standby", secret);
    ASSERT_TRUE(c);

    RPC_SET_BREVAN_HEALTH_STATUS a{};
    set_host(a.host, "standby");
    BREVAN_HEALTH_STATUS &h = a.health;
    // The reader must print 4043440900; taken as a signed word it would come out as -251526396.
    h.hb_update_time = 0xF1020304;  // above 2^31, and no two bytes alike
    h.rpc_access_time = 1700000456;
    h.failover_status = 4;
    h.transport_ok = 1;
    h.application_ok = 0;
    h.auth_ok = 1;
    h.logger_ok = 1;
    h.comm_ok = 0;
    h.xml_modified = 1;
    h.dynxml_modified = 0;
    h.secret_modified = 1;
    strcpy(h.virtual_ip, "192.168.100.200");  // 15 characters and the NUL
    // The detail area starts at offset 33.
    h.detail[33 - 33] = 1;  // selfmon_ok
    h.detail[34 - 33] = 1;  // broadcast_arp
    h.detail[37 - 33] = 1;  // ip_reacquire
    h.detail[46 - 33] = 2;  // failed_dev_count
    // Offset 48 is index 15 of the detail area. The text opens with a space, which the expected
    // value below keeps.
    strcpy(reinterpret_cast<char *>(h.detail + 48 - 33), " 6000d31000abcdef 0-0-1-2");
    int32_t status = -999;
    ASSERT_EQ(brevansethbstatus_1(&a, &status, c.get()), RPC_SUCCESS);
    ASSERT_EQ(status, 0);

    int rc = -1;
    std::string out = bvtest_run("python3 " + bvtest_source_dir() + "/tests/mgmtrpc/health_image.py '" +
                                     fake.state() + "/received/health.standby'",
                                 &rc);
    ASSERT_EQ(rc, 0) << out;
    std::map<std::string, std::string> got;
    // Lines are split at their first space only, so a value may hold spaces: failed_devs keeps the
    // one its value starts with. A line without a space ends the loop, since npos is greater than
    // nl.
    for (size_t p = 0; p < out.size();) {
        size_t nl = out.find('\n', p), sp = out.find(' ', p);
        if (nl == std::string::npos || sp > nl) break;
        got[out.substr(p, sp - p)] = out.substr(sp + 1, nl - sp - 1);
        p = nl + 1;
    }
    const std::map<std::string, std::string> want = {
        {"hb_update_time", "4043440900"},
        {"rpc_access_time", "1700000456"},
        {"failover_status", "4"},
        {"transport_ok", "1"},
        {"application_ok", "0"},
        {"auth_ok", "1"},
        {"logger_ok", "1"},
        {"comm_ok", "0"},
        {"xml_modified", "1"},
        {"dynxml_modified", "0"},
        {"secret_modified", "1"},
        {"virtual_ip", "192.168.100.200"},
        {"selfmon_ok", "1"},
        {"broadcast_arp", "1"},
        {"ip_reacquire", "1"},
        {"fc_link_down", "0"},
        {"nas_failed", "0"},
        {"module_flags", "0"},
        {"debug_level", "0"},
        {"sm_flags", "0"},
        {"bmr_status", "0"},
        {"forceup_status", "0"},
        {"primary_loading", "0"},
        {"failed_dev_count", "2"},
        {"failed_dev_overflow", "0"},
        {"failed_devs", " 6000d31000abcdef 0-0-1-2"},
        {"tail", "00000000"},
    };
    // Comparing whole maps also fails on a name the script leaves out or adds.
    EXPECT_EQ(got, want) << out;
}
