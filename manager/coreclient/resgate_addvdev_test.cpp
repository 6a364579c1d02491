// Adding one virtual device against the recording core, the configuration node's journal and the
// emulation's and Stillpoint models, on a private root: what is sent, in which order, and what the
// dynamic configuration keeps after a refusal.
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "bv_hex.h"
#include "bv_sysroot.h"
#include "bvtest_scsi.h"
#include "resgate_addvdev.h"
#include "resgate_inquiry.h"
#include "resgate_settings.h"
#include "resgate_remove.h"
#include "resgate_resdev.h"
#include "resgate_testkit.h"
#include "resgate_util.h"
#include "xml_util.h"

namespace {

// The core's device pages follow codes 2 and 3, as the server's do.
std::string proc_page(const ioctllib_msg *m) {
    return bv_path("/proc/brevan/" + std::to_string(load_le32(static_cast<uint8_t *>(m->buffer) + (m->function_code == 2 ? 64 : 0))));
}
int add_model(ioctllib_msg *m) {
    int fd = open(proc_page(m).c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd >= 0) close(fd);
    return 0;
}
int remove_model(ioctllib_msg *m) {
    unlink(proc_page(m).c_str());
    return 0;
}

const char kGuidA[] = "aaaa0001-0000-4000-8000-00000000000a", kGuidB[] = "bbbb0002-0000-4000-8000-00000000000b";
const char kGuidGone[] = "cccc0003-0000-4000-8000-00000000000c";
const char kDevGuid[] = "dddd0004-0000-4000-8000-00000000000d";

std::string pdevs() {
    return std::string("<PhysicalResource><PhysicalDevSection>") + "<PhysicalDev guid=\"" + kGuidA +
           "\" category=\"1\" adapter=\"1\" channel=\"0\" id=\"0\" lun=\"0\"/>" + "<PhysicalDev guid=\"" + kGuidB +
           "\" category=\"1\" adapter=\"1\" channel=\"0\" id=\"1\" lun=\"0\"/>" +
           "</PhysicalDevSection></PhysicalResource>";
}
std::string section(const char *guid, int first, int last, int seq, bool isLast = false) {
    return std::string("<PDevSection guid=\"") + guid + "\" firstSector=\"" + std::to_string(first) +
           "\" lastSector=\"" + std::to_string(last) + "\" seqNo=\"" + std::to_string(seq) + "\"" +
           (isLast ? " isLast=\"1\"" : "") + "/>";
}
std::string vdev(int vid, int type, const std::string &sections, const std::string &attrs = "",
                 const std::string &inner = "") {
    return "<VirtualDev id=\"" + std::to_string(vid) + "\" type=\"" + std::to_string(type) + "\" guid=\"" +
           kDevGuid + "\" firstSector=\"0\" lastSector=\"299\" blockSize=\"512\" " + attrs + ">" +
           (sections.empty() ? "" : "<LocalDataSet kind=\"1\">" + sections + "</LocalDataSet>") + inner +
           "</VirtualDev>";
}

class resgate_addvdev : public ResgateCoreTest {
  protected:
    void SetUp() override {
        ResgateCoreTest::SetUp();
        fake_core_register(2, add_model);
        fake_core_register(3, remove_model);
        mkdir(root.sub("/proc/brevan").c_str(), 0755);
        resgateDebugLevel = 3;
    }
    void TearDown() override {
        journal_taken();
        resgateDebugLevel = 0;
        ResgateCoreTest::TearDown();
    }
    // Every code-2 record sent, as the independent reader decodes it from the journal: a record it
    // finds at fault fails the test.
    std::vector<std::string> added;
    void journal_taken() override {
        const std::string path = fake_core_dir() + "/journal";
        if (access(path.c_str(), F_OK) != 0) return;
        int rc = -1;
        std::string out = bvtest_run("python3 " + bvtest_source_dir() + "/tests/checkers/add_vdev_record.py " + path, &rc);
        EXPECT_EQ(0, rc) << out;
        for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
            added.push_back(out.substr(at, end - at));
    }
    std::string dyn_path(Tessel *t) {
        char p[512];
        EXPECT_NE(0, XMLGetDynamicFilenameByTessel(t, p, sizeof p));
        return p;
    }
    // The dynamic file with these entries (VIDs).
    void dyn(Tessel *t, const std::vector<int> &vids) {
        std::string body;
        for (int v : vids) body += "<VirtualDev id=\"" + std::to_string(v) + "\"/>";
        bvtest_write_file(dyn_path(t), std::string("<DynamicInfo name=\"") + t->name + "\"><SANResources>" + body +
                                           "</SANResources></DynamicInfo>");
    }
    int entries(Tessel *t, int vid) {
        DynamicInfo *d = readDynamicInfo(dyn_path(t).c_str());
        int n = 0;
        for (int i = 0; d && i < d->sanResource.virtualDevCount; ++i)
            n += d->sanResource.virtualDev[i] && d->sanResource.virtualDev[i]->id == vid;
        freeDynamicInfo(d);
        return n;
    }
    static size_t count(const std::string &hay, const std::string &needle) {
        size_t n = 0;
        for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
        return n;
    }
};

// The code-2 record field by field: the server's inquiry text stands in, entries in sequence order.
TEST_F(resgate_addvdev, SectionsOutOfSequenceAreSentInOrder) {
    auto t = parse(pdevs() + "<VirtualDevs>" +
                       vdev(8, 1, section(kGuidB, 500, 599, 3) + section(kGuidA, 0, 99, 1) +
                                      section(kGuidB, 100, 199, 2)) +
                       "</VirtualDevs>",
                   R"(inquiryString="0123456789abcdefVENDOR  PRODUCT-NAME-IS-LONGER-THAN-45")");
    dyn(t.get(), {});
    EXPECT_EQ(0, __addVDev(t.get(), getVirtualDev(t.get(), 8), 1, 0, -1, nullptr));
    auto j = journal();
    ASSERT_EQ(1u, j.size());
    ASSERT_EQ(2, j[0].code);
    const auto &b = j[0].sent_bytes;
    ASSERT_EQ(188u, b.size());
    EXPECT_EQ(std::string("0123456789abcdefVENDOR  PRODUCT-NAME-IS-LONGE"), std::string(b.begin(), b.begin() + 45));
    uint8_t guid[16];
    memcpy(guid, "\xdd\xdd\x00\x04\x00\x00\x40\x00\x80\x00\x00\x00\x00\x00\x00\x0d", 16);
    EXPECT_EQ(0, memcmp(&b[45], guid, 16));
    EXPECT_EQ((W{8, 1, 300, 0, 512, 0xffffffffu, 3}), le_words({b.begin() + 64, b.begin() + 92}));
    const char *order[] = {kGuidA, kGuidB, kGuidB};
    const W ranges[] = {{0, 0, 99, 0}, {100, 0, 199, 0}, {500, 0, 599, 0}};
    for (int i = 0; i < 3; ++i) {
        const uint8_t *e = &b[92 + 32 * i];
        uint8_t g[16];
        memcpyHex(g, order[i], 16);
        EXPECT_EQ(0, memcmp(e, g, 16)) << i;
        EXPECT_EQ(ranges[i], le_words({e + 16, e + 32})) << i;
    }
    EXPECT_EQ(1, entries(t.get(), 8));
    EXPECT_EQ(0u, accessible_mask(dyn_path(t.get()), 8) & 1);
    ASSERT_EQ(1u, added.size());
    EXPECT_EQ("add len=188 vid=8 type=1 size=300 blocks=300 blk=512 rdev=3 inq=0123456789abcdefVENDOR  PRODUCT-NAME-IS-LONGE "
              "guid=dddd000400004000800000000000000d entries=aaaa000100004000800000000000000a:0-99,"
              "bbbb000200004000800000000000000b:100-199,bbbb000200004000800000000000000b:500-599 tail=-",
              added[0]);
}

// Devices sent without segments: 124 bytes whose one entry stays zero, the section count kept.
TEST_F(resgate_addvdev, RecordsWithOneEmptyEntry) {
    auto t = parse(pdevs() + "<VirtualDevs>" + vdev(60, 7, "") + vdev(61, 7, section(kGuidA, 0, 99, 1, true)) +
                   vdev(62, 20, "") + vdev(63, 21, section(kGuidA, 0, 99, 1, true)) + "</VirtualDevs>");
    dyn(t.get(), {});
    struct Case {
        int vid, sections, core;  // the sections configured, the core's type
    } cases[] = {{60, 0, 3}, {61, 1, 3}, {62, 0, 9}, {63, 1, 9}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.vid);
        added.clear();
        EXPECT_EQ(0, __addVDev(t.get(), getVirtualDev(t.get(), c.vid), 0, 0, -1, nullptr));
        journal();
        ASSERT_EQ(1u, added.size());
        EXPECT_EQ("add len=124 vid=" + std::to_string(c.vid) + " type=" + std::to_string(c.core) +
                      " size=300 blocks=0 blk=512 rdev=" + std::to_string(c.sections) +
                      " inq= guid=dddd000400004000800000000000000d " +
                      (c.sections ? "entries=0 tail=-" : "entries=- tail=" + std::string(64, '0')),
                  added[0]);
    }
}

