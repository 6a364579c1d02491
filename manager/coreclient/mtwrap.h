// Thread-safe wrappers of system-library calls that use static storage. Each wrapper holds a mutex
// of its own (statically initialised, never destroyed) around the call and the copy of its result,
// so it serialises only the callers of that same wrapper. getHostMut is exported so that other code
// of the process that calls the host-name resolver can take the same mutex.
//
// These wrappers also form libmtwrap.so, which the failover monitor links. No operation of this
// system hands popen_mt a command built from outside input.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <pthread.h>

// The host-name resolver's lock.
extern pthread_mutex_t getHostMut;

// popen under popenMut: the stream, or null (also for a null command or mode).
FILE *popen_mt(const char *command, const char *mode);

// Copies the system's text of errnum ("bad errno" when it has none) into buf (room for
// STRERROR_MT_LEN bytes, the text cut there) and answers buf; a null buf answers null.
inline constexpr size_t STRERROR_MT_LEN = 128;
char *strerror_mt(int errnum, char *buf);

// mktime under mktimeMut: seconds since 1970, or -1 (also for a null time).
time_t mktime_mt(struct tm *tm);

// Resolves name to its first IPv4 address in dotted form, written into buf (16 bytes, cleared first),
// under getHostMut. Answers buf; null for a null buf, a null name or a failed look-up, when buf keeps
// its 16 zero bytes.
inline constexpr size_t HOST_DOT_LEN = 16;
char *getHostDotNotation(const char *name, char *buf);
