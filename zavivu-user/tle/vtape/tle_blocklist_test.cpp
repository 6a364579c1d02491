// The block map of a loaded tape and the space of tape-on-demand tapes: runs, lists and table
// entries as a drive writes, their placement on the device, lookups, cutting at the head, the
// logical data count, expansion and shrinking through the fake management daemon, and a whole
// written tape read back by the independent reader.
#include "tle_tape_fixture.h"

#include <chrono>
#include <thread>

#include "bv_clock.h"

// Runs compare and print field by field (found by argument lookup: global like the record).
inline bool operator==(const BLOCK_LIST_ENTRY &a, const BLOCK_LIST_ENTRY &b) {
    return a.ulBlockSizeB == b.ulBlockSizeB && a.ulStartBlock == b.ulStartBlock && a.ulNoBlocks == b.ulNoBlocks &&
           a.ulCompressedSizeB == b.ulCompressedSizeB;
}
inline std::ostream &operator<<(std::ostream &o, const BLOCK_LIST_ENTRY &e) {
    return o << "{" << e.ulBlockSizeB << "," << e.ulStartBlock << "," << e.ulNoBlocks << "," << e.ulCompressedSizeB
             << "}";
}

namespace {

using namespace tletape;

class tle_blocklist : public TapeDisk {
  protected:
    TapeRec tape;
    Drive drv;

