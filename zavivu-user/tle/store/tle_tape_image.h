// The metadata of a virtual tape's device: its map, the block-list table and block lists, the
// file-mark table and the file-mark record. One definition of each record and one encoder and
// decoder of each image, field by field, little-endian.
//
// Device map (byte addresses on the tape's own virtual device):
//   0        512     the header (the 312-byte VIRTUAL_TAPE image, tle_repimage.h, then zeros)
//   2048     32768   the file-mark table: 4096 64-bit words
//   0x8800   65536   the block-list table: up to 2340 entries of 28 bytes, the rest zero
//   sector 196 + 128 k, 65536 each: block list k while its last sector lies below the data start
//   data start (ulTapeHdrSize512B sectors, 10240 for a header recording 0): the data area; tape
//   position p is device byte data start + p. Lists that do not fit below the data start sit at the
//   top of the tape (tle_blocklist.h).
//
// The native records below are what a drive keeps in its buffers; nothing copies them to a device
// as they stand.
//
// Threads: pure functions of their arguments.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint64_t TLE_TAPE_FMT_LOC = 2048;     // file-mark table
inline constexpr uint32_t TLE_TAPE_FMT_BYTES = 32768;
inline constexpr uint64_t TLE_TAPE_BLT_LOC = 0x8800;  // block-list table
inline constexpr uint32_t TLE_TAPE_BLT_BYTES = 65536;
inline constexpr uint32_t TLE_TAPE_LIST_BYTES = 65536;  // one block list's slot
inline constexpr uint32_t TLE_TAPE_FIRST_LIST_512B = 196;
inline constexpr uint32_t TLE_TAPE_LIST_512B = 128;
inline constexpr uint32_t TLE_TAPE_HDR_512B = 327680;  // data start of every tape made here (160 MiB)
inline constexpr uint64_t TLE_MIB = 1048576;
// Early warning of a new tape: capacity - (data start + 16 MiB).
inline constexpr uint64_t TLE_TAPE_EW_RESERVE = 16 * TLE_MIB;
// The drive's file-mark buffer: the table's 32768 bytes and room after it, zeroed at load.
inline constexpr uint32_t TLE_DRIVE_FMT_BUF = 53248;

// ---- File marks ------------------------------------------------------------------------------------

inline constexpr uint32_t TLE_FMT_WORDS = 4096;
inline constexpr uint32_t TLE_FMT_POSITIONS = 4093;  // words 0 to 4092
inline constexpr uint32_t TLE_FMT_COUNT_WORD = 4093;
// A version-1 table kept read-only (it holds positions in all 4096 words, no count): the drive's copy
// moves the positions of words 4093 to 4095 here, after the table, and puts the count in word 4093.
inline constexpr uint32_t TLE_FMT_OLD_TAIL_WORD = 4096;
inline constexpr uint32_t TLE_FMT_OLD_TAIL = 3;
inline constexpr uint32_t TLE_FM_PER_RECORD = 8185;
inline constexpr uint32_t TLE_FM_RECORD_BYTES = 65536;
inline constexpr uint32_t TLE_FM_HDR_BYTES = 56;
inline constexpr uint32_t TLE_FM_MAX = TLE_FMT_POSITIONS + TLE_FMT_POSITIONS * TLE_FM_PER_RECORD;  // 33505298
inline constexpr uint64_t TLE_NONE64 = ~uint64_t(0);
inline constexpr uint32_t TLE_NONE32 = 0xFFFFFFFFu;

// The header of a file-mark record; the record's 8185 positions follow it (bytes 56 to 65535).
struct FILE_MARK {
    char cSignature[16];  // "~~TLE-FM~~", zero-padded
    uint64_t ullNext;     // the next mark's record, all ones when none yet
    uint64_t ullPrev;     // the previous mark's record, all ones for the first
    uint32_t uiNumFMs;    // valid overflow positions, 0 to 8185
    uint32_t ulNum;       // 1-based overflow block number, 0 when it holds none
    uint8_t reserved[16];
};
extern const char kTLEFMSig[16];

