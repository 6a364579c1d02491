// The TCP RPC client: ONC RPC version 2 calls with null authentication over the record stream.
//
// No port mapper: the caller gives the server's address and port. The caller may hand in a connected
// socket (the client then never closes it). Transaction ids start at 1 and the first call sends 2.
// A handle is used by one thread at a time; a failed call never closes the socket (destroy the handle).
// Once a reply has failed a trailer check, every later call answers RPC_AUTHERROR (AUTH_INVALIDRESP)
// without being sent.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <cstdint>

#include "qln_rpcmsg.h"
#include "qln_xdr.h"

namespace qlnrpc {

struct CLIENT;

struct clnt_ops {
    clnt_stat (*cl_call)(CLIENT *clnt, uint32_t proc, xdrproc_t xdr_args, void *args, xdrproc_t xdr_results,
                         void *results, timeval timeout);
    void (*cl_abort)(CLIENT *clnt);
    void (*cl_geterr)(CLIENT *clnt, rpc_err *errp);
    bool_t (*cl_freeres)(CLIENT *clnt, xdrproc_t xdr_results, void *results);
    void (*cl_destroy)(CLIENT *clnt);
    bool_t (*cl_control)(CLIENT *clnt, uint32_t request, void *info);
};

struct CLIENT {
    AUTH *cl_auth;
    const clnt_ops *cl_ops;
    void *cl_private;
};

// Control requests.
inline constexpr uint32_t CLSET_TIMEOUT = 1;        // timeval: the time-out of every read from now on
inline constexpr uint32_t CLGET_TIMEOUT = 2;        // timeval
inline constexpr uint32_t CLGET_SERVER_ADDR = 3;    // sockaddr_in
inline constexpr uint32_t CLGET_PROG_VERS = 11576;  // uint32_t[2]: program, version of the call header
inline constexpr uint32_t CLSET_PROG_VERS = 11577;  // uint32_t[2]: later calls go to that program

// Why the last creation failed (only a failed connect is described). One per thread.
struct rpc_createerr_t {
    clnt_stat cf_stat;
    rpc_err cf_error;
};
extern thread_local constinit rpc_createerr_t qln_rpc_createerr;

// *sockp -1: the client opens a socket (bound to any address and port 0, abortive close, no send
// coalescing), connects to raddr and closes the socket on destroy; otherwise *sockp is an open,
// connected stream socket, used as it is. sendsz and recvsz are the record-stream buffer sizes (0 gives
// 4000). Null on failure.
CLIENT *qln_clnttcp_create(const sockaddr_in *raddr, uint32_t prog, uint32_t vers, int *sockp,
                           uint32_t sendsz, uint32_t recvsz);

struct rpc_ssl_state;
// The client's secure-session state (qln_secure_proto.h), zero until a handshake runs; null for a handle
// that is not a TCP client. Destroy wipes it.
rpc_ssl_state *clnttcp_getssl(CLIENT *clnt);
// Installs the four record-stream hooks from that state: RC4 with the client write key out and the
// server write key in, the MD5 MAC with the client and the server MAC state, 16 bytes each way. Call it
// between calls; answers whether every hook went in.
bool_t clnttcp_setciphersuite(CLIENT *clnt);

}  // namespace qlnrpc
