// Cost of a written trace line, a filtered one and an event record.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "bvntrace.h"
#include "qlnlog.h"

namespace {

// The constructor of the global runs before main, so BVROOT is in the environment before a
// benchmark starts.
struct BenchRoot {
    BenchRoot() {
        char tmpl[] = "/tmp/bvbench.XXXXXX";
        // mkdtemp writes the final name into tmpl, hence the writable array; if it fails, BVROOT
        // stays as it was.
        if (mkdtemp(tmpl)) setenv("BVROOT", tmpl, 1);
    }
} g_root;

void BM_TraceWritten(benchmark::State &st) {
    // Kept ahead of the loop, so its cost is not timed.
    init_tlog("bench");
    for (auto _ : st) tlog_msg(0, "vdev %d write lba %u len %u", 7, 123456u, 128u);
}
BENCHMARK(BM_TraceWritten)->Threads(1)->Threads(4);

void BM_TraceFiltered(benchmark::State &st) {
    for (auto _ : st) tlog_msg(3, "detail %d", 1);
}
BENCHMARK(BM_TraceFiltered);

void BM_EventRecord(benchmark::State &st) {
    for (auto _ : st) QLNRecordEventText("DIVOZA_ZAZE", 'I', 0, 40000, "TLE Started %1", 1, "x");
}
BENCHMARK(BM_EventRecord);

}  // namespace
