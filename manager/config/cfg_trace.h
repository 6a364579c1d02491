// Trace lines of the configuration side's utilities: under the management library's identity and
// debug level, with the same gating as the storage discovery's lines ("level 0 or above" 0, "above N"
// N + 1, "level N and above" N).
#pragma once

#include "mgr_trace.h"

#define CFG_TRACE(level, ...)                                                       \
    do {                                                                            \
        if ((level) <= bvnmgrDebugLevel.load(std::memory_order_relaxed))            \
            mgr_trace(bvnmgrIdent, __FILE_NAME__, __func__, __LINE__, __VA_ARGS__); \
    } while (0)
