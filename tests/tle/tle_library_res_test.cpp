// READ ELEMENT STATUS of the emulated libraries, generic and per model, on libraries built in memory
// (the handler reads only the library's records) and through a library's own thread: every report is
// decoded by the independent SMC-3 decoder (tests/scsi/scsi_decode.py res) and compared with the
// state the test set up; the documented edge cases are checked byte by byte.
#include "tle_library_fixture.h"
#include "tle_lib_models.h"

using namespace tlelib;

namespace {

// A library in memory: its ranges, slots, IE slots, drives and tapes.
struct MemLib {
    VIRTUAL_LIBRARY l{};
    std::vector<SLOT> slots;
    std::vector<IE_SLOT> ies;
    std::vector<VIRTUAL_TAPE_DRIVE *> drives;
    std::vector<VIRTUAL_TAPE *> tapes;
    std::vector<VIRTUAL_TAPE_DRIVE *> table;

    MemLib(int type, int nslots, int nies, int ndrives, const char *vendor = "ACME",
           const char *product = "CHANGER", int drive_type = 0)
        : slots(size_t(nslots)), ies(size_t(nies)), table(TLE_LIB_MAX_DRIVES) {
        l.VID = kLib;
        l.iLibType = type;
        snprintf(l.sVendorID, sizeof l.sVendorID, "%s", vendor);
        snprintf(l.sProductID, sizeof l.sProductID, "%s", product);
        l.iLibEleAddress = 0;
        l.iFirstSlotEleAddr = kFirstSlot;
        l.iNoSlots = nslots;
        l.iFirstIEEleAddr = kFirstIE;
        l.iNoIESlots = nies;
        l.iFirstDriveEleAddr = kFirstDrive;
        l.iDrivesInLib = ndrives;
        for (int k = 0; k < nslots; ++k) {
            slots[size_t(k)].iSlotNumber = k;
            slots[size_t(k)].VID = TLE_NO_VID;
        }
        for (int k = 0; k < nies; ++k) {
            ies[size_t(k)].iIESlotNumber = k;
            ies[size_t(k)].VID = TLE_NO_VID;
        }
        for (int j = 0; j < ndrives; ++j) {
            auto *d = static_cast<VIRTUAL_TAPE_DRIVE *>(calloc(1, sizeof(VIRTUAL_TAPE_DRIVE)));
            d->VID = kLib + 1 + uint32_t(j);
            d->iDriveType = drive_type;
            d->iDriveStatus = 1;
            snprintf(d->sSerialNumber, sizeof d->sSerialNumber, "DRV%09d", j);
            strcpy(d->sVendorID, "ACME");
            strcpy(d->sProductID, "TAPE");
            drives.push_back(d);
            table[size_t(j)] = d;
        }
        l.pSlots = slots.data();
        l.pIESlots = ies.data();
        l.pDrives = table.data();
    }
    ~MemLib() {
        for (auto *d : drives) free(d);
        for (auto *t : tapes) free(t);
    }
    VIRTUAL_TAPE *tape(const char *bc, uint8_t media = 2) {
        auto *t = static_cast<VIRTUAL_TAPE *>(calloc(1, sizeof(VIRTUAL_TAPE)));
        t->VID = 5000 + uint32_t(tapes.size());
        snprintf(t->sBarCode, sizeof t->sBarCode, "%s", bc);
        t->ucMediaType = media;
        tapes.push_back(t);
        return t;
    }
    void fill_slot(int k, const char *bc, int src = -1, uint8_t media = 2) {
        SLOT &s = slots[size_t(k)];
        s.pVirtualTape = tape(bc, media);
        s.VID = s.pVirtualTape->VID;
        s.iSlotStatus = 1;
        s.iSrcEleAddr = src < 0 ? kFirstSlot + k : src;
    }
    void load_drive(int j, const char *bc, int src, int status = 2) {
        VIRTUAL_TAPE_DRIVE *d = drives[size_t(j)];
        d->pVirtualTape = tape(bc);
        d->TapeVID = d->pVirtualTape->VID;
        d->iDriveStatus = status;
        d->iSrcEleAddr = src;
    }
    std::string ranges(int transports = 1) const {
        std::ostringstream o;
        o << "1:" << l.iLibEleAddress << ":" << transports << ",2:" << kFirstSlot << ":" << l.iNoSlots
          << ",3:" << kFirstIE << ":" << l.iNoIESlots << ",4:" << kFirstDrive << ":" << l.iDrivesInLib;
        return o.str();
    }
};

struct Report {
    uint32_t status = 0, len = 0;
    std::string kcq;
    std::vector<uint8_t> data;
};

Report run(MemLib &m, TLE_LIB_HANDLER h, uint8_t type, bool voltag, uint32_t start, uint32_t num,
           uint32_t alloc, bool dvcid = false) {
    TestRequest r(kLib, res_cdb(type, voltag, start, num, alloc, dvcid), alloc);
    EXPECT_EQ(0u, h(&m.l, &r.rq));
    EXPECT_EQ(1, r.count()) << "completed once";
    Report out;
    out.status = r.rq.uiStatus;
    out.len = r.rq.uiDataLen;
    out.kcq = r.kcq();
    out.data.assign(r.data.begin(), r.data.begin() + std::min<size_t>(r.data.size(), r.rq.uiDataLen));
    return out;
}

// The decoder's reading of a report.
Decoded decode(const MemLib &m, const Report &r, uint32_t alloc, bool dvcid = false, int transports = 1) {
    static int n = 0;
    std::string f = "/tmp/tle_res_" + std::to_string(getpid()) + "_" + std::to_string(n++) + ".bin";
    Decoded d = decode_report(f, r.data, m.ranges(transports), alloc, dvcid);
    unlink(f.c_str());
    return d;
}

uint32_t be16(const std::vector<uint8_t> &d, size_t at) {
    return uint32_t(d[at]) << 8 | d[at + 1];
}
uint32_t be24(const std::vector<uint8_t> &d, size_t at) {
    return uint32_t(d[at]) << 16 | uint32_t(d[at + 1]) << 8 | d[at + 2];
}
std::string bytes(const std::vector<uint8_t> &d, size_t at, size_t n) {
    return bvtest_hex(d.data() + at, n);
}

// Compares a decoded element with the state the test set up.
void expect_elem(const Decoded &d, int addr, bool full, const std::string &tag, int src) {
    auto it = d.e.find(addr);
    ASSERT_NE(d.e.end(), it) << "element " << addr << "\n" << d.out;
    EXPECT_EQ(full, it->second.full) << addr;
    EXPECT_EQ(tag, it->second.pvol) << addr;
    EXPECT_EQ(src, it->second.src) << addr;
}

// The generic library: slots 0, 2 and 5 full (slot 5 from drive 501), drive 0 loaded from slot 3,
// IE slot 1 full (by hand: no path fills it).
struct Generic : MemLib {
    Generic(int type = 0, const char *vendor = "ACME", const char *product = "CHANGER")
        : MemLib(type, 10, 2, 2, vendor, product) {
        fill_slot(0, "GEN000");
        fill_slot(2, "GEN002", -1, 6);
        fill_slot(5, "GEN005", 501);
        load_drive(0, "GEN003", 1003);
        ies[1].iIESlotStatus = 1;
        ies[1].VID = 4242;
    }
    // The element state as set up, for every element of a report.
    void expect_state(const Decoded &d, bool voltag) const {
        for (int a : d.order) {
            SCOPED_TRACE(a);
            auto tag = [&](const char *bc) { return voltag ? std::string(bc) : std::string(); };
            if (a == 0)
                expect_elem(d, a, false, voltag ? "" : "", -1);
            else if (a == 1000)
                expect_elem(d, a, true, tag("GEN000"), 1000);
            else if (a == 1002)
                expect_elem(d, a, true, tag("GEN002"), 1002);
            else if (a == 1005)
                expect_elem(d, a, true, tag("GEN005"), 501);
            else if (a == 500)
                expect_elem(d, a, true, tag("GEN003"), 1003);
            else if (a == 11)
                expect_elem(d, a, true, "", -1);
            else
                expect_elem(d, a, false, "", -1);
        }
    }
};

TEST(tle_library_res, GenericReportsDecode) {
    Generic m;
    struct Case {
        uint8_t type;
        bool voltag;
        uint32_t start, num, alloc;
        std::vector<int> order;  // addresses in report order
        uint32_t available;
    } cases[] = {
        // Everything, from the transport up through the ranges.
        {0,
         true,
         0,
         0xFFFF,
         4096,
         {0, 10, 11, 500, 501, 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009},
         12 * 56 + 2 * 88 + 56 + 32},
        {0,
         false,
         0,
         0xFFFF,
         4096,
         {0, 10, 11, 500, 501, 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009},
         12 * 20 + 2 * 52 + 20 + 32},
        {1, true, 0, 5, 4096, {0}, 56 + 8},
        {2, true, 1003, 3, 4096, {1003, 1004, 1005}, 3 * 56 + 8},
        {3, false, 0, 9, 4096, {10, 11}, 2 * 20 + 8},
        {4, true, 0, 9, 4096, {500, 501}, 2 * 88 + 8},
        // From the first drive: the drives, then the next higher range.
        {0,
         true,
         500,
         0xFFFF,
         4096,
         {500, 501, 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009},
         12 * 56 + 2 * 88 + 56 + 32},
        // Type 2 from the sixth slot: the rest of the slots (the highest range).
        {2, true, 1005, 10, 4096, {1005, 1006, 1007, 1008, 1009}, 10 * 56 + 8},
        // Type 4 from the second drive and on into the slots.
        {4, false, 501, 2, 4096, {501, 1000}, 2 * 52 + 8},
        // A few descriptors only.
        {0, true, 10, 3, 4096, {10, 11, 500}, 12 * 56 + 2 * 88 + 56 + 32},
        // Allocations that cut the report: the decoder reads what fits.
        {2, true, 0, 10, 8, {}, 10 * 56 + 8},
        {2, true, 0, 10, 100, {1000}, 10 * 56 + 8},
        {4, true, 0, 2, 50, {}, 2 * 88 + 8},
        {0,
         false,
         0,
         0xFFFF,
         333,
         {0, 10, 11, 500, 501, 1000, 1001, 1002, 1003, 1004, 1005},
         12 * 20 + 2 * 52 + 20 + 32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " voltag " + std::to_string(c.voltag) + " start " +
                     std::to_string(c.start) + " alloc " + std::to_string(c.alloc));
        Report r = run(m, LibReadEleStatus, c.type, c.voltag, c.start, c.num, c.alloc);
        ASSERT_EQ(0u, r.status) << r.kcq;
        EXPECT_LE(r.len, c.alloc);
        Decoded d = decode(m, r, c.alloc);
        ASSERT_EQ(0, d.rc) << d.out;
        EXPECT_EQ(c.order, d.order) << d.out;
        EXPECT_EQ(std::to_string(c.available), d.head["available"]);
        m.expect_state(d, c.voltag);
    }
}

// The documented edge cases, byte by byte.
TEST(tle_library_res, GenericEdgeCases) {
    Generic m;
    // Element type 2 from 0 for 65535 elements: the start is raised, ten descriptors.
    Report r = run(m, LibReadEleStatus, 2, true, 0, 65535, 65535);
    ASSERT_EQ(0u, r.status);
    ASSERT_EQ(8u + 8 + 10 * 56, r.len);
    EXPECT_EQ("03e8000a00000238", bytes(r.data, 0, 8)) << "first 1000, count 10, 10 x 56 + 8";
    EXPECT_EQ("0280003800000230", bytes(r.data, 8, 8)) << "storage page, PVOLTAG, 56-byte descriptors";
    // Slot 0 before any empty slot: barcode then the template's blanks; media domain and type.
    const size_t s0 = 16, s1 = s0 + 56, s2 = s1 + 56;
    EXPECT_EQ(
        "03e8090000000000"
        "008003e8",
        bytes(r.data, s0, 12));
    EXPECT_EQ(std::string("GEN000") + std::string(6, '\0') + std::string(24, ' '),
              std::string(r.data.begin() + s0 + 12, r.data.begin() + s0 + 48));
    EXPECT_EQ("4c01", bytes(r.data, s0 + 52, 2));
    // An empty slot: no source, zeros for the tag, FF FF for the media bytes.
    EXPECT_EQ(
        "03e9080000000000"
        "00000000",
        bytes(r.data, s1, 12));
    EXPECT_EQ(std::string(36, '\0'), std::string(r.data.begin() + s1 + 12, r.data.begin() + s1 + 48));
    EXPECT_EQ("ffff", bytes(r.data, s1 + 52, 2));
    // The full slot after it: the barcode in 12-23 and zeros in 24-47 (left by the empty slot).
    EXPECT_EQ(std::string("GEN002") + std::string(30, '\0'),
              std::string(r.data.begin() + s2 + 12, r.data.begin() + s2 + 48));
    EXPECT_EQ("0050", bytes(r.data, s2 + 52, 2)) << "media type 6";

    // Allocation 8: the header only, count 0, the full byte count.
    r = run(m, LibReadEleStatus, 0, true, 0, 0xFFFF, 8);
    ASSERT_EQ(0u, r.status);
    EXPECT_EQ(8u, r.len);
    EXPECT_EQ(0u, be16(r.data, 2));
    EXPECT_EQ(uint32_t(12 * 56 + 2 * 88 + 56 + 32), be24(r.data, 5));

    // A full IE slot reports no barcode.
    r = run(m, LibReadEleStatus, 3, true, 0, 2, 1024);
    ASSERT_EQ(0u, r.status);
    const size_t ie1 = 16 + 56;
    EXPECT_EQ("000b3b00", bytes(r.data, ie1, 4)) << "FULL with IMPEXP, ACCESS, EXENAB, INENAB";
    EXPECT_EQ(std::string(36, '\0'), std::string(r.data.begin() + ie1 + 12, r.data.begin() + ie1 + 48));

    // A loaded generic drive: ACCESS clear, source, tag, media and transport codes, the serial.
    r = run(m, LibReadEleStatus, 4, true, 0, 2, 1024);
    ASSERT_EQ(0u, r.status);
    const size_t d0 = 16, d1 = d0 + 88;
    EXPECT_EQ(
        "01f4010000000000"
        "008003eb",
        bytes(r.data, d0, 12));
    EXPECT_EQ(
        "4c01"
        "0104",
        bytes(r.data, d0 + 52, 4))
        << "media 2, first drive of type 0";
    EXPECT_EQ("DRV000000000", std::string(r.data.begin() + d0 + 56, r.data.begin() + d0 + 68));
    EXPECT_EQ(
        "01f5080000000000"
        "00000000",
        bytes(r.data, d1, 12))
        << "empty: ACCESS set";
    EXPECT_EQ("ffff0104", bytes(r.data, d1 + 52, 4));

    // Zero elements: the header alone with the start.
    r = run(m, LibReadEleStatus, 2, true, 1004, 0, 1024);
    EXPECT_EQ("03ec000000000000", bytes(r.data, 0, 8));
    // Between ranges, and beyond them: invalid element address; type codes above 4: no clamp.
    EXPECT_EQ("5/21/01", run(m, LibReadEleStatus, 0, true, 100, 5, 1024).kcq);
    EXPECT_EQ("5/21/01", run(m, LibReadEleStatus, 0, true, 2000, 5, 1024).kcq);
    r = run(m, LibReadEleStatus, 7, true, 1000, 2, 1024);
    ASSERT_EQ(0u, r.status);
    EXPECT_EQ(0u, be24(r.data, 5)) << "byte count 0 for type codes 5 to 15";
    EXPECT_EQ(2u, be16(r.data, 2));
    // No memory for the report.
    TLEFailNextReportBuffers(1);
    Report nomem = run(m, LibReadEleStatus, 0, true, 0, 5, 1024);
    EXPECT_EQ("4/40/01", nomem.kcq);
    EXPECT_EQ(0u, nomem.len);
}

// DVCID: the listed products and library type 2 give the identifier form; any other is refused.
TEST(tle_library_res, DeviceIdentifiers) {
    for (const char *p : {"9710", "9714", "L20", "L40", "L80", "L180", "L700", "9730", "L700e"}) {
        SCOPED_TRACE(p);
        Generic m(0, "STK", p);
        Report r = run(m, LibReadEleStatus, 4, true, 0, 2, 1024, true);
        ASSERT_EQ(0u, r.status) << r.kcq;
        Decoded d = decode(m, r, 1024, true);
        ASSERT_EQ(0, d.rc) << d.out;
        EXPECT_EQ("DRV0000000", d.e[500].id) << "ten characters of the serial";
        EXPECT_EQ("4:2:66:132", d.head["pages"]);
        EXPECT_EQ("ffffffff", bytes(r.data, 16 + 62, 4));
    }
    for (const char *p : {"L7", "X700", "CHANGER"}) {
        SCOPED_TRACE(p);
        Generic m(0, "STK", p);
        EXPECT_EQ("5/24/00", run(m, LibReadEleStatus, 4, true, 0, 2, 1024, true).kcq);
    }
    // Library type 2: the identifier form without DVCID too (56 / 20 bytes, length 0).
    Generic t2(2);
    struct Case {
        bool voltag, dvcid;
        std::string pages;
    } cases[] = {{true, false, "4:2:56:112"},
                 {false, false, "4:0:20:40"},
                 {true, true, "4:2:66:132"},
                 {false, true, "4:0:30:60"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.voltag) + std::to_string(c.dvcid));
        Report r = run(t2, LibReadEleStatus, 4, c.voltag, 0, 2, 1024, c.dvcid);
        ASSERT_EQ(0u, r.status) << r.kcq;
        Decoded d = decode(t2, r, 1024, c.dvcid);
        ASSERT_EQ(0, d.rc) << d.out;
        EXPECT_EQ(c.pages, d.head["pages"]);
        t2.expect_state(d, c.voltag);
    }
    // The ATL form: 90 / 18 bytes, PVOLTAG and AVOLTAG, the serial in the alternate tag.
    for (auto [vendor, product] : {std::pair{"ATL ", "P1000"}, std::pair{"ACME", "ESL9000"}}) {
        SCOPED_TRACE(product);
        Generic atl(0, vendor, product);
        Report r = run(atl, LibReadEleStatus, 0, true, 0, 0xFFFF, 4096);
        ASSERT_EQ(0u, r.status);
        Decoded d = decode(atl, r, 4096);
        ASSERT_EQ(0, d.rc) << d.out;
        EXPECT_NE(std::string::npos, d.head["pages"].find("4:3:90:180")) << d.head["pages"];
        EXPECT_EQ(std::to_string(12 * 56 + 2 * 90 + 56 + 32), d.head["available"]);
        atl.expect_state(d, true);
        r = run(atl, LibReadEleStatus, 4, false, 0, 2, 1024);
        Decoded n = decode(atl, r, 1024);
        ASSERT_EQ(0, n.rc) << n.out;
        EXPECT_EQ("4:0:18:36", n.head["pages"]);
    }
}

