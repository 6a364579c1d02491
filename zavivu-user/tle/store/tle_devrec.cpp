// Device records of a repository and the device-location table.
#include "tle_devrec.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "tle_log.h"
#include "tle_repimage.h"
#include "tle_repio.h"
#include "tle_repository.h"
#include "bv_byteorder.h"
#include "tle_status.h"
#include "vdev.h"

namespace {

// Keeps three things in step: the device records on disk, the bitmap that allocates their blocks,
// and the DevLoc table that maps a VID to its record. An addition checks the table, finds a free
// run in the bitmap, writes the record, sets the bits and only then enters the device; a removal
// clears the bits and then takes the entry out. Rewrites look the record up by VID and overwrite
// it in place. A library's drives stand directly behind its entry, which both insertion and the
// removal of a physical library rely on. Tapes held for drives live in g_held, outside the table.
enum : uint32_t {
    DEV_VLIB = 1,
    DEV_VDRIVE_LIB = 2,
    DEV_VDRIVE_SA = 3,
    DEV_PLIB = 4,
    DEV_PDRIVE_LIB = 5,
    DEV_PDRIVE_SA = 6
};

constexpr uint32_t kSlotBatch = 128;  // slot records per write when a library is added

// Returns the first match. The count is capped at the table size, so an oversized ulTotalDevices
// cannot lead the search past DevLoc.
int entry_index(const REP_CONTROL_BLOCK *p, VIRTUAL_ID VID) {
    uint32_t n = std::min(p->ulTotalDevices, uint32_t(TLE_REP_DEVLOC_ENTRIES));
    for (uint32_t i = 0; i < n; ++i)
        if (p->DevLoc[i].VID == VID) return int(i);
    return -1;
}

// Entries idx to n - 1 move up by one; the table must have room for n + 1.
void insert_entry(REP_CONTROL_BLOCK *p, uint32_t idx, uint32_t n, const REP_DEV_LOC &e) {
    // memmove is needed because the ranges overlap. With n = 5 and idx = 2, entries 2, 3 and 4 go
    // to 3, 4 and 5.
    memmove(&p->DevLoc[idx + 1], &p->DevLoc[idx], sizeof(REP_DEV_LOC) * (n - idx));
    p->DevLoc[idx] = e;
}

// Entries idx + 1 to n - 1 move down by one; the last place keeps its stale copy.
void remove_entry(REP_CONTROL_BLOCK *p, uint32_t idx, uint32_t n) {
    // Nothing moves when the last entry goes. With n = 5 and idx = 2, two entries move down;
    // ulTotalDevices is left to the caller.
    if (idx + 1 < n) memmove(&p->DevLoc[idx], &p->DevLoc[idx + 1], sizeof(REP_DEV_LOC) * (n - idx - 1));
}

// Where the drives of the library at index lib end: the place for its next drive.
uint32_t after_drives(const REP_CONTROL_BLOCK *p, uint32_t lib, uint32_t type) {
    // The scan stops at the first entry of another type. For a library at 3 with drives at 4 and 5
    // it returns 6; without drives it returns lib + 1.
    uint32_t j = lib + 1;
    while (j < p->ulTotalDevices && p->DevLoc[j].uiDevType == type) ++j;
    return j;
}

// A GUID that cannot be read does not stop the addition: the entry is made with a zero GUID, the
// same as when want_guid is false.
REP_DEV_LOC make_entry(uint32_t type, VIRTUAL_ID VID, uint32_t first, uint32_t blocks, bool want_guid) {
    REP_DEV_LOC e{};
    e.uiDevType = type;
    e.VID = VID;
    e.ulFirstBlock = first;
    e.ulNoBlocks = blocks;
    if (want_guid && brevan_vdev_get_guid(VID, e.GUID) != 0) {
        memset(e.GUID, 0, sizeof e.GUID);
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: !!! Get GUID fails for VID %d", int(VID));
    }
    return e;
}

// The checks every addition makes before it reads or writes anything.
uint32_t may_add(const REP_CONTROL_BLOCK *p, VIRTUAL_ID VID, const char *dup_msg) {
    if (entry_index(p, VID) >= 0) {
        TLEDebugMsg(__FILE__, __LINE__, dup_msg, int(VID));
        return 117;
    }
    // This check also gives insert_entry the one free place it needs.
    if (p->ulTotalDevices >= uint32_t(TLE_REP_DEVLOC_ENTRIES)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Device location table full");
        return 118;
    }
    return TLE_ST_OK;
}

// The device bitmap in memory for one addition.
struct Bitmap {
    // The nothrow allocation leaves b null on failure, which read_bitmap turns into
    // TLE_ST_NO_MEMORY.
    std::unique_ptr<uint8_t[]> b{new (std::nothrow) uint8_t[TLE_DEV_BITMAP_BYTES]};
};

// Reads the whole bitmap. Since write_bitmap later puts the whole map back, a change made on disk
// in between would be lost, so additions and removals on one repository must not overlap.
uint32_t read_bitmap(REP_CONTROL_BLOCK *p, Bitmap &bm) {
    if (!bm.b) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Cannot alloc dev bit map memory");
        return TLE_ST_NO_MEMORY;
    }
    uint32_t st = TLERepRead(p->hAttach, TLEDevBitmapBlock(p), bm.b.get(), TLE_DEV_BITMAP_BYTES);
    if (st) TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Read dev bit map failed %d", int(st));
    return st;
}