// Refusals before the core has the device: nothing sent, and only an entry made by the call goes.
TEST_F(resgate_addvdev, RefusalsLeaveNoNewDynamicEntry) {
    auto t = parse(pdevs() + "<VirtualDevs>" +
                   vdev(8, 1, section(kGuidA, 0, 99, 1) + section(kGuidGone, 100, 199, 2) + section(kGuidGone, 200, 299, 3)) +
                   vdev(9, 1, section(kGuidA, 0, 99, 1)) + vdev(10, 1, "") + "</VirtualDevs>");
    dyn(t.get(), {9});
    EXPECT_EQ(ADDVDEV_UMAP_FAILED, __addVDev(t.get(), getVirtualDev(t.get(), 8), 1, 0, -1, nullptr));
    EXPECT_TRUE(codes().empty());
    EXPECT_EQ(2u, count(trace(), std::string("MGT_ERROR: Physical device guid ") + kGuidGone + " is missing. VID 8"));
    EXPECT_EQ(0, entries(t.get(), 8));
    // No data set.
    EXPECT_EQ(ADDVDEV_NO_DATASET, __addVDev(t.get(), getVirtualDev(t.get(), 10), 1, 0, -1, nullptr));
    EXPECT_EQ(0, entries(t.get(), 10));
    // Code 2 fails: the entry that was there before stays, and is not doubled.
    ASSERT_EQ(0, fake_core_rule("code 2: -5"));
    EXPECT_EQ(ADDVDEV_CORE_FAILED, __addVDev(t.get(), getVirtualDev(t.get(), 9), 1, 0, -1, nullptr));
    EXPECT_EQ((W{2}), codes());
    EXPECT_EQ(1, entries(t.get(), 9));
    restart_core();
    EXPECT_EQ(0, __addVDev(t.get(), getVirtualDev(t.get(), 9), 1, 0, -1, nullptr));
    EXPECT_EQ(1, entries(t.get(), 9));
}

