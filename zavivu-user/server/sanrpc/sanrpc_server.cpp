// The SAN RPC server: the program registry, connection and request records, assembly and dispatch
// of calls, and replies.
#include <arpa/inet.h>

#include <cstddef>
#include <cstring>
#include <unordered_set>

#include "bv_byteorder.h"
#include "memmgr.h"
#include "sanrpc_int.h"
#include "sio_critsec.h"

namespace {

// Dispatched requests not yet freed: a program's reply names its request by address, which is
// checked here before the record is read.
std::unordered_set<const SvcReq *> g_live;

// The stream is a member of the request record, so subtracting its offset gives the record. This
// holds only for streams handed out by req_new.
SvcReq *req_of(XDRSIO *xs) {
    return reinterpret_cast<SvcReq *>(reinterpret_cast<char *>(xs) - offsetof(SvcReq, In));
}
// This is address arithmetic alone and reads nothing, so SANRPCReply can look the result up in
// g_live before touching the memory.
SvcReq *req_of(PSANRPC_REQ req) {
    return reinterpret_cast<SvcReq *>(reinterpret_cast<char *>(req) - offsetof(SvcReq, Req));
}

// True once either side has ended the connection. From then on no record is dispatched and no
// reply is sent, though the record itself stays until finish_disconnect.
bool going_away(const SvcConn *c) {
    return c->bTransportGone || c->bDisconnectCalled;
}

// Null before initialization, for an unknown handle and for a connection already being torn down.
// The last argument 0 only looks up; finish_disconnect passes 1 to remove.
SvcConn *find_conn(SANRPC_HANDLE h) {
    if (!g_sanrpc.initialized.load()) return nullptr;
    auto *c = static_cast<SvcConn *>(qlncoll_getkey_remove(&g_sanrpc.svc_conns, h, 0));
    return c && !c->bFreed ? c : nullptr;
}

void finish_disconnect(SvcConn *c);

// The transport's end and the release of the last request can come in either order, so both paths
// call this and the later one finishes the connection.
void maybe_finish(SvcConn *c) {
    if (c->bTransportGone && c->nOutstanding == 0 && !c->bFreed) finish_disconnect(c);
}

// Counts the calls on the stack that still use c. While it is above zero, finish_disconnect
// postpones itself instead of freeing the record under them.
void enter(SvcConn *c) {
    ++c->nBusy;
}

// Only the outermost call runs a postponed disconnect: with nBusy at 2 the first leave just makes
// it 1. The record may be gone on return, so c must not be used after this.
void leave(SvcConn *c) {
    if (--c->nBusy > 0 || !c->bDiscDeferred) return;
    c->bDiscDeferred = 0;
    maybe_finish(c);
}

// Null when the pool has no record left. A new request is not outstanding yet, so until dispatch
// it belongs to pCurrent alone.
SvcReq *req_new(SvcConn *c) {
    auto *r = static_cast<SvcReq *>(qln_objectlist_alloc(g_sanrpc.svc_reqs));
    if (r == nullptr) return nullptr;
    XDRSIO_Initialize(&r->In, SANiiiOFreeRecvBuffer);
    XDRPUT_Initialize(&r->Out);
    r->Conn = c;
    return r;
}

// Gives back the request's lists and reply, and the record.
void req_free(SvcReq *r) {
    SvcConn *c = r->Conn;
    FreeReqData(&r->In);
    XDRPUT_Destroy(&r->Out);
    // Read now because the record goes back to the pool before the flag is needed for the last
    // time.
    const bool was_outstanding = r->bOutstanding;
    if (was_outstanding) {
        (r->Prev ? r->Prev->Next : c->OutHead) = r->Next;
        (r->Next ? r->Next->Prev : c->OutTail) = r->Prev;
        --c->nOutstanding;
        g_live.erase(r);
    }
    qln_objectlist_free(g_sanrpc.svc_reqs, r);
    // This may free the connection, so it comes last, and a caller that goes on using c must be
    // between enter and leave.
    if (was_outstanding) maybe_finish(c);
}

void abandon_current(SvcConn *c) {
    if (c->pCurrent == nullptr) return;
    SvcReq *r = req_of(c->pCurrent);
    // Cleared before the release so that nothing reached from req_free can find the half-assembled
    // record again.
    c->pCurrent = nullptr;
    req_free(r);
}

// The flag is set first because the transport can report the disconnect inside the call below, and
// because it makes the receive loop give back the remaining lists unread.
void hang_up(SvcConn *c) {
    c->bDisconnectCalled = 1;
    if (!c->bTransportGone) SANiiiODisconnect(c->hTransport, 1);
}

void finish_disconnect(SvcConn *c) {
    if (c->bFreed) return;
    // A caller further up the stack still uses c. The flag makes its leave try again.
    if (c->nBusy > 0) {
        SANRPC_TEXT("Disc. deferred due to Api");
        c->bDiscDeferred = 1;
        return;
    }
    abandon_current(c);
    sanrpc_backlog_drop(&c->Backlog);
    c->bFreed = 1;  // from here on the handle is unknown to every entry point
    // A program hears of the end only if it was told of the beginning; a connection that never
    // made a call to a registered program goes silently.
    if (c->bConnectDelivered && c->Callback) {
        SANRPC_DISCONN d{c->TransportError, c->hConn, c->bDisconnectCalled, c->pConnTag};
        c->Callback(SANRPC_DISCONNECTED, &d);
    }
    sanrpc_auth_svc_free(c);
    qlncoll_getkey_remove(&g_sanrpc.svc_conns, c->hConn, 1);
}

const SanrpcGlobals::Slot *find_program(uint32_t program) {
    for (const SanrpcGlobals::Slot *s = g_sanrpc.programs; s; s = s->next)
        if (s->program == program) return s;
    return nullptr;
}

// Appends at the tail, oldest first. The list, nOutstanding and g_live change together here and
// are undone together in req_free; the count is what keeps a connection alive after its transport
// has gone.
void make_outstanding(SvcConn *c, SvcReq *r) {
    r->bOutstanding = 1;
    r->Prev = c->OutTail;
    r->Next = nullptr;
    (c->OutTail ? c->OutTail->Next : c->OutHead) = r;
    c->OutTail = r;
    ++c->nOutstanding;
    g_live.insert(r);
}

// A complete record: the header is read within the record only; a short header hangs up, anything
// else that cannot be served is dropped without a reply.
void dispatch(SvcConn *c, SvcReq *r) {
    if (going_away(c)) {
        req_free(r);
        return;
    }
    uint32_t *w = r->Words;
    // The nine words are the record mark, XID, direction, RPC version, program, version,
    // procedure, and the credential's flavour and length.
    for (int i = 0; i < 9; ++i) {
        if (!XDR_getlong(&r->In, &w[i])) {
            SANRPC_TEXT("Bad stream, hanging up");
            req_free(r);
            hang_up(c);
            return;
        }
    }
    // The order of the tests matters: the credential's w[8] bytes must be consumed before the
    // verifier's flavour and length can be read, and skipping the verifier leaves the stream at
    // the first argument. A verifier claiming 40 bytes with 8 left fails at the last test.
    if (w[2] != 0 || w[3] != 2 || !sanrpc_auth_svc_credential(c, r, w[7], w[8]) ||
        !XDR_getlong(&r->In, &w[9]) || !XDR_getlong(&r->In, &w[10]) ||
        !XDR_getbytes(&r->In, w[10], nullptr)) {
        SANRPC_TEXT("Dropped XID %08X", w[1]);
        req_free(r);
        return;
    }
    SANRPC_REQ &q = r->Req;
    q.hConn = c->hConn;
    q.pConnTag = c->pConnTag;
    q.Program = w[4];
    q.Version = w[5];
    q.Procedure = w[6];
    q.XID = w[1];
    q.XDR_Args = &r->In;
    q.XDR_Reply = &r->Out;
    // Must precede every reply and callback below, since a program may answer inside its callback
    // and SANRPCReply accepts only requests found in g_live.
    make_outstanding(c, r);
    SANRPC_TEXT("Received XID %08X", q.XID);

    // Served here before the registry is consulted, so these calls neither bind the connection to
    // a program nor produce a connect event.
    if (q.Program == SANAUTH_PROGRAM) {
        sanrpc_auth_svc_serve(c, r);
        return;
    }
    const SanrpcGlobals::Slot *s = find_program(q.Program);
    // The first registered program called owns the connection. Once it is bound to 0x20005001, a
    // call to 0x20005002 is refused even if that program is registered too. A program that stopped
    // listening is refused here as well.
    if (s == nullptr || (c->Program != 0 && c->Program != q.Program)) {
        SANRPC_TEXT("No program %08X", q.Program);
        // The program never saw this request, so on_sent must not report its reply as sent.
        r->bInternal = 1;
        sanrpc_reply(r, SANRPC_PROG_UNAVAIL, nullptr);
        return;
    }
    // The callback is copied, so later events do not depend on the registry slot, which may be
    // given to another program.
    if (c->Program == 0) {
        c->Program = s->program;
        c->Callback = s->callback;
    }
    if (!c->bConnectDelivered) {
        const bool keyed = c->Session.KeyState == 1;
        SANRPC_CONN ci{};
        ci.hConn = c->hConn;
        ci.pConnTag = c->pConnTag;
        ci.saRemote = c->saRemote;
        ci.AuthType = keyed ? int(SANRPC_AUTH_MACHINE) : 0;
        ci.CallerID = keyed ? c->CallerID : -1;
        if (keyed) memcpy(ci.UnicodeName, c->UnicodeName, sizeof ci.UnicodeName);
        // Set before the callback so that a program which hangs up inside it still gets the
        // matching disconnect event.
        c->bConnectDelivered = 1;
        c->Callback(SANRPC_CONNECTED, &ci);
        c->pConnTag = ci.pConnTag;
        // The request was filled in before the program chose its tag, so the first request needs
        // the new one as well.
        q.pConnTag = ci.pConnTag;
        if (going_away(c)) {  // the program hung up on being told
            req_free(r);
            return;
        }
    }
    // Nothing may follow that uses r: the program can answer inside the callback, and the request
    // may then already be freed.
    c->Callback(SANRPC_REQUEST_RECEIVED, &q);
}

// Null comes back both when the connection is ending and when the pool is empty; feed looks at
// going_away to tell the two apart.
XDRSIO *feeder_new_stream(void *ctx) {
    auto *c = static_cast<SvcConn *>(ctx);
    if (going_away(c)) return nullptr;
    SvcReq *r = req_new(c);
    return r ? &r->In : nullptr;
}

void feeder_record(void *ctx, XDRSIO *xs) {
    dispatch(static_cast<SvcConn *>(ctx), req_of(xs));
}

const XDRSIO_FEEDER kFeeder = {feeder_new_stream, feeder_record, nullptr, SANiiiOFreeRecvBuffer};

void feed(SvcConn *c, SIODATALIST *list) {
    // The session sees the list before the parser does. After that, pCurrent carries an unfinished
    // record from one list to the next.
    sanrpc_auth_svc_recv(c, list);
    XDRSIO_FEEDER f = kFeeder;
    f.ctx = c;
    const int rc = XDRSIO_FeedList(&f, &c->pCurrent, list);
    if (rc == 2 || rc == 3) {
        SANRPC_TEXT("Badstream");
        abandon_current(c);
        hang_up(c);
    } else if (rc == 12 && !going_away(c)) {
        SANRPC_TEXT("Server out of request records, hanging up");
        hang_up(c);
    }
}

// No program is told yet, because which one the peer wants is known only from its first call. The
// pTag set at the end leads later events back to this record.
void on_connect(SIOCONNINFO *i) {
    const uint32_t a = ntohl(i->remoteAddress.sin_addr.s_addr);
    SvcConn *c = nullptr;
    const SANRPC_HANDLE h = sanrpc_next_handle(&g_sanrpc.svc_conns, &g_sanrpc.next_svc);
    if (h != 0) c = static_cast<SvcConn *>(qlncoll_newkey(&g_sanrpc.svc_conns, h));
    SANRPC_TEXT("Connect from %u.%u.%u.%u,%u (Handle %u)", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
                a & 0xFF, unsigned(ntohs(i->remoteAddress.sin_port)), unsigned(h));
    if (c == nullptr) {
        SANiiiODisconnect(i->hConn, 1);
        return;
    }
    c->hTransport = i->hConn;
    c->CallerID = -1;
    c->saRemote = i->remoteAddress;
    i->pTag = c;
}

// The list is owned here, and every path gives it back, queues it in the backlog or passes it to
// feed.
void on_recv(SIORECVINFO *i) {
    auto *c = static_cast<SvcConn *>(i->pTag);
    SIODATALIST *list = i->pDataList;
    if (c == nullptr || c->bFreed) {
        if (list) SANiiiOFreeRecvBuffer(list);
        return;
    }
    if (i->errNo != 0 || list == nullptr) {
        SANRPC_TEXT("Server Receive Aborting: %d", i->errNo);
        enter(c);
        abandon_current(c);
        if (list) SANiiiOFreeRecvBuffer(list);
        // When the transport is closing already there is nothing to hang up; its disconnect event
        // finishes the connection.
        if (i->errNo != SIO_ERR_CLOSING) hang_up(c);
        leave(c);
        return;
    }
    if (going_away(c)) {
        SANiiiOFreeRecvBuffer(list);
        return;
    }
    // False means a receive on this connection is already running further up the stack, as happens
    // over loopback. The list is then queued, and the loop of that outer call takes it in order.
    if (!sanrpc_backlog_enter(&c->Backlog, list)) return;
    enter(c);
    for (SIODATALIST *l = list; l; l = sanrpc_backlog_next(&c->Backlog)) {
        // Tested for each list, since the one before may have hung up. The rest must still go back
        // to the transport.
        if (going_away(c))
            SANiiiOFreeRecvBuffer(l);
        else
            feed(c, l);
    }
    leave(c);
}

void on_sent(SIOSENDINFO *i) {
    auto *r = static_cast<SvcReq *>(i->pTag);
    if (r == nullptr) return;
    SvcConn *c = r->Conn;
    // The event is copied out of the request because req_free comes before the callback.
    SANRPC_SENT s{i->errNo, c->hConn, r->Req.XID, r->DataTag};
    const bool notify = !r->bInternal && c->Callback;
    // Freeing the last request can finish a connection whose transport has gone. Holding it busy
    // puts the reply-sent event before the disconnect event.
    enter(c);
    req_free(r);
    if (notify) c->Callback(SANRPC_REPLY_SENT, &s);
    leave(c);
}

void on_disconnect(SIODISCONNINFO *i) {
    auto *c = static_cast<SvcConn *>(i->pTag);
    if (c == nullptr || c->bFreed) return;
    SANRPC_TEXT("Server Disconnect from Handle %u", unsigned(c->hConn));
    c->bTransportGone = 1;
    c->TransportError = i->errNo;
    if (i->bDisconnectCalled) c->bDisconnectCalled = 1;
    // An unfinished record is not outstanding, so no reply would ever free it.
    abandon_current(c);
    sanrpc_backlog_drop(&c->Backlog);
    // Programs still hold requests that refer to this connection. The last req_free finishes it
    // through maybe_finish.
    if (c->nOutstanding) {
        SANRPC_TEXT("Outstanding Requests");
        return;
    }
    finish_disconnect(c);
}

void svc_event(int type, void *info) {
    switch (type) {
        case SIO_EVENT_CONNECT:
            on_connect(static_cast<SIOCONNINFO *>(info));
            break;
        case SIO_EVENT_SEND_DONE:
            on_sent(static_cast<SIOSENDINFO *>(info));
            break;
        case SIO_EVENT_RECV:
            on_recv(static_cast<SIORECVINFO *>(info));
            break;
        case SIO_EVENT_DISCONNECT:
            on_disconnect(static_cast<SIODISCONNINFO *>(info));
            break;
        default:
            break;
    }
}

bool valid_status(int status) {
    return (status >= SANRPC_SUCCESS && status <= SANRPC_SYSTEM_ERR) || status == SANRPC_AUTH_ERROR;
}

}  // namespace

