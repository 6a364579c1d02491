// The block map: appending runs, lists and table entries, lookups, truncation, tape space.
#include "tle_blocklist.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "evtmgr.h"
#include "tle_blockio.h"
#include "tle_log.h"
#include "tle_upcalls.h"
#include "tle_vtape.h"

// V_ShrinkTape reads this flag once, on entry, so setting it does not stop a shrink that is
// already waiting or retrying.
std::atomic<uint8_t> gbDisableShrinkTape{0};

namespace {

// Widened to 64 bits before the addition, so a size near 4 GiB does not wrap. 1 and 512 give 512,
// 513 gives 1024, and 0 gives 0, which is why a stored size of 0 must never reach a division.
uint64_t rounded(uint32_t size) {
    return (uint64_t(size) + 511) / 512 * 512;
}

// Tests the pointers alone; the entry count and the list contents are checked separately by
// entries() and list_ok().
bool have_map(PVIRTUAL_TAPE_DRIVE d) {
    return d && d->pVirtualTape && d->pBlockListTable && d->pCurBlockList;
}

// Used table entries, or -1 when the count read from the device is beyond the table.
int64_t entries(const VIRTUAL_TAPE *t) {
    // The count bounds the table walks, so a value above the table's size has to stop here before
    // it is used as an index.
    if (t->ulNoBlockListTableEntries > TLE_BLT_MAX) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Tape %d: %u block list table entries", int(t->VID),
                    t->ulNoBlockListTableEntries);
        return -1;
    }
    return t->ulNoBlockListTableEntries;
}

// The entry whose positions hold p (start <= p < end), or -1. Entries are contiguous and ascending.
int64_t entry_at(const BLOCK_LIST_TABLE *tab, int64_t n, uint64_t p) {
    // With ends 1024 and 4096, position 1024 fails the test "end beyond p" on entry 0 and lands in
    // entry 1: a boundary belongs to the later list. Position 4096 leaves lo at n and gives -1, so
    // callers that accept the end of the map test for it themselves. An entry cut to zero length
    // is passed over in the same way.
    int64_t lo = 0, hi = n;  // first entry whose end is beyond p
    while (lo < hi) {
        int64_t mid = (lo + hi) / 2;
        if (tab[mid].ullEndOffset > p)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo < n && tab[lo].ullStartOffset <= p ? lo : -1;
}

// The entry whose blocks hold b, or -1.
int64_t entry_of_block(const BLOCK_LIST_TABLE *tab, int64_t n, uint32_t b) {
    int64_t lo = 0, hi = n;
    while (lo < hi) {
        int64_t mid = (lo + hi) / 2;
        // The sum is taken in 64 bits because start plus count can pass the 32-bit range. Block 10
        // after an entry holding blocks 0 to 9 is found in the next entry, or in none if there is
        // no next one.
        if (uint64_t(tab[mid].ulStartBlock) + tab[mid].ulNoBlocks > b)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo < n && tab[lo].ulStartBlock <= b ? lo : -1;
}

// A list is sound when its count fits and no run has a stored size of 0.
bool list_ok(const BLOCK_LIST *l) {
    // The count is tested first because the loop below indexes the runs with it.
    if (l->ulNoEntries > TLE_BL_MAX_ENTRIES) return false;
    for (uint32_t i = 0; i < l->ulNoEntries; ++i)
        if (l->Entries[i].ulCompressedSizeB == 0) return false;
    return true;
}

// A list sector lies in the header area's list slots or at the top of the device.
bool list_sector_ok(const VIRTUAL_TAPE *t, uint32_t loc) {
    // The whole 64 KiB of the list must end within the maximum capacity, not just its first
    // sector. The product is formed in 64 bits, since a 32-bit sector number times 512 would
    // overflow.
    return loc >= TLE_TAPE_FIRST_LIST_512B && uint64_t(loc) * 512 + TLE_TAPE_LIST_BYTES <= t->ullMaxCapacityB;
}

// Reads list i of the drive's tape into l, checked.
uint32_t read_list(PVIRTUAL_TAPE_DRIVE d, uint32_t i, BLOCK_LIST *l) {
    // Leaves the drive's list buffer and ulCurBlockList alone. On a damaged list l already holds
    // the decoded contents when 103 is returned, so a caller should pass a scratch buffer if the
    // old contents matter.
    PVIRTUAL_TAPE t = d->pVirtualTape;
    int64_t n = entries(t);
    if (n < 0 || int64_t(i) >= n) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: LoadBlockList: Invalid BlockList entry %d", int(i));
        return 103;
    }
    // The sector comes from the device like the rest of the table, so it is range-checked before
    // it is turned into a byte offset.
    uint32_t loc = d->pBlockListTable[i].ulDiskBlockLoc;
    if (!list_sector_ok(t, loc)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: LoadBlockList: BlockList %d at sector %u", int(i), loc);
        return 103;
    }
    std::unique_ptr<uint8_t, decltype(&free)> buf(static_cast<uint8_t *>(malloc(TLE_TAPE_LIST_BYTES)), free);
    if (!buf) return 100;
    uint32_t got = 0;
    if (uint32_t st = V_ReadBlock(d->hAttach, uint64_t(loc) * 512, 0, buf.get(), TLE_TAPE_LIST_BYTES, &got)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: ReadBlockList %d failed, EC %d", int(i), int(st));
        return st;
    }
    TLEDecodeBlockList(buf.get(), l);
    if (!list_ok(l)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: LoadBlockList: BlockList %d is damaged (%u entries)", int(i),
                    l->ulNoEntries);
        return 103;
    }
    return 0;
}

