// Positioning of an incremental export on the virtual tape, and the tape's incremental-export state.
#include <cstring>

#include "bvntrace.h"
#include "tle_blocklist.h"
#include "tle_devrec.h"
#include "tle_fmindex.h"
#include "tle_locate.h"
#include "tle_log.h"
#include "tle_phys_export.h"
#include "tle_tape_image.h"
#include "tle_vtape.h"

namespace {

// Converts between block numbers, byte offsets and file-mark counts on a virtual tape, and
// maintains the tape's incremental-export fields. Fixed-block tapes are computed by multiplication
// and division; for others the block-list table picks a list, which is loaded into the drive
// record if it is not current, and its runs are walked. Positioning can therefore change the
// drive's current block list. The state functions change the in-memory tape first and then write
// its records.
constexpr uint32_t kNoRep = 103, kAttachFailed = 105;

// Rounds up to whole 512-byte units: 512 stays 512 and 513 becomes 1024. The sum is 64-bit, so
// sizes near the 32-bit limit do not wrap.
uint64_t rounded(uint32_t n) { return (uint64_t(n) + 511) / 512 * 512; }

// One variable-size block is enough to rule out plain arithmetic, hence both flags.
bool fixed_blocks(const VIRTUAL_TAPE *t) { return t->bFixedSizeBlock && !t->bTapeHasVarBlocks; }
// Only the low 24 bits count as the size: 0x01010000 yields 65536.
uint32_t fixed_size(const VIRTUAL_TAPE *t) { return t->ulBlockSizeB & 0xFFFFFF; }

// Capped at TLE_BLT_MAX so that a larger stored count cannot run the search past that limit.
uint32_t table_entries(const VIRTUAL_TAPE *t) {
    return t->ulNoBlockListTableEntries < TLE_BLT_MAX ? t->ulNoBlockListTableEntries : TLE_BLT_MAX;
}

// ulCurBlockList names the list held in pCurBlockList, so a matching index saves the load. It is
// updated only after a successful load.
bool make_current(VIRTUAL_TAPE_DRIVE *d, uint32_t i) {
    if (d->ulCurBlockList == i) return true;
    if (_LoadBlockList(d, i)) return false;
    d->ulCurBlockList = i;
    return true;
}

// The overwritten block is reset to all ones because 0 is itself a block number.
void clear_incremental(VIRTUAL_TAPE *t) {
    t->ulLastMigratedBlock = 0;
    t->ulOverwrittenBlock = TLE_NONE32;
    t->ulLastMigrateFileMarks = 0;
}

// A null library or slot array ends the loop at once and gives null. The result points into the
// library's own array.
PSLOT slot_of(VIRTUAL_LIBRARY *lib, VIRTUAL_ID vid) {
    for (int i = 0; lib && lib->pSlots && i < lib->iNoSlots; ++i)
        if (lib->pSlots[i].iSlotStatus == 1 && lib->pSlots[i].VID == vid) return &lib->pSlots[i];
    return nullptr;
}

}  // namespace

// pEntry and pBlock must not be null here; PositionToBlock checks them before calling. They are
// written only when a position is found.
uint64_t LocateCurBlockListEntryAndCurBlock(VIRTUAL_TAPE_DRIVE *d, uint32_t uiBlock, uint32_t *pEntry,
                                            uint32_t *pBlock) {
    if (!d || !d->pVirtualTape || !d->pBlockListTable || !d->pCurBlockList) return TLE_NONE64;
    const VIRTUAL_TAPE *t = d->pVirtualTape;
    const BLOCK_LIST_TABLE *tab = d->pBlockListTable;
    const uint32_t n = table_entries(t);
    uint32_t i = 0;
    // Each list covers a half-open range, summed in 64 bits: start 1000 with 500 blocks holds 1000
    // to 1499.
    while (i < n && !(tab[i].ulStartBlock <= uiBlock && uint64_t(uiBlock) < uint64_t(tab[i].ulStartBlock) + tab[i].ulNoBlocks))
        ++i;
    if (i == n) {
        const uint64_t end = n ? uint64_t(tab[n - 1].ulStartBlock) + tab[n - 1].ulNoBlocks : 0;
        // The block just past the last one is a valid position, the end of data. In that example
        // 1500 gives entry ulNoEntries, block 0, while 1501 is not found.
        if (n && uiBlock == end && make_current(d, n - 1)) {
            *pEntry = d->pCurBlockList->ulNoEntries;
            *pBlock = 0;
            return t->ullEndOfData;
        }
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Tape:%d, LocateVarBlock: Cannot locate BLOCK LIST with block %d, EndBlock %d",
                    int(t->VID), int(uiBlock), int(end));
        return TLE_NONE64;
    }
    if (!make_current(d, i)) return TLE_NONE64;
    const BLOCK_LIST *l = d->pCurBlockList;
    uint64_t off = tab[i].ullStartOffset, blk = tab[i].ulStartBlock;
    for (uint32_t e = 0; e < l->ulNoEntries && e < TLE_BL_MAX_ENTRIES; ++e) {
        const BLOCK_LIST_ENTRY &x = l->Entries[e];
        if (uiBlock < blk + x.ulNoBlocks) {
            *pEntry = e;
            *pBlock = uint32_t(uiBlock - blk);
            // Blocks in a run sit at 512-byte steps: with 1000-byte blocks from block 1000 at
            // offset 0, block 1003 is at 3 * 1024 = 3072.
            return off + uint64_t(uiBlock - blk) * rounded(x.ulCompressedSizeB);
        }
        blk += x.ulNoBlocks;
        off += TLERunBytes(x.ulNoBlocks, x.ulCompressedSizeB);
    }
    // Reached when the entries hold fewer blocks than the table promised.
    return TLE_NONE64;
}

