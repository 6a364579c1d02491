/*
 * Holds the shared coalescing settings with their start values; coalescing stays off until the
 * mode or flags change.
 */
#include "tle_coalesce.h"

std::atomic<uint32_t> guiCoalesceMode{0};
std::atomic<uint32_t> guiHighThresholdNoStreams{4};
std::atomic<uint32_t> guiLowThresholdNoStreams{2};
std::atomic<uint32_t> guiHighThresholdMBPerSec{100};
std::atomic<uint32_t> guiLowThresholdMBPerSec{40};
std::atomic<uint8_t> gbCoalesceWrites{0};
std::atomic<uint8_t> gbHWCompressionFailed{0};
