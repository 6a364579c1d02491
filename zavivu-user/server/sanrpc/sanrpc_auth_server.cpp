// Machine authentication on the server: the authentication program, the identity lookup, the check
// of each call's MAC, and signing and enciphering replies.
#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "bv_byteorder.h"
#include "bv_clock.h"
#include "sanrpc_int.h"
#include "sio_critsec.h"

using namespace qlnrpc;

namespace {

// A session goes from KS_NONE to KS_DERIVED when answer() succeeds, and to KS_KEYED when
// sanrpc_auth_svc_seal has let that reply out, so the numbers do not follow the order.
// Deciphering, the MAC check and signing all wait for KS_KEYED.
enum : int { KS_NONE = 0, KS_KEYED = 1, KS_DERIVED = 2 };
// Held in IdentityStatus while a lookup runs; answer() replaces it with the final status, and late
// events test for it to see whether the lookup is still theirs to end.
constexpr int kLookupBusy = 1;

constexpr uint32_t kIdentVersion = 1, kIdentLookup = 2;
constexpr uint32_t kIdentOpaqueMax = 64;  // the lookup's first opaque, unused
// Offsets count from the record mark. A call has nine 4-byte words before its credential body, so
// the MAC is at 36, or at 40 when a length word precedes it. A reply has six words before its
// verifier body: 24.
constexpr uint32_t kCallMacAt = 36, kCallMacAt20 = 40, kReplyMacAt = 24;

// The tag carries the handle rather than a pointer, so an event that arrives after the connection
// has gone finds null through conn_of instead of a freed record.
void *tag_of(SANRPC_HANDLE h) {
    return reinterpret_cast<void *>(uintptr_t(h));
}
SvcConn *conn_of(void *tag) {
    return sanrpc_server_conn(SANRPC_HANDLE(reinterpret_cast<uintptr_t>(tag)));
}

// The name as text, for traces (it is no secret).
std::string name_text(const uint8_t name[64]) {
    std::string s;
    // Each character is two bytes, high byte first: 00 41 gives "A". A zero pair ends the name,
    // and whatever is not printable ASCII becomes "?".
    for (uint32_t i = 0; i < SANRPC_NAME_BYTES / 2; ++i) {
        const uint8_t hi = name[2 * i], lo = name[2 * i + 1];
        if (hi == 0 && lo == 0) break;
        s += hi == 0 && lo >= 0x20 && lo < 0x7F ? char(lo) : '?';
    }
    return s;
}

void answer(SvcConn *c, int status);

// The time-outs of the lookups under way: one thread, started by the first lookup, ends each lookup
// still unanswered at its deadline. Its own lock is never held while it takes the critical section;
// a lookup registers under the section, so the order is always the section, then this lock.
std::atomic<int> g_lookup_timeout_ms{10000};

// Never destroyed: its thread may be waiting for the section when the process exits.
class LookupClock {
  public:
    void add(uint64_t seq, SANRPC_HANDLE conn, uint64_t deadline_us) {
        std::lock_guard<std::mutex> g(m_);
        due_.emplace(seq, Entry{conn, deadline_us});
        if (!started_) {
            // The new thread blocks on m_ until this method returns, so it finds the entry already
            // in the map.
            std::thread([this] { run(); }).detach();
            started_ = true;
        }
        // The new deadline may be earlier than the one the thread sleeps towards, so it must wake
        // and work out its wait again.
        cv_.notify_all();
    }
    // The thread is not woken: at the old deadline it finds nothing due and goes back to waiting.
    // Removing a number that run() has already taken out does nothing.
    void remove(uint64_t seq) {
        std::lock_guard<std::mutex> g(m_);
        due_.erase(seq);
    }

