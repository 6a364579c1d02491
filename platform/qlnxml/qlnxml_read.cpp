// Reading documents: libxml2 builds the tree with one parser context per call, never touching the
// network, a DTD or an entity (a document type declaration stops the parser from the hook the parser
// calls first for it); then the tree is checked against the record tables while the records are made.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bvntrace.h"
#include "qlnxml_internal.h"
#include "qlnxml_text.h"
#include "qxutil.h"

namespace qlnxml {
namespace {

// No option here asks for entity substitution or DTD loading. XML_PARSE_BIG_LINES keeps line
// numbers beyond 65535 right for the refusal messages.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_BIG_LINES;

// Set by refuse and left alone by a successful read, so it tells of the last refusal on this
// thread, not of the last call.
thread_local std::string refusal;

void initLibxml() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// The state of one read: its first failure, the keys met so far, and the references that wait
// until all records exist.
struct ReadCtx {
    long line = 0;
    std::string reason;
    bool doctype = false;
    // Keys of types that must be unique in the whole document, kept per type. Keys unique within
    // one list are in that list's Pile.
    std::unordered_map<const RecType *, std::unordered_set<std::string>> globalKeys;
    std::unordered_map<int64_t, void *> vdevs, groups;
    // slot points at the member inside a record. That holds because each record has its own
    // allocation: growing a list moves the pointers to records, not the records.
    struct Pending {
        void **slot;
        Kind kind;
        int64_t key;
        long line;
    };
    std::vector<Pending> refs;

