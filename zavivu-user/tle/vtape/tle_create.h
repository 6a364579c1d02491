// Creating virtual libraries and drives in an attached repository: the management commands, the
// serial numbers the emulation invents for new devices, a library's default properties from its
// first drive's media type, library information and drive world-wide node names.
//
// Threads: the management command path, one command at a time.
#pragma once

#include <cstdint>

#include "tle_mgt_records.h"
#include "tle_records.h"

// True when a library (drive) of the repository has the same first 12 serial-number characters.
bool CheckIfDriveSerialNoExists(PREP_CONTROL_BLOCK pRep, const char *sSerialNumber);
bool CheckIfLibSerialNoExists(PREP_CONTROL_BLOCK pRep, const char *sSerialNumber);

// New serial numbers (13-byte buffers), unused by every library and drive of the repository: 0, or
// 103 when every candidate is taken. The default form tries its 1296 counter values and then falls
// back to the time form; the time forms try the current second and up to 1295 following ones.
uint32_t GetNewLibSerialNumber(PREP_CONTROL_BLOCK pRep, char *sSerialNumber);
uint32_t GetNewDriveSerialNumber(PREP_CONTROL_BLOCK pRep, char *sSerialNumber);
uint32_t GetNewLibSerialNumberForHARLANK230(PREP_CONTROL_BLOCK pRep, char *sSerialNumber);
uint32_t GetNewDriveSerialNumberForHARLANK210(PREP_CONTROL_BLOCK pRep, char *sSerialNumber);
// For tests: an extra test of whether a serial is taken (null: none).
typedef bool (*TLE_SERIAL_TAKEN_FN)(const char *sSerialNumber);
void TLESetSerialTakenTest(TLE_SERIAL_TAKEN_FN fn);

// The library serial as clients see it: right-aligned in 12 characters, "0"-padded, for library
// types 3 and 9; else the serial as it stands. out holds 13 bytes.
void TLELibSerialForClients(const VIRTUAL_LIBRARY *pLib, char *out);

void AssignDefaultLibProperties(PVIRTUAL_LIBRARY pLib, uint8_t ucMediaType);

uint32_t _M_AddVirtualLibrary(S_ADD_VIRTUAL_LIB *p);
uint32_t M_AddVirtualLibrary(S_ADD_VIRTUAL_LIB *p);
uint32_t _M_AddVirtualDrive(S_ADD_VIRTUAL_DRIVE *p);
uint32_t M_AddVirtualDrive(S_ADD_VIRTUAL_DRIVE *p);
uint32_t M_AddStandAloneVirtualDrive(S_ADD_STANDALONE_VIRTUALDRIVE *p);
uint32_t M_GetVirtualLibraryInfo(S_GET_VIRTUALLIB_INFO *p);
uint32_t M_SetVirtualDriveWWNN(S_SET_VIRTUALDRIVE_WWNN *p);
uint32_t M_RemoveVirtualDriveWWNN(S_REMOVE_VIRTUALDRIVE_WWNN *p);
