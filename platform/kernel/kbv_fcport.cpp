// The Fibre Channel target driver's model: the description's ports and one state file.
#include "kbv_fcport.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

#include "bv_byteorder.h"
#include "bv_hex.h"
#include "bv_journal.h"
#include "bv_store.h"
#include "bvntrace.h"
#include "kbv_conf_state.h"
#include "kbvconf_fc.h"
#include "san.h"

namespace {

using Wwpn = std::array<uint8_t, 8>;

// An alias belongs to the port it was added under. It starts inactive and keeps the loop byte of
// the request that added it.
struct Alias {
    Wwpn wwpn{};
    uint8_t loop = 0;
    bool active = false;
};
// A port carries two WWPNs. The described one is its fixed key in the state file; the current one
// is what requests are matched against and what the port list reports.
struct Port {
    Wwpn described{};
    int mode = 1;
    Wwpn current{};
    std::vector<Alias> aliases;
    // Points into the description given to load(), so that description must outlive the State.
    const san_fcport *desc = nullptr;
};
// Initiator, target and vid together identify an assignment; lun and attr are just carried along.
struct Assign {
    Wwpn init{}, target{};
    int vid = 0, lun = 0, attr = 0;
};
struct State {
    // find_port() and load() hand out pointers into this vector, so it must not grow once load()
    // has filled it.
    std::vector<Port> ports;                        // description order
    // Whole lines with their kind word. Requests edit them as text through drop_keyed(), and
    // save() writes them back unparsed.
    std::vector<std::string> props, clients, options, blocksizes, detaches;  // lines kept as they are
    std::vector<Assign> assigns;
};

std::mutex g_mu;  // the file lock orders processes; this orders the threads of one

// The file's text; false when there is none.
bool read_text(const std::string &path, std::string *out) {
    // The e flag opens the file close-on-exec, so a child process does not inherit it.
    FILE *f = fopen(path.c_str(), "re");
    if (!f) return false;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out->append(buf, n);
    fclose(f);
    return true;
}

Wwpn wwpn_at(const uint8_t *p) {
    Wwpn w;
    memcpy(w.data(), p, 8);
    return w;
}
std::string hex(const Wwpn &w) {
    return bv_hex_encode(w.data(), 8);
}
bool unhex(const std::string &s, Wwpn *w) {
    // Sixteen digits make exactly the 8 bytes of a WWPN. The length is tested first, so the
    // decoder does not run on text of another size.
    return s.size() == 16 && bv_hex_decode(s, w->data(), 8);
}

// The state over the description: ports the file does not name keep their described mode and WWPN;
// lines of ports the description no longer has are dropped.
State load(const san_desc &d) {
    State st;
    // Taken by reference because p.desc keeps the element's address; a copy would leave it
    // dangling.
    for (const san_fcport &f : d.fcports) {
        Port p;
        p.described = wwpn_at(f.wwpn);
        p.current = p.described;
        p.mode = f.mode;
        p.desc = &f;
        st.ports.push_back(p);
    }
    // Looks up by the described WWPN, since that is the key the file uses. A port whose WWPN was
    // changed is still found by it.
    auto port_of = [&](const Wwpn &w) -> Port * {
        for (Port &p : st.ports)
            if (p.described == w) return &p;
        return nullptr;
    };
    std::string text;
    // Without a file the description alone is the state: no aliases, no assignments, no kept
    // lines.
    if (!read_text(kbv_fcport_file(), &text)) return st;
    // A line of an unknown kind, or a port, alias or assign line with a malformed WWPN, matches no
    // branch and is gone after the next save.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::string kind, a, b, c, e;
        in >> kind >> a >> b >> c >> e;
        Wwpn w{}, x{};
        if (kind == "port" && unhex(a, &w) && unhex(c, &x)) {
            if (Port *p = port_of(w)) {
                p->mode = atoi(b.c_str());
                p->current = x;
            }
        } else if (kind == "alias" && unhex(a, &w) && unhex(b, &x)) {
            // The loop byte is read as hex, as save() writes it: "1f 1" gives loop 31 and an
            // active alias.
            if (Port *p = port_of(w)) p->aliases.push_back({x, uint8_t(strtoul(c.c_str(), nullptr, 16)), e == "1"});
        } else if (kind == "assign" && unhex(a, &w) && unhex(b, &x)) {
            // An assign line has one field more than the others. Initiator, target, vid and lun
            // are already in a, b, c and e; the attribute is still in the stream and stays 0 if
            // the line ends early.
            Assign as{w, x, atoi(c.c_str()), atoi(e.c_str()), 0};
            in >> as.attr;
            st.assigns.push_back(as);
        } else if (kind == "props") {
            st.props.push_back(line);
        } else if (kind == "client") {
            st.clients.push_back(line);
        } else if (kind == "option") {
            st.options.push_back(line);
        } else if (kind == "blocksize") {
            st.blocksizes.push_back(line);
        } else if (kind == "detach") {
            st.detaches.push_back(line);
        }
    }
    return st;
}

