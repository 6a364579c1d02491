// Throughput of the kernel stand-in against plain file I/O of the same backing file, in one run:
//  - sequential segment reads and writes (RDEV_IO, 8 in flight, completions fetched and handled as
//    the server's upcall receiver does) of 64 KiB, 128 KiB and 1 MiB with 1 and 4 workers, against
//    pread/pwrite of the same sizes from as many threads (goal: at least 0.9 of their throughput);
//  - host WRITE(10) at 64 KiB, 256 KiB and 1 MiB, with the data carried behind the execute upcall
//    (dataout_tail=all) or reached through the transfer-buffer descriptor (param-lists).
// A table of the segment ratios closes the output.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bv_sysroot.h"
#include "kbv_abi.h"
#include "kbv_host.h"
#include "kbv_node.h"
#include "kbv_test.h"
#include "san.h"

namespace {

constexpr uint64_t kDiskBytes = 256ULL << 20;
const uint8_t kGuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A private system root with one disk, the module loaded and both devices open.
struct Rig {
    std::string root;
    int ctl = -1, up = -1;
    brevan_rDevice seg{};

    explicit Rig(const char *tail_mode, int workers = 4) {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kbvbench.XXXXXX";
        root = mkdtemp(tmpl.data());
        setenv("BVROOT", root.c_str(), 1);
        bv_mkdirs(root + "/etc");
        bv_mkdirs(root + "/dev");
        std::ofstream(root + "/etc/san.xml")
            << "<san><kernel honour_write_through=\"false\" max_sectors=\"2048\" workers=\"" << workers
            << "\" dataout_tail=\"" << tail_mode << "\"/><disk name=\"b0\" backing=\"/var/san/b0.img\" capacity=\"256M\" "
               "guid=\"0102030405060708090a0b0c0d0e0f10\"><path adapter=\"0\" channel=\"0\" id=\"0\" "
               "lun=\"0\"/></disk></san>";
        san_desc d;
        std::string err;
        san_desc_load(root + "/etc/san.xml", &d, &err, true);
        // Fill the file so reads touch real pages, not holes.
        int fd = open((root + "/var/san/b0.img").c_str(), O_WRONLY);
        std::vector<uint8_t> chunk(1 << 20, 0x5A);
        for (uint64_t off = 0; off < kDiskBytes; off += chunk.size())
            if (pwrite(fd, chunk.data(), chunk.size(), off_t(off)) < 0) break;
        close(fd);
        std::ofstream(root + "/dev/kbvioctl");
        std::ofstream(root + "/dev/kbvupcall");
        kbv_test_reset();
        ctl = bv_open("/dev/kbvioctl", O_RDWR);
        up = bv_open("/dev/kbvupcall", O_RDWR);
        brevan_new_srdp_req r{};
        memcpy(r.pdev_guid, kGuid, 16);
        r.endblk = uint32_t(kDiskBytes / 512 - 1);
        r.blksize = 512;
        bv_ioctl(ctl, BREVAN_NEW_SRDP, &r);
        seg = r.result;
    }
    ~Rig() {
        bv_close(up);
        bv_close(ctl);
        kbv_test_reset();
        std::string cmd = "rm -rf -- '" + root + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", root.c_str());
        unsetenv("BVROOT");
    }
};

// Sequential segment I/O of `piece` bytes, 8 in flight; a completion that carries data is copied out
// of the data area into the caller's buffer as the upcall receiver does.
void BM_Segment(benchmark::State &state) {
    const int op = int(state.range(0));
    const uint32_t piece = uint32_t(state.range(1));
    Rig rig("all", int(state.range(2)));
    const uint32_t sectors = piece / 512;
    const int depth = 8;
    std::vector<std::vector<uint8_t>> bufs(depth, std::vector<uint8_t>(piece, 0x33));
    std::vector<uint8_t> batch(KBV_UPCALL_STANDING_BUFFER);
    uint32_t next = 0, limit = uint32_t(kDiskBytes / 512);
    auto issue = [&](int slot) {
        brevan_rdev_io_req r{};
        r.usermode_param = reinterpret_cast<void *>(intptr_t(slot));
        r.sSrdpDev = rig.seg;
        r.operation = op;
        r.start_sector = next;
        r.num_sectors = int(sectors);
        r.bufdescr.buftype = BV_BUF_FLAT;
        r.bufdescr.bufptr = bufs[slot].data();
        r.bufdescr.buflen = piece;
        r.bufdescr.is_datain = op == BV_OP_READ;
        r.buffer_num = -1;
        next = (next + sectors) % limit;
        return bv_ioctl(rig.ctl, RDEV_IO, &r);
    };
    for (int i = 0; i < depth; ++i)
        if (issue(i) != 0) return state.SkipWithError("RDEV_IO refused");
    int64_t total = 0;
    bool failed = false;
    for (auto _ : state) {
        uint32_t room = uint32_t(batch.size());
        memcpy(batch.data(), &room, 4);
        if (bv_ioctl(rig.up, KBV_UPCALL_FETCH, batch.data()) < 0) continue;
        auto *h = reinterpret_cast<vtl_upcall_args *>(batch.data());
        uint32_t n = h->num_reqs, off = 0;
        for (uint32_t i = 0; i < n; ++i) {
            auto *u = reinterpret_cast<kbv_up_rdev_io *>(batch.data() + off);
            int slot = int(intptr_t(u->cres.user_param));
            failed |= u->cres.status != 0;
            if (u->dh.bUserBuf) memcpy(bufs[slot].data(), kbv_up_data(u), u->dh.uiUserBufLen);
            off += u->hdr.size;
            issue(slot);
        }
        total += int64_t(n) * piece;
    }
    state.SetBytesProcessed(total);
    // Drain what is still in flight.
    for (int left = depth; left > 0;) {
        uint32_t room = uint32_t(batch.size());
        memcpy(batch.data(), &room, 4);
        if (bv_ioctl(rig.up, KBV_UPCALL_FETCH, batch.data()) == 0)
            left -= int(reinterpret_cast<vtl_upcall_args *>(batch.data())->num_reqs);
    }
    if (failed) state.SkipWithError("a segment command failed");
}

// The anchor: `threads` threads each reading or writing `piece` bytes in turn through its own stretch
// of the backing file (one thread: the whole file in order), as many at once as the segment case has
// workers. Each iteration is one piece done by any thread.
void BM_File(benchmark::State &state) {
    const bool write = state.range(0) == BV_OP_WRITE;
    const uint32_t piece = uint32_t(state.range(1));
    const int threads = int(state.range(2));
    Rig rig("all");
    int fd = open((rig.root + "/var/san/b0.img").c_str(), O_RDWR);
    std::atomic<bool> stop{false}, failed{false};
    std::counting_semaphore<> done(0);
    std::vector<std::thread> pool;
    const uint64_t stretch = kDiskBytes / uint64_t(threads) / piece * piece;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            // Eight buffers in turn, as the segment case has eight in flight.
            std::vector<std::vector<uint8_t>> bufs(8, std::vector<uint8_t>(piece, 0x44));
            uint64_t base = uint64_t(t) * stretch, off = 0;
            for (size_t k = 0; !stop.load(std::memory_order_relaxed); ++k) {
                uint8_t *buf = bufs[k % bufs.size()].data();
                ssize_t r = write ? pwrite(fd, buf, piece, off_t(base + off)) : pread(fd, buf, piece, off_t(base + off));
                if (r != ssize_t(piece)) failed = true;
                off = (off + piece) % stretch;
                done.release();
            }
        });
    }
    for (auto _ : state) done.acquire();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(piece));
    stop = true;
    for (auto &t : pool) t.join();
    close(fd);
    if (failed) state.SkipWithError("short file I/O");
}

