// Password hashing in the forms a management server stores: traditional DES crypt(3) and MD5-crypt,
// picked by the salt the server sends. Results are NUL-terminated strings in a caller's buffer of
// QLN_HASH_BYTES. Thread-safe: every call works in its own scratch area, wiped afterwards.
#pragma once

namespace qlnrpc {

inline constexpr int QLN_HASH_BYTES = 120;

// A salt of exactly 2 characters hashes with DES crypt, a salt starting "$1$" with MD5-crypt. Answers
// hash, or null for a salt of any other form or one the hash functions refuse.
char *hashpasswd(const char *pw, const char *salt, char *hash);

// DES crypt: the first 8 characters of pw, the 2 salt characters from "./0-9A-Za-z"; 13 characters out.
char *crypt3(const char *pw, const char *salt, char *iobuf);

// MD5-crypt with 1000 rounds. salt may carry the magic "$1$"; it ends at its first "$" or after 8
// characters. The result is "$1$", the salt, "$" and 22 characters.
char *md5_crypt(const char *pw, const char *salt, char *passwd);

}  // namespace qlnrpc
