// Repository layout and control block, the list of attached repositories, lookups, bitmaps, the job
// area, the format writers and the saved-file area.
#include "tle_repository.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tle_log.h"
#include "tle_repimage.h"
#include "tle_repio.h"
#include "tle_status.h"

// Finds attached repositories by walking the list that starts at gpRepository, and reads or writes
// the fixed areas each one has on its storage: control block, vault, job area, device bitmap and
// saved file. Areas are addressed in 512-byte blocks through TLERepRead and TLERepWrite on the
// repository's attach handle. The job area pairs a bitmap with one record per set bit, and the job
// lock keeps the copy in memory and the stored one in step. A saved file is written and restored
// by repository ID, so its repository must already be on the list.
REP_CONTROL_BLOCK *gpRepository = nullptr;
uint32_t guiCurClientID = 0;

namespace {

// Null selects malloc. It is atomic so that the hook can be swapped while another thread is
// obtaining a buffer.
std::atomic<tle_xfer_alloc_fn> g_save_alloc{nullptr};

// The cast relies on List.next holding the address of the next control block itself; null ends the
// list.
REP_CONTROL_BLOCK *next_rep(REP_CONTROL_BLOCK *p) {
    return reinterpret_cast<REP_CONTROL_BLOCK *>(p->List.next);
}

// Bits are numbered from the top of each byte: bit 0 is 0x80 of byte 0, and bit 10 is 0x20 of byte
// 1. The set and clear functions must use the same order.
bool bit_set(const uint8_t *b, uint64_t i) {
    return b[i >> 3] & (0x80 >> (i & 7));
}

// Returns a pointer into the control block's own DevLoc array, so changes made through it alter
// the repository entry. The first match wins.
REP_DEV_LOC *find_entry(REP_CONTROL_BLOCK *p, VIRTUAL_ID VID) {
    // The device count is capped at the array's capacity, so a count larger than the table cannot
    // take the scan past its end.
    uint32_t n =
        p->ulTotalDevices < uint32_t(TLE_REP_DEVLOC_ENTRIES) ? p->ulTotalDevices : TLE_REP_DEVLOC_ENTRIES;
    for (uint32_t i = 0; i < n; ++i)
        if (p->DevLoc[i].VID == VID) return &p->DevLoc[i];
    return nullptr;
}

// The saved-file transfer buffer: 64 KB, halved while it cannot be had; null at 512 bytes.
uint8_t *save_buffer(uint32_t *size) {
    // Loaded once, so all the sizes tried in one call go to the same allocator.
    tle_xfer_alloc_fn alloc = g_save_alloc.load();
    // The sizes tried run from 65536 down to 1024, all multiples of 512. The callers depend on
    // this: the header block fits, and a full buffer is a whole number of blocks. They release the
    // result with free(), so a hook must return memory that free() accepts.
    for (uint32_t n = 65536; n > 512; n /= 2) {
        void *p = alloc ? alloc(n) : malloc(n);
        if (p) {
            *size = n;
            return static_cast<uint8_t *>(p);
        }
    }
    return nullptr;
}

}  // namespace

// Fills in only the signature, version and layout fields. WriteRepository checks this signature,
// and the format writers take their block positions from the layout, so this has to come before
// them for a new repository.
void TLEInitRepControlBlock(REP_CONTROL_BLOCK *p) {
    memcpy(p->ucSig, kTLERepSig, TLE_REP_SIG_LEN);
    p->ucVersion = TLE_REP_VERSION;
    p->ulRepHdrBlocks = TLE_REP_HDR_BLOCKS;
    p->ulVVaultFirstBlock = TLE_VAULT_FIRST_BLOCK;
    p->ulReserved_UnusedBlocks = TLE_REP_RESERVED_BLOCKS;
    p->ulJobQFirstBlock = TLE_REP_JOBQ_FIRST_BLOCK;
    p->ulJobQBlocks = TLE_REP_JOBQ_BLOCKS;
}

