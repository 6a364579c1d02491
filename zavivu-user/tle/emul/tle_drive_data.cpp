// The drive's data path: READ, WRITE and WRITE FILEMARKS, and what the handlers share.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "brevan_ioctl.h"
#include "tle_blockio.h"
#include "tle_blocklist.h"
#include "tle_complete.h"
#include "tle_drive_client.h"
#include "tle_drive_data.h"
#include "tle_drive_data_util.h"
#include "tle_fmindex.h"
#include "tle_locate.h"
#include "tle_log.h"
#include "tle_phys.h"
#include "tle_vtape.h"
#include "tle_writebehind.h"
#include "zv_thread.h"

// Non-zero lets DWrite have the host told GOOD before the data is on the tape. At 0 no write is
// answered early, whatever its position.
std::atomic<uint8_t> gbEarlyCB{1};

namespace tledata {

// Answers CHECK CONDITION with flag bits and an information field, which the plain helper has no
// parameters for. The sense is built first and then patched, each patch guarded by n, because the
// host may have given room for fewer bytes.
void answer(PTLE_REQUEST req, uint8_t key, uint8_t asc, uint8_t ascq, uint8_t flags, bool valid, int64_t info,
            uint32_t data_len) {
    uint32_t n = TLEBuildSense(req->pSenseData, req->uiSenseDataLen, key, asc, ascq);
    if (n > 2) req->pSenseData[2] |= flags;
    // Clears just the valid bit and keeps the response code in the low seven bits.
    if (n > 0 && !valid) req->pSenseData[0] &= 0x7F;
    if (valid && n > 6) {
        // Residues may be negative and are sent as 32-bit two's complement, high byte first:
        // -32768 goes out as FF FF 80 00.
        uint32_t v = uint32_t(int32_t(info));
        req->pSenseData[0] |= 0x80;
        req->pSenseData[3] = uint8_t(v >> 24);
        req->pSenseData[4] = uint8_t(v >> 16);
        req->pSenseData[5] = uint8_t(v >> 8);
        req->pSenseData[6] = uint8_t(v);
    }
    CallZAVivuCallBack(req, 2, data_len, n);
}

namespace {

// Answers for the two states in which no tape can be used: status 1 as medium not present, status
// 3 as not ready. Drive types 14 and 22 get ASCQ 03h in the second case, the others 02h. False
// means that nothing was answered.
bool present_answer(PVIRTUAL_TAPE_DRIVE d, PTLE_REQUEST req) {
    if (d->iDriveStatus == 1) {
        TLECompleteCheckCondition(req, 2, 0x3A, 0);
        return true;
    }
    if (d->iDriveStatus == 3) {
        TLECompleteCheckCondition(req, 2, 0x04, (d->iDriveType == 14 || d->iDriveType == 22) ? 0x03 : 0x02);
        return true;
    }
    return false;
}

}  // namespace

// The order decides what the host hears: a missing tape comes before the fence, and the fence
// before a missing tape record. kNoTape leaves the request unanswered, so the caller must return
// non-zero for the dispatcher to complete it; kAnswered must lead to a return of 0.
Check medium_check(PVIRTUAL_TAPE_DRIVE d, PTLE_REQUEST req, const char *no_tape) {
    if (present_answer(d, req)) return kAnswered;
    if (d->bFenceStatus) {
        TLECompleteCheckCondition(req, 5, 0x2C, 0);
        return kAnswered;
    }
    if (d->iDriveStatus != 2 || d->pVirtualTape == nullptr) {
        TLEDebugText(__FILE__, __LINE__, no_tape);
        return kNoTape;
    }
    return kGoOn;
}

// Differs from medium_check in two ways: the fence is not looked at, and a status other than 2 is
// answered here, so kNoTape means just a null tape record. The text in unknown is a format that
// takes the status.
Check position_check(PVIRTUAL_TAPE_DRIVE d, PTLE_REQUEST req, const char *unknown, const char *no_tape) {
    if (present_answer(d, req)) return kAnswered;
    if (d->iDriveStatus != 2) {
        TLEDebugMsg(__FILE__, __LINE__, unknown, d->iDriveStatus);
        TLECompleteCheckCondition(req, 5, 0x24, 0);
        return kAnswered;
    }
    if (d->pVirtualTape == nullptr) {
        TLEDebugText(__FILE__, __LINE__, no_tape);
        return kNoTape;
    }
    return kGoOn;
}

uint32_t expand_tape(PVIRTUAL_TAPE_DRIVE d) {
    PVIRTUAL_TAPE t = d->pVirtualTape;
    TLEDebugMsg(__FILE__, __LINE__, "Allocated size used up, Expanding tape %d, THL %lld, Cur Allocated Size %lld,",
                int(t->VID), (long long)d->ullTapeHeadLoc, (long long)t->ullAllocatedSizeB);
    uint32_t st = V_ExpandTape(t);
    // One retry, and that only if reclaiming space from other tapes reported success. The status
    // returned is that of the last attempt, and the tape's record is saved only after a successful
    // one.
    if (st != 0 && TC_ReclamTapes(t, 0) == 0) st = V_ExpandTape(t);
    if (st == 0) Rep_UpdateTapeInfo(d);
    return st;
}

// Gives back space from the head on before an overwrite or erase; true only when the shrink
// returned 0. A tape not yet on demand is first switched over if it has an increment size, the new
// header size and a library that is on demand. Otherwise nothing is changed.
bool shrink_behind_head(PVIRTUAL_TAPE_DRIVE d, uint32_t bytes, bool erase) {
    PVIRTUAL_TAPE t = d->pVirtualTape;
    if (!t->bTapeOnDemand) {
        PVIRTUAL_LIBRARY lib = t->ulIncrementsMB ? V_LocateLib(t->ParentLibVID) : nullptr;
        if (lib == nullptr || !lib->bTapeOnDemand || t->ulTapeHdrSize512B != TLE_TAPE_HDR_512B) {
            if (!erase)
                TLEDebugMsg(__FILE__, __LINE__, "TOD for tape [%s] VID %d was not enabled.", t->sBarCode,
                            int(t->VID));
            return false;
        }
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_INFO: Tape [%s] VID %d: Tape is in a TOD library %d, automatically enable TOD on this tape.",
                    t->sBarCode, int(t->VID), int(lib->VID));
        // The limit comes from the library, and the early warning must be derived from it anew:
        // the capacity less the header area and the slack. The flag is set last, once both values
        // fit together.
        t->ullMaxCapacityB = lib->ullMaxCapacityB;
        t->ullEarlyWarningLocB = t->ullMaxCapacityB - (TLETapeDataStart(t->ulTapeHdrSize512B) + kEWSlack);
        t->bTapeOnDemand = 1;
    }
    if (erase)
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Erase: shrink vtape %d [%s] in drive %d, THL=%lld, EOD=%lld",
                    int(t->VID), t->sBarCode, int(d->VID), (long long)d->ullTapeHeadLoc,
                    (long long)t->ullEndOfData);
    uint32_t st = V_ShrinkTape(d, t, d->ullTapeHeadLoc, bytes);
    // TLE_NONE32 is not traced as a failure, yet it still makes the function return false, as
    // nothing was shrunk.
    if (st != 0 && st != TLE_NONE32)
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Tape %d [%s] shrink failed. %d", int(t->VID), t->sBarCode,
                    int(st));
    return st == 0;
}

