// Registration of this machine with a partner's management server: a full secure-channel handshake, a
// user's proof, the machine's registration, then the 48-byte machine secret stored in brevan.scl under
// the server's name. A failed registration leaves the file as it was. Messages go to _qx_printf and never
// hold a password, a hash or a secret.
#pragma once

#include <cstddef>

#include "fm_partner.h"
#include "fmsecret/fm_secret.h"

inline constexpr uint32_t FM_SECURE_PROG = 0x20534352;
inline constexpr uint32_t FM_SECURE_VERS = 1;

enum FmRegisterResult {
    FM_REG_OK = 0,
    FM_REG_NO_CLIENT = -101,
    FM_REG_SECURE_FAILED = -102,
    FM_REG_USER_REFUSED = -103,
    FM_REG_MACHINE_REFUSED = -104,
    FM_REG_STORE_FAILED = -105,
    FM_REG_NO_ROOT_HASH = -106,
};

inline constexpr size_t FM_ROOT_HASH_MAX = 64;  // longest password hash taken for root

int create_ssl_secret_ex(CLIENT *client, const char *server, const char *machineName, const char *user,
                         const char *password, unsigned char secret[FMS_SECRET_BYTES],
                         const char *directoryName);
int create_ssl_secret(CLIENT *client, const char *server, const char *machineName, const char *user,
                      const char *password, unsigned char secret[FMS_SECRET_BYTES]);
// As root with the local system's password hash for root.
int create_local_ssl_secret(CLIENT *client, const char *server, const char *machineName,
                            unsigned char secret[FMS_SECRET_BYTES]);
// On a client of their own to port 11580 of the dotted address, stored under the address text.
int createSharedSecret(const char *address, const char *machineName, const char *user, const char *password,
                       unsigned char secret[FMS_SECRET_BYTES]);
int createLocalSharedSecret(const char *address, const char *machineName,
                            unsigned char secret[FMS_SECRET_BYTES]);

// Where root's hash comes from: fills out (NUL-terminated) and answers 0, or -1 when there is none.
// The default reads the user and shadow databases.
using FmRootHashSource = int (*)(char *out, size_t size);
void fm_set_root_hash_source(FmRootHashSource src);  // null: the default
