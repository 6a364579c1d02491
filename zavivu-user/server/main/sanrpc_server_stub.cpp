// Stand-ins of the SCSI-over-RPC target and replication server: nothing is started, so nothing
// needs stopping.
#include "sanrpc_server.h"

int santp_startup() {
    return 0;
}
int santp_shutdown() {
    return 0;
}

// The replication program is registered on the real listener but not served: every call is
// answered "program unavailable", so no request stays with the layer.
void brevan_replication_callback(int type, void *params) {
    if (type == SANRPC_REQUEST_RECEIVED) SANRPCReply(static_cast<PSANRPC_REQ>(params), SANRPC_PROG_UNAVAIL, nullptr);
}
int brevan_repserver_startup() {
    return 0;
}
void brevan_repserver_cleanup() {}
