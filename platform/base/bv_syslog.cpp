/*
 * Sends log lines either to the datagram socket under the system root, when one is set, or to
 * syslog(3). bv_syslog formats the text, adds the stored facility and hands over to
 * bv_syslog_send, which picks the route for each message. One mutex guards the identity, option
 * and facility that opening stores.
 */
#include "bv_syslog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>

#include "bv_clock.h"
#include "bv_sysroot.h"

namespace {

std::mutex g_mu;
std::string g_ident;   // empty: the program's name, as syslog(3) takes it
int g_option = 0;
int g_facility = LOG_USER;

// The datagram syslog(3) would send, to <root>/dev/log.
void send_datagram(const std::string &sock_path, int priority, const char *text) {
    // The time comes from the clock seam, so under a test clock the stamp shows the test's wall
    // time.
    time_t now = time_t(bv_wall_sec());
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    std::string msg = "<" + std::to_string(priority) + ">" + stamp + " ";
    {
        std::lock_guard<std::mutex> g(g_mu);
        msg += g_ident.empty() ? std::string(program_invocation_short_name) : g_ident;
        if (g_option & LOG_PID) msg += "[" + std::to_string(getpid()) + "]";
    }
    msg += ": ";
    msg += text;

    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path must fit with its terminating zero; a longer one drops the message.
    if (sock_path.size() >= sizeof sa.sun_path) return;
    memcpy(sa.sun_path, sock_path.c_str(), sock_path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // The result is ignored: with no listener on the socket the message is lost and the caller is
    // not told.
    sendto(fd, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    close(fd);
}

}  // namespace

void bv_syslog_open(const char *ident, int option, int facility) {
    std::lock_guard<std::mutex> g(g_mu);
    g_ident = ident ? ident : "";
    g_option = option;
    g_facility = facility;
    // syslog(3) keeps the pointer it is given: hand it our copy.
    if (bv_root().empty()) openlog(g_ident.empty() ? nullptr : g_ident.c_str(), option, facility);
}

void bv_syslog_close() {
    if (bv_root().empty()) closelog();
}

void bv_syslog_send(int priority, const char *text) {
    std::string root = bv_root();
    if (!root.empty()) {
        send_datagram(root + "/dev/log", priority, text);
        return;
    }
    // Passing the text as an argument keeps percent signs in it from being read as formats.
    syslog(priority, "%s", text);
}

void bv_syslog(int level, const char *fmt, ...) {
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    // Longer text is cut to 4095 bytes.
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    int facility;
    {
        // The lock must end before the send, because send_datagram takes the same non-recursive
        // mutex.
        std::lock_guard<std::mutex> g(g_mu);
        facility = g_facility;
    }
    // The mask keeps the low three bits: LOG_USER (8) with LOG_ERR (3) gives 11.
    bv_syslog_send(facility | (level & LOG_PRIMASK), text);
}

// Under a root the first line of its osrelease file wins; if that cannot be read, the running
// kernel answers.
std::string bv_kernel_release() {
    if (!bv_root().empty()) {
        std::ifstream f(bv_path("/proc/sys/kernel/osrelease"));
        std::string line;
        if (f && std::getline(f, line)) return line;
    }
    struct utsname u;
    if (uname(&u) != 0) return "";
    return u.release;
}
