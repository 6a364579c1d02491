// Reliable-UDP connections: control blocks, the state machine, the arrival of one packet, reset,
// disconnect and the interface calls.
#include <arpa/inet.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bv_byteorder.h"
#include "bv_clock.h"
#include "bvntrace.h"
#include "memmgr.h"
#include "rudp_int.h"

// Shared by the interface calls, the receive threads and the timer. The critical section guards
// it, except for atomics such as initialized that are read before entering.
RudpGlobals g_rudp;

namespace {

// Indexed by the state's value, so the order must follow the ST_ constants. The names are padded
// to 11 characters.
const char *const kStateNames[] = {"Listening  ", "SYN SENT   ", "SYN RCVD   ", "Established",
                                   "FIN-WAIT-1 ", "FIN-WAIT-2 ", "Close Wait ", "Closing    ",
                                   "Last ACK   ", "Time Wait  ", "Closed     "};

// DisconnectWait sleeps on this instead of polling blind, so a freed block wakes it at once.
std::mutex g_freed_mutex;
std::condition_variable g_freed_cv;
// Raised for each freed block. A waiter compares it with the value it read earlier and so cannot
// miss a block freed in between.
uint64_t g_freed_generation = 0;

constexpr uint32_t kLoopback = 0x7F000001;

// The signed difference keeps the order right across the wrap: 0xFFFFFFFF is before 1, since the
// difference is -2. It holds while the two numbers are less than 2^31 apart.
bool seq_lt(uint32_t a, uint32_t b) {
    return int32_t(a - b) < 0;
}
bool seq_le(uint32_t a, uint32_t b) {
    return int32_t(a - b) <= 0;
}

// Initial numbers and channels are drawn at random: an off-path sender cannot guess them, so it
// cannot slip packets into a connection.
uint32_t next_isn() {
    uint32_t isn;
    rudp_random(&isn, sizeof(isn));
    return isn;
}

// Numbers wrap from 0xFFFE to 1. Closed blocks still in the list count as taken, so a handle is
// not given out again while SANiiiODisconnectWait may be looking for it. 0 means that no number
// was free.
SIO_HANDLE next_handle() {
    for (uint32_t tries = 0; tries < 0xFFFE; ++tries) {
        SIO_HANDLE h = g_rudp.next_handle;
        g_rudp.next_handle = h >= 0xFFFE ? 1 : h + 1;
        if (rudp_find_tcb(h, true) == nullptr) return h;
    }
    return 0;
}

// The pool's objects are zero-filled, so only fields that start with another value are set. The
// handle is drawn before the block joins the list it is checked against.
TCB *alloc_tcb() {
    auto *t = static_cast<TCB *>(qln_objectlist_alloc(g_rudp.tcb_pool));
    if (t == nullptr) return nullptr;
    t->handle = next_handle();
    t->rtt.rtt_estimate = -1;
    t->DisconnectError = 0;
    t->pAvailBlocks = &t->SendBlocks[0];
    // Both send blocks start in the available list; the second one's next is already null.
    t->SendBlocks[0].next = &t->SendBlocks[1];
    t->SendBlocks[0].tcb = t->SendBlocks[1].tcb = t;
    t->next = g_rudp.ActiveTcb;
    g_rudp.ActiveTcb = t;
    return t;
}

void init_send_side(TCB *t) {
    uint32_t isn = next_isn();
    // All send numbers start at the initial number, and SendMore is one above it because the SYN
    // takes a number of its own. The backlog of a new connection is therefore 1.
    t->InitialSendSeq = t->SendWL2 = t->SendCurrent = t->SendNext = t->SendUnacknowledged = isn;
    t->SendWindow = 1;
    t->cwnd = 4;
    t->cwnd_denom = 0;
    t->ssthresh = t->cwnd_max = 10000;
    t->SendMore = isn + 1;  // the SYN
    t->MaxPacketData = g_rudp.tuning.MaxPacketData;
}

void fill_addr(sockaddr_in *sa, uint32_t addr, uint16_t port) {
    memset(sa, 0, sizeof(*sa));
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(addr);
    sa->sin_port = htons(port);
}

// A reset for a packet that has no control block of its own.
void answer_with_reset(const UDP_PACKET *pkt, uint32_t reset_number) {
    RudpHeader h{};
    h.version = 1;
    h.channel = pkt->hdr.channel;
    // The reset must carry a number the peer will accept. If the packet had an acknowledgement,
    // that is the number the peer expects next; otherwise the reset acknowledges the packet
    // itself, so a SYN numbered 500 is answered with 501.
    if (pkt->hdr.flags & F_ACK) {
        h.flags = F_RST;
        h.seq = pkt->hdr.ack;
    } else {
        h.flags = F_RST | F_ACK;
        h.ack = reset_number;
    }
    h.length = RUDP_HDR_LEN;
    uint8_t wire[RUDP_HDR_LEN];
    rudp_put_header(wire, h);
    AsyncPacketSendTo(pkt->localPort, &pkt->saFrom, wire, RUDP_HDR_LEN, nullptr, 0, 0, nullptr,
                      pkt->local_ip);
}

bool channel_used(uint16_t c) {
    for (TCB *t = g_rudp.ActiveTcb; t; t = t->next)
        if (t->channel == c) return true;
    return false;
}

uint16_t next_channel() {
    // A fresh draw for each connect; with at most max_tcb channels in use a free one comes quickly,
    // and the walk from the last draw finds one in any case.
    uint16_t c = g_rudp.next_channel;
    for (uint32_t tries = 0; tries < 64; ++tries) {
        // Channel 0 is never used for a connect, because a packet with channel 0 matches a
        // connection on any channel.
        if (c != 0 && !channel_used(c)) break;
        if (c != 0) RUDP_TEXT("Channel %u in use", unsigned(c));
        rudp_random(&c, sizeof(c));
    }
    // Trying all 65536 values in turn ends the search even when the draws above were unlucky; 0 is
    // returned only if none is free.
    for (uint32_t tries = 0; tries < 0x10000 && (c == 0 || channel_used(c)); ++tries) c = uint16_t(c + 1);
    // Draws the first candidate for the next connect in advance.
    rudp_random(&g_rudp.next_channel, sizeof(g_rudp.next_channel));
    return c == 0 || channel_used(c) ? 0 : c;
}

// Control blocks of peers' connection requests that have not completed the handshake, and all.
void count_blocks(uint32_t *half_open, uint32_t *total) {
    *half_open = *total = 0;
    for (TCB *t = g_rudp.ActiveTcb; t; t = t->next) {
        ++*total;
        // Connections opened from this side never count as half-open, whatever their state.
        if (!t->bIsClient && (t->State == ST_LISTENING || t->State == ST_SYN_RCVD)) ++*half_open;
    }
}

// A connection request beyond the bounds is refused as one that cannot be taken: with a reset.
bool refuse_beyond_bounds(const UDP_PACKET *pkt, uint32_t reset_number) {
    uint32_t half_open = 0, total = 0;
    count_blocks(&half_open, &total);
    // The counts do not include the new request, so with a bound of 256 a request is taken while
    // 255 are half-open and refused at 256.
    if (half_open < g_rudp.max_half_open && total < g_rudp.max_tcb) return false;
    answer_with_reset(pkt, reset_number);
    ++g_rudp.stats.nPktDropMem;
    ++g_rudp.refused_unlogged;
    rudp_log_refusals(false);
    return true;
}

void trace_received(const UDP_PACKET *pkt, const TCB *t, uint32_t datalen) {
    if (!TracelogOnFlag.load(std::memory_order_relaxed)) return;
    TraceLogParams(TRACE_PKT_RECV, __LINE__, 5, t == nullptr ? 0u : (t->bIsClient ? 2u : 1u),
                   htonl(load_be32(pkt->buf)), htonl(pkt->hdr.seq), htonl(pkt->hdr.ack), datalen);
}

// Events 1 and 2 of a pending connect ending with an error: queued sends first.
void end_pending_connect(TCB *t, int err) {
    rudp_connect_result(t, err);
}

}  // namespace

