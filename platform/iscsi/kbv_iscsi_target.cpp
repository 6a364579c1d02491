// The iSCSI target: one listener thread that follows the store, and per connection a reader thread
// (PDUs in, commands out to the kernel stand-in, each LUN's in the order they came) and a writer
// thread (every PDU of the full feature phase out, in order). The host thread of the kernel stand-in
// only queues answers, so a slow or stuck initiator holds up nobody but itself. Error recovery level
// 0: any fault of the protocol closes the connection, and its commands are released once the server
// has answered them (the server may still be using their buffers until then).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "bv_byteorder.h"
#include "bv_clock.h"
#include "bv_sysroot.h"
#include "bvntrace.h"
#include "kbv_host.h"
#include "kbv_iscsi_cdb.h"
#include "kbv_iscsi_conn.h"
#include "san.h"

namespace kiscsi_impl {

tgt_state g;

namespace {

constexpr uint32_t kOurMaxRecv = 262144;  // what we accept in one data segment after login
constexpr uint32_t kLoginMaxRecv = 8192;
constexpr uint32_t kMaxBurst = 1u << 20;
constexpr uint32_t kQueueDepth = 32;  // commands of one session in flight (the CmdSN window)
// What one session may hold in data buffers: a command beyond it alone is refused, one that would
// pass it while others hold theirs is told to come again (TASK SET FULL). One 16 MiB tape WRITE(6)
// fits twice.
constexpr uint64_t kSessionBuffer = 32u << 20;
constexpr int kSendTimeoutS = 30;     // a peer that takes nothing for this long is dropped
constexpr size_t kSpareBuffers = 8;   // data buffers a connection keeps for its next commands
constexpr int kFdReserve = 64;        // descriptors the target leaves to the rest of the server
constexpr int kAcceptPauseMs = 100;   // after accept fails for want of resources
constexpr int kLunRetryMs = 1000;     // a device assigned but not there yet is tried again
constexpr int kIdleCheckMs = 1000;    // an idle session looks at its devices at least this often

// Sense of iSCSI conditions (RFC 7143 11.4.7.2) and of what the target refuses itself.
enum : uint8_t { SK_ILLEGAL = 5, SK_UNIT_ATTENTION = 6, SK_ABORTED = 0x0B };
enum : uint8_t { ST_GOOD = 0, ST_CHECK = 2, ST_RESERVATION_CONFLICT = 0x18, ST_TASK_SET_FULL = 0x28 };
// The server's answer to an attach beside an exclusive holder.
constexpr int kAttachBusy = -16;

// ---- the writer ----

// StatSN (advanced for a status), ExpCmdSN and MaxCmdSN as they stand now. c->mu held.
void fill_sn(conn *c, uint8_t *b, int statsn) {
    if (statsn) store_be32(b + 24, statsn > 1 ? c->statsn++ : c->statsn);
    store_be32(b + 28, c->expcmdsn);
    uint32_t room = kQueueDepth > c->open ? kQueueDepth - c->open : 0;
    store_be32(b + 32, c->expcmdsn + room - 1);
}

void queue_locked(conn *c, out_pdu &&o) {
    c->outq.push_back(std::move(o));
    c->wcv.notify_one();
}

// The answer to one command: Data-In in pieces the initiator takes (a new sequence at each burst),
// GOOD status on the last one, else a SCSI Response with sense. Both carry the residual.
bool send_reply(conn *c, task *t) {
    {
        std::lock_guard<std::mutex> l(c->mu);
        if (t->counted) c->open--, t->counted = false;  // the window opens with this answer
    }
    auto lun = kiscsi_lun_bytes(t->lun);
    bool good = t->status == ST_GOOD;
    uint32_t len = t->in_len, off = 0, sn = 0, step = std::max<uint32_t>(512, c->wp.send_max);
    uint32_t burst = std::max<uint32_t>(512, c->wp.max_burst);
    while (off < len) {
        uint32_t n = std::min({step, len - off, burst - off % burst});
        bool last = off + n == len, st = last && good;
        uint8_t b[48] = {};
        b[0] = 0x25;
        if (last || (off + n) % burst == 0) b[1] |= 0x80;
        if (st) {
            b[1] |= 0x01 | t->resid_flag;
            store_be32(b + 44, t->resid);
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
    b[1] = uint8_t(0x80 | t->resid_flag);
    b[3] = t->status;
    store_be32(b + 16, t->itt);
    store_be32(b + 44, t->resid);
    std::vector<uint8_t> d;
    if (!t->sense.empty()) {
        d.resize(2 + t->sense.size());
        store_be16(d.data(), uint16_t(t->sense.size()));
        memcpy(d.data() + 2, t->sense.data(), t->sense.size());
    }
    return send_now(c, b, 2, d.data(), uint32_t(d.size()));
}

void tmf_check_locked(conn *c);

// A buffer of at least n bytes for the task (what it held before is not cleared), within the
// session's bound: spare buffers are let go first. False when even that leaves no room. c->mu held.
bool take_buf_locked(conn *c, task *t, size_t n) {
    c->buffered -= t->held;
    t->held = 0;
    t->buf.clear();
    for (auto it = c->spare.begin(); it != c->spare.end(); ++it)
        if (it->size() >= n) {
            t->buf = std::move(*it);
            t->held = t->buf.size();
            c->spare.erase(it);
            return true;
        }
    while (c->buffered + n > kSessionBuffer && !c->spare.empty()) {
        c->buffered -= c->spare.back().size();
        c->spare.pop_back();
    }
    if (c->buffered + n > kSessionBuffer) return false;
    c->buffered += n;
    t->buf = std::vector<uint8_t>(n);
    t->held = n;
    return true;
}

// Takes a command out of its LUN's order (it will never reach the server). c->mu held.
void unqueue_locked(conn *c, task *t) {
    if (!t->queued) return;
    t->queued = false;
    auto it = c->order.find(t->lun);
    std::deque<task *> &q = it->second;
    q.erase(std::find(q.begin(), q.end(), t));
    if (q.empty()) c->order.erase(it);
}

// The command is over: its record goes, and any task management request waiting for it is told.
void end_task_locked(conn *c, uint32_t itt) {
    auto it = c->tasks.find(itt);
    if (it == c->tasks.end()) return;
    unqueue_locked(c, it->second.get());
    if (it->second->counted) c->open--;
    std::vector<uint8_t> &b = it->second->buf;
    uint64_t held = it->second->held;
    if (held && b.size() >= 4096 && b.size() <= kMaxBurst && c->spare.size() < kSpareBuffers)
        c->spare.push_back(std::move(b));
    else
        c->buffered -= held;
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

// ---- residuals (RFC 7143 11.4.5) ----

// The device presented actual bytes: the initiator gets what fits its expected length, and hears of
// the rest (overflow) or of what did not come (underflow).
void set_in_residual(task *t, uint64_t actual) {
    t->in_len = uint32_t(std::min<uint64_t>(actual, t->expected));
    t->resid_flag = actual > t->expected ? 0x04 : actual < t->expected ? 0x02 : 0;
    t->resid = uint32_t(std::min<uint64_t>(actual > t->expected ? actual - t->expected : t->expected - actual,
                                           0xFFFFFFFF));
}
// The command takes (or would take) implied bytes of the initiator's data.
void set_out_residual(task *t, uint64_t implied) {
    t->in_len = 0;
    t->resid_flag = implied > t->expected ? 0x04 : implied < t->expected ? 0x02 : 0;
    t->resid = uint32_t(std::min<uint64_t>(
        implied > t->expected ? implied - t->expected : t->expected - implied, 0xFFFFFFFF));
}

// ---- commands ----

// Answers a command without the server. c->mu held.
void answer_locked(conn *c, task *t, uint8_t status, uint8_t key = 0, uint8_t asc = 0, uint8_t ascq = 0) {
    t->status = status;
    t->sense.clear();
    if (status == ST_CHECK) {
        uint8_t s[32];
        uint32_t n = san_build_sense(s, key, asc, ascq);
        t->sense.assign(s, s + n);
    }
    if (status != ST_GOOD) t->in_len = 0;
    t->state = T_REPLY;
    out_pdu o;
    o.reply = t;
    queue_locked(c, std::move(o));
}
// The same with sense the server gave. c->mu held.
void answer_sense_locked(conn *c, task *t, const uint8_t *sense, uint32_t n) {
    answer_locked(c, t, ST_CHECK, 0, 0, 0);
    t->sense.assign(sense, sense + n);  // the writer reads it only once it holds c->mu after us
}
void answer(conn *c, task *t, uint8_t status, uint8_t key = 0, uint8_t asc = 0, uint8_t ascq = 0) {
    std::lock_guard<std::mutex> l(c->mu);
    answer_locked(c, t, status, key, asc, ascq);
}

// A write whose data may not be taken: the data still coming is read and dropped, then this answer.
void make_sink(task *t, uint8_t status, uint8_t key, uint8_t asc, uint8_t ascq) {
    t->sink = true;
    t->sink_key = key, t->sink_asc = asc, t->sink_ascq = ascq;
    t->status = status;
}
void answer_sink(conn *c, task *t) {
    answer(c, t, t->status, t->sink_key, t->sink_asc, t->sink_ascq);
}

void on_done(void *user, const kbv_host_result *r) {
    task *t = static_cast<task *>(user);
    conn *c = t->c;
    std::lock_guard<std::mutex> l(c->mu);
    c->running--;
    t->ent->running--;
    c->cv.notify_all();
    if (t->aborted || c->closing) return end_task_locked(c, t->itt);
    if (t->in_plan) set_in_residual(t, r->data_in_len);
    t->status = r->scsi_status;
    t->sense.assign(r->sense, r->sense + std::min<uint32_t>(r->sense_len, sizeof r->sense));
    t->state = T_REPLY;
    out_pdu o;
    o.reply = t;
    queue_locked(c, std::move(o));
}

// The device's block size, asked once per attachment when a block count needs it. False when the
// host's command is answered already (with the unit attention that READ CAPACITY met, which the
// command would have met in its place).
bool learn_block_size(conn *c, task *t, lun_ent *e) {
    uint8_t cdb[10] = {0x25}, d[8] = {};
    kbv_host_result r{};
    if (kbv_host_exec_sync(e->ini, cdb, sizeof cdb, nullptr, 0, d, sizeof d, &r) != 0) return true;
    if (r.scsi_status == ST_GOOD && r.data_in_len == 8) {
        e->block = load_be32(d + 4);
        return true;
    }
    bool ua = r.scsi_status == ST_CHECK && r.sense_len >= 3 && (r.sense[2] & 0x0F) == SK_UNIT_ATTENTION;
    bool passing = r.scsi_status == 0x08 || r.scsi_status == 0x18 || r.scsi_status == ST_TASK_SET_FULL ||
                   (r.scsi_status == ST_CHECK && r.sense_len >= 3 && (r.sense[2] & 0x0F) == 2);
    if (!ua) {
        e->block_unknown = !passing;  // busy, reserved or not ready now: asked again next time
        return true;
    }
    std::lock_guard<std::mutex> l(c->mu);
    if (t->rd) set_in_residual(t, 0);
    answer_sense_locked(c, t, r.sense, std::min<uint32_t>(r.sense_len, sizeof r.sense));
    return false;
}

int attach_lun(conn *c, int lun, uint32_t vid, int attribute, bool at_login);

// Every byte of a write is here (or it reads): size the transfer by what the CDB implies, then hand
// it to the server.
void run(conn *c, task *t) {
    std::shared_ptr<lun_ent> e;
    uint8_t op = t->cdb[0];
    // A device another session held may be free by now (its holder logged out): try it at once, as a
    // host that took over its reservation expects.
    auto held = c->held_elsewhere.find(t->lun);
    if (held != c->held_elsewhere.end() && op != 0xA0) {
        int hd = attach_lun(c, t->lun, held->second.first, held->second.second, true);
        if (hd > 0) {
            c->held_elsewhere.erase(held);
            c->missing.erase(t->lun);
        }
    }
    {
        std::lock_guard<std::mutex> l(c->mu);
        auto it = c->luns.find(t->lun);
        if (op == 0xA0) {  // REPORT LUNS names the target's numbering, not the device's
            std::set<int> numbers;
            for (auto &ent : c->luns) numbers.insert(ent.first);
            for (auto &ent : c->held_elsewhere) numbers.insert(ent.first);
            std::vector<uint8_t> d(8);
            for (int n : numbers) {
                auto b = kiscsi_lun_bytes(n);
                d.insert(d.end(), b.begin(), b.end());
            }
            store_be32(d.data(), uint32_t(d.size() - 8));
            c->luns_changed = false;  // the new inventory is what it reports
            set_in_residual(t, std::min<uint64_t>(d.size(), load_be32(t->cdb + 6)));
            t->buf = std::move(d);
            return answer_locked(c, t, ST_GOOD);
        }
        if (it == c->luns.end() && c->held_elsewhere.count(t->lun)) {
            // The LUN exists but its device is another attachment's alone: a reservation conflict,
            // which a host neither takes for a missing LUN nor retries as a transient fault.
            if (t->rd) set_in_residual(t, 0);
            return answer_locked(c, t, ST_RESERVATION_CONFLICT);
        }
        if (it == c->luns.end()) {
            if (op == 0x12 && t->expected) {  // INQUIRY of no LUN: qualifier 3, no device
                uint8_t d[36] = {0x7F, 0, 5, 2, 31};
                t->buf.assign(d, d + 36);
                set_in_residual(t, std::min<uint32_t>(36, load_be16(t->cdb + 3)));
                return answer_locked(c, t, ST_GOOD);
            }
            if (t->rd) set_in_residual(t, 0);
            return answer_locked(c, t, ST_CHECK, SK_ILLEGAL, 0x25);
        }
        // The session's LUN inventory changed since its last command (SPC: REPORTED LUNS DATA HAS
        // CHANGED), told once, to a command that unit attentions reach.
        if (c->luns_changed && op != 0x12 && op != 0x03) {
            c->luns_changed = false;
            if (t->rd) set_in_residual(t, 0);
            return answer_locked(c, t, ST_CHECK, SK_UNIT_ATTENTION, 0x3F, 0x0E);
        }
        e = it->second;
        t->ent = e;
    }
    kiscsi_xfer x = kiscsi_cdb_xfer(t->cdb, e->ptype, e->block);
    if (x.blocks && !e->block && !e->block_unknown) {
        if (!learn_block_size(c, t, e.get())) return;
        x = kiscsi_cdb_xfer(t->cdb, e->ptype, e->block);
    }
    uint8_t cdb[16];
    memcpy(cdb, t->cdb, 16);
    uint32_t out_len = t->wr ? t->expected : 0;
    uint64_t in_room = t->rd ? t->expected : 0;
    t->in_plan = t->rd;
    if (x.dir != KISCSI_XFER_UNKNOWN && !(x.blocks && !e->block)) {
        // Data flagged the other way than the command moves it: the CDB decides, the initiator
        // expected nothing its way, and what it sent is dropped.
        if ((x.dir == KISCSI_XFER_IN && !t->rd) || (x.dir == KISCSI_XFER_OUT && !t->wr)) {
            t->expected = 0;
            t->rd = t->wr = false;
            out_len = 0;
            in_room = 0;
        }
        if (x.dir == KISCSI_XFER_IN) {
            // Room for all the device presents, of which the initiator gets what it expects.
            t->rd = t->in_plan = true;
            in_room = std::max<uint64_t>(t->expected, x.bytes);
            out_len = 0;
        } else if (x.dir == KISCSI_XFER_OUT) {
            uint32_t unit = x.blocks ? e->block : 1;
            set_out_residual(t, x.bytes);
            if (x.bytes <= t->expected) {
                out_len = uint32_t(x.bytes);
            } else {
                // Runs on the data that came, in whole units; a count the CDB cannot carry is refused
                // and nothing is written.
                uint64_t n = t->expected / unit;
                if (!kiscsi_cdb_set_count(cdb, x, n)) return answer(c, t, ST_CHECK, SK_ILLEGAL, 0x24);
                out_len = uint32_t(n * unit);
            }
        } else {
            set_out_residual(t, 0);
            out_len = 0;
            in_room = 0;
            t->in_plan = false;
        }
    }
    kbv_initiator *ini;
    {
        std::lock_guard<std::mutex> l(c->mu);
        if (in_room > kSessionBuffer) return answer_locked(c, t, ST_CHECK, SK_ILLEGAL, 0x24);
        if (in_room && !take_buf_locked(c, t, size_t(in_room)))
            return answer_locked(c, t, ST_TASK_SET_FULL);
        if (e->gone) {
            if (t->rd) set_in_residual(t, 0);
            return answer_locked(c, t, ST_CHECK, SK_ILLEGAL, 0x25);
        }
        ini = e->ini;
        t->state = T_RUNNING;
        c->running++;
        e->running++;
    }
    int rc = kbv_host_exec(ini, cdb, kiscsi_cdb_len(cdb), out_len ? t->buf.data() : nullptr, out_len,
                           in_room ? t->buf.data() : nullptr, uint32_t(in_room), on_done, t);
    if (rc != 0) {
        std::lock_guard<std::mutex> l(c->mu);
        c->running--;
        e->running--;
        c->cv.notify_all();
        answer_locked(c, t, ST_CHECK, 4, 0x44);
    }
}

// Hands the LUN's commands to the server from the front of its order for as long as they are ready.
// Reader only.
void hand_on(conn *c, int lun) {
    for (;;) {
        task *t;
        {
            std::lock_guard<std::mutex> l(c->mu);
            auto it = c->order.find(lun);
            if (it == c->order.end() || it->second.front()->state != T_READY) return;
            t = it->second.front();
            it->second.pop_front();
            if (it->second.empty()) c->order.erase(it);
            t->queued = false;
        }
        run(c, t);
    }
}

// Every byte of the command is here: it runs once all before it on its LUN have been handed on.
void ready(conn *c, task *t) {
    {
        std::lock_guard<std::mutex> l(c->mu);
        t->state = T_READY;
    }
    hand_on(c, t->lun);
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
    t->datasn = 0;  // each R2T opens a sequence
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
    // Unsolicited Data-Out follows (F clear); with InitialR2T the rest is asked for, whatever F says.
    bool more = t->wr && !c->p.initial_r2t && !(h[1] & 0x80);
    {
        std::lock_guard<std::mutex> l(c->mu);
        if (c->tasks.count(t->itt) || t->itt == kNoTag || (t->rd && t->wr)) {
            tlog_msg(1, "iscsi: %s: bad command itt 0x%x", c->initiator.c_str(), t->itt);
            return false;
        }
        if (!t->wr && got) return false;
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
        if (got && !c->p.immediate)
            make_sink(tp, ST_CHECK, SK_ABORTED, 0x0C, 0x0C);  // unexpected unsolicited data
        else if (got > c->p.first_burst || got > t->expected)
            make_sink(tp, ST_CHECK, SK_ABORTED, 0x0C, 0x0D);  // incorrect amount of data
        else if (t->wr && t->expected > kSessionBuffer)
            make_sink(tp, ST_CHECK, SK_ILLEGAL, 0x24, 0);
        else if (t->wr && !take_buf_locked(c, tp, t->expected))
            make_sink(tp, ST_TASK_SET_FULL, 0, 0, 0);
        if (!tp->sink) {  // one refused at once never reaches the server, so holds up nothing
            c->order[tp->lun].push_back(tp);
            tp->queued = true;
        }
        c->tasks[t->itt] = std::move(t);
        g.commands++;
    }
    tp->got = got;
    if (tp->sink) {
        if (more) return true;  // answered when the unsolicited data has ended
        answer_sink(c, tp);
        return true;
    }
    if (!tp->wr) {
        ready(c, tp);
        return true;
    }
    if (got) memcpy(tp->buf.data(), data.data(), got);
    if (got == tp->expected) {
        ready(c, tp);
        return true;
    }
    // Unsolicited Data-Out may follow up to the first burst when InitialR2T is No and the command
    // says more comes (F clear); otherwise the rest is asked for now.
    if (!more) {
        send_r2t(c, tp);
        return true;
    }
    tp->r2t_at = std::min(c->p.first_burst, tp->expected);
    return true;
}

bool data_out(conn *c, const uint8_t *h, std::vector<uint8_t> &data) {
    uint32_t itt = load_be32(h + 16), ttt = load_be32(h + 20), sn = load_be32(h + 36), off = load_be32(h + 40);
    bool final = h[1] & 0x80;
    task *t;
    {
        std::lock_guard<std::mutex> l(c->mu);
        auto it = c->tasks.find(itt);
        auto d = c->discard.find(itt);
        if (it == c->tasks.end() && d != c->discard.end() && d->second == ttt) {
            if (final) c->discard.erase(d);
            return true;
        }
        if (it == c->tasks.end() || !it->second->wr || it->second->state != T_GATHER) {
            tlog_msg(1, "iscsi: %s: Data-Out for no command (itt 0x%x)", c->initiator.c_str(), itt);
            return false;
        }
        t = it->second.get();
    }
    // Solicited data carries the R2T's tag, unsolicited data none; within a sequence the PDUs come in
    // order (DataSN from 0, offsets without gaps): anything else is a protocol error at this recovery
    // level, and the command never runs on such data.
    if (ttt != (t->r2t_open ? t->ttt : kNoTag) || off != t->got || sn != t->datasn) {
        tlog_msg(1, "iscsi: %s: Data-Out out of place (itt 0x%x, DataSN %u for %u, offset %u for %u)",
                 c->initiator.c_str(), itt, sn, t->datasn, off, t->got);
        return false;
    }
    t->datasn++;
    uint32_t n = uint32_t(data.size());
    if (!t->sink && !t->r2t_open && n > t->r2t_at - t->got) {
        make_sink(t, ST_CHECK, SK_ABORTED, 0x0C, 0x0D);  // unsolicited data beyond the first burst
        {
            std::lock_guard<std::mutex> l(c->mu);
            unqueue_locked(c, t);
        }
        hand_on(c, t->lun);
    }
    if (t->sink) {
        t->got += n;
        if (final) answer_sink(c, t);
        return true;
    }
    if (n > t->r2t_at - t->got) return false;  // beyond what the R2T asked for
    if (n) memcpy(t->buf.data() + off, data.data(), n);
    t->got += n;
    bool end = t->got == t->r2t_at;
    if (final && !end && !t->r2t_open) end = true, t->r2t_at = t->got;  // the unsolicited part ended early
    if (final != end) return false;
    if (!end) return true;
    t->r2t_open = false;
    if (t->got == t->expected)
        ready(c, t);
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

// ABORT TASK, ABORT TASK SET and CLEAR TASK SET abort this session's commands concerned: one still
// gathering data or waiting its turn is dropped at once, never reaching the server (those after it
// on its LUN go on); one in the server, which cannot be called back, is waited for and its answer
// dropped. No device is reset, so no other host loses its reservation or hears a unit attention.
// LOGICAL UNIT RESET and TARGET WARM RESET also reset the devices through the server.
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
    std::set<int> moved;  // LUNs whose order lost a command
    tmf *mp = m.get();
    std::unique_lock<std::mutex> l(c->mu);
    auto abort = [&](task *t) {
        if (t->state == T_GATHER || t->state == T_READY) {  // nothing reached the server
            if (t->r2t_open || t->got < t->r2t_at || t->sink) {
                if (c->discard.size() >= 2 * kQueueDepth) c->discard.erase(c->discard.begin());
                c->discard[t->itt] = t->r2t_open ? t->ttt : kNoTag;
            }
            if (t->queued) moved.insert(t->lun);
            return end_task_locked(c, t->itt);
        }
        if (t->state == T_RUNNING && !t->aborted) t->aborted = true;
        if (t->state == T_RUNNING) m->waits.insert(t->itt);
        // T_REPLY: its answer is on its way, ahead of this response
    };
    auto lu = c->luns.find(lun);
    if (fn == 1 || fn == 2 || fn == 3 || fn == 5) {
        if (lu == c->luns.end()) b[2] = 2;  // LUN does not exist
    } else if (fn != 6) {
        b[2] = 5;  // not supported
    }
    if (b[2] == 0 && fn == 1) {
        auto it = c->tasks.find(load_be32(h + 20));
        if (it == c->tasks.end() || it->second->lun != lun || it->second->state == T_REPLY)
            b[2] = 1;  // done already, or never was
        else
            abort(it->second.get());
    } else if (b[2] == 0) {
        std::vector<task *> hit;
        for (auto &e : c->tasks)
            if (fn == 6 || e.second->lun == lun) hit.push_back(e.second.get());
        for (task *t : hit) abort(t);
        if (fn == 5)
            vids.push_back(lu->second->vid);
        else if (fn == 6)
            for (auto &e : c->luns) vids.push_back(e.second->vid);
    }
    tlog_msg(1, "iscsi: %s: task management function %u on LUN %d: %u", c->initiator.c_str(), fn, lun, b[2]);
    // No device means no reset: an empty list would reset every device of the server.
    if (!vids.empty()) {
        m->resets = 1;
        c->running++;
    }
    c->tmfs.push_back(std::move(m));
    if (vids.empty()) tmf_check_locked(c);
    l.unlock();
    if (!vids.empty() && kbv_host_reset(0, vids.data(), uint32_t(vids.size()), on_reset, mp) != 0)
        on_reset(mp, -EIO);
    for (int n : moved) hand_on(c, n);
}

// ---- the devices of a session ----

// The server took an attachment back (its device or client went): the reader looks again, after its
// next PDU or within a second. On the host thread, so nothing here waits.
void on_lun_gone(void *user, kbv_initiator *ini, int) {
    conn *c = static_cast<conn *>(user);
    {
        std::lock_guard<std::mutex> l(c->mu);
        for (auto &e : c->luns)
            if (e.second->ini == ini) e.second->gone = true;
    }
    c->recheck = true;
}

// The peripheral type of a device, from INQUIRY (which no unit attention holds up).
int device_type(kbv_initiator *ini) {
    uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0}, d[36] = {};
    kbv_host_result r{};
    if (kbv_host_exec_sync(ini, cdb, sizeof cdb, nullptr, 0, d, sizeof d, &r) != 0 || r.scsi_status != ST_GOOD ||
        r.data_in_len < 1 || (d[0] & 0xE0))
        return -1;
    return d[0] & 0x1F;
}

void release_lun(conn *c, const std::shared_ptr<lun_ent> &e) {
    if (!e->gone) kbv_host_detach(e->ini, true);  // quiet: the session lets go itself
    std::lock_guard<std::mutex> l(c->mu);
    c->retired.push_back(e);
}

// Attaches the session to one device as LUN lun; the attach's answer (a handle above 0 on success).
// Reader only.
int attach_lun(conn *c, int lun, uint32_t vid, int attribute, bool at_login) {
    kbv_initiator *ini = kbv_host_new(KBV_TRANSPORT_ISCSI, on_lun_gone, c);
    // The LUN's attribute is the attach mode: 0 read-only, 2 shared, 0x402 exclusive. The server
    // grants writes only where the client's own attribute gives them too.
    int hd = ini ? kbv_host_attach(ini, vid, c->client_id, attribute, 0, 0, 0, lun) : -ENODEV;
    if (hd <= 0) {
        kbv_host_free(ini);
        return hd;
    }
    auto e = std::make_shared<lun_ent>();
    e->vid = vid;
    e->attribute = attribute;
    e->ini = ini;
    e->ptype = device_type(ini);
    if (!at_login)
        tlog_msg(0, "iscsi: %s: LUN %d (device %u) of %s served from now on", c->initiator.c_str(), lun, vid,
                 c->target.c_str());
    std::lock_guard<std::mutex> l(c->mu);
    c->luns[lun] = e;
    return hd;
}

}  // namespace

bool send_now(conn *c, uint8_t *b, int statsn, const void *d, uint32_t n) {
    {
        std::lock_guard<std::mutex> l(c->mu);
        fill_sn(c, b, statsn);
    }
    return kiscsi_write_pdu(c->fd, &c->wp, b, d, n) == 0;
}

void queue(conn *c, const uint8_t *bhs, bool status, std::vector<uint8_t> data) {
    out_pdu o;
    memcpy(o.bhs, bhs, 48);
    o.status = status;
    o.data = std::move(data);
    std::lock_guard<std::mutex> l(c->mu);
    queue_locked(c, std::move(o));
}

bool sync_luns(conn *c, bool at_login) {
    kiscsi_config cf;
    kiscsi_load(&cf);
    if (client_for(cf, c->target, c->kind, c->who) != c->client_id) {
        tlog_msg(0, "iscsi: %s: access to %s changed; session closed", c->initiator.c_str(), c->target.c_str());
        return false;
    }
    std::map<int, const kiscsi_lun *> want;
    for (auto &d : cf.luns)
        if (d.target == c->target) want[d.lun] = &d;
    std::vector<std::pair<int, std::shared_ptr<lun_ent>>> drop;
    std::vector<std::shared_ptr<lun_ent>> done;
    bool rights = false;
    {
        std::lock_guard<std::mutex> l(c->mu);
        for (auto it = c->retired.begin(); it != c->retired.end();)
            if ((*it)->running == 0)
                done.push_back(*it), it = c->retired.erase(it);
            else
                ++it;
        for (auto it = c->luns.begin(); it != c->luns.end();) {
            auto w = want.find(it->first);
            bool keep = !it->second->gone && w != want.end() && w->second->vid == it->second->vid;
            if (keep && w->second->attribute != it->second->attribute) rights = true;
            if (keep) {
                want.erase(w);
                ++it;
            } else {
                drop.emplace_back(*it);
                it = c->luns.erase(it);
            }
        }
    }
    for (auto &e : done) kbv_host_free(e->ini);
    for (auto &d : drop) {
        tlog_msg(0, "iscsi: %s: LUN %d (device %u) of %s no longer served", c->initiator.c_str(), d.first,
                 d.second->vid, c->target.c_str());
        release_lun(c, d.second);
    }
    if (rights) {
        tlog_msg(0, "iscsi: %s: the rights on a LUN of %s changed; session closed", c->initiator.c_str(),
                 c->target.c_str());
        return false;
    }
    std::set<int> missing, told = c->missing;
    std::map<int, std::pair<uint32_t, int>> held;
    bool added = false;
    for (auto &[lun, d] : want) {
        int hd = attach_lun(c, lun, d->vid, d->attribute, at_login);
        if (hd <= 0) {
            if (!told.count(lun))
                tlog_msg(0, "iscsi: %s: device %u (LUN %d of %s) not attached: %d; tried again each second",
                         c->initiator.c_str(), d->vid, lun, c->target.c_str(), hd);
            missing.insert(lun);
            if (hd == kAttachBusy) held[lun] = {d->vid, d->attribute};
            continue;
        }
        if (!c->held_elsewhere.count(lun)) added = true;  // one held elsewhere was reported already
    }
    c->held_elsewhere = held;
    c->missing = missing;
    if (!at_login && (added || !drop.empty())) {
        std::lock_guard<std::mutex> l(c->mu);
        c->luns_changed = true;
    }
    return true;
}

bool reinstate(conn *c) {
    std::unique_lock<std::mutex> l(g.mu);
    std::set<uint64_t> old;
    for (conn *o : g.conns)
        if (o != c && o->full && !o->discovery && !c->discovery && o->initiator == c->initiator &&
            !memcmp(o->isid, c->isid, 6) && o->target == c->target) {
            old.insert(o->serial);
            shutdown(o->fd, SHUT_RDWR);
        }
    if (old.empty()) return true;
    tlog_msg(0, "iscsi: %s: logs in again to %s with the same ISID; its earlier session is closed",
             c->initiator.c_str(), c->target.c_str());
    return bv_cond_wait_until(g.cv, l, c->login_deadline, [&old] {
        return std::none_of(g.conns.begin(), g.conns.end(), [&old](conn *o) { return old.count(o->serial); });
    });
}

namespace {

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

void set_recv_timeout(int fd, uint64_t us) {
    timeval tv{time_t(us / 1000000), suseconds_t(us % 1000000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void conn_main(conn *c) {
    login_state ls;
    uint8_t h[48];
    std::vector<uint8_t> data;
    uint64_t retry_at = 0;
    for (;;) {
        // A login has its time (a PDU that stops half way ends it too); a session looks at its
        // devices when told to, and tries the missing ones again each second, busy or idle.
        uint64_t now = bv_mono_us();
        if (!c->full) {
            if (now >= c->login_deadline) {
                tlog_msg(0, "iscsi: connection from %s: login not completed within %d s; closed",
                         c->peer.c_str(), g.login_timeout_s.load());
                break;
            }
            set_recv_timeout(c->fd, c->login_deadline - now);
        } else if (c->serving && (c->recheck.exchange(false) || (!c->missing.empty() && now >= retry_at))) {
            retry_at = now + kLunRetryMs * 1000;
            if (!sync_luns(c, false)) break;
        }
        uint32_t limit = c->full ? kOurMaxRecv : kLoginMaxRecv;
        int rc = kiscsi_read_pdu(c->fd, &c->p, h, &data, limit, c->full);
        if (rc == -EAGAIN) continue;
        if (rc == -EMSGSIZE || rc == -EBADMSG) {
            tlog_msg(1, "iscsi: %s: %s; connection closed", c->initiator.c_str(),
                     rc == -EMSGSIZE ? "data segment too long" : "digest error");
            if (c->full)
                reject(c, rc == -EMSGSIZE ? 0x09 : 0x02, h);
            else
                login_fail(c, h, 2, 0);
            break;
        }
        if (rc != 0) {
            if (!c->full && bv_mono_us() >= c->login_deadline)
                tlog_msg(0, "iscsi: connection from %s: login not completed within %d s; closed",
                         c->peer.c_str(), g.login_timeout_s.load());
            break;
        }
        bool was_full = c->full;
        bool go_on = serve_pdu(c, ls, h, data);
        if (!was_full && c->full) {
            set_recv_timeout(c->fd, kIdleCheckMs * 1000);  // idle as long as it likes, looked at meanwhile
            retry_at = bv_mono_us() + kLunRetryMs * 1000;
            c->writer = std::thread(writer_main, c);
        }
        if (!go_on) break;
    }
    // Commands in the server still use their buffers: wait for their completions, then for the
    // writer to send what is queued (or find the peer gone), then let go.
    std::unique_lock<std::mutex> l(c->mu);
    c->closing = true;
    c->cv.wait(l, [c] { return c->running == 0; });
    auto luns = std::move(c->luns);
    auto retired = std::move(c->retired);
    l.unlock();
    // Nothing of the session runs in the server any more: its devices are let go before the writer
    // sends what is queued (a logout's answer among it), so a host that goes on in another session
    // finds them free. Quiet: the session lets go itself, so there is no holder to call back.
    for (auto &e : luns)
        if (!e.second->gone) kbv_host_detach(e.second->ini, true);
    l.lock();
    c->wstop = true;
    c->wcv.notify_all();
    l.unlock();
    if (c->writer.joinable()) c->writer.join();
    shutdown(c->fd, SHUT_RDWR);
    l.lock();
    size_t dropped = c->tasks.size();
    g.commands -= int(dropped);
    c->order.clear();  // commands still waiting their turn never reach the server
    c->tasks.clear();
    c->tmfs.clear();
    l.unlock();
    for (auto &e : luns) kbv_host_free(e.second->ini);
    for (auto &e : retired) kbv_host_free(e->ini);
    int sessions;
    {
        std::lock_guard<std::mutex> gl(g.mu);  // out of the set before the descriptor may be reused
        g.conns.erase(c);
        sessions = int(g.conns.size());
        g.cv.notify_all();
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
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, 256) != 0) {
        int e = errno;
        ::close(fd);
        return -e;
    }
    tlog_msg(0, "iscsi: listening on %s:%d", cf.address.c_str(), cf.port);
    return fd;
}

// Every session looks at its devices and its access again (g.mu held).
void wake_sessions() {
    for (conn *c : g.conns)
        if (c->serving) c->recheck = true;
}

void follow_store() {
    kiscsi_config cf;
    kiscsi_load(&cf);
    bool want = !cf.targets.empty();
    std::lock_guard<std::mutex> l(g.mu);
    g.max_sessions = cf.max_sessions;
    g.max_connections = cf.max_connections;
    g.login_timeout_s = cf.login_timeout_s;
    wake_sessions();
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

// At most one line a second of each kind of refusal.
void note_refusal(uint64_t *last, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void note_refusal(uint64_t *last, const char *fmt, ...) {
    uint64_t now = bv_mono_us();
    if (*last && now - *last < 1000000) return;
    *last = now;
    va_list ap;
    va_start(ap, fmt);
    tlog_vmsg(0, fmt, ap);
    va_end(ap);
}

std::string peer_of(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    char ip[INET_ADDRSTRLEN] = "?";
    if (getpeername(fd, (sockaddr *)&a, &n) == 0) inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// Connections still logging in get half of the portal's: a peer that holds them idle can then keep
// no host from logging in, whatever it holds.
int prelogin_cap() {
    return std::max(1, g.max_connections.load() / 2);
}

// Of the connections that have not logged in (and are not already being dropped), how many there are
// and the one that came first. g.mu held.
conn *oldest_prelogin(int *count) {
    conn *oldest = nullptr;
    *count = 0;
    for (conn *o : g.conns) {
        if (o->full || o->evicted) continue;
        ++*count;
        if (!oldest || o->serial < oldest->serial) oldest = o;
    }
    return oldest;
}

// Takes one connection, or refuses it (closed at once) when the target has as many as it takes or
// the server runs short of descriptors. A connection still logging in gives way to a new one where
// the pre-login cap or the portal's cap is reached: its reader sees the end of the connection and
// ends. Answers false when accept itself failed for want of resources (the caller pauses).
bool take_connection(int lfd) {
    static uint64_t noted_full = 0, noted_fds = 0, noted_accept = 0, noted_evict = 0;
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == EMFILE || e == ENFILE || e == ENOMEM || e == ENOBUFS) {
            note_refusal(&noted_accept, "iscsi: accept failed: %s; new connections wait", strerror(e));
            return false;
        }
        return true;
    }
    std::string peer = peer_of(fd);
    rlimit rl{};
    bool fds_short = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
                     uint64_t(fd) + kFdReserve >= rl.rlim_cur;
    std::unique_lock<std::mutex> l(g.mu);
    int prelogin = 0, evicted = 0;
    conn *oldest = oldest_prelogin(&prelogin);
    for (conn *o : g.conns) evicted += o->evicted;
    const bool portal_full = int(g.conns.size()) - evicted >= g.max_connections;
    if (oldest && !fds_short && (prelogin >= prelogin_cap() || portal_full)) {
        oldest->evicted = true;
        shutdown(oldest->fd, SHUT_RDWR);  // the descriptor stays open until its reader lets go
        note_refusal(&noted_evict,
                     "iscsi: connection from %s closed before its login ended: %d connections "
                     "logging in, the most taken; a new one came",
                     oldest->peer.c_str(), prelogin);
    } else if (portal_full || fds_short) {
        l.unlock();
        if (fds_short)
            note_refusal(&noted_fds, "iscsi: connection from %s refused: the server is short of descriptors",
                         peer.c_str());
        else
            note_refusal(&noted_full, "iscsi: connection from %s refused: %d connections, the most taken",
                         peer.c_str(), g.max_connections.load());
        ::close(fd);
        return true;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{kSendTimeoutS, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    conn *c = new conn;
    c->fd = fd;
    c->peer = peer;
    c->serial = ++g.serial;
    c->login_deadline = bv_mono_us() + uint64_t(g.login_timeout_s) * 1000000;
    c->wp = c->p;
    g.conns.insert(c);
    l.unlock();
    std::thread(conn_main, c).detach();
    return true;
}

void listener_main(int ifd) {
    follow_store();
    uint64_t paused_until = 0;
    for (;;) {
        pollfd p[3] = {{g.wake[0], POLLIN, 0}, {ifd, POLLIN, 0}, {-1, POLLIN, 0}};
        int timeout = -1;
        uint64_t now = bv_mono_us();
        if (now < paused_until) {
            timeout = int((paused_until - now) / 1000 + 1);
        } else {
            std::lock_guard<std::mutex> l(g.mu);
            p[2].fd = g.lfd;
        }
        if (poll(p, 3, timeout) < 0 && errno != EINTR) break;
        if (p[0].revents) break;
        if (p[1].revents) {
            char buf[4096];
            while (read(ifd, buf, sizeof buf) > 0) {
            }
            follow_store();
        }
        if ((p[2].revents & POLLIN) && !take_connection(p[2].fd))
            paused_until = bv_mono_us() + kAcceptPauseMs * 1000;
    }
}

}  // namespace
}  // namespace kiscsi_impl

using namespace kiscsi_impl;

int kiscsi_target_start() {
    std::lock_guard<std::mutex> l(g.mu);
    if (g.started) return 0;
    bv_mkdirs(kiscsi_store_dir());
    int ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ifd < 0) return -errno;
    if (inotify_add_watch(ifd, kiscsi_store_dir().c_str(), IN_MOVED_TO) < 0 || pipe2(g.wake, O_CLOEXEC) != 0) {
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
    g.cv.wait(l, [] { return g.conns.empty(); });
}

kiscsi_counters kiscsi_target_counters() {
    std::lock_guard<std::mutex> l(g.mu);
    return {int(g.conns.size()), g.commands.load(), g.lfd >= 0 ? g.port : 0};
}
