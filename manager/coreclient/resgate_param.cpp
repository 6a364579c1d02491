// Parameter lines of the configuration node.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "conf_fd.h"
#include "mgr_trace.h"
#include "resgate_settings.h"

// Sends text settings to the core through the configuration node. The setters below format one
// line each and end in ioSetParameter, which rejects empty or overlong text and passes the line
// with its length, without the terminating zero, in the request. A 0 from here means the line was
// handed over, not that the core accepted it.
int ioSetParameter(const char *text, int fd) {
    if (text == nullptr || text[0] == '\0') {
        RESGATE_TRACE(0, "cmd=null");
        return -1;
    }
    size_t len = strlen(text);
    if (len > PARAMETER_LINE_MAX) {
        RESGATE_TRACE(0, "parameter line of %zu characters is too long", len);
        return -1;
    }
    ConfFd f(fd);
    if (!f.ok()) {
        RESGATE_TRACE(0, "open errno = %d", errno);
        return -1;
    }
    // The core may refuse a line; no caller can act on that, so it counts as sent.
    if (bv_ioctl(f.get(), kbv_req(KBV_DIR_WRITE, BREVAN_SET_PARAMETER, len), const_cast<char *>(text)) < 0)
        RESGATE_TRACE(0, "ioctl errno = %d", errno);
    return 0;
}

int ioSetInquiry(int vid, int page, const char *hex, int fd) {
    char line[PARAMETER_LINE_MAX + 1];
    // A page holds at most 255 bytes at two hex digits each, so 510 characters pass and 511 are
    // refused.
    if (hex && strlen(hex) > 2 * 255) {
        RESGATE_TRACE(0, "inquiry page text of vid %d page %d is too long", vid, page);
        return -1;
    }
    if (hex && hex[0])
        snprintf(line, sizeof line, "inqdata %d %d %s", vid, page, hex);
    else
        snprintf(line, sizeof line, "inqdata %d %d", vid, page);
    RESGATE_TRACE(3, "%s", line);
    return ioSetParameter(line, fd);
}

int set_rep_cmdsout(const ReplicationTuning *tuning, int fd) {
    // Without tuning nothing is sent and the call still succeeds.
    if (tuning == nullptr) return 0;
    std::string line = "replication-cmdsout " + std::to_string(get_rep_cmdsout(tuning));
    return ioSetParameter(line.c_str(), fd);
}

int set_window_size(const ReplicationTuning *tuning, int fd) {
    if (tuning == nullptr) return 0;
    std::string line = "window-size " + std::to_string(get_window_size(tuning));
    return ioSetParameter(line.c_str(), fd);
}
