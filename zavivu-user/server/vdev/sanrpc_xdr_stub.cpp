#include "sanrpc_xdr.h"

// No SAN RPC streams exist until the transport is built: every query fails.
int XDR_getpos(XDR *, uint32_t *) {
    return 0;
}
int XDR_setpos(XDR *, uint32_t) {
    return 0;
}
int XDR_getsegment(XDR *, uint32_t *, void **) {
    return 0;
}
