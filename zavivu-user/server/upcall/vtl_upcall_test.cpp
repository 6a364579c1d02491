// The upcall thread against the kernel stand-in (and against a scripted device where the stand-in
// cannot be made to misbehave), and the control-device requests it completes.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "brevan_ioctl.h"
#include "bvntrace.h"
#include "bvtest_util.h"
#include "evtmgr.h"
#include "kbv_fixture.h"
#include "kbv_host.h"
#include "memmgr.h"
#include "qlnlog.h"
#include "siodatalist.h"
#include "tle_request.h"
#include "tle_runtime.h"
#include "vtl_upcall.h"

namespace {

std::string trace() {
    // The trace file is read afresh on each call, so a check sees what was logged up to that
    // moment, and a test that needs a line must first wait for the work that logs it.
    return bvtest_read_file(tlog_path());
}
bool traced(const std::string &text) {
    return trace().find(text) != std::string::npos;
}
// The thread field of the first trace line holding text ("" when none).
std::string thread_of(const std::string &text) {
    // The name is what stands between the first '[' of the line and the next ']'. A line without
    // such a pair gives "", the same result as no matching line.
    std::istringstream in(trace());
    for (std::string line; std::getline(in, line);) {
        if (line.find(text) == std::string::npos) continue;
        size_t a = line.find('['), b = line.find(']', a);
        return a == std::string::npos || b == std::string::npos ? "" : line.substr(a + 1, b - a - 1);
    }
    return "";
}

// Timers whose function records its data and thread.
std::mutex g_mu;
// Filled on the upcall thread and read by the test, so it is reached under g_mu. The order of the
// entries is the order in which the timers ran, which is how the batch tests check the order of
// records.
std::vector<unsigned long> g_ran;
std::vector<std::string> g_threads;
void record_timer(unsigned long data) {
    // Logged before the data is recorded: a test that has seen its number through ran() can then
    // look up the trace line with thread_of().
    tlog_msg(0, "kernel timer %lu ran", data);
    std::lock_guard<std::mutex> g(g_mu);
    g_ran.push_back(data);
    g_threads.push_back(tlog_thread_name());
}
// Returns a copy, so callers can compare it without holding g_mu. The mutex is not recursive: a
// test that holds it must not call this, nor sync() or ran_timer(), which poll it.
std::vector<unsigned long> ran() {
    std::lock_guard<std::mutex> g(g_mu);
    return g_ran;
}

// The record queued for a timer carries only its address, so the caller must keep the returned
// object in place until the timer has run or been deleted.
timer_list make_timer(unsigned long data) {
    timer_list t{};
    t.data = data;
    t.function = record_timer;
    return t;
}

// The server side running against the stand-in: the control device, the event thread and the upcall
// thread.
class UpcallFixture : public KbvFixture {
  protected:
    // last_upcall_req counts for the whole process and is not reset between tests. Tests therefore
    // compare its growth since this snapshot, taken just before the upcall thread starts.
    unsigned int base_count = 0;
    bool server_up = false;

