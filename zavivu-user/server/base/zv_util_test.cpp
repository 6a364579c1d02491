/*
 * Checks the helpers against outside references: the CRC against Python's zlib, the digests
 * against md5sum, and the sleep against a test clock moved by hand. The thread tests check that
 * creation is counted and that a completion waits for its own signal. Test data comes from a
 * seeded generator, so a failure can be repeated.
 */
#include "zv_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bv_clock.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "zv_thread.h"

namespace {

// The command's output without its closing line feed and blanks.
std::string run(const std::string &cmd) {
    std::string out = bvtest_output(cmd);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

std::vector<unsigned char> test_image(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> v(n);
    for (auto &b : v) b = static_cast<unsigned char>(rng());
    return v;
}

std::string write_file(const BvTestSysroot &root, const std::vector<unsigned char> &data) {
    std::string path = root.sub("/tmp/image.bin");
    bvtest_write_file(path, std::string(data.begin(), data.end()));
    return path;
}

TEST(base_helpers, Crc32MatchesZlibWithoutInversions) {
    BvTestSysroot root;
    auto img = test_image(65536 + 37, 1);
    std::string path = write_file(root, img);
    uint32_t crc = 0;
    brevan_crc32(img.data(), 1000, &crc);  // in two calls: the running value carries over
    uint32_t ret = brevan_crc32(img.data() + 1000, img.size() - 1000, &crc);
    EXPECT_EQ(ret, crc);
    // zlib inverts both the start value and the result. Starting it at 0xFFFFFFFF makes the inner
    // value 0, and the final exclusive-or undoes the closing inversion, which leaves the raw
    // value.
    std::string want =
        run("python3 -c \"import zlib,sys; d=open(sys.argv[1],'rb').read(); "
            "print((zlib.crc32(d, 0xFFFFFFFF) ^ 0xFFFFFFFF) & 0xFFFFFFFF)\" " +
            path);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(std::to_string(crc), want);
}

TEST(base_helpers, Md5InUnevenPiecesMatchesMd5sum) {
    BvTestSysroot root;
    auto img = test_image(200003, 2);
    std::string path = write_file(root, img);
    md5_state st;
    brevan_md5(&st, nullptr, 0);
    size_t off = 0;
    // The steps lie around MD5's 64-byte block, so pieces end just before, on and after a block
    // edge. They take 4296 bytes together, and the remaining 195707 follow in one call.
    for (size_t step : {1, 63, 64, 65, 4096, 7}) {
        brevan_md5(&st, img.data() + off, step);
        off += step;
    }
    brevan_md5(&st, img.data() + off, img.size() - off);
    unsigned char digest[16];
    brevan_md5(&st, digest, 0);
    EXPECT_EQ(bvtest_hex(digest, 16), run("md5sum " + path + " | cut -d' ' -f1"));
}

TEST(base_helpers, Md5OfAStreamBeyond512MiBMatchesMd5sum) {
    BvTestSysroot root;
    auto chunk = test_image(1 << 20, 3);
    std::string path = write_file(root, chunk);
    // 600 MiB are 5033164800 bits, more than 32 bits can count, so the digest comes out right only
    // if the length carries into the upper half.
    const int kRepeat = 600;  // 600 MiB
    md5_state st;
    brevan_md5(&st, nullptr, 0);
    for (int i = 0; i < kRepeat; ++i) brevan_md5(&st, chunk.data(), chunk.size());
    unsigned char digest[16];
    brevan_md5(&st, digest, 0);
    std::string want = run("for i in $(seq " + std::to_string(kRepeat) + "); do cat " + path +
                           "; done | md5sum | cut -d' ' -f1");
    EXPECT_EQ(bvtest_hex(digest, 16), want);
}

TEST(base_helpers, SleepAndCoarseClockFollowTheSeam) {
    BvTestClock clock;
    EXPECT_EQ(get_sec_jiffy(), int(bv_wall_sec()));
    std::atomic<bool> done{false};
    std::thread t([&] {
        brevan_sleep(100);  // 10 ms
        done = true;
    });
    // The clock may move only once the sleeper is waiting, or its 10 ms would start from a later
    // time.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance_us(9999);
    EXPECT_FALSE(done.load());
    clock.advance_us(1);
    t.join();
    EXPECT_TRUE(done.load());
    int before = get_sec_jiffy();
    clock.advance_sec(3);
    EXPECT_EQ(get_sec_jiffy(), before + 3);
}

TEST(base_helpers, CreateThrdCountsDetachedThreads) {
    int before = giThrdCount;
    // Static because the detached thread cannot be joined and must not refer to a local of this
    // test.
    static std::atomic<int> ran{0};
    ASSERT_EQ(CREATE_THRD(
                  [](void *) -> void * {
                      ++ran;
                      return nullptr;
                  },
                  nullptr),
              0);
    EXPECT_EQ(giThrdCount, before + 1);
    while (ran.load() == 0) std::this_thread::yield();
}

TEST(base_helpers, CompletionIgnoresWakeUpsBeforeItsSignal) {
    CONT_VAR_SEM s;
    cvsem_init(&s);
    std::atomic<bool> signalled{false};
    cvsem_lock(&s);
    std::thread t([&] {
        for (int i = 0; i < 100; ++i) {  // wake-ups without completion
            pthread_mutex_lock(&s.mutex);
            pthread_cond_broadcast(&s.convar);
            pthread_mutex_unlock(&s.mutex);
        }
        // Set before the signal, so a wait that ended on a mere broadcast would find it still
        // false.
        signalled = true;
        cvsem_signal(&s);
    });
    cvsem_wait(&s);
    EXPECT_TRUE(signalled.load());
    // The thread may still be inside cvsem_signal when the wait returns, so it is joined before
    // the record is destroyed.
    t.join();
    cvsem_destroy(&s);
}

}  // namespace
