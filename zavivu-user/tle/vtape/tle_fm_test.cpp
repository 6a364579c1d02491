// The file-mark index of a loaded tape: table words, overflow records on the device, the cursors
// around a position, cutting the index, and damaged input.
#include "tle_tape_fixture.h"

namespace {

using namespace tletape;

// Checks the file-mark index by setting up a known one, calling the index functions and comparing
// the drive's table, the tape's counters and the bytes on the device. The fixture prepares and
// loads one tape; preset then fills the live table in memory, put_record writes an overflow record
// through V_WriteTape, and record and dev_word read results back from the device. Because preset
// changes memory alone, table words on the device mean something only after Rep_UpdateFMTable has
// written them. Cases in one test share the loaded tape, so preset runs again to clear what an
// earlier case left.
constexpr uint32_t kVid = 60;
// The step is also the size of one overflow record, so records stored at neighbouring marks touch
// but do not overlap: the one at mark 1 fills positions 65536 to 131071.
constexpr uint64_t kStep = 65536;  // table mark i lies at i * kStep

class tle_fm : public TapeDisk {
  public:
    TapeRec tape;
    Drive drv;
    // Points into the drive's own table, not a copy, so a word changed through it is what the next
    // index call reads. It is taken after load, which is when the drive has its table.
    uint64_t *tab = nullptr;

