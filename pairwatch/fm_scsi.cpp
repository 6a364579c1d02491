/*
 * Sends SCSI commands through the Linux sg driver's write/read interface and checks whether a
 * device still answers. open_sg_device1 finds the sg node for an adapter, channel, id and lun and
 * hands its descriptor to the caller, who closes it. Exec_scsi_cmd works on such a descriptor: it
 * writes header, command and data as one block, reads the reply, repeats the command on passing
 * conditions, and returns a byte count or a negative value. IsDeviceConnectionOkayByACSL takes
 * another path, through Exec_brevan_scsi_cmd, and needs no descriptor.
 */
#include "fm_scsi.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <scsi/sg.h>

#include "bv_byteorder.h"
#include "fm_trace.h"
#include "kbv_node.h"
#include "scsi_exec.h"

namespace {

// The version-2 header, field by field.
enum SgHeaderAt {
    SG_PACK_LEN = 0,
    SG_REPLY_LEN = 4,
    SG_PACK_ID = 8,
    SG_RESULT = 12,
    SG_BITS = 16,
    SG_SENSE = 20
};
// The version-2 header has no field for the command length; this bit tells the driver that a
// command of group 6 or 7 is 12 bytes long.
constexpr uint32_t SG_TWELVE_BYTE = 1u;
constexpr int kTwelveByteCdb = 12;

struct SgBits {
    unsigned target, host, driver, other;
};
// Unpacks the flag word from the low end: 0x00020002 gives target 1 (CHECK CONDITION), host 0,
// driver 0x08 (sense present) and other 0.
SgBits bits_of(uint32_t w) {
    return {(w >> 1) & 0x1F, (w >> 6) & 0xFF, (w >> 14) & 0xFF, (w >> 22) & 0x3FF};
}

// The header carries the SCSI status shifted right by one bit, so CHECK CONDITION 0x02 appears as
// 1 and COMMAND TERMINATED 0x22 as 17.
constexpr unsigned TARGET_CHECK_CONDITION = 1;  // CHECK CONDITION as the header carries it
constexpr unsigned TARGET_COMMAND_TERMINATED = 17;
constexpr unsigned DRIVER_SENSE = 0x08;
constexpr uint8_t SENSE_FIXED_CURRENT = 0x70, SENSE_FIXED_DEFERRED = 0x71;
constexpr uint8_t KEY_NOT_READY = 2, KEY_UNIT_ATTENTION = 6;
constexpr uint8_t ASC_NOT_READY = 0x04, ASCQ_BECOMING_READY = 0x01;

// The pass-through answers -5 when the device answered with sense (CHECK CONDITION) and reports the
// host status, not the SCSI status; the device answered usably with GOOD, CHECK CONDITION or BUSY.
constexpr int PASSTHROUGH_SENSE_ANSWERED = -5;
constexpr int SCSI_GOOD = 0, SCSI_CHECK_CONDITION = 2, SCSI_BUSY = 8;
constexpr int kUsableStatus[] = {SCSI_GOOD, SCSI_CHECK_CONDITION, SCSI_BUSY};
constexpr int HOST_OK = 0;

struct Sense {
    uint8_t key, asc, ascq;
    uint32_t info;
    bool fixed;
};
Sense sense_of(const uint8_t *s) {
    // The top bit of byte 0 only says whether the information field is valid, so it is masked off:
    // 0xF0 counts as 0x70. The key, ASC and ASCQ positions used here hold for the fixed format,
    // which is why callers can look at `fixed`.
    uint8_t rc = s[0] & 0x7F;
    return {uint8_t(s[2] & 0x0F), s[12], s[13], load_be32(s + 3),
            rc == SENSE_FIXED_CURRENT || rc == SENSE_FIXED_DEFERRED};
}

// True for conditions that pass by themselves: unit attention (key 6), or not ready while becoming
// ready (2/04/01). Not ready for another reason, such as 2/3A with no medium, is not repeated.
bool resend_worthy(const SgBits &b, const Sense &s) {
    bool check = b.target == TARGET_CHECK_CONDITION || b.target == TARGET_COMMAND_TERMINATED ||
                 (b.driver & DRIVER_SENSE);
    return check && s.fixed &&
           (s.key == KEY_UNIT_ATTENTION ||
            (s.key == KEY_NOT_READY && s.asc == ASC_NOT_READY && s.ascq == ASCQ_BECOMING_READY));
}

void print_sense(const uint8_t *s, int n) {
    Sense k = sense_of(s);
    fprintf(
        stderr,
        "Exec_scsi_cmd(): (SenseKey %02xH ASC %02xH ASCQ %02xH Info %02x%02x%02x%02xH(%d))\nSense Buffer - ",
        k.key, k.asc, k.ascq, s[3], s[4], s[5], s[6], int(k.info));
    for (int i = 0; i < n; i++) {
        if (i > 0 && i % 16 == 0) fprintf(stderr, "\n%04xH - ", i);
        fprintf(stderr, "%02x ", s[i]);
    }
    fprintf(stderr, "\n");
}

}  // namespace

