#include "tle_phys_scsi.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "kbv_abi.h"
#include "siodatalist.h"
#include "tle_blockio.h"
#include "tle_log.h"
#include "tle_phys.h"
#include "tle_records.h"

namespace {

// Holds the library's command lock for the command, when a library is given.
struct LibLock {
    LHANDLE lib;
    explicit LibLock(LHANDLE l) : lib(l) {
        if (lib) pthread_mutex_lock(&lib->Access);
    }
    ~LibLock() {
        if (lib) pthread_mutex_unlock(&lib->Access);
    }
    LibLock(const LibLock &) = delete;
    LibLock &operator=(const LibLock &) = delete;
};

// One command submitted and waited for; r holds its completion.
struct Issue {
    brevan_bufferdesc d{};
    SIODATALIST *sg = nullptr;
    zavivu_io_result r;
    Issue() {
        memset(&r, 0, sizeof r);
        cvsem_init(&r.sem);
    }
    ~Issue() {
        cvsem_destroy(&r.sem);
        if (sg) SIODATALIST_Destroy(sg);
    }
    Issue(const Issue &) = delete;
    Issue &operator=(const Issue &) = delete;

    // The request's buffer as a descriptor of the caller's memory: flat, or a list built over its
    // entries. 12 when that list cannot be built.
    uint32_t describe(const TLE_REQUEST *pReq, bool datain, uint32_t bufsrc) {
        d.is_datain = datain ? 1 : 0;
        d.bufsrc = bufsrc;
        d.is_user_buf = 1;
        if (pReq->uiUseSG == 0) {
            d.buftype = BV_BUF_FLAT;
            d.bufptr = pReq->DataPtr;
            d.buflen = pReq->DataPtr ? pReq->uiDataLen : 0;
            return 0;
        }
        sg = SIODATALIST_Create();
        if (!sg) return 12;
        auto *e = static_cast<scatterlist *>(pReq->DataPtr);
        for (uint32_t i = 0; i < pReq->uiUseSG; ++i)
            if (SIODATALIST_AppendSegment(sg, e[i].address, e[i].length, 0) != 0) return 12;
        d.buftype = BV_BUF_SIOLIST;
        d.bufptr = sg;
        d.buflen = sg->nTotSize;
        return 0;
    }

    // 0 with r filled, or the submit's status.
    int run(int hAttach, const TLE_REQUEST *pReq, const uint8_t *key, uint32_t keylen) {
        cvsem_lock(&r.sem);
        int st = TLEGetScsiExec()(hAttach, pReq->CDBLen, pReq->CDB, &d, TLECallBack, &r, key, keylen);
        if (st != 0) {
            cvsem_unlock(&r.sem);
            return st;
        }
        cvsem_wait(&r.sem);
        return 0;
    }
};

bool valid(const TLE_REQUEST *pReq, const char *who) {
    if (pReq && pReq->CDB && pReq->pSenseData) return true;
    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: %s: Invalid request, no CDB or sense buffer", who);
    return false;
}

void clear_sense(TLE_REQUEST *pReq) {
    if (pReq->pSenseData[0] == 0) return;
    TLEDebugMsg(__FILE__, __LINE__, "Clearing existing sense condition on device %d", int(pReq->VID));
    memset(pReq->pSenseData, 0, pReq->uiSenseDataLen);
}

// Copies the command's sense into the request; its length, 0 when none came back.
uint32_t take_sense(TLE_REQUEST *pReq, const zavivu_io_result &r) {
    if (!r.sense_valid) return 0;
    uint32_t n = pReq->uiSenseDataLen < TLE_PASS_SENSE_MAX ? pReq->uiSenseDataLen : TLE_PASS_SENSE_MAX;
    memcpy(pReq->pSenseData, r.sense_data, n);
    pReq->uiSenseDataLen = n;
    return n;
}

}  // namespace

uint32_t P_SCSIPassthrough(int hAttach, TLE_REQUEST *pReq, LHANDLE pLib) {
    if (!valid(pReq, "P_SCSIPassthrough")) return 103;
    clear_sense(pReq);
    LibLock lock(pLib);
    Issue io;
    if (uint32_t st = io.describe(pReq, !pReq->isDataOut, 0)) return st;
    if (int st = io.run(hAttach, pReq, nullptr, 0)) {
        TLEDebugMsg(__FILE__, __LINE__, "P_SCSIPassthrough: brevan_vdev_scsiexec command failed %d", st);
        return uint32_t(st);
    }
    if (uint32_t n = take_sense(pReq, io.r)) {
        pReq->uiDataLen = io.r.actual_length;
        TLEHexDump("P_SCSIPassthrough sense: ", io.r.sense_data, int(n));
    }
    return io.r.err;
}

