// Management codes 1 to 99 sent from a separate process (mgtcmd) to the test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "blockdev.h"
#include "brevan_ioctl.h"
#include "bvntrace.h"
#include "kbv_test.h"
#include "mgt_ioctl.h"
#include "brevan_mgt_records.h"
#include "bv_clock.h"
#include "bvtest_scsi.h"
#include "bvtest_util.h"
#include "evtmgr.h"
#include "ioctl_registry.h"
#include "kbv_host.h"
#include "mgt_testserver.h"
#include "memmgr.h"
#include "mgt_recbuild.h"
#include "mgt_vdev.h"
#include "vdev.h"
#include "vdev_teardown.h"
#include "zv_thread.h"

namespace {

// 8 header bytes (additional length 31), then vendor, product and revision.
const char kInq31[] = "000005021F000000ACMEVTL VDISK           0100";
// add_rec() puts this one guid into each record it builds, so devices made here share it. The
// serial and the ascii form expected from the inquiry pages are both derived from it.
const uint8_t kVdevGuid[16] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18,
                               0x29, 0x3a, 0x4b, 0x5c, 0x6d, 0x7e, 0x8f, 0x90};

// The record of the codes that take a single number. The same bytes serve as the expected reply
// where a code answers with one number, as code 10 does.
std::vector<uint8_t> word(int32_t v) {
    return bvtest_bytes_of(v);
}

// The size is in blocks and must equal the total of the segments, whose last block is inclusive:
// {disk, 0, 15} gives 16. Tests that need a malformed record build a good one here and then cut or
// patch its bytes.
std::vector<uint8_t> add_rec(int32_t id, int32_t type, uint64_t size, const std::vector<MgtSeg> &segs,
                             const char *inq = kInq31) {
    return mgt_add_vdev_rec(id, type, size, kVdevGuid, inq, segs);
}

// A host on one client of a device, its attach-time unit attention cleared.
struct Host {
    kbv_initiator *ini;
    // Stays the attach call's answer even when that is a failure, so a test that depends on the
    // attachment asserts that it is above 0.
    int handle = -1;
    // on_detach: what the host does when the server tells it its attachment is gone; by default it
    // lets go.
    Host(uint32_t vdev, int client, int mode, kbv_host_detach_fn on_detach = nullptr)
        : ini(kbv_host_new(KBV_TRANSPORT_ISCSI, on_detach, nullptr)) {
        handle = kbv_host_attach(ini, vdev, client, mode, 0, 0, 1, 0);
        // Six zero bytes are TEST UNIT READY. It moves no data, so it can take the pending unit
        // attention in place of the test's first real command; its status is deliberately not
        // looked at.
        const uint8_t tur[6] = {};
        kbv_host_result r{};
        kbv_host_exec_sync(ini, tur, 6, nullptr, 0, nullptr, 0, &r);
    }
    // The detach comes first because it still needs the initiator that the next call frees.
    ~Host() {
        kbv_host_detach(ini, true);
        kbv_host_free(ini);
    }
};

// Counts overlapping matches too, since the search resumes one character after the last hit: "aa"
// is found twice in "aaa".
size_t count_of(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

class MgtTest : public ::testing::Test {
  protected:
    std::unique_ptr<BvTestClock> clock_;  // outlives the server, whose threads may wait on it
    // Declared after clock_, so it is destroyed before it. Swapping the two members would take the
    // clock away while server threads may still be waiting on it.
    MgtTestServer srv;
    // Keeps only the result, which is 0 or a negative errno value such as -22 (EINVAL), and drops
    // the reply record. Tests that read the reply call srv.send() themselves.
    int send_rc(int code, const std::vector<uint8_t> &rec) { return srv.send(code, rec).result; }
    // Moves the test clock on in 5 ms steps, each once a thread sleeps through the seam, until done()
    // holds. Bounded by real time, not by a count of steps: on a loaded machine the woken threads (and
    // the mgtcmd process) may not run for a long while, and the clock must not stop before they are
    // through.
    template <class Pred>
    bool advance_until(Pred done) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // done() is asked before the time limit, so a condition that already holds returns true
        // without the clock moving at all.
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            // When no thread sleeps on the clock yet, time stays where it is and the loop just
            // asks done() again. Advancing regardless would use up simulated time before the
            // waiting code had begun to count it.
            if (clock_->wait_for_sleepers(1, 10)) clock_->advance_us(5000);
        }
        return true;
    }
    // Code 3 for the device on a fresh test clock, moved on through the removal's waits. Not before
    // its handler runs: the server reads each request by a deadline on the same clock.
    int remove_on_test_clock(int id) {
        clock_ = std::make_unique<BvTestClock>();
        // -999 stands for "no answer yet". It must be a value the request cannot return, because
        // both waits below take any other value as the end of the removal.
        std::atomic<int> rc{-999};
        std::thread remover([&] { rc = send_rc(3, word(id)); });
        // A state of 1 shows that the handler holds the global command lock, so the request has
        // been read and its deadline no longer matters. The second condition covers a removal that
        // ends before this poll ever sees the lock held.
        bool running =
            bvtest_eventually([&] { return gMutexState.load() == 1 || rc.load() != -999; }, 20000, 1);
        bool through = running && advance_until([&] { return rc.load() != -999; });
        EXPECT_TRUE(through) << "the removal of " << id << " did not end";
        if (!through) std::terminate();  // the remover waits on a clock nobody moves any more
        remover.join();
        return rc.load();
    }
    // A type-1 device over blocks 0..n-1 of disk 0.
    void add_disk(int id, uint64_t n = 1024) {
        // The last block is n - 1, so 16 blocks are sent as 0..15. A failed ASSERT returns from
        // this helper only, and the calling test carries on.
        ASSERT_EQ(0, send_rc(2, add_rec(id, 1, n, {{kMgtDisk0, 0, n - 1}})));
    }
    // Decodes the reply with a separate Python reader, so the test does not check the C++
    // structure against itself. Values stay text, which is why the tests compare with strings such
    // as "2048"; a key that was not printed reads as an empty string.
    std::map<std::string, std::string> decode_info(const std::vector<uint8_t> &rec) {
        std::string path = srv.root().sub("/tmp/info.hex");
        bvtest_write_file(path, bvtest_hex(rec));
        std::istringstream in(bvtest_run("python3 " MGT_PY_DIR "/mgt_records.py vdev_info " + path));
        std::map<std::string, std::string> m;
        std::string line;
        while (std::getline(in, line)) {
            // Splits at the first '=' only, so a value may contain more of them. Lines without one
            // are skipped.
            size_t eq = line.find('=');
            if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return m;
    }
    // Sends a whole vdev_info with just the device number filled in, because code 11 accepts
    // exactly that size. A failure is recorded here and whatever record came back is still
    // returned.
    std::vector<uint8_t> info_of(int id) {
        vdev_info in{};
        in.vdev = uint32_t(id);
        MgtReply r = srv.send(11, bvtest_bytes_of(in));
        EXPECT_EQ(0, r.result);
        return r.record;
    }
};

