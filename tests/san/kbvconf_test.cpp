// The configuration node's generic handler through the node wrappers: the discovery commands 70, 104
// and 105, dispatch errors, the busy surface and the target-module commands on the same handler.
#include "kbv_conf.h"
#include "kbv_iscsi.h"
#include "san_nodes.h"

namespace {

class kbvconf : public SanNodesTest {
  protected:
    // The request word as the management side folds it, written out by hand.
    static unsigned long word(unsigned dir, unsigned nr, size_t len) {
        return (unsigned long)dir * (1ul << 30) + (len & 0x3FFF) * (1ul << 16) + ((len >> 14) & 0xFF) * (1ul << 8) + nr;
    }
    static int send(unsigned long req, void *rec) {
        int fd = bv_open("/dev/bvdev/kbvconf", O_RDWR);
        if (fd < 0) return -errno;
        int r = bv_ioctl(fd, req, rec);
        int err = errno;
        bv_close(fd);
        return r < 0 ? -err : r;
    }
    struct Entry {
        int h, c, t, l;
        uint32_t depth;
        bool operator==(const Entry &o) const {
            return h == o.h && c == o.c && t == o.t && l == o.l && depth == o.depth;
        }
    };
    // Command 70 with room for n entries; the entries filled.
    std::vector<Entry> stats(uint32_t room, int *rc = nullptr) {
        std::vector<uint8_t> b(8 + 8 * room + 8, 0xEE);   // 8 bytes past the record stay untouched
        store_le32(b.data(), room);
        int r = send(word(3, 70, 8 + 8 * room), b.data());
        if (rc) *rc = r;
        std::vector<Entry> out;
        if (r < 0) return out;
        EXPECT_EQ(0u, load_le32(&b[4]));
        EXPECT_EQ(std::vector<uint8_t>(8, 0xEE), std::vector<uint8_t>(b.end() - 8, b.end()));
        for (uint32_t i = 0; i < load_le32(b.data()); ++i) {
            const uint8_t *e = &b[8 + 8 * i];
            out.push_back({e[0], e[1], e[2], e[3], load_le32(e + 4)});
        }
        return out;
    }
};

TEST_F(kbvconf, PhysicalDeviceStatsListAttachedDisksWithDepths) {
    const std::vector<Entry> all = {{0, 0, 0, 0, 16}, {1, 0, 0, 0, 64}, {2, 0, 0, 0, 16}, {1, 0, 0, 1, 16}};
    EXPECT_EQ(all, stats(8));
    EXPECT_EQ(std::vector<Entry>(all.begin(), all.begin() + 2), stats(2));
    EXPECT_TRUE(stats(0).empty());
    // A path added later is listed; the length must match the room given.
    std::string add = "scsi add-single-device 1 0 5 0";
    int fd = bv_open("/proc/scsi/scsi", O_WRONLY);
    ASSERT_EQ(ssize_t(add.size()), bv_write(fd, add.data(), add.size()));
    bv_close(fd);
    EXPECT_EQ(5u, stats(8).size());
    std::vector<uint8_t> b(8 + 8 * 3, 0);
    store_le32(b.data(), 4);
    EXPECT_EQ(-EINVAL, send(word(3, 70, b.size()), b.data()));
    EXPECT_EQ(-EINVAL, send(word(3, 70, 4), b.data()));
}

TEST_F(kbvconf, FibreChannelTargetPorts) {
    uint32_t count = 0;
    ASSERT_EQ(0x80040068UL, word(2, 104, 4));
    ASSERT_EQ(0, send(0x80040068UL, &count));
    EXPECT_EQ(2u, count);
    for (uint32_t n : {1u, 2u, 3u, 195u}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> b(4 + 84 * n, 0xEE);
        store_le32(b.data(), n);
        unsigned long req = word(3, 105, b.size());
        if (n == 195) {
            EXPECT_EQ(1u, (req >> 8) & 0xFF);   // 16384 bytes: the length spills into the type byte
        }
        ASSERT_EQ(0, send(req, b.data()));
        uint32_t filled = std::min(n, 2u);
        EXPECT_EQ(filled, load_le32(b.data()));
        const char *wwpn[] = {"210000e08b123456", "210100e08b654321"};
        for (uint32_t i = 0; i < filled; ++i) {
            const uint8_t *e = &b[4 + 84 * i];
            EXPECT_EQ(wwpn[i], bvtest_hex(e, 8));
            EXPECT_EQ(i ? 2u : 1u, load_le32(e + 16));
            EXPECT_EQ(i ? 3u : 0u, load_le32(e + 20));
            EXPECT_EQ(std::vector<uint8_t>(8, 0), std::vector<uint8_t>(e + 8, e + 16));
            EXPECT_EQ(1u, load_le32(e + 48));  // the port's mode, the description's default
            std::vector<uint8_t> rest(e + 24, e + 84);
            store_le32(&rest[48 - 24], 0);
            EXPECT_EQ(std::vector<uint8_t>(60, 0), rest);
        }
        if (n > filled) {
            EXPECT_EQ(0xEE, b[4 + 84 * filled]);   // entries not filled are left alone
        }
    }
    std::vector<uint8_t> b(4 + 84, 0);
    store_le32(b.data(), 2);
    EXPECT_EQ(-EINVAL, send(word(3, 105, b.size()), b.data()));
}

TEST_F(kbvconf, GenericHandlerDispatchesAndAnswersBusy) {
    uint32_t v = 0;
    EXPECT_EQ(-ENOTTY, send(word(3, 99, 4), &v));
    EXPECT_EQ(-EINVAL, send(word(3, 104, 4), &v));   // a read-only command asked both ways
    EXPECT_EQ(-EFAULT, send(word(2, 104, 4), nullptr));
    EXPECT_EQ(-EINVAL, send(word(2, 104, 8), &v));
    kbv_conf_test_busy(104, 2);
    EXPECT_EQ(-EBUSY, send(word(2, 104, 4), &v));
    EXPECT_EQ(-EBUSY, send(word(2, 104, 4), &v));
    EXPECT_EQ(0, send(word(2, 104, 4), &v));

    // The target-module commands run on the same handler, write-only.
    kiscsi_conf_register();
    std::vector<uint8_t> target(228, 0);
    const char *name = "iqn.2024-01.test.node:t1";
    memcpy(target.data(), name, strlen(name));
    store_le32(&target[224], 9);
    EXPECT_EQ(kiscsi_request(ISCSI_SET_TARGET, 228), word(1, ISCSI_SET_TARGET, 228));
    EXPECT_EQ(-EINVAL, send(word(3, ISCSI_SET_TARGET, 228), target.data()));
    ASSERT_EQ(0, send(word(1, ISCSI_SET_TARGET, 228), target.data()));
    kiscsi_config c;
    ASSERT_EQ(0, kiscsi_load(&c));
    ASSERT_EQ(1u, c.targets.size());
    EXPECT_EQ(name, c.targets[0].name);
    EXPECT_EQ(9, c.targets[0].client_id);
    // A number belongs to one command.
    kbv_conf_fn other = [](unsigned, uint8_t *, uint32_t) { return 0; };
    EXPECT_EQ(-1, kbv_conf_register(ISCSI_SET_TARGET, KBV_DIR_WRITE, other));
    EXPECT_EQ(-1, kbv_conf_register(KBVCONF_NR_PHYSDEV_STATS, KBV_DIR_RW, other));
}

}  // namespace
