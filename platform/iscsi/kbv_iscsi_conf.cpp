// The target module's store and its configuration node. The store is one text file, rewritten whole
// (temporary file, fsync, rename) under a lock file, so a reader never sees half a change.
#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bv_byteorder.h"
#include "bv_store.h"
#include "bv_sysroot.h"
#include "bvntrace.h"
#include "kbv_iscsi.h"
#include "kbv_abi.h"
#include "kbv_conf.h"

namespace {

// True when s holds exactly n hexadecimal digits, of either case, from position from to its end.
// The exact length test comes first, so a longer or shorter text fails before a digit is looked
// at.
bool hexes(const std::string &s, size_t from, size_t n) {
    if (s.size() != from + n) return false;
    // The cast to uint8_t matters: isxdigit is undefined for a negative char, which a byte above
    // 0x7f can be.
    for (size_t i = from; i < s.size(); ++i)
        if (!isxdigit(uint8_t(s[i]))) return false;
    return true;
}

// Texts travel in the store as one token: '-' for empty, else percent-escaped.
std::string enc(const std::string &s) {
    if (s.empty()) return "-";
    std::string o;
    for (unsigned char ch : s) {
        // A blank or a newline would split the token or the line, and a bare '%' would look like
        // an escape to dec. '-' is escaped as well, so that a text of just "-" is stored as "%2D"
        // and does not come back as empty. The name "iqn.2001-04.a" is therefore stored as
        // "iqn.2001%2D04.a".
        if (ch <= ' ' || ch == '%' || ch == '-' || ch >= 0x7f) {
            char b[4];
            snprintf(b, sizeof b, "%%%02X", ch);
            o += b;
        } else {
            o += char(ch);
        }
    }
    return o;
}
// Undoes enc. The bare "-" has to be tested before anything else, since it stands for the empty
// text.
std::string dec(const std::string &s) {
    if (s == "-") return "";
    std::string o;
    for (size_t i = 0; i < s.size(); ++i) {
        // An escape needs two characters after the '%': in "%2D" i + 2 is 2, below the size of 3,
        // and the result is '-'. A cut-off "%2" is kept as it stands.
        if (s[i] == '%' && i + 2 < s.size()) {
            o += char(strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            o += s[i];
        }
    }
    return o;
}

// A name may fill its field with no terminating zero, so the length is bounded by the field as
// well as by the first zero byte.
std::string field(const uint8_t *p) {
    return std::string(reinterpret_cast<const char *>(p), strnlen((const char *)p, KISCSI_NAME_LEN));
}
// Numbers in the records are little-endian whatever the host's order; the signed result lets the
// callers' range checks catch negative values.
int32_t word(const uint8_t *p) {
    return int32_t(load_le32(p));
}

std::string store_file() {
    return kiscsi_store_dir() + "/config";
}

// What names an initiator record in the commands that assign and remove it: a stationary record's
// initiator name, a mobile record's whole user list; the public record has none.
const std::string &ident(const kiscsi_initiator &i) {
    return i.type == KISCSI_MOBILE ? i.users : i.name;
}

// The store's lock file, in a folder that is the module's alone.
std::string lock_file() {
    // The folder must exist before the lock file can be opened in it. The mode is set on every
    // call, so a folder that already existed with wider permissions is narrowed too.
    bv_mkdirs(kiscsi_store_dir());
    chmod(kiscsi_store_dir().c_str(), 0700);
    return kiscsi_store_dir() + "/lock";
}

// Holds the store's lock for the life of the guard.
struct store_lock {
    BvFileLock lock{lock_file()};
};

// Adds each line of the store to c, picking the record type by its first word. Lines of an unknown
// kind are skipped, and settings whose line is absent keep the value c came with, so c should
// start out fresh. The fields are read in the order save_locked writes them; change both together.
int parse(const std::string &text, kiscsi_config *c) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Each line gets a stream of its own, so a line with too few fields cannot take its
        // missing values from the next one.
        std::istringstream l(line);
        std::string kind;
        l >> kind;
        if (kind == "target") {
            kiscsi_target t;
            std::string n;
            l >> n >> t.client_id;
            t.name = dec(n);
            c->targets.push_back(t);
        } else if (kind == "initiator") {
            kiscsi_initiator i;
            std::string n, u;
            l >> i.client_id >> i.type >> n >> u >> i.option;
            i.name = dec(n);
            i.users = dec(u);
            c->initiators.push_back(i);
        } else if (kind == "lun") {
            kiscsi_lun d;
            std::string n;
            l >> n >> d.vid >> d.lun >> d.attribute;
            d.target = dec(n);
            c->luns.push_back(d);
        } else if (kind == "access") {
            kiscsi_access a;
            std::string i, t;
            l >> i >> t >> a.type;
            a.initiator = dec(i);
            a.target = dec(t);
            c->access.push_back(a);
        } else if (kind == "status") {
            l >> c->status;
        } else if (kind == "portal") {
            std::string a;
            l >> a >> c->port;
            c->address = dec(a);
        } else if (kind == "limits") {
            l >> c->max_sessions >> c->max_connections >> c->login_timeout_s;
        }
    }
    return 0;
}

