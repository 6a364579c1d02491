// Synchronous block I/O: READ(10)/WRITE(10) through SCSI execution, one completion record per command.
#include "tle_blockio.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "bv_byteorder.h"
#include "evtmgr.h"
#include "siodatalist.h"
#include "tle_log.h"
#include "tle_status.h"
#include "vtl_upcall.h"

namespace {

// Turns byte-addressed reads and writes into SCSI commands that are waited for. The V_ functions
// check their arguments, fill an Xfer through make(), choose the descriptor's buffer kind and
// source and hand it to run(); the tape forms first add the tape's data start to the position.
// run() issues one command at a time through the submit function held here and sleeps until
// TLECallBack, on the completing thread, has filled and signalled the record on run()'s stack.
// Threads share this pointer and the write counters, all atomic. A caller's byte count is cleared
// on entry and set only after the whole transfer succeeded.
std::atomic<tle_scsiexec_fn> g_exec{nullptr};

uint64_t round512(uint32_t n) {
    // Widened before the addition, because 0xFFFFFFFF rounds to 2^32, which 32 bits would turn
    // into 0. 1000 gives 1024, while 1024 and 0 stay as they are.
    return (uint64_t(n) + 511) / 512 * 512;
}

// One transfer as the caller asked for it; run() cuts it into commands.
struct Xfer {
    const char *fn;  // the caller's name for messages
    bool read;
    int hAttach;
    uint64_t loc;
    uint64_t rounded;     // bytes moved
    uint32_t asked;       // the caller's length, for messages
    brevan_bufferdesc d;  // buflen and bufofs are set per command from here
};

// Handles map to slots modulo this size, so handles 3 and 259 share one pair of counters.
constexpr size_t kWriteCounts = 256;
std::atomic<uint64_t> g_writes_begun[kWriteCounts];
std::atomic<uint64_t> g_writes_ended[kWriteCounts];

size_t write_count_of(int hAttach) {
    // The cast to unsigned comes first so that a negative handle still gives a valid slot: -1
    // lands in slot 255, where a signed remainder would be negative.
    return size_t(unsigned(hAttach)) % kWriteCounts;
}

// Counts a write from before its first command to after its last, whatever its end.
class WriteSpan {
  public:
    // A read takes index 256, one past the last slot, so both bounds checks skip it and neither
    // counter moves.
    explicit WriteSpan(const Xfer &x) : i_(x.read ? kWriteCounts : write_count_of(x.hAttach)) {
        if (i_ < kWriteCounts) g_writes_begun[i_].fetch_add(1);
    }
    ~WriteSpan() {
        if (i_ < kWriteCounts) g_writes_ended[i_].fetch_add(1);
    }
    // A copy would count the end of the same write twice and put ended ahead of begun.
    WriteSpan(const WriteSpan &) = delete;
    WriteSpan &operator=(const WriteSpan &) = delete;

