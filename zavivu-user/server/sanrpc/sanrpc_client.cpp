// The SAN RPC client: connection and call records, sending calls, and the resumable parsing of
// replies.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "bv_byteorder.h"
#include "memmgr.h"
#include "sanrpc_int.h"
#include "sio_critsec.h"

namespace {

// Each connection numbers its calls from here; replies are matched within one connection, so equal
// XIDs on two connections do not clash.
constexpr uint32_t kFirstXID = 0x53535353;

// Steps of a reply's header.
enum : int {
    // An accepted reply runs from S_XID through the verifier and S_ACCEPT_STAT to S_RESULTS; a
    // rejected one branches from S_REPLY_STAT to S_REJECT_STAT. S_XID is also the resting step
    // between replies.
    S_XID = 0,
    S_DIRECTION,
    S_REPLY_STAT,
    S_VERF_FLAVOR,
    S_VERF_LEN,
    S_VERF_BODY,
    S_ACCEPT_STAT,
    S_RESULTS,
    S_REJECT_STAT,
};

// Takes no reference: the caller must hold the critical section, and must take a reference before
// anything that may run a callback. The last argument 0 only finds the record; conn_unref passes 1
// to remove it.
ClntConn *find_conn(SANRPC_HANDLE h) {
    if (!g_sanrpc.client_ready.load()) return nullptr;
    return static_cast<ClntConn *>(qlncoll_getkey_remove(&g_sanrpc.clnt_conns, h, 0));
}

// The transport holds one reference until the connection ends, a locked argument stream one, and
// each call two. Short extra holds cover code that may run callbacks.
void conn_ref(ClntConn *c) {
    ++c->nRef;
}

// At the last reference the record goes, and then the callback hears of it.
void conn_unref(ClntConn *c) {
    if (--c->nRef > 0) return;
    // Copied out now, because the record is gone by the time the callback runs.
    SANRPC_DISCONN d{c->DisconnectError, c->hConn, c->bDisconnectCalled, c->pTag};
    SANRPC_CALLBACK cb = c->bNoDisconnectEvent ? nullptr : c->Callback;
    sanrpc_backlog_drop(&c->Backlog);
    XDRPUT_Destroy(&c->Args);
    sanrpc_auth_clnt_free(c);
    qlncoll_getkey_remove(&g_sanrpc.clnt_conns, c->hConn, 1);
    if (cb) cb(SANRPC_DISCONNECTED, &d);
}

// The flag makes this work once, whether a failed create, a failed connect or a disconnect gets
// here.
void drop_transport_ref(ClntConn *c) {
    if (!c->bTransportRef) return;
    c->bTransportRef = 0;
    conn_unref(c);
}

ClntReq *req_new(ClntConn *c) {
    auto *r = static_cast<ClntReq *>(qln_objectlist_alloc(g_sanrpc.clnt_reqs));
    if (r == nullptr) return nullptr;
    XDRMEMBUF_Init(&r->Header, r->HeaderBuf, kCallHeaderRoom);
    XDRPUT_Initialize(&r->Args);
    r->Conn = c;
    // One reference is for the send, dropped when the transport is done with it, and one for the
    // wait for a reply. Either may end first. Each is paired with a reference on the connection.
    r->nRef = 2;
    c->nRef += 2;
    return r;
}

// Drops one reference of the call; with conn_too also the connection's reference that goes with
// each of the call's own two.
void req_release(ClntReq *r, bool conn_too) {
    // Read first, since the call's record may be freed before the connection is released.
    ClntConn *c = r->Conn;
    if (--r->nRef == 0) {
        XDRPUT_Destroy(&r->Args);
        qln_objectlist_free(g_sanrpc.clnt_reqs, r);
    }
    if (conn_too) conn_unref(c);
}

// Keeps calls in the order they were made, which is also the order sanrpc_client_send_queued sends
// them in.
void append_pending(ClntConn *c, ClntReq *r) {
    r->Next = nullptr;
    r->bPending = 1;
    (c->PendTail ? c->PendTail->Next : c->PendHead) = r;
    c->PendTail = r;
}

void remove_pending(ClntConn *c, ClntReq *r) {
    // The flag makes a second removal harmless, and tells callers whether the call's waiting
    // reference is still to be dropped.
    if (!r->bPending) return;
    r->bPending = 0;
    ClntReq *prev = nullptr;
    for (ClntReq *p = c->PendHead; p; prev = p, p = p->Next) {
        if (p != r) continue;
        (prev ? prev->Next : c->PendHead) = r->Next;
        // When the only call is removed, prev is null, so head and tail both become empty.
        if (c->PendTail == r) c->PendTail = prev;
        break;
    }
    r->Next = nullptr;
}

ClntReq *pending_xid(ClntConn *c, uint32_t xid) {
    for (ClntReq *p = c->PendHead; p; p = p->Next)
        if (p->XID == xid) return p;
    return nullptr;
}

// The caller must hold its own reference on the call, since the parser may cancel it or hang up.
// The parser may also change the tag, which is kept for later events.
XDRPARSE_RESULT invoke(ClntConn *c, ClntReq *r, int err, int status) {
    SANRPC_PARSE ps{err, c->hConn, r->pTag, r->XID, status, &c->Parser};
    const XDRPARSE_RESULT res = r->Parser(&ps);
    r->pTag = ps.pTag;
    return res;
}

void request_sent_event(ClntConn *c, ClntReq *r, int err) {
    if (r->bInternal || c->Callback == nullptr) return;
    SANRPC_SENT s{err, c->hConn, r->XID, r->pTag};
    c->Callback(SANRPC_REQUEST_SENT, &s);
}

// Ends a pending call: its parser hears err once, and a call that never reached the transport also
// gets its request-sent event with err.
void end_call(ClntConn *c, ClntReq *r, int err) {
    // A queued call goes from 2 references to 3 here, then loses the send's, the parser's and this
    // hold, and is freed. A call whose send is still under way keeps one reference until on_sent.
    ++r->nRef;
    // Off the list before the parser runs, so a parser that cancels by XID or tag cannot reach
    // this call again.
    remove_pending(c, r);
    const bool had_parser = r->Parser != nullptr;
    if (had_parser) {
        invoke(c, r, err, 0);
        r->Parser = nullptr;
    }
    if (!r->bSent) {
        r->bSent = 1;
        XDRPUT_Destroy(&r->Args);
        request_sent_event(c, r, err);
        req_release(r, true);
    }
    if (had_parser) req_release(r, true);
    req_release(r, false);
}

void end_all_pending(ClntConn *c, int err) {
    while (ClntReq *r = c->PendHead) end_call(c, r, err);
}

// The reply of the current call is over: the rest of its record is skipped.
void finish_reply(ClntConn *c) {
    ClntReq *r = c->pCurrent;
    c->pCurrent = nullptr;
    c->Step = S_XID;
    // The 4 is the record mark, which cbReplyLen leaves out.
    g_sanrpc.reply_bytes += uint64_t(c->Parser.cbReplyLen) + 4;
    XDRPARSE_done(&c->Parser);
    if (r == nullptr) return;
    // A call cancelled while its reply was being read has already lost its waiting reference in
    // end_call; only the hold taken at S_XID is left to drop.
    if (r->bPending) {
        remove_pending(c, r);
        r->Parser = nullptr;
        req_release(r, true);
    }
    req_release(r, false);  // the current call's own hold
}

// A reply that carries no results: the parser hears the status once and must accept it.
bool status_reply(ClntConn *c, int status) {
    ClntReq *r = c->pCurrent;
    bool ok = true;
    if (r->bPending && r->Parser) {
        ++r->nRef;
        const XDRPARSE_RESULT res = invoke(c, r, 0, status);
        // The result counts only while the call is still pending; a parser that cancelled its own
        // call is not taken as failing.
        if (res != XDRPARSE_COMPLETE && r->bPending) {
            SANRPC_TEXT("Parser returning error");
            ok = false;
        }
        req_release(r, false);
    }
    if (ok) finish_reply(c);
    return ok;
}

// Parses what the current piece holds; false when the connection must be hung up.
bool parse_piece(ClntConn *c) {
    XDRPARSER *p = &c->Parser;
    for (;;) {
        if (c->Step == S_RESULTS) {
            ClntReq *r = c->pCurrent;
            if (!r->bPending || r->Parser == nullptr) {  // cancelled meanwhile
                finish_reply(c);
                continue;
            }
            ++r->nRef;
            const XDRPARSE_RESULT res = invoke(c, r, 0, 0);
            // Tested after the parser ran, as it may have cancelled the call or hung up. In that
            // case its result is ignored and the rest of the reply is skipped.
            const bool still = r->bPending && r->Parser != nullptr;
            req_release(r, false);
            if (still && res == XDRPARSE_ERROR) return false;
            if (still && res == XDRPARSE_INCOMPLETE) return true;
            finish_reply(c);
            continue;
        }
        const XDRPARSE_RESULT res = c->Step == S_VERF_BODY ? XDRPARSE_getbytes(p, c->Verf, c->VerfLen)
                                                           : XDRPARSE_getlong(p, &c->HdrWord);
        if (res == XDRPARSE_INCOMPLETE) return true;
        if (res == XDRPARSE_ERROR) return false;
        const uint32_t v = c->HdrWord;
        switch (c->Step) {
            case S_XID: {
                ClntReq *r = pending_xid(c, v);
                // A late reply to a cancelled call ends up here. Its record is skipped and the
                // connection stays up.
                if (r == nullptr) {
                    SANRPC_TEXT("RPC XID %08X not found", v);
                    XDRPARSE_done(p);
                    break;
                }
                // This hold keeps the call alive as pCurrent even when it is cancelled halfway
                // through its reply.
                ++r->nRef;
                c->pCurrent = r;
                ++g_sanrpc.replies;
                c->Step = S_DIRECTION;
                break;
            }
            case S_DIRECTION:
                if (v != 1) {
                    SANRPC_TEXT("Error: RPC ReplyOne = %d", int(v));
                    return false;
                }
                c->Step = S_REPLY_STAT;
                break;
            case S_REPLY_STAT:
                // 0 is an accepted reply and 1 a denied one; no other value can be followed
                // further.
                if (v > 1) return false;
                c->Step = v == 0 ? S_VERF_FLAVOR : S_REJECT_STAT;
                break;
            case S_VERF_FLAVOR:
                c->VerfFlavor = v;
                c->Step = S_VERF_LEN;
                break;
            case S_VERF_LEN:
                c->VerfLen = v;
                // Checked before the body is read into Verf. The call fails with SANRPC_MALFORMED,
                // but the connection survives if the parser accepts that.
                if (v > kMaxVerifier) {
                    if (!status_reply(c, SANRPC_MALFORMED)) return false;
                    break;
                }
                if (v != 0) {
                    c->Step = S_VERF_BODY;
                    break;
                }
                [[fallthrough]];
            case S_VERF_BODY:  // a keyed connection's reply was checked before it got here
                c->Step = S_ACCEPT_STAT;
                break;
            case S_ACCEPT_STAT:
                if (v == 0) {
                    c->Step = S_RESULTS;
                    break;
                }
                // The minimum is taken unsigned, so a word such as 0xFFFFFFFF becomes
                // SANRPC_SYSTEM_ERR instead of a negative status.
                if (!status_reply(c, int(std::min<uint32_t>(v, SANRPC_SYSTEM_ERR)))) return false;
                break;
            case S_REJECT_STAT:
                if (!status_reply(c, v ? SANRPC_AUTH_ERROR : SANRPC_RPC_MISMATCH)) return false;
                break;
            default:
                return false;
        }
    }
}

// Pending calls are not ended here but in on_disconnect; until then bBroken keeps further data
// from being parsed.
void hang_up(ClntConn *c) {
    c->bBroken = 1;
    if (!c->bDisconnected) SANiiiODisconnect(c->hTransport, 1);
}

// Each segment goes to the parser in the pieces the session hands out: whole, or cut at record
// boundaries, and on a keyed connection with each record's head held back until its MAC checked.
void parse_list(ClntConn *c, SIODATALIST *list) {
    bool ok = true;
    for (SIODATALISTELEMENT *e = list->Head; e && ok && !c->bDisconnected; e = e->Next) {
        auto *data = static_cast<uint8_t *>(e->pSegment);
        uint32_t left = e->nSize;
        // Tested for each piece, since a parser may disconnect while the segment still has bytes.
        while (left && ok && !c->bDisconnected && !c->bBroken) {
            const uint8_t *piece = nullptr;
            uint32_t len = 0;
            const uint32_t took = sanrpc_auth_clnt_take(c, data, left, &piece, &len);
            // Nothing taken means the session rejected the data, and the connection is hung up.
            // Bytes taken without a piece are only being held back, so the loop goes on.
            if (took == 0) {
                ok = false;
                break;
            }
            data += took;
            left -= took;
            if (piece == nullptr) continue;
            XDRPARSE_NewBuffer(&c->Parser, piece, len);
            ok = parse_piece(c);
        }
    }
    // Freed on every way out of the loop; the parser has read from these segments directly, so
    // this must come after it.
    SANiiiOFreeRecvBuffer(list);
    if (!ok) {
        SANRPC_TEXT("Client reply unreadable, hanging up Handle %u", unsigned(c->hConn));
        hang_up(c);
    }
}

void on_connect(ClntConn *c, SIOCONNINFO *i) {
    if (c->bDisconnected) return;
    if (i->errNo == 0) SANiiiOSetRecvMode(c->hTransport, 1);
    SANRPC_CONN ci{};
    ci.errNo = i->errNo;
    ci.hConn = c->hConn;
    ci.pConnTag = c->pTag;
    ci.saRemote = c->saServer;
    ci.ClientXDR = &c->Args;
    // The callback may disconnect, and that could drop the last reference while c is still in use
    // below.
    conn_ref(c);
    if (c->Callback) c->Callback(SANRPC_CONNECTED, &ci);
    c->pTag = ci.pConnTag;
    if (i->errNo == 0) {
        c->bConnected = 1;
    } else {
        // A failed connect: nothing follows it from the transport, and no event 6 from us.
        c->bDisconnected = 1;
        c->DisconnectError = i->errNo;
        c->bNoDisconnectEvent = 1;
        // Calls made before the connect completed are waiting in the list and fail now, since no
        // disconnect event will come to end them.
        end_all_pending(c, SIO_ERR_CLOSING);
        drop_transport_ref(c);
    }
    conn_unref(c);
}

void on_sent(SIOSENDINFO *i) {
    auto *r = static_cast<ClntReq *>(i->pTag);
    if (r == nullptr) return;
    ClntConn *c = r->Conn;
    // The transport may read the arguments until this event, so they are freed here and not when
    // SANiiiOSend returns.
    XDRPUT_Destroy(&r->Args);
    r->bSendDone = 1;
    request_sent_event(c, r, i->errNo);
    req_release(r, true);
}

void on_recv(ClntConn *c, SIORECVINFO *i) {
    SIODATALIST *list = i->pDataList;
    if (i->errNo != 0 || list == nullptr) {
        if (list) SANiiiOFreeRecvBuffer(list);
        // With SIO_ERR_CLOSING the connection is already on its way down, so there is nothing to
        // hang up.
        if (i->errNo != SIO_ERR_CLOSING) hang_up(c);
        return;
    }
    if (c->bDisconnected || c->bBroken) {
        SANiiiOFreeRecvBuffer(list);
        return;
    }
    // Data that arrives while a parser is running is queued, and the loop of the outer call takes
    // it up. Parsing it here would mix two positions in the one Parser and Step.
    if (!sanrpc_backlog_enter(&c->Backlog, list)) return;
    conn_ref(c);
    for (SIODATALIST *l = list; l; l = sanrpc_backlog_next(&c->Backlog)) {
        if (c->bDisconnected || c->bBroken)
            SANiiiOFreeRecvBuffer(l);
        else
            parse_list(c, l);
    }
    // Calls held for the keys go out after the parsing loop, so that their callbacks do not run in
    // the middle of a reply.
    if (c->bQueuedMayGo) {
        c->bQueuedMayGo = 0;
        sanrpc_client_send_queued(c);
    }
    conn_unref(c);
}

void on_disconnect(ClntConn *c, SIODISCONNINFO *i) {
    SANRPC_TEXT("Client Disconnect from Handle %u", unsigned(c->hConn));
    conn_ref(c);
    // A connection already marked as ended keeps its first error.
    if (!c->bDisconnected) {
        c->bDisconnected = 1;
        c->DisconnectError = i->errNo;
        c->bDisconnectCalled = i->bDisconnectCalled;
    }
    end_all_pending(c, SIO_ERR_CLOSING);
    // When bBusy is set, on_recv is further up the stack and still uses pCurrent and the backlog;
    // it drops both itself once it sees bDisconnected.
    if (c->pCurrent && !c->Backlog.bBusy) {
        ClntReq *r = c->pCurrent;
        c->pCurrent = nullptr;
        c->Step = S_XID;
        req_release(r, false);
    }
    if (!c->Backlog.bBusy) sanrpc_backlog_drop(&c->Backlog);
    // Often the last reference but this call's own, so the disconnect event comes from the
    // conn_unref below, after every pending call has been ended.
    drop_transport_ref(c);
    conn_unref(c);
}

void clnt_event(int type, void *info) {
    switch (type) {
        case SIO_EVENT_CONNECT: {
            auto *i = static_cast<SIOCONNINFO *>(info);
            if (auto *c = static_cast<ClntConn *>(i->pTag)) on_connect(c, i);
            break;
        }
        case SIO_EVENT_SEND_DONE:
            on_sent(static_cast<SIOSENDINFO *>(info));
            break;
        case SIO_EVENT_RECV: {
            auto *i = static_cast<SIORECVINFO *>(info);
            if (auto *c = static_cast<ClntConn *>(i->pTag))
                on_recv(c, i);
            else if (i->pDataList)
                SANiiiOFreeRecvBuffer(i->pDataList);
            break;
        }
        case SIO_EVENT_DISCONNECT: {
            auto *i = static_cast<SIODISCONNINFO *>(info);
            if (auto *c = static_cast<ClntConn *>(i->pTag)) on_disconnect(c, i);
            break;
        }
        default:
            break;
    }
}

// Hands a built call to the transport, signed and enciphered when the session is keyed. A failure
// frees the call and is returned.
int send_call(ClntConn *c, ClntReq *r) {
    // Marked before sending, so that a callback during the send cannot have the call sent twice.
    r->bSent = 1;
    int rc = sanrpc_auth_clnt_seal(c, r);
    if (rc == 0) rc = SANiiiOSend(c->hTransport, &r->Args.List, r);  // r may be gone when this returns 0
    if (rc == 0) return 0;
    XDRPUT_Destroy(&r->Args);
    // Read before remove_pending clears it. No send-done event follows a failure, so the send's
    // reference goes here, and the waiting one too unless a cancel has already dropped it. A
    // caller that needs r afterwards must hold its own reference.
    const bool pending = r->bPending;
    remove_pending(c, r);
    req_release(r, true);
    if (pending) req_release(r, true);
    return rc;
}

// Moves the connection's argument stream into the call; an inline segment moves with its bytes.
void take_args(ClntConn *c, ClntReq *r) {
    memcpy(&r->Args, &c->Args, sizeof(XDRPUT));
    for (SIODATALISTELEMENT *e = r->Args.List.Head; e; e = e->Next)
        if (e->pSegment == c->Args.Inline) e->pSegment = r->Args.Inline;
    // Reset without destroying: the segments now belong to the call.
    XDRPUT_Initialize(&c->Args);
}

uint32_t written(const XDRPUT *x) {
    // Until the stream is sealed its bytes are counted in the inline buffer; afterwards the list
    // has the total.
    return x->bSealed ? x->List.nTotSize : x->nInline;
}

// Each failure before the call record exists destroys the argument stream, so the next call starts
// empty. A failure is returned and the parser does not hear of it.
int request(ClntConn *c, uint32_t procedure, void *tag, SANRPC_PARSER parser, uint32_t *xid) {
    if (c->bArgsLocked) {
        c->bArgsLocked = 0;
        conn_unref(c);  // the entry point's own reference keeps the record
    }
    if (parser == nullptr) {
        XDRPUT_Destroy(&c->Args);
        return SANRPC_ERR_INVALID;
    }
    if (c->bDisconnected) {
        XDRPUT_Destroy(&c->Args);
        return SIO_ERR_CLOSING;
    }
    // Added in 64 bits so that a huge argument size cannot wrap past the limit.
    if (uint64_t(written(&c->Args)) + kCallHeaderRoom > XDR_MAX_RECORD) {
        SANRPC_TEXT("Call of %u argument bytes too large", written(&c->Args));
        XDRPUT_Destroy(&c->Args);
        return SANRPC_ERR_INVALID;
    }
    ClntReq *r = req_new(c);
    if (r == nullptr) {
        XDRPUT_Destroy(&c->Args);
        return SANRPC_ERR_NOMEM;
    }
    take_args(c, r);
    // 0xFFFFFFFF is skipped: after 0xFFFFFFFE the next call gets 0, then 1.
    r->XID = c->NextXID == 0xFFFFFFFFu ? 0 : c->NextXID;
    c->NextXID = r->XID + 1;
    if (xid) *xid = r->XID;
    r->pTag = tag;
    r->Parser = parser;
    // Listed before it is sent, because the reply may arrive inside the send.
    append_pending(c, r);

    uint32_t program = c->Program, flavor = 0, length = 0;
    sanrpc_auth_clnt_credential(c, r, &program, &flavor, &length);
    static const uint8_t kZero[32] = {};
    XDRMEMBUF *h = &r->Header;
    // The words are the record mark (filled in below), the XID, 0 for a call, RPC version 2,
    // program, version, procedure, credential, and an empty verifier. A 16-byte credential makes
    // 36 + 16 + 8 = 60 bytes; its body stays zero for now.
    bool ok = XDRMEMBUF_putlong(h, 0) && XDRMEMBUF_putlong(h, r->XID) && XDRMEMBUF_putlong(h, 0) &&
              XDRMEMBUF_putlong(h, 2) && XDRMEMBUF_putlong(h, program) && XDRMEMBUF_putlong(h, c->Version) &&
              XDRMEMBUF_putlong(h, procedure) && XDRMEMBUF_putlong(h, flavor) &&
              XDRMEMBUF_putlong(h, length) && length <= sizeof kZero &&
              XDRMEMBUF_putbytes(h, length, kZero) && XDRMEMBUF_putlong(h, 0) && XDRMEMBUF_putlong(h, 0);
    XDRPUT *a = &r->Args;
    // A write into the stream that failed earlier shows up here through bError.
    ok = ok && !a->bError && XDRPUT_SealBuffer(a);
    // Without SANRPCClientEndSignature all arguments count as signed: 100 argument bytes and a
    // 60-byte header give a signed length of 160.
    if (ok && !a->bEndSignature) a->nSignedLen = a->List.nTotSize;
    const uint32_t hlen = XDRMEMBUF_getsize(h);
    ok = ok && SIODATALIST_PrependSegment(&a->List, r->HeaderBuf, hlen, SIODATALIST_PAD) == 0;
    if (!ok) {
        remove_pending(c, r);
        // Two releases, one for each of the call's references: it will be neither sent nor
        // answered.
        req_release(r, true);
        req_release(r, true);
        return SANRPC_ERR_NOMEM;
    }
    a->nSignedLen += hlen;
    // The mark leaves out its own 4 bytes, so a 160-byte record is marked 156, as the last
    // fragment. It can be written only now that the total is known.
    store_be32(r->HeaderBuf, rpc_recmark(a->List.nTotSize - 4, true));
    ++g_sanrpc.calls;
    g_sanrpc.call_bytes += a->List.nTotSize;
    if (!sanrpc_auth_clnt_ready(c, r)) return 0;  // held until the session is keyed
    return send_call(c, r);
}

}  // namespace

