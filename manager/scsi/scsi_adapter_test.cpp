// The host adapter table and the QLogic port names on /proc/scsi trees laid out from a description,
// with the odd entries a host shows planted by hand.
#include "scsi_adapter.h"

#include <gtest/gtest.h>

#include "host_testroot.h"
#include "pdconn.h"
#include "scsi_qlogic.h"

namespace {

// Hosts 4 and 5 share a driver and a first line and differ in the second, which alone decides
// whether a redirector is local. Host 6 stands before host 2, so a table in order of description
// would fail.
const char *kAdapterSan = R"(<?xml version="1.0"?>
<san>
  <adapter host="0" driver="megaraid"><line>MegaRAID internal controller</line></adapter>
  <adapter host="1" driver="qla2300">
    <line>QLogic PCI to Fibre Channel Host Adapter for QLA2340:</line>
    <line>scsi-qla0-adapter-port=210000e08b123456;</line>
  </adapter>
  <adapter host="6" driver="qla2300">
    <line>QLogic PCI to Fibre Channel Host Adapter for QLA2340:</line>
    <line>scsi-qla1-adapter-port=210000e08b654321;</line>
  </adapter>
  <adapter host="2" driver="aic79xx">
    <line>Adaptec AIC79XX PCI-X SCSI HBA DRIVER, Rev 3.0</line>
    <line>  SCSI Id=5, primary channel</line>
  </adapter>
  <adapter host="3" driver="rozadi"><line>virtual adapter</line></adapter>
  <adapter host="4" driver="bvredir"><line>Quelanix Brevan Redirector v1</line><line>server 127.0.0.1</line></adapter>
  <adapter host="5" driver="bvredir"><line>Quelanix Brevan Redirector v1</line><line>server 10.1.2.3</line></adapter>
</san>
)";

struct Want {
    int number;
    const char *module, *info, *wwpn;
    int type, check;
};

// The trace puts the host number into each failure message, as the callers run this in a loop or
// several times.
void expect_entry(const Want &w, const SCSIAdapter &a) {
    SCOPED_TRACE(w.number);
    EXPECT_EQ(w.number, a.number);
    EXPECT_STREQ(w.module, a.moduleName);
    EXPECT_STREQ(w.info, a.info);
    EXPECT_STREQ(w.wwpn, a.wwpn);
    // Fixed at 0 because the tables compared here come from calls that drop local redirectors.
    EXPECT_EQ(0, a.localRedirector);
    EXPECT_EQ(w.type, a.connectionType);
    EXPECT_EQ(w.check, a.checkAlias);
}

class bvnmgr_adapter : public HostTest {
  protected:
    const char *san_xml() const override { return kAdapterSan; }
    // The connection table is read afresh on every call, so a test may write it again halfway
    // through.
    void pdconn(const std::string &text) const { write("/usr/local/brevan/etc/pdconn.tbl", text); }
};

TEST_F(bvnmgr_adapter, TableHoldsEveryAdapterButLocalRedirectorsSortedByNumber) {
    // Four entries that must not count: a name without digits, one that merely begins with a
    // digit, a digit name below sg, and a folder inside a driver folder.
    write("/proc/scsi/qla2300/stats", "requests 10\n");
    write("/proc/scsi/aic79xx/0a", "not a host\n");
    write("/proc/scsi/sg/7", "no driver\n");
    ASSERT_EQ(0, mkdir(root.sub("/proc/scsi/megaraid/sub").c_str(), 0755));
    // A count that no path of read_adapter sets, so a pass shows that it was written.
    int n = -9;
    SCSIAdapter *t = read_adapter(&n);
    ASSERT_NE(nullptr, t);
    // Host 4 is missing as a local redirector, while host 5 stays because its second line names
    // 10.1.2.3. Type and check flag are 0 because this test writes no connection table.
    const Want want[] = {
        {0, "megaraid", "MegaRAID", "", 0, 0},
        {1, "qla2300", "QLogic", "210000e08b123456", 0, 0},
        {2, "aic79xx", "Adaptec AIC79XX PCI-X SCSI HBA DRIVER, Rev 3.0", "", 0, 0},
        {3, "rozadi", "Hosted Backup", "", 0, 0},
        {5, "bvredir", "Quelanix Brevan Redirector v1", "", 0, 0},
        {6, "qla2300", "QLogic", "210000e08b654321", 0, 0},
    };
    ASSERT_EQ(6, n);
    for (int k = 0; k < n; ++k) expect_entry(want[k], t[k]);
    free(t);

    // The plain count includes the local redirector, hence 7 against the 6 entries of the table.
    EXPECT_EQ(7, get_adapter_num());
    int nums[16];
    ASSERT_EQ(7, get_adapters(nums, 16));
    // Compared as a set, since get_adapters answers in directory order, which is not fixed.
    EXPECT_EQ((std::set<int>{0, 1, 2, 3, 4, 5, 6}), std::set<int>(nums, nums + 7));
    // A full array is no error: the walk stops and the answer is the capacity.
    EXPECT_EQ(2, get_adapters(nums, 2));
    EXPECT_EQ(-3, get_adapters(nullptr, 2));

    SCSIAdapter all[7];
    ASSERT_EQ(7, get_adapters_info(all, 7, 0));  // redirectors kept
    // With all seven hosts kept and sorted, index and host number agree.
    EXPECT_EQ(4, all[4].number);
    EXPECT_EQ(1, all[4].localRedirector);
    SCSIAdapter three[3];
    ASSERT_EQ(3, get_adapters_info(three, 3, 1));  // the walk stops at the capacity
    // Which three hosts come first depends on the directory, so only their sorted order can be
    // checked.
    EXPECT_TRUE(three[0].number < three[1].number && three[1].number < three[2].number);
    EXPECT_EQ(-3, get_adapters_info(nullptr, 3, 1));
}

