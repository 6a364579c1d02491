// A tape drive's streaming write through the write-behind, against the disk it lands on. Run by hand
// (bench/tle/tape_stream.sh), not by CI.
//
// One file-backed unit on a private system root, the server's block I/O in process and one tape
// device (a type-1 virtual disk: the 160 MiB tape header area, then 1 GiB of data and room). A
// drive record with the tape loaded writes 4096 blocks of 256 KiB (a pattern LZO1X-1 compresses to
// about half) at the head with V_WriteTapeAsync, each from a fresh heap buffer handed over by the
// early completion as a transport buffer is (source 2); the timing ends when every write has
// completed, and once more after an fdatasync of the backing file. Rows: compression off and on,
// coalescing off and on, compression answered in the record (source 3) rather than by upcall 16,
// and alternating 256 KiB and 255 KiB blocks. References on the same unit:
// the same blocks written synchronously (V_WriteTape, the emulation's road without write-behind),
// dd of the same 1 GiB in 256 KiB blocks with conv=fdatasync into a separate region, and the cold
// and warm reads of both (V_ReadTape of the uncompressed tape, dd; the cache dropped with dd's
// iflag=nocache count=0).
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "brevan_ioctl.h"
#include "bv_clock.h"
#include "bv_sysroot.h"
#include "evtmgr.h"
#include "kbv_abi.h"
#include "kbv_test.h"
#include "memmgr.h"
#include "mgt_ioctl.h"
#include "mgt_vdev.h"
#include "san.h"
#include "tle_blockio.h"
#include "tle_coalesce.h"
#include "tle_repstore.h"
#include "tle_setup.h"
#include "tle_vtape.h"
#include "tle_writebehind.h"
#include "vdev.h"
#include "vdev_exec.h"
#include "vdev_teardown.h"
#include "vtl_upcall.h"

namespace {

constexpr uint32_t kBlock = 256 * 1024;
constexpr uint32_t kBlocks = 4096;  // 1 GiB
constexpr uint64_t kData = uint64_t(kBlock) * kBlocks;
constexpr uint64_t kHdr = uint64_t(TLE_TAPE_HDR_512B) * 512;
constexpr uint64_t kTapeDev = kHdr + kData + (64ull << 20);
constexpr uint64_t kDdOffset = 4ull << 30;  // dd's region of the backing file
constexpr uint32_t kTapeVID = 21;
const uint8_t kUnitGuid[16] = {0x5c, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x50, 0x61,
                               0x72, 0x83, 0x94, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e};

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string sh(const std::string &cmd) {
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char line[512];
        while (fgets(line, sizeof line, p)) out += line;
        pclose(p);
    }
    return out;
}

// Seconds dd reports on its last line ("..., 1.23 s, ...").
double dd_seconds(const std::string &args) {
    std::string out = sh("dd " + args + " 2>&1 | tail -1");
    size_t s = out.find(" s,");
    if (s == std::string::npos) return 0;
    size_t b = out.rfind(", ", s);
    return atof(out.c_str() + (b == std::string::npos ? 0 : b + 2));
}

