// The alias manager against the kernel stand-in and a small SAN: identities, codes 14 and 15.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "brevan_ioctl.h"
#include "bv_byteorder.h"
#include "evtmgr.h"
#include "ioctl_registry.h"
#include "kbv_fixture.h"
#include "memmgr.h"
#include "qlnalias.h"
#include "zv_util.h"

namespace {

// Each disk offers a different source of identity: a 16-byte NAA name reached by two paths, an
// EUI-64 listed ahead of an 8-byte NAA name, a serial number without designators, and nothing at
// all.
const char *kSan = R"(<?xml version="1.0"?>
<san>
  <disk name="naa6" backing="/var/san/a.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" capacity="1M">
    <designator type="naa" hex="600a0b8000112233445566778899aabb"/>
    <path adapter="1" channel="0" id="0" lun="0"/>
    <path adapter="2" channel="0" id="0" lun="0"/>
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
</san>
)";

// Brings the server parts up on top of the simulated SAN, with the alias manager last, and takes
// them down in reverse order. The helpers build the raw little-endian records of codes 14 and 15,
// so the tests also pin down the byte layout.
class alias : public KbvFixture {
  protected:
    void SetUp() override {
        KbvFixture::SetUp();
        start(kSan);
        qln_memmgr_init();
        ASSERT_EQ(0, brevan_ctl_open());
        ASSERT_EQ(0, qln_startup_evtmgr());
        get_callback_pid();
        ASSERT_EQ(0, startup_qlnalias());
    }
    void TearDown() override {
        shutdown_qlnalias();
        qln_shutdown_evtmgr();
        brevan_ctl_close();
        qln_memmgr_deinit();
        KbvFixture::TearDown();
    }
    // A code-15 query by address: selector FAh in byte 0, then host, channel, id and lun in one
    // byte each.
    static std::vector<uint8_t> attr_req(int h, int c, int i, int l, int no_force = 0) {
        std::vector<uint8_t> b(636);
        b[0] = 0xFA, b[1] = uint8_t(h), b[2] = uint8_t(c), b[3] = uint8_t(i), b[4] = uint8_t(l);
        store_le32(b.data() + 280, uint32_t(no_force));
        return b;
    }
    static storage_attr *attr(std::vector<uint8_t> &b) { return reinterpret_cast<storage_attr *>(b.data()); }
    // A code-14 record of groups of {host, channel, id, lun}.
    static std::vector<uint8_t> assign(const uint8_t *guid, std::vector<std::vector<std::array<int, 4>>> groups) {
        // The header is 28 bytes, with the GUID at 1 and the group count at 24. Each group adds a
        // 4-byte path count and 20 bytes per path, of which the first 16 are filled and the rest
        // stay zero. One group of two paths makes 28 + 4 + 40 = 72 bytes.
        std::vector<uint8_t> b(28);
        b[0] = 0xFA;
        memcpy(b.data() + 1, guid, 16);
        store_le32(b.data() + 24, uint32_t(groups.size()));
        for (auto &g : groups) {
            size_t o = b.size();
            b.resize(o + 4 + 20 * g.size());
            store_le32(b.data() + o, uint32_t(g.size()));
            for (size_t k = 0; k < g.size(); ++k)
                for (int f = 0; f < 4; ++f) store_le32(b.data() + o + 4 + 20 * k + 4 * size_t(f), uint32_t(g[k][size_t(f)]));
        }
        return b;
    }
    std::array<uint8_t, 16> qsid_via_code15(int h, int c, int i, int l) {
        auto b = attr_req(h, c, i, l);
        EXPECT_EQ(0, brevan_ioctl(15, b.data(), int(b.size())));
        std::array<uint8_t, 16> q;
        memcpy(q.data(), attr(b)->qsid, 16);
        return q;
    }
};

