// Synchronous block I/O of the emulation: every read and write of a repository device and of a tape's
// metadata and data that waits for its end. Each transfer is SCSI READ(10) or WRITE(10) on an
// attachment, handed to the I/O core's SCSI execution and waited for on a completion record.
//
// Lengths are bytes; a length that is not a multiple of 512 is rounded up (the buffer must hold the
// rounded length). A transfer above 65535 sectors goes as several commands of at most 65535 sectors,
// in order, ending at the first failure. A transfer that would reach past sector 2^32 - 1, a call on
// the I/O core's event thread (which delivers the completions, so the call would wait for itself) and
// the refused buffer kinds answer all ones (0xFFFFFFFF) without a command.
//
// Answers: 0, the submit's status, or the SCSI execution status of the failed command (events 40065
// "Vtape read failed" and 40066 "Vtape write failed", "$%d$%d" with handle and status).
//
// Threads: any thread but the event thread; each call waits on its own completion record.
#pragma once

#include <cstdint>

#include "kbv_abi.h"
#include "tle_records.h"
#include "tle_request.h"
#include "vdev_exec.h"
#include "zv_thread.h"

inline constexpr uint32_t TLE_IO_REFUSED = 0xFFFFFFFFu;
inline constexpr uint32_t TLE_IO_MAX_SECTORS = 65535;     // one READ(10)/WRITE(10)
inline constexpr uint32_t TLE_OLD_TAPE_HDR_512B = 10240;  // data start of a header recording 0

// The completion record of one synchronous command, zero-filled on the caller's stack.
struct zavivu_io_result {
    CONT_VAR_SEM sem;
    uint32_t err;  // the command's status
    uint32_t sense_valid;
    uint8_t sense_data[64];
    uint32_t actual_length;
    uint8_t ucKeyBuf[16];
    uint8_t ucBufLen;
};

// The one submit of this block I/O (the signature of brevan_vdev_scsiexec_key). Tests set a recording
// double; null restores SCSI execution's own. The key is never given here.
typedef int (*tle_scsiexec_fn)(int attach_handle, uint32_t cmdlen, const uint8_t *command,
                               const brevan_bufferdesc *descr, vdev_user_post_fn user_post, void *user_param,
                               const uint8_t *key, uint32_t keylen);
void TLESetScsiExec(tle_scsiexec_fn fn);
tle_scsiexec_fn TLEGetScsiExec();

// Completion of a synchronous command (on the event thread): stores status, length and at most 64
// bytes of sense, runs the result's destructor once and signals the waiter.
void TLECallBack(vdev_result *pResult);

// Writes through an attachment so far: how many began and how many ended (done or failed), counted
// before the first command and after the last. Copies of blocks read while no write was under way
// (both equal) are what the device holds as long as none has begun since. Several handles may share
// one count, which only makes such copies drop sooner.
struct TLEWriteCount {
    uint64_t begun;
    uint64_t ended;
};
TLEWriteCount TLEWritesThrough(int hAttach);

// Write from one contiguous buffer; uiUseSG non-zero is refused. *puiWrittenB: the unrounded length.
uint32_t V_WriteBlock(int hAttach, uint64_t ullLoc, uint32_t uiUseSG, void *Buff, uint32_t uiBytesToWrite,
                      uint32_t *puiWrittenB);
// Read; on entry *puiReadB (may be null) non-zero says the data is compressed. A scatter-gather read
// is accepted only into kernel memory. *puiReadB: the rounded length.
uint32_t V_ReadBlock(int hAttach, uint64_t ullLoc, uint32_t uiUseSG, void *Buff, uint32_t uiBytesToRead,
                     uint32_t *puiReadB);
// Write of host or job data, the descriptor's source from the request's buffer source. From a flat
// buffer of plain memory (no host source), a length that is not a multiple of 512 goes as its whole
// sectors and then a last sector with zeros after the data (two commands when both are there).
uint32_t V_WriteBlockSync(int hAttach, uint64_t ullLoc, uint32_t uiUseSG, void *Buff, uint32_t uiBytesToWrite,
                          uint32_t *puiWrittenB, uint32_t uiBufSrc, bool bImpJob);
// The drive's data read into the host's buffer: source and offset from the request.
uint32_t V_ReadBlockSCSI(int hAttach, uint64_t ullLoc, uint32_t uiUseSG, void *Buff, uint32_t uiBytesToRead,
                         uint32_t *puiReadB, TLE_REQUEST *pReq);
// The export job's read, decompressed by the kernel module into the record's buffer (null allowed).
uint32_t V_ExportReadBlock(int hAttach, uint64_t ullLoc, uint32_t uiUseSG, void *Buff, uint32_t uiBytesToRead,
                           uint32_t *puiReadB, S_EXP_JOB_DECOMPRESS_VTAPE *psDecompressParams);

// A tape's data start in bytes: ulTapeHdrSize512B sectors, 10240 for a header that records 0.
uint64_t TLETapeDataStart(uint32_t ulTapeHdrSize512B);
// The same at tape position ullLoc of a tape with the given data start.
uint32_t V_ReadTape(int hAttach, uint32_t ulTapeHdrSize512B, uint64_t ullLoc, uint32_t uiUseSG, void *Buff,
                    uint32_t uiBytesToRead, uint32_t *puiReadB);
uint32_t V_ReadTapeSCSI(int hAttach, uint32_t ulTapeHdrSize512B, uint64_t ullLoc, uint32_t uiUseSG,
                        void *Buff, uint32_t uiBytesToRead, uint32_t *puiReadB, TLE_REQUEST *pReq);
uint32_t V_ExportReadTape(int hAttach, uint32_t ulTapeHdrSize512B, uint64_t ullLoc, uint32_t uiUseSG,
                          void *Buff, uint32_t uiBytesToRead, uint32_t *puiReadB,
                          S_EXP_JOB_DECOMPRESS_VTAPE *psDecompressParams);
// V_WriteBlockSync on the drive's attachment at tape position ullLoc of its loaded tape; 104 when the
// drive holds no tape record.
uint32_t V_WriteTape(VIRTUAL_TAPE_DRIVE *pDrive, uint64_t ullLoc, uint32_t uiUseSG, void *Buff,
                     uint32_t uiBytesToWrite, uint32_t *puiWrittenB, uint32_t uiBufSrc, bool bImpJob);
