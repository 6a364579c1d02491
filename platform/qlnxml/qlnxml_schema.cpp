// The XML Schema of each file kind, made from the record tables; the committed *.xsd files are this
// text (a test keeps them in step).
#include <set>
#include <string>
#include <vector>

#include "qlnxml_internal.h"

namespace qlnxml {
namespace {

// Builds the XML Schema text of one file kind by walking the record tables from that kind's root
// type. schemaText() makes a fresh Schema, and its text() first collects the reachable record
// types, then writes the uniqueness rules, the root element, a complex type for each record and
// last the simple types. That order matters: writing attributes notes in rooms_, ints_ and bytes_
// which sized simple types are referred to, and simpleTypes() then defines those. The counter
// behind the xs:unique names is shared by the whole run as well.
const char *numberType(Kind k) {
    switch (k) {
        case Kind::I8:
            return "xs:byte";
        case Kind::U8:
            return "xs:unsignedByte";
        case Kind::I32:
            return "xs:int";
        case Kind::U32:
            return "xs:unsignedInt";
        case Kind::I64:
            return "xs:long";
        case Kind::U64:
            return "xs:unsignedLong";
        // attributes() asks only for the six integer kinds above; the default gives every other
        // kind a result too.
        default:
            return "xs:string";
    }
}

// One instance serves one text. A second call of text() would find the types already collected but
// go on numbering the xs:unique names where the first stopped, and so give a different text.
class Schema {
  public:
    explicit Schema(FileKind kind) : kind_(kind) {}

    std::string text() {
        const RecType &root = rootType(kind_);
        // Has to come first: the loops below and simpleTypes() go over types_, which is empty
        // until now.
        collect(root);
        std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        s += "<!-- " + description() + " Made from the configuration library's record tables. -->\n";
        s += "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">\n";
        // Gathered before the root element is written, because xs:unique stands inside xs:element
        // and the text decides whether that element closes itself.
        std::string keys;
        // A type with globalKey gets one rule on the root element whose selector .// finds its
        // elements at every depth, so its keys are unique in the whole file and not just within
        // one list.
        for (const RecType *t : types_)
            if (t->globalKey) keys += unique(t->element, ".//" + t->element, *t, 4);
        // Lists held directly by the root get their rule here; those further down get theirs from
        // element(), on the element that holds them.
        keys += uniques(root, 4);
        s += "  <xs:element name=\"" + root.element + "\" type=\"" + root.name + "\"";
        s += keys.empty() ? "/>\n" : ">\n" + keys + "  </xs:element>\n";
        for (const RecType *t : types_) s += complexType(*t, t == &root);
        // Must follow the complexType() calls, since they fill the sets this reads. Written
        // earlier, the schema would refer to sized types it never defines.
        s += simpleTypes();
        s += "</xs:schema>\n";
        return s;
    }

  private:
    std::string description() const {
        switch (kind_) {
            case FileKind::Tessel:
                return "The stored configuration \"brevan.conf\".";
            case FileKind::Dynamic:
                return "The dynamic configuration \"brevan.dat\": run-time state of a server's devices.";
            case FileKind::NASConfig:
                return "The NAS configuration \"nas.conf\".";
            // Leaves the switch for the return below it, so a value outside the cases also gets a
            // text.
            case FileKind::WindowsClientList:
                break;
        }
        return "The Windows client list \"nasuser.conf\".";
    }

    // Depth first, each type ahead of the types it holds, which fixes the order of the complex
    // types in the output. Types are told apart by address, and the check for seen ones also ends
    // the recursion when a type holds itself. If A holds B and C, and B holds C, the order is A,
    // B, C.
    void collect(const RecType &t) {
        for (const RecType *seen : types_)
            if (seen == &t) return;
        types_.push_back(&t);
        // These are the kinds children() writes through a record type of their own. A TextList is
        // described in place and references become plain attributes, so they add no type here.
        for (const Field &f : t.fields)
            if (f.type && (f.kind == Kind::Sub || f.kind == Kind::Embed || f.kind == Kind::List ||
                           f.kind == Kind::Repository))
                collect(*f.type);
    }

