// Writes trace events through the ring's writers and leaves, in the folder given, the ring image
// ("ring.img"), every line the output function received ("lines.txt") and the time base of those
// lines ("base.txt"), for the independent decoder. "small" stays within the ring; "wrap" goes
// round it more than once.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bv_byteorder.h"
#include "bv_clock.h"
#include "tracelog.h"

namespace {

std::vector<std::string> g_lines;
void capture(const char *line) {
    g_lines.emplace_back(line);
}

uint32_t net(uint32_t v) {
    uint32_t r;
    store_be32(&r, v);
    return r;
}

bool write_file(const std::string &path, const void *data, size_t len) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = fwrite(data, 1, len, f) == len;
    return fclose(f) == 0 && ok;
}

void every_type(BvTestClock &clock, uint32_t round) {
    TraceLog(TRACE_POINT, 10);
    clock.advance_us(17);
    TraceLogMsg(TRACE_TEXT, 11, "RUDP Initalized 4242");
    TraceLogMsg1(TRACE_TEXT, 12, "DUP ACK %u", round);
    TraceLogParams(TRACE_STATE, 13, 3, round & 1, round % 11, (round + 3) % 11);
    clock.advance_us(250000);
    TraceLogParams(TRACE_PKT_SENT, 14, 5, 0x7F000001u, 11577, net(0x01640007u), net(round), net(~round));
    TraceLogParam(TRACE_SEND_DONE, 15, round * 7);
    TraceLogParams(TRACE_PKT_RECV, 16, 5, round % 3, net(0x01280000u), net(1000 + round), net(0), 0);
    TraceLogParams(TRACE_PKT_RECV, 17, 5, 2, net(0x010F0001u), net(5), net(6), 1400);
    TraceLogParams(TRACE_WINDOW, 18, 5, round, round + 1, round + 2, round + 32, round + 3);
    clock.advance_us(999999);
    TraceLogParams(TRACE_ENTER, 19, 2, 1 + round % 8, 0xABCD0000u + round);
    TraceLogParams(TRACE_LEAVE, 20, 2, 1 + (round + 1) % 8, 0x1234u);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s small|wrap FOLDER\n", argv[0]);
        return 2;
    }
    const bool wrap = strcmp(argv[1], "wrap") == 0;
    const std::string dir = argv[2];
    BvTestClock clock(1000000, (415039LL * 4096 + 4095) * 1000000 + 100000);  // near a 4096 s wrap
    TraceWantLinefeed = 1;
    TraceSetOutputFunction(capture);
    SANRPCSetTraceFlag(1);

    every_type(clock, 0);
    uint32_t base;
    {
        std::vector<uint8_t> img(TRACELOG_IMAGE_SIZE);
        uint32_t len = TRACELOG_IMAGE_SIZE;
        GetTraceBuffer(img.data(), &len);
        memcpy(&base, &img[56 + 8], 4);  // the first event: it fixed the lines' base
    }
    const int rounds = wrap ? 700 : 3;
    for (int r = 1; r <= rounds; ++r) {
        every_type(clock, uint32_t(r));
        TraceLogMsg(TRACE_TEXT, 21, std::string(size_t(r * 37 % 900), char('a' + r % 26)).c_str());
        clock.advance_us(uint64_t(r) * 1237);
    }

    std::vector<uint8_t> img(TRACELOG_IMAGE_SIZE);
    uint32_t len = TRACELOG_IMAGE_SIZE;
    if (GetTraceBuffer(img.data(), &len) != 0) return 1;
    std::string lines;
    for (const auto &l : g_lines) lines += l;
    const std::string b = std::to_string(base) + "\n";
    return write_file(dir + "/ring.img", img.data(), img.size()) &&
                   write_file(dir + "/lines.txt", lines.data(), lines.size()) &&
                   write_file(dir + "/base.txt", b.data(), b.size())
               ? 0
               : 1;
}
