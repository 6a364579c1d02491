// A repository's layout and control block: the on-disk map, the lookups over the attached
// repositories, the bitmap allocator the areas share, the job area, the format of a new repository and
// the saved-file area. Every read and write goes through the synchronous block I/O (tle_blockio.h)
// on the repository's attachment.
//
// Map (blocks of 512 bytes): control block 0 (ulRepHdrBlocks, 128), reserved (4032), job bitmap and
// 127 job records, device bitmap (64 blocks), device records; saved-file header at byte 0x9620000 and
// its data at 0x9620200; vault at ulVVaultFirstBlock (819200); object store at block 1024000. The job
// and device areas follow from the three counts; the others are fixed. Bit i of every bitmap is
// 0x80 >> (i % 8) of byte i / 8.
//
// Statuses: 0, 100 no memory, 103 invalid or not found, 108 no such repository, 118 no room, else the
// failed read's or write's status. State in memory changes only after the writes it stands for.
//
// Threads: the control block, its table and the device area are changed only on the management
// command path (one command at a time) and by the attach before the repository is listed; no lock
// guards them. The job area is guarded by the repository's job-queue mutex, which its writers take.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tle_mgt_records.h"
#include "tle_phys_records.h"
#include "tle_records.h"

inline constexpr uint32_t TLE_REP_HDR_BLOCKS = 128;
inline constexpr uint32_t TLE_REP_RESERVED_BLOCKS = 4032;
inline constexpr uint32_t TLE_REP_JOBQ_FIRST_BLOCK = 4160;
inline constexpr uint32_t TLE_REP_JOBQ_BLOCKS = 128;
inline constexpr int TLE_JOB_MAX = 127;  // job records 0 to 126
inline constexpr uint32_t TLE_DEV_BITMAP_BLOCKS = 64;
inline constexpr uint32_t TLE_DEV_BITMAP_BYTES = TLE_DEV_BITMAP_BLOCKS * 512;
inline constexpr uint32_t TLE_DEV_BITMAP_BITS = TLE_DEV_BITMAP_BYTES * 8;  // 262144 record blocks
inline constexpr uint64_t TLE_SAVE_HDR_BYTE = 0x9620000;
inline constexpr uint64_t TLE_SAVE_DATA_BYTE = 0x9620200;
inline constexpr uint32_t TLE_VAULT_FIRST_BLOCK = 819200;
inline constexpr uint32_t TLE_REP_VERSION = 4;

// Positions from the counts, in blocks.
inline uint64_t TLEJobBitmapBlock(const REP_CONTROL_BLOCK *p) {
    return uint64_t(p->ulRepHdrBlocks) + p->ulReserved_UnusedBlocks;
}
inline uint64_t TLEJobRecordBlock(const REP_CONTROL_BLOCK *p, uint32_t i) {
    return TLEJobBitmapBlock(p) + 1 + i;
}
inline uint64_t TLEDevBitmapBlock(const REP_CONTROL_BLOCK *p) {
    return TLEJobBitmapBlock(p) + p->ulJobQBlocks;
}
inline uint64_t TLEDevRecordBlock(const REP_CONTROL_BLOCK *p, uint32_t bit) {
    return TLEDevBitmapBlock(p) + TLE_DEV_BITMAP_BLOCKS + bit;
}

// Fills the stored fields of a new version-4 control block as the format of an attach does:
// signature, version, the five layout counts; the rest (MAC address included) is the caller's.
void TLEInitRepControlBlock(REP_CONTROL_BLOCK *pRep);

