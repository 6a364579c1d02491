// The device threads' loop and the bodies of drive and library threads when no emulation is installed.
#include "tle_dev_threads.h"

#include <cstdint>
#include <cstdio>

#include "bvntrace.h"
#include "tle_log.h"

// Names the calling thread, signals its start and then takes commands from the device's ring until
// a terminate or a failed take. The drive and library bodies below pass in their record's VID,
// queue and start condition, and leave other commands to TLEAnswerWithoutDevice.
void *TLERunDeviceThread(const TLE_DEVICE_THREAD &t) {
    char name[31];
    snprintf(name, sizeof name, t.name_format, int(t.vid));
    init_tlog_ex("%s", name);
    cvsem_signal(t.started);
    for (;;) {
        COMMAND c;
        int rc = GetCommand(t.pCmdQ, &c);
        if (rc != 0) {
            // The library's thread traces the drive's text too.
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: TDEThread: GetCommandFailed %d", rc);
            return reinterpret_cast<void *>(intptr_t(rc));
        }
        // The null check comes before the type check, so a terminate that carries no semaphore is
        // dropped and the loop goes on.
        if (c.pReq == nullptr) continue;
        if (c.ulCmdType == CMD_TYPE_TERMINATE) {
            TLEDebugMsg(__FILE__, __LINE__, t.terminate_text, int(t.vid));
            // For a terminate, pReq is the semaphore its sender passed; nothing of the device is
            // touched after this signal.
            cvsem_signal(static_cast<CONT_VAR_SEM *>(c.pReq));
            return nullptr;
        }
        t.dispatch(t.device, &c);
    }
}

namespace {

void answer_without_device(void *, COMMAND *c) {
    TLEAnswerWithoutDevice(c);
}

}  // namespace

void *TLEUninstalledDriveThread(void *drive) {
    auto *d = static_cast<VIRTUAL_TAPE_DRIVE *>(drive);
    return TLERunDeviceThread({d, d->VID, d->pCmdQ, &d->TDEThrdStartCond, "tde_%d",
                               "Terminating TDE thread for device %d", answer_without_device});
}

void *TLEUninstalledLibThread(void *lib) {
    auto *l = static_cast<VIRTUAL_LIBRARY *>(lib);
    return TLERunDeviceThread({l, l->VID, l->pCmdQ, &l->RaeThrdStartCond, "rae_%d",
                               "Terminating RAE thread for Library - %d", answer_without_device});
}
