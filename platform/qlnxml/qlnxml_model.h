// The library's description of its records: one table of members per record type, from which the
// freers, copies, reader, writer, comparison, JSON dump and schema are all driven, so a member added
// to a record and to its table is handled everywhere at once. Internal to the library and its tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qlnxml.h"

struct _xmlDoc;  // libxml2's document tree

namespace qlnxml {

enum class Kind : uint8_t {
    Text,        // char *: attribute, or "<name>.hex" when XML cannot carry it
    I8,          // int8_t
    U8,          // uint8_t
    I32,         // int
    U32,         // uint32_t
    I64,         // int64_t
    U64,         // uint64_t
    IntArray,    // int[room]: attribute of room decimal numbers separated by blanks
    Bytes,       // uint8_t[room]: attribute of hexadecimal digits
    BytesPtr,    // uint8_t *, room bytes owned: the same, absent when null
    Sub,         // T *: child element, absent when null
    Embed,       // T: child element
    List,        // int count, T **entries: child elements, optionally inside a container element
    TextList,    // int count, char **texts: one child element each, the text in attribute `entryAttr`
    ParentRef,   // VirtualDev *: attribute holding the target's id, or "phantom" for phantomParent
    GroupRef,    // SnapshotGroup *: attribute holding the target's index
    Repository,  // VirtualDev *: child element holding the record, or a reference by id when listed
    Runtime,     // a reference that is never written and is null after reading and in copies
};

enum : unsigned {
    kRequired = 1,   // reading refuses a record without it; writing refuses a null text
    kKey = 2,        // part of the record's identity key within its list
    kKeyNoCase = 4,  // the key text compares without regard to case
};

struct RecType;

// Name lookups by string_view, without a copy of the name.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using NameMap = std::unordered_map<std::string, int, NameHash, std::equal_to<>>;

struct Field {
    std::string name;  // member name: attribute, element or container name
    Kind kind = Kind::I32;
    unsigned flags = 0;
    size_t off = 0;                 // the member (List, TextList: the array)
    size_t countOff = 0;            // List, TextList: the count
    const RecType *type = nullptr;  // Sub, Embed, List, Repository
    int room = 0;           // Text: most bytes (0: the general limit); List, TextList: growth step; Bytes,
                            // BytesPtr, IntArray: number of items
    int64_t dflt = 0;       // numbers: the value when absent
    std::string element;    // Sub, Embed, Repository: element name; List, TextList: container ("": none)
    std::string entry;      // TextList: entry element name
    std::string entryAttr;  // TextList: attribute of the entry
    // Written attribute openings, made once: ` name="`, ` name.hex="` (TextList: of entryAttr).
    std::string xmlAttr, xmlHexAttr;
};

struct RecType {
    std::string name;     // the record's C name
    std::string element;  // its element name
    size_t size = 0;
    std::vector<Field> fields;
    bool hasKey = false;     // some member is part of the identity key
    bool globalKey = false;  // the identity key is unique in the whole document, not only its list
    int refKey = -1;         // field that references name this record by (its id or index)
    // Filled once the table is complete:
    NameMap attrs;     // attribute name -> field
    NameMap children;  // child element name -> field
};

// The table of a record type.
template <class T>
const RecType &recType();

template <>
const RecType &recType<InfoItem>();
template <>
const RecType &recType<TesselInfo>();
template <>
const RecType &recType<DeviceAlias>();
template <>
const RecType &recType<SCSIAliasing>();
template <>
const RecType &recType<ConfigVolume>();
template <>
const RecType &recType<DynamicDiskSegment>();
template <>
const RecType &recType<StripeMember>();
template <>
const RecType &recType<StripeSet>();
template <>
const RecType &recType<PhysicalDev>();
template <>
const RecType &recType<PhysicalDevSection>();
template <>
const RecType &recType<BindingEntry>();
template <>
const RecType &recType<PersistentBinding>();
template <>
const RecType &recType<AliasWWPN>();
template <>
const RecType &recType<AliasWWPNList>();
template <>
const RecType &recType<PhysicalAdapter>();
template <>
const RecType &recType<PhysicalResource>();
template <>
const RecType &recType<AdapterWWPN>();
template <>
const RecType &recType<AdapterWWPNList>();
template <>
const RecType &recType<SANResources>();
template <>
const RecType &recType<ReplicationTuning>();
template <>
const RecType &recType<FailoverAddress>();
template <>
const RecType &recType<FailoverServer>();
template <>
const RecType &recType<CacheResource>();
template <>
const RecType &recType<EmberfieldResource>();
template <>
const RecType &recType<SnapshotResource>();
template <>
const RecType &recType<Stillglass>();
template <>
const RecType &recType<Replica>();
template <>
const RecType &recType<ReplicaInfo>();
template <>
const RecType &recType<NASFileSystem>();
template <>
const RecType &recType<TapeProperties>();
template <>
const RecType &recType<TapeLocation>();
template <>
const RecType &recType<TapeCachingPolicy>();
template <>
const RecType &recType<LibraryProperties>();
template <>
const RecType &recType<DriveProperties>();
template <>
const RecType &recType<VDevClient>();
template <>
const RecType &recType<PDevSection>();
template <>
const RecType &recType<UmapSegment>();
template <>
const RecType &recType<LocalDataSet>();
template <>
const RecType &recType<SnapshotGroupMember>();
template <>
const RecType &recType<SnapshotGroup>();
template <>
const RecType &recType<VirtualDev>();
template <>
const RecType &recType<ResourceAssignment>();
template <>
const RecType &recType<ResourceGroup>();
template <>
const RecType &recType<FCDev>();
template <>
const RecType &recType<FCDeviceInfo>();
template <>
const RecType &recType<ISCSIInitiator>();
template <>
const RecType &recType<ISCSIProperties>();
template <>
const RecType &recType<ISCSITargetID>();
template <>
const RecType &recType<ISCSITargetIDList>();
template <>
const RecType &recType<SANClientConnection>();
template <>
const RecType &recType<SANClient>();
template <>
const RecType &recType<ISCSIVirtualDevice>();
template <>
const RecType &recType<ISCSITarget>();
template <>
const RecType &recType<ISCSITargetList>();
template <>
const RecType &recType<Tessel>();
template <>
const RecType &recType<DIMirrorStatus>();
template <>
const RecType &recType<DIReplicationStatus>();
template <>
const RecType &recType<DINASStatus>();
template <>
const RecType &recType<DITLEStatus>();
template <>
const RecType &recType<DIVirtualDev>();
template <>
const RecType &recType<DISANResources>();
template <>
const RecType &recType<DIPhysicalDev>();
template <>
const RecType &recType<DIPhysicalAdapter>();
template <>
const RecType &recType<DIPhysicalResource>();
template <>
const RecType &recType<DISANClient>();
template <>
const RecType &recType<DISANClientList>();
template <>
const RecType &recType<DITessel>();
template <>
const RecType &recType<NASConfig>();
template <>
const RecType &recType<WindowsClient>();
template <>
const RecType &recType<WindowsClientList>();

// Every record type, for the schema and the tests.
const std::vector<const RecType *> &allRecTypes();

// The four file kinds.
enum class FileKind { Tessel, Dynamic, NASConfig, WindowsClientList };
const RecType &rootType(FileKind kind);
const char *fileKindName(FileKind kind);  // "tessel", "dynamic", "nas", "clients"

// Limits of what is read and written.
constexpr size_t kMaxFileBytes = 64u << 20;
constexpr size_t kMaxAttrBytes = 64u << 10;
constexpr int kMaxDepth = 32;
constexpr size_t kMaxListEntries = 1000000;
constexpr int kFormatVersion = 1;

// --- Generic operations on a record of a type ----------------------------------------------------------
// Frees what the record owns and zeroes it.
void emptyRec(const RecType &t, void *rec);
// A zero-filled record with the members' defaults, or null.
void *newRec(const RecType &t);
// Deep copy into a zero-filled dst; references to records copied in the same call point to the
// copies, others keep their target. False when out of memory (dst then holds what was copied).
bool cloneRec(const RecType &t, const void *src, void *dst);

// Reads a whole document of the kind from bytes. label names the source in the trace ("buffer", a
// path); fn names the calling entry point. Null on refusal, traced at level 0.
void *readDocument(FileKind kind, const char *bytes, size_t len, const char *fn, const char *label);
// The same from a tree that parseXmlText made (and its caller may have changed since), with every check
// made on the records and the tree's shape; the parser's own checks are the caller's to keep: the
// size, well-formed names, texts XML can carry (xmlCanCarry) and no document type. The tree is only
// read.
void *readDocumentTree(FileKind kind, const _xmlDoc *doc, const char *fn, const char *label);
// The reason of the calling thread's last refusal by readDocument, readDocumentTree or
// readDocumentFile, as traced.
const std::string &lastRefusal();
// Reads a file of the kind (bounded, regular files only).
void *readDocumentFile(FileKind kind, const char *fn, const char *path);
// Serialises a record as a document of the kind after checking every rule the reader checks. False,
// with the reason (naming the member) in *why, when it would not read back.
bool writeDocument(FileKind kind, const void *root, std::string *out, std::string *why);
// Writes a document of the kind to a file atomically. 0, -EINVAL (traced) or a negative errno value.
int writeDocumentFile(FileKind kind, const void *root, const char *fn, const char *path);

// The first difference between two records ("" when none): a path and the two values. References
// compare by their targets' keys; Runtime members are not compared.
std::string compareRec(const RecType &t, const void *a, const void *b);
// The record as JSON, shaped like its XML document (elements with "tag", "attrs", "children"; texts as
// hexadecimal of their bytes under the member's name, numbers as numbers).
std::string dumpJson(FileKind kind, const void *root);
// The XML Schema of a file kind, as the committed *.xsd holds it.
std::string schemaText(FileKind kind);

// --- Records as lines of a text ------------------------------------------------------------------------
// For texts the library keeps outside its files (a disk's segment table). One record as one element on
// one line (no indent; the line end included), appended to *out after every check the writer makes;
// false with the reason in *why (nothing appended) when it would not read back, or when it holds a
// reference, which a line cannot resolve.
bool writeRecordLine(const RecType &t, const void *rec, std::string *out, std::string *why);
// Reads a text of such elements of t (blanks between them, nothing else) with every check the reader
// makes: the new records in *out, in text order, or false with the reason in *why and nothing made.
bool readRecordLines(const RecType &t, const char *bytes, size_t len, std::vector<void *> *out,
                     std::string *why);
// A well-formed text as a libxml2 tree, parsed with the reader's options (no network, no DTD, no
// entity; a document type declaration refused); free it with xmlFreeDoc. Null with the reason.
_xmlDoc *parseXmlText(const char *bytes, size_t len, std::string *why);

// --- Files ---------------------------------------------------------------------------------------------
// Replaces path with the bytes atomically (temporary file "." + base + ".tmp.XXXXXX" beside it). 0 or a
// negative errno value; fn names the calling entry point in the trace.
int replaceFile(const std::string &path, const char *data, size_t len, const char *fn);
// Reads a whole regular file of at most kMaxFileBytes. 0, -EFBIG or a negative errno value.
int readWholeFile(const char *path, std::string *out);

// Test seam: the next file replacement of this process fails (or the process is killed) at a step.
enum class WriteStep { Create = 1, Write, Fsync, Close, Rename, DirFsync, Done };
enum class Fault { Fail, ShortWrite, NoSpace, Kill };
void injectWriteFault(WriteStep step, Fault fault);
// The same for the replacement after the next `skip` ones, which run clean.
void injectWriteFaultAfter(int skip, WriteStep step, Fault fault);
// Counting mode: no replacement fails; writeFaultSeen answers how many were made since.
void countWriteFaults();
// Replacements seen since the fault (or the counting) was armed.
int writeFaultSeen();
void clearWriteFault();

}  // namespace qlnxml
