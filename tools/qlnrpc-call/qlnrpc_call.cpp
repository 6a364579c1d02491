// Makes one call with the RPC client to a server on 127.0.0.1 and prints its status and result:
//   qlnrpc-call --port P [--prog N] [--vers N] --proc N
// The argument is void; procedure 20000 answers an int, every other procedure nothing.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qln_clnttcp.h"

using namespace qlnrpc;

namespace {

constexpr uint32_t k_int_proc = 20000;

int usage() {
    fprintf(stderr, "usage: qlnrpc-call --port P [--prog N] [--vers N] --proc N\n");
    return 2;
}

bool number(const char *s, uint32_t *out) {
    char *end;
    errno = 0;
    unsigned long v = strtoul(s, &end, 0);
    if (*s == '\0' || *end != '\0' || errno || v > 0xFFFFFFFFul) return false;
    *out = uint32_t(v);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    uint32_t port = 0, prog = 0x2053514B, vers = 1, proc = 0;
    bool have_port = false, have_proc = false;
    for (int i = 1; i < argc; i++) {
        if (i + 1 >= argc) return usage();
        const char *opt = argv[i], *val = argv[++i];
        bool ok;
        if (!strcmp(opt, "--port"))
            ok = have_port = number(val, &port) && port > 0 && port < 65536;
        else if (!strcmp(opt, "--prog"))
            ok = number(val, &prog);
        else if (!strcmp(opt, "--vers"))
            ok = number(val, &vers);
        else if (!strcmp(opt, "--proc"))
            ok = have_proc = number(val, &proc);
        else
            ok = false;
        if (!ok) return usage();
    }
    if (!have_port || !have_proc) return usage();

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int sock = -1;
    CLIENT *clnt = qln_clnttcp_create(&addr, prog, vers, &sock, 0, 0);
    if (!clnt) {
        fprintf(stderr, "qlnrpc-call: cannot connect to 127.0.0.1:%u: %s\n", port,
                strerror(qln_rpc_createerr.cf_error.ru.RE_errno));
        return 1;
    }
    int32_t result = 0;
    bool has_result = proc == k_int_proc;
    timeval timeout = {25, 0};
    clnt_stat st = clnt->cl_ops->cl_call(clnt, proc, qln_xdr_void, nullptr,
                                         has_result ? xdr_proc<qln_xdr_int> : qln_xdr_void,
                                         has_result ? &result : nullptr, timeout);
    printf("status %u\n", unsigned(st));
    if (st == RPC_SUCCESS && has_result) printf("result %d\n", result);
    clnt->cl_ops->cl_destroy(clnt);
    return st == RPC_SUCCESS ? 0 : 1;
}
