// The iSCSI target: one listener thread that follows the store, and per connection a reader thread
// (PDUs in, commands out to the kernel stand-in) and a writer thread (every PDU of the full feature
// phase out, in order). The host thread of the kernel stand-in only queues answers, so a slow or stuck
// initiator holds up nobody but itself. Error recovery level 0: any fault of the protocol closes the
// connection, and its commands are released once the server has answered them (the server may still
// be using their buffers until then).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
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

constexpr uint32_t kOurMaxRecv = 262144;  // what we accept in one data segment after login
constexpr uint32_t kLoginMaxRecv = 8192;
constexpr uint32_t kMaxBurst = 1u << 20;
constexpr uint32_t kQueueDepth = 32;          // commands of one session in flight (the CmdSN window)
constexpr uint32_t kMaxTransfer = 16u << 20;  // a larger expected length is refused
constexpr int kSendTimeoutS = 30;             // a peer that takes nothing for this long is dropped
constexpr uint32_t kNoTag = 0xFFFFFFFF;
constexpr size_t kSpareBuffers = 8;  // data buffers a connection keeps for its next commands

struct conn;

// A command goes through gathering its data (writes), running in the server, and replying.
enum task_state { T_GATHER, T_RUNNING, T_REPLY };

struct task {
    conn *c = nullptr;
    uint32_t itt = 0, ttt = kNoTag, expected = 0, got = 0, r2t_at = 0, r2tsn = 0;
    int lun = 0;
    uint8_t cdb[16] = {};
    bool rd = false, wr = false, aborted = false, r2t_open = false, counted = true;
    task_state state = T_GATHER;
    std::vector<uint8_t> buf;  // at least expected bytes
    uint8_t status = 0;        // the answer
    uint32_t in_len = 0;
    std::vector<uint8_t> sense;
};

// A task management request waits for the reset upcall and the commands it aborted in the server;
// its response goes out when both are done, so the initiator hears of an aborted command only once.
struct tmf {
    conn *c = nullptr;
    uint8_t bhs[48] = {};
    int resets = 0;
    bool failed = false;
    std::set<uint32_t> waits;
};

struct out_pdu {
    uint8_t bhs[48] = {};
    std::vector<uint8_t> data;
    bool status = false;    // takes the next StatSN
    task *reply = nullptr;  // the Data-In and status of this command, after which it ends
};

struct lun_ent {
    uint32_t vid;
    kbv_initiator *ini;
};

struct conn {
    int fd = -1;
    std::mutex mu;                // everything below but the reader's own fields
    std::condition_variable cv;   // running fell
    std::condition_variable wcv;  // the writer has work
    std::deque<out_pdu> outq;
    bool wstop = false, wdead = false;
    std::thread writer;
    std::map<uint32_t, std::unique_ptr<task>> tasks;
    std::vector<std::unique_ptr<tmf>> tmfs;
    std::map<int, lun_ent> luns;
    uint32_t statsn = 0, expcmdsn = 0;
    uint32_t open = 0;  // commands that take room in the CmdSN window
    int running = 0;    // calls into the server (commands, resets) not yet completed
    kiscsi_params p;    // the reader's
    kiscsi_params wp;   // the writer's, with the digests of the full feature phase
    std::string target, initiator;
    int client_id = -1;
    bool full = false, discovery = false, closing = false;
    // How the session's client was found (a kind of initiator record and the name or user that
    // matched it); fixed, like target and client_id, once serving is set.
    int kind = 0;
    std::string who;
    std::atomic<bool> serving{false};
    uint32_t next_ttt = 1;
    bool window_noted = false;
    // Buffers of finished commands, taken again as they are: a fresh buffer per command costs its
    // zero-filling and page faults, which showed as the largest cost of sequential reads.
    std::vector<std::vector<uint8_t>> spare;
    // Writes aborted while their data was coming: the rest of it, which the initiator may still
    // send, is dropped quietly (ITT -> the tag it travels with). Reader only.
    std::map<uint32_t, uint32_t> discard;
};

struct tgt_state {
    std::mutex mu;
    std::thread listener;
    int lfd = -1, wake[2] = {-1, -1};
    int port = 0;
    bool started = false;
    std::set<conn *> conns;
    std::atomic<int> commands{0};
    uint16_t tsih = 0;
};
tgt_state g;

// ---- the writer ----

// StatSN (advanced for a status), ExpCmdSN and MaxCmdSN as they stand now. c->mu held.
void fill_sn(conn *c, uint8_t *b, int statsn) {
    if (statsn) store_be32(b + 24, statsn > 1 ? c->statsn++ : c->statsn);
    store_be32(b + 28, c->expcmdsn);
    uint32_t room = kQueueDepth > c->open ? kQueueDepth - c->open : 0;
    store_be32(b + 32, c->expcmdsn + room - 1);
}

bool send_now(conn *c, uint8_t *b, int statsn, const void *d, uint32_t n) {
    {
        std::lock_guard<std::mutex> l(c->mu);
        fill_sn(c, b, statsn);
    }
    return kiscsi_write_pdu(c->fd, &c->wp, b, d, n) == 0;
}

void queue_locked(conn *c, out_pdu &&o) {
    c->outq.push_back(std::move(o));
    c->wcv.notify_one();
}

