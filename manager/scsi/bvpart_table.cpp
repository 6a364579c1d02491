// Segment-table write, read, size and erase.
#include "bvpart_table.h"

#include <cstring>
#include <strings.h>

#include "bvnmgr_trace.h"
#include "bvpart_attr.h"
#include "bvpart_road.h"
#include "label_util.h"
#include "scsi_sector.h"

namespace {

// The attribute helpers take char text while label sectors are uint8_t; this is the same memory,
// so an update through it edits the sector in place.
char *text_of(uint8_t *h) {
    return reinterpret_cast<char *>(h);
}

// What a write checks against the disk before it touches it: given, the sector count and the GUID.
struct Expect {
    // Null skips the GUID check on a read; write_table refuses null and empty text.
    const char *guid;
    // 0 skips the geometry check on a read; write_table refuses it.
    uint32_t sectors;
};

// Steps 3 and 4 of a checked operation: the geometry and the GUID against the expected values.
int check_expected(const char *op, const PartLabel &l, const Expect &want) {
    // The match is exact: 19999 expected against a disk of 20000 sectors is a mismatch.
    if (want.sectors != 0 && l.sectors != want.sectors) {
        BVNMGR_TRACE(0,
                     "ERROR: %s() (%s) %s (Mismatch Geometry Information) sector_size %u sector count %u "
                     "(vs. %u from xml)",
                     op, l.dev.txt, l.dev.name, SECTOR_SIZE, l.sectors, want.sectors);
        return BVPART_MISMATCH;
    }
    if (want.guid != nullptr) {
        char disk[BVPART_GUID_TEXT_LEN];
        // A header whose GUID cannot be retrieved counts as malformed, not as another disk's
        // label.
        if (retrieveBrevanGUID(reinterpret_cast<const char *>(l.header), disk) != BVPART_OK) {
            BVNMGR_TRACE(1, "INFO: %s() (%s) %s (Invalid Format)", op, l.dev.txt, l.dev.name);
            return BVPART_MALFORMED;
        }
        // Only case is ignored. The comparison is of text, so a dash present on one side and
        // absent on the other is a mismatch.
        if (strcasecmp(disk, want.guid) != 0) {
            BVNMGR_TRACE(0, "ERROR: %s() (%s) %s (Mismatch GUID) %s (vs. %s from xml)", op, l.dev.txt,
                         l.dev.name, disk, want.guid);
            return BVPART_MISMATCH;
        }
    }
    return BVPART_OK;
}

// A segment-table write; guarded when want is given (with the tokens).
int write_table(const char *op, int type, const PartDev &dev, const Expect *want, const void *buf,
                uint32_t len, const char *expected, const char *token) {
    // Declared first, so it is held until after the last write and let go on every return path.
    PartWriteLock serialised;
    // part_road_open tests the type again; testing it here makes a wrong type win over a bad
    // length or a missing GUID.
    if (!part_type_ok(type)) {
        BVNMGR_TRACE(1, "INFO: %s() wrong type", op);
        return BVPART_NOT_FOUND;
    }
    // A length of exactly BVLABEL_TABLE_MAX passes. This bound also keeps the int(len) conversion
    // below in range.
    if (len > BVLABEL_TABLE_MAX) {
        BVNMGR_TRACE(1, "INFO: %s() buffer size over limitation %u", op, BVLABEL_TABLE_MAX);
        return BVPART_TOO_SMALL;
    }
    // A null GUID or a zero count would switch off the matching test in check_expected, so a
    // guarded write must bring both.
    if (want && (want->guid == nullptr || want->guid[0] == '\0' || want->sectors == 0)) {
        BVNMGR_TRACE(1, "INFO: %s() GUID(%p) or DiskSize(%u) could not be zero", op,
                     static_cast<const void *>(want->guid), want->sectors);
        return BVPART_MALFORMED;
    }
    // A null buffer with length 0 is a valid request: it stores an empty table by rewriting the
    // header alone.
    if (buf == nullptr && len != 0) return BVPART_NOT_FOUND;
    PartLabel l;
    if (int r = part_road_open(op, type, dev, &l)) return r;
    uint8_t h[SECTOR_SIZE];
    // All edits go to this copy, so a refusal at a later check simply drops them and the disk
    // keeps its header.
    memcpy(h, l.header, sizeof h);
    if (want) {
        // The disk's identity is settled before the token is looked at, so a wrong disk answers
        // BVPART_MISMATCH whatever its token.
        if (int r = check_expected(op, l, *want)) return r;
        if (updateBrevanChecksum(expected, token, text_of(h)) != BVPART_OK) {
            BVNMGR_TRACE(1, "INFO: %s() (%s) %s (Checksum mis-compared)", op, l.dev.txt, l.dev.name);
            return BVPART_MALFORMED;
        }
    }
    if (updateBrevanSize(text_of(h), int(len)) != BVPART_OK) {
        BVNMGR_TRACE(1, "INFO: %s() (%s) %s (Invalid Format)", op, l.dev.txt, l.dev.name);
        return BVPART_MALFORMED;
    }
    // Cleared in the same sector image as the new size, so both reach the disk in one write.
    h[BVLABEL_STATE_BYTE] = 0;
    // With the header at LBA 1, 1000 bytes fill LBA 2 and the first 488 bytes of LBA 3; the other
    // 24 bytes are zero padding. A failure here returns before the header is written.
    if (len != 0 && part_write_disk(l.dev, l.place.header_lba + 1, buf, len) != BVPART_OK) {
        BVNMGR_TRACE(0, "INFO: WriteBrevanSegmentTable() (%s) %s write disk (%u) fail (%d)", l.dev.txt,
                     l.dev.name, l.place.header_lba + 1, BVPART_IO_ERROR);
        return BVPART_IO_ERROR;
    }
    return part_road_write_header(&l, h);
}

int read_table(const char *op, int type, const PartDev &dev, const Expect &want, void *header, void *table,
               uint32_t table_size, uint32_t *len) {
    // Cleared ahead of the argument checks, so a failure before the stored size is known leaves 0
    // and no stale length.
    if (len) *len = 0;
    // A null table is accepted with table_size 0, which lets a caller fetch the header and learn
    // the length.
    if (header == nullptr || len == nullptr || (table == nullptr && table_size != 0)) return BVPART_NOT_FOUND;
    PartLabel l;
    if (int r = part_road_open(op, type, dev, &l)) return r;
    // Handed over before the checks, so the caller has the header even when the answer is a
    // mismatch or a bad size. The buffer must hold 512 bytes.
    memcpy(header, l.header, SECTOR_SIZE);
    if (int c = check_expected(op, l, want)) return c;
    int size = 0;
    if (retrieveBrevanSize(reinterpret_cast<const char *>(l.header), &size) != BVPART_OK) {
        BVNMGR_TRACE(1, "INFO: ReadBrevanPartitionTable() (%s) %s (Invalid Format)", l.dev.txt, l.dev.name);
        return BVPART_MALFORMED;
    }
    *len = uint32_t(size);
    // The length is already set, so the caller can retry with a larger buffer: a stored size of 9
    // against a table_size of 4 answers BVPART_TOO_SMALL with *len at 9.
    if (*len > table_size) {
        BVNMGR_TRACE(1, "INFO: ReadBrevanPartitionTable() (%s) %s (buffer overflow %u %u)", l.dev.txt,
                     l.dev.name, *len, table_size);
        return BVPART_TOO_SMALL;
    }
    if (*len == 0) return BVPART_OK;
    // The table cannot be null here: *len is at least 1 and at most table_size, and a null table
    // was accepted only with table_size 0.
    static_cast<uint8_t *>(table)[0] = 0;
    // The read's own code is passed on. On a failure *len still holds the stored size, so the code
    // must be checked before the length is used.
    return part_read_disk(l.dev, l.place.header_lba + 1, table, *len);
}

int table_size(const char *op, int type, const PartDev &dev, uint32_t *len) {
    if (len == nullptr) return BVPART_NOT_FOUND;
    *len = 0;
    // The answer comes from the header's attribute alone; the table text is not read.
    PartLabel l;
    if (int r = part_road_open(op, type, dev, &l)) return r;
    int size = 0;
    if (retrieveBrevanSize(reinterpret_cast<const char *>(l.header), &size) != BVPART_OK) {
        BVNMGR_TRACE(1, "INFO: GetBrevanSegmentTableSize() (%s) %s (Invalid Format)", l.dev.txt, l.dev.name);
        return BVPART_MALFORMED;
    }
    *len = uint32_t(size);
    return BVPART_OK;
}

int erase_table(const char *op, int type, const PartDev &dev) {
    // The lock spans the header's read and its write back, since the whole sector is rewritten and
    // would undo a change another writer made in between.
    PartWriteLock serialised;
    PartLabel l;
    if (int r = part_road_open(op, type, dev, &l)) return r;
    uint8_t h[SECTOR_SIZE];
    memcpy(h, l.header, sizeof h);
    // With size 0 a later read answers BVPART_OK and a length of 0. No GUID, sector count or token
    // is asked for here.
    if (updateBrevanSize(text_of(h), 0) != BVPART_OK) {
        BVNMGR_TRACE(1, "INFO: %s() (%s) %s (Invalid Format)", op, l.dev.txt, l.dev.name);
        return BVPART_MALFORMED;
    }
    h[BVLABEL_STATE_BYTE] = 0;
    return part_road_write_header(&l, h);
}

// The console's GUID text as a device of the GUID family.
bool console_guid(const char *fn, const char *text, uint8_t *guid) {
    // Null text is traced as empty, because passing null to %s is undefined. The 16 bytes in guid
    // are to be used only when this returns true.
    BVNMGR_TRACE(2, "INFO: %s() (%s)\n", fn, text ? text : "");
    return guid_text_to_bytes(text, guid);
}

}  // namespace

