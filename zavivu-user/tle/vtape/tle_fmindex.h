// The file-mark index of a virtual tape: the positions of file marks 1 to 4093 in the file-mark
// table (the drive's pullFMTable, words 0 to 4092, word 4093 their count), and of every further mark
// in the overflow part of the records of marks 1 to 4093 (8185 positions each): index b >= 4093
// lies in block k = (b - 4093) / 8185, entry (b - 4093) % 8185, inside the record of mark k + 1
// (table word k). An overflow record is used only while it lies below the tape's end of data. The
// format holds at most 33,505,298 marks; a tape whose earlier data was written under format 1
// (uiPrevFMTableVersion 1) holds 4093.
//
// Statuses: 0, 103 bad argument, 104 index damaged or capacity of an overflow block exceeded (a count
// word above 4093, a record count above 8185, a mark not found, a record at or beyond end of data),
// 154 too many file marks, or the status of a failed read or write. Records are read and written
// whole at their tape position; the table goes to the device through Rep_UpdateFMTable.
//
// Threads: the drive's (or an import or export job's) thread, on its own buffers, without locks.
#pragma once

#include <atomic>
#include <cstdint>

#include "tle_records.h"

// Every n-th file mark is traced with the table (and its record); 0: none. Debugging traces every one.
extern std::atomic<int> giDisplayFMData;

// Indexes the mark the drive has just written at ullCurFMLoc and counts it in ulNoOfFileMarks. With
// the head before end of data, the marks from the head on and the block map behind the head are
// dropped first.
uint32_t UpdateFMTable(PVIRTUAL_TAPE_DRIVE pDrive, uint64_t ullCurFMLoc);
// Indexes mark index ulCurFM at ullCurLoc in the given table (an import job's); neither the count
// nor the device's table changes (overflow records do).
uint32_t AddFileMark(PVIRTUAL_TAPE_DRIVE pDrive, uint64_t *pullFMTable, uint64_t ullCurLoc, uint32_t ulCurFM);
// Removes the last indexed mark, index ulCurFM; the caller decrements ulNoOfFileMarks.
uint32_t DeleteFMLoc(PVIRTUAL_TAPE_DRIVE pDrive, uint32_t ulCurFM);
// Drops the marks from the drive's next mark on, before the drive overwrites at its head.
uint32_t ResetFileMarkTableToCurLoc(PVIRTUAL_TAPE_DRIVE pDrive);
// The drive's previous and next mark (all ones when none) and the counts before and from the next
// mark on, around position ullCurLoc.
uint32_t SetNextPrevFileMarkPtrs(PVIRTUAL_TAPE_DRIVE pDrive, uint64_t ullCurLoc);
// Position of mark uiFM (1-based); 103 for a mark outside 1 to the tape's count.
uint32_t GetTapeHeadLocAtFM(PVIRTUAL_TAPE_DRIVE pDrive, uint32_t uiFM, uint64_t *pullFMLoc);
// 1 when mark index ulCurFM lies at ullCurLoc, 0 when not, else an error status (100 or above).
uint32_t isFileMark(PVIRTUAL_TAPE pTape, int hAttach, uint32_t ulTapeHdrSize512B, uint64_t *pullFMTable,
                    uint64_t ullCurLoc, uint32_t ulCurFM);
// Traces of the table (count, first and last three positions) and of a record.
void DisplayFMTable(const uint64_t *pullFMTable);
void DisplayFMBlock(uint32_t fm, uint64_t fmloc, const uint8_t *pucFMData);