  private:
    size_t i_;
};

// Works out the sector range, refuses what cannot be addressed, then sends the commands in order.
// A failure in the middle returns at once, and what earlier commands moved stays moved. The caller
// must have set the buffer kind and source in x.d, since they are copied unchanged into each
// command's descriptor.
uint32_t run(Xfer &x) {
    // Stands before the checks, so a refused write also counts as begun and ended. The destructor
    // runs on every return below, which keeps the two counters in step.
    WriteSpan span(x);
    if (is_event_thread()) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: %s: not allowed on the event thread, handle %d", x.fn,
                    x.hAttach);
        return TLE_IO_REFUSED;
    }
    // Byte 4096 is sector 8. The division drops a remainder, so only a loc that is a multiple of
    // 512 addresses exactly the byte asked for.
    uint64_t first = x.loc / 512, count = x.rounded / 512;
    // Must come before the range check: with first and count both 0, first + count - 1 would wrap
    // to the largest 64-bit value and an empty transfer would be refused.
    if (count == 0) return 0;
    // Lengths from 0xFFFFFE01 up round to 2^32 and stop here. After a success the callers can
    // therefore cast rounded to 32 bits without loss.
    if (x.rounded > 0xFFFFFFFFull) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: %s: %u bytes do not round to a 32-bit length", x.fn,
                    x.asked);
        return TLE_IO_REFUSED;
    }
    // Tests the last sector touched: one sector at 0xFFFFFFFF passes, two sectors from there end
    // at 2^32 and are refused.
    if (first + count - 1 > 0xFFFFFFFFull) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: %s: Loc %llu, %llu sectors beyond the 32-bit sector range", x.fn,
                    (unsigned long long)x.loc, (unsigned long long)count);
        return TLE_IO_REFUSED;
    }
    // Fetched once, so all commands of one transfer go through the same function even if
    // TLESetScsiExec is called meanwhile.
    tle_scsiexec_fn exec = TLEGetScsiExec();
    uint32_t orig = x.d.origbuflen;
    for (uint64_t done = 0; done < count;) {
        // 70000 sectors become commands of 65535 and 4465, because the CDB's length field has 16
        // bits.
        uint32_t n = uint32_t(count - done < TLE_IO_MAX_SECTORS ? count - done : TLE_IO_MAX_SECTORS);
        uint8_t cdb[10] = {};
        cdb[0] = x.read ? 0x28 : 0x2A;
        // The 10-byte CDB holds the sector address big-endian in bytes 2 to 5 and the sector count
        // in bytes 7 and 8.
        store_be32(cdb + 2, uint32_t(first + done));
        store_be16(cdb + 7, uint16_t(n));
        brevan_bufferdesc d = x.d;
        d.buflen = n * 512;
        // bufptr stays the same for each command and only the offset moves, on top of the one the
        // caller set: a base of 1536 gives 1536, then 1536 + 33553920 after a full first command.
        d.bufofs = x.d.bufofs + uint32_t(done * 512);
        // Shares the caller's original length out over the commands; 0 means none was given and
        // stays 0. An original length of 1000 in a 1024-byte command gives 1000. The comparison
        // with done * 512 keeps left from wrapping once earlier commands have covered it.
        if (orig) {
            uint64_t left = orig > done * 512 ? orig - done * 512 : 0;
            d.origbuflen = uint32_t(left < d.buflen ? left : d.buflen);
        }
        zavivu_io_result r;
        memset(&r, 0, sizeof r);
        cvsem_init(&r.sem);
        // The record is zeroed, initialised and locked before the submit, because the completion
        // comes from another thread and may run before exec returns.
        cvsem_lock(&r.sem);
        int st = exec(x.hAttach, 10, cdb, &d, TLECallBack, &r, nullptr, 0);
        // After a failed submit no completion is waited for, so the record is torn down here. A
        // negative status comes back in unsigned form, -6 as 0xFFFFFFFA.
        if (st != 0) {
            cvsem_unlock(&r.sem);
            cvsem_destroy(&r.sem);
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: %s: brevan_vdev_scsiexec command failed %d", x.fn,
                        st);
            return uint32_t(st);
        }
        cvsem_wait(&r.sem);
        cvsem_destroy(&r.sem);
        if (r.err != 0) {
            if (x.read)
                TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: %s: Unexpected SCSI status from zavivu %d", x.fn,
                            int(r.err));
            else
                TLEDebugMsg(__FILE__, __LINE__,
                            "TLE_ERROR: %s: Unexpected SCSI status %d from zavivu, Loc %lld, BytesToWrite %d",
                            x.fn, int(r.err), (long long)x.loc, int(x.asked));
            // Dumps the full 64-byte copy; bytes past the sense actually returned are zero from
            // the memset above.
            if (r.sense_valid) TLEHexDump(x.read ? "READ: " : "WRITE: ", r.sense_data, sizeof r.sense_data);
            if (x.read)
                Log('E', 40065, "Vtape read failed", "$%d$%d", x.hAttach, int(r.err));
            else
                Log('E', 40066, "Vtape write failed", "$%d$%d", x.hAttach, int(r.err));
            return r.err;
        }
        done += n;
    }
    return 0;
}

// Fills what all transfers have in common. The rest of the descriptor is zero, so a caller that
// leaves bufsrc, origbuflen or is_user_buf alone sends 0.
Xfer make(const char *fn, bool read, int hAttach, uint64_t loc, void *Buff, uint32_t len) {
    Xfer x{};
    x.fn = fn;
    x.read = read;
    x.hAttach = hAttach;
    x.loc = loc;
    x.rounded = round512(len);
    x.asked = len;
    x.d.bufptr = Buff;
    x.d.is_datain = read ? 1 : 0;
    return x;
}

// A null buffer with length 0 passes, since run() then issues no command and never hands the
// pointer on.
bool null_buffer(const char *fn, const void *Buff, uint32_t len) {
    if (Buff || !len) return false;
    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: %s: no buffer for %u bytes", fn, len);
    return true;
}

