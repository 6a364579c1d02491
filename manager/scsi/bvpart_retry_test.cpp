// The path-retry wrappers on a configured disk of four paths (the record as the stored configuration
// keeps it: its own path, and every path in its alias list), read from the command log and the trace.
#include <functional>

#include "bvpart_attr.h"
#include "bvpart_label.h"
#include "bvpart_retry.h"
#include "bvpart_table.h"
#include "bvpart_testsan.h"
#include "scsi_sector.h"

namespace {

class bvnmgr_retry : public bvnmgr_records {
  protected:
    Tessel *conf = nullptr;
    PhysicalDev *q = nullptr, *t = nullptr;
    void SetUp() override {
        bvnmgr_records::SetUp();
        conf = readTessel((bvtest_source_dir() + "/tests/bvnmgr/brevan.conf").c_str());
        ASSERT_NE(nullptr, conf);
        q = getPhysicalDevByGuid(conf, kQ);
        t = getPhysicalDevByGuid(conf, kT);
        ASSERT_TRUE(q && t);
        ASSERT_EQ(4, q->aliasCount);
    }
    void TearDown() override {
        freeTessel(conf);
        bvnmgr_records::TearDown();
    }
    int down(int path) { return fault(san_fault{SAN_F_PATH_DOWN, unit("q"), path}); }
    // The paths (indexes of the unit's paths) that got a command, in order, each once.
    std::vector<int> paths_used() {
        std::vector<int> v;
        for (const san_log_entry &e : log())
            if (e.unit == unit("q") && (v.empty() || v.back() != e.path)) v.push_back(e.path);
        return v;
    }
};

}  // namespace

