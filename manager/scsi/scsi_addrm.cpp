// Kernel requests that add, remove and probe SCSI devices.
#include "scsi_addrm.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "bv_sysroot.h"
#include "bvnmgr_trace.h"
#include "coreclient.h"
#include "kbv_node.h"
#include "qlnxml.h"
#include "scsi_adapter.h"
#include "scsi_exec.h"
#include "scsi_ident.h"
#include "scsi_sysfs.h"

namespace {

bool superuser() {
    return geteuid() == 0;
}

// Writes one request text to a kernel file: 0, or -1 traced at level.
int write_request(const char *path, const char *text, int level) {
    char why[STRERROR_MT_LEN];
    int fd = bv_open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        BVNMGR_TRACE(level, "cannot open %s: %s\n", path, strerror_mt(errno, why));
        return -1;
    }
    // The text goes out in a single write, because a sysfs or proc file takes each write as one
    // whole request. A count below n is therefore a failure and the rest is not sent afterwards.
    size_t n = strlen(text);
    ssize_t w = bv_write(fd, text, n);
    // Saved before bv_close, which may change errno; the trace below needs the reason the write
    // gave.
    int err = errno;
    bv_close(fd);
    if (w != ssize_t(n)) {
        // The precision drops the closing newline from the trace: "remove\n" has n = 7, so 6
        // characters are printed. Every text passed in must end in a newline for this to hold.
        BVNMGR_TRACE(level, "cannot write \"%.*s\" to %s: %s\n", int(n) - 1, text, path,
                     w < 0 ? strerror_mt(err, why) : "short write");
        return -1;
    }
    return 0;
}

// The level is the caller's choice: remove_scsi passes 0 because a named device is expected to
// exist, remove_all_scsi passes 3 because it tries 128 fixed addresses, whether or not a device is
// there.
int delete_device(int adapter, int channel, int id, int lun, int level) {
    char path[128];
    snprintf(path, sizeof path, "%s/%d:%d:%d:%d/device/delete", "/sys/class/scsi_device", adapter, channel,
             id, lun);
    return write_request(path, "remove\n", level);
}

// The host is chosen by the path and only channel, id and LUN are in the text. The write result is
// dropped; callers that must know whether a device appeared ask exist_acsl afterwards.
void probe(int adapter, int channel, int id, int lun) {
    char path[96], text[64];
    snprintf(path, sizeof path, "%s/host%d/scan", "/sys/class/scsi_host", adapter);
    snprintf(text, sizeof text, "%d %d %d\n", channel, id, lun);
    write_request(path, text, 3);
}

// Inclusive limits with the -1 defaults already resolved. Channels start at 0, so they need no
// lower limit. A low limit above its high one simply makes the probe loops run zero times.
struct Bounds {
    int chan_hi, id_lo, id_hi, lun_lo, lun_hi;
};

// Example: maxChannel -1, ids 14 to -1 and LUNs 2 to -1 become channel 0, ids 14 to 15 and LUN 2
// alone.
Bounds bounds_of(int maxChannel, int idStart, int idEnd, int lunStart, int lunEnd) {
    Bounds b;
    b.chan_hi = maxChannel < 0 ? 0 : maxChannel;
    b.id_lo = idStart < 0 ? 0 : idStart;
    b.id_hi = idEnd < 0 ? 15 : idEnd;
    // A negative start also discards lunEnd: -1 to 5 probes LUN 0, not LUNs 0 to 5.
    if (lunStart < 0) {
        b.lun_lo = b.lun_hi = 0;
    } else {
        b.lun_lo = lunStart;
        b.lun_hi = lunEnd < 0 ? lunStart : lunEnd;
    }
    return b;
}

