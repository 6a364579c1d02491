// The record stream: fragments with optional enciphering and MAC trailers (see qln_xdrrec.h).
#include "qln_xdrrec.h"

#include <cstdlib>
#include <cstring>

#include "bv_byteorder.h"

namespace qlnrpc {

namespace {

// START means between records, FRAG that a fragment header comes next, DATA that its data is being
// read, and AUTH that its trailer is due or was just checked.
enum xdrrec_instate { XDRREC_START = 0, XDRREC_FRAG = 1, XDRREC_DATA = 2, XDRREC_AUTH = 3 };

struct RECSTREAM {
    void *tcp_handle;
    char *the_buffer;
    xdrrec_writeit writeit;
    // send side
    char *out_base;
    char *out_finger;
    char *out_boundry;  // out_base + sendsize, less the reserved trailer
    // Where the mark of the open fragment will go. It lies beyond out_base when finished records
    // are still waiting in the buffer ahead of it.
    char *frag_header;
    // An earlier fragment of the open record has already gone out.
    bool frag_sent;
    void *out_crypt;
    uint32_t out_blocksize;
    void *out_auth;
    uint32_t out_authsize;
    xdrrec_hook cryptit;
    // A signing or verifying hook is called in three ways: null data with the total length begins
    // a MAC, data with a length feeds it, and a length of 0 writes the result to the given
    // address.
    xdrrec_hook signit;
    // receive side
    xdrrec_readit readit;
    uint32_t in_size;
    char *in_base;
    char *in_finger;
    // End of the bytes received so far, not of the buffer itself.
    char *in_boundry;
    uint32_t fbtbc;  // data bytes of the current fragment not yet consumed, trailer excluded
    bool last_frag;
    xdrrec_instate state;
    // The current fragment's trailer has been dealt with and must not be read again.
    bool auth_ok;
    bool in_failed;  // a trailer or header failed its check: the input can no longer be trusted
    void *in_crypt;
    uint32_t in_blocksize;
    void *in_auth;
    uint32_t in_authsize;
    xdrrec_hook decryptit;
    xdrrec_hook verifyit;
    uint32_t sendsize;
    uint32_t recvsize;
};

RECSTREAM *rec(XDR *xdrs) {
    return static_cast<RECSTREAM *>(xdrs->x_private);
}
unsigned char *uc(char *p) {
    return reinterpret_cast<unsigned char *>(p);
}

// Sizes below 100 fall back to 4000; others are rounded up to whole units, so 101 becomes 104.
uint32_t fix_buf_size(uint32_t s) {
    if (s < 100) return 4000;
    return static_cast<uint32_t>((uint64_t(s) + 3) & ~uint64_t(3));
}

bool any_hook(const RECSTREAM *r) {
    return r->cryptit || r->signit || r->decryptit || r->verifyit;
}

// --- send side ---

bool flush_out(RECSTREAM *r, bool eor) {
    // Sends the buffer as one write. With 8 data bytes and a 20-byte MAC, the mark says 28, the
    // write is 32 bytes, the MAC covers the first 12 (mark and data), and the cipher runs over the
    // 28 after the mark. Without hooks the buffer may also hold earlier finished records, so n
    // counts from out_base while len counts from the open fragment's header.
    uint32_t m = r->signit ? r->out_authsize : 0;
    uint32_t len = static_cast<uint32_t>(r->out_finger - r->frag_header - 4) + m;
    // The mark has to be in place before signing, since the MAC covers it.
    store_be32(r->frag_header, rpc_recmark(len, eor));
    uint32_t n = static_cast<uint32_t>(r->out_finger - r->out_base) + m;
    // Signing comes before enciphering: the MAC is taken over plaintext and is then enciphered
    // along with the data. The trailer always fits because xdrrec_setsign lowered out_boundry by
    // its size.
    if (r->signit) {
        r->signit(r->out_auth, nullptr, n - m);
        r->signit(r->out_auth, uc(r->out_base), n - m);
        r->signit(r->out_auth, uc(r->out_base + n - m), 0);
    }
    // The mark stays in clear, because the receiver needs the length before it can decipher
    // anything.
    if (r->cryptit) r->cryptit(r->out_crypt, uc(r->out_base + 4), n - 4);
    bool ok = r->writeit(r->tcp_handle, r->out_base, static_cast<int>(n)) == static_cast<int>(n);
    // Start afresh even after a failed write: the fragment is enciphered in place and must never go out
    // a second time.
    r->frag_header = r->out_base;
    r->out_finger = r->out_base + 4;
    return ok;
}

bool_t xdrrec_putlong(XDR *xdrs, const int32_t *lp) {
    RECSTREAM *r = rec(xdrs);
    // A unit is not split across fragments: if four bytes do not fit, the fragment goes out first,
    // without the last-fragment flag.
    if (r->out_boundry - r->out_finger < 4) {
        r->frag_sent = true;
        if (!flush_out(r, false)) return 0;
    }
    store_be32(r->out_finger, static_cast<uint32_t>(*lp));
    r->out_finger += 4;
    return 1;
}

bool_t xdrrec_putbytes(XDR *xdrs, const char *addr, uint32_t len) {
    RECSTREAM *r = rec(xdrs);
    while (len > 0) {
        uint32_t room = static_cast<uint32_t>(r->out_boundry - r->out_finger);
        uint32_t k = len < room ? len : room;
        memcpy(r->out_finger, addr, k);
        r->out_finger += k;
        addr += k;
        len -= k;
        // Flushes as soon as the buffer is full, even if no data is left to write. A record ending
        // exactly there is then closed by an empty last fragment from qln_xdrrec_endofrecord.
        if (r->out_finger == r->out_boundry) {
            r->frag_sent = true;
            if (!flush_out(r, false)) return 0;
        }
    }
    return 1;
}

// --- receive side ---

// Refills an exhausted receive buffer, keeping units aligned across reads.
bool fill_input_buf(RECSTREAM *r) {
    // The old data must be used up, as it is overwritten. A byte keeps its place modulo four: if
    // the last read ended 10 bytes into the buffer, the next one starts at offset 2. The first
    // read starts at 0 because the buffer size is a multiple of four.
    uint32_t off = static_cast<uint32_t>((r->in_boundry - r->in_base) % 4);
    char *where = r->in_base + off;
    int n = r->readit(r->tcp_handle, where, static_cast<int>(r->in_size - off));
    // 0 for a non-zero request is the end of the input, not an empty read to retry.
    if (n <= 0) return false;
    r->in_finger = where;
    r->in_boundry = where + n;
    return true;
}

// Raw bytes off the wire, no cipher and no MAC.
bool get_input_bytes(RECSTREAM *r, char *addr, uint32_t len) {
    while (len > 0) {
        uint32_t have = static_cast<uint32_t>(r->in_boundry - r->in_finger);
        // A read may return fewer bytes than wanted, so the loop refills until len is met. Bytes
        // copied before a failure are gone from the stream.
        if (have == 0) {
            if (!fill_input_buf(r)) return false;
            continue;
        }
        uint32_t k = len < have ? len : have;
        memcpy(addr, r->in_finger, k);
        r->in_finger += k;
        addr += k;
        len -= k;
    }
    return true;
}

// Fragment data as plaintext: deciphered in place, then fed to the MAC.
void take_data(RECSTREAM *r, char *addr, uint32_t len) {
    // The order matters: the sender signed the plaintext. Callers must pass no more than fbtbc
    // bytes, and pass them in wire order, because both hooks carry state from one call to the
    // next.
    if (r->decryptit) r->decryptit(r->in_crypt, uc(addr), len);
    if (r->verifyit) r->verifyit(r->in_auth, uc(addr), len);
    r->fbtbc -= len;
}

bool set_input_fragment(RECSTREAM *r) {
    char hdr[4];
    if (r->in_failed) return false;
    if (!get_input_bytes(r, hdr, 4)) return false;
    uint32_t mark = load_be32(hdr);
    r->last_frag = rpc_recmark_last(mark);
    r->fbtbc = rpc_recmark_len(mark);
    if (r->verifyit) {
        // The fragment is too short to hold its own trailer; subtracting would wrap fbtbc to a
        // huge length.
        if (r->fbtbc < r->in_authsize) {
            r->fbtbc = 0;
            r->in_failed = true;
            return false;
        }
        // The mark counts the trailer, but fbtbc must not. For a mark of 28 and a MAC of 20, 8
        // data bytes remain, and the MAC is begun for 12, the 4-byte mark included, matching what
        // flush_out signed.
        r->fbtbc -= r->in_authsize;
        r->verifyit(r->in_auth, nullptr, r->fbtbc + 4);
        r->verifyit(r->in_auth, uc(hdr), 4);
    }
    r->auth_ok = false;
    return true;
}

bool check_input_auth(RECSTREAM *r) {
    if (r->in_failed) return false;
    // A read past the end of the record can come here again after the trailer was consumed;
    // auth_ok keeps it from taking the next record's bytes for a second trailer.
    if (!r->auth_ok && r->verifyit) {
        // xdrrec_setverify refuses sizes above XDRREC_MAX_AUTH, which is what keeps both arrays
        // large enough.
        char got[XDRREC_MAX_AUTH];
        char want[XDRREC_MAX_AUTH];
        uint32_t m = r->in_authsize;
        if (!get_input_bytes(r, got, m)) return false;
        // The trailer was enciphered after the data, so it is deciphered here with the same
        // running state, but it is not fed to the MAC.
        if (r->decryptit) r->decryptit(r->in_crypt, uc(got), m);
        r->verifyit(r->in_auth, uc(want), 0);
        // Every byte is compared, so the time taken tells nothing about where a forgery went wrong.
        unsigned diff = 0;
        for (uint32_t i = 0; i < m; i++) diff |= uint8_t(got[i] ^ want[i]);
        if (diff != 0) {
            // Sticky: a later skip must not take the next bytes for this trailer and wait for them.
            r->in_failed = true;
            return false;
        }
    }
    r->auth_ok = true;
    return true;
}

// Consumes n data bytes that nobody decodes; they still pass through the cipher and the MAC so both stay
// in step with the peer.
bool skip_input_bytes(RECSTREAM *r, uint32_t n) {
    while (n > 0) {
        uint32_t have = static_cast<uint32_t>(r->in_boundry - r->in_finger);
        if (have == 0) {
            if (!fill_input_buf(r)) return false;
            continue;
        }
        uint32_t k = n < have ? n : have;
        // Deciphers inside the receive buffer, at most as far as it is filled. take_data lowers
        // fbtbc, while n is this function's own copy of the count.
        take_data(r, r->in_finger, k);
        r->in_finger += k;
        n -= k;
    }
    return true;
}

bool_t xdrrec_getbytes(XDR *xdrs, char *addr, uint32_t len) {
    RECSTREAM *r = rec(xdrs);
    while (len > 0) {
        // Data is taken only up to the end of the fragment. For 10 bytes with 6 left, the loop
        // copies 6, checks the trailer, reads the next header and takes the other 4 from there. An
        // empty fragment just passes through the states.
        if (r->fbtbc > 0) {
            uint32_t k = len < r->fbtbc ? len : r->fbtbc;
            if (!get_input_bytes(r, addr, k)) return 0;
            take_data(r, addr, k);
            addr += k;
            len -= k;
            continue;
        }
        switch (r->state) {
            // The first read after a finished record opens the next one. Once the last fragment is
            // used up, reads fail until xdrrec_skiprecord has brought the state back to START.
            case XDRREC_START:
                r->state = XDRREC_FRAG;
                break;
            case XDRREC_FRAG:
                if (!set_input_fragment(r)) return 0;
                r->state = XDRREC_DATA;
                break;
            case XDRREC_DATA:
            case XDRREC_AUTH:
                r->state = XDRREC_AUTH;
                // The record is exhausted when the trailer fails or this was its last fragment.
                if (!check_input_auth(r) || r->last_frag) return 0;
                r->state = XDRREC_FRAG;
                break;
        }
    }
    return 1;
}

bool_t xdrrec_getlong(XDR *xdrs, int32_t *lp) {
    RECSTREAM *r = rec(xdrs);
    char buf[4];
    const char *src = r->in_finger;
    // The short way reads straight from the buffer, which needs the whole unit inside both the
    // fragment and the buffered bytes, and no hook that has to see it. A unit split across reads
    // or fragments goes through xdrrec_getbytes.
    if (!r->decryptit && !r->verifyit && r->fbtbc >= 4 && r->in_boundry - r->in_finger >= 4) {
        r->in_finger += 4;
        r->fbtbc -= 4;
    } else {
        if (!xdrrec_getbytes(xdrs, buf, 4)) return 0;
        src = buf;
    }
    *lp = static_cast<int32_t>(load_be32(src));
    return 1;
}

// --- the rest of the table ---

uint32_t xdrrec_getpos(XDR *) {
    // Positions are not supported: earlier bytes may already have been sent or overwritten.
    return 0xFFFFFFFFu;
}
bool_t xdrrec_setpos(XDR *, uint32_t) {
    return 0;
}

char *xdrrec_inline(XDR *xdrs, uint32_t len) {
    RECSTREAM *r = rec(xdrs);
    char *p = nullptr;
    switch (xdrs->x_op) {
        case XDR_ENCODE:
            // Does not flush to make room, so null only means that the ordinary put calls must be
            // used. The space handed out has to be filled before the next flush sends it.
            if (uint64_t(r->out_boundry - r->out_finger) >= len) {
                p = r->out_finger;
                r->out_finger += len;
            }
            break;
        case XDR_DECODE:
            // With a hook installed the bytes have to pass through take_data, so no direct pointer
            // is given. A pointer given here lasts only until the next refill.
            if (r->decryptit || r->verifyit || r->fbtbc < len) break;
            if (uint64_t(r->in_boundry - r->in_finger) >= len) {
                p = r->in_finger;
                r->in_finger += len;
                r->fbtbc -= len;
            }
            break;
        case XDR_FREE:
            break;
    }
    return p;
}

// Nothing is flushed, so a record kept back by qln_xdrrec_endofrecord is lost unless it was sent
// before. The handle and the hook states stay with the caller.
void xdrrec_destroy(XDR *xdrs) {
    RECSTREAM *r = rec(xdrs);
    if (!r) return;
    free(r->the_buffer);
    free(r);
    xdrs->x_private = nullptr;
}

const xdr_ops k_xdrrec_ops = {xdrrec_getlong, xdrrec_putlong, xdrrec_getbytes, xdrrec_putbytes,
                              xdrrec_getpos,  xdrrec_setpos,  xdrrec_inline,   xdrrec_destroy};

}  // namespace

bool_t qln_xdrrec_create(XDR *xdrs, uint32_t sendsize, uint32_t recvsize, void *tcp_handle,
                         xdrrec_readit readit, xdrrec_writeit writeit) {
    xdrs->x_ops = &k_xdrrec_ops;
    // Null until all allocations have succeeded, so destroying a stream whose creation failed does
    // nothing. x_op is not set here; the caller chooses the direction.
    xdrs->x_private = nullptr;
    sendsize = fix_buf_size(sendsize);
    recvsize = fix_buf_size(recvsize);
    RECSTREAM *r = static_cast<RECSTREAM *>(calloc(1, sizeof(RECSTREAM)));
    if (!r) return 0;
    r->the_buffer = static_cast<char *>(malloc(size_t(sendsize) + recvsize + 4));
    if (!r->the_buffer) {
        free(r);
        return 0;
    }
    r->tcp_handle = tcp_handle;
    r->readit = readit;
    r->writeit = writeit;
    r->sendsize = sendsize;
    r->recvsize = recvsize;
    r->out_base = r->the_buffer;
    r->frag_header = r->out_base;
    // The first four bytes are kept free for the mark, which is only known when the fragment ends.
    r->out_finger = r->out_base + 4;
    r->out_boundry = r->out_base + sendsize;
    r->in_base = r->out_base + sendsize;
    r->in_size = recvsize;
    // Both at the end means an empty buffer, so the first read calls readit.
    r->in_finger = r->in_boundry = r->in_base + recvsize;
    r->state = XDRREC_START;
    r->last_frag = true;
    r->auth_ok = true;
    xdrs->x_private = r;
    return 1;
}

bool_t xdrrec_setcrypt(XDR *xdrs, xdrrec_hook cryptit, void *state, uint32_t blocksize) {
    RECSTREAM *r = rec(xdrs);
    // Acts at the next flush on everything after the first mark, so it belongs before any finished
    // record is left waiting in the buffer.
    r->cryptit = cryptit;
    r->out_crypt = state;
    r->out_blocksize = blocksize;
    return 1;
}

bool_t xdrrec_setdecrypt(XDR *xdrs, xdrrec_hook decryptit, void *state, uint32_t blocksize) {
    RECSTREAM *r = rec(xdrs);
    // Bytes are deciphered when they are taken, not when they arrive, so input already buffered
    // but not yet consumed also goes through the new hook.
    r->decryptit = decryptit;
    r->in_crypt = state;
    r->in_blocksize = blocksize;
    return 1;
}

bool_t xdrrec_setsign(XDR *xdrs, xdrrec_hook signit, void *state, uint32_t auth_size) {
    RECSTREAM *r = rec(xdrs);
    // Lowering the boundary under bytes already encoded would overrun the send buffer.
    if (auth_size > XDRREC_MAX_AUTH || r->frag_header != r->out_base || r->out_finger != r->out_base + 4) {
        return 0;
    }
    r->signit = signit;
    r->out_auth = state;
    r->out_authsize = auth_size;
    r->out_boundry -= auth_size;
    return 1;
}

bool_t xdrrec_setverify(XDR *xdrs, xdrrec_hook verifyit, void *state, uint32_t auth_size) {
    RECSTREAM *r = rec(xdrs);
    if (auth_size > XDRREC_MAX_AUTH) return 0;
    r->verifyit = verifyit;
    r->in_auth = state;
    r->in_authsize = auth_size;
    return 1;
}

bool_t qln_xdrrec_endofrecord(XDR *xdrs, bool_t sendnow) {
    RECSTREAM *r = rec(xdrs);
    // A record kept back would have the next record's header enciphered and signed with it.
    if (sendnow || r->frag_sent || r->out_boundry - r->out_finger < 4 || any_hook(r)) {
        r->frag_sent = false;
        return flush_out(r, true);
    }
    // Closes the record in place and opens the next behind it. After 8 data bytes in an empty
    // buffer, the next mark goes to offset 12 and its data starts at 16.
    uint32_t len = static_cast<uint32_t>(r->out_finger - r->frag_header - 4);
    store_be32(r->frag_header, rpc_recmark(len, true));
    r->frag_header = r->out_finger;
    r->out_finger += 4;
    return 1;
}

// Reads on from wherever decoding stopped to the end of the last fragment, checking each trailer
// on the way. Between records it does nothing, so calling it before the first read, or twice,
// skips no record.
bool_t xdrrec_skiprecord(XDR *xdrs) {
    RECSTREAM *r = rec(xdrs);
    while (r->state != XDRREC_START) {
        switch (r->state) {
            case XDRREC_FRAG:
                if (!set_input_fragment(r)) return 0;
                r->state = XDRREC_DATA;
                break;
            case XDRREC_DATA:
                if (!skip_input_bytes(r, r->fbtbc)) return 0;
                r->state = XDRREC_AUTH;
                break;
            case XDRREC_AUTH:
                if (!check_input_auth(r)) return 0;
                r->state = r->last_frag ? XDRREC_START : XDRREC_FRAG;
                break;
            case XDRREC_START:
                break;
        }
    }
    return 1;
}

// Tells input that failed its check from input that merely ended: a failed or empty read does not
// set the flag.
bool_t qln_xdrrec_input_failed(XDR *xdrs) {
    return rec(xdrs)->in_failed;
}

bool_t qln_xdrrec_eof(XDR *xdrs) {
    RECSTREAM *r = rec(xdrs);
    // Finishes the current record first, which may block in readit. The answer then says only
    // whether more bytes are already buffered; it does not ask the connection.
    if (!xdrrec_skiprecord(xdrs)) return 0;
    return r->in_finger == r->in_boundry;
}

}  // namespace qlnrpc