ClntConn *sanrpc_client_conn(SANRPC_HANDLE h) {
    return find_conn(h);
}

// For callers already inside the critical section. The lock and its reference last until the next
// request() on the connection.
XDRPUT *sanrpc_client_lock_args(ClntConn *c) {
    if (c->bArgsLocked) return nullptr;
    c->bArgsLocked = 1;
    conn_ref(c);
    return &c->Args;
}

int sanrpc_client_call(ClntConn *c, uint32_t procedure, void *tag, SANRPC_PARSER parser, uint32_t *xid) {
    conn_ref(c);
    const int rc = request(c, procedure, tag, parser, xid);
    conn_unref(c);
    return rc;
}

int sanrpc_client_start() {
    if (g_sanrpc.client_ready.load()) return 0;
    if (!qlncoll_new(&g_sanrpc.clnt_conns, "sanrpc_clntconn", int(sizeof(ClntConn)), 0, QLN_NO_LIMIT))
        return SANRPC_ERR_NOMEM;
    g_sanrpc.clnt_reqs = qln_create_objectlist("sanrpc_clntreq", int(sizeof(ClntReq)), 0, QLN_NO_LIMIT);
    if (g_sanrpc.clnt_reqs == nullptr) {
        qln_destroy_objectlist(g_sanrpc.clnt_conns.objlist);
        qlncoll_init(&g_sanrpc.clnt_conns, nullptr);
        return SANRPC_ERR_NOMEM;
    }
    // Set last, since find_conn takes it as proof that the collection exists.
    g_sanrpc.client_ready = 1;
    return 0;
}