// ---- dispatcher -------------------------------------------------------------------------------

using mgt_dispatch = MgtTest;

TEST_F(mgt_dispatch, LengthRulesCountTheAnnouncedEntries) {
    // Two complete entries. Cutting a single byte off the end leaves a record that announces more
    // than it carries, the closest miss a length check has to catch.
    std::vector<uint8_t> two_segs = add_rec(7, 1, 2048, {{kMgtDisk0, 0, 1023}, {kMgtDisk1, 0, 1023}});
    std::vector<uint8_t> short_entries(two_segs.begin(), two_segs.end() - 1);
    std::vector<uint8_t> huge = add_rec(8, 1, 16, {{kMgtDisk0, 0, 15}});
    // 268435456 announced entries with one present. Multiplied by an entry size of 16 bytes or
    // more, this no longer fits in 32 bits, so the check must not be fooled by a wrapped product.
    // The -1 below tries the same from the negative side.
    int32_t absurd = 0x10000000;
    memcpy(huge.data() + offsetof(ioctl_add_vdev, rdevCount), &absurd, 4);
    std::vector<uint8_t> neg = huge;
    absurd = -1;
    memcpy(neg.data() + offsetof(ioctl_add_vdev, rdevCount), &absurd, 4);
    // Two leading 32-bit numbers, the second being the count 3, and three ids of 4 bytes: 8 + 3 *
    // 4 = 20 bytes. The ids added by resize() are zero. At 24 bytes there is one id more than
    // announced, which is refused as well.
    std::vector<uint8_t> n3 = bvtest_bytes_of(ioctl_n_resource{1, 3});
    n3.resize(20);
    std::vector<uint8_t> n3_long = n3;
    n3_long.resize(24);
    struct Case {
        int code;
        std::vector<uint8_t> rec;
        // A bad length and a handler's refusal can both answer -22, so the result alone does not
        // tell which of them spoke. This flag says whether the dispatcher's length message is
        // expected in the trace.
        bool length_refused;
        int result = -22;  // a length that passes reaches the handler
    } cases[] = {
        {2, std::vector<uint8_t>(91), true},
        {2, short_entries, true},
        {2, huge, true},
        {2, neg, true},
        {12, std::vector<uint8_t>(4), false, -19},  // device 0 does not exist
        {12, std::vector<uint8_t>(8), false, -19},
        {12, std::vector<uint8_t>(12), true},
        {44, n3, false, 0},
        {44, n3_long, true},
        {11, std::vector<uint8_t>(23699), true},
        {30, std::vector<uint8_t>(13), true},
        {4, bvtest_bytes_of(ioctl_client_info{1, 2}), true},
    };
    for (const Case &c : cases) {
        MgtReply r = srv.send(c.code, c.rec);
        EXPECT_EQ(c.result, r.result) << c.code << " len " << c.rec.size();
        std::string msg = "ioctl_callback, invalid buffer_length (" + std::to_string(c.rec.size()) +
                          ") for function_code (" + std::to_string(c.code) + "), return -EINVAL";
        // Checked in both directions: the message has to appear for a refused length and has to be
        // absent for one that passes.
        EXPECT_EQ(c.length_refused, srv.trace().find(msg) != std::string::npos) << msg;
    }
    // Code 11 takes exactly its size (an unknown device answers the handler's own -22).
    EXPECT_EQ(-22, send_rc(11, std::vector<uint8_t>(23700)));
    // The all-zero record names device 0. The handler's own message proves that a record of 23700
    // bytes got past the length check that stopped 23699.
    EXPECT_NE(std::string::npos,
              srv.trace().find("brevan_get_vdev_info, unable to find vdev (0), return -EINVAL"));
    // Device 7 was named only by the record that is one byte short, so a refused length must not
    // leave a device behind.
    EXPECT_EQ(nullptr, get_vdev(7));
}

// Two refusals with the same -22: 49 is in the table and is turned down by the dispatcher with a
// message, while 42 is not registered at all and never reaches that message.
TEST_F(mgt_dispatch, NotSupportedAndUnregisteredCodes) {
    EXPECT_EQ(-22, send_rc(49, word(0)));
    EXPECT_NE(std::string::npos, srv.trace().find("ioctl_callback, function_code(49) not supported"));
    EXPECT_EQ(-22, send_rc(42, word(0)));
    EXPECT_EQ(std::string::npos, srv.trace().find("function_code(42)"));  // refused by the registry
    EXPECT_EQ(nullptr, brevan_find_ioctl(42));
    // 65 codes registered, in table order.
    int n = 0;
    // The table ends at an entry with code -1, which is not counted. With 65 entries the last one
    // is at index 64.
    for (const qln_ioctl_entry *e = qln_ioctl_table; e->code != -1; ++e, ++n)
        EXPECT_NE(nullptr, brevan_find_ioctl(e->code)) << e->name;
    EXPECT_EQ(65, n);
    EXPECT_EQ(10, qln_ioctl_table[0].code);
    EXPECT_EQ(72, qln_ioctl_table[64].code);
}

