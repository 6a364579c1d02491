// Disks on iSCSI LUNs: one libiscsi session per path, commands passed through unchanged.
#include "san_iscsi.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

#include "bv_byteorder.h"
#include "bv_clock.h"
#include "bv_syslog.h"
#include "bv_sysroot.h"
#include "san_blockdev.h"

namespace {

enum : uint64_t {
    kBackoffFirstMs = 100,   // first retry of a lost session
    kBackoffMaxMs = 5000,    // the back-off doubles up to this
    kCommandTimeoutMs = 30000,
    kPollSliceMs = 1000,     // libiscsi does its own time-outs only when serviced
};
enum : int { kLoginTimeoutS = 10, kLoginAttentionsMax = 8 };
enum : uint8_t {
    kHostPathDown = 1,  // what san_exec gives for a path that is down
    kHostTimeout = 3,
    kKeyUnitAttention = 6,
};
enum : size_t { kSecretMax = 256 };

void set_path_down(san_status *st, uint8_t host) {
    *st = san_status{};
    st->no_result = true;
    st->host_status = host;
}

// The CHAP secret: the file's first line.
bool read_secret(const std::string &path, std::string *secret, std::string *err) {
    if (san_iscsi_secret_check(path, err) != 0) return false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return *err = "cannot open the CHAP secret file " + path + ": " + strerror(errno), false;
    char buf[kSecretMax + 1];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n < 0) return *err = "cannot read the CHAP secret file " + path, false;
    size_t len = strcspn(buf, "\r\n") < size_t(n) ? strcspn(buf, "\r\n") : size_t(n);
    bool ok = len > 0 && len <= kSecretMax && size_t(n) <= kSecretMax;
    if (ok) secret->assign(buf, len);
    explicit_bzero(buf, sizeof buf);
    if (!ok) return *err = "the CHAP secret file " + path + " holds no secret of 1 to 256 bytes", false;
    return true;
}

}  // namespace

int san_iscsi_secret_check(const std::string &path, std::string *err) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return *err = "CHAP secret file " + path + ": " + strerror(errno), -1;
    if (!S_ISREG(st.st_mode)) return *err = "CHAP secret file " + path + " is not a regular file", -1;
    if ((st.st_mode & 07777) != 0600)
        return *err = "CHAP secret file " + path + " must have mode 0600", -1;
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return *err = "CHAP secret file " + path + " must be owned by root", -1;
    return 0;
}

struct san_iscsi_session {
    std::mutex mu;
    san_iscsi_lun lun;
    std::string portal;
    uint32_t isid_rnd = 0, isid_qual = 0;
    iscsi_context *ctx = nullptr;
    uint64_t next_try_ms = 0;  // a session that is down is tried again from then on
    uint64_t backoff_ms = 0;
    std::string last_error;
    std::string who;             // "disk NAME path N" in the system log; empty: not logged (the probe)
    uint32_t want_blksize = 0;   // the unit's geometry, checked at each log-in (0: not checked)
    uint64_t want_blocks = 0;
    bool lost_once = false;      // a session of this path was up and went away
    std::string logged_error;    // the log-in error last logged, so a retry that fails alike stays quiet

    ~san_iscsi_session() { drop(); }

    void drop() {
        if (ctx) iscsi_destroy_context(ctx);
        ctx = nullptr;
    }

    bool login() {
        ctx = iscsi_create_context(lun.initiator.c_str());
        if (!ctx) return last_error = "cannot make an iSCSI context", false;
        iscsi_set_targetname(ctx, lun.target.c_str());
        iscsi_set_session_type(ctx, ISCSI_SESSION_NORMAL);
        iscsi_set_header_digest(ctx, ISCSI_HEADER_DIGEST_NONE_CRC32C);
        iscsi_set_noautoreconnect(ctx, 1);   // we reconnect, with our back-off, and fail what was in flight
        iscsi_set_isid_random(ctx, isid_rnd, isid_qual);
        iscsi_set_timeout(ctx, kLoginTimeoutS);
        if (!lun.user.empty()) {
            std::string secret, why;
            if (!read_secret(bv_path(lun.secret_file), &secret, &why)) {
                drop();
                return last_error = why, false;
            }
            iscsi_set_initiator_username_pwd(ctx, lun.user.c_str(), secret.c_str());
            explicit_bzero(secret.data(), secret.size());
        }
        if (iscsi_connect_sync(ctx, portal.c_str()) != 0 || iscsi_login_sync(ctx) != 0) {
            last_error = "log-in to " + lun.target + " at " + portal + ": " + iscsi_get_error(ctx);
            drop();
            return false;
        }
        // As an initiator's scan does when a session comes up, the new nexus's unit attentions (power on,
        // reset) are taken here with TEST UNIT READY: the disk's callers see a disk, not a log-in.
        for (int i = 0; i < kLoginAttentionsMax; ++i) {
            scsi_task *t = iscsi_testunitready_sync(ctx, lun.lun);
            bool attention = t && t->status == SCSI_STATUS_CHECK_CONDITION && t->sense.key == SCSI_SENSE_UNIT_ATTENTION;
            if (t) scsi_free_scsi_task(t);
            if (!attention) break;
        }
        if (want_blksize && !geometry_fits()) {
            drop();
            return false;
        }
        iscsi_set_timeout(ctx, 0);   // commands are timed by run()
        last_error.clear();
        return true;
    }

