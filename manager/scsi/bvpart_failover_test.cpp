// The failover records on the simulated SAN: the state byte, the quorum GUID, the failover area and its
// package, and the quorum-level entry points on this server's stored configuration (the fixture
// tests/bvnmgr/brevan.conf). Images are read by tests/checkers/label_decode.py, cmp and md5sum.
#include <string>

#include "bv_byteorder.h"
#include "bvpart_attr.h"
#include "bvpart_failover.h"
#include "bvpart_testsan.h"
#include "scsi_sector.h"

namespace {

// A package of len bytes whose first word is its length.
std::string package(uint32_t len, unsigned seed) {
    std::string p = mgr_pattern(len, seed);
    if (len >= 4) store_le32(p.data(), len);
    return p;
}

class bvnmgr_failover : public bvnmgr_records {
  protected:
    std::string fixture() { return bvtest_read_file(bvtest_source_dir() + "/tests/bvnmgr/brevan.conf"); }
    // Replaces the header's dataStartAtSectorNo behind the library's back.
    void data_start(const char *unit, const std::string &value) {
        std::string h = dd(unit, 1, 1);
        size_t at = h.find("dataStartAtSectorNo=\"") + 21;
        h.replace(at, h.find('"', at) - at, value);
        h.resize(512, '\0');
        put(unit, 1, h);
    }
};

}  // namespace

TEST_F(bvnmgr_failover, StateByteAndQuorumGuid) {
    std::string before = root.sub("/tmp/before.img");
    bvtest_run("cp " + backing("t") + " " + before);
    EXPECT_EQ(0, SetFailOverStateFromBrevanPartitionHdr(1, &kAT, 4));
    // Byte 511 of the header sector (byte 1024 of the image) and nothing else.
    std::istringstream diff(bvtest_run("cmp -l " + before + " " + backing("t")));
    std::vector<std::string> words;
    for (std::string w; diff >> w;) words.push_back(w);
    EXPECT_EQ((std::vector<std::string>{"1024", "0", "4"}), words);
    EXPECT_EQ(4, GetFailOverStateFromBrevanPartitionHdr(2, &kAT));
    EXPECT_EQ(0, SetFailOverStateFromBrevanPartitionHdr_guid(1, kT, 0x105));  // the low byte
    EXPECT_EQ(5, GetFailOverStateFromBrevanPartitionHdr_guid(1, kT));
    EXPECT_EQ("5", decode("t", {"header.state_byte"})[0]);
    EXPECT_EQ(BVPART_NO_LABEL, SetFailOverStateFromBrevanPartitionHdr(1, &kABlank, 1));
    EXPECT_EQ(BVPART_NOT_FOUND, SetFailOverStateFromBrevanPartitionHdr(3, &kAT, 1));
    EXPECT_EQ(BVPART_NOT_FOUND, GetFailOverStateFromBrevanPartitionHdr_guid(1, "7a7a"));

    // The quorum GUID: none yet; inserted in front of owner, replaced, read by both families. An
    // attribute edit rebuilds the sector, so the state byte is 0 after it.
    char g[BVPART_GUID_TEXT_LEN] = "x";
    EXPECT_EQ(BVPART_MALFORMED, GetQuorumGUID(1, &kAT, g));
    EXPECT_STREQ("", g);
    EXPECT_EQ(BVPART_NOT_FOUND, GetQuorumGUID(1, &kAT, nullptr));
    EXPECT_EQ(BVPART_NOT_FOUND, UpdateQuorumGUID(1, &kAT, "9a9a9a9a"));
    EXPECT_EQ(0, UpdateQuorumGUID(1, &kAT, kBlank));
    EXPECT_EQ(0, UpdateQuorumGUID_guid(1, gT, kQ));
    EXPECT_EQ(0, GetQuorumGUID_guid(1, gT, g));
    EXPECT_STREQ(kQ, g);
    EXPECT_EQ(0, GetQuorumGUID(2, &kAT, g));
    EXPECT_STREQ(kQ, g);
    auto v = decode("t", {"header.attributes.qguid", "header.state_byte", "header.text"});
    EXPECT_EQ(kQ, v[0]);
    EXPECT_EQ("0", v[1]);
    EXPECT_NE(std::string::npos, v[2].find(std::string(" qguid=\"") + kQ + "\" owner=\"")) << v[2];
}

