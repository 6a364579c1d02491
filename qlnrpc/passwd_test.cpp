/*
 * Compares the hash functions with known strings, first through the dispatcher, then by direct
 * calls and finally from several threads at once. The MD5-crypt value is shared by all three
 * tests, as several spellings of one salt must give the same hash.
 */
#include "passwd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace qlnrpc {
namespace {

const char *const MD5_SALTSALT = "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/";

TEST(qlncrypto_passwd, SaltPicksTheHash) {
    struct Case {
        const char *pw, *salt, *want;  // want null: no hash
    } cases[] = {
        {"password", "ab", "abJnggxhB/yWI"},
        {"password12345", "ab", "abJnggxhB/yWI"},  // DES crypt keys on the first 8 characters
        {"password", "$1$saltsalt$", MD5_SALTSALT},
        {"password", "$1$saltsalt", MD5_SALTSALT},
        {"password", "$1$saltsaltXXXX", MD5_SALTSALT},  // the salt stops after 8 characters
        {"password", "$1$saltsalt$trailing", MD5_SALTSALT},
        {"password", "$1$", "$1$$I2o9Z7NcvQAKp7wyCTlia0"},
        {"password", "abc", nullptr},  // libcrypt would take it as a DES salt
        {"password", "a", nullptr},
        {"password", "", nullptr},
        {"password", "!!", nullptr},  // outside the crypt alphabet
        {"password", "$5$saltsalt$", nullptr},
    };
    for (const Case &c : cases) {
        char hash[QLN_HASH_BYTES];
        // Filled with non-zero bytes so that a result without its terminating zero does not pass
        // as a string.
        std::memset(hash, 'x', sizeof hash);
        char *r = hashpasswd(c.pw, c.salt, hash);
        EXPECT_EQ(r, c.want != nullptr ? hash : nullptr) << c.salt;
        // EXPECT_STREQ counts two null pointers as equal, so the refused salts go through the same
        // line.
        EXPECT_STREQ(r, c.want) << c.salt;
    }
}

TEST(qlncrypto_passwd, DirectCallsTakeTheirOwnSaltForms) {
    char out[QLN_HASH_BYTES];
    ASSERT_NE(md5_crypt("password", "saltsalt", out), nullptr);  // no magic in front
    EXPECT_STREQ(out, MD5_SALTSALT);
    EXPECT_EQ(crypt3("password", "abc", out), nullptr);
    EXPECT_EQ(hashpasswd(nullptr, "ab", out), nullptr);
    EXPECT_EQ(hashpasswd("password", nullptr, out), nullptr);
}

TEST(qlncrypto_passwd, ConcurrentCallsDoNotMix) {
    std::vector<std::thread> threads;
    std::vector<std::string> got(8);
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&got, t] {
            char out[QLN_HASH_BYTES];
            for (int i = 0; i < 20; i++) {
                // Odd threads use MD5-crypt and even ones DES, so scratch memory shared between
                // calls would show as a wrong hash.
                const char *r =
                    t % 2 ? hashpasswd("password", "$1$saltsalt$", out) : hashpasswd("password", "ab", out);
                if (r == nullptr || std::strcmp(r, t % 2 ? MD5_SALTSALT : "abJnggxhB/yWI") != 0) {
                    got[t] = r ? r : "(null)";
                    return;
                }
            }
            got[t] = "ok";
        });
    }
    // The strings may be read only after the joins; until then each thread writes its own element
    // without a lock.
    for (std::thread &th : threads) th.join();
    for (const std::string &g : got) EXPECT_EQ(g, "ok");
}

}  // namespace
}  // namespace qlnrpc