// List i in the drive's buffer, made current.
bool make_current(PVIRTUAL_TAPE_DRIVE d, uint32_t i) {
    // A list that is already current is not read again, because the buffer may be newer than the
    // copy on the tape; its contents are still checked before anyone walks them.
    if (d->ulCurBlockList == i) return list_ok(d->pCurBlockList);
    if (_LoadBlockList(d, i)) return false;
    // Set after the load has succeeded, so the index and the buffer keep describing the same list
    // when a read fails.
    d->ulCurBlockList = i;
    return true;
}

// Scratch space for one list, kept on the heap because a list of up to 4095 runs is large for a
// stack. The allocation can fail, so users test l first. Copying is disabled since two owners
// would free the same memory twice.
struct ListBuf {
    BLOCK_LIST *l = static_cast<BLOCK_LIST *>(malloc(sizeof(BLOCK_LIST)));
    ~ListBuf() { free(l); }
    ListBuf() = default;
    ListBuf(const ListBuf &) = delete;
    ListBuf &operator=(const ListBuf &) = delete;
};

// Logical bytes of a whole list.
uint64_t logical_bytes(const BLOCK_LIST *l) {
    // Uses the logical block size without rounding, unlike the position walks, which use the
    // stored size rounded to 512. The product is widened first because a run can exceed 4 GiB.
    uint64_t sum = 0;
    for (uint32_t i = 0; i < l->ulNoEntries; ++i)
        sum += uint64_t(l->Entries[i].ulNoBlocks) * l->Entries[i].ulBlockSizeB;
    return sum;
}

}  // namespace

uint32_t AppendBlocksToList(PBLOCK_LIST l, bool bCompressed, uint32_t uiBlockSizeB, uint32_t uiNoBlocks,
                            uint32_t uiCompressedSizeB, uint32_t uiStartBlock) {
    if (!l) return 104;
    // Whether a run is compressed is not stored as a flag. An uncompressed run gets its logical
    // size as stored size, and later code tells the kinds apart by comparing the two.
    uint32_t s = bCompressed ? uiCompressedSizeB : uiBlockSizeB;
    if (s == 0) return 103;  // a run of stored size 0 would make every lookup divide by zero
    // A count beyond the limit would make the access to the last run below fall outside the array.
    if (l->ulNoEntries > TLE_BL_MAX_ENTRIES) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Block List Full, pBlockList %p", static_cast<void *>(l));
        return 135;
    }
    if (l->ulNoEntries == 0) {
        l->Entries[0] = {uiBlockSizeB, uiStartBlock, uiNoBlocks, s};
        l->ulNoEntries = 1;
        return 0;
    }
    BLOCK_LIST_ENTRY &L = l->Entries[l->ulNoEntries - 1];
    // A compressed block whose stored size equals its logical size looks uncompressed here, so
    // another such block starts a run of its own, while an uncompressed one of that size may join
    // it. Three uncompressed blocks of 65536 make one run of 3; a fourth stored in 20000 bytes
    // opens a second run.
    bool lastCompressed = L.ulBlockSizeB != L.ulCompressedSizeB;
    bool joins = L.ulBlockSizeB == uiBlockSizeB &&
                 (bCompressed ? lastCompressed && L.ulCompressedSizeB == s : !lastCompressed);
    // The run's count is 32 bits wide. If the sum would not fit, the blocks go into a new run
    // instead of wrapping the count.
    if (joins && uint64_t(L.ulNoBlocks) + uiNoBlocks <= 0xFFFFFFFFu) {
        L.ulNoBlocks += uiNoBlocks;
        return 0;
    }
    // Tested after joining, so a full list still accepts blocks that extend its last run.
    if (l->ulNoEntries == TLE_BL_MAX_ENTRIES) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Block List Full..");
        return 135;
    }
    // Block numbers continue from the last run: one that starts at 100 with 20 blocks is followed
    // by a run starting at 120.
    l->Entries[l->ulNoEntries] = {uiBlockSizeB, L.ulStartBlock + L.ulNoBlocks, uiNoBlocks, s};
    ++l->ulNoEntries;
    return 0;
}

uint32_t _UpdateBlockListTable(PBLOCK_LIST_TABLE tab, uint32_t *pulNo, uint32_t cur, uint32_t uiStoredSizeB,
                               uint32_t uiNoBlocks) {
    if (!tab || !pulNo) return 104;
    // The first entry starts out as zeros with its fixed list sector, then falls through and is
    // filled by the additions below. With one entry present, cur has to be 0 to pass the next
    // check.
    if (*pulNo == 0) {
        tab[0] = {0, 0, 0, 0, TLE_TAPE_FIRST_LIST_512B};
        *pulNo = 1;
        TLEDebugMsg(__FILE__, __LINE__, "UpdateBlockListTable: FirstEntry Added..");
    }
    if (cur >= *pulNo || cur >= TLE_BLT_MAX) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: UpdateBlockListTable: list %u of %u", cur, *pulNo);
        return 104;
    }
    tab[cur].ulNoBlocks += uiNoBlocks;
    // The end offset must match what the lookups reach by walking the runs with rounded(). If the
    // two drift apart, positions near the end of the list are found in the table but not in the
    // runs.
    tab[cur].ullEndOffset += TLERunBytes(uiNoBlocks, uiStoredSizeB);
    return 0;
}

