// Control-device requests: the numbering, failures logged by name, and the scatter-list copy.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "brevan_ioctl.h"
#include "bvntrace.h"
#include "kbv_fixture.h"
#include "memmgr.h"
#include "siodatalist.h"
#include "zv_buftype.h"

namespace {
std::string trace() {
    return bvtest_read_file(tlog_path());
}

// The numbering as documented: direction 3 (read and write) in the top two bits, the record size in
// the next 14, type 0, then the request number.
unsigned long documented(unsigned nr, unsigned long size) {
    // Worked example: request 1 with 272 bytes (0x110) gives 0xC0000000 | 0x01100000 | 1 =
    // 0xC1100001.
    return (3UL << 30) | (size << 16) | (0UL << 8) | nr;
}

class upcall_ctl : public KbvFixture {
  protected:
    // Closes the control device before the base fixture is taken down, so that no test leaves
    // iIoctlfd open for the next one.
    void TearDown() override {
        brevan_ctl_close();
        KbvFixture::TearDown();
    }
};
}  // namespace

TEST(upcall_ctl_table, EveryRequestHasItsDocumentedNumberAndOneEntry) {
    const struct {
        unsigned nr;
        unsigned long size;
    } doc[] = {{1, 272}, {2, 476}, {3, 244},  {4, 52},   {5, 360}, {6, 12},   {7, 164}, {8, 52},
               {9, 112}, {12, 4},  {13, 196}, {14, 20},  {15, 4},  {16, 64},  {17, 48}, {18, 4},
               {22, 12}, {23, 8},  {27, 152}, {28, 12},  {29, 4},  {30, 104}, {31, 4},  {42, 4},
               {47, 32}, {48, 16}, {50, 8},   {52, 252}, {53, 4},  {54, 12},  {15, 12}, {20, 20},
               {21, 20}, {25, 12}, {26, 12},  {43, 12},  {45, 8},  {46, 8}};
    // Holds the numbers of the entries found. A second insert of the same number fails, so two
    // documented rows cannot resolve to one table entry.
    std::set<unsigned long> seen;
    for (const auto &d : doc) {
        const brevan_ctl_request_def *def = brevan_ctl_request_find(documented(d.nr, d.size));
        ASSERT_NE(nullptr, def) << "request " << d.nr << " of " << d.size << " bytes";
        EXPECT_TRUE(seen.insert(def->number).second);
        EXPECT_GE(def->size, d.size) << def->name;  // native records only grow
    }
    // Walks the table to its zero terminator. With each row already matched to a different entry,
    // equal counts mean the table has no request beyond the documented ones.
    size_t n = 0;
    for (const brevan_ctl_request_def *d = brevan_ctl_requests(); d->number; ++d) ++n;
    EXPECT_EQ(seen.size(), n);
    // Request 15 twice, told apart by the full number.
    EXPECT_STRNE(brevan_ctl_request_find(documented(15, 4))->name,
                 brevan_ctl_request_find(documented(15, 12))->name);
    // Neither variant of request 15 has 8 bytes, so the lookup must fail and not fall back to the
    // request number alone.
    EXPECT_EQ(nullptr, brevan_ctl_request_find(documented(15, 8)));

    // The path requests carry a size of up to 22 bits: the low 14 at bit 16, the rest in the type byte.
    for (unsigned long size : {100UL, 16383UL, 16384UL + 4196UL, (1UL << 22) - 1}) {
        // For 16384 + 4196 = 20580 bytes the low 14 bits are 4196 and the remainder is 1, which
        // lands in the type byte as 0x100. The last size sets all 22 bits.
        unsigned long n36 = KBV_ALIAS_REQ(36, size);
        EXPECT_EQ(3UL, n36 >> 30);
        EXPECT_EQ(size & 0x3FFF, (n36 >> 16) & 0x3FFF);
        EXPECT_EQ((size >> 6) & 0xFF00, n36 & 0xFF00);
        EXPECT_EQ(36UL, n36 & 0xFF);
        EXPECT_EQ(size, kbv_alias_req_size(n36));
    }
}

TEST_F(upcall_ctl, RequestsGoToTheControlDeviceAndFailuresAreLoggedByName) {
    brevan_max_vdev_req mv{};
    // Before start() the open fails and iIoctlfd stays at -1, which is why the request after it
    // ends in EBADF.
    EXPECT_EQ(-1, brevan_ctl_open());  // the module is not loaded
    EXPECT_NE(std::string::npos, trace().find("Failed to open /dev/kbvioctl. Err=No such file or directory"));
    EXPECT_EQ(-EBADF, ioctl_max_vdev(&mv));
    EXPECT_NE(std::string::npos, trace().find("sending MAX_VDEV failed.....Ret=-1. Err=Bad file descriptor"));

    start();
    ASSERT_EQ(0, brevan_ctl_open());
    EXPECT_EQ(0, ioctl_max_vdev(&mv));
    EXPECT_EQ(8192, mv.max_vdev);
    EXPECT_EQ(1u, kbv_test_requests(MAX_VDEV));
    brevan_del_timer_req del{reinterpret_cast<void *>(0x1), 0};
    EXPECT_EQ(-EINVAL, ioctl_del_timer(&del));
    EXPECT_NE(std::string::npos,
              trace().find("sending BREVAN_DEL_TIMER failed.....Ret=-1. Err=Invalid argument"));
    // Number 99 with size 0 is not in the table, so it is refused although the device is open.
    EXPECT_EQ(-EINVAL, brevan_ctl_request(0xC0000063UL, &mv));
}

TEST(upcall_buftype, CopiesBetweenAScatterListAndFlatMemoryFromTheOffset) {
    ASSERT_EQ(0, qln_memmgr_init());
    SIODATALIST_startup();
    std::vector<uint8_t> a(3), b(5), c(100);
    SIODATALIST *list = SIODATALIST_Create();
    ASSERT_NE(nullptr, list);
    // The segments hold 3, 5 and 100 bytes. From offset 2 the 50 bytes split into 1 in a, 5 in b
    // and 44 in c, so the last value, 50, lands in c[43] and c[44] stays untouched.
    for (auto *v : {&a, &b, &c})
        ASSERT_EQ(0, SIODATALIST_AppendSegment(list, v->data(), uint32_t(v->size()), 0));
    std::vector<uint8_t> flat(50);
    for (size_t i = 0; i < flat.size(); ++i) flat[i] = uint8_t(i + 1);
    brevan_bufferdesc bd{};
    bd.buftype = BV_BUF_SIOLIST;
    bd.bufptr = list;
    bd.bufofs = 2;
    bd.buflen = 50;
    EXPECT_EQ(0, convert_tofrom_buftype_memory(&bd, flat.data(), 0));
    EXPECT_EQ(0, a[1]);
    EXPECT_EQ(1, a[2]);
    EXPECT_EQ(2, b[0]);
    EXPECT_EQ(7, c[0]);
    EXPECT_EQ(50, c[43]);
    EXPECT_EQ(0, c[44]);
    std::vector<uint8_t> back(50);
    // Direction 1 reads the list back into flat memory, direction 0 above wrote it.
    EXPECT_EQ(0, convert_tofrom_buftype_memory(&bd, back.data(), 1));
    EXPECT_EQ(flat, back);
    EXPECT_EQ(-1, convert_tofrom_buftype_memory(&bd, nullptr, 1));
    SIODATALIST_Destroy(list);
    SIODATALIST_shutdown();
    qln_memmgr_deinit();
}