    // The first reason stays; later ones are dropped, so a general "malformed document" can't hide
    // the precise cause. The constant false lets callers report and return in one statement.
    bool fail(long at, const std::string &why) {
        if (reason.empty()) {
            line = at;
            reason = why;
        }
        return false;
    }
    bool fail(const xmlNode *n, const std::string &why) { return fail(n ? xmlGetLineNo(n) : 0, why); }
};

// The parser calls this when it has read "<!DOCTYPE name ...", before the internal subset: stopping
// here means no entity is ever declared, loaded or expanded.
void refuseDoctype(void *userData, const xmlChar *, const xmlChar *, const xmlChar *) {
    auto *pc = static_cast<xmlParserCtxtPtr>(userData);
    auto *ctx = static_cast<ReadCtx *>(pc->_private);
    // parseTree tests this flag beside the parser's own wellFormed, so a stopped document is
    // refused even if nothing before the stop was malformed.
    ctx->doctype = true;
    ctx->fail(long(pc->input ? pc->input->line : 0), "document type declarations are refused");
    xmlStopParser(pc);
}

void onParseError(void *userData, xmlErrorPtr err) {
    auto *pc = static_cast<xmlParserCtxtPtr>(userData);
    // Warnings pass; from XML_ERR_ERROR upward the message becomes the reason, unless one is
    // already set.
    if (pc == nullptr || err == nullptr || err->level < XML_ERR_ERROR) return;
    auto *ctx = static_cast<ReadCtx *>(pc->_private);
    std::string msg = err->message ? err->message : "malformed document";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    ctx->fail(long(err->line), msg);
}

// Null and empty text count as blank too.
bool blank(const xmlChar *s) {
    for (; s && *s; ++s)
        if (*s != ' ' && *s != '\t' && *s != '\n' && *s != '\r') return false;
    return true;
}

// The answer points into the tree or into *buf, so both must outlive its use. A single text node,
// the plain case, is used without a copy; several nodes are joined into *buf.
const char *attrValue(const xmlAttr *a, std::string *buf) {
    const xmlNode *c = a->children;
    if (c == nullptr) return "";
    if (c->type == XML_TEXT_NODE && c->next == nullptr) return reinterpret_cast<const char *>(c->content);
    xmlChar *v = xmlNodeListGetString(a->doc, c, 1);
    *buf = v ? reinterpret_cast<const char *>(v) : "";
    xmlFree(v);
    return buf->c_str();
}

// A decimal number in the member's range: an optional '-' (signed kinds) and digits, nothing else.
bool parseNumber(Kind kind, const char *s, int64_t *out, uint64_t *uout, std::string *why) {
    int64_t lo;
    uint64_t hi;
    numberRange(kind, &lo, &hi);
    // The sign is taken for unsigned kinds as well; the lower bound then decides, so "-1" for a U8
    // is out of range rather than not a number. A leading '+' is refused, leading zeros are not.
    bool neg = *s == '-';
    const char *p = neg ? s + 1 : s;
    std::string notNumber = "\"" + std::string(s) + "\" is not a decimal number";
    std::string outside = std::string(s) + " is out of range";
    // Catches both the empty string and a lone "-".
    if (*p == '\0') return *why = notNumber, false;
    uint64_t v = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9') return *why = notNumber, false;
        unsigned d = unsigned(*p - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. With v at
        // 1844674407370955161 a next digit 5 gives exactly UINT64_MAX and passes; for a 6 the
        // quotient is one less and the number is refused.
        if (v > (UINT64_MAX - d) / 10) return *why = outside, false;
        v = v * 10 + d;
    }
    if (!neg) {
        // For a U8, "255" passes and "256" stops here.
        if (v > hi) return *why = outside, false;
        *out = int64_t(v);
    } else if (v == 0) {
        *out = 0;
    } else {
        // The magnitude of INT64_MIN is one more than INT64_MAX, so that one value must still get
        // through.
        if (v > uint64_t(INT64_MAX) + 1) return *why = outside, false;
        // INT64_MIN is chosen by hand because its magnitude doesn't fit an int64_t, so it can't be
        // made by negating one. For an I8, "-129" gets here as -129 and fails against -128 on the
        // next line.
        int64_t x = v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(v);
        if (x < lo) return *why = outside, false;
        *out = x;
        v = 0;
    }
    // Carries U64 values above INT64_MAX, which *out can't express; it is 0 for negative numbers.
    if (uout) *uout = v;
    return true;
}

// Entries of one list while they are read; freed unless handed to the record.
struct Pile {
    // Must be set before the first entry goes in: the destructor asks it whether the items are
    // records, which have members to free, or plain strings.
    const Field *field = nullptr;
    std::vector<void *> items;
    // Identity keys of this list's entries, for types whose key has to be unique among siblings
    // only.
    std::unordered_set<std::string> keys;
    ~Pile() {
        for (void *p : items) {
            if (field->kind == Kind::List) emptyRec(*field->type, p);
            free(p);
        }
    }
};

// Declared ahead because readEntry and readRepository call it for nested records while it calls
// them for its children.
bool readRec(ReadCtx &ctx, const RecType &t, const xmlNode *node, void *rec,
             std::unordered_set<std::string> *listKeys, bool root);

// A text attribute, plain or in its hexadecimal form, into *text.
bool readText(ReadCtx &ctx, const xmlNode *node, const std::string &name, const char *v, bool hex, int room,
              char **text) {
    // The limit is on the value as written, before hexadecimal digits are decoded.
    size_t n = strlen(v);
    if (n > kMaxAttrBytes)
        return ctx.fail(node, name + ": value of " + std::to_string(n) + " bytes, more than 64 KiB");
    std::string decoded;
    if (hex) {
        if (!decodeHex(v, n, &decoded)) return ctx.fail(node, name + ".hex: not hexadecimal digits");
        // The member is a C string, so a NUL inside would cut the text short without notice.
        if (decoded.find('\0') != std::string::npos) return ctx.fail(node, name + ".hex: holds a NUL byte");
        v = decoded.c_str();
        n = decoded.size();
    }
    // A room of 0 sets no limit. The count leaves out the terminator: a room of 32 takes 32 bytes
    // of text.
    if (room > 0 && n > size_t(room))
        return ctx.fail(
            node, name + ": " + std::to_string(n) + " bytes, more than its room of " + std::to_string(room));
    // "x" and "x.hex" are different attribute names to the parser, so it lets both through; the
    // member still being null is what shows that this is the first. Callers must pass a pointer
    // that starts as null.
    if (*text != nullptr) return ctx.fail(node, name + ": given twice (plain and hexadecimal)");
    *text = static_cast<char *>(malloc(n + 1));
    if (*text == nullptr) return ctx.fail(node, "out of memory");
    memcpy(*text, v, n + 1);
    return true;
}

// The decoded length must equal the member's room exactly; nothing is copied otherwise.
bool readBytes(ReadCtx &ctx, const xmlNode *node, const Field &f, const char *v, uint8_t *out) {
    std::string decoded;
    if (!decodeHex(v, strlen(v), &decoded) || decoded.size() != size_t(f.room))
        return ctx.fail(node, f.name + ": not " + std::to_string(f.room) + " bytes in hexadecimal digits");
    memcpy(out, decoded.data(), decoded.size());
    return true;
}

// Wants exactly f.room numbers parted by white space. They are stored as they are read, so a
// failure can leave the array partly filled; the record is then discarded.
bool readInts(ReadCtx &ctx, const xmlNode *node, const Field &f, const char *v, int *out) {
    std::string_view s(v);
    int got = 0;
    size_t i = 0;
    while (true) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
        if (i == s.size()) break;
        size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n' && s[j] != '\r') ++j;
        // Checked before the word is stored, which keeps out[got] inside the member. With a room
        // of 3, the fourth word of "1 2 3 4" stops here, while "1 2" fails at the count after the
        // loop.
        if (got == f.room)
            return ctx.fail(node, f.name + ": more than " + std::to_string(f.room) + " numbers");
        std::string word(s.substr(i, j - i)), why;
        int64_t x;
        if (!parseNumber(Kind::I32, word.c_str(), &x, nullptr, &why))
            return ctx.fail(node, f.name + ": " + why);
        out[got++] = int(x);
        i = j;
    }
    if (got != f.room) return ctx.fail(node, f.name + ": " + std::to_string(f.room) + " numbers expected");
    return true;
}

// The type's table turns the attribute name into a field index, and the field's kind decides how
// the value is read. The index also marks the field in seen for readRec's check of required
// members.
bool readAttribute(ReadCtx &ctx, const RecType &t, const xmlNode *node, const xmlAttr *a, void *rec,
                   std::vector<uint8_t> &seen) {
    std::string_view name(reinterpret_cast<const char *>(a->name));
    if (a->ns) return ctx.fail(node, t.element + ": attribute " + std::string(name) + " in a namespace");
    // "name.hex" is looked up as "name"; a bare ".hex" is too short to be that form and is looked
    // up as it stands. Fields other than text refuse the form below.
    bool hex = name.size() > 4 && name.substr(name.size() - 4) == ".hex";
    auto it = t.attrs.find(hex ? name.substr(0, name.size() - 4) : name);
    if (it == t.attrs.end() || (hex && t.fields[size_t(it->second)].kind != Kind::Text))
        return ctx.fail(node, t.element + ": unknown attribute \"" + std::string(name) + "\"");
    const Field &f = t.fields[size_t(it->second)];
    std::string buf;
    const char *v = attrValue(a, &buf);
    if (size_t n = strlen(v); n > kMaxAttrBytes)
        return ctx.fail(node, t.element + "@" + std::string(name) + ": value of " + std::to_string(n) +
                                  " bytes, more than 64 KiB");
    seen[size_t(it->second)] = 1;
    std::string why;
    switch (f.kind) {
        case Kind::Text:
            return readText(ctx, node, t.element + "@" + f.name, v, hex, f.room, &member<char *>(rec, f.off));
        case Kind::I8:
        case Kind::U8:
        case Kind::I32:
        case Kind::U32:
        case Kind::I64:
        case Kind::U64: {
            int64_t x;
            uint64_t u;
            if (!parseNumber(f.kind, v, &x, &u, &why))
                return ctx.fail(node, t.element + "@" + f.name + ": " + why);
            // The unsigned result is used because x would misstate values above INT64_MAX.
            if (f.kind == Kind::U64)
                member<uint64_t>(rec, f.off) = u;
            else
                storeNumber(f, rec, x);
            return true;
        }
        case Kind::IntArray:
            return readInts(ctx, node, f, v, &member<int>(rec, f.off));
        case Kind::Bytes:
            return readBytes(ctx, node, f, v, &member<uint8_t>(rec, f.off));
        case Kind::BytesPtr: {
            auto *b = static_cast<uint8_t *>(malloc(size_t(f.room)));
            if (b == nullptr) return ctx.fail(node, "out of memory");
            // Attached before the digits are checked, so that on failure the buffer belongs to the
            // record and goes when the record is emptied.
            member<uint8_t *>(rec, f.off) = b;
            return readBytes(ctx, node, f, v, b);
        }
        case Kind::ParentRef:
        case Kind::GroupRef: {
            // A parent that is no configured device: the member gets the address of a shared
            // marker and no look-up is queued.
            if (f.kind == Kind::ParentRef && strcmp(v, "phantom") == 0) {
                member<void *>(rec, f.off) = &phantomParent;
                return true;
            }
            int64_t key;
            if (!parseNumber(Kind::I32, v, &key, nullptr, &why))
                return ctx.fail(node, t.element + "@" + f.name + ": " + why);
            // The target may stand later in the document, so the number is only noted here, with
            // the line for a message; resolveRefs fills the member at the end.
            ctx.refs.push_back({&member<void *>(rec, f.off), f.kind, key, xmlGetLineNo(node)});
            return true;
        }
        default:
            return ctx.fail(node, t.element + ": unknown attribute \"" + std::string(name) + "\"");
    }
}

// Every child of an element that is not an element must be blank text or a comment.
bool acceptNonElement(ReadCtx &ctx, const std::string &element, const xmlNode *c) {
    // Comments and blank text pass. CDATA sections and processing instructions are refused, even
    // blank ones.
    if (c->type == XML_COMMENT_NODE) return true;
    if (c->type == XML_TEXT_NODE && blank(c->content)) return true;
    return ctx.fail(c, element + ": unexpected " +
                           std::string(c->type == XML_TEXT_NODE ? "text" : "content") + " in the element");
}

// Reads one entry into the pile: for a TextList a string held in a single attribute, for a List a
// whole record. The pile owns the entry until readRec hands it to the parent record.
bool readEntry(ReadCtx &ctx, const Field &f, const xmlNode *c, Pile &pile) {
    if (pile.items.size() >= kMaxListEntries) return ctx.fail(c, f.name + ": more than 1,000,000 entries");
    if (f.kind == Kind::TextList) {
        if (xmlStrcmp(c->name, reinterpret_cast<const xmlChar *>(f.entry.c_str())) != 0)
            return ctx.fail(c, f.name + ": unknown element <" +
                                   std::string(reinterpret_cast<const char *>(c->name)) + ">");
        // Kept across the attribute loop, so that the plain and the hexadecimal form together are
        // caught by readText.
        char *text = nullptr;
        bool ok = true;
        for (const xmlAttr *a = c->properties; ok && a; a = a->next) {
            std::string_view name(reinterpret_cast<const char *>(a->name));
            bool hex = name == f.entryAttr + ".hex";
            if (a->ns || (!hex && name != f.entryAttr)) {
                ok = ctx.fail(c, f.entry + ": unknown attribute \"" + std::string(name) + "\"");
                break;
            }
            std::string buf;
            ok = readText(ctx, c, f.entry + "@" + f.entryAttr, attrValue(a, &buf), hex, 0, &text);
        }
        for (const xmlNode *g = c->children; ok && g; g = g->next)
            ok = g->type == XML_ELEMENT_NODE ? ctx.fail(g, f.entry + ": unknown element")
                                             : acceptNonElement(ctx, f.entry, g);
        if (ok && text == nullptr)
            ok = ctx.fail(c, f.entry + "@" + f.entryAttr + ": required member is missing");
        if (!ok) {
            // The string isn't in the pile yet, so it has to be freed here.
            free(text);
            return false;
        }
        pile.items.push_back(text);
        return true;
    }
    if (xmlStrcmp(c->name, reinterpret_cast<const xmlChar *>(f.type->element.c_str())) != 0)
        return ctx.fail(
            c, f.name + ": unknown element <" + std::string(reinterpret_cast<const char *>(c->name)) + ">");
    void *rec = newRec(*f.type);
    if (rec == nullptr) return ctx.fail(c, "out of memory");
    // Pushed before it is read, so the pile's destructor frees a half-read record when readRec
    // fails.
    pile.items.push_back(rec);
    return readRec(ctx, *f.type, c, rec, &pile.keys, false);
}

// The device is either named by a vid, queued for resolveRefs, or given as one nested record that
// becomes the member at once.
bool readRepository(ReadCtx &ctx, const Field &f, const xmlNode *c, void *rec) {
    for (const xmlAttr *a = c->properties; a; a = a->next) {
        std::string buf, why;
        if (a->ns || xmlStrcmp(a->name, reinterpret_cast<const xmlChar *>("vid")) != 0)
            return ctx.fail(c, f.element + ": unknown attribute \"" +
                                   std::string(reinterpret_cast<const char *>(a->name)) + "\"");
        int64_t key;
        if (!parseNumber(Kind::I32, attrValue(a, &buf), &key, nullptr, &why))
            return ctx.fail(c, f.element + "@vid: " + why);
        ctx.refs.push_back({&member<void *>(rec, f.off), Kind::Repository, key, xmlGetLineNo(c)});
    }
    for (const xmlNode *g = c->children; g; g = g->next) {
        if (g->type != XML_ELEMENT_NODE) {
            if (!acceptNonElement(ctx, f.element, g)) return false;
            continue;
        }
        // Three cases end here: a child next to a vid, a second child, and a child of another
        // name. An attribute still present at this point can only be vid.
        if (c->properties || member<void *>(rec, f.off) ||
            xmlStrcmp(g->name, reinterpret_cast<const xmlChar *>(f.type->element.c_str())) != 0)
            return ctx.fail(g, f.element + ": holds either one VirtualDev or a vid");
        void *repo = newRec(*f.type);
        if (repo == nullptr) return ctx.fail(g, "out of memory");
        member<void *>(rec, f.off) = repo;
        // No list surrounds this record, so there are no sibling keys to compare; a key that is
        // unique in the whole document is still checked.
        if (!readRec(ctx, *f.type, g, repo, nullptr, false)) return false;
    }
    return true;
}

// Fills one record in a fixed order: attributes, children, required members and lists, then the
// identity key, which needs the members in place. On false the reason is in ctx and rec is half
// filled; the caller must empty and free it.
bool readRec(ReadCtx &ctx, const RecType &t, const xmlNode *node, void *rec,
             std::unordered_set<std::string> *listKeys, bool root) {
    std::vector<uint8_t> seen(t.fields.size());
    for (const xmlAttr *a = node->properties; a; a = a->next) {
        // readRoot has already checked the root's version. On another element the name must be in
        // the type's table like any attribute.
        if (root && a->ns == nullptr && xmlStrcmp(a->name, reinterpret_cast<const xmlChar *>("version")) == 0)
            continue;
        if (!readAttribute(ctx, t, node, a, rec, seen)) return false;
    }
    // One pile for each field, by the same index. An early return destroys them and with them the
    // entries not yet handed over.
    std::vector<Pile> piles(t.fields.size());
    for (const xmlNode *c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) {
            if (!acceptNonElement(ctx, t.element, c)) return false;
            continue;
        }
        std::string_view name(reinterpret_cast<const char *>(c->name));
        // An element in a namespace is treated as unknown, even if its local name matches.
        auto it = c->ns ? t.children.end() : t.children.find(name);
        if (it == t.children.end())
            return ctx.fail(c, t.element + ": unknown element <" + std::string(name) + ">");
        size_t i = size_t(it->second);
        const Field &f = t.fields[i];
        // A list with an element name of its own has a wrapper that may appear once. Without one
        // the entries are direct children, so the same name may repeat.
        bool single = f.kind == Kind::Sub || f.kind == Kind::Embed || f.kind == Kind::Repository ||
                      ((f.kind == Kind::List || f.kind == Kind::TextList) && !f.element.empty());
        if (single && seen[i]) return ctx.fail(c, t.element + ": <" + std::string(name) + "> given twice");
        seen[i] = 1;
        Pile &pile = piles[i];
        pile.field = &f;
        switch (f.kind) {
            case Kind::Sub: {
                void *sub = newRec(*f.type);
                if (sub == nullptr) return ctx.fail(c, "out of memory");
                // Stored before the nested read, so a failure inside leaves the sub-record
                // reachable from rec and it is freed with it.
                member<void *>(rec, f.off) = sub;
                if (!readRec(ctx, *f.type, c, sub, nullptr, false)) return false;
                break;
            }
            case Kind::Embed:
                // An embedded record lies in its parent's own memory, so nothing is allocated or
                // attached.
                if (!readRec(ctx, *f.type, c, memberPtr(rec, f.off), nullptr, false)) return false;
                break;
            case Kind::Repository:
                if (!readRepository(ctx, f, c, rec)) return false;
                break;
            case Kind::List:
            case Kind::TextList:
                // Without a wrapper, this child is itself the entry.
                if (f.element.empty()) {
                    if (!readEntry(ctx, f, c, pile)) return false;
                    break;
                }
                if (c->properties)
                    return ctx.fail(c, f.element + ": unknown attribute \"" +
                                           std::string(reinterpret_cast<const char *>(c->properties->name)) +
                                           "\"");
                for (const xmlNode *g = c->children; g; g = g->next) {
                    if (g->type != XML_ELEMENT_NODE) {
                        if (!acceptNonElement(ctx, f.element, g)) return false;
                    } else if (g->ns) {
                        return ctx.fail(g, f.element + ": unknown element");
                    } else if (!readEntry(ctx, f, g, pile)) {
                        return false;
                    }
                }
                break;
            default:
                return ctx.fail(c, t.element + ": unknown element <" + std::string(name) + ">");
        }
    }
    for (size_t i = 0; i < t.fields.size(); ++i) {
        const Field &f = t.fields[i];
        // What counts is that the member was given, not what it holds: a text attribute written as
        // "" meets the requirement.
        if ((f.flags & kRequired) && !seen[i] && !(f.kind == Kind::Text && member<char *>(rec, f.off)))
            return ctx.fail(node, t.element + "@" + f.name + ": required member is missing");
        Pile &pile = piles[i];
        if (pile.items.empty()) continue;
        // The capacity is rounded up to a multiple of the field's room, the step in which such an
        // array grows. With a step of 64, 65 entries get (65 + 63) / 64 * 64 = 128 slots. A room
        // of 0 gives an exact fit.
        int step = f.room > 0 ? f.room : 1;
        int n = int(pile.items.size());
        void **arr = allocPtrArray((n + step - 1) / step * step);
        if (arr == nullptr) return ctx.fail(node, "out of memory");
        for (int k = 0; k < n; ++k) arr[k] = pile.items[size_t(k)];
        // The array now holds the entries; if they stayed in the pile, its destructor would free
        // them a second time.
        pile.items.clear();
        member<void **>(rec, f.off) = arr;
        // The number of entries, not the rounded capacity.
        member<int>(rec, f.countOff) = n;
    }
    if (t.hasKey) {
        // A key is compared across the document or among the entries of one list, depending on the
        // type. A single sub-record comes with no list, and its key goes unchecked unless the
        // type's keys are global.
        std::unordered_set<std::string> *keys = t.globalKey ? &ctx.globalKeys[&t] : listKeys;
        if (keys && !keys->insert(keyOf(t, rec)).second) {
            std::string shown;
            for (const Field &f : t.fields)
                if ((f.flags & kKey) && f.kind != Kind::Text)
                    shown += " " + f.name + "=" + std::to_string(loadNumber(f, rec));
                else if (f.flags & kKey)
                    shown += " " + f.name + "=\"" +
                             std::string(member<char *>(rec, f.off) ? member<char *>(rec, f.off) : "") + "\"";
            return ctx.fail(node, t.element + ": duplicate identity key" + shown);
        }
    }
    // Records that others refer to by number are entered here, nested ones included, for
    // resolveRefs to find once reading is done.
    if (t.refKey >= 0) {
        int64_t key = loadNumber(t.fields[size_t(t.refKey)], rec);
        (&t == &recType<VirtualDev>() ? ctx.vdevs : ctx.groups)[key] = rec;
    }
    return true;
}