    // A tape of the given device size on VID vid, loaded and attached in the drive.
    void loaded(uint32_t vid, uint64_t bytes, TAPE_PROPERTY p) {
        add_tape(vid, bytes);
        ASSERT_EQ(0u, V_PrepNewTape(kClient, vid, "BLK001", tape.t, &p));
        load(drv, tape.t);
    }
    void TearDown() override {
        unload(drv);
        TapeDisk::TearDown();
    }
    // The drive's write of n blocks: recorded at the head, head and end of data move on.
    uint32_t write(bool comp, uint32_t size, uint32_t n, uint32_t stored = 0) {
        uint32_t st = _UpdateBlockList(drv.d, comp, size, n, stored, drv->ullTapeHeadLoc);
        drv->ullTapeHeadLoc += TLERunBytes(n, comp ? stored : size);
        tape->ullEndOfData = drv->ullTapeHeadLoc;
        return st;
    }
    std::vector<BLOCK_LIST_ENTRY> runs() const {
        return {drv.d->pCurBlockList->Entries, drv.d->pCurBlockList->Entries + drv.d->pCurBlockList->ulNoEntries};
    }
};

TEST(tle_blocklist_runs, RunsJoinOnlyWithTheSameSizeKindAndStoredSize) {
    std::unique_ptr<BLOCK_LIST> l(new BLOCK_LIST());
    struct Write {
        bool comp;
        uint32_t size, n, stored;
    } writes[] = {
        {false, 32768, 1, 0}, {false, 32768, 1, 0}, {false, 32768, 1, 0},  // one run of 3
        {true, 32768, 1, 10000},                                           // compressed: a new run
        {true, 32768, 1, 10000},                                           // joins it
        {true, 32768, 1, 12000},                                           // another stored size
        {false, 32768, 2, 0},                                              // uncompressed again
        {false, 65536, 1, 0},                                              // another size
    };
    for (const Write &w : writes) ASSERT_EQ(0u, AppendBlocksToList(l.get(), w.comp, w.size, w.n, w.stored, 0));
    std::vector<BLOCK_LIST_ENTRY> got(l->Entries, l->Entries + l->ulNoEntries);
    EXPECT_EQ(got, (std::vector<BLOCK_LIST_ENTRY>{{32768, 0, 3, 32768},
                                                  {32768, 3, 2, 10000},
                                                  {32768, 5, 1, 12000},
                                                  {32768, 6, 2, 32768},
                                                  {65536, 8, 1, 65536}}));

    // A full list still joins its last run; a new run is refused, and so is a count read as damage.
    l->ulNoEntries = TLE_BL_MAX_ENTRIES;
    l->Entries[TLE_BL_MAX_ENTRIES - 1] = {512, 100, 1, 512};
    EXPECT_EQ(0u, AppendBlocksToList(l.get(), false, 512, 1, 0, 0));
    EXPECT_EQ(l->Entries[TLE_BL_MAX_ENTRIES - 1].ulNoBlocks, 2u);
    EXPECT_EQ(135u, AppendBlocksToList(l.get(), false, 1024, 1, 0, 0));
    l->ulNoEntries = 5000;
    EXPECT_EQ(135u, AppendBlocksToList(l.get(), false, 512, 1, 0, 0));
    l->ulNoEntries = 0;
    EXPECT_EQ(103u, AppendBlocksToList(l.get(), true, 512, 1, 0, 0)) << "a stored size of 0";
}

TEST_F(tle_blocklist, LookupsByPositionAndByBlock) {
    loaded(70, 400 * MiB, property(400 * MiB, 400 * MiB));
    ASSERT_EQ(0u, write(false, 65536, 16));
    ASSERT_EQ(0u, write(true, 32768, 4, 10000));  // four blocks of 10240 bytes on tape
    const uint64_t e0 = 16 * 65536, eod = e0 + 4 * 10240;
    ASSERT_EQ(tape->ulNoBlockListTableEntries, 1u);
    ASSERT_EQ(drv->pBlockListTable[0].ullEndOffset, eod);

    struct Case {
        uint64_t pos;
        uint32_t block, size, stored;
    } at[] = {
        {0, 0, 65536, 65536},
        {e0 - 65536, 15, 65536, 65536},
        {e0, 16, 32768, 10000},
        {e0 + 10240, 17, 32768, 10000},
        {eod, 20, 0, 0},  // end of data: the next block, no block there
        {eod + 512, TLE_NONE32, TLE_NONE32, 0},
    };
    for (const Case &c : at) {
        SCOPED_TRACE(c.pos);
        EXPECT_EQ(_GetVarBlockAddrFromByteAddr(drv.d, c.pos), c.block);
        uint32_t stored = 1;
        EXPECT_EQ(_GetVarBlockSizeAtByteAddr(drv.d, c.pos, &stored), c.size);
        EXPECT_EQ(stored, c.stored);
    }
    struct Loc {
        uint32_t block;
        uint64_t pos;
    } loc[] = {{0, 0}, {15, e0 - 65536}, {16, e0}, {19, e0 + 3 * 10240}, {20, eod}, {21, kNone}};
    for (const Loc &c : loc) EXPECT_EQ(_LocateVarBlock(drv.d, c.block), c.pos) << c.block;

    // 64 KiB blocks, entry 0 from 0 to 1 MiB: block 15 starts 64 KiB before its end.
    EXPECT_EQ(_GetVarBlockAddrFromByteAddr(drv.d, MiB - 65536), 15u);
}

TEST_F(tle_blocklist, TheLastListWarnsAndTheTableEnds) {
    loaded(71, 400 * MiB, property(400 * MiB, 400 * MiB));
    // Lists 0 to 2338 used, 10 blocks of 512 bytes each; list 2338 current and full.
    BLOCK_LIST_TABLE *tab = drv->pBlockListTable;
    for (uint32_t i = 0; i < 2339; ++i) tab[i] = {10 * i, 10, 5120ull * i, 5120ull * (i + 1), 196 + 128 * i};
    tape->ulNoBlockListTableEntries = 2339;
    drv->ulCurBlockList = 2338;
    BLOCK_LIST *l = drv->pCurBlockList;
    l->ulNoEntries = 4095;
    for (uint32_t e = 0; e < 4095; ++e) l->Entries[e] = {512, 23380 + e, e ? 0u : 10u, 512};
    drv->ullTapeHeadLoc = tape->ullEndOfData = 5120ull * 2339;

    ASSERT_EQ(0u, write(false, 1024, 1)) << "list 2339 starts";
    EXPECT_EQ(drv->ulCurBlockList, 2339u);
    EXPECT_EQ(tape->ulNoBlockListTableEntries, 2340u);
    EXPECT_EQ(tab[2339].ulDiskBlockLoc, 196u + 128 * 2339);
    EXPECT_EQ(tab[2339].ulStartBlock, tab[2338].ulStartBlock + tab[2338].ulNoBlocks);
    EXPECT_EQ(dev_u32(71, 196ull * 512 + 128ull * 2338 * 512), 4095u) << "the full list went to the device";

    // Up to 4062 runs in the last list are quiet; every write after that warns.
    for (uint32_t e = 1; e < 4062; ++e) ASSERT_EQ(0u, write(false, e % 2 ? 512 : 1024, 1)) << e;
    EXPECT_EQ(136u, write(false, 1024, 1));
    EXPECT_EQ(136u, write(false, 1024, 1)) << "a write that joins the last run warns too";
    while (l->ulNoEntries < 4095) write(false, l->ulNoEntries % 2 ? 512 : 1024, 1);
    EXPECT_EQ(135u, write(false, l->Entries[4094].ulBlockSizeB == 512 ? 1024 : 512, 1));
    std::vector<TleEvent> ev = tle_test_events_of(40002);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].text, "TapeBlockListTable Full");
    EXPECT_EQ(ev[0].params, (std::vector<std::string>{"71"}));
}