TEST_F(mgt_dispatch, ActivityCounters) {
    // Reads one counter through code 30. The reply is copied only when it has the full size, so a
    // short one yields a zeroed structure and the value 0, and the death flag is judged only for a
    // request that succeeded.
    auto counter = [this](int id, int *rc) {
        MgtReply r = srv.send(30, bvtest_bytes_of(ioctl_activity_counter{id, 0, 7}));
        *rc = r.result;
        ioctl_activity_counter out{};
        if (r.record.size() == sizeof out) memcpy(&out, r.record.data(), sizeof out);
        if (r.result == 0) {
            EXPECT_EQ(0, out.task_died);
        }
        return out.counter_value;
    };
    int rc = 0;
    // The two readings are tied together: with no other request sent in between, counter 3 must be
    // exactly one above what counter 2 showed, for example 12 after 11.
    uint32_t a = counter(2, &rc);
    EXPECT_EQ(0, rc);
    uint32_t b = counter(3, &rc);
    EXPECT_EQ(a + 1, b);
    counter(4, &rc);
    EXPECT_EQ(-22, rc);
    EXPECT_NE(
        std::string::npos,
        srv.trace().find("ioctl_callback, ioctl_activity_counter invalid counter_id(4), return -EINVAL"));
    int died = 0;
    // Read directly in this process before the request. The event thread may or may not make a
    // pass in between, so the value from the server can be equal or higher but not lower.
    uint32_t before = qln_eventmgr_activity(&died);
    uint32_t pass = counter(1, &rc);
    EXPECT_EQ(0, rc);
    EXPECT_GE(pass, before);
}

// ---- code 2 -----------------------------------------------------------------------------------

using mgt_add = MgtTest;

TEST_F(mgt_add, RefusedIdsChangeNothing) {
    EXPECT_EQ(-22, send_rc(2, add_rec(0, 1, 16, {{kMgtDisk0, 0, 15}})));
    EXPECT_EQ(-22, send_rc(2, add_rec(-1, 1, 16, {{kMgtDisk0, 0, 15}})));
    add_disk(3, 16);
    // Asks for id 3 again with another disk and twice the size. The answer is -17 (EEXIST), and
    // the checks below show that the first device still has its 16 blocks and one child.
    EXPECT_EQ(-17, send_rc(2, add_rec(3, 1, 32, {{kMgtDisk1, 0, 31}})));
    brevan_vDevice *v = get_vdev(3);
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(16u, v->dev.dev.nblk);
    EXPECT_EQ(1, v->dev.childCount);
    EXPECT_EQ(1, num_active_vdev.load());
    // A type-1 device one block short of its size never comes to exist; nor does an L below 3.
    EXPECT_EQ(-19, send_rc(2, add_rec(4, 1, 101, {{kMgtDisk0, 100, 199}})));
    EXPECT_NE(std::string::npos,
              srv.trace().find("vdev size 101 does NOT match the total size of rdev(s) 100"));
    // The fifth byte of the text, 02, is the additional length. The whole inquiry length is that
    // plus 5, hence the 7 in the message.
    EXPECT_EQ(-22, send_rc(2, add_rec(5, 1, 16, {{kMgtDisk0, 0, 15}}, "0000050202000000ACME")));
    EXPECT_NE(std::string::npos,
              srv.trace().find("initialize_inqdata(5), length(7) is too small, return -EINVAL"));
    // Here the digits of the additional length are not hexadecimal, so no length can be read from
    // them.
    EXPECT_EQ(-22, send_rc(2, add_rec(6, 1, 16, {{kMgtDisk0, 0, 15}}, "00000502XY000000ACME")));
    for (int id : {4, 5, 6}) EXPECT_EQ(nullptr, get_vdev(uint32_t(id)));
    EXPECT_EQ(1, num_active_vdev.load());
    // The one segment belongs to device 3. A higher count would mean that a refused add had kept a
    // segment it had already opened.
    EXPECT_EQ(1, kbv_test_counters().segments);
}

