// stordev: the disk label's segment table, failover records and quorum disk, the health checks, array
// ownership, the stored configuration and the segment-table text.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bv_byteorder.h"
#include "bvlabel.h"
#include "bvpart_attr.h"
#include "bvpart_failover.h"
#include "bvpart_table.h"
#include "label_util.h"
#include "qlnxml.h"
#include "scsi_health.h"
#include "stordev.h"

namespace {

// The options shared by the label commands. The pointers refer to argv's own strings and are null
// when the option is absent; expect becomes true as soon as one of the three expectation options
// is seen.
struct Opts {
    int type = 1;
    const char *set = nullptr, *out = nullptr, *guid = nullptr, *old_token = nullptr, *new_token = nullptr;
    uint32_t sectors = 0;
    bool expect = false;
    std::vector<std::string> rest;  // arguments that are no option
};

// Sorts the arguments after ADDR into options and plain words. with_set and with_expect say which
// options the command at hand accepts. One that is not accepted, or that lacks its value, falls
// through to the test for a leading -- and ends in usage rather than being ignored.
Opts options(int argc, char **argv, bool with_set, bool with_expect) {
    Opts o;
    for (int k = 0; k < argc; ++k) {
        std::string a = argv[k];
        bool more = k + 1 < argc;
        if (a == "--type" && more)
            o.type = int(number(argv[++k], 255, "bad type"));
        else if (a == "--set" && more && with_set)
            o.set = argv[++k];
        else if (a == "--out" && more)
            o.out = argv[++k];
        else if (a == "--expect-guid" && more && with_expect)
            o.guid = argv[++k], o.expect = true;
        else if (a == "--expect-sectors" && more && with_expect)
            o.sectors = uint32_t(number(argv[++k], 0xFFFFFFFF, "bad sector count")), o.expect = true;
        else if (a == "--token" && k + 2 < argc && with_expect)
            o.old_token = argv[k + 1], o.new_token = argv[k + 2], k += 2, o.expect = true;
        else if (a.rfind("--", 0) == 0)
            usage("bad option");
        else
            o.rest.push_back(a);
    }
    // The guarded write needs all three, so a part of them is refused. A sector count of 0 counts
    // as not given. Testing new_token is enough for the pair, since both tokens are set together.
    if (o.expect && (!o.guid || !o.sectors || !o.new_token))
        usage("--expect-guid, --expect-sectors and --token go together");
    return o;
}

// Runs one segment-table operation. Each library call exists in two forms, one for a GUID and one
// for a SCSI address, and d.by_guid chooses between them; a is used only in the address form. The
// final usage does not return.
int table(const std::string &op, const Addr &d, const Opts &o) {
    SCSIAddress a = d.scsi();
    if (op == "write") {
        if (o.rest.size() != 1) usage("table write needs ADDR FILE");
        std::string text;
        if (!read_file(o.rest[0], &text)) usage("cannot read the table file");
        // The length is the file's byte count, so the text goes to the library exactly as read,
        // with no terminator counted.
        const uint32_t n = uint32_t(text.size());
        int r;
        // With the expectations given, the Ex calls also get the expected GUID, sector count and
        // both tokens; without them the plain write is used.
        if (o.expect)
            r = d.by_guid ? WriteBrevanSegmentTableEx_guid(o.type, d.guid, o.guid, o.sectors, text.data(), n,
                                                           o.old_token, o.new_token)
                          : WriteBrevanSegmentTableEx(o.type, &a, o.guid, o.sectors, text.data(), n,
                                                      o.old_token, o.new_token);
        else
            r = d.by_guid ? WriteBrevanSegmentTable_guid(o.type, d.guid, text.data(), n)
                          : WriteBrevanSegmentTable(o.type, &a, text.data(), n);
        return print_code(r);
    }
    if (!o.rest.empty()) usage("too many arguments");
    if (op == "read") {
        // hdr is only a place for the 512 header bytes the call delivers; it is not printed. len
        // tells how much of buf holds the table, and only that part is written out.
        std::vector<uint8_t> hdr(512), buf(BVLABEL_TABLE_MAX);
        uint32_t len = 0;
        int r = d.by_guid ? ReadBrevanPartitionTableEx_guid(o.type, d.guid, nullptr, 0, hdr.data(),
                                                            buf.data(), uint32_t(buf.size()), &len)
                          : ReadBrevanPartitionTable(o.type, &a, hdr.data(), buf.data(), uint32_t(buf.size()),
                                                     &len);
        print_code(r);
        if (r != 0) return 1;
        printf("length %u\n", len);
        if (o.out) {
            if (!write_file(o.out, buf.data(), len)) {
                fprintf(stderr, "stordev: cannot write %s\n", o.out);
                return 1;
            }
        } else {
            // The bytes follow the result and length lines on the same stream, so a caller that
            // wants the table alone should use --out.
            fwrite(buf.data(), 1, len, stdout);
        }
        return 0;
    }
    if (op == "size") {
        uint32_t len = 0;
        int r = d.by_guid ? GetBrevanSegmentTableSize_guid(o.type, d.guid, &len)
                          : GetBrevanSegmentTableSize(o.type, &a, &len);
        print_code(r);
        if (r == 0) printf("length %u\n", len);
        return r == 0 ? 0 : 1;
    }
    if (op == "erase")
        return print_code(d.by_guid ? EraseBrevanSegmentTable_guid(o.type, d.guid)
                                    : EraseBrevanSegmentTable(o.type, &a));
    usage("table operations: write, read, size, erase");
}

// Sets the failover state when --set is given, else reads it. The GUID forms here take the address
// text, while table and qguid pass d.guid.
int state(const Addr &d, const Opts &o) {
    SCSIAddress a = d.scsi();
    if (!o.rest.empty()) usage("too many arguments");
    if (o.set) {
        int v = int(number(o.set, 255, "bad state (0 to 255)"));
        return print_code(d.by_guid ? SetFailOverStateFromBrevanPartitionHdr_guid(o.type, d.text.c_str(), v)
                                    : SetFailOverStateFromBrevanPartitionHdr(o.type, &a, v));
    }
    int r = d.by_guid ? GetFailOverStateFromBrevanPartitionHdr_guid(o.type, d.text.c_str())
                      : GetFailOverStateFromBrevanPartitionHdr(o.type, &a);
    // The getter returns a state from 0 to 255 or an error code in the same int. The unsigned cast
    // lets one comparison catch negative codes as well: -1 becomes 4294967295. For a real state,
    // code 0 is printed first so that the output has the same shape as the other commands.
    if (uint32_t(r) > 255) return print_code(r);
    print_code(0);
    printf("state %d\n", r);
    return 0;
}

// Writes the quorum GUID given with --set, else reads it. The new text is handed on without a
// check here, so judging its form is left to the library. The line with the GUID appears only
// after a successful read.
int qguid(const Addr &d, const Opts &o) {
    SCSIAddress a = d.scsi();
    if (!o.rest.empty()) usage("too many arguments");
    if (o.set)
        return print_code(d.by_guid ? UpdateQuorumGUID_guid(o.type, d.guid, o.set)
                                    : UpdateQuorumGUID(o.type, &a, o.set));
    char g[BVPART_GUID_TEXT_LEN] = "";
    int r = d.by_guid ? GetQuorumGUID_guid(o.type, d.guid, g) : GetQuorumGUID(o.type, &a, g);
    print_code(r);
    if (r == 0) printf("qguid %s\n", g);
    return r == 0 ? 0 : 1;
}

// Works on the stored failover package, which starts with a 4-byte little-endian length. The
// user's files hold only the body: store puts the length in front, and read takes it off again.
int package(const std::string &op, const Addr &d, const Opts &o) {
    SCSIAddress a = d.scsi();
    const char *g = d.text.c_str();
    if (op == "store") {
        if (o.rest.size() != 1) usage("package store needs ADDR FILE");
        std::string body;
        if (!read_file(o.rest[0], &body)) usage("cannot read the package file");
        // Keeps body size plus 4 within 32 bits; without it the stored length would wrap round to
        // a small number.
        if (body.size() > 0xFFFFFFFFu - 4) usage("package file too large");
        std::string p(4, '\0');
        // The length counts its own four bytes. A body of 10 bytes gives 14, stored as 0E 00 00
        // 00, and 14 bytes are passed on.
        store_le32(p.data(), uint32_t(body.size() + 4));
        p += body;
        return print_code(
            d.by_guid ? StoreFailOverConfigToBrevanPartition_guid(o.type, g, p.data(), uint32_t(p.size()))
                      : StoreFailOverConfigToBrevanPartition(o.type, &a, p.data(), uint32_t(p.size())));
    }
    if (op == "read") {
        if (o.rest.size() > 1) usage("package read takes ADDR [FILE]");
        uint32_t len = 0;
        int r = d.by_guid ? GetFailOverConfigSizeFromBrevanPartition_guid(o.type, g, &len)
                          : GetFailOverConfigSizeFromBrevanPartition(o.type, &a, &len);
        // The size is asked for first so that the buffer fits exactly; the second call is made
        // only if the first one succeeded, and r then holds the code of the last call made.
        std::vector<uint8_t> buf(len);
        if (r == 0)
            r = d.by_guid ? GetFailOverConfigFromBrevanPartition_guid(o.type, g, buf.data(), len)
                          : GetFailOverConfigFromBrevanPartition(o.type, &a, buf.data(), len);
        print_code(r);
        if (r != 0) return 1;
        printf("length %u\n", len);
        // Steps over the length word, or over everything when fewer than four bytes came back, so
        // len - skip cannot wrap. A len of 14 leaves 10 bytes of body, while the length line still
        // says 14.
        size_t skip = len < 4 ? len : 4;
        if (!o.rest.empty()) {
            if (!write_file(o.rest[0], buf.data() + skip, len - skip)) {
                fprintf(stderr, "stordev: cannot write %s\n", o.rest[0].c_str());
                return 1;
            }
        } else if (len > skip) {
            print_hex(buf.data() + skip, len - skip);
        }
        return 0;
    }
    if (!o.rest.empty()) usage("too many arguments");
    if (op == "size") {
        uint32_t len = 0;
        int r = d.by_guid ? GetFailOverConfigSizeFromBrevanPartition_guid(o.type, g, &len)
                          : GetFailOverConfigSizeFromBrevanPartition(o.type, &a, &len);
        print_code(r);
        if (r == 0) printf("length %u\n", len);
        return r == 0 ? 0 : 1;
    }
    if (op == "reset")
        return print_code(d.by_guid ? ConsoleResetFailOverConfigSizeFromBrevanPartitionGUID(o.type, g)
                                    : ResetFailOverConfigSizeFromBrevanPartition(o.type, &a));
    usage("package operations: store, read, size, reset");
}

// Returns a copy, so the name outlives the local buffer.
std::string host() {
    char n[256];
    getNodeNameEx(n);
    return n;
}

// Prints one device of a configuration with its other paths. Missing texts show as a dash; the
// alias array and its single entries may both be null and are then passed over.
void print_device(const PhysicalDev *p) {
    printf("device %s category %u owner %s path %d:%d:%d:%d lastSector %d segments %d stripeset %s\n",
           p->guid ? p->guid : "-", p->category, p->owner ? p->owner : "-", p->adapter, p->channel, p->id,
           p->lun, p->lastSector, p->segmentCount, p->stripeSet ? "yes" : "no");
    for (int k = 0; p->aliases && k < p->aliasCount; ++k) {
        const DeviceAlias *a = p->aliases[k];
        if (a) printf("  path %d:%d:%d:%d\n", a->host, a->channel, a->id, a->lun);
    }
}

}  // namespace

