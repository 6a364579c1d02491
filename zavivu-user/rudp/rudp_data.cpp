// Reliable-UDP data path: cutting queued lists into numbered packets, the send routine, acknowledgement
// processing with windows and fast retransmit, in-order delivery, the timer thread with retransmission
// and the round-trip estimate, tuning, statistics and the connection walk.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bv_byteorder.h"
#include "bv_clock.h"
#include "bvntrace.h"
#include "rudp_int.h"

// Gives the packets of queued lists consecutive sequence numbers, sends them as the windows allow,
// and hands arriving packets to the user in order. Queuing only moves SendMore; OnSendStateChanged
// then walks SendCurrent towards it, and acknowledgements raise SendUnacknowledged until a list is
// covered and completes. A loss, seen by the timer or by duplicate acknowledgements, sets
// SendCurrent back and the same routine sends again. State lives in the TCB and in g_rudp. User
// callbacks run in the middle of these steps and may free the connection, so code holds the TCB
// and checks bFreed after them.
std::atomic<uint64_t> g_rudp_ticks{0};

namespace {

// The signed difference keeps the order across the 32-bit wrap: 0xFFFFFFFE comes before 1, as the
// difference is -3. It holds while the two numbers are less than 2^31 apart.
bool seq_lt(uint32_t a, uint32_t b) {
    return int32_t(a - b) < 0;
}

// stop and done are guarded by m. The thread sets done as its last step, and rudp_stop_timer waits
// for that before it joins.
struct TimerThread {
    std::thread th;
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    bool done = false;
} g_timer;

// The signature lies where a plain list has bFree (asserted at the end of the file), so a plain
// list must never carry that value there.
bool is_packetized(SIODATALIST *l) {
    return reinterpret_cast<packetized_list *>(l)->packetized_list_signature == PACKETIZED_LIST_SIGNATURE;
}

// A packetized list whose packets are larger than this connection's is counted like a plain one, over
// the bytes its elements really hold.
bool by_element(const TCB *t, SIODATALIST *l) {
    if (!is_packetized(l)) return false;
    auto *pl = reinterpret_cast<packetized_list *>(l);
    if (pl->mss <= t->MaxPacketData) return true;
    uint32_t total = 0;
    for (packetized_element *e = pl->Head; e; e = e->next) {
        e->nSize = uint32_t(e->tail - e->data);
        total += e->nSize;
    }
    pl->nTotSize = total;
    return false;
}

// Offset and length of packet k of a list.
void packet_extent(const TCB *t, SIODATALIST *l, uint32_t k, uint32_t *off, uint32_t *len) {
    // Repeats the test of by_element without its recount, so nTotSize must already be right; the
    // send routine calls rudp_list_packets first. For a plain list of 2500 bytes and MaxPacketData
    // 1000, packet 2 has offset 2000 and length 500.
    if (is_packetized(l) && reinterpret_cast<packetized_list *>(l)->mss <= t->MaxPacketData) {
        uint32_t o = 0, i = 0;
        SIODATALISTELEMENT *e = l->Head;
        for (; e && i < k; e = e->Next, ++i) o += e->nSize;
        *off = o;
        *len = e ? e->nSize : 0;
        return;
    }
    *off = k * t->MaxPacketData;
    *len = std::min(t->MaxPacketData, l->nTotSize - *off);
}

// The statistics keep 64-bit sums as two 32-bit halves; joining them first carries the overflow:
// 0:0xFFFFFFFF plus 1 becomes 1:0.
void add64(uint32_t *low, uint32_t *high, uint64_t n) {
    uint64_t v = (uint64_t(*high) << 32 | *low) + n;
    *low = uint32_t(v);
    *high = uint32_t(v >> 32);
}

// The queue holds one reference and each send block in flight another, so the user gets the list
// back only when it is both acknowledged and no longer being sent. The callback comes last because
// the user may destroy the list in it; callers must check bFreed afterwards.
void drop_list_ref(TCB *t, SIODATALIST *l, int err) {
    SENDLINK *lk = sendlink(l);
    if (--lk->nRefCount != 0) return;
    if (err == 0) add64(&g_rudp.stats.nDataSentLow, &g_rudp.stats.nDataSentHigh, l->nTotSize);
    SIOSENDINFO si{err, t->handle, l, lk->pTag};
    rudp_call_user(t, SIO_EVENT_SEND_DONE, &si);
}

// A ring of 16 with one slot kept empty, so it holds 15 samples. The number noted is SendCurrent
// after the send routine advanced it: packet 100 is noted as 101 and measured by an
// acknowledgement of 102.
void rtt_sample_start(TCB *t) {
    RTT &r = t->rtt;
    if ((r.tail + 1) % 16 == r.head) return;  // full: no sample
    r.seq[r.tail] = t->SendCurrent;
    r.time[r.tail] = rudp_rtt_clock();
    r.tail = (r.tail + 1) % 16;
}

void rtt_take_samples(TCB *t) {
    RTT &r = t->rtt;
    const uint32_t ack = t->SendUnacknowledged;
    while (r.head != r.tail && seq_lt(r.seq[r.head], ack)) {
        const uint32_t s = r.seq[r.head], sent = r.time[r.head];
        r.head = (r.head + 1) % 16;
        // Samples that a cumulative acknowledgement has jumped over are dropped, as their time
        // would include the wait for later packets.
        if (s != ack - 1) continue;
        const int32_t ms = int32_t(rudp_rtt_clock() - sent) / 1000;
        // Also discards a sample taken across the wrap of rudp_rtt_clock, which comes out about
        // 198967 ms too large.
        if (ms < 0 || ms > 1000) break;
        // Moves one eighth of the way to the new sample: 80 ms and a sample of 160 give 90. The
        // shift rounds down, so a sample up to 7 ms higher changes nothing while one 1 ms lower
        // takes off 1.
        r.rtt_estimate = r.rtt_estimate < 0 ? ms : r.rtt_estimate + ((ms - r.rtt_estimate) >> 3);
        RUDP_TEXT("RTT: %d", r.rtt_estimate);
    }
}

// A new packet size changes how many numbers each list takes: 3000 bytes are 3 packets at 1000 but
// 5 at 600, so the lists behind move up by 2. Allowed only while no queued packet has been sent,
// because sent numbers would then mean other bytes.
void renumber_queue(TCB *t) {
    const bool handshake = t->State == ST_SYN_SENT || t->State == ST_SYN_RCVD;
    uint32_t base;
    if (handshake)
        base = t->SendUnacknowledged + 1;
    else {
        // With an empty queue the base is SendMore without the number reserved for the FIN, which
        // is added again after the lists. In the handshake branch above, the SYN keeps its number
        // and data starts one later.
        base = t->pSendHead ? sendlink(t->pSendHead)->Seq : t->SendMore - (t->bFinalSend ? 1 : 0);
        t->SendUnacknowledged = base;
    }
    t->SendMore = t->SendNext = t->SendCurrent = base;
    // Pending samples refer to the old numbering.
    t->rtt.head = t->rtt.tail = 0;
    for (SIODATALIST *l = t->pSendHead; l; l = sendlink(l)->Next) {
        sendlink(l)->Seq = t->SendMore;
        t->SendMore += rudp_list_packets(t, l);
    }
    if (t->bFinalSend) t->SendMore += 1;
    RUDP_TEXT("Reset MSS %u", t->MaxPacketData);
    RUDP_TEXT("Reset MSS: SndNxt: %u", t->SendNext);
    RUDP_TEXT("Reset MSS: SndMore: %u", t->SendMore);
}

// Counters are in ticks and fire on the step from 1 to 0. Sending and freeing can run user
// callbacks, hence the returns once the connection is gone.
void timer_walk_one(TCB *t) {
    if (t->nCumulativeAckTimeout && --t->nCumulativeAckTimeout == 0) {
        rudp_force_ack(t);
        OnSendStateChanged(t);
        if (t->bFreed) return;
    }
    if (t->nTimeWaitTimeout && --t->nTimeWaitTimeout == 0) {
        rudp_free_tcb(t, SIO_ERR_CLOSING);
        return;
    }
    if (t->nRetransmitTimeout && --t->nRetransmitTimeout == 0) {
        t->nDupAckCounter = 0;
        const uint32_t flight = t->SendNext - t->SendUnacknowledged;
        if (int32_t(flight) > 0) {
            // A very large window that met a loss becomes the ceiling, so that growth stops just
            // below the size that failed. ssthresh is then half the flight: 20 packets give 10.
            if (t->cwnd > 10000) t->cwnd_max = t->cwnd - 1;
            t->ssthresh = std::max(flight / 2, 2u);
            t->cwnd = 1;
            RUDP_TEXT("SSTHRESH: %u", t->ssthresh);
        }
        // The allowance includes the timeout that gives up: with 15, fourteen timeouts retransmit
        // and the fifteenth closes the connection.
        if (t->nRetransmitAllowed <= 1) {
            t->nRetransmitAllowed = 0;
            t->DisconnectError = SIO_ERR_TIMEOUT;
            rudp_set_state(t, ST_CLOSED);
            rudp_free_tcb(t, SIO_ERR_TIMEOUT);
            return;
        }
        --t->nRetransmitAllowed;
        // Goes back to the oldest unacknowledged packet. With cwnd at 1 a single packet leaves
        // now, and the rest follow as acknowledgements open the window.
        t->SendCurrent = t->SendUnacknowledged;
        // Doubling stops at 150 ticks (3 s). A first timeout of 200 ticks is already above that,
        // so the next one is 150.
        t->nRetransmitTimeoutValue = std::min(t->nRetransmitTimeoutValue * 2, 150u);
        t->nRetransmitTimeout = t->nRetransmitTimeoutValue;
        RUDP_TEXT("RETRANSMIT: %u", t->SendCurrent);
        OnSendStateChanged(t);
    }
}

// The first deadline counts from the start request, not from whenever the thread first runs.
void timer_main(uint64_t next) {
    std::unique_lock<std::mutex> lk(g_timer.m);
    for (;;) {
        // Absolute deadlines: a clock moved on by several ticks gets every one of them.
        next += RUDP_TICK_MS * 1000;
        bv_cond_wait_until(g_timer.cv, lk, next, [] { return g_timer.stop; });
        if (g_timer.stop || g_rudp.shutting_down.load()) break;
        // The mutex is released during the tick, so a stop request can be recorded while the tick
        // waits for the critical section or runs callbacks.
        lk.unlock();
        rudp_timer_tick();
        lk.lock();
    }
    g_timer.done = true;
    g_timer.cv.notify_all();
}

}  // namespace

