/*
 * Decides who may use a virtual device while a reservation stands, and carries out the commands
 * that make, report and drop reservations. State is held twice: in the attachment and device
 * records (keys, holder pointer, registration count) and in a page with the reservation in entry 0
 * and registrants behind it. Registering and preempting change the attachment's key first, then
 * let find_add_modify_pr carry it to the page. The two kinds of reservation exclude each other: a
 * SCSI-2 reserve is refused while keys are registered, and persistent commands are refused while a
 * SCSI-2 reservation stands.
 */
#include "brevan_resv.h"

#include <cstring>

#include "bv_byteorder.h"
#include "bvntrace.h"
#include "vdev.h"

namespace {

// The SCSI-2 commands. Under a persistent reservation brevan_reservation_conflict refuses them
// even to the holder.
enum { OP_RESERVE6 = 0x16, OP_RELEASE6 = 0x17, OP_RESERVE10 = 0x56, OP_RELEASE10 = 0x57 };

// One page entry: PTPL_A, type << 4 | scope, client id (big-endian), key.
uint8_t *pr_entry(brevan_vDevice *v, int i) { return static_cast<uint8_t *>(v->pr_page) + i * PR_ENTRY_SIZE; }
// A client id of 0 marks an empty entry; in entry 0 it means that no persistent reservation
// exists.
int32_t entry_client(const uint8_t *e) { return int32_t(load_be32(e + 4)); }
bool key_zero(const uint8_t *k) {
    static const uint8_t zero[8] = {};
    return memcmp(k, zero, 8) == 0;
}
// The id of the client record wins; the one in the attach data serves when there is no such
// record.
int32_t client_id(const brevan_t *a) { return a->client ? a->client->id : a->attach.client_id; }
bool is_reservation_cmd(uint8_t op) {
    return op == OP_RESERVE6 || op == OP_RELEASE6 || op == OP_RESERVE10 || op == OP_RELEASE10;
}
// A holder without a valid key is a SCSI-2 holder: brevan_reserve_vdev clears the flag, while a
// persistent RESERVE demands a matching key first.
bool scsi2_in_force(brevan_vDevice *v) { return v->reserved_by && !v->reserved_by->reservation_key_valid; }
// Registration refuses the power-loss bit for these device types and the capabilities report
// leaves its bit clear for them; both ask here so that they agree.
bool no_ptpl_type(int t) { return t == 0 || t == 7 || t == 9 || t == 10; }
// Write exclusive (1), exclusive access (3) and their registrants-only forms (5 and 6). The type
// mask in the capabilities report lists the same four, so the two must change together.
bool is_valid_type(int t) { return t == 1 || t == 3 || t == 5 || t == 6; }

template <class F>
void for_each_attachment(brevan_vDevice *v, F f) {
    // The next attachment is looked up from a after f has run, so f must not release the
    // attachment it is given.
    for (brevan_t *a = enumerate_attachment(nullptr); a; a = enumerate_attachment(a))
        if (a->vdev == v) f(a);
}

// Writes entry 0 from the attachment's id and key. The scope nibble stays 0, so type 5 is stored
// as 50h. From here on the conflict test treats the device as persistently reserved.
void fill_prd(brevan_vDevice *v, brevan_t *a, int type) {
    uint8_t *e = pr_entry(v, 0);
    memset(e, 0, PR_ENTRY_SIZE);
    e[1] = uint8_t(type << 4);
    store_be32(e + 4, uint32_t(client_id(a)));
    memcpy(e + 8, a->reservation_key, 8);
    tlog_msg(2, "fill_prd, vdev %d client %d key %llx type %d", v->vdev, client_id(a),
             (unsigned long long)load_be64(a->reservation_key), type);
}

// Brings the registrant entries in line with the attachment's present key: a known client's entry
// is rewritten, or wiped when the key is zero, and an unknown client with a key gets the first
// free entry. Callers must therefore update the key before calling. Entry 0 is not touched.
void find_add_modify_pr(brevan_vDevice *v, brevan_t *a) {
    int free_slot = -1;
    int32_t id = client_id(a);
    for (int i = 1; i < PR_PAGE_ENTRIES; ++i) {
        uint8_t *e = pr_entry(v, i);
        // A zero key marks a free slot. The first one is remembered but the search goes on,
        // because the client may have an entry further back and must not get a second.
        if (key_zero(e + 8)) {
            if (free_slot < 0) free_slot = i;
            continue;
        }
        if (entry_client(e) != id) continue;
        if (key_zero(a->reservation_key)) {
            memset(e, 0, PR_ENTRY_SIZE);
            tlog_msg(2, "find_add_modify_pr, vdev %d remove registrant", v->vdev);
        } else {
            memcpy(e + 8, a->reservation_key, 8);
            tlog_msg(2, "find_add_modify_pr, vdev %d modify registrant", v->vdev);
        }
        return;
    }
    // A client with neither a key nor an entry has nothing to remove.
    if (key_zero(a->reservation_key)) return;
    if (free_slot < 0) {
        tlog_msg(0, "find_add_modify_pr, vdev %d, failed to find an available space", v->vdev);
        return;
    }
    uint8_t *e = pr_entry(v, free_slot);
    memset(e, 0, PR_ENTRY_SIZE);
    e[1] = uint8_t(a->reservation_type << 4);
    store_be32(e + 4, uint32_t(id));
    memcpy(e + 8, a->reservation_key, 8);
}

// Clears the attachment's side only. The page entry is still there afterwards; the callers follow
// with find_add_modify_pr, which takes the zeroed key as the order to remove it.
void unregister(brevan_vDevice *v, brevan_t *a) {
    a->reservation_key_valid = 0;
    memset(a->reservation_key, 0, 8);
    // The test keeps the count from dropping below zero.
    if (v->num_persistent_registrations) v->num_persistent_registrations--;
}

// Ends the reservation in both places. The holder's type has to be reset before the pointer to it
// is dropped, and entry 0 must be wiped because the conflict test looks there for a persistent
// reservation.
void clear_reservation(brevan_vDevice *v) {
    if (v->reserved_by) v->reserved_by->reservation_type = 0;
    v->reserved_by = nullptr;
    memset(pr_entry(v, 0), 0, PR_ENTRY_SIZE);
}

// Serves REGISTER and, with ignore set, the form that skips the check of the existing key. The
// first 8 bytes of p are the key the initiator claims to have, the next 8 the new one; a new key
// of zero unregisters.
uint32_t register_key(brevan_t *a, const uint8_t *cdb, const uint8_t *p, bool ignore) {
    brevan_vDevice *v = a->vdev;
    (void)cdb;
    if (p[20] & 1) {
        if (no_ptpl_type(v->devType)) {
            tlog_msg(0, "Register_key(%d) APTPL, ILLEGAL_REQUEST - No support for PowerLoss", v->vdev);
            return PR_INVALID_PARAM;
        }
        v->PTPL_A = 1;
    } else {
        v->PTPL_A = 0;
    }
    // Byte 20 is the high half of this word. A value of 0300h fails because byte 20 is not exactly
    // 1, and 0001h fails because a reserved bit is set in byte 21.
    if (load_be16(p + 20) != 0 && p[20] != 1) {
        tlog_msg(0, "Register_key(%d) APTPL, Invalid Parm - Resrv and unsupp APTPL bit", v->vdev);
        return PR_INVALID_PARAM;
    }
    // With the stored key zeroed, the comparison below makes an unregistered initiator present a
    // zero key, as it has none yet.
    if (!a->reservation_key_valid) memset(a->reservation_key, 0, 8);
    if (!ignore && memcmp(p, a->reservation_key, 8) != 0) {
        const uint8_t *k = a->reservation_key;
        tlog_msg(0,
                 "Register_key(%d) ERR !Conflict! Keys are (%02X %02X %02X %02X   %02X %02X %02X %02X) (%02X %02X "
                 "%02X %02X   %02X %02X %02X %02X)",
                 v->vdev, k[0], k[1], k[2], k[3], k[4], k[5], k[6], k[7], p[0], p[1], p[2], p[3], p[4], p[5], p[6],
                 p[7]);
        return PR_CONFLICT;
    }
    const uint8_t *sakey = p + 8;
    if (!a->reservation_key_valid) {
        if (key_zero(sakey)) {
            // Unregistering what is not registered changes nothing but the generation.
            v->generation++;
            return 0;
        }
        // The limit equals the number of registrant entries, 1 to 255. It is tested only for a new
        // registration; changing a key needs no further entry.
        if (v->num_persistent_registrations >= PR_MAX_REGISTRATIONS) {
            tlog_msg(0, "Register_key(%d) , Can't exceed max registrations %d, max=%d ", v->vdev,
                     v->num_persistent_registrations, PR_MAX_REGISTRATIONS);
            return PR_NO_REG_RESOURCES;
        }
        a->reservation_key_valid = 1;
        v->num_persistent_registrations++;
        tlog_msg(2, "Register_key(%d), set reservation_key_valid to TRUE: total %d", v->vdev,
                 v->num_persistent_registrations);
    }
    memcpy(a->reservation_key, sakey, 8);
    // The zero key has just been copied in, so the find_add_modify_pr call below wipes the
    // registrant's entry. A reservation held by this attachment goes with its registration.
    if (key_zero(sakey)) {
        unregister(v, a);
        if (v->reserved_by == a) clear_reservation(v);
        tlog_msg(2, "Deregister %d ", v->vdev);
    }
    find_add_modify_pr(v, a);
    v->generation++;
    return 0;
}

// Precondition of every service action in pr_out other than the two registering ones. The flag is
// tested first, so an unregistered initiator cannot match by sending zeros.
bool key_matches(const brevan_t *a, const uint8_t *p) {
    return a->reservation_key_valid && memcmp(a->reservation_key, p, 8) == 0;
}

}  // namespace

