/*
 * Finds out what kind of storage a SCSI path leads to and whether that path is active and
 * preferred. getDevAttribute drives the work: it has exec_mgtcmd fill a STORAGE_ATTR, classes it
 * with detect_storage_type, and then either looks for the failing part after an I/O error or picks
 * a path check by lun_type. The checks write active and preferred into the caller's DEVICE_ATTR,
 * where -1 means the state could not be read. get_vantrix_model stands apart and searches the sg
 * nodes itself.
 */
#include "scsi_devattr.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <scsi/sg.h>

#include "bvnmgr_trace.h"
#include "coreclient.h"
#include "corelink.h"
#include "kbv_node.h"
#include "scsi_exec.h"
#include "scsi_sector.h"

namespace {

// Inquiry byte 0, bits 7 to 5.
int qualifier(const STORAGE_ATTR &a) {
    return a.inq[0] >> 5;
}

// The bytes a MODE SENSE answer holds: the mode data length plus its own field, at most what came.
uint32_t mode_answer_len(const uint8_t *buf, int got, bool ten) {
    if (got <= 0) return 0;
    // The length field does not count itself: two bytes in the ten-byte form, one in the six-byte
    // form. Example: bytes 0x01 0x42 say 322 + 2 = 324, but with 320 received the result is 320.
    uint32_t said = ten ? (uint32_t(buf[0]) << 8 | buf[1]) + 2 : uint32_t(buf[0]) + 1;
    return std::min(said, uint32_t(got));
}

}  // namespace

int detect_storage_type(const STORAGE_ATTR *attr) {
    switch (attr->lun_type) {
        case 0:
        case LUN_MYLEX:
            return 1;
        case LUN_LSI:
            // The same bit that getDevAttribute reads as AVT: 4 when it is set, 2 when it is off.
            return (attr->lun_attr.lsi.rdac_option & 4) ? 4 : 2;
        case LUN_VANTRIX:
        case LUN_T300:
        case LUN_HSG80:
            return 2;
        case LUN_MSA1000:
            return 3;
        default:
            return 0;
    }
}

// Answers 1 only when the port list was read and shows the host in state 3. A failed query or an
// unlisted host gives 0, so "not known" reads as not down.
int fc_link_down_detect(int host, int configFd) {
    FCTargetPortList list{};
    int down = 0;
    if (_sm_io_fc_get_target_info(&list, configFd) == 2) {
        for (int i = 0; i < list.count; ++i) {
            if (list.ports_val[i].host != host) continue;
            if (list.ports_val[i].state == 3) {
                BVNMGR_TRACE(0, "fc adapter %d link down \n", host);
                down = 1;
            }
            // The first entry of the host decides; later ones are not looked at.
            break;
        }
    }
    // The list starts zeroed, so this frees null, which is harmless, when the query stored
    // nothing.
    free(list.ports_val);
    return down;
}

// Narrows an I/O error down to one part. Status 1 gives linkDown 1 and targetOk 0 if the fibre
// link is down, else 0 and 1; status 4 gives 0 and 1; any other gives 0 and 0. The caller names
// these adapter, target and storage.
int check_device_status(const STORAGE_ATTR *attr, int *linkDown, int *targetOk, int configFd) {
    *linkDown = 0;
    if (attr->host_status == 1) {
        *linkDown = fc_link_down_detect(attr->host, configFd);
        *targetOk = *linkDown ? 0 : 1;
    } else {
        *targetOk = attr->host_status == 4 ? 1 : 0;
    }
    BVNMGR_TRACE(1, " host_status %d id_status %d \n", *linkDown, *targetOk);
    return 0;
}

int detect_activate_path(unsigned, DEVICE_ATTR *request) {
    int a = request->adapter, c = request->channel, i = request->id, l = request->lun;
    if (request->attr.lun_type == LUN_MSA1000) {
        uint8_t sector[SECTOR_SIZE];
        int hs = 0;
        // This type is judged by really reading sector 0, where the others need only accept TEST
        // UNIT READY.
        return Read_DiskEX1(a, c, i, l, 0, sector, SECTOR_SIZE, &hs) == 0 ? 1 : 0;
    }
    return perform_testunitready(a, c, i, l) >= 0 ? 1 : 0;
}

// Returns 1 with both fields set. Otherwise both fields are -1 and the result is -1 for lack of
// memory, or whatever value of 0 or below the inquiry gave.
int get_prefer_path_vantrix(unsigned deviceHandle, DEVICE_ATTR *request) {
    uint8_t *page = static_cast<uint8_t *>(calloc(1, 128));
    if (page == nullptr) {
        BVNMGR_TRACE(0, "find_lun_table, failed to get memory\n");
        request->active = request->preferred = -1;
        return -1;
    }
    int r = perform_inquiry(deviceHandle, request->lun, 1, 0xC0, page, 128);
    if (r <= 0) {
        request->active = request->preferred = -1;
        BVNMGR_TRACE(0, "Can't get vantrix prefer path \n");
        free(page);
        return r;
    }
    BVNMGR_TRACE(1, "prefer controllor %02x current controllor %02x , assingment %02x\n", page[5], page[8],
                 page[4]);
    // The path is preferred when the preferred and the current controller are the same. The buffer
    // was zeroed, so bytes the answer did not reach compare as 0.
    request->preferred = page[5] == page[8] ? 1 : 0;
    request->active = page[4] == 2 ? 1 : 0;
    free(page);
    return 1;
}

