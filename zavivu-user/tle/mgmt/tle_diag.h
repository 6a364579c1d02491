// The emulation's diagnostics and tuning commands: the parser of the control FIFO's emulation lines
// (TLEProcMemWrite, tle_module.h), the selection state of the dumps and the dumps themselves, each
// line written to the trace log at level 0 without the emulation's debug filter.
//
// Threads: lines arrive on the control FIFO's thread and, for "dt=" and "dd=", on a drive thread
// whose writes did not drain. Dumps and the commands that look devices up run holding the management
// lock. The control FIFO's thread (TLEMarkControlFifoThread) waits for it and reads a library's
// slots, tapes and drives under the library's CmdActive, the vault and a job queue under their
// locks. Any other thread tries the management lock for at most 1 s (the clock seam), otherwise
// traces "TLE_INFO: dump skipped, management command %d active" and does nothing, and takes no
// library lock: a management command or a library may be waiting for that very thread. A command's
// own thread (a drain dump inside its unload) dumps under the command's hold, without library locks.
#pragma once

#include <atomic>
#include <cstdint>

#include "tle_module.h"

// Selection state: the last dump chosen (1 at start) and what the dumps look up (all ones at start).
extern std::atomic<int32_t> iProcMode;
extern std::atomic<uint32_t> ProcTapeVID;
extern std::atomic<uint32_t> ProcLibVID;
extern std::atomic<uint32_t> ProcDriveVID;
extern std::atomic<uint32_t> uiProcSlot;
// The barcode "dtb=" chose (at most 12 characters), copied into out (13 bytes).
void TLEGetProcBarCode(char *out);

// The dumps, on the selection state.
void ProcDisplayLib();
void ProcDisplayDrive();
// Mode 8 by sProcBarCode among library tapes; otherwise by ProcTapeVID among library tapes, tapes
// held by drives, then vault entries.
void ProcDisplayTape();
void ProcDisplaySlot();
void ProcDisplayVault();
void ProcDisplayJobs();
void ProcDisplayPhysDevs();
void ProcDisplayHWCompression();
// ProcDumpSummaryToLog: tle_module.h.

// One trace line at level 0 without the emulation's debug filter, expanded into a bounded buffer.
void TLEDiagTrace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The management lock for one dump or command, by the rule above; held() is false after a skip.
class TLEDiagLock {
  public:
    TLEDiagLock();
    ~TLEDiagLock();
    TLEDiagLock(const TLEDiagLock &) = delete;
    TLEDiagLock &operator=(const TLEDiagLock &) = delete;
    bool held() const { return held_; }
    // True on the control FIFO's thread: libraries, vault and job queues are read under their locks.
    bool inner_locks() const { return inner_; }

  private:
    bool held_ = false;
    bool owner_ = true;  // false: the thread's command holds the lock
    bool inner_ = false;
};