int brevan_reserve_vdev(brevan_t *a, const device_id *third_party) {
    brevan_vDevice *v = a->vdev;
    // Registered keys rule out a SCSI-2 reservation, whoever asks, the registrants included.
    if (v->num_persistent_registrations) {
        tlog_msg(1, "reserve_vdev %d, num regist %d", v->vdev, v->num_persistent_registrations);
        return -13;
    }
    if (v->reserved_by && v->reserved_by != a) {
        tlog_msg(1, "reserve_vdev %d, reserved by another initiator", v->vdev);
        return -13;
    }
    if (v->reserved_by == a) tlog_msg(2, "reserve_vdev, superceding our own reservation on vdev %d", v->vdev);
    v->reserved_by = a;
    // Together with reserved_by this is what scsi2_in_force recognizes. No registration is lost,
    // since the count was found to be zero above.
    a->reservation_key_valid = 0;
    if (third_party) {
        v->reserved_for = *third_party;
        v->is_third_party = 1;
        tlog_msg(2, "reserve_vdev %d, reserved by third party", v->vdev);
    } else {
        // Without a third party the reservation is for the requester itself, and the conflict test
        // then goes by reserved_by alone.
        v->reserved_for = a->initiator;
        v->is_third_party = 0;
    }
    return 0;
}