TEST_F(bvnmgr_adapter, OneAdapterDescribed) {
    // An over-long redirector line: what follows its 255th character is no second line.
    write("/proc/scsi/bvredir/7",
          "Quelanix Brevan Redirector " + std::string(280, 'x') + " 127.0.0.1\nserver 10.0.0.1\n");
    struct Case {
        int number, want;
        std::string info;
        int local;
    } cases[] = {
        {4, 1, "Quelanix Brevan Redirector v1", 1},
        {5, 0, "Quelanix Brevan Redirector v1", 0},
        {7, 0, ("Quelanix Brevan Redirector " + std::string(280, 'x')).substr(0, 255), 0},
        {1, 0, "QLogic", 0},
        {2, 0, "Adaptec AIC79XX PCI-X SCSI HBA DRIVER, Rev 3.0", 0},
        {99, 0, "None", 0},
    };
    // Host 99 shows that an unknown number answers 0 just like a plain adapter and is known by its
    // text "None".
    for (const Case &c : cases) {
        char info[256] = "";
        EXPECT_EQ(c.want, get_adapter_info(c.number, info)) << c.number;
        EXPECT_EQ(c.info, info) << c.number;
        EXPECT_EQ(c.local, is_local_redir(c.number)) << c.number;
    }
    char name[256] = "";
    EXPECT_EQ(0, get_adapter_module_name(2, name));
    EXPECT_STREQ("aic79xx", name);
    // Here, by contrast, an unknown number is an error.
    EXPECT_EQ(-5, get_adapter_module_name(99, name));
}

TEST_F(bvnmgr_adapter, ConnectionTableSetsTypeAndCheckFlag) {
    // The comment and the blank line have to be passed over, and the star has to match qla2300.
    pdconn("# site table\n\nqla* = fc check\n");
    int n = 0;
    SCSIAdapter *t = read_adapter(&n);
    ASSERT_EQ(6, n);
    for (int k = 0; k < n; ++k) {
        bool qla = strcmp(t[k].moduleName, "qla2300") == 0;
        EXPECT_EQ(qla ? PDCONN_FC : PDCONN_NONE, t[k].connectionType) << t[k].number;
        // The flag is 1 for all: the two qla2300 hosts have an entry with check, and a driver
        // without an entry gets 1 by default once there is a table.
        EXPECT_EQ(1, t[k].checkAlias) << t[k].number;
    }
    free(t);

    // A null name and a negative type each leave their side of the filter open; this call and the
    // one with -1 below try them in turn.
    SCSIAdapterList *fc = get_adapter_list(nullptr, PDCONN_FC);
    ASSERT_NE(nullptr, fc);
    ASSERT_EQ(2, fc->count);
    expect_entry({1, "qla2300", "QLogic", "210000e08b123456", 1, 1}, fc->adapters[0]);
    expect_entry({6, "qla2300", "QLogic", "210000e08b654321", 1, 1}, fc->adapters[1]);
    freeSCSIAdapterList(fc);
    // The driver exists but has another type, which gives an empty list rather than null.
    SCSIAdapterList *none = get_adapter_list("megaraid", PDCONN_FC);
    ASSERT_NE(nullptr, none);
    EXPECT_EQ(0, none->count);
    freeSCSIAdapterList(none);
    SCSIAdapterList *mr = get_adapter_list("megaraid", -1);
    ASSERT_EQ(1, mr->count);
    freeSCSIAdapterList(mr);
    EXPECT_EQ(-1, get_block_scsi_adapter_number());

    // The new table counts at once, with nothing to reset: megaraid is now of type block, and its
    // host is number 0.
    pdconn("megaraid = block\nqla* = fc check\n");
    EXPECT_EQ(0, get_block_scsi_adapter_number());
}

