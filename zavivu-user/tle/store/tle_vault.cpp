// The vault: load at attach, entries on disk and in memory, lookups, the vault lock.
#include "tle_vault.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "bv_byteorder.h"
#include "tle_log.h"
#include "tle_phys.h"
#include "tle_phys_records.h"
#include "tle_repimage.h"
#include "tle_repio.h"
#include "tle_repository.h"
#include "tle_status.h"
#include "tle_store_hooks.h"

namespace {

// Guards the in-memory vault lists and counts, and the read-change-write of a vault's disk area
// made while adding or deleting a tape. It is a default mutex, not a recursive one, so a thread
// already holding it must not call a function here that takes it, such as CopyVaultEntry or
// CleanupVault.
pthread_mutex_t gVaultAccess = PTHREAD_MUTEX_INITIALIZER;

constexpr uint32_t kVaultBitmapBytes = 8192;
// One bit per entry: 8192 bytes * 8 gives indexes 0 to 65535.
constexpr uint32_t kVaultEntries = kVaultBitmapBytes * 8;  // 65536

// The link points at the next node's List member, so this cast, like the one in next_ve, holds
// only while List is the first member of the struct.
REP_CONTROL_BLOCK *next_rep(REP_CONTROL_BLOCK *p) {
    return reinterpret_cast<REP_CONTROL_BLOCK *>(p->List.next);
}
VAULT_ENTRY *next_ve(VAULT_ENTRY *e) {
    return reinterpret_cast<VAULT_ENTRY *>(e->List.next);
}

// Returns a pointer into the live list, not a copy. It takes no lock itself, so the entry stays
// valid only while the caller keeps the vault lock.
VAULT_ENTRY *find_in(REP_CONTROL_BLOCK *p, VIRTUAL_ID VID) {
    if (!p->pVault) return nullptr;
    for (VAULT_ENTRY *e = p->pVault->pTapeList; e; e = next_ve(e))
        if (e->VID == VID) return e;
    return nullptr;
}

// Any vault, repositories without one skipped.
VAULT_ENTRY *find_any(VIRTUAL_ID VID, REP_CONTROL_BLOCK **ppRep) {
    for (REP_CONTROL_BLOCK *p = gpRepository; p; p = next_rep(p)) {
        if (VAULT_ENTRY *e = find_in(p, VID)) {
            // ppRep is written only on a match; a caller's value is left alone when the tape is
            // not found.
            if (ppRep) *ppRep = p;
            return e;
        }
    }
    return nullptr;
}

// Block number of entry loc: the control block comes first, then the 16 bitmap blocks, then one
// block number per entry. With first 1000, vcb_blocks 1 and loc 5 the result is 1000 + 1 + 16 + 5
// = 1022. Widening first to 64 bits keeps the sum from wrapping.
uint64_t entry_block(uint32_t first, uint32_t vcb_blocks, uint32_t loc) {
    return uint64_t(first) + vcb_blocks + 16 + loc;
}

// The bitmap is read and written at first + 1 and entry_block adds a fixed 16, so any other stored
// layout would make those positions wrong.
bool vcb_layout_ok(const VAULT_CONTROL_BLOCK &v) {
    return v.ulVCBBlocks == 1 && v.ulVaultBitMapBlocks == 16;
}

void free_entries(VAULT_CONTROL_BLOCK *v) {
    for (VAULT_ENTRY *e = v->pTapeList; e;) {
        // The link has to be read before the entry holding it is freed.
        VAULT_ENTRY *n = next_ve(e);
        free(e);
        e = n;
    }
    v->pTapeList = nullptr;
}

// The on-disk control block and bitmap of a repository's vault area, read for a change.
struct VaultArea {
    // Block of the control block; the bitmap starts one block after it.
    uint32_t first = 0;
    VAULT_CONTROL_BLOCK vcb{};
    std::unique_ptr<uint8_t[]> bm;
};

// Reads the control block and then the bitmap afresh from disk, so a change does not depend on
// pRep->pVault, which may still be null when the first tape is added. The layout is checked before
// the bitmap is read. On failure the status is returned and the area must not be used; who only
// names the caller in the log.
uint32_t read_area(REP_CONTROL_BLOCK *pRep, VaultArea &a, const char *who) {
    a.first = pRep->ulVVaultFirstBlock;
    uint8_t img[TLE_IMG_VCB];
    if (uint32_t st = TLERepRead(pRep->hAttach, a.first, img, sizeof img)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: %s: Read VCB failed Error - %d", who, int(st));
        return st;
    }
    TLEDecodeVCB(img, &a.vcb);
    if (!vcb_layout_ok(a.vcb)) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: %s: vault control block of repository %d has %u and %u blocks", who,
                    int(pRep->RepVID), a.vcb.ulVCBBlocks, a.vcb.ulVaultBitMapBlocks);
        return TLE_ST_INVALID;
    }
    // The nothrow form turns a failed allocation into a status instead of an exception.
    a.bm.reset(new (std::nothrow) uint8_t[kVaultBitmapBytes]);
    if (!a.bm) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: %s: Memory allocation for Vault BitMap failed", who);
        return TLE_ST_NO_MEMORY;
    }
    if (uint32_t st = TLERepRead(pRep->hAttach, uint64_t(a.first) + 1, a.bm.get(), kVaultBitmapBytes)) {
        TLEDebugMsg(__FILE__, __LINE__, "%s: Read Bit Map Block failed Error - %d", who, int(st));
        return st;
    }
    return 0;
}

