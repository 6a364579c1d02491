// The core client's two roads on a test root: management commands against the recording core (its
// journal holds every record's bytes), configuration-node requests against the node stand-in (its
// journal holds every open and request), the descriptor convention and the target-port queries.
#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <linux/ioctl.h>
#include <unistd.h>

#include "brevan_mgt_records.h"
#include "bv_byteorder.h"
#include "bv_clock.h"
#include "bvntrace.h"
#include "coreclient.h"
#include "fake_core.h"
#include "kbv_abi.h"
#include "kbv_conf.h"
#include "kbv_node.h"
#include "mgr_testroot.h"
#include "resgate.h"
#include "resgate_settings.h"

namespace {

// Little-endian words as a record's bytes.
std::vector<uint8_t> words(std::initializer_list<int32_t> w) {
    // Each value takes four bytes, low byte first: words({1, 10000, 0, 0}) gives 16 bytes
    // beginning 01 00 00 00 10 27 00 00. The tables below can therefore list a record as numbers
    // and still compare it byte for byte with the journal.
    std::vector<uint8_t> b(4 * w.size());
    size_t i = 0;
    for (int32_t v : w) store_le32(&b[4 * i++], uint32_t(v));
    return b;
}

// The total includes the "." and ".." entries and the descriptor opendir itself holds, so the
// number means nothing alone. Only the difference between two calls shows a descriptor left open.
int open_descriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Code 36 fails for one id type while fail_id_type holds it (-1: never).
std::atomic<int> fail_id_type{-1};
// Plays the core for code 36: the record is copied out of the raw message buffer before its
// id_type is read. The answer is a negative errno, which the journal keeps as the command's
// result.
int id_range_model(ioctllib_msg *msg) {
    ioctl_failover_id_range r;
    memcpy(&r, msg->buffer, sizeof r);
    return r.id_type == fail_id_type ? -EIO : 0;
}

class resgate_core : public MgrTest {
  protected:
    void SetUp() override {
        MgrTest::SetUp();
        // The static makes the registration run once per process, in the first test's SetUp. Later
        // tests only check the remembered outcome.
        static bool registered = fake_core_register(BREVAN_FAILOVER_ID_RANGE, id_range_model) == 0;
        ASSERT_TRUE(registered);
        // The variable outlives a test, so a value set by the id range test must not reach the
        // next one.
        fail_id_type = -1;
        ASSERT_EQ(0, fake_core_start());
        ASSERT_EQ(0, kbvconf_journal_clear());
    }
    // Undoes SetUp in reverse: the core stops before the base fixture tears its own part down. The
    // debug level is a process-wide variable that one test raises to 2, so it goes back to 0 here.
    void TearDown() override {
        fake_core_stop();
        resgateDebugLevel = 0;
        MgrTest::TearDown();
    }
    // Reading also clears, so a call returns just the commands since the previous call, and a call
    // whose result is ignored throws earlier entries away. The checks are EXPECT because gtest's
    // ASSERT macros cannot be used in a function that returns a value.
    std::vector<fake_core_jrec> commands() {
        std::vector<fake_core_jrec> j;
        EXPECT_EQ(0, fake_core_journal_read(&j));
        EXPECT_EQ(0, fake_core_journal_clear());
        return j;
    }
    // The same read-and-clear for the node's journal, which holds opens as well as requests. A
    // call that opens the node for itself therefore shows up as two entries.
    std::vector<kbvconf_jrec> requests() {
        std::vector<kbvconf_jrec> j;
        EXPECT_EQ(0, kbvconf_journal_read(&j));
        EXPECT_EQ(0, kbvconf_journal_clear());
        return j;
    }
    static size_t count(const std::vector<kbvconf_jrec> &j, const char *kind) {
        size_t n = 0;
        for (const kbvconf_jrec &r : j) n += r.kind == kind;
        return n;
    }
    std::string trace() { return bvtest_read_file(tlog_path()); }
};

// The word 0xE0100144 splits into number 0x44 = 68, a 14-bit size field of 0x2010 = 8208 and a
// type byte of 1. The type byte supplies the length's upper bits: 1 x 16384 + 8208 = 24592. In
// 0x408C0066 the type byte is 0, the number 0x66 = 102 and the size 0x8C = 140.
TEST_F(resgate_core, QsIoctlSendsTheRequestAsAManagementCommand) {
    // Long records fold their length over the type byte; the record travels unchanged.
    std::vector<uint8_t> big(24592);
    // Multiplying by the odd 7 gives 256 different byte values before the pattern repeats, so a
    // piece shifted by fewer than 256 bytes would not compare equal.
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7 + 3);
    std::vector<uint8_t> assign(140, 0x5A);
    EXPECT_EQ(0, qs_ioctl(-1, 0xE0100144UL, big.data()));
    EXPECT_EQ(0, fake_core_rule("code 102: -5"));
    // Neither -1 above nor 12345 here is a descriptor the test opened; the command must reach the
    // core regardless. The core's -5 comes back as the result, with errno holding the positive 5.
    EXPECT_EQ(-5, qs_ioctl(12345, 0x408C0066UL, assign.data()));
    EXPECT_EQ(EIO, errno);
    auto j = commands();
    ASSERT_EQ(2u, j.size());
    EXPECT_EQ(68, j[0].code);
    EXPECT_EQ(24592, j[0].len);
    EXPECT_EQ(big, j[0].sent_bytes);
    EXPECT_EQ(102, j[1].code);
    EXPECT_EQ(140, j[1].len);
    EXPECT_EQ(assign, j[1].sent_bytes);
    EXPECT_EQ(-5, j[1].result);
    // Nothing went to the node.
    EXPECT_TRUE(requests().empty());
}

