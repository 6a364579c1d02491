// Rescans and the configuration updates they start.
#include "scsi_rescan.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bv_sysroot.h"
#include "bvnmgr_trace.h"
#include "qlnlog.h"
#include "scsi_addrm.h"
#include "scsi_scan.h"

namespace {

// Records one error event; the log lock is held from before the source is initialised until after
// it is released, so two threads' events cannot interleave. A null param records no parameter,
// while an empty string still counts as one, which is why updates() turns a null file name into
// "".
void rescan_event(unsigned long id, const char *text, const char *param = nullptr) {
    QLNLogLock();
    QLNInitEventLog(RESCAN_EVENT_SOURCE, 2);
    if (param)
        QLNRecordEventText(RESCAN_EVENT_SOURCE, 'E', 2, id, text, 1, param);
    else
        QLNRecordEventText(RESCAN_EVENT_SOURCE, 'E', 2, id, text, 0);
    QLNReleaseEventLog();
    QLNLogUnlock();
}

// Started in a grandchild that the intermediate child leaves to init, so nothing waits for it and no
// zombie stays; only async-signal-safe calls between fork and exec.
void start_site_script() {
    // The path string and argv are built before the fork, because allocating memory in the child
    // of a threaded process could deadlock on a heap lock that another thread held.
    std::string path = bv_path(RESCAN_SITE_SCRIPT);
    struct stat st;
    // A site without the script is a normal case: the function returns silently, with no trace and
    // no event.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) return;
    const char *p = path.c_str();
    char *const argv[] = {const_cast<char *>(p), nullptr};
    pid_t child = fork();
    if (child < 0) {
        BVNMGR_TRACE(0, "cannot start %s: %s\n", p, strerror(errno));
        return;
    }
    if (child == 0) {
        // The new session cuts the script off from the manager's terminal and process group, so
        // signals sent to that group do not reach it.
        setsid();
        pid_t g = fork();
        if (g == 0) {
            execv(p, argv);
            // Reached only when execv fails. _exit skips atexit handlers and stdio flushing, which
            // would otherwise repeat work that belongs to the parent.
            _exit(127);
        }
        _exit(g < 0 ? 1 : 0);
    }
    int status = 0;
    // This wait is short, since the child exits right after its own fork. It collects the child,
    // and a signal that interrupts the wait only repeats it.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    BVNMGR_TRACE(2, "started %s\n", p);
}

// Steps 4 and 5 of both updates, by their answers.
int updates(const char *confFile, const char *dynFile, int stored, const std::function<int()> &dynamic) {
    // The dynamic update comes as a callable so that it runs only after the stored one succeeded.
    // With stored = 2 and a dynamic answer of 3 the result is 5; a stored answer of -1 gives -2
    // and dynamic() is never called. A dynamic failure gives -3 and does not undo the stored
    // update.
    if (stored < 0) {
        BVNMGR_TRACE(0, "ERROR: Updating Configuration file\n");
        rescan_event(EVENT_UPDATE_FAILED, "cannot update configuration", confFile ? confFile : "");
        return -2;
    }
    int d = dynamic();
    if (d < 0) {
        BVNMGR_TRACE(0, "ERROR: Updating Configuration file\n");
        rescan_event(EVENT_UPDATE_FAILED, "cannot update dynamic configuration", dynFile ? dynFile : "");
        return -3;
    }
    return stored + d;
}

// Shared ending of rescan and rescanEx. Its -1 equals check_scsi's answer for a failed scan; only
// the event number tells the two apart.
int probe_failed() {
    BVNMGR_TRACE(0, "cannot add scsi device\n");
    rescan_event(EVENT_ADD_FAILED, "cannot add new scsi device");
    return -1;
}

}  // namespace

int rescan(const char *confFile, const char *dynFile, int adapters, int maxChannel, int idStart, int idEnd,
           int lunStart, int lunEnd, int stopAtMissing, int mode, RebuildCallback callback) {
    // A refused probe ends the call here, so neither configuration is touched and the site script
    // is not started.
    if (add_all_scsi(adapters, maxChannel, idStart, idEnd, lunStart, lunEnd, stopAtMissing) != 0)
        return probe_failed();
    return check_scsi(confFile, dynFile, mode, callback);
}

int rescanEx(const char *confFile, const char *dynFile, int firstAdapter, int lastAdapter, int maxChannel,
             int idStart, int idEnd, int lunStart, int lunEnd, int stopAtMissing, int useLunReport, int mode,
             RebuildCallback callback) {
    if (add_all_scsiEx(firstAdapter, lastAdapter, maxChannel, idStart, idEnd, lunStart, lunEnd, stopAtMissing,
                       useLunReport) != 0)
        return probe_failed();
    return check_scsi(confFile, dynFile, mode, callback);
}