uint32_t P_StubIO_SCSIPassthrough(int hAttach, TLE_REQUEST *pReq) {
    if (!valid(pReq, "P_StubIO_SCSIPassthrough")) return 103;
    clear_sense(pReq);
    TLEHexDump("Handle PassThrough: CDB ", pReq->CDB, int(pReq->CDBLen));
    const uint32_t room = pReq->uiSenseDataLen;
    pReq->uiSenseDataLen = 0;  // until sense comes back
    Issue io;
    // The host's buffer stays the host request's: it goes as the caller's memory, which the device
    // must not take over (an emulated drive would complete a transport buffer's write early and keep
    // the buffer). The command is waited for, so the memory stays valid throughout.
    if (uint32_t st = io.describe(pReq, pReq->isDataOut != 0, 6)) return st;
    uint32_t keylen = pReq->ucBufLen ? std::min<uint32_t>(pReq->ucBufLen, sizeof pReq->ucKeyBuf) : 0;
    if (int st = io.run(hAttach, pReq, keylen ? pReq->ucKeyBuf : nullptr, keylen)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Handle PassThrough: issuing the command failed %d", st);
        return uint32_t(st);
    }
    pReq->uiDataLen = io.r.actual_length;
    pReq->uiSenseDataLen = room;
    uint32_t n = take_sense(pReq, io.r);
    if (n == 0) {
        pReq->uiSenseDataLen = 0;
    } else {
        TLEDebugMsg(__FILE__, __LINE__,
                    "Handle PassThrough: Cmd Failed with Sense, ActualData %d, Sense Data %d bytes EC %d",
                    int(io.r.actual_length), int(n), int(io.r.err));
        TLEHexDump("Handle PassThrough sense: ", io.r.sense_data, int(n));
    }
    return io.r.err;
}

namespace {

// A command without data on the physical drive, its sense in the drive's SenseInfo.
uint32_t drive_command(_DCB *hDrive, const uint8_t (&cdb)[6]) {
    uint8_t c[6];
    memcpy(c, cdb, sizeof c);
    TLE_REQUEST r{};
    r.VID = hDrive->VID;
    r.CDB = c;
    r.CDBLen = sizeof c;
    memset(hDrive->SenseInfo, 0, sizeof hDrive->SenseInfo);
    r.pSenseData = hDrive->SenseInfo;
    r.uiSenseDataLen = sizeof hDrive->SenseInfo;
    return P_SCSIPassthrough(hDrive->hAttach, &r, nullptr);
}

}  // namespace

uint32_t P_TestUnitReady(_DCB *hDrive) {
    if (hDrive == nullptr) return 103;
    uint32_t st = drive_command(hDrive, {0x00, 0, 0, 0, 0, 0});
    if (st == 0) return 0;
    TLEDebugMsg(__FILE__, __LINE__, "Test Unit failed %d", int(st));
    TLEHexDump("TUR", hDrive->SenseInfo, TLE_PHYS_SENSE_LEN);
    uint32_t ascq = uint32_t(hDrive->SenseInfo[12]) << 8 | hDrive->SenseInfo[13];
    return ascq ? ascq : st;
}

uint32_t P_SCSILoad(_DCB *hDrive) {
    if (hDrive == nullptr) return 103;
    uint32_t st = drive_command(hDrive, {0x1B, 0, 0, 0, 1, 0});
    const uint8_t *s = hDrive->SenseInfo;
    if (st == 0 || ((s[2] & 0x0F) == 6 && s[12] == 0x28 && s[13] == 0)) return st;
    TLEDebugMsg(__FILE__, __LINE__, "SCSI Load failed %d", int(st));
    char text[16];
    snprintf(text, sizeof text, "%02Xh/%02Xh", unsigned(s[12]), unsigned(s[13]));
    Log('E', 40018, "Physical load tape failed!", "$%d$%s", int(hDrive->VID), text);
    TLEHexDump("LOAD", s, TLE_PHYS_SENSE_LEN);
    return st;
}

_DCB *P_LocateDriveFromBarCode(VIRTUAL_TAPE *pTape) {
    if (pTape == nullptr) return nullptr;
    TLEDebugMsg(__FILE__, __LINE__, "TAPECACHING: Get physical tape drive from barcode %s", pTape->sBarCode);
    return tle_phys_loaded_drive(pTape->sBarCode);
}

void *TC_UnloadStubTape(void *pTape) {
    auto *t = static_cast<VIRTUAL_TAPE *>(pTape);
    if (t) TLEDebugMsg(__FILE__, __LINE__, "Moving direct link tape %d from drive to slot", int(t->VID));
    tle_phys_placeholder_note("TC_UnloadStubTape", t ? t->VID : TLE_NO_VID);
    tle_phys_placeholder("TC_UnloadStubTape", TLE_PHYS_NOT_AVAILABLE);
    return nullptr;
}
