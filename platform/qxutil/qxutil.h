// Utility library: cross-process locks (file locks and System V semaphores), pointer arrays and the
// instance database. File locks are open-file-description locks, so two threads of one process
// contend like two processes do.
#pragma once

#include <sys/types.h>

// --- Dynamic-configuration lock ---------------------------------------------------------------------
// Lock of a dynamic configuration file, held through the lock file "." + base name + ".lock" beside it.
struct QXLOCK;
// Blocks until the lock is granted. mode is the callers' historical argument (15) and is not used.
// Returns the handle, or null when the lock file cannot be opened.
QXLOCK *qxLockDXML(const char *path, int mode);
// Releases and frees a dynamic-configuration lock. Returns 0, or -1 for a null handle.
int qxUnlockSem(QXLOCK *lock, int semnum);

// --- Counter file locks -----------------------------------------------------------------------------
// Opens the lock file of path and takes a lock of the given type (0 read, 1 write), waiting for it.
// Returns the descriptor, or -1. Release with qxLockfd(fd, 6, 2) and close the descriptor.
int qxLock(const char *path, int type);
// A lock operation on a descriptor: cmd 5 test, 6 set, 7 set and wait; type 0 read, 1 write, 2 unlock.
// Returns 0 or -1 (errno set).
int qxLockfd(int fd, int cmd, int type);
// The lock file of a path: "dir/name" -> "dir/.name.lock".
const char *qxLockFileName(const char *path, char *buf, size_t size);

// --- System V semaphore sets ------------------------------------------------------------------------
// Creates a set of nsems semaphores at 1 (or opens the existing one). Returns its id, or -1.
int qxCreatSem(key_t key, int nsems);
// Opens an existing set. Returns its id, or -1.
int qxOpenSem(key_t key);
// Takes semaphore n of the set without waiting. Returns 0, or -1 when it is taken (or on error).
int qxLockSem(int set, int n);
// Gives semaphore n back. Returns 0 or -1. Locks are undone if the process dies.
int qxUnlockSem(int set, int n);

// --- Pointer arrays ---------------------------------------------------------------------------------
// A zero-filled array of n pointers that remembers its capacity. Null when out of memory.
void **allocPtrArray(int n);
// Makes room for one more entry after count entries, growing by step slots when full (new slots are
// null). Returns the array (moved perhaps), or null when out of memory (the old array is kept).
void **reallocPtrArray(void **array, int count, int step);
// Moves the non-null entries to the front in order and nulls the rest. *newcount gets their number.
void **compactPtrArray(void **array, int count, int *newcount);
void freePtrArray(void **array);
int ptrArrayCapacity(void *const *array);

// --- Instance database ------------------------------------------------------------------------------
// Instance numbers per (node name, kind k): the first request of a pair gets the next free number of
// that kind, starting at 1; later requests get the same number. Stored in SQLite under the system root.
struct QXDB;
QXDB *qxGetDB();  // null when the database cannot be opened
int qxGetInstance(QXDB *db, const char *node, int k);  // >= 1, or -1
void qxCloseDB(QXDB *db);

// --- Messages ---------------------------------------------------------------------------------------
// Prints the formatted text on standard output (flushed). Returns what vprintf returns.
int _qx_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// --- Ordered trees ----------------------------------------------------------------------------------
// A set of keys (the caller's pointers, never copied or freed) ordered by the caller's comparator
// (negative, 0, positive). Not locked: one thread at a time per tree.
typedef int (*qxRbCompare)(const void *a, const void *b);
struct rbtree;
rbtree *rbinit(qxRbCompare compare);  // null when out of memory
// Inserts the key unless an equal one is held; answers the held key (the new one or the equal one), or
// null when the insertion failed.
const void *rbsearch(const void *key, rbtree *tree);
// The held key equal to key, or null.
const void *rbfind(const void *key, rbtree *tree);
void rbdestroy(rbtree *tree);
// Test seam: the next n insertions of new keys (in any tree of the process) fail.
void qxRbFailNextInsertions(int n);
