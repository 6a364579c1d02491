// "maxwrite=" against two drives' asynchronous writes on tapes of the kernel stand-in's SAN: the drive
// with nothing in flight takes the new maximum with its next write, the drive whose completions are
// held back by the SCSI execution seam keeps its permits until they have all come, and no completion
// is lost on the way.
#include "tle_tape_fixture.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include "tle_diag.h"
#include "tle_host_write.h"
#include "tle_setup.h"
#include "tle_writebehind.h"

namespace {

using namespace tletape;

constexpr uint32_t KiB = 1024;

// Completions of the commands on one attachment are parked until the test lets them go.
class Park {
  public:
    static Park &get() {
        static Park p;
        return p;
    }
    std::atomic<int> held{-1};  // the attachment whose completions wait

    static int exec(int h, uint32_t len, const uint8_t *cdb, const brevan_bufferdesc *d,
                    vdev_user_post_fn post, void *param, const uint8_t *key, uint32_t keylen) {
        if (h != get().held.load()) return brevan_vdev_scsiexec_key(h, len, cdb, d, post, param, key, keylen);
        auto *c = new Ctx{post, param};
        int st = brevan_vdev_scsiexec_key(h, len, cdb, d, parked, c, key, keylen);
        if (st) delete c;
        return st;
    }
    bool wait_parked(size_t n) {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return waiting_.size() >= n; });
    }
    size_t parked_count() {
        std::lock_guard<std::mutex> g(mu_);
        return waiting_.size();
    }
    // Stops parking and runs what was parked, on the caller's thread.
    void release() {
        held = -1;
        std::vector<std::pair<vdev_user_post_fn, vdev_result *>> go;
        {
            std::lock_guard<std::mutex> g(mu_);
            go.swap(waiting_);
        }
        for (auto &[post, r] : go) post(r);
    }

  private:
    struct Ctx {
        vdev_user_post_fn post;
        void *param;
    };
    static void parked(vdev_result *r) {
        auto *c = static_cast<Ctx *>(r->user_param);
        r->user_param = c->param;
        Park &p = get();
        {
            std::lock_guard<std::mutex> g(p.mu_);
            p.waiting_.emplace_back(c->post, r);
        }
        delete c;
        p.cv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<vdev_user_post_fn, vdev_result *>> waiting_;
};

class tle_tuning_writes : public TapeDisk {
  protected:
    TapeRec tapeA, tapeB;
    Drive busy, idle_drive;

    void SetUp() override {
        TapeDisk::SetUp();
        set_up(busy, tapeA, 40, 300, "MAXW40");
        set_up(idle_drive, tapeB, 41, 301, "MAXW41");
        TLESetScsiExec(Park::exec);
    }
    void TearDown() override {
        Park::get().release();
        EXPECT_TRUE(drained(busy) && drained(idle_drive)) << "writes still in flight";
        for (Drive *d : {&busy, &idle_drive}) {
            sem_destroy(&(*d)->PendingCmds);
            unload(*d);
        }
        guiMaxConcurrentWrites = 16;
        TapeDisk::TearDown();
    }
    // A drive with a new tape loaded and the permits set-up gives it.
    void set_up(Drive &d, TapeRec &t, uint32_t tape, uint32_t drive, const char *barcode) {
        add_tape(tape, 224 * MiB);
        TAPE_PROPERTY p = property(60 * MiB, 60 * MiB);
        ASSERT_EQ(0u, V_PrepNewTape(kClient, tape, barcode, t.t, &p));
        d->VID = drive;
        load(d, t.t);
        d->uiPendingCmdsMax = guiMaxConcurrentWrites.load();
        sem_init(&d->PendingCmds, 0, d->uiPendingCmdsMax);
    }
    // A 64 KiB host write of byte fill at block n, completed early.
    std::unique_ptr<HostWrite> write(Drive &d, uint32_t n, uint8_t fill) {
        auto w = std::make_unique<HostWrite>(std::vector<uint8_t>(64 * KiB, fill), 2);
        w->rq.VID = d->VID;
        uint32_t written = 0;
        bool compressed = false, early = true;
        EXPECT_EQ(0u, V_WriteTapeAsync(d.d, uint64_t(n) * 64 * KiB, 0, w->buf, 64 * KiB, &written,
                                       &compressed, &early, &w->rq, false, nullptr));
        EXPECT_TRUE(early);
        EXPECT_EQ(1, w->completions.load());
        EXPECT_EQ(kKept, w->status.load());
        return w;
    }
    static bool drained(Drive &d) { return TLEWaitWriteBehindIdle(d.d, bv_mono_us() + 20000000); }
    static int permits(Drive &d) {
        int n = -1;
        sem_getvalue(&d->PendingCmds, &n);
        return n;
    }
    std::vector<uint8_t> stored(Drive &d, uint32_t n) const {
        uint64_t at = TLETapeDataStart(d->pVirtualTape->ulTapeHdrSize512B) + uint64_t(n) * 64 * KiB;
        std::string s = dev_bytes(d->pVirtualTape->VID, at, 64 * KiB);
        return std::vector<uint8_t>(s.begin(), s.end());
    }
    static std::string trace() { return bvtest_read_file(tlog_path()); }
};

