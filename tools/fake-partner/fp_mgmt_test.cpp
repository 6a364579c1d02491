// The partner fake's management program in the test's process: what every procedure answers by default
// and with a forced status word, the time it takes from the clock seam, the inputs it refuses to send,
// the echo mode's check, and the command line of its options and faults.
#include "fp_mgmt.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "TesselRPC_testgen.h"
#include "bv_byteorder.h"
#include "bv_clock.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "fp_partner.h"
#include "mgmtrpc_value.h"

using namespace mgmtrpc;
using namespace qlnrpc;

namespace fakepartner {
namespace {

struct ClientDeleter {
    void operator()(CLIENT *c) const { c->cl_ops->cl_destroy(c); }
};
using Client = std::unique_ptr<CLIENT, ClientDeleter>;

Client connect(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int sock = -1;
    return Client(qln_clnttcp_create(&a, TesselRPC_PROG, TesselRPC_VERS, &sock, 0, 0));
}

std::unique_ptr<FakePartner> start(const PartnerOptions &o) {
    auto fake = std::make_unique<FakePartner>(o);
    std::string err;
    EXPECT_TRUE(fake->start(&err)) << err;
    return fake;
}

// The status word of a result as it crossed the wire: its first 32-bit unit.
int32_t first_word(const ProcInfo &p, void *res) {
    std::vector<uint8_t> b;
    EXPECT_TRUE(wire_encode(p.res->codec, res, &b));
    return b.size() >= 4 ? int32_t(load_be32(b.data())) : 0;
}

}  // namespace

TEST(fakepartner_mgmt, DefaultAnswersAndForcedStatusWords) {
    BvTestSysroot root;
    BvTestClock clock;  // the default health record and the journal take their time from it
    PartnerOptions o;
    o.state_dir = root.path() + "/state";
    o.mgmt.plain_ok = true;
    o.mgmt.name = "primary";
    o.mgmt.vip = "10.9.8.7";
    auto fake = start(o);
    Client c = connect(fake->port());
    ASSERT_NE(c, nullptr);

    for (const ProcInfo &p : k_procs) {
        SCOPED_TRACE(p.stub);
        Value arg(p.arg), res(p.res), expect(p.res);
        clnt_stat st = p.call(arg.get(), res.get(), c.get());
        if (p.number == 304) {
            EXPECT_EQ(st, RPC_AUTHERROR);
            continue;
        }
        ASSERT_EQ(st, RPC_SUCCESS);
        switch (p.number) {
            case 20000:
                *expect.as<int32_t>() = 1;
                break;
            case 22000:
                strcpy(expect.as<GetNameRes>()->m2, "primary");
                break;
            case 302:
            case 303:
                expect.as<FileRes>()->status = -2;
                break;
            case 300: {
                BREVAN_HEALTH_STATUS &h = expect.as<RPC_GET_BREVAN_HEALTH_STATUS>()->health;
                h.hb_update_time = 1700000000;
                h.failover_status = h.transport_ok = h.application_ok = h.auth_ok = h.logger_ok = h.comm_ok =
                    1;
                h.detail[0] = 1;
                strcpy(h.virtual_ip, "10.9.8.7");
                break;
            }
        }
        EXPECT_TRUE(res == expect);
    }

    // A status forced on every procedure that has one lands in its result's first word.
    MgmtFaults f;
    for (const ProcInfo &p : k_procs) {
        if (p.res != &k_none_info) f.status[p.number] = -77;
    }
    fake->mgmt().set_faults(f);
    size_t forced = 0;
    for (const ProcInfo &p : k_procs) {
        if (p.number == 304 || p.res == &k_none_info) continue;
        SCOPED_TRACE(p.stub);
        Value arg(p.arg), res(p.res);
        ASSERT_EQ(p.call(arg.get(), res.get(), c.get()), RPC_SUCCESS);
        EXPECT_EQ(first_word(p, res.get()), -77);
        forced++;
    }
    EXPECT_EQ(forced, k_proc_count - 2);
    c.reset();
    ASSERT_TRUE(fake->server().wait_idle());
    fake->stop();
    std::string journal = bvtest_read_file(o.state_dir + "/calls.log");
    EXPECT_EQ(journal.rfind("1700000000.000000 conn 1 new 1 secured 0 prog 0x2053514b proc 0 ok\n", 0), 0u)
        << journal;
    EXPECT_NE(journal.find(" proc 20000 status -77\n"), std::string::npos);
}

// What the partner does not hand out or cannot keep, and an echo argument that is not the seed's.
// A counted fault hits the next N calls of its procedure only; the others and an uncounted fault are not
// affected; set again, the count starts over.
TEST(fakepartner_mgmt, CountedFaultsStop) {
    BvTestSysroot root;
    PartnerOptions o;
    o.state_dir = root.path() + "/state";
    o.mgmt.plain_ok = true;
    auto fake = start(o);
    Client c = connect(fake->port());
    ASSERT_NE(c, nullptr);
    std::string err;
    for (const char *f : {"status:302=5*3", "garbage:301*1", "status:20000=9"})
        ASSERT_TRUE(fake->mgmt().set_fault(f, &err)) << err;
    auto probe = [&] {
        int32_t r = 0;
        EXPECT_EQ(sanconsolerpcisbrevan_1(nullptr, &r, c.get()), RPC_SUCCESS);
        return r;
    };
    auto get_static = [&] {
        BrevanGetXMLArgs a{};
        FileRes r{};
        EXPECT_EQ(brevangetxml_1(&a, &r, c.get()), RPC_SUCCESS);
        qlnrpc::qln_xdr_free(xdr_proc<xdr_FileRes>, &r);
        return r.status;
    };
    auto set_health = [&] {
        RPC_SET_BREVAN_HEALTH_STATUS a{};
        strcpy(a.host, "standby");
        int32_t r = -999;
        return brevansethbstatus_1(&a, &r, c.get());
    };
    std::vector<int32_t> statics;
    for (int i = 0; i < 5; i++) statics.push_back(get_static());
    EXPECT_EQ(statics, (std::vector<int32_t>{5, 5, 5, -2, -2}));  // -2: no static.conf
    EXPECT_EQ(set_health(), RPC_CANTDECODEARGS);
    EXPECT_EQ(set_health(), RPC_SUCCESS);
    for (int i = 0; i < 4; i++) EXPECT_EQ(probe(), 9);
    ASSERT_TRUE(fake->mgmt().set_fault("status:302=6*1", &err)) << err;
    EXPECT_EQ(get_static(), 6);
    EXPECT_EQ(get_static(), -2);
}

TEST(fakepartner_mgmt, InputsRefusedAndEchoMismatch) {
    BvTestSysroot root;
    PartnerOptions o;
    o.state_dir = root.path() + "/state";
    o.mgmt.plain_ok = true;
    auto fake = start(o);
    Client c = connect(fake->port());
    ASSERT_NE(c, nullptr);
    bvtest_write_file(o.state_dir + "/health", std::string(1035, '\1'));
    bvtest_write_file(o.state_dir + "/static.conf", std::string(5000, 's'));
    bvtest_write_file(o.state_dir + "/dynamic.conf", std::string(4096, 'd'));
    mkdir((o.state_dir + "/received/health.standby").c_str(), 0700);  // in the way of the stored record

    const size_t limit = qln_xdr_alloc_limit();
    qln_xdr_set_alloc_limit(4096);
    const struct {
        uint32_t proc;
        int32_t status;
    } cases[] = {
        {300, -EINVAL},  // an image of 1035 bytes
        {302, -EFBIG},   // above the decoders' limit: not sent
        {303, 0},        // at the limit: sent
        {301, -EISDIR},  // the record cannot be stored
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.proc);
        const ProcInfo *p = find_proc(k.proc);
        Value arg(p->arg), res(p->res);
        strcpy(arg.as<char>(), "standby");
        ASSERT_EQ(p->call(arg.get(), res.get(), c.get()), RPC_SUCCESS);
        EXPECT_EQ(*res.as<int32_t>(), k.status);
        if (k.proc == 302) {
            EXPECT_EQ(res.as<FileRes>()->data_len, 0u);
        }
        if (k.proc == 303) {
            EXPECT_EQ(res.as<FileRes>()->data_len, 4096u);
        }
    }
    // An argument above the limit is refused before it is allocated, and the connection goes on.
    const ProcInfo *update = find_proc(307);
    Value big(update->arg), status(update->res);
    std::string package(5000, 'p');
    big.as<BrevanUpdateArgs>()->data_len = uint32_t(package.size());
    big.as<BrevanUpdateArgs>()->data_val = static_cast<char *>(malloc(package.size()));
    memcpy(big.as<BrevanUpdateArgs>()->data_val, package.data(), package.size());
    EXPECT_EQ(update->call(big.get(), status.get(), c.get()), RPC_CANTDECODEARGS);
    const ProcInfo *restore = find_proc(306);
    Value host(restore->arg), answer(restore->res);
    EXPECT_EQ(restore->call(host.get(), answer.get(), c.get()), RPC_SUCCESS);
    qln_xdr_set_alloc_limit(limit);
    c.reset();
    fake.reset();

