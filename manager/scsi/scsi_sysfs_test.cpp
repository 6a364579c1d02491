// The sysfs lists on trees the SAN's tree writer made, read back also by lsscsi.
#include "scsi_sysfs.h"

#include <gtest/gtest.h>

#include "host_testroot.h"

namespace {

// Checks the sysfs lists against a tree built from this SAN, whose eight paths include one
// detached, 1:0:5:0. Each test may first change the tree with write, mkdir, unlink or rm, then
// calls the functions and compares the addresses, turned to text by names, with attached_ or with
// an expected list. Because the functions read sysfs afresh on each call, such changes show at
// once. Lists in directory order are sorted before comparing, while those of ProcDevice records
// are compared as they come, which tests their order too.
const char *kSysfsSan = R"(<?xml version="1.0"?>
<san>
  <disk name="sys0" backing="/var/san/sys0.img" vendor="ATA" product="SYSDISK" revision="1.0" serial="S0"
        capacity="1M" system="true" mount="/">
    <path adapter="0" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="d1" backing="/var/san/d1.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="S1"
        capacity="1M">
    <path adapter="1" channel="0" id="0" lun="0"/>
    <path adapter="2" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="d2" backing="/var/san/d2.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="S2"
        capacity="1M">
    <path adapter="1" channel="0" id="1" lun="1"/>
    <path adapter="2" channel="0" id="3" lun="2"/>
  </disk>
  <disk name="gone" backing="/var/san/gone.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="S3"
        capacity="1M">
    <path adapter="1" channel="0" id="5" lun="0" attached="false"/>
  </disk>
  <tape name="t0" vendor="TAPECO" product="LTO-4 DRIVE" revision="B63Z" serial="T0">
    <path adapter="1" channel="0" id="2" lun="0"/>
  </tape>
  <changer name="c0" vendor="TAPECO" product="AUTOLOADER" revision="0050" serial="C0">
    <path adapter="1" channel="0" id="2" lun="1"/>
  </changer>
</san>
)";

std::string acsl(int a, int c, int i, int l) {
    return std::to_string(a) + ":" + std::to_string(c) + ":" + std::to_string(i) + ":" + std::to_string(l);
}

// A null list gives an empty vector, just as an empty list does, so the tests assert that the list
// is not null before they compare.
std::vector<std::string> names(const SCSIDevices *list) {
    std::vector<std::string> out;
    for (int k = 0; list && k < list->count; ++k) {
        const SCSIAddress *a = list->items[k];
        out.push_back(acsl(a->adapter, a->channel, a->id, a->lun));
    }
    return out;
}

std::vector<std::string> names(const ProcDeviceList *list) {
    std::vector<std::string> out;
    for (int k = 0; list && k < list->count; ++k) {
        const ProcDevice *d = list->items[k];
        out.push_back(acsl(d->adapter, d->channel, d->id, d->lun));
    }
    return out;
}

// Sorts as text, which matches numeric order only while each number has one digit: "10:0:0:0"
// would come before "2:0:0:0".
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

class bvnmgr_sysfs : public HostTest {
  protected:
    const char *san_xml() const override { return kSysfsSan; }
    // Kept in an order that serves two uses: it is the text order that sorted gives and also the
    // order expected of compare_ProcDevice, by adapter, channel, id and then lun.
    const std::vector<std::string> attached_ = {"0:0:0:0", "1:0:0:0", "1:0:1:1", "1:0:2:0",
                                                "1:0:2:1", "2:0:0:0", "2:0:3:2"};
    // The real path of the class folder below the test root, for system calls and shell commands
    // that do not go through bv_path.
    std::string cls(const std::string &rest = "") const { return root.sub("/sys/class/scsi_device" + rest); }
};

TEST_F(bvnmgr_sysfs, AddressListsHoldTheAttachedPathsAsLsscsiSeesThem) {
    SCSIDevices *all = get_acsl_list();
    ASSERT_NE(nullptr, all);
    EXPECT_EQ(attached_, sorted(names(all)));
    freeSCSIDevices(all);

    // lsscsi reads the same sysfs tree on its own.
    std::string ls = bvtest_run("lsscsi --sysfsroot=" + root.sub("/sys"));
    std::vector<std::string> seen;
    // Takes the text between the brackets: in "[1:0:2:0]" the closing one is at index 8, so 7
    // characters are read from index 1.
    for (const std::string &l : lines_of(ls)) seen.push_back(l.substr(1, l.find(']') - 1));
    EXPECT_EQ(attached_, sorted(seen)) << ls;

    SCSIDevices *two = get_acsl_list_by_adapter(2);
    ASSERT_NE(nullptr, two);
    EXPECT_EQ((std::vector<std::string>{"2:0:0:0", "2:0:3:2"}), sorted(names(two)));
    freeSCSIDevices(two);
    SCSIDevices *none = get_acsl_list_by_adapter(7);
    // An adapter without devices gives an empty list; null is kept for failure.
    ASSERT_NE(nullptr, none);
    EXPECT_EQ(0, none->count);
    freeSCSIDevices(none);
}

