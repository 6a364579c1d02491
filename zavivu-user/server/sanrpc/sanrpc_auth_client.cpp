// Machine authentication on the client: the exchange in front of the first call, signing and
// enciphering calls once keyed, and reading the reply stream of a keyed connection record by record.
#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "bv_byteorder.h"
#include "sanrpc_int.h"
#include "sio_critsec.h"

using namespace qlnrpc;

namespace {

enum : int { ST_FAILED = -1, ST_NONE = 0, ST_KEYED = 1, ST_REQUESTED = 2, ST_BUILDING = 3, ST_WAITING = 4 };

constexpr uint32_t kCallMacAt = 36;    // the 16-byte credential
constexpr uint32_t kCallMacAt20 = 40;  // the 20-byte credential: the covered count, then the MAC
constexpr uint32_t kReplyMacAt = 24;   // after the mark, XID, direction, status and verifier words
constexpr uint32_t kSignedReplyMin = 44;

uint32_t covered(uint32_t length) {
    return std::min(length - SANRPC_MAC_BYTES, SANRPC_MAC_COVER);
}

// The exchange is over: the copy of the secret goes in every outcome, and held calls may go.
void end_exchange(ClntConn *c, int state) {
    c->Session.State = state;
    sanrpc_wipe(c->Session.Master, sizeof c->Session.Master);
    c->bQueuedMayGo = 1;
}

XDRPARSE_RESULT finish_parse(ClntConn *c, XDRPARSE_RESULT res, int state) {
    end_exchange(c, state);
    SANRPC_TEXT("AuthMachineParser returns %d", int(res));
    return res;
}

// The reply of the authentication call: status 0, then the server's random value of 32 bytes.
XDRPARSE_RESULT auth_parser(PSANRPC_PARSE ps) {
    ClntConn *c = sanrpc_client_conn(ps->hConn);
    if (c == nullptr) return XDRPARSE_COMPLETE;
    SanrpcClntSession &s = c->Session;
    if (ps->errNo != 0) {
        // Gone, cancelled or not sent: held calls go as they are while the connection lasts.
        finish_parse(c, XDRPARSE_COMPLETE, ST_FAILED);
        if (ps->errNo != SIO_ERR_CLOSING && !c->bDisconnected) {
            c->bQueuedMayGo = 0;
            sanrpc_client_send_queued(c);
        }
        return XDRPARSE_COMPLETE;
    }
    if (ps->RPC_Status != 0) {
        SANRPC_TEXT("SANAUTH reply status %d", ps->RPC_Status);
        return finish_parse(c, XDRPARSE_COMPLETE, ST_FAILED);
    }
    XDRPARSER *p = ps->xdr;
    if (p->UserState == 0) {
        const XDRPARSE_RESULT r = XDRPARSE_getlong(p, &s.AuthWord);
        if (r == XDRPARSE_INCOMPLETE) return r;
        if (r == XDRPARSE_ERROR) return finish_parse(c, r, ST_FAILED);
        if (s.AuthWord != 0) {
            SANRPC_TEXT("SANAUTH reply status %d", int(s.AuthWord));
            return finish_parse(c, XDRPARSE_COMPLETE, ST_FAILED);
        }
        p->UserState = 1;
        s.AuthVO = XDRPARSE_VO{};
        s.AuthVO.pDest = s.ServerRandom;
        s.AuthVO.nMax = SANRPC_RANDOM_BYTES;
    }
    const XDRPARSE_RESULT r = XDRPARSE_getvariableopaque(p, &s.AuthVO);
    if (r == XDRPARSE_INCOMPLETE) return r;
    if (r == XDRPARSE_ERROR) return finish_parse(c, r, ST_FAILED);
    SANRPC_TEXT("SANAUTH reply status 0, server random of %u bytes", s.AuthVO.nFound);
    if (s.AuthVO.nFound != SANRPC_RANDOM_BYTES) return finish_parse(c, r, ST_FAILED);
    sanrpc_derive_keys(s.Master, s.ServerRandom, s.ClientRandom, s.CipherType, &s.Keys);
    return finish_parse(c, r, ST_KEYED);
}

// Sends the authentication call: [cipher type], 64, the name, 32, the client random, the address the
// server was reached at. 0, or why it could not go (the caller's call then goes as built).
int start_exchange(ClntConn *c) {
    SanrpcClntSession &s = c->Session;
    s.State = ST_BUILDING;
    get_random32(s.ClientRandom);
    XDRPUT *x = sanrpc_client_lock_args(c);
    int rc = SANRPC_ERR_EXISTS;  // the argument stream is someone else's
    if (x != nullptr) {
        const uint32_t proc = s.CipherType ? 2 : 1;
        if (proc == 2) XDR_putlong(x, uint32_t(s.CipherType));
        XDR_putlong(x, SANRPC_NAME_BYTES);
        XDR_putbytes(x, SANRPC_NAME_BYTES, c->UnicodeName);
        XDR_putlong(x, SANRPC_RANDOM_BYTES);
        XDR_putbytes(x, SANRPC_RANDOM_BYTES, s.ClientRandom);
        XDR_putlong(x, ntohl(c->saServer.sin_addr.s_addr));
        rc = sanrpc_client_call(c, proc, nullptr, auth_parser, nullptr);  // a failed append answers 12
    }
    if (rc != 0 && (s.State == ST_BUILDING || s.State == ST_WAITING)) {
        SANRPC_TEXT("SANAUTH call not sent: %d", rc);
        s.State = ST_FAILED;
        sanrpc_wipe(s.Master, sizeof s.Master);
    }
    return rc;
}

// A keyed record's head is all there: its MAC is checked before the parser reads any of it.
bool check_head(ClntConn *c) {
    SanrpcRecvTrack &t = c->Session.Track;
    if (t.CapLen < 16) return true;  // no reply header: the parser refuses it
    const uint8_t *h = t.Cap;
    if (load_be32(h + 8) != 1 || load_be32(h + 12) != 0) return true;  // denied replies are unsigned
    if (t.CapLen < kSignedReplyMin || load_be32(h + 16) != SANRPC_AUTH_MACHINE || load_be32(h + 20) != 16) {
        SANRPC_TEXT("Unsigned reply XID %08X on a keyed connection, hanging up", load_be32(h + 4));
        return false;
    }
    uint8_t mac[SANRPC_MAC_BYTES];
    sanrpc_mac_flat(&c->Session.Keys.MacS2C, h, kReplyMacAt, covered(t.Len), mac);
    if (CRYPTO_memcmp(mac, h + kReplyMacAt, SANRPC_MAC_BYTES) != 0) {
        SANRPC_TEXT("Reply XID %08X signature failed, hanging up", load_be32(h + 4));
        return false;
    }
    return true;
}

}  // namespace

