// The server information block of the stored configuration: version, system, processors, memory and
// interfaces from the host's facts, the two items of the tape library emulation carried over, and
// (on a rescan) the user's own items kept.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostfacts.h"
#include "qlnxml.h"
#include "qxutil.h"
#include "xml_util.h"
#include "xml_util_internal.h"

#ifndef BV_PROJECT_VERSION
#error "BV_PROJECT_VERSION comes from the build"
#endif

namespace {

// Rebuilds the information block of a stored configuration from host facts and decides which old
// items survive. The public functions detach the old block first, because build overwrites the
// item array without freeing it, and release the old one afterwards. build copies the two carried
// items by value, while a rescan through tsl_update_tsl_info also moves the user's own items
// across and counts what changed. updateBridgeInfo keeps the carried items alone and then
// refreshes the blkscsi adapter texts. A failed build leaves a partial block that the
// configuration owns.
constexpr int ITEM_STEP = 32;
constexpr int CPU_ROOM = 1024;
constexpr unsigned long long MEGABYTE = 1048576ULL;
constexpr const char *BUILD = "1382";
constexpr const char *VERSION_SUFFIX = "";
constexpr const char *CARRIED[] = {"VTL Assign VLib", "VTL Auto Steps"};
constexpr const char *BUILT_IN[] = {"Server Version", "O.S. Version", "Kernel Version", "Processor",
                                    "Memory",         "Swap",         "Network Interface"};

bool is_built_in(const char *name) {
    for (const char *b : BUILT_IN)
        if (name && strcmp(name, b) == 0) return true;
    return false;
}

// Returns the first item of that name. Names such as Processor can repeat, so later ones are not
// reachable through this look-up.
const InfoItem *find_item(const TesselInfo &block, const char *name) {
    for (int k = 0; k < block.itemCount; ++k)
        if (block.items[k] && block.items[k]->name && strcmp(block.items[k]->name, name) == 0) return block.items[k];
    return nullptr;
}

// On success the block owns the item; on failure the count is unchanged and the item still belongs
// to the caller. The step is the one build used for the first allocation.
bool append(TesselInfo &block, InfoItem *item) {
    void **grown = reallocPtrArray(reinterpret_cast<void **>(block.items), block.itemCount, ITEM_STEP);
    if (grown == nullptr) return false;
    block.items = reinterpret_cast<InfoItem **>(grown);
    block.items[block.itemCount++] = item;
    return true;
}

bool add(TesselInfo &block, const char *name, const std::string &value) {
    auto *item = static_cast<InfoItem *>(calloc(1, sizeof(InfoItem)));
    // The chain stops at the first failure. Because calloc cleared the record, strings not yet
    // copied are null when emptyInfoItem runs below.
    if (item && (item->name = strdup(name)) && (item->value = strdup(value.c_str())) && append(block, item))
        return true;
    if (item) emptyInfoItem(item);
    free(item);
    return false;
}

std::string setting(const char *name, const char *dflt) {
    char value[256];
    XMLGetEnv(name, value, dflt, sizeof value);
    return value;
}

template <class... A>
std::string format(const char *fmt, A... args) {
    // The first pass measures and the second writes, so no length limit is needed. An encoding
    // error gives a negative length and ends as an empty string. Arguments go through C varargs,
    // so pass c_str() and not a std::string.
    const int n = snprintf(nullptr, 0, fmt, args...);
    std::string text(size_t(n > 0 ? n : 0), '\0');
    snprintf(text.data(), text.size() + 1, fmt, args...);
    return text;
}

// Builds a fresh block into the configuration from the host's facts, the "VTL" items copied from
// carry (which is left alone). false when memory runs out (the block is left partly built).
bool build(Tessel *tessel, const TesselInfo &carry) {
    std::vector<std::pair<const char *, std::string>> kept;
    // A carried item without a value comes back with an empty one, and one that is absent from the
    // old block is not created.
    for (const char *name : CARRIED)
        if (const InfoItem *i = find_item(carry, name)) kept.emplace_back(name, i->value ? i->value : "");
    TesselInfo &block = tessel->tesselInfo;
    block.itemCount = 0;
    block.items = reinterpret_cast<InfoItem **>(allocPtrArray(ITEM_STEP));
    if (block.items == nullptr) return false;

    const std::string version = format("%s %s %s %s (Build %s)%s", setting("BVCOMPSHORT", "Quelanix").c_str(),
                                       setting("BVPRODSHORT", "Brevan").c_str(), "Server", BV_PROJECT_VERSION,
                                       BUILD, VERSION_SUFFIX);
    if (!add(block, "Server Version", version)) return false;
    const bool hidden = setting("BVCOMP", "Quelanix").find("Ostrin") != std::string::npos;
    char os[256] = "";
    // A host fact that cannot be read or is empty just leaves its item out; false is returned when
    // an item cannot be stored.
    if (!hidden && get_os_version(os) == 0 && os[0] && !add(block, "O.S. Version", os)) return false;
    struct utsname u {};
    if (!hidden && get_kernel_version(&u) == 0 &&
        !add(block, "Kernel Version", format("%s %s %s %s", u.sysname, u.release, u.version, u.machine)))
        return false;
    std::vector<CpuInfo> cpus(CPU_ROOM);
    const int n = get_cpu_info(cpus.data(), CPU_ROOM);
    // One item is added per processor, all under the same name; a zero or negative result adds
    // none.
    for (int k = 0; k < n; ++k)
        if (!add(block, "Processor", format("%s %s MHz", cpus[size_t(k)].modelName, cpus[size_t(k)].mhz)))
            return false;
    for (const auto &[name, value] : kept)
        if (!add(block, name, value)) return false;
    uint64_t mem = 0, swap = 0;
    // The division drops the remainder: 2097152 kB of memory is 2147483648 bytes and gives 2048
    // MB, and 1024 kB of swap gives 1 MB.
    if (get_mem_info_from_proc(&mem, &swap) == 0 &&
        (!add(block, "Memory", format("%llu MB", (unsigned long long)(mem / MEGABYTE))) ||
         !add(block, "Swap", format("%llu MB", (unsigned long long)(swap / MEGABYTE)))))
        return false;
    InterfaceInfo ifs[MAX_INTERFACE_INFO];
    const int m = get_interface_info(ifs);
    for (int k = 0; k < m; ++k)
        if (!add(block, "Network Interface", format("%s - mtu %d  inet %s  mac %s", ifs[k].name, ifs[k].mtu,
                                                    ifs[k].ipAddress, ifs[k].macAddress)))
            return false;
    return true;
}

int no_memory() {
    XMLU_TRACE(0, "cannot malloc\n");
    xmlu_event('E', EV_NO_MEMORY, "cannot malloc");
    return -1;
}

}  // namespace