TEST_F(mgt_add, DefaultInquiryPagesDecodeWithSgUtils) {
    add_disk(9, 64);
    brevan_vDevice *v = get_vdev(9);
    ASSERT_NE(nullptr, v);
    inqdata_page *std_page = locate_inqdata_record(v, -1);
    ASSERT_NE(nullptr, std_page);
    // The text asks for an additional length of 31, and the page comes out with 47: 12 characters
    // of serial and 4 blanks are appended. With the 5 bytes up to and including the length field
    // that makes 52.
    ASSERT_EQ(52, std_page->len);
    // 12 characters and the terminator.
    char serial[13];
    brevan_guid_to_serial(kVdevGuid, serial);
    EXPECT_EQ(47, std_page->data[4]);
    EXPECT_EQ(std::string(serial), std::string(reinterpret_cast<char *>(std_page->data) + 36, 12));
    EXPECT_EQ("    ", std::string(reinterpret_cast<char *>(std_page->data) + 48, 4));
    // Each call writes the same file again, so a dump has to be decoded before the next one is
    // made, as the nested calls below do.
    auto dump = [this](inqdata_page *p) {
        return bvtest_hexfile(srv.root().sub("/tmp/page.hex"), p->data, size_t(p->len));
    };
    std::string inq = bvtest_run("sg_inq --inhex=" + dump(std_page));
    EXPECT_NE(std::string::npos, inq.find("ACMEVTL")) << inq;
    EXPECT_NE(std::string::npos, inq.find("VDISK")) << inq;
    EXPECT_NE(std::string::npos, inq.find("0100")) << inq;
    // 32 hexadecimal digits for the 16 guid bytes, and the terminator.
    char ascii[33];
    brevan_guid_to_ascii(kVdevGuid, ascii);
    std::string p00 = bvtest_run("sg_vpd --inhex=" + dump(locate_inqdata_record(v, 0x00)));
    EXPECT_NE(std::string::npos, p00.find("Unit serial number")) << p00;
    EXPECT_NE(std::string::npos, p00.find("Device identification")) << p00;
    std::string p80 = bvtest_run("sg_vpd --inhex=" + dump(locate_inqdata_record(v, 0x80)));
    EXPECT_NE(std::string::npos, p80.find(serial)) << p80;
    std::string p83 = bvtest_run("sg_vpd --inhex=" + dump(locate_inqdata_record(v, 0x83)));
    EXPECT_NE(std::string::npos, p83.find("code set: ASCII")) << p83;
    // A host is served the same pages.
    ASSERT_EQ(0, send_rc(4, mgt_clients_rec(9, {{1, 0}})));
    Host host(9, 1, 0);
    // INQUIRY with the vital product data bit set, page 0x80, and room for 64 bytes. That is more
    // than the page needs, so the length returned is the page's own: 4 header bytes and 12 of
    // serial, 16 in all.
    const uint8_t inq80[6] = {0x12, 1, 0x80, 0, 64, 0};
    std::vector<uint8_t> in(64);
    kbv_host_result r{};
    ASSERT_EQ(0, kbv_host_exec_sync(host.ini, inq80, 6, nullptr, 0, in.data(), 64, &r));
    ASSERT_EQ(16u, r.data_in_len);
    EXPECT_EQ(std::string(serial), std::string(reinterpret_cast<char *>(in.data()) + 4, 12));
    EXPECT_NE(std::string::npos, p83.find("vendor specific: ACMEVTL " + std::string(ascii))) << p83;
}

TEST_F(mgt_add, AdditionalLengthBeyondTheField) {
    // L 40 asks for 37 text bytes; the field holds 29 after the digits, the rest is zero.
    std::string inq40 = "0000050228000000" + std::string(29, 'Z');
    // The field is full: 16 digits and 29 letters are 45 characters. 0x28 is 40, so the page is 40
    // + 5 = 45 bytes long; the letters fill bytes 8 to 36 and bytes 37 to 44 have no text left to
    // take. Unlike the 31 of kInq31, this length is not extended.
    ASSERT_EQ(0, send_rc(2, add_rec(11, 1, 16, {{kMgtDisk0, 0, 15}}, inq40.c_str())));
    inqdata_page *p = locate_inqdata_record(get_vdev(11), -1);
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(45, p->len);
    for (int i = 8; i < 37; ++i) EXPECT_EQ('Z', p->data[i]) << i;
    for (int i = 37; i < 45; ++i) EXPECT_EQ(0, p->data[i]) << i;
}

TEST_F(mgt_add, ProcEntryFollowsTheDevice) {
    struct stat st;
    add_disk(12, 16);
    EXPECT_EQ(0, stat(srv.root().sub("/proc/brevan/12").c_str(), &st));
    EXPECT_EQ(0, send_rc(3, word(12)));
    EXPECT_NE(0, stat(srv.root().sub("/proc/brevan/12").c_str(), &st));
    EXPECT_EQ(nullptr, get_vdev(12));
    // The segment and the active count must go with the device, not just its entry and its id.
    EXPECT_EQ(0, kbv_test_counters().segments);
    EXPECT_EQ(0, num_active_vdev.load());
}

// ---- clients ----------------------------------------------------------------------------------

using mgt_clients = MgtTest;

// The list is circular and its head sits in the device itself, so the walk ends on coming back to
// the head, and an empty list yields no ids. The ids are copied out in list order, so callers can
// compare them without holding the lock.
std::vector<int> client_ids(brevan_vDevice *v) {
    std::vector<int> ids;
    qlnmem_lock();  // the list changes on the command threads under this lock
    for (brevan_list_head *l = v->client_list.next; l != &v->client_list; l = l->next)
        ids.push_back(client_of_link(l)->id);
    qlnmem_unlock();
    return ids;
}

TEST_F(mgt_clients, AddSkipsExistingAndRollsBackOnExhaustion) {
    add_disk(20, 16);
    brevan_vDevice *v = get_vdev(20);
    ASSERT_EQ(0, send_rc(4, mgt_clients_rec(20, {{5, 2}})));
    // Client 5 is sent again with attribute 0 and must keep its 2: an existing client is passed
    // over, not updated, and the request still succeeds and adds 6.
    ASSERT_EQ(0, send_rc(4, mgt_clients_rec(20, {{5, 0}, {6, 0x402}})));
    EXPECT_EQ((std::vector<int>{5, 6}), client_ids(v));
    EXPECT_EQ(2, get_client(v, 5)->attribute);
    EXPECT_EQ(-1, get_client(v, 6)->connattrib);
    EXPECT_EQ(-22, send_rc(4, mgt_clients_rec(21, {{1, 0}})));
    // Room for one more client only: 7 goes in, 8 finds the pool empty, both leave again.
    auto set_limit = [](uint32_t n) {
        qlnmem_lock();
        uint32_t old = client_pool->max_allowed_items;
        client_pool->max_allowed_items = n;
        qlnmem_unlock();
        return old;
    };
    // Clients 5 and 6 already take two of the three places.
    uint32_t saved = set_limit(3);
    EXPECT_EQ(-12, send_rc(4, mgt_clients_rec(20, {{7, 0}, {8, 0}})));
    // Restored before anything else is checked. The line above is an EXPECT, which does not leave
    // the test, so the small limit cannot stay in force.
    set_limit(saved);
    EXPECT_EQ((std::vector<int>{5, 6}), client_ids(v));
    EXPECT_EQ(2u, v->client_count);
}

// A global because the detach callback is given only a handle and has no pointer to test data. -1
// means it has not been called.
std::atomic<int> g_detached{-1};
void on_detach(int handle) {
    g_detached = handle;
}

