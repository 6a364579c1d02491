// The drive thread and the dispatch of one SCSI request.
#include "tle_drive.h"
#include "tle_devlist.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bvntrace.h"
#include "tle_cmdq.h"
#include "tle_complete.h"
#include "tle_dev_threads.h"
#include "tle_drive_info.h"
#include "tle_drive_load.h"
#include "tle_lib.h"
#include "tle_lib_info.h"
#include "tle_log.h"
#include "tle_phys.h"

namespace {

constexpr uint8_t kInquiry = 0x12, kRead6 = 0x08, kWrite6 = 0x0A, kLoadUnload = 0x1B;

// The slot each operation code reaches.
constexpr TLESlotMap kSlots(kTLEDriveOpcodes);
constexpr TLEAllocMap kAllocs(kTLEDriveOpcodes);

// Goes from operation code to a member pointer and from there to the handler in this drive's
// table. The result is null for a missing table, for a code without a slot and for a slot left
// empty; the dispatcher answers all three as an invalid operation code.
TLE_DRIVE_HANDLER handler_for(const DRIVE_SCSI_CMD_HANDLER *table, uint8_t op) {
    auto slot = kSlots[op];
    if (table == nullptr || slot == nullptr) return nullptr;
    return table->*slot;
}

void illegal_request(TLE_REQUEST *req) {
    TLECompleteCheckCondition(req, kTLEKeyIllegalRequest, kTLEAscInvalidFieldInCdb, 0);
}

bool fixed_bit(const TLE_REQUEST *req) {
    return (req->CDB[1] & 0x01) != 0;
}

// The 24-bit big-endian length in CDB bytes 2 to 4: 00 02 00 gives 512. It counts blocks when the
// fixed bit is set and bytes otherwise, so callers test that bit too.
uint32_t transfer_length(const TLE_REQUEST *req) {
    return uint32_t(req->CDB[2]) << 16 | uint32_t(req->CDB[3]) << 8 | req->CDB[4];
}

// A fixed-block READ of n blocks of bs bytes, one block at a time through the Read slot. The blocks
// land at their offsets in the host's buffer; the host's CDB is only read: each sub-request carries a
// private copy that asks for one block.
void split_fixed_read(PVIRTUAL_TAPE_DRIVE drive, TLE_DRIVE_HANDLER read, TLE_REQUEST *req, uint32_t n,
                      uint32_t bs) {
    // Blocks the host's buffer cannot hold are not read at all.
    if (uint64_t(n) * bs > req->uiDataLen) {
        // The product is compared in 64 bits, because 16777215 blocks of 512 bytes would wrap in
        // 32. Past this check n * bs fits the 32-bit buffer length, so the 32-bit offsets below
        // cannot overflow.
        TLEDebugMsg(
            __FILE__, __LINE__,
            "TLE_ERROR: Fixed len, mulitple block read: %u blocks of %u bytes exceed the buffer of %u bytes",
            n, bs, req->uiDataLen);
        illegal_request(req);
        return;
    }
    uint8_t cdb[16] = {};
    uint32_t cdblen = std::min<uint32_t>(req->CDBLen, sizeof cdb);
    memcpy(cdb, req->CDB, cdblen);
    cdb[2] = 0;
    cdb[3] = 0;
    cdb[4] = 1;
    uint32_t sense_room = req->uiSenseDataLen;
    for (uint32_t i = 0; i < n; ++i) {
        // The copy keeps the host's data and sense pointers, so data and sense bytes land in the
        // host's own buffers. What the handler changes in the copy, such as the status, leaves the
        // host's request alone until the single answer at the end.
        TLE_REQUEST sub = *req;
        sub.CDB = cdb;
        sub.CDBLen = cdblen;
        sub.uiDataLen = bs;
        // Tells the handler where this block belongs in the host's buffer: with blocks of 1024
        // bytes, i = 2 goes to offset 2048.
        sub.uiMultipleReadOffset = i * bs;
        // Completing a sub-request must not reach the host, which is owed one answer for the whole
        // READ.
        sub.CallBackFn = DummyMultiFixedLenBlockReadCallBackFn;
        sub.uiStatus = 0;
        sub.uiSenseDataLen = sense_room;
        TLEDebugMsg(
            __FILE__, __LINE__,
            "Fixed len, mulitple block read call DRead uiUseSG %d, uiMultipleReadOffset %d uiDataLen %d \n",
            int(sub.uiUseSG), int(sub.uiMultipleReadOffset), int(sub.uiDataLen));
        uint32_t rc = read(drive, &sub);
        if (rc != 0 || sub.uiStatus != 0) {
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_ERROR: Fixed len, mulitple block read: Read failed %d, Status %d", int(rc),
                        int(sub.uiStatus));
            // A slot that completed nothing is answered as the dispatcher answers it.
            if (rc != 0 && sub.uiStatus == 0) TLECompleteCheckCondition(&sub, 5, 0x24, 0);
            uint32_t sense_len = std::min(TLE_SENSE_LEN, sense_room);
            if (sense_len >= 7) {
                // The sub-request's sense speaks of one block, so the information field is
                // rewritten for the whole command. If 8 blocks are asked for and i = 3 fails, it
                // becomes 5, the failing block included, and 3 * bs bytes are reported as
                // transferred. Seven bytes of sense are needed to hold the field.
                uint32_t left = n - i;
                req->pSenseData[0] |= 0x80;
                req->pSenseData[3] = uint8_t(left >> 24);
                req->pSenseData[4] = uint8_t(left >> 16);
                req->pSenseData[5] = uint8_t(left >> 8);
                req->pSenseData[6] = uint8_t(left);
            }
            CallZAVivuCallBack(req, sub.uiStatus, i * bs, sense_len);
            return;
        }
        TLEDebugMsg(__FILE__, __LINE__, "Fixed len, mulitple block read: Read %d success..", int(i));
    }
    TLEDebugMsg(__FILE__, __LINE__,
                "Fixed len, mulitple block read: All READs completed successfully Total Size %d..",
                int(n * bs));
    CallZAVivuCallBack(req, 0, n * bs, 0);
}

