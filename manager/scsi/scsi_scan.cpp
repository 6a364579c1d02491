/*
 * Builds and refreshes SCSI_DEV records by asking each device for its attributes and classifying
 * the answer. Data moves from an attribute reply through set_scsi_dev_info into the record, then
 * through the label read, and last through after_scan, which compares whole records with one
 * another. That order matters: the alias passes copy capacity, category and label fields, so these
 * must be filled first. The three scans differ in where their addresses come from and in what they
 * do with records on failure, but they share the classification and the final passes. A device
 * that cannot be used normally stays in the result as an unaccepted record rather than being
 * dropped.
 */
#include "scsi_scan.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mntent.h>
#include <scsi/scsi.h>

#include "bv_sysroot.h"
#include "bvnmgr_trace.h"
#include "coreclient.h"
#include "corelink.h"
#include "kbv_node.h"
#include "qlnlog.h"
#include "qlnxml.h"
#include "scsi_exec.h"
#include "scsi_partinfo.h"
#include "scsi_sector.h"
#include "scsi_sysfs.h"

namespace {

constexpr char kConfNode[] = "/dev/bvdev/kbvconf";

const char *tf(int v) {
    return v ? "true" : "false";
}

// The format attribute sits on a separate declaration because GCC does not take it after the
// parameter list of a definition. It makes the compiler check each call's arguments against the
// format.
void set_error(SCSI_DEV *d, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void set_error(SCSI_DEV *d, const char *fmt, ...) {
    // The old text is freed before the new one is formatted, so no argument may point into
    // d->error. vasprintf leaves its pointer undefined on failure, hence the reset to null;
    // readers must accept a null error.
    free(d->error);
    va_list ap;
    va_start(ap, fmt);
    if (vasprintf(&d->error, fmt, ap) < 0) d->error = nullptr;
    va_end(ap);
}

// Takes ownership of text, which must be heap memory or null, and releases what the field held.
// Re-examining a held record therefore replaces its identifiers without leaking the earlier ones.
void set_owned(char **field, char *text) {
    free(*field);
    *field = text;
}

// The scan's events, in the event-log sequence the rescans use too.
void scan_event(unsigned long id, const char *text, int count, const char *p1, const char *p2 = nullptr) {
    // Init, record and release stay inside one lock, so another user of the same lock cannot come
    // between them. count is the number of texts that follow: 2 when p2 is passed, 1 when only p1
    // is.
    QLNLogLock();
    QLNInitEventLog(SCAN_EVENT_SOURCE, 2);
    QLNRecordEventText(SCAN_EVENT_SOURCE, 'E', 2, id, text, count, p1, p2);
    QLNReleaseEventLog();
    QLNLogUnlock();
}

// A copy of n inquiry bytes, trimmed, into a field of size n + 1.
void copy_trimmed(char *field, const uint8_t *bytes, size_t n) {
    memcpy(field, bytes, n);
    field[n] = '\0';
    // A NUL inside the bytes would end the string early, so NULs become blanks and the trim then
    // removes the padding. "DISK" followed by four NULs first becomes "DISK" and four blanks, then
    // "DISK".
    for (size_t k = 0; k < n; ++k)
        if (field[k] == '\0') field[k] = ' ';
    trim_string(field);
}

// At most max characters of src, NUL-ended, into dst.
void copy_cut(char *dst, size_t max, const char *src) {
    // strnlen stops at max, so src need not be terminated within that length. The terminator goes
    // after the copied characters, so dst needs max + 1 bytes: a limit of 36 calls for a field of
    // 37.
    size_t n = strnlen(src, max);
    memmove(dst, src, n);
    dst[n] = '\0';
}

char *acsl_text(const SCSI_DEV *d, char *buf) {
    SCSIAddress a{d->adapter, d->channel, d->id, d->lun};
    return format_acsl_str(&a, buf);
}

// Examines one record: asks for its attributes and, when had, classifies it. Answers the attribute
// request's result; *reply keeps what came.
int examine(SCSI_DEV *d, int fd, int noForce, UNQSIDTable *unqsid, DEVICE_ATTR *reply) {
    // The address travels inside the reply block, so the block is cleared first and the four
    // address bytes are set afterwards.
    memset(reply, 0, sizeof *reply);
    reply->adapter = uint8_t(d->adapter), reply->channel = uint8_t(d->channel);
    reply->id = uint8_t(d->id), reply->lun = uint8_t(d->lun);
    reply->noForce = noForce;
    // The two sizes only satisfy the null check of the call; nothing here uses them.
    int s1 = 0, s2 = 0;
    int rc = SCSI_UTIL_get_device_attribute(fd, reply, &s1, &s2);
    if (rc < 0) return rc;
    // A rejection by the classifier still makes this function answer 0, because the attributes did
    // arrive. Callers that need to know whether the device is usable must look at d->accepted.
    // preferred and peripheralType are set here for accepted devices only.
    if (set_scsi_dev_info(d, &reply->attr, unqsid) == 0) {
        d->preferred = reply->preferred == 1 ? 1 : 0;
        d->peripheralType = reply->attr.inq[0] & 0x1F;
    }
    return 0;
}

// Writes one record as a single trace line. The format and the argument list run in parallel, so a
// field added to one must be added at the same place in the other. lt is the buffer for the LUN
// type text and must live until the trace call returns.
void trace_record(int level, int k, const SCSI_DEV *d) {
    char lt[LUN_TYPE_STR_LEN];
    BVNMGR_TRACE(level,
                 "%d [%2d:%2d:%2d:%2d] getStorageAttribute=\"%s\" supported=\"%s\" sectors=\"%u\" type=\"%s\" "
                 "inquiry=\"%s\" qsid=\"%s\" guid=\"%s\" cat=\"%s\" UNQSID=\"%s\" master=\"%d\" DDS=\"%d\" "
                 "owner=\"%s\" queue depth=\"%d\" active:\"%s\" preferred:\"%s\" partition read=\"%d\" lun "
                 "type=\"%s\"",
                 k, d->adapter, d->channel, d->id, d->lun, tf(d->gotStorAttr), tf(d->supported), d->sectors,
                 d->type, d->inquiry, d->qsid, d->guid, categoryString(d->category), tf(d->isUNQSID), d->master,
                 d->ddsSize, d->owner, d->queueDepth, tf(d->active), tf(d->preferred), d->partitionRead,
                 format_lun_type_str(d, lt));
}

void trace_rejections(SCSI_DEV *const *devs, int n) {
    int accepted = 0;
    // A null slot adds nothing, so it counts as rejected. With five slots, one null and one
    // unaccepted, accepted is 3 and the summary reports 2 out of 5. When all are accepted nothing
    // is written.
    for (int k = 0; k < n; ++k) accepted += devs[k] && devs[k]->accepted;
    if (accepted >= n) return;
    BVNMGR_TRACE(0, "{11747}*** Device Rejection Summary, %d out of %d devices were rejected ***", n - accepted, n);
    int shown = 0;
    for (int k = 0; k < n; ++k) {
        // shown numbers the lines printed, not the slots, so the list runs 1, 2, 3 even when the
        // rejected records lie far apart in devs.
        const SCSI_DEV *d = devs[k];
        if (d == nullptr) {
            BVNMGR_TRACE(0, "%d  [%d] NULL", ++shown, k);
            continue;
        }
        if (d->accepted) continue;
        char lt[LUN_TYPE_STR_LEN];
        BVNMGR_TRACE(0,
                     "%d  [%2d:%2d:%2d:%2d] error=\"%s\" sectors=\"%u\" type=\"%s\" inquiry=\"%s\" qsid=\"%s\" "
                     "getStorageAttribute=\"%s\" supported=\"%s\" active:\"%s\" lun type=\"%s\"",
                     ++shown, d->adapter, d->channel, d->id, d->lun, d->error ? d->error : "", d->sectors, d->type,
                     d->inquiry, d->qsid, tf(d->gotStorAttr), tf(d->supported), tf(d->active),
                     format_lun_type_str(d, lt));
    }
}

void trace_list_record(int k, const SCSI_DEV *d) {
    char lt[LUN_TYPE_STR_LEN];
    BVNMGR_TRACE(0,
                 "%2d [%2d:%2d:%2d:%2d] gotStorAttr=\"%d\" supported=\"%d\" gotCapacity=\"%d\" sectors=\"%u\" "
                 "type=\"%s\" inquiry=\"%s\" qsid=\"%s\" guid=\"%s\" cat=\"%d\" isUNQSID=\"%d\" master=\"%d\" "
                 "DDS=\"%d\" owner=\"%s\" queue=\"%d\" active=\"%d\" preferred=\"%d\" lun_type=\"%s\"",
                 k, d->adapter, d->channel, d->id, d->lun, d->gotStorAttr, d->supported, d->gotCapacity, d->sectors,
                 d->type, d->inquiry, d->qsid, d->guid, d->category, d->isUNQSID, d->master, d->ddsSize, d->owner,
                 d->queueDepth, d->active, d->preferred, format_lun_type_str(d, lt));
}

// Runs once per scan, after labels and categories are set. The inactive pass precedes the system
// pass because it overwrites category: an inactive record that has just taken "unassigned" from
// its active path can still be raised to system by the second pass. fd serves the queue-depth
// request and must still be open.
void after_scan(SCSI_DEV **devs, int n, int expected, int fd) {
    get_queue_depth(devs, n, expected, fd);
    set_inactive_scsi_dev_info(devs, n);
    set_system_drive_aliases(devs, n);
}

}  // namespace

char *msgprintf(char *buffer, size_t size, const char *format, ...) {
    // A null buffer or zero size is handed back unwritten. With any other size vsnprintf
    // terminates the text, cutting it to size - 1 characters if needed.
    if (buffer == nullptr || size == 0) return buffer;
    va_list ap;
    va_start(ap, format);
    vsnprintf(buffer, size, format, ap);
    va_end(ap);
    return buffer;
}

int get_storage_attribute(int, STORAGE_ATTR *attr) {
    if (attr == nullptr) return -1;
    // The signature is filled in here, so callers set only the address and no_force in a cleared
    // block.
    attr->sig = STORAGE_ATTR_SIG_PATH;
    int rc = exec_mgtcmd(BREVAN_GET_SCSI_ATTRIBUTES, attr, STORAGE_ATTR_SIZE);
    if (rc < 0) {
        BVNMGR_TRACE(0, "ERROR: BREVAN_GET_SCSI_ATTRIBUTES ioctl failed for %d-%d-%d-%d, return=%d, errno=%d\n",
                     attr->host, attr->channel, attr->id, attr->lun, rc, errno);
        return rc;
    }
    // Failure comes at two levels: the command itself can fail, or it can go through and carry a
    // negative result word for the device. Both reach the caller as a negative answer, so one test
    // below zero is enough.
    if (attr->result < 0) {
        BVNMGR_TRACE(0, "BREVAN_GET_SCSI_ATTRIBUTES ioctl failed for %d-%d-%d-%d, STORAGE_ATTR.result=%d\n",
                     attr->host, attr->channel, attr->id, attr->lun, attr->result);
        return attr->result;
    }
    return rc;
}

int SCSI_UTIL_get_device_attribute(int fd, DEVICE_ATTR *reply, int *size1, int *size2) {
    if (reply == nullptr || size1 == nullptr || size2 == nullptr) {
        BVNMGR_TRACE(0, "MGT_ERROR: bad input");
        return -1;
    }
    // own stays -1 when the caller supplied a descriptor, so only a descriptor opened here is
    // closed below. A scan can thus pass the same one for device after device.
    int own = -1;
    if (fd == -1) fd = own = openRetry(kConfNode, O_RDWR);
    // The address is packed one byte per part, adapter highest. Device 2:0:3:1 gives 0x02000301.
    unsigned handle = unsigned(reply->adapter) << 24 | unsigned(reply->channel) << 16 |
                      unsigned(reply->id) << 8 | reply->lun;
    int linkDown = 0, targetOk = 0;
    int rc = getDevAttribute(fd, handle, reply, &linkDown, &targetOk);
    if (own >= 0) bv_close(own);
    if (rc < 0)
        BVNMGR_TRACE(3, "ERROR: getDevAttribute failed for %d:%d:%d:%d, return=%d\n", reply->adapter,
                     reply->channel, reply->id, reply->lun, rc);
    return rc;
}

int set_scsi_dev_info(SCSI_DEV *dev, const STORAGE_ATTR *attr, UNQSIDTable *unqsid) {
    if (dev == nullptr || attr == nullptr) return -1;
    char addr[48];
    acsl_text(dev, addr);
    // Set before any check, so a record rejected below still shows that its attributes were
    // received.
    dev->gotStorAttr = 1;

    // 2. Type.
    int code = attr->inq[0] & 0x1F;
    // The low five bits of the first inquiry byte give the device type, so code runs from 0 to 31
    // and scsiTypeValue must have an entry for each of these.
    snprintf(dev->type, sizeof dev->type, "%s", scsi_type_name(code));
    if (!scsiTypeValue[code].supported) {
        char num[16];
        snprintf(num, sizeof num, "%d", code);
        // The event names the type by text up to code 13 and by number above that, so code 20
        // appears as "20".
        scan_event(EVENT_UNSUPPORTED_TYPE, "Unsupported scsi device type", 2, addr, code > 13 ? num : dev->type);
        set_error(dev, "Unsupported scsi device type %d, %s", code, dev->type);
        return 1;
    }

    // 3. Inquiry text.
    dev->supported = 1;
    cnvt_inquiry(dev->inquiry, attr->inq);
    dev->gotInquiry = 1;

    // 4. Identity.
    const char *inqText = dev->inquiry + 16;
    // The inquiry text from character 16 on is the key for the UNQSID table. The lookup here and
    // the addition below must use the same offset, or an added device would not be found again.
    dev->isUNQSID = UNQSIDIsFound(unqsid, inqText) ? 1 : 0;
    const uint8_t *q = attr->qsid;
    // The first byte alone decides whether an identity was returned. The sixteen bytes print as
    // hex groups of 8-4-4-4-12 digits, 36 characters with the dashes, and the alias passes compare
    // this text.
    if (q[0] != 0) {
        snprintf(dev->qsid, sizeof dev->qsid,
                 "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", q[0], q[1], q[2], q[3],
                 q[4], q[5], q[6], q[7], q[8], q[9], q[10], q[11], q[12], q[13], q[14], q[15]);
        // The error field carries the qsid even for a device that is accepted further down, so a
        // non-null error does not mean rejection; accepted does. A later capacity failure replaces
        // this text.
        set_error(dev, "qsid=%s", dev->qsid);
    } else {
        dev->qsid[0] = '\0';
        // A device with neither a qsid nor a listed inquiry text is not rejected. It is marked and
        // its text is added to the table that the scan passes on to the next devices. Its qsid
        // stays empty, which keeps it out of both alias passes.
        if (!dev->isUNQSID) {
            BVNMGR_TRACE(0,
                         "STORAGE_ATTR did not return QSID for %s. This device's inquiry string is not listed in "
                         "UNQSID. Adding it to UNQSID.",
                         addr);
            set_error(dev, "STORAGE_ATTR did not return QSID, categorize as UNQSID.");
            dev->isUNQSID = 1;
            UNQSIDAddInquiryStr(nullptr, unqsid, inqText, 1);
        }
    }

    // 5. Vendor, product, revision.
    copy_trimmed(dev->vendor, attr->inq + 8, 8);
    copy_trimmed(dev->product, attr->inq + 16, 16);
    copy_trimmed(dev->revision, attr->inq + 32, 4);
    snprintf(dev->vendorProduct, sizeof dev->vendorProduct, "%s:%s", dev->vendor, dev->product);

    // 6. Path state by LUN type.
    dev->lunType = attr->lun_type;
    int qual = attr->inq[0] >> 5;
    const lun_attr_u &la = attr->lun_attr;
    switch (attr->lun_type) {
        case LUN_LSI:
            // The mask keeps the table index between 0 and 255. Only the value 1 marks this path
            // as active.
            dev->active = la.lsi.lun_table[dev->lun & 0xFF] == 1;
            set_owned(&dev->lunId1, cnvt_byte16_to_hexstr32(la.lsi.ctrl_serial));
            set_owned(&dev->lunId2, cnvt_byte16_to_hexstr32(la.lsi.alt_ctrl_serial));
            break;
        case LUN_VANTRIX:
        case LUN_HSG80: {
            // A non-zero peripheral qualifier settles the matter as inactive, and the test command
            // is then not sent. Both LUN types read their identifier through the vantrix member of
            // the union.
            dev->active = qual == 0 && perform_testunitready(dev->adapter, dev->channel, dev->id, dev->lun) >= 0;
            set_owned(&dev->lunId1, cnvt_byte16_to_hexstr32(la.vantrix.ieee_ext_id));
            if (attr->lun_type == LUN_VANTRIX) {
                // The serial's length byte may say more than the 240-byte field holds after it.
                size_t len = attr->inq[160];
                // The serial starts at byte 161, so a 240-byte field leaves at most 79 bytes: a
                // length byte of 200 is cut to 79. The extra zeroed byte allocated below ends the
                // string.
                if (len > sizeof attr->inq - 161) len = sizeof attr->inq - 161;
                char *serial = static_cast<char *>(calloc(1, len + 1));
                if (serial == nullptr)
                    BVNMGR_TRACE(0, "Unable to allocate memory for Vantrix serial number.");
                else
                    memcpy(serial, attr->inq + 161, len);
                // Ownership passes to the record. If the allocation failed, lunId2 becomes null
                // rather than keeping the serial from an earlier examination.
                set_owned(&dev->lunId2, serial);
            }
            break;
        }
        case LUN_T300:
            dev->active = la.T300.port_state == 0;
            set_owned(&dev->lunId1, cnvt_byte16_to_hexstr32(la.T300.ieee_ext_id));
            break;
        case LUN_MSA1000: {
            BVNMGR_TRACE(3, "MSA1000 device, using read-sector-0 method to determine active path status");
            uint8_t sector[SECTOR_SIZE];
            int hs = 0;
            // The path counts as active only if sector 0 can really be read, so classifying this
            // LUN type costs one disk read.
            dev->active = Read_DiskEX1(dev->adapter, dev->channel, dev->id, dev->lun, 0, sector, SECTOR_SIZE, &hs) == 0;
            set_owned(&dev->lunId1, cnvt_byte16_to_hexstr32(la.msa1000.ieee_ext_id));
            break;
        }
        default:
            // LUN types without a test of their own count as active, so the inactive pass leaves
            // them alone.
            dev->active = 1;
            break;
    }

    // 7. Capacity.
    if (code == 0 || code == 4 || code == 5 || code == 7) {
        BVNMGR_TRACE(3, "%s (capacity)", addr);
        dev->sectors = attr->totalsectors;
        dev->sectorSize = attr->sector_size;
        // Only type 0, a disk, is rejected for a missing capacity; a CD drive reporting zero
        // sectors is still accepted. The signed cast also catches sector sizes of 0x80000000 and
        // above.
        if (code == 0 && (dev->sectors == 0 || int32_t(dev->sectorSize) <= 0)) {
            // An event is logged for an active path only. An inactive one is rejected with just a
            // trace, and may still receive its capacity from its active path later.
            if (dev->active) scan_event(EVENT_BAD_CAPACITY, "got bad capacity size for scsi device", 1, addr);
            BVNMGR_TRACE(0, "read_scsi() %s (active: %d) bad capacity - sectors:%d, size:%d\n", addr, dev->active,
                         int(dev->sectors), int(dev->sectorSize));
            set_error(dev, "bad capacity size");
            return 1;
        }
        dev->gotCapacity = 1;
    }

    // 8. Accept.
    dev->scanMark = 1;
    dev->status = 1;
    dev->accepted = 1;
    return 0;
}

int get_queue_depth(SCSI_DEV **devs, int n, int expected, int fd) {
    if (expected < 0) expected = 0;
    // The buffer is an 8-byte header plus 8 bytes per entry, 32 bytes for three entries. Its first
    // word tells the request how many entries fit and is read back as the number returned.
    uint32_t size = 8 + 8 * uint32_t(expected);
    auto *buf = static_cast<uint8_t *>(calloc(1, size));
    if (buf == nullptr) return -1;
    uint32_t room = uint32_t(expected);
    memcpy(buf, &room, 4);
    int rc = get_physdev_stats(buf, size, fd);
    if (rc == 0) {
        uint32_t count = 0;
        memcpy(&count, buf, 4);
        // The returned count is held to the room allocated, so the loop cannot run past the
        // buffer.
        if (count > room) count = room;
        for (uint32_t k = 0; k < count; ++k) {
            // An entry is four address bytes followed by a 32-bit depth; entry 1 starts at byte 16
            // and its depth at 20. memcpy avoids reading a word through a byte pointer. Records
            // without an entry keep the depth they had.
            const uint8_t *e = buf + 8 + 8 * k;
            int32_t depth = 0;
            memcpy(&depth, e + 4, 4);
            int at = get_scsi_by_acsl(devs, n, e[0], e[1], e[2], e[3]);
            if (at < 0)
                BVNMGR_TRACE(3, "device %d:%d:%d:%d could not be found in scsi_dev", e[0], e[1], e[2], e[3]);
            else
                devs[at]->queueDepth = depth;
        }
    }
    free(buf);
    return rc;
}

int scsi_get_acsl(int *adapter, int *channel, int *id, int *lun, const char *path) {
    // O_NONBLOCK lets a removable drive be opened without a medium, since only its address is
    // wanted.
    int fd = bv_open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        BVNMGR_TRACE(3, "Failed to open %s, errno = %d", path, errno);
        return -1;
    }
    // The first word packs id, LUN and channel from the lowest byte up: 0x00010203 means id 3, LUN
    // 2, channel 1. The adapter comes from the separate bus-number request. The outputs are
    // written only after both requests succeed, so a failure leaves them untouched.
    uint32_t idlun[2] = {};
    if (bv_ioctl(fd, SCSI_IOCTL_GET_IDLUN, idlun) != 0) {
        BVNMGR_TRACE(0, "ERROR: SCSI_IOCTL_GET_IDLUN: %s, errno = %d", path, errno);
        bv_close(fd);
        return -2;
    }
    int bus = 0;
    if (bv_ioctl(fd, SCSI_IOCTL_GET_BUS_NUMBER, &bus) != 0) {
        BVNMGR_TRACE(0, "ioctl errno = %d", errno);
        BVNMGR_TRACE(0, "ERROR: SCSI_IOCTL_BUS_NUMBER: %s\n", path);
        bv_close(fd);
        return -3;
    }
    bv_close(fd);
    *adapter = bus;
    *id = int(idlun[0] & 0xFF);
    *lun = int(idlun[0] >> 8 & 0xFF);
    *channel = int(idlun[0] >> 16 & 0xFF);
    return 0;
}