uint32_t write_vcb(REP_CONTROL_BLOCK *pRep, const VaultArea &a) {
    uint8_t img[TLE_IMG_VCB];
    TLEEncodeVCB(&a.vcb, img);
    return TLERepWrite(pRep->hAttach, a.first, img, sizeof img);
}

uint32_t write_bitmap(REP_CONTROL_BLOCK *pRep, const VaultArea &a) {
    return TLERepWrite(pRep->hAttach, uint64_t(a.first) + 1, a.bm.get(), kVaultBitmapBytes);
}

// Bits count from the top of each byte: index 10 is byte 1, mask 0x80 >> 2 = 0x20.
bool bit_set(const uint8_t *b, uint32_t i) {
    return b[i >> 3] & (0x80 >> (i & 7));
}

// Clears the entry's bit on disk and counts it out.
uint32_t del_on_disk(REP_CONTROL_BLOCK *pRep, uint32_t loc) {
    // A larger index would reach past the end of the 8192-byte bitmap.
    if (loc >= kVaultEntries) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: DelVaultEntry: entry index %u outside the vault", loc);
        return TLE_ST_INVALID;
    }
    VaultArea a;
    if (uint32_t st = read_area(pRep, a, "Rep_DeleteVaultEntry")) return st;
    TLEDebugMsg(__FILE__, __LINE__, "DelVaultEntry: VCB Read successfully, No Tapes %d, Loc %d",
                int(a.vcb.ulTapesInVault), int(loc));
    // Noted before the bit is cleared, so deleting an entry whose bit is already clear does not
    // lower the count a second time.
    bool was_set = bit_set(a.bm.get(), loc);
    ClearUsedBitsInBitMap(a.bm.get(), loc, 1);
    if (uint32_t st = write_bitmap(pRep, a)) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: !!!! Critical Error: DelVault Entry: WriteBlock failed Error - %d", int(st));
        return st;
    }
    if (was_set && a.vcb.ulTapesInVault) a.vcb.ulTapesInVault--;
    if (uint32_t st = write_vcb(pRep, a)) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: !!!! Critical Error: DelVault Entry: WriteBlock failed Error - %d", int(st));
        // The bitmap is already on disk without the entry while the count still includes it, so
        // the bit is put back to make the two agree again. The result of this write is not looked
        // at; the caller gets the status of the failure that led here.
        if (was_set) {
            SetUsedBitsInBitMap(a.bm.get(), loc, 1);
            write_bitmap(pRep, a);
        }
        return st;
    }
    TLEDebugMsg(__FILE__, __LINE__, "DelVault Entry successful. Tapes in Vault %d",
                int(a.vcb.ulTapesInVault));
    return 0;
}

