// Device attributes of one path (code 15 through the responder) and the derived storage type, active
// and preferred values; the I/O-error diagnosis; the Vantrix model search.
#include <sstream>

#include "scan_fixture.h"
#include "scsi_devattr.h"

namespace {

// Hex of a mode page whose LUN table entry for LUN 0 (38 bytes into the page data) is value: the
// subpage-1 form for MODE SENSE(10), the plain form for MODE SENSE(6).
std::string lsi_page(bool subpage, int value) {
    // The length field leaves out the header, 4 bytes with a subpage and 2 without. With a subpage
    // len is 294, stored as 01 26, and value lands at byte 42 of the page; the plain form has len
    // 102 and puts it at byte 40. The tables have room for 256 and 64 entries.
    size_t len = subpage ? 38 + 256 : 38 + 64;
    std::vector<uint8_t> p = subpage ? std::vector<uint8_t>{0x6C, 0x01, uint8_t(len >> 8), uint8_t(len)}
                                     : std::vector<uint8_t>{0x2C, uint8_t(len)};
    size_t data = p.size();
    p.resize(data + len, 0);
    p[data + 38] = uint8_t(value);
    std::string h;
    char b[4];
    for (uint8_t x : p) snprintf(b, sizeof b, "%02x", x), h += b;
    return h;
}

// The lsi unit gives 1 in its ten-byte page and 7 in its six-byte page, so the preferred value of
// a result tells which page was read. No adapter number is shared between units, so it is enough
// to pick one.
std::string attr_san() {
    return std::string(R"(<?xml version="1.0"?>
<san>
  <fcport host="1" state="0" wwpn="210000e08b123456"/>
  <fcport host="2" state="3" wwpn="210100e08b654321"/>
  <disk name="g" backing="/var/san/g.img" vendor="ARRAYCO" product="RAID LUN" serial="G1" capacity="1M">
    <path adapter="1" channel="0" id="0" lun="0"/>
    <path adapter="2" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="lsi" backing="/var/san/lsi.img" vendor="LSIARRAY" product="INF-01-00" serial="L1" capacity="1M"
        family="lsi">
    <mode page="2c" subpage="1" hex=")") +
           lsi_page(true, 1) + R"("/>
    <mode page="2c" hex=")" + lsi_page(false, 7) +
           R"("/>
    <path adapter="6" channel="0" id="0" lun="0"/>
    <path adapter="6" channel="0" id="1" lun="70"/>
  </disk>
  <disk name="vx" backing="/var/san/vx.img" vendor="VANTRIX" product="VX LUN" serial="V1" capacity="1M"
        family="vantrix">
    <vpd page="c0" hex="00 c0 00 05 02 07 00 00 07"/>
    <path adapter="7" channel="0" id="0" lun="0" controller="0"/>
    <path adapter="8" channel="0" id="0" lun="0" controller="1"/>
  </disk>
  <disk name="msa" backing="/var/san/msa.img" vendor="COMPAQ" product="MSA1000 VOLUME" serial="M1" capacity="1M"
        family="msa1000">
    <path adapter="4" channel="0" id="0" lun="0" controller="0"/>
  </disk>
</san>
)";
}

class stordev_attr : public stordev_scan {
  protected:
    void SetUp() override {
        stordev_scan::SetUp();
        relay(attr_san());
    }
    // Clears the result first, so an attr.sig that is still 0 afterwards means no record was
    // copied. The cases expect active and preferred values of -1, 0, 1 or 7, which keeps -7 free
    // as the mark.
    int ask(int a, int c, int i, int l, DEVICE_ATTR *r, int *down = nullptr, int *ok = nullptr) {
        memset(r, 0, sizeof *r);
        r->adapter = uint8_t(a), r->channel = uint8_t(c), r->id = uint8_t(i), r->lun = uint8_t(l);
        r->noForce = 1;
        r->active = r->preferred = -7;  // untouched values show
        return getDevAttribute(-1, scsi_pack_handle(a, c, i, l), r, down, ok);
    }
};

}  // namespace