TEST_F(resgate_core, IdRangesOfTheConfiguration) {
    // Record words are low end, high end, id type and action. The expected low end is (next - 1) /
    // 10000 x 10000 + 1 in integer division: next 10000 gives 9999 / 10000 = 0 and so 1..10000,
    // while next 10001 gives 10001..20000. A next id of 0 makes -1 / 10000, which truncates to 0
    // and still gives the first block.
    struct Case {
        int next_vdev, next_client, action;
        std::vector<uint8_t> vdevs, clients;
    } cases[] = {
        {1, 2, 0, words({1, 10000, 0, 0}), words({1, 10000, 1, 0})},
        {10000, 10000, 0, words({1, 10000, 0, 0}), words({1, 10000, 1, 0})},
        {10001, 20001, 0, words({10001, 20000, 0, 0}), words({20001, 30000, 1, 0})},
        {0, 1, 1, words({1, 10000, 0, 1}), words({1, 10000, 1, 1})},
        {999999, 30000, 1, words({990001, 1000000, 0, 1}), words({20001, 30000, 1, 1})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.next_vdev);
        Tessel t{};
        t.nextVirtualDevId = c.next_vdev;
        t.nextClientId = c.next_client;
        // Action 1 picks the removing call and 0 the adding one. The 77 must appear nowhere in the
        // records, since that argument plays no part.
        EXPECT_EQ(0, (c.action ? removeResourceIDRange : addResourceIDRange)(&t, 77));
        auto j = commands();
        ASSERT_EQ(2u, j.size());
        for (const fake_core_jrec &r : j) {
            EXPECT_EQ(36, r.code);
            EXPECT_EQ(16, r.len);
        }
        // The order is part of the check: the virtual devices' range is sent first, the clients'
        // second.
        EXPECT_EQ(c.vdevs, j[0].sent_bytes);
        EXPECT_EQ(c.clients, j[1].sent_bytes);
    }

    // A failing command does not keep the other from being sent.
    Tessel t{};
    t.nextVirtualDevId = 5;
    t.nextClientId = 5;
    // Each id type fails once in turn. Both commands must be journalled either way, with -EIO only
    // on the chosen one, and the two results fold into a single -36.
    for (int failing : {0, 1}) {
        fail_id_type = failing;
        EXPECT_EQ(-36, addResourceIDRange(&t, 0));
        auto j = commands();
        ASSERT_EQ(2u, j.size());
        EXPECT_EQ(failing == 0 ? -EIO : 0, j[0].result);
        EXPECT_EQ(failing == 1 ? -EIO : 0, j[1].result);
    }
    EXPECT_NE(std::string::npos, trace().find("resgate resgate:send:")) << trace();
    EXPECT_NE(std::string::npos, trace().find("ioctl failover-id-range errno = 5"));
    // With a null configuration there is no id to compute from, so -1 comes back and the journal
    // stays empty, as the last check shows.
    EXPECT_EQ(-1, addResourceIDRange(nullptr, 0));
    EXPECT_EQ(-1, modifyResourceIDRanges(nullptr, 0, 1));
    EXPECT_TRUE(commands().empty());
}

