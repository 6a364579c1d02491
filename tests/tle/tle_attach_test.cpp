// Repository attach and detach through the management commands, on a repository device of the kernel
// stand-in, read back by the independent reader.
#include <atomic>
#include <future>
#include <mutex>

#include "tle_attach_fixture.h"
#include "tle_init.h"
#include "tle_locate.h"
#include "tle_testkit.h"
#include "vdev.h"

using namespace tleattach;

namespace {

using tle_attach = AttachDisk;

TEST_F(tle_attach, FormatsABlankDeviceAdoptsItAndFormatsAgainWithCreateNew) {
    attach_fully();
    // Trace lines add up over the whole test, so the counts below are running totals: "No REP
    // signature found" stays at 1 after the second attach, which adopts the repository, and
    // reaches 2 after the create-new attach.
    EXPECT_EQ(1, traced("No REP signature found"));
    std::string cb = file_bytes(0, 512);
    EXPECT_EQ("~~~TLE-REP~~~", cb.substr(12, 13));
    EXPECT_EQ(4, uint8_t(cb[26]));
    // The raw little-endian fields have to agree with each other and with the reader below: 128 at
    // offset 44 plus 4032 at offset 52 gives the 4160 at offset 56, and the reader lists the
    // counts as 128, 4032, 128.
    EXPECT_EQ(128u, le32(cb, 44));
    EXPECT_EQ(819200u, le32(cb, 48));
    EXPECT_EQ(4032u, le32(cb, 52));
    EXPECT_EQ(4160u, le32(cb, 56));
    EXPECT_EQ(128u, le32(cb, 60));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(kMac), 6), cb.substr(28, 6));
    int rc = -1;
    std::string out = check(&rc);
    EXPECT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find("\"counts\": [128, 4032, 128]")) << out;

    // A second attach adopts what the first wrote.
    ASSERT_EQ(0, detach_cmd());
    EXPECT_EQ(nullptr, gpRepository);
    attach_fully();
    EXPECT_EQ(1, traced("A Valid Repository detected"));
    EXPECT_EQ(1, traced("No REP signature found"));

    // bCreateNew formats a valid repository again.
    S_ADD_STANDALONE_VIRTUALDRIVE sa{};
    sa.RepID = kRepVID;
    sa.VID = 300;
    sa.DriveInfo.iDriveType = 0;
    strcpy(sa.DriveInfo.sVendorID, "ACME");
    strcpy(sa.DriveInfo.sProductID, "LTO");
    ASSERT_EQ(0, cmd(23, &sa));
    ASSERT_EQ(0, detach_cmd());
    attach_fully(1);
    EXPECT_EQ(2, traced("No REP signature found"));
    EXPECT_EQ(0u, LocRepositoryFromRepID(kRepVID)->ulTotalDevices);
    EXPECT_EQ(0u, le32(file_bytes(0, 512), 72));
    // One event for each of the three attaches in this test, the formatting ones and the adopting
    // one alike.
    EXPECT_EQ(3u, tle_test_events_of(40035).size());
    for (const TleEvent &e : tle_test_events_of(40035)) EXPECT_EQ(std::vector<std::string>{"5"}, e.params);
}

