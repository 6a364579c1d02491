#include "kbv_node.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "bv_store.h"
#include "bv_sysroot.h"

void kbv_register_builtin_nodes();   // the kernel modules' own nodes (kbv_module.cpp)

namespace {

// Shared by the descriptor table and the calls in progress. The destructor releases ctx, so that
// happens only after bv_close and after the last running call has returned.
struct NodeFd {
    const kbv_node_ops *ops;
    void *ctx;
    ~NodeFd() {
        if (ops->release) ops->release(ctx);
    }
};

std::mutex g_mu;
std::vector<const kbv_node_ops *> g_nodes;
std::map<int, std::shared_ptr<NodeFd>> g_fds;

const kbv_node_ops *find_node(const char *path, std::string *documented) {
    static std::once_flag once;
    // Done before g_mu is taken, because kbv_node_register locks it too. A node registered earlier
    // keeps its path, since the built-in one is then refused.
    std::call_once(once, kbv_register_builtin_nodes);
    *documented = kbv_node_documented(path);
    std::lock_guard<std::mutex> g(g_mu);
    for (auto *n : g_nodes)
        if (!n->match && *documented == n->path) return n;
    for (auto *n : g_nodes)
        if (n->match && n->match(documented->c_str())) return n;
    return nullptr;
}

std::string mknod_journal() {
    return bv_path("/var/san/mknod");
}

// One line of var/san/mknod: "<path> <b|c> <major>:<minor> <mode>[ <uid>:<gid>]".
struct NodeLine {
    std::string path;
    char type = 0;
    unsigned major = 0, minor = 0, mode = 0;
    // -1 means that no owner is recorded.
    long uid = -1, gid = -1;
};

// A line without an owner gives 5 fields and one with an owner 7; an incomplete owner is ignored.
// The mode is octal: "/dev/x b 8:16 640" gives mode 0640 and both ids -1.
bool parse_line(const std::string &l, NodeLine *n) {
    char path[4096], type = 0;
    unsigned ma = 0, mi = 0, mode = 0;
    long uid = -1, gid = -1;
    int got = sscanf(l.c_str(), "%4095s %c %u:%u %o %ld:%ld", path, &type, &ma, &mi, &mode, &uid, &gid);
    if (got < 5 || (type != 'b' && type != 'c')) return false;
    *n = NodeLine{path, type, ma, mi, mode, got == 7 ? uid : -1, got == 7 ? gid : -1};
    return true;
}

std::string format_line(const NodeLine &n) {
    char buf[128];
    snprintf(buf, sizeof buf, " %c %u:%u %o", n.type, n.major, n.minor, n.mode);
    std::string l = n.path + buf;
    // Both ids are written when either is known: a group of 5 alone gives "-1:5", which parse_line
    // reads back unchanged.
    if (n.uid >= 0 || n.gid >= 0) l += " " + std::to_string(n.uid) + ":" + std::to_string(n.gid);
    return l + "\n";
}

// Lines keep their newline so that rewrite_journal can copy them as they are. A journal that
// cannot be opened counts as empty.
std::vector<std::string> journal_lines() {
    std::vector<std::string> v;
    FILE *f = fopen(mknod_journal().c_str(), "re");
    if (!f) return v;
    char buf[4352];
    while (fgets(buf, sizeof buf, f)) v.push_back(buf);
    fclose(f);
    return v;
}

// The last line of a documented path (the node made last), when the placeholder is still there.
bool placeholder_of(const std::string &doc, NodeLine *out) {
    // The file must be a regular one of mode 0600; a line alone is not enough, as another file may
    // have taken the path since.
    struct stat st;
    if (::stat(bv_path(doc).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600)
        return false;
    bool found = false;
    for (const std::string &l : journal_lines()) {
        NodeLine n;
        if (parse_line(l, &n) && n.path == doc) {
            *out = n;
            found = true;
        }
    }
    return found;
}

// Rewrites the journal: every line of drop goes, and lines of from become lines of to (with change
// applied). Called under the journal's lock.
int rewrite_journal(const std::string &drop, const std::string &from, const std::string &to,
                    void (*change)(NodeLine *, long, long) = nullptr, long a = -1, long b = -1) {
    std::string text;
    bool changed = false;
    for (const std::string &l : journal_lines()) {
        NodeLine n;
        // Lines that do not parse are kept word for word.
        if (!parse_line(l, &n)) {
            text += l;
            continue;
        }
        // Tested before from, so a path given as both would lose its line; bv_node_rename returns
        // early for that reason.
        if (n.path == drop) {
            changed = true;
            continue;
        }
        if (!from.empty() && n.path == from) {
            n.path = to;
            if (change) change(&n, a, b);
            text += format_line(n);
            changed = true;
            continue;
        }
        text += l;
    }
    if (!changed) return 0;  // no line of these paths: the journal stays as it is
    int rc = bv_file_replace(mknod_journal(), text, 0644);
    if (rc) {
        errno = -rc;
        return -1;
    }
    return 0;
}

// Returns a shared copy, so the node outlives a bv_close made by another thread during the call.
std::shared_ptr<NodeFd> find_fd(int fd) {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_fds.find(fd);
    return it == g_fds.end() ? nullptr : it->second;
}

ssize_t node_result(ssize_t r) {
    if (r < 0) {
        errno = int(-r);
        return -1;
    }
    return r;
}

}  // namespace

// The result points into path, so it lives only as long as path does. The slash test keeps a root
// of /tmp/r from matching /tmp/r2/dev/x.
const char *kbv_node_documented(const char *path) {
    std::string root = bv_root();
    if (!root.empty() && strncmp(path, root.c_str(), root.size()) == 0 && path[root.size()] == '/')
        return path + root.size();
    return path;
}

// Keeps the pointer, so ops must stay alive. The same path may be held by one exact node and one
// pattern node.
int kbv_node_register(const kbv_node_ops *ops) {
    std::lock_guard<std::mutex> g(g_mu);
    for (auto *n : g_nodes)
        if (strcmp(n->path, ops->path) == 0 && !n->match == !ops->match) return -1;
    g_nodes.push_back(ops);
    return 0;
}

int bv_open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = mode_t(va_arg(ap, int));
        va_end(ap);
    }
    std::string doc;
    const kbv_node_ops *ops = path ? find_node(path, &doc) : nullptr;
    // Uses the path as the caller gave it, so an ordinary file is not moved below the system root.
    if (!ops) return ::open(path, flags, mode);
    int fd = ::open(bv_path(doc).c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return -1;
    void *ctx = nullptr;
    int err = ops->open(&ctx, doc.c_str(), flags);
    if (err) {
        ::close(fd);
        errno = err;
        return -1;
    }
    std::lock_guard<std::mutex> g(g_mu);
    g_fds[fd] = std::shared_ptr<NodeFd>(new NodeFd{ops, ctx});
    return fd;
}

