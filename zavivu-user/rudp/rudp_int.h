// Inside the reliable-UDP transport: the control block, received datagrams, send links and blocks,
// the process-wide state, and the calls between the connection, data and socket modules.
// Everything here is guarded by the transport's critical section unless marked otherwise.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "saniiio.h"
#include "sio_critsec.h"
#include "tracelog.h"

struct objectlist;

inline constexpr uint32_t RUDP_HDR_LEN = 16;
inline constexpr uint32_t RUDP_RECV_BUF = 9000;
inline constexpr uint32_t RUDP_MAX_DATA = RUDP_RECV_BUF - RUDP_HDR_LEN;  // 8984
inline constexpr int RUDP_MAX_PIECES = 19;                               // data pieces per datagram
inline constexpr uint32_t RUDP_TIME_WAIT_TICKS = 500;
inline constexpr uint32_t RUDP_TICK_MS = 20;

enum : uint8_t {
    F_SAK = 0x01,
    F_MF = 0x02,
    F_DAT = 0x04,
    F_SYN = 0x08,
    F_RST = 0x10,
    F_ACK = 0x20,
    F_FIN = 0x40,
};

enum TcbState : uint32_t {
    ST_LISTENING = 0,
    ST_SYN_SENT,
    ST_SYN_RCVD,
    ST_ESTABLISHED,
    ST_FIN_WAIT_1,
    ST_FIN_WAIT_2,
    ST_CLOSE_WAIT,
    ST_CLOSING,
    ST_LAST_ACK,
    ST_TIME_WAIT,
    ST_CLOSED,
};
const char *rudp_state_name(uint32_t state);

enum : uint32_t { CC_NULL = 0, CC_PENDING = 1, CC_COMPLETE = 2 };

inline constexpr uint32_t PKT_SIG_DELIVERED = 0xC315512F;
inline constexpr uint32_t PKT_SIG_RETURNED = 0xBD9C2FCE;

// The header as numbers; the wire form is big-endian at fixed offsets.
struct RudpHeader {
    uint8_t version;
    uint8_t flags;
    uint16_t channel;
    uint32_t seq;
    uint32_t ack;
    uint16_t window;
    uint16_t length;
};
void rudp_put_header(uint8_t *out, const RudpHeader &h);
void rudp_get_header(const uint8_t *in, RudpHeader *h);

struct TCB;

// One received datagram and its buffer, one heap block.
struct UDP_PACKET {
    SIODATALIST list;  // first: a delivered list is its packet
    SIODATALISTELEMENT elem;
    UDP_PACKET *Next;
    uint32_t Signature;
    TCB *Parent;
    uint32_t nBytes;
    sockaddr_in saFrom;
    uint16_t localPort;
    uint32_t local_ip;  // destination address, host order; 0 when unknown
    int bIsClient;
    int bCanKeep;
    uint32_t mtu_advice;
    RudpHeader hdr;  // parsed on arrival
    uint8_t buf[RUDP_RECV_BUF];
};
UDP_PACKET *rudp_packet_alloc();
void rudp_packet_free(UDP_PACKET *p);

// Inside a queued list's SIOInternal area.
struct SENDLINK {
    SIODATALIST *Next;
    void *pTag;
    uint32_t Seq;
    uint32_t nRefCount;
};
static_assert(sizeof(SENDLINK) <= sizeof(SIODATALIST::SIOInternal), "send link fits SIOInternal");
inline SENDLINK *sendlink(SIODATALIST *l) {
    return reinterpret_cast<SENDLINK *>(l->SIOInternal);
}

struct ASYNCSENDBLOCK {
    uint8_t work[32];
    ASYNCSENDBLOCK *next;
    TCB *tcb;
    SIODATALIST *list;  // null for a packet without data
    uint32_t serial;
    uint8_t header[16];
    uint8_t option[4];
};

struct RTT {
    uint32_t seq[16];
    uint32_t time[16];  // microseconds, (seconds mod 4096) * 10^6 + microseconds
    uint32_t head, tail;
    int32_t rtt_estimate;  // ms, -1 unknown
};

// One connection. Pool records are zero-filled and stay plain data.
struct TCB {
    TCB *next;
    SIO_HANDLE handle;
    uint32_t rmtAddr, localAddr;
    uint16_t rmtPort, localPort;
    int bIsClient;
    uint32_t State;
    void *pTag;
    SIO_CALLBACK Callback;