// Short reads are normal, so p and n carry the progress; the device further down fills only what
// getrandom left. An interrupted call is repeated.
void rudp_random(void *out, size_t n) {
    auto *p = static_cast<uint8_t *>(out);
    while (n > 0) {
        const ssize_t r = getrandom(p, n, 0);
        if (r > 0) {
            p += r;
            n -= size_t(r);
        } else if (r < 0 && errno != EINTR) {
            break;
        }
    }
    if (n == 0) return;
    // Without getrandom (an old kernel) the same source through its device.
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    while (fd >= 0 && n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r <= 0 && errno != EINTR) break;
        if (r > 0) {
            p += r;
            n -= size_t(r);
        }
    }
    if (fd >= 0) close(fd);
    if (n) tlog_msg(0, "RUDP: no random source (errno %d): numbers are not unguessable", errno);
}

// Microseconds that wrap every 4096 s: the largest value, 4095999999, still fits in 32 bits. Use
// it for short differences only.
uint32_t rudp_rtt_clock() {
    const uint64_t us = bv_mono_us();
    return uint32_t((us / 1000000) % 4096 * 1000000 + us % 1000000);
}

// Rounds up: 2500 bytes at 1000 per packet are 3 packets, and an empty plain list takes none.
// MaxPacketData is the divisor and must not be 0. by_element may rewrite the sizes of a packetized
// list here.
uint32_t rudp_list_packets(const TCB *t, SIODATALIST *l) {
    if (by_element(t, l)) return l->nSegments;
    return (l->nTotSize + t->MaxPacketData - 1) / t->MaxPacketData;
}