uint32_t _GetDiskForNewBlockList(PVIRTUAL_TAPE t, PBLOCK_LIST_TABLE tab, uint32_t c, uint32_t *pulNew) {
    if (!t || !tab || !pulNew || c >= TLE_BLT_MAX) return 104;
    // The data start in sectors, which is the upper limit for list slots in the header area.
    uint64_t h = TLETapeDataStart(t->ulTapeHdrSize512B) / 512;
    uint32_t cur = tab[c].ulDiskBlockLoc;
    if (cur < TLE_TAPE_FIRST_LIST_512B) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Tape %d: Block List %u at sector %u", int(t->VID), c, cur);
        return 104;
    }
    // The next slot begins 128 sectors after the current one and must end before h. From sector
    // 196 it would cover 324 to 451, so it is taken when h is above 452. Once a list sits at the
    // top of the tape, cur is past h and the lists after it go to the top as well.
    if (uint64_t(cur) + 2 * TLE_TAPE_LIST_512B < h) {
        *pulNew = cur + TLE_TAPE_LIST_512B;
        TLEDebugMsg(__FILE__, __LINE__, "Tape %d: New BLOCK LIST allocated in tape header block at %d", int(t->VID),
                    int(*pulNew));
        return 0;
    }
    // A list at the top takes 64 KiB away from the data area, so the early warning must remain
    // beyond the end of data after moving down by that much.
    if (t->ullEarlyWarningLocB <= t->ullEndOfData + TLE_TAPE_LIST_BYTES) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Tape %d [%s]: GetNewDiskBlock For BLOCKLIST: NO SPACE ON TAPE",
                    int(t->VID), t->sBarCode);
        return 156;
    }
    // The top of a tape-on-demand tape may not be allocated yet. The whole remainder is requested
    // at once, because the new list lies at the far end of the maximum capacity.
    if (t->bTapeOnDemand && t->ullAllocatedSizeB < t->ullMaxCapacityB) {
        uint32_t more = uint32_t((t->ullMaxCapacityB - t->ullAllocatedSizeB) / TLE_MIB);
        uint32_t st = TapeExpandUpCallWithRetry(t->VID, uint32_t(t->ullAllocatedSizeB / TLE_MIB), more);
        if (st) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: GetNewBlockListBlock: Expand Virtual Tape %d [%s] failed EC %d",
                        int(t->VID), t->sBarCode, int(st));
            Log('E', 40069, "Cannot Expand Tape", "$%d$%d", int(t->VID), int(st));
            return 156;
        }
        // Recorded after the expansion has succeeded; a failure returns with the allocated size
        // unchanged.
        t->ullAllocatedSizeB = t->ullMaxCapacityB;
    }
    // The early warning is relative to the data start, so h turns it into a device sector. After a
    // reset it equals capacity less data start less reserve, which puts the first list into the
    // last 64 KiB of the tape. The next one, computed from the lowered early warning, lands 64 KiB
    // below.
    uint64_t sector = h + (t->ullEarlyWarningLocB + TLE_TAPE_EW_RESERVE - TLE_TAPE_LIST_BYTES) / 512;
    // The table stores the sector in 32 bits, so a larger number cannot be recorded.
    if (sector > 0xFFFFFFFFull || sector * 512 + TLE_TAPE_LIST_BYTES > t->ullMaxCapacityB) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Tape %d [%s]: block list sector %llu beyond the tape", int(t->VID),
                    t->sBarCode, (unsigned long long)sector);
        return 156;
    }
    // Moved after the checks have passed, so a refused request does not use up space.
    t->ullEarlyWarningLocB -= TLE_TAPE_LIST_BYTES;
    *pulNew = uint32_t(sector);
    TLEDebugMsg(__FILE__, __LINE__, "Tape %d: New BLOCK LIST allocated at end of tape at block %d,, new EW %lld",
                int(t->VID), int(*pulNew), (long long)t->ullEarlyWarningLocB);
    return 0;
}

