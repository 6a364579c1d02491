// Run-time state of the simulated SAN: backing files, faults, families, reservations.
#include "san.h"
#include "san_internal.h"
#include "san_blockdev.h"
#include "san_iscsi.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bv_sysroot.h"

// Builds the run-time state unit by unit and stops at the first unit that cannot be set up,
// undoing everything through san_close. On success the caller owns the result.
san_t *san_open(const san_desc &desc, std::string *err) {
    auto *san = new san_t;
    san->desc = desc;
    // Every unit gets its state object before any is opened, so san_close can walk the whole list
    // when a later unit fails.
    for (size_t i = 0; i < desc.units.size(); ++i) san->rt.push_back(std::make_unique<san_unit_rt>());
    for (size_t i = 0; i < desc.units.size(); ++i) {
        const san_unit &u = desc.units[i];
        san_unit_rt &rt = *san->rt[i];
        rt.fam = san_family_find(u.family);
        // Only disks (type 0) must have a known family; other types go on without one, which is
        // why the hooks are tested for null.
        if (u.ptype == 0 && !rt.fam) {
            if (err) *err = desc.file + ":" + std::to_string(u.line) + ": unknown family '" + u.family + "'";
            san_close(san);
            return nullptr;
        }
        if (rt.fam && rt.fam->state_new) rt.fam_state = rt.fam->state_new(u);
        if (u.ptype == 0 && u.kind == SAN_BACK_ISCSI) {
            // One session is made per path in path order, so the index in sessions equals the path
            // index.
            for (size_t p = 0; p < u.paths.size(); ++p) rt.sessions.push_back(san_iscsi_session_new(u, int(i), int(p)));
        } else if (u.ptype == 0 && u.kind == SAN_BACK_BLOCK) {
            std::string why;
            rt.claim = san_blockdev_open(bv_path(u.backing), &why);
            if (!rt.claim) {
                if (err) *err = desc.file + ":" + std::to_string(u.line) + ": " + why;
                san_close(san);
                return nullptr;
            }
            // The descriptors are borrowed from the claim, which stays their owner; san_close
            // therefore does not close them itself.
            rt.fd = san_blockdev_fd(*rt.claim);
            rt.dfd = san_blockdev_direct_fd(*rt.claim);
        } else if (u.ptype == 0) {
            std::string p = bv_path(u.backing);
            rt.fd = open(p.c_str(), O_RDWR | O_CLOEXEC);
            if (rt.fd < 0) {
                if (err)
                    *err = desc.file + ":" + std::to_string(u.line) + ": cannot open " + p + ": " +
                           strerror(errno);
                san_close(san);
                return nullptr;
            }
        }
        // A tape unit's described faults are the initial script shared by every process (san_tape.h).
        if (u.ptype != 1 && u.ptype != 8)
            for (auto &f : u.faults) san_fault_add(san, f);
    }
    return san;
}

void san_close(san_t *san) {
    if (!san) return;
    for (size_t i = 0; i < san->rt.size(); ++i) {
        san_unit_rt &rt = *san->rt[i];
        // Only a descriptor opened directly by san_open is closed here. For a block device the
        // claim looks after it, and closing it twice could hit an unrelated file that had reused
        // the number.
        if (rt.fd >= 0 && !rt.claim) close(rt.fd);
        rt.claim.reset();
        for (auto *s : rt.sessions) san_iscsi_session_free(s);
        if (rt.fam && rt.fam->state_free && rt.fam_state) rt.fam->state_free(rt.fam_state);
    }
    delete san;
}

const san_desc &san_description(const san_t *san) {
    return san->desc;
}

void san_set_honour_sync(san_t *san, bool on) {
    san->honour_sync.store(on);
}

int san_find_path(const san_t *san, int host, int channel, int id, int lun, int *path) {
    return san_desc_find_path(san->desc, host, channel, id, lun, path);
}

int san_desc_find_path(const san_desc &d, int host, int channel, int id, int lun, int *path) {
    // The first match in description order wins. The path index is written only on success, so a
    // caller must not read it after -1.
    for (size_t u = 0; u < d.units.size(); ++u) {
        const auto &paths = d.units[u].paths;
        for (size_t p = 0; p < paths.size(); ++p) {
            if (paths[p].host == host && paths[p].channel == channel && paths[p].id == id &&
                paths[p].lun == lun) {
                if (path) *path = int(p);
                return int(u);
            }
        }
    }
    return -1;
}

