// The saved-file slot: packing, the save and restore commands, and writing restored files.
#include "tleio.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bv_byteorder.h"
#include "bv_sysroot.h"
#include "conf_fd.h"
#include "mgr_trace.h"
#include "resgate_util.h"
#include "tleioctl.h"

namespace {

constexpr int TLE_CMD_SAVE_FILE = 71;
constexpr int TLE_CMD_RESTORE_FILE = 72;
constexpr mode_t TLE_NEW_FILE_MODE = 0600;

// A path with no slash is returned whole, and one ending in a slash gives an empty string, which
// is why path_end_with strips trailing slashes first. The result points into the caller's string
// and lives only as long as it does.
const char *base_of(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// With a system root, a path must lie below it; it must be absolute and hold no "..".
bool path_allowed(const char *path) {
    if (path == nullptr || path[0] != '/') return false;
    std::string p(path);
    // Only a whole ".." component is refused, in the middle or at the end: "/a/../b" and "/a/.."
    // fail, while "/a/..b" and "/a../b" pass.
    if (p.find("/../") != std::string::npos || (p.size() >= 3 && p.compare(p.size() - 3, 3, "/..") == 0))
        return false;
    // Trailing slashes are trimmed so that exactly one can be added for the compare. With the root
    // "/mnt/sys/", "/mnt/sys/etc/a" passes, but "/mnt/sysold/a" and "/mnt/sys" itself do not. A
    // root of "/" trims to nothing and then sets no limit.
    std::string root = bv_root();
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root.empty() || p.compare(0, root.size() + 1, root + "/") == 0;
}

// Builds the request for both commands. The record only borrows data, so the buffer must outlive
// the tleioctl call. A null pointer with size 0 makes a restore request that asks just for the
// instance and size.
void fill_record(S_SAVE_FILE *rec, int rep, int instance, uint32_t size, uint8_t *data) {
    memset(rec, 0, sizeof *rec);
    rec->RepID = uint32_t(rep);
    // The memset above leaves the last byte zero, so the name stays terminated even if strncpy
    // fills the rest.
    strncpy(rec->sFileName, TLE_SAVED_SLOT_NAME, sizeof rec->sFileName - 1);
    rec->iInstance = instance;
    rec->uiFileSizeB = size;
    rec->ucFileData = data;
}

// The open, locked items of a save; the locks and descriptors go on every path.
class LockedList {
  public:
    // Every descriptor starts at -1, so the destructor can tell items that were never opened, null
    // ones included, from open ones.
    LockedList(const char *const *list, int count) : list_(list), fds_(size_t(count), -1) {}
    // Unlocking comes first and covers only the first taken_ items, those lock_all got through;
    // then every descriptor still open is closed.
    ~LockedList() {
        unlock_files(list_, taken_);
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    LockedList(const LockedList &) = delete;
    LockedList &operator=(const LockedList &) = delete;

    // Stops at the first item that cannot be locked and leaves the cleanup to the destructor. If
    // item 2 of 3 fails, taken_ is 1 and only the first is unlocked. Null items count as taken but
    // hold no descriptor.
    bool lock_all() {
        for (size_t i = 0; i < fds_.size(); i++) {
            const char *p = list_[i];
            if (p != nullptr && !lock_one(p, &fds_[i])) {
                RESGATE_TRACE(0, "MGT_ERROR: failed to lock any file\n");
                return false;
            }
            taken_ = int(i) + 1;
        }
        return true;
    }
    int fd(size_t i) const { return fds_[i]; }

  private:
    // Sets *out only on success; on each failure it closes what it opened, so the destructor never
    // sees a half-prepared item.
    static bool lock_one(const char *p, int *out) {
        struct stat st;
        if (!path_allowed(p) || lstat(p, &st) != 0) {
            RESGATE_TRACE(0, "MGT_ERROR: %s doesn't exit\n", p);
            return false;
        }
        int fd = open(p, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        // The fstat overwrites the lstat result, so the type check and the lock length describe
        // the file actually opened, even if the path was switched in between. O_NOFOLLOW makes the
        // open fail when the last component is a symbolic link.
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0) close(fd);
            RESGATE_TRACE(0, "MGT_ERROR: cannot open %s\n", p);
            return false;
        }
        struct flock fl {};
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = st.st_size;
        fl.l_pid = getpid();
        // F_SETLK does not wait: if another process holds a conflicting write lock, the save fails
        // at once. A read lock is enough here and still lets other readers lock the file. For an
        // empty file, l_len 0 means the lock reaches to the end however far the file grows.
        if (fcntl(fd, F_SETLK, &fl) != 0) {
            close(fd);
            RESGATE_TRACE(0, "MGT_ERROR: cannot lock %s\n", p);
            return false;
        }
        *out = fd;
        return true;
    }

    const char *const *list_;
    // Runs parallel to list_. These stay open until the object goes, because POSIX drops all of a
    // process's record locks on a file as soon as it closes any descriptor for it. Code that opens
    // and closes a listed file during a save would lose the lock.
    std::vector<int> fds_;
    int taken_ = 0;
};

// Called by tleSaveFileEx for each item after the sizes are counted and before its data is read.
// Null means no hook.
std::atomic<void (*)(const char *)> g_pack_hook{nullptr};

// Copies a file whole into its slot of the buffer; a size other than the counted one fails.
bool push_file(int fd, const char *path, uint8_t *dst, uint64_t size) {
    uint64_t done = 0;
    bool short_read = false;
    while (done < size && !short_read) {
        // pread takes its own offset, so a short read simply resumes at done and the descriptor's
        // position plays no part.
        ssize_t n = pread(fd, dst + done, size_t(size - done), off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            RESGATE_TRACE(0, "MGT_ERROR: cannot read %s\n", path);
            return false;
        }
        short_read = n == 0;
        done += uint64_t(n);
    }
    struct stat st;
    uint8_t more;
    // Three checks catch a change: an early end of file means it shrank, fstat must still report
    // the counted size, and a one-byte read at offset size must find nothing. For a size of 10, a
    // byte readable at offset 10 means the file grew.
    if (short_read || fstat(fd, &st) != 0 || uint64_t(st.st_size) != size ||
        pread(fd, &more, 1, off_t(size)) != 0) {
        RESGATE_TRACE(0, "MGT_ERROR: %s changed size while being saved\n", path);
        return false;
    }
    return true;
}

// Writes a temporary file beside the target and renames it over the old one, so a reader sees
// either the old content or the new, never a part. On failure the target is left as it was and the
// temporary file is removed.
bool replace_file(const char *path, const uint8_t *data, size_t len) {
    struct stat old;
    bool exists = lstat(path, &old) == 0;
    // lstat does not follow links, so a symbolic link, directory or device at the path is refused
    // rather than replaced. A path that does not exist is allowed and creates the file.
    if (exists && !S_ISREG(old.st_mode)) return false;
    // The temporary file must be in the target's directory, since rename works only within one
    // file system. mkostemp writes the chosen name back into this string.
    std::string tmp = std::string(path) + ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) return false;
    // The new file replaces the old inode, so the old permission bits have to be copied over by
    // hand; a new file gets 0600.
    bool ok = fchmod(fd, exists ? old.st_mode & 07777 : TLE_NEW_FILE_MODE) == 0;
    if (ok && exists && (old.st_uid != geteuid() || old.st_gid != getegid()))
        ok = fchown(fd, old.st_uid, old.st_gid) == 0 || geteuid() != 0;
    // Failing to keep the old owner is an error only for root; another user usually may not change
    // it, and the write goes on.
    size_t done = 0;
    while (ok && done < len) {
        ssize_t n = write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += size_t(n);
    }
    // The data is flushed before the rename, so that after a crash the name does not point to
    // content that never reached the disk.
    ok = ok && fsync(fd) == 0;
    // close stands first in the expression so that it runs even when an earlier step failed.
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path) == 0) return true;
    unlink(tmp.c_str());
    return false;
}

