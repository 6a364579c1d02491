// The configuration's disks: labels read by GUID text, tables and owners written from the records (read
// back by the independent decoder and the parser), the rewrite of a virtual device's disks, the
// clearing of change maps and partition areas, from the command log and the backing files.
#include <functional>
#include <strings.h>

#include "bvpart_conf.h"
#include "bvpart_retry.h"
#include "bvpart_table.h"
#include "bvpart_testsan.h"
#include "qxutil.h"
#include "scsi_sector.h"

namespace {

const char kMissing[] = "dead0000-0000-4000-8000-000000000099";

// t holds segments of devices 10 and 11; q is service-enabled; blank (no label) is configured as a
// virtualized disk. Devices: 10 and 11 on t (11's mirror on a disk the configuration lacks), 12 on that
// missing disk, 13 on blank, 14 linked to 13, 15 a subdrive of 10, 20 on q, 21 without data sets, 22 on
// the missing disk with a change map, 23 on blank with change maps in both data sets.
const char kConf[] = R"(<?xml version="1.0"?>
<Tessel version="1" name="srv1">
  <PhysicalResource>
    <PhysicalDevSection built="1">
      <PhysicalDev name="ARRAYCO:RAID LUN" guid="7a7a7a7a-0000-4000-8000-000000000001" category="1" owner="srv1" adapter="1" channel="0" id="1" lun="0" firstSector="0" lastSector="19999" sectorSize="512" checksum="tok1" partitionRead="1">
        <DynamicDiskSegment guid="0000000b-0000-4000-8000-00000000000b" type="1" firstSector="17384" lastSector="18383" owner="srv1" seqNo="1" isLast="1" timestamp="1700000000" name="Disk-11"/>
        <DynamicDiskSegment guid="0000000a-0000-4000-8000-00000000000a" type="1" firstSector="16384" lastSector="17383" owner="srv1" seqNo="2" isLast="1" timestamp="1700000000" name="Disk-10"/>
        <DynamicDiskSegment guid="0000000a-0000-4000-8000-00000000000a" type="4" firstSector="14336" lastSector="16383" owner="srv1" seqNo="1" timestamp="1700000000" name="Disk-10"/>
      </PhysicalDev>
      <PhysicalDev name="ARRAYCO:RAID LUN" guid="9a9a9a9a-0000-4000-8000-000000000002" category="5" owner="srv1" adapter="1" channel="0" id="0" lun="0" firstSector="0" lastSector="19999" sectorSize="512" partitionRead="1">
        <DeviceAlias host="1" channel="0" id="0" lun="0"/>
        <DeviceAlias host="2" channel="0" id="0" lun="0"/>
        <DeviceAlias host="3" channel="0" id="0" lun="0"/>
        <DeviceAlias host="4" channel="0" id="0" lun="0"/>
      </PhysicalDev>
      <PhysicalDev name="ARRAYCO:RAID LUN" guid="b1a4b1a4-0000-4000-8000-000000000003" category="1" owner="srv1" adapter="1" channel="0" id="2" lun="0" firstSector="0" lastSector="19999" sectorSize="512" partitionRead="1"/>
    </PhysicalDevSection>
  </PhysicalResource>
  <VirtualDevs>
    <VirtualDev id="10" name="Disk-10" type="1">
      <LocalDataSet kind="1"><UmapSegment guid="7a7a7a7a-0000-4000-8000-000000000001" firstSector="14336" lastSector="16383"/>
        <PDevSection guid="7a7a7a7a-0000-4000-8000-000000000001" firstSector="16384" lastSector="17383" seqNo="1" isLast="1"/></LocalDataSet>
    </VirtualDev>
    <VirtualDev id="11" name="Disk-11" type="1">
      <LocalDataSet kind="1"><PDevSection guid="7a7a7a7a-0000-4000-8000-000000000001" firstSector="17384" lastSector="18383" seqNo="1" isLast="1"/></LocalDataSet>
      <LocalDataSet kind="2"><PDevSection guid="dead0000-0000-4000-8000-000000000099" firstSector="0" lastSector="999" seqNo="1" isLast="1"/></LocalDataSet>
    </VirtualDev>
    <VirtualDev id="12" type="1">
      <LocalDataSet kind="1"><PDevSection guid="dead0000-0000-4000-8000-000000000099" firstSector="0" lastSector="999" seqNo="1" isLast="1"/></LocalDataSet>
    </VirtualDev>
    <VirtualDev id="13" type="1">
      <LocalDataSet kind="1"><PDevSection guid="b1a4b1a4-0000-4000-8000-000000000003" firstSector="100" lastSector="199" seqNo="1" isLast="1"/></LocalDataSet>
    </VirtualDev>
    <VirtualDev id="14" type="1" linkVid="13"/>
    <VirtualDev id="15" type="21" isSubdrive="1" parent="10"/>
    <VirtualDev id="20" type="1">
      <LocalDataSet kind="1"><UmapSegment guid="9a9a9a9a-0000-4000-8000-000000000002" firstSector="3000" lastSector="3010"/>
        <PDevSection guid="9a9a9a9a-0000-4000-8000-000000000002" firstSector="2000" lastSector="2999" seqNo="1" isLast="1"/></LocalDataSet>
    </VirtualDev>
    <VirtualDev id="21" type="1"/>
    <VirtualDev id="22" type="1">
      <LocalDataSet kind="1"><UmapSegment guid="dead0000-0000-4000-8000-000000000099" firstSector="0" lastSector="9"/>
        <PDevSection guid="dead0000-0000-4000-8000-000000000099" firstSector="0" lastSector="999" seqNo="1" isLast="1"/></LocalDataSet>
    </VirtualDev>
    <VirtualDev id="23" type="1">
      <LocalDataSet kind="1"><UmapSegment guid="b1a4b1a4-0000-4000-8000-000000000003" firstSector="1000" lastSector="1300"/>
        <PDevSection guid="b1a4b1a4-0000-4000-8000-000000000003" firstSector="2100" lastSector="2999" seqNo="2" isLast="1"/>
        <PDevSection guid="b1a4b1a4-0000-4000-8000-000000000003" firstSector="2000" lastSector="2099" seqNo="1"/></LocalDataSet>
      <LocalDataSet kind="2"><UmapSegment guid="b1a4b1a4-0000-4000-8000-000000000003" firstSector="4000" lastSector="4010"/></LocalDataSet>
    </VirtualDev>
  </VirtualDevs>
</Tessel>
)";

