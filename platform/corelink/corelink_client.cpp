// Client half: plans a call from the caller's record, sends it, checks the whole answer and only
// then writes it into the caller's memory.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "bvntrace.h"
#include "corelink_wire.h"

// Turns one management call into a request frame and its answer back into changes to the caller's
// memory. A recursive walk records each record and pointer field in a cplan, whose slot order is
// the segment order on the wire; the call then sends what travels, reads the whole answer into a
// private buffer, matches it against the same plan and only then copies it out. Nothing is shared
// between calls except a per-thread connection errno, so calls need no lock.
static_assert(sizeof(void *) == 8, "pointer fields carry 64-bit tags");

namespace {

// One record of the call. For a flat record `wire` stays empty and wire_of sends the caller's
// memory directly; otherwise the tagged copy is sent, so the caller's pointers are not overwritten
// while planning.
struct crec {
    const corelink_rec *desc;  // null: a flat record
    void *mem;                 // the caller's record
    size_t size;
    std::vector<uint8_t> wire;  // with pointer fields replaced by their tags
};

struct cslot {
    const corelink_field *f;
    size_t rec;  // the record holding the field
    corelink_kind kind;
    uint64_t room;  // bytes
    void *ptr;      // the caller's pointer
    uint64_t tag;
    // An index, not a pointer, because the recs vector may reallocate while the walk goes on.
    size_t sub;  // a record field: index of the record it names
};

struct cplan {
    std::vector<crec> recs;
    std::vector<cslot> slots;
    uint64_t out_room = 0;  // zeroed buffers the server will allocate
};

bool is_list(corelink_kind k) {
    return k == CL_LIST || k == CL_LIST_PAIR;
}
bool carried_both_ways(corelink_kind k) {
    return k == CL_INOUT || k == CL_RECORD;
}

// Appends the record and its pointer fields in pre-order: a field's slot is pushed before the
// record it names is walked, so nested slots follow it directly. The server numbers slots by the
// same walk, so changing the order here breaks every nested call.
int plan_rec(cplan &p, const corelink_rec *desc, void *mem, size_t size, int depth) {
    size_t ri = p.recs.size();
    p.recs.push_back({desc, mem, size, {}});
    if (desc == nullptr) return 0;
    if (desc->check) {
        int rc = desc->check(mem);
        // A positive value from the check is turned into -EINVAL, because call passes a non-zero
        // code on and a positive one would look like a handler's result.
        if (rc) return rc < 0 ? rc : -EINVAL;
    }
    auto *base = static_cast<uint8_t *>(mem);
    p.recs[ri].wire.assign(base, base + size);
    for (const corelink_field &f : desc->fields) {
        if (!cl_field_fits(f, size)) return -EINVAL;
        cl_eval ev;
        int rc = cl_eval_field(f, mem, &ev);
        if (rc) return rc;
        cslot s{&f, ri, ev.kind, ev.room, cl_get_ptr(mem, f.offset), CL_PTR_NULL, SIZE_MAX};
        const corelink_rec *sub = nullptr;
        if (s.kind == CL_RECORD) {
            sub = f.sub ? f.sub(mem) : nullptr;
            if (sub == nullptr || s.ptr == nullptr || depth + 1 >= CL_MAX_DEPTH) return -EINVAL;
            s.room = sub->size;
        }
        auto *q = static_cast<uint8_t *>(s.ptr);
        bool inside = q != nullptr && q >= base && q < base + size;
        // The server accepts only a carried tag for a record field and only null for a list, so
        // neither can be expressed as an offset into the record.
        if (inside && (s.kind == CL_RECORD || is_list(s.kind))) return -EINVAL;
        if (s.ptr == nullptr || s.kind == CL_OPAQUE || is_list(s.kind)) {
            s.tag = CL_PTR_NULL;
        } else if (inside) {
            // The buffer must end within the record. In a 64-byte record, a pointer to offset 16
            // with room 48 ends at 64 and is tagged CL_PTR_INREC | 16; room 56 would end at 72 and
            // is refused.
            if (static_cast<uint64_t>(q - base) + s.room > size) return -EINVAL;
            s.tag = CL_PTR_INREC | static_cast<uint64_t>(q - base);
        } else {
            s.tag = CL_PTR_CARRIED;
            // These bytes are not sent, yet they count towards the message cap because the server
            // allocates them.
            if (s.kind == CL_OUT) p.out_room += s.room;
        }
        cl_put64(p.recs[ri].wire.data(), f.offset, s.tag);
        p.slots.push_back(s);
        if (sub) {
            // Must be set before the recursive call: the nested record will take exactly this
            // index, and afterwards slots.back() may be one of its fields.
            p.slots.back().sub = p.recs.size();
            rc = plan_rec(p, sub, s.ptr, sub->size, depth + 1);
            if (rc) return rc;
        }
    }
    return 0;
}

const void *wire_of(const crec &r) {
    return r.desc ? r.wire.data() : r.mem;
}

// The connection's own errno of this thread's last call, 0 when it reached a server.
thread_local int t_connect_error = 0;

// Returns a connected descriptor that the caller must close, or a negative errno. Connect failures
// are narrowed to -EACCES or -ECONNREFUSED, while t_connect_error keeps the precise cause, such as
// ENOENT.
int connect_server() {
    std::string path = cl_socket_path();
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    t_connect_error = 0;
    if (path.size() >= sizeof sa.sun_path) {
        t_connect_error = ENAMETOOLONG;
        return -ECONNREFUSED;
    }
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        t_connect_error = errno;
        return -t_connect_error;
    }
    while (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        t_connect_error = err;
        close(fd);
        return (err == EACCES || err == EPERM) ? -EACCES : -ECONNREFUSED;
    }
    return fd;
}