// The caller must hold the store's lock. c is reset first, so nothing of its earlier contents
// survives, even on an error.
int load_locked(kiscsi_config *c) {
    *c = kiscsi_config{};
    std::ifstream f(store_file());
    // A store that does not exist yet is an empty configuration with default settings, not an
    // error; other failures to open it are reported.
    if (!f) return errno == ENOENT ? 0 : -errno;
    std::stringstream ss;
    ss << f.rdbuf();
    return parse(ss.str(), c);
}

// The caller must hold the lock from the load to here, because the whole file is written from c
// and a change made in between would be lost.
int save_locked(const kiscsi_config &c) {
    std::ostringstream o;
    o << "portal " << enc(c.address) << ' ' << c.port << "\nstatus " << c.status << '\n';
    o << "limits " << c.max_sessions << ' ' << c.max_connections << ' ' << c.login_timeout_s << '\n';
    for (auto &t : c.targets) o << "target " << enc(t.name) << ' ' << t.client_id << '\n';
    for (auto &i : c.initiators)
        o << "initiator " << i.client_id << ' ' << i.type << ' ' << enc(i.name) << ' ' << enc(i.users) << ' '
          << i.option << '\n';
    for (auto &d : c.luns)
        o << "lun " << enc(d.target) << ' ' << d.vid << ' ' << d.lun << ' ' << d.attribute << '\n';
    for (auto &a : c.access)
        o << "access " << enc(a.initiator) << ' ' << enc(a.target) << ' ' << a.type << '\n';
    return bv_file_replace(store_file(), o.str(), 0600);
}

