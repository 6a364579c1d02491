// Virtual tapes on their own devices: creation of the metadata, the header with its key, upgrades on
// reading, attachment with its unit attention, library tape lists, the pass-through, and the writers
// of a loaded tape, read back by the independent reader tests/checkers/tle_tape_check.py.
#include "tle_tape_fixture.h"

#include "san.h"
#include "tle_barcode.h"
#include "tle_phys_scsi.h"

namespace {

using namespace tletape;

// Exercises the tape layer against test devices and checks each result from several sides: the
// returned record, the raw bytes on the device, the SCSI commands recorded on the way, the lines
// the management side logged, and the events and traces. A typical test adds a device, prepares a
// tape on it, changes the record or the bytes, and reads the result back through another path.
// Recorder::take empties the recorder, so a call to it just before an action limits the later
// check to that action's commands. Expected offsets are in bytes from the tape's start, with
// sectors of 512 bytes.
class tle_tape : public TapeDisk {};

// TEST UNIT READY, whose six CDB bytes are all zero.
const std::string kTUR = "000000000000";

// Asks for 2048 MiB with only 1024 MiB allocated, so the capacity must shrink to the allocation.
// The early warning then lies 176 MiB below the new end, at 848 MiB, and the data starts at sector
// 327680, which is 160 MiB.
TEST_F(tle_tape, NewTapeGetsTheEmptyMetadataTheCheckerReads) {
    add_tape(20, 1024 * MiB);
    TapeRec t;
    TAPE_PROPERTY p = property(2048 * MiB, 1024 * MiB);
    Recorder::get().take();
    ASSERT_EQ(0u, V_PrepNewTape(kClient, 20, "ABC123", t.t, &p));
    EXPECT_EQ(t->ullMaxCapacityB, 1024 * MiB) << "a fixed tape is as large as its allocation";
    EXPECT_EQ(t->handle, -1);

    Check c = check(20);
    EXPECT_EQ(c.rc, 0) << c.errors;
    EXPECT_EQ(c["vid"], "20");
    EXPECT_EQ(c["barcode"], "\"ABC123\"");
    EXPECT_EQ(c["data_start"], std::to_string(327680ull * 512));
    EXPECT_EQ(c["version"], "1");
    EXPECT_EQ(c["fm_formats"], "[2, 2]");
    EXPECT_EQ(c["capacity"], std::to_string(1024 * MiB));
    EXPECT_EQ(c["ew"], std::to_string(1024 * MiB - 176 * MiB));
    EXPECT_EQ(c["first_fm"], std::to_string(kNone));
    EXPECT_EQ(c["fm_table_empty"], "true");
    EXPECT_EQ(c["table_entries"], "0");
    EXPECT_EQ(c["var_blocks"], "1");

    // Spot checks of the bytes: the table's first words, the empty table behind four zero bytes at
    // the data start, the zero block-list table and first list.
    EXPECT_EQ(dev_bytes(20, 2048, 64), std::string(64, '\xff'));
    // The table has 4096 words of 8 bytes. 32744 / 8 = 4093, so these 24 bytes are its last three
    // words, which are zero while the first words are all ones.
    EXPECT_EQ(dev_bytes(20, 2048 + 32744, 24), std::string(24, '\0'));
    EXPECT_EQ(dev_bytes(20, 160 * MiB, 8), std::string("\0\0\0\0\xff\xff\xff\xff", 8));
    // 0x8800 is sector 68, straight after the 64 sectors of the table that begins at sector 4. The
    // 65536 bytes checked end at sector 196, where the first block list begins.
    EXPECT_EQ(dev_bytes(20, 0x8800, 65536), std::string(65536, '\0'));

    std::vector<Cmd> cmds = Recorder::get().take();
    std::vector<std::string> got;
    for (const Cmd &m : cmds) got.push_back(cdb_hex(m));
    // After the attachment's three TEST UNIT READY come five WRITE(10) in ascending order: sector
    // 0 for 1, sector 4 for 64, sector 68 for 128, sector 196 for 128 and sector 327680 (0x50000)
    // for 64. A change of layout or write order shows here.
    EXPECT_EQ(got, (std::vector<std::string>{kTUR, kTUR, kTUR, "2a000000000000000100", "2a000000000400004000",
                                             "2a000000004400008000", "2a00000000c400008000",
                                             "2a000005000000004000"}));
    EXPECT_EQ(lines_of("tle_vdevop"), "tle_vdevop N 20 1\ntle_vdevop N 20 0\n");
}

// With no space allocated the capacity stays at the requested 2048 MiB and the early warning is
// computed from that, giving 1872 MiB. The unchanged request count and the empty recorder together
// show that no device was touched.
TEST_F(tle_tape, TapeOnDemandWithoutSpaceWritesNothing) {
    TapeRec t;
    TAPE_PROPERTY p = property(2048 * MiB, 0, true, 0, 100);
    gbEnableDebug = 1;  // the note is untagged
    uint64_t before = kbv_test_requests(RDEV_IO);
    Recorder::get().take();
    ASSERT_EQ(0u, V_PrepNewTape(kClient, 21, "TOD001", t.t, &p));
    EXPECT_EQ(kbv_test_requests(RDEV_IO), before);
    EXPECT_TRUE(Recorder::get().take().empty());
    EXPECT_EQ(t->ullMaxCapacityB, 2048 * MiB);
    EXPECT_EQ(t->ullEarlyWarningLocB, 2048 * MiB - 176 * MiB);
    EXPECT_EQ(lines_of("tle_vdevop"), "");
    EXPECT_EQ(1, tle_test_traced("PrepNewTape: No initial segment allocated for tape 21, meta data not prepared"));
}

// Follows one key through creation, header read, library import and rewriting. The record must
// hold it in clear at every stage, while a search of the raw metadata must find neither the key
// nor its name.
TEST_F(tle_tape, KeyIsWrappedOnTheDeviceAndClearInEveryRecord) {
    add_tape(22, 200 * MiB);
    const uint8_t key[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                             0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    const char name[] = "vaultkey-seven-of-nine";
    TapeRec t;
    TAPE_PROPERTY p = property(200 * MiB, 200 * MiB);
    p.bTapeCachingPolicy = 1;
    p.bKeySet = 1;
    memcpy(p.ucKeyBuf, key, 16);
    memcpy(p.ucKeyName, name, sizeof name);
    ASSERT_EQ(0u, V_PrepNewTape(kClient, 22, "KEY001", t.t, &p));
    EXPECT_EQ(0, memcmp(t->ucKeyBuf, key, 16)) << "the record keeps the clear key";

    Check c = check(22);
    EXPECT_EQ(c.rc, 0) << c.errors;
    EXPECT_EQ(c["key"], "\"" + bvtest_hex(key, 16) + "\"");
    EXPECT_EQ(c["key_name"], std::string("\"") + name + "\"");
    EXPECT_EQ(c["key_encrypted"], "1");
    // Reads everything from the header to the end of the 32 KiB written at the data start, so a
    // clear copy in any metadata area would be found.
    std::string meta = dev_bytes(22, 0, 160 * MiB + 32768);
    EXPECT_EQ(meta.find(std::string(reinterpret_cast<const char *>(key), 16)), std::string::npos);
    EXPECT_EQ(meta.find(name), std::string::npos);
    EXPECT_EQ(0, tle_test_traced(name)) << "the key name is never traced";

    // Read back through the header and through a library's import slot: clear both times.
    int h = -1;
    ASSERT_EQ(0u, V_AttachTape(22, -1, &h));
    TapeRec back;
    ASSERT_EQ(0u, V_ReadTapeHeader(h, back.t));
    V_DetachTape(22, h);
    EXPECT_EQ(0, memcmp(back->ucKeyBuf, key, 16));
    EXPECT_STREQ(reinterpret_cast<const char *>(back->ucKeyName), name);
    // The header is read through an open handle, yet the record comes back with -1: the attachment
    // belongs to the caller and does not travel in the record.
    EXPECT_EQ(back->handle, -1);
    VIRTUAL_TAPE *added = nullptr;
    ASSERT_EQ(0u, LibAddVirtualTape(lib, 22, &added));
    EXPECT_EQ(0, memcmp(added->ucKeyBuf, key, 16));
    // Written again from that record, the key still comes back clear from the device.
    ASSERT_EQ(0u, V_AttachTape(22, -1, &h));
    ASSERT_EQ(0u, V_WriteTapeHeader(h, added));
    V_DetachTape(22, h);
    EXPECT_EQ(check(22)["key"], "\"" + bvtest_hex(key, 16) + "\"");

    // An all-zero key is stored as zeros, with the flag as the record has it.
    for (uint8_t flag : {uint8_t(0), uint8_t(1)}) {
        TapeRec z;
        TAPE_PROPERTY zp = property(200 * MiB, 200 * MiB);
        // Prepared again without a key, and the flag is then set by hand, so that both flag values
        // meet an all-zero key.
        ASSERT_EQ(0u, V_PrepNewTape(kClient, 22, "KEY002", z.t, &zp));
        z->bIsKeyEncrypted = flag;
        ASSERT_EQ(0u, V_AttachTape(22, -1, &h));
        ASSERT_EQ(0u, V_WriteTapeHeader(h, z.t));
        V_DetachTape(22, h);
        // The 48 bytes at 206 end at 254, where the flag byte sits. An all-zero key is not
        // wrapped, or these bytes would not be zero.
        EXPECT_EQ(dev_bytes(22, 206, 48), std::string(48, '\0'));
        EXPECT_EQ(uint8_t(dev_bytes(22, 254, 1)[0]), flag);
    }
}

// Without the match flag a six-character barcode gains the suffix JA and one of nine characters is
// kept as given. With the flag, ABC124 is kept although it has six characters.
TEST_F(tle_tape, BarcodesOfTapesInALibrary) {
    struct Case {
        const char *given;
        bool match;
        const char *want;
    } cases[] = {
        {"ABC123", false, "ABC123JA"},
        {"ABCDEFGHI", false, "ABCDEFGHI"},
        {"ABC124", true, "ABC124"},
    };
    TAPE_PROPERTY p = property(2048 * MiB, 0, true, 0, 100);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.given);
        TapeRec t;
        ASSERT_EQ(0u, V_PrepNewTapeInLib(lib, 30, c.given, t.t, &p, c.match));
        EXPECT_STREQ(t->sBarCode, c.want);
        EXPECT_EQ(t->ParentLibVID, kLibVID);
    }

