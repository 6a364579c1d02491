// The QSID and UNQSID inquiry lists.
#include "qsid_list.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bv_clock.h"
#include "bvnmgr_trace.h"
#include "coreclient.h"
#include "list_line.h"
#include "qlnxml.h"
#include "qxutil.h"

namespace {

// Both the first allocation in createUNQSIDTable and the growth in append_line pass this step.
constexpr int kStep = 16;
// The budget is counted in steps of kLockStepUs: 30000000 / 50000 gives 600 charged passes of the
// loop in take_lock before it gives up.
constexpr uint64_t kLockBudgetUs = 30000000;
constexpr uint64_t kLockStepUs = 50000;
constexpr int64_t kUnsetAgeSec = 5;

// The once_flag makes this type uncopyable, so it is passed by reference. The path stays empty
// until default_path has run, so it is read only through that function.
struct ListFile {
    const char *name;
    std::once_flag once;
    std::string path;
};
ListFile g_unqsid{"unqsid.dat", {}, {}};
ListFile g_qsid{"qsid.dat", {}, {}};

const std::string &default_path(ListFile &l) {
    std::call_once(l.once, [&l] {
        char home[512] = "", p[600];
        XML_BREVAN_HOME_DIR(home, sizeof home);
        // The buffer has room to spare: at most 511 characters of home, 5 for "/etc/" and 10 for
        // "unqsid.dat" make 526 and the NUL.
        snprintf(p, sizeof p, "%s%cetc%c%s", home, '/', '/', l.name);
        // Written once and not changed afterwards, which keeps the c_str() pointers given out by
        // file_of and the get*FilePath functions valid.
        l.path = p;
    });
    return l.path;
}

bool is_default(ListFile &l, const char *path) {
    // The paths are compared as text. The same file spelled another way, say with a doubled slash,
    // counts as a caller's own path and is not locked.
    return path == nullptr || default_path(l) == path;
}

const char *file_of(ListFile &l, const char *path) {
    return path ? path : default_path(l).c_str();
}

// --- The writer lock ----------------------------------------------------------------------------------

struct Held {
    // There are three outcomes: -1 and false when no set could be had, a set and false when the
    // wait ran out, a set and true when the lock is held.
    int set = -1;
    bool taken = false;
};

// Locks this thread took through lock*File, by set.
thread_local std::map<int, int> t_held;

// A set is made with the value 0 and given its first value by its maker right after. One that is
// still 0 and was never locked, some seconds after it was made, lost its maker in between: nobody holds
// it and nobody will set it free, so every writer would wait out its budget on every write.
bool never_given_a_value(int set) {
    semid_ds ds{};
    union {
        int val;
        semid_ds *buf;
    } arg{};
    arg.buf = &ds;
    // A successful semaphore operation dates sem_otime, so a nonzero time means that a 0 value is
    // a real holder's. If the set has vanished, IPC_STAT fails and the caller just looks the key
    // up again.
    if (semctl(set, 0, IPC_STAT, arg) != 0 || ds.sem_otime != 0) return false;
    // With a change time of 1000 the set is left to its maker at wall second 1004 and counts as
    // abandoned from 1005.
    return semctl(set, 0, GETVAL) == 0 && bv_wall_sec() - int64_t(ds.sem_ctime) >= kUnsetAgeSec;
}

// Takes the semaphore of the file's current key. A set taken whose key is no longer the file's (a
// removal replaced the file meanwhile) is stale: it is removed and the file's new key tried.
Held take_lock(const std::string &file) {
    char why[STRERROR_MT_LEN];
    uint64_t left = kLockBudgetUs;
    for (;;) {
        // The key is formed anew on each pass because a rename can put another inode behind the
        // name. ftok needs an existing file, so the very first addition, which creates the list,
        // runs without a lock.
        key_t key = ftok(file.c_str(), 'R');
        if (key == -1) {
            BVNMGR_TRACE(0, "cannot make the lock key of %s: %s", file.c_str(), strerror_mt(errno, why));
            return {};
        }
        int set = qxCreatSem(key, 1);
        if (set < 0) set = qxOpenSem(key);
        // This case goes round again without sleeping, yet is still charged a step below, so it
        // cannot loop for ever. Once the budget is spent, ENOENT falls through to the error case.
        if (set < 0 && errno == ENOENT && left >= kLockStepUs) {
            // Removed between the attempt to make it and the look-up (a removal replaced the file, or
            // a set that was never set free went): the next try makes it.
        } else if (set < 0) {
            BVNMGR_TRACE(0, "cannot open the lock of %s: %s", file.c_str(), strerror_mt(errno, why));
            return {};
        } else if (qxLockSem(set, 0) == 0) {
            // The lock may have been won on a set that belonged to the replaced file. Only a key
            // that still matches proves that other writers of the present file compete for this
            // same set.
            if (ftok(file.c_str(), 'R') == key) return {set, true};
            semctl(set, 0, IPC_RMID);
        } else if (never_given_a_value(set)) {
            BVNMGR_TRACE(0, "the lock of %s was made but never set free; made anew", file.c_str());
            semctl(set, 0, IPC_RMID);
        } else if (left < kLockStepUs) {
            BVNMGR_TRACE(0, "the lock of %s was not had in 30 seconds; writing without it", file.c_str());
            return {set, false};
        } else {
            bv_sleep_us(kLockStepUs);
        }
        // Clamped at 0 because the value is unsigned and a plain subtraction would wrap to a huge
        // budget.
        left = left < kLockStepUs ? 0 : left - kLockStepUs;
    }
}

void release(const Held &h) {
    // A writer whose wait ran out must not raise the semaphore: that would free it under its real
    // holder and let a third writer in.
    if (h.taken) qxUnlockSem(h.set, 0);
}

int lock_public(ListFile &l) {
    Held h = take_lock(default_path(l));
    // Only a lock really taken is counted, so a set returned after a spent budget is later ignored
    // by unlock_public. The semaphore knows no owner: a thread that holds it and asks again waits
    // like any other writer.
    if (h.taken) ++t_held[h.set];
    return h.set;
}

void unlock_public(int set) {
    auto it = t_held.find(set);
    if (it == t_held.end()) {
        BVNMGR_TRACE(3, "semaphore set %d is not held by this thread; left alone", set);
        return;
    }
    qxUnlockSem(set, 0);
    if (--it->second == 0) t_held.erase(it);
}

// --- Lists --------------------------------------------------------------------------------------------

UNQSIDTable *load(const char *file, const char *mode, int skipComments) {
    // The callers' "r+" mode neither creates nor truncates the file, but it needs write
    // permission, so a list that may only be read loads as null.
    FILE *f = fopen(file, mode);
    if (f == nullptr) return nullptr;
    UNQSIDTable *t = createUNQSIDTable(f, skipComments);
    fclose(f);
    return t;
}

// Comment lines are passed over here too, since a caller's table may have been read with them. A
// text that itself begins with '#' is therefore never found, and add appends it each time even
// with unique.
bool found(const UNQSIDTable *table, const char *text) {
    if (table == nullptr || text == nullptr) return false;
    for (int i = 0; i < table->count; ++i)
        if (table->lines[i] && table->lines[i][0] != '#' && strcasecmp(table->lines[i], text) == 0)
            return true;
    return false;
}

bool append_line(UNQSIDTable *t, const char *text) {
    char *copy = strdup(text);
    void **grown = copy ? reallocPtrArray(reinterpret_cast<void **>(t->lines), t->count, kStep) : nullptr;
    if (grown == nullptr) {
        free(copy);
        return false;
    }
    // The array may have moved, so the new pointer is stored before the slot is filled. On the
    // failure path above, the table keeps its old lines and count.
    t->lines = reinterpret_cast<char **>(grown);
    t->lines[t->count++] = copy;
    return true;
}

// A write may take only part of the data: if 4 of 10 bytes go out, the loop continues with the
// other 6. A result of 0 counts as failure so that it cannot spin.
bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Writes the lines of t that do not equal text to a temporary file beside file, syncs it and renames it
// over file: 0, or -1 (traced) with file untouched.
int replace(const char *file, const UNQSIDTable *t, const char *text) {
    char why[STRERROR_MT_LEN];
    // The temporary file sits in the same folder because rename cannot cross file systems.
    std::string tmp = std::string(file) + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        BVNMGR_TRACE(0, "cannot make a temporary file beside %s: %s", file, strerror_mt(errno, why));
        return -1;
    }
    struct stat st;
    // mkostemp makes the file with mode 0600; without this, other users who could read the list
    // would lose access after a removal.
    if (stat(file, &st) == 0) fchmod(fd, st.st_mode & 07777);
    bool ok = true;
    for (int i = 0; i < t->count && ok; ++i) {
        if (strcasecmp(t->lines[i], text) == 0) continue;
        ok = write_all(fd, t->lines[i], strlen(t->lines[i])) && write_all(fd, "\n", 1);
    }
    // The data must reach the disk before the rename, or a crash could leave the list's name on a
    // file with missing content.
    ok = ok && fsync(fd) == 0;
    int err = errno;
    // close comes first in the expression so that the descriptor is released even when an earlier
    // step failed.
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), file) != 0) {
        err = errno;
        ok = false;
    }
    if (!ok) {
        BVNMGR_TRACE(0, "cannot replace %s: %s", file, strerror_mt(err, why));
        unlink(tmp.c_str());
        return -1;
    }
    std::string dir = file;
    size_t slash = dir.rfind('/');
    // "/a/b.dat" gives "/a", "/b.dat" gives "/", and a bare "b.dat" gives ".".
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        // Syncing the folder makes the rename itself durable. The result is not checked, as the
        // list has already been replaced by then.
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