    void SetUp() override {
        TapeDisk::SetUp();
        add_tape(kVid, 600 * MiB);
        TAPE_PROPERTY p = property(600 * MiB, 600 * MiB);
        ASSERT_EQ(0u, V_PrepNewTape(kClient, kVid, "FMT001", tape.t, &p));
        load(drv, tape.t);
        tab = drv->pullFMTable;
    }
    void TearDown() override {
        unload(drv);
        TapeDisk::TearDown();
    }
    // `total` marks, the first min(total, 4093) in the table at i * kStep; end of data and head after
    // them at `eod`.
    void preset(uint32_t total, uint64_t eod) {
        uint32_t n = total < 4093 ? total : 4093;
        // Words past the marks become all ones, so a position left by an earlier preset cannot be
        // found again.
        for (uint32_t i = 0; i < 4093; ++i) tab[i] = i < n ? i * kStep : kNone;
        // The count word stops at 4093 even when total is higher; the surplus shows only in
        // ulNoOfFileMarks and in the overflow records.
        tab[4093] = n;
        tape->ulNoOfFileMarks = total;
        tape->ullFirstFileMarkLoc = total ? 0 : kNone;
        // Head and end of data are equal, so UpdateFMTable appends at once; a test of the cutting
        // path has to move the head afterwards.
        tape->ullEndOfData = drv->ullTapeHeadLoc = eod;
    }
    // The record of table mark k with the given overflow positions.
    void put_record(uint32_t k, const std::vector<uint64_t> &pos, uint32_t num) {
        std::vector<uint8_t> rec(TLE_FM_RECORD_BYTES);
        TLEBuildFileMarkRecord(rec.data(), k ? (k - 1) * kStep : kNone);
        FILE_MARK h;
        TLEDecodeFMHeader(rec.data(), &h);
        h.uiNumFMs = uint32_t(pos.size());
        h.ulNum = num;
        // The link leads to the next table mark, whose position holds the next overflow block;
        // searches that walk the chain follow it.
        h.ullNext = (k + 1) * kStep;
        TLEEncodeFMHeader(&h, rec.data());
        for (size_t i = 0; i < pos.size(); ++i) TLEFMRecordSetPos(rec.data(), uint32_t(i), pos[i]);
        uint32_t done = 0;
        ASSERT_EQ(0u, V_WriteTape(drv.d, k * kStep, 0, rec.data(), TLE_FM_RECORD_BYTES, &done, 6, false));
    }
    FILE_MARK record(uint32_t k, std::vector<uint64_t> *pos = nullptr) {
        // Tape position 0 lies 160 MiB into this device, so the record of mark 1 is read at 160
        // MiB + 64 KiB.
        std::string b = dev_bytes(kVid, 160 * MiB + k * kStep, TLE_FM_RECORD_BYTES);
        const auto *p = reinterpret_cast<const uint8_t *>(b.data());
        FILE_MARK h;
        TLEDecodeFMHeader(p, &h);
        if (pos)
            for (uint32_t i = 0; i < h.uiNumFMs && i < TLE_FM_PER_RECORD; ++i) pos->push_back(TLEFMRecordPos(p, i));
        return h;
    }
    // The table begins at byte 2048 of the device with 8 bytes a word, so the count word 4093 is
    // read at 2048 + 32744 = 34792.
    uint64_t dev_word(uint32_t i) { return dev_u64(kVid, 2048 + 8 * uint64_t(i)); }
};

// The cases sit on both sides of each boundary. A mark's index less 4093, divided by 8185, gives
// block and entry: index 12277 gives 8184, the last entry of block 0, and index 12278 gives 8185,
// which is block 1, entry 0.
TEST_F(tle_fm, MarksGoToTheTableThenToTheOverflowBlocks) {
    const uint64_t eod = 300 * MiB;
    struct Case {
        uint32_t before;      // marks already on the tape
        uint32_t block;       // overflow block that takes the new mark (record of mark block + 1)
        uint32_t entry;       // its entry; all ones: the table takes it
    } cases[] = {
        {4092, 0, TLE_NONE32},  // the 4093rd fills word 4092
        {4093, 0, 0},          // the 4094th: record of mark 1, entry 0
        {12277, 0, 8184},      // 12278: the last entry of block 0
        {12278, 1, 0},         // 12279: entry 0 of block 1, in the record of mark 2
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.before + 1);
        preset(c.before, eod);
        // Puts the preset table on the device, so that the count word read back later has a known
        // value in the overflow cases too.
        ASSERT_EQ(0u, Rep_UpdateFMTable(drv.d));
        // The earlier entries are zeros because only the new entry's position is checked; 12277
        // marks need 8184 of them. With 12278 marks block 0 may stay empty, as the append goes
        // straight to block 1 through table word 1.
        put_record(0, std::vector<uint64_t>(c.before > 4093 && c.block == 0 ? c.before - 4093 : 0, 0), 0);
        put_record(1, {}, 0);
        ASSERT_EQ(0u, UpdateFMTable(drv.d, eod));
        EXPECT_EQ(tape->ulNoOfFileMarks, c.before + 1);
        if (c.entry == TLE_NONE32) {
            EXPECT_EQ(tab[4092], eod);
            EXPECT_EQ(tab[4093], 4093u);
            EXPECT_EQ(dev_word(4092), eod);
            EXPECT_EQ(dev_word(4093), 4093u);
            EXPECT_EQ(record(0).uiNumFMs, 0u);
        } else {
            std::vector<uint64_t> pos;
            FILE_MARK h = record(c.block, &pos);
            EXPECT_EQ(h.ulNum, c.block + 1);
            EXPECT_EQ(h.uiNumFMs, c.entry + 1);
            ASSERT_EQ(pos.size(), c.entry + 1);
            EXPECT_EQ(pos[c.entry], eod);
            EXPECT_EQ(std::string(h.cSignature, 10), "~~TLE-FM~~");
            EXPECT_EQ(dev_word(4093), 4093u) << "the table is not rewritten for an overflow mark";
        }
    }
}

