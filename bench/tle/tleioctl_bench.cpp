// The emulation command client's cost: tleioctl of command 12 (the drive models' getter's list query)
// against a raw exec_tlecmd of the same command and record, on a running tapecore (run by
// tleioctl_bench.sh). 10,000 calls each, alternated in blocks of 100; the medians and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <vector>

#include "coreclient.h"
#include "corelink.h"
#include "kbv_abi.h"
#include "kbv_node.h"
#include "tleioctl.h"

namespace {

constexpr int kCalls = 10000;
constexpr int kBlock = 100;

// Each call gets a zeroed record asking for drives 0 to models - 1; for 3 models the list is 0, 1,
// 2. The loop has no bound of its own, so the caller must limit models first.
S_GETPRECONFIG_DRIVE_INFO request(int models, PRECONFIG_DRIVE_INFO *room) {
    S_GETPRECONFIG_DRIVE_INFO r{};
    r.iRequested = models;
    for (int i = 0; i < models; ++i) r.iDriveList[i] = i;
    r.pDriveInfo = room;
    return r;
}

// Sorts its own copy, so the caller's samples keep their order. With an even count it takes the
// upper middle value: index 5000 for 10,000 samples. The vector must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    int fd = openRetry(KBVCONF_DEVICE, O_RDWR);
    if (fd < 0) {
        fprintf(stderr, "tleioctl_bench: no configuration node (run tleioctl_bench.sh)\n");
        return 1;
    }
    S_GET_NOPRECONFIGURED_DRIVES n{};
    if (tleioctl(TLE_GETNOPRECONFIGURED_DRIVES, &n, fd) != 0 || n.iNoDrives < 1) {
        fprintf(stderr, "tleioctl_bench: the emulation has no drive models\n");
        return 1;
    }
    // The clamp bounds both the index list filled by request() and the room allocated below.
    int models = std::min(n.iNoDrives, TLE_DRIVE_MODELS_MAX);
    std::vector<PRECONFIG_DRIVE_INFO> room(static_cast<size_t>(models));
    std::vector<double> client, raw;
    using clk = std::chrono::steady_clock;
    for (int done = 0; done < kCalls; done += kBlock) {
        // Short alternating blocks spread slow drift in machine load over both sides: 100 rounds
        // of 100 client calls, then 100 raw ones.
        for (int side = 0; side < 2; ++side)
            for (int i = 0; i < kBlock; ++i) {
                // Built before the clock starts, so its cost is not measured, and anew each time
                // because the check below reads iReturned from it.
                S_GETPRECONFIG_DRIVE_INFO r = request(models, room.data());
                auto t0 = clk::now();
                int rc = side == 0 ? tleioctl(TLE_GETPRECONFIG_DRIVE_INFO, &r, fd)
                                   : exec_tlecmd(TLE_GETPRECONFIG_DRIVE_INFO, &r, int(sizeof r));
                double us = std::chrono::duration<double, std::micro>(clk::now() - t0).count();
                // A failed or short answer ends the run, so the medians cover complete replies
                // only.
                if (rc != 0 || r.iReturned != models) {
                    fprintf(stderr, "tleioctl_bench: %s answered %d (%d models)\n",
                            side ? "exec_tlecmd" : "tleioctl", rc, r.iReturned);
                    return 1;
                }
                (side == 0 ? client : raw).push_back(us);
            }
    }
    bv_close(fd);
    double c = median(client), r = median(raw);
    printf("command 12, %d drive models, %d calls each\n", models, kCalls);
    printf("tleioctl     median %.1f us\n", c);
    printf("exec_tlecmd  median %.1f us\n", r);
    // The target is only printed; a higher ratio still exits 0.
    printf("ratio %.3f (target at most 1.2)\n", c / r);
    return 0;
}