int WriteBrevanSegmentTableEx(int type, const SCSIAddress *addr, const char *guid, uint32_t sectors,
                              const void *buf, uint32_t len, const char *expected, const char *token) {
    // This guid is the text expected in the header; the device is found by addr alone.
    Expect want{guid, sectors};
    return write_table("WriteBrevanSegmentTableEx", type, part_dev(addr), &want, buf, len, expected, token);
}

int WriteBrevanSegmentTable(int type, const SCSIAddress *addr, const void *buf, uint32_t len) {
    // A null Expect skips the GUID, sector count and token checks, so whatever valid label is on
    // the disk gets the new table.
    return write_table("WriteBrevanSegmentTable", type, part_dev(addr), nullptr, buf, len, nullptr, nullptr);
}

int ReadBrevanPartitionTableEx(int type, const SCSIAddress *addr, const char *guid, uint32_t sectors,
                               void *header, void *table, uint32_t table_size, uint32_t *len) {
    // Unlike the guarded write, a null guid or 0 sectors is accepted and skips just that check.
    return read_table("ReadBrevanPartitionTableEx", type, part_dev(addr), Expect{guid, sectors}, header,
                      table, table_size, len);
}

int ReadBrevanPartitionTable(int type, const SCSIAddress *addr, void *header, void *table,
                             uint32_t table_size, uint32_t *len) {
    return read_table("ReadBrevanPartitionTable", type, part_dev(addr), Expect{nullptr, 0}, header, table,
                      table_size, len);
}

