// The management library's SCSI executors on the pass-through stand-in:
//  - one INQUIRY (96 bytes) + READ CAPACITY(10) pair through zavivu_scsi_cmd_ex, the unit of work a
//    discovery scan spends per device;
//  - one 128-sector Read_Disk (64 KiB), the label and change-map readers' unit.
// Each command opens the node, runs on the SAN and closes it, as the library always does.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "bv_sysroot.h"
#include "san.h"
#include "san_tree.h"
#include "scsi_exec.h"
#include "scsi_sector.h"

namespace {

// A private system root with one 64 MiB disk at 1:0:0:0, its trees written and its file filled.
struct Rig {
    std::string root;
    Rig() {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/stordevbench.XXXXXX";
        root = mkdtemp(tmpl.data());
        setenv("BVROOT", root.c_str(), 1);
        bv_mkdirs(root + "/etc");
        std::ofstream(root + "/etc/san.xml")
            << "<san><disk name=\"b0\" backing=\"/var/san/b0.img\" vendor=\"ARRAYCO\" product=\"RAID LUN\" "
               "capacity=\"64M\"><path adapter=\"1\" channel=\"0\" id=\"0\" lun=\"0\"/></disk></san>";
        san_desc d;
        std::string err;
        if (san_desc_load(root + "/etc/san.xml", &d, &err, true) != 0 || san_tree_write(d, root, &err) != 0) {
            fprintf(stderr, "stordev_bench: %s\n", err.c_str());
            exit(1);
        }
        int fd = open((root + "/var/san/b0.img").c_str(), O_WRONLY);
        std::vector<uint8_t> chunk(1 << 20, 0x5A);
        for (off_t off = 0; off < (64 << 20); off += off_t(chunk.size()))
            if (pwrite(fd, chunk.data(), chunk.size(), off) < 0) break;
        close(fd);
    }
    ~Rig() { std::filesystem::remove_all(root); }
};

Rig &rig() {
    static Rig r;
    return r;
}

const uint32_t kHandle = 0x01000000;

void BM_InquiryReadCapacityPair(benchmark::State &state) {
    rig();
    const uint8_t inq[6] = {0x12, 0, 0, 0, 96, 0}, cap[10] = {0x25};
    uint8_t data[96], capacity[8];
    for (auto _ : state) {
        int a = zavivu_scsi_cmd_ex(kHandle, 6, inq, 0, nullptr, 96, data, 0, nullptr, 0, 0, nullptr, nullptr);
        int b =
            zavivu_scsi_cmd_ex(kHandle, 10, cap, 0, nullptr, 8, capacity, 0, nullptr, 0, 0, nullptr, nullptr);
        if (a != 96 || b != 8) state.SkipWithError("a command failed");
        benchmark::DoNotOptimize(data);
    }
}
BENCHMARK(BM_InquiryReadCapacityPair);

void BM_ReadDisk128Sectors(benchmark::State &state) {
    rig();
    std::vector<uint8_t> buf(128 * 512);
    uint32_t lba = 0;
    for (auto _ : state) {
        if (Read_Disk(kHandle, 0, lba, buf.data(), uint32_t(buf.size())) != 0)
            state.SkipWithError("read failed");
        lba = (lba + 128) % (64 * 2048);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}
BENCHMARK(BM_ReadDisk128Sectors);

}  // namespace
