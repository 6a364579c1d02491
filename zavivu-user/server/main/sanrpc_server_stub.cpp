// Stand-ins of the replication server: nothing is started, so nothing needs stopping.
#include "sanrpc_server.h"

// The replication program is registered on the real listener but not served: every call is
// answered "program unavailable", so no request stays with the layer.
void brevan_replication_callback(int type, void *params) {
    if (type == SANRPC_REQUEST_RECEIVED) SANRPCReply(static_cast<PSANRPC_REQ>(params), SANRPC_PROG_UNAVAIL, nullptr);
}
int brevan_repserver_startup() {
    return 0;
}
void brevan_repserver_cleanup() {}