uint32_t _AddNewBlockListTableEntry(PBLOCK_LIST_TABLE tab, PBLOCK_LIST l, bool bCompressed, uint32_t uiBlockSizeB,
                                    uint32_t uiNoBlocks, uint32_t uiCompressedSizeB, uint32_t *pulCur,
                                    PVIRTUAL_TAPE t) {
    if (!tab || !l || !pulCur || !t) return 104;
    uint32_t c = *pulCur;
    // The new list's index is c + 1, and the highest valid one is TLE_BLT_MAX - 1.
    if (c + 1 > TLE_BLT_MAX - 1) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: !!!! Critical Error !!!!, Block List Table FULL");
        Log('E', 40002, "TapeBlockListTable Full", "$%d", int(t->VID));
        return 135;
    }
    uint32_t loc = 0;
    if (uint32_t st = _GetDiskForNewBlockList(t, tab, c, &loc)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: No free Block to allocate for BLOCK LIST");
        Log('E', 40002, "TapeBlockList Full", "$%d", int(t->VID));
        return st;
    }
    // The entry is not yet counted, so it does not become part of the map until the run has been
    // placed in the list.
    tab[c + 1].ulDiskBlockLoc = loc;
    // Wipes the buffer that held the previous list. The caller must have written that list to the
    // device first, as _UpdateBlockList does.
    memset(l, 0, sizeof *l);
    uint32_t first = tab[c].ulStartBlock + tab[c].ulNoBlocks;
    if (AppendBlocksToList(l, bCompressed, uiBlockSizeB, uiNoBlocks, uiCompressedSizeB, first)) {
        Log('E', 40002, "TapeBlockList Full", "$%d", int(t->VID));
        return 135;
    }
    ++t->ulNoBlockListTableEntries;
    uint32_t s = bCompressed ? uiCompressedSizeB : uiBlockSizeB;
    tab[c + 1].ulStartBlock = first;
    tab[c + 1].ulNoBlocks = uiNoBlocks;
    // Starting where the previous entry ends keeps the table contiguous and ascending, which the
    // binary searches depend on.
    tab[c + 1].ullStartOffset = tab[c].ullEndOffset;
    tab[c + 1].ullEndOffset = tab[c].ullEndOffset + TLERunBytes(uiNoBlocks, s);
    *pulCur = c + 1;
    return 0;
}

uint32_t _UpdateBlockList(PVIRTUAL_TAPE_DRIVE d, bool bCompressed, uint32_t uiBlockSizeB, uint32_t uiNoBlocks,
                          uint32_t uiCompressedSize, uint64_t) {
    if (!have_map(d)) return 104;
    PVIRTUAL_TAPE t = d->pVirtualTape;
    // A tape without variable blocks keeps no map, so there is nothing to record and the call
    // succeeds.
    if (!t->bTapeHasVarBlocks) return 0;
    if (entries(t) < 0) return 104;
    // An empty list continues its entry's blocks (a list cut back to nothing keeps its start).
    uint32_t start = t->ulNoBlockListTableEntries && d->ulCurBlockList < TLE_BLT_MAX
                         ? d->pBlockListTable[d->ulCurBlockList].ulStartBlock
                         : 0;
    uint32_t st = AppendBlocksToList(d->pCurBlockList, bCompressed, uiBlockSizeB, uiNoBlocks, uiCompressedSize, start);
    if (st == 135) {
        // The full list goes to the device before its buffer starts the next one.
        if ((st = Rep_UpdateTapeInfo(d))) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Tape %d: full Block List %u not saved, EC %d", int(t->VID),
                        d->ulCurBlockList, int(st));
            return st;
        }
        // This call also sets the new entry's block count and end offset and advances
        // ulCurBlockList. Going on to _UpdateBlockListTable would count the run twice.
        return _AddNewBlockListTableEntry(d->pBlockListTable, d->pCurBlockList, bCompressed, uiBlockSizeB, uiNoBlocks,
                                          uiCompressedSize, &d->ulCurBlockList, t);
    }
    if (st) return st;
    uint32_t s = bCompressed ? uiCompressedSize : uiBlockSizeB;
    // The list and its table entry must change together, since lookups choose the list by the
    // entry's totals and then walk its runs.
    if ((st = _UpdateBlockListTable(d->pBlockListTable, &t->ulNoBlockListTableEntries, d->ulCurBlockList, s,
                                    uiNoBlocks)))
        return st;
    // Applies to the last possible list once fewer than 33 of its 4095 runs are free: 4062 + 32 is
    // not above 4094, 4063 + 32 is. The blocks are already recorded at this point, so 136 is a
    // warning and must not lead to recording them again.
    if (d->ulCurBlockList == TLE_BLT_MAX - 1 && d->pCurBlockList->ulNoEntries + 32 > TLE_BL_MAX_ENTRIES - 1) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_INFO: Tape:%d, Block List reaching max.. Returning EW. CurBlockList %d, Entries %d",
                    int(t->VID), int(d->ulCurBlockList), int(d->pCurBlockList->ulNoEntries));
        return 136;
    }
    return 0;
}

uint32_t _LoadBlockList(PVIRTUAL_TAPE_DRIVE d, uint32_t i) {
    if (!have_map(d)) return 104;
    // Read into a scratch list first, so a failed or damaged read leaves the drive's current list
    // intact.
    ListBuf b;
    if (!b.l) return 100;
    if (uint32_t st = read_list(d, i, b.l)) return st;
    // The list held in the buffer is replaced without being written back, so changes to it have to
    // be saved before another list is loaded.
    memcpy(d->pCurBlockList, b.l, sizeof(BLOCK_LIST));
    return 0;
}