// ---- Control block and lookups -----------------------------------------------------------------------

uint32_t WriteRepository(REP_CONTROL_BLOCK *pRep) {
    // The signature is tested in memory before anything is encoded, so a block that was not set up
    // or has been overwritten does not replace the stored one at block 0.
    if (memcmp(pRep->ucSig, kTLERepSig, TLE_REP_SIG_LEN) != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: !!!! Corrupt Repository!!!! ");
        Log('E', 40003, "Corrypt Repository", "$%d", int(pRep->RepVID));
        return 1;
    }
    // Refreshes ucImage from the fields; without it the write below would store the previous
    // image.
    TLEEncodeRepControlBlock(pRep);
    uint32_t st = TLERepWrite(pRep->hAttach, 0, pRep->ucImage, TLE_REP_CB_BYTES);
    if (st) TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Write Repository failed %d", int(st));
    return st;
}

REP_CONTROL_BLOCK *LocRepositoryFromRepID(VIRTUAL_ID RepID) {
    for (REP_CONTROL_BLOCK *p = gpRepository; p; p = next_rep(p))
        if (p->RepVID == RepID) return p;
    return nullptr;
}

REP_CONTROL_BLOCK *LocRepositoryFromVDevVID(VIRTUAL_ID VID) {
    for (REP_CONTROL_BLOCK *p = gpRepository; p; p = next_rep(p))
        if (find_entry(p, VID)) return p;
    return nullptr;
}

// Both outputs are set together, and only on success; with status 108, not found, they keep their
// old values.
uint32_t LocateRepository(REP_CONTROL_BLOCK **ppRep, REP_DEV_LOC **ppDevLoc, VIRTUAL_ID VID) {
    if (!ppRep || !ppDevLoc) return TLE_ST_INVALID;
    for (REP_CONTROL_BLOCK *p = gpRepository; p; p = next_rep(p)) {
        if (REP_DEV_LOC *e = find_entry(p, VID)) {
            *ppRep = p;
            *ppDevLoc = e;
            return TLE_ST_OK;
        }
    }
    return 108;
}

// Compares addresses, not job IDs, so a copy of a queued job is not found. pJob itself is not
// dereferenced.
REP_CONTROL_BLOCK *LocRepositoryFromJob(_JOB *pJob) {
    for (REP_CONTROL_BLOCK *p = gpRepository; p; p = next_rep(p))
        for (_JOB *j = p->JobList.pJobList; j; j = reinterpret_cast<_JOB *>(j->List.next))
            if (j == pJob) return p;
    return nullptr;
}

REP_CONTROL_BLOCK *LocRepFromTapeVIDInVault(VIRTUAL_ID TapeVID) {
    for (REP_CONTROL_BLOCK *p = gpRepository; p; p = next_rep(p)) {
        // A repository may have no vault in memory; it is passed over and the search goes on.
        if (!p->pVault) continue;
        for (VAULT_ENTRY *e = p->pVault->pTapeList; e; e = reinterpret_cast<VAULT_ENTRY *>(e->List.next))
            if (e->VID == TapeVID) return p;
    }
    return nullptr;
}

REP_CONTROL_BLOCK *LocRepFromTapeVIDInVLibs(VIRTUAL_ID TapeVID) {
    for (REP_CONTROL_BLOCK *p = gpRepository; p; p = next_rep(p))
        for (VIRTUAL_LIBRARY *l = p->pVLibs; l; l = reinterpret_cast<VIRTUAL_LIBRARY *>(l->List.next))
            for (VIRTUAL_TAPE *t = l->pTapes; t; t = reinterpret_cast<VIRTUAL_TAPE *>(t->List.next))
                if (t->VID == TapeVID) return p;
    return nullptr;
}

// The vaults of all repositories are searched before any virtual library, so a vault entry wins if
// the same ID is in both.
REP_CONTROL_BLOCK *LocRepTapeVID(VIRTUAL_ID TapeVID) {
    REP_CONTROL_BLOCK *p = LocRepFromTapeVIDInVault(TapeVID);
    return p ? p : LocRepFromTapeVIDInVLibs(TapeVID);
}

