// The management library's module control against the real monitor installed as <home>/bin/pairwatch:
// the control script's start and stop of "fm", and the running check that finds the daemon's process.
// Run in a private pid namespace, so the only "pairwatch" the check can find is this test's.
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bvtest_sysroot.h"
#include "fm_test_home.h"
#include "mgr_util.h"

namespace {

std::string slurp_cmd(const std::string &cmd, const std::string &out) {
    EXPECT_EQ(system((cmd + " > '" + out + "' 2>&1").c_str()), 0) << cmd;
    return bvtest_read_file(out);
}

TEST(Modules, StartStopAndRunningCheck) {
    FmTestHome h;
    std::string copy = "cp '" + std::string(PAIRWATCH_BIN) + "' '" + h.bin("pairwatch") + "' && cp '" +
                       MGR_FAKE_BIN + "' '" + h.bin("brevan") + "'";
    ASSERT_EQ(system(copy.c_str()), 0);
    rmdir(h.root("/proc").c_str());  // the root's empty one
    ASSERT_EQ(symlink("/proc", h.root("/proc").c_str()), 0);
    FmTestHome::write(h.bin("brevansm"), "");
    // A machine secret for the primary, so that the daemon's heartbeat loop starts and keeps running.
    std::string scl = "prim";
    scl.resize(33, '\0');
    scl += std::string(48, 'A');
    FmTestHome::write(h.conf_dir() + "/brevan.scl", scl, 0600);
    std::string conf =
        "<?xml version=\"1.0\"?>\n<Tessel version=\"1\" name=\"srv\"><FailoverSecondary name=\"prim\" "
        "heartbeatInterval=\"5\"><FailoverAddress address=\"10.0.0.10\" monitorAddress=\"10.0.0.1\" "
        "type=\"0\"/></FailoverSecondary></Tessel>\n";
    FmTestHome::write(h.conf_dir() + "/brevan.conf", conf);
    FmTestHome::write(h.etc("prim/brevan.conf"),
                      "<?xml version=\"1.0\"?>\n<Tessel version=\"1\" name=\"prim\"/>\n");
    std::string log = h.root("/mgr-fake.log");
    setenv("MGR_FAKE_LOG", log.c_str(), 1);

    ASSERT_GE(get_running_modules(), 0);
    EXPECT_EQ(get_running_modules() & MGR_MODULE_FM, 0);
    start_modules(MGR_MODULE_FM);
    EXPECT_NE(bvtest_read_file(log).find("argv=[brevan start fm]"), std::string::npos)
        << bvtest_read_file(log);

    std::string out = slurp_cmd("'" + h.bin("pairwatch") + "' </dev/null", h.root("/start.txt"));
    EXPECT_EQ(out, "");
    int mask = get_running_modules();
    EXPECT_GE(mask, 0);
    EXPECT_EQ(mask & MGR_MODULE_FM, MGR_MODULE_FM);

    stop_modules(MGR_MODULE_FM);
    EXPECT_NE(bvtest_read_file(log).find("argv=[brevan stop fm]"), std::string::npos);
    slurp_cmd("'" + h.bin("pairwatch") + "' -k </dev/null", h.root("/stop.txt"));
    // -k returns once the daemon is gone; the namespace's init may still have to reap it.
    int running = MGR_MODULE_FM;
    for (int i = 0; i < 200 && (running = get_running_modules()) >= 0 && (running & MGR_MODULE_FM); i++)
        usleep(10000);
    EXPECT_EQ(running & MGR_MODULE_FM, 0);
    unsetenv("MGR_FAKE_LOG");
}

}  // namespace