  private:
    struct Entry {
        SANRPC_HANDLE conn;
        uint64_t deadline_us;
    };
    void run() {
        std::unique_lock<std::mutex> lk(m_);
        for (;;) {
            // UINT64_MAX stands for "no lookup registered" and leads to a wait without a deadline.
            uint64_t next = UINT64_MAX, now = bv_mono_us();
            std::vector<std::pair<uint64_t, SANRPC_HANDLE>> expired;
            for (auto it = due_.begin(); it != due_.end();) {
                if (it->second.deadline_us <= now) {
                    expired.emplace_back(it->first, it->second.conn);
                    it = due_.erase(it);
                } else {
                    next = std::min(next, it->second.deadline_us);
                    ++it;
                }
            }
            if (!expired.empty()) {
                lk.unlock();
                for (auto &[seq, conn] : expired) expire(seq, conn);
                lk.lock();
                // Lookups may have been added or removed while the lock was open, so the map is
                // scanned afresh before any wait.
                continue;
            }
            if (next == UINT64_MAX)
                cv_.wait(lk);
            else
                bv_cond_wait_until(cv_, lk, next);
        }
    }
    static void expire(uint64_t seq, SANRPC_HANDLE conn);

    std::mutex m_;
    std::condition_variable cv_;
    std::map<uint64_t, Entry> due_;
    bool started_ = false;
};

LookupClock &g_lookup_clock = *new LookupClock;
// Gives each lookup its own number, so a deadline that fires late cannot end a newer lookup on the
// same connection.
uint64_t g_lookup_seq = 0;  // under the critical section

void LookupClock::expire(uint64_t seq, SANRPC_HANDLE conn) {
    SioCritsec cs;
    SvcConn *c = sanrpc_server_conn(conn);
    // Between leaving the map and getting the section the lookup may have been answered, its
    // connection closed, or another lookup started; in each case there is nothing left to end.
    if (c == nullptr || c->Session.IdentityStatus != kLookupBusy || c->Session.LookupSeq != seq) return;
    SANRPC_TEXT("XDRInternalReply from Pellwick, no answer in %d ms", g_lookup_timeout_ms.load());
    answer(c, SANRPC_SYSTEM_ERR);
}

void lookup_done(uint64_t seq) {
    g_lookup_clock.remove(seq);
}

// Answers the waiting authentication call and ends the lookup. The secret goes in every outcome; on
// success the keys were derived and the reply carries the server random, unsigned and in clear. The
// record may be gone when this returns.
void answer(SvcConn *c, int status) {
    SanrpcSvcSession &s = c->Session;
    SvcReq *r = s.pAuthReq;
    // The call is detached and the status is no longer busy before the disconnect below, because
    // that may raise events which come back here through lookup_parser. They then find no lookup
    // to end, and the call is answered once.
    s.pAuthReq = nullptr;
    if (s.IdentityStatus == kLookupBusy) lookup_done(s.LookupSeq);
    s.IdentityStatus = status;
    sanrpc_wipe(s.Master, sizeof s.Master);
    if (s.hLookup) {
        const SANRPC_HANDLE h = s.hLookup;
        s.hLookup = 0;
        SANRPCDisconnect(h, 1);  // one call per lookup connection
    }
    if (r == nullptr) return;
    if (status == SANRPC_SUCCESS) {
        XDR_putlong(r->Req.XDR_Reply, 0);
        XDR_putlong(r->Req.XDR_Reply, SANRPC_RANDOM_BYTES);
        XDR_putbytes(r->Req.XDR_Reply, SANRPC_RANDOM_BYTES, s.ServerRandom);
        // Set before the reply is sent: sanrpc_auth_svc_seal takes KS_DERIVED as the sign to let
        // this one reply out in clear and to key the session after it.
        s.KeyState = KS_DERIVED;
        SANRPC_TEXT("SANAUTH Handle %u keyed, caller %d, cipher %d", unsigned(c->hConn), c->CallerID,
                    s.CipherType);
    } else {
        SANRPC_TEXT("SANAUTH Handle %u answered %d", unsigned(c->hConn), status);
    }
    sanrpc_reply(r, status, nullptr);
}

// The lookup reply: status, caller ID, an opaque of at most 64 bytes (not used), the secret.
XDRPARSE_RESULT lookup_parser(PSANRPC_PARSE ps) {
    SvcConn *c = conn_of(ps->pTag);
    if (c == nullptr || c->Session.IdentityStatus != kLookupBusy) return XDRPARSE_COMPLETE;
    SanrpcSvcSession &s = c->Session;
    // errNo is also how a lookup connection that closes early is noticed: the client ends its
    // pending calls through their parsers, with SIO_ERR_CLOSING.
    if (ps->errNo != 0 || ps->RPC_Status != 0) {
        SANRPC_TEXT("XDRInternalReply from Pellwick, status %d", ps->errNo ? ps->errNo : ps->RPC_Status);
        answer(c, SANRPC_SYSTEM_ERR);
        return XDRPARSE_COMPLETE;
    }
    XDRPARSER *p = ps->xdr;
    XDRPARSE_RESULT res = XDRPARSE_COMPLETE;
    switch (p->UserState) {
        case 0:
            res = XDRPARSE_getlong(p, &s.LookupWord);
            if (res != XDRPARSE_COMPLETE) break;
            if (s.LookupWord != 0) {
                SANRPC_TEXT("XDRInternalReply from Pellwick, status %d", int(s.LookupWord));
                answer(c, SANRPC_SYSTEM_ERR);
                return XDRPARSE_COMPLETE;
            }
            p->UserState = 1;
            [[fallthrough]];
        case 1:
            res = XDRPARSE_getlong(p, &s.LookupWord);
            if (res != XDRPARSE_COMPLETE) break;
            s.LookupCaller = int(s.LookupWord);
            s.LookupVO = XDRPARSE_VO{};  // discarded
            p->UserState = 2;
            [[fallthrough]];
        case 2:
            res = XDRPARSE_getvariableopaque(p, &s.LookupVO);
            if (res != XDRPARSE_COMPLETE) break;
            if (s.LookupVO.nFound > kIdentOpaqueMax) {
                res = XDRPARSE_ERROR;
                break;
            }
            s.LookupVO = XDRPARSE_VO{};
            // The secret's destination and limit are set on the way into step 3, not inside it, so
            // a resumed read keeps its progress.
            s.LookupVO.pDest = s.Master;
            s.LookupVO.nMax = SANRPC_SECRET_BYTES;
            p->UserState = 3;
            [[fallthrough]];
        case 3:
            res = XDRPARSE_getvariableopaque(p, &s.LookupVO);
            if (res != XDRPARSE_COMPLETE) break;
            if (s.LookupVO.nFound != SANRPC_SECRET_BYTES) {
                // The derivation takes exactly 48 bytes; anything else is a failed lookup.
                SANRPC_TEXT("XDRInternalReply from Pellwick, secret of %u bytes", s.LookupVO.nFound);
                answer(c, SANRPC_SYSTEM_ERR);
                return XDRPARSE_COMPLETE;
            }
            // The order matters: answer() sends ServerRandom and wipes Master, so the random must
            // be drawn and the keys derived before it runs.
            get_random32(s.ServerRandom);
            sanrpc_derive_keys(s.Master, s.ServerRandom, s.ClientRandom, s.CipherType, &s.Keys);
            c->CallerID = s.LookupCaller;
            answer(c, SANRPC_SUCCESS);
            return XDRPARSE_COMPLETE;
        default:
            res = XDRPARSE_ERROR;
            break;
    }
    if (res == XDRPARSE_ERROR) {
        SANRPC_TEXT("XDRInternalReply from Pellwick, status %d", -1);
        answer(c, SANRPC_SYSTEM_ERR);
        return XDRPARSE_COMPLETE;
    }
    return res;
}

// The local address of the server's connection: the one the client reached (127.0.0.1 for a
// connection inside this process).
uint32_t local_address(SvcConn *c) {
    const uint32_t a = SANiiiOGetLocalIP(c->hTransport);
    // INADDR_LOOPBACK is in host order, 0x7F000001, so it goes through htonl for the comparison
    // with the socket address but is returned as it is.
    if (a == 0 && c->saRemote.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) return INADDR_LOOPBACK;
    return a;
}

void lookup_event(int type, void *params) {
    if (type == SANRPC_CONNECTED) {
        auto *ci = static_cast<SANRPC_CONN *>(params);
        SvcConn *c = conn_of(ci->pConnTag);
        // hLookup may still be 0 here, because the event can come before start_lookup has the
        // handle. A connection that belongs to no running lookup is closed, but a failed one needs
        // no hanging up.
        if (c == nullptr || c->Session.IdentityStatus != kLookupBusy ||
            (c->Session.hLookup != 0 && c->Session.hLookup != ci->hConn)) {
            if (ci->errNo == 0) SANRPCDisconnect(ci->hConn, 1);
            return;
        }
        SanrpcSvcSession &s = c->Session;
        if (ci->errNo != 0) {
            SANRPC_TEXT("OnInternalConnect to Pellwick, err %d", ci->errNo);
            s.hLookup = 0;  // the record goes after this event
            answer(c, SANRPC_AUTH_ERROR);
            return;
        }
        s.hLookup = ci->hConn;
        XDRPUT *x = SANRPCClientBeginXDR(ci->hConn);
        // This value stands when no argument stream could be had, so both failures share the path
        // below.
        int rc = SANRPC_ERR_EXISTS;
        if (x != nullptr) {
            XDR_putlong(x, SANRPC_NAME_BYTES);
            XDR_putbytes(x, SANRPC_NAME_BYTES, c->UnicodeName);
            XDR_putlong(x, local_address(c));
            rc = SANRPCClientRequest(ci->hConn, kIdentLookup, ci->pConnTag, lookup_parser, nullptr);
        }
        if (rc != 0) {
            SANRPC_TEXT("SANRPCClientRequest to Pellwick, err %d", rc);
            answer(c, SANRPC_SYSTEM_ERR);
        }
    } else if (type == SANRPC_DISCONNECTED) {
        auto *d = static_cast<SANRPC_DISCONN *>(params);
        SvcConn *c = conn_of(d->pConnTag);
        // Only the handle is forgotten, so that answer() does not disconnect a dead connection. A
        // call still waiting on it has already failed through lookup_parser, as the client ends
        // pending calls before it raises this event.
        if (c && c->Session.hLookup == d->hConn) c->Session.hLookup = 0;
    }
}

void start_lookup(SvcConn *c) {
    SanrpcSvcSession &s = c->Session;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(SANIDENT_UDP_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The status, the number and the deadline are all in place before the connect, since its event
    // may run the lookup inside that call.
    s.IdentityStatus = kLookupBusy;
    s.hLookup = 0;
    s.LookupSeq = ++g_lookup_seq;
    // The clock counts microseconds: the default 10000 ms puts the deadline 10,000,000 us ahead.
    g_lookup_clock.add(s.LookupSeq, c->hConn, bv_mono_us() + uint64_t(g_lookup_timeout_ms.load()) * 1000);
    SANRPC_HANDLE h = 0;
    // The connect event may come inside this call (an identity program of this very process).
    const int rc = SANRPCClientCreateEx(0, &to, &h, SANIDENT_PROGRAM, kIdentVersion, lookup_event,
                                        tag_of(c->hConn), nullptr);
    if (rc != 0) {
        SANRPC_TEXT("SANRPCClientCreateEx to Pellwick, err %d", rc);
        answer(c, SANRPC_AUTH_ERROR);
        return;
    }
    // The connect event may already have stored the handle or ended the lookup. Storing h after
    // the end would leave a handle that nobody hangs up.
    if (s.IdentityStatus == kLookupBusy && s.hLookup == 0) s.hLookup = h;
}

// Reads the byte ranges a call's MAC covers through the record's cursor: [0, k) and [k + 16, n + 16).
bool mac_of_call(XDRSIO *in, MD5_SIGN *mac, uint32_t k, uint32_t n, uint8_t out[16]) {
    uint32_t back = 0;
    XDR_getpos(in, &back);
    auto add = [&](uint32_t from, uint32_t count) {
        if (!XDR_setpos(in, from)) return false;
        while (count) {
            uint32_t len = count;
            void *p = nullptr;
            // A segment may hold less than was asked for; len comes back as what it gave, and the
            // loop goes on to the next.
            if (!XDR_getsegment(in, &len, &p)) return false;
            sanrpc_mac_add(mac, static_cast<const uint8_t *>(p), len);
            count -= len;
        }
        return true;
    };
    sanrpc_mac_begin(mac, n);
    const bool ok = add(0, k) && add(k + SANRPC_MAC_BYTES, n - k);
    sanrpc_mac_end(mac, out);
    // The cursor goes back even after a failed read, because the caller goes on reading the call
    // from there.
    return XDR_setpos(in, back) && ok;
}

}  // namespace

void sanrpc_set_lookup_timeout_ms(int ms) {
    // At least 1 ms. Lookups under way keep the deadline they started with.
    g_lookup_timeout_ms = std::max(ms, 1);
}

void sanrpc_auth_svc_recv(SvcConn *c, SIODATALIST *list) {
    const SanrpcSvcSession &s = c->Session;
    // The authentication call itself arrives before KS_KEYED and is therefore read as clear text.
    if (s.KeyState == KS_KEYED && s.CipherType != 0) sanrpc_crypt_list(&c->Session.Keys.CipherC2S, list);
}

// Returns 0 only when the record cannot be read. A missing or wrong MAC still returns 1, with
// AuthType 0 and CallerID -1, so whoever serves the call must look at those fields.
int sanrpc_auth_svc_credential(SvcConn *c, SvcReq *r, uint32_t flavor, uint32_t length) {
    r->Req.AuthType = 0;
    r->Req.CallerID = -1;
    if (flavor != SANRPC_AUTH_MACHINE || (length != 16 && length != 20)) {
        SANRPC_TEXT("request not authenticated");
        return XDR_getbytes(&r->In, length, nullptr);
    }
    uint8_t body[20];
    if (!XDR_getbytes(&r->In, length, body)) return 0;
    SanrpcSvcSession &s = c->Session;
    if (s.KeyState != KS_KEYED) {
        SANRPC_TEXT("request not authenticated");
        return 1;
    }
    // The record's length with its mark; the body just read lies inside it.
    const uint32_t total = rpc_recmark_len(r->Words[0]) + 4;
    // In the 16-byte form the covered length is implied: a total of 100 bytes gives 84, unless
    // SANRPC_MAC_COVER is smaller.
    uint32_t k = kCallMacAt, n = std::min(total - SANRPC_MAC_BYTES, SANRPC_MAC_COVER);
    const uint8_t *got = body;
    if (length == 20) {
        n = load_be32(body);
        k = kCallMacAt20;
        got = body + 4;
        // The 20-byte form names its own covered length. The upper bound keeps the second range
        // inside the record, and n > k keeps n - k from wrapping: with a total of 100, 41 to 84 is
        // accepted.
        if (n > total - SANRPC_MAC_BYTES || n <= k) {
            SANRPC_TEXT("new signature failed");
            return 1;
        }
    }
    uint8_t want[SANRPC_MAC_BYTES];
    if (!mac_of_call(&r->In, &s.Keys.MacC2S, k, n, want)) return 0;
    // Takes the same time wherever the first difference lies, so timing tells nothing about the
    // expected MAC.
    if (CRYPTO_memcmp(want, got, SANRPC_MAC_BYTES) != 0) {
        SANRPC_TEXT(length == 16 ? "signature failed" : "new signature failed");
        return 1;
    }
    r->Req.AuthType = int(SANRPC_AUTH_MACHINE);
    r->Req.CallerID = c->CallerID;
    return 1;
}

void sanrpc_auth_svc_serve(SvcConn *c, SvcReq *r) {
    r->bInternal = 1;
    SanrpcSvcSession &s = c->Session;
    // One exchange per connection: a second one would restart the MAC numbers mid-session.
    if (s.KeyState != KS_NONE || s.IdentityStatus == kLookupBusy) {
        SANRPC_TEXT("SANAUTH XID %08X refused: Handle %u has a session", r->Req.XID, unsigned(c->hConn));
        sanrpc_reply(r, SANRPC_AUTH_ERROR, nullptr);
        return;
    }
    XDRSIO *in = &r->In;
    const uint32_t proc = r->Req.Procedure;
    uint32_t cipher = 0, w64 = 0, w32 = 0, addr = 0;
    uint8_t name[SANRPC_NAME_BYTES], random[SANRPC_RANDOM_BYTES];
    // Procedure 2 puts a cipher word before the fields that procedure 1 also has; procedure 1
    // leaves the cipher at 0. The session is written only after every field has been read, so a
    // refused call changes nothing in it.
    bool ok =
        proc == 1 || (proc == 2 && XDR_getlong(in, &cipher) && (cipher == 0 || cipher == 5 || cipher == 7));
    ok = ok && XDR_getlong(in, &w64) && w64 == SANRPC_NAME_BYTES &&
         XDR_getbytes(in, SANRPC_NAME_BYTES, name) && XDR_getlong(in, &w32) && w32 == SANRPC_RANDOM_BYTES &&
         XDR_getbytes(in, SANRPC_RANDOM_BYTES, random) && XDR_getlong(in, &addr);
    if (!ok) {
        SANRPC_TEXT("SANAUTH XID %08X refused: procedure %u, arguments not readable", r->Req.XID, proc);
        sanrpc_reply(r, SANRPC_AUTH_ERROR, nullptr);
        return;
    }
    s.CipherType = int(cipher);
    memcpy(c->UnicodeName, name, sizeof name);
    memcpy(s.ClientRandom, random, sizeof random);
    s.ClientAddr = addr;  // stored and traced; the lookup names the address this side saw
    // Must be set before start_lookup, which may answer before it returns. From here on the reply
    // is answer()'s to send.
    s.pAuthReq = r;
    SANRPC_TEXT("SANAUTH from %s, address %u.%u.%u.%u, cipher %d (Handle %u)", name_text(name).c_str(),
                addr >> 24, (addr >> 16) & 0xFF, (addr >> 8) & 0xFF, addr & 0xFF, s.CipherType,
                unsigned(c->hConn));
    start_lookup(c);
}

// Writes the verifier's flavor and length, and returns 1 when the reply needs room for a MAC. The
// authentication reply is built in KS_DERIVED and so gets an empty verifier.
int sanrpc_auth_svc_verifier(SvcConn *c, uint32_t *words) {
    const bool keyed = c->Session.KeyState == KS_KEYED;
    words[0] = keyed ? SANRPC_AUTH_MACHINE : 0;
    words[1] = keyed ? SANRPC_MAC_BYTES : 0;
    return keyed ? 1 : 0;
}

int sanrpc_auth_svc_seal(SvcConn *c, SvcReq *r, SIODATALIST *reply, int signed_reply) {
    SanrpcSvcSession &s = c->Session;
    if (s.KeyState == KS_DERIVED) {
        // The authentication reply itself goes in clear; every later reply is signed.
        s.KeyState = KS_KEYED;
        return 0;
    }
    if (s.KeyState != KS_KEYED) return 0;
    // Enciphering overwrites the reply's bytes, so this comes before any signing; on failure the
    // reply is neither signed nor enciphered.
    if (s.CipherType &&
        sanrpc_own_segments(reply, r->Header, sizeof r->Header, r->Out.Inline, sizeof r->Out.Inline) != 0)
        return SANRPC_ERR_NOMEM;
    // 40 is the MAC's offset, 24, plus its 16 bytes. The MAC is computed over clear text and then
    // enciphered with the rest, so the receiver has to decipher first.
    if (signed_reply && reply->nTotSize > 40) {
        const uint32_t n = std::min(reply->nTotSize - SANRPC_MAC_BYTES, SANRPC_MAC_COVER);
        uint8_t mac[SANRPC_MAC_BYTES];
        sanrpc_mac_list(&s.Keys.MacS2C, reply, kReplyMacAt, n, mac);
        sanrpc_list_write(reply, kReplyMacAt, mac, sizeof mac);
    }
    if (s.CipherType) sanrpc_crypt_list(&s.Keys.CipherS2C, reply);
    return 0;
}

void sanrpc_auth_svc_free(SvcConn *c) {
    // A lookup may still be running. Its events and its deadline look the connection up by handle,
    // and stop when they find none or no busy lookup.
    sanrpc_wipe(&c->Session, sizeof c->Session);
}

int SANRPCServerGetMacKeys(SANRPC_HANDLE hConn, uint8_t first[16], uint8_t second[16]) {
    SioCritsec cs;
    SvcConn *c = sanrpc_server_conn(hConn);
    if (c == nullptr) return SIO_ERR_BAD_HANDLE;
    // KS_DERIVED is refused too: the keys exist by then but are not yet in use. The first key is
    // for client to server, the second for server to client.
    if (c->Session.KeyState != KS_KEYED) return SANRPC_ERR_INVALID;
    memcpy(first, c->Session.Keys.MacC2S.key, QLN_MAC_KEY_BYTES);
    memcpy(second, c->Session.Keys.MacS2C.key, QLN_MAC_KEY_BYTES);
    return 0;
}