    // n must not be negative, since the cast would turn it into a huge size.
    static std::string pad(int n) { return std::string(size_t(n), ' '); }

    // The running number keeps names distinct, as XML Schema wants for identity constraints, even
    // when the same element is listed in several places. The third call for DynamicDiskSegment
    // gives u3.DynamicDiskSegment.
    std::string unique(const std::string &what, const std::string &selector, const RecType &entry,
                       int indent) {
        std::string s =
            pad(indent) + "<xs:unique name=\"u" + std::to_string(++uniqueCount_) + "." + what + "\">\n";
        s += pad(indent + 2) + "<xs:selector xpath=\"" + selector + "\"/>\n";
        // Several key fields form one combined key: two entries clash only when all of these
        // attributes are equal. xs:unique passes over an entry that lacks one of them.
        for (const Field &f : entry.fields)
            if (f.flags & kKey) s += pad(indent + 2) + "<xs:field xpath=\"@" + f.name + "\"/>\n";
        s += pad(indent) + "</xs:unique>\n";
        return s;
    }

    // Identity keys of the lists held by an element of type t.
    std::string uniques(const RecType &t, int indent) {
        std::string s;
        for (const Field &f : t.fields) {
            // Types with a global key already have their rule on the root element from text().
            if (f.kind != Kind::List || f.type->globalKey) continue;
            // xs:unique needs at least one xs:field, so a list whose entries have no key field
            // gets no rule.
            bool keyed = false;
            for (const Field &k : f.type->fields) keyed = keyed || (k.flags & kKey);
            if (!keyed) continue;
            // The path is relative to the holding element and must match the nesting children()
            // writes: a list with wrapper W and entry E gives W/E, one without a wrapper just E.
            std::string sel = (f.element.empty() ? "" : f.element + "/") + f.type->element;
            s += unique(f.type->element, sel, *f.type, indent);
        }
        return s;
    }

    // Names the type and notes its room in the same step, so that simpleTypes() defines it later.
    // A room of 36 gives text36, a room of 0 the unsized text.
    std::string textType(int room) {
        rooms_.insert(room);
        return room > 0 ? "text" + std::to_string(room) : "text";
    }

    // Covers the fields stored as attributes; the kinds that become child elements fall to the
    // default here and are written by children().
    std::string attributes(const RecType &t, int indent) {
        std::string s;
        for (const Field &f : t.fields) {
            std::string a = pad(indent) + "<xs:attribute name=\"" + f.name + "\" type=\"";
            switch (f.kind) {
                case Kind::Text:
                    s += a + textType(f.room) + "\"/>\n";
                    // The .hex twin holds a text that XML cannot carry. The value may come under
                    // either name, so neither is marked required. textType() has just noted the
                    // room, which makes simpleTypes() define the matching hex type too.
                    s += pad(indent) + "<xs:attribute name=\"" + f.name + ".hex\" type=\"hex" +
                         (f.room > 0 ? std::to_string(f.room) : "") + "\"/>\n";
                    break;
                case Kind::I8:
                case Kind::U8:
                case Kind::I32:
                case Kind::U32:
                case Kind::I64:
                case Kind::U64:
                    s += a + numberType(f.kind) + "\"" + ((f.flags & kRequired) ? " use=\"required\"" : "") +
                         "/>\n";
                    break;
                case Kind::IntArray:
                    // Here room is the number of items, and the set keeps it once however many
                    // fields share it; a room of 4 gives ints4.
                    ints_.insert(f.room);
                    s += a + "ints" + std::to_string(f.room) + "\"/>\n";
                    break;
                case Kind::Bytes:
                case Kind::BytesPtr:
                    bytes_.insert(f.room);
                    s += a + "bytes" + std::to_string(f.room) + "\"/>\n";
                    break;
                case Kind::ParentRef:
                    // The type named parent is defined in simpleTypes() only when a collected
                    // record has a field of this kind.
                    s += a + "parent\"/>\n";
                    break;
                case Kind::GroupRef:
                    s += a + "xs:int\"/>\n";
                    break;
                default:
                    break;
            }
        }
        return s;
    }