SvcConn *sanrpc_server_conn(SANRPC_HANDLE h) {
    return find_conn(h);
}

// Handles run from 1 to 0xFFFFFFFE and then start at 1 again, passing over those still in use. The
// result 0 means none is free.
SANRPC_HANDLE sanrpc_next_handle(coll_base *coll, SANRPC_HANDLE *next) {
    for (uint64_t tries = 0; tries < 0xFFFFFFFEull; ++tries) {
        const SANRPC_HANDLE h = *next;
        *next = h >= 0xFFFFFFFEu ? 1 : h + 1;
        if (qlncoll_getkey_remove(coll, h, 0) == nullptr) return h;
    }
    return 0;
}

void sanrpc_server_reset() {
    g_sanrpc.programs = nullptr;
    g_sanrpc.free_slots = nullptr;
    // Pushing from the last slot down leaves slot 0 at the head of the free list.
    for (int i = kSvcSlots - 1; i >= 0; --i) {
        g_sanrpc.slots[i] = {g_sanrpc.free_slots, 0, nullptr};
        g_sanrpc.free_slots = &g_sanrpc.slots[i];
    }
    g_sanrpc.listen_port = 0;
    g_live.clear();
}

// At shutdown, after the transport is gone: requests a program still holds become unknown.
void sanrpc_server_free_all() {
    g_live.clear();
    if (g_sanrpc.svc_conns.objlist)
        for (auto *c = static_cast<SvcConn *>(qlncoll_getnextkey(&g_sanrpc.svc_conns, 0)); c;
             c = static_cast<SvcConn *>(qlncoll_getnextkey(&g_sanrpc.svc_conns, c->hConn)))
            sanrpc_auth_svc_free(c);
    if (g_sanrpc.svc_conns.objlist) qln_destroy_objectlist(g_sanrpc.svc_conns.objlist);
    qlncoll_init(&g_sanrpc.svc_conns, nullptr);
    if (g_sanrpc.svc_reqs) qln_destroy_objectlist(g_sanrpc.svc_reqs);
    g_sanrpc.svc_reqs = nullptr;
    sanrpc_server_reset();
}

