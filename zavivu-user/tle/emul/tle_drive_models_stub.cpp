// Placeholders of the drive personalities: the generic handlers only.
#include "tle_drive.h"
#include "tle_drive_models.h"

// Registers each personality with the generic handlers and returns their result unchanged.
// TLERegisterSeagateLTODrive and TLERegisterSONYAIT1 are also defined with overrides, so a program
// can link only one definition of each.
uint32_t TLERegisterSeagateLTODrive(void *table) {
    return TLERegisterGenericDrive(table);
}
uint32_t TLERegisterHARLANK310EDrive(void *table) {
    return TLERegisterGenericDrive(table);
}
uint32_t TLERegisterHARLANK320Drive(void *table) {
    return TLERegisterGenericDrive(table);
}
uint32_t TLERegisterSONYAIT1(void *table) {
    return TLERegisterGenericDrive(table);
}
uint32_t TLERegisterHARLANK210Drive(void *table) {
    return TLERegisterGenericDrive(table);
}
