// Rule lines of the recording core and its emulation model.
#include "fake_rules.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bv_clock.h"
#include "bv_hex.h"
#include "bv_journal.h"
#include "bvntrace.h"

namespace {

// Accepts a word only if all of it is a decimal number within lo..hi, both ends included; *out is
// left alone on failure, so callers may share one variable.
bool parse_int(const std::string &s, long long lo, long long hi, long long *out) {
    if (s.empty()) return false;
    char *end = nullptr;
    // strtoll sets errno on overflow but never clears it, so a stale value would refuse a good
    // number.
    errno = 0;
    long long v = strtoll(s.c_str(), &end, 10);
    if (errno || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool parse_hex(const std::string &h, std::vector<uint8_t> *out) {
    out->assign(h.size() / 2, 0);
    return !h.empty() && bv_hex_decode(h, out->data(), out->size());
}

}  // namespace

// Splits the line into words and walks them with one index, each action consuming its own
// arguments. "tle 26: bytes 0a0b at 4 0" becomes tle, 26, bytes, 0a0b, at, 4, 0: two bytes at
// offset 4, result 0. Repeated "bytes" add up, while a repeated result, delay or status replaces
// the earlier one. On failure *r may be partly filled and must be dropped.
bool fake_rule_parse(std::string text, fake_rule *r, std::string *why) {
    why->clear();
    size_t colon = text.find(':');
    // Only the first colon becomes a space, so "tle 26:0" splits as "tle 26: 0" does.
    if (colon != std::string::npos) text[colon] = ' ';
    std::istringstream in(text);
    std::vector<std::string> t;
    for (std::string w; in >> w;) t.push_back(w);
    // Returns with *why still empty, which is how callers tell a comment or blank line from a
    // malformed rule.
    if (t.empty() || t[0][0] == '#') return false;
    long long v = 0;
    if ((t[0] != "code" && t[0] != "tle") || colon == std::string::npos)
        return *why = "a rule begins with \"code N:\" or \"tle N:\"", false;
    r->tle = t[0] == "tle";
    if (t.size() < 2 || !parse_int(t[1], r->tle ? 0 : 1, r->tle ? 255 : INT32_MAX, &v))
        return *why = "bad command number", false;
    r->code = int(v);
    if (t.size() == 2) return *why = "a rule needs an action", false;
    for (size_t i = 2; i < t.size(); ++i) {
        if (t[i] == "bytes") {
            fake_rule_bytes b;
            if (i + 1 >= t.size() || !parse_hex(t[++i], &b.data))
                return *why = "bytes needs hex, two digits a byte", false;
            // Here i stands on the hex word; "at" is looked for ahead of it, and without it the
            // bytes go to offset 0.
            if (i + 1 < t.size() && t[i + 1] == "at") {
                if (i + 2 >= t.size() || !parse_int(t[i + 2], 0, 1 << 26, &v))
                    return *why = "bad offset", false;
                b.at = size_t(v);
                i += 2;
            }
            r->bytes.push_back(std::move(b));
        } else if (t[i] == "delay") {
            if (i + 1 >= t.size() || !parse_int(t[i + 1], 0, 3600000, &v)) return *why = "bad delay", false;
            r->delay_ms = uint64_t(v);
            ++i;
        } else if (t[i] == "status") {
            if (i + 1 >= t.size() || !parse_int(t[i + 1], 0, UINT32_MAX, &v))
                return *why = "bad status", false;
            r->has_status = true;
            r->status = uint32_t(v);
            ++i;
        } else if (t[i] == "list") {
            if (i + 1 < t.size() && t[i + 1] == "-") {
                // Cannot clash with a parsed offset, since those stop at 65536.
                r->count_at = SIZE_MAX;  // the record has no count field
            } else {
                if (i + 1 >= t.size() || !parse_int(t[i + 1], 0, 1 << 16, &v))
                    return *why = "bad count offset", false;
                r->count_at = size_t(v);
            }
            r->has_list = true;
            ++i;
            // The entries: one word of comma-separated hex, or "-" for none.
            if (i + 1 >= t.size()) return *why = "list needs its entries (hex,hex... or -)", false;
            const std::string words = t[++i];
            // "-" leaves entries empty but has_list set, so the rule still answers with an array,
            // and with a count of 0 where there is a count field.
            if (words != "-") {
                std::istringstream ws(words);
                for (std::string w; std::getline(ws, w, ',');) {
                    std::vector<uint8_t> e;
                    if (!parse_hex(w, &e)) return *why = "list entries are hex, two digits a byte", false;
                    r->entries.push_back(std::move(e));
                }
            }
        } else if (parse_int(t[i], INT32_MIN, INT32_MAX, &v)) {
            r->result = int(v);
        } else {
            return *why = "unknown action '" + t[i] + "'", false;
        }
    }
    return true;
}

std::vector<fake_rule> fake_rules_read(const std::string &path) {
    std::vector<fake_rule> out;
    std::string why;
    // A refusal without a reason yields no rules and no trace line.
    if (!bv_private_file_ok(path, &why)) {
        if (!why.empty()) tlog_msg(0, "fake-core: rules file %s ignored: %s", path.c_str(), why.c_str());
        return out;
    }
    std::ifstream f(path);
    int no = 0;
    for (std::string line; std::getline(f, line);) {
        fake_rule r;
        // Counts blank and comment lines too, so the traced number matches the line in the file.
        ++no;
        if (fake_rule_parse(line, &r, &why))
            out.push_back(std::move(r));
        else if (!why.empty())
            tlog_msg(0, "fake-core: %s:%d: %s (line ignored)", path.c_str(), no, why.c_str());
    }
    return out;
}

// Writes in a fixed order: bytes, status, count, then the list pointer. Where they overlap the
// later one wins, so a "bytes" action covering the list field does not replace the pointer.
void fake_rule_apply(const fake_rule &r, uint8_t *rec, size_t len, const corelink_rec *desc) {
    if (r.delay_ms) bv_sleep_ms(r.delay_ms);
    const char *kind = r.tle ? "tle" : "code";
    // A list answered by the handler (its own array, or the pair {caller's buffer, array} of a window
    // the caller offers). The room offered is taken before the bytes change the record: a field that
    // counts nothing of its own is read back whole.
    const corelink_field *list = nullptr;
    // Without a break, the last list field of the entry is the one used.
    if (desc)
        for (const corelink_field &f : desc->fields)
            if (f.kind == CL_LIST || f.kind == CL_LIST_PAIR) list = &f;
    const int64_t offered = list && list->room && r.has_list ? list->room(rec) : 0;
    for (const fake_rule_bytes &b : r.bytes) {
        // Testing the offset first keeps len - b.at from wrapping below zero. For a 16-byte
        // record, 8 bytes at 12 are cut to 4, and at 16 or beyond nothing is written.
        size_t n = b.at >= len ? 0 : std::min(b.data.size(), len - b.at);
        if (n < b.data.size())
            tlog_msg(0, "fake-core: %s %d: %zu bytes at %zu cut to the record's %zu", kind, r.code,
                     b.data.size(), b.at, len);
        if (n) memcpy(rec + b.at, b.data.data(), n);
    }
    // Follows the bytes action, so the status overrides bytes aimed at the last four; a record
    // shorter than four bytes gets none.
    if (r.has_status && len >= 4) memcpy(rec + len - 4, &r.status, 4);
    if (!r.has_list) return;
    if (r.result != 0) {  // the library takes a list back only after 0: it would never be freed
        tlog_msg(0, "fake-core: %s %d: a list is answered only with result 0", kind, r.code);
        return;
    }
    bool counted = r.count_at != SIZE_MAX;
    // counted is tested first because SIZE_MAX + 4 would wrap to a small number and say nothing
    // about the record.
    if (!list || (counted && r.count_at + 4 > len)) {
        tlog_msg(0, "fake-core: %s %d: the record has no list field or count at %zu", kind, r.code,
                 r.count_at);
        return;
    }
    int32_t n = int32_t(r.entries.size());
    // Must come before room is worked out, as list->count and list->room read the record as it now
    // stands.
    if (counted) memcpy(rec + r.count_at, &n, 4);
    // Room for whatever the library will read back: the entries, the room offered and the count.
    int64_t room = std::max<int64_t>(
        {int64_t(n), offered, list->room ? list->room(rec) : 0, list->count ? list->count(rec) : 0, 1});
    // The record's own fields may hold huge numbers after a bytes action, so the table's maximum
    // caps them, though never below the entries or the room offered. With max 64, 2 entries, 100
    // offered and a field saying 5000, room is 100.
    if (list->max > 0) room = std::min(room, std::max<int64_t>({list->max, n, offered}));
    // Zeroed memory pads short entries and leaves the slots beyond the last entry as zeros; longer
    // entries are cut to elem_size below. The minimum of 1 gives even an empty list an element of
    // room.
    auto *arr = static_cast<uint8_t *>(calloc(size_t(room), list->elem_size));
    if (!arr) return;
    for (size_t i = 0; i < r.entries.size(); ++i)
        memcpy(arr + i * list->elem_size, r.entries[i].data(),
               std::min(r.entries[i].size(), list->elem_size));
    void *answer = arr;  // freed by the library after the answer, and the pair with it
    if (list->kind == CL_LIST_PAIR) {
        auto **pair = static_cast<void **>(malloc(2 * sizeof(void *)));
        if (!pair) {
            // Nothing refers to the array yet, so it is freed here, and the record's list field
            // keeps what it held.
            free(arr);
            return;
        }
        // The caller's buffer slot stays null; the entries are in the second slot alone.
        pair[0] = nullptr;
        pair[1] = arr;
        answer = pair;
    }
    // Copies the pointer itself, not what it points to, and needs no alignment of the field within
    // the record.
    memcpy(rec + list->offset, &answer, sizeof answer);
}