// writeTessel keeps an existing file's mode: a missing configuration is first made, empty, 0600.
int write_conf(const char *path, const Tessel *t) {
    // O_EXCL makes the open fail if the file exists, so made is true only for a file created here.
    // The failure is not an error: writeTessel runs either way, and only a file made here is
    // removed if it fails.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, TLE_NEW_FILE_MODE);
    bool made = fd >= 0;
    if (made) close(fd);
    int rc = writeTessel(path, t);
    if (rc < 0 && made) unlink(path);
    return rc;
}

const char *first_item_named(const char *const *list, int count, const char *name) {
    for (int i = 0; i < count; i++)
        if (list[i] != nullptr && path_end_with(list[i], name)) return list[i];
    return nullptr;
}

// The repository and instance of the configuration at the list's first "brevan.conf" item.
bool get_instance_number(const char *const *list, int count, int *rep, int *instance) {
    *instance = -1;
    const char *conf = first_item_named(list, count, TLE_SAVED_SLOT_NAME);
    if (conf != nullptr) {
        Tessel *t = path_allowed(conf) ? readTessel(conf) : nullptr;
        if (t == nullptr) {
            RESGATE_TRACE(0, "MGT_ERROR: cannot parse tessel\n");
        } else if (t->tleRepository == nullptr) {
            RESGATE_TRACE(0, "MGT_ERROR: no repository\n");
        } else {
            *rep = t->tleRepository->id;
            *instance = t->instanceNumber;
        }
        freeTessel(t);
    }
    if (*instance < 0) RESGATE_TRACE(0, "MGT_ERROR: cannot find instance number\n");
    return *instance >= 0;
}

