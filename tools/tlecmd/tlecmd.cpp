// tlecmd: sends one emulation command (through the management entry's code 100) or one function code
// of the management entry with a record built from name=value arguments, and prints the record that
// came back and the result. Test equipment; mgtcmd stays the raw hex client.
//
//   tlecmd COMMAND [FIELD=VALUE]...     emulation command, by number or name (TLE_ADD_VIRTUAL_TAPE,
//                                       or ADD_VIRTUAL_TAPE, any case)
//   tlecmd -f CODE [FIELD=VALUE]...     function code 101 to 108 (or its name, TLE_IOCTL_PERF)
//   tlecmd -l [COMMAND | -f CODE]       the commands, or one command's fields with type and offset
//
// FIELD is a field of the record as `tlecmd -l COMMAND` lists it; nested records are named with
// dots and indices (LibInfo.sVendorID, Extents[1].uiNoBlocks). Fields not given are zero. VALUE is a
// number (decimal, 0x hexadecimal, 0 octal) for number fields, text for text fields, hex digits for
// byte fields, comma-separated numbers for word arrays. A pointer field takes
//   in=FILE           the file's bytes; the record's own length fields must give exactly its size
//   out=FILE[,BYTES]  what comes back is written to FILE (a buffer of BYTES, or of the size the
//                     record's fields give; a list the server allocates needs none)
//   @FIELD            the address of a field of the record itself (function code 101's Req.CDB=@CDB)
// and `in=FILE` or `out=...` alone names the record's only carried pointer field.
//
// Output: one FIELD=VALUE line per field of the returned record in table order (numbers in decimal,
// text up to its terminator with \\ and \xNN escapes, bytes in hex, word arrays without their
// trailing zero words), FIELD.bytes=N for each out pointer (the bytes written to its file), and last
// "result N" (the handler's status, or the command channel's negative errno). Exit status 0 when
// the result is 0, 1 for any other result, 2 for bad usage or input (nothing is sent) or a file that
// cannot be written.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corelink.h"
#include "corelink_table.h"
#include "corelink_wire.h"
#include "tle_ioctl_req.h"
#include "tle_mgt_records.h"
#include "tle_status.h"
#include "tlecmd_records.h"
#include "tool_help.h"

