/*
 * Checks the start values of process-wide switches, the MD5 helper against the openssl command,
 * and the call-recording placeholders.
 */
#include "tle_phys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bvtest_sysroot.h"
#include "bvtest_util.h"

namespace {

// Reads globals as the process left them, so it holds only if nothing earlier in the same run has
// changed them or called init_main.
TEST(tle_phys, ProcessWideValuesStartAsDocumented) {
    EXPECT_EQ(gbEnableTapeCaching.load(), 0);
    EXPECT_EQ(gbIncrementalExport.load(), 1u);
    EXPECT_EQ(guiSyncFMThres.load(), 20u);
    EXPECT_FALSE(gbLMClientRegistered.load());
    EXPECT_EQ(init_main(), 0);
    EXPECT_TRUE(gbLMClientRegistered.load());
}

TEST(tle_phys, Md5DigestMatchesOpensslAndNeedsSixteenBytes) {
    BvTestSysroot root;
    // The last input is 1007 bytes with three NULs inside, so a digest that stopped at the first
    // NUL would differ.
    struct Case {
        std::string data;
    } cases[] = {{""}, {"abc"}, {std::string(1000, 'x') + std::string(3, '\0') + "tail"}};
    for (const Case &c : cases) {
        std::string f = root.sub("/tmp/md5.in");
        bvtest_write_file(f, c.data);
        std::string want = bvtest_output("openssl dgst -md5 -r " + f).substr(0, 32);
        // The 17th byte is a guard: it must keep 0xAA after a 16-byte digest.
        unsigned char out[17];
        memset(out, 0xAA, sizeof out);
        ASSERT_EQ(get_md5_hash(c.data.data(), c.data.size(), out, 16), 0);
        EXPECT_EQ(bvtest_hex(out, 16), want) << c.data.size();
        EXPECT_EQ(out[16], 0xAA);
    }
    unsigned char small[16];
    memset(small, 0x55, sizeof small);
    EXPECT_EQ(get_md5_hash("abc", 3, small, 15), -1);
    for (unsigned char b : small) EXPECT_EQ(b, 0x55);
}

TEST(tle_phys, PlaceholdersRecordCallsAndAnswerTheSetStatus) {
    tle_phys_placeholder_reset();
    EXPECT_EQ(tle_phys_placeholder("P_Inventory"), 0u);
    // The second argument is the answer given while no status has been set for that name.
    EXPECT_EQ(tle_phys_placeholder("TC_AutoRenewCacheTape", 104), 104u);
    tle_phys_placeholder_set("P_Inventory", 141);
    EXPECT_EQ(tle_phys_placeholder("P_Inventory"), 141u);
    EXPECT_EQ(tle_phys_placeholder_calls("P_Inventory"), 2);
    EXPECT_EQ(tle_phys_placeholder_calls("TC_AutoRenewCacheTape"), 1);
    EXPECT_EQ(tle_phys_placeholder_calls("P_ResetDevice"), 0);
    tle_phys_placeholder_reset();
    EXPECT_EQ(tle_phys_placeholder_calls("P_Inventory"), 0);
    EXPECT_EQ(tle_phys_placeholder("P_Inventory"), 0u);
}

}  // namespace