TEST_F(tle_blocklist, ListsOfTheOldLayoutMoveToTheTopOfTheTape) {
    TapeRec t;
    t->VID = 72;
    t->ulTapeHdrSize512B = 0;  // the old layout: data at sector 10240
    t->ullMaxCapacityB = t->ullAllocatedSizeB = 64 * MiB;
    t->ullEarlyWarningLocB = 64 * MiB - 5 * MiB - 16 * MiB;
    std::vector<BLOCK_LIST_TABLE> tab(TLE_BLT_MAX);
    tab[0].ulDiskBlockLoc = 196;
    uint64_t ew = t->ullEarlyWarningLocB;
    for (uint32_t c = 0; c < 80; ++c) {
        uint32_t loc = 0;
        ASSERT_EQ(0u, _GetDiskForNewBlockList(t.t, tab.data(), c, &loc)) << c;
        tab[c + 1].ulDiskBlockLoc = loc;
    }
    EXPECT_EQ(tab[77].ulDiskBlockLoc, 10052u);
    EXPECT_EQ(tab[78].ulDiskBlockLoc, (64 * MiB - 65536) / 512) << "the last 64 KiB of the device";
    EXPECT_EQ(tab[79].ulDiskBlockLoc, (64 * MiB - 2 * 65536) / 512);
    EXPECT_EQ(t->ullEarlyWarningLocB, ew - 3 * 65536);

    // No room once end of data and one list reach the early warning.
    t->ullEndOfData = t->ullEarlyWarningLocB - 65536;
    ASSERT_EQ(156u, _AddNewBlockListTableEntry(tab.data(), drv->pCurBlockList, false, 512, 1, 0,
                                               std::make_unique<uint32_t>(80).get(), t.t));
    std::vector<TleEvent> ev = tle_test_events_of(40002);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].text, "TapeBlockList Full");

    // A tape-on-demand tape is grown to its maximum before a list goes to its top.
    t->ullEndOfData = 0;
    t->bTapeOnDemand = 1;
    t->ullAllocatedSizeB = 20 * MiB;
    start_mgtd({"tle_expand result 0,result 5"});
    uint32_t loc = 0;
    ASSERT_EQ(0u, _GetDiskForNewBlockList(t.t, tab.data(), 80, &loc));
    EXPECT_EQ(t->ullAllocatedSizeB, 64 * MiB);
    t->ullAllocatedSizeB = 20 * MiB;
    EXPECT_EQ(156u, _GetDiskForNewBlockList(t.t, tab.data(), 80, &loc));
    EXPECT_EQ(t->ullAllocatedSizeB, 20 * MiB);
    EXPECT_EQ(lines_of("tle_expand"), "tle_expand N 72 20 44\ntle_expand N 72 20 44\n");
    ev = tle_test_events_of(40069);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].text, "cannot expand tape");
    EXPECT_EQ(ev[1].text, "Cannot Expand Tape");
    EXPECT_EQ(ev[1].params, (std::vector<std::string>{"72", "127"}));
}