    // A LUN that was out of reach at load, or was changed since, must still hold the unit: same block
    // size, at least as many blocks.
    bool geometry_fits() {
        scsi_task *t = iscsi_readcapacity16_sync(ctx, lun.lun);
        bool read = t && t->status == SCSI_STATUS_GOOD && t->datain.data && t->datain.size >= 12;
        uint64_t blocks = read ? load_be64(t->datain.data) + 1 : 0;
        uint32_t bs = read ? load_be32(t->datain.data + 8) : 0;
        if (t) scsi_free_scsi_task(t);
        if (!read) return last_error = "READ CAPACITY of " + lun.target + " failed", false;
        if (bs == want_blksize && blocks >= want_blocks) return true;
        last_error = lun.target + " lun " + std::to_string(lun.lun) + " holds " + std::to_string(blocks) +
                     " blocks of " + std::to_string(bs) + " bytes, the disk needs " + std::to_string(want_blocks) +
                     " of " + std::to_string(want_blksize);
        return false;
    }

    // Logged in, or false while the back-off lasts or the log-in fails.
    bool ensure() {
        if (ctx) return true;
        uint64_t now = bv_mono_ms();
        if (now < next_try_ms) return false;
        if (login()) {
            backoff_ms = 0;
            if (!who.empty() && (lost_once || !logged_error.empty()))
                bv_syslog(LOG_NOTICE, "san: %s: logged in to %s at %s", who.c_str(), lun.target.c_str(), portal.c_str());
            logged_error.clear();
            return true;
        }
        backoff_ms = backoff_ms ? std::min<uint64_t>(backoff_ms * 2, kBackoffMaxMs) : kBackoffFirstMs;
        next_try_ms = now + backoff_ms;
        if (!who.empty() && last_error != logged_error) {
            bv_syslog(LOG_WARNING, "san: %s: %s; tried again in %llu ms and later", who.c_str(), last_error.c_str(),
                      (unsigned long long)backoff_ms);
            logged_error = last_error;
        }
        return false;
    }

    void lost(const std::string &why) {
        last_error = why;
        if (!who.empty()) bv_syslog(LOG_WARNING, "san: %s: session to %s lost: %s", who.c_str(), portal.c_str(), why.c_str());
        lost_once = true;
        logged_error.clear();
        drop();
        backoff_ms = kBackoffFirstMs;
        next_try_ms = bv_mono_ms();   // the next command tries at once; a failure then backs off
    }

    void run(const uint8_t *cdb, uint32_t cdblen, const san_io &io, size_t out_len, san_status *st);
};

namespace {

struct Done {
    bool fired = false;
    int status = 0;
};

void on_done(iscsi_context *, int status, void *, void *priv) {
    auto *d = static_cast<Done *>(priv);
    d->status = status;
    d->fired = true;
}

}  // namespace