TEST_F(bvnmgr_failover, AreaAndPackageOfTheDefaultLayout) {
    uint32_t handle = 0, start = 0, end = 0;
    EXPECT_EQ(0, GetFailOverConfigRange(1, &kAT, &handle, &start, &end));
    EXPECT_EQ(scsi_pack_handle(1, 0, 1, 0), handle);
    EXPECT_EQ(10242u, start);
    EXPECT_EQ(14336u, end);
    EXPECT_EQ(0, GetFailOverConfigRange_guid(1, gT, &start, &end));
    EXPECT_EQ("[10242, 14335]", decode("t", {"areas.failover"})[0]);

    // The largest package: 4093 sectors, one short of the area's last.
    std::string big = package(2095616, 1);
    EXPECT_EQ(0, StoreFailOverConfigToBrevanPartition(1, &kAT, big.data(), uint32_t(big.size())));
    EXPECT_EQ(big, dd("t", 10242, 4093));
    auto v = decode("t", {"package.length", "package.fits", "package.reset"});
    EXPECT_EQ((std::vector<std::string>{"2095616", "true", "false"}), v);
    uint32_t len = 0;
    EXPECT_EQ(0, GetFailOverConfigSizeFromBrevanPartition(1, &kAT, &len));
    EXPECT_EQ(2095616u, len);
    // The failover monitor's buffer of 2 MiB: filled from the area only, the rest zero.
    std::string buf(2097152, 'x');
    EXPECT_EQ(0, GetFailOverConfigFromBrevanPartition_guid(1, kT, buf.data(), uint32_t(buf.size())));
    EXPECT_EQ(big, buf.substr(0, big.size()));
    EXPECT_EQ(std::string(buf.size() - 2096128, '\0'), buf.substr(2096128));
    EXPECT_EQ(BVPART_TOO_SMALL, GetFailOverConfigFromBrevanPartition(1, &kAT, buf.data(), 2095615));

    // One byte more is refused before anything is written; so is a package whose word is not its length.
    std::string before = md5("t");
    std::string over = package(2095617, 2);
    log_on();
    EXPECT_EQ(BVPART_TOO_SMALL,
              StoreFailOverConfigToBrevanPartition(1, &kAT, over.data(), uint32_t(over.size())));
    for (const san_log_entry &e : log()) EXPECT_NE(0x2A, e.cdb[0]);
    std::string wrong = package(1000, 3);
    store_le32(wrong.data(), 999);
    for (uint32_t n : {1000u, 3u, 0u}) {
        EXPECT_EQ(BVPART_MALFORMED, StoreFailOverConfigToBrevanPartition(1, &kAT, wrong.data(), n));
        EXPECT_EQ(BVPART_MALFORMED, StoreFailOverConfigToBrevanPartition_guid(1, kT, wrong.data(), n));
    }
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(before, md5("t"));

    // A length word beyond (end - start + 1) x 512 reads as no package; one at that bound is told.
    std::string s = dd("t", 10242, 1);
    store_le32(s.data(), 4095 * 512 + 1);
    put("t", 10242, s);
    EXPECT_EQ(0, GetFailOverConfigSizeFromBrevanPartition_guid(1, kT, &len));
    EXPECT_EQ(0u, len);
    store_le32(s.data(), 4095 * 512);
    put("t", 10242, s);
    EXPECT_EQ(0, GetFailOverConfigSizeFromBrevanPartition(1, &kAT, &len));
    EXPECT_EQ(4095u * 512, len);

    // Reset: a 0 word and 508 bytes of 55h; the size query then answers 0.
    EXPECT_EQ(0, ResetFailOverConfigSizeFromBrevanPartition(1, &kAT));
    EXPECT_EQ(std::string(4, '\0') + std::string(508, '\x55'), dd("t", 10242, 1));
    EXPECT_EQ((std::vector<std::string>{"0", "true"}), decode("t", {"package.length", "package.reset"}));
    len = 9;
    EXPECT_EQ(0, GetFailOverConfigSizeFromBrevanPartition(1, &kAT, &len));
    EXPECT_EQ(0u, len);
    EXPECT_EQ(0, ConsoleResetFailOverConfigSizeFromBrevanPartitionGUID(1, kT));
    EXPECT_EQ(BVPART_NOT_FOUND, ConsoleResetFailOverConfigSizeFromBrevanPartitionGUID(1, "7a"));
}