TEST_F(bvnmgr_adapter, ListByNameReportsANumberTwoDriversHold) {
    // The description already gives number 3 to rozadi, so two drivers now hold it.
    write("/proc/scsi/megaraid/3", "MegaRAID second controller\n");
    int status = -9;
    SCSIAdapterList *l = get_adapter_list_by_name("rozadi", &status);
    ASSERT_NE(nullptr, l);
    // Both holders are in the table, but the list keeps the one that was asked for.
    ASSERT_EQ(1, l->count);
    EXPECT_EQ(3, l->adapters[0].number);
    EXPECT_STREQ("Hosted Backup", l->adapters[0].info);
    // The number and the flag together: 3 | 0x8000.
    EXPECT_EQ(0x8003, status);
    EXPECT_NE(std::string::npos,
              trace().find("Duplicate adapter found, number 3 in both \"megaraid\" and \"rozadi\"!"))
        << trace();
    freeSCSIAdapterList(l);

    // qla2300 holds 1 and 6. The check concerns the first, number 1, which no other driver has, so
    // the duplicate 3 does not show.
    l = get_adapter_list_by_name("qla2300", &status);
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(2, l->count);
    EXPECT_EQ(0, status);
    freeSCSIAdapterList(l);
    // An unknown name is no error, as opposed to the null name below, which gives null and -1.
    l = get_adapter_list_by_name("nosuch", &status);
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(0, l->count);
    EXPECT_EQ(0, status);
    freeSCSIAdapterList(l);
    EXPECT_EQ(nullptr, get_adapter_list_by_name(nullptr, &status));
    EXPECT_EQ(-1, status);
    freeSCSIAdapterList(nullptr);
}

TEST_F(bvnmgr_adapter, FileHelpers) {
    // The text stands in the middle of a line and comes twice: the first hit, 5, must win over the
    // later 6.
    write("/tmp/aic5", "Adaptec\nTarget 0 SCSI Id=5, Rate 320\nSCSI Id=6\n");
    write("/tmp/aic12", "SCSI Id=12\n");
    write("/tmp/none", "no id in here\n");
    struct {
        const char *file;
        int want;
    } ids[] = {{"/tmp/aic5", 5}, {"/tmp/aic12", 12}, {"/tmp/none", 7}, {"/tmp/missing", 7}};
    // The function takes its path as given, so the test adds the root itself.
    for (auto &c : ids) EXPECT_EQ(c.want, find_aix79xx_scsiid(root.sub(c.file).c_str())) << c.file;
    EXPECT_EQ(7, find_aix79xx_scsiid(nullptr));

    // Names such as megaraid_mbox, cpqfc and iscsi_tcp go beyond the table's prefix and must still
    // match; aic79xx has no row and must leave info empty.
    struct {
        const char *name;
        int want;
        const char *info;
    } vendors[] = {{"qla2xxx", 1, "QLogic"},
                   {"blkscsi", 1, "Quelanix"},
                   {"megaraid_mbox", 1, "MegaRAID"},
                   {"fakescsi", 1, "Fake"},
                   {"cpqfc", 1, "Compaq"},
                   {"mptscsih", 1, "LSI"},
                   {"rozadi", 1, "Hosted Backup"},
                   {"iscsi_tcp", 1, "iSCSI"},
                   {"aic79xx", 0, ""},
                   {"", -1, ""}};
    for (auto &c : vendors) {
        dirent e{};
        snprintf(e.d_name, sizeof e.d_name, "%s", c.name);
        char info[256] = "";
        EXPECT_EQ(c.want, set_adapter_info_base_on_name(&e, info)) << c.name;
        EXPECT_STREQ(c.info, info) << c.name;
    }
    EXPECT_EQ(-1, set_adapter_info_base_on_name(nullptr, nullptr));
    for (const char *yes : {"0", "12", "255"}) EXPECT_EQ(1, is_real_adapter_name(yes)) << yes;
    // atoi would make a number of "0a", "-1" and " 1", so this test is what keeps such names out.
    for (const char *no : {"0a", "", "stats", "-1", " 1"}) EXPECT_EQ(0, is_real_adapter_name(no)) << no;
    EXPECT_EQ(0, is_real_adapter_name(nullptr));
}

