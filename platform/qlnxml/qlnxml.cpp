// The library's entry points: files by kind, the configuration checks, copies and freers.
#include "qlnxml.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_set>

#include "bvntrace.h"
#include "qlnxml_internal.h"
#include "qxutil.h"

using namespace qlnxml;

namespace {

// Reads path, or the server's own file named own when path is null. The cast is right only if kind
// is the document kind whose root record is T, so callers must pass a matching pair. The result is
// a heap record the caller frees.
template <class T>
T *readFile(FileKind kind, const char *fn, const char *path, const char *own) {
    std::string file = path ? path : ownFile(own);
    if (file.empty()) {
        tlog_msg(0, "%s: this server's configuration folder is not known", fn);
        return nullptr;
    }
    return static_cast<T *>(readDocumentFile(kind, fn, file.c_str()));
}

// Empties the record by its type table before releasing the block, since the members can no longer
// be reached afterwards. The block goes to free(), so it must come from malloc or calloc, as in
// cloneRecord.
template <class T>
void freeRecord(T *r) {
    if (r == nullptr) return;
    emptyRec(recType<T>(), r);
    free(r);
}

// Frees one member of a record by its table name and clears it.
void emptyMember(const RecType &t, void *rec, const char *name) {
    // When no field has this name, the record stays as it is.
    for (const Field &f : t.fields)
        if (f.name == name) emptyField(t, f, rec);
}

// Every list of the record and of its sub-records loses its null holes.
void compactAll(const RecType &t, void *rec) {
    // Follows the type table down through the whole tree, changing lists and their counts in
    // place.
    for (const Field &f : t.fields) {
        switch (f.kind) {
            case Kind::Sub: {
                // A Sub is reached through a pointer that may be null, while an Embed lies inside
                // the record itself and needs no such test.
                void *sub = member<void *>(rec, f.off);
                if (sub) compactAll(*f.type, sub);
                break;
            }
            case Kind::Embed:
                compactAll(*f.type, memberPtr(rec, f.off));
                break;
            case Kind::Repository: {
                // A repository can also be an entry of one of the record's lists. It is then
                // reached through that list, so it is entered here only when it is not listed.
                void *repo = member<void *>(rec, f.off);
                if (repo && !repositoryIsListed(t, rec, repo)) compactAll(*f.type, repo);
                break;
            }
            case Kind::List:
            case Kind::TextList: {
                // compactPtrArray stores the new count in the record, and the loop below reads it
                // from there, so it visits only the entries that remain. A TextList has no
                // sub-records to enter.
                void **arr = member<void **>(rec, f.off);
                compactPtrArray(arr, member<int>(rec, f.countOff), &member<int>(rec, f.countOff));
                if (f.kind == Kind::List)
                    for (int i = 0; arr && i < member<int>(rec, f.countOff); ++i) compactAll(*f.type, arr[i]);
                break;
            }
            default:
                break;
        }
    }
}

// Tells whether some device list names this type. validateTessel uses it to keep such devices out
// of the list that takes the rest.
bool hasOwnList(int type) {
    for (const DeviceList &l : kDeviceLists)
        if (listHoldsType(l, type)) return true;
    return false;
}

}  // namespace

Tessel *readTessel(const char *path) {
    return readFile<Tessel>(FileKind::Tessel, "readTessel", path, "brevan.conf");
}

// The length is checked before the cast to size_t, where -1 would turn into a huge size.
Tessel *readBufTessel(const char *bytes, long length) {
    if (length < 0) {
        tlog_msg(0, "readBufTessel: buffer:0: negative length %ld", length);
        return nullptr;
    }
    return static_cast<Tessel *>(
        readDocument(FileKind::Tessel, bytes, size_t(length), "readBufTessel", "buffer"));
}

// An unknown configuration folder gives -ENOENT here, without the message the read logs.
int writeTessel(const char *path, const Tessel *tessel) {
    std::string file = path ? path : ownFile("brevan.conf");
    if (file.empty()) return -ENOENT;
    return writeDocumentFile(FileKind::Tessel, tessel, "writeTessel", file.c_str());
}

