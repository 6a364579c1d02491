/*
 * Sends command lines into the management FIFO and gives its consumer the bytes back, leaving
 * opening, locking and reading to the mgt_fifo functions. A line is trimmed and measured before
 * the FIFO is touched, then goes out with its NUL in one write. The consumer calls share one
 * process-wide reader, which must be initialised before bytes are taken from it. Both sides report
 * through the same trace helper.
 */
#include "mgtpipe.h"

#include <cstdarg>
#include <cstring>

#include "bv_sysroot.h"
#include "bvntrace.h"
#include "mgt_fifo.h"

namespace {

// Trace entry under the I/O resource control identity; errors (level 0) always, detail by the
// library's own debug level.
void mgt_vlog(const char *func, int line, int level, const char *fmt, va_list ap) {
    if (level > 0 && level > resgateDebugLevel.load()) return;
    char text[600];
    vsnprintf(text, sizeof text, fmt, ap);
    _bvn_dbglock();
    _bvn_dbghdr(resgateIdent, __FILE__, func, line);
    // The finished text is passed as an argument, so a percent sign in a logged command is not
    // taken for a format.
    _bvn_dbgtxt("%s", text);
    _bvn_dbgunlock();
}

void mgt_log(const char *func, int line, int level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void mgt_log(const char *func, int line, int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    mgt_vlog(func, line, level, fmt, ap);
    va_end(ap);
}
// A macro, so that the function name and line are those of the place that logs.
#define MGTLOG(level, ...) mgt_log(__func__, __LINE__, level, __VA_ARGS__)

// The consumer's reader reports its read failures here.
void consumer_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void consumer_log(int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    mgt_vlog("mgtpipe_getchar", 0, level, fmt, ap);
    va_end(ap);
}

mgt_fifo_reader g_consumer;

}  // namespace

int write_mgtpipe_cmd(const char *cmd, int len) {
    if (cmd == nullptr || len < 0) return -22;
    // A line ends at its first NUL: the consumer splits commands there.
    size_t n = strnlen(cmd, size_t(len));
    // Only one line feed is dropped: "a\n\n" goes out as "a\n".
    if (n > 0 && cmd[n - 1] == '\n') --n;
    if (n > size_t(MGTPIPE_MAX_LINE)) {
        MGTLOG(0, "Attempt to write %d mgtpipe message; max is %d", int(n), int(MGT_FIFO_MAX_WRITE));
        return -7;
    }
    // Returns before the FIFO is opened, so an empty line succeeds even when no FIFO exists.
    if (n == 0) return 0;
    char line[MGT_FIFO_MAX_WRITE];
    memcpy(line, cmd, n);
    line[n] = '\0';
    mgt_fifo_stage stage;
    int lock_err;
    int rc = mgt_fifo_write_once(bv_path("/tmp/.quelanix").c_str(), line, n + 1, &stage, &lock_err);
    if (lock_err != 0) MGTLOG(0, "Warning: failed to lock mgtpipe (%d)", lock_err);
    if (stage == MGT_FIFO_OPEN) MGTLOG(0, "Failed to open mgtpipe (%d)", rc);
    if (stage == MGT_FIFO_WRITE) MGTLOG(0, "Failed to write to mgtpipe (%d)", rc);
    if (rc > 0) MGTLOG(3, "Wrote mgtpipe cmd '%s' (%d)", line, rc);
    return rc;
}

int init_mgtpipe_consumer() {
    // A repeated call would otherwise lose the descriptor of the earlier one.
    mgt_fifo_reader_close(&g_consumer);
    g_consumer.log = consumer_log;
    return mgt_fifo_reader_open(&g_consumer, bv_path("/tmp/.quelanix").c_str());
}

int mgtpipe_getchar() {
    return mgt_fifo_reader_getchar(&g_consumer);
}

void deinit_mgtpipe_consumer() {
    mgt_fifo_reader_close(&g_consumer);
}
