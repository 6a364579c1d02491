// Test surface of the kernel stand-in.
#include "kbv_test.h"

#include <chrono>
#include <map>
#include <mutex>
#include <cstring>

#include "bv_clock.h"
#include "kbv_internal.h"

namespace {

// Results of raw requests by request number. Entries are not removed, so an answer can be asked
// for more than once.
struct RawAnswers {
    std::mutex mu;
    std::map<uint32_t, int32_t> got;
};
RawAnswers &raw_answers() {
    static RawAnswers a;
    return a;
}

// Each helper holds the returned reference while it works, which keeps the module alive for that
// time; null means it could not be had.
std::shared_ptr<kbv_mod> mod() {
    int err = 0;
    return kbv_mod_acquire(&err);
}

}  // namespace

uint32_t kbv_test_queue_raw(uint32_t type, const void *body, size_t len, bool wants_answer) {
    auto m = mod();
    if (!m) return 0;
    uint32_t reqnum = 0;
    kbv_answer_fn fn;
    if (wants_answer) {
        // The answer function has to exist before the push hands out the number it files under, so
        // both sides share this slot, which outlives the call.
        auto slot = std::make_shared<uint32_t>(0);
        fn = [slot](int32_t r) {
            std::lock_guard<std::mutex> g(raw_answers().mu);
            raw_answers().got[*slot] = r;
        };
        // Held across the push, so an answer can only be filed once the slot knows its reqnum.
        std::lock_guard<std::mutex> g(raw_answers().mu);
        // The answer function takes the same mutex, so the push must not call it on this thread.
        if (!kbv_q_push(m.get(), type, body, len, nullptr, 0, 0, fn, &reqnum)) return 0;
        *slot = reqnum;
        return reqnum;
    }
    return kbv_q_push(m.get(), type, body, len, nullptr, 0, 0, nullptr, &reqnum) ? reqnum : 0;
}

// False means no answer yet or an unknown number; the two look alike.
bool kbv_test_answer(uint32_t reqnum, int32_t *result) {
    std::lock_guard<std::mutex> g(raw_answers().mu);
    auto it = raw_answers().got.find(reqnum);
    if (it == raw_answers().got.end()) return false;
    *result = it->second;
    return true;
}

int kbv_test_fault(const san_fault &f) {
    auto m = mod();
    return m ? san_fault_add(m->san, f) : -1;
}

void kbv_test_fault_clear(int id) {
    if (auto m = mod()) san_fault_clear(m->san, id, -1);
}

// The plain pointer holds no reference on the module, so use it only while the module stays
// loaded.
san_t *kbv_test_san() {
    auto m = mod();
    return m ? m->san : nullptr;
}

// Moves the test clock, then waits in real time until what fell due has run.
void kbv_test_clock_step(BvTestClock &clock, uint64_t us) {
    clock.advance_us(us);
    auto m = mod();
    if (!m) return;
    std::unique_lock<std::mutex> lk(m->mu);
    // Must be called with m->mu held. A deadline equal to the present time counts as due.
    auto due = [&] {
        uint64_t now = bv_mono_us();
        for (auto &t : m->timers)
            if (t.second.pending && t.second.deadline_us <= now) return true;
        for (auto &d : m->deadlines)
            if (d.at_us <= now) return true;
        return false;
    };
    // Advancing the test clock wakes nobody by itself, so the timer side is told to look again.
    m->timer_cv.notify_all();
    // Bounded, so a deadline that is never served delays a test but does not hang it.
    m->idle_cv.wait_for(lk, std::chrono::seconds(10), [&] { return !due() || m->stopping; });
    // Deadline functions run with the lock released; let the pass that ran them finish.
    m->idle_cv.wait_for(lk, std::chrono::milliseconds(50));
    // kbv_test_idle takes m->mu itself and would block if it were still held here.
    lk.unlock();
    kbv_test_idle();
}

uint64_t kbv_test_flushes(int unit) {
    auto m = mod();
    if (!m || unit < 0 || size_t(unit) >= m->flushq.size()) return 0;
    uint64_t n = 0;
    // Each queue is read under its own lock, so the sum is not a picture of one instant while
    // flushes are running.
    for (auto &f : m->flushq[size_t(unit)]) {
        std::lock_guard<std::mutex> g(f->mu);
        n += f->flushes;
    }
    return n;
}

int kbv_test_flush_waiting(int unit) {
    auto m = mod();
    if (!m || unit < 0 || size_t(unit) >= m->flushq.size()) return 0;
    int n = 0;
    for (auto &f : m->flushq[size_t(unit)]) {
        std::lock_guard<std::mutex> g(f->mu);
        n += int(f->waiting.size());
    }
    return n;
}

