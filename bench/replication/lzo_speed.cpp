// lzo_speed: LZO1X-1 compression speed of a file's bytes in 64 KiB blocks on one thread, the ratio the
// replication's deltas would get. Repeats the pass until half a second has gone.
//
//   lzo_speed FILE      prints "lzo1x-1 MBps M ratio R blocks N"
#include <lzo/lzo1x.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: lzo_speed FILE\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.empty() || lzo_init() != LZO_E_OK) {
        fprintf(stderr, "lzo_speed: no data or lzo_init failed\n");
        return 1;
    }
    constexpr size_t kBlock = 65536;
    std::vector<unsigned char> out(kBlock + kBlock / 16 + 64 + 3);
    std::vector<unsigned char> wrk(LZO1X_1_MEM_COMPRESS);
    const auto t0 = std::chrono::steady_clock::now();
    double seconds = 0;
    size_t in_bytes = 0, out_bytes = 0, blocks = 0;
    do {
        for (size_t at = 0; at < data.size(); at += kBlock) {
            const size_t n = std::min(kBlock, data.size() - at);
            lzo_uint olen = 0;
            lzo1x_1_compress(data.data() + at, n, out.data(), &olen, wrk.data());
            in_bytes += n;
            out_bytes += olen;
            ++blocks;
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    } while (seconds < 0.5);
    printf("lzo1x-1 MBps %.1f ratio %.3f blocks %zu\n", double(in_bytes) / 1e6 / seconds,
           double(out_bytes) / double(in_bytes), blocks);
    return 0;
}