// Fills table with one byte per LUN and sets entries to the number of LUNs the answering form
// covers: 256, 64, or 0 on failure. On failure it also sets preferred to -1; on success the caller
// sets preferred from the table.
int get_prefer_path_lsi(unsigned deviceHandle, DEVICE_ATTR *request, unsigned char table[256], int *entries) {
    if (entries) *entries = 0;
    memset(table, 0, 256);
    uint8_t *buf = static_cast<uint8_t *>(calloc(1, 512));
    if (buf == nullptr) {
        BVNMGR_TRACE(0, "find_lun_table, failed to get memory\n");
        request->preferred = -1;
        return -1;
    }
    // The ten-byte form is tried first because its table covers 256 LUNs; the six-byte form is the
    // fallback with 64.
    int r = perform_modesense10(deviceHandle, 0xAC, 1, buf, 320);
    if (r > 0) {
        uint32_t have = mode_answer_len(buf, r, true);
        // Copies no more than was received: with have = 100, 42 entries are copied and the rest
        // stay 0. A full table ends at 58 + 256 = 314, within the 320 bytes asked for.
        if (have > 58) memcpy(table, buf + 58, std::min<uint32_t>(256, have - 58));
        if (entries) *entries = 256;
        free(buf);
        return 1;
    }
    // Clears whatever the failed ten-byte attempt may have left, so it cannot be taken for table
    // data.
    memset(buf, 0, 512);
    r = perform_modesense(deviceHandle, 0xAC, buf, 128);
    if (r > 0) {
        uint32_t have = mode_answer_len(buf, r, false);
        if (have > 52) memcpy(table, buf + 52, std::min<uint32_t>(64, have - 52));
        if (entries) *entries = 64;
        free(buf);
        return 1;
    }
    BVNMGR_TRACE(0, "Can't get lun table \n");
    request->preferred = -1;
    free(buf);
    return r;
}

int getDevAttribute(int configFd, unsigned deviceHandle, DEVICE_ATTR *request, int *linkDown, int *targetOk) {
    int down = 0, target = 0;
    // Callers may pass null for either result; locals take their place so that the code below can
    // write without checks.
    if (linkDown == nullptr) linkDown = &down;
    if (targetOk == nullptr) targetOk = &target;
    int a = request->adapter, c = request->channel, i = request->id, l = request->lun;
    STORAGE_ATTR attr;
    memset(&attr, 0, sizeof attr);
    attr.sig = STORAGE_ATTR_SIG_PATH;
    attr.host = request->adapter, attr.channel = request->channel, attr.id = request->id, attr.lun = request->lun;
    attr.no_force = request->noForce;
    request->avtEnabled = 1;
    BVNMGR_TRACE(3, "getAliaseAttribute(%d-%d-%d-%d)  \n", a, c, i, l);

    int rc = exec_mgtcmd(BREVAN_GET_SCSI_ATTRIBUTES, &attr, STORAGE_ATTR_SIZE);
    if (rc < 0) {
        // Unsupported media is an expected answer, returned without a trace whether or not the
        // call itself failed.
        if (attr.result == STORAGE_ATTR_UNSUPPORTED) return STORAGE_ATTR_UNSUPPORTED;
        BVNMGR_TRACE(0,
                     "Failed to get storage attribute %d:%d:%d:%d  ret %d errno %d internal result %d, unsupport "
                     "media type\n",
                     a, c, i, l, rc, errno, attr.result);
        return rc;
    }
    if (attr.result == STORAGE_ATTR_UNSUPPORTED) return STORAGE_ATTR_UNSUPPORTED;

    // Stored before the I/O error test, so the caller also has the status fields and the storage
    // type when STORAGE_ATTR_IO_ERROR is returned.
    request->attr = attr;
    request->storageType = detect_storage_type(&attr);
    BVNMGR_TRACE(1, "storage %d:%d:%d:%d type %d \n", a, c, i, l, request->storageType);

    if (attr.result == STORAGE_ATTR_IO_ERROR) {
        check_device_status(&attr, linkDown, targetOk, configFd);
        const char *culprit = *linkDown ? "adapter" : *targetOk ? "target" : "storage";
        BVNMGR_TRACE(0,
                     "Failed to get storage attribute %d:%d:%d:%d ret %d errno %d  host %d target %d driver %d, "
                     "please check %s connection\n",
                     a, c, i, l, rc, errno, attr.host_status, attr.target_status, attr.driver_status, culprit);
        return STORAGE_ATTR_IO_ERROR;
    }

    if (attr.lun_type == LUN_LSI) {
        request->active = attr.lun_attr.lsi.lun_table[request->lun];
        unsigned char table[256];
        int entries = 0;
        // On failure the function has already set preferred to -1. After a six-byte answer entries
        // is 64, so LUN 70 also gets -1 and not a zero from the unfilled part of the table.
        if (get_prefer_path_lsi(deviceHandle, request, table, &entries) == 1)
            request->preferred = request->lun < entries ? table[request->lun] : -1;  // six-byte form: LUNs 0-63
        // avtEnabled was set to 1 at the start, so only an LSI unit without this bit ends up with
        // 0.
        if (!(attr.lun_attr.lsi.rdac_option & 4)) {
            request->avtEnabled = 0;
            BVNMGR_TRACE(1, "storage %d:%d:%d:%d AVT is off\n", a, c, i, l);
        }
    } else if (attr.lun_type == LUN_VANTRIX) {
        get_prefer_path_vantrix(deviceHandle, request);
    } else if (qualifier(attr) == 0) {
        // Only a unit with qualifier 0, meaning a device is connected at this LUN, is sent a
        // command; any other is taken as inactive.
        request->active = detect_activate_path(deviceHandle, request);
        request->preferred = 0;
    } else {
        request->active = 0;
        request->preferred = 0;
    }
    BVNMGR_TRACE(2,
                 "getAliaseAttribute(%d-%d-%d-%d) lun_type %d TotalSectors: %u, prefer path: %d ,active path: %d \n",
                 a, c, i, l, attr.lun_type, attr.totalsectors, request->preferred, request->active);
    return 0;
}

