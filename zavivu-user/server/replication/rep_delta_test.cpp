/*
 * Exercises the compressor and the expander as a pair: generated data goes through compress and
 * expand and has to come back byte for byte, with the MD5 trailer checked apart. Other cases pin
 * the refusals and their codes, the limits on length, scatter lists on either side, two threads at
 * once, and exchange with a Python implementation in both directions. The fixture initialises LZO
 * before each of its tests. Output buffers and lengths start from marker values where a test needs
 * to see that a call left them alone.
 */
#include "rep_delta.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "zv_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Compressible but not trivially: short words from a small alphabet.
Bytes words_of(size_t n, uint32_t seed) {
    // The standard fixes the output sequence of mt19937, so a seed gives the same bytes on each
    // platform; g() % 6 keeps that property, which the library's distributions do not promise.
    std::mt19937 g(seed);
    static const char *const kWords[] = {"tape ", "drive ", "slot ", "vault ", "replica ", "delta "};
    Bytes b;
    while (b.size() < n) {
        const char *w = kWords[g() % 6];
        b.insert(b.end(), w, w + strlen(w));
    }
    b.resize(n);
    return b;
}

Bytes random_of(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    Bytes b(n);
    for (auto &c : b) c = uint8_t(g());
    return b;
}

Bytes md5_of(const Bytes &b) {
    md5_state st;
    Bytes d(16);
    brevan_md5(&st, nullptr, 0);
    // The digest is started and finished by calls of length 0, so an empty input must skip the
    // middle call instead of making a third one of that length.
    if (!b.empty()) brevan_md5(&st, const_cast<uint8_t *>(b.data()), b.size());
    brevan_md5(&st, d.data(), 0);
    return d;
}

// Compresses a plain buffer; the delta, or the input itself when it stayed uncompressed.
Bytes compress(const Bytes &in, int *rc = nullptr) {
    // The input's length is enough room, because a delta is stored only when stream and digest
    // together are shorter than that. A returned size equal to the input's means that no delta was
    // made.
    Bytes out(in.size());
    uint32_t outlen = 0;
    int r = brevan_compress_buffer(const_cast<uint8_t *>(in.data()), 0, uint32_t(in.size()), out.data(), 0,
                                   &outlen);
    if (rc) *rc = r;
    out.resize(outlen);
    return out;
}

int expand(const Bytes &delta, Bytes *out, uint32_t cap = REP_DELTA_OUTBUF) {
    out->assign(cap, 0);
    // For a plain buffer the length is capacity on entry and expanded size on return, so cap
    // decides whether the data fits. A failure empties the result.
    uint32_t outlen = cap;
    int rc = brevan_expand_buffer(nullptr, const_cast<uint8_t *>(delta.data()), uint32_t(delta.size()),
                                  out->data(), 0, &outlen);
    out->resize(rc == 0 ? outlen : 0);
    return rc;
}

class rep_delta : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(0, init_lzo()); }
};

}  // namespace

