// The channel of code 100. The command handler lives above this layer and is installed at start-up.
#include "tle_channel.h"

#include <atomic>

#include "tle_init.h"
#include "tle_ioctl_req.h"
#include "tle_log.h"
#include "tle_status.h"

namespace {
std::atomic<TLE_MGMT_CMD_ENTRY> g_entry{nullptr};
}

void TLESetMgmtCmdEntry(TLE_MGMT_CMD_ENTRY fn) {
    g_entry.store(fn);
}

int MgmtIOCTLCallBack(int, void *buffer, int buffer_length) {
    // The envelope is read only when it is whole.
    if (!buffer || buffer_length != int(sizeof(TLE_IOCTL_REQ))) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: In MgmtIOCTLCallBack, pReq = null or buffer_length = %d.\n",
                    buffer_length);
        return TLE_ST_INVALID;
    }
    if (atomic_read(&gShutDownInitiated) > 0) {
        TLEDebugText(__FILE__, __LINE__, "TLE_INFO: Shutdown initiated..");
        return TLE_ST_INVALID;
    }
    const auto *req = static_cast<const TLE_IOCTL_REQ *>(buffer);
    TLE_MGMT_CMD_ENTRY fn = g_entry.load();
    if (!fn) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Unsupported management command %d", req->iCmd);
        return TLE_ST_NO_HANDLER;
    }
    return fn(req->pCmd, req->iCmd);
}