// Handles a slot with no header, such as tleSaveFile writes: the whole buffer is one configuration
// and goes to the first list item of that name. Other items are not touched.
bool restore_old(const char *const *list, int count, const uint8_t *buf, uint32_t len) {
    const char *conf = first_item_named(list, count, TLE_SAVED_SLOT_NAME);
    bool ok = false;
    if (conf == nullptr || !path_allowed(conf)) {
        RESGATE_TRACE(0, "MGT_ERROR: old format can only be saved to brevan.conf\n");
    } else if (Tessel *t = readBufTessel(reinterpret_cast<const char *>(buf), long(len)); t == nullptr) {
        RESGATE_TRACE(0, "MGT_ERROR:failed to parse buffer tessel\n");
    } else {
        ok = write_conf(conf, t) >= 0;
        if (!ok) RESGATE_TRACE(0, "MGT_ERROR: failed to write tessel\n");
        freeTessel(t);
    }
    if (!ok) RESGATE_TRACE(0, "MGT_ERROR: find old format, but failed to restore files\n");
    return ok;
}

bool restore_a_file(const char *path, const char *name, const uint8_t *data, uint32_t len) {
    if (!path_allowed(path)) {
        RESGATE_TRACE(0, "MGT_ERROR: cannot open %s for write\n", name);
        return false;
    }
    // The configuration is parsed and written out again through writeTessel instead of being
    // copied byte for byte, so data that does not parse fails before the file is opened for
    // writing.
    if (strcmp(name, TLE_SAVED_SLOT_NAME) == 0) {
        Tessel *t = readBufTessel(reinterpret_cast<const char *>(data), long(len));
        if (t == nullptr) {
            RESGATE_TRACE(0, "MGT_WARNING: cannot parse tessel\n");
            return false;
        }
        int rc = write_conf(path, t);
        freeTessel(t);
        if (rc < 0) RESGATE_TRACE(0, "MGT_WARNING: cannot write tessel\n");
        return rc >= 0;
    }
    if (!replace_file(path, data, len)) {
        RESGATE_TRACE(0, "MGT_ERROR: failed to write %s\n", name);
        return false;
    }
    return true;
}