int IsDeviceConnectionOkayByACSL(int adapter, int channel, int id, int lun) {
    fm_dtrace("Inside IsDeviceConnectionOkayByACSL(int adapter=%d, int channel=%d, int id=%d, int lun=%d)",
              adapter, channel, id, lun);
    // Six zero bytes are TEST UNIT READY, which moves no data, so the probe passes no buffers.
    const uint8_t tur[6] = {};
    int host = 0;
    int rc = Exec_brevan_scsi_cmd(adapter, channel, id, lun, sizeof tur, tur, 0, nullptr, 0, nullptr, 0,
                                  nullptr, 0, 0, &host);
    // A device that answers with sense is still connected: rc -5 with host status 0 gives 1. Any
    // nonzero host status gives 0, even when rc is 0.
    int status = rc >= 0 ? SCSI_GOOD : rc == PASSTHROUGH_SENSE_ANSWERED ? SCSI_CHECK_CONDITION : -1;
    bool usable = false;
    for (int ok : kUsableStatus) usable |= host == HOST_OK && status == ok;
    if (usable) {
        myprinttrace("Inside Return Okay from IsDeviceConnectionOkayByACSL, result=1");
        return 1;
    }
    fprintf(stderr, "IsDeviceConnectionOkayByACSL() %d-%d-%d-%d(%s) %d %d\n", adapter, channel, id, lun, "",
            rc, host);
    fm_dtrace("IsDeviceConnectionOkayByACSL() %d-%d-%d-%d(%s) %d %d\n", adapter, channel, id, lun, "", rc,
              host);
    myprinttrace("Inside Return Failed from IsDeviceConnectionOkayByACSL, result=0");
    return 0;
}

// Returns an open descriptor that the caller must close, or -1 with name left empty. A non-null
// name needs room for FM_SG_NAME_CHARS bytes.
int open_sg_device1(int adapter, int channel, int id, int lun, char *name) {
    if (name) name[0] = '\0';
    for (int n = 0; n < FM_SG_NODES; n++) {
        char path[FM_SG_NAME_CHARS];
        snprintf(path, sizeof path, "/dev/sg%d", n);
        int fd = bv_open(path, O_RDWR | O_CLOEXEC);
        // Node numbers can have gaps, so a node that does not open is skipped and the search goes
        // on.
        if (fd < 0) continue;
        // The sg node's own address request: the stand-in's generic nodes answer no SCSI-layer IDLUN.
        sg_scsi_id sid{};
        // The ioctl comes first in the condition, so the address is compared only when the driver
        // has filled it in.
        bool match = bv_ioctl(fd, SG_GET_SCSI_ID, &sid) == 0 && sid.host_no == adapter &&
                     sid.channel == channel && sid.scsi_id == id && sid.lun == lun;
        if (match) {
            if (name) snprintf(name, FM_SG_NAME_CHARS, "%s", path);
            return fd;
        }
        bv_close(fd);
    }
    return -1;
}