// The folded MD5 identity computed apart from the server.
std::array<uint8_t, 16> expect_qsid(int method, int lun, const std::string &vp, const std::vector<uint8_t> &id) {
    // The calls to brevan_md5 depend on their arguments: a null buffer with length 0 starts the
    // state, data with its length is added, and a buffer with length 0 receives the digest.
    md5_state st;
    brevan_md5(&st, nullptr, 0);
    std::vector<uint8_t> in(vp.begin(), vp.end());
    in.insert(in.end(), id.begin(), id.end());
    brevan_md5(&st, in.data(), in.size());
    uint8_t d[16];
    brevan_md5(&st, d, 0);
    // Four header bytes leave room for 12 of the 16 digest bytes. The last four are folded in by
    // XOR in reverse order, d[12] into byte 15 up to d[15] into byte 12, so the whole digest still
    // counts.
    std::array<uint8_t, 16> q{0xFA, 0x1C, uint8_t(method), uint8_t(lun)};
    memcpy(q.data() + 4, d, 12);
    q[15] ^= d[12], q[14] ^= d[13], q[13] ^= d[14], q[12] ^= d[15];
    return q;
}

}  // namespace

TEST_F(alias, IdentitiesByMethod) {
    // Vendor and product as INQUIRY carries them, padded with blanks to 8 and 16 characters; the
    // padding is part of the hashed input.
    const std::string vp = "ARRAYCO RAID LUN        ";
    auto a = qsid_via_code15(1, 0, 0, 0);
    // Both paths lead to the same unit, so the identity must not depend on the adapter.
    EXPECT_EQ(a, qsid_via_code15(2, 0, 0, 0));
    EXPECT_EQ(expect_qsid(3, 0, vp, {0x60, 0x0a, 0x0b, 0x80, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
                                     0xaa, 0xbb}),
              a);
    // The NAA name wins although the EUI-64 comes first in the disk's description.
    EXPECT_EQ(expect_qsid(3, 0, vp, {0x50, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}), qsid_via_code15(1, 0, 1, 0));
    EXPECT_EQ(expect_qsid(1, 0, vp, {'S', 'N', '1', '2', '3'}), qsid_via_code15(1, 0, 2, 0));
    // Without designator or serial number the identity is made from the address under method FEh:
    // host 1 stands in byte 9 and id 3 in byte 13.
    std::array<uint8_t, 16> fake{0xFA, 0x1C, 0xFE, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0};
    EXPECT_EQ(fake, qsid_via_code15(1, 0, 3, 0));
}