    // A barcode some tape already has is refused.
    VIRTUAL_TAPE *dup = nullptr;
    // Linked into the library's list by hand so that the uniqueness search meets it.
    ASSERT_EQ(0u, AllocVirtualTapeStruct(&dup));
    strcpy(dup->sBarCode, "DUP1JA");
    ListAddToTail(reinterpret_cast<LIST **>(&lib->pTapes), &dup->List);
    {
        TapeRec t;
        // DUP1 collides only once it has become DUP1JA, so the comparison is made on the barcode
        // with its suffix.
        EXPECT_EQ(157u, V_PrepNewTapeInLib(lib, 31, "DUP1", t.t, &p, false));
    }

    // Generated barcodes skip the ones in use.
    strcpy(lib->BarcodeRange.sStartBarCode, "GEN");
    strcpy(lib->BarcodeRange.sEndBarCode, "GENZZ");
    char first[TLE_BARCODE_LEN], second[TLE_BARCODE_LEN];
    // The generator gives the bare barcode for an index, and the suffix is added here to match
    // what a tape gets. With index 0 taken by dup, the tape must receive index 1 and the counter
    // must then stand at 2.
    GetNewBarCode(&lib->BarcodeRange, first, kLibVID, 0);
    GetNewBarCode(&lib->BarcodeRange, second, kLibVID, 1);
    strcat(first, "JA");
    strcat(second, "JA");
    strcpy(dup->sBarCode, first);
    {
        TapeRec t;
        ASSERT_EQ(0u, V_PrepNewTapeInLib(lib, 32, nullptr, t.t, &p, false));
        EXPECT_STREQ(t->sBarCode, second);
        EXPECT_EQ(lib->uiNextBC, 2u);
    }