uint32_t write_bitmap(REP_CONTROL_BLOCK *p, Bitmap &bm) {
    uint32_t st = TLERepWrite(p->hAttach, TLEDevBitmapBlock(p), bm.b.get(), TLE_DEV_BITMAP_BYTES);
    if (st) TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Write dev bit map failed %d", int(st));
    return st;
}

// First fit of n record blocks; -1 (traced) when there is no room.
int find_bits(const Bitmap &bm, uint64_t n) {
    // The size is compared in 64 bits before it is narrowed, so a run longer than the map gives -1
    // without a search.
    int bit =
        n <= TLE_DEV_BITMAP_BITS ? LocateEmptyAreaInBitMap(bm.b.get(), uint32_t(n), TLE_DEV_BITMAP_BITS) : -1;
    if (bit < 0)
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: !!!!! Critical Error!!!! Not enough space in repository");
    return bit;
}

// The bit of the record starting at block first; -1 when it is not in the device area.
int64_t bit_of(const REP_CONTROL_BLOCK *p, uint32_t first) {
    // One bit stands for one block of the device area, so a record that starts 5 blocks after the
    // base has bit 5.
    uint64_t base = TLEDevRecordBlock(p, 0);
    if (first < base || first - base >= TLE_DEV_BITMAP_BITS) return -1;
    return int64_t(first - base);
}

// Clears the bits of the entry at idx; 103 for an entry outside the device area.
uint32_t clear_entry_bits(REP_CONTROL_BLOCK *p, const REP_DEV_LOC &e, uint32_t nbits) {
    int64_t bit = bit_of(p, e.ulFirstBlock);
    if (bit < 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: VID %d: record block %u outside the device area",
                    int(e.VID), e.ulFirstBlock);
        return TLE_ST_INVALID;
    }
    return ClearBitsInDevInfoBitMap(p, uint32_t(bit), nbits);
}

// Traces, logs and hands st back, so that a caller can report and return in one statement. msg
// needs exactly one %d.
uint32_t write_failed(const char *msg, uint32_t st) {
    TLEDebugMsg(__FILE__, __LINE__, msg, int(st));
    Log('E', 40087, "Write to repository failed", " ");
    return st;
}

// Undoes an addition whose bits are on disk: the entry goes (when it was inserted) and the bits are
// cleared again.
void undo_addition(REP_CONTROL_BLOCK *p, int inserted_at, uint32_t n, uint32_t bit, uint32_t nbits) {
    // n counts the inserted entry too. A device that was only appended needs no removal, since it
    // lies past ulTotalDevices once the count is lowered or was never raised.
    if (inserted_at >= 0) remove_entry(p, uint32_t(inserted_at), n);
    if (uint32_t st = ClearBitsInDevInfoBitMap(p, bit, nbits))
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: bits %u+%u of a failed addition stay set (%d)", bit,
                    nbits, int(st));
}

}  // namespace

// ---- Adding
// -------------------------------------------------------------------------------------------------

uint32_t Rep_AddVLib(REP_CONTROL_BLOCK *pRep, VIRTUAL_LIBRARY *pLib) {
    if (!pRep || !pLib) return TLE_ST_INVALID;
    if (uint32_t st = may_add(pRep, pLib->VID, "TLE_ERROR: Library %d already exists in repository"))
        return st;
    if (pLib->iNoSlots < 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Library %d has %d slots", int(pLib->VID), pLib->iNoSlots);
        return TLE_ST_INVALID;
    }
    // Two blocks for the library record and one for each slot, in a single run: a library with 10
    // slots takes 12 bits, and slot 3 is at the first block + 5.
    uint64_t nbits = uint64_t(pLib->iNoSlots) + 2;
    Bitmap bm;
    if (uint32_t st = read_bitmap(pRep, bm)) return st;
    int bit = find_bits(bm, nbits);
    if (bit < 0) return 118;
    uint8_t rec[TLE_IMG_LIB_REC];
    int part = 0;
    // part only chooses the trace text; the encoder's own result is returned.
    if (int rc = TLEEncodeVirtualLibrary(pLib, rec, &part)) {
        TLEDebugMsg(__FILE__, __LINE__,
                    part == TLE_KEYPART_KEY ? "TLE_ERROR: Error in encrypting vlib key. ret=%d"
                                            : "TLE_ERROR: Error in encrypting vlib key name. ret=%d",
                    rc);
        return uint32_t(rc);
    }
    uint64_t block = TLEDevRecordBlock(pRep, uint32_t(bit));
    TLEDebugMsg(__FILE__, __LINE__, "Writing Lib Info at Block %d", int(block));
    // The records are written before the bitmap, so a failure up to the bitmap write leaves these
    // blocks free on disk and needs no undoing.
    if (uint32_t st = TLERepWrite(pRep->hAttach, block, rec, sizeof rec)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Write Lib Info failed %d", int(st));
        return st;
    }
    REP_DEV_LOC e = make_entry(DEV_VLIB, pLib->VID, uint32_t(block), 2, true);
    if (pLib->iNoSlots > 0) {
        TLEDebugMsg(__FILE__, __LINE__, "Writing Slot Info Starting at %d, till %d", int(block + 2),
                    int(block + 1 + uint64_t(pLib->iNoSlots)));
        std::unique_ptr<uint8_t[]> slots(new (std::nothrow) uint8_t[kSlotBatch * TLE_IMG_SLOT_REC]);
        if (!slots) return TLE_ST_NO_MEMORY;
        // An empty slot record: its number, then zeros.
        for (uint32_t k = 0; k < uint32_t(pLib->iNoSlots);) {
            // Full batches and then the rest: 300 slots are written as 128, 128 and 44.
            uint32_t n = std::min(kSlotBatch, uint32_t(pLib->iNoSlots) - k);
            memset(slots.get(), 0, n * TLE_IMG_SLOT_REC);
            for (uint32_t i = 0; i < n; ++i) store_le32(slots.get() + i * TLE_IMG_SLOT_REC, k + i);
            if (uint32_t st = TLERepWrite(pRep->hAttach, block + 2 + k, slots.get(), n * TLE_IMG_SLOT_REC)) {
                TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Write Slot Info failed %d", int(st));
                return st;
            }
            k += n;
        }
    }
    SetUsedBitsInBitMap(bm.b.get(), uint32_t(bit), uint32_t(nbits));
    if (uint32_t st = write_bitmap(pRep, bm)) return st;
    // The entry goes one place past the counted ones. ulTotalDevices is not raised and the control
    // block is not written here, unlike in Rep_AddPhysLib, so entry_index does not find the
    // library until the count goes up.
    pRep->DevLoc[pRep->ulTotalDevices] = e;
    return 0;
}

