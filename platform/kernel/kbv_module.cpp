// Module life, settings, tokens, threads and the two device nodes of the kernel module stand-in.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bv_clock.h"
#include "bv_sysroot.h"
#include "bvntrace.h"
#include "kbv_conf.h"
#include "kbv_internal.h"
#include "kbv_node.h"
#include "kbv_pathmap.h"
#include "kbv_qscsi.h"
#include "scsilayer.h"

namespace {

// Tokens made by kbv_token_new are numbers above this base and are not backed by memory.
// kbv_is_kernel_address can therefore tell them from process pointers with one comparison.
constexpr uintptr_t kKernelBase = 0xFFFF800000000000ULL;

// Guards g_mod and stays held while make_module runs, so two first opens cannot load two modules.
// It is not recursive: code reached from make_module must not call kbv_mod_acquire or
// kbv_mod_current.
std::mutex g_mod_mu;
std::shared_ptr<kbv_mod> g_mod;
std::mutex g_sio_mu;
kbv_siodatalist_ops g_sio;
bool g_sio_set = false;

// Accepts a whole decimal number within min and max and leaves *out alone otherwise. A leading
// minus is refused first because strtoull would wrap it to a huge value; "12x" fails because *end
// is then 'x'. errno is cleared beforehand, as strtoull sets it only on overflow.
bool parse_num(const std::string &v, uint64_t *out, uint64_t min, uint64_t max) {
    if (v.empty() || v[0] == '-') return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long x = strtoull(v.c_str(), &end, 10);
    if (errno || *end || x < min || x > max) return false;
    *out = x;
    return true;
}

// Unlinks entries left in the directory before this load. A directory that cannot be opened means
// there is nothing to do.
void empty_proc_dir() {
    std::string dir = bv_path("/proc/brevan");
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string p = dir + "/" + e->d_name;
        if (unlink(p.c_str()) == 0) tlog_msg(1, "kbv: removed stale proc entry %s", p.c_str());
    }
    closedir(d);
}

// Runs on its own thread and holds m->mu except while it waits or runs deadline callbacks. A pass
// queues an upcall for each expired timer, then runs the due deadlines, and sleeps only when none
// was due.
void timer_loop(kbv_mod *m) {
    init_tlog("kbv_timer");
    std::unique_lock<std::mutex> lk(m->mu);
    while (!m->stopping) {
        uint64_t now = bv_mono_us();
        for (auto &t : m->timers) {
            kbv_timer &kt = t.second;
            if (!kt.pending || kt.deadline_us > now) continue;
            // Cleared before the push so that one arming gives one expiry; the timer stays in the
            // map with the id of its queued request.
            kt.pending = false;
            S_EXPIRED_TIMEOUT body{kt.usr_timer};
            kt.queued_id = kbv_q_push(m, UP_TIMER, &body, sizeof body, nullptr, 0, kt.reserved);
            // The push has been given this value, so it is zeroed to keep a later expiry from
            // passing it again.
            kt.reserved = 0;
        }
        // Due callbacks are moved out and erased from the list first, because they run unlocked
        // and may add deadlines, which would invalidate the iterator.
        std::vector<std::function<void()>> due;
        for (auto it = m->deadlines.begin(); it != m->deadlines.end();) {
            if (it->at_us <= now) {
                due.push_back(std::move(it->fn));
                it = m->deadlines.erase(it);
            } else {
                ++it;
            }
        }
        if (!due.empty()) {
            lk.unlock();
            for (auto &fn : due) fn();
            lk.lock();
            // Time has passed and the mutex was free meanwhile, so stopping, the timers and the
            // deadlines are all looked at again before any sleep.
            continue;
        }
        m->idle_cv.notify_all();
        // The earliest pending time decides the sleep: a timer at 5000 and a deadline at 3000 give
        // 3000. UINT64_MAX means nothing is pending, and the thread then waits until it is
        // notified.
        uint64_t next = UINT64_MAX;
        for (auto &t : m->timers)
            if (t.second.pending) next = std::min(next, t.second.deadline_us);
        for (auto &d : m->deadlines) next = std::min(next, d.at_us);
        if (next == UINT64_MAX) m->timer_cv.wait(lk);
        else bv_cond_wait_until(m->timer_cv, lk, next);
    }
}

