// The drive's data path: reads, writes, file marks, positioning and erasing on the loaded tape.
//
// Until the data path lands these are placeholders that complete nothing and answer 1, so every such
// command gets the dispatcher's ILLEGAL REQUEST.
#pragma once

#include "tle_drive.h"

uint32_t DErase(void *drive, PTLE_REQUEST req);
uint32_t DLocate(void *drive, PTLE_REQUEST req);
uint32_t DRead(void *drive, PTLE_REQUEST req);
uint32_t DReadPosition(void *drive, PTLE_REQUEST req);
uint32_t DRewind(void *drive, PTLE_REQUEST req);
uint32_t DSpace(void *drive, PTLE_REQUEST req);
uint32_t DWrite(void *drive, PTLE_REQUEST req);
uint32_t DWriteFileMarks(void *drive, PTLE_REQUEST req);
