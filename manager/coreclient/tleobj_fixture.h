// Test fixture of the emulation objects: the recording core with its emulation model answering the
// media-type table and one library and one drive model, configurations parsed from small documents,
// and the commands journaled since the last look, without the table's and the models' questions.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "qlnxml_fixture.h"
#include "qlnxml_lookup.h"
#include "resgate_util.h"
#include "tle_testcore.h"
#include "tleobj.h"

namespace tleobj_test {

struct TesselFree {
    void operator()(Tessel *t) const { freeTessel(t); }
};
using TesselPtr = std::unique_ptr<Tessel, TesselFree>;

inline std::string dev(int vid, int type, const std::string &attrs = "", const std::string &body = "") {
    return "<VirtualDev id=\"" + std::to_string(vid) + "\" type=\"" + std::to_string(type) + "\" " + attrs + ">" +
           body + "</VirtualDev>";
}
inline std::string tape(int vid, const std::string &attrs, const std::string &props = R"(mediaType="lto3" barcode="BC0001")") {
    return dev(vid, 16, attrs, "<TapeProperties " + props + "/>");
}

// The emulation's models: one library "ACME    LIB-100         0100", one drive "ACME    DRV-9           0200".
inline const char kLibInquiry[] = "0123456789abcdefACMELIB-1000100";
inline const char kDrvInquiry[] = "0123456789abcdefACMEDRV-90200";

template <class Model>
std::string model_hex(int type, const char *vendor, const char *product, const char *rev) {
    Model m{};
    if constexpr (std::is_same_v<Model, PRECONFIG_LIB_INFO>) {
        m.iLibType = type;
        m.iNoSlots = 10;
    } else {
        m.iDriveType = type;
    }
    strcpy(m.sVendorID, vendor);
    strcpy(m.sProductID, product);
    strcpy(m.sProductRevision, rev);
    return bvtest_hex(reinterpret_cast<const uint8_t *>(&m), sizeof m);
}
inline std::string media_hex(uint8_t code, const char *name) {
    MED_TYPE_STRINGS m{};
    m.ucMediaType = code;
    strcpy(m.sMediaTypeStr, name);
    return bvtest_hex(reinterpret_cast<const uint8_t *>(&m), sizeof m);
}
// A tape of the emulation's lists.
inline std::string vtape_hex(uint32_t vid, uint32_t slot, uint32_t location = 1, uint32_t drive = 0, const char *barcode = "",
                      uint32_t status = 0) {
    VTAPE_INFO v{};
    v.VID = vid;
    v.uiSlotNo = slot;
    v.uiTapeLocation = location;
    v.TapeDriveVID = drive;
    v.uiTapeStatus = status;
    memcpy(v.sBarCode, barcode, std::min(strlen(barcode), sizeof v.sBarCode));
    return bvtest_hex(reinterpret_cast<const uint8_t *>(&v), sizeof v);
}
template <class T>
T rec_of(const fake_core_jrec &r) {
    T t{};
    memcpy(&t, r.sub_sent_bytes.data(), std::min(sizeof t, r.sub_sent_bytes.size()));
    return t;
}

// The emulation command client's fixture, with the media-type table answered afresh for every test.
class TleObjTest : public TleClient {
  protected:
    void SetUp() override {
        TleClient::SetUp();
        tleResetMediaTypeList();
        media_rules();
    }
    void TearDown() override {
        tleResetMediaTypeList();
        TleClient::TearDown();
    }
    void media_rules() {
        rule("tle 57:" + word_at(3, 0));
        rule("tle 58: list " + std::to_string(offsetof(S_GET_MEDIA_TYPE_STRINGS, iReturned)) + " " +
             media_hex(1, "DLTIV") + "," + media_hex(7, "LTO3") + "," + media_hex(9, "LTO4"));
    }
    void model_rules() {
        rule("tle 9:" + word_at(1, 0));
        rule("tle 11: list - " + model_hex<PRECONFIG_LIB_INFO>(6, "ACME", "LIB-100", "0100"));
        rule("tle 10:" + word_at(1, 0));
        rule("tle 12: list " + std::to_string(offsetof(S_GETPRECONFIG_DRIVE_INFO, iReturned)) + " " +
             model_hex<PRECONFIG_DRIVE_INFO>(3, "ACME", "DRV-9", "0200"));
    }
    TesselPtr parse(const std::string &body) {
        Tessel *t = qlnxml_test::parseTessel(body);
        EXPECT_NE(nullptr, t) << body;
        return TesselPtr(t);
    }
    // Everything journaled since the last call.
    std::vector<fake_core_jrec> journal() {
        std::vector<fake_core_jrec> j;
        EXPECT_EQ(0, fake_core_journal_read(&j));
        EXPECT_EQ(0, fake_core_journal_clear());
        return j;
    }
    // The emulation commands, without the media-type table's and the models' questions.
    std::vector<fake_core_jrec> cmds(std::vector<fake_core_jrec> j) {
        std::vector<fake_core_jrec> out;
        for (auto &r : j)
            if (r.code == 100 && r.sub >= 0 && r.sub != 57 && r.sub != 58 && !(r.sub >= 9 && r.sub <= 12)) out.push_back(r);
        return out;
    }
    std::vector<int> subs_of(const std::vector<fake_core_jrec> &j) {
        std::vector<int> s;
        for (auto &r : j) s.push_back(r.sub);
        return s;
    }
    std::vector<int> subs() { return subs_of(cmds(journal())); }
    // Management code 4 records' VIDs.
    std::vector<int> client_adds(const std::vector<fake_core_jrec> &j) {
        std::vector<int> v;
        for (auto &r : j)
            if (r.code == 4) v.push_back(int(word(r.sent_bytes, 0)));
        return v;
    }
    void load(int vid) { bvtest_write_file(root.sub("/proc/brevan/" + std::to_string(vid)), ""); }
};

}  // namespace tleobj_test
