// The commands tlecmd sends and the fields of their records: one small table per record giving each
// field's name, type and offset as tle_mgt_records.h lays the record out (i386 image for flat
// records, native for records with pointers). tlecmd_test holds every table against offsetof and
// sizeof of the shared header, and the command list against the emulation's command table and the
// command channel's marshalling table, so a record changed there without this table fails the build's
// tests rather than a client.
//
// The tables are constant; lookups are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tlecmd {

enum type {
    U8,
    U16,
    I32,
    U32,
    U64,
    TEXT,  // characters, NUL-terminated within the field
    NAME,  // characters filling the field, not necessarily terminated
    HEX,   // bytes
    I32S,  // array of signed 32-bit words
    U32S,  // array of unsigned 32-bit words
    PTR,   // a pointer: what it carries is the marshalling table's business
    SUB,   // a nested record, `count` of them one after the other
};

struct rec;

struct field {
    const char *name;
    type kind;
    uint32_t offset;
    uint32_t count = 1;  // bytes of TEXT, NAME and HEX; words of I32S and U32S; records of SUB
    const rec *sub = nullptr;
};

struct rec {
    const char *name;  // the header's type name
    uint32_t size;
    const field *fields;
    size_t nfields;
    bool from_header = true;  // false: a record the header does not define (its size is the channel's)
};

struct cmd {
    int code;
    bool function_code;  // true: a function code of the management entry, else an emulation command
    const char *name;    // TLE_... as the emulation's table (or the header, for function codes) names it
    const rec *record;   // null: the command reads no record
};

// Every emulation command of the table, then function codes 101 to 108.
const std::vector<cmd> &commands();
// The command named by number (an emulation command, or a function code when function_code), or
// by name, with or without its "TLE_" prefix, in any case; null when there is none.
const cmd *find(const std::string &word, bool function_code);

// One field of a record with nested records flattened: "LibInfo.sVendorID", "Extents[1].uiNoBlocks".
struct leaf {
    std::string name;
    type kind;
    uint32_t offset;  // from the start of the outermost record
    uint32_t count;
};
std::vector<leaf> leaves(const rec &r);

// Bytes of one element of the type (PTR: 8; SUB: 0).
uint32_t elem_size(type t);
// Bytes of a field or leaf.
uint32_t field_bytes(type t, uint32_t count, const rec *sub = nullptr);

}  // namespace tlecmd