namespace {

using namespace tlecmd;

const char *type_name(type t) {
    static const char *const names[] = {"u8",   "u16", "i32",  "u32",  "u64", "text",
                                        "name", "hex", "i32s", "u32s", "ptr", "sub"};
    return names[t];
}

const char kProgram[] = "tlecmd";
const char kUsage[] =
    "Usage: tlecmd COMMAND [FIELD=VALUE]...\n"
    "       tlecmd -f CODE [FIELD=VALUE]...\n"
    "       tlecmd -l [COMMAND | -f CODE]\n"
    "Sends one emulation command (by number or name, TLE_ADD_VIRTUAL_TAPE or add_virtual_tape) or one\n"
    "function code 101 to 108 of tapecore's management entry with a record built from FIELD=VALUE\n"
    "words, and prints the record that came back, one FIELD=VALUE a line, and last \"result N\".\n"
    "\n"
    "  -l         the commands, or one command's fields with type and offset\n"
    "  -f CODE    a function code instead of an emulation command\n"
    "pointer fields: FIELD=in=FILE | FIELD=out=FILE[,BYTES] | FIELD=@FIELD\n"
    "\n"
    "Options:\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and the source revision and exit\n"
    "\n"
    "Environment:\n"
    "  BVROOT     the system root of the server to reach (its command socket)\n"
    "\n"
    "Exit status: 0 result 0, 1 any other result or no server, 2 bad usage or input.\n";

int usage() {
    fputs(kUsage, stderr);
    return 2;
}

// What the emulation's common statuses mean, for the sentence of a refused command.
const char *status_meaning(int rc) {
    switch (rc) {
    case TLE_ST_NO_MEMORY: return "no memory";
    case TLE_ST_NO_CMDQ: return "no command ring for the VID";
    case TLE_ST_INVALID: return "invalid argument or request";
    case TLE_ST_NOT_FOUND: return "no library, drive or vault holds the tape";
    case TLE_ST_TAPE_IN_DRIVE: return "the tape is in a drive";
    case TLE_ST_NO_HANDLER: return "not available";
    case TLE_ST_DRAIN_TIMEOUT: return "outstanding writes did not finish";
    default: return nullptr;
    }
}

int fail(const std::string &why) {
    return tool_usage_error(2, kProgram, "%s", why.c_str());
}

const corelink_rec *channel_entry(const cmd &c) {
    return c.function_code ? corelink_find_code(c.code) : corelink_find_cmd(c.code);
}

int list_commands() {
    for (const cmd &c : commands())
        printf("%s%d %s %s %u\n", c.function_code ? "-f " : "", c.code, c.name,
               c.record ? c.record->name : "-", c.record ? c.record->size : 0);
    return 0;
}

int list_fields(const cmd &c) {
    if (!c.record) {
        printf("%s reads no record\n", c.name);
        return 0;
    }
    printf("%s %s %u bytes\n", c.name, c.record->name, c.record->size);
    for (const leaf &l : leaves(*c.record))
        printf("  %s %s offset %u count %u\n", l.name.c_str(), type_name(l.kind), l.offset, l.count);
    return 0;
}

bool parse_signed(const std::string &s, long long lo, long long hi, long long *v) {
    if (s.empty()) return false;
    char *end;
    errno = 0;
    *v = strtoll(s.c_str(), &end, 0);
    return *end == '\0' && errno == 0 && *v >= lo && *v <= hi;
}

bool parse_unsigned(const std::string &s, unsigned long long hi, unsigned long long *v) {
    if (s.empty() || s[0] == '-') return false;
    char *end;
    errno = 0;
    *v = strtoull(s.c_str(), &end, 0);
    return *end == '\0' && errno == 0 && *v <= hi;
}

// Writes a value into the field; "" or why it cannot.
std::string put_value(uint8_t *rec, const leaf &l, const std::string &v) {
    uint8_t *at = rec + l.offset;
    long long s = 0;
    unsigned long long u = 0;
    switch (l.kind) {
        case U8:
        case U16:
        case U32:
        case U64: {
            const int bits = int(elem_size(l.kind)) * 8;
            if (!parse_unsigned(v, bits == 64 ? ULLONG_MAX : (1ull << bits) - 1, &u))
                return "not a number of its range";
            uint8_t b[8];
            memcpy(b, &u, 8);  // little-endian host: the low bytes
            memcpy(at, b, elem_size(l.kind));
            return "";
        }
        case I32: {
            if (!parse_signed(v, INT32_MIN, INT32_MAX, &s)) return "not a number of its range";
            int32_t w = int32_t(s);
            memcpy(at, &w, 4);
            return "";
        }
        case TEXT:
        case NAME:
            if (v.size() > l.count - (l.kind == TEXT ? 1 : 0))
                return "longer than the field's " + std::to_string(l.count - (l.kind == TEXT ? 1 : 0)) +
                       " characters";
            memset(at, 0, l.count);
            memcpy(at, v.data(), v.size());
            return "";
        case HEX: {
            if (v.size() % 2 || v.size() / 2 > l.count) return "not hex digits of at most the field's bytes";
            memset(at, 0, l.count);
            for (size_t i = 0; i < v.size(); i += 2) {
                if (!isxdigit(static_cast<unsigned char>(v[i])) ||
                    !isxdigit(static_cast<unsigned char>(v[i + 1])))
                    return "not hex digits";
                at[i / 2] = uint8_t(strtoul(v.substr(i, 2).c_str(), nullptr, 16));
            }
            return "";
        }
        case I32S:
        case U32S: {
            std::vector<std::string> parts;
            for (size_t p = 0;;) {
                size_t c = v.find(',', p);
                parts.push_back(v.substr(p, c - p));
                if (c == std::string::npos) break;
                p = c + 1;
            }
            if (parts.size() > l.count) return "more than the field's " + std::to_string(l.count) + " words";
            memset(at, 0, l.count * 4);
            for (size_t i = 0; i < parts.size(); ++i) {
                bool ok = l.kind == I32S ? parse_signed(parts[i], INT32_MIN, INT32_MAX, &s)
                                         : parse_unsigned(parts[i], 0xFFFFFFFF, &u);
                if (!ok) return "word " + std::to_string(i) + " is not a number of its range";
                uint32_t w = l.kind == I32S ? uint32_t(int32_t(s)) : uint32_t(u);
                memcpy(at + 4 * i, &w, 4);
            }
            return "";
        }
        case PTR:
        case SUB:
            break;
    }
    return "cannot be set";
}

std::string text_of(const uint8_t *p, uint32_t n) {
    std::string out;
    for (uint32_t i = 0; i < n && p[i]; ++i) {
        if (p[i] == '\\') {
            out += "\\\\";
        } else if (p[i] < 0x20 || p[i] > 0x7E) {
            char b[5];
            snprintf(b, sizeof b, "\\x%02x", p[i]);
            out += b;
        } else {
            out += char(p[i]);
        }
    }
    return out;
}

std::string value_of(const uint8_t *rec, const leaf &l) {
    const uint8_t *at = rec + l.offset;
    char b[32];
    switch (l.kind) {
        case U8:
        case U16:
        case U32:
        case U64: {
            uint64_t v = 0;
            memcpy(&v, at, elem_size(l.kind));
            snprintf(b, sizeof b, "%" PRIu64, v);
            return b;
        }
        case I32: {
            int32_t v;
            memcpy(&v, at, 4);
            return std::to_string(v);
        }
        case TEXT:
        case NAME:
            return text_of(at, l.count);
        case HEX: {
            std::string out;
            for (uint32_t i = 0; i < l.count; ++i) {
                snprintf(b, sizeof b, "%02x", at[i]);
                out += b;
            }
            return out;
        }
        case I32S:
        case U32S: {
            uint32_t n = l.count;
            while (n > 1 && cl_get32(at, 4 * (n - 1)) == 0) --n;
            std::string out;
            for (uint32_t i = 0; i < n; ++i) {
                uint32_t w = cl_get32(at, 4 * i);
                out += (i ? "," : "") + (l.kind == I32S ? std::to_string(int32_t(w)) : std::to_string(w));
            }
            return out;
        }
        case PTR:
        case SUB:
            break;
    }
    return "";
}

// What the command line asked of one carried pointer field.
struct ptr_arg {
    const leaf *l;
    const corelink_field *f;
    std::string mode;  // "in", "out" or "@"
    std::string file;  // in and out
    uint64_t bytes = 0;
    bool bytes_given = false;
    cl_eval sent{};      // kind and room as the record was sent
    std::string target;  // @
    std::vector<uint8_t> buf;
};

bool read_file(const std::string &path, std::vector<uint8_t> *out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

bool write_file(const std::string &path, const void *data, uint64_t n) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = n == 0 || fwrite(data, 1, n, f) == n;
    return fclose(f) == 0 && ok;
}

bool is_list(corelink_kind k) {
    return k == CL_LIST || k == CL_LIST_PAIR;
}

std::string parse_ptr(const std::string &v, ptr_arg *a) {
    if (v.rfind("@", 0) == 0) {
        a->mode = "@";
        a->target = v.substr(1);
        return "";
    }
    size_t eq = v.find('=');
    a->mode = v.substr(0, eq);
    if (eq == std::string::npos || (a->mode != "in" && a->mode != "out"))
        return "a pointer field takes in=FILE, out=FILE[,BYTES] or @FIELD";
    a->file = v.substr(eq + 1);
    size_t comma = a->mode == "out" ? a->file.rfind(',') : std::string::npos;
    if (comma != std::string::npos) {
        unsigned long long n;
        if (!parse_unsigned(a->file.substr(comma + 1), cl_max_message(), &n)) return "bad byte count";
        a->bytes = n;
        a->bytes_given = true;
        a->file.resize(comma);
    }
    if (a->file.empty()) return "no file named";
    return "";
}

}  // namespace

