// The store's command records and the PDU helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <vector>

#include "bv_byteorder.h"
#include "bvtest_sysroot.h"
#include "kbv_iscsi.h"
#include "kbv_iscsi_cdb.h"
#include "kbv_iscsi_pdu.h"

namespace {

void text(uint8_t *p, const std::string &s) {
    memcpy(p, s.data(), std::min<size_t>(s.size(), 223));
}

TEST(kiscsi_pdu, Crc32cMatchesTheStandardCheckValue) {
    EXPECT_EQ(0xE3069283u, kiscsi_crc32c("123456789", 9));
    uint8_t zeros[32] = {};
    EXPECT_EQ(0x8A9136AAu, kiscsi_crc32c(zeros, 32));  // RFC 3720 B.4
}

TEST(kiscsi_pdu, LunFieldsRoundTripAndOddFormsAreRefused) {
    for (int lun : {0, 1, 255, 256, 16383})
        EXPECT_EQ(lun, kiscsi_lun_number(kiscsi_lun_bytes(lun).data())) << lun;
    uint8_t two_level[8] = {0, 1, 0, 2};
    EXPECT_EQ(-1, kiscsi_lun_number(two_level));
    uint8_t flat300[8] = {0x41, 0x2C};
    EXPECT_EQ(300, kiscsi_lun_number(flat300));
}

TEST(kiscsi_pdu, NamesFollowTheIscsiForms) {
    struct {
        const char *name;
        bool ok;
    } cases[] = {{"iqn.2024-01.com.example:disk1", true},
                 {"iqn.2024-01.com.example", true},
                 {"eui.0123456789abcdef", true},
                 {"naa.0123456789abcdef", true},
                 {"iqn.2024-1.com.example", false},
                 {"iqn.2024-01.Com.example", false},
                 {"iqn.2024-01.com.ex ample", false},
                 {"eui.0123", false},
                 {"target0", false},
                 {"", false}};
    for (auto &c : cases) EXPECT_EQ(c.ok, kiscsi_valid_name(c.name)) << c.name;
    EXPECT_FALSE(kiscsi_valid_name("iqn.2024-01.com.x:" + std::string(210, 'a')));
}

TEST(kiscsi_pdu, NegotiationTakesTheSaferSideOfEachKey) {
    kiscsi_params p;
    kiscsi_kv in, out;
    in.add("HeaderDigest", "CRC32C,None");
    in.add("DataDigest", "None,CRC32C");
    in.add("MaxRecvDataSegmentLength", "65536");
    in.add("MaxBurstLength", "16776192");
    in.add("FirstBurstLength", "1048576");
    in.add("InitialR2T", "No");
    in.add("ImmediateData", "Yes");
    in.add("ErrorRecoveryLevel", "2");
    in.add("Frobnicate", "7");
    kiscsi_negotiate(&p, in, &out, 262144, 1u << 20);
    EXPECT_TRUE(p.header_digest);
    EXPECT_FALSE(p.data_digest);
    EXPECT_EQ(65536u, p.send_max);
    EXPECT_EQ(1u << 20, p.max_burst);
    EXPECT_EQ(262144u, p.first_burst);
    EXPECT_FALSE(p.initial_r2t);
    EXPECT_EQ("0", out.get("ErrorRecoveryLevel"));
    EXPECT_EQ("NotUnderstood", out.get("Frobnicate"));
    EXPECT_EQ("262144", out.get("MaxRecvDataSegmentLength"));
}

// The lengths a target reads out of CDBs: every field form, the block forms with and without a known
// block size, the command sets by peripheral type, and what stays unknown.
TEST(kiscsi_cdb, LengthsComeFromEachCommandSetsFields) {
    struct {
        const char *what;
        std::vector<uint8_t> cdb;
        int ptype;
        uint32_t block;
        int dir;
        uint64_t bytes;
        bool blocks;
    } cases[] = {
        {"INQUIRY", {0x12, 0, 0, 0x01, 0x04, 0}, -1, 0, KISCSI_XFER_IN, 260, false},
        {"MODE SENSE(6)", {0x1A, 0, 0x3F, 0, 0xC0, 0}, 1, 0, KISCSI_XFER_IN, 192, false},
        {"MODE SELECT(10)", {0x55, 0x10, 0, 0, 0, 0, 0, 0x01, 0x00, 0}, 8, 0, KISCSI_XFER_OUT, 256, false},
        {"PERSISTENT RESERVE OUT", {0x5F, 0, 0, 0, 0, 0, 0, 0, 24, 0}, 0, 512, KISCSI_XFER_OUT, 24, false},
        {"REPORT LUNS", {0xA0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}, -1, 0, KISCSI_XFER_IN, 4096, false},
        {"TEST UNIT READY", {0, 0, 0, 0, 0, 0}, -1, 0, KISCSI_XFER_NONE, 0, false},
        {"READ(6) of 0 blocks is 256", {0x08, 0, 0, 5, 0, 0}, 0, 512, KISCSI_XFER_IN, 256 * 512, true},
        {"WRITE(10)", {0x2A, 0, 0, 0, 0, 9, 0, 0, 8, 0}, 0, 4096, KISCSI_XFER_OUT, 8 * 4096, true},
        {"READ(12)", {0xA8, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, 0, 512, KISCSI_XFER_IN, 256 * 512, true},
        {"WRITE(16) before the block size", {0x8A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}, 0, 0,
         KISCSI_XFER_OUT, 0, true},
        {"READ CAPACITY(10)", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, KISCSI_XFER_IN, 8, false},
        {"READ CAPACITY(16)", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 0, 512,
         KISCSI_XFER_IN, 32, false},
        {"another service action of 9Eh", {0x9E, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 0, 512,
         KISCSI_XFER_UNKNOWN, 0, false},
        {"tape WRITE(6), variable blocks", {0x0A, 0, 0x01, 0x00, 0x00, 0}, 1, 0, KISCSI_XFER_OUT, 65536, false},
        {"tape READ(6), fixed blocks", {0x08, 1, 0, 0, 4, 0}, 1, 0, KISCSI_XFER_UNKNOWN, 0, false},
        {"READ(10) of a tape is not a disk's", {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 1, 512, KISCSI_XFER_UNKNOWN,
         0, false},
        {"READ ELEMENT STATUS", {0xB8, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0}, 8, 0, KISCSI_XFER_IN, 65536, false},
        {"a disk's READ BUFFER is the server's own", {0x3C, 1, 0, 0, 0, 0, 0, 0, 16, 0}, 0, 512,
         KISCSI_XFER_UNKNOWN, 0, false},
    };
    for (auto &c : cases) {
        c.cdb.resize(16);
        kiscsi_xfer x = kiscsi_cdb_xfer(c.cdb.data(), c.ptype, c.block);
        EXPECT_EQ(c.dir, x.dir) << c.what;
        EXPECT_EQ(c.bytes, x.bytes) << c.what;
        EXPECT_EQ(c.blocks, x.blocks) << c.what;
    }
}

// Cutting a command down to the data that came: the count lands in its field, and a count the field
// cannot carry is refused with the CDB left as it was.
TEST(kiscsi_cdb, CountsAreRewrittenOnlyWhereTheFieldCanSayThem) {
    struct {
        std::vector<uint8_t> cdb;
        uint64_t n;
        bool ok;
        std::vector<uint8_t> want;
    } cases[] = {
        {{0x2A, 0, 0, 0, 0, 9, 0, 0, 8, 0}, 3, true, {0x2A, 0, 0, 0, 0, 9, 0, 0, 3, 0}},
        {{0x2A, 0, 0, 0, 0, 9, 0, 0, 8, 0}, 0, true, {0x2A, 0, 0, 0, 0, 9, 0, 0, 0, 0}},
        {{0x2A, 0, 0, 0, 0, 9, 0, 0, 8, 0}, 0x10000, false, {0x2A, 0, 0, 0, 0, 9, 0, 0, 8, 0}},
        {{0x0A, 0, 0, 7, 9, 0}, 256, true, {0x0A, 0, 0, 7, 0, 0}},
        {{0x0A, 0, 0, 7, 9, 0}, 0, false, {0x0A, 0, 0, 7, 9, 0}},  // 0 would mean 256
        {{0xAA, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, 0x01020304, true, {0xAA, 0, 0, 0, 0, 0, 1, 2, 3, 4, 0, 0}},
        {{0x55, 0x10, 0, 0, 0, 0, 0, 0, 24, 0}, 12, true, {0x55, 0x10, 0, 0, 0, 0, 0, 0, 12, 0}},
    };
    for (auto &c : cases) {
        c.cdb.resize(16);
        c.want.resize(16);
        kiscsi_xfer x = kiscsi_cdb_xfer(c.cdb.data(), 0, 512);
        EXPECT_EQ(c.ok, kiscsi_cdb_set_count(c.cdb.data(), x, c.n)) << int(c.cdb[0]) << " to " << c.n;
        EXPECT_EQ(c.want, c.cdb) << int(c.cdb[0]) << " to " << c.n;
    }
    uint8_t tur[16] = {};
    EXPECT_FALSE(kiscsi_cdb_set_count(tur, kiscsi_cdb_xfer(tur, 0, 512), 1));  // no count to set
}

class kiscsi_store : public ::testing::Test {
  protected:
    BvTestSysroot root;
    int set_target(const std::string &n, int cid) {
        uint8_t r[228] = {};
        text(r, n);
        store_le32(r + 224, uint32_t(cid));
        return kiscsi_apply(ISCSI_SET_TARGET, r, sizeof r);
    }
    int set_initiator(int cid, int type, const std::string &n, const std::string &users) {
        uint8_t r[464] = {};
        store_le32(r, uint32_t(cid));
        store_le32(r + 4, uint32_t(type));
        text(r + 8, n);
        text(r + 232, users);
        return kiscsi_apply(ISCSI_SET_INITIATOR, r, sizeof r);
    }
    int assign_dev(const std::string &t, uint32_t vid, int lun, int attr) {
        uint8_t r[236] = {};
        text(r, t);
        store_le32(r + 224, vid);
        store_le32(r + 228, uint32_t(lun));
        store_le32(r + 232, uint32_t(attr));
        return kiscsi_apply(ISCSI_ASSIGN_DEV_TO_TARGET, r, sizeof r);
    }
    int access(unsigned nr, const std::string &i, const std::string &t, int type) {
        uint8_t r[452] = {};
        text(r, i);
        text(r + 224, t);
        store_le32(r + 448, uint32_t(type));
        return kiscsi_apply(nr, r, sizeof r);
    }
};

TEST_F(kiscsi_store, CommandsBuildTheStateAndRemovalsCascade) {
    const std::string t = "iqn.2024-01.com.example:t1";
    EXPECT_EQ(0, set_target(t, 7));
    EXPECT_EQ(-EINVAL, set_target("Not A Name", 7));
    EXPECT_EQ(0, set_initiator(7, KISCSI_STATIONARY, "iqn.1994-05.com.host:a", ""));
    EXPECT_EQ(-EINVAL, set_initiator(7, KISCSI_STATIONARY, "bad name", ""));
    EXPECT_EQ(-EINVAL, set_initiator(8, KISCSI_MOBILE, "", ""));  // a mobile client needs a user
    EXPECT_EQ(0, set_initiator(9, KISCSI_PUBLIC, "ignored", ""));
    EXPECT_EQ(0, assign_dev(t, 1, 0, 0x402));
    EXPECT_EQ(-EEXIST, assign_dev(t, 2, 0, 0x402));  // LUN 0 is taken by another device
    EXPECT_EQ(-ENOENT, assign_dev("iqn.2024-01.com.example:none", 1, 0, 0));
    EXPECT_EQ(0, access(ISCSI_ASSIGN_TARGET_TO_INITIATOR, "iqn.1994-05.com.host:a", t, KISCSI_STATIONARY));
    EXPECT_EQ(0, access(ISCSI_ASSIGN_TARGET_TO_INITIATOR, "", t, KISCSI_PUBLIC));

    kiscsi_config c;
    ASSERT_EQ(0, kiscsi_load(&c));
    ASSERT_EQ(1u, c.targets.size());
    EXPECT_EQ(7, c.targets[0].client_id);
    ASSERT_EQ(2u, c.initiators.size());
    EXPECT_EQ("", c.initiators[1].name);
    ASSERT_EQ(1u, c.luns.size());
    EXPECT_EQ(0x402, c.luns[0].attribute);
    EXPECT_EQ(2u, c.access.size());

    uint8_t wrong_len[100] = {};
    EXPECT_EQ(-EINVAL, kiscsi_apply(ISCSI_REMOVE_TARGET, wrong_len, sizeof wrong_len));
    EXPECT_EQ(-ENOTTY, kiscsi_apply(149, wrong_len, 8));
    uint8_t rm[224] = {};
    text(rm, t);
    EXPECT_EQ(0, kiscsi_apply(ISCSI_REMOVE_TARGET, rm, sizeof rm));
    ASSERT_EQ(0, kiscsi_load(&c));
    EXPECT_TRUE(c.targets.empty() && c.luns.empty() && c.access.empty());
    EXPECT_EQ(2u, c.initiators.size());
}

// Mobile records carry no initiator name: the commands name them by their whole user list.
TEST_F(kiscsi_store, MobileRecordsAreNamedByTheirUserLists) {
    const std::string t = "iqn.2024-01.com.example:t1";
    ASSERT_EQ(0, set_target(t, 7));
    ASSERT_EQ(0, set_initiator(9, KISCSI_MOBILE, "", "alice,bob"));
    ASSERT_EQ(0, set_initiator(10, KISCSI_MOBILE, "", "carol"));
    ASSERT_EQ(0, set_initiator(11, KISCSI_MOBILE, "", "carol"));  // the same record, replaced
    ASSERT_EQ(0, access(ISCSI_ASSIGN_TARGET_TO_INITIATOR, "alice,bob", t, KISCSI_MOBILE));
    kiscsi_config c;
    ASSERT_EQ(0, kiscsi_load(&c));
    ASSERT_EQ(2u, c.initiators.size());
    EXPECT_EQ(9, c.initiators[0].client_id);
    EXPECT_EQ(11, c.initiators[1].client_id);
    uint8_t rm[228] = {};
    text(rm, "alice,bob");
    store_le32(rm + 224, KISCSI_MOBILE);
    EXPECT_EQ(0, kiscsi_apply(ISCSI_REMOVE_INITIATOR, rm, sizeof rm));
    EXPECT_EQ(-ENOENT, kiscsi_apply(ISCSI_REMOVE_INITIATOR, rm, sizeof rm));
    ASSERT_EQ(0, kiscsi_load(&c));
    ASSERT_EQ(1u, c.initiators.size());
    EXPECT_EQ("carol", c.initiators[0].users);
    EXPECT_TRUE(c.access.empty());  // its assignments went with it
}

// The target's limits are settings of the store: the defaults until set, kept across every later
// command, and never below 1.
TEST_F(kiscsi_store, LimitsAreSettingsThatLaterCommandsKeep) {
    kiscsi_config c;
    ASSERT_EQ(0, kiscsi_load(&c));
    EXPECT_EQ(KISCSI_DEFAULT_SESSIONS, c.max_sessions);
    EXPECT_EQ(KISCSI_DEFAULT_CONNECTIONS, c.max_connections);
    EXPECT_EQ(KISCSI_DEFAULT_LOGIN_TIMEOUT_S, c.login_timeout_s);
    EXPECT_EQ(-EINVAL, kiscsi_set_limits(0, 10, 5));
    EXPECT_EQ(-EINVAL, kiscsi_set_limits(10, 10, 0));
    ASSERT_EQ(0, kiscsi_set_limits(4, 9, 2));
    ASSERT_EQ(0, set_target("iqn.2024-01.com.example:t1", 7));
    ASSERT_EQ(0, kiscsi_set_portal("127.0.0.1", 3261));
    ASSERT_EQ(0, kiscsi_load(&c));
    EXPECT_EQ(4, c.max_sessions);
    EXPECT_EQ(9, c.max_connections);
    EXPECT_EQ(2, c.login_timeout_s);
    EXPECT_EQ(3261, c.port);
}

TEST_F(kiscsi_store, SecretsStayInAPrivateFile) {
    EXPECT_EQ(-EINVAL, kiscsi_set_secret("u1", "short"));
    ASSERT_EQ(0, kiscsi_set_secret("u1", "a secret with spaces"));
    ASSERT_EQ(0, kiscsi_set_secret("u2", "another-secret-x"));
    ASSERT_EQ(0, kiscsi_set_secret("u1", "replaced secret!"));
    std::string s;
    ASSERT_TRUE(kiscsi_get_secret("u1", &s));
    EXPECT_EQ("replaced secret!", s);
    EXPECT_FALSE(kiscsi_get_secret("u3", &s));
    struct stat st;
    ASSERT_EQ(0, stat((kiscsi_store_dir() + "/chap.secrets").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

}  // namespace
