// Loopback connections: a connection from this process to a port it listens on never touches a
// socket; lists go straight from one side's callback to the other's, without a copy.
#include <arpa/inet.h>

#include <cstring>
#include <new>

#include "bvntrace.h"
#include "memmgr.h"
#include "rudp_int.h"

namespace {

// SANiiiOLoopSend writes this mark into a list and SANiiiOTryFreeDatalist clears it; a list that
// does not carry it gets the answer 0 there and is left alone.
constexpr uint32_t kLoopSignature = 0xA7D3C655;

// One record serves both ends, each with its own handle, callback and tag. Except in
// rudp_loop_free_all, it goes back to the pool only when a side has disconnected, no list is
// outstanding and no callback is running on it.
struct saniiio_loopback {
    saniiio_loopback *next;
    SIO_HANDLE client_handle, server_handle;
    SIO_CALLBACK client_callback, server_callback;
    void *client_tag, *server_tag;
    SIODATALIST *outstanding;  // delivered and not given back
    int connected, disconnected, client_disconnected, server_disconnected, abortive;
    int callback_level;
    int completing;
};
static_assert(sizeof(saniiio_loopback) <= 128, "fits its pool's records");

// Inside a list's SIOInternal area while it is with the receiving side.
struct bufcontrol {
    SIODATALIST *next;
    SIO_HANDLE send_handle;
    void *pTag;
    uint32_t signature;
};
static_assert(sizeof(bufcontrol) <= sizeof(SIODATALIST::SIOInternal), "bufcontrol fits SIOInternal");
bufcontrol *control_of(SIODATALIST *l) {
    return reinterpret_cast<bufcontrol *>(l->SIOInternal);
}

saniiio_loopback *g_loops = nullptr;
SIO_HANDLE g_next_loop_handle = 0x80001;

saniiio_loopback *find_loop(SIO_HANDLE h) {
    for (saniiio_loopback *c = g_loops; c; c = c->next)
        if (c->client_handle == h || c->server_handle == h) return c;
    return nullptr;
}

// Handles run from 0x80001 to 0x8FFFE, which is 0xFFFE values, so the loop tries each once; after
// 0x8FFFE comes 0x80001 again. Handles still in use are skipped, and 0 means none is free.
SIO_HANDLE next_loop_handle() {
    for (uint32_t tries = 0; tries < 0xFFFE; ++tries) {
        SIO_HANDLE h = g_next_loop_handle;
        g_next_loop_handle = h >= 0x8FFFE ? 0x80001 : h + 1;
        if (find_loop(h) == nullptr) return h;
    }
    return 0;
}

// While the level is above 0, try_complete_disconnect does nothing, so a callback may disconnect
// or give lists back without the record being freed under its caller. Callers therefore try the
// completion again afterwards.
void call(saniiio_loopback *c, SIO_CALLBACK cb, int type, void *info) {
    ++c->callback_level;
    if (cb) cb(type, info);
    --c->callback_level;
}

// May free the record, so a caller must not touch it afterwards.
void try_complete_disconnect(saniiio_loopback *c) {
    if (!c->disconnected || c->outstanding || c->callback_level > 0 || c->completing) return;
    c->completing = 1;
    if (c->connected) {
        const int err = c->abortive ? SIO_ERR_RESET : 0;
        // The third field tells each side whether it asked for the disconnect itself.
        SIODISCONNINFO s{err, c->server_handle, c->server_disconnected, c->server_tag};
        call(c, c->server_callback, SIO_EVENT_DISCONNECT, &s);
        SIODISCONNINFO k{err, c->client_handle, c->client_disconnected, c->client_tag};
        call(c, c->client_callback, SIO_EVENT_DISCONNECT, &k);
    } else {
        // The server refused in its connect callback: the client has seen no connect event yet, so
        // it gets a failed one, and neither side gets a disconnect event.
        SIOCONNINFO ci{};
        ci.errNo = SIO_ERR_RESET;
        ci.hConn = c->client_handle;
        ci.remoteAddress.sin_family = AF_INET;
        ci.remoteAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ci.bIsClient = 1;
        ci.pTag = c->client_tag;
        call(c, c->client_callback, SIO_EVENT_CONNECT, &ci);
    }
    // Unlinked only after the callbacks, so inside them the handles are still found and a send
    // gets SIO_ERR_CLOSING, not SIO_ERR_BAD_HANDLE.
    for (saniiio_loopback **pp = &g_loops; *pp; pp = &(*pp)->next)
        if (*pp == c) {
            *pp = c->next;
            break;
        }
    qln_objectlist_free(g_rudp.loop_pool, c);
}

}  // namespace

