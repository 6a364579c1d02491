// The emulated libraries' information and mode answers against the golden vectors of
// tests/tle/lib_pages (worked out from the documented layouts by gen_lib_pages.py), through the
// dispatcher on libraries made by the management commands; then WRITE BUFFER's direct-access import
// with the placeholder standing for the physical side.
#include <dirent.h>

#include <algorithm>
#include <cstdlib>

#include "bvtest_scsi.h"
#include "kbv_host.h"
#include "kbv_test.h"
#include "tle_drive_vectors.h"
#include "tle_lib_info.h"
#include "tle_lib_models.h"
#include "tle_library_fixture.h"
#include "tle_phys.h"
#include "vdev_exec_tle.h"

using namespace tlelib;

namespace {

// The names are sorted because readdir gives no fixed order, and the order matters:
// GoldenVectorsPerLibrary numbers its libraries by position, so a file read out of turn would meet
// the wrong VID. A directory that cannot be opened gives an empty list, which that test's count of
// at least four turns into a failure.
std::vector<std::string> vector_files() {
    std::vector<std::string> out;
    if (DIR *dir = opendir(TLE_LIB_PAGES_DIR)) {
        while (dirent *e = readdir(dir)) {
            std::string n = e->d_name;
            // A name must be longer than the suffix, so compare never starts before the beginning
            // of the string and a file called just ".txt" is left out.
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".txt") == 0) out.push_back(n);
        }
        closedir(dir);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Expected sense is kept as hex text in one file per case, so a row of a test names the file and
// compares the bytes exactly.
std::vector<uint8_t> sense_file(const std::string &name) {
    return tlevec::unhex(tlevec::read_text(std::string(TLE_SENSE_DIR) + "/" + name));
}

// The whole field is zeroed first, so nothing of an earlier, longer value stays behind a short
// one. At most room - 1 bytes are copied, which leaves a NUL at the end: a field of 9 bytes holds
// 8 characters, and a longer text is cut.
void put_text(char *dst, size_t room, const std::string &s) {
    memset(dst, 0, room);
    memcpy(dst, s.data(), std::min(s.size(), room - 1));
}

class tle_libinfo : public LibraryDisk {
  protected:
    // The placeholder's answers and the tag read from BVOEMNAME outlive the fixture. The variable
    // is removed before TLEReadOEMName runs, so the re-read brings back the default tag and the
    // next test does not inherit this one's.
    void TearDown() override {
        tle_phys_placeholder_reset();
        unsetenv("BVOEMNAME");
        TLEReadOEMName();
        LibraryDisk::TearDown();
    }
    // A data-out command (WRITE BUFFER) with the bytes as its data.
    Answer write_buffer(const std::string &text, uint32_t len = 0xFFFFFFFFu) {
        std::vector<uint8_t> bytes(text.begin(), text.end());
        // The default length stands for the text's own size. Any other value cuts the text or pads
        // it with zeros: "QUEL daimport BC0001 7" has 22 characters, so a length of 20 ends right
        // after the barcode, and "" with 64 gives a buffer of zeros.
        if (len == 0xFFFFFFFFu) len = uint32_t(bytes.size());
        bytes.resize(len, 0);
        // The parameter list length of WRITE BUFFER(10) is 24 bits, high byte first, in bytes 6 to
        // 8. It is taken from the same len as the transfer, so the two agree.
        std::vector<uint8_t> cdb{0x3B, 0x01, 0, 0, 0, 0, uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len), 0};
        TestRequest r(libvid_, cdb, len, true);
        // With no data the copy is skipped, as memcpy must not be given a null pointer even for
        // zero bytes.
        if (len) memcpy(r.data.data(), bytes.data(), len);
        Answer a;
        EXPECT_EQ(0, TLECommandDispatcher(&r.rq));
        // The status, sense and length below are the command's answer only once it has completed,
        // so they are read after the wait and not straight after the dispatcher returns.
        EXPECT_TRUE(r.wait());
        a.status = r.rq.uiStatus;
        a.kcq = r.kcq();
        // The reported sense length is capped at the size of the request's buffer, so a wrong
        // length shows up as a mismatch and not as a read past the array.
        a.sense.assign(r.sense, r.sense + std::min<uint32_t>(r.rq.uiSenseDataLen, sizeof r.sense));
        a.len = r.rq.uiDataLen;
        return a;
    }
};

