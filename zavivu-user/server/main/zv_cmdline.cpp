/*
 * Answers tapecore's command line, checks the environment before start-up, and tells the operator
 * or a service manager how start-up went. The return values differ in sense: -1 from
 * zv_command_line means go on and start, while -1 from zv_check_settings means do not start. A bad
 * setting is reported twice, in the trace and then through zv_fatal on stderr, which also names
 * the trace file. zv_notify_ready belongs at the end of start-up, when it is known whether the
 * command socket and the control FIFO accept work.
 */
#include "zv_cmdline.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <string>

#include "bv_sysroot.h"
#include "bv_version.h"
#include "bvntrace.h"
#include "corelink.h"

namespace {

// The ranges are plain text here and must be changed together with the table below: 1099511627776
// is its uint64_t(1) << 40.
const char kUsage[] =
    "Usage: tapecore [--help | --version]\n"
    "\n"
    "The I/O core server of the virtual tape library: it presents the emulated tape libraries, tape\n"
    "drives and virtual disks to backup hosts and keeps their data on the back-end disks. It takes no\n"
    "arguments and runs until it is stopped; one server runs per system root.\n"
    "\n"
    "Options:\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and the source revision and exit\n"
    "\n"
    "Environment:\n"
    "  BVROOT               the system root: every fixed system path (/dev, /tmp, /var, /etc, the\n"
    "                       product home) is taken below it; unset, the documented paths are used\n"
    "  BVHOME               the product home (default /usr/local/brevan under the system root)\n"
    "  BVTRACE_MAX_BYTES    the trace file's cap, 4096 to 1099511627776 bytes (default 67108864)\n"
    "  BVMGTCMD_TIMEOUT_MS  the time a management command's request may take to arrive whole on the\n"
    "                       command socket, 1 to 3600000 ms (default 10000)\n"
    "  BVBINDADDR           the IPv4 address the SAN RPC server binds (default every address)\n"
    "  NOTIFY_SOCKET        a service manager's socket: READY=1 is sent to it once the command\n"
    "                       socket and the control FIFO accept work\n"
    "A setting that is not a value of its range is named on stderr and in the trace, and the server\n"
    "does not start (exit status 255).\n"
    "\n"
    "Files:\n"
    "  $BVROOT/etc/san.xml                    the hardware description; its kernel element's\n"
    "                                         host_frame_timeout_ms is 1 to 86400000 ms (10000)\n"
    "  $BVROOT/var/run/tapecore.lock          held while the server runs\n"
    "  $BVROOT/var/log/brevan/tapecore.trace  the trace\n"
    "  $BVROOT/var/log/brevan/events.log      the event log (evlogdump prints it)\n"
    "\n"
    "Stop it with SIGTERM or SIGINT, or with the line \"exit\" written to $BVROOT/tmp/.zavivucntl:\n"
    "either runs the orderly shutdown and ends with status 0. A start-up that cannot go on writes one\n"
    "line to stderr and ends with status 255.\n";

// A setting of the environment with the range it is read in.
struct NumberSetting {
    const char *name;
    uint64_t min, max;
};

// Checked in this order, and the first bad value ends the check, so a second one is not reported
// until the first is corrected.
const NumberSetting kNumberSettings[] = {
    {"BVTRACE_MAX_BYTES", TLOG_MIN_MAX_BYTES, uint64_t(1) << 40},
    {"BVMGTCMD_TIMEOUT_MS", 1, CL_MAX_TIMEOUT_MS},
};

}  // namespace

int zv_command_line(int argc, char **argv) {
    if (argc < 2) return -1;
    // Only the first argument counts: "--help x" prints the help, while "x --help" is refused with
    // 2.
    if (strcmp(argv[1], "--help") == 0) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (strcmp(argv[1], "--version") == 0) {
        printf("tapecore %s (revision %s)\n", BV_VERSION, BV_REVISION);
        return 0;
    }
    fprintf(stderr, "tapecore: unknown argument '%s' (tapecore takes no arguments; see tapecore --help)\n",
            argv[1]);
    return 2;
}

