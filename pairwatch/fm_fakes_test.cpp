/*
 * Installs the fakes in a test home, turns their shared log back into argument vectors per
 * program, and runs a call against a clock the test moves. A test installs first, then exercises
 * the code, and reads the runs last, since the log is read afresh at each request.
 */
#include "fm_fakes_test.h"

#include <atomic>
#include <sstream>
#include <thread>

#include "bv_clock.h"
#include "bvtest_sysroot.h"
#include "fm_child.h"

bool fm_install_fakes(const FmTestHome &h) {
    std::string installer = bvtest_source_dir() + "/tools/fo-fakes/fofakes-install";
    std::string home = h.home();
    const char *argv[] = {"fofakes-install", home.c_str(), nullptr};
    return fm_run_program(installer.c_str(), argv) == 0;
}

namespace {

// The strings of the JSON array that follows key in one log line (the fakes' texts here hold no
// escapes).
std::vector<std::string> json_strings_after(const std::string &line, const std::string &key) {
    std::vector<std::string> out;
    size_t at = line.find("\"" + key + "\": [");
    if (at == std::string::npos) return out;
    // The list ends at the first closing bracket, so a logged argument must not contain one.
    size_t end = line.find(']', at);
    size_t p = line.find('[', at) + 1;
    while (p < end) {
        size_t q1 = line.find('"', p);
        if (q1 == std::string::npos || q1 > end) break;
        size_t q2 = line.find('"', q1 + 1);
        out.push_back(line.substr(q1 + 1, q2 - q1 - 1));
        p = q2 + 1;
    }
    return out;
}

}  // namespace

std::vector<std::vector<std::string>> fm_fake_runs(const FmTestHome &h, const std::string &name) {
    std::vector<std::vector<std::string>> runs;
    std::istringstream in(bvtest_read_file(h.root("/var/log/fofakes.log")));
    for (std::string line; std::getline(in, line);) {
        // The quotes around the name make the match exact, so a longer name that merely starts the
        // same is not picked up.
        if (line.find("\"name\": \"" + name + "\"") == std::string::npos) continue;
        std::vector<std::string> argv = json_strings_after(line, "argv");
        // A run without arguments still adds an empty vector, so the size of the result remains
        // the number of runs.
        if (!argv.empty()) argv.erase(argv.begin());
        runs.push_back(argv);
    }
    return runs;
}

void fm_write_killed_program(const FmTestHome &h, const std::string &name) {
    FmTestHome::write(h.bin(name),
                      "#!/bin/sh\necho \"$*\" >> '" + h.root("/" + name + ".log") + "'\nkill -9 $$\n", 0755);
}

FmClockRun fm_run_on_clock(const std::function<int()> &f) {
    BvTestClock clock;
    std::atomic<bool> done{false};
    int result = 0;
    // The call needs its own thread because its sleeps end only when this one moves the clock.
    std::thread t([&] {
        result = f();
        done = true;
    });
    int pauses = 0;
    while (!done) {
        // A wait that finds no sleeper just looks at done again and is not counted as a pause.
        if (clock.wait_for_sleepers(1, 20)) {
            clock.advance_sec(1);
            pauses++;
        }
    }
    t.join();
    return {result, pauses};
}