int bv_ioctl(int fd, unsigned long request, void *arg) {
    std::shared_ptr<NodeFd> n = find_fd(fd);
    if (!n) return ::ioctl(fd, request, arg);
    return int(node_result(n->ops->ioctl ? n->ops->ioctl(n->ctx, request, arg) : -ENOTTY));
}

ssize_t bv_read(int fd, void *buf, size_t len) {
    std::shared_ptr<NodeFd> n = find_fd(fd);
    if (!n) return ::read(fd, buf, len);
    return node_result(n->ops->read ? n->ops->read(n->ctx, buf, len) : -EINVAL);
}

ssize_t bv_write(int fd, const void *buf, size_t len) {
    std::shared_ptr<NodeFd> n = find_fd(fd);
    if (!n) return ::write(fd, buf, len);
    return node_result(n->ops->write ? n->ops->write(n->ctx, buf, len) : -EINVAL);
}

int bv_close(int fd) {
    std::shared_ptr<NodeFd> n;
    {
        std::lock_guard<std::mutex> g(g_mu);
        auto it = g_fds.find(fd);
        if (it != g_fds.end()) {
            n = it->second;
            g_fds.erase(it);
        }
    }
    if (n && n->ops->close) n->ops->close(n->ctx);
    return ::close(fd);
}

