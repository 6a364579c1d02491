// Writing records: one walk over a document checks every rule the reader enforces and hands elements
// and attributes to an emitter, the XML writer or the JSON dump, so both show the same tree.
#include <charconv>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bvntrace.h"
#include "qlnxml_internal.h"
#include "qlnxml_text.h"

namespace qlnxml {
namespace {

// Receives one tree in document order: open, then that element's attributes, then its children,
// then close. The calls return nothing, so what can fail must be checked before they are made, and
// output already emitted stays when the walk stops.
class Emitter {
  public:
    virtual ~Emitter() = default;
    virtual void open(const std::string &tag, int depth) = 0;
    virtual void close(const std::string &tag, int depth) = 0;
    // plain: the text is one XML can carry (xmlCanCarry), so it needs no hexadecimal form.
    virtual void text(const Field &a, const char *s, size_t n, bool plain) = 0;
    // The digits carry no terminating null, as std::to_chars writes none, so n bounds them.
    virtual void number(const Field &a, const char *digits, size_t n) = 0;
    virtual void ints(const Field &a, const int *v, int n) = 0;
    virtual void bytes(const Field &a, const uint8_t *b, int n) = 0;
    virtual void word(const Field &a, const char *s) = 0;  // a fixed word ("phantom")
};

// Canonical XML: attributes in table order, one element per line, two blanks of indent a level; or,
// as one line, the same without indent and line ends.
class XmlEmitter final : public Emitter {
  public:
    explicit XmlEmitter(std::string *out, bool oneLine = false) : out_(*out), oneLine_(oneLine) {}
    void open(const std::string &tag, int depth) override {
        // A start tag is left unfinished so that attributes can follow; a child opening is the
        // sign that the parent's has to be finished now.
        endStart(true);
        indent(depth);
        out_ += '<';
        out_ += tag;
        pending_ = true;
    }
    void close(const std::string &tag, int depth) override {
        // Still pending means no child was opened since this element's start, so it ends as an
        // empty element without a separate end tag.
        if (pending_) {
            out_ += oneLine_ ? "/>" : "/>\n";
            pending_ = false;
            return;
        }
        indent(depth);
        out_ += "</";
        out_ += tag;
        out_ += oneLine_ ? ">" : ">\n";
    }
    void text(const Field &a, const char *s, size_t n, bool plain) override {
        if (plain) {
            // The prefix strings already hold everything up to the opening quote, so the value and
            // the closing quote are all that is added.
            out_ += a.xmlAttr;
            appendEscaped(&out_, s, n);
        } else {
            out_ += a.xmlHexAttr;
            appendHex(&out_, s, n);
        }
        out_ += '"';
    }
    void number(const Field &a, const char *digits, size_t n) override {
        out_ += a.xmlAttr;
        out_.append(digits, n);
        out_ += '"';
    }
    void ints(const Field &a, const int *v, int n) override {
        out_ += a.xmlAttr;
        for (int i = 0; i < n; ++i) {
            if (i) out_ += ' ';
            out_ += std::to_string(v[i]);
        }
        out_ += '"';
    }
    void bytes(const Field &a, const uint8_t *b, int n) override {
        out_ += a.xmlAttr;
        appendHex(&out_, b, size_t(n));
        out_ += '"';
    }
    void word(const Field &a, const char *s) override {
        // The word is not escaped, so it must hold no quote, ampersand or less-than sign.
        out_ += a.xmlAttr;
        out_ += s;
        out_ += '"';
    }