// Rep_AddUpdateJob and Rep_DeleteJob take this lock themselves, so a caller already holding it
// would block on itself unless the mutex was created recursive.
void LockJobQueueAccess(REP_CONTROL_BLOCK *pRep) {
    pthread_mutex_lock(&pRep->JobList.Access);
}

void UnlockJobQueueAccess(REP_CONTROL_BLOCK *pRep) {
    pthread_mutex_unlock(&pRep->JobList.Access);
}

// ---- Bitmaps -------------------------------------------------------------------------------------------

int LocateEmptyAreaInBitMap(const uint8_t *BitMap, uint32_t uiSize, uint32_t uiBitMapSize) {
    if (!BitMap || uiSize == 0 || uiSize > uiBitMapSize) return -1;
    uint32_t i = 0;
    while (i < uiBitMapSize) {
        // A full byte is skipped in one step, but only on a byte boundary, where all eight of its
        // bits are still to be looked at.
        if ((i & 7) == 0 && BitMap[i >> 3] == 0xFF) {
            i += 8;
            continue;
        }
        if (bit_set(BitMap, i)) {
            ++i;
            continue;
        }
        uint32_t start = i, run = 0;
        while (i < uiBitMapSize && run < uiSize && !bit_set(BitMap, i)) ++i, ++run;
        if (run == uiSize) return int(start);
        // The last run reached the end of the bitmap while still too short, so no later start can
        // succeed.
        if (i >= uiBitMapSize) return -1;
        ++i;  // past the set bit that ended the run
    }
    return -1;
}

int SetUsedBitsInBitMap(uint8_t *Buff, uint32_t uiStartLoc, uint32_t uiNoBits) {
    // The 64-bit index keeps start plus count from wrapping at 32 bits. The buffer's size is not
    // known here, so the caller must make sure the range fits.
    for (uint64_t i = uiStartLoc; i < uint64_t(uiStartLoc) + uiNoBits; ++i)
        Buff[i >> 3] |= uint8_t(0x80 >> (i & 7));
    return 0;
}

int ClearUsedBitsInBitMap(uint8_t *Buff, uint32_t uiStartLoc, uint32_t uiNoBits) {
    for (uint64_t i = uiStartLoc; i < uint64_t(uiStartLoc) + uiNoBits; ++i)
        Buff[i >> 3] &= uint8_t(~(0x80 >> (i & 7)));
    return 0;
}

// Reads the whole device bitmap, clears the range and writes it all back, since the bitmap is not
// kept in memory between calls.
uint32_t ClearBitsInDevInfoBitMap(REP_CONTROL_BLOCK *pRep, uint32_t uiStartLoc, uint32_t uiNoBits) {
    // Adding in 64 bits stops a large start from wrapping round and passing the range check.
    if (uint64_t(uiStartLoc) + uiNoBits > TLE_DEV_BITMAP_BITS) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: ClearBitsInDevInfoBitMap: bits %u+%u outside the bitmap",
                    uiStartLoc, uiNoBits);
        return TLE_ST_INVALID;
    }
    std::unique_ptr<uint8_t[]> bm(new (std::nothrow) uint8_t[TLE_DEV_BITMAP_BYTES]);
    if (!bm) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Cannot alloc dev bit map memory");
        return TLE_ST_NO_MEMORY;
    }
    uint32_t st = TLERepRead(pRep->hAttach, TLEDevBitmapBlock(pRep), bm.get(), TLE_DEV_BITMAP_BYTES);
    if (st) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Read dev bit map failed %d", int(st));
        return st;
    }
    ClearUsedBitsInBitMap(bm.get(), uiStartLoc, uiNoBits);
    st = TLERepWrite(pRep->hAttach, TLEDevBitmapBlock(pRep), bm.get(), TLE_DEV_BITMAP_BYTES);
    if (st) TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Write dev bit map failed %d", int(st));
    return st;
}