int san_fault_add(san_t *san, const san_fault &f) {
    if (f.unit < 0 || size_t(f.unit) >= san->desc.units.size()) return -1;
    // Any negative path passes, as it stands for every path of the unit; one at or past the unit's
    // path count is refused with -1.
    if (f.path >= 0 && size_t(f.path) >= san->desc.units[f.unit].paths.size()) return -1;
    // The id is drawn and the entry stored under one lock, so concurrent callers get different
    // ids.
    std::lock_guard<std::mutex> g(san->fault_mu);
    san_fault_entry e{san->next_fault_id++, f};
    san->faults.push_back(e);
    return e.id;
}

void san_fault_clear(san_t *san, int id, int unit) {
    std::lock_guard<std::mutex> g(san->fault_mu);
    auto &v = san->faults;
    v.erase(std::remove_if(v.begin(), v.end(),
                           [&](const san_fault_entry &e) {
                               // An id of 0 or more decides alone and the unit is ignored: (7, 2)
                               // removes fault 7 on whatever unit it sits, (-1, 2) all faults of
                               // unit 2, and (-1, -1) every fault.
                               if (id >= 0) return e.id == id;
                               return unit < 0 || e.f.unit == unit;
                           }),
            v.end());
    // The seen counts are kept apart from the fault list, so they have to be removed by the same
    // rule or they would outlive the clearing.
    for (auto it = san->fault_seen.begin(); it != san->fault_seen.end();) {
        bool gone = id >= 0 ? it->first == id : unit < 0 || it->second.unit == unit;
        it = gone ? san->fault_seen.erase(it) : std::next(it);
    }
    // Wakes the waiters on hold_cv after both containers have changed under fault_mu, so a command
    // kept waiting by a hold can look again.
    san->hold_cv.notify_all();
}

int san_fault_seen(san_t *san, int id) {
    std::lock_guard<std::mutex> g(san->fault_mu);
    auto it = san->fault_seen.find(id);
    return it == san->fault_seen.end() ? 0 : it->second.seen;
}

int san_fault_left(san_t *san, int id) {
    std::lock_guard<std::mutex> g(san->fault_mu);
    for (auto &e : san->faults)
        if (e.id == id) return e.f.count;
    // An id that is not in the list, whether unknown or removed, answers 0.
    return 0;
}

// Fills 18 bytes of fixed-format sense, so the buffer must have at least that room. The
// information field is big-endian: 0x12345678 is stored as 12 34 56 78.
uint32_t san_build_sense(uint8_t *s, uint8_t key, uint8_t asc, uint8_t ascq, bool info_valid, uint64_t info) {
    memset(s, 0, 18);
    s[0] = info_valid ? 0xF0 : 0x70;
    s[2] = key & 0x0F;
    if (info_valid) {
        uint32_t v = uint32_t(info);
        s[3] = uint8_t(v >> 24);
        s[4] = uint8_t(v >> 16);
        s[5] = uint8_t(v >> 8);
        s[6] = uint8_t(v);
    }
    // The additional length counts the bytes after byte 7: 18 - 8 = 10.
    s[7] = 10;
    s[12] = asc;
    s[13] = ascq;
    return 18;
}

size_t san_iov_len(const san_io &io) {
    size_t n = 0;
    for (int i = 0; i < io.iovcnt; ++i) n += io.iov[i].iov_len;
    return n;
}

size_t san_iov_copy_out(const san_io &io, const uint8_t *src, size_t n) {
    size_t done = 0;
    for (int i = 0; i < io.iovcnt && done < n; ++i) {
        // Each piece takes what still fits: 10 bytes into buffers of 4 and 8 are copied as 4 and
        // 6. If the buffers are smaller than n the copy stops early, and the returned count shows
        // it.
        size_t k = std::min(n - done, io.iov[i].iov_len);
        memcpy(io.iov[i].iov_base, src + done, k);
        done += k;
    }
    return done;
}

size_t san_iov_copy_in(const san_io &io, uint8_t *dst, size_t n) {
    size_t done = 0;
    for (int i = 0; i < io.iovcnt && done < n; ++i) {
        size_t k = std::min(n - done, io.iov[i].iov_len);
        memcpy(dst + done, io.iov[i].iov_base, k);
        done += k;
    }
    return done;
}

int san_change_identity(san_t *san, int unit) {
    if (unit < 0 || size_t(unit) >= san->rt.size()) return -1;
    // Only the generation number moves; the loaded description keeps its designators and serial as
    // they were.
    san->rt[size_t(unit)]->identity_gen++;
    return 0;
}

std::string san_hctl(const san_path &p) {
    return std::to_string(p.host) + ":" + std::to_string(p.channel) + ":" + std::to_string(p.id) + ":" +
           std::to_string(p.lun);
}