namespace {

// Step 5 of the model search: blanks at the end become NULs; NULs and control characters are passed.
void trim_model(char model[20]) {
    // Works from the end and stops at the first printable character, so blanks inside the name
    // stay: "AB 12  " becomes "AB 12".
    for (int k = 19; k >= 0; --k) {
        unsigned char ch = static_cast<unsigned char>(model[k]);
        if (ch == ' ')
            model[k] = '\0';
        else if (ch > ' ')
            break;
    }
}

}  // namespace

// Takes the model from the first sg node whose vendor is VTX. The result is 0 in every case; a
// caller tells "not found" by the text "NONE".
int get_vantrix_model(char model[20]) {
    memset(model, 0, 20);
    strcpy(model, "NONE");
    for (int n = 0; n < 300; ++n) {
        char path[32];
        snprintf(path, sizeof path, "/dev/sg%d", n);
        int fd = bv_open(path, O_RDONLY);
        // Numbers may have gaps, so a node that cannot be opened is passed over, whereas a failed
        // ioctl further down ends the search.
        if (fd < 0) continue;
        int version = 0;
        // SG_IO with sg_io_hdr_t needs version 3 of the sg driver, which reports itself as 30000
        // or more.
        if (bv_ioctl(fd, SG_GET_VERSION_NUM, &version) < 0 || version < 30000) {
            bv_close(fd);
            break;
        }
        // A standard INQUIRY; the allocation length 0xC8 is 200 and must match the size of data.
        uint8_t cdb[6] = {0x12, 0, 0, 0, 0xC8, 0}, data[200] = {}, sense[32] = {};
        sg_io_hdr_t io{};
        io.interface_id = 'S';
        io.dxfer_direction = SG_DXFER_FROM_DEV;
        io.cmd_len = sizeof cdb;
        io.cmdp = cdb;
        io.dxfer_len = sizeof data;
        io.dxferp = data;
        io.mx_sb_len = sizeof sense;
        io.sbp = sense;
        io.timeout = 20000;
        int r = bv_ioctl(fd, SG_IO, &io);
        bv_close(fd);
        if (r < 0 || (io.info & SG_INFO_CHECK)) break;
        if (memcmp(data + 8, "VTX     ", 8) != 0) continue;
        // The model text runs from 161 + byte 160 to the end of the data the unit says it returned,
        // bounded by the 200 bytes asked for and the 19 characters of the field.
        uint32_t from = 161u + data[160], end = std::min<uint32_t>(uint32_t(data[4]) + 5, sizeof data);
        // Example: byte 160 = 4 and byte 4 = 176 give from 165 and end 181, so 16 characters are
        // copied. If end is not beyond from, nothing is copied and the model is empty, not "NONE".
        // The limit of 19 keeps the last byte NUL.
        uint32_t n_copy = end > from ? std::min<uint32_t>(end - from, 19) : 0;
        memset(model, 0, 20);
        memcpy(model, data + from, n_copy);
        break;
    }
    trim_model(model);
    return 0;
}
