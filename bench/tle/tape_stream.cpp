// A tape drive's streaming write and read, against a virtual disk over the same road and dd on the
// same unit. Run by hand (bench/tle/tape_stream.sh), not by CI. Built on the test equipment of the
// emulation's tests (the kernel stand-in's SAN on a file-backed unit, the fake management daemon),
// so it is a GoogleTest program whose cases print the figures.
//
// A stand-alone drive of type 7 with a 4 GiB tape loaded by TDELoadTape_Clnt, and a 1 GiB type-1
// virtual disk on the same unit. Every row moves 4096 blocks of 256 KiB (slices of a pattern LZO1X-1
// compresses to about half).
//  - Host: the kernel stand-in's in-process Fibre Channel initiator. Per row: REWIND, 4096 WRITE(6),
//    WRITE FILEMARKS 1 (it waits for every write), then an fdatasync of the backing file inside the
//    timing; REWIND and 4096 READ(6) checked against the pattern, from a warm cache and after
//    dropping the file's cache (dd iflag=nocache count=0). Rows: compression off, on, alternating
//    256 KiB and 255 KiB blocks (each tape row also counts the context switches of every thread of the
//    process per WRITE(6), from /proc/PID/task/*/status); the same stream (compression off, the read
//    from a warm cache) from another process over the host channel; WRITE(10)/READ(10) of 256 KiB on
//    the virtual disk as reference.
//  - Write-behind alone: V_WriteTapeAsync at the loaded drive's head from the test thread (the drive
//    thread idle), each block from a fresh heap buffer handed over as a transport buffer is; the
//    timing ends when every write has completed, and once more after an fdatasync. Rows: the
//    synchronous V_WriteTape, write-behind with compression off and on (answered by upcall 16 for
//    source 2, in the record for source 3), coalescing on, alternating sizes.
//  - dd of the same 1 GiB in 256 KiB blocks (conv=fdatasync) into a separate region, read back cold.
//  - Many drives (case ManyDrives): 1, 2, 4 and 8 further stand-alone drives, each with a tape of its
//    own on the unit and an initiator of its own, stream 1024 blocks each from a thread apiece (the
//    write with WRITE FILEMARKS and one fdatasync in the timing, the read after dropping the cache),
//    alternated with as many dd streams into regions of the unit's file and into files of their own;
//    each row also gives the cores the process used and its three busiest threads' shares.
//    TAPE_STREAM_DRIVES=N runs the row of N drives alone (for a profile).
// Every timed write overwrites blocks the backing file already has (an untimed pass goes first).
#include "tle_drive_host_fixture.h"

#include "kbv_hostsock.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "tle_coalesce.h"
#include "tle_writebehind.h"
#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace tletape;

constexpr uint32_t kDriveVID = 73, kTapeVID = 32, kDiskVID = 33;
constexpr uint32_t kBlock = 256 * 1024, kBlocks = 4096;
constexpr uint64_t kData = uint64_t(kBlock) * kBlocks;
// The many-drive rows: up to kStreams drives (VIDs from kStreamDriveVID, tapes from kStreamTapeVID),
// kStreamBlocks blocks each.
constexpr uint32_t kStreams = 8, kStreamDriveVID = 80, kStreamTapeVID = 40, kStreamBlocks = 1024;
const char kDiskInq[] = "000005021F000000ACMEVTL VDISK           0100";

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Block i's data: a slice, at an offset that moves with i, of one pattern made before any timing
// (a generator in the loop would be timed with the road it measures).
const uint8_t *block_data(uint32_t i) {
    static const std::vector<uint8_t> made = [] {
        std::vector<uint8_t> p(2 * size_t(kBlock));
        uint32_t x = 1;
        for (size_t k = 0; k < p.size();) {
            x = x * 1103515245u + 12345u;
            uint32_t run = 2 + (x >> 16) % 8;
            for (uint32_t j = 0; j < run && k < p.size(); ++j) p[k++] = uint8_t(x >> 24);
        }
        return p;
    }();
    return made.data() + size_t(i) * 4099 % kBlock;
}

std::vector<uint8_t> cdb10(uint8_t op, uint32_t lba, uint16_t n) {
    return {op,           0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8),
            uint8_t(lba), 0, uint8_t(n >> 8),    uint8_t(n),         0};
}