// Adds a drive record of one block. With pLib the library must already have a DEV_VLIB entry in
// this table, and the drive's entry goes behind the library's other drives; with a null pLib the
// drive stands alone at the end of the table. As in Rep_AddVLib, the count is not raised here.
uint32_t Rep_AddVDrive(REP_CONTROL_BLOCK *pRep, VIRTUAL_LIBRARY *pLib, VIRTUAL_TAPE_DRIVE *pDrive) {
    if (!pRep || !pDrive) return TLE_ST_INVALID;
    if (uint32_t st = may_add(pRep, pDrive->VID, "TLE_ERROR: Drive %d already exists in repository"))
        return st;
    int lib = -1;
    if (pLib) {
        lib = entry_index(pRep, pLib->VID);
        if (lib < 0 || pRep->DevLoc[lib].uiDevType != DEV_VLIB) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Entry for VLIB %d could not be located in DevLoc",
                        int(pLib->VID));
            return TLE_ST_INVALID;
        }
    }
    Bitmap bm;
    if (uint32_t st = read_bitmap(pRep, bm)) return st;
    int bit = find_bits(bm, 1);
    if (bit < 0) return 118;
    TLEDebugMsg(__FILE__, __LINE__, "Unused entry for drive located at %d", bit);
    uint8_t rec[TLE_IMG_DRIVE_REC];
    TLEEncodeVirtualDrive(pDrive, nullptr, rec);
    uint64_t block = TLEDevRecordBlock(pRep, uint32_t(bit));
    TLEDebugMsg(__FILE__, __LINE__, "Writing Drive Info at Block %d", int(block));
    if (uint32_t st = TLERepWrite(pRep->hAttach, block, rec, sizeof rec)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Write Drive Info failed %d", int(st));
        return st;
    }
    SetUsedBitsInBitMap(bm.b.get(), uint32_t(bit), 1);
    // From here on the bit is claimed on disk, so a later failure has to go through undo_addition.
    if (uint32_t st = write_bitmap(pRep, bm)) return st;
    TLEDebugMsg(__FILE__, __LINE__, "Writing dev info written at loc %d, bytes written %d", bit,
                int(TLE_DEV_BITMAP_BYTES));
    REP_DEV_LOC e = make_entry(pLib ? DEV_VDRIVE_LIB : DEV_VDRIVE_SA, pDrive->VID, uint32_t(block), 1, true);
    if (!pLib) {
        pRep->DevLoc[pRep->ulTotalDevices] = e;
        return 0;
    }
    // Entries from this index on move up by one, so an index or pointer into that part of DevLoc
    // taken earlier no longer fits. The library's own entry lies before it and keeps its place.
    uint32_t at = after_drives(pRep, uint32_t(lib), DEV_VDRIVE_LIB);
    TLEDebugMsg(__FILE__, __LINE__, "Inserting Drive entry at loc %d", int(at));
    insert_entry(pRep, at, pRep->ulTotalDevices, e);
    if (uint32_t st = Rep_UpdateLibInfo(pLib)) {
        // The count was not raised, so the table in use is one longer than ulTotalDevices: with 7
        // devices, n is 8.
        undo_addition(pRep, int(at), pRep->ulTotalDevices + 1, uint32_t(bit), 1);
        return st;
    }
    return 0;
}