TEST_F(rep_delta, CompressibleDataShrinksAndExpandsBackExactly) {
    const struct {
        const char *what;
        Bytes data;
    } cases[] = {
        {"zeros 64 KB", Bytes(65536, 0)},
        {"zeros one sector", Bytes(512, 0)},
        {"words 64 KB", words_of(65536, 1)},
        {"words odd length", words_of(1001, 2)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int rc = -1;
        Bytes d = compress(c.data, &rc);
        ASSERT_EQ(0, rc);
        ASSERT_LT(d.size(), c.data.size());
        EXPECT_EQ(md5_of(c.data), Bytes(d.end() - 16, d.end())) << "the trailer is the original's MD5";
        Bytes back;
        ASSERT_EQ(0, expand(d, &back));
        EXPECT_EQ(c.data, back);
    }
    // LZO codes a long run's length at about one byte per 255, so 65536 zeros take around 260
    // bytes plus the 16 of the digest.
    EXPECT_LT(compress(Bytes(65536, 0)).size(), 400u) << "zeros compress to far below their length";
}

TEST_F(rep_delta, DataThatDoesNotShrinkLeavesTheOutputAlone) {
    // With 16 bytes the digest alone already reaches the input's length; at the larger sizes
    // random bytes give LZO next to nothing to match.
    for (size_t n : {size_t(16), size_t(512), size_t(65536)}) {
        Bytes in = random_of(n, uint32_t(n));
        Bytes out(n, 0xAA);
        uint32_t outlen = 7;
        EXPECT_EQ(0, brevan_compress_buffer(in.data(), 0, uint32_t(n), out.data(), 0, &outlen)) << n;
        EXPECT_EQ(n, outlen);
        EXPECT_EQ(Bytes(n, 0xAA), out) << n;
    }
    // A block the size of the digest or less can never shrink.
    Bytes tiny(4, 0), out(4, 0xAA);
    uint32_t outlen = 0;
    EXPECT_EQ(0, brevan_compress_buffer(tiny.data(), 0, 4, out.data(), 0, &outlen));
    EXPECT_EQ(4u, outlen);
    EXPECT_EQ(Bytes(4, 0xAA), out);
}

TEST_F(rep_delta, DeltasThatAreShortCorruptOrTooLongAreRefused) {
    const Bytes good = compress(words_of(8192, 3));
    ASSERT_LT(good.size(), 8192u);
    Bytes digest_changed = good;
    // The fifth byte from the end lies in the trailer, so the stream still expands and only the
    // comparison fails.
    digest_changed[digest_changed.size() - 5] ^= 0x01;
    // The front half of the delta gets the intact trailer back, so the stream ends without its end
    // marker and the decompressor fails before any digest is compared.
    Bytes stream_cut(good.begin(), good.begin() + good.size() / 2);
    stream_cut.insert(stream_cut.end(), good.end() - 16, good.end());
    // Fifteen bytes cannot hold a digest and are refused first with -27. Sixteen leave a stream of
    // length 0, which the decompressor rejects, hence -5.
    const struct {
        const char *what;
        Bytes delta;
        int rc;
    } cases[] = {
        {"one digest byte changed", digest_changed, -22},
        {"15 bytes", Bytes(good.begin(), good.begin() + 15), -27},
        {"no bytes", Bytes(), -27},
        {"a stream cut in half", stream_cut, -5},
        {"garbage", random_of(300, 9), -5},
        {"the digest alone", Bytes(good.end() - 16, good.end()), -5},
    };
    for (const auto &c : cases) {
        Bytes out;
        EXPECT_EQ(c.rc, expand(c.delta, &out)) << c.what;
    }
    // The expanded data must fit the caller's plain buffer, whose capacity *outlen gives.
    Bytes out;
    EXPECT_EQ(-27, expand(good, &out, 8191));
    EXPECT_EQ(0, expand(good, &out, 8192));
}

TEST_F(rep_delta, LengthsBeyondTheBuffersAreRefusedBeforeAnythingIsCopied) {
    // 32 bytes of memory announced as 98305: a copy would read far past it (AddressSanitizer).
    auto *small = static_cast<uint8_t *>(malloc(32));
    memset(small, 0, 32);
    uint8_t out[64];
    uint32_t outlen = sizeof out;
    EXPECT_EQ(-22, brevan_expand_buffer(nullptr, small, REP_DELTA_INBUF + 1, out, 0, &outlen));
    EXPECT_EQ(uint32_t(sizeof out), outlen);
    outlen = 5;
    EXPECT_EQ(-22, brevan_compress_buffer(small, 0, REP_DELTA_MAX_INPUT + 1, out, 0, &outlen));
    EXPECT_EQ(5u, outlen);
    free(small);
    // The largest input still goes, incompressible or not.
    Bytes big = random_of(REP_DELTA_MAX_INPUT, 4), o(REP_DELTA_MAX_INPUT);
    EXPECT_EQ(0, brevan_compress_buffer(big.data(), 0, REP_DELTA_MAX_INPUT, o.data(), 0, &outlen));
    EXPECT_EQ(REP_DELTA_MAX_INPUT, outlen);
}

TEST_F(rep_delta, ScatteredInputAndOutput) {
    const Bytes data = words_of(20000, 5);
    const Bytes expect = compress(data);
    ASSERT_LT(expect.size(), data.size());
    // Many elements of uneven sizes, and one element.
    Bytes copy = data;
    std::vector<scatterlist> many;
    // The steps run 1, 10, 37, 118, 361, 1090, 3277 and 9838, together 14732 bytes, and min cuts
    // the ninth to the remaining 5268. The increment adds the old step before the new one is
    // computed.
    for (uint32_t at = 0, step = 1; at < copy.size(); at += step, step = step * 3 + 7)
        many.push_back({copy.data() + at, std::min<uint32_t>(step, uint32_t(copy.size()) - at)});
    ASSERT_GT(many.size(), 4u);
    scatterlist one{copy.data(), uint32_t(copy.size())};
    for (auto [sl, n] : {std::pair{many.data(), int(many.size())}, std::pair{&one, 1}}) {
        Bytes out(data.size());
        uint32_t outlen = 0;
        ASSERT_EQ(0, brevan_compress_buffer(sl, n, uint32_t(data.size()), out.data(), 0, &outlen)) << n;
        out.resize(outlen);
        EXPECT_EQ(expect, out) << n;
    }
    // A list that holds fewer than inlen bytes.
    std::vector<scatterlist> short_list(many.begin(), many.end() - 1);
    Bytes out(data.size(), 0xAA);
    uint32_t outlen = 3;
    EXPECT_EQ(-27, brevan_compress_buffer(short_list.data(), int(short_list.size()), uint32_t(data.size()),
                                          out.data(), 0, &outlen));
    scatterlist one_short{copy.data(), uint32_t(copy.size()) - 1};
    EXPECT_EQ(-27, brevan_compress_buffer(&one_short, 1, uint32_t(data.size()), out.data(), 0, &outlen));
    EXPECT_EQ(3u, outlen);
    EXPECT_EQ(Bytes(data.size(), 0xAA), out);

    // Output lists: a delta and its expansion scattered over three pieces; one piece too few.
    Bytes a(100), b(expect.size() - 150), c(50);
    // The three sizes add up to exactly the delta's length, 100 + (size - 150) + 50, so dropping
    // the last piece leaves the list 50 bytes short.
    scatterlist outs[3] = {{a.data(), 100}, {b.data(), uint32_t(b.size())}, {c.data(), 50}};
    ASSERT_EQ(0, brevan_compress_buffer(copy.data(), 0, uint32_t(data.size()), outs, 3, &outlen));
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    joined.insert(joined.end(), c.begin(), c.end());
    EXPECT_EQ(expect, joined);
    EXPECT_EQ(-27, brevan_compress_buffer(copy.data(), 0, uint32_t(data.size()), outs, 2, &outlen));
    Bytes x(8000), y(12000);
    scatterlist back[2] = {{x.data(), 8000}, {y.data(), 12000}};
    // With an output list the length is only written, so the value left by earlier calls does not
    // act as a capacity.
    ASSERT_EQ(0, brevan_expand_buffer(nullptr, const_cast<uint8_t *>(expect.data()), uint32_t(expect.size()),
                                      back, 2, &outlen));
    EXPECT_EQ(20000u, outlen);
    x.insert(x.end(), y.begin(), y.end());
    EXPECT_EQ(data, x);
    EXPECT_EQ(-27, brevan_expand_buffer(nullptr, const_cast<uint8_t *>(expect.data()),
                                        uint32_t(expect.size()), back, 1, &outlen));
}

// Calls on two threads at once, each with its own work buffers, each get their own data back.
TEST_F(rep_delta, TwoThreadsCompressingAtOnce) {
    auto worker = [](uint32_t seed, int *bad) {
        for (int i = 0; i < 200; ++i) {
            // Lengths run from 4097 to 4297 over both threads and no seed repeats between them, so
            // a mixed-up work buffer would bring back the wrong text.
            Bytes in = words_of(4096 + (seed + i) % 3000, seed * 1000 + i);
            Bytes d = compress(in);
            Bytes back;
            if (d.size() >= in.size() || expand(d, &back) != 0 || back != in) ++*bad;
        }
    };
    int bad1 = 0, bad2 = 0;
    std::thread t1(worker, 1, &bad1), t2(worker, 2, &bad2);
    t1.join();
    t2.join();
    EXPECT_EQ(0, bad1);
    EXPECT_EQ(0, bad2);
}

// Against python3-lzo and hashlib: both directions.
TEST(rep_delta_pylzo, OurDeltasAndTheirsAreTheSameFormat) {
    // This test has no fixture, so it initialises the library itself.
    ASSERT_EQ(0, init_lzo());
    BvTestSysroot root;
    const std::string tool = "/usr/bin/python3 " + bvtest_source_dir() + "/tests/replication/rep_ref.py";
    for (size_t n : {size_t(512), size_t(5000), size_t(65536)}) {
        SCOPED_TRACE(n);
        Bytes data = words_of(n, uint32_t(n));
        Bytes ours = compress(data);
        ASSERT_LT(ours.size(), n);
        const std::string f = root.sub("/tmp/ours.bin");
        bvtest_write_file(f, std::string(ours.begin(), ours.end()));
        int rc = -1;
        EXPECT_EQ("ok\n", bvtest_run(tool + " lzo-expand " + f + " " + std::to_string(n), &rc));
        EXPECT_EQ(0, rc);

        const std::string in = root.sub("/tmp/data.bin"), theirs = root.sub("/tmp/theirs.bin");
        bvtest_write_file(in, std::string(data.begin(), data.end()));
        // The Python stream need not match ours byte for byte, since an LZO encoder may pick other
        // matches; what counts is that it expands to the same data.
        bvtest_run(tool + " lzo-make " + in + " " + theirs, &rc);
        ASSERT_EQ(0, rc);
        std::string t = bvtest_read_file(theirs);
        ASSERT_GT(t.size(), 16u);
        Bytes back;
        ASSERT_EQ(0, expand(Bytes(t.begin(), t.end()), &back));
        EXPECT_EQ(data, back);
    }
}
