// The platform's open/ioctl/read/write/close and mknod wrappers. Every piece of code reaches the
// stand-in device nodes (/dev/kbvioctl, /dev/kbvupcall, /dev/bvdev/*, the SCSI layer's /dev/sg*,
// /dev/sd*, /dev/st*, its /proc and sysfs request files) through these; any other path or descriptor
// goes straight to libc.
//
// A registered node opens only when its node file exists under the system root (the module is loaded,
// the device is attached), else -1/ENOENT. The wrapper keeps a real descriptor of the node file (opened
// O_PATH, so write-only request files open too), so descriptor numbers never collide with other files,
// and routes bv_ioctl, bv_read and bv_write on it to the node's stand-in. Results follow the system
// calls: -1 with errno on failure. All calls are thread-safe; bv_close wakes calls blocked on the
// descriptor.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "kbv_node_ops.h"

int bv_open(const char *path, int flags, ...);
int bv_ioctl(int fd, unsigned long request, void *arg);
ssize_t bv_read(int fd, void *buf, size_t n);
ssize_t bv_write(int fd, const void *buf, size_t n);
int bv_close(int fd);

// mknod(2). With BVROOT set, no device node is ever made under a test root: a 0600 placeholder file
// takes its place (-1/EEXIST when the path exists, -1/ENOENT when its folder does not) and the line
// "<path> <b|c> <major>:<minor> <mode>" (mode in octal) is appended to var/san/mknod. FIFOs and plain
// files carry no device number and are made as mknod(2) makes them, below the root.
int bv_mknod(const char *path, mode_t mode, dev_t dev);

// stat(2), rename(2), unlink(2) and chown(2) of device nodes. Without BVROOT they are the system
// calls. Under a test root (the path given as documented or below the root) they act on bv_mknod's
// placeholders and keep var/san/mknod in step, so that the journal lists the nodes that exist now:
//   bv_node_stat   a placeholder (a file of mode 0600 with a line of its path) stats as the recorded
//                  device: st_mode the type and the recorded mode, st_rdev its major and minor, and
//                  the owner and group of a bv_node_chown; any other file as stat(2) has it;
//   bv_node_rename the placeholder is renamed and its line follows it (a line of the new path goes);
//   bv_node_unlink the file goes and so do the lines of its path;
//   bv_node_chown  a placeholder's line records "<uid>:<gid>" after its mode (-1 keeps a value);
//                  any other file as chown(2);
//   bv_node_chmod  a placeholder's line records the new permission bits; any other file as chmod(2).
// 0, or -1 with errno as the system call gives it.
int bv_node_stat(const char *path, struct stat *st);
int bv_node_rename(const char *from, const char *to);
int bv_node_unlink(const char *path);
int bv_node_chown(const char *path, uid_t uid, gid_t gid);
int bv_node_chmod(const char *path, mode_t mode);

// A node stand-in: kbv_node_ops.h.
// Registers a node (before its first bv_open); -1 when the path (or, for a pattern node, the name) is
// taken.
int kbv_node_register(const kbv_node_ops *ops);

// The documented path of a path given to bv_open: the system root taken off when the path lies below
// it, else the path unchanged.
const char *kbv_node_documented(const char *path);