uint32_t san_kernel_setting(const san_desc &d, const std::string &name, uint32_t dflt) {
    auto it = d.kernel.find(name);
    if (it == d.kernel.end()) return dflt;
    return uint32_t(strtoul(it->second.c_str(), nullptr, 10));   // checked when the description was read
}

uint32_t san_queue_depth(const san_desc &d, const san_path &p) {
    return p.queue_depth > 0 ? uint32_t(p.queue_depth) : san_kernel_setting(d, "queue_depth", 32);
}

san_linux_status san_linux_status_of(const san_status &st) {
    san_linux_status l;
    l.scsi = st.scsi_status;
    // CHECK CONDITION (2) becomes target status 1. With sense present and host status 0, the
    // result word is 0x08000002.
    l.target = uint8_t((st.scsi_status >> 1) & 0x7F);
    l.host = st.host_status;
    l.driver = st.sense_len ? 8 : 0;
    // A command that never reached the unit also has SCSI status 0, so no_result must be tested
    // too: path down (host 1) gives 0x00010000. A GOOD command with a host status gives result 0,
    // and the status shows in the host field alone.
    bool good = !st.no_result && st.scsi_status == 0;
    l.result = good ? 0 : int32_t(uint32_t(l.driver) << 24 | uint32_t(l.host) << 16 | l.scsi);
    return l;
}

uint32_t san_sense_copy(const san_status &st, uint8_t *dst, uint32_t room) {
    // The smallest of the three limits protects both buffers: 18 sense bytes into room 8 copy 8,
    // and into room 32 copy 18 followed by 14 zeros.
    uint32_t n = std::min<uint32_t>({st.sense_len, room, uint32_t(sizeof st.sense)});
    memset(dst, 0, room);
    memcpy(dst, st.sense, n);
    return n;
}

void san_log_enable(san_t *san, bool on) {
    std::lock_guard<std::mutex> g(san->log_mu);
    san->log_on = on;
    // Switching the log off also drops the entries not yet taken.
    if (!on) san->log.clear();
}

std::vector<san_log_entry> san_log_take(san_t *san) {
    std::lock_guard<std::mutex> g(san->log_mu);
    std::vector<san_log_entry> out;
    // Swapping under the lock takes and empties the log in one step, so no entry added meanwhile
    // is lost or returned twice.
    out.swap(san->log);
    return out;
}

// --- the SAN of this process ------------------------------------------------------------------------

namespace {

// Guards both g_proc and g_proc_key, which must change together.
std::mutex g_proc_mu;
std::shared_ptr<san_t> g_proc;
std::string g_proc_key;

// What names one version of the description: its path and, when it exists, the file's identity.
std::string desc_key(const std::string &path, bool *exists) {
    struct stat st;
    *exists = stat(path.c_str(), &st) == 0;
    // Absence has a key of its own, so a description created later no longer matches and is
    // loaded. A stat that fails for another reason counts as absent too.
    if (!*exists) return path + " absent";
    // Replacing the file normally changes the inode, and editing it changes the size or the
    // modification time, so either leads to a reload.
    return path + " " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + " " +
           std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace

std::shared_ptr<san_t> san_process(int *err, std::string *why) {
    std::string path = san_desc_path(), msg;
    bool exists = false;
    // The key is taken before the file is read. If the file changes in between, the older key is
    // stored, so the next call sees a difference and loads again.
    std::string key = desc_key(path, &exists);
    // Held through the load, so threads arriving together wait and share one SAN instead of each
    // opening their own.
    std::lock_guard<std::mutex> g(g_proc_mu);
    if (g_proc && key == g_proc_key) return g_proc;
    san_desc desc;
    desc.file = path;
    // Without a file the description stays empty, and san_open then builds a SAN with no units.
    if (exists && san_desc_load(path, &desc, &msg) != 0) {
        if (err) *err = EINVAL;
        if (why) *why = msg;
        return nullptr;
    }
    san_t *san = san_open(desc, &msg);
    if (!san) {
        // On failure the stored SAN and key stay untouched, so a later call tries again.
        if (err) *err = EIO;
        if (why) *why = msg;
        return nullptr;
    }
    // san_close is the deleter, so a replaced SAN stays usable for callers still holding it and is
    // closed when the last one lets go.
    g_proc = std::shared_ptr<san_t>(san, san_close);
    g_proc_key = key;
    return g_proc;
}

void san_process_reset() {
    std::lock_guard<std::mutex> g(g_proc_mu);
    // Drops only this reference; holders elsewhere keep the old SAN, and the next san_process call
    // opens a new one.
    g_proc.reset();
    g_proc_key.clear();
}
