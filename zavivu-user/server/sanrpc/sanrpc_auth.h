// The machine-authentication seam of the SAN RPC layer: every place where a secure session changes
// what is sent or accepted calls one of these. sanrpc_auth.cpp holds the behaviour without sessions:
// no connection is ever keyed, a machine credential is taken as unauthenticated, calls carry no
// credential, and a call of the authentication program gets the denied reply.
//
// Threads: called with the transport's critical section held.
#pragma once

#include <cstdint>

#include "sio_xdr.h"

struct SvcConn;
struct SvcReq;
struct ClntConn;
struct ClntReq;

// Session state of a server connection: 0 none, 2 keys just derived, 1 keyed.
struct SanrpcSvcSession {
    int KeyState;
    int CipherType;       // 0, 5 or 7
    uint32_t ClientAddr;  // the address the client said it used to reach this server
    int IdentityStatus;
};

// Session state of a client connection: 0 none, 2 requested, 3 building the authentication call,
// 4 waiting for its reply, 1 keyed, -1 failed.
struct SanrpcClntSession {
    int AuthType;  // 11577 once authentication was requested, else 0
    int State;
    int CipherType;
};

// ---- server ----

// Deciphers a received list in place before its records are assembled.
void sanrpc_auth_svc_recv(SvcConn *c, SIODATALIST *list);
// Reads the credential body of flavour and length after the header words. 1 when read (AuthType
// and CallerID of the request are set), 0 when the record ends inside it.
int sanrpc_auth_svc_credential(SvcConn *c, SvcReq *r, uint32_t flavor, uint32_t length);
// Serves a call of the authentication program; the request is internal and must be answered.
void sanrpc_auth_svc_serve(SvcConn *c, SvcReq *r);
// The reply verifier: flavour and length (0 or 16) written at words[0..1]; 1 when 16 signature
// bytes follow (and are written by sanrpc_auth_svc_seal).
int sanrpc_auth_svc_verifier(SvcConn *c, uint32_t *words);
// Signs (when the verifier asked for it) and enciphers a built reply in place.
void sanrpc_auth_svc_seal(SvcConn *c, SIODATALIST *reply, int signed_reply);

// ---- client ----

// The call's credential: flavour and length; the body (length zero bytes) is filled when the call
// is signed.
void sanrpc_auth_clnt_credential(ClntConn *c, ClntReq *r, uint32_t *flavor, uint32_t *length);
// Decides on a built call by the session state: 1 send it now (signed and enciphered as the session
// asks), 0 keep it queued until sanrpc_client_send_queued.
int sanrpc_auth_clnt_ready(ClntConn *c, ClntReq *r);
// Deciphers a received list in place before its replies are parsed.
void sanrpc_auth_clnt_recv(ClntConn *c, SIODATALIST *list);
// Checks a reply's verifier before its results reach the parser; 0 hangs the connection up.
int sanrpc_auth_clnt_verifier(ClntConn *c, uint32_t flavor, const uint8_t *verifier, uint32_t length);