// Loads the entries of the set bits, at most the stored count; 0 or the failing status.
uint32_t load_entries(int hAttach, uint32_t first, VAULT_CONTROL_BLOCK *v, uint32_t version) {
    std::unique_ptr<uint8_t[]> bm(new (std::nothrow) uint8_t[kVaultBitmapBytes]);
    if (!bm) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: InitVault: Memory allocation for Vault BitMap failed");
        return TLE_ST_NO_MEMORY;
    }
    if (uint32_t st = TLERepRead(hAttach, uint64_t(first) + 1, bm.get(), kVaultBitmapBytes)) {
        TLEDebugMsg(__FILE__, __LINE__, "Init Vault: Read Bit Map Block failed Error - %d", int(st));
        return st;
    }
    uint32_t counted = 0;
    // Stops as soon as as many set bits have been seen as the control block counts. With a count
    // of 2 and bits 0, 3 and 7 set, bit 7 is never read.
    for (uint32_t bit = 0; bit < kVaultEntries && counted < v->ulTapesInVault; ++bit) {
        if (!bit_set(bm.get(), bit)) continue;
        // Counted before the read, so an entry whose block cannot be read still uses up one of the
        // stored count. Such an entry is only logged and left out of the list; the load goes on
        // with the next bit.
        ++counted;
        uint8_t blk[TLE_IMG_VE_REC];
        if (uint32_t st = TLERepRead(hAttach, entry_block(first, v->ulVCBBlocks, bit), blk, sizeof blk)) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Init Vault: Read Vault entry block failed %d",
                        int(st));
            continue;
        }
        auto *e = static_cast<VAULT_ENTRY *>(tle_kmalloc(sizeof(VAULT_ENTRY), 0));
        if (!e) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Alloc mem failed");
            return TLE_ST_NO_MEMORY;
        }
        int part = 0;
        // Unlike a failed read, a failed decode ends the whole load. This entry is not linked yet
        // and is freed here; the ones already linked are freed by InitVault. The part value only
        // selects which message is logged.
        if (int rc = TLEDecodeVaultEntry(blk, e, &part)) {
            TLEDebugMsg(__FILE__, __LINE__,
                        part == TLE_KEYPART_KEY
                            ? "TLE_ERROR: Error in decrypting vault key from repo. ret=%d"
                            : "TLE_ERROR: Error in decrypting vault key name from repo. ret=%d",
                        rc);
            free(e);
            return uint32_t(rc);
        }
        if (e->bIsKeyEncrypted && !TLEKeyIsZero(e->ucKeyBuf))
            TLEDebugMsg(__FILE__, __LINE__, "InitVault: Successfully decrypted key for vvault tape %d",
                        int(e->VID));
        // The bitmap position wins over the recorded one, because later updates and deletes work
        // out their block and bit from uiLocInRep. A wrong value would make them touch another
        // tape's entry. Only the memory copy is corrected here.
        if (e->uiLocInRep != bit) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: InitVault: entry of tape %d found at %u records %u",
                        int(e->VID), bit, e->uiLocInRep);
            e->uiLocInRep = bit;
        }
        // The parent library is dropped in memory only; the entry on disk keeps its value until
        // something writes it again.
        if (version == 1) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: InitVault: Reseting ParentLibVID.....");
            e->ParentLibVID = 0;
        }
        // A pending delayed delete is registered again from the stored delay and job end time, so
        // it carries over a reload of the vault.
        if (e->uiDeleteDelayInDays)
            AddTapeToDelayedDeleteList(e->VID, e->uiDeleteDelayInDays, e->ulJobEndTime);
        ListAddToTail(reinterpret_cast<LIST **>(&v->pTapeList), &e->List);
    }
    return 0;
}

}  // namespace

void LockVault() {
    pthread_mutex_lock(&gVaultAccess);
}

void UnlockVault() {
    pthread_mutex_unlock(&gVaultAccess);
}

// Returns null on failure, after logging it. The caller owns the block and releases it with free,
// as InitVault does on its error paths.
VAULT_CONTROL_BLOCK *AllocVCB() {
    auto *v = static_cast<VAULT_CONTROL_BLOCK *>(tle_kmalloc(sizeof(VAULT_CONTROL_BLOCK), 0));
    if (!v) TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Failed to allocate VCB..");
    return v;
}

