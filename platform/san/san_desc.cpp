// Reading the hardware description (libxml2, no DTD, no entities, no network).
#include "san.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "bv_sysroot.h"
#include "san_blockdev.h"
#include "san_iscsi.h"

namespace {

// Turns an XML hardware description into a san_desc and refuses the document at the first thing it
// does not know or that contradicts another part. san_desc_load parses the text with libxml2 and
// hands the root to parse_root, which fills kernel settings, adapters, ports and units through the
// parse helpers, then ties changers to their drives and runs the checks that need the whole
// document. One Ctx travels through these calls: helpers report into it and return false, and the
// message it holds decides whether the load succeeds. Units are kept in document order beside
// their XML nodes, so late checks can look at attributes again and name a line. Checking disks
// reaches outside the document, since it may probe a device or an iSCSI LUN or create a backing
// file.
struct Ctx {
    std::string file;
    // Empty means nothing has failed so far. san_desc_load tests this string, not the result of
    // parse_root, so a helper that returns false must have gone through fail or fail_at.
    std::string err;
    bool fail(xmlNode *n, const std::string &why) {
        return fail_at(n ? int(xmlGetLineNo(n)) : 0, why);
    }
    // Keeps the first message and ignores later ones, so the reader sees the original cause. The
    // constant false lets callers report and leave in one return statement.
    bool fail_at(int line, const std::string &why) {
        if (err.empty()) err = file + ":" + std::to_string(line) + ": " + why;
        return false;
    }
};

std::string name_of(xmlNode *n) {
    return reinterpret_cast<const char *>(n->name);
}

// When the attribute is absent, *out stays as it was. Callers rely on this for preset defaults,
// and a string reused for a second attribute still holds the earlier value unless the result is
// checked.
bool attr(xmlNode *n, const char *name, std::string *out) {
    xmlChar *v = xmlGetProp(n, reinterpret_cast<const xmlChar *>(name));
    if (!v) return false;
    *out = reinterpret_cast<const char *>(v);
    // xmlGetProp hands out an allocated copy that the caller must release, so it is freed once the
    // std::string has its own.
    xmlFree(v);
    return true;
}

// Helpers read optional attributes by name and would pass over a misspelt one in silence. Checking
// the names against the allowed set first turns such a typo into an error.
bool check_attrs(Ctx &c, xmlNode *n, const std::set<std::string> &allowed) {
    for (xmlAttr *a = n->properties; a; a = a->next) {
        std::string an = reinterpret_cast<const char *>(a->name);
        if (!allowed.count(an)) return c.fail(n, "unknown attribute '" + an + "' of <" + name_of(n) + ">");
    }
    return true;
}

// Declared early because hexnum_attr needs it before the definition below.
bool parse_hex(const std::string &s, std::vector<uint8_t> *out);

// Base 0 lets the text choose its notation: "16" and "0x10" both give 16, while a leading zero
// means octal, so "010" gives 8. On failure *v is left alone.
bool parse_u64(const std::string &s, uint64_t *v) {
    if (s.empty()) return false;
    // strtoull reports overflow through errno and does not clear it on success, so an old value
    // must be wiped before the call.
    errno = 0;
    char *end = nullptr;
    unsigned long long x = strtoull(s.c_str(), &end, 0);
    // strtoull accepts a minus sign and wraps the value, so "-1" would come back as the largest
    // number without the test on the first character. The test of *end refuses trailing text such
    // as "12x".
    if (errno || *end || s[0] == '-') return false;
    *v = x;
    return true;
}

// An absent optional attribute succeeds and leaves *v holding the caller's default, which is not
// compared with max. After a range failure *v may already hold the refused number.
bool num_attr(Ctx &c, xmlNode *n, const char *name, uint64_t *v, bool required, uint64_t max) {
    std::string s;
    if (!attr(n, name, &s))
        return required ? c.fail(n, std::string("missing attribute '") + name + "'") : true;
    if (!parse_u64(s, v) || *v > max) return c.fail(n, std::string("bad number in '") + name + "': " + s);
    return true;
}

// Page codes are written in hex, with or without 0x.
bool hexnum_attr(Ctx &c, xmlNode *n, const char *name, uint64_t *v, bool required, uint64_t max) {
    std::string s;
    if (!attr(n, name, &s))
        return required ? c.fail(n, std::string("missing attribute '") + name + "'") : true;
    // The prefix is cut only when digits follow it. A bare "0x" stays whole and fails later in
    // parse_hex, because x is no hex digit.
    std::string h = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') ? s.substr(2) : s;
    std::vector<uint8_t> b;
    // parse_hex wants two digits for a byte, so a single digit gets a leading zero: "0x8" becomes
    // "8", then "08", and yields 8.
    if (h.size() == 1) h = "0" + h;
    if (h.size() != 2 || !parse_hex(h, &b) || b[0] > max)
        return c.fail(n, std::string("bad hex number in '") + name + "': " + s);
    *v = b[0];
    return true;
}

// Lets an int field be read through the unsigned num_attr. The result is written back only if the
// attribute was present, so a negative default in the field survives an absent attribute instead
// of turning into 0.
bool int_attr(Ctx &c, xmlNode *n, const char *name, int *v, bool required, int max) {
    // A negative default would become a huge number in uint64_t, so it is replaced by 0 for the
    // call.
    uint64_t x = uint64_t(*v < 0 ? 0 : *v);
    bool had = xmlHasProp(n, reinterpret_cast<const xmlChar *>(name)) != nullptr;
    if (!num_attr(c, n, name, &x, required, uint64_t(max))) return false;
    if (had) *v = int(x);
    return true;
}

// Turns pairs of hex digits into bytes, with blanks allowed between bytes: "12 4f" gives 12h and
// 4Fh. Empty or blank text succeeds with no bytes, so callers that need data test the size
// themselves. On failure *out may hold the bytes read so far.
bool parse_hex(const std::string &s, std::vector<uint8_t> *out) {
    out->clear();
    // Holds the first digit of a pair, or -1 while the next digit starts a new byte.
    int hi = -1;
    for (char ch : s) {
        if (isspace(static_cast<unsigned char>(ch))) {
            if (hi >= 0) return false;  // a byte split by blanks
            continue;
        }
        int d;
        if (ch >= '0' && ch <= '9')
            d = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            d = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            d = ch - 'A' + 10;
        else
            return false;
        if (hi < 0) {
            hi = d;
        } else {
            // The waiting digit becomes the upper half: for "4f", 4 << 4 | 15 is 79, which is 4Fh.
            out->push_back(uint8_t(hi << 4 | d));
            hi = -1;
        }
    }
    // A digit still waiting here means an odd number of digits, which is refused.
    return hi < 0;
}

// Unlike num_attr this has no optional form: both an absent attribute and one without bytes are
// errors.
bool hex_attr(Ctx &c, xmlNode *n, const char *name, std::vector<uint8_t> *v) {
    std::string s;
    if (!attr(n, name, &s)) return c.fail(n, std::string("missing attribute '") + name + "'");
    if (!parse_hex(s, v) || v->empty()) return c.fail(n, std::string("bad hex in '") + name + "'");
    return true;
}

// Reads a byte count with an optional K, M, G or T suffix in either case, in powers of 1024. "4G"
// is 4 x 2^30 = 4294967296 bytes; a number without suffix counts bytes.
bool parse_capacity(const std::string &s, uint64_t *bytes) {
    if (s.empty()) return false;
    std::string digits = s;
    uint64_t mul = 1;
    switch (toupper(static_cast<unsigned char>(s.back()))) {
        case 'K':
            mul = 1ULL << 10;
            break;
        case 'M':
            mul = 1ULL << 20;
            break;
        case 'G':
            mul = 1ULL << 30;
            break;
        case 'T':
            mul = 1ULL << 40;
            break;
        default:
            break;
    }
    // The suffix is removed only if one was recognised. An unknown letter stays in place and makes
    // parse_u64 fail, and a lone "K" leaves an empty string, which fails too.
    if (mul != 1) digits.pop_back();
    uint64_t v;
    // Dividing the limit avoids an overflow in the product below. With T the quotient is 16777215,
    // so "16777215T" passes and "16777216T" is refused.
    if (!parse_u64(digits, &v) || v > UINT64_MAX / mul) return false;
    *bytes = v * mul;
    return true;
}

// Matches exact lower-case words, so "True" is refused. On failure *b keeps its value.
bool parse_bool(const std::string &s, bool *b) {
    if (s == "true" || s == "yes" || s == "1")
        *b = true;
    else if (s == "false" || s == "no" || s == "0")
        *b = false;
    else
        return false;
    return true;
}

// Drops dashes wherever they stand and stores the 16 bytes in the order they are written, without
// swapping the bytes of the leading fields.
bool parse_guid(const std::string &s, uint8_t *g) {
    std::string h;
    for (char ch : s)
        if (ch != '-') h += ch;
    std::vector<uint8_t> v;
    // The length of the text alone is not enough, because parse_hex skips blanks: 30 digits and 2
    // blanks make 32 characters but only 15 bytes. The second size test keeps memcpy from reading
    // past the vector.
    if (h.size() != 32 || !parse_hex(h, &v) || v.size() != 16) return false;
    memcpy(g, v.data(), 16);
    return true;
}

// Reads "adapter:channel:id:lun". The extra %c catches trailing text: "1:0:2:3" converts four
// items and passes, while "1:0:2:3x" converts five and fails.
bool parse_acsl(const std::string &s, int v[4]) {
    char tail;
    return sscanf(s.c_str(), "%d:%d:%d:%d%c", &v[0], &v[1], &v[2], &v[3], &tail) == 4 && v[0] >= 0 &&
           v[1] >= 0 && v[2] >= 0 && v[3] >= 0;
}

// An absent attribute is a success and leaves *v alone, so callers that need text test for an
// empty string afterwards. The length is counted in bytes, and the character check then keeps the
// value within 20h to 7Eh.
bool text_attr(Ctx &c, xmlNode *n, const char *name, std::string *v, size_t maxlen) {
    if (!attr(n, name, v)) return true;
    if (v->size() > maxlen)
        return c.fail(n, std::string("'") + name + "' longer than " + std::to_string(maxlen));
    for (char ch : *v)
        if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7E)
            return c.fail(n, std::string("'") + name + "' must be printable ASCII");
    return true;
}

