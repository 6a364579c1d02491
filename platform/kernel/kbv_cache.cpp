// The cache and hot-block cache drivers' model: bindings, the state word and the block list.
#include "kbv_cache.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "bv_byteorder.h"
#include "bv_hex.h"
#include "bv_store.h"
#include "kbv_conf_state.h"

namespace {

// Answers five configuration requests from a text file that is parsed afresh for each one, so no
// state stays in memory between calls. The node's table gets one handler, cache, for these
// numbers; it hands load, serve and save to kbvconf_with_store, which runs them under a mutex and
// a file lock. serve works on the parsed State, writes its answer into the caller's record in
// place and sets dirty when the file has to be rewritten.
enum : unsigned {
    NR_RESOURCE_TO_CACHE = 16,
    NR_CACHE_CONTROL = 17,
    NR_RESOURCE_TO_EMBERFIELD = 66,
    NR_EMBERFIELD_PARAMETERS = 67,
    NR_GET_EMBERFIELD_INFO = 68,
};
constexpr uint32_t kCommandOn = 1;
constexpr uint32_t kSetState = 1;
constexpr size_t kEntryLen = 48, kEntriesAt = 16;
constexpr uint32_t kMaxEntries = 512;

struct Binding {
    uint32_t resource = 0, isNew = 0;
};
struct State {
    std::map<uint32_t, Binding> cache, ember;
    std::map<uint32_t, uint32_t> efstate;
    std::map<uint32_t, std::vector<std::vector<uint8_t>>> blocks;  // in the file's order
};

// Held by kbvconf_with_store around load, serve and save, so that threads of this process take
// turns on the state file.
std::mutex g_mu;

uint32_t u32(const std::string &s) {
    return uint32_t(strtoul(s.c_str(), nullptr, 10));
}

// Without a file the State is empty. Lines of another kind or word count are skipped, and as save
// writes just what State holds, the next rewrite drops them.
State load() {
    State st;
    FILE *f = fopen(kbv_cache_file().c_str(), "re");
    if (!f) return st;
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    fclose(f);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        std::vector<std::string> w;
        for (std::string x; in >> x;) w.push_back(x);
        if ((kind == "cache" || kind == "ember") && w.size() == 3) {
            (kind == "cache" ? st.cache : st.ember)[u32(w[0])] = Binding{u32(w[1]), u32(w[2])};
        } else if (kind == "efstate" && w.size() == 2) {
            st.efstate[u32(w[0])] = u32(w[1]);
        } else if (kind == "block" && w.size() == 2) {
            std::vector<uint8_t> e(kEntryLen);
            if (bv_hex_decode(w[1], e.data(), kEntryLen)) st.blocks[u32(w[0])].push_back(e);
        }
    }
    return st;
}

int save(const State &st) {
    std::string t;
    for (auto &e : st.cache)
        t += "cache " + std::to_string(e.first) + " " + std::to_string(e.second.resource) + " " +
             std::to_string(e.second.isNew) + "\n";
    for (auto &e : st.ember)
        t += "ember " + std::to_string(e.first) + " " + std::to_string(e.second.resource) + " " +
             std::to_string(e.second.isNew) + "\n";
    for (auto &e : st.efstate) t += "efstate " + std::to_string(e.first) + " " + std::to_string(e.second) + "\n";
    for (auto &e : st.blocks)
        for (auto &b : e.second) t += "block " + std::to_string(e.first) + " " + bv_hex_encode(b.data(), kEntryLen) + "\n";
    return bv_file_replace(kbv_cache_file(), t, 0600);
}

int serve(State &st, unsigned nr, uint8_t *rec, uint32_t len, bool *dirty) {
    auto word = [&](size_t i) { return load_le32(rec + 4 * i); };
    switch (nr) {
        // Word 1, the device, is the key: {7, 3, 1} binds device 3 to 7 and is saved as "cache 3 7
        // 1" or "ember 3 7 1". Binding the device again replaces its entry.
        case NR_RESOURCE_TO_CACHE:
        case NR_RESOURCE_TO_EMBERFIELD:
            (nr == NR_RESOURCE_TO_CACHE ? st.cache : st.ember)[word(1)] = Binding{word(0), word(2)};
            *dirty = true;
            return 0;
        case NR_CACHE_CONTROL:
            store_le32(rec + 4, word(1) == kCommandOn ? 1 : 0);
            return 0;
        case NR_EMBERFIELD_PARAMETERS:
            if (word(1) & kSetState) {
                st.efstate[word(0)] = word(2);
                *dirty = true;
            }
            // Read after the store above, so a request that sets the word gets the new one back.
            store_le32(rec + 8, st.efstate.count(word(0)) ? st.efstate[word(0)] : 0);
            return 0;
        case NR_GET_EMBERFIELD_INFO: {
            const auto &list = st.blocks[word(0)];
            uint32_t cursor = word(1), room = std::min(word(2), kMaxEntries);
            // The documented 24,592 bytes give (24592 - 16) / 48 = 512 entries, so a capped room
            // fits; the test comes before the record is cleared or filled.
            if ((len - kEntriesAt) / kEntryLen < room) return -EINVAL;
            memset(rec + kEntriesAt, 0, len - kEntriesAt);
            uint32_t n = 0;
            for (; n < room && size_t(cursor) + n < list.size(); ++n)
                memcpy(rec + kEntriesAt + kEntryLen * n, list[cursor + n].data(), kEntryLen);
            store_le32(rec + 8, n);
            // With 600 entries and room 512, cursor 0 returns 512 entries and next cursor 512;
            // that call returns 88 and 0. A cursor past the end gives count 0 and next cursor 0.
            store_le32(rec + 12, size_t(cursor) + n < list.size() ? cursor + n : 0);
            return 0;
        }
    }
    return -ENOTTY;
}

int cache(unsigned nr, uint8_t *rec, uint32_t len) {
    State st;
    return kbvconf_with_store(
        kbv_cache_file(), g_mu,
        [&](bool *dirty) {
            st = load();
            return serve(st, nr, rec, len, dirty);
        },
        [&] { return save(st); });
}

}  // namespace

kbv_conf_fn kbv_cache_model(unsigned nr) {
    switch (nr) {
        case NR_RESOURCE_TO_CACHE:
        case NR_CACHE_CONTROL:
        case NR_RESOURCE_TO_EMBERFIELD:
        case NR_EMBERFIELD_PARAMETERS:
        case NR_GET_EMBERFIELD_INFO: return cache;
    }
    return nullptr;
}

std::string kbv_cache_file() {
    return kbvconf_dir() + "/cache";
}