const char *rudp_state_name(uint32_t state) {
    // Values beyond the table would read past its end.
    return state <= ST_CLOSED ? kStateNames[state] : "?";
}

// Writes 16 bytes, numbers in network byte order. rudp_get_header reads the same offsets, so the
// two must change together.
void rudp_put_header(uint8_t *out, const RudpHeader &h) {
    out[0] = h.version;
    out[1] = h.flags;
    store_be16(out + 2, h.channel);
    store_be32(out + 4, h.seq);
    store_be32(out + 8, h.ack);
    store_be16(out + 12, h.window);
    store_be16(out + 14, h.length);
}

// Reads 16 bytes without a length check; rudp_packet_arrival has rejected shorter packets before
// it calls this.
void rudp_get_header(const uint8_t *in, RudpHeader *h) {
    h->version = in[0];
    h->flags = in[1];
    h->channel = load_be16(in + 2);
    h->seq = load_be32(in + 4);
    h->ack = load_be32(in + 8);
    h->window = load_be16(in + 12);
    h->length = load_be16(in + 14);
}

void rudp_enter(uint32_t place) {
    // The trace entry is written after entering here and before leaving in rudp_leave, so both lie
    // inside the section.
    _enter_sio_critsec();
    if (TracelogOnFlag.load(std::memory_order_relaxed))
        TraceLogParams(TRACE_ENTER, __LINE__, 2, place, uint32_t(syscall(SYS_gettid)));
}

void rudp_leave(uint32_t place) {
    if (TracelogOnFlag.load(std::memory_order_relaxed))
        TraceLogParams(TRACE_LEAVE, __LINE__, 2, place, uint32_t(syscall(SYS_gettid)));
    _leave_sio_critsec();
}

TCB *rudp_find_tcb(SIO_HANDLE h, bool include_closed) {
    // A closed block can stay in the list while a send or a delivered packet is outstanding;
    // include_closed tells whether such a block counts.
    for (TCB *t = g_rudp.ActiveTcb; t; t = t->next)
        if (t->handle == h && (include_closed || t->State != ST_CLOSED)) return t;
    return nullptr;
}

// Holds keep the memory of a block valid across calls that may free the connection. They do not
// keep the connection open.
void rudp_hold(TCB *t) {
    ++t->nHold;
}

void rudp_release(TCB *t) {
    // The memory goes back only when the last hold ends on a block that rudp_free_tcb has finished
    // with, so t must not be used after the caller's last release.
    if (--t->nHold == 0 && t->bFreed) qln_objectlist_free(g_rudp.tcb_pool, t);
}

void rudp_set_state(TCB *t, uint32_t state) {
    if (TracelogOnFlag.load(std::memory_order_relaxed))
        TraceLogParams(TRACE_STATE, __LINE__, 3, t->bIsClient ? 1u : 0u, t->State, state);
    t->State = state;
}

void rudp_notify_freed() {
    std::lock_guard<std::mutex> g(g_freed_mutex);
    ++g_freed_generation;
    g_freed_cv.notify_all();
}

// The callback runs with this connection marked, so a disconnect it asks for waits until it returns.
void rudp_call_user(TCB *t, int type, void *info) {
    // User code may disconnect or return packets, which can free the block during the call; the
    // hold keeps the fields read afterwards valid.
    rudp_hold(t);
    ++t->bInCallback;
    if (t->Callback) t->Callback(type, info);
    --t->bInCallback;
    // With nested callbacks only the outermost one acts on the request. The disconnect is carried
    // out as a reset, whether or not the caller asked for an abortive one.
    if (t->bInCallback == 0 && t->bDisconnectAfterCallback && !t->bFreed) {
        t->bDisconnectAfterCallback = 0;
        if (t->State != ST_CLOSED) rudp_reset(t, nullptr, 0);
    }
    rudp_release(t);
}

void rudp_connect_result(TCB *t, int err) {
    if (err != 0) rudp_complete_queue(t, err);
    // Set before the callback runs, because SANiiiODisconnect refuses a connection whose connect
    // event is not complete and the callback may want to disconnect.
    t->ConnectCallbackState = CC_COMPLETE;
    SIOCONNINFO ci{};
    ci.errNo = err;
    ci.hConn = t->handle;
    fill_addr(&ci.remoteAddress, t->rmtAddr, t->rmtPort);
    ci.bIsClient = t->bIsClient;
    ci.pTag = t->pTag;
    rudp_call_user(t, SIO_EVENT_CONNECT, &ci);
    // The callback may have put its own tag into the event record; later events carry it.
    t->pTag = ci.pTag;
}

