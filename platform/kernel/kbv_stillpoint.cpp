// The snapshot driver's model: Stillpoint lists, Stillglass views and minor mappings in one store.
#include "kbv_stillpoint.h"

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

// Numbers 58 and 60 to 62 are not modelled; kbv_stillpoint_model leaves them out as well.
enum : unsigned {
    NR_RESOURCE_TO_STILLPOINT = 46,
    NR_GET_USAGE = 47,
    NR_SET_SETTINGS = 48,
    NR_CREATE = 49,
    NR_ENUMERATE = 50,
    NR_DELETE = 51,
    NR_MAP = 52,
    NR_EXTENT = 53,
    NR_CREATE_GLASS = 54,
    NR_DELETE_GLASS = 55,
    NR_LOCK = 56,
    NR_UPDATE = 57,
    NR_RAW_MAP = 59,
    NR_STILLPOINT_TO_RESOURCE = 63,
};
constexpr size_t kMaxStillpoints = 256;
constexpr unsigned kMaxMinor = 255;
// Two words set by the request or the listing, then 76 bytes filled by put_point. A full listing
// of 256 records takes 256 x 84 = 21504 bytes.
constexpr size_t kEnumRecord = 84;
constexpr size_t kTextLen = 32, kGuidLen = 16;
constexpr int kUpdatePriority = 1, kUpdateRollback = 4;
// These are bits of Point::locks, not the lock kinds of the request: kind 0 is bit value 1 and
// kind 1 is bit value 2.
constexpr unsigned kLockNormal = 1, kLockRollback = 2;

// Request 46 sets resource and setup, request 48 the other fields. Either may come first, as both
// create the entry when it is missing.
struct Source {
    uint32_t resource = 0, setup = 0, f1 = 0, f2 = 0, f3 = 0, reset = 0;
    int64_t value = 0;
};
// No request here changes usage, v16 or v80: they start at 0 and only travel between the state
// file and the enumeration records.
struct Point {
    uint32_t ts = 0, usage = 0, v16 = 0, glass = 0, priority = 0, rollback = 0, v80 = 0, locks = 0;
    uint8_t guid[kGuidLen] = {};
    uint8_t text[kTextLen] = {};
};
// Points may exist for a source that has no entry in sources, since creating one does not ask for
// it. Within a source the time stamps are unique.
struct State {
    std::map<uint32_t, Source> sources;
    std::map<uint32_t, std::vector<Point>> points;                 // by source, oldest first
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> spmaps;      // minor -> {source, time stamp}
    std::map<uint32_t, uint32_t> rawmaps;                          // minor -> vid
};

std::mutex g_mu;  // the file lock orders processes; this orders the threads of one

// Text that is not a number reads as 0 and is not reported.
uint32_t u32(const std::string &s) {
    return uint32_t(strtoul(s.c_str(), nullptr, 10));
}

State load() {
    State st;
    FILE *f = fopen(kbv_stillpoint_file().c_str(), "re");
    // No file yet means an empty state, not an error.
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
        // The words after the kind must match the expected count exactly. A line that fits no case
        // is dropped, and so is gone after the next save, which writes only what was loaded.
        std::vector<std::string> w;
        for (std::string x; in >> x;) w.push_back(x);
        if (kind == "source" && w.size() == 8) {
            // The file has the value before the reset word while the struct has them the other way
            // round, hence w[7] ahead of w[6].
            Source s{u32(w[1]), u32(w[2]), u32(w[3]), u32(w[4]), u32(w[5]), u32(w[7]),
                     int64_t(strtoll(w[6].c_str(), nullptr, 10))};
            st.sources[u32(w[0])] = s;
        } else if (kind == "sp" && w.size() == 11) {
            Point p;
            p.ts = u32(w[1]);
            p.usage = u32(w[2]);
            p.v16 = u32(w[3]);
            p.glass = u32(w[4]);
            p.priority = u32(w[6]);
            p.rollback = u32(w[7]);
            p.v80 = u32(w[9]);
            p.locks = u32(w[10]);
            if (!bv_hex_decode(w[5], p.guid, kGuidLen) || !bv_hex_decode(w[8], p.text, kTextLen)) continue;
            st.points[u32(w[0])].push_back(p);
        } else if (kind == "spmap" && w.size() == 3) {
            st.spmaps[u32(w[0])] = {u32(w[1]), u32(w[2])};
        } else if (kind == "rawmap" && w.size() == 2) {
            st.rawmaps[u32(w[0])] = u32(w[1]);
        }
    }
    // The ordered insert and the search for the next time stamp both rely on ascending order, so
    // it is restored whatever order the file had.
    for (auto &e : st.points)
        std::sort(e.second.begin(), e.second.end(), [](const Point &a, const Point &b) { return a.ts < b.ts; });
    return st;
}