// Walks the entries; one whose lengths run past the buffer stops the walk unrestored.
bool restore_new_v1(const char *const *list, int count, const uint8_t *buf, uint32_t len) {
    // An entry is a 4-byte name length, the name, a 4-byte data length and the data. With a 6-byte
    // name and 10 bytes of data at pos, the name is at pos + 4, the data length at pos + 10, the
    // data at pos + 14 and the next entry at pos + 24. The 64-bit positions keep sums of 32-bit
    // lengths from wrapping.
    uint64_t pos = TLE_SAVED_HEADER_LEN;
    while (pos < len) {
        char name[TLE_SAVED_NAME_MAX + 1] = {};
        bool fits = pos + 4 <= len;
        uint64_t n = fits ? load_le32(buf + pos) : 0;
        uint64_t at = pos + 4;
        // Copies the name before its length is proven, so that the error message can show it. The
        // copy is cut to the room in name and to the bytes left in the buffer: a length of 50 with
        // 3 bytes left copies 3. The zeroed extra byte ends the string.
        size_t shown = size_t(std::min<uint64_t>({n, TLE_SAVED_NAME_MAX, fits ? len - at : 0}));
        memcpy(name, buf + at, shown);
        at += n;
        fits = fits && at + 4 <= len;
        uint64_t d = fits ? load_le32(buf + at) : 0;
        at += 4;
        fits = fits && at + d <= len;
        if (!fits) {
            RESGATE_TRACE(0, "MGT_ERROR: failed to restore %s\n", name);
            return false;
        }
        // An entry whose name matches no list item is skipped without error, so a caller can
        // restore a part of the saved set. A failed write ends the walk, and files restored before
        // it stay replaced.
        const char *item = first_item_named(list, count, name);
        if (item != nullptr && !restore_a_file(item, name, buf + at, uint32_t(d))) {
            RESGATE_TRACE(0, "MGT_ERROR: failed to restore %s\n", name);
            return false;
        }
        pos = at + d;
    }
    return true;
}

// The caller must have checked that the buffer holds a full header, as the version and total are
// read here without a length test. The stored total must equal the size the repository reported.
bool restore_new(const char *const *list, int count, const uint8_t *buf, uint32_t len) {
    bool ok = false;
    uint32_t version = load_le32(buf + 4), total = load_le32(buf + 8);
    if (version != TLE_SAVED_VERSION) {
        RESGATE_TRACE(0, "MGT_ERROR: do not support version %d\n", int(version));
    } else if (total != len) {
        RESGATE_TRACE(0, "MGT_ERROR: unmatch size, %d, %d\n", int(len), int(total));
    } else {
        ok = restore_new_v1(list, count, buf, len);
    }
    if (!ok) RESGATE_TRACE(0, "MGT_ERROR: find new format, but failed to restore files\n");
    return ok;
}

}  // namespace

void tleio_set_pack_hook(void (*fn)(const char *path)) {
    g_pack_hook = fn;
}

int tleio_replace_file(const char *path, const uint8_t *data, size_t len) {
    return path != nullptr && path_allowed(path) && replace_file(path, data, len) ? 0 : -1;
}

// Compares the whole last component, not a suffix: "/etc/x.conf/" ends with "x.conf", but
// "/etc/ax.conf" does not. Null on either side gives 0.
int path_end_with(const char *path, const char *name) {
    if (path == nullptr || name == nullptr) return 0;
    std::string copy(path);
    while (copy.size() > 1 && copy.back() == '/') copy.pop_back();
    return strcmp(base_of(copy.c_str()), name) == 0 ? 1 : 0;
}