// On 0 the request belongs to the transport until on_sent. On SANRPC_ERR_INVALID it is untouched
// and can still be answered. On any other error it has been freed.
int sanrpc_reply(SvcReq *r, int status, void *tag) {
    SvcConn *c = r->Conn;
    // A bad status is refused only while the connection lives; on one that is ending the request
    // must be freed whatever the status is.
    if (!going_away(c) && !valid_status(status)) return SANRPC_ERR_INVALID;
    enter(c);
    FreeReqData(&r->In);  // the arguments can no longer be read
    if (going_away(c)) {
        req_free(r);
        leave(c);
        return SANRPC_ERR_GOING;
    }
    uint8_t *h = r->Header;
    uint32_t n = 0;
    auto put = [&](uint32_t v) {
        store_be32(h + n, v);
        n += 4;
    };
    int signed_reply = 0;
    put(0);  // the mark, below
    put(r->Req.XID);
    put(1);  // reply
    if (status == SANRPC_AUTH_ERROR) {
        put(1);  // denied
        put(1);  // authentication error
        put(5);
        XDRPUT_Destroy(&r->Out);
    } else {
        put(0);  // accepted
        uint32_t verf[2];
        signed_reply = sanrpc_auth_svc_verifier(c, verf);
        put(verf[0]);
        put(verf[1]);
        // Sixteen zero bytes hold the place of the signature, ahead of the status, until the seal
        // step below.
        if (signed_reply) {
            memset(h + n, 0, 16);
            n += 16;
        }
        // A version mismatch goes out as accept status 1, the same as an unknown program.
        put(uint32_t(status == SANRPC_PROG_MISMATCH ? SANRPC_PROG_UNAVAIL : status));
        if (status != SANRPC_SUCCESS) XDRPUT_Destroy(&r->Out);
    }
    int rc = 0;
    // The results still in the buffer must join the list before the header is put in front of
    // them. An error while the program wrote its results surfaces here too.
    if (r->Out.bError || !XDRPUT_SealBuffer(&r->Out) ||
        SIODATALIST_PrependSegment(&r->Out.List, h, n, 0) != 0) {
        SANRPC_TEXT("Cannot build reply XID=%08X", r->Req.XID);
        rc = SANRPC_ERR_NOMEM;
    }
    if (rc == 0) {
        // The list refers to Header itself, so the mark can be written after the prepend, when the
        // size is known. The mark does not count its own 4 bytes: an unsigned success without
        // results is 28 bytes and says 24.
        store_be32(h, rpc_recmark(r->Out.List.nTotSize - 4, true));
        SANRPC_TEXT("Send Reply XID=%08X", r->Req.XID);
        // Signing, enciphering and sending in one step keep the MAC numbers in the order sent.
        rc = sanrpc_auth_svc_seal(c, r, &r->Out.List, signed_reply);
        if (rc == 0) {
            // Both are set before sending because completion can arrive inside the send and
            // on_sent reads the tag. The flag refuses a second answer while the request waits for
            // completion.
            r->bReplied = 1;
            r->DataTag = tag;
            rc = SANiiiOSend(c->hTransport, &r->Out.List, r);  // r may be gone when this returns 0
            if (rc != 0) SANRPC_TEXT("Error %d sending", rc);
        }
    }
    if (rc != 0) req_free(r);
    leave(c);
    return rc;
}