int add(ListFile &l, const char *path, UNQSIDTable *table, const char *text, int unique) {
    if (text == nullptr) return -1;
    // The caller's table is updated apart from the file: a failure here is only traced, and a
    // later file failure does not take the entry out again.
    if (table && !(unique && found(table, text)) && !append_line(table, text))
        BVNMGR_TRACE(0, "cannot add \"%s\" to the table: no memory", text);
    const char *file = file_of(l, path);
    if (unique) {
        UNQSIDTable *t = load(file, "r+be", 1);
        // A missing file loads as null, in which nothing is found, so the append below goes on and
        // creates it.
        bool listed = found(t, text);
        UNQSIDFreeTable(t);
        if (listed) return 0;
    }
    Held h;
    if (is_default(l, path)) h = take_lock(file);
    int r = -1;
    // Opened only once the lock has been sought. A handle opened earlier could point at a file
    // that a removal then replaces, and the line would vanish with it.
    if (FILE *f = fopen(file, "ae")) {
        bool ok = fprintf(f, "%s\n", text) >= 0;
        // The text may sit in the stream's buffer until fclose, so a full disk can show up only
        // here.
        ok = fclose(f) == 0 && ok;
        if (ok)
            r = 0;
        else
            BVNMGR_TRACE(0, "cannot append \"%s\" to %s", text, file);
    } else {
        BVNMGR_TRACE(0, "cannot open %s", file);
    }
    release(h);
    return r;
}

