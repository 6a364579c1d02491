// Notices to the management daemon over the management FIFO.
#include <cstdarg>
#include <cstdio>

#include "mgtnotice.h"
#include "mgtpipe.h"

namespace {

constexpr int kNoticeRoom = MGTPIPE_MAX_LINE + 1;

__attribute__((format(printf, 1, 2))) int notice(const char *fmt, ...) {
    char text[kNoticeRoom];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // A cut text would reach the daemon as another command; the writer refuses it whole anyway.
    if (n < 0 || n >= kNoticeRoom) return 0;
    write_mgtpipe_cmd(text, n);
    return 0;
}

}  // namespace

int notifyInvalidTape(int tape_vid) {
    return notice("deletetape %d\n", tape_vid);
}

int notifyInvalidStillpoint(int vid, long stamp) {
    return notice("invalidateStillpoint %d %ld\n", vid, stamp);
}

int notifyInvalidStillglass(int vid, long stamp) {
    return notice("invalidateStillglass %d %ld\n", vid, stamp);
}

int notifyRemovePrimary(const char *conf_file, int number) {
    return notice("removePrimary %s %d\n", conf_file ? conf_file : "", number);
}

int notifyAddPrimary(const char *conf_file, int number) {
    return notice("addPrimary %s %d\n", conf_file ? conf_file : "", number);
}