uint32_t _GetVarBlockAddrFromByteAddr(PVIRTUAL_TAPE_DRIVE d, uint64_t p) {
    if (!have_map(d)) return TLE_NONE32;
    const BLOCK_LIST_TABLE *tab = d->pBlockListTable;
    int64_t n = entries(d->pVirtualTape);
    if (n < 0) return TLE_NONE32;
    int64_t i = entry_at(tab, n, p);
    if (i >= 0) {
        // Changes the drive's current list as a side effect; data_before reads ulCurBlockList
        // afterwards to learn which list was hit.
        if (!make_current(d, uint32_t(i))) return TLE_NONE32;
        const BLOCK_LIST *l = d->pCurBlockList;
        uint64_t off = tab[i].ullStartOffset, blk = tab[i].ulStartBlock;
        for (uint32_t e = 0; e < l->ulNoEntries; ++e) {
            uint64_t r = rounded(l->Entries[e].ulCompressedSizeB);
            uint64_t end = off + l->Entries[e].ulNoBlocks * r;
            // A run of 10 blocks at position 0 with stored size 1000 takes 1024 bytes a block, so
            // 2048 gives block 2, and a position inside a block rounds down to it. The run's end,
            // 10240, gives 10, the number of the block that follows. r cannot be 0 because
            // make_current has checked the list.
            if (end >= p) return uint32_t(blk + (p - off) / r);
            blk += l->Entries[e].ulNoBlocks;
            off = end;
        }
        return TLE_NONE32;
    }
    // The end of the map belongs to no entry, but it has a block number: that of the next block to
    // be written.
    if (n > 0 && p == tab[n - 1].ullEndOffset) {
        if (!make_current(d, uint32_t(n - 1))) return TLE_NONE32;
        uint32_t b = tab[n - 1].ulStartBlock + tab[n - 1].ulNoBlocks;
        TLEDebugMsg(__FILE__, __LINE__, "GetVarBlockFromByteAddr: TapeHead at end, return %d", int(b));
        return b;
    }
    // With an empty table, position 0 still answers block 0.
    return p == 0 ? 0 : TLE_NONE32;
}

uint64_t _LocateVarBlock(PVIRTUAL_TAPE_DRIVE d, uint32_t b) {
    if (!have_map(d)) return TLE_NONE64;
    PVIRTUAL_TAPE t = d->pVirtualTape;
    const BLOCK_LIST_TABLE *tab = d->pBlockListTable;
    int64_t n = entries(t);
    // An empty map locates nothing, not even block 0, unlike the lookup by position.
    if (n <= 0) return TLE_NONE64;
    int64_t i = entry_of_block(tab, n, b);
    if (i >= 0) {
        bool loaded = d->ulCurBlockList != uint32_t(i);
        if (!make_current(d, uint32_t(i))) return TLE_NONE64;
        if (loaded) TLEDebugMsg(__FILE__, __LINE__, "LoadBlock List at %d successful", int(i));
        const BLOCK_LIST *l = d->pCurBlockList;
        uint64_t tb = tab[i].ulStartBlock, off = tab[i].ullStartOffset;
        for (uint32_t e = 0; e < l->ulNoEntries; ++e) {
            uint64_t r = rounded(l->Entries[e].ulCompressedSizeB);
            tb += l->Entries[e].ulNoBlocks;
            off += l->Entries[e].ulNoBlocks * r;
            // Adds the whole run, then steps back by the surplus blocks. With 10 blocks of 1024
            // bytes from position 0, block 3 gives 10240 - 7 * 1024 = 3072.
            if (tb >= b) return off - (tb - b) * r;
        }
        return TLE_NONE64;
    }
    uint64_t last = uint64_t(tab[n - 1].ulStartBlock) + tab[n - 1].ulNoBlocks;
    // The block after the last one has no run, so the answer is the tape's end of data. The last
    // list is made current, the one that an append at that point extends.
    if (b == last) {
        if (!make_current(d, uint32_t(n - 1))) return TLE_NONE64;
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: _LocateVarBlock: Locate EOD %lld", (long long)t->ullEndOfData);
        return t->ullEndOfData;
    }
    TLEDebugMsg(__FILE__, __LINE__, "Tape:%d, LocateVarBlock: Cannot locate BLOCK LIST with block %d, EndBlock %d",
                int(t->VID), int(b), int(last));
    return TLE_NONE64;
}

uint32_t _GetVarBlockSizeAtByteAddr(PVIRTUAL_TAPE_DRIVE d, uint64_t p, uint32_t *pcs) {
    // Cleared before anything can fail, so the caller never sees a stale stored size beside a
    // "none" result.
    if (pcs) *pcs = 0;
    if (!have_map(d)) return TLE_NONE32;
    const BLOCK_LIST_TABLE *tab = d->pBlockListTable;
    int64_t n = entries(d->pVirtualTape);
    if (n < 0) return TLE_NONE32;
    int64_t i = entry_at(tab, n, p);
    // At the end of the map the last list is walked to its end without a match, and the return
    // after the loop then yields 0.
    if (i < 0 && n > 0 && p == tab[n - 1].ullEndOffset) i = n - 1;
    if (i < 0 || !make_current(d, uint32_t(i))) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: GetBlockSize: Loc %lld cannot be found", (long long)p);
        return TLE_NONE32;
    }
    const BLOCK_LIST *l = d->pCurBlockList;
    uint64_t off = tab[i].ullStartOffset;
    for (uint32_t e = 0; e < l->ulNoEntries; ++e) {
        uint64_t end = off + l->Entries[e].ulNoBlocks * rounded(l->Entries[e].ulCompressedSizeB);
        // Strictly greater, where the block-number lookup accepts equality: on the boundary
        // between two runs the size wanted is that of the block starting there, which belongs to
        // the second run.
        if (end > p) {
            if (pcs) *pcs = l->Entries[e].ulCompressedSizeB;
            return l->Entries[e].ulBlockSizeB;
        }
        off = end;
    }
    return p == off ? 0 : TLE_NONE32;
}