// At shutdown, after the transport is gone: what is left goes without events.
void sanrpc_client_free_all() {
    if (!g_sanrpc.client_ready.load()) return;
    // The records stay in the collection during the walk, so each one's handle can be used to find
    // the next.
    for (auto *c = static_cast<ClntConn *>(qlncoll_getnextkey(&g_sanrpc.clnt_conns, 0)); c;
         c = static_cast<ClntConn *>(qlncoll_getnextkey(&g_sanrpc.clnt_conns, c->hConn))) {
        for (ClntReq *r = c->PendHead; r; r = r->Next) XDRPUT_Destroy(&r->Args);
        // The current call may have been cancelled and be on no list, so its arguments are freed
        // separately.
        if (c->pCurrent) XDRPUT_Destroy(&c->pCurrent->Args);
        XDRPUT_Destroy(&c->Args);
        sanrpc_auth_clnt_free(c);
    }
    qln_destroy_objectlist(g_sanrpc.clnt_conns.objlist);
    qlncoll_init(&g_sanrpc.clnt_conns, nullptr);
    qln_destroy_objectlist(g_sanrpc.clnt_reqs);
    g_sanrpc.clnt_reqs = nullptr;
    g_sanrpc.client_ready = 0;
}

void sanrpc_client_send_queued(ClntConn *c) {
    for (;;) {
        // Starts from the head after each send, because callbacks may have changed the list.
        // send_call sets bSent, so each round gets one call further.
        ClntReq *r = c->PendHead;
        while (r && (r->bInternal || r->bSent)) r = r->Next;
        if (r == nullptr) return;
        // send_call drops the call's own references when it fails; this one keeps it alive for the
        // two notices below.
        ++r->nRef;
        const int rc = send_call(c, r);
        if (rc != 0) {
            request_sent_event(c, r, rc);
            if (r->Parser) invoke(c, r, rc, 0);
            r->Parser = nullptr;
        }
        req_release(r, false);
    }
}

