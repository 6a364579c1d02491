// The differ and patcher on the canonical XML of the records.
#include "qlnxml_diff.h"

#include <cstdlib>
#include <cstring>
#include <libxml/tree.h>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bvntrace.h"
#include "qlnxml_model.h"
#include "qlnxml_text.h"

namespace {

using namespace qlnxml;

// Deeper trees of differences than the records' codec carries are refused.
constexpr int kMaxDiffDepth = 64;

// One attribute of an identity key, and whether its value is compared without regard to case, as
// fold does it.
struct Key {
    std::string attr;
    bool noCase;
};

// Element name -> the attributes of its identity key.
const std::unordered_map<std::string, std::vector<Key>> &keyTable() {
    // Built on the first call and only read afterwards; the language runs this initialiser once
    // even when several threads arrive together.
    static const std::unordered_map<std::string, std::vector<Key>> table = [] {
        std::unordered_map<std::string, std::vector<Key>> m;
        for (const RecType *t : allRecTypes()) {
            // When two record types share an element name, the first in allRecTypes order supplies
            // the key and later ones are skipped.
            if (!t->hasKey || m.count(t->element)) continue;
            std::vector<Key> keys;
            for (const Field &f : t->fields)
                if (f.flags & kKey) keys.push_back({f.name, (f.flags & kKeyNoCase) != 0});
            // The list can be empty; identities then treats the element as keyless.
            m[t->element] = keys;
        }
        return m;
    }();
    return table;
}

std::string name(const xmlNode *n) {
    return reinterpret_cast<const char *>(n->name);
}

std::vector<xmlNode *> elements(xmlNode *parent) {
    // A snapshot of the element children in document order. Text and other nodes are left out, so
    // an index into it is a place among elements only.
    std::vector<xmlNode *> out;
    for (xmlNode *c = parent->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) out.push_back(c);
    return out;
}

using Attrs = std::vector<std::pair<std::string, std::string>>;

// An attribute's value without a copy when it is one text node, as the parser leaves it.
const char *plainValue(const xmlAttr *a) {
    const xmlNode *c = a->children;
    // An attribute without children has an empty value. That differs from the null below, which
    // tells the caller to fetch the value through libxml2 instead.
    if (c == nullptr) return "";
    return c->type == XML_TEXT_NODE && c->next == nullptr ? reinterpret_cast<const char *>(c->content) : nullptr;
}

Attrs attrsOf(const xmlNode *n) {
    // Pairs keep the document's attribute order, which insertOf passes on so that a rebuilt
    // element gets its attributes in the same order.
    Attrs out;
    for (const xmlAttr *a = n->properties; a; a = a->next) {
        if (const char *v = plainValue(a)) {
            out.emplace_back(reinterpret_cast<const char *>(a->name), v);
            continue;
        }
        // The value is spread over several nodes or holds something other than text, so libxml2
        // assembles it in a buffer that must be released here.
        xmlChar *v = xmlNodeGetContent(reinterpret_cast<const xmlNode *>(a));
        out.emplace_back(reinterpret_cast<const char *>(a->name), v ? reinterpret_cast<const char *>(v) : "");
        xmlFree(v);
    }
    return out;
}

// Both elements carry the same attributes in the same order (the writer's order is fixed).
bool sameAttrs(const xmlNode *a, const xmlNode *b) {
    const xmlAttr *x = a->properties, *y = b->properties;
    for (; x && y; x = x->next, y = y->next) {
        const char *vx = plainValue(x), *vy = plainValue(y);
        // False only means "not shown equal by the quick walk". diffElem then compares by name,
        // and may still find no difference, for example when only the order differs.
        if (!vx || !vy || xmlStrEqual(x->name, y->name) == 0 || strcmp(vx, vy) != 0) return false;
    }
    return x == nullptr && y == nullptr;
}

// Answers whether the attribute exists; an empty value still gives true. *v is left alone when it
// does not.
bool attrOf(const xmlNode *n, const std::string &k, std::string *v) {
    if (const xmlAttr *a = xmlHasProp(n, reinterpret_cast<const xmlChar *>(k.c_str())))
        if (const char *plain = plainValue(a)) {
            *v = plain;
            return true;
        }
    xmlChar *p = xmlGetNoNsProp(n, reinterpret_cast<const xmlChar *>(k.c_str()));
    if (!p) return false;
    *v = reinterpret_cast<const char *>(p);
    xmlFree(p);
    return true;
}

std::string fold(std::string s) {
    // The cast matters: tolower on a negative char, as bytes above 127 can be, is undefined.
    for (char &c : s) c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

// The identity of each element among its siblings, and the signature that matches it.
struct Ident {
    // What a difference carries in attrs to name the element; findTarget compares these pairs in
    // this order.
    Attrs attrs;
    // Element name and identity in one string, so that diffElem can look a sibling up in a hash
    // map.
    std::string sig;
};

// The result runs parallel to kids. Keyless siblings A, A, B get the places A 0, A 1 and B 0,
// since each name has a counter of its own.
std::vector<Ident> identities(const std::vector<xmlNode *> &kids) {
    std::vector<Ident> out;
    std::map<std::string, int> nth;
    for (xmlNode *c : kids) {
        Ident id;
        std::string n = name(c);
        auto k = keyTable().find(n);
        bool keyed = k != keyTable().end() && !k->second.empty();
        if (keyed) {
            id.sig = n;
            for (const Key &key : k->second) {
                std::string v, attr = key.attr;
                if (!attrOf(c, attr, &v)) {
                    // A key value can stand under the attribute's name with ".hex" added. That
                    // name goes into the identity too, so the patcher looks for the same form.
                    attr += ".hex";
                    if (!attrOf(c, attr, &v)) {
                        // With neither form present the key is incomplete, and the element is
                        // named by its place like a keyless one.
                        keyed = false;
                        break;
                    }
                }
                id.attrs.emplace_back(attr, v);
                // The NUL keeps the parts apart: XML text cannot hold one, so no value can imitate
                // the start of the next attribute. The explicit length is needed because a plain
                // literal would end at the NUL.
                id.sig += std::string("\0", 1) + attr + "=" + (key.noCase ? fold(v) : v);
            }
        }
        if (!keyed) {
            // Only elements without a usable key advance the counter, so keyed siblings of the
            // same name do not shift these places.
            int i = nth[n]++;
            // Assignment also drops any key attributes gathered before the missing one was
            // noticed.
            id.attrs = {{XD_ATTR_NTH, std::to_string(i)}};
            id.sig = n + std::string("\0#", 2) + std::to_string(i);
        }
        out.push_back(std::move(id));
    }
    return out;
}

// --- Building differences -----------------------------------------------------------------------------

struct DNode {
    // 0 stands for "no difference" and stays inside the builder: emit and diffElem drop such
    // nodes.
    int32_t op = 0;
    std::string name;
    Attrs attrs, attrs2;
    std::vector<DNode> children;
};

// Turns a whole subtree into inserts. Only an element inserted beside existing siblings needs a
// place; nested ones are passed -1, and buildInsert appends them in list order.
DNode insertOf(xmlNode *n, int pos) {
    DNode d;
    d.op = XD_OP_INSERT;
    d.name = name(n);
    d.attrs = attrsOf(n);
    if (pos >= 0) d.attrs.emplace_back(XD_ATTR_POS, std::to_string(pos));
    for (xmlNode *c : elements(n)) d.children.push_back(insertOf(c, -1));
    return d;
}

// The difference that turns b into a (both the same element), or op 0 when none.
DNode diffElem(xmlNode *a, xmlNode *b, const Attrs &identity) {
    // Attributes are compared first, then children are matched by signature, and matched pairs go
    // through this function again. The identity comes from the caller, which knows the siblings.
    DNode d;
    d.name = name(a);
    d.attrs = identity;
    if (!sameAttrs(a, b)) {
        Attrs aa = attrsOf(a), ba = attrsOf(b);
        std::map<std::string, std::string> bm(ba.begin(), ba.end()), am(aa.begin(), aa.end());
        for (const auto &[k, v] : aa) {
            // An attribute that a has and b lacks, or has with another value, is sent with a's
            // value.
            auto it = bm.find(k);
            if (it == bm.end() || it->second != v) d.attrs2.emplace_back(k, v);
        }
        // The reverse direction finds what b has and a lacks; this must be sent as a removal,
        // since silence means "unchanged".
        for (const auto &[k, v] : ba)
            if (!am.count(k)) d.attrs2.emplace_back(k, XD_ATTR_REMOVED);
    }

    std::vector<xmlNode *> ak = elements(a), bk = elements(b);
    std::vector<Ident> ai = identities(ak), bi = identities(bk);
    std::unordered_map<std::string, size_t> bIndex;
    for (size_t j = 0; j < bk.size(); j++) bIndex.emplace(bi[j].sig, j);
    std::vector<bool> bKept(bk.size(), false);
    std::vector<DNode> changes, inserts;
    // Index in b of the last matched child. Matches must rise. With b = x, y, z and a = z, x, y, z
    // matches at 2, then x (0) and y (1) fall below it: they are deleted and inserted again at
    // places 1 and 2.
    long last = -1;
    for (size_t i = 0; i < ak.size(); i++) {
        auto it = bIndex.find(ai[i].sig);
        // A match that keeps the order is compared; one out of order goes and comes back in place.
        if (it != bIndex.end() && long(it->second) > last && !bKept[it->second]) {
            last = long(it->second);
            bKept[it->second] = true;
            // The identity is taken from b because the patch searches b's tree. A key that differs
            // only in case still matches, and its new spelling travels as a changed attribute.
            DNode c = diffElem(ak[i], bk[it->second], bi[it->second].attrs);
            if (c.op != 0) changes.push_back(std::move(c));
        } else {
            // The place is the index among a's children. Inserts are collected with rising places,
            // so when one is applied everything before it already stands.
            inserts.push_back(insertOf(ak[i], int(i)));
        }
    }
    std::vector<DNode> kids;
    // Whatever found no partner in order leaves b, including the old copy of a moved element.
    for (size_t j = 0; j < bk.size(); j++)
        if (!bKept[j]) {
            DNode del;
            del.op = XD_OP_DELETE;
            del.name = name(bk[j]);
            del.attrs = bi[j].attrs;
            kids.push_back(std::move(del));
        }
    for (DNode &c : changes) kids.push_back(std::move(c));
    for (DNode &c : inserts) kids.push_back(std::move(c));
    d.children = std::move(kids);
    // A modify can carry children as well, so changed attributes decide the code first; descend is
    // left for changes that lie only inside.
    d.op = !d.attrs2.empty() ? XD_OP_MODIFY : !d.children.empty() ? XD_OP_DESCEND : 0;
    return d;
}

// Uses malloc because diffEmptyCmd releases the texts with free. Null when out of memory.
char *dupText(const std::string &s) {
    char *p = static_cast<char *>(malloc(s.size() + 1));
    if (p) memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

bool fillAttrs(const Attrs &src, uint32_t *len, XMLAttr_diff **val) {
    *len = 0;
    *val = nullptr;
    if (src.empty()) return true;
    *val = static_cast<XMLAttr_diff *>(calloc(src.size(), sizeof(XMLAttr_diff)));
    // The zeroed array lets a failure halfway be cleaned up: entries not yet reached hold null,
    // which free accepts.
    if (!*val) return false;
    *len = uint32_t(src.size());
    for (size_t i = 0; i < src.size(); i++) {
        (*val)[i].attrName = dupText(src[i].first);
        (*val)[i].attrValue = dupText(src[i].second);
        if (!(*val)[i].attrName || !(*val)[i].attrValue) return false;
    }
    return true;
}

// Copies a difference into the malloc'ed wire form. On false, *out is partly filled but
// consistent, and diffEmptyCmd can release it.
bool toWire(const DNode &d, XMLNode_diff *out) {
    memset(out, 0, sizeof *out);
    out->op = d.op;
    out->nodeName = dupText(d.name);
    if (!out->nodeName || !fillAttrs(d.attrs, &out->attrs_len, &out->attrs_val) ||
        !fillAttrs(d.attrs2, &out->attrs2_len, &out->attrs2_val))
        return false;
    if (d.children.empty()) return true;
    out->children_val = static_cast<XMLNode_diff *>(calloc(d.children.size(), sizeof(XMLNode_diff)));
    if (!out->children_val) return false;
    // The length is set before the children are converted, so that cleanup after a failure reaches
    // those already done.
    out->children_len = uint32_t(d.children.size());
    for (size_t i = 0; i < d.children.size(); i++)
        if (!toWire(d.children[i], &out->children_val[i])) return false;
    return true;
}

// A record serialised and parsed back as a tree; null when it does not serialise. *size (when given)
// receives the length of the text.
xmlDoc *treeOf(FileKind kind, const void *rec, size_t *size = nullptr) {
    std::string bytes, why;
    if (rec == nullptr || !writeDocument(kind, rec, &bytes, &why)) {
        tlog_msg(0, "qlnxml: a %s record does not serialise for a difference: %s", fileKindName(kind), why.c_str());
        return nullptr;
    }
    if (size) *size = bytes.size();
    // The caller owns the tree and frees it with xmlFreeDoc. Null here means the text did not
    // parse.
    return parseXmlText(bytes.data(), bytes.size(), &why);
}

int emit(DNode d, XMLDiffList *list) {
    // The list is emptied before anything can fail, so a caller may release it whatever the
    // result.
    list->count = 0;
    list->nodes = nullptr;
    if (d.op == 0) return 0;
    list->nodes = static_cast<XMLNode_diff *>(calloc(1, sizeof(XMLNode_diff)));
    if (!list->nodes) return -1;
    // Counted before the conversion, because xdFreeDiffList below walks count entries and has to
    // reach the half-built node.
    list->count = 1;
    if (!toWire(d, list->nodes)) {
        xdFreeDiffList(list);
        return -1;
    }
    return 1;
}

// Shared by the diff and insert forms: a null b asks for an insert of the whole document, which is
// why the public diff forms turn a null b away themselves.
int diffDocs(FileKind kind, const void *a, const void *b, XMLDiffList *list) {
    if (list == nullptr) return -1;
    list->count = 0;
    list->nodes = nullptr;
    xmlDoc *da = treeOf(kind, a);
    xmlDoc *db = b ? treeOf(kind, b) : nullptr;
    int rc = -1;
    if (da && (db || !b)) {
        xmlNode *ra = xmlDocGetRootElement(da);
        // The root has no siblings and gets an empty identity; patchDoc requires exactly that.
        rc = emit(db ? diffElem(ra, xmlDocGetRootElement(db), {}) : insertOf(ra, -1), list);
    }
    // The list holds its own copies of all texts, so both trees can go.
    if (da) xmlFreeDoc(da);
    if (db) xmlFreeDoc(db);
    return rc;
}

// --- Applying a difference ----------------------------------------------------------------------------

bool validName(const char *s) {
    // xmlValidateName answers 0 for a valid name, and the 0 argument forbids blanks around it.
    // Names starting with '#' fail, so a pseudo-attribute cannot become a real one.
    return s && *s && xmlValidateName(reinterpret_cast<const xmlChar *>(s), 0) == 0;
}

// The patched tree is read as it stands, not as text: what the parser would refuse in its text is
// refused while it is built. Room counts the bytes its text could grow to, against the reader's limit.
struct Room {
    size_t left;
    bool take(size_t n) {
        // Compared before subtracting, as size_t would wrap round. Room is only ever taken:
        // removals and deletions give nothing back, so the count errs on the high side.
        if (n > left) return false;
        left -= n;
        return true;
    }
    // An attribute as text: blank, name, '=', quotes and the value, every byte escaped at worst.
    bool attr(const char *name, const char *value) {
        // Six bytes is the length of an escape such as &quot;. For name="d" this takes 4 + 4 + 6 =
        // 14 bytes, though the plain text needs fewer.
        size_t v = strlen(value);
        return xmlCanCarry(value, v) && take(strlen(name) + 4 + 6 * v);
    }
    // An element as text: its tags and a line end.
    bool element(const char *name) { return take(2 * strlen(name) + 6); }
};

const char *attrValue(const XMLNode_diff &d, const char *k) {
    for (uint32_t i = 0; i < d.attrs_len; i++)
        if (d.attrs_val[i].attrName && strcmp(d.attrs_val[i].attrName, k) == 0) return d.attrs_val[i].attrValue;
    return nullptr;
}

// The sibling a difference names, or null.
xmlNode *findTarget(const std::vector<xmlNode *> &kids, const std::vector<Ident> &ids, const XMLNode_diff &d) {
    // A child matches when its name, the number of identity attributes, and each name and value in
    // order agree. The first match wins.
    if (!d.nodeName) return nullptr;
    Attrs want;
    for (uint32_t i = 0; i < d.attrs_len; i++) {
        if (!d.attrs_val[i].attrName || !d.attrs_val[i].attrValue) return nullptr;
        want.emplace_back(d.attrs_val[i].attrName, d.attrs_val[i].attrValue);
    }
    for (size_t i = 0; i < kids.size(); i++) {
        if (name(kids[i]) != d.nodeName || ids[i].attrs.size() != want.size()) continue;
        bool same = true;
        auto k = keyTable().find(d.nodeName);
        for (size_t j = 0; j < want.size() && same; j++) {
            bool noCase = false;
            // The key table decides case for both forms of an attribute, plain and ".hex". The
            // place "#n" is no key attribute and is compared exactly.
            if (k != keyTable().end())
                for (const Key &key : k->second)
                    if (key.attr == want[j].first || key.attr + ".hex" == want[j].first) noCase = key.noCase;
            const auto &[hk, hv] = ids[i].attrs[j];
            same = hk == want[j].first && (noCase ? fold(hv) == fold(want[j].second) : hv == want[j].second);
        }
        if (same) return kids[i];
    }
    return nullptr;
}

xmlNode *buildInsert(const XMLNode_diff &d, int depth, Room &room) {
    // Nested nodes must be inserts as well. The depth limit also bounds the recursion, and the
    // space is charged before the node is created.
    if (depth > kMaxDiffDepth || d.op != XD_OP_INSERT || !validName(d.nodeName) || !room.element(d.nodeName))
        return nullptr;
    xmlNode *n = xmlNewNode(nullptr, reinterpret_cast<const xmlChar *>(d.nodeName));
    if (!n) return nullptr;
    for (uint32_t i = 0; i < d.attrs_len; i++) {
        const XMLAttr_diff &a = d.attrs_val[i];
        // The place is for applyInside; as an attribute its name would be refused just below.
        if (a.attrName && strcmp(a.attrName, XD_ATTR_POS) == 0) continue;
        // The duplicate check is needed because xmlNewProp appends without looking for an
        // attribute of the same name.
        if (!validName(a.attrName) || !a.attrValue || !room.attr(a.attrName, a.attrValue) ||
            xmlHasProp(n, reinterpret_cast<const xmlChar *>(a.attrName)) ||
            !xmlNewProp(n, reinterpret_cast<const xmlChar *>(a.attrName),
                        reinterpret_cast<const xmlChar *>(a.attrValue))) {
            xmlFreeNode(n);
            return nullptr;
        }
    }
    for (uint32_t i = 0; i < d.children_len; i++) {
        xmlNode *c = buildInsert(d.children_val[i], depth + 1, room);
        if (!c) {
            xmlFreeNode(n);
            return nullptr;
        }
        // From here n owns the child, so freeing n on a later failure frees the whole part built
        // so far.
        xmlAddChild(n, c);
    }
    return n;
}

bool applyAttrs(xmlNode *n, const XMLNode_diff &d, Room &room) {
    for (uint32_t i = 0; i < d.attrs2_len; i++) {
        const XMLAttr_diff &a = d.attrs2_val[i];
        if (!validName(a.attrName) || !a.attrValue) return false;
        auto *k = reinterpret_cast<const xmlChar *>(a.attrName);
        // Removing an attribute that is not there is an error: the difference was made against
        // another version.
        if (strcmp(a.attrValue, XD_ATTR_REMOVED) == 0) {
            xmlAttr *p = xmlHasProp(n, k);
            if (!p || xmlRemoveProp(p) != 0) return false;
        } else if (!room.attr(a.attrName, a.attrValue) ||
                   !xmlSetProp(n, k, reinterpret_cast<const xmlChar *>(a.attrValue))) {
            return false;
        }
    }
    return true;
}

// Declared ahead because applyAt and applyInside call each other, one level deeper each time
// round.
bool applyInside(xmlNode *parent, const XMLNode_diff &d, int depth, Room &room);

// Applies a modify or descend to an element that has been found.
bool applyAt(xmlNode *n, const XMLNode_diff &d, int depth, Room &room) {
    if (d.op == XD_OP_MODIFY) {
        if (!applyAttrs(n, d, room)) return false;
    } else if (d.op != XD_OP_DESCEND || d.attrs2_len != 0) {
        // Inserts, deletes and unknown codes end here, as does a descend that brings attribute
        // changes. This is how a delete of the root is refused.
        return false;
    }
    return applyInside(n, d, depth, room);
}

bool applyInside(xmlNode *parent, const XMLNode_diff &d, int depth, Room &room) {
    if (depth > kMaxDiffDepth) return false;
    std::vector<xmlNode *> kids = elements(parent);
    std::vector<Ident> ids = identities(kids);
    // Every target is found on the children as they were, before anything changes.
    std::vector<std::pair<xmlNode *, const XMLNode_diff *>> changes;
    std::vector<xmlNode *> deletes;
    std::vector<std::pair<long, const XMLNode_diff *>> inserts;
    for (uint32_t i = 0; i < d.children_len; i++) {
        const XMLNode_diff &c = d.children_val[i];
        if (c.op == XD_OP_INSERT) {
            const char *pos = attrValue(c, XD_ATTR_POS);
            char *end = nullptr;
            // The place must be present, be a number to its end, and not be negative: "3x" and
            // "-1" are refused.
            long p = pos ? strtol(pos, &end, 10) : -1;
            if (!pos || *end != '\0' || p < 0) return false;
            inserts.emplace_back(p, &c);
            continue;
        }
        xmlNode *t = findTarget(kids, ids, c);
        if (!t) return false;
        // A child already marked for deletion cannot be named again; a second delete would free
        // the same node twice.
        for (xmlNode *seen : deletes)
            if (seen == t) return false;
        if (c.op == XD_OP_DELETE) deletes.push_back(t);
        else changes.emplace_back(t, &c);
    }
    // Changes go first, while all the pointers found above are still valid. A failure leaves the
    // tree half changed, which is harmless because patchDoc works on a scratch tree and discards
    // it.
    for (auto &[t, c] : changes)
        if (!applyAt(t, *c, depth + 1, room)) return false;
    for (xmlNode *t : deletes) {
        // xmlFreeNode does not detach a node from its parent, so it is unlinked first.
        xmlUnlinkNode(t);
        xmlFreeNode(t);
    }
    // Inserts come last because their places count the final children. With x and y deleted from
    // x, y, z, inserting x at 1 and y at 2 gives z, x, y.
    for (auto &[p, c] : inserts) {
        xmlNode *n = buildInsert(*c, depth + 1, room);
        if (!n) return false;
        // Read again for each insert, since the previous one moved the places.
        std::vector<xmlNode *> now = elements(parent);
        // A place past the end would leave a gap. The new element has no parent yet and must be
        // freed by hand.
        if (size_t(p) > now.size()) {
            xmlFreeNode(n);
            return false;
        }
        if (size_t(p) == now.size()) xmlAddChild(parent, n);
        else xmlAddPrevSibling(now[size_t(p)], n);
    }
    return true;
}

// Applies the difference to the record's tree and reads the records of the result with the reader's
// checks; the new record, or null.
void *patchDoc(FileKind kind, const void *rec, const XMLNode_diff *d) {
    if (rec == nullptr || d == nullptr || d->nodeName == nullptr) return nullptr;
    bool ok = false;
    xmlDoc *doc = nullptr;
    if (d->op == XD_OP_INSERT) {
        // The whole document replaced: the old one is not needed, and only the new one counts.
        Room room{kMaxFileBytes};
        xmlNode *n = buildInsert(*d, 0, room);
        doc = n ? xmlNewDoc(reinterpret_cast<const xmlChar *>("1.0")) : nullptr;
        // A new document must have the root element of its kind. Otherwise n never joins doc and
        // is freed separately below.
        if (doc && name(n) == rootType(kind).element) {
            xmlDocSetRootElement(doc, n);
            ok = true;
        } else if (n) {
            xmlFreeNode(n);
        }
    } else {
        size_t size = 0;
        doc = treeOf(kind, rec, &size);
        if (!doc) return nullptr;
        // The text of the current record already uses part of the limit; only the remainder may be
        // added.
        Room room{size < kMaxFileBytes ? kMaxFileBytes - size : 0};
        xmlNode *root = xmlDocGetRootElement(doc);
        // Root identity is empty on the building side, so a root difference with identity
        // attributes is refused.
        if (name(root) == d->nodeName && d->attrs_len == 0) ok = applyAt(root, *d, 0, room);
    }
    void *out = nullptr;
    if (ok) {
        // Changes that fit the tree can still give a bad record; the reader decides, and its null
        // becomes the result.
        out = readDocumentTree(kind, doc, "xdPatchDiff", "difference");
    } else {
        tlog_msg(0, "qlnxml: a %s difference does not apply", fileKindName(kind));
    }
    if (doc) xmlFreeDoc(doc);
    return out;
}

// Moves the patched record into the caller's, whose old contents are freed.
template <class T>
int patchInto(FileKind kind, T *rec, const XMLNode_diff *d) {
    // The new record is complete before the caller's is touched, so every failure leaves *rec as
    // it was.
    auto *fresh = static_cast<T *>(patchDoc(kind, rec, d));
    if (!fresh) return -1;
    emptyRec(rootType(kind), rec);
    // A shallow move: the pointers inside now belong to *rec, so only the outer block of fresh is
    // freed.
    memcpy(static_cast<void *>(rec), fresh, sizeof(T));
    free(fresh);
    return 0;
}

}  // namespace

int xdDiffTessel(const Tessel *a, const Tessel *b, XMLDiffList *list) {
    // Without this test a null b would reach diffDocs and be taken for a request to insert the
    // whole document.
    return b ? diffDocs(FileKind::Tessel, a, b, list) : -1;
}
int xdInsertTessel(const Tessel *a, XMLDiffList *list) {
    return diffDocs(FileKind::Tessel, a, nullptr, list);
}
int xdDiffNASConfig(const NASConfig *a, const NASConfig *b, XMLDiffList *list) {
    return b ? diffDocs(FileKind::NASConfig, a, b, list) : -1;
}
int xdInsertNASConfig(const NASConfig *a, XMLDiffList *list) {
    return diffDocs(FileKind::NASConfig, a, nullptr, list);
}
int xdDiffWindowsClientList(const WindowsClientList *a, const WindowsClientList *b, XMLDiffList *list) {
    return b ? diffDocs(FileKind::WindowsClientList, a, b, list) : -1;
}
int xdInsertWindowsClientList(const WindowsClientList *a, XMLDiffList *list) {
    return diffDocs(FileKind::WindowsClientList, a, nullptr, list);
}
int diffDTessel(const DynamicInfo *a, const DynamicInfo *b, XMLDiffList *list) {
    return b ? diffDocs(FileKind::Dynamic, a, b, list) : -1;
}
int insertDTessel(const DynamicInfo *a, XMLDiffList *list) {
    return diffDocs(FileKind::Dynamic, a, nullptr, list);
}

int xdPatchDiffTessel(Tessel *tessel, const XMLNode_diff *node) {
    return patchInto(FileKind::Tessel, tessel, node);
}
int xdPatchDiffNASConfig(NASConfig *config, const XMLNode_diff *node) {
    return patchInto(FileKind::NASConfig, config, node);
}
int xdPatchDiffWindowsClientList(WindowsClientList *list, const XMLNode_diff *node) {
    return patchInto(FileKind::WindowsClientList, list, node);
}
int xdPatchDiffDTessel(DynamicInfo *info, const XMLNode_diff *node) {
    return patchInto(FileKind::Dynamic, info, node);
}

void diffEmptyCmd(XMLNode_diff *node) {
    if (node == nullptr) return;
    free(node->nodeName);
    for (auto [len, val] : {std::pair{node->attrs_len, node->attrs_val}, std::pair{node->attrs2_len, node->attrs2_val}}) {
        // The null test on val covers nodes whose array was never allocated; single null texts are
        // harmless to free.
        for (uint32_t i = 0; val && i < len; i++) {
            free(val[i].attrName);
            free(val[i].attrValue);
        }
        free(val);
    }
    for (uint32_t i = 0; node->children_val && i < node->children_len; i++) diffEmptyCmd(&node->children_val[i]);
    free(node->children_val);
    // Zeroed lengths and pointers make a second call on the same node do nothing.
    memset(node, 0, sizeof *node);
}

void xdFreeDiffList(XMLDiffList *list) {
    if (list == nullptr) return;
    for (uint32_t i = 0; list->nodes && i < list->count; i++) diffEmptyCmd(&list->nodes[i]);
    free(list->nodes);
    list->count = 0;
    list->nodes = nullptr;
}
