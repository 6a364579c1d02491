// The SMC medium changer of the simulated SAN: element map pages, READ ELEMENT STATUS and MOVE MEDIUM on
// the changer's shared state (san_tape.h).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "bv_byteorder.h"
#include "san_internal.h"
#include "san_tape_internal.h"

namespace {

enum : uint8_t {
    OP_TEST_UNIT_READY = 0x00,
    OP_REQUEST_SENSE = 0x03,
    OP_INIT_ELEMENT_STATUS = 0x07,
    OP_INQUIRY = 0x12,
    OP_MODE_SELECT6 = 0x15,
    OP_RESERVE6 = 0x16,
    OP_RELEASE6 = 0x17,
    OP_MODE_SENSE6 = 0x1A,
    OP_PREVENT_ALLOW = 0x1E,
    OP_MODE_SELECT10 = 0x55,
    OP_MODE_SENSE10 = 0x5A,
    OP_REPORT_LUNS = 0xA0,
    OP_MOVE_MEDIUM = 0xA5,
    OP_READ_ELEMENT_STATUS = 0xB8,
    OP_INIT_ELEMENT_STATUS_RANGE = 0xE7,
};

// Element descriptor fields (SMC-3 READ ELEMENT STATUS).
enum : uint8_t {
    ED_FULL = 0x01,
    ED_IMPEXP = 0x02,
    ED_ACCESS = 0x08,
    ED_EXENAB = 0x10,
    ED_INENAB = 0x20,
    ED_SVALID = 0x80,
    ED_ID_VALID = 0x20,
    ED_LU_VALID = 0x10,
    PAGE_PVOLTAG = 0x80,
};
enum : size_t {
    ED_BASE = 12,        // descriptor bytes before the volume tag
    ED_VOLTAG = 36,      // primary volume tag: 32 identifier bytes, 4 reserved
    ED_DESIG_HDR = 4,    // code set, identifier type, reserved, length
    ED_ID_TEXT = 32,     // vendor (8), product (16), serial (8 or more) blank-padded
    ED_VENDOR56_PAD = 4,
    RES_DATA_HDR = 8,
    RES_PAGE_HDR = 8,
};

struct Cmd {
    const san_desc &d;
    const san_unit &u;
    int unit;
    const uint8_t *cdb;
    uint32_t len;
    const san_io &io;
    san_status *st;
    ts_lock &l;
};

void illegal(Cmd &c, uint8_t asc = 0x24, uint8_t ascq = 0) {
    ts_check(c.st, TS_KEY_ILLEGAL, asc, ascq);
}

void reply(Cmd &c, const std::vector<uint8_t> &d, size_t alloc) {
    c.st->xfer = uint32_t(san_iov_copy_out(c.io, d.data(), std::min(d.size(), alloc)));
}

void pad(uint8_t *dst, const std::string &s, size_t n) {
    memset(dst, ' ', n);
    memcpy(dst, s.data(), std::min(n, s.size()));
}

// --- mode pages -------------------------------------------------------------------------------------

std::vector<uint8_t> page_1d(const san_unit &u) {
    std::vector<uint8_t> p(20, 0);
    p[0] = 0x1D;
    p[1] = 0x12;
    store_be16(&p[2], uint16_t(u.transport_addr));
    store_be16(&p[4], 1);
    store_be16(&p[6], uint16_t(u.first_slot));
    store_be16(&p[8], uint16_t(u.slots));
    store_be16(&p[10], uint16_t(u.first_ie));
    store_be16(&p[12], uint16_t(u.ie));
    store_be16(&p[14], uint16_t(u.first_drive));
    store_be16(&p[16], uint16_t(u.drives.size()));
    return p;
}

std::vector<uint8_t> page_1e() {
    return {0x1E, 0x02, 0x00, 0x00};  // one transport that does not rotate
}

std::vector<uint8_t> page_1f() {
    // Storage in slots, IE and drives; moves from any kind of element to those.
    constexpr uint8_t kStorage = 0x0E;
    std::vector<uint8_t> p(20, 0);
    p[0] = 0x1F;
    p[1] = 0x12;
    p[2] = kStorage;
    for (int i = 4; i < 8; ++i) p[size_t(i)] = kStorage;
    return p;
}

void mode_sense(Cmd &c) {
    bool ten = c.cdb[0] == OP_MODE_SENSE10;
    if (c.len < (ten ? 10u : 6u)) return illegal(c);
    int pc = c.cdb[2] >> 6, page = c.cdb[2] & 0x3F, sub = c.cdb[3];
    size_t alloc = ten ? load_be16(c.cdb + 7) : c.cdb[4];
    if (pc == 3) return ts_check(c.st, TS_KEY_ILLEGAL, 0x39, 0x00);
    if (sub != 0 && !(page == 0x3F && sub == 0xFF)) return illegal(c);
    std::vector<std::vector<uint8_t>> pages;
    if (page == 0x1D || page == 0x3F) pages.push_back(page_1d(c.u));
    if (page == 0x1E || page == 0x3F) pages.push_back(page_1e());
    if (page == 0x1F || page == 0x3F) pages.push_back(page_1f());
    if (pages.empty()) return illegal(c);
    // A changer has no block descriptors, so DBD changes nothing.
    std::vector<uint8_t> d(ten ? 8 : 4, 0);
    for (auto &p : pages) {
        if (pc == 1) std::fill(p.begin() + 2, p.end(), 0);  // nothing is changeable
        d.insert(d.end(), p.begin(), p.end());
    }
    if (ten)
        store_be16(&d[0], uint16_t(d.size() - 2));
    else
        d[0] = uint8_t(d.size() - 1);
    reply(c, d, alloc);
}

// --- READ ELEMENT STATUS ----------------------------------------------------------------------------

// Where a data transfer element descriptor puts the drive's identifier, and its length.
struct DriveId {
    bool present;
    size_t pad;  // zero bytes before the text (inside the identifier)
};

DriveId drive_id(const san_unit &u, bool dvcid) {
    switch (u.layout) {
        case SAN_LAYOUT_SMC3:
            return {dvcid, 0};
        case SAN_LAYOUT_VENDOR52:
            return {true, 0};
        case SAN_LAYOUT_VENDOR56:
            return {true, ED_VENDOR56_PAD};
        default:
            return {false, 0};
    }
}

// The identifier text of a drive: vendor (8) and product (16) blank-padded, then the serial, padded
// to 8 characters and kept whole when longer (what a host matches it against).
std::string drive_text(const san_unit &dv) {
    std::string v = dv.vendor, p = dv.product, s = dv.serial;
    v.resize(8, ' ');
    p.resize(16, ' ');
    if (s.size() < ED_ID_TEXT - 24) s.resize(ED_ID_TEXT - 24, ' ');
    return v + p + s;
}

void element_descriptor(Cmd &c, int idx, bool voltag, bool dvcid, std::vector<uint8_t> &out) {
    ts_map m{c.u};
    san_elem_type t = m.type_of(idx);
    const ts_elem &e = c.l.r.elems[size_t(idx)];
    const san_unit *dv = t == SAN_ELEM_DRIVE ? &c.d.units[size_t(c.u.drives[size_t(idx - m.drive_elem(0))])] : nullptr;
    DriveId id = dv ? drive_id(c.u, dvcid) : DriveId{false, 0};
    std::string text = id.present ? drive_text(*dv) : "";
    size_t q = ED_BASE + (voltag ? size_t(ED_VOLTAG) : size_t(0));
    // Without an identifier the descriptor ends in an empty one (its 4-byte header).
    out.assign(q + ED_DESIG_HDR + (id.present ? size_t(id.pad) + text.size() : size_t(0)), 0);
    uint8_t *p = out.data();
    store_be16(p, uint16_t(m.addr_of(idx)));
    uint8_t fl = e.full ? ED_FULL : 0;
    if (t == SAN_ELEM_IE) {
        fl |= ED_INENAB | ED_EXENAB;
        if (e.imported) fl |= ED_IMPEXP;
        if (!c.l.r.door_open) fl |= ED_ACCESS;
    } else if (t != SAN_ELEM_TRANSPORT) {
        fl |= ED_ACCESS;
    }
    p[2] = fl;
    if (dv) {
        const san_path &dp = dv->paths[0];
        p[6] = uint8_t(ED_ID_VALID | ED_LU_VALID | (dp.lun & 7));
        p[7] = uint8_t(dp.id);
    }
    if (e.full && e.svalid) {
        p[9] = ED_SVALID;
        store_be16(p + 10, e.source);
    }
    if (voltag && e.full) pad(p + ED_BASE, e.barcode, 32);
    if (id.present) {
        p[q] = 2;      // code set: ASCII
        p[q + 1] = 0;  // identifier type: vendor specific
        p[q + 3] = uint8_t(id.pad + text.size());
        memcpy(p + q + ED_DESIG_HDR + id.pad, text.data(), text.size());
    }
}

void read_element_status(Cmd &c) {
    if (c.len < 12) return illegal(c);
    int type = c.cdb[1] & 0x0F;
    bool voltag = c.cdb[1] & 0x10;
    int start = load_be16(c.cdb + 2);
    int count = load_be16(c.cdb + 4);
    bool dvcid = c.cdb[6] & 0x01;
    size_t alloc = size_t(c.cdb[7]) << 16 | size_t(c.cdb[8]) << 8 | c.cdb[9];
    if (type > SAN_ELEM_DRIVE) return illegal(c);
    ts_map m{c.u};
    if (m.index(start) < 0) return illegal(c, 0x21, 0x01);
    std::vector<int> pick;
    for (int i = 0; i < m.count(); ++i)
        if ((type == SAN_ELEM_ALL || m.type_of(i) == type) && m.addr_of(i) >= start) pick.push_back(i);
    std::sort(pick.begin(), pick.end(), [&](int a, int b) { return m.addr_of(a) < m.addr_of(b); });
    if (int(pick.size()) > count) pick.resize(size_t(count));
    // One page per run of one element type, in address order; descriptors of a long serial would make a
    // page's descriptors unequal, so a page's length is its longest.
    std::vector<uint8_t> body;
    std::vector<size_t> cuts;  // ends of whole descriptors, for the allocation cut
    size_t i = 0;
    while (i < pick.size()) {
        san_elem_type t = m.type_of(pick[i]);
        size_t j = i;
        std::vector<std::vector<uint8_t>> descs;
        size_t dl = 0;
        while (j < pick.size() && m.type_of(pick[j]) == t) {
            std::vector<uint8_t> one;
            element_descriptor(c, pick[j], voltag, dvcid, one);
            dl = std::max(dl, one.size());
            descs.push_back(std::move(one));
            ++j;
        }
        size_t ph = body.size();
        body.resize(ph + RES_PAGE_HDR, 0);
        body[ph] = uint8_t(t);
        body[ph + 1] = voltag ? PAGE_PVOLTAG : 0;
        store_be16(&body[ph + 2], uint16_t(dl));
        size_t bytes = dl * descs.size();
        body[ph + 5] = uint8_t(bytes >> 16);
        body[ph + 6] = uint8_t(bytes >> 8);
        body[ph + 7] = uint8_t(bytes);
        for (auto &one : descs) {
            one.resize(dl, 0);
            body.insert(body.end(), one.begin(), one.end());
            cuts.push_back(body.size());
        }
        i = j;
    }
    std::vector<uint8_t> d(RES_DATA_HDR, 0);
    store_be16(&d[0], uint16_t(pick.empty() ? start : m.addr_of(pick[0])));
    store_be16(&d[2], uint16_t(pick.size()));
    d[5] = uint8_t(body.size() >> 16);
    d[6] = uint8_t(body.size() >> 8);
    d[7] = uint8_t(body.size());
    d.insert(d.end(), body.begin(), body.end());
    size_t send = d.size();
    if (alloc < send) {
        // Cut at a descriptor boundary.
        send = std::min<size_t>(alloc, RES_DATA_HDR);
        for (size_t cut : cuts)
            if (RES_DATA_HDR + cut <= alloc) send = RES_DATA_HDR + cut;
    }
    d.resize(send);
    reply(c, d, send);
}

void move_medium(Cmd &c) {
    if (c.len < 12) return illegal(c);
    int transport = load_be16(c.cdb + 2), src = load_be16(c.cdb + 4), dst = load_be16(c.cdb + 6);
    if (transport != c.u.transport_addr && transport != 0) return illegal(c, 0x21, 0x01);
    if (c.cdb[10] & 0x01) return illegal(c);  // no medium can be inverted
    ts_sense s;
    if (!ts_move(c.d, c.unit, c.l, src, dst, &s)) ts_check(c.st, s.key, s.asc, s.ascq);
}

void request_sense(Cmd &c) {
    std::vector<uint8_t> d(18);
    san_build_sense(d.data(), TS_KEY_NONE, 0, 0);
    reply(c, d, c.len >= 5 ? c.cdb[4] : 0);
}

bool dispatch(Cmd &c, san_t *san, int path) {
    switch (c.cdb[0]) {
        case OP_TEST_UNIT_READY:
        case OP_INIT_ELEMENT_STATUS:
        case OP_INIT_ELEMENT_STATUS_RANGE:
        case OP_RESERVE6:
        case OP_RELEASE6:
            return false;
        case OP_REQUEST_SENSE:
            request_sense(c);
            return false;
        case OP_INQUIRY:
        case OP_REPORT_LUNS:
            san_identity_exec(san, c.unit, path, c.cdb, c.len, c.io, c.st);
            return false;
        case OP_MODE_SENSE6:
        case OP_MODE_SENSE10:
            mode_sense(c);
            return false;
        case OP_MODE_SELECT6:
        case OP_MODE_SELECT10:
            return false;  // nothing of a changer's pages can be changed; accepted as sent
        case OP_PREVENT_ALLOW:
            if (c.len < 6) {
                illegal(c);
                return false;
            }
            c.l.r.prevent = c.cdb[4] & 0x01;
            return true;
        case OP_MOVE_MEDIUM:
            move_medium(c);  // writes the state itself
            return false;
        case OP_READ_ELEMENT_STATUS:
            read_element_status(c);
            return false;
        default:
            illegal(c, 0x20);
            return false;
    }
}

}  // namespace

void san_changer_exec(san_t *san, int unit, int path, const uint8_t *cdb, uint32_t cdblen, const san_io &io,
                      san_status *st) {
    const san_desc &d = san_description(san);
    int delay = 0;
    {
        ts_lock l(d, unit);
        if (!l.ok()) {
            if (cdb[0] == OP_INQUIRY) return san_identity_exec(san, unit, path, cdb, cdblen, io, st);
            return ts_check(st, TS_KEY_NOT_READY, 0x04, 0x03);
        }
        Cmd c{d, d.units[size_t(unit)], unit, cdb, cdblen, io, st, l};
        bool had_faults = !l.r.faults.empty();
        bool dirty = false;
        if (ts_apply_fault(l, cdb, false, st, &delay)) {
        } else if (l.r.offline && cdb[0] != OP_INQUIRY) {
            ts_check(st, TS_KEY_NOT_READY, 0x04, 0x8D);
        } else {
            dirty = dispatch(c, san, path);
        }
        if (dirty || had_faults) l.commit();
        if (l.r.log) ts_log_command(d, unit, cdb, cdblen, io, *st);
    }
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
}
