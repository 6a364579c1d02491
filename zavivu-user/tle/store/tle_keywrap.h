// Wrapping of the key material that the emulation stores in its records (16-byte keys, 32-byte key
// names): AES-128 on each 16-byte block in place, no chaining, with a 16-byte key that is the MD5
// digest of a 16-byte seed, derived at every call.
//
// The seed is a setting: the file "etc/tlewrapseed" under the product home, 32 hexadecimal digits
// and an optional newline, a regular file owned by root or the server's user with no group or other
// permission bits. Without the file the built-in default seed is used. A file that is present but
// malformed or unsafe makes every wrap and unwrap answer -2, so nothing is ever wrapped with a seed
// other than the configured one. Material wrapped with one seed cannot be unwrapped with another:
// both servers of a pair need the same seed. The file is read once, at the first call. Neither key
// nor seed is ever traced.
//
// Threads: both calls may be made from any thread.
#pragma once

#include <cstdint>

// 0; -1 when bufsize is not a multiple of 16 (the buffer is unchanged); -2 when the key cannot be
// set (the seed file refused included); the digest's result when the key cannot be derived.
int encrypt_direct_buf(void *buf, uint32_t bufsize);
int decrypt_direct_buf(void *buf, uint32_t bufsize);

// For tests: the seed file is read again at the next call.
void tle_keywrap_reload_seed();