// Builds the new vault completely before touching pRepCur->pVault, so a failed load leaves the
// repository's previous vault in place. How the area is treated depends on the version byte of the
// repository header image in pRCBOnDisk.
uint32_t InitVault(int hAttach, uint8_t *pRCBOnDisk, REP_CONTROL_BLOCK *pRepCur) {
    if (!pRCBOnDisk || !pRepCur) return TLE_ST_INVALID;
    TLEDebugMsg(__FILE__, __LINE__, "Init Vault: VCB Size %d", int(TLE_IMG_VCB));
    uint32_t version = pRCBOnDisk[26];
    // The vault's first block is taken from the header image, little-endian at offset 48, not from
    // pRepCur.
    uint32_t first = load_le32(pRCBOnDisk + 48);
    VAULT_CONTROL_BLOCK *v = AllocVCB();
    if (!v) {
        TLEDebugMsg(__FILE__, __LINE__, "InitVault: Not enough memory");
        return TLE_ST_NO_MEMORY;
    }
    uint8_t img[TLE_IMG_VCB];
    // The control block is read for every version, so an unreadable one fails the attach of a
    // version 3 repository too, although its contents are then discarded.
    if (uint32_t st = TLERepRead(hAttach, first, img, sizeof img)) {
        TLEDebugMsg(__FILE__, __LINE__, "Init Vault: ReadBlock failed Error - %d", int(st));
        free(v);
        return st;
    }
    TLEDecodeVCB(img, v);
    TLEDebugMsg(__FILE__, __LINE__, "ReadBlock success");
    TLEDebugMsg(__FILE__, __LINE__, "TapesInVault - %d", int(v->ulTapesInVault));
    uint32_t st = 0;
    if (version == 3) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_INFO: Version %d Repository detected.. Vault will be moved to new location...",
                    int(version));
        // The vault restarts empty at the new location: whatever count was just decoded is wiped
        // and no entries are loaded. The layout fields are set by hand because entry_block and
        // vcb_layout_ok depend on them.
        memset(v, 0, sizeof *v);
        v->ulVCBBlocks = 1;
        v->ulVaultBitMapBlocks = 16;
        pRepCur->ulVVaultFirstBlock = TLE_VAULT_FIRST_BLOCK;
        // The new location goes into the caller's header image as well as pRepCur, so the two
        // agree. This function changes only the buffer and does not write it to the device.
        store_le32(pRCBOnDisk + 48, TLE_VAULT_FIRST_BLOCK);
    } else if (version == 2 && v->ulTapesInVault >= 1) {
        // The older entries' layout is not known: kept on disk, not loaded, their bits left set.
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_INFO: Version 2 Repository detected.. Adjusting vault entries...");
    } else if (version == TLE_REP_VERSION && !vcb_layout_ok(*v)) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: InitVault: vault control block of repository %d has %u and %u blocks",
                    int(pRepCur->RepVID), v->ulVCBBlocks, v->ulVaultBitMapBlocks);
        // Set rather than returned, so that the common cleanup below frees the control block.
        st = TLE_ST_INVALID;
    } else {
        // Also reached by a version 2 repository that counts no tapes; the loop in load_entries
        // then ends at once and the list stays empty.
        st = load_entries(hAttach, first, v, version);
    }
    if (st) {
        free_entries(v);
        free(v);
        return st;
    }
    // CleanupVault takes the vault lock, so InitVault must not be called with it held when a vault
    // is already loaded.
    if (pRepCur->pVault) CleanupVault(pRepCur);
    pRepCur->pVault = v;
    TLEDebugMsg(__FILE__, __LINE__, "Success");
    return 0;
}

uint32_t CleanupVault(REP_CONTROL_BLOCK *pRep) {
    if (!pRep) return 0;
    TLEDebugMsg(__FILE__, __LINE__, "Cleaning up Vault...");
    TLEDebugMsg(__FILE__, __LINE__, "Lock Repository to Clean up Vault");
    LockVault();
    if (VAULT_CONTROL_BLOCK *v = pRep->pVault) {
        // The delayed-delete list is keyed by VID, so each tape is taken off it while its entry
        // still exists, before free_entries releases them all.
        for (VAULT_ENTRY *e = v->pTapeList; e; e = next_ve(e))
            if (e->uiDeleteDelayInDays) RemoveTapeFromDelayedDeleteList(e->VID);
        free_entries(v);
        free(v);
        // With the pointer cleared, find_in and the other lookups treat the repository as having
        // no vault instead of following freed memory.
        pRep->pVault = nullptr;
    }
    UnlockVault();
    TLEDebugMsg(__FILE__, __LINE__, "UnLock Repository - Cleaning up Vault end");
    return 0;
}

// ---- Lookups ----------------------------------------------------------------------------------------

int CheckIfTapeInVault(VIRTUAL_ID VID, REP_CONTROL_BLOCK **ppRep, VAULT_ENTRY **ppVE) {
    for (REP_CONTROL_BLOCK *p = gpRepository; p && p->pVault; p = next_rep(p)) {
        if (VAULT_ENTRY *e = find_in(p, VID)) {
            if (ppRep) *ppRep = p;
            if (ppVE) *ppVE = e;
            return 0;
        }
    }
    return 1;
}

// Copies the entry while the lock is held, so the caller can go on using it after another thread
// has removed the tape. pCopy is left untouched when the result is 1.
int CopyVaultEntry(VIRTUAL_ID VID, REP_CONTROL_BLOCK **ppRep, VAULT_ENTRY *pCopy) {
    LockVault();
    VAULT_ENTRY *e = nullptr;
    int rc = CheckIfTapeInVault(VID, ppRep, &e);
    if (rc == 0) *pCopy = *e;
    UnlockVault();
    return rc;
}

// The pointer returned is into the live list and no lock is taken here, so the caller needs the
// vault lock for as long as it uses the entry.
PVAULT_ENTRY CheckIfTapeInVaultFromBarCode(const char *sBarCode) {
    if (!sBarCode) return nullptr;
    for (REP_CONTROL_BLOCK *p = gpRepository; p; p = next_rep(p)) {
        if (!p->pVault) continue;
        for (VAULT_ENTRY *e = p->pVault->pTapeList; e; e = next_ve(e))
            if (strncmp(e->sBarCode, sBarCode, TLE_BARCODE_LEN) == 0 &&
                strlen(sBarCode) < size_t(TLE_BARCODE_LEN))
                return e;
    }
    return nullptr;
}