// Pass-through mode. True when the request was answered here (*result: what to return).
bool pass_through(PVIRTUAL_TAPE_DRIVE drive, TLE_REQUEST *req, uint32_t *result) {
    TLEDebugMsg(__FILE__, __LINE__, "Pass Through Command..");
    if (req->CDB[0] == kLoadUnload) {
        uint32_t lm = IsDriveAttachToHARLANK400Lib(drive);
        if (lm == 1)
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: This is an HARLAN K400 library or ACSLS library");
        // Any non-zero result answers GOOD here without passing the command on; the value 1 merely
        // adds the trace.
        if (lm != 0) {
            CallZAVivuCallBack(req, 0, 0, 0);
            *result = 0;
            return true;
        }
    }
    if (drive->bStubTapeInDrive && drive->pVirtualTape) {
        if (TC_AutoRenewCacheTape(drive, req) != 0) {
            VIRTUAL_TAPE *t = drive->pVirtualTape;
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_INFO: Unable to renew cache for tape VID %d. Data will be redirected to "
                        "physical tape [%s].",
                        int(t->VID), t->sBarCode);
            Log('W', 40097, "Data redirected to physical tape", "$%d$%s", int(t->VID), t->sBarCode);
        } else if (drive->iDriveStatus == 2) {
            // The renewal has put the drive back to status 2, with an emulated tape. Both pending
            // unit attentions are dropped, or the dispatcher would answer this very command with
            // one instead of running it.
            drive->bMediumChanged = 0;
            drive->bPowerOnReset = 0;
            drive->bStubTapeInDrive = 0;
        }
    }
    // The status is read again because the renewal may have changed it. False sends the command on
    // through the normal emulated path.
    if (drive->iDriveStatus == 2) return false;
    *result = HandlePassThrough(drive, req);
    return true;
}

}  // namespace

