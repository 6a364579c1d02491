// Virtual tapes: their records, the attachment of a tape's own device, its header, the creation of
// its metadata, the tape lists of libraries, and the two writers of a loaded tape's metadata.
//
// Every tape is an I/O-core virtual device of its own (map in tle_tape_image.h). The operations here
// attach, work and detach, except V_CreateNewTape, whose caller detaches. Attachments activate the
// tape through the management side and are made with mode 1026 (write access, exclusive use); a
// client id of -1 stands for the client of the repository that holds the tape, else the current
// client id. In memory a tape's key material is always clear; on the device it is wrapped whenever
// the key is not all zero.
//
// Statuses (0 success): 100 no memory, 103 bad argument or unknown library, 104 drive without a
// loaded, attached tape (or damaged metadata), 105 attachment failed, 106 tape not in the library,
// 107 header read failed, 108 no repository for the library, 112 slot full, 115 header write failed,
// 157 no unique barcode; else the status of the failing device or management request.
//
// Threads: the caller's (management command, job or drive thread), never the I/O core's event
// thread; no lock of their own (the caller keeps a record to one thread at a time).
#pragma once

#include <cstdint>

#include "tle_mgt_records.h"
#include "tle_records.h"
#include "tle_tape_image.h"

inline constexpr int TLE_TAPE_ATTACH_MODE = 1026;

// A zero-filled record with ulOverwrittenBlock all ones and handle -1; 100 without memory.
uint32_t AllocVirtualTapeStruct(PVIRTUAL_TAPE *pTape);

uint32_t V_AttachTape(VIRTUAL_ID TapeVID, int iClientID, int *hAttach);
// Without activation (and without deactivation on failure): while a repository is attached.
uint32_t V_AttachTape_NoActivateUpCall(VIRTUAL_ID TapeVID, int iClientID, int *hAttach);
// TEST UNIT READY on the attachment; its status (the sense is traced when it fails).
uint32_t V_DummyTestUnitReady(int hAttach);
// Quiet detach, then deactivation (a failed one is only traced); 0.
uint32_t V_DetachTape(VIRTUAL_ID TapeVID, int hAttach);
uint32_t V_DetachTapeNoUpCall(int hAttach);
// The detach callback of every tape attachment: nothing to do.
void VirtualTapeDetach(int hAttach);
// Asks the management side to delete the tape's device; its status.
uint32_t V_DeleteTape(VIRTUAL_ID TapeVID);

// Sector 0 into the record (unwrapping the key); the record's list link and lock stay as they are,
// it has no physical drive and handle -1.
uint32_t V_ReadTapeHeader(int hAttach, PVIRTUAL_TAPE pTape);
// The record's image (key wrapped in the copy) to sector 0; the record is not changed.
uint32_t V_WriteTapeHeader(int hAttach, PVIRTUAL_TAPE pTape);
// Attach, header (upgraded in memory: early warning of version 0, data start of the old layout),
// the file-mark table when pullFMTable is given (4096 words), detach.
uint32_t V_ReadTapeInfo(VIRTUAL_ID TapeVID, int iClientID, PVIRTUAL_TAPE pTape, uint64_t *pullFMTable);
uint32_t V_ReadTapeInfoAndResetReplicationStatus(VIRTUAL_ID TapeVID, int iClientID, PVIRTUAL_TAPE pTape);
// Attach, the record as the header, detach; 105 when the device cannot be attached.
uint32_t V_WriteTapeInfo(VIRTUAL_ID TapeVID, int iClientID, PVIRTUAL_TAPE pTape);
// The upgrade V_ReadTapeInfo makes.
void V_UpgradeTapeInfo(PVIRTUAL_TAPE pTape);
// Header, file-mark table, block-list table and current list, each only when given, in that order;
// a failed header write returns at once, later failures are traced and the last status answered.
uint32_t UpdateVTapeInfo(int hAttach, PVIRTUAL_TAPE pTape, uint64_t *pullFMTable,
                         PBLOCK_LIST_TABLE pBlockListTable, uint32_t ulCurBlockList, PBLOCK_LIST pBlockList);

// Fills a new record from the property record and, when it has an initial allocation, writes its
// metadata.
uint32_t V_PrepNewTape(int iClientID, VIRTUAL_ID TapeVID, const char *sBarCode, PVIRTUAL_TAPE pTape,
                       PTAPE_PROPERTY pTapeProperty);
// Header, empty file-mark table, empty block-list table and empty first list of a tape whose device
// has space; sets the record's handle to -1.
uint32_t V_PrepTapeMetaData(VIRTUAL_ID TapeVID, PVIRTUAL_TAPE pTape, int iClientID);
// Chooses (sBarCode null or empty) or checks the barcode, then V_PrepNewTape with the library's
// repository client; ParentLibVID becomes the library's VID.
uint32_t V_PrepNewTapeInLib(PVIRTUAL_LIBRARY pLib, VIRTUAL_ID TapeVID, const char *sBarCode,
                            PVIRTUAL_TAPE pTape, PTAPE_PROPERTY pTapeProperty, bool bMatchPhyBarCode);
// A tape for the import of a physical tape, left attached (*hAttach); not added to the library.
uint32_t V_CreateNewTape(VIRTUAL_ID LibVID, VIRTUAL_ID NewTapeVID, const char *sBarCode, int *hAttach,
                         PVIRTUAL_TAPE *pTape);
// Appends the media suffix of the library's first drive to a barcode of at most 7 characters
// (pBarCode holds 13 bytes); 104 for null arguments or a library without a first drive.
uint32_t V_AppendMediaTypeToBarCode(PVIRTUAL_LIBRARY pLib, char *pBarCode);
// A record from a vault entry for a tape that has no allocated space; 104 for a null argument.
uint32_t V_FillTapeInfoFromVaultEntry(PVAULT_ENTRY pVE, PVIRTUAL_TAPE pTape);

// A tape entering the library: its header read from its device into a new record appended to the
// library's tape list (iNoTapes counted).
uint32_t LibAddVirtualTape(PVIRTUAL_LIBRARY pLib, VIRTUAL_ID VID, PVIRTUAL_TAPE *pTape);
// Unlinks and frees the first record with the VID (iNoTapes unchanged); 106 when none.
uint32_t LibRemoveVirtualTape(PVIRTUAL_LIBRARY pLib, VIRTUAL_ID VID);
// Puts the record into the slot and the library's tape list; 103 unknown library or slot, 112 full.
uint32_t AddDummyVirtualTapeToLib(VIRTUAL_ID LibVID, PVIRTUAL_TAPE pTape, uint32_t uiSlot);
// Before the drive writes data: marks the loaded tape modified and sends the data-modified notice,
// unless it already has its access time and no migration, caching or shredding state.
void V_UpdateTapeProperties(PVIRTUAL_TAPE_DRIVE pDrive);

// The loaded tape's header (bReplicationActive cleared in the copy) and, for a tape with variable
// blocks, the block-list table and the current list; 104 unless the drive is loaded (status 2) and
// attached, or when a buffer is missing or the current list's sector is not a list sector.
uint32_t Rep_UpdateTapeInfo(PVIRTUAL_TAPE_DRIVE pDrive);
// The drive's file-mark table to byte 2048 of the loaded tape; 104 as above.
uint32_t Rep_UpdateFMTable(PVIRTUAL_TAPE_DRIVE pDrive);
