// The iSCSI target: one listener thread that follows the store, one thread per connection reading
// PDUs, and the host thread of the kernel stand-in completing commands. Error recovery level 0: any
// fault of the protocol closes the connection, and its commands are released once the server has
// answered them (the server may still be using their buffers until then).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "bv_byteorder.h"
#include "bv_sysroot.h"
#include "bvntrace.h"
#include "kbv_host.h"
#include "kbv_iscsi.h"
#include "kbv_iscsi_pdu.h"
#include "san.h"

namespace {

constexpr uint32_t kOurMaxRecv = 262144;   // what we accept in one data segment after login
constexpr uint32_t kLoginMaxRecv = 8192;
constexpr uint32_t kMaxBurst = 1u << 20;
constexpr uint32_t kQueueDepth = 32;
constexpr uint32_t kMaxTransfer = 16u << 20;   // a larger expected length is refused

struct conn;

struct task {
    conn *c = nullptr;
    uint32_t itt = 0, ttt = 0xFFFFFFFF, expected = 0, got = 0, r2t_at = 0, r2tsn = 0;
    int lun = 0;
    uint8_t cdb[16] = {};
    bool rd = false, wr = false, running = false, aborted = false;
    std::vector<uint8_t> buf;
};

struct lun_ent {
    uint32_t vid;
    kbv_initiator *ini;
};

struct conn {
    int fd = -1;
    std::mutex wmu;   // one PDU at a time on the socket
    std::mutex mu;    // tasks, luns, counters below
    std::condition_variable cv;
    std::map<uint32_t, std::unique_ptr<task>> tasks;
    std::map<int, lun_ent> luns;
    uint32_t statsn = 0, expcmdsn = 0;
    int running = 0;   // commands handed to the server and not completed
    kiscsi_params p;
    std::string target, initiator;
    int client_id = -1;
    bool full = false, discovery = false, closing = false;
    uint32_t next_ttt = 1;
};

struct tgt_state {
    std::mutex mu;
    std::thread listener;
    int lfd = -1, wake[2] = {-1, -1};
    int port = 0;
    bool started = false;
    std::set<conn *> conns;
    std::atomic<int> commands{0};
};
tgt_state g;

// ---- sending ----

void put_sn(conn *c, uint8_t *bhs, bool status) {
    std::lock_guard<std::mutex> l(c->mu);
    if (status) store_be32(bhs + 24, c->statsn++);
    else store_be32(bhs + 24, c->statsn);
    store_be32(bhs + 28, c->expcmdsn);
    store_be32(bhs + 32, c->expcmdsn + kQueueDepth - 1);
}

bool send_pdu(conn *c, uint8_t *bhs, const void *data, uint32_t len) {
    std::lock_guard<std::mutex> l(c->wmu);
    return kiscsi_write_pdu(c->fd, &c->p, bhs, data, len) == 0;
}

void reject(conn *c, uint8_t reason, const uint8_t *bad) {
    uint8_t b[48] = {};
    b[0] = 0x3F;
    b[1] = 0x80;
    b[2] = reason;
    store_be32(b + 16, 0xFFFFFFFF);
    put_sn(c, b, true);
    send_pdu(c, b, bad, 48);
}

void scsi_response(conn *c, task *t, uint8_t status, const uint8_t *sense, uint32_t slen, uint32_t sent) {
    uint8_t b[48] = {};
    b[0] = 0x21;
    b[1] = 0x80;
    b[3] = status;
    store_be32(b + 16, t->itt);
    if (t->expected > sent) {
        b[1] |= 0x02;
        store_be32(b + 44, t->expected - sent);
    }
    std::vector<uint8_t> d;
    if (slen) {
        d.resize(2 + slen);
        store_be16(d.data(), uint16_t(slen));
        memcpy(d.data() + 2, sense, slen);
    }
    put_sn(c, b, true);
    send_pdu(c, b, d.data(), uint32_t(d.size()));
}

// Data-In in pieces the initiator can take; GOOD status rides on the last one.
void data_in(conn *c, task *t, const uint8_t *data, uint32_t len, uint8_t status, bool with_status) {
    uint32_t off = 0, sn = 0, step = std::max<uint32_t>(512, c->p.send_max);
    while (off < len) {
        uint32_t n = std::min(step, len - off);
        uint8_t b[48] = {};
        b[0] = 0x25;
        bool last = off + n == len;
        if (last) b[1] |= 0x80;
        if (last && with_status) {
            b[1] |= 0x01;
            b[3] = status;
            if (t->expected > len) {
                b[1] |= 0x02;
                store_be32(b + 44, t->expected - len);
            }
        }
        memcpy(b + 8, kiscsi_lun_bytes(t->lun).data(), 8);
        store_be32(b + 16, t->itt);
        store_be32(b + 20, 0xFFFFFFFF);
        put_sn(c, b, last && with_status);
        store_be32(b + 36, sn++);
        store_be32(b + 40, off);
        if (!send_pdu(c, b, data + off, n)) return;
        off += n;
    }
}

void check(conn *c, task *t, uint8_t key, uint8_t asc) {
    uint8_t s[32];
    uint32_t n = san_build_sense(s, key, asc, 0);
    scsi_response(c, t, 2, s, n, 0);
}

// ---- commands ----

void finish(conn *c, uint32_t itt) {
    std::lock_guard<std::mutex> l(c->mu);
    c->tasks.erase(itt);
    g.commands--;
}

void on_done(void *user, const kbv_host_result *r) {
    task *t = static_cast<task *>(user);
    conn *c = t->c;
    bool drop;
    {
        std::lock_guard<std::mutex> l(c->mu);
        drop = t->aborted || c->closing;
    }
    if (!drop) {
        uint32_t n = t->rd ? std::min<uint32_t>(r->data_in_len, t->expected) : 0;
        bool good = r->scsi_status == 0;
        if (n) data_in(c, t, t->buf.data(), n, r->scsi_status, good);
        if (!n || !good) scsi_response(c, t, r->scsi_status, r->sense, r->sense_len, t->rd ? n : t->expected);
    }
    uint32_t itt = t->itt;
    finish(c, itt);
    std::lock_guard<std::mutex> l(c->mu);
    c->running--;
    c->cv.notify_all();
}

void report_luns(conn *c, task *t) {
    std::vector<uint8_t> d(8);
    {
        std::lock_guard<std::mutex> l(c->mu);
        for (auto &[lun, e] : c->luns) {
            auto b = kiscsi_lun_bytes(lun);
            d.insert(d.end(), b.begin(), b.end());
        }
    }
    store_be32(d.data(), uint32_t(d.size() - 8));
    uint32_t n = std::min<uint32_t>(uint32_t(d.size()), std::min(load_be32(t->cdb + 6), t->expected));
    if (n) data_in(c, t, d.data(), n, 0, true);
    else scsi_response(c, t, 0, nullptr, 0, 0);
}

// Every byte of a write is here (or it reads): hand it to the server.
void run(conn *c, task *t) {
    kbv_initiator *ini = nullptr;
    {
        std::lock_guard<std::mutex> l(c->mu);
        auto it = c->luns.find(t->lun);
        if (it != c->luns.end()) ini = it->second.ini;
        t->running = ini != nullptr;
        if (ini) c->running++;
    }
    if (t->cdb[0] == 0xA0) {   // REPORT LUNS names the target's numbering, not the device's
        if (ini) {
            std::lock_guard<std::mutex> l(c->mu);
            c->running--;
        }
        report_luns(c, t);
        return finish(c, t->itt);
    }
    if (!ini) {
        if (t->cdb[0] == 0x12 && t->expected) {   // INQUIRY of no LUN: qualifier 3, no device
            uint8_t d[36] = {0x7F, 0, 5, 2, 31};
            data_in(c, t, d, std::min<uint32_t>(36, t->expected), 0, true);
        } else {
            check(c, t, 5, 0x25);
        }
        return finish(c, t->itt);
    }
    if (t->rd) t->buf.resize(t->expected);
    int rc = kbv_host_exec(ini, t->cdb, kiscsi_cdb_len(t->cdb), t->wr ? t->buf.data() : nullptr,
                           t->wr ? t->expected : 0, t->rd ? t->buf.data() : nullptr, t->rd ? t->expected : 0,
                           on_done, t);
    if (rc != 0) {
        check(c, t, 4, 0x44);
        finish(c, t->itt);
        std::lock_guard<std::mutex> l(c->mu);
        c->running--;
        c->cv.notify_all();
    }
}

// Asks for the next burst of a write.
bool send_r2t(conn *c, task *t) {
    uint8_t b[48] = {};
    b[0] = 0x31;
    b[1] = 0x80;
    memcpy(b + 8, kiscsi_lun_bytes(t->lun).data(), 8);
    store_be32(b + 16, t->itt);
    store_be32(b + 20, t->ttt);
    put_sn(c, b, false);
    store_be32(b + 36, t->r2tsn++);
    store_be32(b + 40, t->got);
    uint32_t want = std::min(c->p.max_burst, t->expected - t->got);
    store_be32(b + 44, want);
    t->r2t_at = t->got + want;
    return send_pdu(c, b, nullptr, 0);
}

// Answers false when the connection must close.
bool scsi_command(conn *c, const uint8_t *h, std::vector<uint8_t> &data) {
    auto t = std::make_unique<task>();
    t->c = c;
    t->itt = load_be32(h + 16);
    t->lun = kiscsi_lun_number(h + 8);
    t->rd = h[1] & 0x40;
    t->wr = h[1] & 0x20;
    t->expected = load_be32(h + 20);
    memcpy(t->cdb, h + 32, 16);
    task *tp = t.get();
    {
        std::lock_guard<std::mutex> l(c->mu);
        if (!(h[0] & 0x40)) c->expcmdsn = load_be32(h + 24) + 1;
        if (c->tasks.count(t->itt) || (t->rd && t->wr) || t->expected > kMaxTransfer) {
            tlog_msg(1, "iscsi: %s: bad command itt 0x%x", c->initiator.c_str(), t->itt);
            return false;
        }
        if (!t->wr && !data.empty()) return false;
        if (data.size() > c->p.first_burst || data.size() > t->expected || (data.size() && !c->p.immediate))
            return false;
        t->ttt = c->next_ttt++;
        if (t->ttt == 0xFFFFFFFF) t->ttt = c->next_ttt++;
        c->tasks[t->itt] = std::move(t);
        g.commands++;
    }
    if (!tp->wr) {
        run(c, tp);
        return true;
    }
    tp->buf.assign(tp->expected, 0);
    memcpy(tp->buf.data(), data.data(), data.size());
    tp->got = uint32_t(data.size());
    if (tp->got == tp->expected) {
        run(c, tp);
        return true;
    }
    // Unsolicited Data-Out may follow up to the first burst when InitialR2T is No and the command
    // says more comes (F clear); otherwise the rest is asked for now.
    if (c->p.initial_r2t || (h[1] & 0x80)) {
        tp->r2t_at = tp->got;
        return send_r2t(c, tp);
    }
    tp->r2t_at = std::min(c->p.first_burst, tp->expected);
    if (tp->got >= tp->r2t_at) return send_r2t(c, tp);
    return true;
}

bool data_out(conn *c, const uint8_t *h, std::vector<uint8_t> &data) {
    uint32_t itt = load_be32(h + 16), off = load_be32(h + 40);
    task *t;
    {
        std::lock_guard<std::mutex> l(c->mu);
        auto it = c->tasks.find(itt);
        if (it == c->tasks.end() || !it->second->wr || it->second->running) return false;
        t = it->second.get();
    }
    if (off != t->got || data.size() > t->expected - t->got || t->got + data.size() > t->r2t_at) return false;
    memcpy(t->buf.data() + off, data.data(), data.size());
    t->got += uint32_t(data.size());
    if (t->got == t->expected) {
        if (!(h[1] & 0x80)) return false;
        if (t->aborted) return finish(c, itt), true;
        run(c, t);
        return true;
    }
    if (t->got == t->r2t_at) {
        if (!(h[1] & 0x80)) return false;
        return send_r2t(c, t);
    }
    return true;
}

struct tmf_wait {
    conn *c;
    uint8_t bhs[48];
};
void on_reset(void *user, int status) {
    auto *w = static_cast<tmf_wait *>(user);
    w->bhs[2] = status == 0 ? 0 : 0xFF;
    send_pdu(w->c, w->bhs, nullptr, 0);
    std::lock_guard<std::mutex> l(w->c->mu);
    w->c->running--;
    w->c->cv.notify_all();
    delete w;
}

bool task_mgmt(conn *c, const uint8_t *h) {
    auto *w = new tmf_wait{c, {}};
    uint8_t *b = w->bhs;
    b[0] = 0x22;
    b[1] = 0x80;
    store_be32(b + 16, load_be32(h + 16));
    uint8_t fn = h[1] & 0x7F;
    int lun = kiscsi_lun_number(h + 8);
    std::vector<uint32_t> vids;
    {
        std::lock_guard<std::mutex> l(c->mu);
        if (!(h[0] & 0x40)) c->expcmdsn = load_be32(h + 24) + 1;
        auto lu = c->luns.find(lun);
        if (fn == 1 || fn == 5) {
            if (lu == c->luns.end()) b[2] = 2;
            else vids.push_back(lu->second.vid);
        }
        if (fn == 1 && !b[2]) {
            auto it = c->tasks.find(load_be32(h + 20));
            if (it == c->tasks.end() || it->second->lun != lun) b[2] = 1;   // done already, or never was
            else it->second->aborted = true;   // answered once: by this function, never by the command
            if (!b[2] && !it->second->running) {
                // Still gathering its data: nothing reached the server.
                c->tasks.erase(it);
                g.commands--;
                vids.clear();
            }
        } else if (fn == 5) {
            for (auto &[itt, t] : c->tasks)
                if (t->lun == lun) t->aborted = true;
        } else if (fn == 6) {
            for (auto &[lu2, e] : c->luns) vids.push_back(e.vid);
            for (auto &[itt, t] : c->tasks) t->aborted = true;
        } else if (fn != 1) {
            b[2] = 5;   // not supported
        }
        if (!vids.empty()) c->running++;
    }
    put_sn(c, b, true);
    if (vids.empty()) {
        send_pdu(c, b, nullptr, 0);
        delete w;
        return true;
    }
    if (kbv_host_reset(0, vids.data(), uint32_t(vids.size()), on_reset, w) != 0) on_reset(w, -EIO);
    return true;
}

// ---- login and text ----

struct access_answer {
    int client_id = -1;
    bool needs_chap = false;
    std::string users;
};

bool user_listed(const std::string &users, const std::string &u) {
    size_t i = 0;
    while (i < users.size()) {
        size_t j = users.find_first_of(", \t", i);
        if (j == std::string::npos) j = users.size();
        if (j > i && users.compare(i, j - i, u) == 0) return true;
        i = j + 1;
    }
    return false;
}

// Who the initiator is for target: a stationary record of its name first, then a mobile record (CHAP),
// then the public record.
access_answer resolve(const kiscsi_config &cf, const std::string &target, const std::string &name) {
    access_answer a;
    for (int type : {KISCSI_STATIONARY, KISCSI_MOBILE, KISCSI_PUBLIC})
        for (auto &ac : cf.access) {
            if (ac.target != target || ac.type != type) continue;
            if (type == KISCSI_STATIONARY && ac.initiator != name) continue;
            for (auto &i : cf.initiators)
                if (i.type == type && i.name == ac.initiator) {
                    a.client_id = i.client_id;
                    a.needs_chap = type == KISCSI_MOBILE;
                    a.users = i.users;
                    return a;
                }
        }
    return a;
}

std::string hex(const uint8_t *p, size_t n) {
    static const char *d = "0123456789abcdef";
    std::string s = "0x";
    for (size_t i = 0; i < n; ++i) s += d[p[i] >> 4], s += d[p[i] & 15];
    return s;
}
bool unhex(const std::string &s, std::vector<uint8_t> *out) {
    if (s.size() < 4 || s.size() % 2 || (s.compare(0, 2, "0x") && s.compare(0, 2, "0X"))) return false;
    out->clear();
    for (size_t i = 2; i < s.size(); i += 2) {
        char x[3] = {s[i], s[i + 1], 0};
        char *e;
        long v = strtol(x, &e, 16);
        if (*e) return false;
        out->push_back(uint8_t(v));
    }
    return true;
}

struct login_state {
    kiscsi_config cf;
    access_answer who;
    bool chap_sent = false, authed = false;
    uint8_t chap_id = 0, challenge[16] = {};
};

bool chap_ok(login_state &ls, const kiscsi_kv &kv) {
    std::string user = kv.get("CHAP_N"), secret;
    std::vector<uint8_t> resp;
    if (!user_listed(ls.who.users, user) || !kiscsi_get_secret(user, &secret) || !unhex(kv.get("CHAP_R"), &resp) ||
        resp.size() != 16)
        return false;
    uint8_t md[16];
    unsigned mdlen = 0;
    EVP_MD_CTX *x = EVP_MD_CTX_new();
    EVP_DigestInit_ex(x, EVP_md5(), nullptr);
    EVP_DigestUpdate(x, &ls.chap_id, 1);
    EVP_DigestUpdate(x, secret.data(), secret.size());
    EVP_DigestUpdate(x, ls.challenge, 16);
    EVP_DigestFinal_ex(x, md, &mdlen);
    EVP_MD_CTX_free(x);
    return CRYPTO_memcmp(md, resp.data(), 16) == 0;
}

void login_fail(conn *c, const uint8_t *h, uint8_t cls, uint8_t detail) {
    uint8_t b[48] = {};
    b[0] = 0x23;
    memcpy(b + 8, h + 8, 8);
    store_be32(b + 16, load_be32(h + 16));
    put_sn(c, b, true);
    b[36] = cls;
    b[37] = detail;
    send_pdu(c, b, nullptr, 0);
}

void attach_luns(conn *c, const kiscsi_config &cf) {
    for (auto &d : cf.luns) {
        if (d.target != c->target) continue;
        kbv_initiator *ini = kbv_host_new(KBV_TRANSPORT_ISCSI, nullptr, nullptr);
        if (!ini) continue;
        int h = kbv_host_attach(ini, d.vid, c->client_id, 3, 0, 0, 0, d.lun);
        if (h <= 0) {
            tlog_msg(1, "iscsi: %s: device %u (LUN %d) not attached: %d", c->initiator.c_str(), d.vid, d.lun, h);
            kbv_host_free(ini);
            continue;
        }
        std::lock_guard<std::mutex> l(c->mu);
        c->luns[d.lun] = {d.vid, ini};
    }
}

// Answers false when the connection must close (after the failure response).
bool login(conn *c, login_state &ls, const uint8_t *h, std::vector<uint8_t> &data) {
    if (h[1] & 0x40) return login_fail(c, h, 2, 0x0B), false;   // continued keys: we take one PDU
    bool transit = h[1] & 0x80;
    int csg = (h[1] >> 2) & 3, nsg = h[1] & 3;
    kiscsi_kv kv;
    if (!kiscsi_kv_parse(data, &kv)) return login_fail(c, h, 2, 0), false;
    kiscsi_kv out;
    if (c->initiator.empty()) {
        c->initiator = kv.get("InitiatorName");
        if (c->initiator.empty()) return login_fail(c, h, 2, 7), false;
        std::string st = kv.get("SessionType");
        c->discovery = st == "Discovery";
        kiscsi_load(&ls.cf);
        if (!c->discovery) {
            c->target = kv.get("TargetName");
            bool known = std::any_of(ls.cf.targets.begin(), ls.cf.targets.end(),
                                     [&](auto &t) { return t.name == c->target; });
            if (!known) return login_fail(c, h, 2, 3), false;
            ls.who = resolve(ls.cf, c->target, c->initiator);
            if (ls.who.client_id < 0) {
                tlog_msg(1, "iscsi: initiator %s may not log in to %s", c->initiator.c_str(), c->target.c_str());
                return login_fail(c, h, 2, 2), false;
            }
            c->client_id = ls.who.client_id;
            out.add("TargetPortalGroupTag", "1");
        }
    }
    if (csg == 0) {
        if (ls.who.needs_chap) {
            std::string methods = kv.get("AuthMethod");
            if (!ls.chap_sent && !methods.empty()) {
                if (methods.find("CHAP") == std::string::npos) return login_fail(c, h, 2, 1), false;
                out.add("AuthMethod", "CHAP");
            } else if (!ls.chap_sent && kv.has("CHAP_A")) {
                if (kv.get("CHAP_A").find('5') == std::string::npos) return login_fail(c, h, 2, 1), false;
                RAND_bytes(&ls.chap_id, 1);
                RAND_bytes(ls.challenge, 16);
                out.add("CHAP_A", "5");
                out.add("CHAP_I", std::to_string(ls.chap_id));
                out.add("CHAP_C", hex(ls.challenge, 16));
                ls.chap_sent = true;
            } else if (ls.chap_sent && kv.has("CHAP_N")) {
                if (!chap_ok(ls, kv)) {
                    tlog_msg(1, "iscsi: initiator %s failed authentication", c->initiator.c_str());
                    return login_fail(c, h, 2, 1), false;
                }
                ls.authed = true;
            } else if (!ls.chap_sent) {
                return login_fail(c, h, 2, 1), false;
            }
            if (transit && !ls.authed) transit = false;
        } else if (kv.has("AuthMethod")) {
            out.add("AuthMethod", "None");
        }
    } else if (ls.who.needs_chap && !ls.authed) {
        return login_fail(c, h, 2, 1), false;
    }
    kiscsi_negotiate(&c->p, kv, &out, kOurMaxRecv, kMaxBurst);
    uint8_t b[48] = {};
    b[0] = 0x23;
    b[1] = uint8_t((transit ? 0x80 : 0) | (csg << 2) | (transit ? nsg : 0));
    memcpy(b + 8, h + 8, 8);
    if (transit && nsg == 3) store_be16(b + 14, 1);
    store_be32(b + 16, load_be32(h + 16));
    {
        std::lock_guard<std::mutex> l(c->mu);
        c->expcmdsn = load_be32(h + 24);
        c->statsn = load_be32(h + 28);
    }
    put_sn(c, b, true);
    std::vector<uint8_t> d = out.bytes();
    if (!send_pdu(c, b, d.data(), uint32_t(d.size()))) return false;
    if (transit && nsg == 3) {
        c->p.digests_on = true;
        c->full = true;
        if (!c->discovery) attach_luns(c, ls.cf);
        tlog_msg(0, "iscsi: %s logged in to %s as client %d", c->initiator.c_str(),
                 c->discovery ? "discovery" : c->target.c_str(), c->client_id);
    }
    return true;
}

bool text(conn *c, const uint8_t *h, std::vector<uint8_t> &data) {
    kiscsi_kv kv, out;
    if ((h[1] & 0x40) || !kiscsi_kv_parse(data, &kv)) return false;
    {
        std::lock_guard<std::mutex> l(c->mu);
        if (!(h[0] & 0x40)) c->expcmdsn = load_be32(h + 24) + 1;
    }
    if (kv.has("SendTargets")) {
        kiscsi_config cf;
        kiscsi_load(&cf);
        std::string which = kv.get("SendTargets");
        for (auto &t : cf.targets) {
            if (which != "All" && which != t.name && !(which.empty() && t.name == c->target)) continue;
            if (which == "All" && !c->discovery) continue;
            access_answer a = resolve(cf, t.name, c->initiator);
            if (a.client_id < 0) continue;   // only the targets this initiator may log in to
            out.add("TargetName", t.name);
            out.add("TargetAddress", cf.address + ":" + std::to_string(g.port) + ",1");
        }
    }
    uint8_t b[48] = {};
    b[0] = 0x24;
    b[1] = 0x80;
    store_be32(b + 16, load_be32(h + 16));
    store_be32(b + 20, 0xFFFFFFFF);
    put_sn(c, b, true);
    std::vector<uint8_t> d = out.bytes();
    return send_pdu(c, b, d.data(), uint32_t(d.size()));
}

// ---- one connection ----

bool serve_pdu(conn *c, login_state &ls, uint8_t *h, std::vector<uint8_t> &data) {
    uint8_t op = h[0] & 0x3F;
    if (!c->full) {
        if (op != 0x03) return login_fail(c, h, 2, 0x0B), false;
        return login(c, ls, h, data);
    }
    switch (op) {
        case 0x00: {   // NOP-Out
            uint32_t itt = load_be32(h + 16);
            {
                std::lock_guard<std::mutex> l(c->mu);
                if (!(h[0] & 0x40)) c->expcmdsn = load_be32(h + 24) + 1;
            }
            if (itt == 0xFFFFFFFF) return true;
            uint8_t b[48] = {};
            b[0] = 0x20;
            b[1] = 0x80;
            memcpy(b + 8, h + 8, 8);
            store_be32(b + 16, itt);
            store_be32(b + 20, 0xFFFFFFFF);
            put_sn(c, b, true);
            return send_pdu(c, b, data.data(), uint32_t(data.size()));
        }
        case 0x01:
            if (c->discovery) return reject(c, 0x05, h), true;
            if (!scsi_command(c, h, data)) return reject(c, 0x09, h), false;
            return true;
        case 0x02:
            return c->discovery ? (reject(c, 0x05, h), true) : task_mgmt(c, h);
        case 0x04:
            return text(c, h, data) || (reject(c, 0x09, h), false);
        case 0x05:
            if (!data_out(c, h, data)) return reject(c, 0x09, h), false;
            return true;
        case 0x06: {   // Logout
            uint8_t b[48] = {};
            b[0] = 0x26;
            b[1] = 0x80;
            store_be32(b + 16, load_be32(h + 16));
            {
                std::lock_guard<std::mutex> l(c->mu);
                if (!(h[0] & 0x40)) c->expcmdsn = load_be32(h + 24) + 1;
            }
            put_sn(c, b, true);
            send_pdu(c, b, nullptr, 0);
            return false;
        }
        default:
            reject(c, 0x05, h);   // SNACK needs a recovery level above 0; the rest are unknown
            return true;
    }
}

void conn_main(conn *c) {
    login_state ls;
    uint8_t h[48];
    std::vector<uint8_t> data;
    for (;;) {
        uint32_t limit = c->full ? kOurMaxRecv : kLoginMaxRecv;
        int rc = kiscsi_read_pdu(c->fd, &c->p, h, &data, limit);
        if (rc == -EMSGSIZE || rc == -EBADMSG) {
            tlog_msg(1, "iscsi: %s: %s; connection closed", c->initiator.c_str(),
                     rc == -EMSGSIZE ? "data segment too long" : "digest error");
            reject(c, rc == -EMSGSIZE ? 0x09 : 0x02, h);
            break;
        }
        if (rc != 0 || !serve_pdu(c, ls, h, data)) break;
    }
    // Commands in the server still use their buffers: wait for their completions, then let go.
    shutdown(c->fd, SHUT_RDWR);
    std::unique_lock<std::mutex> l(c->mu);
    c->closing = true;
    c->cv.wait(l, [c] { return c->running == 0; });
    size_t dropped = c->tasks.size();
    g.commands -= int(dropped);
    c->tasks.clear();
    auto luns = std::move(c->luns);
    l.unlock();
    for (auto &[lun, e] : luns) {
        kbv_host_detach(e.ini, false);
        kbv_host_free(e.ini);
    }
    tlog_msg(2, "iscsi: %s: session ended%s", c->initiator.c_str(), dropped ? ", unfinished commands dropped" : "");
    ::close(c->fd);
    {
        std::lock_guard<std::mutex> gl(g.mu);
        g.conns.erase(c);
    }
    delete c;
}

// ---- the listener ----

int open_listener(const kiscsi_config &cf) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(cf.port));
    if (inet_pton(AF_INET, cf.address.c_str(), &a.sin_addr) != 1) return -EINVAL;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, 16) != 0) {
        int e = errno;
        ::close(fd);
        return -e;
    }
    tlog_msg(0, "iscsi: listening on %s:%d", cf.address.c_str(), cf.port);
    return fd;
}