// Nesting is checked on the whole tree before anything else, so the reason is the depth itself.
bool checkDepth(ReadCtx &ctx, const xmlNode *root) {
    // A stack of its own instead of recursion, so a very deep document can't exhaust the call
    // stack here; passing this check then bounds readRec's recursion. The root counts as depth 1.
    std::vector<std::pair<const xmlNode *, int>> stack{{root, 1}};
    while (!stack.empty()) {
        auto [n, depth] = stack.back();
        stack.pop_back();
        if (depth > kMaxDepth) return ctx.fail(n, "elements nested deeper than 32");
        for (const xmlNode *c = n->children; c; c = c->next)
            if (c->type == XML_ELEMENT_NODE) stack.emplace_back(c, depth + 1);
    }
    return true;
}

// Must run after the whole tree is read, since a reference may point forward. Group references
// look among the groups; parents and repositories look among the virtual devices.
bool resolveRefs(ReadCtx &ctx) {
    for (const ReadCtx::Pending &p : ctx.refs) {
        auto &map = p.kind == Kind::GroupRef ? ctx.groups : ctx.vdevs;
        auto it = map.find(p.key);
        if (it == map.end())
            return ctx.fail(p.line,
                            std::string(p.kind == Kind::GroupRef ? "snapshot group " : "virtual device ") +
                                std::to_string(p.key) + " is referred to but not in the configuration");
        *p.slot = it->second;
    }
    return true;
}

