// The shared-secret file brevan.scl: one 81-byte record per partner server, no header, in the order
// written. Bytes 0 to 32 hold the server name (at most 32 characters, NUL-padded, compared without
// regard to ASCII case), bytes 33 to 80 its 48-byte machine secret. The file lies in this server's
// configuration folder (XMLGetConfPathByIP(0)); the _ex forms use a sibling folder of that one, named
// by one path component.
//
// The file is created 0600 (an existing one is set to 0600 before a write) and its folders 0700.
// Nothing here prints, traces or logs a secret's bytes.
#pragma once

#include <cstddef>

inline constexpr size_t FMS_NAME_BYTES = 33;
inline constexpr size_t FMS_NAME_CHARS = 32;
inline constexpr size_t FMS_SECRET_BYTES = 48;
inline constexpr size_t FMS_RECORD_BYTES = FMS_NAME_BYTES + FMS_SECRET_BYTES;
inline constexpr char FMS_FILE_NAME[] = "brevan.scl";

// The secret of the first record named server: 0, or -1 (no file, no match, a short record).
int get_ssl_secret(const char *server, unsigned char secret[FMS_SECRET_BYTES]);
int get_ssl_secret_ex(const char *server, unsigned char secret[FMS_SECRET_BYTES], const char *directoryName);
// Replaces the server's record in place, or appends one; flushed and synced. 0 or -1.
int save_ssl_secret(const char *server, const unsigned char secret[FMS_SECRET_BYTES],
                    const char *directoryName);
// The monitor's look-up of the primary's secret.
int getSharedSecret(const char *server, unsigned char secret[FMS_SECRET_BYTES]);