// Carries out one command on the configuration in memory and returns 0 or a negative errno. It
// writes nothing itself: kiscsi_apply saves c only after a 0. In the records, names start 224
// bytes apart and numbers take four bytes.
int apply_locked(kiscsi_config &c, unsigned nr, const uint8_t *r, uint32_t len) {
    // Command number and exact record length. A new command needs an entry here, a case below and
    // a place in the list of kiscsi_conf_register.
    static const std::pair<unsigned, uint32_t> lens[] = {{150, 8},   {151, 228}, {152, 464}, {153, 236},
                                                         {154, 228}, {155, 452}, {156, 452}, {157, 228},
                                                         {158, 224}, {162, 4}};
    auto it = std::find_if(std::begin(lens), std::end(lens), [nr](auto &p) { return p.first == nr; });
    if (it == std::end(lens)) return -ENOTTY;
    // The cases read at fixed offsets without checks of their own, so the length has to be settled
    // before the switch.
    if (len != it->second) return -EINVAL;
    auto target_known = [&c](const std::string &n) {
        return std::any_of(c.targets.begin(), c.targets.end(), [&](auto &t) { return t.name == n; });
    };
    switch (nr) {
        case ISCSI_SET_PARAMETERS:
            return 0;  // two zero words: the portal is a setting of the stand-in
        case ISCSI_TARGET_SET_STATUS:
            c.status = word(r);
            return 0;
        case ISCSI_SET_TARGET: {
            std::string n = field(r);
            if (!kiscsi_valid_name(n)) return -EINVAL;
            // Setting a known target again only replaces its client id; its LUNs and access
            // entries refer to it by name and stay.
            for (auto &t : c.targets)
                if (t.name == n) return t.client_id = word(r + 224), 0;
            c.targets.push_back({n, word(r + 224)});
            return 0;
        }
        case ISCSI_SET_INITIATOR: {
            kiscsi_initiator i;
            i.client_id = word(r);
            i.type = word(r + 4);
            i.name = field(r + 8);
            i.users = field(r + 232);
            i.option = word(r + 456);
            // The range test relies on the record types being consecutive values from
            // KISCSI_MOBILE to KISCSI_PUBLIC.
            if (i.type < KISCSI_MOBILE || i.type > KISCSI_PUBLIC) return -EINVAL;
            if (i.type == KISCSI_STATIONARY && !kiscsi_valid_name(i.name)) return -EINVAL;
            // With its name cleared, a public record always has the same empty identity, so the
            // loop below replaces the earlier one and there is never a second.
            if (i.type == KISCSI_PUBLIC) i.name.clear();
            if (i.type == KISCSI_MOBILE && i.users.empty()) return -EINVAL;
            // A record of the same type and identity is replaced whole. For a mobile record the
            // identity is the user list, so a changed list makes a new record beside the old one.
            for (auto &o : c.initiators)
                if (o.type == i.type && ident(o) == ident(i)) return o = i, 0;
            c.initiators.push_back(i);
            return 0;
        }
        case ISCSI_ASSIGN_DEV_TO_TARGET: {
            kiscsi_lun d{field(r), load_le32(r + 224), word(r + 228), word(r + 232)};
            if (!target_known(d.target)) return -ENOENT;
            if (d.lun < 0 || d.lun > 16383) return -EINVAL;
            // Within one target a device has one LUN and a LUN one device. With device 5 at LUN 0,
            // assigning 5 at 0 again only updates the attribute, while 5 at LUN 1 or device 6 at
            // LUN 0 ends in -EEXIST.
            for (auto &o : c.luns)
                if (o.target == d.target && (o.vid == d.vid || o.lun == d.lun)) {
                    if (o.vid != d.vid || o.lun != d.lun) return -EEXIST;
                    o.attribute = d.attribute;
                    return 0;
                }
            c.luns.push_back(d);
            return 0;
        }
        case ISCSI_UNASSIGN_DEV_FROM_TARGET: {
            std::string n = field(r);
            uint32_t vid = load_le32(r + 224);
            auto e = std::remove_if(c.luns.begin(), c.luns.end(),
                                    [&](auto &d) { return d.target == n && d.vid == vid; });
            // remove_if has only moved the kept entries forward; its result equals end() exactly
            // when nothing matched.
            if (e == c.luns.end()) return -ENOENT;
            c.luns.erase(e, c.luns.end());
            return 0;
        }
        case ISCSI_ASSIGN_TARGET_TO_INITIATOR:
        case ISCSI_UNASSIGN_TARGET_FROM_INITIATOR: {
            kiscsi_access a{field(r), field(r + 224), word(r + 448)};
            // Public access names no initiator. Clearing whatever the record carries makes assign,
            // unassign and the removal of the public record compare equal.
            if (a.type == KISCSI_PUBLIC) a.initiator.clear();
            auto same = [&](auto &o) {
                return o.initiator == a.initiator && o.target == a.target && o.type == a.type;
            };
            if (nr == ISCSI_UNASSIGN_TARGET_FROM_INITIATOR) {
                auto e = std::remove_if(c.access.begin(), c.access.end(), same);
                if (e == c.access.end()) return -ENOENT;
                c.access.erase(e, c.access.end());
                return 0;
            }
            // Only assigning requires the target to exist. Repeating an assignment succeeds
            // without adding a second entry.
            if (!target_known(a.target)) return -ENOENT;
            if (std::none_of(c.access.begin(), c.access.end(), same)) c.access.push_back(a);
            return 0;
        }
        case ISCSI_REMOVE_INITIATOR: {
            std::string n = field(r);
            int type = word(r + 224);
            if (type == KISCSI_PUBLIC) n.clear();
            auto e = std::remove_if(c.initiators.begin(), c.initiators.end(),
                                    [&](auto &i) { return i.type == type && ident(i) == n; });
            if (e == c.initiators.end()) return -ENOENT;
            c.initiators.erase(e, c.initiators.end());
            // Access entries hold the same identity as the record, so they go with it; left
            // behind, they would apply again to a later record of that identity.
            c.access.erase(std::remove_if(c.access.begin(), c.access.end(),
                                          [&](auto &a) { return a.type == type && a.initiator == n; }),
                           c.access.end());
            return 0;
        }
        case ISCSI_REMOVE_TARGET: {
            std::string n = field(r);
            if (!target_known(n)) return -ENOENT;
            std::erase_if(c.targets, [&](auto &t) { return t.name == n; });
            // LUNs and access entries point to the target by name, so a new target of the same
            // name would inherit any that stayed.
            std::erase_if(c.luns, [&](auto &d) { return d.target == n; });
            std::erase_if(c.access, [&](auto &a) { return a.target == n; });
            return 0;
        }
    }
    return -ENOTTY;
}

// The target-module commands on the configuration node's generic handler.
int conf_command(unsigned nr, uint8_t *rec, uint32_t len) {
    // The negative errno goes back to the node's handler unchanged; the trace only notes the
    // refusal.
    int rc = kiscsi_apply(nr, rec, len);
    if (rc < 0) tlog_msg(2, "kbvconf: command %u refused: %s", nr, strerror(-rc));
    return rc;
}

}  // namespace

