// Sector and buffer I/O of both families.
#include "scsi_sector.h"

#include <algorithm>
#include <cstring>

#include "bv_byteorder.h"
#include "bvnmgr_trace.h"
#include "label_util.h"
#include "scsi_exec.h"

namespace {

// Sends SCSI commands for sector, data buffer, reservation and capacity requests, and maps the
// results to label codes. Most public functions wrap their device as a Dev and call a shared
// helper, so the handle and GUID families run the same code. The helper checks its limits, fills
// the CDB and goes through run_traced or exec to the executor. The byte-length calls split their
// work into sector commands and stop at the first failure, leaving earlier chunks done. No state
// is kept between calls.
constexpr uint32_t kMaxRecord = (1u << 22) - 1;
// Counted into the limit of qs_read_sectors for either family. It leaves 4194303 - 104 = 4194199
// bytes of data, so 8191 sectors of 512 bytes (4193792) fit and 8192 (4194304) do not.
constexpr uint32_t kGuidHeader = 104;  // the larger of the two record headers
// Long enough to hold bytes 2, 12 and 13, which the traces read.
constexpr uint32_t kSense = 18;

// The device an operation names: by handle, or by GUID when guid is set.
struct Dev {
    // Ignored when guid is set; by_guid leaves it 0.
    uint32_t handle;
    // Borrowed from the caller, not copied, so the GUID bytes must stay valid until the command
    // has returned.
    const uint8_t *guid;
};
Dev by_handle(uint32_t h) {
    return {h, nullptr};
}
Dev by_guid(const uint8_t *g) {
    return {0, g};
}

// Single point where the two families part: a non-null guid picks the GUID form of the executor,
// otherwise the handle is used. The executor takes each length before its pointer and the sense
// capacity before the sense buffer, the reverse of some arguments here, so keep the order when
// changing either call.
int exec(const Dev &d, const uint8_t *cdb, uint32_t cdb_len, uint32_t out_len, const void *out,
         uint32_t in_len, void *in, uint8_t *sense, uint32_t sense_cap, int *host = nullptr,
         int *target = nullptr) {
    if (d.guid)
        return zavivu_scsi_cmd_ex_guid(d.guid, cdb_len, cdb, out_len, out, in_len, in, sense_cap, sense, 0, 0,
                                       host, target);
    return zavivu_scsi_cmd_ex(d.handle, cdb_len, cdb, out_len, out, in_len, in, sense_cap, sense, 0, 0, host,
                              target);
}

// Builds a READ(10) or WRITE(10) CDB with a big-endian LBA in bytes 2-5 and the count in bytes
// 7-8. The count is cut to 16 bits, so callers must bound it first. Byte 1 is left zero, which
// lets Read_Sector1 add the LUN afterwards.
void rw10(uint8_t *cdb, uint8_t op, uint32_t lba, uint32_t count) {
    memset(cdb, 0, 10);
    cdb[0] = op;
    store_be32(cdb + 2, lba);
    store_be16(cdb + 7, uint16_t(count));
}

// Runs one command with an 18-byte sense buffer; on failure traces the text with the number, the sense
// key, ASC and ASCQ and answers 0x80000004.
int run_traced(const Dev &d, const uint8_t *cdb, uint32_t out_len, const void *out, uint32_t in_len, void *in,
               const char *fail_text, uint32_t number, int *host = nullptr) {
    // Zeroed so that a command failing without sense data traces as 00 00 00.
    uint8_t sense[kSense] = {};
    // The CDB length is fixed at 10, so 6-byte commands cannot go through here and call exec or
    // the executor themselves.
    int rc = exec(d, cdb, 10, out_len, out, in_len, in, sense, kSense, host);
    // Only a negative result is a failure. The executor may answer a positive length on success,
    // which must not be taken for an error.
    if (rc < 0) {
        // fail_text must hold one %d and three %02x, in this order. The number is the LBA for
        // sector commands and the byte length for buffer commands.
        BVNMGR_TRACE(0, fail_text, int(number), sense[2] & 0x0F, sense[12], sense[13]);
        return BVPART_IO_ERROR;
    }
    return BVPART_OK;
}

int read_sectors(const Dev &d, uint32_t lba, uint32_t count, void *buf, const char *fail_text) {
    // Checked before the memset below, which would write through the pointer.
    if (buf == nullptr) return BVPART_NOT_FOUND;
    // Refused before buf is touched, so a request over the limit leaves the caller's bytes as they
    // were.
    if (count > MAX_SECTORS_PER_COMMAND) return BVPART_IO_ERROR;
    memset(buf, 0, size_t(count) * SECTOR_SIZE);
    uint8_t cdb[10];
    rw10(cdb, 0x28, lba, count);
    return run_traced(d, cdb, 0, nullptr, count * SECTOR_SIZE, buf, fail_text, lba);
}

int write_sectors(const Dev &d, uint32_t lba, uint32_t count, const void *buf) {
    if (buf == nullptr) return BVPART_NOT_FOUND;
    // The limit also keeps count * SECTOR_SIZE within 32 bits and count within the 16-bit field of
    // the CDB.
    if (count > MAX_SECTORS_PER_COMMAND) return BVPART_IO_ERROR;
    uint8_t cdb[10];
    rw10(cdb, 0x2A, lba, count);
    return run_traced(d, cdb, count * SECTOR_SIZE, buf, 0, nullptr,
                      "INFO: WriteSector(%d) fail (%02x %02x %02x)", lba);
}

// Shared by both families, so a trace line does not tell whether a handle or a GUID was used.
const char kReadSector[] = "INFO: ReadSector(%d) fail (%02x %02x %02x)";
const char kReadSectors[] = "INFO: ReadSectors(%d) fail (%02x %02x %02x)";

// Reads whole sectors directly into buf and a last partial one through scratch. For 1000 bytes
// from LBA 10, one sector is read at LBA 10, then LBA 11 is read and 488 of its bytes are copied.
// A length of 0 sends nothing and succeeds.
int read_disk(const Dev &d, uint32_t lba, void *buf, uint32_t len) {
    if (buf == nullptr) return BVPART_NOT_FOUND;
    auto *p = static_cast<uint8_t *>(buf);
    while (len > 0) {
        if (len >= SECTOR_SIZE) {
            // At most 128 sectors, or 64 KiB, per command, whatever the node's own transfer limit
            // is.
            uint32_t n = std::min<uint32_t>(len / SECTOR_SIZE, 128);
            // Whole sectors trace with the plural text even when n is 1; only the tail below uses
            // the singular one.
            if (int r = read_sectors(d, lba, n, p, kReadSectors)) return r;
            lba += n;
            p += n * SECTOR_SIZE;
            len -= n * SECTOR_SIZE;
        } else {
            // The device delivers a full sector, which would run past the end of buf if read there
            // directly.
            uint8_t scratch[SECTOR_SIZE];
            // On failure this returns before the copy, so the tail bytes of buf keep what they
            // held.
            if (int r = read_sectors(d, lba, 1, scratch, kReadSector)) return r;
            memcpy(p, scratch, len);
            len = 0;
        }
    }
    return BVPART_OK;
}

// Writes whole sectors from buf in chunks, then a padded tail. A failure in a later chunk does not
// undo the earlier ones.
int write_disk(const Dev &d, uint32_t lba, const void *buf, uint32_t len) {
    if (buf == nullptr) return BVPART_NOT_FOUND;
    const auto *p = static_cast<const uint8_t *>(buf);
    // Asked once per call, and only when there is a whole sector to write. The 0 is never used as
    // a chunk size, because a length that starts under 512 goes straight to the tail branch.
    uint32_t chunk = len >= SECTOR_SIZE ? uint32_t(get_max_sector_count()) : 0;
    while (len > 0) {
        if (len >= SECTOR_SIZE) {
            uint32_t n = std::min(len / SECTOR_SIZE, chunk);
            if (int r = write_sectors(d, lba, n, p)) return r;
            lba += n;
            p += n * SECTOR_SIZE;
            len -= n * SECTOR_SIZE;
        } else {
            // The sector is not read first, so the bytes on disk behind the tail are replaced with
            // zeros. For 600 bytes, 88 go into the second sector and its other 424 become zero.
            uint8_t scratch[SECTOR_SIZE] = {};
            memcpy(scratch, p, len);
            if (int r = write_sectors(d, lba, 1, scratch)) return r;
            len = 0;
        }
    }
    return BVPART_OK;
}

int qs_read_sectors(const Dev &d, uint32_t lba, uint32_t sector_size, uint32_t count, void *buf,
                    const char *fail_text) {
    if (buf == nullptr) return BVPART_NOT_FOUND;
    // Computed in 64 bits, since the product of two 32-bit values could wrap and slip under the
    // limit below.
    uint64_t bytes = uint64_t(sector_size) * count;
    // Two separate limits: the CDB's 16-bit count and the record size. 65536 sectors of 1 byte
    // break the first, 4096 sectors of 1024 bytes the second.
    if (count > 0xFFFF || bytes + kGuidHeader > kMaxRecord) return BVPART_IO_ERROR;
    // Clears one sector's worth, or nothing when count is 0; the rest of buf keeps its contents if
    // the command fails.
    memset(buf, 0, std::min<uint64_t>(sector_size, bytes));
    uint8_t cdb[10];
    rw10(cdb, 0x28, lba, count);
    return run_traced(d, cdb, 0, nullptr, uint32_t(bytes), buf, fail_text, lba);
}

// Puts the length into bytes 6-8, high byte first: 4096 is 0x001000 and becomes 00 10 00. The
// callers refuse lengths over 24 bits, whose top byte would be lost here.
void buffer_cdb(uint8_t *cdb, uint8_t op, uint32_t len) {
    memset(cdb, 0, 10);
    cdb[0] = op;
    cdb[1] = 2;  // data mode
    cdb[6] = uint8_t(len >> 16);
    cdb[7] = uint8_t(len >> 8);
    cdb[8] = uint8_t(len);
}

// Unlike read_sectors, this does not clear buf before the command. A failure is traced with the
// length, as there is no LBA.
int read_buffer(const Dev &d, uint32_t len, void *buf, const char *fail_text) {
    if (buf == nullptr) return BVPART_NOT_FOUND;
    if (len > 0xFFFFFF) return BVPART_IO_ERROR;
    uint8_t cdb[10];
    buffer_cdb(cdb, 0x3C, len);
    return run_traced(d, cdb, 0, nullptr, len, buf, fail_text, len);
}

int write_buffer(const Dev &d, uint32_t len, const void *buf, const char *fail_text) {
    if (buf == nullptr) return BVPART_NOT_FOUND;
    // The largest length that the three bytes of the CDB can carry.
    if (len > 0xFFFFFF) return BVPART_IO_ERROR;
    uint8_t cdb[10];
    buffer_cdb(cdb, 0x3B, len);
    return run_traced(d, cdb, len, buf, 0, nullptr, fail_text, len);
}

// Sends a 6-byte command with no data, so it uses exec directly and needs the target status as
// well. The outcome is traced on success too.
int reserve_ctl(const Dev &d, int flag, const char *text) {
    if (flag != 0 && flag != 1) return BVPART_NOT_FOUND;
    uint8_t cdb[6] = {uint8_t(flag ? 0x16 : 0x17), 0, 0, 0, 0, 0};
    uint8_t sense[kSense] = {};
    int host = 0, target = 0;
    int rc = exec(d, cdb, 6, 0, nullptr, 0, nullptr, sense, kSense, &host, &target);
    BVNMGR_TRACE(1, text, flag, unsigned(rc), target, sense[2] & 0x0F, sense[12], sense[13]);
    // Looked at before rc, so that a conflict gets its own code instead of the general I/O error.
    if (target == 0x0C) return BVPART_RESV_CONFLICT;
    return rc < 0 ? BVPART_IO_ERROR : BVPART_OK;
}

// Answers a block length instead of a label code, so 0 is the only sign of failure. The device
// reports the address of its last block, hence the + 1: a last address of 8191 gives a count of
// 8192.
uint32_t sector_size(const Dev &d, uint32_t *count) {
    if (count == nullptr) return 0;
    *count = 0;
    // The remaining nine bytes are zero-initialised.
    uint8_t cdb[10] = {0x25};
    uint8_t cap[8] = {}, sense[kSense] = {};
    int rc = exec(d, cdb, 10, 0, nullptr, sizeof cap, cap, sense, kSense);
    if (rc < 0) {
        BVNMGR_TRACE(0, "INFO: ReadCapacity fail (%d)(%02x %02x %02x)", rc, sense[2] & 0x0F, sense[12],
                     sense[13]);
        return 0;
    }
    *count = load_be32(cap) + 1;
    uint32_t block = load_be32(cap + 4);
    BVNMGR_TRACE(1, "INFO: ReadCapacity okay (%02x %02x)", block, *count);
    return block;
}

}  // namespace

