// Machine authentication inside the SAN RPC layer: every place where a secure session changes what is
// sent or accepted calls one of these. The server serves the authentication program itself, asks the
// local identity manager for the secret and caller ID of the named machine, checks each call's MAC and
// signs and enciphers its replies; the client runs the exchange in front of its first call, holds its
// calls until the session is keyed, then signs and enciphers them and checks the MAC of every reply
// before its results reach the parser.
//
// Threads: called with the transport's critical section held.
#pragma once

#include <cstdint>

#include "sanrpc_session.h"
#include "sio_xdr.h"

struct SvcConn;
struct SvcReq;
struct ClntConn;
struct ClntReq;
typedef uint32_t SANRPC_HANDLE;

// Session of a server connection. Key state: 0 none, 2 keys just derived, 1 keyed.
struct SanrpcSvcSession {
    int KeyState;
    int CipherType;       // 0, 5 or 7
    uint32_t ClientAddr;  // the address the client said it used to reach this server (host order)
    int IdentityStatus;   // 0 no lookup, 1 under way, else the status the exchange was answered with
    int bClearReply;      // the reply that completes keying goes unsigned and in clear
    SvcReq *pAuthReq;     // the authentication call waiting for the lookup
    SANRPC_HANDLE hLookup;
    uint64_t LookupSeq;  // this lookup's number, for its time-out
    // The lookup reply being read.
    uint32_t LookupWord;
    int LookupCaller;
    XDRPARSE_VO LookupVO;
    uint8_t ClientRandom[SANRPC_RANDOM_BYTES];
    uint8_t ServerRandom[SANRPC_RANDOM_BYTES];
    uint8_t Master[SANRPC_SECRET_BYTES];  // only between the lookup's reply and the derivation
    SanrpcKeys Keys;
};

// The client's view of the reply stream, one record at a time: where records begin (so that the
// cipher starts exactly after the authentication reply) and, on a keyed connection, the head of each
// record collected before any of it is parsed, so its MAC is checked first.
struct SanrpcRecvTrack {
    uint32_t Pos;  // bytes of the current record seen, mark included
    uint32_t Len;  // the record's length with its mark; 0 while the mark is read
    uint8_t Mark[4];
    int bKeyed;   // the record began on a keyed connection
    int bCipher;  // every byte from here on is deciphered
    int bLost;    // a mark the parser will refuse: bytes go to it unexamined
    uint32_t CapLen;
    uint8_t Cap[SANRPC_MAC_COVER + SANRPC_MAC_BYTES];
};

// Session of a client connection. State: 0 none, 2 requested, 3 building the authentication call,
// 4 waiting for its reply, 1 keyed, -1 failed.
struct SanrpcClntSession {
    int AuthType;  // 11577 once authentication was requested, else 0
    int State;
    int CipherType;
    uint8_t Master[SANRPC_SECRET_BYTES];  // wiped once the exchange ends
    uint8_t ClientRandom[SANRPC_RANDOM_BYTES];
    uint8_t ServerRandom[SANRPC_RANDOM_BYTES];
    SanrpcKeys Keys;
    // The authentication reply being read.
    uint32_t AuthWord;
    XDRPARSE_VO AuthVO;
    SanrpcRecvTrack Track;
};

// ---- server ----

// How long an identity lookup may take before the exchange fails with status 5 (ms; 10 s at start,
// at least 1).
void sanrpc_set_lookup_timeout_ms(int ms);

// Deciphers a received list in place before its records are assembled.
void sanrpc_auth_svc_recv(SvcConn *c, SIODATALIST *list);
// Reads the credential body of flavour and length after the header words and sets the request's
// AuthType and CallerID. 1 when read, 0 when the record ends inside it.
int sanrpc_auth_svc_credential(SvcConn *c, SvcReq *r, uint32_t flavor, uint32_t length);
// Serves a call of the authentication program; the request is internal and is answered now or when
// the identity lookup ends: its reply, its failure, or its time-out (status 5, "no answer").
void sanrpc_auth_svc_serve(SvcConn *c, SvcReq *r);
// The reply verifier: flavour and length (0 or 16) written at words[0..1]; 1 when 16 signature bytes
// follow (written by sanrpc_auth_svc_seal).
int sanrpc_auth_svc_verifier(SvcConn *c, uint32_t *words);
// Signs (when the verifier asked for it) and enciphers a built reply, whose header is r->Header. 0, or
// 12 without memory (nothing was signed or enciphered).
int sanrpc_auth_svc_seal(SvcConn *c, SvcReq *r, SIODATALIST *reply, int signed_reply);
// The record goes: secrets and keys are wiped.
void sanrpc_auth_svc_free(SvcConn *c);

// ---- client ----

// The call's program and credential; the credential body (length zero bytes) is filled when the call
// is signed. Marks the authentication call itself internal.
void sanrpc_auth_clnt_credential(ClntConn *c, ClntReq *r, uint32_t *program, uint32_t *flavor,
                                 uint32_t *length);
// Decides on a built call by the session state: 1 send it now, 0 keep it queued until
// sanrpc_client_send_queued (the exchange may be started here).
int sanrpc_auth_clnt_ready(ClntConn *c, ClntReq *r);
// Just before the call goes to the transport: signs and enciphers it when the session is keyed. 0, or
// 12 without memory.
int sanrpc_auth_clnt_seal(ClntConn *c, ClntReq *r);
// Takes the next bytes of a received segment (deciphering them in place when the cipher is on) and
// hands back in *piece what the reply parser is to read next: these bytes, or a collected record head,
// or nothing yet. Answers the number of bytes taken (at least 1 of n >= 1), or 0 when a reply's MAC
// does not check: the connection must be hung up.
uint32_t sanrpc_auth_clnt_take(ClntConn *c, uint8_t *data, uint32_t n, const uint8_t **piece,
                               uint32_t *length);
// The record goes: secrets and keys are wiped.
void sanrpc_auth_clnt_free(ClntConn *c);
