// Label sizing, creation and deletion.
#include "bvpart_create.h"

#include <cstdio>
#include <cstring>

#include "bv_byteorder.h"
#include "bvlabel.h"
#include "bvnmgr_trace.h"
#include "bvpart_attr.h"
#include "bvpart_road.h"
#include "label_util.h"
#include "qlnxml.h"
#include "scsi_exec.h"
#include "scsi_ident.h"
#include "scsi_sector.h"

namespace {

// Sizes a disk for a label, writes the label, or clears it. The address and GUID entry points turn
// their argument into a PartDev and then share size_disk, create and delete_label, which part ways
// where they test d.guid. Creation sizes the disk, reads sector 0 to see that no label is there,
// builds both sectors in memory and then writes them. Creation and deletion hold a PartWriteLock
// for the whole call, so the look at sector 0 and the writes that depend on it stay together.
// Failures travel up as BVPART codes in the int results.
constexpr uint32_t kMinHeader = 0x600000;  // bytes of the smallest header partition

// P, H and count are in sectors, size is the bytes of one sector. P and H are filled in last, on
// success, while sd is already set when a later step of size_disk fails.
struct Sizing {
    uint32_t P, H, size, count;
    DiskGeometry g;
    char sd[16];  // the block device of the address, or empty
};

const char kSize[] = "ComputeBrevanPartitionsSize";

// READ CAPACITY(10) with its sense: 0 and the outputs, or the executor's result.
int read_capacity10(const PartDev &d, uint64_t *count, uint32_t *size, uint8_t *sense) {
    const uint8_t cdb[10] = {0x25};
    uint8_t cap[8] = {};
    // Both executors get the same command and buffers; they differ in whether the disk is named by
    // GUID or by handle.
    int rc =
        d.guid
            ? zavivu_scsi_cmd_ex_guid(d.guid, 10, cdb, 0, nullptr, 8, cap, 18, sense, 0, 0, nullptr, nullptr)
            : zavivu_scsi_cmd_ex(d.handle, 10, cdb, 0, nullptr, 8, cap, 18, sense, 0, 0, nullptr, nullptr);
    // A result of zero or more counts as success, and on failure the outputs stay untouched. The
    // reply carries the address of the last block, so the count is one more, taken in 64 bits:
    // FFFFFFFFh gives 4294967296 instead of wrapping to 0.
    if (rc < 0) return rc;
    *count = uint64_t(load_be32(cap)) + 1;
    *size = load_be32(cap + 4);
    return 0;
}

// Sizing of either family; the device probed (d->handle set).
int size_disk(int type, PartDev *d, uint32_t lv, uint32_t hdr, Sizing *s) {
    // Cleared before the first return, so that a caller may read sd as an empty string even when
    // the type is refused.
    memset(s, 0, sizeof *s);
    if (!part_type_ok(type)) {
        BVNMGR_TRACE(1, "INFO: %s() wrong type", kSize);
        return BVPART_NOT_FOUND;
    }
    // A missing block device is traced but does not stop the sizing: the commands go to the
    // handle, and sd is needed just for the geometry, the messages and the re-read of the table.
    if (!d->guid && !open_sd_device(&d->addr, s->sd))
        BVNMGR_TRACE(1, "INFO: %s() sd device (%s) not found", kSize, d->txt);
    // Must come before the capacity command, which in the address family goes to the handle that
    // the probe sets.
    if (!part_probe(d)) {
        BVNMGR_TRACE(0, "INFO: %s() device (%s) not found", kSize, d->txt);
        return BVPART_NOT_FOUND;
    }
    uint8_t sense[18] = {};
    uint64_t count = 0;
    int rc = read_capacity10(*d, &count, &s->size, sense);
    if (rc != 0) {
        // In fixed-format sense data these are the sense key, the additional code and its
        // qualifier.
        BVNMGR_TRACE(0, "INFO: %s() (%s) readcap fail (%d)(%02x %02x %02x)", kSize, d->txt, rc,
                     sense[2] & 0x0F, sense[12], sense[13]);
        return BVPART_IO_ERROR;
    }
    // The code reads and writes whole sectors through buffers of SECTOR_SIZE bytes, so another
    // sector size cannot be handled.
    if (s->size != SECTOR_SIZE) {
        BVNMGR_TRACE(0, "INFO: %s() (%s) %s setorsize != 512 (%d)", kSize, d->txt, s->sd, int(s->size));
        return BVPART_IO_ERROR;
    }
    // The label's fields are 32 bits: a larger disk is labelled over its first 2^32 - 1 sectors.
    s->count = count > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(count);
    // Needs the capped count, so it follows the capacity. K divides below and must not be zero.
    get_cylindersize(s->sd, &s->g, s->count);
    uint64_t K = s->g.cylinderSize, N = s->count;
    uint64_t P = 0;
    // Sector 0 counts toward the first cylinder, hence P + 1. With K = 2048 a request of 5000
    // gives 5001 / 2048 = 2, so P = 2048 * 3 - 1 = 6143; a request of 4095 already fills two
    // cylinders and stays. The 64-bit sum keeps a request of FFFFFFFFh from wrapping to 0.
    if (lv) P = (uint64_t(lv) + 1) % K == 0 ? lv : K * ((uint64_t(lv) + 1) / K + 1) - 1;
    uint64_t least = kMinHeader / SECTOR_SIZE;
    // A request of 0, or one below the minimum, is raised to the minimum without an error.
    uint64_t H = hdr != 0 && hdr >= least ? hdr : least;
    // The 1 is sector 0. Equality is refused as well, because the data partition needs at least
    // one sector.
    if (N <= P + H + 1) {
        BVNMGR_TRACE(1, "INFO: %s() (%s) (%s) %llu < (%llu+%llu+1)", kSize, d->txt, s->sd,
                     (unsigned long long)N, (unsigned long long)P, (unsigned long long)H);
        return BVPART_TOO_SMALL;
    }
    // Grows H, not P, to the next cylinder end. With K = 2048, P = 0 and H = 12288 the sum is
    // 12289, so H becomes 2048 * 7 - 1 = 14335 and data starts at 14336. The growth can use up the
    // disk, so the size is tested again.
    if ((P + H + 1) % K != 0) H = K * ((P + H + 1) / K + 1) - P - 1;
    // The first data sector is rounded up to 64 KB; it must lie inside the disk too.
    if (N <= P + H + 1 || ((P + H + 1 + 127) & ~uint64_t(127)) > N) {
        BVNMGR_TRACE(1, "INFO: %s() (%s) (%s) %llu < (%llu+%llu+1) (after adjust)", kSize, d->txt, s->sd,
                     (unsigned long long)N, (unsigned long long)P, (unsigned long long)H);
        return BVPART_TOO_SMALL;
    }
    // Both fit 32 bits, since P + H + 1 is below N, which was capped to 32 bits.
    s->P = uint32_t(P);
    s->H = uint32_t(H);
    return BVPART_OK;
}

// Builds a table entry whose end address is that of its last sector: start 1 and size 14335 end at
// sector 14335. The size must not be 0, or the end would fall before the start.
BvPartEntry entry(uint8_t type, uint32_t start, uint32_t size, const DiskGeometry &g) {
    BvPartEntry e{};
    CHS a = ulong_to_chs(start, &g), b = ulong_to_chs(start + size - 1, &g);
    e.start_chs[0] = a.head, e.start_chs[1] = a.sector, e.start_chs[2] = a.cylinder;
    e.type = type;
    e.end_chs[0] = b.head, e.end_chs[1] = b.sector, e.end_chs[2] = b.cylinder;
    e.start = start;
    e.size = size;
    return e;
}

const char kCreate[] = "CreateBrevanPartitions";

// Takes the device by value, so the probe inside size_disk fills in this copy and the rest of the
// call works with it.
int create(int type, PartDev d, uint32_t lv, int lv_type, uint32_t hdr, const char *guid) {
    PartWriteLock serialised;
    if (!part_type_ok(type)) {
        BVNMGR_TRACE(1, "INFO: %s() wrong type", kSize);
        return BVPART_NOT_FOUND;
    }
    char owner[256];
    getNodeNameEx(owner);
    // The owner and the GUID go between quotes in the header text, so both are checked first. The
    // type is later cut to one byte, hence its range; the header's own type is refused only when
    // there is a volume to carry it.
    if ((guid && !bvpart_guid_ok(guid)) || !bvpart_owner_ok(owner) || lv_type < 0 || lv_type > 255 ||
        (lv && lv_type == BVLABEL_TYPE_HEADER)) {
        BVNMGR_TRACE(0, "INFO: %s() (%s) refused: GUID, host name or partition type may not be written",
                     kCreate, d.txt);
        return BVPART_NOT_FOUND;
    }
    Sizing s;
    if (int r = size_disk(type, &d, lv, hdr, &s)) return r;
    uint8_t s0[SECTOR_SIZE];
    if (part_read(d, 0, s0) != BVPART_OK) {
        BVNMGR_TRACE(0, "INFO: %s() (%s)%s read 0 fail (%d)", kCreate, d.txt, s.sd, BVPART_IO_ERROR);
        return BVPART_IO_ERROR;
    }
    // A table with a label's types is a label here, whether it fits the disk or not.
    if (bvlabel_recognise(s0, s.count, nullptr) != BVLABEL_NONE) {
        re_read_partition(s.sd);
        BVNMGR_TRACE(1, "INFO: %s() (%s) %s partition existed", kCreate, d.txt, s.sd);
        return BVPART_EXISTS;
    }
    // The sizing ensured that N is larger than data, so the data partition below has a size of at
    // least 1.
    const uint32_t P = s.P, H = s.H, N = s.count, data = P + H + 1;
    const uint8_t data_type = type == 2 ? BVLABEL_TYPE_DATA_STRIPE : BVLABEL_TYPE_DATA;
    // Only the four table entries and the two closing bytes are replaced; the rest of sector 0
    // goes back as it was read.
    memset(s0 + BVLABEL_ENTRIES, 0, 64);
    if (P == 0) {
        bvlabel_put_entry(s0, 0, entry(BVLABEL_TYPE_HEADER, 1, H, s.g));
        bvlabel_put_entry(s0, 1, entry(data_type, data, N - data, s.g));
    } else {
        // The three partitions follow each other without a gap. A request of 5000 sectors with K =
        // 2048 gives P = 6143 and H = 12288: the volume starts at 1, the header at 6144 and the
        // data at 18432.
        bvlabel_put_entry(s0, 0, entry(uint8_t(lv_type), 1, P, s.g));
        bvlabel_put_entry(s0, 1, entry(BVLABEL_TYPE_HEADER, P + 1, H, s.g));
        bvlabel_put_entry(s0, 2, entry(data_type, data, N - data, s.g));
    }
    // The boot-record signature, without which readers of a PC partition table do not accept the
    // sector.
    s0[510] = 0x55;
    s0[511] = 0xAA;

    char fresh[BVPART_GUID_TEXT_LEN], wwid[WWID_TEXT_LEN] = "";
    if (guid == nullptr) {
        bvpart_new_guid(fresh);
        guid = fresh;
    }
    // The WWID holds bytes of the device's own; one that could not stand between the header's quotes
    // (or would shadow an attribute) is left out, as when the device reports none.
    if (!d.guid && getwwid_hd(d.handle, d.name, wwid) > 0 && !bvlabel_is_safe_value(wwid, strlen(wwid))) {
        BVNMGR_TRACE(0, "INFO: %s() (%s) WorldWideID \"%s\" left out", kCreate, d.txt, wwid);
        wwid[0] = '\0';
    }
    uint8_t header[SECTOR_SIZE] = {};
    // The table entry starts at data itself, while the text gives the rounded sector. With K =
    // 16065 and the smallest header, the entry starts at 16065 and the text says 16128.
    int n =
        snprintf(reinterpret_cast<char *>(header), sizeof header,
                 "<BrevanPartition version=\"3.0\" size=\"0\" owner=\"%s\" signature=\"BrEvAnDyNaMiCdIsK\" "
                 "dataStartAtSectorNo=\"%u\" logvol=\"%u\" category=\"%s\"/>\n"
                 "<PhysicalDev guid=\"%s\" Comment=\"\" WorldWideID=\"%s\"/>\n",
                 owner, roundSectorsTo64KBoundary(data), P, categoryString(type == 2 ? 6 : 1), guid, wwid);
    // snprintf returns the length the text needed even when it was cut off, so a cut text is
    // caught here, before anything is written. The 1 is for the closing zero.
    if (n < 0 || uint32_t(n) + 1 > BVLABEL_TEXT_ROOM) {
        BVNMGR_TRACE(0, "INFO: %s() (%s) header text of %d bytes does not fit", kCreate, d.txt, n);
        return BVPART_TOO_SMALL;
    }
    memset(header + n, 0, sizeof header - size_t(n));
    // The header partition follows the volume directly, so P + 1 serves both layouts; it is sector
    // 1 when P is 0.
    int r = part_write(d, P + 1, header);
    if (r != BVPART_OK) {
        if (d.guid)
            BVNMGR_TRACE(0, "INFO: %s() Write_Sector_guid 2 %d", kCreate, r);
        else
            BVNMGR_TRACE(0, "INFO: %sEx() (%s) %s write (%u) fail (%d)", kCreate, d.txt, s.sd, P + 1, r);
        return BVPART_IO_ERROR;
    }
    r = part_write(d, 0, s0);
    if (r != BVPART_OK) {
        if (d.guid)
            BVNMGR_TRACE(0, "INFO: %s() Write_Sector_guid 1 %d", kCreate, r);
        else
            BVNMGR_TRACE(0, "INFO: %s() (%s) %s write 0 fail (%d)", kCreate, d.txt, s.sd, r);
        return BVPART_IO_ERROR;
    }
    re_read_partition(s.sd);
    return int(P);
}

const char kDelete[] = "DeleteBrevanPartitions";

// The type is only checked for being a known one and is not compared with the label found, so a
// label of either type is cleared.
int delete_label(int type, PartDev d) {
    PartWriteLock serialised;
    if (!part_type_ok(type)) {
        BVNMGR_TRACE(1, "INFO: %s() wrong type", kDelete);
        return BVPART_NOT_FOUND;
    }
    char sd[16] = "";
    if (!d.guid && !open_sd_device(&d.addr, sd))
        BVNMGR_TRACE(1, "INFO: %s() sd device (%s) not found", kDelete, d.txt);
    if (!part_probe(&d)) {
        BVNMGR_TRACE(0, "INFO: %s() device (%s) not found", kDelete, d.txt);
        return BVPART_NOT_FOUND;
    }
    uint32_t count = 0, size = part_capacity(d, &count);
    // Whatever makes the reported size differ from SECTOR_SIZE ends as a missing label, not as an
    // I/O error.
    if (size != SECTOR_SIZE) {
        BVNMGR_TRACE(0, "INFO: %s() (%s) %s (blocksize %d)", kDelete, d.txt, sd, int(size));
        return BVPART_NO_LABEL;
    }
    uint8_t s0[SECTOR_SIZE];
    if (part_read(d, 0, s0) != BVPART_OK) {
        BVNMGR_TRACE(0, "INFO: %s() (%s) %s read 0 fail (%d)", kDelete, d.txt, sd, BVPART_IO_ERROR);
        return BVPART_IO_ERROR;
    }
    if (bvlabel_recognise(s0, count, nullptr) == BVLABEL_NONE) {
        re_read_partition(sd);
        BVNMGR_TRACE(1, "INFO: %s() device (%s) (%s) partition not found", kDelete, d.txt, sd);
        return BVPART_NO_LABEL;
    }
    // Three entries are the most that creation fills; the plain layout uses two, and its third is
    // cleared as well.
    for (int k = 0; k < 3; ++k) {
        BvPartEntry e = bvlabel_entry(s0, k);
        e.type = 0;
        e.start = e.size = 0;
        bvlabel_put_entry(s0, k, e);
    }
    int r = part_write(d, 0, s0);
    if (r != BVPART_OK) {
        BVNMGR_TRACE(0, "INFO: %s() (%s) %s write 0 fail (%d)", kDelete, d.txt, sd, r);
        return BVPART_IO_ERROR;
    }
    re_read_partition(sd);
    return BVPART_OK;
}

// Lets callers pass null for outputs they do not need.
void put(uint32_t *out, uint32_t v) {
    if (out) *out = v;
}

}  // namespace