int Read_Sector(uint32_t handle, int, uint32_t lba, void *buf) {
    return read_sectors(by_handle(handle), lba, 1, buf, kReadSector);
}

int Read_Sectors(uint32_t handle, int, uint32_t lba, uint32_t count, void *buf) {
    return read_sectors(by_handle(handle), lba, count, buf, kReadSectors);
}

int Read_Disk(uint32_t handle, int, uint32_t lba, void *buf, uint32_t len) {
    return read_disk(by_handle(handle), lba, buf, len);
}

int Write_Sector(uint32_t handle, int, uint32_t lba, const void *buf) {
    return write_sectors(by_handle(handle), lba, 1, buf);
}

int Write_Sectors(uint32_t handle, int, uint32_t lba, uint32_t count, const void *buf) {
    return write_sectors(by_handle(handle), lba, count, buf);
}

int Write_Disk(uint32_t handle, int, uint32_t lba, const void *buf, uint32_t len) {
    return write_disk(by_handle(handle), lba, buf, len);
}

// Needs its own body because read_sectors has no place for the LUN or the host status.
int Read_Sector1(uint32_t handle, int lun, uint32_t lba, void *buf, int *host_status) {
    // Set before the null check, so the caller finds a defined value on every return.
    if (host_status) *host_status = 0;
    if (buf == nullptr) return BVPART_NOT_FOUND;
    memset(buf, 0, SECTOR_SIZE);
    uint8_t cdb[10];
    rw10(cdb, 0x28, lba, 1);
    // Must follow rw10, which zeroes the byte. Only the low three bits of the LUN are kept: LUN 1
    // gives 0x20.
    cdb[1] = uint8_t((lun & 7) << 5);
    return run_traced(by_handle(handle), cdb, 0, nullptr, SECTOR_SIZE, buf,
                      "INFO: Read_Sector1(%d) fail (%02x %02x %02x)", lba, host_status);
}