// Only finds the lowest clear bit. The job lock must be held from here until the bit is set, or
// two jobs could be given the same slot.
int GetFreeJobQEntry(REP_CONTROL_BLOCK *pRep) {
    for (int i = 0; i < TLE_JOB_MAX; ++i)
        if (!bit_set(pRep->JobQBitMap, uint64_t(i))) return i;
    return -1;
}

// ---- Job area
// ----------------------------------------------------------------------------------------------

namespace {

// Must run with the job lock held. An add picks a free slot, while an update rewrites the record
// at the job's existing index and leaves the bitmap alone.
uint32_t add_update_job(REP_CONTROL_BLOCK *pRep, _JOB *pJob, bool bAdd) {
    if (bAdd) {
        int idx = GetFreeJobQEntry(pRep);
        if (idx < 0) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Job area full");
            return 118;
        }
        pJob->ulJobIndex = uint32_t(idx);
    } else if (pJob->ulJobIndex >= uint32_t(TLE_JOB_MAX)) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: Rep_AddUpdateJob: JobId %d has index %u outside the job area",
                    int(pJob->ulJobID), pJob->ulJobIndex);
        return TLE_ST_INVALID;
    }
    uint8_t rec[TLE_IMG_JOB_REC];
    if (int rc = TLEEncodeJob(pJob, rec)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Error in encrypting job key. ret=%d", rc);
        return 1;
    }
    // The record goes out before the bitmap bit is set. If this write fails, the slot is still
    // marked free and no set bit points at a half-written record.
    uint32_t st = TLERepWrite(pRep->hAttach, TLEJobRecordBlock(pRep, pJob->ulJobIndex), rec, sizeof rec);
    if (st) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Rep_AddUpdateJob: Write Job Entry for JobId %d failed %d",
                    int(pJob->ulJobID), int(st));
        return st;
    }
    if (!bAdd) return 0;
    uint8_t bm[512];
    // The bit is set in a copy, which replaces the one in memory only after the write succeeds, so
    // a failed write leaves the slot free in memory.
    memcpy(bm, pRep->JobQBitMap, sizeof bm);
    SetUsedBitsInBitMap(bm, pJob->ulJobIndex, 1);
    st = TLERepWrite(pRep->hAttach, TLEJobBitmapBlock(pRep), bm, sizeof bm);
    if (st) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: Rep_AddUpdateJob: Write Job Queue bitmap for JobId %d failed %d",
                    int(pJob->ulJobID), int(st));
        return st;
    }
    memcpy(pRep->JobQBitMap, bm, sizeof bm);
    return 0;
}

}  // namespace

uint32_t Rep_AddUpdateJob(REP_CONTROL_BLOCK *pRep, _JOB *pJob, bool bAdd) {
    if (!pRep || !pJob) return TLE_ST_INVALID;
    LockJobQueueAccess(pRep);
    uint32_t st = add_update_job(pRep, pJob, bAdd);
    UnlockJobQueueAccess(pRep);
    if (st) TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Rep_AddJob:Write Block Failed %d", int(st));
    return st;
}

uint32_t Rep_DeleteJob(REP_CONTROL_BLOCK *pRep, _JOB *pJob) {
    if (!pRep || !pJob) return 0;
    LockJobQueueAccess(pRep);
    // Clearing the bit is what frees the slot; the job record is left in place until a later add
    // overwrites it. An index outside the job area leaves the bitmap untouched.
    if (pJob->ulJobIndex < uint32_t(TLE_JOB_MAX)) {
        ClearUsedBitsInBitMap(pRep->JobQBitMap, pJob->ulJobIndex, 1);
        uint32_t st = TLERepWrite(pRep->hAttach, TLEJobBitmapBlock(pRep), pRep->JobQBitMap, 512);
        if (st)
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Rep_DeleteJob: Write Bitmap failed %d\n", int(st));
    }
    UnlockJobQueueAccess(pRep);
    return 0;
}