// A refused mark must leave both the tape's count and the table as they were. 154 stands for a
// limit of the format, 104 for an index that cannot be used.
TEST_F(tle_fm, MarksBeyondTheFormatOrOnADamagedIndexAreRefused) {
    struct Case {
        const char *what;
        uint32_t before;
        uint32_t prev_version;
        std::function<void(tle_fm *)> damage;
        uint32_t want;
    } cases[] = {
        {"the 33,505,299th mark", 33505298, 2, nullptr, 154},
        {"a format-1 tape's 4094th mark", 4093, 1, nullptr, 154},
        {"a count word above 4093", 10, 2, [](tle_fm *f) { f->tab[4093] = 5000; }, 104},
        {"the block's record at end of data", 4093, 2, [](tle_fm *f) { f->tab[0] = 300 * MiB; }, 104},
        {"a record counting 9000 marks", 4094, 2,
         [](tle_fm *f) {
             std::vector<uint8_t> rec(TLE_FM_RECORD_BYTES);
             TLEBuildFileMarkRecord(rec.data(), kNone);
             FILE_MARK h;
             TLEDecodeFMHeader(rec.data(), &h);
             h.uiNumFMs = 9000;
             TLEEncodeFMHeader(&h, rec.data());
             uint32_t done = 0;
             V_WriteTape(f->drv.d, 0, 0, rec.data(), TLE_FM_RECORD_BYTES, &done, 6, false);
         },
         104},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        preset(c.before, 300 * MiB);
        put_record(0, {}, 0);
        // preset does not touch the version, so each case sets it; otherwise the format-1 case
        // would make the later ones fail with 154.
        tape->uiPrevFMTableVersion = c.prev_version;
        if (c.damage) c.damage(this);
        // The copy is taken after the damage, so the comparison shows that the call itself changed
        // nothing.
        std::vector<uint64_t> before(tab, tab + 4096);
        EXPECT_EQ(c.want, UpdateFMTable(drv.d, 300 * MiB));
        EXPECT_EQ(tape->ulNoOfFileMarks, c.before);
        EXPECT_EQ(std::vector<uint64_t>(tab, tab + 4096), before);
    }
    tape->uiPrevFMTableVersion = 2;
    preset(4094, 300 * MiB);
    put_record(0, {}, 0);
    {
        std::vector<uint8_t> rec(TLE_FM_RECORD_BYTES);
        TLEBuildFileMarkRecord(rec.data(), kNone);
        FILE_MARK h;
        TLEDecodeFMHeader(rec.data(), &h);
        h.uiNumFMs = 9000;
        TLEEncodeFMHeader(&h, rec.data());
        uint32_t done = 0;
        ASSERT_EQ(0u, V_WriteTape(drv.d, 0, 0, rec.data(), TLE_FM_RECORD_BYTES, &done, 6, false));
    }
    // The same damaged record must also stop the readers. Mark 4094 is its entry 0, and 299 MiB
    // lies past the last table mark at 255.75 MiB, so both calls have to open the record.
    uint64_t loc = 1;
    EXPECT_EQ(104u, GetTapeHeadLocAtFM(drv.d, 4094, &loc));
    EXPECT_EQ(104u, SetNextPrevFileMarkPtrs(drv.d, 299 * MiB));
}

TEST_F(tle_fm, NextAndPreviousMarkAroundAPosition) {
    // The three overflow marks lie beyond the last table mark, 4092 * kStep, and below the end of
    // data, so positions rise from the table into the record.
    const uint64_t q0 = 4100 * kStep, q1 = 4200 * kStep, q2 = 4300 * kStep;
    // A mark exactly at p counts as the next one: with five marks and p at 2 * kStep, two lie
    // before and three after. One byte further on, that mark becomes the previous one and the
    // counts turn to 3 and 2.
    struct Case {
        uint32_t total;
        uint64_t p;
        uint64_t prev, next;
        uint32_t before, after;
    } cases[] = {
        {0, 5, kNone, kNone, 0, 0},
        {5, 0, kNone, 0, 0, 5},
        {5, 2 * kStep, kStep, 2 * kStep, 2, 3},
        {5, 2 * kStep + 1, 2 * kStep, 3 * kStep, 3, 2},
        {5, 9 * kStep, 4 * kStep, kNone, 5, 0},  // beyond the last mark
        {4096, 4092 * kStep + 1, 4092 * kStep, q0, 4093, 3},
        {4096, q0 + 1, q0, q1, 4094, 2},
        {4096, q2 + 1, q2, kNone, 4096, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.total << " marks, position " << c.p);
        preset(c.total, 400 * MiB);
        put_record(0, c.total > 4093 ? std::vector<uint64_t>{q0, q1, q2} : std::vector<uint64_t>{}, 1);
        ASSERT_EQ(0u, SetNextPrevFileMarkPtrs(drv.d, c.p));
        EXPECT_EQ(drv->ullPrevFileMarkLoc, c.prev);
        EXPECT_EQ(drv->ullNextFileMarkLoc, c.next);
        EXPECT_EQ(drv->ulFMBeforeCurLoc, c.before);
        EXPECT_EQ(drv->ulFMAfterCurLoc, c.after);
    }
    // Positions of marks by number.
    uint64_t loc = 0;
    // Mark numbers start at 1, so 0 and 4097 are both outside a tape of 4096 marks.
    EXPECT_EQ(103u, GetTapeHeadLocAtFM(drv.d, 0, &loc));
    EXPECT_EQ(103u, GetTapeHeadLocAtFM(drv.d, 4097, &loc));
    EXPECT_EQ(103u, GetTapeHeadLocAtFM(drv.d, 1, nullptr));
    // Marks 4093 and 4094 stand on either side of the change from table to record.
    for (auto [n, want] : std::vector<std::pair<uint32_t, uint64_t>>{{1, 0}, {4093, 4092 * kStep}, {4094, q0}, {4096, q2}}) {
        ASSERT_EQ(0u, GetTapeHeadLocAtFM(drv.d, n, &loc)) << n;
        EXPECT_EQ(loc, want) << n;
    }
}

