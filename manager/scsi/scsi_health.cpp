// Health checks of the configured disks, and Vantrix array ownership.
#include "scsi_health.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bv_sysroot.h"
#include "bvnmgr_trace.h"
#include "bvpart.h"
#include "label_util.h"
#include "qlnxml.h"
#include "scsi_exec.h"

namespace {

// The host statuses of a command that reached the disk: no error, bus busy, reset.
bool healthy_host(int host) {
    // Any other host status fails the disk; 7, for example, makes the check answer 0.
    return host == 0 || host == 2 || host == 8;
}

// This server's stored configuration file.
std::string conf_file() {
    char dir[512];
    // Null asks for this server's own directory. The fixed path below is used only when that
    // lookup answers 0.
    if (XMLGetConfPathByIP(nullptr, dir, sizeof dir)) return std::string(dir) + "/brevan.conf";
    return bv_path("/usr/local/brevan/etc/brevan.conf");
}

// 1 when every category-1 device of the configuration is healthy or the configuration cannot be read
// (the line on standard error names fn); 0 at the first unhealthy one, its address then in acsl.
int check_all(const char *fn, char *acsl) {
    // Kept in a variable because the message on failure names the same path that was tried.
    std::string path = conf_file();
    Tessel *t = readTessel(path.c_str());
    if (t == nullptr) {
        fprintf(stderr, "%s fail to parse %s (assume everything are okay)\n", fn, path.c_str());
        return 1;
    }
    // Healthy until a device proves otherwise, so a null iterator or a list without category-1
    // devices also answers 1.
    int result = 1;
    XMLPDevIterator *it = XMLGetPhysicalDevIterator(t, XML_PDEV_MASK_ALL);
    for (int i = 0; it && i < it->count; ++i) {
        const PhysicalDev *d = it->entries[i];
        if (d == nullptr || d->category != 1) continue;
        // Only 0 stops the loop. A device whose GUID nobody answers comes back as 1 and the search
        // goes on.
        if (IsDeviceConnectionOkay(d) == 0) {
            // Formatted here because d must not be used once the iterator and the configuration
            // are released below. Four ints of up to 11 characters, three dashes and the
            // terminator need 48 bytes, so 64 are enough.
            if (acsl) snprintf(acsl, 64, "%d-%d-%d-%d", d->adapter, d->channel, d->id, d->lun);
            result = 0;
            break;
        }
    }
    free(it);
    freeTessel(t);
    return result;
}

// MODE SELECT(6) of the ownership page for lun, through run(cdb, list, sense); the sense's key, ASC
// and ASCQ in key.
template <class Run>
void take_ownership(int lun, Run run, uint8_t key[3]) {
    // Byte 4 is the parameter list length and must stay equal to the size of list, 16.
    const uint8_t cdb[6] = {0x15, 0, 0, 0, 16, 0};
    // The 8 in byte 3 is the block descriptor's length, which puts the page at byte 12. Bytes 9 to
    // 11 are the block length, 000200h = 512. The cast keeps only the low eight bits of lun.
    const uint8_t list[16] = {0, 0, 0, 8, 0, 0, 0, 0, 0, 0x00, 0x02, 0x00, 0x22, 2, 0x01, uint8_t(lun)};
    // Zeroed first, so a command that returns no sense is traced as 00 00 00.
    uint8_t sense[18] = {};
    run(cdb, list, sense);
    // Positions of fixed-format sense: the key is the low half of byte 2, the additional code and
    // its qualifier are bytes 12 and 13.
    key[0] = sense[2] & 0x0F;
    key[1] = sense[12];
    key[2] = sense[13];
}

}  // namespace

int IsDeviceConnectionOkayByGUID(const char *guid) {
    BVNMGR_TRACE(1, "IsDeviceConnectionOkayByGUID(%s)", guid ? guid : "");
    if (guid == nullptr) return BVPART_NOT_FOUND;
    uint8_t g[16];
    GUIDmemcpyHex(g, guid, 16);
    // Finding the device first keeps two answers apart: no device for the GUID, and a device that
    // fails the command after it.
    if (open_sg_device_guid(g, nullptr) != 0) {
        BVNMGR_TRACE(1, "device not found(%s)", guid);
        return BVPART_NOT_FOUND;
    }
    const uint8_t tur[6] = {};
    int host = 0, target = 0;
    int r =
        zavivu_scsi_cmd_ex_guid(g, sizeof tur, tur, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, &host, &target);
    // Both tests are needed: r covers sense and executor errors, host covers the transport. TEST
    // UNIT READY moves no data, so a good r is 0.
    if (r >= 0 && healthy_host(host)) {
        BVNMGR_TRACE(3, "%s return ok\n", guid);
        return 1;
    }
    BVNMGR_TRACE(3, "IsDeviceConnectionOkayByGUID() %s %d %d result =0\n", guid, r, host);
    return 0;
}

