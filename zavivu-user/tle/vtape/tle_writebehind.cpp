// The drive's asynchronous write: early completion of the host's WRITE, a permit per write in flight,
// compression by the kernel module and coalescing of consecutive writes into aligned runs.
//
// Who owns the data: a transport buffer (sources 2, 3, 12, 13) handed over by an early completion with
// 0x80000000 is the emulation's heap memory from then on and is freed by the completion of the write
// that reads it, or at once when a compressed copy is written instead. Compression results are freed
// by the completion of their write. Everything else (process memory, requests the kernel created,
// import jobs, scatter-gather lists) is written synchronously and never completed early, because its
// submitter reuses the buffer once the request is completed.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bv_byteorder.h"
#include "brevan_ioctl.h"
#include "siodatalist.h"
#include "tle_blockio.h"
#include "tle_coalesce.h"
#include "tle_complete.h"
#include "tle_log.h"
#include "tle_runtime.h"
#include "tle_setup.h"
#include "tle_writebehind.h"

std::atomic<uint32_t> gulMaxCoalesceBuffB{1048576};

namespace {

constexpr uint32_t kCoalesceEntries = 2048;
constexpr uint32_t kStatusKept = 0x80000000u;

uint64_t round512(uint64_t n) {
    return (n + 511) / 512 * 512;
}

bool transport_source(uint32_t src) {
    return src == 2 || src == 3 || src == 12 || src == 13;
}

// What the completion of one submitted write needs. A single write owns at most one buffer; a
// coalesced run owns its entries and their types (moved out of the drive's arrays at the flush, so
// the completion never reads arrays the drive thread is filling again).
struct WBWrite {
    VIRTUAL_TAPE_DRIVE *pDrive;
    uint64_t ullTapeLoc;  // for the failure report: the lowest position this write covers
    void *pOwned;         // freed by the completion (null: nothing of ours)
    uint32_t uiOwnedOrder;
    bool bPermit;  // holds a unit of PendingCmds
    SIODATALIST *pList;
    std::vector<scatterlist> entries;
    std::vector<uint32_t> types;
};

void free_buffer(void *p, uint32_t order) {
    if (!p) return;
    if (order)
        free_pages(p, int(order));
    else
        free(p);
}

void free_run_buffers(WBWrite *w) {
    for (size_t i = 0; i < w->entries.size(); ++i) free_buffer(w->entries[i].address, w->types[i]);
    w->entries.clear();
    w->types.clear();
}

// The end of a write in flight, whatever became of it.
void finish(WBWrite *w) {
    VIRTUAL_TAPE_DRIVE *d = w->pDrive;
    bool permit = w->bPermit;
    free_buffer(w->pOwned, w->uiOwnedOrder);
    if (w->pList) SIODATALIST_Destroy(w->pList);
    free_run_buffers(w);
    delete w;
    if (permit) sem_post(&d->PendingCmds);
    TLEWriteBehindDone(d);  // the drive may be gone after this
}

void note_failure(VIRTUAL_TAPE_DRIVE *d, uint32_t status, uint64_t tapeLoc) {
    Log('E', 40066, "Vtape write failed", "$%d$%d", int(d->VID), int(status));
    TLENoteWriteBehindFailure(d, int32_t(status), tapeLoc);
}

void write10(uint8_t cdb[10], uint64_t byteLoc, uint32_t sectors) {
    memset(cdb, 0, 10);
    cdb[0] = 0x2A;
    store_be32(cdb + 2, uint32_t(byteLoc / 512));
    store_be16(cdb + 7, uint16_t(sectors));
}

uint64_t tape_loc_of(VIRTUAL_TAPE_DRIVE *d, uint64_t byteLoc) {
    uint64_t start = d->pVirtualTape ? TLETapeDataStart(d->pVirtualTape->ulTapeHdrSize512B) : 0;
    return byteLoc >= start ? byteLoc - start : 0;
}

// Submits one write with TLECallBackAsync; after a refused submit the write is finished here and its
// failure is pending (the host has been told GOOD already).
void submit_single(WBWrite *w, uint64_t byteLoc, const brevan_bufferdesc &d) {
    uint8_t cdb[10];
    write10(cdb, byteLoc, d.buflen / 512);
    int st = TLEGetScsiExec()(w->pDrive->hAttach, 10, cdb, &d, TLECallBackAsync, w, nullptr, 0);
    if (st == 0) return;
    TLEDebugMsg(__FILE__, __LINE__,
                "TLE_ERROR: V_WriteBlockAsync - tape %d drive %d status %d, to dec NoPendingCmds CUR %d\n",
                w->pDrive->pVirtualTape ? int(w->pDrive->pVirtualTape->VID) : -1, int(w->pDrive->VID), st,
                atomic_read(&w->pDrive->NoPendingCmds));
    note_failure(w->pDrive, uint32_t(st), w->ullTapeLoc);
    finish(w);
}

// FlushCoalesceBuffers with the drive's CoalesceLock held.
uint32_t flush_locked(VIRTUAL_TAPE_DRIVE *d) {
    if (!d->bCoalesceActive) return 0;
    auto *w = new WBWrite{d, d->ullCoalesceStartLoc, nullptr, 0, false, nullptr, {}, {}};
    w->entries.assign(d->pSGList, d->pSGList + d->ulSGCount);
    w->types.assign(d->pBuffType, d->pBuffType + d->ulSGCount);
    uint32_t start = d->ulCoalesceStartBlock512B, count = d->ulCoalesceNoBlocks512B;
    d->bCoalesceActive = 0;
    d->ulCoalesceStartBlock512B = 0;
    d->ulCoalesceNoBlocks512B = 0;
    d->ulSGCount = 0;

    w->pList = SIODATALIST_Create();
    bool listed = w->pList != nullptr;
    for (size_t i = 0; listed && i < w->entries.size(); ++i)
        listed = SIODATALIST_AppendSegment(w->pList, w->entries[i].address, w->entries[i].length, 0) == 0;
    TLEWriteBehindStarted(d);
    if (!listed) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: FlushCoalesceBuffers: no memory for a list of %zu buffers",
                    w->entries.size());
        note_failure(d, 12, w->ullTapeLoc);
        finish(w);
        return 12;
    }
    brevan_bufferdesc desc{};
    desc.buftype = BV_BUF_SIOLIST;
    desc.bufptr = w->pList;
    desc.buflen = count * 512;
    desc.is_user_buf = 1;
    desc.param2 = d->pucLZOptr;
    uint8_t cdb[10];
    write10(cdb, uint64_t(start) * 512, count);

    pthread_mutex_lock(&d->WBLock);
    d->CoalesceCmdComplete++;
    pthread_mutex_unlock(&d->WBLock);
    int st = TLEGetScsiExec()(d->hAttach, 10, cdb, &desc, CoalesceCallBack, w, nullptr, 0);
    if (st != 0) {
        pthread_mutex_lock(&d->WBLock);
        d->CoalesceCmdComplete--;
        pthread_cond_broadcast(&d->WBIdle);
        pthread_mutex_unlock(&d->WBLock);
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: FlushCoalesceBuffers: brevan_vdev_scsiexec command failed %d", st);
        note_failure(d, uint32_t(st), w->ullTapeLoc);
        finish(w);
        return uint32_t(st);
    }
    // At most one coalesced write runs besides the one just issued.
    pthread_mutex_lock(&d->WBLock);
    while (d->CoalesceCmdComplete > 1) pthread_cond_wait(&d->WBIdle, &d->WBLock);
    pthread_mutex_unlock(&d->WBLock);
    return 0;
}