TEST_F(resgate_addvdev, BadInputAndDevicesSkippedByRule) {
    auto t = parse(pdevs() + "<VirtualDevs>" + vdev(8, 1, section(kGuidA, 0, 99, 1)) +
                   "<VirtualDev id=\"9\" type=\"1\"/>" + vdev(30, 30, "") + vdev(31, 31, "") + "</VirtualDevs>" +
                   "<TapeDevs>" + vdev(40, 16, section(kGuidA, 0, 99, 1)) + "</TapeDevs>");
    struct Case {
        const char *name;
        Tessel *tessel;
        int vid, isNew, result;
    } cases[] = {
        {"null configuration", nullptr, 8, 1, ADDVDEV_BAD_INPUT},
        {"no guid", t.get(), 9, 1, ADDVDEV_BAD_INPUT},
        {"type 30", t.get(), 30, 1, 0},
        {"type 31", t.get(), 31, 0, 0},
        {"a tape on a configuration load", t.get(), 40, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, __addVDev(c.tessel, getVirtualDev(t.get(), c.vid), c.isNew, 0, -1, nullptr));
        EXPECT_TRUE(codes().empty());
    }
    EXPECT_EQ(ADDVDEV_BAD_INPUT, __addVDev(t.get(), nullptr, 1, 0, -1, nullptr));
    EXPECT_NE(std::string::npos, trace().find("skip vtape vid 40"));
}

// Code 22 with the host name cut at 65 characters; a failed code 20 takes the device out again, and a
// failing code 3 in that clean-up does not change the status.
TEST_F(resgate_addvdev, ReplicaRecordsAndTheFailureSequence) {
    const std::string host(70, 'h');
    auto t = parse(pdevs() + "<VirtualDevs>" +
                   vdev(8, 1, section(kGuidA, 0, 99, 1), R"(replicationEnabled="1")",
                        "<Replica hostName=\"" + host + "\" replicaId=\"77\"/>") +
                   vdev(9, 5, section(kGuidA, 0, 99, 1)) + "</VirtualDevs>");
    dyn(t.get(), {});
    EXPECT_EQ(0, __addVDev(t.get(), getVirtualDev(t.get(), 8), 0, 0, -1, nullptr));
    auto j = journal();
    auto rep = std::find_if(j.begin(), j.end(), [](auto &r) { return r.code == 22; });
    ASSERT_NE(j.end(), rep);
    ASSERT_EQ(76u, rep->sent_bytes.size());
    EXPECT_EQ((W{8, 77}), le_words(rep->sent_bytes, 2));
    EXPECT_EQ(host.substr(0, 65) + std::string(3, '\0'),
              std::string(rep->sent_bytes.begin() + 8, rep->sent_bytes.end()));

    ASSERT_EQ(0, fake_core_rule("code 20: -5"));
    ASSERT_EQ(0, fake_core_rule("code 3: -5"));
    EXPECT_EQ(ADDVDEV_TO_REPLICA_FAILED, __addVDev(t.get(), getVirtualDev(t.get(), 9), 1, 0, -1, nullptr));
    W c = codes();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(2u, c.front());
    EXPECT_EQ(3u, c.back());
    EXPECT_NE(std::string::npos, trace().find("ioctl remove-resource errno = 5"));
    EXPECT_EQ(0, entries(t.get(), 9));
}