int SANRPCClientCreateEx(int protocol, const sockaddr_in *server, SANRPC_HANDLE *handle, uint32_t program,
                         uint32_t version, SANRPC_CALLBACK callback, void *tag, XDRPUT **stream) {
    if (server == nullptr || handle == nullptr) return SANRPC_ERR_INVALID;
    SioCritsec cs;
    *handle = 0;
    if (stream) *stream = nullptr;
    if (!g_sanrpc.client_ready.load()) return SANRPC_ERR_NOT_INIT;
    const SANRPC_HANDLE h = sanrpc_next_handle(&g_sanrpc.clnt_conns, &g_sanrpc.next_clnt);
    auto *c = h ? static_cast<ClntConn *>(qlncoll_newkey(&g_sanrpc.clnt_conns, h)) : nullptr;
    if (c == nullptr) return SANRPC_ERR_NOMEM;
    c->saServer = *server;
    c->Program = program;
    c->Version = version;
    c->Callback = callback;
    c->pTag = tag;
    c->NextXID = kFirstXID;
    XDRPUT_Initialize(&c->Args);
    XDRPARSE_Initialize(&c->Parser);
    c->nRef = 2;  // the transport's, and this call's until it returns
    c->bTransportRef = 1;
    *handle = h;
    if (stream) *stream = &c->Args;
    // Connect events may arrive inside this call (a loopback server of this process).
    const int rc = SANiiiOConnectEx(protocol, server, &c->hTransport, clnt_event, c);
    if (rc != 0) {
        *handle = 0;
        if (stream) *stream = nullptr;
        c->bDisconnected = 1;
        // The caller learns of the failure from the return value, so no disconnect event is raised
        // as well.
        c->bNoDisconnectEvent = 1;
        drop_transport_ref(c);
    }
    conn_unref(c);
    return rc;
}

