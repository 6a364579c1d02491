/* The libtirpc side of the call-rate benchmark. */
#include "bench_tirpc.h"

#include <arpa/inet.h>
#include <string.h>

#include "TesselRPC_tirpc.h"

/* Drives one libtirpc TCP client through a void pointer: open creates the handle, the two call
   functions cast it back and wait up to 25 seconds for a reply, and close destroys it. RPC_ANYSOCK
   makes the library open the socket itself, so destroying the client closes it too. */
void *bench_tirpc_open(uint16_t port) {
    struct sockaddr_in addr;
    int sock = RPC_ANYSOCK;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return clnttcp_create(&addr, 0x2053514B, 1, &sock, 0, 0);
}

int bench_tirpc_probe(void *client, int *result) {
    struct timeval timeout = {25, 0};
    return (int)clnt_call((CLIENT *)client, 20000, (xdrproc_t)xdr_void, NULL, (xdrproc_t)xdr_int,
                          (caddr_t)result, timeout);
}

int bench_tirpc_health(void *client, const char *host, int *status) {
    struct timeval timeout = {25, 0};
    BrevanGetHbStatusArgs args;
    RPC_GET_BREVAN_HEALTH_STATUS res;
    int r;
    memset(&args, 0, sizeof args);
    memset(&res, 0, sizeof res);
    /* The last byte stays zero from the memset, so a longer host name is cut short but still
       terminated. */
    strncpy(args.host, host, sizeof args.host - 1);
    r = (int)clnt_call((CLIENT *)client, 300, (xdrproc_t)xdr_BrevanGetHbStatusArgs, (caddr_t)&args,
                       (xdrproc_t)xdr_RPC_GET_BREVAN_HEALTH_STATUS, (caddr_t)&res, timeout);
    *status = res.status;
    /* Releases what the decoder allocated inside res; the status word has already been copied out. */
    if (r == RPC_SUCCESS)
        clnt_freeres((CLIENT *)client, (xdrproc_t)xdr_RPC_GET_BREVAN_HEALTH_STATUS, (caddr_t)&res);
    return r;
}

void bench_tirpc_close(void *client) {
    if (client) clnt_destroy((CLIENT *)client);
}
