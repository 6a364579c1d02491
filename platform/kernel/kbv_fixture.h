// Test fixture of the kernel stand-in: a private system root with a small SAN, both device nodes
// open, and helpers that play the server's side of the devices.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bv_clock.h"
#include "bv_sysroot.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "kbv_abi.h"
#include "kbv_node.h"
#include "kbv_test.h"
#include "kbv_testroot.h"
#include "san.h"

// The same bytes as the guid attribute of d0 in kKbvSan; change both together.
inline const uint8_t kGuid0[16] = {0x6a, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x50, 0x61,
                                   0x72, 0x83, 0x94, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e};
// No disk in kKbvSan carries this GUID.
inline const uint8_t kGuid1[16] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                   0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};

// d0: 2048 blocks of 512 bytes on two paths, GUID kGuid0. d1: no GUID (served by no path until 33).
inline const char *kKbvSan = R"(<?xml version="1.0"?>
<san>
  <kernel fetch_wake_ms="1000"/>
  <disk name="d0" backing="/var/san/d0.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="S0"
        capacity="1M" guid="6a0b1c2d3e4f50617283940a1b2c3d4e">
    <path adapter="1" channel="0" id="0" lun="0"/>
    <path adapter="2" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="d1" backing="/var/san/d1.img" vendor="ARRAYCO" product="SPARE LUN" revision="0100" capacity="512K">
    <path adapter="1" channel="0" id="1" lun="0"/>
  </disk>
</san>
)";

// A fetched upcall record.
struct KbvRec {
    // An own copy of the record, header included, so it stays valid after the fetch buffer is
    // gone.
    std::vector<uint8_t> b;
    const vtl_upcall_args &hdr() const { return *reinterpret_cast<const vtl_upcall_args *>(b.data()); }
    uint32_t type() const { return hdr().type; }
    template <class T>
    const T &body() const {
        // The body starts right behind the header. Neither type nor size is checked, so test
        // type() before choosing T.
        return *reinterpret_cast<const T *>(b.data() + sizeof(vtl_upcall_args));
    }
    // The variable part after the fixed one. fixed counts from the start of the record, so it must
    // include the header's size.
    const uint8_t *area(size_t fixed) const { return b.data() + kbv_up_align(fixed); }
};

// A test calls start() first, then issues requests through ctl with io() and its wrappers, and
// plays the server on up with fetch_one() and answer().
class KbvFixture : public ::testing::Test {
  protected:
    BvTestSysroot root;
    int ctl = -1;
    int up = -1;
    std::deque<KbvRec> pending;  // fetched by fetch_one, not yet returned

    // Resets before the test too, so that it does not depend on what ran earlier in the process.
    void SetUp() override { kbv_test_reset(); }
    void TearDown() override { finish(); }

    // Closes the devices and ends the module (before a test clock goes away).
    void finish() {
        if (up >= 0) bv_close(up);
        if (ctl >= 0) bv_close(ctl);
        // Marks both as closed, so that TearDown() after an explicit finish() does not close them
        // again.
        up = ctl = -1;
        kbv_test_reset();
    }

    // Lays out the SAN and the module nodes, opens both devices.
    void start(const char *xml = kKbvSan) {
        // The layout comes first because the nodes opened below are part of it. A failed ASSERT
        // leaves start() but not the calling test, which goes on with ctl or up still at -1.
        ASSERT_TRUE(kbv_test_lay_out(root, xml));
        ctl = bv_open("/dev/kbvioctl", O_RDWR);
        ASSERT_GE(ctl, 0) << strerror(errno);
        up = bv_open("/dev/kbvupcall", O_RDWR);
        ASSERT_GE(up, 0) << strerror(errno);
    }

    // The request's result, or -errno.
    int io(unsigned long req, void *arg) {
        int r = bv_ioctl(ctl, req, arg);
        // errno is read directly after the request, before another call can change it.
        return r < 0 ? -errno : r;
    }

