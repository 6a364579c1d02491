// Transfer of configuration and system files: the decisions before anything is packed.
#include "tle_xfer.h"

#include <cstring>

#include "conf_fd.h"
#include "mgr_trace.h"
#include "resgate_util.h"

int tleXferFiles(const char *path, int direction, Tessel *tessel, int fd) {
    char conf[512];
    if (path == nullptr || strlen(path) >= sizeof conf) {
        RESGATE_TRACE(0, "MGT_ERROR: no configuration file path to transfer\n");
        return -1;
    }
    memcpy(conf, path, strlen(path) + 1);
    if (direction == TLE_XFER_SAVE) {
        if (tessel == nullptr) {
            RESGATE_TRACE(0, "Tessel shouldn't be NULL when being saved to the repository\n");
            return -1;
        }
        if (!isLocalTessel(tessel)) {
            RESGATE_TRACE(3, "Tessel is not local, save nothing to repository\n");
            return 0;
        }
        if (tessel->tleRepository == nullptr || !isVDevLoaded(tessel->tleRepository->id, fd)) return 0;
    }
    ConfFd dev(fd);
    if (!dev.ok()) return -1;
    RESGATE_TRACE(0, "MGT_ERROR: saved-file transfer is not available\n");
    return -1;
}