    uint32_t InitialRecvSeq, RecvNext;
    uint16_t RecvWindow;
    int bRecvValid;

    uint32_t InitialSendSeq, SendWindow, SendWL1, SendWL2, SendNext, SendUnacknowledged, SendCurrent,
        SendMore;

    uint32_t cwnd, ssthresh, cwnd_denom, cwnd_max;
    int bMoreFlagSent;
    uint32_t nCumulativeAck;
    int bSendFastRetransmitAck;
    uint32_t nDupAckCounter, recover, MaxPacketData;

    uint32_t ConnectCallbackState;
    int DisconnectError;
    int bDisconnectCalled, bAbortive, bDisconnectCallbackDone, bDisconnectCallbackDeferred;
    int bInCallback;       // depth of this connection's callbacks running
    int bWasDisconnected;  // the "gone while packets are held" event was sent
    int bFinalSend;

    uint32_t nRetransmitAllowed, nRetransmitTimeoutValue, nRetransmitTimeout, nCumulativeAckTimeout,
        nTimeWaitTimeout;
    RTT rtt;

    SIODATALIST *pSendHead, *pSendTail;
    int SendTerminationRoutine;  // free once no send is in flight
    ASYNCSENDBLOCK SendBlocks[2];
    int nSendBlocksOut;
    ASYNCSENDBLOCK *pAvailBlocks, *pActiveBlocks;
    int bRecursion;

    uint8_t RstHeader[16];
    int bRstPending;  // a reset waits for a free send block
    UDP_PACKET *OutstandingReceives;
    uint32_t nOutstandingRecv;
    int bImmediateRead;
    uint32_t nMssWarning, nWarningTime;
    uint64_t nPktAllocation;
    uint32_t nPktListsOutstanding;
    uint16_t channel;
    UDP_PACKET *out_of_order_queue;

    // Life of the record itself: a freed block leaves the pool only when no caller on the stack
    // still looks at it.
    int nHold;
    int bFreed;
    int bDisconnectAfterCallback;
};

struct RudpTuning {  // times in ticks
    uint32_t MaxPacketData, MaxCumulativeAck, CumulativeAckTimeout, WindowSize, Rto, RtoMax;
};

struct RudpGlobals {
    std::atomic<int> initialized{0};
    std::atomic<int> shutting_down{0};
    objectlist *tcb_pool = nullptr;
    objectlist *loop_pool = nullptr;
    TCB *ActiveTcb = nullptr;
    struct {
        uint16_t Port;
        SIO_CALLBACK Callback;
        int used;
    } ListeningPorts{};
    uint32_t next_handle = 1;
    uint16_t next_channel = 1;  // drawn at start for the trace, handed to the first connect
    // Bounds of the control blocks (SANiiiOSetRudpLimits): blocks of peers' connection requests that
    // have not completed their handshake, and all blocks. Refusals are counted in nPktDropMem and
    // logged at most once a second.
    uint32_t max_half_open = 256, max_tcb = 4096;
    uint64_t refused_logged_us = 0;
    uint32_t refused_unlogged = 0;
    uint32_t pkt_serial = 0;
    uint32_t held_packets = 0;
    RudpTuning tuning{8940, 8, 30, 1024, 60, 2250};
    RUDP_STATS stats{};
    uint32_t bind_addr = 0;  // host order, 0 any
};
extern RudpGlobals g_rudp;
extern std::atomic<uint64_t> g_rudp_ticks;  // timer passes done; lets tests follow the tick seam

#define RUDP_TEXT(...)                                                                                       \
    do {                                                                                                     \
        if (TracelogOnFlag.load(std::memory_order_relaxed)) TraceLogMsg1(TRACE_TEXT, __LINE__, __VA_ARGS__); \
    } while (0)

// Critical section with its trace events at the given place.
void rudp_enter(uint32_t place);
void rudp_leave(uint32_t place);
class RudpCrit {
  public:
    explicit RudpCrit(uint32_t place) : place_(place) { rudp_enter(place_); }
    ~RudpCrit() { rudp_leave(place_); }
    RudpCrit(const RudpCrit &) = delete;
    RudpCrit &operator=(const RudpCrit &) = delete;

  private:
    uint32_t place_;
};