void follow_store(int ifd) {
    bool want = false;
    kiscsi_config cf;
    kiscsi_load(&cf);
    want = !cf.targets.empty();
    std::lock_guard<std::mutex> l(g.mu);
    if (want && g.lfd < 0) {
        int fd = open_listener(cf);
        if (fd >= 0) g.lfd = fd, g.port = cf.port;
        else tlog_msg(0, "iscsi: cannot listen on %s:%d: %s", cf.address.c_str(), cf.port, strerror(-fd));
    } else if (g.lfd >= 0 && (!want || cf.port != g.port)) {
        ::close(g.lfd);
        g.lfd = -1;
        g.port = 0;
        if (want) {
            int fd = open_listener(cf);
            if (fd >= 0) g.lfd = fd, g.port = cf.port;
        }
    }
    (void)ifd;
}

void listener_main(int ifd) {
    follow_store(ifd);
    for (;;) {
        pollfd p[3] = {{g.wake[0], POLLIN, 0}, {ifd, POLLIN, 0}, {-1, POLLIN, 0}};
        {
            std::lock_guard<std::mutex> l(g.mu);
            p[2].fd = g.lfd;
        }
        if (poll(p, 3, -1) < 0 && errno != EINTR) break;
        if (p[0].revents) break;
        if (p[1].revents) {
            char buf[4096];
            while (read(ifd, buf, sizeof buf) > 0) {
            }
            follow_store(ifd);
        }
        if (p[2].revents & POLLIN) {
            int fd = accept4(p[2].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            conn *c = new conn;
            c->fd = fd;
            {
                std::lock_guard<std::mutex> l(g.mu);
                g.conns.insert(c);
            }
            std::thread(conn_main, c).detach();
        }
    }
}

}  // namespace