void san_iscsi_session::run(const uint8_t *cdb, uint32_t cdblen, const san_io &io, size_t out_len, san_status *st) {
    *st = san_status{};
    if (!ensure()) return set_path_down(st, kHostPathDown);
    size_t room = san_iov_len(io);
    int dir = io.dir == SAN_DIR_IN ? SCSI_XFER_READ : io.dir == SAN_DIR_OUT ? SCSI_XFER_WRITE : SCSI_XFER_NONE;
    size_t xfer = dir == SCSI_XFER_WRITE ? std::min(room, out_len) : dir == SCSI_XFER_READ ? room : 0;
    scsi_task *task = scsi_create_task(int(cdblen), const_cast<uint8_t *>(cdb), dir, int(xfer));
    if (!task) return set_path_down(st, kHostPathDown);
    // Data-out goes straight from the caller's vectors, cut to what the command moves.
    std::vector<scsi_iovec> out;
    for (int i = 0, left = int(xfer); dir == SCSI_XFER_WRITE && i < io.iovcnt && left > 0; ++i) {
        size_t k = std::min<size_t>(size_t(left), io.iov[i].iov_len);
        out.push_back({io.iov[i].iov_base, k});
        left -= int(k);
    }
    if (!out.empty()) scsi_task_set_iov_out(task, out.data(), int(out.size()));
    Done d;
    if (iscsi_scsi_command_async(ctx, lun.lun, task, on_done, nullptr, &d) != 0) {
        scsi_free_scsi_task(task);
        lost(std::string("cannot queue a command: ") + iscsi_get_error(ctx));
        return set_path_down(st, kHostPathDown);
    }
    // Data-in lands in the caller's vectors.
    for (int i = 0; dir == SCSI_XFER_READ && i < io.iovcnt; ++i)
        if (io.iov[i].iov_len)
            scsi_task_add_data_in_buffer(task, int(io.iov[i].iov_len), static_cast<unsigned char *>(io.iov[i].iov_base));
    uint64_t deadline = bv_mono_ms() + kCommandTimeoutMs;
    uint8_t failed = 0;
    while (!d.fired) {
        uint64_t now = bv_mono_ms();
        if (now >= deadline) {
            failed = kHostTimeout;
            break;
        }
        struct pollfd p = {iscsi_get_fd(ctx), short(iscsi_which_events(ctx)), 0};
        int r = poll(&p, 1, int(std::min<uint64_t>(deadline - now, kPollSliceMs)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || iscsi_service(ctx, r > 0 ? p.revents : 0) < 0) {
            failed = kHostPathDown;
            break;
        }
    }
    if (failed) {
        if (!d.fired) iscsi_scsi_cancel_task(ctx, task);
        lost(failed == kHostTimeout ? "command timed out" : std::string("connection lost: ") + iscsi_get_error(ctx));
        scsi_free_scsi_task(task);
        return set_path_down(st, failed);
    }
    if (d.status == SCSI_STATUS_CANCELLED || d.status == SCSI_STATUS_ERROR || d.status == SCSI_STATUS_TIMEOUT) {
        uint8_t host = d.status == SCSI_STATUS_TIMEOUT ? kHostTimeout : kHostPathDown;
        lost(std::string("command failed: ") + iscsi_get_error(ctx));
        scsi_free_scsi_task(task);
        return set_path_down(st, host);
    }
    st->scsi_status = uint8_t(d.status);
    if (d.status == SCSI_STATUS_CHECK_CONDITION && task->datain.size >= 2 && task->datain.data) {
        // The response's sense segment as it came: a two-byte length, then the sense bytes.
        size_t n = std::min<size_t>({load_be16(task->datain.data), size_t(task->datain.size - 2), sizeof st->sense});
        memcpy(st->sense, task->datain.data + 2, n);
        st->sense_len = uint32_t(n);
    }
    if (dir == SCSI_XFER_READ) {
        size_t got = xfer;
        if (task->residual_status == SCSI_RESIDUAL_UNDERFLOW) got = task->residual < xfer ? xfer - task->residual : 0;
        st->xfer = uint32_t(got);
    }
    scsi_free_scsi_task(task);
}

san_iscsi_session *san_iscsi_session_new(const san_unit &u, int unit, int path) {
    auto *s = new san_iscsi_session;
    s->lun = u.iscsi;
    s->portal = path >= 0 && !u.paths[size_t(path)].portal.empty() ? u.paths[size_t(path)].portal : u.iscsi.portal;
    // One I_T nexus per path and process; the same one again after a reconnect, so the array replaces
    // the stale session instead of keeping it.
    uint32_t h = 2166136261u;
    for (char ch : u.name + "/" + std::to_string(unit)) h = (h ^ uint8_t(ch)) * 16777619u;
    s->isid_rnd = (h ^ uint32_t(getpid()) * 2654435761u) & 0xFFFFFF;
    s->isid_qual = uint32_t(path < 0 ? 0xFFFF : path) & 0xFFFF;
    if (path >= 0) s->who = "disk " + u.name + " path " + san_hctl(u.paths[size_t(path)]);
    s->want_blksize = u.blksize;
    s->want_blocks = u.blocks;
    return s;
}

void san_iscsi_session_free(san_iscsi_session *s) {
    if (!s) return;
    {
        std::lock_guard<std::mutex> g(s->mu);
        if (s->ctx) iscsi_logout_sync(s->ctx);
    }
    delete s;
}

void san_iscsi_exec(san_iscsi_session *s, const uint8_t *cdb, uint32_t cdblen, const san_io &io, size_t out_len,
                    san_status *st) {
    std::lock_guard<std::mutex> g(s->mu);
    s->run(cdb, cdblen, io, out_len, st);
}

std::string san_iscsi_last_error(san_iscsi_session *s) {
    std::lock_guard<std::mutex> g(s->mu);
    return s->last_error;
}

namespace {

// A data-in command of the probe; a unit attention of the fresh nexus is answered by trying again.
bool probe_in(san_iscsi_session &s, std::vector<uint8_t> cdb, std::vector<uint8_t> *data, std::string *err) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        struct iovec v = {data->data(), data->size()};
        san_io io;
        io.dir = SAN_DIR_IN;
        io.iov = &v;
        io.iovcnt = 1;
        san_status st;
        s.run(cdb.data(), uint32_t(cdb.size()), io, 0, &st);
        if (st.no_result) return *err = s.last_error.empty() ? "no answer" : s.last_error, false;
        if (st.scsi_status == 0) {
            data->resize(st.xfer);
            return true;
        }
        if (!(st.scsi_status == 2 && st.sense_len > 2 && (st.sense[2] & 0x0F) == kKeyUnitAttention)) break;
    }
    return *err = "the LUN refused opcode " + std::to_string(cdb[0]), false;
}