// Answers 0 even when nothing is released: for an initiator that is not the holder, for a third
// party that does not match, and when there is no reservation. Only registered keys give -13.
int brevan_release_vdev(brevan_t *a, const device_id *third_party) {
    brevan_vDevice *v = a->vdev;
    if (v->num_persistent_registrations) {
        tlog_msg(1, "brevan_release_vdev %d persistent_regis %d", v->vdev, v->num_persistent_registrations);
        return -13;
    }
    if (v->reserved_by == a) {
        if (third_party && memcmp(third_party, &v->reserved_for, sizeof(device_id)) != 0) {
            tlog_msg(1, "release_vdev, third party device does not match on vdev %d", v->vdev);
        } else {
            v->reserved_by = nullptr;
            memset(&v->reserved_for, 0, sizeof v->reserved_for);
            tlog_msg(2, "release_vdev, reservation cleared on vdev %d", v->vdev);
        }
    } else if (v->reserved_by) {
        tlog_msg(1, "release_vdev, cannot release vdev %d because it is reserved by a different initiator", v->vdev);
    } else {
        tlog_msg(2, "release_vdev, releasing vdev %d without a reservation", v->vdev);
    }
    return 0;
}

// Sorts out the SCSI-2 case first, then the persistent one: the holder, commands that are allowed
// to everybody, and last the rules of the reservation type. Reads only; it changes no state.
int brevan_reservation_conflict(brevan_vDevice *v, brevan_t *a, const uint8_t *cdb) {
    uint8_t op = cdb[0];
    const uint8_t *e0 = pr_entry(v, 0);
    bool persistent = entry_client(e0) != 0;
    if (!v->reserved_by && !persistent) return 0;
    // 1Eh is PREVENT ALLOW MEDIUM REMOVAL. Only the preventing form can conflict; allowing removal
    // passes.
    bool prevent = op == 0x1E && (cdb[4] & 1);
    if (!persistent) {
        if (op == OP_RELEASE6 || op == OP_RELEASE10 || op == 0x12 || op == 0x03 || op == 0xFF ||
            (op == 0x1E && !prevent))
            return 0;
        // Under a third-party reservation access belongs to the initiator named in reserved_for,
        // not to the one that reserved. RESERVE passes from anyone because brevan_reserve_vdev
        // decides on it itself.
        if (v->is_third_party) {
            if (memcmp(&a->initiator, &v->reserved_for, sizeof(device_id)) == 0 || op == OP_RESERVE6 ||
                op == OP_RESERVE10)
                return 0;
            tlog_msg(1, "brevan_reservation_conflict, third party reservation conflict on vdev %d ", v->vdev);
            return 1;
        }
        if (v->reserved_by == a) return 0;
        tlog_msg(1, "brevan_reservation_conflict, logical unit reservation conflict on vdev %d ", v->vdev);
        return 1;
    }
    // The holder is known by its pointer or by the client id in entry 0, so another attachment of
    // the same client counts as holder too.
    if (v->reserved_by == a || client_id(a) == entry_client(e0)) return is_reservation_cmd(op) ? 1 : 0;
    int type = e0[1] >> 4;
    // Commands such as REQUEST SENSE, INQUIRY and READ CAPACITY pass for everybody. Both
    // PERSISTENT RESERVE commands must pass as well, or no other initiator could register or
    // preempt; pr_out does its own key checks.
    if (op == 0x03 || op == 0x12 || op == 0x25 || op == 0x5E || op == 0x5F || op == 0xFF) return 0;
    if (op == 0x1E) return prevent ? 1 : 0;
    bool reg = a->reservation_key_valid != 0;
    // Reads get through write exclusive types (1 and 5) for everyone, and through type 6 for
    // registrants. Type 3 shuts them out.
    if (op == 0x08 || op == 0x28 || op == 0x88) {
        switch (type) {
            case 1: case 5: return 0;
            case 6: return reg ? 0 : 1;
            default: return 1;
        }
    }
    // What is left, writes among it, needs a registration under types 5 and 6 and is refused under
    // 1 and 3. With type 5 an unregistered client can thus send READ(10), 28h, but not WRITE(10),
    // 2Ah.
    if (type == 5 || type == 6) return reg ? 0 : 1;
    return 1;
}

