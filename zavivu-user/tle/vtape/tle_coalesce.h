// The emulation's write-coalescing settings and the hardware-compression state that asynchronous
// writes read. A repository's attach adopts its stored coalescing fields; the tuning commands change
// them later.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<uint32_t> guiCoalesceMode;  // 1: coalesce writes
extern std::atomic<uint32_t> guiHighThresholdNoStreams;
extern std::atomic<uint32_t> guiLowThresholdNoStreams;
extern std::atomic<uint32_t> guiHighThresholdMBPerSec;
extern std::atomic<uint32_t> guiLowThresholdMBPerSec;
extern std::atomic<uint8_t> gbCoalesceWrites;
// Set when hardware compression could not be started (initially 0).
extern std::atomic<uint8_t> gbHWCompressionFailed;