// The attribute names <kernel> may carry. A new setting must be listed here to be accepted, and
// also in check_kernel_setting if its value has a form to keep; names not handled there are stored
// as given.
const std::set<std::string> kKernelSettings = {
    "timer_tick_ms",
    "fetch_wake_ms",
    "queue_bytes",
    "workers",
    "max_sectors",
    "max_vdev",
    "sd_dev_max",
    "dataout_tail",
    "honour_write_through",
    "path_error_timeout_ms",
    "host_answer_timeout_ms",
    "host_frame_timeout_ms",
    "compression_cards",
    "unloaded",
    "qscsi_max_sectors",
    "sg_version",
    "queue_depth",
    "modules",
    "release",
    "char_major",
};

// The settings the node stand-ins read, checked here so every reader takes them as valid.
bool check_kernel_setting(Ctx &c, xmlNode *n, const std::string &name, const std::string &v) {
    // Inclusive limits for the numeric settings. For qscsi_max_sectors the top value gives 104 +
    // 512 x 8191 = 4193896, below 2^22 = 4194304, whereas 8192 sectors would already pass it.
    static const std::map<std::string, std::pair<uint64_t, uint64_t>> ranges = {
        {"qscsi_max_sectors", {1, 8191}},   // 104 + 512 x n must stay below the 22-bit record size
        {"sg_version", {1, 999999}},
        {"queue_depth", {1, 65535}},
        {"char_major", {1, 4095}},   // the kernel's character majors are 12 bits
    };
    auto r = ranges.find(name);
    if (r != ranges.end()) {
        uint64_t x = 0;
        if (!parse_u64(v, &x) || x < r->second.first || x > r->second.second)
            return c.fail(n, "bad number in '" + name + "': " + v);
        // The text is stored as written, not as the parsed number, so a reader must accept the
        // same notations as parse_u64, including 0x.
        return true;
    }
    if (name == "modules") {
        for (char ch : v)
            if (!(isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-' || ch == ' '))
                return c.fail(n, "'modules' holds blank-separated module names");
    } else if (name == "release") {
        // The length is tested first because the loop below accepts an empty string without
        // looking at anything.
        if (v.empty() || v.size() > 64) return c.fail(n, "'release' must be 1 to 64 characters");
        for (char ch : v)
            if (static_cast<unsigned char>(ch) <= 0x20 || static_cast<unsigned char>(ch) > 0x7E)
                return c.fail(n, "'release' must be printable ASCII without blanks");
    }
    return true;
}

// Builds one fault and appends it to the unit. Attributes that belong to one kind are refused on
// the others, so a misplaced one is an error and not silently ignored. unit_index is the place the
// unit will take in san_desc, as the unit itself is not stored yet.
bool parse_fault(Ctx &c, xmlNode *n, san_unit &u, int unit_index) {
    std::set<std::string> allowed = {"kind", "lba", "last", "count", "path", "asc", "ascq", "key", "status", "info",
                                     "opcode", "torn"};
    // Tapes and changers take further attributes. On other units check_attrs refuses them, so the
    // reads of these names further down find nothing and leave the defaults.
    if (u.ptype == 1 || u.ptype == 8) allowed.insert({"skip", "response", "ili", "fm", "eom", "delay-ms"});
    if (!check_attrs(c, n, allowed)) return false;
    std::string kind;
    if (!attr(n, "kind", &kind)) return c.fail(n, "missing attribute 'kind'");
    static const std::map<std::string, san_fault_kind> kinds = {
        {"unit-attention", SAN_F_UNIT_ATTENTION},
        {"not-ready", SAN_F_NOT_READY},
        {"medium-error", SAN_F_MEDIUM_ERROR},
        {"busy", SAN_F_BUSY},
        {"reservation-conflict", SAN_F_RESV_CONFLICT},
        {"path-down", SAN_F_PATH_DOWN},
        {"timeout", SAN_F_TIMEOUT},
        {"sense", SAN_F_SENSE},
        {"host-status", SAN_F_HOST_STATUS},
    };
    auto k = kinds.find(kind);
    if (k == kinds.end()) return c.fail(n, "unknown fault kind '" + kind + "'");
    san_fault f{};
    f.kind = k->second;
    f.unit = unit_index;
    // -1 records that the fault names no path. The lookup at the end replaces it with an index
    // into u.paths.
    f.path = -1;
    if (f.kind == SAN_F_MEDIUM_ERROR) {
        if (!num_attr(c, n, "lba", &f.lba_first, true, UINT64_MAX)) return false;
        // The default has to be set before 'last' is read: without that attribute the range is the
        // single block 'lba'. Both ends belong to the range, so lba 100 with last 107 covers 8
        // blocks.
        f.lba_last = f.lba_first;
        if (!num_attr(c, n, "last", &f.lba_last, false, UINT64_MAX)) return false;
        if (f.lba_last < f.lba_first) return c.fail(n, "'last' below 'lba'");
    } else if (xmlHasProp(n, BAD_CAST "lba") || xmlHasProp(n, BAD_CAST "last")) {
        return c.fail(n, "'lba' applies to medium errors only");
    }
    if (f.kind == SAN_F_SENSE) {
        if (!int_attr(c, n, "key", &f.key, true, 15)) return false;
        uint64_t info = 0;
        // Tells an 'info' of 0 from an absent one, which the number alone could not show.
        f.info_valid = xmlHasProp(n, BAD_CAST "info") != nullptr;
        // The limit is 32 bits, so the narrowing below loses nothing.
        if (!num_attr(c, n, "info", &info, false, 0xFFFFFFFFu)) return false;
        f.info = uint32_t(info);
    } else if (xmlHasProp(n, BAD_CAST "key")) {
        return c.fail(n, "'key' applies to sense faults only");
    } else if (xmlHasProp(n, BAD_CAST "info")) {
        return c.fail(n, "'info' applies to sense faults only");
    }
    if (f.kind == SAN_F_HOST_STATUS) {
        if (!int_attr(c, n, "status", &f.status, true, 255)) return false;
        if (f.status == 0) return c.fail(n, "a host status of 0 is no fault");
    } else if (xmlHasProp(n, BAD_CAST "status")) {
        return c.fail(n, "'status' applies to host-status faults only");
    }
    std::string torn;
    if (attr(n, "torn", &torn)) {
        if (f.kind != SAN_F_MEDIUM_ERROR) return c.fail(n, "'torn' applies to medium errors only");
        if (!parse_bool(torn, &f.torn)) return c.fail(n, "bad 'torn' " + torn);
    }
    // Opcodes are read as hex even without a prefix, unlike the numbers read by int_attr:
    // opcode="28" means 28h, while asc="28" means decimal 28, which is 1Ch.
    if (xmlHasProp(n, BAD_CAST "opcode")) {
        uint64_t op = 0;
        if (!hexnum_attr(c, n, "opcode", &op, true, 0xFF)) return false;
        f.opcode = int(op);
    }
    if (!int_attr(c, n, "count", &f.count, false, 1 << 30)) return false;
    if (!int_attr(c, n, "skip", &f.skip, false, 1 << 30) || !int_attr(c, n, "delay-ms", &f.delay_ms, false, 600000))
        return false;
    if (xmlHasProp(n, BAD_CAST "response")) {
        uint64_t r = 0;
        if (!hexnum_attr(c, n, "response", &r, true, 0xFF)) return false;
        // In SCSI fixed-format sense data, 70h marks a current error and 71h a deferred one.
        if (r != 0x70 && r != 0x71) return c.fail(n, "'response' is 70 or 71");
        f.response = int(r);
    }
    // Pairs each attribute name with the field it sets, so the three flags share one parser. An
    // absent flag keeps the value it got when f was initialised.
    for (auto [name, flag] : {std::pair<const char *, bool *>{"ili", &f.ili}, {"fm", &f.fm}, {"eom", &f.eom}}) {
        std::string v;
        if (attr(n, name, &v) && !parse_bool(v, flag)) return c.fail(n, std::string("bad '") + name + "' " + v);
    }
    if (!int_attr(c, n, "asc", &f.asc, false, 255) || !int_attr(c, n, "ascq", &f.ascq, false, 255))
        return false;
    std::string p;
    if (attr(n, "path", &p)) {
        int a[4];
        if (!parse_acsl(p, a)) return c.fail(n, "bad path '" + p + "'");
        // Searches the paths read so far, so a fault that names a path must come after that <path>
        // element in the document. The index stays valid because paths are only appended.
        for (size_t i = 0; i < u.paths.size(); ++i)
            if (u.paths[i].host == a[0] && u.paths[i].channel == a[1] && u.paths[i].id == a[2] &&
                u.paths[i].lun == a[3])
                f.path = int(i);
        if (f.path < 0) return c.fail(n, "fault names path " + p + " that is not one of the unit's");
    }
    u.faults.push_back(f);
    return true;
}

// Builds one identification descriptor. The numbers follow the SCSI device identification page:
// type 1 is T10 vendor ID, 2 is EUI-64 and 3 is NAA; code set 1 is binary and 2 is ASCII.
bool parse_designator(Ctx &c, xmlNode *n, san_unit &u) {
    if (!check_attrs(c, n, {"type", "hex", "text"})) return false;
    std::string type;
    if (!attr(n, "type", &type)) return c.fail(n, "missing attribute 'type'");
    san_designator d{};
    if (type == "t10") {
        d.type = 1;
        d.codeset = 2;
        std::string t;
        if (!text_attr(c, n, "text", &t, 252)) return false;
        // text_attr accepts an absent attribute, so this covers both a missing 'text' and an empty
        // one.
        if (t.empty()) return c.fail(n, "a t10 designator needs 'text'");
        d.id.assign(t.begin(), t.end());
    } else if (type == "eui64" || type == "naa") {
        d.type = type == "eui64" ? 2 : 3;
        d.codeset = 1;
        if (!hex_attr(c, n, "hex", &d.id)) return false;
        if (d.type == 2 && d.id.size() != 8) return c.fail(n, "an EUI-64 designator has 8 bytes");
        if (d.type == 3) {
            // The top four bits of an NAA identifier state its format, which fixes its length: a
            // first byte of 60h gives 6 and needs 16 bytes, 50h gives 5 and needs 8. hex_attr has
            // made sure there is a first byte.
            int nibble = d.id[0] >> 4;
            if (!((nibble == 5 && d.id.size() == 8) || (nibble == 6 && d.id.size() == 16) ||
                  ((nibble == 2 || nibble == 3) && d.id.size() == 8)))
                return c.fail(n, "an NAA designator is 8 bytes (type 2, 3, 5) or 16 bytes (type 6)");
        }
    } else {
        return c.fail(n, "unknown designator type '" + type + "'");
    }
    u.designators.push_back(d);
    return true;
}

// Takes a whole page, header included, and checks that the header agrees with the attributes and
// the byte count, so the stored bytes are consistent in themselves. <vpd> and <mode> share this
// code and differ in header layout and in the map they fill.
bool parse_page(Ctx &c, xmlNode *n, san_unit &u, bool is_vpd) {
    if (!check_attrs(
            c, n,
            is_vpd ? std::set<std::string>{"page", "hex"} : std::set<std::string>{"page", "subpage", "hex"}))
        return false;
    uint64_t page = 0, sub = 0;
    // Mode page 3Fh and subpage FFh are the SCSI codes that ask for all pages or all subpages, so
    // they cannot name a single page and the limits stop one below them.
    if (!hexnum_attr(c, n, "page", &page, true, is_vpd ? 0xFF : 0x3E)) return false;
    if (!is_vpd && !hexnum_attr(c, n, "subpage", &sub, false, 0xFE)) return false;
    std::vector<uint8_t> data;
    if (!hex_attr(c, n, "hex", &data)) return false;
    if (is_vpd) {
        // The size test must come first, since the bytes of the 4-byte header are read right after
        // it. Byte 1 of a VPD page is its page code.
        if (data.size() < 4 || data[1] != page) return c.fail(n, "VPD page bytes must start with its header");
        // Bytes 2 and 3 hold the length of what follows the header, high byte first. A length of
        // 00h 3Ch is 60, so the page must have 64 bytes in all.
        if (size_t(data[2] << 8 | data[3]) + 4 != data.size())
            return c.fail(n, "VPD page length does not match");
        // These are the list of supported pages, the unit serial number and the device
        // identification. They have other sources in the description, such as 'serial' and
        // <designator>.
        if (page == 0x00 || page == 0x80 || page == 0x83)
            return c.fail(n, "VPD pages 00h, 80h, 83h are built");
        if (u.vpd.count(int(page))) return c.fail(n, "VPD page given twice");
        u.vpd[int(page)] = data;
    } else {
        // Bit 40h of byte 0 marks the subpage format, whose header is 4 bytes with a two-byte
        // length; the short format has 2 bytes with the length in byte 1. The format in the bytes
        // must match whether a subpage other than 0 was named.
        bool spf = sub != 0;
        size_t hdr = spf ? 4 : 2;
        // The mask 3Fh leaves out the top bit of byte 0, so a page 08h whose first byte is 88h is
        // accepted too.
        if (data.size() < hdr || (data[0] & 0x3F) != page || bool(data[0] & 0x40) != spf ||
            (spf && data[1] != sub))
            return c.fail(n, "mode page bytes must start with its page header");
        size_t len = spf ? size_t(data[2] << 8 | data[3]) : data[1];
        if (len + hdr != data.size()) return c.fail(n, "mode page length does not match");
        // Joins both codes into one map key: page 19h with subpage 01h gives 1901h. Pages without
        // a subpage have 0 in the low byte.
        int key = int(page << 8 | sub);
        if (u.mode.count(key)) return c.fail(n, "mode page given twice");
        u.mode[key] = data;
    }
    return true;
}

// Standard INQUIRY bytes from offset 36 on (vendor-specific and later fields), in hex or as text.
bool parse_inquiry(Ctx &c, xmlNode *n, san_unit &u) {
    if (!check_attrs(c, n, {"offset", "hex", "text"})) return false;
    uint64_t off = 0;
    if (!num_attr(c, n, "offset", &off, true, 254)) return false;
    if (off < 36) return c.fail(n, "INQUIRY bytes below 36 come from the unit's attributes");
    bool has_hex = xmlHasProp(n, BAD_CAST "hex") != nullptr,
         has_text = xmlHasProp(n, BAD_CAST "text") != nullptr;
    // Equal flags mean both attributes or neither, and either case is refused.
    if (has_hex == has_text) return c.fail(n, "<inquiry> takes one of 'hex' and 'text'");
    std::vector<uint8_t> b;
    if (has_hex) {
        if (!hex_attr(c, n, "hex", &b)) return false;
    } else {
        std::string t;
        if (!text_attr(c, n, "text", &t, 255)) return false;
        if (t.empty()) return c.fail(n, "empty 'text'");
        b.assign(t.begin(), t.end());
    }
    // Offset plus length is one past the last byte used, so 255 is the highest sum allowed and
    // byte 254 the last one that can be set.
    if (off + b.size() > 255) return c.fail(n, "INQUIRY data ends past byte 254");
    // Two ranges overlap when each starts before the other ends. Eight bytes at 36 cover 36 to 43,
    // so another piece may start at 44 but not at 43.
    for (auto &e : u.inquiry)
        if (size_t(e.first) < off + b.size() && off < e.first + e.second.size())
            return c.fail(n, "<inquiry> bytes overlap");
    u.inquiry[int(off)] = b;
    return true;
}


// A <drive> of a changer, resolved once every unit is read.
struct DriveRef {
    // Index of the changer in san_desc::units, noted before the changer itself is stored there.
    int changer;
    std::string unit;
    // Kept for error messages, since the drive is looked up long after its element was read.
    int line;
};

// The enumeration is 64 bits wide so that sums of an address and a count are compared without
// wrapping.
enum : uint64_t { kMaxElementAddress = 0xFFFF };

// Tape and changer names and barcodes name files under the system root: kept to a plain alphabet.
bool plain_name(const std::string &s) {
    // Refusing a leading dot rules out "." and ".." as names. The alphabet below has no slash, so
    // a name cannot reach into another folder.
    if (s.empty() || s.size() > 64 || s[0] == '.' || s[0] == '-') return false;
    for (char ch : s)
        if (!(isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-' || ch == '.')) return false;
    return true;
}

// Reads what tapes and changers have beyond the common attributes. It returns early for a tape;
// the rest concerns a changer. parse_unit has already checked the attribute names and that 'name'
// is not empty.
bool parse_tape_unit(Ctx &c, xmlNode *n, san_unit &u) {
    std::string name;
    attr(n, "name", &name);
    if (!plain_name(name)) return c.fail(n, "a tape or changer name is 1 to 64 of A-Z a-z 0-9 _ - .: " + name);
    std::string g;
    if (attr(n, "guid", &g)) {
        if (!parse_guid(g, u.guid)) return c.fail(n, "bad GUID '" + g + "'");
        u.has_guid = true;
        u.blocks = 1;  // a nominal block, so a direct device's one segment can be made over the unit
    }
    if (u.ptype == 1) {
        uint64_t mb = u.max_block;
        // The limit is the largest number 24 bits hold, 16777215.
        if (!num_attr(c, n, "max-block", &mb, false, 0xFFFFFF)) return false;
        if (mb == 0) return c.fail(n, "'max-block' starts at 1");
        u.max_block = uint32_t(mb);
        return int_attr(c, n, "load-turs", &u.load_turs, false, 1000) &&
               int_attr(c, n, "clean-turs", &u.clean_turs, false, 1000);
    }
    uint64_t v = 0;
    if (!num_attr(c, n, "transport", &v, false, kMaxElementAddress)) return false;
    u.transport_addr = int(v);
    if (!int_attr(c, n, "slots", &u.slots, false, 0xFFFF) || !int_attr(c, n, "ie", &u.ie, false, 0xFFFF))
        return false;
    std::string lay;
    if (attr(n, "layout", &lay)) {
        static const std::map<std::string, san_changer_layout> layouts = {
            {"smc3", SAN_LAYOUT_SMC3}, {"vendor52", SAN_LAYOUT_VENDOR52}, {"vendor56", SAN_LAYOUT_VENDOR56},
            {"none", SAN_LAYOUT_NONE}};
        auto it = layouts.find(lay);
        if (it == layouts.end()) return c.fail(n, "unknown layout '" + lay + "'");
        u.layout = it->second;
    } else {
        // The vendor is read straight from the attribute because parse_unit fills u.vendor only
        // after this function returns.
        std::string vd;
        attr(n, "vendor", &vd);
        // compare clips the range to the string's length, so a vendor shorter than the prefix, or
        // an absent one, simply does not match and falls to the last layout.
        auto starts = [&](const char *p) { return vd.compare(0, strlen(p), p) == 0; };
        u.layout = starts("ADIC") || starts("SPECTRA") || starts("HARLAN") ? SAN_LAYOUT_SMC3
                   : starts("ATL") || starts("QUALSTAR")                  ? SAN_LAYOUT_VENDOR52
                                                                          : SAN_LAYOUT_VENDOR56;
    }
    return true;
}

// Reads one cartridge and where it sits. Whether the element exists is left to check_changer,
// because a changer's number of drives is known only after resolve_drives.
bool parse_cartridge(Ctx &c, xmlNode *n, san_unit &u) {
    if (!check_attrs(c, n, {"barcode", "capacity", "early-warning", "slot", "ie", "drive", "cleaning", "loaded"}))
        return false;
    san_cartridge k;
    // check_changer and parse_root report on cartridges after their nodes are out of reach, so the
    // line is stored with them.
    k.line = int(xmlGetLineNo(n));
    if (!attr(n, "barcode", &k.barcode) || !san_barcode_valid(k.barcode))
        return c.fail(n, "a barcode is 1 to 12 of A-Z, 0-9: '" + k.barcode + "'");
    std::string cap;
    if (attr(n, "capacity", &cap) &&
        (!parse_capacity(cap, &k.capacity) || k.capacity < 4096 || k.capacity > (1ULL << 50)))
        return c.fail(n, "bad capacity '" + cap + "'");
    // Depends on the capacity, so it must follow the parsing above. An 'early-warning' attribute
    // then replaces it.
    k.early_warning = san_early_warning_default(k.capacity);
    if (attr(n, "early-warning", &cap)) {
        if (!parse_capacity(cap, &k.early_warning) || k.early_warning > k.capacity)
            return c.fail(n, "bad early-warning '" + cap + "' (at most the capacity)");
    }
    std::string b;
    if (attr(n, "cleaning", &b) && !parse_bool(b, &k.cleaning)) return c.fail(n, "bad 'cleaning' " + b);
    int where = 0;
    // Counts how many of the three places are named. If several are given the last one stays in k,
    // but for a changer the count other than 1 then refuses the cartridge.
    for (auto [name, type] : {std::pair<const char *, san_elem_type>{"slot", SAN_ELEM_SLOT}, {"ie", SAN_ELEM_IE},
                              {"drive", SAN_ELEM_DRIVE}}) {
        if (!xmlHasProp(n, BAD_CAST name)) continue;
        ++where;
        k.elem = type;
        if (!int_attr(c, n, name, &k.index, true, 0xFFFF)) return false;
    }
    if (u.ptype == 8) {
        if (where != 1) return c.fail(n, "a cartridge of a changer is in one 'slot', 'ie' or 'drive'");
        if (xmlHasProp(n, BAD_CAST "loaded")) return c.fail(n, "'loaded' is for a stand-alone drive");
    } else {
        // A stand-alone drive has no elements, so its cartridge must say loaded="true" and is
        // filed as drive element 0. An explicit false is refused as well as an absent attribute.
        bool loaded = false;
        if (where) return c.fail(n, "a stand-alone drive's cartridge takes 'loaded', not an element");
        if (!attr(n, "loaded", &b) || !parse_bool(b, &loaded) || !loaded)
            return c.fail(n, "a stand-alone drive's cartridge needs loaded=\"true\"");
        if (!u.cartridges.empty()) return c.fail(n, "a drive holds one cartridge");
        k.elem = SAN_ELEM_DRIVE;
        k.index = 0;
    }
    for (xmlNode *ch = n->children; ch; ch = ch->next)
        if (ch->type == XML_ELEMENT_NODE) return c.fail(ch, "unknown element <" + name_of(ch) + "> in <cartridge>");
    u.cartridges.push_back(k);
    return true;
}

// The element map of a changer: missing first addresses follow the previous range (transport, drives,
// import/export, storage); ranges stay inside 0-65535 and apart; every cartridge sits in a range, one
// per element.
bool check_changer(Ctx &c, xmlNode *n, san_unit &u) {
    // The next free address. With transport 0, two drives, one import/export element and ten slots
    // and no first addresses given, the drives take 1 and 2, import/export takes 3 and the slots 4
    // to 13.
    int next = u.transport_addr + 1;
    // Reads a first address or falls back to the running one, then moves the running address past
    // the range. A given address shifts the ranges after it too, so the calls below must stay in
    // the order drives, import/export, slots.
    auto first = [&](const char *name, int count, int *out) {
        uint64_t v = uint64_t(next);
        if (!num_attr(c, n, name, &v, false, kMaxElementAddress)) return false;
        *out = int(v);
        next = *out + count;
        return true;
    };
    // Valid only once resolve_drives has filled u.drives, hence the order in parse_root.
    int ndrives = int(u.drives.size());
    if (!first("first-drive", ndrives, &u.first_drive) || !first("first-ie", u.ie, &u.first_ie) ||
        !first("first-slot", u.slots, &u.first_slot))
        return false;
    struct Range {
        const char *what;
        int lo, n;
    } r[] = {{"transport", u.transport_addr, 1},
             {"drive", u.first_drive, ndrives},
             {"import/export", u.first_ie, u.ie},
             {"slot", u.first_slot, u.slots}};
    // A default address is not held against the limit by num_attr, so this check catches ranges
    // that run past the end. A range may end exactly at 65535: ten slots from 65526 give the sum
    // 65536, which passes.
    for (auto &a : r)
        if (uint64_t(a.lo) + uint64_t(a.n) > kMaxElementAddress + 1)
            return c.fail(n, std::string(a.what) + " addresses pass 65535");
    // Compares each pair once. Ranges with no elements are skipped, since their first address
    // claims nothing.
    for (size_t i = 0; i < 4; ++i)
        for (size_t j = i + 1; j < 4; ++j)
            if (r[i].n && r[j].n && r[i].lo < r[j].lo + r[j].n && r[j].lo < r[i].lo + r[i].n)
                return c.fail(n, std::string(r[i].what) + " and " + r[j].what + " element ranges overlap");
    std::set<std::pair<int, int>> taken;
    for (auto &k : u.cartridges) {
        // Indexes count from 0 within their kind, so with ten slots the last valid 'slot' is 9.
        int count = k.elem == SAN_ELEM_SLOT ? u.slots : k.elem == SAN_ELEM_IE ? u.ie : ndrives;
        if (k.index >= count) return c.fail_at(k.line, "cartridge " + k.barcode + " names an element the changer lacks");
        // insert reports false when the pair of kind and index was there already, which means a
        // second cartridge in the same element.
        if (!taken.insert({k.elem, k.index}).second)
            return c.fail_at(k.line, "cartridge " + k.barcode + " shares its element with another");
    }
    return true;
}

// Runs after all units are read, so a changer may name a tape unit that comes later in the
// document. It links both ways: the tape learns its changer and its position, and the changer gets
// the tape's index.
bool resolve_drives(Ctx &c, san_desc *d, const std::vector<DriveRef> &refs) {
    for (auto &r : refs) {
        // Unit names have not been checked for duplicates yet. The last match is taken here, and a
        // document with two equal names is refused in parse_root.
        int found = -1;
        for (size_t i = 0; i < d->units.size(); ++i)
            if (d->units[i].name == r.unit) found = int(i);
        if (found < 0 || d->units[size_t(found)].ptype != 1)
            return c.fail_at(r.line, "<drive> names no tape unit: '" + r.unit + "'");
        san_unit &t = d->units[size_t(found)];
        if (t.changer >= 0) return c.fail_at(r.line, "tape unit '" + r.unit + "' is in two changers");
        // A tape unit's own cartridges were read as those of a stand-alone drive; inside a changer
        // they would compete with the changer's own map.
        if (!t.cartridges.empty())
            return c.fail_at(t.cartridges[0].line, "a changer's drive takes its cartridges from the changer");
        san_unit &ch = d->units[size_t(r.changer)];
        t.changer = r.changer;
        // Must be taken before the push below, so that the first <drive> gets 0. This is the
        // number a cartridge's 'drive' attribute refers to.
        t.drive_index = int(ch.drives.size());
        ch.drives.push_back(found);
    }
    return true;
}

// "HOST:PORT" or "[V6]:PORT".
bool valid_portal(const std::string &s) {
    // The last colon separates the port, because an IPv6 host contains colons itself.
    size_t colon = s.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= s.size()) return false;
    std::string host = s.substr(0, colon), port = s.substr(colon + 1);
    // A host that starts with a bracket must end with one and hold something between them, so "[]"
    // fails on its size of 2. Without brackets a further colon is refused, as the split between
    // host and port would be unclear.
    if (host.front() == '[' ? host.back() != ']' || host.size() < 3 : host.find(':') != std::string::npos)
        return false;
    for (char ch : host)
        if (static_cast<unsigned char>(ch) <= 0x20 || static_cast<unsigned char>(ch) > 0x7E || ch == '/') return false;
    uint64_t p = 0;
    // strtoull would skip a leading blank or plus sign, so the first character of the port must be
    // a digit.
    return parse_u64(port, &p) && p >= 1 && p <= 65535 && isdigit(static_cast<unsigned char>(port[0]));
}

// iSCSI names: printable, no blanks, at most 223 bytes.
bool valid_iscsi_name(const std::string &s) {
    if (s.empty() || s.size() > 223) return false;
    for (char ch : s)
        if (static_cast<unsigned char>(ch) <= 0x20 || static_cast<unsigned char>(ch) > 0x7E) return false;
    return true;
}

// Fills u.iscsi and marks the unit as iSCSI-backed only once the whole element has passed. Nothing
// is contacted here; check_iscsi does that after the document is read.
bool parse_iscsi(Ctx &c, xmlNode *n, san_unit &u) {
    if (!check_attrs(c, n, {"portal", "target", "lun", "initiator", "user", "secret-file"})) return false;
    san_iscsi_lun &l = u.iscsi;
    if (!attr(n, "portal", &l.portal) || !valid_portal(l.portal))
        return c.fail(n, "an <iscsi> LUN needs a 'portal' HOST:PORT");
    if (!attr(n, "target", &l.target) || !valid_iscsi_name(l.target))
        return c.fail(n, "an <iscsi> LUN needs a 'target' name");
    if (!attr(n, "initiator", &l.initiator) || !valid_iscsi_name(l.initiator))
        return c.fail(n, "an <iscsi> LUN needs an 'initiator' name");
    // 16383 is the largest number 14 bits hold, the same limit a <path> has for its LUN.
    if (!int_attr(c, n, "lun", &l.lun, true, 16383)) return false;
    bool has_user = attr(n, "user", &l.user), has_secret = attr(n, "secret-file", &l.secret_file);
    // One without the other cannot authenticate, so a lone attribute is refused instead of being
    // ignored.
    if (has_user != has_secret) return c.fail(n, "CHAP takes both 'user' and 'secret-file'");
    if (has_user && (!valid_iscsi_name(l.user) || l.secret_file.empty() || l.secret_file[0] != '/'))
        return c.fail(n, "CHAP needs a plain 'user' and an absolute 'secret-file'");
    for (xmlNode *ch = n->children; ch; ch = ch->next)
        if (ch->type == XML_ELEMENT_NODE) return c.fail(ch, "unknown element <" + name_of(ch) + "> in <iscsi>");
    u.kind = SAN_BACK_ISCSI;
    return true;
}

// A disk names a backing or an iSCSI LUN; a LUN answers for its own identity.
bool check_disk_backing_form(Ctx &c, xmlNode *n, const san_unit &u) {
    if (u.kind != SAN_BACK_ISCSI) {
        if (u.backing.empty()) return c.fail(n, "a disk needs an absolute 'backing' path or an <iscsi> LUN");
        for (auto &p : u.paths)
            if (!p.portal.empty()) return c.fail_at(p.line, "'portal' applies to the paths of an <iscsi> disk");
        return true;
    }
    if (!u.backing.empty()) return c.fail(n, "a disk takes one of 'backing' and <iscsi>");
    // The presence of the attribute is tested, not its value, so an empty vendor="" is refused too
    // and nothing given here is silently replaced by the LUN's answer.
    for (const char *a : {"vendor", "product", "revision", "serial", "page83", "family", "blocksize"})
        if (xmlHasProp(n, BAD_CAST a))
            return c.fail(n, std::string("'") + a + "' does not apply to an <iscsi> disk: the LUN reports its own");
    if (!u.designators.empty() || !u.vpd.empty() || !u.mode.empty() || !u.inquiry.empty())
        return c.fail(n, "an <iscsi> disk takes no identity bytes: the LUN reports its own");
    return true;
}

// Reads one unit with its children into a local san_unit and appends it to d->units as the last
// step. Checks that compare units, and those on a disk's backing, wait for parse_root.
bool parse_unit(Ctx &c, xmlNode *n, san_desc *d, std::vector<DriveRef> *drive_refs) {
    std::string kind = name_of(n);
    san_unit u;
    u.line = int(xmlGetLineNo(n));
    // These are the SCSI peripheral device types: 0 disk, 1 tape, 3 processor, 8 medium changer.
    // parse_root passes just these four element names, so what is left over is a changer.
    u.ptype = kind == "disk" ? 0 : kind == "tape" ? 1 : kind == "processor" ? 3 : 8;
    std::set<std::string> allowed = {"name", "vendor", "product", "revision", "serial"};
    if (u.ptype == 0)
        allowed.insert({"backing", "blocksize", "capacity", "guid", "family", "system", "mount", "page83", "heads",
                        "sectors"});
    if (u.ptype == 1) allowed.insert({"guid", "max-block", "load-turs", "clean-turs"});
    if (u.ptype == 8)
        allowed.insert({"guid", "transport", "first-slot", "slots", "first-ie", "ie", "first-drive", "layout"});
    if (!check_attrs(c, n, allowed)) return false;
    if (!attr(n, "name", &u.name) || u.name.empty()) return c.fail(n, "missing attribute 'name'");
    if (u.ptype == 1 || u.ptype == 8) {
        if (!parse_tape_unit(c, n, u)) return false;
    }
    if (!text_attr(c, n, "vendor", &u.vendor, 8) || !text_attr(c, n, "product", &u.product, 16) ||
        !text_attr(c, n, "revision", &u.revision, 4) || !text_attr(c, n, "serial", &u.serial, 64))
        return false;
    if (u.ptype == 0) {
        if (attr(n, "backing", &u.backing) && (u.backing.empty() || u.backing[0] != '/'))
            return c.fail(n, "a disk needs an absolute 'backing' path");
        uint64_t bs = 512;
        u.blocksize_given = xmlHasProp(n, BAD_CAST "blocksize") != nullptr;
        if (!num_attr(c, n, "blocksize", &bs, false, 65536)) return false;
        // A power of two has a single bit set, so clearing the lowest one leaves 0: 4096 & 4095 is
        // 0, while 1000 & 999 is 992 and is refused.
        if (bs < 512 || (bs & (bs - 1))) return c.fail(n, "block size must be a power of two from 512");
        u.blksize = uint32_t(bs);
        std::string cap;
        // Checked against the block size again once a device has given its own.
        if (attr(n, "capacity", &cap) &&
            (!parse_capacity(cap, &u.capacity_given) || u.capacity_given == 0 || u.capacity_given % bs))
            return c.fail(n, "capacity must be a positive multiple of the block size: " + cap);
        // Without a capacity this is 0, and a block device or an iSCSI LUN supplies the count
        // later. A capacity of 0 is refused above, so capacity_given == 0 reliably means not
        // given.
        u.blocks = u.capacity_given / bs;
        std::string g;
        if (attr(n, "guid", &g)) {
            if (!parse_guid(g, u.guid)) return c.fail(n, "bad GUID '" + g + "'");
            u.has_guid = true;
        }
        attr(n, "family", &u.family);
        std::string sys;
        if (attr(n, "system", &sys) && !parse_bool(sys, &u.system)) return c.fail(n, "bad 'system' " + sys);
        std::string p83;
        if (attr(n, "page83", &p83) && !parse_bool(p83, &u.page83)) return c.fail(n, "bad 'page83' " + p83);
        attr(n, "mount", &u.mount);
        if (u.system && u.mount.empty()) u.mount = "/";
        if (!int_attr(c, n, "heads", &u.heads, false, 255) || !int_attr(c, n, "sectors", &u.sectors, false, 255))
            return false;
        if (u.heads == 0 || u.sectors == 0) return c.fail(n, "'heads' and 'sectors' start at 1");
    }
    // The place this unit gets when it is appended at the end. Faults and drive references store
    // it now, so nothing else may be added to d->units in between.
    int unit_index = int(d->units.size());
    for (xmlNode *ch = n->children; ch; ch = ch->next) {
        if (ch->type != XML_ELEMENT_NODE) continue;
        std::string cn = name_of(ch);
        if (cn == "path") {
            if (!check_attrs(c, ch,
                             {"adapter", "channel", "id", "lun", "port", "controller", "attached", "queue_depth", "portal"}))
                return false;
            san_path p{0, 0, 0, 0, 0, int(xmlGetLineNo(ch))};
            if (!int_attr(c, ch, "adapter", &p.host, true, 255) ||
                !int_attr(c, ch, "channel", &p.channel, true, 255) ||
                !int_attr(c, ch, "id", &p.id, true, 255) || !int_attr(c, ch, "lun", &p.lun, true, 16383) ||
                !int_attr(c, ch, "controller", &p.controller, false, 1) ||
                !int_attr(c, ch, "queue_depth", &p.queue_depth, false, 65535))
                return false;
            if (xmlHasProp(ch, BAD_CAST "queue_depth") && p.queue_depth == 0)
                return c.fail(ch, "'queue_depth' starts at 1");
            std::string att;
            if (attr(ch, "attached", &att) && !parse_bool(att, &p.attached))
                return c.fail(ch, "bad 'attached' " + att);
            // The default relative port is the path's position counted from 1: the first <path>
            // gets 1, the second 2. An explicit 'port' does not shift the defaults of later paths.
            uint64_t port = u.paths.size() + 1;
            if (!num_attr(c, ch, "port", &port, false, 0xFFFF)) return false;
            p.rel_port = uint32_t(port);
            if (attr(ch, "portal", &p.portal) && !valid_portal(p.portal))
                return c.fail(ch, "bad portal '" + p.portal + "' (HOST:PORT)");
            u.paths.push_back(p);
        } else if (cn == "fault") {
            if (!parse_fault(c, ch, u, unit_index)) return false;
        } else if (cn == "inquiry") {
            if (!parse_inquiry(c, ch, u)) return false;
        } else if ((u.ptype == 1 || u.ptype == 8) && cn == "cartridge") {
            if (!parse_cartridge(c, ch, u)) return false;
        } else if (u.ptype == 8 && cn == "drive") {
            if (!check_attrs(c, ch, {"unit"})) return false;
            std::string dn;
            if (!attr(ch, "unit", &dn) || dn.empty()) return c.fail(ch, "missing attribute 'unit'");
            // Only the name is noted, since the tape unit may not have been read yet;
            // resolve_drives turns it into an index.
            drive_refs->push_back({unit_index, dn, int(xmlGetLineNo(ch))});
        } else if (u.ptype == 0 && cn == "iscsi") {
            if (u.kind == SAN_BACK_ISCSI) return c.fail(ch, "<iscsi> given twice");
            if (!parse_iscsi(c, ch, u)) return false;
        } else if (u.ptype == 0 && cn == "designator") {
            if (!parse_designator(c, ch, u)) return false;
        } else if (u.ptype == 0 && (cn == "vpd" || cn == "mode")) {
            if (!parse_page(c, ch, u, cn == "vpd")) return false;
        } else {
            return c.fail(ch, "unknown element <" + cn + "> in <" + kind + ">");
        }
    }
    if (u.paths.empty()) return c.fail(n, "unit '" + u.name + "' has no path");
    // Has to wait until the children are read, because <iscsi> sets the backing kind and may stand
    // anywhere among them.
    if (u.ptype == 0 && !check_disk_backing_form(c, n, u)) return false;
    d->units.push_back(std::move(u));
    return true;
}

// A block device gives the unit its block size and size (the description's capacity may use less of it)
// and whatever identity the description leaves out.
bool check_blockdev(Ctx &c, xmlNode *n, san_unit &u, const std::string &p) {
    san_blockdev_info info;
    std::string why;
    if (san_blockdev_probe(p, &info, &why) != 0) return c.fail(n, why);
    // u.blksize holds 512 when the description is silent, so only a size that was really given may
    // contradict the device.
    if (u.blocksize_given && u.blksize != info.blksize)
        return c.fail(n, "block size " + std::to_string(u.blksize) + " differs from the " +
                             std::to_string(info.blksize) + " of block device " + p);
    // From here on counts must use the device's size. The block count from parse_unit was based on
    // the described or default size and is worked out again below.
    u.blksize = info.blksize;
    if (u.capacity_given) {
        if (u.capacity_given % u.blksize)
            return c.fail(n, "capacity must be a positive multiple of the device's block size " +
                                 std::to_string(u.blksize));
        if (u.capacity_given > info.bytes)
            return c.fail(n, "block device " + p + " holds " + std::to_string(info.bytes) +
                                 " bytes, the description's capacity is " + std::to_string(u.capacity_given));
        u.blocks = u.capacity_given / u.blksize;
    } else {
        // The division drops a partial block at the end, and a device smaller than one block is
        // refused.
        u.blocks = info.bytes / u.blksize;
        if (!u.blocks) return c.fail(n, "block device " + p + " holds no block");
    }
    u.kind = SAN_BACK_BLOCK;
    // Looks at the node and not at the string, so an attribute given as empty stays empty and is
    // not filled from the device.
    if (!xmlHasProp(n, BAD_CAST "vendor")) u.vendor = info.vendor;
    if (!xmlHasProp(n, BAD_CAST "product")) u.product = info.product;
    if (!xmlHasProp(n, BAD_CAST "revision")) u.revision = info.revision;
    if (!xmlHasProp(n, BAD_CAST "serial")) u.serial = info.serial;
    // Designators are taken over as a set: one <designator> in the description keeps the device's
    // own out.
    if (u.designators.empty()) u.designators = info.designators;
    return true;
}

// An iSCSI LUN is asked for its identity and size. One that cannot be reached loads with the
// description's capacity (its paths stay down until it answers); without a capacity it is refused.
bool check_iscsi(Ctx &c, xmlNode *n, san_unit &u) {
    std::string why;
    // The secret is checked before the probe, so a bad file is reported as itself and not as a LUN
    // that cannot be read. It is checked even if the LUN is unreachable.
    if (!u.iscsi.user.empty() && san_iscsi_secret_check(bv_path(u.iscsi.secret_file), &why) != 0)
        return c.fail(n, why);
    san_iscsi_ident id;
    if (san_iscsi_probe(u, &id, &why) != 0) {
        if (!u.capacity_given)
            return c.fail(n, "iSCSI LUN " + u.iscsi.target + " lun " + std::to_string(u.iscsi.lun) +
                                 " cannot be read and the disk names no capacity: " + why);
        // The unit keeps the capacity in blocks of 512 bytes from parse_unit, as 'blocksize' is
        // refused on an iSCSI disk.
        return true;
    }
    if (id.blksize < 512 || (id.blksize & (id.blksize - 1)) || id.blksize > 65536)
        return c.fail(n, "iSCSI LUN " + u.iscsi.target + " reports block size " + std::to_string(id.blksize));
    uint64_t bytes = id.blocks * id.blksize;
    if (u.capacity_given) {
        // parse_unit tested the capacity against 512 only. A capacity of 512 x 9 = 4608 bytes
        // passes there but does not fit a LUN with 4096-byte blocks.
        if (u.capacity_given % id.blksize)
            return c.fail(n, "capacity must be a positive multiple of the LUN's block size " +
                                 std::to_string(id.blksize));
        if (u.capacity_given > bytes)
            return c.fail(n, "iSCSI LUN " + u.iscsi.target + " lun " + std::to_string(u.iscsi.lun) + " holds " +
                                 std::to_string(bytes) + " bytes, the description's capacity is " +
                                 std::to_string(u.capacity_given));
        u.blocks = u.capacity_given / id.blksize;
    } else {
        u.blocks = id.blocks;
    }
    u.blksize = id.blksize;
    // Replaced without looking at the attributes, since check_disk_backing_form has refused them
    // on an iSCSI disk.
    u.vendor = id.vendor;
    u.product = id.product;
    u.revision = id.revision;
    u.serial = id.serial;
    u.designators = id.designators;
    return true;
}

// Chooses the check by kind of backing: iSCSI LUN, block device or regular file. For a file,
// create permits making a missing one; an existing file is never resized here.
bool check_backing(Ctx &c, xmlNode *n, san_unit &u, bool create) {
    if (u.kind == SAN_BACK_ISCSI) return check_iscsi(c, n, u);
    std::string p = bv_path(u.backing);
    struct stat st;
    // Comes before the test for a capacity, because a block device can supply its own size and a
    // file cannot.
    if (stat(p.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) return check_blockdev(c, n, u, p);
    if (!u.capacity_given) return c.fail(n, "missing attribute 'capacity'");
    uint64_t need = u.blocks * u.blksize;
    if (stat(p.c_str(), &st) != 0) {
        if (!create) return c.fail(n, "backing file " + p + " missing");
        if (bv_mkparents(p) != 0) return c.fail(n, "cannot make the folder of " + p);
        // O_EXCL makes the call fail if the file has appeared since the stat above, so data of
        // another writer is not taken over.
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // Extending the file with ftruncate sets its size without writing the data, and the new
        // range reads as zeros.
        if (fd < 0 || ftruncate(fd, off_t(need)) != 0) {
            if (fd >= 0) close(fd);
            return c.fail(n, "cannot make backing file " + p + ": " + strerror(errno));
        }
        close(fd);
        return true;
    }
    if (!S_ISREG(st.st_mode)) return c.fail(n, "backing file " + p + " is not a regular file");
    // A larger file is accepted; the unit uses the first part up to its capacity.
    if (uint64_t(st.st_size) < need)
        return c.fail(n, "backing file " + p + " holds " + std::to_string(st.st_size) +
                             " bytes, the unit needs " + std::to_string(need));
    return true;
}

// First reads the elements in document order, then resolves what refers to other units, then
// compares units with each other. The nodes it remembers belong to the document, which must stay
// allocated until it returns.
bool parse_root(Ctx &c, xmlNode *root, san_desc *d, bool create) {
    if (!root || name_of(root) != "san") return c.fail(root, "the root element must be <san>");
    if (!check_attrs(c, root, {})) return false;
    // Runs parallel to d->units: parse_unit appends one unit on success and the node is added
    // right after, so the same index fits both.
    std::vector<xmlNode *> unit_nodes;
    std::vector<DriveRef> drive_refs;
    bool had_kernel = false;
    for (xmlNode *n = root->children; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        std::string nn = name_of(n);
        if (nn == "kernel") {
            if (had_kernel) return c.fail(n, "<kernel> given twice");
            had_kernel = true;
            if (!check_attrs(c, n, kKernelSettings)) return false;
            for (xmlAttr *a = n->properties; a; a = a->next) {
                std::string v, name = reinterpret_cast<const char *>(a->name);
                attr(n, name.c_str(), &v);
                // Checked before it is stored, so values in d->kernel have passed the rules that
                // exist for their name.
                if (!check_kernel_setting(c, n, name, v)) return false;
                d->kernel[name] = v;
            }
            for (xmlNode *ch = n->children; ch; ch = ch->next)
                if (ch->type == XML_ELEMENT_NODE)
                    return c.fail(ch, "unknown element <" + name_of(ch) + "> in <kernel>");
        } else if (nn == "adapter") {
            if (!check_attrs(c, n, {"host", "driver"})) return false;
            san_adapter a{0, "", {}};
            if (!int_attr(c, n, "host", &a.host, true, 255)) return false;
            if (!attr(n, "driver", &a.driver) || a.driver.empty() ||
                a.driver.find('/') != std::string::npos || a.driver == "sg" || a.driver == "scsi" ||
                a.driver[0] == '.')
                return c.fail(n, "an adapter needs a plain 'driver' name");
            for (auto &o : d->adapters)
                if (o.host == a.host)
                    return c.fail(n, "adapter " + std::to_string(a.host) + " described twice");
            for (xmlNode *ch = n->children; ch; ch = ch->next) {
                if (ch->type != XML_ELEMENT_NODE) continue;
                if (name_of(ch) != "line")
                    return c.fail(ch, "unknown element <" + name_of(ch) + "> in <adapter>");
                if (!check_attrs(c, ch, {})) return false;
                // The text comes back as an allocated copy, so it is moved into a string and
                // released before the checks that may return.
                xmlChar *t = xmlNodeGetContent(ch);
                std::string line = t ? reinterpret_cast<const char *>(t) : "";
                xmlFree(t);
                if (line.find('\n') != std::string::npos) return c.fail(ch, "a <line> holds one line");
                a.lines.push_back(line);
            }
            d->adapters.push_back(a);
        } else if (nn == "fcport") {
            if (!check_attrs(c, n, {"host", "state", "wwpn", "mode", "loop", "max_alias", "module"})) return false;
            san_fcport f{};
            std::vector<uint8_t> w;
            uint64_t loop = 0;
            // 'loop' is read as hex like a page code, while 'state' and 'mode' follow the usual
            // number rules, so the same digits can mean different values among these attributes.
            if (!int_attr(c, n, "host", &f.host, true, 255) || !int_attr(c, n, "state", &f.state, true, 255) ||
                !hex_attr(c, n, "wwpn", &w) || !int_attr(c, n, "mode", &f.mode, false, 255) ||
                !hexnum_attr(c, n, "loop", &loop, false, 255) ||
                !int_attr(c, n, "max_alias", &f.max_alias, false, 255))
                return false;
            if (w.size() != 8) return c.fail(n, "a WWPN is 16 hex digits");
            if (f.mode != 1 && f.mode != 2 && f.mode != 55) return c.fail(n, "a port's mode is 1, 2 or 55");
            f.loop = uint8_t(loop);
            attr(n, "module", &f.module);
            memcpy(f.wwpn, w.data(), 8);
            // WWPNs are compared across the ports only; the same initiator or sns entry may appear
            // under several ports.
            for (auto &o : d->fcports)
                if (memcmp(o.wwpn, f.wwpn, 8) == 0) return c.fail(n, "WWPN given twice");
            for (xmlNode *ch = n->children; ch; ch = ch->next) {
                if (ch->type != XML_ELEMENT_NODE) continue;
                std::string cn = name_of(ch);
                if (cn != "initiator" && cn != "sns")
                    return c.fail(ch, "unknown element <" + cn + "> in <fcport>");
                std::vector<uint8_t> cw;
                if (!check_attrs(c, ch, {"wwpn"}) || !hex_attr(c, ch, "wwpn", &cw)) return false;
                if (cw.size() != 8) return c.fail(ch, "a WWPN is 16 hex digits");
                std::array<uint8_t, 8> a;
                memcpy(a.data(), cw.data(), 8);
                (cn == "initiator" ? f.initiators : f.sns).push_back(a);
            }
            d->fcports.push_back(f);
        } else if (nn == "disk" || nn == "tape" || nn == "changer" || nn == "processor") {
            if (!parse_unit(c, n, d, &drive_refs)) return false;
            unit_nodes.push_back(n);
        } else {
            return c.fail(n, "unknown element <" + nn + ">");
        }
    }
    // Must come before check_changer, which needs the number of drives to lay out addresses and to
    // check the cartridges placed in them.
    if (!resolve_drives(c, d, drive_refs)) return false;
    for (size_t i = 0; i < d->units.size(); ++i)
        if (d->units[i].ptype == 8 && !check_changer(c, unit_nodes[i], d->units[i])) return false;
    // Cross checks: names, paths and GUIDs are unique; every family is known; backing files fit.
    std::set<std::string> names;
    // Maps a path's address to the unit that owns it, so the message can name the other unit. It
    // also catches an address given twice within one unit.
    std::map<std::string, std::string> paths;
    std::set<std::string> guids;
    // Shared by all tapes and changers, so a barcode is unique in the whole description and not
    // just within its changer.
    std::set<std::string> barcodes;
    for (size_t i = 0; i < d->units.size(); ++i) {
        san_unit &u = d->units[i];
        xmlNode *n = unit_nodes[i];
        if (!names.insert(u.name).second) return c.fail(n, "unit name '" + u.name + "' used twice");
        for (auto &p : u.paths) {
            std::string key = san_hctl(p);
            if (paths.count(key))
                return c.fail(n, "path " + std::to_string(p.host) + ":" + std::to_string(p.channel) + ":" +
                                     std::to_string(p.id) + ":" + std::to_string(p.lun) +
                                     " already belongs to " + paths[key]);
            paths[key] = u.name;
        }
        // The explicit length 16 keeps zero bytes inside the GUID from cutting the string short,
        // which would make different GUIDs look equal.
        if (u.has_guid && !guids.insert(std::string(reinterpret_cast<char *>(u.guid), 16)).second)
            return c.fail(n, "GUID of '" + u.name + "' used twice");
        if (u.ptype == 0) {
            if (!san_family_find(u.family)) return c.fail(n, "unknown family '" + u.family + "'");
            if (!check_backing(c, n, u, create)) return false;
        }
        if (u.ptype == 1 || u.ptype == 8) {
            for (auto &k : u.cartridges)
                if (!barcodes.insert(k.barcode).second) return c.fail_at(k.line, "barcode " + k.barcode + " used twice");
        }
        // A path may use an adapter number that has no <adapter> element. One is added for it with
        // a default driver and no lines, so later paths on that number find it and no second is
        // made.
        for (auto &p : u.paths) {
            bool known = false;
            for (auto &a : d->adapters) known |= a.host == p.host;
            if (!known) d->adapters.push_back(san_adapter{p.host, "fakescsi", {}});
        }
    }
    return true;
}

}  // namespace

// bv_path maps the fixed location under the system root in use, as it does for backing files and
// secrets.
std::string san_desc_path() {
    return bv_path("/etc/san.xml");
}

// The alphabet is plain upper-case letters and digits, compared by range so that the locale plays
// no part.
bool san_barcode_valid(const std::string &s) {
    if (s.empty() || s.size() > 12) return false;
    for (char ch : s)
        if (!((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) return false;
    return true;
}

// Makes the parser of the 'capacity' attribute available to other files, so both accept the same
// suffixes.
bool san_parse_capacity(const std::string &s, uint64_t *bytes) {
    return parse_capacity(s, bytes);
}

// Places the warning a sixteenth of the capacity before the end, but at most 64 MiB. For 512 MiB
// the margin is 32 MiB and the result 480 MiB; for 4 GiB a sixteenth would be 256 MiB, so the cap
// applies and the result is 4032 MiB. A capacity of 0 gives 0.
uint64_t san_early_warning_default(uint64_t capacity) {
    return capacity - std::min<uint64_t>(capacity / 16, 64ULL << 20);
}

// Returns 0 with *out filled, or -1 with *out reset, so a caller does not see a half-read
// description. err may be null; out may not. With create_backing set, missing backing files are
// made during the load.
int san_desc_load(const std::string &path, san_desc *out, std::string *err, bool create_backing) {
    Ctx c;
    c.file = path;
    *out = san_desc{};
    out->file = path;
    xmlDoc *doc =
        xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) {
        const xmlError *e = xmlGetLastError();
        // libxml2 messages end in a newline, so strcspn cuts the text there to keep the error on
        // one line. Without a stored error the line is 0 and the text is "cannot read".
        if (err)
            *err = path + ":" + std::to_string(e ? e->line : 0) + ": " +
                   (e && e->message ? std::string(e->message, strcspn(e->message, "\n")) : "cannot read");
        return -1;
    }
    // Entities are left unexpanded (no XML_PARSE_NOENT); a document that declares any is refused.
    if (doc->intSubset || doc->extSubset) {
        c.fail(xmlDocGetRootElement(doc), "document type declarations are not accepted");
    } else {
        // The result is not needed, because a failure leaves its message in c.err, which is tested
        // below.
        parse_root(c, xmlDocGetRootElement(doc), out, create_backing);
    }
    // Freed before the outcome is examined, so both exits release it. The description holds copies
    // and line numbers, no pointers into the tree.
    xmlFreeDoc(doc);
    if (!c.err.empty()) {
        if (err) *err = c.err;
        *out = san_desc{};
        return -1;
    }
    return 0;
}
