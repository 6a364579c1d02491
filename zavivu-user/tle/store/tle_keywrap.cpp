/*
 * Encrypts or decrypts a caller's buffer in place, with a key derived afresh from a 16-byte seed
 * kept in g_seed. The two public calls differ only in the direction they hand to transform, which
 * checks the size, takes a copy of the seed from current_seed, hashes it and runs the cipher into
 * a side buffer. current_seed calls read_seed on first use and remembers the outcome, a refusal
 * included, until tle_keywrap_reload_seed drops it. The mutex in g_seed covers the file read and
 * the copy, not the cipher work.
 */
#include "tle_keywrap.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "bv_sysroot.h"
#include "tle_log.h"
#include "tle_phys.h"

namespace {

// The built-in seed: the words 0x4B2F1D3C, 0x9E6A0B57, 0x13C8F4A2, 0x7D05E961 as little-endian bytes.
constexpr uint8_t kDefaultSeed[16] = {0x3c, 0x1d, 0x2f, 0x4b, 0x57, 0x0b, 0x6a, 0x9e,
                                      0xa2, 0xf4, 0xc8, 0x13, 0x61, 0xe9, 0x05, 0x7d};

// loaded means that read_seed has run, usable that it produced a seed. loaded without usable is a
// remembered refusal, so a corrected file is noticed only after a reload.
struct seed_state {
    std::mutex mu;
    bool loaded = false;
    bool usable = false;
    uint8_t seed[16] = {};
};

seed_state g_seed;

// Reads the setting into out: true with the seed (or the default when there is no file), false when
// the file cannot be trusted or read as a seed.
bool read_seed(uint8_t out[16]) {
    std::string path = bv_home() + "/etc/tlewrapseed";
    // O_NOFOLLOW makes the open fail when the last path component is a symlink. O_NONBLOCK keeps a
    // FIFO at this path from blocking the open; the S_ISREG test below then refuses it.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // Only a missing file selects the default. Any other open error is a refusal, because falling
    // back would wrap with a seed other than the configured one.
    if (fd < 0 && errno == ENOENT) {
        memcpy(out, kDefaultSeed, 16);
        return true;
    }
    if (fd < 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: key wrapping seed %s cannot be opened: %s", path.c_str(),
                    strerror(errno));
        return false;
    }
    struct stat st;
    // The checks use the open descriptor, not the path, so the file examined is the file read.
    // Mode 0400 passes, since 0400 & 077 is 0; 0640 leaves 040 and is refused.
    bool safe = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) &&
                (st.st_mode & 077) == 0;
    // Larger than the 33 bytes accepted at most, so trailing text shows up as a longer count
    // instead of being cut off unseen.
    char text[40];
    ssize_t n = safe ? read(fd, text, sizeof text) : -1;
    close(fd);
    if (!safe) {
        TLEDebugMsg(
            __FILE__, __LINE__,
            "TLE_ERROR: key wrapping seed %s refused: not a regular file of root or the server's user "
            "with mode 0600 or less",
            path.c_str());
        return false;
    }
    bool ok = n == 32 || (n == 33 && text[32] == '\n');
    for (int i = 0; ok && i < 16; ++i) {
        unsigned v = 0;
        auto r = std::from_chars(text + 2 * i, text + 2 * i + 2, v, 16);
        // from_chars stops at the first character that is no digit, so the end pointer must be
        // checked too: "3g" parses as 3 without an error but ends one character early.
        ok = r.ec == std::errc() && r.ptr == text + 2 * i + 2;
        out[i] = uint8_t(v);
    }
    OPENSSL_cleanse(text, sizeof text);
    if (!ok)
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: key wrapping seed %s refused: not 32 hexadecimal digits",
                    path.c_str());
    return ok;
}

// The seed, read at the first call; false when the setting is refused.
bool current_seed(uint8_t out[16]) {
    std::lock_guard<std::mutex> g(g_seed.mu);
    if (!g_seed.loaded) {
        g_seed.usable = read_seed(g_seed.seed);
        g_seed.loaded = true;
    }
    if (g_seed.usable) memcpy(out, g_seed.seed, 16);
    return g_seed.usable;
}

// Every non-zero result leaves buf unchanged. A size of 0 passes the check and succeeds.
int transform(void *buf, uint32_t bufsize, bool encrypt) {
    if (buf == nullptr || bufsize % 16 != 0) {
        if (encrypt)
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_ERROR: This function only supports encrypting 16-byte multiple buffers");
        else
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_ERROR: This function only supports decrypting 16-byte multiple buffers");
        return -1;
    }
    uint8_t seed[16], key[16];
    bool have_seed = current_seed(seed);
    if (have_seed) {
        int rc = get_md5_hash(seed, sizeof seed, key, sizeof key);
        OPENSSL_cleanse(seed, sizeof seed);
        if (rc != 0) {
            if (encrypt)
                TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Error in getting md5 hash for encryption");
            else
                TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Error in getting md5 hash for decryption");
            return rc;
        }
    }
    // Transformed aside and copied back whole, so a failure leaves the buffer as it was.
    std::unique_ptr<uint8_t[]> out(new uint8_t[bufsize + 16]);
    // A refused seed leaves ctx null, so it ends in the same -2 path as a cipher failure.
    EVP_CIPHER_CTX *ctx = have_seed ? EVP_CIPHER_CTX_new() : nullptr;
    bool keyed = ctx &&
                 EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
                 EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    // The context has its own key schedule by now, so the local copy can be wiped before the data
    // is processed.
    OPENSSL_cleanse(key, sizeof key);
    int len = 0, tail = 0;
    bool done =
        keyed &&
        EVP_CipherUpdate(ctx, out.get(), &len, static_cast<const uint8_t *>(buf), int(bufsize)) == 1 &&
        EVP_CipherFinal_ex(ctx, out.get() + len, &tail) == 1 && uint32_t(len + tail) == bufsize;
    EVP_CIPHER_CTX_free(ctx);
    if (!done) {
        OPENSSL_cleanse(out.get(), bufsize + 16);
        if (encrypt)
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Error in setting encryption key. ");
        else
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Error in setting decryption key. ");
        return -2;
    }
    memcpy(buf, out.get(), bufsize);
    OPENSSL_cleanse(out.get(), bufsize + 16);
    return 0;
}

}  // namespace

int encrypt_direct_buf(void *buf, uint32_t bufsize) {
    return transform(buf, bufsize, true);
}

int decrypt_direct_buf(void *buf, uint32_t bufsize) {
    return transform(buf, bufsize, false);
}

void tle_keywrap_reload_seed() {
    std::lock_guard<std::mutex> g(g_seed.mu);
    g_seed.loaded = false;
    g_seed.usable = false;
    OPENSSL_cleanse(g_seed.seed, sizeof g_seed.seed);
}
