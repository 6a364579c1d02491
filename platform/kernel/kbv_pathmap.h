// The path map across processes: which GUID each path serves, as the kernel stand-in holds it in its
// path table (request 33 changes it). The module writes it whole to var/lib/kbv/pathmap when it loads
// and whenever it changes (one line per path: "H:C:T:L" and 32 hex digits or "none"; temporary file,
// fsync, rename, under a lock file), so the pass-through node of any process follows it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct kbv_pathmap_entry {
    bool serves = false;
    uint8_t guid[16] = {};
};
using kbv_pathmap = std::map<std::string, kbv_pathmap_entry>;   // by "H:C:T:L"

std::string kbv_pathmap_file();
// Rewrites the store; 0 or -errno. entries in the order they are written.
int kbv_pathmap_save(const std::vector<std::pair<std::string, kbv_pathmap_entry>> &entries);
// Reads the store (re-read only when the file changed since the last call); false when there is none.
// Lines that do not parse are skipped.
bool kbv_pathmap_load(kbv_pathmap *out);