// The adapters to probe: -1 (first) is every adapter, 0 to the number of host adapters minus one; a
// first above the last is taken as that full range.
void adapter_range(int *first, int *last) {
    // With a count of 6 the full range is 0 to 5. A negative answer is treated as 0, which gives 0
    // to -1, so the loops over adapters do nothing.
    int n = get_adapter_num();
    if (n < 0) n = 0;
    if (*first == -1) {
        *first = 0;
        *last = n - 1;
    } else if (*first > *last) {
        // Traced before the two values are overwritten, so the log shows the range as the caller
        // gave it.
        BVNMGR_TRACE(0, "Invalid scsi adapter range, start: %d greater then end: %d\n", *first, *last);
        *first = 0;
        *last = n - 1;
        BVNMGR_TRACE(0, "Reset invalid scsi adapter range to start: %d and end: %d\n", *first, *last);
    }
    BVNMGR_TRACE(3, "Add scsi adapter range, start: %d to end: %d\n", *first, *last);
}

// The aic79xx driver's host: its own SCSI id, or -1 for another driver.
int aic79xx_own_id(int adapter) {
    // The presence of this file is what marks the host as an aic79xx one; only then is the id
    // looked up in it.
    std::string path = bv_path("/proc/scsi/aic79xx/" + std::to_string(adapter));
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return find_aix79xx_scsiid(path.c_str());
}

// For other drivers own is -1, which matches no id because id_lo is never below 0.
bool skip_own_id(int adapter, int id, int own) {
    if (id != own) return false;
    BVNMGR_TRACE(3, "MGT_INFO: skip the scsi id for aic79xx (adapter %d, scsi id %d)\n", adapter, own);
    return true;
}

void probe_luns(int first, int last, const Bounds &b, bool stopAtMissing) {
    char company[256];
    XMLGetEnv("BVCOMP", company, "Quelanix", sizeof company);
    // A plain, case-sensitive substring test, so "Ostrin Systems" matches too.
    bool ostrin = strstr(company, "Ostrin") != nullptr;
    for (int a = first; a <= last; ++a) {
        int own = aic79xx_own_id(a);
        // Cuts only the upper limit: LUNs 0 to 31 become 0 to 7 on an aic79xx host and stay as
        // they are elsewhere.
        int lun_hi = own >= 0 && b.lun_hi > 7 ? 7 : b.lun_hi;
        if (a == 8 && ostrin) continue;
        for (int c = 0; c <= b.chan_hi; ++c)
            for (int i = b.id_lo; i <= b.id_hi; ++i) {
                if (skip_own_id(a, i, own)) continue;
                for (int l = b.lun_lo; l <= lun_hi; ++l) {
                    probe(a, c, i, l);
                    // Asked after the probe, so a LUN that this probe has just added counts as
                    // present. The break leaves the LUN loop alone; the next id starts again at
                    // lun_lo.
                    if (stopAtMissing && !exist_acsl(a, c, i, l)) break;
                }
            }
    }
}

// LUN 0 has to be present first because the report is requested through it. An id without LUN 0,
// or whose report fails, is traced and passed over, and the walk goes on with the next id.
void probe_reported(int first, int last, const Bounds &b) {
    for (int a = first; a <= last; ++a) {
        int own = aic79xx_own_id(a);
        int lun_hi = own >= 0 ? 7 : 255;
        for (int c = 0; c <= b.chan_hi; ++c)
            for (int i = b.id_lo; i <= b.id_hi; ++i) {
                if (skip_own_id(a, i, own)) continue;
                probe(a, c, i, 0);
                if (!exist_acsl(a, c, i, 0)) {
                    BVNMGR_TRACE(1, "Fail to add the zero lun device %d %d %d 0, unable to get lun report.",
                                 a, c, i);
                    continue;
                }
                // Cleared for each id, so no LUN reported by the previous one is probed here.
                uint8_t map[LUN_MAP_LEN] = {};
                if (getluns(a, c, i, 0, map) != 0) {
                    BVNMGR_TRACE(1, "Fail to get lun report from %d %d %d 0.", a, c, i);
                    continue;
                }
                // Starts at 1 since LUN 0 was probed above. The index reaches 255, so LUN_MAP_LEN
                // must stay at least 256.
                for (int l = 1; l <= lun_hi; ++l)
                    if (map[l] == 1) probe(a, c, i, l);
            }
    }
}

}  // namespace

int add_scsi(int adapter, int channel, int id, int lun) {
    if (!superuser()) return 1;
    char text[96];
    snprintf(text, sizeof text, "scsi add-single-device %d %d %d %d\n", adapter, channel, id, lun);
    return write_request("/proc/scsi/scsi", text, 0);
}

