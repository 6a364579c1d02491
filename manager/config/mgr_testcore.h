// Test helper: something that takes connections on a system root's management command socket, the
// sign by which the library knows that root's I/O core server runs.
#pragma once

#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "bv_sysroot.h"
#include "corelink.h"

// Binds and listens at <root>/var/run/corelink/mgtcmd.sock: the descriptor, or -1 on failure. With
// alive false the listener is closed again at once, leaving the socket file of a server that is gone.
inline int mgr_listen_core(const std::string &root, bool alive = true) {
    std::string path = root + CL_SOCKET_PATH;
    bv_mkparents(path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    if (!alive) {
        close(fd);
        return -1;
    }
    return fd;
}
