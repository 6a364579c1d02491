// The SCSI responder of the simulated SAN: faults first, then the unit's family hook, then the generic
// disk responder, the changer and drive modules (san_tape.h) or the identity commands of other units.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

#include "bv_byteorder.h"
#include "san.h"
#include "san_internal.h"
#include "san_iscsi.h"
#include "san_tape_internal.h"

namespace {

// WRITE(16), the form finish_torn_write builds for an iSCSI LUN whatever write opcode the caller
// sent.
enum : uint8_t { kWrite16 = 0x8A };

// One command on its way through the responder. It lives on the stack of san_exec or
// san_identity_exec and borrows the caller's CDB, io and status, so a handler must not keep it
// past the call. Handlers answer through st; one that returns without touching it has completed
// with good status.
struct Cmd {
    san_t *san;
    int ui;
    int path;
    const san_unit &u;
    san_unit_rt &rt;
    const uint8_t *cdb;
    uint32_t len;
    const san_io &io;
    san_status *st;
};

// Ends the command with CHECK CONDITION. xfer goes back to 0 so that data moved before the failure
// isn't counted. Callers that pass a block as info first subtract io.info_base from it.
void check(Cmd &c, uint8_t key, uint8_t asc, uint8_t ascq, bool info_valid = false, uint64_t info = 0) {
    c.st->scsi_status = 2;
    c.st->sense_len = san_build_sense(c.st->sense, key, asc, ascq, info_valid, info);
    c.st->xfer = 0;
}
void illegal(Cmd &c, uint8_t asc = 0x24) {
    check(c, 5, asc, 0);
}

// Answers data-in built in memory, cut to the allocation length and the caller's room.
void reply(Cmd &c, const std::vector<uint8_t> &d, size_t alloc) {
    // Two limits apply: the allocation length here, and the room in the iov inside
    // san_iov_copy_out, whose count becomes xfer. A cut answer is no error: 96 bytes of inquiry
    // data with an allocation length of 36 give xfer 36.
    size_t n = std::min(d.size(), alloc);
    c.st->xfer = uint32_t(san_iov_copy_out(c.io, d.data(), n));
}

// Fills a fixed-width text field: blanks first, then the text over them, cut at n and without a
// terminator.
void pad_copy(uint8_t *dst, const std::string &s, size_t n) {
    memset(dst, ' ', n);
    memcpy(dst, s.data(), std::min(n, s.size()));
}

// INQUIRY, REPORT LUNS and REQUEST SENSE. apply_faults lets them through device-level faults, so a
// busy or not-ready unit can still be identified.
bool identity_cmd(uint8_t op) {
    return op == 0x12 || op == 0xA0 || op == 0x03;
}

// VERIFY(10), 0x2F, carries data-out too but leaves the medium alone, so it is not listed;
// dataout_len adds it by itself.
bool is_write_op(uint8_t op) {
    return op == 0x0A || op == 0x2A || op == 0xAA || op == 0x8A || op == 0x2E || op == 0x3B;
}

// LBA and block count of a medium-access command; false for other opcodes.
bool rw_range(const uint8_t *cdb, uint32_t len, uint64_t *lba, uint64_t *n) {
    switch (cdb[0]) {
        // The 6-byte forms have a 21-bit LBA, and a count of 0 means 256 blocks. In the longer
        // forms below a count of 0 means no blocks.
        case 0x08:
        case 0x0A:
            if (len < 6) return false;
            *lba = uint64_t(cdb[1] & 0x1F) << 16 | uint64_t(cdb[2]) << 8 | cdb[3];
            *n = cdb[4] ? cdb[4] : 256;
            return true;
        case 0x28:
        case 0x2A:
        case 0x2E:
        case 0x2F:
            // Each length test comes before the fields are read, so a short CDB is never read past
            // its end. do_rw turns the false into an illegal request.
            if (len < 10) return false;
            *lba = load_be32(cdb + 2);
            *n = load_be16(cdb + 7);
            return true;
        case 0xA8:
        case 0xAA:
            if (len < 12) return false;
            *lba = load_be32(cdb + 2);
            *n = load_be32(cdb + 6);
            return true;
        case 0x88:
        case 0x8A:
        case 0x8F:
            if (len < 16) return false;
            *lba = load_be64(cdb + 2);
            *n = load_be32(cdb + 10);
            return true;
        default:
            return false;
    }
}

// A hold of the unit, path and opcode keeps the command here until the hold is cleared.
void wait_holds(Cmd &c) {
    std::unique_lock<std::mutex> g(c.san->fault_mu);
    int id = -1;
    for (auto &e : c.san->faults) {
        const san_fault &f = e.f;
        // A negative path or opcode in the fault matches any, and a count of 0 means it is used
        // up.
        if (f.kind != SAN_F_HOLD || f.unit != c.ui || (f.path >= 0 && f.path != c.path) || f.count == 0 ||
            (f.opcode >= 0 && f.opcode != c.cdb[0]))
            continue;
        // A used-up hold stays in the list, because the wait below ends when the entry disappears.
        // With count 1 the first command takes it to 0 and waits, while later commands pass. A
        // negative count holds every matching command.
        if (e.f.count > 0) --e.f.count;
        // Only the id is kept: the wait releases fault_mu, and the list may change meanwhile, so a
        // reference to the entry could dangle.
        id = e.id;
        break;
    }
    if (id < 0) return;
    // Whoever removes the hold has to notify hold_cv, or the command sleeps on.
    c.san->hold_cv.wait(g, [&] {
        for (auto &e : c.san->faults)
            if (e.id == id) return false;
        return true;
    });
}

// What a fault leaves for after the command: a host status to complete it with, or a torn write.
struct FaultAfter {
    // -1 means no host status to apply. san_exec applies it after the command has run.
    int host = -1;
    bool torn = false;
    // First block that must not reach the medium, as an absolute LBA; info_base is subtracted only
    // when the sense is built.
    uint64_t torn_lba = 0;
    uint8_t asc = 0, ascq = 0;
};

// Faults of the unit and path, in the order a real path would show them. Returns true when one
// answered the command (a torn write is answered by finish_torn_write).
bool apply_faults(Cmd &c, FaultAfter *after) {
    // Held for the whole scan, since matching changes count, skip and fault_seen, which commands
    // on other paths use too.
    std::lock_guard<std::mutex> g(c.san->fault_mu);
    uint64_t lba = 0, n = 0;
    bool rw = rw_range(c.cdb, c.len, &lba, &n);
    uint8_t op = c.cdb[0];
    // The outer loop goes by kind, so this order decides which fault wins, whatever order they
    // were added in. Among faults of one kind the earliest in the list is taken.
    static const san_fault_kind order[] = {SAN_F_PATH_DOWN,   SAN_F_TIMEOUT,        SAN_F_HOST_STATUS,
                                           SAN_F_BUSY,        SAN_F_RESV_CONFLICT,  SAN_F_UNIT_ATTENTION,
                                           SAN_F_NOT_READY,   SAN_F_SENSE,          SAN_F_MEDIUM_ERROR};
    for (san_fault_kind kind : order) {
        for (auto it = c.san->faults.begin(); it != c.san->faults.end(); ++it) {
            san_fault &f = it->f;
            if (f.kind != kind || f.unit != c.ui || (f.path >= 0 && f.path != c.path) || f.count == 0)
                continue;
            if (f.opcode >= 0 && f.opcode != op) continue;
            bool identity_exempt = identity_cmd(op) && f.opcode < 0;   // unless the fault names the opcode
            if (kind == SAN_F_HOLD) continue;   // waited for before the faults
            if (kind == SAN_F_MEDIUM_ERROR) {
                // Both ranges include their last block. A read of 8 blocks at LBA 100 covers 100
                // to 107, so a fault starting at 107 matches and one starting at 108 doesn't. The
                // n == 0 test comes first because lba + n - 1 would otherwise name a block outside
                // the command.
                if (!rw || n == 0 || f.lba_first > lba + n - 1 || f.lba_last < lba) continue;
            } else if (identity_exempt && kind != SAN_F_PATH_DOWN && kind != SAN_F_TIMEOUT &&
                       kind != SAN_F_HOST_STATUS) {
                continue;
            }
            // Counted before the counting and skip tests, so matches that let the command pass are
            // included.
            auto &seen = c.san->fault_seen[it->id];
            seen.unit = f.unit;
            ++seen.seen;
            if (f.counting) continue;
            // With skip 2 the first two matching commands pass and the third gets the fault. count
            // isn't used up while skipping.
            if (f.skip > 0) {
                --f.skip;
                continue;
            }
            switch (kind) {
                case SAN_F_PATH_DOWN:
                case SAN_F_TIMEOUT:
                    c.st->host_status = kind == SAN_F_PATH_DOWN ? 1 : 3;
                    // Marks that the command never completed; san_exec then leaves host_status as
                    // set here.
                    c.st->no_result = true;
                    break;
                case SAN_F_HOST_STATUS:
                    // Only noted here: the command still runs, so a write can reach the medium and
                    // yet be reported with a host error.
                    after->host = f.status;
                    break;
                case SAN_F_BUSY:
                    c.st->scsi_status = 8;
                    break;
                case SAN_F_RESV_CONFLICT:
                    c.st->scsi_status = 0x18;
                    break;
                case SAN_F_UNIT_ATTENTION:
                    check(c, 6, uint8_t(f.asc >= 0 ? f.asc : 0x29), uint8_t(f.ascq >= 0 ? f.ascq : 0));
                    break;
                case SAN_F_NOT_READY:
                    check(c, 2, uint8_t(f.asc >= 0 ? f.asc : 0x04), uint8_t(f.ascq >= 0 ? f.ascq : 0x01));
                    break;
                case SAN_F_SENSE:
                    check(c, uint8_t(f.key), uint8_t(f.asc >= 0 ? f.asc : 0), uint8_t(f.ascq >= 0 ? f.ascq : 0),
                          f.info_valid, f.info);
                    break;
                case SAN_F_MEDIUM_ERROR: {
                    // First block that the fault and the command share. For a command on 100 to
                    // 107 and a fault on 103 to 200 this is 103; for a fault that starts at 50 it
                    // is 100.
                    uint64_t hit = std::max(f.lba_first, lba);
                    if (is_write_op(op) && f.torn) {
                        // The sense waits for finish_torn_write, which first writes the leading
                        // blocks, after fault_mu has been released.
                        after->torn = true;
                        after->torn_lba = hit;
                        after->asc = uint8_t(f.asc >= 0 ? f.asc : 0x0C);
                        after->ascq = uint8_t(f.ascq >= 0 ? f.ascq : 0);
                    } else if (is_write_op(op)) {
                        check(c, 3, uint8_t(f.asc >= 0 ? f.asc : 0x0C), uint8_t(f.ascq >= 0 ? f.ascq : 0),
                              true, hit - c.io.info_base);
                    } else {
                        check(c, 3, uint8_t(f.asc >= 0 ? f.asc : 0x11), uint8_t(f.ascq >= 0 ? f.ascq : 0),
                              true, hit - c.io.info_base);
                    }
                    break;
                }
                case SAN_F_HOLD:
                    break;
            }
            // Erasing ends the life of f and it, so nothing below may use them; both ways on leave
            // the inner loop. A negative count is never lowered and the fault stays until it is
            // removed.
            if (f.count > 0 && --f.count == 0) c.san->faults.erase(it);
            // Leaves only the loop over the list, so one command uses up at most one host-status
            // fault.
            if (kind == SAN_F_HOST_STATUS) break;   // the command goes on; later kinds may still answer
            return true;
        }
    }
    return false;
}

// --- identity ---------------------------------------------------------------------------------------

std::vector<uint8_t> standard_inquiry(const Cmd &c) {
    std::vector<uint8_t> d(96, 0);
    d[0] = uint8_t(c.u.ptype);
    d[1] = c.u.ptype == 1 || c.u.ptype == 8 ? 0x80 : 0;  // removable medium
    d[2] = 5;
    d[3] = 0x12;
    // MultiP, set when the unit is reached by more than one path.
    d[6] = c.u.paths.size() > 1 ? 0x10 : 0;
    d[7] = 0x02;
    pad_copy(&d[8], c.u.vendor, 8);
    pad_copy(&d[16], c.u.product, 16);
    pad_copy(&d[32], c.u.revision, 4);
    // The unit's own bytes go over the generated ones, each run at its offset, and lengthen the
    // data if they reach past byte 96.
    for (auto &e : c.u.inquiry) {
        if (d.size() < e.first + e.second.size()) d.resize(e.first + e.second.size(), 0);
        memcpy(&d[size_t(e.first)], e.second.data(), e.second.size());
    }
    // Additional length: the bytes after byte 4, so 91 for the plain 96. Set after the overrides
    // because they may have changed the size, which also means an override of byte 4 doesn't last.
    d[4] = uint8_t(d.size() - 5);
    return d;
}

// Builds one VPD page. Pages generated here come before one of the same number in the unit's vpd
// table, which is returned as stored, header included. With found false do_inquiry refuses the
// command.
std::vector<uint8_t> vpd_page(const Cmd &c, int page, bool *found) {
    std::vector<uint8_t> d;
    *found = true;
    // Starts the 4-byte page header with a length of 0; close fills it in once the body is
    // complete, so close must come last.
    auto head = [&](uint8_t code) { d = {uint8_t(c.u.ptype), code, 0, 0}; };
    auto close = [&]() {
        size_t n = d.size() - 4;
        d[2] = uint8_t(n >> 8);
        d[3] = uint8_t(n);
    };
    bool has_serial = !c.u.serial.empty();
    // A changed identity alters every identifier: binary ones in their last byte, texts by a suffix.
    uint32_t gen = c.rt.identity_gen.load();
    // Generation 0 leaves an identifier as configured. Later ones are worked out from the
    // configured value, not from the previous change.
    auto changed = [gen](std::vector<uint8_t> id, bool text) {
        if (!gen || id.empty()) return id;
        if (!text) {
            // The mask runs from 1 to 255 and is never 0, so the byte always differs from the
            // configured one: generation 1 gives 2, 254 gives 255 and 255 gives 1.
            id.back() ^= uint8_t(gen % 255 + 1);
        } else {
            std::string sfx = "." + std::to_string(gen);
            // Keeps the text with its suffix within 252 bytes, so its length fits the single
            // length byte of a designator. For generation 12 the suffix is .12 and a longer text
            // is cut to 249 first.
            if (id.size() + sfx.size() > 252) id.resize(252 - sfx.size());
            id.insert(id.end(), sfx.begin(), sfx.end());
        }
        return id;
    };
    // The list has to follow the conditions of the branches below, so that a page is offered just
    // when it can be read.
    if (page == 0x00) {
        head(0);
        d.push_back(0x00);
        if (has_serial) d.push_back(0x80);
        if (c.u.ptype == 0 && c.u.page83) d.push_back(0x83);
        for (auto &p : c.u.vpd) d.push_back(uint8_t(p.first));
        close();
    } else if (page == 0x80 && has_serial) {
        head(0x80);
        std::vector<uint8_t> serial = changed({c.u.serial.begin(), c.u.serial.end()}, true);
        d.insert(d.end(), serial.begin(), serial.end());
        close();
    } else if (page == 0x83 && c.u.ptype == 0 && c.u.page83) {
        head(0x83);
        for (auto &des : c.u.designators) {
            d.push_back(uint8_t(des.codeset));
            d.push_back(uint8_t(des.type));  // associated with the logical unit
            d.push_back(0);
            // Code set 2 is ASCII, so those designators take the text suffix and the others the
            // changed byte.
            std::vector<uint8_t> id = changed(des.id, des.codeset == 2);
            d.push_back(uint8_t(id.size()));
            d.insert(d.end(), id.begin(), id.end());
        }
        // This designator depends on the path the command came by, so two paths to one unit return
        // different page 0x83 data. Port 3 ends in the bytes 00 03.
        uint32_t port = c.u.paths[c.path].rel_port;
        uint8_t rp[8] = {1, 0x14, 0, 4, 0, 0, uint8_t(port >> 8), uint8_t(port)};  // target port, type 4
        d.insert(d.end(), rp, rp + 8);
        close();
    } else if (c.u.vpd.count(page)) {
        d = c.u.vpd.at(page);
    } else {
        *found = false;
    }
    return d;
}

void do_inquiry(Cmd &c) {
    if (c.len < 6) return illegal(c);
    size_t alloc = load_be16(c.cdb + 3);
    bool evpd = c.cdb[1] & 1;
    int page = c.cdb[2];
    // The obsolete CmdDt bit is refused, and so is a page code without EVPD.
    if (c.cdb[1] & 0x02 || (!evpd && page)) return illegal(c);
    std::vector<uint8_t> d;
    if (!evpd) {
        d = standard_inquiry(c);
        // The family hook is handed the whole page before reply cuts it to the allocation length;
        // page -1 stands for the standard data.
        if (c.rt.fam && c.rt.fam->identity) c.rt.fam->identity(c.u, c.path, -1, d, c.rt.fam_state);
    } else {
        bool found;
        d = vpd_page(c, page, &found);
        if (!found) return illegal(c);
        if (c.rt.fam && c.rt.fam->identity) c.rt.fam->identity(c.u, c.path, page, d, c.rt.fam_state);
    }
    reply(c, d, alloc);
}

void do_request_sense(Cmd &c) {
    std::vector<uint8_t> d(18);
    // Reports no sense: check hands the sense over with the failing command itself, so nothing is
    // left pending.
    san_build_sense(d.data(), 0, 0, 0);
    reply(c, d, c.len >= 5 ? c.cdb[4] : 0);
}

void do_report_luns(Cmd &c) {
    if (c.len < 12) return illegal(c);
    // The list covers the target this path leads to: LUNs of the units that have a path with the
    // same host, channel and id.
    const san_path &me = c.u.paths[c.path];
    std::vector<int> luns;
    for (auto &u : c.san->desc.units)
        for (auto &p : u.paths)
            if (p.host == me.host && p.channel == me.channel && p.id == me.id) luns.push_back(p.lun);
    std::sort(luns.begin(), luns.end());
    std::vector<uint8_t> d(8 + 8 * luns.size(), 0);
    // The list length leaves out the 8-byte header, so three LUNs give 24.
    store_be32(&d[0], uint32_t(8 * luns.size()));
    for (size_t i = 0; i < luns.size(); ++i) {
        // LUNs below 256 use peripheral addressing with a first byte of 0, larger ones the flat
        // form marked by 0x40. LUN 300 is 0x12C and becomes 0x41 0x2C.
        d[8 + 8 * i] = luns[i] < 256 ? 0 : uint8_t(0x40 | (luns[i] >> 8));
        d[9 + 8 * i] = uint8_t(luns[i]);
    }
    reply(c, d, load_be32(c.cdb + 6));
}

// --- mode pages -------------------------------------------------------------------------------------

std::map<int, std::vector<uint8_t>> mode_pages(const san_unit &u) {
    // Keyed by page << 8 | subpage, so the caching page is 0x800 and a walk of the map gives pages
    // in ascending order.
    std::map<int, std::vector<uint8_t>> m;
    std::vector<uint8_t> caching(20, 0), control(12, 0);
    caching[0] = 0x08;
    // A page's length byte leaves out its own two-byte header: 18 for the 20-byte page.
    caching[1] = 18;
    caching[2] = 0x04;  // write cache enabled
    control[0] = 0x0A;
    control[1] = 10;
    control[3] = 0x10;  // unrestricted reordering
    m[0x08 << 8] = caching;
    m[0x0A << 8] = control;
    // Pages configured for the unit replace the defaults of the same key or add new ones.
    for (auto &p : u.mode) m[p.first] = p.second;
    return m;
}

void do_mode_sense(Cmd &c) {
    bool ten = c.cdb[0] == 0x5A;
    if (c.len < (ten ? 10u : 6u)) return illegal(c);
    bool dbd = c.cdb[1] & 0x08;
    // Page control: 0 current, 1 changeable, 2 default, 3 saved. Current and default values are
    // the same here.
    int pc = c.cdb[2] >> 6;
    int page = c.cdb[2] & 0x3F;
    int sub = c.cdb[3];
    size_t alloc = ten ? load_be16(c.cdb + 7) : c.cdb[4];
    if (pc == 3) return check(c, 5, 0x39, 0);  // saving parameters not supported
    auto pages = mode_pages(c.u);
    std::vector<uint8_t> body;
    auto add = [&](const std::vector<uint8_t> &p) {
        // Bit 0x40 marks the subpage format, with a 4-byte header instead of 2. The header is
        // copied even when changeable values are asked for; only the body turns to zeros.
        size_t hdr = (p[0] & 0x40) ? 4 : 2;
        body.insert(body.end(), p.begin(), p.begin() + hdr);
        if (pc == 1)
            body.insert(body.end(), p.size() - hdr, 0);  // nothing is changeable
        else
            body.insert(body.end(), p.begin() + hdr, p.end());
    };
    if (page == 0x3F) {
        // For all pages, subpage 0 returns the base pages and 0xFF the subpages as well; other
        // values are refused.
        if (sub != 0 && sub != 0xFF) return illegal(c);
        for (auto &p : pages)
            if (sub == 0xFF || (p.first & 0xFF) == 0) add(p.second);
    } else {
        bool any = false;
        for (auto &p : pages) {
            if ((p.first >> 8) == page && (sub == 0xFF || (p.first & 0xFF) == sub)) {
                add(p.second);
                any = true;
            }
        }
        if (!any) return illegal(c);
    }
    std::vector<uint8_t> bd;
    if (!dbd && c.u.ptype == 0) {
        bd.assign(8, 0);
        // The short block descriptor has 24 bits for the count, so a larger disk reports 0xFFFFFF.
        uint32_t nb = c.u.blocks > 0xFFFFFF ? 0xFFFFFF : uint32_t(c.u.blocks);
        bd[1] = uint8_t(nb >> 16);
        bd[2] = uint8_t(nb >> 8);
        bd[3] = uint8_t(nb);
        bd[5] = uint8_t(c.u.blksize >> 16);
        bd[6] = uint8_t(c.u.blksize >> 8);
        bd[7] = uint8_t(c.u.blksize);
    }
    std::vector<uint8_t> d;
    if (ten) {
        d.assign(8, 0);
        // The header gives the descriptor length, which is 0 when DBD is set or the unit is no
        // disk, so a reader knows where the pages start.
        store_be16(&d[6], uint16_t(bd.size()));
    } else {
        d.assign(4, 0);
        d[3] = uint8_t(bd.size());
    }
    d.insert(d.end(), bd.begin(), bd.end());
    d.insert(d.end(), body.begin(), body.end());
    // The mode data length doesn't count its own field: 2 bytes in the 10-byte form, 1 in the
    // other. A 4-byte header, 8-byte descriptor and 20-byte page make 32 bytes, and byte 0 says
    // 31.
    if (ten)
        store_be16(&d[0], uint16_t(std::min<size_t>(d.size() - 2, 0xFFFF)));
    else
        d[0] = uint8_t(std::min<size_t>(d.size() - 1, 0xFF));
    reply(c, d, alloc);
}

// Walks the parameter list and checks its structure, but stores nothing, so MODE SENSE answers the
// same afterwards.
void do_mode_select(Cmd &c) {
    bool ten = c.cdb[0] == 0x55;
    if (c.len < (ten ? 10u : 6u)) return illegal(c);
    size_t plen = ten ? load_be16(c.cdb + 7) : c.cdb[4];
    // An empty parameter list is valid and changes nothing.
    if (plen == 0) return;
    std::vector<uint8_t> p(plen);
    if (c.io.dir != SAN_DIR_OUT || san_iov_copy_in(c.io, p.data(), plen) < plen) return illegal(c);
    size_t hdr = ten ? 8 : 4;
    if (plen < hdr) return check(c, 5, 0x1A, 0);
    size_t bdl = ten ? load_be16(&p[6]) : p[3];
    size_t off = hdr + bdl;
    if (off > plen) return check(c, 5, 0x26, 0);
    auto known = mode_pages(c.u);
    while (off < plen) {
        // The remaining length is tested before each header read, 2 bytes for a plain page and 4
        // for a subpage, so a cut list can't lead the parser past p.
        if (plen - off < 2) return check(c, 5, 0x26, 0);
        bool spf = p[off] & 0x40;
        int page = p[off] & 0x3F;
        if (spf && plen - off < 4) return check(c, 5, 0x26, 0);
        int sub = spf ? p[off + 1] : 0;
        // Size of the page with its header: a length byte of 18 gives 20, the step to the next
        // page.
        size_t n = spf ? 4 + size_t(load_be16(&p[off + 2])) : 2 + size_t(p[off + 1]);
        if (!known.count(page << 8 | sub) || off + n > plen) return check(c, 5, 0x26, 0);
        off += n;
    }
}

// --- medium access ----------------------------------------------------------------------------------

bool direct_aligned(const std::vector<struct iovec> &v, size_t idx, int cnt, uint64_t off, uint32_t align) {
    // O_DIRECT needs the file offset, each buffer address and each length aligned; one that isn't
    // sends the whole batch through the buffered descriptor.
    if (off % align) return false;
    for (size_t i = idx; i < idx + size_t(cnt); ++i)
        if (reinterpret_cast<uintptr_t>(v[i].iov_base) % align || v[i].iov_len % align) return false;
    return true;
}

// Reads or writes len bytes at byte offset off through the command's iov (cut to len).
bool medium_io(Cmd &c, bool write, uint64_t off, size_t len, size_t *done) {
    // Works on a copy of the iov, because san_iov_advance changes the entries after a partial
    // transfer and the caller's array must stay as it is.
    std::vector<struct iovec> v;
    size_t left = len;
    for (int i = 0; i < c.io.iovcnt && left; ++i) {
        size_t k = std::min(left, c.io.iov[i].iov_len);
        if (k) v.push_back({c.io.iov[i].iov_base, k});
        left -= k;
    }
    *done = 0;
    size_t idx = 0;
    while (idx < v.size()) {
        // One system call takes at most IOV_MAX entries, so longer lists go in batches. The
        // descriptor is chosen anew for each batch.
        int cnt = int(std::min<size_t>(v.size() - idx, IOV_MAX));
        // A block device is written through (O_DIRECT) wherever the memory allows it; the kernel keeps
        // the two descriptors' views of the device coherent.
        int fd = c.rt.dfd >= 0 && direct_aligned(v, idx, cnt, off + *done, c.u.blksize) ? c.rt.dfd : c.rt.fd;
        ssize_t r = write            ? pwritev(fd, &v[idx], cnt, off_t(off + *done))
                    : c.io.nowait ? preadv2(fd, &v[idx], cnt, off_t(off + *done), RWF_NOWAIT)
                                  : preadv(fd, &v[idx], cnt, off_t(off + *done));
        if (r < 0) {
            if (errno == EINTR) continue;
            // The page cache is short, or the file system has no RWF_NOWAIT. This returns true so
            // that do_rw doesn't report a medium error; the caller has to look at would_block
            // before it uses done.
            if (c.io.nowait && (errno == EAGAIN || errno == EOPNOTSUPP)) {
                c.st->would_block = true;
                return true;
            }
            return false;
        }
        if (r == 0) {
            // A write that moves nothing is a failure; retrying it could loop for ever.
            if (write) return false;
            // Past the end of a shrunken file: the rest reads as zeros.
            for (; idx < v.size(); ++idx) memset(v[idx].iov_base, 0, v[idx].iov_len), *done += v[idx].iov_len;
            return true;
        }
        *done += size_t(r);
        // Passes over the r bytes moved, so that a short transfer resumes in the middle of a
        // buffer.
        san_iov_advance(v, idx, r);
    }
    return true;
}

// Tells whether another path's persistent reservation bars this command. Call it with rt.mu held.
// The holder itself is never barred. Under type 5 held by path 0, an unregistered path 1 may read
// but not write; once registered it may do both.
bool pr_conflict(Cmd &c, bool write) {
    if (c.rt.pr_holder < 0 || c.rt.pr_holder == c.path) return false;
    bool registered = c.rt.pr_keys.count(c.path) != 0;
    switch (c.rt.pr_type) {
        case 1:
            return write;
        case 3:
            return true;
        case 5:
        case 7:
            return write && !registered;
        case 6:
        case 8:
            return !registered;
        default:
            return false;
    }
}

void do_rw(Cmd &c) {
    uint64_t lba = 0, n = 0;
    if (!rw_range(c.cdb, c.len, &lba, &n)) return illegal(c);
    // Written as a subtraction because lba + n could wrap. On a disk of 1000 blocks, LBA 996 with
    // 4 blocks passes and with 5 is out of range; LBA 1000 with 0 blocks passes.
    if (lba > c.u.blocks || n > c.u.blocks - lba) return illegal(c, 0x21);
    uint8_t op = c.cdb[0];
    bool write = is_write_op(op);
    {
        // Held for the reservation test alone, so transfers of several paths can overlap.
        std::lock_guard<std::mutex> g(c.rt.mu);
        if (pr_conflict(c, write)) {
            c.st->scsi_status = 0x18;
            return;
        }
    }
    size_t bytes = size_t(n) * c.u.blksize;
    uint64_t off = lba * c.u.blksize;
    if (op == 0x2F) {  // VERIFY(10): with BYTCHK the data-out is compared with the medium
        // Without BYTCHK there is nothing to compare, so the command succeeds without reading the
        // medium.
        if (!(c.cdb[1] & 0x02)) return;
        std::vector<uint8_t> want(bytes), have(bytes);
        if (san_iov_copy_in(c.io, want.data(), bytes) < bytes) return illegal(c);
        // A short read leaves the rest of have at zero, which matches what medium_io returns past
        // the end of the file.
        ssize_t r = pread(c.rt.fd, have.data(), bytes, off_t(off));
        if (r < 0) return check(c, 3, 0x11, 0, true, lba - c.io.info_base);
        if (memcmp(want.data(), have.data(), bytes) != 0) return check(c, 0x0E, 0x1D, 0);
        return;
    }
    size_t done = 0;
    if (write) {
        // A write needs data for every block, or nothing is written. A read, below, accepts a
        // smaller buffer and reports in xfer what it moved.
        if (c.io.dir != SAN_DIR_OUT || san_iov_len(c.io) < bytes) return illegal(c);
        if (!medium_io(c, true, off, bytes, &done)) return check(c, 3, 0x0C, 0, true, lba - c.io.info_base);
        return;
    }
    if (c.io.dir != SAN_DIR_IN) return illegal(c);
    if (!medium_io(c, false, off, std::min(bytes, san_iov_len(c.io)), &done))
        return check(c, 3, 0x11, 0, true, lba - c.io.info_base);
    // After would_block the transfer may be partial, so no count is given.
    if (!c.st->would_block) c.st->xfer = uint32_t(done);
}

// A write cut at a sector boundary: the blocks before the faulty one reach the medium, then the
// command fails with the fault's sense and that block in the information field.
void finish_torn_write(Cmd &c, const FaultAfter &a) {
    uint64_t lba = 0, n = 0;
    rw_range(c.cdb, c.len, &lba, &n);
    // A write of 8 blocks at LBA 100 with the fault at 103 writes 3 blocks and reports 103. If the
    // first block is the faulty one, bytes is 0 and nothing is written.
    size_t bytes = size_t(a.torn_lba - lba) * c.u.blksize, done = 0;
    bool fits = lba <= c.u.blocks && n <= c.u.blocks - lba;
    if (fits && bytes && c.io.dir == SAN_DIR_OUT && san_iov_len(c.io) >= bytes) {
        // The LUN gets a WRITE(16) of the shortened length, as the original CDB would still ask
        // for the full count.
        if (c.u.kind == SAN_BACK_ISCSI) {
            uint8_t w[16] = {kWrite16};
            store_be64(w + 2, lba);
            store_be32(w + 10, uint32_t(a.torn_lba - lba));
            // This status is dropped: the caller gets the fault's sense however the partial write
            // went.
            san_status ws;
            san_iscsi_exec(c.rt.sessions[size_t(c.path)], w, sizeof w, c.io, bytes, &ws);
        } else {
            medium_io(c, true, lba * c.u.blksize, bytes, &done);
        }
    }
    check(c, 3, a.asc, a.ascq, true, a.torn_lba - c.io.info_base);
}

void do_read_capacity(Cmd &c) {
    // The answer carries the address of the last block, not the number of blocks.
    uint64_t last = c.u.blocks ? c.u.blocks - 1 : 0;
    if (c.cdb[0] == 0x25) {
        std::vector<uint8_t> d(8);
        // 0xFFFFFFFF tells the host that the disk is too large for this form and to ask with READ
        // CAPACITY(16).
        store_be32(&d[0], last > 0xFFFFFFFFULL ? 0xFFFFFFFFu : uint32_t(last));
        store_be32(&d[4], c.u.blksize);
        return reply(c, d, 8);
    }
    // Opcode 0x9E is shared by several service actions, of which 0x10, READ CAPACITY(16), is
    // answered.
    if (c.len < 16 || (c.cdb[1] & 0x1F) != 0x10) return illegal(c);
    std::vector<uint8_t> d(32, 0);
    store_be64(&d[0], last);
    store_be32(&d[8], c.u.blksize);
    reply(c, d, load_be32(c.cdb + 10));
}

void do_sync(Cmd &c) {
    // With honour_sync off the command reports success without flushing.
    if (c.san->honour_sync.load() && fdatasync(c.rt.fd) != 0) check(c, 3, 0x0C, 0);
}

// --- reservations -----------------------------------------------------------------------------------

bool reserve6_conflict(Cmd &c) {
    uint8_t op = c.cdb[0];
    // RELEASE(6) passes as well as the identity commands: from a path that doesn't hold the
    // reservation it succeeds and changes nothing.
    if (op == 0x12 || op == 0xA0 || op == 0x03 || op == 0x17) return false;
    std::lock_guard<std::mutex> g(c.rt.mu);
    return c.rt.reserved_path >= 0 && c.rt.reserved_path != c.path;
}

void do_reserve6(Cmd &c) {
    std::lock_guard<std::mutex> g(c.rt.mu);
    if (c.cdb[0] == 0x16) {
        // The two kinds of reservation exclude each other between paths; RESERVE in do_pr_out
        // makes the matching test.
        if (c.rt.pr_holder >= 0 && c.rt.pr_holder != c.path) {
            c.st->scsi_status = 0x18;
            return;
        }
        c.rt.reserved_path = c.path;
    } else if (c.rt.reserved_path == c.path) {
        c.rt.reserved_path = -1;
    }
}

void do_pr_in(Cmd &c) {
    if (c.len < 10) return illegal(c);
    size_t alloc = load_be16(c.cdb + 7);
    std::vector<uint8_t> d;
    std::lock_guard<std::mutex> g(c.rt.mu);
    switch (c.cdb[1] & 0x1F) {
        case 0: {  // READ KEYS
            d.assign(8, 0);
            // The generation lets a host see that registrations have changed since it last read
            // them.
            store_be32(&d[0], c.rt.pr_generation);
            for (auto &k : c.rt.pr_keys) {
                uint8_t b[8];
                store_be64(b, k.second);
                d.insert(d.end(), b, b + 8);
            }
            // Gives the length of the whole key list even when reply cuts the data, so the host
            // can ask again with more room. Two keys give 16.
            store_be32(&d[4], uint32_t(d.size() - 8));
            break;
        }
        case 1: {  // READ RESERVATION
            d.assign(8, 0);
            store_be32(&d[0], c.rt.pr_generation);
            // Without a holder the answer is the 8-byte header with a length of 0.
            if (c.rt.pr_holder >= 0) {
                d.resize(24, 0);
                store_be32(&d[4], 16);
                // The count test keeps operator[] from adding a registration for a path that has
                // none.
                store_be64(&d[8], c.rt.pr_keys.count(c.rt.pr_holder) ? c.rt.pr_keys[c.rt.pr_holder] : 0);
                d[21] = uint8_t(c.rt.pr_type & 0x0F);
            }
            break;
        }
        case 2:  // REPORT CAPABILITIES
            d.assign(8, 0);
            store_be16(&d[0], 8);
            d[3] = 0x80;  // type mask valid
            // One bit for each supported type: 7, 6, 5, 3 and 1 here, 8 in the next byte. Keep
            // them in step with valid_type in do_pr_out.
            d[4] = 0x80 | 0x40 | 0x20 | 0x08 | 0x02;
            d[5] = 0x01;
            break;
        default:
            return illegal(c);
    }
    reply(c, d, alloc);
}

void do_pr_out(Cmd &c) {
    if (c.len < 10) return illegal(c);
    uint32_t plen = load_be32(c.cdb + 5);
    if (plen != 24) return check(c, 5, 0x1A, 0);
    uint8_t p[24];
    if (c.io.dir != SAN_DIR_OUT || san_iov_copy_in(c.io, p, 24) < 24) return illegal(c);
    // key proves the sender's own registration; sakey is the new key for a registration or the key
    // to remove for PREEMPT.
    uint64_t key = load_be64(p), sakey = load_be64(p + 8);
    int sa = c.cdb[1] & 0x1F, type = c.cdb[2] & 0x0F;
    // Held from the key test through the change, so two paths can't both pass the test and both
    // take the reservation.
    std::lock_guard<std::mutex> g(c.rt.mu);
    auto &keys = c.rt.pr_keys;
    bool reg = keys.count(c.path) != 0;
    auto conflict = [&]() { c.st->scsi_status = 0x18; };
    auto valid_type = [](int t) { return t == 1 || t == 3 || t == 5 || t == 6 || t == 7 || t == 8; };
    // A holder that gives up its registration loses the reservation too, so none is left behind
    // without a key.
    auto unregister = [&](int path) {
        keys.erase(path);
        if (c.rt.pr_holder == path) c.rt.pr_holder = -1;
    };
    switch (sa) {
        case 0:  // REGISTER
        case 6:  // REGISTER AND IGNORE EXISTING KEY
            // For REGISTER a registered path must give its present key and an unregistered one 0.
            // Service action 6 skips this test.
            if (sa == 0 && (reg ? keys[c.path] != key : key != 0)) return conflict();
            if (sakey == 0) {
                if (reg) unregister(c.path);
            } else {
                keys[c.path] = sakey;
            }
            c.rt.pr_generation++;
            return;
        case 1:  // RESERVE
            if (!reg || keys[c.path] != key) return conflict();
            if (!valid_type(type)) return illegal(c);
            // Repeating the same reservation from the holder succeeds; another type has to wait
            // for a release.
            if (c.rt.pr_holder >= 0 && (c.rt.pr_holder != c.path || c.rt.pr_type != type)) return conflict();
            if (c.rt.reserved_path >= 0 && c.rt.reserved_path != c.path) return conflict();
            c.rt.pr_holder = c.path;
            c.rt.pr_type = type;
            return;
        case 2:  // RELEASE
            if (!reg || keys[c.path] != key) return conflict();
            // A registered path that isn't the holder may send RELEASE; it succeeds and leaves the
            // reservation alone.
            if (c.rt.pr_holder == c.path) {
                if (c.rt.pr_type != type) return check(c, 5, 0x26, 0x04);
                c.rt.pr_holder = -1;
            }
            return;
        case 3:  // CLEAR
            if (!reg || keys[c.path] != key) return conflict();
            keys.clear();
            c.rt.pr_holder = -1;
            c.rt.pr_generation++;
            return;
        case 4: {  // PREEMPT
            if (!reg || keys[c.path] != key) return conflict();
            if (sakey == 0) return check(c, 5, 0x26, 0);
            // Worked out before the loop, which erases the very key this compares. If path 0 holds
            // with key A and path 1 preempts A, path 0 loses its registration and path 1 becomes
            // the holder. If the holder has another key, the reservation stays where it is.
            bool holder_preempted =
                c.rt.pr_holder >= 0 && keys.count(c.rt.pr_holder) && keys[c.rt.pr_holder] == sakey;
            // The sender keeps its own registration even if it shares the key being removed.
            for (auto it = keys.begin(); it != keys.end();)
                it = (it->second == sakey && it->first != c.path) ? keys.erase(it) : std::next(it);
            if (holder_preempted) {
                if (!valid_type(type)) return illegal(c);
                c.rt.pr_holder = c.path;
                c.rt.pr_type = type;
            }
            c.rt.pr_generation++;
            return;
        }
        default:
            return illegal(c);
    }
}

void do_buffer(Cmd &c) {
    // Mode 2, plain data, is the one handled; offset and length are 24-bit fields.
    if (c.len < 10 || (c.cdb[1] & 0x1F) != 2) return illegal(c);
    size_t off = size_t(c.cdb[3]) << 16 | size_t(c.cdb[4]) << 8 | c.cdb[5];
    size_t n = size_t(c.cdb[6]) << 16 | size_t(c.cdb[7]) << 8 | c.cdb[8];
    std::lock_guard<std::mutex> g(c.rt.mu);
    // Subtracting avoids an overflow and keeps both directions inside wbuf, whose size is not
    // changed here.
    if (off > c.rt.wbuf.size() || n > c.rt.wbuf.size() - off) return illegal(c);
    if (c.cdb[0] == 0x3B) {
        if (c.io.dir != SAN_DIR_OUT || san_iov_copy_in(c.io, &c.rt.wbuf[off], n) < n) return illegal(c);
    } else {
        c.st->xfer = uint32_t(san_iov_copy_out(c.io, &c.rt.wbuf[off], n));
    }
}

void generic_disk(Cmd &c) {
    uint8_t op = c.cdb[0];
    // Comes before the dispatch, so the handlers needn't test for a RESERVE(6) of another path
    // themselves.
    if (reserve6_conflict(c)) {
        c.st->scsi_status = 0x18;
        return;
    }
    switch (op) {
        case 0x00:
            return;  // TEST UNIT READY
        case 0x03:
            return do_request_sense(c);
        case 0x12:
            return do_inquiry(c);
        case 0x1A:
        case 0x5A:
            return do_mode_sense(c);
        case 0x15:
        case 0x55:
            return do_mode_select(c);
        case 0x25:
        case 0x9E:
            return do_read_capacity(c);
        case 0x08:
        case 0x0A:
        case 0x28:
        case 0x2A:
        case 0xA8:
        case 0xAA:
        case 0x88:
        case 0x8A:
        case 0x2E:
        case 0x2F:
            do_rw(c);
            // WRITE AND VERIFY flushes, but only after a good write, so that the write's sense
            // isn't replaced.
            if (op == 0x2E && c.st->scsi_status == 0 && c.st->host_status == 0) do_sync(c);
            return;
        case 0x35:
        case 0x91:
            return do_sync(c);
        // Accepted without effect: the disk has no motor state to change.
        case 0x1B:  // START STOP UNIT
        case 0x1E:
            return;  // PREVENT ALLOW MEDIUM REMOVAL
        case 0xA0:
            return do_report_luns(c);
        case 0x16:
        case 0x17:
            return do_reserve6(c);
        case 0x5E:
            return do_pr_in(c);
        case 0x5F:
            return do_pr_out(c);
        case 0x3B:
        case 0x3C:
            return do_buffer(c);
        default:
            return illegal(c, 0x20);
    }
}

// Bytes of data-out a command moves: a medium command's blocks, else all the caller gives.
size_t dataout_len(const Cmd &c) {
    uint64_t lba = 0, n = 0;
    // A WRITE(10) of 8 blocks of 512 bytes gives 4096 even if the caller's buffers hold more, so
    // the length agrees with the CDB sent to the LUN.
    if (c.io.dir == SAN_DIR_OUT && rw_range(c.cdb, c.len, &lba, &n) && (is_write_op(c.cdb[0]) || c.cdb[0] == 0x2F))
        return size_t(n) * c.u.blksize;
    return san_iov_len(c.io);
}

// An iSCSI disk's commands go to its LUN; REPORT LUNS stays with the SAN, whose paths give the numbers.
void iscsi_disk(Cmd &c) {
    if (c.cdb[0] == 0xA0) return do_report_luns(c);
    // The local reservation, range and mode handlers are bypassed here; the LUN itself decides on
    // these.
    san_iscsi_exec(c.rt.sessions[size_t(c.path)], c.cdb, c.len, c.io, dataout_len(c), c.st);
}

void generic_other(Cmd &c) {
    switch (c.cdb[0]) {
        case 0x00:
            return;
        case 0x03:
            return do_request_sense(c);
        case 0x12:
            return do_inquiry(c);
        case 0xA0:
            return do_report_luns(c);
        default:
            return illegal(c, 0x20);
    }
}

}  // namespace

