// The daemon's outside effects, each behind one seam so tests can replace it: the system log, the
// outside programs it starts, and the user it runs as. Everything runs on the daemon's one thread.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

// System log: the platform's root-aware system log (bv_syslog.h): syslog(3), or with BVROOT set the
// RFC 3164 datagram to the Unix datagram socket <root>/dev/log.
void ts_syslog_open(const char *ident, int option, int facility);
void ts_syslog_close();
void ts_syslog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// A replacement sink gets the priority (facility | level) and the message text. Null restores the
// normal sink.
typedef void (*ts_syslog_fn)(int priority, const char *text);
void ts_set_syslog_sink(ts_syslog_fn fn);

// One outside program. argv[0] is found through PATH (or taken as given when it holds a '/'). At most
// one of input and first_line is used: the child's standard input gets the input text (the child
// may stop reading early), or the child's standard output is read to its end and its first line,
// without the line end and cut at 255 characters, is kept.
struct TsRun {
    std::vector<std::string> argv;
    std::vector<std::string> env;  // "NAME=value", set in the child only
    const std::string *input = nullptr;
    std::string *first_line = nullptr;
};

// Runs and waits for the program. Answers its wait status, or -1 with errno set and *failed naming
// the call that failed ("pipe", "fork", "waitpid").
typedef int (*ts_run_fn)(const TsRun &run, const char **failed);
int ts_run(const TsRun &run, const char **failed);
void ts_set_runner(ts_run_fn fn);  // null restores the real runner

// While a program runs, the daemon may go on taking traps in (without handling them), so that a
// burst waits in the daemon rather than overflowing its socket. watch answers the descriptor to
// watch now, or -1; readable is called when it has input.
struct TsWaitHook {
    int (*watch)();
    void (*readable)();
};
void ts_set_wait_hook(const TsWaitHook *hook);  // null: the wait watches the program alone

// A program that cannot be started now (pipe or fork failed for want of a process, memory or a
// descriptor) is kept, oldest first, and started again by ts_run_deferred; a program asked for while
// others wait goes behind them. done gets the wait status once the program ran, or -1 (with errno
// and the failed call) when it was given up: the queue already held TS_DEFERRED_MAX programs, or the
// daemon stopped. first_line is not supported here; the input is copied.
typedef void (*ts_done_fn)(int status, const char *failed, const std::string &note);
enum { TS_RUN_QUEUED = -2, TS_DEFERRED_MAX = 10000 };
// Answers what ts_run answered (done was called), or TS_RUN_QUEUED.
int ts_run_or_queue(const TsRun &run, ts_done_fn done, const std::string &note);
// Starts the waiting programs in order until one still cannot start; answers how many still wait.
size_t ts_run_deferred();
size_t ts_deferred_count();
// Gives every waiting program up (done with -1).
void ts_give_up_deferred();

// The real user id the event files name.
uid_t ts_getuid();
void ts_set_uid_source(uid_t (*fn)());  // null restores getuid