void sanrpc_auth_clnt_credential(ClntConn *c, ClntReq *r, uint32_t *program, uint32_t *flavor,
                                 uint32_t *length) {
    r->CredLen = 0;
    *flavor = *length = 0;
    if (c->Session.State == ST_BUILDING) {
        *program = SANAUTH_PROGRAM;
        r->bInternal = 1;
        return;
    }
    if (c->Session.AuthType != int(SANRPC_AUTH_MACHINE)) return;
    *flavor = SANRPC_AUTH_MACHINE;
    *length = r->CredLen = r->Args.bEndSignature ? 20 : 16;
}

int sanrpc_auth_clnt_ready(ClntConn *c, ClntReq *) {
    switch (c->Session.State) {
        case ST_REQUESTED:
            // The call waits behind the exchange; when that cannot start it goes unauthenticated.
            return start_exchange(c) == 0 ? 0 : 1;
        case ST_BUILDING:
            c->Session.State = ST_WAITING;  // before the send: a loopback reply arrives inside it
            return 1;
        case ST_WAITING:
            return 0;
        default:
            return 1;
    }
}

int sanrpc_auth_clnt_seal(ClntConn *c, ClntReq *r) {
    SanrpcClntSession &s = c->Session;
    if (s.State != ST_KEYED || r->bInternal) return 0;
    SIODATALIST *l = &r->Args.List;
    if (s.CipherType &&
        sanrpc_own_segments(l, r->HeaderBuf, sizeof r->HeaderBuf, r->Args.Inline, sizeof r->Args.Inline) != 0)
        return SANRPC_ERR_NOMEM;
    if (r->CredLen) {
        // Signed: the whole call, or the part SANRPCClientEndSignature marked, mark included.
        const uint32_t n = covered(r->Args.nSignedLen);
        uint32_t at = kCallMacAt;
        if (r->CredLen == 20) {
            store_be32(r->HeaderBuf + kCallMacAt, n);
            at = kCallMacAt20;
        }
        uint8_t mac[SANRPC_MAC_BYTES];
        if (!sanrpc_mac_list(&s.Keys.MacC2S, l, at, n, mac)) return SANRPC_ERR_INVALID;
        memcpy(r->HeaderBuf + at, mac, sizeof mac);
    }
    if (s.CipherType) sanrpc_crypt_list(&s.Keys.CipherC2S, l);
    return 0;
}

