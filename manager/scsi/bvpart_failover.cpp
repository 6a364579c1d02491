// Failover state byte, quorum GUID, failover area and package, and the quorum-level entry points.
#include "bvpart_failover.h"

#include <algorithm>
#include <cstring>

#include "bv_byteorder.h"
#include "bvnmgr_trace.h"
#include "bvpart_attr.h"
#include "bvpart_road.h"
#include "label_util.h"
#include "qlnxml.h"
#include "scsi_sector.h"

namespace {

// Reads and changes the header sector and the failover area of a labelled disk. The address and
// GUID entry points build a PartDev and hand it, with their own name for the messages, to a shared
// worker, which opens the label through part_road_open. Workers that write take the PartWriteLock
// before they read, so a change is built on what the disk holds at that moment. A failover package
// carries its own length in its first four bytes, and the area's functions judge it by that word.
// The last functions pick the quorum disk from the configuration and call the GUID entry points
// with label type 1.
int set_state(const char *op, int type, const PartDev &dev, int state) {
    PartWriteLock serialised;
    PartLabel l;
    if (int r = part_road_open(op, type, dev, &l)) return r;
    uint8_t h[SECTOR_SIZE];
    memcpy(h, l.header, sizeof h);
    // Only the low eight bits are kept, so 300 is stored as 44. The other bytes of the copy go
    // back as they were read.
    h[BVLABEL_STATE_BYTE] = uint8_t(state);
    return part_road_write_header(&l, h);
}

// A state is 0 to 255, while the codes have their top bit set, so one int carries both. A caller
// tells them apart by comparing the result as unsigned with 256.
int get_state(const char *op, int type, const PartDev &dev) {
    PartLabel l;
    if (int r = part_road_open(op, type, dev, &l)) return r;
    return l.header[BVLABEL_STATE_BYTE];
}

int get_qguid(const char *op, int type, const PartDev &dev, char *guid) {
    if (guid == nullptr) {
        BVNMGR_TRACE(1, "INFO: GetQuorumGUID() null pointer");
        return BVPART_NOT_FOUND;
    }
    // Emptied before the label is opened, so after a failed open the caller finds an empty string
    // and not an old GUID.
    guid[0] = '\0';
    PartLabel l;
    if (int r = part_road_open(op, type, dev, &l)) return r;
    return retrieveBrevanQGUID(reinterpret_cast<const char *>(l.header), guid);
}

int update_qguid(const char *op, int type, const PartDev &dev, const char *guid) {
    PartWriteLock serialised;
    if (!part_type_ok(type)) {
        BVNMGR_TRACE(1, "INFO: %s() wrong type", op);
        return BVPART_NOT_FOUND;
    }
    // The GUID is to stand in the header text, so it is checked before the disk is read.
    if (!bvpart_guid_ok(guid)) return BVPART_NOT_FOUND;
    PartLabel l;
    if (int r = part_road_open(op, type, dev, &l)) return r;
    char h[SECTOR_SIZE];
    memcpy(h, l.header, sizeof h);
    // The edit is made on a copy; when it is refused, its result is passed on and the disk keeps
    // its header.
    if (int r = updateBrevanQGuid(h, guid)) {
        BVNMGR_TRACE(1, "INFO: %s() (%s) %s header not changed (%x)", op, l.dev.txt, l.dev.name, unsigned(r));
        return r;
    }
    return part_road_write_header(&l, reinterpret_cast<const uint8_t *>(h));
}

// The failover area of a label the road has read.
struct Area {
    PartLabel l;
    // Sector numbers counted from the start of the disk; end is the first data sector and no
    // longer belongs to the area.
    uint32_t start, end;
    // open_area lets only end > start through, so the difference cannot wrap. It is widened before
    // the product, because 8388608 sectors already make 4294967296 bytes.
    uint64_t bytes() const { return uint64_t(end - start) * SECTOR_SIZE; }
};

// Finds the area between a fixed distance behind the header sector and the data start that the
// header text names. start and end are set only on success.
int open_area(const char *op, int type, const PartDev &dev, Area *a) {
    if (int r = part_road_open(op, type, dev, &a->l)) return r;
    const PartLabel &l = a->l;
    uint32_t end = 0;
    if (bvlabel_data_start(l.header, l.sectors, &end) != 0) {
        BVNMGR_TRACE(1, "INFO: GetFailOverConfigRange() (%s) %s Invalid partition format", l.dev.txt,
                     l.dev.name);
        return BVPART_MALFORMED;
    }
    // The recognised place leaves the header and the segment-table area inside the disk.
    uint32_t start = l.place.header_lba + BVPART_FAILOVER_OFFSET;
    // In such a label the data begins at or before the place of the area. Going on would make end
    // - start zero or wrap it to a huge size.
    if (end <= start) {
        BVNMGR_TRACE(1,
                     "WARNING: GetFailOverConfigRange() (%s) %s previous version of BrevanParition (%u %u)",
                     l.dev.txt, l.dev.name, start, end);
        return BVPART_MALFORMED;
    }
    a->start = start;
    a->end = end;
    return BVPART_OK;
}

int range(const char *op, int type, const PartDev &dev, uint32_t *handle, uint32_t *start, uint32_t *end) {
    Area a;
    if (int r = open_area(op, type, dev, &a)) return r;
    // Each output may be null; the GUID family has no use for the handle and passes null for it.
    if (handle) *handle = a.l.dev.handle;
    if (start) *start = a.start;
    if (end) *end = a.end;
    return BVPART_OK;
}

// The length word of the area's first sector.
int read_length(const Area &a, uint32_t *len) {
    // The disk is read in whole sectors, so a full one is fetched for the sake of its first four
    // bytes.
    uint8_t s[SECTOR_SIZE];
    if (part_read(a.l.dev, a.start, s) != BVPART_OK) {
        BVNMGR_TRACE(0, "INFO: %s() (%s) %s read %u fail (%d)", a.l.op, a.l.dev.txt, a.l.dev.name, a.start,
                     BVPART_IO_ERROR);
        return BVPART_IO_ERROR;
    }
    *len = load_le32(s);
    return BVPART_OK;
}

int read_package(const char *op, int type, const PartDev &dev, void *buf, uint32_t size) {
    // A null buffer is accepted with size 0. Such a call answers BVPART_OK when the stored length
    // is 0 and BVPART_TOO_SMALL when there is a package.
    if (buf == nullptr && size != 0) return BVPART_NOT_FOUND;
    Area a;
    if (int r = open_area(op, type, dev, &a)) return r;
    uint32_t stored = 0;
    if (int r = read_length(a, &stored)) return r;
    if (stored > size) {
        BVNMGR_TRACE(1,
                     "INFO: GetFailOverConfigFromBrevanPartition() (%s) not enough space (data %u) (buf %u)",
                     a.l.dev.txt, stored, size);
        return BVPART_TOO_SMALL;
    }
    if (size == 0) return BVPART_OK;
    // The read covers the caller's buffer, not just the stored length: with 700 bytes stored and a
    // buffer of 4096, 4096 bytes are read if the area has them. The cap keeps the read out of the
    // data partition, and what the buffer has beyond the area is zeroed.
    uint32_t n = uint32_t(std::min<uint64_t>(size, a.bytes()));
    memset(static_cast<uint8_t *>(buf) + n, 0, size - n);
    return part_read_disk(a.l.dev, a.start, buf, n);
}

int package_size(const char *op, int type, const PartDev &dev, uint32_t *len) {
    if (len == nullptr) return BVPART_NOT_FOUND;
    *len = 0;
    Area a;
    if (int r = open_area(op, type, dev, &a)) return r;
    uint32_t stored = 0;
    if (int r = read_length(a, &stored)) return r;
    // A length that cannot belong to the area is reported as 0, still with BVPART_OK. For an area
    // of 100 sectors, that is a length above 51200 + 512 = 51712.
    if (uint64_t(stored) <= a.bytes() + SECTOR_SIZE) *len = stored;
    return BVPART_OK;
}

int store_package(const char *op, int type, const PartDev &dev, const void *package, uint32_t len) {
    PartWriteLock serialised;
    if (!part_type_ok(type)) {
        BVNMGR_TRACE(1, "INFO: %s() wrong type", op);
        return BVPART_NOT_FOUND;
    }
    if (package == nullptr) return BVPART_NOT_FOUND;
    // The length word counts itself: a package of 700 bytes begins with BC 02 00 00. Testing len
    // first keeps the load from reading past a shorter buffer.
    if (len < 4 || load_le32(package) != len) {
        BVNMGR_TRACE(1, "INFO: StoreFailOverConfigToBrevanPartition() buffer size not match");
        return BVPART_MALFORMED;
    }
    Area a;
    if (int r = open_area(op, type, dev, &a)) return r;
    // Rounded up to whole sectors: 700 bytes take (700 + 511) / 512 = 2.
    uint64_t n = (uint64_t(len) + SECTOR_SIZE - 1) / SECTOR_SIZE;
    // Equality is refused, so at least one sector stays free before the data: an area of 10
    // sectors takes a package of 9 at most. n has 64 bits, so the sum cannot wrap.
    if (a.end <= a.start + n) {
        BVNMGR_TRACE(1,
                     "INFO: StoreFailOverConfigToBrevanPartition() (%s) No more space left (data start %u) "
                     "(start %u) (cnt %u)",
                     a.l.dev.txt, a.end, a.start, uint32_t(n));
        return BVPART_TOO_SMALL;
    }
    // The first sector, with the length word, last.
    const auto *p = static_cast<const uint8_t *>(package);
    uint32_t first = std::min(len, SECTOR_SIZE);
    int r = BVPART_OK;
    // Of 1200 bytes, 688 go to start + 1 here and the first 512 follow to start. If this write
    // fails, the first sector is not touched and keeps its old length word. A package of one
    // sector or less skips this step.
    if (len > SECTOR_SIZE) r = part_write_disk(a.l.dev, a.start + 1, p + SECTOR_SIZE, len - SECTOR_SIZE);
    if (r == BVPART_OK) r = part_write_disk(a.l.dev, a.start, p, first);
    if (r != BVPART_OK)
        BVNMGR_TRACE(0, "INFO: StoreFailOverConfigToBrevanPartition() (%s) %s write %u fail (%d)",
                     a.l.dev.txt, a.l.dev.name, a.start, r);
    return r;
}

// Empties the area by rewriting its first sector alone; the sectors behind it keep their bytes.
int reset_package(const char *op, int type, const PartDev &dev) {
    PartWriteLock serialised;
    Area a;
    if (int r = open_area(op, type, dev, &a)) return r;
    uint8_t s[SECTOR_SIZE];
    // The content is not used, as the buffer is overwritten below; the read makes an unreadable
    // sector end the call before the write.
    if (part_read(a.l.dev, a.start, s) != BVPART_OK) {
        BVNMGR_TRACE(0, "INFO: %s() (%s) %s read %u fail (%d)", op, a.l.dev.txt, a.l.dev.name, a.start,
                     BVPART_IO_ERROR);
        return BVPART_IO_ERROR;
    }
    memset(s, 0x55, sizeof s);
    // Must follow the fill, which would otherwise leave 55555555h as the length. With 0 here the
    // size query gives 0 and a read accepts a buffer of whatever size.
    store_le32(s, 0);
    if (part_write(a.l.dev, a.start, s) != BVPART_OK) {
        BVNMGR_TRACE(0, "INFO: %s() (%s) %s write %u fail (%d)", op, a.l.dev.txt, a.l.dev.name, a.start,
                     BVPART_IO_ERROR);
        return BVPART_IO_ERROR;
    }
    return BVPART_OK;
}

// A device of the GUID family from its text; false for a malformed text.
bool text_dev(const char *text, uint8_t *g) {
    return guid_text_to_bytes(text, g);
}

// A negative result becomes a large unsigned number, -1 for example 4294967295, so codes fail the
// test while 0 and the states pass.
bool below_256(int r) {
    return uint32_t(r) < 256;
}

}  // namespace