// A Stillglass whose source is not loaded: the source first, then its Stillpoint, which is missing.
TEST_F(resgate_addvdev, StillglassLoadsItsSourceAndChecksTheStillpoint) {
    auto t = parse(pdevs() + "<VirtualDevs>" + vdev(8, 1, section(kGuidA, 0, 99, 1, true)) +
                   vdev(9, 10, "", "", R"(<Stillglass vdev="8" stillpoint="1234"/>)") + "</VirtualDevs>");
    dyn(t.get(), {});
    EXPECT_EQ(ADDVDEV_BAD_INPUT, __addVDev(t.get(), getVirtualDev(t.get(), 9), 0, 0, -1, nullptr));
    auto j = journal();
    ASSERT_FALSE(j.empty());
    EXPECT_EQ(2, j[0].code);
    EXPECT_EQ(8u, le_words(j[0].sent_bytes)[16]);  // the source's record
    for (auto &r : j) EXPECT_FALSE(r.code == 2 && le_words(r.sent_bytes)[16] == 9u);
    EXPECT_NE(std::string::npos, trace().find("stillglass stillpoint not existed"));

    // A loaded source is not checked; the view's record carries {source, time stamp} after the header.
    load(8);
    EXPECT_EQ(0, __addVDev(t.get(), getVirtualDev(t.get(), 9), 0, 0, -1, nullptr));
    j = journal();
    ASSERT_FALSE(j.empty());
    ASSERT_EQ(2, j[0].code);
    ASSERT_EQ(100u, j[0].sent_bytes.size());
    const W w = le_words(j[0].sent_bytes);
    EXPECT_EQ((W{9, 3}), W(w.begin() + 16, w.begin() + 18));
    EXPECT_EQ((W{8, 1234}), le_words({j[0].sent_bytes.begin() + 92, j[0].sent_bytes.end()}));
    EXPECT_EQ("add len=100 vid=9 type=3 size=300 blocks=0 blk=512 rdev=0 inq= guid=dddd000400004000800000000000000d "
              "entries=- tail=08000000d2040000",
              added.back());
}

TEST_F(resgate_addvdev, EmberfieldConversions) {
    struct Case {
        int value, unit;
        uint64_t bytes, seconds;
    } cases[] = {{512, 1, 536870912ull, 1843200}, {2, 1, 2ull << 20, 7200}, {2, 0, 2048, 120},
                 {2, 3, 2048, 2},       {4, 2, 4ull << 30, 240}};
    for (const Case &c : cases) {
        EXPECT_EQ(c.bytes, resdevEmberfieldBytes(c.value, c.unit)) << c.value << "/" << c.unit;
        EXPECT_EQ(c.seconds, resdevEmberfieldSeconds(c.value, c.unit)) << c.value << "/" << c.unit;
    }
}

// A tape outside a drive is loaded for the setting and taken out again.
TEST_F(resgate_addvdev, WriteCacheOfATapeOutsideADrive) {
    auto t = parse(pdevs() + "<TapeDevs>" + vdev(40, 16, section(kGuidA, 0, 99, 1)) + "</TapeDevs>");
    dyn(t.get(), {40});
    EXPECT_EQ(0, set_vtape_write_cache(t.get(), 40, 1, -1));
    auto n = node();
    auto req = std::find_if(n.begin(), n.end(), [](auto &r) { return r.nr == ADDVDEV_REQ_WRITE_CACHE; });
    ASSERT_NE(n.end(), req);
    EXPECT_EQ((W{40, 1}), le_words(req->sent_bytes));
    W c = codes();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(2u, c.front());
    EXPECT_EQ(3u, c.back());
    EXPECT_EQ(WRITE_CACHE_FAILED, set_vtape_write_cache(t.get(), 41, 1, -1));
    EXPECT_EQ(WRITE_CACHE_FAILED, set_vtape_write_cache(nullptr, 40, 1, -1));
}

// --- Inquiry pages of a back-end disk -------------------------------------------------------------

// The "inqdata" lines sent since the last call.
std::vector<std::string> inq_lines(std::vector<kbvconf_jrec> n) {
    std::vector<std::string> v;
    for (auto &r : n)
        if (r.nr == 31) v.emplace_back(r.sent_bytes.begin(), r.sent_bytes.end());
    return v;
}

