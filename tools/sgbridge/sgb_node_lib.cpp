// The node road's simulator: D1's node wrappers, the Linux SCSI layer stand-in and the simulated SAN in
// one shared library that the bridge loads at its first node: entry, so that SG_IO runs in the tool's
// own process on the SAN under $BVROOT. The bridge itself stays free of link dependencies.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "kbv_node.h"
#include "scsilayer.h"

// The node registry's built-in nodes: here only the SCSI layer's (no kernel module runs in a tool).
void kbv_register_builtin_nodes() {
    for (const kbv_node_ops *const *n = scsilayer_nodes(); *n; ++n) kbv_node_register(*n);
}

namespace {

// Set at exit, before this library's own objects go: the bridge lets go of its descriptors from its
// destructor, after them, and then nothing of the simulator is touched.
std::atomic<bool> g_exiting{false};
std::once_flag g_watch;

}  // namespace

extern "C" {

// Opens a node of the SCSI layer (a documented path such as "/dev/sg3"): its descriptor, or -errno.
__attribute__((visibility("default"))) int bvsgnode_open(const char *path) {
    std::call_once(g_watch, [] { atexit([] { g_exiting = true; }); });
    int fd = bv_open(path, 2 /* O_RDWR */);
    return fd < 0 ? -errno : fd;
}

// An ioctl on a descriptor bvsgnode_open gave: its result, or -errno.
__attribute__((visibility("default"))) int bvsgnode_ioctl(int fd, unsigned long request, void *arg) {
    if (g_exiting) return -ENODEV;
    int rc = bv_ioctl(fd, request, arg);
    return rc < 0 ? -errno : rc;
}

__attribute__((visibility("default"))) void bvsgnode_close(int fd) {
    if (!g_exiting) bv_close(fd);
}
}