// Sends one command per sector, so 700 bytes take two. Each sector passes through a local buffer,
// and a failed one leaves its part of buf unchanged.
int Read_Disk1(uint32_t handle, int lun, uint32_t lba, void *buf, uint32_t len, int *host_status) {
    if (host_status) *host_status = 0;
    if (buf == nullptr) return BVPART_NOT_FOUND;
    auto *p = static_cast<uint8_t *>(buf);
    for (; len > 0; ++lba) {
        uint8_t sector[SECTOR_SIZE];
        if (int r = Read_Sector1(handle, lun, lba, sector, host_status)) return r;
        uint32_t n = std::min(len, SECTOR_SIZE);
        memcpy(p, sector, n);
        p += n;
        len -= n;
    }
    return BVPART_OK;
}

int QS_SCSI_Read_Sectors(uint32_t handle, int, uint32_t lba, uint32_t sector_size, uint32_t count,
                         void *buf) {
    return qs_read_sectors(by_handle(handle), lba, sector_size, count, buf,
                           "INFO: QS_SCSI_Read_Sectors(%d) fail (%02x %02x %02x)");
}

int QS_SCSI_Read_Buffer(uint32_t handle, int, uint32_t len, void *buf) {
    return read_buffer(by_handle(handle), len, buf, "INFO: QS_SCSI_Read_Buffer(%d) fail (%02x %02x %02x)");
}