// Host WRITE(10) with a responder thread that plays the server: the data is taken from the record's
// tail (argument 1) or from the transfer buffer the descriptor names (argument 0), then completed.
void BM_HostWrite(benchmark::State &state) {
    bool tail = state.range(1) != 0;
    Rig rig(tail ? "all" : "param-lists");
    const uint32_t len = uint32_t(state.range(0));
    std::atomic<bool> stop{false};
    std::vector<uint8_t> disk(len);
    std::thread server([&] {
        std::vector<uint8_t> standing(KBV_UPCALL_STANDING_BUFFER), big;
        while (!stop) {
            std::vector<uint8_t> *b = &standing;
            uint32_t room = uint32_t(b->size());
            memcpy(b->data(), &room, 4);
            if (bv_ioctl(rig.up, KBV_UPCALL_FETCH, b->data()) < 0) {
                if (errno != EOVERFLOW) continue;
                memcpy(&room, standing.data(), 4);   // the size the first record needs
                big.resize(room);
                memcpy(big.data(), &room, 4);
                if (bv_ioctl(rig.up, KBV_UPCALL_FETCH, big.data()) < 0) continue;
                b = &big;
            }
            auto *h = reinterpret_cast<vtl_upcall_args *>(b->data());
            uint32_t n = h->num_reqs, off = 0;
            for (uint32_t i = 0; i < n; ++i) {
                auto *r = reinterpret_cast<vtl_upcall_args *>(b->data() + off);
                if (r->type == UP_ATTACH) {
                    vtl_upcall_res a{12, r->reqnum, 1};
                    bv_ioctl(rig.up, KBV_UPCALL_ANSWER, &a);
                } else if (r->type == UP_EXEC) {
                    auto *e = static_cast<BREVAN_VDEV_EXEC_UPCALL_STRUCT *>(kbv_up_body(r));
                    const void *src = tail ? kbv_up_exec_tail(r) : e->s_KernBufDescr.bufptr;
                    memcpy(disk.data(), src, e->s_KernBufDescr.buflen);
                    brevan_post_it_req p{};
                    p.user_post = e->user_post;
                    p.kern_idres = e->kern_idres;
                    bv_ioctl(rig.ctl, POST_IT_IOCTL, &p);
                }
                off += r->size;
            }
        }
    });
    kbv_initiator *ini = kbv_host_new(KBV_TRANSPORT_ISCSI, nullptr, nullptr);
    kbv_host_attach(ini, 1, 1, 3, 0, 0, 0, 0);
    std::vector<uint8_t> data(len, 0x77);
    uint8_t cdb[10] = {0x2A, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    cdb[7] = uint8_t((len / 512) >> 8);
    cdb[8] = uint8_t(len / 512);
    struct Flight {
        std::mutex mu;
        std::condition_variable cv;
        int out = 0;
    } f;
    auto done = [](void *u, const kbv_host_result *) {
        auto *fl = static_cast<Flight *>(u);
        std::lock_guard<std::mutex> g(fl->mu);
        fl->out--;
        fl->cv.notify_all();
    };
    const int depth = 4;
    for (auto _ : state) {
        {
            std::unique_lock<std::mutex> lk(f.mu);
            f.cv.wait(lk, [&] { return f.out < depth; });
            f.out++;
        }
        kbv_host_exec(ini, cdb, 10, data.data(), len, nullptr, 0, done, &f);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * len);
    {
        std::unique_lock<std::mutex> lk(f.mu);
        f.cv.wait(lk, [&] { return f.out == 0; });
    }
    kbv_host_free(ini);
    stop = true;
    server.join();
}
BENCHMARK(BM_HostWrite)
    ->ArgNames({"bytes", "tail"})
    ->Args({64 << 10, 1})
    ->Args({64 << 10, 0})
    ->Args({256 << 10, 1})
    ->Args({256 << 10, 0})
    ->Args({1 << 20, 1})
    ->Args({1 << 20, 0})
    ->UseRealTime();

// Keeps every case's throughput for the closing table.
class Collector : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> mbps;
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (!r.error_occurred && it != r.counters.end()) mbps[r.benchmark_name()] = it->second.value / 1e6;
        }
    }
};

