/*
 * Hands a request record to bv_ioctl on the shared control descriptor, loaded once so that the
 * check and the call use the same value.
 */
#include "vdev_kreq.h"

#include <cerrno>

#include "brevan_ioctl.h"
#include "kbv_node.h"

int vdev_kernel_request(unsigned long request, void *record) {
    int fd = iIoctlfd.load();
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    return bv_ioctl(fd, request, record);
}