    // A range that gives no barcode of 12 characters ends the search at once.
    strcpy(lib->BarcodeRange.sStartBarCode, "ZZZZZZZZZZZZ");
    strcpy(lib->BarcodeRange.sEndBarCode, "ZZZZZZZZZZZZ");
    // Starting from index 1 the counter moves just one step, to 2, before the 157, so the search
    // gives up instead of running on. The empty string asks for a generated barcode just as a null
    // pointer does.
    lib->uiNextBC = 1;
    {
        TapeRec t;
        EXPECT_EQ(157u, V_PrepNewTapeInLib(lib, 33, "", t.t, &p, false));
        EXPECT_EQ(lib->uiNextBC, 2u);
        EXPECT_STREQ(t->sBarCode, "");
    }
    EXPECT_EQ(1, tle_test_traced("TLE_ERROR: Cannot create tape with unique barcode in Library 100"));

    // Without a repository for the library, and with a library without drives.
    VIRTUAL_LIBRARY other{};
    other.VID = 555;
    TapeRec t;
    // This library has no drives either, yet the answer is 108 and not 104, so the repository is
    // looked up before the drives are counted.
    EXPECT_EQ(108u, V_PrepNewTapeInLib(&other, 34, "X1", t.t, &p, false));
    lib->iDrivesInLib = 0;
    EXPECT_EQ(104u, V_PrepNewTapeInLib(lib, 34, "X1", t.t, &p, false));
    EXPECT_EQ(lines_of("tle_vdevop"), "") << "tapes without space are never attached";
}

