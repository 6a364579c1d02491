/*
 * Changes one failover state in a dynamic configuration file by reading the file, setting the
 * state and handing the result to the cache writer, all under the file's lock. Both public calls
 * end in update_state and differ only in the setter chosen by side. An unusable path or an absent
 * file is turned away before the lock is asked for, and a failed read gives the lock back before
 * returning -1. The record that was read is owned here and freed after the unlock.
 */
#include "fo_state.h"

#include <cstdio>
#include <unistd.h>

#include "cfg_trace.h"
#include "qlnxml.h"
#include "qxutil.h"

namespace {

constexpr int kDirPathChars = 256;
constexpr int kFileNameChars = 64;
constexpr int kDxmlLockMode = 15;

enum class Side { SM, FM };

int update_state(Side side, int state, const char *directory) {
    char name[kFileNameChars] = "";
    char path[kDirPathChars] = "";
    // snprintf returns the length the full path needs, so 256 or more means the path was cut and
    // must not be used.
    if (XML_BREVAN_FNAME_EXT(".dat", name, sizeof name) == nullptr || directory == nullptr ||
        snprintf(path, sizeof path, "%s/%s", directory, name) >= int(sizeof path)) {
        CFG_TRACE(0, "MGT_ERROR: cannot parse dynamic configuration %s\n", path);
        return -1;
    }
    // A missing file is answered before the lock, whose file would otherwise appear beside it.
    if (access(path, F_OK) != 0) {
        CFG_TRACE(0, "MGT_ERROR: cannot parse dynamic configuration %s\n", path);
        return -1;
    }
    QXLOCK *lock = qxLockDXML(path, kDxmlLockMode);
    if (lock == nullptr) {
        CFG_TRACE(0, "MGT_ERROR: cannot lock dynamic configuration %s\n", path);
        return -1;
    }
    DynamicInfo *info = readDynamicInfo(path);
    if (info == nullptr) {
        qxUnlockSem(lock, 0);
        CFG_TRACE(0, "MGT_ERROR: cannot parse dynamic configuration %s\n", path);
        return -1;
    }
    if (side == Side::SM)
        DXMLSMSetFailoverState(info, state);
    else
        DXMLFMSetFailoverState(info, state);
    cacheDynamicInfo(path, info);
    qxUnlockSem(lock, 0);
    CFG_TRACE(0, "Update dynamic configuration %s(%s) failoverState %d \n", path,
              side == Side::SM ? "SM" : "FM", state);
    freeDynamicInfo(info);
    return 0;
}

}  // namespace

int dupdate_fo_stateSM(int state, const char *directory) {
    return update_state(Side::SM, state, directory);
}
int dupdate_fo_stateFM(int state, const char *directory) {
    return update_state(Side::FM, state, directory);
}
