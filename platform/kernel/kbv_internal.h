// Private state of the I/O core kernel module stand-in, shared by its sources.
//
// Locks: the module lock `mu` guards segments, tokens, paths, holds, timers, /proc entries and the
// host side; the upcall queue has its own lock `q.mu`, taken after `mu` when both are needed, never
// before. Answer callbacks and completion callbacks run with no lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/uio.h>

#include "kbv_abi.h"
#include "kbv_host.h"
#include "kbv_test.h"
#include "tle_request.h"
#include "san.h"

struct kbv_settings {
    uint32_t timer_tick_ms = 500;
    uint32_t fetch_wake_ms = 1000;
    uint64_t queue_bytes = 256ULL << 20;
    int workers = 4;
    uint32_t max_sectors = 256;
    int max_vdev = 8192;
    int sd_dev_max = 256;
    bool dataout_tail_all = false;   // data-out behind the execute upcall: parameter lists only
    bool honour_write_through = true;
    uint32_t path_error_timeout_ms = 60000;
    uint32_t host_answer_timeout_ms = 30000;
    uint32_t host_frame_timeout_ms = 10000;
    int compression_cards = 0;
};
// Applies one setting by name; false for an unknown name or a bad value.
// range, when given, receives what a refused value should have been ("a number from 1 to 64").
bool kbv_setting_apply(kbv_settings *s, const std::string &name, const std::string &value,
                       std::string *range = nullptr);

// Takes a module lock, trying for a moment before it blocks: the locks are held for a few
// instructions, and a std::mutex that is busy otherwise puts its caller to sleep at once.
inline void kbv_lock(std::mutex &mx) {
    for (int i = 0; i < 256; ++i) {
        if (mx.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    mx.lock();
}
// The same for a unique_lock that was let go.
inline void kbv_relock(std::unique_lock<std::mutex> &lk) {
    std::mutex *mx = lk.release();
    kbv_lock(*mx);
    lk = std::unique_lock<std::mutex>(*mx, std::adopt_lock);
}
class kbv_guard {
  public:
    explicit kbv_guard(std::mutex &mx) : mx_(mx) { kbv_lock(mx_); }
    ~kbv_guard() { mx_.unlock(); }
    kbv_guard(const kbv_guard &) = delete;
    kbv_guard &operator=(const kbv_guard &) = delete;

  private:
    std::mutex &mx_;
};

// --- upcall queue ----------------------------------------------------------------------------------

using kbv_answer_fn = std::function<void(int32_t result)>;

// Record bytes are not zeroed on allocation: data areas are filled by the I/O itself, and the fixed
// parts and paddings are cleared explicitly (kbv_rec_clear_pads).
template <class T>
struct kbv_noinit_alloc : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = kbv_noinit_alloc<U>;
    };
    kbv_noinit_alloc() = default;
    template <class U>
    kbv_noinit_alloc(const kbv_noinit_alloc<U> &) {}
    template <class U>
    void construct(U *p) noexcept {
        ::new (static_cast<void *>(p)) U;
    }
    template <class U, class... A>
    void construct(U *p, A &&...a) {
        ::new (static_cast<void *>(p)) U(std::forward<A>(a)...);
    }
};
using kbv_bytes = std::vector<uint8_t, kbv_noinit_alloc<uint8_t>>;
struct kbv_mod;
// A buffer of n bytes for a record, reusing one of a fetched record when it can (contents undefined).
kbv_bytes kbv_q_buffer(kbv_mod *m, size_t n);
// Zeroes the padding behind a record's body and behind its extra bytes.
void kbv_rec_clear_pads(kbv_bytes &rec, size_t body_len, size_t extra_len);

struct kbv_uprec {
    uint64_t id;
    kbv_bytes bytes;   // whole record, padded to 8
};

struct kbv_upq {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<kbv_uprec> q;
    int sleepers = 0;   // fetchers waiting on cv: a record queued with none waiting wakes nobody
    uint64_t queued_bytes = 0;
    uint64_t reserved_bytes = 0;
    uint64_t limit = 0;
    uint64_t next_id = 1;
    uint32_t next_reqnum = 1;
    std::map<uint32_t, kbv_answer_fn> waiting;   // reqnum -> answer
    bool opened = false;
    bool shutdown_queued = false;
    bool shutdown_fetched = false;
    uint64_t fetched = 0;
    uint32_t fetch_wake_ms = 1000;
    // Buffers of fetched records, reused for new ones: records are made on the workers and freed on the
    // fetching thread, and handing heap memory across threads that way costs more than the copy.
    std::vector<kbv_bytes> spare;         // 16 KiB and more
    std::vector<kbv_bytes> spare_small;   // below
};

// --- segments, paths, jobs -------------------------------------------------------------------------