// Only the port of the address is used, and all programs share that one port. A program registered
// later must name the port actually opened.
int SANRPCListenEx(int, uint32_t program, const sockaddr_in *address, SANRPC_CALLBACK callback) {
    const uint16_t port = address ? ntohs(address->sin_port) : 0;
    SioCritsec cs;
    if (!g_sanrpc.initialized.load()) return SANRPC_ERR_NOT_INIT;
    if (find_program(program)) return SANRPC_ERR_EXISTS;
    if (g_sanrpc.programs && port != g_sanrpc.listen_port) return SANRPC_ERR_EXISTS;
    SanrpcGlobals::Slot *s = g_sanrpc.free_slots;
    if (s == nullptr) return SANRPC_ERR_NOMEM;
    g_sanrpc.free_slots = s->next;
    *s = {g_sanrpc.programs, program, callback};
    g_sanrpc.programs = s;
    if (s->next) return 0;
    // The first program opens the port; listening starts no wait, so it is done under the section.
    const int rc = SANiiiOListenEx(IPPROTO_UDP, port, svc_event);
    // The list was empty before this program, so clearing it and returning the slot undoes the
    // registration.
    if (rc != 0) {
        g_sanrpc.programs = nullptr;
        s->next = g_sanrpc.free_slots;
        g_sanrpc.free_slots = s;
        return rc;
    }
    // Read back because port 0 lets the transport choose one.
    g_sanrpc.listen_port = SANiiiOGetListenPort();
    return 0;
}

