// Alert outputs: event-log records, the alert level table, the call-home report, the key=value
// event files and the outside "eventreceiver" program that takes them. Single-threaded; the
// report's retry wait and the receiver block the daemon while they last.
#pragma once

#include <cstdio>
#include <string>

// Text taken from a trap, made safe for the line-based outputs (report, event files, event-log
// records, system log, print channel, handler input): each byte below 20h and from 7Fh up becomes
// \n, \r, \t or \xHH; everything else, backslashes included, is copied unchanged. Writes at most
// size - 1 characters and a terminator, never part of an escape; answers the characters written.
size_t ts_escape_text(const char *in, size_t len, char *out, size_t size);
// The same escape appended to a string, whole.
void ts_escape_append(std::string *out, const char *in, size_t len);
// A value for a double-quoted field: '"' and '\\' get a backslash before them.
std::string ts_quote_value(const char *in);

// Alert kinds (the event-log message texts) and their message-id bases.
extern const char TS_KIND_ARRAY[];   // "RA9000 Alert", base 11787
extern const char TS_KIND_SWITCH[];  // "Switch Alert", base 70003

// Records one event: level 1 as 'C' with the base id, 2 as 'W' with base-2, 3 as 'I' with base-3;
// any other level or kind records nothing.
void sendQLNEvent(const char *text, int level, const char *kind);

// The alert level table <home>/etc/critevnt.xml and the level it gives an event code: the digit after
// level=" on the first piece (at most 79 characters) holding the code; 1 when none does; 0 for an
// empty code; -1 when the table cannot be opened.
std::string ts_alert_level_path();
int simple_event_parse_for_level(const char *path, const char *code);

// Appends one entry to <home>/report/critevnt/RA9000_alert_report, emptied first once it is larger
// than 102400 bytes. The header stays within 254 characters by cutting the label, so it always
// ends its line. Answers 0, or -1 when it cannot be opened even after one retry 2 s later.
std::string ts_report_path();
int create_report_for_call_home(const char *text, const char *label);

// The system root's /tmp, made (mode 01777, like any temporary folder) when it is missing.
std::string ts_tmp_dir();

// Event files, /tmp/marlow-eventlog-<seconds>-<n> under the system root, created 0600 and never
// through a planted link. The open answers the stream (its name copied into name) or null.
FILE *openUniqueTovarEventFile(char *name, size_t size);
int writeTovarEventEntry(FILE *stream, const char *key, const char *value);
int closeTovarEventFile(FILE **stream);

// Runs "eventreceiver <file> --no_event" and answers its wait status (-1 without a file name). A
// receiver that cannot be started now is queued (ts_run_or_queue) and answers TS_RUN_QUEUED.
int callEventReceiver(const char *file, const char *trap_info);

// "YYYYmmddHHMMSS000000+0" in UTC; the logged-on user's name. Both answer 0, or -1 for a missing
// buffer or a size below 1; the user lookup answers -2 when the user has no password entry.
int getEventTime(char *buf, int size);
int getloggedonUser(char *buf, int size);

// Writes one event file for a forwarded alert (EventID "//host/user/klass.DeviceID=\"device_id\"", the
// label quoted by ts_quote_value)
// and, when every line was written, hands it to the receiver with the trap information.
void ts_forward_alert(const char *klass, const char *device_id, const char *description,
                      const char *trap_info);
