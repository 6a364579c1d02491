// The keys of a machine session and their use on messages: derivation from the 48-byte master secret
// and both random values in the manner of SSL 3.0, the MD5 MAC of a message around its MAC field, and
// the RC4 stream cipher over a data list. Every primitive is qlncrypto's (RC4, MD5, SHA-1, the SSL 3.0
// MAC and the random pool); this file only arranges them.
//
// Nothing here traces or logs: the master secret, the MAC secrets and the RC4 keys never leave these
// records. States belong to their caller and are used under the transport's critical section.
#pragma once

#include <cstdint>

#include "crypto.h"
#include "siodatalist.h"

inline constexpr uint32_t SANRPC_SECRET_BYTES = 48;
inline constexpr uint32_t SANRPC_RANDOM_BYTES = 32;
inline constexpr uint32_t SANRPC_MAC_BYTES = 16;
inline constexpr uint32_t SANRPC_MAC_COVER = 128;  // bytes covered around a MAC at most
inline constexpr uint32_t SANRPC_NAME_BYTES = 64;  // a machine name on the wire
inline constexpr uint32_t SANRPC_NAME_CHARS = 31;

// One side's keys of a connection: a MAC state (secret and sequence number) and an RC4 state per
// direction.
struct SanrpcKeys {
    qlnrpc::MD5_SIGN MacC2S, MacS2C;
    qlnrpc::CIPHERSTATE CipherC2S, CipherS2C;
};

// The four 16-byte blocks MD5(M || SHA-1(label || M || S || C)) for the labels "A", "BB", "CCC", "DDDD".
void sanrpc_key_blocks(const uint8_t master[48], const uint8_t server_random[32],
                       const uint8_t client_random[32], uint8_t blocks[64]);
// The RC4 keys from the key material K (blocks 3 and 4) and the key length n (0 to 16):
// MD5(K[0..n) || S || C) client to server, MD5(K[n..2n) || S || C) server to client.
void sanrpc_rc4_keys(const uint8_t material[32], int n, const uint8_t server_random[32],
                     const uint8_t client_random[32], uint8_t c2s[16], uint8_t s2c[16]);
// Both MAC states (blocks 1 and 2, sequence 0) and both RC4 states for the cipher type (0, 5 or 7; the
// states are loaded even for 0). Every intermediate value is wiped.
void sanrpc_derive_keys(const uint8_t master[48], const uint8_t server_random[32],
                        const uint8_t client_random[32], int cipher_type, SanrpcKeys *keys);

// The MAC of a message whose 16-byte MAC field sits at byte k: it covers the first k bytes and the
// n - k bytes after the field (n >= k; the message holds at least n + 16 bytes). The state's sequence
// number advances by one.
void sanrpc_mac_flat(qlnrpc::MD5_SIGN *mac, const uint8_t *message, uint32_t k, uint32_t n, uint8_t out[16]);
// The same over a list from its first byte; 0 when the list is shorter than n + 16 (nothing advances).
int sanrpc_mac_list(qlnrpc::MD5_SIGN *mac, const SIODATALIST *list, uint32_t k, uint32_t n, uint8_t out[16]);
// The pieces of a MAC, for messages read through a cursor.
void sanrpc_mac_begin(qlnrpc::MD5_SIGN *mac, uint32_t n);
void sanrpc_mac_add(qlnrpc::MD5_SIGN *mac, const uint8_t *bytes, uint32_t length);
void sanrpc_mac_end(qlnrpc::MD5_SIGN *mac, uint8_t out[16]);
// Writes bytes at an offset of the list; 0 when the list is too short.
int sanrpc_list_write(SIODATALIST *list, uint32_t offset, const uint8_t *bytes, uint32_t length);

// Replaces every borrowed segment of an outgoing list that is not inside one of the sender's own
// buffers (own_a of len_a bytes, own_b of len_b bytes) by an owned copy, so that enciphering in place never
// writes into memory a caller lent to the message. 0, or 12 without memory (the list is unchanged
// where no copy was made, and still sendable in clear).
int sanrpc_own_segments(SIODATALIST *list, const void *own_a, uint32_t len_a, const void *own_b,
                        uint32_t len_b);
// RC4 in place over every byte of the list, segment after segment, continuing the state's key stream.
void sanrpc_crypt_list(qlnrpc::CIPHERSTATE *cipher, SIODATALIST *list);
void sanrpc_crypt_bytes(qlnrpc::CIPHERSTATE *cipher, uint8_t *bytes, uint32_t length);

// A machine name as 64 bytes: each character as a zero byte and the character, the rest zero.
void sanrpc_unicode_name(const char *name, uint8_t out[64]);
// OPENSSL_cleanse.
void sanrpc_wipe(void *p, uint32_t length);