// The coalescing steps for one write whose data the emulation owns (desc names it). The write's
// buffer moves to the run; the permit goes back at once. With CoalesceLock held.
void coalesce_locked(VIRTUAL_TAPE_DRIVE *d, WBWrite *w, uint64_t byteLoc, brevan_bufferdesc &desc) {
    uint32_t s = uint32_t(byteLoc / 512), n = desc.buflen / 512;
    uint32_t align = gulMaxCoalesceBuffB.load() / 512;
    if (align == 0) align = 1;
    if (d->bCoalesceActive && (s != d->ulCoalesceStartBlock512B + d->ulCoalesceNoBlocks512B ||
                               uint64_t(d->ulCoalesceNoBlocks512B) + n > TLE_IO_MAX_SECTORS)) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_INFO: Flushing coalesced buffers... Prev Start Block%d, #blocks %d, Cur Block %d",
                    int(d->ulCoalesceStartBlock512B), int(d->ulCoalesceNoBlocks512B), int(s));
        flush_locked(d);
    }
    if (d->bCoalesceActive) {
        if (AddToCoalesceSGList(&desc, d->pSGList, d->pBuffType, &d->ulSGCount) != 0) flush_locked(d);
    }
    if (d->bCoalesceActive) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_INFO: Coalescing consecutive blocks.. Prev Start Block%d, #blocks %d, Cur Block %d",
                    int(d->ulCoalesceStartBlock512B), int(d->ulCoalesceNoBlocks512B), int(s));
        d->ulCoalesceNoBlocks512B += n;
    } else {
        if (AddToCoalesceSGList(&desc, d->pSGList, d->pBuffType, &d->ulSGCount) != 0) {
            submit_single(w, byteLoc, desc);  // alone too many entries for a run
            return;
        }
        d->bCoalesceActive = 1;
        d->ulCoalesceStartBlock512B = s;
        d->ulCoalesceNoBlocks512B = n;
        d->ullCoalesceStartLoc = w->ullTapeLoc;
    }
    // The run now holds the buffer: this write's own record ends here.
    w->pOwned = nullptr;
    finish(w);
    if (uint64_t(d->ulCoalesceNoBlocks512B) * 512 >= gulMaxCoalesceBuffB.load() ||
        d->ulCoalesceStartBlock512B % align != 0)
        flush_locked(d);
}

