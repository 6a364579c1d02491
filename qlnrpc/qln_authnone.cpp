// Null authentication: credential and verifier both flavor 0 with an empty body, encoded once.
#include <mutex>

#include "qln_rpcmsg.h"

namespace qlnrpc {

namespace {

// One static instance serves every client: authnone_init fills it once, and marshalling afterwards
// only copies the ready bytes.
struct authnone_private {
    AUTH no_client;
    char marshalled[20];  // credential and verifier, 16 bytes used
    uint32_t mcnt;
};

authnone_private g_none;
std::once_flag g_none_once;

void authnone_verf(AUTH *) {}
bool_t authnone_marshal(AUTH *, XDR *xdrs) {
    return xdr_putbytes(xdrs, g_none.marshalled, g_none.mcnt);
}
bool_t authnone_validate(AUTH *, opaque_auth *) {
    return 1;
}
// 0 tells the caller that there are no new credentials, so a rejected call is not retried.
bool_t authnone_refresh(AUTH *, void *) {
    return 0;
}
void authnone_destroy(AUTH *) {}

const auth_ops k_authnone_ops = {authnone_verf, authnone_marshal, authnone_validate, authnone_refresh,
                                 authnone_destroy};

void authnone_init() {
    AUTH *ap = &g_none.no_client;
    ap->ah_cred = ap->ah_verf = _null_auth;
    ap->ah_ops = &k_authnone_ops;
    XDR x;
    qln_xdrmem_create(&x, g_none.marshalled, sizeof g_none.marshalled, XDR_ENCODE);
    opaque_auth cred = _null_auth, verf = _null_auth;
    qln_xdr_opaque_auth(&x, &cred);
    qln_xdr_opaque_auth(&x, &verf);
    // Each of the two takes a 4-byte flavor and a 4-byte zero length, so the position is 2 * 8 =
    // 16.
    g_none.mcnt = xdr_getpos(&x);
    xdr_destroy(&x);
}

}  // namespace

AUTH *qln_authnone_create() {
    // Callers racing on first use wait here until the encoding is complete.
    std::call_once(g_none_once, authnone_init);
    return &g_none.no_client;
}

}  // namespace qlnrpc
