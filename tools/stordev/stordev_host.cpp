// The console's commands on the host around the devices (test equipment, like the rest of stordev):
//
//   stordev procdevs [--range A:C:I:L-A:C:I:L]       sysfs descriptions (a part of -1 is no bound)
//   stordev adapters                                 the host adapter table
//   stordev adapter N | wwpn N | bindings N          one adapter, its port name, its bindings
//   stordev find-sg A:C:I:L | find-dev A:C:I:L       the generic, or block or tape, node of a path
//   stordev map-names                                the node names of the paths sysfs shows
//   stordev mknodes [TYPE COUNT]                     every family, or one (0 sd, 1 scd, 2 sr, 3 st, 4 sg)
//   stordev add A:C:I:L | remove A:C:I:L             the kernel's add and delete requests
//   stordev probe [--adapters N|LO-HI] [--channels N] [--ids LO-HI] [--luns LO-HI] [--stop-at-missing]
//                 [--lun-report]
//   stordev remove-rozadi
//   stordev pdconn NAME                              the connection table's answer for a name
//   stordev unqsid list|find|add|remove [TEXT] [--unique]   the default UNQSID list
//   stordev qsidlist list|find|add|remove [TEXT] [--unique] the default QSID list
//   stordev modules                                  module and I/O core checks, the system's issue
#include "stordev_host.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostfacts.h"
#include "mgr_util.h"
#include "pdconn.h"
#include "qsid_list.h"
#include "scsi_adapter.h"
#include "scsi_addrm.h"
#include "scsi_nodes.h"
#include "scsi_qlogic.h"
#include "scsi_sysfs.h"