void unlock_files(const char *const *list, int count) {
    if (list == nullptr) return;
    for (int i = 0; i < count; i++) {
        const char *p = list[i];
        struct stat st;
        if (p == nullptr || stat(p, &st) != 0) continue;
        // A fresh descriptor will do, because record locks belong to the process and the file, not
        // to the descriptor that took them. Closing it also drops any lock this process still has
        // on the file.
        int fd = open(p, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            RESGATE_TRACE(0, "MGT_ERROR: cannot open %s\n", p);
            continue;
        }
        struct flock fl {};
        fl.l_type = F_UNLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = fstat(fd, &st) == 0 ? st.st_size : 0;
        fl.l_pid = getpid();
        if (fcntl(fd, F_SETLK, &fl) != 0) RESGATE_TRACE(0, "MGT_ERROR: cannot unlock %s\n", p);
        close(fd);
    }
}

int tleSaveFileEx(const char *const *list, int count, const Tessel *tessel, int fd) {
    if (list == nullptr || tessel == nullptr || count <= 0) return -1;
    if (tessel->tleRepository == nullptr) {
        RESGATE_TRACE(0, "MGT_ERROR: No repository\n");
        return -1;
    }
    ConfFd dev(fd);
    if (!dev.ok()) return -1;
    // Locks are held from before the sizes are counted until the function returns, so the record
    // has been sent before they go. They are advisory, hence the size checks in push_file.
    LockedList locked(list, count);
    if (!locked.lock_all()) return -1;

    uint64_t total = TLE_SAVED_HEADER_LEN;
    std::vector<uint64_t> sizes(size_t(count), 0);
    for (int i = 0; i < count; i++) {
        struct stat st;
        if (list[i] == nullptr) continue;
        // UINT64_MAX marks a failed fstat; it ends the loop and then fails the same limit test as
        // a total that is too large.
        if (fstat(locked.fd(size_t(i)), &st) != 0) total = UINT64_MAX;
        if (total == UINT64_MAX) break;
        sizes[size_t(i)] = uint64_t(st.st_size);
        // The 8 covers the two length fields. "/etc/a.conf" with 100 bytes adds 8 + 6 + 100 = 114.
        total += 8 + strlen(base_of(list[i])) + sizes[size_t(i)];
    }
    // The header and the record hold sizes in 32 bits, so a larger total cannot be described; the
    // casts below rely on this test.
    if (total > UINT32_MAX) {
        RESGATE_TRACE(0, "MGT_ERROR: invalid total buffer size\n");
        return -1;
    }
    auto *buf = static_cast<uint8_t *>(calloc(1, size_t(total)));
    if (buf == nullptr) return -1;
    store_le32(buf, TLE_SAVED_MAGIC);
    store_le32(buf + 4, TLE_SAVED_VERSION);
    store_le32(buf + 8, uint32_t(total));
    uint64_t pos = TLE_SAVED_HEADER_LEN;
    bool pushed = true;
    // Must skip the same items and add the same sizes as the counting loop, or the writes would no
    // longer match the allocated length.
    for (int i = 0; i < count && pushed; i++) {
        if (list[i] == nullptr) continue;
        const char *name = base_of(list[i]);
        size_t n = strlen(name);
        store_le32(buf + pos, uint32_t(n));
        memcpy(buf + pos + 4, name, n);
        store_le32(buf + pos + 4 + n, uint32_t(sizes[size_t(i)]));
        pos += 8 + n;
        // The pointer is loaded once, so the test and the call use the same hook even if another
        // thread changes it.
        if (auto hook = g_pack_hook.load()) hook(list[i]);
        pushed = push_file(locked.fd(size_t(i)), list[i], buf + pos, sizes[size_t(i)]);
        pos += sizes[size_t(i)];
    }
    if (!pushed) {
        RESGATE_TRACE(0, "MGT_ERROR: failed to push data to buf\n");
        free(buf);
        return -1;
    }
    S_SAVE_FILE rec;
    fill_record(&rec, tessel->tleRepository->id, tessel->instanceNumber, uint32_t(total), buf);
    int rc = tleioctl(TLE_CMD_SAVE_FILE, &rec, dev.get());
    free(buf);
    if (rc < 0) {
        RESGATE_TRACE(0, "MGT_ERROR: TLE_SAVE_FILE tleioctl failed, ret = %d\n", rc);
        return rc;
    }
    return 0;
}