int SANRPCListen(uint32_t program, SANRPC_CALLBACK callback) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(SANRPC_UDP_PORT);
    return SANRPCListenEx(0, program, &a, callback);
}

int SANRPCStopListening(uint32_t program) {
    uint16_t port = 0;
    {
        SioCritsec cs;
        if (!g_sanrpc.initialized.load()) return SANRPC_ERR_NOT_INIT;
        // Walking the links rather than the slots lets the head be removed in the same way as any
        // other.
        SanrpcGlobals::Slot **pp = &g_sanrpc.programs;
        while (*pp && (*pp)->program != program) pp = &(*pp)->next;
        SanrpcGlobals::Slot *s = *pp;
        if (s == nullptr) return SANRPC_ERR_NOT_INIT;
        *pp = s->next;
        s->next = g_sanrpc.free_slots;
        g_sanrpc.free_slots = s;
        if (g_sanrpc.programs) return 0;
        port = g_sanrpc.listen_port;
        g_sanrpc.listen_port = 0;
    }
    // Stopping waits for the port's connections to go, which needs the section free.
    return SANiiiOStopListening(port);
}

int SANRPCReply(PSANRPC_REQ request, int status, void *data_tag) {
    SioCritsec cs;
    SvcReq *r = request ? req_of(request) : nullptr;
    // The order is essential: the g_live lookup must succeed before bReplied or the request's
    // handle is read, as the address may belong to a freed record.
    if (r == nullptr || !g_live.count(r) || r->bReplied || find_conn(request->hConn) != r->Conn) {
        SANRPC_TEXT("SANRPCReply pReq=%08lX",
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(request)));
        return SANRPC_ERR_INVALID;
    }
    return sanrpc_reply(r, status, data_tag);
}