    // The uniqueness rules of the lists inside type go on this element, so they hold per element:
    // two parents may each have an entry with the same key.
    std::string element(const std::string &name, const RecType &type, const char *occurs, int indent) {
        std::string u = uniques(type, indent + 2);
        std::string s =
            pad(indent) + "<xs:element name=\"" + name + "\" type=\"" + type.name + "\" " + occurs;
        if (u.empty()) return s + "/>\n";
        return s + ">\n" + u + pad(indent) + "</xs:element>\n";
    }

    // The elements land in an xs:sequence, so the order of the fields in the record table is the
    // order a valid file must keep.
    std::string children(const RecType &t, int indent) {
        std::string s;
        for (const Field &f : t.fields) {
            switch (f.kind) {
                case Kind::Sub:
                case Kind::Embed:
                    s += element(f.element, *f.type, "minOccurs=\"0\"", indent);
                    break;
                case Kind::List:
                    // Without a wrapper name the entries stand directly among the other children.
                    if (f.element.empty()) {
                        s += element(f.type->element, *f.type, "minOccurs=\"0\" maxOccurs=\"unbounded\"",
                                     indent);
                        break;
                    }
                    s += pad(indent) + "<xs:element name=\"" + f.element + "\" minOccurs=\"0\">\n";
                    s += pad(indent + 2) + "<xs:complexType>\n" + pad(indent + 4) + "<xs:sequence>\n";
                    // element() adds only the rules for lists inside the entry. The rule for this
                    // list stands on the element holding the wrapper, with the wrapper in its
                    // path.
                    s += element(f.type->element, *f.type, "minOccurs=\"0\" maxOccurs=\"unbounded\"",
                                 indent + 6);
                    s += pad(indent + 4) + "</xs:sequence>\n" + pad(indent + 2) + "</xs:complexType>\n";
                    s += pad(indent) + "</xs:element>\n";
                    break;
                case Kind::TextList:
                    s += pad(indent) + "<xs:element name=\"" + f.entry +
                         "\" minOccurs=\"0\" maxOccurs=\"unbounded\">\n";
                    s += pad(indent + 2) + "<xs:complexType>\n";
                    // Names the unsized types directly, without textType(); simpleTypes()
                    // therefore defines them whether or not a field asked for them.
                    s += pad(indent + 4) + "<xs:attribute name=\"" + f.entryAttr + "\" type=\"text\"/>\n";
                    s += pad(indent + 4) + "<xs:attribute name=\"" + f.entryAttr + ".hex\" type=\"hex\"/>\n";
                    s += pad(indent + 2) + "</xs:complexType>\n" + pad(indent) + "</xs:element>\n";
                    break;
                case Kind::Repository:
                    s += pad(indent) + "<xs:element name=\"" + f.element + "\" minOccurs=\"0\">\n";
                    s += pad(indent + 2) + "<xs:complexType>\n" + pad(indent + 4) + "<xs:sequence>\n";
                    // The wrapper holds at most one record, as maxOccurs is left at its default of
                    // 1, and carries a vid attribute beside it.
                    s += element(f.type->element, *f.type, "minOccurs=\"0\"", indent + 6);
                    s += pad(indent + 4) + "</xs:sequence>\n";
                    s += pad(indent + 4) + "<xs:attribute name=\"vid\" type=\"xs:int\"/>\n";
                    s += pad(indent + 2) + "</xs:complexType>\n" + pad(indent) + "</xs:element>\n";
                    break;
                default:
                    break;
            }
        }
        return s;
    }