// Each test gets two separately parsed copies of one configuration: conf stands for the new state
// and is the one tests alter, old for the state before. The disks live in the base fixture, so
// record changes reach them only through the calls under test.
class bvnmgr_conf : public bvnmgr_records {
  protected:
    Tessel *conf = nullptr, *old = nullptr;
    // Borrowed pointers into conf, valid until freeTessel(conf). A test that swaps a member of
    // these records must hand over heap memory, since the record is released together with the
    // configuration.
    PhysicalDev *t = nullptr, *blank = nullptr;
    void SetUp() override {
        bvnmgr_records::SetUp();
        // sizeof counts the literal's terminating NUL, so one is subtracted to pass only the XML
        // text.
        conf = readBufTessel(kConf, long(sizeof kConf - 1));
        old = readBufTessel(kConf, long(sizeof kConf - 1));
        ASSERT_TRUE(conf && old);
        t = getPhysicalDevByGuid(conf, kT);
        blank = getPhysicalDevByGuid(conf, kBlank);
        ASSERT_TRUE(t && blank);
    }
    void TearDown() override {
        // The configurations go before the base fixture is torn down, mirroring the order of
        // SetUp. Everything a test hung into a record is released here as well.
        freeTessel(conf);
        freeTessel(old);
        bvnmgr_records::TearDown();
    }
    VirtualDev *vdev(int vid) { return getVirtualDev(conf, vid); }
    // The WRITE(10) commands sent to a unit: their first sector and sector count.
    std::vector<std::pair<uint32_t, uint32_t>> writes(const char *name) {
        std::vector<std::pair<uint32_t, uint32_t>> v;
        // WRITE(10) is opcode 2Ah, with a big-endian address in bytes 2 to 5 and the sector count
        // in bytes 7 and 8. Byte 5 = 80h and byte 8 = 80h with the others zero give {128, 128}.
        // Writes sent with another opcode do not show up.
        for (const san_log_entry &e : log())
            if (e.unit == unit(name) && e.cdb[0] == 0x2A)
                v.push_back({uint32_t(e.cdb[2]) << 24 | e.cdb[3] << 16 | e.cdb[4] << 8 | e.cdb[5],
                             uint32_t(e.cdb[7]) << 8 | e.cdb[8]});
        return v;
    }
    // Writes of the header sector (LBA 1 of a plain label).
    size_t header_writes(const std::vector<std::pair<uint32_t, uint32_t>> &w) {
        size_t n = 0;
        // Adds the comparison as 0 or 1. Only a write that starts at sector 1 counts; one that
        // starts at sector 0 and runs over sector 1 would not.
        for (auto &x : w) n += x.first == 1;
        return n;
    }
    // The token of the disk's current header, as an update reads it.
    std::string token(const PhysicalDev *p) {
        // Reads the disk rather than the record: p->checksum is the token the next write will
        // store, while the guard compares with the one already in the header.
        BVPhysicalSection *s = get_pt_sectionEx(p, p->adapter, p->channel, p->id, p->lun);
        // A failed expectation does not stop the function, hence the null test on the next line. A
        // missing header or checksum yields an empty token.
        EXPECT_NE(nullptr, s);
        // The text is copied into r before the section that owns it is freed.
        std::string r = s && s->checksum ? s->checksum : "";
        freeBVPhysicalSection(s);
        return r;
    }
    bool zero(const char *name, uint64_t lba, uint64_t n) {
        // Compares n * 512 bytes of the backing file, from byte lba * 512, with /dev/zero from its
        // start. For sector 2000 and n = 1 that skips 1024000 bytes and compares 512. Any nonzero
        // status counts as not zero, including cmp being unable to read the file.
        return 0 == system(("cmp -s -n " + std::to_string(n * 512) + " --ignore-initial=" +
                            std::to_string(lba * 512) + ":0 " + backing(name) + " /dev/zero")
                               .c_str());
    }
};

}  // namespace

