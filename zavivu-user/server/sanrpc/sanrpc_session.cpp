// Key derivation, MACs around a MAC field and the stream cipher over lists, on qlncrypto.
#include "sanrpc_session.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

using namespace qlnrpc;

namespace {

// Label i is i + 1 characters long, so sanrpc_key_blocks takes the length from the index and the
// terminating zero is not hashed.
const char *const kLabels[4] = {"A", "BB", "CCC", "DDDD"};

}  // namespace

// A plain memset of a buffer that is about to go out of scope may be dropped by the optimizer;
// OPENSSL_cleanse is not.
void sanrpc_wipe(void *p, uint32_t length) {
    OPENSSL_cleanse(p, length);
}

void sanrpc_key_blocks(const uint8_t master[48], const uint8_t server_random[32],
                       const uint8_t client_random[32], uint8_t blocks[64]) {
    SHASTATE sha;
    MD5STATE md5;
    uint8_t inner[QLN_SHA1_BYTES];
    for (int i = 0; i < 4; ++i) {
        init_sha(&sha);
        sha_bytes(&sha, reinterpret_cast<const unsigned char *>(kLabels[i]), uint32_t(i + 1));
        sha_bytes(&sha, master, SANRPC_SECRET_BYTES);
        sha_bytes(&sha, server_random, SANRPC_RANDOM_BYTES);
        sha_bytes(&sha, client_random, SANRPC_RANDOM_BYTES);
        sha_final(&sha, inner);
        init_md5(&md5);
        md5_bytes(&md5, master, SANRPC_SECRET_BYTES);
        md5_bytes(&md5, inner, QLN_SHA1_BYTES);
        md5_final(&md5, blocks + 16 * i);
    }
    sanrpc_wipe(inner, sizeof inner);
    sanrpc_wipe(&sha, sizeof sha);
    sanrpc_wipe(&md5, sizeof md5);
}

void sanrpc_rc4_keys(const uint8_t material[32], int n, const uint8_t server_random[32],
                     const uint8_t client_random[32], uint8_t c2s[16], uint8_t s2c[16]) {
    // The clamp keeps both slices inside the 32 bytes of material: 5 takes bytes 0 to 4 and 5 to
    // 9, 16 takes all 32, and a negative length becomes 0.
    const uint32_t len = uint32_t(std::clamp(n, 0, 16));
    MD5STATE md5;
    for (int dir = 0; dir < 2; ++dir) {
        init_md5(&md5);
        md5_bytes(&md5, material + dir * len, len);
        md5_bytes(&md5, server_random, SANRPC_RANDOM_BYTES);
        md5_bytes(&md5, client_random, SANRPC_RANDOM_BYTES);
        md5_final(&md5, dir == 0 ? c2s : s2c);
    }
    sanrpc_wipe(&md5, sizeof md5);
}

void sanrpc_derive_keys(const uint8_t master[48], const uint8_t server_random[32],
                        const uint8_t client_random[32], int cipher_type, SanrpcKeys *keys) {
    uint8_t blocks[64];
    uint8_t c2s[16], s2c[16];
    sanrpc_key_blocks(master, server_random, client_random, blocks);
    // Must come before the key copies: it sets everything in the record outside the two secrets
    // and the cipher states to zero, including the sequence numbers.
    memset(keys, 0, sizeof *keys);
    memcpy(keys->MacC2S.key, blocks, QLN_MAC_KEY_BYTES);
    memcpy(keys->MacS2C.key, blocks + 16, QLN_MAC_KEY_BYTES);
    sanrpc_rc4_keys(blocks + 32, cipher_type, server_random, client_random, c2s, s2c);
    // The RC4 key is 16 bytes for every cipher type; a smaller type only reduces how much material
    // was hashed into it.
    permutation_cipher_init(&keys->CipherC2S, sizeof c2s, c2s);
    permutation_cipher_init(&keys->CipherS2C, sizeof s2c, s2c);
    sanrpc_wipe(blocks, sizeof blocks);
    sanrpc_wipe(c2s, sizeof c2s);
    sanrpc_wipe(s2c, sizeof s2c);
}

void sanrpc_mac_begin(MD5_SIGN *mac, uint32_t n) {
    md5_begin_signature(mac, n, QLN_MAC_DATA_TYPE);
}

void sanrpc_mac_add(MD5_SIGN *mac, const uint8_t *bytes, uint32_t length) {
    // A zero length is how sanrpc_mac_end tells md5_signature to finish, so an empty piece, such
    // as the first one when k is 0, must not reach it.
    if (length) md5_signature(mac, const_cast<uint8_t *>(bytes), length);
}

void sanrpc_mac_end(MD5_SIGN *mac, uint8_t out[16]) {
    md5_signature(mac, out, 0);
    // Only the running digest is wiped; the secret and the sequence number stay for the next
    // message.
    sanrpc_wipe(&mac->state, sizeof mac->state);
}