// Waits for the writes still under way and then reports a failure among them. 205 is the time-out
// and is answered as a write error. kAnswered means the current command was used up by the report
// and must not be carried out.
Check drain_and_report(PVIRTUAL_TAPE_DRIVE d, PTLE_REQUEST req, const char *timeout_trace) {
    if (WaitForOutStandingWriteCmds(d, req) == 205) {
        TLEDebugMsg(__FILE__, __LINE__, timeout_trace, int(d->VID));
        TLECompleteCheckCondition(req, 3, 0x0C, 0);
        return kAnswered;
    }
    return TLEReportWriteBehindFailure(d, req) ? kAnswered : kGoOn;
}

}  // namespace tledata

using namespace tledata;

void ReturnEOM(PTLE_REQUEST req, uint32_t residue) {
    // Volume overflow with the EOM flag. The residue is in the units of the CDB, blocks or bytes,
    // and no data is counted as transferred, so callers use it before anything of the command is
    // kept.
    answer(req, 0x0D, 0, 0x02, kEOM, true, int64_t(residue), 0);
}

// Keeps the lowest block overwritten since the tape was last migrated. The flag set at the end
// makes later calls return at once until it is cleared, so the check must run while the head still
// stands where the overwrite begins.
uint32_t UpdateOverwrittenBlock(PVIRTUAL_TAPE_DRIVE d) {
    PVIRTUAL_TAPE t = d->pVirtualTape;
    if (!gbIncrementalExport || d->bOverwrittenBlockCheck || t == nullptr || t->ulTapeMigrationTime == 0) return 0;
    if (d->ullTapeHeadLoc == 0) {
        // Writing from the start replaces all that was migrated, so the migration marks are reset
        // instead of recording block 0 as overwritten.
        t->ulLastMigratedBlock = 0;
        t->ulLastMigrateFileMarks = 0;
        t->ulOverwrittenBlock = TLE_NONE32;
        Rep_UpdateTapeInfo(d);
    } else if (t->ulLastMigratedBlock) {
        // With a fixed size the head is divided: 1048576 at 65536 bytes a block is block 16.
        // Variable blocks need a lookup, which may find none.
        uint32_t blk = d->ulBlockSizeB ? uint32_t(d->ullTapeHeadLoc / d->ulBlockSizeB)
                                       : _GetVarBlockAddrFromByteAddr(d, d->ullTapeHeadLoc);
        if (blk != TLE_NONE32 && blk < t->ulLastMigratedBlock &&
            (t->ulOverwrittenBlock == TLE_NONE32 || blk < t->ulOverwrittenBlock)) {
            // Reached only for a lower block. With 100 as the last migrated block and 40 recorded,
            // an overwrite at 25 replaces the 40, while one at 60 changes nothing.
            t->ulOverwrittenBlock = blk;
            Rep_UpdateTapeInfo(d);
        }
    }
    d->bOverwrittenBlockCheck = 1;
    return 0;
}

// ---- READ(6) ------------------------------------------------------------------------------------

namespace {

// The round-up area a compressed block needs when it does not fit the host's buffer.
struct ExtraBuf {
    S_CREATE_EXTRA_COMPR_READ_BUFFER c{};
    bool made = false;
    // Runs at every return of DRead, so its error paths need no release of their own. made stays
    // false until the creation has succeeded, which keeps a failed one from being released.
    ~ExtraBuf() {
        if (!made) return;
        S_DELETE_EXTRA_COMPR_READ_BUFFER del{c.slTmpList, c.ucTempBuff, c.uiOrder, c.uiUseSG};
        int rc = ioctl_delete_extra_read_buffer(&del);
        if (rc < 0) TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: READ: releasing the round-up buffer failed %d", rc);
    }
};

// Decompresses the stored block in place through the kernel module; its uncompressed size, or -1.
int64_t decompress(PVIRTUAL_TAPE_DRIVE d, PTLE_REQUEST req, uint32_t uiUseSG, void *buf, uint32_t L, uint32_t C,
                   uint32_t R) {
    // L is the block's uncompressed size, C its stored size and R the bytes asked for. The ioctl
    // merely starts the work; the result arrives in out when the semaphore is signalled. Both live
    // on this stack, so after a successful start the function must wait before it returns.
    PVIRTUAL_TAPE t = d->pVirtualTape;
    CONT_VAR_SEM sem;
    cvsem_init(&sem);
    S_DECOMPRESS_TAPE out{};
    S_DECOMPRESS_TAPE z{};
    z.uiCurBlockSizeB = L;
    z.uiCompressedSizeB = C;
    z.uiUseSG = uiUseSG;
    z.Buff = buf;
    z.ucTapeCompressionMode = t->ucCompressionMode;
    z.bCompReqSmallerThanCurBlock = L > R;
    z.uiBytesToRead = R;
    z.uiDataLen = req->uiDataLen;
    z.DecompressSem = &sem;
    z.DecompressDataPtr = &out;
    z.pucLZOptr = d->pucLZOptr;
    cvsem_lock(&sem);
    int rc = ioctl_decompress_tape(&z);
    // The request was not accepted, so waiting for its signal could hang the drive's thread; the
    // semaphore is unlocked and destroyed instead.
    if (rc < 0) {
        cvsem_unlock(&sem);
        cvsem_destroy(&sem);
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: READ:Tape:%d, Decompression failed %d, CompSize %d, ActualSize %d, RetSize %d",
                    int(t->VID), rc, int(C), int(L), 0);
        return -1;
    }
    cvsem_wait(&sem);
    cvsem_destroy(&sem);
    // A result of -8 is let through here, but the size check below still has to find exactly L
    // bytes.
    if (out.iRet != 0 && out.iRet != -8) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: READ:Tape:%d, Decompression failed %d, CompSize %d, ActualSize %d, RetSize %d",
                    int(t->VID), out.iRet, int(C), int(L), int(out.uiUnCompSizeB));
        return -1;
    }
    if (out.uiUnCompSizeB != L) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: READ:%d, Uncompressed Size %d doesn't match saved size %d",
                    int(t->VID), int(out.uiUnCompSizeB), int(L));
        return -1;
    }
    TLEDebugMsg(__FILE__, __LINE__, "Decompression success, Decompressed Size %d, CompressedSize %d",
                int(out.uiUnCompSizeB), int(C));
    return out.uiUnCompSizeB;
}

}  // namespace