int remove_scsi(int adapter, int channel, int id, int lun) {
    if (!superuser()) return 1;
    return delete_device(adapter, channel, id, lun, 0);
}

int remove_all_scsi() {
    if (!superuser()) return 1;
    // Single results are ignored: an address with no device has no delete file, and that must not
    // end the sweep.
    for (int a = 0; a < 8; ++a)
        for (int i = 0; i < 16; ++i) delete_device(a, 0, i, 0, 3);
    return 0;
}

void remove_scsi_rozadi() {
    const char *name = "rozadi";
    int status = 0;
    SCSIAdapterList *adapters = get_adapter_list_by_name(name, &status);
    if (adapters == nullptr || adapters->count == 0) {
        BVNMGR_TRACE(0, "\"%s\" adapter not found.", name);
        freeSCSIAdapterList(adapters);
        return;
    }
    int host = adapters->adapters[0].number;
    auto *list = static_cast<SCSIDeviceList *>(calloc(1, sizeof(SCSIDeviceList)));
    if (list == nullptr) {
        BVNMGR_TRACE(0, "cannot allocate memory for SCSIDeviceList.");
        freeSCSIAdapterList(adapters);
        return;
    }
    // The host fills slots 0 and 4 and -1 the others, so host 3 gives {3, -1, -1, -1, 3, -1, -1,
    // -1}: the adapter is fixed while channel, id and LUN stay open.
    const int range[8] = {host, -1, -1, -1, host, -1, -1, -1};
    memcpy(list->range, range, sizeof range);
    list->procDeviceList = getProcDeviceListEx(list);
    if (list->procDeviceList == nullptr) {
        BVNMGR_TRACE(0, "\"%s\" procDeviceList is NULL.", name);
    } else {
        // Walks a list taken before the first deletion. A device that cannot be deleted does not
        // stop the others, and remove_scsi makes the superuser check on each call.
        for (int k = 0; k < list->procDeviceList->count; ++k) {
            const ProcDevice *d = list->procDeviceList->items[k];
            remove_scsi(d->adapter, d->channel, d->id, d->lun);
        }
    }
    // Must come before free, which gives back only the struct itself.
    emptySCSIDeviceList(list);
    free(list);
    freeSCSIAdapterList(adapters);
}

int exist_acsl(int adapter, int channel, int id, int lun) {
    // Any result other than BV_NO_DEVICE counts as present.
    return open_sg_deviceX(adapter, channel, id, lun, nullptr) != BV_NO_DEVICE ? 1 : 0;
}

int add_all_scsi(int adapters, int maxChannel, int idStart, int idEnd, int lunStart, int lunEnd,
                 int stopAtMissing) {
    if (!superuser()) return 1;
    int first, last;
    if (adapters < 0) {
        first = last = -1;
    } else if (adapters <= 0xFFFF) {
        first = last = adapters;
    } else {
        // The first adapter is stored plus one so that a range from 0 differs from a single
        // adapter: 0 to 3 is 1 << 16 | 3 = 65539, which unpacks to first 0 and last 3, whereas
        // plain 3 means adapter 3 alone.
        first = (adapters >> 16) - 1;
        last = adapters & 0xFFFF;
    }
    adapter_range(&first, &last);
    probe_luns(first, last, bounds_of(maxChannel, idStart, idEnd, lunStart, lunEnd), stopAtMissing != 0);
    return 0;
}

int add_all_scsiEx(int firstAdapter, int lastAdapter, int maxChannel, int idStart, int idEnd, int lunStart,
                   int lunEnd, int stopAtMissing, int useLunReport) {
    if (!superuser()) return 1;
    int first = firstAdapter, last = lastAdapter;
    adapter_range(&first, &last);
    Bounds b = bounds_of(maxChannel, idStart, idEnd, lunStart, lunEnd);
    // The report path still takes channels and ids from b, but neither its LUN limits nor
    // stopAtMissing.
    if (useLunReport)
        probe_reported(first, last, b);
    else
        probe_luns(first, last, b, stopAtMissing != 0);
    return 0;
}