    void SetUp() override {
        KbvFixture::SetUp();
        ASSERT_EQ(0, qln_memmgr_init());
        SIODATALIST_startup();
        std::lock_guard<std::mutex> g(g_mu);
        g_ran.clear();
        g_threads.clear();
    }
    void TearDown() override {
        // The server goes first: its threads still use the control and upcall devices, the segment
        // lists and the entry table that the lines below take down.
        stop_server();
        KbvFixture::TearDown();
        SIODATALIST_shutdown();
        qln_memmgr_deinit();
        // Entries, device calls and dispatcher are process-wide. They are reset here so that the
        // next test does not run with this one's handlers.
        vtl_upcall_clear_entries();
        vtl_upcall_set_dev_ops(nullptr);
        std::lock_guard<std::mutex> g(tle_lock);
        tle_dispatcher = nullptr;
    }
    // The module loaded, with no descriptor of the test's own.
    void load() {
        start();
        // start() leaves the fixture with its own descriptors of both devices. They are closed so
        // that the server's threads are the ones to use the devices, and set to -1 to mark them as
        // gone.
        bv_close(up);
        bv_close(ctl);
        up = ctl = -1;
    }
    void start_server() {
        // The control device and the event thread come up before the upcall thread, because
        // records fetched by that thread may at once need an event thread to post to.
        ASSERT_EQ(0, brevan_ctl_open());
        ASSERT_EQ(0, qln_startup_evtmgr());
        base_count = last_upcall_req.load();
        ASSERT_EQ(0, init_vtl_upcallcall());
        server_up = true;
    }
    void stop_server() {
        // Makes a second call harmless: a test may stop the server itself, and TearDown calls this
        // again.
        if (!server_up) return;
        server_up = false;
        int st;
        // The flag must be set before the device is closed. Closing makes the pending fetch fail,
        // and only with the flag set does a failed fetch end the thread; otherwise it is logged
        // and tried again.
        vtl_upcall_shutdown(nullptr);
        upcall_shutdown(nullptr);
        // The event thread is stopped only after the upcall thread has ended, since the upcall
        // thread posts segment completions to it.
        EXPECT_TRUE(vtl_upcall_wait_end(10000, &st));
        qln_shutdown_evtmgr();
        brevan_ctl_close();
    }
    bool ran_timer(unsigned long data) {
        return bvtest_eventually(
            [&] {
                // Works on a copy taken under the lock. Other timers may have run before or after,
                // so the number is searched for anywhere in the list.
                auto v = ran();
                return std::find(v.begin(), v.end(), data) != v.end();
            },
            10000, 1);
    }
    // Records are handled in order: once a marker timer queued now has run, every earlier record has
    // been handled.
    std::deque<timer_list> markers;
    // Returns false when the marker does not run in time. It shows that earlier records were
    // handled on the upcall thread, not that work they posted to the event thread is finished.
    bool sync() {
        // Markers are numbered from 1000 up, clear of the small numbers the tests give their own
        // timers. The second sync() of a test waits for 1001, so the first marker cannot satisfy
        // it.
        unsigned long data = 1000 + markers.size();
        // The deque matters: push_back leaves the earlier elements where they are, so the address
        // already queued for a marker stays valid. A vector could move them.
        markers.push_back(make_timer(data));
        queue_timer(&markers.back());
        return ran_timer(data);
    }
    uint32_t queue(uint32_t type, const void *body, size_t len, bool answer = false) {
        // The request number is the key under which kbv_test_answer later finds the answer of a
        // record queued with answer set; 0 means that nothing was queued.
        uint32_t reqnum = kbv_test_queue_raw(type, body, len, answer);
        EXPECT_NE(0u, reqnum);
        return reqnum;
    }
    void queue_timer(timer_list *t, size_t pad = 0) {
        // The body is the timer's address followed by pad zero bytes. The padding has no meaning
        // to the handler and only makes the record as large as a test wants it.
        std::vector<uint8_t> body(sizeof(S_EXPIRED_TIMEOUT) + pad);
        S_EXPIRED_TIMEOUT e{t};
        memcpy(body.data(), &e, sizeof e);
        queue(UP_TIMER, body.data(), body.size());
    }
};

// ---------------------------------------------------------------------------------------------------
// A scripted upcall device: each fetch takes the next step; with none left it blocks until closed.

struct FetchStep {
    int err;                     // 0: deliver bytes
    uint32_t needed;             // for EOVERFLOW
    std::vector<uint8_t> bytes;  // the batch
};

// Shared by the test and the upcall thread, with mu guarding every member. The test feeds steps,
// the thread takes one per fetch, and rooms keeps a history of the fetches that were begun.
struct FakeDevice {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<FetchStep> steps;
    std::vector<uint32_t> rooms;  // room offered by each fetch
    std::vector<vtl_upcall_res> answers;
    bool closed = false;
};
// The device calls are plain function pointers without a context argument, so they find the test's
// device here. It must be set before the upcall thread starts and stay set until the thread has
// ended.
FakeDevice *g_fake;

int fake_open(const char *, int) {
    return 1000;
}
int fake_close(int) {
    std::lock_guard<std::mutex> g(g_fake->mu);
    // Closing also wakes a fetch that is blocked for lack of steps, which then fails with EBADF.
    // Without the wake-up the thread would never notice a shutdown.
    g_fake->closed = true;
    g_fake->cv.notify_all();
    return 0;
}
int fake_ioctl(int fd, unsigned long req, void *arg) {
    FakeDevice &f = *g_fake;
    std::unique_lock<std::mutex> lk(f.mu);
    // 1000 is the descriptor that fake_open hands out. Any other one, or a call after the close,
    // fails as it would on a real closed descriptor.
    if (fd != 1000 || f.closed) {
        errno = EBADF;
        return -1;
    }
    if (req == KBV_UPCALL_ANSWER) {
        f.answers.push_back(*static_cast<vtl_upcall_res *>(arg));
        return 0;
    }
    // The first four bytes of the buffer work both ways: the caller puts the room it offers there,
    // and an EOVERFLOW puts back the room it needs.
    uint32_t room;
    memcpy(&room, arg, 4);
    // Noted before the wait, so a fetch counts as soon as it has begun. drained() relies on this.
    f.rooms.push_back(room);
    // The wait gives up the lock, which lets feed() add a step and fake_close() set closed while
    // the thread is blocked here.
    f.cv.wait(lk, [&] { return f.closed || !f.steps.empty(); });
    if (f.closed) {
        errno = EBADF;
        return -1;
    }
    FetchStep s = f.steps.front();
    f.steps.pop_front();
    f.cv.notify_all();
    if (s.err) {
        if (s.err == EOVERFLOW) memcpy(arg, &s.needed, 4);
        errno = s.err;
        return -1;
    }
    memcpy(arg, s.bytes.data(), s.bytes.size());
    // Clears one header's worth behind the batch, so that a walk going past the last record meets
    // a record of size 0 and not the remains of an earlier, longer batch.
    memset(static_cast<uint8_t *>(arg) + s.bytes.size(), 0, sizeof(vtl_upcall_args));
    return 0;
}
const vtl_upcall_dev_ops kFakeOps = {fake_open, fake_ioctl, fake_close};

// A batch built record by record (size, type, body); num_reqs of the first as given.
struct Batch {
    std::vector<uint8_t> b;
    // size 0: the body's padded size. A size beyond 4 KiB is only claimed: header and body are stored.
    void add(uint32_t type, const void *body, size_t len, uint32_t size = 0) {
        // Where this record starts. The record's request number is made from it as at + 1, which
        // is never 0 and differs between the records of a batch.
        size_t at = b.size();
        size_t whole = kbv_up_align(sizeof(vtl_upcall_args) + len);
        if (!size) size = uint32_t(whole);
        // At least a whole header is stored even when a smaller size is claimed. A timer added
        // with size 16 thus claims 16 bytes, while its header is complete and its body is cut off.
        // A claim of 0x7ffffff8 stores just the header and the padded body.
        b.resize(at + (size > 4096 ? whole : std::max<size_t>(size, sizeof(vtl_upcall_args))), 0);
        vtl_upcall_args h{size, type, uint32_t(at + 1), 0, nullptr};
        memcpy(&b[at], &h, sizeof h);
        // Copies only as much of the body as fits into the room stored for the record. With a null
        // body and length 0 the copy is skipped altogether.
        if (len) memcpy(&b[at + sizeof h], body, std::min(len, b.size() - at - sizeof h));
    }
    void timer(timer_list *t, uint32_t size = 0) {
        S_EXPIRED_TIMEOUT e{t};
        add(UP_TIMER, &e, sizeof e, size);
    }
    FetchStep step(uint32_t num_reqs) {
        // Offset 12 is the field num_reqs in the header of the first record, so at least one
        // record must have been added. The count may differ from the records really present, which
        // is how a wrong announcement is scripted.
        memcpy(&b[12], &num_reqs, 4);
        return FetchStep{0, 0, b};
    }
};

class UpcallScripted : public UpcallFixture {
  protected:
    // No module is loaded in these tests: the only kernel the upcall thread sees is this object.
    // It outlives the thread because TearDown waits for the thread's end.
    FakeDevice fake;
    void SetUp() override {
        UpcallFixture::SetUp();
        g_fake = &fake;
        // The replacement must be in place before init_vtl_upcallcall, as the thread opens its
        // device through these calls.
        vtl_upcall_set_dev_ops(&kFakeOps);
        ASSERT_EQ(0, qln_startup_evtmgr());
        base_count = last_upcall_req.load();
        ASSERT_EQ(0, init_vtl_upcallcall());
    }
    void TearDown() override {
        // Flag first, then close: the blocked fetch returns EBADF and, with the flag set, the
        // thread ends with status 0. st starts at 1 so that a status never filled in shows up as a
        // failure.
        vtl_upcall_shutdown(nullptr);
        upcall_shutdown(nullptr);
        int st = 1;
        EXPECT_TRUE(vtl_upcall_wait_end(10000, &st));
        EXPECT_EQ(0, st);
        qln_shutdown_evtmgr();
        vtl_upcall_set_dev_ops(nullptr);
        // Only now is the pointer dropped, because the fake calls use it for as long as the upcall
        // thread runs.
        g_fake = nullptr;
        KbvFixture::TearDown();
    }
    // Counts all steps of the test, not those still waiting, since rooms also grows over the whole
    // test.
    size_t fed = 0;
    void feed(FetchStep s) {
        std::lock_guard<std::mutex> g(fake.mu);
        fake.steps.push_back(std::move(s));
        ++fed;
        fake.cv.notify_all();
    }
    // Every step fed was taken and handled: the thread is in its next fetch.
    bool drained() {
        return bvtest_eventually(
            [&] {
                std::lock_guard<std::mutex> g(fake.mu);
                // Each fetch takes one step, so fetch number fed + 1 can only begin after the last
                // step has been handled. After one step, for example, rooms must hold two entries.
                // An empty queue alone would not do, as the last batch may still be in work.
                return fake.steps.empty() && fake.rooms.size() > fed;
            },
            10000, 1);
    }
};

class upcall_batch : public UpcallScripted {};
class upcall_fetch : public UpcallScripted {};

}  // namespace