TEST_F(tle_blocklist, CuttingAtTheHead) {
    loaded(73, 400 * MiB, property(400 * MiB, 400 * MiB));
    struct Case {
        uint64_t head;
        std::vector<BLOCK_LIST_ENTRY> runs;
        uint32_t blocks;
    } cases[] = {
        {4 * 32768, {{32768, 0, 4, 32768}}, 4},                            // inside the 10-block run
        {10 * 32768, {{32768, 0, 10, 32768}}, 10},                         // at the next run's start
        {10 * 32768 + 2 * 20480, {{32768, 0, 10, 32768}, {65536, 10, 2, 20000}}, 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.head);
        drv->ullTapeHeadLoc = 0;
        ASSERT_EQ(0u, _ResetBlockListToCurLoc(drv.d));
        ASSERT_EQ(0u, write(false, 32768, 10));
        ASSERT_EQ(0u, write(true, 65536, 5, 20000));
        drv->ullTapeHeadLoc = c.head;
        ASSERT_EQ(0u, _ResetBlockListToCurLoc(drv.d));
        EXPECT_EQ(runs(), c.runs);
        EXPECT_EQ(drv->pBlockListTable[0].ulNoBlocks, c.blocks);
        EXPECT_EQ(drv->pBlockListTable[0].ullEndOffset, c.head);
        EXPECT_EQ(drv->pCurBlockList->Entries[c.runs.size()].ulNoBlocks, 0u) << "later runs are zeroed";
    }
    // At the beginning of the tape the whole map goes and the early warning returns.
    tape->ullEarlyWarningLocB -= 65536;
    tape->bTapeFull = 1;
    drv->ullTapeHeadLoc = 0;
    ASSERT_EQ(0u, _ResetBlockListToCurLoc(drv.d));
    EXPECT_EQ(tape->ulNoBlockListTableEntries, 0u);
    EXPECT_EQ(drv->pCurBlockList->ulNoEntries, 0u);
    EXPECT_EQ(tape->ullEarlyWarningLocB, 400 * MiB - 176 * MiB);
    EXPECT_EQ(tape->bTapeFull, 0);
    EXPECT_EQ(tape->ulOverwrittenBlock, TLE_NONE32);
    drv->ullTapeHeadLoc = 5 * MiB;
    EXPECT_EQ(TLE_NONE32, _ResetBlockListToCurLoc(drv.d)) << "a head outside the map";
}

// Alternating sizes make every block a run of its own; returns (logical, stored) per block.
std::vector<std::pair<uint32_t, uint32_t>> mixed(uint32_t n) {
    std::vector<std::pair<uint32_t, uint32_t>> b;
    for (uint32_t i = 0; i < n; ++i) b.push_back(i % 2 ? std::make_pair(1024u, 300u) : std::make_pair(512u, 512u));
    return b;
}

TEST_F(tle_blocklist, LogicalDataBeforeTheHeadAcrossLists) {
    loaded(74, 400 * MiB, property(400 * MiB, 400 * MiB));
    auto blocks = mixed(3 * 4095 - 100);  // lists 0 and 1 full, list 2 most of the way
    uint64_t total = 0;
    for (auto [size, stored] : blocks) {
        ASSERT_EQ(0u, write(size != stored, size, 1, stored));
        total += size;
    }
    ASSERT_EQ(tape->ulNoBlockListTableEntries, 3u);
    ASSERT_EQ(0u, Rep_UpdateTapeInfo(drv.d)) << "the current list on the device, as before any overwrite";
    for (uint32_t headBlock : {100u, 5000u, 9000u, uint32_t(blocks.size())}) {
        SCOPED_TRACE(headBlock);
        uint64_t pos = 0, want = 0;
        for (uint32_t i = 0; i < headBlock; ++i) {
            pos += (blocks[i].second + 511) / 512 * 512;
            want += blocks[i].first;
        }
        tape->ullActualDataOnTapeB = total;
        uint64_t head = drv->ullTapeHeadLoc;
        drv->ullTapeHeadLoc = pos;
        calculateActualData(drv.d);
        drv->ullTapeHeadLoc = head;
        EXPECT_EQ(tape->ullActualDataOnTapeB, want);
        EXPECT_EQ(drv->ulCurBlockList, 2u) << "the current list is the one before";
        EXPECT_EQ(drv->pCurBlockList->ulNoEntries, 4095u - 100);
    }
}

