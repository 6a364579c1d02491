#include "mgt_fifo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qxutil.h"

namespace {

constexpr int kOpenFlags = O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

// Exclusive whole-file lock, waiting for it (the utility library's open-file-description locks, so
// threads of one process contend like processes do). 0 or a negative errno value.
int lock_whole(int fd) {
    return qxLockfd(fd, 7, 1) == 0 ? 0 : -errno;
}
void unlock_whole(int fd) {
    qxLockfd(fd, 6, 2);
}

// One attempt: a fresh FIFO that nobody else can have swapped in between mkfifo and open.
int create_once(const char *path) {
    unlink(path);
    if (mkfifo(path, 0600) != 0) return -errno;
    int fd = open(path, kOpenFlags);
    if (fd < 0) return -errno;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        close(fd);
        return -EACCES;
    }
    return fd;
}

}  // namespace

int mgt_fifo_create_private(const char *path) {
    int fd = create_once(path);
    if (fd >= 0) return fd;
    unlink(path);
    fd = create_once(path);
    if (fd < 0) unlink(path);
    return fd;
}

int mgt_fifo_open_writer(const char *path) {
    int fd = open(path, kOpenFlags);
    if (fd < 0) return errno == ELOOP ? -EACCES : -errno;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(fd);
        return -EACCES;
    }
    return fd;
}

int mgt_fifo_write_once(const char *path, const void *buf, size_t len, mgt_fifo_stage *stage, int *lock_err) {
    *stage = MGT_FIFO_OK;
    *lock_err = 0;
    int fd = mgt_fifo_open_writer(path);
    if (fd < 0) {
        *stage = MGT_FIFO_OPEN;
        return fd;
    }
    *lock_err = lock_whole(fd);
    ssize_t n;
    do {
        n = write(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    int rc = n < 0 ? -errno : int(n);
    // Below PIPE_BUF a FIFO write is whole or nothing; anything else is not a FIFO we should trust.
    if (n >= 0 && size_t(n) != len) rc = -EIO;
    if (rc < 0) *stage = MGT_FIFO_WRITE;
    if (*lock_err == 0) unlock_whole(fd);
    close(fd);
    return rc;
}

int mgt_fifo_reader_open(mgt_fifo_reader *r, const char *path) {
    r->path = path;
    r->next = r->avail = 0;
    int fd = mgt_fifo_create_private(path);
    if (fd < 0) return fd;
    // Reads block (in select); only the open had to be non-blocking.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    r->fd = fd;
    return 0;
}

namespace {

// Blocks until the FIFO has data (1) or wake_fd is readable (0).
int wait_readable(mgt_fifo_reader *r) {
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(r->fd, &rd);
        int top = r->fd;
        if (r->wake_fd >= 0) {
            FD_SET(r->wake_fd, &rd);
            if (r->wake_fd > top) top = r->wake_fd;
        }
        int n = select(top + 1, &rd, nullptr, nullptr, nullptr);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 1;  // the read that follows reports the failure
        if (r->wake_fd >= 0 && FD_ISSET(r->wake_fd, &rd)) return 0;
        if (FD_ISSET(r->fd, &rd)) return 1;
    }
}

}  // namespace

int mgt_fifo_reader_getchar(mgt_fifo_reader *r) {
    while (r->next >= r->avail) {
        if (!wait_readable(r)) return -ECANCELED;
        ssize_t n = read(r->fd, r->buf, sizeof r->buf);
        if (n > 0) {
            r->next = 0;
            r->avail = int(n);
            if (r->log)
                r->log(3, "read %d bytes. next byte %x. buf_next %d. buf_avail %d", int(n), r->buf[0], 0,
                       int(n));
            break;
        }
        if (n == 0 || errno == EINTR || errno == EAGAIN) continue;
        int err = errno;
        if (r->log) r->log(0, "Failed during mgtpipe read (%d); re-open", err);
        close(r->fd);
        r->fd = -1;
        int rc = mgt_fifo_reader_open(r, r->path.c_str());
        if (rc < 0) return rc;
    }
    return r->buf[r->next++];
}

void mgt_fifo_reader_discard(mgt_fifo_reader *r) {
    r->next = r->avail = 0;
    if (r->fd < 0) return;
    for (;;) {
        pollfd p{r->fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return;
        if (read(r->fd, r->buf, sizeof r->buf) <= 0) return;
    }
}

void mgt_fifo_reader_close(mgt_fifo_reader *r) {
    if (r->fd >= 0) close(r->fd);
    r->fd = -1;
    r->next = r->avail = 0;
}
