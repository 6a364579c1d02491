// The positioning of an incremental export on a tape's block map held in memory (the current list):
// block to byte position with the run and the block within it, the way back, and the file marks
// before a position.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tle_phys_export.h"
#include "tle_tape_image.h"

namespace {

struct Map {
    VIRTUAL_TAPE tape{};
    std::vector<BLOCK_LIST_TABLE> table = std::vector<BLOCK_LIST_TABLE>(TLE_BLT_MAX);
    std::unique_ptr<BLOCK_LIST> list = std::make_unique<BLOCK_LIST>();
    std::vector<uint64_t> fm = std::vector<uint64_t>(TLE_DRIVE_FMT_BUF / 8);
    std::unique_ptr<VIRTUAL_TAPE_DRIVE, void (*)(VIRTUAL_TAPE_DRIVE *)> d{
        static_cast<VIRTUAL_TAPE_DRIVE *>(calloc(1, sizeof(VIRTUAL_TAPE_DRIVE))), [](VIRTUAL_TAPE_DRIVE *p) { free(p); }};

    // Three compressed blocks of 1000 bytes stored in 600, a file mark, two blocks of 4096.
    Map() {
        tape.bTapeHasVarBlocks = 1;
        tape.ulOverwrittenBlock = TLE_NONE32;
        const BLOCK_LIST_ENTRY runs[] = {{1000, 0, 3, 600}, {TLE_FM_BLOCK_BYTES, 3, 1, TLE_FM_BLOCK_BYTES},
                                         {4096, 4, 2, 4096}};
        list->ulNoEntries = 3;
        memcpy(list->Entries, runs, sizeof runs);
        table[0] = {0, 6, 0, 3 * 1024 + 65536 + 2 * 4096, TLE_TAPE_FIRST_LIST_512B};
        tape.ulNoBlockListTableEntries = 1;
        tape.ullEndOfData = table[0].ullEndOffset;
        tape.ulNoOfFileMarks = 1;
        fm[0] = 3072;
        fm[TLE_FMT_COUNT_WORD] = 1;
        d->pVirtualTape = &tape;
        d->pBlockListTable = table.data();
        d->pCurBlockList = list.get();
        d->pullFMTable = fm.data();
        d->hAttach = -1;
    }
};

TEST(tle_export_pos, BlocksOfAVariableBlockTape) {
    Map m;
    struct Row {
        uint32_t block;
        uint64_t pos;
        uint32_t entry, in_entry;
    } rows[] = {
        {0, 0, 0, 0},
        {2, 2048, 0, 2},                // stored 600 bytes take 1024
        {3, 3072, 1, 0},                // just past a run: the next run's first block
        {4, 3072 + 65536, 2, 0},        // after the mark
        {5, 3072 + 65536 + 4096, 2, 1},
        {6, 76800, 3, 0},               // the block after the last: end of data
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.block);
        uint32_t e = 99, b = 99;
        EXPECT_EQ(r.pos, PositionToBlock(m.d.get(), r.block, &e, &b));
        EXPECT_EQ(r.entry, e);
        EXPECT_EQ(r.in_entry, b);
        EXPECT_EQ(r.block, GetBlockAddrFromByteAddr(m.d.get(), r.pos));
    }
    uint32_t e = 0, b = 0;
    EXPECT_EQ(TLE_NONE64, PositionToBlock(m.d.get(), 7, &e, &b));
    EXPECT_EQ(TLE_NONE64, PositionToBlock(nullptr, 1, &e, &b));
}

TEST(tle_export_pos, BlocksOfAFixedBlockTape) {
    Map m;
    m.tape.bTapeHasVarBlocks = 0;
    m.tape.bFixedSizeBlock = 1;
    m.tape.ulBlockSizeB = 0x01000000 | 512;  // only the low 24 bits are the size
    uint32_t e = 9, b = 9;
    EXPECT_EQ(5120u, PositionToBlock(m.d.get(), 10, &e, &b));
    EXPECT_EQ(0u, e);
    EXPECT_EQ(0u, b);
    EXPECT_EQ(10u, GetBlockAddrFromByteAddr(m.d.get(), 5120));
}

TEST(tle_export_pos, FileMarksThatEndBeforeAPosition) {
    Map m;
    struct Row {
        uint64_t pos;
        uint32_t marks;
    } rows[] = {{0, 0}, {3072, 0}, {3072 + 65535, 0}, {3072 + 65536, 1}, {76800, 1}};
    for (const Row &r : rows) {
        uint32_t n = 99;
        EXPECT_EQ(0u, GetFileMarkPosition(m.d.get(), r.pos, &n)) << r.pos;
        EXPECT_EQ(r.marks, n) << r.pos;
    }
}

}  // namespace
