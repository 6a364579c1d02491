// The host side against a test responder that plays the server on the devices.
#include <atomic>
#include <deque>
#include <functional>
#include <thread>

#include "bv_byteorder.h"
#include "bvtest_util.h"
#include "kbv_fixture.h"
#include "kbv_host.h"
#include "kbv_hostsock.h"
#include "bvntrace.h"

#include <poll.h>
#include <sys/socket.h>

namespace {

// Plays the server for the host side: a responder thread fetches the records the module sends up,
// and handle() keeps a copy of each before it answers through the control calls. Tests drive the
// kbv_host calls from their own thread and then look at the recorded requests and at the results
// that came back. For SCSI commands handle() hands the work to the exec function, which a test
// must set before serve(), since it is called without a check and read without a lock. A test that
// takes over the clock must end the responder with stop_responder(). Some tests start no responder
// and fetch and answer records themselves.
class kbvHost : public KbvFixture {
  protected:
    // What the responder does with one host command: fill the result (status, data, sense).
    using ExecFn = std::function<void(const BREVAN_VDEV_EXEC_UPCALL_STRUCT &, const uint8_t *tail,
                                      uint32_t tail_len, brevan_post_it_req *)>;
    std::thread responder;
    std::atomic<bool> stop{false};
    std::atomic<bool> responder_ended{false};
    // Guards seen only. attach_token, disk and readbuf are touched by the responder thread alone
    // once it runs.
    std::mutex mu;
    std::vector<KbvRec> seen;
    std::vector<uint8_t> disk = std::vector<uint8_t>(64 * 512);
    std::vector<uint8_t> readbuf = std::vector<uint8_t>(64 * 512);
    bool answer_attach = true;
    bool tell_on_detach = false;  // the server's detach that is not quiet tells the holder, as release does
    void *attach_token = nullptr;
    ExecFn exec;