// Takes the operation first for table and package, then ADDR, then the options. Only state and
// qguid accept --set, and only table write accepts the expectation options. The caller should pass
// one of the four names: another one reaches package with an empty operation and ends in usage.
int cmd_label_records(const std::string &op, int argc, char **argv) {
    std::string sub;
    if (op == "table" || op == "package") {
        if (argc < 2) usage("needs an operation and ADDR");
        sub = argv[0];
        // Drops the operation, so that from here on argv[0] is ADDR for all the commands.
        ++argv, --argc;
    }
    if (argc < 1) usage("needs ADDR");
    Addr d = parse_addr(argv[0]);
    Opts o = options(argc - 1, argv + 1, op == "state" || op == "qguid", op == "table" && sub == "write");
    if (op == "table") return table(sub, d, o);
    if (op == "state") return state(d, o);
    if (op == "qguid") return qguid(d, o);
    return package(sub, d, o);
}

// choose asks the library for a quorum disk for this host, and its exit status tells whether one
// was found. state reads or sets the failover state of the disk with the given GUID.
int cmd_quorum(int argc, char **argv) {
    if (argc < 1) usage("quorum needs an operation");
    std::string op = argv[0];
    if (op == "choose") {
        int side = 0;
        for (int k = 1; k < argc; ++k) {
            if (std::string(argv[k]) == "--side" && k + 1 < argc)
                side = int(number(argv[++k], 1, "bad side (0 or 1)"));
            else
                usage("bad quorum option");
        }
        char g[64] = {};
        // The temporary string from host() lives until the full call has ended, so its c_str() is
        // valid for the library; it must not be kept in a pointer beyond this statement.
        int r = chooseQuanrumDiskGuid(host().c_str(), g, side);
        printf("found %d\n", r);
        if (r) printf("guid %s\n", g);
        return r ? 0 : 1;
    }
    if (op == "state") {
        if (argc < 2) usage("quorum state needs GUID");
        const char *g = argv[1];
        // The set form is recognised only with exactly four words; --set without a number reaches
        // the count check below and is refused.
        if (argc == 4 && std::string(argv[2]) == "--set")
            return print_code(
                SetFailOverStateToStorageEx(g, int(number(argv[3], 255, "bad state (0 to 255)"))));
        if (argc != 2) usage("bad quorum option");
        printf("state %d\n", GetFailOverStatefromStorageEx(g));
        return 0;
    }
    usage("quorum operations: choose, state");
}