// The host-channel row's other process: this program started again with TAPE_STREAM_CLIENT set to
// the channel's socket. It attaches the drive, streams, and prints "write S sync S read S ok|bad".
int channel_client(const char *sock) {
    const char *backing = getenv("TAPE_STREAM_BACKING");
    kbvh_conn c;
    int handle = 0;
    if (kbvh_connect(&c, sock) != 0 || kbvh_attach(&c, kDriveVID, kHostClient, 3, &handle) != 0 ||
        handle <= 0)
        return 2;
    auto cmd = [&](const std::vector<uint8_t> &cdb, const uint8_t *out, uint32_t n, uint32_t room,
                   kbvh_answer *a) {
        return kbvh_exec(&c, cdb.data(), uint8_t(cdb.size()), out, n, room, a) == 0 && a->call_result == 0 &&
               a->scsi_status == 0;
    };
    kbvh_answer a;
    bool ok = cmd(cdb6(0x01, 0), nullptr, 0, 0, &a);
    double t0 = now_s();
    for (uint32_t i = 0; i < kBlocks && ok; ++i) ok = cmd(cdb6(0x0A, kBlock), block_data(i), kBlock, 0, &a);
    ok = ok && cmd(cdb6(0x10, 1), nullptr, 0, 0, &a);
    double t1 = now_s();
    int fd = open(backing ? backing : "", O_RDWR);
    if (fd >= 0) {
        fdatasync(fd);
        close(fd);
    }
    double t2 = now_s();
    ok = ok && cmd(cdb6(0x01, 0), nullptr, 0, 0, &a);
    for (uint32_t i = 0; i < kBlocks && ok; ++i) {
        ok = cmd(cdb6(0x08, kBlock), nullptr, 0, kBlock, &a) && a.data_in.size() == kBlock &&
             memcmp(a.data_in.data(), block_data(i), kBlock) == 0;
    }
    double t3 = now_s();
    int r = 0;
    kbvh_detach(&c, true, &r);
    kbvh_close(&c);
    printf("write %f sync %f read %f %s\n", t1 - t0, t2 - t0, t3 - t2, ok ? "ok" : "bad");
    return 0;
}

// Runs before GoogleTest's main in the client process.
struct ClientEntry {
    ClientEntry() {
        if (const char *sock = getenv("TAPE_STREAM_CLIENT")) {
            int rc = channel_client(sock);
            fflush(stdout);
            _exit(rc);
        }
    }
} g_client_entry;

double dd_seconds(const std::string &args) {
    std::string out = bvtest_output("dd " + args + " 2>&1 | tail -1");
    size_t s = out.find(" s,");
    if (s == std::string::npos) return 0;
    size_t b = out.rfind(", ", s);
    return atof(out.c_str() + (b == std::string::npos ? 0 : b + 2));
}

class tape_stream : public DriveHost {
  protected:
    kbv_initiator *diskHost = nullptr;