TEST_F(resgate_core, ServerWideSettingsSendTheirRecords) {
    BvTestClock clock;  // write_primary_umap stamps the record with the wall clock
    Tessel t{};
    t.snmpTrapLevel = 3;
    // One row per setting: the call, its code, the exact record, and the value and trace text
    // expected when the core refuses. A flag of 5 must be sent as 1. The umap row expects -5, the
    // core's own result, where the others have a fixed value; its third word is the test clock's
    // time.
    struct Case {
        const char *name;
        std::function<int()> call;
        int code;
        std::vector<uint8_t> record;
        int failure;
        const char *text;
    } cases[] = {
        {"failover 5", [] { return _setIOFailoverConfig(5); }, 37, words({1}), -37,
         "ioctl is-failover errno = 5"},
        {"failover 0", [] { return _setIOFailoverConfig(0); }, 37, words({0}), -37,
         "ioctl is-failover errno = 5"},
        {"xml loaded", [] { return notifyXMLLoaded(); }, 35, words({1}), -35, "ioctl xml-loaded errno = 5"},
        {"snapshot", [] { return setSnapshotOptions(480, 1); }, 41, words({480, 1}), -41,
         "ioctl set-server-options errno = 5"},
        {"snmp", [&] { return setSNMPTrapLevel(&t); }, 18, words({3}), -18, "ioctl snmp_level errno = 5"},
        {"mirror", [] { return _sync_mirror(7); }, 12, words({7}), int(0x80140402u), "ioctl errno = 5"},
        {"umap", [] { return write_primary_umap(-1, 9, BREVAN_SYNC_REPLICATION); }, 61,
         words({34, 9, 1700000000, 0, 0, 0}), -5, "ioctl errno = 5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every call runs twice. This first run, with no rule set, must answer 0 and leave exactly
        // one command of the right code, length and bytes.
        EXPECT_EQ(0, c.call());
        auto j = commands();
        ASSERT_EQ(1u, j.size());
        EXPECT_EQ(c.code, j[0].code);
        EXPECT_EQ(int(c.record.size()), j[0].len);
        EXPECT_EQ(c.record, j[0].sent_bytes);

        // The core refuses: the operation's own value and text.
        ASSERT_EQ(0, fake_core_rule("code " + std::to_string(c.code) + ": -5"));
        EXPECT_EQ(c.failure, c.call());
        EXPECT_NE(std::string::npos, trace().find(c.text)) << trace();
        // Restarting the core drops the rule just added, so it cannot affect a later row that uses
        // the same code, as the two failover rows do.
        fake_core_stop();
        ASSERT_EQ(0, fake_core_start());
        // Throws away what the refused call left in the journal; otherwise the next row would not
        // find exactly one command.
        commands();
    }
    EXPECT_EQ(-1, setSNMPTrapLevel(nullptr));
    EXPECT_TRUE(commands().empty());

    // The snapshot options are traced before sending, from level 2.
    EXPECT_EQ(std::string::npos, trace().find("set_server_options 480 1"));
    // The same call as in the table, now at level 2, must leave the line whose absence was just
    // checked at the default level. TearDown lowers the level again.
    resgateDebugLevel = 2;
    EXPECT_EQ(0, setSnapshotOptions(480, 1));
    EXPECT_NE(std::string::npos, trace().find("resgate resgate:setSnapshotOptions:")) << trace();
    EXPECT_NE(std::string::npos, trace().find("set_server_options 480 1"));
}

TEST_F(resgate_core, ParameterLinesReachTheNode) {
    // A 36-byte page: one line of 72 hex digits, its length in the request word.
    std::string hex;
    // The bytes run from 0x10 to 0x33, all different, so a swapped or repeated digit pair would
    // show in the comparison.
    for (int i = 0; i < 36; ++i) hex += bvtest_hex(std::string(1, char(0x10 + i)));
    int before = open_descriptors();
    // With -1 the call opens the node for itself and must close it again, which the equal
    // descriptor counts around it prove.
    EXPECT_EQ(0, ioSetInquiry(5, -1, hex.c_str(), -1));
    EXPECT_EQ(before, open_descriptors());
    std::string line = "inqdata 5 -1 " + hex;
    auto j = requests();
    ASSERT_EQ(2u, j.size());
    EXPECT_EQ("open", j[0].kind);
    EXPECT_EQ(O_RDWR, j[0].flags & O_ACCMODE);
    EXPECT_EQ("ioctl", j[1].kind);
    EXPECT_EQ(31u, j[1].nr);
    EXPECT_EQ(unsigned(KBV_DIR_WRITE), j[1].dir);
    EXPECT_EQ(line.size(), j[1].len);
    // "inqdata 5 -1 " has 13 characters, and 72 digits make 85 = 0x55. With the write direction in
    // the top bits, type 0 and number 31 = 0x1F, the word is 0x4055001F.
    EXPECT_EQ(0x4055001FUL, j[1].word);
    EXPECT_EQ(std::vector<uint8_t>(line.begin(), line.end()), j[1].sent_bytes);
    EXPECT_EQ(0, j[1].result);

    // Each line the client builds, and the word the kernel's header gives it.
    ReplicationTuning tuning{};
    // In flight: 1000 x 131072 x 100 / 100 x 10 / 1000 x 1.2 = 1572864 bytes. Twice that over
    // 65536 is 48, and because windowUnit is also 65536 the window comes out as 48 too.
    tuning.linkSpeed = const_cast<char *>("1000");
    tuning.linkLatency = 10;
    tuning.linkUsage = 100;
    tuning.windowUnit = 65536;
    // Together with the two smallest 32-bit numbers this makes the longest legal line: 8 + 11 + 1
    // + 11 + 1 + 510 = 542 characters, exactly PARAMETER_LINE_MAX.
    std::string page255(510, 'e');
    struct Case {
        std::function<int(int)> call;
        std::string line;
    } cases[] = {
        {[](int fd) { return ioSetInquiry(5, -1, "", fd); }, "inqdata 5 -1"},
        {[](int fd) { return ioSetInquiry(7, 0x83, nullptr, fd); }, "inqdata 7 131"},
        {[&](int fd) { return ioSetInquiry(-2147483647 - 1, -2147483647 - 1, page255.c_str(), fd); },
         "inqdata -2147483648 -2147483648 " + page255},
        {[&](int fd) { return set_rep_cmdsout(&tuning, fd); }, "replication-cmdsout 48"},
        {[&](int fd) { return set_window_size(&tuning, fd); }, "window-size 48"},
        {[](int fd) { return ioSetParameter("mirror-sync-cmdsout 2", fd); }, "mirror-sync-cmdsout 2"},
    };
    int fd = bv_open(KBVCONF_DEVICE, O_RDWR);
    ASSERT_GE(fd, 0);
    // Drops the journal entry of the open just made, so the loop counts only what the calls under
    // test do.
    requests();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Given -1, a call makes its own open plus the request, two entries; given the caller's
        // descriptor, it makes the request alone. In both cases the request is the last entry.
        for (int given : {-1, fd}) {
            EXPECT_EQ(0, c.call(given));
            j = requests();
            ASSERT_EQ(given == -1 ? 2u : 1u, j.size());
            EXPECT_EQ(given == -1 ? 1u : 0u, count(j, "open"));
            const kbvconf_jrec &r = j.back();
            EXPECT_EQ(std::vector<uint8_t>(c.line.begin(), c.line.end()), r.sent_bytes);
            EXPECT_EQ(_IOC(_IOC_WRITE, 0, 31, c.line.size()), r.word);
        }
    }
    // The caller's descriptor is still open.
    uint8_t count_word[4] = {};
    // This request can succeed only on an open descriptor, so it shows that none of the calls
    // closed what they were lent.
    EXPECT_EQ(0, bv_ioctl(fd, KBVCONF_FC_PORT_COUNT_REQ, count_word));
    bv_close(fd);
    requests();

    // A refused line counts as sent; nothing is sent for a missing or overlong text or record.
    ASSERT_EQ(0, kbvconf_rule_add("request 31 errno EIO count 1"));
    // The rule refuses one request only. The answer is still 0, and the journal's open and request
    // show that the line did go out.
    EXPECT_EQ(0, ioSetParameter("window-size 9", -1));
    EXPECT_NE(std::string::npos, trace().find("ioctl errno = 5")) << trace();
    EXPECT_EQ(2u, requests().size());
    EXPECT_EQ(-1, ioSetParameter(nullptr, -1));
    EXPECT_NE(std::string::npos, trace().find("cmd=null"));
    EXPECT_EQ(-1, ioSetParameter("", -1));
    // 543 characters, one above the limit.
    EXPECT_EQ(-1, ioSetParameter(std::string(PARAMETER_LINE_MAX + 1, 'x').c_str(), -1));
    // The complete line would have 14 + 511 = 525 characters and fit PARAMETER_LINE_MAX, so what
    // stops it here is the separate limit of 510 on the hex text.
    EXPECT_EQ(-1, ioSetInquiry(5, 0x80, std::string(511, 'a').c_str(), -1));
    EXPECT_EQ(0, set_rep_cmdsout(nullptr, -1));
    EXPECT_EQ(0, set_window_size(nullptr, -1));
    EXPECT_TRUE(requests().empty());

    // The node unloaded: -1 after the open failed.
    unlink(root.sub("/dev/bvdev/kbvconf").c_str());
    // The open fails with errno 2, since the node's file was removed. Unlike a refused request
    // this is reported as -1, and set_rep_cmdsout passes it on.
    EXPECT_EQ(-1, ioSetParameter("window-size 9", -1));
    EXPECT_EQ(-1, set_rep_cmdsout(&tuning, -1));
    EXPECT_NE(std::string::npos, trace().find("open errno = 2")) << trace();
}