void queue(conn *c, const uint8_t *bhs, bool status, std::vector<uint8_t> data = {}) {
    out_pdu o;
    memcpy(o.bhs, bhs, 48);
    o.status = status;
    o.data = std::move(data);
    std::lock_guard<std::mutex> l(c->mu);
    queue_locked(c, std::move(o));
}

// The answer to one command: Data-In in pieces the initiator takes (a new sequence at each burst),
// GOOD status on the last one, else a SCSI Response with sense.
bool send_reply(conn *c, task *t) {
    {
        std::lock_guard<std::mutex> l(c->mu);
        if (t->counted) c->open--, t->counted = false;  // the window opens with this answer
    }
    auto lun = kiscsi_lun_bytes(t->lun);
    bool good = t->status == 0;
    uint32_t len = t->in_len, off = 0, sn = 0, step = std::max<uint32_t>(512, c->wp.send_max);
    uint32_t burst = std::max<uint32_t>(512, c->wp.max_burst);
    while (off < len) {
        uint32_t n = std::min({step, len - off, burst - off % burst});
        bool last = off + n == len, st = last && good;
        uint8_t b[48] = {};
        b[0] = 0x25;
        if (last || (off + n) % burst == 0) b[1] |= 0x80;
        if (st) {
            b[1] |= 0x01;
            if (t->expected > len) {
                b[1] |= 0x02;
                store_be32(b + 44, t->expected - len);
            }
        }
        memcpy(b + 8, lun.data(), 8);
        store_be32(b + 16, t->itt);
        store_be32(b + 20, kNoTag);
        store_be32(b + 36, sn++);
        store_be32(b + 40, off);
        if (!send_now(c, b, st ? 2 : 0, t->buf.data() + off, n)) return false;
        off += n;
    }
    if (len && good) return true;
    uint8_t b[48] = {};
    b[0] = 0x21;
    b[1] = 0x80;
    b[3] = t->status;
    store_be32(b + 16, t->itt);
    uint32_t sent = t->rd ? len : t->expected;
    if (t->expected > sent) {
        b[1] |= 0x02;
        store_be32(b + 44, t->expected - sent);
    }
    std::vector<uint8_t> d;
    if (!t->sense.empty()) {
        d.resize(2 + t->sense.size());
        store_be16(d.data(), uint16_t(t->sense.size()));
        memcpy(d.data() + 2, t->sense.data(), t->sense.size());
    }
    return send_now(c, b, 2, d.data(), uint32_t(d.size()));
}

void tmf_check_locked(conn *c);

// A buffer of at least n bytes (what it held before is not cleared). c->mu held.
std::vector<uint8_t> take_buf_locked(conn *c, size_t n) {
    for (auto it = c->spare.begin(); it != c->spare.end(); ++it)
        if (it->size() >= n) {
            std::vector<uint8_t> b = std::move(*it);
            c->spare.erase(it);
            return b;
        }
    return std::vector<uint8_t>(n);
}
std::vector<uint8_t> take_buf(conn *c, size_t n) {
    std::lock_guard<std::mutex> l(c->mu);
    return take_buf_locked(c, n);
}

// The command is over: its record goes, and any task management request waiting for it is told.
void end_task_locked(conn *c, uint32_t itt) {
    auto it = c->tasks.find(itt);
    if (it == c->tasks.end()) return;
    if (it->second->counted) c->open--;
    std::vector<uint8_t> &b = it->second->buf;
    if (b.size() >= 4096 && b.size() <= kMaxBurst && c->spare.size() < kSpareBuffers)
        c->spare.push_back(std::move(b));
    c->tasks.erase(it);
    g.commands--;
    bool waited = false;
    for (auto &m : c->tmfs) waited |= m->waits.erase(itt) > 0;
    if (waited) tmf_check_locked(c);
}

void writer_main(conn *c) {
    std::unique_lock<std::mutex> l(c->mu);
    for (;;) {
        c->wcv.wait(l, [c] { return !c->outq.empty() || c->wstop; });
        if (c->outq.empty()) break;
        out_pdu o = std::move(c->outq.front());
        c->outq.pop_front();
        bool dead = c->wdead;
        l.unlock();
        bool ok =
            dead || (o.reply ? send_reply(c, o.reply)
                             : send_now(c, o.bhs, o.status ? 2 : 1, o.data.data(), uint32_t(o.data.size())));
        l.lock();
        if (!ok && !c->wdead) {
            c->wdead = true;
            shutdown(c->fd, SHUT_RDWR);  // the reader stops too
        }
        if (o.reply) end_task_locked(c, o.reply->itt);
    }
}

void reject(conn *c, uint8_t reason, const uint8_t *bad) {
    uint8_t b[48] = {};
    b[0] = 0x3F;
    b[1] = 0x80;
    b[2] = reason;
    store_be32(b + 16, kNoTag);
    queue(c, b, true, std::vector<uint8_t>(bad, bad + 48));
}

// ---- commands ----

// Answers a command without the server. c->mu held.
void answer_locked(conn *c, task *t, uint8_t status, uint8_t key = 0, uint8_t asc = 0) {
    t->status = status;
    t->sense.clear();
    if (status == 2) {
        uint8_t s[32];
        uint32_t n = san_build_sense(s, key, asc, 0);
        t->sense.assign(s, s + n);
    }
    t->state = T_REPLY;
    out_pdu o;
    o.reply = t;
    queue_locked(c, std::move(o));
}

