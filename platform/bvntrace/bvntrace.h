// Trace library: one trace file per program, "<system root>/var/log/brevan/<program>.trace", one line
// per message with local time, the thread's trace name, the message's severity tag and the text:
//   2026-01-02 03:04:05.123456 [main] NTC Starting ...
// A whole entry is written with one write, so lines of different threads never mix.
//
// Size cap: before an entry would take the file past the cap, the file is renamed to "<name>.trace.1"
// (replacing the older one) and a new file is started, so the newest lines are always in the trace
// file and the two files never hold more than twice the cap (plus one entry larger than the cap). The
// cap is BVTRACE_MAX_BYTES in the environment when the file is first opened (4096 to 2^40, default
// 64 MiB), or tlog_set_max_bytes. A value that is not a number of that range is reported on stderr and
// in the trace, and the default is kept.
//
// A message of level L is written when L <= tlog_level. The level is also the line's tag: below 0
// "ERR" (errors), 0 "NTC" (notices, written at every level), 1 and 2 "INF" (information), above 2
// "DBG" (detail). Messages tagged with a class (tlog_cmsg) are also subject to tlog_mask; levels 0 and
// below pass the mask always. Every call is thread-safe.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

extern std::atomic<int> tlog_level;          // starts at 0: errors only
extern std::atomic<unsigned int> tlog_mask;  // starts with every class enabled

inline constexpr unsigned int TLOG_CLASS_GENERAL = 0x1u;

// The levels by their tags.
inline constexpr int TLOG_ERROR = -1;
inline constexpr int TLOG_NOTICE = 0;
inline constexpr int TLOG_INFO = 1;
inline constexpr int TLOG_DETAIL = 3;
// The tag a line of that level carries.
const char *tlog_level_tag(int level);

// Names the calling thread in the trace ("main", "eventd", "cntl"...); at most 31 characters kept.
void init_tlog(const char *name);
// The same with a printf-style name: init_tlog_ex("tde_%d", vid).
void init_tlog_ex(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The calling thread's trace name ("tid<n>" when it never named itself).
std::string tlog_thread_name();

void set_tlog_level(int level);
int get_tlog_level();
void set_tlog_mask(unsigned int mask);

void tlog_msg(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void tlog_vmsg(int level, const char *fmt, va_list ap);
void tlog_cmsg(unsigned int cls, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// The trace file is named after the program (default: the executable's name).
void tlog_set_program(const char *name);
std::string tlog_path();
// Closes the trace file so the next message opens it again under the current system root.
void tlog_reopen();

inline constexpr uint64_t TLOG_DEFAULT_MAX_BYTES = 64ull << 20;
inline constexpr uint64_t TLOG_MIN_MAX_BYTES = 4096;
// Sets the cap (held to TLOG_MIN_MAX_BYTES..2^40); 0 goes back to the environment's or the default.
void tlog_set_max_bytes(uint64_t bytes);
uint64_t tlog_max_bytes();

// A setting read at start (environment or configuration file): a whole decimal number from min to max,
// or false. The text of a setting that is not one is reported with tlog_setting_refused.
bool tlog_parse_setting(const char *text, uint64_t min, uint64_t max, uint64_t *out);
// "<name>=<value> is not a number from <min> to <max>".
std::string tlog_setting_text(const char *name, const char *value, uint64_t min, uint64_t max);
// That text and "; <kept> is used", at error level in the trace and, prefixed with the program's name,
// on stderr: for a program that goes on with the value kept.
void tlog_setting_refused(const char *name, const char *value, uint64_t min, uint64_t max, uint64_t kept);

// Appends raw bytes to the open trace file with one write(2), without prefix, lock or allocation: for
// signal handlers. Opens nothing: with no trace file open yet the bytes go to standard error. Call
// tlog_open_for_signals first (outside the handler) so the file is open.
void tlog_write_signal_safe(const char *bytes, size_t n);
void tlog_open_for_signals();

// Management library trace: lock, a header naming the library, the source and the line, one or more
// texts, unlock. The entry is written at unlock as one piece. The lock is recursive.
void _bvn_dbglock();
void _bvn_dbghdr(const char *ident, const char *file, const char *function, int line);
void _bvn_dbgtxt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void _bvn_dbgunlock();

// Trace identities and levels of the management libraries; nothing inside them changes the levels.
extern const char *bvnmgrIdent;
extern std::atomic<int> bvnmgrDebugLevel;
extern const char *resgateIdent;
extern std::atomic<int> resgateDebugLevel;
