/*
 * Exercises the replication list through its public calls: filling it to the last entry, finding
 * VIDs behind freed entries, refusing unknown VIDs, and adding and deleting from four threads at
 * once. The list is global to the process, so each test holds a CleanList that empties it before
 * and after. Refusals are checked by return value, and some also by the line they leave in the
 * trace.
 */
#include "tle_replist.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "bvntrace.h"
#include "bvtest_sysroot.h"

namespace {

bool trace_has(const std::string &text) {
    return bvtest_read_file(tlog_path()).find(text) != std::string::npos;
}

// Resetting on the way out as well keeps a test that stops at a failed ASSERT from leaving entries
// to the next one.
struct CleanList {
    CleanList() { tle_replist_reset(); }
    ~CleanList() { tle_replist_reset(); }
};

TEST(tle_replist, FillsUpAndRefusesThe513th) {
    BvTestSysroot root;
    CleanList clean;
    for (uint32_t vid = 1000; vid < 1000 + TLE_REPLIST_SIZE; ++vid) ASSERT_EQ(AddToReplicationList(vid), 0u);
    EXPECT_EQ(guiActiveReplication.load(), uint32_t(TLE_REPLIST_SIZE));
    EXPECT_EQ(AddToReplicationList(5000), 0xFFFFFFFFu);
    EXPECT_TRUE(trace_has("TLE_ERROR: AddToRepList: No Free entry!!"));
    EXPECT_FALSE(CheckIfTapeInReplicationList(5000));
    EXPECT_TRUE(CheckIfTapeInReplicationList(1000 + TLE_REPLIST_SIZE - 1));

    // A freed entry is the first one taken again.
    EXPECT_EQ(DelFromReplicationList(1200), 0u);
    EXPECT_EQ(AddToReplicationList(5000), 0u);
    EXPECT_TRUE(CheckIfTapeInReplicationList(5000));
    EXPECT_EQ(guiActiveReplication.load(), uint32_t(TLE_REPLIST_SIZE));
}

// Leaves the list as free, 12, free, 14 with a count of 2, so a lookup that counted free entries
// as seen would stop before 14.
TEST(tle_replist, FindsEntriesBehindHolesAndRefusesUnknownDeletes) {
    BvTestSysroot root;
    CleanList clean;
    for (uint32_t vid : {11u, 12u, 13u, 14u}) ASSERT_EQ(AddToReplicationList(vid), 0u);
    ASSERT_EQ(DelFromReplicationList(11), 0u);
    ASSERT_EQ(DelFromReplicationList(13), 0u);
    EXPECT_EQ(guiActiveReplication.load(), 2u);

    struct Case {
        uint32_t vid;
        bool listed;
    } cases[] = {{11, false}, {12, true}, {13, false}, {14, true}, {15, false}, {0xFFFFFFFFu, false}};
    for (const Case &c : cases) EXPECT_EQ(CheckIfTapeInReplicationList(c.vid), c.listed) << c.vid;

    EXPECT_EQ(DelFromReplicationList(13), 0xFFFFFFFFu);
    EXPECT_TRUE(trace_has("TLE_ERROR: DelFromRepList: No Free entry!!"));
    // The free marker is no tape: adding it must not count a used entry that stays free.
    EXPECT_EQ(AddToReplicationList(0xFFFFFFFFu), 0xFFFFFFFFu);
    EXPECT_EQ(guiActiveReplication.load(), 2u);
    EXPECT_TRUE(CheckIfTapeInReplicationList(14));
}

TEST(tle_replist, ConcurrentAddsAndDeletesKeepTheCount) {
    BvTestSysroot root;
    CleanList clean;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([t] {
            for (int round = 0; round < 200; ++round) {
                // Thread t cycles through 50 VIDs from t * 1000, so no two threads share one and a
                // thread's own VID must be listed between its add and its delete.
                uint32_t vid = uint32_t(t * 1000 + round % 50);
                ASSERT_EQ(AddToReplicationList(vid), 0u);
                ASSERT_TRUE(CheckIfTapeInReplicationList(vid));
                ASSERT_EQ(DelFromReplicationList(vid), 0u);
            }
        });
    }
    for (std::thread &t : ts) t.join();
    EXPECT_EQ(guiActiveReplication.load(), 0u);
}

}  // namespace
