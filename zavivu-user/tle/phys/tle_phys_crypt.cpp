/*
 * Encrypts and decrypts a buffer or a segment list in place through one shared routine, transform,
 * which the two public calls enter with only the direction differing. TLECryptInit must have built
 * both cipher schedules first, and TLECryptFree releases them. Whole blocks go through the
 * schedule for the direction, while a trailing partial block is XORed with a digest made from the
 * key argument, so that key must be the one the context was set up with. In a list, blocks lying
 * inside one segment are transformed where they are, and a block or tail cut by a segment border
 * is gathered in a Stage, transformed and written back.
 */
#include "tle_phys_crypt.h"

#include <cstdio>
#include <cstring>

#include <openssl/evp.h>

namespace {

// Returns a context the caller must free, or null with nothing left allocated. Padding is off
// because a padded decryption holds back its last block, whereas blocks() needs as many bytes out
// of a call as went in.
EVP_CIPHER_CTX *schedule(const uint8_t *key, int enc) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    if (!c) return nullptr;
    if (EVP_CipherInit_ex(c, EVP_aes_128_ecb(), nullptr, key, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_set_padding(c, 0) != 1) {
        EVP_CIPHER_CTX_free(c);
        return nullptr;
    }
    return c;
}

// Whole blocks in place; ECB without padding keeps no state between calls.
bool blocks(EVP_CIPHER_CTX *c, uint8_t *p, uint32_t n) {
    // Zero is an ordinary request here: a 7-byte buffer, or a segment that ends before a block is
    // full, has no whole block.
    if (n == 0) return true;
    int out = 0;
    return EVP_CipherUpdate(c, p, &out, p, int(n)) == 1 && uint32_t(out) == n;
}

// The tail's keystream: MD5 of the key and the first two bytes of "%d" of r.
void tail_stream(const uint8_t *key, uint32_t r, uint8_t (&digest)[16]) {
    uint8_t v[TLE_CRYPT_KEY_LEN + 2] = {};
    memcpy(v, key, TLE_CRYPT_KEY_LEN);
    char digits[12] = {};
    snprintf(digits, sizeof digits, "%u", r);
    // For r 5 this copies the digit and the NUL after it; for r 12 it copies both digits and
    // leaves the NUL out.
    memcpy(v + TLE_CRYPT_KEY_LEN, digits, 2);
    get_md5_hash(v, sizeof v, digest, sizeof digest);
}

// The bytes of one 16-byte block that spans segments, with where each piece lives.
struct Stage {
    uint8_t bytes[TLE_CRYPT_BLOCK];
    uint8_t *where[TLE_CRYPT_BLOCK];
    uint32_t n = 0;
    // Does no bounds check: the caller must keep n plus len within one block.
    void add(uint8_t *p, uint32_t len) {
        for (uint32_t i = 0; i < len; ++i) {
            bytes[n] = p[i];
            where[n++] = p + i;
        }
    }
    void put_back() {
        for (uint32_t i = 0; i < n; ++i) *where[i] = bytes[i];
        n = 0;
    }
};

int transform(TLE_CRYPT_CTX *ctx, const uint8_t *key, void *Buff, uint32_t uiDataLen, uint32_t uiUseSG, bool enc) {
    if (!ctx || !ctx->enc || !ctx->dec || !key) return -1;
    // An empty request succeeds even with a null Buff, but a bad context or key has been refused
    // before this.
    if (uiDataLen == 0) return 0;
    if (!Buff) return -1;
    auto *c = static_cast<EVP_CIPHER_CTX *>(enc ? ctx->enc : ctx->dec);
    uint8_t digest[16];
    if (uiUseSG == 0) {
        auto *p = static_cast<uint8_t *>(Buff);
        // A length of 35 gives 32 bytes for the cipher and a tail of 3.
        uint32_t whole = uiDataLen / TLE_CRYPT_BLOCK * TLE_CRYPT_BLOCK;
        if (!blocks(c, p, whole)) return -1;
        if (uint32_t r = uiDataLen - whole) {
            tail_stream(key, r, digest);
            for (uint32_t i = 0; i < r; ++i) p[whole + i] ^= digest[i];
        }
        return 0;
    }
    const auto *seg = static_cast<const tle_crypt_segment *>(Buff);
    // The sum is 64 bits wide because 32-bit segment lengths can add up past 32 bits.
    uint64_t total = 0;
    for (uint32_t i = 0; i < uiUseSG && total < uiDataLen; ++i) total += seg[i].length;
    const uint32_t len = total < uiDataLen ? uint32_t(total) : uiDataLen;
    const uint32_t whole = len / TLE_CRYPT_BLOCK * TLE_CRYPT_BLOCK;
    Stage st;
    uint32_t pos = 0;  // stream bytes walked
    // For segments of 1, 1, 30 and 3 bytes, whole is 32. The first two bytes wait in st, the third
    // segment gives 14 more to fill the block and then a full block of its own, and the last 3
    // bytes stay in st as the tail.
    for (uint32_t i = 0; i < uiUseSG && pos < len; ++i) {
        auto *p = static_cast<uint8_t *>(seg[i].address);
        uint32_t n = seg[i].length < len - pos ? seg[i].length : len - pos;
        // A null address is accepted for an empty segment. A failure here leaves earlier segments
        // already transformed.
        if (n && !p) return -1;
        uint32_t off = 0;
        // Complete a block begun in earlier segments.
        if (st.n && pos < whole) {
            uint32_t take = TLE_CRYPT_BLOCK - st.n < n ? TLE_CRYPT_BLOCK - st.n : n;
            st.add(p, take);
            off = take;
            if (st.n == TLE_CRYPT_BLOCK) {
                if (!blocks(c, st.bytes, TLE_CRYPT_BLOCK)) return -1;
                st.put_back();
            }
        }
        // Whole blocks inside this segment, up to the stream's last whole block.
        uint32_t at = pos + off;
        if (st.n == 0 && at < whole) {
            uint32_t room = (n - off) < (whole - at) ? (n - off) : (whole - at);
            room = room / TLE_CRYPT_BLOCK * TLE_CRYPT_BLOCK;
            if (!blocks(c, p + off, room)) return -1;
            off += room;
        }
        // What is left begins a block that spans segments, or is (part of) the tail.
        if (off < n) st.add(p + off, n - off);
        pos += n;
    }
    // The remaining bytes are the len - whole bytes of the tail, even if they came from several
    // segments. XOR undoes itself, so both directions share this step.
    if (st.n) {
        tail_stream(key, st.n, digest);
        for (uint32_t i = 0; i < st.n; ++i) st.bytes[i] ^= digest[i];
        st.put_back();
    }
    return 0;
}

}  // namespace

