// Inside the SAN RPC layer: the server's and the client's connection and request records, the
// process-wide state, and the calls between the layer's files. Everything here is guarded by the
// transport's critical section.
#pragma once

#include <atomic>
#include <cstdint>

#include "qlncoll.h"
#include "sanrpc.h"
#include "sanrpc_auth.h"
#include "tracelog.h"

#define SANRPC_TEXT(...)                                                                                     \
    do {                                                                                                     \
        if (TracelogOnFlag.load(std::memory_order_relaxed)) TraceLogMsg1(TRACE_TEXT, __LINE__, __VA_ARGS__); \
    } while (0)

inline constexpr int kSvcSlots = 8;
inline constexpr uint32_t kCallHeaderRoom = 128;
inline constexpr uint32_t kMaxVerifier = 64;

// Received lists that arrive while the connection's receive path is still busy with an earlier one
// (a loopback peer answers inside our own call) wait their turn in arrival order, chained through
// word 0 of their user area: records are assembled in stream order and the stack stays flat.
struct RecvBacklog {
    SIODATALIST *Head, *Tail;
    int bBusy;
};
// false: the list was queued; true: the caller takes it now and then each one sanrpc_backlog_next
// hands out, until that answers null (the path is free again).
bool sanrpc_backlog_enter(RecvBacklog *b, SIODATALIST *list);
SIODATALIST *sanrpc_backlog_next(RecvBacklog *b);
void sanrpc_backlog_drop(RecvBacklog *b);  // gives every queued list back to the transport

// ---- server ----

struct SvcConn;

// One request from its first received byte until its reply has gone (or it was dropped).
struct SvcReq {
    XDRSIO In;       // the record, holding references on the received lists
    SANRPC_REQ Req;  // what the program sees
    SvcConn *Conn;
    uint32_t Words[11];  // mark, XID, direction, RPC version, program, version, procedure,
                         // credential flavour and length, verifier flavour and length
    int bInternal;       // answered by the layer itself: no reply-sent event
    int bOutstanding;    // dispatched and not yet freed
    int bReplied;        // SANRPCReply has sent it
    void *DataTag;
    XDRPUT Out;           // the reply: results, then the header in front
    uint8_t Header[44];   // the reply header
    SvcReq *Prev, *Next;  // in the connection's outstanding requests
};

struct SvcConn {
    SANRPC_HANDLE hConn;  // the key: first
    SIO_HANDLE hTransport;
    uint8_t UnicodeName[64];
    int CallerID;
    sockaddr_in saRemote;
    SanrpcSvcSession Session;
    void *pConnTag;
    uint32_t Program;
    SANRPC_CALLBACK Callback;
    int bConnectDelivered;
    int bDisconnectCalled;
    int bTransportGone;
    int TransportError;
    int nBusy;          // entry points and transport events running on the record
    int bDiscDeferred;  // a disconnect waits for the end of the running call
    int bFreed;
    XDRSIO *pCurrent;  // the record being assembled
    SvcReq *OutHead, *OutTail;
    uint32_t nOutstanding;
    RecvBacklog Backlog;
};

// ---- client ----

struct ClntConn;

struct ClntReq {
    ClntReq *Next;  // in the connection's pending calls
    ClntConn *Conn;
    uint32_t XID;
    void *pTag;
    int nRef;  // send completion and reply, plus parser calls in progress
    int errNo;
    int RPC_Status;
    uint8_t HeaderBuf[kCallHeaderRoom];
    XDRMEMBUF Header;
    XDRPUT Args;
    SANRPC_PARSER Parser;
    int bInternal;     // no request-sent event
    uint32_t CredLen;  // 16 or 20: a machine credential to fill when the call is signed
    int bSent;
    int bSendDone;
    int bPending;
};

struct ClntConn {
    SANRPC_HANDLE hConn;  // the key: first
    SIO_HANDLE hTransport;
    sockaddr_in saServer;
    uint8_t UnicodeName[64];
    SanrpcClntSession Session;
    uint32_t Program, Version;
    SANRPC_CALLBACK Callback;
    void *pTag;
    int bConnected;
    int bDisconnected;
    int DisconnectError;
    int bDisconnectCalled;
    int bNoDisconnectEvent;  // the connect failed: no event 6
    XDRPUT Args;
    int bArgsLocked;
    uint32_t NextXID;
    int nRef;  // transport, argument-stream lock, two per unfinished call, entry points running
    ClntReq *PendHead, *PendTail;
    int bQueuedMayGo;
    XDRPARSER Parser;
    int Step;          // of the reply header
    uint32_t HdrWord;  // the word being read
    uint32_t VerfFlavor, VerfLen;
    uint8_t Verf[kMaxVerifier];
    ClntReq *pCurrent;  // whose reply is being parsed
    int bBroken;        // a reply could not be read: the connection is being hung up
    int bTransportRef;
    RecvBacklog Backlog;
};

// ---- process-wide ----

struct SanrpcGlobals {
    std::atomic<int> initialized{0};   // the server side: SANRPC_Init_Server
    std::atomic<int> client_ready{0};  // the client side: SANRPC_Init or SANRPC_Init_Server
    struct Slot {
        Slot *next;
        uint32_t program;
        SANRPC_CALLBACK callback;
    } slots[kSvcSlots]{};
    Slot *programs = nullptr;
    Slot *free_slots = nullptr;
    uint16_t listen_port = 0;
    coll_base svc_conns;
    objectlist *svc_reqs = nullptr;
    coll_base clnt_conns;
    objectlist *clnt_reqs = nullptr;
    SANRPC_HANDLE next_svc = 101;
    SANRPC_HANDLE next_clnt = 7;
    uint64_t calls = 0, replies = 0, call_bytes = 0, reply_bytes = 0;
};
extern SanrpcGlobals g_sanrpc;

// The next free handle of a collection: counting from *next, 0xFFFFFFFE wrapping to 1.
SANRPC_HANDLE sanrpc_next_handle(coll_base *coll, SANRPC_HANDLE *next);

// The server side (sanrpc_server.cpp).
void sanrpc_server_reset();
void sanrpc_server_free_all();
int sanrpc_reply(SvcReq *r, int status, void *tag);

// The client side (sanrpc_client.cpp).
int sanrpc_client_start();
void sanrpc_client_free_all();
// Sends every queued call that is neither internal nor sent yet (after the session was keyed).
void sanrpc_client_send_queued(ClntConn *c);
ClntConn *sanrpc_client_conn(SANRPC_HANDLE h);
// The connection's argument stream locked as SANRPCClientBeginXDR does; null when it is locked.
XDRPUT *sanrpc_client_lock_args(ClntConn *c);
// SANRPCClientRequest on a record the caller holds.
int sanrpc_client_call(ClntConn *c, uint32_t procedure, void *tag, SANRPC_PARSER parser, uint32_t *xid);
// The server record of a handle (null when unknown or finished).
SvcConn *sanrpc_server_conn(SANRPC_HANDLE h);