// Each vector file describes one library in a device line and a map line, followed by its cases.
// The library is built from those two lines, its addresses are checked against the map, and then
// each case's CDB goes through the dispatcher and the answer is compared byte for byte.
TEST_F(tle_libinfo, GoldenVectorsPerLibrary) {
    std::vector<std::string> files = vector_files();
    ASSERT_GE(files.size(), 4u);
    int cases = 0, failures = 0;
    // Vectors may hold bytes that depend on the VID, so the n-th file, counted from 0, has to have
    // been worked out for kLib + 20 * n. A new file that sorts between the present ones shifts
    // those after it.
    uint32_t vid = kLib;
    for (const std::string &name : files) {
        tlevec::Vectors v;
        std::vector<std::string> map;
        {
            std::istringstream in(tlevec::read_text(std::string(TLE_LIB_PAGES_DIR) + "/" + name));
            std::string line;
            while (std::getline(in, line)) {
                std::vector<std::string> f = tlevec::split(line, '\t');
                if (f.empty()) continue;
                if (f[0] == "device") v.device = f;
                if (f[0] == "map") map = f;
                // A case line with another number of fields is passed over without an error here;
                // the lower bound on the number of cases at the end catches a format change that
                // would drop them in bulk.
                if (f[0] == "case" && f.size() == 7)
                    v.cases.push_back({f[1], "", tlevec::unhex(f[2]), uint32_t(std::stoul(f[3])),
                                       uint32_t(std::stoul(f[4])), f[6]});
            }
        }
        ASSERT_EQ(7u, v.device.size()) << name;
        ASSERT_EQ(vid, std::stoul(v.device[6])) << name << ": the VID the vectors were worked out for";
        ASSERT_EQ(8u, map.size()) << name;
        // The map line holds address and count in turn after its first address: fields 3, 5 and 7
        // are the counts passed here, while fields 1, 2, 4 and 6 are addresses that the library
        // works out itself and that are compared below.
        make_lib(std::stoi(v.device[1]), std::stoi(map[3]), std::stoi(map[5]), std::stoi(map[7]),
                 v.device[2].c_str(), v.device[3].c_str(), 0, vid);
        vid += 20;
        // Revision and serial number are not arguments of make_lib, so they are written into the
        // record afterwards, under the command lock and before the first case is sent.
        TLELockCmdActive(lib);
        put_text(lib->sProductRevision, sizeof lib->sProductRevision, v.device[4]);
        put_text(lib->sSerialNumber, sizeof lib->sSerialNumber, v.device[5]);
        TLEUnlockCmdActive(lib);
        // The map the vectors were worked out for is the one the library was given.
        ASSERT_EQ(std::stoi(map[1]), lib->iLibEleAddress) << name;
        ASSERT_EQ(std::stoi(map[2]), lib->iFirstSlotEleAddr) << name;
        ASSERT_EQ(std::stoi(map[4]), lib->iFirstIEEleAddr) << name;
        ASSERT_EQ(std::stoi(map[6]), lib->iFirstDriveEleAddr) << name;
        for (const tlevec::Case &c : v.cases) {
            Answer a = host(c.cdb, c.buflen);
            ++cases;
            std::vector<uint8_t> want_data, want_sense;
            // A payload is "sense:" with a file name, "-" for no data, or the data in hex. With
            // the first two want_data stays empty, so an answer that carries data as well as a
            // refusal fails.
            if (c.payload.rfind("sense:", 0) == 0)
                want_sense = sense_file(c.payload.substr(6));
            else if (c.payload != "-")
                want_data = tlevec::unhex(c.payload);
            // Sense is compared only where CHECK CONDITION (status 2) came back; with other
            // statuses just the status and the data count.
            bool ok = a.status == c.status && a.data == want_data && (c.status != 2 || a.sense == want_sense);
            // The counter moves only for a failed case, and every failure is counted while the
            // first 25 are printed, so one broken page does not bury the log and the total below
            // stays exact.
            if (!ok && ++failures <= 25)
                ADD_FAILURE() << name << " " << c.name << " cdb " << bvtest_hex(c.cdb) << "\n status " << a.status
                              << " want " << c.status << "\n got  " << bvtest_hex(a.data) << "\n want "
                              << bvtest_hex(want_data) << "\n sense " << bvtest_hex(a.sense);
        }
    }
    EXPECT_EQ(0, failures) << "of " << cases << " vectors";
    EXPECT_GT(cases, 300);
}

