// The TCP client's private state, for the secure channel (which keeps its session here and installs the
// record-stream hooks) and for tests.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include "qln_clnttcp.h"
#include "qln_secure_proto.h"

namespace qlnrpc {

struct ct_data {
    int ct_sock;
    bool_t ct_closeit;  // the client opened the socket and closes it on destroy
    timeval ct_wait;    // the time-out of every read
    bool_t ct_waitset;  // set by CLSET_TIMEOUT
    sockaddr_in ct_addr;
    rpc_err ct_error;         // of the last call
    char ct_mcall[24];        // pre-encoded call header: xid, CALL, 2, program, version
    uint32_t ct_mpos;         // its length, 20
    XDR ct_xdrs;              // the record stream
    rpc_ssl_state ssl_state;  // the secure session, zero until a handshake runs
};

}  // namespace qlnrpc