// ---- Control block and lookups ---------------------------------------------------------------------
// 1 (event 40003 "Corrypt Repository") without writing when the signature in memory is damaged;
// otherwise the 64 KB image with the fields and table encoded, written at byte 0.
uint32_t WriteRepository(REP_CONTROL_BLOCK *pRep);
REP_CONTROL_BLOCK *LocRepositoryFromRepID(VIRTUAL_ID RepID);
// The repository whose table lists the VID (any device type).
REP_CONTROL_BLOCK *LocRepositoryFromVDevVID(VIRTUAL_ID VID);
// 0 with both, 103 for a missing out-pointer, 108 when no repository lists the VID.
uint32_t LocateRepository(REP_CONTROL_BLOCK **ppRep, REP_DEV_LOC **ppDevLoc, VIRTUAL_ID VID);
REP_CONTROL_BLOCK *LocRepositoryFromJob(_JOB *pJob);
// Repositories without a vault are skipped.
REP_CONTROL_BLOCK *LocRepFromTapeVIDInVault(VIRTUAL_ID TapeVID);
REP_CONTROL_BLOCK *LocRepFromTapeVIDInVLibs(VIRTUAL_ID TapeVID);
// The vault search, then the library search.
REP_CONTROL_BLOCK *LocRepTapeVID(VIRTUAL_ID TapeVID);
void LockJobQueueAccess(REP_CONTROL_BLOCK *pRep);
void UnlockJobQueueAccess(REP_CONTROL_BLOCK *pRep);

// ---- Bitmaps -----------------------------------------------------------------------------------------
// First fit: the lowest bit at which uiSize clear bits begin among bits 0 to uiBitMapSize - 1; -1.
int LocateEmptyAreaInBitMap(const uint8_t *BitMap, uint32_t uiSize, uint32_t uiBitMapSize);
// The caller keeps the run inside its bitmap; 0.
int SetUsedBitsInBitMap(uint8_t *Buff, uint32_t uiStartLoc, uint32_t uiNoBits);
int ClearUsedBitsInBitMap(uint8_t *Buff, uint32_t uiStartLoc, uint32_t uiNoBits);
// Reads the device bitmap, clears the run and writes it back; 103 for a run outside the bitmap.
uint32_t ClearBitsInDevInfoBitMap(REP_CONTROL_BLOCK *pRep, uint32_t uiStartLoc, uint32_t uiNoBits);
// The lowest clear job index (0 to 126) of the bitmap in memory, or -1.
int GetFreeJobQEntry(REP_CONTROL_BLOCK *pRep);

// ---- Job area -----------------------------------------------------------------------------------------
// Under the job-queue mutex. bAdd: the job takes the lowest free index (118, nothing written, when
// there is none); otherwise its index must be 0 to 126 (103). The record is written, then (bAdd) the
// bitmap with its bit; the bit is set in memory once the bitmap is on disk. 1 when the key cannot be
// wrapped (nothing written).
uint32_t Rep_AddUpdateJob(REP_CONTROL_BLOCK *pRep, _JOB *pJob, bool bAdd);
// Clears the job's bit and writes the bitmap (a failure is only traced; the bit stays clear in
// memory); always 0.
uint32_t Rep_DeleteJob(REP_CONTROL_BLOCK *pRep, _JOB *pJob);

// ---- Format of a new repository ----------------------------------------------------------------------
uint32_t WriteDummyVaultInfo(int hAttach, REP_CONTROL_BLOCK *pRep);
uint32_t WriteDummyJobQInfo(int hAttach, REP_CONTROL_BLOCK *pRep);
uint32_t WriteDummyVirtualDeviceInfo(int hAttach, REP_CONTROL_BLOCK *pRep);

// ---- Saved file -----------------------------------------------------------------------------------------
// One file per repository, 1 to 0x1400000 bytes; 103 (nothing written) for a null pointer, a length
// of 0 or above the area, or an unknown repository. Event 40087 on a failed write.
uint32_t Rep_SaveFile(S_SAVE_FILE *pSaveFile);
// 103 for an unknown repository or another name than the stored one. A null data pointer fills the
// record from the stored header and reads no data; otherwise min(stored, asked) bytes are read.
uint32_t Rep_RestoreFile(S_RESTORE_FILE *pRestoreFile);

// For tests: the allocator of the saved-file transfer buffer (null: the heap). The transfer halves
// its buffer from 64 KB while allocation fails and gives up (100) at 512 bytes.
typedef void *(*tle_xfer_alloc_fn)(size_t size);
void TLESetSaveBufferAlloc(tle_xfer_alloc_fn fn);
