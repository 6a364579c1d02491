// Trace library: one trace file per program, "<system root>/var/log/brevan/<program>.trace", one line
// per message with local time, the thread's trace name and the text. A whole entry is written with one
// write, so lines of different threads never mix.
//
// A message of level L is written when L <= tlog_level. Levels: 0 and below errors, above 0
// information, above 2 detail. Messages tagged with a class (tlog_cmsg) are also subject to tlog_mask;
// errors pass the mask always. Every call is thread-safe.
#pragma once

#include <atomic>
#include <cstdarg>
#include <string>

extern std::atomic<int> tlog_level;          // starts at 0: errors only
extern std::atomic<unsigned int> tlog_mask;  // starts with every class enabled

inline constexpr unsigned int TLOG_CLASS_GENERAL = 0x1u;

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
