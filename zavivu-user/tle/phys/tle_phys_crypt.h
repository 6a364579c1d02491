// Cartridge data encryption of import and export: AES-128 on each whole 16-byte block on its own (no
// chaining), and for a trailing partial block of r bytes an XOR with the first r bytes of the MD5
// digest of the key followed by the first two bytes of r written in decimal (for r below 10 the digit
// and a NUL). The same form is applied by the kernel stand-in to direct-device data, so this leaf
// library links only libcrypto. Note that the form does not hide repeated 16-byte blocks: it is the
// cartridge format.
//
// Threads: a context is used by one thread at a time; distinct contexts are independent.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t TLE_CRYPT_KEY_LEN = 16;
inline constexpr uint32_t TLE_CRYPT_BLOCK = 16;

// One segment of a scatter-gather buffer: the layout of the kernel's scatter-list entry.
struct tle_crypt_segment {
    void *address;
    uint32_t length;
};

// The key schedules of one key, set up once per job (or command) for both directions.
struct TLE_CRYPT_CTX {
    void *enc = nullptr;  // EVP_CIPHER_CTX
    void *dec = nullptr;
};

// 0 with both schedules ready, -1 when the cipher cannot be set up (the context is left empty).
int TLECryptInit(TLE_CRYPT_CTX *ctx, const uint8_t *key);
void TLECryptFree(TLE_CRYPT_CTX *ctx);

// Transform uiDataLen bytes in place with ctx's schedule and key (the tail's digest). uiUseSG 0: Buff is
// contiguous; n > 0: Buff is an array of n tle_crypt_segment, treated as one stream (a block that spans
// segments is transformed whole), so a list gives exactly the bytes of the same data in one buffer.
// At most the list's total is transformed. 0; -1 for a context without schedules or a null buffer with
// a length.
int EncryptBuffer(TLE_CRYPT_CTX *ctx, const uint8_t *key, void *Buff, uint32_t uiDataLen, uint32_t uiUseSG);
int DecryptBuffer(TLE_CRYPT_CTX *ctx, const uint8_t *key, void *Buff, uint32_t uiDataLen, uint32_t uiUseSG);

// The 16-byte MD5 digest (RFC 1321) of insize bytes of source into hashbuf; 0, or -1 with nothing
// written when outbufsize is below 16.
int get_md5_hash(const void *source, size_t insize, void *hashbuf, size_t outbufsize);