// The length is set to 0 at once, so each error return sends no data. All service actions need
// room for at least the 8-byte header.
uint32_t brevan_persistent_reserve_in(brevan_t *a, const uint8_t *cdb, uint8_t *buf, uint32_t *buflen) {
    brevan_vDevice *v = a->vdev;
    uint32_t alloc = *buflen;
    *buflen = 0;
    if (!v->preservation_enabled) {
        tlog_msg(1, "PER_IN, persistent reservation for vdev %d is being disabled!", v->vdev);
        return PR_INVALID_OPCODE;
    }
    if (cdb[0] != 0x5E) {
        tlog_msg(1, "PER_IN, Invalid Cmd (%d) for vdev %d ", cdb[0], v->vdev);
        return PR_INVALID_OPCODE;
    }
    if (scsi2_in_force(v)) {
        tlog_msg(1, "PR_IN: vdev %d Invalid Mix reserved but no key_valid ", v->vdev);
        return PR_CONFLICT;
    }
    switch (cdb[1] & 0x1F) {
        case 0: {
            if (alloc < 8) {
                tlog_msg(1, "read_persistent_keys vdev %d Invalid length %d ", v->vdev, alloc);
                return PR_NO_RESOURCES;
            }
            store_be32(buf, v->generation);
            // Keys are cut off at the allocation length, but count covers all of them, so the
            // initiator learns the size it needs. With two keys and 12 bytes allowed, 12 bytes are
            // sent and the length field says 16. A full page of 255 keys takes 2048 bytes, which
            // fits the buffer.
            uint32_t n = 8, count = 0;
            for (int i = 1; i < PR_PAGE_ENTRIES; ++i) {
                const uint8_t *e = pr_entry(v, i);
                if (entry_client(e) == 0) continue;
                ++count;
                for (int k = 0; k < 8 && n < alloc; ++k) buf[n++] = e[8 + k];
            }
            store_be32(buf + 4, count * 8);
            *buflen = n;
            return 0;
        }
        case 1: {
            if (alloc < 8) {
                tlog_msg(1, "read_persistent_reservation %d Invalid len %d ", v->vdev, alloc);
                return PR_NO_RESOURCES;
            }
            // Clears the whole 24-byte answer whatever the allocation length is; buf is larger
            // than that.
            memset(buf, 0, 24);
            store_be32(buf, v->generation);
            const uint8_t *e0 = pr_entry(v, 0);
            if (entry_client(e0) == 0) {
                *buflen = 8;
                return 0;
            }
            store_be32(buf + 4, 16);
            // Below 16 bytes the key does not fit whole and its place is sent as zeros, while the
            // length field still says 16.
            if (alloc >= 16) {
                memcpy(buf + 8, e0 + 8, 8);
                // Moves the type from the high nibble of the entry to the low nibble of the
                // answer, with scope 0 above it: 50h becomes 05h.
                buf[21] = uint8_t(e0[1] & 0xF0) >> 4;
                *buflen = alloc < 24 ? alloc : 24;
            } else {
                *buflen = alloc;
            }
            return 0;
        }
        case 2:
            if (alloc < 8) {
                tlog_msg(1, "report_capabilities invalid len %d", alloc);
                return PR_NO_RESOURCES;
            }
            memset(buf, 0, 8);
            buf[1] = 8;
            buf[2] = no_ptpl_type(v->devType) ? 0 : 1;
            buf[3] = uint8_t(0x80 | (v->PTPL_A ? 1 : 0));
            // Bits 1, 3, 5 and 6: the types is_valid_type accepts.
            buf[4] = 0x6A;
            *buflen = 8;
            return 0;
    }
    return PR_INVALID_FIELD;
}

