/*
 * Writes journals through the public calls and reads them back. One case follows odd characters
 * and withheld bytes through a full round trip and tries malformed fields; the other has threads
 * compete for one journal, then damages it by hand to see that the reader refuses it.
 */
#include "bv_journal.h"

#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "bvtest_sysroot.h"

namespace {

TEST(bvJournal, FieldsAndBytesComeBackAsWritten) {
    BvTestSysroot root;
    std::string path = root.sub("/var/lib/test/journal");
    const uint8_t b[6] = {0, 1, 2, 0xfe, 0xff, 0x7f};
    std::string odd = "a\tb\\c\nd\re";
    // The first hex field withholds bytes 2 and 3; the second asks for nine bytes from offset 4,
    // though only two remain.
    ASSERT_EQ(0, bv_journal_append(path, bv_journal_head("x") + "\t" + bv_journal_escape(odd) + "\t" +
                                             bv_journal_hex(b, 6, 2, 2) + "\t" + bv_journal_hex(b, 6, 4, 9)));
    std::vector<std::vector<std::string>> recs;
    ASSERT_EQ(0, bv_journal_records(path, &recs));
    ASSERT_EQ(1u, recs.size());
    // Four fields come from the head and three were added here.
    ASSERT_EQ(7u, recs[0].size());
    EXPECT_EQ("KJ1", recs[0][0]);
    int64_t us = 0;
    EXPECT_TRUE(bv_journal_time(recs[0][1], &us));
    EXPECT_EQ(std::to_string(getpid()), recs[0][2]);
    EXPECT_EQ("x", recs[0][3]);
    EXPECT_EQ(odd, recs[0][4]);
    EXPECT_EQ("0001[withheld 2]ff7f", recs[0][5]);
    EXPECT_EQ("000102fe[withheld 2]", recs[0][6]) << "a span past the end is cut to the bytes there are";
    std::vector<uint8_t> back;
    size_t withheld = 0;
    ASSERT_TRUE(bv_journal_unhex(recs[0][5], &back, &withheld));
    // Bytes 2 and 3 were 2 and 0xfe; being withheld, they come back as zeros.
    EXPECT_EQ((std::vector<uint8_t>{0, 1, 0, 0, 0xff, 0x7f}), back);
    EXPECT_EQ(2u, withheld);
    // In turn: half a byte, a character that is no digit, an unclosed mark, a count that is no
    // number, an empty count, and upper case.
    for (const char *bad : {"0", "0g", "[withheld 2", "[withheld x]", "00[withheld ]", "AB"})
        EXPECT_FALSE(bv_journal_unhex(bad, &back)) << bad;
    for (const char *bad : {"1.5", "x.000001", "1.0000001", ".000001", "1.000001.1"})
        EXPECT_FALSE(bv_journal_time(bad, &us)) << bad;
    EXPECT_EQ(0, bv_journal_clear(path));
    ASSERT_EQ(0, bv_journal_records(path, &recs));
    EXPECT_TRUE(recs.empty());
}

TEST(bvJournal, WritersOfManyThreadsNeverMixAndTornLinesAreRefused) {
    BvTestSysroot root;
    std::string path = root.sub("/var/lib/test/journal");
    // The 100 records come to about 4 MB, so the reader needs many of its 64 KiB reads and records
    // straddle their edges.
    std::string big(40000, 'a');
    std::vector<std::thread> t;
    for (int i = 0; i < 4; ++i)
        t.emplace_back([&, i] {
            for (int n = 0; n < 25; ++n) bv_journal_append(path, bv_journal_head("w") + "\t" + std::to_string(i) + big);
        });
    for (auto &th : t) th.join();
    std::vector<std::vector<std::string>> recs;
    ASSERT_EQ(0, bv_journal_records(path, &recs));
    ASSERT_EQ(100u, recs.size());
    // The extra character is the thread's one-digit number.
    for (auto &r : recs) EXPECT_EQ(big.size() + 1, r[4].size());
    struct stat st;
    ASSERT_EQ(0, stat(root.sub("/var/lib/test").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);

    // The 100 good records stay in front, so one last line without its line feed is enough to fail
    // the read.
    std::ofstream(path, std::ios::app) << "KJ1\t1.000000\t1\tw\tcut sho";
    EXPECT_EQ(-EBADMSG, bv_journal_records(path, &recs));
    // Opening without append empties the file first, so the wrong marker alone causes this
    // refusal; the four fields are all there.
    std::ofstream(path) << "KJ2\t1.000000\t1\tw\n";
    EXPECT_EQ(-EBADMSG, bv_journal_records(path, &recs));
}

}  // namespace