TEST_F(stordev_attr, PathValuesByFamily) {
    struct Case {
        const char *what;
        int a, c, i, l;
        int rdac;       // -1: leave the LSI attributes alone
        int fault_op;   // refuse this opcode (-1 none; 0x100: both MODE SENSE forms)
        int qualifier;  // inquiry byte 0 bits 7-5
        int storageType, avt, active, preferred;
    };
    // In the LUN 70 rows the entry would sit at 38 + 70 = 108 in the page data. The ten-byte page,
    // 294 bytes long, holds a zero there, hence preferred 0; the six-byte page ends at 102, hence
    // -1.
    const Case cases[] = {
        {"lsi avt", 6, 0, 0, 0, 4, -1, 0, 4, 1, 1, 1},
        {"lsi no avt", 6, 0, 0, 0, 0, -1, 0, 2, 0, 1, 1},
        {"lsi six-byte page", 6, 0, 0, 0, 4, 0x5A, 0, 4, 1, 1, 7},
        {"lsi no page", 6, 0, 0, 0, 4, 0x100, 0, 4, 1, 1, -1},
        {"lsi LUN 70, ten-byte page", 6, 0, 1, 70, 4, -1, 0, 4, 1, 0, 0},
        {"lsi LUN 70, six-byte page", 6, 0, 1, 70, 4, 0x5A, 0, 4, 1, 0, -1},
        {"vantrix owner", 7, 0, 0, 0, -1, -1, 0, 2, 1, 1, 1},
        {"vantrix other controller", 8, 0, 0, 0, -1, -1, 0, 2, 1, 0, 1},
        {"generic", 1, 0, 0, 0, -1, -1, 0, 1, 1, 1, 0},
        {"generic not ready", 1, 0, 0, 0, -1, 0x00, 0, 1, 1, 0, 0},
        {"qualifier 1", 1, 0, 0, 0, -1, -1, 1, 1, 1, 0, 0},
        {"msa1000", 4, 0, 0, 0, -1, -1, 0, 3, 1, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the overrides of the previous case. Its faults may still be set, but refilling
        // sends only INQUIRY (12h), which none of the rows refuses.
        attr_core_reload();
        AttrOverride o;
        if (c.rdac >= 0) {
            o.lun_attr_at = 33;  // rdac_option, then the LUN table
            // Only the first table entry becomes 1; the others keep their zeros, and the LUN 70
            // rows expect active 0.
            o.lun_attr = {uint8_t(c.rdac), 1};
        }
        // Record offset 37 is inquiry byte 0, so qualifier 1 stores 20h there. This changes the
        // responder's record, not the unit's own INQUIRY data.
        if (c.qualifier) o.bytes.push_back({37, {uint8_t(c.qualifier << 5)}});
        attr_core_override(c.a, c.c, c.i, c.l, o);
        san_fault_clear(san(), -1);
        int u = -1, path = 0;
        u = san_find_path(san(), c.a, c.c, c.i, c.l, &path);
        // 100h lies outside the one-byte opcodes, so it cannot clash with a real one.
        if (c.fault_op == 0x100) {
            sense_fault(desc.units[size_t(u)].name.c_str(), 5, 0x20, 0, 0x5A);
            sense_fault(desc.units[size_t(u)].name.c_str(), 5, 0x20, 0, 0x1A);
        } else if (c.fault_op >= 0) {
            // TEST UNIT READY (00h) fails with sense key 2 and ASC 04h, not ready; other opcodes
            // fail with key 5 and ASC 20h, invalid command.
            sense_fault(desc.units[size_t(u)].name.c_str(), c.fault_op ? 5 : 2, c.fault_op ? 0x20 : 0x04, 0,
                        c.fault_op);
        }
        log_on();
        log();
        DEVICE_ATTR r;
        ASSERT_EQ(0, ask(c.a, c.c, c.i, c.l, &r));
        std::vector<san_log_entry> lg = log();
        EXPECT_EQ(c.storageType, r.storageType);
        EXPECT_EQ(c.avt, r.avtEnabled);
        EXPECT_EQ(c.active, r.active);
        EXPECT_EQ(c.preferred, r.preferred);
        EXPECT_EQ(c.a, r.attr.host);
        EXPECT_EQ(0xFA, r.attr.sig);
        // A non-zero qualifier has to settle the answer from the record alone, with no command
        // sent to the unit.
        if (c.qualifier) {
            EXPECT_TRUE(opcodes(lg, u).empty());
        }
        // This family is probed with READ(10), 28h, in place of TEST UNIT READY.
        if (std::string(c.what) == "msa1000") {
            EXPECT_FALSE(has(opcodes(lg, u), 0x00));
            EXPECT_TRUE(has(opcodes(lg, u), 0x28));
        }
        if (std::string(c.what) == "generic") {
            EXPECT_TRUE(has(opcodes(lg, u), 0x00));
        }
    }
    EXPECT_NE(std::string::npos, trace().find("storage 6:0:0:0 AVT is off"));
    EXPECT_NE(std::string::npos, trace().find("Can't get lun table"));
}

TEST_F(stordev_attr, IOErrorsNameTheirCulprit) {
    struct Case {
        int a, host_status, linkDown, targetOk;
        const char *culprit;
    };
    // Host status 1 appears twice: the adapter is blamed when the port is down and the target when
    // it is not, so the status alone does not decide.
    const Case cases[] = {
        {2, 1, 1, 0, "adapter"},  // host 2's port is down
        {1, 1, 0, 1, "target"},
        {1, 4, 0, 1, "target"},
        {1, 3, 0, 0, "storage"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.host_status));
        attr_core_reload();
        AttrOverride o;
        o.has_result = true;
        o.result = -5;
        o.has_host_status = true;
        o.host_status = c.host_status;
        attr_core_override(c.a, 0, 0, 0, o);
        DEVICE_ATTR r;
        int down = -1, ok = -1;
        EXPECT_EQ(-5, ask(c.a, 0, 0, 0, &r, &down, &ok));
        EXPECT_EQ(c.linkDown, down);
        EXPECT_EQ(c.targetOk, ok);
        // The record is copied, the path values are not.
        EXPECT_EQ(-5, r.attr.result);
        EXPECT_EQ(1, r.storageType);
        EXPECT_EQ(-7, r.active);
        char line[160];
        snprintf(line, sizeof line, "host %d target 0 driver 0, please check %s connection", c.host_status, c.culprit);
        // The text says ret 0 because model() returns 0 for a known address; the -5 comes from the
        // result word in the record.
        EXPECT_NE(std::string::npos, trace().find(std::string("Failed to get storage attribute ") +
                                                  std::to_string(c.a) + ":0:0:0 ret 0 errno"));
        EXPECT_NE(std::string::npos, trace().find(line)) << line;
    }
    // An unsupported medium ends the request before anything is copied.
    attr_core_reload();
    AttrOverride o;
    o.has_result = true;
    o.result = -124;
    attr_core_override(1, 0, 0, 0, o);
    DEVICE_ATTR r;
    EXPECT_EQ(-124, ask(1, 0, 0, 0, &r));
    EXPECT_EQ(0, r.attr.sig);
    EXPECT_EQ(-7, r.preferred);
}