// Asks the kernel module to compress len bytes of Buff; true and *out filled when the module
// answered (out->iRet and the sizes then say whether the copy is worth writing).
bool compress(VIRTUAL_TAPE_DRIVE *d, uint32_t src, void *Buff, uint32_t len, bool early,
              S_COMPRESS_TAPE *out) {
    S_COMPRESS_TAPE rq{};
    rq.uiBytesToWrite = len;
    rq.uiUseSG = 0;
    rq.Buff = Buff;
    rq.ucDrvCompressionMode = d->ucCompressionMode;
    rq.ucTapeCompressionMode = d->pVirtualTape ? d->pVirtualTape->ucCompressionMode : 0;
    rq.ullTapeHeadLoc = d->ullTapeHeadLoc;
    rq.bEarlyCB = early ? 1 : 0;
    rq.uiBufSrc = src;
    rq.pucLZOptr = d->pucLZOptr;
    int tapeVID = d->pVirtualTape ? int(d->pVirtualTape->VID) : -1;
    if (src == 2) {
        CONT_VAR_SEM sem;
        cvsem_init(&sem);
        rq.CompressSem = &sem;
        rq.CompressDataPtr = out;
        cvsem_lock(&sem);
        int rc = ioctl_compress_tape(&rq);
        if (rc < 0) {
            cvsem_unlock(&sem);
            cvsem_destroy(&sem);
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_ERROR: Drive %d Tape %d Error from FC compress ioctl. %d %s - No compression",
                        int(d->VID), tapeVID, rc, strerror(-rc));
            return false;
        }
        cvsem_wait(&sem);
        cvsem_destroy(&sem);
    } else {
        int rc = ioctl_compress_tape(&rq);
        if (rc < 0) {
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_ERROR: Drive %d Tape %d Error from iScsi compress ioctl. %d %s - No compression",
                        int(d->VID), tapeVID, rc, strerror(-rc));
            return false;
        }
        *out = rq;
    }
    if (d->pVirtualTape) d->pVirtualTape->ucCompressionMode = out->ucTapeCompressionMode;
    return true;
}

