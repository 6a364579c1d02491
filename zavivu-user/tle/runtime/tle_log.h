// The emulation's trace and event output: messages and hex dumps into the process trace log, event
// records into the event log, and the names of SCSI opcodes for messages.
//
// Threads: every call may be made from any thread. A message and a whole dump are written under
// gDbgLock, so the lines of a dump never mix with other emulation output; events are recorded under
// the event-log lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

// Emulation debugging (0 at start; the tuning command "tledebug=" sets it, 2 also names the debug
// file). While it is 0 only messages that begin with "TLE_" are traced and no dump is written.
extern std::atomic<uint8_t> gbEnableDebug;
// Held while one message or one whole dump is written.
extern std::mutex gDbgLock;

// The expanded text, cut to the 512-byte buffer (ending in its newline), as one trace message.
// File and iLine name the caller and are not written.
void TLEDebugMsg(const char *File, int iLine, const char *Msg, ...) __attribute__((format(printf, 3, 4)));
// The same written as a notice whatever its tag: for a "TLE_ERROR:" text in a case its caller asked
// for (a repository formatted on request has no signature to find).
void TLEDebugNotice(const char *File, int iLine, const char *Msg, ...) __attribute__((format(printf, 3, 4)));
// The same for a text that is data, not a format (event texts hold "%1" placeholders): the "TLE_"
// filter applies to the text itself.
void TLEDebugText(const char *File, int iLine, const char *Text);

// Dumps the first min(len, 1024) bytes of Info under the label Msg (may be null), 16 bytes a line,
// only while debugging is on.
void TLEHexDump(const char *Msg, const void *Info, int len);

// Records one event (type 'E', 'I' or 'W'; id 40000 and up) with source "DIVOZA_ZAZE" and category
// 0. sFormat expands to "$"-prefixed parameters ("$%d$%s"); at most 8 are taken. The text is traced
// too and is never read as a format.
void Log(char cType, int iMsgID, const char *sSysLogMsg, const char *sFormat, ...)
    __attribute__((format(printf, 4, 5)));

// The opcode's name for messages; "Uknown-%xh" for one outside the table, valid until the next such
// name is asked for on the same thread.
const char *GetSCSICmdText(uint8_t SCSICmd);