// Works out first and moves data second. R is the request in bytes, L the block's size as written
// (-1 if unknown), C its stored size, N the tape bytes the read would cover and P the bytes that
// can be delivered. Wrong length, end of data, capacity and file marks each adjust P and set a
// flag; then at most one read is made, and the flags choose the answer. The drive's head moves
// only after the data has been read and unpacked.
uint32_t DRead(void *pv, PTLE_REQUEST req) {
    auto *d = static_cast<PVIRTUAL_TAPE_DRIVE>(pv);
    switch (medium_check(d, req, "TLE_ERROR: READ Critical error!! No Tape Loaded?")) {
        case kAnswered: return 0;
        case kNoTape: return 104;
        case kGoOn: break;
    }
    PVIRTUAL_TAPE t = d->pVirtualTape;
    const uint32_t n = be24(req->CDB + 2);
    const bool fixed = req->CDB[1] & 1, sili = req->CDB[1] & 2;
    if (n == 0) {
        TLECompleteGood(req, 0);
        return 0;
    }
    const uint32_t bs = d->ulBlockSizeB;
    if (fixed && bs == 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Read Using Fixed Blocks without setting BlockSize, Drive %d, Tape %d",
                    int(d->VID), int(t->VID));
        TLECompleteCheckCondition(req, 5, 0x24, 0);
        return 0;
    }
    const uint64_t R = fixed ? uint64_t(n) * bs : n;
    // Turns a byte residue into the unit of the information field: with fixed blocks of 512 bytes,
    // 1024 becomes 2; in variable mode it stays 1024.
    auto units = [&](int64_t bytes) { return fixed ? bytes / int64_t(bs) : bytes; };
    uint64_t head = d->ullTapeHeadLoc;
    const uint64_t eod = t->ullEndOfData;
    // Blank check: nothing is read, the head stays, and the whole request is the residue.
    if (head >= eod) {
        TLEDebugText(__FILE__, __LINE__, "EOD, Tape Head at EOD...");
        answer(req, 8, 0, 5, 0, true, units(int64_t(R)), 0);
        return 0;
    }

    uint32_t C = 0;
    // Without a recorded block here, L becomes -1. The read is then treated as uncompressed, and
    // the length comparisons below skip it through their tests for L >= 0.
    const uint32_t Lw = _GetVarBlockSizeAtByteAddr(d, head, &C);
    const int64_t L = Lw == TLE_NONE32 ? -1 : int64_t(Lw);
    // A block counts as compressed when its two sizes differ, whatever the drive's current
    // compression setting is. One that was stored at its full size is read as plain data.
    const bool compressed = L >= 0 && uint32_t(L) != C;
    bool ili = false, eom = false, fm = false, at_fm = false;
    bool short_req = false;  // the block is longer than the request
    uint64_t P = R;
    ExtraBuf extra;
    std::vector<uint8_t> bounce;
    void *buf = req->DataPtr;
    uint32_t useSG = req->uiUseSG;
    if (!compressed) {
        TLEDebugMsg(__FILE__, __LINE__, "READ: Current Block Not compressed, Size %d", int(L));
        if (L >= 0 && int64_t(R) < L) {
            TLEDebugMsg(__FILE__, __LINE__, "%d: READ: Requested Size %d < CurBlock %d, returning Illegal length",
                        int(d->VID), int(R), int(L));
            ili = short_req = true;
        }
    } else {
        TLEDebugMsg(__FILE__, __LINE__, "READ: Block Compressed, Actual Size %d, Compressed Size %d", int(L), int(C));
        if (L > int64_t(R) || round512(C) > round512(R)) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: READ: Req < CurBloc, req %d, compressed %d, uncompressed %d",
                        int(R), int(C), int(L));
            ili = true;
            short_req = L > int64_t(R);
            // The room missing beyond the host's R bytes, since the stored form is read in whole
            // 512-byte units. With C = 3000 and R = 1000 the read needs 3072 bytes, so D is 2072.
            const uint64_t D = round512(std::max<uint64_t>(C, R)) - R;
            // Both ways of finding room end here when memory is short. The request is answered, so
            // the caller returns 0 afterwards.
            auto no_roundup = [&] {
                TLEDebugMsg(__FILE__, __LINE__,
                            "TLE_ERROR: READ: Not Enough memory for roundup, Non-512 BytesToRead %d || "
                            "CompReqSmallerThanBlock %d..",
                            int(R), int(short_req));
                TLEHexDump("!!!! INVALID READ", req->CDB, int(req->CDBLen));
                TLECompleteCheckCondition(req, 5, 0x24, 0);
            };
            TLEDebugMsg(__FILE__, __LINE__, "READ: Non-512 multiple, uiBytesToRead = %d RoundUp to %d diff %d", int(R),
                        int(round512(std::max<uint64_t>(C, R))), int(D));
            if (D > 0 && req->uiUseSG == 0) {
                // The server's block road reads into flat memory or its own lists, not into the
                // kernel's scatter list of a round-up area: a flat host buffer gets a private one.
                try {
                    bounce.resize(round512(std::max<uint64_t>(C, R)));
                } catch (const std::bad_alloc &) {
                    no_roundup();
                    return 0;
                }
            } else if (D > 0) {
                // The host's list is extended by one entry for the D extra bytes. From here on the
                // read and the decompression work on the temporary list, so buf and useSG must
                // change together.
                extra.c.ReqDataPtr = req->DataPtr;
                extra.c.ReqUseSG = req->uiUseSG;
                extra.c.uiUseSG = req->uiUseSG ? req->uiUseSG + 1 : 2;
                extra.c.uiRoundUpLen = uint32_t(D);
                extra.c.uiBytesToRead = uint32_t(R);
                extra.c.uiOrder = GetOrder(uint32_t(D));
                int rc = ioctl_create_extra_read_buffer(&extra.c);
                if (rc < 0 || extra.c.slTmpList == nullptr || extra.c.ucTempBuff == nullptr) {
                    no_roundup();
                    return 0;
                }
                extra.made = true;
                buf = extra.c.slTmpList;
                useSG = extra.c.uiUseSG;
            }
        }
    }
    if (L >= 0 && L < int64_t(R)) {
        TLEDebugMsg(__FILE__, __LINE__, "%d: READ: CurBlockSize %d < Requested Size %d", int(d->VID), int(L), int(R));
        ili = true;
        // The request is longer than the block, so one block is delivered and no more. With R =
        // 65536 and L = 1024, P becomes 1024.
        P = uint64_t(L);
    }
    // The limits on tape are measured with the stored size for a compressed block, as that is the
    // room it takes up there.
    const uint64_t N = compressed ? C : R;
    if (head + N > eod) {
        TLEDebugMsg(__FILE__, __LINE__, "EOD & ILI.. CurBlock %d, Req %d", int(L), int(R));
        ili = true;
        P = L >= 0 ? std::min<uint64_t>(uint64_t(L), R) : eod - head;
    }
    if (head + N > t->ullMaxCapacityB) {
        TLEDebugText(__FILE__, __LINE__, "EOM, TapeHead+BytesToRead > EOM...");
        P = head < t->ullMaxCapacityB ? t->ullMaxCapacityB - head : 0;
        eom = true;
    }
    const uint64_t next = d->ullNextFileMarkLoc;
    // At a mark there is nothing to deliver, and at_fm later overrides a length mismatch found
    // above. A mark further on cuts the read short only when the length was right, so a wrong
    // length is reported before the mark is.
    if (next != TLE_NONE64 && head >= next) {
        TLEDebugText(__FILE__, __LINE__, "FM, TapeHead at NextFM...");
        at_fm = true;
        P = 0;
    } else if (!ili && next != TLE_NONE64 && head + N > next) {
        P = next - head;
        fm = true;
        TLEDebugText(__FILE__, __LINE__, "FM, TapeHead+BytesToRead > NextFM...");
    }

    uint64_t got = 0;  // data bytes for the host
    bool read_any = false;
    if (P != 0 && !at_fm) {
        // A compressed block has to be read whole, even when the host wants less of it; plain data
        // is read only as far as it will be delivered.
        const uint32_t want = uint32_t(compressed ? C : P);
        uint32_t rd = 0;
        uint32_t st = bounce.empty()
                          ? V_ReadTapeSCSI(d->hAttach, t->ulTapeHdrSize512B, head, useSG, buf, want, &rd, req)
                          : V_ReadTape(d->hAttach, t->ulTapeHdrSize512B, head, 0, bounce.data(), want, &rd);
        if (st != 0) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Read Failed %d", int(st));
            // The head has not moved. The pointers to the marks around it are worked out again
            // before the whole request is reported as the residue.
            SetNextPrevFileMarkPtrs(d, d->ullTapeHeadLoc);
            answer(req, 3, 0x11, 0, 0, true, units(int64_t(R)), 0);
            return 0;
        }
        read_any = true;
        if (compressed) {
            void *zbuf = bounce.empty() ? buf : bounce.data();
            // In a split READ a flat buffer holds the earlier blocks already, so unpacking has to
            // start at this block's offset and not at the front of the buffer.
            if (bounce.empty() && useSG == 0 && req->uiMultipleReadOffset)
                zbuf = static_cast<uint8_t *>(buf) + req->uiMultipleReadOffset;
            int64_t u = decompress(d, req, useSG, zbuf, uint32_t(L), C, uint32_t(R));
            if (u < 0) {
                TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Read Block Failed, Tape %d, THL %lld, CurBlockSize %d",
                            int(t->VID), (long long)head, int(L));
                TLECompleteCheckCondition(req, 3, 0x0C, 0);
                return 0;
            }
            if (C % 512)
                TLEDebugMsg(__FILE__, __LINE__, "Non 512 byte multiple read, BlockSize %d, CurTapeHead %lld", int(C),
                            (long long)head);
            // The head advances by the stored size in whole sectors, not by the bytes delivered: C
            // = 700 moves it 1024. The local head reaches the drive only below, so a failed
            // decompression leaves the position as it was.
            head += round512(C);
            got = std::min<uint64_t>(uint64_t(u), R);
            if (!bounce.empty()) {
                // At most R bytes: the host's transfer length.
                memcpy(static_cast<uint8_t *>(req->DataPtr) + req->uiMultipleReadOffset, bounce.data(), got);
            }
        } else {
            // After a request that was too short, the rest of the block is skipped: R = 32768 on a
            // block of 65536 moves the head by 65536, and the next READ begins at the next block.
            head += short_req ? round512(uint64_t(L)) : round512(P);
            got = P;
        }
        d->ullTapeHeadLoc = head;
    }

    uint32_t len = uint32_t(got);
    // The order of these branches sets which condition the host hears of when several hold: a
    // wrong length, then the end of the medium, then a mark, then GOOD.
    if (ili && !at_fm) {
        if (read_any) SetNextPrevFileMarkPtrs(d, head);
        if (sili) {
            // With lengths suppressed, the one case still reported is a fixed read that delivered
            // less than the whole block; the information field is marked not valid. The other
            // mismatches end in GOOD.
            if (fixed && L >= 0 && int64_t(P) < L) {
                TLEDebugMsg(__FILE__, __LINE__, "Block legth %d, uiBytesPossible=%d, uiCurBlockSizeB=%d", int(bs),
                            int(P), int(L));
                answer(req, 0, 0, 0, kILI, false, 0, len);
            } else {
                TLEDebugMsg(__FILE__, __LINE__, "%d: SILI bit set, returning GOOD STATUS", int(d->VID));
                TLECompleteGood(req, len);
            }
        } else {
            int64_t info;
            if (short_req && compressed) {
                info = int64_t(R) - L;
                TLEDebugMsg(__FILE__, __LINE__, "Comp Req < Cur Block, Residue %d, Bytes returned %d", int(info),
                            int(len));
            } else if (short_req) {
                // Negative, since the block is the longer one: R = 32768 and L = 65536 give
                // -32768.
                info = int64_t(R) - L;
                TLEDebugMsg(__FILE__, __LINE__, "UnComp Req < Cur Block, Residue %d, Bytes returned %d", int(info),
                            int(len));
            } else {
                // In fixed mode the block that came up short counts as not read, hence the added
                // 1: one block of 1024 asked for and 512 found gives 0 + 1. In variable mode the
                // residue is the plain byte difference.
                info = fixed ? (int64_t(R) - int64_t(P)) / int64_t(bs) + 1 : int64_t(R) - int64_t(P);
                TLEDebugMsg(__FILE__, __LINE__, "ILI uiResidue %d\n", int(info));
            }
            answer(req, 0, 0, 0, kILI, true, info, len);
        }
    } else if (eom) {
        SetNextPrevFileMarkPtrs(d, head);
        answer(req, 3, 0, 2, kEOM, true, units(int64_t(R) - int64_t(got)), len);
    } else if (fm || at_fm) {
        // In variable mode, data found before the mark is returned as a short block and the mark
        // is left for the next READ. A fixed read, or one that starts at the mark, reports it now.
        if (!fixed && read_any) {
            SetNextPrevFileMarkPtrs(d, head);
            answer(req, 0, 0, 0, kILI, true, int64_t(R) - int64_t(got), len);
        } else {
            // The head steps over the mark, so the next READ starts behind it; staying would
            // report the same mark again and again.
            d->ullTapeHeadLoc = head = next + TLE_FM_BLOCK_BYTES;
            SetNextPrevFileMarkPtrs(d, head);
            answer(req, 0, 0, 1, kFM, true, units(int64_t(R) - int64_t(got)), len);
        }
    } else {
        TLECompleteGood(req, len);
    }
    // Counts the bytes given to the host, not the stored size. The answers that returned early
    // above are not counted.
    d->ullBytesRead += len;
    return 0;
}