// ---- Format of a new repository ------------------------------------------------------------------------

uint32_t WriteDummyVaultInfo(int hAttach, REP_CONTROL_BLOCK *pRep) {
    if (pRep->ulVVaultFirstBlock == 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: WriteDummyVaultInfo: repository %d has no vault area",
                    int(pRep->RepVID));
        return TLE_ST_INVALID;
    }
    VAULT_CONTROL_BLOCK vcb{};
    vcb.ulVCBBlocks = 1;
    // 16 blocks of 512 bytes are the 8192 bytes of bitmap written below; the two figures must
    // change together.
    vcb.ulVaultBitMapBlocks = 16;
    uint8_t img[TLE_IMG_VCB];
    TLEEncodeVCB(&vcb, img);
    uint32_t st = TLERepWrite(hAttach, pRep->ulVVaultFirstBlock, img, sizeof img);
    if (st) return st;
    std::unique_ptr<uint8_t[]> bm(new (std::nothrow) uint8_t[8192]());
    if (!bm) return TLE_ST_NO_MEMORY;
    // The bitmap starts one block after the control block, matching ulVCBBlocks = 1. The buffer
    // was value-initialised, so every bit is clear.
    return TLERepWrite(hAttach, uint64_t(pRep->ulVVaultFirstBlock) + 1, bm.get(), 8192);
}

// Clears the bitmap only. Job records need no clearing, because a slot counts as used only when
// its bit is set.
uint32_t WriteDummyJobQInfo(int hAttach, REP_CONTROL_BLOCK *pRep) {
    uint8_t zero[512] = {};
    return TLERepWrite(hAttach, TLEJobBitmapBlock(pRep), zero, sizeof zero);
}

uint32_t WriteDummyVirtualDeviceInfo(int hAttach, REP_CONTROL_BLOCK *pRep) {
    std::unique_ptr<uint8_t[]> bm(new (std::nothrow) uint8_t[TLE_DEV_BITMAP_BYTES]());
    if (!bm) return TLE_ST_NO_MEMORY;
    return TLERepWrite(hAttach, TLEDevBitmapBlock(pRep), bm.get(), TLE_DEV_BITMAP_BYTES);
}

// ---- Saved file -------------------------------------------------------------------------------------------

void TLESetSaveBufferAlloc(tle_xfer_alloc_fn fn) {
    g_save_alloc.store(fn);
}

// Stores a header block and then the data in buffer-sized pieces. The repository has one
// saved-file area at a fixed position, so each save overwrites the one before.
uint32_t Rep_SaveFile(S_SAVE_FILE *pSave) {
    if (!pSave || !pSave->ucFileData || pSave->uiFileSizeB == 0 || pSave->uiFileSizeB > TLE_SAVE_FILE_MAX) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: SaveFile: No File name specified...");
        return TLE_ST_INVALID;
    }
    REP_CONTROL_BLOCK *pRep = LocRepositoryFromRepID(pSave->RepID);
    if (!pRep) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Save File: Invalid Repository ID %d", int(pSave->RepID));
        return TLE_ST_INVALID;
    }
    uint32_t size = 0;
    uint8_t *buf = save_buffer(&size);
    if (!buf) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Save File: Not enough memory to save file..");
        return TLE_ST_NO_MEMORY;
    }
    // The buffer comes uninitialised; zeroing the block keeps stray memory out of the space after
    // the encoded header.
    memset(buf, 0, 512);
    TLEEncodeSaveHeader(pSave, buf);
    uint32_t st = TLERepWrite(pRep->hAttach, TLE_SAVE_HDR_BYTE / 512, buf, 512);
    for (uint64_t pos = 0; st == 0 && pos < pSave->uiFileSizeB;) {
        uint32_t n = uint32_t(pSave->uiFileSizeB - pos < size ? pSave->uiFileSizeB - pos : size);
        // Writes cover whole blocks. With a 65536-byte buffer, a 70000-byte file takes one piece
        // of 65536 and one of 4464, and the second is rounded up to 4608 with 144 zero bytes. Only
        // the last piece can be partial, so pos stays on a block boundary for every write.
        uint32_t rounded = (n + 511) / 512 * 512;
        memcpy(buf, pSave->ucFileData + pos, n);
        memset(buf + n, 0, rounded - n);
        st = TLERepWrite(pRep->hAttach, (TLE_SAVE_DATA_BYTE + pos) / 512, buf, rounded);
        pos += n;
    }
    free(buf);
    if (st) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: SaveFile: Write Block Failed EC %d", int(st));
        Log('E', 40087, "Write to repository failed", " ");
        return st;
    }
    TLEDebugMsg(__FILE__, __LINE__, "SaveFile: Completed successfully");
    return 0;
}

