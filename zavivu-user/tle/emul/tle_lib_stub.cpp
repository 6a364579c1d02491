// Placeholders of the library personalities' fillers: each installs the generic handlers and its
// model's READ ELEMENT STATUS.
#include "tle_lib.h"
#include "tle_lib_models.h"

namespace {
uint32_t generic_with(PLIB_SCSI_CMD_HANDLER table, TLE_LIB_HANDLER res) {
    TLERegisterGenericLib(table);
    if (table) table->ReadEleStatus = res;
    return 0;
}
}  // namespace

uint32_t TLERegisterHARLANK310Lib(PLIB_SCSI_CMD_HANDLER table) {
    return generic_with(table, HARLANK310LibReadEleStatus);
}
