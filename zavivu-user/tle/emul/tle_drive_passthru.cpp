// Pass-through: a drive holding a direct-access or stub tape hands the host's commands to the
// physical drive that serves the tape.
#include <algorithm>
#include <cstring>

#include "tle_complete.h"
#include "tle_drive_load.h"
#include "tle_log.h"
#include "tle_phys.h"
#include "tle_phys_scsi.h"

namespace {

constexpr uint8_t kTestUnitReady = 0x00, kRead6 = 0x08, kWrite6 = 0x0A, kWriteFileMarks = 0x10,
                  kModeSelect6 = 0x15, kErase = 0x19, kModeSense6 = 0x1A, kLoadUnload = 0x1B,
                  kModeSelect10 = 0x55, kModeSense10 = 0x5A;
constexpr uint8_t kSili = 0x02, kFixed = 0x01;

// The request as the physical path takes it: the physical drive's VID, the opposite direction flag,
// the tape's key and a private CDB (the host's stays as it came). restore() gives the request back
// its own VID, direction, CDB and sense room, and clears the key, before it is completed or handed
// on.
class PhysView {
  public:
    PhysView(TLE_REQUEST *req, const VIRTUAL_TAPE *tape, const _DCB *pd)
        : req_(req), vid_(req->VID), dir_(req->isDataOut), cdb_(req->CDB), sense_room_(req->uiSenseDataLen),
          requested_(req->uiDataLen) {
        memcpy(req->ucKeyBuf, tape->ucKeyBuf, sizeof req->ucKeyBuf);
        req->ucBufLen = sizeof req->ucKeyBuf;
        req->VID = pd->VID;
        req->isDataOut = dir_ ? 0 : 1;
        memcpy(copy_, cdb_, std::min<uint32_t>(req->CDBLen, sizeof copy_));
        req->CDB = copy_;
    }
    ~PhysView() { restore(); }
    PhysView(const PhysView &) = delete;
    PhysView &operator=(const PhysView &) = delete;

    void restore() {
        if (restored_) return;
        restored_ = true;
        req_->VID = vid_;
        req_->isDataOut = dir_;
        req_->CDB = cdb_;
        req_->uiSenseDataLen = sense_room_;
        memset(req_->ucKeyBuf, 0, sizeof req_->ucKeyBuf);
        req_->ucBufLen = 0;
    }
    uint8_t *cdb() { return copy_; }
    uint32_t requested() const { return requested_; }

