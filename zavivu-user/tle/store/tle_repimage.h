// The stored images of the emulation's records: one encoder and one decoder per record, each field
// written and read at its documented byte offset, little-endian. No native record is ever copied to
// or from disk.
//
// Encoders write the whole stored block (the record, then zeros) unless said otherwise. Run-time
// fields (links, handles, pointers, locks, semaphores, counters, conditions) and the gaps between
// fields are written as zero. Text fields are written up to their terminator, zero-padded. Key
// material is wrapped in the output buffer (encrypt_direct_buf) and its flag set when the key is not
// all zero; an all-zero key is stored as it stands, with the flag as the record has it.
//
// Decoders fill the stored fields of a record that is not in use, end every text field inside its
// size, clear run-time pointers, handles and counters (locks, semaphores and conditions are left to
// the record's owner), and unwrap key material when the stored flag is set and the stored key is not
// all zero. The in-memory key is always the clear one.
//
// Key status: 0, or the wrap's status; *pPart (may be null) tells which part failed.
//
// Threads: pure functions of their arguments; callable from any thread.
#pragma once

#include <cstdint>

#include "tle_mgt_records.h"
#include "tle_phys_records.h"
#include "tle_records.h"

// Sizes of the records and of the blocks that hold them.
inline constexpr uint32_t TLE_IMG_TAPE = 312;
inline constexpr uint32_t TLE_IMG_TAPE_HDR = 512;  // a tape device's header sector
inline constexpr uint32_t TLE_IMG_LIB = 444;
inline constexpr uint32_t TLE_IMG_LIB_REC = 1024;
inline constexpr uint32_t TLE_IMG_SLOT_REC = 512;
inline constexpr uint32_t TLE_IMG_SLOT_TAPE = 36;  // offset of the tape copy in a slot record
inline constexpr uint32_t TLE_IMG_DRIVE = 460;     // then the loaded tape's GUID
inline constexpr uint32_t TLE_IMG_DRIVE_REC = 512;
inline constexpr uint32_t TLE_IMG_LCB = 296;
inline constexpr uint32_t TLE_IMG_LCB_REC = 1024;
inline constexpr uint32_t TLE_IMG_DCB = 240;
inline constexpr uint32_t TLE_IMG_DCB_REC = 512;
inline constexpr uint32_t TLE_IMG_JOB = 240;
inline constexpr uint32_t TLE_IMG_JOB_REC = 512;
inline constexpr uint32_t TLE_IMG_VCB = 512;
inline constexpr uint32_t TLE_IMG_VE = 216;
inline constexpr uint32_t TLE_IMG_VE_REC = 512;
inline constexpr uint32_t TLE_IMG_OCB = 1088;
inline constexpr uint32_t TLE_IMG_OCB_REC = 2048;
inline constexpr uint32_t TLE_IMG_OINFO = 580;
inline constexpr uint32_t TLE_IMG_OINFO_REC = 1024;
inline constexpr uint32_t TLE_IMG_SAVE_HDR = 48;
inline constexpr uint32_t TLE_IMG_DEVLOC_V4 = 208;  // the device-location table of version 4
inline constexpr uint32_t TLE_IMG_DEVLOC_V3 = 136;

// Which part of the key material a wrap or unwrap failed on.
enum { TLE_KEYPART_KEY = 0, TLE_KEYPART_NAME = 1 };

extern const uint8_t kTLERepSig[TLE_REP_SIG_LEN];    // "~~~TLE-REP~~~"
extern const uint8_t kTLETapeSig[TLE_TAPE_SIG_LEN];  // "~~~TLE-TAPE~~~" and two zeros
extern const uint8_t kTLEObjSig[16];                 // "~~~TLE-OBJ~~~" and three zeros

bool TLEKeyIsZero(const uint8_t *key);

// ---- Repository control block --------------------------------------------------------------------
// Encodes the stored fields and all 2041 entries into pRep->ucImage (bytes 0 to 3 and 76 to 207
// zero, the last 16 bytes kept).
void TLEEncodeRepControlBlock(REP_CONTROL_BLOCK *pRep);
// Decodes the stored fields and the 2041 entries of the table at uiDevLocOffset (208, or 136 for
// version 3) and keeps the image in pRep->ucImage. 103 (traced, nothing taken) when the layout is
// out of bounds (TLECheckRepLayout); else 0.
uint32_t TLEDecodeRepControlBlock(const uint8_t *img, REP_CONTROL_BLOCK *pRep,
                                  uint32_t uiDevLocOffset = TLE_IMG_DEVLOC_V4);
