// Fault sweeps: one scenario run again and again from the same start, its k-th fallible step of one
// kind failed each time, after a counting run has said how many steps N of that kind it has.
//
// Which k run: every one of 1..N under BV_SWEEP_ALL=1 (scripts/fault-sweep); only the named case under
// BV_SWEEP_K=kind:k (other kinds run none); otherwise a fixed sample: the first three, the last three,
// each boundary between the scenario's commands with the step after it, and a few more spread between
// them by a fixed seed.
#pragma once

#include <string>
#include <vector>

std::vector<int> bvtest_sweep_ks(const std::string &kind, int n, const std::vector<int> &boundaries = {},
                                 int spread = 4);
// The case's name for a failure message, with the variable that reruns it alone:
// "scenario S, kind K, k=N (rerun: BV_SWEEP_K=K:N)".
std::string bvtest_sweep_name(const std::string &scenario, const std::string &kind, int k);