namespace {

// The logical bytes the map holds before tape position H, summed from the lists themselves (never
// from the counter, which may still count blocks a crash lost); false when a list cannot be read.
bool data_before(PVIRTUAL_TAPE_DRIVE d, uint64_t H, uint64_t *out) {
    PVIRTUAL_TAPE t = d->pVirtualTape;
    const BLOCK_LIST_TABLE *tab = d->pBlockListTable;
    int64_t n = entries(t);
    // With no lists at all the position itself serves as the byte count; a count that failed its
    // check gives false.
    if (n <= 0) {
        *out = n == 0 ? H : 0;
        return n == 0;
    }
    // One scratch list serves all reads from the device, so a pointer returned by list() is good
    // until the next call.
    ListBuf other;
    if (other.l == nullptr) return false;
    uint32_t c = uint32_t(n);  // the list holding H; n: past the last
    uint64_t dd = 0;           // blocks of list c before H
    // A position at or past the end of the map keeps c at n, and all lists are then summed whole.
    if (H < tab[n - 1].ullEndOffset) {
        uint32_t b = _GetVarBlockAddrFromByteAddr(d, H);
        if (b == TLE_NONE32) return false;
        // The lookup has just made the list holding H current, so its index can be taken from the
        // drive.
        c = d->ulCurBlockList;
        dd = uint64_t(b) - tab[c].ulStartBlock;
    }
    // The current list is taken from the drive's buffer: it may be newer than its copy on the tape.
    auto list = [&](uint32_t k) -> const BLOCK_LIST * {
        if (k == d->ulCurBlockList) return d->pCurBlockList;
        if (read_list(d, k, other.l) == 0) return other.l;
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Can not load the block list: %d", int(k));
        return nullptr;
    };
    uint64_t sum = 0;
    for (uint32_t k = 0; k < c; ++k) {
        const BLOCK_LIST *l = list(k);
        if (l == nullptr) return false;
        sum += logical_bytes(l);
    }
    if (c < uint32_t(n)) {
        const BLOCK_LIST *l = list(c);
        if (l == nullptr) return false;
        uint64_t left = dd;
        for (uint32_t e = 0; e < l->ulNoEntries && left; ++e) {
            // Takes whole runs until the blocks before H are used up. With 12 blocks wanted from
            // runs of 10 blocks of 65536 and 5 of 1000, the sum is 655360 + 2000 = 657360.
            uint64_t take = l->Entries[e].ulNoBlocks < left ? l->Entries[e].ulNoBlocks : left;
            sum += take * l->Entries[e].ulBlockSizeB;
            left -= take;
        }
    }
    *out = sum;
    return true;
}

// The counter holds the data written, not the file marks the lists hold as blocks: `marks` marks
// lie before H.
void set_actual(PVIRTUAL_TAPE_DRIVE d, uint64_t H, uint32_t marks) {
    if (!have_map(d)) return;
    PVIRTUAL_TAPE t = d->pVirtualTape;
    // Summing may make another list current, so the index is kept in order to bring the caller's
    // list back at the end.
    uint32_t saved = d->ulCurBlockList;
    uint64_t actual = 0;
    if (data_before(d, H, &actual)) {
        uint64_t mark_bytes = uint64_t(marks) * TLE_FM_BLOCK_BYTES;
        // Stops at 0 because the counter is unsigned and more mark bytes than data would wrap.
        // With 1,000,000 bytes in the lists and 3 marks of 65536, the result is 803,392.
        actual = actual > mark_bytes ? actual - mark_bytes : 0;
        if (actual != t->ullActualDataOnTapeB)
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Tape %d: data on tape %llu, the block lists hold %llu",
                        int(t->VID), (unsigned long long)t->ullActualDataOnTapeB, (unsigned long long)actual);
        t->ullActualDataOnTapeB = actual;
    }
    int64_t n = entries(t);
    // The index goes back after its list has been reloaded. If that read fails, the index keeps
    // naming the list that is really in the buffer.
    if (d->ulCurBlockList != saved && int64_t(saved) < n && _LoadBlockList(d, saved) == 0) d->ulCurBlockList = saved;
}

}  // namespace

void calculateActualData(PVIRTUAL_TAPE_DRIVE d) {
    set_actual(d, d->ullTapeHeadLoc, d->ulFMBeforeCurLoc);
}

void TLERecountActualData(PVIRTUAL_TAPE_DRIVE d) {
    // The pointers are tested here because the arguments are read through pVirtualTape before
    // set_actual makes its own check.
    if (d && d->pVirtualTape) set_actual(d, d->pVirtualTape->ullEndOfData, d->pVirtualTape->ulNoOfFileMarks);
}