  private:
    TLE_REQUEST *req_;
    uint32_t vid_;
    int32_t dir_;
    uint8_t *cdb_;
    uint32_t sense_room_;
    uint32_t requested_;
    uint8_t copy_[16] = {};
    bool restored_ = false;
};

int32_t sense_information(const uint8_t *s) {
    return int32_t(uint32_t(s[3]) << 24 | uint32_t(s[4]) << 16 | uint32_t(s[5]) << 8 | s[6]);
}

// Good status with the physical drive's length, the request's own view back in place.
void answer_good_from_phys(PhysView &v, TLE_REQUEST *req, uint32_t len) {
    v.restore();
    CallZAVivuCallBack(req, 0, len, 0);
}

// The physical drive's check condition with its sense; a failure that brought no sense (the command
// was not issued, or ended without sense) answers that the physical tape cannot be reached.
void failed(PhysView &v, TLE_REQUEST *req, uint32_t len) {
    uint32_t sense_len = req->uiSenseDataLen;
    v.restore();
    if (sense_len == 0) {
        TLECompleteCheckCondition(req, 2, 0x04, 0x03);
        return;
    }
    CallZAVivuCallBack(req, 2, len, sense_len);
}

// The bytes a failed variable-length READ delivered: the request less the residue in the sense's
// information field, within 0 and the request. A fixed-length READ or sense without a valid
// information field keeps the bytes the physical drive moved.
uint32_t read_length(const TLE_REQUEST *req, uint32_t requested) {
    const uint8_t *s = req->pSenseData;
    if ((req->CDB[1] & kFixed) || req->uiSenseDataLen < 7 || !(s[0] & 0x80)) return std::min(req->uiDataLen, requested);
    int64_t left = int64_t(requested) - sense_information(s);
    if (left < 0) left = -left;
    return uint32_t(std::min<int64_t>(left, requested));
}

uint32_t mode_select(PVIRTUAL_TAPE_DRIVE drive, PhysView &v, TLE_REQUEST *req) {
    v.restore();
    req->uiDataLen = v.requested();
    TLE_DRIVE_HANDLER slot = drive->pSCSICmdHandler ? drive->pSCSICmdHandler->ModeSelect : nullptr;
    return slot ? slot(drive, req) : 1;
}

// A stub tape whose cartridge has left its physical drive: back to its slot when a physical library
// still holds the cartridge, else the stub tape is deleted.
void stub_tape_gone(PVIRTUAL_TAPE tape, uint8_t op) {
    if (!gbEnableTapeCaching || !tape->bTapeCaching || P_LocateDriveFromBarCode(tape) != nullptr) return;
    if (P_LocateTape(tape->sBarCode)) {
        CreateTLEThread(TC_UnloadStubTape, tape, "mvstub", 0);
    } else {
        tape->bStubTape = 0;
        CreateTLEThread(TC_DeleteStubTape, reinterpret_cast<void *>(uintptr_t(tape->VID)), "dstub", 0);
    }
    TLEDebugMsg(__FILE__, __LINE__, "Source Element Empty in physical drive -- cmd=%d ", int(op));
}

uint32_t read_without_sili(PhysView &v, TLE_REQUEST *req, const _DCB *pd) {
    TLEDebugText(__FILE__, __LINE__, "Read Command with SILI bit..Reseting SILI flag..");
    v.cdb()[1] &= uint8_t(~kSili);
    const uint32_t requested = v.requested();
    uint32_t st = P_StubIO_SCSIPassthrough(pd->hAttach, req);
    if (st == 0) {
        answer_good_from_phys(v, req, req->uiDataLen);
        return 0;
    }
    const uint8_t *s = req->pSenseData;
    if (req->uiSenseDataLen >= 7 && s[2] == 0x20) {
        // Only the length differed: what the host asked SILI for.
        int32_t residue = sense_information(s);
        uint32_t got = residue <= 0 ? requested : uint32_t(std::max<int64_t>(0, int64_t(requested) - residue));
        TLEDebugMsg(__FILE__, __LINE__, "ILI.. Residue %d, Returning %d", int(residue), int(got));
        TLEDebugMsg(__FILE__, __LINE__, "PassThroughRead: Bytes Read %d, requested %d", int(got), int(requested));
        answer_good_from_phys(v, req, got);
        return 0;
    }
    TLEDebugMsg(__FILE__, __LINE__, "Read Command/SILI failed Status %d, Data Len %d", int(st), int(req->uiDataLen));
    failed(v, req, read_length(req, requested));
    return 0;
}

}  // namespace

