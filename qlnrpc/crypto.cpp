/*
 * Wraps OpenSSL's RC4, MD5 and SHA-1, and builds the SSL 3.0 MD5 MAC and a process-wide random
 * pool on them. A MAC runs through three steps on one MD5_SIGN: begin, any number of data pieces,
 * then finish, with the sequence number moving on at the begin. The pool hashes fresh entropy into
 * a 20-byte state before each random draw. Its public functions lock the mutex once and work
 * through the _locked helpers, since std::mutex cannot be locked twice by one thread. The define
 * must precede the OpenSSL headers, which crypto.h already includes.
 */
#define OPENSSL_SUPPRESS_DEPRECATED  // the one file that calls OpenSSL's low-level RC4, MD5 and SHA-1
// The low-level calls keep every state a plain value inside zero-started records and allocate nothing
// per fragment, which the EVP interface (heap contexts, RC4 only through the legacy provider) cannot.

#include "crypto.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/random.h>

namespace qlnrpc {

void permutation_cipher_init(CIPHERSTATE *table, int key_len, const unsigned char *key) {
    RC4_set_key(&table->key, key_len, key);
}

// Enciphering a zero byte yields the key-stream byte itself, as 0 XOR k is k. It moves the same
// state as permutation_cipher, so the two can be mixed on one stream.
unsigned char permutation_cipher_next(CIPHERSTATE *table) {
    unsigned char zero = 0, out;
    RC4(&table->key, 1, &zero, &out);
    return out;
}

// Deciphers as well, given a state with the same key at the same stream position.
int permutation_cipher(void *crypt, unsigned char *buf, uint32_t len) {
    RC4(&static_cast<CIPHERSTATE *>(crypt)->key, len, buf, buf);
    return 0;
}

void init_sha(SHASTATE *sha) {
    SHA1_Init(&sha->ctx);
}
void sha_bytes(SHASTATE *sha, const unsigned char *data, uint32_t nbytes) {
    SHA1_Update(&sha->ctx, data, nbytes);
}
void sha_final(SHASTATE *sha, unsigned char final_hash[QLN_SHA1_BYTES]) {
    SHA1_Final(final_hash, &sha->ctx);
}

void init_md5(MD5STATE *state) {
    MD5_Init(&state->ctx);
}
void md5_bytes(MD5STATE *state, const unsigned char *buf, uint32_t nbytes) {
    MD5_Update(&state->ctx, buf, nbytes);
}
void md5_final(MD5STATE *state, unsigned char digest[QLN_MD5_BYTES]) {
    MD5_Final(digest, &state->ctx);
}

// ---- SSL 3.0 MAC ----

namespace {
// With the 16-byte key, the pad fills exactly one 64-byte MD5 block.
constexpr size_t MAC_PAD_BYTES = 48;

struct MacPad {
    unsigned char b[MAC_PAD_BYTES];
    // Members are zeroed first so that the constructor can run at compile time.
    constexpr explicit MacPad(unsigned char v) : b{} {
        for (unsigned char &c : b) c = v;
    }
};
constexpr MacPad pad1(0x36), pad2(0x5c);
}  // namespace

void inc_seq(unsigned char seq[QLN_MAC_SEQ_BYTES]) {
    // Carries from the last byte: 00 ff becomes 01 00, because ff wraps to 0 and the loop moves on
    // to the byte before it.
    for (int i = QLN_MAC_SEQ_BYTES - 1; i >= 0; i--) {
        if (++seq[i] != 0) break;
    }
}

int md5_begin_signature(MD5_SIGN *crypt, uint32_t tot_len, int content_type) {
    init_md5(&crypt->state);
    md5_bytes(&crypt->state, crypt->key, QLN_MAC_KEY_BYTES);
    md5_bytes(&crypt->state, pad1.b, MAC_PAD_BYTES);
    md5_bytes(&crypt->state, crypt->seq, QLN_MAC_SEQ_BYTES);
    // Advanced only after the old value is hashed. Both ends must begin the same number of MACs,
    // as even an unfinished one uses up a number.
    inc_seq(crypt->seq);
    unsigned char head[3];
    head[0] = static_cast<unsigned char>(content_type);
    // 70000 is 0x11170, so the bytes 11 70 are hashed.
    store_be16(head + 1, static_cast<uint16_t>(tot_len));
    md5_bytes(&crypt->state, head, sizeof head);
    return 0;
}

int md5_signature(void *crypt, unsigned char *buf, uint32_t len) {
    MD5_SIGN *sign = static_cast<MD5_SIGN *>(crypt);
    // Tested before len, so that a null buf with length 0 begins an empty message instead of
    // finishing one.
    if (buf == nullptr) return md5_begin_signature(sign, len, QLN_MAC_DATA_TYPE);
    // An empty piece cannot be added: a length of 0 always means finish, and buf must then have
    // room for 16 bytes.
    if (len != 0) {
        md5_bytes(&sign->state, buf, len);
        return 0;
    }
    unsigned char inner[QLN_MD5_BYTES];
    md5_final(&sign->state, inner);
    // The inner hash is complete, so its state is reused for the outer one: MD5 of key, pad2 and
    // inner digest.
    init_md5(&sign->state);
    md5_bytes(&sign->state, sign->key, QLN_MAC_KEY_BYTES);
    md5_bytes(&sign->state, pad2.b, MAC_PAD_BYTES);
    md5_bytes(&sign->state, inner, QLN_MD5_BYTES);
    md5_final(&sign->state, buf);
    OPENSSL_cleanse(inner, sizeof inner);
    return 0;
}

// ---- Random pool ----

namespace {
constexpr size_t JITTER_BYTES = 96;

struct RandomPool {
    std::mutex mtx;
    unsigned char randomizer[QLN_SHA1_BYTES] = {};
    uint32_t rand_counter = 0;
    bool seeded = false;
    qln_entropy_fn source = nullptr;
    void *source_state = nullptr;
};

// Built on first use, so the pool is ready even for calls made during static initialisation.
RandomPool &pool() {
    static RandomPool p;
    return p;
}

// The kernel's generator; OpenSSL's when that call is refused.
void kernel_entropy(unsigned char *buf, size_t len) {
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal; the loop then
    // carries on after the bytes already received.
    while (got < len) {
        ssize_t n = getrandom(buf + got, len - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            RAND_bytes(buf + got, static_cast<int>(len - got));
            return;
        }
    }
}

// Runs with the pool's mutex held, so a replacement source must not call back into the pool.
void entropy(RandomPool &p, unsigned char *buf, size_t len) {
    if (p.source != nullptr) {
        p.source(p.source_state, buf, len);
    } else {
        kernel_entropy(buf, len);
    }
}

void randomize_locked(RandomPool &p, unsigned char value[4]) {
    if (!p.seeded) {
        p.seeded = true;
        entropy(p, p.randomizer, sizeof p.randomizer);
    }
    entropy(p, value, 4);
}

// New state = SHA-1 of counter, 96 entropy bytes and old state.
void churn_locked(RandomPool &p) {
    unsigned char jitter[JITTER_BYTES];
    // Comes first because it seeds the state on first use, before that state is hashed below.
    randomize_locked(p, jitter);
    entropy(p, jitter + 4, JITTER_BYTES - 4);
    p.rand_counter++;
    unsigned char counter[4];
    store_le32(counter, p.rand_counter);
    SHASTATE sha;
    init_sha(&sha);
    sha_bytes(&sha, counter, sizeof counter);
    sha_bytes(&sha, jitter, JITTER_BYTES);
    sha_bytes(&sha, p.randomizer, QLN_SHA1_BYTES);
    sha_final(&sha, p.randomizer);
    OPENSSL_cleanse(jitter, sizeof jitter);
    OPENSSL_cleanse(&sha, sizeof sha);
}

// Hands out a hash of the doubled state, so callers never see the state itself.
void get_random_locked(RandomPool &p, unsigned char random[QLN_SHA1_BYTES]) {
    churn_locked(p);
    SHASTATE sha;
    init_sha(&sha);
    sha_bytes(&sha, p.randomizer, QLN_SHA1_BYTES);
    sha_bytes(&sha, p.randomizer, QLN_SHA1_BYTES);
    sha_final(&sha, random);
    OPENSSL_cleanse(&sha, sizeof sha);
}
}  // namespace

void randomize(unsigned char value[4]) {
    RandomPool &p = pool();
    std::lock_guard<std::mutex> lk(p.mtx);
    randomize_locked(p, value);
}

void churn_random() {
    RandomPool &p = pool();
    std::lock_guard<std::mutex> lk(p.mtx);
    churn_locked(p);
}

void get_random(unsigned char random[QLN_SHA1_BYTES]) {
    RandomPool &p = pool();
    std::lock_guard<std::mutex> lk(p.mtx);
    get_random_locked(p, random);
}

// Two draws overlap in bytes 12 to 19: A lands at 12..31, B is XORed into 0..19 of the cleared output.
void get_random32(unsigned char random[32]) {
    RandomPool &p = pool();
    std::lock_guard<std::mutex> lk(p.mtx);
    unsigned char b[QLN_SHA1_BYTES];
    // Bytes 0 to 11 are only ever XORed into, so old content would show through without this.
    std::memset(random, 0, 32);
    get_random_locked(p, random + 12);
    get_random_locked(p, b);
    for (size_t i = 0; i < QLN_SHA1_BYTES; i++) random[i] ^= b[i];
    OPENSSL_cleanse(b, sizeof b);
}

void qln_random_set_source(qln_entropy_fn fill, void *state) {
    RandomPool &p = pool();
    std::lock_guard<std::mutex> lk(p.mtx);
    OPENSSL_cleanse(p.randomizer, sizeof p.randomizer);
    p.rand_counter = 0;
    p.seeded = false;
    // The state pointer is kept, so what it points to must live until the source is replaced.
    p.source = fill;
    p.source_state = state;
}

}  // namespace qlnrpc