    void SetUp() override {
        DriveHost::SetUp();
        set_tlog_level(0);
        make_drive(kDriveVID, 0x7C, KBV_TRANSPORT_FC);
        load_new(kTapeVID, uint64_t(TLE_TAPE_HDR_512B) * 512 + (4096 + 64) * MiB, "STREAM");
        // The reference disk: a type-1 virtual disk after the tape on the same unit.
        uint64_t start = next_block_, blocks = (kData + 64 * MiB) / 512;
        next_block_ += blocks;
        uint8_t dguid[16] = {0x7D, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        std::vector<uint8_t> disk =
            mgt_add_vdev_rec(int32_t(kDiskVID), 1, blocks, dguid, kDiskInq,
                             {{kUnit, uint32_t(start), uint32_t(start + blocks - 1)}});
        ASSERT_EQ(0, ioctl_callback(2, disk.data(), int(disk.size())));
        std::vector<uint8_t> dcl = mgt_clients_rec(int32_t(kDiskVID), {{kHostClient, 3}});
        ASSERT_EQ(0, ioctl_callback(4, dcl.data(), int(dcl.size())));
        diskHost = kbv_host_new(KBV_TRANSPORT_FC, nullptr, nullptr);
        ASSERT_GT(kbv_host_attach(diskHost, kDiskVID, kHostClient, 3, 0, 0, 2, 0), 0);
        for (int i = 0; i < 3 && run(cdb6(0x00, 0), nullptr, 0, nullptr, 0, diskHost).scsi_status != 0; ++i) {
        }                         // its unit attentions
        TLESetScsiExec(nullptr);  // no recording in the timed road
    }
    void TearDown() override {
        for (auto &st : streams) {
            kbv_host_detach(st->h, true);
            kbv_host_free(st->h);
            if (st->d->iDriveStatus == 2 || st->d->iDriveStatus == 3) TDEUnloadTape_Clnt(st->d);
            TLETerminateDevice(st->d->VID, st->d->pCmdQ, true);
            TLEFreeDriveResources(st->d);
            free(st->d);
        }
        streams.clear();
        if (diskHost) {
            kbv_host_detach(diskHost, true);
            kbv_host_free(diskHost);
        }
        DriveHost::TearDown();
    }

    // Stand-alone drives beside the first, each with its own tape and initiator.
    struct Stream {
        VIRTUAL_TAPE_DRIVE *d = nullptr;
        kbv_initiator *h = nullptr;
        TapeRec t;
    };
    std::vector<std::unique_ptr<Stream>> streams;
    void add_streams() {
        VIRTUAL_TAPE_DRIVE *first = drv;
        kbv_initiator *firstHost = host;
        for (uint32_t i = 0; i < kStreams; ++i) {
            auto st = std::make_unique<Stream>();
            make_drive(kStreamDriveVID + i, uint8_t(0x80 + i), KBV_TRANSPORT_FC, int(3 + i));
            st->d = drv;
            st->h = host;
            std::string barcode = "MANY" + std::to_string(i);
            std::swap(tape.t, st->t.t);  // load_new fills the fixture's tape record
            load_new(kStreamTapeVID + i, uint64_t(TLE_TAPE_HDR_512B) * 512 + (kStreamBlocks / 4 + 64) * MiB,
                     barcode.c_str());
            std::swap(tape.t, st->t.t);
            TLESetScsiExec(nullptr);
            st->d->bCompressionEnabled = 0;
            streams.push_back(std::move(st));
        }
        drv = first;
        host = firstHost;
    }
    // CPU ticks (user and system) of every thread of this process, by thread id.
    static std::map<int, uint64_t> thread_ticks() {
        std::map<int, uint64_t> t;
        std::string out = bvtest_output("cd /proc/" + std::to_string(getpid()) +
                                        "/task && for t in *; do echo $t $(cut -d')' -f2- $t/stat); done");
        for (size_t p = 0; p < out.size();) {
            size_t e = out.find('\n', p);
            std::string line = out.substr(p, e == std::string::npos ? std::string::npos : e - p);
            p = e == std::string::npos ? out.size() : e + 1;
            int tid = 0;
            unsigned long long ut = 0, st = 0;
            // After the name: state, then fields 4..13; utime and stime are the 14th and 15th.
            if (sscanf(line.c_str(), "%d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu", &tid, &ut, &st) == 3)
                t[tid] = ut + st;
        }
        return t;
    }
    // The cores the process used over seconds, in all and by its three busiest threads.
    static std::string cores_used(const std::map<int, uint64_t> &a, const std::map<int, uint64_t> &b, double seconds) {
        double hz = double(sysconf(_SC_CLK_TCK)), total = 0;
        std::vector<double> per;
        for (auto &e : b) {
            auto it = a.find(e.first);
            double c = double(e.second - (it == a.end() ? 0 : it->second)) / hz / seconds;
            total += c;
            per.push_back(c);
        }
        std::sort(per.rbegin(), per.rend());
        char buf[96];
        snprintf(buf, sizeof buf, "%.2f (%.2f %.2f %.2f)", total, per.size() > 0 ? per[0] : 0,
                 per.size() > 1 ? per[1] : 0, per.size() > 2 ? per[2] : 0);
        return buf;
    }
    std::string write_cores, read_cores;  // of the last streams_row
    // n drives stream at once, each from its own thread: REWIND, kStreamBlocks WRITE(6), WRITE
    // FILEMARKS 1, then one fdatasync of the unit; after dropping the cache REWIND and the reads.
    // Total MB/s of the write (with the sync) and of the cold read.
    std::pair<double, double> streams_row(uint32_t n, bool *ok) {
        std::atomic<bool> good{true};
        auto each = [&](auto body) {
            std::vector<std::thread> th;
            for (uint32_t i = 0; i < n; ++i) th.emplace_back([&, i] { body(*streams[i]); });
            for (auto &t : th) t.join();
        };
        auto c0 = thread_ticks();
        double t0 = now_s();
        each([&](Stream &st) {
            bool g = run(cdb6(0x01, 0), nullptr, 0, nullptr, 0, st.h).scsi_status == 0;
            for (uint32_t b = 0; b < kStreamBlocks && g; ++b)
                g = run(cdb6(0x0A, kBlock), block_data(b), kBlock, nullptr, 0, st.h).scsi_status == 0;
            g = g && run(cdb6(0x10, 1), nullptr, 0, nullptr, 0, st.h).scsi_status == 0;
            if (!g) good = false;
        });
        sync_backing();
        double t1 = now_s();
        write_cores = cores_used(c0, thread_ticks(), t1 - t0);
        drop_cache();
        auto c1 = thread_ticks();
        double r0 = now_s();
        each([&](Stream &st) {
            std::vector<uint8_t> buf(kBlock);
            bool g = run(cdb6(0x01, 0), nullptr, 0, nullptr, 0, st.h).scsi_status == 0;
            for (uint32_t b = 0; b < kStreamBlocks && g; ++b) {
                kbv_host_result r = run(cdb6(0x08, kBlock), nullptr, 0, buf.data(), kBlock, st.h);
                g = r.scsi_status == 0 && r.data_in_len == kBlock && memcmp(buf.data(), block_data(b), kBlock) == 0;
            }
            if (!g) good = false;
        });
        double r1 = now_s();
        read_cores = cores_used(c1, thread_ticks(), r1 - r0);
        *ok = good;
        double bytes = double(n) * kStreamBlocks * kBlock;
        return {bytes / 1e6 / (t1 - t0), bytes / 1e6 / (r1 - r0)};
    }
    // n dd streams at once (conv=fdatasync), into regions of the unit's file after the tapes or into
    // n files of their own beside it; then read back from a dropped cache. Total MB/s each way.
    std::pair<double, double> dd_streams(uint32_t n, bool own_files) {
        std::string cmd, rcmd, drops;
        uint64_t at = (next_block_ * 512 + MiB) / kBlock + 1;
        for (uint32_t i = 0; i < n; ++i) {
            std::string file = own_files ? backing() + ".dd" + std::to_string(i) : backing();
            uint64_t seek = own_files ? 0 : at + uint64_t(i) * kStreamBlocks;
            std::string where = file + " bs=256K count=" + std::to_string(kStreamBlocks) + " ";
            cmd += "dd if=/dev/zero of=" + where + "seek=" + std::to_string(seek) + " conv=notrunc,fdatasync 2>/dev/null & ";
            rcmd += "dd if=" + where + "skip=" + std::to_string(seek) + " of=/dev/null 2>/dev/null & ";
            drops += "dd if=" + file + " iflag=nocache count=0 2>/dev/null; ";
        }
        double t0 = now_s();
        bvtest_output(cmd + "wait");
        double t1 = now_s();
        bvtest_output(drops);
        double r0 = now_s();
        bvtest_output(rcmd + "wait");
        double r1 = now_s();
        double bytes = double(n) * kStreamBlocks * kBlock;
        return {bytes / 1e6 / (t1 - t0), bytes / 1e6 / (r1 - r0)};
    }

    void sync_backing() {
        int fd = open(backing().c_str(), O_RDWR);
        if (fd >= 0) {
            fdatasync(fd);
            close(fd);
        }
    }
    void drop_cache() { bvtest_output("dd if=" + backing() + " iflag=nocache count=0 2>/dev/null"); }

    struct Figures {
        double write = 0, write_sync = 0, warm = 0, cold = 0, stored = 0;
        double switches = 0;  // context switches of every thread of the process per block written
        bool ok = true;
    };
    // Context switches (voluntary and not) of every thread of this process so far.
    static uint64_t switches_now() {
        std::string out = bvtest_output("cat /proc/" + std::to_string(getpid()) +
                                        "/task/*/status 2>/dev/null | awk '/ctxt_switches/ { n += $2 } END { print n }'");
        return strtoull(out.c_str(), nullptr, 10);
    }
    Figures tape_row(bool compress, bool alternate) {
        Figures f;
        drv->bCompressionEnabled = compress ? 1 : 0;
        std::vector<uint8_t> buf(kBlock);
        uint64_t logical = 0;
        f.ok &= run(cdb6(0x01, 0)).scsi_status == 0;
        uint64_t s0 = switches_now();
        double t0 = now_s();
        for (uint32_t i = 0; i < kBlocks && f.ok; ++i) {
            uint32_t len = alternate && (i & 1) ? kBlock - 1024 : kBlock;
            f.ok &= run(cdb6(0x0A, len), block_data(i), len).scsi_status == 0;
            logical += len;
        }
        f.ok &= run(cdb6(0x10, 1)).scsi_status == 0;
        double t1 = now_s();
        f.switches = double(switches_now() - s0) / kBlocks;
        sync_backing();
        double t2 = now_s();
        f.stored = double(tape->ullEndOfData - 65536) / double(logical);
        f.write = double(logical) / 1e6 / (t1 - t0);
        f.write_sync = double(logical) / 1e6 / (t2 - t0);
        for (int pass = 0; pass < 2 && f.ok; ++pass) {
            if (pass == 1) drop_cache();
            f.ok &= run(cdb6(0x01, 0)).scsi_status == 0;
            double r0 = now_s();
            for (uint32_t i = 0; i < kBlocks && f.ok; ++i) {
                uint32_t len = alternate && (i & 1) ? kBlock - 1024 : kBlock;
                kbv_host_result r = run(cdb6(0x08, len), nullptr, 0, buf.data(), len);
                f.ok &= r.scsi_status == 0 && r.data_in_len == len && memcmp(buf.data(), block_data(i), len) == 0;
            }
            (pass ? f.cold : f.warm) = double(logical) / 1e6 / (now_s() - r0);
        }
        return f;
    }
    Figures disk_row() {
        Figures f;
        std::vector<uint8_t> buf(kBlock);
        const uint16_t n = kBlock / 512;
        double t0 = now_s();
        for (uint32_t i = 0; i < kBlocks && f.ok; ++i) {
            kbv_host_result r = run(cdb10(0x2A, i * n, n), block_data(i), kBlock, nullptr, 0, diskHost);
            if (r.scsi_status != 0)
                fprintf(stderr, "disk write %u: status %d raw %x %s\n", i, r.scsi_status,
                        unsigned(r.raw_status), bvtest_sense_kcq(r.sense).c_str());
            f.ok &= r.scsi_status == 0;
        }
        double t1 = now_s();
        sync_backing();
        double t2 = now_s();
        f.write = double(kData) / 1e6 / (t1 - t0);
        f.write_sync = double(kData) / 1e6 / (t2 - t0);
        for (int pass = 0; pass < 2 && f.ok; ++pass) {
            if (pass == 1) drop_cache();
            double r0 = now_s();
            for (uint32_t i = 0; i < kBlocks && f.ok; ++i) {
                kbv_host_result r = run(cdb10(0x28, i * n, n), nullptr, 0, buf.data(), kBlock, diskHost);
                f.ok &= r.scsi_status == 0 && memcmp(buf.data(), block_data(i), kBlock) == 0;
            }
            (pass ? f.cold : f.warm) = double(kData) / 1e6 / (now_s() - r0);
        }
        return f;
    }
    // The same stream from another process over the host channel (frames up to 1 MiB).
    Figures channel_row() {
        Figures f;
        drv->bCompressionEnabled = 0;
        char exe[4096] = {};
        if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0 || kbv_hostsock_start() != 0) {
            f.ok = false;
            return f;
        }
        std::string out = bvtest_output("TAPE_STREAM_CLIENT='" + kbv_hostsock_path() +
                                        "' TAPE_STREAM_BACKING='" + backing() + "' '" + exe + "'");
        double w = 0, ws = 0, r = 0;
        char verdict[8] = {};
        f.ok = sscanf(out.c_str(), "write %lf sync %lf read %lf %7s", &w, &ws, &r, verdict) == 4 &&
               strcmp(verdict, "ok") == 0 && w > 0 && ws > 0 && r > 0;
        if (!f.ok) fprintf(stderr, "host channel client: %s\n", out.c_str());
        f.write = f.ok ? double(kData) / 1e6 / w : 0;
        f.write_sync = f.ok ? double(kData) / 1e6 / ws : 0;
        f.warm = f.ok ? double(kData) / 1e6 / r : 0;
        f.stored = 1;
        return f;
    }
    // Write-behind alone: the stream at the drive's head, without the host and the drive thread.
    Figures core_row(bool compress, bool coalesce, bool alternate, bool async, uint32_t source) {
        Figures f;
        gbCoalesceWrites = coalesce ? 1 : 0;
        std::vector<TLE_REQUEST> rq(kBlocks);
        uint64_t head = 0, logical = 0;
        double t0 = now_s();
        for (uint32_t i = 0; i < kBlocks && f.ok; ++i) {
            uint32_t len = alternate && (i & 1) ? kBlock - 1024 : kBlock;
            uint32_t written = 0, st;
            bool comp = compress, early = async;
            if (async) {
                // The transfer buffer as the host side fills it: heap memory handed over on completion.
                auto *buf = static_cast<uint8_t *>(malloc(kBlock));
                memcpy(buf, block_data(i), len);
                TLE_REQUEST &r = rq[i];
                r.CallBackFn = [](TLE_REQUEST *) {};
                r.uiBufSrc = source;
                r.uiDataLen = len;
                r.DataPtr = buf;
                r.isDataOut = 1;
                st = V_WriteTapeAsync(drv, head, 0, buf, len, &written, &comp, &early, &r, false, nullptr);
                if (!early) free(buf);
            } else {
                st = V_WriteTape(drv, head, 0, const_cast<uint8_t *>(block_data(i)), len, &written, 6, false);
            }
            f.ok &= st == 0;
            head += (uint64_t(written) + 511) / 512 * 512;
            logical += len;
        }
        FlushCoalesceBuffers(drv);
        f.ok &= TLEWaitWriteBehindIdle(drv, bv_mono_us() + 600000000);
        double t1 = now_s();
        sync_backing();
        double t2 = now_s();
        f.ok &= !TLEWriteBehindFailurePending(drv);
        f.stored = double(head) / double(logical);
        f.write = double(logical) / 1e6 / (t1 - t0);
        f.write_sync = double(logical) / 1e6 / (t2 - t0);
        gbCoalesceWrites = 0;
        return f;
    }
};

