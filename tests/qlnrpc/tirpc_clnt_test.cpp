// Our client against a real RFC 5531 server built on libtirpc (tools/tirpc-testsvc).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qln_clnttcp.h"
#include "qlnrpc_testsvc.h"

using namespace qlnrpc;
using namespace qlnrpc_test;

namespace {

// Starts the server and reads the port it prints; stops it (our own child only) at the end.
class TirpcServer {
  public:
    // Any failure here leaves port_ at 0, which is what the test checks; the constructor itself
    // reports nothing.
    TirpcServer() {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execl(TIRPC_TESTSVC, TIRPC_TESTSVC, static_cast<char *>(nullptr));
            // _exit ends the child without running the exit handlers and stream flushes it
            // inherited from the test process.
            _exit(127);
        }
        // The parent must drop its own write end before reading; otherwise a child that died
        // without printing would never produce an end of file, and fscanf would hang.
        close(out[1]);
        FILE *f = fdopen(out[0], "r");
        int port = 0;
        if (f && fscanf(f, "%d", &port) == 1) port_ = uint16_t(port);
        if (f) fclose(f);
    }
    ~TirpcServer() {
        // The test matters because kill with -1 would signal every process this user may signal,
        // not just a child.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Waiting reaps the child, so no zombie stays behind.
            waitpid(pid_, nullptr, 0);
        }
    }
    uint16_t port() const { return port_; }

  private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// The address and port go in network byte order, as sockaddr_in requires. The version can be
// overridden so that a mismatch can be provoked.
CLIENT *connect(uint16_t port, uint32_t vers = TEST_VERS) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int sock = -1;
    return qln_clnttcp_create(&a, TEST_PROG, vers, &sock, 0, 0);
}

clnt_stat call(CLIENT *c, uint32_t proc, xdrproc_t xa, void *a, xdrproc_t xr, void *r) {
    return c->cl_ops->cl_call(c, proc, xa, a, xr, r, timeval{25, 0});
}

// Only the first field of an echo record: the server cannot decode it.
bool_t xdr_truncated_echo(XDR *x, int32_t *i) {
    return qln_xdr_int(x, i);
}

}  // namespace

// The first group of calls shares one connection, so a success after a refused call also shows
// that the client stayed in step with the reply stream.
TEST(qlnrpc_tirpc_clnt, CallsAgainstLibtirpcServer) {
    TirpcServer srv;
    ASSERT_NE(srv.port(), 0);
    CLIENT *c = connect(srv.port());
    ASSERT_NE(c, nullptr);

    EXPECT_EQ(call(c, TEST_PROC_NULL, qln_xdr_void, nullptr, qln_xdr_void, nullptr), RPC_SUCCESS);
    int32_t v = 0;
    EXPECT_EQ(call(c, TEST_PROC_INT, qln_xdr_void, nullptr, xdr_proc<qln_xdr_int>, &v), RPC_SUCCESS);
    EXPECT_EQ(v, TEST_INT_RESULT);

    // More than 4000 bytes each way: several fragments in both directions.
    std::string text(4500, 't'), blob(6001, '\x01');
    std::vector<int32_t> ints(1200, -9);
    // 6001 is not a multiple of four, so XDR adds three padding bytes after the blob. The 1
    // shifted by 50 lies wholly in the upper half of the hyper, so swapped halves would show.
    EchoRec in{77,          int64_t(1) << 50,      text.data(), uint32_t(blob.size()),
               blob.data(), uint32_t(ints.size()), ints.data()};
    EchoRec out{};
    ASSERT_EQ(call(c, TEST_PROC_ECHO, xdr_proc<xdr_EchoRec>, &in, xdr_proc<xdr_EchoRec>, &out), RPC_SUCCESS);
    EXPECT_EQ(out.i, 77);
    EXPECT_EQ(out.h, int64_t(1) << 50);
    EXPECT_EQ(std::string(out.s), text);
    EXPECT_EQ(std::string(out.o_val, out.o_len), blob);
    EXPECT_EQ(std::vector<int32_t>(out.a_val, out.a_val + out.a_len), ints);
    // This releases what decoding allocated for out, so the comparisons that read its pointers
    // have to come first.
    c->cl_ops->cl_freeres(c, xdr_proc<xdr_EchoRec>, &out);

    EXPECT_EQ(call(c, 7, qln_xdr_void, nullptr, qln_xdr_void, nullptr), RPC_PROCUNAVAIL);
    int32_t first = 1;
    EXPECT_EQ(call(c, TEST_PROC_ECHO, xdr_proc<xdr_truncated_echo>, &first, qln_xdr_void, nullptr),
              RPC_CANTDECODEARGS);

    uint32_t saved[2], other[2] = {0x20534352, 1};
    // The program and version are saved, replaced and put back as a pair; the call after the
    // restore proves that the same connection is accepted again.
    ASSERT_TRUE(c->cl_ops->cl_control(c, CLGET_PROG_VERS, saved));
    ASSERT_TRUE(c->cl_ops->cl_control(c, CLSET_PROG_VERS, other));
    EXPECT_EQ(call(c, 0, qln_xdr_void, nullptr, qln_xdr_void, nullptr), RPC_PROGUNAVAIL);
    ASSERT_TRUE(c->cl_ops->cl_control(c, CLSET_PROG_VERS, saved));
    EXPECT_EQ(call(c, 0, qln_xdr_void, nullptr, qln_xdr_void, nullptr), RPC_SUCCESS);
    c->cl_ops->cl_destroy(c);

    CLIENT *v2 = connect(srv.port(), 2);
    ASSERT_NE(v2, nullptr);
    EXPECT_EQ(call(v2, 0, qln_xdr_void, nullptr, qln_xdr_void, nullptr), RPC_PROGVERSMISMATCH);
    rpc_err e{};
    v2->cl_ops->cl_geterr(v2, &e);
    // The mismatch reply carries the range of versions the server offers; 1 and 1 mean version 1
    // alone. The error has to be fetched before the client is destroyed.
    EXPECT_EQ(e.ru.RE_vers.low, 1u);
    EXPECT_EQ(e.ru.RE_vers.high, 1u);
    v2->cl_ops->cl_destroy(v2);
}