// --- batches ----------------------------------------------------------------------------------------

TEST_F(upcall_batch, RecordsAreWalkedAtTheirSizesInOrderAndCounted) {
    timer_list a = make_timer(1), b = make_timer(2), c = make_timer(3);
    Batch batch;
    batch.timer(&a);
    batch.timer(&b, 64);  // padded record: the next one starts 64 bytes on
    batch.timer(&c);
    feed(batch.step(3));
    ASSERT_TRUE(drained());
    EXPECT_EQ((std::vector<unsigned long>{1, 2, 3}), ran());
    EXPECT_EQ(3u, last_upcall_req.load() - base_count);
    // One fetch took the batch and a second one is waiting; both offered the standing buffer.
    EXPECT_EQ(std::vector<uint32_t>(2, VTL_UPCALL_BUFFER_SIZE), fake.rooms);
}

TEST_F(upcall_batch, MalformedBatchesAreDroppedWhereTheyGoWrong) {
    timer_list a = make_timer(1), b = make_timer(2);
    struct Case {
        const char *what;
        Batch batch;
        uint32_t num_reqs;
        std::vector<unsigned long> ran;
    };
    // The cases run one after the other on the same thread, so each one also shows that the thread
    // went on fetching after the bad batch before it.
    std::vector<Case> cases(4);
    cases[0].what = "first record shorter than a header";
    cases[0].batch.timer(&a, 16);
    cases[0].num_reqs = 1;
    cases[1].what = "more records announced than the batch holds";
    cases[1].batch.timer(&a);
    // Five records are announced and one is stored. The second header read is the zeroed one that
    // fake_ioctl puts behind the batch, which gives the "size 0" message checked below.
    cases[1].num_reqs = 5;
    cases[1].ran = {1};
    cases[2].what = "a record running past the buffer";
    cases[2].batch.timer(&a);
    // The timer ahead of this record still runs: a batch is given up at the bad record, and what
    // was handled before it stands.
    cases[2].batch.add(UP_TIMER, nullptr, 0, 0x7ffffff8);
    cases[2].num_reqs = 2;
    cases[2].ran = {1};
    cases[3].what = "an unknown type is skipped";
    // Type 6 has no handler, but its size is sound, so the walk can step over it to the timer
    // behind. Only a bad size ends a batch.
    cases[3].batch.add(6, "x", 1);
    cases[3].batch.timer(&b);
    cases[3].num_reqs = 2;
    cases[3].ran = {2};
    for (auto &c : cases) {
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_ran.clear();
        }
        feed(c.batch.step(c.num_reqs));
        ASSERT_TRUE(drained());
        EXPECT_EQ(c.ran, ran()) << c.what;
    }
    EXPECT_TRUE(traced("Invalid vtl_upcallargs_t header of size 16 received; request ignored"));
    EXPECT_TRUE(traced("Invalid vtl_upcallargs_t header of size 0 received; request ignored"));
    EXPECT_TRUE(traced("Invalid Upcall type=6"));
}

// --- fetching ---------------------------------------------------------------------------------------