// Descriptor sources of host and job data.
uint32_t host_src(uint32_t uiBufSrc) {
    switch (uiBufSrc) {
        case 2:
            return 9;
        case 3:
            return 10;
        case 12:
            return 14;
        case 13:
            return 15;
        default:
            return 0;
    }
}

// The shared part of the plain and the host reads.
uint32_t read_into(Xfer &x, uint32_t uiUseSG, void *Buff, uint32_t *puiReadB) {
    if (uiUseSG) {
        if (!kbv_is_kernel_address(Buff)) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: sg logic for V_ReadBlock(). invalid buf=%p", Buff);
            return TLE_IO_REFUSED;
        }
        x.d.buftype = BV_BUF_SIOLIST;
        x.d.iKernUseSG = int(uiUseSG);
    } else {
        x.d.buftype = BV_BUF_FLAT;
        x.d.is_user_buf = kbv_is_kernel_address(Buff) ? 0 : 1;
    }
    uint32_t st = run(x);
    if (st == 0 && puiReadB) *puiReadB = uint32_t(x.rounded);
    return st;
}

}  // namespace

TLEWriteCount TLEWritesThrough(int hAttach) {
    size_t i = write_count_of(hAttach);
    uint64_t begun = g_writes_begun[i].load();  // first: an end counted later cannot hide a write begun since
    return {begun, g_writes_ended[i].load()};
}

void TLESetScsiExec(tle_scsiexec_fn fn) {
    g_exec.store(fn);
}

tle_scsiexec_fn TLEGetScsiExec() {
    tle_scsiexec_fn fn = g_exec.load();
    return fn ? fn : brevan_vdev_scsiexec_key;
}

// Runs on the completing thread while run() sleeps, and writes into the record on run()'s stack
// that came along as user_param.
void TLECallBack(vdev_result *pResult) {
    auto *r = static_cast<zavivu_io_result *>(pResult->user_param);
    r->err = pResult->status;
    r->actual_length = pResult->actual_length;
    if (pResult->sense_data && pResult->sense_data_length) {
        // Cut to the record's 64 bytes, so longer sense cannot run past the array.
        uint32_t n = pResult->sense_data_length < sizeof r->sense_data ? pResult->sense_data_length
                                                                       : uint32_t(sizeof r->sense_data);
        memcpy(r->sense_data, pResult->sense_data, n);
        r->sense_valid = 1;
    }
    // The destructor may free pResult and its sense, so it follows the copying. The signal comes
    // last because the waiter may then return and its stack record is gone.
    if (pResult->destructor) pResult->destructor(pResult);
    cvsem_signal(&r->sem);
}

uint32_t V_WriteBlock(int hAttach, uint64_t ullLoc, uint32_t uiUseSG, void *Buff, uint32_t uiBytesToWrite,
                      uint32_t *puiWrittenB) {
    if (puiWrittenB) *puiWrittenB = 0;
    if (uiUseSG) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: V_WriteBlock: sg list. invalid cmd");
        return TLE_IO_REFUSED;
    }
    if (null_buffer("V_WriteBlock", Buff, uiBytesToWrite)) return TLE_IO_REFUSED;
    Xfer x = make("V_WriteBlock", false, hAttach, ullLoc, Buff, uiBytesToWrite);
    x.d.buftype = BV_BUF_FLAT;
    x.d.is_user_buf = kbv_is_kernel_address(Buff) ? 0 : 1;
    uint32_t st = run(x);
    if (st == 0 && puiWrittenB) *puiWrittenB = uiBytesToWrite;
    return st;
}

uint32_t V_ReadBlock(int hAttach, uint64_t ullLoc, uint32_t uiUseSG, void *Buff, uint32_t uiBytesToRead,
                     uint32_t *puiReadB) {
    // The count is both input and output: the compressed flag has to be read before the next line
    // clears it.
    bool compressed = puiReadB && *puiReadB;
    if (puiReadB) *puiReadB = 0;
    if (null_buffer("V_ReadBlock", Buff, uiBytesToRead)) return TLE_IO_REFUSED;
    Xfer x = make("V_ReadBlock", true, hAttach, ullLoc, Buff, uiBytesToRead);
    // For 1000 bytes the original length is 1024 when compressed and 1000 otherwise.
    x.d.origbuflen = (compressed && uiBytesToRead % 512) ? uint32_t(x.rounded) : uiBytesToRead;
    return read_into(x, uiUseSG, Buff, puiReadB);
}