// Serves two uses: with no data buffer it returns just the stored header details, so a caller can
// learn the size first; with a buffer it copies the contents. Both require the requested name to
// match the stored one.
uint32_t Rep_RestoreFile(S_RESTORE_FILE *pRestore) {
    REP_CONTROL_BLOCK *pRep = pRestore ? LocRepositoryFromRepID(pRestore->RepID) : nullptr;
    if (!pRep) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Restore File: Invalid Repository ID %d",
                    pRestore ? int(pRestore->RepID) : -1);
        return TLE_ST_INVALID;
    }
    uint32_t size = 0;
    uint8_t *buf = save_buffer(&size);
    if (!buf) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Restore File: Not enough memory to restore file..");
        return TLE_ST_NO_MEMORY;
    }
    uint32_t st = TLERepRead(pRep->hAttach, TLE_SAVE_HDR_BYTE / 512, buf, 512);
    if (st) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: RestoreFile: Read Block Failed EC %d", int(st));
        free(buf);
        return st;
    }
    uint8_t want[TLE_IMG_SAVE_HDR];
    // Encoding the request puts its name into the stored form, so the two fixed-length name fields
    // can be compared byte for byte, padding included.
    TLEEncodeSaveHeader(pRestore, want);
    if (memcmp(want + 4, buf + 4, TLE_SAVE_NAME_LEN) != 0) {
        // The extra zero byte ends the string even when the stored name fills the whole field.
        char stored[TLE_SAVE_NAME_LEN + 1] = {};
        memcpy(stored, buf + 4, TLE_SAVE_NAME_LEN);
        TLEDebugMsg(__FILE__, __LINE__, "RestoreFile: Restoring File [%.32s] Saved File name [%s]",
                    pRestore->sFileName, stored);
        free(buf);
        return TLE_ST_INVALID;
    }
    if (!pRestore->ucFileData) {
        TLEDecodeSaveHeader(buf, pRestore);
        free(buf);
        return 0;
    }
    S_SAVE_FILE stored{};
    TLEDecodeSaveHeader(buf, &stored);
    // On entry uiFileSizeB is the room in the caller's buffer, so the smaller of the two sizes is
    // copied: a 5000-byte file with 2000 bytes of room yields its first 2000 bytes.
    uint64_t total = stored.uiFileSizeB < pRestore->uiFileSizeB ? stored.uiFileSizeB : pRestore->uiFileSizeB;
    for (uint64_t pos = 0; pos < total;) {
        uint32_t n = uint32_t(total - pos < size ? total - pos : size);
        st = TLERepRead(pRep->hAttach, (TLE_SAVE_DATA_BYTE + pos) / 512, buf, (n + 511) / 512 * 512);
        if (st) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: RestoreFile: Read Block Failed EC %d", int(st));
            break;
        }
        // The read was rounded up to whole blocks, but only n bytes are copied, so the padding
        // does not run past the caller's buffer. If a later read fails, the pieces already copied
        // stay there.
        memcpy(pRestore->ucFileData + pos, buf, n);
        pos += n;
    }
    free(buf);
    return st;
}