int check_scsi(const char *confFile, const char *dynFile, int mode, RebuildCallback callback) {
    int adapterCount = 0;
    SCSIAdapter *adapters = read_adapter(&adapterCount);
    // A negative count is treated as no adapters, and the scan goes on without them.
    if (adapterCount < 0) adapterCount = 0;
    SCSI_DEV **devs = static_cast<SCSI_DEV **>(calloc(SCSI_MAX_DEVICES, sizeof(SCSI_DEV *)));
    // A failed allocation takes the same path as a failed scan: event, then -1.
    int n = devs ? read_scsi(devs) : -1;
    int result;
    if (n < 0) {
        BVNMGR_TRACE(0, "ERROR: Cannot get SCSI information\n");
        rescan_event(EVENT_SCAN_FAILED, "cannot get scsi devices informatation");
        result = -1;
        n = 0;
    } else {
        // The script is only started, not waited for, so both updates may run before it finishes.
        // They work from the records already read above.
        start_site_script();
        int stored = xml_update(n, devs, confFile, mode, callback, adapterCount, adapters);
        // The lambda captures locals by reference, which is sound because updates() calls it
        // before returning and does not keep it.
        result = updates(confFile, dynFile, stored,
                         [&] { return dxml_update(n, devs, confFile, dynFile, adapterCount, adapters); });
    }
    emptySCSI_DEV(devs, n);  // a failed scan has freed its own records
    free(devs);
    free(adapters);
    return result;
}

int check_scsi_ex(const char *confFile, const char *dynFile, int mode, RebuildCallback callback,
                  SCSIAdapterList *adapters, SCSIDeviceList *devices, int partial) {
    // Bad arguments return -1 without a trace or an event, unlike a failed scan, which returns the
    // same value but records both.
    if (adapters == nullptr || adapters->count <= 0 || devices == nullptr) return -1;
    if (read_scsi_ex(devices) < 0) {
        BVNMGR_TRACE(0, "ERROR: Cannot get SCSI information\n");
        rescan_event(EVENT_SCAN_FAILED, "cannot get scsi devices informatation");
        return -1;
    }
    start_site_script();
    int stored = xml_update_ex(devices, confFile, mode, callback, adapters, partial);
    return updates(confFile, dynFile, stored,
                   [&] { return dxml_update_ex(devices, confFile, dynFile, adapters, partial); });
}

int rescan_rozadi(const char *confFile, const char *dynFile, const int *ids, const int *luns, int count, int add) {
    int status = 0;
    SCSIAdapterList *list = get_adapter_list_by_name("rozadi", &status);
    // Tested before status, so a missing adapter gives -1 whatever status holds.
    if (list == nullptr || list->count <= 0) {
        BVNMGR_TRACE(0, "adapter \"rozadi\" not found\n");
        freeSCSIAdapterList(list);
        return -1;
    }
    if (status != 0) {
        BVNMGR_TRACE(1, "Get \"%s\" adapter error %Xh, %d", "rozadi", unsigned(status), status);
        freeSCSIAdapterList(list);
        return status;
    }
    // Only the first adapter's number is used, for the range as well as for each add and remove.
    int host = list->adapters[0].number;
    SCSIDeviceList *devices = static_cast<SCSIDeviceList *>(calloc(1, sizeof(SCSIDeviceList)));
    if (devices == nullptr) {
        BVNMGR_TRACE(0, "cannot allocate memory for SCSIDeviceList.");
        freeSCSIAdapterList(list);
        return -1;
    }
    // Host 3 gives {3, -1, -1, -1, 3, -1, -1, -1}: the host fills the first slot of each half,
    // which holds the scan to that one adapter.
    const int range[8] = {host, -1, -1, -1, host, -1, -1, -1};
    for (int k = 0; k < 8; ++k) devices->range[k] = range[k];
    // A null array or a count of zero skips the loop, but the update below still runs. Single add
    // and remove answers are not collected; the result comes from the update.
    for (int i = 0; ids && luns && i < count; ++i) {
        if (add)
            add_scsi(host, 0, ids[i], luns[i]);
        else
            remove_scsi(host, 0, ids[i], luns[i]);
    }
    int result = add ? check_scsi_ex(confFile, dynFile, -1, nullptr, list, devices, 1)
                     : remove_scsi_rozadi_list(confFile, dynFile, ids, luns, count);
    // The contents go first, then the structure itself, which was allocated here. The list is
    // freed last because check_scsi_ex works on it.
    emptySCSIDeviceList(devices);
    free(devices);
    freeSCSIAdapterList(list);
    return result;
}