TEST_F(upcall_fetch, OverflowRetriesOnceWithTheSizeAskedForThenFallsBackToTheStandingBuffer) {
    timer_list a = make_timer(1);
    Batch batch;
    batch.timer(&a);
    feed(FetchStep{EOVERFLOW, 700000, {}});
    feed(FetchStep{EOVERFLOW, 900000, {}});  // the retry overflows too
    feed(FetchStep{EOVERFLOW, 800000, {}});
    feed(batch.step(1));
    ASSERT_TRUE(drained());
    const uint32_t S = VTL_UPCALL_BUFFER_SIZE;
    // Step by step: the standing buffer S overflows and asks for 700000; the retry with that room
    // overflows too, and its 900000 is not followed. The thread goes back to S, is asked for
    // 800000, and the retry with that room gets the batch. The last S is the fetch now waiting.
    EXPECT_EQ((std::vector<uint32_t>{S, 700000, S, 800000, S}), fake.rooms);
    EXPECT_EQ(std::vector<unsigned long>{1}, ran());
    EXPECT_TRUE(traced("Retry of IOCTL with allocated buffer yielded overflow error!"));
}

TEST_F(upcall_fetch, ErrorsOtherThanTryAgainAreLoggedAndFetchedAgain) {
    timer_list a = make_timer(1);
    Batch batch;
    batch.timer(&a);
    feed(FetchStep{EAGAIN, 0, {}});
    feed(FetchStep{EIO, 0, {}});
    feed(batch.step(1));
    ASSERT_TRUE(drained());
    EXPECT_EQ(std::vector<unsigned long>{1}, ran());
    std::string t = trace();
    EXPECT_NE(std::string::npos, t.find("IOCTL returned with an error ret=-1. Err=Input/output error"));
    // The text of EAGAIN must not appear: that result is the normal end of an idle fetch and is
    // not logged.
    EXPECT_EQ(std::string::npos, t.find("Resource temporarily unavailable"));
}

class upcall_device : public UpcallFixture {};

TEST_F(upcall_device, ARecordLargerThanTheStandingBufferArrives) {
    load();
    start_server();
    timer_list big = make_timer(7);
    // 600 KiB of padding exceeds the standing buffer of 512 KiB plus a header, so the record can
    // only arrive through the retry with a larger buffer. The record must not be lost or handled
    // twice on the way.
    queue_timer(&big, 600 * 1024);
    ASSERT_TRUE(ran_timer(7));
    EXPECT_EQ(std::vector<unsigned long>{7}, ran());
    EXPECT_FALSE(traced("overflow error"));
}

TEST_F(upcall_device, IdleFetchesAreSilentAndTheFirstFailureAfterShutdownEndsTheThread) {
    BvTestClock clock;
    load();
    start_server();
    for (int i = 0; i < 3; ++i) {  // fetch_wake_ms is 1000: each second the fetch comes back with EAGAIN
        // Time is moved only once the fetch is waiting on the test clock; moved earlier, the step
        // could pass before the wait has begun.
        ASSERT_TRUE(clock.wait_for_waiters(1));
        clock.advance_us(1000 * 1000);
    }
    timer_list a = make_timer(1);
    queue_timer(&a);
    ASSERT_TRUE(ran_timer(1));
    EXPECT_FALSE(traced("IOCTL returned with an error"));

    // The level is raised just for the thread's farewell message, which is looked for below.
    set_tlog_level(1);
    vtl_upcall_shutdown(nullptr);
    int st = 1;
    // The device is left open here, so the thread ends only when an idle fetch times out. Each
    // round gives it 20 ms of real time and then moves the test clock one second on, for at most
    // 100 rounds.
    for (int i = 0; i < 100 && !vtl_upcall_wait_end(20, &st); ++i) clock.advance_us(1000 * 1000);
    ASSERT_TRUE(vtl_upcall_wait_end(0, &st));
    EXPECT_EQ(0, st);
    set_tlog_level(0);
    EXPECT_TRUE(traced("vtl_upcalld shutting down gracefully"));
    // Called although the thread is gone: the device, the event thread and the control device
    // still have to be closed. Waiting for the end again succeeds at once.
    stop_server();
    finish();
}

TEST_F(upcall_device, TheShutdownRecordEndsTheThreadAndClosesTheDevice) {
    load();
    start_server();
    ASSERT_TRUE(sync());  // the thread has the device open
    int arg = 0;
    // Nothing sets the shutdown flag or closes the device from the test's side; the record that
    // this request makes the kernel queue has to bring about both the end of the thread and the
    // closing.
    ASSERT_EQ(0, ioctl_shutdown(&arg));
    int st = 1;
    ASSERT_TRUE(vtl_upcall_wait_end(10000, &st));
    EXPECT_EQ(0, st);
    EXPECT_TRUE(traced("vtl_upcalld shutting down"));
    EXPECT_TRUE(traced("vtl_upcall_shutdown: shutting down"));
    EXPECT_EQ(0u, kbv_test_counters().queued_records);
}

// --- answered records -------------------------------------------------------------------------------

namespace {
struct AttachCall {
    uint32_t vdev;
    int client, mode, host, channel, id, lun;
    void *cb;
};
std::vector<AttachCall> g_attach;
std::vector<int> g_released;
int test_open(uint32_t vdev, void *conn, int client, void *addr, int flags, int host, int channel, int id,
              int lun, void *cb) {
    EXPECT_EQ(nullptr, conn);
    EXPECT_EQ(nullptr, addr);
    std::lock_guard<std::mutex> g(g_mu);
    g_attach.push_back({vdev, client, flags, host, channel, id, lun, cb});
    // Device 7 attaches with handle 42 and every other device is refused with -19, so the tests
    // can tell that the handler's own result travels back as the answer.
    return vdev == 7 ? 42 : -19;
}
int test_release(int handle) {
    std::lock_guard<std::mutex> g(g_mu);
    g_released.push_back(handle);
    return handle == 42 ? 0 : -22;
}
int test_detach_all(void *) {
    return 3;
}
std::vector<std::vector<uint8_t>> g_exec;
int test_exec(int is_fsio, int handle, uint32_t cmdlen, uint8_t *cmd, void *, brevan_bufferdesc *, void *,
              void *, void *, void *, uint32_t) {
    // Runs on the upcall thread with 42, the handle given out by test_open. The command lies in
    // the batch buffer, which the next fetch overwrites, so its bytes are copied before returning.
    EXPECT_EQ(0, is_fsio);
    EXPECT_EQ(42, handle);
    std::lock_guard<std::mutex> g(g_mu);
    g_exec.emplace_back(cmd, cmd + cmdlen);
    return 0;
}
}  // namespace