// A worker sleeps only when the queue is empty, and takes every task queued meanwhile before it sleeps
// again; a post wakes one sleeping worker, none when a worker is awake to see the task.
void worker_loop(kbv_mod *m, int n) {
    init_tlog_ex("kbv_wrk%d", n);
    std::unique_lock<std::mutex> lk(m->work_mu);
    for (;;) {
        // The test is repeated after a wake-up because the wake may be spurious or another worker
        // may have taken the task. Sleepers are counted under work_mu, which lets the posting
        // functions work out who is awake.
        while (m->work.empty() && !m->stopping) {
            ++m->work_sleepers;
            m->work_cv.wait(lk);
            --m->work_sleepers;
        }
        if (m->work.empty()) return;   // stopping and drained
        auto fn = std::move(m->work.front());
        m->work.pop_front();
        m->work_busy++;
        lk.unlock();
        fn();
        // The lock is back before fn is destroyed at the end of the pass, so the destructors of
        // what a task captures must not take work_mu.
        kbv_relock(lk);
        m->work_busy--;
    }
}

// One thread serves this queue, so posted tasks run one at a time in the order they were posted.
// It ends when stopping is set and the queue is empty.
void host_loop(kbv_mod *m) {
    init_tlog("kbv_host");
    std::unique_lock<std::mutex> lk(m->host_mu);
    for (;;) {
        m->host_cv.wait(lk, [m] { return m->stopping || !m->host_work.empty(); });
        if (m->host_work.empty()) return;
        auto fn = std::move(m->host_work.front());
        m->host_work.pop_front();
        // Set in the same hold of host_mu as the pop, so whoever holds that mutex sees a task
        // either queued or as busy, with no gap between.
        m->host_busy = true;
        lk.unlock();
        fn();
        lk.lock();
        m->host_busy = false;
    }
}

// Builds the module in order: SAN, settings, paths and tokens, queue limits, and the threads last,
// since they use what the earlier steps fill in. On failure it returns null with *err set, and the
// destructor clears up the half-built object; no thread has started by then.
std::shared_ptr<kbv_mod> make_module(int *err) {
    auto m = std::make_shared<kbv_mod>();
    std::string path = san_desc_path(), why;
    m->san_ref = san_process(err, &why);
    if (!m->san_ref) {
        tlog_msg(0, "kbv: %s: %s", *err == EINVAL ? "hardware description refused" : "cannot open the SAN",
                 why.c_str());
        return nullptr;
    }
    m->san = m->san_ref.get();
    const san_desc &desc = san_description(m->san);
    if (desc.units.empty() && access(path.c_str(), F_OK) != 0)
        tlog_msg(1, "kbv: no hardware description at %s, the SAN is empty", path.c_str());
    // Applied before anything is sized from the settings, such as the number of workers or the
    // queue limit. An empty range after a refusal means the name is unknown; otherwise it
    // describes the values allowed.
    for (auto &kv : desc.kernel) {
        std::string range;
        if (!kbv_setting_apply(&m->set, kv.first, kv.second, &range)) {
            // The module does not load: the operator is told which setting, beside the open's failure.
            std::string text = path + ": kernel setting " + kv.first + "=\"" + kv.second + "\" is not " +
                               (range.empty() ? "known" : range.c_str()) + "; not loaded";
            tlog_msg(TLOG_ERROR, "kbv: %s", text.c_str());
            fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
            *err = EINVAL;
            return nullptr;
        }
    }
    san_set_honour_sync(m->san, m->set.honour_write_through);
    {
        std::lock_guard<std::mutex> g(m->mu);
        for (size_t u = 0; u < desc.units.size(); ++u) {
            for (size_t p = 0; p < desc.units[u].paths.size(); ++p) {
                // The unit and path numbers index the SAN description, and kbv_pathmap_publish
                // uses them to find the path again.
                kbv_pathst ps{int(u), int(p), desc.units[u].has_guid, {}, kbv_token_new(m.get())};
                memcpy(ps.guid, desc.units[u].guid, 16);
                m->paths.push_back(ps);
            }
        }
        kbv_pathmap_publish(m.get());
        // Indexed as flushq[unit][path]: two units with 2 and 1 paths give two rows of 2 and 1
        // entries.
        m->flushq.resize(desc.units.size());
        for (size_t u = 0; u < desc.units.size(); ++u)
            for (size_t p = 0; p < desc.units[u].paths.size(); ++p)
                m->flushq[u].push_back(std::make_unique<kbv_flushq>());
        m->tok_io_func = kbv_token_new(m.get());
        m->tok_host_post = kbv_token_new(m.get());
        m->tok_reset_post = kbv_token_new(m.get());
        m->tok_orig_desc = kbv_token_new(m.get());
        m->tok_upbuf = kbv_token_new(m.get());
    }
    m->q.limit = m->set.queue_bytes;
    m->q.fetch_wake_ms = m->set.fetch_wake_ms;
    empty_proc_dir();
    {
        std::lock_guard<std::mutex> g(m->work_mu);
        // Set before the threads start. A worker that has not run yet counts as being between
        // tasks, which holds true because it looks at the queue before its first sleep.
        m->work_threads = m->set.workers;
    }
    for (int i = 0; i < m->set.workers; ++i) m->workers.emplace_back(worker_loop, m.get(), i);
    m->timer_thread = std::thread(timer_loop, m.get());
    m->host_thread = std::thread(host_loop, m.get());
    tlog_msg(1, "kbv: module loaded, %zu units, %zu paths", desc.units.size(), m->paths.size());
    return m;
}

