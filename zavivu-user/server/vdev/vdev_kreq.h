// The device layer's road to the control device. Its requests log their own failure texts, so they
// go to the descriptor directly rather than through the logging request helpers.
#pragma once

// The request's result (>= 0), or -1 with errno set (EBADF while the control device is closed).
int vdev_kernel_request(unsigned long request, void *record);