uint32_t HandlePassThrough(PVIRTUAL_TAPE_DRIVE drive, PTLE_REQUEST req) {
    PVIRTUAL_TAPE tape = drive->pVirtualTape;
    _DCB *pd = tape ? tape->hPhysDrive : nullptr;
    if (pd == nullptr || pd->hLib == nullptr) {
        TLEDebugMsg(__FILE__, __LINE__, "!!! Internal Error, No Tape attached to drive in passthrough mode..%d",
                    int(drive->VID));
        if (tape == nullptr)
            TLECompleteCheckCondition(req, 2, 0x3A, 0);
        else
            TLECompleteCheckCondition(req, 2, 0x04, 0x03);
        return 0;
    }
    PhysView v(req, tape, pd);
    uint8_t *cdb = v.cdb();
    const uint8_t op = cdb[0];
    if (op == kModeSense6 || op == kModeSense10 || op == kTestUnitReady) {
        uint8_t lun = uint8_t(pd->uiLUN & 7);
        TLEDebugMsg(__FILE__, __LINE__, "MODESENSE: convert lun from %x to %x", unsigned(cdb[1] >> 5), unsigned(lun));
        cdb[1] = uint8_t((cdb[1] & 0x1F) | (lun << 5));
    }
    if ((op == kWrite6 || op == kWriteFileMarks || op == kErase) && tape->bWriteProtected) {
        TLEDebugMsg(__FILE__, __LINE__, "Pass through command success with tape wriprotected..Data Len %d",
                    int(v.requested()));
        v.restore();
        TLECompleteCheckCondition(req, 7, 0x27, 0);
        return 0;
    }
    if (op == kLoadUnload && !(cdb[4] & 1)) {
        TLEDebugText(__FILE__, __LINE__, "UNLOAD: DA Tape.. skipping..");
        answer_good_from_phys(v, req, v.requested());
        return 0;
    }
    if (op == kRead6 && (cdb[1] & kSili)) return read_without_sili(v, req, pd);

    uint32_t st = P_StubIO_SCSIPassthrough(pd->hAttach, req);
    if (st == 0) {
        TLEDebugMsg(__FILE__, __LINE__, "Pass through command success..Data Len %d", int(req->uiDataLen));
        if (!gbEnableTapeCaching && !tape->bStubTape && req->uiUseSG == 0 && req->DataPtr) {
            auto *data = static_cast<uint8_t *>(req->DataPtr);
            bool set = false;
            if (op == kModeSense6 && req->uiDataLen >= 4) {
                data[2] |= 0x80;
                set = true;
            } else if (op == kModeSense10 && req->uiDataLen > 7) {
                data[3] |= 0x80;
                set = true;
            }
            if (set) TLEDebugText(__FILE__, __LINE__, "Mode Sense command to DA: Write protected flag set..");
        }
        if (op == kModeSelect6 || op == kModeSelect10) {
            TLEDebugMsg(__FILE__, __LINE__, "Let virtual drive %d handle modeselect too", int(drive->VID));
            return mode_select(drive, v, req);
        }
        answer_good_from_phys(v, req, req->uiDataLen);
        return 0;
    }
    TLEDebugMsg(__FILE__, __LINE__, "Pass though command failed Status %d, Data Len %d", int(st), int(req->uiDataLen));
    if ((op == kModeSelect6 || op == kModeSelect10) && req->uiSenseDataLen >= 3 && (req->pSenseData[2] & 0x0F) == 5) {
        TLEDebugText(__FILE__, __LINE__, "Let virtual drive handle modeselect");
        return mode_select(drive, v, req);
    }
    uint32_t len = req->uiDataLen;
    if (op == kRead6) {
        len = read_length(req, v.requested());
        TLEDebugMsg(__FILE__, __LINE__, "PassThroughRead: Bytes Read %d, requested %d", int(len), int(v.requested()));
    }
    stub_tape_gone(tape, op);
    failed(v, req, len);
    return 0;
}

uint32_t IsDriveAttachToHARLANK400Lib(PVIRTUAL_TAPE_DRIVE drive) {
    PVIRTUAL_TAPE tape = drive->pVirtualTape;
    if (tape == nullptr) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: !!! Internal Error, No Tape attached to drive in passthrough mode..%d",
                    int(drive->VID));
        return 104;
    }
    if (tape->hPhysDrive == nullptr || tape->hPhysDrive->hLib == nullptr) {
        TLEDebugText(__FILE__, __LINE__, "TLE_ERROR:  !!! Internal Error, No Physical library attached to the drive");
        return 104;
    }
    int type = tape->hPhysDrive->hLib->iLibType;
    return type == 4 || type == 5 ? 1 : 0;
}