// Each case writes an altered header to the device and reads it back through V_ReadTapeInfo. A
// version 0 tape gets its early warning 14 MiB lower, here from 500 to 486 MiB, if its data ends
// below that point.
TEST_F(tle_tape, HeadersAreUpgradedWhenRead) {
    add_tape(40, 600 * MiB);
    struct Case {
        uint8_t version;
        // With data up to 490 MiB the new mark of 486 has already been passed, so the warning
        // stays at 500 and the tape becomes write-protected. At 480 MiB the mark can move. At 500
        // MiB the old warning is already reached and nothing but the version changes.
        uint32_t hdr;
        uint64_t eod, ew;
        uint64_t want_ew;
        uint8_t want_wp;
        uint32_t want_hdr;
    } cases[] = {
        {0, 327680, 490 * MiB, 500 * MiB, 500 * MiB, 1, 327680},  // too full to move the warning
        {0, 327680, 480 * MiB, 500 * MiB, 486 * MiB, 0, 327680},  // warning 14 MiB lower
        {0, 327680, 500 * MiB, 500 * MiB, 500 * MiB, 0, 327680},  // full: left alone
        {1, 0, 0, 300 * MiB, 300 * MiB, 0, 10240},                // the old 5 MiB layout
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.version) << " " << c.eod / MiB << " " << c.hdr);
        TapeRec w;
        TAPE_PROPERTY p = property(600 * MiB, 600 * MiB);
        ASSERT_EQ(0u, V_PrepNewTape(kClient, 40, "OLD001", w.t, &p));
        w->ucVersion = c.version;
        w->ulTapeHdrSize512B = c.hdr;
        w->ullEndOfData = c.eod;
        w->ullEarlyWarningLocB = c.ew;
        int h = -1;
        ASSERT_EQ(0u, V_AttachTape(40, -1, &h));
        ASSERT_EQ(0u, V_WriteTapeHeader(h, w.t));
        V_DetachTape(40, h);

        TapeRec r;
        // Filled with 7 so that the values checked below must have come from the device.
        std::vector<uint64_t> fmt(4096, 7);
        ASSERT_EQ(0u, V_ReadTapeInfo(40, -1, r.t, fmt.data()));
        EXPECT_EQ(r->ucVersion, 1);
        EXPECT_EQ(r->ullEarlyWarningLocB, c.want_ew);
        EXPECT_EQ(r->bWriteProtected, c.want_wp);
        EXPECT_EQ(r->ulTapeHdrSize512B, c.want_hdr);
        EXPECT_EQ(fmt[0], kNone);
        EXPECT_EQ(fmt[4093], 0u);
        EXPECT_EQ(dev_u32(40, 200), c.hdr) << "the upgrade is made in memory only";
    }

    // A header recording 0 has its data at sector 10240.
    dev_patch(40, 10240ull * 512, "OLD-LAYOUT-DATA!");
    int h = -1;
    ASSERT_EQ(0u, V_AttachTape(40, -1, &h));
    std::vector<uint8_t> buf(512);
    uint32_t got = 0;
    ASSERT_EQ(0u, V_ReadTape(h, 0, 0, 0, buf.data(), 512, &got));
    V_DetachTape(40, h);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data()), 16), "OLD-LAYOUT-DATA!");
}