// Returns null for an unknown handle or while another call is being built. The lock is released by
// SANRPCClientRequest, and its reference keeps the stream valid if the connection ends in between.
XDRPUT *SANRPCClientBeginXDR(SANRPC_HANDLE handle) {
    SioCritsec cs;
    ClntConn *c = find_conn(handle);
    if (c == nullptr || c->bArgsLocked) return nullptr;
    c->bArgsLocked = 1;
    conn_ref(c);
    return &c->Args;
}

// Neither locks the stream nor holds the connection, so the pointer is good only as long as the
// record.
XDRPUT *SANRPCClientGetArgPtr(SANRPC_HANDLE handle) {
    SioCritsec cs;
    ClntConn *c = find_conn(handle);
    return c ? &c->Args : nullptr;
}

void SANRPCClientEndSignature(XDRPUT *stream) {
    if (stream == nullptr) return;
    SioCritsec cs;
    stream->bEndSignature = 1;
    // Arguments written after this stay outside the signed length: 24 bytes before the call and
    // 100 after it leave 24, to which request() adds the header.
    stream->nSignedLen = written(stream);
}

int SANRPCClientRequest(SANRPC_HANDLE handle, uint32_t procedure, void *tag, SANRPC_PARSER parser,
                        uint32_t *xid) {
    SioCritsec cs;
    ClntConn *c = find_conn(handle);
    if (c == nullptr) return SIO_ERR_BAD_HANDLE;
    conn_ref(c);
    const int rc = request(c, procedure, tag, parser, xid);
    conn_unref(c);
    return rc;
}