// Covers the checks made before anything is written, then a category that has no table to write.
// The command log and the digest must both show an untouched disk.
TEST_F(bvnmgr_conf, WriteRefusesUnreadOverlappingAndLeavesOtherCategories) {
    bvnmgrDebugLevel = 1;
    std::string before = md5("t");
    log_on();
    t->partitionRead = 0;
    EXPECT_EQ(-1, write_phy_pt(t, 0, ""));
    EXPECT_NE(std::string::npos,
              trace().find("Physical device 7a7a7a7a-0000-4000-8000-000000000001 doesn't has the partition_read "
                           "flag set, which might clean up our partition. We need to fail this operation"));
    // Restored so that the next -1 can come only from the overlap check.
    t->partitionRead = 1;

    // Segments 0-99 and 99-200 share sector 99.
    t->segments[0]->firstSector = 99;
    // lastSector is inclusive, so this range holds 102 sectors. The later range is placed in entry
    // 0 on purpose: the expected message names Disk-10 first, which requires the segments to be
    // sorted before they are compared.
    t->segments[0]->lastSector = 200;
    t->segments[1]->firstSector = 0;
    t->segments[1]->lastSector = 99;
    EXPECT_EQ(-1, write_phy_pt(t, 0, ""));
    EXPECT_NE(std::string::npos, trace().find("partition_check: Segment overlapped: [Disk-10 0 99] [Disk-11 99 200]"))
        << trace();
    // Searches by value because the refused call has already sorted the record's segments, so
    // index 0 need no longer be Disk-11. Moving 99 to 100 leaves 0-99 and 100-200, which share no
    // sector.
    for (int k = 0; k < t->segmentCount; ++k)  // touching, not overlapping: passes on to the category
        if (t->segments[k]->firstSector == 99) t->segments[k]->firstSector = 100;
    // With the overlap gone, the result depends on the category alone; 4 is neither the segment
    // table's 1 nor the stripe set's 6.
    t->category = 4;
    EXPECT_EQ(0, write_phy_pt(t, 0, ""));
    EXPECT_TRUE(writes("t").empty());
    EXPECT_EQ(before, md5("t"));
}