void rudp_disconnect_event(TCB *t) {
    if (t->nOutstandingRecv > 0) {
        // The user gets one receive event with SIO_ERR_CLOSING and no data, a prompt to return the
        // packets it still holds.
        if (!t->bWasDisconnected) {
            t->bWasDisconnected = 1;
            SIORECVINFO ri{SIO_ERR_CLOSING, t->handle, nullptr, t->pTag};
            rudp_call_user(t, SIO_EVENT_RECV, &ri);
        }
        // Counted again, because the callback may have returned all of them. If some remain, the
        // disconnect event waits for the last one.
        if (t->nOutstandingRecv > 0) {
            t->bDisconnectCallbackDeferred = 1;
            return;
        }
    }
    // The event comes at most once, and only for a connection whose connect event was reported.
    if (t->bDisconnectCallbackDone || t->ConnectCallbackState != CC_COMPLETE) return;
    t->bDisconnectCallbackDone = 1;
    rudp_complete_queue(t, SIO_ERR_CLOSING);
    SIODISCONNINFO di{t->DisconnectError, t->handle, t->bDisconnectCalled, t->pTag};
    rudp_call_user(t, SIO_EVENT_DISCONNECT, &di);
}

void rudp_free_tcb(TCB *t, int connect_error) {
    if (t->bFreed) return;
    if (t->State != ST_CLOSED) rudp_set_state(t, ST_CLOSED);
    // A send still under way uses a header inside this block, so the block must stay. It is closed
    // and marked for ending, but remains in the list.
    if (t->nSendBlocksOut > 0) {
        t->SendTerminationRoutine = 1;
        return;
    }
    rudp_hold(t);
    if (t->nOutstandingRecv > 0) {
        // Freed when the last delivered packet comes back.
        t->bDisconnectCallbackDeferred = 1;
        if (t->ConnectCallbackState == CC_COMPLETE) rudp_disconnect_event(t);
        // If the callback returned the last packet, SANiiiOFreeRecvBuffer has already called this
        // function again and finished the job; bFreed tells so.
        if (t->nOutstandingRecv > 0 || t->bFreed) {
            rudp_release(t);
            return;
        }
    }
    // Set and unlinked before any event goes out, so a callback can neither free the block a
    // second time nor find it by its handle.
    t->bFreed = 1;
    for (TCB **pp = &g_rudp.ActiveTcb; *pp; pp = &(*pp)->next) {
        if (*pp == t) {
            *pp = t->next;
            break;
        }
    }
    // A connect that never completed ends with its connect event and the given error; any other
    // block gets the disconnect event instead.
    if (t->ConnectCallbackState == CC_PENDING)
        end_pending_connect(t, connect_error);
    else
        rudp_disconnect_event(t);
    rudp_complete_queue(t, SIO_ERR_CLOSING);  // never-completed connects (server blocks) hold none
    while (UDP_PACKET *p = t->out_of_order_queue) {
        t->out_of_order_queue = p->Next;
        rudp_packet_free(p);
    }
    rudp_notify_freed();
    // Without another hold the memory goes back to the pool here.
    rudp_release(t);
}

void rudp_reset(TCB *t, const UDP_PACKET *pkt, uint32_t reset_number) {
    rudp_hold(t);
    t->SendTerminationRoutine = 1;
    if (t->State != ST_CLOSED) {
        RudpHeader h{};
        h.version = 1;
        // A reset caused by a packet takes its numbers from that packet, as in answer_with_reset.
        // One asked for by this side uses the connection's own numbers.
        if (pkt) {
            h.channel = pkt->hdr.channel;
            if (pkt->hdr.flags & F_ACK) {
                h.flags = F_RST;
                h.seq = pkt->hdr.ack;
            } else {
                h.flags = F_RST | F_ACK;
                h.ack = reset_number;
            }
        } else {
            h.channel = t->channel;
            if (t->State == ST_SYN_RCVD) {
                h.flags = F_RST | F_ACK;
                h.seq = t->SendNext;
                h.ack = t->RecvNext;
            } else {
                h.flags = F_RST;
                h.seq = t->SendNext;
            }
        }
        h.length = RUDP_HDR_LEN;
        // The header is built now and kept, because both send blocks may be out. bRstPending marks
        // it as still to be sent, and a later call with the state already closed sends this copy.
        rudp_put_header(t->RstHeader, h);
        rudp_set_state(t, ST_CLOSED);
        t->DisconnectError = SIO_ERR_RESET;
        t->bRstPending = 1;
    }
    if (t->bRstPending && t->pAvailBlocks) {
        ASYNCSENDBLOCK *b = t->pAvailBlocks;
        t->pAvailBlocks = b->next;
        b->next = t->pActiveBlocks;
        t->pActiveBlocks = b;
        b->list = nullptr;
        b->serial = ++g_rudp.pkt_serial;
        // The bytes are copied into the send block, which stays in place until the send is over.
        memcpy(b->header, t->RstHeader, RUDP_HDR_LEN);
        ++t->nSendBlocksOut;
        t->bRstPending = 0;
        sockaddr_in to;
        fill_addr(&to, t->rmtAddr, t->rmtPort);
        // The block is counted as out before the call, so a failed send has to undo the count and
        // the list change.
        if (AsyncPacketSendTo(t->localPort, &to, b->header, RUDP_HDR_LEN, nullptr, 0, 0, b, t->localAddr) !=
            0) {
            // Not sent: the block goes back and the control block is freed at once.
            for (ASYNCSENDBLOCK **pp = &t->pActiveBlocks; *pp; pp = &(*pp)->next)
                if (*pp == b) {
                    *pp = b->next;
                    break;
                }
            b->next = t->pAvailBlocks;
            t->pAvailBlocks = b;
            --t->nSendBlocksOut;
        }
    }
    // With a send out or the reset still waiting, the control block has to outlive this call;
    // otherwise it is freed now.
    if (t->nSendBlocksOut == 0 && !t->bRstPending) rudp_free_tcb(t, SIO_ERR_CLOSING);
    rudp_release(t);
}

