/*
 * Builds a whole Tessel from a few counts: first the server's own fields, then adapters and
 * physical devices, virtual devices with their data sets, and clients. The parts refer to each
 * other by value: a section repeats a physical device's GUID and an assignment holds a VID, so
 * both sides must keep the same numbering. Contents come from constants, the sizes and loop
 * indexes alone, so equal sizes give equal configurations.
 */
#include "qlnxml_gen.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qxutil.h"

namespace {

char *dup(const std::string &s) {
    return strdup(s.c_str());
}

// kind separates the number spaces: 1 for physical devices, 2 for virtual ones. guid(1, 3) gives
// 00000001-0000-4000-8000-000000000003, whose 36 characters and terminator fit the buffer.
std::string guid(unsigned kind, unsigned n) {
    char b[40];
    snprintf(b, sizeof b, "%08x-0000-4000-8000-%012x", kind, n);
    return b;
}

// The memory is zeroed, so members the generator does not set stay null or 0.
template <class T>
T *rec() {
    return static_cast<T *>(calloc(1, sizeof(T)));
}

// Rounds the slots up to a multiple of step: 200 entries with step 64 ask for 256 slots, 64 for 64
// and 0 for 0. The count stored beside the array stays the unrounded one.
template <class T>
T **array(int n, int step) {
    return reinterpret_cast<T **>(allocPtrArray((n + step - 1) / step * step));
}

LocalDataSet *dataSet(int kind, int vid, const QlnxmlGenSize &size) {
    auto *ds = rec<LocalDataSet>();
    ds->kind = kind;
    ds->dataSet = kind - 1;
    ds->umapSegment = rec<UmapSegment>();
    ds->umapSegment->guid = dup(guid(1, unsigned(vid % size.pdevs)));
    ds->umapSegment->firstSector = vid * 8192;
    ds->umapSegment->lastSector = vid * 8192 + 4095;
    ds->umapSegment->mapWord1 = 131072;
    ds->umapSegment->mapWord2 = 128;
    ds->sectionCount = size.sections;
    ds->sections = array<PDevSection>(size.sections, 64);
    for (int s = 0; s < size.sections; ++s) {
        auto *sec = rec<PDevSection>();
        // Adding s puts consecutive sections on consecutive devices, and adding kind shifts the
        // mirror by one: with 16 devices, VID 3 starts on device 4 and its mirror on device 5.
        sec->guid = dup(guid(1, unsigned((vid + s + kind) % size.pdevs)));
        // 40960 is four sections of 10240 sectors, so up to four sections keep the ranges of
        // neighbouring VIDs apart.
        sec->firstSector = 1000000 + vid * 40960 + s * 10240;
        sec->lastSector = sec->firstSector + 10239;
        sec->seqNo = s + 1;
        sec->isLast = s + 1 == size.sections;
        sec->timestamp = 1700000000 + vid;
        ds->sections[s] = sec;
    }
    return ds;
}

}  // namespace