// The three writes form a chain of tokens: the first replaces the disk's original token with tok1,
// the stale tok0 changes nothing, and the stripe set is written against tok1 and leaves tok2.
TEST_F(bvnmgr_conf, WriteCategoryOneAndSixReadBack) {
    ASSERT_EQ(0, write_phy_pt(t, 0, token(t).c_str()));
    // Read back by the parser, in sector order, and by the decoder.
    DynamicDiskSegmentList *l = get_pt_listEx(t, 1, 0, 1, 0);
    ASSERT_NE(nullptr, l);
    ASSERT_EQ(3, l->count);
    // The XML lists these segments in descending sector order, so the ascending order here comes
    // from the sort in write_phy_pt.
    const int want[3][2] = {{14336, 16383}, {16384, 17383}, {17384, 18383}};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(want[k][0], l->segments[k]->firstSector);
        EXPECT_EQ(want[k][1], l->segments[k]->lastSector);
        // Comparing index by index works only because the write sorted the record's own array too,
        // not just the text it put on the disk.
        EXPECT_EQ(std::string(t->segments[k]->guid), l->segments[k]->guid);
    }
    freeDynamicDiskSegmentList(l);
    EXPECT_EQ((std::vector<std::string>{"tok1", "true", "3"}),
              decode("t", {"header.attributes.checksum", "segment_table.valid", "segment_table.records"}));
    DynamicDiskSegmentList *byAddr = get_pt_list(1, 0, 1, 0);
    ASSERT_NE(nullptr, byAddr);
    EXPECT_EQ(3, byAddr->count);
    freeDynamicDiskSegmentList(byAddr);

    // A stale expected token is refused by the guard: "offline" by the mapping.
    EXPECT_EQ(PT_WRITE_OFFLINE, write_phy_pt(t, 0, "tok0"));
    // With ignoreOffline the same refusal is reported as 0, so 0 does not prove that the table was
    // written. The disk still carries tok1, which the stripe-set write below relies on.
    EXPECT_EQ(0, write_phy_pt(t, 1, "tok0"));

    // Category 6: the stripe set.
    t->category = 6;
    // Allocated with calloc because the record owns it from here on; the fields not set below stay
    // zero or null.
    t->stripeSet = static_cast<StripeSet *>(calloc(1, sizeof(StripeSet)));
    t->stripeSet->id1 = 7;
    t->stripeSet->major = 253;
    // The record owns its checksum text, so the old one is freed and the new one is allocated with
    // strdup. This becomes the token stored by the next write.
    free(t->checksum);
    t->checksum = strdup("tok2");
    // Expects tok1, the token in the header, not the record's new tok2. Passing tok2 here would
    // fail the guard.
    ASSERT_EQ(0, write_phy_pt(t, 0, "tok1"));
    StripeSet *s = get_pt_stripesetEx(t, 1, 0, 1, 0);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(7, s->id1);
    EXPECT_EQ(253, s->major);
    freeStripeSet(s);
    StripeSet *s2 = get_pt_stripeset(1, 0, 1, 0);
    EXPECT_NE(nullptr, s2);
    freeStripeSet(s2);
    EXPECT_EQ((std::vector<std::string>{"tok2", "true", "StripeSet"}),
              decode("t", {"header.attributes.checksum", "segment_table.valid", "segment_table.lines.0.tag"}));
}