struct Root {
    std::string dir, backing;
    Root() {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tapestream.XXXXXX";
        dir = mkdtemp(tmpl.data());
        setenv("BVROOT", dir.c_str(), 1);
        bv_mkdirs(dir + "/etc");
        bv_mkdirs(dir + "/dev");
        std::ofstream(dir + "/etc/san.xml")
            << "<san><kernel honour_write_through=\"false\"/><disk name=\"t0\" backing=\"/var/san/t0.img\" "
               "capacity=\"8G\" guid=\"5c0b1c2d3e4f50617283940a1b2c3d4e\"><path adapter=\"0\" channel=\"0\" "
               "id=\"0\" lun=\"0\"/></disk></san>";
        san_desc d;
        std::string err;
        san_desc_load(dir + "/etc/san.xml", &d, &err, true);
        backing = dir + "/var/san/t0.img";
        std::ofstream(dir + "/dev/kbvioctl");
        std::ofstream(dir + "/dev/kbvupcall");
    }
    ~Root() {
        std::string cmd = "rm -rf -- '" + dir + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
};

void no_detach(int) {}

// The server's block I/O with the tape device attached.
struct Server {
    int h = -1;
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
        uint32_t blocks = uint32_t(kTapeDev / 512);
        std::vector<uint8_t> r(sizeof(ioctl_add_vdev) + sizeof(ioctl_rdev));
        auto *a = reinterpret_cast<ioctl_add_vdev *>(r.data());
        memcpy(a->szInqStr, "000005021F000000ACMEVTL VTAPE           0100", 44);
        a->guid[0] = 0xc1;
        a->vdev_id = kTapeVID;
        a->iType = 1;
        a->size = blocks;
        a->blkSize = 512;
        a->rdevCount = 1;
        ioctl_rdev seg{};
        memcpy(seg.pdev_guid, kUnitGuid, 16);
        seg.endblk = blocks - 1;
        memcpy(r.data() + sizeof(ioctl_add_vdev), &seg, sizeof seg);
        if (int rc = ioctl_callback(2, r.data(), int(r.size()))) fprintf(stderr, "code 2 answered %d\n", rc);
        struct {
            ioctl_client_info info;
            ioctl_client c;
        } cl{{int32_t(kTapeVID), 1}, {1, 3}};
        if (int rc = ioctl_callback(4, &cl, int(sizeof cl))) fprintf(stderr, "code 4 answered %d\n", rc);
        h = brevan_vdev_attach(kTapeVID, 1, 1026, no_detach, -1, -1, -1, -1);
        std::vector<uint8_t> one(512);
        uint32_t n = 0;
        for (int i = 0; i < 3 && V_ReadBlock(h, 0, 0, one.data(), 512, &n) != 0; ++i) {
        }
    }
    ~Server() {
        brevan_vdev_detach_quiet(h);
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

// The loaded tape and the drive's write-behind state, as the drive's set-up and load leave them.
struct Drive {
    VIRTUAL_TAPE_DRIVE *d = static_cast<VIRTUAL_TAPE_DRIVE *>(calloc(1, sizeof(VIRTUAL_TAPE_DRIVE)));
    VIRTUAL_TAPE *t = nullptr;
    explicit Drive(int h) {
        AllocVirtualTapeStruct(&t);
        t->VID = kTapeVID;
        t->ulTapeHdrSize512B = TLE_TAPE_HDR_512B;
        d->VID = 300;
        d->hAttach = h;
        d->pVirtualTape = t;
        d->iDriveStatus = 2;
        d->ucCompressionMode = 1;
        sem_init(&d->PendingCmds, 0, guiMaxConcurrentWrites.load());
        d->pSGList = static_cast<scatterlist *>(calloc(2048, sizeof(scatterlist)));
        d->pBuffType = static_cast<uint32_t *>(calloc(2048, sizeof(uint32_t)));
        S_ALLOCATE_LZO_WORK_MEM_CMD lzo{};
        lzo.VID = d->VID;
        if (ioctl_alloc_lzo_work_mem(&lzo) != 0) fprintf(stderr, "no compression work memory\n");
        d->pucLZOptr = lzo.pucLZOptr;
    }
    ~Drive() {
        S_FREE_LZO_WORK_MEM_CMD fm{d->VID, d->pucLZOptr};
        ioctl_free_lzo_work_mem(&fm);
        sem_destroy(&d->PendingCmds);
        free(d->pSGList);
        free(d->pBuffType);
        free(d);
        free(t);
    }
};

// Block i of the stream: runs of 2 to 9 equal bytes from a fixed generator.
void pattern(uint8_t *p, uint32_t n, uint32_t i) {
    uint32_t x = i * 2654435761u + 1;
    for (uint32_t k = 0; k < n;) {
        x = x * 1103515245u + 12345u;
        uint32_t run = 2 + (x >> 16) % 8;
        for (uint32_t j = 0; j < run && k < n; ++j) p[k++] = uint8_t(x >> 24);
    }
}

void completed(TLE_REQUEST *) {}

struct Row {
    double mbs = 0, mbs_sync = 0;
    uint64_t stored = 0, logical = 0;
    bool ok = true;
};

int fdatasync_file(const std::string &path) {
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) return -errno;
    int rc = fdatasync(fd);
    close(fd);
    return rc;
}

Row stream(Drive &drv, const std::string &backing, bool compress, bool coalesce, bool alternate, bool async,
           uint32_t source) {
    gbCoalesceWrites = coalesce ? 1 : 0;
    std::vector<TLE_REQUEST> rq(kBlocks);
    std::vector<uint8_t> src(kBlock);
    Row row;
    uint64_t head = 0;
    double t0 = now_s();
    for (uint32_t i = 0; i < kBlocks; ++i) {
        uint32_t len = alternate && (i & 1) ? kBlock - 1024 : kBlock;
        uint32_t written = 0;
        bool comp = compress, early = async;
        uint32_t st;
        if (async) {
            // The transfer buffer as the host side fills it: heap memory handed over on completion.
            auto *buf = static_cast<uint8_t *>(malloc(kBlock));
            pattern(buf, len, i);
            TLE_REQUEST &r = rq[i];
            r.CallBackFn = completed;
            r.uiBufSrc = source;
            r.uiDataLen = len;
            r.DataPtr = buf;
            r.isDataOut = 1;
            st = V_WriteTapeAsync(drv.d, head, 0, buf, len, &written, &comp, &early, &r, false, nullptr);
            if (!early) free(buf);
        } else {
            pattern(src.data(), len, i);
            st = V_WriteTape(drv.d, head, 0, src.data(), len, &written, 6, false);
        }
        if (st != 0) {
            fprintf(stderr, "write %u failed: %u\n", i, st);
            row.ok = false;
            break;
        }
        head += (uint64_t(written) + 511) / 512 * 512;
        row.logical += len;
    }
    FlushCoalesceBuffers(drv.d);
    if (!TLEWaitWriteBehindIdle(drv.d, bv_mono_us() + 600000000)) row.ok = false;
    double t1 = now_s();
    if (fdatasync_file(backing) != 0) row.ok = false;
    double t2 = now_s();
    if (TLEWriteBehindFailurePending(drv.d)) row.ok = false;
    row.stored = head;
    row.mbs = double(row.logical) / 1e6 / (t1 - t0);
    row.mbs_sync = double(row.logical) / 1e6 / (t2 - t0);
    gbCoalesceWrites = 0;
    return row;
}

// Reads the uncompressed stream back and checks it; MB/s, 0 on a mismatch.
double read_back(Drive &drv) {
    std::vector<uint8_t> buf(kBlock), want(kBlock);
    double t0 = now_s();
    for (uint32_t i = 0; i < kBlocks; ++i) {
        uint32_t n = 0;
        if (V_ReadTape(drv.d->hAttach, TLE_TAPE_HDR_512B, uint64_t(i) * kBlock, 0, buf.data(), kBlock, &n) != 0)
            return 0;
        pattern(want.data(), kBlock, i);
        if (buf != want) {
            fprintf(stderr, "block %u reads back different\n", i);
            return 0;
        }
    }
    return double(kData) / 1e6 / (now_s() - t0);
}

void drop_cache(const std::string &backing) {
    sh("dd if=" + backing + " iflag=nocache count=0 2>/dev/null");
}

}  // namespace

