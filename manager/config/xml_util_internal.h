// What the reconciliation's helper units share among themselves.
#pragma once

#include "mgr_trace.h"
#include "qlnxml.h"

// Room of an address text "a:c:i:l".
inline constexpr int XMLU_ACSL_ROOM = 48;
// Events and the dynamic file's lock mode that several of the configuration's updates share.
inline constexpr unsigned long EV_NO_MEMORY = 10203;
inline constexpr unsigned long EV_PARSE = 10204;
inline constexpr int DXML_LOCK_MODE = 15;

bool xmlu_has_alias_at(const PhysicalDev *pdev, int adapter, int channel, int id, int lun);

// A device's configuration-volume record made from its first configuration-volume segment (none
// without one); false when the record cannot be allocated.
bool xmlu_take_config_volume(PhysicalDev *pdev);

// Replaces *to by a copy of from (null clears it); false, the old text kept, when memory is short.
bool xmlu_dup_or_clear(char **to, const char *from);

// The virtual HBA: the first adapter whose module is "rozadi" without regard to case (its slot in
// *index when index is not null), or null.
PhysicalAdapter *xmlu_virtual_hba(const Tessel *tessel, int *index);

// Records one event of the management library (source "libbvnmgr", category 2) with up to three
// arguments; null arguments end the list.
bool xmlu_vendor_is(const char *inquiry, const char *vendor);  // inquiry characters 16 to 23

void xmlu_event(char type, unsigned long id, const char *text, const char *p1 = nullptr, const char *p2 = nullptr,
                const char *p3 = nullptr);

// The helpers' trace lines name one source unit, xml_util, whichever file holds the function.
#define XMLU_TRACE(level, ...)                                                          \
    do {                                                                                \
        if ((level) <= bvnmgrDebugLevel.load(std::memory_order_relaxed))                \
            mgr_trace(bvnmgrIdent, "xml_util.cpp", __func__, __LINE__, __VA_ARGS__);    \
    } while (0)

// The same naming the entry point that the caller stands for (helpers shared by two entry points).
#define XMLU_TRACE_AS(fn, level, ...)                                                   \
    do {                                                                                \
        if ((level) <= bvnmgrDebugLevel.load(std::memory_order_relaxed))                \
            mgr_trace(bvnmgrIdent, "xml_util.cpp", (fn), __LINE__, __VA_ARGS__);        \
    } while (0)