int scsi_set_system(SCSI_DEV *dev) {
    std::string mtab = bv_path("/etc/mtab");
    FILE *f = setmntent(mtab.c_str(), "r");
    if (f == nullptr) {
        BVNMGR_TRACE(0, "cannot open %s\n", "/etc/mtab");
        return -1;
    }
    int found = 0;
    struct mntent ent;
    char text[4096];
    while (!found && getmntent_r(f, &ent, text, sizeof text) != nullptr) {
        // Only mount sources starting with "/dev/s" are opened, which passes over proc, network
        // and other mounts.
        if (strncmp(ent.mnt_fsname, "/dev/s", 6) != 0) continue;
        char name[64];
        snprintf(name, sizeof name, "%s", ent.mnt_fsname);
        if (strncmp(name, "/dev/scd", 8) == 0) name[9] = '\0';
        int a, c, i, l;
        if (scsi_get_acsl(&a, &c, &i, &l, name) != 0) continue;
        // A partition node answers with the address of its disk, so a mount of any partition marks
        // the whole device. The first match ends the search.
        if (a == dev->adapter && c == dev->channel && i == dev->id && l == dev->lun) {
            dev->category = SCSI_CATEGORY_SYSTEM;
            found = 1;
        }
    }
    endmntent(f);
    return found;
}