TEST_F(bvnmgr_failover, OlderLabelsAndFailedWrites) {
    // A failed first-sector write leaves the old length word; the sectors after it were written first.
    std::string p1 = package(2000, 4), p2 = package(3000, 5);
    ASSERT_EQ(0, StoreFailOverConfigToBrevanPartition(1, &kAT, p1.data(), uint32_t(p1.size())));
    san_fault f{SAN_F_MEDIUM_ERROR, unit("t"), -1};
    f.lba_first = f.lba_last = 10242;
    f.opcode = 0x2A;
    int id = fault(f);
    EXPECT_EQ(BVPART_IO_ERROR, StoreFailOverConfigToBrevanPartition(1, &kAT, p2.data(), uint32_t(p2.size())));
    san_fault_clear(san(), id);
    EXPECT_EQ("2000", decode("t", {"package.length"})[0]);
    EXPECT_EQ(p2.substr(512), dd("t", 10243, 5).substr(0, p2.size() - 512));
    // A failed read of the area's first sector: the reset writes nothing.
    f.opcode = 0x28;
    id = fault(f);
    std::string before = md5("t");
    EXPECT_EQ(BVPART_IO_ERROR, ResetFailOverConfigSizeFromBrevanPartition(1, &kAT));
    uint32_t len = 5;
    EXPECT_EQ(BVPART_IO_ERROR, GetFailOverConfigSizeFromBrevanPartition(1, &kAT, &len));
    EXPECT_EQ(0u, len);
    san_fault_clear(san(), id);
    EXPECT_EQ(before, md5("t"));

    // Labels of an earlier layout, whose data start at most header + 10241 leaves no area, and headers
    // without a readable data start.
    for (const char *value : {"10242", "10241", "0", "x", "20001"}) {
        SCOPED_TRACE(value);
        data_start("t", value);
        std::string was = md5("t");
        std::string buf(4096, '\0');
        EXPECT_EQ(BVPART_MALFORMED, GetFailOverConfigRange(1, &kAT, nullptr, nullptr, nullptr));
        EXPECT_EQ(BVPART_MALFORMED, GetFailOverConfigFromBrevanPartition(1, &kAT, buf.data(), 4096));
        EXPECT_EQ(BVPART_MALFORMED, GetFailOverConfigSizeFromBrevanPartition(1, &kAT, &len));
        EXPECT_EQ(BVPART_MALFORMED,
                  StoreFailOverConfigToBrevanPartition(1, &kAT, p1.data(), uint32_t(p1.size())));
        EXPECT_EQ(BVPART_MALFORMED, ResetFailOverConfigSizeFromBrevanPartition(1, &kAT));
        EXPECT_EQ(was, md5("t"));
    }
    // The smallest area there is: one sector, which no package fills.
    data_start("t", "10243");
    std::string four = package(4, 6);
    EXPECT_EQ(BVPART_TOO_SMALL, StoreFailOverConfigToBrevanPartition(1, &kAT, four.data(), 4));
    EXPECT_EQ(0, ResetFailOverConfigSizeFromBrevanPartition(1, &kAT));
}