// Checks the command block and parameter length before any action, so the actions may read the 24
// parameter bytes freely. Scope and type are checked per action, since registering and clearing do
// not use them.
static uint32_t pr_out(brevan_t *a, const uint8_t *cdb, const uint8_t *p, uint32_t len) {
    brevan_vDevice *v = a->vdev;
    if (!v->preservation_enabled) {
        tlog_msg(1, "PER_OUT, persistent reservation for vdev %d is being disabled!", v->vdev);
        return PR_INVALID_OPCODE;
    }
    if (cdb[0] != 0x5F) {
        tlog_msg(1, "PER_OUT, vdev %d Invalid CDB %d", v->vdev, cdb[0]);
        return PR_INVALID_OPCODE;
    }
    if (load_be16(cdb + 7) != 24 || cdb[3] || cdb[4] || cdb[5] || cdb[6] || cdb[9] || len < 24) {
        tlog_msg(1, "PER_OUT, vdev %d Invalid CDB", v->vdev);
        return PR_INVALID_FIELD;
    }
    if (scsi2_in_force(v)) {
        tlog_msg(1, "PER_OUT, vdev %d Conflict Status", v->vdev);
        return PR_CONFLICT;
    }
    int sa = cdb[1] & 0x1F, scope = cdb[2] >> 4, type = cdb[2] & 0x0F;
    const uint8_t *sakey = p + 8;
    switch (sa) {
        case 0:
        case 6: {
            uint32_t r = register_key(a, cdb, p, sa == 6);
            if (r) tlog_msg(0, "PER_OUT, vdev %d RegisterKey Failed %d ", v->vdev, int(r));
            return r;
        }
        case 1:
            if (scope != 0 || !is_valid_type(type)) return PR_INVALID_FIELD;
            if (!key_matches(a, p)) {
                tlog_msg(1, "RESERVE_ACTION (%d) Conflict: Key Not Valid %d, No Key Match ", v->vdev,
                         a->reservation_key_valid);
                return PR_CONFLICT;
            }
            // Repeating a reservation with the same type succeeds and just rewrites entry 0. The
            // holder must release before it can take another type.
            if (!v->reserved_by || (v->reserved_by == a && a->reservation_type == type)) {
                v->reserved_by = a;
                a->reservation_type = type;
                fill_prd(v, a, type);
                return 0;
            }
            if (v->reserved_by == a) {
                tlog_msg(1, "RSERVE_ACTION (%d) Conflict: Illegal Type Change Type %d %d", v->vdev,
                         a->reservation_type, type);
                return PR_CONFLICT;
            }
            tlog_msg(1, "RSERVE_ACTION (%d) Conflict: Reserved by someone else %p %p)", v->vdev,
                     (void *)v->reserved_by, (void *)a);
            return PR_CONFLICT;
        case 2:
            if (!key_matches(a, p)) {
                tlog_msg(1, "RELEASE_ACTION (%d) Conflict: Key Not Valid %d, No Key Match ", v->vdev,
                         a->reservation_key_valid);
                return PR_CONFLICT;
            }
            // A registrant that does not hold the reservation gets a good status, and the
            // reservation stays.
            if (v->reserved_by != a) {
                tlog_msg(2, "RELEASE_ACTION (%d) Conflict: Reserved by someone else", v->vdev);
                return 0;
            }
            if (scope != 0 || type != a->reservation_type) {
                tlog_msg(1, "RELEASE_ACTION (%d) Conflict: Illegal Type %d Scope %d", v->vdev, type, scope);
                return PR_INVALID_RELEASE;
            }
            // Under the registrants-only types the other registrants shared the access, so they
            // are told through a unit attention that it has ended.
            if (type == 5 || type == 6)
                for_each_attachment(v, [&](brevan_t *o) {
                    if (o != a && o->reservation_key_valid) o->unit_attention = 0x42A;
                });
            clear_reservation(v);
            return 0;
        case 3:
            if (!key_matches(a, p)) {
                tlog_msg(1, "CLEAR_ACTION (%d) Conflict: Key Not Valid %d, No Key Match ", v->vdev,
                         a->reservation_key_valid);
                return PR_CONFLICT;
            }
            if (v->reserved_by) v->reserved_by->reservation_type = 0;
            v->reserved_by = nullptr;
            for_each_attachment(v, [&](brevan_t *o) {
                if (!o->reservation_key_valid) return;
                o->reservation_key_valid = 0;
                memset(o->reservation_key, 0, 8);
                if (o != a) o->unit_attention = 0x32A;
            });
            // Set to zero outright, and the whole page is wiped, so entries go even where no
            // attachment of that client was visited by the loop.
            v->num_persistent_registrations = 0;
            memset(v->pr_page, 0, PR_PAGE_ENTRIES * PR_ENTRY_SIZE);
            v->generation++;
            return 0;
        case 4:
        case 5: {
            if (!key_matches(a, p)) {
                tlog_msg(1, "PREEMPT_ACTION (%d) Conflict: Key Not Valid %d, No Key Match ", v->vdev,
                         a->reservation_key_valid);
                return PR_CONFLICT;
            }
            bool take = false;
            const uint8_t *e0 = pr_entry(v, 0);
            // The reservation changes hands only if the key to be preempted is the one in entry 0.
            // Otherwise only registrations are removed, and type and scope are not looked at.
            if (entry_client(e0) != 0 && memcmp(e0 + 8, sakey, 8) == 0) {
                if (scope != 0 || !is_valid_type(type)) {
                    tlog_msg(1, "PREEMPT_ACTION (%d) Invalid Type %d Scope %d", v->vdev, type, scope);
                    return PR_INVALID_FIELD;
                }
                take = true;
            }
            uint8_t victim[8];
            memcpy(victim, sakey, 8);
            int removed = 0;
            for_each_attachment(v, [&](brevan_t *o) {
                if (!o->reservation_key_valid || memcmp(o->reservation_key, victim, 8) != 0) return;
                // An initiator that preempts its own key while taking the reservation stays
                // registered, as it is about to be the holder.
                if (take && o == a) return;
                // The key must be zeroed before find_add_modify_pr runs, or the entry would be
                // rewritten instead of removed.
                unregister(v, o);
                o->unit_attention = 0x52A;
                find_add_modify_pr(v, o);
                ++removed;
            });
            if (take) {
                // The old holder is still in reserved_by, since unregister leaves that alone. Its
                // type must be reset before the pointer moves on.
                if (v->reserved_by && v->reserved_by != a) v->reserved_by->reservation_type = 0;
                v->reserved_by = a;
                a->reservation_type = type;
                fill_prd(v, a, type);
            }
            // No reservation and no registration had this key. The generation stays as it was.
            if (!take && !removed) {
                tlog_msg(1, "PREEMPT_ACTION (%d) Conflict", v->vdev);
                return PR_CONFLICT;
            }
            v->generation++;
            return 0;
        }
    }
    return PR_INVALID_FIELD;
}

