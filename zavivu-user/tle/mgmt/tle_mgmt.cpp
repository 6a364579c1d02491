// The command handler, the management lock and the management entry's function codes.
#include "tle_mgmt.h"

#include <cstring>

#include "tle_channel.h"
#include "tle_coalesce_switch.h"
#include "tle_create.h"
#include "tle_devlist.h"
#include "tle_init.h"
#include "tle_ioctl_req.h"
#include "tle_log.h"
#include "tle_repattach.h"
#include "tle_status.h"

std::atomic<uint8_t> gbMgmtCmdActive{0};
std::atomic<uint32_t> guiActiveMgmtCmd{0};

std::mutex &TLEMgmtLock() {
    static std::mutex mu;
    return mu;
}

namespace {

thread_local bool t_holds_mgmt_lock = false;

// The management lock for a command, recorded for this thread: a drain dump that runs inside the
// command (an unload's wait that times out) must not try a lock its own thread holds.
class MgmtHold {
  public:
    MgmtHold() : g_(TLEMgmtLock()) { t_holds_mgmt_lock = true; }
    ~MgmtHold() { t_holds_mgmt_lock = false; }
    MgmtHold(const MgmtHold &) = delete;
    MgmtHold &operator=(const MgmtHold &) = delete;

  private:
    std::lock_guard<std::mutex> g_;
};

int unsupported(int iCmd) {
    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Unsupported management command %d", iCmd);
    return TLE_ST_NO_HANDLER;
}

// The record length each function code needs; -1 for any length.
int record_size(int code) {
    switch (code) {
        case TLE_IOCTL_MGMT_CMD:
            return int(sizeof(TLE_IOCTL_REQ));
        case TLE_IOCTL_SCSI_CMD:
            return int(sizeof(IOCTL_SCSI_REQ));
        case TLE_IOCTL_ADD_LIB:
            return int(sizeof(IOCTL_ADD_LIB));
        case TLE_IOCTL_ADD_DRIVE:
            return int(sizeof(IOCTL_ADD_DRIVE));
        case TLE_IOCTL_ATTACH_REP:
            return int(sizeof(IOCTL_ATTACH_REP));
        case TLE_IOCTL_DETACH_REP:
            return int(sizeof(IOCTL_DETACH_REP));
        case TLE_IOCTL_ADD_TAPE:
            return int(sizeof(S_ADD_VIRTUAL_TAPE));
        case TLE_IOCTL_PERF:
            return int(sizeof(IOCTL_PERF));
        default:
            return -1;
    }
}

// Function code 107 runs command 21's handler, whichever that is.
int add_tape(void *arg) {
    const TLE_MGMT_CMD *e = TLEFindMgmtCmd(21);
    if (!e || !e->fn) return unsupported(21);
    return int(e->fn(arg));
}

}  // namespace

int TLEMgmtCmdHandler(void *pCmd, int iCmd) {
    int st;
    const TLE_MGMT_CMD *e = TLEFindMgmtCmd(iCmd);
    if (!e || !e->fn) {
        st = unsupported(iCmd);
    } else if (e->bReadsRecord && !pCmd) {
        // A handler dereferences its record: a command without one is refused, not run.
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Management command %d without a record", iCmd);
        st = TLE_ST_INVALID;
    } else {
        // Under the lock, so that the diagnostics name the command whose handler runs, never one
        // still waiting for it.
        MgmtHold hold;
        guiActiveMgmtCmd.store(uint32_t(iCmd));
        gbMgmtCmdActive.store(1);
        st = int(e->fn(pCmd));
        gbMgmtCmdActive.store(0);
    }
    return st;
}

bool TLEMgmtLockHeldByMe() {
    return t_holds_mgmt_lock;
}

void TLEInstallMgmtChannel() {
    TLESetMgmtCmdEntry(TLEMgmtCmdHandler);
    // The coalescing check only tries the lock: a job daemon must never wait for a management command.
    TLESetCoalesceMgmtLock([] { return TLEMgmtLock().try_lock(); }, [] { TLEMgmtLock().unlock(); });
    TLESetRepositoryListLock(
        [] {
            if (TLEMgmtLockHeldByMe()) return false;
            TLEMgmtLock().lock();
            t_holds_mgmt_lock = true;  // a drain dump inside a detach must not try it again
            return true;
        },
        [] {
            t_holds_mgmt_lock = false;
            TLEMgmtLock().unlock();
        });
}