TEST_F(bvnmgr_failover, QuorumDiskOfTheStoredConfiguration) {
    // Without a stored configuration there is no quorum disk.
    char g[64] = {};
    EXPECT_EQ(0, chooseQuanrumDiskGuid("srv1", g, 0));
    EXPECT_EQ(-1, GetFailOverStatefromStorage("srv1", 0));
    write_conf(fixture());
    EXPECT_EQ(1, chooseQuanrumDiskGuid("srv1", g, 0));
    EXPECT_STREQ(kQ, g);
    EXPECT_EQ(1, chooseQuanrumDiskGuid(nullptr, g, 1));
    EXPECT_STREQ(kBlank, g);

    EXPECT_EQ(0, GetFailOverStatefromStorage("srv1", 0));
    EXPECT_EQ(0, SetFailOverStateToStorage("srv1", 3, 0));
    EXPECT_EQ(3, GetFailOverStatefromStorage("srv1", 0));
    EXPECT_EQ(3, CheckQuorumDiskAccess(kQ));
    EXPECT_EQ("3", decode("q", {"header.state_byte"})[0]);
    EXPECT_EQ(0, SetFailOverStateToStorageEx(kQ, 5));
    EXPECT_EQ(5, GetFailOverStatefromStorageEx(kQ));

    // The secondary entry names a disk without a label.
    EXPECT_EQ(BVPART_NO_LABEL, SetFailOverStateToStorage("srv1", 4, 1));
    EXPECT_EQ(BVPART_NO_LABEL, CheckQuorumDiskAccess(kBlank));
    EXPECT_EQ(255, GetFailOverStatefromStorage("srv1", 1));
    // A quorum disk that does not answer on any path.
    int id = fault(san_fault{SAN_F_PATH_DOWN, unit("q"), -1});
    EXPECT_EQ(255, GetFailOverStatefromStorage("srv1", 0));
    EXPECT_EQ(BVPART_NOT_FOUND, SetFailOverStateToStorage("srv1", 1, 0));
    san_fault_clear(san(), id);

    // The package through the quorum disk.
    std::string p = package(70000, 7);
    EXPECT_EQ(0, SetFailOverConfigToStorageEx("srv1", p.data(), uint32_t(p.size()), 12345, 0));
    uint32_t len = 0;
    EXPECT_EQ(0, GetFailOverConfigSizefromStorageEx("srv1", &len));
    EXPECT_EQ(70000u, len);
    std::string buf(len, '\0');
    EXPECT_EQ(0, GetFailOverConfigfromStorageEx("srv1", buf.data(), len, 0));
    EXPECT_EQ(p, buf);
    EXPECT_EQ((std::vector<std::string>{"70000", "5"}), decode("q", {"package.length", "header.state_byte"}));
    std::string bad = p;
    store_le32(bad.data(), 1);
    EXPECT_EQ(BVPART_MALFORMED, SetFailOverConfigToStorageEx("srv1", bad.data(), uint32_t(bad.size()), 0, 0));
    EXPECT_EQ(BVPART_NO_LABEL, SetFailOverConfigToStorageEx("srv1", p.data(), uint32_t(p.size()), 0, 1));
    EXPECT_EQ(BVPART_NO_LABEL, GetFailOverConfigfromStorageEx("srv1", buf.data(), len, 1));

    // No quorum entry in the configuration: -1 from the wrappers; the size query leaves its output.
    std::string conf = fixture();
    conf.erase(conf.find(" primaryQuorumGuid="),
               conf.find(">", conf.find("<Tessel ")) - conf.find(" primaryQuorumGuid="));
    write_conf(conf);
    EXPECT_EQ(0, chooseQuanrumDiskGuid("srv1", g, 0));
    EXPECT_EQ(-1, GetFailOverStatefromStorage("srv1", 0));
    EXPECT_EQ(-1, SetFailOverStateToStorage("srv1", 1, 1));
    EXPECT_EQ(-1, SetFailOverConfigToStorageEx("srv1", p.data(), uint32_t(p.size()), 0, 0));
    EXPECT_EQ(-1, GetFailOverConfigfromStorageEx("srv1", buf.data(), len, 0));
    len = 77;
    EXPECT_EQ(0, GetFailOverConfigSizefromStorageEx("srv1", &len));
    EXPECT_EQ(77u, len);
    // A malformed configuration is none either.
    write_conf("<Tessel");
    EXPECT_EQ(-1, GetFailOverStatefromStorage("srv1", 0));
}
