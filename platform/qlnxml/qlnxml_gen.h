// Synthetic stored configurations of a chosen size, for tests, the benchmark and `confxml gen`. Not
// part of the library the system links.
#pragma once

#include "qlnxml.h"

struct QlnxmlGenSize {
    int vdevs = 2000;        // virtual devices, each with a primary data set
    int tapes = 200;         // of them virtual tapes (in tapeDevs), the rest virtual disks
    int sections = 4;        // sections per data set
    int mirrorEvery = 3;     // every n-th device is mirrored; 0 none
    int clients = 100;       // SAN clients
    int assignments = 4000;  // device assignments spread over the clients
    int pdevs = 16;          // physical devices holding the sections
};

// A new configuration (freeTessel), or null when out of memory.
Tessel *qlnxmlGenerate(const QlnxmlGenSize &size);