uint32_t TDEProcessSCSICommand(PVIRTUAL_TAPE_DRIVE drive, void *request) {
    auto *req = static_cast<TLE_REQUEST *>(request);
    if (drive == nullptr || req == nullptr) return 0;
    DumpCDB(req);
    uint8_t op = req->CDB[0];

    // INQUIRY is kept out of pass-through, so the emulated drive answers it even at status 5.
    if (drive->iDriveStatus == 5 && op != kInquiry) {
        uint32_t result;
        if (pass_through(drive, req, &result)) return result;
    }

    // One unit attention per command, power-on first; INQUIRY never reports one.
    if (op != kInquiry) {
        // The command that meets an attention is not run. With both flags set, the first command
        // gets 29h, the next gets 28h and the third is carried out.
        if (drive->bPowerOnReset) {
            drive->bPowerOnReset = 0;
            TLECompleteCheckCondition(req, 6, 0x29, 0);
            return 0;
        }
        if (drive->bMediumChanged) {
            drive->bMediumChanged = 0;
            TLECompleteCheckCondition(req, 6, 0x28, 0);
            return 0;
        }
    }

    TLE_DRIVE_HANDLER slot = handler_for(drive->pSCSICmdHandler, op);
    // Codes above C0h are refused even if a slot exists; C0h itself may still go through.
    if (op > 0xC0 || slot == nullptr) {
        TLEDebugMsg(__FILE__, __LINE__, "VTL: VID %d, Unsupported scsi command %xh", int(drive->VID),
                    unsigned(op));
        TLECompleteCheckCondition(req, kTLEKeyIllegalRequest, kTLEAscInvalidOpcode, 0);
        return 0;
    }

    TLECutToAllocation(kAllocs, req);
    uint32_t rc;
    // Vital product data page EFh has its own handler and does not go through the table's INQUIRY
    // slot.
    if (op == kInquiry && (req->CDB[1] & 0x01) && req->CDB[2] == 0xEF) {
        rc = DInquiryPageEF(drive, req);
    } else if (op == kRead6) {
        uint32_t n = transfer_length(req), bs = drive->ulBlockSizeB;
        // One block, or a block size of 0, is left to the slot. The split answers the host itself,
        // so this branch returns before the error check below, which would complete the request a
        // second time.
        if (fixed_bit(req) && n > 1 && bs != 0) {
            if (bs % 512 != 0) {
                TLEDebugMsg(__FILE__, __LINE__,
                            "TLE_ERROR: Fixed Multiple non-512 READ Blocks request not supported..");
                illegal_request(req);
            } else {
                split_fixed_read(drive, slot, req, n, bs);
            }
            return 0;
        }
        TLEDebugMsg(__FILE__, __LINE__, "Variable block length read  uiUseSG %d, uiDataLen %d \n",
                    int(req->uiUseSG), int(req->uiDataLen));
        rc = slot(drive, req);
    } else if (op == kWrite6 && fixed_bit(req) && transfer_length(req) > 1 && drive->ulBlockSizeB != 0 &&
               drive->ulBlockSizeB % 512 != 0) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: Fixed Multiple non-512 WRITE Blocks request not supported..");
        illegal_request(req);
        return 0;
    } else {
        rc = slot(drive, req);
    }
    // A non-zero result means the handler completed nothing. DRead returning 104 for a missing
    // tape record, for example, reaches the host as ILLEGAL REQUEST, and the caller still gets 0.
    if (rc != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: TDEProcessSCSICommand Drive VID %d ERROR %d\n",
                    int(drive->VID), int(rc));
        illegal_request(req);
    }
    return 0;
}

namespace {

void dispatch_drive_command(void *device, COMMAND *c) {
    auto *drive = static_cast<VIRTUAL_TAPE_DRIVE *>(device);
    switch (c->ulCmdType) {
        case CMD_TYPE_SCSI:
            TDEProcessSCSICommand(drive, c->pReq);
            break;
        case CMD_TYPE_LOAD:
            TDELoadTape_Srvr(drive, c->pReq);
            break;
        case CMD_TYPE_UNLOAD:
            TDEUnloadTape_Srvr(drive, c->pReq);
            break;
        case CMD_TYPE_DRIVE_INFO:
            TDEGetDriveInfo_Srvr(drive, c->pReq);
            break;
        case CMD_TYPE_DRIVE_RECORD:
            TDEWriteDriveRecord_Srvr(drive, c->pReq);
            break;
        default:
            break;  // not a drive command: dropped
    }
}

}  // namespace

void *TDEThread(void *device) {
    auto *drive = static_cast<VIRTUAL_TAPE_DRIVE *>(device);
    // The shared thread routine gets this drive's ring and start condition, and hands each command
    // it takes to dispatch_drive_command together with the drive pointer.
    return TLERunDeviceThread({drive, drive->VID, drive->pCmdQ, &drive->TDEThrdStartCond, "tde_%d",
                               "Terminating TDE thread for device %d", dispatch_drive_command});
}

void TLEInstallDriveEmulation() {
    TLESetDeviceThreadBodies(TDEThread, RAEThread);
    TLEInstallHandlerRegistry();
    TLEReadOEMName();
}