// Answers identity commands straight from the unit's description, past the log, holds, faults and
// the family's command hook. unit and path must be valid and st freshly initialised, as neither is
// checked or reset here.
void san_identity_exec(san_t *san, int unit, int path, const uint8_t *cdb, uint32_t cdblen, const san_io &io,
                       san_status *st) {
    Cmd c{san, unit, path, san->desc.units[unit], *san->rt[unit], cdb, cdblen, io, st};
    generic_other(c);
}

// Whether a nowait command may run at all: a plain read or write of a file-backed disk that nothing
// watches, holds or fails (a read may still find the page cache short).
static bool nowait_runs(san_t *san, int unit, const uint8_t *cdb, uint32_t cdblen) {
    const san_unit &u = san->desc.units[unit];
    const auto &rt = *san->rt[unit];
    const uint8_t op = cdb[0];
    // A family command hook rules the command out too, because it could answer in place of the
    // plain read or write.
    if (cdblen < 10 || (op != 0x28 && op != 0x88 && op != 0x2A && op != 0x8A) || u.ptype != 0 ||
        u.kind != SAN_BACK_FILE ||
        rt.dfd >= 0 || (rt.fam && rt.fam->command) || san->log_on.load())
        return false;
    std::lock_guard<std::mutex> g(san->fault_mu);
    // A fault on any unit is enough to refuse. A read can still end in would_block, and had it
    // passed the log or the faults first, running it again would record or count it twice.
    return san->faults.empty();
}

