// vdiskctl: creates a virtual disk through the management codes and drives it as a host.
//
//   vdiskctl add-vdisk ID GUID START END [TYPE]
//                                             code 2: a device of TYPE (1, a disk, unless given) on
//                                             blocks START..END of disk GUID
//   vdiskctl add-vdev ID TYPE                 code 2: a device of TYPE without a segment (9: an
//                                             emulated library or drive)
//   vdiskctl add-umap ID GUID START END       code 19: its control area on blocks START..END
//   vdiskctl add-client ID CLIENT ATTR        code 4: one client with rights ATTR (3: read and write)
//   vdiskctl add-mirror ID GUID START END     code 6: its mirror leg on blocks START..END of disk GUID
//   vdiskctl add-mirror-umap ID GUID START END code 29: the mirror leg's control area, which starts it
//   vdiskctl resync ID FULL                   code 12: resynchronise the mirror (FULL 1: every block)
//   vdiskctl stats ID                         code 11: the device's and its clients' counters
//   vdiskctl inquiry ID CLIENT                host: INQUIRY, vendor and product
//   vdiskctl write-read ID CLIENT LBA FILE    host: WRITE(10) the file's blocks at LBA, READ(10), compare
//   vdiskctl hold GUID on|off                 kernel: hold or release the I/O of back-end disk GUID
//
// GUIDs are 32 hex digits. The server is reached under $BVROOT. Exit status 0 on success, 1 on a
// refused command, 2 on bad arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "brevan_mgt_records.h"
#include "corelink.h"
#include "kbv_hostsock.h"
#include "tool_help.h"

