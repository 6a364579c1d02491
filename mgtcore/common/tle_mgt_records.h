// Records of the tape library emulation's commands, shared by the emulation, its management clients
// and the command-IPC table that carries them: the one definition of each.
//
// Rules, as for the I/O core's records (brevan_mgt_records.h):
// - A record without pointers is the i386 image: little-endian, 32-bit fields, 64-bit fields on
//   4-byte boundaries, text fields of their documented sizes (NUL-terminated within them). It is
//   packed to 4 and its size and documented offsets are pinned below. Copy such a record to a local
//   before reading its 64-bit fields through a pointer.
// - A record that holds pointers is native (pointers 8 bytes) and keeps its documented field order;
//   the command-IPC table (platform/corelink/corelink_table.cpp) names what each pointer carries, and
//   every emulation command has a line there, flat ones too (code 100's envelope carries only the
//   record's address).
// Each group of commands adds its records in a section of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#define TLE_MGT_PIN(rec, field, off) static_assert(offsetof(rec, field) == (off), #rec "." #field)

#pragma pack(push, 4)

// ---- Shared parts ------------------------------------------------------------------------------

inline constexpr int TLE_BARCODE_LEN = 13;  // 12 characters and the terminator

// The barcode range of a virtual library; an empty start barcode means no range.
struct BARCODE_RANGE {
    char sStartBarCode[TLE_BARCODE_LEN];
    char sEndBarCode[TLE_BARCODE_LEN];
};
typedef BARCODE_RANGE *PBARCODE_RANGE;

#pragma pack(pop)

static_assert(sizeof(BARCODE_RANGE) == 26);
TLE_MGT_PIN(BARCODE_RANGE, sStartBarCode, 0);
TLE_MGT_PIN(BARCODE_RANGE, sEndBarCode, 13);
