/*
 * Provides a lock held through a file and two ways to write small files, by replacement and by
 * appending. Neither write takes the lock, so a caller that reads, changes and replaces a file
 * must hold a BvFileLock over all three steps.
 */
#include "bv_store.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bv_sysroot.h"

// Lock a file other than the data file: the rename in bv_file_replace puts a new file under the
// path, and a lock on the old one would not hold back those who open the new.
BvFileLock::BvFileLock(const std::string &lock_path) {
    bv_mkparents(lock_path);
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
}

BvFileLock::~BvFileLock() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

bool write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += size_t(w);
    }
    return true;
}

}  // namespace

int bv_file_replace(const std::string &path, const std::string &text, mode_t mode) {
    if (int rc = bv_mkparents(path)) return rc;
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    // The umask can narrow the mode given to open, and a leftover .tmp keeps its old one, hence
    // fchmod. The fsync comes before the rename so that the new name never precedes its data on
    // disk.
    bool ok = fchmod(fd, mode) == 0 && write_all(fd, text) && fsync(fd) == 0;
    int err = errno ? errno : EIO;
    ::close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        if (ok) err = errno;
        unlink(tmp.c_str());
        return -err;
    }
    return 0;
}

int bv_file_append(const std::string &path, const std::string &text) {
    if (int rc = bv_mkparents(path)) return rc;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return -errno;
    ssize_t w = ::write(fd, text.data(), text.size());
    int err = errno;
    ::close(fd);
    if (w != ssize_t(text.size())) return w < 0 ? -err : -EIO;
    return 0;
}
