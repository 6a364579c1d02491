/*
 * Coordinates processes through locks and stored numbers, and supplies small pointer containers.
 * The file locks derive the name of a side file, open it and pass through lock_fd, so a lock lasts
 * until it is unlocked or its open description goes away, and callers must hand back the handle or
 * descriptor. Semaphore sets and the instance database keep their state outside the process and
 * outlive it, while pointer arrays and trees live on its heap. The one piece of state shared
 * between calls in memory is g_rb_fail, a process-wide counter that rbsearch uses up.
 */
#include "qxutil.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <fcntl.h>
#include <map>
#include <new>
#include <sqlite3.h>
#include <string>
#include <sys/sem.h>
#include <unistd.h>

#include "bv_sysroot.h"

struct QXLOCK {
    int fd;
};

namespace {

int lock_fd(int fd, int cmd, short type) {
    struct flock fl;
    // Zeroing matters twice: l_pid must be 0 for the open-file-description commands, and l_start
    // and l_len of 0 with SEEK_SET cover the whole file, however long it grows.
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    int rc;
    do {
        // A signal can interrupt a waiting lock, so EINTR repeats the call; any other error ends
        // the loop with errno intact for the caller.
        rc = fcntl(fd, cmd, &fl);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

int open_lock_file(const char *path) {
    char name[4096];
    // A name that does not fit fails the open instead of being cut. The lock sits on a file of its
    // own, so the protected file is neither opened nor created here.
    if (qxLockFileName(path, name, sizeof name) == nullptr) return -1;
    return open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

}  // namespace

const char *qxLockFileName(const char *path, char *buf, size_t size) {
    if (path == nullptr || *path == '\0') return nullptr;
    const char *slash = strrchr(path, '/');
    // The directory part is printed by length: "/a/b" has its last slash at offset 2, giving "/a"
    // and then "/.b.lock". For "/x" the length is 0 and the result is "/.x.lock".
    int n = slash ? snprintf(buf, size, "%.*s/.%s.lock", int(slash - path), path, slash + 1)
                  : snprintf(buf, size, ".%s.lock", path);
    // snprintf returns the length it wanted, so n >= size means the text was cut, and a cut name
    // could be the lock file of another path. "plain" needs 12 bytes with its terminator.
    return (n < 0 || size_t(n) >= size) ? nullptr : buf;
}

QXLOCK *qxLockDXML(const char *path, int /*mode*/) {
    int fd = open_lock_file(path);
    if (fd < 0) return nullptr;
    if (lock_fd(fd, F_OFD_SETLKW, F_WRLCK) != 0) {
        close(fd);
        return nullptr;
    }
    return new QXLOCK{fd};
}

int qxUnlockSem(QXLOCK *lock, int /*semnum*/) {
    if (lock == nullptr) return -1;
    // The explicit unlock counts when a forked child still holds a copy of the descriptor: both
    // share one open description, and closing this copy alone would leave the lock in place.
    lock_fd(lock->fd, F_OFD_SETLK, F_UNLCK);
    close(lock->fd);
    delete lock;
    return 0;
}

int qxLock(const char *path, int type) {
    int fd = open_lock_file(path);
    if (fd < 0) return -1;
    if (qxLockfd(fd, 7, type) != 0) {
        // close may overwrite errno, so the reason the lock failed is saved around it.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int qxLockfd(int fd, int cmd, int type) {
    // Indexed by the caller's type, so the order of the entries is part of the interface; the
    // range check must come before the lookup.
    static const short kTypes[] = {F_RDLCK, F_WRLCK, F_UNLCK};
    if (type < 0 || type > 2) {
        errno = EINVAL;
        return -1;
    }
    int ofd;
    switch (cmd) {
        case 5: ofd = F_OFD_GETLK; break;
        case 6: ofd = F_OFD_SETLK; break;
        case 7: ofd = F_OFD_SETLKW; break;
        default: errno = EINVAL; return -1;
    }
    return lock_fd(fd, ofd, kTypes[type]);
}

// A new set starts at 0. Its maker raises each semaphore to 1 with semop, which also stamps the set's
// operation time, so a set that is still unstamped is one whose maker died before it was given its
// values (its users remove such a set). A set whose values cannot be given is removed again, never
// left behind at 0. An existing set must hold the semaphores asked for.
int qxCreatSem(key_t key, int nsems) {
    if (nsems <= 0) return -1;
    int id = semget(key, nsems, IPC_CREAT | IPC_EXCL | 0600);
    // Only EEXIST leads to opening the existing set. Its values are left alone, since another
    // process may be holding one of its semaphores at that moment.
    if (id < 0) return errno == EEXIST ? semget(key, nsems, 0) : -1;
    for (int i = 0; i < nsems; ++i) {
        // No SEM_UNDO here: the raise to 1 has to outlast the maker, and an undo would take it
        // back when that process exits.
        sembuf op = {static_cast<unsigned short>(i), 1, 0};
        if (semop(id, &op, 1) != 0) {
            const int e = errno;
            semctl(id, 0, IPC_RMID);
            errno = e;
            return -1;
        }
    }
    return id;
}

int qxOpenSem(key_t key) { return semget(key, 0, 0); }

int qxLockSem(int set, int n) {
    // The value goes from 1 to 0, and a second taker fails at once because of IPC_NOWAIT. SEM_UNDO
    // records the step so that the kernel reverses it if the holder exits.
    struct sembuf op = {static_cast<unsigned short>(n), -1, IPC_NOWAIT | SEM_UNDO};
    return semop(set, &op, 1) == 0 ? 0 : -1;
}

int qxUnlockSem(int set, int n) {
    // SEM_UNDO is needed here too: its -1 adjustment cancels the +1 recorded by qxLockSem. Without
    // it, the holder's exit would raise the semaphore a second time, to 2.
    struct sembuf op = {static_cast<unsigned short>(n), 1, SEM_UNDO};
    return semop(set, &op, 1) == 0 ? 0 : -1;
}

// The capacity lives in a hidden slot before the first entry.
void **allocPtrArray(int n) {
    if (n < 0) return nullptr;
    void **raw = static_cast<void **>(calloc(size_t(n) + 1, sizeof(void *)));
    if (raw == nullptr) return nullptr;
    raw[0] = reinterpret_cast<void *>(intptr_t(n));
    // Callers get the address after the hidden slot, so the block must be resized and freed
    // through array - 1, as reallocPtrArray and freePtrArray do; passing the array itself to free
    // would be invalid.
    return raw + 1;
}

int ptrArrayCapacity(void *const *array) {
    return array ? int(reinterpret_cast<intptr_t>(array[-1])) : 0;
}

void **reallocPtrArray(void **array, int count, int step) {
    if (array == nullptr) return allocPtrArray(step > 0 ? step : 1);
    int cap = ptrArrayCapacity(array);
    if (count < cap) return array;
    // Growth is counted from count, not from the old capacity: a full array of 2 with step 4
    // becomes 6, then 10. A step of 0 or less grows by one.
    int grown = count + (step > 0 ? step : 1);
    void **raw = static_cast<void **>(realloc(array - 1, (size_t(grown) + 1) * sizeof(void *)));
    if (raw == nullptr) return nullptr;
    // realloc leaves the added memory undefined, so the slots from the old capacity on are nulled;
    // the + 1 skips the hidden slot.
    for (int i = cap; i < grown; ++i) raw[i + 1] = nullptr;
    raw[0] = reinterpret_cast<void *>(intptr_t(grown));
    return raw + 1;
}

void **compactPtrArray(void **array, int count, int *newcount) {
    int n = 0;
    for (int i = 0; array && i < count; ++i)
        if (array[i] != nullptr) array[n++] = array[i];
    for (int i = n; array && i < count; ++i) array[i] = nullptr;
    if (newcount) *newcount = n;
    return array;
}

void freePtrArray(void **array) {
    if (array) free(array - 1);
}

struct QXDB {
    sqlite3 *db;
};

QXDB *qxGetDB() {
    std::string path = bv_path("/var/lib/brevan/qxinstance.db");
    bv_mkparents(path);
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when the open fails, and it must be closed;
        // closing a null one does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    // Another process may be writing to the database, so a locked database is retried for up to
    // 10000 ms before a statement fails as busy.
    sqlite3_busy_timeout(db, 10000);
    if (sqlite3_exec(db,
                     "CREATE TABLE IF NOT EXISTS instance(node TEXT NOT NULL, k INTEGER NOT NULL, "
                     "num INTEGER NOT NULL, PRIMARY KEY(node, k))",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    return new QXDB{db};
}

int qxGetInstance(QXDB *db, const char *node, int k) {
    if (db == nullptr || node == nullptr) return -1;
    // IMMEDIATE takes the write lock before the lookup. With a plain BEGIN, two processes could
    // both find no row and work out the same next number.
    if (sqlite3_exec(db->db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return -1;
    int num = -1;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db->db, "SELECT num FROM instance WHERE node=?1 AND k=?2", -1, &st, nullptr) ==
        SQLITE_OK) {
        sqlite3_bind_text(st, 1, node, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 2, k);
        if (sqlite3_step(st) == SQLITE_ROW) num = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
    if (num < 0 &&
        sqlite3_prepare_v2(db->db,
                           "INSERT INTO instance(node, k, num) "
                           "SELECT ?1, ?2, COALESCE(MAX(num), 0) + 1 FROM instance WHERE k=?2 RETURNING num",
                           -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, node, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 2, k);
        if (sqlite3_step(st) == SQLITE_ROW) num = sqlite3_column_int(st, 0);
        // The statement is finalized before the transaction ends, as an unfinished one could keep
        // the COMMIT from succeeding.
        sqlite3_finalize(st);
    }
    sqlite3_exec(db->db, num > 0 ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
    return num;
}

void qxCloseDB(QXDB *db) {
    if (db == nullptr) return;
    sqlite3_close(db->db);
    delete db;
}

int _qx_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
    return n;
}

// --- Ordered trees ----------------------------------------------------------------------------------

namespace {
std::atomic<int> g_rb_fail{0};

struct RbLess {
    // The map treats two keys as equal when neither compares below the other, so the comparator
    // must order consistently, and a key's ordering fields must not change while the tree holds
    // it.
    qxRbCompare compare;
    bool operator()(const void *a, const void *b) const { return compare(a, b) < 0; }
};
}  // namespace

struct rbtree {
    std::map<const void *, bool, RbLess> keys;
    explicit rbtree(qxRbCompare c) : keys(RbLess{c}) {}
};

rbtree *rbinit(qxRbCompare compare) {
    if (!compare) return nullptr;
    return new (std::nothrow) rbtree(compare);
}

const void *rbsearch(const void *key, rbtree *tree) {
    if (!tree) return nullptr;
    auto it = tree->keys.find(key);
    if (it != tree->keys.end()) return it->first;
    int n = g_rb_fail.load();
    // A failed exchange reloads n, so the loop ends with n > 0 only when this call itself took one
    // failure off the counter. Held keys returned earlier and use up none.
    while (n > 0 && !g_rb_fail.compare_exchange_weak(n, n - 1)) {
    }
    if (n > 0) return nullptr;
    try {
        return tree->keys.emplace(key, true).first->first;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

const void *rbfind(const void *key, rbtree *tree) {
    if (!tree) return nullptr;
    auto it = tree->keys.find(key);
    return it == tree->keys.end() ? nullptr : it->first;
}

void rbdestroy(rbtree *tree) {
    delete tree;
}

void qxRbFailNextInsertions(int n) {
    g_rb_fail.store(n < 0 ? 0 : n);
}
