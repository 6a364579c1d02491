// Placeholders of the drive's information and mode handlers: nothing is completed, so the
// dispatcher answers.
#include "tle_drive_info.h"

// Each handler here ignores both the device pointer and the request and returns 1, so it writes no
// data, sense or status. DLoadUnload, by contrast, returns 0 once it has answered, so a handler
// given a body must change its return value along with completing the request.
uint32_t DInquiry(void *, PTLE_REQUEST) {
    return 1;
}
uint32_t DInquiryPageEF(void *, PTLE_REQUEST) {
    return 1;
}
uint32_t DRequestSense(void *, PTLE_REQUEST) {
    return 1;
}
uint32_t DTestUnitReady(void *, PTLE_REQUEST) {
    return 1;
}
uint32_t DReadBlockLimits(void *, PTLE_REQUEST) {
    return 1;
}
uint32_t DPreventAllowMedRemoval(void *, PTLE_REQUEST) {
    return 1;
}
uint32_t DModeSense(void *, PTLE_REQUEST) {
    return 1;
}
uint32_t DModeSelect(void *, PTLE_REQUEST) {
    return 1;
}
uint32_t DLogSense(void *, PTLE_REQUEST) {
    return 1;
}
uint32_t DLogSelect(void *, PTLE_REQUEST) {
    return 1;
}
uint32_t DReportDensitySupport(void *, PTLE_REQUEST) {
    return 1;
}
uint32_t DReserveInPer(void *, PTLE_REQUEST) {
    return 1;
}
uint32_t DReserveOutPer(void *, PTLE_REQUEST) {
    return 1;
}