// n random bytes from the operating system's source.
void rudp_random(void *out, size_t n);

// Connections (rudp_conn.cpp).
TCB *rudp_find_tcb(SIO_HANDLE h, bool include_closed);
inline TCB *ValidateTcb(SIO_HANDLE h) {
    return rudp_find_tcb(h, false);
}
void rudp_hold(TCB *t);
void rudp_release(TCB *t);
void rudp_set_state(TCB *t, uint32_t state);
void rudp_free_tcb(TCB *t, int connect_error);
void rudp_reset(TCB *t, const UDP_PACKET *pkt, uint32_t reset_number);
void rudp_call_user(TCB *t, int type, void *info);
void rudp_connect_result(TCB *t, int err);
void rudp_disconnect_event(TCB *t);
void rudp_packet_arrival(UDP_PACKET *pkt);
void rudp_free_all();
void rudp_notify_freed();
void rudp_log_refusals(bool force);  // the refusals not yet logged, once a second at most

// Data path (rudp_data.cpp).
void OnSendStateChanged(TCB *t);
void rudp_send_complete(ASYNCSENDBLOCK *blk);
uint32_t rudp_list_packets(const TCB *t, SIODATALIST *list);
void rudp_queue_list(TCB *t, SIODATALIST *list, void *tag);
void rudp_complete_queue(TCB *t, int err);
void rudp_finish_sends(TCB *t);
// 1 processed, 0 drop the packet.
int rudp_process_ack(TCB *t, UDP_PACKET *pkt, uint32_t datalen);
void rudp_process_options(TCB *t, const uint8_t *opt, uint32_t optlen);
// 1 when the packet was kept (delivered or queued), 0 when the caller frees it.
int rudp_receive_data(TCB *t, UDP_PACKET *pkt, uint32_t seq, uint32_t datalen);
void rudp_force_ack(TCB *t);
void rudp_reset_rexmt_timer(TCB *t);
uint32_t rudp_allowed_timeouts(uint32_t first_timeout, uint32_t limit);
uint32_t rudp_rtt_clock();
void rudp_timer_tick();
int rudp_start_timer();
void rudp_stop_timer();

// Sockets (rudp_sock.cpp).
int InitTransport();
int EnableServerPort(uint16_t port);
int DisableServerPort();
// Neither holds the socket lock while the receive threads end, so a callback on one of them may call
// the others meanwhile: a listen then answers -ESHUTDOWN, a second stop -22.
int ShutdownTransport();
// True from the start of a shutdown until the next InitTransport.
bool rudp_transport_stopping();
uint16_t rudp_client_port();
uint16_t rudp_server_port();
// The receive window a new connection on the socket of local_port advertises: the tuning window, cut
// to what that socket's receive buffer holds; asks the kernel for more room first when the tuning
// has grown.
uint32_t rudp_socket_window(uint16_t local_port);
// Sends header and [offset, offset + length) of the list from the socket of port_from; source_ip (host
// order) picks the source address when not 0. The send block, when given, completes on success.
int AsyncPacketSendTo(uint16_t port_from, const sockaddr_in *dest, const uint8_t *header, uint32_t header_len,
                      SIODATALIST *list, uint32_t offset, uint32_t length, ASYNCSENDBLOCK *blk,
                      uint32_t source_ip);

// Send batches (rudp_sock.cpp), under the critical section: while one is open on this thread the
// datagrams AsyncPacketSendTo is given are gathered (their send blocks still complete at once; the batch
// holds a reference of each list instead) and leave in the order given, in a few system calls, when the
// outermost batch ends or a flush asks.
void rudp_batch_begin();
void rudp_batch_end();
void rudp_batch_flush();
class RudpBatch {
public:
    RudpBatch() { rudp_batch_begin(); }
    ~RudpBatch() { rudp_batch_end(); }
    RudpBatch(const RudpBatch &) = delete;
    RudpBatch &operator=(const RudpBatch &) = delete;
};
// Takes and drops one reference of a queued list (rudp_data.cpp); the last completes it.
void rudp_hold_list(SIODATALIST *l);
void rudp_drop_list_ref(TCB *t, SIODATALIST *l);

// Loopback (rudp_loop.cpp).
inline bool rudp_is_loop_handle(SIO_HANDLE h) {
    return h >= 0x80000 && h <= 0x8FFFF;
}
void rudp_loop_free_all();