namespace {

// Ends the process with status 2, which is why callers such as whole and cmd_list need no return
// after it. A null why prints the syntax alone, as help-host asks for.
[[noreturn]] void usage(const char *why) {
    if (why) fprintf(stderr, "stordev: %s\n", why);
    fprintf(stderr,
            "usage: stordev procdevs [--range A:C:I:L-A:C:I:L]\n"
            "       stordev adapters | adapter N | wwpn N | bindings N\n"
            "       stordev find-sg A:C:I:L | find-dev A:C:I:L | map-names\n"
            "       stordev mknodes [TYPE COUNT]\n"
            "       stordev add A:C:I:L | remove A:C:I:L | remove-rozadi\n"
            "       stordev probe [--adapters N|LO-HI] [--channels N] [--ids LO-HI] [--luns LO-HI]\n"
            "                     [--stop-at-missing] [--lun-report]\n"
            "       stordev pdconn NAME\n"
            "       stordev unqsid|qsidlist list|find|add|remove [TEXT] [--unique]\n"
            "       stordev modules\n");
    exit(2);
}

// Reads s as one decimal number from lo to hi, or leaves through usage with what as the reason.
// errno is cleared first because strtol never resets it and reports overflow through it. *end must
// be the terminator, so 12x fails, and an empty text is refused beforehand because strtol would
// turn it into 0.
int whole(const char *s, long lo, long hi, const char *what) {
    if (s == nullptr || *s == '\0') usage(what);
    errno = 0;
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    if (errno || *end || v < lo || v > hi) usage(what);
    return int(v);
}

// Fills v from exactly four numbers or leaves through usage. %n is not counted in sscanf's return
// and n is set only once all four are read, so the test for 4 has to come before s[n]. For
// 1:0:3:0x, n becomes 7 and s[7] is x, which is refused.
void addr(const char *s, int v[4]) {
    int n = -1;
    if (s == nullptr || sscanf(s, "%d:%d:%d:%d%n", &v[0], &v[1], &v[2], &v[3], &n) != 4 || s[n] != '\0')
        usage("bad address (A:C:I:L)");
}

// LO-HI or N.
void span(const char *s, int *lo, int *hi, const char *what) {
    // A lone number does not fit the pattern and goes to whole, which gives both ends the same
    // value: 3-7 gives 3 and 7, while 5 gives 5 and 5. A lone -1 takes that way too and stays -1.
    // The failed sscanf may already have set lo, which the assignment then replaces.
    int n = -1;
    if (s && sscanf(s, "%d-%d%n", lo, hi, &n) == 2 && s[n] == '\0') return;
    *lo = *hi = whole(s, -1, 65535, what);
}

// Shared ending of the commands whose library call answers 0 for success: the raw code is printed,
// and the exit status keeps only success (0) or failure (1).
int result(int r) {
    printf("# result %d\n", r);
    return r == 0 ? 0 : 1;
}

// Takes a null list as an empty one. Missing texts print as empty strings, since %s must not be
// given a null pointer.
void print_proc(const ProcDeviceList *l) {
    for (int k = 0; l && k < l->count; ++k) {
        const ProcDevice *d = l->items[k];
        printf("%d:%d:%d:%d type=\"%s\" level=\"%s\" vendor=\"%s\" model=\"%s\" rev=\"%s\"\n", d->adapter,
               d->channel, d->id, d->lun, d->type ? d->type : "", d->scsi_level ? d->scsi_level : "",
               d->vendor ? d->vendor : "", d->model ? d->model : "", d->rev ? d->rev : "");
    }
}

int cmd_procdevs(int argc, char **argv) {
    ProcDeviceList *l = nullptr;
    if (argc == 0) {
        l = getProcDeviceList();
    } else if (argc == 2 && strcmp(argv[0], "--range") == 0) {
        // calloc zeroes the members this command does not set. The eight range numbers are filled
        // below, the first address in elements 0 to 3 and the second in 4 to 7.
        auto *list = static_cast<SCSIDeviceList *>(calloc(1, sizeof(SCSIDeviceList)));
        int *r = list->range, n = -1;
        // %d stops at the dash between the addresses and takes a minus after it as a sign, so
        // 0:0:0:-1-2:0:0:-1 reads as 0,0,0,-1 and 2,0,0,-1. As in addr, n may be used only after
        // all the numbers have been read.
        if (sscanf(argv[1], "%d:%d:%d:%d-%d:%d:%d:%d%n", &r[0], &r[1], &r[2], &r[3], &r[4], &r[5], &r[6],
                   &r[7], &n) != 8 ||
            argv[1][n] != '\0')
            usage("bad range (A:C:I:L-A:C:I:L)");
        l = getProcDeviceListEx(list);
        free(list);
    } else {
        usage("bad procdevs option");
    }
    // A null list is a failure with status 1, while a list with count 0 is a valid answer with
    // status 0.
    if (l == nullptr) {
        printf("# no sysfs device list\n");
        return 1;
    }
    printf("# count %d\n", l->count);
    print_proc(l);
    freeProcDeviceList(l);
    return 0;
}

void print_adapter(const SCSIAdapter &a) {
    printf("adapter %d module %s info \"%s\" wwpn \"%s\" local %d type %d check %d\n", a.number, a.moduleName,
           a.info, a.wwpn, a.localRedirector, a.connectionType, a.checkAlias);
}

// The table is one block of structures, so a single free releases it. A negative n is printed as
// the count, skips the loop and gives status 1; an empty table is a success.
int cmd_adapters() {
    int n = 0;
    SCSIAdapter *t = read_adapter(&n);
    printf("# count %d\n", n);
    for (int k = 0; k < n; ++k) print_adapter(t[k]);
    free(t);
    return n < 0 ? 1 : 0;
}

// The exit status follows get_adapter_info alone. A failed module lookup only leaves the module
// name blank, because the buffer is printed just when m is 0.
int cmd_adapter(int number) {
    char info[256] = "", module[256] = "";
    int r = get_adapter_info(number, info);
    int m = get_adapter_module_name(number, module);
    printf("# result %d\ninfo \"%s\"\nmodule \"%s\"\nlocal redirector %d\n", r, info, m == 0 ? module : "",
           is_local_redir(number));
    return r < 0 ? 1 : 0;
}

int cmd_wwpn(int number) {
    char wwpn[17] = "";
    int r = get_adapter_wwpn(number, wwpn);
    printf("# result %d\nwwpn \"%s\"\n", r, wwpn);
    return r < 0 ? 1 : 0;
}

int cmd_bindings(int number) {
    // All slots start null so that the clean-up can pass over the whole vector: free ignores the
    // ones that were not filled.
    std::vector<TargetBinding *> slots(256, nullptr);
    int r = get_target_binding(number, slots.data(), int(slots.size()));
    printf("# result %d\n", r);
    // r is both the number of filled slots and the error code, so a negative r prints no binding
    // and gives status 1.
    for (int k = 0; k < r; ++k)
        printf("binding driver %d target %d wwpn \"%s\"\n", slots[k]->driverId, slots[k]->targetId,
               slots[k]->wwpn);
    for (TargetBinding *b : slots) free(b);
    return r < 0 ? 1 : 0;
}

// Looks up the sg node when generic is true, else the block or tape node. The code prints as eight
// hex digits through the unsigned cast, so -1 shows as 0xffffffff, and the node is printed only
// when the code is 0.
int cmd_find(bool generic, const char *text) {
    int a[4];
    addr(text, a);
    char node[64] = "";
    int r = generic ? get_gdev_by_acsl(node, a[0], a[1], a[2], a[3])
                    : get_dev_by_acsl(node, a[0], a[1], a[2], a[3]);
    printf("# result 0x%08x\nnode \"%s\"\n", unsigned(r), r == 0 ? node : "");
    return r == 0 ? 0 : 1;
}

int cmd_map_names() {
    ProcDeviceList *l = getProcDeviceList();
    if (l == nullptr) {
        printf("# no sysfs device list\n");
        return 1;
    }
    // Only the four numbers of each path are passed on, so the sysfs list can be freed before the
    // names are looked up. A path for which createSCSI_DEV gives null is left out, which keeps the
    // later print loop free of null entries.
    std::vector<SCSI_DEV *> devs;
    for (int k = 0; k < l->count; ++k) {
        const ProcDevice *d = l->items[k];
        if (SCSI_DEV *s = createSCSI_DEV(d->adapter, d->channel, d->id, d->lun)) devs.push_back(s);
    }
    freeProcDeviceList(l);
    map_raw_dev_name(devs.data(), int(devs.size()));
    for (const SCSI_DEV *d : devs)
        printf("%d:%d:%d:%d \"%s\"\n", d->adapter, d->channel, d->id, d->lun, d->devName);
    // The entries are released here, after printing; the pointer array itself belongs to the
    // vector.
    emptySCSI_DEV(devs.data(), int(devs.size()));
    return 0;
}

int cmd_probe(int argc, char **argv) {
    // A bound that no option sets goes to add_all_scsiEx as -1.
    int first = -1, last = -1, channels = -1, id_lo = -1, id_hi = -1, lun_lo = -1, lun_hi = -1;
    int stop = 0, report = 0;
    for (int k = 0; k < argc; ++k) {
        std::string o = argv[k];
        // v only tells whether a value follows; the branches fetch it through ++k so that the loop
        // steps over it. A value option at the end of the line therefore matches no branch and
        // ends in usage.
        const char *v = k + 1 < argc ? argv[k + 1] : nullptr;
        if (o == "--adapters" && v)
            span(argv[++k], &first, &last, "bad adapters (N or LO-HI)");
        else if (o == "--channels" && v)
            channels = whole(argv[++k], -1, 255, "bad channel count");
        else if (o == "--ids" && v)
            span(argv[++k], &id_lo, &id_hi, "bad ids (LO-HI)");
        else if (o == "--luns" && v)
            span(argv[++k], &lun_lo, &lun_hi, "bad LUNs (LO-HI)");
        else if (o == "--stop-at-missing")
            stop = 1;
        else if (o == "--lun-report")
            report = 1;
        else
            usage("bad probe option");
    }
    return result(add_all_scsiEx(first, last, channels, id_lo, id_hi, lun_lo, lun_hi, stop, report));
}

// The text is asked for first because its null answer stands for a missing connection table; the
// type and check lookups run only when there is one.
int cmd_pdconn(const char *name) {
    const char *text = PDCONNGetConnectionStr2(name);
    if (text == nullptr) {
        printf("# no connection table\n");
        return 1;
    }
    printf("type %d \"%s\"\ncheck %d\n", PDCONNGetConnectionInt2(name), text, PDCONNCheckAlias2(name));
    return 0;
}

// Serves both lists, with unq choosing the UNQSID or the QSID calls. The null first arguments
// stand for the default list. All operations but list need one TEXT, and the final usage does not
// return.
int cmd_list(bool unq, int argc, char **argv) {
    if (argc < 1) usage("a list operation: list, find, add, remove");
    std::string op = argv[0];
    const char *text = nullptr;
    int unique = 0;
    for (int k = 1; k < argc; ++k) {
        // --unique is an option for add alone; with find or remove the word is taken as TEXT.
        // Since list takes neither, any further argument to it ends in usage.
        if (strcmp(argv[k], "--unique") == 0 && op == "add")
            unique = 1;
        else if (text == nullptr && op != "list")
            text = argv[k];
        else
            usage("bad list option");
    }
    if (op == "list") {
        // Both getters return the same table type, so one print loop and one UNQSIDFreeTable serve
        // the two lists.
        UNQSIDTable *t = unq ? UNQSIDGetTable(nullptr) : QSIDGetTable(nullptr);
        printf("# file %s\n", unq ? getUNQSIDFilePath(nullptr) : getQSIDFilePath(nullptr));
        if (t == nullptr) {
            printf("# no list\n");
            return 1;
        }
        printf("# count %d\n", t->count);
        for (int k = 0; k < t->count; ++k) printf("%s\n", t->lines[k]);
        UNQSIDFreeTable(t);
        return 0;
    }
    if (text == nullptr) usage("the list operation needs TEXT");
    if (op == "find") {
        int r = unq ? UNQSIDIsFoundEx(nullptr, text) : QSIDIsFoundEx(nullptr, text);
        printf("found %d\n", r);
        // Only an answer of exactly 1 counts as found; other values are printed and give status 1.
        return r == 1 ? 0 : 1;
    }
    if (op == "add")
        return result(unq ? UNQSIDAddInquiryStr(nullptr, nullptr, text, unique)
                          : QSIDAddInquiryStr(nullptr, nullptr, text, unique));
    if (op == "remove")
        return result(unq ? UNQSIDRemoveInquiryStr(nullptr, text) : QSIDRemoveInquiryStr(nullptr, text));
    usage("list operations: list, find, add, remove");
}

// A report only: the status is 0 whatever the checks answer, so a script has to read the printed
// values.
int cmd_modules() {
    char issue[256] = "";
    int os = get_os_version(issue);
    printf("io core %d\nkqlnbase %d\nqshba %d\nsg %d\nos %d \"%s\"\noem %d\n",
           is_module_running(MGR_MODULE_IO_CORE), is_module_running(MGR_MODULE_KQLNBASE),
           is_module_running(MGR_MODULE_QSHBA), module_of("sg"), os, issue, getOEMVendor());
    return 0;
}

}  // namespace