    // Without a state directory nothing is kept: 301 and 307 say so.
    PartnerOptions bare;
    bare.mgmt.plain_ok = true;
    fake = start(bare);
    c = connect(fake->port());
    for (uint32_t proc : {301u, 307u}) {
        const ProcInfo *p = find_proc(proc);
        Value arg(p->arg), res(p->res);
        ASSERT_EQ(p->call(arg.get(), res.get(), c.get()), RPC_SUCCESS);
        EXPECT_EQ(*res.as<int32_t>(), -EROFS) << proc;
    }
    c.reset();
    fake.reset();

    // Echo mode: an argument of another seed is a system error, and the partner's state is not touched.
    PartnerOptions echo = o;
    echo.mgmt.echo = true;
    echo.mgmt.echo_seed = 5;
    fake = start(echo);
    c = connect(fake->port());
    const ProcInfo *p = find_proc(307);
    Value right(p->arg, proc_fill_seed(5, 307)), wrong(p->arg, proc_fill_seed(6, 307));
    Value res(p->res), expect(p->res, proc_fill_seed(6, 307));
    EXPECT_EQ(p->call(wrong.get(), res.get(), c.get()), RPC_SYSTEMERROR);
    ASSERT_EQ(p->call(right.get(), res.get(), c.get()), RPC_SUCCESS);
    EXPECT_TRUE(res == expect);
    c.reset();
    fake.reset();
    EXPECT_NE(bvtest_read_file(o.state_dir + "/calls.log")
                  .find("accept SYSTEM_ERR why the argument is not the seed's"),
              std::string::npos);
    EXPECT_NE(access((o.state_dir + "/received/update.1").c_str(), F_OK), 0);
}

