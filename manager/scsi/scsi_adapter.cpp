// The host adapter table.
#include "scsi_adapter.h"

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <scsi/scsi.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "bv_syslog.h"
#include "bv_sysroot.h"
#include "bvnmgr_trace.h"
#include "coreclient.h"
#include "kbv_node.h"
#include "pdconn.h"
#include "scsi_nodes.h"
#include "scsi_qlogic.h"

namespace {

// What the walk over /proc/scsi meets.
enum class Ev {
    StatDriver,  // a stat of an entry of /proc/scsi failed (path: the entry)
    OpenDriver,  // a driver folder does not open (path: the folder)
    StatFile,    // a stat of an entry of a driver folder failed (path: the entry)
    NotFile,     // an entry of a driver folder is no regular file (path: the entry)
    Adapter,     // an adapter file (path: the file; number: its host number)
};

// A Seen is good just for the length of the visitor's call: path refers to a string local to the
// walk, and a later readdir on the same folder may overwrite the record driver points to. A
// visitor copies what it wants to keep.
struct Seen {
    Ev ev;
    const dirent *driver;  // the driver folder's entry (not for StatDriver)
    const std::string &path;
    int number;
};

// Both marks lie at the bottom of int's range, apart from the answers visitors give (0, 1 and
// small negative codes), so that -3, say, ends the walk and is passed on as it is.
constexpr int kGoOn = INT_MIN + 1;  // a visitor's answer: go on with the walk
constexpr int kNoProc = INT_MIN;    // the walk's answer: /proc/scsi does not open

// Walks /proc/scsi, handing every event to fn; stops at fn's first answer other than kGoOn and
// answers it, or kGoOn at the end, or kNoProc.
template <class Fn>
int walk(Fn fn) {
    std::string top = bv_path("/proc/scsi");
    DIR *d = opendir(top.c_str());
    if (d == nullptr) return kNoProc;
    int r = kGoOn;
    // One r steers both loops: an answer met in a driver folder ends the inner loop, passes
    // closedir(dd) and then ends this one, so both folders are closed on every way out.
    while (r == kGoOn) {
        dirent *drv = readdir(d);
        if (drv == nullptr) break;
        // Without the test for "sg", a file such as sg/7 would be taken for host 7.
        if (strcmp(drv->d_name, ".") == 0 || strcmp(drv->d_name, "..") == 0 || strcmp(drv->d_name, "sg") == 0)
            continue;
        std::string dpath = top + "/" + drv->d_name;
        struct stat st;
        if (stat(dpath.c_str(), &st) != 0) {
            r = fn(Seen{Ev::StatDriver, nullptr, dpath, -1});
            continue;
        }
        // Plain files directly below /proc/scsi raise no event, so they are neither an error nor
        // an adapter.
        if (!S_ISDIR(st.st_mode)) continue;
        DIR *dd = opendir(dpath.c_str());
        if (dd == nullptr) {
            r = fn(Seen{Ev::OpenDriver, drv, dpath, -1});
            continue;
        }
        while (r == kGoOn) {
            dirent *f = readdir(dd);
            if (f == nullptr) break;
            if (strcmp(f->d_name, ".") == 0 || strcmp(f->d_name, "..") == 0) continue;
            std::string fpath = dpath + "/" + f->d_name;
            // A regular file whose name is not all digits is passed over in silence: "stats" and
            // "0a" raise no event, while "12" reaches atoi and becomes host 12.
            if (stat(fpath.c_str(), &st) != 0)
                r = fn(Seen{Ev::StatFile, drv, fpath, -1});
            else if (!S_ISREG(st.st_mode))
                r = fn(Seen{Ev::NotFile, drv, fpath, -1});
            else if (is_real_adapter_name(f->d_name))
                r = fn(Seen{Ev::Adapter, drv, fpath, atoi(f->d_name)});
        }
        closedir(dd);
    }
    closedir(d);
    return r;
}

// Reads the first line of an adapter file into info (256 bytes, line end cut) and answers whether the
// file is a redirector of this host: 1 local, 0 not, -1 when it does not open.
int read_adapter_file(const std::string &path, char *info) {
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        // info is left untouched here, so get_adapter_info still shows "None" and
        // get_adapters_info the zeros it has put there.
        BVNMGR_TRACE(0, "ERROR: Cannot open %s\n", path.c_str());
        return -1;
    }
    int local = 0;
    // An empty file leaves this empty text and answers 0, which get_adapters_info counts as an
    // adapter.
    info[0] = '\0';
    if (fgets(info, 256, f) != nullptr) {
        size_t n = strcspn(info, "\n");
        // This has to be noted before the cut below overwrites the line end. fgets takes at most
        // 255 characters, so a missing line end means that the line goes on or that the file has
        // ended.
        bool whole = info[n] == '\n';
        info[n] = '\0';
        if (strstr(info, "Quelanix Brevan Redirector") != nullptr) {
            // The rest of an over-long first line is no second line.
            for (int ch; !whole && (ch = getc(f)) != EOF;) whole = ch == '\n';
            char second[256];
            if (fgets(second, sizeof second, f) != nullptr && strstr(second, "127.0.0.1") != nullptr)
                local = 1;
        }
    }
    fclose(f);
    return local;
}

