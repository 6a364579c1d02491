/*
 * Builds and checks the fixed-layout data of the disk emulation from a CDB and values handed in,
 * keeping no state. The fill functions check the CDB, write big-endian fields into the caller's
 * buffer and return a length, or -1 when they refuse. MODE SENSE composes its answer from
 * put_page, which takes the disk shape from vdisk_geometry. MODE SELECT is split in two: the CDB
 * check yields the parameter length, and the data check then judges the bytes received.
 */
#include "vdisk_data.h"

#include <cstring>

#include "bv_byteorder.h"
#include "bvntrace.h"
#include "vdisk_signature.h"

void vdisk_build_sense(uint8_t *sense, int key, int asc, int ascq) {
    memset(sense, 0, VDISK_SENSE_LEN);
    sense[0] = 0x70;
    sense[2] = uint8_t(key);
    // Additional length 6 covers bytes 8 to 13, which completes the 14 bytes.
    sense[7] = 6;
    sense[12] = uint8_t(asc);
    sense[13] = uint8_t(ascq);
}

uint32_t getlong(const uint8_t *p) { return load_be32(p); }

int brevan_fill_rc_data(uint8_t *buf, const uint8_t *cmd, uint32_t nblocks, uint32_t blksize) {
    if (cmd[1] & 0x1F) return -1;
    uint32_t tail = load_be32(cmd + 6);
    // Bytes 6 to 9 are taken as one word: 100h is bit 0 of byte 8 (PMI), and any other bit set
    // there is refused.
    if (tail & ~0x100u) return -1;
    uint32_t lba = load_be32(cmd + 2);
    // An empty device reports last block 0, since 0 - 1 would wrap to FFFFFFFFh; 2048 blocks give
    // 2047.
    uint32_t last = nblocks ? nblocks - 1 : 0;
    if (tail & 0x100u) {
        if (lba > last) return -1;
    } else if (lba != 0) {
        return -1;
    }
    store_be32(buf, last);
    store_be32(buf + 4, blksize);
    return 8;
}

void vdisk_geometry(uint32_t nSectors, uint32_t *heads, uint32_t *cylinders) {
    // Example: 2^30 sectors at 2 heads make 1000000h cylinders, one too many for 24 bits, so 4
    // heads with 800000h are used. The largest 32-bit count stops at 8 heads with FFFFFFh.
    uint32_t h = 2;
    while (nSectors / (uint64_t(VDISK_SECTORS_PER_TRACK) * h) > 0xFFFFFF) h += 2;
    *heads = h;
    *cylinders = uint32_t(nSectors / (uint64_t(VDISK_SECTORS_PER_TRACK) * h));
}

static void put_be24(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
}

// One page at p for page control pc (0 current, 1 changeable, 2 default); its length.
static int put_page(uint8_t *p, int code, int pc, uint32_t nSectors, int bWriteCache) {
    // For pc 1 the page is a mask of changeable bits, so these values stay out of it. Bytes not
    // set here keep their content, which is why the caller clears the buffer first.
    bool values = pc != 1;
    switch (code) {
        case 0x03:
            p[0] = 0x03, p[1] = 0x16;
            if (values) p[11] = VDISK_SECTORS_PER_TRACK;
            return 24;
        case 0x04: {
            p[0] = 0x04, p[1] = 0x16;
            if (values) {
                uint32_t heads, cyl;
                vdisk_geometry(nSectors, &heads, &cyl);
                put_be24(p + 2, cyl);
                p[5] = uint8_t(heads);
                put_be24(p + 6, cyl);
                put_be24(p + 14, cyl);
                store_be16(p + 20, 7200);
            }
            return 24;
        }
        case 0x08:
            p[0] = 0x08, p[1] = 0x12;
            // 04h is the write cache bit, the one bit shown as changeable. Its current value
            // follows bWriteCache, while the default page leaves it clear.
            if (pc == 1) p[2] = 0x04;
            if (pc == 0 && bWriteCache) p[2] = 0x04;
            if (values) p[13] = 12;
            return 20;
        case 0x1C:
            p[0] = 0x1C, p[1] = 0x0A;
            if (values) p[2] = 0x88;
            return 12;
        case 0x20:
            p[0] = 0x20, p[1] = 0x20;
            if (values) memcpy(p + 2, brevan_disk_signature, BREVAN_DISK_SIGNATURE_LEN);
            return 36;
    }
    return 0;
}