TEST_F(alias, AssignListAndRemove) {
    const uint8_t g[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    auto r = assign(g, {{{1, 0, 0, 0}, {2, 0, 0, 0}}});
    ASSERT_EQ(0, brevan_ioctl(14, r.data(), int(r.size())));
    // A path of that unit under another GUID is refused.
    const uint8_t g2[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    auto r2 = assign(g2, {{{2, 0, 0, 0}}});
    EXPECT_EQ(-22, brevan_ioctl(14, r2.data(), int(r2.size())));

    // Twenty bytes more than the record of attr_req, which gives room for the second path.
    std::vector<uint8_t> q(656);
    q[0] = 0xFC;
    memcpy(q.data() + 5, g, 16);
    store_le32(q.data() + 612, 2);
    EXPECT_EQ(0, brevan_ioctl(15, q.data(), int(q.size())));
    // The paths come back in the order of their assignment, so the second is the one on host 2.
    EXPECT_EQ(2u, attr(q)->maxPath);
    EXPECT_EQ(2, attr(q)->activePath[1].host);
    // A claimed capacity above the record's room is cut to the room.
    std::vector<uint8_t> small(636);
    small[0] = 0xFB;
    memcpy(small.data() + 5, g, 16);
    store_le32(small.data() + 612, 100);
    // Cut down to what 636 bytes can hold, the capacity is too small for the alias's two paths.
    EXPECT_EQ(-22, brevan_ioctl(15, small.data(), int(small.size())));
    // Enumeration from the all-FFh GUID, then past the end.
    q[0] = 0xFD;
    // FDh replaces the GUID in the record with that of the alias it found, so the same record
    // serves as the cursor of the next call.
    memset(q.data() + 5, 0xFF, 16);
    store_le32(q.data() + 612, 2);
    EXPECT_EQ(0, brevan_ioctl(15, q.data(), int(q.size())));
    EXPECT_EQ(0, memcmp(q.data() + 5, g, 16));
    EXPECT_EQ(0, attr(q)->result);
    EXPECT_EQ(0, brevan_ioctl(15, q.data(), int(q.size())));
    // The end of the enumeration is told in the record's result field, while the call itself still
    // returns 0.
    EXPECT_EQ(-19, attr(q)->result);
    // Removal: nGroup 0.
    auto rm = assign(g, {});
    // A record with no groups is just the 28-byte header.
    EXPECT_EQ(0, brevan_ioctl(14, rm.data(), int(rm.size())));
    q[0] = 0xFC;
    memcpy(q.data() + 5, g, 16);
    EXPECT_EQ(-19, brevan_ioctl(15, q.data(), int(q.size())));
}

TEST_F(alias, Code14And15Refusals) {
    const uint8_t zero[16] = {};
    const uint8_t g[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    auto z = assign(zero, {{{1, 0, 0, 0}}});
    // An all-zero GUID cannot name an alias.
    EXPECT_EQ(-22, brevan_ioctl(14, z.data(), int(z.size())));
    auto empty = assign(g, {{}});
    // One group is announced, but it has no paths.
    EXPECT_EQ(-22, brevan_ioctl(14, empty.data(), int(empty.size())));
    auto bad = assign(g, {{{256, 0, 0, 0}}});
    // Host 256 does not fit the single byte that an address part has.
    EXPECT_EQ(-22, brevan_ioctl(14, bad.data(), int(bad.size())));
    auto past = assign(g, {{{1, 0, 0, 0}}});
    // The full record is 28 + 4 + 20 = 52 bytes; at 48 its only path entry is cut short. The next
    // call, at 20 bytes, does not even cover the header.
    EXPECT_EQ(-22, brevan_ioctl(14, past.data(), int(past.size()) - 4));
    EXPECT_EQ(-22, brevan_ioctl(14, past.data(), 20));
    // A first path that does not answer INQUIRY is -5; a later one that cannot be identified answers its
    // packed address.
    auto dead = assign(g, {{{7, 0, 0, 0}}});
    EXPECT_EQ(-5, brevan_ioctl(14, dead.data(), int(dead.size())));
    auto unknown = assign(g, {{{1, 0, 0, 0}, {7, 1, 2, 3}}});
    // The positive answer names the offending path: host 7, channel 1, id 2, lun 3 pack to
    // 07010203h.
    EXPECT_EQ(7 << 24 | 1 << 16 | 2 << 8 | 3, brevan_ioctl(14, unknown.data(), int(unknown.size())));
    std::vector<uint8_t> fa(640);
    fa[0] = 0xFA;
    EXPECT_EQ(-22, brevan_ioctl(15, fa.data(), 640));
    fa[0] = 0xFB;
    memcpy(fa.data() + 5, g, 16);
    store_le32(fa.data() + 612, 1);
    // None of the refused assignments has left an alias behind. For the unknown GUID, FBh succeeds
    // with a path count of 0, whereas FCh below answers -19.
    EXPECT_EQ(0, brevan_ioctl(15, fa.data(), 640));
    EXPECT_EQ(0u, attr(fa)->maxPath);
    fa[0] = 0xFC;
    EXPECT_EQ(-19, brevan_ioctl(15, fa.data(), 640));
    fa[0] = 0xFD;
    // With no alias at all the enumeration fails as a call, unlike running past the last alias,
    // which returns 0 and sets the result field.
    EXPECT_EQ(-6, brevan_ioctl(15, fa.data(), 640));
    fa[0] = 0xF0;
    EXPECT_EQ(-22, brevan_ioctl(15, fa.data(), 640));
}