// The order of words must match the indexes in load. GUIDs and texts are written as fixed-length
// hex, so a space or zero byte in a text cannot change the word count of its line.
int save(const State &st) {
    std::string t;
    for (auto &e : st.sources) {
        const Source &s = e.second;
        t += "source " + std::to_string(e.first) + " " + std::to_string(s.resource) + " " +
             std::to_string(s.setup) + " " + std::to_string(s.f1) + " " + std::to_string(s.f2) + " " +
             std::to_string(s.f3) + " " + std::to_string(s.value) + " " + std::to_string(s.reset) + "\n";
    }
    for (auto &e : st.points)
        for (const Point &p : e.second)
            t += "sp " + std::to_string(e.first) + " " + std::to_string(p.ts) + " " + std::to_string(p.usage) +
                 " " + std::to_string(p.v16) + " " + std::to_string(p.glass) + " " +
                 bv_hex_encode(p.guid, kGuidLen) + " " + std::to_string(p.priority) + " " +
                 std::to_string(p.rollback) + " " + bv_hex_encode(p.text, kTextLen) + " " +
                 std::to_string(p.v80) + " " + std::to_string(p.locks) + "\n";
    for (auto &e : st.spmaps)
        t += "spmap " + std::to_string(e.first) + " " + std::to_string(e.second.first) + " " +
             std::to_string(e.second.second) + "\n";
    for (auto &e : st.rawmaps) t += "rawmap " + std::to_string(e.first) + " " + std::to_string(e.second) + "\n";
    return bv_file_replace(kbv_stillpoint_file(), t, 0600);
}

// The pointer is good only until the source's list is next changed.
Point *find(State &st, uint32_t vid, uint32_t ts) {
    auto it = st.points.find(vid);
    if (it == st.points.end()) return nullptr;
    for (Point &p : it->second)
        if (p.ts == ts) return &p;
    return nullptr;
}

// Fields 8 to 84 of an enumeration record.
void put_point(uint8_t *r, const Point *p) {
    // The first two words are left to the caller. Without a point the rest stays zero, and the
    // zero time stamp marks the end of the list.
    memset(r + 8, 0, kEnumRecord - 8);
    if (!p) return;
    store_le32(r + 8, p->ts);
    store_le32(r + 12, p->usage);
    store_le32(r + 16, p->v16);
    store_le32(r + 20, p->glass);
    store_le32(r + 24, p->priority);
    store_le32(r + 28, p->rollback);
    memcpy(r + 32, p->text, kTextLen);
    memcpy(r + 64, p->guid, kGuidLen);
    store_le32(r + 80, p->v80);
}