int GetBrevanSegmentTableSize(int type, const SCSIAddress *addr, uint32_t *len) {
    return table_size("GetBrevanSegmentTableSize", type, part_dev(addr), len);
}

int EraseBrevanSegmentTable(int type, const SCSIAddress *addr) {
    return erase_table("EraseBrevanSegmentTable", type, part_dev(addr));
}

int WriteBrevanSegmentTableEx_guid(int type, const uint8_t *disk, const char *guid, uint32_t sectors,
                                   const void *buf, uint32_t len, const char *expected, const char *token) {
    // Answered before write_table, so a null disk takes no lock and comes ahead of the type and
    // length checks.
    if (disk == nullptr) return BVPART_NOT_FOUND;
    // Two GUIDs are in play: disk, in bytes, finds the device, and guid, as text, must match the
    // header.
    Expect want{guid, sectors};
    return write_table("WriteBrevanSegmentTableEx_guid", type, part_dev(disk), &want, buf, len, expected,
                       token);
}

int WriteBrevanSegmentTable_guid(int type, const uint8_t *disk, const void *buf, uint32_t len) {
    if (disk == nullptr) return BVPART_NOT_FOUND;
    return write_table("WriteBrevanSegmentTable_guid", type, part_dev(disk), nullptr, buf, len, nullptr,
                       nullptr);
}