int remove_text(ListFile &l, const char *path, const char *text) {
    const char *file = file_of(l, path);
    // Comments and empty lines are loaded as well, so that they can be matched.
    UNQSIDTable *t = load(file, "r+be", 0);
    if (t == nullptr) return -1;
    bool any = false;
    for (int i = 0; i < t->count && !any && text; ++i) any = strcasecmp(t->lines[i], text) == 0;
    UNQSIDFreeTable(t);
    // This first look is made without the lock, so a removal with nothing to do, or with a null
    // text, neither waits nor rewrites the file.
    if (!any) return 0;
    Held h;
    if (is_default(l, path)) h = take_lock(file);
    // Read again under the lock, so that a line added since the first read survives the rewrite.
    t = load(file, "rbe", 0);
    int r = t ? replace(file, t, text) : -1;
    UNQSIDFreeTable(t);
    if (r == 0 && h.taken)
        semctl(h.set, 0, IPC_RMID);  // the new file has a key of its own; waiters move on to it
    else
        release(h);
    return r;
}

}  // namespace

UNQSIDTable *createUNQSIDTable(FILE *file, int skipComments) {
    if (file == nullptr) return nullptr;
    auto *t = static_cast<UNQSIDTable *>(calloc(1, sizeof(UNQSIDTable)));
    if (t) t->lines = reinterpret_cast<char **>(allocPtrArray(kStep));
    if (t == nullptr || t->lines == nullptr) {
        BVNMGR_TRACE(0, "Failed to malloc UNQSIDTable");
        free(t);
        return nullptr;
    }
    char line[LIST_LINE_MAX + 1];
    // A length of 0 is an empty line and only a negative one ends the reading. An overlong line
    // arrives in pieces, each becoming an entry.
    for (int n; (n = list_read_line(file, line)) >= 0;) {
        if (skipComments && (n == 0 || line[0] == '#')) continue;
        append_line(t, line);
    }
    return t;
}