// The bounds disk input must keep: at most 2041 devices, at least 128 header and job-area blocks, a
// device area (64 bitmap and 262144 record blocks) that ends before the saved-file header, and every
// used entry's run inside the device area. 0, or 103 with a trace naming the fault.
uint32_t TLECheckRepLayout(const REP_CONTROL_BLOCK *pRep);

// ---- Tapes, libraries, slots, drives ---------------------------------------------------------------
// The 312 bytes of a tape record (the caller zeroes the rest of its sector).
int TLEEncodeVirtualTape(const VIRTUAL_TAPE *pTape, uint8_t *out, int *pPart = nullptr);
// handle becomes -1, hPhysDrive null; attach_lock is left as it is (zero-valid from allocation).
int TLEDecodeVirtualTape(const uint8_t *in, VIRTUAL_TAPE *pTape, int *pPart = nullptr);

int TLEEncodeVirtualLibrary(const VIRTUAL_LIBRARY *pLib, uint8_t *out /* 1024 */, int *pPart = nullptr);
int TLEDecodeVirtualLibrary(const uint8_t *in, VIRTUAL_LIBRARY *pLib, int *pPart = nullptr);

// A slot record: the slot, the tape device's GUID (null: zero) and, when pTape is given, its copy
// with bReplicationActive 0 (none: zero).
int TLEEncodeSlotRecord(const SLOT *pSlot, const uint8_t *guid, const VIRTUAL_TAPE *pTape,
                        uint8_t *out /* 512 */, int *pPart = nullptr);
// *pHasTape: the record carries a tape copy (its signature is not checked); pTape and guid may be
// null.
int TLEDecodeSlotRecord(const uint8_t *in, SLOT *pSlot, uint8_t *guid, VIRTUAL_TAPE *pTape, bool *pHasTape,
                        int *pPart = nullptr);

// A drive record; tapeGuid (null: zero) goes at byte 460.
void TLEEncodeVirtualDrive(const VIRTUAL_TAPE_DRIVE *pDrive, const uint8_t *tapeGuid, uint8_t *out /* 512 */);
void TLEDecodeVirtualDrive(const uint8_t *in, VIRTUAL_TAPE_DRIVE *pDrive, uint8_t *tapeGuid);

// ---- Physical devices and jobs --------------------------------------------------------------------
void TLEEncodeLCB(const _LCB *hLib, uint8_t *out /* 1024 */);
void TLEDecodeLCB(const uint8_t *in, _LCB *hLib);  // hAttach -1, sSerialNumber empty
void TLEEncodeDCB(const _DCB *hDrive, uint8_t *out /* 512 */);
void TLEDecodeDCB(const uint8_t *in, _DCB *hDrive);  // hAttach -1
// Only the job's key is wrapped.
int TLEEncodeJob(const _JOB *pJob, uint8_t *out /* 512 */);
int TLEDecodeJob(const uint8_t *in, _JOB *pJob);

// ---- Vault ------------------------------------------------------------------------------------------
void TLEEncodeVCB(const VAULT_CONTROL_BLOCK *pVCB, uint8_t *out /* 512 */);
void TLEDecodeVCB(const uint8_t *in, VAULT_CONTROL_BLOCK *pVCB);
// The 216 bytes of an entry (the caller's block keeps its bytes 216 to 511).
int TLEEncodeVaultEntry(const VAULT_ENTRY *pVE, uint8_t *out, int *pPart = nullptr);
int TLEDecodeVaultEntry(const uint8_t *in, VAULT_ENTRY *pVE, int *pPart = nullptr);

// ---- Object store -----------------------------------------------------------------------------------
void TLEEncodeObjControlBlock(const OBJ_CONTROL_BLOCK *pObj, uint8_t *out /* 2048 */);
// The stored fields only (RepID, signature, version, tables, counts, first blocks).
void TLEDecodeObjControlBlock(const uint8_t *in, OBJ_CONTROL_BLOCK *pObj);
void TLEEncodeObjInfo(const OBJ_INFO *pInfo, uint8_t *out /* 1024 */);
void TLEDecodeObjInfo(const uint8_t *in, OBJ_INFO *pInfo);  // open count untouched

// ---- Saved file -----------------------------------------------------------------------------------
// The 48-byte header (bytes 44 to 47 zero); the caller zeroes the rest of its block.
void TLEEncodeSaveHeader(const S_SAVE_FILE *pSave, uint8_t *out);
// Fills the record's fields (the name as its 32 stored bytes); ucFileData becomes null.
void TLEDecodeSaveHeader(const uint8_t *in, S_SAVE_FILE *pSave);
