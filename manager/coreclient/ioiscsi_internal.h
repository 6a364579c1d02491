// Shared pieces of the iSCSI client's sources: the module name of a target, the list walks that skip
// null entries, and the owner of an iterator block. Internal to manager/coreclient.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>

#include "ioiscsi.h"

// Owns an iterator block (freed with free on every path).
struct IscsiFreeBlock {
    void operator()(void *p) const { free(p); }
};
template <class T>
using IscsiBlock = std::unique_ptr<XMLIterator<T>, IscsiFreeBlock>;

// The name the target module knows a target by: fullName when not empty, else name.
inline const char *iscsi_module_name(const ISCSITarget *t) {
    return t->fullName && *t->fullName ? t->fullName : t->name;
}
// Entry i of a counted list whose array may be absent.
template <class T>
inline T *iscsi_at(T **array, int i) {
    return array ? array[i] : nullptr;
}
template <class T>
inline int iscsi_count(const IscsiBlock<T> &block) {
    return block ? block->count : 0;
}
// A text for a trace ("null" for an absent one).
inline const char *iscsi_or_null(const char *s) {
    return s ? s : "null";
}
inline int8_t iscsi_access_byte(int access) {
    return int8_t(access);  // the low byte, signed
}

// Every device of a target unassigned from a module name, then (remove) the target removed; single
// failures traced at level 3.
void iscsi_unassign_devices(const ISCSITarget *t, const char *moduleName);
void iscsi_remove_target(const ISCSITarget *t);
// One device assigned to a module name with the target's access: 0, or ISCSI_ERR_DEV_ASSIGN (traced).
int iscsi_assign_device(const ISCSIVirtualDevice *v, const char *moduleName, int access);
