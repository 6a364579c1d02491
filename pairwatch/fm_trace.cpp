/*
 * Appends printf-style messages to the trace file, one stamped line each, and moves a full file
 * aside first. The two public functions only collect their arguments for vtrace, the detail one
 * after checking the debug level. The file is opened and closed for each message, so no descriptor
 * stays open between calls.
 */
#include "fm_trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fm_globals.h"
#include "qlnxml.h"

namespace {

constexpr char kTraceName[] = "fmtrace.txt";
constexpr char kBackupName[] = "backup_fmtrace.txt";

void vtrace(const char *fmt, va_list ap) {
    char msg[FM_TRACE_MSG_CHARS + 1];
    vsnprintf(msg, sizeof msg, fmt, ap);
    // Messages are written one a line; a format's own closing newline would leave an empty one.
    size_t n = strlen(msg);
    if (n > 0 && msg[n - 1] == '\n') msg[--n] = '\0';

    char path[512], backup[512];
    if (XML_BREVAN_SUBDIR_FILE("etc", kTraceName, path, sizeof path) == nullptr ||
        XML_BREVAN_SUBDIR_FILE("etc", kBackupName, backup, sizeof backup) == nullptr) {
        fputs("ERROR: Cannot open Trace File\n", stderr);
        return;
    }
    struct stat st;
    // The size is checked before the open, so the new line starts a fresh file. With log_size 100,
    // a 99-byte file still takes the line, while a 100-byte one is renamed over the previous
    // backup.
    if (stat(path, &st) == 0 && st.st_size >= log_size) rename(path, backup);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        fputs("ERROR: Cannot open Trace File\n", stderr);
        return;
    }
    time_t now = time(nullptr);
    struct tm tmv;
    char stamp[64] = "";
    if (localtime_r(&now, &tmv) != nullptr && asctime_r(&tmv, stamp) != nullptr) {
        // asctime_r ends its text with a newline, which would split the stamp from the message.
        stamp[strcspn(stamp, "\n")] = '\0';
    }
    std::string line = std::string(stamp) + " " + msg + "\n";
    // One write, so the line stays whole beside a child that traces too.
    ssize_t w = write(fd, line.data(), line.size());
    (void)w;
    close(fd);
}

}  // namespace

void myprinttrace(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vtrace(fmt, ap);
    va_end(ap);
}

void fm_dtrace(const char *fmt, ...) {
    if (current_dbg_level <= FM_DETAIL_LEVEL) return;
    va_list ap;
    va_start(ap, fmt);
    vtrace(fmt, ap);
    va_end(ap);
}