size_t count(const std::string &text, const std::string &s) {
    size_t n = 0;
    for (size_t p = text.find(s); p != std::string::npos; p = text.find(s, p + 1)) ++n;
    return n;
}

TEST_F(tle_tuning_writes, ANewMaximumReachesEachDriveOnlyWhenNothingIsInFlight) {
    std::vector<std::unique_ptr<HostWrite>> w;
    Park::get().held = busy->hAttach;
    for (uint32_t i = 0; i < 3; ++i) w.push_back(write(busy, i, uint8_t(i + 1)));
    ASSERT_TRUE(Park::get().wait_parked(3));
    EXPECT_EQ(3, atomic_read(&busy->NoPendingCmds));
    EXPECT_EQ(13, permits(busy));

    size_t from = trace().size();
    ASSERT_EQ(0, TLEProcMemWrite("maxwrite=8", 10));
    EXPECT_EQ(8u, guiMaxConcurrentWrites.load());

    // The idle drive takes it with its next write, before taking a permit.
    w.push_back(write(idle_drive, 0, 0x41));
    ASSERT_TRUE(drained(idle_drive));
    EXPECT_EQ(8, permits(idle_drive));
    EXPECT_EQ(1u, count(trace().substr(from), "Setting max concurrent WRITE cmds for drive 301 to 8"));

    // The busy one keeps the permits its writes hold, on its next write too.
    w.push_back(write(busy, 3, 4));
    ASSERT_TRUE(Park::get().wait_parked(4));
    EXPECT_EQ(4, atomic_read(&busy->NoPendingCmds));
    EXPECT_EQ(12, permits(busy));
    EXPECT_EQ(0u, count(trace().substr(from), "for drive 300"));

    // Every completion comes back to the permits it took them from.
    Park::get().release();
    ASSERT_TRUE(drained(busy));
    EXPECT_EQ(0, atomic_read(&busy->NoPendingCmds));
    EXPECT_EQ(16, permits(busy));
    EXPECT_FALSE(TLEWriteBehindFailurePending(busy.d));

    // Nothing in flight now: the next write takes the new maximum.
    w.push_back(write(busy, 4, 5));
    ASSERT_TRUE(drained(busy));
    EXPECT_EQ(8, permits(busy));
    std::string t = trace().substr(from);
    EXPECT_EQ(1u, count(t, "Setting max concurrent WRITE cmds for drive 300 to 8")) << t;
    EXPECT_EQ(1u, count(t, "Setting max concurrent WRITE cmds for drive 301 to 8")) << t;

    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(std::vector<uint8_t>(64 * KiB, uint8_t(i + 1)), stored(busy, i)) << i;
    EXPECT_EQ(std::vector<uint8_t>(64 * KiB, 0x41), stored(idle_drive, 0));

    // A refused maximum reaches no drive.
    from = trace().size();
    ASSERT_EQ(0, TLEProcMemWrite("maxwrite=0", 10));
    EXPECT_EQ(8u, guiMaxConcurrentWrites.load());
    w.push_back(write(busy, 5, 6));
    ASSERT_TRUE(drained(busy));
    EXPECT_EQ(8, permits(busy));
    EXPECT_EQ(0u, count(trace().substr(from), "Setting max concurrent"));
}

}  // namespace