// A library of 256 drives builds its whole report inside its buffer in the longest forms.
TEST(tle_library_res, LongestFormsFitTheBuffer) {
    struct Case {
        const char *vendor;
        TLE_LIB_HANDLER h;
        bool dvcid;
        uint32_t d;
    } cases[] = {{"ATL ", LibReadEleStatus, false, 90}, {"ACME", SonyLib_ReadEleStatus, true, 92}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.vendor);
        MemLib m(c.h == SonyLib_ReadEleStatus ? 7 : 0, 0, 0, 256, c.vendor);
        for (int j = 0; j < 256; j += 2) m.load_drive(j, "BIG", 1000);
        Report r = run(m, c.h, 4, true, 0, 0xFFFF, 0xFFFFFF, c.dvcid);
        ASSERT_EQ(0u, r.status) << r.kcq;
        EXPECT_EQ(16 + 256 * c.d, r.len);
        Decoded d = decode(m, r, 0xFFFFFF, c.dvcid && c.h != SonyLib_ReadEleStatus);
        ASSERT_EQ(0, d.rc) << d.out.substr(0, 2000);
        EXPECT_EQ(256u, d.order.size());
        EXPECT_TRUE(d.e[kFirstDrive].full);
        EXPECT_FALSE(d.e[kFirstDrive + 1].full);
    }
}