TEST_F(tape_stream, Figures) {
    // Untimed passes first, so every timed row overwrites blocks the backing file already has.
    tape_row(false, false);
    disk_row();
    Figures off = tape_row(false, false);
    Figures on = tape_row(true, false);
    Figures alt = tape_row(false, true);
    Figures disk = disk_row();
    Figures chan = channel_row();
    kbv_hostsock_stop();
    uint64_t ddAt = (next_block_ * 512 + MiB) / kBlock + 1;
    std::string where = backing() + " bs=256K count=4096 ";
    std::string ddWrite =
        "if=/dev/zero of=" + where + "seek=" + std::to_string(ddAt) + " conv=notrunc,fdatasync";
    dd_seconds(ddWrite);  // untimed, as above
    double ddw = dd_seconds(ddWrite);
    drop_cache();
    double ddr = dd_seconds("if=" + where + "skip=" + std::to_string(ddAt) + " of=/dev/null");
    double dd_w = ddw > 0 ? double(kData) / 1e6 / ddw : 0, dd_r = ddr > 0 ? double(kData) / 1e6 / ddr : 0;
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };

    printf("\nhost road (in-process Fibre Channel initiator), MB/s of logical data\n");
    printf("%-36s %8s %10s %8s %8s %14s %10s\n", "", "write", "+fdatasync", "warm rd", "cold rd",
           "stored/logical", "cs/write");
    auto row = [&](const char *name, const Figures &f, bool tapeRow) {
        printf("%-36s %8.0f %10.0f %8.0f %8.0f", name, f.write, f.write_sync, f.warm, f.cold);
        if (tapeRow) printf(" %14.3f %10.1f", f.stored, f.switches);
        printf("%s\n", f.ok ? "" : "  FAILED");
    };
    row("tape, compression off", off, true);
    row("tape, compression on", on, true);
    row("tape, 256/255 KiB alternating", alt, true);
    row("tape, another process, host channel", chan, false);
    row("virtual disk WRITE(10)/READ(10)", disk, false);
    printf("%-36s %8s %10.0f %8s %8.0f\n", "dd", "", dd_w, "", dd_r);
    printf("\nratios (compression off): tape write+sync / dd %.2f, cold tape read / dd cold read %.2f\n",
           ratio(off.write_sync, dd_w), ratio(off.cold, dd_r));
    printf("  tape write / disk write (no sync) %.2f, warm tape read / warm disk read %.2f\n",
           ratio(off.write, disk.write), ratio(off.warm, disk.warm));
    printf("  compressed write / uncompressed %.2f, compressed warm read / uncompressed %.2f\n",
           ratio(on.write, off.write), ratio(on.warm, off.warm));
    EXPECT_TRUE(off.ok && on.ok && alt.ok && disk.ok && chan.ok);

    // The write-behind alone on the same tape (the host rows are done with it).
    struct CoreCase {
        const char *name;
        bool compress, coalesce, alternate, async;
        uint32_t source;
    } cases[] = {
        {"synchronous (V_WriteTape)", false, false, false, false, 2},
        {"write-behind", false, false, false, true, 2},
        {"write-behind, coalesced", false, true, false, true, 2},
        {"write-behind, compressed (upcall 16)", true, false, false, true, 2},
        {"write-behind, compressed, coalesced", true, true, false, true, 2},
        {"write-behind, compressed (source 3)", true, false, false, true, 3},
        {"write-behind, 256/255 KiB alternating", false, false, true, true, 2},
    };
    printf("\nwrite-behind alone (V_WriteTapeAsync), MB/s of logical data\n");
    printf("%-40s %8s %10s %14s\n", "", "done", "+fdatasync", "stored/logical");
    std::vector<Figures> core;
    for (const CoreCase &c : cases) {
        core.push_back(core_row(c.compress, c.coalesce, c.alternate, c.async, c.source));
        const Figures &f = core.back();
        printf("%-40s %8.0f %10.0f %14.3f%s\n", c.name, f.write, f.write_sync, f.stored,
               f.ok ? "" : "  FAILED");
        EXPECT_TRUE(f.ok) << c.name;
    }
    printf(
        "ratios: write-behind+fdatasync / dd %.2f; write-behind / synchronous %.2f; compressed / "
        "uncompressed "
        "%.2f\n",
        ratio(core[1].write_sync, dd_w), ratio(core[1].write, core[0].write),
        ratio(core[3].write, core[1].write));
}