// Looks in the vaults first and then through the tapes of every library, stopping at the first
// match. The found pointer refers to one of two local buffers, never to a live entry, so it stays
// valid after the locks are released. A null sBarCode turns the call into a plain test that the
// tape exists.
uint32_t GetVirtualTapeBarCode(VIRTUAL_ID TapeVID, char *sBarCode) {
    const char *found = nullptr;
    VAULT_ENTRY copy{};
    if (CopyVaultEntry(TapeVID, nullptr, &copy) == 0) found = copy.sBarCode;
    // Zero-filled and given at most TLE_BARCODE_LEN - 1 bytes, so the copy is terminated even when
    // the source fills its field.
    char inLib[TLE_BARCODE_LEN] = {};
    for (REP_CONTROL_BLOCK *p = gpRepository; p && !found; p = next_rep(p))
        for (VIRTUAL_LIBRARY *l = p->pVLibs; l && !found;
             l = reinterpret_cast<VIRTUAL_LIBRARY *>(l->List.next)) {
            // Each library's tape list under its command lock (as the emulation's lock calls take it),
            // the barcode copied out before it is let go.
            const bool mine = pthread_equal(l->CmdActiveOwner.load(), pthread_self()) != 0;
            // A thread that already owns the library's command lock neither takes it again nor
            // releases it below; its own caller still relies on holding it.
            if (!mine) {
                pthread_mutex_lock(&l->CmdActive);
                l->CmdActiveOwner = pthread_self();
            }
            for (VIRTUAL_TAPE *t = l->pTapes; t && !found; t = reinterpret_cast<VIRTUAL_TAPE *>(t->List.next))
                if (t->VID == TapeVID) {
                    memcpy(inLib, t->sBarCode, TLE_BARCODE_LEN - 1);
                    found = inLib;
                }
            if (!mine) {
                // The owner is cleared before the unlock. Done afterwards, it could wipe out the
                // id that the next holder has just stored.
                l->CmdActiveOwner = pthread_t(0);
                pthread_mutex_unlock(&l->CmdActive);
            }
        }
    if (!found) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: The tape %d is not found.", int(TapeVID));
        return TLE_ST_INVALID;
    }
    if (sBarCode) {
        size_t n = strnlen(found, TLE_BARCODE_LEN - 1);
        memcpy(sBarCode, found, n);
        sBarCode[n] = '\0';
    }
    return 0;
}

// Returns 0 when the tape was free and is now locked, -1 when it was locked already and 1 when it
// is not found. Test and set happen under one hold of the vault lock, so two callers cannot both
// get 0.
int V_LockTapeInVaultNoWait(VIRTUAL_ID TapeVID) {
    LockVault();
    VAULT_ENTRY *e = nullptr;
    int rc = 1;
    if (CheckIfTapeInVault(TapeVID, nullptr, &e) == 0) {
        rc = e->bLocked ? -1 : 0;
        e->bLocked = 1;
    }
    UnlockVault();
    return rc;
}

// Clears the lock flag whoever set it and returns 0 even if the tape was not locked, so only the
// caller that got 0 from V_LockTapeInVaultNoWait should call it.
int V_FreeTapeInVault(VIRTUAL_ID TapeVID) {
    LockVault();
    VAULT_ENTRY *e = nullptr;
    int rc = 1;
    if (CheckIfTapeInVault(TapeVID, nullptr, &e) == 0) {
        e->bLocked = 0;
        rc = 0;
    }
    UnlockVault();
    return rc;
}

// ---- On-disk writers ----------------------------------------------------------------------------------

