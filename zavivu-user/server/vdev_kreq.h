// The device layer's road to the control device: one call that issues a request and reports the
// control device's answer. Everything in this layer that talks to the kernel module goes through it.
#pragma once

// The request's result (>= 0), or -1 with errno set.
int vdev_kernel_request(unsigned long request, void *record);
// The control device descriptor the requests use (-1: none open; requests then fail with EBADF).
void vdev_kernel_set_fd(int fd);
