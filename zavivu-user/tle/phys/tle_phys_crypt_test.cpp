/*
 * Checks the cartridge encryption against ciphertexts built with the openssl command line tool, so
 * the expected bytes do not come from the code under test. The first test compares contiguous
 * buffers with that reference and decrypts them back. The second then takes the contiguous result
 * as the expected value for segment lists, and the third checks that calls without schedules are
 * refused. Reference writes its work files under the test's sysroot, which must outlive it.
 */
#include "tle_phys_crypt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bvtest_sysroot.h"
#include "bvtest_util.h"

namespace {

const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// The expected ciphertexts, from the openssl tool alone: the whole blocks of every plaintext in one
// ECB run (blocks are independent), the tail XORed with the digest of key || two bytes of "%d" r.
class Reference {
  public:
    explicit Reference(const BvTestSysroot &root) : root_(root) {}
    // Joins the whole blocks of the plaintexts so that one cipher run serves them all, then cuts
    // the output apart again in the same order. This works because a block's ciphertext does not
    // depend on its neighbours. The tool is started once more for each tail to get its digest.
    std::vector<std::string> encrypt(const std::vector<std::string> &plain) {
        std::string whole;
        for (const std::string &p : plain) whole += p.substr(0, p.size() / 16 * 16);
        std::string in = root_.sub("/tmp/plain.bin"), out = root_.sub("/tmp/cipher.bin");
        bvtest_write_file(in, whole);
        std::string cipher;
        // With no whole block in any plaintext the tool is not run, and cipher stays empty to
        // match.
        if (!whole.empty()) {
            int rc = -1;
            bvtest_output("openssl enc -aes-128-ecb -nopad -K " + bvtest_hex(kKey, 16) + " -in " + in + " -out " + out,
                          &rc);
            // Checks in this function are EXPECT, since ASSERT returns without a value and does
            // not compile where a string list is returned.
            EXPECT_EQ(0, rc);
            cipher = bvtest_output("cat " + out);
        }
        EXPECT_EQ(whole.size(), cipher.size());
        std::vector<std::string> res;
        size_t at = 0;
        for (const std::string &p : plain) {
            size_t w = p.size() / 16 * 16;
            // The offset at advances by whole-block bytes alone: plaintexts of 35 and 16 bytes
            // take cipher bytes 0 to 31 and 32 to 47.
            std::string c = cipher.substr(at, w);
            at += w;
            if (size_t r = p.size() - w) {
                std::string d = digest(r);
                for (size_t i = 0; i < r; ++i) c += char(p[w + i] ^ d[i]);
            }
            res.push_back(c);
        }
        std::remove(in.c_str());
        std::remove(out.c_str());
        return res;
    }

