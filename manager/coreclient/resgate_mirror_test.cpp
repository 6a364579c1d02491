// Mirrors, change maps, replication requests and policy, and the resynchronisation worker against the
// recording core and the configuration node's journal, on a private root.
#include <cerrno>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <chrono>
#include <thread>

#include "bv_clock.h"
#include "bv_hex.h"
#include "resgate_mirror.h"
#include "resgate_testkit.h"

namespace {


// Disk A carries the devices' primary data, disk B the mirrors and their change maps. The tests
// build a configuration from these fragments, call one client function, then compare the bytes the
// recording core or the configuration node noted. Rules planted beforehand make a chosen request
// fail, and the worker's tests also change the configuration files and the loaded devices while it
// runs.
const char kGuidA[] = "aaaa0001-0000-4000-8000-00000000000a", kGuidB[] = "bbbb0002-0000-4000-8000-00000000000b";

std::string pdevs() {
    return std::string("<PhysicalResource><PhysicalDevSection>") + "<PhysicalDev guid=\"" + kGuidA +
           "\" category=\"1\" adapter=\"1\" channel=\"0\" id=\"0\" lun=\"0\"/>" + "<PhysicalDev guid=\"" + kGuidB +
           "\" category=\"1\" adapter=\"1\" channel=\"0\" id=\"1\" lun=\"0\"/>" +
           "</PhysicalDevSection></PhysicalResource>";
}
// Sector bounds are inclusive, so 0 to 99 is 100 sectors. The isLast attribute is written only for
// the closing segment of a data set and left out otherwise.
std::string section(const char *guid, int first, int last, int seq, bool isLast) {
    return std::string("<PDevSection guid=\"") + guid + "\" firstSector=\"" + std::to_string(first) +
           "\" lastSector=\"" + std::to_string(last) + "\" seqNo=\"" + std::to_string(seq) + "\"" +
           (isLast ? " isLast=\"1\"" : "") + "/>";
}
// A device of 100 sectors on disk A; its mirror of two segments on disk B with a change map there.
std::string mirrored(int vid, const std::string &umapGuid = kGuidB, int type = 1) {
    // Kind 1 is the primary data set and kind 2 the mirror. The mirror's 100 to 149 and 300 to 349
    // add up to the primary's 100 sectors, and the change map's 8192 to 12287 is exactly
    // UMAP_SECTORS. Passing another umapGuid breaks the change map alone while the segments still
    // resolve.
    return "<VirtualDev id=\"" + std::to_string(vid) + "\" type=\"" + std::to_string(type) +
           "\" firstSector=\"0\" lastSector=\"99\"><LocalDataSet kind=\"1\">" + section(kGuidA, 0, 99, 1, true) +
           "</LocalDataSet><LocalDataSet kind=\"2\"><UmapSegment guid=\"" + umapGuid +
           "\" firstSector=\"8192\" lastSector=\"12287\"/>" + section(kGuidB, 100, 149, 1, false) +
           section(kGuidB, 300, 349, 2, true) + "</LocalDataSet></VirtualDev>";
}

class resgate_mirror : public ResgateCoreTest {
  protected:
    static W words(const std::vector<uint8_t> &b) { return le_words(b); }
    // This server's own configuration files, which the worker reads.
    void own_files(const std::string &body, const std::string &dynBody) {
        // The parsed configuration must be renamed to this node before it is written, because the
        // worker looks up its own server's files. The name is replaced by a strdup copy since
        // freeTessel releases it with the rest.
        char conf[512], node[256];
        ASSERT_NE(0, XMLGetConfFilename(conf, sizeof conf));
        ASSERT_EQ(0, getNodeName(node, sizeof node));
        own_dyn(dynBody);
        Tessel *t = qlnxml_test::parseTessel(body);
        ASSERT_NE(nullptr, t);
        free(t->name);
        t->name = strdup(node);
        ASSERT_EQ(0, writeTessel(conf, t));
        freeTessel(t);
    }
    // Replaces the whole dynamic file, so each call has to list the state of every device the test
    // still cares about. The worker's test calls it while the worker sleeps, so that the next poll
    // reads the new state.
    void own_dyn(const std::string &body) {
        char node[256];
        ASSERT_EQ(0, getNodeName(node, sizeof node));
        bvtest_write_file(root.sub("/usr/local/brevan/etc/") + node + "/brevan.dat",
                          std::string("<DynamicInfo name=\"") + node + "\"><SANResources>" + body +
                              "</SANResources></DynamicInfo>");
    }
    // Zero sectors means a mirror not yet started, a count below the device's size one under way,
    // and the full size (100 for the devices of mirrored) a finished one.
    static std::string synced(int vid, int sectors) {
        return "<VirtualDev id=\"" + std::to_string(vid) + "\"><MirrorStatus sectorsSynced=\"" +
               std::to_string(sectors) + "\"/></VirtualDev>";
    }
};

// Pins the order 11, 6, 29: ask whether the mirror is loaded, add all segments in a single
// request, then attach the change map.
TEST_F(resgate_mirror, TwoSegmentsGiveOneCodeSixThenTheMirrorsChangeMap) {
    auto t = parse(pdevs() + "<VirtualDevs>" + mirrored(8) + "</VirtualDevs>");
    EXPECT_EQ(0, addVDevMirror(t.get(), getVirtualDev(t.get(), 8), -1));
    auto j = journal();
    ASSERT_EQ(3u, j.size());
    EXPECT_EQ(11, j[0].code);
    EXPECT_EQ(23700, j[0].len);
    EXPECT_EQ(6, j[1].code);
    // 8 bytes of {vid, segment count} plus two entries of 32: a 16-byte GUID, then first and last
    // sector as 64-bit values. 8 + 2 * 32 = 72.
    ASSERT_EQ(72u, j[1].sent_bytes.size());
    uint8_t guidB[16];
    // The GUID travels in the order of its text, with no byte swapping of the leading groups.
    memcpy(guidB, "\xbb\xbb\x00\x02\x00\x00\x40\x00\x80\x00\x00\x00\x00\x00\x00\x0b", 16);
    const uint8_t *e = j[1].sent_bytes.data();
    EXPECT_EQ((W{8, 2}), words({e, e + 8}));
    EXPECT_EQ(0, memcmp(e + 8, guidB, 16));
    // Each 64-bit sector reads as two little-endian words, low half first, hence the zero after
    // 100 and after 149.
    EXPECT_EQ((W{100, 0, 149, 0}), words({e + 24, e + 40}));
    EXPECT_EQ(0, memcmp(e + 40, guidB, 16));
    EXPECT_EQ((W{300, 0, 349, 0}), words({e + 56, e + 72}));
    // The change map: 36 bytes ending at its first sector + 4095.
    EXPECT_EQ(29, j[2].code);
    // 4 bytes of VID, 16 of GUID and two 64-bit sectors make 36.
    ASSERT_EQ(36u, j[2].sent_bytes.size());
    EXPECT_EQ(0, memcmp(&j[2].sent_bytes[4], guidB, 16));
    EXPECT_EQ((W{8192, 0, 12287, 0}), words({j[2].sent_bytes.begin() + 20, j[2].sent_bytes.end()}));
}

TEST_F(resgate_mirror, LoadedMissingOrFailingMirrors) {
    // No PhysicalDev carries this GUID. Device 9 has only its change map there, device 10 its
    // mirror segment, so the two fail at different steps.
    const std::string gone = "cccc0003-0000-4000-8000-00000000000c";
    auto t = parse(pdevs() + "<VirtualDevs>" + mirrored(8) + mirrored(9, gone) +
                   R"(<VirtualDev id="10" type="1"><LocalDataSet kind="1">)" + section(kGuidA, 0, 9, 1, true) +
                   R"(</LocalDataSet><LocalDataSet kind="2">)" + section(gone.c_str(), 0, 9, 1, true) +
                   "</LocalDataSet></VirtualDev><VirtualDev id=\"11\" type=\"1\"/></VirtualDevs>");
    // No mirror: nothing sent.
    EXPECT_EQ(0, addVDevMirror(t.get(), getVirtualDev(t.get(), 11), -1));
    EXPECT_TRUE(codes().empty());
    // A segment on a disk the configuration lacks; a change map on one.
    EXPECT_EQ(-1, addVDevMirror(t.get(), getVirtualDev(t.get(), 10), -1));
    // Device 10 stops before code 6, so no partial mirror reaches the core. codes() returns what
    // was sent since the previous look, which is why the next expectation starts again at 11.
    EXPECT_EQ((W{11}), codes());
    EXPECT_EQ(-1, addVDevMirror(t.get(), getVirtualDev(t.get(), 9), -1));
    // Device 9's segments resolve, so code 6 goes out before the missing change-map disk is
    // noticed.
    EXPECT_EQ((W{11, 6}), codes());
    EXPECT_NE(std::string::npos, trace().find("MGT_ERROR: Physical device guid " + gone + " is missing. VID 9"));
    EXPECT_EQ(-6, addVDevMirror(nullptr, getVirtualDev(t.get(), 8), -1));

    // The mirror's change map fails: code 7 takes the mirror out again.
    ASSERT_EQ(0, fake_core_rule("code 29: -5"));
    // The undo is the fourth request, after 11, 6 and 29, and carries nothing but the VID.
    EXPECT_EQ(-29, addVDevMirror(t.get(), getVirtualDev(t.get(), 8), -1));
    auto j = journal();
    ASSERT_EQ(4u, j.size());
    EXPECT_EQ(7, j[3].code);
    EXPECT_EQ((W{8}), words(j[3].sent_bytes));
    // The rule for code 29 still stands but is not reached: a failed code 6 ends the call, and
    // with no mirror added there is no code 7 either.
    ASSERT_EQ(0, fake_core_rule("code 6: -5"));
    EXPECT_EQ(-6, addVDevMirror(t.get(), getVirtualDev(t.get(), 8), -1));
    EXPECT_EQ((W{11, 6}), codes());

    // Already loaded: only code 11.
    restart_core();
    // Code 11 succeeds and its answer holds a little-endian 1 at offset 8332, which isMirrorLoaded
    // takes as one mirror device. The restart before it dropped the failure rules planted above.
    ASSERT_EQ(0, fake_core_rule("code 11: 0 bytes 01000000 at 8332"));
    EXPECT_EQ(1, isMirrorLoaded(8, -1));
    EXPECT_EQ(0, addVDevMirror(t.get(), getVirtualDev(t.get(), 8), -1));
    // One code 11 from isMirrorLoaded and one from addVDevMirror, which stops there and adds
    // nothing twice.
    EXPECT_EQ((W{11, 11}), codes());
    restart_core();
    // A failed query gives the same 0 as a device without mirrors; only the trace, with the errno,
    // tells them apart.
    ASSERT_EQ(0, fake_core_rule("code 11: -22"));
    EXPECT_EQ(0, isMirrorLoaded(8, -1));
    EXPECT_NE(std::string::npos, trace().find("BREVAN_GET_VDEV_INFO, ioctl errno = 22"));
}

TEST_F(resgate_mirror, ChangeMapsAndBitCount) {
    auto t = parse(pdevs());
    PhysicalDev *a = getPhysicalDevByGuid(t.get(), kGuidA);
    UmapSegment seg{};
    // lastSector stays 0 on purpose: the request's end is computed from the first sector, 4096 +
    // 4095 = 8191, not taken from the segment.
    seg.firstSector = 4096;
    EXPECT_EQ(0, addVDevUmap(a, &seg, 8));
    auto j = journal();
    ASSERT_EQ(1u, j.size());
    EXPECT_EQ(19, j[0].code);
    EXPECT_EQ((W{4096, 0, 8191, 0}), words({j[0].sent_bytes.begin() + 20, j[0].sent_bytes.end()}));
    ASSERT_EQ(0, fake_core_rule("code 19: -5"));
    ASSERT_EQ(0, fake_core_rule("code 29: -5"));
    // Both calls meet errno 5, yet each answers its own negated code, so a caller can tell a
    // primary change map from a mirror's.
    EXPECT_EQ(-19, addVDevUmap(a, &seg, 8));
    EXPECT_EQ(-29, addVDevMirrorUmap(a, &seg, 8));
    EXPECT_NE(std::string::npos, trace().find("ioctl add-umap errno = 5"));

    // 39300000 is 0x3039 in little-endian order, 12345, placed in the fourth word of the record.
    ASSERT_EQ(0, fake_core_rule("code 40: 0 bytes 39300000 at 12"));
    EXPECT_EQ(12345, getUmapBitCount(8, 1700000000, 250));
    j = journal();
    EXPECT_EQ((W{8, 1700000000, 250, 12345}), words(j.back().answered_bytes));
    // The count's word goes out as zero and is filled by the core, so the same 16-byte record
    // serves as request and answer.
    EXPECT_EQ((W{8, 1700000000, 250, 0}), words(j.back().sent_bytes));
    restart_core();
    ASSERT_EQ(0, fake_core_rule("code 40: -5"));
    EXPECT_EQ(-40, getUmapBitCount(8, 0, 0));
    // A node that does not open gives -1, whereas a command refused on an open node gave -40 just
    // above.
    ASSERT_EQ(0, kbvconf_rule_add("open errno ENODEV"));
    EXPECT_EQ(-1, getUmapBitCount(8, 0, 0));
    EXPECT_NE(std::string::npos, trace().find("get umap bit count: cannot open /dev/bvdev/kbvconf"));
}

TEST_F(resgate_mirror, ReplicationRecordsCarryTheNameAndWithholdTheSecret) {
    // Raises the trace level for this test and restores it in the destructor, so it is put back
    // even when an ASSERT leaves the test early.
    struct Level {
        int was = resgateDebugLevel.exchange(3);
        ~Level() { resgateDebugLevel = was; }
    } level;  // the requests' progress lines, which must not show the secret
    // The owner's configuration, where the name look-up finds the VID.
    auto t = parse("<VirtualDevs><VirtualDev id=\"8\" type=\"1\"/></VirtualDevs>");
    bvtest_write_file(root.sub("/usr/local/brevan/etc/srv/.keep"), "");
    // VID 8 must be in srv's configuration on disk: the requests take only a VID and a host, and
    // find the server name themselves.
    ASSERT_EQ(0, writeTessel(root.sub("/usr/local/brevan/etc/srv/brevan.conf").c_str(), t.get()));
    char node[256];
    ASSERT_EQ(0, getNodeName(node, sizeof node));
    uint8_t secret[REPLICATION_SECRET_LEN];
    // The letters run A to Z and start over, filling all 48 bytes without a zero. Code that
    // treated the secret as text would run past its end, and any leak shows up as a recognisable
    // run of letters.
    for (size_t i = 0; i < sizeof secret; ++i) secret[i] = uint8_t('A' + i % 26);  // no terminator anywhere
    std::string secretText(reinterpret_cast<char *>(secret), 12);

    struct Case {
        const char *host;
        const char *name;
    } cases[] = {{"localhost", "srv"}, {"127.0.0.1", node}};
    for (auto &k : cases) {
        EXPECT_EQ(0, syncReplication(8, k.host, 11577, secret)) << k.host;
        // The journal as the independent reader prints it: the secret withheld (zeros), the rest in
        // place at its offsets.
        int rc = -1;
        // Must run before journal() below, which takes the records gathered so far. A separate
        // reader checks the layout without relying on the C++ decoding.
        std::string lines = bvtest_run("python3 " + bvtest_source_dir() + "/tests/checkers/kbv_journal.py " +
                                           fake_core_dir() + "/journal", &rc);
        ASSERT_EQ(0, rc) << lines;
        size_t at = lines.find("code=34 len=144 ");
        ASSERT_NE(std::string::npos, at) << lines;
        std::string line = lines.substr(at, lines.find('\n', at) - at);
        EXPECT_NE(std::string::npos, line.find(" withheld=48 "));
        size_t s0 = line.find("sent=") + 5;
        // Two hex digits a byte, so the 144-byte record is 288 digits and every position below is
        // twice a byte offset.
        std::string hex = line.substr(s0, 288);
        EXPECT_EQ("08000000" + bv_hex_encode(reinterpret_cast<const uint8_t *>("127.0.0.1"), 9), hex.substr(0, 26));
        // The port sits at byte 20; 11577 is 0x2d39, low byte first.
        EXPECT_EQ("392d0000", hex.substr(40, 8));  // port 11577
        EXPECT_EQ(bv_hex_encode(reinterpret_cast<const uint8_t *>(k.name), strlen(k.name)),
                  hex.substr(48, 2 * strlen(k.name)));
        // Bytes 89 to 136 are the secret's 48 bytes, journalled as zeros. The trigger word follows
        // at byte 140, digit 280.
        EXPECT_EQ(std::string(96, '0'), hex.substr(178, 96));
        EXPECT_EQ("04000000", hex.substr(280, 8));
        auto j = journal();
        ASSERT_EQ(2u, j.size());
        EXPECT_EQ(61, j[0].code);  // the new primary change map first
        W head = words(j[0].sent_bytes);
        // Only the first two words of the code 61 record are compared; the rest is not this test's
        // concern.
        head.resize(2);
        EXPECT_EQ((W{34, 8}), head);  // {action, vid}
        EXPECT_EQ(34, j[1].code);
        const auto &r = j[1].sent_bytes;
        ASSERT_EQ(144u, r.size());
        EXPECT_EQ(48u, j[1].withheld);
        EXPECT_EQ(8u, load_le32(&r[0]));
        EXPECT_STREQ("127.0.0.1", reinterpret_cast<const char *>(&r[4]));
        EXPECT_EQ(11577u, load_le32(&r[20]));
        EXPECT_STREQ(k.name, reinterpret_cast<const char *>(&r[24])) << k.host;
        EXPECT_EQ(4u, load_le32(&r[140]));
    }
    // Rescan and the change map's synchronisation; the latter on the configuration node.
    EXPECT_EQ(0, rescanReplica(8, "127.0.0.1", 11577, secret));
    EXPECT_EQ((W{61, 38}), codes());
    EXPECT_EQ(0, syncReplicationUmap(8, "127.0.0.1", 11577, secret));
    // Code 39 leaves the core's journal empty because it goes to the configuration node, whose own
    // journal is read next.
    EXPECT_TRUE(codes().empty());
    std::vector<kbvconf_jrec> n;
    ASSERT_EQ(0, kbvconf_journal_read(&n));
    bool found = false;
    for (auto &r : n) {
        if (r.kind != "ioctl") continue;
        found = true;
        // In Linux's ioctl encoding this is a write request of 0x90 = 144 bytes with number 0x27 =
        // 39, so the word fixes both the record's size and its code.
        EXPECT_EQ(0x40900027ul, r.word);
        EXPECT_EQ(48u, r.withheld);
        // The hex of ABCDEFGH, the secret's first eight bytes.
        EXPECT_EQ(std::string::npos, r.sent.find("4142434445464748"));
    }
    // Without this the loop would pass when no ioctl had been recorded at all.
    EXPECT_TRUE(found);
    std::string tr = trace();
    // The trace shows host, port and resolved name, with three stars where the secret would be.
    EXPECT_NE(std::string::npos, tr.find("Sync replication vid 8: localhost 11577 srv ***"));
    EXPECT_NE(std::string::npos, tr.find("rescan replica vid 8: 127.0.0.1 11577 " + std::string(node) + " ***"));
    EXPECT_EQ(std::string::npos, tr.find(secretText));
}

// All three requests share one signature, so a single loop runs the table. A null rule leaves that
// side answering normally; an empty host exercises the look-up failure with the node still able to
// open.
TEST_F(resgate_mirror, ReplicationFailuresAnswerTheirStatus) {
    uint8_t secret[REPLICATION_SECRET_LEN] = {};
    struct Case {
        const char *what;
        const char *rule;      // recording core
        const char *nodeRule;  // configuration node
        const char *host;
        int (*fn)(int, const char *, int, const uint8_t *);
        uint32_t status;
    } cases[] = {
        {"sync: no host", nullptr, nullptr, "", syncReplication, 0x801d0805},
        {"sync: new map", "code 61: -5", nullptr, "127.0.0.1", syncReplication, 0x801d0806},
        {"sync: 34", "code 34: -5", nullptr, "127.0.0.1", syncReplication, 0x801d0806},
        {"sync: open", nullptr, "open errno ENODEV", "127.0.0.1", syncReplication, 0x801d0804},
        {"rescan: open", nullptr, "open errno ENODEV", "127.0.0.1", rescanReplica, 0x802a0107},
        {"rescan: no host", nullptr, nullptr, "", rescanReplica, 0x802a0108},
        {"rescan: map in progress", "code 61: -115", nullptr, "127.0.0.1", rescanReplica, 0x802a010a},
        {"rescan: map", "code 61: -5", nullptr, "127.0.0.1", rescanReplica, 0x802a0109},
        {"rescan: 38", "code 38: -115", nullptr, "127.0.0.1", rescanReplica, 0x802a0109},
        {"umap: open", nullptr, "open errno ENODEV", "127.0.0.1", syncReplicationUmap, 0x802b0107},
        {"umap: no host", nullptr, nullptr, "", syncReplicationUmap, 0x802b0108},
        {"umap: busy", nullptr, "request 39 errno 2049", "127.0.0.1", syncReplicationUmap, 0x802b010a},
        {"umap: 39", nullptr, "request 39 errno EIO", "127.0.0.1", syncReplicationUmap, 0x802b0109},
    };
    // Core rules go with the restart and node rules with the clear, so each case sees only its own
    // failure.
    for (auto &k : cases) {
        restart_core();
        ASSERT_EQ(0, kbvconf_rules_clear());
        if (k.rule) {
            ASSERT_EQ(0, fake_core_rule(k.rule));
        }
        if (k.nodeRule) {
            ASSERT_EQ(0, kbvconf_rule_add(k.nodeRule));
        }
        // The statuses have their top bit set and are negative as int; the cast lets them be
        // compared with the hex constants. For rescan, errno 115 adds one only when code 61
        // returns it: 0x802a0109 becomes 0x802a010a, while the same errno from code 38 stays at
        // 0x802a0109.
        EXPECT_EQ(k.status, uint32_t(k.fn(8, k.host, 11577, secret))) << k.what;
    }
    ASSERT_EQ(0, kbvconf_rules_clear());
}

// Device 8 has compression and encryption on, tape 16 has the same watermark and delay but neither
// flag, and device 9 has no replica. The two calls that succeed use both forms of the function.
TEST_F(resgate_mirror, PolicyCompressionThenWatermark) {
    auto t = parse(R"(<VirtualDevs><VirtualDev id="8" type="1"><Replica hostName="r" watermarkLevel="70" retryDelay="9" compression="1" encryption="1"/></VirtualDev>)"
                   R"(<VirtualDev id="9" type="1"/></VirtualDevs>)"
                   R"(<TapeDevs><VirtualDev id="16" type="16"><Replica hostName="r" watermarkLevel="70" retryDelay="9"/></VirtualDev></TapeDevs>)");
    EXPECT_EQ(0, setReplicationPolicy(getVirtualDev(t.get(), 8)));
    EXPECT_EQ(0, _setReplicationPolicy(getVirtualDev(t.get(), 16), -1));
    auto j = journal();
    ASSERT_EQ(4u, j.size());
    EXPECT_EQ((W{8, 1, 1}), words(j[0].sent_bytes));
    EXPECT_EQ((W{8, 70, 9}), words(j[1].sent_bytes));
    // The tape still gets code 24, and its configured 70 and 9 are replaced by zeros in the code
    // 25 that follows.
    EXPECT_EQ((W{16, 0, 0}), words(j[2].sent_bytes));
    EXPECT_EQ(25, j[3].code);
    EXPECT_EQ((W{16, 0, 0}), words(j[3].sent_bytes));  // a tape's watermark: level 0, delay 0

    EXPECT_EQ(-1, setReplicationPolicy(nullptr));
    EXPECT_EQ(-1, _setReplicationPolicy(getVirtualDev(t.get(), 9), -1));
    ASSERT_EQ(0, fake_core_rule("code 24: -5"));
    EXPECT_EQ(0x801d0204u, uint32_t(setReplicationPolicy(getVirtualDev(t.get(), 8))));
    // This also shows that the two calls answered with -1 sent nothing, since the journal was last
    // read before them.
    EXPECT_EQ((W{24}), codes());  // no code 25 after a failed 24
    // The rule for code 24 has to go, or the call would fail there and not reach code 25.
    restart_core();
    ASSERT_EQ(0, fake_core_rule("code 25: -5"));
    EXPECT_EQ(0x801d0205u, uint32_t(setReplicationPolicy(getVirtualDev(t.get(), 8))));
}

TEST_F(resgate_mirror, TheWorkerWaitsOnTheClockUntilSyncedOrGone) {
    // 7 and 8 stand at zero and need a start; 9 at 50 of 100 is already synchronising and must be
    // left alone.
    own_files(pdevs() + "<VirtualDevs>" + mirrored(7) + mirrored(8) + mirrored(9) + "</VirtualDevs>",
              synced(7, 0) + synced(8, 0) + synced(9, 50));
    // The core has to hold the devices, since the worker gives up on one the core does not have.
    for (int v : {7, 8, 9}) load(v);
    // In place before the thread starts, so that the worker's first sleep already falls on the
    // test clock.
    BvTestClock clock;
    // A value the worker does not return, so an unset result cannot pass for success. It is read
    // only after join.
    int result = -99;
    std::thread worker([&] { result = _resyncMirrorResource(RESYNC_MASK); });
    // 7 is started and polled; the core drops it.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    auto j = journal();
    ASSERT_EQ(1u, j.size());
    EXPECT_EQ(12, j[0].code);
    EXPECT_EQ((W{7}), words(j[0].sent_bytes));
    // One poll with nothing changed: 7 is still loaded and at zero, so the worker goes back to
    // sleep.
    clock.advance_us(RESYNC_POLL_US);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    unload(7);
    clock.advance_us(RESYNC_POLL_US);
    // 8 is started (9 is under way already) and ends when its sectors are synced.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // A single 12 in all since the first look: device 8's start, with none repeated for 7 during
    // its polls.
    EXPECT_EQ((W{12}), codes());
    // 99 of 100 sectors is not enough, so the worker must sleep once more before 100 ends the
    // wait.
    own_dyn(synced(7, 0) + synced(8, 99) + synced(9, 50));
    clock.advance_us(RESYNC_POLL_US);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    own_dyn(synced(7, 0) + synced(8, 100) + synced(9, 50));
    clock.advance_us(RESYNC_POLL_US);
    worker.join();
    EXPECT_EQ(0, result);
    // Nothing was sent for 9, and 8 was not started a second time while it was polled.
    EXPECT_TRUE(codes().empty());
}

TEST_F(resgate_mirror, TheDetachedResyncReturnsAtOnce) {
    own_files(pdevs() + "<VirtualDevs>" + mirrored(8) + "</VirtualDevs>", synced(8, 0));
    load(8);
    // A caller whose output is a pipe (a command run by the management daemon) sees the end of it at
    // once: the worker, which polls on for as long as the mirror is not synchronised, does not hold it.
    int out[2];
    ASSERT_EQ(0, pipe(out));
    auto start = std::chrono::steady_clock::now();
    pid_t caller = fork();
    ASSERT_LE(0, caller);
    // The child plays the command: its output and error streams become the pipe, and the spare
    // descriptors are closed so that only those two hold it. _exit carries the result back without
    // running the test program's exit handlers.
    if (caller == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        _exit(resyncMirrorResource() == 0 ? 0 : 1);
    }
    // The parent's own write end would otherwise keep the pipe open and the end of file would not
    // come.
    close(out[1]);
    pollfd end{out[0], POLLIN, 0};
    char c;
    // Ends at end of file, or after 3 s of silence. A worker still holding the pipe would force
    // that timeout and break the 2 s limit below.
    while (poll(&end, 1, 3000) == 1 && read(out[0], &c, 1) > 0) {
    }
    auto took = std::chrono::steady_clock::now() - start;
    close(out[0]);
    int status = -1;
    ASSERT_EQ(caller, waitpid(caller, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_LT(took, std::chrono::seconds(2));
    // The worker starts the resynchronisation on its own; once the core drops the device it stops at
    // its next poll.
    bool started = false;
    // The worker lives in another process on the real clock, so its start is awaited by polling
    // the journal, 200 times 50 ms, about 10 s at most.
    for (int i = 0; i < 200 && !started; ++i) {
        std::vector<fake_core_jrec> j;
        ASSERT_EQ(0, fake_core_journal_read(&j));
        for (auto &r : j) started |= r.code == 12;
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(started);
    // The mirror stays at zero sectors in the file, so dropping the device is what lets the
    // detached worker finish.
    unload(8);
}

}  // namespace

namespace {

TEST_F(resgate_mirror, TheOnlinePathIsTheFirstThatOpens) {
    // d0 of the fixture's SAN answers on 1:0:0:0 (path 0) and 2:0:0:0 (path 1).
    DeviceAlias own{1, 0, 0, 0, 0, 0, 0, 0, 0}, other{2, 0, 0, 0, 0, 0, 0, 0, 0};
    DeviceAlias *paths[] = {&own, &other};
    PhysicalDev p{};
    p.guid = const_cast<char *>(kMgrGuid0Text);
    p.adapter = 1;
    p.aliasCount = 2;
    p.aliases = paths;
    using A = std::array<int, 4>;
    auto online = [&] {
        // Starting from -1 makes any element that getOnlineACSL did not fill visible in the
        // comparison.
        A a{-1, -1, -1, -1};
        getOnlineACSL(&p, a.data());
        return a;
    };
    EXPECT_EQ((A{1, 0, 0, 0}), online());
    fault(san_fault{SAN_F_PATH_DOWN, unit("d0"), 0});
    EXPECT_EQ((A{2, 0, 0, 0}), online());
    // Faults add up: path 0 is still down from the step before, so now neither address opens.
    fault(san_fault{SAN_F_PATH_DOWN, unit("d0"), 1});
    EXPECT_EQ((A{1, 0, 0, 0}), online());  // nothing opens: its own address stays
}

}  // namespace
