// The pass-through node /dev/bvdev/kqscsi.
#include "kbv_qscsi.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "bv_sysroot.h"
#include "bvntrace.h"
#include "kbv_abi.h"
#include "kbv_node.h"
#include "kbv_pathmap.h"
#include "san.h"
#include "san_tree.h"

namespace {

std::mutex g_test_mu;
int g_fail_left = 0, g_fail_err = 0;
uint64_t g_opens = 0;

// State of one descriptor; the shared reference keeps the SAN alive until q_release drops it.
struct QCtx {
    std::shared_ptr<san_t> san;
};

// The unit and path a record names; -1 when no attached path serves it.
int route_addr(const san_desc &d, int host, int channel, int id, int lun, int *path) {
    int unit = san_desc_find_path(d, host, channel, id, lun, path);
    // The lookup fills path, which may be used as an index only once the unit has proved valid, so
    // the two tests must stay in this order.
    if (unit < 0 || !san_tree_attached(bv_root(), d.units[size_t(unit)].paths[size_t(*path)])) return -1;
    return unit;
}

int route_guid(const san_desc &d, const uint8_t *guid, int *path) {
    kbv_pathmap map;
    bool have_map = kbv_pathmap_load(&map);
    std::string root = bv_root();
    for (size_t u = 0; u < d.units.size(); ++u) {
        const san_unit &unit = d.units[u];
        for (size_t p = 0; p < unit.paths.size(); ++p) {
            const san_path &sp = unit.paths[p];
            // The description decides only while the store has no line for the path. A line wins
            // over it, and "none" withdraws the path even when the unit's own GUID matches.
            bool serves = unit.has_guid && memcmp(unit.guid, guid, 16) == 0;
            if (have_map) {
                auto it = map.find(san_hctl(sp));
                if (it != map.end()) serves = it->second.serves && memcmp(it->second.guid, guid, 16) == 0;
            }
            if (serves && san_tree_attached(root, sp)) {
                *path = int(p);
                return int(u);
            }
        }
    }
    return -1;
}

// Checks, routes and runs one record of either form; the header goes back with the outputs.
template <class H, class Route>
int exec_record(san_t *san, uint8_t *rec, unsigned long size, uint32_t header, Route route) {
    // H is one of the two header forms, and route turns its address fields into a unit and path. A
    // 512-byte read in the address form has header 100 and so needs size 612.
    H h;
    if (header != sizeof h || size < sizeof h) return -EINVAL;
    memcpy(&h, rec, sizeof h);
    uint32_t out_len = h.dataout_len, in_len = h.datain_len, cdb_len = h.cdb_len;
    // The sum is taken in 64 bits, so a huge data length cannot wrap round to a small size that
    // happens to match.
    if (cdb_len < 1 || cdb_len > 16 || (out_len && in_len) || size != uint64_t(sizeof h) + std::max(out_len, in_len))
        return -EINVAL;
    int path = 0, unit = route(h, &path);
    // Sized by the header form, since the two forms hold different amounts of sense.
    uint8_t sense[sizeof h.sense];
    if (unit < 0) {
        // Nothing ran, so the status fields are cleared and the data-in area stays as the caller
        // filled it.
        h.error = -6;
        h.sense_count = 0;
        h.driver_status = h.host_status = h.target_status = 0;
        memset(sense, 0, sizeof sense);
    } else {
        uint8_t *area = rec + sizeof h, cdb[16];
        memcpy(cdb, h.cdb, sizeof cdb);
        iovec v{};
        san_io io;
        if (out_len) {
            v = {area, out_len};
            io.dir = SAN_DIR_OUT;
        } else if (in_len) {
            // Must come before san_exec, which gets this same area as its buffer; bytes the unit
            // does not deliver then read as zero, not as the caller's old data.
            memset(area, 0, in_len);
            v = {area, in_len};
            io.dir = SAN_DIR_IN;
        }
        if (io.dir != SAN_DIR_NONE) io.iov = &v, io.iovcnt = 1;
        san_status st;
        san_exec(san, unit, path, cdb, cdb_len, io, &st);
        san_linux_status ls = san_linux_status_of(st);
        h.error = ls.result;
        h.sense_count = san_sense_copy(st, sense, sizeof sense);
        h.driver_status = ls.driver;
        h.host_status = ls.host;
        h.target_status = ls.target;
    }
    // Only the result fields differ from the header that came in; the address, lengths and CDB go
    // back unchanged.
    memcpy(h.sense, sense, sizeof sense);
    memcpy(rec, &h, sizeof h);
    return 0;
}

int max_transfer(const QCtx *c, void *arg) {
    kqscsi_maxxfer q;
    memcpy(&q, arg, sizeof q);
    if (q.signature != KQSCSI_MAXXFER_SIGNATURE || q.length != sizeof q) return -EINVAL;
    // With the default of 1024 sectors this is 104 + 524288 = 524392.
    q.answer = 104 + 512 * san_kernel_setting(san_description(c->san.get()), "qscsi_max_sectors", 1024);
    memcpy(arg, &q, sizeof q);
    return 0;
}

int q_ioctl(void *ctx, unsigned long req, void *arg) {
    auto *c = static_cast<QCtx *>(ctx);
    // Bits above the low 32 make the request a foreign one, whatever number the low bits hold.
    if (kbv_req_nr(req) != KQSCSI_NR || (req >> 32) != 0) return -ENOTTY;
    if (kbv_req_dir(req) != KBV_DIR_RW) return -EINVAL;
    if (!arg) return -EFAULT;
    // The size comes from the request number alone, so arg must point to at least that many bytes.
    unsigned long size = kbv_req_len(req);
    // Tested before the signature because this length is shorter than either command header and so
    // can only be the query.
    if (size == sizeof(kqscsi_maxxfer)) return max_transfer(c, arg);
    if (size < 8) return -EINVAL;
    auto *rec = static_cast<uint8_t *>(arg);
    uint32_t sig, header;
    memcpy(&sig, rec, 4);
    memcpy(&header, rec + 4, 4);
    const san_desc &d = san_description(c->san.get());
    if (sig == KQSCSI_ADDR_SIGNATURE)
        return exec_record<kqscsi_addr_hdr>(c->san.get(), rec, size, header, [&](const kqscsi_addr_hdr &h, int *p) {
            return route_addr(d, h.adapter, h.channel, h.id, h.lun, p);
        });
    if (sig == KQSCSI_GUID_SIGNATURE)
        return exec_record<kqscsi_guid_hdr>(c->san.get(), rec, size, header,
                                            [&](const kqscsi_guid_hdr &h, int *p) { return route_guid(d, h.guid, p); });
    return -EINVAL;
}

int q_open(void **ctx, const char *, int) {
    {
        // The lock covers the counters only and is released before the SAN is looked up. Opens
        // that are made to fail are counted too.
        std::lock_guard<std::mutex> g(g_test_mu);
        g_opens++;
        if (g_fail_left > 0) {
            g_fail_left--;
            return g_fail_err;
        }
    }
    int err = 0;
    std::string why;
    auto san = san_process(&err, &why);
    if (!san) {
        // The context is left unset on failure, so there is nothing to release.
        tlog_msg(0, "kqscsi: no SAN: %s", why.c_str());
        return err;
    }
    *ctx = new QCtx{san};
    return 0;
}

void q_release(void *ctx) {
    delete static_cast<QCtx *>(ctx);
}

const kbv_node_ops kNode = {KQSCSI_DEVICE, q_open, q_ioctl, nullptr, q_release};

}  // namespace

const kbv_node_ops *kbv_qscsi_node() {
    return &kNode;
}

// err is handed to the opener as it stands, unlike the injected request failures of the test
// surface, which are negated.
void kbv_qscsi_test_fail_opens(int n, int err) {
    std::lock_guard<std::mutex> g(g_test_mu);
    g_fail_left = n;
    g_fail_err = err;
}

uint64_t kbv_qscsi_test_opens() {
    std::lock_guard<std::mutex> g(g_test_mu);
    return g_opens;
}

void kbv_qscsi_test_reset() {
    std::lock_guard<std::mutex> g(g_test_mu);
    g_fail_left = g_fail_err = 0;
    g_opens = 0;
}
