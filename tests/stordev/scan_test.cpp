// The discovery scans against the code-15 responder: classification, the label pass and master
// election, the alias passes, queue depths, the ranged scan and re-examination, and the traces.
#include <fstream>
#include <set>
#include <sstream>

#include "scan_fixture.h"
#include "scsi_partinfo.h"
#include "bv_sysroot.h"
#include "qxutil.h"
#include "scsi_sysfs.h"

namespace {

std::string hex_of(const std::string &s) {
    std::string out;
    char b[3];
    for (unsigned char c : s) snprintf(b, sizeof b, "%02x", c), out += b;
    return out;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

}  // namespace

TEST_F(stordev_scan, ClassificationOfEachKindOfDevice) {
    // noid1's inquiry text is listed; noid2's is not.
    const char kListed[] = "NOIDCO  LISTED LUN      0001";
    ASSERT_EQ(0, bv_mkparents(getUNQSIDFilePath(nullptr)));
    ASSERT_EQ(0, UNQSIDAddInquiryStr(nullptr, nullptr, kListed, 1));
    AttrOverride zero;
    zero.has_sectors = true;
    attr_core_override(1, 0, 1, 0, zero);  // blank, an active path
    AttrOverride standby = zero;
    standby.lun_attr_at = 21;  // T300 port_state: the other port serves
    standby.lun_attr = {1};
    attr_core_override(5, 0, 0, 0, standby);

    ASSERT_EQ(13, scan());
    struct Want {
        int a, c, i, l;
        const char *type;
        int supported, accepted, gotCapacity, isUNQSID, active;
        const char *error;  // null: no error text
    };
    const std::string d0q = at(1, 0, 0, 0)->qsid;
    const std::string d0err = "qsid=" + d0q;
    const std::string tapeErr = "qsid=" + std::string(at(1, 0, 2, 0)->qsid);
    ASSERT_NE("qsid=", tapeErr);
    const Want table[] = {
        {1, 0, 5, 0, "Processor", 0, 0, 0, 0, 0, "Unsupported scsi device type 3, Processor"},
        {1, 0, 1, 0, "Direct-Access", 1, 0, 0, 0, 1, "bad capacity size"},
        {5, 0, 0, 0, "Direct-Access", 1, 0, 0, 0, 0, "bad capacity size"},
        {1, 0, 2, 0, "Sequential-Access", 1, 1, 0, 0, 1, tapeErr.c_str()},
        {1, 0, 6, 0, "Direct-Access", 1, 1, 1, 1, 1, nullptr},
        {1, 0, 7, 1, "Direct-Access", 1, 1, 1, 1, 1, "STORAGE_ATTR did not return QSID, categorize as UNQSID."},
        {1, 0, 0, 0, "Direct-Access", 1, 1, 1, 0, 1, d0err.c_str()},
    };
    for (const Want &w : table) {
        SCOPED_TRACE(std::to_string(w.a) + ":" + std::to_string(w.c) + ":" + std::to_string(w.i) + ":" +
                     std::to_string(w.l));
        const SCSI_DEV *d = at(w.a, w.c, w.i, w.l);
        ASSERT_NE(nullptr, d);
        EXPECT_EQ(1, d->gotStorAttr);
        EXPECT_STREQ(w.type, d->type);
        EXPECT_EQ(w.supported, d->supported);
        EXPECT_EQ(w.accepted, d->accepted);
        if (w.accepted) {
            EXPECT_EQ(w.gotCapacity, d->gotCapacity);
        }
        EXPECT_EQ(w.isUNQSID, d->isUNQSID);
        if (w.supported) {
            EXPECT_EQ(w.active, d->active);
        }
        if (w.error)
            EXPECT_STREQ(w.error, d->error ? d->error : "(null)");
        else
            EXPECT_EQ(nullptr, d->error) << d->error;
    }
    // Vendor, product, revision and the inquiry text of a disk.
    const SCSI_DEV *d0 = at(1, 0, 0, 0);
    EXPECT_STREQ("ARRAYCO", d0->vendor);
    EXPECT_STREQ("RAID LUN", d0->product);
    EXPECT_STREQ("ARRAYCO:RAID LUN", d0->vendorProduct);
    EXPECT_EQ(std::string("ARRAYCO RAID LUN        0100"), std::string(d0->inquiry + 16));
    EXPECT_EQ(20000u, d0->sectors);
    EXPECT_EQ(512u, d0->sectorSize);
    EXPECT_EQ(0, d0->peripheralType);

    // noid2's and sysn's texts were added to the list, once each; noid1's was already there.
    UNQSIDTable *t = UNQSIDGetTable(nullptr);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(1, UNQSIDIsFound(t, "NOIDCO  OTHER LUN       0001"));
    EXPECT_EQ(1, UNQSIDIsFound(t, "ATA     NOIDSYS         1.0 "));
    EXPECT_EQ(1, UNQSIDIsFound(t, kListed));
    EXPECT_EQ(3, t->count);
    UNQSIDFreeTable(t);

    // The events, read back by the library's reader and by the independent one: the processor and the
    // active zero-capacity path, nothing for the inactive one.
    EXPECT_EQ(std::vector<std::string>{"DIVOZA_ZAZE|E|Unsupported scsi device type|1-0-5-0|Processor"}, events(11653));
    EXPECT_EQ(std::vector<std::string>{"DIVOZA_ZAZE|E|got bad capacity size for scsi device|1-0-1-0"}, events(11655));
    int rc = -1;
    std::string out = bvtest_output("python3 " + bvtest_source_dir() + "/tests/evlog/evlog_read.py " + QLNEventLogPath(), &rc);
    ASSERT_EQ(0, rc) << out;
    std::set<std::string> seen;
    for (const std::string &l : lines_of(out)) {
        std::vector<std::string> f;
        std::istringstream in(l);
        for (std::string x; std::getline(in, x, '|');) f.push_back(x);
        if (f.size() >= 6 && (f[3] == "11653" || f[3] == "11655")) {
            std::string row = f[1] + " " + f[2] + " " + f[3] + " " + f[4] + " " + f[5];
            for (size_t k = 7; k < f.size(); ++k) row += " " + f[k];
            seen.insert(row);
        }
    }
    EXPECT_EQ((std::set<std::string>{
                  "E 2 11653 " + hex_of("DIVOZA_ZAZE") + " " + hex_of("Unsupported scsi device type") + " " +
                      hex_of("1-0-5-0") + " " + hex_of("Processor"),
                  "E 2 11655 " + hex_of("DIVOZA_ZAZE") + " " + hex_of("got bad capacity size for scsi device") + " " +
                      hex_of("1-0-1-0")}),
              seen);

    // The rejection summary: three rejected, each with its reason.
    std::string tr = trace();
    EXPECT_NE(std::string::npos, tr.find("{11747}*** Device Rejection Summary, 3 out of 13 devices were rejected ***"));
    EXPECT_NE(std::string::npos, tr.find("[ 1: 0: 5: 0] error=\"Unsupported scsi device type 3, Processor\""));
    EXPECT_NE(std::string::npos, tr.find("STORAGE_ATTR did not return QSID for 1-0-7-1."));
}

TEST_F(stordev_scan, LabelPassElectsOneMasterAndInactivePathsTakeTheirTwinsLabel) {
    log_on();
    ASSERT_EQ(13, scan());
    std::vector<san_log_entry> lg = log();

    // d0 through two active paths: the first holds the list, the second points at it.
    // Per path one TEST UNIT READY and the label operations' own commands (the size query's probe,
    // capacity, sector 0 and header; the read's probe, capacity, sector 0, header and text): nothing
    // read twice for one record.
    for (int path : {0, 1}) {
        std::vector<int> ops = opcodes(lg, unit("d0"), path);
        EXPECT_EQ(1, std::count(ops.begin(), ops.end(), 0x00)) << path;
        EXPECT_GE(10u, ops.size()) << ::testing::PrintToString(ops);
    }
    int first = index_of(1, 0, 0, 0), second = index_of(2, 0, 0, 0);
    SCSI_DEV *p1 = devs[first], *p2 = devs[second];
    EXPECT_EQ(SCSI_CATEGORY_VIRTUALIZED, p1->category);
    EXPECT_STREQ(kD0Label, p1->guid);
    EXPECT_STREQ(kD0Label, p2->guid);
    EXPECT_EQ(first, p1->master);
    ASSERT_EQ(int(sizeof kD0Table - 1), p1->ddsSize);
    EXPECT_EQ(std::string(kD0Table), std::string(p1->ddsList, size_t(p1->ddsSize)));
    EXPECT_EQ(first, p2->master);
    EXPECT_EQ(0, p2->ddsSize);
    EXPECT_EQ(nullptr, p2->ddsList);
    EXPECT_EQ(1, p1->partitionRead);
    EXPECT_EQ(19999u, p1->lastSector);
    EXPECT_STREQ(p1->qsid, p2->qsid);
    EXPECT_EQ(1, at(5, 0, 0, 0)->active);  // T300 port_state 0: this port serves

    // The MSA1000 pair: judged by sector 0, never by TEST UNIT READY; the other controller's path is
    // inactive and carries its twin's label data after the alias pass.
    int msa = unit("msa");
    EXPECT_FALSE(has(opcodes(lg, msa), 0x00));
    EXPECT_TRUE(has(opcodes(lg, msa, 1), 0x28));
    SCSI_DEV *m0 = at(4, 0, 0, 0), *m1 = at(4, 0, 1, 0);
    ASSERT_TRUE(m0 && m1);
    EXPECT_EQ(1, m0->active);
    EXPECT_EQ(0, m1->active);
    BVPhysicalSection *s = get_pt_section(4, 0, 0, 0);
    ASSERT_NE(nullptr, s);
    ASSERT_NE(nullptr, s->logvol);
    EXPECT_STREQ(s->logvol, m0->logicalVolume);
    EXPECT_NE('\0', m0->logicalVolume[0]);
    EXPECT_EQ(s->dataStartAtSectorNo, m0->dataStart);
    freeBVPhysicalSection(s);
    EXPECT_STREQ(kMsaLabel, m0->guid);
    EXPECT_STREQ(kMsaLabel, m1->guid);
    EXPECT_STREQ(m0->owner, m1->owner);
    EXPECT_STRNE("*", m1->owner);
    EXPECT_STREQ(m0->checksum, m1->checksum);
    EXPECT_STREQ(m0->logicalVolume, m1->logicalVolume);
    EXPECT_EQ(m0->master, m1->master);
    EXPECT_EQ(m0->category, m1->category);
    EXPECT_EQ(m0->dataStart, m1->dataStart);

    // Unlabelled disks stay unassigned; the trace line of a record names its label and queue depth.
    EXPECT_EQ(SCSI_CATEGORY_UNASSIGNED, at(1, 0, 1, 0)->category);
    std::string tr = trace();
    char want[256];
    snprintf(want, sizeof want, "guid=\"%s\" cat=\"%s\" UNQSID=\"false\" master=\"%d\" DDS=\"%d\"", kD0Label,
             categoryString(1), first, int(sizeof kD0Table - 1));
    EXPECT_NE(std::string::npos, tr.find(want)) << want;
    EXPECT_NE(std::string::npos, tr.find("owner=\"" + std::string(p1->owner) + "\" queue depth=\"64\""));
}

TEST_F(stordev_scan, LabelCategoryAndAHostileHeader) {
    // A second-category label on blank; then a header whose GUID is not a UUID on d0.
    ASSERT_EQ(0, CreateBrevanPartitions_guid(2, kBlankSan, 0, "b1b1b1b1-0000-4000-8000-0000000000b1"));
    std::string hdr = dd("d0", 1, 1);
    size_t g = hdr.find(kD0Label);
    ASSERT_NE(std::string::npos, g);
    hdr.replace(g, 36, "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz");
    put("d0", 1, hdr);

    ASSERT_EQ(13, scan());
    const SCSI_DEV *b = at(1, 0, 1, 0);
    EXPECT_EQ(SCSI_CATEGORY_STRIPE_MEMBER, b->category);
    EXPECT_STREQ("b1b1b1b1-0000-4000-8000-0000000000b1", b->guid);
    for (const SCSI_DEV *d : {at(1, 0, 0, 0), at(2, 0, 0, 0)}) {
        EXPECT_EQ(SCSI_CATEGORY_UNASSIGNED, d->category);
        EXPECT_STREQ("", d->guid);
        EXPECT_EQ(0, d->ddsSize);
        EXPECT_EQ(-1, d->master);
        EXPECT_EQ(1, d->accepted);
    }
    EXPECT_NE(std::string::npos, trace().find("cannot parse partition information"));
    // The scan went on past it.
    EXPECT_STREQ(kMsaLabel, at(4, 0, 0, 0)->guid);
    EXPECT_EQ(SCSI_CATEGORY_VIRTUALIZED, at(4, 0, 0, 0)->category);
}

TEST_F(stordev_scan, SystemDisksTheirAliasesAndDevicesWithoutIdentity) {
    // The mount table names a partition of sys0's first path only: the second becomes a system disk as
    // its alias.
    ASSERT_EQ(13, scan());
    EXPECT_EQ(SCSI_CATEGORY_SYSTEM, at(0, 0, 0, 0)->category);
    EXPECT_EQ(SCSI_CATEGORY_SYSTEM, at(3, 0, 0, 0)->category);
    EXPECT_NE(std::string::npos,
              trace().find("Change unassigned device (3:0:0:0) to category SYSTEM, because it is alias of system "
                           "device (0:0:0:0)"));
    // A system disk without identity makes no other device without identity a system disk.
    EXPECT_EQ(SCSI_CATEGORY_SYSTEM, at(0, 0, 1, 0)->category);
    EXPECT_STREQ("", at(0, 0, 1, 0)->qsid);
    EXPECT_EQ(SCSI_CATEGORY_UNASSIGNED, at(1, 0, 6, 0)->category);
    EXPECT_EQ(SCSI_CATEGORY_UNASSIGNED, at(1, 0, 7, 1)->category);

    // Queue depths come from the statistics request, which counts disk paths: d0's first path has its
    // own, the tape and the processor none.
    for (int k = 0; k < n; ++k) {
        SCOPED_TRACE(k);
        const SCSI_DEV *d = devs[k];
        int want = d->adapter == 1 && d->id == 0 && d->lun == 0 ? 64 : d->adapter == 1 && (d->id == 2 || d->id == 5) ? 0 : 16;
        EXPECT_EQ(want, d->queueDepth);
    }
    // The full scan asks with no_force 1, once per device.
    std::vector<AttrRequest> req = attr_core_requests();
    ASSERT_EQ(13u, req.size());
    for (const AttrRequest &r : req) EXPECT_EQ(1, r.no_force);
}

TEST_F(stordev_scan, AnInactivePathWithoutIdentityTakesNoOnesLabel) {
    // Both MSA1000 paths lose their identity: the inactive one matches nothing.
    AttrOverride none;
    none.no_identity = true;
    attr_core_override(4, 0, 0, 0, none);
    attr_core_override(4, 0, 1, 0, none);
    ASSERT_EQ(13, scan());
    const SCSI_DEV *m1 = at(4, 0, 1, 0);
    EXPECT_EQ(0, m1->active);
    EXPECT_STREQ("", m1->guid);
    EXPECT_EQ(-1, m1->master);
    EXPECT_NE(std::string::npos,
              trace().find("Could not find the active path alias for inactive path device (4-0-1-0), "));
}

TEST_F(stordev_scan, RangedScans) {
    struct Case {
        int range[8];
        std::set<std::string> want;
    };
    const Case cases[] = {
        {{2, -1, -1, -1, 2, -1, -1, -1}, {"2:0:0:0"}},
        {{0, 0, 0, 1, 9, 9, 9, 5}, {"1:0:7:1"}},
        {{1, 0, 5, 0, 1, 0, 6, 0}, {"1:0:5:0", "1:0:6:0"}},
    };
    for (const Case &c : cases) {
        auto *list = static_cast<SCSIDeviceList *>(calloc(1, sizeof(SCSIDeviceList)));
        memcpy(list->range, c.range, sizeof c.range);
        int got = read_scsi_ex(list);
        std::set<std::string> seen;
        for (int k = 0; k < list->count; ++k)
            seen.insert(std::to_string(list->devs[k]->adapter) + ":" + std::to_string(list->devs[k]->channel) + ":" +
                        std::to_string(list->devs[k]->id) + ":" + std::to_string(list->devs[k]->lun));
        EXPECT_EQ(int(c.want.size()), got);
        EXPECT_EQ(c.want, seen);
        EXPECT_NE(std::string::npos, trace().find("{11747} Got number of devices: " + std::to_string(got)));
        emptySCSIDeviceList(list);
        free(list);
    }
    // The processor in a ranged scan: rejected with its reason, the unsupported reason as text.
    EXPECT_NE(std::string::npos, trace().find("[ 1: 0: 5: 0] gotStorAttr=\"1\" supported=\"0\""));
}

TEST_F(stordev_scan, RangedScanForceAndSkipPartition) {
    auto *list = static_cast<SCSIDeviceList *>(calloc(1, sizeof(SCSIDeviceList)));
    for (int k = 0; k < 8; ++k) list->range[k] = -1;
    list->force = 1;
    list->skip_partition = 1;
    log_on();
    ASSERT_EQ(13, read_scsi_ex(list));
    std::vector<san_log_entry> lg = log();
    std::vector<AttrRequest> req = attr_core_requests();
    ASSERT_EQ(13u, req.size());
    for (const AttrRequest &r : req) EXPECT_EQ(0, r.no_force);
    // No label read on the labelled disk; the system-disk test still ran.
    EXPECT_FALSE(any_read(opcodes(lg, unit("d0"))));
    int d = get_scsi_by_acsl(list->devs, list->count, 1, 0, 0, 0);
    ASSERT_LE(0, d);
    EXPECT_EQ(SCSI_CATEGORY_UNASSIGNED, list->devs[d]->category);
    EXPECT_STREQ("", list->devs[d]->guid);
    EXPECT_EQ(19999u, list->devs[d]->lastSector);
    EXPECT_EQ(0, list->devs[d]->partitionRead);
    int s = get_scsi_by_acsl(list->devs, list->count, 0, 0, 0, 0);
    EXPECT_EQ(SCSI_CATEGORY_SYSTEM, list->devs[s]->category);
    EXPECT_EQ(64, list->devs[d]->queueDepth);
    emptySCSIDeviceList(list);

    // Without them: the label is read and the full scan's no_force 1 is sent.
    fake_core_journal_clear();
    list->force = 0;
    list->skip_partition = 0;
    ASSERT_EQ(13, read_scsi_ex(list));
    for (const AttrRequest &r : attr_core_requests()) EXPECT_EQ(1, r.no_force);
    d = get_scsi_by_acsl(list->devs, list->count, 1, 0, 0, 0);
    EXPECT_STREQ(kD0Label, list->devs[d]->guid);
    emptySCSIDeviceList(list);
    free(list);
}

TEST_F(stordev_scan, ACallersListOfMoreThanTheMaximumStopsAtIt) {
    auto *list = static_cast<SCSIDeviceList *>(calloc(1, sizeof(SCSIDeviceList)));
    auto *pl = static_cast<ProcDeviceList *>(calloc(1, sizeof(ProcDeviceList)));
    const int total = SCSI_MAX_DEVICES + 1;
    pl->items = reinterpret_cast<ProcDevice **>(allocPtrArray(total));
    // The first is a real device; the others have no path, so the core answers for none of them.
    pl->items[0] = createProcDevice(1, 0, 0, 0);
    for (int k = 1; k < total; ++k) pl->items[k] = createProcDevice(9, k >> 8 & 0xFF, k & 0xFF, 0);
    pl->count = total;
    list->procDeviceList = pl;
    list->skip_partition = 1;
    EXPECT_EQ(SCSI_MAX_DEVICES, read_scsi_ex(list));
    EXPECT_EQ(SCSI_MAX_DEVICES, list->count);
    EXPECT_EQ(1, list->devs[0]->accepted);
    EXPECT_EQ(0, list->devs[1]->gotStorAttr);
    EXPECT_EQ(nullptr, list->devs[1]->error);
    std::string tr = trace();
    EXPECT_NE(std::string::npos, tr.find("List of \"4097\" devices"));
    EXPECT_NE(std::string::npos, tr.find("Got the maximum number of physical devices supported 4096"));
    EXPECT_EQ(size_t(SCSI_MAX_DEVICES), attr_core_requests().size());
    emptySCSIDeviceList(list);
    free(list);
}

TEST_F(stordev_scan, ReExaminationKeepsTheSegmentListRules) {
    ASSERT_EQ(13, scan());
    int first = index_of(1, 0, 0, 0), second = index_of(2, 0, 0, 0);
    // The records are reused as they stand, lists and all.
    fake_core_journal_clear();
    EXPECT_EQ(13, read_some_scsi(devs, n));
    EXPECT_EQ(13u, attr_core_requests().size());
    EXPECT_EQ(first, devs[first]->master);
    EXPECT_EQ(int(sizeof kD0Table - 1), devs[first]->ddsSize);
    EXPECT_EQ(first, devs[second]->master);
    EXPECT_EQ(0, devs[second]->ddsSize);
    EXPECT_EQ(nullptr, devs[second]->ddsList);
    EXPECT_STREQ(kMsaLabel, at(4, 0, 1, 0)->guid);
    EXPECT_EQ(SCSI_CATEGORY_SYSTEM, at(0, 0, 0, 0)->category);
    EXPECT_EQ(64, devs[first]->queueDepth);
    EXPECT_NE(std::string::npos, trace().find("{11747} Got number of devices: 13"));

    // A label taken away between scans leaves nothing behind.
    ASSERT_EQ(0, DeleteBrevanPartitions_guid(1, kD0San));
    EXPECT_EQ(13, read_some_scsi(devs, n));
    EXPECT_STREQ("", devs[first]->guid);
    EXPECT_EQ(0, devs[first]->ddsSize);
    EXPECT_EQ(SCSI_CATEGORY_UNASSIGNED, devs[second]->category);
    EXPECT_EQ(-1, devs[second]->master);

    // A null slot ends it.
    SCSI_DEV *held[2] = {devs[0], nullptr};
    EXPECT_EQ(-2, read_some_scsi(held, 2));
}

TEST_F(stordev_scan, ReadSomePartitions) {
    ASSERT_EQ(13, scan());
    int first = index_of(1, 0, 0, 0), second = index_of(2, 0, 0, 0);
    EXPECT_EQ(n, read_some_partitions(devs, n));
    EXPECT_EQ(first, devs[first]->master);
    EXPECT_EQ(int(sizeof kD0Table - 1), devs[first]->ddsSize);
    EXPECT_EQ(first, devs[second]->master);
    EXPECT_EQ(nullptr, devs[second]->ddsList);
    const SCSI_DEV *m0 = at(4, 0, 0, 0);
    EXPECT_STREQ(kMsaLabel, m0->guid);
    EXPECT_NE('\0', m0->logicalVolume[0]);
    EXPECT_EQ(-1, read_some_partitions(nullptr, 1));
    EXPECT_NE(std::string::npos, trace().find("open:0 supported:0"));
}

TEST_F(stordev_scan, AFullScanWithoutNodeOrSysfsFailsAndAnEmptyOneIsEmpty) {
    std::string xml = kScanSan;
    xml.replace(xml.find("<kernel queue_depth=\"16\"/>"), 26, "<kernel queue_depth=\"16\" unloaded=\"kbvconf\"/>");
    relay(xml);
    EXPECT_EQ(-1, read_scsi(devs));
    EXPECT_NE(std::string::npos, trace().find("failed to open /dev/bvdev/kbvconf"));

    relay("<?xml version=\"1.0\"?><san/>");
    bv_mkdirs(root.sub("/sys/class/scsi_device"));
    EXPECT_EQ(0, read_scsi(devs));
    bvtest_run("rm -rf " + root.sub("/sys/class/scsi_device"));
    EXPECT_EQ(-1, read_scsi(devs));
    EXPECT_NE(std::string::npos, trace().find("Failed to get acsl list."));
}

TEST_F(stordev_scan, IndependentReadersAgreeWithTheScan) {
    ASSERT_EQ(13, scan());
    // The QSIDs the scan holds are those the checker computes for each unit and its identifier.
    struct Q {
        const char *unit;
        int a, c, i, l;
        const char *source;
    };
    const Q units[] = {{"d0", 1, 0, 0, 0, "d0:choose:-:0"},   {"d0", 2, 0, 0, 0, "d0:choose:-:0"},
                       {"sys0", 3, 0, 0, 0, "sys0:choose:-:0"}, {"msa", 4, 0, 1, 0, "msa:choose:-:0"},
                       {"drv0", 1, 0, 2, 0, "drv0:choose:-:1"}, {"noid1", 1, 0, 6, 0, "noid1:choose:-:0"}};
    std::string args;
    for (const Q &q : units) args += std::string(" ") + q.source;
    int rc = -1;
    std::string out = bvtest_output("python3 " + bvtest_source_dir() + "/tests/checkers/qsid.py " +
                                        root.sub("/etc/san.xml") + args, &rc);
    ASSERT_EQ(0, rc) << out;
    std::vector<std::string> got = lines_of(out);
    ASSERT_EQ(std::size(units), got.size());
    for (size_t k = 0; k < got.size(); ++k) {
        SCOPED_TRACE(units[k].source);
        std::string q = at(units[k].a, units[k].c, units[k].i, units[k].l)->qsid;
        q.erase(std::remove(q.begin(), q.end(), '-'), q.end());
        EXPECT_EQ(std::string(units[k].unit) + " " + (q.empty() ? "none" : q), got[k]);
    }

    // The INQUIRY bytes the responder serves read as well-formed standard data.
    struct I {
        int a, c, i, l;
        const char *type, *vendor;
    };
    const I inq[] = {{1, 0, 0, 0, "disk", "ARRAYCO"}, {1, 0, 2, 0, "tape", "TAPECO"}, {1, 0, 5, 0, "processor", "PROCCO"}};
    for (const I &w : inq) {
        STORAGE_ATTR a;
        ASSERT_TRUE(attr_core_record(w.a, w.c, w.i, w.l, &a));
        std::string hex;
        char b[4];
        for (int k = 0; k < a.inq[4] + 5 && k < int(sizeof a.inq); ++k) {
            snprintf(b, sizeof b, "%02x%s", a.inq[k], k % 16 == 15 ? "\n" : " ");
            hex += b;
        }
        bvtest_write_file(root.sub("/tmp/inq.hex"), hex + "\n");
        std::string t = bvtest_run("sg_inq --inhex=" + root.sub("/tmp/inq.hex"));
        EXPECT_NE(std::string::npos, t.find(std::string("Peripheral device type: ") + w.type)) << t;
        EXPECT_NE(std::string::npos, t.find(std::string("Vendor identification: ") + w.vendor)) << t;
    }

    // lsscsi on the tree the scan read lists the same addresses, vendors and types.
    std::map<std::string, std::string> kinds = {
        {"Direct-Access", "disk"}, {"Sequential-Access", "tape"}, {"Processor", "process"}};
    std::set<std::string> want, seen;
    for (int k = 0; k < n; ++k) {
        const SCSI_DEV *d = devs[k];
        char h[64];
        snprintf(h, sizeof h, "[%d:%d:%d:%d]", d->adapter, d->channel, d->id, d->lun);
        std::string vendor = d->vendor;
        if (!d->supported) {  // rejected at its type, before the vendor is copied: the bytes it was given
            STORAGE_ATTR a;
            ASSERT_TRUE(attr_core_record(d->adapter, d->channel, d->id, d->lun, &a));
            vendor.assign(reinterpret_cast<const char *>(a.inq + 8), 8);
            vendor.erase(vendor.find_last_not_of(' ') + 1);
        }
        want.insert(std::string(h) + " " + kinds[d->type] + " " + vendor);
    }
    for (const std::string &l : lines_of(bvtest_run("lsscsi --sysfsroot=" + root.sub("/sys")))) {
        std::istringstream in(l);
        std::string h, type, vendor;
        if (in >> h >> type >> vendor) seen.insert(h + " " + type + " " + vendor);
    }
    EXPECT_EQ(want, seen);
}
