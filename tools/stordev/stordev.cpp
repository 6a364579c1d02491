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
//
// ADDR is H:C:I:L (each 0 to 255) or guid:TEXT (32 hex digits, dashes between pairs allowed), which
// picks the GUID family.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bv_hex.h"
#include "bvntrace.h"
#include "label_util.h"
#include "scsi_exec.h"
#include "scsi_sector.h"
#include "sg_util.h"

namespace {

struct Addr {
    bool by_guid = false;
    uint32_t handle = BV_NO_DEVICE;
    int a = 0, c = 0, i = 0, l = 0;
    uint8_t guid[16] = {};
};

[[noreturn]] void usage(const char *why) {
    if (why) fprintf(stderr, "stordev: %s\n", why);
    fprintf(stderr,
            "usage: stordev inquiry ADDR [--evpd PAGE] [--len N]\n"
            "       stordev tur ADDR\n"
            "       stordev readcap ADDR\n"
            "       stordev read ADDR LBA COUNT [--out FILE]\n"
            "       stordev write ADDR LBA FILE\n"
            "       stordev cmd ADDR CDBHEX [--in N | --out FILE]\n"
            "       stordev sg PATH id|tur|inquiry|readcap\n"
            "       stordev maxsectors\n"
            "ADDR: H:C:I:L or guid:TEXT\n");
    exit(2);
}

// A whole decimal or 0x-hex number up to max.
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

std::string text_of(const uint8_t *p, size_t n) {
    std::string s(reinterpret_cast<const char *>(p), n);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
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

}  // namespace

int main(int argc, char **argv) {
    tlog_set_program("stordev");
    if (argc < 2) usage(nullptr);
    std::string cmd = argv[1];
    if (cmd == "maxsectors") {
        printf("max sectors %d\n", get_max_sector_count());
        return 0;
    }
    if (cmd == "sg") return cmd_sg(argc - 2, argv + 2);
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
    usage("unknown command");
}
