// The block map of a virtual tape and the space of a tape-on-demand tape.
//
// A tape stores variable-size blocks back to back in its data area, each taking its stored size
// rounded up to 512 bytes. The map has two levels: block lists of up to 4095 runs (BLOCK_LIST) and
// a table of up to 2340 lists (BLOCK_LIST_TABLE); list k lives at sector 196 + 128 k while that fits
// below the data start, further lists at the top of the tape, each 64 KiB below the last, with the
// early warning moving down by 64 KiB for each. A file mark is a run of one 65536-byte block.
//
// The drive keeps the table and one list (the current one, ulCurBlockList) in its buffers; a lookup
// that needs another list loads it into the list buffer and makes it current. Values read from a
// device are checked before they steer a walk: a damaged map answers the lookups' "none" values
// (all ones), 103 from a load and 104 or 135 from the maintenance calls.
//
// Statuses: 0, 103 not tape-on-demand or bad list index, 104 missing buffers or damaged map, 127
// expansion failed, 135 list or table full (event 40002), 136 the map is nearly full (the drive
// reports early warning), 156 no sector for a new list (events 40002 and possibly 40069).
//
// Threads: the drive's thread (or the import job's for its private map), without locks. Expansion
// and shrinking wait on the management side for up to ten 30-second waits (on the clock seam).
#pragma once

#include <atomic>
#include <cstdint>

#include "tle_records.h"
#include "tle_tape_image.h"

// Shrinking of tape-on-demand tapes switched off (1); initially 0.
extern std::atomic<uint8_t> gbDisableShrinkTape;

// Appends n blocks to a list, joining its last run when logical size, kind and stored size agree;
// uiStartBlock is used only by an empty list.
uint32_t AppendBlocksToList(PBLOCK_LIST pBlockList, bool bCompressed, uint32_t uiBlockSizeB, uint32_t uiNoBlocks,
                            uint32_t uiCompressedSizeB, uint32_t uiStartBlock);
// Adds n blocks of stored size uiStoredSizeB to table entry ulCurBlockList (a first entry at sector
// 196 when the table is empty).
uint32_t _UpdateBlockListTable(PBLOCK_LIST_TABLE pBlockListTable, uint32_t *pulNoBlockListTableEntries,
                               uint32_t ulCurBlockList, uint32_t uiStoredSizeB, uint32_t uiNoBlocks);
// Starts list *pulCurBlockList + 1 with the run, in the list buffer.
uint32_t _AddNewBlockListTableEntry(PBLOCK_LIST_TABLE pBlockListTable, PBLOCK_LIST pCurBlockList, bool bCompressed,
                                    uint32_t uiBlockSizeB, uint32_t uiNoBlocks, uint32_t uiCompressedSizeB,
                                    uint32_t *pulCurBlockList, PVIRTUAL_TAPE pTape);
// Records n blocks the drive has just written at the end of the map.
uint32_t _UpdateBlockList(PVIRTUAL_TAPE_DRIVE pDrive, bool bCompressed, uint32_t uiBlockSizeB, uint32_t uiNoBlocks,
                          uint32_t uiCompressedSize, uint64_t ullCurLoc);
// The sector of list ulCurBlockList + 1.
uint32_t _GetDiskForNewBlockList(PVIRTUAL_TAPE pTape, PBLOCK_LIST_TABLE pBlockListTable, uint32_t ulCurBlockList,
                                 uint32_t *pulNewDiskBlockLoc);
// Reads list i into the list buffer; ulCurBlockList is the caller's to set.
uint32_t _LoadBlockList(PVIRTUAL_TAPE_DRIVE pDrive, uint32_t ulBlockListToLoad);
// Logical block at tape position ullLoc; 0xFFFFFFFF when none.
uint32_t _GetVarBlockAddrFromByteAddr(PVIRTUAL_TAPE_DRIVE pDrive, uint64_t ullLoc);
// Tape position of a logical block (end of data for the block after the last); all ones when none.
uint64_t _LocateVarBlock(PVIRTUAL_TAPE_DRIVE pDrive, uint32_t uiBlockToLocate);
// Logical size of the block at ullLoc and its stored size; 0 and 0 at the end of the map,
// 0xFFFFFFFF when none.
uint32_t _GetVarBlockSizeAtByteAddr(PVIRTUAL_TAPE_DRIVE pDrive, uint64_t ullLoc, uint32_t *pulCompressedSizeB);
// ullActualDataOnTapeB for the tape head: the logical bytes the block lists hold before it, less the
// file marks among them (ulFMBeforeCurLoc).
void calculateActualData(PVIRTUAL_TAPE_DRIVE pDrive);
// The same at the tape's end of data (at load, all ulNoOfFileMarks marks before it); unchanged when a
// list cannot be read.
void TLERecountActualData(PVIRTUAL_TAPE_DRIVE pDrive);
// Cuts the map at the tape head before data is overwritten (nothing written here); 0, 104, or
// 0xFFFFFFFF when the head lies in no list.
uint32_t _ResetBlockListToCurLoc(PVIRTUAL_TAPE_DRIVE pDrive);

// Grows a tape-on-demand tape by one step (its initial allocation first, the remainder last); the
// caller persists the header.
uint32_t V_ExpandTape(PVIRTUAL_TAPE pTape);
// Gives back the space beyond tape position ullTapeHeadLoc + uiBytesToWrite: 0xFFFFFFFF when nothing
// was asked, else the status of re-attaching the tape for the drive.
uint32_t V_ShrinkTape(PVIRTUAL_TAPE_DRIVE pDrive, PVIRTUAL_TAPE pTape, uint64_t ullTapeHeadLoc,
                      uint32_t uiBytesToWrite);