// Fields that do not fill their width: the record keeps its NULs, the host sees blanks.
TEST_F(tle_libinfo, ShortIdentityFieldsAreBlankPaddedAndTheRecordIsUnchanged) {
    make_lib(0, 4, 1, 1, "AB", "P");
    TLELockCmdActive(lib);
    put_text(lib->sSerialNumber, sizeof lib->sSerialNumber, "S1");
    TLEUnlockCmdActive(lib);
    Answer a = host({0x12, 1, 0x83, 0, 252, 0}, 252);
    ASSERT_EQ(0u, a.status) << a.kcq;
    ASSERT_EQ(44u, a.data.size());
    // The 44 bytes are a 4-byte page header, a 4-byte descriptor header and 36 bytes of identity:
    // vendor in 8, product in 16 and serial number in 12. So "AB" is followed by 6 blanks, "P" by
    // 15 and "S1" by 10.
    EXPECT_EQ("AB      P               S1          ", std::string(a.data.begin() + 8, a.data.end()));
    // A NUL right after the text shows that the padding was done in the answer and not in the
    // library's own field.
    EXPECT_EQ(0, lib->sVendorID[2]);
    EXPECT_EQ(0, lib->sSerialNumber[2]);
}

// K230 reports its transport at address 1 even when the library's record holds 0; the generic
// page gives the record's value.
TEST_F(tle_libinfo, K230TransportAddressIsAlwaysOne) {
    for (int type : {9, 0}) {
        SCOPED_TRACE(type);
        // The type is worked into the VID so that the two libraries do not collide: type 9 gets
        // kLib + 180 and type 0 gets kLib.
        make_lib(type, 4, 1, 1, "ACME", "CHANGER", 0, kLib + uint32_t(type) * 20);
        TLELockCmdActive(lib);
        lib->iLibEleAddress = 0;
        TLEUnlockCmdActive(lib);
        // MODE SENSE(6) for page 1Dh with block descriptors disabled: a 4-byte header and a
        // 20-byte page make the 24 bytes asked for.
        Answer a = host({0x1A, 0x08, 0x1D, 0, 24, 0}, 24);
        ASSERT_EQ(0u, a.status) << a.kcq;
        ASSERT_EQ(24u, a.data.size());
        // The slice starts at the page itself: code 1Dh with the top bit set, 12h (18) bytes to
        // follow, then the first transport address and the number of transports, two bytes each
        // and high byte first. Only the low byte of the address differs between the types.
        EXPECT_EQ((std::vector<uint8_t>{0x9D, 0x12, 0x00, uint8_t(type == 9 ? 1 : 0), 0x00, 0x01}),
                  std::vector<uint8_t>(a.data.begin() + 4, a.data.begin() + 10));
    }
}

// A pending attention is the dispatcher's: REQUEST SENSE itself reports NO SENSE once it is gone.
TEST_F(tle_libinfo, RequestSenseAfterAnAttention) {
    make_lib(0, 4, 1, 1);
    // The flag is set directly in the record; the next command is answered with 6/28/00 in place
    // of its own result, and that answer uses the attention up.
    lib->bDoorOpened = 1;
    Answer first = host({0x03, 0, 0, 0, 20, 0}, 20);
    EXPECT_EQ("6/28/00", first.kcq);
    Answer second = host({0x03, 0, 0, 0, 20, 0}, 20);
    ASSERT_EQ(0u, second.status);
    ASSERT_EQ(20u, second.data.size());
    // F0h is current fixed-format sense with the valid bit set, and a zero in byte 2 is the key NO
    // SENSE.
    EXPECT_EQ(0xF0, second.data[0]);
    EXPECT_EQ(0, second.data[2]);
}

struct WbRow {
    const char *what;
    std::string text;
    uint32_t len;          // data length; ~0: the text's
    uint32_t stub_status;  // what DirectTapeAccess answers
    const char *sense;     // expected sense file; null for GOOD
    const char *barcode;   // the barcode DirectTapeAccess gets; null: not called
};

