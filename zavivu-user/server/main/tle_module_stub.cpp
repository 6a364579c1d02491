// Stand-in of the tape library emulation's start, stop and entry points: no library, drive or
// repository exists, so every command is answered as one without a handler.
#include <atomic>

#include "brevan_ioctl.h"
#include "bvntrace.h"
#include "tle_module.h"

atomic_t gShutDownInitiated = {PTHREAD_MUTEX_INITIALIZER, 0};

namespace {
std::atomic<int> tle_started{0};
}

int startTLEModule() {
    return 0;
}

void TLECleanupModule() {
    atomic_set(&gShutDownInitiated, 1);
}

void vtl_ioctl_shutdown() {
    int zero = 0;
    int rc = brevan_ctl_request(KBV_SHUTDOWN, &zero);
    if (rc < 0) tlog_msg(0, "vtl_ioctl_shutdown: request failed %d", rc);
}

int TLEioctl(int, void *) {
    return -25;
}

int TLEMgmtCmdHandler(void *, int) {
    return 138;
}

int TLEProcMemWrite(const char *, int) {
    return 0;
}

void ProcDumpSummaryToLog() {
    tlog_msg(0, "TLE summary: no libraries, drives or repositories");
}

void setTleStarted(int on) {
    tle_started = on;
}
int getTleStarted() {
    return tle_started;
}
