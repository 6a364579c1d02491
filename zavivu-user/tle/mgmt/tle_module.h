// What the I/O core calls of the tape library emulation: its start and stop (tle_init.h, the start-up
// layer's own), its management entry (tle_mgmt.h) and its debug-line parser and dumps (tle_diag.h).
#pragma once
#include "tle_init.h"
#include "tle_log.h"
#include "tle_runtime.h"
// The emulation's debug switch is tle_log.h's gbEnableDebug (2: commands are also written to its debug
// file).

// Management codes above 99 with their record and its length: the code's status; -25 for a code
// outside 100 to 108, -22 for a record not of its code's size.
int TLEioctl(int function_code, void *buffer, int buffer_length);
// Emulation commands of processTLECmd: the handler's status.
int TLEMgmtCmdHandler(void *buffer, int command);
// A control-FIFO line no keyword of the I/O core knows (NUL-terminated, at most len characters of it
// are read): 0 when the emulation knew it, whatever became of it, else -1.
int TLEProcMemWrite(const char *line, int len);
// The emulation's summary, written to the trace log.
void ProcDumpSummaryToLog();
// Marks the calling thread as the control FIFO's: its lines and dumps wait for the management lock,
// where any other thread gives up after 1 s.
void TLEMarkControlFifoThread();
// The I/O core's whole-state dump that the emulation's "dsum" runs; set at start-up.
typedef void (*tle_state_dump_fn)();
void TLESetWholeStateDumpHook(tle_state_dump_fn fn);
