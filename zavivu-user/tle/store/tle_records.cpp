/*
 * Defines the head of the attached-repository list and the current client ID.
 */
#include "tle_records.h"

REP_CONTROL_BLOCK *gpRepository = nullptr;
uint32_t guiCurClientID = 0;
