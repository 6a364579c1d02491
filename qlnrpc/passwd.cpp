/*
 * Chooses a password hash by the shape of the salt and has libcrypt compute it. hashpasswd only
 * dispatches; crypt3 and md5_crypt turn the salt into a libcrypt setting, and both finish in
 * crypt_into, which copies the result to the caller's buffer. A refusal gives null and leaves that
 * buffer unwritten.
 */
#include "passwd.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <crypt.h>
#include <openssl/crypto.h>

namespace qlnrpc {

namespace {
constexpr char MD5_MAGIC[] = "$1$";
constexpr size_t MD5_MAGIC_LEN = sizeof MD5_MAGIC - 1;
constexpr size_t MD5_SALT_MAX = 8;

// One libcrypt call in a private scratch area (it holds copies of the password), wiped afterwards.
char *crypt_into(const char *pw, const std::string &setting, char *out) {
    std::unique_ptr<crypt_data> data(new (std::nothrow) crypt_data());  // zeroed, as libcrypt wants it
    if (!data) return nullptr;
    char *answer = nullptr;
    const char *r = crypt_rn(pw, setting.c_str(), data.get(), sizeof *data);
    if (r != nullptr) {
        size_t len = std::strlen(r);
        // Strictly less, so the terminating zero copied with the string still fits.
        if (len < static_cast<size_t>(QLN_HASH_BYTES)) {
            std::memcpy(out, r, len + 1);
            answer = out;
        }
    }
    // r points into this area, so the wipe has to come after the copy.
    OPENSSL_cleanse(data.get(), sizeof *data);
    return answer;
}
}  // namespace

char *crypt3(const char *pw, const char *salt, char *iobuf) {
    if (pw == nullptr || salt == nullptr || std::strlen(salt) != 2) return nullptr;
    return crypt_into(pw, salt, iobuf);
}

char *md5_crypt(const char *pw, const char *salt, char *passwd) {
    if (pw == nullptr || salt == nullptr) return nullptr;
    if (std::strncmp(salt, MD5_MAGIC, MD5_MAGIC_LEN) == 0) salt += MD5_MAGIC_LEN;
    size_t len = std::strcspn(salt, "$");
    if (len > MD5_SALT_MAX) len = MD5_SALT_MAX;
    // For example "$1$saltsaltXXXX" becomes the setting "$1$saltsalt$".
    return crypt_into(pw, std::string(MD5_MAGIC) + std::string(salt, len) + "$", passwd);
}

char *hashpasswd(const char *pw, const char *salt, char *hash) {
    if (pw == nullptr || salt == nullptr || hash == nullptr) return nullptr;
    if (std::strlen(salt) == 2) return crypt3(pw, salt, hash);
    if (std::strncmp(salt, MD5_MAGIC, MD5_MAGIC_LEN) == 0) return md5_crypt(pw, salt, hash);
    return nullptr;
}

}  // namespace qlnrpc