// Adds a physical library, whose record takes two blocks and has no slot records behind it. Unlike
// the virtual additions, it raises the count and writes the control block itself. The version is
// set in the caller's block even when the addition is then refused.
uint32_t Rep_AddPhysLib(REP_CONTROL_BLOCK *pRep, _LCB *hLib) {
    if (!pRep || !hLib) return TLE_ST_INVALID;
    hLib->uiRepVersion = TLE_REP_VERSION;
    if (uint32_t st = may_add(pRep, hLib->VID, "TLE_ERROR: Physical Library %d already exists in repository"))
        return st;
    Bitmap bm;
    if (uint32_t st = read_bitmap(pRep, bm)) return st;
    int bit = find_bits(bm, 2);
    if (bit < 0) return 118;
    uint8_t rec[TLE_IMG_LCB_REC];
    TLEEncodeLCB(hLib, rec);
    uint64_t block = TLEDevRecordBlock(pRep, uint32_t(bit));
    TLEDebugMsg(__FILE__, __LINE__, "Writing Phys Lib Info at Block %d", int(block));
    if (uint32_t st = TLERepWrite(pRep->hAttach, block, rec, sizeof rec)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Write Phys Lib Info failed %d", int(st));
        return st;
    }
    SetUsedBitsInBitMap(bm.b.get(), uint32_t(bit), 2);
    if (uint32_t st = write_bitmap(pRep, bm)) return st;
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Writing phylib %d info block to loc %lld", int(hLib->VID),
                (long long)block);
    // Libraries behind a library manager have no virtual device.
    bool guid = hLib->iLibType != 4 && hLib->iLibType != 5;
    pRep->DevLoc[pRep->ulTotalDevices] = make_entry(DEV_PLIB, hLib->VID, uint32_t(block), 2, guid);
    // The count goes up before WriteRepository, which gets only pRep and so takes the new total
    // from it.
    pRep->ulTotalDevices++;
    if (uint32_t st = WriteRepository(pRep)) {
        // Lowering the count is enough to drop the appended entry, hence -1 for the index; the two
        // bits still have to be cleared on disk.
        pRep->ulTotalDevices--;
        undo_addition(pRep, -1, 0, uint32_t(bit), 2);
        return st;
    }
    return 0;
}

// Works like Rep_AddVDrive, but for physical drives, and also raises the count and writes the
// control block. A given hLib must have a DEV_PLIB entry in this table.
uint32_t Rep_AddPhysDrive(REP_CONTROL_BLOCK *pRep, _LCB *hLib, _DCB *hDrive) {
    if (!pRep || !hDrive) return TLE_ST_INVALID;
    hDrive->uiRepVersion = TLE_REP_VERSION;
    if (uint32_t st = may_add(pRep, hDrive->VID, "TLE_ERROR: Physical drive %d already exists in repository"))
        return st;
    int lib = -1;
    if (hLib) {
        lib = entry_index(pRep, hLib->VID);
        if (lib < 0 || pRep->DevLoc[lib].uiDevType != DEV_PLIB) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Entry for PLIB %d could not be located in DevLoc",
                        int(hLib->VID));
            return TLE_ST_INVALID;
        }
    }
    Bitmap bm;
    if (uint32_t st = read_bitmap(pRep, bm)) return st;
    int bit = find_bits(bm, 1);
    if (bit < 0) return 118;
    TLEDebugMsg(__FILE__, __LINE__, "Unused entry for phys drive located at %d", bit);
    uint8_t rec[TLE_IMG_DCB_REC];
    TLEEncodeDCB(hDrive, rec);
    uint64_t block = TLEDevRecordBlock(pRep, uint32_t(bit));
    if (uint32_t st = TLERepWrite(pRep->hAttach, block, rec, sizeof rec)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Write Phys Drive Info failed %d", int(st));
        return st;
    }
    SetUsedBitsInBitMap(bm.b.get(), uint32_t(bit), 1);
    if (uint32_t st = write_bitmap(pRep, bm)) return st;
    REP_DEV_LOC e = make_entry(hLib ? DEV_PDRIVE_LIB : DEV_PDRIVE_SA, hDrive->VID, uint32_t(block), 1, true);
    int at = -1;
    if (hLib) {
        at = int(after_drives(pRep, uint32_t(lib), DEV_PDRIVE_LIB));
        insert_entry(pRep, uint32_t(at), pRep->ulTotalDevices, e);
        // The count is still the old one here, so the undo passes it plus one.
        if (uint32_t st = Rep_UpdatePLibInfo(hLib)) {
            undo_addition(pRep, at, pRep->ulTotalDevices + 1, uint32_t(bit), 1);
            return st;
        }
    } else {
        pRep->DevLoc[pRep->ulTotalDevices] = e;
    }
    pRep->ulTotalDevices++;
    if (uint32_t st = WriteRepository(pRep)) {
        pRep->ulTotalDevices--;
        // The count has just been lowered again, so plus one covers the inserted entry: from 7
        // devices it went to 8 and back to 7, and n is 8. For a drive without a library, at is -1
        // and only the bit is cleared.
        undo_addition(pRep, at, pRep->ulTotalDevices + 1, uint32_t(bit), 1);
        return st;
    }
    return 0;
}

// ---- Rewriting
// -----------------------------------------------------------------------------------------------

namespace {

// Finds the repository and table entry that hold VID. The update functions use both pointers only
// after a zero result.
uint32_t locate(VIRTUAL_ID VID, REP_CONTROL_BLOCK **ppRep, REP_DEV_LOC **ppLoc) {
    uint32_t st = LocateRepository(ppRep, ppLoc, VID);
    if (st) TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: LocateRepository Failed %d", int(st));
    return st;
}

}  // namespace