// Covers the three ways an attach can end: success after the first command has collected the unit
// attention, a missing device, and a refusal by the management side.
TEST_F(tle_tape, AttachTakesTheUnitAttentionAndFailuresAreReported) {
    add_tape(41, 200 * MiB);
    Recorder::get().take();
    int h = -1;
    ASSERT_EQ(0u, V_AttachTape(41, -1, &h));
    std::vector<Cmd> cmds = Recorder::get().take();
    // The first command takes the pending sense and the next two must come back with status 0.
    // Without this, the caller's first real command would receive the unit attention.
    ASSERT_EQ(cmds.size(), 3u);
    for (const Cmd &m : cmds) EXPECT_EQ(cdb_hex(m), kTUR);
    ASSERT_FALSE(cmds[0].sense.empty()) << "the new attachment's unit attention";
    std::string cmd = "sg_decode_sense";
    // Room for a space, two hex digits and the terminating zero.
    char b[4];
    for (uint8_t x : cmds[0].sense) snprintf(b, sizeof b, " %02x", x), cmd += b;
    std::string dec = bvtest_run(cmd);
    EXPECT_NE(dec.find("Unit Attention"), std::string::npos) << dec;
    EXPECT_NE(dec.find("Power on, reset, or bus device reset occurred"), std::string::npos) << dec;
    EXPECT_EQ(cmds[1].status, 0u);
    EXPECT_EQ(cmds[2].status, 0u);
    V_DetachTape(41, h);

    // No device: the activation is taken back, event 40010 and 105.
    int bad = 0;
    // The failed attach still writes a negative value to the handle, and the event carries that
    // value as its second parameter. The log further down shows the activation of 999 followed by
    // its withdrawal.
    EXPECT_EQ(105u, V_AttachTape(999, -1, &bad));
    EXPECT_LT(bad, 0);
    std::vector<TleEvent> ev = tle_test_events_of(40010);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, "E");
    EXPECT_EQ(ev[0].text, "Attach to tape failed");
    EXPECT_EQ(ev[0].params, (std::vector<std::string>{"999", std::to_string(bad)}));
    EXPECT_EQ(lines_of("tle_vdevop"),
              "tle_vdevop N 41 1\ntle_vdevop N 41 0\ntle_vdevop N 999 1\ntle_vdevop N 999 0\n");

    // Without the activation, and with an activation the management side refuses.
    ASSERT_EQ(0u, V_AttachTape_NoActivateUpCall(41, kClient, &h));
    V_DetachTapeNoUpCall(h);
    start_mgtd({"tle_vdevop result 9"});
    Recorder::get().take();
    // The management side's own code is passed through. Nothing was activated, so no command
    // reaches the device and no withdrawal line follows.
    EXPECT_EQ(9u, V_AttachTape(41, -1, &h));
    EXPECT_TRUE(Recorder::get().take().empty());
    EXPECT_EQ(lines_of("tle_vdevop"), "tle_vdevop N 41 1\n");
    EXPECT_EQ(1, tle_test_traced("TLE_ERROR: V_AttachTape: Activate Tape 41 Failed EC 9"));
}

TEST_F(tle_tape, LibraryTapeListsAndSlots) {
    add_tape(42, 200 * MiB);
    TapeRec t;
    TAPE_PROPERTY p = property(200 * MiB, 200 * MiB);
    ASSERT_EQ(0u, V_PrepNewTapeInLib(lib, 42, "LIST01", t.t, &p, true));
    VIRTUAL_TAPE *in = nullptr;
    // The record is built from the header on the device, which is how the barcode and capacity
    // written by the preparation come back.
    ASSERT_EQ(0u, LibAddVirtualTape(lib, 42, &in));
    EXPECT_EQ(lib->pTapes, in);
    EXPECT_EQ(lib->iNoTapes, 1);
    EXPECT_STREQ(in->sBarCode, "LIST01");
    EXPECT_EQ(in->ullMaxCapacityB, 200 * MiB);
    EXPECT_EQ(in->handle, -1);
    EXPECT_EQ(105u, LibAddVirtualTape(lib, 998, &in));

    // Unlinks the tape without lowering iNoTapes. The dummy tape added further down therefore
    // brings the count from 1 to 2, although the list was empty.
    EXPECT_EQ(0u, LibRemoveVirtualTape(lib, 42));
    EXPECT_EQ(nullptr, lib->pTapes);
    EXPECT_EQ(lib->iNoTapes, 1) << "the count is the caller's";
    EXPECT_EQ(106u, LibRemoveVirtualTape(lib, 42));

    VIRTUAL_TAPE *d = nullptr;
    ASSERT_EQ(0u, AllocVirtualTapeStruct(&d));
    EXPECT_EQ(d->ulOverwrittenBlock, 0xFFFFFFFFu);
    d->VID = 43;
    // An unknown library and a slot number outside the library give the same 103. A slot that is
    // already occupied gives 112.
    EXPECT_EQ(103u, AddDummyVirtualTapeToLib(777, d, 1));
    EXPECT_EQ(103u, AddDummyVirtualTapeToLib(kLibVID, d, 4));
    ASSERT_EQ(0u, AddDummyVirtualTapeToLib(kLibVID, d, 1));
    EXPECT_EQ(lib->pSlots[1].iSlotStatus, 1);
    EXPECT_EQ(lib->pSlots[1].VID, 43u);
    EXPECT_EQ(lib->pSlots[1].pVirtualTape, d);
    EXPECT_EQ(lib->iNoTapes, 2);
    EXPECT_EQ(112u, AddDummyVirtualTapeToLib(kLibVID, d, 1));
}