TEST_F(upcall_device, AttachAndDetachAreAnsweredWithTheHandlersResult) {
    load();
    // Only four entries are set. The quiet release stays null on purpose, as its missing handler
    // is tested further down.
    vtl_upcall_entries e{};
    e.brevan_open = test_open;
    e.brevan_release = test_release;
    e.vdev_detach_all = test_detach_all;
    e.vdev_exec_from_kern = test_exec;
    vtl_upcall_install(&e);
    g_attach.clear();
    g_released.clear();
    g_exec.clear();
    start_server();

    kbv_initiator *ini = kbv_host_new(KBV_TRANSPORT_ISCSI, nullptr, nullptr);
    ASSERT_NE(nullptr, ini);
    // A refused attach leaves the initiator free for the next one, so the same ini is used again
    // for device 7. This call is g_attach[0], the good one g_attach[1].
    EXPECT_EQ(-19, kbv_host_attach(ini, 8, 3, 1026, 1, 2, 3, 4));
    EXPECT_EQ(42, kbv_host_attach(ini, 7, 3, 1026, 1, 2, 3, 4));
    ASSERT_EQ(2u, g_attach.size());
    const AttachCall &c = g_attach[1];
    EXPECT_EQ(7u, c.vdev);
    EXPECT_EQ(3, c.client);
    EXPECT_EQ(1026, c.mode);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), (std::vector<int>{c.host, c.channel, c.id, c.lun}));
    EXPECT_EQ(kbv_host_token(ini), c.cb);

    // A command is handed on and never answered through the upcall device.
    const uint8_t tur[6] = {0, 0, 0, 0, 0, 0};
    ASSERT_EQ(0, kbv_host_exec(
                     ini, tur, 6, nullptr, 0, nullptr, 0, [](void *, const kbv_host_result *) {}, nullptr));
    // The attach calls return with their answer, but a command is only handed over, so the test
    // has to wait until test_exec has seen it.
    ASSERT_TRUE(bvtest_eventually(
        [] {
            std::lock_guard<std::mutex> g(g_mu);
            return !g_exec.empty();
        },
        10000, 1));
    EXPECT_EQ(std::vector<uint8_t>(tur, tur + 6), g_exec[0]);

    EXPECT_EQ(0, kbv_host_detach(ini, false));
    // The one ordinary detach reached test_release with the handle of the attachment. The quiet
    // detach below must not fall back to this entry.
    EXPECT_EQ(std::vector<int>{42}, g_released);
    // No quiet-detach entry is installed: answered -6.
    EXPECT_EQ(42, kbv_host_attach(ini, 7, 3, 1026, 1, 2, 3, 4));
    EXPECT_EQ(-6, kbv_host_detach(ini, true));
    EXPECT_EQ(42, kbv_host_attach(ini, 7, 3, 1026, 1, 2, 3, 4));
    EXPECT_EQ(3, kbv_host_detach_all(ini));
    EXPECT_TRUE(traced("no handler for upcall type 8"));
    // An answer to a record that nobody waits for, such as the command's, would have failed and
    // left this message.
    EXPECT_FALSE(traced("Error Sending putresult"));
    kbv_host_free(ini);
}

TEST_F(upcall_device, PathErrorsAreAnsweredByTheHookOrFailedWithoutOne) {
    load();
    start_server();
    S_ALIAS_CHECK_ERROR e{};
    e.device = {5, 1, 2, 0};
    e.sense_data[2] = 6;
    uint32_t r1 = queue(UP_PATH_ERROR, &e, sizeof e, true);
    int32_t a1 = 0, a2 = 0;
    // The first answer is awaited before the hook is installed. Otherwise the upcall thread might
    // handle the first record with the hook already in place.
    ASSERT_TRUE(bvtest_eventually([&] { return kbv_test_answer(r1, &a1); }, 10000, 1));
    // The hook answers "retry" only if both the device and the sense bytes came through as they
    // were queued. Anything else gives -1, which matches neither expected answer.
    vtl_upcall_set_alias_check(
        [](const user_scsi_device *d, const uint8_t *, uint8_t, uint8_t, uint8_t, const uint8_t *sense,
           const uint8_t *, uint32_t) { return d->host == 5 && sense[2] == 6 ? KBV_PATH_ERROR_RETRY : -1; });
    uint32_t r2 = queue(UP_PATH_ERROR, &e, sizeof e, true);
    ASSERT_TRUE(bvtest_eventually([&] { return kbv_test_answer(r2, &a2); }, 10000, 1));
    vtl_upcall_set_alias_check(nullptr);
    EXPECT_EQ(KBV_PATH_ERROR_FAIL, a1);
    EXPECT_EQ(KBV_PATH_ERROR_RETRY, a2);
}

// --- event records ----------------------------------------------------------------------------------