int zv_check_settings() {
    for (const NumberSetting &s : kNumberSettings) {
        const char *v = getenv(s.name);
        uint64_t n;
        // An unset variable passes. The parsed number is not kept, as this pass only judges the
        // value.
        if (!v || tlog_parse_setting(v, s.min, s.max, &n)) continue;
        // The trace opens with the default cap, and without a second report of a bad cap.
        tlog_set_max_bytes(TLOG_DEFAULT_MAX_BYTES);
        std::string text = tlog_setting_text(s.name, v, s.min, s.max);
        tlog_msg(TLOG_ERROR, "%s; not started", text.c_str());
        zv_fatal("%s; not started", text.c_str());
        return -1;
    }
    const char *addr = getenv("BVBINDADDR");
    in_addr a;
    if (addr && *addr && inet_pton(AF_INET, addr, &a) != 1) {
        tlog_msg(TLOG_ERROR, "BVBINDADDR=%s is not an IPv4 address; not started", addr);
        zv_fatal("BVBINDADDR=%s is not an IPv4 address; not started", addr);
        return -1;
    }
    return 0;
}

// Only prints: it does not end the process, so the caller must return its own failure. Text beyond
// 1023 characters is cut, but the trace path is added afterwards and survives.
void zv_fatal(const char *fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    fprintf(stderr, "tapecore: %s; trace: %s\n", text, tlog_path().c_str());
}

void zv_fatal_open(const char *path, int err) {
    // strerrorname_np gives the symbol, such as ENOENT, and null for a number it does not know,
    // hence the "E?" below.
    const char *name = strerrorname_np(err);
    zv_fatal("cannot open %s: %s (%s)", path, strerror(err), name ? name : "E?");
}

void zv_notify_ready(bool command_socket, bool control_fifo) {
    const std::string sock = corelink_socket_path(), fifo = bv_path("/tmp/.zavivucntl");
    if (!command_socket || !control_fifo) {
        // Names only what is down: one path alone, or both joined by " and ".
        tlog_msg(TLOG_ERROR, "tapecore: not ready: %s%s%s does not accept work", command_socket ? "" : sock.c_str(),
                 !command_socket && !control_fifo ? " and " : "", control_fifo ? "" : fifo.c_str());
        return;
    }
    tlog_msg(TLOG_NOTICE, "tapecore: ready: command socket %s and control FIFO %s accept work", sock.c_str(),
             fifo.c_str());
    const char *name = getenv("NOTIFY_SOCKET");
    // Only an absolute path or an abstract name written with "@" is used; anything else is skipped
    // without a message.
    if (!name || (name[0] != '/' && name[0] != '@')) return;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const size_t len = strlen(name);
    // Keeps at least one byte free, so a path name stays NUL-terminated in the zeroed structure.
    if (len >= sizeof sa.sun_path) {
        tlog_msg(TLOG_ERROR, "tapecore: NOTIFY_SOCKET %s is too long; READY=1 not sent", name);
        return;
    }
    memcpy(sa.sun_path, name, len);
    if (name[0] == '@') sa.sun_path[0] = '\0';  // an abstract socket
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const char msg[] = "READY=1";
    // The address length stops at the name's last byte, because in an abstract name trailing zeros
    // would count and address another socket. The message goes without its NUL, 7 bytes. A failure
    // is only traced.
    if (fd < 0 || sendto(fd, msg, sizeof msg - 1, 0, reinterpret_cast<const sockaddr *>(&sa),
                         socklen_t(offsetof(sockaddr_un, sun_path) + len)) < 0)
        tlog_msg(TLOG_ERROR, "tapecore: READY=1 not sent to %s: %s", name, strerror(errno));
    if (fd >= 0) close(fd);
}