// The version is judged before the members, so a document from a newer format is refused for its
// version and not for the first attribute this table lacks.
bool readRoot(ReadCtx &ctx, const RecType &t, const xmlNode *root, void *rec) {
    // The L matters: a plain 0 would fit both overloads of fail, the line number and the node
    // pointer, and wouldn't compile.
    if (root == nullptr) return ctx.fail(0L, "the document has no root element");
    if (root->ns)
        return ctx.fail(root, "root element <" + std::string(reinterpret_cast<const char *>(root->name)) +
                                  "> is in a namespace");
    if (xmlStrcmp(root->name, reinterpret_cast<const xmlChar *>(t.element.c_str())) != 0)
        return ctx.fail(root, "root element <" + std::string(reinterpret_cast<const char *>(root->name)) +
                                  "> is not <" + t.element + ">");
    if (!checkDepth(ctx, root)) return false;
    xmlChar *version = xmlGetNoNsProp(root, reinterpret_cast<const xmlChar *>("version"));
    // A document without a version is accepted; one that has it must give a number from 1 to
    // kFormatVersion.
    if (version) {
        int64_t v;
        std::string why;
        bool ok =
            parseNumber(Kind::I32, reinterpret_cast<const char *>(version), &v, nullptr, &why) && v >= 1;
        // Copied because the parser's string is freed before the messages use it.
        std::string shown = reinterpret_cast<const char *>(version);
        xmlFree(version);
        if (!ok) return ctx.fail(root, "bad version \"" + shown + "\"");
        if (v > kFormatVersion) return ctx.fail(root, "written by a newer version (" + shown + ")");
    }
    if (!readRec(ctx, t, root, rec, nullptr, true)) return false;
    return resolveRefs(ctx);
}

