// Helpers shared by the library's own sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qlnxml_model.h"

namespace qlnxml {

inline void *memberPtr(void *rec, size_t off) {
    return static_cast<char *>(rec) + off;
}
inline const void *memberPtr(const void *rec, size_t off) {
    return static_cast<const char *>(rec) + off;
}
template <class M>
M &member(void *rec, size_t off) {
    return *static_cast<M *>(memberPtr(rec, off));
}
template <class M>
const M &member(const void *rec, size_t off) {
    return *static_cast<const M *>(memberPtr(rec, off));
}

// A number member as a 64-bit value (U64 members above INT64_MAX wrap; only compared for equality).
int64_t loadNumber(const Field &f, const void *rec);
void storeNumber(const Field &f, void *rec, int64_t v);
// Sets the members that have a default, embedded records included.
void setDefaults(const RecType &t, void *rec);
// The non-null entries of a List or TextList member, in order.
std::vector<const void *> entries(const Field &f, const void *rec);
// Frees one member of a record and clears it (a list's count too); the rest of the record stays.
void emptyField(const RecType &t, const Field &f, void *rec);
// The identity key of a record (its key members, texts folded to lower case where they compare so),
// as one text for a set of the keys seen.
std::string keyOf(const RecType &t, const void *rec);
// Whether the repository record is also an entry of one of the record's device lists.
bool repositoryIsListed(const RecType &t, const void *rec, const void *repo);

// The range of a number kind.
bool numberRange(Kind kind, int64_t *lo, uint64_t *hi);

// --- Virtual-device lists of a stored configuration ----------------------------------------------------
struct DeviceList {
    const char *name;
    int Tessel::*count;
    VirtualDev **Tessel::*devs;
    int types[5];  // the types the list holds, 0-terminated; none: every type without a list of its own
};

// In record order; systemResources holds devices of any type and is not among them.
inline constexpr DeviceList kDeviceLists[] = {
    {"virtualDevs", &Tessel::virtualDevCount, &Tessel::virtualDevs, {0}},
    {"nasDevs", &Tessel::nasDevCount, &Tessel::nasDevs, {2, 11}},
    {"replicaDevs", &Tessel::replicaDevCount, &Tessel::replicaDevs, {5, 6, 24, 25}},
    {"snapshotDevs", &Tessel::snapshotDevCount, &Tessel::snapshotDevs, {9}},
    {"cacheDevs", &Tessel::cacheDevCount, &Tessel::cacheDevs, {12}},
    {"emberfieldDevs", &Tessel::emberfieldDevCount, &Tessel::emberfieldDevs, {13}},
    {"tapeDevs", &Tessel::tapeDevCount, &Tessel::tapeDevs, {16, 17}},
    {"bmrDevs", &Tessel::bmrDevCount, &Tessel::bmrDevs, {22, 23}},
};

inline bool listHoldsType(const DeviceList &l, int type) {
    for (int t : l.types)
        if (t != 0 && t == type) return true;
    return false;
}

// Every virtual device of a configuration once, in record order: systemResources, the lists above,
// then tleRepository unless a list holds it. fn(device, count, array, index) answers false to stop;
// the walk then answers false. Null entries are skipped; array is null for tleRepository.
template <class Fn>
bool forEachVDev(const Tessel *t, Fn fn) {
    if (t == nullptr) return true;
    bool repoListed = false;
    auto walk = [&](int *count, VirtualDev **devs) {
        for (int i = 0; devs && i < *count; ++i) {
            if (devs[i] == nullptr) continue;
            if (devs[i] == t->tleRepository) repoListed = true;
            if (!fn(devs[i], count, devs, i)) return false;
        }
        return true;
    };
    Tessel *m = const_cast<Tessel *>(t);
    if (!walk(&m->systemResourceCount, m->systemResources)) return false;
    for (const DeviceList &l : kDeviceLists)
        if (!walk(&(m->*l.count), m->*l.devs)) return false;
    if (t->tleRepository && !repoListed) return fn(t->tleRepository, nullptr, nullptr, 0);
    return true;
}

// Device resource VIDs (Stillpoint, cache and Emberfield resources, group caches) lie from here on;
// nextVirtualDevId hands out VIDs below.
constexpr int kResourceVidBase = 1000000;

// --- Texts and paths -----------------------------------------------------------------------------------
// Case-insensitive equality of two texts; false when either is null.
bool sameText(const char *a, const char *b);
// Copies the answer into the buffer when it fits; otherwise the buffer is left empty. Nothing is cut.
bool putAnswer(char *buffer, size_t size, const std::string &text);
// The product home without a trailing '/', and this server's folder <home>/etc/<node> ("" when the
// node name cannot be had).
std::string productHome();
std::string nodeFolder();
// A name used as one folder name: not empty, no '/', no "..", not ".".
bool isFolderName(const char *name);
// This server's file of the folder: ownFile("brevan.dat"); "" when the folder is not known.
std::string ownFile(const char *name);

}  // namespace qlnxml
