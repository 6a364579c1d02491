// Test helpers that run the server's device layer in process on the kernel stand-in: the memory
// manager, the segment and device tables with the attachments, the event thread, the control device
// and the upcall receiver. The test lays the stand-in out first (kbv_test_lay_out) and starts what else
// it needs (SCSI execution, the management codes) after these.
#pragma once

#include <gtest/gtest.h>

#include "brevan_ioctl.h"
#include "evtmgr.h"
#include "kbv_test.h"
#include "memmgr.h"
#include "vdev.h"
#include "vtl_upcall.h"

// Starts the pieces; on failure, names the first that failed.
inline ::testing::AssertionResult zv_test_start_on_kernel() {
    auto failed = [](const char *what, int rc) {
        return ::testing::AssertionFailure() << what << " answered " << rc;
    };
    qln_memmgr_init();
    if (int rc = brevan_rdev_startup()) return failed("brevan_rdev_startup", rc);
    if (int rc = brevan_init_table()) return failed("brevan_init_table", rc);
    if (int rc = qln_startup_evtmgr()) return failed("qln_startup_evtmgr", rc);
    get_callback_pid();
    if (int rc = brevan_ctl_open()) return failed("brevan_ctl_open", rc);
    if (int rc = init_vtl_upcallcall()) return failed("init_vtl_upcallcall", rc);
    return ::testing::AssertionSuccess();
}

// Stops them, ending the upcall receiver by ending the module under it (its next fetch fails); the
// receiver must end within 10 s.
inline void zv_test_stop_ending_module() {
    vtl_upcall_shutdown(nullptr);
    kbv_test_reset();
    int st = -1;
    EXPECT_TRUE(vtl_upcall_wait_end(10000, &st));
    brevan_ctl_close();
    qln_shutdown_evtmgr();
    shutdown_attachments();
    brevan_rdev_cleanup();
}

// Stops them with the upcall device closed under the receiver, the module ended last.
inline void zv_test_stop_closing_upcall() {
    vtl_upcall_shutdown(nullptr);
    upcall_shutdown(nullptr);
    int status = 0;
    vtl_upcall_wait_end(5000, &status);
    qln_shutdown_evtmgr();
    shutdown_attachments();
    brevan_rdev_cleanup();
    brevan_ctl_close();
    kbv_test_reset();
}