// Separates a device that cannot be reached, which ignoreOffline forgives, from a table that
// cannot be written although the device answers.
TEST_F(bvnmgr_conf, WriteFailuresMapToTheirCodes) {
    // Has to be read before the path goes down, because reading the header needs the path too.
    std::string tok = token(t);
    fault(san_fault{SAN_F_PATH_DOWN, unit("t"), 0});
    EXPECT_EQ(0, write_phy_pt(t, 1, tok.c_str()));
    EXPECT_EQ(PT_WRITE_OFFLINE, write_phy_pt(t, 0, tok.c_str()));
    // The fault must be gone before the next part, otherwise its failure would again be the
    // offline one.
    san_fault_clear(san(), -1);

    // A text over 0x500000 bytes: not a device-level failure.
    const int n = 100;
    // 100 segments of 60000 bytes make 6000000 bytes of text, above the limit of 0x500000 =
    // 5242880.
    std::string nas(60000, 'n');
    DynamicDiskSegment **grown = reinterpret_cast<DynamicDiskSegment **>(allocPtrArray(n));
    // The ranges 0-9, 10-19 up to 990-999 touch without overlapping, so the table passes the
    // overlap check and gets as far as the label writer.
    for (int k = 0; k < n; ++k) {
        grown[k] = static_cast<DynamicDiskSegment *>(calloc(1, sizeof(DynamicDiskSegment)));
        grown[k]->guid = strdup("0000000a-0000-4000-8000-00000000000a");
        grown[k]->type = 1;
        grown[k]->firstSector = k * 10;
        grown[k]->lastSector = k * 10 + 9;
        grown[k]->nasText = strdup(nas.c_str());
    }
    // The old segments are released in three steps: the members, each structure, then the pointer
    // array. Only after that may the record take the new array, which it then owns.
    for (int k = 0; k < t->segmentCount; ++k) {
        emptyDynamicDiskSegment(t->segments[k]);
        free(t->segments[k]);
    }
    freePtrArray(reinterpret_cast<void **>(t->segments));
    t->segments = grown;
    // Count and array have to change together, since the record's users walk segmentCount entries.
    t->segmentCount = n;
    std::string before = md5("t");
    bvnmgrDebugLevel = 1;
    // The token still matches, as neither write with the path down reached the disk, so this
    // failure is not the guard's refusal.
    EXPECT_EQ(PT_WRITE_FAILED, write_phy_pt(t, 0, tok.c_str()));
    EXPECT_EQ(before, md5("t"));
    // The label writer's own refusal of the length (0x80000003), not a printing failure.
    EXPECT_NE(std::string::npos, trace().find("cannot write segment table to [1 0 1 0], ret: -2147483645"))
        << trace();
}