int QS_SCSI_Write_Buffer(uint32_t handle, int, uint32_t len, const void *buf) {
    return write_buffer(by_handle(handle), len, buf, "INFO: QS_SCSI_Write_Buffer(%d) fail (%02x %02x %02x)");
}

int QS_SCSI_Reserve_Ctl(uint32_t handle, int, int flag) {
    return reserve_ctl(by_handle(handle), flag,
                       "INFO: QS_SCSI_Reserve_Ctl(%d) result %x (%02x %02x %02x %02x)");
}

uint32_t GetSectorSize(uint32_t handle, uint32_t *count) {
    return sector_size(by_handle(handle), count);
}

// Packs the address without probing the device. An address that cannot be packed answers -1 with
// no command sent; otherwise the executor's result is returned, not a label code.
int perform_testunitready(int adapter, int channel, int id, int lun) {
    uint32_t handle = scsi_pack_handle(adapter, channel, id, lun);
    if (handle == BV_NO_DEVICE) return -1;
    const uint8_t tur[6] = {};
    return zavivu_scsi_cmd_ex(handle, 6, tur, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, nullptr, nullptr);
}

int perform_modesense(uint32_t handle, uint8_t page, void *buf, uint32_t len) {
    // The allocation length is a single byte in this CDB.
    if (len > 255) return -1;
    const uint8_t cdb[6] = {0x1A, 0, page, 0, uint8_t(len), 0};
    return zavivu_scsi_cmd_ex(handle, 6, cdb, 0, nullptr, len, buf, 0, nullptr, 0, 0, nullptr, nullptr);
}

