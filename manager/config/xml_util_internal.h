// What the reconciliation's helper units share among themselves.
#pragma once

#include "qlnxml.h"

// Room of an address text "a:c:i:l".
inline constexpr int XMLU_ACSL_ROOM = 48;

bool xmlu_has_alias_at(const PhysicalDev *pdev, int adapter, int channel, int id, int lun);

// Records one event of the management library (source "libbvnmgr", category 2) with up to three
// arguments; null arguments end the list.
bool xmlu_vendor_is(const char *inquiry, const char *vendor);  // inquiry characters 16 to 23

void xmlu_event(char type, unsigned long id, const char *text, const char *p1 = nullptr, const char *p2 = nullptr,
                const char *p3 = nullptr);