    // The short wake-up makes an idle fetch come back regularly, so that the loop gets to look at
    // stop. Without it a quiet server thread could sit in fetch() while TearDown() waits to join
    // it.
    void serve() {
        ASSERT_TRUE(kbv_test_set("fetch_wake_ms", "20"));
        responder = std::thread([this] {
            while (!stop) {
                int err = 0;
                auto v = fetch(KBV_UPCALL_STANDING_BUFFER, &err);
                // The devices were shut down under the responder, so it leaves by itself, without
                // stop being set.
                if (err == ESHUTDOWN) break;
                for (auto &r : v) handle(r);
            }
            // Set as the very last step so that stop_responder() can poll for the end. A plain
            // join there would block the one thread that moves the test clock on, and the fetch
            // would not wake.
            responder_ended = true;
        });
    }
    // Ends the responder under a test clock, before the devices close (closing them under its fetch
    // would race with it): its fetch returns at the next wake-up, which comes as the clock moves on.
    void stop_responder(BvTestClock &clock) {
        stop = true;
        while (!responder_ended) {
            // One step is the 20 ms set as fetch_wake_ms in serve(). The real sleep gives the
            // responder time to run between steps; the loop repeats because a step may come before
            // the fetch has begun to wait.
            clock.advance_us(20 * 1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        responder.join();
    }
    void TearDown() override {
        stop = true;
        // Joined before the base class tears down, so that no fetch is running by then. After
        // stop_responder() the thread is no longer joinable and this does nothing.
        if (responder.joinable()) responder.join();
        KbvFixture::TearDown();
    }
    // Takes mu itself, so it must not be called with mu held; the mutex is not recursive.
    size_t count(uint32_t type) {
        std::lock_guard<std::mutex> g(mu);
        size_t n = 0;
        for (auto &r : seen) n += r.type() == type;
        return n;
    }
    // Searches from the newest record back and returns a copy, which stays valid while the
    // responder appends to seen. When no record of the type came, the answer is 256 zero bytes, so
    // a test that expects nonzero fields fails on its comparisons.
    KbvRec last(uint32_t type) {
        std::lock_guard<std::mutex> g(mu);
        for (auto it = seen.rbegin(); it != seen.rend(); ++it)
            if (it->type() == type) return *it;
        return KbvRec{std::vector<uint8_t>(256, 0)};
    }
    // Waits (for real, bounded) until the responder has seen n records of a type.
    bool wait_seen(uint32_t type, size_t n) {
        return bvtest_eventually([&] { return count(type) >= n; }, 5000, 1);
    }

    void handle(KbvRec &r) {
        {
            // Recorded before it is answered. A waiting host call can return only after the
            // answer, so a test may call last() right after such a call and find its record there.
            std::lock_guard<std::mutex> g(mu);
            seen.push_back(r);
        }
        switch (r.type()) {
            case UP_ATTACH:
                attach_token = r.body<BREVAN_VDEV_ATTACH_UPCALL_STRUCT>().detach_callback;
                // Each attach gets the same handle, 7, whoever asks. Tests with two initiators
                // therefore tell them apart by their detach-callback tokens, not by handle.
                if (answer_attach) answer(r.hdr().reqnum, 7);
                break;
            case UP_DETACH:
            case UP_DETACH_QUIET:
                // The notice goes out before the detach is answered, so it reaches the module
                // while the initiator is still waiting for its own detach.
                if (r.type() == UP_DETACH && tell_on_detach) {
                    brevan_detach_callback_req d{r.body<BREVAN_VDEV_DETACH_UPCALL_STRUCT>().attach_handle,
                                                 attach_token};
                    EXPECT_EQ(0, io(KBV_DETACH_CALLBACK, &d));
                }
                answer(r.hdr().reqnum, 0);
                break;
            case UP_DETACH_ALL:
                answer(r.hdr().reqnum, 1);
                break;
            case UP_EXEC: {
                const auto &b = r.body<BREVAN_VDEV_EXEC_UPCALL_STRUCT>();
                // A command without data may name no buffer; with data, the descriptor must carry
                // a kernel address.
                EXPECT_TRUE(kbv_is_kernel_address(b.s_KernBufDescr.bufptr) || b.s_KernBufDescr.buflen == 0);
                EXPECT_TRUE(kbv_is_kernel_address(b.user_post));
                brevan_post_it_req p;
                memset(&p, 0, sizeof p);
                // user_post and kern_idres are returned as they came with the request. The rest of
                // the answer is zero, so an exec function that changes nothing completes the
                // command with GOOD.
                p.user_post = b.user_post;
                p.kern_idres = b.kern_idres;
                p.user_vdevres.attach_handle = b.attach_handle;
                // Inline data follows the header and the body at the next aligned offset. A record
                // that ends at or before that offset has no tail, and the test keeps the unsigned
                // subtraction from wrapping.
                size_t tail_off = kbv_up_align(sizeof(vtl_upcall_args) + sizeof b);
                uint32_t tail_len = r.b.size() > tail_off ? uint32_t(r.b.size() - tail_off) : 0;
                exec(b, r.b.data() + tail_off, tail_len, &p);
                EXPECT_EQ(0, io(POST_IT_IOCTL, &p));
                // The first post used the command up, so the same answer posted again must find
                // nothing to complete.
                EXPECT_EQ(-ENOENT, io(POST_IT_IOCTL, &p));  // a second time
                break;
            }
            case UP_RESET: {
                const auto &b = r.body<S_BREVAN_VDEV_RESET>();
                brevan_vdev_reset_done_req d;
                memset(&d, 0, sizeof d);
                // The reset is answered with its own user_post and user_param, taken from the
                // request.
                d.user_post = b.user_post;
                d.res.command[0] = 0xFF;
                d.res.attach_handle = -1;
                d.res.user_param = b.user_param;
                if (b.num_items != 99) {  // 99: never completed
                    EXPECT_EQ(0, io(KBV_VDEV_RESET_DONE, &d));
                }
                break;
            }
            default:
                break;
        }
    }

    // A disk in memory: WRITE(10) takes the data from the transfer buffer the descriptor names (and
    // finds the same bytes in the record's tail when one came), READ(10) answers from a buffer the
    // responder owns.
    void memory_disk() {
        exec = [this](const BREVAN_VDEV_EXEC_UPCALL_STRUCT &b, const uint8_t *tail, uint32_t tail_len,
                      brevan_post_it_req *p) {
            // The CDB holds the block address big-endian in bytes 2 to 5 and the block count in
            // bytes 7 and 8. Address 5 with count 2 gives n = 1024 and disk offset 5 * 512 = 2560.
            // Address plus count must stay within the 64 blocks of disk.
            uint32_t lba = load_be32(b.command + 2), n = load_be16(b.command + 7) * 512u;
            if (b.command[0] == 0x2A) {
                ASSERT_EQ(n, b.s_KernBufDescr.buflen);
                if (tail_len) {
                    EXPECT_EQ(n, tail_len);
                    EXPECT_EQ(0, memcmp(tail, b.s_KernBufDescr.bufptr, n));  // both roads hold the data
                }
                memcpy(&disk[lba * 512], b.s_KernBufDescr.bufptr, n);
            } else if (b.command[0] == 0x28) {
                memcpy(readbuf.data(), &disk[lba * 512], n);
                // The data must outlive this function, because handle() posts the descriptor only
                // after it returns; readbuf is a member for that reason. One buffer is enough, as
                // the responder handles one record at a time.
                p->user_vdevres.bufdescr = flat(readbuf.data(), n, true);
                p->user_vdevres.actual_length = n;
            }
        };
    }
};

TEST_F(kbvHost, AttachWriteReadDetachRoundTrip) {
    start();
    memory_disk();
    serve();
    kbv_initiator *ini = kbv_host_new(KBV_TRANSPORT_ISCSI, nullptr, nullptr);
    ASSERT_NE(nullptr, ini);
    ASSERT_EQ(7, kbv_host_attach(ini, 21, 4, 3, 0, 0, 1, 2));
    KbvRec atr = last(UP_ATTACH);
    // A reference into the copy held by atr, so atr has to stay alive as long as at is used.
    const auto &at = atr.body<BREVAN_VDEV_ATTACH_UPCALL_STRUCT>();
    EXPECT_EQ(21u, at.vdev_id);
    EXPECT_EQ(4, at.client_id);
    EXPECT_EQ(kbv_host_token(ini), at.detach_callback);
    EXPECT_EQ(2, at.lun);

    std::vector<uint8_t> data(2 * 512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 3);
    uint8_t w10[10] = {0x2A, 0, 0, 0, 0, 5, 0, 0, 2, 0};
    kbv_host_result res{};
    ASSERT_EQ(0, kbv_host_exec_sync(ini, w10, 10, data.data(), uint32_t(data.size()), nullptr, 0, &res));
    EXPECT_EQ(0, res.scsi_status);
    KbvRec exr = last(UP_EXEC);
    const auto &ex = exr.body<BREVAN_VDEV_EXEC_UPCALL_STRUCT>();
    EXPECT_EQ(7, ex.attach_handle);
    EXPECT_EQ(10u, ex.cmdlen);
    EXPECT_EQ(3u, ex.s_KernBufDescr.bufsrc);
    EXPECT_EQ(0, ex.s_KernBufDescr.is_user_buf);
    EXPECT_EQ(1024u, ex.s_KernBufDescr.buflen);
    EXPECT_EQ(0, ex.s_KernBufDescr.is_datain);

    std::vector<uint8_t> back(1024);
    // Reads the two blocks just written at address 5, so equal bytes prove the way out and the way
    // back together.
    uint8_t r10[10] = {0x28, 0, 0, 0, 0, 5, 0, 0, 2, 0};
    ASSERT_EQ(0, kbv_host_exec_sync(ini, r10, 10, nullptr, 0, back.data(), uint32_t(back.size()), &res));
    EXPECT_EQ(0, res.scsi_status);
    EXPECT_EQ(1024u, res.data_in_len);
    EXPECT_EQ(data, back);
    EXPECT_EQ(1, last(UP_EXEC).body<BREVAN_VDEV_EXEC_UPCALL_STRUCT>().s_KernBufDescr.is_datain);
    // Both commands were waited for, so none may still count as outstanding.
    EXPECT_EQ(0, kbv_test_counters().host_commands);

    ASSERT_EQ(0, kbv_host_detach(ini, false));
    EXPECT_EQ(7, last(UP_DETACH).body<BREVAN_VDEV_DETACH_UPCALL_STRUCT>().attach_handle);
    EXPECT_EQ(-EINVAL, kbv_host_detach(ini, false));  // nothing attached any more
    // Attaching again after a detach works on the same initiator. The 1 from the detach-all below
    // is the responder's fixed answer, passed through as the count.
    ASSERT_EQ(7, kbv_host_attach(ini, 21, 4, 3, 0, 0, 1, 2));
    EXPECT_EQ(1, kbv_host_detach_all(ini));
    EXPECT_EQ(kbv_host_token(ini),
              last(UP_DETACH_ALL).body<BREVAN_VDEV_DETACH_ALL_UPCALL_STRUCT>().detach_callback);
    kbv_host_free(ini);
}

TEST_F(kbvHost, ServerStatusesReachTheHostAsSense) {
    start();
    // One server status with the SCSI status the host must see, then the sense key and additional
    // code. A key of 0 means that no sense is checked. Negative values are errno-style results: -6
    // becomes CHECK CONDITION with 5/25h, while -12 becomes TASK SET FULL without sense.
    struct Case {
        int32_t status;
        uint8_t scsi, key, asc;
    } cases[] = {
        {0x408, 8, 0, 0},  {0x418, 0x18, 0, 0}, {0x603, 2, 3, 0x11}, {-6, 2, 5, 0x25}, {-22, 2, 5, 0x24},
        {-12, 0x28, 0, 0}, {0x100, 2, 4, 0x44}, {0x800, 2, 4, 0x44}, {-5, 2, 4, 0x44},
    };
    // Filled before the responder starts and used up one entry per command. The order holds
    // because each command is waited for before the next is sent.
    std::deque<int32_t> next;
    uint8_t sense[18];
    san_build_sense(sense, 3, 0x11, 0);
    exec = [&](const BREVAN_VDEV_EXEC_UPCALL_STRUCT &, const uint8_t *, uint32_t, brevan_post_it_req *p) {
        p->user_vdevres.status = uint32_t(next.front());
        next.pop_front();
        // Only 0x603 matches here and brings its own sense. A negative status does not: -6 is
        // 0xFFFFFFFA, whose masked part is 0xFF00. The sense expected for the other cases must
        // therefore come from the host side.
        if ((p->user_vdevres.status & 0xFF00) == 0x600) {
            p->user_vdevres.sense_data = sense;
            p->user_vdevres.sense_data_length = 18;
        }
    };
    for (auto &c : cases) next.push_back(c.status);
    serve();
    kbv_initiator *ini = kbv_host_new(KBV_TRANSPORT_FC, nullptr, nullptr);
    ASSERT_EQ(7, kbv_host_attach(ini, 1, 1, 3, 0, 0, 0, 0));
    for (auto &c : cases) {
        uint8_t tur[6] = {0, 0, 0, 0, 0, 0};
        kbv_host_result res{};
        ASSERT_EQ(0, kbv_host_exec_sync(ini, tur, 6, nullptr, 0, nullptr, 0, &res));
        EXPECT_EQ(c.status, res.raw_status);
        EXPECT_EQ(c.scsi, res.scsi_status) << c.status;
        if (c.key) {
            // In fixed-format sense data byte 2 holds the sense key and byte 12 the additional
            // sense code.
            EXPECT_EQ(c.key, res.sense[2]) << c.status;
            EXPECT_EQ(c.asc, res.sense[12]) << c.status;
        }
    }
    kbv_host_free(ini);
}

TEST_F(kbvHost, TailsFollowTheSettingAndLongCdbsPass) {
    start();
    // WRITE(10), MODE SELECT(10), PERSISTENT RESERVE IN, a 20-byte CDB without data.
    struct Case {
        const char *setting;
        // The tail lengths expected for the four commands in the order they are sent. By default
        // the WRITE data travels in the transfer buffer only (0), while the 512 bytes of the MODE
        // SELECT list also come inline; with "all" both do.
        std::vector<uint32_t> tails;
    } cases[] = {
        {"param-lists", {0, 512, 24, 0}},   // the default
        {"all", {512, 512, 24, 0}},
    };
    std::vector<uint32_t> tails;
    std::vector<uint32_t> cmdlens;
    exec = [&](const BREVAN_VDEV_EXEC_UPCALL_STRUCT &b, const uint8_t *tail, uint32_t tail_len,
               brevan_post_it_req *p) {
        tails.push_back(tail_len);
        cmdlens.push_back(b.cmdlen);
        if (b.command[0] == 0x5E) {
            EXPECT_EQ(std::vector<uint8_t>(24, 0), std::vector<uint8_t>(tail, tail + 24));
            EXPECT_EQ(0, memcmp(tail, b.s_KernBufDescr.bufptr, 24));
        }
        if (b.command[0] == 0x55) {
            EXPECT_EQ(0x42, tail[0]);
        }
        if (b.command[0] == 0x2A) {
            EXPECT_EQ(0x42, static_cast<uint8_t *>(b.s_KernBufDescr.bufptr)[0]);
            if (tail_len) {
                EXPECT_EQ(0x42, tail[0]);
            }
            p->user_vdevres.status = 0x80000000u;  // the server keeps the transfer buffer
            // With that status the buffer belongs to the server, so the responder must release it
            // itself. The host still sees GOOD for the write.
            free(b.s_KernBufDescr.bufptr);
        }
    };
    serve();
    kbv_initiator *ini = kbv_host_new(KBV_TRANSPORT_FC, nullptr, nullptr);
    ASSERT_EQ(7, kbv_host_attach(ini, 1, 1, 3, 0, 0, 0, 0));
    std::vector<uint8_t> out(512, 0x42), in(24);
    kbv_host_result res{};
    uint8_t w10[10] = {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    uint8_t ms10[10] = {0x55, 0x10, 0, 0, 0, 0, 0, 2, 0, 0};
    uint8_t prin[10] = {0x5E, 0, 0, 0, 0, 0, 0, 0, 24, 0};
    uint8_t longcdb[20] = {0xC0};
    int given = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting);
        // Comparing the pointers is enough, since c refers to an element of cases itself. The
        // first round leaves the setting untouched and so tests the default.
        if (c.setting != cases[0].setting) {
            ASSERT_TRUE(kbv_test_set("dataout_tail", c.setting));
        }
        // No lock is needed: the responder touches tails only inside exec, and no command is under
        // way here.
        tails.clear();
        ASSERT_EQ(0, kbv_host_exec_sync(ini, w10, 10, out.data(), 512, nullptr, 0, &res));
        EXPECT_EQ(0, res.scsi_status);
        ASSERT_EQ(0, kbv_host_exec_sync(ini, ms10, 10, out.data(), 512, nullptr, 0, &res));
        // A data-in buffer reused after data-out holds zeros, not the earlier command's bytes.
        ASSERT_EQ(0, kbv_host_exec_sync(ini, prin, 10, nullptr, 0, in.data(), 24, &res));
        ASSERT_EQ(0, kbv_host_exec_sync(ini, longcdb, 20, nullptr, 0, nullptr, 0, &res));
        EXPECT_EQ(c.tails, tails);
        EXPECT_EQ(20u, cmdlens.back());
        // Only the WRITE gives its buffer away, so the counter grows by one per round: 1, then 2.
        EXPECT_EQ(++given, kbv_test_counters().given_away);
    }
    kbv_host_free(ini);
}

TEST_F(kbvHost, DetachRequestNotifiesAndLaterCommandsAreRefused) {
    start();
    memory_disk();
    serve();
    struct Notice {
        std::mutex mu;
        int handle = 0;
    } notice;
    kbv_initiator *quiet = kbv_host_new(KBV_TRANSPORT_FC, nullptr, nullptr);
    kbv_initiator *told = kbv_host_new(
        KBV_TRANSPORT_FC,
        [](void *u, kbv_initiator *, int handle) {
            auto *n = static_cast<Notice *>(u);
            std::lock_guard<std::mutex> g(n->mu);
            n->handle = handle;
        },
        &notice);
    ASSERT_EQ(7, kbv_host_attach(quiet, 1, 1, 3, 0, 0, 0, 0));
    ASSERT_EQ(7, kbv_host_attach(told, 2, 1, 3, 0, 0, 0, 1));
    // Both initiators hold handle 7, so the token alone decides which of them is asked to let go.
    brevan_detach_callback_req d{7, kbv_host_token(quiet)};
    ASSERT_EQ(0, io(KBV_DETACH_CALLBACK, &d));
    ASSERT_TRUE(wait_seen(UP_DETACH_QUIET, 1));  // the default: a quiet detach
    EXPECT_EQ(7, last(UP_DETACH_QUIET).body<BREVAN_VDEV_DETACH_UPCALL_STRUCT>().attach_handle);
    uint8_t tur[6] = {};
    kbv_host_result res{};
    ASSERT_EQ(0, kbv_host_exec_sync(quiet, tur, 6, nullptr, 0, nullptr, 0, &res));
    // The in-memory disk would answer this command with GOOD, so -6 shows that it was refused on
    // the host side.
    EXPECT_EQ(-6, res.raw_status);
    EXPECT_EQ(0x25, res.sense[12]);
    d.detach_callback = kbv_host_token(told);
    ASSERT_EQ(0, io(KBV_DETACH_CALLBACK, &d));
    kbv_test_idle();
    {
        std::lock_guard<std::mutex> g(notice.mu);
        EXPECT_EQ(7, notice.handle);
    }
    // Still the one from the first initiator: a callback takes the place of the automatic quiet
    // detach, it does not add to it.
    EXPECT_EQ(1u, count(UP_DETACH_QUIET));
    // A token that no initiator has is refused, even though the handle 7 is in use.
    d.detach_callback = reinterpret_cast<void *>(0xFFFF800000990000ULL);
    EXPECT_EQ(-EINVAL, io(KBV_DETACH_CALLBACK, &d));
    kbv_host_free(quiet);
    kbv_host_free(told);
}

// The server tells the holder of a handle it releases on a detach that is not quiet; the initiator has
// let go already and asks nothing back (the server would log an invalid handle for every detach). A
// notice for a handle it holds is carried out once, however often it comes.
TEST_F(kbvHost, OwnDetachIsNotAskedBackAndANoticeIsCarriedOutOnce) {
    start();
    memory_disk();
    // Set before serve(), because the responder reads it without a lock.
    tell_on_detach = true;
    serve();
    kbv_initiator *ini = kbv_host_new(KBV_TRANSPORT_ISCSI, nullptr, nullptr);
    ASSERT_EQ(7, kbv_host_attach(ini, 1, 1, 3, 0, 0, 0, 0));
    ASSERT_EQ(0, kbv_host_detach(ini, false));
    kbv_test_idle();
    // The responder did send a notice during the detach; had the initiator acted on it, a quiet
    // detach would be recorded here.
    EXPECT_EQ(0u, count(UP_DETACH_QUIET));

    ASSERT_EQ(7, kbv_host_attach(ini, 1, 1, 3, 0, 0, 0, 0));
    brevan_detach_callback_req d{7, kbv_host_token(ini)};
    ASSERT_EQ(0, io(KBV_DETACH_CALLBACK, &d));
    // The repeated notice is accepted as well, yet it must not lead to a second quiet detach.
    ASSERT_EQ(0, io(KBV_DETACH_CALLBACK, &d));
    ASSERT_TRUE(wait_seen(UP_DETACH_QUIET, 1));
    // The first quiet detach has been seen; letting the host side go idle gives a wrong second one
    // the chance to show up before the count is taken.
    kbv_test_idle();
    EXPECT_EQ(1u, count(UP_DETACH_QUIET));
    kbv_host_free(ini);
}

// The largest request and the largest answer pass; a longer frame and one that stops half-way are
// cut off (the latter at the time-out, on the clock seam), while a connection idle between frames
// stays and is served.
TEST_F(kbvHost, HostChannelBoundsFramesNotIdleConnections) {
    BvTestClock clock;
    start();
    std::vector<uint8_t> data_in(KBVH_MAX_DATA), sense(252);
    for (size_t i = 0; i < data_in.size(); ++i) data_in[i] = uint8_t(i * 7);
    sense[0] = 0x70;
    sense[2] = 5;
    exec = [&](const BREVAN_VDEV_EXEC_UPCALL_STRUCT &b, const uint8_t *, uint32_t, brevan_post_it_req *p) {
        // Other commands, such as the 0x3B sent with the largest data-out, keep the zeroed answer.
        // 0x3C returns the full 252 bytes of sense together with KBVH_MAX_DATA bytes of data,
        // which makes the largest answer.
        if (b.command[0] != 0x3C) return;  // GOOD
        p->user_vdevres.status = 0x605;
        p->user_vdevres.sense_data = sense.data();
        p->user_vdevres.sense_data_length = uint32_t(sense.size());
        p->user_vdevres.bufdescr = flat(data_in.data(), KBVH_MAX_DATA, true);
        p->user_vdevres.actual_length = KBVH_MAX_DATA;
    };
    serve();
    ASSERT_EQ(0, kbv_hostsock_start());
    kbvh_conn c;
    ASSERT_EQ(0, kbvh_connect(&c, kbv_hostsock_path()));
    int handle = 0;
    ASSERT_EQ(0, kbvh_attach(&c, 1, 1, 3, &handle));
    EXPECT_EQ(7, handle);
    uint8_t cdb16[16] = {0x3B};
    std::vector<uint8_t> out(KBVH_MAX_DATA, 0x5A);
    kbvh_answer a;
    ASSERT_EQ(0, kbvh_exec(&c, cdb16, 16, out.data(), KBVH_MAX_DATA, 0, &a));
    EXPECT_EQ(0, a.scsi_status);
    uint8_t rb[10] = {0x3C};
    ASSERT_EQ(0, kbvh_exec(&c, rb, 10, nullptr, 0, KBVH_MAX_DATA, &a));
    EXPECT_EQ(2, a.scsi_status);
    EXPECT_EQ(sense, a.sense);
    EXPECT_EQ(data_in, a.data_in);

    int over = bvtest_connect_unix(kbv_hostsock_path());
    uint8_t head[5];
    // A frame opens with its length as four little-endian bytes. One more than the maximum must
    // get the connection closed on the header alone, as no body follows.
    store_le32(head, KBVH_MAX_REQUEST + 1);
    head[4] = 2;
    ASSERT_EQ(5, send(over, head, 5, MSG_NOSIGNAL));
    EXPECT_TRUE(bvtest_closed_by_peer(over));
    int half = bvtest_connect_unix(kbv_hostsock_path());
    // Three bytes do not even complete the length, but they begin a frame, and that starts its
    // time limit. The idle connection below sends nothing and so has no limit running.
    ASSERT_EQ(3, send(half, head, 3, MSG_NOSIGNAL));
    int idle = bvtest_connect_unix(kbv_hostsock_path());
    // The three are c, half and idle; the oversized one has been cut already. Waiting for the
    // count makes sure that the channel has taken up the late ones before the clock moves.
    ASSERT_TRUE(bvtest_eventually([] { return kbv_hostsock_connections() == 3; }));
    // The frame's time runs from when the channel saw its first bytes, which this thread cannot see:
    // the clock is moved on until the cut comes.
    bool cut = false;
    for (int i = 0; i < 40 && !cut; ++i) {
        // One microsecond more than the limit of 10000 ms that the log line below names. If the
        // channel saw the bytes only after a step, the next step cuts the frame.
        clock.advance_us(10000ull * 1000 + 1);
        cut = bvtest_closed_by_peer(half, 250);
    }
    EXPECT_TRUE(cut);
    pollfd p{idle, POLLIN, 0};
    // Zero from poll without waiting means neither data nor a hang-up is pending, so the channel
    // has not closed this end.
    EXPECT_EQ(0, poll(&p, 1, 0)) << "an idle connection stays";
    // Takes over the idle descriptor, so kbvh_close(&later) closes it and idle must not be closed
    // again.
    kbvh_conn later{idle};
    ASSERT_EQ(0, kbvh_attach(&later, 1, 2, 3, &handle));
    EXPECT_EQ(7, handle);
    EXPECT_NE(std::string::npos,
              bvtest_read_file(tlog_path()).find("a frame not complete within 10000 ms; connection closed"));
    kbvh_close(&later);
    kbvh_close(&c);
    close(over);
    close(half);
    EXPECT_TRUE(bvtest_eventually([] { return kbv_hostsock_connections() == 0; }));
    kbv_hostsock_stop();
    // The responder has to end while the test clock still exists and before finish(), since its
    // fetch wakes only as that clock moves.
    stop_responder(clock);
    finish();
}

TEST_F(kbvHost, ResetsCompleteByRequest27OrTimeOut) {
    BvTestClock clock;
    start();
    serve();
    struct Done {
        std::mutex mu;
        std::vector<int> st;
    } done;
    auto fn = [](void *u, int status) {
        auto *d = static_cast<Done *>(u);
        // Completions arrive on the host thread, so the list is shared with the test.
        std::lock_guard<std::mutex> g(d->mu);
        d->st.push_back(status);
    };
    uint32_t items[3] = {4, 5, 6};
    ASSERT_EQ(0, kbv_host_reset(0, items, 3, fn, &done));
    ASSERT_TRUE(wait_seen(UP_RESET, 1));
    KbvRec r = last(UP_RESET);
    EXPECT_EQ(3u, r.body<S_BREVAN_VDEV_RESET>().num_items);
    // The item list follows the reset structure in the record; index 1 is the second id sent, 5.
    EXPECT_EQ(5u, reinterpret_cast<const uint32_t *>(
                      r.area(sizeof(vtl_upcall_args) + sizeof(S_BREVAN_VDEV_RESET)))[1]);
    std::vector<uint32_t> many(1025);
    // One over the limit of 1024. Nothing is sent and fn is not called: the record awaited below
    // is the second, not the third, and the final list holds two results.
    EXPECT_EQ(-EINVAL, kbv_host_reset(1, many.data(), 1025, fn, &done));
    std::vector<uint32_t> ninetynine(99);
    ASSERT_EQ(0, kbv_host_reset(1, ninetynine.data(), 99, fn, &done));
    // The request must have reached the responder before the clock jumps, so that the time-out
    // hits a reset the server already holds.
    ASSERT_TRUE(wait_seen(UP_RESET, 2));
    kbv_test_clock_step(clock, 30 * 1000 * 1000);
    kbv_test_idle();
    {
        std::lock_guard<std::mutex> g(done.mu);
        // The first reset was completed by the responder; the one with 99 items was left open and
        // ended by the 30 seconds.
        EXPECT_EQ((std::vector<int>{0, -ETIMEDOUT}), done.st);
    }
    stop_responder(clock);
    finish();
}

TEST_F(kbvHost, LateAttachAnswerIsUndone) {
    BvTestClock clock;
    start();
    kbv_initiator *ini = kbv_host_new(KBV_TRANSPORT_ISCSI, nullptr, nullptr);
    std::atomic<int> got{0};
    // The attach blocks until it is answered or times out, so it gets its own thread while the
    // test plays the server without a responder.
    std::thread t([&] { got = kbv_host_attach(ini, 3, 1, 3, 0, 0, 0, 0); });
    KbvRec r = fetch_one();
    ASSERT_EQ(UP_ATTACH, r.type());
    // The attaching thread must already wait on the clock; moved earlier, the clock would not run
    // out its wait.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance_us(30 * 1000 * 1000);
    t.join();
    EXPECT_EQ(-ETIMEDOUT, got.load());
    // The late answer is still accepted from the server, though the caller has gone. Handle 9 then
    // has no owner, and the quiet detach fetched next must name it.
    ASSERT_EQ(0, answer(r.hdr().reqnum, 9));
    KbvRec q = fetch_one();
    ASSERT_EQ(UP_DETACH_QUIET, q.type());
    EXPECT_EQ(9, q.body<BREVAN_VDEV_DETACH_UPCALL_STRUCT>().attach_handle);
    kbv_host_free(ini);
    finish();
}

TEST_F(kbvHost, ShutdownFailsOutstandingCommands) {
    start();
    exec = [](const BREVAN_VDEV_EXEC_UPCALL_STRUCT &, const uint8_t *, uint32_t, brevan_post_it_req *) {};
    kbv_initiator *ini = kbv_host_new(KBV_TRANSPORT_FC, nullptr, nullptr);
    std::thread t([&] {
        KbvRec r = fetch_one();
        answer(r.hdr().reqnum, 7);
    });
    ASSERT_EQ(7, kbv_host_attach(ini, 1, 1, 3, 0, 0, 0, 0));
    // The helper serves only the attach. It must be finished before the test fetches, or the two
    // could take each other's records.
    t.join();
    uint8_t tur[6] = {};
    // Starts at 1, which is none of the SCSI statuses the host reports, so the final 2 can only
    // come from the completion.
    std::atomic<int> status{1};
    ASSERT_EQ(0, kbv_host_exec(
                     ini, tur, 6, nullptr, 0, nullptr, 0,
                     [](void *u, const kbv_host_result *r) {
                         static_cast<std::atomic<int> *>(u)->store(r->scsi_status);
                     },
                     &status));
    // Fetching the command without answering it leaves it in the server's hands, which is the
    // state the shutdown has to clear.
    EXPECT_EQ(UP_EXEC, fetch_one().type());
    EXPECT_EQ(1, kbv_test_counters().host_commands);
    int zero = 0;
    ASSERT_EQ(0, io(KBV_SHUTDOWN, &zero));
    // The completion runs on the host thread, so the test lets that come to rest before it reads
    // status.
    kbv_test_idle();
    EXPECT_EQ(2, status.load());
    EXPECT_EQ(0, kbv_test_counters().host_commands);
    kbv_host_free(ini);
}

}  // namespace