int SetFailOverStateFromBrevanPartitionHdr(int type, const SCSIAddress *addr, int state) {
    return set_state("SetFailOverStateFromBrevanPartitionHdr", type, part_dev(addr), state);
}

int GetFailOverStateFromBrevanPartitionHdr(int type, const SCSIAddress *addr) {
    return get_state("GetFailOverStateFromBrevanPartitionHdr", type, part_dev(addr));
}

int GetQuorumGUID(int type, const SCSIAddress *addr, char *guid) {
    return get_qguid("GetQuorumGUID", type, part_dev(addr), guid);
}

int UpdateQuorumGUID(int type, const SCSIAddress *addr, const char *guid) {
    return update_qguid("UpdateQuorumGUID", type, part_dev(addr), guid);
}

int GetFailOverConfigRange(int type, const SCSIAddress *addr, uint32_t *handle, uint32_t *start,
                           uint32_t *end) {
    return range("GetFailOverConfigRange", type, part_dev(addr), handle, start, end);
}

int GetFailOverConfigFromBrevanPartition(int type, const SCSIAddress *addr, void *buf, uint32_t size) {
    return read_package("GetFailOverConfigFromBrevanPartition", type, part_dev(addr), buf, size);
}

int GetFailOverConfigSizeFromBrevanPartition(int type, const SCSIAddress *addr, uint32_t *len) {
    return package_size("GetFailOverConfigSizeFromBrevanPartition", type, part_dev(addr), len);
}

