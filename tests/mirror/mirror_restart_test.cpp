// A mirror across server restarts: tapecore as a process on a private root with two file-backed
// disks, the device and its mirror made through the management codes, a host through the kernel
// stand-in's host channel. After an orderly exit the restarted mirror starts from its headers in sync
// and copies nothing; after kill -9 during host writes it copies only what its map marks. The legs are
// compared with cmp, the headers read by the independent reader (mirror_check.py).
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "brevan_mgt_records.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "corelink.h"
#include "kbv_hostsock.h"
#include "mgt_recbuild.h"
#include "mirror_testdata.h"

#ifndef MIRROR_PY_DIR
#define MIRROR_PY_DIR "."
#endif

namespace {


constexpr uint32_t kBlocks = 32768;  // 16 MiB: four chunks of the map
constexpr uint32_t kCtl = 40000;     // each leg's control area (4096 blocks)


class mirror_restart : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(root_.sub("/etc/san.xml"))
            << "<?xml version=\"1.0\"?>\n<san>\n<kernel timer_tick_ms=\"500\" fetch_wake_ms=\"1000\" "
               "workers=\"2\"/>\n"
               "<adapter host=\"1\" driver=\"fc\"><line>FC</line></adapter>\n"
               "<disk name=\"d0\" backing=\"/var/san/d0.img\" vendor=\"ARRAYCO\" product=\"LUN\" revision=\"0100\" "
               "serial=\"S0\" capacity=\"24M\" guid=\"6a0b1c2d3e4f50617283940a1b2c3d4e\">\n"
               "<path adapter=\"1\" channel=\"0\" id=\"0\" lun=\"0\"/></disk>\n"
               "<disk name=\"d1\" backing=\"/var/san/d1.img\" vendor=\"ARRAYCO\" product=\"LUN\" revision=\"0100\" "
               "serial=\"S1\" capacity=\"24M\" guid=\"7b0b1c2d3e4f50617283940a1b2c3d4e\">\n"
               "<path adapter=\"1\" channel=\"0\" id=\"1\" lun=\"0\"/></disk>\n</san>\n";
        std::string tree = bvtest_binary_dir() + "/tools/san-tree/san-tree";
        ASSERT_EQ(0, system((tree + " --root " + root_.path() + " >/dev/null").c_str()));
        setenv("BVROOT", root_.path().c_str(), 1);
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    void start() {
        trace_mark_ = trace().size();
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            std::string bin = bvtest_binary_dir() + "/zavivu-user/server/tapecore";
            std::string out = root_.sub("/tmp/tapecore.out");
            if (!freopen(out.c_str(), "a", stdout) || !freopen(out.c_str(), "a", stderr)) _exit(126);
            execl(bin.c_str(), "tapecore", nullptr);
            _exit(127);
        }
        ASSERT_TRUE(wait_trace("Completed Initialize TLE, ZAVivu Modules"));
        ioctl_one_word level{5};
        ASSERT_EQ(0, exec_mgtcmd(1, &level, sizeof level));
    }
    int code(int c, std::vector<uint8_t> rec) { return exec_mgtcmd(c, rec.data(), int(rec.size())); }
    std::vector<uint8_t> umap_rec(const uint8_t *disk) {
        ioctl_umap_info u{};
        u.vdev_id = 1;
        memcpy(u.rdevUmap.pdev_guid, disk, 16);
        u.rdevUmap.startblk = kCtl;
        u.rdevUmap.endblk = kCtl + 4095;
        return bvtest_bytes_of(u);
    }
    // The device on d0 with its control area, its mirror on d1 with the mirror's, then its client:
    // the mirror starts from its headers.
    void create() {
        ASSERT_EQ(0, code(2, mgt_add_vdev_rec(1, 1, kBlocks, kVdevGuid, kInq, {{kDisk0, 0, kBlocks - 1}})));
        ASSERT_EQ(0, code(19, umap_rec(kDisk0)));
        std::vector<uint8_t> b = bvtest_bytes_of(ioctl_add_mirror{1, 1});
        mgt_append_segs(b, {{kDisk1, 0, kBlocks - 1}});
        ASSERT_EQ(0, code(6, b));
        ASSERT_EQ(0, code(29, umap_rec(kDisk1)));
        ASSERT_EQ(0, code(4, mgt_clients_rec(1, {{1, 3}})));
    }
    void send_fifo(const std::string &text) {
        std::string cmd = "printf '%s' '" + text + "' > " + root_.sub("/tmp/.zavivucntl");
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    int wait_exit() {
        int st = -1;
        for (int i = 0; i < 3000; ++i) {
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            usleep(10000);
        }
        return -1;
    }
    void kill9() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::string trace() { return bvtest_read_file(root_.sub("/var/log/brevan/tapecore.trace")); }
    // The trace of the running instance.
    std::string run_trace() {
        std::string t = trace();
        return t.size() > trace_mark_ ? t.substr(trace_mark_) : "";
    }
    // Real waits for another process, bounded.
    bool wait_trace(const std::string &text) {
        return bvtest_eventually([&] { return run_trace().find(text) != std::string::npos; }, 60000, 10);
    }
    // The data blocks the instance's resynchronisation copied, once it ended; -1 when none ended.
    long copied() {
        if (!wait_trace("sync_finished_successfully, resync is complete ")) return -1;
        std::string t = run_trace();
        size_t at = t.find("sync_finished_successfully, resync is complete ");
        return strtol(t.c_str() + at + strlen("sync_finished_successfully, resync is complete "), nullptr, 10);
    }

    std::string backing(const char *disk) { return root_.sub(std::string("/var/san/") + disk + ".img"); }
    std::string headers() {
        return bvtest_run(std::string("python3 ") + MIRROR_PY_DIR + "/mirror_check.py --header " + backing("d0") +
                          " " + std::to_string(kCtl) + " " + backing("d1") + " " + std::to_string(kCtl));
    }
    std::string cmp_legs() {
        std::string data = bvtest_run("cmp -n " + std::to_string(uint64_t(kBlocks) * 512) + " " + backing("d0") +
                                      " " + backing("d1") + " 2>&1");
        uint64_t skip = uint64_t(kCtl) * 512 + 2048;
        std::string control = bvtest_run("cmp -i " + std::to_string(skip) + ":" + std::to_string(skip) + " -n " +
                                         std::to_string(0x180400 - 2048) + " " + backing("d0") + " " +
                                         backing("d1") + " 2>&1");
        return data + control;
    }
    size_t events_count(const std::string &text) {
        std::string e = bvtest_run(bvtest_binary_dir() + "/tools/evlogdump/evlogdump " +
                                   root_.sub("/var/log/brevan/events.log"));
        size_t n = 0;
        for (size_t at = e.find(text); at != std::string::npos; at = e.find(text, at + 1)) ++n;
        return n;
    }

    // A host on the channel, attached to device 1 as client 1 with read and write.
    bool attach(kbvh_conn *c) {
        int handle = 0;
        return kbvh_connect(c, kbv_hostsock_path()) == 0 && kbvh_attach(c, 1, 1, 3, &handle) == 0 && handle > 0;
    }
    // WRITE(10) of one record; a unit attention is retried.
    static bool write_record(kbvh_conn *c, uint32_t lba, uint32_t n) {
        std::vector<uint8_t> r = record_of(n);
        uint8_t cdb[10] = {0x2A, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, 0, 8, 0};
        for (int tries = 0; tries < 3; ++tries) {
            kbvh_answer a;
            if (kbvh_exec(c, cdb, 10, r.data(), uint32_t(r.size()), 0, &a) != 0) return false;
            if (a.call_result == 0 && a.scsi_status == 0) return true;
            if (!(a.scsi_status == 2 && a.sense.size() >= 3 && (a.sense[2] & 0xF) == 6)) return false;
        }
        return false;
    }

    BvTestSysroot root_;
    pid_t pid_ = -1;
    size_t trace_mark_ = 0;
};