void rudp_free_all() {
    while (g_rudp.ActiveTcb) {
        TCB *t = g_rudp.ActiveTcb;
        // The transport is already down when shutdown calls this. A count left above 0 would make
        // rudp_free_tcb return early and the block would stay.
        t->nSendBlocksOut = 0;
        t->bRstPending = 0;
        rudp_free_tcb(t, SIO_ERR_CLOSING);
        if (!t->bFreed) {  // cannot happen at shutdown: no packet is held then
            g_rudp.ActiveTcb = t->next;
        }
    }
}

// One datagram handed over by a receive thread, under the critical section. Frees it unless kept.
void rudp_packet_arrival(UDP_PACKET *pkt) {
    if (g_rudp.shutting_down.load()) {
        rudp_packet_free(pkt);
        return;
    }
    if (pkt->nBytes < RUDP_HDR_LEN || pkt->buf[0] != 1) {
        RUDP_TEXT("Malformed Pkt%s", "");
        ++g_rudp.stats.nReject;
        rudp_packet_free(pkt);
        return;
    }
    RudpHeader &h = pkt->hdr;
    rudp_get_header(pkt->buf, &h);
    const uint32_t rest = pkt->nBytes - RUDP_HDR_LEN;
    // The bytes behind the header are data when F_DAT is set and options otherwise, never both.
    const uint32_t datalen = (h.flags & F_DAT) ? rest : 0;
    const uint32_t optlen = (h.flags & F_DAT) ? 0 : rest;
    // The number after this packet. SYN, FIN and data count one each, whatever the data's length,
    // so a SYN numbered 500 with data gives 502.
    const uint32_t reset_number =
        h.seq + ((h.flags & F_SYN) ? 1 : 0) + ((h.flags & F_FIN) ? 1 : 0) + (datalen ? 1 : 0);
    const uint32_t from_addr = ntohl(pkt->saFrom.sin_addr.s_addr);
    const uint16_t from_port = ntohs(pkt->saFrom.sin_port);

    TCB *t = nullptr;
    for (TCB *c = g_rudp.ActiveTcb; c; c = c->next) {
        if (c->State == ST_CLOSED || c->localPort != pkt->localPort || c->rmtPort != from_port) continue;
        // Channel 0 in the packet matches any channel; the ports and the peer's address must still
        // agree.
        if (h.channel != 0 && c->channel != h.channel) continue;
        if (c->rmtAddr != from_addr) {
            RUDP_TEXT("Address mismatch %08X", from_addr);
            continue;
        }
        t = c;
        break;
    }
    trace_received(pkt, t, datalen);

    if (t == nullptr) {
        if (!pkt->bIsClient && g_rudp.ListeningPorts.used && g_rudp.ListeningPorts.Port == pkt->localPort) {
            // Only a real connection request is held against the bounds. Other stray packets get a
            // block for a moment, and the listening state below ends it again.
            if ((h.flags & F_SYN) && !(h.flags & F_RST) && refuse_beyond_bounds(pkt, reset_number)) {
                rudp_packet_free(pkt);
                return;
            }
            t = alloc_tcb();
            if (t == nullptr) {  // no memory: the peer tries again
                rudp_packet_free(pkt);
                return;
            }
            t->rmtAddr = from_addr;
            t->rmtPort = from_port;
            t->localAddr = pkt->local_ip;
            t->localPort = pkt->localPort;
            t->channel = h.channel;
            t->RecvWindow = uint16_t(rudp_socket_window(t->localPort));
            t->Callback = g_rudp.ListeningPorts.Callback;
            t->State = ST_LISTENING;
            RUDP_TEXT("New TCB %u", t->handle);
        } else {
            // A reset is never answered with a reset, or two ends could go on resetting each
            // other.
            if (!(h.flags & F_RST)) answer_with_reset(pkt, reset_number);
            rudp_packet_free(pkt);
            return;
        }
    }

    // Events raised below may free the connection. From here on every path leaves through done,
    // which ends this hold and frees the packet unless it was kept.
    rudp_hold(t);
    bool kept = false;
    uint32_t seq = h.seq;
    bool syn = h.flags & F_SYN;
    const bool ack = h.flags & F_ACK;
    const bool rst = h.flags & F_RST;
    const bool fin = h.flags & F_FIN;

    switch (t->State) {
        case ST_LISTENING:
            if (rst) {
                t->DisconnectError = SIO_ERR_RESET;
                rudp_free_tcb(t, SIO_ERR_CLOSING);
                goto done;
            }
            // Nothing has been sent on a new block, so an acknowledgement cannot belong to it.
            if (ack) {
                rudp_reset(t, pkt, reset_number);
                goto done;
            }
            if (!syn) {
                t->DisconnectError = SIO_ERR_RESET;
                rudp_free_tcb(t, SIO_ERR_CLOSING);
                goto done;
            }
            t->MaxPacketData = g_rudp.tuning.MaxPacketData;
            t->InitialRecvSeq = t->SendWL1 = seq;
            t->RecvNext = seq + 1;
            t->bRecvValid = 1;
            init_send_side(t);
            rudp_force_ack(t);
            rudp_set_state(t, ST_SYN_RCVD);
            // The server side reports the connection on the SYN, before the handshake is complete.
            rudp_connect_result(t, 0);
            // The callback may have ended the connection; data in the SYN must not be delivered
            // after that.
            if (t->State == ST_CLOSED || t->bFreed) goto done;
            seq += 1;  // data riding on the SYN sits one number further
            goto data;

        case ST_SYN_SENT:
            // The acknowledgement must lie above the initial number and not beyond SendNext. With
            // 500 and 501 only 501 passes.
            if (ack && (seq_le(h.ack, t->InitialSendSeq) || seq_lt(t->SendNext, h.ack))) {
                if (!rst) rudp_reset(t, pkt, reset_number);
                goto done;
            }
            // A reset counts only with an acknowledgement, which has just been found to match the
            // SYN; one without it is dropped.
            if (rst) {
                if (ack) {
                    t->DisconnectError = SIO_ERR_RESET;
                    rudp_free_tcb(t, SIO_ERR_CLOSING);
                }
                goto done;
            }
            if (!syn) goto done;
            if (optlen) rudp_process_options(t, pkt->buf + RUDP_HDR_LEN, optlen);
            t->InitialRecvSeq = t->SendWL1 = seq;
            t->SendWL2 = h.ack;
            t->SendWindow = h.window;
            t->RecvNext = seq + 1;
            t->bRecvValid = 1;
            // A SYN without an acknowledgement means both ends are opening at once, so the own SYN
            // still has to be acknowledged.
            if (!ack) {
                rudp_set_state(t, ST_SYN_RCVD);
                rudp_force_ack(t);
                rudp_connect_result(t, 0);
            } else {
                t->SendUnacknowledged = h.ack;
                rudp_finish_sends(t);
                if (seq_lt(t->InitialSendSeq, t->SendUnacknowledged)) {
                    rudp_set_state(t, ST_ESTABLISHED);
                    // Forces out the acknowledgement that takes the peer out of SYN RCVD.
                    rudp_force_ack(t);
                    rudp_reset_rexmt_timer(t);
                    rudp_connect_result(t, 0);
                }
            }
            if (t->State == ST_CLOSED || t->bFreed) goto done;
            seq += 1;
            goto data;

        default:
            break;
    }

    // The peer may not have seen the answer to its SYN. With an initial number of 500 the packet
    // is treated as number 501 without a SYN; otherwise it would be turned away as old.
    if (syn && t->bRecvValid && seq == t->InitialRecvSeq) {  // a repeated SYN
        syn = false;
        seq += 1;
    }

    {  // acceptability
        // A packet without data gets one extra place, so a bare acknowledgement passes even when
        // the window is 0. With RecvNext 501 and a window of 4, data is taken from 501 to 504 and
        // a packet without data up to 505.
        const uint32_t win = uint32_t(t->RecvWindow) + (datalen == 0 ? 1 : 0);
        const int32_t off = int32_t(seq - t->RecvNext);
        if (off < 0 || uint32_t(off) >= win) {
            if (rst) goto done;
            // Only data sent into a closed window gets here. The data is dropped, but its
            // acknowledgement still counts, so sending does not stall.
            if (ack && t->RecvWindow == 0 && seq == t->RecvNext) {
                if (t->State >= ST_ESTABLISHED && t->State <= ST_LAST_ACK) rudp_process_ack(t, pkt, datalen);
            } else {
                // An old or far-off packet is answered with an acknowledgement, which tells the
                // peer the number expected here.
                rudp_force_ack(t);
            }
            OnSendStateChanged(t);
            goto done;
        }
    }
    if (rst) {
        // The reset's number has passed the window test above, so an old one cannot end the
        // connection.
        t->DisconnectError = SIO_ERR_RESET;
        rudp_free_tcb(t, SIO_ERR_CLOSING);
        goto done;
    }
    // A repeated SYN was cleared above, so this is a new one inside a running connection.
    if (syn) {
        rudp_reset(t, pkt, reset_number);
        goto done;
    }

    if (ack) {
        if (t->State == ST_SYN_RCVD) {
            // The acknowledgement matches nothing that was sent. The packet is answered with a
            // reset, but the block stays and can still complete with the right one.
            if (seq_lt(h.ack, t->SendUnacknowledged) || seq_lt(t->SendNext, h.ack)) {
                answer_with_reset(pkt, reset_number);
                goto done;
            }
            rudp_set_state(t, ST_ESTABLISHED);
            t->SendWindow = h.window;
            t->SendWL1 = seq;
            t->SendWL2 = h.ack;
        }
        // Last ACK takes acknowledgements too, so data acknowledged with the FIN completes with 0.
        if (t->State >= ST_ESTABLISHED && t->State <= ST_LAST_ACK) {
            // A false result ends the handling of this packet, so its data and FIN are not looked
            // at.
            if (!rudp_process_ack(t, pkt, datalen)) {
                OnSendStateChanged(t);
                goto done;
            }
            if (t->bFreed || t->State == ST_CLOSED) goto done;
        }
        // Queuing the FIN raised SendMore by one, so an acknowledgement of SendMore covers it. If
        // the FIN took SendMore from 510 to 511, 510 is not enough and 511 is.
        const bool fin_acked = !seq_lt(h.ack, t->SendMore);
        switch (t->State) {
            case ST_FIN_WAIT_1:
                if (fin_acked) rudp_set_state(t, ST_FIN_WAIT_2);
                break;
            case ST_CLOSING:
                if (fin_acked) {
                    rudp_set_state(t, ST_TIME_WAIT);
                    t->nTimeWaitTimeout = RUDP_TIME_WAIT_TICKS;
                    // The user hears of the end now, while the block stays in Time Wait to answer
                    // late packets.
                    rudp_disconnect_event(t);
                    if (t->bFreed) goto done;
                }
                break;
            case ST_LAST_ACK:
                if (fin_acked) {
                    rudp_free_tcb(t, SIO_ERR_CLOSING);
                    goto done;
                }
                break;
            case ST_TIME_WAIT:
                t->nTimeWaitTimeout = RUDP_TIME_WAIT_TICKS;
                break;
            default:
                break;
        }
    } else if (t->State != ST_SYN_RCVD) {
        // Past the handshake a packet has to carry an acknowledgement; without one it is dropped.
        goto done;
    }

data:
    if (t->State >= ST_SYN_RCVD && t->State <= ST_FIN_WAIT_2) {
        // The FIN is taken only when nothing before it is missing. Otherwise the packet is dropped
        // with its data and an acknowledgement is asked for, so the peer has to send it again.
        if (fin && seq != t->RecvNext) {
            ++g_rudp.stats.nOutOfOrder;
            t->bSendFastRetransmitAck = 1;
            OnSendStateChanged(t);
            goto done;
        }
        if (datalen) {
            // When the receive side keeps the packet, done must not free it.
            kept = rudp_receive_data(t, pkt, seq, datalen);
            if (t->bFreed || t->State == ST_CLOSED) goto done;
        }
    }
    if (fin) {
        // The FIN takes one number and data in the same packet another: 700 with data leads to
        // 702, without data to 701.
        const uint32_t after_fin = seq + 1 + (datalen ? 1 : 0);
        switch (t->State) {
            case ST_SYN_RCVD:
            case ST_ESTABLISHED:
                rudp_set_state(t, ST_CLOSE_WAIT);
                t->RecvNext = after_fin;
                rudp_force_ack(t);
                // Close Wait is only passed through. The own FIN is queued at once, without
                // waiting for the user to disconnect.
                rudp_set_state(t, ST_LAST_ACK);
                t->bFinalSend = 1;
                t->SendMore += 1;
                break;
            case ST_FIN_WAIT_1:
                t->RecvNext = after_fin;
                rudp_force_ack(t);
                rudp_set_state(t, ST_CLOSING);
                break;
            case ST_FIN_WAIT_2:
                t->RecvNext = after_fin;
                rudp_force_ack(t);
                rudp_set_state(t, ST_TIME_WAIT);
                t->nTimeWaitTimeout = RUDP_TIME_WAIT_TICKS;
                OnSendStateChanged(t);  // the acknowledgement of the FIN goes before the event
                if (!t->bFreed) rudp_disconnect_event(t);
                goto done;
            case ST_TIME_WAIT:
                // A repeated FIN means the peer may not have seen the last acknowledgement, so the
                // waiting time starts again.
                t->nTimeWaitTimeout = RUDP_TIME_WAIT_TICKS;
                break;
            default:
                break;
        }
    }
    if (!t->bFreed) OnSendStateChanged(t);
done:
    if (!kept) rudp_packet_free(pkt);
    rudp_release(t);
}