  private:
    void endStart(bool more) {
        if (pending_ && more) out_ += oneLine_ ? ">" : ">\n";
        pending_ = false;
    }
    void indent(int depth) {
        if (!oneLine_) out_.append(size_t(depth) * 2, ' ');
    }
    std::string &out_;
    bool oneLine_;
    bool pending_ = false;
};

// Escapes just the quote and the backslash, which serves tags, member names and fixed words.
// Record texts and bytes go out as hexadecimal digits and bypass it.
void jsonString(std::string *out, const std::string &s) {
    *out += '"';
    for (char c : s) {
        if (c == '"' || c == '\\') *out += '\\';
        *out += c;
    }
    *out += '"';
}

// The same tree as JSON: {"tag": ..., "attrs": {...}, "children": [...]}. Texts are {"text": hex of
// their bytes}, byte members {"bytes": hex}, numbers plain.
class JsonEmitter final : public Emitter {
  public:
    explicit JsonEmitter(std::string *out) : out_(*out) {}
    void open(const std::string &tag, int) override {
        // The last letter of first_ tells what the parent has open. With 'a' this is its first
        // child, so the attribute object is closed and the child array begun; with 'c' a sibling
        // came before and a comma is enough. The root finds the stack empty.
        if (!first_.empty()) {
            if (first_.back() == 'a') {  // still in the parent's attributes
                out_ += "}, \"children\": [";
            } else {
                out_ += ", ";
            }
            first_.back() = 'c';
        }
        out_ += "{\"tag\": ";
        jsonString(&out_, tag);
        out_ += ", \"attrs\": {";
        first_.push_back('a');
        // One counter serves all depths, because an element gets no more attributes once a child
        // is open.
        attrs_ = 0;
    }
    void close(const std::string &, int) override {
        out_ += first_.back() == 'a' ? "}, \"children\": []}" : "]}";
        first_.pop_back();
        if (first_.empty()) out_ += '\n';
    }
    void text(const Field &a, const char *s, size_t n, bool) override {
        key(a);
        out_ += "{\"text\": \"";
        appendHex(&out_, s, n);
        out_ += "\"}";
    }
    void number(const Field &a, const char *digits, size_t n) override {
        key(a);
        out_.append(digits, n);
    }
    void ints(const Field &a, const int *v, int n) override {
        key(a);
        out_ += '[';
        for (int i = 0; i < n; ++i) out_ += (i ? ", " : "") + std::to_string(v[i]);
        out_ += ']';
    }
    void bytes(const Field &a, const uint8_t *b, int n) override {
        key(a);
        out_ += "{\"bytes\": \"";
        appendHex(&out_, b, size_t(n));
        out_ += "\"}";
    }
    void word(const Field &a, const char *s) override {
        key(a);
        jsonString(&out_, s);
    }

  private:
    void key(const Field &a) {
        if (attrs_++) out_ += ", ";
        // For a text list the attribute belongs to the entry element, so entryAttr names it rather
        // than the list's own name.
        jsonString(&out_, a.kind == Kind::TextList ? a.entryAttr : a.name);
        out_ += ": ";
    }
    std::string &out_;
    std::string first_;  // per open element: 'a' in attributes, 'c' among children
    int attrs_ = 0;
};

// The attributes that are no member of a record: the root's version, a repository reference.
Field attribute(const char *name) {
    Field f;
    f.name = name;
    // For vid this gives a blank, vid, an equals sign and an opening quote, so number() just adds
    // the digits and the closing quote.
    f.xmlAttr = std::string(" ") + name + "=\"";
    return f;
}
const Field kVersionAttr = attribute("version");
const Field kVidAttr = attribute("vid");

// Where a member sits, kept as a chain so the text is only made when a problem is reported.
struct Where {
    // Points at the caller's link on the stack, so a chain is valid just while the walk is inside
    // those calls.
    const Where *up;
    const std::string *name;
    long index;  // -1: not a list entry
};

std::string whereText(const Where *w) {
    std::vector<const Where *> chain;
    // Collected from the inside out and read backwards: entry 2 of list b in root a, then member
    // c, gives a/b[2]/c.
    for (; w; w = w->up) chain.push_back(w);
    std::string s;
    for (size_t i = chain.size(); i-- > 0;) {
        if (!s.empty()) s += '/';
        s += *chain[i]->name;
        if (chain[i]->index >= 0) s += "[" + std::to_string(chain[i]->index) + "]";
    }
    return s;
}

// What one walk has seen so far; the emitter is a template argument so its calls are direct.
struct WalkState {
    std::string why;
    // Identity keys of types whose keys are unique in the whole document, one set a type; other
    // types use a set a list.
    std::unordered_map<const RecType *, std::unordered_set<std::string>> globalKeys;
    std::unordered_set<const void *> vdevs, groups;
    struct PendingRef {
        const void *target;
        bool parent;
        // Text rather than a Where, since the chain is gone when references are resolved.
        std::string where;
    };
    std::vector<PendingRef> refs;

