// fake-partner and qlnrpc-call as an operator runs them by hand: registration, then each failover
// procedure with a host name; what the tool prints is checked against sha256sum and cmp, and what the
// fake journaled against the calls made.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "bvtest_util.h"
#include "partner_e2e.h"

using namespace partner_e2e;

TEST(fakepartner_cli, FailoverProceduresByHand) {
    PartnerProcess fake({"--name", "primary", "--vip", "10.0.0.5"});
    ASSERT_GT(fake.port(), 0);
    const std::string dir = fake.state() + "/..";
    bvtest_write_file(dir + "/pw", std::string(kPassword) + "\n");
    chmod((dir + "/pw").c_str(), 0600);
    const std::string call =
        bvtest_binary_dir() + "/tools/qlnrpc-call/qlnrpc-call --port " + std::to_string(fake.port()) + " ";
    auto run = [&](const std::string &args) {
        int rc = -1;
        std::string out = bvtest_run(call + args, &rc);
        EXPECT_EQ(rc, 0) << args << "\n" << out;
        return out;
    };
    run("--user admin --password-file " + dir + "/pw --register standby --secret-out " + dir + "/s");
    const std::string as_machine = "--machine standby --secret-file " + dir + "/s ";

    EXPECT_EQ(run(as_machine + "--proc 300 --host standby"),
              "handshake status 0\nstatus 0\nresult 0\nfailover_status 1\ntransport_ok 1\napplication_ok 1\n"
              "auth_ok 1\nlogger_ok 1\ncomm_ok 1\nselfmon_ok 1\nvirtual_ip 10.0.0.5\n");

    fake.put("static.conf", pattern(5000, 4));
    std::string digest = bvtest_output("sha256sum " + fake.state() + "/static.conf").substr(0, 64);
    EXPECT_EQ(run(as_machine + "--proc 302 --host standby"),
              "handshake status 0\nstatus 0\nresult 0\nbytes 5000\nsha256 " + digest + "\n");
    EXPECT_NE(run(as_machine + "--proc 303 --host standby").find("result -2\nbytes 0\n"), std::string::npos);

    // The machine list shows ids and names, never a secret.
    std::string machines = run(as_machine + "--proc 304 --host standby");
    EXPECT_EQ(machines, "handshake status 0\nstatus 0\nresult 0\nmachines 1\nmachine 1 standby\n");
    std::string secret_hex = bvtest_read_file(dir + "/s").substr(0, 96);
    EXPECT_EQ(machines.find(secret_hex), std::string::npos);

    // What is sent is what the fake stored.
    std::string image(1036, '\0');
    image[8] = 4;
    image[33] = 1;
    bvtest_write_file(dir + "/health", image);
    EXPECT_EQ(run(as_machine + "--proc 301 --host standby --health-file " + dir + "/health"),
              "handshake status 0\nstatus 0\nresult 0\n");
    bvtest_write_file(dir + "/package", pattern(7000, 5));
    EXPECT_EQ(run(as_machine + "--proc 307 --host standby --data-file " + dir + "/package"),
              "handshake status 0\nstatus 0\nresult 0\n");
    int rc = -1;
    bvtest_run("cmp " + dir + "/health " + fake.state() + "/received/health.standby", &rc);
    EXPECT_EQ(rc, 0);
    bvtest_run("cmp " + dir + "/package " + fake.state() + "/received/update.1", &rc);
    EXPECT_EQ(rc, 0);

    // Refused before anything is sent: a host name where none is taken, none where one is, a health image
    // of another size.
    for (const std::string &args : {as_machine + "--proc 20000 --host standby", as_machine + "--proc 300",
                                    as_machine + "--proc 301 --host standby"}) {
        bvtest_run(call + args, &rc);
        EXPECT_EQ(rc, 2) << args;
    }
    bvtest_write_file(dir + "/short", std::string(1000, '\0'));
    bvtest_run(call + as_machine + "--proc 301 --host standby --health-file " + dir + "/short", &rc);
    EXPECT_EQ(rc, 1);

    EXPECT_EQ(fake.stop(), 0) << fake.errors();
    for (const char *proc : {"proc 300 ", "proc 301 ", "proc 302 ", "proc 303 ", "proc 304 ", "proc 307 "}) {
        EXPECT_EQ(fake.journal_count({"secured 1 prog 0x2053514b " + std::string(proc) + "host standby "}),
                  1u)
            << proc;
    }
    EXPECT_EQ(fake.journal_count({"prog 0x2053514b"}), 6u);
    EXPECT_NE(fake.trace().find("primary: health of standby (failover_status 4) stored"), std::string::npos);
}
