// The SAN RPC layer: ONC-RPC-style programs (RFC 5531 message layout, XDR) over the reliable-UDP
// transport. A server side serves up to eight registered programs on one listening port; a client
// side opens connections to one program and version each and parses replies incrementally through
// a parser given with every call. Records travel on data lists: arguments and results are written
// with the XDR output stream and read with the incoming record stream and the resumable parser
// (sio_xdr.h).
//
// Threads: every entry point may be called from any thread and takes the transport's recursive
// critical section (sio_critsec.h) itself. Program callbacks and parsers run with it held, on the
// transport's receive and timer threads or inside the caller's own call, and may call the layer
// again. Never call an entry point while holding a lock of your own that a callback takes: the
// critical section is always the outer lock. SANRPC_Shutdown and SANRPCStopListening wait for the
// transport and must not be called with the critical section held.
//
// Ownership: a request handed to a program (event 2) stays the layer's; the program answers it
// exactly once with SANRPCReply, whose data tag comes back in event 3 once the reply has gone, so
// memory the results borrow (XDR_putmembuf) can be freed then. A client's parser is called until it
// answers complete; the connection's record lives until event 6.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "saniiio.h"
#include "sio_xdr.h"

typedef uint32_t SANRPC_HANDLE;
typedef void (*SANRPC_CALLBACK)(int type, void *params);

// Programs of the system.
inline constexpr uint32_t SANREP_PROGRAM = 542265427;    // replication
inline constexpr uint32_t SANSCSI_PROGRAM = 542329167;   // SCSI over RPC
inline constexpr uint32_t SANAUTH_PROGRAM = 542327125;   // machine authentication, served by the layer
inline constexpr uint32_t SANIDENT_PROGRAM = 542329156;  // identity lookup of the local identity manager
inline constexpr uint16_t SANIDENT_UDP_PORT = 11579;

// The credential flavour of a signed call, also the AuthType of a verified caller.
inline constexpr uint32_t SANRPC_AUTH_MACHINE = 11577;
// SANRPCClientSetCipher's one accepted value: encipher the session.
inline constexpr uint32_t SANRPC_CIPHER_ON = 11578;

// Events of a program or client callback.
enum : int {
    SANRPC_CONNECTED = 1,         // SANRPC_CONN
    SANRPC_REQUEST_RECEIVED = 2,  // SANRPC_REQ (server)
    SANRPC_REPLY_SENT = 3,        // SANRPC_SENT (server)
    SANRPC_REQUEST_SENT = 4,      // SANRPC_SENT (client)
    SANRPC_DISCONNECTED = 6,      // SANRPC_DISCONN
};

// Reply statuses of SANRPCReply; the client's RPC_Status uses the same numbers and three more.
enum : int {
    SANRPC_SUCCESS = 0,
    SANRPC_PROG_UNAVAIL = 1,
    SANRPC_PROG_MISMATCH = 2,  // sent as accept status 1
    SANRPC_PROC_UNAVAIL = 3,
    SANRPC_GARBAGE_ARGS = 4,
    SANRPC_SYSTEM_ERR = 5,
    SANRPC_RPC_MISMATCH = 100,  // denied: RPC version mismatch
    SANRPC_MALFORMED = 500,     // the reply could not be read
    SANRPC_AUTH_ERROR = 1000,   // denied: authentication error
};

// Codes of the layer; the transport's codes (-1000 to -1016, saniiio.h) pass through.
enum : int {
    SANRPC_ERR_NOT_INIT = 2,  // not initialised, or program not registered
    SANRPC_ERR_NOMEM = 12,    // no memory or no registry slot
    SANRPC_ERR_EXISTS = 17,   // program already registered, or another port
    SANRPC_ERR_INVALID = 22,  // unknown connection or request, invalid status or argument
    SANRPC_ERR_GOING = 107,   // the connection is going away
    SANRPC_ERR_CANCELLED = -1017,
};

struct SANRPC_REQ {
    SANRPC_HANDLE hConn;
    void *pConnTag;
    int AuthType;  // SANRPC_AUTH_MACHINE when the call's credential was verified, else 0
    int CallerID;  // the connection's caller ID when verified, else -1
    uint32_t Program;
    uint32_t Version;
    uint32_t Procedure;
    uint32_t XID;
    XDRSIO *XDR_Args;   // positioned at the first argument; readable until SANRPCReply
    XDRPUT *XDR_Reply;  // the results
    // The program's own area, for instance a user post that moves the request to the event thread.
    alignas(void *) uint8_t user_defined[64];
};
typedef SANRPC_REQ *PSANRPC_REQ;