int ComputeBrevanPartitionsSize(int type, const SCSIAddress *addr, char *name, uint32_t lv_sectors,
                                uint32_t header_sectors, uint32_t *lv_size, uint32_t *header_size,
                                uint32_t *sector_size, uint32_t *sectors) {
    if (name) name[0] = '\0';
    PartDev d = part_dev(addr);
    Sizing s{};
    int r = addr ? size_disk(type, &d, lv_sectors, header_sectors, &s) : BVPART_NOT_FOUND;
    // Copied on failure too, so a caller can still name the block device of a disk that was
    // refused, for instance as too small.
    if (name) memcpy(name, s.sd, strlen(s.sd) + 1);
    if (r != BVPART_OK) return r;
    // Reached on success alone; after a failure the numeric outputs keep what the caller had in
    // them.
    put(lv_size, s.P), put(header_size, s.H), put(sector_size, s.size), put(sectors, s.count);
    return int(d.handle);
}

int ComputeBrevanPartitionsSize_guid(int type, const uint8_t *disk, uint32_t lv_sectors,
                                     uint32_t header_sectors, uint32_t *lv_size, uint32_t *header_size,
                                     uint32_t *sector_size, uint32_t *sectors) {
    if (disk == nullptr) return BVPART_NOT_FOUND;
    PartDev d = part_dev(disk);
    Sizing s;
    // s needs no initial value here, because size_disk clears it first.
    if (int r = size_disk(type, &d, lv_sectors, header_sectors, &s)) return r;
    put(lv_size, s.P), put(header_size, s.H), put(sector_size, s.size), put(sectors, s.count);
    return BVPART_OK;
}

