// The emulation's start, stop and request dispatch, and its process-wide state. The I/O core calls
// the start and stop below through tle_module.h, which includes this header; the rest is what the
// emulation's own layers use.
//
// State: the started flag and gShutDownInitiated are set once and read from any thread. The start
// time and the log descriptors are written by startTLEModule before the emulation serves anything.
//
// Threads: TLECommandDispatcher runs on the submitter's thread (the event thread for host commands,
// the upcall thread for hosted backup, management threads, a library thread) and takes no lock but
// the ring index's shared hold. TLECleanupModule runs on the control FIFO's thread.
#pragma once

#include <cstdint>

#include "tle_request.h"
#include "tle_runtime.h"

// Set to 1 by the emulation's stop; while above 0 both management callbacks refuse every command.
extern atomic_t gShutDownInitiated;

// 0 on success.
int startTLEModule();
// Sets gShutDownInitiated and detaches every repository.
void TLECleanupModule();
// Asks the kernel module to shut down (request 42 with a zero word): the upcall thread then ends.
void vtl_ioctl_shutdown();
void setTleStarted(int on);
int getTleStarted();

// The emulation's single dispatcher, installed with RegisterTLEDispatcher: 0 queued on the device's
// ring, -16 when that ring is full, 102 when the VID has no ring, 103 for a malformed request (null
// record, CDB, callback or sense buffer, or a CDB of 5 bytes or less). A refused request stays the
// submitter's and is never completed by the emulation.
int TLECommandDispatcher(TLE_REQUEST *pReq);

// The orderly stop under its second name.
void stopTLEModule();

// The emulation's start time in wall-clock microseconds (the clock seam); 0 before the first start.
// Emulated drives report power-on hours from it.
int64_t TLEStartTimeUs();

// The descriptors of the two log files opened at start, -1 when an open failed or before the start.
// Nothing is written to them; they stay open for the life of the process.
int TLEMsgLogFd();
int TLEDebugLogFd();

// The documented names of the two log files (resolved through the system root when opened).
inline constexpr const char *TLE_MSG_LOG = "/usr/local/marlow/log/tlemsgs.log";
inline constexpr const char *TLE_DEBUG_LOG = "/tmp/.tledebug.log";
