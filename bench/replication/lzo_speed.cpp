// lzo_speed: LZO1X-1 compression speed of a file's bytes in 64 KiB blocks on T threads (1 unless
// given; the blocks are dealt out among them), the ratio the replication's deltas would get. Repeats
// the pass until half a second has gone.
//
//   lzo_speed FILE [--threads T]     prints "lzo1x-1 MBps M ratio R blocks N threads T"
#include <lzo/lzo1x.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace {

constexpr size_t kBlock = 65536;

struct Totals {
    size_t in_bytes = 0, out_bytes = 0, blocks = 0;
};

// One thread's share of one pass: blocks first, first + step, ...
void pass(const std::vector<unsigned char> &data, size_t first, size_t step, Totals *t) {
    std::vector<unsigned char> out(kBlock + kBlock / 16 + 64 + 3);
    std::vector<unsigned char> wrk(LZO1X_1_MEM_COMPRESS);
    for (size_t at = first * kBlock; at < data.size(); at += step * kBlock) {
        const size_t n = std::min(kBlock, data.size() - at);
        lzo_uint olen = 0;
        lzo1x_1_compress(data.data() + at, n, out.data(), &olen, wrk.data());
        t->in_bytes += n;
        t->out_bytes += olen;
        ++t->blocks;
    }
}

}  // namespace

int main(int argc, char **argv) {
    int threads = 1;
    if (argc == 4 && strcmp(argv[2], "--threads") == 0) threads = atoi(argv[3]);
    if ((argc != 2 && argc != 4) || threads < 1) {
        fprintf(stderr, "usage: lzo_speed FILE [--threads T]\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.empty() || lzo_init() != LZO_E_OK) {
        fprintf(stderr, "lzo_speed: no data or lzo_init failed\n");
        return 1;
    }
    std::vector<Totals> totals(static_cast<size_t>(threads));
    const auto t0 = std::chrono::steady_clock::now();
    double seconds = 0;
    do {
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i)
            pool.emplace_back(pass, std::cref(data), size_t(i), size_t(threads), &totals[size_t(i)]);
        for (auto &t : pool) t.join();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    } while (seconds < 0.5);
    Totals sum;
    for (const Totals &t : totals) {
        sum.in_bytes += t.in_bytes;
        sum.out_bytes += t.out_bytes;
        sum.blocks += t.blocks;
    }
    printf("lzo1x-1 MBps %.1f ratio %.3f blocks %zu threads %d\n", double(sum.in_bytes) / 1e6 / seconds,
           double(sum.out_bytes) / double(sum.in_bytes), sum.blocks, threads);
    return 0;
}