// Only an answer of exactly 1 counts as healthy; any other gives status 1. With --ex, the path of
// the first unhealthy device is printed too, or a dash when that text is empty.
int cmd_health(int argc, char **argv) {
    if (argc > 1 || (argc == 1 && std::string(argv[0]) != "--ex")) usage("bad health option");
    if (argc == 0) {
        int r = IsAllBrevanPhyDevOkay();
        printf("healthy %d\n", r);
        return r == 1 ? 0 : 1;
    }
    char acsl[64];
    int r = IsAllBrevanPhyDevOkayEx(acsl);
    printf("healthy %d\nfirst unhealthy %s\n", r, acsl[0] ? acsl : "-");
    return r == 1 ? 0 : 1;
}

// The LUN is an argument of its own: for an address, only its first three parts are used, and LUN
// stands in place of the fourth.
int cmd_take_ownership(int argc, char **argv) {
    if (argc != 2) usage("take-ownership needs ADDR LUN");
    Addr d = parse_addr(argv[0]);
    int lun = int(number(argv[1], 255, "bad LUN (0 to 255)"));
    return print_code(d.by_guid ? ConsoleVantrixTakeOwnershipGUID(d.text.c_str(), lun)
                                : VantrixTakeOwnership(d.a, d.c, d.i, lun));
}