int main(int argc, char **argv) {
    if (int rc = tool_help_version(argc, argv, kProgram, kUsage); rc >= 0) return rc;
    int arg = 1;
    bool listing = arg < argc && strcmp(argv[arg], "-l") == 0;
    if (listing) arg++;
    bool fc = arg < argc && strcmp(argv[arg], "-f") == 0;
    if (fc) arg++;
    if (listing && arg >= argc && !fc) return list_commands();
    if (arg >= argc) return usage();
    const cmd *c = find(argv[arg], fc);
    if (!c) return fail(std::string("no ") + (fc ? "function code " : "command ") + argv[arg]);
    arg++;
    if (listing) return arg == argc ? list_fields(*c) : usage();

    const uint32_t size = c->record ? c->record->size : 0;
    // Native records hold pointers: keep the record aligned as its type would be.
    std::unique_ptr<uint8_t, decltype(&free)> mem(static_cast<uint8_t *>(calloc(1, size + 16)), free);
    uint8_t *rec = mem.get();
    const std::vector<leaf> fields = c->record ? leaves(*c->record) : std::vector<leaf>{};
    const corelink_rec *entry = channel_entry(*c);
    auto field_at = [&](uint32_t off) -> const corelink_field * {
        if (entry)
            for (const corelink_field &f : entry->fields)
                if (f.offset == off) return &f;
        return nullptr;
    };
    std::vector<const leaf *> carried;
    for (const leaf &l : fields)
        if (l.kind == PTR && field_at(l.offset) && field_at(l.offset)->kind != CL_OPAQUE)
            carried.push_back(&l);

    std::map<std::string, const leaf *> by_name;
    for (const leaf &l : fields) by_name[l.name] = &l;
    std::map<const leaf *, ptr_arg> ptrs;
    std::map<std::string, bool> given;
    for (; arg < argc; ++arg) {
        std::string a = argv[arg];
        size_t eq = a.find('=');
        if (eq == std::string::npos || eq == 0) return fail("not FIELD=VALUE: " + a);
        std::string name = a.substr(0, eq), value = a.substr(eq + 1);
        const leaf *l = nullptr;
        if ((name == "in" || name == "out") && !by_name.count(name)) {
            if (carried.size() != 1)
                return fail(std::string(c->name) + " has no single pointer field for " + name);
            l = carried[0];
            value = a;
        } else if (by_name.count(name)) {
            l = by_name[name];
        } else {
            return fail(std::string(c->record ? c->record->name : c->name) + " has no field " + name);
        }
        if (given[l->name]) return fail(l->name + " given twice");
        given[l->name] = true;
        if (l->kind != PTR) {
            std::string why = put_value(rec, *l, value);
            if (!why.empty()) return fail(l->name + "=" + value + ": " + why);
            continue;
        }
        const corelink_field *f = field_at(l->offset);
        if (!f || f->kind == CL_OPAQUE) return fail(l->name + " is not carried by the command channel");
        ptr_arg p{l, f, "", "", 0, false, {}, "", {}};
        std::string why = parse_ptr(value, &p);
        if (!why.empty()) return fail(l->name + ": " + why);
        ptrs[l] = p;
    }

    // Pointers, once every length field is in place.
    for (auto &[l, p] : ptrs) {
        if (p.mode == "@") {
            if (!by_name.count(p.target) || by_name[p.target]->kind == PTR)
                return fail(l->name + ": no field " + p.target + " to point at");
            cl_set_ptr(rec, l->offset, rec + by_name[p.target]->offset);
            continue;
        }
        cl_eval &ev = p.sent;
        if (cl_eval_field(*p.f, rec, &ev) != 0)
            return fail(l->name + ": the record asks for more than may be sent");
        bool wants_in = ev.kind == CL_IN || ev.kind == CL_INOUT;
        if (wants_in != (p.mode == "in"))
            return fail(l->name + (wants_in ? " carries data to the server: give in=FILE"
                                            : " carries data back: give out=FILE[,BYTES]"));
        if (p.mode == "in") {
            if (!read_file(p.file, &p.buf)) return fail("cannot read " + p.file);
            if (p.buf.size() != ev.room)
                return fail(p.file + " holds " + std::to_string(p.buf.size()) +
                            " bytes; the record's fields give " + l->name + " " + std::to_string(ev.room));
        } else if (is_list(ev.kind) && !p.bytes_given) {
            continue;  // null: the answer comes in an array of its own
        } else {
            uint64_t n = p.bytes_given ? p.bytes : ev.room;
            if (n < ev.room)
                return fail(l->name + ": " + std::to_string(n) + " bytes cannot hold the " +
                            std::to_string(ev.room) + " the record's fields give");
            p.buf.assign(n ? n : 1, 0);
        }
        cl_set_ptr(rec, l->offset, p.buf.data());
    }

    errno = 0;
    int rc;
    if (c->function_code) {
        rc = exec_mgtcmd(c->code, size ? rec : nullptr, int(size));
    } else {
        // A command that reads no record still names one: the channel carries its 0 bytes and the
        // handler gets a null record.
        TLE_IOCTL_REQ env{c->code, 0, rec};
        rc = exec_mgtcmd(TLE_IOCTL_MGMT_CMD, &env, int(sizeof env));
    }

    if (int err = corelink_connect_error()) {
        // Nothing came back: no record to print.
        tool_cannot_reach(kProgram, "tapecore", corelink_socket_path().c_str(), err);
        return 1;
    }
    int status = rc == 0 ? 0 : 1;
    for (const leaf &l : fields)
        if (l.kind != PTR) printf("%s=%s\n", l.name.c_str(), value_of(rec, l).c_str());
    for (auto &[l, p] : ptrs) {
        if (p.mode != "out") continue;
        const cl_eval &ev = p.sent;
        void *back = cl_get_ptr(rec, l->offset);
        uint64_t n = 0;
        if (!is_list(ev.kind) || (rc == 0 && back)) n = cl_count_bytes(*p.f, rec, ev.room);
        if (!write_file(p.file, back, back ? n : 0)) {
            fprintf(stderr, "tlecmd: cannot write %s\n", p.file.c_str());
            status = 2;
        }
        printf("%s.bytes=%" PRIu64 "\n", l->name.c_str(), back ? n : 0);
        if (back && back != p.buf.data()) free(back);
    }
    printf("result %d\n", rc);
    fflush(stdout);  // the sentence follows the record, also where both streams share one file
    if (rc < 0) {
        fprintf(stderr, "%s: %s answered %d (%s)\n", kProgram, c->name, rc, tool_errno_name(-rc));
    } else if (rc > 0) {
        const char *meaning = status_meaning(rc);
        if (meaning)
            fprintf(stderr, "%s: %s answered %d (%s)\n", kProgram, c->name, rc, meaning);
        else
            fprintf(stderr, "%s: %s answered %d\n", kProgram, c->name, rc);
    }
    return status;
}
