// Whole-file reads and atomic replacement. A writer holds an open-file-description lock on its
// temporary file from creation to rename, so the clean-up of temporary files left by writers that died
// can tell them from one that is still at work, in this process or another.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "bv_faultcount.h"
#include "bvntrace.h"
#include "qlnxml_model.h"

namespace qlnxml {
namespace {

std::atomic<int> armedStep{0};
std::atomic<int> armedFault{0};
BvFaultCount armedWhen;   // which replacement from now takes the armed step

// The armed fault of the current replacement, taken once so the next one runs clean.
struct FaultPlan {
    int step = 0;
    Fault fault = Fault::Fail;
    bool at(WriteStep s) const { return step == int(s); }
    bool kills(WriteStep s) const { return at(s) && fault == Fault::Kill; }
};

FaultPlan takeFault() {
    FaultPlan p;
    if (!armedWhen.take()) return p;
    p.step = armedStep.load();
    p.fault = Fault(armedFault.load());
    return p;
}

void die() {
    kill(getpid(), SIGKILL);
    pause();
}

int writeAll(int fd, const char *p, size_t len, const FaultPlan &plan) {
    if (plan.at(WriteStep::Write)) {
        if (plan.fault == Fault::NoSpace) return -ENOSPC;
        size_t half = len / 2;
        if (plan.fault == Fault::ShortWrite || plan.fault == Fault::Kill) {
            int rc = writeAll(fd, p, half, FaultPlan{});
            if (rc != 0) return rc;
            if (plan.fault == Fault::Kill) die();
            return -EIO;
        }
        return -EIO;
    }
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) return -EIO;
        p += n;
        len -= size_t(n);
    }
    return 0;
}

bool lockFile(int fd, bool wait) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0)
        if (errno != EINTR) return false;
    return true;
}

bool sameFile(int fd, const std::string &path) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the temporary files of this target whose writers are gone: a file whose lock can be taken
// has no writer (a live one holds its lock until its rename).
void removeStaleTemporaries(const std::string &dir, const std::string &prefix) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
        std::string path = dir + "/" + name;
        int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        if (lockFile(fd, false) && sameFile(fd, path)) {
            unlink(path.c_str());
            tlog_msg(1, "removed %s, left by a writer that did not finish", path.c_str());
        }
        close(fd);
    }
    closedir(d);
}

}  // namespace

void injectWriteFault(WriteStep step, Fault fault) {
    injectWriteFaultAfter(0, step, fault);
}

void injectWriteFaultAfter(int skip, WriteStep step, Fault fault) {
    armedFault = int(fault);
    armedStep = int(step);
    armedWhen.arm(skip, 1);
}

void countWriteFaults() {
    armedStep = 0;
    armedWhen.count_only();
}

int writeFaultSeen() {
    return armedWhen.seen();
}

void clearWriteFault() {
    armedStep = 0;
    armedWhen.clear();
}

int readWholeFile(const char *path, std::string *out) {
    out->clear();
    if (path == nullptr) return -EINVAL;
    // Without blocking, so a FIFO in the file's place is refused instead of waited on.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -errno;
    struct stat st;
    int rc = 0;
    if (fstat(fd, &st) != 0)
        rc = -errno;
    else if (!S_ISREG(st.st_mode))
        rc = -EINVAL;
    else if (size_t(st.st_size) > kMaxFileBytes)
        rc = -EFBIG;
    if (rc == 0) out->reserve(size_t(st.st_size));
    char buf[1 << 16];
    while (rc == 0) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) rc = -errno;
        if (n <= 0) break;
        out->append(buf, size_t(n));
        if (out->size() > kMaxFileBytes) rc = -EFBIG;  // it grew while being read
    }
    close(fd);
    if (rc != 0) out->clear();
    return rc;
}

int replaceFile(const std::string &path, const char *data, size_t len, const char *fn) {
    FaultPlan plan = takeFault();
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) return -EINVAL;
    std::string prefix = "." + base + ".tmp.";
    mode_t mode = 0644;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

    int rc = 0;
    std::string tmp;
    int fd = -1, lockfd = -1;
    if (plan.kills(WriteStep::Create)) die();
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        if (plan.at(WriteStep::Create)) {
            rc = -EACCES;
            break;
        }
        tmp = dir + "/" + prefix + "XXXXXX";
        fd = mkostemp(tmp.data(), O_CLOEXEC);
        if (fd < 0) {
            rc = -errno;
            break;
        }
        // Locked before anything is written; the clean-up may have taken the file in between.
        if (!lockFile(fd, true)) {
            rc = -errno;
            unlink(tmp.c_str());
            close(fd);
            fd = -1;
            break;
        }
        if (!sameFile(fd, tmp)) {
            close(fd);
            fd = -1;
            rc = -EAGAIN;
        }
    }
    if (fd >= 0) {
        rc = 0;
        if (fchmod(fd, mode) != 0) rc = -errno;
        if (rc == 0) rc = writeAll(fd, data, len, plan);
        if (rc == 0 && plan.kills(WriteStep::Fsync)) die();
        if (rc == 0 && (plan.at(WriteStep::Fsync) || fsync(fd) != 0))
            rc = plan.at(WriteStep::Fsync) ? -EIO : -errno;
        // The duplicate keeps the lock (it belongs to the open file description) past the close.
        if (rc == 0 && (lockfd = fcntl(fd, F_DUPFD_CLOEXEC, 0)) < 0) rc = -errno;
        if (rc == 0 && plan.kills(WriteStep::Close)) die();
        int closed = close(fd);
        if (rc == 0 && (plan.at(WriteStep::Close) || closed != 0))
            rc = plan.at(WriteStep::Close) ? -EIO : -errno;
        if (rc == 0 && plan.kills(WriteStep::Rename)) die();
        if (rc == 0 && (plan.at(WriteStep::Rename) || rename(tmp.c_str(), path.c_str()) != 0))
            rc = plan.at(WriteStep::Rename) ? -EIO : -errno;
        if (rc != 0) unlink(tmp.c_str());
    }
    if (rc != 0) {
        if (lockfd >= 0) close(lockfd);
        tlog_msg(0, "%s: cannot write %s (%s)", fn, path.c_str(), strerror(-rc));
        return rc;
    }
    if (plan.kills(WriteStep::DirFsync)) die();
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (plan.at(WriteStep::DirFsync))
        rc = -EIO;
    else if (dfd < 0 || fsync(dfd) != 0)
        rc = -errno;
    if (dfd >= 0) close(dfd);
    close(lockfd);
    if (rc != 0) {
        tlog_msg(0, "%s: %s is replaced but its folder could not be synced (%s)", fn, path.c_str(),
                 strerror(-rc));
        return rc;
    }
    if (plan.kills(WriteStep::Done)) die();
    removeStaleTemporaries(dir, prefix);
    return 0;
}

}  // namespace qlnxml
