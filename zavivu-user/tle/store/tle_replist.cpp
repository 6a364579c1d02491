/*
 * Keeps the VIDs of tapes under replication in a fixed table searched from the front, with a count
 * of used entries beside it. Adding fills the first free entry and deleting empties the first
 * match; both change the count under the same mutex, which keeps the two in step. Lookup depends
 * on that count to stop early. Duplicates are not refused: a VID added twice takes two entries and
 * needs two deletes.
 */
#include "tle_replist.h"

#include <array>

#include "tle_log.h"

std::atomic<uint32_t> guiActiveReplication{0};
std::mutex gReplicationListUpdateActive;

namespace {

// VID 0xFFFFFFFF becomes this value after the cast, so add, delete and lookup turn it away before
// they compare entries.
constexpr int32_t kFree = -1;

constexpr std::array<int32_t, TLE_REPLIST_SIZE> all_free() {
    std::array<int32_t, TLE_REPLIST_SIZE> a{};
    for (int32_t &e : a) e = kFree;
    return a;
}

// Set up before any thread runs (constant initialisation).
constinit std::array<int32_t, TLE_REPLIST_SIZE> g_list = all_free();

}  // namespace

uint32_t AddToReplicationList(uint32_t VID) {
    std::lock_guard<std::mutex> g(gReplicationListUpdateActive);
    // The free marker would leave the entry free while counting it used.
    if (int32_t(VID) != kFree) {
        for (int32_t &e : g_list) {
            if (e != kFree) continue;
            e = int32_t(VID);
            ++guiActiveReplication;
            TLEDebugMsg(__FILE__, __LINE__, "Adding Tape %d to Replication List", int(VID));
            return 0;
        }
    }
    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AddToRepList: No Free entry!!");
    return 0xFFFFFFFFu;
}

uint32_t DelFromReplicationList(uint32_t VID) {
    std::lock_guard<std::mutex> g(gReplicationListUpdateActive);
    if (int32_t(VID) != kFree) {
        for (int32_t &e : g_list) {
            if (e != int32_t(VID)) continue;
            e = kFree;
            --guiActiveReplication;
            TLEDebugMsg(__FILE__, __LINE__, "Removing Tape %d to Replication List", int(VID));
            return 0;
        }
    }
    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: DelFromRepList: No Free entry!!");
    return 0xFFFFFFFFu;
}

bool CheckIfTapeInReplicationList(uint32_t VID) {
    std::lock_guard<std::mutex> g(gReplicationListUpdateActive);
    if (int32_t(VID) == kFree) return false;
    // The scan ends once it has seen as many used entries as are counted.
    uint32_t used = guiActiveReplication, seen = 0;
    // Free entries do not raise seen. With free, 12, free, 14 and a count of 2, the scan still
    // reaches the fourth entry; a count that was too low would end it before a listed VID.
    for (int i = 0; i < TLE_REPLIST_SIZE && seen < used; ++i) {
        if (g_list[i] == int32_t(VID)) return true;
        if (g_list[i] != kFree) ++seen;
    }
    return false;
}

void tle_replist_reset() {
    std::lock_guard<std::mutex> g(gReplicationListUpdateActive);
    g_list = all_free();
    guiActiveReplication = 0;
}