// The personalities' reports: decodable, with their own lengths and bytes.
TEST(tle_library_res, ModelVariants) {
    struct Case {
        const char *name;
        int type;
        TLE_LIB_HANDLER h;
        int transports;
        std::string pages;  // of a type-0 report with volume tags
    } cases[] = {
        {"K240", 3, HARLANK240LibReadEleStatus, 2, "1:2:52:104,3:2:52:104,4:2:52:104,2:2:52:520"},
        {"K230", 9, HARLANK230LibReadEleStatus, 1, "1:2:52:52,3:2:52:104,4:2:52:104,2:2:52:520"},
        {"K310", 6, HARLANK310LibReadEleStatus, 1, "1:2:52:52,3:2:52:104,4:2:52:104,2:2:52:520"},
        {"Sony", 7, SonyLib_ReadEleStatus, 1, "1:2:54:54,3:2:54:108,4:2:54:108,2:2:54:540"},
        {"Qualstar", 8, QualstarLib_ReadEleStatus, 1, "3:2:52:104,4:2:68:136,2:2:52:520,1:2:52:52"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Generic m(c.type);
        // A start of 0 has each model's own header rules (below); these start at the transport.
        if (c.type == 3 || c.type == 9 || c.type == 6) m.l.iLibEleAddress = 1;
        if (c.type == 8) m.l.iLibEleAddress = 65000;
        uint32_t start = c.type == 8 ? 10 : uint32_t(m.l.iLibEleAddress);
        Report r = run(m, c.h, 0, true, start, 0xFFFF, 8192);
        ASSERT_EQ(0u, r.status) << r.kcq;
        Decoded d = decode(m, r, 8192, false, c.transports);
        ASSERT_EQ(0, d.rc) << d.out;
        EXPECT_EQ(c.pages, d.head["pages"]);
        for (int a : d.order) {
            SCOPED_TRACE(a);
            const Elem &e = d.e[a];
            bool full = a == 1000 || a == 1002 || a == 1005 || a == 500 || a == 11;
            EXPECT_EQ(full, e.full);
            std::string bc = a == 1000   ? "GEN000"
                             : a == 1002 ? "GEN002"
                             : a == 1005 ? "GEN005"
                             : a == 500  ? "GEN003"
                                         : "";
            if (c.type == 3) bc = bc.substr(0, 8);
            EXPECT_EQ(bc, e.pvol);
        }
    }
    // K240: two transports; drives carry 30h and their ordinal in bytes 6-7; tags of 8 characters.
    {
        Generic m(3);
        m.l.iLibEleAddress = 1;
        Report r = run(m, HARLANK240LibReadEleStatus, 1, true, 0, 5, 1024);
        Decoded d = decode(m, r, 1024, false, 2);
        ASSERT_EQ(0, d.rc) << d.out;
        EXPECT_EQ((std::vector<int>{1, 2}), d.order);
        r = run(m, HARLANK240LibReadEleStatus, 4, true, 0, 2, 1024);
        ASSERT_EQ(0u, r.status);
        EXPECT_EQ("3001", bytes(r.data, 16 + 6, 2));
        EXPECT_EQ("3002", bytes(r.data, 16 + 52 + 6, 2));
        EXPECT_EQ(std::string(36, ' '),
                  std::string(r.data.begin() + 16 + 52 + 12, r.data.begin() + 16 + 52 + 48))
            << "an empty drive's tag is blanks";
        // DVCID with volume tags for anything but drives is refused.
        EXPECT_EQ("5/24/00", run(m, HARLANK240LibReadEleStatus, 2, true, 0, 2, 1024, true).kcq);
        // DVCID identifier of a listed drive type: vendor, product, serial.
        for (auto *d : m.drives) d->iDriveType = 3;
        r = run(m, HARLANK240LibReadEleStatus, 4, false, 0, 2, 1024, true);
        ASSERT_EQ(0u, r.status) << r.kcq;
        Decoded id = decode(m, r, 1024, true, 2);
        ASSERT_EQ(0, id.rc) << id.out;
        EXPECT_EQ("ACME    TAPE            DRV0000000", id.e[500].id);
    }
    // Sony: every descriptor ends with 07 04; type codes above 4 refused.
    {
        Generic m(7);
        Report r = run(m, SonyLib_ReadEleStatus, 2, true, 0, 1, 1024);
        ASSERT_EQ(0u, r.status);
        EXPECT_EQ("0704", bytes(r.data, 16 + 52, 2));
        EXPECT_EQ("5/24/00", run(m, SonyLib_ReadEleStatus, 5, true, 0, 1, 1024).kcq);
        r = run(m, SonyLib_ReadEleStatus, 4, true, 0, 2, 1024, true);
        Decoded d = decode(m, r, 1024);
        ASSERT_EQ(0, d.rc) << d.out;
        EXPECT_EQ("4:2:92:184", d.head["pages"]);
        // The identifier follows four bytes after the tag (not where SMC-3 puts it): bytes checked.
        const size_t d1 = 16 + 92;
        EXPECT_EQ("02010022", bytes(r.data, d1 + 52, 4));
        EXPECT_EQ("ACME    TAPE            DRV0000000",
                  std::string(r.data.begin() + d1 + 56, r.data.begin() + d1 + 90));
        EXPECT_EQ("0704", bytes(r.data, d1 + 90, 2));
    }
    // Qualstar: no DVCID, no type codes above 4; a start below a type's range begins at its first
    // element, a start past its last element is refused.
    {
        Generic m(8);
        m.l.iLibEleAddress = 65000;
        EXPECT_EQ("5/24/00", run(m, QualstarLib_ReadEleStatus, 4, true, 500, 2, 1024, true).kcq);
        EXPECT_EQ("5/24/00", run(m, QualstarLib_ReadEleStatus, 6, true, 500, 2, 1024).kcq);
        struct Range {
            uint8_t type;
            uint32_t start, first;
        } starts[] = {{2, 500, 1000}, {1, 0, 65000}, {3, 0, 10}, {4, 0, 500}, {2, 1009, 1009}};
        for (const Range &g : starts) {
            Report q = run(m, QualstarLib_ReadEleStatus, g.type, false, g.start, 1, 1024);
            ASSERT_EQ("status 0", q.kcq) << int(g.type) << " from " << g.start;
            EXPECT_EQ(g.first, be16(q.data, 0)) << "first element reported";
            EXPECT_EQ(g.first, be16(q.data, 16)) << "first descriptor";
        }
        for (const Range &g : {Range{2, 1010, 0}, Range{1, 65001, 0}, Range{3, 12, 0}, Range{4, 502, 0}})
            EXPECT_EQ("5/21/01", run(m, QualstarLib_ReadEleStatus, g.type, false, g.start, 1, 1024).kcq)
                << int(g.type) << " from " << g.start;
        Report r = run(m, QualstarLib_ReadEleStatus, 4, false, 500, 2, 1024);
        ASSERT_EQ(0u, r.status);
        EXPECT_EQ("DRV000000000", std::string(r.data.begin() + 16 + 20, r.data.begin() + 16 + 32));
    }
    // K230: a full slot without a source reports its own address; drives 20h and ordinal + 1.
    {
        Generic m(9);
        m.l.iLibEleAddress = 1;
        m.slots[0].iSrcEleAddr = 0;
        Report r = run(m, HARLANK230LibReadEleStatus, 2, true, 0, 1, 1024);
        EXPECT_EQ(1000u, be16(r.data, 16 + 10));
        r = run(m, HARLANK230LibReadEleStatus, 4, true, 0, 2, 1024);
        EXPECT_EQ("2002", bytes(r.data, 16 + 6, 2));
        EXPECT_EQ("2003", bytes(r.data, 16 + 52 + 6, 2));
        // The header-only report of a drive section that starts without room.
        r = run(m, HARLANK230LibReadEleStatus, 4, true, 0, 2, 8);
        EXPECT_EQ(8u, r.len);
        EXPECT_EQ("01f400020000008e", bytes(r.data, 0, 8)) << "count 2, byte count 2 x 52 + 16 - 8 + 15 x 2";
    }
    // K310: a full slot reports its source; the header describes the element map built (15
    // elements: a transport, 10 slots, 2 IE, 2 drives, in four pages), whatever the allocation,
    // and only the bytes sent are cut.
    {
        Generic m(6);
        Report r = run(m, HARLANK310LibReadEleStatus, 2, true, 0, 1, 1024);
        EXPECT_EQ(
            "03e8090000000000"
            "008003e8",
            bytes(r.data, 16, 12));
        r = run(m, HARLANK310LibReadEleStatus, 0, true, 0, 0xFFFF, 4096);
        EXPECT_EQ("0000000f0000032c", bytes(r.data, 0, 8)) << "15 elements, 15 x 52 + 4 x 8 bytes";
        EXPECT_EQ(15u * 52 + 4 * 8 + 8, r.len);
        for (uint32_t alloc : {8u, 100u}) {
            Report cut = run(m, HARLANK310LibReadEleStatus, 0, true, 0, 0xFFFF, alloc);
            EXPECT_EQ(alloc, cut.len);
            EXPECT_EQ("0000000f0000032c", bytes(cut.data, 0, 8)) << "allocation " << alloc;
        }
        // Element type 1: the transport page alone, counted as built.
        r = run(m, HARLANK310LibReadEleStatus, 1, true, 0, 1, 1024);
        EXPECT_EQ("000000010000003c", bytes(r.data, 0, 8));
        EXPECT_EQ("0180003400000034", bytes(r.data, 8, 8));
        EXPECT_EQ(8u + 8 + 52, r.len);
    }
}

// The K240 model's own header rules: header-only reports, the transport and drive page counts, the
// all-elements form of a report from its first transport.
TEST(tle_library_res, K240Headers) {
    Generic m(3);
    m.l.iLibEleAddress = 1;
    struct Case {
        const char *what;
        uint8_t type;
        uint32_t start, num, alloc;
        std::string header;  // the 8-byte data header
        uint32_t len;        // bytes sent
        std::string page;    // bytes 5-7 of the first page header, "" when none is sent
    } cases[] = {
        {"header only", 4, 0, 2, 8, "01f4000200000070", 8, ""},
        {"all from the first transport", 0, 0, 0xFFFF, 4096, "0001001000000360", 8 + 4 * 8 + 16 * 52,
         "000068"},
        {"second transport", 1, 2, 1, 1024, "000200010000003c", 8 + 8 + 52, "000068"},
        {"FFFFh drives, one fits", 4, 0, 0xFFFF, 68, "01f400010000003c", 68, "000068"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Report r = run(m, HARLANK240LibReadEleStatus, c.type, true, c.start, c.num, c.alloc);
        ASSERT_EQ(0u, r.status) << r.kcq;
        ASSERT_GE(r.data.size(), 8u);
        EXPECT_EQ(c.header, bytes(r.data, 0, 8));
        EXPECT_EQ(c.len, r.len);
        if (!c.page.empty()) {
            ASSERT_GE(r.data.size(), 16u);
            EXPECT_EQ(c.page, bytes(r.data, 13, 3));
        }
    }
}

// Through a library's own thread in an attached repository: the personality of its type answers.
class tle_library_res_thread : public LibraryDisk {};

TEST_F(tle_library_res_thread, EachTypeAnswersWithItsPersonality) {
    struct Case {
        int type;
        std::string pages;
    } cases[] = {{3, "2:2:52:52"}, {7, "2:2:54:54"}, {0, "2:2:56:56"}};
    uint32_t vid = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        make_lib(c.type, 4, 1, 1, "ACME", "CHANGER", 0, vid);
        vid += 10;
        add_record(1, 3900 + uint32_t(c.type), "THREAD");
        Answer a = res(2, true, 0, 1, 1024);
        ASSERT_EQ(0u, a.status) << a.kcq;
        Decoded d = decode(a.data, 1024);
        ASSERT_EQ(0, d.rc) << d.out;
        EXPECT_EQ(c.pages, d.head["pages"]);
    }
    EXPECT_EQ(3, tle_phys_placeholder_calls("TC_CheckStubTapeinVLibHasPTape")) << "before every report";
}

// Through the library's dispatcher, per personality: every data-in answer ends at the CDB's
// allocation length whatever the host's buffer, REQUEST SENSE is 20 self-consistent bytes, and a code
// the changer does not implement is INVALID COMMAND OPERATION CODE.
TEST(tle_library_res, DispatcherAnswersPerPersonality) {
    struct Personality {
        int type;
        uint32_t (*filler)(PLIB_SCSI_CMD_HANDLER);
    } personalities[] = {{0, TLERegisterGenericLib},     {3, TLERegisterHARLANK240Lib}, {6, TLERegisterHARLANK310Lib},
                         {7, TLERegisterSONYLib},        {8, TLERegisterQUALSTARLib},   {9, TLERegisterHARLANK230Lib}};
    const uint32_t kBuffer = 4096;
    struct Cmd {
        const char *what;
        std::vector<uint8_t> cdb;
        std::string kcq;
        int len;  // bytes sent; -1: at most the allocation (some reports send whole descriptors only)
    } cmds[] = {
        {"INQUIRY 5", {0x12, 0, 0, 0, 5, 0}, "status 0", 5},
        {"VPD 80h 4", {0x12, 1, 0x80, 0, 4, 0}, "status 0", 4},
        {"READ ELEMENT STATUS 8", res_cdb(0, true, 0, 0xFFFF, 8), "status 0", 8},
        {"READ ELEMENT STATUS 100", res_cdb(0, true, 0, 0xFFFF, 100), "status 0", -1},
        {"READ ELEMENT STATUS 0", res_cdb(0, true, 0, 0xFFFF, 0), "status 0", 0},
        {"REQUEST SENSE", {0x03, 0, 0, 0, 255, 0}, "status 0", 20},
        {"READ ATTRIBUTE", {0x8C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, "5/20/00", 0},
        {"EEh", {0xEE, 0, 0, 0, 0, 0}, "5/20/00", 0},
    };
    for (const Personality &p : personalities) {
        Generic m(p.type);
        LIB_SCSI_CMD_HANDLER table{};
        ASSERT_EQ(0u, p.filler(&table));
        m.l.pSCSICmdHandler = &table;
        for (const Cmd &c : cmds) {
            SCOPED_TRACE(std::to_string(p.type) + " " + c.what);
            TestRequest r(kLib, c.cdb, kBuffer);
            ASSERT_EQ(0u, RAEProcessSCSICommand(&m.l, &r.rq));
            EXPECT_EQ(1, r.count());
            EXPECT_EQ(c.kcq, r.kcq());
            if (c.len >= 0) {
                EXPECT_EQ(uint32_t(c.len), r.rq.uiDataLen);
            } else {
                EXPECT_LE(r.rq.uiDataLen, 100u);
                EXPECT_GT(r.rq.uiDataLen, 8u);
            }
            if (c.cdb[0] == 0x03) {
                EXPECT_EQ("f00000000000000c00", bvtest_hex(r.data.data(), 9)) << "additional length 0Ch";
            }
            if (c.kcq == "5/20/00") {
                EXPECT_EQ(20u, r.rq.uiSenseDataLen);
                EXPECT_EQ(0x0C, r.sense[7]);
            }
        }
        // The report's header still describes the whole report when only 8 bytes go.
        TestRequest whole(kLib, res_cdb(0, true, 0, 0xFFFF, 4096), kBuffer);
        ASSERT_EQ(0u, RAEProcessSCSICommand(&m.l, &whole.rq));
        TestRequest head(kLib, res_cdb(0, true, 0, 0xFFFF, 8), kBuffer);
        ASSERT_EQ(0u, RAEProcessSCSICommand(&m.l, &head.rq));
        if (p.type == 6) {
            EXPECT_EQ(bvtest_hex(whole.data.data(), 8), bvtest_hex(head.data.data(), 8));
            EXPECT_EQ(be24(whole.data, 5) + 8, whole.rq.uiDataLen) << "the byte count counts what follows";
        }
    }
}

}  // namespace