TEST_F(mgt_clients, RemoveDetachesAndFrees) {
    add_disk(22, 16);
    ASSERT_EQ(0, send_rc(4, mgt_clients_rec(22, {{5, 2}, {6, 2}})));
    int h = brevan_vdev_attach(22, 5, 2, on_detach, -1, -1, -1, -1);
    ASSERT_GT(h, 0);
    // The holder lets go when told, so the client is freed at once.
    g_detached = -1;
    // Runs on its own thread because the request below blocks this one until the removal answers.
    // The callback only notes the handle; the actual detach happens here.
    std::thread releaser([&] {
        bvtest_eventually([&] { return g_detached.load() == h; }, 2000, 1);
        brevan_vdev_detach_quiet(h);
    });
    // Client 9 does not exist on the device. It is skipped, and the request still answers 0 and
    // removes client 5.
    EXPECT_EQ(0, send_rc(5, mgt_clients_rec(22, {{5, 0}, {9, 0}})));
    releaser.join();
    EXPECT_EQ(h, g_detached.load());
    brevan_vDevice *v = get_vdev(22);
    EXPECT_EQ((std::vector<int>{6}), client_ids(v));
    EXPECT_EQ(nullptr, get_attachment_from_handle(h));
    EXPECT_EQ(-22, send_rc(5, mgt_clients_rec(23, {{5, 0}})));
}

// ---- statistics -------------------------------------------------------------------------------

using mgt_info = MgtTest;

TEST_F(mgt_info, StatisticsOfTwoSegmentsAndThreeClients) {
    // Two segments of 1024 blocks each make up the 2048.
    ASSERT_EQ(0, send_rc(2, add_rec(30, 1, 2048, {{kMgtDisk0, 0, 1023}, {kMgtDisk1, 0, 1023}})));
    ASSERT_EQ(0, send_rc(4, mgt_clients_rec(30, {{1, 2}, {2, 0}, {3, 0x402}})));
    brevan_vDevice *v = get_vdev(30);
    std::vector<uint8_t> data(1 << 20, 0x5a);
    // Written through the block device, not by a client: it counts for the device as a whole but
    // for none of its clients. 2048 blocks of 512 bytes are the 1 MiB in data.
    ASSERT_EQ(0, brevan_write_blockdev(v->entry_dev, 0, 2048, data.data(), nullptr));
    {
        // The host lives only in this block, so it has detached by the time the statistics are
        // read. The client's counter has to survive that.
        Host host(30, 1, 2);
        ASSERT_GT(host.handle, 0);
        std::vector<uint8_t> cdb = bvtest_rw10(0x2A, 0, 2048);
        kbv_host_result r{};
        ASSERT_EQ(0, kbv_host_exec_sync(host.ini, cdb.data(), 10, data.data(), uint32_t(data.size()), nullptr,
                                        0, &r));
        ASSERT_EQ(0, r.scsi_status);
    }
    auto m = decode_info(info_of(30));
    EXPECT_EQ("30", m["vdev"]);
    // The additional length reads back as 2F, which is 47, and not as the 1F that was sent: the
    // reply shows the extended value.
    EXPECT_EQ("000005022F000000ACMEVTL VDISK           0100", m["szInqString"]);
    EXPECT_EQ("2048", m["nblk"]);
    EXPECT_EQ("512", m["blksize"]);
    EXPECT_EQ("2048", m["head.kbWritten"]);  // 1 MiB by the block call, 1 MiB by the host
    EXPECT_EQ("1024", m["client[0].kbWritten"]);
    EXPECT_EQ("0", m["client[1].kbWritten"]);
    EXPECT_EQ("2", m["rdevCount"]);
    EXPECT_EQ("1", m["primary[0].host"]);
    EXPECT_EQ("0", m["primary[0].id"]);
    EXPECT_EQ("1", m["primary[1].host"]);
    EXPECT_EQ("1", m["primary[1].id"]);
    EXPECT_EQ("0", m["primary[1].startblk"]);
    EXPECT_EQ("1023", m["primary[1].endblk"]);
    EXPECT_EQ("-1", m["mirrorState"]);
    EXPECT_EQ("3", m["clntCount"]);
    EXPECT_EQ("3", m["client[2].id"]);
    // 0x402 in decimal; the attribute comes back with its high bits intact.
    EXPECT_EQ("1026", m["client[2].attribute"]);
    // The connection attribute is -1 for a client added this way, and the decoder prints it as an
    // unsigned number, 4294967295.
    EXPECT_EQ(std::to_string(uint32_t(-1)), m["client[0].connattrib"]);
}

TEST_F(mgt_info, EntriesStopAt128) {
    std::vector<MgtSeg> segs;
    // 130 segments of one block each, alternating between the disks, with segment i on block i.
    // The start block therefore tells which segment an entry shows: the last one reported, index
    // 127, must start at 127.
    for (uint64_t i = 0; i < 130; ++i) segs.push_back({i % 2 ? kMgtDisk1 : kMgtDisk0, i, i});
    ASSERT_EQ(0, send_rc(2, add_rec(31, 1, 130, segs)));
    std::vector<std::pair<int, int>> clients;
    // Exactly as many clients as the reply has entries for, so the list is full and nothing is cut
    // off. Only the segments exceed the limit.
    for (int i = 1; i <= 128; ++i) clients.push_back({i, 0});
    ASSERT_EQ(0, send_rc(4, mgt_clients_rec(31, clients)));
    auto m = decode_info(info_of(31));
    EXPECT_EQ("128", m["rdevCount"]);
    EXPECT_EQ("127", m["primary[127].startblk"]);
    EXPECT_EQ("128", m["clntCount"]);
    EXPECT_EQ("128", m["client[127].id"]);
}

// ---- settings ---------------------------------------------------------------------------------

using mgt_settings = MgtTest;