// Overwrites only the library record at the start of its run; the slot records from ulFirstBlock +
// 2 on are untouched.
uint32_t Rep_UpdateLibInfo(PVIRTUAL_LIBRARY pLib) {
    if (!pLib) return TLE_ST_INVALID;
    REP_CONTROL_BLOCK *pRep = nullptr;
    REP_DEV_LOC *loc = nullptr;
    if (uint32_t st = locate(pLib->VID, &pRep, &loc)) return st;
    uint8_t rec[TLE_IMG_LIB_REC];
    int part = 0;
    if (int rc = TLEEncodeVirtualLibrary(pLib, rec, &part)) {
        TLEDebugMsg(__FILE__, __LINE__,
                    part == TLE_KEYPART_KEY ? "TLE_ERROR: Error in encrypting vlib key. ret=%d"
                                            : "TLE_ERROR: Error in encrypting vlib key name. ret=%d",
                    rc);
        return uint32_t(rc);
    }
    if (uint32_t st = TLERepWrite(pRep->hAttach, loc->ulFirstBlock, rec, sizeof rec))
        return write_failed("TLE_ERROR: UpdateLibInfo Failed %d", st);
    return 0;
}

// Rewrites the record of one slot. Status 1 counts as full; in any other state the slot's VID is
// reset. That VID is changed in the caller's slot first, so it stays changed even when the lookup,
// the encoding or the write fails.
uint32_t Rep_UpdateSlotInfo(PVIRTUAL_LIBRARY pLib, PSLOT pSlot) {
    if (!pLib || !pSlot) return TLE_ST_INVALID;
    bool full = pSlot->iSlotStatus == 1;
    if (!full)
        pSlot->VID = TLE_NO_VID;
    else if (pSlot->pVirtualTape)
        pSlot->VID = pSlot->pVirtualTape->VID;
    REP_CONTROL_BLOCK *pRep = nullptr;
    REP_DEV_LOC *loc = nullptr;
    if (uint32_t st = locate(pLib->VID, &pRep, &loc)) return st;
    // A number outside 0 to iNoSlots - 1 would address a block beyond this library's run, which
    // may belong to another device's record.
    if (pSlot->iSlotNumber < 0 || pSlot->iSlotNumber >= pLib->iNoSlots) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Slot %d outside library %d", pSlot->iSlotNumber,
                    int(pLib->VID));
        return TLE_ST_INVALID;
    }
    uint8_t guid[16] = {};
    if (full) {
        // A failed GUID read is traced but not fatal: the slot is still written, with zeros for
        // the GUID.
        if (brevan_vdev_get_guid(pSlot->VID, guid) != 0) {
            memset(guid, 0, sizeof guid);
            TLEDebugMsg(__FILE__, __LINE__, "!!! UpdateTape: Get GUID failed for Tape %d", int(pSlot->VID));
        } else {
            TLEDebugMsg(__FILE__, __LINE__, "Update Slot:Slot FULL- %d", int(pSlot->VID));
            TLEHexDump("GUID", guid, sizeof guid);
        }
    }
    uint8_t rec[TLE_IMG_SLOT_REC];
    int part = 0;
    // The tape is passed on for a full slot only, so a pointer left in an emptied slot does not
    // reach the record.
    if (int rc = TLEEncodeSlotRecord(pSlot, guid, full ? pSlot->pVirtualTape : nullptr, rec, &part)) {
        TLEDebugMsg(__FILE__, __LINE__,
                    part == TLE_KEYPART_KEY ? "TLE_ERROR: Error in encrypting vtape repo key. ret=%d"
                                            : "TLE_ERROR: Error in encrypting vtape repo key name. ret=%d",
                    rc);
        return uint32_t(rc);
    }
    // Slot records begin after the library's two blocks: with ulFirstBlock 1000, slot 3 is at
    // block 1005.
    uint64_t block = uint64_t(loc->ulFirstBlock) + 2 + uint32_t(pSlot->iSlotNumber);
    if (uint32_t st = TLERepWrite(pRep->hAttach, block, rec, sizeof rec))
        return write_failed("TLE_ERROR: UpdateSlotInfo Failed %d", st);
    return 0;
}

namespace {

// The tape part of a stored drive record. It is kept in memory so that Rep_UpdateDriveInfo can
// write it back while the drive itself does not have the tape loaded.
struct HeldTape {
    int32_t iDriveStatus, iSrcEleAddr;
    VIRTUAL_ID TapeVID;
    uint8_t bStubTapeInDrive;
    char sBarCode[TLE_BARCODE_LEN];
    uint8_t guid[16];
};
// Guards g_held. The entry is copied out under the lock, so the lock is not held during disk
// writes.
std::mutex g_held_mu;
std::map<VIRTUAL_ID, HeldTape> g_held;  // by drive VID

}  // namespace