void UNQSIDFreeTable(UNQSIDTable *table) {
    if (table == nullptr) return;
    if (table->lines) {
        for (int i = 0; i < table->count; ++i) free(table->lines[i]);
        freePtrArray(reinterpret_cast<void **>(table->lines));
    }
    free(table);
}

UNQSIDTable *UNQSIDGetTable(const char *path) {
    return load(file_of(g_unqsid, path), "r+be", 1);
}
int UNQSIDIsFound(const UNQSIDTable *table, const char *text) {
    return found(table, text) ? 1 : 0;
}
int UNQSIDIsFoundEx(const char *path, const char *text) {
    UNQSIDTable *t = UNQSIDGetTable(path);
    int r = UNQSIDIsFound(t, text);
    UNQSIDFreeTable(t);
    return r;
}
int UNQSIDAddInquiryStr(const char *path, UNQSIDTable *table, const char *text, int unique) {
    return add(g_unqsid, path, table, text, unique);
}
int UNQSIDRemoveInquiryStr(const char *path, const char *text) {
    return remove_text(g_unqsid, path, text);
}
const char *getUNQSIDFilePath(char *buffer) {
    const std::string &p = default_path(g_unqsid);
    // A longer path is cut to 511 characters in the copy, while the returned pointer gives it
    // whole.
    if (buffer) snprintf(buffer, 512, "%s", p.c_str());
    return p.c_str();
}
FILE *openUNQSIDfile(const char *path, const char *mode) {
    return mode ? fopen(file_of(g_unqsid, path), mode) : nullptr;
}
int lockUNQSIDFile() {
    return lock_public(g_unqsid);
}
void unlockUNQSIDFile(int set) {
    unlock_public(set);
}

UNQSIDTable *QSIDGetTable(const char *path) {
    return load(file_of(g_qsid, path), "r+be", 1);
}
int QSIDIsFound(const UNQSIDTable *table, const char *text) {
    return found(table, text) ? 1 : 0;
}
int QSIDIsFoundEx(const char *path, const char *text) {
    UNQSIDTable *t = QSIDGetTable(path);
    int r = QSIDIsFound(t, text);
    UNQSIDFreeTable(t);
    return r;
}
int QSIDAddInquiryStr(const char *path, UNQSIDTable *table, const char *text, int unique) {
    return add(g_qsid, path, table, text, unique);
}
int QSIDRemoveInquiryStr(const char *path, const char *text) {
    return remove_text(g_qsid, path, text);
}
void QSIDFreeTable(UNQSIDTable *table) {
    UNQSIDFreeTable(table);
}
const char *getQSIDFilePath(char *buffer) {
    const std::string &p = default_path(g_qsid);
    if (buffer) snprintf(buffer, 512, "%s", p.c_str());
    return p.c_str();
}
FILE *openQSIDfile(const char *path, const char *mode) {
    return mode ? fopen(file_of(g_qsid, path), mode) : nullptr;
}
int lockQSIDFile() {
    return lock_public(g_qsid);
}
// Locks of both lists are counted in the same per-thread map by set number, so the set alone tells
// which lock to give back.
void unlockQSIDFile(int set) {
    unlock_public(set);
}
