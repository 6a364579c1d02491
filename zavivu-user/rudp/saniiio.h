// The reliable-UDP transport: connection-oriented, ordered, acknowledged packet streams over UDP,
// numbered per packet, for the SAN RPC layer. Connections from this process to a port it listens on
// at 127.0.0.1 are loopback connections that hand lists directly between the two sides' callbacks.
//
// Threads: every entry point takes the transport's critical section (sio_critsec.h) while it touches
// connections; callbacks run with it held and may call any entry point again on the same thread. A
// disconnect asked inside a connection's own callback is carried out when that callback returns.
// SANiiiODisconnectWait must not be called with the critical section held: the threads it waits for
// need it.
// Ownership: a list given to SANiiiOSend stays the caller's but must be left alone (memory and
// SIOInternal area) until its send-complete event; a received list is given back exactly once with
// SANiiiOFreeRecvBuffer.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "siodatalist.h"

typedef uint32_t SIO_HANDLE;
typedef void (*SIO_CALLBACK)(int type, void *info);

// Event types given to the callback.
enum : int {
    SIO_EVENT_CONNECT = 1,     // SIOCONNINFO
    SIO_EVENT_SEND_DONE = 2,   // SIOSENDINFO
    SIO_EVENT_RECV = 3,        // SIORECVINFO
    SIO_EVENT_DISCONNECT = 4,  // SIODISCONNINFO
};

// Status codes.
enum : int {
    SIO_ERR_NOT_INIT = -1000,
    SIO_ERR_ALREADY_INIT = -1001,
    SIO_ERR_NO_TCB = -1002,
    SIO_ERR_CLOSING = -1003,
    SIO_ERR_PORT_LISTENED = -1004,
    SIO_ERR_NOT_SUPPORTED = -1006,  // protocol, listener slot taken, port not listened on
    SIO_ERR_BAD_HANDLE = -1007,
    SIO_ERR_NOT_CANCELLABLE = -1008,
    SIO_ERR_NOT_CONNECTED = -1010,
    SIO_ERR_RESET = -1012,
    SIO_ERR_BUFFERS_HELD = -1013,
    SIO_ERR_BUFFER_SMALL = -1014,
    SIO_ERR_TIMEOUT = -1016,
};

inline constexpr uint16_t SANRPC_UDP_PORT = 11577;

struct SIOCONNINFO {
    int errNo;
    SIO_HANDLE hConn;
    sockaddr_in remoteAddress;  // family 2, port and address in network order
    sockaddr_in localAddress;   // zeroed
    int bIsClient;
    void *pTag;  // the callback may store a new tag here
};

struct SIOSENDINFO {
    int errNo;
    SIO_HANDLE hConn;
    SIODATALIST *pDataList;
    void *pTag;
};

struct SIORECVINFO {
    int errNo;  // -1003 with a null list: the connection is gone while packets are still held
    SIO_HANDLE hConn;
    SIODATALIST *pDataList;
    void *pTag;
};

struct SIODISCONNINFO {
    int errNo;
    SIO_HANDLE hConn;
    int bDisconnectCalled;
    void *pTag;
};

// Tuning. A field of all ones keeps its value; the times are in milliseconds.
struct RUDP_PARAMS {
    uint32_t MaxPacketData;         // 8940; at most 8984
    uint32_t MaxCumulativeAck;      // 8
    uint32_t CumulativeAckTimeout;  // 600
    uint32_t WindowSize;            // 1024 packets; at most 65535
    uint32_t Rto;                   // 1200
    uint32_t RtoMax;                // 45000
};
inline constexpr uint32_t RUDP_KEEP = 0xFFFFFFFFu;

// Fixed 60-byte record, host order.
struct RUDP_STATS {
    uint32_t structSize;
    uint32_t nPktRcv;
    uint32_t nPktSent;
    uint32_t nReject;
    uint32_t nRetransmit;
    uint32_t nOutOfOrder;
    uint32_t nDataSentLow;
    uint32_t nDataSentHigh;
    uint32_t nDataRecvLow;
    uint32_t nDataRecvHigh;
    uint32_t nSendErrorImmmed;
    uint32_t nSendErrorFinal;
    uint32_t nUdpFragReject;
    uint32_t nPktDropMem;  // connection requests refused at the control-block bounds
    uint32_t nPktDropMisc;
};
static_assert(sizeof(RUDP_STATS) == 60, "statistics record");

