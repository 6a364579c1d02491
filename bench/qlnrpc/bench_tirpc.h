/* libtirpc's own TCP client for the call-rate benchmark, kept in a C file of its own so that no file
 * sees both libraries' headers. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A client of program 0x2053514B version 1 on 127.0.0.1:port (the port given: no port mapper), or
 * null. */
void *bench_tirpc_open(uint16_t port);
/* Procedure 20000: no argument, an int result. Answers libtirpc's clnt_stat. */
int bench_tirpc_probe(void *client, int *result);
/* Procedure 300 with rpcgen's codecs: the host name in, the status and health record out. Answers
 * libtirpc's clnt_stat; *status is the record's status word. */
int bench_tirpc_health(void *client, const char *host, int *status);
void bench_tirpc_close(void *client);

#ifdef __cplusplus
}
#endif