// The 32768-byte table image from the drive's words, and back (words 0 to 4095).
void TLEEncodeFMTable(const uint64_t *pullFMTable, uint8_t *out);
void TLEDecodeFMTable(const uint8_t *in, uint64_t *pullFMTable);
// The 56-byte header of a 65536-byte record image.
void TLEEncodeFMHeader(const FILE_MARK *pFM, uint8_t *rec);
void TLEDecodeFMHeader(const uint8_t *rec, FILE_MARK *pFM);
uint64_t TLEFMRecordPos(const uint8_t *rec, uint32_t i);  // i below 8185
void TLEFMRecordSetPos(uint8_t *rec, uint32_t i, uint64_t pos);
// A new record as the drive's WRITE FILEMARKS writes it: signature, no next, ullPrev, no overflow
// positions, everything else zero (65536 bytes).
void TLEBuildFileMarkRecord(uint8_t *rec, uint64_t ullPrev);

// ---- Block lists ---------------------------------------------------------------------------------

inline constexpr uint32_t TLE_BLT_MAX = 2340;         // table entries 0 to 2339
inline constexpr uint32_t TLE_BL_MAX_ENTRIES = 4095;  // runs of one list
inline constexpr uint32_t TLE_FM_BLOCK_BYTES = 65536;  // a file mark in the map: one block of this size

#pragma pack(push, 4)
// One table entry (28 bytes stored): the list's blocks and positions and where it is stored.
struct BLOCK_LIST_TABLE {
    uint32_t ulStartBlock;
    uint32_t ulNoBlocks;
    uint64_t ullStartOffset;  // tape position of the first block
    uint64_t ullEndOffset;    // tape position after the last block
    uint32_t ulDiskBlockLoc;  // device sector of the list
};
#pragma pack(pop)
typedef BLOCK_LIST_TABLE *PBLOCK_LIST_TABLE;
static_assert(sizeof(BLOCK_LIST_TABLE) == 28);
static_assert(offsetof(BLOCK_LIST_TABLE, ullStartOffset) == 8 && offsetof(BLOCK_LIST_TABLE, ulDiskBlockLoc) == 24);
static_assert(sizeof(BLOCK_LIST_TABLE) * TLE_BLT_MAX <= TLE_TAPE_BLT_BYTES);

// One run of blocks of the same logical and stored size.
struct BLOCK_LIST_ENTRY {
    uint32_t ulBlockSizeB;       // logical size of each block
    uint32_t ulStartBlock;       // logical number of the first
    uint32_t ulNoBlocks;
    uint32_t ulCompressedSizeB;  // stored size; equal to ulBlockSizeB for uncompressed blocks
};
static_assert(sizeof(BLOCK_LIST_ENTRY) == 16);

struct BLOCK_LIST {
    uint32_t ulNoEntries;
    BLOCK_LIST_ENTRY Entries[TLE_BL_MAX_ENTRIES];
};
typedef BLOCK_LIST *PBLOCK_LIST;
static_assert(sizeof(BLOCK_LIST) == 65524);

// Bytes a run takes on tape: n blocks of the stored size rounded up to 512, in 64 bits.
inline uint64_t TLERunBytes(uint32_t uiNoBlocks, uint32_t uiStoredSizeB) {
    return uint64_t(uiNoBlocks) * ((uint64_t(uiStoredSizeB) + 511) / 512 * 512);
}

// The 65536-byte table image of entries 0 to 2339 (the rest zero), and back.
void TLEEncodeBlockListTable(const BLOCK_LIST_TABLE *pTable, uint8_t *out);
void TLEDecodeBlockListTable(const uint8_t *in, BLOCK_LIST_TABLE *pTable);
// The 65536-byte slot image of a list (65524 bytes, then zeros), and back.
void TLEEncodeBlockList(const BLOCK_LIST *pList, uint8_t *out);
void TLEDecodeBlockList(const uint8_t *in, BLOCK_LIST *pList);