// Only active records are read from and only inactive ones are written, so the result does not
// depend on the order of the inactive records. A record without a match keeps its own values.
int set_inactive_scsi_dev_info(SCSI_DEV **devs, int n) {
    for (int k = 0; k < n; ++k) {
        SCSI_DEV *d = devs[k];
        if (d == nullptr || !d->supported || d->active) continue;
        char me[48];
        acsl_text(d, me);
        BVNMGR_TRACE(1, "Searching for active path alias for inactive path device %s, %s\n", me, d->qsid);
        // LUN types outside 0 to 6 are reported and skipped without a search; 255 merely gets a
        // wording of its own.
        if (d->lunType == 255 || d->lunType < 0 || d->lunType > 6) {
            if (d->lunType == 255)
                BVNMGR_TRACE(1,
                             "Problem: Found an inactive path device (%s) with Customize lun type. Customize lun "
                             "type should not have inactive path.\n",
                             me);
            else
                BVNMGR_TRACE(1, "Problem: Found an inactive path device (%s) whose lun type is unknown, lun_type: %d\n",
                             me, d->lunType);
            BVNMGR_TRACE(1, "Could not find the active path alias for inactive path device (%s), %s\n", me, d->qsid);
            continue;
        }
        const SCSI_DEV *alias = nullptr;
        // An empty qsid names no unit: two devices without identity are not paths of one disk.
        for (int j = 0; d->qsid[0] && j < n && !alias; ++j) {
            const SCSI_DEV *o = devs[j];
            if (j != k && o && o->active && o->lunType == d->lunType && strcmp(o->qsid, d->qsid) == 0) alias = o;
        }
        if (alias == nullptr) {
            BVNMGR_TRACE(1, "Could not find the active path alias for inactive path device (%s), %s\n", me, d->qsid);
            continue;
        }
        char other[48];
        acsl_text(alias, other);
        BVNMGR_TRACE(3, "Active path alias for %s is found at %s, %s \n", me, other, d->qsid);
        d->sectors = alias->sectors;
        d->sectorSize = alias->sectorSize;
        d->dataStart = alias->dataStart;
        d->lastSector = alias->lastSector;
        d->master = alias->master;
        d->category = alias->category;
        d->scanMark = alias->scanMark;
        d->status = alias->status;
        d->gotCapacity = alias->gotCapacity;
        // Texts are copied only when the active record has them, so an empty one does not erase
        // what the inactive record holds. The numeric fields above are copied unconditionally.
        if (alias->guid[0]) copy_cut(d->guid, 36, alias->guid);
        if (alias->owner[0]) copy_cut(d->owner, sizeof d->owner - 1, alias->owner);
        if (alias->checksum[0]) copy_cut(d->checksum, 32, alias->checksum);
        if (alias->logicalVolume[0]) copy_cut(d->logicalVolume, 32, alias->logicalVolume);
    }
    return 0;
}

