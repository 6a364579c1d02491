// Placeholders of the library emulation's fillers: the table is zeroed.
#include <cstring>

#include "tle_lib.h"
#include "tle_lib_models.h"

uint32_t TLERegisterGenericLib(PLIB_SCSI_CMD_HANDLER table) {
    if (table) memset(table, 0, sizeof *table);
    return 0;
}
uint32_t TLERegisterHARLANK240Lib(PLIB_SCSI_CMD_HANDLER table) {
    return TLERegisterGenericLib(table);
}
uint32_t TLERegisterHARLANK310Lib(PLIB_SCSI_CMD_HANDLER table) {
    return TLERegisterGenericLib(table);
}
uint32_t TLERegisterSONYLib(PLIB_SCSI_CMD_HANDLER table) {
    return TLERegisterGenericLib(table);
}
uint32_t TLERegisterQUALSTARLib(PLIB_SCSI_CMD_HANDLER table) {
    return TLERegisterGenericLib(table);
}
uint32_t TLERegisterHARLANK230Lib(PLIB_SCSI_CMD_HANDLER table) {
    return TLERegisterGenericLib(table);
}
