// The recording double of the reconciliation.
#include "reconcile_double.h"

#include "scsi_adapter.h"
#include "scsi_records.h"

namespace {

// Looking up an unknown function creates its empty queue, so a test need not prepare one. Each
// value serves one call: with 4 queued for a function, its first call returns 4 and the next
// returns 0.
int answer(const std::string &fn) {
    auto &q = reconcile_double().answers[fn];
    if (q.empty()) return 0;
    int a = q.front();
    q.pop_front();
    return a;
}

// Decimal, without padding, so a test can compare against literals such as "6:0:1:0".
std::string addr(const SCSI_DEV *d) {
    return std::to_string(d->adapter) + ":" + std::to_string(d->channel) + ":" + std::to_string(d->id) + ":" +
           std::to_string(d->lun);
}

ReconcileCall full(const char *fn, int count, SCSI_DEV **devices, const char *conf, int adapterCount) {
    ReconcileCall c;
    c.fn = fn;
    c.count = count;
    // A null array or null slot adds no address while count stays as passed, so addresses may be
    // shorter than count.
    for (int k = 0; devices && k < count; ++k)
        if (devices[k]) c.addresses.push_back(addr(devices[k]));
    c.conf = conf ? conf : "";
    c.adapterCount = adapterCount;
    return c;
}

// Copies out of the list what a test compares, so the record outlives a list the caller empties or
// frees. A null list leaves count 0, no addresses and a range of zeros.
ReconcileCall ranged(const char *fn, SCSIDeviceList *list, const char *conf, SCSIAdapterList *adapters,
                     int partial) {
    ReconcileCall c;
    c.fn = fn;
    if (list) {
        c.count = list->count;
        for (int k = 0; k < list->count; ++k)
            if (list->devs[k]) c.addresses.push_back(addr(list->devs[k]));
        for (int k = 0; k < 8; ++k) c.range[k] = list->range[k];
    }
    c.conf = conf ? conf : "";
    // -1 marks a null adapter list, apart from 0 for an empty one.
    c.adapterCount = adapters ? adapters->count : -1;
    c.partial = partial;
    return c;
}

}  // namespace

// One instance serves the entry points and the tests, built on the first call. Its calls and
// queued answers last until reset().
ReconcileDouble &reconcile_double() {
    static ReconcileDouble d;
    return d;
}

int xml_update(int count, SCSI_DEV **devices, const char *confFile, int mode, RebuildCallback callback,
               int adapterCount, SCSIAdapter *) {
    ReconcileCall c = full("xml_update", count, devices, confFile, adapterCount);
    c.mode = mode;
    // Only the callback's presence is kept; it is not invoked here.
    c.callback = callback != nullptr;
    // Recorded before the answer is taken, so a call told to fail still shows up in calls.
    reconcile_double().calls.push_back(c);
    return answer(c.fn);
}

int dxml_update(int count, SCSI_DEV **devices, const char *confFile, const char *dynFile, int adapterCount,
                SCSIAdapter *) {
    ReconcileCall c = full("dxml_update", count, devices, confFile, adapterCount);
    c.dyn = dynFile ? dynFile : "";
    reconcile_double().calls.push_back(c);
    return answer(c.fn);
}

int xml_update_ex(SCSIDeviceList *list, const char *confFile, int mode, RebuildCallback callback,
                  SCSIAdapterList *adapters, int partial) {
    ReconcileCall c = ranged("xml_update_ex", list, confFile, adapters, partial);
    c.mode = mode;
    c.callback = callback != nullptr;
    reconcile_double().calls.push_back(c);
    return answer(c.fn);
}

int dxml_update_ex(SCSIDeviceList *list, const char *confFile, const char *dynFile, SCSIAdapterList *adapters,
                   int partial) {
    ReconcileCall c = ranged("dxml_update_ex", list, confFile, adapters, partial);
    c.dyn = dynFile ? dynFile : "";
    reconcile_double().calls.push_back(c);
    return answer(c.fn);
}

int remove_scsi_rozadi_list(const char *confFile, const char *dynFile, const int *ids, const int *luns,
                            int count) {
    ReconcileCall c;
    c.fn = "remove_scsi_rozadi_list";
    c.conf = confFile ? confFile : "";
    c.dyn = dynFile ? dynFile : "";
    c.count = count;
    // Ids and luns are stored as pairs, index by index; if either array is null both stay empty.
    for (int k = 0; ids && luns && k < count; ++k) {
        c.ids.push_back(ids[k]);
        c.luns.push_back(luns[k]);
    }
    reconcile_double().calls.push_back(c);
    return answer(c.fn);
}