int TLECryptInit(TLE_CRYPT_CTX *ctx, const uint8_t *key) {
    if (!ctx || !key) return -1;
    // Overwrites both pointers, so a context already set up has to go through TLECryptFree first.
    // If just one schedule is built, TLECryptFree below releases it.
    ctx->enc = schedule(key, 1);
    ctx->dec = schedule(key, 0);
    if (ctx->enc && ctx->dec) return 0;
    TLECryptFree(ctx);
    return -1;
}

void TLECryptFree(TLE_CRYPT_CTX *ctx) {
    if (!ctx) return;
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(ctx->enc));
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(ctx->dec));
    ctx->enc = ctx->dec = nullptr;
}

int EncryptBuffer(TLE_CRYPT_CTX *ctx, const uint8_t *key, void *Buff, uint32_t uiDataLen, uint32_t uiUseSG) {
    return transform(ctx, key, Buff, uiDataLen, uiUseSG, true);
}

int DecryptBuffer(TLE_CRYPT_CTX *ctx, const uint8_t *key, void *Buff, uint32_t uiDataLen, uint32_t uiUseSG) {
    return transform(ctx, key, Buff, uiDataLen, uiUseSG, false);
}

int get_md5_hash(const void *source, size_t insize, void *hashbuf, size_t outbufsize) {
    if (outbufsize < 16 || hashbuf == nullptr) return -1;
    uint8_t d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    static const uint8_t kNothing = 0;
    // A null source or zero insize gives the digest of no bytes. The digest is made in d, so
    // hashbuf is untouched on failure.
    if (EVP_Digest(insize && source ? source : &kNothing, insize && source ? insize : 0, d, &n, EVP_md5(),
                   nullptr) != 1 || n != 16)
        return -1;
    memcpy(hashbuf, d, 16);
    return 0;
}