    // One fetch: the records, or an empty list with *err set.
    std::vector<KbvRec> fetch(uint32_t room = KBV_UPCALL_STANDING_BUFFER, int *err = nullptr,
                              uint32_t *needed = nullptr) {
        // At least 4 bytes even for a smaller room, because the room itself is passed in the first
        // four. The request still sees the room the test asked for, such as 0.
        std::vector<uint8_t> buf(std::max<uint32_t>(room, 4));
        memcpy(buf.data(), &room, 4);
        std::vector<KbvRec> out;
        if (bv_ioctl(up, KBV_UPCALL_FETCH, buf.data()) < 0) {
            if (err) *err = errno;
            // On failure the same four bytes are read back as the size needed.
            if (needed) memcpy(needed, buf.data(), 4);
            return out;
        }
        if (err) *err = 0;
        // The number of records stands in the header of the first one.
        uint32_t n = reinterpret_cast<vtl_upcall_args *>(buf.data())->num_reqs;
        size_t off = 0;
        for (uint32_t i = 0; i < n; ++i) {
            // Records lie back to back and each gives its own size: sizes 64 and 96 put them at
            // offsets 0 and 64.
            uint32_t size = reinterpret_cast<vtl_upcall_args *>(buf.data() + off)->size;
            out.push_back(
                KbvRec{std::vector<uint8_t>(buf.begin() + long(off), buf.begin() + long(off + size))});
            off += size;
        }
        return out;
    }
    // Fetches until one record has arrived (the module's threads queue them).
    KbvRec fetch_one() {
        // One fetch may bring several records; the surplus waits in pending and is returned in
        // order by later calls. EAGAIN is tried again, up to 50 fetches in all, and any other
        // empty result ends the loop. A direct fetch() does not look at pending.
        for (int i = 0; i < 50 && pending.empty(); ++i) {
            int err = 0;
            auto v = fetch(KBV_UPCALL_STANDING_BUFFER, &err);
            pending.insert(pending.end(), v.begin(), v.end());
            if (v.empty() && err != EAGAIN) break;
        }
        if (!pending.empty()) {
            KbvRec r = pending.front();
            pending.pop_front();
            return r;
        }
        ADD_FAILURE() << "no upcall arrived";
        // A zeroed header lets the test go on to read hdr() after the failure; there is no body
        // behind it.
        return KbvRec{std::vector<uint8_t>(sizeof(vtl_upcall_args), 0)};
    }
    // size goes into the record as given, so a test can send one other than the default.
    int answer(uint32_t reqnum, int32_t result, uint32_t size = 12) {
        vtl_upcall_res r{size, reqnum, result};
        int rc = bv_ioctl(up, KBV_UPCALL_ANSWER, &r);
        return rc < 0 ? -errno : rc;
    }

    // Without rc the request is expected to succeed. With rc the caller judges the result, which
    // allows tests of refused requests.
    brevan_rDevice new_srdp(const uint8_t *guid, uint32_t start, uint32_t end, int *rc = nullptr) {
        brevan_new_srdp_req r;
        memset(&r, 0, sizeof r);
        memcpy(r.pdev_guid, guid, 16);
        r.startblk = start;
        r.endblk = end;
        r.blksize = 512;
        int x = io(BREVAN_NEW_SRDP, &r);
        if (rc)
            *rc = x;
        else
            EXPECT_EQ(0, x);
        return r.result;
    }

    // Issues RDEV_IO; answers the request's result.
    int rdev(const brevan_rDevice &seg, int op, uint32_t start, int n, const brevan_bufferdesc &bd,
             void *param = nullptr) {
        brevan_rdev_io_req r;
        memset(&r, 0, sizeof r);
        // A marker and not a function: nothing may call it.
        r.usermode_post = reinterpret_cast<brevan_post_fn>(0x1234);
        r.usermode_param = param;
        r.sSrdpDev = seg;
        r.operation = op;
        r.start_sector = start;
        r.num_sectors = n;
        r.bufdescr = bd;
        // The address of the caller's own seg, whereas sSrdpDev above holds a copy.
        r.pSrdpPtr = const_cast<brevan_rDevice *>(&seg);
        r.buffer_num = -1;
        return io(RDEV_IO, &r);
    }
    // Describes the caller's memory without copying it, so p must stay valid as long as the
    // descriptor is in use.
    static brevan_bufferdesc flat(void *p, uint32_t len, bool in) {
        brevan_bufferdesc d;
        memset(&d, 0, sizeof d);
        d.buftype = BV_BUF_FLAT;
        d.is_user_buf = 1;
        d.bufptr = p;
        d.buflen = len;
        d.is_datain = in;
        return d;
    }

    // The unit name must match the file name in the SAN description: d0 gives /var/san/d0.img
    // under the test root.
    std::string backing(const char *unit) const { return root.sub(std::string("/var/san/") + unit + ".img"); }
    std::vector<uint8_t> read_backing(const char *unit, uint64_t off, size_t n) const {
        // Starts as zeros, so bytes beyond the end of the file, or of a file that cannot be
        // opened, come back as 0.
        std::vector<uint8_t> v(n);
        std::ifstream f(backing(unit), std::ios::binary);
        f.seekg(std::streamoff(off));
        f.read(reinterpret_cast<char *>(v.data()), std::streamsize(n));
        return v;
    }
};
