// Opening the core's device nodes while they are busy.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "bv_clock.h"
#include "coreclient.h"
#include "kbv_node.h"
#include "mgr_trace.h"

namespace {

std::atomic<int> g_open_failures{0};  // failed opens in a row

// Opens until the open succeeds, fails otherwise than busy, or the budget is spent. errno is that of
// the last open on failure.
int open_while_busy(const char *path, int flags, uint64_t budget_us, uint64_t step_us) {
    uint64_t deadline = bv_mono_us() + budget_us;
    for (;;) {
        int fd = bv_open(path, flags | O_CLOEXEC);
        if (fd >= 0) {
            // The platform wrapper's node descriptors are close-on-exec already; plain files get it here.
            fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
            return fd;
        }
        if (errno != EBUSY || bv_mono_us() >= deadline) return -1;
        int saved = errno;
        bv_sleep_us(step_us);
        errno = saved;
    }
}

}  // namespace

int openRetry(const char *path, int flags) {
    if (path == nullptr) return -1;
    int fd = open_while_busy(path, flags, 30 * 1000000ull, 10 * 1000);
    if (fd >= 0) {
        g_open_failures.store(0);
        return fd;
    }
    int err = errno;
    if (g_open_failures.load() > 999) return -1;
    int count = g_open_failures.fetch_add(1) + 1;
    char text[STRERROR_MT_LEN];
    if (count == 1000)
        RESGATE_TRACE(0, "Stop printing this message after %d times: Failed to open device file %s: %s",
                      count, path, strerror_mt(err, text));
    else if (count < 1000)
        RESGATE_TRACE(0, "Failed to open device file %s: %s", path, strerror_mt(err, text));
    errno = err;
    return -1;
}

int sm_openRetry(const char *path, int flags) {
    if (path == nullptr) return -1;
    return open_while_busy(path, flags, 15 * 1000000ull, 50 * 1000);
}
