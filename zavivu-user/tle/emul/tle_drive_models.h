// Drive personalities: fillers that install the generic handlers and then replace the slots of one
// family of drive models. Each takes the table and answers 0.
//
// Until the personalities land each filler installs the generic handlers only.
#pragma once

#include <cstdint>

uint32_t TLERegisterSeagateLTODrive(void *table);
uint32_t TLERegisterHARLANK310EDrive(void *table);
uint32_t TLERegisterHARLANK320Drive(void *table);
uint32_t TLERegisterSONYAIT1(void *table);
uint32_t TLERegisterHARLANK210Drive(void *table);