TEST_F(mirror_restart, AnOrderlyRestartCopiesNothingAndACrashCopiesOnlyWhatTheMapMarks) {
    // A new mirror: copied in full, then written by a host, then stopped with "exit".
    start();
    create();
    EXPECT_EQ(long(kBlocks), copied());
    {
        kbvh_conn c;
        ASSERT_TRUE(attach(&c));
        for (uint32_t n = 0; n < 64; ++n) ASSERT_TRUE(write_record(&c, 20000 + n * 8, n));
        kbvh_close(&c);
    }
    send_fifo("exit\n");
    ASSERT_EQ(0, wait_exit());
    std::string h = headers();
    EXPECT_NE(std::string::npos, h.find("\"legal_shutdown\": 1, \"in_sync\": 1")) << h;
    EXPECT_EQ("", cmp_legs());

    // Restarted: in sync from the headers, nothing copied.
    start();
    create();
    EXPECT_TRUE(wait_trace("brevan_mirror_startup(1), IN_SYNC\n")) << run_trace();
    EXPECT_EQ(std::string::npos, run_trace().find("brevan_mirror_startup(1), entire mirror"));
    EXPECT_EQ(1u, events_count("Mirror synchronization for virtual device 1 started"));
    h = headers();
    EXPECT_NE(std::string::npos, h.find("\"legal_shutdown\": 0, \"in_sync\": 1")) << h;

    // Killed during host writes to the first chunk.
    {
        kbvh_conn c;
        ASSERT_TRUE(attach(&c));
        std::atomic<uint32_t> done{0};
        std::thread writer([&] {
            for (uint32_t n = 0; n < 100000; ++n) {
                if (!write_record(&c, (n % 1024) * 8, 1000 + n)) return;
                done = n + 1;
            }
        });
        EXPECT_TRUE(bvtest_eventually([&] { return done.load() >= 300; }, 60000, 1));
        kill9();
        writer.join();
        kbvh_close(&c);
        EXPECT_LT(done.load(), 100000u) << "the writes ended with the server";
    }

    // Restarted after the crash: the map's chunks only, and the legs end equal.
    start();
    create();
    EXPECT_TRUE(wait_trace("brevan_mirror_startup, vdev 1 restarting mirror sync: OUT_OF_SYNC_STATE")) << run_trace();
    EXPECT_TRUE(wait_trace("brevan_mirror_startup(1), 1 bits set in u-map")) << run_trace();
    long n = copied();
    EXPECT_GT(n, 0);
    EXPECT_LT(n, long(kBlocks)) << "fewer chunks copied than the mirror has";
    send_fifo("exit\n");
    ASSERT_EQ(0, wait_exit());
    EXPECT_EQ("", cmp_legs());
    h = headers();
    EXPECT_NE(std::string::npos, h.find("\"in_sync\": 1, \"resync\": 0, \"signature_ok\": true, \"rest_zero\": true, "
                                        "\"valid\": true}, \"secondary\""))
        << h;
    EXPECT_EQ(2u, events_count("Mirror synchronization for virtual device 1 finished"));
}

}  // namespace
