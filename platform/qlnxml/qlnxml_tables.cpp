// The member tables of every record. The order of a table is the order of attributes and child
// elements in a written file.
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "qlnxml_model.h"

// Defined at global scope, outside the qlnxml namespace below, so other code names it without a
// qualifier. It is one object that lives as long as the program, so its address stays the same for
// the whole run and can be compared against.
VirtualDev phantomParent{};

namespace qlnxml {
namespace {

// Gives offsetOf a real, constructed object to measure. Each T gets its own instance, built on the
// first call and kept until the program ends. It is const and serves only for address arithmetic,
// so no data is ever read from or written to a record through it.
template <class T>
const T &probe() {
    // The braces matter: a const object of a plain struct with no constructor of its own must have
    // an initializer, or the template would not compile for such a record.
    static const T p{};
    return p;
}

// Turns a pointer to member into a byte offset by applying it to the probe object and subtracting
// the object's own address. A member that starts 8 bytes into the record gives 8. The offsetof
// macro would need the member's name written out, and the builder only receives a pointer to
// member. M may also be an array type or a pointer type, so every builder method below shares this
// one function.
template <class T, class M>
size_t offsetOf(M T::*pm) {
    const T &p = probe<T>();
    // Both addresses are cast to char pointers first so that the subtraction counts bytes. The
    // offset is relative to the start of T, so it may be applied only to the address of a T and
    // not to a record that contains one.
    return size_t(reinterpret_cast<const char *>(&(p.*pm)) - reinterpret_cast<const char *>(&p));
}

// Picks the Kind from the member's declared type at compile time, so a table line never states the
// width itself. If a member changes from int to int64_t in the struct, its field moves from
// Kind::I32 to Kind::I64 on the next build. The match is exact: a bool, a short or an enum member
// is not converted to a near type but stops the build.
template <class M>
constexpr Kind numKind() {
    if constexpr (std::is_same_v<M, int8_t>)
        return Kind::I8;
    else if constexpr (std::is_same_v<M, uint8_t>)
        return Kind::U8;
    else if constexpr (std::is_same_v<M, int>)
        return Kind::I32;
    else if constexpr (std::is_same_v<M, uint32_t>)
        return Kind::U32;
    else if constexpr (std::is_same_v<M, int64_t>)
        return Kind::I64;
    else {
        // The condition depends on M and stands in the last constexpr branch, so it is checked
        // only for types that matched none of the branches above. With plain if statements it
        // would be checked for int8_t too and would fail for each of the smaller types.
        static_assert(std::is_same_v<M, uint64_t>, "not a number member");
        return Kind::U64;
    }
}

// Builds the table of one record type.
template <class T>
class Table {
  public:
    // Takes two names because they can differ. The name identifies the record in messages, while
    // the element is the tag that sub, embed and list fall back on when the parent gives none. For
    // DIVirtualDev these are "DIVirtualDev" and "VirtualDev". The record size is taken from T, so
    // it follows the struct without upkeep.
    Table(const char *name, const char *element) {
        t_.name = name;
        t_.element = element;
        t_.size = sizeof(T);
    }

    // Adds one number attribute. The defaults sit behind the flags, so a field with a default but
    // no flags has to spell out the zero, as in num("group_num", pm, 0, -1). The default travels
    // as int64_t whatever the member's width, so it must be a value that the member itself can
    // hold.
    template <class M>
    Table &num(const char *name, M T::*pm, unsigned flags = 0, int64_t dflt = 0) {
        Field f = base(name, numKind<M>(), offsetOf(pm), flags);
        f.dflt = dflt;
        return add(f);
    }
    // Adds a char pointer member as an attribute; the offset is that of the pointer, not of the
    // characters. Note the argument order: room comes before flags here, while num takes flags
    // straight after the member. A flag passed as the third argument would be stored as room,
    // which is why flagged texts without a room are written as text(name, pm, 0, kRequired).
    Table &text(const char *name, char *T::*pm, int room = 0, unsigned flags = 0) {
        Field f = base(name, Kind::Text, offsetOf(pm), flags);
        f.room = room;
        return add(f);
    }
    // The array length is deduced from the member's type, so a table line cannot disagree with the
    // struct: a member declared int[3] gives a room of 3. The offset is that of the first number,
    // since the array lies inside the record.
    template <size_t N>
    Table &ints(const char *name, int (T::*pm)[N]) {
        Field f = base(name, Kind::IntArray, offsetOf(pm), 0);
        f.room = int(N);
        return add(f);
    }
    // Works as ints does, for bytes stored inside the record. The length comes from the
    // declaration, so resizing the member in the struct is enough to change the table.
    template <size_t N>
    Table &bytes(const char *name, uint8_t (T::*pm)[N]) {
        Field f = base(name, Kind::Bytes, offsetOf(pm), 0);
        f.room = int(N);
        return add(f);
    }
    // A pointer carries no length, so the caller has to state it in n, and nothing here can check
    // it against the real buffer. VirtualDev passes 16 for tapeKey. If the size of the buffer
    // behind the pointer changes, this argument must change with it.
    Table &bytesPtr(const char *name, uint8_t *T::*pm, int n) {
        Field f = base(name, Kind::BytesPtr, offsetOf(pm), 0);
        f.room = n;
        return add(f);
    }
    // Adds a child record held through a pointer. S is deduced from the member, and asking for
    // recType<S>() here builds the child's table while the parent's is still being built. It
    // follows that record types must not form a circle through sub, embed, list or repository: a
    // type that reached itself would enter the initialization of its own static again, which C++
    // does not allow.
    template <class S>
    Table &sub(const char *name, S *T::*pm, const char *element = nullptr) {
        Field f = base(name, Kind::Sub, offsetOf(pm), 0);
        // Keeping the address is valid because recType returns a reference to a function-local
        // static, which outlives both the builder and the finished table.
        f.type = &recType<S>();
        // The explicit element is needed when one record holds two members of the same type.
        // Without it both would take the type's own tag, and name() would abort on the second.
        f.element = element ? element : f.type->element;
        return add(f);
    }
    // Differs from sub in what the offset means. The child lies inside the parent, so the offset
    // leads directly to the child record, with no pointer to follow and no null case. Code that
    // walks fields must therefore tell Kind::Embed from Kind::Sub.
    template <class S>
    Table &embed(const char *name, S T::*pm, const char *element = nullptr) {
        Field f = base(name, Kind::Embed, offsetOf(pm), 0);
        f.type = &recType<S>();
        f.element = element ? element : f.type->element;
        return add(f);
    }
    // Describes a counted array of record pointers with one field that holds two offsets: off for
    // the array pointer and countOff for its int count. The count is therefore not a field of its
    // own and gets no attribute name. Each record in the array needs a table, since recType<S>()
    // is called here just as in sub.
    template <class S>
    Table &list(const char *name, int T::*count, S **T::*arr, int step, const char *container = nullptr) {
        Field f = base(name, Kind::List, offsetOf(arr), 0);
        f.countOff = offsetOf(count);
        f.type = &recType<S>();
        // The meaning of room depends on the kind. For ints and bytes it is the exact array
        // length, but here it holds the step the caller chose for this list, which says nothing
        // about how many entries there are.
        f.room = step;
        // With no container the element stays empty, and done() uses that to choose the name: the
        // container's tag if there is one, otherwise the tag of the item type.
        f.element = container ? container : "";
        return add(f);
    }
    // Like list, but the array holds char pointers instead of records. There is no record type to
    // supply names, so the caller gives both the tag of an entry and the attribute that holds its
    // text, and the field's type is left unset. SANClient passes "InitiatorWwpn" and "wwpn", so
    // each string belongs in the wwpn attribute of an InitiatorWwpn element.
    Table &textList(const char *name, int T::*count, char **T::*arr, int step, const char *entry,
                    const char *attr) {
        Field f = base(name, Kind::TextList, offsetOf(arr), 0);
        f.countOff = offsetOf(count);
        f.room = step;
        f.entry = entry;
        f.entryAttr = attr;
        return add(f);
    }
    // Sets only a kind and an offset and never asks for the table of VirtualDev. That is what lets
    // VirtualDev point to another VirtualDev: done() files the reference under the attributes, so
    // the parent is named and not nested, and no circle of table building arises.
    Table &parentRef(const char *name, VirtualDev *T::*pm) {
        return add(base(name, Kind::ParentRef, offsetOf(pm), 0));
    }
    // The same idea for a SnapshotGroup: the device refers to its group by an attribute, while the
    // group record itself belongs in a list elsewhere.
    Table &groupRef(const char *name, SnapshotGroup *T::*pm) {
        return add(base(name, Kind::GroupRef, offsetOf(pm), 0));
    }
    // A VirtualDev held by pointer, as with sub, but under its own kind so that it can be handled
    // apart from ordinary children. The element has no default here; the caller must name the tag.
    Table &repository(const char *name, VirtualDev *T::*pm, const char *element) {
        Field f = base(name, Kind::Repository, offsetOf(pm), 0);
        f.type = &recType<VirtualDev>();
        f.element = element;
        return add(f);
    }
    // For a pointer that exists only in memory. The field still takes a place in the table, but
    // done() enters it in neither name map, so no attribute or element can be matched to it.
    Table &runtime(const char *name, VirtualDev *T::*pm) {
        return add(base(name, Kind::Runtime, offsetOf(pm), 0));
    }
    // The identity is unique in the whole document; references name the record by the field.
    Table &globalKey() {
        // Setting this is not enough to give a record an identity. The fields that form it are
        // still marked one by one with kKey, and hasKey comes from those flags in done().
        t_.globalKey = true;
        return *this;
    }
    // Stores the position of the named field, not its name, so it must be called after that field
    // has been added. In SnapshotGroup the call refKey("index") finds the second field and stores
    // 1. A name that matches no field leaves the position as it was and gives no message, so a
    // renamed field needs its refKey call changed too.
    Table &refKey(const char *name) {
        for (size_t i = 0; i < t_.fields.size(); ++i)
            if (t_.fields[i].name == name) t_.refKey = int(i);
        return *this;
    }

