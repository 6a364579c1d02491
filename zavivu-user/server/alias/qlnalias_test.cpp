// The alias manager against the kernel stand-in and a small SAN: identities, codes 14 and 15.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "ioctl_registry.h"
#include "qlnalias_fixture.h"

namespace {

// Five units with eight paths in all: 3 + 1 + 1 + 1 + 2. The tests rely on that total, on the
// order of the units and on 1M being 2048 sectors of 512 bytes, so a change here means going
// through their numbers again.
const char *kSan = R"(<?xml version="1.0"?>
<san>
  <disk name="naa6" backing="/var/san/a.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" capacity="1M">
    <designator type="naa" hex="600a0b8000112233445566778899aabb"/>
    <path adapter="1" channel="0" id="0" lun="0"/>
    <path adapter="2" channel="0" id="0" lun="0"/>
    <path adapter="3" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="eui" backing="/var/san/b.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" capacity="1M">
    <designator type="eui64" hex="0011223344556677"/>
    <designator type="naa" hex="5000112233445566"/>
    <path adapter="1" channel="0" id="1" lun="0"/>
  </disk>
  <disk name="serial" backing="/var/san/c.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="SN123"
        capacity="1M">
    <path adapter="1" channel="0" id="2" lun="0"/>
  </disk>
  <disk name="bare" backing="/var/san/d.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" capacity="1M">
    <path adapter="1" channel="0" id="3" lun="0"/>
  </disk>
  <tape name="tape" vendor="TAPECO" product="LTO DRIVE" revision="0100" serial="T1">
    <path adapter="1" channel="0" id="4" lun="0"/>
    <path adapter="2" channel="0" id="4" lun="0"/>
  </tape>
</san>
)";

class alias_core : public AliasFixture {
  protected:
    // The base fixture has to be set up before start_alias() brings up the alias manager on this
    // SAN.
    void SetUp() override {
        AliasFixture::SetUp();
        start_alias(kSan);
    }
};

// The folded MD5 identity computed apart from the server.
std::array<uint8_t, 16> expect_qsid(int method, int lun, const std::string &vp,
                                    const std::vector<uint8_t> &id) {
    md5_state st;
    // The same call does all three steps here: a null buffer starts the digest, a length above 0
    // feeds it, and a buffer with length 0 receives the 16 bytes.
    brevan_md5(&st, nullptr, 0);
    std::vector<uint8_t> in(vp.begin(), vp.end());
    in.insert(in.end(), id.begin(), id.end());
    brevan_md5(&st, in.data(), in.size());
    uint8_t d[16];
    brevan_md5(&st, d, 0);
    // Bytes 0 and 1 are fixed and bytes 2 and 3 come from the arguments, which leaves room for 12
    // of the 16 digest bytes. The other four are folded back by XOR in reverse order, d[12] into
    // byte 15 down to d[15] into byte 12, so the whole digest still counts.
    std::array<uint8_t, 16> q{0xFA, 0x1C, uint8_t(method), uint8_t(lun)};
    memcpy(q.data() + 4, d, 12);
    q[15] ^= d[12], q[14] ^= d[13], q[13] ^= d[14], q[12] ^= d[15];
    return q;
}

}  // namespace

TEST_F(alias_core, IdentitiesByMethod) {
    // Vendor padded with blanks to 8 characters and product to 16, as INQUIRY returns them. The
    // padding is hashed too, so dropping a blank changes the identity.
    const std::string vp = "ARRAYCO RAID LUN        ";
    auto a = qsid_via_code15(1, 0, 0, 0);
    // Two paths to one unit must give the same identity, since this is how they are known to lead
    // to the same disk.
    EXPECT_EQ(a, qsid_via_code15(2, 0, 0, 0));
    EXPECT_EQ(expect_qsid(3, 0, vp,
                          {0x60, 0x0a, 0x0b, 0x80, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
                           0xaa, 0xbb}),
              a);
    // This unit lists its EUI-64 designator first, yet the expected digest is taken over the NAA
    // one: the kind of designator decides, not its place in the list.
    EXPECT_EQ(expect_qsid(3, 0, vp, {0x50, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}),
              qsid_via_code15(1, 0, 1, 0));
    // Without a designator the serial number is hashed, and byte 2 becomes 1 in place of 3.
    EXPECT_EQ(expect_qsid(1, 0, vp, {'S', 'N', '1', '2', '3'}), qsid_via_code15(1, 0, 2, 0));
    // With neither designator nor serial there is nothing to hash, so the identity is made from
    // the address: for path 1:0:3:0 the adapter 1 stands in byte 9 and the id 3 in byte 13. Such
    // an identity belongs to a path, not to a unit.
    std::array<uint8_t, 16> fake{0xFA, 0x1C, 0xFE, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0};
    EXPECT_EQ(fake, qsid_via_code15(1, 0, 3, 0));
}