// Writes a port line for each port, changed or not. After the first save the mode and WWPN in the
// file therefore win over later edits of these values in the description. Returns the result of
// the file replacement.
int save(const State &st) {
    std::string t;
    char buf[128];
    for (const Port &p : st.ports) {
        t += "port " + hex(p.described) + " " + std::to_string(p.mode) + " " + hex(p.current) + "\n";
        for (const Alias &a : p.aliases) {
            snprintf(buf, sizeof buf, " %02x %d\n", a.loop, a.active ? 1 : 0);
            t += "alias " + hex(p.described) + " " + hex(a.wwpn) + buf;
        }
    }
    // The list holds pointers, so the vectors are walked in place and not copied.
    for (auto *v : {&st.props, &st.clients, &st.options, &st.blocksizes, &st.detaches})
        for (const std::string &l : *v) t += l + "\n";
    for (const Assign &a : st.assigns)
        t += "assign " + hex(a.init) + " " + hex(a.target) + " " + std::to_string(a.vid) + " " +
             std::to_string(a.lun) + " " + std::to_string(a.attr) + "\n";
    return bv_file_replace(kbv_fcport_file(), t, 0600);
}

// The port whose WWPN is w now; with aliases also the port one of whose aliases is w.
Port *find_port(State &st, const Wwpn &w, bool aliases) {
    // The ports' own WWPNs are all tried before any alias, so a port's own WWPN wins over an equal
    // alias of a port earlier in the list.
    for (Port &p : st.ports)
        if (p.current == w) return &p;
    if (aliases)
        for (Port &p : st.ports)
            for (const Alias &a : p.aliases)
                if (a.wwpn == w) return &p;
    return nullptr;
}
// The pointer leads into p.aliases and is good until that vector next changes.
Alias *find_alias(Port &p, const Wwpn &w) {
    for (Alias &a : p.aliases)
        if (a.wwpn == w) return &a;
    return nullptr;
}
// Drops the lines whose first field after the kind is key; answers whether one went.
bool drop_keyed(std::vector<std::string> *v, const std::string &key) {
    size_t before = v->size();
    v->erase(std::remove_if(v->begin(), v->end(),
                            [&](const std::string &l) {
                                std::istringstream in(l);
                                std::string k, a;
                                in >> k >> a;
                                // Compares the whole field as text, so callers must format the key
                                // just as the line was written. Key 7 drops "option 7 3" but not
                                // "option 70 3".
                                return a == key;
                            }),
             v->end());
    return v->size() != before;
}