    // Finishes the table and must be the last call in the chain, because only the fields present
    // now receive attribute prefixes and map entries. It returns a copy of t_, which the caller
    // keeps in a static while the builder disappears. The maps hold positions in the fields vector
    // and not pointers, so they stay correct in the copy.
    RecType done() {
        for (size_t i = 0; i < t_.fields.size(); ++i) {
            Field &f = t_.fields[i];
            // A single flagged field is enough to set this. Several may be flagged in one record:
            // PhysicalDev marks its guid and four address numbers.
            if (f.flags & kKey) t_.hasKey = true;
            // In a text list the text sits in an attribute of the entry element, so the prefix has
            // to be built from that attribute's name and not from the name of the list.
            const std::string &attr = f.kind == Kind::TextList ? f.entryAttr : f.name;
            // The opening part of an attribute is prepared once per table, so that it need not be
            // assembled again for each value. A field named id gets a space, id, an equals sign
            // and the opening quote; the value and the closing quote are still to be added. It is
            // built for every field, including child elements where the name is not an attribute.
            f.xmlAttr = " " + attr + "=\"";
            // The second form has .hex after the name, such as name.hex for name. Only the plain
            // name goes into the attrs map below, so a lookup of the .hex form has to remove the
            // suffix first.
            f.xmlHexAttr = " " + attr + ".hex=\"";
            // Sorts each field into one of two maps. Attributes and child elements have separate
            // maps, so one record may use the same word for an attribute and for a child without a
            // clash.
            switch (f.kind) {
                case Kind::Sub:
                case Kind::Embed:
                case Kind::Repository:
                    name(t_.children, f.element, i);
                    break;
                // A list without a container is known by the tag of its items, so a record can
                // have at most one such list per item tag. A second one would claim the same key
                // and abort; giving it a container avoids that.
                case Kind::List:
                    name(t_.children, f.element.empty() ? f.type->element : f.element, i);
                    break;
                // The children of a text list are its entries, so the entry tag is registered. The
                // field's own name, initiatorWwpns in SANClient, appears in neither map.
                case Kind::TextList:
                    name(t_.children, f.entry, i);
                    break;
                case Kind::Runtime:
                    break;
                // Numbers, texts, integer arrays, byte fields and both kinds of reference end up
                // here. A newly added Kind also lands here until it gets a case of its own, and so
                // would be treated as an attribute.
                default:
                    name(t_.attrs, f.name, i);
                    break;
            }
        }
        return t_;
    }