// ---- WRITE(6) -----------------------------------------------------------------------------------

namespace {

// What WRITE and WRITE FILEMARKS check first: the medium check (no_tape traced when there is no
// tape record), then a write-protected or replicating tape answers 7/27h/00h.
Check write_check(PVIRTUAL_TAPE_DRIVE d, PTLE_REQUEST req, const char *no_tape) {
    Check c = medium_check(d, req, no_tape);
    if (c != kGoOn) return c;
    PVIRTUAL_TAPE t = d->pVirtualTape;
    if (t->bWriteProtected || t->bReplicationActive) {
        TLECompleteCheckCondition(req, 7, 0x27, 0);
        return kAnswered;
    }
    return kGoOn;
}

void early_warning_answer(PVIRTUAL_TAPE_DRIVE d, PTLE_REQUEST req, uint32_t B, bool early) {
    PVIRTUAL_TAPE t = d->pVirtualTape;
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: WriteBlock: Tape [%s]: %d, Early Warning, Drive %d at %lld",
                t->sBarCode, int(t->VID), int(d->VID), (long long)d->ullTapeHeadLoc);
    Rep_UpdateTapeInfo(d);
    // When early is set the host has had its GOOD, and a second completion would break the rule of
    // one answer per request. Otherwise the warning carries a residue of 0 and B bytes, because
    // the data was written in full.
    if (!early) answer(req, 0, 0, 2, kEOM, true, 0, B);
}

}  // namespace