// One request on the state; *dirty when it changed.
int serve(State &st, unsigned nr, uint8_t *rec, uint32_t len, bool *dirty) {
    // The first WWPN of the records that start with one (104's is a 4-byte count).
    const Wwpn w0 = len >= KBVCONF_FC_WWPN ? wwpn_at(rec) : Wwpn{};
    // Apart from the port list, no case checks len: they read and write at fixed offsets, so the
    // caller must pass a record of the full size for nr. A request that fails returns before it
    // changes st or sets *dirty.
    switch (nr) {
        case KBVCONF_NR_FC_PORT_COUNT:
            store_le32(rec, uint32_t(st.ports.size()));
            return 0;
        case KBVCONF_NR_FC_PORT_LIST: {
            uint32_t n = load_le32(rec);
            // The record must be exactly the count plus n entries. The sum is done in 64 bits
            // because a huge n could wrap in 32 and match a short record.
            if (uint64_t(len) != 4 + uint64_t(KBVCONF_FCPORT_ENTRY) * n) return -EINVAL;
            // With room for 4 entries and 2 ports, two are filled and the count goes back as 2;
            // the other entries are left as they came.
            uint32_t filled = uint32_t(std::min<size_t>(n, st.ports.size()));
            for (uint32_t i = 0; i < filled; ++i) {
                uint8_t *e = rec + 4 + KBVCONF_FCPORT_ENTRY * i;
                // Cleared first, so the bytes not set below read as zero and not as what the
                // caller had there.
                memset(e, 0, KBVCONF_FCPORT_ENTRY);
                memcpy(e, st.ports[i].current.data(), 8);
                store_le32(e + 16, uint32_t(st.ports[i].desc->host));
                store_le32(e + 20, uint32_t(st.ports[i].desc->state));
                store_le32(e + KBVCONF_FC_PORT_MODE_AT, uint32_t(st.ports[i].mode));
            }
            store_le32(rec, filled);
            return 0;
        }
        case KBVCONF_NR_FC_SET_TARGET_MODE: {
            Port *p = find_port(st, w0, false);
            if (!p) return -EINVAL;
            int mode = int(load_le32(rec + 8));
            // The mode is validated before it is compared with the present one, so an unsupported
            // value gets -EINVAL and not the "same mode" answer.
            if (mode != 1 && mode != 2 && mode != 55) return -EINVAL;
            if (p->mode == mode) return -KBVCONF_FC_EMODE_SAME;
            p->mode = mode;
            *dirty = true;
            return 0;
        }
        case KBVCONF_NR_FC_ASSIGN_DEVICE:
        case KBVCONF_NR_FC_UNASSIGN_DEVICE: {
            Wwpn t = wwpn_at(rec + 8);
            // Tested for both requests, so an unassign with an unknown target gets -EINVAL and not
            // -ENOENT.
            if (!find_port(st, t, true)) return -EINVAL;
            int vid = int(load_le32(rec + KBVCONF_FC_ASSIGN_VID_AT));
            // The lun is not compared. Assigning the same vid again at another lun is refused as
            // already assigned; it has to be unassigned first.
            auto it = std::find_if(st.assigns.begin(), st.assigns.end(), [&](const Assign &a) {
                return a.init == w0 && a.target == t && a.vid == vid;
            });
            if (nr == KBVCONF_NR_FC_UNASSIGN_DEVICE) {
                if (it == st.assigns.end()) return -ENOENT;
                st.assigns.erase(it);
            } else {
                if (it != st.assigns.end()) return -KBVCONF_FC_EASSIGNED;
                st.assigns.push_back({w0, t, vid, int(load_le32(rec + KBVCONF_FC_ASSIGN_LUN_AT)),
                                      int(load_le32(rec + KBVCONF_FC_ASSIGN_ATTR_AT))});
            }
            *dirty = true;
            return 0;
        }
        case KBVCONF_NR_FC_INITIATOR_COUNT:
        case KBVCONF_NR_FC_INITIATOR_LIST: {
            // Collects the ports whose described initiators include w0, in description order. An
            // initiator logged in nowhere is not an error; it gets a count of 0.
            std::vector<const Port *> at;
            for (const Port &p : st.ports)
                if (std::find(p.desc->initiators.begin(), p.desc->initiators.end(), w0) != p.desc->initiators.end())
                    at.push_back(&p);
            if (nr == KBVCONF_NR_FC_INITIATOR_COUNT) {
                store_le32(rec + 8, uint32_t(at.size()));
                return 0;
            }
            // The count field is the caller's room on entry and the number filled on return: room
            // for 1 with two ports found gives one entry and the count 1.
            uint32_t n = std::min<uint32_t>(load_le32(rec + 8), uint32_t(at.size()));
            for (uint32_t i = 0; i < n; ++i) {  // the port the initiator is logged in at, and its host
                uint8_t *e = rec + KBVCONF_FC_INITIATOR_HDR + KBVCONF_FC_INITIATOR_ENTRY * i;
                memcpy(e, at[i]->current.data(), 8);
                store_le32(e + 8, uint32_t(at[i]->desc->host));
            }
            store_le32(rec + 8, n);
            return 0;
        }
        case KBVCONF_NR_FC_CLIENT_AUTH:
            // Drop and append together replace the client's earlier value. Whether there was one
            // does not matter, so the result is ignored. The id is formatted as signed in both
            // places, 0xFFFFFFFF as -1, or the old line would not be found.
            drop_keyed(&st.options, std::to_string(int32_t(load_le32(rec))));
            st.options.push_back("option " + std::to_string(int32_t(load_le32(rec))) + " " +
                                 std::to_string(load_le32(rec + 4)));
            *dirty = true;
            return 0;
        case KBVCONF_NR_FC_CLIENT_OPTION: {
            uint32_t bs = load_le32(rec + 4);
            // Checked before the old line is dropped, so a refused size leaves the earlier one in
            // force.
            if (bs != 512 && bs != 520) return -EINVAL;
            drop_keyed(&st.blocksizes, std::to_string(int32_t(load_le32(rec))));
            st.blocksizes.push_back("blocksize " + std::to_string(int32_t(load_le32(rec))) + " " +
                                    std::to_string(bs));
            *dirty = true;
            return 0;
        }
        case KBVCONF_NR_FC_ASSIGN_CLIENT:
            // An initiator has one client at a time, so a new assignment replaces the old. Several
            // initiators may share a client id.
            drop_keyed(&st.clients, hex(w0));
            st.clients.push_back("client " + hex(w0) + " " +
                                 std::to_string(int32_t(load_le32(rec + KBVCONF_FC_CLIENT_ID_AT))));
            *dirty = true;
            return 0;
        case KBVCONF_NR_FC_UNASSIGN_CLIENT:
            // Removes just the initiator's link to its client; option and blocksize lines are
            // keyed by client id and stay.
            if (!drop_keyed(&st.clients, hex(w0))) return -ENOENT;
            *dirty = true;
            return 0;
        case KBVCONF_NR_FC_CHANGE_WWPN: {
            Port *p = find_port(st, w0, false);
            if (!p) return -EINVAL;
            // The described WWPN stays as it is, because load() finds the port's line by it. From
            // the next request on, the port answers to the new WWPN.
            p->current = wwpn_at(rec + 8);
            *dirty = true;
            return 0;
        }
        case KBVCONF_NR_FC_DETACH_DEVICE: {
            int vid = int(load_le32(rec + 8));
            // The target is not compared: an assignment of the vid to this initiator through any
            // port is enough.
            bool any = std::any_of(st.assigns.begin(), st.assigns.end(),
                                   [&](const Assign &a) { return a.init == w0 && a.vid == vid; });
            if (!any) return -ENOENT;
            // The detach is recorded and the assignment stays. These lines are not keyed, so a
            // repeated detach adds another line.
            st.detaches.push_back("detach " + hex(w0) + " " + std::to_string(vid));
            *dirty = true;
            return 0;
        }
        case KBVCONF_NR_FC_PORT_PROPERTIES: {
            if (!find_port(st, w0, true)) return -EINVAL;
            char ip[16];
            // Loaded big-endian so that the digits keep the order of the bytes in the record: 01
            // 02 03 04 becomes "01020304".
            snprintf(ip, sizeof ip, "%08x", load_be32(rec + KBVCONF_FC_PROPS_IP_AT));
            const char *name = reinterpret_cast<const char *>(rec + 8);
            // The name may fill its field without a terminator, so the search stops at the field's
            // end.
            size_t n = strnlen(name, KBVCONF_FC_SERVER_NAME_LEN);
            // Keyed by the WWPN the request named, so a port and its aliases each have their own
            // properties.
            drop_keyed(&st.props, hex(w0));
            // Hex keeps spaces and newlines in a name from breaking the line format; "-" keeps the
            // field present when the name is empty.
            st.props.push_back("props " + hex(w0) + " " + ip + " " +
                               (n ? bv_hex_encode(rec + 8, n) : std::string("-")));
            *dirty = true;
            return 0;
        }
        case KBVCONF_NR_FC_SNS_COUNT:
        case KBVCONF_NR_FC_SNS_LIST: {
            Port *p = find_port(st, w0, true);
            if (!p) return -EINVAL;
            const auto &sns = p->desc->sns;
            if (nr == KBVCONF_NR_FC_SNS_COUNT) {
                store_le32(rec + 8, uint32_t(sns.size()));
                return 0;
            }
            uint32_t n = std::min<uint32_t>(load_le32(rec + KBVCONF_FC_SNS_N_AT), uint32_t(sns.size()));
            // The total is stored even when it exceeds the caller's room: with room for 4 of 10
            // names, four are copied and the total says 10.
            store_le32(rec + KBVCONF_FC_SNS_TOTAL_AT, uint32_t(sns.size()));
            for (uint32_t i = 0; i < n; ++i)
                memcpy(rec + KBVCONF_FC_SNS_HDR + KBVCONF_FC_SNS_ENTRY * i, sns[i].data(), 8);
            return 0;
        }
        case KBVCONF_NR_FC_RESYNC:
            // Succeeds for a known port and changes nothing, so the file is not marked dirty.
            return find_port(st, w0, false) ? 0 : -EINVAL;
        case KBVCONF_NR_FC_PORT_LOOP: {
            Port *p = find_port(st, w0, false);
            if (!p) return -EINVAL;
            rec[KBVCONF_FC_LOOP_AT] = p->desc->loop;
            store_le32(rec + KBVCONF_FC_MAXALIAS_AT, uint32_t(p->desc->max_alias));
            return 0;
        }
        case KBVCONF_NR_FC_ADD_ALIAS:
        case KBVCONF_NR_FC_REMOVE_ALIAS:
        case KBVCONF_NR_FC_ACTIVATE_ALIAS:
        case KBVCONF_NR_FC_DEACTIVATE_ALIAS: {
            // The port must be named by its own current WWPN; one of its aliases is not accepted
            // here.
            Port *p = find_port(st, w0, false);
            if (!p) return -EINVAL;
            Wwpn a = wwpn_at(rec + 8);
            Alias *al = find_alias(*p, a);
            if (nr == KBVCONF_NR_FC_ADD_ALIAS) {
                // The duplicate test comes before the room test, so adding a known alias to a full
                // port answers -EEXIST and not -ENOSPC.
                if (al) return -EEXIST;
                if (int(p->aliases.size()) >= p->desc->max_alias) return -ENOSPC;
                p->aliases.push_back({a, rec[16], false});
            } else if (!al) {
                return -ENOENT;
            } else if (nr == KBVCONF_NR_FC_REMOVE_ALIAS) {
                // The pointer's distance from the start of the vector is the index to erase: an
                // alias at data() + 1 is element 1.
                p->aliases.erase(p->aliases.begin() + (al - p->aliases.data()));
            } else {
                // Activating an active alias, or deactivating an inactive one, succeeds as well.
                al->active = nr == KBVCONF_NR_FC_ACTIVATE_ALIAS;
            }
            *dirty = true;
            return 0;
        }
    }
    return 0;  // a documented request the driver accepts without state (123)
}

