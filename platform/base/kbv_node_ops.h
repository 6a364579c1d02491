// The record of a device-node stand-in, which the kernel stand-in's node registry (kbv_node.h)
// serves and the stand-ins below it (the SCSI layer's nodes) fill in. Here, below both, so that a
// node's owner needs nothing of the registry.
#pragma once

#include <sys/types.h>

// A node stand-in. ioctl, read and write answer a result >= 0 or -errno; a missing slot answers
// -1/ENOTTY (ioctl) or -1/EINVAL (read, write). close runs once, at bv_close (it must wake calls still
// blocked in the node); release runs when the last call on the descriptor has returned.
//
// A node serves one exact documented path, or, with match set, every documented path match accepts
// (/dev/sg<N>, /dev/sd<letters>[<digits>], ...); exact nodes are tried first. open gets the documented
// path it was asked for (the system root removed).
struct kbv_node_ops {
    const char *path;  // documented path, e.g. "/dev/kbvioctl"; a pattern node's name for traces
    int (*open)(void **ctx, const char *path, int flags);  // 0 or an errno value
    int (*ioctl)(void *ctx, unsigned long request, void *arg);
    void (*close)(void *ctx);
    void (*release)(void *ctx);
    ssize_t (*read)(void *ctx, void *buf, size_t n) = nullptr;
    ssize_t (*write)(void *ctx, const void *buf, size_t n) = nullptr;
    bool (*match)(const char *path) = nullptr;
};