int kiscsi_target_start() {
    std::lock_guard<std::mutex> l(g.mu);
    if (g.started) return 0;
    bv_mkdirs(kiscsi_store_dir());
    int ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ifd < 0) return -errno;
    if (inotify_add_watch(ifd, kiscsi_store_dir().c_str(), IN_MOVED_TO) < 0 ||
        pipe2(g.wake, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(ifd);
        return -e;
    }
    g.started = true;
    g.listener = std::thread([ifd] {
        listener_main(ifd);
        ::close(ifd);
    });
    return 0;
}

void kiscsi_target_stop() {
    {
        std::lock_guard<std::mutex> l(g.mu);
        if (!g.started) return;
        if (write(g.wake[1], "x", 1) != 1) return;
    }
    g.listener.join();
    std::unique_lock<std::mutex> l(g.mu);
    if (g.lfd >= 0) ::close(g.lfd);
    g.lfd = -1;
    g.port = 0;
    for (conn *c : g.conns) shutdown(c->fd, SHUT_RDWR);
    ::close(g.wake[0]);
    ::close(g.wake[1]);
    g.started = false;
    // Connection threads end on their own once the server answered their commands.
    while (!g.conns.empty()) {
        l.unlock();
        std::this_thread::yield();
        l.lock();
    }
}

kiscsi_counters kiscsi_target_counters() {
    std::lock_guard<std::mutex> l(g.mu);
    return {int(g.conns.size()), g.commands.load(), g.lfd >= 0 ? g.port : 0};
}
