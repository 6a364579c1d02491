// The console's scan commands: the discovery scans of $BVROOT's SAN through the running tapecore
// (management code 15), the label re-reading, one path's attributes and the Vantrix model search.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "bv_sysroot.h"
#include "corelink.h"
#include "qlnxml.h"
#include "scsi_exec.h"
#include "scsi_partinfo.h"
#include "scsi_scan.h"
#include "stordev.h"

namespace {

// Whether a server listens on the root's command socket (a connection, nothing sent).
bool core_answers(std::string *why) {
    std::string path = bv_path(CL_SOCKET_PATH);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    if (!ok) *why = strerror(errno);
    if (fd >= 0) close(fd);
    return ok;
}

// Says so when no device got its attributes because nothing answers code 15; 1 then, else 0.
int no_core(SCSI_DEV *const *devs, int n) {
    for (int k = 0; k < n; ++k)
        if (devs[k] && devs[k]->gotStorAttr) return 0;
    std::string why;
    if (n == 0 || core_answers(&why)) return 0;
    const char *root = getenv("BVROOT");
    fprintf(stderr, "stordev: no tapecore answers on %s (%s)\n", root && *root ? root : "/", why.c_str());
    return 1;
}

// The caller must pass a non-null device. lt is the buffer for format_lun_type_str and has to live
// until printf returns.
void print_record(int k, const SCSI_DEV *d) {
    char lt[LUN_TYPE_STR_LEN];
    printf("%d %d:%d:%d:%d accepted=%d type=\"%s\" inquiry=\"%s\" qsid=\"%s\" guid=\"%s\" cat=\"%s\" owner=\"%s\" "
           "master=%d dds=%d active=%d preferred=%d lun_type=\"%s\" queue=%d error=\"%s\"\n",
           k, d->adapter, d->channel, d->id, d->lun, d->accepted, d->type, d->inquiry, d->qsid, d->guid,
           categoryString(d->category), d->owner, d->master, d->ddsSize, d->active, d->preferred,
           format_lun_type_str(d, lt), d->queueDepth, d->error ? d->error : "");
}

// Prints the records and a total. Its return value is the command's exit status, which no_core
// sets to 1 when the missing attributes come from a core that does not answer.
int print_records(SCSI_DEV *const *devs, int n) {
    int accepted = 0;
    for (int k = 0; k < n; ++k) {
        print_record(k, devs[k]);
        accepted += devs[k]->accepted;
    }
    printf("# devices %d accepted %d\n", n, accepted);
    return no_core(devs, n);
}

// Scans in one of two ways. --force, --skip-partition and --range are carried in SCSIDeviceList,
// so any of them sets ranged and leads to read_scsi_ex. Without them read_scsi fills the same devs
// array, and only that way allows the second look of --again.
int cmd_scan(int argc, char **argv) {
    bool force = false, skip = false, again = false, ranged = false;
    SCSIDeviceList *list = static_cast<SCSIDeviceList *>(calloc(1, sizeof(SCSIDeviceList)));
    // calloc leaves zeros, which would name address 0:0:0:0, so each bound becomes -1 until
    // --range replaces it.
    for (int k = 0; k < 8; ++k) list->range[k] = -1;
    for (int k = 0; k < argc; ++k) {
        std::string o = argv[k];
        if (o == "--force")
            force = ranged = true;
        else if (o == "--skip-partition")
            skip = ranged = true;
        else if (o == "--again")
            again = true;
        else if (o == "--range" && k + 1 < argc)
            parse_range(argv[++k], list->range), ranged = true;
        else
            usage("scan [--force] [--skip-partition] [--range A:C:I:L-A:C:I:L] | scan --again");
    }
    if (again && ranged) usage("--again takes no other option");
    int rc = 0;
    if (ranged) {
        list->force = force;
        list->skip_partition = skip;
        int n = read_scsi_ex(list);
        if (n < 0) {
            printf("# scan result %d\n", n);
            rc = 1;
        } else {
            rc = print_records(list->devs, list->count);
        }
        // This releases what the scan put into the list; the structure itself comes from calloc
        // and is freed at the end for both ways.
        emptySCSIDeviceList(list);
    } else {
        int n = read_scsi(list->devs);
        if (n >= 0 && again) {
            int m = read_some_scsi(list->devs, n);
            // A different count is only reported; it does not change the exit status.
            if (m != n) printf("# re-examined %d of %d\n", m, n);
        }
        if (n < 0) {
            printf("# scan result %d\n", n);
            rc = 1;
        } else {
            rc = print_records(list->devs, n);
            emptySCSI_DEV(list->devs, n);
        }
    }
    free(list);
    return rc;
}

// Scans first, then reads the labels of the devices found. Status 0 needs all n of them re-read
// and no complaint from no_core, which must run before emptySCSI_DEV because it looks at the
// entries.
int cmd_partitions(int argc, char **) {
    if (argc) usage("partitions takes no option");
    SCSI_DEV **devs = static_cast<SCSI_DEV **>(calloc(SCSI_MAX_DEVICES, sizeof(SCSI_DEV *)));
    int n = read_scsi(devs);
    int rc = 1;
    if (n < 0) {
        printf("# scan result %d\n", n);
    } else {
        int m = read_some_partitions(devs, n);
        for (int k = 0; k < n; ++k)
            printf("%d %d:%d:%d:%d cat=\"%s\" guid=\"%s\" owner=\"%s\" checksum=\"%s\" logvol=\"%s\" master=%d dds=%d\n",
                   k, devs[k]->adapter, devs[k]->channel, devs[k]->id, devs[k]->lun, categoryString(devs[k]->category),
                   devs[k]->guid, devs[k]->owner, devs[k]->checksum, devs[k]->logicalVolume, devs[k]->master,
                   devs[k]->ddsSize);
        printf("# partitions %d\n", m);
        rc = m == n ? no_core(devs, n) : 1;
        emptySCSI_DEV(devs, n);
    }
    free(devs);
    return rc;
}

// Asks for the attributes of one path and prints them field by field. The syntax is checked in
// full before the request is built.
int cmd_attr(int argc, char **argv) {
    if (argc < 1) usage("attr A:C:I:L [--force]");
    Addr d = parse_addr(argv[0]);
    if (d.by_guid) usage("attr takes an address");
    bool force = argc == 2 && std::string(argv[1]) == "--force";
    if (argc > 2 || (argc == 2 && !force)) usage("attr A:C:I:L [--force]");
    DEVICE_ATTR r;
    memset(&r, 0, sizeof r);
    r.adapter = uint8_t(d.a), r.channel = uint8_t(d.c), r.id = uint8_t(d.i), r.lun = uint8_t(d.l);
    // The request holds the opposite of the option: --force gives 0, and leaving it out gives 1.
    r.noForce = force ? 0 : 1;
    int down = 0, ok = 0;
    int rc = getDevAttribute(-1, d.handle, &r, &down, &ok);
    printf("# attribute result %d\n", rc);
    // An I/O error still goes on to the printing, so that the host, target and driver status can
    // be seen, but it ends with status 1. Other failures print no attributes, and the socket is
    // tried to tell whether a missing core is the reason.
    if (rc != 0 && rc != STORAGE_ATTR_IO_ERROR) {
        std::string why;
        if (!core_answers(&why)) fprintf(stderr, "stordev: no tapecore answers (%s)\n", why.c_str());
        return 1;
    }
    const STORAGE_ATTR &a = r.attr;
    char q[40];
    // Sixteen bytes in groups of 4-2-2-2-6 make 32 digits and 4 dashes, 36 characters, which fit q
    // with the terminator. The text is printed only when the first byte is not 0.
    snprintf(q, sizeof q, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", a.qsid[0],
             a.qsid[1], a.qsid[2], a.qsid[3], a.qsid[4], a.qsid[5], a.qsid[6], a.qsid[7], a.qsid[8], a.qsid[9],
             a.qsid[10], a.qsid[11], a.qsid[12], a.qsid[13], a.qsid[14], a.qsid[15]);
    printf("# result word %d lun_type %d sectors %u sector_size %u no_force %d\n", a.result, a.lun_type,
           a.totalsectors, a.sector_size, a.no_force);
    printf("# qsid %s\n", a.qsid[0] ? q : "none");
    printf("# host_status %d target_status %d driver_status %d\n", a.host_status, a.target_status,
           a.driver_status);
    printf("# storage_type %d active %d preferred %d avt %d\n", r.storageType, r.active, r.preferred, r.avtEnabled);
    if (rc == STORAGE_ATTR_IO_ERROR) printf("# link_down %d target_ok %d\n", down, ok);
    // The inquiry bytes, as sg_inq --inhex reads them.
    int len = a.inq[4] + 5;
    print_hex(a.inq, size_t(len > int(sizeof a.inq) ? int(sizeof a.inq) : len));
    return rc == 0 ? 0 : 1;
}

}  // namespace

