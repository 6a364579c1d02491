// The device nodes of the SCSI layer stand-in: sg, disk, partition, tape and CD-ROM nodes.
#include "scsilayer.h"
#include "scsilayer_internal.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <linux/hdreg.h>
#include <mutex>
#include <scsi/scsi.h>
#include <scsi/sg.h>
#include <sstream>
#include <sys/mount.h>

#include "bv_sysroot.h"
#include "kbv_node_ops.h"
#include "san_tree.h"

// Runs the calls made on SCSI device nodes against the simulated SAN. Opening a node turns its
// name into a unit and path index, kept in a DevCtx that the later calls on that descriptor
// receive. An sg write executes its command at once and queues the reply, which a read on the same
// descriptor takes out in order; SG_IO does both in one call and bypasses the queue. The other
// nodes answer a few ioctls from the description. Commands are refused once the path is no longer
// attached.
static_assert(sizeof(sg_header) == 36);

namespace {

constexpr size_t kSgHeader = sizeof(sg_header);
constexpr size_t kSgBigBuff = 32768;   // SG_BIG_BUFF: request and reply of the version-2 interface
constexpr size_t kSgMaxQueue = 16;     // replies that may wait on one descriptor
constexpr uint32_t kSgVersion = 30536;

// Host statuses of the Linux SCSI layer, as the sg driver's result word of the version-2 interface
// reads them.
enum : uint8_t {
    DID_OK = 0x00,
    DID_NO_CONNECT = 0x01,
    DID_BUS_BUSY = 0x02,
    DID_TIME_OUT = 0x03,
    DID_ERROR = 0x07,
    DID_PASSTHROUGH = 0x0A,
    DID_SOFT_ERROR = 0x0B,
};

// The version-2 header's result word as the sg driver fills it: 0 for a command the host adapter
// delivered (the target's own status is in target_status), EBUSY for a unit it could not reach in
// time, EIO for every other failure of the host side; DID_ERROR counts as delivered only with a GOOD
// status and no sense.
int sg_v2_result(uint8_t host, uint8_t masked_status, bool sense) {
    // The value is a positive errno number for the reply header; the write itself still succeeds.
    // DID_ERROR with masked status 1 gives EIO, with status 0 and no sense it gives 0.
    switch (host) {
        case DID_OK:
        case DID_PASSTHROUGH:
        case DID_SOFT_ERROR:
            return 0;
        case DID_NO_CONNECT:
        case DID_BUS_BUSY:
        case DID_TIME_OUT:
            return EBUSY;
        case DID_ERROR:
            return !sense && masked_status == 0 ? 0 : EIO;
        default:
            return EIO;
    }
}

struct Reply {
    sg_header hdr;
    std::vector<uint8_t> data;
};

// State of one open descriptor, made by dev_open and freed by dev_release. Its share of the SAN
// keeps that object alive while the descriptor is open.
struct DevCtx {
    std::shared_ptr<san_t> san;
    int unit = -1, path = -1;
    std::string disk;   // the disk's own node of a disk or partition node ("/dev/sdb")
    // Guards replies, and is not held while a command runs.
    std::mutex mu;
    std::deque<Reply> replies;   // sg nodes
};

DevCtx *dev(void *ctx) {
    return static_cast<DevCtx *>(ctx);
}
const san_unit &unit_of(const DevCtx *c) {
    return san_description(c->san.get()).units[size_t(c->unit)];
}
const san_path &path_of(const DevCtx *c) {
    return unit_of(c).paths[size_t(c->path)];
}
// Asks the tree at each call, so a detach by another process also affects descriptors already
// open.
bool gone(const DevCtx *c) {
    return !san_tree_attached(bv_root(), path_of(c));
}

bool digits(const char *p) {
    if (!*p) return false;
    for (; *p; ++p)
        if (!isdigit(static_cast<unsigned char>(*p))) return false;
    return true;
}

bool match_sg(const char *path) {
    return strncmp(path, "/dev/sg", 7) == 0 && digits(path + 7);
}

bool match_blk(const char *path) {
    // One or two letters, then optional digits: /dev/sda and /dev/sdaa1 match, /dev/sd1 and
    // /dev/sdaaa do not. A match alone does not open the node; dev_open still needs the name in
    // var/san/nodes.
    if (strncmp(path, "/dev/sd", 7) == 0) {
        const char *p = path + 7;
        int letters = 0;
        while (*p >= 'a' && *p <= 'z') ++p, ++letters;
        return (letters == 1 || letters == 2) && (!*p || digits(p));
    }
    for (const char *pre : {"/dev/st", "/dev/nst", "/dev/sr", "/dev/scd"})
        if (strncmp(path, pre, strlen(pre)) == 0) return digits(path + strlen(pre));
    return false;
}

// Opens a device node by its var/san/nodes line: its path and the SAN that serves it.
int dev_open(void **ctx, const char *path, int) {
    std::string hctl;
    // Failures here are positive errno values, while the handlers below return negative ones.
    if (!scsilayer_node_hctl(path, &hctl)) return ENXIO;
    int err = 0;
    auto san = san_process(&err);
    if (!san) return err;
    const san_desc &d = san_description(san.get());
    auto c = std::make_unique<DevCtx>();
    c->san = san;
    for (size_t u = 0; u < d.units.size() && c->unit < 0; ++u)
        for (size_t p = 0; p < d.units[u].paths.size(); ++p)
            if (san_hctl(d.units[u].paths[p]) == hctl) {
                c->unit = int(u);
                c->path = int(p);
                break;
            }
    if (c->unit < 0) return ENXIO;   // the names belong to another description
    // Type 0 is a disk. The block name comes from the path's own indexes, so /dev/sda1 stores
    // /dev/sda here.
    if (unit_of(c.get()).ptype == 0) c->disk = san_tree_names(d)[size_t(c->unit)][size_t(c->path)].block;
    *ctx = c.release();
    return 0;
}

void dev_release(void *ctx) {
    delete dev(ctx);
}

// --- sg ----------------------------------------------------------------------------------------------

// The CDB length the sg driver takes from the opcode's group.
size_t sg_cdb_len(uint8_t op, bool twelve_byte) {
    // The opcode's top three bits choose the entry: 0x12 gives 6 bytes, 0x28 gives 10, 0x88 gives
    // 16. From 0xC0 up, twelve_byte overrides the 10 of the table.
    static const size_t group[8] = {6, 10, 10, 12, 16, 12, 10, 10};
    if (op >= 0xC0 && twelve_byte) return 12;
    return group[op >> 5];
}

ssize_t sg_write(void *ctx, const void *buf, size_t n) {
    DevCtx *c = dev(ctx);
    // One byte past the header is required because the opcode there is read before the CDB length
    // is known.
    if (!buf || n < kSgHeader + 1 || n > kSgBigBuff) return -EINVAL;
    sg_header h;
    memcpy(&h, buf, kSgHeader);
    const uint8_t *b = static_cast<const uint8_t *>(buf);
    if (h.pack_len != int(n) || h.reply_len < int(kSgHeader) || size_t(h.reply_len) > kSgBigBuff) return -EINVAL;
    size_t cdb_len = sg_cdb_len(b[kSgHeader], h.twelve_byte);
    // Needed before the unsigned subtraction below, which would wrap on a truncated CDB.
    if (n < kSgHeader + cdb_len) return -EINVAL;
    // Reading 512 bytes with a 10-byte CDB takes a write of 46 bytes and reply_len 548: out_len is
    // 0, in_len 512. Writing them takes 558 bytes, so out_len is 512.
    size_t out_len = n - kSgHeader - cdb_len, in_len = size_t(h.reply_len) - kSgHeader;
    if (gone(c)) return -ENODEV;
    {
        std::lock_guard<std::mutex> g(c->mu);
        // Tested before the command runs, so a write refused for a full queue leaves the unit
        // untouched.
        if (c->replies.size() >= kSgMaxQueue) return -EDOM;
    }
    Reply r;
    // Data-out wins when both lengths are nonzero, and the reply is then a bare header. The buffer
    // gets its full size before the iovec takes its address.
    r.data.resize(out_len ? 0 : in_len);
    iovec v{};
    san_io io;
    if (out_len) {
        v = {const_cast<uint8_t *>(b + kSgHeader + cdb_len), out_len};
        io.dir = SAN_DIR_OUT;
    } else if (in_len) {
        v = {r.data.data(), in_len};
        io.dir = SAN_DIR_IN;
    }
    if (io.dir != SAN_DIR_NONE) io.iov = &v, io.iovcnt = 1;
    san_status st;
    san_exec(c->san.get(), c->unit, c->path, b + kSgHeader, uint32_t(cdb_len), io, &st);
    san_linux_status ls = san_linux_status_of(st);
    // Cuts the buffer to what the unit delivered, which sets the length sg_read can return.
    r.data.resize(io.dir == SAN_DIR_IN ? st.xfer : 0);
    memset(&r.hdr, 0, sizeof r.hdr);
    r.hdr.reply_len = h.reply_len;
    r.hdr.pack_len = h.reply_len;   // the driver answers the reply length in both
    r.hdr.pack_id = h.pack_id;
    r.hdr.twelve_byte = h.twelve_byte;
    r.hdr.target_status = ls.target & 0x1F;
    r.hdr.host_status = ls.host;
    r.hdr.driver_status = ls.driver;
    const bool sense = san_sense_copy(st, r.hdr.sense_buffer, SG_MAX_SENSE) != 0;
    r.hdr.result = sg_v2_result(ls.host, r.hdr.target_status, sense);
    std::lock_guard<std::mutex> g(c->mu);
    c->replies.push_back(std::move(r));
    return ssize_t(n);
}

ssize_t sg_read(void *ctx, void *buf, size_t n) {
    DevCtx *c = dev(ctx);
    if (!buf || n < kSgHeader) return -EINVAL;
    Reply r;
    {
        std::lock_guard<std::mutex> g(c->mu);
        if (c->replies.empty()) return -EAGAIN;
        r = std::move(c->replies.front());
        c->replies.pop_front();
    }
    // A short buffer gets the start of the reply; the rest is dropped, as the reply has already
    // left the queue.
    size_t k = std::min(n - kSgHeader, r.data.size());
    memcpy(buf, &r.hdr, kSgHeader);
    if (k) memcpy(static_cast<uint8_t *>(buf) + kSgHeader, r.data.data(), k);
    return ssize_t(kSgHeader + k);
}

// Runs one command and reports its outcome in h. A failed command still returns 0 with
// SG_INFO_CHECK set; a negative value means it was not run.
int sg_io(DevCtx *c, sg_io_hdr_t *h) {
    if (h->interface_id != 'S') return -ENOSYS;
    if (h->cmd_len == 0 || h->cmd_len > 16 || h->iovec_count != 0) return -EINVAL;
    if (!h->cmdp || (h->dxfer_len && !h->dxferp)) return -EFAULT;
    int dir;
    switch (h->dxfer_direction) {
        case SG_DXFER_NONE:
            dir = SAN_DIR_NONE;
            break;
        case SG_DXFER_TO_DEV:
            dir = SAN_DIR_OUT;
            break;
        case SG_DXFER_FROM_DEV:
        case SG_DXFER_TO_FROM_DEV:
            dir = SAN_DIR_IN;
            break;
        default:
            return -EINVAL;
    }
    if (gone(c)) return -ENODEV;
    iovec v{h->dxferp, h->dxfer_len};
    san_io io;
    // With a zero length no iovec is passed and the direction stays none, whatever the header
    // asked.
    if (dir != SAN_DIR_NONE && h->dxfer_len) io.dir = dir, io.iov = &v, io.iovcnt = 1;
    san_status st;
    san_exec(c->san.get(), c->unit, c->path, h->cmdp, h->cmd_len, io, &st);
    san_linux_status ls = san_linux_status_of(st);
    h->status = ls.scsi;
    h->masked_status = ls.target;
    h->msg_status = 0;
    h->host_status = ls.host;
    h->driver_status = ls.driver;
    h->sb_len_wr = 0;
    if (h->sbp && h->mx_sb_len) {
        uint8_t sense[sizeof st.sense];
        uint32_t k = san_sense_copy(st, sense, std::min<uint32_t>(h->mx_sb_len, sizeof sense));
        memcpy(h->sbp, sense, k);
        h->sb_len_wr = uint8_t(k);
    }
    // Bytes requested but not delivered: 512 asked and 36 received give 476.
    h->resid = io.dir == SAN_DIR_IN ? int(h->dxfer_len - st.xfer) : 0;
    h->duration = 0;
    h->info = (ls.target | ls.host | ls.driver) ? SG_INFO_CHECK : SG_INFO_OK;
    return 0;
}

int sg_ioctl(void *ctx, unsigned long req, void *arg) {
    DevCtx *c = dev(ctx);
    if (req != SG_GET_SCSI_ID && req != SG_GET_VERSION_NUM && req != SG_IO) return -ENOTTY;
    if (!arg) return -EFAULT;
    if (req == SG_GET_VERSION_NUM) {
        *static_cast<int *>(arg) = int(san_kernel_setting(san_description(c->san.get()), "sg_version", kSgVersion));
        return 0;
    }
    if (req == SG_IO) return sg_io(c, static_cast<sg_io_hdr_t *>(arg));
    if (gone(c)) return -ENODEV;
    const san_path &p = path_of(c);
    auto *id = static_cast<sg_scsi_id *>(arg);
    memset(id, 0, sizeof *id);
    id->host_no = p.host;
    id->channel = p.channel;
    id->scsi_id = p.id;
    id->lun = p.lun;
    id->scsi_type = unit_of(c).ptype;
    uint32_t depth = san_queue_depth(san_description(c->san.get()), p);
    id->h_cmd_per_lun = short(depth);
    id->d_queue_depth = short(depth);
    return 0;
}

// --- disk, tape and CD-ROM nodes ---------------------------------------------------------------------

int blk_ioctl(void *ctx, unsigned long req, void *arg) {
    DevCtx *c = dev(ctx);
    bool disk = unit_of(c).ptype == 0;
    // Tape and CD-ROM nodes refuse the two disk requests with ENOTTY, before attachment or arg is
    // looked at.
    bool known = req == SCSI_IOCTL_GET_IDLUN || req == SCSI_IOCTL_GET_BUS_NUMBER ||
                 (disk && (req == HDIO_GETGEO || req == BLKRRPART));
    if (!known) return -ENOTTY;
    if (gone(c)) return -ENODEV;
    const san_path &p = path_of(c);
    // Comes before the null test because BLKRRPART carries no argument.
    if (req == BLKRRPART) return scsilayer_journal("rrpart " + c->disk);
    if (!arg) return -EFAULT;
    switch (req) {
        case SCSI_IOCTL_GET_IDLUN: {
            auto *r = static_cast<scsilayer_idlun *>(arg);
            // Host 1, channel 0, id 5, lun 2 give 0x01000205. The masks stop a number above 255
            // from spilling into the next byte.
            r->dev_id = uint32_t(p.id & 0xFF) | uint32_t(p.lun & 0xFF) << 8 | uint32_t(p.channel & 0xFF) << 16 |
                        uint32_t(p.host & 0xFF) << 24;
            r->host_unique_id = uint32_t(p.host);
            return 0;
        }
        case SCSI_IOCTL_GET_BUS_NUMBER:
            *static_cast<int *>(arg) = p.host;
            return 0;
        default: {   // HDIO_GETGEO
            const san_unit &u = unit_of(c);
            // 262144 blocks of 4096 bytes become 2097152 sectors; 64 heads by 32 sectors then give
            // 1024 cylinders.
            uint64_t sectors = u.blocks * u.blksize / 512;
            auto *g = static_cast<hd_geometry *>(arg);
            g->heads = uint8_t(u.heads);
            g->sectors = uint8_t(u.sectors);
            // Without the cap the 16-bit field would wrap from 65536 cylinders on. Heads and
            // sectors must be nonzero, as their product divides.
            g->cylinders = uint16_t(std::min<uint64_t>(sectors / uint64_t(u.heads * u.sectors), 65535));
            g->start = 0;
            return 0;
        }
    }
}

const kbv_node_ops kSgNode = {"/dev/sg<n>", dev_open, sg_ioctl, nullptr, dev_release, sg_read, sg_write, match_sg};
const kbv_node_ops kBlkNode = {"/dev/sd<x>, /dev/st<n>, /dev/nst<n>, /dev/sr<n>, /dev/scd<n>",
                               dev_open,
                               blk_ioctl,
                               nullptr,
                               dev_release,
                               nullptr,
                               nullptr,
                               match_blk};

}  // namespace

bool scsilayer_node_hctl(const char *node, std::string *hctl) {
    // The first line whose name matches exactly wins. Without a match, or without the file, *hctl
    // keeps its value.
    std::ifstream f(bv_path("/var/san/nodes"));
    for (std::string line; std::getline(f, line);) {
        std::istringstream in(line);
        std::string name, h;
        if (in >> name >> h && name == node) {
            *hctl = h;
            return true;
        }
    }
    return false;
}

const kbv_node_ops *const *scsilayer_nodes() {
    static const kbv_node_ops *const nodes[] = {&kSgNode, &kBlkNode, scsilayer_proc_node(), scsilayer_delete_node(),
                                                scsilayer_scan_node(), nullptr};
    return nodes;
}