void freeTessel(Tessel *tessel) {
    freeRecord(tessel);
}

Tessel *cloneTessel(const Tessel *tessel) {
    return cloneRecord(tessel);
}

// Checks the configuration and partly repairs it in place, returning the number of problems.
// Double ids and misplaced devices are logged and counted but left alone, so a second call reports
// them again; the two next-id counters are raised and then pass.
int validateTessel(Tessel *t) {
    if (t == nullptr) return 0;
    // Must come first: the loops below use list entries without testing them for null.
    compactAll(recType<Tessel>(), t);
    int problems = 0;
    // Holds the addresses of the devices met so far, to tell whether a separate pointer in the
    // record refers to one of them.
    std::unordered_set<const VirtualDev *> listed;
    std::set<int> vids;
    int maxVid = 0;
    auto count = [&](const VirtualDev *v, const char *where) {
        listed.insert(v);
        if (!vids.insert(v->id).second) {
            tlog_msg(1, "validateTessel: virtual device id %d is used twice (again in %s)", v->id, where);
            ++problems;
        }
        // Ids from kResourceVidBase up are checked for double use but do not raise maxVid, so they
        // cannot push nextVirtualDevId into their range.
        if (v->id < kResourceVidBase && v->id > maxVid) maxVid = v->id;
    };
    for (const DeviceList &l : kDeviceLists) {
        for (int i = 0; i < t->*l.count; ++i) {
            const VirtualDev *v = (t->*l.devs)[i];
            count(v, l.name);
            // A list whose first type is 0 takes the devices of types that no list names; the
            // others take only their own types.
            bool fits = l.types[0] == 0 ? !hasOwnList(v->type) : listHoldsType(l, v->type);
            if (!fits) {
                tlog_msg(1, "validateTessel: virtual device %d of type %d does not belong in %s", v->id,
                         v->type, l.name);
                ++problems;
            }
        }
    }
    // System resources share the id space of the virtual devices but have no type check.
    for (int i = 0; i < t->systemResourceCount; ++i) count(t->systemResources[i], "systemResources");
    // A repository that is also in a list was counted there; counting it again would report its
    // own id as used twice.
    if (t->tleRepository && listed.count(t->tleRepository) == 0) count(t->tleRepository, "tleRepository");
    // Runs after all devices are counted. Only the address is compared, so the device behind the
    // pointer is not read, and dropping it is not counted as a problem.
    if (t->lastVDevLookup && listed.count(t->lastVDevLookup) == 0) t->lastVDevLookup = nullptr;
    // The next id must be strictly above the highest in use: with ids 3 and 7, a value of 7
    // becomes 8. Without any devices the lowest accepted value is 1.
    if (t->nextVirtualDevId <= maxVid) {
        tlog_msg(1, "validateTessel: nextVirtualDevId %d is not above the ids in use, now %d",
                 t->nextVirtualDevId, maxVid + 1);
        t->nextVirtualDevId = maxVid + 1;
        ++problems;
    }
    // Client ids are a number space of their own, so client 5 and virtual device 5 do not clash.
    std::set<int> clients;
    int maxClient = 0;
    for (int i = 0; i < t->sanClientCount; ++i) {
        const SANClient *c = t->sanClients[i];
        if (!clients.insert(c->id).second) {
            tlog_msg(1, "validateTessel: client id %d is used twice", c->id);
            ++problems;
        }
        if (c->id > maxClient) maxClient = c->id;
    }
    if (t->nextClientId <= maxClient) {
        tlog_msg(1, "validateTessel: nextClientId %d is not above the ids in use, now %d", t->nextClientId,
                 maxClient + 1);
        t->nextClientId = maxClient + 1;
        ++problems;
    }
    return problems;
}

