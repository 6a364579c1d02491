// The monitor's own trace file, <home>/etc/fmtrace.txt, with one older generation backup_fmtrace.txt:
// before a line is written the file is moved to the backup name once it holds log_size bytes or more.
// Each line is the local time as asctime gives it, a blank and the message (at most 511 characters).
// When the file cannot be opened "ERROR: Cannot open Trace File\n" goes to standard error and the
// caller goes on. Single-threaded, like the monitor.
#pragma once

inline constexpr int FM_TRACE_MSG_CHARS = 511;
inline constexpr int FM_DETAIL_LEVEL = 3;  // detail lines are written above this level

void myprinttrace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A detail line: written only when current_dbg_level is above FM_DETAIL_LEVEL.
void fm_dtrace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