// --- the two nodes ---------------------------------------------------------------------------------

struct NodeCtx {
    // Keeps the module alive while the node is open, and keeps its use count above the 1 that
    // kbv_mod_acquire needs before it replaces a shut module.
    std::shared_ptr<kbv_mod> m;
    // Belongs to this one open. The fetch gets its address, so a blocked fetch can see that its
    // own descriptor was closed.
    std::atomic<bool> closed{false};
    bool upcall;
};

// Open functions return 0 or a positive errno, which bv_open puts in errno; the ioctl functions
// return negative ones.
int ctl_open(void **ctx, const char *, int) {
    int err = 0;
    auto m = kbv_mod_acquire(&err);
    if (!m) return err;
    *ctx = new NodeCtx{m, {}, false};
    return 0;
}

// Admits one opener at a time: a second gets EBUSY until node_close clears the flag. The guard is
// declared after m, so on that return the mutex is released before the module reference is
// dropped.
int up_open(void **ctx, const char *, int) {
    int err = 0;
    auto m = kbv_mod_acquire(&err);
    if (!m) return err;
    std::lock_guard<std::mutex> g(m->q.mu);
    if (m->q.opened) return EBUSY;
    m->q.opened = true;
    *ctx = new NodeCtx{m, {}, true};
    return 0;
}

int ctl_ioctl(void *ctx, unsigned long req, void *arg) {
    return kbv_ctl_ioctl(static_cast<NodeCtx *>(ctx)->m.get(), req, arg);
}

int up_ioctl(void *ctx, unsigned long req, void *arg) {
    auto *c = static_cast<NodeCtx *>(ctx);
    kbv_mod *m = c->m.get();
    if (req == KBV_UPCALL_FETCH) return kbv_upcall_fetch(m, arg, &c->closed);
    if (req == KBV_UPCALL_ANSWER) return kbv_upcall_answer(m, arg);
    kbv_refuse(m, req, ENOTTY, "unknown upcall device request");
    return -ENOTTY;
}

// Runs while other calls may still be using ctx, so it only marks and wakes; node_release frees it
// later. Notifying under q.mu matters: a fetch that read closed as false while holding that mutex
// is already waiting when the notify comes.
void node_close(void *ctx) {
    auto *c = static_cast<NodeCtx *>(ctx);
    c->closed = true;
    if (c->upcall) {
        std::lock_guard<std::mutex> g(c->m->q.mu);
        c->m->q.opened = false;
        c->m->q.cv.notify_all();
    }
}

void node_release(void *ctx) { delete static_cast<NodeCtx *>(ctx); }

// The members left out are null, so find_node matches these two nodes by exact path, and bv_read
// and bv_write on them give EINVAL.
const kbv_node_ops kCtlNode = {KBV_CTL_DEVICE, ctl_open, ctl_ioctl, node_close, node_release};
const kbv_node_ops kUpcallNode = {KBV_UPCALL_DEVICE, up_open, up_ioctl, node_close, node_release};

}  // namespace