int bv_mknod(const char *path, mode_t mode, dev_t dev) {
    mode_t type = mode & S_IFMT;
    if (bv_root().empty()) return ::mknod(path, mode, dev);
    std::string doc = kbv_node_documented(path);
    if (type != S_IFBLK && type != S_IFCHR) return ::mknod(bv_path(doc).c_str(), mode, dev);
    int fd = ::open(bv_path(doc).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // The umask may have removed bits at creation, and placeholder_of accepts exactly 0600.
    fchmod(fd, 0600);
    ::close(fd);
    char dev_text[64];
    snprintf(dev_text, sizeof dev_text, " %c %u:%u %o\n", type == S_IFBLK ? 'b' : 'c', major(dev), minor(dev),
             unsigned(mode & 07777));
    std::string line = doc + dev_text, journal = mknod_journal();
    bv_mkparents(journal);
    BvFileLock lock(journal + ".lock");   // the node calls below rewrite the journal under it
    int jfd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ssize_t w = jfd < 0 ? -1 : ::write(jfd, line.data(), line.size());   // one append: never interleaved
    // Saved at once, because the close and the unlink below may change errno.
    int err = errno;
    if (jfd >= 0) ::close(jfd);
    if (w != ssize_t(line.size())) {
        ::unlink(bv_path(doc).c_str());   // no placeholder without its line
        errno = w < 0 ? err : EIO;
        return -1;
    }
    return 0;
}

// The file itself must exist; the journal only replaces the type, mode, device number and any
// recorded owner in what stat gave.
int bv_node_stat(const char *path, struct stat *st) {
    if (!path || !st) {
        errno = EFAULT;
        return -1;
    }
    if (bv_root().empty()) return ::stat(path, st);
    std::string doc = kbv_node_documented(path);
    if (::stat(bv_path(doc).c_str(), st) != 0) return -1;
    BvFileLock lock(mknod_journal() + ".lock");
    NodeLine n;
    if (!placeholder_of(doc, &n)) return 0;
    st->st_mode = (n.type == 'b' ? S_IFBLK : S_IFCHR) | (n.mode & 07777);
    st->st_rdev = makedev(n.major, n.minor);
    if (n.uid >= 0) st->st_uid = uid_t(n.uid);
    if (n.gid >= 0) st->st_gid = gid_t(n.gid);
    return 0;
}

int bv_node_rename(const char *from, const char *to) {
    if (!from || !to) {
        errno = EFAULT;
        return -1;
    }
    if (bv_root().empty()) return ::rename(from, to);
    std::string a = kbv_node_documented(from), b = kbv_node_documented(to);
    BvFileLock lock(mknod_journal() + ".lock");
    NodeLine n;
    // Looked up before the rename, after which the placeholder is no longer at the old path.
    bool node = placeholder_of(a, &n);
    if (::rename(bv_path(a).c_str(), bv_path(b).c_str()) != 0) return -1;
    // With both paths equal, rewrite_journal would drop the node's only line.
    if (a == b) return 0;
    // The moved file is not a placeholder, but it may have replaced one, whose lines must go.
    if (!node) return rewrite_journal(b, "", "");
    return rewrite_journal(b, a, b);
}

int bv_node_unlink(const char *path) {
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    if (bv_root().empty()) return ::unlink(path);
    std::string doc = kbv_node_documented(path);
    BvFileLock lock(mknod_journal() + ".lock");
    // The lock is held over the unlink and the rewrite, so other calls that take it do not see one
    // without the other.
    if (::unlink(bv_path(doc).c_str()) != 0) return -1;
    return rewrite_journal(doc, "", "");
}

int bv_node_chown(const char *path, uid_t uid, gid_t gid) {
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    if (bv_root().empty()) return ::chown(path, uid, gid);
    std::string doc = kbv_node_documented(path);
    BvFileLock lock(mknod_journal() + ".lock");
    NodeLine n;
    if (!placeholder_of(doc, &n)) return ::chown(bv_path(doc).c_str(), uid, gid);
    auto set = [](NodeLine *l, long u, long g) {
        if (u >= 0) l->uid = u;
        if (g >= 0) l->gid = g;
    };
    // uid_t(-1) means keep the value. It is mapped by hand because converting it to a 64-bit long
    // would give 4294967295, not -1.
    long u = uid == uid_t(-1) ? -1 : long(uid), g = gid == gid_t(-1) ? -1 : long(gid);
    // The empty drop matches nothing, since a parsed path has at least one character.
    return rewrite_journal("", doc, doc, set, u, g);
}

// For a placeholder only the journal line changes. The file stays at 0600, without which
// placeholder_of would no longer recognise it.
int bv_node_chmod(const char *path, mode_t mode) {
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    if (bv_root().empty()) return ::chmod(path, mode);
    std::string doc = kbv_node_documented(path);
    BvFileLock lock(mknod_journal() + ".lock");
    NodeLine n;
    if (!placeholder_of(doc, &n)) return ::chmod(bv_path(doc).c_str(), mode);
    auto set = [](NodeLine *l, long m, long) { l->mode = unsigned(m) & 07777; };
    return rewrite_journal("", doc, doc, set, long(mode), -1);
}