int perform_modesense10(uint32_t handle, uint8_t page, uint8_t subpage, void *buf, uint32_t len) {
    if (len > 0xFFFF) return -1;
    // The allocation length is big-endian in bytes 7-8: 0x123 becomes 01 23.
    const uint8_t cdb[10] = {0x5A, 0, page, subpage, 0, 0, 0, uint8_t(len >> 8), uint8_t(len), 0};
    return zavivu_scsi_cmd_ex(handle, 10, cdb, 0, nullptr, len, buf, 0, nullptr, 0, 0, nullptr, nullptr);
}

// Probes the address first, so an absent device answers not found, where a bare Read_Disk would
// answer an I/O error.
int Read_DiskEX(int adapter, int channel, int id, int lun, uint32_t lba, void *buf, uint32_t len) {
    uint32_t handle = open_sg_deviceX(adapter, channel, id, lun, nullptr);
    if (handle == BV_NO_DEVICE) {
        BVNMGR_TRACE(0, "INFO: Read_DiskEX() device (%d %d %d %d) not found", adapter, channel, id, lun);
        return BVPART_NOT_FOUND;
    }
    return Read_Disk(handle, lun, lba, buf, len);
}

int Read_DiskEX1(int adapter, int channel, int id, int lun, uint32_t lba, void *buf, uint32_t len,
                 int *host_status) {
    uint32_t handle = open_sg_deviceX(adapter, channel, id, lun, nullptr);
    if (handle == BV_NO_DEVICE) {
        // Read_Disk1, which otherwise resets the status, is not reached on this path.
        if (host_status) *host_status = 0;
        BVNMGR_TRACE(0, "INFO: Read_DiskEX() device (%d %d %d %d) not found", adapter, channel, id, lun);
        return BVPART_NOT_FOUND;
    }
    return Read_Disk1(handle, lun, lba, buf, len, host_status);
}

int Clear_Sector(int kind, const SCSIAddress *addr, uint32_t lba) {
    // kind is only checked, it does not change what is written. The check comes before the probe,
    // so a bad argument sends nothing.
    if ((kind != 1 && kind != 2) || addr == nullptr) return BVPART_NOT_FOUND;
    uint32_t handle = open_sg_device(addr, nullptr);
    if (handle == BV_NO_DEVICE) return BVPART_NOT_FOUND;
    const uint8_t zero[SECTOR_SIZE] = {};
    return Write_Sector(handle, addr->lun, lba, zero);
}

int Read_Sector_guid(const uint8_t *guid, int, uint32_t lba, void *buf) {
    return read_sectors(by_guid(guid), lba, 1, buf, kReadSector);
}

int Read_Sectors_guid(const uint8_t *guid, int, uint32_t lba, uint32_t count, void *buf) {
    return read_sectors(by_guid(guid), lba, count, buf, kReadSectors);
}

int Read_Disk_guid(const uint8_t *guid, int, uint32_t lba, void *buf, uint32_t len) {
    return read_disk(by_guid(guid), lba, buf, len);
}

// Traces success as well, which the handle form does not. Clear_Sector_guid and
// ConsoleClearSectorGUID get that line too, since they write through here; Write_Disk_guid does
// not.
int Write_Sector_guid(const uint8_t *guid, int, uint32_t lba, const void *buf) {
    int r = write_sectors(by_guid(guid), lba, 1, buf);
    if (r == BVPART_OK) BVNMGR_TRACE(1, "INFO: WriteSector(%d) successfully\n", int(lba));
    return r;
}

