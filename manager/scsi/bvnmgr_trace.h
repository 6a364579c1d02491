// The storage discovery's trace line: written when bvnmgrDebugLevel is at least the line's level
// ("level 0 or above" 0, "above N" N + 1, "level N and above" N), under the library's identity with
// the source file, function and line.
#pragma once

#include "mgr_trace.h"

#define BVNMGR_TRACE(level, ...)                                                    \
    do {                                                                            \
        if ((level) <= bvnmgrDebugLevel.load(std::memory_order_relaxed))            \
            mgr_trace(bvnmgrIdent, __FILE_NAME__, __func__, __LINE__, __VA_ARGS__); \
    } while (0)