int IsDeviceConnectionOkay(const PhysicalDev *device) {
    const char *guid = device ? device->guid : nullptr;
    BVNMGR_TRACE(3, "Inside IsDeviceConnectionOkayByGUID(%s)", guid ? guid : "");
    // Compared with 0 and not with 1, so BVPART_NOT_FOUND counts as connected. A null device takes
    // the same way through its null GUID.
    if (IsDeviceConnectionOkayByGUID(guid) == 0) {
        BVNMGR_TRACE(3, "return failed from IsDeviceConnectionOkay(PhysicalDev* pDevice) , result=0");
        return 0;
    }
    BVNMGR_TRACE(3, "return okay from IsDeviceConnectionOkay(PhysicalDev* pDevice) , result=1");
    return 1;
}

int IsAllBrevanPhyDevOkay() {
    BVNMGR_TRACE(3, "Inside IsAllBrevanPhyDevOkay()");
    int r = check_all("IsAllBrevanPhyDevOkay()", nullptr);
    BVNMGR_TRACE(3, "Return from IsAllBrevanPhyDevOkay() ,result=%d", r);
    return r;
}

int IsAllBrevanPhyDevOkayEx(char *acsl) {
    // Emptied before the check, because check_all writes an address only when it finds an
    // unhealthy device.
    if (acsl) acsl[0] = '\0';
    BVNMGR_TRACE(3, "Inside IsAllBrevanPhyDevOkayEx(char *szACSL)");
    // Passes the name of the plain form on purpose: the line on standard error is the same for
    // both functions.
    int r = check_all("IsAllBrevanPhyDevOkay()", acsl);
    BVNMGR_TRACE(3, "Return from IsAllBrevanPhyDevOkayEx(char *szACSL) ,result=%d", r);
    return r;
}

int VantrixTakeOwnership(int adapter, int channel, int id, int lun) {
    // The handle is for LUN 0 whatever lun is; the LUN to move travels only inside the mode page.
    uint32_t h = open_sg_deviceX(adapter, channel, id, 0, nullptr);
    if (h == BV_NO_DEVICE) {
        BVNMGR_TRACE(0, "INFO: VantrixTakeOwnership() device (%d %d %d %d) not found", adapter, channel, id,
                     0);
        return BVPART_NOT_FOUND;
    }
    uint8_t k[3];
    take_ownership(
        lun,
        [&](const uint8_t *cdb, const uint8_t *list, uint8_t *sense) {
            // The result is dropped, and only the sense reaches the trace. The list is data-out,
            // so there is no data-in buffer.
            zavivu_scsi_cmd_ex(h, 6, cdb, 16, list, 0, nullptr, 18, sense, 0, 0, nullptr, nullptr);
        },
        k);
    BVNMGR_TRACE(1, "INFO: VantrixTakeOwnership(%d %d %d %d) success (%02x %02x %02x)", adapter, channel, id,
                 lun, k[0], k[1], k[2]);
    return 0;
}

int ConsoleVantrixTakeOwnershipGUID(const char *guid, int lun) {
    BVNMGR_TRACE(2, "INFO: ConsoleVantrixTakeOwnershipGUID() (%s)\n", guid ? guid : "");
    if (guid == nullptr) return BVPART_NOT_FOUND;
    uint8_t g[16];
    GUIDmemcpyHex(g, guid, 16);
    // Unlike the address form, this one sends to the very device that carries the GUID, not to LUN
    // 0 of its target.
    if (open_sg_device_guid(g, nullptr) != 0) {
        BVNMGR_TRACE(1, "INFO: ConsoleVantrixTakeOwnershipGUID() device (%s) not found", guid);
        return BVPART_NOT_FOUND;
    }
    uint8_t k[3];
    // The same page as in the address form; only the way of sending differs, so a change to the
    // list affects both.
    take_ownership(
        lun,
        [&](const uint8_t *cdb, const uint8_t *list, uint8_t *sense) {
            zavivu_scsi_cmd_ex_guid(g, 6, cdb, 16, list, 0, nullptr, 18, sense, 0, 0, nullptr, nullptr);
        },
        k);
    BVNMGR_TRACE(1, "INFO: ConsoleVantrixTakeOwnershipGUID(%s) success (%02x %02x %02x)", guid, k[0], k[1],
                 k[2]);
    return 0;
}
