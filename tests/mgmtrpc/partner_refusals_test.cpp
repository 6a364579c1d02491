// What the fake-partner program refuses and the faults it is told to show, as a client sees them and as
// its journal records them; and host arguments that would name a file outside received/.
#include <gtest/gtest.h>
#include <dirent.h>

#include <cstring>
#include <set>
#include <string>

#include "TesselRPC_testgen.h"
#include "mgmtrpc_value.h"
#include "partner_e2e.h"

using namespace mgmtrpc;
using namespace qlnrpc;
using namespace partner_e2e;

namespace {

constexpr int32_t kNoStatus = INT32_MIN;

// Procedure number with a zeroed argument but for its host name (300 to 307); the status word answered
// goes to *status.
clnt_stat call(CLIENT *c, uint32_t number, const std::string &host, int32_t *status) {
    const ProcInfo *p = find_proc(number);
    EXPECT_NE(p, nullptr);
    Value arg(p->arg), res(p->res);
    if (number >= 300 && number <= 307) set_host(arg.as<char>(), host);
    clnt_stat st = p->call(arg.get(), res.get(), c);
    *status = kNoStatus;
    if (st == RPC_SUCCESS && p->res->size >= sizeof(int32_t)) memcpy(status, res.get(), sizeof(int32_t));
    c->cl_ops->cl_freeres(c, p->res->codec, res.get());
    return st;
}

// A host argument whose first character travels as a word above 255: no char vector decodes it.
bool_t xdr_bad_host(XDR *xdrs, void *) {
    bool ok = true;
    for (int32_t i = 0, w = 0x141; ok && i < 128; i++, w = 0) ok = qln_xdr_int(xdrs, &w);
    return ok;
}

std::set<std::string> files_in(const std::string &dir) {
    std::set<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.') out.insert(e->d_name);
        }
        closedir(d);
    }
    return out;
}

}  // namespace

