// Path status judged against a scan, the failover state of the dynamic configuration, the failover
// peer's name, and the section updaters of the dynamic configuration (under its lock).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qlnlog.h"
#include "qxutil.h"
#include "scsi_records.h"
#include "xml_util.h"
#include "xml_util_internal.h"

namespace {

constexpr const char *EVENT_SOURCE = "libbvnmgr";
constexpr int EVENT_CATEGORY = 2;
constexpr int VENDOR_AT = 16;
constexpr int VENDOR_LEN = 8;

// Each id belongs to one reason in mark_offline, except that StatusA and Status share 10212.
constexpr unsigned long EV_OFFLINE_GUID = 10210;
constexpr unsigned long EV_OFFLINE_STATUS = 10212;
constexpr unsigned long EV_OFFLINE_MISSING = 10213;
constexpr unsigned long EV_OFFLINE_CAPACITY = 10215;

}  // namespace

void xmlu_event(char type, unsigned long id, const char *text, const char *p1, const char *p2, const char *p3) {
    const char *params[3] = {p1, p2, p3};
    // Parameters count up to the first null one, so a null p2 also drops p3: p1, null, p3 gives n
    // = 1.
    int n = 0;
    while (n < 3 && params[n]) ++n;
    // The log lock is held from the initialisation to the release, so events from other users of
    // that lock cannot mix with this one.
    QLNLogLock();
    QLNInitEventLog(EVENT_SOURCE, EVENT_CATEGORY);
    QLNRecordEventTextArr(EVENT_SOURCE, type, EVENT_CATEGORY, id, text, n, params);
    QLNReleaseEventLog();
    QLNLogUnlock();
}

bool xmlu_vendor_is(const char *inquiry, const char *vendor) {
    // The compared field is characters 16 to 23, so a text shorter than 24 characters never
    // matches. The vendor argument must be padded with blanks to eight characters, as in "VTX
    // ".
    if (inquiry == nullptr || strlen(inquiry) < size_t(VENDOR_AT + VENDOR_LEN)) return false;
    return strncmp(inquiry + VENDOR_AT, vendor, VENDOR_LEN) == 0;
}

// --- Path status -----------------------------------------------------------------------------------

namespace {

// StatusA and Status mean the same state; their event texts differ only in the closing full stop.
// The scan record passed to mark_offline must be non-null for Guid and Capacity, which print its
// fields, and may be null for the others.
enum class Offline { StatusA, Status, Guid, Capacity, Missing };

// A null text counts as an empty one, so null against "" is no difference.
bool texts_differ(const char *a, const char *b) { return strcmp(a ? a : "", b ? b : "") != 0; }

// Returns PATH_OFFLINE on every path, which lets get_scsi_status return the call directly. With
// report at 0 it does so without a trace or an event.
int mark_offline(Offline why, const PhysicalDev *p, const char *acsl, const SCSI_DEV *d, int report) {
    if (!report) return PATH_OFFLINE;
    const char *guid = p->guid ? p->guid : "";
    const int a = p->adapter, c = p->channel, i = p->id, l = p->lun;
    switch (why) {
    case Offline::StatusA:
    case Offline::Status:
        XMLU_TRACE(0, "MGT_ERROR {11747} Mark OFFLINE ACSL=%d:%d:%d:%d GUID=\"%s\", SCSI_DEV status is offline\n", a,
                  c, i, l, guid);
        xmlu_event('E', EV_OFFLINE_STATUS,
                   why == Offline::StatusA
                       ? "Marked Physical Device [%1] OFFLINE because scsi status indicate OFFLINE, [GUID: %2]."
                       : "Marked Physical Device [%1] OFFLINE because scsi status indicate OFFLINE, [GUID: %2]",
                   acsl, guid);
        break;
    case Offline::Guid:
        XMLU_TRACE(0, "MGT_ERROR {11747} Mark OFFLINE ACSL=%d:%d:%d:%d GUID=\"%s\", mismatch GUID: scsi=\"%s\"\n", a,
                  c, i, l, guid, d->guid);
        xmlu_event('E', EV_OFFLINE_GUID,
                   "Marked Physical Device [%1] OFFLINE because its GUID: %2 does not match scsi GUID: %3.", acsl,
                   guid, d->guid);
        break;
    case Offline::Capacity:
        XMLU_TRACE(0,
                  "MGT_ERROR {11747} Mark OFFLINE ACSL=%d:%d:%d:%d GUID=\"%s\", mismatch endingSector: xml=\"%ld\" "
                  "scsi=\"%ld\"\n",
                  a, c, i, l, guid, long(p->lastSector), long(d->lastSector));
        xmlu_event('E', EV_OFFLINE_CAPACITY,
                   "Marked Physical Device [%1] OFFLINE because its storage capacity has changed, [GUID: %2].", acsl,
                   guid);
        break;
    case Offline::Missing:
        XMLU_TRACE(0, "MGT_ERROR {11747} Mark offline ACSL=%d:%d:%d:%d GUID=\"%s\", not found in SCSI_DEV list.\n", a,
                  c, i, l, guid);
        xmlu_event('E', EV_OFFLINE_MISSING,
                   "Marked Physical Device [%1] OFFLINE because it did not respond correctly to inquiry, [GUID: %2].",
                   acsl, guid);
        break;
    }
    return PATH_OFFLINE;
}

// Decides whether a scan record may be judged at all. Attributes, support and an inquiry are
// required throughout; a capacity is required too, unless the vendor field is "VTX" or
// isReadableCapacityDevice says no for the record. A record refused here counts as absent, so its
// path can end as Missing.
bool takes_part(const SCSI_DEV *d) {
    if (d == nullptr || !d->gotStorAttr || !d->supported || !d->gotInquiry) return false;
    if (xmlu_vendor_is(d->inquiry, "VTX     ")) return true;
    return d->gotCapacity || !isReadableCapacityDevice(d);
}

}  // namespace

