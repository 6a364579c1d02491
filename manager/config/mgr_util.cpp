// Module utilities.
#include "mgr_util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "bv_sysroot.h"
#include "cfg_trace.h"
#include "corelink.h"

namespace {

// Whether this root's I/O core server takes management commands: its command socket accepts a
// connection. The connection closes at once without a word, which the server takes as a probe.
int io_core_runs() {
    std::string path = bv_path(CL_SOCKET_PATH);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) return 0;
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    int r;
    while ((r = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa)) < 0 && errno == EINTR) {
    }
    close(fd);
    return r == 0 ? 1 : 0;
}

}  // namespace

int module_of(const char *name) {
    std::string path = bv_path("/proc/modules");
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        CFG_TRACE(0, "ERROR: Cannot open %s\n", path.c_str());
        return -1;
    }
    int found = 0;
    size_t n = name ? strlen(name) : 0;
    char line[256];
    while (n > 0 && !found && fgets(line, sizeof line, f) != nullptr)
        found = strncmp(line, name, n) == 0 && line[n] == ' ';
    fclose(f);
    return found;
}

int is_module_running(int mask) {
    if (mask & MGR_MODULE_IO_CORE) return io_core_runs();
    if (mask & MGR_MODULE_KQLNBASE) return module_of("kqlnbase");
    if (mask & MGR_MODULE_QSHBA) return module_of("qshba");
    return 0;
}