TEST_F(stordev_attr, NoServerAnswers) {
    attr_core_stop();
    DEVICE_ATTR r;
    EXPECT_GT(0, ask(1, 0, 0, 0, &r));
    EXPECT_EQ(0, r.attr.sig);
    // Puts back the responder this test stopped, with a freshly filled table.
    ASSERT_EQ(0, attr_core_start());
}

TEST_F(stordev_attr, AVantrixSerialIsBoundToItsField) {
    // A length byte of 255 at inquiry byte 160: only the 79 bytes the field holds are taken.
    relay(kScanSan);
    AttrOverride o;
    // Inquiry data ends at byte 240, so the field from byte 161 has 240 - 161 = 79 bytes. All of
    // them are filled, which leaves no terminator to stop a copy that goes by the length byte.
    std::vector<uint8_t> tail(79, 'S');
    o.bytes.push_back({37 + 160, {255}});
    o.bytes.push_back({37 + 161, tail});
    o.bytes.push_back({308, {2, 0, 0, 0}});  // lun_type Vantrix
    attr_core_override(1, 0, 1, 0, o);
    ASSERT_EQ(13, scan());
    const SCSI_DEV *d = at(1, 0, 1, 0);
    ASSERT_NE(nullptr, d->lunId2);
    EXPECT_EQ(std::string(79, 'S'), d->lunId2);
    EXPECT_EQ(2, d->lunType);
    char lt[LUN_TYPE_STR_LEN];
    EXPECT_STREQ("Vantrix, ieee external id:00000000000000000000000000000000", format_lun_type_str(d, lt));
}

TEST_F(stordev_attr, VantrixModel) {
    struct Case {
        const char *what;
        std::string units;
        const char *model;
    };
    auto unit = [](const char *name, const char *vendor, const std::string &extra, int id) {
        return std::string("<disk name=\"") + name + "\" backing=\"/var/san/" + name + ".img\" vendor=\"" + vendor +
               "\" product=\"VX LUN\" serial=\"V" + name + "\" capacity=\"64K\">" + extra +
               "<path adapter=\"1\" channel=\"0\" id=\"" + std::to_string(id) + "\" lun=\"0\"/></disk>";
    };
    // Byte 160 is the length of the serial starting at 161, and the model follows it: length 4
    // skips SER1 and leaves VTX-MODEL-9000, its trailing blank dropped. Length 0 in the longer
    // text puts the model at 161, where 26 letters are cut to the 19 that fit in m beside the
    // terminator.
    const std::string model = "<inquiry offset=\"160\" hex=\"04\"/><inquiry offset=\"161\" text=\"SER1VTX-MODEL-9000 \"/>";
    const std::string longer =
        "<inquiry offset=\"160\" hex=\"00\"/><inquiry offset=\"161\" text=\"ABCDEFGHIJKLMNOPQRSTUVWXYZ\"/>";
    const Case cases[] = {
        {"no sg node", "", "NONE"},
        {"first VTX unit", unit("a", "OTHER", model, 0) + unit("b", "VTX", model, 1) + unit("c", "VTX", longer, 2),
         "VTX-MODEL-9000"},
        {"cut to the field", unit("c", "VTX", longer, 2), "ABCDEFGHIJKLMNOPQRS"},
        {"none of them", unit("a", "OTHER", model, 0), "NONE"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        relay("<?xml version=\"1.0\"?><san>" + c.units + "</san>");
        char m[20];
        // Prefilled so that a missing terminator would spoil the string comparison.
        memset(m, 'x', sizeof m);
        EXPECT_EQ(0, get_vantrix_model(m));
        EXPECT_STREQ(c.model, m);
    }
    // A node whose sg driver is too old ends the search.
    relay("<?xml version=\"1.0\"?><san><kernel sg_version=\"20000\"/>" + unit("b", "VTX", model, 1) + "</san>");
    char m[20];
    // This unit carries a model the search would otherwise accept, so NONE shows that it stopped
    // at the version; the call still returns 0.
    EXPECT_EQ(0, get_vantrix_model(m));
    EXPECT_STREQ("NONE", m);
}
