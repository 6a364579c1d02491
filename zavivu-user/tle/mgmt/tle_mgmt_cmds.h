// The emulation's management commands that need the device models.
//
// Threads: run under the management lock of the command handler (tle_mgmt.h).
#pragma once

#include <cstdint>

#include "tle_mgt_records.h"

// Codes 2 and 9 to 13: the device support file and the model lists it loads.
uint32_t M_SendDevSupportFile(S_DEVSUPPORT_FILE *p);
uint32_t M_GetNoPreconfiguredLibs(S_GET_NOPRECONFIGURED_LIBS *p);
uint32_t M_GetNoPreConfiguredDrives(S_GET_NOPRECONFIGURED_DRIVES *p);
// The arrays (32 entries, malloc) are handed over in the record; on failure none is.
uint32_t M_GetPreconfigLibInfo(S_GETPRECONFIG_LIB_INFO *p);
uint32_t M_GetPreconfigDriveInfo(S_GETPRECONFIG_DRIVE_INFO *p);
uint32_t M_GetDrivesSupportedByLib(S_GET_DRIVES_SUPPORTED_BY_LIB *p);