int SANRPCClientCancelByXID(SANRPC_HANDLE handle, uint32_t xid) {
    SioCritsec cs;
    ClntConn *c = find_conn(handle);
    if (c == nullptr) return 0;
    ClntReq *r = pending_xid(c, xid);
    if (r == nullptr || r->Parser == nullptr) return 0;
    conn_ref(c);
    // The parser hears SANRPC_ERR_CANCELLED before this returns. A reply that comes later finds no
    // such XID and is skipped.
    end_call(c, r, SANRPC_ERR_CANCELLED);
    conn_unref(c);
    return 1;
}

int SANRPCClientCancelByTag(SANRPC_HANDLE handle, void *tag) {
    SioCritsec cs;
    ClntConn *c = find_conn(handle);
    if (c == nullptr) return 0;
    conn_ref(c);
    int n = 0;
    // The search starts over after each cancel, since the parser just called may have changed the
    // list. The tag compared is the current one, which a parser may have replaced.
    for (;;) {
        ClntReq *r = c->PendHead;
        while (r && (r->pTag != tag || r->Parser == nullptr)) r = r->Next;
        if (r == nullptr) break;
        end_call(c, r, SANRPC_ERR_CANCELLED);
        ++n;
    }
    conn_unref(c);
    return n;
}

int SANRPCDisconnect(SANRPC_HANDLE handle, int bAbortive) {
    SioCritsec cs;
    ClntConn *c = find_conn(handle);
    // A transport handle is reused once its connection is gone: never pass on a stale one.
    if (c == nullptr || c->bDisconnected) return SIO_ERR_BAD_HANDLE;
    conn_ref(c);
    // Only asks the transport to close; pending calls end, and the callback is told, when the
    // disconnect event arrives.
    const int rc = SANiiiODisconnect(c->hTransport, bAbortive);
    conn_unref(c);
    return rc;
}

