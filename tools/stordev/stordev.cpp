// stordev: developer console of the storage discovery library, on the simulated SAN of $BVROOT (test
// equipment). Every command runs one library operation and prints what it answered as plain text;
// bytes are printed as sg3-utils' --inhex readers take them (16 hex pairs a line, other lines start
// with '#'), so a whole output can be handed to sg_inq, sg_vpd or sg_decode_sense. The exit status
// is 0 when the operation answered success, 1 when it answered failure, 2 for a usage error.
//
//   stordev inquiry ADDR [--evpd PAGE] [--len N]
//   stordev tur ADDR
//   stordev readcap ADDR
//   stordev read ADDR LBA COUNT [--out FILE]        COUNT sectors of 512 bytes
//   stordev write ADDR LBA FILE                      the file's bytes, the last sector zero-padded
//   stordev cmd ADDR CDBHEX [--in N | --out FILE]    any CDB; data in, or the file's bytes out
//   stordev sg PATH id|tur|inquiry|readcap           the generic helpers on a /dev/sg<n> node
//   stordev maxsectors
//   stordev identity ADDR                            peripheral type, QSID, WWID, listed pages, LUNs
//   stordev same ADDR ADDR [--method 0|1|2]          the same-disk test (both of one family)
//   stordev label show ADDR                          layout, header LBA, attributes, byte 511
//   stordev label create ADDR [--type 1|2] [--hdr N] [--logvol N --lvtype T] [--guid TEXT]
//                                                    T the volume's partition type in hex
//   stordev label delete ADDR [--type 1|2]
//   stordev label guid ADDR [--type 1|2] [--set TEXT | --new]
//   stordev label owner ADDR [--type 1|2] [--set TEXT]     this host without --set
//   stordev label check-owner ADDR TEXT [--type 1|2]
//   stordev label table write ADDR FILE [--type 1|2] [--expect-guid G --expect-sectors N --token OLD NEW]
//   stordev label table read ADDR [--type 1|2] [--out FILE]   the text, or its bytes to FILE
//   stordev label table size|erase ADDR [--type 1|2]
//   stordev label state ADDR [--type 1|2] [--set N]         the failover state byte
//   stordev label qguid ADDR [--type 1|2] [--set G]         the quorum GUID
//   stordev label package store ADDR FILE [--type 1|2]      FILE's bytes behind their length word
//   stordev label package read ADDR [FILE] [--type 1|2]     the contents (without the word) to FILE
//   stordev label package size|reset ADDR [--type 1|2]
//   stordev quorum choose [--side 1]                        this server's stored configuration
//   stordev quorum state GUID [--set N]                     GUID the quorum disk's text
//   stordev health [--ex]                                   the configured disks of category 1
//   stordev take-ownership ADDR LUN                         Vantrix; H:C:I:L goes to LUN 0 of H:C:I
//   stordev conf show [FILE]                                a stored configuration (default: this
//                                                           server's)
//   stordev segments print CONF [--guid G] [--out FILE]     a device's segment-table text
//   stordev segments parse FILE                             a segment-table text read back
//
//   stordev procdevs|adapters|probe|pdconn|unqsid|...   the host commands of stordev_host.cpp
//   stordev scan [--force] [--skip-partition] [--range A:C:I:L-A:C:I:L]   the discovery scan through
//                                                    the running tapecore, one line per device
//   stordev scan --again                             a full scan, then its records re-examined
//   stordev partitions                               a full scan, then its records' labels re-read
//   stordev attr A:C:I:L [--force]                   one path's code-15 attributes and derived values
//   stordev vantrix-model                            the model text of the first Vantrix unit
//   stordev conf write-table|claim|has-section|update-vdev|erase-umap|erase-vdev|is-vdev-pt ...
//   stordev rescan|check|check-range|rescan-rozadi ...   the configuration's disks and the rescans
//                                                    (stordev_confdisk.cpp)
//
// ADDR is H:C:I:L (each 0 to 255) or guid:TEXT (32 hex digits, dashes between pairs allowed), which
// picks the GUID family (whose console entry points use label type 1). Label operations print
// "# result 0x%08x", the label code (or, for creation, the logical volume's size).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bv_hex.h"
#include "bvlabel.h"
#include "bvntrace.h"
#include "bvpart_attr.h"
#include "bvpart_create.h"
#include "bvpart_label.h"
#include "label_util.h"
#include "scsi_exec.h"
#include "scsi_ident.h"
#include "scsi_samedisk.h"
#include "scsi_sector.h"
#include "sg_util.h"
#include "stordev.h"
#include "stordev_host.h"
#include "tool_help.h"

