#include "tle_phys_scsi.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "kbv_abi.h"
#include "siodatalist.h"
#include "evtmgr.h"
#include "tle_blockio.h"
#include "tle_log.h"
#include "tle_phys.h"
#include "tle_phys_pass.h"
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
    uint32_t describe(const TLE_REQUEST *pReq, bool datain, uint32_t bufsrc, int user_buf) {
        d.is_datain = datain ? 1 : 0;
        d.bufsrc = bufsrc;
        d.is_user_buf = user_buf;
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

    // The key block travels in the completion record, which the I/O core reads it from; only its
    // valid bytes (at most 16) are handed on.
    void carry_key(const TLE_REQUEST *pReq) {
        uint32_t n = pReq->ucBufLen < sizeof r.ucKeyBuf ? pReq->ucBufLen : uint32_t(sizeof r.ucKeyBuf);
        memcpy(r.ucKeyBuf, pReq->ucKeyBuf, sizeof r.ucKeyBuf);
        r.ucBufLen = uint8_t(n);
    }

    // 0 with r filled, or the submit's status. The record's mutex is held from before the submit,
    // so a completion that runs at once waits for cvsem_wait and is not lost.
    int run(int hAttach, const TLE_REQUEST *pReq) {
        if (is_event_thread()) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: physical device command not allowed on the event thread");
            return int(TLE_IO_REFUSED);
        }
        const uint8_t *key = r.ucBufLen ? r.ucKeyBuf : nullptr;
        cvsem_lock(&r.sem);
        int st = TLEGetScsiExec()(hAttach, pReq->CDBLen, pReq->CDB, &d, TLECallBack, &r, key, r.ucBufLen);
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

uint32_t tle_phys_pass(const char *who, int hAttach, TLE_REQUEST *pReq, LHANDLE lib, TlePassForm form,
                       void *bufParam, TlePassOutcome *out) {
    TlePassOutcome o;
    if (!valid(pReq, who)) {
        if (out) *out = o;
        return TLE_PHYS_BAD_ARG;
    }
    clear_sense(pReq);
    LibLock lock(form == TlePassForm::Plain ? lib : nullptr);
    Issue io;
    const bool datain = pReq->isDataOut != 0;  // the request's flag: 1 brings data from the device
    if (form == TlePassForm::Plain) {
        if (uint32_t st = io.describe(pReq, datain, 0, 1)) {
            if (out) *out = o;
            return st;
        }
    } else {
        brevan_bufferdesc &d = io.d;
        d.is_datain = datain ? 1 : 0;
        d.is_user_buf = 0;
        d.buftype = datain ? BV_BUF_SIOLIST : BV_BUF_FLAT;
        d.bufptr = pReq->DataPtr;
        d.SIOListPtr = pReq->DataPtr;
        d.buflen = pReq->DataPtr ? pReq->uiDataLen : 0;
        d.param = bufParam;
        d.param1 = pReq->param;
        io.carry_key(pReq);
    }
    if (int st = io.run(hAttach, pReq)) {
        TLEDebugMsg(__FILE__, __LINE__, "%s: brevan_vdev_scsiexec command failed %d", who, st);
        o.status = uint32_t(st);
        if (out) *out = o;
        return uint32_t(st);
    }
    o.issued = true;
    o.status = io.r.err;
    o.actual = io.r.actual_length;
    if (uint32_t n = take_sense(pReq, io.r)) {
        pReq->uiDataLen = io.r.actual_length;
        o.sense_len = n;
        TLEHexDump("P_SCSIPassthrough sense: ", pReq->pSenseData, int(n));
    }
    if (out) *out = o;
    return o.status;
}

uint32_t P_SCSIPassthrough(int hAttach, TLE_REQUEST *pReq, LHANDLE pLib) {
    return tle_phys_pass("P_SCSIPassthrough", hAttach, pReq, pLib, TlePassForm::Plain, nullptr, nullptr);
}

uint32_t P_KERN_SCSIPassthrough(int hAttach, TLE_REQUEST *pReq, void *pBufParam) {
    return tle_phys_pass("P_KERN_SCSIPassthrough", hAttach, pReq, nullptr, TlePassForm::Kernel, pBufParam,
                         nullptr);
}

uint32_t P_StubIO_SCSIPassthrough(int hAttach, TLE_REQUEST *pReq) {
    if (!valid(pReq, "P_StubIO_SCSIPassthrough")) return TLE_PHYS_BAD_ARG;
    clear_sense(pReq);
    TLEHexDump("Handle PassThrough: CDB ", pReq->CDB, int(pReq->CDBLen));
    const uint32_t room = pReq->uiSenseDataLen;
    pReq->uiSenseDataLen = 0;  // until sense comes back
    Issue io;
    // The host's buffer stays the host request's: it goes as the caller's memory, which the device
    // must not take over (an emulated drive would complete a transport buffer's write early and keep
    // the buffer). The command is waited for, so the memory stays valid throughout. Memory the
    // kernel handed over is tagged as such, never told by its address.
    int user_buf = pReq->uiUseSG == 0 && kbv_is_kernel_address(pReq->DataPtr) ? 0 : 1;
    if (uint32_t st = io.describe(pReq, pReq->isDataOut != 0, 6, user_buf)) return st;
    io.carry_key(pReq);
    if (int st = io.run(hAttach, pReq)) {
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

_DCB *P_LocateDriveFromBarCode(VIRTUAL_TAPE *pTape) {
    if (pTape == nullptr) return nullptr;
    TLEDebugMsg(__FILE__, __LINE__, "TAPECACHING: Get physical tape drive from barcode %s", pTape->sBarCode);
    return tle_phys_find_drive(
        [](const _DCB *d, const void *bc) {
            return d->iDriveStatus == TLE_PDRIVE_LOADED &&
                   strncmp(d->sBarCode, static_cast<const char *>(bc), sizeof d->sBarCode) == 0;
        },
        pTape->sBarCode);
}

void *TC_UnloadStubTape(void *pTape) {
    auto *t = static_cast<VIRTUAL_TAPE *>(pTape);
    if (t) TLEDebugMsg(__FILE__, __LINE__, "Moving direct link tape %d from drive to slot", int(t->VID));
    tle_phys_placeholder_note("TC_UnloadStubTape", t ? t->VID : TLE_NO_VID);
    tle_phys_placeholder("TC_UnloadStubTape", TLE_PHYS_NOT_AVAILABLE);
    return nullptr;
}