// Parses bytes into a tree with the library's options and hooks; null (the reason in ctx) when they are
// not a well-formed document or hold a document type declaration.
xmlDocPtr parseTree(ReadCtx &ctx, const char *bytes, size_t len) {
    initLibxml();
    // Checked before the length is narrowed to int for the parser.
    if (len > kMaxFileBytes) {
        ctx.fail(0L, "larger than 64 MiB");
        return nullptr;
    }
    xmlParserCtxtPtr pc = xmlCreateMemoryParserCtxt(bytes, int(len));
    if (pc == nullptr) {
        ctx.fail(0L, "out of memory");
        return nullptr;
    }
    xmlCtxtUseOptions(pc, kParseOptions);
    // Both hooks get back to ctx through this pointer, so it has to be set before parsing starts.
    pc->_private = &ctx;
    pc->sax->internalSubset = refuseDoctype;
    pc->sax->serror = onParseError;
    xmlParseDocument(pc);
    xmlDocPtr doc = pc->myDoc;
    // Read before the context is freed.
    bool wellFormed = pc->wellFormed && !ctx.doctype;
    // The tree is taken out of the context, which goes away next; from here on it is this
    // function's to free or hand over.
    pc->myDoc = nullptr;
    xmlFreeParserCtxt(pc);
    if (!wellFormed || doc == nullptr) {
        // Takes effect only when no hook has left a more precise reason.
        ctx.fail(0L, "malformed document");
        // The parser can leave a partial tree behind for a malformed document.
        xmlFreeDoc(doc);
        return nullptr;
    }
    return doc;
}

