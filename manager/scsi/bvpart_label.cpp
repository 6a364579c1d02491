// Recognition of a label on a device, and the partition-table test.
#include "bvpart_label.h"

#include "bvnmgr_trace.h"
#include "bvpart_road.h"
#include "label_util.h"
#include "scsi_sector.h"

namespace {

// Sector 0 and the capacity of an answering device: the header LBA or the code.
int recognise(const PartDev &d) {
    uint8_t s0[SECTOR_SIZE];
    uint32_t count = 0, size = part_capacity(d, &count);
    // A capacity of size 0 ends the work before sector 0 is read, and both failures share one
    // code, so a caller can't tell them apart.
    if (size == 0 || part_read(d, 0, s0) != BVPART_OK) return BVPART_IO_ERROR;
    // The bounds are in sectors of 512 bytes, whatever the device's own.
    BvLabelPlace p{};
    // The cast comes before the multiplication because the product can pass 32 bits: 2,000,000
    // sectors of 4096 bytes make 8,192,000,000 bytes, which is 16,000,000 sectors of 512.
    switch (bvlabel_recognise(s0, uint64_t(count) * size / SECTOR_SIZE, &p)) {
        case BVLABEL_FOUND:
            return int(p.header_lba);
        case BVLABEL_MALFORMED:
            BVNMGR_TRACE(1,
                         "INFO: IsBrevanPartition() device (%s) partition table does not fit the disk "
                         "(header %u, %u sectors)",
                         d.txt, p.header_lba, count);
            return BVPART_MALFORMED;
        default:
            return BVPART_NO_LABEL;
    }
}

int recognise_x(const PartDev &d) {
    uint32_t count = 0;
    uint32_t size = part_capacity(d, &count);
    // Size 0, which recognise() answers as an I/O error, counts here as a size other than 512 and
    // so answers "no label".
    if (size != SECTOR_SIZE) {
        BVNMGR_TRACE(1, "INFO: IsBrevanPartitionX() device (%s) (blocksize %u)", d.txt, size);
        return BVPART_NO_LABEL;
    }
    return recognise(d);
}

int partition_table(int type, PartDev d) {
    // The type is tested first, so an unsupported one never reaches the device. d is a by-value
    // copy, so the probe works on this call's own record.
    if (!part_type_ok(type) || !part_probe(&d)) return 0;
    uint32_t count = 0;
    uint8_t s0[SECTOR_SIZE];
    if (part_capacity(d, &count) != SECTOR_SIZE || part_read(d, 0, s0) != BVPART_OK) return 0;
    return s0[510] == 0x55 && s0[511] == 0xAA ? 1 : 0;
}

PartDev handle_dev(uint32_t handle) {
    // Unpacks one byte per field, adapter highest: 0x01000100 gives adapter 1, channel 0, id 1,
    // lun 0.
    SCSIAddress a{int(handle >> 24), int(handle >> 16 & 0xFF), int(handle >> 8 & 0xFF), int(handle & 0xFF)};
    PartDev d = part_dev(&a);
    d.handle = handle;
    return d;
}

}  // namespace

int IsBrevanPartition(uint32_t handle) {
    return recognise(handle_dev(handle));
}

int IsBrevanPartition_guid(const uint8_t *guid) {
    if (guid == nullptr) return BVPART_NOT_FOUND;
    return recognise(part_dev(guid));
}

int IsBrevanPartitionX(const char *block_device, uint32_t handle, int reread) {
    // Must come before recognise_x() reads the device. Its result is not looked at, so recognition
    // goes ahead either way.
    if (reread) re_read_partition(block_device);
    return recognise_x(handle_dev(handle));
}

int IsBrevanPartitionX_guid(const uint8_t *guid) {
    if (guid == nullptr) return BVPART_NOT_FOUND;
    return recognise_x(part_dev(guid));
}

int IsPartitionTable(int type, const SCSIAddress *addr) {
    return addr ? partition_table(type, part_dev(addr)) : 0;
}

int IsPartitionTable_guid(int type, const uint8_t *guid) {
    return guid ? partition_table(type, part_dev(guid)) : 0;
}

int ConsoleIsPartitionTableGUID(int type, const char *guid_text) {
    uint8_t guid[16];
    if (!guid_text_to_bytes(guid_text, guid)) return 0;
    BVNMGR_TRACE(2, "INFO: ConsoleIsPartitionTableGUID() (%s)\n", guid_text);
    return IsPartitionTable_guid(type, guid);
}