// ---- interface ----

int SANiiiOListenEx(int protocol, uint16_t port, SIO_CALLBACK callback) {
    if (!g_rudp.initialized.load()) return SIO_ERR_NOT_INIT;
    if (protocol != 0 && protocol != IPPROTO_UDP) return SIO_ERR_NOT_SUPPORTED;
    {
        SioCritsec cs;
        if (g_rudp.ListeningPorts.used && g_rudp.ListeningPorts.Port == port) return SIO_ERR_PORT_LISTENED;
        if (g_rudp.ListeningPorts.used) return SIO_ERR_NOT_SUPPORTED;
        // The slot is taken before the port is opened, so a second listener is refused although
        // the section is released during EnableServerPort.
        g_rudp.ListeningPorts = {port, callback, 1};
    }
    int rc = EnableServerPort(port);
    SioCritsec cs;
    // A failure gives the slot back. On success the port actually bound is stored, which matters
    // when the caller asked for port 0.
    if (rc != 0)
        g_rudp.ListeningPorts = {};
    else
        g_rudp.ListeningPorts.Port = rudp_server_port();
    return rc;
}

uint16_t SANiiiOGetListenPort() {
    SioCritsec cs;
    return g_rudp.ListeningPorts.used ? g_rudp.ListeningPorts.Port : 0;
}