std::string inquiry_text(const std::vector<uint8_t> &d, size_t off, size_t n) {
    std::string s;
    for (size_t i = off; i < off + n && i < d.size(); ++i)
        s += d[i] >= 0x20 && d[i] <= 0x7E ? char(d[i]) : ' ';
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace

int san_iscsi_probe(const san_unit &u, san_iscsi_ident *out, std::string *err) {
    *out = san_iscsi_ident{};
    san_iscsi_session s;
    s.lun = u.iscsi;
    s.portal = u.iscsi.portal;
    s.isid_rnd = (uint32_t(getpid()) * 2654435761u ^ uint32_t(bv_mono_us())) & 0xFFFFFF;
    s.isid_qual = 0xFFFF;
    if (!s.login()) return *err = s.last_error, -1;
    std::vector<uint8_t> inq(255), vpd0(255), cap(32);
    if (!probe_in(s, {0x12, 0, 0, 0, 255, 0}, &inq, err) || inq.size() < 36 ||
        !probe_in(s, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, &cap, err) || cap.size() < 12) {
        if (err->empty()) *err = "short answer";
        iscsi_logout_sync(s.ctx);
        return -1;
    }
    if ((inq[0] & 0x1F) != 0) {
        iscsi_logout_sync(s.ctx);
        return *err = "the LUN is no disk (device type " + std::to_string(inq[0] & 0x1F) + ")", -1;
    }
    out->vendor = inquiry_text(inq, 8, 8);
    out->product = inquiry_text(inq, 16, 16);
    out->revision = inquiry_text(inq, 32, 4);
    out->blocks = load_be64(&cap[0]) + 1;
    out->blksize = load_be32(&cap[8]);
    std::string ignored;
    if (probe_in(s, {0x12, 1, 0x00, 0, 255, 0}, &vpd0, &ignored) && vpd0.size() >= 4) {
        for (size_t i = 4; i < vpd0.size(); ++i) {
            std::vector<uint8_t> pg(252);
            if (vpd0[i] == 0x80 && probe_in(s, {0x12, 1, 0x80, 0, 252, 0}, &pg, &ignored) && pg.size() > 4) {
                std::string t = inquiry_text(pg, 4, pg.size() - 4);
                size_t lead = t.find_first_not_of(' ');
                out->serial = lead == std::string::npos ? "" : t.substr(lead, 64);
            }
            if (vpd0[i] == 0x83 && probe_in(s, {0x12, 1, 0x83, 0, 252, 0}, &pg, &ignored))
                out->designators = san_vpd83_designators(pg.data(), pg.size());
        }
    }
    iscsi_logout_sync(s.ctx);
    return 0;
}
