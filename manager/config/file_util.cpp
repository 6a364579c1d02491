// File copy and tree removal.
#include "file_util.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include "cfg_trace.h"

namespace {

// Relies on FTW_DEPTH, which reports a directory after its contents as FTW_DP, so rmdir finds it
// empty unless an entry inside could not be removed. FTW_DNR is a directory that cannot be read;
// rmdir still removes it if it is empty.
int remove_entry(const char *path, const struct stat *, int kind, struct FTW *) {
    if (kind == FTW_DP || kind == FTW_D || kind == FTW_DNR)
        rmdir(path);
    else
        unlink(path);
    return 0;  // go on whatever happened, as a forced remove does
}

}  // namespace

int cp_file(const char *dest, const char *src) {
    // A null src skips open, so errno would be stale; the trace reports EINVAL instead.
    int in = src ? open(src, O_RDONLY | O_CLOEXEC) : -1;
    if (in < 0) {
        CFG_TRACE(0, " open errno = %d", src ? errno : EINVAL);
        return -1;
    }
    int out = dest ? open(dest, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
    if (out < 0) {
        CFG_TRACE(0, "creat errno = %d", dest ? errno : EINVAL);
        close(in);
        return -1;
    }
    int answer = 0;
    char block[256];
    for (;;) {
        ssize_t n = read(in, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            CFG_TRACE(0, "read errno = %d", errno);
            answer = -1;
            break;
        }
        if (n == 0) break;
        // write may take only part of a block: if 256 bytes were read and 100 written, the next
        // pass writes the remaining 156 from offset 100.
        for (ssize_t done = 0; done < n && answer == 0;) {
            ssize_t w = write(out, block + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                CFG_TRACE(0, "write errno = %d", errno);
                answer = -1;
            } else {
                done += w;
            }
        }
        if (answer != 0) break;
    }
    close(in);
    // close can report a write error that was held back, so it counts as a failure, but only when
    // no earlier error was already traced.
    if (close(out) != 0 && answer == 0) {
        CFG_TRACE(0, "write errno = %d", errno);
        answer = -1;
    }
    return answer;
}

int rm_dir(const char *path) {
    if (path != nullptr && path[0] != '\0') nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
