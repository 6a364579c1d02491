// The marshalling table: which records hold pointers, and what those pointers name.
//
// One entry per management code whose record holds pointers, and, behind code 100 (and
// exec_tlecmd), one per emulation command. Records are native structures shared by client and
// server; an entry gives the record's size and, for each pointer field, its offset and kind:
//   in       the client's buffer is copied to a server buffer (plus `spare` zero bytes)
//   out      the server gives a zeroed buffer; min(count, room) bytes come back
//   inout    copied there and back, whole
//   list     the handler stores a malloc'ed array there (the server gives null); after answer 0
//            min(count, room) entries come back into the caller's array, or a new one when the
//            caller's pointer was null. `list pair`: the handler stores a {previous, list} pair
//            of pointers and the list is its second one.
//   opaque   a function pointer or caller context: null on the server, restored on return
//   record   a nested record whose entry `sub` chooses from the record (code 100's envelope)
// Lengths are element counts from small rule functions evaluated on the record as sent (room)
// and, for out and list, on the record as returned (count); a negative count is 0. A field's
// `max` (0: none) refuses a larger in/out/inout room with -EMSGSIZE and clamps a list's room.
// Null pointers stay null and carry nothing; a pointer into the record itself is rebased to the
// server's copy and travels with the record. The caller's pointers are always restored.
//
// Lookups are thread-safe; the tables are fixed before main.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

enum corelink_kind { CL_IN = 1, CL_OUT, CL_INOUT, CL_LIST, CL_LIST_PAIR, CL_OPAQUE, CL_RECORD };

struct corelink_rec;
typedef int64_t (*corelink_rule)(const void *rec);
typedef corelink_kind (*corelink_kind_rule)(const void *rec);
typedef const corelink_rec *(*corelink_sub_rule)(const void *rec);

struct corelink_field {
    size_t offset;  // of the pointer in the record
    corelink_kind kind;
    size_t elem_size;            // bytes per counted element
    corelink_rule room;          // elements, record as sent
    corelink_rule count;         // out and list: elements, record as returned (null: the room)
    int64_t max;                 // elements; 0 none
    size_t spare;                // in: zero bytes added after the server's copy
    corelink_kind_rule kind_of;  // chooses in or out from the record (null: `kind`)
    corelink_sub_rule sub;       // record: the entry of the nested record, or null (refused)
};

struct corelink_rec {
    const char *name;
    size_t size;
    int (*check)(const void *rec);  // 0 or a negative errno: refused before sending (null: none)
    std::vector<corelink_field> fields;
};

typedef std::map<int, corelink_rec> corelink_table;

// Entries: of a management code (null: flat), of an emulation command (null: not carried).
const corelink_rec *corelink_find_code(int code);
const corelink_rec *corelink_find_cmd(int cmd);

// Test equipment: extra entries consulted after the product tables, installed once before any call.
void corelink_set_test_tables(const corelink_table *codes, const corelink_table *cmds);

// Rules reading a record's fields: cl_get<&S_X::iAllocated>, cl_span<&S_X::iStart, &S_X::iEnd, 1>
// (end - start + 1), cl_const<20>.
template <class M>
struct cl_member_of;
template <class R, class V>
struct cl_member_of<V R::*> {
    using rec = R;
};

template <auto M>
int64_t cl_get(const void *rec) {
    using R = typename cl_member_of<decltype(M)>::rec;
    return static_cast<int64_t>(static_cast<const R *>(rec)->*M);
}
template <auto Start, auto End, int64_t Plus>
int64_t cl_span(const void *rec) {
    return cl_get<End>(rec) - cl_get<Start>(rec) + Plus;
}
template <int64_t N>
int64_t cl_const(const void *) {
    return N;
}

// Field builders: cl_in(offsetof(S_X, pBuf), 1, cl_get<&S_X::uiLen>, cap) and so on.
inline corelink_field cl_in(size_t off, size_t elem, corelink_rule room, int64_t max = 0, size_t spare = 0) {
    return {off, CL_IN, elem, room, nullptr, max, spare, nullptr, nullptr};
}
inline corelink_field cl_out(size_t off, size_t elem, corelink_rule room, corelink_rule count = nullptr,
                             int64_t max = 0) {
    return {off, CL_OUT, elem, room, count, max, 0, nullptr, nullptr};
}
inline corelink_field cl_inout(size_t off, size_t elem, corelink_rule room, int64_t max = 0) {
    return {off, CL_INOUT, elem, room, nullptr, max, 0, nullptr, nullptr};
}
// Data whose direction the record says (in or out), counted back like an out buffer.
inline corelink_field cl_data(size_t off, corelink_kind_rule dir, size_t elem, corelink_rule room,
                              corelink_rule count, int64_t max = 0) {
    return {off, CL_OUT, elem, room, count, max, 0, dir, nullptr};
}
inline corelink_field cl_list(size_t off, size_t elem, corelink_rule room, corelink_rule count,
                              int64_t max = 0) {
    return {off, CL_LIST, elem, room, count, max, 0, nullptr, nullptr};
}
inline corelink_field cl_list_pair(size_t off, size_t elem, corelink_rule room, corelink_rule count,
                                   int64_t max = 0) {
    return {off, CL_LIST_PAIR, elem, room, count, max, 0, nullptr, nullptr};
}
inline corelink_field cl_opaque(size_t off) {
    return {off, CL_OPAQUE, 0, nullptr, nullptr, 0, 0, nullptr, nullptr};
}
inline corelink_field cl_record(size_t off, corelink_sub_rule sub) {
    return {off, CL_RECORD, 0, nullptr, nullptr, 0, 0, nullptr, sub};
}