// Looks for the scan record at the path's adapter, channel, id and lun. The first one there with
// the same device type decides the result, and later duplicates are not looked at. Report only
// switches traces and events; the returned status is the same without it.
int get_scsi_status(const PhysicalDev *p, int count, SCSI_DEV *const *devs, int report) {
    if (p == nullptr) {
        XMLU_TRACE(0, "Bad input.");
        return PATH_OFFLINE;
    }
    char acsl[XMLU_ACSL_ROOM];
    snprintf(acsl, sizeof acsl, "%u:%u:%u:%u", unsigned(p->adapter), unsigned(p->channel), unsigned(p->id),
             unsigned(p->lun));
    XMLU_TRACE(99, "get_scsi_status: PDev guid: %s, acsl:%d,%d,%d,%d\n", p->guid ? p->guid : "", p->adapter,
              p->channel, p->id, p->lun);
    // Separates "nothing at this address" from "something there, but of another device type",
    // which the last line reports under different event ids.
    bool seen = false;
    // A null list skips the loop, so the path is then judged Missing.
    for (int k = 0; devs && k < count; ++k) {
        const SCSI_DEV *d = devs[k];
        if (!takes_part(d)) continue;
        if (d->adapter != p->adapter || d->channel != p->channel || d->id != p->id || d->lun != p->lun) continue;
        seen = true;
        // A different type does not settle the matter, because a later record at the same address
        // may still fit. If none does, the path ends offline as Status (10212), not as Missing
        // (10213).
        if (texts_differ(p->deviceType, d->type)) {
            if (report)
                XMLU_TRACE(0, "Mark OFFLINE ACSL=%d:%d:%d:%d GUID=\"%s\", mismatch device type: xml=\"%s\" scsi=\"%s\"\n",
                          p->adapter, p->channel, p->id, p->lun, p->guid ? p->guid : "",
                          p->deviceType ? p->deviceType : "", d->type);
            continue;
        }
        // A changed inquiry text is only traced; it does not take the path offline.
        if (report && texts_differ(p->inquiry, d->inquiry))
            XMLU_TRACE(2, "Warning ACSL=%d:%d:%d:%d GUID=\"%s\", mismatch inquiry string: xml=\"%s\" scsi=\"%s\"\n",
                      p->adapter, p->channel, p->id, p->lun, p->guid ? p->guid : "", p->inquiry ? p->inquiry : "",
                      d->inquiry);
        // A service-enabled device that the scan sees as virtualized is accepted by its matching
        // qsid. This test must come before the GUID comparison, which could otherwise reject the
        // same device; here only the scan status counts.
        if (p->category == SCSI_CATEGORY_SERVICE_ENABLED && d->category == SCSI_CATEGORY_VIRTUALIZED &&
            p->qsidRelianceEnabled && p->qsid && strcmp(p->qsid, d->qsid) == 0)
            return d->status == PATH_ONLINE ? PATH_ONLINE : mark_offline(Offline::StatusA, p, acsl, d, report);
        const bool qsidGuid = isQSID(p) != 0;
        // An empty scan GUID is no evidence of a mismatch, so the comparison is skipped and the
        // later tests decide.
        if ((p->category == SCSI_CATEGORY_VIRTUALIZED || qsidGuid) && d->guid[0] != '\0' && texts_differ(p->guid, d->guid))
            return mark_offline(Offline::Guid, p, acsl, d, report);
        // Capacity is checked only for direct devices that isQSID does not recognise. The stored
        // end sector is converted to unsigned 32 bits first, so both sides compare as unsigned
        // numbers.
        if (p->category == SCSI_CATEGORY_DIRECT && !qsidGuid && uint32_t(p->lastSector) != d->lastSector)
            return mark_offline(Offline::Capacity, p, acsl, d, report);
        return d->status == PATH_ONLINE ? PATH_ONLINE : mark_offline(Offline::Status, p, acsl, d, report);
    }
    return mark_offline(seen ? Offline::Status : Offline::Missing, p, acsl, nullptr, report);
}

