// Throughput of the emulation's synchronous block I/O against the kernel stand-in's own segment I/O,
// on one file-backed unit and over the same 256 MiB:
//  - segment I/O: sequential RDEV_IO of 128 KiB pieces, completions fetched and copied as the server
//    does (the road of bench_kbv), 8 in flight and 1 in flight;
//  - V_WriteBlock then V_ReadBlock of 64 KiB and 1 MiB on a repository-type device (a type-1 virtual
//    disk on one segment from block 0 of the unit), through SCSI execution, the event thread and the
//    synchronous wait (goal: at least 0.8 of the segment I/O in both directions);
//  - Rep_SaveFile and Rep_RestoreFile of 20 MiB (the 64 KiB transfer buffer).
// The run ends with the ratios and dd's figures for the same region of the backing file.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "brevan_ioctl.h"
#include "bv_sysroot.h"
#include "evtmgr.h"
#include "kbv_abi.h"
#include "kbv_node.h"
#include "kbv_test.h"
#include "memmgr.h"
#include "mgt_ioctl.h"
#include "mgt_vdev.h"
#include "san.h"
#include "tle_repstore.h"
#include "vdev.h"
#include "vdev_exec.h"
#include "vdev_teardown.h"
#include "vtl_upcall.h"

namespace {

constexpr uint64_t kRegion = 256ULL << 20;  // the bytes every road moves
// 2050048 blocks of 512 bytes make 1001 MiB, so the 256 MiB region fits in the device with room to
// spare. The last block number sent with a segment is therefore 2050047.
constexpr uint32_t kRepVID = 12, kRepBlocks = 2050048;
// These are the same sixteen bytes as the guid attribute in the san.xml that Root writes. The
// segment requests name the unit by them, so the two must change together.
const uint8_t kDisk[16] = {0x5a, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x50, 0x61,
                           0x72, 0x83, 0x94, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e};

// The private system root with the unit, made once for the run.
struct Root {
    // dir doubles as BVROOT for the whole run. backing is the unit's image as a host path, which
    // dd needs because it knows nothing of BVROOT.
    std::string dir, backing;
    Root() {
        const char *tmp = getenv("TMPDIR");
        // mkdtemp overwrites the six X characters in place, hence the writable string. An unset or
        // empty TMPDIR falls back to /tmp.
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tlebench.XXXXXX";
        dir = mkdtemp(tmpl.data());
        setenv("BVROOT", dir.c_str(), 1);
        bv_mkdirs(dir + "/etc");
        bv_mkdirs(dir + "/dev");
        // The temporary stream closes at the end of the statement, so the text is on file before
        // san_desc_load reads it.
        std::ofstream(dir + "/etc/san.xml")
            << "<san><kernel honour_write_through=\"false\"/><disk name=\"r0\" backing=\"/var/san/r0.img\" "
               "capacity=\"1G\" guid=\"5a0b1c2d3e4f50617283940a1b2c3d4e\"><path adapter=\"0\" channel=\"0\" "
               "id=\"0\" lun=\"0\"/></disk></san>";
        san_desc d;
        std::string err;
        san_desc_load(dir + "/etc/san.xml", &d, &err, true);
        // The image must exist once san_desc_load has returned, because the open below does not
        // pass O_CREAT.
        backing = dir + "/var/san/r0.img";
        // Real pages in the region and in the saved-file area, not holes.
        int fd = open(backing.c_str(), O_WRONLY);
        std::vector<uint8_t> chunk(1 << 20, 0x5A);
        for (uint64_t off = 0; off < kRegion; off += chunk.size())
            if (pwrite(fd, chunk.data(), chunk.size(), off_t(off)) < 0) break;
        for (uint64_t off = 0; off < 21ull << 20; off += chunk.size())
            if (pwrite(fd, chunk.data(), chunk.size(), off_t(0x9620000 + off)) < 0) break;
        close(fd);
        // Empty files stand for the two nodes that segment_io opens as /dev/kbvioctl and
        // /dev/kbvupcall.
        std::ofstream(dir + "/dev/kbvioctl");
        std::ofstream(dir + "/dev/kbvupcall");
    }
    ~Root() {
        std::string cmd = "rm -rf -- '" + dir + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
};
Root *g_root = nullptr;

// ---- The stand-in's own segment I/O ------------------------------------------------------------------

void segment_io(benchmark::State &state, int op) {
    // The depth is both the number of requests kept in flight and the number of buffers: one slot,
    // one buffer, one request.
    const int depth = int(state.range(0));
    kbv_test_reset();
    int ctl = bv_open("/dev/kbvioctl", O_RDWR), up = bv_open("/dev/kbvupcall", O_RDWR);
    brevan_new_srdp_req nr{};
    memcpy(nr.pdev_guid, kDisk, 16);
    // endblk is the last block itself, not the one after it, and the zeroed start makes the
    // segment begin at block 0. The ioctl leaves its handle in nr.result, which every request then
    // carries.
    nr.endblk = kRepBlocks - 1;
    nr.blksize = 512;
    bv_ioctl(ctl, BREVAN_NEW_SRDP, &nr);
    constexpr uint32_t kPiece = 128 * 1024, kSectors = kPiece / 512;
    std::vector<std::vector<uint8_t>> bufs(depth, std::vector<uint8_t>(kPiece, 0x33));
    std::vector<uint8_t> batch(KBV_UPCALL_STANDING_BUFFER);
    // The limit is 524288 sectors and a piece is 256, so a pass is 2048 pieces and next returns to
    // exactly 0 without a piece crossing the end.
    uint32_t next = 0, limit = uint32_t(kRegion / 512);
    auto issue = [&](int slot) {
        brevan_rdev_io_req r{};
        // The slot number travels as the user parameter and comes back in the completion, which is
        // how the fetch loop finds the buffer that belongs to it.
        r.usermode_param = reinterpret_cast<void *>(intptr_t(slot));
        r.sSrdpDev = nr.result;
        r.operation = op;
        r.start_sector = next;
        r.num_sectors = int(kSectors);
        r.bufdescr.buftype = BV_BUF_FLAT;
        r.bufdescr.bufptr = bufs[slot].data();
        r.bufdescr.buflen = kPiece;
        r.bufdescr.is_datain = op == BV_OP_READ;
        r.buffer_num = -1;
        next = (next + kSectors) % limit;
        return bv_ioctl(ctl, RDEV_IO, &r);
    };
    // The window is filled before timing starts. From then on each fetched completion issues one
    // successor, so the number in flight stays at depth.
    for (int i = 0; i < depth; ++i) issue(i);
    int64_t total = 0;
    for (auto _ : state) {
        // The first four bytes tell the fetch how much room the buffer has. They must be written
        // again each time, since the answer lands in the same buffer.
        uint32_t room = uint32_t(batch.size());
        memcpy(batch.data(), &room, 4);
        if (bv_ioctl(up, KBV_UPCALL_FETCH, batch.data()) < 0) continue;
        // The count is read through offset 0, where the first record starts too; hdr.size then
        // leads from one record to the next.
        auto *h = reinterpret_cast<vtl_upcall_args *>(batch.data());
        uint32_t n = h->num_reqs, off = 0;
        for (uint32_t i = 0; i < n; ++i) {
            auto *u = reinterpret_cast<kbv_up_rdev_io *>(batch.data() + off);
            int slot = int(intptr_t(u->cres.user_param));
            if (u->dh.bUserBuf) memcpy(bufs[slot].data(), kbv_up_data(u), u->dh.uiUserBufLen);
            off += u->hdr.size;
            // Reissuing hands the slot's buffer to a new request, so the copy above has to be
            // finished first.
            issue(slot);
        }
        // An iteration is one fetch, not one piece, so bytes are counted by completions: a fetch
        // that brings 3 adds 393216.
        total += int64_t(n) * kPiece;
    }
    state.SetBytesProcessed(total);
    // The timed loop leaves depth requests outstanding with pointers into bufs. They are all
    // fetched here before the buffers go out of scope and the nodes are closed.
    for (int left = depth; left > 0;) {
        uint32_t room = uint32_t(batch.size());
        memcpy(batch.data(), &room, 4);
        if (bv_ioctl(up, KBV_UPCALL_FETCH, batch.data()) == 0)
            left -= int(reinterpret_cast<vtl_upcall_args *>(batch.data())->num_reqs);
    }
    bv_close(up);
    bv_close(ctl);
    kbv_test_reset();
}

void BM_SegmentWrite128K(benchmark::State &s) {
    segment_io(s, BV_OP_WRITE);
}
void BM_SegmentRead128K(benchmark::State &s) {
    segment_io(s, BV_OP_READ);
}
BENCHMARK(BM_SegmentWrite128K)->ArgName("depth")->Arg(8)->Arg(1)->UseRealTime();
BENCHMARK(BM_SegmentRead128K)->ArgName("depth")->Arg(8)->Arg(1)->UseRealTime();

// ---- The server with the repository device -------------------------------------------------------------

void no_detach(int) {}

// Brings the server up inside this process with one type-1 device, and holds the one attachment
// that both the block I/O and the saved-file runs use. The constructor's order matters: the device
// can be added only after the control node, upcall and execution layers have started.
struct Server {
    int h = -1;
    REP_CONTROL_BLOCK *rep = nullptr;
    Server() {
        kbv_test_reset();
        qln_memmgr_init();
        brevan_rdev_startup();
        brevan_init_table();
        qln_startup_evtmgr();
        get_callback_pid();
        brevan_ctl_open();
        init_vtl_upcallcall();
        brevan_vdevexec_startup();
        // The add request is one buffer: the fixed record, followed directly by as many segment
        // records as rdevCount says, here one.
        std::vector<uint8_t> r(sizeof(ioctl_add_vdev) + sizeof(ioctl_rdev));
        auto *a = reinterpret_cast<ioctl_add_vdev *>(r.data());
        memcpy(a->szInqStr, "000005021F000000ACMEVTL VDISK           0100", 44);
        a->guid[0] = 0xb1;
        a->vdev_id = kRepVID;
        a->iType = 1;
        a->size = kRepBlocks;
        a->blkSize = 512;
        a->rdevCount = 1;
        ioctl_rdev seg{};
        memcpy(seg.pdev_guid, kDisk, 16);
        seg.endblk = kRepBlocks - 1;
        memcpy(r.data() + sizeof(ioctl_add_vdev), &seg, sizeof seg);
        if (int rc = ioctl_callback(2, r.data(), int(r.size()))) fprintf(stderr, "code 2 answered %d\n", rc);
        struct {
            ioctl_client_info info;
            ioctl_client c;
        } cl{{int32_t(kRepVID), 1}, {1, 3}};
        if (int rc = ioctl_callback(4, &cl, int(sizeof cl))) fprintf(stderr, "code 4 answered %d\n", rc);
        h = brevan_vdev_attach(kRepVID, 1, 1026, no_detach, -1, -1, -1, -1);
        std::vector<uint8_t> one(512);
        uint32_t n = 0;
        // The first commands after an attach may be answered with an error. Up to three reads use
        // that up, stopping at the first success, so that it does not fail a measured transfer.
        for (int i = 0; i < 3 && V_ReadBlock(h, 0, 0, one.data(), 512, &n) != 0; ++i) {
        }
        // The control block is set up by hand instead of by a repository attach. Rep_SaveFile and
        // Rep_RestoreFile are given only a RepID, so the block must be on the gpRepository list
        // with its VID and handle filled in.
        rep = new REP_CONTROL_BLOCK();
        TLEInitRepControlBlock(rep);
        rep->RepVID = kRepVID;
        rep->hAttach = h;
        ListAddToTail(reinterpret_cast<LIST **>(&gpRepository), &rep->List);
    }
    // The control block leaves the list before it is deleted, and the handle is detached before
    // the devices go. The upcall side is told to stop and waited for before the event manager is
    // shut down.
    ~Server() {
        ListRemove(reinterpret_cast<LIST **>(&gpRepository), &rep->List);
        delete rep;
        brevan_vdev_detach_quiet(h);
        // The search starts again from the beginning each time, so it never steps on from a device
        // that has just been cleaned up.
        for (brevan_vDevice *v = enumerate_vdev(0); v; v = enumerate_vdev(0)) {
            num_active_vdev--;
            brevan_cleanup_vdev(v);
        }
        vtl_upcall_shutdown(nullptr);
        upcall_shutdown(nullptr);
        int status = 0;
        vtl_upcall_wait_end(5000, &status);
        qln_shutdown_evtmgr();
        shutdown_attachments();
        brevan_rdev_cleanup();
        brevan_ctl_close();
        brevan_vdevexec_shutdown();
        kbv_test_reset();
    }
};
Server *g_server = nullptr;

// Built on first use, after the segment runs. When a filter selects only those, no Server is made
// and main deletes a null pointer, which does nothing.
Server &server() {
    if (!g_server) g_server = new Server();
    return *g_server;
}

// Moves the region in sequence with one synchronous call at a time, so its closest counterpart is
// the segment I/O at depth 1. A nonzero status ends the run with an error instead of a rate.
void block_io(benchmark::State &state, bool write) {
    Server &s = server();
    const uint32_t len = uint32_t(state.range(0));
    std::vector<uint8_t> buf(len, 0x6C);
    uint64_t loc = 0;
    for (auto _ : state) {
        uint32_t n = 0;
        uint32_t st = write ? V_WriteBlock(s.h, loc, 0, buf.data(), len, &n)
                            : V_ReadBlock(s.h, loc, 0, buf.data(), len, &n);
        if (st) {
            state.SkipWithError("block I/O failed");
            break;
        }
        // Both sizes divide the region evenly, 4096 transfers of 64 KiB or 256 of 1 MiB, so no
        // transfer runs past its end.
        loc = (loc + len) % kRegion;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * len);
}

void BM_VWriteBlock(benchmark::State &s) {
    block_io(s, true);
}
void BM_VReadBlock(benchmark::State &s) {
    block_io(s, false);
}
BENCHMARK(BM_VWriteBlock)->ArgName("bytes")->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_VReadBlock)->ArgName("bytes")->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

void saved_file(benchmark::State &state, bool save) {
    // Called for its effect only: it puts the control block for kRepVID on the list.
    server();
    std::vector<uint8_t> data(TLE_SAVE_FILE_MAX, 0x21);
    S_SAVE_FILE f{};
    f.RepID = kRepVID;
    strcpy(f.sFileName, "bench.tar");
    f.uiFileSizeB = TLE_SAVE_FILE_MAX;
    f.ucFileData = data.data();
    // A restore needs a stored file, so one is saved first, outside the timing. If that fails, the
    // error already set keeps the loop below from running.
    if (!save && Rep_SaveFile(&f) != 0) state.SkipWithError("save failed");
    for (auto _ : state) {
        if ((save ? Rep_SaveFile(&f) : Rep_RestoreFile(&f)) != 0) {
            state.SkipWithError("saved-file transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * TLE_SAVE_FILE_MAX);
}
void BM_SaveFile20M(benchmark::State &s) {
    saved_file(s, true);
}
void BM_RestoreFile20M(benchmark::State &s) {
    saved_file(s, false);
}
BENCHMARK(BM_SaveFile20M)->UseRealTime();
BENCHMARK(BM_RestoreFile20M)->UseRealTime();

// Keeps every run's throughput for the summary.
class Collect : public benchmark::ConsoleReporter {
  public:
    // Keyed by the full benchmark name, with arguments and the real_time suffix; values are in
    // units of 1e6 bytes per second.
    std::map<std::string, double> mbs;
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            // The counter comes from SetBytesProcessed. A run without it gets no entry, and main
            // then prints 0 for it.
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) mbs[r.benchmark_name()] = double(it->second) / 1e6;
        }
    }
};

// dd's last line of statistics for a run over the region.
std::string dd(const std::string &args) {
    // dd writes its statistics to stderr, hence the redirection; the last line holds the
    // throughput. The count is 256 blocks of 1 MiB, and the line keeps its newline, so main adds
    // none.
    std::string cmd = "dd " + args + " bs=1M count=" + std::to_string(kRegion >> 20) + " 2>&1 | tail -1";
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char line[512];
        while (fgets(line, sizeof line, p)) out += line;
        pclose(p);
    }
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    g_root = new Root();
    Collect rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    // The server is stopped before dd touches the backing file directly, so the two never work on
    // it together.
    delete g_server;
    auto get = [&](const char *name) {
        auto it = rep.mbs.find(name);
        return it == rep.mbs.end() ? 0.0 : it->second;
    };
    auto ratio = [&](const char *a, const char *b) {
        double d = get(b);
        return d > 0 ? get(a) / d : 0.0;
    };
    // The names must match what Google Benchmark composes: function, argument name and value, then
    // real_time from UseRealTime. After a change to a registration, a stale name here shows only
    // as 0.
    printf(
        "\nMB/s (1e6 bytes): segment write %.0f (depth 8) %.0f (depth 1), read %.0f (depth 8) %.0f (depth "
        "1)\n",
        get("BM_SegmentWrite128K/depth:8/real_time"), get("BM_SegmentWrite128K/depth:1/real_time"),
        get("BM_SegmentRead128K/depth:8/real_time"), get("BM_SegmentRead128K/depth:1/real_time"));
    for (const char *sz : {"65536", "1048576"}) {
        std::string w = std::string("BM_VWriteBlock/bytes:") + sz + "/real_time";
        std::string r = std::string("BM_VReadBlock/bytes:") + sz + "/real_time";
        printf("V_WriteBlock %s: %.0f MB/s, %.2f of segment write (depth 8), %.2f (depth 1)\n", sz,
               get(w.c_str()), ratio(w.c_str(), "BM_SegmentWrite128K/depth:8/real_time"),
               ratio(w.c_str(), "BM_SegmentWrite128K/depth:1/real_time"));
        printf("V_ReadBlock  %s: %.0f MB/s, %.2f of segment read (depth 8), %.2f (depth 1)\n", sz,
               get(r.c_str()), ratio(r.c_str(), "BM_SegmentRead128K/depth:8/real_time"),
               ratio(r.c_str(), "BM_SegmentRead128K/depth:1/real_time"));
    }
    printf("Rep_SaveFile 20 MiB: %.0f MB/s, Rep_RestoreFile 20 MiB: %.0f MB/s\n",
           get("BM_SaveFile20M/real_time"), get("BM_RestoreFile20M/real_time"));
    printf("dd read  of the region: %s", dd("if=" + g_root->backing + " of=/dev/null").c_str());
    // notrunc keeps the image at its full length, and fdatasync makes dd's time include the flush.
    // This overwrites the region with zeros, so it comes after everything that uses the contents.
    printf("dd write of the region: %s",
           dd("if=/dev/zero of=" + g_root->backing + " conv=notrunc,fdatasync").c_str());
    delete g_root;
    benchmark::Shutdown();
    return 0;
}