int SANiiiOStopListeningEx(int protocol, uint16_t port) {
    if (!g_rudp.initialized.load()) return SIO_ERR_NOT_INIT;
    if (protocol != 0 && protocol != IPPROTO_UDP) return SIO_ERR_NOT_SUPPORTED;
    {
        SioCritsec cs;
        if (!g_rudp.ListeningPorts.used || g_rudp.ListeningPorts.Port != port) return SIO_ERR_NOT_SUPPORTED;
        // Cleared first, so no new connection arrives while the existing ones are being ended.
        g_rudp.ListeningPorts = {};
    }
    for (;;) {
        SIO_HANDLE h = 0;
        {
            // The section covers only the search, because SANiiiODisconnectWait must be called
            // without it.
            SioCritsec cs;
            for (TCB *t = g_rudp.ActiveTcb; t; t = t->next)
                if (t->localPort == port && !t->bIsClient && t->State != ST_CLOSED) h = t->handle;
        }
        // Ends when no server connection is left, or gives up after one has not gone within 5000
        // ms.
        if (h == 0 || SANiiiODisconnectWait(h, 1, 5000) != 0) break;
    }
    return DisableServerPort();
}

int SANiiiOStopListening(uint16_t port) {
    return SANiiiOStopListeningEx(IPPROTO_UDP, port);
}

int SANiiiOConnectEx(int protocol, const sockaddr_in *target, SIO_HANDLE *hConn, SIO_CALLBACK callback,
                     void *tag) {
    if (!g_rudp.initialized.load()) return SIO_ERR_NOT_INIT;
    if (protocol != 0 && protocol != IPPROTO_UDP) return SIO_ERR_NOT_SUPPORTED;
    const uint32_t addr = ntohl(target->sin_addr.s_addr);
    const uint16_t port = ntohs(target->sin_port);
    RudpCrit cs(TRACE_AT_API_CONNECT);
    if (addr == kLoopback && g_rudp.ListeningPorts.used && g_rudp.ListeningPorts.Port == port)
        return SANiiiOLoopConnect(hConn, callback, g_rudp.ListeningPorts.Callback, tag, port);
    uint32_t half_open = 0, total = 0;
    count_blocks(&half_open, &total);
    // Own connects count towards the total bound, but not towards the half-open one.
    TCB *t = total < g_rudp.max_tcb ? alloc_tcb() : nullptr;
    if (t == nullptr) return SIO_ERR_NO_TCB;
    t->rmtAddr = addr;
    t->rmtPort = port;
    t->bIsClient = 1;
    t->localPort = rudp_client_port();
    t->channel = next_channel();
    t->Callback = callback;
    t->pTag = tag;
    init_send_side(t);
    t->RecvWindow = uint16_t(rudp_socket_window(t->localPort));
    t->ConnectCallbackState = CC_PENDING;
    rudp_set_state(t, ST_SYN_SENT);
    *hConn = t->handle;
    // The hold covers the send step, which may end the connection; the handle has been given to
    // the caller before that.
    rudp_hold(t);
    OnSendStateChanged(t);
    rudp_release(t);
    return 0;
}

int SANiiiOCancelConnect(SIO_HANDLE hConn) {
    RudpCrit cs(TRACE_AT_API_CANCEL_CONNECT);
    TCB *t = ValidateTcb(hConn);
    if (t == nullptr) return SIO_ERR_BAD_HANDLE;
    // Once the connect event is out the connection has to be ended with SANiiiODisconnect instead.
    if (t->State != ST_SYN_SENT || t->ConnectCallbackState != CC_PENDING) return SIO_ERR_NOT_CANCELLABLE;
    rudp_hold(t);
    // The pending connect event is raised from here, with SIO_ERR_CLOSING.
    rudp_free_tcb(t, SIO_ERR_CLOSING);
    rudp_release(t);
    return 0;
}