int IOCTLAddLib(void *arg) {
    IOCTL_ADD_LIB r;
    memcpy(&r, arg, sizeof r);
    TLEDebugText(__FILE__, __LINE__, "IOCTL ADD LIB Command Received");
    TLEDebugMsg(__FILE__, __LINE__, "RedID %d, LibVID %d, LibType %d, Tapes %d", r.iRepID, r.iLibVID,
                r.iLibType, r.iNoTapes);
    const PRECONFIG_LIB_INFO *info = LocateLibFromLibType(r.iLibType);
    if (!info) {
        TLEDebugMsg(__FILE__, __LINE__, "[%s] Cannot locate LibInfo for LibType %d", "IOCTLAddLib",
                    r.iLibType);
        return 1;
    }
    TLEDebugMsg(__FILE__, __LINE__, "Lib Info Located, %s %s %s", info->sVendorID, info->sProductID,
                info->sProductRevision);
    auto *add = static_cast<S_ADD_VIRTUAL_LIB *>(calloc(1, sizeof(S_ADD_VIRTUAL_LIB)));
    if (!add) return TLE_ST_NO_MEMORY;
    add->RepID = uint32_t(r.iRepID);
    add->VLibVID = uint32_t(r.iLibVID);
    memcpy(&add->LibInfo, info, sizeof add->LibInfo);
    uint32_t st = _M_AddVirtualLibrary(add);
    free(add);
    if (st == 0)
        TLEDebugText(__FILE__, __LINE__, "IOCTLAddLib success");
    else
        TLEDebugMsg(__FILE__, __LINE__, "IOCTLAddLib failed %d", int(st));
    return int(st);
}

int IOCLTAddDrive(void *arg) {
    IOCTL_ADD_DRIVE r;
    memcpy(&r, arg, sizeof r);
    TLEDebugText(__FILE__, __LINE__, "IOCTL ADD Drive Received");
    TLEDebugMsg(__FILE__, __LINE__, "LibVID - %d, DriveVID - %d", r.iLibVID, r.iDriveVID);
    S_ADD_VIRTUAL_DRIVE add;
    memset(&add, 0, sizeof add);
    add.VLibVID = uint32_t(r.iLibVID);
    add.VDriveVID = uint32_t(r.iDriveVID);
    return int(_M_AddVirtualDrive(&add));
}

int IOCTLAttachRepository(void *arg) {
    IOCTL_ATTACH_REP r;
    memcpy(&r, arg, sizeof r);
    TLEDebugMsg(__FILE__, __LINE__, "IOCTL ADD Repository Received, Rep ID - %d, ClientID %d", r.iRepID,
                r.iClientID);
    const uint8_t mac[6] = {};
    return int(AttachRepository(VIRTUAL_ID(r.iRepID), r.iClientID, uint8_t(r.iCreateNew & 0xff), mac));
}

int IOCTLDelRepository(void *arg) {
    IOCTL_DETACH_REP r;
    memcpy(&r, arg, sizeof r);
    TLEDebugMsg(__FILE__, __LINE__, "IOCTL DEL Repository Received, Rep ID - %d", r.iRepID);
    return int(DetachRepository(VIRTUAL_ID(r.iRepID)));
}

int TLEioctl(int cmd, void *arg, int length) {
    int want = record_size(cmd);
    if (cmd < TLE_IOCTL_MGMT_CMD || cmd > TLE_IOCTL_PERF) {
        TLEDebugText(__FILE__, __LINE__, "TLE_ERROR: Wrong magic number");
        return -25;
    }
    // Code 100's envelope is checked by the channel itself (103); every other record must be whole
    // before anything reads it.
    if (cmd == TLE_IOCTL_MGMT_CMD) return MgmtIOCTLCallBack(cmd, arg, length);
    if (want >= 0 && (!arg || length != want)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: TLEioctl %d: record length %d, expected %d", cmd, length,
                    want);
        return -22;
    }
    switch (cmd) {
        case TLE_IOCTL_SCSI_CMD:
            return IOCTLSCSICommand(arg);
        case TLE_IOCTL_NOP:
            return 0;
        case TLE_IOCTL_PERF:
            return IOCTLPerformance(arg);
        default:
            break;
    }
    MgmtHold hold;
    switch (cmd) {
        case TLE_IOCTL_ADD_LIB:
            return IOCTLAddLib(arg);
        case TLE_IOCTL_ADD_DRIVE:
            return IOCLTAddDrive(arg);
        case TLE_IOCTL_ATTACH_REP:
            return IOCTLAttachRepository(arg);
        case TLE_IOCTL_DETACH_REP:
            return IOCTLDelRepository(arg);
        default:
            return add_tape(arg);
    }
}