  private:
    std::string digest(size_t r) {
        std::string v(reinterpret_cast<const char *>(kKey), 16);
        std::string digits = std::to_string(r);
        // The NUL is added explicitly because std::to_string gives one character for r below 10,
        // and the hashed input has to be 18 bytes long.
        v += r < 10 ? digits + std::string(1, '\0') : digits.substr(0, 2);
        std::string f = root_.sub("/tmp/tail.bin");
        bvtest_write_file(f, v);
        std::string d = bvtest_output("openssl dgst -md5 -binary " + f);
        EXPECT_EQ(16u, d.size());
        return d;
    }
    const BvTestSysroot &root_;
};

struct Ctx {
    TLE_CRYPT_CTX c;
    // EXPECT rather than ASSERT, because a constructor cannot hold the return statement of ASSERT.
    Ctx() { EXPECT_EQ(0, TLECryptInit(&c, kKey)); }
    ~Ctx() { TLECryptFree(&c); }
};

std::string random_bytes(std::mt19937 &g, size_t n) {
    std::string s(n, '\0');
    for (char &ch : s) ch = char(g());
    return s;
}

TEST(tle_phys_crypt, BuffersMatchTheOpensslToolAndDecryptBack) {
    BvTestSysroot root;
    // A fixed seed makes a failing length come up again on the next run.
    std::mt19937 g(84);
    std::vector<std::string> plain;
    // These lengths cover a tail alone, one block, two blocks, and two blocks with a tail of 3;
    // the random ones below go up to 1 MiB.
    for (size_t n : {15, 16, 32, 35}) plain.push_back(random_bytes(g, n));
    std::uniform_int_distribution<uint32_t> len(0, 1u << 20);
    for (int i = 0; i < 200; ++i) plain.push_back(random_bytes(g, len(g)));
    std::vector<std::string> want = Reference(root).encrypt(plain);
    Ctx ctx;
    for (size_t i = 0; i < plain.size(); ++i) {
        std::string b = plain[i];
        ASSERT_EQ(0, EncryptBuffer(&ctx.c, kKey, b.data(), uint32_t(b.size()), 0));
        ASSERT_TRUE(b == want[i]) << "length " << b.size();
        ASSERT_EQ(0, DecryptBuffer(&ctx.c, kKey, b.data(), uint32_t(b.size()), 0));
        ASSERT_TRUE(b == plain[i]) << "length " << b.size();
    }
    // A 15-byte buffer is only XORed: its bytes are those of the plaintext and the digest.
    EXPECT_EQ(15u, want[0].size());
}

// A list is one stream: blocks that span segments are transformed whole, and the tail is the
// stream's, so the bytes equal those of the same data in one buffer.
TEST(tle_phys_crypt, SegmentListGivesTheBytesOfOneBuffer) {
    std::mt19937 g(7);
    // The first list has 8118 bytes, so its tail of 6 is split over the last two segments, 1 byte
    // and 5. The second is block-aligned throughout, the third builds its first block from three
    // segments, the fourth ends in a tail of its own segment, and the last is a tail alone.
    const std::vector<std::vector<uint32_t>> lists = {
        {4096, 4000, 17, 5}, {4096, 4096, 4096}, {1, 1, 30, 3}, {16, 15}, {7}};
    Ctx ctx;
    for (const auto &lens : lists) {
        std::string flat;
        std::vector<std::string> segs;
        for (uint32_t n : lens) {
            segs.push_back(random_bytes(g, n));
            flat += segs.back();
        }
        std::string want = flat;
        ASSERT_EQ(0, EncryptBuffer(&ctx.c, kKey, want.data(), uint32_t(want.size()), 0));
        std::vector<tle_crypt_segment> list;
        // The entries point into segs, so encryption changes those strings. The addresses are
        // taken only after segs has stopped growing, because growth can move the bytes of short
        // strings.
        for (std::string &s : segs) list.push_back({s.data(), uint32_t(s.size())});
        ASSERT_EQ(0, EncryptBuffer(&ctx.c, kKey, list.data(), uint32_t(flat.size()), uint32_t(list.size())));
        std::string got;
        for (const std::string &s : segs) got += s;
        EXPECT_TRUE(got == want) << lens.size() << " segments of " << flat.size();
        ASSERT_EQ(0, DecryptBuffer(&ctx.c, kKey, list.data(), uint32_t(flat.size()), uint32_t(list.size())));
        got.clear();
        for (const std::string &s : segs) got += s;
        EXPECT_TRUE(got == flat);
    }
    // A data length short of the list's total leaves the bytes beyond it as they are.
    std::string a(20, 'a'), b(20, 'b');
    tle_crypt_segment two[2] = {{a.data(), 20}, {b.data(), 20}};
    // Of the 24 bytes, 16 are a whole block from a. The tail of 8 takes the last 4 bytes of a and
    // the first 4 of b.
    ASSERT_EQ(0, EncryptBuffer(&ctx.c, kKey, two, 24, 2));
    EXPECT_EQ(std::string(16, 'b'), b.substr(4));
    EXPECT_NE(std::string(4, 'b'), b.substr(0, 4));
}

TEST(tle_phys_crypt, RefusesAContextWithoutSchedules) {
    TLE_CRYPT_CTX empty;
    uint8_t b[16] = {};
    EXPECT_EQ(-1, EncryptBuffer(&empty, kKey, b, 16, 0));
    EXPECT_EQ(-1, DecryptBuffer(nullptr, kKey, b, 16, 0));
    // The refusal has to come before any byte is changed.
    for (uint8_t x : b) EXPECT_EQ(0, x);
}

}  // namespace