struct kbv_seg {
    void *token;
    uint8_t guid[16];
    int unit;   // the unit that served the GUID at registration (capacity checked there)
    uint32_t startblk, endblk, blksize;
    std::string name;
    std::atomic<int> cmdsout{0};
    uint64_t kbRead = 0, kbWritten = 0;
    uint32_t readCmd = 0, writeCmd = 0, otherCmd = 0, readError = 0, writeError = 0, otherError = 0;
};

struct kbv_pathst {
    int unit, path;
    bool serves;
    uint8_t guid[16];
    void *cookie;
};

// One command on the back end: a piece of segment I/O or a direct-device command.
struct kbv_job {
    bool direct = false;
    brevan_rdev_io_req rq{};    // segment I/O, copied at the request
    brevan_ddev_io_req dq{};    // direct I/O, copied at the request
    std::shared_ptr<kbv_seg> seg;
    uint64_t reserved = 0;      // queue room held for the completion
    uint32_t area_len = 0;      // segment reads and digests: bytes that come back in the record's data area
    std::atomic<bool> settled{false};   // path-error answer or its time-out, whichever comes first
    san_status fail{};          // the failure a path-error answer 1 (or no answer) completes with
    std::vector<iovec> iov;     // segment reads and writes: the server buffer's pieces, found at the request
    bool iov_bad = false;       // the buffer ran out while walking it
};
using kbv_job_ptr = std::shared_ptr<kbv_job>;

// A segment command whose data is on the unit and which completes after the next flush of its path
// (a write-through), or which is that flush (a sync).
struct kbv_flush_wait {
    kbv_job_ptr j;
    kbv_bytes rec;       // its completion record
    uint8_t cdb[16];     // the command a path error names
    uint32_t cdblen;
    uint64_t bytes;
};
// Group commit of one path: commands that arrive while a flush runs wait for a later one, which
// covers all that arrived before it began; two flushes at most run at once. A batch's flush also waits for the write-throughs that were
// writing when its first member arrived (the pieces of one request, written side by side), never for
// later ones, so one flush covers them and no stream of writes holds a batch back.
struct kbv_flushq {
    std::mutex mu;
    int running = 0;   // flushes under way
    std::vector<kbv_flush_wait> waiting;
    uint64_t flushes = 0;
    uint64_t epoch = 0;                 // a write-through counts in the epoch its write began in
    uint64_t batch_close = 0;           // the waiting batch waits for writes of earlier epochs
    std::map<uint64_t, int> writing;    // epoch -> write-throughs still writing
};

struct kbv_timer {
    void *token;
    void *usr_timer;
    bool pending = false;
    uint64_t deadline_us = 0;
    uint64_t queued_id = 0;   // unfetched expiry record, 0 when none
    uint64_t reserved = 0;
};

struct kbv_deadline {
    uint64_t at_us;
    std::function<void()> fn;
};

// --- host side -------------------------------------------------------------------------------------

struct kbv_host_cmd {
    void *token;              // kern_idres
    kbv_initiator *ini;       // null once the initiator is gone
    uint8_t *xfer;            // transfer buffer (heap, xfer_cap bytes)
    uint32_t xfer_cap;
    uint32_t len;
    bool datain;
    void *host_in;            // the host's data-in room
    uint32_t host_in_len;
    kbv_host_done_fn done;
    void *user;
    struct kbv_host_sync *sync;   // a synchronous caller's wait, answered on the completing thread
};

struct kbv_mod;

struct kbv_initiator {
    void *token;   // detach callback
    int transport;
    kbv_host_detach_fn on_detach;
    void *user;
    int handle = 0;
    int detaching = 0;   // the handle of a detach this initiator asked for and waits on
    bool detached_by_kernel = false;
    int outstanding = 0;
    std::weak_ptr<kbv_mod> mod;
};

// A hosted-backup request queued as upcall 12, until its completion request (30) arrives.
struct kbv_hosted {
    uint8_t *kbuf = nullptr;   // READ(6)/WRITE(6): the data buffer that stays in kernel memory
    uint32_t len = 0;          // the request's data length
    bool datain = false;
    bool completed = false;
    kbv_hosted_result result;
};

struct kbv_reset {
    void *token;   // user_param of upcall 11
    kbv_host_reset_fn done;
    void *user;
    std::atomic<bool> settled{false};
};

// --- the module ------------------------------------------------------------------------------------

// One export job's work memory (request 20), all four pieces registered as kernel memory.
struct kbv_export_mem {
    uint32_t job;
    void *buff, *uncomp, *lzo, *params;
    uint64_t got = 0;  // bytes of the current compressed read completed so far
};

