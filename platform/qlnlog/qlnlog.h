// Event-log library: every record goes to one append-only file, "<system root>/var/log/brevan/events.log",
// shared by all programs. One record is one line, appended with one write under an exclusive file lock,
// so writers in several processes never interleave or lose records.
//
// Line format (fields separated by a tab, the line ended by a line feed):
//   EV1  <seconds>.<microseconds>  <pid>  <source>  <type>  <category>  <id>  <text>  <n>  <param 1> ... <param n>
// In source, text and parameters a backslash, tab, line feed and carriage return are written as
// \\ \t \n \r; no other character is changed. A missing source is an empty field.
//
// All calls are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr int QLN_MAX_EVENT_PARAMS = 8;

// The event-log lock: serialises open, record and release of one caller against the others in this
// process (records themselves are atomic across processes). Recursive. Both return 0.
int QLNLogLock();
int QLNLogUnlock();

// Sets the source used by records that name none. Returns 0, or -22 for a null source.
int QLNInitEventLog(const char *source, int category);
// Forgets the source set by QLNInitEventLog. Returns 0.
int QLNReleaseEventLog();

// Records one event. source may be null (the initialised source, or none, is used). type is one of
// 'C', 'E', 'W', 'I'. text may hold %1..%n placeholders for the n parameter strings (n <= 8).
// Returns 0; -22 for a null text, an unknown type or more than 8 parameters (nothing written); a
// negative errno value when the record could not be written (counted in QLNEventWriteFailures()).
int QLNRecordEventText(const char *source, char type, int category, unsigned long id, const char *text,
                       int count, ...);
int QLNRecordEventTextArr(const char *source, char type, int category, unsigned long id, const char *text,
                          int count, const char *const *params);

// The SNMP trap level given by the I/O core. Returns 0, or -22 for a negative level.
int QLNInitSNMP(int level);
int QLNGetSNMPLevel();

unsigned long QLNEventWriteFailures();
std::string QLNEventLogPath();
// Drops cached state so the next record uses the current system root.
void QLNReopenEventLog();

struct QLNEventRecord {
    int64_t time_us = 0;
    long pid = 0;
    std::string source;
    char type = 0;
    int category = 0;
    unsigned long id = 0;
    std::string text;
    std::vector<std::string> params;
};

// Reads every record of an event-log file. Returns the number read, or a negative errno value
// (-74 for a malformed line; *bad_line then holds its 1-based number).
int QLNReadEventLog(const std::string &path, std::vector<QLNEventRecord> *out, int *bad_line = nullptr);

// The text with %1..%n replaced by the parameters (a placeholder without a parameter stays as it is).
std::string QLNExpandEventText(const QLNEventRecord &rec);
