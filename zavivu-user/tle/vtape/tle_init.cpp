// Start, stop and request dispatch of the emulation.
#include "tle_init.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brevan_ioctl.h"
#include "bv_clock.h"
#include "bv_sysroot.h"
#include "bvntrace.h"
#include "ioctl_registry.h"
#include "tle_channel.h"
#include "tle_cmdq.h"
#include "tle_log.h"
#include "tle_phys_sense.h"
#include "tle_repattach.h"
#include "tle_status.h"
#include "tle_upcalls.h"
#include "vdev_exec_tle.h"

atomic_t gShutDownInitiated = {PTHREAD_MUTEX_INITIALIZER, 0};

namespace {

std::atomic<int> g_started{0};
std::atomic<int64_t> g_start_us{0};
std::atomic<int> g_msg_fd{-1};
std::atomic<int> g_debug_fd{-1};

// The messages file keeps its documented place; its folder is not made.
int open_msg_log(const std::string &path) {
    return open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// The debug file's name lies in a world-writable folder: whatever holds the name is removed and a new
// file made exclusively, so a planted link or file is never opened, let alone truncated.
int open_debug_log(const std::string &path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: cannot open %s safely", path.c_str());
        return -1;
    }
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) return fd;
    if (fd >= 0) close(fd);
    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: cannot open %s safely", path.c_str());
    return -1;
}

// A later start (tests, a restart of the module) replaces the descriptors of the earlier one.
void keep_fd(std::atomic<int> &slot, int fd) {
    int old = slot.exchange(fd);
    if (old >= 0) close(old);
}

}  // namespace

int startTLEModule() {
    std::string msgs = bv_path(TLE_MSG_LOG);
    int msg_fd = open_msg_log(msgs);
    int msg_err = errno;
    keep_fd(g_msg_fd, msg_fd);
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Opened %s for TLE messages. fd=%d\n", msgs.c_str(),
                g_msg_fd.load());
    // The line above reads as a success either way: a failed open is named beside it.
    if (msg_fd < 0)
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: cannot open %s: %s", msgs.c_str(), strerror(msg_err));
    std::string dbg = bv_path(TLE_DEBUG_LOG);
    keep_fd(g_debug_fd, open_debug_log(dbg));
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Opened %s for proc TLE messages. fd=%d\n", dbg.c_str(),
                g_debug_fd.load());

    // The shutdown flag and the emulation's locks are initialised statically; the flag is never reset.
    // A later start in the process finds the thread master running.
    InitThreadMaster();
    TLESetLibFailureNotice(TapeLibraryFailureUpCall);

    int rc = RegisterTLEDispatcher(TLECommandDispatcher);
    TLEDebugMsg(__FILE__, __LINE__, "Got status %d from RegisterTLEDispatcher in TLEInitModule\n", rc);
    rc = qln_register_ioctl(100, "BREVAN_TLE_IOCTL", 0, 0, MgmtIOCTLCallBack);
    if (rc != 0) TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Registering management code 100 failed %d", rc);

    Log('I', 40000, "TLE Started", nullptr);
    g_start_us = bv_wall_us();
    return 0;
}

void setTleStarted(int on) {
    g_started = on;
}

int getTleStarted() {
    return g_started;
}

int64_t TLEStartTimeUs() {
    return g_start_us;
}

int TLEMsgLogFd() {
    return g_msg_fd;
}

int TLEDebugLogFd() {
    return g_debug_fd;
}

int TLECommandDispatcher(TLE_REQUEST *pReq) {
    if (pReq == nullptr || pReq->CDB == nullptr || pReq->CDBLen <= 5 || pReq->CallBackFn == nullptr ||
        pReq->pSenseData == nullptr) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Invalid TLERequest !!!!!");
        return TLE_ST_INVALID;
    }
    // Look-up and queuing under one shared hold of the ring index: a ring being deleted takes nothing.
    int rc = AddCommandToQForVID(int(pReq->VID), CMD_TYPE_SCSI, pReq);
    if (rc == TLE_ST_NO_CMDQ)
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Invalid VID %d in TLEReq", int(pReq->VID));
    return rc;
}

void TLECleanupModule() {
    atomic_set(&gShutDownInitiated, 1);
    // The attaches end first: a failing one frees its repository under the management lock.
    TLEAbortWaitingAttaches();
    // Freed while no management command walks the list.
    TLERepositoryListHold hold;
    while (REP_CONTROL_BLOCK *rep = gpRepository) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Cleaning up Repository %d", int(rep->RepVID));
        DetachRepository(rep->RepVID);
        // A detach that failed to take the repository off the list would never end the loop.
        if (gpRepository == rep) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Repository %d stays attached", int(rep->RepVID));
            break;
        }
    }
    Log('I', 40001, "TLE Stopped", nullptr);
}

void stopTLEModule() {
    TLECleanupModule();
}

void vtl_ioctl_shutdown() {
    int err = 0;
    if (ioctl_shutdown(&err) < 0)
        tlog_msg(0, "Failed to send IOCTL to shutdown vtl_ioctl module gracefully!!!\n");
}
