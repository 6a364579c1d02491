// The descriptor convention of the I/O-core management client, in one place: -1 asks the operation
// to open /dev/bvdev/kbvconf itself for the call and to close it again on every path; any other
// descriptor is the caller's, used as it is and left open. Internal to manager/coreclient.
#pragma once

#include <fcntl.h>

#include "coreclient.h"
#include "kbv_abi.h"
#include "kbv_node.h"

class ConfFd {
  public:
    // opener: openRetry for the ordinary operations, sm_openRetry for the monitors' queries. After a
    // failed open errno is that of the open.
    explicit ConfFd(int fd, int (*opener)(const char *, int) = openRetry) : fd_(fd), own_(fd == -1) {
        if (own_) fd_ = opener(KBVCONF_DEVICE, O_RDWR);
    }
    ~ConfFd() {
        if (own_ && fd_ >= 0) bv_close(fd_);
    }
    ConfFd(const ConfFd &) = delete;
    ConfFd &operator=(const ConfFd &) = delete;

    bool ok() const { return fd_ >= 0; }
    bool own() const { return own_; }
    int get() const { return fd_; }

  private:
    int fd_;
    bool own_;
};