// The caller receives both an open handle and a record that is not linked into the library, so it
// must detach the one and free the other, as done here.
TEST_F(tle_tape, ImportTargetIsCreatedAndLeftAttached) {
    add_tape(44, 300 * MiB);
    lib->ucMediaType = 7;
    // The extra 4096 bytes do not fill a MiB and are dropped, so the allocation and the stored
    // capacity are both exactly 300 MiB.
    lib->ullMaxCapacityB = 300 * MiB + 4096;  // rounded down to whole MiB
    VIRTUAL_TAPE *t = nullptr;
    int h = -1;
    ASSERT_EQ(0u, V_CreateNewTape(kLibVID, 44, "IMP001", &h, &t));
    ASSERT_NE(nullptr, t);
    EXPECT_GT(h, 0);
    EXPECT_EQ(t->ullAllocatedSizeB, 300 * MiB);
    EXPECT_EQ(t->ucMediaType, 7);
    EXPECT_STREQ(t->sBarCode, "IMP001") << "the physical tape's barcode, no suffix";
    EXPECT_EQ(nullptr, lib->pTapes);
    TapeRec r;
    ASSERT_EQ(0u, V_ReadTapeHeader(h, r.t));
    EXPECT_EQ(r->ullMaxCapacityB, 300 * MiB);
    V_DetachTape(44, h);
    free(t);
    // t still holds the freed pointer when this call starts, so the null checked next must have
    // been written by the failing call.
    EXPECT_EQ(103u, V_CreateNewTape(778, 45, "IMP002", &h, &t));
    EXPECT_EQ(nullptr, t);
}

// Reads the same 1024 bytes first into one buffer and then through a scatter list, then provokes
// an error to see the sense data, and finally leaves out the mandatory pointers.
TEST_F(tle_tape, PassThroughMovesFlatAndScatteredDataAndCapsTheSense) {
    add_tape(46, 200 * MiB);
    std::string pattern;
    // The byte values repeat every 256 positions. The scatter list is split at 300, not a multiple
    // of 256, so swapped or shifted segments would not match.
    for (int i = 0; i < 1024; ++i) pattern.push_back(char(i * 7 + 3));
    dev_patch(46, 0, pattern);
    int h = -1;
    ASSERT_EQ(0u, V_AttachTape(46, -1, &h));

    // READ(10) from sector 0 for 2 sectors, which is the 1024 bytes of the pattern.
    uint8_t cdb[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0};
    std::vector<uint8_t> flat(1024), a(300), b(724);
    uint8_t sense[96];
    // Filled with a non-zero value so that the check after the successful command can tell cleared
    // sense from untouched sense.
    memset(sense, 0x70, sizeof sense);
    TLE_REQUEST rq{};
    rq.CDB = cdb;
    rq.CDBLen = 10;
    rq.DataPtr = flat.data();
    rq.uiDataLen = 1024;
    rq.isDataOut = 1;  // the physical layer's sense of the flag: data comes from the device
    rq.pSenseData = sense;
    rq.uiSenseDataLen = sizeof sense;
    ASSERT_EQ(0u, P_SCSIPassthrough(h, &rq, nullptr));
    EXPECT_EQ(std::string(flat.begin(), flat.end()), pattern);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sense), sizeof sense), std::string(sizeof sense, '\0'))
        << "sense left from before is cleared";

    scatterlist sg[2] = {{a.data(), 300}, {b.data(), 724}};
    // A non-zero uiUseSG changes the meaning of DataPtr: it now points to that many scatter
    // entries instead of to the data. The entries add up to 300 + 724 = 1024 bytes.
    rq.uiUseSG = 2;
    rq.DataPtr = sg;
    _LCB plib{};
    bool locked_during = false;
    // Runs while the command is under way, when EBUSY proves that the lock is held. The hook
    // refers to locals of this test, so it is removed right after the call.
    Recorder::get().hook = [&] { locked_during = pthread_mutex_trylock(&plib.Access) == EBUSY; };
    ASSERT_EQ(0u, P_SCSIPassthrough(h, &rq, &plib));
    Recorder::get().hook = nullptr;
    EXPECT_TRUE(locked_during) << "the library's command lock is held for the command";
    EXPECT_EQ(0, pthread_mutex_trylock(&plib.Access));
    pthread_mutex_unlock(&plib.Access);
    EXPECT_EQ(std::string(a.begin(), a.end()) + std::string(b.begin(), b.end()), pattern);

    // A read past the device: check condition, at most 64 sense bytes.
    uint8_t far[10] = {0x28, 0, 0x7f, 0xff, 0xff, 0x00, 0, 0, 1, 0};
    rq.CDB = far;
    rq.uiUseSG = 0;
    rq.DataPtr = flat.data();
    rq.uiDataLen = 512;
    // Set again before each use, because the call replaces it with the length of the sense it
    // returned.
    rq.uiSenseDataLen = sizeof sense;
    uint32_t st = P_SCSIPassthrough(h, &rq, nullptr);
    EXPECT_EQ(st & 0xF00u, 0x600u) << st;
    EXPECT_LE(rq.uiSenseDataLen, 64u);
    EXPECT_EQ(sense[2] & 0x0F, 5) << "illegal request";

    TLE_REQUEST none{};
    none.pSenseData = sense;
    // Without a CDB or without a sense buffer the request is refused with 103, even though the
    // handle is valid.
    EXPECT_EQ(103u, P_SCSIPassthrough(h, &none, nullptr));
    none.CDB = cdb;
    none.pSenseData = nullptr;
    EXPECT_EQ(103u, P_SCSIPassthrough(h, &none, nullptr));
    V_DetachTape(46, h);
}