std::string seg_name(int op, uint32_t piece, int workers) {
    return "BM_Segment/op:" + std::to_string(op) + "/bytes:" + std::to_string(piece) +
           "/workers:" + std::to_string(workers) + "/real_time";
}
std::string file_name(int op, uint32_t piece, int threads) {
    return "BM_File/op:" + std::to_string(op) + "/bytes:" + std::to_string(piece) +
           "/threads:" + std::to_string(threads) + "/real_time";
}

}  // namespace

int main(int argc, char **argv) {
    const uint32_t pieces[] = {64u << 10, 128u << 10, 1u << 20};
    const int workers[] = {1, 4};
    auto *seg = benchmark::RegisterBenchmark("BM_Segment", BM_Segment);
    seg->ArgNames({"op", "bytes", "workers"})->UseRealTime();
    auto *file = benchmark::RegisterBenchmark("BM_File", BM_File);
    file->ArgNames({"op", "bytes", "threads"})->UseRealTime();
    // Registered in turns, anchor then segment case at each size and thread count, so each pair runs
    // back to back under the same load.
    for (int op : {BV_OP_READ, BV_OP_WRITE}) {
        for (uint32_t p : pieces) {
            for (int w : workers) {
                file->Args({op, p, w});
                seg->Args({op, p, w});
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    Collector rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    if (rep.mbps.count(file_name(BV_OP_READ, pieces[0], 1))) {
        printf("\nsegment I/O (8 in flight) against pread/pwrite of the backing file with as many threads as\n"
               "the module has workers, MB/s and ratio\n");
        printf("%-9s %-7s %10s %10s %6s %10s %10s %6s\n", "size", "workers", "read", "pread", "ratio", "write",
               "pwrite", "ratio");
        for (uint32_t p : pieces) {
            for (int w : workers) {
                double r = rep.mbps[seg_name(BV_OP_READ, p, w)], pr = rep.mbps[file_name(BV_OP_READ, p, w)];
                double wr = rep.mbps[seg_name(BV_OP_WRITE, p, w)], pw = rep.mbps[file_name(BV_OP_WRITE, p, w)];
                printf("%-9s %-7d %10.0f %10.0f %6.2f %10.0f %10.0f %6.2f\n",
                       (std::to_string(p >> 10) + " KiB").c_str(), w, r, pr, pr > 0 ? r / pr : 0, wr, pw,
                       pw > 0 ? wr / pw : 0);
            }
        }
        printf("(goal: ratio >= 0.90 for reads and writes at every size)\n");
    }
    benchmark::Shutdown();
    return 0;
}