// Refusals and changes of the tape's limits come first, then the write, then the bookkeeping: mark
// table, head and end of data, block list. The flag early runs through all of it: once it is set
// after the write, the host has been answered, and a later problem can only be noted for its next
// command.
uint32_t DWrite(void *pv, PTLE_REQUEST req) {
    auto *d = static_cast<PVIRTUAL_TAPE_DRIVE>(pv);
    switch (write_check(d, req, "TLE_ERROR: WRITE BLOCK Critical error!! No Tape Loaded?")) {
        case kAnswered: return 0;
        case kNoTape: return 104;
        case kGoOn: break;
    }
    PVIRTUAL_TAPE t = d->pVirtualTape;
    const uint32_t n = be24(req->CDB + 2);
    const bool fixed = req->CDB[1] & 1;
    if (n == 0) {
        TLECompleteGood(req, 0);
        return 0;
    }
    const uint32_t bs = d->ulBlockSizeB;
    if (fixed && bs == 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: WRITE Using Fixed Blocks without setting BlockSize, Drive %d, Tape %d",
                    int(d->VID), int(t->VID));
        TLECompleteCheckCondition(req, 5, 0x24, 0);
        return 0;
    }
    const uint64_t B64 = fixed ? uint64_t(n) * bs : n;
    // The product is held in 64 bits: 16777215 blocks of 512 bytes are over 8 GB and would wrap in
    // 32 bits to a wrong but plausible length.
    if (B64 > 0xFFFFFFFFull) {
        TLECompleteCheckCondition(req, 5, 0x24, 0);
        return 0;
    }
    const uint32_t B = uint32_t(B64);
    // A write-behind failure is reported before anything more is written behind it.
    if (TLEWriteBehindFailurePending(d) &&
        drain_and_report(d, req, "TLE_ERROR: Write: Timed out waiting for pending commands. vDrive %d") == kAnswered)
        return 0;

    uint64_t head = d->ullTapeHeadLoc;
    // The data area starts behind the header, so changing the header size moves every position on
    // the tape. That is possible only at head 0, where the old contents are being overwritten, and
    // it must happen before hdr is read below.
    if (head == 0 && TLETapeDataStart(t->ulTapeHdrSize512B) == uint64_t(TLE_OLD_TAPE_HDR_512B) * 512) {
        t->ulTapeHdrSize512B = TLE_TAPE_HDR_512B;
        t->ullEarlyWarningLocB = t->ullMaxCapacityB - (TLETapeDataStart(t->ulTapeHdrSize512B) + kEWSlack);
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Tape [%s] %d, overwriting old format tape, switching to new format",
                    t->sBarCode, int(t->VID));
        Rep_UpdateTapeInfo(d);
    }
    const uint64_t hdr = TLETapeDataStart(t->ulTapeHdrSize512B);
    if (t->bTapeOnDemand) {
        uint64_t end = head + round512(B) + hdr + kEWSlack;
        // Grows only when the write with header and slack passes the allocated size but stays
        // under the capacity.
        if (end < t->ullMaxCapacityB && end > t->ullAllocatedSizeB && expand_tape(d) != 0) {
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_INFO: Expand Tape %d failed. Disabling TOD and resetting MaxCapcity to Allocated Size %lld "
                        "bytes",
                        int(t->VID), (long long)t->ullAllocatedSizeB);
            // Expansion failed, so the tape ends at what it has. With the early warning at the
            // head, the write can still go ahead if it fits into the slack, and is answered with
            // an early warning; later writes run into the end of the medium.
            t->ullMaxCapacityB = t->ullAllocatedSizeB;
            t->ullEarlyWarningLocB = head;
            t->bTapeOnDemand = 0;
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Tape %d [%s], New EarlyWarningLoc %lld", int(t->VID),
                        t->sBarCode, (long long)t->ullEarlyWarningLocB);
            Rep_UpdateTapeInfo(d);
        }
    }
    // A shredding tape that is empty, with the head at 0, is treated as an overwrite as well,
    // although no data lies beyond the head.
    const bool overwrite = head < t->ullEndOfData || (t->bTapeShredding && head == 0 && t->ullEndOfData == 0);
    bool shrunk = false;
    if (overwrite) {
        calculateActualData(d);
        shrunk = shrink_behind_head(d, B, false);
    }
    // Answering early is allowed only while a failure from lack of room is unlikely: more than
    // 52428800 bytes before the early warning, and the current block list number no higher than
    // 2337. Closer to either limit the host must wait for the real result.
    bool early = gbEarlyCB && head + 52428800 < t->ullEarlyWarningLocB && d->ulCurBlockList <= 2337;
    if (!early) FlushCoalesceBuffers(d);
    // An overwrite frees the room behind the head, so the full mark has to go before it is tested
    // on the next line.
    if (overwrite) t->bTapeFull = 0;
    if (t->bTapeFull) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: WriteBlock: EOM - Drive %d, Tape %d [%s] at %lld", int(d->VID),
                    int(t->VID), t->sBarCode, (long long)head);
        ReturnEOM(req, n);
        return 0;
    }
    // The slack behind the early warning is the last room on the tape. A write that would pass its
    // end is refused whole, with all n units as the residue.
    if (head + round512(B) > t->ullEarlyWarningLocB + kEWSlack) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: WriteBlock: EOM - Drive %d, Tape %d [%s] at %lld", int(d->VID),
                    int(t->VID), t->sBarCode, (long long)head);
        ReturnEOM(req, n);
        return 0;
    }
    // Several fixed blocks written at once stay uncompressed, because the block list is later
    // given one stored size for each of them, found by dividing the bytes written by n.
    bool compress = d->bCompressionEnabled && !(fixed && n > 1);

    UpdateOverwrittenBlock(d);
    uint32_t written = 0;
    // compress and early are passed by address and may come back changed; the code below must use
    // the values found after this call.
    uint32_t st = V_WriteTapeAsync(d, head, req->uiUseSG, req->DataPtr, B, &written, &compress, &early, req, false,
                                   nullptr);
    if (st != 0) {
        if (early) {
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_ERROR: WRITE: Tape %d Failed [%d], Callback already done, next command will fail.. ",
                        int(t->VID), int(st));
            // The host already believes the write succeeded. The failure is kept with its position
            // so that the next command reports it, and the head and end of data stay unchanged.
            TLENoteWriteBehindFailure(d, int32_t(st), head);
            return 0;
        }
        // A write-behind failure that arrived after the check above: the write was not issued.
        if (TLEWriteBehindFailurePending(d) &&
            drain_and_report(d, req, "TLE_ERROR: Write: Timed out waiting for pending commands. vDrive %d") ==
                kAnswered)
            return 0;
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Write: Tape %d [%s] WriteBlock Failed EC %d", int(t->VID),
                    t->sBarCode, int(st));
        if (d->ullNextFileMarkLoc != TLE_NONE64) ResetFileMarkTableToCurLoc(d);
        if (head < t->ullEndOfData) {
            _ResetBlockListToCurLoc(d);
            calculateActualData(d);
        }
        // What did reach the tape becomes the end of data, once marks and lists beyond the head
        // have been cut. If 3072 of 8192 bytes were written in blocks of 1024, the residue is 5
        // blocks.
        d->ullTapeHeadLoc = t->ullEndOfData = head + round512(written);
        SetNextPrevFileMarkPtrs(d, d->ullTapeHeadLoc);
        d->ullBytesWritten += written;
        Rep_UpdateTapeInfo(d);
        answer(req, 3, 0x0C, 0, 0, true, fixed ? int64_t(B - written) / int64_t(bs) : int64_t(B - written),
               written);
        return 0;
    }

    d->ullBytesWritten += written;
    V_UpdateTapeProperties(d);
    // Both values are taken before the head and the end of data move; afterwards they could no
    // longer tell an overwrite from an append.
    const uint64_t old_eod = t->ullEndOfData;
    const bool marks_beyond = d->ullNextFileMarkLoc != TLE_NONE64;
    uint32_t marks_failed = 0;
    if (head < old_eod) {
        TLEDebugMsg(__FILE__, __LINE__, "Tape: %d, Overwriting..Reseting Block list..", int(t->VID));
        if (!shrunk) Rep_UpdateTapeInfo(d);
        // The lists must be cut at the old head before the new block is added, or entries for
        // overwritten blocks would stay behind it.
        _ResetBlockListToCurLoc(d);
        // The counter from the lists as cut, not less what it counted beyond: it may count blocks
        // a crash lost.
        calculateActualData(d);
        Rep_UpdateTapeInfo(d);
    }
    const uint64_t stored = round512(written);
    d->ullTapeHeadLoc = t->ullEndOfData = head + stored;
    // This counter takes the host's bytes, B, while the head and the end of data move by the
    // stored size.
    t->ullActualDataOnTapeB += B;
    if (marks_beyond) {
        TLEDebugMsg(__FILE__, __LINE__, "Tape:%d, Overwriting..Reseting file marks..", int(t->VID));
        uint32_t rs = ResetFileMarkTableToCurLoc(d);
        SetNextPrevFileMarkPtrs(d, d->ullTapeHeadLoc);
        Rep_UpdateTapeInfo(d);
        if (rs != 0) {
            // The data is on the tape (and goes into the map below), the marks behind it stay.
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Write: Tape %d [%s]: file marks beyond %lld not dropped, EC %d",
                        int(t->VID), t->sBarCode, (long long)head, int(rs));
            marks_failed = rs;
        }
    }

    // The stored size of one block: 4 blocks of 1024 give 4096 / 4. In variable mode the whole
    // write is a single block, and its compressed size is passed.
    const uint32_t per_block = fixed ? written / n : written;
    uint32_t bl = _UpdateBlockList(d, compress, fixed ? bs : B, fixed ? n : 1, per_block, head);
    if (bl == 136) {
        // 136 means that the lists are nearly used up. The block itself is recorded, so the data
        // stays, and the early warning is pulled forward to the head.
        t->ullEarlyWarningLocB = d->ullTapeHeadLoc;
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Tape [%s], Early Warning set to %lld", t->sBarCode,
                    (long long)t->ullEarlyWarningLocB);
        early_warning_answer(d, req, B, early);
        return 0;
    }
    if (bl == 156) {
        // Without a list entry the block could not be found again, so head, end of data and
        // counter go back to their values before the write, and the tape is marked full.
        d->ullTapeHeadLoc = t->ullEndOfData = head;
        t->ullActualDataOnTapeB -= B;
        t->bTapeFull = 1;
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: WriteBlock: No space for BlockList, marking tape as FULL, Tape %d [%s] at %lld",
                    int(t->VID), t->sBarCode, (long long)head);
        Rep_UpdateTapeInfo(d);
        // A host already told GOOD learns of the lost write from its next command.
        if (early)
            TLENoteWriteBehindFailure(d, int32_t(bl), head);
        else
            ReturnEOM(req, n);
        return 0;
    }
    if (bl != 0)
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Write: Tape %d [%s]: block list update failed EC %d", int(t->VID),
                    t->sBarCode, int(bl));
    // Saving at each write would be costly, so an ordinary append saves when the end of data
    // enters another stretch of 104857600 bytes: from 104000000 to 105000000 the quotient goes
    // from 0 to 1.
    if (t->ullEndOfData / 104857600 != old_eod / 104857600) Rep_UpdateTapeInfo(d);
    if (marks_failed) {
        Rep_UpdateTapeInfo(d);
        if (early)
            TLENoteWriteBehindFailure(d, int32_t(marks_failed), head);
        else
            answer(req, 3, 0x0C, 0, 0, true, 0, B);
        return 0;
    }
    // Past the early warning but within the slack, the write stands and the host is told that the
    // end is near.
    if (t->ullEndOfData > t->ullEarlyWarningLocB) {
        early_warning_answer(d, req, B, early);
        return 0;
    }
    if (!early) TLECompleteGood(req, B);
    return 0;
}