// Called once, from the first find_node. Pattern nodes are tried in the order they are registered,
// so the order here can decide which one serves a path. The SCSI layer's list ends with a null
// pointer.
void kbv_register_builtin_nodes() {
    kbv_node_register(&kCtlNode);
    kbv_node_register(&kUpcallNode);
    kbv_node_register(kbv_qscsi_node());
    kbv_node_register(kbv_conf_node());
    for (const kbv_node_ops *const *n = scsilayer_nodes(); *n; ++n) kbv_node_register(*n);
}

// Returns false and leaves s unchanged when a name or value is refused. range may be null; it is
// written only for a bad value, not for an unknown name. For example, workers=65 gives "a number
// from 1 to 64".
bool kbv_setting_apply(kbv_settings *s, const std::string &name, const std::string &v, std::string *range) {
    uint64_t x = 0;
    auto refuse = [&](uint64_t min, uint64_t max) {
        if (range) *range = "a number from " + std::to_string(min) + " to " + std::to_string(max);
        return false;
    };
    // The cast loses nothing while max fits the target type; the largest limit passed to these two
    // helpers is 86400000.
    auto u32 = [&](uint32_t *dst, uint64_t min, uint64_t max) {
        if (!parse_num(v, &x, min, max)) return refuse(min, max);
        *dst = uint32_t(x);
        return true;
    };
    auto i32 = [&](int *dst, uint64_t min, uint64_t max) {
        if (!parse_num(v, &x, min, max)) return refuse(min, max);
        *dst = int(x);
        return true;
    };
    if (name == "timer_tick_ms") return u32(&s->timer_tick_ms, 1, 3600000);
    if (name == "fetch_wake_ms") return u32(&s->fetch_wake_ms, 1, 3600000);
    if (name == "queue_bytes") {
        // Does not use the helpers because the upper limit of 2^40 does not fit in 32 bits.
        if (!parse_num(v, &x, 1 << 20, 1ULL << 40)) return refuse(1 << 20, 1ULL << 40);
        s->queue_bytes = x;
        return true;
    }
    if (name == "workers") return i32(&s->workers, 1, 64);
    if (name == "max_sectors") return u32(&s->max_sectors, 1, 65535);
    if (name == "max_vdev") return i32(&s->max_vdev, 1, 1 << 20);
    if (name == "sd_dev_max") return i32(&s->sd_dev_max, 1, 1 << 20);
    if (name == "path_error_timeout_ms") return u32(&s->path_error_timeout_ms, 1, 86400000);
    if (name == "host_answer_timeout_ms") return u32(&s->host_answer_timeout_ms, 1, 86400000);
    if (name == "host_frame_timeout_ms") return u32(&s->host_frame_timeout_ms, 1, 86400000);
    if (name == "compression_cards") return i32(&s->compression_cards, 0, 64);
    if (name == "dataout_tail") {
        if (v != "all" && v != "param-lists") {
            if (range) *range = "all or param-lists";
            return false;
        }
        s->dataout_tail_all = v == "all";
        return true;
    }
    if (name == "honour_write_through") {
        if (v == "true" || v == "yes" || v == "1") s->honour_write_through = true;
        else if (v == "false" || v == "no" || v == "0") s->honour_write_through = false;
        else {
            if (range) *range = "true or false";
            return false;
        }
        return true;
    }
    // Read by the tree writer and the node stand-ins (checked with the description).
    return name == "unloaded" || name == "qscsi_max_sectors" || name == "sg_version" || name == "queue_depth" ||
           name == "modules" || name == "release" || name == "char_major";
}

// Returns the loaded module or loads it on the first open; *err is written only on failure. A shut
// module that is still held elsewhere is returned as it is.
std::shared_ptr<kbv_mod> kbv_mod_acquire(int *err) {
    std::lock_guard<std::mutex> g(g_mod_mu);
    // A count of 1 means that g_mod is the only owner, and g_mod_mu keeps kbv_mod_current from
    // handing out another reference meanwhile.
    if (g_mod && g_mod->shut && g_mod.use_count() == 1) {
        // Shut down and nobody holds it any more: the next open loads the module afresh.
        kbv_mod_stop(g_mod.get());
        g_mod.reset();
    }
    if (g_mod) return g_mod;
    // The control node's file stands for the module being loaded, so without it the open fails as
    // for a missing device.
    if (access(bv_path(KBV_CTL_DEVICE).c_str(), F_OK) != 0) {
        *err = ENOENT;
        return nullptr;
    }
    // After a failed load g_mod stays null, and the next open tries again.
    g_mod = make_module(err);
    return g_mod;
}