// Walks through the answers of has_pt_sectionEx by damaging one thing at a time and repairing it
// before the next, so that each code has a single cause.
TEST_F(bvnmgr_conf, OwnerAndSectionTests) {
    ASSERT_EQ(0, claim_ownership(t, 0, "srv1"));
    EXPECT_EQ("srv1", decode("t", {"header.attributes.owner"})[0]);
    EXPECT_EQ(1, has_pt_sectionEx(t, 1, 0, 1, 0));
    // blank carries no label, which is an ordinary answer of 0 and not an error, even though the
    // configuration lists the disk as category 1.
    EXPECT_EQ(0, has_pt_sectionEx(blank, 1, 0, 2, 0));

    bvnmgrDebugLevel = 1;
    // Changes the owner on the disk only; the record keeps srv1, and that difference gives -4.
    ASSERT_EQ(0, claim_ownership(t, 0, "other"));
    EXPECT_EQ(-4, has_pt_sectionEx(t, 1, 0, 1, 0));
    EXPECT_NE(std::string::npos, trace().find("has_pt_sectionEx: wrong ownership (1-0-1-0) (xml owner srv1)"));
    ASSERT_EQ(0, claim_ownership(t, 0, "srv1"));

    // A torn table text, then a header with bytes behind its elements.
    ASSERT_EQ(0, write_phy_pt(t, 0, token(t).c_str()));
    // The table's text begins at sector 2, right behind the header in sector 1. The good sector is
    // kept so that it can be put back.
    std::string table = dd("t", 2, 1);
    std::string torn = table;
    // Flips a single bit of the table and leaves the header as it was, so the answer must be about
    // the table.
    torn[10] ^= 1;
    put("t", 2, torn);
    EXPECT_EQ(-3, has_pt_sectionEx(t, 1, 0, 1, 0));
    // With the table whole again, the -2 below can come only from the header.
    put("t", 2, table);
    std::string hdr = dd("t", 1, 1);
    // The first NUL ends the header's text. Requiring it below 500 keeps the changed byte inside
    // the 512-byte sector.
    size_t nul = hdr.find('\0');
    ASSERT_LT(nul, 500u);
    hdr[nul] = 'x';
    put("t", 1, hdr);
    EXPECT_EQ(-2, has_pt_sectionEx(t, 1, 0, 1, 0));

    // A stripe-set member's owner; offline with and without ignoreOffline; other categories untouched.
    fault(san_fault{SAN_F_PATH_DOWN, unit("t"), 0});
    EXPECT_EQ(0, claim_ownership(t, 1, "srv2"));
    EXPECT_EQ(-1, claim_ownership(t, 0, "srv2"));
    // The path is still down and ignoreOffline is 0, so a result of 0 shows that other categories
    // return without needing the device.
    t->category = 4;
    EXPECT_EQ(0, claim_ownership(t, 0, "srv2"));
}

// Devices 10 and 11 both have segments on t, and each VID is run against the new and the old
// configuration. The shared done list must reduce all those runs to one write of the disk.
TEST_F(bvnmgr_conf, UpdateWritesEachDiskOnce) {
    bvnmgrDebugLevel = 3;
    log_on();
    const int vids[] = {10, 11, 999};
    // VID 999 is not in the old configuration and is skipped without an error. The missing mirror
    // disk of device 11 does not fail the run either, although tolerate is 0.
    EXPECT_EQ(0, upd_phy_pt_in_del_vid_list(conf, vids, 3, 0, old));
    EXPECT_EQ(1u, header_writes(writes("t")));
    // The single write holds all three segments of the disk, those of both devices, because the
    // table is written from the disk's record and not per virtual device.
    EXPECT_EQ("3", decode("t", {"segment_table.records"})[0]);
    std::string tr = trace();
    for (const char *line : {"=== Update physical device partition latest segments for vid 10",
                             "=== Finish update physical device partition latest segments for vid 10",
                             "=== Update physical device partition containing old segments for vid 11",
                             "=== Finish update physical device partition containing old segments for vid 11"})
        EXPECT_NE(std::string::npos, tr.find(line)) << line;
    EXPECT_EQ(std::string::npos, tr.find("vid 999"));
    EXPECT_EQ(-1, upd_phy_pt_in_del_vid_list(nullptr, vids, 3, 0, old));
    EXPECT_EQ(-1, upd_phy_pt_in_del_vid_list(conf, nullptr, 3, 0, old));

    // The subdrive rewrites its primary device's first disk.
    PtDoneList done;
    // Device 15 has no data sets of its own; the disk is found through its parent, device 10.
    EXPECT_EQ(0, __update_phy_pt_in_vdev(conf, vdev(15), 0, &done, old));
    // Asked in upper case while the configuration spells the GUID in lower case, so this also
    // checks that case is ignored.
    EXPECT_TRUE(done.has("7A7A7A7A-0000-4000-8000-000000000001"));
    // Again exactly one, although the first update wrote this header as well: the count relies on
    // log() giving only the entries since it was last read.
    EXPECT_EQ(1u, header_writes(writes("t")));
    EXPECT_EQ(0, __update_phy_pt_in_vdev(conf, nullptr, 0, &done, old));
}