// Both writers need a loaded drive, a tape and an attachment. The last of the three cases lacks
// only the attachment, and each refusal must be 104.
TEST_F(tle_tape, WritersOfALoadedTape) {
    add_tape(47, 200 * MiB);
    TapeRec t;
    TAPE_PROPERTY p = property(200 * MiB, 200 * MiB);
    ASSERT_EQ(0u, V_PrepNewTape(kClient, 47, "REP001", t.t, &p));

    // Not loaded, not attached, no tape: nothing is written.
    Drive drv;
    struct Case {
        int status;
        bool tape;
    } cases[] = {{1, true}, {2, false}, {2, true}};
    for (const Case &c : cases) {
        drv->iDriveStatus = c.status;
        drv->pVirtualTape = c.tape ? t.t : nullptr;
        drv->hAttach = -1;
        EXPECT_EQ(104u, Rep_UpdateTapeInfo(drv.d));
        EXPECT_EQ(104u, Rep_UpdateFMTable(drv.d));
    }

    load(drv, t.t);
    t->bReplicationActive = 1;
    t->ullEndOfData = 12345 * 512;
    ASSERT_EQ(0u, Rep_UpdateTapeInfo(drv.d));
    // The flag is cleared only in the stored header, at byte 140. The record in memory still has
    // it set afterwards, because the replication is still running.
    EXPECT_EQ(dev_bytes(47, 140, 1), std::string(1, '\0')) << "a running replication is not stored";
    EXPECT_EQ(dev_u64(47, 92), 12345u * 512);
    EXPECT_EQ(t->bReplicationActive, 1);

    drv->pullFMTable[0] = 777;
    drv->pullFMTable[4093] = 1;
    ASSERT_EQ(0u, Rep_UpdateFMTable(drv.d));
    EXPECT_EQ(dev_u64(47, 2048), 777u);
    EXPECT_EQ(dev_u64(47, 2048 + 8 * 4093), 1u);

    san_fault f{};
    f.kind = SAN_F_MEDIUM_ERROR;
    f.unit = 0;
    f.path = -1;
    // Sectors 4 to 67 of the tape are exactly the 64 sectors of the file mark table, so the fault
    // hits that write and leaves the header at sector 0 alone.
    f.lba_first = starts_[47] + 4;
    f.lba_last = starts_[47] + 67;
    ASSERT_GE(kbv_test_fault(f), 0);
    EXPECT_NE(0u, Rep_UpdateFMTable(drv.d));
    std::vector<TleEvent> ev = tle_test_events_of(40087);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].text, "Write to repository (UpdateFM Table) failed");
    unload(drv);
}

}  // namespace