uint32_t brevan_persistent_reserve_out(brevan_t *a, brevan_pr_done_fn done, void *param, const uint8_t *cdb,
                                       const uint8_t *data, uint32_t len) {
    // pr_out has many exits; calling done here gives each of them exactly one completion.
    uint32_t r = pr_out(a, cdb, data, len);
    done(param, r);
    return r;
}

void brevan_cleanup_reservation(brevan_t *a) {
    brevan_vDevice *v = a->vdev;
    if (!v) return;
    // A registered attachment gives back its registration, and the holder pointer if it has it, so
    // that the device keeps no pointer to a record about to go. The page is left alone.
    if (v->num_persistent_registrations && a->reservation_key_valid) {
        if (v->reserved_by == a) v->reserved_by = nullptr;
        v->num_persistent_registrations--;
        a->reservation_key_valid = 0;
        memset(a->reservation_key, 0, 8);
        v->generation++;
        tlog_msg(2, "cleanup: num_persistent_registrations %d reservation_key_valid %d, generation %d",
                 v->num_persistent_registrations, a->reservation_key_valid, v->generation);
    } else if (!v->reserved_by || v->reserved_by == a) {
        // Reached when the SCSI-2 reservation is this attachment's own or there is none; a
        // reservation held by another attachment stays.
        v->reserved_by = nullptr;
        memset(&v->reserved_for, 0, sizeof v->reserved_for);
    }
}

void brevan_reset_reservation(brevan_vDevice *v) {
    if (v->num_persistent_registrations) return;
    v->reserved_by = nullptr;
    memset(&v->reserved_for, 0, sizeof v->reserved_for);
}
