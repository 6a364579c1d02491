// The layer's common entry points: start-up, shutdown, tuning and statistics.
#include <cstring>
#include <vector>

#include "bvntrace.h"
#include "memmgr.h"
#include "sanrpc_int.h"
#include "sio_critsec.h"

SanrpcGlobals g_sanrpc;

namespace {

// Splits a counter into the two words of the record: 0x100000002 becomes low 2, high 1.
void put_u64(uint32_t *low, uint32_t *high, uint64_t v) {
    *low = uint32_t(v);
    *high = uint32_t(v >> 32);
}

}  // namespace

// The link is cleared first because the list may become the tail, and a null link is what ends the
// chain. With A being worked on, B and C are queued as Head = B, B linked to C, Tail = C, and
// sanrpc_backlog_next then hands out B, C and null.
bool sanrpc_backlog_enter(RecvBacklog *b, SIODATALIST *list) {
    list->userdefined[0] = nullptr;
    if (!b->bBusy) {
        b->bBusy = 1;
        return true;
    }
    if (b->Tail)
        b->Tail->userdefined[0] = list;
    else
        b->Head = list;
    b->Tail = list;
    return false;
}

SIODATALIST *sanrpc_backlog_next(RecvBacklog *b) {
    SIODATALIST *l = b->Head;
    // The path stays busy while lists are handed out, so one that arrives meanwhile queues behind
    // them. Only the null answer frees it; a caller that stops earlier would leave all later lists
    // waiting.
    if (l == nullptr) {
        b->bBusy = 0;
        return nullptr;
    }
    b->Head = static_cast<SIODATALIST *>(l->userdefined[0]);
    // A tail left behind would make the next arrival link itself to a list that was already handed
    // out.
    if (b->Head == nullptr) b->Tail = nullptr;
    return l;
}

void sanrpc_backlog_drop(RecvBacklog *b) {
    while (SIODATALIST *l = b->Head) {
        // The link lives in the list itself, so it is read before the list is given back.
        b->Head = static_cast<SIODATALIST *>(l->userdefined[0]);
        SANiiiOFreeRecvBuffer(l);
    }
    b->Tail = nullptr;
}

int SANRPC_Init() {
    const int rc = SANiiiOInit();
    // A transport that already runs is no failure: the client side is still started, and
    // SIO_ERR_ALREADY_INIT is returned if that succeeds.
    if (rc != 0 && rc != SIO_ERR_ALREADY_INIT) return rc;
    SioCritsec cs;
    const int made = sanrpc_client_start();
    return made != 0 ? made : rc;
}

int SANRPC_Init_Server() {
    const int rc = SANiiiOInit();
    if (rc != 0 && rc != SIO_ERR_ALREADY_INIT) {
        tlog_msg(0, "SANRPC_Init_Server, transport did not start: %d", rc);
        return 0;
    }
    SioCritsec cs;
    // Done once. The flag is set last, after both pools exist, so a repeated call leaves the
    // server's state alone.
    if (!g_sanrpc.initialized.load()) {
        sanrpc_server_reset();
        g_sanrpc.svc_reqs = qln_create_objectlist("sanrpc_svcreq", int(sizeof(SvcReq)), 0, QLN_NO_LIMIT);
        if (g_sanrpc.svc_reqs == nullptr ||
            !qlncoll_new(&g_sanrpc.svc_conns, "sanrpc_svcconn", int(sizeof(SvcConn)), 0, QLN_NO_LIMIT)) {
            tlog_msg(0, "SANRPC_Init_Server, no memory for the server pools");
            // The first pool may exist without the second here, so the freeing has to cope with a
            // half-built state.
            sanrpc_server_free_all();
            return 0;
        }
        g_sanrpc.initialized = 1;
    }
    if (sanrpc_client_start() != 0) tlog_msg(0, "SANRPC_Init_Server, no memory for the client pools");
    return 0;
}