void on_done(void *user, const kbv_host_result *r) {
    task *t = static_cast<task *>(user);
    conn *c = t->c;
    std::lock_guard<std::mutex> l(c->mu);
    c->running--;
    c->cv.notify_all();
    if (t->aborted || c->closing) return end_task_locked(c, t->itt);
    t->in_len = t->rd ? std::min<uint32_t>(r->data_in_len, t->expected) : 0;
    t->status = r->scsi_status;
    t->sense.assign(r->sense, r->sense + std::min<uint32_t>(r->sense_len, sizeof r->sense));
    t->state = T_REPLY;
    out_pdu o;
    o.reply = t;
    queue_locked(c, std::move(o));
}

// Every byte of a write is here (or it reads): hand it to the server.
void run(conn *c, task *t) {
    kbv_initiator *ini = nullptr;
    {
        std::lock_guard<std::mutex> l(c->mu);
        if (t->rd) t->buf = take_buf_locked(c, t->expected);
        auto it = c->luns.find(t->lun);
        if (t->cdb[0] == 0xA0) {  // REPORT LUNS names the target's numbering, not the device's
            std::vector<uint8_t> d(8);
            for (auto &e : c->luns) {
                auto b = kiscsi_lun_bytes(e.first);
                d.insert(d.end(), b.begin(), b.end());
            }
            store_be32(d.data(), uint32_t(d.size() - 8));
            t->in_len = std::min<uint32_t>(uint32_t(d.size()), std::min(load_be32(t->cdb + 6), t->expected));
            d.resize(std::max<size_t>(t->in_len, d.size()));
            t->buf = std::move(d);
            return answer_locked(c, t, 0);
        }
        if (it == c->luns.end()) {
            if (t->cdb[0] == 0x12 && t->expected) {  // INQUIRY of no LUN: qualifier 3, no device
                uint8_t d[36] = {0x7F, 0, 5, 2, 31};
                t->buf.assign(d, d + 36);
                t->in_len = std::min<uint32_t>(36, t->expected);
                return answer_locked(c, t, 0);
            }
            return answer_locked(c, t, 2, 5, 0x25);
        }
        ini = it->second.ini;
        t->state = T_RUNNING;
        c->running++;
    }
    int rc = kbv_host_exec(ini, t->cdb, kiscsi_cdb_len(t->cdb), t->wr ? t->buf.data() : nullptr,
                           t->wr ? t->expected : 0, t->rd ? t->buf.data() : nullptr, t->rd ? t->expected : 0,
                           on_done, t);
    if (rc != 0) {
        std::lock_guard<std::mutex> l(c->mu);
        c->running--;
        c->cv.notify_all();
        answer_locked(c, t, 2, 4, 0x44);
    }
}

// Asks for the next burst of a write.
void send_r2t(conn *c, task *t) {
    uint8_t b[48] = {};
    b[0] = 0x31;
    b[1] = 0x80;
    memcpy(b + 8, kiscsi_lun_bytes(t->lun).data(), 8);
    store_be32(b + 16, t->itt);
    {
        std::lock_guard<std::mutex> l(c->mu);
        t->ttt = c->next_ttt++;
        if (t->ttt == kNoTag) t->ttt = c->next_ttt++;
    }
    store_be32(b + 20, t->ttt);
    store_be32(b + 36, t->r2tsn++);
    store_be32(b + 40, t->got);
    uint32_t want = std::min(c->p.max_burst, t->expected - t->got);
    store_be32(b + 44, want);
    t->r2t_at = t->got + want;
    t->r2t_open = true;
    queue(c, b, false);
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
    uint32_t got = uint32_t(data.size());
    {
        std::lock_guard<std::mutex> l(c->mu);
        if (c->tasks.count(t->itt) || t->itt == kNoTag || (t->rd && t->wr) || t->expected > kMaxTransfer) {
            tlog_msg(1, "iscsi: %s: bad command itt 0x%x", c->initiator.c_str(), t->itt);
            return false;
        }
        if (!t->wr && got) return false;
        if (got > c->p.first_burst || got > t->expected || (got && !c->p.immediate)) return false;
        // Immediate commands take no CmdSN and no room in the window, but have their own limit.
        t->counted = !(h[0] & 0x40);
        if (!t->counted && c->tasks.size() >= 2 * kQueueDepth) {
            uint8_t b[48] = {};
            b[0] = 0x3F;
            b[1] = 0x80;
            b[2] = 0x06;  // an immediate command beyond the queue: rejected, the session goes on
            store_be32(b + 16, kNoTag);
            out_pdu o;
            memcpy(o.bhs, b, 48);
            o.status = true;
            o.data.assign(h, h + 48);
            queue_locked(c, std::move(o));
            return true;
        }
        if (t->counted) c->open++;
        c->discard.erase(t->itt);
        c->tasks[t->itt] = std::move(t);
        g.commands++;
    }
    if (!tp->wr) {
        run(c, tp);
        return true;
    }
    tp->buf = take_buf(c, tp->expected);
    memcpy(tp->buf.data(), data.data(), got);
    tp->got = got;
    if (got == tp->expected) {
        run(c, tp);
        return true;
    }
    // Unsolicited Data-Out may follow up to the first burst when InitialR2T is No and the command
    // says more comes (F clear); otherwise the rest is asked for now.
    if (c->p.initial_r2t || (h[1] & 0x80)) {
        send_r2t(c, tp);
        return true;
    }
    tp->r2t_at = std::min(c->p.first_burst, tp->expected);
    if (got < tp->r2t_at) return true;
    send_r2t(c, tp);
    return true;
}