std::string checker(const std::string &args) {
    int rc = -1;
    std::string out = bvtest_run("python3 " + bvtest_source_dir() + "/tests/checkers/umap_inq_list.py " + args, &rc);
    EXPECT_EQ(0, rc) << args;
    return out;
}

// The list built from the disk's answers, saved after the change map, read back by the independent
// decoder and by the reader, and refused where the change map leaves no room.
TEST_F(resgate_addvdev, PageListOfTheDiskInTheChangeMapArea) {
    uint8_t pages[INQ_MAX_PAGES];
    int count = 0;
    ASSERT_EQ(0, ioGetSupportedPages(kMgrGuid0Text, pages, &count));
    uint8_t p0[INQ_PAGE_LEN];
    int len0 = 0;
    ASSERT_EQ(0, ioGetInquiryPage(kMgrGuid0Text, 0, p0, &len0));
    ASSERT_EQ(p0[3] + 1, count);
    EXPECT_EQ(0, pages[0]);
    EXPECT_EQ(0, memcmp(pages + 1, p0 + 4, size_t(p0[3])));
    uint8_t std_inq[INQ_PAGE_LEN];
    int std_len = 0;
    ASSERT_EQ(0, ioGetInquiryPage(kMgrGuid0Text, INQ_STANDARD, std_inq, &std_len));
    EXPECT_EQ(std_inq[4] + 5, std_len);
    std::string t = bvtest_run("sg_inq --inhex=" + bvtest_hexfile(root.sub("/tmp/std.hex"), std_inq, size_t(std_len)));
    EXPECT_NE(std::string::npos, t.find("RAID LUN")) << t;

    int size = 0;
    UmapInqPage *list = ioNewUmapInqPageList(kMgrGuid0Text, 8, &size, -1);
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(261 + 255 * count, size);
    char guid[] = "6a0b1c2d-3e4f-5061-7283-940a1b2c3d4e";
    UmapSegment seg{};
    seg.guid = guid;
    seg.firstSector = 100;
    seg.lastSector = 100 + 4096 + 8;
    ASSERT_EQ(0, ioSaveUmapInqPageList(&seg, list, size));
    std::string d = checker("read " + backing("d0") + " 4196");
    EXPECT_NE(std::string::npos, d.find("\"problems\": []")) << d;
    EXPECT_NE(std::string::npos, d.find("\"total\": " + std::to_string(size))) << d;
    EXPECT_NE(std::string::npos, d.find(bv_hex_encode(std_inq, size_t(std_len)))) << d;
    // Whole sectors: the tail of the last one is zero.
    const std::string written = dd("d0", 4196, (size_t(size) + 511) / 512);
    EXPECT_EQ(std::string(written.size() - size_t(size), '\0'), written.substr(size_t(size)));

    UmapInqPage *back = readUmapInqPageList(kMgrGuid0Text, 4196);
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(0, memcmp(back, list, size_t(size)));
    uint8_t buf[INQ_PAGE_LEN];
    int len = 7;
    EXPECT_EQ(-1, ioGetUmapInquiryPage(back, 0xB0, buf, &len));
    EXPECT_EQ(0, len);
    EXPECT_EQ(0, ioGetUmapInquiryPage(back, INQ_STANDARD, buf, &len));
    EXPECT_EQ(std_len, len);
    ASSERT_EQ(0, ioGetUmapInquiryPage(back, 0x83, buf, &len));
    t = bvtest_run("sg_vpd --inhex=" + bvtest_hexfile(root.sub("/tmp/vpd.hex"), buf, size_t(len)));
    EXPECT_NE(std::string::npos, t.find("0x600a0b8000112233445566778899aabb")) << t;
    EXPECT_EQ(-1, ioGetUmapInquiryPage(nullptr, 0, buf, &len));
    free(back);

    // No room after the change map: nothing written. A sector without the signature reads as null.
    const std::string before = dd("d0", 4296, 3);
    seg.firstSector = 200;
    seg.lastSector = 200 + 4096;
    EXPECT_EQ(-1, ioSaveUmapInqPageList(&seg, list, size));
    EXPECT_EQ(before, dd("d0", 4296, 3));
    EXPECT_EQ(nullptr, readUmapInqPageList(kMgrGuid0Text, 4296));
    EXPECT_NE(std::string::npos, trace().find("Umap inquiry page signature=0x"));
    EXPECT_EQ(nullptr, readUmapInqPageList(nullptr, 0));
    free(list);
}