uint32_t _ResetBlockListToCurLoc(PVIRTUAL_TAPE_DRIVE d) {
    if (!have_map(d)) return 104;
    PVIRTUAL_TAPE t = d->pVirtualTape;
    if (!t->bTapeHasVarBlocks) return 0;
    BLOCK_LIST_TABLE *tab = d->pBlockListTable;
    BLOCK_LIST *l = d->pCurBlockList;
    uint64_t H = d->ullTapeHeadLoc;
    // Overwriting from the start drops the whole map, so no list has to be read and even a damaged
    // map can be cleared this way.
    if (H == 0) {
        TLEDebugMsg(__FILE__, __LINE__, "Resetting blocks ullTapeHeadLoc == 0");
        memset(static_cast<void *>(tab), 0, sizeof(BLOCK_LIST_TABLE) * TLE_BLT_MAX);
        memset(l, 0, sizeof *l);
        t->ulNoBlockListTableEntries = 0;
        t->ullActualDataOnTapeB = 0;
        t->bTapeFull = 0;
        d->ulCurBlockList = 0;
        t->ulLastMigratedBlock = 0;
        t->ulLastMigrateFileMarks = 0;
        t->ulOverwrittenBlock = TLE_NONE32;
        // With all lists gone, the space that top-of-tape lists had taken is free again and the
        // early warning returns to its highest place. A tape smaller than the reserve gets 0
        // instead of a wrapped value.
        uint64_t reserve = TLETapeDataStart(t->ulTapeHdrSize512B) + TLE_TAPE_EW_RESERVE;
        t->ullEarlyWarningLocB = t->ullMaxCapacityB > reserve ? t->ullMaxCapacityB - reserve : 0;
        return 0;
    }
    int64_t n = entries(t);
    // A head exactly at the end of the last list lies in no entry, so the call returns 0xFFFFFFFF
    // with the map unchanged.
    int64_t i = n < 0 ? -1 : entry_at(tab, n, H);
    if (i < 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: ResetBlocklistToCurLoc: Loc %lld cannot be found in BlockListTable",
                    (long long)H);
        return TLE_NONE32;
    }
    if (d->ulCurBlockList != uint32_t(i)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: ResetBlockToCurLoc: Reloading BlockList at %d...", int(i));
        if (uint32_t st = _LoadBlockList(d, uint32_t(i))) return st;
        d->ulCurBlockList = uint32_t(i);
    } else if (!list_ok(l)) {
        return 104;
    }
    uint64_t off = tab[i].ullStartOffset, blocks = 0;
    uint32_t j = 0;
    for (; j < l->ulNoEntries; ++j) {
        uint64_t end = off + l->Entries[j].ulNoBlocks * rounded(l->Entries[j].ulCompressedSizeB);
        blocks += l->Entries[j].ulNoBlocks;
        // Stops at the run that contains H or ends exactly there; blocks then counts the list's
        // blocks through the end of that run.
        if (end >= H) {
            off = end;
            break;
        }
        off = end;
    }
    if (j == l->ulNoEntries) return TLE_NONE32;
    // k is the number of blocks of this run that lie beyond H. For 10 blocks of 1024 bytes from
    // position 0 and H = 4096, k is (10240 - 4096) / 1024 = 6, which leaves 4 blocks in the run
    // and 4 in the entry.
    uint64_t k = (off - H) / rounded(l->Entries[j].ulCompressedSizeB);
    l->Entries[j].ulNoBlocks -= uint32_t(k);
    // A run cut to nothing is dropped, as when H is the very start of the list. The table entry
    // stays with 0 blocks and its start block, from which _UpdateBlockList continues the
    // numbering.
    uint32_t keep = l->Entries[j].ulNoBlocks ? j + 1 : j;
    for (uint32_t e = keep; e < TLE_BL_MAX_ENTRIES; ++e) l->Entries[e] = {};
    l->ulNoEntries = keep;
    for (int64_t e = i + 1; e < n; ++e) tab[e] = {};
    // Lists after i hold only overwritten data, so list i becomes the last one and the next append
    // goes there.
    t->ulNoBlockListTableEntries = uint32_t(i + 1);
    tab[i].ulNoBlocks = uint32_t(blocks - k);
    // The next appended run adds to this offset, so it has to equal the head for table and tape to
    // agree.
    tab[i].ullEndOffset = H;
    return 0;
}

uint32_t V_ExpandTape(PVIRTUAL_TAPE t) {
    if (!t) return 103;
    if (!t->bTapeOnDemand) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Tape not in -tape on demand- mode, %d", int(t->VID));
        return 103;
    }
    uint64_t step = t->ulIncrementsMB;
    uint64_t remaining = t->ullMaxCapacityB > t->ullAllocatedSizeB ? t->ullMaxCapacityB - t->ullAllocatedSizeB : 0;
    // Near the maximum the step shrinks to what is left: with 1024 MB steps and 300 MB remaining,
    // 300 MB is requested. The division drops a part smaller than 1 MiB.
    if (remaining <= step * TLE_MIB) step = remaining / TLE_MIB;
    // Comes after the step calculation because the initial allocation replaces it when nothing has
    // been allocated yet.
    if (t->ullAllocatedSizeB == 0 && t->ullInitAllocB != 0) step = t->ullInitAllocB / TLE_MIB;
    if (TapeExpandUpCallWithRetry(t->VID, uint32_t(t->ullAllocatedSizeB / TLE_MIB), uint32_t(step))) return 127;
    // Added after the request has succeeded, so a failed expansion leaves the recorded size as it
    // was.
    t->ullAllocatedSizeB += step * TLE_MIB;
    return 0;
}