// Returns -1 for a word it does not know, so the caller can tell that from a command that ran and
// failed (1). Syntax errors do not come back at all, because usage exits.
int stordev_host(int argc, char **argv) {
    if (argc < 1) return -1;
    std::string cmd = argv[0];
    int rest = argc - 1;
    char **more = argv + 1;
    // Returns the command's single argument. The count is checked before more[0] is read, and it
    // also refuses extra arguments.
    auto one = [&](const char *what) {
        if (rest != 1) usage(what);
        return more[0];
    };
    if (cmd == "help-host") usage(nullptr);
    if (cmd == "procdevs") return cmd_procdevs(rest, more);
    if (cmd == "adapters") {
        if (rest) usage("adapters takes no option");
        return cmd_adapters();
    }
    if (cmd == "adapter") return cmd_adapter(whole(one("adapter needs N"), 0, 1 << 20, "bad adapter number"));
    if (cmd == "wwpn") return cmd_wwpn(whole(one("wwpn needs N"), 0, 1 << 20, "bad adapter number"));
    if (cmd == "bindings")
        return cmd_bindings(whole(one("bindings needs N"), 0, 1 << 20, "bad adapter number"));
    if (cmd == "find-sg") return cmd_find(true, one("find-sg needs A:C:I:L"));
    if (cmd == "find-dev") return cmd_find(false, one("find-dev needs A:C:I:L"));
    if (cmd == "map-names") {
        if (rest) usage("map-names takes no option");
        return cmd_map_names();
    }
    if (cmd == "mknodes") {
        // No argument means every family and two mean one family; a single argument is refused,
        // since TYPE without COUNT is incomplete.
        if (rest == 0) return result(make_node_max());
        if (rest != 2) usage("mknodes takes TYPE COUNT or nothing");
        return result(
            make_dev_node(whole(more[0], 0, 255, "bad type"), whole(more[1], 0, 4096, "bad count")));
    }
    if (cmd == "add" || cmd == "remove") {
        int a[4];
        // The address is parsed in full before either request is made, so a malformed one never
        // reaches the kernel.
        addr(one("add and remove need A:C:I:L"), a);
        return result(cmd == "add" ? add_scsi(a[0], a[1], a[2], a[3]) : remove_scsi(a[0], a[1], a[2], a[3]));
    }
    if (cmd == "probe") return cmd_probe(rest, more);
    if (cmd == "remove-rozadi") {
        if (rest) usage("remove-rozadi takes no option");
        // The call's outcome is not looked at, so the line below says only that it has returned.
        remove_scsi_rozadi();
        printf("# done\n");
        return 0;
    }
    if (cmd == "pdconn") return cmd_pdconn(one("pdconn needs NAME"));
    if (cmd == "unqsid") return cmd_list(true, rest, more);
    if (cmd == "qsidlist") return cmd_list(false, rest, more);
    if (cmd == "modules") {
        if (rest) usage("modules takes no option");
        return cmd_modules();
    }
    return -1;
}
