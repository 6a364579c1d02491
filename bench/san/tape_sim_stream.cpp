// Streams N WRITE(6) of one variable block size through san_exec to a stand-alone simulated drive, a
// WRITE FILEMARKS (which syncs the media file), REWIND, then N READ(6); prints MB/s of each way.
//   tape_sim_stream ROOT N BLOCK_BYTES
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bv_sysroot.h"
#include "san.h"

namespace {

// Measures a simulated tape drive end to end: main writes a description with one loaded cartridge,
// opens it, and sends each command through run, which reports any bad status and makes main stop.
// Writing, the filemark, rewinding and reading must keep that order, since the reads return the
// blocks just written from the start of the tape.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A null buf sends the command without a data phase; otherwise the whole buffer is the transfer,
// in the direction dir.
bool run(san_t *s, std::vector<uint8_t> cdb, std::vector<uint8_t> *buf, int dir) {
    san_status st;
    struct iovec v {};
    san_io io;
    if (buf) {
        v = {buf->data(), buf->size()};
        io.dir = dir;
        io.iov = &v;
        io.iovcnt = 1;
    }
    san_exec(s, 0, 0, cdb.data(), uint32_t(cdb.size()), io, &st);
    // Prints the sense key (low four bits of byte 2), then the additional code and its qualifier.
    if (st.scsi_status != 0) fprintf(stderr, "cdb %02x: status %d sense %02x/%02x/%02x\n", cdb[0], st.scsi_status,
                                     st.sense[2] & 0x0F, st.sense[12], st.sense[13]);
    return st.scsi_status == 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: tape_sim_stream ROOT N BLOCK_BYTES\n");
        return 2;
    }
    // Set before bv_path is called, so that the paths are worked out for this root.
    setenv("BVROOT", argv[1], 1);
    long n = atol(argv[2]);
    uint32_t bs = uint32_t(atol(argv[3]));
    // Leaves 16 bytes a block and 64 MiB to spare: 1000 blocks of 65536 give 132660864. The early
    // warning is put at the same figure.
    uint64_t cap = uint64_t(n) * (bs + 16) + (64ULL << 20);
    std::string xml = "<san><tape name='bench' vendor='TAPECO' product='LTO-4 DRIVE' serial='B1'>"
                      "<path adapter='0' channel='0' id='1' lun='0'/>"
                      "<cartridge barcode='BENCH1' loaded='true' capacity='" + std::to_string(cap) +
                      "' early-warning='" + std::to_string(cap) + "'/></tape></san>";
    std::string path = bv_path("/etc/san.xml");
    bv_mkparents(path);
    FILE *f = fopen(path.c_str(), "w");
    if (!f) return 1;
    fputs(xml.c_str(), f);
    fclose(f);
    san_desc d;
    std::string err;
    if (san_desc_load(path, &d, &err) != 0) return fprintf(stderr, "%s\n", err.c_str()), 1;
    san_t *s = san_open(d, &err);
    if (!s) return fprintf(stderr, "%s\n", err.c_str()), 1;
    std::vector<uint8_t> buf(bs);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(i * 131 + 7);
    // The length is a 24-bit big-endian field, so 65536 becomes 01 00 00 and a block must stay
    // under 16 MiB. Byte 1 is zero for variable block mode.
    std::vector<uint8_t> w6 = {0x0A, 0, uint8_t(bs >> 16), uint8_t(bs >> 8), uint8_t(bs), 0};
    std::vector<uint8_t> r6 = {0x08, 0, uint8_t(bs >> 16), uint8_t(bs >> 8), uint8_t(bs), 0};
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i)
        if (!run(s, w6, &buf, SAN_DIR_OUT)) return 1;
    if (!run(s, {0x10, 0, 0, 0, 1, 0}, nullptr, SAN_DIR_NONE)) return 1;  // synced: no immediate bit
    // Taken after the filemark, so the write rate includes the sync; the rewind falls in neither
    // rate.
    double tw = seconds_since(t0);
    if (!run(s, {0x01, 0, 0, 0, 0, 0}, nullptr, SAN_DIR_NONE)) return 1;
    std::string media = bv_path("/var/san/tape/media/BENCH1.media");
    // With count=0 dd copies nothing and asks the kernel to drop the file's cached pages, so the
    // reads reach storage. Unsynced pages could not be dropped, hence the filemark first.
    std::string drop = "dd if=" + media + " iflag=nocache count=0 status=none";
    if (system(drop.c_str()) != 0) return 1;
    t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i)
        if (!run(s, r6, &buf, SAN_DIR_IN)) return 1;
    double tr = seconds_since(t0);
    double mb = double(n) * bs / 1e6;
    printf("write %.1f MB/s\nread %.1f MB/s\n", mb / tw, mb / tr);
    san_close(s);
    return 0;
}
