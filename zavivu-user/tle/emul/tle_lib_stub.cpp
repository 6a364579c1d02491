// Placeholders of the library information handlers and the library personalities' fillers: each
// information handler gives the library illegal-request answer; each filler installs the generic
// handlers and its model's READ ELEMENT STATUS.
#include "tle_lib.h"
#include "tle_lib_models.h"

uint32_t LibInquiry(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    return RAEIllegalCommand(lib, req);
}
uint32_t LibInquiryPageEF(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    return RAEIllegalCommand(lib, req);
}
uint32_t LibModeSense(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    return RAEIllegalCommand(lib, req);
}
uint32_t LibRequestSense(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    return RAEIllegalCommand(lib, req);
}
uint32_t LibWriteBuffer(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    return RAEIllegalCommand(lib, req);
}

namespace {
uint32_t generic_with(PLIB_SCSI_CMD_HANDLER table, TLE_LIB_HANDLER res) {
    TLERegisterGenericLib(table);
    if (table) table->ReadEleStatus = res;
    return 0;
}
}  // namespace

uint32_t TLERegisterHARLANK240Lib(PLIB_SCSI_CMD_HANDLER table) {
    return generic_with(table, HARLANK240LibReadEleStatus);
}
uint32_t TLERegisterHARLANK310Lib(PLIB_SCSI_CMD_HANDLER table) {
    return generic_with(table, HARLANK310LibReadEleStatus);
}
uint32_t TLERegisterSONYLib(PLIB_SCSI_CMD_HANDLER table) {
    return generic_with(table, SonyLib_ReadEleStatus);
}
uint32_t TLERegisterQUALSTARLib(PLIB_SCSI_CMD_HANDLER table) {
    return generic_with(table, QualstarLib_ReadEleStatus);
}
uint32_t TLERegisterHARLANK230Lib(PLIB_SCSI_CMD_HANDLER table) {
    return generic_with(table, HARLANK230LibReadEleStatus);
}