int cmd_conf(int argc, char **argv) {
    // Operations other than show go to cmd_conf_disks with argv unchanged, so that function still
    // finds the operation in argv[0].
    if (argc >= 1 && std::string(argv[0]) != "show") return cmd_conf_disks(argc, argv);
    if (argc < 1 || argc > 2) usage("conf show [FILE]");
    // Without FILE, a null name leaves the choice of the configuration to readTessel.
    Tessel *t = readTessel(argc == 2 ? argv[1] : nullptr);
    if (t == nullptr) {
        printf("# the configuration does not read\n");
        return 1;
    }
    printf("name %s\nquorum primary %s\nquorum secondary %s\n", t->name,
           t->primaryQuorumGuid ? t->primaryQuorumGuid : "-",
           t->secondaryQuorumGuid ? t->secondaryQuorumGuid : "-");
    // The iterator is a single block that points to devices of the configuration. Freeing it
    // leaves the devices alone, but they must be printed before freeTessel.
    XMLPDevIterator *it = XMLGetPhysicalDevIterator(t, -1);
    for (int k = 0; it && k < it->count; ++k) print_device(it->entries[k]);
    free(it);
    freeTessel(t);
    return 0;
}

// print turns one device of a configuration into segment-table text, and parse reads such text and
// prints it again from the parsed form. Both write into an Xout buffer and take the text out of it
// at the end.
int cmd_segments(int argc, char **argv) {
    if (argc < 2) usage("segments print CONF | parse FILE");
    std::string op = argv[0];
    if (op == "print") {
        const char *guid = nullptr, *out = nullptr;
        for (int k = 2; k < argc; ++k) {
            std::string a = argv[k];
            if (a == "--guid" && k + 1 < argc)
                guid = argv[++k];
            else if (a == "--out" && k + 1 < argc)
                out = argv[++k];
            else
                usage("bad segments option");
        }
        Tessel *t = readTessel(argv[1]);
        if (t == nullptr) {
            printf("# the configuration does not read\n");
            return 1;
        }
        // With --guid, only that device will do, and a miss is reported below. Without it, the
        // first device that has segments or a stripe set is taken; the !guid test in the loop
        // keeps the search from replacing a named device.
        PhysicalDev *p = guid ? getPhysicalDevByGuid(t, guid) : nullptr;
        XMLPDevIterator *it = XMLGetPhysicalDevIterator(t, -1);
        for (int k = 0; !guid && it && k < it->count; ++k)
            if (it->entries[k]->segmentCount > 0 || it->entries[k]->stripeSet) {
                p = it->entries[k];
                break;
            }
        // p stays valid after this, since the device belongs to t and not to the iterator.
        free(it);
        int rc = 1;
        if (p == nullptr) {
            printf("# no such device\n");
        } else {
            // As the configuration's write prints it: category 6 its stripe set, others their segments in
            // order.
            Xout *x = newXout(0);
            int r = 0;
            if (p->category == 6 && p->stripeSet) {
                r = printStripeSetEx(x, p->stripeSet, p);
                if (r == 0) r = nextLine(x);
            } else {
                // Puts the segments in order within the loaded configuration; that copy is freed
                // at the end, and its file is not written here. The loop stops at the first print
                // error, which r keeps for the message below.
                sort_segments(p);
                for (int k = 0; r == 0 && k < p->segmentCount; ++k)
                    if (p->segments[k]) r = printDynamicDiskSegmentEx(x, p->segments[k], p);
            }
            int len = 0;
            // The text is a separate allocation: it is still used after deleteXout and needs its
            // own free.
            char *text = r == 0 ? readXoutBufData(x, &len) : nullptr;
            deleteXout(x, 1);
            if (text == nullptr) {
                // rc starts at 1 and becomes 0 only when the whole text has been written, so a
                // short write also gives status 1.
                printf("# the text cannot be made (%d)\n", r);
            } else if (out ? write_file(out, text, size_t(len))
                           : fwrite(text, 1, size_t(len), stdout) == size_t(len)) {
                rc = 0;
            }
            free(text);
        }
        freeTessel(t);
        return rc;
    }
    if (op == "parse") {
        if (argc != 2) usage("segments parse FILE");
        std::string text;
        if (!read_file(argv[1], &text)) usage("cannot read the text file");
        Xout *x = newXout(0);
        int rc = 0;
        // The segment list is tried first, and the stripe set only when that gives null. The
        // device argument of the print calls is null, because a bare text has no configuration
        // behind it.
        if (DynamicDiskSegmentList *l = readDynamicDiskSegmentList(text.data(), int(text.size()))) {
            printf("# segments %d\n", l->count);
            for (int k = 0; k < l->count; ++k) printDynamicDiskSegmentEx(x, l->segments[k], nullptr);
            freeDynamicDiskSegmentList(l);
        } else if (StripeSet *s = XMLReadStripeSet(text.data(), int(text.size()))) {
            printf("# stripe set of %d members\n", s->memberCount);
            printStripeSetEx(x, s, nullptr);
            nextLine(x);
            freeStripeSet(s);
        } else {
            printf("# not a segment table\n");
            rc = 1;
        }
        int len = 0;
        char *again = readXoutBufData(x, &len);
        deleteXout(x, 1);
        // The records as the library prints them again, without the end line.
        std::string t(again ? again : "", size_t(len));
        free(again);
        if (rc == 0) {
            // Starting at size - 2 skips the final newline and finds the one that ends the line
            // before the last. For a, b and end on three lines (8 bytes) the search starts at 6
            // and finds 3, so 4 bytes are written: a and b with their newlines. If the end line is
            // all there is, nothing is found and nothing is written.
            size_t end = t.rfind('\n', t.size() - 2);
            fwrite(t.data(), 1, end == std::string::npos ? 0 : end + 1, stdout);
        }
        return rc;
    }
    usage("segments operations: print, parse");
}