// The attribute has its own declaration because GCC does not take it in this place on a
// definition; it lets the compiler check the arguments against fmt.
void report(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A failure of the node mapping: standard error and the system log.
void report(const char *fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    fputs(text, stderr);
    bv_syslog_open("mgtcore:error", LOG_CONS, LOG_DAEMON);
    // The finished text goes through "%s" because a name or error text in it could hold a percent
    // sign.
    bv_syslog(LOG_NOTICE, "%s", text);
    bv_syslog_close();
}

// Copies the entries of table that pass keep, in table order, into a new array of list: false when
// that array cannot be had (list left with count 0 and no array).
template <class Keep>
bool copy_matching(SCSIAdapterList *list, const SCSIAdapter *table, int n, Keep keep) {
    // The first pass counts, the second copies, so keep is asked twice about an entry and must
    // answer the same both times. list must come in zeroed, since its count serves as the index to
    // append at.
    int count = 0;
    for (int i = 0; i < n; ++i) count += keep(table[i]) ? 1 : 0;
    if (count == 0) return true;
    list->adapters = static_cast<SCSIAdapter *>(calloc(size_t(count), sizeof(SCSIAdapter)));
    if (list->adapters == nullptr) return false;
    for (int i = 0; i < n; ++i)
        if (keep(table[i])) list->adapters[list->count++] = table[i];
    return true;
}

}  // namespace

int is_real_adapter_name(const char *name) {
    if (name == nullptr || name[0] == '\0') return 0;
    // The cast is needed because isdigit is undefined for negative values, which a plain char
    // above 127 can be.
    for (const char *p = name; *p; ++p)
        if (!isdigit(static_cast<unsigned char>(*p))) return 0;
    return 1;
}

int compare_adapter_number(const void *a, const void *b) {
    // The difference stays within int as long as both numbers are zero or more. qsort is not
    // stable, so two drivers holding the same number may come out in either order.
    return static_cast<const SCSIAdapter *>(a)->number - static_cast<const SCSIAdapter *>(b)->number;
}

int set_adapter_info_base_on_name(const struct dirent *entry, char *info) {
    // The names are matched as prefixes, so "megaraid_mbox" counts as "megaraid". None of them is
    // the beginning of another, so the order of the rows does not matter.
    static const struct {
        const char *prefix, *text;
    } vendors[] = {{"qla", "QLogic"},           {"blkscsi", "Quelanix"}, {"megaraid", "MegaRAID"},
                   {"fakescsi", "Fake"},        {"cpq", "Compaq"},       {"mptscsih", "LSI"},
                   {"rozadi", "Hosted Backup"}, {"iscsi", "iSCSI"}};
    if (entry == nullptr) {
        BVNMGR_TRACE(0, "ERROR: dirent cannot be NULL");
        return -1;
    }
    if (entry->d_name[0] == '\0') {
        BVNMGR_TRACE(0, "ERROR: dirent.d_name cannot be NULL");
        return -1;
    }
    for (const auto &v : vendors) {
        if (strncmp(entry->d_name, v.prefix, strlen(v.prefix)) == 0) {
            // The longest text, "Hosted Backup", needs 14 bytes with its end. Without a match info
            // is not written, and the caller can fill it from the adapter file.
            if (info) strcpy(info, v.text);
            return 1;
        }
    }
    return 0;
}

