// The platform's open/ioctl/close wrappers. Every piece of code reaches the stand-in device nodes
// (/dev/kbvioctl, /dev/kbvupcall, and the nodes later stand-ins register) through these; any other
// path or descriptor goes straight to libc.
//
// A registered node opens only when its node file exists under the system root (the module is loaded),
// else -1/ENOENT. The wrapper keeps a real descriptor of the node file, so descriptor numbers never
// collide with other files, and routes bv_ioctl on it to the node's stand-in. Results follow ioctl(2):
// -1 with errno on failure. All calls are thread-safe; bv_close wakes calls blocked on the descriptor.
#pragma once

int bv_open(const char *path, int flags, ...);
int bv_ioctl(int fd, unsigned long request, void *arg);
int bv_close(int fd);

// A node stand-in. ioctl answers a result >= 0 or -errno. close runs once, at bv_close (it must wake
// calls still blocked in ioctl); release runs when the last call on the descriptor has returned.
struct kbv_node_ops {
    const char *path;   // documented path, e.g. "/dev/kbvioctl"
    int (*open)(void **ctx, int flags);   // 0 or an errno value
    int (*ioctl)(void *ctx, unsigned long request, void *arg);
    void (*close)(void *ctx);
    void (*release)(void *ctx);
};
// Registers a node (before its first bv_open); -1 when the path is taken.
int kbv_node_register(const kbv_node_ops *ops);