// Returns the number of data bytes received, at most receiveLength, or a negative value on
// failure. hostStatus stays 0 until a reply is read, so a failed write also leaves 0 there and the
// return value has to be checked first.
int Exec_scsi_cmd(int fd, int commandLength, const uint8_t *command, int sendLength, const uint8_t *sendData,
                  int receiveLength, uint8_t *receiveBuffer, int senseLength, uint8_t *senseBuffer,
                  int packId, int quiet, int *hostStatus) {
    if (hostStatus) *hostStatus = 0;
    if (commandLength <= 0 || command == nullptr || sendLength < 0 || receiveLength < 0) return -1;
    // Added up as long, so that on 64-bit Linux large int lengths cannot wrap round and slip under
    // the limit below.
    long reqLen = long(FM_SG_HEADER_BYTES) + commandLength + sendLength;
    long repLen = long(FM_SG_HEADER_BYTES) + receiveLength;
    if (reqLen > FM_SG_MAX_TRANSFER || repLen > FM_SG_MAX_TRANSFER) {
        if (!quiet) fprintf(stderr, "Exec_scsi_cmd():  too big a transfer\n");
        return -1;
    }
    uint8_t *req = static_cast<uint8_t *>(calloc(size_t(reqLen), 1));
    uint8_t *rep = static_cast<uint8_t *>(calloc(size_t(repLen), 1));
    if (req == nullptr || rep == nullptr) {
        free(req);
        free(rep);
        fprintf(stderr, "Exec_scsi_cmd():  can't get memory\n");
        return -12;
    }
    int result = -1;
    ssize_t got = 0;
    // The first send is not counted as a repeat, so a command goes out at most FM_SG_MAX_RESENDS +
    // 1 times. A condition that is still there after that falls through to the error handling
    // below.
    for (int sends = 0;; sends++) {
        memset(req, 0, size_t(reqLen));
        store_le32(req + SG_PACK_LEN, uint32_t(reqLen));
        store_le32(req + SG_REPLY_LEN, uint32_t(repLen));
        store_le32(req + SG_PACK_ID, uint32_t(packId));
        store_le32(req + SG_BITS, commandLength == kTwelveByteCdb ? SG_TWELVE_BYTE : 0);
        memcpy(req + FM_SG_HEADER_BYTES, command, size_t(commandLength));
        // With a sendLength but no sendData, the data part goes out as the zeros set above.
        if (sendLength && sendData)
            memcpy(req + FM_SG_HEADER_BYTES + commandLength, sendData, size_t(sendLength));

        ssize_t w = bv_write(fd, req, size_t(reqLen));
        if (w < 0) {
            // errno is saved at once because the output call may change it.
            int e = errno;
            fprintf(stderr, "Exec_scsi_cmd():  write returned %s (%d)\n", strerror(e), int(w));
            result = int(w);
            goto out;
        }
        if (w != reqLen) {
            if (!quiet) {
                fprintf(stderr, "Exec_scsi_cmd():  Return from write is %d (not %u)\n", int(w),
                        unsigned(reqLen));
                fprintf(stderr,
                        "Exec_scsi_cmd(): replylen %d result %d target_status %xH host_status %xH "
                        "driver_status %xH "
                        "other_flags %xH\n",
                        int(repLen), 0, 0u, 0u, 0u, 0u);
            }
            result = -1;
            goto out;
        }
        got = bv_read(fd, rep, size_t(repLen));
        if (got < 0) {
            int e = errno;
            fprintf(stderr, "Exec_scsi_cmd():  read returned %s (%d)\n", strerror(e), int(got));
            result = int(got);
            goto out;
        }
        if (got < FM_SG_HEADER_BYTES) {
            result = -1;
            goto out;
        }
        SgBits b = bits_of(load_le32(rep + SG_BITS));
        if (hostStatus) *hostStatus = int(b.host);
        if (sends < FM_SG_MAX_RESENDS && resend_worthy(b, sense_of(rep + SG_SENSE))) continue;
        break;
    }
    {
        // The braces around this part end the scope of its variables before the out label; without
        // them the earlier gotos would jump past their initialisation, which C++ does not allow.
        int32_t res = int32_t(load_le32(rep + SG_RESULT));
        SgBits b = bits_of(load_le32(rep + SG_BITS));
        const uint8_t *s = rep + SG_SENSE;
        if (res != 0 || s[0] != 0) {
            if (!quiet)
                fprintf(stderr,
                        "reply(%d)(%d) target_status %xH host_status %xH driver_status %xH other_flags %xH\n",
                        int(got), res, b.target, b.host, b.driver, b.other);
            bool check = b.target == TARGET_CHECK_CONDITION || b.target == TARGET_COMMAND_TERMINATED;
            if (!check && !(b.driver & DRIVER_SENSE)) {
                // A failure without sense clears the caller's buffer, so that sense from an
                // earlier command is not read as belonging to this one.
                if (senseBuffer && senseLength > 0) memset(senseBuffer, 0, size_t(senseLength));
                goto out;
            }
            int n = senseLength < FM_SG_SENSE_BYTES ? senseLength : FM_SG_SENSE_BYTES;
            if (senseBuffer && n > 0) memcpy(senseBuffer, s, size_t(n));
            if (!quiet) print_sense(s, FM_SG_SENSE_BYTES);
            Sense k = sense_of(s);
            // Sense with key, ASC, ASCQ and information all zero reports no error, so the data is
            // still delivered; anything else leaves result at -1.
            if (k.key || k.asc || k.ascq || k.info) goto out;
        }
        // The reply length counts the header, so it is taken off first; the cap keeps the copy
        // inside the caller's buffer.
        int data = int(got) - FM_SG_HEADER_BYTES;
        if (data > receiveLength) data = receiveLength;
        if (data > 0 && receiveBuffer) memcpy(receiveBuffer, rep + FM_SG_HEADER_BYTES, size_t(data));
        result = data;
    }
out:
    free(req);
    free(rep);
    return result;
}