int set_system_drive_aliases(SCSI_DEV **devs, int n) {
    for (int k = 0; k < n; ++k) {
        const SCSI_DEV *s = devs[k];
        if (s == nullptr || s->category != SCSI_CATEGORY_SYSTEM || s->qsid[0] == '\0') continue;
        for (int j = 0; j < n; ++j) {
            SCSI_DEV *d = devs[j];
            if (j == k || d == nullptr || d->category != SCSI_CATEGORY_UNASSIGNED || strcmp(d->qsid, s->qsid) != 0)
                continue;
            // A record raised here may itself act as the system record later in the outer loop.
            // That changes nothing, since it shares the same qsid and so matches the same devices.
            d->category = SCSI_CATEGORY_SYSTEM;
            BVNMGR_TRACE(1,
                         "Change unassigned device (%d:%d:%d:%d) to category SYSTEM, because it is alias of system "
                         "device (%d:%d:%d:%d)",
                         d->adapter, d->channel, d->id, d->lun, s->adapter, s->channel, s->id, s->lun);
        }
    }
    return 0;
}

int read_scsi(SCSI_DEV **devs) {
    BVNMGR_TRACE(1, "[Enter] Get scsi device list.");
    int fd = openRetry(kConfNode, O_RDWR);
    if (fd < 0) {
        BVNMGR_TRACE(0, "failed to open %s", kConfNode);
        return -1;
    }
    SCSIDevices *acsl = get_acsl_list();
    if (acsl == nullptr) {
        BVNMGR_TRACE(0, "Failed to get acsl list.");
        bv_close(fd);
        return -1;
    }
    // items holds pointers, so the comparator receives pointers to pointers. Records are created
    // in the sorted order.
    if (acsl->count > 1) qsort(acsl->items, size_t(acsl->count), sizeof acsl->items[0], compare_SCSIAddress);
    UNQSIDTable *unqsid = UNQSIDGetTable(nullptr);

    int n = 0;
    for (int k = 0; k < acsl->count; ++k) {
        const SCSIAddress *a = acsl->items[k];
        if (a == nullptr) {
            BVNMGR_TRACE(0, "scsi device at %d is NULL", k);
            continue;
        }
        // Checked before a record is created, so devs never receives more than SCSI_MAX_DEVICES
        // entries; the addresses left over are not examined.
        if (n >= SCSI_MAX_DEVICES) {
            BVNMGR_TRACE(0, "Got the maximum number of physical devices supported %d", SCSI_MAX_DEVICES);
            break;
        }
        BVNMGR_TRACE(3, "examing %d:%d:%d:%d", a->adapter, a->channel, a->id, a->lun);
        SCSI_DEV *d = createSCSI_DEV(a->adapter, a->channel, a->id, a->lun);
        if (d == nullptr) {
            BVNMGR_TRACE(0, "cannot allocate memory\n");
            bv_close(fd);
            emptySCSI_DEV(devs, n);
            UNQSIDFreeTable(unqsid);
            freeSCSIDevices(acsl);
            return -2;
        }
        // The record is placed before it is examined, so a device whose attributes cannot be had
        // still appears in the result with its reason in error.
        devs[n++] = d;
        init_scsi_entry(d);
        DEVICE_ATTR reply;
        int rc = examine(d, fd, 1, unqsid, &reply);
        if (rc == STORAGE_ATTR_UNSUPPORTED)
            set_error(d, "Device not supported. BREVAN_GET_SCSI_ATTRIBUTES return = %d", rc);
        else if (rc < 0)
            set_error(d, "Fail to get storage attribute. result=%d", rc);
    }

    getPartitionInfo(devs, n);
    UNQSIDFreeTable(unqsid);
    // acsl->count rather than n sizes the statistics request, which is why the address list is
    // freed only after this call.
    after_scan(devs, n, acsl->count, fd);
    bv_close(fd);

    for (int k = 0; k < n; ++k) trace_record(1, k, devs[k]);
    trace_rejections(devs, n);
    freeSCSIDevices(acsl);
    return n;
}