int CreateBrevanPartitionsEx(int type, const SCSIAddress *addr, uint32_t lv_sectors, int lv_type,
                             uint32_t header_sectors, const char *guid) {
    if (addr == nullptr) return BVPART_NOT_FOUND;
    return create(type, part_dev(addr), lv_sectors, lv_type, header_sectors, guid);
}

int CreateBrevanPartitions(int type, const SCSIAddress *addr, uint32_t header_sectors, const char *guid) {
    // With no volume sectors the plain layout is written and the type goes unused; 0 merely passes
    // the range check.
    return CreateBrevanPartitionsEx(type, addr, 0, 0, header_sectors, guid);
}

int CreateBrevanPartitionsEx_guid(int type, const uint8_t *disk, uint32_t lv_sectors, int lv_type,
                                  uint32_t header_sectors, const char *guid) {
    if (disk == nullptr) return BVPART_NOT_FOUND;
    return create(type, part_dev(disk), lv_sectors, lv_type, header_sectors, guid);
}

int CreateBrevanPartitions_guid(int type, const uint8_t *disk, uint32_t header_sectors, const char *guid) {
    return CreateBrevanPartitionsEx_guid(type, disk, 0, 0, header_sectors, guid);
}

int ConsoleCreateBrevanPartitionsExGUID(int type, const char *disk, uint32_t lv_sectors, int lv_type,
                                        uint32_t header_sectors, const char *guid) {
    uint8_t g[16];
    BVNMGR_TRACE(2, "INFO: ConsoleCreateBrevanPartitionsExGUID() (%s)\n", disk ? disk : "");
    // The GUID text is parsed before the lock is taken, and a malformed one answers the same code
    // as a missing disk.
    if (!guid_text_to_bytes(disk, g)) return BVPART_NOT_FOUND;
    return CreateBrevanPartitionsEx_guid(type, g, lv_sectors, lv_type, header_sectors, guid);
}

int ConsoleCreateBrevanPartitionsGUID(int type, const char *disk, uint32_t header_sectors, const char *guid) {
    return ConsoleCreateBrevanPartitionsExGUID(type, disk, 0, 0, header_sectors, guid);
}

int DeleteBrevanPartitions(int type, const SCSIAddress *addr) {
    if (addr == nullptr) return BVPART_NOT_FOUND;
    return delete_label(type, part_dev(addr));
}

int DeleteBrevanPartitions_guid(int type, const uint8_t *disk) {
    if (disk == nullptr) return BVPART_NOT_FOUND;
    return delete_label(type, part_dev(disk));
}

int ConsoleDeleteBrevanPartitionsGUID(const char *disk) {
    uint8_t g[16];
    BVNMGR_TRACE(2, "INFO: ConsoleDeleteBrevanPartitionsGUID() (%s)\n", disk ? disk : "");
    if (!guid_text_to_bytes(disk, g)) return BVPART_NOT_FOUND;
    // Type 1 merely satisfies the type check; a label of type 2 is cleared by this call too.
    return DeleteBrevanPartitions_guid(1, g);
}
