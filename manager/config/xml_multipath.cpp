// Load-balance groups over a multipath device's paths: each group combines distinct adapters with
// distinct target ports, spread round-robin, active paths before passive ones.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "qlnxml.h"
#include "xml_util.h"
#include "xml_util_internal.h"

namespace {

// Marks an alias that no group has taken. Each non-null alias is reset to it before grouping, so
// numbers from an earlier run do not linger.
constexpr int NO_GROUP = -1;

// Keeps the order of first appearance, which is the order the round-robin in fill_kind starts
// from.
void add_distinct(std::vector<int> &list, int v) {
    if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

using Group = std::vector<DeviceAlias *>;

// Searches the groups of both kinds, including the one being filled, so an adapter and port pair
// is placed only once in the whole table.
bool pair_grouped(const std::vector<Group> &groups, int adapter, int id) {
    for (const Group &g : groups)
        for (const DeviceAlias *a : g)
            if (a->host == adapter && a->id == id) return true;
    return false;
}

bool id_in(const Group &g, int id) {
    for (const DeviceAlias *a : g)
        if (a->id == id) return true;
    return false;
}

// Fills the groups of one path kind from *counter on: false when the group table is overrun.
bool fill_kind(PhysicalDev *p, const char *acsl, int passive, const std::vector<int> &adapters,
               const std::vector<int> &ids, std::vector<Group> &groups, int *counter) {
    const int n = int(ids.size()), a = int(adapters.size());
    if (n == 0 || a == 0) return true;
    // A group may use an adapter or a port only once, so the smaller count limits its size and the
    // larger one sets how many groups are tried: 2 adapters and 1 port give 2 groups of 1.
    const int count = std::max(n, a), perGroup = std::min(n, a);
    size_t ac = 0, ic = 0;
    for (int g = 0; g < count; ++g) {
        if (*counter >= int(groups.size())) {
            XMLU_TRACE(0, "Out of bound index to LoadBalanceGroups: index %d, array count %d.\n", *counter,
                      int(groups.size()));
            return false;
        }
        Group &group = groups[size_t(*counter)];
        int tried = 0;
        // At most one try per adapter, so no adapter repeats within a group; ac and ic carry over
        // from group to group.
        for (; tried < a && int(group.size()) < perGroup; ++tried) {
            const int adapter = adapters[ac];
            ac = (ac + 1) % adapters.size();
            for (int u = 0; u < n; ++u) {
                const int id = ids[ic];
                // Moves on even when the port is then refused. With adapters 1, 2 and ports 0, 1,
                // group 0 takes 1:0 and 2:1; group 1 passes over the used 1:0 and takes 1:1, then
                // 2:0.
                ic = (ic + 1) % ids.size();
                if (id_in(group, id) || pair_grouped(groups, adapter, id)) continue;
                DeviceAlias *alias = getDeviceAlias(p, adapter, id, passive);
                if (alias == nullptr) continue;
                alias->group_num = *counter;
                group.push_back(alias);
                break;
            }
        }
        if (perGroup > 1 && int(group.size()) < perGroup)
            XMLU_TRACE(0, "Cannot find all %d paths for %s. Found only %d paths\n", perGroup, acsl, int(group.size()));
        // An empty group leaves the counter alone, so its slot is used again and the numbers have
        // no gaps.
        if (!group.empty()) ++*counter;
    }
    return true;
}

}  // namespace

int isLoadBalanceEnabled() {
    char value[32];
    XMLGetEnv("LOADBALANCE", value, "0", sizeof value);
    return atoi(value) != 0 ? 1 : 0;
}

int set_multipathing(Tessel *tessel, int devCount, SCSI_DEV **devs) {
    if (tessel == nullptr || devs == nullptr || devCount < 1) return -1;
    XMLU_TRACE(99, "Enter set_multipathing");
    PhysicalDevSection &s = tessel->physicalResource.devSection;
    for (int k = 0; k < s.devCount; ++k) {
        PhysicalDev *p = s.devices[k];
        if (p == nullptr) return -1;
        char acsl[XMLU_ACSL_ROOM];
        format_acsl_str_pdev(p, acsl);
        if (p->aliasCount <= 0) {
            XMLU_TRACE(99, "No grouping for %s", acsl);
            continue;
        }
        std::vector<int> adapters, active, passive;
        int runs = 0, previous = -1;
        for (int n = 0; n < p->aliasCount; ++n) {
            DeviceAlias *a = p->aliases[n];
            if (a == nullptr) continue;
            a->group_num = NO_GROUP;
            add_distinct(adapters, a->host);
            add_distinct(a->passive ? passive : active, a->id);
            if (a->passive != previous) ++runs;
            previous = a->passive;
        }
        const size_t na = adapters.size();
        // Adds up the most groups each kind can ask for, which keeps the counter of both fill_kind
        // calls inside the table.
        const size_t total = (active.empty() || na == 0 ? 0 : std::max(active.size(), na)) +
                             (passive.empty() || na == 0 ? 0 : std::max(passive.size(), na));
        if (total == 0) {
            XMLU_TRACE(99, "No grouping for %s", acsl);
            continue;
        }
        std::vector<Group> groups(total);
        int counter = 0;
        bool ok = fill_kind(p, acsl, 0, adapters, active, groups, &counter);
        // Aliases that are all passive make a single run, so this fill is skipped and they reach
        // set_nongrouped_aliases still at NO_GROUP.
        if (ok && runs > 1) ok = fill_kind(p, acsl, 1, adapters, passive, groups, &counter);
        if (!ok) XMLU_TRACE(0, "Error couldn't do load balance grouping for %s", acsl);
        // Has to come before the sort, which orders the aliases by their final group numbers.
        set_nongrouped_aliases(p);
        if (p->aliasCount > 1)
            qsort(p->aliases, size_t(p->aliasCount), sizeof(DeviceAlias *), cmp_aliases_for_sort);
    }
    return 0;
}