// The early completion: the request is the host's again once this returns, its data buffer ours
// (0x80000000) unless keep_buffer_with_host.
void complete_early(VIRTUAL_TAPE_DRIVE *d, TLE_REQUEST *pReq, uint32_t len, bool keep_buffer_with_host) {
    TLEWriteBehindStarted(d);
    pReq->ucEarlyCB = 1;
    if (keep_buffer_with_host)
        CallZAVivuCallBack(pReq, 0, len, 0);
    else
        CallZAVivuCallBackWrite(pReq, 0, len, 0);
}

}  // namespace

uint32_t V_WriteBlockAsync(PVIRTUAL_TAPE_DRIVE pDrive, uint64_t ullLoc, uint32_t uiUseSG, void *Buff,
                           uint32_t uiBytesToWrite, uint32_t *puiWrittenB, bool *pbCompressed,
                           bool *pbEarlyCB, TLE_REQUEST *pReq, bool bImpJob, void *) {
    bool wantEarly = *pbEarlyCB, wantCompress = *pbCompressed;
    *pbEarlyCB = false;
    *pbCompressed = false;
    *puiWrittenB = 0;
    uint32_t src = pReq ? pReq->uiBufSrc : 6;

    int32_t pending = 0;
    pthread_mutex_lock(&pDrive->WBLock);
    pending = pDrive->iError;
    pthread_mutex_unlock(&pDrive->WBLock);
    if (pending) {
        // Left pending: the drive reports it, with the tape cut back, after its writes have drained.
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_INFO: Async write : Previous command for %d failed with error %d", int(pDrive->VID),
                    int(pending));
        return uint32_t(pending);
    }

    bool kernelMade = pReq && kbv_is_kernel_address(reinterpret_cast<void *>(pReq->CallBackFn));
    uint64_t stored = round512(uiBytesToWrite);
    bool async = wantEarly && pReq && transport_source(src) && !kernelMade && !bImpJob && uiUseSG == 0 &&
                 Buff != nullptr && uiBytesToWrite != 0 && stored / 512 <= TLE_IO_MAX_SECTORS;
    if (!async) {
        if (pReq) {
            if (!transport_source(src) && !kernelMade) {
                if (wantEarly)
                    TLEDebugMsg(__FILE__, __LINE__, "V_WriteBlockAsync: Given a bufptr in user-space ");
                pReq->uiBufSrc = 6;
                src = 6;
            } else {
                pReq->ucEarlyCB = 0;
            }
        }
        return V_WriteBlockSync(pDrive->hAttach, ullLoc, uiUseSG, Buff, uiBytesToWrite, puiWrittenB, src,
                                bImpJob);
    }

    // A new maximum ("maxwrite=") is taken here, on the drive's thread, once nothing is in flight.
    TLETakeMaxConcurrentWrites(pDrive, false);
    int st = SEM_WAIT(&pDrive->PendingCmds, __FILE__, "V_WriteBlockAsync", __LINE__);
    if (st != 0) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: V_WriteBlockAsync: ####### sem_wait Failed status %d errno %d, pendingCmd %d "
                    "return\n",
                    st, errno, atomic_read(&pDrive->NoPendingCmds));
        return uint32_t(st);
    }

    auto *w = new WBWrite{pDrive, tape_loc_of(pDrive, ullLoc), nullptr, 0, true, nullptr, {}, {}};
    brevan_bufferdesc desc{};
    desc.buftype = BV_BUF_FLAT;
    desc.is_datain = 0;
    desc.param2 = pDrive->pucLZOptr;
    bool early = false, compressed = false;
    uint32_t written = uiBytesToWrite;

    bool tryCompress = wantCompress && !pDrive->bDisableCompression &&
                       !(gbHWCompressionFailed.load() && pDrive->ucCompressionMode == 2) &&
                       (src == 2 || src == 3);
    if (tryCompress) {
        if (src == 2) {
            complete_early(pDrive, pReq, uiBytesToWrite, false);
            early = true;
        }
        S_COMPRESS_TAPE res{};
        if (compress(pDrive, src, Buff, uiBytesToWrite, early, &res)) {
            if (res.iRet == 0 && res.ucCompressDest && res.uiCompressedSize > 0 &&
                res.uiCompressedSize < uiBytesToWrite) {
                TLEDebugMsg(__FILE__, __LINE__, "Data Compressed Orig Size %d, Compresesed Size %d",
                            int(uiBytesToWrite), int(res.uiCompressedSize));
                if (src == 3) {
                    // The copy is sure to be written: the transfer buffer can go back to the host side.
                    complete_early(pDrive, pReq, uiBytesToWrite, true);
                    early = true;
                } else {
                    free(Buff);  // ours since the early completion; the copy replaces it
                }
                compressed = true;
                written = res.uiCompressedSize;
                w->pOwned = res.ucCompressDest;
                w->uiOwnedOrder = res.uiOrder;
                desc.bufptr = res.ucCompressDest;
                desc.buflen = uint32_t(round512(res.uiCompressedSize));
                desc.param = reinterpret_cast<void *>(uintptr_t(res.uiOrder));
                desc.bufsrc = src == 2 ? 4 : 5;
            } else {
                TLEDebugMsg(__FILE__, __LINE__,
                            "Compressed Size %d > actual size %d.. Ret %d, CompBuffSize %d, Ignoring.%s",
                            int(res.uiCompressedSize), int(uiBytesToWrite), res.iRet,
                            int(4096u << res.uiOrder), src == 3 ? " (NON-FCClient)." : "");
                free_buffer(res.ucCompressDest, res.uiOrder);
            }
        }
    }
    if (!compressed) {
        desc.bufptr = Buff;
        desc.buflen = uint32_t(stored);
        desc.bufsrc = src == 12 ? 12 : (src == 3 ? 3 : 2);
        w->pOwned = Buff;  // handed over by the early completion below (or already)
    }
    desc.origbuflen = desc.buflen;
    if (!early) {
        complete_early(pDrive, pReq, uiBytesToWrite, false);
        early = true;
    }
    *pbEarlyCB = true;
    *pbCompressed = compressed;
    *puiWrittenB = written;

    if (gbCoalesceWrites.load()) {
        pthread_mutex_lock(&pDrive->CoalesceLock);
        coalesce_locked(pDrive, w, ullLoc, desc);
        pthread_mutex_unlock(&pDrive->CoalesceLock);
    } else {
        submit_single(w, ullLoc, desc);
    }
    return 0;
}