// --- Failover state ----------------------------------------------------------------------------------

namespace {

// Returns 1 when the state was changed and written, 0 when the file already held it, and -1 on
// failure. The equal case skips the write, so repeating a call leaves the file alone. dir must not
// be null, since it goes straight into a std::string.
int set_fo_state(int state, const char *dir) {
    char name[64];
    if (XML_BREVAN_FNAME_EXT(".dat", name, sizeof name) == nullptr) return -1;
    std::string path = std::string(dir) + "/" + name;
    // Taken before the read and kept until after the write, so the record changed here is the
    // latest one among users of this lock.
    QXLOCK *lock = qxLockDXML(path.c_str(), DXML_LOCK_MODE);
    if (lock == nullptr) {
        XMLU_TRACE(0, "cannot lock dynamic configuration %s\n", path.c_str());
        return -1;
    }
    DynamicInfo *info = readDynamicInfo(path.c_str());
    int result;
    if (info == nullptr) {
        XMLU_TRACE(0, "cannot parse dynamic configuration %s\n", path.c_str());
        result = -1;
    } else if (info->failoverState == state) {
        result = 0;
    } else {
        info->failoverState = state;
        result = cacheDynamicInfo(path.c_str(), info) == 0 ? 1 : -1;
        if (result < 0) XMLU_TRACE(0, "cannot write dynamic configuration %s\n", path.c_str());
    }
    freeDynamicInfo(info);
    qxUnlockSem(lock, 0);
    return result;
}

// The directory names a file that is rewritten: only folders below <home>/etc, without "..".
bool fo_dir_allowed(const char *dir) {
    char etc[512];
    if (dir == nullptr || XML_BREVAN_SUBDIR("etc", etc, sizeof etc) == nullptr) return false;
    size_t n = strlen(etc);
    // The character after the prefix must be a slash with something behind it. With etc as
    // "/h/etc", "/h/etc/a" passes, while "/h/etcx", "/h/etc" and "/h/etc/" fail. dir[n + 1] is
    // read only once dir[n] is known to be a slash, so the test stays inside the text.
    if (strncmp(dir, etc, n) != 0 || dir[n] != '/' || dir[n + 1] == '\0') return false;
    // The rest starts at the slash and gets another one at its end, so a closing ".." is found as
    // well: "/a/.." becomes "/a/../".
    std::string rest(dir + n);
    rest += '/';
    return rest.find("/../") == std::string::npos;
}

}  // namespace

// Uses the directory that XMLGetConfPathByIP finds for a null address, then returns what
// set_fo_state returns: 1 changed, 0 already so, -1 failed.
int dupdate_fo_state(int state) {
    char dir[512];
    if (!XMLGetConfPathByIP(nullptr, dir, sizeof dir)) return -1;
    return set_fo_state(state, dir);
}

// Here the caller names the directory, so it must pass fo_dir_allowed before any path is built
// from it. The results are those of dupdate_fo_state, with -1 also for a refused directory.
int dupdate_fo_stateEx(int state, const char *dir) {
    if (!fo_dir_allowed(dir)) {
        XMLU_TRACE(0, "refused configuration directory %s\n", dir ? dir : "(null)");
        return -1;
    }
    return set_fo_state(state, dir);
}

int dxml_get_fo_state(const char *dynPath) {
    DynamicInfo *info = readDynamicInfo(dynPath);
    if (info == nullptr) return -1;
    // Copied out first, because the record is freed before the return.
    int state = info->failoverState;
    freeDynamicInfo(info);
    return state;
}