// A view into the received body; it must not outlive that buffer.
struct aseg {
    uint32_t slot;
    const uint8_t *data;
    uint64_t len;
};

// Checks the answer's segments against the plan; "" when it matches.
const char *match_answer(const cplan &p, int result, const std::vector<aseg> &segs,
                         std::vector<const aseg *> &by_slot) {
    by_slot.assign(p.slots.size() + 1, nullptr);
    size_t k = 0;
    if (segs.empty()) return "";  // a refusal: nothing ran
    if (segs[0].slot != 0 || segs[0].len != p.recs[0].size) return "record segment does not match";
    by_slot[0] = &segs[k++];
    // One cursor moves through the segments while the slots go by in order. A duplicate or
    // misplaced segment is never consumed, so the cursor stops short of the end: with two list
    // slots and segments 0, 2, 1, slot 1 finds nothing, slot 2 takes its segment, and the last one
    // is left over.
    for (size_t i = 0; i < p.slots.size(); i++) {
        const cslot &s = p.slots[i];
        const aseg *g = (k < segs.size() && segs[k].slot == i + 1) ? &segs[k] : nullptr;
        bool carried = s.tag == CL_PTR_CARRIED;
        if (carried && carried_both_ways(s.kind)) {
            if (!g || g->len != s.room) return "buffer segment missing or of wrong length";
        } else if (carried && s.kind == CL_OUT) {
            if (!g || g->len > s.room) return "out segment missing or over its room";
        } else if (is_list(s.kind)) {
            // A zero element size counts as 1 so that the remainder below never divides by zero.
            // With 12-byte elements, a 30-byte list is refused because 6 bytes are left over.
            uint64_t elem = s.f->elem_size ? s.f->elem_size : 1;
            if (g && (result != 0 || g->len > s.room || g->len % elem)) return "list segment out of place";
        } else if (g) {
            return "segment for a field that carries nothing";
        }
        if (g) by_slot[i + 1] = &segs[k++];
    }
    return k == segs.size() ? "" : "segments out of order";
}

