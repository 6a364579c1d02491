/*
 * Loads the shared descriptor once per request, so the check and the ioctl use the same value.
 */
#include "vdev_kreq.h"

#include <atomic>
#include <cerrno>

#include "kbv_node.h"

namespace {
std::atomic<int> g_ctl_fd{-1};
}

void vdev_kernel_set_fd(int fd) { g_ctl_fd.store(fd); }

int vdev_kernel_request(unsigned long request, void *record) {
    int fd = g_ctl_fd.load();
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    return bv_ioctl(fd, request, record);
}
