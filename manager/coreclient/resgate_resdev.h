// The resource devices stacked on a virtual device while it is added (cache, group cache, Emberfield,
// Stillpoint resource): each loaded when the core lacks it and bound to the device it serves, from
// the device's side (forward) or from the resource device's own add (reverse). Internal to the add
// (resgate_addvdev.cpp).
#pragma once

#include <cstdint>

#include "qlnxml.h"

// The add's arguments, shared by the steps.
struct ResdevCall {
    Tessel *tessel;
    VirtualDev *vdev;
    int isNew, forceTape, fd;
    DynamicInfo *dinfo;
    int updateDXML;
    const char *dynPath;
};

// The group cache of snapshot group g is the cache device of VID 5,000,000 + g.
inline constexpr int RESDEV_GROUP_CACHE_BASE = 5000000;

// Both answer 0 to go on, or 1 when the add must fail with *status (left as it was when the step has
// no code of its own).
int resdevStackForward(const ResdevCall &c, int *status);
int resdevLinkSources(const ResdevCall &c, int *status);

// The Emberfield's size in bytes and interval in seconds by their units (64-bit).
uint64_t resdevEmberfieldBytes(int size, int sizeUnit);
uint64_t resdevEmberfieldSeconds(int interval, int intervalUnit);