int Write_Sectors_guid(const uint8_t *guid, int, uint32_t lba, uint32_t count, const void *buf) {
    return write_sectors(by_guid(guid), lba, count, buf);
}

int Write_Disk_guid(const uint8_t *guid, int, uint32_t lba, const void *buf, uint32_t len) {
    return write_disk(by_guid(guid), lba, buf, len);
}

int QS_SCSI_Read_Sectors_guid(const uint8_t *guid, int, uint32_t lba, uint32_t sector_size, uint32_t count,
                              void *buf) {
    return qs_read_sectors(by_guid(guid), lba, sector_size, count, buf,
                           "INFO: QS_SCSI_Read_Sectors_guid(%d) fail (%02x %02x %02x)");
}

int QS_SCSI_Read_Buffer_guid(const uint8_t *guid, int, uint32_t len, void *buf) {
    return read_buffer(by_guid(guid), len, buf, "INFO: QS_SCSI_Read_Buffer_guid(%d) fail (%02x %02x %02x)");
}

int QS_SCSI_Write_Buffer_guid(const uint8_t *guid, int, uint32_t len, const void *buf) {
    return write_buffer(by_guid(guid), len, buf, "INFO: QS_SCSI_Write_Buffer_guid(%d) fail (%02x %02x %02x)");
}

int QS_SCSI_Reserve_Ctl_guid(const uint8_t *guid, int, int flag) {
    return reserve_ctl(by_guid(guid), flag,
                       "INFO: QS_SCSI_Reserve_Ctl_guid(%d) result %x (%02x %02x %02x %02x)");
}

uint32_t GetSectorSize_guid(const uint8_t *guid, uint32_t *count) {
    return sector_size(by_guid(guid), count);
}

int Clear_Sector_guid(int kind, const uint8_t *guid, uint32_t lba) {
    if ((kind != 1 && kind != 2) || guid == nullptr) return BVPART_NOT_FOUND;
    // The GUID probe answers 0 when the device is found, unlike the address probe, which answers a
    // handle.
    if (open_sg_device_guid(guid, nullptr) != 0) return BVPART_NOT_FOUND;
    const uint8_t zero[SECTOR_SIZE] = {};
    return Write_Sector_guid(guid, 0, lba, zero);
}

int ConsoleReadDiskGUID(const char *guid_text, int, uint32_t lba, void *buf, uint32_t len) {
    uint8_t guid[16];
    // Conversion comes first, so null or malformed text is turned away before the traces print it
    // with %s.
    if (!guid_text_to_bytes(guid_text, guid)) return BVPART_NOT_FOUND;
    BVNMGR_TRACE(2, "INFO: ConsoleReadDiskGUID() (%s)\n", guid_text);
    if (open_sg_device_guid(guid, nullptr) != 0) {
        BVNMGR_TRACE(0, "INFO:ConsoleReadDiskGUID() device (%s) not found", guid_text);
        return BVPART_NOT_FOUND;
    }
    return Read_Disk_guid(guid, 0, lba, buf, len);
}

// The reserved word comes first here, while ConsoleReadDiskGUID takes it second.
int ConsoleWriteDiskGUID(int, const char *guid_text, uint32_t lba, const void *buf, uint32_t len) {
    uint8_t guid[16];
    if (!guid_text_to_bytes(guid_text, guid)) return BVPART_NOT_FOUND;
    // The probe's answer is not looked at: the write itself says whether the device is there.
    open_sg_device_guid(guid, nullptr);
    int r = Write_Disk_guid(guid, 0, lba, buf, len);
    BVNMGR_TRACE(1, "INFO: ConsoleWriteDiskGUID (%s) result(%x)", guid_text, unsigned(r));
    return r;
}

// Only the text is checked here; kind is checked by Clear_Sector_guid, after the trace line.
int ConsoleClearSectorGUID(int kind, const char *guid_text, uint32_t lba) {
    uint8_t guid[16];
    if (!guid_text_to_bytes(guid_text, guid)) return BVPART_NOT_FOUND;
    BVNMGR_TRACE(2, "INFO: ConsoleClearSectorGUID() (%s)\n", guid_text);
    return Clear_Sector_guid(kind, guid, lba);
}
