/*
 * Sends one SCSI command to an attached device and blocks until its completion arrives. The
 * request's flat buffer or scatter list is turned into a buffer descriptor, the command is
 * submitted with TLECallBack and a result record on this stack, and the semaphore in that record
 * is waited on. Sense data and the byte count then go back into the request.
 */
#include "tle_phys_scsi.h"

#include <cstring>
#include <mutex>

#include "kbv_abi.h"
#include "siodatalist.h"
#include "tle_blockio.h"
#include "tle_log.h"

namespace {

// Holds the library's command lock for the command, when a library is given.
struct LibLock {
    LHANDLE lib;
    // A null library is allowed and makes both constructor and destructor do nothing.
    explicit LibLock(LHANDLE l) : lib(l) {
        if (lib) pthread_mutex_lock(&lib->Access);
    }
    ~LibLock() {
        if (lib) pthread_mutex_unlock(&lib->Access);
    }
    // A copy would unlock the same mutex a second time.
    LibLock(const LibLock &) = delete;
    LibLock &operator=(const LibLock &) = delete;
};

}  // namespace

uint32_t P_SCSIPassthrough(int hAttach, TLE_REQUEST *pReq, LHANDLE pLib) {
    if (!pReq || !pReq->CDB || !pReq->pSenseData) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: P_SCSIPassthrough: Invalid request, no CDB or sense buffer");
        return 103;
    }
    if (pReq->pSenseData[0] != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "Clearing existing sense condition on device %d", int(pReq->VID));
        memset(pReq->pSenseData, 0, pReq->uiSenseDataLen);
    }
    // Held until return on all later paths, so the wait for completion is covered too.
    LibLock lock(pLib);

    brevan_bufferdesc d{};
    d.is_user_buf = 1;
    d.is_datain = pReq->isDataOut ? 0 : 1;
    SIODATALIST *sg = nullptr;
    if (pReq->uiUseSG == 0) {
        d.buftype = BV_BUF_FLAT;
        d.bufptr = pReq->DataPtr;
        d.buflen = pReq->uiDataLen;
    } else {
        sg = SIODATALIST_Create();
        if (!sg) return 12;
        auto *e = static_cast<scatterlist *>(pReq->DataPtr);
        for (uint32_t i = 0; i < pReq->uiUseSG; ++i) {
            if (SIODATALIST_AppendSegment(sg, e[i].address, e[i].length, 0) != 0) {
                SIODATALIST_Destroy(sg);
                return 12;
            }
        }
        d.buftype = BV_BUF_SIOLIST;
        d.bufptr = sg;
        // The length comes from the appended segments; uiDataLen is not read in this case.
        d.buflen = sg->nTotSize;
    }

    zavivu_io_result r;
    memset(&r, 0, sizeof r);
    cvsem_init(&r.sem);
    cvsem_lock(&r.sem);
    int st = TLEGetScsiExec()(hAttach, pReq->CDBLen, pReq->CDB, &d, TLECallBack, &r, nullptr, 0);
    if (st != 0) {
        cvsem_unlock(&r.sem);
        cvsem_destroy(&r.sem);
        if (sg) SIODATALIST_Destroy(sg);
        TLEDebugMsg(__FILE__, __LINE__, "P_SCSIPassthrough: brevan_vdev_scsiexec command failed %d", st);
        return uint32_t(st);
    }
    // Returning earlier would leave the callback with a dead result record.
    cvsem_wait(&r.sem);
    cvsem_destroy(&r.sem);
    if (sg) SIODATALIST_Destroy(sg);
    if (r.sense_valid) {
        // A 96-byte buffer gets 64 bytes, an 18-byte one gets 18.
        uint32_t n = pReq->uiSenseDataLen < TLE_PASS_SENSE_MAX ? pReq->uiSenseDataLen : TLE_PASS_SENSE_MAX;
        memcpy(pReq->pSenseData, r.sense_data, n);
        pReq->uiSenseDataLen = n;
        pReq->uiDataLen = r.actual_length;
        TLEHexDump("P_SCSIPassthrough sense: ", r.sense_data, int(n));
    }
    return r.err;
}