TEST_F(bvnmgr_sysfs, DescriptionsNameTheTypeAndLowerTheLevel) {
    // 31 is the last index of the type table, so this reads its end without the mask changing
    // anything.
    write("/sys/class/scsi_device/2:0:3:2/device/type", "31\n");
    write("/sys/class/scsi_device/2:0:0:0/device/type", "13\n");
    // The other devices expect "05"; this one, set to 3, must come out as "02", which shows that
    // the value is read per device and lowered by one.
    write("/sys/class/scsi_device/2:0:0:0/device/scsi_level", "3\n");
    // With only the type file gone, the record must still be made, with a null type and its other
    // texts filled.
    unlink(cls("/1:0:1:1/device/type").c_str());
    struct Case {
        // The expected texts keep their padding to 8, 16 and 4 characters, because getScsiInfoItem
        // cuts only the newline.
        const char *name, *vendor, *model, *rev, *type, *level;
    } cases[] = {
        {"1:0:2:0", "TAPECO  ", "LTO-4 DRIVE     ", "B63Z", "Sequential-Access", "05"},
        {"1:0:2:1", "TAPECO  ", "AUTOLOADER      ", "0050", "Medium Changer", "05"},
        {"0:0:0:0", "ATA     ", "SYSDISK         ", "1.0 ", "Direct-Access", "05"},
        {"2:0:3:2", "ARRAYCO ", "RAID LUN        ", "0100", "Unknown", "05"},
        {"2:0:0:0", "ARRAYCO ", "RAID LUN        ", "0100", "Enclosure", "02"},
        {"1:0:1:1", "ARRAYCO ", "RAID LUN        ", "0100", nullptr, "05"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProcDevice *d = getSysClassScsiDevice(c.name);
        ASSERT_NE(nullptr, d);
        EXPECT_EQ(c.name, acsl(d->adapter, d->channel, d->id, d->lun));
        EXPECT_STREQ(c.vendor, d->vendor);
        EXPECT_STREQ(c.model, d->model);
        EXPECT_STREQ(c.rev, d->rev);
        if (c.type)
            EXPECT_STREQ(c.type, d->type);
        else
            EXPECT_EQ(nullptr, d->type);
        EXPECT_STREQ(c.level, d->scsi_level);
        emptyProcDevice(d);
        free(d);
    }
    // Three numbers are not an address, so no record is made.
    EXPECT_EQ(nullptr, getSysClassScsiDevice("1:0:2"));
    EXPECT_EQ(nullptr, getSysClassScsiDevice(nullptr));
    char *t = getScsiInfoItem("1:0:2:0", SCSI_ITEM_TYPE);
    EXPECT_STREQ("1", t);
    free(t);
    // 0 and 6 lie just outside the valid items 1 to 5, so both ends of the range check are tried.
    EXPECT_EQ(nullptr, getScsiInfoItem("1:0:2:0", 0));
    EXPECT_EQ(nullptr, getScsiInfoItem("1:0:2:0", 6));
    EXPECT_EQ(nullptr, getScsiInfoItem("1:0:5:0", SCSI_ITEM_VENDOR));  // detached
    EXPECT_STREQ("Unknown", scsi_type_name(10));
    EXPECT_FALSE(scsiTypeValue[3].supported);
    EXPECT_TRUE(scsiTypeValue[8].supported);
}

TEST_F(bvnmgr_sysfs, DeviceListsKeepFoldersWithinTheirBounds) {
    // The two extra entries are refused at different steps: junk is a plain file and fails the
    // folder check, while notes is a folder and fails when its name is parsed.
    write("/sys/class/scsi_device/junk", "not a device\n");
    ASSERT_EQ(0, mkdir(cls("/notes").c_str(), 0755));
    ProcDeviceList *all = getProcDeviceList();
    ASSERT_NE(nullptr, all);
    EXPECT_EQ(attached_, names(all));  // compare_ProcDevice order
    ASSERT_GE(all->count, 1);
    EXPECT_STREQ("Direct-Access", all->items[0]->type);
    freeProcDeviceList(all);

    struct Case {
        // Four lower bounds, then four upper ones. In {0,0,0,1, 9,9,9,5} only the lower lun bound
        // drops anything, namely the four devices with lun 0. In {-1,-1,1,-1, -1,-1,2,0} ids 1 to
        // 2 leave three devices, and the upper lun bound 0 then leaves 1:0:2:0 alone.
        int range[8];
        // In the order of compare_ProcDevice_by_ID, since the result is compared unsorted. The
        // last case is empty because no device has adapter 3, and the list must still not be null.
        std::vector<std::string> want;
    } cases[] = {
        {{2, -1, -1, -1, 2, -1, -1, -1}, {"2:0:0:0", "2:0:3:2"}},
        {{0, 0, 0, 1, 9, 9, 9, 5}, {"1:0:1:1", "1:0:2:1", "2:0:3:2"}},
        // Lun before id: 1:0:2:0 comes before 1:0:1:1.
        {{-1, -1, -1, -1, -1, -1, -1, -1},
         {"0:0:0:0", "1:0:0:0", "1:0:2:0", "1:0:1:1", "1:0:2:1", "2:0:0:0", "2:0:3:2"}},
        {{1, 0, 2, -1, 1, 0, 2, -1}, {"1:0:2:0", "1:0:2:1"}},
        {{-1, -1, 1, -1, -1, -1, 2, 0}, {"1:0:2:0"}},
        {{3, -1, -1, -1, 3, -1, -1, -1}, {}},
    };
    auto list = std::make_unique<SCSIDeviceList>();
    for (const Case &c : cases) {
        memcpy(list->range, c.range, sizeof c.range);
        ProcDeviceList *got = getProcDeviceListEx(list.get());
        ASSERT_NE(nullptr, got);
        EXPECT_EQ(c.want, names(got))
            << c.range[0] << ":" << c.range[1] << ":" << c.range[2] << ":" << c.range[3];
        freeProcDeviceList(got);
    }
    EXPECT_EQ(nullptr, getProcDeviceListEx(nullptr));
}

TEST_F(bvnmgr_sysfs, NameThatDoesNotParseEndsTheEnumeration) {
    ASSERT_EQ(0, mkdir(cls("/stray").c_str(), 0755));
    // A name with a leading dot must be skipped and not end the walk, so it adds nothing to the
    // expected names.
    ASSERT_EQ(0, mkdir(cls("/.hidden").c_str(), 0755));
    // The directory's own order, as ls -f gives it: the names before the stray one.
    std::vector<std::string> want;
    // ls -f does not sort, so the position of the stray name is found at run time. Should it come
    // first, want is empty and the list must be empty too.
    for (const std::string &n : lines_of(bvtest_output("ls -f " + cls()))) {
        if (n[0] == '.') continue;
        if (n == "stray") break;
        want.push_back(n);
    }
    SCSIDevices *list = get_acsl_list();
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(want, names(list));
    freeSCSIDevices(list);

    // The same walk on a descriptor of the test's own: GetNextACSL must return 1 once for each
    // name before the stray one, then 0.
    DIR *d = opendir(cls().c_str());
    ASSERT_NE(nullptr, d);
    int a, c, i, l, n = 0;
    while (GetNextACSL(d, &a, &c, &i, &l)) ++n;
    EXPECT_EQ(int(want.size()), n);
    closedir(d);

    ProcDeviceList *all = getProcDeviceList();  // folders that do not parse are no devices
    ASSERT_NE(nullptr, all);
    EXPECT_EQ(attached_, names(all));
    freeProcDeviceList(all);
}

TEST_F(bvnmgr_sysfs, WithoutTheClassFolderThereIsNoList) {
    bvtest_run("rm -rf " + cls());
    // A real list object, so that the null result below comes from the missing folder and not from
    // the null check in getProcDeviceListEx.
    auto list = std::make_unique<SCSIDeviceList>();
    EXPECT_EQ(nullptr, get_acsl_list());
    EXPECT_EQ(nullptr, getProcDeviceList());
    EXPECT_EQ(nullptr, getProcDeviceListEx(list.get()));
    // The text searched for is common to both messages, with and without the "MGT_ERROR: " prefix.
    EXPECT_NE(std::string::npos, trace().find("scsi module not loaded")) << trace();
}

}  // namespace