namespace {

constexpr uint32_t kBlock = 512;
constexpr uint32_t kMaxBlocksPerCmd = 256;

const char kProgram[] = "vdiskctl";
const char kUsage[] =
    "Usage: vdiskctl VERB ARGUMENT...\n"
    "Creates a virtual disk through tapecore's management codes and drives it as a host.\n"
    "\n"
    "  add-vdisk ID GUID START END [TYPE]   code 2: a device of TYPE (1, a disk) on blocks\n"
    "                                       START..END of back-end disk GUID\n"
    "  add-vdev ID TYPE                     code 2: a device without a segment (9: library or drive)\n"
    "  add-umap ID GUID START END           code 19: its control area on blocks START..END\n"
    "  add-client ID CLIENT ATTR            code 4: one client with rights ATTR (3: read and write)\n"
    "  add-mirror ID GUID START END         code 6: its mirror leg on blocks START..END of GUID\n"
    "  add-mirror-umap ID GUID START END    code 29: the mirror leg's control area\n"
    "  resync ID FULL                       code 12: resynchronise the mirror (FULL 1: every block)\n"
    "  stats ID                             code 11: the device's and its clients' counters\n"
    "  inquiry ID CLIENT                    host: INQUIRY, vendor and product\n"
    "  write-read ID CLIENT LBA FILE        host: WRITE(10) the file at LBA, READ(10), compare\n"
    "  hold GUID on|off                     kernel: hold or release the I/O of back-end disk GUID\n"
    "\n"
    "GUIDs are 32 hex digits; numbers are decimal, 0x hexadecimal or 0 octal.\n"
    "\n"
    "Options:\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and the source revision and exit\n"
    "\n"
    "Environment:\n"
    "  BVROOT     the system root of the server to reach (its command socket and host channel)\n"
    "\n"
    "Exit status: 0 success, 1 a refused command or no server, 2 bad arguments.\n";

int usage() {
    fputs(kUsage, stderr);
    return 2;
}

// One word of a verb's command line and what a wrong one is called in the error.
struct Word {
    enum Type { Number, Guid, OnOff, File } type;
    const char *what;
    bool not_negative;
};
const Word kId{Word::Number, "a device ID", false};
const Word kGuid{Word::Guid, "a GUID of 32 hex digits", false};
const Word kBlockNo{Word::Number, "a block number", true};
const Word kType{Word::Number, "a device type", false};
const Word kClient{Word::Number, "a client ID", false};
const Word kAttr{Word::Number, "a rights value", false};
const Word kFull{Word::Number, "0 or 1", false};
const Word kFile{Word::File, "a file", false};
const Word kOnOff{Word::OnOff, "on or off", false};

struct Verb {
    const char *name;
    const char *synopsis;
    int required;
    std::vector<Word> words;
};
const Verb kVerbs[] = {
    {"add-vdisk", "ID GUID START END [TYPE]", 4, {kId, kGuid, kBlockNo, kBlockNo, kType}},
    {"add-vdev", "ID TYPE", 2, {kId, kType}},
    {"add-umap", "ID GUID START END", 4, {kId, kGuid, kBlockNo, kBlockNo}},
    {"add-client", "ID CLIENT ATTR", 3, {kId, kClient, kAttr}},
    {"add-mirror", "ID GUID START END", 4, {kId, kGuid, kBlockNo, kBlockNo}},
    {"add-mirror-umap", "ID GUID START END", 4, {kId, kGuid, kBlockNo, kBlockNo}},
    {"resync", "ID FULL", 2, {kId, kFull}},
    {"stats", "ID", 1, {kId}},
    {"inquiry", "ID CLIENT", 2, {kId, kClient}},
    {"write-read", "ID CLIENT LBA FILE", 4, {kId, kClient, kBlockNo, kFile}},
    {"hold", "GUID on|off", 2, {kGuid, kOnOff}},
};

bool parse_guid(const char *s, uint8_t *g) {
    if (strlen(s) != 32) return false;
    for (int i = 0; i < 16; ++i) {
        unsigned v;
        if (sscanf(s + 2 * i, "%2x", &v) != 1) return false;
        g[i] = uint8_t(v);
    }
    return true;
}

bool parse_num(const char *s, long long *v) {
    char *end;
    *v = strtoll(s, &end, 0);
    return *s && !*end;
}

// A management code's result: "WHAT: 0 (done)" on stdout, or one sentence on stderr naming what
// failed: the server that cannot be reached, or the negative errno value the server answered.
int report(const char *what, int rc) {
    if (rc == 0) {
        printf("%s: 0 (done)\n", what);
        return 0;
    }
    if (int err = corelink_connect_error()) {
        tool_cannot_reach(kProgram, "tapecore", corelink_socket_path().c_str(), err);
    } else if (rc < 0) {
        fprintf(stderr, "%s: %s failed: %d (%s)\n", kProgram, what, rc, tool_errno_name(-rc));
    } else {
        fprintf(stderr, "%s: %s failed: %d\n", kProgram, what, rc);
    }
    return 1;
}

// Code 2: a device of the type, on one segment of the disk (guid) or on none (guid null).
int add_vdisk(int id, int type, const uint8_t *guid, long long start, long long end) {
    std::vector<uint8_t> b(sizeof(ioctl_add_vdev) + (guid ? sizeof(ioctl_rdev) : 0));
    ioctl_add_vdev r{};
    // First 8 bytes of the standard data in hex (disk, SPC-3, format 2, additional length 31), then
    // vendor (8), product (16) and revision (4). An emulated device answers INQUIRY itself.
    const char inq[] = "000005021F000000DEMOVTL VIRTUAL DISK    0100";
    memcpy(r.szInqStr, inq, sizeof r.szInqStr);
    // The device's own identity: derived from the id so a rerun gives the same one.
    for (int i = 0; i < 16; ++i) r.guid[i] = uint8_t(0x40 + i * 7 + id);
    r.vdev_id = id;
    r.iType = type;
    r.size = guid ? uint64_t(end - start + 1) : 0;
    r.blkSize = kBlock;
    r.rdevCount = guid ? 1 : 0;
    memcpy(b.data(), &r, sizeof r);
    if (guid) {
        ioctl_rdev e{};
        memcpy(e.pdev_guid, guid, 16);
        e.startblk = uint64_t(start);
        e.endblk = uint64_t(end);
        memcpy(b.data() + sizeof r, &e, sizeof e);
    }
    std::string what = "code 2 (add virtual " + std::string(type == 1 ? "disk" : "device") + ")";
    return report(what.c_str(), exec_mgtcmd(2, b.data(), int(b.size())));
}

int add_umap(int code, int id, const uint8_t *guid, long long start, long long end) {
    ioctl_umap_info u{};
    u.vdev_id = id;
    memcpy(u.rdevUmap.pdev_guid, guid, 16);
    u.rdevUmap.startblk = uint64_t(start);
    u.rdevUmap.endblk = uint64_t(end);
    return report(code == 19 ? "code 19 (add control area)" : "code 29 (add mirror control area)",
                  exec_mgtcmd(code, &u, sizeof u));
}

int add_mirror(int id, const uint8_t *guid, long long start, long long end) {
    std::vector<uint8_t> b(sizeof(ioctl_add_mirror) + sizeof(ioctl_rdev));
    ioctl_add_mirror r{id, 1};
    ioctl_rdev e{};
    memcpy(e.pdev_guid, guid, 16);
    e.startblk = uint64_t(start);
    e.endblk = uint64_t(end);
    memcpy(b.data(), &r, sizeof r);
    memcpy(b.data() + sizeof r, &e, sizeof e);
    return report("code 6 (add mirror)", exec_mgtcmd(6, b.data(), int(b.size())));
}

int resync(int id, int full) {
    int32_t r[2] = {id, full};
    return report("code 12 (resynchronise mirror)", exec_mgtcmd(12, r, sizeof r));
}

int add_client(int id, int client, int attr) {
    std::vector<uint8_t> b(sizeof(ioctl_client_info) + sizeof(ioctl_client));
    ioctl_client_info h{id, 1};
    ioctl_client c{client, attr};
    memcpy(b.data(), &h, sizeof h);
    memcpy(b.data() + sizeof h, &c, sizeof c);
    return report("code 4 (add client)", exec_mgtcmd(4, b.data(), int(b.size())));
}

int stats(int id) {
    auto *v = static_cast<vdev_info *>(calloc(1, sizeof(vdev_info)));
    v->vdev = uint32_t(id);
    int rc = exec_mgtcmd(11, v, sizeof *v);
    if (rc != 0) {
        free(v);
        return report("code 11 (statistics)", rc);
    }
    blkdev_info d;
    memcpy(&d, &v->blkdev, sizeof d);
    printf("code 11 (statistics): vdev %u, %u blocks of %u bytes\n", v->vdev, v->nblk, v->blksize);
    printf("  device: KB read %llu, KB written %llu, read cmds %u, write cmds %u, other %u\n",
           (unsigned long long)d.kbRead, (unsigned long long)d.kbWritten, d.readCmd, d.writeCmd, d.otherCmd);
    for (uint32_t i = 0; i < v->clntCount && i < uint32_t(VDEV_INFO_MAX_ENTRIES); ++i) {
        client_info c;
        memcpy(&c, &v->clientList[i], sizeof c);
        printf("  client %u: KB read %llu, KB written %llu, read cmds %u, write cmds %u\n", c.id,
               (unsigned long long)c.blkdev.kbRead, (unsigned long long)c.blkdev.kbWritten, c.blkdev.readCmd,
               c.blkdev.writeCmd);
    }
    free(v);
    return 0;
}

// Connects and attaches; false (with a message) when either fails.
bool host_attach(kbvh_conn *c, int id, int client, int mode) {
    int rc = kbvh_connect(c, kbv_hostsock_path());
    if (rc != 0) {
        tool_cannot_reach(kProgram, "the host channel", kbv_hostsock_path().c_str(), -rc);
        return false;
    }
    int handle = 0;
    rc = kbvh_attach(c, uint32_t(id), client, mode, &handle);
    if (rc != 0 || handle <= 0) {
        fprintf(stderr, "vdiskctl: attach to vdev %d as client %d refused: %d\n", id, client,
                rc ? rc : handle);
        return false;
    }
    return true;
}

bool good(const kbvh_answer &a, int rc, const char *what) {
    if (rc == 0 && a.call_result == 0 && a.scsi_status == 0) return true;
    fprintf(stderr, "vdiskctl: %s failed: channel %d, call %d, status 0x%02x", what, rc, a.call_result,
            a.scsi_status);
    if (a.sense.size() >= 14)
        fprintf(stderr, ", sense key %x ASC %02x ASCQ %02x", a.sense[2] & 0xF, a.sense[12], a.sense[13]);
    fprintf(stderr, "\n");
    return false;
}

int inquiry(int id, int client) {
    kbvh_conn c;
    if (!host_attach(&c, id, client, 1)) return 1;
    uint8_t cdb[6] = {0x12, 0, 0, 0, 96, 0};
    kbvh_answer a;
    int rc = kbvh_exec(&c, cdb, 6, nullptr, 0, 96, &a);
    int ok = good(a, rc, "INQUIRY") && a.data_in.size() >= 36;
    if (ok) {
        std::string vendor(a.data_in.begin() + 8, a.data_in.begin() + 16);
        std::string product(a.data_in.begin() + 16, a.data_in.begin() + 32);
        std::string rev(a.data_in.begin() + 32, a.data_in.begin() + 36);
        printf("INQUIRY: vendor \"%s\" product \"%s\" revision \"%s\"\n", vendor.c_str(), product.c_str(),
               rev.c_str());
    }
    int r;
    kbvh_detach(&c, false, &r);
    kbvh_close(&c);
    return ok ? 0 : 1;
}

// One command; a unit attention (sense key 6, reported once after an attach or a reset) is retried as
// an initiator does.
int exec_retry(kbvh_conn *c, const uint8_t *cdb, uint8_t cdblen, const void *out, uint32_t out_len,
               uint32_t in_room, kbvh_answer *a) {
    int rc = 0;
    for (int tries = 0; tries < 3; ++tries) {
        rc = kbvh_exec(c, cdb, cdblen, out, out_len, in_room, a);
        bool ua = rc == 0 && a->scsi_status == 2 && a->sense.size() >= 3 && (a->sense[2] & 0xF) == 6;
        if (!ua) break;
    }
    return rc;
}

void rw10(uint8_t *cdb, uint8_t op, uint32_t lba, uint16_t n) {
    memset(cdb, 0, 10);
    cdb[0] = op;
    cdb[2] = uint8_t(lba >> 24);
    cdb[3] = uint8_t(lba >> 16);
    cdb[4] = uint8_t(lba >> 8);
    cdb[5] = uint8_t(lba);
    cdb[7] = uint8_t(n >> 8);
    cdb[8] = uint8_t(n);
}

int write_read(int id, int client, uint32_t lba, const char *file) {
    std::ifstream f(file, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!f || data.empty() || data.size() % kBlock) {
        fprintf(stderr, "vdiskctl: %s must hold a whole number of %u-byte blocks\n", file, kBlock);
        return 2;
    }
    uint32_t nblk = uint32_t(data.size() / kBlock);
    kbvh_conn c;
    if (!host_attach(&c, id, client, 3)) return 1;
    int ok = 1;
    uint32_t done = 0;
    for (uint32_t at = 0; ok && at < nblk; at += kMaxBlocksPerCmd) {
        uint32_t n = std::min(kMaxBlocksPerCmd, nblk - at);
        uint8_t cdb[10];
        rw10(cdb, 0x2A, lba + at, uint16_t(n));
        kbvh_answer a;
        int rc = exec_retry(&c, cdb, 10, &data[size_t(at) * kBlock], n * kBlock, 0, &a);
        ok = good(a, rc, "WRITE(10)");
        if (ok) done += n;
    }
    printf("wrote %u blocks\n", done);
    std::vector<uint8_t> back;
    for (uint32_t at = 0; ok && at < nblk; at += kMaxBlocksPerCmd) {
        uint32_t n = std::min(kMaxBlocksPerCmd, nblk - at);
        uint8_t cdb[10];
        rw10(cdb, 0x28, lba + at, uint16_t(n));
        kbvh_answer a;
        int rc = exec_retry(&c, cdb, 10, nullptr, 0, n * kBlock, &a);
        ok = good(a, rc, "READ(10)") && a.data_in.size() == n * kBlock;
        if (ok) back.insert(back.end(), a.data_in.begin(), a.data_in.end());
    }
    if (ok) {
        printf("read %u blocks\n", uint32_t(back.size() / kBlock));
        ok = back == data;
        printf(ok ? "data verified\n" : "data MISMATCH\n");
    }
    int r;
    kbvh_detach(&c, false, &r);
    kbvh_close(&c);
    return ok ? 0 : 1;
}

int hold(const uint8_t *guid, bool on) {
    kbvh_conn c;
    int rc = kbvh_connect(&c, kbv_hostsock_path());
    if (rc) {
        tool_cannot_reach(kProgram, "the host channel", kbv_hostsock_path().c_str(), -rc);
        return 1;
    }
    int r = -1;
    rc = kbvh_hold(&c, guid, on, &r);
    kbvh_close(&c);
    if (rc) return fprintf(stderr, "vdiskctl: host channel: %s (%s)\n", strerror(-rc), tool_errno_name(-rc)), 1;
    return report(on ? "hold" : "release", r);
}

}  // namespace