TEST_F(bvnmgr_retry, OtherPathsInListOrderUntilOneAnswers) {
    down(0);
    down(1);
    bvnmgrDebugLevel = 1;
    log_on();
    uint32_t len = 9;
    EXPECT_EQ(0, CGetBrevanSegmentTableSize(0, q, &len));
    EXPECT_EQ(0u, len);
    // Paths 0 and 1 answer nothing, path 2 answers, path 3 (adapter 4) is never asked.
    EXPECT_EQ((std::vector<int>{0, 1, 2}), paths_used());
    std::string tr = trace();
    for (const char *line :
         {"INFO: CGetBrevanSegmentTableSize() (1 0 0 0) result(80000002) count(3)",
          "INFO: CGetBrevanSegmentTableSize() (2 0 0 0) result(80000002) count(3)",
          "INFO: CGetBrevanSegmentTableSize() (3 0 0 0) result(0) count(3)", "RETRY NEED 80000002"})
        EXPECT_NE(std::string::npos, tr.find(line)) << line << "\n" << tr;
    EXPECT_EQ(std::string::npos, tr.find("(4 0 0 0) result"));

    // Every wrapper takes the same road: each answers from the third path.
    std::string text = "abc\n";
    std::vector<char> hdr(512), out(64);
    struct Row {
        const char *what;
        std::function<int()> run;
    } rows[] = {
        {"CWrite_Disk", [&] { return CWrite_Disk(0, q, 15000, "zz", 2); }},
        {"CWriteBrevanSegmentTable", [&] { return CWriteBrevanSegmentTable(1, q, text.data(), 4); }},
        {"CWriteBrevanSegmentTableEx",
         [&] { return CWriteBrevanSegmentTableEx(1, q, text.data(), 4, "", "k1"); }},
        {"CReadBrevanPartitionTable",
         [&] { return CReadBrevanPartitionTable(1, q, hdr.data(), out.data(), 64, &len); }},
        {"CUpdateBrevanPartitionsOwnership2",
         [&] { return CUpdateBrevanPartitionsOwnership2(0, q, "srv1"); }},
        {"CChecdUdizidPartitionsOwnership", [&] { return CChecdUdizidPartitionsOwnership(0, q); }},
        {"CUpdateBrevanPartitionsOwnership", [&] { return CUpdateBrevanPartitionsOwnership(0, q); }},
        {"CEraseBrevanSegmentTable", [&] { return CEraseBrevanSegmentTable(0, q); }},
        {"CClear_Sector", [&] { return CClear_Sector(1, q, 15001); }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        log();
        EXPECT_EQ(0, r.run());
        EXPECT_EQ((std::vector<int>{0, 1, 2}), paths_used());
    }
    EXPECT_EQ(std::string("zz") + std::string(510, '\0'), dd("q", 15000, 1));
    EXPECT_EQ(std::string(512, '\0'), dd("q", 15001, 1));
    EXPECT_EQ("k1", decode("q", {"header.attributes.checksum"})[0]);

    // Every path down: each is tried once and the last answer stands.
    down(2);
    down(3);
    EXPECT_EQ(BVPART_NOT_FOUND, CGetBrevanSegmentTableSize(0, q, &len));
    EXPECT_NE(std::string::npos, trace().find("(4 0 0 0) result(80000002) count(3)"));
    EXPECT_EQ(BVPART_NOT_FOUND, CGetBrevanSegmentTableSize(0, nullptr, &len));
}

TEST_F(bvnmgr_retry, AnswersOfTheDiskItselfAreNotRetried) {
    // The record counts one sector fewer than the disk has: 8000000Ah on the primary path, and no other
    // path is asked.
    q->lastSector = 19998;
    log_on();
    std::vector<char> hdr(512), out(64);
    uint32_t len = 0;
    EXPECT_EQ(BVPART_MISMATCH, CReadBrevanPartitionTable(1, q, hdr.data(), out.data(), 64, &len));
    EXPECT_EQ((std::vector<int>{0}), paths_used());
    EXPECT_EQ(BVPART_MISMATCH, CWriteBrevanSegmentTableEx(1, q, "x\n", 2, "", "k"));
    EXPECT_EQ((std::vector<int>{0}), paths_used());
    // The owner differs: 8000000Ah, not retried either.
    free(q->owner);
    q->owner = strdup("someone-else");
    EXPECT_EQ(BVPART_MISMATCH, CChecdUdizidPartitionsOwnership(0, q));
    EXPECT_EQ((std::vector<int>{0}), paths_used());

    // The partition-table test answers 0 for a disk without a table: the primary path alone.
    PhysicalDev *blank = getPhysicalDevByGuid(conf, kBlank);
    ASSERT_NE(nullptr, blank);
    blank->aliasCount = q->aliasCount;  // borrowed paths: 1:0:0:0 and the others of q
    blank->aliases = q->aliases;
    EXPECT_EQ(0, CIsPartitionTable(1, blank));
    std::vector<san_log_entry> l = log();
    EXPECT_FALSE(l.empty());
    for (const san_log_entry &e : l) EXPECT_EQ(unit("blank"), e.unit);
    blank->aliasCount = 0;
    blank->aliases = nullptr;
    EXPECT_EQ(1, CIsPartitionTable(1, q));
    EXPECT_EQ(0, CIsPartitionTable(3, q));
    EXPECT_EQ(0, CIsPartitionTable(1, nullptr));

    // A disk of one path: a path's answer is the answer.
    fault(san_fault{SAN_F_PATH_DOWN, unit("t"), -1});
    EXPECT_EQ(BVPART_NOT_FOUND, CEraseBrevanSegmentTable(0, t));
}

TEST_F(bvnmgr_retry, LabelCreationAndDeletionOverPaths) {
    // The address family re-reads the partition table (2 s on the test clock).
    auto on_clock = [&](std::function<int()> fn) {
        BvTestClock clock;
        return run_on_test_clock(clock, 2000000, fn,
                                 [&] { return bvtest_read_file(root.sub("/var/san/requests")).size(); });
    };
    down(0);
    EXPECT_EQ(0, on_clock([&] { return CDeleteBrevanPartitions(0, q); }));
    EXPECT_EQ("false", decode("q", {"label"})[0]);
    EXPECT_EQ(0, on_clock([&] { return CCreateBrevanPartitions(2, q, 0, kQ); }));
    EXPECT_EQ((std::vector<std::string>{"true", "137"}), decode("q", {"label", "data_type"}));
    EXPECT_EQ(uint32_t(BVPART_EXISTS),
              uint32_t(on_clock([&] { return CCreateBrevanPartitionsEx(1, q, 2000, 0x8e, 0, kQ); })));
    EXPECT_EQ(0, on_clock([&] { return CDeleteBrevanPartitions(0, q); }));
    EXPECT_LT(0, on_clock([&] { return CCreateBrevanPartitionsEx(1, q, 2000, 0x8e, 0, kQ); }));
    EXPECT_EQ("logical-volume", decode("q", {"layout"})[0]);
}
