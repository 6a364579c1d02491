// The sysfs lists of the Linux SCSI layer.
#include "scsi_sysfs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "bv_sysroot.h"
#include "bvnmgr_trace.h"
#include "qxutil.h"

// Turns the entries of /sys/class/scsi_device into address lists and device records. Two separate
// walks read the folder: acsl_list takes bare addresses from GetNextACSL and ends at the first
// name that does not parse, while proc_list builds a record per sub-folder with
// getSysClassScsiDevice and merely skips such names. Both grow their pointer arrays through append
// and release what they have gathered when it fails. The texts of a record come one by one from
// getScsiInfoItem, and this table turns the numeric type into a name.
const ScsiTypeEntry scsiTypeValue[SCSI_TYPE_CODES] = {
    {"Direct-Access", true},  {"Sequential-Access", true},
    {"Printer", true},        {"Processor", false},
    {"WORM", true},           {"CD-ROM", true},
    {"Scanner", true},        {"Optical Device", true},
    {"Medium Changer", true}, {"Communications", false},
    {"Unknown", false},       {"Unknown", false},
    {"Unknown", false},       {"Enclosure", false},
    {"Unknown", false},       {"Unknown", false},
    {"Unknown", false},       {"Unknown", false},
    {"Unknown", false},       {"Unknown", false},
    {"Unknown", false},       {"Unknown", false},
    {"Unknown", false},       {"Unknown", false},
    {"Unknown", false},       {"Unknown", false},
    {"Unknown", false},       {"Unknown", false},
    {"Unknown", false},       {"Unknown", false},
    {"Unknown", false},       {"Unknown", false},
};

const char *scsi_type_name(int code) {
    // The mask keeps the index within the 32 entries whatever the code: 0x25 reads as 5, "CD-ROM",
    // and -1 as 31, "Unknown".
    return scsiTypeValue[code & 0x1F].name;
}

namespace {

const char *const kClass = "/sys/class/scsi_device";

// Stores item in the next slot of a growable pointer array: false (array kept) when memory is short.
template <class T>
bool append(T ***items, int *count, T *item) {
    // On false the item has not been stored, so it still belongs to the caller, who must free it
    // apart from the list.
    void **grown = reallocPtrArray(reinterpret_cast<void **>(*items), *count, SCSI_LIST_STEP);
    if (grown == nullptr) return false;
    *items = reinterpret_cast<T **>(grown);
    (*items)[(*count)++] = item;
    return true;
}

bool parse_acsl(const char *name, int *a, int *c, int *i, int *l) {
    // A name with too few numbers may still have set the first ones: "1:0:2" gives 3 and leaves l
    // unset. Callers therefore parse into locals and use them only on true.
    return sscanf(name, "%d:%d:%d:%d", a, c, i, l) == 4;
}

SCSIDevices *acsl_list(bool one, int adapter) {
    std::string dir = bv_path(kClass);
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        BVNMGR_TRACE(0, "scsi module not loaded\n");
        return nullptr;
    }
    // The zeroed block starts with count 0 and null items, so the one check below covers a failure
    // of either allocation.
    auto *list = static_cast<SCSIDevices *>(calloc(1, sizeof(SCSIDevices)));
    if (list) list->items = reinterpret_cast<SCSIAddress **>(allocPtrArray(SCSI_LIST_STEP));
    if (list == nullptr || list->items == nullptr) {
        BVNMGR_TRACE(0, "Can't allocate memory for SCSIDevices");
        free(list);
        closedir(d);
        return nullptr;
    }
    int a, c, i, l;
    while (GetNextACSL(d, &a, &c, &i, &l)) {
        // With one false the adapter argument plays no part and each address is kept.
        if (one && a != adapter) continue;
        SCSIAddress *addr = create_scsi_address(a, c, i, l);
        if (addr == nullptr || !append(&list->items, &list->count, addr)) {
            BVNMGR_TRACE(0, "Can't allocate memory for SCSIDevices");
            // The address is not in the list at this point, so freeSCSIDevices would miss it; when
            // create_scsi_address itself failed, this frees null, which does nothing.
            free(addr);
            freeSCSIDevices(list);
            closedir(d);
            return nullptr;
        }
        BVNMGR_TRACE(3, "Got acsl: %d:%d:%d:%d", a, c, i, l);
    }
    closedir(d);
    return list;
}

