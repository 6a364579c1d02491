// Library personalities: fillers that install the generic library handlers and then replace the slots
// of one family of library models. Each takes the table and answers 0.
//
// Until the personalities land each filler installs the generic handlers and its READ ELEMENT STATUS.
#pragma once

#include "tle_lib.h"

uint32_t TLERegisterHARLANK240Lib(PLIB_SCSI_CMD_HANDLER table);
uint32_t TLERegisterHARLANK310Lib(PLIB_SCSI_CMD_HANDLER table);
uint32_t TLERegisterSONYLib(PLIB_SCSI_CMD_HANDLER table);
uint32_t TLERegisterQUALSTARLib(PLIB_SCSI_CMD_HANDLER table);
uint32_t TLERegisterHARLANK230Lib(PLIB_SCSI_CMD_HANDLER table);