// Carries out one request on the loaded state, with rec as both input and output. rec must hold
// every word its request reads. Each refusal returns before st is changed, and dirty is set only
// by cases that altered st.
int serve(State &st, unsigned nr, uint8_t *rec, uint32_t len, bool *dirty) {
    // Read up front because some cases overwrite rec with their answer.
    uint32_t w0 = load_le32(rec);
    auto word = [&](size_t i) { return load_le32(rec + 4 * i); };
    switch (nr) {
        case NR_RESOURCE_TO_STILLPOINT: {
            Source &s = st.sources[word(1)];
            s.resource = w0;
            s.setup = word(2);
            *dirty = true;
            return 0;
        }
        case NR_STILLPOINT_TO_RESOURCE:
            // Sources are keyed by their own vid, so finding a resource takes a full walk, and
            // more than one source may match. Their points and minor mappings go with them; raw
            // maps are independent and stay.
            for (auto it = st.sources.begin(); it != st.sources.end();) {
                if (it->second.resource != w0) {
                    ++it;
                    continue;
                }
                uint32_t src = it->first;
                st.points.erase(src);
                for (auto m = st.spmaps.begin(); m != st.spmaps.end();)
                    m = m->second.first == src ? st.spmaps.erase(m) : std::next(m);
                it = st.sources.erase(it);
                *dirty = true;
            }
            return 0;
        case NR_GET_USAGE: {
            auto it = st.points.find(w0);
            // Word 0 keeps the source; everything after it is answer.
            memset(rec + 4, 0, len - 4);
            store_le32(rec + 4, it == st.points.end() ? 0 : uint32_t(it->second.size()));
            return 0;
        }
        case NR_SET_SETTINGS: {
            Source &s = st.sources[w0];
            s.f1 = word(1);
            s.f2 = word(2);
            s.f3 = word(3);
            // Low word first: words 1 and 2 give 1 + 2 x 2^32 = 8589934593. The cast must precede
            // the shift, as a 32-bit value cannot be shifted by 32.
            s.value = int64_t(uint64_t(word(4)) | uint64_t(word(5)) << 32);
            s.reset = word(6);
            *dirty = true;
            return 0;
        }
        case NR_CREATE: {
            uint32_t ts = word(1);
            // Checked before the limit, so a repeated time stamp answers EEXIST even when the
            // source is full.
            if (find(st, w0, ts)) return -EEXIST;
            std::vector<Point> &v = st.points[w0];
            if (v.size() >= kMaxStillpoints) return -ENOSPC;
            Point p;
            p.ts = ts;
            memcpy(p.text, rec + 8, kTextLen);
            // Inserts in place to keep the list ascending: 200 added to 100 and 300 lands between
            // them.
            v.insert(std::upper_bound(v.begin(), v.end(), ts, [](uint32_t t, const Point &q) { return t < q.ts; }),
                     p);
            *dirty = true;
            return 0;
        }
        case NR_ENUMERATE: {
            auto it = st.points.find(w0);
            static const std::vector<Point> kNone;
            const std::vector<Point> &v = it == st.points.end() ? kNone : it->second;
            // The record length alone chooses between stepping through the list and listing it in
            // one go.
            if (len == kEnumRecord) {
                // The caller steps by passing back the last time stamp it got: with points 100 and
                // 200, 0 finds 100, 100 finds 200, and 200 finds the end.
                uint32_t after = word(1);
                const Point *found = nullptr;
                for (const Point &p : v)
                    if (p.ts > after) {
                        found = &p;
                        break;
                    }
                put_point(rec, found);
                return 0;
            }
            memset(rec, 0, len);
            uint32_t prev = 0;
            // Only whole records are written, so a shorter buffer cuts the listing instead of
            // being overrun.
            for (size_t i = 0; i < v.size() && (i + 1) * kEnumRecord <= len; ++i) {
                uint8_t *r = rec + i * kEnumRecord;
                store_le32(r, w0);
                // The same word a single-step request would have carried to reach this record: 0
                // for the first, then the stamp before it.
                store_le32(r + 4, prev);
                put_point(r, &v[i]);
                prev = v[i].ts;
            }
            return 0;
        }
        case NR_DELETE: {
            uint32_t newest = word(1), after = word(2);
            auto it = st.points.find(w0);
            if (it == st.points.end()) return 0;
            // With points 100, 200 and 300, newest 200 and after 100 select only 200.
            auto doomed = [&](const Point &p) { return p.ts > after && p.ts <= newest; };
            // All selected points are checked before the first is removed, so a lock on one leaves
            // the whole range untouched.
            for (const Point &p : it->second)
                if (doomed(p) && p.locks) return -EBUSY;
            auto &v = it->second;
            size_t before = v.size();
            v.erase(std::remove_if(v.begin(), v.end(), doomed), v.end());
            if (v.size() != before) *dirty = true;
            // Comes last because it destroys the vector that v refers to.
            if (v.empty()) st.points.erase(it);
            return 0;
        }
        case NR_MAP: {
            uint32_t map = word(1), minor = word(2);
            if (minor > kMaxMinor) return -EINVAL;
            // Unlike the raw map below, mapping a used minor points it elsewhere and unmapping a
            // free one succeeds. The source and time stamp are stored without being looked up.
            if (map)
                st.spmaps[minor] = {w0, word(3)};
            else
                st.spmaps.erase(minor);
            *dirty = true;
            return 0;
        }
        case NR_EXTENT:
            store_le32(rec + 4, 0);
            store_le32(rec + 8, 0);
            return 0;
        case NR_CREATE_GLASS:
        case NR_DELETE_GLASS: {
            Point *p = find(st, w0, word(1));
            if (!p) return -ENOENT;
            // Both requests share this path; clearing a view that was not set succeeds too.
            p->glass = nr == NR_CREATE_GLASS;
            if (p->glass)
                memcpy(p->guid, rec + 8, kGuidLen);
            else
                memset(p->guid, 0, kGuidLen);
            *dirty = true;
            return 0;
        }
        case NR_LOCK: {
            uint32_t lock = word(1), kind = word(2);
            if (kind > 1) return -EINVAL;
            Point *p = find(st, w0, word(3));
            if (!p) return -ENOENT;
            // Locks are flags, not counts: setting one twice still takes a single unlock. From 3
            // (both held), releasing the normal lock leaves 2, and the point still cannot be
            // deleted.
            uint32_t bit = kind == 0 ? kLockNormal : kLockRollback;
            p->locks = lock ? (p->locks | bit) : (p->locks & ~bit);
            *dirty = true;
            return 0;
        }
        case NR_UPDATE: {
            int kind = int(word(2));
            if (kind != kUpdatePriority && kind != kUpdateRollback) return -EINVAL;
            Point *p = find(st, w0, word(1));
            if (!p) return -ENOENT;
            // Each kind has its own word in the record: the priority is word 3, the rollback value
            // word 4.
            if (kind == kUpdatePriority)
                p->priority = word(3);
            else
                p->rollback = word(4);
            *dirty = true;
            return 0;
        }
        case NR_RAW_MAP: {
            // Here the map flag is word 0 and the device word 1, the reverse of request 52.
            uint32_t map = w0, vid = word(1), minor = word(2);
            if (minor > kMaxMinor) return -EINVAL;
            bool mapped = st.rawmaps.count(minor) != 0;
            if (map && mapped) return -EEXIST;
            if (!map && !mapped) return -ENOENT;
            if (map)
                st.rawmaps[minor] = vid;
            else
                st.rawmaps.erase(minor);
            *dirty = true;
            return 0;
        }
    }
    return -ENOTTY;
}

int stillpoint(unsigned nr, uint8_t *rec, uint32_t len) {
    // Declared outside the two functions so that the save writes the state the request changed. It
    // is loaded anew for each request, which is how changes by other processes are seen.
    State st;
    return kbvconf_with_store(
        kbv_stillpoint_file(), g_mu,
        [&](bool *dirty) {
            st = load();
            return serve(st, nr, rec, len, dirty);
        },
        [&] { return save(st); });
}

}  // namespace

kbv_conf_fn kbv_stillpoint_model(unsigned nr) {
    if ((nr >= NR_RESOURCE_TO_STILLPOINT && nr <= NR_UPDATE) || nr == NR_RAW_MAP || nr == NR_STILLPOINT_TO_RESOURCE)
        return stillpoint;
    return nullptr;
}

std::string kbv_stillpoint_file() {
    return kbvconf_dir() + "/stillpoint";
}