TEST_F(upcall_device, EventRecordsWithFewerThanNineStringsAreRecorded) {
    load();
    start_server();
    auto ev = std::make_unique<S_QLN_RECORD_EVENT_TEXT>();
    memset(ev.get(), 0, sizeof *ev);
    ev->wcType = 'W';
    ev->dwCategory = 4;
    ev->dwEventID = 1234;
    // The doubled percent signs leave %1 and %2 in the message. The log keeps these markers in the
    // text and the strings apart as parameters, as the checks below show.
    snprintf(ev->sSysLogMsg, sizeof ev->sSysLogMsg, "path %%1 of unit %%2 lost");
    ev->nStrings = 2;
    snprintf(ev->pAllStrings[0], 1024, "1:0:0:0");
    memset(ev->pAllStrings[1], 'u', 1024);  // unterminated: cut at the field's end
    queue(UP_EVENT, ev.get(), sizeof *ev);
    // Nine strings is the first count refused. The new event number would give the record away if
    // it were logged after all.
    ev->nStrings = 9;
    ev->dwEventID = 1235;
    queue(UP_EVENT, ev.get(), sizeof *ev);
    ASSERT_TRUE(sync());

    std::vector<QLNEventRecord> recs;
    // Exactly one record is in the log, although two were queued and both were handled before
    // sync() returned.
    ASSERT_EQ(1, QLNReadEventLog(QLNEventLogPath(), &recs));
    EXPECT_EQ("DIVOZA_ZAZE", recs[0].source);
    EXPECT_EQ('W', recs[0].type);
    EXPECT_EQ(4, recs[0].category);
    EXPECT_EQ(1234u, recs[0].id);
    EXPECT_EQ("path %1 of unit %2 lost", recs[0].text);
    EXPECT_EQ((std::vector<std::string>{"1:0:0:0", std::string(1024, 'u')}), recs[0].params);
    EXPECT_TRUE(traced("Ignorning event 9 >= 9"));
}

// --- hosted backup ----------------------------------------------------------------------------------

namespace {
struct Hosted {
    std::vector<uint8_t> cdb;
    void *data;
    std::vector<uint8_t> bytes;
    uint32_t sense_len;
    uint32_t mro;
};
std::vector<Hosted> g_hosted;
// Stands in for the emulation: it takes over the request, notes what the test checks and releases
// it, all on the upcall thread.
int test_dispatch(TLE_REQUEST *q) {
    Hosted h{std::vector<uint8_t>(q->CDB, q->CDB + 16),
             q->DataPtr,
             {},
             q->uiSenseDataLen,
             q->uiMultipleReadOffset};
    // READ(6) and WRITE(6) keep the kernel's data pointer. It must be neither read nor freed here,
    // so only its value is noted.
    bool own = q->CDB[0] != 0x08 && q->CDB[0] != 0x0A;
    if (own && q->DataPtr)
        h.bytes.assign(static_cast<uint8_t *>(q->DataPtr), static_cast<uint8_t *>(q->DataPtr) + q->uiDataLen);
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_hosted.push_back(h);
    }
    // Done with it, as the emulation's completion would be.
    if (own) free(q->DataPtr);
    free(q->CDB);
    free(q->pSenseData);
    // The request is the first member of the record that was allocated, so the record is freed
    // through the request's address. It goes last, since the pointers freed above are read from
    // it.
    free(reinterpret_cast<HOST_BACKUP_UPCALL_STRUCT *>(q));
    return 0;
}
std::vector<uint8_t> hosted_record(uint8_t op, uint32_t cmdlen, uint32_t len, int out, void *kernel_data,
                                   uint8_t fill) {
    HOST_BACKUP_UPCALL_STRUCT h{};
    h.user_tlereq.VID = 9;
    h.user_tlereq.CDBLen = cmdlen;
    h.user_tlereq.uiDataLen = len;
    h.user_tlereq.DataPtr = kernel_data;
    h.user_tlereq.isDataOut = out;
    // 99 and 77 are there to be replaced: the test expects a sense length of 256 and an offset of
    // 0 in the request that is dispatched.
    h.user_tlereq.uiSenseDataLen = 99;
    h.user_tlereq.uiMultipleReadOffset = 77;
    h.cmdlen = cmdlen;
    h.command[0] = op;
    // A mark in the last byte of the CDB shows that it was copied in full. The bytes from cmdlen
    // up to 16 are expected to be zero.
    h.command[cmdlen - 1] = 0x5A;
    // The data starts at an aligned distance from the start of the record, not of the body. The
    // header is therefore added before aligning and taken off again, and data-out bytes follow
    // behind the padding.
    std::vector<uint8_t> body(kbv_up_align(sizeof(vtl_upcall_args) + sizeof h) - sizeof(vtl_upcall_args) +
                              (out ? len : 0));
    memcpy(body.data(), &h, sizeof h);
    memset(body.data() + body.size() - (out ? len : 0), fill, out ? len : 0);
    return body;
}
}  // namespace

