// The layer without secure sessions: nothing is signed, enciphered or checked.
#include "sanrpc_auth.h"

#include "sanrpc_int.h"

void sanrpc_auth_svc_recv(SvcConn *, SIODATALIST *) {}

int sanrpc_auth_svc_credential(SvcConn *, SvcReq *r, uint32_t, uint32_t length) {
    SANRPC_TEXT("request not authenticated");
    r->Req.AuthType = 0;
    r->Req.CallerID = -1;
    return XDR_getbytes(&r->In, length, nullptr);
}

void sanrpc_auth_svc_serve(SvcConn *, SvcReq *r) {
    r->bInternal = 1;
    sanrpc_reply(r, SANRPC_AUTH_ERROR, nullptr);
}

int sanrpc_auth_svc_verifier(SvcConn *, uint32_t *words) {
    words[0] = 0;
    words[1] = 0;
    return 0;
}

void sanrpc_auth_svc_seal(SvcConn *, SIODATALIST *, int) {}

void sanrpc_auth_clnt_credential(ClntConn *, ClntReq *, uint32_t *flavor, uint32_t *length) {
    *flavor = 0;
    *length = 0;
}

// A call made while the authentication reply is awaited waits for it.
int sanrpc_auth_clnt_ready(ClntConn *c, ClntReq *) {
    return c->Session.State == 4 ? 0 : 1;
}

void sanrpc_auth_clnt_recv(ClntConn *, SIODATALIST *) {}

int sanrpc_auth_clnt_verifier(ClntConn *, uint32_t, const uint8_t *, uint32_t) {
    return 1;
}