// Accepts one address, which becomes both ends of the range, or two joined by a dash. The helper
// wants the whole text used, so trailing characters make it fail.
void parse_range(const std::string &s, int range[8]) {
    auto four = [](const std::string &t, int *out) {
        int used = -1;
        return sscanf(t.c_str(), "%d:%d:%d:%d%n", &out[0], &out[1], &out[2], &out[3], &used) == 4 &&
               used == int(t.size());
    };
    if (four(s, range)) {
        memcpy(range + 4, range, 4 * sizeof(int));
        return;
    }
    // A dash may also be a minus sign, so each one is tried as the separator, starting at 1
    // because a leading one can only be a sign. In 0:0:-1:-1-0:0:5:-1 the dashes at 4 and 7 fail
    // and the one at 9 splits it. Numbers left by a failed try are overwritten by the one that
    // succeeds.
    for (size_t at = s.find('-', 1); at != std::string::npos; at = s.find('-', at + 1))
        if (four(s.substr(0, at), range) && four(s.substr(at + 1), range + 4)) return;
    usage("bad range (A:C:I:L-A:C:I:L)");
}

// Needs argv[0] to exist. Returns -1 for a word that is no scan command, which keeps it apart from
// the exit statuses 0 and 1.
int stordev_scan(int argc, char **argv) {
    std::string cmd = argv[0];
    if (cmd == "scan") return cmd_scan(argc - 1, argv + 1);
    if (cmd == "partitions") return cmd_partitions(argc - 1, argv + 1);
    if (cmd == "attr") return cmd_attr(argc - 1, argv + 1);
    if (cmd == "vantrix-model") {
        if (argc > 1) usage("vantrix-model takes no option");
        char model[20];
        get_vantrix_model(model);
        printf("model %s\n", model);
        return 0;
    }
    return -1;
}