uint32_t V_ShrinkTape(PVIRTUAL_TAPE_DRIVE d, PVIRTUAL_TAPE t, uint64_t H, uint32_t uiBytesToWrite) {
    if (!d || !t || !t->bTapeOnDemand || gbDisableShrinkTape.load()) return TLE_NONE32;
    uint64_t ds = TLETapeDataStart(t->ulTapeHdrSize512B);
    // H counts from the data start, so ds is added to compare it with the allocated device size.
    // More than one increment must lie beyond the head; otherwise the shrink is not attempted.
    if (!(H + ds + uint64_t(t->ulIncrementsMB) * TLE_MIB < t->ullAllocatedSizeB)) {
        TLEDebugMsg(__FILE__, __LINE__, "Overwriting last segment of Tape [%s], %d, Ignoring shrink request",
                    t->sBarCode, int(t->VID));
        return TLE_NONE32;
    }
    if (d->pBlockListTable) {
        int64_t n = entries(t);
        int64_t i = n < 0 ? -1 : entry_at(d->pBlockListTable, n, H);
        // A sector at or past the early warning means that the list covering the head is stored at
        // the top of the tape, in the space a shrink would give back.
        if (i >= 0 && d->pBlockListTable[i].ulDiskBlockLoc >= ds / 512 + t->ullEarlyWarningLocB / 512) {
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_INFO: Tape [%s], %d, Overwriting block with block list entry after EW, Ignoring shrink "
                        "request",
                        t->sBarCode, int(t->VID));
            return TLE_NONE32;
        }
    }
    V_DetachTape(t->VID, d->hAttach);
    // Marks the drive as unattached while the tape is being shrunk; V_AttachTape fills in a new
    // handle below.
    d->hAttach = -1;
    // Keeps the data before the head plus room for the write about to follow, as a device size in
    // bytes.
    uint64_t target = H + ds + uiBytesToWrite;
    uint32_t st = 0;
    int busy = 0;
    bool timedOut = false;
    for (;;) {
        st = TapeShrinkUpCall(t->VID, target);
        if (st == TLE_MGT_BUSY || st == TLE_MGT_BUSY_WAIT) {
            // Allows ten waits of 30 seconds, five minutes in all; the eleventh busy answer ends
            // the loop.
            if (++busy > 10) {
                TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Shrink Virtual Tape %d failed, Error %d, max retry reached %d",
                            int(t->VID), int(st), busy - 1);
                break;
            }
            TLEDebugMsg(__FILE__, __LINE__,
                        st == TLE_MGT_BUSY ? "TLE_INFO: Shrink Virtual Tape %d failed, Error %d, Retrying with 30sec wait"
                                           : "TLE_INFO: Shrink Virtual Tape %d failed, Error %d, Retrying with wait",
                        int(t->VID), int(st));
            TLE_Sleep(30000);
            continue;
        }
        // A timeout is retried once, without a wait; a second one leaves the loop as a failure.
        if (st == TLE_MGT_TIMEOUT && !timedOut) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Shrink Virtual Tape %d failed, Error %d, Retrying due to time out",
                        int(t->VID), int(st));
            timedOut = true;
            continue;
        }
        break;
    }
    bool changed = false;
    // The status doubles as the result: as a signed number, zero or more is the new allocated size
    // in MB, and a negative value is an error code.
    if (int32_t(st) >= 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Tape [%s], %d shrunk. Current allocated size %dMB", t->sBarCode,
                    int(t->VID), int(st));
        uint64_t size = uint64_t(st) * TLE_MIB;
        // A size above the tape's capacity cannot be right, so the recorded size is kept and no
        // header write follows.
        if (size > t->ullMaxCapacityB) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: ShrinkTape [%s], %d: Invalid current allocated size %d",
                        t->sBarCode, int(t->VID), int(st));
        } else {
            // The header is rewritten when the size really differs, which spares a device write
            // after a shrink that changed nothing.
            changed = size != t->ullAllocatedSizeB;
            t->ullAllocatedSizeB = size;
        }
    } else {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: ShrinkTape [%s], %d: Failed EC %d", t->sBarCode, int(t->VID),
                    int(st));
    }
    // Re-attached first: the header can only be written on the drive's attachment.
    uint32_t ast = V_AttachTape(t->VID, -1, &d->hAttach);
    if (ast) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: ShrinkTape [%s], %d: Attach Tape Failed EC %d", t->sBarCode,
                    int(t->VID), int(ast));
    } else if (changed) {
        if (uint32_t wst = Rep_UpdateTapeInfo(d))
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: ShrinkTape [%s], %d: header not saved, EC %d", t->sBarCode,
                        int(t->VID), int(wst));
    }
    // A failed shrink or header save is logged but not returned, since the drive can go on as long
    // as the tape is attached again.
    return ast;
}