bool data_out(conn *c, const uint8_t *h, std::vector<uint8_t> &data) {
    uint32_t itt = load_be32(h + 16), ttt = load_be32(h + 20), off = load_be32(h + 40);
    task *t;
    {
        std::lock_guard<std::mutex> l(c->mu);
        auto it = c->tasks.find(itt);
        auto d = c->discard.find(itt);
        if (it == c->tasks.end() && d != c->discard.end() && d->second == ttt) {
            if (h[1] & 0x80) c->discard.erase(d);
            return true;
        }
        if (it == c->tasks.end() || !it->second->wr || it->second->state != T_GATHER) {
            tlog_msg(1, "iscsi: %s: Data-Out for no command (itt 0x%x)", c->initiator.c_str(), itt);
            return false;
        }
        t = it->second.get();
    }
    // Solicited data carries the R2T's tag, unsolicited data none.
    if (ttt != (t->r2t_open ? t->ttt : kNoTag) || off != t->got || data.size() > t->r2t_at - t->got) {
        tlog_msg(1, "iscsi: %s: Data-Out out of place (itt 0x%x)", c->initiator.c_str(), itt);
        return false;
    }
    memcpy(t->buf.data() + off, data.data(), data.size());
    t->got += uint32_t(data.size());
    bool final = h[1] & 0x80, end = t->got == t->r2t_at;
    if (final && !end && !t->r2t_open) end = true, t->r2t_at = t->got;  // the unsolicited part ended early
    if (final != end) return false;
    if (!end) return true;
    t->r2t_open = false;
    if (t->got == t->expected)
        run(c, t);
    else
        send_r2t(c, t);
    return true;
}

// ---- task management ----

// Sends the responses of the requests that have nothing left to wait for. c->mu held.
void tmf_check_locked(conn *c) {
    for (auto it = c->tmfs.begin(); it != c->tmfs.end();) {
        tmf *m = it->get();
        if (m->resets || !m->waits.empty()) {
            ++it;
            continue;
        }
        out_pdu o;
        memcpy(o.bhs, m->bhs, 48);
        if (m->failed) o.bhs[2] = 0xFF;  // function rejected
        o.status = true;
        queue_locked(c, std::move(o));
        it = c->tmfs.erase(it);
    }
}

void on_reset(void *user, int status) {
    auto *m = static_cast<tmf *>(user);
    conn *c = m->c;
    std::lock_guard<std::mutex> l(c->mu);
    if (status != 0) m->failed = true;
    m->resets--;
    tmf_check_locked(c);
    c->running--;
    c->cv.notify_all();
}

// ABORT TASK, LOGICAL UNIT RESET and TARGET WARM RESET: this session's commands concerned are
// aborted (still gathering data: dropped at once; in the server: their answers are dropped when they
// come), and the devices are reset through the server.
void task_mgmt(conn *c, const uint8_t *h) {
    auto m = std::make_unique<tmf>();
    m->c = c;
    uint8_t *b = m->bhs;
    b[0] = 0x22;
    b[1] = 0x80;
    store_be32(b + 16, load_be32(h + 16));
    uint8_t fn = h[1] & 0x7F;
    int lun = kiscsi_lun_number(h + 8);
    std::vector<uint32_t> vids;
    tmf *mp = m.get();
    std::unique_lock<std::mutex> l(c->mu);
    auto abort = [&](task *t) {
        if (t->state == T_GATHER) {  // nothing reached the server
            if (t->r2t_open || t->got < t->r2t_at) {
                if (c->discard.size() >= 2 * kQueueDepth) c->discard.erase(c->discard.begin());
                c->discard[t->itt] = t->r2t_open ? t->ttt : kNoTag;
            }
            return end_task_locked(c, t->itt);
        }
        if (t->state == T_RUNNING && !t->aborted) t->aborted = true;
        if (t->state == T_RUNNING) m->waits.insert(t->itt);
        // T_REPLY: its answer is on its way, ahead of this response
    };
    auto lu = c->luns.find(lun);
    if (fn == 1 || fn == 5) {
        if (lu == c->luns.end()) b[2] = 2;  // LUN does not exist
    } else if (fn != 6) {
        b[2] = 5;  // not supported
    }
    if (b[2] == 0 && fn == 1) {
        auto it = c->tasks.find(load_be32(h + 20));
        if (it == c->tasks.end() || it->second->lun != lun || it->second->state == T_REPLY) {
            b[2] = 1;  // done already, or never was
        } else {
            if (it->second->state == T_RUNNING) vids.push_back(lu->second.vid);
            abort(it->second.get());
        }
    } else if (b[2] == 0) {
        std::vector<task *> hit;
        for (auto &e : c->tasks)
            if (fn == 6 || e.second->lun == lun) hit.push_back(e.second.get());
        for (task *t : hit) abort(t);
        if (fn == 5)
            vids.push_back(lu->second.vid);
        else
            for (auto &e : c->luns) vids.push_back(e.second.vid);
    }
    tlog_msg(1, "iscsi: %s: task management function %u on LUN %d: %u", c->initiator.c_str(), fn, lun, b[2]);
    // No device means no reset: an empty list would reset every device of the server.
    if (!vids.empty()) {
        m->resets = 1;
        c->running++;
    }
    c->tmfs.push_back(std::move(m));
    if (vids.empty()) return tmf_check_locked(c);
    l.unlock();
    if (kbv_host_reset(0, vids.data(), uint32_t(vids.size()), on_reset, mp) != 0) on_reset(mp, -EIO);
}