TEST_F(tle_libinfo, WriteBufferImport) {
    // The VID is 7 because the fourth word of the text has to name the library that receives the
    // command.
    make_lib(0, 4, 1, 1, "ACME", "CHANGER", 0, 7);
    const uint32_t all = 0xFFFFFFFFu;
    std::string s64(64, 'B');
    // The NUL is appended as a character, since a literal converted to a string would end at it.
    // The length sent covers the " 7" behind it, so the row shows that words after a NUL are not
    // read.
    std::string embedded = std::string("QUEL daimport BC01") + '\0' + " 7";
    // Most refused rows let the placeholder answer 0, so a text that slipped through would come
    // back GOOD and be noticed. 4294967303 is 2^32 + 7, which would pass as 7 if the number
    // wrapped at 32 bits. The 63 and 64 character rows mark the longest barcode taken and the
    // first one refused.
    const WbRow rows[] = {
        {"import into this library", "QUEL daimport BC0001 7", all, 0, nullptr, "BC0001"},
        {"blank runs, tab, CRLF, extra words", "  QUEL\tdaimport   BC0002\r\n7 extra words\n", all, 0, nullptr,
         "BC0002"},
        {"tag compared over four characters", "QUELXYZ daimport BC0003 7", all, 0, nullptr, "BC0003"},
        {"text ended by NUL inside the data", std::string("QUEL daimport BC0004 7") + '\0' + "junk", all, 0, nullptr,
         "BC0004"},
        {"no physical library holds it", "QUEL daimport BC0005 7", all, 106, "lib_da_not_found.hex", "BC0005"},
        {"no empty slot", "QUEL daimport BC0006 7", all, 119, "lib_da_no_slot.hex", "BC0006"},
        {"import instead of daimport", "QUEL import BC0001 7", all, 0, "lib_wb_refused.hex", nullptr},
        {"three words", "QUEL daimport BC0001", all, 0, "lib_wb_refused.hex", nullptr},
        {"another library", "QUEL daimport BC0001 8", all, 0, "lib_wb_refused.hex", nullptr},
        {"VID not decimal", "QUEL daimport BC0001 7x", all, 0, "lib_wb_refused.hex", nullptr},
        {"VID out of range", "QUEL daimport BC0001 4294967303", all, 0, "lib_wb_refused.hex", nullptr},
        {"wrong tag", "QUEX daimport BC0001 7", all, 0, "lib_wb_refused.hex", nullptr},
        {"tag of 10 characters", "QUEL123456 daimport BC0001 7", all, 0, "lib_wb_refused.hex", nullptr},
        {"barcode of 64 characters", "QUEL daimport " + s64 + " 7", all, 0, "lib_wb_refused.hex", nullptr},
        {"barcode of 63 characters", "QUEL daimport " + s64.substr(1) + " 7", all, 0, nullptr, "B"},
        {"NUL before the fourth word", embedded, all, 0, "lib_wb_refused.hex", nullptr},
        {"fourth word beyond the data length", "QUEL daimport BC0001 7", 20, 0, "lib_wb_refused.hex", nullptr},
        {"no data", "", 0, 0, "lib_wb_refused.hex", nullptr},
        {"zeroed buffer", "", 64, 0, "lib_wb_refused.hex", nullptr},
    };
    for (const WbRow &r : rows) {
        SCOPED_TRACE(r.what);
        // The reset has to come before the set, as it clears the configured answer along with the
        // barcodes noted for the row before.
        tle_phys_placeholder_reset();
        tle_phys_placeholder_set("DirectTapeAccess", r.stub_status);
        Answer a = write_buffer(r.text, r.len);
        if (r.sense) {
            EXPECT_EQ(2u, a.status);
            EXPECT_EQ(sense_file(r.sense), a.sense);
        } else {
            EXPECT_EQ(0u, a.status) << a.kcq;
            EXPECT_EQ(0u, a.len);
        }
        std::vector<std::string> got = tle_phys_direct_access_barcodes();
        // For a refused text it is not enough that the sense is right: the physical side must not
        // have been called at all. The rows answered with 106 and 119 do carry a barcode, because
        // there the refusal comes from the call itself.
        if (!r.barcode) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(1u, got.size());
        // "B" in the table stands for the 63-character barcode, which is built at run time and so
        // cannot be a literal of the row.
        EXPECT_EQ(std::string(r.barcode) == "B" ? s64.substr(1) : r.barcode, got[0]);
        EXPECT_EQ(std::vector<uint32_t>{7}, tle_phys_placeholder_noted("DirectTapeAccess"));
    }
}