void sanrpc_mac_flat(MD5_SIGN *mac, const uint8_t *message, uint32_t k, uint32_t n, uint8_t out[16]) {
    sanrpc_mac_begin(mac, n);
    sanrpc_mac_add(mac, message, k);
    sanrpc_mac_add(mac, message + k + SANRPC_MAC_BYTES, n - k);
    sanrpc_mac_end(mac, out);
}

int sanrpc_mac_list(MD5_SIGN *mac, const SIODATALIST *list, uint32_t k, uint32_t n, uint8_t out[16]) {
    // The sum is taken in 64 bits so that a large n cannot wrap past the check, which runs before
    // the MAC is begun so a refusal leaves the state untouched.
    if (n < k || list->nTotSize < uint64_t(n) + SANRPC_MAC_BYTES) return 0;
    sanrpc_mac_begin(mac, n);
    // Covered: [0, k) and [k + 16, n + 16).
    const uint32_t skip_from = k, skip_to = k + SANRPC_MAC_BYTES, end = n + SANRPC_MAC_BYTES;
    uint32_t at = 0;
    for (const SIODATALISTELEMENT *e = list->Head; e && at < end; e = e->Next) {
        const auto *p = static_cast<const uint8_t *>(e->pSegment);
        const uint32_t from = at, to = std::min(at + e->nSize, end);
        // A segment that spans the field contributes on both sides of it. With k = 8, n = 40 and
        // segments of 20 and 36 bytes, the first adds bytes 0 to 7 and the second skips 4 bytes
        // and adds 32, which makes 40.
        if (from < skip_from) sanrpc_mac_add(mac, p, std::min(to, skip_from) - from);
        if (to > skip_to) {
            const uint32_t s = std::max(from, skip_to);
            sanrpc_mac_add(mac, p + (s - from), to - s);
        }
        at += e->nSize;
    }
    sanrpc_mac_end(mac, out);
    return 1;
}

int sanrpc_list_write(SIODATALIST *list, uint32_t offset, const uint8_t *bytes, uint32_t length) {
    if (list->nTotSize < uint64_t(offset) + length) return 0;
    uint32_t at = 0;
    for (SIODATALISTELEMENT *e = list->Head; e && length; e = e->Next) {
        // The offset advances with the bytes written, so after the first hit it equals the start
        // of the next segment. Writing 5 bytes at offset 8 over two 10-byte segments puts 2 in the
        // first and 3 at the start of the second.
        if (offset < at + e->nSize) {
            const uint32_t in = offset - at, n = std::min(length, e->nSize - in);
            memcpy(static_cast<uint8_t *>(e->pSegment) + in, bytes, n);
            bytes += n;
            offset += n;
            length -= n;
        }
        at += e->nSize;
    }
    return 1;
}

int sanrpc_own_segments(SIODATALIST *list, const void *own_a, uint32_t len_a, const void *own_b,
                        uint32_t len_b) {
    // Compares addresses as integers, since ordering pointers into unrelated buffers is
    // unspecified; only the segment's first byte is tested, and a null base matches nothing.
    auto inside = [](const void *p, const void *base, uint32_t len) {
        const auto q = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(base);
        return base != nullptr && q >= b && q < b + len;
    };
    for (SIODATALISTELEMENT *e = list->Head; e; e = e->Next) {
        if (e->Disposition != 0 || e->nSize == 0 || inside(e->pSegment, own_a, len_a) ||
            inside(e->pSegment, own_b, len_b))
            continue;
        void *copy = malloc(e->nSize);
        // Segments already replaced keep their copies, which the list owns and frees.
        if (copy == nullptr) return SIODATALIST_NOMEM;
        memcpy(copy, e->pSegment, e->nSize);
        // Pointer and disposition change together, because the list would otherwise free the
        // lender's memory or leak the copy.
        e->pSegment = copy;
        e->Disposition = 1;  // freed with the list
    }
    return 0;
}

void sanrpc_crypt_bytes(CIPHERSTATE *cipher, uint8_t *bytes, uint32_t length) {
    if (length) permutation_cipher(cipher, bytes, length);
}

void sanrpc_crypt_list(CIPHERSTATE *cipher, SIODATALIST *list) {
    // The key stream runs on across segments, so their order matters but their boundaries do not.
    for (SIODATALISTELEMENT *e = list->Head; e; e = e->Next)
        sanrpc_crypt_bytes(cipher, static_cast<uint8_t *>(e->pSegment), e->nSize);
}

void sanrpc_unicode_name(const char *name, uint8_t out[64]) {
    memset(out, 0, SANRPC_NAME_BYTES);
    // "AB" becomes 00 41 00 42 and then zeros; a null name gives all zeros, and characters after
    // the 32nd are cut off.
    for (uint32_t i = 0; name && name[i] && i < SANRPC_NAME_BYTES / 2; ++i) out[2 * i + 1] = uint8_t(name[i]);
}
