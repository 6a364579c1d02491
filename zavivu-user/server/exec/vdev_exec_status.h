// Status encoding of SCSI execution results (vdev_result.status) and the conversions into it:
// 0 good; 0x100 failed without sense; 0x400 + SCSI status (0x408 BUSY, 0x418 RESERVATION CONFLICT);
// 0x600 + sense key with sense; 0x800 file-system I/O error with a 4-byte sense; 0x80000000 good with
// the buffer kept by the emulation; negative errno-style failures.
//
// Pure functions, callable from any thread.
#pragma once

#include <cstdint>

#include "kbv_abi.h"

enum : uint32_t {
    VDEV_ST_GOOD = 0,
    VDEV_ST_FAILED = 0x100,
    VDEV_ST_SCSI = 0x400,
    VDEV_ST_BUSY = 0x408,
    VDEV_ST_RESV_CONFLICT = 0x418,
    VDEV_ST_CHECK = 0x600,
    VDEV_ST_FSIO = 0x800,
    VDEV_ST_KEPT = 0x80000000u,
};
// Codes in byte 0 of a file-system I/O sense.
enum { FSIO_NOT_READY = 1, FSIO_ILLEGAL = 3, FSIO_OTHER = 4, FSIO_MEDIUM = 5, FSIO_PROTECT = 6 };
inline constexpr int FSIO_SENSE_LEN = 4;

// Opcodes that need the client's write right.
bool vdev_exec_is_write_cmd(uint8_t op);
// The file-system I/O code of a sense key.
int fsio_code_of_key(int key);
// 4 bytes: code, 0, 0, 4.
void fsio_build_sense(uint8_t *sense, int code);

// The status of a reservation result code (0, 02KKAAQQh, other positive, negative); for a CHECK
// CONDITION the 14-byte sense is built into sense and *sense_len set.
uint32_t reserve_result_status(int32_t code, uint8_t *sense, uint32_t *sense_len);

// The status of a finished block operation: BUSY kept; without sense 0x100 or 0; with sense, for
// file-system I/O a 4-byte sense of the mapped code and 0x800, else the first 16 sense bytes and
// 0x600 + key. The sense goes to my_sense (at least 16 bytes).
uint32_t err_from_cmdres(const brevan_command_result *res, int is_fsio, uint8_t *my_sense, uint32_t *sense_len);
