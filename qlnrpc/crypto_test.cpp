/*
 * Checks the cipher, digest, MAC and random-pool routines against known answers. The digest and
 * cipher tests feed the same data in pieces of different sizes, because callers may split a stream
 * anywhere. The MAC tests share a fixture holding one MD5_SIGN, whose sequence number moves on
 * with each MAC, so the order of calls within a test decides the values. The pool tests swap in a
 * fixed byte stream to make the output repeatable, and the fixture puts the kernel's generator
 * back afterwards. One pool test draws from several threads at once.
 */
#include "crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto_test_util.h"

namespace qlnrpc {
namespace {

std::vector<unsigned char> bytes_of(const std::string &s) {
    return std::vector<unsigned char>(s.begin(), s.end());
}

// Key stream bytes [offset, offset + n), enciphering zeros in uneven pieces and starting with single
// bytes from permutation_cipher_next, so the state is shown to run on across calls.
std::string key_stream(const std::vector<unsigned char> &key, size_t offset, size_t n) {
    CIPHERSTATE st;
    permutation_cipher_init(&st, static_cast<int>(key.size()), key.data());
    // Zeros turn into the bare key stream when enciphered. offset + n must be at least 2, as the
    // first two bytes are written one by one.
    std::vector<unsigned char> z(offset + n, 0);
    z[0] = permutation_cipher_next(&st);
    z[1] = permutation_cipher_next(&st);
    size_t pos = 2, piece = 1;
    // Pieces grow as 1, 4, 13, 40 and so on, the last one clipped. For 16 bytes in all, the 14
    // after the single ones go as 1, 4 and 9.
    while (pos < z.size()) {
        size_t k = std::min(piece, z.size() - pos);
        permutation_cipher(&st, z.data() + pos, static_cast<uint32_t>(k));
        pos += k;
        piece = piece * 3 + 1;
    }
    // The bytes before offset were generated only to move the state forward.
    return to_hex(z.data() + offset, n);
}

TEST(qlncrypto_kat, Rc4KeyStreams) {
    struct Case {
        std::string key;
        size_t offset;
        std::string stream;
    } cases[] = {
        // RFC 6229; the 16-byte key fills the 256-byte schedule by repeating 16 times.
        {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {"0102030405060708090a0b0c0d0e0f10", 1024, "bdf0324e6083dcc6d3cedd3ca8c53c16"},
        {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
    };
    // The offset of 1024 is counted from the very first key-stream byte, so discarding any bytes
    // at the start would fail each of these cases.
    for (const Case &c : cases) {
        EXPECT_EQ(key_stream(from_hex(c.key), c.offset, 16), c.stream) << c.key << " @" << c.offset;
    }
}

TEST(qlncrypto_kat, Rc4EnciphersInPlaceAndBack) {
    std::vector<unsigned char> key = bytes_of("Key"), buf = bytes_of("Plaintext");
    // Two states with the same key: enciphering has moved enc on by nine bytes, so only a state
    // still at the start can undo it.
    CIPHERSTATE enc, dec;
    permutation_cipher_init(&enc, 3, key.data());
    permutation_cipher_init(&dec, 3, key.data());
    EXPECT_EQ(permutation_cipher(&enc, buf.data(), static_cast<uint32_t>(buf.size())), 0);
    EXPECT_EQ(to_hex(buf), "bbf316e8d940af0ad3");
    permutation_cipher(&dec, buf.data(), static_cast<uint32_t>(buf.size()));
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "Plaintext");
}

// Gives an empty string for n of 0 or less. Eight copies of ten digits make an 80-byte message,
// longer than one 64-byte digest block.
std::string repeat(const std::string &s, int n) {
    std::string r;
    while (n-- > 0) r += s;
    return r;
}

struct DigestCase {
    std::string msg, md5, sha1;
};

// Built once on first use, so the million-byte message is not made again, and the returned
// reference stays valid.
const std::vector<DigestCase> &digest_cases() {
    static const std::vector<DigestCase> cases = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"a", "0cc175b9c0f1b6a831c399e269772661", "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", "c12252ceda8be8994d5fa0290a47231c1d16aae3"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b",
         "32d10c7b8cf96570ca04ce37f2a19d84240d3a89"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f",
         "761c457bf73b14d27e9e9265c46f4b4dda11f940"},
        {repeat("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a",
         "50abf5706a150990a08b2c5ea40fa0e585554732"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21",
         "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    return cases;
}

TEST(qlncrypto_kat, DigestsFedInPieces) {
    for (const DigestCase &c : digest_cases()) {
        const unsigned char *m = reinterpret_cast<const unsigned char *>(c.msg.data());
        // The sizes 63, 64 and 65 lie around the 64-byte block of both digests, where buffering
        // errors would show. The last size, one more than the message, feeds it in a single call.
        for (size_t piece : {size_t(1), size_t(63), size_t(64), size_t(65), c.msg.size() + 1}) {
            MD5STATE md5;
            SHASTATE sha;
            init_md5(&md5);
            init_sha(&sha);
            // The empty message makes no update call at all, so its digests come from init and
            // final alone.
            for (size_t pos = 0; pos < c.msg.size(); pos += piece) {
                uint32_t k = static_cast<uint32_t>(std::min(piece, c.msg.size() - pos));
                md5_bytes(&md5, m + pos, k);
                sha_bytes(&sha, m + pos, k);
            }
            unsigned char d5[QLN_MD5_BYTES], d1[QLN_SHA1_BYTES];
            md5_final(&md5, d5);
            sha_final(&sha, d1);
            // Cuts the message to 20 characters, or a failure would print a million of them.
            std::string what = c.msg.substr(0, 20) + " (length " + std::to_string(c.msg.size()) +
                               ") in pieces of " + std::to_string(piece);
            EXPECT_EQ(to_hex(d5, sizeof d5), c.md5) << what;
            EXPECT_EQ(to_hex(d1, sizeof d1), c.sha1) << what;
        }
    }
}

TEST(qlncrypto_kat, RotateAndByteOrder) {
    // Rotating 0x80000001 by 1 brings the top bit round to the bottom: 2 | 1 = 3. Shifts of 0 and
    // of 32 or more are cases of their own, because C++ does not define shifting a 32-bit value by
    // 32.
    struct Case {
        uint32_t x, shift, want;
    } cases[] = {
        {0x80000001u, 0, 0x80000001u},  {0x80000001u, 1, 0x00000003u}, {0x12345678u, 8, 0x34567812u},
        {0x80000001u, 31, 0xc0000000u}, {0xffffffffu, 32, 0},          {0x12345678u, 40, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(rotate_left(c.x, c.shift), c.want) << c.x << " << " << c.shift;

    // The same four bytes are read with the first byte as the highest (motorola) and as the lowest
    // (intel), then one value is written both ways.
    unsigned char b[4] = {0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(get_long_motorola(b), 0x01020304u);
    EXPECT_EQ(get_long_intel(b), 0x04030201u);
    put_long_motorola(b, 0xa1b2c3d4u);
    EXPECT_EQ(to_hex(b, 4), "a1b2c3d4");
    put_long_intel(b, 0xa1b2c3d4u);
    EXPECT_EQ(to_hex(b, 4), "d4c3b2a1");
}

// ---- MAC ----

class qlncrypto_mac : public ::testing::Test {
  protected:
    // The record has no initial values of its own, so it is cleared to start at sequence 0 and
    // then given the key 00 to 0f. The reference MACs hold only for this key.
    void SetUp() override {
        std::memset(&sign_, 0, sizeof sign_);
        for (unsigned i = 0; i < QLN_MAC_KEY_BYTES; i++) sign_.key[i] = static_cast<unsigned char>(i);
    }
    // The record stream's three hook calls over one fragment (header and data).
    std::string hook_mac(std::vector<unsigned char> frag) {
        unsigned char mac[QLN_MAC_BYTES];
        // The fragment must not be empty: with n at 0 the second call would already finish the
        // MAC.
        uint32_t n = static_cast<uint32_t>(frag.size());
        EXPECT_EQ(md5_signature(&sign_, nullptr, n), 0);
        EXPECT_EQ(md5_signature(&sign_, frag.data(), n), 0);
        EXPECT_EQ(md5_signature(&sign_, mac, 0), 0);
        return to_hex(mac, sizeof mac);
    }
    // Shows the number the next MAC will use, since a begin has already moved it past its own.
    std::string seq() const { return to_hex(sign_.seq, sizeof sign_.seq); }

    MD5_SIGN sign_;
    const std::vector<unsigned char> frag_ = from_hex("800000184142434445464748");  // header, "ABCDEFGH"
};

TEST_F(qlncrypto_mac, HookFormAdvancesTheSequence) {
    // Reference values from hashlib over key || 0x36*48 || seq || 23 || len || bytes.
    EXPECT_EQ(hook_mac(frag_), "69a9d24ee2dafc0de9bef68aa7b38522");
    EXPECT_EQ(seq(), "0000000000000001");
    // The same fragment gives another MAC, because sequence 1 is hashed this time instead of 0.
    EXPECT_EQ(hook_mac(frag_), "f26336f6c1887da366f8877389749d16");
    EXPECT_EQ(seq(), "0000000000000002");
}

TEST_F(qlncrypto_mac, BeginFeedsTypeAndLow16BitsOfLength) {
    // A handshake-style begin: content type 22, and 70000 enters the hash as 11 70.
    std::vector<unsigned char> msg = bytes_of("finished-message-of-forty-bytes-exactly!");
    unsigned char mac[QLN_MAC_BYTES];
    // The length is hashed as told and not compared with the data: 70000 is announced, but 40
    // bytes follow.
    EXPECT_EQ(md5_begin_signature(&sign_, 70000, 22), 0);
    md5_signature(&sign_, msg.data(), static_cast<uint32_t>(msg.size()));
    md5_signature(&sign_, mac, 0);
    EXPECT_EQ(to_hex(mac, sizeof mac), "14d9feb7eae5720175e210c60d3d70ec");
}

TEST_F(qlncrypto_mac, SequenceCarriesAndWraps) {
    struct Case {
        std::string before, after;
    } cases[] = {
        {"0000000000000000", "0000000000000001"},
        {"00000000000000ff", "0000000000000100"},
        {"00ffffffffffffff", "0100000000000000"},
        {"ffffffffffffffff", "0000000000000000"},
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> s = from_hex(c.before);
        std::memcpy(sign_.seq, s.data(), QLN_MAC_SEQ_BYTES);
        // The begin alone advances the number, so no MAC needs finishing here; the next begin
        // starts the hash afresh.
        md5_begin_signature(&sign_, 0, 23);
        EXPECT_EQ(seq(), c.after) << c.before;
    }
    // The MAC is taken over the sequence before the increment, and the next one starts from zero.
    std::memset(sign_.seq, 0xff, QLN_MAC_SEQ_BYTES);
    EXPECT_EQ(hook_mac(frag_), "7b76dc44ca5727547f2c9dacdf4fbba3");
    // Equal to the first MAC in HookFormAdvancesTheSequence: same key and fragment, and the
    // sequence has wrapped to 0.
    EXPECT_EQ(hook_mac(frag_), "69a9d24ee2dafc0de9bef68aa7b38522");
}

// ---- Random pool ----

class qlncrypto_pool : public ::testing::Test {
  protected:
    // The pool outlives the test, while the entropy source still points at this object's taken_.
    // Resetting it here keeps later draws from using a dead pointer, and drops the seeded state
    // too.
    void TearDown() override { qln_random_set_source(nullptr, nullptr); }
    // State of fixed_entropy: the number of stream bytes handed out so far. It starts at 0 for
    // each test.
    size_t taken_ = 0;
};

TEST_F(qlncrypto_pool, FixedEntropyMatchesReference) {
    qln_random_set_source(fixed_entropy, &taken_);
    unsigned char r20[20], r32[32];
    std::memset(r32, 0xaa, sizeof r32);  // earlier content must not show through
    // Reference values from tests/qlncrypto/qlnref.py (Pool) over the same stream.
    get_random(r20);
    EXPECT_EQ(to_hex(r20, 20), "fd5306f3bd3b0ff255f9396f1dac045556f5a831");
    get_random32(r32);
    EXPECT_EQ(to_hex(r32, 32), "654b9b41780e498c131a326c0045219517fb63a3b1f44e5c41fe3f4b95b9506d");
    get_random(r20);
    EXPECT_EQ(to_hex(r20, 20), "f87cc11248caed6ac05f9e8b706d1ce9574035d2");
    // Seeding took 20 bytes once; every churn takes 4 from randomize and 92 jitter bytes.
    EXPECT_EQ(taken_, 20u + 4 * 96u);
}

TEST_F(qlncrypto_pool, RandomizeSeedsOnceThenGivesFourBytes) {
    qln_random_set_source(fixed_entropy, &taken_);
    unsigned char v[4];
    randomize(v);
    EXPECT_EQ(to_hex(v, 4), "8d949ba2");  // stream bytes 20 to 23, after the 20 seed bytes
    randomize(v);
    // Stream bytes 24 to 27: the pool is already seeded, so this call takes only its own four and
    // the total is 20 + 4 + 4 = 28.
    EXPECT_EQ(to_hex(v, 4), "a9b0b7be");
    EXPECT_EQ(taken_, 28u);
}

TEST_F(qlncrypto_pool, KernelDrawsDifferAcrossThreads) {
    // Sized in advance so that the threads never make it reallocate. Thread t writes only slots t
    // * 50 to t * 50 + 49, so no lock is needed for the results.
    std::vector<std::string> got(8 * 50);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&got, t] {
            for (int i = 0; i < 50; i++) {
                unsigned char r[32];
                get_random32(r);
                got[t * 50 + i] = to_hex(r, 32);
            }
        });
    }
    for (std::thread &th : threads) th.join();
    // The set drops duplicates, so equal sizes mean that all 400 draws differ.
    std::set<std::string> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), got.size());
    // 64 zero digits stand for 32 zero bytes, which is what an output that was cleared but never
    // filled would look like.
    EXPECT_EQ(distinct.count(std::string(64, '0')), 0u);
}

}  // namespace
}  // namespace qlnrpc
