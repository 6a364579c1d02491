// Helpers shared by the library's own sources.
#pragma once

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

}  // namespace qlnxml