// ---- login and text ----

bool listed(const std::string &list, const std::string &one, const char *seps) {
    size_t i = 0;
    while (i <= list.size()) {
        size_t j = list.find_first_of(seps, i);
        if (j == std::string::npos) j = list.size();
        if (j > i && list.compare(i, j - i, one) == 0) return true;
        i = j + 1;
    }
    return false;
}

// The client of an initiator on target by one kind of record: a stationary one by the initiator's
// name, a mobile one by a user of its list (who empty: any user), the public one. -1: none.
int client_for(const kiscsi_config &cf, const std::string &target, int type, const std::string &who) {
    for (auto &ac : cf.access) {
        if (ac.target != target || ac.type != type) continue;
        if (type == KISCSI_STATIONARY && ac.initiator != who) continue;
        for (auto &i : cf.initiators) {
            if (i.type != type) continue;
            if (type == KISCSI_STATIONARY && i.name != who) continue;
            if (type == KISCSI_MOBILE &&
                (i.users != ac.initiator || (!who.empty() && !listed(i.users, who, ", \t"))))
                continue;
            return i.client_id;
        }
    }
    return -1;
}

// A mobile record that lists user (for a discovery session, which names no target).
bool mobile_user(const kiscsi_config &cf, const std::string &user) {
    return std::any_of(cf.initiators.begin(), cf.initiators.end(), [&](auto &i) {
        return i.type == KISCSI_MOBILE && (user.empty() || listed(i.users, user, ", \t"));
    });
}

std::string hex(const uint8_t *p, size_t n) {
    static const char *d = "0123456789abcdef";
    std::string s = "0x";
    for (size_t i = 0; i < n; ++i) s += d[p[i] >> 4], s += d[p[i] & 15];
    return s;
}

// A binary value of the text keys: "0x" hexadecimal or "0b" base64.
bool binary_value(const std::string &s, std::vector<uint8_t> *out) {
    out->clear();
    if (s.size() < 3 || s[0] != '0') return false;
    std::string v = s.substr(2);
    if (s[1] == 'x' || s[1] == 'X') {
        if (v.size() % 2) v.insert(v.begin(), '0');
        for (size_t i = 0; i < v.size(); i += 2) {
            if (!isxdigit(uint8_t(v[i])) || !isxdigit(uint8_t(v[i + 1]))) return false;
            out->push_back(uint8_t(std::stoi(v.substr(i, 2), nullptr, 16)));
        }
        return true;
    }
    if ((s[1] != 'b' && s[1] != 'B') || v.size() % 4) return false;
    out->resize(v.size() / 4 * 3);
    int n = EVP_DecodeBlock(out->data(), reinterpret_cast<const uint8_t *>(v.data()), int(v.size()));
    if (n < 0) return false;
    size_t pad = v.size() >= 2 && v[v.size() - 2] == '=' ? 2 : v.back() == '=' ? 1 : 0;
    out->resize(size_t(n) - pad);
    return true;
}

struct login_state {
    kiscsi_config cf;
    int public_cid = -1;
    bool mobile = false;      // CHAP can make this initiator a client
    bool needs_chap = false;  // the security stage chose CHAP
    bool chap_sent = false, authed = false;
    std::string user;  // the user CHAP authenticated
    uint8_t chap_id = 0, challenge[16] = {};
};

bool chap_ok(conn *c, login_state &ls, const kiscsi_kv &kv) {
    std::string user = kv.get("CHAP_N"), secret;
    std::vector<uint8_t> resp;
    if (kv.has("CHAP_I") || kv.has("CHAP_C")) {  // the target does not authenticate itself
        tlog_msg(1, "iscsi: initiator %s asked for mutual CHAP, which is not offered", c->initiator.c_str());
        return false;
    }
    bool known =
        c->discovery ? mobile_user(ls.cf, user) : client_for(ls.cf, c->target, KISCSI_MOBILE, user) >= 0;
    if (user.empty() || !known || !kiscsi_get_secret(user, &secret) ||
        !binary_value(kv.get("CHAP_R"), &resp) || resp.size() != 16)
        return false;
    uint8_t md[EVP_MAX_MD_SIZE];
    unsigned mdlen = 0;
    EVP_MD_CTX *x = EVP_MD_CTX_new();
    bool ok = x && EVP_DigestInit_ex(x, EVP_md5(), nullptr) && EVP_DigestUpdate(x, &ls.chap_id, 1) &&
              EVP_DigestUpdate(x, secret.data(), secret.size()) && EVP_DigestUpdate(x, ls.challenge, 16) &&
              EVP_DigestFinal_ex(x, md, &mdlen) && mdlen == 16;
    EVP_MD_CTX_free(x);
    OPENSSL_cleanse(secret.data(), secret.size());
    if (!ok || CRYPTO_memcmp(md, resp.data(), 16) != 0) return false;
    ls.user = user;
    if (!c->discovery) c->client_id = client_for(ls.cf, c->target, KISCSI_MOBILE, user);
    return true;
}

