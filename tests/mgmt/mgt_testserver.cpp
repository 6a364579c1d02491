/*
 * Starts the layers of the management server inside the test process and takes them down again in
 * the destructor. A record given to send travels as hex on the command line of a separate program,
 * re-enters this process over the command IPC and reaches brevan_ioctl through zavivu_cmd; the
 * text the program prints is then parsed into a MgtReply. The layers use process-wide state such
 * as num_active_vdev and isFailover, so only one server should be alive at a time.
 */
#include "mgt_testserver.h"

#include <gtest/gtest.h>
#include <sstream>

#include "brevan_ioctl.h"
#include "bvntrace.h"
#include "bvtest_util.h"
#include "corelink.h"
#include "ioctl_registry.h"
#include "kbv_testroot.h"
#include "mgt_ioctl.h"
#include "mgt_vdev.h"
#include "vdev_exec.h"
#include "vdev_teardown.h"
#include "vdev_umap.h"
#include "zv_kernel_testutil.h"

#ifndef MGT_SEND
#define MGT_SEND "mgtcmd"
#endif

// Must stay byte for byte the guid attribute of d0 in kSan, as kMgtDisk1 must for d1.
const uint8_t kMgtDisk0[16] = {0x6a, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x50, 0x61,
                               0x72, 0x83, 0x94, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e};
const uint8_t kMgtDisk1[16] = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28,
                               0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f, 0x30};

namespace {

const char *kSan = R"(<?xml version="1.0"?>
<san>
  <kernel fetch_wake_ms="50"/>
  <disk name="d0" backing="/var/san/d0.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="S0"
        capacity="1M" guid="6a0b1c2d3e4f50617283940a1b2c3d4e">
    <path adapter="1" channel="0" id="0" lun="0"/>
    <path adapter="2" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="d1" backing="/var/san/d1.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="S1"
        capacity="1M" guid="2122232425262728292a2b2c2d2e2f30">
    <path adapter="1" channel="0" id="1" lun="0"/>
  </disk>
</san>
)";

int zavivu_cmd(ioctllib_msg *m) {
    if (!m) return -22;
    if (m->function_code < 1 || m->function_code > 99) return -22;
    return brevan_ioctl(m->function_code, m->buffer, m->buffer_length);
}

int tle_cmd(ioctllib_msg *) {
    return -22;
}

}  // namespace

MgtTestServer::MgtTestServer() {
    kbv_test_reset();
    tlog_reopen();
    set_tlog_level(1);
    // A constructor cannot use ASSERT, so a failed step is reported and the later ones still run.
    EXPECT_TRUE(kbv_test_lay_out(root_, kSan));
    EXPECT_TRUE(zv_test_start_on_kernel());
    EXPECT_EQ(0, brevan_vdevexec_startup());
    vdisk_set_inquiry_source(brevan_stored_inqdata);
    umap_install_hooks();
    EXPECT_EQ(0, register_all_ioctl_callback());
    EXPECT_EQ(0, init_mgtcmd(zavivu_cmd, tle_cmd));
}

MgtTestServer::~MgtTestServer() {
    shutdown_mgtcmd();
    deregister_all_ioctl_callback();
    // Asks for index 0 again after each removal instead of advancing, so the loop ends only
    // because brevan_cleanup_vdev takes the device out of the enumeration.
    for (brevan_vDevice *v = enumerate_vdev(0); v; v = enumerate_vdev(0)) {
        num_active_vdev--;
        brevan_cleanup_vdev(v);
    }
    zv_test_stop_closing_upcall();
    vdisk_set_inquiry_source(nullptr);
    brevan_vdevexec_shutdown();
    isFailover = 0;
    set_tlog_level(0);
}

// The result stays -999 when the output has no result line, which also fails the test.
MgtReply MgtTestServer::send(int code, const std::vector<uint8_t> &record) const {
    MgtReply r;
    std::string out =
        bvtest_run(std::string(MGT_SEND) + " " + std::to_string(code) + " " + bvtest_hex(record));
    if (out.find("result ") == std::string::npos) ADD_FAILURE() << "mgtcmd: " << out;
    std::istringstream in(out);
    std::string key, val;
    while (in >> key) {
        if (key == "result")
            in >> r.result;
        else if (key == "record") {
            std::getline(in, val);
            size_t s = val.find_first_not_of(' ');
            val = s == std::string::npos ? "" : val.substr(s);
            // Two hex digits make one byte, so "0a1b" gives 0x0a, 0x1b; an odd last digit is
            // dropped.
            for (size_t i = 0; i + 1 < val.size(); i += 2)
                r.record.push_back(uint8_t(std::stoul(val.substr(i, 2), nullptr, 16)));
        } else {
            std::getline(in, val);
        }
    }
    return r;
}

std::string MgtTestServer::trace() const {
    return bvtest_read_file(tlog_path());
}