TEST_F(upcall_device, HostedBackupRequestsGetTheirOwnBuffersFilledFromTheRecord) {
    load();
    start_server();
    // Only the address is used. The array is smaller than the lengths below, so nothing may read
    // or write through it.
    char kernel_data[16];
    struct Case {
        uint8_t op;
        uint32_t cmdlen, len;
        int out;
        bool own;
    } cases[] = {
        {0x08, 6, 512, 0, false},   // READ(6) keeps the kernel's buffer
        {0x15, 6, 12, 1, true},     // MODE SELECT(6)
        {0x2A, 10, 1024, 1, true},  // WRITE(10)
        {0x28, 10, 256, 0, true},   // READ(10): a zeroed buffer of its own
    };
    // Without a dispatcher each is dropped (and freed: no leak under the sanitizers).
    for (const Case &c : cases) {
        auto b = hosted_record(c.op, c.cmdlen, c.len, c.out, kernel_data, 0xC3);
        queue(UP_HOSTED_BACKUP, b.data(), b.size());
    }
    // All four records must be through before the dispatcher is set, or some of them would be
    // dispatched in the round that is meant to drop them.
    ASSERT_TRUE(sync());
    {
        std::lock_guard<std::mutex> g(tle_lock);
        tle_dispatcher = test_dispatch;
    }
    g_hosted.clear();
    for (const Case &c : cases) {
        // The data is filled with the operation code this time, so each case expects bytes of its
        // own: 0x2A for WRITE(10), for instance, and zeros for READ(10).
        auto b = hosted_record(c.op, c.cmdlen, c.len, c.out, kernel_data, uint8_t(c.op));
        queue(UP_HOSTED_BACKUP, b.data(), b.size());
    }
    ASSERT_TRUE(sync());
    // Taken after sync(), never before it: sync() and test_dispatch need the same mutex.
    std::lock_guard<std::mutex> g(g_mu);
    ASSERT_EQ(4u, g_hosted.size());
    for (size_t i = 0; i < 4; ++i) {
        const Case &c = cases[i];
        const Hosted &h = g_hosted[i];
        std::vector<uint8_t> cdb(16, 0);
        cdb[0] = c.op;
        cdb[c.cmdlen - 1] = 0x5A;
        EXPECT_EQ(cdb, h.cdb) << i;
        EXPECT_EQ(256u, h.sense_len) << i;
        EXPECT_EQ(0u, h.mro) << i;
        if (!c.own) {
            EXPECT_EQ(static_cast<void *>(kernel_data), h.data);
            continue;
        }
        EXPECT_NE(static_cast<void *>(kernel_data), h.data) << i;
        EXPECT_EQ(std::vector<uint8_t>(c.len, c.out ? c.op : 0), h.bytes) << i;
    }
}

// --- requests completed by upcalls ------------------------------------------------------------------

namespace {
// Lives on the stack of the test and is filled in by the completion on another thread. The test
// reads the plain members only after the semaphore has been signalled.
struct Done {
    CONT_VAR_SEM sem;
    std::string thread;
    uint32_t status = 0;
    std::vector<uint8_t> sense;
    bool sense_behind = false;
    std::atomic<int> posts{0};
};
void read_done(brevan_command_result *res) {
    auto *d = static_cast<Done *>(res->user_param);
    d->posts++;
    d->thread = tlog_thread_name();
    d->status = res->status;
    if (res->sense_data) d->sense.assign(res->sense_data, res->sense_data + res->sense_data_len);
    // Compared while res still exists. True only when the sense bytes start right behind the
    // result, in the same allocation, so that the one free below releases both.
    d->sense_behind = res->sense_data == reinterpret_cast<uint8_t *>(res + 1);
    free(res);
    // Has to be the last step: once signalled, the test may leave the scope that holds d.
    cvsem_signal(&d->sem);
}
}  // namespace

TEST_F(upcall_device, SegmentReadsCompleteOnTheEventThreadWithTheDisksBytes) {
    load();
    std::vector<uint8_t> disk(16 * 512);
    // i * 7 alone repeats every 256 bytes and would make all sectors alike. Adding the sector's
    // index sets them apart: the sector at index 4 starts with 4 * 512 * 7 + 4, which is 4 in a
    // byte, and so a read from the wrong sector is noticed.
    for (size_t i = 0; i < disk.size(); ++i) disk[i] = uint8_t(i * 7 + i / 512);
    {
        std::fstream f(backing("d0"), std::ios::in | std::ios::out | std::ios::binary);
        // The pattern covers sectors 96 to 111 and the read takes 100 to 107, with four patterned
        // sectors on either side to show up an offset error.
        f.seekp(96 * 512);
        f.write(reinterpret_cast<char *>(disk.data()), std::streamsize(disk.size()));
    }
    std::string dd = root.sub("/tmp/dd.out");
    // The expected bytes are fetched from the backing file by dd, independently of the code under
    // test.
    bvtest_run("dd if=" + backing("d0") + " of=" + dd + " bs=512 skip=100 count=8");
    std::string expect = bvtest_read_file(dd);
    ASSERT_EQ(4096u, expect.size());
    start_server();

    brevan_new_srdp_req nr{};
    memcpy(nr.pdev_guid, kGuid0, 16);
    nr.endblk = 2047;
    nr.blksize = 512;
    ASSERT_EQ(0, ioctl_new_srdp(&nr));

    // One flat buffer, and one scatter list of uneven pieces (walked through the installed cursor).
    std::vector<uint8_t> flatbuf(4096), piece1(1000), piece2(3096);
    SIODATALIST *list = SIODATALIST_Create();
    ASSERT_NE(nullptr, list);
    // 1000 is not a multiple of 512, so the second sector is split: 488 of its bytes end the first
    // piece and 24 begin the second.
    ASSERT_EQ(0, SIODATALIST_AppendSegment(list, piece1.data(), 1000, 0));
    ASSERT_EQ(0, SIODATALIST_AppendSegment(list, piece2.data(), 3096, 0));
    brevan_bufferdesc sio = flat(list, 4096, true);
    sio.buftype = BV_BUF_SIOLIST;
    for (const brevan_bufferdesc &bd : {flat(flatbuf.data(), 4096, true), sio}) {
        Done d;
        cvsem_init(&d.sem);
        brevan_rdev_io_req r{};
        r.usermode_post = read_done;
        r.usermode_param = &d;
        r.sSrdpDev = nr.result;
        r.operation = BV_OP_READ;
        r.start_sector = 100;
        r.num_sectors = 8;
        r.bufdescr = bd;
        r.pSrdpPtr = &nr.result;
        r.buffer_num = -1;
        // Held from before the request until the wait, so that a quick completion cannot signal
        // before the test is waiting for it.
        cvsem_lock(&d.sem);
        ASSERT_EQ(0, ioctl_rdev_io(&r));
        ASSERT_EQ(0, block_thrd_timeout(&d.sem, 10));
        cvsem_unlock(&d.sem);
        EXPECT_EQ("eventd", d.thread);
        EXPECT_EQ(0u, d.status);
        EXPECT_TRUE(d.sense.empty());
    }
    EXPECT_EQ(expect, std::string(flatbuf.begin(), flatbuf.end()));
    std::string gathered(piece1.begin(), piece1.end());
    gathered.append(piece2.begin(), piece2.end());
    EXPECT_EQ(expect, gathered);
    SIODATALIST_Destroy(list);

    // A medium error: the sense travels behind the result.
    san_fault f{SAN_F_MEDIUM_ERROR, 0, -1};
    // Only sector 103 fails, in the middle of the eight that are read, and that is enough to fail
    // the whole request.
    f.lba_first = 103;
    f.lba_last = 103;
    ASSERT_GE(kbv_test_fault(f), 0);
    Done d;
    cvsem_init(&d.sem);
    brevan_rdev_io_req r{};
    r.usermode_post = read_done;
    r.usermode_param = &d;
    r.sSrdpDev = nr.result;
    r.operation = BV_OP_READ;
    r.start_sector = 100;
    r.num_sectors = 8;
    r.bufdescr = flat(flatbuf.data(), 4096, true);
    r.pSrdpPtr = &nr.result;
    cvsem_lock(&d.sem);
    ASSERT_EQ(0, ioctl_rdev_io(&r));
    ASSERT_EQ(0, block_thrd_timeout(&d.sem, 10));
    cvsem_unlock(&d.sem);
    EXPECT_EQ(0x603u, d.status);
    // 18 bytes of fixed-format sense: key 3 is a medium error, and 0x11 in byte 12 an unrecovered
    // read error.
    ASSERT_EQ(18u, d.sense.size());
    EXPECT_EQ(3, d.sense[2] & 0x0F);
    EXPECT_EQ(0x11, d.sense[12]);
    EXPECT_TRUE(d.sense_behind);

    // The completions came straight from the kernel's worker, once each: the event thread has no
    // second post to run, and the upcall device keeps no record and no room for one.
    run_on_event_thread([] {});
    EXPECT_EQ(1, d.posts.load());
    kbv_counters k = kbv_test_counters();
    EXPECT_EQ(0u, k.queued_records);
    EXPECT_EQ(0u, k.reserved_bytes);
    EXPECT_EQ(0, k.segment_io);
}

