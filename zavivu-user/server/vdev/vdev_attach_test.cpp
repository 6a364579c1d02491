/*
 * Exercises attaching to and detaching from devices against a real device layer that runs without
 * the event thread. Each fixture test starts with device 5 and three clients. Handles come back as
 * positive numbers and refusals as negated errno values. The detach callbacks append to shared
 * lists, which the tests compare with the handles they opened to prove who was told, how often and
 * in what order. The last test stands outside the fixture and builds its own layer to check the
 * device and client collections.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bv_clock.h"
#include "vdev_testutil.h"

namespace {

// Detach callbacks seen, in order.
std::mutex g_cb_mu;
// Guarded by g_cb_mu, because the forced detach test runs its callbacks on a second thread.
std::vector<int> g_called;
std::vector<int> g_let_go;  // results of the holders' own detaches
void record_cb(int handle) {
    std::lock_guard<std::mutex> g(g_cb_mu);
    g_called.push_back(handle);
}
// A holder that lets go when told.
void letting_go_cb(int handle) {
    record_cb(handle);
    int r = brevan_vdev_detach_quiet(handle);
    // Locked only now: record_cb has already taken and released the mutex, and a std::mutex must
    // not be locked twice by one thread.
    std::lock_guard<std::mutex> g(g_cb_mu);
    g_let_go.push_back(r);
}
// Returns a copy made under the lock, so a comparison never reads the list while a callback
// appends to it.
std::vector<int> called() {
    std::lock_guard<std::mutex> g(g_cb_mu);
    return g_called;
}

class vdev_attach : public ::testing::Test {
  protected:
    // Built with the fixture, before SetUp, and torn down after the test, when its destructor
    // frees the devices a test left behind.
    VdevLayer layer{false};
    brevan_vDevice *v = nullptr;
    void SetUp() override {
        g_called.clear();
        g_let_go.clear();
        // Client 1 has rights 3 and the others 1; the tests here attach with mode 1026 only as
        // client 1.
        v = make_vdev(5, VDEV_TYPE_VDISK, {{1, 3}, {2, 1}, {3, 1}});
    }
    // Returns the new handle (> 0) or a negated errno value, such as -16 for EBUSY.
    int attach(int client, int mode, uint32_t vdev = 5, brevan_detach_fn cb = record_cb) {
        return brevan_vdev_attach(vdev, client, mode, cb, -1, -1, 9, -1);
    }
};

TEST_F(vdev_attach, ExclusiveUseRules) {
    int h2 = attach(2, 1);
    ASSERT_GT(h2, 0);
    // Refused although the open attachment is a plain one of another client: exclusive use needs
    // the device to itself.
    EXPECT_EQ(-16, attach(1, 1026));  // exclusive beside an open attachment
    ASSERT_EQ(0, brevan_vdev_detach_quiet(h2));
    int h1 = attach(1, 1026);
    ASSERT_GT(h1, 0);
    EXPECT_EQ(-16, attach(2, 1));  // plain beside an exclusive holder
    EXPECT_EQ(-16, attach(1, 1));  // the holder too
    // A zombie holder blocks nobody; an attachment of another device neither.
    get_vdev_attach_info(h1)->zombie = 1;
    EXPECT_GT(attach(2, 1), 0);
    make_vdev(6, VDEV_TYPE_VDISK, {{1, 3}});
    // Device 5 still has a live plain attachment here, so success shows that the check looks at
    // the attachments of device 6 alone.
    EXPECT_GT(attach(1, 1026, 6), 0);
}

TEST_F(vdev_attach, RefusalsByDeviceAndClientState) {
    struct Case {
        const char *what;
        // Captureless lambdas convert to this plain function pointer. It runs after the resets in
        // the loop, so a case sets only what differs from the defaults.
        void (*set)(brevan_vDevice *v);
        uint32_t vdev;
        int client;
        int want;
    } cases[] = {
        {"unknown client", [](brevan_vDevice *) {}, 5, 9, -13},
        {"missing device", [](brevan_vDevice *) {}, 77, 1, -6},
        {"replica", [](brevan_vDevice *d) { d->isReplica = 1; }, 5, 1, -13},
        {"raw node writing", [](brevan_vDevice *d) { d->cdevLock = CDEV_LOCK_WRITING; }, 5, 1, -16},
        {"shutting down", [](brevan_vDevice *d) { d->shutting_down = 1; }, 5, 1, -6},
        // Failover on with our ranges set: ids outside them are the partner's, not here yet.
        {"partner's client",
         [](brevan_vDevice *) {
             // Client 90 lies outside 1..50, so the answer is -16 (busy) instead of the -13 for an
             // unknown client.
             isFailover = 1;
             clntRange[0] = {1, 50};
         },
         5, 90, -16},
        {"own unknown client",
         [](brevan_vDevice *) {
             // Client 9 lies inside 1..50, so it is ours and plainly unknown: -13, as without
             // failover.
             isFailover = 1;
             clntRange[0] = {1, 50};
         },
         5, 9, -13},
        {"partner's device",
         [](brevan_vDevice *) {
             // The range sits in slot 1 here and in slot 0 elsewhere. Device 77 is outside 1..10,
             // which turns the -6 of a missing device into -16.
             isFailover = 1;
             vdevRange[1] = {1, 10};
         },
         77, 1, -16},
        {"ranges without failover",
         [](brevan_vDevice *) {
             // The same kind of range has no effect while isFailover is 0, so device 77 is simply
             // missing.
             vdevRange[0] = {1, 10};
         },
         77, 1, -6},
    };
    for (const Case &c : cases) {
        brevan_init_table();  // ranges unset; attachments start afresh
        // Cases do not undo their changes, so each flag one of them may have set is put back
        // before the next.
        isFailover = 0;
        v->isReplica = 0;
        v->cdevLock = 0;
        v->shutting_down = 0;
        c.set(v);
        EXPECT_EQ(c.want, attach(c.client, 1, c.vdev)) << c.what;
        // A refused attach must leave no count behind on the fixture's device, even where the case
        // asked for device 77.
        EXPECT_EQ(0, v->attached) << c.what;
    }
}

TEST_F(vdev_attach, HandlesWrapAndSkipThoseInUse) {
    // Two below the wrap: 0x7FFFFFFF is the largest int, and the handle after it must be 1, since
    // 0 and negative values mean no attachment.
    brevan_set_next_attach_handle(0x7FFFFFFE);
    EXPECT_EQ(0x7FFFFFFE, attach(1, 1));
    EXPECT_EQ(0x7FFFFFFF, attach(2, 1));
    EXPECT_EQ(1, attach(3, 1));
    brevan_set_next_attach_handle(0x7FFFFFFE);
    EXPECT_EQ(2, attach(1, 1));  // 0x7FFFFFFE, 0x7FFFFFFF and 1 are still open
    EXPECT_EQ(4u, qlncoll_count(&attachments));
}

TEST_F(vdev_attach, NewAttachmentState) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
    // Opened through the lower-level call, because the attach helper has no way to pass a peer
    // address.
    int h = _brevan_open(5, nullptr, 1, &peer, 1026, 2, 0, 12, 3, nullptr);
    ASSERT_GT(h, 0);
    brevan_t *a = get_attachment_from_handle(h);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(v, a->vdev);
    EXPECT_EQ(get_client(v, 1), a->client);
    EXPECT_EQ(1, a->attach.client_id);
    EXPECT_EQ(0x29, a->unit_attention);
    const uint8_t ini[8] = {0, 0, 0, 0, 127, 0, 0, 1}, tgt[8] = {0, 0, 0, 0, 0, 0, 0, 12};
    EXPECT_EQ(0, memcmp(ini, a->initiator.id, 8));
    EXPECT_EQ(0, memcmp(tgt, a->target.id, 8));
    EXPECT_EQ(2, a->host);
    EXPECT_EQ(3, a->lun);
    EXPECT_EQ(1, v->attached);
    EXPECT_EQ(1, get_client(v, 1)->attached);
    EXPECT_EQ(1026, get_client(v, 1)->connattrib);
    EXPECT_EQ(5, get_vdev_from_attach(h));

    brevan_vDevice *view = make_vdev(8, VDEV_TYPE_COPY, {{1, 1}});
    int hv = attach(1, 1, 8);
    ASSERT_GT(hv, 0);
    // A VDEV_TYPE_COPY attachment starts with no unit attention, while the VDISK one above started
    // with 0x29.
    EXPECT_EQ(0, get_attachment_from_handle(hv)->unit_attention);
    EXPECT_EQ(view, enumerate_attachment(a)->vdev);
    // The walk yields the attachment after the given one; hv is the last, so nothing follows it.
    EXPECT_EQ(nullptr, enumerate_attachment_by_handle(hv));

    const uint8_t id3[3] = {0xA, 0xB, 0xC};
    // Shorter ids are padded with zeros on the left: three bytes land at offsets 5..7, and a
    // length of 1 takes only 0xA, to offset 7.
    EXPECT_EQ(0, brevan_vdev_set_device_id(h, 3, id3, 1, id3, 7));
    const uint8_t ini3[8] = {0, 0, 0, 0, 0, 0xA, 0xB, 0xC}, tgt1[8] = {0, 0, 0, 0, 0, 0, 0, 0xA};
    EXPECT_EQ(0, memcmp(ini3, a->initiator.id, 8));
    EXPECT_EQ(0, memcmp(tgt1, a->target.id, 8));
    // Nine bytes do not fit an 8-byte id. The array holds only three, so the length has to be
    // refused before any byte is read.
    EXPECT_EQ(-22, brevan_vdev_set_device_id(h, 9, id3, 1, id3, 7));
    EXPECT_EQ(-6, brevan_vdev_set_device_id(12345, 1, id3, 1, id3, 7));
    EXPECT_EQ(-6, brevan_vdev_set_version(12345, 1));
}

TEST_F(vdev_attach, ReleasesAndCallbacks) {
    // h1 and h2 belong to one client, so that the client's state can be watched when the first of
    // them goes and again when the last does.
    int h1 = attach(1, 1), h2 = attach(1, 1), h3 = attach(2, 1, 5, letting_go_cb);
    ASSERT_GT(h3, 0);
    EXPECT_EQ(0, brevan_vdev_detach(h1));
    EXPECT_EQ(std::vector<int>({h1}), called());
    EXPECT_EQ(-6, brevan_vdev_detach(h1));
    // h2 is still open, so the client keeps its connattrib; it drops to -1 only with the client's
    // last attachment.
    EXPECT_EQ(1, get_client(v, 1)->attached);
    EXPECT_EQ(1, get_client(v, 1)->connattrib);
    EXPECT_EQ(0, brevan_vdev_detach_quiet(h2));
    EXPECT_EQ(-1, get_client(v, 1)->connattrib);
    EXPECT_EQ(std::vector<int>({h1}), called());
    // A callback that detaches again from inside finds the handle gone.
    EXPECT_EQ(0, brevan_vdev_detach(h3));
    // An ordinary detach removes the handle before it calls back, so the holder's own detach gets
    // -6.
    EXPECT_EQ(std::vector<int>({-6}), g_let_go);
    EXPECT_EQ(0, v->attached);

    // Selects attachments by their callback function and returns how many it released; none is
    // open at this point.
    EXPECT_EQ(0, brevan_vdev_detach_all(reinterpret_cast<void *>(letting_go_cb)));
    attach(1, 1);
    attach(2, 1);
    attach(3, 1, 5, letting_go_cb);
    g_called.clear();
    EXPECT_EQ(2, brevan_vdev_detach_all(reinterpret_cast<void *>(record_cb)));
    EXPECT_TRUE(called().empty());  // quietly
    EXPECT_EQ(1, v->attached);
}

TEST_F(vdev_attach, ForcedDetachWaitsASecondThenReleases) {
    // The second of waiting passes only when the test advances this clock.
    BvTestClock clock;
    int polite = attach(1, 1, 5, letting_go_cb);
    int stubborn = attach(1, 1);
    int other = attach(2, 1);
    // Runs on its own thread because the call blocks while the stubborn holder stays attached.
    std::thread t([&] { brevan_do_detach(get_client(v, 1), 5); });
    // Once the thread waits on the clock, the first round of callbacks is over and its effects can
    // be checked without a race.
    ASSERT_TRUE(clock.wait_for_waiters(1));  // polling
    EXPECT_EQ(nullptr, get_attachment_from_handle(polite));
    // In a forced detach the callback comes while the handle is still open, so the holder's own
    // detach succeeds with 0.
    EXPECT_EQ(std::vector<int>({0}), g_let_go);
    ASSERT_NE(nullptr, get_attachment_from_handle(stubborn));
    EXPECT_EQ(1, get_vdev_attach_info(stubborn)->zombie.load());
    EXPECT_EQ(0, get_vdev_attach_info(other)->zombie.load());
    clock.advance_us(1000001);
    t.join();
    EXPECT_EQ(nullptr, get_attachment_from_handle(stubborn));
    EXPECT_NE(nullptr, get_attachment_from_handle(other));
    // polite let go when told and is not called again; stubborn hears a second time when it is
    // released.
    EXPECT_EQ(std::vector<int>({polite, stubborn, stubborn}), called());  // told, then released
    EXPECT_EQ(0, get_client(v, 1)->attached);
}

TEST_F(vdev_attach, FreedDeviceTakesItsAttachmentsAlong) {
    int h = attach(1, 1);
    ASSERT_GT(h, 0);
    free_vdev(5);
    EXPECT_EQ(nullptr, get_vdev(5));
    EXPECT_EQ(nullptr, get_attachment_from_handle(h));
    EXPECT_EQ(-6, brevan_vdev_detach(h));
    // Freeing the device drops its attachments without telling their holders.
    EXPECT_TRUE(called().empty());
    EXPECT_EQ(-1, get_vdev_from_attach(h));
}

TEST(vdev_devices, CollectionWalkGuidAndPage) {
    VdevLayer layer(false);
    brevan_vDevice *a = make_vdev(30, VDEV_TYPE_VDISK), *b = make_vdev(10, VDEV_TYPE_TLE);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(nullptr, new_vdev(30));  // exists
    // enumerate_vdev gives the device with the next higher id, whatever the order of creation: 0
    // leads to 10, 10 to 30, and 30 to the end.
    EXPECT_EQ(b, enumerate_vdev(0));
    EXPECT_EQ(a, enumerate_vdev(10));
    EXPECT_EQ(nullptr, enumerate_vdev(30));
    EXPECT_EQ(1, a->preservation_enabled);
    EXPECT_EQ(1u, a->persistent_resv_by_dev);
    ASSERT_NE(nullptr, a->pr_page);
    EXPECT_EQ(&a->this_access_lock, a->access_lock);
    memset(a->guid, 0xAB, 16);
    uint8_t g[16];
    EXPECT_EQ(0, brevan_vdev_get_guid(30, g));
    EXPECT_EQ(0xAB, g[15]);
    EXPECT_EQ(-6, brevan_vdev_get_guid(31, g));
    EXPECT_EQ(30, brevan_guid_to_vdev(g));
    g[0] = 0;
    EXPECT_EQ(-1, brevan_guid_to_vdev(g));

    EXPECT_NE(nullptr, brevan_new_client(a, 4, 3));
    EXPECT_EQ(nullptr, brevan_new_client(a, 4, 3));  // already a client
    EXPECT_NE(nullptr, brevan_new_client(a, 2, 1));
    // The refused duplicate of client 4 was not counted.
    EXPECT_EQ(2u, a->client_count);
    EXPECT_EQ(-1, get_client(a, 2)->connattrib);
    EXPECT_EQ(nullptr, get_client(a, 3));
    EXPECT_EQ(nullptr, print_clients(a, 3));
}

}  // namespace