void refuse(const char *fn, const char *label, long line, const std::string &reason) {
    refusal = std::string(label) + ":" + std::to_string(line) + ": " + reason;
    tlog_msg(0, "%s: %s", fn, refusal.c_str());
}

// The records of a tree, or null with the reason in ctx.
void *recordsOf(ReadCtx &ctx, const RecType &t, const xmlDoc *doc) {
    // All or nothing: after a failure the partly filled record is emptied and freed here. The tree
    // stays the caller's.
    void *rec = newRec(t);
    if (rec == nullptr) {
        ctx.fail(0L, "out of memory");
    } else if (!readRoot(ctx, t, xmlDocGetRootElement(doc), rec)) {
        emptyRec(t, rec);
        free(rec);
        rec = nullptr;
    }
    return rec;
}

}  // namespace

// Bytes become a tree, the tree becomes records, and the tree is freed before returning. That
// works because readText copies each string, so no record points into the tree.
void *readDocument(FileKind kind, const char *bytes, size_t len, const char *fn, const char *label) {
    ReadCtx ctx;
    void *rec = nullptr;
    if (bytes == nullptr) {
        ctx.fail(0L, "no document");
    } else if (len == 0) {
        ctx.fail(0L, "empty document");
    } else if (xmlDocPtr doc = parseTree(ctx, bytes, len)) {
        rec = recordsOf(ctx, rootType(kind), doc);
        xmlFreeDoc(doc);
    }
    if (rec == nullptr) refuse(fn, label, ctx.line, ctx.reason);
    return rec;
}