void login_fail(conn *c, const uint8_t *h, uint8_t cls, uint8_t detail) {
    uint8_t b[48] = {};
    b[0] = 0x23;
    memcpy(b + 8, h + 8, 8);
    store_be32(b + 16, load_be32(h + 16));
    b[36] = cls;
    b[37] = detail;
    send_now(c, b, 2, nullptr, 0);
}

void attach_luns(conn *c, const kiscsi_config &cf) {
    for (auto &d : cf.luns) {
        if (d.target != c->target) continue;
        kbv_initiator *ini = kbv_host_new(KBV_TRANSPORT_ISCSI, nullptr, nullptr);
        if (!ini) continue;
        int h = kbv_host_attach(ini, d.vid, c->client_id, 3, 0, 0, 0, d.lun);
        if (h <= 0) {
            tlog_msg(1, "iscsi: %s: device %u (LUN %d) not attached: %d", c->initiator.c_str(), d.vid, d.lun,
                     h);
            kbv_host_free(ini);
            continue;
        }
        std::lock_guard<std::mutex> l(c->mu);
        c->luns[d.lun] = {d.vid, ini};
    }
}

// The security stage: which method, and CHAP's exchange. False after a failure response.
bool security(conn *c, login_state &ls, const uint8_t *h, const kiscsi_kv &kv, kiscsi_kv *out) {
    if (kv.has("AuthMethod")) {
        std::string offered = kv.get("AuthMethod");
        bool chap = listed(offered, "CHAP", ","), none = listed(offered, "None", ",");
        // CHAP when it can make the initiator a client; None for the others.
        if (chap && ls.mobile && (c->discovery || c->client_id < 0)) {
            ls.needs_chap = true;
            out->add("AuthMethod", "CHAP");
        } else if (none && (c->discovery || c->client_id >= 0 || ls.public_cid >= 0)) {
            if (c->client_id < 0) c->client_id = ls.public_cid;
            out->add("AuthMethod", "None");
        } else {
            return login_fail(c, h, 2, 1), false;
        }
        return true;
    }
    if (!ls.needs_chap || ls.authed) return true;
    if (!ls.chap_sent && kv.has("CHAP_A")) {
        if (!listed(kv.get("CHAP_A"), "5", ",")) return login_fail(c, h, 2, 1), false;  // MD5 only
        if (RAND_bytes(&ls.chap_id, 1) != 1 || RAND_bytes(ls.challenge, 16) != 1)
            return login_fail(c, h, 3, 0), false;
        out->add("CHAP_A", "5");
        out->add("CHAP_I", std::to_string(ls.chap_id));
        out->add("CHAP_C", hex(ls.challenge, 16));
        ls.chap_sent = true;
        return true;
    }
    if (ls.chap_sent && !ls.authed && kv.has("CHAP_N")) {
        if (!chap_ok(c, ls, kv)) {
            tlog_msg(1, "iscsi: initiator %s failed authentication", c->initiator.c_str());
            return login_fail(c, h, 2, 1), false;
        }
        ls.authed = true;
        return true;
    }
    return login_fail(c, h, 2, 1), false;
}