// A host without adapters: only /proc/scsi/scsi is there.
class bvnmgr_no_adapter : public HostTest {
  protected:
    const char *san_xml() const override { return "<san/>"; }
};

TEST_F(bvnmgr_no_adapter, EmptyAnswersAndUnreadableProcScsi) {
    int n = -9;
    // With a count of 0 read_adapter returns before it allocates, so there is nothing to free.
    EXPECT_EQ(nullptr, read_adapter(&n));
    EXPECT_EQ(0, n);
    EXPECT_EQ(0, get_adapter_num());
    SCSIAdapterList *l = get_adapter_list(nullptr, -1);
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(0, l->count);
    EXPECT_EQ(nullptr, l->adapters);
    freeSCSIAdapterList(l);
    EXPECT_EQ(-1, get_block_scsi_adapter_number());
    int status = 0;
    // Having no adapters is a failure for this look-up, while get_adapter_list above answers an
    // empty list.
    EXPECT_EQ(nullptr, get_adapter_list_by_name("rozadi", &status));
    EXPECT_EQ(-1, status);

    // From here on /proc/scsi itself is gone, which the walk reports apart from an empty folder.
    bvtest_run("rm -rf " + root.sub("/proc/scsi"));
    SCSIAdapter t[2];
    int nums[2];
    char info[256] = "", name[256] = "";
    EXPECT_EQ(-1, get_adapter_num());
    EXPECT_EQ(-1, get_adapters_info(t, 2, 1));
    // get_adapters has its own code for this case, -3 where the other functions answer -1.
    EXPECT_EQ(-3, get_adapters(nums, 2));
    EXPECT_EQ(-1, get_adapter_info(0, info));
    EXPECT_STREQ("None", info);
    EXPECT_EQ(-1, get_adapter_module_name(0, name));
    // The failed count is turned into 0, so this caller sees the same as on a host without
    // adapters.
    EXPECT_EQ(nullptr, read_adapter(&n));
    EXPECT_EQ(0, n);
}

// --- QLogic port names and bindings ----------------------------------------------------------------

const char *kFcSan = R"(<?xml version="1.0"?>
<san>
  <adapter host="0" driver="megaraid"><line>MegaRAID internal controller</line></adapter>
  <adapter host="1" driver="qla2300">
    <line>QLogic PCI to Fibre Channel Host Adapter for QLA2340:</line>
    <line>scsi-qla0-adapter-port=210000e08b123456aabb;</line>
    <line>scsi-qla0-adapter-port=ffffffffffffffff;</line>
    <line>scsi-qla0-target-0=500601604400ab01;</line>
    <line>9-target-=abcdefabcdefabcd;</line>
    <line>scsi-qla0-target-1=500601604400ab02;</line>
    <line>scsi-qla0-target-3</line>
    <line>scsi-qla0-target-12=500601604400ab03;</line>
  </adapter>
  <adapter host="7" driver="qla2200">
    <line>scsi-qla1-adapter-port=210100e08b000007;</line>
    <line>scsi-qla1-target-0=500601604400ab07;</line>
  </adapter>
</san>
)";

class bvnmgr_fc : public HostTest {
  protected:
    const char *san_xml() const override { return kFcSan; }
    // Eight empty slots; get_target_binding puts heap records into them that the caller has to
    // free.
    std::vector<TargetBinding *> slots = std::vector<TargetBinding *>(8, nullptr);
    // Unused slots are null, which free accepts, so a test may end with any number of them filled.
    void TearDown() override {
        for (TargetBinding *b : slots) free(b);
        HostTest::TearDown();
    }
};

