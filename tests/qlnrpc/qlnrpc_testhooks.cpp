/*
 * Supplies cipher and MAC callbacks with their state, and installs them on a record stream. The
 * MAC hooks serve three steps through one function, told apart by the arguments: null bytes begin
 * a MAC, a non-zero length adds data, and a zero length with a buffer writes the result there.
 * State carries over from call to call, so both ends must pass the same bytes in the same order to
 * agree.
 */
#include "qlnrpc_testhooks.h"

#include <openssl/evp.h>

#include <cstring>

#include "qln_xdrrec.h"

namespace qlnrpc_test {

int null_cipher(void *, unsigned char *, uint32_t) {
    return 0;
}

int counter_cipher(void *state, unsigned char *bytes, uint32_t length) {
    CounterCipher *c = static_cast<CounterCipher *>(state);
    // XOR undoes itself, so the same function decrypts when key and counter match. Key 0x5A from
    // counter 0 gives the masks 0x5A, 0x5B, 0x58.
    for (uint32_t i = 0; i < length; i++) bytes[i] ^= uint8_t(c->key ^ (c->counter++ & 0xFF));
    return 0;
}

TestMac::TestMac(const uint8_t key[16], uint64_t seq) : seq_(seq), inner_(EVP_MD_CTX_new()) {
    memcpy(key_, key, sizeof key_);
}

TestMac::~TestMac() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(inner_));
}

int TestMac::hook(void *state, unsigned char *bytes, uint32_t length) {
    TestMac *m = static_cast<TestMac *>(state);
    EVP_MD_CTX *ctx = static_cast<EVP_MD_CTX *>(m->inner_);
    if (bytes == nullptr) {
        unsigned char pad[48], seq[8], tail[3];
        memset(pad, 0x36, sizeof pad);
        // Highest byte first: sequence 1 becomes seven zero bytes and then 01.
        for (int i = 0; i < 8; i++) seq[i] = uint8_t(m->seq_ >> (56 - 8 * i));
        m->seq_++;
        tail[0] = 23;
        // A length of 5000 (0x1388) is hashed as 0x13, 0x88.
        tail[1] = uint8_t(length >> 8);
        tail[2] = uint8_t(length);
        EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
        EVP_DigestUpdate(ctx, m->key_, 16);
        EVP_DigestUpdate(ctx, pad, sizeof pad);
        EVP_DigestUpdate(ctx, seq, sizeof seq);
        EVP_DigestUpdate(ctx, tail, sizeof tail);
    } else if (length > 0) {
        EVP_DigestUpdate(ctx, bytes, length);
    } else {
        unsigned char inner[16], pad[48];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx, inner, &n);
        memset(pad, 0x5C, sizeof pad);
        // The inner digest is already out in `inner`, so the same context can be restarted for the
        // outer one.
        EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
        EVP_DigestUpdate(ctx, m->key_, 16);
        EVP_DigestUpdate(ctx, pad, sizeof pad);
        EVP_DigestUpdate(ctx, inner, sizeof inner);
        EVP_DigestFinal_ex(ctx, bytes, &n);
    }
    return 0;
}

int RecordingMac::hook(void *state, unsigned char *bytes, uint32_t length) {
    RecordingMac *r = static_cast<RecordingMac *>(state);
    auto mix = [r](uint8_t b) { r->sum = (r->sum ^ b) * 16777619u; };
    if (bytes == nullptr) {
        r->log.push_back({'b', length, {}});
        for (int i = 0; i < 4; i++) mix(uint8_t(length >> (8 * i)));
    } else if (length > 0) {
        r->log.push_back({'a', length, std::string(reinterpret_cast<char *>(bytes), length)});
        for (uint32_t i = 0; i < length; i++) mix(bytes[i]);
    } else {
        r->log.push_back({'f', 0, {}});
        // The sum goes out low byte first and repeats every four bytes, with the index added so
        // that the repeats differ. It is not reset here, so later results also depend on earlier
        // records.
        for (uint32_t i = 0; i < r->m; i++) bytes[i] = uint8_t((r->sum >> (8 * (i % 4))) + i);
    }
    return 0;
}

static const uint8_t *mac_key_from(uint8_t seed, uint8_t *key) {
    // Seed 9 gives 279 + i, cut to a byte: 23 up to 38.
    for (int i = 0; i < 16; i++) key[i] = uint8_t(seed * 31 + i);
    return key;
}

// The key is filled while `mac` is being initialised, so `mac_key` must stay declared before
// `mac`.
HookedDirection::HookedDirection(uint8_t seed, uint64_t seq)
    : cipher{uint8_t(seed ^ 0x5A), 0}, mac(mac_key_from(seed, mac_key), seq) {}

bool install_hooks(qlnrpc::XDR *xdrs, const StreamHooks &send, const StreamHooks &recv) {
    bool ok = true;
    // `&=` does not short-circuit: the remaining hooks are still tried after one fails, so false
    // can leave some installed.
    if (send.cipher) ok &= qlnrpc::xdrrec_setcrypt(xdrs, send.cipher, send.cipher_state, 0) != 0;
    if (send.mac) ok &= qlnrpc::xdrrec_setsign(xdrs, send.mac, send.mac_state, send.mac_size) != 0;
    if (recv.cipher) ok &= qlnrpc::xdrrec_setdecrypt(xdrs, recv.cipher, recv.cipher_state, 0) != 0;
    if (recv.mac) ok &= qlnrpc::xdrrec_setverify(xdrs, recv.mac, recv.mac_state, recv.mac_size) != 0;
    return ok;
}

}  // namespace qlnrpc_test
