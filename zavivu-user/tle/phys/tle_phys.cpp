#include "tle_phys.h"

#include <map>
#include <mutex>
#include <string>

#include "zv_util.h"

std::atomic<uint8_t> gbEnableTapeCaching{0};
std::atomic<uint32_t> gbIncrementalExport{1};
std::atomic<uint32_t> guiSyncFMThres{20};
std::atomic<bool> gbLMClientRegistered{false};

int init_main() {
    gbLMClientRegistered = true;
    return 0;
}

int get_md5_hash(const void *source, size_t insize, void *hashbuf, size_t outbufsize) {
    if (outbufsize < 16 || hashbuf == nullptr) return -1;
    md5_state st;
    brevan_md5(&st, nullptr, 0);
    if (insize > 0 && source != nullptr) brevan_md5(&st, const_cast<void *>(source), insize);
    brevan_md5(&st, hashbuf, 0);
    return 0;
}

uint32_t TC_AutoRenewCacheTape(VIRTUAL_TAPE_DRIVE *, TLE_REQUEST *) {
    return tle_phys_placeholder("TC_AutoRenewCacheTape", 104);
}

namespace {

struct placeholder_state {
    std::mutex mu;
    std::map<std::string, uint32_t> status;
    std::map<std::string, int> calls;
};

placeholder_state &placeholders() {
    static placeholder_state s;
    return s;
}

}  // namespace

uint32_t tle_phys_placeholder(const char *op, uint32_t dflt) {
    placeholder_state &s = placeholders();
    std::lock_guard<std::mutex> g(s.mu);
    ++s.calls[op];
    auto it = s.status.find(op);
    return it == s.status.end() ? dflt : it->second;
}

void tle_phys_placeholder_set(const char *op, uint32_t status) {
    placeholder_state &s = placeholders();
    std::lock_guard<std::mutex> g(s.mu);
    s.status[op] = status;
}

int tle_phys_placeholder_calls(const char *op) {
    placeholder_state &s = placeholders();
    std::lock_guard<std::mutex> g(s.mu);
    auto it = s.calls.find(op);
    return it == s.calls.end() ? 0 : it->second;
}

void tle_phys_placeholder_reset() {
    placeholder_state &s = placeholders();
    std::lock_guard<std::mutex> g(s.mu);
    s.status.clear();
    s.calls.clear();
}

int AddTapeToDelayedDeleteList(uint32_t, uint32_t, uint32_t) {
    return int(tle_phys_placeholder("AddTapeToDelayedDeleteList"));
}

int RemoveTapeFromDelayedDeleteList(uint32_t) {
    return int(tle_phys_placeholder("RemoveTapeFromDelayedDeleteList"));
}

uint32_t P_UnloadTape(uint32_t, uint32_t, uint32_t) {
    return tle_phys_placeholder("P_UnloadTape");
}

uint32_t P_FreeSlot(uint32_t, int) {
    return tle_phys_placeholder("P_FreeSlot");
}

uint32_t P_FreeDrive(_DCB *hDrive) {
    return tle_phys_placeholder("P_FreeDrive", hDrive ? 0 : 103);
}

uint32_t TC_MovePhysicalTapeToIESlot(VIRTUAL_TAPE *) {
    return tle_phys_placeholder("TC_MovePhysicalTapeToIESlot");
}