const char kUsage[] =
    "usage: stordev inquiry ADDR [--evpd PAGE] [--len N]\n"
    "       stordev tur ADDR\n"
    "       stordev readcap ADDR\n"
    "       stordev read ADDR LBA COUNT [--out FILE]\n"
    "       stordev write ADDR LBA FILE\n"
    "       stordev cmd ADDR CDBHEX [--in N | --out FILE]\n"
    "       stordev sg PATH id|tur|inquiry|readcap\n"
    "       stordev maxsectors\n"
    "       stordev scan [--force] [--skip-partition] [--range A:C:I:L-A:C:I:L] | scan --again\n"
    "       stordev partitions | attr A:C:I:L [--force] | vantrix-model\n"
    "       stordev identity ADDR\n"
    "       stordev same ADDR ADDR [--method 0|1|2]\n"
    "       stordev label show ADDR\n"
    "       stordev label create ADDR [--type 1|2] [--hdr N] [--logvol N --lvtype T] [--guid TEXT]\n"
    "       stordev label delete ADDR [--type 1|2]\n"
    "       stordev label guid ADDR [--type 1|2] [--set TEXT | --new]\n"
    "       stordev label owner ADDR [--type 1|2] [--set TEXT]\n"
    "       stordev label check-owner ADDR TEXT [--type 1|2]\n"
    "       stordev label table write ADDR FILE [--type 1|2] [--expect-guid G --expect-sectors N "
    "--token OLD NEW]\n"
    "       stordev label table read ADDR [--type 1|2] [--out FILE]\n"
    "       stordev label table size|erase ADDR [--type 1|2]\n"
    "       stordev label state ADDR [--type 1|2] [--set N]\n"
    "       stordev label qguid ADDR [--type 1|2] [--set G]\n"
    "       stordev label package store ADDR FILE [--type 1|2]\n"
    "       stordev label package read ADDR [FILE] [--type 1|2]\n"
    "       stordev label package size|reset ADDR [--type 1|2]\n"
    "       stordev quorum choose [--side 1]\n"
    "       stordev quorum state GUID [--set N]\n"
    "       stordev health [--ex]\n"
    "       stordev take-ownership ADDR LUN\n"
    "       stordev conf show [FILE]\n"
    "       stordev segments print CONF [--guid G] [--out FILE]\n"
    "       stordev segments parse FILE\n"
    "       stordev procdevs|adapters|probe|... (stordev help-host)\n"
    "ADDR: H:C:I:L or guid:TEXT\n"
    "\n"
    "Options:\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and the source revision and exit\n";

[[noreturn]] void usage(const char *why) {
    if (why) fprintf(stderr, "stordev: %s\n", why);
    fputs(kUsage, stderr);
    exit(2);
}

uint64_t number(const std::string &s, uint64_t max, const char *what) {
    if (s.empty()) usage(what);
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(s.c_str(), &end, 0);
    if (errno || *end || s[0] == '-' || v > max) usage(what);
    return v;
}