TEST_F(tle_libinfo, WriteBufferTagIsASetting) {
    make_lib(0, 4, 1, 1, "ACME", "CHANGER", 0, 7);
    setenv("BVOEMNAME", "ABCDEF", 1);
    // The tag is taken from the environment by this call, so each change of the variable is
    // followed by it. Six characters are set and four are kept.
    TLEReadOEMName();
    EXPECT_EQ("ABCD", TLEOEMName());
    EXPECT_EQ(2u, write_buffer("QUEL daimport BC0001 7").status);
    EXPECT_EQ(0, tle_phys_placeholder_calls("DirectTapeAccess"));
    tle_phys_placeholder_set("DirectTapeAccess", 0);
    EXPECT_EQ(0u, write_buffer("ABCD daimport BC0001 7").status);
    EXPECT_EQ(1, tle_phys_placeholder_calls("DirectTapeAccess"));
    // An empty value counts as no setting, and the default tag returns.
    setenv("BVOEMNAME", "", 1);
    TLEReadOEMName();
    EXPECT_EQ("QUEL", TLEOEMName());
}

// The whole road from hosts of the kernel stand-in: WRITE BUFFER is a write-class command, so a
// client without write access is refused before the library sees it; a client with it reaches the
// import.
TEST_F(tle_libinfo, WriteBufferOverTheHostRoad) {
    make_lib(0, 4, 1, 1, "ACME", "CHANGER", 0, 7);
    const uint8_t guid[16] = {0x7D, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    std::vector<uint8_t> add = mgt_add_vdev_rec(7, 9, 0, guid, "080080021F000000ACMEVTL CHANGER         0100", {});
    ASSERT_EQ(0, ioctl_callback(2, add.data(), int(add.size())));
    std::vector<uint8_t> clients = mgt_clients_rec(7, {{7, 3}, {8, 0}});
    ASSERT_EQ(0, ioctl_callback(4, clients.data(), int(clients.size())));
    ASSERT_EQ(0, RegisterTLEDispatcher(TLECommandDispatcher));
    kbv_initiator *rw = kbv_host_new(KBV_TRANSPORT_FC, nullptr, nullptr);
    kbv_initiator *ro = kbv_host_new(KBV_TRANSPORT_FC, nullptr, nullptr);
    ASSERT_GT(kbv_host_attach(rw, 7, 7, 3, 0, 0, 1, 0), 0);
    ASSERT_GT(kbv_host_attach(ro, 7, 8, 0, 0, 0, 2, 0), 0);
    const std::string text = "QUEL daimport HOSTBC 7";
    // The text is 22 bytes long, so the length fits in the last of its three bytes; a text of 256
    // bytes or more would need the other two as well.
    const std::vector<uint8_t> cdb{0x3B, 0x01, 0, 0, 0, 0, 0, 0, uint8_t(text.size()), 0};
    // The outcome is folded into one string, key/ASC/ASCQ for a CHECK CONDITION and "status n"
    // otherwise, so a row can state either kind of answer in a single field.
    auto exec = [&](kbv_initiator *h) {
        kbv_host_result r{};
        EXPECT_EQ(0, kbv_host_exec_sync(h, cdb.data(), uint32_t(cdb.size()), text.data(), uint32_t(text.size()),
                                        nullptr, 0, &r));
        return r.scsi_status == 2 ? bvtest_sense_kcq(r.sense) : "status " + std::to_string(r.scsi_status);
    };
    struct Row {
        const char *what;
        kbv_initiator *host;
        const char *tail;
        bool imports;  // the import succeeds; else it is not available and the host hears so
        std::string answer;
        int calls;
    } rows[] = {
        {"read-only client", ro, "all", true, "7/27/82", 0},
        {"read-write client", rw, "all", true, "status 0", 1},
        // The data goes in the transfer buffer whatever the tail setting: the text arrives.
        {"tail of parameter lists only", rw, "param-lists", true, "status 0", 1},
        {"no import available", rw, "all", false, "4/00/8a", 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // After a reset DirectTapeAccess has no answer set, which is how the last row gets its
        // "not available": the call is still made and counted, but the host hears 4/00/8a.
        tle_phys_placeholder_reset();
        if (r.imports) tle_phys_placeholder_set("DirectTapeAccess", 0);
        ASSERT_TRUE(kbv_test_set("dataout_tail", r.tail));
        EXPECT_EQ(r.answer, exec(r.host));
        EXPECT_EQ(r.calls, tle_phys_placeholder_calls("DirectTapeAccess"));
        if (r.calls) {
            EXPECT_EQ(std::vector<std::string>{"HOSTBC"}, tle_phys_direct_access_barcodes());
        }
    }
    ASSERT_TRUE(kbv_test_set("dataout_tail", "param-lists"));
    // The hosts are detached before they are freed, and the dispatcher goes last, when neither
    // host can send a command any more.
    kbv_host_detach(rw, true);
    kbv_host_detach(ro, true);
    kbv_host_free(rw);
    kbv_host_free(ro);
    UnRegisterTLEDispatcher();
}

// Each filler is the generic table with exactly its family's slots replaced.
TEST(tle_libinfo_fillers, ExactlyTheFamilySlotsAreReplaced) {
    using Slot = TLE_LIB_HANDLER LIB_SCSI_CMD_HANDLER::*;
    // Each row pairs pointers to members with the handlers expected there, so the expected table
    // can be made from the generic one by plain assignment.
    struct Row {
        int type;
        uint32_t (*fill)(PLIB_SCSI_CMD_HANDLER);
        std::vector<std::pair<Slot, TLE_LIB_HANDLER>> replaced;
    } rows[] = {
        {3, TLERegisterHARLANK240Lib,
         {{&LIB_SCSI_CMD_HANDLER::Inquiry, HARLANK240LibInquiry},
          {&LIB_SCSI_CMD_HANDLER::ModeSense, HARLANK240LibModeSense},
          {&LIB_SCSI_CMD_HANDLER::LogSense, HARLANK240LibLogSense},
          {&LIB_SCSI_CMD_HANDLER::ReadEleStatus, HARLANK240LibReadEleStatus}}},
        {9, TLERegisterHARLANK230Lib,
         {{&LIB_SCSI_CMD_HANDLER::Inquiry, HARLANK230LibInquiry},
          {&LIB_SCSI_CMD_HANDLER::ModeSense, HARLANK230LibModeSense},
          {&LIB_SCSI_CMD_HANDLER::ReadEleStatus, HARLANK230LibReadEleStatus}}},
        {6, TLERegisterHARLANK310Lib,
         {{&LIB_SCSI_CMD_HANDLER::Inquiry, HARLANK310Inquiry},
          {&LIB_SCSI_CMD_HANDLER::ModeSense, HARLANK310LibModeSense},
          {&LIB_SCSI_CMD_HANDLER::ReadEleStatus, HARLANK310LibReadEleStatus}}},
        {7, TLERegisterSONYLib,
         {{&LIB_SCSI_CMD_HANDLER::Inquiry, SonyLib_Inquiry},
          {&LIB_SCSI_CMD_HANDLER::ReadEleStatus, SonyLib_ReadEleStatus}}},
        {8, TLERegisterQUALSTARLib,
         {{&LIB_SCSI_CMD_HANDLER::Inquiry, QualstarLib_Inquiry},
          {&LIB_SCSI_CMD_HANDLER::ModeSense, QualstarLib_ModeSense},
          {&LIB_SCSI_CMD_HANDLER::ReadEleStatus, QualstarLib_ReadEleStatus}}},
    };
    LIB_SCSI_CMD_HANDLER generic{};
    ASSERT_EQ(0u, TLERegisterGenericLib(&generic));
    for (const Row &r : rows) {
        SCOPED_TRACE(r.type);
        // The table starts out zeroed, so a filler that set only its own slots and left out the
        // generic ones would fail as well.
        LIB_SCSI_CMD_HANDLER t{}, want = generic;
        ASSERT_EQ(0u, r.fill(&t));
        for (const auto &[slot, h] : r.replaced) want.*slot = h;
        // The handlers are walked as an array of 21 that begins at InitEleStatus. This holds only
        // while they lie next to each other in the structure with nothing between them; a slot
        // added there needs the count raised, or it goes unchecked.
        const TLE_LIB_HANDLER *got = &t.InitEleStatus, *exp = &want.InitEleStatus;
        for (int i = 0; i < 21; ++i) EXPECT_EQ(exp[i], got[i]) << "slot " << i + 1;
        // A null table is accepted and answered with 0, the same as a filled one.
        EXPECT_EQ(0u, r.fill(nullptr));
    }
}

}  // namespace