namespace {

using namespace tletape;

class tle_tape_records : public TapeDisk {};

// Goes through the remaining writers in turn: the import job's metadata, the reset of the
// replication flag, the notice of modified data, a record built from a vault entry, and deletion.
TEST_F(tle_tape_records, ImportWritesPropertiesVaultEntriesAndDeletion) {
    add_tape(48, 200 * MiB);
    TapeRec t;
    TAPE_PROPERTY p = property(200 * MiB, 200 * MiB);
    ASSERT_EQ(0u, V_PrepNewTape(kClient, 48, "IMPW01", t.t, &p));

    // The import job's writer: header, table, block-list table and current list at its sector.
    std::vector<uint64_t> fmt(4096, kNone);
    fmt[0] = 4 * MiB;
    fmt[4093] = 1;
    std::vector<BLOCK_LIST_TABLE> tab(TLE_BLT_MAX);
    // Two lists of consecutive blocks: three blocks up to byte 98304, then one of 65536 bytes up
    // to 163840. Their lists lie 128 sectors (64 KiB) apart, at 196 and 324.
    tab[0] = {0, 3, 0, 3 * 32768, 196};
    tab[1] = {3, 1, 3 * 32768, 3 * 32768 + 65536, 324};
    std::unique_ptr<BLOCK_LIST> list(new BLOCK_LIST());
    list->ulNoEntries = 1;
    list->Entries[0] = {65536, 3, 1, 65536};
    t->ulNoBlockListTableEntries = 2;
    t->ullEndOfData = 3 * 32768 + 65536;
    int h = -1;
    ASSERT_EQ(0u, V_AttachTape(48, -1, &h));
    // The index 1 selects the second table entry, and the list goes to the sector that entry
    // names, 324.
    ASSERT_EQ(0u, UpdateVTapeInfo(h, t.t, fmt.data(), tab.data(), 1, list.get()));
    EXPECT_EQ(dev_u64(48, 2048), 4 * MiB);
    // A table entry takes 28 bytes with its sector number at offset 24, so this is the sector
    // number of the second entry.
    EXPECT_EQ(dev_u32(48, 0x8800 + 28 + 24), 324u);
    EXPECT_EQ(dev_u32(48, 324ull * 512), 1u);
    EXPECT_EQ(dev_u32(48, 324ull * 512 + 4 + 4), 3u) << "the run's first block";
    EXPECT_EQ(dev_u32(48, 112), 2u);
    // Sector 100 lies between 68 and 195, the area of the block-list table. The call is refused
    // with 104 and the sector still reads zero.
    tab[1].ulDiskBlockLoc = 100;  // inside the table: never written there
    EXPECT_EQ(104u, UpdateVTapeInfo(h, nullptr, nullptr, tab.data(), 1, list.get()));
    EXPECT_EQ(dev_u32(48, 100ull * 512), 0u);

    // A replication flag stored by an older writer is cleared by the management command.
    t->bReplicationActive = 1;
    // Unlike Rep_UpdateTapeInfo, this writer stores the flag as the record has it, which gives the
    // reset below something to clear.
    ASSERT_EQ(0u, V_WriteTapeHeader(h, t.t));
    V_DetachTape(48, h);
    EXPECT_EQ(dev_bytes(48, 140, 1), std::string(1, '\1'));
    TapeRec r;
    ASSERT_EQ(0u, V_ReadTapeInfoAndResetReplicationStatus(48, -1, r.t));
    EXPECT_EQ(r->bReplicationActive, 0);
    EXPECT_EQ(dev_bytes(48, 140, 1), std::string(1, '\0'));
    EXPECT_EQ(105u, V_ReadTapeInfoAndResetReplicationStatus(997, -1, r.t));

    // Data starts to go to the tape: once, with the notice; again only after a migration.
    Drive drv;
    // The first call stamps the access time, marks the tape as updated, clears the migration time
    // and caching status, and sends the notice. The second finds the mark set and sends no other.
    drv->pVirtualTape = t.t;
    t->ulTapeMigrationTime = 5;
    t->uiTapeCachingStatus = 2;
    V_UpdateTapeProperties(drv.d);
    EXPECT_NE(t->ulLastAccessTime, 0u);
    EXPECT_EQ(t->bTapeUpdated, 1);
    EXPECT_EQ(t->ulTapeMigrationTime, 0u);
    EXPECT_EQ(t->uiTapeCachingStatus, 0u);
    V_UpdateTapeProperties(drv.d);
    ASSERT_TRUE(mgtd->wait_log("tapedatamodified 48"));
    EXPECT_EQ(count_of(mgtd->log(), "tapedatamodified 48 " + std::to_string(t->ulLastAccessTime) + "\n"), 1);
    // Only has to return: a null drive is accepted.
    V_UpdateTapeProperties(nullptr);

    // A record for a vault tape without space.
    VAULT_ENTRY ve{};
    ve.VID = 49;
    strcpy(ve.sBarCode, "VLT001");
    ve.ullMaxCapacityB = 500 * MiB;
    ve.ParentLibVID = kLibVID;
    ve.bTapeHasVarBlocks = 1;
    // The vault entry carries no initial allocation, so the value must come from the library named
    // by ParentLibVID. The early warning follows from the entry's own capacity: 500 - 176 = 324
    // MiB.
    lib->ullInitAllocB = 50 * MiB;
    TapeRec v;
    ASSERT_EQ(0u, V_FillTapeInfoFromVaultEntry(&ve, v.t));
    EXPECT_STREQ(v->sBarCode, "VLT001");
    EXPECT_EQ(v->ullInitAllocB, 50 * MiB);
    EXPECT_EQ(v->ullEarlyWarningLocB, 500 * MiB - 176 * MiB);
    EXPECT_EQ(v->ulTapeHdrSize512B, 327680u);
    EXPECT_EQ(v->ulOverwrittenBlock, 0u);
    EXPECT_EQ(v->ullFirstFileMarkLoc, kNone);
    EXPECT_EQ(104u, V_FillTapeInfoFromVaultEntry(nullptr, v.t));

    // Deletion is the management side's.
    V_DeleteTape(48);
    EXPECT_TRUE(mgtd->wait_log("deletetape 48\n"));
}

}  // namespace
