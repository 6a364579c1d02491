// The store's command records, the PDU helpers, and the target in this process against a responder
// that plays the server on its devices.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "bv_byteorder.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "kbv_fixture.h"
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

// The CDB length comes from the group code: the changer's MOVE MEDIUM and READ ELEMENT STATUS are
// 12 bytes, READ POSITION 10.
TEST(kiscsi_pdu, CdbLengthsFollowTheGroupCode) {
    struct {
        uint8_t op;
        uint32_t len;
    } cases[] = {{0x00, 6}, {0x0A, 6}, {0x34, 10}, {0x5A, 10}, {0xA5, 12}, {0xB8, 12}, {0x88, 16}};
    for (auto &c : cases) {
        uint8_t cdb[16] = {c.op};
        EXPECT_EQ(c.len, kiscsi_cdb_len(cdb)) << int(c.op);
    }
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

// The target-module command records, as the configuration node takes them.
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

class kiscsi_store : public ::testing::Test {
  protected:
    BvTestSysroot root;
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

// ---- the target in this process ----

const std::string kT = "iqn.2024-01.test.order:t", kA = "iqn.1994-05.test.host:a";
constexpr uint32_t kNoTag = 0xFFFFFFFF;
constexpr uint32_t kDriveVid = 21, kChangerVid = 22;  // LUN 0 and LUN 1
const std::vector<uint8_t> kReadPos = {0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const std::vector<uint8_t> kTur = {0, 0, 0, 0, 0, 0};
std::vector<uint8_t> write6(uint32_t n) {
    return {0x0A, 0, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0};
}

struct Pdu {
    uint8_t bhs[48] = {};
    std::vector<uint8_t> data;
    uint8_t op() const { return bhs[0] & 0x3F; }
    uint32_t itt() const { return load_be32(bhs + 16); }
    // The end of a command: a SCSI Response, or Data-In with status.
    bool answer() const { return op() == 0x21 || (op() == 0x25 && (bhs[1] & 0x01)); }
};

// An initiator on one connection, logged in with one PDU straight to the full feature phase with
// InitialR2T and no immediate data: every byte of a write waits for an R2T.
class RawSession {
  public:
    ~RawSession() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    bool login(int port, uint8_t isid) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
        timeval tv{10, 0};  // a missing answer fails the test rather than hanging it
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        uint8_t b[48] = {0x43, 0x80 | 1 << 2 | 3};
        b[8] = 0x80;
        b[13] = isid;
        store_be32(b + 16, itt++);
        store_be32(b + 24, cmdsn);
        kiscsi_kv kv;
        for (auto [k, v] : {std::pair<const char *, std::string>{"InitiatorName", kA},
                            {"TargetName", kT},
                            {"SessionType", "Normal"},
                            {"InitialR2T", "Yes"},
                            {"ImmediateData", "No"},
                            {"HeaderDigest", "None"},
                            {"DataDigest", "None"},
                            {"MaxRecvDataSegmentLength", "262144"}})
            kv.add(k, v);
        std::vector<uint8_t> d = kv.bytes();
        Pdu r;
        return send(b, d.data(), uint32_t(d.size())) && read(&r) && r.op() == 0x23 && r.bhs[36] == 0 &&
               (r.bhs[1] & 0x83) == 0x83;
    }
    uint32_t command(int lun, const std::vector<uint8_t> &cdb, char dir, uint32_t expected) {
        uint8_t b[48] = {0x01, uint8_t(0x81 | (dir == 'r' ? 0x40 : 0) | (dir == 'w' ? 0x20 : 0))};
        memcpy(b + 8, kiscsi_lun_bytes(lun).data(), 8);
        store_be32(b + 16, itt);
        store_be32(b + 20, expected);
        store_be32(b + 24, cmdsn++);
        memcpy(b + 32, cdb.data(), cdb.size());
        EXPECT_TRUE(send(b, nullptr, 0));
        return itt++;
    }
    void data_out(uint32_t to, uint32_t ttt, uint32_t n) {
        std::vector<uint8_t> d(n, 0x5A);
        uint8_t b[48] = {0x05, 0x80};
        store_be32(b + 16, to);
        store_be32(b + 20, ttt);
        EXPECT_TRUE(send(b, d.data(), n));
    }
    uint32_t task_mgmt(uint8_t fn, int lun, uint32_t ref) {
        uint8_t b[48] = {0x42, uint8_t(0x80 | fn)};
        memcpy(b + 8, kiscsi_lun_bytes(lun).data(), 8);
        store_be32(b + 16, itt);
        store_be32(b + 20, ref);
        store_be32(b + 24, cmdsn);
        EXPECT_TRUE(send(b, nullptr, 0));
        return itt++;
    }
    bool read(Pdu *p) { return fd >= 0 && kiscsi_read_pdu(fd, &params, p->bhs, &p->data, 1u << 20) == 0; }
    // PDUs until one for tag of opcode op (kept, with all before it).
    bool until(uint32_t tag, uint8_t op, std::vector<Pdu> *seen) {
        for (Pdu p; read(&p);) {
            seen->push_back(p);
            if (p.itt() == tag && p.op() == op) return true;
            p = Pdu();
        }
        return false;
    }

  private:
    bool send(uint8_t *b, const void *d, uint32_t n) { return kiscsi_write_pdu(fd, &params, b, d, n) == 0; }
    int fd = -1;
    kiscsi_params params;
    uint32_t cmdsn = 1, itt = 1;
};

uint32_t ttt_of(const std::vector<Pdu> &seen, uint32_t tag) {
    for (auto &p : seen)
        if (p.op() == 0x31 && p.itt() == tag) return load_be32(p.bhs + 20);
    ADD_FAILURE() << "no R2T for " << tag;
    return kNoTag;
}

// The target serving a drive (LUN 0) and a changer (LUN 1) to initiator kA; the responder attaches
// and answers INQUIRY at once but holds every other command until the test lets it go.
class kiscsi_order : public KbvFixture {
  protected:
    struct Exec {
        uint32_t vid;
        std::string what;  // opcode/transfer length/CDB length, as the server got them
        brevan_post_it_req post;
    };
    std::mutex mu;
    std::vector<Exec> execs;
    size_t released = 0;
    std::thread responder;
    std::atomic<bool> stop{false};
    RawSession s;
    int port = 0;

    void SetUp() override {
        KbvFixture::SetUp();
        start();
        ASSERT_TRUE(kbv_test_set("fetch_wake_ms", "20"));
        responder = std::thread([this] {
            while (!stop) {
                int err = 0;
                for (auto &r : fetch(KBV_UPCALL_STANDING_BUFFER, &err)) handle(r);
                if (err == ESHUTDOWN) break;
            }
        });
        port = bvtest_free_tcp_port();
        ASSERT_GT(port, 0);
        ASSERT_EQ(0, kiscsi_set_portal("127.0.0.1", port));
        ASSERT_EQ(0, set_target(kT, 7));
        ASSERT_EQ(0, set_initiator(7, KISCSI_STATIONARY, kA, ""));
        ASSERT_EQ(0, assign_dev(kT, kDriveVid, 0, lun_attribute()));
        ASSERT_EQ(0, assign_dev(kT, kChangerVid, 1, lun_attribute()));
        ASSERT_EQ(0, access(ISCSI_ASSIGN_TARGET_TO_INITIATOR, kA, kT, KISCSI_STATIONARY));
        ASSERT_EQ(0, kiscsi_target_start());
        ASSERT_TRUE(bvtest_eventually([&] { return kiscsi_target_counters().listening_port == port; }));
        ASSERT_TRUE(s.login(port, 1));
    }
    void TearDown() override {
        s.close();
        // Sessions end once the server has answered what they handed on.
        EXPECT_TRUE(bvtest_eventually([&] {
            release();
            return kiscsi_target_counters().sessions == 0;
        }));
        kiscsi_target_stop();
        stop = true;
        if (responder.joinable()) responder.join();
        KbvFixture::TearDown();
    }

    virtual int lun_attribute() const { return 2; }
    void handle(KbvRec &r) {
        switch (r.type()) {
            case UP_ATTACH: {  // the device id is the handle; exclusive use as the server grants it
                const auto &a = r.body<BREVAN_VDEV_ATTACH_UPCALL_STRUCT>();
                std::lock_guard<std::mutex> l(mu);
                if ((a.attach_mode & 0x400) && holders[a.vdev_id] > 0) {
                    answer(r.hdr().reqnum, -16);
                    break;
                }
                ++holders[a.vdev_id];
                answer(r.hdr().reqnum, int32_t(a.vdev_id));
                break;
            }
            case UP_DETACH:
            case UP_DETACH_QUIET: {
                std::lock_guard<std::mutex> l(mu);
                --holders[uint32_t(r.body<BREVAN_VDEV_DETACH_UPCALL_STRUCT>().attach_handle)];
                answer(r.hdr().reqnum, 0);
                break;
            }
            case UP_DETACH_ALL:
                answer(r.hdr().reqnum, 0);
                break;
            case UP_EXEC: {
                const auto &b = r.body<BREVAN_VDEV_EXEC_UPCALL_STRUCT>();
                Exec e{uint32_t(b.attach_handle), "", {}};
                char what[32];
                snprintf(what, sizeof what, "%02X/%u/%u", b.command[0], b.s_KernBufDescr.buflen, b.cmdlen);
                e.what = what;
                e.post.user_post = b.user_post;
                e.post.kern_idres = b.kern_idres;
                e.post.user_vdevres.attach_handle = b.attach_handle;
                if (b.s_KernBufDescr.is_datain) {
                    e.post.user_vdevres.bufdescr =
                        flat(zeros, std::min<uint32_t>(b.s_KernBufDescr.buflen, sizeof zeros), true);
                    e.post.user_vdevres.actual_length = e.post.user_vdevres.bufdescr.buflen;
                }
                if (b.command[0] == 0x12) {  // the target learns the device type at attach
                    inquiry[0] = b.attach_handle == int(kDriveVid) ? 1 : 8;
                    e.post.user_vdevres.bufdescr = flat(inquiry, sizeof inquiry, true);
                    e.post.user_vdevres.actual_length = sizeof inquiry;
                    EXPECT_EQ(0, io(POST_IT_IOCTL, &e.post));
                    break;
                }
                std::lock_guard<std::mutex> l(mu);
                execs.push_back(e);
                break;
            }
            default:
                break;
        }
    }
    // Completes, GOOD, every command the server holds.
    void release() {
        std::lock_guard<std::mutex> l(mu);
        for (; released < execs.size(); ++released) EXPECT_EQ(0, io(POST_IT_IOCTL, &execs[released].post));
    }
    // What reached the server for a device, in order.
    std::vector<std::string> reached(uint32_t vid) {
        std::lock_guard<std::mutex> l(mu);
        std::vector<std::string> v;
        for (auto &e : execs)
            if (e.vid == vid) v.push_back(e.what);
        return v;
    }
    bool reaches(uint32_t vid, const std::vector<std::string> &want) {
        return bvtest_eventually([&] { return reached(vid).size() >= want.size(); }, 5000, 1) &&
               reached(vid) == want;
    }
    uint8_t zeros[512] = {};
    uint8_t inquiry[36] = {};  // the responder's own
    std::map<uint32_t, int> holders;  // attachments of each device (mu)
};

// The same target with both LUNs assigned for exclusive use (0x402).
class kiscsi_exclusive : public kiscsi_order {
  protected:
    int lun_attribute() const override { return 0x402; }
};

// A later write whose data came first, and a READ POSITION behind both, wait for the first write's
// data; the other LUN is not held up. READ ELEMENT STATUS reaches the changer as a 12-byte CDB.
TEST_F(kiscsi_order, EachLunsCommandsReachTheServerInTheOrderTheyCame) {
    uint32_t w1 = s.command(0, write6(4096), 'w', 4096);
    uint32_t w2 = s.command(0, write6(512), 'w', 512);
    uint32_t rp = s.command(0, kReadPos, 'r', 20);
    std::vector<Pdu> seen;
    ASSERT_TRUE(s.until(w2, 0x31, &seen));  // both R2Ts, in the order the writes came
    s.data_out(w2, ttt_of(seen, w2), 512);
    uint32_t res = s.command(1, {0xB8, 0x10, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, 'r', 256);
    // The changer's command came after the second write's data: had that write or the READ
    // POSITION gone to the server, they would have been there first.
    EXPECT_TRUE(reaches(kChangerVid, {"B8/256/12"}));
    EXPECT_EQ(std::vector<std::string>{}, reached(kDriveVid));
    s.data_out(w1, ttt_of(seen, w1), 4096);
    EXPECT_TRUE(reaches(kDriveVid, {"0A/4096/6", "0A/512/6", "34/20/10"}));
    release();
    uint32_t last = s.command(0, kTur, 0, 0);
    EXPECT_TRUE(reaches(kDriveVid, {"0A/4096/6", "0A/512/6", "34/20/10", "00/0/6"}));
    release();
    ASSERT_TRUE(s.until(last, 0x21, &seen));
    std::map<uint32_t, int> answers;
    for (auto &p : seen)
        if (p.answer()) answers[p.itt()] = p.bhs[3];
    EXPECT_EQ((std::map<uint32_t, int>{{w1, 0}, {w2, 0}, {rp, 0}, {res, 0}, {last, 0}}), answers);
}

// A command aborted while it waits its turn never reaches the server and is not answered, and what
// came after it goes on; so does what waited behind an aborted write.
TEST_F(kiscsi_order, AbortedCommandsThatWaitedNeverReachTheServer) {
    enum { WRITE, READ_POSITION, NONE };
    struct {
        const char *what;
        uint8_t fn;  // 1 ABORT TASK, 2 ABORT TASK SET
        int ref;
        std::vector<std::string> reach;
    } cases[] = {
        {"the waiting READ POSITION", 1, READ_POSITION, {"0A/4096/6", "00/0/6"}},
        {"the write it waits for", 1, WRITE, {"34/20/10", "00/0/6"}},
        {"the task set", 2, NONE, {"00/0/6"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> l(mu);
            execs.clear();
            released = 0;
        }
        uint32_t w = s.command(0, write6(4096), 'w', 4096);
        uint32_t rp = s.command(0, kReadPos, 'r', 20);
        std::vector<Pdu> seen;
        ASSERT_TRUE(s.until(w, 0x31, &seen));
        uint32_t ref = c.ref == WRITE ? w : c.ref == READ_POSITION ? rp : kNoTag;
        uint32_t tm = s.task_mgmt(c.fn, 0, ref);
        ASSERT_TRUE(s.until(tm, 0x22, &seen));
        EXPECT_EQ(0, seen.back().bhs[2]);      // function complete
        s.data_out(w, ttt_of(seen, w), 4096);  // an aborted write's data is dropped quietly
        uint32_t last = s.command(0, kTur, 0, 0);
        EXPECT_TRUE(reaches(kDriveVid, c.reach));
        release();
        ASSERT_TRUE(s.until(last, 0x21, &seen));
        std::set<uint32_t> answered;
        for (auto &p : seen)
            if (p.answer()) answered.insert(p.itt());
        std::set<uint32_t> want = {last};
        if (c.ref == READ_POSITION) want.insert(w);
        if (c.ref == WRITE) want.insert(rp);
        EXPECT_EQ(want, answered);
    }
}

// The session is reinstated (a new login of the same initiator port) while a write waits for its
// data and a command waits behind it: neither reaches the server.
TEST_F(kiscsi_order, AReinstatedSessionsWaitingCommandsAreDropped) {
    uint32_t w = s.command(0, write6(4096), 'w', 4096);
    s.command(0, kReadPos, 'r', 20);
    std::vector<Pdu> seen;
    ASSERT_TRUE(s.until(w, 0x31, &seen));
    RawSession again;
    ASSERT_TRUE(again.login(port, 1));
    Pdu p;
    EXPECT_FALSE(s.read(&p));  // the earlier session was closed
    uint32_t tur = again.command(0, kTur, 0, 0);
    EXPECT_TRUE(reaches(kDriveVid, {"00/0/6"}));
    release();
    ASSERT_TRUE(again.until(tur, 0x21, &seen));
    EXPECT_EQ(0, seen.back().bhs[3]);
}

// A peer holding far more idle connections than the portal takes keeps no host from logging in: the
// connections still logging in are held to half the portal's cap, and the oldest of them gives way to
// each new one, so the one that logs in is never refused.
TEST_F(kiscsi_order, IdleConnectionsGiveWayToAHostThatLogsIn) {
    constexpr int kIdle = 250, kPrelogin = KISCSI_DEFAULT_CONNECTIONS / 2;
    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a)) << strerror(errno);
        idle.push_back(fd);
    }
    // Which of them the target has closed (an end of file or a reset).
    auto closed = [&] {
        std::vector<int> gone;
        for (int i = 0; i < kIdle; ++i) {
            pollfd p{idle[size_t(i)], POLLIN, 0};
            char b;
            if (poll(&p, 1, 0) == 1 && recv(idle[size_t(i)], &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
                gone.push_back(i);
        }
        return gone;
    };
    std::vector<int> oldest;
    for (int i = 0; i < kIdle - kPrelogin; ++i) oldest.push_back(i);
    EXPECT_TRUE(bvtest_eventually([&] { return closed() == oldest; }, 10000, 5));
    RawSession host;
    EXPECT_TRUE(host.login(port, 2));
    // It took the place of the oldest connection still logging in; the session before the flood stays.
    oldest.push_back(kIdle - kPrelogin);
    EXPECT_TRUE(bvtest_eventually([&] { return closed() == oldest; }, 10000, 5));
    uint32_t tur = host.command(0, kTur, 0, 0), tur1 = s.command(0, kTur, 0, 0);
    EXPECT_TRUE(bvtest_eventually([&] {
        release();
        return reached(kDriveVid).size() == 2;
    }));
    std::vector<Pdu> seen;
    EXPECT_TRUE(host.until(tur, 0x21, &seen));
    EXPECT_TRUE(s.until(tur1, 0x21, &seen));
    for (int fd : idle) ::close(fd);
}

// A second session of the host (another ISID) to LUNs that the first session holds for exclusive
// use: REPORT LUNS names them, their commands end in RESERVATION CONFLICT (never 5/25h, which a host
// takes for a LUN that is not there), and once the holder has gone the next command is served.
TEST_F(kiscsi_exclusive, ASecondSessionGetsAReservationConflictUntilTheHolderGoes) {
    // The first session attaches its LUNs after its login answer: it holds them before the second
    // one logs in.
    ASSERT_TRUE(bvtest_eventually([&] {
        std::lock_guard<std::mutex> l(mu);
        return holders[kDriveVid] == 1 && holders[kChangerVid] == 1;
    }));
    RawSession two;
    ASSERT_TRUE(two.login(port, 2));
    std::vector<Pdu> seen;
    uint32_t rl = two.command(0, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}, 'r', 4096);
    ASSERT_TRUE(two.until(rl, 0x25, &seen));
    ASSERT_GE(seen.back().data.size(), 24u);
    EXPECT_EQ(16u, load_be32(seen.back().data.data())) << "both LUNs";
    for (int lun : {0, 1}) {
        uint32_t tur = two.command(lun, kTur, 0, 0);
        ASSERT_TRUE(two.until(tur, 0x21, &seen));
        EXPECT_EQ(0x18, seen.back().bhs[3]) << "LUN " << lun;
    }
    EXPECT_EQ(std::vector<std::string>{}, reached(kDriveVid));
    s.close();
    ASSERT_TRUE(bvtest_eventually([&] { return kiscsi_target_counters().sessions == 1; }));
    uint32_t tur = two.command(0, kTur, 0, 0);
    EXPECT_TRUE(bvtest_eventually([&] {
        release();
        return reached(kDriveVid).size() == 1;
    }));
    ASSERT_TRUE(two.until(tur, 0x21, &seen));
    EXPECT_EQ(0, seen.back().bhs[3]);
}

}  // namespace