// The ProcDevice list of the folder's sub-folders that lie within range (null: every one).
ProcDeviceList *proc_list(const int *range) {
    std::string dir = bv_path(kClass);
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        BVNMGR_TRACE(0, "MGT_ERROR: scsi module not loaded\n");
        return nullptr;
    }
    auto *list = static_cast<ProcDeviceList *>(calloc(1, sizeof(ProcDeviceList)));
    if (list) list->items = reinterpret_cast<ProcDevice **>(allocPtrArray(SCSI_LIST_STEP));
    if (list == nullptr || list->items == nullptr) {
        BVNMGR_TRACE(0, "Can't allocate memory for ProcDeviceList");
        free(list);
        closedir(d);
        return nullptr;
    }
    while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        // stat follows symbolic links, so an entry that links to a device folder counts as a
        // folder in the test below; lstat would report the link and lose the device.
        if (stat(path.c_str(), &st) != 0) {
            BVNMGR_TRACE(3, "Failed to stat %s, errno=%d", path.c_str(), errno);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) continue;
        ProcDevice *pd = getSysClassScsiDevice(e->d_name);
        // A folder whose name does not give four numbers is left out here and the walk goes on,
        // unlike in acsl_list.
        if (pd == nullptr) continue;
        if (range) {
            const int have[4] = {pd->adapter, pd->channel, pd->id, pd->lun};
            bool in = true;
            // range[k] is the lower and range[k + 4] the upper bound of the same number, both
            // inclusive. With {0,0,0,1, 9,9,9,5}, 1:0:2:1 passes but 2:0:0:0 fails, because its
            // lun 0 is below 1 although its adapter lies well inside.
            for (int k = 0; k < 4; ++k) {
                if (range[k] >= 0 && have[k] < range[k]) in = false;
                if (range[k + 4] >= 0 && have[k] > range[k + 4]) in = false;
            }
            if (!in) {
                BVNMGR_TRACE(3, "Rejected %d:%d:%d:%d, because not within specified acsl range.", pd->adapter,
                             pd->channel, pd->id, pd->lun);
                // emptyProcDevice leaves the record itself allocated, hence the free after it.
                emptyProcDevice(pd);
                free(pd);
                continue;
            }
        }
        if (!append(&list->items, &list->count, pd)) {
            BVNMGR_TRACE(0, "Can't allocate memory for ProcDeviceList");
            // The record was not stored, so it has to go separately before the list releases those
            // it holds.
            emptyProcDevice(pd);
            free(pd);
            freeProcDeviceList(list);
            closedir(d);
            return nullptr;
        }
    }
    closedir(d);
    // The elements are pointers, so the comparators receive the address of a ProcDevice pointer.
    // The order follows from whether a range was passed, even if all its bounds are negative.
    qsort(list->items, size_t(list->count), sizeof(ProcDevice *),
          range ? compare_ProcDevice_by_ID : compare_ProcDevice);
    return list;
}

}  // namespace

SCSIDevices *get_acsl_list() {
    return acsl_list(false, 0);
}

SCSIDevices *get_acsl_list_by_adapter(int adapter) {
    return acsl_list(true, adapter);
}

void freeSCSIDevices(SCSIDevices *list) {
    if (list == nullptr) return;
    if (list->items) {
        for (int i = 0; i < list->count; ++i) free(list->items[i]);
        freePtrArray(reinterpret_cast<void **>(list->items));
    }
    free(list);
}

// The position lives in dir, so repeated calls walk the folder once. The outputs are written only
// when all four numbers were read, and a 0 does not tell the end from a name that failed to parse.
int GetNextACSL(DIR *dir, int *adapter, int *channel, int *id, int *lun) {
    if (dir == nullptr) return 0;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        int a, c, i, l;
        if (!parse_acsl(e->d_name, &a, &c, &i, &l)) return 0;
        *adapter = a, *channel = c, *id = i, *lun = l;
        return 1;
    }
    return 0;
}

char *getScsiInfoItem(const char *name, int item) {
    static const char *const attrs[] = {"vendor", "model", "rev", "type", "scsi_level"};
    if (name == nullptr || item < SCSI_ITEM_VENDOR || item > SCSI_ITEM_LEVEL) return nullptr;
    char rel[512];
    // Items start at 1 and the array at 0, so item 4 reads attrs[3], "type"; the range check above
    // keeps the index valid.
    snprintf(rel, sizeof rel, "%s/%s/device/%s", kClass, name, attrs[item - 1]);
    FILE *f = fopen(bv_path(rel).c_str(), "re");
    if (f == nullptr) return nullptr;
    char line[256];
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    // An empty file gives no line and so yields null, not an empty text.
    if (!got) return nullptr;
    // Without a newline strcspn returns the text's length, and the write just replaces the
    // terminator. Trailing blanks stay.
    line[strcspn(line, "\n")] = '\0';
    return strdup(line);
}

ProcDevice *getSysClassScsiDevice(const char *name) {
    int a, c, i, l;
    if (name == nullptr || !parse_acsl(name, &a, &c, &i, &l)) return nullptr;
    auto *d = static_cast<ProcDevice *>(calloc(1, sizeof(ProcDevice)));
    if (d == nullptr) {
        BVNMGR_TRACE(0, "MGT_ERROR: Can't allocate memory for ProcDevice, %d:%d:%d:%d\n", a, c, i, l);
        return nullptr;
    }
    *d = ProcDevice{a, c, i, l, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};
    // An attribute that cannot be read stays null and does not fail the record, so users must
    // expect null texts.
    d->vendor = getScsiInfoItem(name, SCSI_ITEM_VENDOR);
    d->model = getScsiInfoItem(name, SCSI_ITEM_MODEL);
    d->rev = getScsiInfoItem(name, SCSI_ITEM_REV);
    if (char *t = getScsiInfoItem(name, SCSI_ITEM_TYPE)) {
        // The table's name is a constant, so the record gets its own heap copy like its other
        // texts.
        d->type = strdup(scsi_type_name(atoi(t)));
        free(t);
    }
    if (char *s = getScsiInfoItem(name, SCSI_ITEM_LEVEL)) {
        char level[16];
        // A kernel value of "6" becomes "05", and "3" becomes "02".
        snprintf(level, sizeof level, "%02d", atoi(s) - 1);
        d->scsi_level = strdup(level);
        free(s);
    }
    return d;
}

ProcDeviceList *getProcDeviceList() {
    return proc_list(nullptr);
}

ProcDeviceList *getProcDeviceListEx(const SCSIDeviceList *list) {
    // Null must be caught here, since proc_list takes a null range as "no bounds".
    if (list == nullptr) return nullptr;
    return proc_list(list->range);
}
