// The dynamic configuration brought in step with the stored one and a scan after a rescan, under the
// dynamic-configuration lock. These two sit alone in their object: tests of the rescans link doubles
// in their place.
#include <cstdlib>

#include "qlnxml.h"
#include "qxutil.h"
#include "reconcile.h"
#include "scsi_adapter.h"
#include "scsi_records.h"
#include "xml_util.h"
#include "xml_util_internal.h"

namespace {


// Refreshes the dynamic file from the stored one by running update steps that each return a change
// count or a negative failure. Both public functions go through refresh and differ in the physical
// step they pass in and in whether the other steps run. The result is the total of changes, 0 when
// nothing differed and the file was not rewritten, or -1.
const char *text(const char *s) { return s ? s : ""; }

// The physical step of a refresh, on the configurations read.
template <class Physical>
int refresh(const char *fn, const char *confFile, const char *dynFile, bool physicalOnly, Physical physical) {
    Tessel *tessel = readTessel(confFile);
    if (tessel == nullptr) {
        XMLU_TRACE_AS(fn, 0, "cannot parse xml file %s\n", text(confFile));
        xmlu_event('E', EV_PARSE, "cannot parse configuration", text(confFile));
        return -1;
    }
    // Held from before the read until after the write, so that no other lock holder's update can
    // slip in between and be overwritten.
    QXLOCK *lock = qxLockDXML(dynFile, DXML_LOCK_MODE);
    if (lock == nullptr) {
        XMLU_TRACE_AS(fn, 0, "cannot lock dynamic configuration %s\n", text(dynFile));
        freeTessel(tessel);
        return -1;
    }
    DynamicInfo *dyn = readDynamicInfo(dynFile);
    if (dyn == nullptr) {
        XMLU_TRACE_AS(fn, 0, "cannot parse dynamic xml file %s\n", text(dynFile));
        xmlu_event('E', EV_PARSE, "cannot parse configuration", text(dynFile));
        freeTessel(tessel);
        qxUnlockSem(lock, 0);
        return -1;
    }
    int header = 0, phys = 0, san = 0, clients = 0;
    bool failed = false;
    // Each condition runs its step and stores the count; a negative one ends the chain. Skipped
    // steps keep 0 and add nothing to the sum.
    if (!physicalOnly && (header = dtsl_update_header(&dyn->name, tessel->name)) < 0) {
        XMLU_TRACE_AS(fn, 0, "cannot update dynamic xml header\n");
        failed = true;
    } else if ((phys = physical(dyn, tessel)) < 0) {
        XMLU_TRACE_AS(fn, 0, "cannot update dynamic xml physical resource\n");
        failed = true;
    } else if (!physicalOnly && (san = dtsl_update_san_res(&dyn->sanResource, tessel)) < 0) {
        XMLU_TRACE_AS(fn, 0, "cannot update dynamic xml san resource\n");
        failed = true;
    } else if (!physicalOnly && (clients = dtsl_update_client_list(&dyn->sanClientList, tessel)) < 0) {
        XMLU_TRACE_AS(fn, 0, "cannot update dynamic xml \n");
        failed = true;
    }
    freeTessel(tessel);
    int sum = header + phys + san + clients;
    // The sum cannot show failure by itself: one header change and a physical step of -1 would add
    // up to 0.
    if (failed) {
        sum = -1;
    } else if (sum != 0 && writeDynamicInfo(dynFile, dyn) != 0) {
        XMLU_TRACE_AS(fn, 0, "cannot write dynamic configuration %s\n", text(dynFile));
        sum = -1;
    }
    freeDynamicInfo(dyn);
    // Reached on success and failure alike once the dynamic file has been read.
    qxUnlockSem(lock, 0);
    return sum;
}

}  // namespace

int dxml_update(int count, SCSI_DEV **devices, const char *confFile, const char *dynFile, int adapterCount,
                SCSIAdapter *adapters) {
    return refresh(__func__, confFile, dynFile, false, [&](DynamicInfo *dyn, Tessel *tessel) {
        return _dtsl_update_phy_res(dyn, count, devices, tessel, adapterCount, adapters);
    });
}

int dxml_update_ex(SCSIDeviceList *list, const char *confFile, const char *dynFile, SCSIAdapterList *adapters,
                   int partial) {
    // A nonzero partial limits the refresh to the physical section.
    return refresh(__func__, confFile, dynFile, partial != 0, [&](DynamicInfo *dyn, Tessel *tessel) {
        return dtsl_update_phy_res_ex(dyn, list, tessel, adapters);
    });
}
