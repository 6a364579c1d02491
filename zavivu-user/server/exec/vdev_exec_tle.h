// The hook through which the tape library emulation installs its request dispatcher, and the count
// of emulation requests that SCSI execution has outstanding. Both are guarded by tle_lock.
#pragma once

#include <cstdint>

#include "tle_request.h"

// Requests handed to the dispatcher and not yet released.
extern uint32_t tle_cmdsout;

// 0, or -22 ("Failed to register TLE Dispatcher %p %d") when one is installed or requests are out.
int RegisterTLEDispatcher(TLEDispatcher dispatcher);
// -22 without a hook; otherwise clears it and waits (clock seam, about 5 s in 10 ms polls) for the
// outstanding requests: -16 when some remain, else 0.
int UnRegisterTLEDispatcher();
