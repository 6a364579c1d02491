/*
 * Pins down the Diffie-Hellman functions through their byte-string interface. Fixed vectors check
 * exact results of the exponentiation and the shared secret, while the tests that generate keys
 * see random values and can only check relations between them. Buffers are filled with a telltale
 * pattern where a test must distinguish bytes written from bytes left alone. Each test builds its
 * own inputs, so they can run in any order.
 */
#include "dh.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <openssl/bn.h>

#include "bv_byteorder.h"
#include "crypto_test_util.h"

namespace qlnrpc {
namespace {

// BN_bn2binpad fills on the left with zeros up to width, so the hex lines up digit for digit with
// a fixed-width constant even when the number is shorter.
std::string bn_hex_padded(const BIGNUM *bn, int width) {
    std::vector<unsigned char> b(width);
    BN_bn2binpad(bn, b.data(), width);
    return to_hex(b);
}

TEST(qlncrypto_dh, GroupConstants) {
    BIGNUM *rfc = BN_get_rfc2409_prime_1024(nullptr);
    EXPECT_EQ(to_hex(DH_p1024, DH_BYTES_1024), bn_hex_padded(rfc, DH_BYTES_1024));
    BN_free(rfc);

    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *p = BN_bin2bn(DH_p512, DH_BYTES_512, nullptr);
    // The result is 1 for a probable prime, 0 for a composite and -1 on error, so comparing with 1
    // also catches a failed check.
    EXPECT_EQ(BN_check_prime(p, ctx, nullptr), 1);
    BN_free(p);
    BN_CTX_free(ctx);

    EXPECT_EQ(to_hex(DH_g512, DH_BYTES_512), std::string(126, '0') + "02");
    EXPECT_EQ(to_hex(DH_g1024, DH_BYTES_1024), std::string(254, '0') + "02");
}

// Reference values from Python's pow(2, x, p) and pow(Y, x, p).
TEST(qlncrypto_dh, MatchesReferenceExponentiation) {
    // x is this side's private key and y the peer's public value, so pub is 2^x mod p and secret
    // is y^x mod p.
    struct Case {
        int nbits;
        std::string x, pub, y, secret;
    } cases[] = {
        {512,
         "cf4c6d0c7ab41ddde4aa34f9f1e0aa9330dbd75fc8ff42efc3d17d2da8cb6dde"
         "685a5049909c54494e5d85c11a2ba95e15a228c51d0cf343158f11d329619b26",
         "67105efd8822ccd0c5cd3292735d965545a68c1e1697fd8404be6fe96b1a11b4"
         "63b44379ad0388fa9f5ae4165e46a18b002fb8086b2ec7e0ce1324b960a828ad",
         "4d34dfcb7af01629aab9c5cb99e05025b793b9b0125e638bdc46f5a8d8378b0e"
         "d4f8f105c6ee337766cc6b327f74ae023466a319a6830e77b2b49874e188efd8",
         "8886622b01a3a4c38bc4ad46e7820ca7c0556b0088cd80c40a9f7d0021c59707"
         "faddb99fc50be575716d0a19ec93f8fdf73440452222a22aeeda16fc3b4eb739"},
        {1024,
         "493f37cd3fc07dff3f526e5e77a96540f7457d830d202193fb4eb8bdf92c2644"
         "abe12fde8527815897b685215a39121b6cf855df0400988581460aea9a5d2154"
         "6d87c2f518e2b4e1b019462852d5a13ea8f0b172e9386481cc2241c6f6556e13"
         "9a12618af70adee395f7cfd8c5dea7ac5553032028c26236161433c58ae8ca3c",
         "2768d4fa662d870a52086c28d114f7d0c3fb32fdedc40fb81fb721faab5fa779"
         "e6388ccbc7b2f79c2587f9d1c0b1d0fde13c285d3dda8591c236f9b8b30943cd"
         "8e3d1acef91472e970ea51df7bb452e2ca30da7d693c89bb056c6b4e3776fd39"
         "3835f1440e5c2626a3eb41cce970471bbbaa91577e86490304b5b131f34e1b30",
         "4c0f1f1c8bccd2e0bbeb0cadd4fb12d4168a8aec26a12db5e05d0cc800761c61"
         "4c61280fb0229e4430d843efd3caec84d1f4c9afcf365e5583a3f71c84df710c"
         "0adf879e1c91192618991e1cacf45674d125009cedf83d3a4879c3d404e9160e"
         "0d77e52ea026bde81135bccfb50073660a39e4670cc6c64021a269bbcf3aecc5",
         "3e7028dcf62da42bb24c2c0c2b8daf80dc01c870eb510ac02648e3e97c969fa6"
         "f23a792fa6cf0c56509649e880a631834fd1dc46613db20bc1dd1448ada664f5"
         "4177fbf1d5da24fe966d30d36c265bbd6eac460c52f327a5c4a9037345016548"
         "07cdd9ccf35fdf8ad52f27b33f49b80a4ffd6a20c008555bd4c13a82dbe18157"},
    };
    for (const Case &c : cases) {
        const unsigned char *g = c.nbits == 512 ? DH_g512 : DH_g1024;
        const unsigned char *p = c.nbits == 512 ? DH_p512 : DH_p1024;
        std::vector<unsigned char> x = from_hex(c.x), y = from_hex(c.y), out(x.size());
        // The length is in 4-byte words: 64 bytes give 16, 128 bytes give 32.
        raisetoxmodp(out.data(), g, x.data(), p, static_cast<int>(x.size() / 4));
        EXPECT_EQ(to_hex(out), c.pub) << c.nbits;
        dh_computesecret(c.nbits, out.data(), y.data(), x.data());
        EXPECT_EQ(to_hex(out), c.secret) << c.nbits;
    }
}

// Each side raises the other's public value to its own private key; both reach 2^(ab) mod p, so
// the secrets match without either private key being exchanged.
TEST(qlncrypto_dh, BothSidesAgree) {
    for (int nbits : {512, 1024}) {
        const size_t n = nbits == 512 ? DH_BYTES_512 : DH_BYTES_1024;
        std::vector<unsigned char> pub_a(n), priv_a(n), pub_b(n), priv_b(n), sec_a(n), sec_b(n);
        dh_generatepair(nbits, pub_a.data(), priv_a.data());
        dh_generatepair(nbits, pub_b.data(), priv_b.data());
        EXPECT_NE(priv_a, priv_b) << nbits;
        EXPECT_NE(pub_a, pub_b) << nbits;
        dh_computesecret(nbits, sec_a.data(), pub_b.data(), priv_a.data());
        dh_computesecret(nbits, sec_b.data(), pub_a.data(), priv_b.data());
        EXPECT_EQ(sec_a, sec_b) << nbits;
        // The vectors start as zeros, so two calls that wrote nothing would pass the equality
        // check above; this rules that out.
        EXPECT_NE(sec_a, std::vector<unsigned char>(n, 0)) << nbits;
    }
}

TEST(qlncrypto_dh, ResultKeepsLeadingZeros) {
    // 2^x mod p for this x starts with a zero byte (found with Python's pow).
    std::vector<unsigned char> x = from_hex(
        "7aa75950b5dd5cb3eb64003d056c65a714a5b21c7344a4033145a6894b48f7cb"
        "ff63fc296c6c96ca6e9868deddec9c51b476ef963be4124d37079ba1d0f2d0b9");
    // Prefilled with 0xee so that a leading zero byte left out, rather than written, shows up as
    // ee or as shifted digits.
    std::vector<unsigned char> out(DH_BYTES_512, 0xee);
    dh_computesecret(512, out.data(), DH_g512, x.data());
    EXPECT_EQ(to_hex(out),
              "003f17336fd5dbdd851097ad7ea62e91b5a97344706c837873cd63f4248dff14"
              "6524be7c0e30d0a3c322506c4db33c4a798afd3fda5d37258921ceee65f295e4");
    // A public value of 1 gives a secret of 63 zero bytes and a 1.
    std::vector<unsigned char> one(DH_BYTES_512, 0);
    one.back() = 1;
    // out still holds the previous secret, so the zeros have to come from this call.
    dh_computesecret(512, out.data(), one.data(), x.data());
    EXPECT_EQ(out, one);
}

TEST(qlncrypto_dh, OtherSizesChangeNothing) {
    for (int nbits : {0, 511, 768, 2048}) {
        // Three different fills at the larger width, so a write to any buffer, or a copy of one
        // into another, is noticed whichever group size it used.
        std::vector<unsigned char> a(DH_BYTES_1024, 0xa5), b(DH_BYTES_1024, 0x5a), c(DH_BYTES_1024, 0x3c);
        dh_generatepair(nbits, a.data(), b.data());
        dh_computesecret(nbits, c.data(), a.data(), b.data());
        EXPECT_EQ(a, std::vector<unsigned char>(DH_BYTES_1024, 0xa5)) << nbits;
        EXPECT_EQ(b, std::vector<unsigned char>(DH_BYTES_1024, 0x5a)) << nbits;
        EXPECT_EQ(c, std::vector<unsigned char>(DH_BYTES_1024, 0x3c)) << nbits;
    }
}

TEST(qlncrypto_dh, ModularExponentiationEdges) {
    // Some rows by hand: 3^4 = 81 = 11 * 7 + 4; 10 is 3 mod 7 and 3^3 = 27 = 3 * 7 + 6; 3^5 = 243
    // leaves 3 mod 10. Modulus 1 leaves 0 for every power.
    struct Case {
        uint32_t x, y, z;
        std::string want;  // empty: res untouched
    } cases[] = {
        {3, 4, 7, "00000004"},
        {10, 3, 7, "00000006"},  // a base above the modulus is reduced
        {7, 3, 7, "00000000"},
        {5, 0, 7, "00000001"},
        {5, 3, 1, "00000000"},
        {3, 5, 10, "00000003"},  // an even modulus
        // p = 2^32 - 5 is prime: the base is 4 mod p and the exponent 5 mod p - 1, so 4^5.
        {0xffffffffu, 0xffffffffu, 0xfffffffbu, "00000400"},
        {3, 4, 0, ""},
    };
    for (const Case &c : cases) {
        unsigned char x[4], y[4], z[4], res[4] = {0xde, 0xad, 0xbe, 0xef};
        store_be32(x, c.x);
        store_be32(y, c.y);
        store_be32(z, c.z);
        raisetoxmodp(res, x, y, z, 1);
        EXPECT_EQ(to_hex(res, 4), c.want.empty() ? "deadbeef" : c.want)
            << c.x << "^" << c.y << " mod " << c.z;
    }
}

// A peer's public value must lie strictly between 1 and p - 1, at the group's own width.
TEST(qlncrypto_dh, PublicValueRange) {
    for (int nbits : {512, 1024}) {
        const int n = nbits / 8;
        const unsigned char *p = nbits == 512 ? DH_p512 : DH_p1024;
        // Makes a big-endian number near 0 or near p by changing the last byte alone, with no
        // carry or borrow into the next. value(-2, true) is p - 2 only because p's last byte is at
        // least 2.
        auto value = [&](int last_delta, bool from_p) {
            std::vector<unsigned char> v(n, 0);
            if (from_p) memcpy(v.data(), p, size_t(n));
            v[n - 1] = uint8_t(v[n - 1] + last_delta);  // p's last byte is odd and above 1
            return v;
        };
        // The rows sit on both sides of each bound: 1 fails and 2 passes, p - 2 passes and p - 1
        // fails.
        struct Case {
            const char *name;
            std::vector<unsigned char> y;
            bool ok;
        } cases[] = {
            {"0", value(0, false), false},
            {"1", value(1, false), false},
            {"2", value(2, false), true},
            {"p - 2", value(-2, true), true},
            {"p - 1", value(-1, true), false},
            {"p", value(0, true), false},
            {"all ones", std::vector<unsigned char>(n, 0xff), false},
        };
        for (const Case &c : cases) {
            EXPECT_EQ(dh_public_valid(nbits, c.y.data()), c.ok) << nbits << " " << c.name;
        }
        std::vector<unsigned char> pub(n), priv(n);
        dh_generatepair(nbits, pub.data(), priv.data());
        EXPECT_TRUE(dh_public_valid(nbits, pub.data()));
    }
    // 2 is accepted at 512 bits above, so the refusal here can come only from the unsupported
    // size.
    unsigned char two[64] = {};
    two[63] = 2;
    EXPECT_FALSE(dh_public_valid(768, two));
}

}  // namespace
}  // namespace qlnrpc
