// Attributes and offline devices carried from old stored records into a rebuilt section: adapter
// matching by WWPN or by number and info, the moves of bindings and WWPN lists, the device transfer
// modes, and the devices carried because the scan still reports their address.
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "scsi_records.h"
#include "xml_rescan.h"
#include "xml_test_fixture.h"
#include "xml_util.h"

namespace {

using namespace xmlu_test;

using bvnmgr_carry = Rooted;

// Builds one adapter element as text. A null wwpn leaves the attribute out altogether, which is
// how the rows without a WWPN are made; more goes inside the start tag and body between the tags.
std::string adapter(int number, const char *info, const char *wwpn, const std::string &body = "",
                    const std::string &more = "") {
    std::string s = "<PhysicalAdapter number=\"" + std::to_string(number) + "\" info=\"" + info + "\"";
    if (wwpn) s += std::string(" wwpn=\"") + wwpn + "\"";
    return s + " module=\"fakehba\" " + more + ">" + body + "</PhysicalAdapter>";
}

// The device section element is written even when devs is empty, so a test that only needs
// adapters can leave the second argument out.
std::string resource(const std::string &adapters, const std::string &devs = "") {
    return "<PhysicalResource>" + adapters + "<PhysicalDevSection>" + devs + "</PhysicalDevSection></PhysicalResource>";
}

// Two WWPNs of 16 characters that differ in the last digit alone. The length matters: the rows
// with 15 and 17 characters below show that other lengths are not matched as WWPNs.
const char kW1[] = "2100001b32000001";
const char kW2[] = "2100001b32000002";

TEST_F(bvnmgr_carry, AdaptersMatchByWwpnElseByNumberAndInfo) {
    // Each row gives the old adapters and the one new adapter, which is written without a mode, so
    // wantMode 0 means that nothing was carried. In the 17-character row the WWPNs are equal but
    // the infos differ, and the mode stays 0. In the last row the WWPNs differ, yet number 0 and
    // "host 0" agree, so the old mode 2 is carried: a WWPN that finds no partner does not rule out
    // the match by number and info.
    struct Case {
        const char *what;
        std::string old;
        int number;
        const char *info, *wwpn;
        int wantMode;  // the new adapter's mode afterwards (the old ones carry 2, 55, 1)
    } cases[] = {
        {"same WWPN, other number and info", adapter(7, "other", kW1, "", "mode=\"2\""), 0, "host 0", kW1, 2},
        {"first of two equal WWPNs", adapter(7, "x", kW1, "", "mode=\"2\"") + adapter(8, "y", kW1, "", "mode=\"55\""), 0,
         "host 0", kW1, 2},
        {"15 characters: number and info", adapter(0, "host 0", "210000000000001", "", "mode=\"55\""), 0, "host 0",
         "210000000000001", 55},
        {"17 characters, info differs", adapter(0, "other", "21000000000000001", "", "mode=\"55\""), 0, "host 0",
         "21000000000000001", 0},
        {"no WWPN, same number and info", adapter(0, "host 0", nullptr, "", "mode=\"1\""), 0, "host 0", nullptr, 1},
        {"empty info never matches", adapter(0, "", nullptr, "", "mode=\"1\""), 0, "", nullptr, 0},
        {"other WWPN, same number and info", adapter(0, "host 0", kW2, "", "mode=\"2\""), 0, "host 0", kW1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TesselPtr old(resource(c.old));
        TesselPtr fresh(resource(adapter(c.number, c.info, c.wwpn)));
        ASSERT_NE(nullptr, old.t);
        ASSERT_NE(nullptr, fresh.t);
        // The result is 1 for the rows without a match too, so it tells that the pass ran and not
        // that something was carried.
        ASSERT_EQ(1, update_adapters_attribute(fresh.t, old.t));
        const PhysicalAdapter *n = fresh->physicalResource.adapters[0];
        EXPECT_EQ(c.wantMode, n->mode);
        EXPECT_EQ(c.number, n->number);  // never copied without the full flag
        EXPECT_STREQ(c.info, n->info);
    }
    // A missing old record is accepted with 1, while a new section without adapters gives -1 even
    // though the other side has one.
    TesselPtr fresh(resource(adapter(0, "host 0", kW1)));
    EXPECT_EQ(1, update_adapters_attribute(fresh.t, nullptr));
    TesselPtr none(resource(""));
    EXPECT_EQ(-1, update_adapters_attribute(none.t, fresh.t));
}

TEST_F(bvnmgr_carry, BindingsAndWwpnListsMoveAndAreFreedOnce) {
    // One entry in each of the three lists, with WWPNs ending in 3, 4 and 5, so a list that landed
    // in the wrong place would show.
    const std::string lists = R"(<PersistentBinding><BindingEntry targetId="3" wwpn="5000000000000003"/></PersistentBinding>)"
                              R"(<AliasWWPNList><AliasWWPN wwpn="5000000000000004" loopAddress="e8"/></AliasWWPNList>)"
                              R"(<StandbyAliasWWPNList><AliasWWPN wwpn="5000000000000005"/></StandbyAliasWWPNList>)";
    // The old section lives on the heap so that it can be deleted while the new one is still in
    // scope and can be read afterwards.
    auto *old = new TesselPtr(resource(adapter(4, "qla", kW1, lists,
                                               R"(mode="2" standbyWwpn="2100001b320000aa" passWwpn="2100001b320000bb" bindingFlag="1" maxAliasCount="9" alpa=" e8")")));
    TesselPtr fresh(resource(adapter(0, "host 0", kW1)));
    // Numbers 4 and 0 and infos "qla" and "host 0" differ, so the match rests on the WWPN alone.
    ASSERT_EQ(1, update_adapters_attribute(fresh.t, old->t));
    PhysicalAdapter *o = old->t->physicalResource.adapters[0], *n = fresh->physicalResource.adapters[0];
    // The source pointers must be null after the move. If both adapters kept the same list,
    // releasing the two sections would release it twice.
    EXPECT_EQ(nullptr, o->persistentBinding);
    EXPECT_EQ(nullptr, o->AliasWWPNList);
    EXPECT_EQ(nullptr, o->StandbyAliasWWPNList);
    ASSERT_NE(nullptr, n->persistentBinding);
    EXPECT_STREQ("5000000000000003", n->persistentBinding->entries[0]->wwpn);
    ASSERT_NE(nullptr, n->AliasWWPNList);
    EXPECT_STREQ("e8", n->AliasWWPNList->entries[0]->loopAddress);
    ASSERT_NE(nullptr, n->StandbyAliasWWPNList);
    EXPECT_STREQ("2100001b320000aa", n->standbyWwpn);
    EXPECT_STREQ("2100001b320000bb", n->passWwpn);
    EXPECT_EQ(1, n->bindingFlag);
    EXPECT_EQ(0, n->maxAliasCount);  // the loop facts are the port's own
    EXPECT_EQ(nullptr, n->alpa);
    delete old;  // freeing the source first must leave the moved records whole
    EXPECT_EQ(3, n->persistentBinding->entries[0]->targetId);

    // Both structs are value-initialised, so the pointers not set here are null when the structs
    // are emptied below. The strings come from strdup because they must be heap memory.
    PhysicalAdapter to{}, from{};
    from.number = 6, from.status = 1, from.info = strdup("i"), from.module = strdup("m");
    // With the full flag set the number is copied as well, 6 here, whereas
    // update_adapters_attribute above left the new adapter's number alone.
    EXPECT_EQ(1, copy_adapter(&to, &from, 1));
    EXPECT_EQ(6, to.number);
    EXPECT_STREQ("m", to.module);
    EXPECT_STREQ("i", to.info);
    EXPECT_EQ(0, copy_adapter(nullptr, &from, 1));
    // The structs themselves are on the stack, so they are emptied but not passed to free.
    emptyPhysicalAdapter(&to);
    emptyPhysicalAdapter(&from);
}

// Builds a device at address 0:0:id:0; more adds attributes to the start tag, and body holds child
// elements such as items or aliases.
std::string pdev(const char *guid, int category, int id, const std::string &more = "", const std::string &body = "") {
    return "<PhysicalDev guid=\"" + std::string(guid) + "\" category=\"" + std::to_string(category) +
           "\" adapter=\"0\" channel=\"0\" id=\"" + std::to_string(id) + "\" lun=\"0\" " + more + ">" + body +
           "</PhysicalDev>";
}

TEST_F(bvnmgr_carry, DeviceTransferModes) {
    const std::string items = R"(<InfoItem name="rack" value="A4"/><InfoItem name="owner" value="ops"/>)";
    // In full mode the old category replaces the scanned one just where the old is 2 and the new
    // is 4; with an old 1 or a scanned 3 the scan's value stands. The owner follows the same
    // choice: srv-old appears exactly in the rows that end with category 2. The name comes over in
    // the full and name modes, the GUID in the guid mode alone.
    struct Case {
        const char *what;
        int mode, oldCategory, newCategory;
        bool oldItems;
        int want;
        const char *wantName, *wantGuid;
        int wantCategory;
        const char *wantOwner;
        int wantItems;  // items of the new device afterwards (it starts with one)
    } cases[] = {
        {"name only", ASSIGN_NAME, 2, 4, true, 1, "old name", "new-guid", 4, "srv-new", 1},
        {"guid only", ASSIGN_GUID, 2, 4, true, 1, "new name", "old-guid", 4, "srv-new", 1},
        {"full, direct seen unassigned", ASSIGN_FULL, 2, 4, true, 1, "old name", "new-guid", 2, "srv-old", 2},
        {"full, virtualized seen unassigned", ASSIGN_FULL, 1, 4, true, 1, "old name", "new-guid", 4, "srv-new", 2},
        {"full, unassigned stays", ASSIGN_FULL, 4, 4, true, 1, "old name", "new-guid", 4, "srv-new", 2},
        {"full, scan category kept", ASSIGN_FULL, 2, 3, true, 1, "old name", "new-guid", 3, "srv-new", 2},
        {"full, no old items", ASSIGN_FULL, 2, 4, false, 1, "old name", "new-guid", 2, "srv-old", 1},
        {"unknown mode", 4, 2, 4, true, 0, "new name", "new-guid", 4, "srv-new", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both sections hold one device at 0:0:1:0, and nearly every shared attribute has a
        // different value on the two sides, so each expectation shows which side won.
        TesselPtr old(resource("", pdev("old-guid", c.oldCategory, 1,
                                        R"(name="old name" owner="srv-old" deviceKey="old-key" qsidRelianceEnabled="0" isNew="1" carriedText="kept" carriedWord2="77")",
                                        c.oldItems ? items : "")));
        TesselPtr fresh(resource("", pdev("new-guid", c.newCategory, 1,
                                          R"(name="new name" owner="srv-new" deviceKey="new-key" qsidRelianceEnabled="1")",
                                          R"(<InfoItem name="scan" value="1"/>)")));
        ASSERT_NE(nullptr, old.t);
        ASSERT_NE(nullptr, fresh.t);
        PhysicalDev *o = old.dev(0), *n = fresh.dev(0);
        // The new device is the second argument and the old one the third; the section passed
        // first is the old one.
        EXPECT_EQ(c.want, assign_attribute_pdev(old.t, n, o, c.mode));
        // The unknown mode is included: it returns 0 and leaves name, GUID, category and owner
        // alone, but the key and the reliance flag have already come over.
        EXPECT_STREQ("old-key", n->deviceKey);  // every mode
        EXPECT_EQ(0, n->qsidRelianceEnabled);
        EXPECT_STREQ(c.wantName, n->name);
        EXPECT_STREQ(c.wantGuid, n->guid);
        EXPECT_EQ(c.wantCategory, n->category);
        EXPECT_STREQ(c.wantOwner, n->owner);
        // Old items replace the scan's list instead of being added to it: two old and one new give
        // 2, not 3. Without old items the scan's single item stays.
        EXPECT_EQ(c.wantItems, n->infoItemCount);
        // The new element does not mention these three attributes, so values such as 77 can only
        // have come from the old device.
        if (c.mode == ASSIGN_FULL) {
            EXPECT_EQ(1, n->isNew);
            EXPECT_STREQ("kept", n->carriedText);
            EXPECT_EQ(77, n->carriedWord2);
            if (c.oldItems) {
                // The items are moved, not copied, so the old device must end with none; otherwise
                // both devices would hold the same records.
                EXPECT_EQ(0, o->infoItemCount);
                EXPECT_STREQ("A4", n->infoItems[0]->value);
            }
        }
    }
    // Without an old device there is nothing to carry, and the call answers 0 even in full mode.
    PhysicalDev d{};
    EXPECT_EQ(0, assign_attribute_pdev(nullptr, &d, nullptr, ASSIGN_FULL));
}

TEST_F(bvnmgr_carry, AliasListsExchangeForADirectDeviceWithoutReliance) {
    const std::string alias = R"(<DeviceAlias host="0" channel="0" id="1" lun="0"/><DeviceAlias host="1" channel="0" id="1" lun="0"/>)";
    TesselPtr old(resource("", pdev("g", 2, 1, R"(qsidRelianceEnabled="0")", alias)));
    TesselPtr fresh(resource("", pdev("g", 2, 1)));
    // The old device has category 2 and reliance switched off, the combination under which its
    // alias list goes to the new device.
    ASSERT_EQ(1, assign_attribute_pdev(old.t, fresh.dev(0), old.dev(0), ASSIGN_FULL));
    EXPECT_EQ("0:0:1:0 1:0:1:0", aliases(fresh.dev(0)));
    // The new device began without aliases, so the exchange leaves the old one with an empty list.
    EXPECT_EQ(0, old.dev(0)->aliasCount);
}

// "guid@a:c:i:l" of a section's devices.
std::string listed(const Tessel *t) {
    // An empty slot is printed as "null" and not skipped, so a list with holes can be told from a
    // compacted one.
    std::string s;
    const PhysicalDevSection &sec = t->physicalResource.devSection;
    for (int k = 0; k < sec.devCount; ++k) {
        const PhysicalDev *p = sec.devices[k];
        if (!s.empty()) s += ' ';
        s += p ? std::string(p->guid) + "@" + std::to_string(p->adapter) + ":" + std::to_string(p->channel) + ":" +
                     std::to_string(p->id) + ":" + std::to_string(p->lun)
               : "null";
    }
    return s;
}

// Unlike pdev, this fixes the category at 4 and lets the caller choose the adapter, as the tests
// below need devices on several adapters.
std::string pdevAt(const char *guid, int a, int id, const std::string &more = "", const std::string &body = "") {
    return "<PhysicalDev guid=\"" + std::string(guid) + "\" category=\"4\" adapter=\"" + std::to_string(a) +
           "\" channel=\"0\" id=\"" + std::to_string(id) + "\" lun=\"0\" " + more + ">" + body + "</PhysicalDev>";
}

TEST_F(bvnmgr_carry, OfflineDevicesCarriedWhenTheScanStillReportsThem) {
    // Neither ram nor gone has its address in the scan below, yet ram is carried and gone is not;
    // this inquiry text is what makes the difference.
    const std::string ram = "inquiry=\"0000000000000000LINUX   RAMDISK-MFFN00  0001\"";
    // Each old device stands for one case: gone is not scanned, aliased is scanned but already an
    // alias of main, the two on adapter 3 are scanned but missing from the new section, and online
    // is present on both sides.
    TesselPtr old(resource(adapter(0, "host 0", nullptr) + adapter(3, "host 3", nullptr, "", "mode=\"2\""),
                           pdevAt("gone", 0, 1) + pdevAt("aliased", 0, 2) + pdevAt("offline3a", 3, 4) +
                               pdevAt("offline3b", 3, 5) + pdevAt("ram", 0, 6, ram) + pdevAt("online", 0, 7)));
    TesselPtr fresh(resource(adapter(0, "host 0", nullptr),
                             pdevAt("main", 0, 8, "",
                                    R"(<DeviceAlias host="0" channel="0" id="8" lun="0"/><DeviceAlias host="0" channel="0" id="2" lun="0"/>)") +
                                 pdevAt("online", 0, 7)));
    ASSERT_NE(nullptr, old.t);
    ASSERT_NE(nullptr, fresh.t);
    Scan scan;
    // Five addresses are reported; 0:0:1:0 and 0:0:6:0 are left out on purpose.
    scan.add(0, 0, 2, 0);
    scan.add(3, 0, 4, 0);
    scan.add(3, 0, 5, 0);
    scan.add(0, 0, 7, 0);
    scan.add(0, 0, 8, 0);
    SCSI_DEV **devs = const_cast<SCSI_DEV **>(scan.data());
    // The three are offline3a, offline3b and ram. They are appended after the new section's own
    // devices, in their old order.
    EXPECT_EQ(3, process_offline_phy_res(fresh.t, old.t, scan.count(), devs));
    EXPECT_EQ("main@0:0:8:0 online@0:0:7:0 offline3a@3:0:4:0 offline3b@3:0:5:0 ram@0:0:6:0", listed(fresh.t));
    // A carried device leaves a null slot in the old section, which keeps its length of six here,
    // unlike the range form tested below.
    EXPECT_EQ("gone@0:0:1:0 aliased@0:0:2:0 null null null online@0:0:7:0", listed(old.t));
    ASSERT_EQ(2, fresh->physicalResource.adapterCount);  // adapter 3 copied once, whole
    const PhysicalAdapter *a = fresh->physicalResource.adapters[1];
    EXPECT_EQ(3, a->number);
    EXPECT_STREQ("host 3", a->info);
    EXPECT_STREQ("fakehba", a->module);
    EXPECT_EQ(2, a->mode);

    // An empty scan and a missing new section are both answered with 0.
    EXPECT_EQ(0, process_offline_phy_res(fresh.t, old.t, 0, devs));
    EXPECT_EQ(0, process_offline_phy_res(nullptr, old.t, scan.count(), devs));
}

TEST_F(bvnmgr_carry, RangeFormKeepsEverythingOutsideTheRange) {
    TesselPtr old(resource(adapter(0, "host 0", nullptr) + adapter(5, "host 5", nullptr),
                           pdevAt("in-gone", 0, 1) + pdevAt("outside", 5, 1) + pdevAt("in-seen", 0, 3) +
                               pdevAt("in-gone2", 0, 4)));
    TesselPtr fresh(resource(adapter(0, "host 0", nullptr), pdevAt("new", 0, 9)));
    // calloc gives a list with every field zero. It only points at the record owned by scan, so
    // the free at the end releases the list and not the device.
    auto *list = static_cast<SCSIDeviceList *>(calloc(1, sizeof(SCSIDeviceList)));
    // Limits the range to adapter 0, given in positions 0 and 4; -1 leaves the other parts of the
    // address open, so every device of adapter 0 is inside.
    const int range[8] = {0, -1, -1, -1, 0, -1, -1, -1};
    memcpy(list->range, range, sizeof range);
    Scan scan;
    scan.add(0, 0, 3, 0);
    list->devs[0] = scan.devs[0];
    list->count = 1;
    // Two are carried: outside, because adapter 5 is beyond the range and the scan says nothing
    // about it, and in-seen, because 0:0:3:0 was scanned. The other two are inside the range and
    // were not reported, so they stay behind.
    EXPECT_EQ(2, process_offline_phy_res_ex(fresh.t, old.t, list));
    EXPECT_EQ("new@0:0:9:0 outside@5:0:1:0 in-seen@0:0:3:0", listed(fresh.t));
    EXPECT_EQ("in-gone@0:0:1:0 in-gone2@0:0:4:0", listed(old.t));  // compacted
    // Adapter 5 was unknown to the new section and comes over together with its device.
    ASSERT_EQ(2, fresh->physicalResource.adapterCount);
    EXPECT_EQ(5, fresh->physicalResource.adapters[1]->number);
    EXPECT_EQ(0, process_offline_phy_res_ex(fresh.t, old.t, nullptr));
    free(list);
}

}  // namespace
