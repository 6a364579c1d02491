// The upcall queue: records queued by the module, fetched in batches by the server, answered by
// reqnum. Memory is bounded; completions reserve their room when their request is accepted.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <shared_mutex>

#include "bv_clock.h"
#include "bvntrace.h"
#include "kbv_internal.h"

size_t kbv_q_size(size_t body_len, size_t extra_len) {
    return kbv_up_align(sizeof(vtl_upcall_args) + body_len) + kbv_up_align(extra_len);
}

namespace {
constexpr size_t kSpareMin = 16 * 1024;  // the large list's smallest buffer
constexpr size_t kSpareMax = 64;         // large buffers kept
constexpr size_t kSmallRoom = 512;       // small buffers are made this large, so any fits any record
constexpr size_t kSmallMax = 1024;       // small buffers kept
}  // namespace

// A small record buffer kept by each thread that queues records, refilled while it holds the queue
// lock anyway: most records are small, and this spares them a lock of their own.
thread_local kbv_bytes t_small;

kbv_bytes kbv_q_buffer(kbv_mod *m, size_t n) {
    kbv_bytes b;
    if (n <= kSmallRoom && t_small.capacity() >= kSmallRoom) {
        b = std::move(t_small);
        b.resize(n);
        return b;
    }
    {
        kbv_guard g(m->q.mu);
        if (n <= kSmallRoom) {
            if (!m->q.spare_small.empty()) {
                b = std::move(m->q.spare_small.back());
                m->q.spare_small.pop_back();
            }
        } else if (n >= kSpareMin) {
            for (auto it = m->q.spare.begin(); it != m->q.spare.end(); ++it) {
                if (it->capacity() >= n) {
                    b = std::move(*it);
                    m->q.spare.erase(it);
                    break;
                }
            }
        }
    }
    if (n <= kSmallRoom && b.capacity() < kSmallRoom) b.reserve(kSmallRoom);
    b.resize(n);
    return b;
}

void kbv_rec_clear_pads(kbv_bytes &rec, size_t body_len, size_t extra_len) {
    size_t fixed = sizeof(vtl_upcall_args) + body_len, area = kbv_up_align(fixed);
    memset(rec.data() + fixed, 0, area - fixed);
    memset(rec.data() + area + extra_len, 0, rec.size() - area - extra_len);
}

bool kbv_q_reserve(kbv_mod *m, uint64_t bytes) {
    kbv_guard g(m->q.mu);
    if (m->q.shutdown_queued || m->q.queued_bytes + m->q.reserved_bytes + bytes > m->q.limit) return false;
    m->q.reserved_bytes += bytes;
    return true;
}

void kbv_q_unreserve(kbv_mod *m, uint64_t bytes) {
    std::lock_guard<std::mutex> g(m->q.mu);
    m->q.reserved_bytes -= std::min(bytes, m->q.reserved_bytes);
}

uint64_t kbv_q_push(kbv_mod *m, uint32_t type, const void *body, size_t body_len, const void *extra,
                    size_t extra_len, uint64_t reserved, kbv_answer_fn answer, uint32_t *reqnum, bool force) {
    kbv_bytes rec = kbv_q_buffer(m, kbv_q_size(body_len, extra_len));
    memset(rec.data(), 0, rec.size());
    if (body_len) memcpy(rec.data() + sizeof(vtl_upcall_args), body, body_len);
    if (extra_len && extra)
        memcpy(rec.data() + kbv_up_align(sizeof(vtl_upcall_args) + body_len), extra, extra_len);
    return kbv_q_push_built(m, type, std::move(rec), reserved, std::move(answer), reqnum, force);
}

uint64_t kbv_q_push_built(kbv_mod *m, uint32_t type, kbv_bytes &&bytes, uint64_t reserved,
                          kbv_answer_fn answer, uint32_t *reqnum, bool force) {
    size_t size = bytes.size();
    kbv_upq &q = m->q;
    bool wake = false;
    uint64_t id = 0;
    {
        kbv_guard g(q.mu);
        if (t_small.capacity() < kSmallRoom && !q.spare_small.empty()) {
            t_small = std::move(q.spare_small.back());
            q.spare_small.pop_back();
        }
        q.reserved_bytes -= std::min(reserved, q.reserved_bytes);
        if (q.shutdown_queued && !force) return 0;  // after shutdown nothing more reaches the server
        if (!force && q.queued_bytes + q.reserved_bytes + size > q.limit) return 0;
        if (size > UINT32_MAX || size < sizeof(vtl_upcall_args) || size % 8) return 0;
        uint32_t n;
        do {
            n = q.next_reqnum++;
        } while (n == 0 || q.waiting.count(n));
        kbv_uprec rec{q.next_id++, std::move(bytes)};
        vtl_upcall_args h{uint32_t(size), type, n, 0, m->tok_upbuf};
        memcpy(rec.bytes.data(), &h, sizeof h);
        if (answer) q.waiting[n] = std::move(answer);
        if (reqnum) *reqnum = n;
        if (type == UP_SHUTDOWN) q.shutdown_queued = true;
        q.queued_bytes += size;
        id = rec.id;
        q.q.push_back(std::move(rec));
        wake = q.sleepers > 0;
    }
    // Woken after the lock is let go, so the fetcher does not wake only to wait for it. One fetcher
    // at a time: the device opens once.
    if (wake) q.cv.notify_one();
    return id;
}

namespace {
std::shared_mutex g_sink_mu;   // shared while a sink runs; held alone to change it
kbv_completion_sink g_sink = nullptr;
}  // namespace