int SANiiiOLoopConnect(SIO_HANDLE *hConn, SIO_CALLBACK client_callback, SIO_CALLBACK server_callback,
                       void *tag, uint16_t port) {
    SioCritsec cs;
    if (tlog_level.load() > 2) tlog_msg(3, "loopback : In SANiiiOLoopConnect\n\n\n");
    auto *c = static_cast<saniiio_loopback *>(qln_objectlist_alloc(g_rudp.loop_pool));
    if (c == nullptr) return SIO_ERR_NO_TCB;
    c->client_handle = next_loop_handle();
    c->next = g_loops;
    g_loops = c;  // linked first, so the server handle skips the client's
    c->server_handle = next_loop_handle();
    c->client_callback = client_callback;
    c->server_callback = server_callback;
    c->client_tag = tag;
    *hConn = c->client_handle;

    ++c->callback_level;  // no disconnect completes before both connect events have run
    SIOCONNINFO s{};
    s.hConn = c->server_handle;
    s.remoteAddress.sin_family = AF_INET;
    s.remoteAddress.sin_port = htons(0xFFFF);
    s.remoteAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    call(c, c->server_callback, SIO_EVENT_CONNECT, &s);
    // The callback may have set its own tag in the event; later events to the server carry that
    // one.
    c->server_tag = s.pTag;
    if (!c->server_disconnected) {
        SIOCONNINFO k{};
        k.hConn = c->client_handle;
        k.remoteAddress.sin_family = AF_INET;
        k.remoteAddress.sin_port = htons(port);
        k.remoteAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        k.bIsClient = 1;
        k.pTag = tag;
        call(c, c->client_callback, SIO_EVENT_CONNECT, &k);
        c->client_tag = k.pTag;
        // Set before the completion below, so a disconnect made in the client's connect callback
        // is reported as a disconnect and not as a failed connect.
        c->connected = 1;
    }
    --c->callback_level;
    try_complete_disconnect(c);
    return 0;
}

int SANiiiOLoopSend(SIO_HANDLE hConn, SIODATALIST *list, void *tag) {
    SioCritsec cs;
    saniiio_loopback *c = find_loop(hConn);
    if (c == nullptr) return SIO_ERR_BAD_HANDLE;
    // Refused before the list is touched, so a list that is still outstanding keeps its control
    // data.
    if (c->disconnected) return SIO_ERR_CLOSING;
    const bool from_client = hConn == c->client_handle;
    new (list->SIOInternal) bufcontrol{c->outstanding, hConn, tag, kLoopSignature};
    // Linked before the callback, because the receiver may give the list back inside it.
    c->outstanding = list;
    SIORECVINFO r{0, from_client ? c->server_handle : c->client_handle, list,
                  from_client ? c->server_tag : c->client_tag};
    call(c, from_client ? c->server_callback : c->client_callback, SIO_EVENT_RECV, &r);
    try_complete_disconnect(c);
    return 0;
}

int SANiiiOTryFreeDatalist(SIODATALIST *list) {
    SioCritsec cs;
    bufcontrol *bc = control_of(list);
    if (bc->signature != kLoopSignature) return 0;
    // Cleared and unlinked before the sender hears of it, so its callback can send the same list
    // again at once.
    bc->signature = 0;
    saniiio_loopback *c = find_loop(bc->send_handle);
    // rudp_loop_free_all drops connections whose lists may still be out; such a list counts as
    // handled, with no send-done event.
    if (c == nullptr) return 1;
    // Lists may come back in any order, so the whole chain is searched.
    for (SIODATALIST **pp = &c->outstanding; *pp; pp = &control_of(*pp)->next)
        if (*pp == list) {
            *pp = bc->next;
            break;
        }
    const bool from_client = bc->send_handle == c->client_handle;
    SIOSENDINFO s{0, bc->send_handle, list, bc->pTag};
    call(c, from_client ? c->client_callback : c->server_callback, SIO_EVENT_SEND_DONE, &s);
    try_complete_disconnect(c);
    return 1;
}

int SANiiiOLoopDisconnect(SIO_HANDLE hConn, int bAbortive) {
    SioCritsec cs;
    saniiio_loopback *c = find_loop(hConn);
    if (c == nullptr) return SIO_ERR_BAD_HANDLE;
    // One side's disconnect stops sends from both.
    c->disconnected = 1;
    if (hConn == c->client_handle)
        c->client_disconnected = 1;
    else
        c->server_disconnected = 1;
    // Never cleared again: if either side was abortive, both get SIO_ERR_RESET.
    if (bAbortive) c->abortive = 1;
    try_complete_disconnect(c);
    return 0;
}

// Drops each connection without any event, even with lists outstanding.
void rudp_loop_free_all() {
    while (saniiio_loopback *c = g_loops) {
        g_loops = c->next;
        qln_objectlist_free(g_rudp.loop_pool, c);
    }
}
