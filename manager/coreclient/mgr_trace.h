// Trace entries of the management libraries. Each entry goes through the trace library's debug calls
// in one piece: lock, the header (library identity, source, function, line), the text, unlock.
//
// A line of level L is written when the library's debug level is at least L: a text the description
// gives for "level 0 or above" is level 0, "above N" is N + 1, "level N and above" is N. Thread-safe.
#pragma once

#include <atomic>
#include <cstdarg>

#include "bvntrace.h"

void mgr_trace(const char *ident, const char *file, const char *function, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void mgr_vtrace(const char *ident, const char *file, const char *function, int line, const char *fmt,
                va_list ap);

// The I/O-core management client traces under its own identity; its header names the source "resgate".
#define RESGATE_TRACE(level, ...)                                                \
    do {                                                                         \
        if ((level) <= resgateDebugLevel.load(std::memory_order_relaxed))        \
            mgr_trace(resgateIdent, "resgate", __func__, __LINE__, __VA_ARGS__); \
    } while (0)
