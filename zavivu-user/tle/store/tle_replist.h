// The list of tapes whose replication is active: 512 entries, each a tape VID or -1 when free.
//
// Threads: every call takes gReplicationListUpdateActive.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

inline constexpr int TLE_REPLIST_SIZE = 512;

// Active replications (used entries).
extern std::atomic<uint32_t> guiActiveReplication;
extern std::mutex gReplicationListUpdateActive;

// The first free entry takes the VID. 0, or all ones when no entry is free (or for the free marker
// itself, which no tape has).
uint32_t AddToReplicationList(uint32_t VID);
// Frees the first entry holding the VID. 0, or all ones when none holds it.
uint32_t DelFromReplicationList(uint32_t VID);
// True when an entry holds the VID.
bool CheckIfTapeInReplicationList(uint32_t VID);

// For tests: every entry free, the count 0.
void tle_replist_reset();