TEST_F(tle_fm, OverwritingCutsTheIndexAtTheNextMark) {
    // Before mark 3: two marks stay, words 2 to 4092 are all ones, on the device too.
    preset(5, 100 * MiB);
    // The cut works from the drive's next-mark cursor, not from the head, so the cursor has to be
    // set for the position first.
    ASSERT_EQ(0u, SetNextPrevFileMarkPtrs(drv.d, 2 * kStep - 512));
    ASSERT_EQ(drv->ullNextFileMarkLoc, 2 * kStep);
    ASSERT_EQ(0u, ResetFileMarkTableToCurLoc(drv.d));
    EXPECT_EQ(tape->ulNoOfFileMarks, 2u);
    EXPECT_EQ(tab[4093], 2u);
    EXPECT_EQ(drv->ullNextFileMarkLoc, kNone);
    for (uint32_t w = 2; w < 4093; ++w) ASSERT_EQ(tab[w], kNone) << w;
    EXPECT_EQ(dev_word(1), kStep);
    EXPECT_EQ(dev_word(2), kNone);
    EXPECT_EQ(dev_word(4093), 2u);

    // A new mark written there: the index is cut first, then it becomes mark 3.
    preset(5, 100 * MiB);
    // The head is now below the end of data, which is what makes UpdateFMTable cut; without the
    // cursor call after it, the cut would use the cursor of an earlier step.
    drv->ullTapeHeadLoc = 2 * kStep - 512;
    ASSERT_EQ(0u, SetNextPrevFileMarkPtrs(drv.d, drv->ullTapeHeadLoc));
    ASSERT_EQ(0u, UpdateFMTable(drv.d, drv->ullTapeHeadLoc));
    EXPECT_EQ(tape->ulNoOfFileMarks, 3u);
    EXPECT_EQ(tab[2], 2 * kStep - 512);
    EXPECT_EQ(tab[3], kNone);

    // Before the first mark: none stays.
    preset(5, 100 * MiB);
    drv->ullNextFileMarkLoc = 0;
    ASSERT_EQ(0u, ResetFileMarkTableToCurLoc(drv.d));
    EXPECT_EQ(tape->ulNoOfFileMarks, 0u);
    EXPECT_EQ(tape->ullFirstFileMarkLoc, kNone);
    EXPECT_EQ(drv->ullPrevFileMarkLoc, kNone);

    // Inside an overflow block: the record keeps the entries before the mark.
    const uint64_t q0 = 4100 * kStep, q1 = 4200 * kStep, q2 = 4300 * kStep;
    preset(4096, 400 * MiB);
    put_record(0, {q0, q1, q2}, 1);
    // q1 is entry 1 of the record, so one entry stays and the total becomes 4093 + 1 = 4094.
    drv->ullNextFileMarkLoc = q1;
    ASSERT_EQ(0u, ResetFileMarkTableToCurLoc(drv.d));
    EXPECT_EQ(tape->ulNoOfFileMarks, 4094u);
    EXPECT_EQ(record(0).uiNumFMs, 1u);
    // The cut needs an exact match; a cursor between marks ends in 104 instead of cutting at the
    // nearest one.
    drv->ullNextFileMarkLoc = 4300 * kStep + 512;  // no mark there
    EXPECT_EQ(104u, ResetFileMarkTableToCurLoc(drv.d));
}

