// The simulated hardware of the physical-device tests: a changer of 10 slots, 2 import/export
// elements and 3 drives, a stand-alone drive beside it (optionally a repository disk), a type-0
// device over each unit (management code 2 and the repository's client), and the simulator's state
// read and changed as another host would.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bv_clock.h"
#include "kbv_test.h"
#include "mgt_ioctl.h"
#include "mgt_recbuild.h"
#include "san_tape.h"

namespace tlephys {

inline constexpr int kClient = 1;
inline constexpr uint32_t kLibVID = 40, kDriveVID0 = 41;
inline constexpr int kUnitLib = 0;
inline constexpr int kFirstSlot = 4096, kSlots = 10, kFirstIE = 16, kIE = 2, kFirstDrive = 256, kDrives = 3;
inline const char kInq[] = "000001021F000000TAPECO  LTO-4 DRIVE     B63Z";

struct Layout {
    std::string vendor = "ACME", product = "SIMLIB", layout, lib_serial = "LIB0000001";
    std::string drive_vendor = "TAPECO", drive_product = "LTO-4 DRIVE";
    std::string cartridges = R"(<cartridge barcode="L00001" slot="0"/><cartridge barcode="L00003" slot="3"/>)";
    std::string extra;  // further units, after the tapes
};

// A repository disk to go beside the changer (Layout::extra), of tle_attach_fixture.h's geometry.
inline const char kRepDisk[] = R"(  <disk name="r0" backing="/var/san/r0.img" vendor="ARRAYCO" product="RAID LUN" revision="0100"
        serial="R0" capacity="2G" guid="5a0b1c2d3e4f50617283940a1b2c3d4e">
    <path adapter="1" channel="0" id="0" lun="0"/>
  </disk>
)";

inline std::string san_xml(const Layout &l) {
    std::string x = R"(<?xml version="1.0"?>
<san>
  <kernel fetch_wake_ms="50" honour_write_through="false"/>
  <changer name="lib" vendor=")" + l.vendor + R"(" product=")" + l.product + R"(" revision="0100" serial=")" +
                    l.lib_serial + R"(" first-slot="4096" slots="10" first-ie="16" ie="2" first-drive="256")" +
                    (l.layout.empty() ? "" : " layout=\"" + l.layout + "\"") +
                    R"( guid="00112233445566778899aabbccdd0001">
    <path adapter="1" channel="0" id="2" lun="0"/>
    <drive unit="d0"/><drive unit="d1"/><drive unit="d2"/>
    )" + l.cartridges + R"(
  </changer>
)";
    for (int i = 0; i < kDrives + 1; ++i) {
        std::string n = i < kDrives ? "d" + std::to_string(i) : "lone";
        x += "  <tape name=\"" + n + "\" vendor=\"" + l.drive_vendor + "\" product=\"" + l.drive_product +
             "\" revision=\"B63Z\" serial=\"DRVSER000" + std::to_string(i) + "XYZ\" guid=\"00112233445566778899aabbccdd000" +
             std::to_string(i + 2) + "\"><path adapter=\"1\" channel=\"0\" id=\"" + std::to_string(i + 3) +
             "\" lun=\"0\"/></tape>\n";
    }
    return x + l.extra + "</san>\n";
}

inline void guid_of(int n, uint8_t *g) {
    const uint8_t base[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                              0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0x00, 0x00};
    memcpy(g, base, 16);
    g[15] = uint8_t(n);
}

// A type-0 device over each unit: VID 40 the changer, 41 to 43 its drives, 44 the stand-alone one.
inline void add_type0_devices() {
    for (int i = 0; i <= kDrives + 1; ++i) {
        uint32_t vid = kLibVID + uint32_t(i);
        uint8_t g[16], vg[16];
        guid_of(i + 1, g);
        memcpy(vg, g, 16);
        vg[0] = uint8_t(0xA0 + vid);
        std::vector<uint8_t> r = mgt_add_vdev_rec(int32_t(vid), 0, 1, vg, kInq, {{g, 0, 0}});
        ASSERT_EQ(0, ioctl_callback(2, r.data(), int(r.size()))) << vid;
        std::vector<uint8_t> c = mgt_clients_rec(int32_t(vid), {{kClient, 3}});
        ASSERT_EQ(0, ioctl_callback(4, c.data(), int(c.size())));
    }
}

inline const san_desc &sim() { return san_description(kbv_test_san()); }

inline void sim_fault(int unit, int key, int asc, int ascq, int opcode, int count = 1, int skip = 0) {
    san_fault f{};
    f.kind = SAN_F_SENSE;
    f.unit = unit;
    f.path = -1;
    f.key = key;
    f.asc = asc;
    f.ascq = ascq;
    f.opcode = opcode;
    f.count = count;
    f.skip = skip;
    std::string err;
    ASSERT_GE(san_tape_fault_add(sim(), unit, f, &err), 0) << err;
}

inline void sim_clear_faults() {
    std::string err;
    for (int u = 0; u <= kDrives + 1; ++u) san_tape_fault_clear(sim(), u, &err);
}

// The simulator's element at that address.
inline san_tape_element sim_element(int addr) {
    san_tape_status_info info;
    std::string err;
    EXPECT_EQ(0, san_tape_status(sim(), kUnitLib, &info, &err)) << err;
    for (const san_tape_element &e : info.elements)
        if (e.addr == addr) return e;
    ADD_FAILURE() << "no element " << addr;
    return {};
}

inline void sim_move(int src, int dst) {
    std::string err;
    ASSERT_EQ(0, san_tape_move(sim(), kUnitLib, src, dst, &err)) << err;
}

// Runs op on its own thread, moving the test clock a second at a time while anything sleeps on it.
template <class F>
void run_on_clock(BvTestClock &clock, F op) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        op();
        done = true;
    });
    while (!done)
        if (clock.wait_for_sleepers(1, 20)) clock.advance_sec(1);
    t.join();
}

}  // namespace tlephys