// Loads the state anew for each request instead of keeping it, so changes made by other processes
// are seen. san is held to the end because the ports of st point into its description.
int fcport(unsigned nr, uint8_t *rec, uint32_t len) {
    int err = 0;
    auto san = san_process(&err);
    if (!san) return -err;
    State st;
    return kbvconf_with_store(
        kbv_fcport_file(), g_mu,
        [&](bool *dirty) {
            // st lives outside both callbacks because this one fills and changes it and the other
            // one saves it.
            st = load(san_description(san.get()));
            return serve(st, nr, rec, len, dirty);
        },
        [&] { return save(st); });
}

}  // namespace

std::string kbv_fcport_file() {
    return kbvconf_dir() + "/fcports";
}

// A request number must be listed here as well as in serve(); a case added just there would not be
// reached, since this returns null for it.
kbv_conf_fn kbv_fcport_model(unsigned nr) {
    switch (nr) {
        case KBVCONF_NR_FC_PORT_COUNT:
        case KBVCONF_NR_FC_PORT_LIST:
        case KBVCONF_NR_FC_SET_TARGET_MODE:
        case KBVCONF_NR_FC_ASSIGN_DEVICE:
        case KBVCONF_NR_FC_UNASSIGN_DEVICE:
        case KBVCONF_NR_FC_INITIATOR_COUNT:
        case KBVCONF_NR_FC_INITIATOR_LIST:
        case KBVCONF_NR_FC_CLIENT_AUTH:
        case KBVCONF_NR_FC_ASSIGN_CLIENT:
        case KBVCONF_NR_FC_UNASSIGN_CLIENT:
        case KBVCONF_NR_FC_CHANGE_WWPN:
        case KBVCONF_NR_FC_DETACH_DEVICE:
        case KBVCONF_NR_FC_PORT_PROPERTIES:
        case KBVCONF_NR_FC_SNS_COUNT:
        case KBVCONF_NR_FC_SNS_LIST:
        case KBVCONF_NR_FC_RESYNC:
        case KBVCONF_NR_FC_ADD_ALIAS:
        case KBVCONF_NR_FC_PORT_LOOP:
        case KBVCONF_NR_FC_CLIENT_OPTION:
        case KBVCONF_NR_FC_REMOVE_ALIAS:
        case KBVCONF_NR_FC_ACTIVATE_ALIAS:
        case KBVCONF_NR_FC_DEACTIVATE_ALIAS:
            return fcport;
    }
    return nullptr;
}
