// The configuration node's generic handler and the storage-discovery models 70, 104 and 105.
#include "kbv_conf.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "bv_byteorder.h"
#include "bv_sysroot.h"
#include "bvntrace.h"
#include "kbv_abi.h"
#include "kbv_cache.h"
#include "kbv_conf_state.h"
#include "kbv_fcport.h"
#include "kbv_param.h"
#include "kbv_stillpoint.h"
#include "kbvconf_abi.h"
#include "kbv_node.h"
#include "san.h"
#include "san_tree.h"

namespace {

// Runs a request on the configuration node from check to journal. conf_ioctl checks the request,
// keeps the sent bytes as hex, lets run find the answer and journals both sides. run asks the busy
// counters first, then the rules file, then the model table, which kbv_conf_register can extend.
// One mutex guards the counters and the table, and it is released before a rule is taken or a
// model is called.
int physdev_stats(unsigned, uint8_t *rec, uint32_t len);

std::mutex g_mu;
std::map<unsigned, int> g_busy;  // command -> requests still to refuse

// Built on the first call; both callers hold g_mu, so a kbv_*_model function called here must not
// register a model, which would lock g_mu again. Where two of them serve one number, the later
// assignment wins.
std::map<unsigned, kbv_conf_fn> &models() {
    static std::map<unsigned, kbv_conf_fn> m = [] {
        std::map<unsigned, kbv_conf_fn> t = {{KBVCONF_NR_PHYSDEV_STATS, physdev_stats}};
        for (const kbvconf_form &f : kKbvconfForms) {  // the Fibre Channel target driver's (104, 105 too)
            if (kbv_conf_fn fn = kbv_fcport_model(f.nr)) t[f.nr] = fn;
            if (kbv_conf_fn fn = kbv_stillpoint_model(f.nr)) t[f.nr] = fn;  // the snapshot driver's
            if (kbv_conf_fn fn = kbv_cache_model(f.nr)) t[f.nr] = fn;       // the cache drivers'
            if (kbv_conf_fn fn = kbv_param_model(f.nr)) t[f.nr] = fn;       // parameter lines
        }
        return t;
    }();
    return m;
}

std::shared_ptr<san_t> san_or(int *rc) {
    int err = 0;
    auto san = san_process(&err);
    *rc = san ? 0 : -err;
    return san;
}

int physdev_stats(unsigned, uint8_t *rec, uint32_t len) {
    if (len < 8) return -EINVAL;
    uint32_t room = load_le32(rec);
    // Computed in 64 bits: with 8-byte entries a room of 0x20000000 would wrap to 0 in 32 bits and
    // match a record of 8 bytes. A room of 3 needs 8 + 24 = 32 bytes.
    if (uint64_t(len) != 8 + uint64_t(KBVCONF_PHYSDEV_ENTRY) * room) return -EINVAL;
    int rc = 0;
    auto san = san_or(&rc);
    if (!san) return rc;
    const san_desc &d = san_description(san.get());
    std::string root = bv_root();
    uint32_t filled = 0;
    for (const san_unit &u : d.units) {
        if (u.ptype != 0) continue;
        for (const san_path &p : u.paths) {
            // Leaves the path loop; the remaining disks then stop here at their first path.
            // Entries past the filled ones stay as sent.
            if (filled == room) break;
            if (!san_tree_attached(root, p)) continue;
            uint8_t *e = rec + 8 + KBVCONF_PHYSDEV_ENTRY * filled++;
            e[0] = uint8_t(p.host);
            e[1] = uint8_t(p.channel);
            e[2] = uint8_t(p.id);
            e[3] = uint8_t(p.lun);
            store_le32(e + 4, san_queue_depth(d, p));
        }
    }
    store_le32(rec, filled);
    store_le32(rec + 4, 0);
    return 0;
}

int conf_open(void **ctx, const char *, int flags) {
    *ctx = nullptr;
    // Number -1 selects the "open" rules.
    kbvconf_scripted sc = kbvconf_rules_take(-1, 0);
    int err = sc.hit ? sc.err : 0;
    kbvconf_journal_open(flags, -err);
    return err;
}

// Scripted answers first, then the model; without either the request is accepted as it stands.
long run(unsigned nr, unsigned dir, uint8_t *rec, uint32_t len) {
    {
        std::lock_guard<std::mutex> g(g_mu);
        auto b = g_busy.find(nr);
        if (b != g_busy.end()) {
            // Stored counts start above 0, so a count of 2 refuses two requests and is gone before
            // the third.
            if (--b->second == 0) g_busy.erase(b);
            return -EBUSY;
        }
    }
    kbvconf_scripted sc = kbvconf_rules_take(int(nr), dir);
    if (sc.hit && sc.err) return -sc.err;
    if (sc.hit) {
        if (sc.reply.size() > len)
            tlog_msg(0, "kbvconf: scripted reply of %zu bytes cut to request %u's %u", sc.reply.size(), nr,
                     len);
        // A reply shorter than the record leaves the rest of it as sent.
        memcpy(rec, sc.reply.data(), std::min<size_t>(len, sc.reply.size()));
        return 0;
    }
    kbv_conf_fn fn = nullptr;
    {
        std::lock_guard<std::mutex> g(g_mu);
        auto it = models().find(nr);
        if (it != models().end()) fn = it->second;
    }
    // Called without g_mu, so a slow model does not hold up requests for other numbers.
    return fn ? fn(nr, rec, len) : 0;
}

int conf_ioctl(void *, unsigned long req, void *arg) {
    const char *why = "";
    int rc = kbvconf_check(req, arg, &why);
    if (rc) {
        tlog_msg(2, "kbvconf: request 0x%08lx refused: %s", req, why);
        kbvconf_journal_ioctl(req, rc, "-", "-");
        return rc;
    }
    unsigned nr = kbv_req_nr(req), dir = kbv_req_dir(req);
    uint32_t len = uint32_t(kbv_req_len(req));
    auto *rec = static_cast<uint8_t *>(arg);
    // Taken before run, because the answer is written over the same record.
    std::string sent = kbvconf_record_hex(nr, rec, len);
    long r = run(nr, dir, rec, len);
    if (r < 0) tlog_msg(2, "kbvconf: command %u refused: %s", nr, strerror(int(-r)));
    kbvconf_journal_ioctl(req, r, sent, (dir & KBV_DIR_READ) ? kbvconf_record_hex(nr, rec, len) : "-");
    return int(r);
}

const kbv_node_ops kNode = {KBVCONF_DEVICE, conf_open, conf_ioctl, nullptr, nullptr};

}  // namespace

const kbv_node_ops *kbv_conf_node() {
    return &kNode;
}

int kbv_conf_register(unsigned nr, unsigned dir, kbv_conf_fn fn) {
    const kbvconf_form *f = kbvconf_form_of(nr);
    // dirs has one bit per direction value: direction 2 tests 1 << 2 = 4. The test for dir > 3
    // comes before the shift.
    if (!f || dir > 3 || !(f->dirs & (1u << dir)) || !fn) return -1;
    std::lock_guard<std::mutex> g(g_mu);
    auto it = models().find(nr);
    if (it != models().end()) return it->second == fn ? 0 : -1;
    models()[nr] = fn;
    return 0;
}

void kbv_conf_test_busy(unsigned nr, int n) {
    std::lock_guard<std::mutex> g(g_mu);
    if (n > 0)
        g_busy[nr] = n;
    else
        g_busy.erase(nr);
}
