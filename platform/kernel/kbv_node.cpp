#include "kbv_node.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "bv_sysroot.h"

void kbv_register_builtin_nodes();   // the kernel module's own nodes (kbv_module.cpp)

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

const kbv_node_ops *find_node(const char *path) {
    static std::once_flag once;
    std::call_once(once, kbv_register_builtin_nodes);
    std::lock_guard<std::mutex> g(g_mu);
    for (auto *n : g_nodes)
        if (strcmp(path, n->path) == 0 || bv_path(n->path) == path) return n;
    return nullptr;
}

std::shared_ptr<NodeFd> find_fd(int fd) {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_fds.find(fd);
    return it == g_fds.end() ? nullptr : it->second;
}

}  // namespace

int kbv_node_register(const kbv_node_ops *ops) {
    std::lock_guard<std::mutex> g(g_mu);
    for (auto *n : g_nodes)
        if (strcmp(n->path, ops->path) == 0) return -1;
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
    const kbv_node_ops *ops = path ? find_node(path) : nullptr;
    if (!ops) return ::open(path, flags, mode);
    int fd = ::open(bv_path(ops->path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    void *ctx = nullptr;
    int err = ops->open(&ctx, flags);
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
    int r = n->ops->ioctl(n->ctx, request, arg);
    if (r < 0) {
        errno = -r;
        return -1;
    }
    return r;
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