int ReadBrevanPartitionTableEx_guid(int type, const uint8_t *disk, const char *guid, uint32_t sectors,
                                    void *header, void *table, uint32_t table_size, uint32_t *len) {
    if (disk == nullptr) return BVPART_NOT_FOUND;
    return read_table("ReadBrevanPartitionTableEx_guid", type, part_dev(disk), Expect{guid, sectors}, header,
                      table, table_size, len);
}

int GetBrevanSegmentTableSize_guid(int type, const uint8_t *disk, uint32_t *len) {
    if (disk == nullptr) return BVPART_NOT_FOUND;
    return table_size("GetBrevanSegmentTableSize_guid", type, part_dev(disk), len);
}

int EraseBrevanSegmentTable_guid(int type, const uint8_t *disk) {
    if (disk == nullptr) return BVPART_NOT_FOUND;
    return erase_table("EraseBrevanSegmentTable_guid", type, part_dev(disk));
}

int ReadBrevanPartitionTable_guid(int type, const char *disk, void *header, void *table, uint32_t table_size,
                                  uint32_t *len) {
    uint8_t g[16];
    if (len) *len = 0;
    if (!guid_text_to_bytes(disk, g)) return BVPART_NOT_FOUND;
    // g is a local that part_dev only points to; it lives until read_table has returned.
    return read_table("ReadBrevanPartitionTable_guid", type, part_dev(g), Expect{nullptr, 0}, header, table,
                      table_size, len);
}

int ConsoleWriteBrevanSegmentTableExGUID(int type, const char *disk, uint32_t sectors, const void *buf,
                                         uint32_t len, const char *expected, const char *token) {
    uint8_t g[16];
    if (!console_guid("ConsoleWriteBrevanSegmentTableExGUID", disk, g)) return BVPART_NOT_FOUND;
    // The text that addressed the disk is also the GUID expected in its header, so a label
    // carrying another GUID is refused.
    return WriteBrevanSegmentTableEx_guid(type, g, disk, sectors, buf, len, expected, token);
}

int ConsoleReadBrevanPartitionTableGUID(int type, const char *disk, uint32_t sectors, void *header,
                                        void *table, uint32_t table_size, uint32_t *len) {
    uint8_t g[16];
    if (len) *len = 0;
    if (!console_guid("ConsoleReadBrevanPartitionTableGUID", disk, g)) return BVPART_NOT_FOUND;
    // The same text serves as address and expected GUID; sectors of 0 still skips the geometry
    // check.
    return ReadBrevanPartitionTableEx_guid(type, g, disk, sectors, header, table, table_size, len);
}

int ConsoleWriteBrevanSegmentTableGUID(int type, const char *disk, const void *buf, uint32_t len) {
    uint8_t g[16];
    if (!console_guid("ConsoleWriteBrevanSegmentTableGUID", disk, g)) return BVPART_NOT_FOUND;
    // Here the text only addresses the disk; the header's GUID is not compared with it.
    return WriteBrevanSegmentTable_guid(type, g, buf, len);
}

int ConsoleGetBrevanSegmentTableSizeGUID(int, const char *disk, uint32_t *len) {
    uint8_t g[16];
    if (len) *len = 0;
    if (!console_guid("ConsoleGetBrevanSegmentTableSizeGUID", disk, g)) return BVPART_NO_LABEL;
    // Every failure folds into BVPART_NO_LABEL, a null len included. *len stays 0 then, since
    // table_size sets it only as its last step before success.
    return GetBrevanSegmentTableSize_guid(1, g, len) == BVPART_OK ? BVPART_OK : BVPART_NO_LABEL;
}

int ConsoleEraseBrevanSegmentTableGUID(int, const char *disk) {
    uint8_t g[16];
    if (!console_guid("ConsoleEraseBrevanSegmentTableGUID", disk, g)) return BVPART_NOT_FOUND;
    // The caller's type is ignored and 1 is passed; unlike the size query, the erase hands its
    // code back unchanged.
    return EraseBrevanSegmentTable_guid(1, g);
}
