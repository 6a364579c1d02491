/* libtirpc's own TCP client against the partner fake, through a bridge so that no file sees both
 * libraries' headers: values cross as their XDR bytes. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calls procedure proc of program 0x2053514B version 1 on 127.0.0.1:port with libtirpc's clnttcp_create
 * (the port given, so no port mapper is asked) and rpcgen's codecs of the named types ("none", "int" or
 * a record type). The argument comes as its XDR bytes and is decoded with rpcgen's codec; the result is
 * encoded with rpcgen's codec into out, *out_len bytes. Answers libtirpc's clnt_stat, or -1 when a type
 * is unknown, a codec fails or no client can be made. */
int tirpc_partner_call(uint16_t port, uint32_t proc, const char *arg_type, const uint8_t *arg,
                       uint32_t arg_len, const char *res_type, uint8_t *out, uint32_t cap, uint32_t *out_len);

#ifdef __cplusplus
}
#endif
