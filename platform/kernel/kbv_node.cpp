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

#include "bv_sysroot.h"

void kbv_register_builtin_nodes();   // the kernel modules' own nodes (kbv_module.cpp)

namespace {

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
    std::call_once(once, kbv_register_builtin_nodes);
    *documented = kbv_node_documented(path);
    std::lock_guard<std::mutex> g(g_mu);
    for (auto *n : g_nodes)
        if (!n->match && *documented == n->path) return n;
    for (auto *n : g_nodes)
        if (n->match && n->match(documented->c_str())) return n;
    return nullptr;
}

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

const char *kbv_node_documented(const char *path) {
    std::string root = bv_root();
    if (!root.empty() && strncmp(path, root.c_str(), root.size()) == 0 && path[root.size()] == '/')
        return path + root.size();
    return path;
}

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
    fchmod(fd, 0600);
    ::close(fd);
    char dev_text[64];
    snprintf(dev_text, sizeof dev_text, " %c %u:%u %o\n", type == S_IFBLK ? 'b' : 'c', major(dev), minor(dev),
             unsigned(mode & 07777));
    std::string line = doc + dev_text, journal = bv_path("/var/san/mknod");
    bv_mkparents(journal);
    int jfd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ssize_t w = jfd < 0 ? -1 : ::write(jfd, line.data(), line.size());   // one append: never interleaved
    int err = errno;
    if (jfd >= 0) ::close(jfd);
    if (w != ssize_t(line.size())) {
        ::unlink(bv_path(doc).c_str());   // no placeholder without its line
        errno = w < 0 ? err : EIO;
        return -1;
    }
    return 0;
}