// Fixed 40-byte record, host order.
struct RUDP_NETSTAT {
    uint32_t structSize;
    uint32_t Handle;  // -1 asks for the first connection
    uint32_t localAddress;
    uint32_t remoteAddress;
    uint16_t localPort;
    uint16_t remotePort;
    uint32_t state;
    uint32_t ssthresh;
    uint32_t cwnd;
    int32_t rtt;  // ms, -1 unknown
    uint32_t outstanding;
};
static_assert(sizeof(RUDP_NETSTAT) == 40, "connection status record");

int SANiiiOInit();
int SANiiiOShutdown();
int SANiiiOListenEx(int protocol, uint16_t port, SIO_CALLBACK callback);
int SANiiiOStopListeningEx(int protocol, uint16_t port);
int SANiiiOStopListening(uint16_t port);
int SANiiiOConnectEx(int protocol, const sockaddr_in *target, SIO_HANDLE *hConn, SIO_CALLBACK callback,
                     void *tag);
int SANiiiOCancelConnect(SIO_HANDLE hConn);
int SANiiiOSend(SIO_HANDLE hConn, SIODATALIST *list, void *tag);
int SANiiiODisconnect(SIO_HANDLE hConn, int bAbortive);
int SANiiiODisconnectWait(SIO_HANDLE hConn, int bAbortive, int msec);
void SANiiiOFreeRecvBuffer(SIODATALIST *list);
int SANiiiOSetRecvMode(SIO_HANDLE hConn, int mode);
uint32_t SANiiiOGetLocalIP(SIO_HANDLE hConn);  // host order; 0 unknown
int SANiiiOGetRudpSendBacklog(SIO_HANDLE hConn);
void SANiiiOSetRudpParams(const RUDP_PARAMS *params);
// The tuning as it stands, times in milliseconds (whole ticks of 20 ms).
void SANiiiOGetRudpParams(RUDP_PARAMS *params);
// Bounds of the control blocks, beside the tuning record: peers' connection requests that have not
// completed their handshake (default 256, environment BVRUDPHALFOPEN at SANiiiOInit) and all control
// blocks (default 4096, BVRUDPMAXTCB). A request beyond either is answered with a reset, counted in
// RUDP_STATS.nPktDropMem and logged at most once a second; a connect beyond the total answers
// SIO_ERR_NO_TCB. 0 leaves a bound as it is.
void SANiiiOSetRudpLimits(uint32_t half_open, uint32_t total);
int SANiiiOGetStatistics(void *buffer, uint32_t *length);
int SANiiiOGetNextRudpConnection(RUDP_NETSTAT *status);
// Pre-cut packet lists are never supplied and there is no route table.
SIODATALIST *SANiiiOAllocPacketList(SIO_HANDLE hConn, uint32_t totalsize, uint32_t maxsegments);
void SANiiiOFreePacketList(SIODATALIST *list);
void SANiiiOUpdateRoutes();

// The port the server socket is bound to (the one chosen by the system when listening on port 0);
// 0 when not listening.
uint16_t SANiiiOGetListenPort();

// Loopback connections (handles 0x80000 to 0x8FFFF), reached through the calls above.
int SANiiiOLoopConnect(SIO_HANDLE *hConn, SIO_CALLBACK client_callback, SIO_CALLBACK server_callback,
                       void *tag, uint16_t port);
int SANiiiOLoopSend(SIO_HANDLE hConn, SIODATALIST *list, void *tag);
int SANiiiOLoopDisconnect(SIO_HANDLE hConn, int bAbortive);
// 1 when the list was a loopback list (now given back), 0 otherwise.
int SANiiiOTryFreeDatalist(SIODATALIST *list);

// A list laid out for one packet per element, built by the SAN RPC layer for loopback replies.
struct packetized_element {
    uint32_t nSize;
    uint8_t *data;
    packetized_element *next;
    void *control;
    uint8_t *head, *tail, *end;
};
struct packetized_list {
    void *userdefined[2];
    void *SIOInternal[4];
    uint32_t nSegments;
    uint32_t nTotSize;
    packetized_element *Head;
    packetized_element *Tail;
    uint32_t packetized_list_signature;  // PACKETIZED_LIST_SIGNATURE, where a plain list has bFree
    uint32_t mss;
    void *rpc_linkage;
};
inline constexpr uint32_t PACKETIZED_LIST_SIGNATURE = 0x4C544B50;  // "PKTL"