TEST_F(tle_attach, ContinueInitMissingForSixHundredSecondsFailsTheAttach) {
    BvTestClock &clock = test_clock();
    ASSERT_EQ(0, attach_cmd());
    ASSERT_TRUE(wait_status(5));
    // The steps are in microseconds. 599 s is still inside the limit and the attach keeps waiting;
    // 2 s more makes 601 s, past the 600 s limit.
    kbv_test_clock_step(clock, 599ull * 1000000);
    EXPECT_EQ(5, status());
    kbv_test_clock_step(clock, 2ull * 1000000);
    ASSERT_TRUE(wait_status(6));
    int err = 0;
    status(kRepVID, &err);
    EXPECT_EQ(110, err);
    // Status 6 can show before the attach has finished its own clean-up, so this polls in real
    // time, for up to 2000 x 5 ms = 10 s, before the checks that nothing is left listed or
    // attached.
    for (int i = 0; i < 2000 && TLEAttachInProgress(kRepVID); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(TLEAttachInProgress(kRepVID));
    EXPECT_EQ(nullptr, gpRepository);
    EXPECT_EQ(0, attachments());
    EXPECT_EQ(1, traced("TLE_ERROR: AttachRepository Timed out!!!!!! RepID 5"));
    // Continue-init now finds no waiting attach; a new attach starts afresh.
    EXPECT_EQ(202, continue_cmd());
    ASSERT_EQ(0, attach_cmd());
    ASSERT_TRUE(wait_status(5));
    ASSERT_EQ(0, continue_cmd());
    ASSERT_TRUE(wait_status(0));
}

// Status values used here: 3 means there is no record, 5 that the attach waits for continue-init,
// 0 that it is attached. Each refused command is followed by a check that the status still shows
// the value from before it.
TEST_F(tle_attach, RefusalsLeaveTheStatusAlone) {
    int err = -1;
    EXPECT_EQ(3, status(77, &err));  // never attached
    EXPECT_EQ(0, err);
    EXPECT_EQ(108, continue_cmd(77));
    EXPECT_EQ(103, detach_cmd());  // none attached
    EXPECT_EQ(1, traced("TLE_ERROR: DetachRepository: No Repository currently attached"));

    ASSERT_EQ(0, attach_cmd());
    ASSERT_TRUE(wait_status(5));
    // A second attach while the first waits is refused and the first keeps waiting.
    EXPECT_EQ(105, attach_cmd());
    EXPECT_EQ(5, status());
    ASSERT_EQ(0, continue_cmd());
    ASSERT_TRUE(wait_status(0));
    EXPECT_EQ(202, continue_cmd());
    EXPECT_EQ(105, attach_cmd());
    EXPECT_EQ(0, status());
    EXPECT_EQ(108, detach_cmd(77));
    // Two attaches were refused with 105 above, one while the first was waiting and one after it
    // had finished, and the event count matches.
    EXPECT_EQ(2u, tle_test_events_of(40036).size());
    ASSERT_EQ(0, detach_cmd());
    EXPECT_EQ(3, status());  // the detach removed the record
    EXPECT_EQ(0, attachments());
}

TEST_F(tle_attach, DamagedDeviceCountEndsTheAttachWithoutFormatting) {
    attach_fully();
    ASSERT_EQ(0, detach_cmd());
    std::string w = "\x88\x13\x00\x00";  // ulTotalDevices 5000
    patch(72, w);
    // Taken after the patch, so the comparison below shows that the failed attach neither
    // formatted nor repaired the first 64 KiB.
    std::string before = file_bytes(0, 65536);
    // The damage is found before the attach reaches its wait for continue-init: the command itself
    // answers 103, and the status record keeps state 1 with the same error.
    EXPECT_EQ(103, attach_cmd());
    int err = 0;
    EXPECT_EQ(1, status(kRepVID, &err));
    EXPECT_EQ(103, err);
    EXPECT_EQ(before, file_bytes(0, 65536));
    EXPECT_EQ(0, attachments());
    EXPECT_EQ(nullptr, gpRepository);
    EXPECT_FALSE(TLEAttachInProgress(kRepVID));
}

TEST_F(tle_attach, OrderlyStopEndsAWaitingAttach) {
    ASSERT_EQ(0, attach_cmd());
    ASSERT_TRUE(wait_status(5));
    // The status is read right after this call without polling, so the call must not return before
    // the waiting attach has ended and given up its attachment.
    TLEAbortWaitingAttaches();
    int err = 0;
    EXPECT_EQ(7, status(kRepVID, &err));
    EXPECT_EQ(TLE_WAIT_ABORTED, err);
    EXPECT_FALSE(TLEAttachInProgress(kRepVID));
    EXPECT_EQ(0, attachments());
}

TEST_F(tle_attach, RecoveryModeAttachOpensOnlyDeviceAndObjectStore) {
    // A normal attach first, so that a valid repository is on the device for the recovery attach
    // to open.
    attach_fully();
    ASSERT_EQ(0, detach_cmd());
    S_ATTACH_REPOSITORY a{};
    a.bRecoveryMode = 1;
    a.RepID = kRepVID;
    a.iClientID = kClient;
    // The recovery attach is complete when the command returns: it needs no continue-init and
    // leaves no status record, which is why status() answers 3 although the repository is listed.
    ASSERT_EQ(0, cmd(3, &a));
    REP_CONTROL_BLOCK *r = LocRepositoryFromRepID(kRepVID);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(0u, r->ulRepHdrBlocks);
    EXPECT_EQ(3, status());  // no status record
    // The normal detach above may have traced this line already, so the count is compared before
    // and after the recovery detach instead of with a fixed number.
    int cleanups = traced("TLE_INFO: CleanupJobQ: Rep");
    ASSERT_EQ(0, detach_cmd());
    EXPECT_EQ(cleanups, traced("TLE_INFO: CleanupJobQ: Rep"));
    EXPECT_EQ(1, traced("TLE_INFO: DetachRepositoryRecoveryMode.."));
    EXPECT_EQ(0, attachments());
}

// Repositories freed while management commands walk the repository list: one detached by the
// function code, then all by the orderly stop. A walk finds a repository whole (its library count)
// or not at all, once gone it stays gone, the other repository is found by every walk until the
// stop, and nothing is left listed.
TEST_F(tle_attach, RepositoriesFreedBesideManagementWalks) {
    TLEInstallMgmtChannel();  // the list's lock, as the server sets it at start-up
    constexpr uint32_t kRep2 = 6;
    const uint8_t guid2[16] = {0xc1, 0xc2, 0xd3, 0xe4, 0xf5, 0x06, 0x17, 0x28,
                               0x39, 0x4a, 0x5b, 0x6c, 0x7d, 0x8e, 0x9f, 0xa0};
    ASSERT_EQ(0, add_disk(kRep2, kRepBlocks, kRepBlocks, guid2));
    attach_fully();
    ASSERT_EQ(0, attach_cmd(0, kRep2));
    ASSERT_TRUE(wait_status(5, kRep2));
    ASSERT_EQ(0, continue_cmd(kRep2));
    ASSERT_TRUE(wait_status(0, kRep2)) << errors();
    // Exactly one library in each repository, so a walk that finds a repository must count 1; any
    // other number means it saw one half taken down.
    S_ADD_VIRTUAL_LIB l1 = lib_rec(700, 0, 4), l2 = lib_rec(800, 0, 4);
    l2.RepID = kRep2;
    ASSERT_EQ(0, cmd(17, &l1));
    ASSERT_EQ(0, cmd(17, &l2));

    std::atomic<int> walks{0};
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<std::string> faults;
    auto walker = [&] {
        // Each walker keeps its own record of what it has seen disappear, so "found again" is
        // judged within one thread and needs no lock.
        bool gone[2] = {false, false};
        while (!stop) {
            for (int k = 0; k < 2; ++k) {
                S_GET_NOVIRTUAL_LIBS q{k == 0 ? kRepVID : kRep2, -1};
                int rc = cmd(TLE_GET_NOVIRTUAL_LIBS, &q);
                std::string fault;
                if (rc == 0 && q.iNoLibs != 1) fault = "libraries " + std::to_string(q.iNoLibs);
                if (rc == 0 && gone[k]) fault = "found again";
                if (rc != 0 && rc != int(TLE_ST_INVALID)) fault = "answer " + std::to_string(rc);
                if (rc != 0) gone[k] = true;
                if (!fault.empty()) {
                    std::lock_guard<std::mutex> g(mu);
                    faults.push_back("repository " + std::to_string(k) + ": " + fault);
                }
            }
            ++walks;
        }
    };
    // Waits until both walkers together have completed the given number of further rounds, for at
    // most 20000 sleeps of 100 microseconds. It shows that walks really ran before and after the
    // detach.
    auto wait_walks = [&](int more) {
        int until = walks + more;
        for (int i = 0; i < 20000 && walks < until; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        return walks >= until;
    };
    auto w1 = std::async(std::launch::async, walker), w2 = std::async(std::launch::async, walker);
    ASSERT_TRUE(wait_walks(50));
    IOCTL_DETACH_REP del{int32_t(kRepVID)};
    EXPECT_EQ(0, TLEioctl(TLE_IOCTL_DETACH_REP, &del, int(sizeof del)));
    ASSERT_TRUE(wait_walks(50));
    {
        std::lock_guard<std::mutex> g(mu);
        EXPECT_EQ(std::vector<std::string>{}, faults) << "the detach of the first";
    }
    S_GET_NOVIRTUAL_LIBS q2{kRep2, -1};
    EXPECT_EQ(0, cmd(TLE_GET_NOVIRTUAL_LIBS, &q2)) << "the second stays listed";
    // The walkers are still running here; they are stopped only afterwards, so the stop frees the
    // second repository underneath live walks.
    TLECleanupModule();
    stop = true;
    w1.get();
    w2.get();
    // The flag belongs to the process, not to this test, so it is put back to 0 for the tests that
    // follow.
    atomic_set(&gShutDownInitiated, 0);
    EXPECT_EQ(nullptr, gpRepository);
    EXPECT_EQ(nullptr, V_LocateLib(800));
    EXPECT_EQ(std::vector<std::string>{}, faults);
    EXPECT_EQ(0, attachments());
}

}  // namespace