TEST_F(bvnmgr_conf, UpdateMissingDevicesAndSections) {
    struct Row {
        int vid, tolerate, answer;
    } rows[] = {
        {11, 0, 0},                       // the mirror's missing disk: a kind-2 entry tolerates it
        {12, 0, PT_UPDATE_NO_DEVICE},     // on a missing disk
        {12, 1, 0},                       // ... under tolerate
        {13, 0, PT_UPDATE_WRITE_FAILED},  // blank has no header to read
        {13, 1, 0},
        {14, 0, PT_UPDATE_WRITE_FAILED},  // linked to 13
    };
    for (const Row &r : rows) {
        // Every row starts with an empty list, so no row can succeed merely because an earlier one
        // marked the disk as done.
        PtDoneList done;
        // Both sides are cast to uint32_t so that a mismatch is reported as the bit pattern of the
        // code, not as a negative number.
        EXPECT_EQ(uint32_t(r.answer), uint32_t(__update_phy_pt_in_vdev(conf, vdev(r.vid), r.tolerate, &done, old)))
            << r.vid << " " << r.tolerate;
    }
    // A disk missing only from the old configuration counts as missing.
    PtDoneList done;
    Tessel *bare = readBufTessel(kConf, long(sizeof kConf - 1));
    // Removes only the virtual device. Its disk stays in this configuration, which is what the
    // update looks up.
    ASSERT_EQ(0, XMLDeleteVirtualDev(bare, 10, 1));
    EXPECT_EQ(0, update_phy_pt_in_vdev(conf, vdev(10), 0, bare));  // the device is still known in both
    PhysicalDevSection *sec = &bare->physicalResource.devSection;
    // Alters the first character, so 7a7a7a7a... becomes fa7a7a7a... and the lookup by GUID no
    // longer finds the disk. Entries of the array may be null and are passed over.
    for (int k = 0; k < sec->devCount; ++k)
        if (sec->devices[k] && strcasecmp(sec->devices[k]->guid, kT) == 0) sec->devices[k]->guid[0] = 'f';
    EXPECT_EQ(uint32_t(PT_UPDATE_NO_DEVICE), uint32_t(__update_phy_pt_in_vdev(conf, vdev(10), 0, &done, bare)));
    freeTessel(bare);
}

TEST_F(bvnmgr_conf, ClearWritesPiecesOfAtMost128) {
    // Fills 400 sectors with a pattern, so that cleared sectors differ from untouched ones beyond
    // the segment's end.
    put("blank", 0, mgr_pattern(400 * 512, 2));
    UmapSegment seg{};
    seg.firstSector = 0;
    // Inclusive, so the segment has 301 sectors: two writes of 128 and a last one of 45, starting
    // at 0, 128 and 256.
    seg.lastSector = 300;
    log_on();
    // An arbitrary mark: a successful clear must leave the caller's variable alone.
    uint64_t failed = 77;
    ASSERT_EQ(0, clearUmapSectors(blank, &seg, &failed));
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{0, 128}, {128, 128}, {256, 45}}), writes("blank"));
    EXPECT_TRUE(zero("blank", 0, 301));
    EXPECT_FALSE(zero("blank", 301, 1));
    EXPECT_EQ(77u, failed);

    fault(san_fault{SAN_F_PATH_DOWN, unit("blank"), 0});
    // Starts away from 0 to show that the reported sector is an address on the disk and not an
    // offset into the segment.
    seg.firstSector = 10;
    EXPECT_NE(0, clearUmapSectors(blank, &seg, &failed));
    EXPECT_EQ(10u, failed);
}

