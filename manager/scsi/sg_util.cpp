// Generic SCSI device helpers.
#include "sg_util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <scsi/sg.h>

#include "bv_byteorder.h"
#include "bvnmgr_trace.h"
#include "kbv_node.h"
#include "scsi_exec.h"

namespace {

// Sends a few basic SCSI commands to a generic device and reduces their outcome to small return
// codes. The sg_ forms pass through with_path, which opens the device, runs the matching _sg_ form
// and closes it; that form traces a failure and answers -2. Below them testformedium, inquiry and
// read_capacity issue the commands through run_scsi_cmd, while the address comes from an ioctl.
// This check wants sense key 2, code 3Ah and qualifier 0 in fixed-format sense data, which
// testformedium and read_capacity count as success.
bool medium_missing(const uint8_t *sense) {
    return (sense[2] & 0x0F) == 2 && sense[12] == 0x3A && sense[13] == 0;
}

// Opens path, runs the helper, closes: -1 when the path cannot be opened.
template <class F>
int with_path(const char *path, F helper) {
    // A null path is never opened and takes the same -1 exit as a failed open.
    int fd = path ? bv_open(path, O_RDWR) : -1;
    if (fd < 0) {
        BVNMGR_TRACE(0, "cannot open %s\n", path ? path : "(null)");
        return -1;
    }
    // The helper's result is passed on unchanged after the close, so -1 from here means the open
    // failed and -2 that the helper did.
    int r = helper(fd);
    bv_close(fd);
    return r;
}

}  // namespace

int _sg_get_acsl_type(int *host, int *channel, int *id, int *lun, int *type, const char *, int fd) {
    sg_scsi_id sid;
    memset(&sid, 0, sizeof sid);
    if (bv_ioctl(fd, SG_GET_SCSI_ID, &sid) < 0) {
        BVNMGR_TRACE(0, "ioctl errno = %d", errno);
        // ENOENT is 2 on Linux, so this equals the -2 of the other _sg_ forms. The outputs are
        // left untouched.
        return -ENOENT;
    }
    // Each output may be null when the caller does not need it.
    if (host) *host = sid.host_no;
    if (channel) *channel = sid.channel;
    if (id) *id = sid.scsi_id;
    if (lun) *lun = sid.lun;
    if (type) *type = sid.scsi_type;
    return 0;
}

int sg_get_acsl_type(int *host, int *channel, int *id, int *lun, int *type, const char *path) {
    return with_path(path, [&](int fd) { return _sg_get_acsl_type(host, channel, id, lun, type, path, fd); });
}

int testformedium(int fd) {
    const uint8_t tur[6] = {};
    // Zeroed so that a command failing without sense data shows key 0, which medium_missing does
    // not match, and ends in -1.
    uint8_t sense[18] = {};
    if (run_scsi_cmd(fd, tur, 6, nullptr, 0, nullptr, 0, sense, sizeof sense) == 0) return 0;
    BVNMGR_TRACE(0, "ERROR: TEST_UNIT failed\n");
    if (medium_missing(sense)) {
        BVNMGR_TRACE(0, "ERROR: TEST_UNIT failed (indicates medium not present)\n");
        return 0;
    }
    return -1;
}

int _sg_test_medium(const char *name, int fd) {
    if (testformedium(fd) == 0) return 0;
    BVNMGR_TRACE(0, "cannot test unit ready (%s)\n", name ? name : "");
    return -2;
}

int sg_test_medium(const char *path) {
    return with_path(path, [&](int fd) { return _sg_test_medium(path, fd); });
}

int inquiry(int fd, SGInquiryRecord *rec) {
    if (rec == nullptr) return -1;
    // Byte 4 is the allocation length and must stay equal to the size of rec->inquiry, 96.
    const uint8_t cdb[6] = {0x12, 0, 0, 0, 96, 0};
    if (run_scsi_cmd(fd, cdb, 6, nullptr, 0, rec->inquiry, sizeof rec->inquiry, nullptr, 0) == 0) return 0;
    BVNMGR_TRACE(0, "ERROR: Inquiry failed\n");
    return -1;
}

int _sg_get_inquiry(SGInquiryRecord *rec, const char *name, int fd) {
    if (inquiry(fd, rec) == 0) return 0;
    BVNMGR_TRACE(0, "cannot get inquiry %s\n", name ? name : "");
    return -2;
}

int sg_get_inquiry(SGInquiryRecord *rec, const char *path) {
    return with_path(path, [&](int fd) { return _sg_get_inquiry(rec, path, fd); });
}

int read_capacity(int fd, uint32_t *count, uint32_t *size) {
    // Both outputs are cleared before the command, so a failure leaves zeros and no stale values.
    if (count == nullptr || size == nullptr) return -1;
    *count = *size = 0;
    const uint8_t cdb[10] = {0x25};
    uint8_t cap[8] = {}, sense[18] = {};
    // The device returns its last block address, not a count: 00 00 07 FF is 2047 and gives 2048
    // blocks.
    if (run_scsi_cmd(fd, cdb, 10, nullptr, 0, cap, sizeof cap, sense, sizeof sense) == 0) {
        *count = load_be32(cap) + 1;
        *size = load_be32(cap + 4);
        return 0;
    }
    BVNMGR_TRACE(0, "ERROR: Read SCSI capacity failed\n");
    // Success here comes with count and size still 0, so callers must test for 0 before they
    // divide by the size.
    if (medium_missing(sense)) {
        BVNMGR_TRACE(0, "ERROR: READ_CAPACITY failed (indicates medium not present)\n");
        return 0;
    }
    return -1;
}

int _sg_get_capacity(uint32_t *count, uint32_t *size, const char *name, int fd) {
    if (read_capacity(fd, count, size) == 0) return 0;
    BVNMGR_TRACE(0, "cannot read capacity (%s)\n", name ? name : "");
    return -2;
}

int sg_get_capacity(uint32_t *count, uint32_t *size, const char *path) {
    return with_path(path, [&](int fd) { return _sg_get_capacity(count, size, path, fd); });
}
