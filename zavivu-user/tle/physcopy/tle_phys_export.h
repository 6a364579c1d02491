// Export of a vault tape to physical tape: the copy threads ("vtl_etod" for a stand-alone drive,
// the library export the job daemon's "vtl_etol" runs), the positioning helpers of incremental
// export, and the installation of the library export into the job daemon.
//
// The copy reads the tape's stored blocks through the media layer into the kernel's export work
// memory (which expands compressed blocks), and writes them with the job's key to the physical
// drive. Statuses: 0; 100 memory; 104 missing argument or unpositionable start; 114 blank tape; 120
// cancelled or tape busy; 125 no medium; 139 block above 1 MiB; else the media layer's, the device's
// (ASC << 8 | ASCQ) or the kernel's.
//
// Threads: one per job; the helpers run on the job's thread with its private buffers.
#pragma once

#include <cstdint>

#include "tle_phys_records.h"
#include "tle_records.h"

inline constexpr uint32_t TLE_EXPORT_MAX_BLOCK = 1u << 20;

// The drive export thread body (argument: the job, drive reserved by the submission, bUnlock 1).
void *JobExportToDriveThread(void *pJob);
// The library export of an active job whose drive, cartridge and vault tape the daemon reserved: load,
// copy, unload, release and finish. Runs on the daemon's "vtl_etol" thread.
void TLEExportToLibCopy(PJOB pJob);
// The copy itself; bUnlock from the job (drive jobs own their reservations). Returns the result.
uint32_t TLEExportCopy(PJOB pJob);

// Byte position of a block on the tape the drive record names (entry and block within it for a
// variable-block tape); 104 for a missing drive record, tape, list or table; -1 (all ones) when the
// block cannot be found.
uint64_t PositionToBlock(VIRTUAL_TAPE_DRIVE *pDrive, uint32_t uiBlockToLocate, uint32_t *ulCurBlockListEntry,
                         uint32_t *ulCurBlock);
uint64_t LocateCurBlockListEntryAndCurBlock(VIRTUAL_TAPE_DRIVE *pDrive, uint32_t uiBlockToLocate,
                                            uint32_t *ulCurBlockListEntry, uint32_t *ulCurBlock);
// The number of marks that end at or before ullVTapeExpLoc (the drive record holds the file-mark table).
uint32_t GetFileMarkPosition(VIRTUAL_TAPE_DRIVE *pDrive, uint64_t ullVTapeExpLoc, uint32_t *ulNumberOfFMs);
// The block at a byte position; all ones when not found; 104 for missing arguments.
uint32_t GetBlockAddrFromByteAddr(VIRTUAL_TAPE_DRIVE *pDrive, uint64_t ullCurLoc);
// The library or drive tape with the barcode loses its incremental-export state (written). 0; 103 no
// repository or drive; 105 attach failure.
uint32_t ResetIncrementalTape(const char *sBarCode);
// The three incremental fields of pVTape into the same tape in its library, its slot record written;
// a vault tape only logs. 0 or the write's status.
uint32_t UpdateTapeInfoByTapeVID(const VIRTUAL_TAPE *pVTape);

// Sets the job daemon's library export to TLEExportToLibCopy (start-up, and tests).
void TLEInstallPhysExport();
