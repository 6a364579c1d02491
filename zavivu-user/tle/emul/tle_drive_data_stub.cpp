// Placeholders of the drive's data path: nothing is completed, so the dispatcher answers.
#include "tle_drive_data.h"

uint32_t DErase(void *, PTLE_REQUEST) {
    return 1;
}
uint32_t DLocate(void *, PTLE_REQUEST) {
    return 1;
}
uint32_t DRead(void *, PTLE_REQUEST) {
    return 1;
}
uint32_t DReadPosition(void *, PTLE_REQUEST) {
    return 1;
}
uint32_t DRewind(void *, PTLE_REQUEST) {
    return 1;
}
uint32_t DSpace(void *, PTLE_REQUEST) {
    return 1;
}
uint32_t DWrite(void *, PTLE_REQUEST) {
    return 1;
}
uint32_t DWriteFileMarks(void *, PTLE_REQUEST) {
    return 1;
}