int get_adapters_info(SCSIAdapter *table, int capacity, int dropLocalRedirectors) {
    if (table == nullptr) return -ESRCH;
    // Loaded once for the whole walk and anew on each call, so a changed connection table takes
    // effect at the next call.
    PDConnectionTable *conn = PDCONNGetTable(nullptr);
    int filled = 0;
    // This visitor traces what it cannot read and goes on, whereas get_adapter_num gives up at the
    // first such entry.
    int r = walk([&](const Seen &s) {
        switch (s.ev) {
            case Ev::StatDriver:
            case Ev::StatFile:
                BVNMGR_TRACE(0, "ERROR: stat: %s\n", s.path.c_str());
                return kGoOn;
            case Ev::OpenDriver:
                BVNMGR_TRACE(0, "ERROR: Cannot open %s\n", s.path.c_str());
                return kGoOn;
            case Ev::NotFile:
                return kGoOn;
            case Ev::Adapter:
                break;
        }
        // Catches a capacity of 0 before table[0] is touched; with a larger capacity the last line
        // of this visitor has already ended the walk.
        if (filled >= capacity) return 0;
        SCSIAdapter &e = table[filled];
        // The entry is built in the next free slot before it is known whether it counts. If it
        // does not, filled stays put and the next adapter clears and reuses the slot, so entries
        // from filled onwards mean nothing.
        memset(&e, 0, sizeof e);
        e.number = s.number;
        snprintf(e.moduleName, sizeof e.moduleName, "%s", s.driver->d_name);
        get_adapter_wwpn(e.number, e.wwpn);
        // With no table at all both fields keep their zeros; with a table that lacks this driver
        // the type is PDCONN_NONE and the check flag is 1.
        if (conn) {
            const PDConnection *c = PDCONNGetPDConnection(conn, e.moduleName);
            e.connectionType = c ? c->connectionType : PDCONN_NONE;
            e.checkAlias = c ? c->checkAlias : 1;
        }
        BVNMGR_TRACE(3, "probing adapter %d, found %s/%s", e.number, e.moduleName,
                     strrchr(s.path.c_str(), '/') + 1);
        bool counted;
        // A known driver name settles the matter without opening the adapter file, so such an
        // adapter is not tested for being a redirector.
        if (set_adapter_info_base_on_name(s.driver, e.info) == 1) {
            BVNMGR_TRACE(3, "adapter %d: %s", e.number, e.info);
            counted = true;
        } else {
            int local = read_adapter_file(s.path, e.info);
            if (local == 1) e.localRedirector = 1;
            // A file that does not open (-1) takes no entry. A local redirector takes one only
            // when the caller keeps them.
            counted = local == 0 || (local == 1 && !dropLocalRedirectors);
        }
        if (counted) ++filled;
        return filled >= capacity ? 0 : kGoOn;
    });
    // Released ahead of the kNoProc test so that the early return does not leak it.
    PDCONNFreeTable(conn);
    if (r == kNoProc) {
        BVNMGR_TRACE(0, "ERROR: Cannot open %s\n", bv_path("/proc/scsi").c_str());
        return -1;
    }
    // Sorting comes after the cut at capacity: a short table holds the first adapters met in
    // directory order, not the lowest numbers.
    qsort(table, size_t(filled), sizeof(SCSIAdapter), compare_adapter_number);
    return filled;
}

SCSIAdapter *read_adapter(int *count) {
    int dummy;
    if (count == nullptr) count = &dummy;
    // This count includes local redirectors, which the second walk drops: seven files with one
    // local redirector give room for seven entries and a count of six.
    int n = get_adapter_num();
    if (n <= 0) {
        *count = 0;
        return nullptr;
    }
    auto *table = static_cast<SCSIAdapter *>(calloc(size_t(n), sizeof(SCSIAdapter)));
    if (table == nullptr) {
        BVNMGR_TRACE(0, "cannot malloc\n");
        *count = -1;
        return nullptr;
    }
    // The capacity n also guards against adapters that turn up between the two walks. On failure
    // the zeroed table is still returned, with a count of 0, so callers test both and free it.
    int r = get_adapters_info(table, n, 1);
    *count = r < 0 ? 0 : r;
    return table;
}