uint64_t PositionToBlock(VIRTUAL_TAPE_DRIVE *d, uint32_t uiBlock, uint32_t *pEntry, uint32_t *pBlock) {
    if (!d || !d->pVirtualTape || !pEntry || !pBlock) return TLE_NONE64;
    if (fixed_blocks(d->pVirtualTape)) {
        *pEntry = *pBlock = 0;
        // Widened before multiplying, since 100000 blocks of 65536 bytes already exceed 32 bits.
        // The end of data is not checked.
        return uint64_t(uiBlock) * fixed_size(d->pVirtualTape);
    }
    return LocateCurBlockListEntryAndCurBlock(d, uiBlock, pEntry, pBlock);
}

// A mark counts only if it lies wholly before the location. With 65536-byte blocks, a mark at
// 131072 counts from 196608 on, not at 196607. On an error pCount is left unwritten.
uint32_t GetFileMarkPosition(VIRTUAL_TAPE_DRIVE *d, uint64_t ullLoc, uint32_t *pCount) {
    if (!d || !d->pVirtualTape || !d->pullFMTable || !pCount) return 104;
    const VIRTUAL_TAPE *t = d->pVirtualTape;
    const uint64_t mark = fixed_blocks(t) ? fixed_size(t) : TLE_FM_BLOCK_BYTES;
    uint32_t n = 0;
    for (uint32_t fm = 1; fm <= t->ulNoOfFileMarks; ++fm) {
        uint64_t at = 0;
        if (uint32_t st = GetTapeHeadLocAtFM(d, fm, &at)) return st;
        if (at + mark > ullLoc) break;  // marks lie in tape order
        ++n;
    }
    *pCount = n;
    return 0;
}

uint32_t GetBlockAddrFromByteAddr(VIRTUAL_TAPE_DRIVE *d, uint64_t ullLoc) {
    if (!d || !d->pVirtualTape) return 104;
    const VIRTUAL_TAPE *t = d->pVirtualTape;
    if (!fixed_blocks(t)) return _GetVarBlockAddrFromByteAddr(d, ullLoc);
    // Rounds down to the block containing the byte; a zero size gives all ones instead of a
    // division by zero.
    return fixed_size(t) ? uint32_t(ullLoc / fixed_size(t)) : TLE_NONE32;
}

// Searches the libraries, then the stand-alone drives. A tape found in neither, or with no
// migrated block recorded, returns 0 with nothing written.
uint32_t ResetIncrementalTape(const char *sBarCode) {
    PVIRTUAL_LIBRARY lib = nullptr;
    if (PVIRTUAL_TAPE t = V_LocateTapeFromBarCode(&lib, sBarCode)) {
        if (!t->ulLastMigratedBlock) return 0;
        clear_incremental(t);
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: INCEXP: Tape %d [%.12s] incremental state cleared", int(t->VID),
                    t->sBarCode);
        // Attached as the client of the repository that holds it.
        if (V_WriteTapeInfo(t->VID, -1, t)) return kAttachFailed;
        PSLOT s = slot_of(lib, t->VID);
        return s ? Rep_UpdateSlotInfo(lib, s) : 0;
    }
    PVIRTUAL_TAPE_DRIVE drv = nullptr;
    if (PVIRTUAL_TAPE t = V_LocateTapeInSADriveFromBarCode(&drv, sBarCode)) {
        if (!t->ulLastMigratedBlock) return 0;
        // Checked before clearing, so the tape keeps its state when there is no drive to write
        // through.
        if (!drv) return kNoRep;
        clear_incremental(t);
        return Rep_UpdateTapeInfo(drv);
    }
    return 0;
}

uint32_t UpdateTapeInfoByTapeVID(const VIRTUAL_TAPE *pVTape) {
    if (!pVTape) return 104;
    PVIRTUAL_LIBRARY lib = nullptr;
    PVIRTUAL_TAPE t = V_LocateTape(&lib, pVTape->VID);
    if (!t) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: INCEXP: Tape %d is in the vault, header written only",
                    int(pVTape->VID));
        return 0;
    }
    // Only these three fields are copied; the rest of the library's tape record stays as it is.
    t->ulLastMigratedBlock = pVTape->ulLastMigratedBlock;
    t->ulLastMigrateFileMarks = pVTape->ulLastMigrateFileMarks;
    t->ulOverwrittenBlock = pVTape->ulOverwrittenBlock;
    PSLOT s = slot_of(lib, t->VID);
    return s ? Rep_UpdateSlotInfo(lib, s) : 0;
}