// Returns the first data set of kind 1, or null. It is a pointer into vdev and not a copy, so it
// must not be freed on its own. Holes in the list are skipped.
LocalDataSet *getPrimaryDataSet(const VirtualDev *vdev) {
    for (int i = 0; vdev && vdev->dataSets && i < vdev->dataSetCount; ++i)
        if (vdev->dataSets[i] && vdev->dataSets[i]->kind == 1) return vdev->dataSets[i];
    return nullptr;
}

// Works like getPrimaryDataSet, for kind 2.
LocalDataSet *getMirrorDataSet(const VirtualDev *vdev) {
    for (int i = 0; vdev && vdev->dataSets && i < vdev->dataSetCount; ++i)
        if (vdev->dataSets[i] && vdev->dataSets[i]->kind == 2) return vdev->dataSets[i];
    return nullptr;
}

// Declared here because readDynamicInfo uses it before its definition further down.
template <class T>
T *cloneRecord(const T *src);

namespace {

// The last parse of each dynamic file, answered again while the file is the same one: the same
// device, inode, size and modification time (a write replaces the file, so it gets a new inode).
// Readers get a copy; the parse is rebuilt after any change.
struct ParsedDynamic {
    // Status of the file as it was when info was parsed; sameFile compares it with the current
    // one.
    struct stat st {};
    // Owned by the cache and never handed out; callers get clones. It is null in a slot that was
    // just created.
    DynamicInfo *info = nullptr;
};
// Also held while a cached parse is cloned, because another thread storing a newer one frees the
// old.
std::mutex parsedMut;
// Never destroyed: the record tables it is freed with may be gone at exit.
std::map<std::string, ParsedDynamic> &parsedDynamic = *new std::map<std::string, ParsedDynamic>;

bool sameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

// Answers from the cache if the file is unchanged; otherwise parses it and keeps a clone for the
// next call. Either way the caller owns the result and frees it with freeDynamicInfo.
DynamicInfo *readDynamicInfo(const char *path) {
    std::string file = path ? path : ownFile("brevan.dat");
    struct stat before;
    // With no usable file status there is nothing to compare, so the plain read deals with the
    // case and nothing is cached.
    if (file.empty() || stat(file.c_str(), &before) != 0)
        return readFile<DynamicInfo>(FileKind::Dynamic, "readDynamicInfo", path, "brevan.dat");
    {
        // The lock ends with this block, so a parse does not hold up other readers. Two threads
        // may then parse the same file, and the later one replaces the entry.
        std::lock_guard<std::mutex> g(parsedMut);
        auto it = parsedDynamic.find(file);
        if (it != parsedDynamic.end() && sameFile(it->second.st, before)) return cloneRecord(it->second.info);
    }
    DynamicInfo *info = readFile<DynamicInfo>(FileKind::Dynamic, "readDynamicInfo", file.c_str(), "brevan.dat");
    struct stat after;
    // If the file changed between the two stat calls, it is unclear which version info shows. It
    // is returned but not cached.
    if (info == nullptr || stat(file.c_str(), &after) != 0 || !sameFile(before, after)) return info;
    // The caller may change or free info, so the cache needs its own copy. If that fails, the
    // caller still gets the parse.
    DynamicInfo *kept = cloneRecord(info);
    if (kept == nullptr) return info;
    std::lock_guard<std::mutex> g(parsedMut);
    ParsedDynamic &slot = parsedDynamic[file];
    // Frees the parse being replaced; a new slot holds null, which freeRecord ignores.
    freeDynamicInfo(slot.info);
    slot.st = after;
    slot.info = kept;
    return info;
}

namespace {

// Builds the whole document in memory first, so a record that cannot be written leaves both files
// untouched.
int writeDynamic(const char *fn, const char *path, const DynamicInfo *info) {
    std::string file = path ? path : ownFile("brevan.dat");
    if (file.empty() || info == nullptr) return -EINVAL;
    std::string bytes, why;
    if (!writeDocument(FileKind::Dynamic, info, &bytes, &why)) {
        tlog_msg(0, "%s: %s: %s", fn, file.c_str(), why.c_str());
        return -EINVAL;
    }
    int rc = replaceFile(file, bytes.data(), bytes.size(), fn);
    // The .cache file gets the same bytes, but only after the main file was replaced. If this
    // second step fails, the main file is already new and the error is returned.
    if (rc == 0) rc = replaceFile(file + ".cache", bytes.data(), bytes.size(), fn);
    return rc;
}

}  // namespace

int writeDynamicInfo(const char *path, const DynamicInfo *info) {
    return writeDynamic("writeDynamicInfo", path, info);
}

// Does the same work as writeDynamicInfo; only the function name passed on for messages differs.
int cacheDynamicInfo(const char *path, const DynamicInfo *info) {
    return writeDynamic("cacheDynamicInfo", path, info);
}

// Copies the bytes of the file to its .cache file without parsing them, so the content is not
// checked here.
int DIXMLSyncCache(const char *path) {
    std::string file = path ? path : ownFile("brevan.dat");
    std::string bytes;
    int rc = file.empty() ? -ENOENT : readWholeFile(file.c_str(), &bytes);
    if (rc != 0) {
        tlog_msg(0, "DIXMLSyncCache: cannot read %s (%s)", file.c_str(), strerror(-rc));
        return rc;
    }
    return replaceFile(file + ".cache", bytes.data(), bytes.size(), "DIXMLSyncCache");
}

void freeDynamicInfo(DynamicInfo *info) {
    freeRecord(info);
}

// Returns the first entry with this id as a pointer into info, valid only as long as info is.
DIVirtualDev *getDIVirtualDev(DynamicInfo *info, int vid) {
    if (info == nullptr) return nullptr;
    for (int i = 0; i < info->sanResource.virtualDevCount; ++i) {
        DIVirtualDev *d = info->sanResource.virtualDev[i];
        if (d && d->id == vid) return d;
    }
    return nullptr;
}

// Has no default file: a null path gives null without a message.
NASConfig *ReadNASConfig(const char *path) {
    if (path == nullptr) return nullptr;
    return static_cast<NASConfig *>(readDocumentFile(FileKind::NASConfig, "ReadNASConfig", path));
}

void freeNASConfig(NASConfig *config) {
    freeRecord(config);
}

WindowsClientList *ReadWindowsClientList(const char *path) {
    if (path == nullptr) return nullptr;
    return static_cast<WindowsClientList *>(
        readDocumentFile(FileKind::WindowsClientList, "ReadWindowsClientList", path));
}

void freeWindowsClientList(WindowsClientList *list) {
    freeRecord(list);
}

// Makes a deep copy by the type table, or returns null for a null source or when copying fails.
// The block starts zeroed, so after a failure partway freeRecord finds null in the members not yet
// filled.
template <class T>
T *cloneRecord(const T *src) {
    if (src == nullptr) return nullptr;
    T *dst = static_cast<T *>(calloc(1, sizeof(T)));
    if (dst == nullptr) return nullptr;
    if (!cloneRec(recType<T>(), src, dst)) {
        freeRecord(dst);
        return nullptr;
    }
    // The source's value points at a device of the source. Kept in the copy, it would dangle once
    // the source is freed.
    if constexpr (std::is_same_v<T, Tessel>) dst->lastVDevLookup = nullptr;
    return dst;
}

// Frees only the alias list; the device record and its other members stay.
void emptySCSIAliasing(PhysicalDev *pdev) {
    if (pdev) emptyMember(recType<PhysicalDev>(), pdev, "aliases");
}

void emptyBrevanPartition(PhysicalDev *pdev) {
    if (pdev == nullptr) return;
    emptyMember(recType<PhysicalDev>(), pdev, "segments");
    emptyMember(recType<PhysicalDev>(), pdev, "stripeSet");
}

// Has the same effect as the emptyAliasWWPNList generated below: the contents go, the record
// itself is not freed.
void emptyStandbyAliasWWPNList(AliasWWPNList *r) {
    emptyRec(recType<AliasWWPNList>(), r);
}

// One freer and one copy per record type.
#define QLNXML_RECORD(T)           \
    void empty##T(T *r) {          \
        emptyRec(recType<T>(), r); \
    }                              \
    template T *cloneRecord<T>(const T *);