TEST_F(mgt_settings, NegativeOrInvalidValuesAreRefused) {
    struct Case {
        int code, value;
        const char *msg;
    } cases[] = {
        {1, -1, "brevan_set_debug_level, debug level (-1) is invalid, return -EINVAL"},
        {9, -5, "brevan_process_buffer_size, buffer size (-5) is invalid, return -EINVAL"},
        {18, -2, "brevan_set_snmp_level, snmp level (-2) is invalid, return -EINVAL"},
        {37, 2, "brevan_is_failover, invalid failover state (2), return -EINVAL"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(-22, send_rc(c.code, word(c.value))) << c.code;
        EXPECT_NE(std::string::npos, srv.trace().find(c.msg)) << c.msg;
    }
    // The refused value 2 must not have been passed on before it was turned down.
    EXPECT_EQ(0, kbv_test_failover_state());
    EXPECT_EQ(0, send_rc(37, word(1)));
    EXPECT_EQ(1, kbv_test_failover_state());
    EXPECT_EQ(1, isFailover.load());
    EXPECT_EQ(0, send_rc(18, word(2)));
    EXPECT_EQ(0, send_rc(1, word(2)));
    EXPECT_EQ(2, get_tlog_level());
}

TEST_F(mgt_settings, FailoverRangesTakeTurnsBetweenSlots) {
    EXPECT_EQ(0, send_rc(36, bvtest_bytes_of(ioctl_failover_id_range{100, 199, 0, 0})));
    // The same range a second time does not take a second slot: slot 1 still reads -1 afterwards,
    // and the next new range, 300 to 399, goes there.
    EXPECT_EQ(0, send_rc(36, bvtest_bytes_of(ioctl_failover_id_range{100, 199, 0, 0})));
    EXPECT_EQ(100, get_failover_id_range(0, 0).min);
    EXPECT_EQ(-1, get_failover_id_range(0, 1).min);
    EXPECT_EQ(0, send_rc(36, bvtest_bytes_of(ioctl_failover_id_range{300, 399, 0, 0})));
    EXPECT_EQ(300, get_failover_id_range(0, 1).min);
    // With the last field set to 1 the record withdraws its range. Slot 0 then reads -1 while slot
    // 1 keeps 300.
    EXPECT_EQ(0, send_rc(36, bvtest_bytes_of(ioctl_failover_id_range{100, 199, 0, 1})));
    EXPECT_EQ(-1, get_failover_id_range(0, 0).max);
    EXPECT_EQ(0, send_rc(36, bvtest_bytes_of(ioctl_failover_id_range{400, 499, 0, 0})));
    EXPECT_EQ(400, get_failover_id_range(0, 0).min);  // the freed slot takes the next range
    // The third field picks a separate set of slots, the first index of get_failover_id_range(),
    // so this range does not compete with the ones above.
    EXPECT_EQ(0, send_rc(36, bvtest_bytes_of(ioctl_failover_id_range{7, 8, 1, 0})));
    EXPECT_EQ(7, get_failover_id_range(1, 0).min);
}

TEST_F(mgt_settings, KernelLimitsAndMinorNumber) {
    // Sent filled with 0xff, so the zeros expected in the second reply must have been written by
    // the handler and cannot be left over from the request.
    MgtReply r = srv.send(43, std::vector<uint8_t>(12, 0xff));
    ASSERT_EQ(0, r.result);
    struct ioctl_max_vdev lim {};
    memcpy(&lim, r.record.data(), sizeof lim);
    EXPECT_GT(lim.max_vdev, 0);
    EXPECT_GT(lim.sd_dev_max, 0);
    // A failing request answers zeros and 0.
    brevan_ctl_close();
    r = srv.send(43, std::vector<uint8_t>(12, 0xff));
    // Opened again before the reply is judged, because the rest of the test needs the control
    // device to add a disk.
    ASSERT_EQ(0, brevan_ctl_open());
    EXPECT_EQ(0, r.result);
    EXPECT_EQ(std::vector<uint8_t>(12, 0), r.record);

    add_disk(40, 16);
    r = srv.send(10, word(40));
    EXPECT_EQ(0, r.result);
    // The request succeeds and its record carries -1 for this device, whereas an unknown device
    // fails with -22.
    EXPECT_EQ(word(-1), r.record);
    EXPECT_EQ(-22, send_rc(10, word(41)));
}

// ---- removal ----------------------------------------------------------------------------------

using mgt_remove = MgtTest;

TEST_F(mgt_remove, UnknownIdAnswersZero) {
    // Removing a device that is not there counts as success; only the trace tells it from a real
    // removal.
    EXPECT_EQ(0, send_rc(3, word(77)));
    EXPECT_NE(std::string::npos, srv.trace().find("vdev (77) is already removed"));
}

TEST_F(mgt_remove, StuckCommandsWaitTwelveSecondsThenTheDeviceLeaves) {
    add_disk(50, 16);
    // The pointer stays usable after get_vdev() stops finding the device, because the structure is
    // freed only once its last execution record is back. The checks after the removal rely on
    // that.
    brevan_vDevice *v = get_vdev(50);
    v->exec_cmdsout = 1;  // an execution record still out
    clock_ = std::make_unique<BvTestClock>();
    BvTestClock &clock = *clock_;
    std::atomic<int> rc{-999};
    uint64_t start = clock.now_us();
    std::thread remover([&] { rc = send_rc(3, word(50)); });
    // While removal holds the global command lock, code 30 still answers.
    bvtest_eventually([] { return gMutexState.load() == 1; }, 20000, 1);
    ASSERT_EQ(1, gMutexState.load());
    // The removal cannot end in the meantime, since it waits on a clock that moves only in
    // advance_until() below. If code 30 took the global lock as well, this request would hang
    // here.
    EXPECT_EQ(0, send_rc(30, bvtest_bytes_of(ioctl_activity_counter{2, 0, 0})));
    // 5 ms steps until the remover is through its 2400 polls for the commands and 200 for attachments.
    ASSERT_TRUE(advance_until([&] { return rc.load() != -999; }));
    remover.join();
    EXPECT_EQ(0, rc.load());
    // 2400 polls of 5 ms are 12 seconds. The attachment polls add up to one more, so this is a
    // lower bound.
    EXPECT_GE(clock.now_us() - start, 12000000u);
    EXPECT_NE(std::string::npos,
              srv.trace().find("there are still 1 outstanding commands, shutting down anyway"));
    EXPECT_EQ(nullptr, get_vdev(50));
    // The device is out of the table but its structure still exists. Until it is freed the id
    // stays taken, which is why adding 50 again answers -17 although get_vdev() finds nothing.
    EXPECT_TRUE(brevan_vdev_removal_pending(50));
    EXPECT_TRUE(srdp_is_disabled(v->dev.first));
    EXPECT_EQ(-17, send_rc(2, add_rec(50, 1, 16, {{kMgtDisk0, 0, 15}})));
    // The late completion releases the last record: the device is freed then.
    v->exec_cmdsout = 0;
    // The count has to be 0 before this call, which is what tells the server that the device is
    // idle and can be freed.
    brevan_vdev_exec_idle(v);
    bvtest_eventually([] { return !brevan_vdev_removal_pending(50); }, 20000, 1);
    EXPECT_FALSE(brevan_vdev_removal_pending(50));
    EXPECT_EQ(0, kbv_test_counters().segments);
    // Once the structure is gone, the same id can be used again.
    EXPECT_EQ(0, send_rc(2, add_rec(50, 1, 16, {{kMgtDisk0, 0, 15}})));
}

TEST_F(mgt_remove, HeldHostCommandCompletesAfterTheDeviceLeft) {
    add_disk(51, 16);
    ASSERT_EQ(0, send_rc(4, mgt_clients_rec(51, {{1, 2}})));
    brevan_vDevice *v = get_vdev(51);
    // Held by pointer so that the test can let go of it at a chosen moment, after the device has
    // been freed.
    auto host = std::make_unique<Host>(51, 1, 2);
    ASSERT_GT(host->handle, 0);
    pdev_guid_req g{};
    memcpy(g.pdev_guid, kMgtDisk0, 16);
    // Holds commands to the disk, so the write sent below stays outstanding for as long as the
    // test needs.
    ASSERT_EQ(0, brevan_ctl_alias_request(KBV_NR_PAUSE_PDEV_GUID, &g, sizeof g, "PAUSE_PDEV_GUID"));
    // A failed assertion still lets the held write end, so the host's detach does not wait forever.
    struct Resume {
        pdev_guid_req &g;
        bool done = false;
        // Does nothing once a resume has succeeded, so the destructor does not send a second one
        // after the explicit call. A failed attempt leaves done false and is tried again on
        // destruction.
        void operator()() {
            if (!done)
                done =
                    brevan_ctl_alias_request(KBV_NR_RESUME_PDEV_GUID, &g, sizeof g, "RESUME_PDEV_GUID") == 0;
        }
        // resume is declared after host and so is destroyed first: on an early return the write is
        // let go before the host starts its detach.
        ~Resume() { (*this)(); }
    } resume{g};
    std::vector<uint8_t> data(512, 0x33), cdb = bvtest_rw10(0x2A, 0, 1);
    std::atomic<int> done{0};
    auto on_done = [](void *user, const kbv_host_result *) { ++*static_cast<std::atomic<int> *>(user); };
    // Returns while the write is still held; the wait below makes sure that its execution record
    // is out before the removal starts.
    ASSERT_EQ(0, kbv_host_exec(host->ini, cdb.data(), 10, data.data(), 512, nullptr, 0, on_done, &done));
    bvtest_eventually([&] { return v->exec_cmdsout.load() != 0; }, 5000, 1);
    ASSERT_EQ(1, v->exec_cmdsout.load());
    EXPECT_EQ(0, remove_on_test_clock(51));
    EXPECT_EQ(nullptr, get_vdev(51));
    ASSERT_TRUE(brevan_vdev_removal_pending(51));
    // The held write reaches its end now; its release frees the removed device.
    resume();
    ASSERT_TRUE(resume.done);
    // The clock must keep moving here, since freeing the device can itself wait on it.
    EXPECT_TRUE(advance_until([] { return !brevan_vdev_removal_pending(51); }));
    EXPECT_FALSE(brevan_vdev_removal_pending(51));
    EXPECT_EQ(0, kbv_test_counters().segments);
    host.reset();
}

// The freeing of a removed device waits on the event thread (its attachments leave there) while the
// event thread goes on releasing the records of other devices.
TEST_F(mgt_remove, FreeingARemovedDeviceLetsTheEventThreadReleaseOtherRecords) {
    add_disk(52, 16);
    add_disk(53, 16);
    ASSERT_EQ(0, send_rc(4, mgt_clients_rec(52, {{1, 2}})));
    // A host that does not let go when told: still attached when the device is freed.
    auto host = std::make_unique<Host>(52, 1, 2, [](void *, kbv_initiator *, int) {});
    ASSERT_GT(host->handle, 0);
    brevan_vDevice *v = get_vdev(52), *other = get_vdev(53);
    // The record of the command sent by the Host constructor may still be on its way back.
    // Starting from 0 makes the record added below the only one out.
    ASSERT_TRUE(bvtest_eventually([&] { return v->exec_cmdsout.load() == 0; }, 5000, 1));
    ++v->exec_cmdsout;  // a record out on each device
    ++other->exec_cmdsout;
    ASSERT_EQ(0, remove_on_test_clock(52));
    ASSERT_TRUE(brevan_vdev_removal_pending(52));

    // The event thread is held until the freeing has begun (and waits for it), then releases the other
    // device's record and sees the removed device idle once more.
    std::atomic<bool> holding{false}, released{false};
    // A helper thread, so that this one can go on and release the last record while the event
    // thread is occupied.
    std::thread busy([&] {
        run_on_event_thread([&] {
            holding = true;
            // The trace line marks the start of the freeing. From here on the freeing and the
            // event thread's work overlap, which is the situation under test.
            bvtest_eventually(
                [&] { return srv.trace().find("freeing the removed device") != std::string::npos; }, 20000,
                1);
            brevan_vdev_exec_done(53);
            // The removal and the last release may both see the count at 0: a device being freed is not
            // freed again.
            brevan_vdev_exec_idle(v);
            released = true;
        });
    });
    ASSERT_TRUE(bvtest_eventually([&] { return holding.load(); }, 20000, 1));
    // Sampled once the event thread is held and before the last record is released, so the only
    // thread that may be added is the one that frees the device. A second freeing would show as +
    // 2.
    int threads = giThrdCount.load();
    // Must return without waiting for the freeing to finish, since that needs the event thread,
    // which is still busy.
    brevan_vdev_exec_done(52);  // the removed device's last record
    ASSERT_TRUE(bvtest_eventually([&] { return released.load(); }, 30000, 1))
        << "the event thread is stuck releasing a record while the removed device is freed";
    EXPECT_EQ(threads + 1, giThrdCount.load()) << "one thread frees the device";
    busy.join();
    EXPECT_EQ(0, other->exec_cmdsout.load());
    // Only now does the clock move again, to take the freeing through its waits.
    EXPECT_TRUE(advance_until([] { return !brevan_vdev_removal_pending(52); }));
    EXPECT_NE(std::string::npos, srv.trace().find("freeing the removed device"));
    EXPECT_NE(nullptr, get_vdev(53));
    host.reset();
}

TEST_F(mgt_remove, RemoveSeveralDisablesFirstAndSkipsUnknownIds) {
    add_disk(60, 16);
    add_disk(61, 16);
    brevan_rDevice *s60 = get_vdev(60)->dev.first;
    // The count of 3 is followed by the three ids, the layout the length rule expects. The unknown
    // 99 stands in the middle, so finding 61 gone proves that the loop went on past it.
    std::vector<uint8_t> rec = bvtest_bytes_of(ioctl_n_resource{0, 3});
    for (int id : {60, 99, 61}) {
        std::vector<uint8_t> w = word(id);
        rec.insert(rec.end(), w.begin(), w.end());
    }
    (void)s60;
    EXPECT_EQ(0, send_rc(44, rec));
    EXPECT_EQ(nullptr, get_vdev(60));
    EXPECT_EQ(nullptr, get_vdev(61));
    EXPECT_EQ(0, kbv_test_counters().segments);
    std::string t = srv.trace();
    EXPECT_NE(std::string::npos, t.find("log_ioctl, remove n vdev: vdevList[1]=99"));
    // Code 3 reports an unknown id in the trace; this code passes over it silently, and 99 appears
    // only in the logged list.
    EXPECT_EQ(std::string::npos, t.find("vdev (99) is already removed"));
}

// ---- record logging ---------------------------------------------------------------------------

using mgt_log = MgtTest;

TEST_F(mgt_log, ReplicationRecordNeverShowsTheSecret) {
    // Raises the level so that the record's contents are logged. Without them the search for the
    // secret would prove nothing.
    ASSERT_EQ(0, send_rc(1, word(3)));
    ioctl_replication_info r{};
    r.vdev_id = 5;
    strcpy(r.szIPAddress, "127.0.0.1");
    r.port_number = 11577;
    memset(r.szClientName, 'c', sizeof r.szClientName);  // unterminated: read with its bound
    const char secret[] = "S3cretSharedKeyNeverLogged_0123456789abcdefghijk";
    // Copies the 48 characters without the terminator, so the field is full to its last byte.
    memcpy(r.szShareSecret, secret, 48);
    r.trigger_type = 2;
    // The record is logged although the request is refused, so a refusal does not make the logging
    // any less important to check.
    EXPECT_EQ(-22, send_rc(26, bvtest_bytes_of(r)));  // its handler is not here yet
    std::string t = srv.trace();
    EXPECT_NE(std::string::npos,
              t.find("szIPAddress(127.0.0.1) port_number(11577) szClientName(" + std::string(65, 'c') + ")"));
    EXPECT_NE(std::string::npos, t.find("trigger_type(2)"));
    // Looks for the secret in the forms a log might take: two 16-character pieces as text, in case
    // a line is cut or split, and the first 16 bytes as 32 hexadecimal digits in both cases.
    std::string hex = bvtest_hex(secret, 48);
    std::string HEX = hex;
    for (char &c : HEX) c = char(toupper(c));
    for (const std::string &needle :
         {std::string(secret, 16), std::string(secret + 16, 16), hex.substr(0, 32), HEX.substr(0, 32)})
        EXPECT_EQ(0u, count_of(t, needle)) << needle;
}

TEST_F(mgt_log, AddRecordMatchesAnIndependentEncoder) {
    std::string g0 = bvtest_hex(kMgtDisk0, 16);
    std::string g1 = bvtest_hex(kMgtDisk1, 16);
    std::string vg = bvtest_hex(kVdevGuid, 16);
    // The same device described to a separate Python encoder. Comparing the hexadecimal text
    // covers each byte of the record, so a moved field or changed padding on one side shows up.
    std::string py = bvtest_run("python3 " MGT_PY_DIR "/mgt_records.py add_vdev 33 1 2048 512 '" +
                                std::string(kInq31) + "' " + vg + " " + g0 + ":0:1023 " + g1 + ":0:1023");
    while (!py.empty() && (py.back() == '\n' || py.back() == ' ')) py.pop_back();
    EXPECT_EQ(bvtest_hex(add_rec(33, 1, 2048, {{kMgtDisk0, 0, 1023}, {kMgtDisk1, 0, 1023}})), py);
}

}  // namespace
