// Stand-ins of the SCSI-over-RPC target: nothing is started, so nothing needs stopping.
#include "sanrpc_server.h"

int santp_startup() {
    return 0;
}
int santp_shutdown() {
    return 0;
}
