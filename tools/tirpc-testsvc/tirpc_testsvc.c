/* A reference RPC server on libtirpc: binds 127.0.0.1 port 0, prints the port on standard output and
 * serves the test program until it is ended by a signal. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testprog.h"

/* The dispatcher rpcgen writes. */
void testprog_1(struct svc_req *rqstp, SVCXPRT *transp);

#define TEST_INT_RESULT 424242

void *testproc_null_1_svc(void *arg, struct svc_req *req) {
    static char dummy;
    (void)arg;
    (void)req;
    return &dummy;
}

echo_rec *testproc_echo_1_svc(echo_rec *arg, struct svc_req *req) {
    static echo_rec res;
    (void)req;
    xdr_free((xdrproc_t)xdr_echo_rec, (char *)&res);
    /* Hand the decoded buffers over; the dispatcher frees the argument afterwards. */
    res = *arg;
    memset(arg, 0, sizeof *arg);
    return &res;
}

int *testproc_int_1_svc(void *arg, struct svc_req *req) {
    static int res = TEST_INT_RESULT;
    (void)arg;
    (void)req;
    return &res;
}

int main(void) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, (struct sockaddr *)&a, sizeof a) < 0 ||
        getsockname(s, (struct sockaddr *)&a, &len) < 0 || listen(s, 16) < 0) {
        perror("tirpc-testsvc: bind");
        return 1;
    }
    /* A socket that is already bound must also listen already: libtirpc only listens on its own. */
    SVCXPRT *xprt = svctcp_create(s, 0, 0);
    if (!xprt) {
        fprintf(stderr, "tirpc-testsvc: svctcp_create failed\n");
        return 1;
    }
    /* Protocol 0 keeps the port mapper out of it. */
    if (!svc_register(xprt, TESTPROG, TESTVERS, testprog_1, 0)) {
        fprintf(stderr, "tirpc-testsvc: svc_register failed\n");
        return 1;
    }
    printf("%d\n", ntohs(a.sin_port));
    fflush(stdout);
    svc_run();
    return 1;
}