uint32_t V_WriteTapeAsync(PVIRTUAL_TAPE_DRIVE pDrive, uint64_t ullLoc, uint32_t uiUseSG, void *Buff,
                          uint32_t uiBytesToWrite, uint32_t *puiWrittenB, bool *pbCompressed, bool *pbEarlyCB,
                          TLE_REQUEST *pReq, bool bImpJob, void *param) {
    if (!pDrive || !pDrive->pVirtualTape) {
        *puiWrittenB = 0;
        *pbCompressed = false;
        *pbEarlyCB = false;
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: V_WriteTapeAsync: no tape in drive %d",
                    pDrive ? int(pDrive->VID) : -1);
        return 104;
    }
    return V_WriteBlockAsync(pDrive, TLETapeDataStart(pDrive->pVirtualTape->ulTapeHdrSize512B) + ullLoc,
                             uiUseSG, Buff, uiBytesToWrite, puiWrittenB, pbCompressed, pbEarlyCB, pReq,
                             bImpJob, param);
}

void TLECallBackAsync(vdev_result *pResult) {
    auto *w = static_cast<WBWrite *>(pResult->user_param);
    uint32_t status = pResult->status;
    if (status != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: ASYNC WRITE FAILED to drive %d, Error %d",
                    int(w->pDrive->VID), int(status));
        if (pResult->sense_data && pResult->sense_data_length)
            TLEHexDump("ASYNCWRITE FAILED: ", pResult->sense_data, int(pResult->sense_data_length));
        note_failure(w->pDrive, status, w->ullTapeLoc);
    }
    if (pResult->destructor) pResult->destructor(pResult);
    finish(w);
}