struct SANRPC_CONN {
    int errNo;
    SANRPC_HANDLE hConn;
    void *pConnTag;  // the callback may store its own tag here; it is kept for the connection
    sockaddr_in saRemote;
    int AuthType;
    int CallerID;
    uint8_t UnicodeName[64];  // the peer's machine name, UTF-16 big-endian
    XDRPUT *ClientXDR;        // the client's argument stream; null on the server
};
static_assert(sizeof(sockaddr_in) == 16, "16-byte socket address");

struct SANRPC_SENT {
    int errNo;
    SANRPC_HANDLE hConn;
    uint32_t XID;
    void *pTag;  // the reply's data tag (server) or the call's tag (client)
};

struct SANRPC_DISCONN {
    int errNo;
    SANRPC_HANDLE hConn;
    int bDisconnectCalled;
    void *pConnTag;
};

struct SANRPC_PARSE {
    int errNo;  // 0, -1003 connection gone, -1017 cancelled, or a send error
    SANRPC_HANDLE hConn;
    void *pTag;  // the parser may replace the call's tag
    uint32_t XID;
    int RPC_Status;
    XDRPARSER *xdr;  // positioned at the first result when RPC_Status is 0
};
typedef SANRPC_PARSE *PSANRPC_PARSE;

// Reads the reply: XDRPARSE_COMPLETE when done, XDRPARSE_INCOMPLETE to be called again with the next
// piece, XDRPARSE_ERROR to hang the connection up. With errNo or RPC_Status set it is called once
// and must answer complete.
typedef XDRPARSE_RESULT (*SANRPC_PARSER)(PSANRPC_PARSE parse);

// Transport tuning, same meanings and units as RUDP_PARAMS; -1 keeps a value.
struct SANRPC_PARAMS {
    int32_t MaxPacketData;
    int32_t MaxCumulativeAck;
    int32_t CumulativeAckTimeout;  // ms
    int32_t WindowSize;            // packets
    int32_t Rto;                   // ms
    int32_t RtoMax;                // ms
};

// The layer's counters: 64-bit values as low and high words, host order; the rest stays 0.
struct RpcStats {
    uint32_t CallsSentLow, CallsSentHigh;
    uint32_t RepliesLow, RepliesHigh;
    uint32_t CallBytesLow, CallBytesHigh;
    uint32_t ReplyBytesLow, ReplyBytesHigh;
    uint32_t Reserved[18];
};
static_assert(sizeof(RpcStats) == 104, "RPC statistics record");
// SANRPCGetStatistics: a 16-byte head (total size, offset of RpcStats, offset of RUDP_STATS, one
// word left as it was), RpcStats at 16, RUDP_STATS at 120.
inline constexpr uint32_t SANRPC_STATS_SIZE = 180;

// ---- common ----

// Starts the transport (its error is returned) and the client side.
int SANRPC_Init();
// Starts the transport (an already started one is accepted), the server and the client side.
// Always 0; when the transport cannot start the layer stays uninitialised and listening answers 2.
int SANRPC_Init_Server();
// With a callback: disconnects, abortively and one after another, every client connection opened
// with it, waiting up to 1000 ms each, until none is left or a wait fails; 0. With null: shuts the
// transport down (its error is returned and nothing else happens), then frees every record and pool
// of the layer; 0.
int SANRPC_Shutdown(SANRPC_CALLBACK callback);
// Hands the fields to the transport's tuning, for connections created afterwards; 0.
int SANRPCSetParams(const SANRPC_PARAMS *params);
// 12 with *length set to 180 when it is smaller; else the record, *length 180, 0.
int SANRPCGetStatistics(void *buffer, uint32_t *length);

// ---- server ----

// Registers a program; only the address's port is used (0: any free port, read back with
// SANiiiOGetListenPort). 2 not initialised, 17 registered already or another port than the one
// listened on, 12 no free slot, else the transport's listen result for the first program.
int SANRPCListenEx(int reserved, uint32_t program, const sockaddr_in *address, SANRPC_CALLBACK callback);
int SANRPCListen(uint32_t program, SANRPC_CALLBACK callback);  // port 11577
// 2 when not initialised or not registered; the last program also stops the transport listening,
// whose result is returned.
int SANRPCStopListening(uint32_t program);
// Answers a request once. 0 sent; 22 unknown request or connection or an invalid status (the
// request is then left as it was); 107 the connection is going away (the request is freed); 12 the
// reply could not be built or a transport code (the request is freed).
int SANRPCReply(PSANRPC_REQ request, int status, void *data_tag);
int SANRPCServerDisconnect(SANRPC_HANDLE hConn, int bAbortive);
void *SANRPCServerGetConnTag(SANRPC_HANDLE hConn);  // null for an unknown connection
int SANRPCServerGetCallerID(SANRPC_HANDLE hConn);   // -1 for an unknown connection
// -1 when *length is below 16, -1007 for an unknown connection, else 0 with 16 bytes and *length 16.
int SANRPCServerGetRemoteAddr(SANRPC_HANDLE hConn, void *buffer, uint32_t *length);
// No zero-copy reply lists are supplied: null, with *code (when given) 22.
SIODATALIST *SANRPCGetPacketizedList(PSANRPC_REQ request, uint32_t total_size, uint32_t max_segments,
                                     int *code = nullptr);