uint32_t Rep_AddVaultEntry(REP_CONTROL_BLOCK *pRep, VAULT_ENTRY *pVE) {
    if (!pRep || !pVE) return TLE_ST_INVALID;
    // Without a first block, the positions worked out below would fall at the very start of the
    // repository.
    if (pRep->ulVVaultFirstBlock == 0) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: Repository in Recovery mode, cannot add tapes to repository");
        return TLE_ST_INVALID;
    }
    VaultArea a;
    if (uint32_t st = read_area(pRep, a, "Rep_AddVaultEntry")) return st;
    TLEDebugMsg(__FILE__, __LINE__, "AddVaultEntry: VCB Read successfully, Tapes in Vault %d",
                int(a.vcb.ulTapesInVault));
    int bit = LocateEmptyAreaInBitMap(a.bm.get(), 1, kVaultEntries);
    if (bit < 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: !!!! Critital Error, Vault Entry FULL..");
        return 104;
    }
    // Set before encoding, so the caller's entry knows its slot; _AddTapeToVault needs it to undo
    // the addition.
    pVE->uiLocInRep = uint32_t(bit);
    uint8_t blk[TLE_IMG_VE_REC] = {};
    int part = 0;
    if (int rc = TLEEncodeVaultEntry(pVE, blk, &part)) {
        TLEDebugMsg(__FILE__, __LINE__,
                    part == TLE_KEYPART_KEY ? "TLE_ERROR: Error in encrypting new vault key. ret=%d"
                                            : "TLE_ERROR: Error in encrypting vault keyname. ret=%d",
                    rc);
        return uint32_t(rc);
    }
    if (!TLEKeyIsZero(pVE->ucKeyBuf))
        TLEDebugMsg(__FILE__, __LINE__, "Rep_AddVaultEntry: Successfully encrypted key for vault %d",
                    int(pVE->VID));
    if (uint32_t st = TLERepWrite(pRep->hAttach, entry_block(a.first, a.vcb.ulVCBBlocks, uint32_t(bit)), blk,
                                  sizeof blk)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AddVaultEntry: Write Vault entry block failed %d",
                    int(st));
        return st;
    }
    SetUsedBitsInBitMap(a.bm.get(), uint32_t(bit), 1);
    uint32_t st = write_bitmap(pRep, a);
    if (st == 0) {
        a.vcb.ulTapesInVault++;
        st = write_vcb(pRep, a);
        if (st) {
            // The bit is already on disk but the count was not raised, so the bit is taken back.
            // Otherwise the slot would stay in use with no tape counted for it.
            ClearUsedBitsInBitMap(a.bm.get(), uint32_t(bit), 1);
            write_bitmap(pRep, a);
        }
    }
    if (st) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: !!!! Critical Error: AddVault Entry: WriteBlock failed Error - %d", int(st));
        return st;
    }
    TLEDebugMsg(__FILE__, __LINE__, "AddVault Entry successful. Tapes in Vault %d",
                int(a.vcb.ulTapesInVault));
    return 0;
}

// Rewrites one entry in place; bitmap and count are not involved, since the entry keeps its slot.
// pVE->uiLocInRep decides which block is overwritten, so it has to come from a loaded or added
// entry.
uint32_t Rep_UpdateVaultEntry(REP_CONTROL_BLOCK *pRep, VAULT_ENTRY *pVE) {
    if (!pRep || !pVE || !pRep->pVault || pRep->ulVVaultFirstBlock == 0) return TLE_ST_INVALID;
    if (pVE->uiLocInRep >= kVaultEntries) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: UpdateVaultEntry: entry index %u outside the vault",
                    pVE->uiLocInRep);
        return TLE_ST_INVALID;
    }
    // Uses ulVCBBlocks of the in-memory vault, which is why InitVault and _AddTapeToVault fill it
    // in when they create an empty one. Left at 0, the block would be one too low, that of the
    // preceding entry.
    uint64_t block = entry_block(pRep->ulVVaultFirstBlock, pRep->pVault->ulVCBBlocks, pVE->uiLocInRep);
    uint8_t blk[TLE_IMG_VE_REC];
    // The block is read first so that the encoder works on the stored contents; bytes it does not
    // set are written back unchanged.
    if (uint32_t st = TLERepRead(pRep->hAttach, block, blk, sizeof blk)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: UpdateVaultEntry: Read Vault entry block failed %d",
                    int(st));
        return st;
    }
    int part = 0;
    if (int rc = TLEEncodeVaultEntry(pVE, blk, &part)) {
        TLEDebugMsg(__FILE__, __LINE__,
                    part == TLE_KEYPART_KEY ? "TLE_ERROR: Error in encrypting vault key. ret=%d"
                                            : "TLE_ERROR: Error in encrypting vault keyname. ret=%d",
                    rc);
        return uint32_t(rc);
    }
    if (uint32_t st = TLERepWrite(pRep->hAttach, block, blk, sizeof blk)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: UpdateVaultEntry: Write Vault entry block failed %d",
                    int(st));
        return st;
    }
    TLEDebugMsg(__FILE__, __LINE__, "UpdateVault Entry successful. Tapes in Vault %d",
                int(pRep->pVault->ulTapesInVault));
    return 0;
}

// Removes the entry from disk only; unlinking and freeing it is left to the caller, as in
// DelTapeFromVault. A null pRep is looked up from the VID, and a repository that is passed in must
// really hold the tape.
uint32_t Rep_DelVaultEntry(REP_CONTROL_BLOCK *pRep, VAULT_ENTRY *pVE) {
    if (!pVE) return TLE_ST_INVALID;
    if (!pRep && !find_any(pVE->VID, &pRep)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: DelVaultEntry: Rep NULL, Cannot Locate Rep");
        return TLE_ST_INVALID;
    }
    if (!find_in(pRep, pVE->VID)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: !!!! Cannot find tape %d in Vault", int(pVE->VID));
        return TLE_ST_INVALID;
    }
    return del_on_disk(pRep, pVE->uiLocInRep);
}