struct kbv_mod {
    std::mutex mu;
    kbv_settings set;
    std::shared_ptr<san_t> san_ref;   // the process's SAN (san_process), shared with the node stand-ins
    san_t *san = nullptr;
    std::atomic<bool> shut{false};  // read by open without the module lock
    std::atomic<bool> stopping{false};

    std::map<void *, std::shared_ptr<kbv_seg>> segs;
    std::vector<kbv_pathst> paths;
    std::map<std::string, std::deque<kbv_job_ptr>> held;   // GUID -> held jobs, in order
    bool alias_check = false;
    int failover_state = 0;
    std::map<int, void *> procs;   // vdev -> entry token
    std::map<void *, kbv_timer> timers;
    std::set<void *> lzo_mem;
    std::map<void *, void *> extra_bufs;   // list -> buffer
    std::map<void *, kbv_export_mem> export_mem;   // export job memory by its Buff
    std::map<uint32_t, std::pair<int, int>> hosted;   // VID -> id, LUN
    std::map<unsigned long, uint64_t> requests;        // every request seen, by number
    std::mutex refuse_mu;
    std::map<int, int> refusals;                        // errno -> count, under refuse_mu
    uint8_t last_key[16] = {};
    uint32_t last_key_len = 0;
    uint64_t next_token = 0;

    // host side
    std::map<void *, kbv_initiator *> initiators;
    std::map<void *, kbv_host_cmd *> host_cmds;
    std::map<uintptr_t, uint32_t> xfer_ranges;   // outstanding transfer buffers: start -> length
    std::multimap<uint32_t, uint8_t *> xfer_spare;   // transfer buffers kept for reuse: capacity -> buffer
    uint64_t xfer_spare_bytes = 0;
    std::map<void *, std::shared_ptr<kbv_reset>> resets;
    std::map<void *, kbv_hosted> hosted_reqs;   // kern_tlereq token -> hosted-backup request
    void *tok_io_func = nullptr, *tok_host_post = nullptr, *tok_reset_post = nullptr, *tok_orig_desc = nullptr,
         *tok_upbuf = nullptr;

    // counters
    std::atomic<int> direct_out{0};
    std::atomic<int> segment_out{0};
    std::atomic<int> parked{0};   // commands waiting for a path-error answer
    std::atomic<int> handed_over{0};   // buffers handed over whose return the module sees
    std::atomic<int> given_away{0};    // heap buffers handed over for the server to free itself

    kbv_upq q;
    std::vector<std::vector<std::unique_ptr<kbv_flushq>>> flushq;   // [unit][path], fixed at load

    // threads: workers for back-end commands, one timer thread, one host-completion thread
    std::mutex work_mu;
    std::condition_variable work_cv;
    std::deque<std::function<void()>> work;
    int work_busy = 0;   // workers running a task (under work_mu)
    int work_sleepers = 0;   // workers waiting on work_cv (under work_mu)
    int work_threads = 0;    // workers started (under work_mu)
    std::vector<std::thread> workers;
    std::condition_variable timer_cv;   // under mu
    std::condition_variable idle_cv;    // under mu: the timer thread finished a pass
    std::vector<kbv_deadline> deadlines;
    std::thread timer_thread;
    std::mutex host_mu;
    std::condition_variable host_cv;
    std::recursive_mutex host_cb_mu;   // held while an initiator's callback runs; kbv_host_free waits for it
    std::deque<std::function<void()>> host_work;
    bool host_busy = false;   // under host_mu
    std::thread host_thread;

    ~kbv_mod();
};

// The module of this process, made at the first open (or the first host-side call) when the control
// node exists; null with *err set otherwise.
std::shared_ptr<kbv_mod> kbv_mod_acquire(int *err);
std::shared_ptr<kbv_mod> kbv_mod_current();
void kbv_mod_stop(kbv_mod *m);   // ends every thread; outstanding work is dropped

void *kbv_token_new(kbv_mod *m);   // under m->mu
void kbv_pathmap_publish(kbv_mod *m);   // under m->mu: writes the path table to the path map store
void kbv_refuse(kbv_mod *m, unsigned long req, int err, const char *why);   // traces and counts

// Upcall queue (kbv_upcall.cpp). Reservations hold room for a later record so it is never dropped.
bool kbv_q_reserve(kbv_mod *m, uint64_t bytes);
void kbv_q_unreserve(kbv_mod *m, uint64_t bytes);
// Queues a record of the given type and body (plus extra bytes behind the body); the header is filled
// here. Uses `reserved` bytes of an earlier reservation first. With an answer function the record waits
// for an answer and its reqnum is returned through *reqnum. Answers the record id, 0 when refused.
uint64_t kbv_q_push(kbv_mod *m, uint32_t type, const void *body, size_t body_len, const void *extra,
                    size_t extra_len, uint64_t reserved, kbv_answer_fn answer = nullptr, uint32_t *reqnum = nullptr,
                    bool force = false);