// Answers false when the connection must close (after the failure response).
bool login(conn *c, login_state &ls, const uint8_t *h, std::vector<uint8_t> &data) {
    if (h[1] & 0x40) return login_fail(c, h, 2, 0x0B), false;  // continued keys: we take one PDU
    bool transit = h[1] & 0x80;
    int csg = (h[1] >> 2) & 3, nsg = h[1] & 3;
    kiscsi_kv kv;
    if (!kiscsi_kv_parse(data, &kv)) return login_fail(c, h, 2, 0), false;
    kiscsi_kv out;
    if (c->initiator.empty()) {
        if (h[3] > 0) return login_fail(c, h, 2, 5), false;                   // VersionMin: only 0
        if (load_be16(h + 14) != 0) return login_fail(c, h, 2, 0x0A), false;  // no connections added
        c->initiator = kv.get("InitiatorName");
        if (c->initiator.empty()) return login_fail(c, h, 2, 7), false;
        c->discovery = kv.get("SessionType") == "Discovery";
        kiscsi_load(&ls.cf);
        ls.mobile = mobile_user(ls.cf, "");
        if (!c->discovery) {
            c->target = kv.get("TargetName");
            bool known = std::any_of(ls.cf.targets.begin(), ls.cf.targets.end(),
                                     [&](auto &t) { return t.name == c->target; });
            if (!known) return login_fail(c, h, 2, 3), false;
            // A stationary record of its name first, then a mobile record (CHAP), then the public one.
            c->client_id = client_for(ls.cf, c->target, KISCSI_STATIONARY, c->initiator);
            ls.mobile = client_for(ls.cf, c->target, KISCSI_MOBILE, "") >= 0;
            ls.public_cid = client_for(ls.cf, c->target, KISCSI_PUBLIC, "");
            if (c->client_id < 0 && !ls.mobile && ls.public_cid < 0) {
                tlog_msg(1, "iscsi: initiator %s may not log in to %s", c->initiator.c_str(),
                         c->target.c_str());
                return login_fail(c, h, 2, 2), false;
            }
            out.add("TargetPortalGroupTag", "1");
        }
    }
    if (csg == 0) {
        if (!security(c, ls, h, kv, &out)) return false;
        if (ls.needs_chap && !ls.authed) transit = false;
    } else if (csg == 1 && ls.needs_chap && !ls.authed) {
        return login_fail(c, h, 2, 1), false;
    } else if (csg != 1) {
        return login_fail(c, h, 2, 0), false;
    }
    // Leaving the security stage without a method: None, which only some may use.
    if (transit && !c->discovery && c->client_id < 0 && !ls.needs_chap) {
        if (ls.public_cid < 0) return login_fail(c, h, 2, 2), false;  // no record admits it
        c->client_id = ls.public_cid;
    }
    kiscsi_negotiate(&c->p, kv, &out, kOurMaxRecv, kMaxBurst);
    if (transit && nsg != 1 && nsg != 3) return login_fail(c, h, 2, 0), false;
    uint8_t b[48] = {};
    b[0] = 0x23;
    b[1] = uint8_t((transit ? 0x80 : 0) | (csg << 2) | (transit ? nsg : 0));
    memcpy(b + 8, h + 8, 8);
    bool last = transit && nsg == 3;
    if (last) {
        std::lock_guard<std::mutex> l(g.mu);
        if (++g.tsih == 0) ++g.tsih;
        store_be16(b + 14, g.tsih);
    }
    store_be32(b + 16, load_be32(h + 16));
    {
        std::lock_guard<std::mutex> l(c->mu);
        c->expcmdsn = load_be32(h + 24);
        c->statsn = load_be32(h + 28);
    }
    std::vector<uint8_t> d = out.bytes();
    if (!send_now(c, b, 2, d.data(), uint32_t(d.size()))) return false;
    if (last) {
        c->p.digests_on = true;
        c->wp = c->p;
        c->full = true;
        if (!c->discovery) {
            if (!ls.user.empty())
                c->kind = KISCSI_MOBILE, c->who = ls.user;
            else if (client_for(ls.cf, c->target, KISCSI_STATIONARY, c->initiator) == c->client_id)
                c->kind = KISCSI_STATIONARY, c->who = c->initiator;
            else
                c->kind = KISCSI_PUBLIC;
            attach_luns(c, ls.cf);
            c->serving = true;
        }
        tlog_msg(0, "iscsi: %s logged in to %s as client %d%s%s (header digest %s, data digest %s)",
                 c->initiator.c_str(), c->discovery ? "discovery" : c->target.c_str(), c->client_id,
                 ls.user.empty() ? "" : ", user ", ls.user.c_str(), c->p.header_digest ? "CRC32C" : "None",
                 c->p.data_digest ? "CRC32C" : "None");
    }
    return true;
}

bool text(conn *c, const login_state &ls, const uint8_t *h, std::vector<uint8_t> &data) {
    kiscsi_kv kv, out;
    if ((h[1] & 0x40) || !kiscsi_kv_parse(data, &kv)) return false;
    if (kv.has("SendTargets")) {
        kiscsi_config cf;
        kiscsi_load(&cf);
        std::string which = kv.get("SendTargets");
        for (auto &t : cf.targets) {
            if (which != "All" && which != t.name && !(which.empty() && t.name == c->target)) continue;
            if (which == "All" && !c->discovery) continue;
            // Only the targets this initiator may log in to.
            if (client_for(cf, t.name, KISCSI_STATIONARY, c->initiator) < 0 &&
                client_for(cf, t.name, KISCSI_PUBLIC, "") < 0 &&
                (ls.user.empty() || client_for(cf, t.name, KISCSI_MOBILE, ls.user) < 0))
                continue;
            out.add("TargetName", t.name);
            out.add("TargetAddress", cf.address + ":" + std::to_string(g.port) + ",1");
        }
    }
    uint8_t b[48] = {};
    b[0] = 0x24;
    b[1] = 0x80;
    store_be32(b + 16, load_be32(h + 16));
    store_be32(b + 20, kNoTag);
    queue(c, b, true, out.bytes());
    return true;
}

// ---- one connection ----

// Non-immediate requests must come in CmdSN order and inside the window. 1: take it; 0: ignore it
// (as RFC 7143 says for one outside the window); -1: a gap, which one connection cannot have.
int take_cmdsn(conn *c, const uint8_t *h) {
    if (h[0] & 0x40) return 1;
    uint32_t sn = load_be32(h + 24);
    std::lock_guard<std::mutex> l(c->mu);
    uint32_t room = kQueueDepth > c->open ? kQueueDepth - c->open : 0;
    uint32_t ahead = sn - c->expcmdsn;
    if (ahead == 0 && room > 0) {
        c->expcmdsn++;
        return 1;
    }
    if (ahead != 0 && ahead < room) return -1;
    if (!c->window_noted)
        tlog_msg(1, "iscsi: %s: CmdSN %u outside the window (%u, room %u); ignored", c->initiator.c_str(), sn,
                 c->expcmdsn, room);
    c->window_noted = true;
    return 0;
}

