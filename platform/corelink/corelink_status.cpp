// Status FIFOs of the management programs.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "bv_sysroot.h"
#include "corelink_wire.h"

namespace {

// Guards the map and the current name together. Init and cleanup hold it across their file system
// calls too, so two inits of one path cannot both open it.
std::mutex status_mu;
std::map<std::string, int> status_fds;  // resolved path -> descriptor opened here
std::string status_current;             // base name of the FIFO opened last

int fail(int err) {
    errno = err;
    return -1;
}

// The FIFO must be a plain name directly under "/tmp/.bv".
bool split_path(const char *path, std::string *dir, std::string *name) {
    // The trailing slash is part of the prefix, so "/tmp/.bvx/a" is refused. The length test
    // leaves room for a terminating zero in the buffer cl_status_name fills.
    static const std::string prefix = "/tmp/.bv/";
    if (path == nullptr) return false;
    std::string p = path;
    if (p.compare(0, prefix.size(), prefix) != 0) return false;
    *name = p.substr(prefix.size());
    if (name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos ||
        name->size() >= CL_PIPE_NAME)
        return false;
    *dir = bv_path("/tmp/.bv");
    return true;
}

bool ours(const struct stat &st) {
    return st.st_uid == geteuid();
}

}  // namespace

int init_mgtstatus(const char *path) {
    std::string dir, name;
    if (!split_path(path, &dir, &name)) return fail(EINVAL);
    std::string fifo = dir + "/" + name;
    std::lock_guard<std::mutex> lk(status_mu);
    // A repeated init opens no second descriptor; it only makes this FIFO the current one again.
    if (status_fds.count(fifo)) {
        status_current = name;
        return 0;
    }
    if (int rc = bv_mkparents(dir); rc < 0) return fail(-rc);
    if (mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) return -1;
    struct stat st;
    // lstat does not follow links, so a link in the directory's place fails the S_ISDIR test.
    if (lstat(dir.c_str(), &st) < 0) return -1;
    if (!S_ISDIR(st.st_mode) || !ours(st)) return fail(EEXIST);

    if (mkfifo(fifo.c_str(), 0600) == 0) {
        // mkfifo's mode is cut by the umask; chmod restores the full 0600.
        if (chmod(fifo.c_str(), 0600) < 0) return -1;
    } else if (errno != EEXIST) {
        return -1;
    }
    if (lstat(fifo.c_str(), &st) < 0) return -1;
    if (!S_ISFIFO(st.st_mode) || !ours(st)) return fail(EEXIST);
    // Opening for both reading and writing keeps a reader and a writer present, so the open needs
    // no peer.
    int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    status_fds[fifo] = fd;
    status_current = name;
    return 0;
}

int cleanup_mgtstatus(const char *path) {
    std::string dir, name;
    if (!split_path(path, &dir, &name)) return fail(EINVAL);
    std::string fifo = dir + "/" + name;
    std::lock_guard<std::mutex> lk(status_mu);
    auto it = status_fds.find(fifo);
    if (it != status_fds.end()) {
        close(it->second);
        status_fds.erase(it);
        // The successor is the last in path order, not the most recent: after opening c, b, a,
        // cleaning up a selects c.
        if (status_current == name)
            status_current = status_fds.empty() ? "" : status_fds.rbegin()->first.substr(dir.size() + 1);
    }
    struct stat st;
    // A FIFO already gone counts as success, so cleanup can be repeated.
    if (lstat(fifo.c_str(), &st) < 0) return errno == ENOENT ? 0 : -1;
    if (!S_ISFIFO(st.st_mode) || !ours(st)) return fail(EEXIST);
    if (unlink(fifo.c_str()) < 0 && errno != ENOENT) return -1;
    return 0;
}

void cl_status_name(char *out) {
    std::lock_guard<std::mutex> lk(status_mu);
    memset(out, 0, CL_PIPE_NAME);
    memcpy(out, status_current.c_str(), std::min(status_current.size(), CL_PIPE_NAME - 1));
}