// The old block stays alive until build has copied the carried items out of it, and is then freed
// whether or not the build succeeded.
int tsl_set_tsl_info(Tessel *tessel) {
    if (tessel == nullptr) return -1;
    TesselInfo old = tessel->tesselInfo;  // callers detach it; a block left in place is freed here
    tessel->tesselInfo = TesselInfo{};
    const bool ok = build(tessel, old);
    emptyTesselInfo(&old);
    return ok ? 0 : no_memory();
}

// Returns the number of new or changed items, or -1. The block is detached before tsl_set_tsl_info
// runs, so that call finds nothing to carry; the carried items move over below with the user's,
// keeping even a missing value as it was.
int tsl_update_tsl_info(Tessel *tessel) {
    if (tessel == nullptr) return -1;
    TesselInfo old = tessel->tesselInfo;
    tessel->tesselInfo = TesselInfo{};
    if (tsl_set_tsl_info(tessel) != 0) {
        XMLU_TRACE(0, "cannot set xml bridge information\n");
        emptyTesselInfo(&old);
        return -1;
    }
    TesselInfo &now = tessel->tesselInfo;
    int changed = 0;
    for (int k = 0; k < now.itemCount; ++k) {
        // Each new item is compared with the first old one of its name. With two unchanged but
        // different interfaces, the second is compared with the first and counts as a change.
        // Items that vanished are not counted.
        const InfoItem *was = find_item(old, now.items[k]->name);
        if (was == nullptr || strcmp(was->value ? was->value : "", now.items[k]->value ? now.items[k]->value : "") != 0)
            ++changed;
    }
    for (int k = 0; k < old.itemCount; ++k) {
        InfoItem *item = old.items[k];
        // Built-in items were just rebuilt, so old ones are dropped here. An item without a name
        // is not built in and is kept.
        if (item == nullptr || is_built_in(item->name)) continue;
        if (!append(now, item)) {
            emptyTesselInfo(&old);
            return no_memory();
        }
        old.items[k] = nullptr;  // moved
    }
    emptyTesselInfo(&old);
    return changed;
}

// Unlike the rescan, this drops the user's items and reports no count, just 0 or -1.
int updateBridgeInfo(Tessel *tessel) {
    if (tessel == nullptr) return -1;
    auto *holder = static_cast<TesselInfo *>(malloc(sizeof(TesselInfo)));
    if (holder == nullptr) {
        XMLU_TRACE(0, "cannot allocate memory");
        return -1;
    }
    *holder = tessel->tesselInfo;
    tessel->tesselInfo = TesselInfo{};
    const bool ok = build(tessel, *holder);
    emptyTesselInfo(holder);  // user items go with it
    free(holder);
    if (!ok) {
        no_memory();
        XMLU_TRACE(0, "cannot set bridge info.");
        return -1;
    }
    XMLU_TRACE(3, "updating bridge info succeeded");
    // The number of refreshed adapters is only traced; it does not alter the result.
    if (blkscsi_check(tessel) > 0) XMLU_TRACE(3, "blkscsi adapter info changed");
    return 0;
}