bool serve_pdu(conn *c, login_state &ls, uint8_t *h, std::vector<uint8_t> &data) {
    uint8_t op = h[0] & 0x3F;
    if (!c->full) {
        if (op != 0x03) return login_fail(c, h, 2, 0x0B), false;
        return login(c, ls, h, data);
    }
    bool numbered = op == 0x00 || op == 0x01 || op == 0x02 || op == 0x04 || op == 0x06;
    if (numbered && load_be32(h + 16) != kNoTag) {
        int take = take_cmdsn(c, h);
        if (take < 0) return reject(c, 0x04, h), false;
        if (take == 0) return true;
    }
    switch (op) {
        case 0x00: {  // NOP-Out
            uint32_t itt = load_be32(h + 16);
            if (itt == kNoTag) return true;
            uint8_t b[48] = {};
            b[0] = 0x20;
            b[1] = 0x80;
            memcpy(b + 8, h + 8, 8);
            store_be32(b + 16, itt);
            store_be32(b + 20, kNoTag);
            data.resize(std::min<size_t>(data.size(), c->wp.send_max));
            queue(c, b, true, std::move(data));
            return true;
        }
        case 0x01:
            if (c->discovery) return reject(c, 0x05, h), true;
            if (!scsi_command(c, h, data)) return reject(c, 0x09, h), false;
            return true;
        case 0x02:
            if (c->discovery) return reject(c, 0x05, h), true;
            task_mgmt(c, h);
            return true;
        case 0x04:
            return text(c, ls, h, data) || (reject(c, 0x09, h), false);
        case 0x05:
            if (!data_out(c, h, data)) return reject(c, 0x09, h), false;
            return true;
        case 0x06: {  // Logout: answered, then the connection closes
            uint8_t b[48] = {};
            b[0] = 0x26;
            b[1] = 0x80;
            store_be32(b + 16, load_be32(h + 16));
            queue(c, b, true);
            return false;
        }
        default:
            reject(c, 0x05, h);  // SNACK needs a recovery level above 0; the rest are unknown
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
            if (c->full)
                reject(c, rc == -EMSGSIZE ? 0x09 : 0x02, h);
            else
                login_fail(c, h, 2, 0);
            break;
        }
        if (rc != 0) break;
        bool was_full = c->full;
        bool go_on = serve_pdu(c, ls, h, data);
        if (!was_full && c->full) c->writer = std::thread(writer_main, c);
        if (!go_on) break;
    }
    // Commands in the server still use their buffers: wait for their completions, then for the
    // writer to send what is queued (or find the peer gone), then let go.
    std::unique_lock<std::mutex> l(c->mu);
    c->closing = true;
    c->cv.wait(l, [c] { return c->running == 0; });
    c->wstop = true;
    c->wcv.notify_all();
    l.unlock();
    if (c->writer.joinable()) c->writer.join();
    shutdown(c->fd, SHUT_RDWR);
    l.lock();
    size_t dropped = c->tasks.size();
    g.commands -= int(dropped);
    c->tasks.clear();
    c->tmfs.clear();
    auto luns = std::move(c->luns);
    l.unlock();
    // Quiet: the session lets go itself, so there is no holder for the server to call back.
    for (auto &e : luns) {
        kbv_host_detach(e.second.ini, true);
        kbv_host_free(e.second.ini);
    }
    int sessions;
    {
        std::lock_guard<std::mutex> gl(g.mu);  // out of the set before the descriptor may be reused
        g.conns.erase(c);
        sessions = int(g.conns.size());
    }
    ::close(c->fd);
    tlog_msg(1, "iscsi: %s: session ended%s; %d sessions, %d commands open, %d host commands in the module",
             c->initiator.c_str(), dropped ? ", unfinished commands dropped" : "", sessions,
             g.commands.load(), kbv_host_outstanding());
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

// A session that lost its target, its access or a device it uses ends (the initiator logs in again
// to what is left); devices added reach a session at its next login.
void recheck_sessions(const kiscsi_config &cf) {
    for (conn *c : g.conns) {
        if (!c->serving) continue;
        bool ok = client_for(cf, c->target, c->kind, c->who) == c->client_id;
        {
            std::lock_guard<std::mutex> l(c->mu);
            for (auto &e : c->luns)
                ok = ok && std::any_of(cf.luns.begin(), cf.luns.end(), [&](auto &d) {
                         return d.target == c->target && d.lun == e.first && d.vid == e.second.vid;
                     });
        }
        if (ok) continue;
        tlog_msg(0, "iscsi: %s: access to %s changed; session closed", c->initiator.c_str(),
                 c->target.c_str());
        shutdown(c->fd, SHUT_RDWR);
    }
}

void follow_store() {
    kiscsi_config cf;
    kiscsi_load(&cf);
    bool want = !cf.targets.empty();
    std::lock_guard<std::mutex> l(g.mu);
    recheck_sessions(cf);
    if (g.lfd >= 0 && (!want || cf.port != g.port)) {
        ::close(g.lfd);
        g.lfd = -1;
        g.port = 0;
    }
    if (want && g.lfd < 0) {
        int fd = open_listener(cf);
        if (fd >= 0)
            g.lfd = fd, g.port = cf.port;
        else
            tlog_msg(0, "iscsi: cannot listen on %s:%d: %s", cf.address.c_str(), cf.port, strerror(-fd));
    }
}

void listener_main(int ifd) {
    follow_store();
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
            follow_store();
        }
        if (p[2].revents & POLLIN) {
            int fd = accept4(p[2].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            timeval tv{kSendTimeoutS, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            conn *c = new conn;
            c->fd = fd;
            c->wp = c->p;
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
