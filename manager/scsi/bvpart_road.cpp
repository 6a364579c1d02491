// The common road of a label operation, and the sector I/O of either family under it.
#include "bvpart_road.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "bv_hex.h"
#include "bv_sysroot.h"
#include "bvnmgr_trace.h"
#include "mtwrap.h"
#include "scsi_exec.h"
#include "scsi_sector.h"

// A null address leaves txt empty, and part_probe takes empty text as no device without sending a
// command. Otherwise adapter 1, channel 0, id 0, lun 0 gives "1 0 0 0", the text that names the
// device in trace lines.
PartDev part_dev(const SCSIAddress *addr) {
    PartDev d{};
    d.handle = BV_NO_DEVICE;
    if (addr) {
        d.addr = *addr;
        snprintf(d.txt, sizeof d.txt, "%d %d %d %d", addr->adapter, addr->channel, addr->id, addr->lun);
    }
    return d;
}

// The record keeps the caller's pointer and copies nothing, so the 16 bytes must outlive every use
// of the PartDev. A null GUID yields an address-family record with empty txt, which the probe
// refuses.
PartDev part_dev(const uint8_t *guid) {
    PartDev d{};
    d.guid = guid;
    d.handle = BV_NO_DEVICE;
    if (guid) snprintf(d.txt, sizeof d.txt, "%s", bv_hex_encode(guid, 16).c_str());
    return d;
}

// Each object opens the file anew, and flock belongs to that open, so two threads of one process
// exclude each other as two processes do. A thread that builds a second lock while holding one
// would wait for itself.
PartWriteLock::PartWriteLock() {
    const std::string path = bv_path("/var/run/bvlabel.lock");
    bv_mkparents(path);
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    int rc = fd_ < 0 ? -1 : 0;
    // A signal only restarts the wait; another error ends the loop with rc at -1.
    while (rc == 0 && flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) rc = -1;
    }
    if (rc != 0) {
        char why[STRERROR_MT_LEN];
        // errno is read here, ahead of close(), which may change it.
        BVNMGR_TRACE(0, "cannot lock %s: %s; the label is written unserialised", path.c_str(),
                     strerror_mt(errno, why));
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
}

PartWriteLock::~PartWriteLock() {
    if (fd_ >= 0) close(fd_);  // closing lets the lock go
}

// The address family needs the handle, so part_probe must have succeeded on this same record
// first.
int part_read(const PartDev &d, uint32_t lba, void *buf) {
    return d.guid ? Read_Sector_guid(d.guid, 0, lba, buf) : Read_Sector(d.handle, d.addr.lun, lba, buf);
}

int part_write(const PartDev &d, uint32_t lba, const void *buf) {
    return d.guid ? Write_Sector_guid(d.guid, 0, lba, buf) : Write_Sector(d.handle, d.addr.lun, lba, buf);
}

int part_read_disk(const PartDev &d, uint32_t lba, void *buf, uint32_t len) {
    return d.guid ? Read_Disk_guid(d.guid, 0, lba, buf, len) : Read_Disk(d.handle, d.addr.lun, lba, buf, len);
}

int part_write_disk(const PartDev &d, uint32_t lba, const void *buf, uint32_t len) {
    return d.guid ? Write_Disk_guid(d.guid, 0, lba, buf, len)
                  : Write_Disk(d.handle, d.addr.lun, lba, buf, len);
}

uint32_t part_capacity(const PartDev &d, uint32_t *count) {
    return d.guid ? GetSectorSize_guid(d.guid, count) : GetSectorSize(d.handle, count);
}

bool part_probe(PartDev *d) {
    if (d->guid) return open_sg_device_guid(d->guid, d->name) == 0;
    if (d->txt[0] == '\0') return false;  // no address given
    d->handle = open_sg_device(&d->addr, d->name);
    return d->handle != BV_NO_DEVICE;
}

int part_road_open(const char *op, int type, const PartDev &dev, PartLabel *out) {
    memset(out, 0, sizeof *out);
    out->dev = dev;
    out->op = op;
    // The probe works on the copy in out, so the handle it sets is there for later writes through
    // the label; the caller's dev stays as it was.
    PartDev &d = out->dev;
    if (!part_type_ok(type)) {
        BVNMGR_TRACE(1, "INFO: %s() wrong type", op);
        return BVPART_NOT_FOUND;
    }
    if (!part_probe(&d)) {
        BVNMGR_TRACE(0, "INFO: %s() device (%s) not found", op, d.txt);
        return BVPART_NOT_FOUND;
    }
    uint32_t size = part_capacity(d, &out->sectors);
    int code = BVPART_OK;
    // The size test short-circuits: a disk with 4096-byte sectors gets no read into the 512-byte
    // sector0.
    if (size != SECTOR_SIZE || part_read(d, 0, out->sector0) != BVPART_OK) {
        code = BVPART_NO_LABEL;
    } else {
        int k = bvlabel_recognise(out->sector0, out->sectors, &out->place);
        code = k == BVLABEL_FOUND ? BVPART_OK : k == BVLABEL_MALFORMED ? BVPART_MALFORMED : BVPART_NO_LABEL;
    }
    if (code != BVPART_OK) {
        BVNMGR_TRACE(1, "INFO: %s() device (%s) (%s) partition not found (%x)", op, d.txt, d.name,
                     unsigned(code));
        return code;
    }
    if (part_read(d, out->place.header_lba, out->header) != BVPART_OK) {
        BVNMGR_TRACE(0, "INFO: %s() (%s) %s read %u fail (%d)", op, d.txt, d.name, out->place.header_lba,
                     BVPART_IO_ERROR);
        return BVPART_IO_ERROR;
    }
    return BVPART_OK;
}

int part_road_write_header(PartLabel *l, const uint8_t *header) {
    if (part_write(l->dev, l->place.header_lba, header) != BVPART_OK) {
        BVNMGR_TRACE(0, "INFO: %s() (%s) %s write %u fail (%d)", l->op, l->dev.txt, l->dev.name,
                     l->place.header_lba, BVPART_IO_ERROR);
        return BVPART_IO_ERROR;
    }
    // Updated only after the write succeeds, so l->header keeps matching the last header read or
    // written.
    memcpy(l->header, header, sizeof l->header);
    return BVPART_OK;
}