TEST(fakepartner_mgmt, OptionsAndFaultsOnTheCommandLine) {
    const struct {
        std::vector<const char *> args;
        bool ok;
    } cases[] = {
        {{"--plain-ok", "--echo-seed", "7", "--name", "primary", "--vip", "10.0.0.5"}, true},
        {{"--fault", "status:300=-5", "--fault", "delay:303=250", "--fault", "nosecure"}, true},
        {{"--fault", "noreply:300", "--fault", "close:301", "--fault", "deny:0", "--fault", "garbage:302"},
         true},
        {{"--fault", "secure-noreply=3", "--probe-result", "-9"}, true},
        {{"--fault", "status:0=1"}, false},  // procedure 0 has no status word
        {{"--fault", "status:301"}, false},
        {{"--fault", "status:301=2147483648"}, false},
        {{"--fault", "noreply:300=1"}, false},
        {{"--fault", "close:12345"}, false},  // not in the table
        {{"--fault", "delay:303=600001"}, false},
        {{"--fault", "nosecure:1"}, false},
        {{"--fault", "garbage:"}, false},
        {{"--fault", "status:302=5*4", "--fault", "deny:301*2", "--fault", "nosecure*1"}, true},
        {{"--fault", "garbage:300*0"}, false},
        {{"--fault", "garbage:300*"}, false},
        {{"--fault", "garbage:300*x"}, false},
        {{"--fault", "status:302=5*4*2"}, false},
        {{"--echo-seed", "-1"}, false},
        {{"--vip", "1234567890123456"}, false},  // 16 characters do not fit with their NUL
        {{"--name", "bad\tname"}, false},
        {{"--plain-ok", "yes"}, false},
    };
    for (const auto &k : cases) {
        std::vector<char *> argv = {const_cast<char *>("fake-partner")};
        for (const char *a : k.args) argv.push_back(const_cast<char *>(a));
        PartnerOptions o;
        std::string err;
        SCOPED_TRACE(k.args.back());
        EXPECT_EQ(parse_partner_args(int(argv.size()), argv.data(), &o, &err), k.ok) << err;
        if (!k.ok) {
            EXPECT_FALSE(err.empty());
        }
    }
    PartnerOptions o;
    std::vector<const char *> args = {"fake-partner", "--plain-ok", "--echo-seed", "7", "--vip", "10.0.0.5"};
    std::string err;
    ASSERT_TRUE(parse_partner_args(int(args.size()), const_cast<char **>(args.data()), &o, &err));
    EXPECT_TRUE(o.mgmt.plain_ok);
    EXPECT_TRUE(o.mgmt.echo);
    EXPECT_EQ(o.mgmt.echo_seed, 7u);
    EXPECT_EQ(o.mgmt.vip, "10.0.0.5");
}

}  // namespace fakepartner
