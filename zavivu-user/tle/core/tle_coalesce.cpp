/*
 * Defines shared atomics that start at zero, so each can be read or written without a lock.
 */
#include "tle_coalesce.h"

std::atomic<uint32_t> guiCoalesceMode{0};
std::atomic<uint32_t> guiHighThresholdNoStreams{0};
std::atomic<uint32_t> guiLowThresholdNoStreams{0};
std::atomic<uint32_t> guiHighThresholdMBPerSec{0};
std::atomic<uint32_t> guiLowThresholdMBPerSec{0};
std::atomic<uint8_t> gbCoalesceWrites{0};
std::atomic<uint8_t> gbHWCompressionFailed{0};
