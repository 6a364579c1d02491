/*
 * Registers a machine with a partner and stores the secret both will share. Each registration
 * takes the same steps on one client: start the secure channel, prove the user, add the machine,
 * save the secret under the server name. The first step that fails ends it with a result code of
 * its own, so the store is touched only after the partner has accepted the machine. Some entry
 * points work on the caller's client and leave it open; the others open one for the address and
 * destroy it afterwards.
 */
#include "fm_register.h"

#include <pwd.h>
#include <shadow.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>

#include "qln_secure.h"
#include "qxutil.h"

using namespace qlnrpc;

namespace {

int system_root_hash(char *out, size_t size) {
    const passwd *pw = getpwnam("root");
    if (pw == nullptr) return -1;
    const char *hash = nullptr;
    // A shadow entry decides alone: if its hash is missing or too long the result is -1, and the
    // passwd field is not tried instead.
    if (const spwd *sp = getspnam("root")) {
        if (sp->sp_pwdp && strlen(sp->sp_pwdp) < FM_ROOT_HASH_MAX + 1) hash = sp->sp_pwdp;
    } else if (pw->pw_passwd && strlen(pw->pw_passwd) <= FM_ROOT_HASH_MAX) {
        hash = pw->pw_passwd;
    }
    if (hash == nullptr || strlen(hash) >= size) return -1;
    strcpy(out, hash);
    return 0;
}

FmRootHashSource g_hash_source = system_root_hash;

// The machine's registration on a completed handshake and a proven user; then the store.
int add_and_store(CLIENT *client, const char *server, const char *machineName, unsigned char *secret,
                  const char *directoryName, bool root_form) {
    uint32_t id = 0;
    clnt_stat st = qln_clnttcp_add_machine(client, machineName, &id, secret);
    if (st != RPC_SUCCESS) {
        if (root_form)
            _qx_printf("Failed to add machine %s, %u\n", machineName, unsigned(st));
        else
            _qx_printf("Failed to add machine %s \n", machineName);
        return FM_REG_MACHINE_REFUSED;
    }
    // The partner has already accepted the machine here, so FM_REG_STORE_FAILED means it is
    // registered there while the secret was not saved on this side.
    return save_ssl_secret(server, secret, directoryName) == 0 ? FM_REG_OK : FM_REG_STORE_FAILED;
}

}  // namespace

void fm_set_root_hash_source(FmRootHashSource src) {
    // The pointer is never null, so callers use it without a check.
    g_hash_source = src ? src : system_root_hash;
}

int create_ssl_secret_ex(CLIENT *client, const char *server, const char *machineName, const char *user,
                         const char *password, unsigned char secret[FMS_SECRET_BYTES],
                         const char *directoryName) {
    if (client == nullptr) return FM_REG_NO_CLIENT;
    // Must come before the user step, so that the password is sent only once the channel is up.
    if (qln_clnttcp_secure(client) != RPC_SUCCESS) {
        _qx_printf("Failed to start secure channel.\n");
        return FM_REG_SECURE_FAILED;
    }
    if (qln_clnttcp_user_auth(client, user, password) != RPC_SUCCESS) {
        _qx_printf("Failed to authenticate user %s \n", user);
        return FM_REG_USER_REFUSED;
    }
    return add_and_store(client, server, machineName, secret, directoryName, false);
}

int create_ssl_secret(CLIENT *client, const char *server, const char *machineName, const char *user,
                      const char *password, unsigned char secret[FMS_SECRET_BYTES]) {
    return create_ssl_secret_ex(client, server, machineName, user, password, secret, nullptr);
}

int create_local_ssl_secret(CLIENT *client, const char *server, const char *machineName,
                            unsigned char secret[FMS_SECRET_BYTES]) {
    if (client == nullptr) return FM_REG_NO_CLIENT;
    char hash[FM_ROOT_HASH_MAX + 1] = "";
    // Fetched before anything is sent, so a machine without a usable root hash does not start a
    // session at all.
    if (g_hash_source(hash, sizeof hash) != 0) {
        syslog(LOG_NOTICE, "Failed to get the root hash\n");
        OPENSSL_cleanse(hash, sizeof hash);
        return FM_REG_NO_ROOT_HASH;
    }
    // The branches set ret instead of returning, so each of them reaches the wipe of the hash at
    // the end. An empty hash is sent through the password call as an empty password.
    int ret;
    clnt_stat st = qln_clnttcp_secure(client);
    if (st != RPC_SUCCESS) {
        _qx_printf("Failed to start secure channel, %u\n", unsigned(st));
        ret = FM_REG_SECURE_FAILED;
    } else if ((st = hash[0] ? qln_clnttcp_user_auth_by_hash(client, "root", hash)
                             : qln_clnttcp_user_auth(client, "root", hash)) != RPC_SUCCESS) {
        _qx_printf("Failed to authenticate user %s, %u\n", "root", unsigned(st));
        ret = FM_REG_USER_REFUSED;
    } else {
        ret = add_and_store(client, server, machineName, secret, nullptr, true);
    }
    OPENSSL_cleanse(hash, sizeof hash);
    return ret;
}

namespace {

template <class Register>
int on_own_client(const char *address, bool errno_on_no_client, Register reg) {
    int sock = -1;
    // Cleared so that an old error is not reported for this attempt. A failure that sets no errno
    // counts as EINVAL; a refused connect gives -ECONNREFUSED in the form that returns errno.
    errno = 0;
    CLIENT *c = fixport_clnt_create(address, FM_SECURE_PROG, FM_SECURE_VERS, "tcp", 0, &sock);
    if (c == nullptr) {
        int e = errno ? errno : EINVAL;
        _qx_printf("%s: RPC: cannot create a client: %s\n", address ? address : "", strerror(e));
        return errno_on_no_client ? -e : FM_REG_NO_CLIENT;
    }
    int r = reg(c);
    // Runs whatever the registration returned, so the connection never outlives the call.
    Destroy_Clnt(&c, &sock);
    return r;
}

}  // namespace

int createSharedSecret(const char *address, const char *machineName, const char *user, const char *password,
                       unsigned char secret[FMS_SECRET_BYTES]) {
    // The address also serves as the server name, so the secret must later be looked up under
    // exactly this text.
    return on_own_client(address, false, [&](CLIENT *c) {
        return create_ssl_secret(c, address, machineName, user, password, secret);
    });
}

int createLocalSharedSecret(const char *address, const char *machineName,
                            unsigned char secret[FMS_SECRET_BYTES]) {
    return on_own_client(address, true,
                         [&](CLIENT *c) { return create_local_ssl_secret(c, address, machineName, secret); });
}