// "2100" and 12 zero-padded digits make 16 characters, and the 17th byte holds the NUL. Port 10,
// for example, is 210000e08b00000a.
std::string port_wwpn(int i) {
    char wwpn[17];
    snprintf(wwpn, sizeof wwpn, "2100%012llx", 0xe08b000000ull + unsigned(i));
    return wwpn;
}

// Target ports of the description: none, three, and two hundred, whose record of 16804 bytes folds
// its length over the type byte.
std::string with_ports(int n) {
    std::string ports;
    for (int i = 0; i < n; ++i) {
        char line[128];
        // Hosts count from 1; the state is 0 for even i and 3 for odd i, so neighbouring ports
        // differ in every field the test reads back.
        snprintf(line, sizeof line, "  <fcport host=\"%d\" state=\"%d\" wwpn=\"%s\"/>\n", i + 1,
                 i % 2 ? 3 : 0, port_wwpn(i).c_str());
        ports += line;
    }
    std::string xml = kMgrSan;
    // Each pass removes one fcport element of the template, with its "/>" and the character after
    // it, until find sees no more. The + 3 - p turns the end position into a length.
    for (size_t p; (p = xml.find("<fcport")) != std::string::npos;) xml.erase(p, xml.find("/>", p) + 3 - p);
    // The template must hold a disk line: inserting at npos would throw.
    xml.insert(xml.find("  <disk"), ports);
    return xml;
}