// Does not load anything; null when no module is loaded.
std::shared_ptr<kbv_mod> kbv_mod_current() {
    std::lock_guard<std::mutex> g(g_mod_mu);
    return g_mod;
}

// Stops and joins the threads; queued tasks are dropped and running ones finish first. A second
// call returns at once, even if the first is still joining. It must not run on one of the module's
// own threads, which would then join itself.
void kbv_mod_stop(kbv_mod *m) {
    {
        std::lock_guard<std::mutex> g(m->mu);
        if (m->stopping) return;
        m->stopping = true;
        m->timer_cv.notify_all();
        m->idle_cv.notify_all();
    }
    {
        // Taken although stopping is already set: a worker that saw the flag clear under this
        // mutex is asleep by now and gets the notify.
        std::lock_guard<std::mutex> g(m->work_mu);
        m->work.clear();
        m->work_cv.notify_all();
    }
    for (auto &t : m->workers) t.join();
    m->workers.clear();
    if (m->timer_thread.joinable()) m->timer_thread.join();
    {
        // Cleared only after the workers and the timer thread are gone, so a host task that they
        // posted shortly before the stop is dropped too.
        std::lock_guard<std::mutex> g(m->host_mu);
        m->host_work.clear();
        m->host_cv.notify_all();
    }
    if (m->host_thread.joinable()) m->host_thread.join();
    {
        std::lock_guard<std::mutex> g(m->q.mu);
        m->q.shutdown_fetched = true;
        m->q.waiting.clear();
        m->q.cv.notify_all();
    }
}

// The threads are joined first, so the containers can be walked without locks. What they still
// hold belongs to the module and is freed here.
kbv_mod::~kbv_mod() {
    kbv_mod_stop(this);
    for (auto &c : host_cmds) {
        if (c.second->ini) c.second->ini->outstanding--;
        free(c.second->xfer);
        delete c.second;
    }
    for (auto &h : hosted_reqs) free(h.second.kbuf);
    for (auto &x : xfer_spare) free(x.second);
    for (void *p : lzo_mem) free(p);
    kbv_export_mem_release_all(this);
    for (auto &b : extra_bufs) {
        free(b.first);
        free(b.second);
    }
    for (auto &p : procs) unlink(bv_path("/proc/brevan/" + std::to_string(p.first)).c_str());
}

// Returns a distinct number, not a pointer to follow: with next_token at 0x80 the result is the
// base plus 0xC0. It takes no lock, so calls for one module must be serialised; make_module holds
// m->mu.
void *kbv_token_new(kbv_mod *m) {
    m->next_token += 0x40;
    return reinterpret_cast<void *>(kKernelBase + m->next_token);
}

// Writes one entry for each path, keyed by the text san_hctl gives for it. A failed save is only
// logged, and the module carries on. m->paths is read without a lock here, so the caller holds
// m->mu.
void kbv_pathmap_publish(kbv_mod *m) {
    std::vector<std::pair<std::string, kbv_pathmap_entry>> entries;
    const san_desc &d = san_description(m->san);
    for (auto &p : m->paths) {
        kbv_pathmap_entry e;
        e.serves = p.serves;
        memcpy(e.guid, p.guid, 16);
        entries.emplace_back(san_hctl(d.units[p.unit].paths[p.path]), e);
    }
    if (int rc = kbv_pathmap_save(entries))
        tlog_msg(0, "kbv: cannot write the path map %s: %s", kbv_pathmap_file().c_str(), strerror(-rc));
}

// err is a positive errno, and the caller still has to return the failure itself, as up_ioctl
// does.
void kbv_refuse(kbv_mod *m, unsigned long req, int err, const char *why) {
    // The caller traces the failure it sees, and knows whether it matters: the module's own line is
    // information, counted for the tests either way.
    tlog_msg(TLOG_INFO, "kbv: request 0x%08lX refused (%s): %s", req, strerror(err), why);
    std::lock_guard<std::mutex> g(m->refuse_mu);
    m->refusals[err]++;
}