int SANRPCServerDisconnect(SANRPC_HANDLE hConn, int bAbortive) {
    SioCritsec cs;
    SvcConn *c = find_conn(hConn);
    if (c == nullptr) return SIO_ERR_BAD_HANDLE;
    // An abortive disconnect can be reported inside the transport call. Being busy postpones it to
    // leave, so the program may get its disconnect event before this function returns.
    enter(c);
    c->bDisconnectCalled = 1;
    abandon_current(c);
    int rc = 0;
    if (c->bTransportGone)
        maybe_finish(c);  // deferred to the end of this call
    else
        rc = SANiiiODisconnect(c->hTransport, bAbortive);
    leave(c);
    return rc;
}

void *SANRPCServerGetConnTag(SANRPC_HANDLE hConn) {
    SioCritsec cs;
    SvcConn *c = find_conn(hConn);
    return c ? c->pConnTag : nullptr;
}

int SANRPCServerGetCallerID(SANRPC_HANDLE hConn) {
    SioCritsec cs;
    SvcConn *c = find_conn(hConn);
    return c ? c->CallerID : -1;
}

// A short or absent length gives -1 and an unknown handle gives SIO_ERR_BAD_HANDLE. The buffer is
// written only on success.
int SANRPCServerGetRemoteAddr(SANRPC_HANDLE hConn, void *buffer, uint32_t *length) {
    if (length == nullptr || *length < sizeof(sockaddr_in)) return -1;
    SioCritsec cs;
    SvcConn *c = find_conn(hConn);
    if (c == nullptr) return SIO_ERR_BAD_HANDLE;
    memcpy(buffer, &c->saRemote, sizeof(sockaddr_in));
    *length = sizeof(sockaddr_in);
    return 0;
}

// Packetized lists are refused for every request, so the matching remove has nothing to release.
SIODATALIST *SANRPCGetPacketizedList(PSANRPC_REQ, uint32_t, uint32_t, int *code) {
    if (code) *code = SANRPC_ERR_INVALID;
    return nullptr;
}

void SANRPCRemovePacketizedList(PSANRPC_REQ) {}