TEST_F(bvnmgr_conf, EraseAndPartitionTestCodes) {
    // The pattern covers the first 5000 sectors, which takes in all of device 23's segments, the
    // highest ending at 4010.
    put("blank", 0, mgr_pattern(5000 * 512, 4));
    std::string blank_before = md5("blank"), q_before = md5("q");
    // The calls are stored as functions and run in the loop below, after both digests have been
    // taken.
    struct Row {
        const char *what;
        std::function<int()> run;
        uint32_t answer;
    } rows[] = {
        {"primary umap, no data set", [&] { return erase_primary_umap_pt(conf, vdev(21)); }, 0x80080501u},
        {"mirror umap, no data set", [&] { return erase_mirror_umap_pt(conf, vdev(10)); }, 0x80080501u},
        {"mirror umap, no change map", [&] { return erase_mirror_umap_pt(conf, vdev(11)); }, 0},
        {"umap on a missing disk", [&] { return erase_primary_umap_pt(conf, vdev(22)); }, 0x80080502u},
        {"vdev pt, no data set", [&] { return erase_vdev_pt(conf, vdev(21)); }, 0x800E0201u},
        {"vdev pt, missing disk", [&] { return erase_vdev_pt(conf, vdev(22)); }, 0x800E0202u},
        {"vdev pt, service-enabled", [&] { return erase_vdev_pt(conf, vdev(20)); }, 0},
        {"is pt, no data set", [&] { return is_vdev_pt(conf, vdev(21)); }, 0x800E0101u},
        {"is pt, missing disk", [&] { return is_vdev_pt(conf, vdev(22)); }, 0x800E0102u},
        {"is pt, no table", [&] { return is_vdev_pt(conf, vdev(23)); }, 0},
    };
    for (const Row &r : rows) EXPECT_EQ(r.answer, uint32_t(r.run())) << r.what;
    // None of the rows may write, not even those that answer 0. For the service-enabled disk of
    // device 20, 0 means that the erase was skipped.
    EXPECT_EQ(blank_before, md5("blank"));
    EXPECT_EQ(q_before, md5("q"));

    // The device's storage starts at its section of sequence number 1 (sector 2000).
    std::string s(512, '\0');
    s[510] = char(0x55);
    s[511] = char(0xAA);
    put("blank", 2000, s);
    // The XML lists the section at 2100 first, but its seqNo is 2. Finding the signature at 2000
    // shows that sections are taken by sequence number, not in listed order.
    EXPECT_EQ(1, is_vdev_pt(conf, vdev(23)));
    // A second signature at the start of the next section acts as a decoy: it must neither be
    // erased nor make the test below answer 1.
    put("blank", 2100, s);
    ASSERT_EQ(0, erase_vdev_pt(conf, vdev(23)));
    EXPECT_EQ(0, is_vdev_pt(conf, vdev(23)));
    EXPECT_TRUE(zero("blank", 2000, 1));
    // erase_vdev_pt also clears the primary change map, sectors 1000 to 1300, which is 301
    // sectors; nothing before this has erased it.
    EXPECT_TRUE(zero("blank", 1000, 301));
    EXPECT_FALSE(zero("blank", 2100, 1));
    EXPECT_FALSE(zero("blank", 999, 1));
    // The mirror's change map is not part of that erase and needs its own call, made next.
    EXPECT_FALSE(zero("blank", 4000, 11));
    ASSERT_EQ(0, erase_mirror_umap_pt(conf, vdev(23)));
    EXPECT_TRUE(zero("blank", 4000, 11));

    // Failures of the clears.
    fault(san_fault{SAN_F_PATH_DOWN, unit("blank"), 0});
    EXPECT_EQ(0x80080503u, uint32_t(erase_primary_umap_pt(conf, vdev(23))));
    // Although this erase includes the change map, a failure is reported with its own code and not
    // with 0x80080503.
    EXPECT_EQ(0x800E0203u, uint32_t(erase_vdev_pt(conf, vdev(23))));
}