bool kiscsi_valid_name(const std::string &n) {
    // 223 characters leave room for a terminating zero in the 224 bytes a name has in a record.
    if (n.size() > 223) return false;
    if (n.rfind("eui.", 0) == 0) return hexes(n, 4, 16);
    if (n.rfind("naa.", 0) == 0) return hexes(n, 4, 16) || hexes(n, 4, 32);
    // iqn.YYYY-MM.naming-authority[:unique]
    if (n.size() < 12 || n.rfind("iqn.", 0) != 0) return false;
    // Positions 4 to 7 are the year, 8 the dash, 9 and 10 the month. Position 11 must be a dot
    // with at least one character after it, hence the minimum of 13.
    for (int i = 4; i < 11; ++i)
        if (i == 8 ? n[i] != '-' : !isdigit(uint8_t(n[i]))) return false;
    if (n[11] != '.' || n.size() < 13) return false;
    // Capital letters are refused here, so two iqn names cannot differ in case alone; the
    // hexadecimal forms above accept both cases.
    for (char ch : n)
        if (!(islower(uint8_t(ch)) || isdigit(uint8_t(ch)) || ch == '-' || ch == '.' || ch == ':'))
            return false;
    return true;
}

std::string kiscsi_store_dir() {
    return bv_path("/var/lib/kbv/iscsi");
}

// Gives the caller a snapshot: the lock is released on return, so the store may change afterwards.
// Code that already holds the lock uses load_locked instead.
int kiscsi_load(kiscsi_config *c) {
    store_lock l;
    return load_locked(c);
}

// One lock covers load, change and save, so two commands at once cannot overwrite each other's
// result. A refused command leaves the file untouched, since c is a local copy and the save is
// skipped.
int kiscsi_apply(unsigned nr, const uint8_t *rec, uint32_t len) {
    store_lock l;
    kiscsi_config c;
    int rc = load_locked(&c);
    if (rc == 0) rc = apply_locked(c, nr, rec, len);
    if (rc == 0) rc = save_locked(c);
    return rc;
}

namespace {
// Changes the stand-in's own settings in the store, whole, under its lock.
template <class F>
int change_settings(F change) {
    store_lock l;
    kiscsi_config c;
    int rc = load_locked(&c);
    if (rc) return rc;
    change(c);
    return save_locked(c);
}
}  // namespace

int kiscsi_set_portal(const std::string &address, int port) {
    // Refused before the lock is taken, so a bad value never touches the store.
    if (port <= 0 || port > 65535 || address.empty()) return -EINVAL;
    return change_settings([&](kiscsi_config &c) {
        c.address = address;
        c.port = port;
    });
}

int kiscsi_set_limits(int max_sessions, int max_connections, int login_timeout_s) {
    if (max_sessions < 1 || max_connections < 1 || login_timeout_s < 1) return -EINVAL;
    return change_settings([&](kiscsi_config &c) {
        c.max_sessions = max_sessions;
        c.max_connections = max_connections;
        c.login_timeout_s = login_timeout_s;
    });
}

int kiscsi_set_secret(const std::string &user, const std::string &secret) {
    // The user name is written unescaped: a space in it would end it early and a newline would
    // start another entry. The secret goes through enc and may hold either; its length is checked
    // before escaping.
    if (user.empty() || secret.size() < 12 || secret.size() > 255 ||
        user.find_first_of(" \t\n") != std::string::npos)
        return -EINVAL;
    store_lock l;
    std::string path = kiscsi_store_dir() + "/chap.secrets", out;
    std::ifstream f(path);
    std::string line;
    // Copies every line but the user's own, then the new one is added at the end, so a user has
    // one entry and setting a secret again replaces it.
    while (std::getline(f, line))
        if (line.substr(0, line.find(' ')) != user) out += line + '\n';
    out += user + ' ' + enc(secret) + '\n';
    return bv_file_replace(path, out, 0600) == 0 ? 0 : -EIO;
}

// Leaves *secret alone when it returns false. The line is split at its first space, which works
// because set_secret lets no space into a user name.
bool kiscsi_get_secret(const std::string &user, std::string *secret) {
    store_lock l;
    std::ifstream f(kiscsi_store_dir() + "/chap.secrets");
    std::string line;
    while (std::getline(f, line)) {
        size_t sp = line.find(' ');
        if (sp != std::string::npos && line.substr(0, sp) == user)
            return *secret = dec(line.substr(sp + 1)), true;
    }
    return false;
}

void kiscsi_conf_register() {
    // Repeated or concurrent calls register the commands once.
    static std::once_flag once;
    std::call_once(once, [] {
        for (unsigned nr : {ISCSI_SET_PARAMETERS, ISCSI_SET_TARGET, ISCSI_SET_INITIATOR, ISCSI_ASSIGN_DEV_TO_TARGET,
                            ISCSI_UNASSIGN_DEV_FROM_TARGET, ISCSI_ASSIGN_TARGET_TO_INITIATOR,
                            ISCSI_UNASSIGN_TARGET_FROM_INITIATOR, ISCSI_REMOVE_INITIATOR, ISCSI_REMOVE_TARGET,
                            ISCSI_TARGET_SET_STATUS})
            kbv_conf_register(nr, KBV_DIR_WRITE, conf_command);
    });
}
