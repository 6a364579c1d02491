// What the monitor's tests of its outside programs share: the fakes installed into a test home, their
// run log, and a run of a call on the test clock that counts its pauses.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "fm_test_home.h"

// Installs tools/fo-fakes into <home>/bin; false when the installer failed.
bool fm_install_fakes(const FmTestHome &h);
// The argument vectors (argv[1..]) of the fake's runs under one name, in run order.
std::vector<std::vector<std::string>> fm_fake_runs(const FmTestHome &h, const std::string &name);
// A script in <home>/bin that logs its arguments to <root>/<name>.log and then ends itself by SIGKILL.
void fm_write_killed_program(const FmTestHome &h, const std::string &name);

struct FmClockRun {
    int result;
    int pauses;  // 1-second sleeps the call made
};
// Runs f on a thread under a test clock, moving the clock 1 second whenever the call sleeps.
FmClockRun fm_run_on_clock(const std::function<int()> &f);