int main(int argc, char **argv) {
    int rc = tool_help_version(argc, argv, kProgram, kUsage);
    if (rc >= 0) return rc;
    if (argc < 2) return usage();
    const Verb *verb = nullptr;
    for (const Verb &vb : kVerbs)
        if (strcmp(vb.name, argv[1]) == 0) verb = &vb;
    if (!verb) return tool_usage_error(2, kProgram, "unknown verb '%s'", argv[1]);
    const int given = argc - 2;
    if (given < verb->required || given > int(verb->words.size()))
        return tool_usage_error(2, kProgram, "%s takes %s", verb->name, verb->synopsis);
    long long v[4] = {0, 0, 0, 0};
    int nv = 0;
    uint8_t guid[16];
    bool on = false;
    for (int i = 0; i < given; ++i) {
        const char *w = argv[2 + i];
        const Word &kind = verb->words[size_t(i)];
        bool ok = true;
        switch (kind.type) {
        case Word::Number: ok = parse_num(w, &v[nv++]) && (!kind.not_negative || v[nv - 1] >= 0); break;
        case Word::Guid: ok = parse_guid(w, guid); break;
        case Word::OnOff:
            ok = strcmp(w, "on") == 0 || strcmp(w, "off") == 0;
            on = strcmp(w, "on") == 0;
            break;
        case Word::File: break;
        }
        if (!ok) return tool_usage_error(2, kProgram, "%s: '%s' is not %s", verb->name, w, kind.what);
    }
    const std::string cmd = verb->name;
    if (cmd == "add-vdisk" || cmd == "add-umap" || cmd == "add-mirror" || cmd == "add-mirror-umap") {
        if (v[2] < v[1]) return tool_usage_error(2, kProgram, "%s: END %lld is before START %lld", verb->name, v[2], v[1]);
        if (cmd == "add-vdisk") return add_vdisk(int(v[0]), given == 5 ? int(v[3]) : 1, guid, v[1], v[2]);
        if (cmd == "add-mirror") return add_mirror(int(v[0]), guid, v[1], v[2]);
        return add_umap(cmd == "add-umap" ? 19 : 29, int(v[0]), guid, v[1], v[2]);
    }
    if (cmd == "add-vdev") return add_vdisk(int(v[0]), int(v[1]), nullptr, 0, 0);
    if (cmd == "resync") return resync(int(v[0]), int(v[1]));
    if (cmd == "add-client") return add_client(int(v[0]), int(v[1]), int(v[2]));
    if (cmd == "stats") return stats(int(v[0]));
    if (cmd == "inquiry") return inquiry(int(v[0]), int(v[1]));
    if (cmd == "write-read") return write_read(int(v[0]), int(v[1]), uint32_t(v[2]), argv[5]);
    return hold(guid, on);
}