int SANiiiOSend(SIO_HANDLE hConn, SIODATALIST *list, void *tag) {
    RudpCrit cs(TRACE_AT_API_SEND);
    if (rudp_is_loop_handle(hConn)) return SANiiiOLoopSend(hConn, list, tag);
    TCB *t = ValidateTcb(hConn);
    if (t == nullptr) return SIO_ERR_BAD_HANDLE;
    // In these states this side's FIN is already queued, and data would need a number behind it. A
    // send before the connection is up is queued.
    switch (t->State) {
        case ST_FIN_WAIT_1:
        case ST_FIN_WAIT_2:
        case ST_CLOSING:
        case ST_LAST_ACK:
        case ST_TIME_WAIT:
            return SIO_ERR_CLOSING;
        default:
            break;
    }
    rudp_hold(t);
    rudp_queue_list(t, list, tag);
    OnSendStateChanged(t);
    rudp_release(t);
    return 0;
}

int SANiiiODisconnect(SIO_HANDLE hConn, int bAbortive) {
    RudpCrit cs(TRACE_AT_API_DISCONNECT);
    if (rudp_is_loop_handle(hConn)) return SANiiiOLoopDisconnect(hConn, bAbortive);
    TCB *t = ValidateTcb(hConn);
    if (t == nullptr) return SIO_ERR_BAD_HANDLE;
    if (t->ConnectCallbackState != CC_COMPLETE) return SIO_ERR_NOT_CONNECTED;
    t->bDisconnectCalled = 1;
    // Within a callback the request is only noted; rudp_call_user carries it out once the callback
    // has returned.
    if (t->bInCallback) {
        t->bDisconnectAfterCallback = 1;
        return 0;
    }
    rudp_hold(t);
    if (bAbortive) {
        t->bAbortive = 1;
        // A reset goes out only from SYN RCVD to Close Wait. In later states the block is freed
        // without telling the peer.
        if (t->State >= ST_SYN_RCVD && t->State <= ST_CLOSE_WAIT) {
            rudp_reset(t, nullptr, 0);
        } else {
            t->DisconnectError = SIO_ERR_RESET;
            rudp_free_tcb(t, SIO_ERR_CLOSING);
        }
    } else {
        // A second call finds one of the later states and so queues no second FIN.
        if (t->State == ST_SYN_RCVD || t->State == ST_ESTABLISHED || t->State == ST_CLOSE_WAIT) {
            rudp_set_state(t, t->State == ST_CLOSE_WAIT ? ST_LAST_ACK : ST_FIN_WAIT_1);
            t->bFinalSend = 1;
            t->SendMore += 1;
        }
        if (!t->bFreed) OnSendStateChanged(t);
    }
    rudp_release(t);
    return 0;
}

int SANiiiODisconnectWait(SIO_HANDLE hConn, int bAbortive, int msec) {
    assert(_sio_critsec_depth() == 0 && "the threads this waits for need the critical section");
    // The result is not needed: for a handle that is already gone the loop below returns 0 at its
    // first look.
    SANiiiODisconnect(hConn, bAbortive);
    const uint64_t deadline = bv_mono_us() + uint64_t(msec > 0 ? msec : 0) * 1000;
    for (;;) {
        uint64_t gen;
        {
            std::lock_guard<std::mutex> g(g_freed_mutex);
            // Read before the handle is looked up. If the block is freed right after the lookup,
            // the number has changed and the wait ends at once.
            gen = g_freed_generation;
        }
        {
            SioCritsec cs;
            if (rudp_find_tcb(hConn, true) == nullptr) {
                RUDP_TEXT("Disconnected %u", hConn);
                return 0;
            }
        }
        // A wait of one tick or less gets a single look.
        if (msec <= int(RUDP_TICK_MS) || bv_mono_us() >= deadline) break;
        // A 20 ms poll that a freed block cuts short.
        std::unique_lock<std::mutex> lk(g_freed_mutex);
        const uint64_t step = std::min(deadline, bv_mono_us() + RUDP_TICK_MS * 1000);
        bv_cond_wait_until(g_freed_cv, lk, step, [&] { return g_freed_generation != gen; });
    }
    RUDP_TEXT("Failed to Disconnect %u", hConn);
    return SIO_ERR_TIMEOUT;
}

void SANiiiOFreeRecvBuffer(SIODATALIST *list) {
    if (list == nullptr) return;
    RudpCrit cs(TRACE_AT_FREE_BUF);
    // Lists from in-process connections are settled there and are not packets.
    if (SANiiiOTryFreeDatalist(list)) return;
    auto *p = reinterpret_cast<UDP_PACKET *>(list);
    // The list's address is taken as the packet's, so the signature must be checked before another
    // field is used. A packet returned twice no longer carries it.
    if (p->Signature != PKT_SIG_DELIVERED) {
        RUDP_TEXT("Free of a list that is no delivered packet: %08X", p->Signature);
        return;
    }
    TCB *t = p->Parent;
    for (UDP_PACKET **pp = &t->OutstandingReceives; *pp; pp = &(*pp)->Next)
        if (*pp == p) {
            *pp = p->Next;
            break;
        }
    t->nPktAllocation -= p->nBytes;
    --t->nOutstandingRecv;
    --g_rudp.held_packets;
    p->Signature = PKT_SIG_RETURNED;
    rudp_packet_free(p);
    // The last packet back carries out what had been put off: rudp_free_tcb raises the disconnect
    // event and gives up the block.
    if (t->bDisconnectCallbackDeferred && t->nOutstandingRecv == 0) {
        rudp_hold(t);
        rudp_free_tcb(t, SIO_ERR_CLOSING);
        rudp_release(t);
    }
}

int SANiiiOSetRecvMode(SIO_HANDLE hConn, int mode) {
    SioCritsec cs;
    TCB *t = ValidateTcb(hConn);
    if (t == nullptr) return SIO_ERR_BAD_HANDLE;
    if (mode != 0 && mode != 1) return -1;
    t->bImmediateRead = mode;
    return 0;
}

uint32_t SANiiiOGetLocalIP(SIO_HANDLE hConn) {
    SioCritsec cs;
    TCB *t = ValidateTcb(hConn);
    return t ? t->localAddr : 0;
}

int SANiiiOGetRudpSendBacklog(SIO_HANDLE hConn) {
    SioCritsec cs;
    TCB *t = ValidateTcb(hConn);
    if (t == nullptr) return SIO_ERR_BAD_HANDLE;
    // Counts numbers queued and not yet acknowledged, SYN and FIN included. The unsigned
    // difference also holds across the wrap: 2 - 0xFFFFFFFE is 4.
    return int(t->SendMore - t->SendUnacknowledged);
}