// The link is built inside the list itself, so a list must not be queued again before its
// completion event. The list takes the numbers from the old SendMore on: at 100 with 3 packets it
// owns 100 to 102, and SendMore becomes 103. The initial reference is the queue's.
void rudp_queue_list(TCB *t, SIODATALIST *l, void *tag) {
    SENDLINK *lk = new (l->SIOInternal) SENDLINK{nullptr, tag, t->SendMore, 1};
    if (t->pSendTail)
        sendlink(t->pSendTail)->Next = l;
    else
        t->pSendHead = l;
    t->pSendTail = l;
    t->SendMore += rudp_list_packets(t, l);
    (void)lk;
}

void rudp_hold_list(SIODATALIST *l) {
    ++sendlink(l)->nRefCount;
}

void rudp_drop_list_ref(TCB *t, SIODATALIST *l) {
    drop_list_ref(t, l, 0);
}

void rudp_complete_queue(TCB *t, int err) {
    rudp_batch_flush();  // what is gathered leaves first: then every send has left, as below assumes
    while (SIODATALIST *l = t->pSendHead) {
        // Unlinked before the callback, which may look at or change the queue.
        t->pSendHead = sendlink(l)->Next;
        if (!t->pSendHead) t->pSendTail = nullptr;
        sendlink(l)->nRefCount = 1;  // whatever was in flight has completed: sends are synchronous
        drop_list_ref(t, l, err);
    }
}

// Sends nothing itself: it raises the count to the limit, so the next pass of OnSendStateChanged
// sends an acknowledgement even without data.
void rudp_force_ack(TCB *t) {
    t->nCumulativeAck = g_rudp.tuning.MaxCumulativeAck;
}

// Counts the timeouts that fit into limit ticks, following the timer's doubling and its cap of
// 150. From 8 ticks with limit 250: 8, 16, 32, 64 and 128 make 248, and one more of 150 gives 6.
// The result is at least 2, so there is at least one retransmission.
uint32_t rudp_allowed_timeouts(uint32_t first_timeout, uint32_t limit) {
    uint32_t n = 0, sum = 0, to = first_timeout;
    while (sum < limit) {
        if (to <= 150) {
            ++n;
            sum += to;
            to *= 2;
        } else {
            n += (limit - sum + 149) / 150;
            break;
        }
    }
    return std::max(n, 2u);
}

