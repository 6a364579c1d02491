/*
 * Picks the step numbers of a fault sweep, in rising order, and words the failure label, whose
 * kind:k part is the form BV_SWEEP_K is parsed from.
 */
#include "bvtest_sweep.h"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>

std::vector<int> bvtest_sweep_ks(const std::string &kind, int n, const std::vector<int> &boundaries, int spread) {
    const char *only = getenv("BV_SWEEP_K");
    if (only && *only) {
        std::string s = only;
        // Splits at the last colon, so a kind may itself hold colons; k is passed on without a
        // check against n.
        size_t colon = s.rfind(':');
        if (colon == std::string::npos || s.substr(0, colon) != kind) return {};
        return {atoi(s.c_str() + colon + 1)};
    }
    std::vector<int> all;
    const char *every = getenv("BV_SWEEP_ALL");
    if (every && std::string(every) == "1") {
        for (int k = 1; k <= n; ++k) all.push_back(k);
        return all;
    }
    std::set<int> ks;
    for (int k = 1; k <= std::min(n, 3); ++k) ks.insert(k);
    // For n=4 the two loops give 1, 2, 3 and 2, 3, 4; the set keeps 1 to 4 once each.
    for (int k = std::max(1, n - 2); k <= n; ++k) ks.insert(k);
    for (int b : boundaries)
        for (int k : {b, b + 1})
            if (k >= 1 && k <= n) ks.insert(k);
    std::mt19937 rng(20261218u + unsigned(n));
    for (int i = 0; i < spread && n > 0; ++i) ks.insert(1 + int(rng() % unsigned(n)));
    return std::vector<int>(ks.begin(), ks.end());
}

std::string bvtest_sweep_name(const std::string &scenario, const std::string &kind, int k) {
    return "scenario " + scenario + ", kind " + kind + ", k=" + std::to_string(k) + " (rerun: BV_SWEEP_K=" + kind +
           ":" + std::to_string(k) + ")";
}