void CoalesceCallBack(vdev_result *pResult) {
    auto *w = static_cast<WBWrite *>(pResult->user_param);
    VIRTUAL_TAPE_DRIVE *d = w->pDrive;
    uint32_t status = pResult->status;
    if (status != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: CoalesceCallBack FAILED to drive %d, Error %d",
                    int(d->VID), int(status));
        if (pResult->sense_data && pResult->sense_data_length)
            TLEHexDump("COALESCE WRITE FAILED: ", pResult->sense_data,
                       int(pResult->sense_data_length < 4 ? pResult->sense_data_length : 4));
        note_failure(d, status, w->ullTapeLoc);
    }
    if (pResult->destructor) pResult->destructor(pResult);
    pthread_mutex_lock(&d->WBLock);
    d->CoalesceCmdComplete--;
    pthread_cond_broadcast(&d->WBIdle);
    pthread_mutex_unlock(&d->WBLock);
    finish(w);
}

void CallZAVivuCallBackWrite(TLE_REQUEST *pReq, uint32_t uiStat, uint32_t uiActualLen, uint32_t uiSenseLen) {
    if (!pReq) return;
    uint32_t status = uiStat;
    if (uiStat == 0 && transport_source(pReq->uiBufSrc))
        status = kStatusKept;
    else
        TLEDebugMsg(__FILE__, __LINE__, "FC to free buffer, Buff Desc %d, Status %d", int(pReq->uiBufSrc),
                    int(uiStat));
    // The callback rule (a kernel-created request's token is never called) is CallZAVivuCallBack's.
    CallZAVivuCallBack(pReq, status, uiActualLen, uiSenseLen);
}

uint32_t FlushCoalesceBuffers(PVIRTUAL_TAPE_DRIVE pDrive) {
    pthread_mutex_lock(&pDrive->CoalesceLock);
    uint32_t st = flush_locked(pDrive);
    pthread_mutex_unlock(&pDrive->CoalesceLock);
    return st;
}

uint32_t AddToCoalesceSGList(brevan_bufferdesc *descr, scatterlist *pSGList, uint32_t *pBuffType,
                             uint32_t *pulSGCount) {
    uint32_t have = *pulSGCount;
    if (descr->buftype == BV_BUF_SIOLIST) {
        auto *list = static_cast<SIODATALIST *>(descr->bufptr);
        if (have >= kCoalesceEntries || !list || have + list->nSegments > kCoalesceEntries) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Coalesce Buffers hit max limit..");
            return 104;
        }
        for (SIODATALISTELEMENT *e = list->Head; e; e = e->Next) {
            pSGList[have].address = e->pSegment;
            pSGList[have].length = e->nSize;
            pBuffType[have] = 0;
            ++have;
        }
    } else {
        if (have >= kCoalesceEntries) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Coalesce Buffers hit max limit..");
            return 104;
        }
        pSGList[have].address = descr->bufptr;
        pSGList[have].length = descr->buflen;
        pBuffType[have] = uint32_t(uintptr_t(descr->param));
        ++have;
    }
    *pulSGCount = have;
    return 0;
}

uint32_t GetOrder(uint32_t rqSz) {
    uint32_t n = 0;
    while ((uint64_t(4096) << n) < rqSz) n++;
    return n;
}

void CopySGToDirect(uint32_t, void *, void *, uint32_t) {
    TLEDebugText(__FILE__, __LINE__, "TLE_INFO: invalid function call");
}
