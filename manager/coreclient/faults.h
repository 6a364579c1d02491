// The fault manager: lists of outstanding faults, one text file per category in this server's
// configuration folder (XMLGetConfPathByHost), one fault a line "<number> <time> <text>\n". A new fault
// takes the last line's number plus one (1 in an empty file).
//
// Categories and files: "replication" replication_fault, "export/import" export_fault, "trespass"
// trespass_fault, "tape library" tapelibrary_fault, "server hardware" hardware_fault (exact names).
//
// Locking: a manager holds a lock on the file's companion lock file ".<file>.lock" beside it from open
// to close: exclusive for lock mode 0, shared otherwise, never waited for (a held lock fails the open
// at once). Saving writes the whole list to a temporary file, syncs it and renames it over the file,
// so a reader sees the old list or the new one whole; a failed save leaves the old file and traces
// "MGT_ERROR: failed to write to <path>". Files are made 0600.
//
// Texts: CR and LF inside a text become blanks when it is added; a line is cut so that it keeps its
// newline within 511 bytes. The reader takes lines up to 64 KiB and skips longer ones with a trace.
//
// A manager is used by one thread; different managers may be used on different threads.
#pragma once

#include <cstdint>
#include <list>
#include <string>

struct fault_entry {
    uint32_t number;
    uint32_t time;
    std::string text;
};

struct fault_manager {
    char *path;   // malloc'ed
    int fd;       // the fault file, -1 when not open
    int lock_fd;  // the lock file, holding the manager's lock
    std::list<fault_entry> faults;
};

inline constexpr int FAULT_LINE_MAX = 511;            // bytes of a written line, newline included
inline constexpr size_t FAULT_READ_LINE_MAX = 65536;  // longest line read back

// lock_mode 0: for writing (exclusive), otherwise for reading (shared). Null for a null or unknown
// category, no configuration folder, a file that cannot be opened or read, or a held lock.
fault_manager *open_fault_manager(const char *category, int lock_mode);
// With write non-zero saves the list; then releases the lock and frees everything. Null is ignored.
void close_fault_manager(fault_manager *mgr, int write);
// 0, or -1 for a null manager or text.
int add_a_fault(fault_manager *mgr, const char *text);
// Removes the first fault with that number; 0 whether or not found, -1 for a null manager.
int remove_a_fault(fault_manager *mgr, uint32_t number);
// Open for writing, change, save when the change answered 0: the change's result, or -1 (null
// argument, or the category could not be opened: "MGT_ERROR: cannot open fault log <category>").
int add_fault_to_log(const char *category, const char *text);
int delete_fault_from_log(const char *category, uint32_t number);

// Test seam: called before each step of a save (1 temporary file made, 2 lines written, 3 synced,
// 4 renamed); a non-zero answer fails that step as an I/O error would.
enum fault_save_step { FAULT_SAVE_CREATE = 1, FAULT_SAVE_WRITE, FAULT_SAVE_SYNC, FAULT_SAVE_RENAME };
extern int (*fault_save_hook)(int step);
