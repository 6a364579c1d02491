// Cryptographic base of the secure channel: the RC4 stream cipher, MD5 and SHA-1, the SSL 3.0 MD5 MAC
// with its per-direction sequence number, and the process-wide random pool.
//
// Cipher, digest and MAC states belong to their caller and are used by one thread at a time; none of
// them allocates. The random pool is process-wide and guarded, so every pool call is thread-safe.
// Nothing here logs or fails: every routine answers its result (the hooks answer 0).
#pragma once

#include <cstddef>
#include <cstdint>

#include <openssl/md5.h>
#include <openssl/rc4.h>
#include <openssl/sha.h>

#include "bv_byteorder.h"

namespace qlnrpc {

// Stream cipher state: the RC4 permutation and its two indices.
struct CIPHERSTATE {
    RC4_KEY key;
};

struct SHASTATE {
    SHA_CTX ctx;
};

struct MD5STATE {
    MD5_CTX ctx;
};

inline constexpr uint32_t QLN_SHA1_BYTES = 20;
inline constexpr uint32_t QLN_MD5_BYTES = 16;
inline constexpr uint32_t QLN_MAC_KEY_BYTES = 16;
inline constexpr uint32_t QLN_MAC_SEQ_BYTES = 8;
inline constexpr uint32_t QLN_MAC_BYTES = 16;
inline constexpr int QLN_MAC_DATA_TYPE = 23;  // application data, the record stream's content type

// One direction's MAC: the running inner hash, the big-endian sequence number of the next MAC and the
// MAC key. An all-zero record is a valid start (sequence 0) once its key is set.
struct MD5_SIGN {
    MD5STATE state;
    unsigned char seq[QLN_MAC_SEQ_BYTES];
    unsigned char key[QLN_MAC_KEY_BYTES];
};

// RC4 with no key-stream bytes discarded. key_len must be at least 1.
void permutation_cipher_init(CIPHERSTATE *table, int key_len, const unsigned char *key);
unsigned char permutation_cipher_next(CIPHERSTATE *table);
// Record-stream cipher hook: XORs len key-stream bytes into buf in place. crypt is a CIPHERSTATE.
int permutation_cipher(void *crypt, unsigned char *buf, uint32_t len);

void init_sha(SHASTATE *sha);
void sha_bytes(SHASTATE *sha, const unsigned char *data, uint32_t nbytes);
void sha_final(SHASTATE *sha, unsigned char final_hash[QLN_SHA1_BYTES]);

void init_md5(MD5STATE *state);
void md5_bytes(MD5STATE *state, const unsigned char *buf, uint32_t nbytes);
void md5_final(MD5STATE *state, unsigned char digest[QLN_MD5_BYTES]);

// Starts a MAC over a message of tot_len bytes (only its low 16 bits are hashed) of the given SSL
// content type, and advances the sequence number. Answers 0.
int md5_begin_signature(MD5_SIGN *crypt, uint32_t tot_len, int content_type);
// Record-stream signing hook; crypt is an MD5_SIGN. A null buf begins a MAC of content type 23 over len
// bytes; a buf with a non-zero len adds those bytes; a len of 0 writes the 16-byte MAC to buf.
int md5_signature(void *crypt, unsigned char *buf, uint32_t len);
// Adds 1 to an 8-byte big-endian counter; the all-ones value wraps to zero.
void inc_seq(unsigned char seq[QLN_MAC_SEQ_BYTES]);

// The random pool. get_random writes 20 bytes, get_random32 32 bytes.
void get_random(unsigned char random[20]);
void get_random32(unsigned char random[32]);
// Seeds the pool on its first call, then writes 4 fresh bytes to value.
void randomize(unsigned char value[4]);
void churn_random();

// Test seam: replaces the pool's entropy source by fill(state, ...) (null restores the kernel's
// generator) and puts the pool back in its starting state (not seeded, counter 0, all zero).
using qln_entropy_fn = void (*)(void *state, unsigned char *buf, size_t len);
void qln_random_set_source(qln_entropy_fn fill, void *state);

// 32-bit rotation; a shift of 32 or more answers 0.
inline uint32_t rotate_left(uint32_t x, uint32_t shift) {
    if (shift == 0) return x;
    if (shift >= 32) return 0;
    return x << shift | x >> (32 - shift);
}

inline uint32_t get_long_motorola(const unsigned char *p) {
    return load_be32(p);
}
inline void put_long_motorola(unsigned char *p, uint32_t v) {
    store_be32(p, v);
}
inline uint32_t get_long_intel(const unsigned char *p) {
    return load_le32(p);
}
inline void put_long_intel(unsigned char *p, uint32_t v) {
    store_le32(p, v);
}

}  // namespace qlnrpc