Addr parse_addr(const std::string &s) {
    Addr r;
    if (s.rfind("guid:", 0) == 0) {
        if (!guid_text_to_bytes(s.c_str() + 5, r.guid)) usage("bad GUID text (32 hex digits)");
        r.by_guid = true;
        r.text = s.substr(5);
        return r;
    }
    std::vector<int> parts;
    std::stringstream in(s);
    for (std::string p; std::getline(in, p, ':');)
        parts.push_back(int(number(p, 255, "bad address (H:C:I:L, 0 to 255)")));
    if (parts.size() != 4) usage("bad address (H:C:I:L, 0 to 255)");
    r.a = parts[0], r.c = parts[1], r.i = parts[2], r.l = parts[3];
    r.handle = scsi_pack_handle(r.a, r.c, r.i, r.l);
    return r;
}

void print_hex(const uint8_t *p, size_t n) {
    for (size_t k = 0; k < n; ++k) printf("%02x%c", p[k], (k % 16 == 15 || k + 1 == n) ? '\n' : ' ');
}

bool read_file(const std::string &path, std::string *out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream ss;
    ss << f.rdbuf();
    *out = ss.str();
    return true;
}

bool write_file(const std::string &path, const void *p, size_t n) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(static_cast<const char *>(p), std::streamsize(n));
    return bool(f);
}

int print_code(int r) {
    printf("# result 0x%08x\n", unsigned(r));
    return r == 0 ? 0 : 1;
}