    // Children come before attributes because XML Schema wants the sequence first within a complex
    // type. Only the root type gets the version attribute.
    std::string complexType(const RecType &t, bool root) {
        std::string s = "  <xs:complexType name=\"" + t.name + "\">\n";
        std::string kids = children(t, 6);
        if (!kids.empty()) s += "    <xs:sequence>\n" + kids + "    </xs:sequence>\n";
        if (root) s += "    <xs:attribute name=\"version\" type=\"version\"/>\n";
        s += attributes(t, 4);
        return s + "  </xs:complexType>\n";
    }

    std::string simpleTypes() {
        std::string s;
        s += "  <xs:simpleType name=\"version\">\n    <xs:restriction base=\"xs:positiveInteger\">\n"
             "      <xs:maxInclusive value=\"" +
             std::to_string(kFormatVersion) +
             "\"/>\n"
             "    </xs:restriction>\n  </xs:simpleType>\n";
        // Room 0 stands for the unsized text and hex types, which TextList entries use without
        // noting them.
        rooms_.insert(0);
        for (int room : rooms_) {
            std::string n = room > 0 ? std::to_string(room) : "";
            s += "  <xs:simpleType name=\"text" + n + "\">\n    <xs:restriction base=\"xs:string\">\n";
            // For xs:string the length counts characters, for xs:hexBinary bytes. Room 36 thus
            // allows 36 characters in text36 and 36 bytes, written as 72 digits, in hex36. The
            // unsized hex type is held to half of kMaxAttrBytes because each byte takes two
            // digits.
            s += "      <xs:maxLength value=\"" + std::to_string(room > 0 ? room : int(kMaxAttrBytes)) +
                 "\"/>\n";
            s += "    </xs:restriction>\n  </xs:simpleType>\n";
            s += "  <xs:simpleType name=\"hex" + n + "\">\n    <xs:restriction base=\"xs:hexBinary\">\n";
            s += "      <xs:minLength value=\"1\"/>\n";
            s += "      <xs:maxLength value=\"" + std::to_string(room > 0 ? room : int(kMaxAttrBytes / 2)) +
                 "\"/>\n";
            s += "    </xs:restriction>\n  </xs:simpleType>\n";
        }
        for (int n : ints_) {
            // The list type is nested in a restriction because the length facet then counts its
            // items: ints4 takes exactly four integers.
            s += "  <xs:simpleType name=\"ints" + std::to_string(n) + "\">\n    <xs:restriction>\n";
            s += "      <xs:simpleType>\n        <xs:list itemType=\"xs:int\"/>\n      </xs:simpleType>\n";
            s += "      <xs:length value=\"" + std::to_string(n) +
                 "\"/>\n    </xs:restriction>\n  </xs:simpleType>\n";
        }
        for (int n : bytes_) {
            s += "  <xs:simpleType name=\"bytes" + std::to_string(n) +
                 "\">\n    <xs:restriction base=\"xs:hexBinary\">\n";
            // Counts bytes, so bytes8 takes exactly 16 hex digits.
            s += "      <xs:length value=\"" + std::to_string(n) +
                 "\"/>\n    </xs:restriction>\n  </xs:simpleType>\n";
        }
        bool parent = false;
        for (const RecType *t : types_)
            for (const Field &f : t->fields) parent = parent || f.kind == Kind::ParentRef;
        if (parent) {
            // The union lets the attribute hold either an integer or the word phantom.
            s += "  <xs:simpleType name=\"parent\">\n    <xs:union memberTypes=\"xs:int\">\n"
                 "      <xs:simpleType>\n        <xs:restriction base=\"xs:string\">\n"
                 "          <xs:enumeration value=\"phantom\"/>\n        </xs:restriction>\n"
                 "      </xs:simpleType>\n    </xs:union>\n  </xs:simpleType>\n";
        }
        return s;
    }

    FileKind kind_;
    std::vector<const RecType *> types_;
    // Ordered sets, so each size is defined once and in rising order, and the text does not depend
    // on which field asked first.
    std::set<int> rooms_, ints_, bytes_;
    int uniqueCount_ = 0;
};

}  // namespace

std::string schemaText(FileKind kind) {
    return Schema(kind).text();
}

}  // namespace qlnxml
