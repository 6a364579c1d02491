// The host side of bench/tle/bridge_tape.sh: a tape stream through an sg node, run under the SG_IO
// bridge. REWIND, BLOCKS WRITE(6) of BLOCK-byte variable blocks, WRITE FILEMARKS 1, REWIND, BLOCKS
// READ(6) checked against the pattern. Prints "write_s=S read_s=S" (the filemark in the write's time),
// or what failed and exit 1. With FILE (the server's backing file): an fdatasync of FILE ends the
// write's time, as dd's conv=fdatasync does, and FILE's cache is dropped before the read, so that the
// read comes from the disk. Built without sanitizers: it runs with the bridge preloaded.
//   bridge_tape_io DEV BLOCKS BLOCK [FILE]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

int g_fd = -1;

bool cmd(const char *what, std::vector<uint8_t> cdb, int dir, uint8_t *buf, uint32_t len,
         uint32_t *got = nullptr) {
    uint8_t sense[64];
    sg_io_hdr_t h{};
    h.interface_id = 'S';
    h.cmd_len = uint8_t(cdb.size());
    h.cmdp = cdb.data();
    h.dxfer_direction = dir;
    h.dxferp = buf;
    h.dxfer_len = len;
    h.sbp = sense;
    h.mx_sb_len = sizeof sense;
    h.timeout = 300000;
    if (ioctl(g_fd, SG_IO, &h) != 0) {
        perror(what);
        return false;
    }
    if (h.status || h.host_status) {
        fprintf(stderr, "%s: status %02x host %02x sense", what, h.status, h.host_status);
        for (int i = 0; i < h.sb_len_wr; ++i) fprintf(stderr, " %02x", sense[i]);
        fprintf(stderr, "\n");
        return false;
    }
    if (got) *got = len - uint32_t(h.resid);
    return true;
}

// Block b: a slice of a random pattern made before the timing, at an offset that moves with b, with
// b in its first 4 bytes; a generator in the loop would be timed with the road.
std::vector<uint8_t> g_pattern;

const uint8_t *slice(uint32_t b, uint32_t block) {
    return g_pattern.data() + size_t(b) * 4099 % block;
}

void fill(uint8_t *p, uint32_t block, uint32_t b) {
    memcpy(p, slice(b, block), block);
    memcpy(p, &b, std::min<uint32_t>(4, block));
}

bool same(const uint8_t *p, uint32_t block, uint32_t b) {
    uint32_t head = std::min<uint32_t>(4, block);
    return memcmp(p, &b, head) == 0 && memcmp(p + head, slice(b, block) + head, block - head) == 0;
}

bool sync_file(const char *path, bool drop) {
    int fd = open(path, O_RDONLY);
    if (fd < 0 || fdatasync(fd) != 0 || (drop && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0)) {
        perror(path);
        if (fd >= 0) close(fd);
        return false;
    }
    close(fd);
    return true;
}

std::vector<uint8_t> rw6(uint8_t op, uint32_t len) {
    return {op, 0, uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len), 0};
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: bridge_tape_io DEV BLOCKS BLOCK [FILE]\n");
        return 2;
    }
    uint32_t blocks = uint32_t(atol(argv[2])), block = uint32_t(atol(argv[3]));
    g_fd = open(argv[1], O_RDWR);
    if (g_fd < 0) {
        perror(argv[1]);
        return 1;
    }
    std::vector<uint8_t> buf(block);
    g_pattern.resize(2 * size_t(block));
    uint32_t x = 1;
    for (auto &c : g_pattern) {
        x = x * 1103515245u + 12345u;
        c = uint8_t(x >> 24);
    }
    using clk = std::chrono::steady_clock;
    if (!cmd("REWIND", {0x01, 0, 0, 0, 0, 0}, SG_DXFER_NONE, nullptr, 0)) return 1;
    auto t0 = clk::now();
    for (uint32_t b = 0; b < blocks; ++b) {
        fill(buf.data(), block, b);
        if (!cmd("WRITE(6)", rw6(0x0A, block), SG_DXFER_TO_DEV, buf.data(), block)) return 1;
    }
    if (!cmd("WRITE FILEMARKS", {0x10, 0, 0, 0, 1, 0}, SG_DXFER_NONE, nullptr, 0)) return 1;
    if (argc == 5 && !sync_file(argv[4], false)) return 1;
    auto t1 = clk::now();
    if (argc == 5 && !sync_file(argv[4], true)) return 1;
    if (!cmd("REWIND", {0x01, 0, 0, 0, 0, 0}, SG_DXFER_NONE, nullptr, 0)) return 1;
    auto t2 = clk::now();
    for (uint32_t b = 0; b < blocks; ++b) {
        uint32_t got = 0;
        if (!cmd("READ(6)", rw6(0x08, block), SG_DXFER_FROM_DEV, buf.data(), block, &got)) return 1;
        if (got != block || !same(buf.data(), block, b)) {
            fprintf(stderr, "block %u read back different (%u bytes)\n", b, got);
            return 1;
        }
    }
    auto t3 = clk::now();
    close(g_fd);
    printf("write_s=%.3f read_s=%.3f\n", std::chrono::duration<double>(t1 - t0).count(),
           std::chrono::duration<double>(t3 - t2).count());
    return 0;
}