// Waits up to 10 seconds for the work queue, the I/O and the host work to come to rest together.
// True without a module, false on time-out. The three parts are looked at one after another, each
// under its own mutex.
bool kbv_test_idle() {
    auto m = mod();
    if (!m) return true;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        bool idle;
        {
            std::lock_guard<std::mutex> g(m->work_mu);
            // The busy count is needed because an item already taken off the queue may still be
            // running.
            idle = m->work.empty() && m->work_busy == 0;
        }
        {
            std::lock_guard<std::mutex> g(m->mu);
            int held = 0;
            for (auto &h : m->held) held += int(h.second.size());
            // I/O that is held or parked will not finish by itself, so it does not count as
            // activity: 3 segment and 1 direct outstanding with 3 held and 1 parked is idle.
            idle = idle && m->segment_out + m->direct_out == held + m->parked;
        }
        if (idle) {
            std::lock_guard<std::mutex> g(m->host_mu);
            idle = m->host_work.empty() && !m->host_busy;
        }
        if (idle) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

kbv_counters kbv_test_counters() {
    kbv_counters c{};
    auto m = mod();
    if (!m) return c;
    std::lock_guard<std::mutex> g(m->mu);
    {
        // The queue's mutex is taken inside m->mu, as in kbv_test_set; keep that order, or two
        // threads could block each other.
        std::lock_guard<std::mutex> q(m->q.mu);
        c.queued_records = m->q.q.size();
        c.queued_bytes = m->q.queued_bytes;
        c.reserved_bytes = m->q.reserved_bytes;
    }
    c.segment_io = m->segment_out;
    c.direct_io = m->direct_out;
    c.host_commands = int(m->host_cmds.size());
    // Adds 1 for each pending timer; the others stay in the table uncounted.
    for (auto &t : m->timers) c.timers += t.second.pending;
    c.handed_over = m->handed_over + kbv_type0_live();
    c.given_away = m->given_away;
    c.segments = int(m->segs.size());
    c.proc_entries = int(m->procs.size());
    return c;
}

namespace {
// A counted failure of one request number; err 0 only counts.
struct injected_failure {
    int err = 0;
    int skip = 0;
    int count = 0;   // -1: no end
    int seen = 0;
};
std::mutex g_inject_mu;
// Keyed by the low byte of the request, so a bare number and a full request code reach the same
// rule.
std::map<unsigned, injected_failure> g_inject;
}  // namespace

// Replaces any earlier rule for the number and restarts its seen count. A count of 0 removes the
// rule, and the seen count with it.
void kbv_test_fail_after(unsigned number, int err, int skip, int count) {
    std::lock_guard<std::mutex> g(g_inject_mu);
    if (count == 0)
        g_inject.erase(number & 0xff);
    else
        g_inject[number & 0xff] = {err, skip < 0 ? 0 : skip, count, 0};
}

void kbv_test_fail_next(unsigned number, int err, int count) {
    // A negative count removes the rule here, where kbv_test_fail_after would take it as endless.
    kbv_test_fail_after(number, err, 0, count <= 0 ? 0 : count);
}

int kbv_test_fail_seen(unsigned number) {
    std::lock_guard<std::mutex> g(g_inject_mu);
    auto it = g_inject.find(number & 0xff);
    return it == g_inject.end() ? 0 : it->second.seen;
}

int kbv_take_injected_failure(unsigned long req) {
    std::lock_guard<std::mutex> g(g_inject_mu);
    auto it = g_inject.find(unsigned(req & 0xff));
    if (it == g_inject.end()) return 0;
    injected_failure &f = it->second;
    // Counted before any decision, so skipped and passed requests are included. With err 5, skip 2
    // and count 1 the first two requests pass, the third gets -5, the fourth passes, and seen is
    // 4.
    ++f.seen;
    if (f.err == 0) return 0;
    if (f.skip > 0) {
        --f.skip;
        return 0;
    }
    if (f.count == 0) return 0;
    if (f.count > 0) --f.count;   // spent, it stays to answer its count of seen requests
    return -f.err;
}

// Looked up by the full number given, without the low-byte mask the failure rules use.
uint64_t kbv_test_requests(unsigned long number) {
    auto m = mod();
    if (!m) return 0;
    std::lock_guard<std::mutex> g(m->mu);
    auto it = m->requests.find(number);
    return it == m->requests.end() ? 0 : it->second;
}

int kbv_test_failover_state() {
    auto m = mod();
    if (!m) return 0;
    std::lock_guard<std::mutex> g(m->mu);
    return m->failover_state;
}

std::string kbv_test_last_key() {
    auto m = mod();
    if (!m) return "";
    std::lock_guard<std::mutex> g(m->mu);
    // Built from an explicit length of at most 16, so zero bytes within the key are kept.
    return std::string(reinterpret_cast<const char *>(m->last_key), std::min<uint32_t>(m->last_key_len, 16));
}

bool kbv_test_set(const std::string &name, const std::string &value) {
    auto m = mod();
    if (!m) return false;
    std::lock_guard<std::mutex> g(m->mu);
    // Refused rather than stored, as a new value would have no effect on a loaded module.
    if (name == "workers" || name == "unloaded") return false;   // fixed for the module's life
    if (!kbv_setting_apply(&m->set, name, value)) return false;
    std::lock_guard<std::mutex> q(m->q.mu);
    // The queue and the SAN keep copies of these settings, so without these lines they would go on
    // with the old values.
    m->q.limit = m->set.queue_bytes;
    m->q.fetch_wake_ms = m->set.fetch_wake_ms;
    san_set_honour_sync(m->san, m->set.honour_write_through);
    return true;
}

void *kbv_test_queue_hosted(uint32_t vid, const uint8_t *cdb, uint32_t cdblen, const void *data_out,
                            uint32_t out_len, uint32_t in_len) {
    auto m = mod();
    if (!m || !cdb || cdblen == 0 || (out_len && in_len) || (out_len && !data_out)) return nullptr;
    HOST_BACKUP_UPCALL_STRUCT rec;
    memset(&rec, 0, sizeof rec);
    uint8_t op = cdb[0];
    // These two operations pass their data through a buffer named by DataPtr; for the others,
    // data-out travels behind the record in the queue.
    bool kernel_data = op == 0x08 || op == 0x0A;
    uint32_t len = out_len ? out_len : in_len;
    kbv_hosted h;
    h.len = len;
    h.datain = in_len != 0;
    void *token;
    {
        std::lock_guard<std::mutex> g(m->mu);
        token = kbv_token_new(m.get());
        // A second token, used only as a distinct value for this field; the result is looked up
        // under the first.
        rec.user_tlereq.CallBackFn = reinterpret_cast<void (*)(TLE_REQUEST *)>(kbv_token_new(m.get()));
        if (kernel_data && len) {
            h.kbuf = static_cast<uint8_t *>(calloc(1, len));
            if (!h.kbuf) return nullptr;
            if (out_len) memcpy(h.kbuf, data_out, out_len);
            // The buffer's range and the request are registered before the push, because the
            // record may be taken and answered as soon as it is queued.
            m->xfer_ranges[reinterpret_cast<uintptr_t>(h.kbuf)] = len;
        }
        m->hosted_reqs[token] = h;
    }
    TLE_REQUEST &q = rec.user_tlereq;
    q.VID = vid;
    q.CDBLen = cdblen;
    q.uiDataLen = len;
    q.DataPtr = h.kbuf;
    q.isDataOut = out_len ? 1 : 0;
    q.uiBufSrc = KBV_TRANSPORT_FC;
    rec.kern_tlereq = token;
    rec.cmdlen = cdblen;
    // The copy is capped at the size of the record's command field.
    memcpy(rec.command, cdb, std::min<uint32_t>(cdblen, sizeof rec.command));
    bool tail = out_len && !kernel_data;
    if (kbv_q_push(m.get(), UP_HOSTED_BACKUP, &rec, sizeof rec, tail ? data_out : nullptr, tail ? out_len : 0, 0))
        return token;
    // The push failed, so the registration is undone; the range is dropped before its buffer is
    // freed, so that it never names freed memory.
    std::lock_guard<std::mutex> g(m->mu);
    auto it = m->hosted_reqs.find(token);
    if (it->second.kbuf) {
        m->xfer_ranges.erase(reinterpret_cast<uintptr_t>(it->second.kbuf));
        free(it->second.kbuf);
    }
    m->hosted_reqs.erase(it);
    return nullptr;
}

bool kbv_test_hosted_result(void *token, kbv_hosted_result *out) {
    auto m = mod();
    if (!m) return false;
    std::lock_guard<std::mutex> g(m->mu);
    auto it = m->hosted_reqs.find(token);
    // An unknown token and a command still running both answer false, and out is then left
    // untouched.
    if (it == m->hosted_reqs.end() || !it->second.completed) return false;
    *out = it->second.result;
    return true;
}