    // Keeps the first reason and returns false, so callers can fail and leave in one statement.
    bool fail(const Where *w, const std::string &member, const std::string &reason) {
        if (why.empty()) why = whereText(w) + (member.empty() ? "" : "@" + member) + ": " + reason;
        return false;
    }
};

template <class E>
struct Walk : WalkState {
    explicit Walk(E &e) : out(e) {}
    E &out;
};

// Checks a text against its room and the attribute limit; *n gets its length, *plain whether XML
// carries it as it is.
bool checkText(WalkState &k, const Where *w, const std::string &name, const char *s, int room, size_t *n,
               bool *plain) {
    // A room of 0 means no limit; a text of exactly room bytes passes.
    size_t len = *n = strlen(s);
    if (room > 0 && len > size_t(room))
        return k.fail(w, name, std::to_string(len) + " bytes, more than its room of " + std::to_string(room));
    *plain = xmlCanCarry(s, len);
    // Hexadecimal doubles the length: 40,000 bytes XML cannot carry count as 80,000 and are
    // refused. Escapes are not counted, so an ampersand is one byte here.
    size_t written = *plain ? len : 2 * len;
    if (written > kMaxAttrBytes)
        return k.fail(w, name, "value of " + std::to_string(written) + " bytes, more than 64 KiB");
    return true;
}

template <class E>
bool walkRec(Walk<E> &k, const RecType &t, const void *rec, const std::string &tag, const Where *w, int depth,
             std::unordered_set<std::string> *listKeys);

template <class E>
bool walkList(Walk<E> &k, const Field &f, const void *rec, const Where *w, int depth) {
    std::vector<const void *> list = entries(f, rec);
    // An empty list leaves no trace, not even its enclosing element.
    if (list.empty()) return true;
    if (list.size() > kMaxListEntries) return k.fail(w, f.name, "more than 1,000,000 entries");
    int inner = depth;
    // A list with an element name gets an enclosing element and its entries sit one level deeper;
    // otherwise they stand directly in the record's element.
    if (!f.element.empty()) {
        if (depth + 1 > kMaxDepth) return k.fail(w, f.name, "nested deeper than 32");
        k.out.open(f.element, depth);
        inner = depth + 1;
    }
    std::unordered_set<std::string> keys;
    for (size_t i = 0; i < list.size(); ++i) {
        Where at{w, &f.name, long(i)};
        if (f.kind == Kind::TextList) {
            const char *s = static_cast<const char *>(list[i]);
            if (inner + 1 > kMaxDepth) return k.fail(&at, "", "nested deeper than 32");
            size_t n;
            bool plain;
            if (!checkText(k, &at, f.entryAttr, s, 0, &n, &plain)) return false;
            k.out.open(f.entry, inner);
            k.out.text(f, s, n, plain);
            k.out.close(f.entry, inner);
            continue;
        }
        if (!walkRec(k, *f.type, list[i], f.type->element, &at, inner, &keys)) return false;
    }
    if (!f.element.empty()) k.out.close(f.element, depth);
    return true;
}

template <class E>
bool walkRec(Walk<E> &k, const RecType &t, const void *rec, const std::string &tag, const Where *w, int depth,
             std::unordered_set<std::string> *listKeys) {
    // depth counts from 0, so an element at depth 31 is the 32nd level and the last accepted.
    if (depth + 1 > kMaxDepth) return k.fail(w, "", "nested deeper than 32");
    if (t.hasKey) {
        // The set is null for a root or a single sub-record whose key is not global: there are no
        // siblings to clash with.
        std::unordered_set<std::string> *keys = t.globalKey ? &k.globalKeys[&t] : listKeys;
        if (keys && !keys->insert(keyOf(t, rec)).second) return k.fail(w, "", "duplicate identity key");
    }
    if (&t == &recType<VirtualDev>()) k.vdevs.insert(rec);
    if (&t == &recType<SnapshotGroup>()) k.groups.insert(rec);

    k.out.open(tag, depth);
    if (depth == 0) k.out.number(kVersionAttr, "1", 1);
    // Large enough for the longest 64-bit value, 20 characters with its sign, so the results of
    // to_chars need no check.
    char digits[24];
    // Attributes go first and children in a second pass over the same table, since an attribute
    // after a child would land outside the start tag.
    for (const Field &f : t.fields) {
        switch (f.kind) {
            case Kind::Text: {
                const char *s = member<char *>(rec, f.off);
                // Null leaves the attribute out; an empty string is written as an empty value.
                if (s == nullptr) {
                    if (f.flags & kRequired) return k.fail(w, f.name, "required member is missing");
                    break;
                }
                size_t n;
                bool plain;
                if (!checkText(k, w, f.name, s, f.room, &n, &plain)) return false;
                k.out.text(f, s, n, plain);
                break;
            }
            case Kind::I8:
            case Kind::U8:
            case Kind::I32:
            case Kind::U32:
            case Kind::I64: {
                auto r = std::to_chars(digits, digits + sizeof digits, loadNumber(f, rec));
                k.out.number(f, digits, size_t(r.ptr - digits));
                break;
            }
            case Kind::U64: {
                // Read as unsigned directly, so values above 9223372036854775807 keep their
                // digits.
                auto r = std::to_chars(digits, digits + sizeof digits, member<uint64_t>(rec, f.off));
                k.out.number(f, digits, size_t(r.ptr - digits));
                break;
            }
            case Kind::IntArray:
                // For arrays room is the number of elements, not a limit on a text.
                k.out.ints(f, &member<int>(rec, f.off), f.room);
                break;
            case Kind::Bytes:
                k.out.bytes(f, &member<uint8_t>(rec, f.off), f.room);
                break;
            case Kind::BytesPtr: {
                const uint8_t *b = member<uint8_t *>(rec, f.off);
                if (b) k.out.bytes(f, b, f.room);
                break;
            }
            case Kind::ParentRef:
            case Kind::GroupRef: {
                const void *target = member<void *>(rec, f.off);
                if (target == nullptr) break;
                // The address of phantomParent is a marker, not a record to refer to, so it is
                // tested before a number is loaded from the target.
                if (target == &phantomParent) {
                    k.out.word(f, "phantom");
                    break;
                }
                const RecType &tt =
                    f.kind == Kind::ParentRef ? recType<VirtualDev>() : recType<SnapshotGroup>();
                // Reads the target before it is known to be in the tree, so the pointer must lead
                // to a live record.
                auto r = std::to_chars(digits, digits + sizeof digits,
                                       loadNumber(tt.fields[size_t(tt.refKey)], target));
                k.out.number(f, digits, size_t(r.ptr - digits));
                // Checked after the walk, since the target may come later in the document.
                k.refs.push_back({target, f.kind == Kind::ParentRef, whereText(w) + "@" + f.name});
                break;
            }
            default:
                break;
        }
    }
    for (const Field &f : t.fields) {
        switch (f.kind) {
            case Kind::Sub: {
                const void *sub = member<void *>(rec, f.off);
                Where at{w, &f.name, -1};
                if (sub && !walkRec(k, *f.type, sub, f.element, &at, depth + 1, nullptr)) return false;
                break;
            }
            case Kind::Embed: {
                Where at{w, &f.name, -1};
                // Part of the record itself, so there is no null case and its element is written
                // even when its members hold defaults.
                if (!walkRec(k, *f.type, memberPtr(rec, f.off), f.element, &at, depth + 1, nullptr))
                    return false;
                break;
            }
            case Kind::List:
            case Kind::TextList:
                if (!walkList(k, f, rec, w, depth + 1)) return false;
                break;
            case Kind::Repository: {
                const void *repo = member<void *>(rec, f.off);
                if (repo == nullptr) break;
                Where at{w, &f.name, -1};
                if (depth + 2 > kMaxDepth) return k.fail(&at, "", "nested deeper than 32");
                k.out.open(f.element, depth + 1);
                // When repositoryIsListed holds, the number alone is written, as vid of the
                // enclosing element; otherwise the record itself is nested here.
                if (repositoryIsListed(t, rec, repo)) {
                    const Field &id = f.type->fields[size_t(f.type->refKey)];
                    auto r = std::to_chars(digits, digits + sizeof digits, loadNumber(id, repo));
                    k.out.number(kVidAttr, digits, size_t(r.ptr - digits));
                } else if (!walkRec(k, *f.type, repo, f.type->element, &at, depth + 2, nullptr)) {
                    return false;
                }
                k.out.close(f.element, depth + 1);
                break;
            }
            default:
                break;
        }
    }
    k.out.close(tag, depth);
    return true;
}

template <class E>
bool walkDocument(FileKind kind, const void *root, E &out, std::string *why) {
    Walk<E> k(out);
    const RecType &t = rootType(kind);
    Where top{nullptr, &t.element, -1};
    bool ok = walkRec(k, t, root, t.element, &top, 0, nullptr);
    // By now vdevs and groups hold the address of each record walked, so a target absent from them
    // has no element to refer to. The first such reference ends the loop.
    for (size_t i = 0; ok && i < k.refs.size(); ++i) {
        const WalkState::PendingRef &r = k.refs[i];
        bool known = r.parent ? k.vdevs.count(r.target) != 0 : k.groups.count(r.target) != 0;
        if (!known) {
            k.why = r.where + ": refers to a record that is not in the configuration";
            ok = false;
        }
    }
    if (!ok && why) *why = k.why;
    return ok;
}

}  // namespace

bool writeDocument(FileKind kind, const void *root, std::string *out, std::string *why) {
    // Replaces what out held; after a false return it may hold part of a document.
    out->clear();
    out->reserve(1 << 16);
    *out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    XmlEmitter xml(out);
    if (!walkDocument(kind, root, xml, why)) return false;
    if (out->size() > kMaxFileBytes) {
        if (why) *why = "the document would be larger than 64 MiB";
        return false;
    }
    return true;
}

// Appends one record as a single line. It is built in a local string first, so a failure leaves
// out unchanged.
bool writeRecordLine(const RecType &t, const void *rec, std::string *out, std::string *why) {
    std::string line;
    XmlEmitter xml(&line, true);
    Walk<XmlEmitter> k(xml);
    Where top{nullptr, &t.element, -1};
    // Below the root: no version attribute. References are not written in a line (nothing to resolve).
    bool ok = walkRec(k, t, rec, t.element, &top, 1, nullptr) && k.refs.empty();
    if (!ok) {
        // An empty reason means the walk passed but met a reference; a phantom parent records none
        // and is allowed.
        if (why) *why = k.why.empty() ? t.element + ": refers to another record" : k.why;
        return false;
    }
    line += '\n';
    *out += line;
    return true;
}

std::string dumpJson(FileKind kind, const void *root) {
    std::string out;
    JsonEmitter json(&out);
    std::string why;
    // Partial output is dropped and the reason is not passed on; callers see an empty string.
    if (!walkDocument(kind, root, json, &why)) return "";
    return out;
}

int writeDocumentFile(FileKind kind, const void *root, const char *fn, const char *path) {
    if (root == nullptr || path == nullptr) return -EINVAL;
    std::string bytes, why;
    // The file is replaced once the whole text has passed the checks, so a refused configuration
    // leaves it as it was.
    if (!writeDocument(kind, root, &bytes, &why)) {
        tlog_msg(0, "%s: %s: %s", fn, path, why.c_str());
        return -EINVAL;
    }
    return replaceFile(path, bytes.data(), bytes.size(), fn);
}

}  // namespace qlnxml