// Returns 1 with the name copied, 0 when no peer name is configured, and -1 on failure; out is
// written only in the first case. It must have room for FO_PEER_NAME_ROOM characters.
int xml_get_fo_peer_name(const char *confPath, char *out) {
    if (out == nullptr) return -1;
    Tessel *t = readTessel(confPath);
    if (t == nullptr) return -1;
    const char *name = nullptr;
    // The primary entry wins only when it is named and enabled. Otherwise the secondary's name is
    // taken, whatever its own enabled flag holds.
    if (t->failoverPrimary && t->failoverPrimary->name && t->failoverPrimary->enabled)
        name = t->failoverPrimary->name;
    else if (t->failoverSecondary && t->failoverSecondary->name)
        name = t->failoverSecondary->name;
    int result = 0;
    if (name) {
        // The strict comparison leaves room for the terminating zero; a longer name gives -1 and
        // is not cut. name points into the configuration, so the copy must precede freeTessel.
        result = strlen(name) < size_t(FO_PEER_NAME_ROOM) ? 1 : -1;
        if (result == 1) strcpy(out, name);
    }
    freeTessel(t);
    return result;
}

// --- Section updaters --------------------------------------------------------------------------------

namespace {

using SectionStep = int (*)(Tessel *tessel, DITessel *dyn);

// Shared frame of the three updaters: load the stored configuration, lock and load the dynamic
// one, let step change it in memory, then write it back. Returns the step's count, or a negative
// code that tells which stage failed.
int update_section(const char *confPath, const char *dynPath, SectionStep step) {
    Tessel *tessel = readTessel(confPath);
    if (tessel == nullptr) {
        XMLU_TRACE(0, "cannot parse xml file %s\n", confPath ? confPath : "");
        xmlu_event('E', EV_PARSE, "cannot parse configuration", confPath ? confPath : "");
        return xmlu_code(XMLU_ERR_CONF);
    }
    QXLOCK *lock = qxLockDXML(dynPath, DXML_LOCK_MODE);
    if (lock == nullptr) {
        XMLU_TRACE(0, "cannot lock dynamic configuration %s\n", dynPath ? dynPath : "");
        freeTessel(tessel);
        return xmlu_code(XMLU_ERR_DYNAMIC);
    }
    DynamicInfo *dyn = readDynamicInfo(dynPath);
    if (dyn == nullptr) {
        XMLU_TRACE(0, "cannot parse dynamic xml file %s\n", dynPath ? dynPath : "");
        xmlu_event('E', EV_PARSE, "cannot parse dynamic configuration", dynPath ? dynPath : "");
        freeTessel(tessel);
        qxUnlockSem(lock, 0);
        return xmlu_code(XMLU_ERR_DYNAMIC);
    }
    // A positive count means dyn was changed and must be written. Zero or a negative code skips
    // the write, so whatever a failed step did in memory is dropped.
    int count = step(tessel, dyn);
    // The stored configuration goes before dyn is written, so a step must not leave dyn pointing
    // into tessel.
    freeTessel(tessel);
    if (count > 0 && cacheDynamicInfo(dynPath, dyn) != 0) {
        XMLU_TRACE(0, "cannot write dynamic configuration %s\n", dynPath);
        count = xmlu_code(XMLU_ERR_WRITE);
    }
    freeDynamicInfo(dyn);
    qxUnlockSem(lock, 0);
    return count;
}

// Turns any negative result into the one client-list code; counts pass through, since
// update_section decides on the write from them.
int client_step(Tessel *tessel, DITessel *dyn) {
    int r = dtsl_update_client_list(&dyn->sanClientList, tessel);
    if (r >= 0) return r;
    XMLU_TRACE(0, "cannot update dynamic xml \n");
    return xmlu_code(XMLU_ERR_CLIENTS);
}

// Like client_step, but any failure comes back as the physical-resource code.
int physical_step(Tessel *tessel, DITessel *dyn) {
    int r = dtsl_update_phy_res_deleted(&dyn->physicalResource, &tessel->physicalResource);
    if (r >= 0) return r;
    XMLU_TRACE(0, "cannot update dynamic xml physical resource\n");
    return xmlu_code(XMLU_ERR_PHYSICAL);
}

}  // namespace

int dxml_update_client_list(const char *confPath, const char *dynPath) {
    return update_section(confPath, dynPath, client_step);
}

int dxml_update_san_res(const char *confPath, const char *dynPath) {
    // The result is passed on untranslated, so negative values from _dxml_update_san_res reach the
    // caller as they are, unlike those of the other two updaters.
    return update_section(confPath, dynPath, [](Tessel *t, DITessel *d) { return _dxml_update_san_res(t, d); });
}

int dxml_update_phy_res(const char *confPath, const char *dynPath) {
    return update_section(confPath, dynPath, physical_step);
}