int fill_mode_sense_data(uint8_t *ms, const uint8_t *cdb, uint32_t nSectors, uint32_t nBlockSize, int bWriteCache,
                         int bReadonly) {
    memset(ms, 0, VDISK_SCRATCH);
    bool ten = cdb[0] == 0x5A;
    // Among the low five bits only 08h (DBD, leave out the block descriptor) is accepted.
    if (cdb[1] & 0x17) return -1;
    uint32_t alloc;
    if (ten) {
        if (cdb[3] || cdb[4] || cdb[5] || cdb[6] || cdb[9]) return -1;
        alloc = load_be16(cdb + 7);
    } else {
        if (cdb[3] || cdb[5]) return -1;
        alloc = cdb[4];
    }
    bool dbd = cdb[1] & 0x08;
    int code = cdb[2] & 0x3F, pc = cdb[2] >> 6;
    // Control 3 asks for saved values, which are not offered.
    if (pc == 3) return -1;
    static const int all[] = {0x03, 0x04, 0x08, 0x1C, 0x20};
    if (code == 0x00) {
        if (pc != 0) return -1;
    } else if (code != 0x3F) {
        bool known = false;
        for (int c : all) known |= c == code;
        if (!known) return -1;
    }
    int hdr = ten ? 8 : 4;
    int n = hdr;
    uint8_t dsp = bReadonly ? 0x90 : 0x10;
    if (!dbd) {
        store_be32(ms + n, nSectors);
        put_be24(ms + n + 5, nBlockSize);
        n += 8;
    }
    if (code == 0x3F) {
        // The five pages add 116 bytes; with an 8-byte header and the descriptor that is 132, well
        // inside VDISK_SCRATCH.
        for (int c : all) n += put_page(ms + n, c, pc, nSectors, bWriteCache);
    } else if (code != 0) {
        n += put_page(ms + n, code, pc, nSectors, bWriteCache);
    }
    if (ten) {
        // The length field does not count itself and gives the full size, even when the return
        // value is cut to the allocation length, so the client can ask again with more room.
        store_be16(ms, uint16_t(n - 2));
        ms[3] = dsp;
        ms[7] = dbd ? 0 : 8;
    } else {
        ms[0] = uint8_t(n - 1);
        ms[2] = dsp;
        ms[3] = dbd ? 0 : 8;
    }
    return int(uint32_t(n) < alloc ? uint32_t(n) : alloc);
}

int vdisk_check_mode_select_cdb(const uint8_t *cmd, uint32_t *param_len) {
    // The page format bit (10h) must be set and the save pages bit (01h) clear.
    if ((cmd[1] & 0x1F) != 0x10 || cmd[2]) return ASC_INVALID_FIELD;
    if (cmd[0] == 0x55) {
        if (cmd[3] || cmd[4] || cmd[5] || cmd[6] || cmd[9]) return ASC_INVALID_FIELD;
        *param_len = load_be16(cmd + 7);
    } else {
        if (cmd[3] || cmd[5]) return ASC_INVALID_FIELD;
        *param_len = cmd[4];
    }
    return 0;
}

int vdisk_check_mode_select_data(const uint8_t *cmd, const uint8_t *data, uint32_t len, int *caching) {
    *caching = 0;
    if (len == 0) return 0;
    uint32_t hdr, bdl;
    if (cmd[0] == 0x55) {
        if (len <= 7 || data[0] || data[1]) return ASC_INVALID_PARAM;
        hdr = 8;
        bdl = load_be16(data + 6);
    } else {
        if (len <= 3 || data[0]) return ASC_INVALID_PARAM;
        hdr = 4;
        bdl = data[3];
    }
    // Comparing the descriptor length first keeps the subtraction below from wrapping. Example for
    // the 6-byte form: len 32 with bdl 8 passes, leaving rest 20 and the page at data + 12.
    if (bdl > len - hdr || bdl % 8) return ASC_INVALID_PARAM;
    uint32_t rest = len - hdr - bdl;
    if (rest == 0) return 0;
    const uint8_t *page = data + hdr + bdl;
    if (rest != 20 || page[0] != 0x08 || page[1] != 0x12) return ASC_INVALID_PARAM;
    *caching = 1;
    return 0;
}

int brevan_fill_inquiry_select(uint8_t *buf, int len, const uint8_t *cmd, vdisk_inq_lookup page, void *ctx,
                               int vdev_id) {
    if (cmd[3] || cmd[5] || len < 64) return -1;
    // The allocation length is byte 4 alone, as a nonzero byte 3 was refused above; 0 is valid and
    // yields an empty answer.
    int want = cmd[4] < len ? cmd[4] : len;
    const uint8_t *data;
    int have;
    switch (cmd[1] & 0x1F) {
        case 0:
            if (cmd[2]) return -1;
            data = page(ctx, -1);
            if (!data) return -1;
            // Byte 4 counts what follows it: a value of 91 means 96 stored bytes, of which a
            // request for 36 gets the first 36.
            have = data[4] + 5;
            break;
        case 1:
            data = page(ctx, cmd[2]);
            if (!data) {
                tlog_msg(1, "fill_inquiry_data(%d), inquiry page %X not found", vdev_id, cmd[2]);
                return -1;
            }
            have = data[3] + 4;
            break;
        default:
            return -1;
    }
    int n = have < want ? have : want;
    memcpy(buf, data, size_t(n));
    return n;
}

int fill_getparam_data(uint8_t *buf, int len, const uint8_t *cmd, uint32_t nblocks, uint32_t blksize,
                       int read_only) {
    static const uint8_t head[4] = {0x05, 0x00, 0x00, 0x0C};
    if (len < 64 || memcmp(cmd, head, 4) != 0) return -1;
    uint32_t param = cmd[4];
    uint32_t n;
    switch (param) {
        case 1: n = 16; break;
        case 2: n = 20; break;
        case 3: n = 28; break;
        default: return -1;
    }
    memset(buf, 0, n);
    // For param 3 the words are 0500001Ch, 3 and 16, then the count, the block size, the flag and
    // a zero word.
    store_be32(buf, 0x05000000u + n);
    store_be32(buf + 4, param);
    store_be32(buf + 8, n - 12);
    if (param >= 2) {
        store_be32(buf + 12, nblocks);
        store_be32(buf + 16, blksize);
    }
    if (param == 3) store_be32(buf + 20, uint32_t(read_only));
    return int(n);
}
