/*
 * Hands load, unload, information and record-write requests to a drive's own thread and waits for
 * its answers. Each call builds a request on its stack, queues it on the ring found by the drive's
 * VID and sleeps until the request is answered, so these calls block. An unload first pauses the
 * drive and drains its writes, and is refused if they do not finish. The drain sends out coalesced
 * data and then watches the drive's count of pending commands, up to a fixed number of polls.
 */
#include "tle_drive_client.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "bv_clock.h"
#include "tle_cmdq.h"
#include "tle_devrec.h"
#include "tle_log.h"
#include "tle_setup.h"
#include "tle_status.h"
#include "tle_upcalls.h"
#include "tle_writebehind.h"
#include "vdev_exec.h"

namespace {

// Queues the command and waits for the drive thread's answer; the ring's error when it cannot be
// queued. The record's condition is held from before queueing until the wait.
template <typename Req>
uint32_t send_and_wait(PVIRTUAL_TAPE_DRIVE pDrive, uint32_t type, Req *r, const char *who, const char *waiting) {
    // The request lives in the caller's stack frame, so the wait has no time limit: returning
    // early would leave the drive thread writing into a dead frame. Taking the lock before
    // queueing keeps a quick answer from slipping in before the wait begins.
    cvsem_init(&r->sem);
    cvsem_lock(&r->sem);
    int st = AddCommandToQForVID(int(pDrive->VID), type, r);
    if (st != 0) {
        // The command never reached the ring, so no other thread knows the record and it can be
        // torn down at once.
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

uint32_t TDELoadTape_Clnt(PVIRTUAL_TAPE_DRIVE pDrive, PVIRTUAL_TAPE pTape, bool bStubInDrive) {
    TLEDebugMsg(__FILE__, __LINE__, "Loading tapeVID %d to drive %d", int(pTape->VID), int(pDrive->VID));
    TDE_LOAD_TAPE_REQ r{};
    r.VID = pTape->VID;
    r.DriveVID = pDrive->VID;
    r.pVirtualTape = pTape;
    r.bStubInDrive = bStubInDrive ? 1 : 0;
    uint32_t st = send_and_wait(pDrive, CMD_TYPE_LOAD, &r, "TDELoadTape_Clnt", "Waiting for srvr to complete load...");
    // Replication is cancelled only once the load has succeeded; a failed load leaves it running.
    // The flag falls after the upcall and a further second, so until then the tape still counts as
    // replicating.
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

uint32_t TDELoadPresentTape_Clnt(PVIRTUAL_TAPE_DRIVE pDrive) {
    // Names no tape: VID and pVirtualTape stay zero, and bPresentTape tells the drive thread to
    // use the one already there.
    TDE_LOAD_TAPE_REQ r{};
    r.DriveVID = pDrive->VID;
    r.bPresentTape = 1;
    return send_and_wait(pDrive, CMD_TYPE_LOAD, &r, "TDELoadTape_Clnt",
                         "Waiting for srvr to complete load...");
}

uint32_t TDEUnloadTape_Clnt(PVIRTUAL_TAPE_DRIVE pDrive, uint32_t how) {
    TLEDebugMsg(__FILE__, __LINE__, "UnloadTapeDrive %d", int(pDrive->VID));
    // Paused before the drain, since new commands could otherwise keep the pending count from
    // reaching zero. Each way out below has to resume the drive, the refusal included.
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
    // The option bits are independent: TLE_UNLOAD_EJECT alone gives bEject 1 and bHonourPrevent 0.
    TDE_UNLOAD_TAPE_REQ r{};
    r.VID = pDrive->VID;
    r.bHonourPrevent = (how & TLE_UNLOAD_HONOUR_PREVENT) ? 1 : 0;
    r.bEject = (how & TLE_UNLOAD_EJECT) ? 1 : 0;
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
        // The thread fills the request's own copy, so the caller's buffer changes only on success.
        // A null pInfo just drops the data.
        if (pInfo) memcpy(pInfo, &r.Info, sizeof(TDE_DRIVE_INFO));
        TLEDebugMsg(__FILE__, __LINE__, "GetDriveInfo for Drive %d completed Status %d", int(pDrive->VID), int(st));
    }
    return st;
}

uint32_t TDEWriteDriveRecord_Clnt(PVIRTUAL_TAPE_DRIVE pDrive) {
    TDE_DRIVE_RECORD_REQ r{};
    r.VID = pDrive->VID;
    uint32_t st = send_and_wait(pDrive, CMD_TYPE_DRIVE_RECORD, &r, "TDEWriteDriveRecord_Clnt",
                                "Waiting for srvr to write the drive record...");
    // No ring, no thread that could change the drive meanwhile.
    if (st == uint32_t(TLE_ST_NO_CMDQ)) st = Rep_UpdateDriveInfo(pDrive);
    return st;
}

namespace {

std::atomic<tle_drain_dump_fn> g_drain_dump{nullptr};
// 1000 polls of 300000 microseconds make 300 seconds at most. A wake-up that finds writes still
// pending uses up a poll too, so the limit can come sooner.
constexpr int kDrainPolls = 1000;
constexpr uint64_t kDrainPollUs = 300000;

}  // namespace

void TLESetDrainDumpHook(tle_drain_dump_fn fn) {
    g_drain_dump.store(fn);
}

uint32_t WaitForOutStandingWriteCmds(PVIRTUAL_TAPE_DRIVE pDrive, const TLE_REQUEST *pReq) {
    if (pDrive == nullptr) {
        TLEDebugText(__FILE__, __LINE__, "TLE_ERROR: WaitForOutStandingWriteCmds: pDrive is NULL");
        return uint32_t(-1);
    }
    char cdb[65] = "";
    const char *name = "pReq is NULL";
    if (pReq && pReq->CDB) {
        // The buffer takes 64 hex digits and the terminator, which is 32 command bytes; a longer
        // command is cut in the trace.
        for (uint32_t i = 0; i < pReq->CDBLen && 2 * i + 2 < sizeof cdb; ++i)
            snprintf(cdb + 2 * i, 3, "%02x", pReq->CDB[i]);
        name = GetSCSICmdText(pReq->CDB[0]);
    }
    // Writes waiting in an open coalesced run are not counted as in flight: they leave first.
    FlushCoalesceBuffers(pDrive);
    uint32_t result = 0;
    for (int i = 0;; ++i) {
        // The count is read before the limit is tested, so writes that finish during the last poll
        // still give 0.
        int pending = atomic_read(&pDrive->NoPendingCmds);
        if (pending <= 0) break;
        if (i == kDrainPolls) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Retried %d times. Timing out. currentCDB=%s [%s]", i, cdb,
                        name);
            int tape = pDrive->pVirtualTape ? int(pDrive->pVirtualTape->VID) : -1;
            if (tle_drain_dump_fn dump = g_drain_dump.load()) dump(int(pDrive->VID), tape);
            result = TLE_ST_DRAIN_TIMEOUT;
            break;
        }
        // Looks at every twentieth poll, about six seconds apart when no wake-up comes early, and
        // stays silent while only 1 to 14 commands are pending.
        if (i % 20 == 0 && !(pending >= 1 && pending <= 14))
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_INFO: Waiting for write commands to finish on vDrive=%d vTape=%d. retry=%d pending=%d "
                        "currentCDB=%s [%s]",
                        int(pDrive->VID), pDrive->pVirtualTape ? int(pDrive->pVirtualTape->VID) : -1, i, pending,
                        cdb, name);
        // Woken as soon as the last write completes; the poll keeps the traces and the limit.
        TLEWaitWriteBehindIdle(pDrive, bv_mono_us() + kDrainPollUs);
    }
    // Runs after a timeout as well, so data gathered during the wait does not stay behind in an
    // open run.
    FlushCoalesceBuffers(pDrive);
    return result;
}
