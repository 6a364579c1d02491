#include "kbv_iscsi_cdb.h"

namespace {

enum { ANY = -1, DISK = 0, TAPE = 1, CHANGER = 8 };
enum { NONE = KISCSI_XFER_NONE, IN = KISCSI_XFER_IN, OUT = KISCSI_XFER_OUT };
enum unit { BYTES, BLOCKS, FIXED };

struct rule {
    uint8_t op;
    int ptype;
    int dir;
    unit kind;
    uint8_t at, len;  // the count's field; for FIXED, len is the length itself
};

// Primary commands for every device type first, then each command set's own.
const rule kRules[] = {
    {0x00, ANY, NONE, FIXED, 0, 0},     // TEST UNIT READY
    {0x03, ANY, IN, BYTES, 4, 1},       // REQUEST SENSE
    {0x12, ANY, IN, BYTES, 3, 2},       // INQUIRY
    {0x15, ANY, OUT, BYTES, 4, 1},      // MODE SELECT(6)
    {0x1A, ANY, IN, BYTES, 4, 1},       // MODE SENSE(6)
    {0x1C, ANY, IN, BYTES, 3, 2},       // RECEIVE DIAGNOSTIC RESULTS
    {0x1D, ANY, OUT, BYTES, 3, 2},      // SEND DIAGNOSTIC
    {0x1E, ANY, NONE, FIXED, 0, 0},     // PREVENT ALLOW MEDIUM REMOVAL
    {0x4C, ANY, OUT, BYTES, 7, 2},      // LOG SELECT
    {0x4D, ANY, IN, BYTES, 7, 2},       // LOG SENSE
    {0x55, ANY, OUT, BYTES, 7, 2},      // MODE SELECT(10)
    {0x56, ANY, OUT, BYTES, 7, 2},      // RESERVE(10)
    {0x57, ANY, OUT, BYTES, 7, 2},      // RELEASE(10)
    {0x5A, ANY, IN, BYTES, 7, 2},       // MODE SENSE(10)
    {0x5E, ANY, IN, BYTES, 7, 2},       // PERSISTENT RESERVE IN
    {0x5F, ANY, OUT, BYTES, 5, 4},      // PERSISTENT RESERVE OUT
    {0xA0, ANY, IN, BYTES, 6, 4},       // REPORT LUNS
    {0x08, DISK, IN, BLOCKS, 4, 1},     // READ(6)
    {0x0A, DISK, OUT, BLOCKS, 4, 1},    // WRITE(6)
    {0x1B, DISK, NONE, FIXED, 0, 0},    // START STOP UNIT
    {0x25, DISK, IN, FIXED, 0, 8},      // READ CAPACITY(10)
    {0x28, DISK, IN, BLOCKS, 7, 2},     // READ(10)
    {0x2A, DISK, OUT, BLOCKS, 7, 2},    // WRITE(10)
    {0x2E, DISK, OUT, BLOCKS, 7, 2},    // WRITE AND VERIFY(10)
    {0x35, DISK, NONE, FIXED, 0, 0},    // SYNCHRONIZE CACHE(10)
    {0x88, DISK, IN, BLOCKS, 10, 4},    // READ(16)
    {0x8A, DISK, OUT, BLOCKS, 10, 4},   // WRITE(16)
    {0x8E, DISK, OUT, BLOCKS, 10, 4},   // WRITE AND VERIFY(16)
    {0x91, DISK, NONE, FIXED, 0, 0},    // SYNCHRONIZE CACHE(16)
    {0x9E, DISK, IN, BYTES, 10, 4},     // READ CAPACITY(16) (service action 10h)
    {0xA8, DISK, IN, BLOCKS, 6, 4},     // READ(12)
    {0xAA, DISK, OUT, BLOCKS, 6, 4},    // WRITE(12)
    {0xAE, DISK, OUT, BLOCKS, 6, 4},    // WRITE AND VERIFY(12)
    {0x01, TAPE, NONE, FIXED, 0, 0},    // REWIND
    {0x05, TAPE, IN, FIXED, 0, 6},      // READ BLOCK LIMITS
    {0x08, TAPE, IN, BYTES, 2, 3},      // READ(6), variable blocks
    {0x0A, TAPE, OUT, BYTES, 2, 3},     // WRITE(6), variable blocks
    {0x10, TAPE, NONE, FIXED, 0, 0},    // WRITE FILEMARKS(6)
    {0x11, TAPE, NONE, FIXED, 0, 0},    // SPACE(6)
    {0x1B, TAPE, NONE, FIXED, 0, 0},    // LOAD UNLOAD
    {0x2B, TAPE, NONE, FIXED, 0, 0},    // LOCATE(10)
    {0x07, CHANGER, NONE, FIXED, 0, 0}, // INITIALIZE ELEMENT STATUS
    {0x2B, CHANGER, NONE, FIXED, 0, 0}, // POSITION TO ELEMENT
    {0xA5, CHANGER, NONE, FIXED, 0, 0}, // MOVE MEDIUM
    {0xB8, CHANGER, IN, BYTES, 7, 3},   // READ ELEMENT STATUS
};

uint64_t field(const uint8_t *cdb, unsigned at, unsigned len) {
    uint64_t v = 0;
    for (unsigned i = 0; i < len; ++i) v = v << 8 | cdb[at + i];
    return v;
}

// Commands whose rule holds only for some of their forms.
bool form_known(const uint8_t *cdb, int ptype) {
    switch (cdb[0]) {
        case 0x9E:
            return (cdb[1] & 0x1F) == 0x10;
        case 0x05:
            return cdb[1] == 0;  // without MLOC
        case 0x08:
        case 0x0A:
            return ptype != TAPE || !(cdb[1] & 1);  // fixed tape blocks are the mode's size
    }
    return true;
}

}  // namespace

kiscsi_xfer kiscsi_cdb_xfer(const uint8_t *cdb, int ptype, uint32_t block) {
    kiscsi_xfer x;
    const rule *r = nullptr;
    for (const rule &e : kRules)
        if (e.op == cdb[0] && (e.ptype == ANY || e.ptype == ptype)) {
            r = &e;
            break;
        }
    if (!r || !form_known(cdb, ptype)) return x;
    x.dir = r->dir;
    if (r->kind == FIXED) {
        x.bytes = r->len;
        return x;
    }
    x.field_at = r->at;
    x.field_len = r->len;
    uint64_t n = field(cdb, r->at, r->len);
    if (r->kind == BYTES) {
        x.bytes = n;
        return x;
    }
    x.blocks = true;
    x.zero_is_256 = r->len == 1;
    if (x.zero_is_256 && n == 0) n = 256;
    x.bytes = n * block;
    return x;
}

bool kiscsi_cdb_set_count(uint8_t *cdb, const kiscsi_xfer &x, uint64_t n) {
    if (!x.field_len) return false;
    if (x.zero_is_256) {
        if (n == 0 || n > 256) return false;
        if (n == 256) n = 0;
    } else if (x.field_len < 8 && n >> (8 * x.field_len)) {
        return false;
    }
    for (int i = x.field_len - 1; i >= 0; --i, n >>= 8) cdb[x.field_at + i] = uint8_t(n);
    return true;
}