TEST_F(tle_blocklist, ExpansionTakesTheInitialAllocationThenStepsThenTheRest) {
    start_mgtd({"tle_expand result 0,result 0,result 0,result 0,result 7"});
    TapeRec t;
    t->VID = 75;
    t->bTapeOnDemand = 1;
    t->ullMaxCapacityB = 950 * MiB;
    t->ullInitAllocB = 100 * MiB;
    t->ulIncrementsMB = 300;
    for (uint64_t want : {100, 400, 700, 950}) {
        ASSERT_EQ(0u, V_ExpandTape(t.t));
        EXPECT_EQ(t->ullAllocatedSizeB, want * MiB);
    }
    EXPECT_EQ(127u, V_ExpandTape(t.t));
    EXPECT_EQ(t->ullAllocatedSizeB, 950 * MiB);
    EXPECT_EQ(lines_of("tle_expand"), "tle_expand N 75 0 100\ntle_expand N 75 100 300\ntle_expand N 75 400 300\n"
                                      "tle_expand N 75 700 250\ntle_expand N 75 950 0\n");
    t->bTapeOnDemand = 0;
    EXPECT_EQ(103u, V_ExpandTape(t.t));
}

TEST_F(tle_blocklist, ShrinkRetriesBusyAnswersThenPersistsTheNewSize) {
    loaded(76, 1000 * MiB, property(1000 * MiB, 500 * MiB, true, 500 * MiB, 100));
    start_mgtd({"tle_vdevop result 0", "tle_shrink_tape result 0x80010201,result 0x80010202,result 300"});
    BvTestClock &clock = test_clock();

    // The head in the last increment, and shrinking switched off: nothing is asked.
    EXPECT_EQ(TLE_NONE32, V_ShrinkTape(drv.d, tape.t, 300 * MiB, 65536));
    gbDisableShrinkTape = 1;
    EXPECT_EQ(TLE_NONE32, V_ShrinkTape(drv.d, tape.t, 10 * MiB, 65536));
    gbDisableShrinkTape = 0;
    EXPECT_EQ(lines_of("tle_shrink_tape"), "");

    std::atomic<uint32_t> rc{1};
    std::thread th([&] { rc = V_ShrinkTape(drv.d, tape.t, 50 * MiB, 65536); });
    // Each retry's sleep follows its trace line; other threads wait on the clock too, so the clock
    // moves until the next step shows.
    const std::string retries[] = {
        "TLE_INFO: Shrink Virtual Tape 76 failed, Error -2147417599, Retrying with 30sec wait",
        "TLE_INFO: Shrink Virtual Tape 76 failed, Error -2147417598, Retrying with wait",
        "TLE_INFO: Tape [BLK001], 76 shrunk. Current allocated size 300MB"};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(bvtest_eventually([&] { return tle_test_traced(retries[i]) == 1; })) << retries[i];
        bool next = false;
        for (int n = 0; n < 5 && !next; ++n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            clock.advance_sec(30);
            next = bvtest_eventually([&] { return tle_test_traced(retries[i + 1]) == 1; }, 500);
        }
        ASSERT_TRUE(next) << retries[i + 1];
    }
    th.join();
    EXPECT_EQ(rc.load(), 0u);
    EXPECT_EQ(tape->ullAllocatedSizeB, 300 * MiB);
    EXPECT_GT(drv->hAttach, 0) << "re-attached for the drive";
    // 50 MiB + data start 160 MiB + 64 KiB, in MB rounded up.
    EXPECT_EQ(lines_of("tle_shrink_tape"),
              "tle_shrink_tape N 76 211\ntle_shrink_tape N 76 211\ntle_shrink_tape N 76 211\n");
    EXPECT_EQ(lines_of("tle_vdevop"), "tle_vdevop N 76 0\ntle_vdevop N 76 1\n");
    Check c = check(76);
    EXPECT_EQ(c.rc, 0) << c.errors;
    EXPECT_EQ(c["allocated"], std::to_string(300 * MiB)) << "the header holds the new size";
}