int tleRestoreFileEx(const char *const *list, int count, int fd) {
    if (list == nullptr || count < 0) {
        RESGATE_TRACE(0, "MGT_ERROR: invalid file names\n");
        return -1;
    }
    ConfFd dev(fd);
    if (!dev.ok()) return -1;
    int rep = 0, instance = -1;
    if (!get_instance_number(list, count, &rep, &instance)) return -1;

    // The first of two calls with the same command: no buffer, just to learn the stored instance
    // and size. The second passes a buffer of that size.
    S_SAVE_FILE probe;
    fill_record(&probe, rep, 0, 0, nullptr);
    int rc = tleioctl(TLE_CMD_RESTORE_FILE, &probe, dev.get());
    if (rc < 0) {
        RESGATE_TRACE(0, "MGT_ERROR: TLE_RESTORE_FILE tleioctl failed, rep = %d, ret = %d\n", rep, rc);
        return -1;
    }
    // Refuses to go back to older data: a file at instance 5 is not overwritten from a repository
    // at 3, while equal instances are restored.
    if (instance > probe.iInstance) {
        RESGATE_TRACE(0, "MGT_ERROR: repository has an older instance %d  than the request one %d\n",
                      probe.iInstance, instance);
        return -1;
    }
    if (probe.uiFileSizeB == 0) {
        RESGATE_TRACE(0, "MGT_ERROR: saved file size is zero\n");
        return -1;
    }
    uint32_t len = probe.uiFileSizeB;
    auto *buf = static_cast<uint8_t *>(calloc(1, len));
    bool ok = false;
    if (buf == nullptr) {
        RESGATE_TRACE(0, "MGT_ERROR: failed to allocate memory\n");
    } else {
        S_SAVE_FILE fetch;
        fill_record(&fetch, rep, 0, len, buf);
        rc = tleioctl(TLE_CMD_RESTORE_FILE, &fetch, dev.get());
        if (rc < 0) {
            RESGATE_TRACE(0, "MGT_ERROR: TLE_RESTORE_FILE tleioctl failed, ret = %d\n", rc);
        } else if (len >= TLE_SAVED_HEADER_LEN && load_le32(buf) == TLE_SAVED_MAGIC) {
            ok = restore_new(list, count, buf, len);
        } else {
            ok = restore_old(list, count, buf, len);
        }
    }
    free(buf);
    if (!ok) {
        RESGATE_TRACE(0, "MGT_ERROR: failed to get files from repository\n");
        return -1;
    }
    return 0;
}

// Saves one file as raw bytes with no header, the form restore_old and tleRestoreFile parse. An
// empty file is refused. A failed command returns its own negative code, other failures -1.
int tleSaveFile(const char *path, const Tessel *tessel, int fd) {
    if (tessel == nullptr) {
        RESGATE_TRACE(0, "NULL bridge\n");
        return -1;
    }
    if (tessel->tleRepository == nullptr) {
        RESGATE_TRACE(0, "No repository\n");
        return -1;
    }
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0 || st.st_size == 0 || !S_ISREG(st.st_mode)) {
        RESGATE_TRACE(0, "stat %s errno = %d\n", path ? path : "(null)", errno);
        return -1;
    }
    if (uint64_t(st.st_size) > UINT32_MAX) {
        RESGATE_TRACE(0, "failed to allocate buffer size %ld\n", long(st.st_size));
        return -1;
    }
    ConfFd dev(fd);
    if (!dev.ok()) return -1;
    size_t size = size_t(st.st_size);
    auto *buf = static_cast<uint8_t *>(calloc(1, size));
    if (buf == nullptr) {
        RESGATE_TRACE(0, "failed to allocate buffer size %ld\n", long(size));
        return -1;
    }
    int in = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        RESGATE_TRACE(0, "open, errno = %d\n", errno);
        free(buf);
        return -1;
    }
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(in, buf + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        // End of file before size bytes means the file shrank after the stat; the save is dropped
        // rather than padded with the buffer's zeros.
        if (n <= 0) {
            if (n < 0) RESGATE_TRACE(0, "read, errno = %d\n", errno);
            else RESGATE_TRACE(0, "file size shrinks during read\n");
            close(in);
            free(buf);
            return -1;
        }
        done += size_t(n);
    }
    close(in);
    RESGATE_TRACE(3, "Filename %s instance %d data size %lu\n", path, tessel->instanceNumber,
                  (unsigned long)size);
    S_SAVE_FILE rec;
    fill_record(&rec, tessel->tleRepository->id, tessel->instanceNumber, uint32_t(size), buf);
    int rc = tleioctl(TLE_CMD_SAVE_FILE, &rec, dev.get());
    RESGATE_TRACE(3, "Save file %s to TLE repository returns %d\n", path, rc);
    free(buf);
    return rc < 0 ? rc : 0;
}