// ---- WRITE FILEMARKS(6) ---------------------------------------------------------------------------

namespace {

// Reads the record at prev, sets its forward link to at and writes it back; the other header
// fields are kept. With TLE_NONE64 as at, it cuts the link again, which the caller uses to undo
// it. rec is the caller's scratch buffer of one record.
uint32_t link_previous(PVIRTUAL_TAPE_DRIVE d, uint64_t prev, uint64_t at, std::vector<uint8_t> &rec) {
    PVIRTUAL_TAPE t = d->pVirtualTape;
    uint32_t got = 0;
    if (uint32_t st = V_ReadTape(d->hAttach, t->ulTapeHdrSize512B, prev, 0, rec.data(), TLE_FM_RECORD_BYTES, &got))
        return st;
    FILE_MARK h;
    TLEDecodeFMHeader(rec.data(), &h);
    h.ullNext = at;
    TLEEncodeFMHeader(&h, rec.data());
    uint32_t done = 0;
    return V_WriteTape(d, prev, 0, rec.data(), TLE_FM_RECORD_BYTES, &done, 6, false);
}

// SYNCHRONIZE CACHE(10) of the loaded tape's device: what the drive has written is on stable storage
// when it answers 0.
uint32_t flush_unit(PVIRTUAL_TAPE_DRIVE d) {
    uint8_t cdb[10] = {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    zavivu_io_result r;
    memset(&r, 0, sizeof r);
    cvsem_init(&r.sem);
    cvsem_lock(&r.sem);
    int st = TLEGetScsiExec()(d->hAttach, 10, cdb, nullptr, TLECallBack, &r, nullptr, 0);
    // The command was not issued, so there is no completion to wait for. Otherwise the wait below
    // is needed, as the result and its semaphore live on this stack.
    if (st != 0) {
        cvsem_unlock(&r.sem);
        cvsem_destroy(&r.sem);
        return uint32_t(st);
    }
    cvsem_wait(&r.sem);
    cvsem_destroy(&r.sem);
    return r.err;
}

// Takes back the k marks this command wrote before the block map ran out of lists.
uint32_t take_back(PVIRTUAL_TAPE_DRIVE d, uint32_t k) {
    // Undoes k marks from the last one back, stepping head and end of data over each and deleting
    // the last table entry. The index is the count less 1, so the count is lowered only after the
    // deletion; on a failure it still matches the table.
    PVIRTUAL_TAPE t = d->pVirtualTape;
    for (uint32_t i = 0; i < k; ++i) {
        d->ullTapeHeadLoc -= TLE_FM_BLOCK_BYTES;
        t->ullEndOfData -= TLE_FM_BLOCK_BYTES;
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Tape %d [%s], Removing File Mark at %d", int(t->VID), t->sBarCode,
                    int(d->ullTapeHeadLoc));
        uint32_t st = DeleteFMLoc(d, t->ulNoOfFileMarks - 1);
        if (st) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Error in deleting FM num=%d. Ret=%d", int(t->ulNoOfFileMarks),
                        int(st));
            return st;
        }
        t->ulNoOfFileMarks--;
    }
    if (t->ulNoOfFileMarks == 0) t->ullFirstFileMarkLoc = TLE_NONE64;
    // The marks taken back are in the block map too.
    uint32_t cut = _ResetBlockListToCurLoc(d);
    if (cut != 0 && cut != TLE_NONE32) return cut;
    calculateActualData(d);
    // Full, so the next write is refused until the tape is overwritten from an earlier position.
    t->bTapeFull = 1;
    if (uint32_t st = SetNextPrevFileMarkPtrs(d, d->ullTapeHeadLoc)) return st;
    return Rep_UpdateFMTable(d);
}

}  // namespace

