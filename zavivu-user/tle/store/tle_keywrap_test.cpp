// Key wrapping, checked against openssl's command line and Python's cryptography package.
#include "tle_keywrap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bv_sysroot.h"
#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"

namespace {

// The same 16 bytes as kDefaultSeed in tle_keywrap.cpp, written as text. The two must change
// together, or the default-seed test fails.
const char *kDefaultSeedHex = "3c1d2f4b570b6a9ea2f4c81361e9057d";

// A private product home, the seed read afresh for each test.
struct Home {
    BvTestSysroot root;
    // The seed cache belongs to the process, so a seed read by an earlier test must be dropped
    // before this home's file can take effect.
    Home() {
        unsetenv("BVHOME");
        tle_keywrap_reload_seed();
    }
    // Dropped again at the end, so that nothing read from this home outlives it.
    ~Home() { tle_keywrap_reload_seed(); }
    std::string seed_path() const { return bv_home() + "/etc/tlewrapseed"; }
    std::string file(const std::string &name) const { return root.sub("/tmp/" + name); }
    void write_seed(const std::string &text, mode_t mode) const {
        bvtest_write_file(seed_path(), text);
        // Set explicitly after the write, so the mode under test does not depend on the umask.
        chmod(seed_path().c_str(), mode);
    }
};

// Takes two digits at a time; an odd last digit is ignored.
std::string unhex(const std::string &h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

bool trace_has(const std::string &text) {
    return bvtest_read_file(tlog_path()).find(text) != std::string::npos;
}

// The wrapping key as openssl derives it: MD5 of the seed's bytes.
std::string openssl_key(const Home &h, const std::string &seed_hex) {
    std::string f = h.file("seed.bin");
    bvtest_write_file(f, unhex(seed_hex));
    // With -r openssl prints the digest first, so the leading 32 characters are the key in
    // hexadecimal.
    std::string out = bvtest_output("openssl dgst -md5 -r " + f);
    return out.substr(0, 32);
}

// -nopad matches the padding switched off in transform, so input and output have the same length
// and can be compared byte for byte.
std::string openssl_ecb(const Home &h, const std::string &key, const std::string &plain,
                        bool decrypt = false) {
    std::string in = h.file("in.bin"), out = h.file("out.bin");
    bvtest_write_file(in, plain);
    int rc = -1;
    bvtest_run("openssl enc -aes-128-ecb -nopad " + std::string(decrypt ? "-d " : "") + "-K " + key +
                   " -in " + in + " -out " + out,
               &rc);
    EXPECT_EQ(rc, 0);
    return bvtest_read_file(out);
}

std::string pattern(size_t n) {
    std::string s(n, '\0');
    // Gives 11, 48, 85 and so on. 37 is odd, so no byte value repeats within 256 bytes, and blocks
    // of the pattern differ unless a test makes them equal.
    for (size_t i = 0; i < n; ++i) s[i] = char(i * 37 + 11);
    return s;
}

TEST(tle_keywrap, WrapsLikeAesEcbUnderTheMd5OfTheDefaultSeed) {
    Home h;
    std::string plain = pattern(48);
    plain.replace(16, 16, plain.substr(0, 16));  // equal blocks wrap equally: no chaining
    std::string buf = plain;
    ASSERT_EQ(encrypt_direct_buf(buf.data(), 48), 0);
    EXPECT_NE(buf, plain);
    EXPECT_EQ(buf.substr(0, 16), buf.substr(16, 16));

    std::string key = openssl_key(h, kDefaultSeedHex);
    EXPECT_EQ(bvtest_hex(buf), bvtest_hex(openssl_ecb(h, key, plain)));
    // A second reader of the same bytes.
    std::string wrapped = h.file("wrapped.bin");
    bvtest_write_file(wrapped, buf);
    std::string py = bvtest_run(
        "/usr/bin/python3 -c \"import sys,hashlib;"
        "from cryptography.hazmat.primitives.ciphers import Cipher,algorithms,modes;"
        "k=hashlib.md5(bytes.fromhex(sys.argv[1])).digest();"
        "d=Cipher(algorithms.AES(k),modes.ECB()).decryptor();"
        "print((d.update(open(sys.argv[2],'rb').read())+d.finalize()).hex())\" " +
        std::string(kDefaultSeedHex) + " " + wrapped);
    EXPECT_EQ(py, bvtest_hex(plain) + "\n");

    ASSERT_EQ(decrypt_direct_buf(buf.data(), 48), 0);
    EXPECT_EQ(buf, plain);
    // The successful wrap and unwrap must not have written the seed to the trace.
    EXPECT_EQ(bvtest_read_file(tlog_path()).find(kDefaultSeedHex), std::string::npos);
}

TEST(tle_keywrap, SizeNotAMultipleOf16IsRefusedUnchanged) {
    Home h;
    struct Case {
        uint32_t size;
        // 15 and 17 lie on either side of a block, and 20 is a multiple of 4 but not of 16. Size 0
        // is a valid request that changes nothing.
        int rc;
    } cases[] = {{20, -1}, {15, -1}, {17, -1}, {0, 0}, {32, 0}};
    for (const Case &c : cases) {
        std::string plain = pattern(48), buf = plain;
        EXPECT_EQ(encrypt_direct_buf(buf.data(), c.size), c.rc) << c.size;
        // Bytes beyond the given size must stay as they were, also when the call succeeds on part
        // of the buffer.
        EXPECT_EQ(buf.substr(c.size), plain.substr(c.size)) << c.size;
        if (c.rc != 0) {
            EXPECT_EQ(buf, plain) << c.size;
        }
        std::string back = buf;
        EXPECT_EQ(decrypt_direct_buf(back.data(), c.size), c.rc) << c.size;
        // Holds for both outcomes: a valid size makes the round trip, a refused one was never
        // changed in either direction.
        EXPECT_EQ(back, plain) << c.size;
    }
    EXPECT_TRUE(trace_has("TLE_ERROR: This function only supports encrypting 16-byte multiple buffers"));
    EXPECT_TRUE(trace_has("TLE_ERROR: This function only supports decrypting 16-byte multiple buffers"));
}

TEST(tle_keywrap, ConfiguredSeedIsUsedOnceRead) {
    Home h;
    const std::string seed = "00112233445566778899AABBCCDDEEFF";
    // Covers two accepted forms at once: upper-case digits and the optional newline, 33 bytes in
    // all.
    h.write_seed(seed + "\n", 0600);
    std::string plain = pattern(32), buf = plain;
    ASSERT_EQ(encrypt_direct_buf(buf.data(), 32), 0);
    std::string key = openssl_key(h, seed);
    EXPECT_EQ(bvtest_hex(buf), bvtest_hex(openssl_ecb(h, key, plain)));
    // Without this check a wrap that ignored the file could not be told from one that used it.
    EXPECT_NE(bvtest_hex(buf), bvtest_hex(openssl_ecb(h, openssl_key(h, kDefaultSeedHex), plain)));

    // Read once: a later change of the file is seen only when the seed is read again.
    h.write_seed("not a seed", 0600);
    std::string again = plain;
    ASSERT_EQ(encrypt_direct_buf(again.data(), 32), 0);
    EXPECT_EQ(again, buf);
    tle_keywrap_reload_seed();
    // The reload makes the malformed file count: the same call that succeeded from the cached seed
    // is now refused.
    EXPECT_EQ(encrypt_direct_buf(again.data(), 32), -2);
    EXPECT_EQ(bvtest_read_file(tlog_path()).find("00112233"), std::string::npos);
}

TEST(tle_keywrap, UnsafeOrMalformedSeedRefusesEveryWrap) {
    Home h;
    const std::string good = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    struct Case {
        const char *what;
        std::string text;
        mode_t mode;
        bool symlink;
    } cases[] = {
        {"group and world readable", good, 0644, false},
        {"group readable", good, 0640, false},
        {"a symlink to a good file", good, 0600, true},
        {"31 digits", good.substr(0, 31), 0600, false},
        {"not hexadecimal", good.substr(0, 31) + "g", 0600, false},
        {"trailing text", good + "\nxx", 0600, false},
        {"two newlines", good + "\n\n", 0600, false},
        {"empty", "", 0600, false},
    };
    for (const Case &c : cases) {
        // Removed first, because writing through a symlink left by the previous case would change
        // its target and leave the link in place.
        unlink(h.seed_path().c_str());
        if (c.symlink) {
            std::string target = h.file("real_seed");
            bvtest_write_file(target, c.text);
            // The target itself has an acceptable mode and text, so the link is the only reason
            // for the refusal.
            chmod(target.c_str(), c.mode);
            bv_mkparents(h.seed_path());
            ASSERT_EQ(symlink(target.c_str(), h.seed_path().c_str()), 0);
        } else {
            h.write_seed(c.text, c.mode);
        }
        // Each case needs its own read; otherwise the refusal remembered from the previous case
        // would answer for it.
        tle_keywrap_reload_seed();
        std::string plain = pattern(32), buf = plain;
        EXPECT_EQ(encrypt_direct_buf(buf.data(), 32), -2) << c.what;
        EXPECT_EQ(decrypt_direct_buf(buf.data(), 32), -2) << c.what;
        // One check covers both calls, since a refused wrap and a refused unwrap must each leave
        // the buffer alone.
        EXPECT_EQ(buf, plain) << c.what;
    }
    EXPECT_TRUE(trace_has("TLE_ERROR: Error in setting encryption key. "));
    EXPECT_TRUE(trace_has("TLE_ERROR: Error in setting decryption key. "));

    // Owned by another user (only root can give a file away).
    if (geteuid() == 0) {
        unlink(h.seed_path().c_str());
        h.write_seed(good, 0600);
        // Mode and text are good here, so only the owner, neither root nor the effective user, can
        // cause the refusal.
        ASSERT_EQ(chown(h.seed_path().c_str(), 65534, 65534), 0);
        tle_keywrap_reload_seed();
        std::string buf = pattern(16);
        EXPECT_EQ(encrypt_direct_buf(buf.data(), 16), -2);
    }

    // The same text in a safe file is taken.
    unlink(h.seed_path().c_str());
    // 0400 is stricter than 0600 and must pass too, as only group and other bits are refused.
    // Taking the same text as above shows that the earlier refusals came from the file's mode,
    // type or owner.
    h.write_seed(good, 0400);
    tle_keywrap_reload_seed();
    std::string plain = pattern(16), buf = plain;
    ASSERT_EQ(encrypt_direct_buf(buf.data(), 16), 0);
    EXPECT_EQ(bvtest_hex(buf), bvtest_hex(openssl_ecb(h, openssl_key(h, good), plain)));
}

}  // namespace