int get_adapter_num() {
    int count = 0;
    // One entry that cannot be read makes the whole count negative, and read_adapter then answers
    // no table at all.
    int r = walk([&](const Seen &s) {
        switch (s.ev) {
            case Ev::StatDriver:
                BVNMGR_TRACE(0, "ERROR: stat: %s\n", s.path.c_str());
                return -ENOENT;
            case Ev::StatFile:
                BVNMGR_TRACE(0, "%s is not an adapter", s.path.c_str());
                return -ENOENT;
            case Ev::OpenDriver:
                BVNMGR_TRACE(0, "ERROR: Cannot open %s\n", s.path.c_str());
                return -1;
            case Ev::NotFile:
                BVNMGR_TRACE(1, "%s is not an adapter", s.path.c_str());
                return kGoOn;
            case Ev::Adapter:
                ++count;
                return kGoOn;
        }
        return kGoOn;
    });
    if (r == kNoProc) {
        BVNMGR_TRACE(0, "ERROR: Cannot open %s\n", bv_path("/proc/scsi").c_str());
        return -1;
    }
    // An answer of kGoOn means that the walk came to its end; anything else is the error code of
    // the visitor, and the count so far is dropped.
    return r == kGoOn ? count : r;
}

int get_adapters(int *numbers, int capacity) {
    if (numbers == nullptr) return -ESRCH;
    int count = 0;
    int r = walk([&](const Seen &s) {
        switch (s.ev) {
            case Ev::StatDriver:
            case Ev::StatFile:
                return -ENOENT;
            case Ev::OpenDriver:
                return -1;
            case Ev::NotFile:
                return kGoOn;
            case Ev::Adapter:
                break;
        }
        // A capacity of 0 or less stops here before anything is stored.
        if (count >= capacity) return 0;
        numbers[count++] = s.number;
        return count >= capacity ? 0 : kGoOn;
    });
    if (r == kNoProc) return -ESRCH;
    // Here 0 means that the array is full, which is a success. An error met before that wins over
    // the count, though some numbers may already have been stored.
    return r == kGoOn || r == 0 ? count : r;
}

int get_adapter_info(int number, char *info) {
    char none[256];
    if (info == nullptr) info = none;
    // Set before the walk, so the text stands when nothing matches and on every error.
    strcpy(info, "None");
    // The first match in directory order ends the walk. An unreadable entry met before it gives an
    // error, one that comes after it goes unnoticed.
    int r = walk([&](const Seen &s) {
        switch (s.ev) {
            case Ev::StatDriver:
                return -2;
            case Ev::OpenDriver:
                return -3;
            case Ev::StatFile:
                return -4;
            case Ev::NotFile:
                return kGoOn;
            case Ev::Adapter:
                break;
        }
        if (s.number != number) return kGoOn;
        BVNMGR_TRACE(3, "probing adapter %d, found %s/%s", number, s.driver->d_name,
                     strrchr(s.path.c_str(), '/') + 1);
        if (set_adapter_info_base_on_name(s.driver, info) == 1) return 0;
        int local = read_adapter_file(s.path, info);
        // -EIO is -5 on Linux, which keeps an unreadable adapter file apart from the codes -1 to
        // -4.
        return local < 0 ? -EIO : local;
    });
    if (r == kNoProc) {
        BVNMGR_TRACE(0, "ERROR: Cannot open %s\n", bv_path("/proc/scsi").c_str());
        return -1;
    }
    // A missing adapter and a plain one both answer 0; the text "None" tells them apart.
    return r == kGoOn ? 0 : r;
}

int is_local_redir(int number) {
    // Errors are negative, so an adapter that cannot be read counts as not local.
    return get_adapter_info(number, nullptr) > 0 ? 1 : 0;
}