  private:
    // Fills in the four values shared by all kinds. What it does not set keeps the defaults of
    // Field, and each builder method then adds what its kind needs, such as type, room or
    // countOff.
    static Field base(const char *name, Kind kind, size_t off, unsigned flags) {
        Field f;
        f.name = name;
        f.kind = kind;
        f.off = off;
        f.flags = flags;
        return f;
    }
    // Each call appends, so the order of the chain is the order of the fields, and a field's
    // position is the number stored in the name maps and in refKey. Inserting a field in the
    // middle shifts the later positions, which is harmless as long as no code outside the tables
    // relies on a fixed number.
    Table &add(const Field &f) {
        t_.fields.push_back(f);
        return *this;
    }
    // Two members answering to one name would make files ambiguous: a table error, found at start.
    void name(NameMap &map, const std::string &n, size_t i) {
        // emplace leaves an existing entry alone and reports false, so the first member keeps the
        // name. The check cannot be delayed until a file is read: by then one of the two members
        // would already be unreachable by name.
        if (!map.emplace(n, int(i)).second) {
            fprintf(stderr, "qlnxml: %s has two members named %s\n", t_.name.c_str(), n.c_str());
            abort();
        }
    }
    // The table under construction. It belongs to the builder, so nobody may keep a pointer into
    // it; only the copy returned by done() lasts.
    RecType t_;
};

// Values for the room argument of text. 36 is the length of a GUID in its hyphenated text form, 32
// hex digits and 4 hyphens, so it leaves out the terminating zero. Each constant serves several
// tables: kBarcode is used by TapeProperties, LibraryProperties and DITLEStatus, so changing it
// changes all three at once.
constexpr int kGuid = 36;
constexpr int kBarcode = 12;
constexpr int kIscsiName = 223;
constexpr int kToken = 32;

}  // namespace

// Sets the pattern for all the record types below. The table is built by one chained expression
// into a function-local static, so it is built on the first call, only once even when threads race
// for it, and each later call returns the same object. Other tables can therefore hold its
// address. Here the name is both required and the key, and the 0 before its flags fills the room
// argument.
template <>
const RecType &recType<InfoItem>() {
    static const RecType t = Table<InfoItem>("InfoItem", "InfoItem")
                                 .text("name", &InfoItem::name, 0, kRequired | kKey)
                                 .text("value", &InfoItem::value)
                                 .done();
    return t;
}

// A record with nothing but a list. Its attrs map stays empty, and itemCount is reachable only
// through the countOff of the list field, not under a name of its own.
template <>
const RecType &recType<TesselInfo>() {
    static const RecType t = Table<TesselInfo>("TesselInfo", "TesselInfo")
                                 .list("items", &TesselInfo::itemCount, &TesselInfo::items, 32)
                                 .done();
    return t;
}

// All numbers, and none of them is a key. group_num is the one field whose default is not 0: the
// -1 is the fourth argument, so the 0 in front of it must stay, or -1 would be taken as flags.
template <>
const RecType &recType<DeviceAlias>() {
    static const RecType t = Table<DeviceAlias>("DeviceAlias", "DeviceAlias")
                                 .num("host", &DeviceAlias::host)
                                 .num("channel", &DeviceAlias::channel)
                                 .num("id", &DeviceAlias::id)
                                 .num("lun", &DeviceAlias::lun)
                                 .num("group_num", &DeviceAlias::group_num, 0, -1)
                                 .num("passive", &DeviceAlias::passive)
                                 .num("aliasWord1", &DeviceAlias::aliasWord1)
                                 .num("aliasWord2", &DeviceAlias::aliasWord2)
                                 .num("aliasWord3", &DeviceAlias::aliasWord3)
                                 .done();
    return t;
}

template <>
const RecType &recType<SCSIAliasing>() {
    static const RecType t = Table<SCSIAliasing>("SCSIAliasing", "SCSIAliasing")
                                 .list("aliases", &SCSIAliasing::aliasCount, &SCSIAliasing::aliases, 64)
                                 .done();
    return t;
}

template <>
const RecType &recType<ConfigVolume>() {
    static const RecType t = Table<ConfigVolume>("ConfigVolume", "ConfigVolume")
                                 .num("volumeWord1", &ConfigVolume::volumeWord1)
                                 .num("volumeWord2", &ConfigVolume::volumeWord2)
                                 .num("volumeWord3", &ConfigVolume::volumeWord3)
                                 .done();
    return t;
}

// A flat record of texts and numbers. Five of the texts hold GUIDs and share the kGuid room; the
// others state no room. No field is marked kKey or kRequired, so even the segment's own guid does
// not act as an identity here.
template <>
const RecType &recType<DynamicDiskSegment>() {
    using S = DynamicDiskSegment;
    static const RecType t = Table<S>("DynamicDiskSegment", "DynamicDiskSegment")
                                 .text("guid", &S::guid, kGuid)
                                 .num("type", &S::type)
                                 .num("firstSector", &S::firstSector)
                                 .num("lastSector", &S::lastSector)
                                 .text("owner", &S::owner)
                                 .num("dataSet", &S::dataSet)
                                 .num("seqNo", &S::seqNo)
                                 .num("isLast", &S::isLast)
                                 .num("timestamp", &S::timestamp)
                                 .num("timestamp2", &S::timestamp2)
                                 .num("isDeleted", &S::isDeleted)
                                 .text("peerGuid", &S::peerGuid, kGuid)
                                 .text("groupName", &S::groupName)
                                 .text("bmrName", &S::bmrName)
                                 .text("bmrHost", &S::bmrHost)
                                 .text("name", &S::name)
                                 .text("cacheGuid", &S::cacheGuid, kGuid)
                                 .text("snapshotGuid", &S::snapshotGuid, kGuid)
                                 .text("emberfieldGuid", &S::emberfieldGuid, kGuid)
                                 .text("replicaHost", &S::replicaHost)
                                 .text("replicaTarget", &S::replicaTarget)
                                 .text("nasText", &S::nasText)
                                 .num("fsType", &S::fsType)
                                 .num("nasValue", &S::nasValue)
                                 .num("emberfieldSize", &S::emberfieldSize)
                                 .num("umapValue", &S::umapValue)
                                 .num("sectorWord", &S::sectorWord)
                                 .done();
    return t;
}

template <>
const RecType &recType<StripeMember>() {
    static const RecType t = Table<StripeMember>("StripeMember", "StripeMember")
                                 .text("name", &StripeMember::name)
                                 .num("value", &StripeMember::value)
                                 .num("flag", &StripeMember::flag)
                                 .done();
    return t;
}

// The numbers id1 and id2 are ordinary attributes despite their names. Neither has kKey, so done()
// does not mark the record as keyed.
template <>
const RecType &recType<StripeSet>() {
    static const RecType t = Table<StripeSet>("StripeSet", "StripeSet")
                                 .num("id1", &StripeSet::id1)
                                 .num("id2", &StripeSet::id2)
                                 .num("major", &StripeSet::major)
                                 .num("minor", &StripeSet::minor)
                                 .list("members", &StripeSet::memberCount, &StripeSet::members, 64)
                                 .done();
    return t;
}

// The identity consists of five fields: guid, adapter, channel, id and lun. Only guid is also
// required. DIPhysicalDev marks the same five with the same flags, so a change to the identity of
// a device should be made in both tables. The lists segments, aliases and infoItems have no
// container, so their item types must keep different tags, which must also differ from those of
// configVolume and stripeSet.
template <>
const RecType &recType<PhysicalDev>() {
    using P = PhysicalDev;
    static const RecType t = Table<P>("PhysicalDev", "PhysicalDev")
                                 .text("name", &P::name)
                                 .text("deviceType", &P::deviceType)
                                 .text("serialNumber", &P::serialNumber)
                                 .text("guid", &P::guid, kGuid, kRequired | kKey)
                                 .text("qsid", &P::qsid, kGuid)
                                 .text("deviceKey", &P::deviceKey, kGuid)
                                 .text("WorldWideID", &P::WorldWideID)
                                 .num("category", &P::category)
                                 .num("isNew", &P::isNew)
                                 .text("owner", &P::owner)
                                 .text("deviceName", &P::deviceName)
                                 .num("qsidRelianceEnabled", &P::qsidRelianceEnabled)
                                 .sub("configVolume", &P::configVolume)
                                 .num("pdevWord1", &P::pdevWord1)
                                 .text("logicalVolume", &P::logicalVolume, kToken)
                                 .list("segments", &P::segmentCount, &P::segments, 64)
                                 .sub("stripeSet", &P::stripeSet)
                                 .num("adapter", &P::adapter, kKey)
                                 .num("channel", &P::channel, kKey)
                                 .num("id", &P::id, kKey)
                                 .num("lun", &P::lun, kKey)
                                 .list("aliases", &P::aliasCount, &P::aliases, 64)
                                 .num("firstSector", &P::firstSector)
                                 .num("lastSector", &P::lastSector)
                                 .num("sectorSize", &P::sectorSize)
                                 .text("inquiry", &P::inquiry)
                                 .text("carriedText", &P::carriedText)
                                 .num("carriedWord1", &P::carriedWord1)
                                 .num("inUnifiedList", &P::inUnifiedList)
                                 .num("pdevWord2", &P::pdevWord2)
                                 .num("pdevWord3", &P::pdevWord3)
                                 .num("pdevWord4", &P::pdevWord4)
                                 .list("infoItems", &P::infoItemCount, &P::infoItems, 32)
                                 .num("carriedWord2", &P::carriedWord2)
                                 .num("queueDepth", &P::queueDepth)
                                 .num("connectionType", &P::connectionType)
                                 .num("controllerType", &P::controllerType)
                                 .num("qsidUsable", &P::qsidUsable)
                                 .text("storageId", &P::storageId, kToken)
                                 .text("controllerData", &P::controllerData)
                                 .text("checksum", &P::checksum, kToken)
                                 .num("partitionRead", &P::partitionRead)
                                 .done();
    return t;
}

// Shows how positions and maps relate. The fields are numbered built 0, devices 1, keptWord1 2 and
// keptWord2 3. The attrs map then holds 0, 2 and 3, and the children map holds 1 under the tag of
// the item type.
template <>
const RecType &recType<PhysicalDevSection>() {
    using S = PhysicalDevSection;
    static const RecType t = Table<S>("PhysicalDevSection", "PhysicalDevSection")
                                 .num("built", &S::built)
                                 .list("devices", &S::devCount, &S::devices, 64)
                                 .num("keptWord1", &S::keptWord1)
                                 .num("keptWord2", &S::keptWord2)
                                 .done();
    return t;
}

template <>
const RecType &recType<BindingEntry>() {
    static const RecType t = Table<BindingEntry>("BindingEntry", "BindingEntry")
                                 .num("targetId", &BindingEntry::targetId)
                                 .text("wwpn", &BindingEntry::wwpn)
                                 .done();
    return t;
}

// A wrapper around one list. The record gives the list an element of its own in the parent, which
// can then hold it through sub and leave the pointer null when there are no bindings.
template <>
const RecType &recType<PersistentBinding>() {
    using B = PersistentBinding;
    static const RecType t =
        Table<B>("PersistentBinding", "PersistentBinding").list("entries", &B::count, &B::entries, 64).done();
    return t;
}

template <>
const RecType &recType<AliasWWPN>() {
    static const RecType t = Table<AliasWWPN>("AliasWWPN", "AliasWWPN")
                                 .text("wwpn", &AliasWWPN::wwpn)
                                 .text("loopAddress", &AliasWWPN::loopAddress)
                                 .done();
    return t;
}

template <>
const RecType &recType<AliasWWPNList>() {
    using L = AliasWWPNList;
    static const RecType t =
        Table<L>("AliasWWPNList", "AliasWWPNList").list("entries", &L::count, &L::entries, 64).done();
    return t;
}

// The number is required and is the key, while DIPhysicalAdapter has it as a key that may be
// missing. The two alias lists are given explicit tags, since members of one type would otherwise
// both claim that type's tag and abort the build of the table.
template <>
const RecType &recType<PhysicalAdapter>() {
    using A = PhysicalAdapter;
    static const RecType t =
        Table<A>("PhysicalAdapter", "PhysicalAdapter")
            .num("number", &A::number, kRequired | kKey)
            .num("status", &A::status)
            .text("info", &A::info)
            .text("wwpn", &A::wwpn)
            .num("adapterWord1", &A::adapterWord1)
            .num("adapterWord2", &A::adapterWord2)
            .num("adapterWord3", &A::adapterWord3)
            .text("module", &A::module)
            .num("mode", &A::mode)
            .text("standbyWwpn", &A::standbyWwpn)
            .text("passWwpn", &A::passWwpn)
            .sub("persistentBinding", &A::persistentBinding)
            .num("bindingFlag", &A::bindingFlag)
            .sub("AliasWWPNList", &A::AliasWWPNList, "AliasWWPNList")
            .sub("StandbyAliasWWPNList", &A::StandbyAliasWWPNList, "StandbyAliasWWPNList")
            .num("maxAliasCount", &A::maxAliasCount)
            .text("alpa", &A::alpa)
            .done();
    return t;
}

// Mixes the two ways of holding children: adapters is an array of pointers with its own count,
// while devSection is part of the record itself and so is present whenever the resource is.
template <>
const RecType &recType<PhysicalResource>() {
    using R = PhysicalResource;
    static const RecType t = Table<R>("PhysicalResource", "PhysicalResource")
                                 .list("adapters", &R::adapterCount, &R::adapters, 16)
                                 .embed("devSection", &R::devSection)
                                 .done();
    return t;
}

// Here number is a plain attribute without kKey, unlike in PhysicalAdapter, so entries of this
// type have no identity by which they could be matched.
template <>
const RecType &recType<AdapterWWPN>() {
    static const RecType t = Table<AdapterWWPN>("AdapterWWPN", "AdapterWWPN")
                                 .num("number", &AdapterWWPN::number)
                                 .text("wwpn", &AdapterWWPN::wwpn)
                                 .num("mode", &AdapterWWPN::mode)
                                 .text("standbyWwpn", &AdapterWWPN::standbyWwpn)
                                 .text("passWwpn", &AdapterWWPN::passWwpn)
                                 .done();
    return t;
}

template <>
const RecType &recType<AdapterWWPNList>() {
    using L = AdapterWWPNList;
    static const RecType t =
        Table<L>("AdapterWWPNList", "AdapterWWPNList").list("entries", &L::count, &L::entries, 8).done();
    return t;
}

template <>
const RecType &recType<SANResources>() {
    static const RecType t = Table<SANResources>("SANResources", "SANResources")
                                 .num("sectionWord1", &SANResources::sectionWord1)
                                 .num("sectionWord2", &SANResources::sectionWord2)
                                 .num("sectionWord3", &SANResources::sectionWord3)
                                 .num("sectionWord4", &SANResources::sectionWord4)
                                 .done();
    return t;
}

template <>
const RecType &recType<ReplicationTuning>() {
    using R = ReplicationTuning;
    static const RecType t = Table<R>("ReplicationTuning", "ReplicationTuning")
                                 .num("microscan", &R::microscan)
                                 .num("cmdsOut", &R::cmdsOut)
                                 .num("windowSize", &R::windowSize)
                                 .num("linkLatency", &R::linkLatency)
                                 .text("linkSpeed", &R::linkSpeed)
                                 .num("linkUsage", &R::linkUsage)
                                 .num("windowUnit", &R::windowUnit)
                                 .done();
    return t;
}

template <>
const RecType &recType<FailoverAddress>() {
    static const RecType t = Table<FailoverAddress>("FailoverAddress", "FailoverAddress")
                                 .text("address", &FailoverAddress::address)
                                 .text("monitorAddress", &FailoverAddress::monitorAddress)
                                 .num("type", &FailoverAddress::type)
                                 .done();
    return t;
}

template <>
const RecType &recType<FailoverServer>() {
    using F = FailoverServer;
    static const RecType t = Table<F>("FailoverServer", "FailoverServer")
                                 .text("name", &F::name)
                                 .num("enabled", &F::enabled)
                                 .num("heartbeatInterval", &F::heartbeatInterval)
                                 .num("autoRecoveryDelay", &F::autoRecoveryDelay)
                                 .num("failAnyFlag", &F::failAnyFlag)
                                 .list("addresses", &F::addressCount, &F::addresses, 64)
                                 .done();
    return t;
}

// The vid is stored as a bare number. Unlike a parentRef field it gives no link to a VirtualDev,
// so nothing in the table makes sure that such a device exists. The same holds for the vid fields
// in the other records below.
template <>
const RecType &recType<CacheResource>() {
    static const RecType t = Table<CacheResource>("CacheResource", "CacheResource")
                                 .num("vid", &CacheResource::vid)
                                 .num("flag", &CacheResource::flag)
                                 .text("peerGuid", &CacheResource::peerGuid, kGuid)
                                 .text("groupName", &CacheResource::groupName)
                                 .done();
    return t;
}

// Both size and interval have their unit in a separate attribute. The table treats the pairs as
// independent numbers, so code that changes a value has to look after its unit as well.
template <>
const RecType &recType<EmberfieldResource>() {
    using E = EmberfieldResource;
    static const RecType t = Table<E>("EmberfieldResource", "EmberfieldResource")
                                 .num("vid", &E::vid)
                                 .num("size", &E::size)
                                 .num("sizeUnit", &E::sizeUnit)
                                 .num("suspended", &E::suspended)
                                 .num("policyParam3", &E::policyParam3)
                                 .num("policyParam4", &E::policyParam4)
                                 .num("interval", &E::interval)
                                 .num("intervalUnit", &E::intervalUnit)
                                 .text("peerGuid", &E::peerGuid, kGuid)
                                 .done();
    return t;
}

template <>
const RecType &recType<SnapshotResource>() {
    using S = SnapshotResource;
    static const RecType t = Table<S>("SnapshotResource", "SnapshotResource")
                                 .num("vid", &S::vid)
                                 .num("policyFlag", &S::policyFlag)
                                 .num("policyValue", &S::policyValue)
                                 .num("policyWord", &S::policyWord)
                                 .num("policyOption", &S::policyOption)
                                 .text("peerGuid", &S::peerGuid, kGuid)
                                 .done();
    return t;
}

template <>
const RecType &recType<Stillglass>() {
    static const RecType t = Table<Stillglass>("Stillglass", "Stillglass")
                                 .num("vdev", &Stillglass::vdev)
                                 .num("stillpoint", &Stillglass::stillpoint)
                                 .text("peerGuid", &Stillglass::peerGuid, kGuid)
                                 .done();
    return t;
}

template <>
const RecType &recType<Replica>() {
    static const RecType t = Table<Replica>("Replica", "Replica")
                                 .num("replicaWord0", &Replica::replicaWord0)
                                 .num("replicaWord1", &Replica::replicaWord1)
                                 .text("hostName", &Replica::hostName)
                                 .text("replicaText", &Replica::replicaText)
                                 .text("replicaTarget", &Replica::replicaTarget)
                                 .num("replicaWord6", &Replica::replicaWord6)
                                 .num("replicaId", &Replica::replicaId)
                                 .num("watermarkLevel", &Replica::watermarkLevel)
                                 .num("retryDelay", &Replica::retryDelay)
                                 .num("compression", &Replica::compression)
                                 .num("encryption", &Replica::encryption)
                                 .done();
    return t;
}

// Shares the names hostName and replicaTarget with Replica. That is no clash, since names have to
// be unique only within one table.
template <>
const RecType &recType<ReplicaInfo>() {
    static const RecType t = Table<ReplicaInfo>("ReplicaInfo", "ReplicaInfo")
                                 .text("hostName", &ReplicaInfo::hostName)
                                 .text("infoText", &ReplicaInfo::infoText)
                                 .num("infoWord", &ReplicaInfo::infoWord)
                                 .text("replicaTarget", &ReplicaInfo::replicaTarget)
                                 .done();
    return t;
}

template <>
const RecType &recType<NASFileSystem>() {
    static const RecType t = Table<NASFileSystem>("NASFileSystem", "NASFileSystem")
                                 .num("fsType", &NASFileSystem::fsType)
                                 .text("nasText", &NASFileSystem::nasText)
                                 .num("nasValue", &NASFileSystem::nasValue)
                                 .done();
    return t;
}

// The barcode is limited by the same constant as the first and last barcode of LibraryProperties,
// so the three stay comparable in length.
template <>
const RecType &recType<TapeProperties>() {
    using P = TapeProperties;
    static const RecType t = Table<P>("TapeProperties", "TapeProperties")
                                 .num("mediaTypeCode", &P::mediaTypeCode)
                                 .text("mediaType", &P::mediaType)
                                 .text("barcode", &P::barcode, kBarcode)
                                 .num("tapeOnDemand", &P::tapeOnDemand)
                                 .num("maxCapacityMB", &P::maxCapacityMB)
                                 .num("incrementMB", &P::incrementMB)
                                 .num("initialAllocMB", &P::initialAllocMB)
                                 .num("compression", &P::compression)
                                 .num("writeProtected", &P::writeProtected)
                                 .num("autoArchiveValid", &P::autoArchiveValid)
                                 .num("autoArchiveHighBit", &P::autoArchiveHighBit)
                                 .num("autoArchiveCode", &P::autoArchiveCode)
                                 .num("deletionDelay", &P::deletionDelay)
                                 .done();
    return t;
}

template <>
const RecType &recType<TapeLocation>() {
    static const RecType t =
        Table<TapeLocation>("TapeLocation", "TapeLocation").num("vid", &TapeLocation::vid).done();
    return t;
}

template <>
const RecType &recType<TapeCachingPolicy>() {
    using P = TapeCachingPolicy;
    static const RecType t = Table<P>("TapeCachingPolicy", "TapeCachingPolicy")
                                 .num("triggerOrAnd", &P::triggerOrAnd)
                                 .num("policyFlag1", &P::policyFlag1)
                                 .num("policyFlag2", &P::policyFlag2)
                                 .num("policyFlag3", &P::policyFlag3)
                                 .num("ageDays", &P::ageDays)
                                 .num("runTime", &P::runTime)
                                 .num("dayOfWeek", &P::dayOfWeek)
                                 .num("retentionPeriod", &P::retentionPeriod)
                                 .num("reclaimFlag1", &P::reclaimFlag1)
                                 .num("reclaimFlag2", &P::reclaimFlag2)
                                 .done();
    return t;
}

// exportKey is an array inside the record, so bytes takes its length from the struct. Compare
// tapeKey in VirtualDev, which is a pointer and needs its length written out.
template <>
const RecType &recType<LibraryProperties>() {
    using L = LibraryProperties;
    static const RecType t = Table<L>("LibraryProperties", "LibraryProperties")
                                 .num("slotCount", &L::slotCount)
                                 .text("firstBarcode", &L::firstBarcode, kBarcode)
                                 .text("lastBarcode", &L::lastBarcode, kBarcode)
                                 .num("exportRequired", &L::exportRequired)
                                 .num("deletionDelay", &L::deletionDelay)
                                 .text("exportKeyName", &L::exportKeyName)
                                 .bytes("exportKey", &L::exportKey)
                                 .num("localScsiId", &L::localScsiId)
                                 .num("localLun", &L::localLun)
                                 .num("reservedForLocalUse", &L::reservedForLocalUse)
                                 .num("autoArchivePolicy", &L::autoArchivePolicy)
                                 .sub("tapeCachingPolicy", &L::tapeCachingPolicy)
                                 .done();
    return t;
}

template <>
const RecType &recType<DriveProperties>() {
    using D = DriveProperties;
    static const RecType t = Table<D>("DriveProperties", "DriveProperties")
                                 .num("localScsiId", &D::localScsiId)
                                 .num("localLun", &D::localLun)
                                 .num("reservedForLocalUse", &D::reservedForLocalUse)
                                 .done();
    return t;
}

// A list can hold only records that have a table, so a single number gets a record with one field.
// ISCSITargetID and SnapshotGroupMember have the same shape.
template <>
const RecType &recType<VDevClient>() {
    static const RecType t = Table<VDevClient>("VDevClient", "VDevClient").num("id", &VDevClient::id).done();
    return t;
}

template <>
const RecType &recType<PDevSection>() {
    static const RecType t = Table<PDevSection>("PDevSection", "PDevSection")
                                 .text("guid", &PDevSection::guid, kGuid)
                                 .num("firstSector", &PDevSection::firstSector)
                                 .num("lastSector", &PDevSection::lastSector)
                                 .num("seqNo", &PDevSection::seqNo)
                                 .num("isLast", &PDevSection::isLast)
                                 .num("timestamp", &PDevSection::timestamp)
                                 .done();
    return t;
}

template <>
const RecType &recType<UmapSegment>() {
    static const RecType t = Table<UmapSegment>("UmapSegment", "UmapSegment")
                                 .text("guid", &UmapSegment::guid, kGuid)
                                 .num("firstSector", &UmapSegment::firstSector)
                                 .num("lastSector", &UmapSegment::lastSector)
                                 .num("mapWord1", &UmapSegment::mapWord1)
                                 .num("mapWord2", &UmapSegment::mapWord2)
                                 .num("timestamp", &UmapSegment::timestamp)
                                 .num("sectorWord", &UmapSegment::sectorWord)
                                 .done();
    return t;
}

// Uses both a pointer child and a list. umapSegment may be null, and its tag and that of the
// sections must differ, because both are entered in the same children map.
template <>
const RecType &recType<LocalDataSet>() {
    using L = LocalDataSet;
    static const RecType t = Table<L>("LocalDataSet", "LocalDataSet")
                                 .num("kind", &L::kind)
                                 .num("dataSet", &L::dataSet)
                                 .sub("umapSegment", &L::umapSegment)
                                 .list("sections", &L::sectionCount, &L::sections, 64)
                                 .done();
    return t;
}

template <>
const RecType &recType<SnapshotGroupMember>() {
    static const RecType t = Table<SnapshotGroupMember>("SnapshotGroupMember", "SnapshotGroupMember")
                                 .num("vid", &SnapshotGroupMember::vid)
                                 .done();
    return t;
}

// The index is the key and, through refKey, also the field by which a groupRef names the group. It
// is the second field, so refKey becomes 1. Unlike VirtualDev, this table does not call globalKey.
// The name is neither required nor part of the identity.
template <>
const RecType &recType<SnapshotGroup>() {
    using G = SnapshotGroup;
    static const RecType t = Table<G>("SnapshotGroup", "SnapshotGroup")
                                 .text("name", &G::name)
                                 .num("index", &G::index, kKey)
                                 .num("type", &G::type)
                                 .num("groupCacheEnabled", &G::groupCacheEnabled)
                                 .num("groupFlag", &G::groupFlag)
                                 .sub("groupCache", &G::groupCache)
                                 .list("members", &G::memberCount, &G::members, 8)
                                 .refKey("index")
                                 .done();
    return t;
}

// The id has three roles: it is required, it is the key, and as refKey it is what a parent
// reference carries. It is the first field, so refKey becomes 0. This is the only table that calls
// globalKey, so two devices may not share an id even when they stand in different lists. The type
// is required too but is not part of the identity.
template <>
const RecType &recType<VirtualDev>() {
    using V = VirtualDev;
    // The parent must stay a parentRef. Declared with sub, it would ask for the VirtualDev table
    // while this static is still being initialized. The group is likewise a reference, so several
    // devices can name one group without each holding a copy. The children added through sub have
    // no explicit tags, so their types must all have different ones.
    static const RecType t = Table<V>("VirtualDev", "VirtualDev")
                                 .num("id", &V::id, kRequired | kKey)
                                 .text("name", &V::name)
                                 .text("owner", &V::owner)
                                 .text("guid", &V::guid, kGuid)
                                 .num("type", &V::type, kRequired)
                                 .num("reservedFlag1", &V::reservedFlag1)
                                 .num("reservedFlag2", &V::reservedFlag2)
                                 .num("firstSector", &V::firstSector)
                                 .num("lastSector", &V::lastSector)
                                 .num("blockSize", &V::blockSize)
                                 .text("inquiryString", &V::inquiryString)
                                 .list("dataSets", &V::dataSetCount, &V::dataSets, 2)
                                 .list("clients", &V::clientCount, &V::clients, 32)
                                 .num("snapshotEnabled", &V::snapshotEnabled)
                                 .sub("snapshotResource", &V::snapshotResource)
                                 .num("cacheEnabled", &V::cacheEnabled)
                                 .sub("cacheResource", &V::cacheResource)
                                 .num("emberfieldEnabled", &V::emberfieldEnabled)
                                 .sub("emberfieldResource", &V::emberfieldResource)
                                 .groupRef("snapshotGroup", &V::snapshotGroup)
                                 .num("charDevEnabled", &V::charDevEnabled)
                                 .text("charDevName", &V::charDevName)
                                 .num("replicationEnabled", &V::replicationEnabled)
                                 .sub("replica", &V::replica)
                                 .sub("replicaInfo", &V::replicaInfo)
                                 .sub("stillglass", &V::stillglass)
                                 .text("sedSource", &V::sedSource)
                                 .num("skipLoad", &V::skipLoad)
                                 .sub("tapeProperties", &V::tapeProperties)
                                 .sub("tapeLocation", &V::tapeLocation)
                                 .parentRef("parent", &V::parent)
                                 .sub("libraryProperties", &V::libraryProperties)
                                 .sub("driveProperties", &V::driveProperties)
                                 .num("tapeCaching", &V::tapeCaching)
                                 .bytesPtr("tapeKey", &V::tapeKey, 16)
                                 .text("tapeKeyName", &V::tapeKeyName)
                                 .sub("nasFileSystem", &V::nasFileSystem)
                                 .text("bmrName", &V::bmrName)
                                 .text("bmrHost", &V::bmrHost)
                                 .num("umapValue", &V::umapValue)
                                 .num("linkVid", &V::linkVid)
                                 .num("isSubdrive", &V::isSubdrive)
                                 .globalKey()
                                 .refKey("id")
                                 .done();
    return t;
}

template <>
const RecType &recType<ResourceAssignment>() {
    static const RecType t = Table<ResourceAssignment>("ResourceAssignment", "ResourceAssignment")
                                 .num("vid", &ResourceAssignment::vid)
                                 .num("access", &ResourceAssignment::access)
                                 .done();
    return t;
}

template <>
const RecType &recType<ResourceGroup>() {
    using G = ResourceGroup;
    static const RecType t = Table<G>("ResourceGroup", "ResourceGroup")
                                 .list("assignments", &G::assignmentCount, &G::assignments, 64)
                                 .done();
    return t;
}

template <>
const RecType &recType<FCDev>() {
    static const RecType t = Table<FCDev>("FCDev", "FCDev")
                                 .num("vid", &FCDev::vid)
                                 .num("access", &FCDev::access)
                                 .num("lun", &FCDev::lun)
                                 .text("initiatorWwpn", &FCDev::initiatorWwpn)
                                 .text("targetWwpn", &FCDev::targetWwpn)
                                 .done();
    return t;
}

template <>
const RecType &recType<FCDeviceInfo>() {
    static const RecType t = Table<FCDeviceInfo>("FCDeviceInfo", "FCDeviceInfo")
                                 .list("devs", &FCDeviceInfo::devCount, &FCDeviceInfo::devs, 64)
                                 .done();
    return t;
}

template <>
const RecType &recType<ISCSIInitiator>() {
    static const RecType t = Table<ISCSIInitiator>("ISCSIInitiator", "ISCSIInitiator")
                                 .text("name", &ISCSIInitiator::name, kIscsiName)
                                 .done();
    return t;
}

// The text users has the same room as an initiator name, although it is stored as a single text.
// The initiators themselves form a separate list of records.
template <>
const RecType &recType<ISCSIProperties>() {
    using P = ISCSIProperties;
    static const RecType t = Table<P>("ISCSIProperties", "ISCSIProperties")
                                 .text("users", &P::users, kIscsiName)
                                 .num("initiatorType", &P::initiatorType)
                                 .num("initiatorOption", &P::initiatorOption)
                                 .list("initiators", &P::initiatorCount, &P::initiators, 64)
                                 .done();
    return t;
}

template <>
const RecType &recType<ISCSITargetID>() {
    static const RecType t =
        Table<ISCSITargetID>("ISCSITargetID", "ISCSITargetID").num("id", &ISCSITargetID::id).done();
    return t;
}

template <>
const RecType &recType<ISCSITargetIDList>() {
    using L = ISCSITargetIDList;
    static const RecType t =
        Table<L>("ISCSITargetIDList", "ISCSITargetIDList").list("ids", &L::count, &L::ids, 64).done();
    return t;
}

template <>
const RecType &recType<SANClientConnection>() {
    using C = SANClientConnection;
    static const RecType t = Table<C>("SANClientConnection", "SANClientConnection")
                                 .num("connWord1", &C::connWord1)
                                 .num("connWord2", &C::connWord2)
                                 .num("connWord3", &C::connWord3)
                                 .num("connByte", &C::connByte)
                                 .text("hostName", &C::hostName)
                                 .done();
    return t;
}

// The id is the key, while the name is only required. DISANClient does it the other way round and
// is keyed by name, so records of the two types cannot be matched by key alone. fcOptions takes
// its length from the struct, and initiatorWwpns is the one text list: each string belongs to an
// InitiatorWwpn child and its wwpn attribute.
template <>
const RecType &recType<SANClient>() {
    using C = SANClient;
    static const RecType t = Table<C>("SANClient", "SANClient")
                                 .text("name", &C::name, 0, kRequired)
                                 .num("id", &C::id, kRequired | kKey)
                                 .text("ipAddress", &C::ipAddress)
                                 .list("connections", &C::connectionCount, &C::connections, 64)
                                 .num("fcClient", &C::fcClient)
                                 .num("authMode", &C::authMode)
                                 .ints("fcOptions", &C::fcOptions)
                                 .textList("initiatorWwpns", &C::initiatorWwpnCount, &C::initiatorWwpns, 64,
                                           "InitiatorWwpn", "wwpn")
                                 .num("vsaEnabled", &C::vsaEnabled)
                                 .num("fcOption3", &C::fcOption3)
                                 .list("resourceGroups", &C::resourceGroupCount, &C::resourceGroups, 64)
                                 .list("fcDeviceInfo", &C::fcDeviceInfoCount, &C::fcDeviceInfo, 64)
                                 .sub("ISCSIProperties", &C::ISCSIProperties)
                                 .sub("targetIDList", &C::targetIDList)
                                 .done();
    return t;
}

template <>
const RecType &recType<ISCSIVirtualDevice>() {
    static const RecType t = Table<ISCSIVirtualDevice>("ISCSIVirtualDevice", "ISCSIVirtualDevice")
                                 .num("vid", &ISCSIVirtualDevice::vid)
                                 .num("lun", &ISCSIVirtualDevice::lun)
                                 .done();
    return t;
}

// The id is a key but is not marked required, and the name has no flag. Both name and fullName use
// the room set for iSCSI names.
template <>
const RecType &recType<ISCSITarget>() {
    using T = ISCSITarget;
    static const RecType t = Table<T>("ISCSITarget", "ISCSITarget")
                                 .num("id", &T::id, kKey)
                                 .text("name", &T::name, kIscsiName)
                                 .text("fullName", &T::fullName, kIscsiName)
                                 .text("ipAddress", &T::ipAddress)
                                 .num("access", &T::access)
                                 .list("devices", &T::deviceCount, &T::devices, 64)
                                 .done();
    return t;
}

template <>
const RecType &recType<ISCSITargetList>() {
    using L = ISCSITargetList;
    static const RecType t =
        Table<L>("ISCSITargetList", "ISCSITargetList").list("targets", &L::count, &L::targets, 64).done();
    return t;
}

// The root record of the FileKind::Tessel file. Its table reaches the others through its children,
// so the first call here builds a whole tree of tables before it returns. That includes
// VirtualDev, which the repository field asks for by type.
template <>
const RecType &recType<Tessel>() {
    using T = Tessel;
    // Nine lists carry a container tag, from SystemResources to BMRDevs. The container keeps lists
    // with the same item type apart, since only its tag enters the children map. A further device
    // list needs a container of its own. lastVDevLookup takes a position in the table but gets no
    // name. The two failover members also have tags of their own, so that the primary and the
    // secondary server cannot be confused.
    static const RecType t =
        Table<T>("Tessel", "Tessel")
            .text("name", &T::name, 0, kRequired)
            .text("ipAddress", &T::ipAddress)
            .text("timestamp", &T::timestamp)
            .num("port", &T::port)
            .num("updateCount", &T::updateCount)
            .num("instanceNumber", &T::instanceNumber)
            .text("inquiryString", &T::inquiryString)
            .num("propMember1", &T::propMember1)
            .num("propMember2", &T::propMember2)
            .num("propWord1", &T::propWord1)
            .num("propWord2", &T::propWord2)
            .num("propWord3", &T::propWord3)
            .num("propWord4", &T::propWord4)
            .num("propWord5", &T::propWord5)
            .num("propWord6", &T::propWord6)
            .num("propByte1", &T::propByte1)
            .num("propByte2", &T::propByte2)
            .num("propWord7", &T::propWord7)
            .num("iscsiEnabled", &T::iscsiEnabled)
            .num("iscsiPort", &T::iscsiPort)
            .num("propWord8", &T::propWord8)
            .sub("replicationTuning", &T::replicationTuning)
            .num("mirrorSyncCmdsOut", &T::mirrorSyncCmdsOut)
            .num("mirrorSyncBlockSize", &T::mirrorSyncBlockSize)
            .num("oemVendor", &T::oemVendor)
            .num("nasEnabled", &T::nasEnabled)
            .num("fcEnabled", &T::fcEnabled)
            .num("vtlEnabled", &T::vtlEnabled)
            .num("hostedBackupEnabled", &T::hostedBackupEnabled)
            .num("vtlLocalUse", &T::vtlLocalUse)
            .num("coreDebugLevel", &T::coreDebugLevel)
            .num("fcDebugLevel", &T::fcDebugLevel)
            .num("tleDebugLevel", &T::tleDebugLevel)
            .num("snmpTrapLevel", &T::snmpTrapLevel)
            .num("nextVirtualDevId", &T::nextVirtualDevId)
            .num("nextClientId", &T::nextClientId)
            .num("nextSnapshotId", &T::nextSnapshotId)
            .num("nextSnapshotGroupIndex", &T::nextSnapshotGroupIndex)
            .text("configVolumeGuid", &T::configVolumeGuid, kGuid)
            .text("primaryQuorumGuid", &T::primaryQuorumGuid, kGuid)
            .text("secondaryQuorumGuid", &T::secondaryQuorumGuid, kGuid)
            .embed("tesselInfo", &T::tesselInfo)
            .embed("physicalResource", &T::physicalResource)
            .embed("AdapterWWPNList", &T::AdapterWWPNList)
            .embed("sanResources", &T::sanResources)
            .list("systemResources", &T::systemResourceCount, &T::systemResources, 2, "SystemResources")
            .list("virtualDevs", &T::virtualDevCount, &T::virtualDevs, 64, "VirtualDevs")
            .list("nasDevs", &T::nasDevCount, &T::nasDevs, 64, "NASDevs")
            .list("replicaDevs", &T::replicaDevCount, &T::replicaDevs, 64, "ReplicaDevs")
            .list("snapshotDevs", &T::snapshotDevCount, &T::snapshotDevs, 64, "SnapshotDevs")
            .list("cacheDevs", &T::cacheDevCount, &T::cacheDevs, 64, "CacheDevs")
            .list("emberfieldDevs", &T::emberfieldDevCount, &T::emberfieldDevs, 64, "EmberfieldDevs")
            .list("tapeDevs", &T::tapeDevCount, &T::tapeDevs, 64, "TapeDevs")
            .list("bmrDevs", &T::bmrDevCount, &T::bmrDevs, 64, "BMRDevs")
            .repository("tleRepository", &T::tleRepository, "TLERepository")
            .runtime("lastVDevLookup", &T::lastVDevLookup)
            .list("snapshotGroups", &T::snapshotGroupCount, &T::snapshotGroups, 8)
            .list("stripeSets", &T::stripeSetCount, &T::stripeSets, 10)
            .list("sanClients", &T::sanClientCount, &T::sanClients, 64)
            .embed("ISCSITargetList", &T::ISCSITargetList)
            .sub("failoverPrimary", &T::failoverPrimary, "FailoverPrimary")
            .sub("failoverSecondary", &T::failoverSecondary, "FailoverSecondary")
            .done();
    return t;
}

// The first of the records with a DI prefix, whose name and tag differ: messages say
// DIMirrorStatus and files say MirrorStatus. state and shutdownState default to 1 and only
// swapState and sectorsSynced to 0, so a record filled with zeros is not the same as one holding
// the defaults.
template <>
const RecType &recType<DIMirrorStatus>() {
    using M = DIMirrorStatus;
    static const RecType t = Table<M>("DIMirrorStatus", "MirrorStatus")
                                 .num("state", &M::state, 0, 1)
                                 .num("swapState", &M::swapState)
                                 .num("shutdownState", &M::shutdownState, 0, 1)
                                 .num("sectorsSynced", &M::sectorsSynced)
                                 .done();
    return t;
}

// The default is 255, not 0. It is kept as int64_t and so is exact in the table; the member's type
// must remain wide enough to hold it.
template <>
const RecType &recType<DIReplicationStatus>() {
    static const RecType t = Table<DIReplicationStatus>("DIReplicationStatus", "ReplicationStatus")
                                 .num("state", &DIReplicationStatus::state, 0, 255)
                                 .done();
    return t;
}

template <>
const RecType &recType<DINASStatus>() {
    static const RecType t =
        Table<DINASStatus>("DINASStatus", "NASStatus").num("state", &DINASStatus::state).done();
    return t;
}

template <>
const RecType &recType<DITLEStatus>() {
    using S = DITLEStatus;
    static const RecType t = Table<S>("DITLEStatus", "TLEStatus")
                                 .num("locationVID", &S::locationVID)
                                 .num("slot", &S::slot)
                                 .num("status", &S::status)
                                 .text("barcode", &S::barcode, kBarcode)
                                 .num("parentLibVID", &S::parentLibVID)
                                 .num("modifiedTime", &S::modifiedTime)
                                 .num("migratedTime", &S::migratedTime)
                                 .done();
    return t;
}

// Uses the tag VirtualDev, as the full VirtualDev table does. The two never meet in one children
// map as long as no record holds both without a container. The id is required and a key, but there
// is no globalKey or refKey, so this record cannot be the target of a reference. The four status
// records are embedded and so exist in every device.
template <>
const RecType &recType<DIVirtualDev>() {
    using D = DIVirtualDev;
    static const RecType t = Table<D>("DIVirtualDev", "VirtualDev")
                                 .num("id", &D::id, kRequired | kKey)
                                 .embed("mirrorStatus", &D::mirrorStatus)
                                 .embed("replicationStatus", &D::replicationStatus)
                                 .num("accessibleMask", &D::accessibleMask)
                                 .embed("nasStatus", &D::nasStatus)
                                 .embed("tleStatus", &D::tleStatus)
                                 .num("compression", &D::compression)
                                 .done();
    return t;
}

template <>
const RecType &recType<DISANResources>() {
    using R = DISANResources;
    static const RecType t = Table<R>("DISANResources", "SANResources")
                                 .list("virtualDev", &R::virtualDevCount, &R::virtualDev, 64)
                                 .done();
    return t;
}

// Carries the same five key fields with the same flags as PhysicalDev, and adds only the status.
// Keep the two sets equal, or a status could no longer be assigned to its device by identity.
template <>
const RecType &recType<DIPhysicalDev>() {
    using D = DIPhysicalDev;
    static const RecType t = Table<D>("DIPhysicalDev", "PhysicalDev")
                                 .text("guid", &D::guid, kGuid, kRequired | kKey)
                                 .num("adapter", &D::adapter, kKey)
                                 .num("channel", &D::channel, kKey)
                                 .num("id", &D::id, kKey)
                                 .num("lun", &D::lun, kKey)
                                 .num("status", &D::status)
                                 .done();
    return t;
}

// The number is a key without kRequired, so an adapter entry may lack it, whereas PhysicalAdapter
// demands it.
template <>
const RecType &recType<DIPhysicalAdapter>() {
    using A = DIPhysicalAdapter;
    static const RecType t = Table<A>("DIPhysicalAdapter", "PhysicalAdapter")
                                 .num("number", &A::number, kKey)
                                 .num("status", &A::status)
                                 .list("physicalDev", &A::devCount, &A::physicalDev, 64)
                                 .done();
    return t;
}

template <>
const RecType &recType<DIPhysicalResource>() {
    using R = DIPhysicalResource;
    static const RecType t = Table<R>("DIPhysicalResource", "PhysicalResource")
                                 .list("physicalAdapter", &R::adptrCount, &R::physicalAdapter, 16)
                                 .done();
    return t;
}

// The name is the key and carries a second flag, kKeyNoCase. Both are needed: done() tests only
// kKey when it sets hasKey, so kKeyNoCase alone would leave the record without an identity.
template <>
const RecType &recType<DISANClient>() {
    static const RecType t = Table<DISANClient>("DISANClient", "SANClient")
                                 .text("name", &DISANClient::name, 0, kKey | kKeyNoCase)
                                 .text("serverIP", &DISANClient::serverIP)
                                 .num("bmrStatus", &DISANClient::bmrStatus)
                                 .done();
    return t;
}

template <>
const RecType &recType<DISANClientList>() {
    using L = DISANClientList;
    static const RecType t = Table<L>("DISANClientList", "SANClientList")
                                 .list("sanClient", &L::clientCount, &L::sanClient, 64)
                                 .done();
    return t;
}

// The root record of the FileKind::Dynamic file, with the tag DynamicInfo. The three sections are
// embedded, so they are there even when their lists are empty, and no null check is needed to
// reach them.
template <>
const RecType &recType<DITessel>() {
    using T = DITessel;
    static const RecType t = Table<T>("DITessel", "DynamicInfo")
                                 .text("name", &T::name)
                                 .num("failoverState", &T::failoverState)
                                 .num("failoverStateSM", &T::failoverStateSM)
                                 .num("failoverStateFM", &T::failoverStateFM)
                                 .embed("physicalResource", &T::physicalResource)
                                 .embed("sanResource", &T::sanResource)
                                 .embed("sanClientList", &T::sanClientList)
                                 .done();
    return t;
}

template <>
const RecType &recType<NASConfig>() {
    static const RecType t = Table<NASConfig>("NASConfig", "NASConfig")
                                 .num("maxConcurrentFsck", &NASConfig::maxConcurrentFsck)
                                 .done();
    return t;
}

// The name is required but is not a key, so this table does not rule out two entries with the same
// name.
template <>
const RecType &recType<WindowsClient>() {
    static const RecType t = Table<WindowsClient>("WindowsClient", "WindowsClient")
                                 .text("name", &WindowsClient::name, 0, kRequired)
                                 .text("ipAddress", &WindowsClient::ipAddress)
                                 .text("domain", &WindowsClient::domain)
                                 .text("user", &WindowsClient::user)
                                 .done();
    return t;
}

template <>
const RecType &recType<WindowsClientList>() {
    using L = WindowsClientList;
    static const RecType t = Table<L>("WindowsClientList", "WindowsClientList")
                                 .list("clients", &L::clientCount, &L::clients, 64)
                                 .done();
    return t;
}

// Calls recType for each listed type, so the first call builds all the tables and any duplicate
// name aborts at that point, not later when some rare record is first used. The list is kept by
// hand: a new record type must be added here as well, or its table is built only when something
// else asks for it.
const std::vector<const RecType *> &allRecTypes() {
    // The order has no effect on building, because a table that needs another asks for it and has
    // it built first. The pointers stay valid for the life of the vector's users, since they refer
    // to the statics inside the recType functions.
    static const std::vector<const RecType *> all = {
        &recType<InfoItem>(),
        &recType<TesselInfo>(),
        &recType<DeviceAlias>(),
        &recType<SCSIAliasing>(),
        &recType<ConfigVolume>(),
        &recType<DynamicDiskSegment>(),
        &recType<StripeMember>(),
        &recType<StripeSet>(),
        &recType<PhysicalDev>(),
        &recType<PhysicalDevSection>(),
        &recType<BindingEntry>(),
        &recType<PersistentBinding>(),
        &recType<AliasWWPN>(),
        &recType<AliasWWPNList>(),
        &recType<PhysicalAdapter>(),
        &recType<PhysicalResource>(),
        &recType<AdapterWWPN>(),
        &recType<AdapterWWPNList>(),
        &recType<SANResources>(),
        &recType<ReplicationTuning>(),
        &recType<FailoverAddress>(),
        &recType<FailoverServer>(),
        &recType<CacheResource>(),
        &recType<EmberfieldResource>(),
        &recType<SnapshotResource>(),
        &recType<Stillglass>(),
        &recType<Replica>(),
        &recType<ReplicaInfo>(),
        &recType<NASFileSystem>(),
        &recType<TapeProperties>(),
        &recType<TapeLocation>(),
        &recType<TapeCachingPolicy>(),
        &recType<LibraryProperties>(),
        &recType<DriveProperties>(),
        &recType<VDevClient>(),
        &recType<PDevSection>(),
        &recType<UmapSegment>(),
        &recType<LocalDataSet>(),
        &recType<SnapshotGroupMember>(),
        &recType<SnapshotGroup>(),
        &recType<VirtualDev>(),
        &recType<ResourceAssignment>(),
        &recType<ResourceGroup>(),
        &recType<FCDev>(),
        &recType<FCDeviceInfo>(),
        &recType<ISCSIInitiator>(),
        &recType<ISCSIProperties>(),
        &recType<ISCSITargetID>(),
        &recType<ISCSITargetIDList>(),
        &recType<SANClientConnection>(),
        &recType<SANClient>(),
        &recType<ISCSIVirtualDevice>(),
        &recType<ISCSITarget>(),
        &recType<ISCSITargetList>(),
        &recType<Tessel>(),
        &recType<DIMirrorStatus>(),
        &recType<DIReplicationStatus>(),
        &recType<DINASStatus>(),
        &recType<DITLEStatus>(),
        &recType<DIVirtualDev>(),
        &recType<DISANResources>(),
        &recType<DIPhysicalDev>(),
        &recType<DIPhysicalAdapter>(),
        &recType<DIPhysicalResource>(),
        &recType<DISANClient>(),
        &recType<DISANClientList>(),
        &recType<DITessel>(),
        &recType<NASConfig>(),
        &recType<WindowsClient>(),
        &recType<WindowsClientList>(),
    };
    return all;
}

// Maps a file kind to the record at the top of that file. WindowsClientList leaves the switch by
// break and shares the final return with any value outside the enum, so the function returns a
// valid table in every case. There is no default label, so compilers that warn about unhandled
// enum values can point out a new kind that was not added.
const RecType &rootType(FileKind kind) {
    switch (kind) {
        case FileKind::Tessel:
            return recType<Tessel>();
        case FileKind::Dynamic:
            return recType<DITessel>();
        case FileKind::NASConfig:
            return recType<NASConfig>();
        case FileKind::WindowsClientList:
            break;
    }
    return recType<WindowsClientList>();
}

// Built like rootType, and the two must be extended together: a kind without a case here would be
// called "clients". The strings are literals, so the caller may keep the pointer but must not free
// it.
const char *fileKindName(FileKind kind) {
    switch (kind) {
        case FileKind::Tessel:
            return "tessel";
        case FileKind::Dynamic:
            return "dynamic";
        case FileKind::NASConfig:
            return "nas";
        case FileKind::WindowsClientList:
            break;
    }
    return "clients";
}

}  // namespace qlnxml
