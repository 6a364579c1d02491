// The counting double of the block-I/O submit over a plain completing double: the k-th write fails at
// submit (never reaching the device) or at completion (reaching it, answered CHECK CONDITION).
#include "tle_fault_exec.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "bvtest_sysroot.h"
#include "kbv_abi.h"
#include "qlnlog.h"

namespace {

struct Device {
    std::mutex mu;
    std::vector<uint8_t> ops;   // commands that reached it
    std::vector<std::thread> threads;
};
Device *g_dev = nullptr;

// Completes every command good, from a thread of its own as SCSI execution does.
int device_exec(int, uint32_t, const uint8_t *cdb, const brevan_bufferdesc *, vdev_user_post_fn post, void *param,
                const uint8_t *, uint32_t) {
    std::lock_guard<std::mutex> g(g_dev->mu);
    g_dev->ops.push_back(cdb[0]);
    g_dev->threads.emplace_back([post, param] {
        vdev_result r{};
        r.user_param = param;
        r.command[0] = 0;
        post(&r);
    });
    return 0;
}

TEST(TleFaultExec, SkipTwoCountOneFailsTheThirdWriteAtSubmitOrCompletion) {
    BvTestSysroot root;
    for (TleIoFail how : {TleIoFail::AtSubmit, TleIoFail::AtCompletion}) {
        SCOPED_TRACE(how == TleIoFail::AtSubmit ? "at submit" : "at completion");
        Device dev;
        g_dev = &dev;
        TLESetScsiExec(device_exec);
        std::vector<uint32_t> st;
        {
            TleFaultExecGuard guard(TleIoDir::Write, how);
            TleFaultExec::faults().arm(2, 1);
            std::vector<uint8_t> buf(512, 0x5A);
            for (int i = 0; i < 4; ++i) {
                uint32_t n = 0;
                st.push_back(V_ReadBlock(1, 0, 0, buf.data(), 512, &n));   // reads are not its events
                st.push_back(V_WriteBlock(1, 512 * uint64_t(i), 0, buf.data(), 512, &n));
            }
            EXPECT_EQ(3, TleFaultExec::faults().seen());
        }
        TLESetScsiExec(nullptr);
        for (auto &t : dev.threads) t.join();
        uint32_t failed = how == TleIoFail::AtSubmit ? uint32_t(TleFaultExec::kSubmitError) : 0x402u;
        EXPECT_EQ((std::vector<uint32_t>{0, 0, 0, 0, 0, failed, 0, 0}), st);
        // A submit failure never reaches the device; a completion failure did.
        EXPECT_EQ(how == TleIoFail::AtSubmit ? 7u : 8u, dev.ops.size());
        EXPECT_FALSE(TleFaultExec::faults().take());   // the guard cleared it
    }
}

}  // namespace