// Once the module is stopping the task is dropped without a sign to the caller.
void kbv_work_post(kbv_mod *m, std::function<void()> fn) {
    bool wake;
    {
        kbv_guard g(m->work_mu);
        if (m->stopping) return;
        m->work.push_back(std::move(fn));
        // A worker between tasks takes it before it sleeps; wake one only when there are more tasks
        // than such workers, so commands run side by side and a stream costs no wake-up per task.
        int between = m->work_threads - m->work_sleepers - m->work_busy;
        // With 4 threads, 2 asleep and 1 busy, between is 1: the first queued task wakes nobody (1
        // > 1 is false), the second wakes a sleeper.
        wake = m->work_sleepers && m->work.size() > size_t(std::max(between, 0));
    }
    if (wake) m->work_cv.notify_one();   // after the lock: the worker does not wake only to wait for it
}

// Queues fn only if a worker is free for it; on false it was not queued and the caller must deal
// with the work. With 4 threads, 1 asleep and 2 busy, two are free, so one queued task leaves room
// and two do not.
bool kbv_work_post_if_free(kbv_mod *m, std::function<void()> fn) {
    {
        kbv_guard g(m->work_mu);
        if (m->stopping) return false;
        int between = std::max(m->work_threads - m->work_sleepers - m->work_busy, 0);
        // Free: a worker asleep or between tasks that no queued task has claimed yet.
        if (m->work_sleepers + between <= int(m->work.size())) return false;
        m->work.push_back(std::move(fn));
        if (m->work.size() <= size_t(between)) return true;   // a worker between tasks takes it
    }
    m->work_cv.notify_one();
    return true;
}

void kbv_host_post(kbv_mod *m, std::function<void()> fn) {
    std::lock_guard<std::mutex> g(m->host_mu);
    if (m->stopping) return;
    m->host_work.push_back(std::move(fn));
    m->host_cv.notify_one();
}

// Takes no lock: the caller must hold m->mu, under which timer_loop walks the list. The notify
// makes that thread recompute its sleep, as the new deadline may be the earliest.
void kbv_deadline_add(kbv_mod *m, uint64_t at_us, std::function<void()> fn) {
    m->deadlines.push_back(kbv_deadline{at_us, std::move(fn)});
    m->timer_cv.notify_all();
}

// True for tokens, even with no module loaded, and for addresses inside a range of xfer_ranges,
// which maps a start to a length.
bool kbv_is_kernel_address(const void *p) {
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    if (a >= kKernelBase) return true;
    auto m = kbv_mod_current();
    if (!m) return false;
    std::lock_guard<std::mutex> g(m->mu);
    // Finds the first range that starts beyond a; the one before it is the only candidate. A range
    // at 0x1000 of length 0x200 holds 0x11FF but not 0x1200.
    auto it = m->xfer_ranges.upper_bound(a);
    if (it == m->xfer_ranges.begin()) return false;
    --it;
    return a < it->first + it->second;
}

// The table is copied and offered only when all three functions are there; null or an incomplete
// table withdraws the one in use.
void kbv_install_siodatalist_ops(const kbv_siodatalist_ops *ops) {
    std::lock_guard<std::mutex> g(g_sio_mu);
    g_sio_set = ops && ops->init_pointer && ops->get_pointer && ops->advance_pointer;
    if (g_sio_set) g_sio = *ops;
}

const kbv_siodatalist_ops *kbv_sio_ops() {
    std::lock_guard<std::mutex> g(g_sio_mu);
    return g_sio_set ? &g_sio : nullptr;
}

// --- test surface that needs the module's life -----------------------------------------------------

void kbv_test_reset() {
    // The module is taken out of g_mod first and stopped without g_mod_mu, so a running task that
    // calls kbv_mod_current is not blocked while its thread is being joined.
    std::shared_ptr<kbv_mod> m;
    {
        std::lock_guard<std::mutex> g(g_mod_mu);
        m.swap(g_mod);
    }
    san_process_reset();   // the next module or node loads the hardware afresh
    if (!m) return;
    kbv_mod_stop(m.get());
    // Declared after m, so the mutex is released before m can drop the last reference and destroy
    // it.
    std::lock_guard<std::mutex> g(m->mu);
    m->shut = true;
}
