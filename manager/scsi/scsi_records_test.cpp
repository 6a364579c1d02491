// Device records: sort orders, the texts made from a record, the reset, lists and their release (the
// sanitizer builds check that every owned pointer is freed).
#include "scsi_records.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "qlnxml.h"
#include "qxutil.h"

namespace {

// Turns an address into text so that a failed comparison prints readable addresses; 48 bytes is
// the size format_acsl_str is documented to need.
std::string acsl(const SCSIAddress *a) {
    char b[48];
    return format_acsl_str(a, b);
}

// Sorts arrays of pointers, as the comparators require. The inputs differ in one field at a time
// or in competing fields, so a wrong field order changes the result.
TEST(bvnmgr_records, SortOrders) {
    std::vector<SCSIAddress> a = {{0, 0, 2, 0}, {0, 0, 1, 5}, {1, 0, 0, 0},
                                  {0, 1, 0, 0}, {0, 0, 1, 1}, {-1, 0, 0, 0}};
    std::vector<SCSIAddress *> p;
    // The pointers stay valid because the vector of addresses is not changed after this loop.
    for (auto &x : a) p.push_back(&x);
    qsort(p.data(), p.size(), sizeof p[0], compare_SCSIAddress);
    std::vector<std::string> got;
    for (auto *x : p) got.push_back(acsl(x));
    EXPECT_EQ((std::vector<std::string>{"-1-0-0-0", "0-0-1-1", "0-0-1-5", "0-0-2-0", "0-1-0-0", "1-0-0-0"}),
              got);

    struct {
        int (*cmp)(const void *, const void *);
        std::vector<std::string> want;
    } cases[] = {
        {compare_ProcDevice, {"0-0-1-1", "0-0-1-5", "0-0-2-0", "0-1-0-0"}},
        {compare_ProcDevice_by_ID, {"0-0-2-0", "0-0-1-1", "0-0-1-5", "0-1-0-0"}},  // the LUN before the id
    };
    // Each comparator gets new records in the same unsorted order, so the second result does not
    // depend on the first sort.
    for (auto &c : cases) {
        std::vector<ProcDevice *> d;
        for (auto &x : std::vector<SCSIAddress>{{0, 0, 1, 5}, {0, 1, 0, 0}, {0, 0, 2, 0}, {0, 0, 1, 1}})
            d.push_back(createProcDevice(x.adapter, x.channel, x.id, x.lun));
        qsort(d.data(), d.size(), sizeof d[0], c.cmp);
        std::vector<std::string> names;
        for (auto *x : d) {
            SCSIAddress s{x->adapter, x->channel, x->id, x->lun};
            names.push_back(acsl(&s));
            // Plain free is enough, as createProcDevice leaves the text pointers null and none is
            // set here.
            free(x);
        }
        EXPECT_EQ(c.want, names);
    }
}

// Checks the fixed-width conversions, including bytes outside the printable range, and in-place
// trimming.
TEST(bvnmgr_records, InquiryAndIdentifierTexts) {
    uint8_t inq[36] = {0x00, 0x00, 0x05, 0x12, 0x5b, 0x01, 0x30, 0x02};
    memcpy(inq + 8, "ARRAYCO RAID", 12);
    // Puts a byte above 0x7f and two control bytes among the letters, each of which must come out
    // as '_'. The three copies cover bytes 8-19, 20-28 and 29-35, so all 36 inquiry bytes are
    // defined.
    memcpy(inq + 20, "\xC3LUN\x01\x1f   ", 9);
    memcpy(inq + 29, "  X0100", 7);
    char text[48];
    // The '#' filling makes the length check meaningful: without the NUL at position 44, strlen
    // would not give 44.
    memset(text, '#', sizeof text);
    EXPECT_EQ(0, cnvt_inquiry(text, inq));
    EXPECT_EQ(44u, strlen(text));
    EXPECT_STREQ("000005125b013002ARRAYCO RAID_LUN__     X0100", text);

    // Includes 0x0b and 0x0a, which need a leading zero, and 0xFF, which must come out in lower
    // case.
    const uint8_t b16[16] = {0x6a, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x50, 0x61,
                             0x72, 0x83, 0x94, 0x0a, 0x1b, 0x2c, 0x3d, 0xFF};
    char *hex = cnvt_byte16_to_hexstr32(b16);
    EXPECT_STREQ("6a0b1c2d3e4f50617283940a1b2c3dff", hex);
    free(hex);
    SCSIAddress a{12, 0, 255, 7};
    char buf[48];
    // The returned pointer must be the caller's buffer, not a new text.
    EXPECT_EQ(buf, format_acsl_str(&a, buf));
    EXPECT_STREQ("12-0-255-7", buf);
    EXPECT_EQ(nullptr, format_acsl_str(nullptr, buf));
    EXPECT_EQ(nullptr, format_acsl_str(&a, nullptr));

    struct {
        // The cases are blanks on both sides, trailing only, nothing but blanks, empty, and an
        // inner blank that must stay.
        const char *in, *out;
    } trims[] = {
        {"  ARRAYCO ", "ARRAYCO"}, {"RAID LUN        ", "RAID LUN"}, {"    ", ""}, {"", ""}, {"a b", "a b"}};
    for (auto &t : trims) {
        // trim_string writes into its argument, so it gets a copy rather than the literal. The
        // std::string keeps its old size; the comparison reads up to the NUL.
        std::string s = t.in;
        EXPECT_STREQ(t.out, trim_string(s.data())) << "'" << t.in << "'";
    }
}

// Runs the known controller codes and two without a case, -1 and 7, through one record whose
// identifiers are both set, so a text that should not mention them would show it.
TEST(bvnmgr_records, LunTypeAndCategoryTexts) {
    SCSI_DEV *d = createSCSI_DEV(1, 0, 0, 0);
    ASSERT_NE(nullptr, d);
    init_scsi_entry(d);
    // strdup matters here: the record owns both identifiers, and emptySCSI_DEV passes them to
    // free.
    d->lunId1 = strdup("600a0b8000112233");
    d->lunId2 = strdup("SV12345");
    struct {
        int type;
        const char *text;
    } cases[] = {
        {-1, "unknown"},
        {0, "generic"},
        {1, "LSI, controller serial #'s primary:600a0b8000112233, alternate:SV12345"},
        {2, "Vantrix, ieee external id:600a0b8000112233"},
        {3, "T300, ieee external id:600a0b8000112233"},
        {4, "HSG80, ieee external id:600a0b8000112233"},
        {5, "MSA1000, ieee external id:600a0b8000112233"},
        {6, "MYLEX"},
        {7, "unknown"},
        {255, "customize"},
    };
    char buf[LUN_TYPE_STR_LEN];
    for (auto &c : cases) {
        d->lunType = c.type;
        EXPECT_STREQ(c.text, format_lun_type_str(d, buf)) << c.type;
    }
    // An identifier longer than the text's room is cut, never written past it.
    free(d->lunId1);
    // The 26-character prefix and 600 letters would make 626 characters; the buffer holds 255 and
    // the NUL, so 229 letters remain.
    d->lunId1 = strdup(std::string(600, 'f').c_str());
    d->lunType = 2;
    EXPECT_EQ(size_t(LUN_TYPE_STR_LEN - 1), strlen(format_lun_type_str(d, buf)));
    // The address of a single pointer serves as an array of one, which also lets the next check
    // see that the slot was nulled.
    emptySCSI_DEV(&d, 1);
    EXPECT_EQ(nullptr, d);

    // Indexed by category code: 0 and 7 lie just outside the defined range of 1 to 6 and must both
    // give "unknown".
    const char *cats[] = {"unknown",         "virtualized",       "direct", "system", "unassigned",
                          "service-enabled", "stripe-set member", "unknown"};
    for (int n = 0; n <= 7; ++n) EXPECT_STREQ(cats[n], categoryString(n)) << n;
}

// Sets the fields to values the reset must change, or must keep, and checks both groups. A field
// added to init_scsi_entry belongs in one of them.
TEST(bvnmgr_records, ResetKeepsTheLabelStateAndOwnedTexts) {
    SCSI_DEV *d = createSCSI_DEV(2, 1, 3, 4);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(0, d->category);  // zero-filled
    EXPECT_EQ(0, d->logicalVolume[0]);
    d->ddsList = strdup("<segments/>");
    // 11 is the length of "<segments/>" without a NUL, since ddsSize counts text bytes.
    d->ddsSize = 11;
    d->partitionRead = 1;
    strcpy(d->guid, "6a0b1c2d-3e4f-5061-7283-940a1b2c3d4e");
    strcpy(d->logicalVolume, "lv0");
    d->accepted = d->supported = d->gotInquiry = d->gotCapacity = d->gotStorAttr = d->isUNQSID = 1;
    d->status = 1;
    d->scanMark = 0;
    d->master = 3;
    d->lunType = 2;
    strcpy(d->owner, "nodeA");
    init_scsi_entry(d);
    EXPECT_EQ(4, d->category);
    EXPECT_EQ(1, d->scanMark);
    EXPECT_EQ(0, d->status);
    EXPECT_STREQ("*", d->owner);
    // The flags are unsigned, so a sum of 0 proves that each of them is 0.
    EXPECT_EQ(0, d->gotStorAttr + d->supported + d->gotInquiry + d->gotCapacity + d->isUNQSID + d->accepted);
    EXPECT_EQ(-1, d->master);
    EXPECT_EQ(-1, d->lunType);
    EXPECT_STREQ("<segments/>", d->ddsList);
    EXPECT_EQ(11, d->ddsSize);
    EXPECT_EQ(1, d->partitionRead);
    EXPECT_STREQ("6a0b1c2d-3e4f-5061-7283-940a1b2c3d4e", d->guid);
    EXPECT_STREQ("lv0", d->logicalVolume);
    EXPECT_EQ(2, d->adapter);
    EXPECT_EQ(4, d->lun);
    // Frees the list text that the reset left with the record.
    emptySCSI_DEV(&d, 1);
    // A null record must be accepted without effect.
    init_scsi_entry(nullptr);
}

// Follows ownership through the lists: refused appends stay with the caller, accepted records go
// with the list.
TEST(bvnmgr_records, ListsAppendLookUpAndRelease) {
    // calloc supplies the count of 0 that appendSCSIDev relies on for its first slot.
    auto *list = static_cast<SCSIDeviceList *>(calloc(1, sizeof(SCSIDeviceList)));
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(-1, appendSCSIDev(list, nullptr));
    SCSI_DEV *stray = createSCSI_DEV(0, 0, 0, 0);
    EXPECT_EQ(-1, appendSCSIDev(nullptr, stray));
    // Neither list took this record, so the test still has to free it; it holds no texts.
    free(stray);
    for (int i = 0; i < 3; ++i) {
        SCSI_DEV *d = createSCSI_DEV(1, 0, i, 0);
        d->error = strdup("rejected");
        d->lunId1 = strdup("id1");
        d->lunId2 = strdup("id2");
        // One record has a segment list and the others a null one, so the release meets both.
        if (i == 1) d->ddsList = strdup("<x/>");
        ASSERT_EQ(0, appendSCSIDev(list, d));
    }
    ASSERT_EQ(0, appendSCSIDev(list, createSCSI_DEV(1, 0, 1, 0)));  // a second record of one address
    EXPECT_EQ(4, list->count);
    EXPECT_EQ(1, get_scsi_by_acsl(list->devs, list->count, 1, 0, 1, 0));  // the first of them
    EXPECT_EQ(2, get_scsi_by_acsl(list->devs, list->count, 1, 0, 2, 0));
    EXPECT_EQ(-1, get_scsi_by_acsl(list->devs, list->count, 1, 0, 9, 0));
    // A length of 0 or below must find nothing, although the array holds a matching record.
    EXPECT_EQ(-1, get_scsi_by_acsl(list->devs, 0, 1, 0, 1, 0));
    EXPECT_EQ(-1, get_scsi_by_acsl(list->devs, -3, 1, 0, 1, 0));

    // A ProcDeviceList grown 8 slots at a time, owned by the scan list.
    auto *procs = static_cast<ProcDeviceList *>(calloc(1, sizeof(ProcDeviceList)));
    procs->items = reinterpret_cast<ProcDevice **>(allocPtrArray(SCSI_LIST_STEP));
    for (int i = 0; i < 20; ++i) {
        // Called before each store, with the result replacing the old pointer because growing may
        // move the array. Starting from 8 slots, room is added at counts 8 and 16, so 20 entries
        // end with the capacity of 24 checked below.
        procs->items = reinterpret_cast<ProcDevice **>(
            reallocPtrArray(reinterpret_cast<void **>(procs->items), procs->count, SCSI_LIST_STEP));
        ASSERT_NE(nullptr, procs->items);
        ProcDevice *p = createProcDevice(1, 0, i, 0);
        p->vendor = strdup("ARRAYCO");
        p->model = strdup("RAID LUN");
        p->scsi_level = strdup("05");
        procs->items[procs->count++] = p;
    }
    EXPECT_EQ(24, ptrArrayCapacity(reinterpret_cast<void *const *>(procs->items)));
    // From here the scan list owns the device list, and the release below frees its entries, their
    // texts and the array.
    list->procDeviceList = procs;
    emptySCSIDeviceList(list);
    EXPECT_EQ(0, list->count);
    EXPECT_EQ(nullptr, list->procDeviceList);
    EXPECT_EQ(nullptr, list->devs[0]);
    emptySCSIDeviceList(list);  // twice is harmless
    // The release empties the list but leaves its structure to the caller.
    free(list);

    // The SCSIDevices release does nothing; the caller frees what it made.
    SCSIDevices devs{1, reinterpret_cast<SCSIAddress **>(allocPtrArray(SCSI_LIST_STEP))};
    devs.items[0] = create_scsi_address(1, 2, 3, 4);
    emptySCSIDevices(&devs);
    // Reading the entry after the call shows that it was left alone; the sanitizer builds would
    // report a use after free.
    EXPECT_EQ(3, devs.items[0]->id);
    free(devs.items[0]);
    freePtrArray(reinterpret_cast<void **>(devs.items));
    // A null array must be noticed before any slot is touched, even with a positive count.
    emptySCSI_DEV(nullptr, 3);
    freeProcDeviceList(nullptr);
}

}  // namespace
