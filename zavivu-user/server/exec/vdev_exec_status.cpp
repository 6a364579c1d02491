/*
 * Folds reservation result codes and finished block operations into one 32-bit status and builds
 * the sense bytes that go with it. Both converters zero *sense_len first, so a status without
 * sense leaves the length at 0.
 */
#include "vdev_exec_status.h"

#include <cstring>

#include "vdisk_data.h"

bool vdev_exec_is_write_cmd(uint8_t op) {
    // Also lists commands that change settings or state without writing blocks, such as 15h and
    // FFh; an opcode absent here counts as not writing.
    static const uint8_t ops[] = {0x04, 0x07, 0x0A, 0x15, 0x18, 0x1D, 0x24, 0x2A, 0x2E, 0x30,
                                  0x31, 0x32, 0x38, 0x39, 0x3A, 0x3B, 0x3D, 0x3F, 0x40, 0x41,
                                  0x4C, 0x55, 0xAA, 0xAE, 0xB0, 0xB1, 0xB2, 0xB6, 0xEA, 0xFF};
    for (uint8_t o : ops)
        if (o == op) return true;
    return false;
}

int fsio_code_of_key(int key) {
    switch (key) {
        case SK_NOT_READY: return FSIO_NOT_READY;
        case SK_ILLEGAL_REQUEST: return FSIO_ILLEGAL;
        case SK_MEDIUM_ERROR: return FSIO_MEDIUM;
        case SK_DATA_PROTECT: return FSIO_PROTECT;
    }
    return FSIO_OTHER;
}

void fsio_build_sense(uint8_t *sense, int code) {
    sense[0] = uint8_t(code);
    sense[1] = sense[2] = 0;
    sense[3] = 4;
}

uint32_t reserve_result_status(int32_t code, uint8_t *sense, uint32_t *sense_len) {
    *sense_len = 0;
    if (code == 0) return VDEV_ST_GOOD;
    uint32_t u = uint32_t(code);
    uint32_t top = u >> 24;
    // Example: 02052400h has top byte 2, giving sense 05/24/00 and status 605h; 18000000h falls
    // through to 418h.
    if (code > 0 && top == 2) {
        vdisk_build_sense(sense, int((u >> 16) & 0xFF), int((u >> 8) & 0xFF), int(u & 0xFF));
        *sense_len = VDISK_SENSE_LEN;
        return VDEV_ST_CHECK + ((u >> 16) & 0xFF);
    }
    if (code > 0) return VDEV_ST_SCSI + top;
    // The top byte becomes the low byte of a negative number: F4000000h gives FFFFFFF4h, which is
    // -12.
    return 0xFFFFFF00u + top;
}

uint32_t err_from_cmdres(const brevan_command_result *res, int is_fsio, uint8_t *my_sense, uint32_t *sense_len) {
    *sense_len = 0;
    if (res->status == VDEV_ST_BUSY) return VDEV_ST_BUSY;
    if (!res->sense_data || !res->sense_data_len) return res->status ? VDEV_ST_FAILED : VDEV_ST_GOOD;
    const uint8_t *s = res->sense_data;
    int key = res->sense_data_len > 2 ? (s[2] & 0x0F) : 0;
    // Bits 0 and 7 are masked out, so 70h, 71h, F0h and F1h all match.
    bool fixed = (s[0] & 0x7E) == 0x70;
    if (is_fsio) {
        fsio_build_sense(my_sense, fixed ? fsio_code_of_key(key) : FSIO_OTHER);
        *sense_len = FSIO_SENSE_LEN;
        return VDEV_ST_FSIO;
    }
    uint32_t n = res->sense_data_len < 16 ? res->sense_data_len : 16;
    memcpy(my_sense, s, n);
    *sense_len = 16;
    if (n < 16) memset(my_sense + n, 0, 16 - n);
    return VDEV_ST_CHECK + uint32_t(key);
}