SIODATALIST *SANiiiOAllocPacketList(SIO_HANDLE, uint32_t, uint32_t) {
    return nullptr;
}
void SANiiiOFreePacketList(SIODATALIST *) {}
void SANiiiOUpdateRoutes() {}

void rudp_log_refusals(bool force) {
    if (g_rudp.refused_unlogged == 0) return;
    const uint64_t now = bv_mono_us();
    // At most one line a second. In a burst of 500 refusals the first is logged at once and the
    // other 499 are added up for a later line.
    if (g_rudp.refused_logged_us != 0 && now - g_rudp.refused_logged_us < 1000000 && !force) return;
    uint32_t half_open = 0, total = 0;
    count_blocks(&half_open, &total);
    tlog_msg(0, "RUDP: %u connection requests refused with a reset: %u of %u half-open, %u of %u control blocks",
             g_rudp.refused_unlogged, half_open, g_rudp.max_half_open, total, g_rudp.max_tcb);
    RUDP_TEXT("Refused %u connection requests", g_rudp.refused_unlogged);
    g_rudp.refused_logged_us = now;
    g_rudp.refused_unlogged = 0;
}

void SANiiiOSetRudpLimits(uint32_t half_open, uint32_t total) {
    SioCritsec cs;
    // 0 leaves a bound as it is. A lower bound affects new requests only; existing connections
    // stay.
    if (half_open) g_rudp.max_half_open = half_open;
    if (total) g_rudp.max_tcb = total;
}

namespace {
// A bound from the environment; an unusable value is logged and the default stays.
void limit_from_env(const char *name, uint32_t *value) {
    const char *env = getenv(name);
    if (!env || !*env) return;
    char *end = nullptr;
    errno = 0;
    const unsigned long v = strtoul(env, &end, 10);
    // strtoul takes a minus sign and wraps the value, so the sign is checked separately. Trailing
    // characters as in 12x, 0 and anything above 65536 are refused.
    if (errno || *end || v == 0 || v > 0x10000 || env[0] == '-') {
        tlog_msg(0, "%s=%s is not a count from 1 to 65536; %u kept", name, env, *value);
        return;
    }
    *value = uint32_t(v);
}
}  // namespace

int SANiiiOInit() {
    if (g_rudp.initialized.load()) return SIO_ERR_ALREADY_INIT;
    // The bind address is read once: several instances on one machine each take their own.
    uint32_t bind_addr = 0;
    const char *env = getenv("BVBINDADDR");
    if (env && *env) {
        in_addr a;
        if (inet_pton(AF_INET, env, &a) != 1) {
            tlog_msg(0, "BVBINDADDR %s is not an IPv4 address", env);
            RUDP_TEXT("Bad BVBINDADDR %s", env);
            return -22;
        }
        bind_addr = ntohl(a.s_addr);
    }
    uint32_t half_open = 256, max_tcb = 4096;
    limit_from_env("BVRUDPHALFOPEN", &half_open);
    limit_from_env("BVRUDPMAXTCB", &max_tcb);
    qln_memmgr_init();
    {
        SioCritsec cs;
        g_rudp.stats = RUDP_STATS{};
        g_rudp.stats.structSize = sizeof(RUDP_STATS);
        g_rudp.bind_addr = bind_addr;
        g_rudp.tcb_pool = qln_create_objectlist("rudp_tcb", int(sizeof(TCB)), 0, QLN_NO_LIMIT);
        g_rudp.loop_pool = qln_create_objectlist("loop_tcb", 128, 0, QLN_NO_LIMIT);
        // One pool may exist without the other, so each is checked before it is destroyed.
        if (g_rudp.tcb_pool == nullptr || g_rudp.loop_pool == nullptr) {
            if (g_rudp.tcb_pool) qln_destroy_objectlist(g_rudp.tcb_pool);
            if (g_rudp.loop_pool) qln_destroy_objectlist(g_rudp.loop_pool);
            g_rudp.tcb_pool = g_rudp.loop_pool = nullptr;
            return -12;
        }
        rudp_random(&g_rudp.next_channel, sizeof(g_rudp.next_channel));
        g_rudp.max_half_open = half_open;
        g_rudp.max_tcb = max_tcb;
        g_rudp.refused_logged_us = 0;
        g_rudp.refused_unlogged = 0;
        g_rudp.shutting_down = 0;
        if (TracelogOnFlag.load()) TraceLog(TRACE_POINT, __LINE__);
        RUDP_TEXT("RUDP Initalized %d", int(g_rudp.next_channel));
    }
    int rc = InitTransport();
    if (rc == 0) {
        rc = rudp_start_timer();
        // The transport is already running and must be stopped before the pools its packets lead
        // to are destroyed.
        if (rc != 0) ShutdownTransport();
    }
    if (rc != 0) {
        SioCritsec cs;
        qln_destroy_objectlist(g_rudp.tcb_pool);
        qln_destroy_objectlist(g_rudp.loop_pool);
        g_rudp.tcb_pool = g_rudp.loop_pool = nullptr;
        return rc;
    }
    // Set last, so listen and connect calls are refused until pools, transport and timer are
    // ready.
    g_rudp.initialized = 1;
    return 0;
}

int SANiiiOShutdown() {
    if (!g_rudp.initialized.load()) return SIO_ERR_NOT_INIT;
    {
        SioCritsec cs;
        // A delivered packet points to its control block, so shutting down has to wait until the
        // user has returned them all.
        if (g_rudp.held_packets > 0) return SIO_ERR_BUFFERS_HELD;
        g_rudp.shutting_down = 1;
    }
    // Called with the section released, because the receive threads need it to hand over a packet.
    // The flag set above makes them drop what still arrives.
    ShutdownTransport();
    rudp_stop_timer();
    SioCritsec cs;
    // The blocks go before their pools, and their last events still reach the user here.
    rudp_free_all();
    rudp_loop_free_all();
    g_rudp.ListeningPorts = {};
    g_rudp.initialized = 0;
    qln_destroy_objectlist(g_rudp.tcb_pool);
    qln_destroy_objectlist(g_rudp.loop_pool);
    g_rudp.tcb_pool = g_rudp.loop_pool = nullptr;
    g_rudp.shutting_down = 0;
    return 0;
}