// A new service-enabled device keeps the disk's pages in its change map and sends them from there;
// the live copy sends the same lines.
TEST_F(resgate_addvdev, ServiceEnabledDeviceSendsTheDisksPages) {
    auto t = parse(std::string("<PhysicalResource><PhysicalDevSection><PhysicalDev guid=\"") + kMgrGuid0Text +
                   "\" category=\"1\" adapter=\"1\" channel=\"0\" id=\"0\" lun=\"0\"/></PhysicalDevSection>"
                   "</PhysicalResource><VirtualDevs><VirtualDev id=\"8\" type=\"1\" guid=\"" + kDevGuid +
                   "\" firstSector=\"0\" lastSector=\"99\" sedSource=\"" + kMgrGuid0Text +
                   "\"><LocalDataSet kind=\"1\"><UmapSegment guid=\"" + kMgrGuid0Text +
                   "\" firstSector=\"1000\" lastSector=\"5200\"/>" + section(kMgrGuid0Text, 0, 99, 1, true) +
                   "</LocalDataSet></VirtualDev></VirtualDevs>");
    dyn(t.get(), {});
    node();
    ASSERT_EQ(0, __addVDev(t.get(), getVirtualDev(t.get(), 8), 1, 0, -1, nullptr));
    auto stored = inq_lines(node());
    EXPECT_NE(std::string::npos, checker("read " + backing("d0") + " 5096").find("\"problems\": []"));
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(0u, stored[0].rfind("inqdata 8 -1 ", 0)) << stored[0];
    EXPECT_EQ(0, ioCopyInquiryPages(kMgrGuid0Text, 8, -1));
    EXPECT_EQ(stored, inq_lines(node()));
    EXPECT_EQ((W{2, 19}), codes());  // the device, then its change map
}