// ---- Tapes into and out of the vault ----------------------------------------------------------------

uint32_t _AddTapeToVault(REP_CONTROL_BLOCK *pRep, VIRTUAL_TAPE *pTape) {
    if (!pRep || !pTape) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: _AddTapeToVault: Invalid parameter %p %p",
                    static_cast<void *>(pRep), static_cast<void *>(pTape));
        return TLE_ST_INVALID;
    }
    // The duplicate check and the addition under one hold: two adds of one VID cannot both pass.
    LockVault();
    if (find_any(pTape->VID, nullptr)) {
        UnlockVault();
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: AddTapeToVault: Tape with same VID exists in vault. Barcode [%s], VID %d",
                    pTape->sBarCode, int(pTape->VID));
        return TLE_ST_INVALID;
    }
    auto *e = static_cast<VAULT_ENTRY *>(tle_kmalloc(sizeof(VAULT_ENTRY), 0));
    if (!e) {
        UnlockVault();
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Alloc mem failed");
        return TLE_ST_NO_MEMORY;
    }
    e->VID = pTape->VID;
    memcpy(e->sBarCode, pTape->sBarCode, strnlen(pTape->sBarCode, TLE_BARCODE_LEN - 1));  // 12 characters
    e->ullMaxCapacityB = pTape->ullMaxCapacityB;
    e->ullAllocatedSizeB = pTape->ullAllocatedSizeB;
    e->ulIncrementsMB = pTape->ulIncrementsMB;
    e->ucMediaType = pTape->ucMediaType;
    e->bTapeOnDemand = pTape->bTapeOnDemand;
    e->bFixedSizeBlock = pTape->bFixedSizeBlock;
    e->bTapeHasVarBlocks = pTape->bTapeHasVarBlocks;
    e->ulBlockSizeB = pTape->ulBlockSizeB;
    e->bWriteProtected = pTape->bWriteProtected;
    e->ullEndOfData = pTape->ullEndOfData;
    e->ParentLibVID = pTape->ParentLibVID;
    e->ulCreateTime = pTape->ulCreateTime;
    e->bWormMedia = pTape->bWormMedia;
    e->bStubTape = pTape->bStubTape;
    e->uiTapeCachingStatus = pTape->uiTapeCachingStatus;
    e->bTapeCaching = pTape->bTapeCaching;
    e->ulLastAccessTime = pTape->ulLastAccessTime;
    e->ulTapeMigrationTime = pTape->ulTapeMigrationTime;
    e->ullEarlyWarningLocB = pTape->ullEarlyWarningLocB;
    e->bTapeShredding = pTape->bTapeShredding;
    if (e->bTapeShredding) e->ulTapeShreddingStatus = 3;
    e->ullActualDataOnTapeB = pTape->ullActualDataOnTapeB;
    memcpy(e->ucKeyBuf, pTape->ucKeyBuf, TLE_KEY_LEN);
    memcpy(e->ucKeyName, pTape->ucKeyName, TLE_KEY_NAME_LEN);
    if (uint32_t st = Rep_AddVaultEntry(pRep, e)) {
        UnlockVault();
        free(e);
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AddVaultEntry failed %d", int(st));
        return st;
    }
    if (!pRep->pVault) {
        TLEDebugMsg(__FILE__, __LINE__, "Allocating new vault...");
        VAULT_CONTROL_BLOCK *v = AllocVCB();
        if (!v) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: !!!!Failed to allocate mem for VCB");
            // The entry is already on disk and has to be removed again. del_on_disk is called
            // directly because Rep_DelVaultEntry looks for the tape in pRep->pVault, which is
            // still null here.
            del_on_disk(pRep, e->uiLocInRep);
            UnlockVault();
            free(e);
            return TLE_ST_NO_MEMORY;
        }
        // The layout the entry positions are computed from.
        v->ulVCBBlocks = 1;
        v->ulVaultBitMapBlocks = 16;
        pRep->pVault = v;
    }
    ListAddToTail(reinterpret_cast<LIST **>(&pRep->pVault->pTapeList), &e->List);
    pRep->pVault->ulTapesInVault++;
    UnlockVault();
    TLEStoreTapeLocation(e->VID, e->sBarCode, 3, TLE_NO_VID, -1, TLE_NO_VID);
    return 0;
}

