// The emulation's management command handler, its command table and the management entry's function
// codes 100 to 108 (TLEioctl, declared in tle_module.h with the I/O core's other entry points).
//
// Threads: commands arrive on the command-IPC library's threads, concurrently. One management lock
// serialises every command's handler and function codes 102 to 105 and 107; 101, 106 and 108 only
// talk to a device through the dispatcher and take no lock. Handlers may wait for device threads
// while holding it, so no device, library, event or upcall thread may take it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "tle_mgt_records.h"
#include "tle_module.h"

// 1 while a command's handler runs, and the code of the last command whose handler began (diagnostic
// summaries). Both change only under the management lock; refused and unknown codes leave them.
extern std::atomic<uint8_t> gbMgmtCmdActive;
extern std::atomic<uint32_t> guiActiveMgmtCmd;

// The one management lock. A caller that must never wait for a management command (a job daemon)
// uses try_lock. Lock order: the management lock, then libraries' CmdActive (several only in list
// order, TLEAllCmdActiveLock), then the vault lock (LockVault); never the other way round.
std::mutex &TLEMgmtLock();
// True on a thread that runs a command's handler or a function code under the lock.
bool TLEMgmtLockHeldByMe();

// A command's handler; the record is the command's S_ record (null for commands that read none).
typedef uint32_t (*TLE_MGMT_HANDLER)(void *pCmd);

struct TLE_MGMT_CMD {
    int iCmd;
    const char *sName;    // the command's TLE_ name
    TLE_MGMT_HANDLER fn;  // null: the command has no handler here and answers 138
    bool bReadsRecord;    // false: the handler reads no record, which may be null
};

// The entry of a command code, or null for a code the table does not name.
const TLE_MGMT_CMD *TLEFindMgmtCmd(int iCmd);
// The table, in code order.
const TLE_MGMT_CMD *TLEMgmtCmdTable(int *count);

// Points the channel of code 100 (MgmtIOCTLCallBack) at TLEMgmtCmdHandler; set once at start-up.
void TLEInstallMgmtChannel();

// Function codes 101 to 105 and 108, each with its record (tle_mgt_records.h).
int IOCTLSCSICommand(void *arg);
int IOCTLAddLib(void *arg);
int IOCLTAddDrive(void *arg);
int IOCTLAttachRepository(void *arg);
int IOCTLDelRepository(void *arg);
int IOCTLPerformance(void *arg);
// Command 73's run of a SCSI command (S_EXECUTE_SCSI_CMD's handler builds the IOCTL_SCSI_REQ).
int MgmtIOCTLSCSICommand(void *arg);
// Command 73: the record's CDB run on the emulated device VID; 103 for a CDB above 16 bytes or data
// without a buffer; the command's status, its 32 sense bytes in the record when it failed.
uint32_t M_ExecuteSCSICmd(S_EXECUTE_SCSI_CMD *p);
