// The console's menu and its items: each asks its values, builds its records from scratch (zero-filled,
// only the named fields set), sends one command or a short series through the console's transport
// and prints the outcome. No item keeps state; the only process-wide datum is Auto Test's test data.
#pragma once

#include <cstdint>

#include "tapedesk_io.h"
#include "tle_mgt_records.h"

extern const char TAPEDESK_MENU[];

// Start-up (status FIFO), the menu loop, and the end by item 0, end of input or a signal: the exit
// status (0, or 255 when the FIFO cannot be opened). With catch_signals SIGINT and SIGQUIT end it.
int tapedesk_run(TAPEDESK *td, bool catch_signals);
// One menu selection; false when it was 0 (the console ends).
bool tapedesk_select(TAPEDESK *td, int selection);

// Items of the menu (by number) and the hidden ones.
void AttachRep(TAPEDESK *td);                      // 1
void AddLib(TAPEDESK *td);                         // 2
void AddSADrive(TAPEDESK *td);                     // 3
void DelRep(TAPEDESK *td);                         // 4
void AddTape(TAPEDESK *td);                        // 5
void DecUsageCount(TAPEDESK *td);                  // 6
void SCSICmd(TAPEDESK *td);                        // 7
void ListTapesInVault(TAPEDESK *td);               // 8
void VImportTape(TAPEDESK *td);                    // 9
void AssignPhysLibrary(TAPEDESK *td);              // 10
void ExportToPhysTape(TAPEDESK *td);               // 11
void ImportFromPhysTape(TAPEDESK *td);             // 12
void ExportToVault(TAPEDESK *td);                  // 13
void Inventory(TAPEDESK *td);                      // 14
void MoveFromDriveToSlot(TAPEDESK *td);            // 15
void DelVDrive(TAPEDESK *td);                      // 16
void DelVLib(TAPEDESK *td);                        // 17
void DelPDrive(TAPEDESK *td);                      // 18
void DelPLib(TAPEDESK *td);                        // 19
void MoveSlotToDrive(TAPEDESK *td);                // 20
void MoveDriveToSlot(TAPEDESK *td);                // 21
void MoveSlotToSlot(TAPEDESK *td);                 // 22
void DelSADrive(TAPEDESK *td);                     // 23
void VImportToVDrive(TAPEDESK *td);                // 24
void SendDevSupportFile(TAPEDESK *td);             // 25
void PerformanceTest(TAPEDESK *td);                // 26
void ListTapesInLib(TAPEDESK *td);                 // 27
void AutoArchivePolicy(TAPEDESK *td);              // 28
void DeleteTape(TAPEDESK *td);                     // 29
void AutoTest(TAPEDESK *td);                       // 30
void SetCompression(TAPEDESK *td);                 // 31
void SetVLibProperty(TAPEDESK *td);                // 32
void EnablePhysicalLib(TAPEDESK *td);              // 33
void InventoryEnabledPhysicalLib(TAPEDESK *td);    // 34
void AssignPhyDriveToLib(TAPEDESK *td);            // 35
void GetEnabledLibStatus(TAPEDESK *td);            // 36
void AssignDeviceToLocalSystem(TAPEDESK *td);      // 37
void UnAssignDeviceFromLocalSystem(TAPEDESK *td);  // 38
void UpdateReplicationStatus(TAPEDESK *td);        // 39
void LoadEjectedTape(TAPEDESK *td);                // 40
void AddACSLSPhysicalLib(TAPEDESK *td);            // 41, not shown
void CliReinitPhysicalDevices(TAPEDESK *td);       // 42
void InitializeObjMgmt(TAPEDESK *td);              // 43
void CleanUpObjMgmt(TAPEDESK *td);                 // 44
void CreateNewObj(TAPEDESK *td);                   // 45
void DeleteObj(TAPEDESK *td);                      // 46
void ReadObj(TAPEDESK *td);                        // 48
void WriteObj(TAPEDESK *td);                       // 49
void PerformanceTestLoop(TAPEDESK *td);            // 50
void LoopTest(TAPEDESK *td);                       // 51
void SaveRestoreFile(TAPEDESK *td);                // 100, not shown

// Routines no menu number reaches (47 stays a no-op).
void CloseObj(TAPEDESK *td);
void EraseAllVolumes(TAPEDESK *td);
void CliGetCoalesceConfiguration(TAPEDESK *td);
void CliSetCoalesceConfiguration(TAPEDESK *td);

// Look-ups of the device support file's models: 0, or -1 when the emulation refused.
int CliGetPreConfigLibInfo(TAPEDESK *td, int number, PRECONFIG_LIB_INFO *info);
int CliGetPreConfigDriveInfo(TAPEDESK *td, int type, PRECONFIG_DRIVE_INFO *info);

// SCSI routines (one code-101 command each): 0 or -1; SCSIGetCurLoc answers the block or -1,
// SCSIRewind always 0. The reads may lower *blockSize to what an ILI answer reports.
int SCSIGetCurLoc(TAPEDESK *td, uint32_t vid);
int SCSISpaceBlock(TAPEDESK *td, uint32_t vid, int count);
int SCSILocateBlock(TAPEDESK *td, uint32_t vid, int block);
int SCSIWriteFM(TAPEDESK *td, uint32_t vid);
int SCSIReadBlock(TAPEDESK *td, uint32_t vid, uint8_t *buf, int *blockSize);
int SCSIReadFixedBlock(TAPEDESK *td, uint32_t vid, uint8_t *buf, int *blockSize, int blocks);
int SCSIWriteBlock(TAPEDESK *td, uint32_t vid, uint8_t *buf, int blockSize);
int SCSIRewind(TAPEDESK *td, uint32_t vid);

// Copies size bytes of "test.dat" (working directory), loaded once per process: 0, or -1.
int GetCompressedData(TAPEDESK *td, uint8_t *buffer, int size);
// Forgets the loaded test data (tests only: the console loads it once per process).
void tapedesk_reset_test_data();

inline constexpr int TD_LIST_MAX = 20;                  // entries of the job items' lists
inline constexpr int TD_AUTOTEST_BUFFER = 655360;       // Auto Test's one buffer and the test data
inline constexpr int TD_MARK_ROOM = 32;                 // bytes of a block marker
inline constexpr int64_t TD_MB = 1048576;               // bytes of a megabyte
inline constexpr int TD_OBJ_BLOCK = 512;                // bytes of an object block
inline constexpr int TD_SAVE_FILE_MAX_KB = int(TLE_SAVE_FILE_MAX / 1024);