Tessel *qlnxmlGenerate(const QlnxmlGenSize &size) {
    auto *t = rec<Tessel>();
    t->name = dup("bench");
    t->ipAddress = dup("192.0.2.10");
    t->timestamp = dup("2024/01/02 03:04:05.00");
    t->port = 11577;
    t->updateCount = 1;
    t->inquiryString = dup("000002121F000032QUELAN  BREVAN DISK     v1.0");
    t->iscsiPort = 3260;
    t->mirrorSyncCmdsOut = 2;
    t->mirrorSyncBlockSize = 64;
    t->nextSnapshotId = 1000000001;

    PhysicalResource &pr = t->physicalResource;
    pr.adapterCount = 2;
    pr.adapters = array<PhysicalAdapter>(2, 16);
    for (int a = 0; a < 2; ++a) {
        auto *ad = rec<PhysicalAdapter>();
        ad->number = a;
        ad->status = 1;
        ad->info = dup("QLogic adapter");
        ad->module = dup("qla2xxx");
        ad->wwpn = dup("21000024ff00000" + std::to_string(a));
        pr.adapters[a] = ad;
    }
    pr.devSection.built = 1;
    pr.devSection.devCount = size.pdevs;
    pr.devSection.devices = array<PhysicalDev>(size.pdevs, 64);
    for (int p = 0; p < size.pdevs; ++p) {
        auto *d = rec<PhysicalDev>();
        d->name = dup("VENDOR:DISK");
        d->deviceType = dup("Direct-Access");
        d->guid = dup(guid(1, unsigned(p)));
        d->category = 1;
        d->owner = dup("bench");
        d->adapter = p % 2;
        d->id = p;
        d->lastSector = 2000000000;
        d->sectorSize = 512;
        d->inquiry = dup("VENDOR  DISK            0001");
        pr.devSection.devices[p] = d;
    }

    int disks = size.vdevs - size.tapes;
    t->virtualDevCount = disks;
    t->virtualDevs = array<VirtualDev>(disks, 64);
    t->tapeDevCount = size.tapes;
    t->tapeDevs = array<VirtualDev>(size.tapes, 64);
    for (int i = 0; i < size.vdevs; ++i) {
        // VIDs start at 1 and disks come first: the default sizes give 1 to 1800 to disks and 1801
        // to 2000 to tapes.
        int vid = i + 1;
        auto *v = rec<VirtualDev>();
        v->id = vid;
        v->name = dup("vdev" + std::to_string(vid));
        v->owner = dup("bench");
        v->guid = dup(guid(2, unsigned(vid)));
        v->type = i < disks ? 1 : 16;
        // Matches the total that dataSet lays out: four sections give 40959, counted from 0.
        v->lastSector = size.sections * 10240 - 1;
        v->blockSize = 512;
        bool mirrored = size.mirrorEvery > 0 && vid % size.mirrorEvery == 0;
        v->dataSetCount = mirrored ? 2 : 1;
        v->dataSets = array<LocalDataSet>(v->dataSetCount, 2);
        v->dataSets[0] = dataSet(1, vid, size);
        if (mirrored) v->dataSets[1] = dataSet(2, vid, size);
        if (i < disks) {
            t->virtualDevs[i] = v;
        } else {
            v->tapeProperties = rec<TapeProperties>();
            v->tapeProperties->mediaTypeCode = -1;
            v->tapeProperties->mediaType = dup("DLTIV");
            v->tapeProperties->barcode = dup("BC" + std::to_string(100000 + vid));
            v->tapeProperties->maxCapacityMB = 20;
            v->tapeProperties->incrementMB = 1;
            t->tapeDevs[i - disks] = v;
        }
    }
    t->nextVirtualDevId = size.vdevs + 1;

    t->sanClientCount = size.clients;
    t->sanClients = array<SANClient>(size.clients, 64);
    int per = size.clients > 0 ? size.assignments / size.clients : 0;
    for (int c = 0; c < size.clients; ++c) {
        auto *cl = rec<SANClient>();
        cl->name = dup("client" + std::to_string(c + 1));
        cl->id = c + 1;
        cl->ipAddress = dup("198.51.100." + std::to_string(c % 250 + 1));
        cl->resourceGroupCount = 1;
        cl->resourceGroups = array<ResourceGroup>(1, 64);
        auto *g = rec<ResourceGroup>();
        // The first clients take one more each until the remainder is used up: 10 assignments over
        // 3 clients give 4, 3 and 3.
        int n = per + (c < size.assignments - per * size.clients ? 1 : 0);
        g->assignmentCount = n;
        g->assignments = array<ResourceAssignment>(n, 64);
        for (int k = 0; k < n; ++k) {
            auto *a = rec<ResourceAssignment>();
            // Each client starts per VIDs after the one before and wraps at the last device: by
            // default client 1 gets VIDs 1 to 40, client 2 gets 41 to 80, and client 51 starts at
            // 1 again.
            a->vid = (c * per + k) % (size.vdevs > 0 ? size.vdevs : 1) + 1;
            a->access = 2;
            g->assignments[k] = a;
        }
        cl->resourceGroups[0] = g;
        t->sanClients[c] = cl;
    }
    t->nextClientId = size.clients + 1;
    return t;
}