// Writes a matched answer into the caller's memory. 0 or -ENOMEM (then nothing is written).
int apply_answer(cplan &p, const std::vector<const aseg *> &by_slot) {
    // Every new list array is allocated before the first write, so running out of memory can still
    // leave the caller's memory untouched.
    std::vector<void *> fresh(p.slots.size(), nullptr);
    for (size_t i = 0; i < p.slots.size(); i++) {
        const aseg *g = by_slot[i + 1];
        if (g && is_list(p.slots[i].kind) && p.slots[i].ptr == nullptr && g->len) {
            fresh[i] = malloc(g->len);
            if (fresh[i] == nullptr) {
                for (void *m : fresh) free(m);
                return -ENOMEM;
            }
        }
    }
    if (p.recs[0].size) memcpy(p.recs[0].mem, by_slot[0]->data, p.recs[0].size);
    // All records are copied before any pointer is restored, since each copy overwrites the
    // record's pointer fields with the answer's zeros.
    for (size_t i = 0; i < p.slots.size(); i++) {
        const cslot &s = p.slots[i];
        if (s.kind == CL_RECORD) memcpy(s.ptr, by_slot[i + 1]->data, s.room);
    }
    for (size_t i = 0; i < p.slots.size(); i++) {
        const cslot &s = p.slots[i];
        void *mem = p.recs[s.rec].mem;
        // Puts the caller's own pointer back, also for fields without a segment. A null list that
        // got no entries therefore stays null.
        cl_set_ptr(mem, s.f->offset, s.ptr);
        const aseg *g = by_slot[i + 1];
        if (g == nullptr || s.kind == CL_RECORD) continue;
        if (fresh[i]) {
            memcpy(fresh[i], g->data, g->len);
            cl_set_ptr(mem, s.f->offset, fresh[i]);
        } else if (g->len) {
            memcpy(s.ptr, g->data, g->len);
        }
    }
    return 0;
}

int malformed(int code, const char *why) {
    tlog_msg(0, "corelink: malformed answer to code %d: %s", code, why);
    return -EPROTO;
}