int StoreFailOverConfigToBrevanPartition(int type, const SCSIAddress *addr, const void *package,
                                         uint32_t len) {
    return store_package("StoreFailOverConfigToBrevanPartition", type, part_dev(addr), package, len);
}

int ResetFailOverConfigSizeFromBrevanPartition(int type, const SCSIAddress *addr) {
    return reset_package("ResetFailOverConfigSizeFromBrevanPartition", type, part_dev(addr));
}

int SetFailOverStateFromBrevanPartitionHdr_guid(int type, const char *disk, int state) {
    uint8_t g[16];
    if (!text_dev(disk, g)) return BVPART_NOT_FOUND;
    return set_state("SetFailOverStateFromBrevanPartitionHdr_guid", type, part_dev(g), state);
}

int GetFailOverStateFromBrevanPartitionHdr_guid(int type, const char *disk) {
    uint8_t g[16];
    if (!text_dev(disk, g)) return BVPART_NOT_FOUND;
    return get_state("GetFailOverStateFromBrevanPartitionHdr_guid", type, part_dev(g));
}

int GetQuorumGUID_guid(int type, const uint8_t *disk, char *guid) {
    // This function and the others that take the disk as bytes test for null themselves; those
    // that take text leave a bad one to text_dev.
    if (disk == nullptr) return BVPART_NOT_FOUND;
    return get_qguid("GetQuorumGUID_guid", type, part_dev(disk), guid);
}