void san_exec(san_t *san, int unit, int path, const uint8_t *cdb, uint32_t cdblen, const san_io &io,
              san_status *st) {
    *st = san_status{};
    // A unit or path that doesn't exist looks like a path that is down, the same answer as
    // SAN_F_PATH_DOWN.
    if (unit < 0 || size_t(unit) >= san->desc.units.size() || path < 0 ||
        size_t(path) >= san->desc.units[unit].paths.size()) {
        st->host_status = 1;
        st->no_result = true;
        return;
    }
    // Comes before the log, so a refused command leaves no trace.
    if (io.nowait && !nowait_runs(san, unit, cdb, cdblen)) {
        st->would_block = true;
        return;
    }
    if (san->log_on.load()) {
        size_t len = san_iov_len(io);
        std::lock_guard<std::mutex> g(san->log_mu);
        // Tested again under log_mu, since logging may have been switched off while this waited
        // for the lock. The CDB copy is capped at 16 bytes because its length is checked only
        // further down.
        if (san->log_on)
            san->log.push_back(san_log_entry{unit, path, std::vector<uint8_t>(cdb, cdb + std::min<uint32_t>(cdblen, 16)),
                                             uint32_t(io.dir == SAN_DIR_OUT ? len : 0),
                                             uint32_t(io.dir == SAN_DIR_IN ? len : 0)});
    }
    Cmd c{san, unit, path, san->desc.units[unit], *san->rt[unit], cdb, cdblen, io, st};
    // The steps below read cdb[0], so an empty CDB has to be refused first.
    if (cdblen == 0 || cdblen > 16) return illegal(c);
    // Done before the faults are looked at, so a fault added while the command was held still
    // applies to it.
    wait_holds(c);
    FaultAfter after;
    bool answered = apply_faults(c, &after);
    // Tested first because apply_faults also returns true for a torn write, whose sense has yet to
    // be set.
    if (after.torn) {
        finish_torn_write(c, after);
    } else if (!answered && c.u.kind == SAN_BACK_ISCSI) {
        // Comes before the family hook, so an iSCSI unit's command hook is not called.
        iscsi_disk(c);
    } else if (!answered && !(c.rt.fam && c.rt.fam->command &&
                              c.rt.fam->command(san, unit, path, cdb, cdblen, io, st, c.rt.fam_state))) {
        if (c.u.ptype == 0)
            generic_disk(c);
        else if (c.u.ptype == 8)
            san_changer_exec(san, unit, path, cdb, cdblen, io, st);
        else if (c.u.ptype == 1)
            san_drive_exec(san, unit, path, cdb, cdblen, io, st);
        else
            generic_other(c);
    }
    // Replaces the host status of a command that has run, leaving its SCSI status, sense and xfer
    // in place. A command with no result keeps the status it already has.
    if (after.host >= 0 && !st->no_result) st->host_status = uint8_t(after.host);
}