// With a callback, only the connections using it are disconnected and the layer keeps running;
// with null the whole layer goes down.
int SANRPC_Shutdown(SANRPC_CALLBACK callback) {
    if (callback != nullptr) {
        // One connection after another; the waits need the critical section free.
        std::vector<SANRPC_HANDLE> tried;
        for (;;) {
            SIO_HANDLE th = 0;
            {
                SioCritsec cs;
                if (!g_sanrpc.client_ready.load()) break;
                // The search starts over each round, since records may vanish while the critical
                // section is free. Handles already tried are remembered by value, so none is
                // picked twice.
                for (auto *c = static_cast<ClntConn *>(qlncoll_getnextkey(&g_sanrpc.clnt_conns, 0)); c;
                     c = static_cast<ClntConn *>(qlncoll_getnextkey(&g_sanrpc.clnt_conns, c->hConn))) {
                    if (c->Callback != callback || c->bDisconnected) continue;
                    bool seen = false;
                    for (SANRPC_HANDLE h : tried) seen = seen || h == c->hConn;
                    if (seen) continue;
                    tried.push_back(c->hConn);
                    // Copied out, because the record must not be used once the critical section is
                    // left.
                    th = c->hTransport;
                    break;
                }
            }
            if (th == 0 || SANiiiODisconnectWait(th, 1, 1000) != 0) break;
        }
        return 0;
    }
    const int rc = SANiiiOShutdown();
    // Nothing has been freed yet, so after an error such as held buffers the caller can simply try
    // again.
    if (rc != 0) return rc;
    SioCritsec cs;
    // Server records first: their requests may still refer to lists of loopback calls.
    sanrpc_server_free_all();
    sanrpc_client_free_all();
    SIODATALIST_shutdown();
    g_sanrpc.initialized = 0;
    g_sanrpc.calls = g_sanrpc.replies = g_sanrpc.call_bytes = g_sanrpc.reply_bytes = 0;
    return 0;
}

int SANRPCSetParams(const SANRPC_PARAMS *params) {
    if (params == nullptr) return SANRPC_ERR_INVALID;
    // -1 becomes RUDP_KEEP: {4000, -1, -1, -1, -1, -1} changes the packet size alone.
    auto v = [](int32_t x) { return x == -1 ? RUDP_KEEP : uint32_t(x); };
    const RUDP_PARAMS p{v(params->MaxPacketData),
                        v(params->MaxCumulativeAck),
                        v(params->CumulativeAckTimeout),
                        v(params->WindowSize),
                        v(params->Rto),
                        v(params->RtoMax)};
    SANiiiOSetRudpParams(&p);
    return 0;
}

int SANRPCGetStatistics(void *buffer, uint32_t *length) {
    if (length == nullptr) return SANRPC_ERR_INVALID;
    // The needed size is handed back and the buffer is not touched, so a caller can ask for the
    // size first.
    if (*length < SANRPC_STATS_SIZE) {
        *length = SANRPC_STATS_SIZE;
        return SANRPC_ERR_NOMEM;
    }
    RpcStats s{};
    {
        // Holding the critical section makes the four counters belong to the same moment.
        SioCritsec cs;
        put_u64(&s.CallsSentLow, &s.CallsSentHigh, g_sanrpc.calls);
        put_u64(&s.RepliesLow, &s.RepliesHigh, g_sanrpc.replies);
        put_u64(&s.CallBytesLow, &s.CallBytesHigh, g_sanrpc.call_bytes);
        put_u64(&s.ReplyBytesLow, &s.ReplyBytesHigh, g_sanrpc.reply_bytes);
    }
    auto *out = static_cast<uint8_t *>(buffer);
    const uint32_t head[3] = {SANRPC_STATS_SIZE, 16, 120};
    // These are 12 bytes, and the counters start at 16; bytes 12 to 15 keep what the caller had
    // there.
    memcpy(out, head, sizeof head);
    memcpy(out + 16, &s, sizeof s);
    uint32_t rlen = sizeof(RUDP_STATS);
    // Without figures from the transport its part is zeroed, so the caller finds no leftovers, and
    // the RPC counters are still delivered.
    if (SANiiiOGetStatistics(out + 120, &rlen) != 0) memset(out + 120, 0, sizeof(RUDP_STATS));
    *length = SANRPC_STATS_SIZE;
    return 0;
}