// For a tree the caller has already parsed; it stays the caller's to free, whatever the outcome.
void *readDocumentTree(FileKind kind, const _xmlDoc *doc, const char *fn, const char *label) {
    ReadCtx ctx;
    void *rec = nullptr;
    if (doc == nullptr)
        ctx.fail(0L, "no document");
    else
        rec = recordsOf(ctx, rootType(kind), doc);
    if (rec == nullptr) refuse(fn, label, ctx.line, ctx.reason);
    return rec;
}

// A reference to this thread's own string, so the next refusal on the thread changes the text
// behind it. Copy it to keep it.
const std::string &lastRefusal() {
    return refusal;
}

void *readDocumentFile(FileKind kind, const char *fn, const char *path) {
    std::string bytes;
    // Answers 0 or a negated errno value; two of these get words of their own below because the
    // system's text would not tell the cause.
    int rc = readWholeFile(path, &bytes);
    if (rc != 0) {
        refuse(fn, path ? path : "(null)", 0,
               rc == -EFBIG    ? "larger than 64 MiB"
               : rc == -EINVAL ? "not a regular file"
                               : strerror(-rc));
        return nullptr;
    }
    return readDocument(kind, bytes.data(), bytes.size(), fn, path);
}

// Reads text that is a row of elements of one type. References must resolve among these lines. A
// refusal goes to *why, not to lastRefusal, and *out then stays empty.
bool readRecordLines(const RecType &t, const char *bytes, size_t len, std::vector<void *> *out,
                     std::string *why) {
    out->clear();
    ReadCtx ctx;
    std::vector<void *> recs;
    // The lines are the children of a root of their own, so the text itself needs none.
    static const char kOpen[] = "<lines>", kClose[] = "</lines>";
    std::string doc;
    if (bytes == nullptr) {
        ctx.fail(0L, "no text");
    } else if (len > kMaxFileBytes) {
        ctx.fail(0L, "larger than 64 MiB");
    } else {
        doc.reserve(len + sizeof kOpen + sizeof kClose);
        // No line break follows the opening tag, so line numbers in messages match those of the
        // caller's text.
        doc.append(kOpen).append(bytes, len).append(kClose);
    }
    if (ctx.reason.empty()) {
        if (xmlDocPtr tree = parseTree(ctx, doc.data(), doc.size())) {
            // One set for all lines, so two lines with the same identity key are refused as they
            // would be within a list.
            std::unordered_set<std::string> keys;
            const xmlNode *root = xmlDocGetRootElement(tree);
            for (const xmlNode *c = root ? root->children : nullptr; c; c = c->next) {
                if (c->type != XML_ELEMENT_NODE) {
                    // Stricter than inside an element: a comment between the lines is refused.
                    if (c->type == XML_TEXT_NODE && blank(c->content)) continue;
                    ctx.fail(c, "text: unexpected content between the lines");
                    break;
                }
                if (c->ns || xmlStrcmp(c->name, reinterpret_cast<const xmlChar *>(t.element.c_str())) != 0) {
                    ctx.fail(c, "text: <" + std::string(reinterpret_cast<const char *>(c->name)) +
                                    "> where <" + t.element + "> belongs");
                    break;
                }
                if (recs.size() >= kMaxListEntries) {
                    ctx.fail(c, "text: more than 1,000,000 entries");
                    break;
                }
                void *rec = newRec(t);
                if (rec == nullptr) {
                    ctx.fail(c, "out of memory");
                    break;
                }
                // Entered before it is read, so that the clean-up below also reaches the record
                // that failed.
                recs.push_back(rec);
                if (!readRec(ctx, t, c, rec, &keys, false)) break;
            }
            // Skipped after a failure, when the record that a reference needs may not have been
            // read.
            if (ctx.reason.empty()) resolveRefs(ctx);
            xmlFreeDoc(tree);
        }
    }
    // The one place that frees records, whether parsing, a line or a reference failed.
    if (!ctx.reason.empty()) {
        for (void *r : recs) {
            emptyRec(t, r);
            free(r);
        }
        if (why) *why = "line " + std::to_string(ctx.line) + ": " + ctx.reason;
        return false;
    }
    *out = std::move(recs);
    return true;
}