uint32_t _DeleteDAVirtualTape(VIRTUAL_TAPE *pTape) {
    if (!pTape) return TLE_ST_INVALID;
    // For a tape without direct access this does nothing and reports success.
    if (!pTape->bDirectAccess) return 0;
    _DCB *d = pTape->hPhysDrive;
    if (d && d->hLib) {
        // The unload comes first: if it fails, the drive, the slot and the stored tape record are
        // all left as they were and the caller keeps the tape.
        if (uint32_t st = P_UnloadTape(d->hLib->VID, d->VID, TLE_NO_VID)) {
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_ERROR: !!!Unload Physical Tape failed LibVID %d, Drive Vid %d Error %d",
                        int(d->hLib->VID), int(d->VID), int(st));
            return st;
        }
        // Turns an element address into an index from zero: home address 1005 with a first slot at
        // 1000 gives slot 5. This must precede P_FreeDrive, as it still reads the drive's fields.
        P_FreeSlot(d->hLib->VID, d->iHomeSlotEleAddr - d->hLib->iFirstSlotEleAddr);
    }
    if (d) P_FreeDrive(d);
    TLEStoreDeleteTape(pTape->VID);
    return 0;
}

// Takes a tape out of a library in one of three ways: a direct access tape is dropped, a stub tape
// has its physical tape moved to an IE slot, and any other tape gets a vault entry. On success
// pTape has been freed and must not be used again; on failure it is still in the library's list
// and still valid.
uint32_t AddTapeToVault(VIRTUAL_LIBRARY *pLib, VIRTUAL_TAPE *pTape) {
    if (!pLib || !pTape) return TLE_ST_INVALID;
    REP_CONTROL_BLOCK *pRep = LocRepositoryFromVDevVID(pLib->VID);
    if (!pRep) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Cannot locate Repository for Lib %d", int(pLib->VID));
        return 108;
    }
    if (pTape->bDirectAccess) {
        TLEDebugMsg(__FILE__, __LINE__, "SendTapeToVault: Dummy tape for direct access import %d, deleting..",
                    int(pTape->VID));
        if (uint32_t st = _DeleteDAVirtualTape(pTape)) return st;
    } else if (pTape->bStubTape) {
        TLEDebugMsg(__FILE__, __LINE__, "TAPECACHING Moving direct link tape %d to vault", int(pTape->VID));
        if (uint32_t st = TC_MovePhysicalTapeToIESlot(pTape)) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: TAPECACHING: Failed to move tape [%s] to IE slot",
                        pTape->sBarCode);
            return st;
        }
        TLEStoreDeleteTape(pTape->VID);
    } else {
        // Set before the call because _AddTapeToVault copies this field into the vault entry.
        pTape->ParentLibVID = pLib->VID;
        if (uint32_t st = _AddTapeToVault(pRep, pTape)) return st;
    }
    // Reached only after the chosen way has succeeded, so a failure never leaves the tape in
    // neither place.
    ListRemove(reinterpret_cast<LIST **>(&pLib->pTapes), &pTape->List);
    pLib->iNoTapes--;
    TLEDebugMsg(__FILE__, __LINE__, "Tape %d sent to vault successfully, Tapes in Lib %d..", int(pTape->VID),
                pLib->iNoTapes);
    free(pTape);
    return 0;
}

// Holds the vault lock from the lookup to the free, so the entry cannot disappear in between. The
// disk is changed first: if that fails, the tape stays listed in memory.
uint32_t DelTapeFromVault(VIRTUAL_ID TapeVID) {
    LockVault();
    TLEDebugMsg(__FILE__, __LINE__, "Deleting Vault Entry %d..", int(TapeVID));
    REP_CONTROL_BLOCK *pRep = nullptr;
    VAULT_ENTRY *e = find_any(TapeVID, &pRep);
    if (!e) {
        UnlockVault();
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: DelTapeFromVault: Tape %d not in vault", int(TapeVID));
        return TLE_ST_INVALID;
    }
    if (uint32_t st = Rep_DelVaultEntry(pRep, e)) {
        UnlockVault();
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: DelTapeFromVault: tape %d kept, its entry could not be removed (%d)",
                    int(TapeVID), int(st));
        return st;
    }
    ListRemove(reinterpret_cast<LIST **>(&pRep->pVault->pTapeList), &e->List);
    // The count is unsigned, so lowering it from 0 would wrap to a huge number.
    if (pRep->pVault->ulTapesInVault) pRep->pVault->ulTapesInVault--;
    free(e);
    UnlockVault();
    return 0;
}

// ---- Command 35 ---------------------------------------------------------------------------------------

uint32_t M_GetVaultInfo(void *pCmd) {
    auto *r = static_cast<S_GET_VAULT_INFO *>(pCmd);
    if (!r) return TLE_ST_INVALID;
    REP_CONTROL_BLOCK *pRep = LocRepositoryFromRepID(r->RepID);
    if (!pRep) return 108;
    r->VaultInfo.iNoTapesInVault = pRep->pVault ? int32_t(pRep->pVault->ulTapesInVault) : 0;
    return 0;
}