int SANRPCCancelConnect(SANRPC_HANDLE handle) {
    SioCritsec cs;
    ClntConn *c = find_conn(handle);
    if (c == nullptr || c->bDisconnected) return SIO_ERR_BAD_HANDLE;
    conn_ref(c);
    const int rc = SANiiiOCancelConnect(c->hTransport);
    conn_unref(c);
    return rc;
}

int SANRPCClientGetTransportHandle(SANRPC_HANDLE handle) {
    SioCritsec cs;
    ClntConn *c = find_conn(handle);
    if (c == nullptr || c->bDisconnected) return SIO_ERR_BAD_HANDLE;
    return int(c->hTransport);
}

int SANRPCClientGetRemoteAddr(SANRPC_HANDLE handle, void *buffer, uint32_t *length) {
    // The caller's buffer size is checked before the handle. The address is the one given to
    // SANRPCClientCreateEx, so it can still be read after a disconnect while the record lasts.
    if (length == nullptr || *length < sizeof(sockaddr_in)) return -1;
    SioCritsec cs;
    ClntConn *c = find_conn(handle);
    if (c == nullptr) return SIO_ERR_BAD_HANDLE;
    memcpy(buffer, &c->saServer, sizeof(sockaddr_in));
    *length = sizeof(sockaddr_in);
    return 0;
}
