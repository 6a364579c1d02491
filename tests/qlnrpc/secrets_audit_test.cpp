// A secrets audit of the partner flow through the tampering proxy, every trace at its most verbose: the
// fake-partner program, rpc-tamper-proxy and qlnrpc-call run as processes on a private system root,
// and a client in this process runs a full and a resumed session through the same proxy. Then every
// file they wrote (trace, journal, received/, standard output and error) is searched for every secret
// of the run, raw and as lower- and upper-case hex; only the stores whose job is to hold one are left
// out (the users file, `machines`, and the machine-secret files the tool was told to write).
#include <arpa/inet.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "fake_process.h"
#include "fp_partner.h"
#include "passwd.h"
#include "qln_secure.h"
#include "qln_secure_proto.h"

using namespace qlnrpc;
using namespace qlnrpc_test;

namespace {

// Distinctive, so that no ordinary text of a log matches it.
constexpr const char *k_password = "Qz7!audit-Pw";

std::string hex(const std::string &raw, bool upper) {
    // A pointer, not (upper ? hi : lo)[i] over two arrays, which GCC 12's UBSan build miscompiles.
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string raw(const unsigned char *p, size_t n) {
    return std::string(reinterpret_cast<const char *>(p), n);
}

std::string unhex(const std::string &h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size() && isxdigit(uint8_t(h[i])); i += 2)
        out += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

mode_t mode_of(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// The session keys of a client's secure session, rebuilt from its master secret and randoms as the
// key block is made: client and server MAC keys (kept in the MAC states), client and server write keys.
std::vector<std::string> session_keys(const rpc_ssl_state *s) {
    std::vector<std::string> out;
    for (const char *label : {"A", "BB", "CCC", "DDDD"}) {
        unsigned char k[QLN_MD5_BYTES];
        hash_key(k, label, s->master_secret, SSL_MASTER_BYTES, s->server_random, s->client_random);
        out.push_back(raw(k, sizeof k));
    }
    EXPECT_EQ(out[0], raw(s->client_write_mac.key, QLN_MAC_KEY_BYTES));
    EXPECT_EQ(out[1], raw(s->server_write_mac.key, QLN_MAC_KEY_BYTES));
    return out;
}

struct ClientDeleter {
    void operator()(CLIENT *c) const { c->cl_ops->cl_destroy(c); }
};

std::unique_ptr<CLIENT, ClientDeleter> connect_port(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int sock = -1;
    return std::unique_ptr<CLIENT, ClientDeleter>(
        qln_clnttcp_create(&a, fakepartner::FP_MGMT_PROG, fakepartner::FP_MGMT_VERS, &sock, 0, 0));
}

}  // namespace

TEST(secrets_audit, NoSecretInAnythingWritten) {
    BvTestSysroot root;
    const std::string in = root.sub("/in"), keys = root.sub("/keys"), out = root.sub("/out");
    const std::string state = root.sub("/state"), users = in + "/users";
    for (const std::string &d : {in, keys, out}) ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;

    char des[QLN_HASH_BYTES], md5[QLN_HASH_BYTES];
    ASSERT_NE(hashpasswd(k_password, "Zq", des), nullptr);
    ASSERT_NE(hashpasswd(k_password, "$1$audit$", md5), nullptr);
    bvtest_write_file(users, std::string("admin:") + des + "\nmd5user:" + md5 + "\n");
    bvtest_write_file(in + "/pw", std::string(k_password) + "\n");
    bvtest_write_file(in + "/hash", std::string(md5) + "\n");
    bvtest_write_file(in + "/pkg", std::string(5000, 'p'));
    for (const char *f : {"/users", "/pw", "/hash"}) chmod((in + f).c_str(), 0600);

    FakeProcess fake({"--state", state, "--users", users, "--trace-level", "9"}, out + "/fake.err");
    ASSERT_GT(fake.port(), 0) << fake.output();
    bvtest_write_file(out + "/fake.out", fake.output());
    FakeProcess proxy({"--listen", "127.0.0.1:0", "--to", "127.0.0.1:" + std::to_string(fake.port()),
                       "--rule", "delay:s2c:0", "--time-limit", "120"},
                      out + "/proxy.err", bvtest_binary_dir() + "/tools/rpc-tamper-proxy/rpc-tamper-proxy");
    ASSERT_GT(proxy.port(), 0) << proxy.output();
    bvtest_write_file(out + "/proxy.out", proxy.output());

    // The partner flow with the client tool: registration by password and by hash, then a resumed
    // session for 304 and for 307.
    const std::string tool =
        bvtest_binary_dir() + "/tools/qlnrpc-call/qlnrpc-call --port " + std::to_string(proxy.port()) + " ";
    const std::vector<std::string> runs = {
        "--user admin --password-file " + in + "/pw --register m1 --secret-out " + keys + "/s1",
        "--user md5user --hash-file " + in + "/hash --register m2 --secret-out " + keys + "/s2",
        "--machine m1 --secret-file " + keys + "/s1 --proc 304 --host standby",
        "--machine m1 --secret-file " + keys + "/s1 --proc 307 --host standby --data-file " + in + "/pkg",
    };
    for (size_t i = 0; i < runs.size(); i++) {
        int rc = -1;
        std::string o = out + "/call" + std::to_string(i + 1);
        bvtest_output(tool + runs[i] + " >" + o + ".out 2>" + o + ".err", &rc);
        EXPECT_EQ(rc, 0) << runs[i] << "\n" << bvtest_read_file(o + ".out") << bvtest_read_file(o + ".err");
    }
    EXPECT_NE(bvtest_read_file(out + "/call3.out").find("machine 2 m2"), std::string::npos);

    // Sessions of this process through the proxy, whose master secret and keys the test can read.
    std::string m1 = unhex(bvtest_read_file(keys + "/s1"));
    std::string m2 = unhex(bvtest_read_file(keys + "/s2"));
    ASSERT_EQ(m1.size(), QLN_SECRET_BYTES);
    ASSERT_EQ(m2.size(), QLN_SECRET_BYTES);
    std::map<std::string, std::string> secrets = {
        {"password", k_password}, {"DES hash", des}, {"MD5 hash", md5}, {"secret m1", m1}, {"secret m2", m2}};
    const timeval wait = {25, 0};
    {
        auto c = connect_port(proxy.port());
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(qln_clnttcp_secure(c.get()), RPC_SUCCESS);
        ASSERT_EQ(qln_clnttcp_user_auth(c.get(), "admin", k_password), RPC_SUCCESS);
        int32_t v = 0;
        ASSERT_EQ(c->cl_ops->cl_call(c.get(), fakepartner::FP_MGMT_PROC_PROBE, qln_xdr_void, nullptr,
                                     xdr_proc<qln_xdr_int>, &v, wait),
                  RPC_SUCCESS);
        const rpc_ssl_state *s = clnttcp_getssl(c.get());
        secrets["master secret (full)"] = raw(s->master_secret, SSL_MASTER_BYTES);
        std::vector<std::string> k = session_keys(s);
        for (size_t i = 0; i < k.size(); i++) secrets["full session key " + std::to_string(i)] = k[i];
    }
    {
        auto c = connect_port(proxy.port());
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(
            qln_clnttcp_secure_machine(c.get(), "m1", reinterpret_cast<const unsigned char *>(m1.data())),
            RPC_SUCCESS);
        int32_t v = 0;
        ASSERT_EQ(c->cl_ops->cl_call(c.get(), fakepartner::FP_MGMT_PROC_PROBE, qln_xdr_void, nullptr,
                                     xdr_proc<qln_xdr_int>, &v, wait),
                  RPC_SUCCESS);
        std::vector<std::string> k = session_keys(clnttcp_getssl(c.get()));
        for (size_t i = 0; i < k.size(); i++) secrets["resumed session key " + std::to_string(i)] = k[i];
    }
    EXPECT_EQ(proxy.end_input(), 0);
    EXPECT_EQ(fake.end_input(), 0);

    // The stores that hold secrets by design, and how they are closed.
    EXPECT_EQ(mode_of(state), 0700u);
    EXPECT_EQ(mode_of(state + "/machines"), 0600u);
    EXPECT_EQ(mode_of(keys + "/s1"), 0600u);
    EXPECT_EQ(mode_of(keys + "/s2"), 0600u);
    // The search finds what is there: the stores do hold their secrets.
    EXPECT_NE(bvtest_read_file(users).find(md5), std::string::npos);
    EXPECT_NE(bvtest_read_file(state + "/machines").find(m2), std::string::npos);
    EXPECT_NE(bvtest_read_file(keys + "/s1").find(hex(m1, false)), std::string::npos);

    // Every file written, and what must be in it: the fake's trace, journal and package, the outputs.
    const std::vector<std::string> skip = {users,      state + "/machines", keys + "/s1", keys + "/s2",
                                           in + "/pw", in + "/hash",        in + "/pkg"};
    std::vector<std::string> searched;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root.path())) {
        if (!e.is_regular_file()) continue;
        std::string path = e.path().string();
        if (std::find(skip.begin(), skip.end(), path) != skip.end()) continue;
        searched.push_back(path.substr(root.path().size()));
        std::string bytes = bvtest_read_file(path);
        for (const auto &[name, value] : secrets) {
            for (const std::string &needle : {value, hex(value, false), hex(value, true)}) {
                EXPECT_EQ(bytes.find(needle), std::string::npos) << name << " in " << path;
            }
        }
    }
    std::string listed;
    for (const std::string &p : searched) listed += p + "\n";
    for (const char *must :
         {"/var/log/brevan/fake-partner.trace", "/state/calls.log", "/state/received/update.1",
          "/out/fake.err", "/out/proxy.err", "/out/call1.out", "/out/call4.err"}) {
        EXPECT_NE(listed.find(std::string(must) + "\n"), std::string::npos) << must << " not searched:\n"
                                                                            << listed;
    }
    // The trace was at its most verbose, and the proxy logged what it applied.
    EXPECT_NE(
        bvtest_read_file(root.sub("/var/log/brevan/fake-partner.trace")).find("user admin authenticated"),
        std::string::npos);
    EXPECT_NE(bvtest_read_file(out + "/proxy.err").find("delay s2c fragment 1"), std::string::npos);
}