TEST_F(upcall_device, KernelTimersRunOnTheUpcallThreadAndDeletedOnesNever) {
    BvTestClock clock;
    load();
    start_server();
    // The kernel side holds the addresses of both timers, so they have to stay here until they
    // have run or been deleted.
    timer_list a = make_timer(11), b = make_timer(12);
    brevan_add_timer_req ra{nullptr, &a, 4}, rb{nullptr, &b, 4};
    ASSERT_EQ(0, ioctl_add_timer(&ra));
    ASSERT_EQ(0, ioctl_add_timer(&rb));
    brevan_del_timer_req del{rb.handle, 0};
    ASSERT_EQ(0, ioctl_del_timer(&del));
    // Status 1 tells that the timer was still pending when it was deleted.
    EXPECT_EQ(1, del.status);
    // Four ticks are 2,000,000 microseconds. The clock stops at 1,999,999, where no record may
    // have arrived yet, and the single microsecond that follows sets off the timer.
    kbv_test_clock_step(clock, 4 * 500 * 1000 - 1);  // ticks of 500 ms
    ASSERT_EQ(0u, last_upcall_req.load() - base_count);
    kbv_test_clock_step(clock, 1);
    ASSERT_TRUE(ran_timer(11));
    // Ten more seconds would bring out a deleted timer that still ran, or a timer that ran twice.
    kbv_test_clock_step(clock, 10 * 1000 * 1000);
    EXPECT_EQ(std::vector<unsigned long>{11}, ran());
    EXPECT_EQ("upcalld", thread_of("kernel timer 11 ran"));
    brevan_del_timer_req da{ra.handle, 0};
    EXPECT_EQ(0, ioctl_del_timer(&da));
    stop_server();
    finish();
}

TEST_F(upcall_device, CompressionResultsComeBackIntoTheWaitingRecord) {
    load();
    start_server();
    S_ALLOCATE_LZO_WORK_MEM_CMD mem{3, nullptr, nullptr};
    ASSERT_EQ(0, ioctl_alloc_lzo_work_mem(&mem));
    std::vector<uint8_t> block(65536);
    // Runs of 100 equal bytes compress well, so the result has to be smaller than the block.
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i / 100);
    CONT_VAR_SEM sem;
    cvsem_init(&sem);
    S_COMPRESS_TAPE c{}, result{};
    c.uiBytesToWrite = uint32_t(block.size());
    c.Buff = block.data();
    c.ucDrvCompressionMode = 1;
    c.uiBufSrc = 2;  // answered by upcall
    c.CompressSem = &sem;
    // The completion fills result, not c, and then signals the semaphore. Both have to stay valid
    // until the wait below is over.
    c.CompressDataPtr = &result;
    c.pucLZOptr = mem.pucLZOptr;
    // Locked before the request for the same reason as in the segment reads: the completion may
    // come before the test starts to wait.
    cvsem_lock(&sem);
    ASSERT_EQ(0, ioctl_compress_tape(&c));
    ASSERT_EQ(0, block_thrd_timeout(&sem, 10));
    cvsem_unlock(&sem);
    EXPECT_EQ(0, result.iRet);
    EXPECT_EQ(1, result.bCompressed);
    EXPECT_GT(result.uiCompressedSize, 0u);
    EXPECT_LT(result.uiCompressedSize, block.size());
    EXPECT_EQ(&sem, result.CompressSem);
    EXPECT_EQ(nullptr, c.ucCompressDest);  // the request's own record is left alone
    // The compressed data comes in a heap buffer that belongs to whoever receives the result, here
    // the test.
    free(result.ucCompressDest);
    S_FREE_LZO_WORK_MEM_CMD fm{3, mem.pucLZOptr};
    EXPECT_EQ(0, ioctl_free_lzo_work_mem(&fm));
}