TEST_F(alias_core, AssignListAndRemove) {
    const uint8_t g[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The outer list holds groups and each group holds paths as host, channel, id, lun; here one
    // group has two paths.
    auto r = assign(g, {{{1, 0, 0, 0}, {2, 0, 0, 0}}});
    ASSERT_EQ(0, brevan_ioctl(14, r.data(), int(r.size())));
    // A path of that unit under another GUID is refused.
    const uint8_t g2[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    auto r2 = assign(g2, {{{2, 0, 0, 0}}});
    EXPECT_EQ(-22, brevan_ioctl(14, r2.data(), int(r2.size())));

    // A record takes 616 bytes plus 20 for each path, so 656 bytes have room for two. The GUID
    // starts at byte 5, and the count at byte 612 is the capacity on the way in and the number of
    // paths on the way out.
    std::vector<uint8_t> q(656);
    q[0] = 0xFC;
    memcpy(q.data() + 5, g, 16);
    store_le32(q.data() + 612, 2);
    EXPECT_EQ(0, brevan_ioctl(15, q.data(), int(q.size())));
    EXPECT_EQ(2u, attr(q)->maxPath);
    EXPECT_EQ(2, attr(q)->activePath[1].host);
    // A claimed capacity above the record's room is cut to the room.
    std::vector<uint8_t> small(636);
    // 636 bytes hold one path, (636 - 616) / 20 = 1. The unit has two, so the query is refused as
    // a whole instead of answering with a shortened list.
    small[0] = 0xFB;
    memcpy(small.data() + 5, g, 16);
    store_le32(small.data() + 612, 100);
    EXPECT_EQ(-22, brevan_ioctl(15, small.data(), int(small.size())));
    // Enumeration from the all-FFh GUID, then past the end.
    q[0] = 0xFD;
    memset(q.data() + 5, 0xFF, 16);
    store_le32(q.data() + 612, 2);
    EXPECT_EQ(0, brevan_ioctl(15, q.data(), int(q.size())));
    EXPECT_EQ(0, memcmp(q.data() + 5, g, 16));
    EXPECT_EQ(0, attr(q)->result);
    // The GUID left in the record by the last answer is the cursor, so sending the same buffer
    // again asks for the unit after it. The end shows only in the result field, as -19, while the
    // call itself still returns 0.
    EXPECT_EQ(0, brevan_ioctl(15, q.data(), int(q.size())));
    EXPECT_EQ(-19, attr(q)->result);
    // Removal: nGroup 0.
    auto rm = assign(g, {});
    EXPECT_EQ(0, brevan_ioctl(14, rm.data(), int(rm.size())));
    q[0] = 0xFC;
    // Enumeration uses this field as its cursor, so the GUID is written again before the query by
    // GUID.
    memcpy(q.data() + 5, g, 16);
    EXPECT_EQ(-19, brevan_ioctl(15, q.data(), int(q.size())));
}

TEST_F(alias_core, Code14And15Refusals) {
    const uint8_t zero[16] = {};
    const uint8_t g[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // An all-zero GUID stands for no unit in these tests, see path_guid(), and cannot be assigned.
    auto z = assign(zero, {{{1, 0, 0, 0}}});
    EXPECT_EQ(-22, brevan_ioctl(14, z.data(), int(z.size())));
    // One group without paths is an error, whereas no group at all is the request for removal.
    auto empty = assign(g, {{}});
    EXPECT_EQ(-22, brevan_ioctl(14, empty.data(), int(empty.size())));
    // 256 is one more than a byte can hold; cut to 8 bits it would turn into host 0 and name
    // another path.
    auto bad = assign(g, {{{256, 0, 0, 0}}});
    EXPECT_EQ(-22, brevan_ioctl(14, bad.data(), int(bad.size())));
    auto past = assign(g, {{{1, 0, 0, 0}}});
    // The record still announces one path, but the length passed in ends 4 bytes before the end of
    // that entry. The next call ends far earlier, after 20 bytes.
    EXPECT_EQ(-22, brevan_ioctl(14, past.data(), int(past.size()) - 4));
    EXPECT_EQ(-22, brevan_ioctl(14, past.data(), 20));
    // A first path that does not answer INQUIRY is -5; a later one that cannot be identified answers its
    // packed address.
    auto dead = assign(g, {{{7, 0, 0, 0}}});
    EXPECT_EQ(-5, brevan_ioctl(14, dead.data(), int(dead.size())));
    auto unknown = assign(g, {{{1, 0, 0, 0}, {7, 1, 2, 3}}});
    // The address is packed one byte per part, so 7:1:2:3 becomes 07010203h. It is positive, which
    // lets a caller tell it from the negative error codes.
    EXPECT_EQ(7 << 24 | 1 << 16 | 2 << 8 | 3, brevan_ioctl(14, unknown.data(), int(unknown.size())));
    std::vector<uint8_t> fa(640);
    fa[0] = 0xFA;
    EXPECT_EQ(-22, brevan_ioctl(15, fa.data(), 640));
    fa[0] = 0xFB;
    memcpy(fa.data() + 5, g, 16);
    store_le32(fa.data() + 612, 1);
    // For a GUID that is not listed, FBh succeeds and reports 0 paths, while FCh just below fails
    // with -19.
    EXPECT_EQ(0, brevan_ioctl(15, fa.data(), 640));
    EXPECT_EQ(0u, attr(fa)->maxPath);
    fa[0] = 0xFC;
    EXPECT_EQ(-19, brevan_ioctl(15, fa.data(), 640));
    fa[0] = 0xFD;
    // Enumeration can start from the all-FFh GUID or go on from a listed one. From a GUID that is
    // not listed it fails with -6, which keeps a lost cursor apart from the normal end, -19 in the
    // result field.
    EXPECT_EQ(-6, brevan_ioctl(15, fa.data(), 640));
    fa[0] = 0xF0;
    EXPECT_EQ(-22, brevan_ioctl(15, fa.data(), 640));
}

namespace {

// The key under which kbv_test_requests() counts these requests; one is sent for each path put
// into or taken out of service.
const unsigned long kModify = KBV_ALIAS_REQ(33, 32);

// The GUID of the unit a path belongs to; all zero when it belongs to none.
std::array<uint8_t, 16> path_guid(int h, int c, int i, int l) {
    // The lock covers the copy as well as the look-up, because a reassignment can replace the unit
    // and leave the pointer stale. The mutex is recursive, so a look-up that takes it again does
    // not block.
    std::lock_guard<std::recursive_mutex> lk(storage_lun_lock);
    std::array<uint8_t, 16> g{};
    if (storage_lun *u = mp_find_storage_lun_by_acsl(uint8_t(h), uint8_t(c), uint8_t(i), uint8_t(l)))
        memcpy(g.data(), u->guid, 16);
    return g;
}

// Arrays compare by content in EXPECT_EQ, where two raw pointers would compare by address.
std::array<uint8_t, 16> guid_of(const uint8_t *g) {
    std::array<uint8_t, 16> a;
    memcpy(a.data(), g, 16);
    return a;
}

}  // namespace

TEST_F(alias_core, ScsiCommandRetries) {
    const unsigned long kReadCap = KBV_ALIAS_REQ(36, 128);
    // count is the number of faulty answers in a row before the path works again. The last two
    // fields are what the final attempt leaves behind: a time-out shows in host_status, the other
    // failures in target_status.
    struct Case {
        const char *what;
        san_fault_kind kind;
        int count;
        int rc;
        int target_status, host_status;
    } cases[] = {
        {"ten unit attentions fit the budget", SAN_F_UNIT_ATTENTION, 10, 0, 0, 0},
        {"the eleventh ends the command", SAN_F_UNIT_ATTENTION, 11, -5, 1, 0},
        {"busy uses tries", SAN_F_BUSY, 5, 0, 0, 0},
        {"busy past the tries", SAN_F_BUSY, 6, -5, 4, 0},
        {"not ready becoming ready uses tries", SAN_F_NOT_READY, 5, 0, 0, 0},
        {"not ready past the tries", SAN_F_NOT_READY, 6, -5, 1, 0},
        {"time-outs use tries", SAN_F_TIMEOUT, 5, 0, 0, 0},
        {"time-outs past the tries", SAN_F_TIMEOUT, 6, -5, 0, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        san_fault f{};
        // Unit 0 is the first disk of kSan and path 0 its path through adapter 1, the same path
        // that the zeroed attributes with host 1 address below.
        f.kind = c.kind, f.unit = 0, f.path = 0, f.count = c.count;
        ASSERT_GE(kbv_test_fault(f), 0);
        storage_attr a{};
        a.host = 1;
        // The counter runs on across cases, so only the difference from this value says how many
        // commands a case sent.
        uint64_t before = kbv_test_requests(kReadCap);
        EXPECT_EQ(c.rc, perform_readcap(&a));
        EXPECT_EQ(c.target_status, a.target_status);
        EXPECT_EQ(c.host_status, a.host_status);
        // READ CAPACITY carries 6 tries; unit attentions are counted apart.
        int sent = c.kind == SAN_F_UNIT_ATTENTION ? std::min(c.count + 1, 11) : std::min(c.count + 1, 6);
        // Five busy answers need min(5 + 1, 6) = 6 commands and the last one succeeds; six give
        // min(6 + 1, 6) = 6 and fail. For unit attentions, 10 and 11 both come to 11 commands, of
        // which only the first case ends well.
        EXPECT_EQ(uint64_t(sent), kbv_test_requests(kReadCap) - before);
        // A failed READ CAPACITY leaves the size unread, never one sector of the zeroed buffer.
        EXPECT_EQ(c.rc ? 0u : 2048u, a.totalsectors);
        EXPECT_EQ(c.rc ? 0u : 512u, a.sector_size);
        // Each case has to start without faults left over from the one before.
        kbv_test_fault_clear(-1);
    }
    // The command itself returns as it stands when its tries run out on a busy path.
    san_fault f{};
    f.kind = SAN_F_BUSY, f.unit = 0, f.path = 0, f.count = 2;
    ASSERT_GE(kbv_test_fault(f), 0);
    std::vector<uint8_t> buf(128);
    auto *r = reinterpret_cast<ioctl_exec_scsi *>(buf.data());
    // READ CAPACITY(10), opcode 25h, is a 10-byte command that returns 8 bytes. The buffer of 128
    // bytes holds the request and the space behind it.
    r->buflen_recv = 8, r->buflen_alloc = 128, r->cmdlen = 10, r->timeout = 10;
    r->command[0] = 0x25;
    // Two busy answers use up both tries. The return value is 0 all the same, so a direct caller
    // must look at target_status too.
    EXPECT_EQ(0, zavivu_scsi_cmd(1, 0, 0, 0, r, 2, 0));
    EXPECT_EQ(4, r->target_status);
    // ...which the helpers' road answers -5, never 0.
    f.count = 2;
    ASSERT_GE(kbv_test_fault(f), 0);
    EXPECT_EQ(-5, mp_helper_cmd(1, 0, 0, 0, r, 2, 0));
    // Fewer than one try is an invalid argument, and nothing is sent.
    for (int tries : {0, -1}) {
        uint64_t before = kbv_test_requests(kReadCap);
        EXPECT_EQ(-22, zavivu_scsi_cmd(1, 0, 0, 0, r, tries, 0)) << tries;
        // Both entry points check the tries before sending; the unchanged counter below proves it
        // for the two calls together.
        EXPECT_EQ(-22, mp_helper_cmd(1, 0, 0, 0, r, tries, 0)) << tries;
        EXPECT_EQ(before, kbv_test_requests(kReadCap)) << tries;
    }
    // Sense key 0 with ASC/ASCQ 0 counts as good at the first try; another sense ends the command.
    f.kind = SAN_F_SENSE, f.key = 0, f.count = 1;
    ASSERT_GE(kbv_test_fault(f), 0);
    uint64_t sent = kbv_test_requests(kReadCap);
    EXPECT_EQ(0, zavivu_scsi_cmd(1, 0, 0, 0, r, 6, 0));
    EXPECT_EQ(0, r->target_status);
    // One command out of six allowed: the empty sense was accepted at once and not repeated.
    EXPECT_EQ(1u, kbv_test_requests(kReadCap) - sent);
    f.key = 5, f.asc = 0x24;
    ASSERT_GE(kbv_test_fault(f), 0);
    EXPECT_EQ(-5, zavivu_scsi_cmd(1, 0, 0, 0, r, 6, 0));
    // Counted from the same starting value: one command for the empty sense and one for key 5, so
    // the second was not repeated either, although five tries were left.
    EXPECT_EQ(2u, kbv_test_requests(kReadCap) - sent);
    kbv_test_fault_clear(-1);
    // No such device comes back at once.
    storage_attr a{};
    // No unit in kSan has a path through adapter 9. Repeating could not help, so one command is
    // sent in spite of the tries that READ CAPACITY carries.
    a.host = 9;
    uint64_t before = kbv_test_requests(kReadCap);
    EXPECT_EQ(-6, perform_readcap(&a));
    EXPECT_EQ(1u, kbv_test_requests(kReadCap) - before);
}

TEST_F(alias_core, TapeIdentityAndTapeFirstPath) {
    auto b = attr_req(1, 0, 4, 0);
    EXPECT_EQ(0, brevan_ioctl(15, b.data(), int(b.size())));
    EXPECT_EQ(0, attr(b)->result);
    EXPECT_EQ(0x1C, attr(b)->qsid[1]);
    // The disks above have 0 in this byte and also sit at lun 0, so the value 1 does not come from
    // the lun of the path.
    EXPECT_EQ(1, attr(b)->qsid[3]);  // tape drives skip page 83h
    EXPECT_EQ(1, attr(b)->qsid[2]);  // identified by the page-80h serial

    const uint8_t g[16] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    uint64_t before = kbv_test_requests(kModify);
    auto r = assign(g, {{{1, 0, 4, 0}, {2, 0, 4, 0}}});
    EXPECT_EQ(0, brevan_ioctl(14, r.data(), int(r.size())));
    // The kernel is told about both tape paths, one request each, even though the query below
    // finds no unit on this side.
    EXPECT_EQ(2u, kbv_test_requests(kModify) - before);
    std::vector<uint8_t> q(656);
    q[0] = 0xFC;
    memcpy(q.data() + 5, g, 16);
    store_le32(q.data() + 612, 2);
    EXPECT_EQ(-19, brevan_ioctl(15, q.data(), int(q.size())));  // no unit is kept for a tape
}

TEST_F(alias_core, ReassignKeepsPathsAndBoundsTheRecord) {
    const uint8_t g[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    auto r = assign(g, {{{1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}}});
    ASSERT_EQ(0, brevan_ioctl(14, r.data(), int(r.size())));
    for (int h = 1; h <= 3; ++h) EXPECT_EQ(guid_of(g), path_guid(h, 0, 0, 0)) << h;

    // Capacity is the record's room, whatever maxPath claims; nothing is written past it.
    std::vector<uint8_t> fb(700, 0xEE);
    // The first 656 bytes form the record; the 44 bytes of EEh behind it are the guard that would
    // show a write beyond the length passed in.
    memset(fb.data(), 0, 656);
    fb[0] = 0xFB;
    memcpy(fb.data() + 5, g, 16);
    store_le32(fb.data() + 612, 100);
    EXPECT_EQ(-22, brevan_ioctl(15, fb.data(), 656));
    for (size_t k = 656; k < fb.size(); ++k) ASSERT_EQ(0xEE, fb[k]) << k;
    // The same buffer under a longer length: (676 - 616) / 20 = 3 paths, just enough for this
    // unit.
    EXPECT_EQ(0, brevan_ioctl(15, fb.data(), 676));
    EXPECT_EQ(3u, attr(fb)->maxPath);

    // The same first group without path 3: paths 1 and 2 stay, path 3 leaves.
    auto r2 = assign(g, {{{1, 0, 0, 0}, {2, 0, 0, 0}}});
    ASSERT_EQ(0, brevan_ioctl(14, r2.data(), int(r2.size())));
    EXPECT_EQ(guid_of(g), path_guid(1, 0, 0, 0));
    EXPECT_EQ(guid_of(g), path_guid(2, 0, 0, 0));
    // The path is still there in the SAN but belongs to no unit any more: assigning a GUID again
    // replaces the whole set of paths and does not add to it.
    EXPECT_EQ((std::array<uint8_t, 16>{}), path_guid(3, 0, 0, 0));
    EXPECT_EQ(0, brevan_ioctl(15, fb.data(), 676));
    EXPECT_EQ(2u, attr(fb)->maxPath);
}

TEST_F(alias_core, EnumerationWalksUnitsAndGroups) {
    const uint8_t g1[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    const uint8_t g2[16] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
    auto r1 = assign(g1, {{{1, 0, 0, 0}}, {{2, 0, 0, 0}, {3, 0, 0, 0}}});
    ASSERT_EQ(0, brevan_ioctl(14, r1.data(), int(r1.size())));
    auto r2 = assign(g2, {{{1, 0, 1, 0}}});
    ASSERT_EQ(0, brevan_ioctl(14, r2.data(), int(r2.size())));
    std::vector<uint8_t> q(696);
    q[0] = 0xFD;
    memset(q.data() + 5, 0xFF, 16);
    store_le32(q.data() + 612, 4);
    ASSERT_EQ(0, brevan_ioctl(15, q.data(), int(q.size())));
    EXPECT_EQ(guid_of(g1), guid_of(attr(q)->qsid));
    // The paths of both groups come back as one flat list, and group_num tells which group each
    // belongs to.
    ASSERT_EQ(3u, attr(q)->maxPath);
    int want[3][2] = {{1, 0}, {2, 1}, {3, 1}};  // host, group_num
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(want[k][0], attr(q)->activePath[k].host) << k;
        EXPECT_EQ(want[k][1], attr(q)->activePath[k].group_num) << k;
    }
    // The last answer left 3 here, its number of paths. The field is the capacity again on the
    // next call, so it is set back to the room of the record, (696 - 616) / 20 = 4.
    store_le32(q.data() + 612, 4);
    ASSERT_EQ(0, brevan_ioctl(15, q.data(), int(q.size())));
    EXPECT_EQ(guid_of(g2), guid_of(attr(q)->qsid));
    EXPECT_EQ(1u, attr(q)->maxPath);
    EXPECT_EQ(0, attr(q)->result);
    ASSERT_EQ(0, brevan_ioctl(15, q.data(), int(q.size())));
    EXPECT_EQ(-19, attr(q)->result);

    // FFh: the dump, unit by unit and group by group.
    q[0] = 0xFF;
    // The dump goes to the log and not into the record, so a short length is enough.
    ASSERT_EQ(0, brevan_ioctl(15, q.data(), 636));
    std::string t = bvtest_read_file(tlog_path());
    size_t at = t.find("******Begin Dump Alias Info******");
    ASSERT_NE(std::string::npos, at);
    for (const char *line :
         {"Pdev Guid: 01010101-0101-0101-0101-010101010101", "Group status: (1-active,0-deactive)",
          "Group 0 : group status: 1.", " Path Number0 :1:0:0:0. ", "Group 1 : group status: 0.",
          " Path Number1 :3:0:0:0. ", "-----------------------------",
          "Pdev Guid: 02020202-0202-0202-0202-020202020202", " Path Number0 :1:0:1:0. ",
          "******Dump Alias Info Finished*******"}) {
        // Each search starts where the last line was found, so the lines must appear in this
        // order. If one is missing, the position stays put and the later lines are still checked.
        size_t next = t.find(line, at);
        EXPECT_NE(std::string::npos, next) << line;
        if (next != std::string::npos) at = next;
    }
}

TEST_F(alias_core, CodesGoneAfterStop) {
    // The start walked the kernel's device list to its end: one request per path and the last one.
    const unsigned long kEnumerate = KBV_ALIAS_REQ(40, sizeof(ioctl_enumerate_dev));
    // The fixture has already started the manager, so it is stopped first and the count taken
    // between the two, which leaves exactly one start to measure.
    shutdown_qlnalias();
    uint64_t walked = kbv_test_requests(kEnumerate);
    ASSERT_EQ(0, startup_qlnalias());
    EXPECT_EQ(8u + 1u, kbv_test_requests(kEnumerate) - walked);
    auto b = attr_req(1, 0, 0, 0);
    EXPECT_EQ(0, brevan_ioctl(15, b.data(), int(b.size())));
    shutdown_qlnalias();
    std::string t = bvtest_read_file(tlog_path());
    size_t run = t.find("worker_thread is running"), exits = t.find("worker_thread exits");
    EXPECT_NE(std::string::npos, run);
    EXPECT_NE(std::string::npos, exits);
    EXPECT_LT(run, exits);
    // Only a nonzero answer is required once the manager is down; no particular code is promised.
    EXPECT_NE(0, brevan_ioctl(15, b.data(), int(b.size())));
    const uint8_t g[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    auto r = assign(g, {{{1, 0, 0, 0}}});
    EXPECT_NE(0, brevan_ioctl(14, r.data(), int(r.size())));
    ASSERT_EQ(0, startup_qlnalias());  // TearDown stops it again
}

TEST_F(alias_core, TaskQueueRefusesDuplicatesAndWaitedTasksOnceStopping) {
    auto task = [](int type, uint8_t id) {
        alias_task_list *t = mp_alloc_task();
        t->task_type = type;
        t->host = 1, t->channel = 0, t->id = id, t->lun = 0;
        return t;
    };
    // The worker stops at its first path-table entry while the test holds the table.
    const unsigned long kInquiry = KBV_ALIAS_REQ(36, 512);
    // The count is taken and the table locked before any task is queued. Otherwise the worker
    // could finish the first path, and the test would have nothing left waiting in the queue.
    uint64_t asked = kbv_test_requests(kInquiry);
    std::unique_lock<std::recursive_mutex> held(storage_path_lock);
    ASSERT_NE(nullptr, mp_add_task(task(TASK_ADD_PATH, 0)));
    ASSERT_NE(nullptr, mp_add_task(task(TASK_ADD_PATH, 1)));
    EXPECT_EQ(nullptr, mp_add_task(task(TASK_ADD_PATH, 1)));                // refused and freed by the queue
    for (int i = 0; i < 5000 && kbv_test_requests(kInquiry) == asked; ++i)  // the first one has begun
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // Shutdown runs on its own thread because it waits for the worker, which waits for the table
    // held here. Called directly it would not return.
    std::thread stop([] { shutdown_qlnalias(); });
    for (int i = 0; i < 5000 && !qlnalias_stopping(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(qlnalias_stopping());
    // Someone waits for the result of these two types, so a refusal leaves them with the caller,
    // who frees them. A refused TASK_ADD_PATH is freed by the queue, so the test must not touch it
    // again.
    alias_task_list *assign_task = task(TASK_ASSIGN, 2), *attr_task = task(TASK_ATTR, 2);
    EXPECT_EQ(nullptr, mp_add_task(assign_task));
    EXPECT_EQ(nullptr, mp_add_task(attr_task));
    EXPECT_EQ(TASK_ASSIGN, assign_task->task_type);  // still the owner's
    EXPECT_EQ(TASK_ATTR, attr_task->task_type);
    mp_free_task(assign_task);
    mp_free_task(attr_task);
    EXPECT_EQ(nullptr, mp_add_task(task(TASK_ADD_PATH, 3)));
    // Once the worker is asked to stop, the identification still queued is dropped, not run.
    for (int i = 0; i < 5000 && !qlnalias_worker_stopping(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(qlnalias_worker_stopping());
    // The table stays locked until the worker has been asked to stop; released earlier, it could
    // let the worker run the path still queued. It must also be released before the join, or both
    // threads would wait for ever.
    held.unlock();
    stop.join();

    std::string t = bvtest_read_file(tlog_path());
    EXPECT_NE(std::string::npos, t.find("mp_add_task, ACSL 1 0 1 0 tasks type (1)already existed"));
    // The path already under way is finished, while the one still queued and the one refused leave
    // no such line.
    EXPECT_NE(std::string::npos, t.find("ACSL 1 0 0 0 attached qsid="));
    EXPECT_EQ(std::string::npos, t.find("ACSL 1 0 1 0 attached"));
    EXPECT_EQ(std::string::npos, t.find("ACSL 1 0 3 0 attached"));
    ASSERT_EQ(0, startup_qlnalias());
}

TEST_F(alias_core, PathMapOfTheStandInFollowsAssignments) {
    const uint8_t g[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::string gh = bvtest_hex(g, 16);
    auto r = assign(g, {{{1, 0, 0, 0}, {2, 0, 0, 0}}});
    ASSERT_EQ(0, brevan_ioctl(14, r.data(), int(r.size())));
    EXPECT_EQ(gh, kernel_serves(1, 0, 0, 0));
    EXPECT_EQ(gh, kernel_serves(2, 0, 0, 0));
    EXPECT_EQ("none", kernel_serves(3, 0, 0, 0));

    // A path of that unit under another GUID: refused, and both stay as they were.
    const uint8_t g2[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    // Path 3 is free and comes before the path that causes the refusal. The checks below prove
    // that it was not moved on the way, neither in the kernel nor in the tables here.
    auto r2 = assign(g2, {{{3, 0, 0, 0}, {2, 0, 0, 0}}});
    EXPECT_EQ(-22, brevan_ioctl(14, r2.data(), int(r2.size())));
    EXPECT_EQ(gh, kernel_serves(2, 0, 0, 0));
    EXPECT_EQ("none", kernel_serves(3, 0, 0, 0));
    EXPECT_EQ(guid_of(g), path_guid(2, 0, 0, 0));
    EXPECT_EQ((std::array<uint8_t, 16>{}), path_guid(3, 0, 0, 0));

    const unsigned long k33 = KBV_ALIAS_REQ(33, 32), k34 = KBV_ALIAS_REQ(34, 16), k35 = KBV_ALIAS_REQ(35, 16);
    auto counts = [&] {
        return std::array<uint64_t, 3>{kbv_test_requests(k33), kbv_test_requests(k34),
                                       kbv_test_requests(k35)};
    };
    // Removing an unknown GUID changes nothing and asks the kernel nothing.
    auto before = counts();
    auto none = assign(g2, {});
    EXPECT_EQ(0, brevan_ioctl(14, none.data(), int(none.size())));
    EXPECT_EQ(before, counts());
    // Removing the known one: held, both paths out of service, released, forgotten.
    auto rm = assign(g, {});
    EXPECT_EQ(0, brevan_ioctl(14, rm.data(), int(rm.size())));
    auto after = counts();
    // Request 33 goes out once per path, hence 2, and requests 34 and 35 once for the GUID.
    EXPECT_EQ(2u, after[0] - before[0]);
    EXPECT_EQ(1u, after[1] - before[1]);
    EXPECT_EQ(1u, after[2] - before[2]);
    EXPECT_FALSE(kernel_holds(gh));
    EXPECT_EQ("none", kernel_serves(1, 0, 0, 0));
    EXPECT_EQ("none", kernel_serves(2, 0, 0, 0));
    EXPECT_EQ((std::array<uint8_t, 16>{}), path_guid(1, 0, 0, 0));
}

TEST_F(alias_core, LookupsRunWhileTheUnitIsReassigned) {
    const uint8_t g[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Paths 1 and 2 sit in the first group of both layouts and only path 3 comes and goes, so each
    // question the reader asks has the same answer throughout.
    auto three = assign(g, {{{1, 0, 0, 0}, {2, 0, 0, 0}}, {{3, 0, 0, 0}}});
    auto two = assign(g, {{{1, 0, 0, 0}, {2, 0, 0, 0}}});
    ASSERT_EQ(0, brevan_ioctl(14, three.data(), int(three.size())));
    std::atomic<bool> done{false};
    std::atomic<int> lost{0}, looks{0};
    // A reader as the path-error handling is one: look-ups alone, and a unit used under the lock.
    std::thread reader([&] {
        while (!done) {
            // Without the lock the returned pointers are only tested for null and not followed,
            // since the unit may be replaced right after the look-up.
            if (!mp_find_storage_lun_by_acsl(1, 0, 0, 0) || !mp_find_active_group_by_acsl(2, 0, 0, 0) ||
                !is_storage_path_active_by_acsl(1, 0, 0, 0))
                ++lost;
            {
                std::lock_guard<std::recursive_mutex> lk(storage_lun_lock);
                storage_lun *u = mp_find_storage_lun_by_guid(g);
                // Path 1 is not the last valid one in either layout, because path 2 stays beside
                // it; a true answer would mean that the unit was seen half built.
                if (!u || !is_valid_group(u->alias_list) || !is_acsl_belongto_prefer_group(u, 2, 0, 0, 0) ||
                    is_last_valid_path(u->alias_list, 1, 0, 0, 0))
                    ++lost;
            }
            ++looks;
        }
    });
    for (int k = 0; k < 20; ++k) {
        // The longer layout is in force at the start, so even rounds drop path 3 and odd rounds
        // bring it back.
        auto &r = k % 2 ? three : two;
        ASSERT_EQ(0, brevan_ioctl(14, r.data(), int(r.size())));
    }
    while (looks < 10) std::this_thread::yield();
    // The reader is stopped only after ten full rounds, so that a count of 0 losses cannot come
    // from a thread that hardly ran.
    done = true;
    reader.join();
    EXPECT_EQ(0, lost.load());  // the old unit leaves only once the new one is listed
}

namespace {

// 2^32 blocks (READ CAPACITY(10) answers FFFFFFFFh) and one block fewer, both of 512 bytes.
const char *kBigSan = R"(<?xml version="1.0"?>
<san>
  <disk name="big" backing="/var/san/big.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" capacity="2T">
    <designator type="naa" hex="600a0b80000000000000000000000021"/>
    <path adapter="1" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="edge" backing="/var/san/edge.img" vendor="ARRAYCO" product="RAID LUN" revision="0100"
        capacity="2199023255040">
    <designator type="naa" hex="600a0b80000000000000000000000022"/>
    <path adapter="1" channel="0" id="1" lun="0"/>
  </disk>
</san>
)";

// Same start as alias_core, but on two units that lie on either side of the largest size a 32-bit
// block count can hold.
class alias_capacity : public AliasFixture {
  protected:
    void SetUp() override {
        AliasFixture::SetUp();
        start_alias(kBigSan);
    }
};

}  // namespace

TEST_F(alias_capacity, RefusesAUnitOf2TiB) {
    // The unit of 2^32 blocks does not identify: never a size of 0 or a cut one, and no assignment.
    auto b = identify(1, 0, 0, 0);
    EXPECT_EQ(-5, attr(b)->result);
    EXPECT_EQ(0u, attr(b)->totalsectors);
    EXPECT_EQ(0u, attr(b)->sector_size);
    EXPECT_EQ(std::vector<uint8_t>(16, 0), std::vector<uint8_t>(attr(b)->qsid, attr(b)->qsid + 16));
    EXPECT_NE(
        std::string::npos,
        bvtest_read_file(tlog_path()).find("perform_readcap(): 1:0:0:0 has 2^32 blocks or more, not usable"));
    const uint8_t g[16] = {0x21, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    auto r = assign(g, {{{1, 0, 0, 0}}});
    // The unit answers INQUIRY and fails only later, at its capacity, so even as the first path it
    // is reported by address, 1 << 24, and not as -5.
    EXPECT_EQ(1 << 24, brevan_ioctl(14, r.data(), int(r.size())));  // its address: cannot be identified
    EXPECT_EQ(nullptr, mp_add_storage_path(1, 0, 0, 0, 1));
    // The refused assignment must not leave a unit without paths behind.
    EXPECT_EQ(nullptr, mp_find_storage_lun_by_guid(g));

    // One block fewer is the largest unit there is: its whole size, and it is assigned.
    b = identify(1, 0, 1, 0);
    EXPECT_EQ(0, attr(b)->result);
    // READ CAPACITY(10) returns the last block, here FFFFFFFEh, and the size is one more:
    // 2199023255040 / 512 = FFFFFFFFh. With another block the sum would wrap to 0 in 32 bits.
    EXPECT_EQ(0xFFFFFFFFu, attr(b)->totalsectors);
    EXPECT_EQ(512u, attr(b)->sector_size);
    const uint8_t g2[16] = {0x22, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    r = assign(g2, {{{1, 0, 1, 0}}});
    EXPECT_EQ(0, brevan_ioctl(14, r.data(), int(r.size())));
}
