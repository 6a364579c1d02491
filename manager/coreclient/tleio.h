// The saved-file slot of the tape library emulation's repository: one slot per repository, stored
// under the name "brevan.conf" with the instance number of the configuration that was current.
//
// Multi-file form: a list of files packed into one buffer (little-endian 32-bit words, no padding):
//   magic 0x7B3E91C4, version 1, total length (header included), then per non-null list item
//   {name length n, base name (n bytes, not terminated), data length d, d bytes of contents}.
// On restore an entry goes to the first list item with the same base name; a name selects an item and
// never forms a path. Single-file form: the configuration file's bytes as they are.
//
// Every call's fd is a descriptor of /dev/bvdev/kbvconf, or -1 to open it for the call (conf_fd.h).
// Results are 0, -1, or a failed command's negative status word. Messages go to the resgate trace.
//
// Files are opened without following a final link and must be regular files. Restored files are
// replaced whole (temporary file in the same folder, fsync, rename): an existing file keeps its mode,
// a new one is 0600. With a system root set, paths outside it are refused.
//
// Thread-safe; no state between calls. The save holds shared record locks (fcntl) on the listed
// files until the save command has returned.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qlnxml.h"

inline constexpr uint32_t TLE_SAVED_MAGIC = 0x7B3E91C4u;
inline constexpr uint32_t TLE_SAVED_VERSION = 1;
inline constexpr uint32_t TLE_SAVED_HEADER_LEN = 12;
inline constexpr size_t TLE_SAVED_NAME_MAX = 512;  // bytes of an entry's name used on restore
inline constexpr const char *TLE_SAVED_SLOT_NAME = "brevan.conf";

// Packs the non-null items of list (count items) and stores them with code 71: 0; -1 (a null list or
// configuration, count <= 0, no repository, a file missing, unreadable, not regular or not lockable,
// a file that changed size while packed); or the save command's negative status.
int tleSaveFileEx(const char *const *list, int count, const Tessel *tessel, int fd);
// Fetches the slot with code 72 and restores its entries onto the list's items: 0 or -1. Refuses a
// slot older than the configuration read from the list's first "brevan.conf" item.
int tleRestoreFileEx(const char *const *list, int count, int fd);
// Stores one configuration file unchanged: 0, -1, or the save command's negative status.
int tleSaveFile(const char *path, const Tessel *tessel, int fd);
// Writes a single-file save back to path: 0, -1, a failed command's negative status, or the
// configuration writer's failure.
int tleRestoreFile(const char *path, int fd);

// Replaces path whole with len bytes (temporary file in its folder, fsync, rename; an existing file
// keeps its mode and owner, a new one is 0600; a link at path is refused): 0 or -1.
int tleio_replace_file(const char *path, const uint8_t *data, size_t len);

// Test seam: called with each item's path after the total was counted, just before the item's
// contents are copied (null: nothing is called).
void tleio_set_pack_hook(void (*fn)(const char *path));

// 1 when the base name of path equals name exactly, else 0 (also for a null argument).
int path_end_with(const char *path, const char *name);
// Releases this process's record locks on the first count items (null items and missing files
// skipped).
void unlock_files(const char *const *list, int count);