// The timeout is four round trips in ticks: 100 ms is 5 ticks and gives 20. The clamp keeps it
// between 4 and 200 ticks (80 ms to 4 s), also when the estimate is below one tick. Each call
// refills the allowance, so progress by the peer renews the full patience.
void rudp_reset_rexmt_timer(TCB *t) {
    uint32_t base =
        t->rtt.rtt_estimate >= 0 ? uint32_t(t->rtt.rtt_estimate) / RUDP_TICK_MS : g_rudp.tuning.Rto;
    base = std::clamp(base, 1u, 50u);
    const uint32_t timeout = 2 * (2 * base);
    t->nRetransmitTimeoutValue = t->nRetransmitTimeout = timeout;
    const uint32_t limit = t->rmtAddr == 0x7F000001 ? 250 : g_rudp.tuning.RtoMax;
    t->nRetransmitAllowed = rudp_allowed_timeouts(timeout, limit);
}

// Call this after any change that may let something go out: a queued list, an acknowledgement, an
// owed reply, a timeout. Each pass sends one packet, until nothing is due. A nested call from a
// callback returns at once through bRecursion; the outer loop rereads the state on its next pass
// and picks up the change.
void OnSendStateChanged(TCB *t) {
    if (g_rudp.shutting_down.load() || t->bRecursion || t->bFreed) return;
    t->bRecursion = 1;
    rudp_hold(t);
    RudpBatch batch;  // the burst leaves in a few system calls
    const RudpTuning &tu = g_rudp.tuning;
    for (;;) {
        if (t->bFreed || t->State == ST_CLOSED || t->State == ST_LISTENING) break;
        if (t->nSendBlocksOut >= 2 || t->SendTerminationRoutine || t->bRstPending) break;
        if (int32_t(t->SendMore - t->SendUnacknowledged) <= 0) t->nRetransmitTimeout = 0;
        // Room left under the peer's window and under cwnd. With SendUnacknowledged 100,
        // SendCurrent 103, a window of 64 and cwnd 4, they are 61 and 1, so one packet may leave.
        // Signed, because a window that shrank leaves a negative room.
        const int32_t uw = int32_t(t->SendUnacknowledged + t->SendWindow - t->SendCurrent);
        const int32_t ucw = int32_t(t->SendUnacknowledged + t->cwnd - t->SendCurrent);
        const bool waiting = int32_t(t->SendMore - t->SendCurrent) > 0;
        bool data = uw > 0 && ucw > 0 && waiting;
        if (waiting && !data) RUDP_TEXT("Hit the window %u", t->SendCurrent);
        if (t->bSendFastRetransmitAck) {
            t->bSendFastRetransmitAck = 0;
            // Must go out without data: rudp_process_ack counts a duplicate only if the packet
            // carries neither data nor options.
            data = false;
            rudp_force_ack(t);
        }
        if (!data && t->nCumulativeAck < tu.MaxCumulativeAck) break;
        ASYNCSENDBLOCK *b = t->pAvailBlocks;
        if (b == nullptr) break;
        t->pAvailBlocks = b->next;
        b->next = t->pActiveBlocks;
        t->pActiveBlocks = b;
        // Whatever leaves now also carries the acknowledgement, so nothing is owed any more.
        t->nCumulativeAck = 0;
        t->nCumulativeAckTimeout = 0;

        RudpHeader h{};
        h.version = 1;
        h.seq = t->SendCurrent;
        h.channel = t->channel;
        if (t->bRecvValid) {
            h.flags |= F_ACK;
            h.ack = t->RecvNext;
        }
        if (t->SendCurrent == t->InitialSendSeq) {
            h.flags |= F_SYN;
            ++t->SendCurrent;
        }
        // When the room is nearly used up, the peer is asked once to acknowledge at once, before
        // the sender stalls. bMoreFlagSent is cleared when an acknowledgement makes progress or
        // fast retransmit starts.
        if (std::min(uw, ucw) < 4 && !t->bMoreFlagSent && waiting &&
            t->SendCurrent != t->InitialSendSeq + 1) {
            h.flags |= F_MF;
            t->bMoreFlagSent = 1;
        }
        SIODATALIST *list = nullptr;
        uint32_t off = 0, len = 0;
        if (data) {
            // The search starts at the head because SendCurrent may have been set back. Lists own
            // consecutive ranges, so at most one contains the number.
            for (SIODATALIST *l = t->pSendHead; l; l = sendlink(l)->Next) {
                const uint32_t k = t->SendCurrent - sendlink(l)->Seq;
                if (int32_t(k) >= 0 && k < rudp_list_packets(t, l)) {
                    list = l;
                    packet_extent(t, l, k, &off, &len);
                    h.flags |= F_DAT;
                    ++t->SendCurrent;
                    break;
                }
            }
        }
        // The FIN owns the last number before SendMore and rides on the final data packet if it
        // can. With data 100 to 102 and SendMore 104, sending 102 leaves SendCurrent at 103, so
        // the FIN goes along and SendCurrent becomes 104.
        if (t->bFinalSend && t->SendCurrent + 1 == t->SendMore) {
            h.flags |= F_FIN;
            ++t->SendCurrent;
        }
        // The more-flag asks the peer to acknowledge at once. The packet that empties the queue ends the
        // burst: without the flag the sender, with nothing left to send, would time out long before the
        // peer's acknowledgement timer (600 ms) fires. And until a round trip has been measured every
        // data packet asks, so that an acknowledgement lands one past a timed packet and gives the
        // first estimate: without one a lost packet waits 4 s, and a connection to 127.0.0.1 is given
        // up after two such waits.
        const bool drains = int32_t(t->SendMore - t->SendCurrent) <= (t->bFinalSend ? 1 : 0);
        if ((h.flags & F_DAT) && !(h.flags & F_FIN) && (drains || t->rtt.rtt_estimate < 0)) h.flags |= F_MF;
        // Only numbers sent for the first time are timed and restart the timer; an acknowledgement
        // of a repeated packet could belong to either copy.
        if (seq_lt(t->SendNext, t->SendCurrent)) {
            t->SendNext = t->SendCurrent;
            rtt_sample_start(t);
            rudp_reset_rexmt_timer(t);
        } else if (h.flags & F_DAT) {
            ++g_rudp.stats.nRetransmit;
        } else if (!(h.flags & (F_SYN | F_FIN))) {
            // A bare acknowledgement during a retransmission carries the newest number, since a
            // receiver ignores the window of a packet numbered below one it has already used.
            h.seq = t->SendNext;
        }
        h.window = t->RecvWindow;
        h.length = uint16_t(RUDP_HDR_LEN + len);
        rudp_put_header(b->header, h);
        b->list = list;
        b->serial = ++g_rudp.pkt_serial;
        if (list) ++sendlink(list)->nRefCount;
        ++t->nSendBlocksOut;
        if (TracelogOnFlag.load(std::memory_order_relaxed)) {
            TraceLogParams(TRACE_WINDOW, __LINE__, 5, t->SendUnacknowledged, t->SendCurrent, t->SendNext,
                           t->SendUnacknowledged + t->SendWindow, t->SendMore);
            TraceLogParams(TRACE_PKT_SENT, __LINE__, 5, t->rmtAddr, uint32_t(t->rmtPort),
                           htonl(load_be32(b->header)), htonl(h.seq), htonl(h.ack));
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(t->rmtAddr);
        to.sin_port = htons(t->rmtPort);
        const int rc =
            AsyncPacketSendTo(t->localPort, &to, b->header, RUDP_HDR_LEN, list, off, len, b, t->localAddr);
        // Takes back the block and its reference; the queue still holds its own. SendCurrent stays
        // advanced, so a numbered packet counts as lost on the way and is left to the
        // retransmission timer.
        if (rc != 0) {
            if (list) --sendlink(list)->nRefCount;
            for (ASYNCSENDBLOCK **pp = &t->pActiveBlocks; *pp; pp = &(*pp)->next)
                if (*pp == b) {
                    *pp = b->next;
                    break;
                }
            b->next = t->pAvailBlocks;
            t->pAvailBlocks = b;
            --t->nSendBlocksOut;
            RUDP_TEXT("AsyncSendTo() error: %u", uint32_t(-rc));
            break;
        }
    }
    t->bRecursion = 0;
    rudp_release(t);
}

// A datagram has left: the block is free again, the list's reference goes, and an action that waited
// for the sends to drain runs.
void rudp_send_complete(ASYNCSENDBLOCK *b) {
    TCB *t = b->tcb;
    rudp_hold(t);
    if (TracelogOnFlag.load(std::memory_order_relaxed)) TraceLogParam(TRACE_SEND_DONE, __LINE__, b->serial);
    for (ASYNCSENDBLOCK **pp = &t->pActiveBlocks; *pp; pp = &(*pp)->next)
        if (*pp == b) {
            *pp = b->next;
            break;
        }
    b->next = t->pAvailBlocks;
    t->pAvailBlocks = b;
    --t->nSendBlocksOut;
    SIODATALIST *l = b->list;
    b->list = nullptr;
    if (l) drop_list_ref(t, l, 0);
    // The completion callback may have freed the connection. A pending reset goes before a pending
    // termination.
    if (t->nSendBlocksOut == 0 && !t->bFreed) {
        if (t->bRstPending)
            rudp_reset(t, nullptr, 0);
        else if (t->SendTerminationRoutine)
            rudp_free_tcb(t, t->DisconnectError == SIO_ERR_TIMEOUT ? SIO_ERR_TIMEOUT : SIO_ERR_CLOSING);
    }
    rudp_release(t);
}

// A list completes when its last number is acknowledged: with Seq 100 and 3 packets, 102 is too
// early and 103 completes it.
void rudp_finish_sends(TCB *t) {
    if (seq_lt(t->SendCurrent, t->SendUnacknowledged)) t->SendCurrent = t->SendUnacknowledged;
    rtt_take_samples(t);
    while (SIODATALIST *l = t->pSendHead) {
        SENDLINK *lk = sendlink(l);
        if (int32_t(t->SendUnacknowledged - lk->Seq - rudp_list_packets(t, l)) < 0) break;
        t->pSendHead = lk->Next;
        if (!t->pSendHead) t->pSendTail = nullptr;
        drop_list_ref(t, l, 0);
        if (t->bFreed) return;
    }
}

// Reads one option in the form of TCP's maximum segment size: kind 2, length 4, big-endian value,
// so 02 04 03 E8 means 1000. The value can only lower the packet size, and never to 512 or less.
void rudp_process_options(TCB *t, const uint8_t *opt, uint32_t optlen) {
    if (optlen < 4 || opt[0] != 2 || opt[1] != 4) return;
    const uint32_t mss = load_be16(opt + 2);
    if (mss <= 512 || mss >= t->MaxPacketData) return;
    // Only while nothing queued has gone out: the peer's numbering must not change under it.
    if (t->pSendHead && seq_lt(sendlink(t->pSendHead)->Seq, t->SendNext)) {
        RUDP_TEXT("MSS %u ignored: data already sent", mss);
        return;
    }
    t->MaxPacketData = mss;
    renumber_queue(t);
}

// Returns 0 only for an acknowledgement of something never sent, which is answered with one of our
// own. An outdated acknowledgement changes nothing and returns 1.
int rudp_process_ack(TCB *t, UDP_PACKET *pkt, uint32_t datalen) {
    const RudpHeader &h = pkt->hdr;
    if (seq_lt(t->SendNext, h.ack)) {
        rudp_force_ack(t);
        return 0;
    }
    if (seq_lt(h.ack, t->SendUnacknowledged)) return 1;
    // A reordered older packet must not bring back an old window, so the update needs a newer
    // sequence number, or the same one with an acknowledgement at least as new.
    if (seq_lt(t->SendWL1, h.seq) || (h.seq == t->SendWL1 && !seq_lt(h.ack, t->SendWL2))) {
        t->SendWindow = h.window;
        t->SendWL1 = h.seq;
        t->SendWL2 = h.ack;
    }
    if (h.flags & F_MF) rudp_force_ack(t);
    const uint32_t optlen = (h.flags & F_DAT) ? 0 : pkt->nBytes - RUDP_HDR_LEN;
    if (h.ack != t->SendUnacknowledged) {
        if (t->nDupAckCounter < 4 || !seq_lt(h.ack, t->recover))
            t->nDupAckCounter = 0;
        else
            t->SendCurrent = h.ack;  // partial acknowledgement in fast recovery: next hole goes out
        t->bMoreFlagSent = 0;
        // The window grows only while there is data to fill it. Below ssthresh each advancing
        // acknowledgement adds 1; above it, a window of 8 needs 8 of them to reach 9.
        const uint32_t lim = std::min(t->SendWindow, std::min(t->cwnd_max, t->SendMore - h.ack));
        if (t->cwnd < lim) {
            if (t->cwnd < t->ssthresh) {
                ++t->cwnd;
            } else if (++t->cwnd_denom >= t->cwnd) {
                ++t->cwnd;
                t->cwnd_denom = 0;
                RUDP_TEXT("CWND INCR: %u", t->cwnd);
            }
        }
        t->SendUnacknowledged = h.ack;
        if (seq_lt(t->SendCurrent, t->SendUnacknowledged)) t->SendCurrent = t->SendUnacknowledged;
        rudp_reset_rexmt_timer(t);
        rudp_finish_sends(t);
        if (t->bFreed) return 1;
    } else if (datalen == 0 && optlen == 0 && h.ack != t->SendNext) {
        ++t->nDupAckCounter;
        RUDP_TEXT("DUP ACK %u", h.ack);
        // Tested for equality, so one loss starts this once. A flight of 20 gives ssthresh 15,
        // milder than the half after a timeout. recover marks where the recovery ends.
        if (t->nDupAckCounter == 4) {
            const uint32_t flight = t->SendNext - t->SendUnacknowledged;
            t->ssthresh = std::max(flight / 2 + flight / 4, 2u);
            if (t->cwnd > 10000) t->cwnd_max = t->cwnd - 1;
            t->recover = t->SendNext;
            t->SendCurrent = t->SendUnacknowledged;
            t->cwnd = 1;
            t->cwnd_denom = 0;
            rudp_reset_rexmt_timer(t);
            t->bMoreFlagSent = 0;
            RUDP_TEXT("FAST RETRANSMIT SSTHRESH: %u", t->ssthresh);
        }
    }
    if (optlen) rudp_process_options(t, pkt->buf + RUDP_HDR_LEN, optlen);
    return 1;
}

namespace {

// The list and its single element live inside the packet, so the user receives the buffer without
// a copy, and the packet stays in OutstandingReceives until it is given back. The callback must
// come last, as the user may return the packet within it.
void deliver(TCB *t, UDP_PACKET *p, uint32_t datalen) {
    SIODATALIST_Initialize(&p->list);
    p->list.bFree = 0;
    p->elem = SIODATALISTELEMENT{datalen, p->buf + RUDP_HDR_LEN, nullptr, 0};
    p->list.Head = p->list.Tail = &p->elem;
    p->list.nSegments = 1;
    p->list.nTotSize = datalen;
    p->Signature = PKT_SIG_DELIVERED;
    p->Parent = t;
    p->Next = t->OutstandingReceives;
    t->OutstandingReceives = p;
    ++t->nOutstandingRecv;
    t->nPktAllocation += p->nBytes;
    RUDP_TEXT("pkt alloc %lu", static_cast<unsigned long>(t->nPktAllocation));
    ++g_rudp.held_packets;
    SIORECVINFO ri{0, t->handle, &p->list, t->pTag};
    rudp_call_user(t, SIO_EVENT_RECV, &ri);
}

uint32_t data_len(const UDP_PACKET *p) {
    return (p->hdr.flags & F_DAT) ? p->nBytes - RUDP_HDR_LEN : 0;
}

}  // namespace

// Takes over the packet. With RecvNext 10 and 11, 12 and 14 waiting, the arrival of 10 delivers
// 10, 11 and 12 and leaves 14 in the queue with RecvNext 13.
int rudp_receive_data(TCB *t, UDP_PACKET *pkt, uint32_t seq, uint32_t datalen) {
    add64(&g_rudp.stats.nDataRecvLow, &g_rudp.stats.nDataRecvHigh, datalen);
    if (seq != t->RecvNext) {
        ++g_rudp.stats.nOutOfOrder;
        RUDP_TEXT("out of order seq %u", seq);
        pkt->hdr.seq = seq;
        UDP_PACKET **pp = &t->out_of_order_queue;
        while (*pp && seq_lt((*pp)->hdr.seq, seq)) pp = &(*pp)->Next;
        if (*pp && (*pp)->hdr.seq == seq) {  // a copy we hold already
            UDP_PACKET *old = *pp;
            pkt->Next = old->Next;
            *pp = pkt;
            rudp_packet_free(old);
        } else {
            pkt->Next = *pp;
            *pp = pkt;
        }
        // Each packet beyond a gap triggers a repeated acknowledgement, which the sender counts
        // towards its fast retransmit.
        t->bSendFastRetransmitAck = 1;
        return 1;
    }
    // Advanced before the callback, so that an acknowledgement sent from inside it covers this
    // packet.
    ++t->RecvNext;
    deliver(t, pkt, datalen);
    bool more = false;
    while (!t->bFreed && t->State != ST_CLOSED && t->out_of_order_queue) {
        UDP_PACKET *q = t->out_of_order_queue;
        if (seq_lt(q->hdr.seq, t->RecvNext)) {  // stale
            t->out_of_order_queue = q->Next;
            rudp_packet_free(q);
            continue;
        }
        if (q->hdr.seq != t->RecvNext) break;
        t->out_of_order_queue = q->Next;
        ++t->RecvNext;
        more = true;
        deliver(t, q, data_len(q));
    }
    if (t->bFreed) return 1;
    // A filled gap is acknowledged at once so the sender can leave its recovery. Otherwise
    // acknowledgements are saved up, and the timer runs from the first unacknowledged packet.
    if (more) {
        rudp_force_ack(t);
    } else {
        ++t->nCumulativeAck;
        if (t->nCumulativeAckTimeout == 0) t->nCumulativeAckTimeout = g_rudp.tuning.CumulativeAckTimeout;
    }
    return 1;
}

// Works on a held snapshot, because callbacks may unlink or free connections during the walk. The
// second loop releases every hold, even when shutdown begins halfway.
void rudp_timer_tick() {
    RudpCrit cs(0);
    std::vector<TCB *> blocks;
    for (TCB *t = g_rudp.ActiveTcb; t; t = t->next) {
        rudp_hold(t);
        blocks.push_back(t);
    }
    for (TCB *t : blocks) {
        if (!t->bFreed && !g_rudp.shutting_down.load()) timer_walk_one(t);
        rudp_release(t);
    }
    rudp_log_refusals(false);
    // Raised after the walk, so whoever sees the new count knows the tick's work is done.
    g_rudp_ticks.fetch_add(1);
}

// Returns 0 or the negative error code of the failed thread start. The new thread waits for the
// mutex until this function leaves.
int rudp_start_timer() {
    std::lock_guard<std::mutex> g(g_timer.m);
    g_timer.stop = false;
    g_timer.done = false;
    try {
        g_timer.th = std::thread(timer_main, bv_mono_us());
    } catch (const std::system_error &e) {
        return -e.code().value();
    }
    return 0;
}

// Needs a timer that did start: only timer_main sets done, and the wait has no other end. For the
// same reason it must not be called on the timer thread itself.
void rudp_stop_timer() {
    std::unique_lock<std::mutex> lk(g_timer.m);
    g_timer.stop = true;
    g_timer.cv.notify_all();
    // 20 ms steps; the thread's own notification ends each step early.
    while (!g_timer.done) bv_cond_wait_until(g_timer.cv, lk, bv_mono_us() + RUDP_TICK_MS * 1000);
    lk.unlock();
    if (g_timer.th.joinable()) g_timer.th.join();
}

void SANiiiOSetRudpParams(const RUDP_PARAMS *p) {
    SioCritsec cs;
    RudpTuning &tu = g_rudp.tuning;
    // A time below one tick would stop its timer (0 means stopped); the window field has 16 bits;
    // a datagram must fit the receive buffer; packets of 0 bytes or acknowledgements after 0 packets
    // would make the send routine spin.
    auto ticks = [](uint32_t ms) { return std::max(ms / RUDP_TICK_MS, 1u); };
    if (p->MaxPacketData != RUDP_KEEP) tu.MaxPacketData = std::clamp(p->MaxPacketData, 1u, RUDP_MAX_DATA);
    if (p->MaxCumulativeAck != RUDP_KEEP) tu.MaxCumulativeAck = std::max(p->MaxCumulativeAck, 1u);
    if (p->CumulativeAckTimeout != RUDP_KEEP) tu.CumulativeAckTimeout = ticks(p->CumulativeAckTimeout);
    if (p->WindowSize != RUDP_KEEP) tu.WindowSize = std::min(p->WindowSize, 65535u);
    if (p->Rto != RUDP_KEEP) tu.Rto = ticks(p->Rto);
    if (p->RtoMax != RUDP_KEEP) tu.RtoMax = ticks(p->RtoMax);
}

void SANiiiOGetRudpParams(RUDP_PARAMS *p) {
    SioCritsec cs;
    const RudpTuning &tu = g_rudp.tuning;
    *p = RUDP_PARAMS{tu.MaxPacketData,           tu.MaxCumulativeAck, tu.CumulativeAckTimeout * RUDP_TICK_MS,
                     tu.WindowSize,              tu.Rto * RUDP_TICK_MS, tu.RtoMax * RUDP_TICK_MS};
}

int SANiiiOGetStatistics(void *buffer, uint32_t *length) {
    // The buffer is not touched here, so a caller can pass length 0 to learn the size.
    if (*length < sizeof(RUDP_STATS)) {
        *length = sizeof(RUDP_STATS);
        return SIO_ERR_BUFFER_SMALL;
    }
    SioCritsec cs;
    const RUDP_STATS &s = g_rudp.stats;
    const uint32_t words[15] = {uint32_t(sizeof(RUDP_STATS)),
                                s.nPktRcv,
                                s.nPktSent,
                                s.nReject,
                                s.nRetransmit,
                                s.nOutOfOrder,
                                s.nDataSentLow,
                                s.nDataSentHigh,
                                s.nDataRecvLow,
                                s.nDataRecvHigh,
                                s.nSendErrorImmmed,
                                s.nSendErrorFinal,
                                s.nUdpFragReject,
                                s.nPktDropMem,
                                s.nPktDropMisc};
    auto *out = static_cast<uint8_t *>(buffer);
    for (int i = 0; i < 15; ++i) memcpy(out + 4 * i, &words[i], 4);
    *length = sizeof(RUDP_STATS);
    return 0;
}

// Start with handle 0xFFFFFFFF and pass the structure back for the next entry. The lock is held
// per call, so a connection that vanishes in between ends the walk early, with the same 0 as the
// normal end. On 0 the structure is unchanged.
int SANiiiOGetNextRudpConnection(RUDP_NETSTAT *st) {
    SioCritsec cs;
    TCB *t = g_rudp.ActiveTcb;
    if (st->Handle != 0xFFFFFFFFu) {
        while (t && t->handle != st->Handle) t = t->next;
        if (t == nullptr) return 0;
        t = t->next;
    }
    if (t == nullptr) return 0;
    RUDP_NETSTAT n{};
    n.structSize = sizeof(RUDP_NETSTAT);
    n.Handle = t->handle;
    n.localAddress = t->localAddr;
    n.remoteAddress = t->rmtAddr;
    n.localPort = t->localPort;
    n.remotePort = t->rmtPort;
    n.state = t->State;
    n.ssthresh = t->ssthresh;
    n.cwnd = t->cwnd;
    n.rtt = t->rtt.rtt_estimate;
    n.outstanding = t->nOutstandingRecv;
    *st = n;
    return 1;
}

// The counting and sending code reads both kinds of list through the plain types, so changing
// either layout would break it.
static_assert(offsetof(packetized_list, Head) == offsetof(SIODATALIST, Head) &&
                  offsetof(packetized_list, packetized_list_signature) == offsetof(SIODATALIST, bFree),
              "a packetized list reads as a plain list up to Tail");
static_assert(offsetof(packetized_element, data) == offsetof(SIODATALISTELEMENT, pSegment) &&
                  offsetof(packetized_element, next) == offsetof(SIODATALISTELEMENT, Next),
              "a packetized element reads as a plain element");