int get_adapter_module_name(int number, char *name) {
    int r = walk([&](const Seen &s) {
        switch (s.ev) {
            case Ev::StatDriver:
                return -2;
            case Ev::OpenDriver:
                return -3;
            case Ev::StatFile:
                // Used for its value, -4, the code get_adapter_info gives for the same event.
                return -EINTR;
            case Ev::NotFile:
                return kGoOn;
            case Ev::Adapter:
                break;
        }
        if (s.number != number) return kGoOn;
        if (name) snprintf(name, 256, "%s", s.driver->d_name);
        return 0;
    });
    if (r == kNoProc) return -1;
    // Reaching the end without a match is an error here (-5), unlike in get_adapter_info; name is
    // then left as it was.
    return r == kGoOn ? -EIO : r;
}

SCSIAdapterList *get_adapter_list(const char *moduleName, int connectionType) {
    auto *list = static_cast<SCSIAdapterList *>(calloc(1, sizeof(SCSIAdapterList)));
    if (list == nullptr) {
        BVNMGR_TRACE(0, "MGT_ERROR: cannot allocate memory\n");
        return nullptr;
    }
    int n = 0;
    SCSIAdapter *table = read_adapter(&n);
    // Both tests are needed: read_adapter may answer a table with a count of 0, which still has to
    // be freed.
    if (table == nullptr || n <= 0) {
        BVNMGR_TRACE(3, "Cannot read adapters");
        free(table);
        return list;
    }
    auto keep = [&](const SCSIAdapter &a) {
        return (moduleName == nullptr || strcmp(a.moduleName, moduleName) == 0) &&
               (connectionType < 0 || a.connectionType == connectionType);
    };
    // When the copy fails, the list is still handed out, with count 0 and no array.
    if (!copy_matching(list, table, n, keep)) {
        BVNMGR_TRACE(0, "MGT_ERROR: cannot allocate memory\n");
    } else if (list->count > 0) {
        BVNMGR_TRACE(3, "adapters of driver %s, connection type %d: %d, the first %d",
                     moduleName ? moduleName : "any", connectionType, list->count, list->adapters[0].number);
    } else {
        BVNMGR_TRACE(3, "no adapter of driver %s, connection type %d found", moduleName ? moduleName : "any",
                     connectionType);
    }
    // The entries were copied by value, so the list does not depend on the table.
    free(table);
    return list;
}

SCSIAdapterList *get_adapter_list_by_name(const char *moduleName, int *status) {
    int dummy;
    if (status == nullptr) status = &dummy;
    *status = 0;
    if (moduleName == nullptr) {
        BVNMGR_TRACE(0, "Error - input search name is null");
        *status = -1;
        return nullptr;
    }
    int n = 0;
    SCSIAdapter *table = read_adapter(&n);
    if (table == nullptr || n <= 0) {
        BVNMGR_TRACE(3, "Cannot read adapters");
        free(table);
        *status = -1;
        return nullptr;
    }
    auto *list = static_cast<SCSIAdapterList *>(calloc(1, sizeof(SCSIAdapterList)));
    if (list == nullptr) {
        BVNMGR_TRACE(0, "cannot allocate memory\n");
        free(table);
        *status = -1;
        return nullptr;
    }
    if (!copy_matching(list, table, n,
                       [&](const SCSIAdapter &a) { return strcmp(a.moduleName, moduleName) == 0; })) {
        BVNMGR_TRACE(0, "cannot allocate memory\n");
        *status = -1;
    } else if (list->count > 0) {
        // The first entry is the lowest number of that driver, as the table is sorted, and its
        // number alone is checked for duplicates. The search covers the whole table because the
        // other holder is not in the list.
        int first = list->adapters[0].number, same = 0;
        for (int i = 0; i < n; ++i) {
            if (table[i].number != first) continue;
            ++same;
            if (strcmp(table[i].moduleName, moduleName) != 0)
                BVNMGR_TRACE(0, "Duplicate adapter found, number %d in both \"%s\" and \"%s\"!", first,
                             table[i].moduleName, moduleName);
        }
        // same counts the adapter itself, so a duplicate starts at 2. Number 3 gives 3 | 0x8000 =
        // 0x8003; the caller masks the flag off to get the number back.
        if (same > 1) *status = first | ADAPTER_DUPLICATE;
        BVNMGR_TRACE(3, "adapter \"%s\" found, number %d", moduleName, first);
    } else {
        BVNMGR_TRACE(3, "adapter \"%s\" not found", moduleName);
    }
    free(table);
    return list;
}