TEST(fakepartner_refusals, RefusalsAndFaults) {
    const struct Case {
        const char *what;
        std::vector<std::string> args;
        uint32_t proc;
        long timeout_ms;  // 0: the stub's 25 seconds
        clnt_stat st;
        int32_t status;       // the status word, when the call succeeds
        const char *journal;  // what the call's journal line ends with
    } cases[] = {
        {"unsecured without --plain-ok",
         {},
         300,
         0,
         RPC_AUTHERROR,
         0,
         "deny AUTH_ERROR AUTH_TOOWEAK why no completed handshake"},
        {"304 unsecured even with --plain-ok",
         {"--plain-ok"},
         304,
         0,
         RPC_AUTHERROR,
         0,
         "deny AUTH_ERROR AUTH_TOOWEAK why machine secrets only on a secured connection"},
        {"status word", {"--plain-ok", "--fault", "status:300=-5"}, 300, 0, RPC_SUCCESS, -5, "status -5"},
        {"status as the int result",
         {"--plain-ok", "--fault", "status:20000=42"},
         20000,
         0,
         RPC_SUCCESS,
         42,
         "status 42"},
        {"no reply",
         {"--plain-ok", "--fault", "noreply:300"},
         300,
         300,
         RPC_TIMEDOUT,
         0,
         "noreply why fault noreply"},
        {"answer later than the read time-out",
         {"--plain-ok", "--fault", "delay:303=5000"},
         303,
         200,
         RPC_TIMEDOUT,
         0,
         "status -2"},
        {"closed after reading",
         {"--plain-ok", "--fault", "close:301"},
         301,
         0,
         RPC_CANTRECV,
         0,
         "close why fault close"},
        {"garbage arguments",
         {"--plain-ok", "--fault", "garbage:302"},
         302,
         0,
         RPC_CANTDECODEARGS,
         0,
         "accept GARBAGE_ARGS why fault garbage"},
        {"denied",
         {"--plain-ok", "--fault", "deny:306"},
         306,
         0,
         RPC_AUTHERROR,
         0,
         "deny AUTH_ERROR AUTH_FAILED why fault deny"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        PartnerProcess fake(k.args);
        ASSERT_GT(fake.port(), 0);
        Client c = connect(fake.port());
        ASSERT_TRUE(c);
        if (k.timeout_ms) set_timeout(c.get(), k.timeout_ms);
        int32_t status;
        EXPECT_EQ(call(c.get(), k.proc, "standby", &status), k.st);
        if (k.st == RPC_SUCCESS) {
            EXPECT_EQ(status, k.status);
        }
        c.reset();
        EXPECT_EQ(fake.stop(), 0) << fake.errors();
        std::string line = "secured 0 prog 0x2053514b proc " + std::to_string(k.proc) + " ";
        ASSERT_EQ(fake.journal_count({line}), 1u);
        for (const std::string &l : fake.journal()) {
            if (l.find(line) != std::string::npos) {
                EXPECT_EQ(l.substr(l.size() - strlen(k.journal)), k.journal) << l;
            }
        }
    }

    // Without the secure-channel program the handshake fails as the monitor's give-up case.
    PartnerProcess fake({"--fault", "nosecure"});
    Client c = connect(fake.port());
    ASSERT_TRUE(c);
    EXPECT_EQ(qln_clnttcp_secure(c.get()), RPC_PROGUNAVAIL);
    EXPECT_EQ(fake.journal_count({"prog 0x20534352 proc 1 accept PROG_UNAVAIL why fault nosecure"}), 1u);
}

// A host argument becomes part of a file name under received/: one that could leave the folder or carry
// control characters is refused before anything is written.
TEST(fakepartner_refusals, HostNamesThatNameNoFile) {
    PartnerProcess fake({"--plain-ok"});
    ASSERT_GT(fake.port(), 0);
    Client c = connect(fake.port());
    ASSERT_TRUE(c);
    const std::string full(128, 'h');  // no NUL: used as its 128 characters
    const struct {
        uint32_t proc;
        std::string host;
        clnt_stat st;
    } cases[] = {
        {307, "../x", RPC_CANTDECODEARGS},  {301, "../x", RPC_CANTDECODEARGS},
        {301, "a/b", RPC_CANTDECODEARGS},   {301, "tab\there", RPC_CANTDECODEARGS},
        {300, "x\x7f", RPC_CANTDECODEARGS}, {301, "standby two", RPC_SUCCESS},
        {301, full, RPC_SUCCESS},           {307, "standby", RPC_SUCCESS},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.host.substr(0, 16));
        int32_t status;
        EXPECT_EQ(call(c.get(), k.proc, k.host, &status), k.st);
        if (k.st == RPC_SUCCESS) {
            EXPECT_EQ(status, 0);
        }
    }
    // Arguments that do not decode are answered GARBAGE_ARGS, and the connection goes on.
    const timeval wait = {25, 0};
    CLIENT *cl = c.get();
    EXPECT_EQ(cl->cl_ops->cl_call(cl, 300, qln_xdr_void, nullptr, qln_xdr_void, nullptr, wait),
              RPC_CANTDECODEARGS);
    EXPECT_EQ(cl->cl_ops->cl_call(cl, 301, xdr_bad_host, nullptr, qln_xdr_void, nullptr, wait),
              RPC_CANTDECODEARGS);
    int32_t status;
    EXPECT_EQ(call(cl, 306, "standby", &status), RPC_SUCCESS);
    EXPECT_EQ(files_in(fake.state() + "/received"),
              (std::set<std::string>{"health.standby two", "health." + full, "update.1"}));
    EXPECT_EQ(files_in(fake.state()), (std::set<std::string>{"calls.log", "received"}));
    // The journal shows refused names escaped, one field each.
    EXPECT_EQ(fake.journal_count({"proc 307 host ../x accept GARBAGE_ARGS"}), 1u);
    EXPECT_EQ(fake.journal_count({"proc 301 host tab\\x09here accept GARBAGE_ARGS"}), 1u);
    EXPECT_EQ(fake.journal_count({"proc 301 host standby\\x20two status 0"}), 1u);
}