// Remembers the tape fields of the stored record under the drive's VID and replaces an earlier
// hold for it. A null tapeGuid leaves the held GUID zero.
void TLEHoldDriveTape(const VIRTUAL_TAPE_DRIVE *stored, const uint8_t *tapeGuid) {
    HeldTape h{};
    h.iDriveStatus = stored->iDriveStatus;
    h.iSrcEleAddr = stored->iSrcEleAddr;
    h.TapeVID = stored->TapeVID;
    h.bStubTapeInDrive = stored->bStubTapeInDrive;
    memcpy(h.sBarCode, stored->sBarCode, sizeof h.sBarCode);
    if (tapeGuid) memcpy(h.guid, tapeGuid, sizeof h.guid);
    std::lock_guard<std::mutex> g(g_held_mu);
    g_held[stored->VID] = h;
}

// Releasing a drive that has no hold does nothing.
void TLEReleaseDriveTape(VIRTUAL_ID DriveVID) {
    std::lock_guard<std::mutex> g(g_held_mu);
    g_held.erase(DriveVID);
}

// Gives the VID of the held tape, or 0 when the drive has no hold.
VIRTUAL_ID TLEHeldDriveTape(VIRTUAL_ID DriveVID) {
    std::lock_guard<std::mutex> g(g_held_mu);
    auto it = g_held.find(DriveVID);
    return it == g_held.end() ? 0 : it->second.TapeVID;
}

// Rewrites a drive's record in one of two ways. At status 1 with a held tape, the record keeps
// that tape; otherwise the drive is written as it stands, with a tape GUID only at status 2.
uint32_t Rep_UpdateDriveInfo(PVIRTUAL_TAPE_DRIVE pDrive) {
    if (!pDrive) return TLE_ST_INVALID;
    REP_CONTROL_BLOCK *pRep = nullptr;
    REP_DEV_LOC *loc = nullptr;
    if (uint32_t st = locate(pDrive->VID, &pRep, &loc)) return st;
    if (pDrive->iDriveStatus == 1) {
        HeldTape h{};
        bool held = false;
        {
            std::lock_guard<std::mutex> g(g_held_mu);
            auto it = g_held.find(pDrive->VID);
            if (it != g_held.end()) {
                h = it->second;
                held = true;
            }
        }
        if (held) {
            // The drive's settings as they are now, its tape as the record held it.
            auto copy = std::make_unique<VIRTUAL_TAPE_DRIVE>(*pDrive);
            // These fields go into a copy, so the live drive keeps its status 1 and its own tape
            // fields while the record on disk still names the held tape.
            copy->iDriveStatus = h.iDriveStatus;
            copy->iSrcEleAddr = h.iSrcEleAddr;
            copy->TapeVID = h.TapeVID;
            copy->bStubTapeInDrive = h.bStubTapeInDrive;
            memcpy(copy->sBarCode, h.sBarCode, sizeof copy->sBarCode);
            uint8_t rec[TLE_IMG_DRIVE_REC];
            TLEEncodeVirtualDrive(copy.get(), h.guid, rec);
            TLEDebugMsg(__FILE__, __LINE__, "Update Drive: Drive %d keeps tape %d it could not load", int(pDrive->VID),
                        int(h.TapeVID));
            if (uint32_t st = TLERepWrite(pRep->hAttach, loc->ulFirstBlock, rec, sizeof rec))
                return write_failed("TLE_ERROR: UpdateDriveInfo Failed %d", st);
            return 0;
        }
    } else {
        // Any status other than 1 ends the hold, even if the write below fails; a later update at
        // status 1 then writes the drive's own fields.
        TLEReleaseDriveTape(pDrive->VID);
    }
    uint8_t guid[16] = {};
    if (pDrive->iDriveStatus == 2) {
        // A loaded tape object overrules the drive's TapeVID, and the new value stays in the
        // caller's drive.
        if (pDrive->pVirtualTape) pDrive->TapeVID = pDrive->pVirtualTape->VID;
        if (brevan_vdev_get_guid(pDrive->TapeVID, guid) != 0) {
            memset(guid, 0, sizeof guid);
            // A tape with bDirectAccess set gets no trace when its GUID cannot be read; its record
            // is written with zeros all the same.
            if (!pDrive->pVirtualTape || !pDrive->pVirtualTape->bDirectAccess)
                TLEDebugMsg(__FILE__, __LINE__, "!!! UpdateDrive: Get GUID failed for Tape %d",
                            int(pDrive->TapeVID));
        } else {
            TLEDebugMsg(__FILE__, __LINE__, "Update Drive: Drive Loaded - %d", int(pDrive->TapeVID));
            TLEHexDump("GUID", guid, sizeof guid);
        }
    }
    uint8_t rec[TLE_IMG_DRIVE_REC];
    TLEEncodeVirtualDrive(pDrive, guid, rec);
    if (uint32_t st = TLERepWrite(pRep->hAttach, loc->ulFirstBlock, rec, sizeof rec))
        return write_failed("TLE_ERROR: UpdateDriveInfo Failed %d", st);
    return 0;
}

// Overwrites the physical library's record in place. The encoder reports no errors, so only the
// lookup and the write can fail.
uint32_t Rep_UpdatePLibInfo(_LCB *hLib) {
    if (!hLib) return TLE_ST_INVALID;
    REP_CONTROL_BLOCK *pRep = nullptr;
    REP_DEV_LOC *loc = nullptr;
    if (uint32_t st = locate(hLib->VID, &pRep, &loc)) return st;
    uint8_t rec[TLE_IMG_LCB_REC];
    TLEEncodeLCB(hLib, rec);
    if (uint32_t st = TLERepWrite(pRep->hAttach, loc->ulFirstBlock, rec, sizeof rec))
        return write_failed("TLE_ERROR: UpdatePhysLibInfo Failed %d", st);
    return 0;
}

