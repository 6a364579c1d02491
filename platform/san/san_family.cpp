// The array families of the simulated SAN: the registry and the built-in family tables, with the
// controller ownership of the families that serve a unit from one controller at a time.
#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstring>
#include <mutex>

#include "san.h"
#include "san_internal.h"

namespace {

// The controller that serves a unit now; the other one refuses its medium access.
struct owner_state {
    std::atomic<int> owner{0};
};

void *owner_new(const san_unit &) {
    return new owner_state;
}
void owner_free(void *s) {
    delete static_cast<owner_state *>(s);
}
owner_state *owner_of(void *s) {
    return static_cast<owner_state *>(s);
}
bool path_owns(const san_unit &u, int path, void *s) {
    return u.paths[size_t(path)].controller == owner_of(s)->owner.load();
}

// What a path of the other controller answers, per family.
struct wrong_controller {
    uint8_t key, asc, ascq;
    bool tur;  // TEST UNIT READY is refused too
};
constexpr wrong_controller kVantrixWrong = {5, 0x04, 0x00, false};
constexpr wrong_controller kT300Wrong = {2, 0x04, 0x88, true};
constexpr wrong_controller kHsg80Wrong = {2, 0x04, 0x02, true};
constexpr wrong_controller kMsa1000Wrong = {5, 0x20, 0x00, false};

bool medium_access(uint8_t op) {
    // READ, WRITE, WRITE AND VERIFY, VERIFY and SYNCHRONIZE CACHE in their sizes.
    static const uint8_t ops[] = {0x08, 0x0A, 0x28, 0x2A, 0xA8, 0xAA, 0x88,
                                  0x8A, 0x2E, 0x2F, 0x8F, 0x35, 0x91};
    return std::find(std::begin(ops), std::end(ops), op) != std::end(ops);
}

void good(san_status *st) {
    *st = san_status{};
}

// Answers a command that the path's controller may not serve; false lets the generic responder answer.
bool refuse_if_not_owner(const san_t *san, int unit, int path, const uint8_t *cdb, san_status *st, void *s,
                         const wrong_controller &w) {
    if (path_owns(san->desc.units[size_t(unit)], path, s)) return false;
    if (!medium_access(cdb[0]) && !(w.tur && cdb[0] == 0x00)) return false;
    st->scsi_status = 2;
    st->sense_len = san_build_sense(st->sense, w.key, w.asc, w.ascq);
    return true;
}

void take_ownership(const san_t *san, int unit, int path, void *s) {
    owner_of(s)->owner = san->desc.units[size_t(unit)].paths[size_t(path)].controller;
}

const san_family_ops *vantrix_ops();

// MODE SELECT(6) of page 22h with "22 02 01 <lun>" behind the header and one block descriptor: on the
// unit's own path it moves the unit; at LUN 0 of a target it moves the unit at the page's LUN behind
// the same target, to the controller of that target port.
bool vantrix_command(san_t *san, int unit, int path, const uint8_t *cdb, uint32_t len, const san_io &io,
                     san_status *st, void *s) {
    if (cdb[0] == 0x15 && len >= 6) {
        uint8_t p[16];
        if (cdb[4] < sizeof p || io.dir != SAN_DIR_OUT || san_iov_copy_in(io, p, sizeof p) < sizeof p)
            return false;
        if (p[3] != 8 || (p[12] & 0x3F) != 0x22 || p[13] != 2) return false;
        const san_path &me = san->desc.units[size_t(unit)].paths[size_t(path)];
        owner_state *target = nullptr;
        int controller = 0;
        if (p[14] == 1 && p[15] == uint8_t(me.lun)) {
            target = owner_of(s);
            controller = me.controller;
        } else if (p[14] == 1 && me.lun == 0) {
            for (size_t v = 0; v < san->desc.units.size() && !target; ++v) {
                if (san->rt[v]->fam != vantrix_ops()) continue;
                for (const san_path &q : san->desc.units[v].paths)
                    if (q.host == me.host && q.channel == me.channel && q.id == me.id && q.lun == p[15]) {
                        target = owner_of(san->rt[v]->fam_state);
                        controller = q.controller;
                    }
            }
        }
        if (!target) {
            st->scsi_status = 2;
            st->sense_len = san_build_sense(st->sense, 5, 0x26, 0);  // invalid field in parameter list
            return true;
        }
        target->owner = controller;
        good(st);
        return true;
    }
    return refuse_if_not_owner(san, unit, path, cdb, st, s, kVantrixWrong);
}

bool t300_command(san_t *san, int unit, int path, const uint8_t *cdb, uint32_t len, const san_io &,
                  san_status *st, void *s) {
    if (cdb[0] == 0xD0 && len == 10 && cdb[1] == 0x03) {
        take_ownership(san, unit, path, s);
        good(st);
        return true;
    }
    return refuse_if_not_owner(san, unit, path, cdb, st, s, kT300Wrong);
}

bool hsg80_command(san_t *san, int unit, int path, const uint8_t *cdb, uint32_t len, const san_io &,
                   san_status *st, void *s) {
    if (cdb[0] == 0x1B && len >= 6 && (cdb[4] & 0x01)) {
        take_ownership(san, unit, path, s);
        good(st);
        return true;
    }
    return refuse_if_not_owner(san, unit, path, cdb, st, s, kHsg80Wrong);
}

bool msa1000_command(san_t *san, int unit, int path, const uint8_t *cdb, uint32_t len, const san_io &,
                     san_status *st, void *s);

void t300_identity(const san_unit &u, int path, int page, std::vector<uint8_t> &d, void *s);

void vantrix_identity(const san_unit &u, int path, int page, std::vector<uint8_t> &d, void *s) {
    if (page == 0xC0 && d.size() > 4) d[4] = path_owns(u, path, s) ? 2 : 1;
}

// Families whose identity is all data of the description keep null hooks; the names let a
// description say which array a unit stands for.
const san_family_ops kBuiltin[] = {
    {"generic", nullptr, nullptr, nullptr, nullptr},
    {"lsi", nullptr, nullptr, nullptr, nullptr},                            // dual-active mode page 2Ch
    {"vantrix", vantrix_command, vantrix_identity, owner_new, owner_free},  // mode page 22h, VPD page C0h
    {"t300", t300_command, t300_identity, owner_new, owner_free},  // per-path port descriptors in page 83h
    {"hsg80", hsg80_command, nullptr, owner_new, owner_free},      // recognised by its product id
    {"msa1000", msa1000_command, nullptr, owner_new, owner_free},  // by vendor and product
    {"mylex", nullptr, nullptr, nullptr, nullptr},                 // by vendor
    {"hitachi", nullptr, nullptr, nullptr, nullptr},               // model and serial in INQUIRY bytes 36-47
    {"nec", nullptr, nullptr, nullptr, nullptr},  // logical-disk number in INQUIRY bytes 36-39
};
const san_family_ops &kMsa1000 = kBuiltin[5];
const san_family_ops *vantrix_ops() {
    return &kBuiltin[2];
}

// The move command arrives at LUN 0 of a target and moves every unit of the family behind that target
// to the controller of the target port it came through.
bool msa1000_command(san_t *san, int unit, int path, const uint8_t *cdb, uint32_t len, const san_io &,
                     san_status *st, void *s) {
    if (cdb[0] == 0x27 && len == 10 && cdb[6] == 0x83) {
        const san_path &me = san->desc.units[size_t(unit)].paths[size_t(path)];
        if (me.lun != 0) {
            st->scsi_status = 2;
            st->sense_len = san_build_sense(st->sense, 5, 0x24, 0);  // only the target's LUN 0 takes it
            return true;
        }
        for (size_t v = 0; v < san->desc.units.size(); ++v) {
            if (san->rt[v]->fam != &kMsa1000) continue;
            for (const san_path &q : san->desc.units[v].paths)
                if (q.host == me.host && q.channel == me.channel && q.id == me.id)
                    owner_of(san->rt[v]->fam_state)->owner = q.controller;
        }
        good(st);
        return true;
    }
    return refuse_if_not_owner(san, unit, path, cdb, st, s, kMsa1000Wrong);
}

// Port descriptor bytes of the T300 (type 15). Mode 1: the host moves a unit between controllers with
// a vendor command. State 0: the port's controller serves the unit; 1: it stands by.
constexpr uint8_t kT300FailoverMode = 1;

void t300_identity(const san_unit &u, int path, int page, std::vector<uint8_t> &d, void *s) {
    if (page != 0x83 || d.size() < 4) return;
    uint32_t port = u.paths[size_t(path)].rel_port;
    const uint8_t lu_port[] = {0x01, 0x04, 0, 4, 0, 0, uint8_t(port >> 8), uint8_t(port)};
    const uint8_t port_desc[] = {0x01, 0x0F, 0, 2, kT300FailoverMode, uint8_t(path_owns(u, path, s) ? 0 : 1)};
    d.insert(d.end(), lu_port, lu_port + sizeof lu_port);
    d.insert(d.end(), port_desc, port_desc + sizeof port_desc);
    size_t n = d.size() - 4;
    d[2] = uint8_t(n >> 8);
    d[3] = uint8_t(n);
}

std::mutex g_family_mu;
std::vector<const san_family_ops *> &families() {
    static std::vector<const san_family_ops *> list = [] {
        std::vector<const san_family_ops *> v;
        for (const san_family_ops &f : kBuiltin) v.push_back(&f);
        return v;
    }();
    return list;
}

}  // namespace

int san_family_register(const san_family_ops *ops) {
    if (!ops || !ops->name) return -1;
    std::lock_guard<std::mutex> g(g_family_mu);
    for (auto *f : families())
        if (strcmp(f->name, ops->name) == 0) return -1;
    families().push_back(ops);
    return 0;
}

const san_family_ops *san_family_find(const std::string &name) {
    std::lock_guard<std::mutex> g(g_family_mu);
    for (auto *f : families())
        if (name == f->name) return f;
    return nullptr;
}

int san_unit_owner(const san_t *san, int unit) {
    if (unit < 0 || size_t(unit) >= san->rt.size()) return -1;
    const san_unit_rt &rt = *san->rt[size_t(unit)];
    return rt.fam && rt.fam->state_new == owner_new && rt.fam_state ? owner_of(rt.fam_state)->owner.load()
                                                                    : 0;
}
