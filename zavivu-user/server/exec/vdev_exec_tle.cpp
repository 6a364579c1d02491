/*
 * Installs and removes the single dispatcher hook; removal clears the hook first and then waits
 * for the outstanding count to drain.
 */
#include "vdev_exec_tle.h"

#include "bv_clock.h"
#include "bvntrace.h"

uint32_t tle_cmdsout = 0;

int RegisterTLEDispatcher(TLEDispatcher dispatcher) {
    std::lock_guard<std::mutex> g(tle_lock);
    // The count can still be nonzero after an unregister that returned -16, so a new dispatcher is
    // refused until those requests are gone too.
    if (tle_dispatcher || tle_cmdsout) {
        tlog_msg(0, "Failed to register TLE Dispatcher %p %d", (void *)tle_dispatcher, int(tle_cmdsout));
        return -22;
    }
    tle_dispatcher = dispatcher;
    return 0;
}

int UnRegisterTLEDispatcher() {
    {
        std::lock_guard<std::mutex> g(tle_lock);
        if (!tle_dispatcher) return -22;
        tle_dispatcher = nullptr;
    }
    // Polls in 10 ms steps against a deadline, so a clock moved on in one step ends the wait.
    uint64_t deadline = bv_mono_us() + 5000000;
    uint32_t out = 0;
    for (;;) {
        {
            // The lock is not held while sleeping, so whoever lowers the count can take it.
            std::lock_guard<std::mutex> g(tle_lock);
            out = tle_cmdsout;
        }
        if (!out) return 0;
        if (bv_mono_us() >= deadline) break;
        bv_sleep_ms(10);
    }
    tlog_msg(0, "UnRegisterTLEDispatcher(), couldn't quiesce TLE, cmdsout = %u, return -EBUSY", out);
    return -16;
}