int read_scsi_ex(SCSIDeviceList *list) {
    if (list == nullptr) {
        BVNMGR_TRACE(0, "Error scsiDeviceList is NULL, abort");
        return -1;
    }
    const int *r = list->range;
    if (list->procDeviceList) {
        BVNMGR_TRACE(1, "List of \"%d\" devices, force=\"%d\", skip_partition=\"%d\"", list->procDeviceList->count,
                     list->force, list->skip_partition);
    } else {
        BVNMGR_TRACE(1,
                     "Range from \"%d:%d:%d:%d\" to \"%d:%d:%d:%d\", force=\"%d\", skip_partition=\"%d\"", r[0], r[1],
                     r[2], r[3], r[4], r[5], r[6], r[7], list->force, list->skip_partition);
        list->procDeviceList = getProcDeviceListEx(list);
        if (list->procDeviceList == nullptr) return -1;
    }
    int fd = openRetry(kConfNode, O_RDWR);
    if (fd < 0) {
        BVNMGR_TRACE(0, "failed to open %s", kConfNode);
        return -1;
    }
    UNQSIDTable *unqsid = UNQSIDGetTable(nullptr);
    const ProcDeviceList *pl = list->procDeviceList;
    for (int k = 0; k < pl->count; ++k) {
        const ProcDevice *p = pl->items[k];
        if (p == nullptr) {
            BVNMGR_TRACE(0, "scsi device at %d is NULL", k);
            continue;
        }
        // list->count is not reset by this scan, so records already in the list count towards the
        // limit and also go through the label read and the passes below.
        if (list->count >= SCSI_MAX_DEVICES) {
            BVNMGR_TRACE(0, "Got the maximum number of physical devices supported %d", SCSI_MAX_DEVICES);
            break;
        }
        BVNMGR_TRACE(3, "examing %d:%d:%d:%d", p->adapter, p->channel, p->id, p->lun);
        SCSI_DEV *d = createSCSI_DEV(p->adapter, p->channel, p->id, p->lun);
        if (d == nullptr) {
            BVNMGR_TRACE(0, "cannot allocate memory\n");
            // Unlike the full scan, this leaves the records appended so far in the list, and the
            // caller still has to release them.
            bv_close(fd);
            UNQSIDFreeTable(unqsid);
            return -2;
        }
        appendSCSIDev(list, d);
        init_scsi_entry(d);
        DEVICE_ATTR reply;
        int rc = examine(d, fd, list->force ? 0 : 1, unqsid, &reply);
        if (rc < 0) {
            BVNMGR_TRACE(1, "Fail to get storage attribute for %d:%d:%d:%d, return = %d", d->adapter, d->channel,
                         d->id, d->lun, rc);
            continue;
        }
        if (d->accepted && list->skip_partition) {
            // Without a label read, the last sector follows from the capacity: 1000 sectors give
            // 999. The zero check keeps the subtraction from wrapping round. An unassigned device
            // is then looked up in the mount table.
            if (d->sectors != 0) d->lastSector = d->sectors - 1;
            if (d->category == SCSI_CATEGORY_UNASSIGNED) scsi_set_system(d);
        }
    }
    if (!list->skip_partition) getPartitionInfo(list->devs, list->count);
    UNQSIDFreeTable(unqsid);
    after_scan(list->devs, list->count, pl->count, fd);
    bv_close(fd);

    BVNMGR_TRACE(0, "{11747} Got number of devices: %d", list->count);
    for (int k = 0; k < list->count; ++k) trace_list_record(k, list->devs[k]);
    return list->count;
}

