// Scope guards the configuration loaders share: a read configuration and a device block from the
// configuration's iterator, each freed where the loader leaves.
#pragma once

#include <cstdlib>

#include "qlnxml.h"
#include "qlnxml_lookup.h"

struct TesselGuard {
    Tessel *t;
    ~TesselGuard() {
        if (t) freeTessel(t);
    }
};

struct VDevBlock {
    XMLVDevIterator *it;
    ~VDevBlock() { free(it); }
    int count() const { return it ? it->count : 0; }
    VirtualDev *at(int i) const { return it->entries[i]; }
};