uint32_t sanrpc_auth_clnt_take(ClntConn *c, uint8_t *data, uint32_t n, const uint8_t **piece,
                               uint32_t *length) {
    SanrpcClntSession &s = c->Session;
    SanrpcRecvTrack &t = s.Track;
    *piece = nullptr;
    *length = 0;
    if (t.Pos == 0 && !t.bLost) {
        // A record begins: the cipher starts with the first record after the authentication reply.
        t.bKeyed = s.State == ST_KEYED;
        if (t.bKeyed && s.CipherType) t.bCipher = 1;
        t.Len = t.CapLen = 0;
    }
    uint32_t take = n;
    if (!t.bLost) {
        const uint32_t cap_want = t.bKeyed ? std::min(t.Len, SANRPC_MAC_COVER + SANRPC_MAC_BYTES) : 0;
        if (t.Len == 0)
            take = std::min(n, 4 - t.Pos);
        else if (t.Pos < cap_want)
            take = std::min(n, cap_want - t.Pos);
        else
            take = std::min(n, t.Len - t.Pos);
    }
    if (t.bCipher) sanrpc_crypt_bytes(&s.Keys.CipherS2C, data, take);
    if (t.bLost) {
        *piece = data;
        *length = take;
        return take;
    }
    if (t.Len == 0) {
        memcpy(t.Mark + t.Pos, data, take);
        t.Pos += take;
        if (!t.bKeyed) {
            *piece = data;
            *length = take;
        }
        if (t.Pos < 4) return take;
        const uint32_t mark = load_be32(t.Mark);
        if (!rpc_recmark_last(mark) || rpc_recmark_len(mark) > XDR_MAX_RECORD) {
            t.bLost = 1;  // the parser refuses the mark and the connection is hung up
            if (t.bKeyed) {
                *piece = t.Mark;
                *length = 4;
            }
            return take;
        }
        t.Len = rpc_recmark_len(mark) + 4;
        if (t.bKeyed) {
            memcpy(t.Cap, t.Mark, 4);
            t.CapLen = 4;
        }
    } else if (t.bKeyed && t.CapLen < std::min(t.Len, SANRPC_MAC_COVER + SANRPC_MAC_BYTES)) {
        memcpy(t.Cap + t.CapLen, data, take);
        t.CapLen += take;
        t.Pos += take;
    } else {
        t.Pos += take;
        *piece = data;
        *length = take;
    }
    if (t.bKeyed && *piece == nullptr && t.CapLen == std::min(t.Len, SANRPC_MAC_COVER + SANRPC_MAC_BYTES)) {
        if (!check_head(c)) return 0;
        *piece = t.Cap;
        *length = t.CapLen;
    }
    if (t.Pos == t.Len) t.Pos = 0;
    return take;
}

void sanrpc_auth_clnt_free(ClntConn *c) {
    sanrpc_wipe(&c->Session, sizeof c->Session);
}

int SANRPCClientAuthMachine(SANRPC_HANDLE handle, const char *name, const uint8_t *secret,
                            uint32_t secret_length) {
    if (name == nullptr || strnlen(name, SANRPC_NAME_CHARS + 1) > SANRPC_NAME_CHARS || secret == nullptr ||
        secret_length != SANRPC_SECRET_BYTES)
        return SANRPC_ERR_INVALID;
    SioCritsec cs;
    ClntConn *c = sanrpc_client_conn(handle);
    if (c == nullptr) return SIO_ERR_BAD_HANDLE;
    SanrpcClntSession &s = c->Session;
    // One exchange per connection: none while one waits for its reply, and no second one.
    if (s.State != ST_NONE && s.State != ST_REQUESTED) return SANRPC_ERR_INVALID;
    sanrpc_unicode_name(name, c->UnicodeName);
    memcpy(s.Master, secret, SANRPC_SECRET_BYTES);
    s.AuthType = int(SANRPC_AUTH_MACHINE);
    s.State = ST_REQUESTED;
    return 0;
}

int SANRPCClientSetCipher(SANRPC_HANDLE handle, uint32_t value) {
    if (value != SANRPC_CIPHER_ON) return SANRPC_ERR_INVALID;
    SioCritsec cs;
    ClntConn *c = sanrpc_client_conn(handle);
    if (c == nullptr) return SIO_ERR_BAD_HANDLE;
    if (c->Session.AuthType != 0) return SANRPC_ERR_INVALID;
    c->Session.CipherType = 7;
    return 0;
}

int SANRPCClientGetMacKeys(SANRPC_HANDLE handle, uint8_t first[16], uint8_t second[16]) {
    SioCritsec cs;
    ClntConn *c = sanrpc_client_conn(handle);
    if (c == nullptr) return SIO_ERR_BAD_HANDLE;
    if (c->Session.State != ST_KEYED) return SANRPC_ERR_INVALID;
    memcpy(first, c->Session.Keys.MacC2S.key, QLN_MAC_KEY_BYTES);
    memcpy(second, c->Session.Keys.MacS2C.key, QLN_MAC_KEY_BYTES);
    return 0;
}