int main() {
    auto *root = new Root();
    {
        Server srv;
        Drive drv(srv.h);
        std::string cpus = sh("nproc");
        if (!cpus.empty() && cpus.back() == '\n') cpus.pop_back();
        printf("tape_stream: %u blocks of %u KiB, backing %s, %s CPUs\n", kBlocks, kBlock / 1024, root->backing.c_str(),
               cpus.c_str());

        struct Spec {
            const char *name;
            bool compress, coalesce, alternate, async;
            uint32_t source;
        } specs[] = {
            {"synchronous (V_WriteTape)", false, false, false, false, 2},
            {"write-behind", false, false, false, true, 2},
            {"write-behind, coalesced", false, true, false, true, 2},
            {"write-behind, compressed", true, false, false, true, 2},
            {"write-behind, compressed, coalesced", true, true, false, true, 2},
            {"write-behind, compressed, source 3", true, false, false, true, 3},
            {"write-behind, 256/255 KiB alternating", false, false, true, true, 2},
        };
        std::vector<Row> rows;
        for (const Spec &s : specs) {
            rows.push_back(stream(drv, root->backing, s.compress, s.coalesce, s.alternate, s.async, s.source));
        }
        // The plain write-behind stream once more, for the read-back (the rows above overwrote it).
        Row last = stream(drv, root->backing, false, false, false, true, 2);
        double warm = read_back(drv);
        drop_cache(root->backing);
        double cold = read_back(drv);

        std::string ddw = "if=/dev/zero of=" + root->backing + " bs=256K count=4096 seek=" +
                          std::to_string(kDdOffset / kBlock) + " conv=notrunc,fdatasync";
        double ddws = dd_seconds(ddw);
        double ddwarm = dd_seconds("if=" + root->backing + " of=/dev/null bs=256K count=4096 skip=" +
                                   std::to_string(kDdOffset / kBlock));
        drop_cache(root->backing);
        double ddcold = dd_seconds("if=" + root->backing + " of=/dev/null bs=256K count=4096 skip=" +
                                   std::to_string(kDdOffset / kBlock));
        double dd_w = ddws > 0 ? double(kData) / 1e6 / ddws : 0;
        double dd_rw = ddwarm > 0 ? double(kData) / 1e6 / ddwarm : 0;
        double dd_rc = ddcold > 0 ? double(kData) / 1e6 / ddcold : 0;

        printf("\nMB/s (1e6 bytes of logical data)          done   +fdatasync  stored/logical\n");
        for (size_t i = 0; i < rows.size(); ++i)
            printf("%-40s %7.0f %9.0f %10.3f%s\n", specs[i].name, rows[i].mbs, rows[i].mbs_sync,
                   double(rows[i].stored) / double(rows[i].logical), rows[i].ok ? "" : "  FAILED");
        printf("%-40s %7s %9.0f\n", "dd write (conv=fdatasync)", "", dd_w);
        printf("\nread back (V_ReadTape, 256 KiB): warm %.0f MB/s, cold %.0f MB/s%s\n", warm, cold,
               last.ok && warm > 0 && cold > 0 ? "" : "  FAILED");
        printf("dd read: warm %.0f MB/s, cold %.0f MB/s\n", dd_rw, dd_rc);
        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        printf("\nratios: write-behind+fdatasync / dd write %.2f (coalesced %.2f); cold read / dd cold read %.2f\n",
               ratio(rows[1].mbs_sync, dd_w), ratio(rows[2].mbs_sync, dd_w), ratio(cold, dd_rc));
        printf("        write-behind / synchronous (no sync) %.2f; compressed / uncompressed %.2f; warm read / dd warm "
               "read %.2f\n",
               ratio(rows[1].mbs, rows[0].mbs), ratio(rows[3].mbs, rows[1].mbs), ratio(warm, dd_rw));
    }
    delete root;
    return 0;
}
