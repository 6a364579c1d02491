// Anonymous Diffie-Hellman over the two fixed groups of the secure channel, and the modular
// exponentiation under it. Numbers are big-endian byte strings of the modulus's full width (64 bytes
// for 512 bits, 128 for 1024), leading zeros included. No state is shared but the random pool, so
// every call is thread-safe.
#pragma once

#include <cstdint>

namespace qlnrpc {

inline constexpr int DH_BYTES_512 = 64;
inline constexpr int DH_BYTES_1024 = 128;

// Public protocol parameters: the primes and their generator 2 at the primes' width.
extern const unsigned char DH_p512[DH_BYTES_512];
extern const unsigned char DH_g512[DH_BYTES_512];
extern const unsigned char DH_p1024[DH_BYTES_1024];
extern const unsigned char DH_g1024[DH_BYTES_1024];

// For nbits 512 or 1024: draws a private key of the group's width from the random pool and writes
// public_key = 2^private_key mod p. Any other nbits leaves both buffers untouched.
void dh_generatepair(int nbits, unsigned char *public_key, unsigned char *private_key);

// For nbits 512 or 1024: secret = public_key^private_key mod p. Any other nbits does nothing.
void dh_computesecret(int nbits, unsigned char *secret, const unsigned char *public_key,
                      const unsigned char *private_key);

// Whether a peer's public value of the group's width lies strictly between 1 and p - 1: 0, 1, p - 1 and
// anything not below p confine the shared secret to a known value, and no correct peer sends them.
// False for any nbits but 512 and 1024.
bool dh_public_valid(int nbits, const unsigned char *public_key);

// res = x^y mod z over n-word (4n-byte) numbers. res is left unchanged when z is 0, n is not positive
// or no big-number memory can be had.
void raisetoxmodp(unsigned char *res, const unsigned char *x, const unsigned char *y, const unsigned char *z,
                  int n);

}  // namespace qlnrpc