size_t kbv_q_size(size_t body_len, size_t extra_len);
// Queues a record built in place (kbv_q_size bytes; header filled here).
uint64_t kbv_q_push_built(kbv_mod *m, uint32_t type, kbv_bytes &&rec, uint64_t reserved,
                          kbv_answer_fn answer = nullptr, uint32_t *reqnum = nullptr, bool force = false);
// Hands a segment completion to the installed sink; false (nothing done) without one, when the
// upcall device is closed or after shutdown. Releases the record's reservation when it hands it over.
bool kbv_q_hand_over(kbv_mod *m, uint32_t type, kbv_bytes &rec, uint64_t reserved);
bool kbv_q_withdraw(kbv_mod *m, uint64_t id);
void kbv_q_drop_answer(kbv_mod *m, uint32_t reqnum);
int kbv_upcall_fetch(kbv_mod *m, void *arg, const std::atomic<bool> *closed);
int kbv_upcall_answer(kbv_mod *m, void *arg);

// Control device (kbv_ctl.cpp) and its parts.
int kbv_ctl_ioctl(kbv_mod *m, unsigned long req, void *arg);
int kbv_rdev_io(kbv_mod *m, brevan_rdev_io_req *r);          // kbv_io.cpp
int kbv_ddev_io(kbv_mod *m, brevan_ddev_io_req *r);
int kbv_exec_scsi(kbv_mod *m, ioctl_exec_scsi *x, unsigned long size);
void kbv_release_held(kbv_mod *m, const uint8_t *guid);     // under m->mu
void kbv_job_run(kbv_mod *m, kbv_job_ptr job);               // on a worker
const kbv_pathst *kbv_path_for(kbv_mod *m, const uint8_t *guid);   // under m->mu; first serving path
int kbv_lzo_alloc(kbv_mod *m, S_ALLOCATE_LZO_WORK_MEM_CMD *r);
// kbv_export.cpp: requests 20 and 21, their release at reset, and the expansion of an export job's
// compressed read: the room its completion needs beyond the sense, and the decompression record
// written at out (offset off of the data area) with the data header's fields; answers its length.
int kbv_export_mem_create(kbv_mod *m, S_EXPORT_JOB_MEM_CMD *r);
int kbv_export_mem_free(kbv_mod *m, S_EXPORT_JOB_MEM_CMD *r);
void kbv_export_mem_release_all(kbv_mod *m);
uint32_t kbv_export_room(const brevan_rdev_io_req &rq);
uint32_t kbv_export_expand(kbv_mod *m, const brevan_rdev_io_req &rq, uint64_t read_bytes, uint8_t *out,
                           S_RDEV_IO_CB_DATAHDR *dh, uint32_t off);
// A failure set by kbv_test_fail_next for the request: its -errno (one taken), else 0.
int kbv_take_injected_failure(unsigned long req);
int kbv_type0_live();
// The pieces of a server buffer (types 1, 2, 3) from its offset, len bytes; false when it runs out.
bool kbv_buffer_iov(const brevan_bufferdesc &bd, uint32_t len, std::vector<iovec> *out);   // type-0 read buffers the server still holds
int kbv_compress(kbv_mod *m, S_COMPRESS_TAPE *c);            // kbv_lzo.cpp
int kbv_decompress(kbv_mod *m, S_DECOMPRESS_TAPE *d);
int kbv_extra_buf_create(kbv_mod *m, S_CREATE_EXTRA_COMPR_READ_BUFFER *r);
int kbv_extra_buf_delete(kbv_mod *m, S_DELETE_EXTRA_COMPR_READ_BUFFER *r);
int kbv_post_it(kbv_mod *m, brevan_post_it_req *r);          // kbv_host.cpp
int kbv_reset_done(kbv_mod *m, brevan_vdev_reset_done_req *r);
int kbv_detach_callback(kbv_mod *m, brevan_detach_callback_req *r);
int kbv_hosted_complete(kbv_mod *m, HOST_BACKUP_UPCALL_STRUCT *r);
void kbv_host_fail_all(kbv_mod *m);                          // under m->mu

// Threads (kbv_module.cpp).
void kbv_work_post(kbv_mod *m, std::function<void()> fn);
// Posts fn only when a worker is free to take it at once; false (fn not taken) when all are busy.
bool kbv_work_post_if_free(kbv_mod *m, std::function<void()> fn);
void kbv_host_post(kbv_mod *m, std::function<void()> fn);
void kbv_deadline_add(kbv_mod *m, uint64_t at_us, std::function<void()> fn);   // under m->mu

// The installed cursor calls over SIODATALIST (null when none).
const kbv_siodatalist_ops *kbv_sio_ops();