// The body of cloneRecord is only in this source file, so other files can link only against the
// instances made here. A new record type that needs a copy or a freer must get a line in this
// list.
QLNXML_RECORD(InfoItem)
QLNXML_RECORD(TesselInfo)
QLNXML_RECORD(DeviceAlias)
QLNXML_RECORD(SCSIAliasing)
QLNXML_RECORD(ConfigVolume)
QLNXML_RECORD(DynamicDiskSegment)
QLNXML_RECORD(StripeMember)
QLNXML_RECORD(StripeSet)
QLNXML_RECORD(PhysicalDev)
QLNXML_RECORD(PhysicalDevSection)
QLNXML_RECORD(BindingEntry)
QLNXML_RECORD(PersistentBinding)
QLNXML_RECORD(AliasWWPN)
QLNXML_RECORD(AliasWWPNList)
QLNXML_RECORD(PhysicalAdapter)
QLNXML_RECORD(PhysicalResource)
QLNXML_RECORD(AdapterWWPN)
QLNXML_RECORD(AdapterWWPNList)
QLNXML_RECORD(SANResources)
QLNXML_RECORD(ReplicationTuning)
QLNXML_RECORD(FailoverAddress)
QLNXML_RECORD(FailoverServer)
QLNXML_RECORD(CacheResource)
QLNXML_RECORD(EmberfieldResource)
QLNXML_RECORD(SnapshotResource)
QLNXML_RECORD(Stillglass)
QLNXML_RECORD(Replica)
QLNXML_RECORD(ReplicaInfo)
QLNXML_RECORD(NASFileSystem)
QLNXML_RECORD(TapeProperties)
QLNXML_RECORD(TapeLocation)
QLNXML_RECORD(TapeCachingPolicy)
QLNXML_RECORD(LibraryProperties)
QLNXML_RECORD(DriveProperties)
QLNXML_RECORD(VDevClient)
QLNXML_RECORD(PDevSection)
QLNXML_RECORD(UmapSegment)
QLNXML_RECORD(LocalDataSet)
QLNXML_RECORD(SnapshotGroupMember)
QLNXML_RECORD(SnapshotGroup)
QLNXML_RECORD(VirtualDev)
QLNXML_RECORD(ResourceAssignment)
QLNXML_RECORD(ResourceGroup)
QLNXML_RECORD(FCDev)
QLNXML_RECORD(FCDeviceInfo)
QLNXML_RECORD(ISCSIInitiator)
QLNXML_RECORD(ISCSIProperties)
QLNXML_RECORD(ISCSITargetID)
QLNXML_RECORD(ISCSITargetIDList)
QLNXML_RECORD(SANClientConnection)
QLNXML_RECORD(SANClient)
QLNXML_RECORD(ISCSIVirtualDevice)
QLNXML_RECORD(ISCSITarget)
QLNXML_RECORD(ISCSITargetList)
QLNXML_RECORD(Tessel)
QLNXML_RECORD(DIMirrorStatus)
QLNXML_RECORD(DIReplicationStatus)
QLNXML_RECORD(DINASStatus)
QLNXML_RECORD(DITLEStatus)
QLNXML_RECORD(DIVirtualDev)
QLNXML_RECORD(DISANResources)
QLNXML_RECORD(DIPhysicalDev)
QLNXML_RECORD(DIPhysicalAdapter)
QLNXML_RECORD(DIPhysicalResource)
QLNXML_RECORD(DISANClient)
QLNXML_RECORD(DISANClientList)
QLNXML_RECORD(DITessel)
QLNXML_RECORD(NASConfig)
QLNXML_RECORD(WindowsClient)
QLNXML_RECORD(WindowsClientList)
#undef QLNXML_RECORD