// One call on its own connection. Returns the handler's result or a library failure.
int call(uint32_t target, int code, const corelink_rec *desc, void *record, size_t length) {
    cplan p;
    int rc = plan_rec(p, desc, record, length, 0);
    if (rc) return rc;

    std::vector<cl_out_seg> segs;
    cl_seg(segs, 0, wire_of(p.recs[0]), length);
    // Upper bound for the answer body, used to refuse a length before allocating for it. A 64-byte
    // record with one 100-byte `inout` buffer gives 16 + 64 + 16 + 100 = 196; in-record buffers
    // add nothing, as they travel with the record.
    uint64_t max_answer = CL_SEG_HEAD + length;
    for (size_t i = 0; i < p.slots.size(); i++) {
        const cslot &s = p.slots[i];
        bool carried = s.tag == CL_PTR_CARRIED;
        if (carried && (s.kind == CL_IN || carried_both_ways(s.kind)))
            cl_seg(segs, static_cast<uint32_t>(i + 1), s.kind == CL_RECORD ? wire_of(p.recs[s.sub]) : s.ptr,
                   s.room);
        if ((carried && s.kind != CL_IN) || is_list(s.kind)) max_answer += CL_SEG_HEAD + s.room;
    }
    uint64_t body = cl_body_length(segs);
    // The server gives zeroed buffers whatever the body leaves of the cap, so checking the sum
    // here refuses the call before connecting.
    if (body + p.out_room > cl_max_message() || segs.size() > CL_MAX_SEGMENTS) return -EMSGSIZE;

    uint8_t head[CL_REQ_HEADER] = {};
    cl_put32(head, 0, CL_REQ_MAGIC);
    cl_put32(head, 4, CL_WIRE_VERSION);
    cl_put32(head, 8, target);
    cl_put32(head, 12, static_cast<uint32_t>(code));
    cl_put32(head, 16, static_cast<uint32_t>(segs.size()));
    cl_put64(head, 24, body);
    cl_status_name(reinterpret_cast<char *>(head + 32));

    int fd = connect_server();
    if (fd < 0) return fd;
    // A refused peer is answered without the request being read: look for that answer even when
    // sending failed.
    int sent = cl_send_frame(fd, head, sizeof head, segs);
    uint8_t ah[CL_ANS_HEADER];
    rc = cl_read_full(fd, ah, sizeof ah);
    // The connection ended before a whole answer header. This does not tell whether the handler
    // ran.
    if (rc != 0) {
        close(fd);
        return -ECONNRESET;
    }
    int result = static_cast<int32_t>(cl_get32(ah, 8));
    uint32_t nseg = cl_get32(ah, 12);
    uint64_t alen = cl_get64(ah, 16);
    if (cl_get32(ah, 0) != CL_ANS_MAGIC || cl_get32(ah, 4) != CL_WIRE_VERSION) {
        close(fd);
        return malformed(code, "bad magic or version");
    }
    if (alen > max_answer || nseg > p.slots.size() + 1) {
        close(fd);
        return malformed(code, "longer than the call allows");
    }
    // After a failed send only an answer without segments, a refusal, is accepted.
    if (sent != 0 && nseg != 0) {
        close(fd);
        return -ECONNRESET;
    }
    std::vector<uint8_t> abody(alen);
    rc = cl_read_full(fd, abody.data(), alen);
    close(fd);
    if (rc != 0) return -ECONNRESET;

    std::vector<aseg> asegs;
    uint64_t at = 0;
    for (uint32_t i = 0; i < nseg; i++) {
        // `at` never passes alen, so these subtractions cannot wrap; comparing g.len with the
        // remainder also avoids overflow from a huge announced length.
        if (alen - at < CL_SEG_HEAD) return malformed(code, "truncated segment head");
        aseg g{cl_get32(abody.data(), at), nullptr, cl_get64(abody.data(), at + 8)};
        if (cl_get32(abody.data(), at + 4) != 0) return malformed(code, "reserved field set");
        at += CL_SEG_HEAD;
        if (g.len > alen - at) return malformed(code, "segment longer than the answer");
        g.data = abody.data() + at;
        at += g.len;
        asegs.push_back(g);
    }
    if (at != alen) return malformed(code, "answer length disagrees with its segments");
    if (nseg == 0 && result >= 0) return malformed(code, "no record in a successful answer");
    std::vector<const aseg *> by_slot;
    const char *why = match_answer(p, result, asegs, by_slot);
    if (*why) return malformed(code, why);
    // The handler has already run here, so -ENOMEM means its results were lost, not that the
    // command was not carried out.
    if (nseg && (rc = apply_answer(p, by_slot)) != 0) return rc;
    return result;
}

// Mirrors negative results into errno, the handler's as well as the library's; on other results
// errno is not reset.
int finish(int rc) {
    if (rc < 0) errno = -rc;
    return rc;
}

}  // namespace

int exec_mgtcmd(int code, void *record, int length) {
    // Cleared before the argument checks, because those return without connecting and would
    // otherwise leave the previous call's error visible.
    t_connect_error = 0;
    if (length < 0 || (length > 0 && record == nullptr)) return finish(-EINVAL);
    if (static_cast<uint64_t>(length) > cl_max_message()) return finish(-EMSGSIZE);
    const corelink_rec *desc = corelink_find_code(code);
    // A code with an entry needs a record of exactly the entry's size; one without goes out flat,
    // and may have a null record when the length is 0.
    if (desc && (record == nullptr || static_cast<size_t>(length) != desc->size)) return finish(-EINVAL);
    return finish(call(CL_TARGET_ZAVIVU, code, desc, record, static_cast<size_t>(length)));
}

int exec_tlecmd(int code, void *record, int length) {
    t_connect_error = 0;
    // Unlike exec_mgtcmd there is no flat fallback: a command out of range or without an entry is
    // refused locally.
    const corelink_rec *desc = (code >= 0 && code <= 224) ? corelink_find_cmd(code) : nullptr;
    if (desc == nullptr || record == nullptr || length < 0 || static_cast<size_t>(length) != desc->size)
        return finish(-EINVAL);
    return finish(call(CL_TARGET_TLE, code, desc, record, static_cast<size_t>(length)));
}

int corelink_connect_error() { return t_connect_error; }

std::string corelink_socket_path() { return cl_socket_path(); }
