// Rebuilding a repository's devices at attach from the records of its device area: virtual
// libraries with slots and slot tapes, library and stand-alone drives (reloading their tapes),
// physical libraries and drives; records of the older layout are converted and rewritten.
//
// Threads: the attach's completion thread, before the repository is listed; ReinitPhysicalDevices on
// the management command path.
#pragma once

#include <cstdint>

#include "tle_recread.h"
#include "tle_records.h"

// 0, or the status of the step that ended the rebuild (100 without memory, 103 for damaged counts).
// Devices built before an early end stay in the repository's lists. The second form reads through
// the caller's reader, which keeps the library and drive records for a later pass.
uint32_t InitVirtualDevices(int hAttach, const uint8_t *pRCBOnDisk, REP_CONTROL_BLOCK *pRepCur);
uint32_t InitVirtualDevices(TLERecordReader &records, const uint8_t *pRCBOnDisk, REP_CONTROL_BLOCK *pRepCur);
uint32_t _InitVirtualDrive(REP_CONTROL_BLOCK *pRep, TLERecordReader &records, const REP_DEV_LOC *pDevLoc,
                           VIRTUAL_TAPE_DRIVE **ppDrive, VIRTUAL_TAPE **ppTape);
// Sets up the repositories' physical libraries and drives that are not listed: 0, the status of a
// step that ended it (100, a record read), or else that of the first device that could not be set
// up (the others are still tried).
uint32_t ReinitPhysicalDevices();
uint32_t M_ReinitPhysicalDevices();

// Whether `count` element addresses from `first` stay within the 16-bit addresses. The rebuild
// refuses a library whose slot, drive or import/export range does not; whatever changes a range
// must keep it so.
bool TLEElementRangeFits(int32_t first, int32_t count);

int ClearRunTimeVLibFields(VIRTUAL_LIBRARY *pLib);
int ClearRunTimeVDriveFields(VIRTUAL_TAPE_DRIVE *pDrive);
int ClearRunTimePLibFields(_LCB *hLib);
int ClearRunTimePDriveFields(_DCB *hDrive);

// Conversions of records of the older layout (uiRepVersion 0) from their stored bytes: the record
// rewritten in the current layout, zeros to the record's size. Exposed for tests.
void TLEConvertOldLibRecord(uint8_t *rec /* 1024 */);
void TLEConvertOldDriveRecord(uint8_t *rec /* 512 */);
void TLEConvertOldPLibRecord(uint8_t *rec /* 1024 */);