TEST_F(tle_fm, RemovingAddingAndTestingSingleMarks) {
    const uint64_t q0 = 4100 * kStep;
    preset(4094, 400 * MiB);
    put_record(0, {q0}, 1);
    // The last mark, in an overflow block, then one in the table; the caller keeps the count.
    ASSERT_EQ(0u, DeleteFMLoc(drv.d, 4093));
    // Removal lowers the record's count and leaves the entry's bytes in place.
    EXPECT_EQ(record(0).uiNumFMs, 0u);
    ASSERT_EQ(0u, DeleteFMLoc(drv.d, 4092));
    EXPECT_EQ(tab[4093], 4092u);
    EXPECT_EQ(dev_word(4093), 4092u);
    EXPECT_EQ(tape->ulNoOfFileMarks, 4094u);
    EXPECT_EQ(103u, DeleteFMLoc(nullptr, 1));

    // An import job's own table: words and records, no count and no table write.
    std::vector<uint64_t> own(4096, kNone);
    // The job's table starts with no marks; AddFileMark sets the count word to the index plus one.
    own[4093] = 0;
    ASSERT_EQ(0u, AddFileMark(drv.d, own.data(), 7 * kStep, 0));
    EXPECT_EQ(own[0], 7 * kStep);
    EXPECT_EQ(own[4093], 1u);
    std::vector<uint64_t> full(tab, tab + 4096);
    // Word 0 of the copied table still names position 0, so index 4093 goes into entry 0 of the
    // record there, on the device.
    ASSERT_EQ(0u, AddFileMark(drv.d, full.data(), q0 + kStep, 4093));
    std::vector<uint64_t> pos;
    EXPECT_EQ(record(0, &pos).uiNumFMs, 1u);
    EXPECT_EQ(pos, (std::vector<uint64_t>{q0 + kStep}));
    EXPECT_EQ(154u, AddFileMark(drv.d, own.data(), 0, 33505298));
    EXPECT_EQ(103u, AddFileMark(drv.d, nullptr, 0, 0));

    // The export job's test.
    EXPECT_EQ(1u, isFileMark(tape.t, drv->hAttach, tape->ulTapeHdrSize512B, tab, 2 * kStep, 2));
    EXPECT_EQ(0u, isFileMark(tape.t, drv->hAttach, tape->ulTapeHdrSize512B, tab, 2 * kStep + 1, 2));
    EXPECT_EQ(1u, isFileMark(tape.t, drv->hAttach, tape->ulTapeHdrSize512B, full.data(), q0 + kStep, 4093));
    // With the end of data at 0 the record at position 0 no longer lies before it, so the lookup
    // fails with 104 rather than answering 0.
    tape->ullEndOfData = 0;
    EXPECT_EQ(104u, isFileMark(tape.t, drv->hAttach, tape->ulTapeHdrSize512B, full.data(), q0 + kStep, 4093));
}

// Both rounds feed one trace count: n = 0 must add nothing and n = 3 two lines.
TEST_F(tle_fm, EveryNthMarkIsTracedAndNoneForZero) {
    for (int n : {0, 3}) {
        SCOPED_TRACE(n);
        giDisplayFMData = n;
        preset(0, 0);
        for (uint32_t i = 0; i < 6; ++i) {
            // Moving head and end of data together keeps each mark an append, so the count climbs
            // from 1 to 6 without a cut.
            tape->ullEndOfData = drv->ullTapeHeadLoc = i * kStep;
            ASSERT_EQ(0u, UpdateFMTable(drv.d, i * kStep));
        }
        EXPECT_EQ(tape->ullFirstFileMarkLoc, 0u);
    }
    EXPECT_EQ(2, tle_test_traced("TLE_INFO:   FMTable: Valid=")) << "marks 3 and 6 with n = 3";
}

}  // namespace
