/*
 * Turns the bridge's configuration text into sgb_entry records, plus an error line for each
 * refused item. sgb_parse cuts the text at ";" and hands each non-empty item to parse_entry, which
 * settles the target first and then checks the options against that kind of target. A refused item
 * costs only itself, and the rest are still read. Nothing is kept between calls or looked up on
 * disk.
 */
#include "sgb_conf.h"

#include <cstdlib>

namespace {

// Takes decimal digits alone, so a sign, a blank or an empty text is refused. Ten characters are
// enough for 4294967295 and keep strtol within a 64-bit long. *v is already written when a value
// above max is refused.
bool number(const std::string &s, long max, long *v) {
    if (s.empty() || s.size() > 10) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    *v = strtol(s.c_str(), nullptr, 10);
    return *v <= max;
}

bool parse_iscsi(const std::string &t, sgb_entry *e) {
    const std::string scheme = "iscsi://";
    if (t.compare(0, scheme.size(), scheme) != 0) return false;
    std::string rest = t.substr(scheme.size());
    // The first and the last slash bound the IQN: "h:3260/iqn.a:b/5" gives the portal "h:3260",
    // the IQN "iqn.a:b" and LUN 5. With a single slash both searches meet, and the target is
    // refused.
    size_t a = rest.find('/'), b = rest.rfind('/');
    if (a == std::string::npos || a == b) return false;
    e->portal = rest.substr(0, a);
    e->iqn = rest.substr(a + 1, b - a - 1);
    long lun;
    size_t colon = e->portal.rfind(':');
    long port;
    if (colon == std::string::npos || colon == 0 || !number(e->portal.substr(colon + 1), 65535, &port) ||
        port == 0)
        return false;
    if (e->iqn.empty() || !number(rest.substr(b + 1), 16383, &lun)) return false;
    e->lun = int(lun);
    e->iscsi = true;
    return true;
}

// One entry; an empty string when it is sound, else why not.
std::string parse_entry(const std::string &text, const std::string &cwd, sgb_entry *e) {
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return "no PATH=TARGET";
    e->path = sgb_normalize(cwd, text.substr(0, eq));
    std::string rhs = text.substr(eq + 1);
    if (rhs.compare(0, 3, "st:") == 0) {
        e->st = true;
        rhs = rhs.substr(3);
    }
    // sgb_split returns at least one piece even for an empty text, so parts[0] exists.
    std::vector<std::string> parts = sgb_split(rhs, ',');
    const std::string &target = parts[0];
    long v;
    if (target.compare(0, 5, "node:") == 0) {
        e->node_path = target.substr(5);
        if (e->node_path.size() < 2 || e->node_path[0] != '/' || e->node_path.find("..") != std::string::npos)
            return "target is not node:/ABSOLUTE/PATH";
        e->node = true;
    } else if (target.compare(0, 8, "iscsi://") == 0) {
        if (!parse_iscsi(target, e)) return "target is not iscsi://HOST:PORT/IQN/LUN";
    } else if (number(target, 0xFFFFFFFFL, &v)) {
        e->vid = uint32_t(v);
    } else {
        return "target is neither a VID, iscsi://HOST:PORT/IQN/LUN nor node:PATH";
    }
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string &o = parts[i];
        size_t k = o.find('=');
        std::string name = o.substr(0, k), val = k == std::string::npos ? "" : o.substr(k + 1);
        bool has_val = k != std::string::npos;
        if (name == "rewind" && !has_val && e->st) {
            e->st_rewind = true;
        } else if (e->node) {
            // "rewind" was tested just before, so it is the one option a node: target can take,
            // and then only after "st:".
            return "option \"" + o + "\" is not known for this target";
        } else if (name == "ro" && !has_val && !e->iscsi) {
            e->ro = true;
        } else if (name == "client" && has_val && !e->iscsi && number(val, 0x7FFFFFFF, &v)) {
            e->client = int(v);
        } else if (name == "initiator" && has_val && e->iscsi && !val.empty()) {
            e->initiator = val;
        } else if ((name == "host" || name == "channel" || name == "id" || name == "lun") && has_val &&
                   number(val, 255, &v)) {
            (name == "host"      ? e->host
             : name == "channel" ? e->channel
             : name == "id"      ? e->id
                                 : e->idlun) = int(v);
        } else {
            return "option \"" + o + "\" is not known for this target";
        }
    }
    if (!e->iscsi && !e->node && e->client < 0) return "a channel entry needs client=N";
    // Without an id option the entry's position serves, cut to 0..255: entry 300 gets id 44.
    if (e->id < 0) e->id = e->index & 255;
    return "";
}

}  // namespace

std::string sgb_normalize(const std::string &base, const std::string &p) {
    std::string full = !p.empty() && p[0] == '/' ? p : base + "/" + p;
    std::vector<std::string> keep;
    for (const std::string &part : sgb_split(full, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." at the root is dropped, so the result cannot climb above "/": with base "/a",
            // "../../c" gives "/c".
            if (!keep.empty()) keep.pop_back();
            continue;
        }
        keep.push_back(part);
    }
    std::string out;
    for (const std::string &k : keep) out += "/" + k;
    return out.empty() ? "/" : out;
}

std::vector<sgb_entry> sgb_parse(const std::string &text, const std::string &cwd,
                                 std::vector<std::string> *errors) {
    std::vector<sgb_entry> out;
    std::vector<std::string> items = sgb_split(text, ';');
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].empty()) continue;
        sgb_entry e;
        // The position counts empty and refused items too: in "A=1,client=1;;B=2,client=1" the
        // second entry kept has index 2.
        e.index = int(i);
        std::string why = parse_entry(items[i], cwd, &e);
        if (!why.empty()) {
            errors->push_back("sgbridge: entry " + std::to_string(i) + " \"" + items[i] +
                              "\" ignored: " + why);
            continue;
        }
        out.push_back(e);
    }
    return out;
}