void SANRPCRemovePacketizedList(PSANRPC_REQ request);

// ---- client ----

// Opens a connection to the program and version at the server address; the result arrives as event
// 1 (SANRPC_CONN, ClientXDR the argument stream). 0 with *handle (and *stream when asked); 12
// without memory; 2 when not initialised; a transport error (then *handle is 0).
int SANRPCClientCreateEx(int protocol, const sockaddr_in *server, SANRPC_HANDLE *handle, uint32_t program,
                         uint32_t version, SANRPC_CALLBACK callback, void *tag, XDRPUT **stream);
// The argument stream of the next call, locked for the caller until SANRPCClientRequest; null for
// an unknown handle or a stream already locked.
XDRPUT *SANRPCClientBeginXDR(SANRPC_HANDLE handle);
XDRPUT *SANRPCClientGetArgPtr(SANRPC_HANDLE handle);  // without locking
// Marks the end of the signed part of the arguments written so far: the call is then signed in the
// 20-byte credential form over its header and those arguments only.
void SANRPCClientEndSignature(XDRPUT *stream);
// Sends the arguments as a call of the procedure. 0 (with *xid when asked); 22 without a parser;
// -1007 unknown handle; -1003 the connection went away; 12 without memory; a transport error.
int SANRPCClientRequest(SANRPC_HANDLE handle, uint32_t procedure, void *tag, SANRPC_PARSER parser,
                        uint32_t *xid);
// Ends a pending call with -1017 (its parser is called once more); 1 found, 0 not.
int SANRPCClientCancelByXID(SANRPC_HANDLE handle, uint32_t xid);
// The same for every pending call with the tag; the number ended.
int SANRPCClientCancelByTag(SANRPC_HANDLE handle, void *tag);
int SANRPCDisconnect(SANRPC_HANDLE handle, int bAbortive);  // -1007, or the transport's result
int SANRPCCancelConnect(SANRPC_HANDLE handle);              // -1007, or the transport's result
int SANRPCClientGetTransportHandle(SANRPC_HANDLE handle);   // the transport handle or -1007
// -1 when *length is below 16, -1007 for an unknown handle, else 0 with 16 bytes and *length 16.
int SANRPCClientGetRemoteAddr(SANRPC_HANDLE handle, void *buffer, uint32_t *length);

// ---- machine authentication ----
//
// A client asks for it before its first call: the layer then sends the authentication call (its
// name and a random value) in front of that call, holds every call until the reply, derives the
// session keys from the secret and both random values, and from then on signs each call and checks the
// signature of each reply (a reply that does not check hangs the connection up). When the exchange
// fails the connection goes on unauthenticated: its calls carry an unfilled credential and the server's
// program sees AuthType 0 and CallerID -1. The server answers the authentication program itself and
// takes the secret and caller ID of the named machine from the local identity manager (127.0.0.1, UDP
// 11579); its programs see AuthType 11577 and the caller ID on each call whose signature checked.

// 22 when the name is longer than 31 characters or the secret is not 48 bytes, while an exchange is
// under way or after one ended; -1007 for an unknown handle; else 0: the exchange runs in front of the
// next call. The secret is copied and wiped once the exchange ends.
int SANRPCClientAuthMachine(SANRPC_HANDLE handle, const char *name, const uint8_t *secret,
                            uint32_t secret_length);
// Asks for the session to be enciphered: 22 for any value but SANRPC_CIPHER_ON or once authentication
// was requested (this comes first); -1007 for an unknown handle; else 0.
int SANRPCClientSetCipher(SANRPC_HANDLE handle, uint32_t value);
// The client-to-server and the server-to-client MAC secrets, 16 bytes each; both sides of a
// connection give the same. -1007 for an unknown connection, 22 while it is not keyed, else 0.
int SANRPCClientGetMacKeys(SANRPC_HANDLE handle, uint8_t first[16], uint8_t second[16]);
int SANRPCServerGetMacKeys(SANRPC_HANDLE hConn, uint8_t first[16], uint8_t second[16]);
