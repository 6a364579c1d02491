// The bodies of drive and library threads when no emulation is installed.
#include "tle_dev_threads.h"

#include <cstdint>

#include "bvntrace.h"
#include "tle_cmdq.h"
#include "tle_log.h"

namespace {

// Serves the ring until a terminate (0) or a failed take (its result).
void *serve(COMMAND_Q *q, VIRTUAL_ID vid, bool drive) {
    for (;;) {
        COMMAND c;
        int rc = GetCommand(q, &c);
        if (rc != 0) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: TDEThread: GetCommandFailed %d", rc);
            return reinterpret_cast<void *>(intptr_t(rc));
        }
        if (c.pReq == nullptr) continue;
        if (c.ulCmdType != CMD_TYPE_TERMINATE) {
            TLEAnswerWithoutDevice(&c);
            continue;
        }
        if (drive)
            TLEDebugMsg(__FILE__, __LINE__, "Terminating TDE thread for device %d", int(vid));
        else
            TLEDebugMsg(__FILE__, __LINE__, "Terminating RAE thread for Library - %d", int(vid));
        cvsem_signal(static_cast<CONT_VAR_SEM *>(c.pReq));
        return nullptr;
    }
}

}  // namespace

void *TLEUninstalledDriveThread(void *drive) {
    auto *d = static_cast<VIRTUAL_TAPE_DRIVE *>(drive);
    VIRTUAL_ID vid = d->VID;
    COMMAND_Q *q = d->pCmdQ;
    init_tlog_ex("tde_%d", int(vid));
    cvsem_signal(&d->TDEThrdStartCond);
    return serve(q, vid, true);
}

void *TLEUninstalledLibThread(void *lib) {
    auto *l = static_cast<VIRTUAL_LIBRARY *>(lib);
    VIRTUAL_ID vid = l->VID;
    COMMAND_Q *q = l->pCmdQ;
    init_tlog_ex("rae_%d", int(vid));
    cvsem_signal(&l->RaeThrdStartCond);
    return serve(q, vid, false);
}