uint32_t V_WriteBlockSync(int hAttach, uint64_t ullLoc, uint32_t uiUseSG, void *Buff, uint32_t uiBytesToWrite,
                          uint32_t *puiWrittenB, uint32_t uiBufSrc, bool bImpJob) {
    if (puiWrittenB) *puiWrittenB = 0;
    if (null_buffer("V_WriteBlockSync", Buff, uiBytesToWrite)) return TLE_IO_REFUSED;
    Xfer x = make("V_WriteBlockSync", false, hAttach, ullLoc, Buff, uiBytesToWrite);
    x.d.origbuflen = uint32_t(x.rounded);
    x.d.bufsrc = host_src(uiBufSrc);
    if (bImpJob) x.d.SIOListPtr = Buff;
    if (uiUseSG) {
        x.d.buftype = BV_BUF_SIOLIST;
        x.d.iKernUseSG = int(uiUseSG);
        if (uiBufSrc == 2 || uiBufSrc == 12 || uiBufSrc == 13) {
            // The unrounded length itself travels in the pointer-sized field; nothing is pointed
            // to. Source 3 sends no such length.
            x.d.param = reinterpret_cast<void *>(uintptr_t(uiBytesToWrite));
            if (uiBytesToWrite % 512)
                TLEDebugMsg(__FILE__, __LINE__, "V_WriteBlockSync: length %u is not a multiple of 512",
                            uiBytesToWrite);
        }
    } else {
        x.d.buftype = BV_BUF_FLAT;
        if (uiBufSrc == 6) {
            x.d.bufsrc = 6;
            x.d.is_user_buf = 1;
        }
    }
    uint32_t st = 0;
    const uint32_t tail = uiBytesToWrite % 512;
    // Holds for flat buffers of source 6 or of a source host_src() does not know. Host sources
    // such as 2 have a non-zero bufsrc and go to the device in one piece, without this code
    // reading Buff.
    if (uiUseSG == 0 && x.d.bufsrc == (uiBufSrc == 6 ? 6u : 0u) && tail != 0) {
        // The sector past a short block's end would carry whatever the caller's buffer holds there
        // (earlier data) to the device: the whole sectors go from the buffer and the last one from a
        // bounce with zeros after the block's end, both in one command.
        const uint32_t whole = uiBytesToWrite - tail;
        uint8_t bounce[512] = {};
        memcpy(bounce, static_cast<const uint8_t *>(Buff) + whole, tail);
        // For 1000 bytes whole is 512 and tail 488: the list is 512 bytes of Buff plus the
        // 512-byte bounce, 1024 in all, which matches x.rounded. For 300 bytes whole is 0 and the
        // bounce alone is sent.
        Xfer one = x;
        if (whole == 0) {
            one.d.bufptr = bounce;
            st = run(one);
        } else {
            // A list on the stack: the command is waited for here, and nothing is borrowed from the
            // list pools.
            SIODATALISTELEMENT last{uint32_t(sizeof bounce), bounce, nullptr, 0};
            SIODATALISTELEMENT head{whole, Buff, &last, 0};
            SIODATALIST list{};
            list.nSegments = 2;
            list.nTotSize = whole + uint32_t(sizeof bounce);
            list.Head = &head;
            list.Tail = &last;
            one.d.buftype = BV_BUF_SIOLIST;
            one.d.bufptr = &list;
            one.d.is_user_buf = 1;
            st = run(one);
        }
    } else {
        st = run(x);
    }
    if (st == 0 && puiWrittenB) *puiWrittenB = uiBytesToWrite;
    return st;
}

uint32_t V_ReadBlockSCSI(int hAttach, uint64_t ullLoc, uint32_t uiUseSG, void *Buff, uint32_t uiBytesToRead,
                         uint32_t *puiReadB, TLE_REQUEST *pReq) {
    if (puiReadB) *puiReadB = 0;
    if (!pReq) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: V_ReadBlockSCSI: no request");
        return TLE_IO_REFUSED;
    }
    if (null_buffer("V_ReadBlockSCSI", Buff, uiBytesToRead)) return TLE_IO_REFUSED;
    Xfer x = make("V_ReadBlockSCSI", true, hAttach, ullLoc, Buff, uiBytesToRead);
    // origbuflen stays 0 here, unlike in V_ReadBlock, so run() passes 0 on with each command.
    x.d.bufsrc = pReq->uiBufSrc;
    x.d.bufofs = pReq->uiMultipleReadOffset;
    if (x.d.bufofs) TLEDebugMsg(__FILE__, __LINE__, "V_ReadBlockSCSI: read offset %u", x.d.bufofs);
    return read_into(x, uiUseSG, Buff, puiReadB);
}