TEST_F(resgate_core, TargetPortQueries) {
    for (int n : {0, 3, 200}) {
        SCOPED_TRACE(n);
        lay_out(with_ports(n));
        requests();
        EXPECT_EQ(n, io_fc_get_target_num());
        // The -7 and the null pointer are markers: as long as they are still there, the call has
        // not written to the list.
        FCTargetPortList list{-7, nullptr};
        EXPECT_EQ(0, io_fc_get_target_info(&list));
        auto j = requests();
        if (n == 0) {
            EXPECT_EQ(-7, list.count);  // untouched
            EXPECT_EQ(nullptr, list.ports_val);
            // An open and a count request for io_fc_get_target_num, and the same again for the
            // list call, which stops once the count is 0. With ports, a further open and request
            // 105 make six.
            ASSERT_EQ(4u, j.size());  // the two count queries, each on its own open
        } else {
            ASSERT_EQ(n, list.count);
            for (int i = 0; i < n; ++i) {
                EXPECT_EQ(i + 1, list.ports_val[i].host);
                EXPECT_EQ(i % 2 ? 3 : 0, list.ports_val[i].state);
                EXPECT_EQ(port_wwpn(i), bvtest_hex(list.ports_val[i].wwpn, 8));
            }
            // The array belongs to the caller. It is freed before sm_io_fc_get_target_info fills
            // the same list again, and that second array is freed below.
            free(list.ports_val);
            ASSERT_EQ(6u, j.size());
            EXPECT_EQ(105u, j[5].nr);
            EXPECT_EQ(4u + 84u * n, j[5].len);
            // Four bytes and 84 for each port: 256 for three ports, 16804 for two hundred. The
            // latter is 16384 + 420, so the type byte tested below holds 1.
            EXPECT_EQ(kbv_req(KBV_DIR_RW, 105, 4 + 84 * n), j[5].word);
            if (n == 200) {
                EXPECT_EQ(1u, (j[5].word >> 8) & 0xFF);
            }
        }
        EXPECT_EQ(n == 0 ? 2u : 3u, count(j, "open"));
        // This variant answers 2 when ports were listed and 0 when there were none.
        EXPECT_EQ(n == 0 ? 0 : 2, sm_io_fc_get_target_info(&list));
        if (n) free(list.ports_val);
    }

    // The count query refused by the node's rules: -1, the list untouched and nothing else sent.
    lay_out(with_ports(3));
    // Without a count the rule holds until the rules are cleared, so it refuses the count query of
    // both calls below. Each leaves its open and the refused request, four entries in all.
    ASSERT_EQ(0, kbvconf_rule_add("request 104 errno EIO"));
    requests();
    FCTargetPortList list{-7, nullptr};
    EXPECT_EQ(-1, io_fc_get_target_info(&list));
    EXPECT_EQ(-7, list.count);
    EXPECT_EQ(-1, io_fc_get_target_num());
    auto j = requests();
    ASSERT_EQ(4u, j.size());
    EXPECT_EQ(-EIO, j[1].result);
    ASSERT_EQ(0, kbvconf_rules_clear());

    // The list request refused, busy or the list's open failing: the list's own results.
    ASSERT_EQ(0, kbvconf_rule_add("request 105 errno EIO count 1"));
    // Request 104 is not covered by the rule, so the count query passes and only the list request
    // fails, which has its own result. The busy node gives the same one.
    EXPECT_EQ(int(0x80310203u), io_fc_get_target_info(&list));
    kbv_conf_test_busy(105, 1);
    EXPECT_EQ(int(0x80310203u), io_fc_get_target_info(&list));
    ASSERT_EQ(0, kbvconf_rule_add("open errno ENOENT count 1"));
    EXPECT_EQ(-1, io_fc_get_target_info(&list));  // the count query's open
    // Checked after several kinds of failure in a row: none of them wrote to the list.
    EXPECT_EQ(-7, list.count);
    EXPECT_EQ(nullptr, list.ports_val);
    EXPECT_EQ(-1, io_fc_get_target_info(nullptr));
    requests();
    unlink(root.sub("/dev/bvdev/kbvconf").c_str());
    EXPECT_EQ(-1, io_fc_get_target_info(&list));
    // With the node gone the plain call answers -1, while this variant answers a code of its own.
    EXPECT_EQ(int(0x80310202u), sm_io_fc_get_target_info(&list));
}

}  // namespace