// Each mark is written as a record, linked from the mark before it, entered in the mark table and
// then in the block list, in that order. Earlier writes are drained first, so a mark cannot be
// reported as good over data that failed. An error inside the loop breaks to one shared answer at
// the end, while running out of room is answered on the spot.
uint32_t DWriteFileMarks(void *pv, PTLE_REQUEST req) {
    auto *d = static_cast<PVIRTUAL_TAPE_DRIVE>(pv);
    switch (write_check(d, req, "TLE_ERROR: WFM: Critical error!! No Tape Loaded?")) {
        case kAnswered: return 0;
        case kNoTape: return 104;
        case kGoOn: break;
    }
    PVIRTUAL_TAPE t = d->pVirtualTape;
    if (drain_and_report(d, req, "TLE_ERROR: DWriteFileMarks: Timed out waiting for pending commands. vDrive %d") ==
        kAnswered)
        return 0;
    const uint32_t n = be24(req->CDB + 2);
    TLEDebugMsg(__FILE__, __LINE__, "Write %d FMs. on tape=%d", int(n), int(t->VID));
    if (n == 0) {
        // A count of 0 writes nothing, but the drain above has already run, so the host can use it
        // to learn whether its earlier writes succeeded.
        Rep_UpdateTapeInfo(d);
        TLECompleteGood(req, 0);
        return 0;
    }
    if (req->CDB[1] & 2) {
        TLEHexDump("!!!! INVALID WRITE FM CDB", req->CDB, int(req->CDBLen));
        TLECompleteCheckCondition(req, 5, 0x24, 0);
        return 0;
    }
    if (d->ullTapeHeadLoc == 0 && t->uiFMTableVersion == 2 && t->uiPrevFMTableVersion == 1) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Tape [%s] %d, overwriting old FM tape format, switching from v%d to v%d",
                    t->sBarCode, int(t->VID), int(t->uiPrevFMTableVersion), 2);
        t->uiPrevFMTableVersion = 2;
        Rep_UpdateTapeInfo(d);
    }
    const uint64_t hdr = TLETapeDataStart(t->ulTapeHdrSize512B);
    // As a data write: marks that would not all fit before the end of the medium are refused at once,
    // none written, rather than written one by one until the device runs out.
    if (t->bTapeFull ||
        d->ullTapeHeadLoc + uint64_t(n) * TLE_FM_BLOCK_BYTES > t->ullEarlyWarningLocB + kEWSlack) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: WriteFM, EOM - Tape %d [%s], Drive %d at %lld", int(t->VID),
                    t->sBarCode, int(d->VID), (long long)d->ullTapeHeadLoc);
        ReturnEOM(req, n);
        return 0;
    }
    std::vector<uint8_t> rec, prev_rec;
    try {
        rec.resize(TLE_FM_RECORD_BYTES);
        prev_rec.resize(TLE_FM_RECORD_BYTES);
    } catch (const std::bad_alloc &) {
        TLEDebugText(__FILE__, __LINE__, "TLE_ERROR: WFM:Failed to allocate memory");
        // Nothing has been completed yet, so the non-zero result makes the dispatcher answer the
        // host.
        return 100;
    }
    uint32_t st = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t at = d->ullTapeHeadLoc;
        // The early warning may have moved to the head on a mark before (the block map filling up).
        if (at + TLE_FM_BLOCK_BYTES > t->ullEarlyWarningLocB + kEWSlack) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: WriteFM, EOM - Tape %d [%s], Drive %d at %lld",
                        int(t->VID), t->sBarCode, int(d->VID), (long long)at);
            Rep_UpdateTapeInfo(d);
            // The marks written so far stay, so the residue is what is left: with n = 5 and i = 2
            // it is 3.
            ReturnEOM(req, n - i);
            return 0;
        }
        // A tape on demand grows under every mark that needs it, as under data.
        const uint64_t end = at + TLE_FM_BLOCK_BYTES + hdr;
        if (t->bTapeOnDemand && end <= t->ullMaxCapacityB && end > t->ullAllocatedSizeB) {
            // Unlike a data write, a failed expansion ends the command and leaves the tape's
            // limits alone; the residue again counts the marks not written.
            if ((st = expand_tape(d))) {
                TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Expand Tape %d failed. Error %d, pendingCmds %d",
                            int(t->VID), int(st), atomic_read(&d->NoPendingCmds));
                Rep_UpdateTapeInfo(d);
                answer(req, 3, 0x0C, 0, 0, true, n - i, 0);
                return 0;
            }
        }
        // Taken before the pointers move on, since the new record points back to it and its own
        // forward link is updated below.
        const uint64_t prev = d->ullPrevFileMarkLoc;
        TLEBuildFileMarkRecord(rec.data(), prev);
        if (gbIncrementalExport) UpdateOverwrittenBlock(d);
        uint32_t done = 0;
        // The record is written before anything links to it, so a failure here leaves the chain
        // ending at the previous mark.
        if ((st = V_WriteTape(d, at, 0, rec.data(), TLE_FM_RECORD_BYTES, &done, 6, false))) break;
        if (prev == TLE_NONE64)
            t->ullFirstFileMarkLoc = at;
        else if ((st = link_previous(d, prev, at, prev_rec)))
            break;
        if ((st = UpdateFMTable(d, at))) {
            // The table does not count this mark, so the one before must not lead to it either.
            if (prev != TLE_NONE64 && link_previous(d, prev, TLE_NONE64, prev_rec))
                TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: WFM: FM at %lld still leads to the unrecorded one at %lld",
                            (long long)prev, (long long)at);
            break;
        }
        // Noted before the end of data is moved to the mark: if the mark overwrites data, the
        // count of data on the tape has to be worked out again.
        const bool before_eod = at < t->ullEndOfData;
        d->ullPrevFileMarkLoc = at;
        d->ullNextFileMarkLoc = TLE_NONE64;
        d->ullTapeHeadLoc = at + TLE_FM_BLOCK_BYTES;
        if ((st = SetNextPrevFileMarkPtrs(d, d->ullTapeHeadLoc))) break;
        if (before_eod) calculateActualData(d);
        // A mark ends the data, so whatever lay beyond it can no longer be read.
        t->ullEndOfData = d->ullTapeHeadLoc;
        uint32_t bl = _UpdateBlockList(d, false, TLE_FM_BLOCK_BYTES, 1, TLE_FM_BLOCK_BYTES, at);
        if (bl == 136) {
            // The block map is nearly full: early warning moves here, as for data, and the marks left go
            // on up to the end of the medium; the answer below reports the early warning.
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Early Warning while writing FM, Tape %d [%s]", int(t->VID),
                        t->sBarCode);
            if (t->ullEarlyWarningLocB > d->ullTapeHeadLoc) t->ullEarlyWarningLocB = d->ullTapeHeadLoc;
            Rep_UpdateTapeInfo(d);
            continue;
        }
        if (bl == 156) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: No space for BlockList to write FM, marking tape as FULL, Tape %d [%s] at %lld",
                        int(t->VID), t->sBarCode, (long long)at);
            // All marks of this command are taken back, the current one included: at i = 2 that is
            // 3. The host is therefore told that all n are missing.
            if ((st = take_back(d, i + 1))) break;
            Rep_UpdateTapeInfo(d);
            ReturnEOM(req, n);
            return 0;
        }
        if (bl != 0) {
            st = bl;
            break;
        }
        Rep_UpdateTapeInfo(d);
    }
    // The marks and every write before them are on the device; without IMMED its cache is flushed
    // before the host hears so, so that what the mark closes survives a loss of power.
    if (st == 0 && !(req->CDB[1] & 1) && (st = flush_unit(d)) != 0)
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: WriteFM: Tape %d [%s]: flushing the device failed %d", int(t->VID),
                    t->sBarCode, int(st));
    if (st != 0) {
        TLEDebugText(__FILE__, __LINE__, "TLE_ERROR: WriteFM Failed");
        Log('E', 40019, "WriteBlock failed", "$%d$%d", int(t->VID), int(st));
        // Shared by every failure in the loop and by the flush. No residue is given, so the host
        // cannot tell from this answer how many marks were written.
        TLECompleteCheckCondition(req, 3, 0x0C, 0);
        return 0;
    }
    // All marks are on the tape in either case; the warning says only that the end is near, and
    // its information field is marked not valid.
    if (t->ullEndOfData >= t->ullEarlyWarningLocB)
        answer(req, 0, 0, 2, kEOM, false, 0, 0);
    else
        TLECompleteGood(req, 0);
    return 0;
}