int UpdateQuorumGUID_guid(int type, const uint8_t *disk, const char *guid) {
    if (disk == nullptr) return BVPART_NOT_FOUND;
    return update_qguid("UpdateQuorumGUID_guid", type, part_dev(disk), guid);
}

int GetFailOverConfigRange_guid(int type, const uint8_t *disk, uint32_t *start, uint32_t *end) {
    if (disk == nullptr) return BVPART_NOT_FOUND;
    return range("GetFailOverConfigRange_guid", type, part_dev(disk), nullptr, start, end);
}

int GetFailOverConfigFromBrevanPartition_guid(int type, const char *disk, void *buf, uint32_t size) {
    uint8_t g[16];
    if (!text_dev(disk, g)) return BVPART_NOT_FOUND;
    return read_package("GetFailOverConfigFromBrevanPartition_guid", type, part_dev(g), buf, size);
}

int GetFailOverConfigSizeFromBrevanPartition_guid(int type, const char *disk, uint32_t *len) {
    uint8_t g[16];
    // Cleared before the text is parsed, so a malformed GUID also leaves a length of 0.
    if (len) *len = 0;
    if (!text_dev(disk, g)) return BVPART_NOT_FOUND;
    return package_size("GetFailOverConfigSizeFromBrevanPartition_guid", type, part_dev(g), len);
}

int StoreFailOverConfigToBrevanPartition_guid(int type, const char *disk, const void *package, uint32_t len) {
    uint8_t g[16];
    if (!text_dev(disk, g)) return BVPART_NOT_FOUND;
    return store_package("StoreFailOverConfigToBrevanPartition_guid", type, part_dev(g), package, len);
}

int ConsoleResetFailOverConfigSizeFromBrevanPartitionGUID(int type, const char *disk) {
    uint8_t g[16];
    BVNMGR_TRACE(2, "INFO: ConsoleResetFailOverConfigSizeFromBrevanPartitionGUID() (%s)\n", disk ? disk : "");
    if (!text_dev(disk, g)) return BVPART_NOT_FOUND;
    return reset_package("ConsoleResetFailOverConfigSizeFromBrevanPartitionGUID", type, part_dev(g));
}