TEST_F(tle_blocklist, AWrittenTapeAgreesWithTheIndependentReader) {
    loaded(77, 600 * MiB, property(600 * MiB, 600 * MiB));
    std::vector<uint64_t> marks;
    auto file_mark = [&] {
        uint64_t at = drv->ullTapeHeadLoc;
        std::vector<uint8_t> rec(TLE_FM_RECORD_BYTES);
        TLEBuildFileMarkRecord(rec.data(), drv->ullPrevFileMarkLoc);
        uint32_t done = 0;
        ASSERT_EQ(0u, V_WriteTape(drv.d, at, 0, rec.data(), TLE_FM_RECORD_BYTES, &done, 6, false));
        if (drv->ullPrevFileMarkLoc != kNone) {  // the previous record points at this one
            uint32_t got = 0;
            ASSERT_EQ(0u, V_ReadTape(drv->hAttach, tape->ulTapeHdrSize512B, drv->ullPrevFileMarkLoc, 0, rec.data(),
                                     TLE_FM_RECORD_BYTES, &got));
            FILE_MARK h;
            TLEDecodeFMHeader(rec.data(), &h);
            h.ullNext = at;
            TLEEncodeFMHeader(&h, rec.data());
            ASSERT_EQ(0u, V_WriteTape(drv.d, drv->ullPrevFileMarkLoc, 0, rec.data(), TLE_FM_RECORD_BYTES, &done, 6,
                                      false));
        }
        ASSERT_EQ(0u, UpdateFMTable(drv.d, at));
        drv->ullPrevFileMarkLoc = at;
        ASSERT_EQ(0u, write(false, 65536, 1));
        marks.push_back(at);
    };
    uint32_t nblocks = 0;
    uint64_t data = 3 * 32768;  // the counter a drive keeps of this data, the marks left out
    auto blocks = mixed(9000);
    for (size_t i = 0; i < blocks.size(); ++i) {
        ASSERT_EQ(0u, write(blocks[i].first != blocks[i].second, blocks[i].first, 1, blocks[i].second));
        data += blocks[i].first;
        ++nblocks;
        if (i % 500 == 499) {
            file_mark();
            ++nblocks;
        }
    }
    ASSERT_EQ(0u, write(false, 32768, 3));
    nblocks += 3;
    file_mark();
    ++nblocks;
    tape->ullActualDataOnTapeB = data;
    ASSERT_EQ(0u, Rep_UpdateTapeInfo(drv.d));

    Check c = check(77);
    ASSERT_EQ(c.rc, 0) << c.errors;
    EXPECT_EQ(c["file_marks"], std::to_string(marks.size()));
    EXPECT_EQ(c["mark_count"], std::to_string(marks.size()));
    std::string want = "[";
    for (size_t i = 0; i < marks.size(); ++i) want += (i ? ", " : "") + std::to_string(marks[i]);
    EXPECT_EQ(c["marks"], want + "]");
    EXPECT_EQ(c["eod"], std::to_string(tape->ullEndOfData));
    EXPECT_EQ(c["blocks"], std::to_string(nblocks));
    EXPECT_EQ(c["list_count"], "3");
    EXPECT_NE(c["lists"].find("\"sector\": 452"), std::string::npos) << c["lists"];

    // Hand-made damage the reader must see.
    struct Case {
        const char *what;
        uint64_t at;
        std::string bytes;
        const char *error;
    } cases[] = {
        {"table out of order", 2048, std::string(8, '\0'), "not after file mark"},
        {"record signature", 160 * MiB + marks[1], "X", "signature"},
        {"entry start block", 0x8800 + 28, std::string("\x01\0\0\0", 4), "starts at block"},
        {"list count", 0x8800 + 4, std::string("\x05\0\0\0", 4), "counts"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::string keep = dev_bytes(77, k.at, k.bytes.size());
        std::string patched = k.bytes;
        if (k.at == 2048) patched = dev_bytes(77, 2048 + 16, 8);  // word 0 = word 2
        dev_patch(77, k.at, patched);
        Check bad = check(77);
        EXPECT_EQ(bad.rc, 1);
        EXPECT_NE(bad.errors.find(k.error), std::string::npos) << bad.errors;
        dev_patch(77, k.at, keep);
    }
    EXPECT_EQ(check(77).rc, 0);
}

}  // namespace