// ---- Removing
// ------------------------------------------------------------------------------------------------

namespace {

// Clears the bits of the device's entry and removes the entry; *pIdx (may be null) is where it was.
// 103 when the device has no entry.
uint32_t drop_entry(REP_CONTROL_BLOCK *p, VIRTUAL_ID VID, uint32_t nbits, const char *kind,
                    int *pIdx = nullptr) {
    int idx = entry_index(p, VID);
    if (idx < 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Entry for %s %d could not be located in DevLoc", kind,
                    int(VID));
        return TLE_ST_INVALID;
    }
    // The bits are cleared first, so when that fails the entry is still in the table and the
    // device can still be found.
    if (uint32_t st = clear_entry_bits(p, p->DevLoc[idx], nbits)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: ClearBitsInDevInfo failed %d", int(st));
        return st;
    }
    // ulTotalDevices stays as it is, so the last place is still counted until the count is
    // lowered.
    remove_entry(p, uint32_t(idx), p->ulTotalDevices);
    if (pIdx) *pIdx = idx;
    return 0;
}

}  // namespace

// Clears the bit and the table entry only; unlike Rep_DelPDrive, it neither lowers the count nor
// writes the control block.
uint32_t Rep_DelVDrive(REP_CONTROL_BLOCK *pRep, VIRTUAL_TAPE_DRIVE *pDrive) {
    if (!pRep || !pDrive) return TLE_ST_INVALID;
    return drop_entry(pRep, pDrive->VID, 1, "VDrive");
}

// Removes the drives first and the library last. An error stops the run with the library's entry
// still there, but drives already taken out are not put back.
uint32_t Rep_DelVLib(REP_CONTROL_BLOCK *pRep, VIRTUAL_LIBRARY *pLib) {
    if (!pRep || !pLib) return TLE_ST_INVALID;
    for (int i = 0; pLib->pDrives && i < pLib->iDrivesInLib && i < TLE_LIB_MAX_DRIVES; ++i) {
        if (!pLib->pDrives[i]) continue;
        if (uint32_t st = Rep_DelVDrive(pRep, pLib->pDrives[i])) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: RepDelDrive failed %d", int(st));
            return st;
        }
    }
    // iNoSlots must still be the count the run was allocated with, as it decides how many bits are
    // cleared: 10 slots clear 12. A negative count is taken as 0.
    return drop_entry(pRep, pLib->VID, uint32_t(std::max(pLib->iNoSlots, 0)) + 2, "VLIB");
}

// The count is lowered before WriteRepository so that the stale last place is not counted in what
// is written.
uint32_t Rep_DelPDrive(REP_CONTROL_BLOCK *pRep, _DCB *hDrive) {
    if (!pRep || !hDrive) return TLE_ST_INVALID;
    if (uint32_t st = drop_entry(pRep, hDrive->VID, 1, "PDrive")) return st;
    pRep->ulTotalDevices--;
    return WriteRepository(pRep);
}

// Removes the listed drives one by one, each with its own repository write, then the library, and
// then drive entries that still stand behind it.
uint32_t Rep_DelPLib(REP_CONTROL_BLOCK *pRep, _LCB *hLib) {
    if (!pRep || !hLib) return TLE_ST_INVALID;
    for (int i = 0; hLib->pDrives && i < hLib->iDrivesInLib && i < TLE_PLIB_MAX_DRIVES; ++i) {
        if (!hLib->pDrives[i]) continue;
        if (uint32_t st = Rep_DelPDrive(pRep, hLib->pDrives[i])) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: RepPhysDelDrive failed %d", int(st));
            return st;
        }
    }
    int idx = 0;
    if (uint32_t st = drop_entry(pRep, hLib->VID, 2, "PLIB", &idx)) return st;
    // Must come before the loop below, which would otherwise count the stale last place as an
    // entry.
    pRep->ulTotalDevices--;
    // Drive records the library's table no longer lists: their entries and bits go too.
    uint32_t st = 0;
    // idx stays fixed because each removal moves the next entry into it. With the library at 3 and
    // leftover drives at 4 and 5, they move to 3 and 4, and both are removed from place 3.
    while (uint32_t(idx) < pRep->ulTotalDevices && pRep->DevLoc[idx].uiDevType == DEV_PDRIVE_LIB) {
        VIRTUAL_ID vid = pRep->DevLoc[idx].VID;
        if ((st = drop_entry(pRep, vid, 1, "PDrive")) != 0) break;
        TLEDebugMsg(__FILE__, __LINE__, "Removed drive entry %d left behind by PLIB %d", int(vid),
                    int(hLib->VID));
        pRep->ulTotalDevices--;
    }
    // Written even after a failed removal, so that the entries already dropped are recorded; the
    // earlier error wins over the result of this write.
    uint32_t wst = WriteRepository(pRep);
    return st ? st : wst;
}

// ---- Growing a library
// -------------------------------------------------------------------------------------------------