TEST_F(bvnmgr_fc, PortNamesComeFromTheFirstQLogicFolderOnly) {
    // A known text in the buffer shows whether a call that fails leaves it alone.
    char wwpn[17] = "untouched";
    // The answer is the number behind "scsi-qla", here 0, and no mere success code: the first row
    // further down expects 3 for scsi-qla3.
    EXPECT_EQ(0, get_adapter_wwpn(1, wwpn));
    EXPECT_STREQ("210000e08b123456", wwpn);  // 20 characters given, the first 16 taken
    strcpy(wwpn, "untouched");
    EXPECT_EQ(-1, get_adapter_wwpn(7, wwpn));  // a qla2200 host, with qla2300 there first
    EXPECT_STREQ("untouched", wwpn);
    EXPECT_EQ(-1, get_adapter_wwpn(0, wwpn));  // no QLogic host
    int n = 0;
    SCSIAdapter *t = read_adapter(&n);
    ASSERT_EQ(3, n);
    EXPECT_STREQ("", t[0].wwpn);
    EXPECT_STREQ("210000e08b123456", t[1].wwpn);
    EXPECT_EQ(7, t[2].number);
    EXPECT_STREQ("QLogic", t[2].info);
    // The failed look-up writes nothing, so the field keeps the zeros get_adapters_info put there.
    // The vendor text comes from the folder name and does not depend on it.
    EXPECT_STREQ("", t[2].wwpn);
    free(t);

    // The first row shows that a short name is taken with its semicolon. In the second the first
    // port line has no "=", and the good line after it is not tried.
    struct {
        const char *line;
        int want;
        const char *name;  // null: untouched
    } ports[] = {
        {"scsi-qla3-adapter-port=2100;\n", 3, "2100;"},
        {"scsi-qla4-adapter-port 210000e08b123456\nscsi-qla4-adapter-port=210000e08b999999\n", -1, nullptr},
        {"no port here\n", -1, nullptr},
    };
    for (auto &c : ports) {
        // The adapter file is read again on each call, so replacing it is enough to set up the
        // next row.
        write("/proc/scsi/qla2300/1", c.line);
        strcpy(wwpn, "untouched");
        EXPECT_EQ(c.want, get_adapter_wwpn(1, wwpn)) << c.line;
        EXPECT_STREQ(c.name ? c.name : "untouched", wwpn) << c.line;
    }
}

TEST_F(bvnmgr_fc, BindingsInFileOrderUpToTheCallersRoom) {
    // Of the target lines of host 1 two give no binding: the one without a driver id and the one
    // for target 3, which has no value.
    ASSERT_EQ(3, get_target_binding(1, slots.data(), 8));
    struct {
        int driver, target;
        const char *wwpn;
    } want[] = {{0, 0, "500601604400ab01"}, {0, 1, "500601604400ab02"}, {0, 12, "500601604400ab03"}};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(want[k].driver, slots[k]->driverId) << k;
        EXPECT_EQ(want[k].target, slots[k]->targetId) << k;
        EXPECT_STREQ(want[k].wwpn, slots[k]->wwpn) << k;
        // The 16 characters must be followed by four zero bytes, which the string comparison above
        // would not show.
        EXPECT_EQ(std::string(4, '\0'), std::string(slots[k]->wwpn + 16, 4));
    }
    EXPECT_EQ(nullptr, slots[3]);
    // The slots are set to null as well as freed, because TearDown frees whatever they still hold.
    for (auto &b : slots) free(b), b = nullptr;

    // With room for two, the third binding is dropped with a trace, and its slot must stay null.
    EXPECT_EQ(2, get_target_binding(1, slots.data(), 2));
    EXPECT_EQ(nullptr, slots[2]);
    EXPECT_NE(std::string::npos, trace().find("not kept")) << trace();
    EXPECT_NE(std::string::npos,
              trace().find("Unable to extract driver id from 9-target-=abcdefabcdefabcd;"));

    // A host that is not QLogic's answers -1, but with both folders gone the answer is 0 bindings.
    EXPECT_EQ(-1, get_target_binding(0, slots.data(), 8));
    bvtest_run("rm -rf " + root.sub("/proc/scsi/qla2300") + " " + root.sub("/proc/scsi/qla2200"));
    EXPECT_EQ(0, get_target_binding(1, slots.data(), 8));
    char wwpn[17] = "";
    EXPECT_EQ(-1, get_adapter_wwpn(1, wwpn));
}

TEST_F(bvnmgr_fc, DriverIdIsTheFirstNumberAfterTheFirstCharacter) {
    // The length bounds the search, not the end of the string: "q7" with length 1 hides the 7, and
    // "ab12cd" with length 3 yields 1 instead of 12. "5abc" fails because its single digit is the
    // first character.
    struct {
        const char *line;
        int len, want;
    } cases[] = {{"scsi-qla12-target-0", 19, 12},
                 {"", 0, -1},
                 {"5abc", 4, -1},
                 {"q7", 1, -1},
                 {"q7", 2, 7},
                 {"x9-3", 3, 9},
                 {"ab12cd", 3, 1}};
    for (auto &c : cases) EXPECT_EQ(c.want, get_driver_id(c.line, c.len)) << c.line << " " << c.len;
    EXPECT_EQ(-1, get_driver_id(nullptr, 4));
}

}  // namespace
