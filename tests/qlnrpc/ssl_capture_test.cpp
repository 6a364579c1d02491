// Both directions of a full-handshake connection and of a resumed one, captured by the fake's tee and
// checked by the Python checker (ssl_capture_check.py) from the bytes and the master secret alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bvtest_util.h"
#include "qlnrpc_testsvc.h"
#include "secure_rig.h"

using namespace qlnrpc;
using namespace qlnrpc_test;

namespace {

// Two echo calls of a few fragments each way.
void two_echoes(CLIENT *c) {
    for (size_t len : {5000u, 12000u}) {
        std::string blob(len, char(len & 0x7f));
        std::string text = "capture";
        EchoRec in{int32_t(len), 1, text.data(), uint32_t(blob.size()), blob.data(), 0, nullptr};
        EchoRec out{};
        ASSERT_EQ(c->cl_ops->cl_call(c, TEST_PROC_ECHO, xdr_proc<xdr_EchoRec>, &in, xdr_proc<xdr_EchoRec>,
                                     &out, timeval{25, 0}),
                  RPC_SUCCESS);
        EXPECT_EQ(std::string(out.o_val, out.o_len), blob);
        c->cl_ops->cl_freeres(c, xdr_proc<xdr_EchoRec>, &out);
    }
}

// The master secret goes to the checker in a file only this user can read.
void write_private(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
}

// Runs the checker on one ended connection; compares its fragment counts with the fake's.
void check_capture(PartnerRig &rig, int conn, const std::string &master_hex, const char *name) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(rig.fake().server().wait_idle());
    std::string dir = rig.root() + "/capture-" + name;
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    bvtest_write_file(dir + "/c2s", rig.tee.from_client(conn));
    bvtest_write_file(dir + "/s2c", rig.tee.to_client(conn));
    write_private(dir + "/master", master_hex + "\n");
    int rc = -1;
    std::string out =
        bvtest_run("python3 " + bvtest_source_dir() + "/tests/qlnrpc/ssl_capture_check.py --c2s " + dir +
                       "/c2s --s2c " + dir + "/s2c --master-file " + dir + "/master",
                   &rc);
    ASSERT_EQ(rc, 0) << out;
    fakepartner::SessionStats stats;
    for (const fakepartner::SessionStats &s : rig.secure().sessions()) {
        if (s.conn_id == conn) stats = s;
    }
    ASSERT_EQ(stats.conn_id, conn);
    EXPECT_EQ(out, "fragments c2s " + std::to_string(stats.frags_in) + "\nfragments s2c " +
                       std::to_string(stats.frags_out) + "\n");
    EXPECT_GE(stats.frags_in, 6u);  // the two echoes alone: 2 and 4 fragments
}

}  // namespace

TEST(qlnrpc_ssl_capture_py, FullAndResumedSessions) {
    PartnerRig rig;
    unsigned char secret[QLN_SECRET_BYTES];
    std::string master;
    {
        Client c = rig.connect();
        ASSERT_EQ(qln_clnttcp_secure(c.get()), RPC_SUCCESS);
        master = bvtest_hex(clnttcp_getssl(c.get())->master_secret, SSL_MASTER_BYTES);
        ASSERT_EQ(qln_clnttcp_user_auth(c.get(), "admin", RIG_PASSWORD), RPC_SUCCESS);
        uint32_t id;
        ASSERT_EQ(qln_clnttcp_add_machine(c.get(), "m1", &id, secret), RPC_SUCCESS);
        two_echoes(c.get());
    }
    check_capture(rig, rig.last_conn(), master, "full");

    {
        Client c = rig.connect();
        ASSERT_EQ(qln_clnttcp_secure_machine(c.get(), "m1", secret), RPC_SUCCESS);
        two_echoes(c.get());
    }
    check_capture(rig, rig.last_conn(), bvtest_hex(secret, QLN_SECRET_BYTES), "resumed");
}