// Gives 1 with the GUID in out, or 0 with out untouched. The host argument is ignored, and a side
// other than 0 selects the secondary disk.
int chooseQuanrumDiskGuid(const char *, char *out, int side) {
    if (out == nullptr) return 0;
    Tessel *t = readTessel(nullptr);
    if (t == nullptr) return 0;
    const char *g = side == 0 ? t->primaryQuorumGuid : t->secondaryQuorumGuid;
    int found = 0;
    if (g && g[0]) {
        // Copies at most 36 characters, the length of a GUID text, so out needs room for 37.
        size_t n = strnlen(g, 36);
        memcpy(out, g, n);
        out[n] = '\0';
        found = 1;
    }
    // g points into t, so the text has to be copied before this call.
    freeTessel(t);
    return found;
}

// Gives the state byte itself, or a code when the disk cannot be read, not a yes or no.
int CheckQuorumDiskAccess(const char *guid) {
    return GetFailOverStateFromBrevanPartitionHdr_guid(1, guid);
}

int GetFailOverStatefromStorageEx(const char *guid) {
    int r = CheckQuorumDiskAccess(guid);
    // Codes are folded into 255, so the result lies between 0 and 255; a stored state of 255 gives
    // the same answer.
    return uint32_t(r) > 255 ? 255 : r;
}

// -1 means that no quorum disk is configured for this side; a configured disk that cannot be read
// answers 255 instead.
int GetFailOverStatefromStorage(const char *host, int side) {
    char g[64] = {};
    if (!chooseQuanrumDiskGuid(host, g, side)) {
        BVNMGR_TRACE(0, "choose quorum disk failed, return  %d", -1);
        return -1;
    }
    return GetFailOverStatefromStorageEx(g);
}

int SetFailOverStateToStorageEx(const char *guid, int state) {
    int r = SetFailOverStateFromBrevanPartitionHdr_guid(1, guid, state);
    // Results below 256 are reported as plain success; codes pass through unchanged.
    return below_256(r) ? 0 : r;
}

int SetFailOverStateToStorage(const char *host, int state, int side) {
    char g[64] = {};
    if (!chooseQuanrumDiskGuid(host, g, side)) {
        BVNMGR_TRACE(0, "choose quorum disk failed, return %d ", -1);
        return -1;
    }
    return SetFailOverStateToStorageEx(g, state);
}

int GetFailOverConfigfromStorageEx(const char *host, void *buf, uint32_t size, int side) {
    char g[64] = {};
    if (!chooseQuanrumDiskGuid(host, g, side)) {
        BVNMGR_TRACE(0, "GetFailOverConfigfromStorageEx:choose quorum disk failed, return %d ", -1);
        return -1;
    }
    // Codes are passed on as they are, so a caller can tell a buffer that is too small from the -1
    // of a missing quorum disk.
    return GetFailOverConfigFromBrevanPartition_guid(1, g, buf, size);
}

// Answers 0 in every case and asks the primary disk, so the outcome shows only in the length. That
// is not written when no quorum disk is found, so the caller should set it beforehand.
int GetFailOverConfigSizefromStorageEx(const char *host, uint32_t *len) {
    char g[64] = {};
    if (!chooseQuanrumDiskGuid(host, g, 0)) {
        BVNMGR_TRACE(0, "GetFailOverConfigSizefromStorageEx:choose quorum disk failed, return %d ", -1);
        return 0;
    }
    GetFailOverConfigSizeFromBrevanPartition_guid(1, g, len);
    return 0;
}

// The unnamed argument is ignored. The package must begin with its own length, as store_package
// checks it against len.
int SetFailOverConfigToStorageEx(const char *host, const void *package, uint32_t len, int, int side) {
    char g[64] = {};
    if (!chooseQuanrumDiskGuid(host, g, side)) {
        BVNMGR_TRACE(0, "SetFailOverConfigToStorageEx:choose quorum disk failed, return %d ", -1);
        return -1;
    }
    int r = StoreFailOverConfigToBrevanPartition_guid(1, g, package, len);
    return below_256(r) ? 0 : r;
}