namespace {

// A whole hex number (with or without 0x) up to max.
uint64_t hex_number(const std::string &s, uint64_t max, const char *what) {
    if (s.empty() || s[0] == '-') usage(what);
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(s.c_str(), &end, 16);
    if (errno || *end || v > max) usage(what);
    return v;
}

std::string text_of(const uint8_t *p, size_t n) {
    std::string s(reinterpret_cast<const char *>(p), n);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

void print_inquiry(const uint8_t *inq, size_t n) {
    printf("# peripheral type %d\n", inq[0] & 0x1F);
    if (n >= 36) {
        printf("# vendor \"%s\"\n", text_of(inq + 8, 8).c_str());
        printf("# product \"%s\"\n", text_of(inq + 16, 16).c_str());
        printf("# revision \"%s\"\n", text_of(inq + 32, 4).c_str());
    }
}

int cmd_inquiry(const Addr &d, int argc, char **argv) {
    int evpd = 0, page = 0;
    uint32_t len = 0;
    for (int k = 0; k < argc; ++k) {
        std::string o = argv[k];
        if (o == "--evpd" && k + 1 < argc)
            evpd = 1, page = int(number(argv[++k], 255, "bad page"));
        else if (o == "--len" && k + 1 < argc)
            len = uint32_t(number(argv[++k], 255, "bad length (at most 255)"));
        else
            usage("bad inquiry option");
    }
    if (len == 0) len = evpd ? 252 : 96;
    std::vector<uint8_t> buf(len);
    int r = d.by_guid ? perform_inquiry_guid(d.guid, 0, evpd, page, buf.data(), len)
                      : perform_inquiry(d.handle, d.l, evpd, page, buf.data(), len);
    printf("# inquiry result %d\n", r);
    if (r <= 0) return 1;
    size_t shown = evpd ? 4 + (size_t(buf[2]) << 8 | buf[3]) : 5 + size_t(buf[4]);
    shown = std::min<size_t>(shown, len);
    if (!evpd) print_inquiry(buf.data(), shown);
    print_hex(buf.data(), shown);
    return 0;
}

// One command through the executor of the address's family; prints its outcome and sense.
int run_cdb(const Addr &d, const std::vector<uint8_t> &cdb, const std::string &out, uint32_t in_len) {
    std::vector<uint8_t> in(in_len);
    uint8_t sense[32] = {};
    int host = 0, target = 0, r;
    const void *o = out.empty() ? nullptr : out.data();
    uint32_t out_len = uint32_t(out.size());
    if (d.by_guid)
        r = zavivu_scsi_cmd_ex_guid(d.guid, uint32_t(cdb.size()), cdb.data(), out_len, o, in_len,
                                    in_len ? in.data() : nullptr, sizeof sense, sense, 0, 0, &host, &target);
    else
        r = zavivu_scsi_cmd_ex(d.handle, uint32_t(cdb.size()), cdb.data(), out_len, o, in_len,
                               in_len ? in.data() : nullptr, sizeof sense, sense, 0, 0, &host, &target);
    printf("# result %d\n# host status %d\n# target status %d\n", r, host, target);
    if (sense[0]) {
        printf("# sense\n");
        print_hex(sense, std::min<size_t>(8 + size_t(sense[7]), sizeof sense));
    }
    if (r > 0) {
        printf("# data %d\n", r);
        print_hex(in.data(), size_t(r));
    }
    return r < 0 ? 1 : 0;
}

int cmd_cdb(const Addr &d, int argc, char **argv) {
    if (argc < 1) usage("cmd needs a CDB");
    std::string hex = argv[0];
    std::vector<uint8_t> cdb(hex.size() / 2);
    if (hex.size() % 2 || cdb.empty() || cdb.size() > 16 || !bv_hex_decode(hex, cdb.data(), cdb.size()))
        usage("bad CDB (1 to 16 bytes of hex)");
    std::string out;
    uint32_t in_len = 0;
    for (int k = 1; k < argc; ++k) {
        std::string o = argv[k];
        if (o == "--in" && k + 1 < argc && out.empty())
            in_len = uint32_t(number(argv[++k], (1u << 22) - 200, "bad length"));
        else if (o == "--out" && k + 1 < argc && !in_len) {
            if (!read_file(argv[++k], &out)) usage("cannot read the data-out file");
        } else
            usage("bad cmd option");
    }
    return run_cdb(d, cdb, out, in_len);
}

int cmd_readcap(const Addr &d) {
    uint32_t count = 0;
    uint32_t size = d.by_guid ? GetSectorSize_guid(d.guid, &count) : GetSectorSize(d.handle, &count);
    printf("blocks %u\nblock size %u\n", count, size);
    return size ? 0 : 1;
}

int cmd_read(const Addr &d, int argc, char **argv) {
    if (argc < 2) usage("read needs LBA COUNT");
    uint32_t lba = uint32_t(number(argv[0], 0xFFFFFFFF, "bad LBA"));
    uint32_t count = uint32_t(number(argv[1], 1u << 20, "bad count"));
    std::string out;
    for (int k = 2; k < argc; ++k) {
        if (std::string(argv[k]) == "--out" && k + 1 < argc)
            out = argv[++k];
        else
            usage("bad read option");
    }
    std::vector<uint8_t> buf(size_t(count) * 512);
    int r = d.by_guid ? Read_Disk_guid(d.guid, 0, lba, buf.data(), uint32_t(buf.size()))
                      : Read_Disk(d.handle, d.l, lba, buf.data(), uint32_t(buf.size()));
    printf("# result 0x%08x\n", unsigned(r));
    if (r != 0) return 1;
    if (out.empty())
        print_hex(buf.data(), buf.size());
    else if (!write_file(out, buf.data(), buf.size())) {
        fprintf(stderr, "stordev: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}

int cmd_write(const Addr &d, int argc, char **argv) {
    if (argc != 2) usage("write needs LBA FILE");
    uint32_t lba = uint32_t(number(argv[0], 0xFFFFFFFF, "bad LBA"));
    std::string data;
    if (!read_file(argv[1], &data)) usage("cannot read the data file");
    int r = d.by_guid ? Write_Disk_guid(d.guid, 0, lba, data.data(), uint32_t(data.size()))
                      : Write_Disk(d.handle, d.l, lba, data.data(), uint32_t(data.size()));
    printf("# result 0x%08x\n", unsigned(r));
    return r == 0 ? 0 : 1;
}

int cmd_sg(int argc, char **argv) {
    if (argc != 2) usage("sg needs PATH and an operation");
    const char *path = argv[0];
    std::string op = argv[1];
    if (op == "id") {
        int h = 0, c = 0, i = 0, l = 0, t = 0;
        int r = sg_get_acsl_type(&h, &c, &i, &l, &t, path);
        printf("# result %d\n", r);
        if (r == 0) printf("host %d channel %d id %d lun %d type %d\n", h, c, i, l, t);
        return r ? 1 : 0;
    }
    if (op == "tur") {
        int r = sg_test_medium(path);
        printf("# result %d\n", r);
        return r ? 1 : 0;
    }
    if (op == "inquiry") {
        SGInquiryRecord rec{};
        int r = sg_get_inquiry(&rec, path);
        printf("# result %d\n", r);
        if (r) return 1;
        size_t shown = std::min<size_t>(5 + size_t(rec.inquiry[4]), sizeof rec.inquiry);
        print_inquiry(rec.inquiry, shown);
        print_hex(rec.inquiry, shown);
        return 0;
    }
    if (op == "readcap") {
        uint32_t count = 0, size = 0;
        int r = sg_get_capacity(&count, &size, path);
        printf("# result %d\nblocks %u\nblock size %u\n", r, count, size);
        return r ? 1 : 0;
    }
    usage("sg operations: id, tur, inquiry, readcap");
}

int cmd_identity(const Addr &d) {
    int type = -1, serial = 0, ident = 0, r;
    uint8_t q[QSID_LEN] = {}, map[LUN_MAP_LEN] = {};
    char w[WWID_TEXT_LEN] = "";
    if (d.by_guid) {
        r = get_scsi_type_guid(d.guid, &type);
        if (r == 0) {
            getqsid_guid(d.text.c_str(), q);
            getwwid_hd_guid(d.guid, "", w);
            IsVitalPageSupported_guid(d.guid, 0, &serial, &ident);
            getluns_guid(d.text.c_str(), map);
        }
    } else {
        r = get_scsi_type(d.a, d.c, d.i, d.l, &type);
        if (r == 0) {
            getqsid(d.a, d.c, d.i, d.l, q);
            getwwid(d.a, d.c, d.i, d.l, w);
            IsVitalPageSupported(d.handle, 0, &serial, &ident);
            getluns(d.a, d.c, d.i, d.l, map);
        }
    }
    printf("# result %d\n", r);
    if (r != 0) return 1;
    printf("peripheral type %d\nqsid %s\nwwid %s\npages serial %d identification %d\nluns", type,
           bv_hex_encode(q, sizeof q).c_str(), w, serial, ident);
    for (int k = 0; k < LUN_MAP_LEN; ++k)
        if (map[k]) printf(" %d", k);
    printf("\n");
    return 0;
}

int cmd_same(const Addr &a, int argc, char **argv) {
    if (argc < 1) usage("same needs two addresses");
    Addr b = parse_addr(argv[0]);
    int method = 0;
    for (int k = 1; k < argc; ++k) {
        if (std::string(argv[k]) == "--method" && k + 1 < argc)
            method = int(number(argv[++k], 2, "bad method (0, 1 or 2)"));
        else
            usage("bad same option");
    }
    if (a.by_guid != b.by_guid) usage("same takes two addresses of one family");
    SCSIAddress x = a.scsi(), y = b.scsi();
    int r = a.by_guid ? IsSameDisk_guid(a.text.c_str(), b.text.c_str(), method) : IsSameDisk(&x, &y, method);
    printf("same %d\n", r);
    return r == 1 ? 0 : 1;
}

void print_chs(const uint8_t *c) {
    printf("%u/%u/%u", c[2] | ((c[1] & 0xC0u) << 2), c[0], c[1] & 0x3Fu);
}

int label_show(const Addr &d) {
    int r = d.by_guid ? IsBrevanPartition_guid(d.guid) : IsBrevanPartition(d.handle);
    uint8_t s0[512], h[512];
    bool found = uint32_t(r) < 0x80000000u;
    printf("# result 0x%08x\n", found ? 0u : unsigned(r));
    int rr = d.by_guid ? Read_Sector_guid(d.guid, 0, 0, s0) : Read_Sector(d.handle, d.l, 0, s0);
    if (rr != 0) return 1;
    for (int n = 0; n < 4; ++n) {
        BvPartEntry e = bvlabel_entry(s0, n);
        printf("entry %d type %02x start %u size %u chs ", n + 1, e.type, e.start, e.size);
        print_chs(e.start_chs);
        printf(" ");
        print_chs(e.end_chs);
        printf("\n");
    }
    printf("signature %02x%02x\n", s0[510], s0[511]);
    if (!found) return 1;
    BvPartEntry e1 = bvlabel_entry(s0, 0);
    printf("layout %s\nheader lba %d\n", e1.type == BVLABEL_TYPE_HEADER ? "plain" : "logical-volume", r);
    rr = d.by_guid ? Read_Sector_guid(d.guid, 0, uint32_t(r), h) : Read_Sector(d.handle, d.l, uint32_t(r), h);
    if (rr != 0) return 1;
    static const char *const names[] = {" version=",
                                        " size=",
                                        " qguid=",
                                        " owner=",
                                        " checksum=",
                                        " signature=",
                                        "dataStartAtSectorNo=",
                                        " logvol=",
                                        " category=",
                                        " guid=",
                                        " Comment=",
                                        " WorldWideID="};
    for (const char *n : names) {
        std::string name(n);
        while (!name.empty() && name[0] == ' ') name.erase(0, 1);
        name.pop_back();
        size_t b = 0, e = 0;
        int v = bvlabel_value(h, n, &b, &e);
        if (v == 0)
            printf("attr %s \"%s\"\n", name.c_str(),
                   std::string(reinterpret_cast<char *>(h) + b, e - b).c_str());
        else
            printf("attr %s %s\n", name.c_str(), v == -1 ? "absent" : "unquoted");
    }
    printf("state byte %u\n", h[511]);
    return 0;
}

int cmd_label(int argc, char **argv) {
    if (argc < 2) usage("label needs an operation and ADDR");
    std::string op = argv[0];
    if (op == "table" || op == "state" || op == "qguid" || op == "package")
        return cmd_label_records(op, argc - 1, argv + 1);
    Addr d = parse_addr(argv[1]);
    int type = 1;
    uint32_t hdr = 0, lv = 0;
    int lvtype = -1;
    bool fresh = false;
    const char *guid = nullptr, *set = nullptr, *text = nullptr;
    for (int k = 2; k < argc; ++k) {
        std::string o = argv[k];
        bool more = k + 1 < argc;
        if (o == "--type" && more)
            type = int(number(argv[++k], 255, "bad type"));
        else if (o == "--hdr" && more && op == "create")
            hdr = uint32_t(number(argv[++k], 0xFFFFFFFF, "bad header size"));
        else if (o == "--logvol" && more && op == "create")
            lv = uint32_t(number(argv[++k], 0xFFFFFFFF, "bad logical-volume size"));
        else if (o == "--lvtype" && more && op == "create")
            lvtype = int(hex_number(argv[++k], 255, "bad partition type (hex, 00 to ff)"));
        else if (o == "--guid" && more && op == "create")
            guid = argv[++k];
        else if (o == "--set" && more && (op == "guid" || op == "owner") && !fresh)
            set = argv[++k];
        else if (o == "--new" && op == "guid" && !set)
            fresh = true;
        else if (op == "check-owner" && !text && o.rfind("--", 0) != 0)
            text = argv[k];
        else
            usage("bad label option");
    }
    if ((lv != 0) != (lvtype >= 0)) usage("--logvol and --lvtype go together");
    if (lvtype < 0) lvtype = 0;
    SCSIAddress a = d.scsi();
    const char *g = d.text.c_str();
    if (op == "show") return label_show(d);
    if (op == "create") {
        int r = d.by_guid ? ConsoleCreateBrevanPartitionsExGUID(type, g, lv, lvtype, hdr, guid)
                          : CreateBrevanPartitionsEx(type, &a, lv, lvtype, hdr, guid);
        printf("# result 0x%08x\n", unsigned(r));
        return uint32_t(r) < 0x80000000u ? 0 : 1;
    }
    if (op == "delete")
        return print_code(d.by_guid ? DeleteBrevanPartitions_guid(type, d.guid)
                                    : DeleteBrevanPartitions(type, &a));
    if (op == "guid") {
        if (set || fresh)
            return print_code(d.by_guid ? UpdateBrevanPartitionGUID_guid(type, d.guid, set)
                                        : UpdateBrevanPartitionGUID(type, &a, set));
        char out[BVPART_GUID_TEXT_LEN] = "";
        int r = d.by_guid ? GetBrevanPartitionGUID_guid(type, d.guid, out)
                          : GetBrevanPartitionGUID(type, &a, out);
        print_code(r);
        if (r == 0) printf("guid %s\n", out);
        return r == 0 ? 0 : 1;
    }
    if (op == "owner") {
        if (d.by_guid)
            return print_code(set ? ConsoleUpdateBrevanPartitionsOwnership2GUID(type, g, set)
                                  : ConsoleUpdateBrevanPartitionsOwnershipGUID(type, g));
        return print_code(set ? UpdateBrevanPartitionsOwnership2(type, &a, set)
                              : UpdateBrevanPartitionsOwnership(type, &a));
    }
    if (op == "check-owner") {
        if (!text) usage("check-owner needs the owner text");
        return print_code(d.by_guid ? ConsoleChecdUdizidPartitionsOwnershipGUID(type, g, text)
                                    : ChecdUdizidPartitionsOwnership(type, &a, text));
    }
    usage("label operations: show, create, delete, guid, owner, check-owner, table, state, qguid, package");
}

}  // namespace

int main(int argc, char **argv) {
    if (int rc = tool_help_version(argc, argv, "stordev", kUsage); rc >= 0) return rc;
    tlog_set_program("stordev");
    if (argc < 2) usage(nullptr);
    if (int r = stordev_host(argc - 1, argv + 1); r >= 0) return r;
    if (int r = stordev_scan(argc - 1, argv + 1); r >= 0) return r;
    if (int r = stordev_rescan(argc - 1, argv + 1); r >= 0) return r;
    std::string cmd = argv[1];
    if (cmd == "maxsectors") {
        printf("max sectors %d\n", get_max_sector_count());
        return 0;
    }
    if (cmd == "sg") return cmd_sg(argc - 2, argv + 2);
    if (cmd == "label") return cmd_label(argc - 2, argv + 2);
    if (cmd == "quorum") return cmd_quorum(argc - 2, argv + 2);
    if (cmd == "health") return cmd_health(argc - 2, argv + 2);
    if (cmd == "take-ownership") return cmd_take_ownership(argc - 2, argv + 2);
    if (cmd == "conf") return cmd_conf(argc - 2, argv + 2);
    if (cmd == "segments") return cmd_segments(argc - 2, argv + 2);
    static const char *const kAddrVerbs[] = {"inquiry", "tur", "readcap", "read", "write", "cmd", "identity", "same"};
    bool known = false;
    for (const char *v : kAddrVerbs) known = known || cmd == v;
    if (!known) {
        fprintf(stderr, "stordev: unknown verb '%s'\nTry 'stordev --help' for more information.\n", cmd.c_str());
        exit(2);
    }
    if (argc < 3) usage("missing ADDR");
    Addr d = parse_addr(argv[2]);
    int rest = argc - 3;
    char **more = argv + 3;
    if (cmd == "inquiry") return cmd_inquiry(d, rest, more);
    if (cmd == "tur") {
        if (rest) usage("tur takes no option");
        return run_cdb(d, std::vector<uint8_t>(6, 0), "", 0);
    }
    if (cmd == "readcap") {
        if (rest) usage("readcap takes no option");
        return cmd_readcap(d);
    }
    if (cmd == "read") return cmd_read(d, rest, more);
    if (cmd == "write") return cmd_write(d, rest, more);
    if (cmd == "cmd") return cmd_cdb(d, rest, more);
    if (cmd == "identity") {
        if (rest) usage("identity takes no option");
        return cmd_identity(d);
    }
    if (cmd == "same") return cmd_same(d, rest, more);
    usage("unknown command");
}