// Many drives at once against as many dd streams, alternated: do the drives' writes scale?
TEST_F(tape_stream, ManyDrives) {
    add_streams();
    bool ok = true;
    streams_row(kStreams, &ok);  // untimed: every timed write overwrites blocks the file has
    dd_streams(kStreams, false);
    dd_streams(kStreams, true);
    printf("\nmany drives at once (host road, compression off, %u blocks of 256 KiB each), total MB/s\n",
           kStreamBlocks);
    printf("%-7s %9s %9s %12s %12s %12s %12s %8s %8s\n", "drives", "tape wr", "tape rd", "dd wr (unit)",
           "dd rd (unit)", "dd wr (files)", "dd rd (files)", "wr/dd", "rd/dd");
    std::vector<uint32_t> counts = {1, 2, 4, 8};
    if (const char *only = getenv("TAPE_STREAM_DRIVES")) counts = {uint32_t(atoi(only))};  // a profile's run
    for (uint32_t n : counts) {
        bool rowOk = true;
        auto tapeF = streams_row(n, &rowOk);
        auto unit = dd_streams(n, false);
        auto files = dd_streams(n, true);
        ok &= rowOk;
        double ddw = std::max(unit.first, files.first), ddr = std::max(unit.second, files.second);
        printf("%-7u %9.0f %9.0f %12.0f %12.0f %12.0f %12.0f %8.2f %8.2f%s\n", n, tapeF.first, tapeF.second,
               unit.first, unit.second, files.first, files.second, tapeF.first / ddw, tapeF.second / ddr,
               rowOk ? "" : "  FAILED");
        printf("        cores used: writing %s, reading %s (in all, and the three busiest threads)\n",
               write_cores.c_str(), read_cores.c_str());
    }
    printf("ratios against the faster of the two dd forms\n");
    EXPECT_TRUE(ok);
}

}  // namespace