uint32_t V_ExportReadBlock(int hAttach, uint64_t ullLoc, uint32_t uiUseSG, void *Buff, uint32_t uiBytesToRead,
                           uint32_t *puiReadB, S_EXP_JOB_DECOMPRESS_VTAPE *psDecompressParams) {
    if (puiReadB) *puiReadB = 0;
    if (null_buffer("V_ExportReadBlock", Buff, uiBytesToRead)) return TLE_IO_REFUSED;
    Xfer x = make("V_ExportReadBlock", true, hAttach, ullLoc, Buff, uiBytesToRead);
    // The kind stays flat even when uiUseSG is non-zero; the value only goes along in iKernUseSG.
    x.d.buftype = BV_BUF_FLAT;
    x.d.bufsrc = 7;
    x.d.origbuflen = uiBytesToRead;
    x.d.iKernUseSG = int(uiUseSG);
    x.d.param = psDecompressParams;
    uint32_t st = run(x);
    if (st == 0 && puiReadB) *puiReadB = uint32_t(x.rounded);
    return st;
}

uint64_t TLETapeDataStart(uint32_t ulTapeHdrSize512B) {
    // Multiplied in 64 bits, as 8388608 sectors already make 2^32 bytes. 327680 gives 167772160,
    // and 0 gives 5242880.
    return uint64_t(ulTapeHdrSize512B ? ulTapeHdrSize512B : TLE_OLD_TAPE_HDR_512B) * 512;
}

uint32_t V_ReadTape(int hAttach, uint32_t ulTapeHdrSize512B, uint64_t ullLoc, uint32_t uiUseSG, void *Buff,
                    uint32_t uiBytesToRead, uint32_t *puiReadB) {
    // puiReadB goes through untouched, so its compressed flag on entry still reaches V_ReadBlock.
    return V_ReadBlock(hAttach, TLETapeDataStart(ulTapeHdrSize512B) + ullLoc, uiUseSG, Buff, uiBytesToRead,
                       puiReadB);
}

uint32_t V_ReadTapeSCSI(int hAttach, uint32_t ulTapeHdrSize512B, uint64_t ullLoc, uint32_t uiUseSG,
                        void *Buff, uint32_t uiBytesToRead, uint32_t *puiReadB, TLE_REQUEST *pReq) {
    return V_ReadBlockSCSI(hAttach, TLETapeDataStart(ulTapeHdrSize512B) + ullLoc, uiUseSG, Buff,
                           uiBytesToRead, puiReadB, pReq);
}

uint32_t V_ExportReadTape(int hAttach, uint32_t ulTapeHdrSize512B, uint64_t ullLoc, uint32_t uiUseSG,
                          void *Buff, uint32_t uiBytesToRead, uint32_t *puiReadB,
                          S_EXP_JOB_DECOMPRESS_VTAPE *psDecompressParams) {
    return V_ExportReadBlock(hAttach, TLETapeDataStart(ulTapeHdrSize512B) + ullLoc, uiUseSG, Buff,
                             uiBytesToRead, puiReadB, psDecompressParams);
}

uint32_t V_WriteTape(VIRTUAL_TAPE_DRIVE *pDrive, uint64_t ullLoc, uint32_t uiUseSG, void *Buff,
                     uint32_t uiBytesToWrite, uint32_t *puiWrittenB, uint32_t uiBufSrc, bool bImpJob) {
    if (puiWrittenB) *puiWrittenB = 0;
    // Checked before the tape record is used for the data start; the message names drive -1 when
    // there is no drive at all.
    if (!pDrive || !pDrive->pVirtualTape) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: V_WriteTape: no tape in drive %d",
                    pDrive ? int(pDrive->VID) : -1);
        return 104;
    }
    return V_WriteBlockSync(pDrive->hAttach,
                            TLETapeDataStart(pDrive->pVirtualTape->ulTapeHdrSize512B) + ullLoc, uiUseSG, Buff,
                            uiBytesToWrite, puiWrittenB, uiBufSrc, bImpJob);
}
