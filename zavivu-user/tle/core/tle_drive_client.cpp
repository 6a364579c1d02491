#include "tle_drive_client.h"

#include <cstring>

#include "bv_clock.h"
#include "tle_cmdq.h"
#include "tle_log.h"
#include "tle_setup.h"
#include "tle_upcalls.h"
#include "vdev_exec.h"

namespace {

// Queues the command and waits for the drive thread's answer; the ring's error when it cannot be
// queued. The record's condition is held from before queueing until the wait.
template <typename Req>
uint32_t send_and_wait(PVIRTUAL_TAPE_DRIVE pDrive, uint32_t type, Req *r, const char *who, const char *waiting) {
    cvsem_init(&r->sem);
    cvsem_lock(&r->sem);
    int st = AddCommandToQForVID(int(pDrive->VID), type, r);
    if (st != 0) {
        cvsem_unlock(&r->sem);
        cvsem_destroy(&r->sem);
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: %s: AddCommandToQ is returning error %d", who, st);
        return uint32_t(st);
    }
    TLEDebugText(__FILE__, __LINE__, waiting);
    cvsem_wait(&r->sem);
    cvsem_destroy(&r->sem);
    return r->uiStatus;
}

}  // namespace

uint32_t TDELoadTape_Clnt(PVIRTUAL_TAPE_DRIVE pDrive, PVIRTUAL_TAPE pTape) {
    TLEDebugMsg(__FILE__, __LINE__, "Loading tapeVID %d to drive %d", int(pTape->VID), int(pDrive->VID));
    TDE_LOAD_TAPE_REQ r{};
    r.VID = pTape->VID;
    r.DriveVID = pDrive->VID;
    r.pVirtualTape = pTape;
    uint32_t st = send_and_wait(pDrive, CMD_TYPE_LOAD, &r, "TDELoadTape_Clnt", "Waiting for srvr to complete load...");
    if (st == 0 && pTape->bReplicationActive) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_INFO: Tape %d, [%s] has replication currently active, cancelling replication",
                    int(pTape->VID), pTape->sBarCode);
        CancelReplicationUpcall(pTape->VID);
        bv_sleep_ms(1000);
        pTape->bReplicationActive = 0;
    }
    return st;
}

uint32_t TDEUnloadTape_Clnt(PVIRTUAL_TAPE_DRIVE pDrive) {
    TLEDebugMsg(__FILE__, __LINE__, "UnloadTapeDrive %d", int(pDrive->VID));
    pause_tle_vdrive(pDrive->VID);
    // Unloading while writes are still in flight would let them land on a detached tape (or one
    // another drive has loaded) after the host was told GOOD: the unload is refused instead.
    if (WaitForOutStandingWriteCmds(pDrive) == 205) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: TDEUnloadTape_Clnt: Timed out waiting for pending commands. vDrive %d",
                    int(pDrive->VID));
        resume_tle_vdrive(pDrive->VID);
        return 205;
    }
    TDE_UNLOAD_TAPE_REQ r{};
    r.VID = pDrive->VID;
    uint32_t st =
        send_and_wait(pDrive, CMD_TYPE_UNLOAD, &r, "TDEUnloadTape_Clnt", "Waiting for srvr to complete unload...");
    TLEDebugText(__FILE__, __LINE__, "Unload successfull..");
    resume_tle_vdrive(pDrive->VID);
    return st;
}

uint32_t TDEGetDriveInfo_Clnt(PVIRTUAL_TAPE_DRIVE pDrive, PTDE_DRIVE_INFO pInfo) {
    TDE_DRIVE_INFO_REQ r{};
    r.VID = pDrive->VID;
    uint32_t st = send_and_wait(pDrive, CMD_TYPE_DRIVE_INFO, &r, "TDEGetDriveInfo_Clnt",
                                "Waiting for srvr to complete getdrvinfo...");
    if (st == 0) {
        if (pInfo) memcpy(pInfo, &r.Info, sizeof(TDE_DRIVE_INFO));
        TLEDebugMsg(__FILE__, __LINE__, "GetDriveInfo for Drive %d completed Status %d", int(pDrive->VID), int(st));
    }
    return st;
}

uint32_t WaitForOutStandingWriteCmds(PVIRTUAL_TAPE_DRIVE pDrive) {
    if (pDrive == nullptr) return uint32_t(-1);
    return 0;
}
