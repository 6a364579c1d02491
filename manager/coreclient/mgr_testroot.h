// Test fixture of the management library: a private system root with a small simulated SAN, its trees
// written (sysfs, /proc/scsi, device nodes, the module nodes), and helpers to read the backing files,
// the SAN's command log and faults. Every test gets a SAN loaded afresh.
#pragma once

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <vector>

#include "bv_clock.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "kbv_qscsi.h"
#include "kbv_test.h"
#include "san.h"
#include "san_tree.h"

inline const uint8_t kMgrGuid0[16] = {0x6a, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x50, 0x61,
                                      0x72, 0x83, 0x94, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e};
inline const char kMgrGuid0Text[] = "6a0b1c2d-3e4f-5061-7283-940a1b2c3d4e";

// Nodes in description order: sys0 sg0 sda (0:0:0:0, its sda1 mounted); d0 sg1 sdb (1:0:0:0) and sg2
// sdc (2:0:0:0); small sg3 sdd (1:0:1:0, 1000 blocks); big sg4 sde (1:0:3:0, 2097152 blocks); drv0
// sg5 st0 (1:0:2:0).
inline const char *kMgrSan = R"(<?xml version="1.0"?>
<san>
  <kernel queue_depth="16"/>
  <fcport host="1" state="0" wwpn="210000e08b123456"/>
  <fcport host="2" state="3" wwpn="210100e08b654321"/>
  <disk name="sys0" backing="/var/san/sys0.img" vendor="ATA" product="SYSDISK" revision="1.0" serial="SYS1"
        capacity="1M" system="true" mount="/">
    <path adapter="0" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="d0" backing="/var/san/d0.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="S0"
        capacity="4M" guid="6a0b1c2d3e4f50617283940a1b2c3d4e">
    <designator type="naa" hex="600a0b8000112233445566778899aabb"/>
    <path adapter="1" channel="0" id="0" lun="0" queue_depth="64"/>
    <path adapter="2" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="small" backing="/var/san/small.img" vendor="ARRAYCO" product="SMALL LUN" revision="0100" serial="S1"
        capacity="512000">
    <path adapter="1" channel="0" id="1" lun="0"/>
  </disk>
  <disk name="big" backing="/var/san/big.img" vendor="ARRAYCO" product="BIG LUN" revision="0100" serial="S2"
        capacity="1G" heads="255" sectors="63">
    <path adapter="1" channel="0" id="3" lun="0"/>
  </disk>
  <tape name="drv0" vendor="TAPECO" product="LTO-4 DRIVE" revision="B63Z" serial="TD1">
    <path adapter="1" channel="0" id="2" lun="0"/>
  </tape>
</san>
)";

// Bytes that differ from sector to sector and from seed to seed.
inline std::string mgr_pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed * 7 + i / 512) & 0xFF);
    return s;
}

class MgrTest : public ::testing::Test {
  protected:
    BvTestSysroot root;
    san_desc desc;

    void SetUp() override {
        kbv_test_reset();
        kbv_qscsi_test_reset();
        lay_out(san_xml());
    }
    // The description a test starts on.
    virtual const char *san_xml() const { return kMgrSan; }
    void TearDown() override {
        kbv_test_reset();
        kbv_qscsi_test_reset();
    }

    // Writes the description, its backing files and its trees; the process's SAN follows it.
    void lay_out(const std::string &xml) {
        bvtest_write_file(root.sub("/etc/san.xml"), xml);
        std::string err;
        ASSERT_EQ(0, san_desc_load(san_desc_path(), &desc, &err, true)) << err;
        ASSERT_EQ(0, san_tree_write(desc, root.path(), &err)) << err;
        kbv_test_reset();
    }
    san_t *san() { return san_process().get(); }
    int unit(const char *name) const {
        for (size_t i = 0; i < desc.units.size(); ++i)
            if (desc.units[i].name == name) return int(i);
        return -1;
    }
    int fault(san_fault f) { return san_fault_add(san(), f); }
    // A CHECK CONDITION with this sense on every command (of one opcode when op >= 0).
    int sense_fault(const char *name, int key, int asc, int ascq, int op = -1) {
        san_fault f{SAN_F_SENSE, unit(name), -1};
        f.key = key;
        f.asc = asc;
        f.ascq = ascq;
        f.opcode = op;
        return fault(f);
    }
    void log_on() { san_log_enable(san(), true); }
    std::vector<san_log_entry> log() { return san_log_take(san()); }

    std::string backing(const char *name) const { return root.sub(std::string("/var/san/") + name + ".img"); }
    // Bytes of a backing file, as dd reads them.
    std::string dd(const char *name, uint64_t lba, uint64_t blocks) const {
        return bvtest_output("dd if=" + backing(name) + " bs=512 skip=" + std::to_string(lba) +
                             " count=" + std::to_string(blocks) + " status=none");
    }
    // The disk-label decoder's values at the paths of a backing file, one per line.
    std::vector<std::string> decode(const char *name, const std::vector<std::string> &paths) const {
        std::string cmd =
            "python3 " + bvtest_source_dir() + "/tests/checkers/label_decode.py " + backing(name);
        for (auto &p : paths) cmd += " --field '" + p + "'";
        int rc = -1;
        std::istringstream out(bvtest_run(cmd, &rc));
        EXPECT_EQ(0, rc) << cmd;
        std::vector<std::string> v;
        for (std::string l; std::getline(out, l);) v.push_back(l);
        return v;
    }
    std::string md5(const char *name) const { return bvtest_output("md5sum < " + backing(name)); }
    // Puts bytes into a backing file at a sector, with dd.
    void put(const char *name, uint64_t lba, const std::string &bytes) {
        std::string f = root.sub("/tmp/put.bin");
        bvtest_write_file(f, bytes);
        bvtest_run("dd if=" + f + " of=" + backing(name) + " bs=512 seek=" + std::to_string(lba) +
                   " conv=notrunc status=none");
    }
};

// A listener on the root's system-log socket, and the datagrams it holds.
inline int bind_log(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa)) << path;
    return fd;
}
inline std::vector<std::string> datagrams(int fd) {
    std::vector<std::string> out;
    char buf[2048];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) out.emplace_back(buf, size_t(n));
    return out;
}

// Runs fn on a thread and moves the test clock on by step_us each time the thread sleeps through the
// seam; progress() must change each time the woken thread has done its next piece of work (an open,
// a command), so that no sleep is counted twice. Answers fn's result; *elapsed_us gets the clock's
// total advance.
template <class Fn, class Progress>
int run_on_test_clock(BvTestClock &clock, uint64_t step_us, Fn fn, Progress progress,
                      uint64_t *elapsed_us = nullptr) {
    std::atomic<bool> done{false};
    int result = 0;
    uint64_t start = clock.now_us();
    std::thread t([&] {
        result = fn();
        done = true;
    });
    auto until = [&](auto pred) {  // a real-time bound, so a lost wake-up fails the test, not the run
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!pred() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    };
    while (!done) {
        until([&] { return done || clock.waiters() > 0; });
        if (done) break;
        auto before = progress();
        clock.advance_us(step_us);
        until([&] { return done || progress() != before; });
    }
    t.join();
    if (elapsed_us) *elapsed_us = clock.now_us() - start;
    return result;
}