// Restores a configuration that must already exist and parse, since its own repository id and
// instance choose the source and decide whether the stored copy may replace it.
int tleRestoreFile(const char *path, int fd) {
    Tessel *t = path != nullptr && path_allowed(path) ? readTessel(path) : nullptr;
    if (t == nullptr) {
        RESGATE_TRACE(0, "Failed to read xml on file %s\n", path ? path : "(null)");
        return -1;
    }
    if (t->tleRepository == nullptr) {
        RESGATE_TRACE(0, "Repository not found on file %s\n", path);
        freeTessel(t);
        return -1;
    }
    // Both values are copied out because t is freed before the device is used.
    int rep = t->tleRepository->id, instance = t->instanceNumber;
    freeTessel(t);
    ConfFd dev(fd);
    if (!dev.ok()) return -1;
    S_SAVE_FILE rec;
    fill_record(&rec, rep, 0, 0, nullptr);
    int rc = tleioctl(TLE_CMD_RESTORE_FILE, &rec, dev.get());
    if (rc < 0) return rc;
    RESGATE_TRACE(0, "instance = %d\n", rec.iInstance);
    if (instance > rec.iInstance) {
        RESGATE_TRACE(0, "skip xml recovery: current instance on file = %d\n", instance);
        return -1;
    }
    // An empty slot counts as success here and leaves the file alone, whereas tleRestoreFileEx
    // reports it as a failure.
    if (rec.uiFileSizeB == 0) {
        RESGATE_TRACE(3, "Can't parse zero length TLE repository data\n");
        return 0;
    }
    auto *buf = static_cast<uint8_t *>(calloc(1, rec.uiFileSizeB));
    if (buf == nullptr) {
        RESGATE_TRACE(0, "failed to allocate buffer size %lu\n", (unsigned long)rec.uiFileSizeB);
        return -1;
    }
    // The same record is used again, so the size from the first call now tells the second how
    // large the buffer is.
    rec.ucFileData = buf;
    rc = tleioctl(TLE_CMD_RESTORE_FILE, &rec, dev.get());
    if (rc < 0) {
        free(buf);
        return rc;
    }
    // The data is parsed in full before write_conf runs, so unreadable repository data leaves the
    // current file as it is.
    Tessel *saved = readBufTessel(reinterpret_cast<const char *>(buf), long(rec.uiFileSizeB));
    free(buf);
    if (saved == nullptr) {
        RESGATE_TRACE(0, "Failed to parse TLE repository data\n");
        return -1;
    }
    rc = write_conf(path, saved);
    freeTessel(saved);
    if (rc != 0) {
        RESGATE_TRACE(0, "Failed to update xml file %s\n", path);
        return rc;
    }
    RESGATE_TRACE(0, "Successfully recover xml file %s from TLE repository\n", path);
    return 0;
}
