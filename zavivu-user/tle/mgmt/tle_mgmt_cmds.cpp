// Model-list commands.
#include "tle_mgmt_cmds.h"

#include <cstdlib>
#include <cstring>

#include "tle_create.h"
#include "tle_devlist.h"
#include "tle_drive.h"
#include "tle_log.h"
#include "tle_objstore.h"
#include "tle_rebuild.h"
#include "tle_repattach.h"
#include "tle_setup.h"
#include "tle_status.h"
#include "tle_vault.h"

namespace {

// Both model arrays get this many entries, however few are asked for. The range check for
// libraries and the clamp for drives keep the fill loops inside them.
constexpr int kMaxModels = 32;

}  // namespace

uint32_t M_SendDevSupportFile(S_DEVSUPPORT_FILE *p) {
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: SendDevSuppFile: FileSize %d", p->iFileSize);
    // A size of zero with a buffer passes this test, so an empty file is left for
    // DevSendDevSupportFile to judge.
    if (!p->Buff || p->iFileSize < 0) return TLE_ST_INVALID;
    return DevSendDevSupportFile(p->iFileSize, p->Buff);
}

uint32_t M_GetNoPreconfiguredLibs(S_GET_NOPRECONFIGURED_LIBS *p) {
    p->iNoLibs = int32_t(GetNoOfSupportedLibs());
    return 0;
}

uint32_t M_GetNoPreConfiguredDrives(S_GET_NOPRECONFIGURED_DRIVES *p) {
    p->iNoDrives = int32_t(GetNoOfSupportedDrives());
    return 0;
}

uint32_t M_GetPreconfigLibInfo(S_GETPRECONFIG_LIB_INFO *p) {
    // Cleared before the first check, so that a refused or failed command leaves no old pointer in
    // the record for the caller to use or free.
    p->pLibInfo = nullptr;
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: GetPreConfigLibInfo: StartLibNo %d EndLibNo %d", p->iStartLibNo,
                p->iEndLibNo);
    // Both ends are inclusive, so equal numbers ask for one model. A range of 0 to 31 makes 32
    // entries and passes the next check too; 0 to 32 makes 33 and is refused there.
    if (p->iEndLibNo < 0 || p->iEndLibNo < p->iStartLibNo) return TLE_ST_INVALID;
    // The array holds 32 models: a longer range, or one from a negative number, would overrun it.
    if (p->iStartLibNo < 0 || int64_t(p->iEndLibNo) - p->iStartLibNo + 1 > kMaxModels) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: GetPreConfigLibInfo range %d-%d too large", p->iStartLibNo,
                    p->iEndLibNo);
        return TLE_ST_INVALID;
    }
    auto *a = static_cast<PRECONFIG_LIB_INFO *>(calloc(kMaxModels, sizeof(PRECONFIG_LIB_INFO)));
    if (!a) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Unable to malloc Lib");
        return TLE_ST_NO_MEMORY;
    }
    // n is the model's number and i its place in the array: a range of 5 to 7 fills a[0] to a[2],
    // and the zeroed entries after them stay unused.
    for (int n = p->iStartLibNo, i = 0; n <= p->iEndLibNo; ++n, ++i) {
        if (uint32_t st = GetPreConfigLibInfo(uint32_t(n), &a[i])) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: GetPreConfigLibInfo %d Error %d", n, int(st));
            free(a);
            return st;
        }
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: PreConfigLibInfo [%s] [%s] %d", a[i].sVendorID, a[i].sProductID,
                    a[i].iLibType);
    }
    // Handed over only once the whole range is filled. From here the array belongs to whoever
    // reads the record, and it must not be freed here.
    p->pLibInfo = a;
    return 0;
}

uint32_t M_GetPreconfigDriveInfo(S_GETPRECONFIG_DRIVE_INFO *p) {
    p->pDriveInfo = nullptr;
    p->iReturned = 0;
    auto *a = static_cast<PRECONFIG_DRIVE_INFO *>(calloc(kMaxModels, sizeof(PRECONFIG_DRIVE_INFO)));
    if (!a) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: GetPreConfigDriveInfo : Malloc %d failed\n",
                    int(kMaxModels * sizeof(PRECONFIG_DRIVE_INFO)));
        return TLE_ST_NO_MEMORY;
    }
    // Unlike the library range, too large a request is cut, not refused: 40 becomes 32, and
    // iReturned tells the caller so. Zero or a negative count skips the loop and succeeds with
    // iReturned 0 and a zeroed array.
    int n = p->iRequested < kMaxModels ? p->iRequested : kMaxModels;
    int i = 0;
    for (; i < n; ++i) {
        // The lookup takes an unsigned number, so a negative entry would turn into a huge one. One
        // bad entry fails the whole request.
        if (p->iDriveList[i] < 0) {
            free(a);
            return TLE_ST_INVALID;
        }
        if (uint32_t st = GetPreConfigDriveInfo(uint32_t(p->iDriveList[i]), &a[i])) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: GetPreConfigDriveInfo %d failed  %d", p->iDriveList[i],
                        int(st));
            free(a);
            return st;
        }
    }
    p->iReturned = i;
    p->pDriveInfo = a;
    return 0;
}

uint32_t M_GetDrivesSupportedByLib(S_GET_DRIVES_SUPPORTED_BY_LIB *p) {
    int count = 0;
    // Filled locally and copied only on success, so a failed lookup leaves the caller's record as
    // it was.
    int types[TLE_DEVLIST_MAX_COMP] = {};
    uint32_t st = GetDrivesSupportedByLib(p->iLibNo, &count, types);
    if (st == 0) {
        p->iNoDrivesSupported = count;
        memcpy(p->iDrivesSupported, types, sizeof types);
    }
    return st;
}
