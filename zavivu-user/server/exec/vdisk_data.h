// Answers of the virtual-disk emulation that depend only on the CDB and the device's geometry: fixed
// sense, range checks, READ CAPACITY(10), MODE SENSE pages, the MODE SELECT parameter check, the
// INQUIRY selection over stored pages and the vendor parameter and identify responders.
//
// Pure functions: no state, callable from any thread. Responses go into a caller's scratch buffer of
// VDISK_SCRATCH bytes.
#pragma once

#include <cstdint>

inline constexpr int VDISK_SCRATCH = 384;
inline constexpr int VDISK_SECTORS_PER_TRACK = 32;

// Sense keys and the additional sense codes the emulation reports.
enum {
    SK_NOT_READY = 2,
    SK_MEDIUM_ERROR = 3,
    SK_ILLEGAL_REQUEST = 5,
    SK_UNIT_ATTENTION = 6,
    SK_DATA_PROTECT = 7,
    ASC_INVALID_OPCODE = 0x20,
    ASC_OUT_OF_RANGE = 0x21,
    ASC_INVALID_FIELD = 0x24,
    ASC_INVALID_PARAM = 0x26,
};

// 14 bytes of fixed-format sense (70h, key, additional length 6, ASC, ASCQ) into sense.
inline constexpr int VDISK_SENSE_LEN = 14;
void vdisk_build_sense(uint8_t *sense, int key, int asc, int ascq);

// start < size and start + count <= size, in 64 bits (a 32-bit sum could wrap and pass).
inline bool vdisk_range_ok(uint64_t start, uint64_t count, uint64_t size) {
    return start < size && start + count <= size;
}

// READ CAPACITY(10): 8 bytes (last block, block size) or -1 for an invalid field.
int brevan_fill_rc_data(uint8_t *buf, const uint8_t *cmd, uint32_t nblocks, uint32_t blksize);

// MODE SENSE(6) 1Ah or (10) 5Ah into mode_sense (VDISK_SCRATCH bytes, zeroed here): the response
// length (capped at the allocation length) or -1 for an invalid field.
int fill_mode_sense_data(uint8_t *mode_sense, const uint8_t *pCDB, uint32_t nSectors, uint32_t nBlockSize,
                         int bWriteCache, int bReadonly);
// Heads and cylinders of the rigid-disk page: the smallest even head count from 2 whose cylinder
// count fits 24 bits.
void vdisk_geometry(uint32_t nSectors, uint32_t *heads, uint32_t *cylinders);

// MODE SELECT(6) 15h or (10) 55h. The CDB check gives ASC_INVALID_FIELD, the parameter check
// ASC_INVALID_PARAM; 0 when good. *caching is set when the list carries the caching page.
int vdisk_check_mode_select_cdb(const uint8_t *cmd, uint32_t *param_len);
int vdisk_check_mode_select_data(const uint8_t *cmd, const uint8_t *data, uint32_t len, int *caching);

// INQUIRY from stored data. page(ctx, code) answers the stored standard data (code -1) or a vital
// product page, or null. The response length, or -1 for a refusal (invalid field).
typedef const uint8_t *(*vdisk_inq_lookup)(void *ctx, int code);
int brevan_fill_inquiry_select(uint8_t *buf, int len, const uint8_t *cmd, vdisk_inq_lookup page, void *ctx,
                               int vdev_id);

// The vendor parameter query (CDB 05 00 00 0C): the answer length or -1.
int fill_getparam_data(uint8_t *buf, int len, const uint8_t *cmd, uint32_t nblocks, uint32_t blksize,
                       int read_only);
// Reads a big-endian 32-bit word.
uint32_t getlong(const uint8_t *p);