void kbv_install_completion_sink(kbv_completion_sink sink) {
    std::unique_lock<std::shared_mutex> g(g_sink_mu);
    g_sink = sink;
}

bool kbv_q_hand_over(kbv_mod *m, uint32_t type, kbv_bytes &rec, uint64_t reserved) {
    std::shared_lock<std::shared_mutex> sl(g_sink_mu);
    if (!g_sink) return false;
    size_t size = rec.size();
    if (size > UINT32_MAX || size < sizeof(vtl_upcall_args) || size % 8) return false;
    {
        kbv_guard g(m->q.mu);
        if (m->q.shutdown_queued || !m->q.opened) return false;
        m->q.reserved_bytes -= std::min(reserved, m->q.reserved_bytes);
    }
    vtl_upcall_args h{uint32_t(size), type, 0, 1, m->tok_upbuf};
    memcpy(rec.data(), &h, sizeof h);
    g_sink(reinterpret_cast<vtl_upcall_args *>(rec.data()), uint32_t(size));
    return true;
}

bool kbv_q_withdraw(kbv_mod *m, uint64_t id) {
    std::lock_guard<std::mutex> g(m->q.mu);
    for (auto it = m->q.q.begin(); it != m->q.q.end(); ++it) {
        if (it->id != id) continue;
        vtl_upcall_args h;
        memcpy(&h, it->bytes.data(), sizeof h);
        m->q.waiting.erase(h.reqnum);
        m->q.queued_bytes -= it->bytes.size();
        m->q.q.erase(it);
        return true;
    }
    return false;
}

void kbv_q_drop_answer(kbv_mod *m, uint32_t reqnum) {
    std::lock_guard<std::mutex> g(m->q.mu);
    m->q.waiting.erase(reqnum);
}

// Buffers of the records the calling thread fetched last.
thread_local std::vector<kbv_bytes> t_fetched;

int kbv_upcall_fetch(kbv_mod *m, void *arg, const std::atomic<bool> *closed) {
    if (!arg) return -EINVAL;
    uint32_t room;
    memcpy(&room, arg, sizeof room);
    kbv_upq &q = m->q;
    kbv_lock(q.mu);
    std::unique_lock<std::mutex> lk(q.mu, std::adopt_lock);
    // Buffers of the previous batch go back to the spare lists in this hold of the lock.
    for (auto &b : t_fetched) {
        size_t cap = b.capacity();
        if (cap >= kSpareMin && q.spare.size() < kSpareMax)
            q.spare.push_back(std::move(b));
        else if (cap == kSmallRoom && q.spare_small.size() < kSmallMax)
            q.spare_small.push_back(std::move(b));
    }
    t_fetched.clear();
    uint64_t deadline = bv_mono_us() + uint64_t(q.fetch_wake_ms) * 1000;
    for (;;) {
        if (q.shutdown_fetched) return -ESHUTDOWN;
        if (closed && *closed) return -EBADF;
        if (!q.q.empty()) break;
        ++q.sleepers;
        bool woken = bv_cond_wait_until(q.cv, lk, deadline);
        --q.sleepers;
        if (!woken && q.q.empty()) return -EAGAIN;
    }
    uint32_t first = uint32_t(q.q.front().bytes.size());
    if (first > room) {
        memcpy(arg, &first, sizeof first);
        return -EOVERFLOW;
    }
    // Take the batch under the lock, copy it out after: workers queueing completions do not wait for
    // the copy.
    std::vector<kbv_uprec> batch;
    uint32_t used = 0;
    while (!q.q.empty()) {
        kbv_uprec &r = q.q.front();
        vtl_upcall_args h;
        memcpy(&h, r.bytes.data(), sizeof h);
        if (h.type == UP_SHUTDOWN && !batch.empty()) break;  // shutdown comes alone
        if (used + r.bytes.size() > room) break;
        used += uint32_t(r.bytes.size());
        q.queued_bytes -= r.bytes.size();
        ++q.fetched;
        batch.push_back(std::move(r));
        q.q.pop_front();
        if (h.type == UP_SHUTDOWN) {
            q.shutdown_fetched = true;
            break;
        }
    }
    lk.unlock();
    uint8_t *out = static_cast<uint8_t *>(arg);
    size_t off = 0;
    for (auto &r : batch) {
        memcpy(out + off, r.bytes.data(), r.bytes.size());
        off += r.bytes.size();
    }
    vtl_upcall_args h0;
    memcpy(&h0, out, sizeof h0);
    h0.num_reqs = uint32_t(batch.size());
    memcpy(out, &h0, sizeof h0);
    // Kept for the next fetch, which puts them back under the lock it takes anyway.
    for (auto &r : batch) t_fetched.push_back(std::move(r.bytes));
    return 0;
}

int kbv_upcall_answer(kbv_mod *m, void *arg) {
    if (!arg) return -EINVAL;
    vtl_upcall_res r;
    memcpy(&r, arg, sizeof r);
    if (r.size != sizeof r) {
        kbv_refuse(m, KBV_UPCALL_ANSWER, EINVAL, "answer size is not 12");
        return -EINVAL;
    }
    kbv_answer_fn fn;
    {
        std::lock_guard<std::mutex> g(m->q.mu);
        auto it = m->q.waiting.find(r.reqnum);
        if (it == m->q.waiting.end()) {
            tlog_msg(1, "kbv: answer for reqnum %u that waits for none", r.reqnum);
            return -ENOENT;
        }
        fn = std::move(it->second);
        m->q.waiting.erase(it);
    }
    fn(r.result);
    return 0;
}