uint32_t Rep_GrowVLib(REP_CONTROL_BLOCK *pRep, VIRTUAL_LIBRARY *pLib, int32_t iNewSlots) {
    // Moves the library's records to a new, longer run. Shrinking is refused, while an equal count
    // is accepted and moves the run too. pLib keeps its old iNoSlots on return, even after
    // success.
    if (!pRep || !pLib || iNewSlots < pLib->iNoSlots) return TLE_ST_INVALID;
    const int idx = entry_index(pRep, pLib->VID);
    if (idx < 0 || pRep->DevLoc[idx].uiDevType != DEV_VLIB) return TLE_ST_INVALID;
    // A copy, since the table entry changes below and the old values are needed both for going
    // back and for freeing the old run.
    const REP_DEV_LOC old = pRep->DevLoc[idx];
    const int64_t old_bit = bit_of(pRep, old.ulFirstBlock);
    if (old_bit < 0) return TLE_ST_INVALID;
    const uint32_t old_slots = uint32_t(pLib->iNoSlots), new_slots = uint32_t(iNewSlots);
    const uint64_t nbits = uint64_t(new_slots) + 2;

    // 1. The new run, first fit.
    Bitmap bm;
    if (uint32_t st = read_bitmap(pRep, bm)) return st;
    // The old run is still marked as used, so the new one cannot overlap it. Growing from 10 to 20
    // slots therefore needs 22 free blocks in a row besides the 12 in use.
    int bit = find_bits(bm, nbits);
    if (bit < 0) return 118;
    const uint64_t first = TLEDevRecordBlock(pRep, uint32_t(bit));

    // 2. The library record with its new count, the old slot records block for block, empty ones.
    uint8_t rec[TLE_IMG_LIB_REC];
    int part = 0;
    // The encoder takes the count from pLib, so the new one is set just for this call and put back
    // before rc is tested, which keeps it right on each way out.
    pLib->iNoSlots = iNewSlots;
    int rc = TLEEncodeVirtualLibrary(pLib, rec, &part);
    pLib->iNoSlots = int32_t(old_slots);
    if (rc) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Error in encrypting vlib key. ret=%d", rc);
        return uint32_t(rc);
    }
    if (uint32_t st = TLERepWrite(pRep->hAttach, first, rec, sizeof rec))
        return write_failed("TLE_ERROR: Write Lib Info failed %d", st);
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kSlotBatch * TLE_IMG_SLOT_REC]);
    if (!buf) return TLE_ST_NO_MEMORY;
    for (uint32_t k = 0; k < new_slots;) {
        // A batch does not cross from old to new slots. Growing from 100 to 300 slots copies 100
        // records, then writes 128 and 72 empty ones.
        uint32_t n = std::min(kSlotBatch, (k < old_slots ? old_slots : new_slots) - k);
        if (k < old_slots) {
            // The old records are copied as stored, without decoding, so their contents reach the
            // new run unchanged.
            if (uint32_t st = TLERepRead(pRep->hAttach, uint64_t(old.ulFirstBlock) + 2 + k, buf.get(),
                                         n * TLE_IMG_SLOT_REC)) {
                TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Read Slot Info failed %d", int(st));
                return st;
            }
        } else {
            memset(buf.get(), 0, n * TLE_IMG_SLOT_REC);
            for (uint32_t i = 0; i < n; ++i) store_le32(buf.get() + i * TLE_IMG_SLOT_REC, k + i);
        }
        if (uint32_t st = TLERepWrite(pRep->hAttach, first + 2 + k, buf.get(), n * TLE_IMG_SLOT_REC))
            return write_failed("TLE_ERROR: Write Slot Info failed %d", st);
        k += n;
    }

    // 3. Claim the run, switch the table entry to it, then free the old run.
    SetUsedBitsInBitMap(bm.b.get(), uint32_t(bit), uint32_t(nbits));
    // The new run is claimed on disk before the table points to it. Up to this point a failure
    // leaves the table on the old records, which have not been touched.
    if (uint32_t st = write_bitmap(pRep, bm)) return st;
    pRep->DevLoc[idx].ulFirstBlock = uint32_t(first);
    if (uint32_t st = WriteRepository(pRep)) {
        // The entry returns to the old run, then the new run's bits are cleared in the same
        // in-memory map and written back.
        pRep->DevLoc[idx] = old;
        ClearUsedBitsInBitMap(bm.b.get(), uint32_t(bit), uint32_t(nbits));
        if (uint32_t st2 = write_bitmap(pRep, bm))
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: bits %d+%d of library %d stay set (%d)", bit, int(nbits),
                        int(pLib->VID), int(st2));
        return st;
    }
    // Freed last, as the old records must stay allocated until the control block with the new
    // location is written. A failure here is only traced and the result is still 0, because the
    // library already works from its new run.
    ClearUsedBitsInBitMap(bm.b.get(), uint32_t(old_bit), old_slots + 2);
    if (uint32_t st = write_bitmap(pRep, bm))
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: old records of library %d at block %u stay allocated (%d)",
                    int(pLib->VID), old.ulFirstBlock, int(st));
    TLEDebugMsg(__FILE__, __LINE__, "Library %d records moved from block %u to %d", int(pLib->VID),
                old.ulFirstBlock, int(first));
    return 0;
}