// The node hands the lines the server has keywords for to its control FIFO, one line each; anything
// else, or a record holding a second line, stays in the node, and every line answers 0.
TEST_F(resgate_addvdev, ParameterLinesReachTheServersControlFifo) {
    const std::string fifo = root.sub("/tmp/.zavivucntl");
    EXPECT_EQ(0, ioSetParameter("window-size 8", -1));  // no FIFO yet
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    EXPECT_EQ(0, ioSetParameter("window-size 8", -1));  // no reader
    int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_LE(0, rd);
    auto drain = [&] {
        std::string got;
        char buf[1024];
        for (ssize_t n; (n = read(rd, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
        return got;
    };
    EXPECT_EQ(0, ioSetInquiry(8, 128, "0080000455534552", -1));
    EXPECT_EQ(0, ioSetParameter("mirror-sync-blksize 64", -1));
    EXPECT_EQ("inqdata 8 128 0080000455534552\nmirror-sync-blksize 64\n", drain());
    set_tlog_level(2);  // the node's notes of lines it keeps
    for (const char *line : {"exit", "inqdata 8 -1 00\nexit", "vdevs", "inqdataX 1"}) {
        EXPECT_EQ(0, ioSetParameter(line, -1)) << line;
    }
    EXPECT_EQ("", drain());
    EXPECT_NE(std::string::npos, trace().find("parameter line not relayed: 'exit'"));
    set_tlog_level(0);
    close(rd);
}

// --- Resource devices -------------------------------------------------------------------------------

// The cache bindings (request 16 {cache, device, new}) sent since the last call.
std::vector<W> cache_bindings(const std::vector<kbvconf_jrec> &n) {
    std::vector<W> v;
    for (auto &r : n)
        if (r.nr == 16) v.push_back(le_words(r.sent_bytes));
    return v;
}

std::string cached_pair() {
    return pdevs() + "<VirtualDevs>" +
           vdev(8, 1, section(kGuidA, 0, 99, 1, true), R"(cacheEnabled="1")", R"(<CacheResource vid="2000008"/>)") +
           vdev(2000008, 12, section(kGuidB, 0, 99, 1, true)) + "</VirtualDevs>";
}

// Creation binds the new cache once, from its own add, with the new flag; a configuration load in
// which the device comes first binds it twice with flag 0.
TEST_F(resgate_addvdev, CacheBindingsOnCreationAndOnLoad) {
    auto t = parse(cached_pair());
    dyn(t.get(), {});
    node();
    ASSERT_EQ(0, __addVDev(t.get(), getVirtualDev(t.get(), 8), 1, 0, -1, nullptr));
    EXPECT_EQ((std::vector<W>{{2000008, 8, 1}}), cache_bindings(node()));
    EXPECT_EQ(1, entries(t.get(), 2000008));

    unload(8);
    unload(2000008);
    ASSERT_EQ(0, __addVDev(t.get(), getVirtualDev(t.get(), 8), 0, 0, -1, nullptr));
    EXPECT_EQ((std::vector<W>{{2000008, 8, 0}, {2000008, 8, 0}}), cache_bindings(node()));
}

// A failed Stillpoint binding takes the device out unless BVRESETSP says to go on without it.
TEST_F(resgate_addvdev, StillpointBindingFailureFollowsTheResetSetting) {
    auto t = parse(pdevs() + "<VirtualDevs>" +
                   vdev(8, 1, section(kGuidA, 0, 99, 1, true), R"(snapshotEnabled="1")",
                        R"(<SnapshotResource vid="1000008" policyFlag="1" policyValue="80" policyOption="1"/>)") +
                   vdev(1000008, 9, section(kGuidB, 0, 99, 1, true)) + "</VirtualDevs>");
    dyn(t.get(), {8});
    load(1000008);
    ASSERT_EQ(0, kbvconf_rule_add("request 46 errno EIO"));
    struct Case {
        const char *reset;
        bool stays;
    } cases[] = {{nullptr, false}, {"0", false}, {"1", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reset ? c.reset : "unset");
        if (c.reset)
            setenv("BVRESETSP", c.reset, 1);
        else
            unsetenv("BVRESETSP");
        unload(8);
        EXPECT_EQ(0, __addVDev(t.get(), getVirtualDev(t.get(), 8), 0, 0, -1, nullptr));
        auto j = journal();
        ASSERT_FALSE(j.empty());
        EXPECT_EQ(2, j.front().code);
        // The resource device goes in both cases; the device itself only when the add fails.
        auto removed = [&](uint32_t vid) {
            return std::any_of(j.begin(), j.end(), [&](auto &r) { return r.code == 3 && le_words(r.sent_bytes) == W{vid}; });
        };
        EXPECT_TRUE(removed(1000008));
        EXPECT_EQ(!c.stays, removed(8));
        EXPECT_EQ(c.stays, isVDevLoaded(8, -1) == 1);
        load(1000008);
        if (!c.stays) {
            EXPECT_EQ(1u, accessible_mask(dyn_path(t.get()), 8) & 1);
        }
    }
    unsetenv("BVRESETSP");
}

// A group cache binds every member that is set and loaded; a null member entry is skipped.
TEST_F(resgate_addvdev, GroupCacheBindsItsLoadedMembers) {
    auto t = parse(pdevs() + "<SnapshotGroup name=\"g\" index=\"4\" groupCacheEnabled=\"1\">"
                   "<CacheResource vid=\"5000004\"/><SnapshotGroupMember vid=\"8\"/><SnapshotGroupMember vid=\"9\"/>"
                   "</SnapshotGroup>"
                   "<VirtualDevs>" + vdev(8, 1, section(kGuidA, 0, 99, 1, true)) +
                   vdev(9, 1, section(kGuidA, 100, 199, 1, true)) + vdev(5000004, 12, section(kGuidB, 0, 99, 1, true)) +
                   "</VirtualDevs>");
    SnapshotGroup *g = XMLGetSnapshotGroupByID(t.get(), 4);
    ASSERT_NE(nullptr, g);
    ASSERT_EQ(2, g->memberCount);
    SnapshotGroupMember *second = g->members[1];
    g->members[1] = nullptr;  // a hole in the list
    dyn(t.get(), {});
    load(8);
    node();
    ASSERT_EQ(0, __addVDev(t.get(), getVirtualDev(t.get(), 5000004), 1, 0, -1, nullptr));
    // The standalone group cache first (device 0), then the one loaded member.
    EXPECT_EQ((std::vector<W>{{5000004, 0, 1}, {5000004, 8, 1}}), cache_bindings(node()));
    g->members[1] = second;
}

// --- Emulation devices ------------------------------------------------------------------------------

// A new tape without sections reaches only the emulation; a new type-17 tape only gains its dynamic
// entry.
TEST_F(resgate_addvdev, NewTapesWithoutSections) {
    auto t = parse(pdevs() + "<TLERepository>" + vdev(5, 15, section(kGuidA, 0, 99, 1, true)) +
                   "</TLERepository><TapeDevs>" + vdev(40, 16, "", "", R"(<TapeProperties mediaType="LTO4"/>)") +
                   vdev(41, 17, "") + "</TapeDevs>");
    dyn(t.get(), {});
    load(5);
    ASSERT_EQ(0, fake_core_rule("tle 37: 0"));
    ASSERT_EQ(0, fake_core_rule("tle 21: 0"));
    EXPECT_EQ(0, __addVDev(t.get(), getVirtualDev(t.get(), 40), 1, 0, -1, nullptr));
    auto j = journal();
    EXPECT_TRUE(std::none_of(j.begin(), j.end(), [](auto &r) { return r.code == 2; }));
    EXPECT_TRUE(std::any_of(j.begin(), j.end(), [](auto &r) { return r.kind == "tle" || r.code == 100; }));
    EXPECT_EQ(1, entries(t.get(), 40));
    EXPECT_NE(std::string::npos, trace().find("Resource does not have segments"));

    EXPECT_EQ(0, __addVDev(t.get(), getVirtualDev(t.get(), 41), 1, 0, -1, nullptr));
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(1, entries(t.get(), 41));
}

// With a caller's dynamic configuration: the NAS limit (from nas.conf beside the dynamic file) refuses
// a NAS device before anything is sent, and a new device's entry goes into the caller's record only.
TEST_F(resgate_addvdev, CallersDynamicConfigurationAndTheNasLimit) {
    auto t = parse(pdevs() + "<VirtualDevs>" + vdev(8, 2, section(kGuidA, 0, 99, 1, true)) +
                   vdev(9, 1, section(kGuidA, 100, 199, 1, true)) + "</VirtualDevs>");
    dyn(t.get(), {});
    const std::string path = dyn_path(t.get());
    const std::string before = bvtest_read_file(path);
    bvtest_write_file(path.substr(0, path.rfind('/') + 1) + "nas.conf", "<NASConfig maxConcurrentFsck=\"1\"/>\n");
    DynamicInfo *d = readDynamicInfo(path.c_str());
    ASSERT_NE(nullptr, d);
    for (int vid : {30, 31}) {
        VirtualDev busy{};
        busy.id = vid;
        dadd_vdev(&d->sanResource, &busy);
        DIXMLGetVirtualDevByVID(d, vid)->nasStatus.state = 8;  // in a file-system check
    }
    EXPECT_EQ(ADDVDEV_FSCK_LIMIT, __addVDev(t.get(), getVirtualDev(t.get(), 8), 1, 0, -1, d));
    EXPECT_TRUE(codes().empty());
    EXPECT_EQ(nullptr, DIXMLGetVirtualDevByVID(d, 8));

    ASSERT_EQ(0, __addVDev(t.get(), getVirtualDev(t.get(), 9), 1, 0, -1, d));
    DIVirtualDev *e = DIXMLGetVirtualDevByVID(d, 9);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(0u, e->accessibleMask & 1);
    EXPECT_EQ(before, bvtest_read_file(path));  // the caller writes it back itself
    freeDynamicInfo(d);
}

// An Emberfield size beyond 32 bits is not sent: the binding stays, the policy is skipped and said.
TEST_F(resgate_addvdev, EmberfieldPolicyThatDoesNotFitIsSkipped) {
    auto t = parse(pdevs() + "<VirtualDevs>" +
                   vdev(8, 1, section(kGuidA, 0, 99, 1, true), R"(emberfieldEnabled="1")",
                        R"(<EmberfieldResource vid="3000008" size="4" sizeUnit="2" interval="2" intervalUnit="1"/>)") +
                   vdev(3000008, 13, section(kGuidB, 0, 99, 1, true)) + "</VirtualDevs>");
    dyn(t.get(), {8, 3000008});
    load(3000008);
    node();
    ASSERT_EQ(0, __addVDev(t.get(), getVirtualDev(t.get(), 8), 0, 0, -1, nullptr));
    auto n = node();
    EXPECT_TRUE(std::any_of(n.begin(), n.end(), [](auto &r) { return r.nr == 66; }));   // the binding
    EXPECT_TRUE(std::none_of(n.begin(), n.end(), [](auto &r) { return r.nr == 67; }));  // no policy
    EXPECT_NE(std::string::npos, trace().find("Emberfield vid 3000008 size 4294967296 does not fit the policy record"));
    EXPECT_EQ(1, isVDevLoaded(8, -1));
}

// A new Stillpoint resource device that serves no device cannot be linked: it goes out again with
// 0x800D0200; on a configuration load the missing source is not an error.
TEST_F(resgate_addvdev, StillpointResourceWithoutSource) {
    auto t = parse(pdevs() + "<VirtualDevs>" + vdev(1000009, 9, section(kGuidB, 0, 99, 1, true)) + "</VirtualDevs>");
    dyn(t.get(), {});
    EXPECT_EQ(ADDVDEV_LINK_FAILED, __addVDev(t.get(), getVirtualDev(t.get(), 1000009), 1, 0, -1, nullptr));
    W c = codes();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(2u, c.front());
    EXPECT_EQ(3u, c.back());
    EXPECT_EQ(0, entries(t.get(), 1000009));
    EXPECT_NE(std::string::npos, trace().find("Stillpoint Virtual Device 1000009 does not have source device."));
    EXPECT_EQ(0, __addVDev(t.get(), getVirtualDev(t.get(), 1000009), 0, 0, -1, nullptr));
    EXPECT_EQ(1, isVDevLoaded(1000009, -1));
}

}  // namespace