int get_block_scsi_adapter_number() {
    int n = 0;
    SCSIAdapter *table = read_adapter(&n);
    int found = -1;
    if (table == nullptr || n <= 0) BVNMGR_TRACE(3, "Cannot read adapters");
    // With no table n is not positive, so the null pointer is not read. The table being sorted,
    // the match is the lowest number of that type.
    for (int i = 0; i < n && found < 0; ++i)
        if (table[i].connectionType == PDCONN_BLOCK) found = table[i].number;
    free(table);
    return found;
}

void freeSCSIAdapterList(SCSIAdapterList *list) {
    if (list == nullptr) return;
    free(list->adapters);
    list->adapters = nullptr;
    list->count = 0;
    free(list);
}

int find_aix79xx_scsiid(const char *path) {
    FILE *f = path ? fopen(path, "re") : nullptr;
    if (f == nullptr) return 7;
    int id = 7;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        if (const char *p = strstr(line, "SCSI Id=")) {
            // atoi stops at the first character that is no digit: "SCSI Id=5, primary channel"
            // gives 5. The first hit ends the search.
            id = atoi(p + strlen("SCSI Id="));
            break;
        }
    }
    fclose(f);
    return id;
}

void map_dev_name(const char *prefix, int count, int numeric, SCSI_DEV **devs, int n) {
    for (int i = 0; i < count; ++i) {
        char name[64];
        if (make_dev_name(name, prefix, i, numeric) != 0) {
            report("cannot make device name: %s - %d\n", prefix ? prefix : "/dev/sg", i);
            return;
        }
        // O_NONBLOCK keeps the open from waiting for a medium in a removable drive. Nodes that do
        // not open are passed over without a report, since most indexes have no device.
        int fd = bv_open(name, O_RDONLY | O_NONBLOCK);
        if (fd < 0) continue;
        // The kernel writes two integers for this request, so the buffer needs both although just
        // the first is used.
        uint32_t idlun[2] = {};
        int bus = 0;
        char why[STRERROR_MT_LEN];
        if (bv_ioctl(fd, SCSI_IOCTL_GET_IDLUN, idlun) != 0) {
            report("%s - ioctl(SCSI_IOCTL_GET_IDLUN): %s\n", name, strerror_mt(errno, why));
        } else if (bv_ioctl(fd, SCSI_IOCTL_GET_BUS_NUMBER, &bus) != 0) {
            report("%s - ioctl(SCSI_IOCTL_GET_NUS_NUMBER): %s\n", name, strerror_mt(errno, why));
        } else {
            // The first word packs the target in bits 0 to 7, the LUN in bits 8 to 15 and the
            // channel in bits 16 to 23: 0x00010205 is channel 1, LUN 2, target 5. The host comes
            // from the second request.
            int k = get_scsi_by_acsl(devs, n, bus, int(idlun[0] >> 16 & 0xFF), int(idlun[0] & 0xFF),
                                     int(idlun[0] >> 8 & 0xFF));
            // A later node of the same address replaces the name given before.
            if (k >= 0) snprintf(devs[k]->devName, sizeof devs[k]->devName, "%s", name);
        }
        // The branches above fall through to here rather than leave the loop early, so the
        // descriptor is closed after a failed request too.
        bv_close(fd);
    }
}

void map_raw_dev_name(SCSI_DEV **devs, int n) {
    // The order decides which name stays: where /dev/sr0 and /dev/scd0 are the same device, the
    // scd name is written last.
    map_dev_name("/dev/sd", 128, 0, devs, n);
    map_dev_name("/dev/sr", 4, 1, devs, n);
    map_dev_name("/dev/scd", 4, 1, devs, n);
    map_dev_name("/dev/st", 32, 1, devs, n);
}
