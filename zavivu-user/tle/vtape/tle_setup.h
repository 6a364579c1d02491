// The run-time resources of a virtual library and a virtual drive: their tables and buffers, the
// handler table their personality fills, the compression work area of a drive, the command ring and
// the device thread. Used when devices are created and when they are rebuilt at attach.
//
// The personalities live in the device emulation, above this layer: the server (and tests) install
// the fillers with TLESetHandlerRegistry at start-up; until then every set-up answers 101.
//
// Threads: the management command path and the attach's completion thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "tle_records.h"

// Asynchronous-write permits a drive gets at set-up (initially 16); a drive set up earlier takes a
// new value through TLETakeMaxConcurrentWrites.
extern std::atomic<uint32_t> guiMaxConcurrentWrites;

inline constexpr int TLE_FM_TABLE_BYTES = 53248;
inline constexpr int TLE_BLOCKLIST_BYTES = 65536;
inline constexpr int TLE_COALESCE_ENTRIES = 2048;

// Each allocates a zeroed handler table, fills it for the device's model and stores it in *table:
// 0, 100, or the filler's refusal (101 with event 40004 for a model without personality), then
// nothing is left allocated. The table is released with free().
typedef uint32_t (*TLE_DRIVE_TABLE_FN)(VIRTUAL_TAPE_DRIVE *drive, DRIVE_SCSI_CMD_HANDLER **table);
typedef uint32_t (*TLE_LIB_TABLE_FN)(VIRTUAL_LIBRARY *lib, LIB_SCSI_CMD_HANDLER **table);
void TLESetHandlerRegistry(TLE_DRIVE_TABLE_FN drive_fn, TLE_LIB_TABLE_FN lib_fn);

// Gives a filled drive record its run-time resources and starts its thread: 0, 100, 101 or the
// ring's status. On failure the record has been freed.
uint32_t _SetupVirtualDrive(PVIRTUAL_TAPE_DRIVE pDrive);
// The same for a library.
uint32_t _SetupVirtualLib(PREP_CONTROL_BLOCK pRep, PVIRTUAL_LIBRARY pLib);

// Re-creates the drive's write permits with guiMaxConcurrentWrites, only while no write is in flight
// (a write still running holds a permit and counts itself done: a new set would take its post and a
// drain would miss it): always when bAlways, else only when the value differs from the one they were
// made with. "Setting max concurrent WRITE cmds for drive %d to %d" is traced when the value changes.
// The drive's own thread (its set-up before the thread runs).
void TLETakeMaxConcurrentWrites(PVIRTUAL_TAPE_DRIVE pDrive, bool bAlways);
// Releases what set-up gave the drive (buffers, tables, compression work area); the ring and thread
// are the caller's to end first.
void TLEFreeDriveResources(PVIRTUAL_TAPE_DRIVE pDrive);
// The same for a library (slots, IE slots, handler and drive tables).
void TLEFreeLibResources(PVIRTUAL_LIBRARY pLib);
// Ends a device's thread with a terminate command and deletes its ring: -16 when the ring stayed
// full for 21 tries 3 s apart (the device is untouched), else 0.
int TLETerminateDevice(VIRTUAL_ID VID, COMMAND_Q *pCmdQ, bool bDrive);