int read_some_scsi(SCSI_DEV **devs, int n) {
    BVNMGR_TRACE(1, "[Enter] Scsi device count %d.", n);
    if (devs == nullptr || n <= 0) return 0;
    int fd = openRetry(kConfNode, O_RDWR);
    if (fd < 0) {
        BVNMGR_TRACE(0, "failed to open %s", kConfNode);
        return 0;
    }
    UNQSIDTable *unqsid = UNQSIDGetTable(nullptr);
    int done = 0;
    for (int k = 0; k < n; ++k) {
        SCSI_DEV *d = devs[k];
        // A null slot ends the scan at once. Records before it have been refreshed, but the
        // queue-depth and alias passes have not run for them.
        if (d == nullptr) {
            BVNMGR_TRACE(0, "cannot allocate memory\n");
            UNQSIDFreeTable(unqsid);
            bv_close(fd);
            return -2;
        }
        ++done;
        init_scsi_entry(d);
        STORAGE_ATTR attr;
        memset(&attr, 0, sizeof attr);
        attr.host = uint8_t(d->adapter), attr.channel = uint8_t(d->channel);
        attr.id = uint8_t(d->id), attr.lun = uint8_t(d->lun);
        attr.no_force = 1;
        if (get_storage_attribute(fd, &attr) < 0) {
            BVNMGR_TRACE(1, "Fail to get storage attribute for %d:%d:%d:%d", d->adapter, d->channel, d->id, d->lun);
            continue;
        }
        // A rejected record gets no label read, but it stays in devs and still takes part in the
        // passes after the loop.
        if (set_scsi_dev_info(d, &attr, unqsid) != 0) continue;
        d->peripheralType = attr.inq[0] & 0x1F;
        set_scsi_dev_partition_info_ex(d, d->peripheralType);
        elect_master_list(devs, k);
        // The mount table is consulted last, and only for a device that is still unassigned after
        // its label was read, so a category found earlier is kept.
        if (d->category == SCSI_CATEGORY_UNASSIGNED) scsi_set_system(d);
    }
    UNQSIDFreeTable(unqsid);
    after_scan(devs, n, n, fd);
    bv_close(fd);
    for (int k = 0; k < n; ++k) {
        const SCSI_DEV *d = devs[k];
        char lt[LUN_TYPE_STR_LEN];
        BVNMGR_TRACE(1,
                     "%2d [%2d:%2d:%2d:%2d] gotStorAttr:%d, supported:%d, gotCapacity:%d, type:%17s, inquiry:%44s, "
                     "qsid:%36s, guid:%36s, cat:%d, isUNQSID:%d, master:%2d, DDS:%4d, owner:%s, queue:%2d, "
                     "lun_type:%s\n",
                     k, d->adapter, d->channel, d->id, d->lun, d->gotStorAttr, d->supported, d->gotCapacity, d->type,
                     d->inquiry, d->qsid, d->guid, d->category, d->isUNQSID, d->master, d->ddsSize, d->owner,
                     d->queueDepth, format_lun_type_str(d, lt));
    }
    BVNMGR_TRACE(1, "{11747} Got number of devices: %d", n);
    return done;
}