// The tree alone, with no check against a record table. The caller must free it with xmlFreeDoc;
// *why is written only when the answer is null.
_xmlDoc *parseXmlText(const char *bytes, size_t len, std::string *why) {
    ReadCtx ctx;
    xmlDocPtr doc = bytes ? parseTree(ctx, bytes, len) : nullptr;
    if (doc == nullptr && why) *why = bytes ? ctx.reason : "no text";
    return doc;
}

// The lower bound is signed and the upper one unsigned, so that INT64_MIN and UINT64_MAX both fit.
// Kinds that hold no single number answer false with the range 0 to 0.
bool numberRange(Kind kind, int64_t *lo, uint64_t *hi) {
    switch (kind) {
        case Kind::I8:
            *lo = INT8_MIN, *hi = INT8_MAX;
            return true;
        case Kind::U8:
            *lo = 0, *hi = UINT8_MAX;
            return true;
        case Kind::I32:
            *lo = INT32_MIN, *hi = INT32_MAX;
            return true;
        case Kind::U32:
            *lo = 0, *hi = UINT32_MAX;
            return true;
        case Kind::I64:
            *lo = INT64_MIN, *hi = INT64_MAX;
            return true;
        case Kind::U64:
            *lo = 0, *hi = UINT64_MAX;
            return true;
        default:
            *lo = 0, *hi = 0;
            return false;
    }
}

}  // namespace qlnxml
