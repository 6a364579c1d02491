/*
 * Checks the page manager, the object pools and the slot bitmap against exact counts. The fixture
 * starts the manager with a full reservoir of 96 pages and takes it down afterwards, expecting no
 * page left over, so its tests begin from the same numbers. Pool counters are read from the pool
 * record or, through stats_of, from the statistics text. The bitmap test runs outside the fixture
 * because the bitmap keeps its own storage and needs no page manager.
 */
#include "memmgr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "mmap_bitmap.h"

namespace {

class base_memmgr : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(qln_memmgr_init(), 0); }
    // The total must come back to 0 even when a test leaves pools alive, because taking the
    // manager down destroys them and gives up the reservoir too.
    void TearDown() override {
        qln_memmgr_deinit();
        EXPECT_EQ(memmgr_total_pages, 0u);
    }
};

// The statistics line of one pool: size, use, cur, high, min, max.
std::vector<unsigned long> stats_of(const char *name) {
    // Pool lines are added only while 100 bytes remain, so the buffer is far larger than a few
    // pools need and the wanted line cannot be cut off.
    std::vector<char> buf(65536);
    format_proc_page(buf.data(), int(buf.size()));
    std::istringstream in(buf.data());
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string n;
        l >> n;
        if (n != name) continue;
        std::vector<unsigned long> v(6);
        for (auto &x : v) l >> x;
        return v;
    }
    // An unknown pool gives an empty vector; callers check for six values before they index it.
    return {};
}

TEST_F(base_memmgr, ReservoirIsSizedAtInit) {
    EXPECT_EQ(reserve_min, 48u);
    EXPECT_EQ(reserve_max, 96u);
    EXPECT_EQ(reserve_critical, 36u);
    EXPECT_EQ(reserve_count, 96u);
    char buf[4096];
    format_proc_page(buf, sizeof buf);
    EXPECT_EQ(std::string(buf).substr(0, std::string(buf).find('\n')),
              "Pages used: 96 max 0 reserve(min 48 max 96 crit 36 pages 96) align 1");
    // 59 is one below the smallest size accepted, so nothing is written.
    EXPECT_EQ(format_proc_page(buf, 59), 0);
}

// Objects per page follow 4068 / (size rounded up to 8).
TEST_F(base_memmgr, PoolGeometry) {
    // A size of 100 rounds up to 104 and 4068 / 104 gives 39. A size of 2033 rounds up to 2040,
    // and two of those would need 4080 bytes, so a page holds just one.
    struct Case {
        int size;
        uint32_t objsize, per_page;
    } cases[] = {{1, 8, 508},    {8, 8, 508},     {56, 56, 72},    {100, 104, 39},
                 {104, 104, 39}, {2000, 2000, 2}, {2033, 2040, 1}, {4064, 4064, 1}};
    for (const Case &c : cases) {
        objectlist *ol = qln_create_objectlist("geom", c.size, 1, QLN_NO_LIMIT);
        ASSERT_NE(ol, nullptr) << c.size;
        EXPECT_EQ(ol->objsize, c.objsize);
        EXPECT_EQ(ol->cur_items, c.per_page) << c.size;
        std::vector<char *> objs;
        for (uint32_t i = 0; i < c.per_page; ++i) {
            auto *o = static_cast<char *>(qln_objectlist_alloc(ol));
            ASSERT_NE(o, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(o) % 8, 0u);
            memset(o, 0xAB, ol->objsize);  // whole object writable
            objs.push_back(o);
        }
        EXPECT_EQ(ol->cur_pages, 1u) << c.size;
        // One object more than the first page holds makes the pool take a second page.
        EXPECT_NE(qln_objectlist_alloc(ol), nullptr);
        EXPECT_EQ(ol->cur_pages, 2u);
        EXPECT_EQ(qln_destroy_objectlist(ol), 1);
    }
    // 4065 is refused because the next multiple of 8, 4072, is above the largest object of 4064
    // bytes.
    for (int bad : {0, -1, 4065, 100000})
        EXPECT_EQ(qln_create_objectlist("bad", bad, 0, QLN_NO_LIMIT), nullptr) << bad;
}

TEST_F(base_memmgr, LimitAndReuseOfFreedObjects) {
    objectlist *ol = qln_create_objectlist("ten", 100, 10, 10);
    ASSERT_NE(ol, nullptr);
    std::vector<void *> objs;
    for (int i = 0; i < 10; ++i) objs.push_back(qln_objectlist_alloc(ol));
    for (void *o : objs) ASSERT_NE(o, nullptr);
    // With ten in use the limit is reached, although a page has room for 39 objects of 104 bytes.
    EXPECT_EQ(qln_objectlist_alloc(ol), nullptr);
    // The object is dirtied first, so that the zero check below proves clearing on reuse and not
    // merely memory that was never written.
    memset(objs[4], 0x5A, 100);
    EXPECT_EQ(qln_objectlist_free(ol, objs[4]), 1);
    auto *again = static_cast<unsigned char *>(qln_objectlist_alloc(ol));
    ASSERT_EQ(again, objs[4]);
    // The check covers 104 bytes, the rounded object size, not just the 100 asked for.
    for (int i = 0; i < 104; ++i) ASSERT_EQ(again[i], 0) << "not zero-filled at " << i;
    EXPECT_EQ(ol->max_used_items, 10u);
    EXPECT_EQ(qln_destroy_objectlist(ol), 1);
    EXPECT_EQ(qln_destroy_objectlist(ol), 0);  // no longer listed
}

TEST_F(base_memmgr, FreeingAPagesLastObjectGivesThePageBack) {
    objectlist *ol = qln_create_objectlist("pages", 100, 0, QLN_NO_LIMIT);
    std::vector<void *> objs;
    // 78 is twice 39, so two pages are filled exactly and use equals cur.
    for (int i = 0; i < 78; ++i) objs.push_back(qln_objectlist_alloc(ol));
    auto before = stats_of("pages");
    ASSERT_EQ(before.size(), 6u);
    EXPECT_EQ(before[1], 78u);  // use
    EXPECT_EQ(before[2], 78u);  // cur
    // Objects 0..38 filled the first page.
    for (int i = 0; i < 39; ++i) ASSERT_EQ(qln_objectlist_free(ol, objs[i]), 1);
    auto after = stats_of("pages");
    EXPECT_EQ(after[1], 39u);
    EXPECT_EQ(after[2], before[2] - 39);
    EXPECT_EQ(after[3], 78u);  // high-water mark stays
    // The emptied page left the pool, taking its 39 objects out of cur as well: 78 - 39 = 39.
    EXPECT_EQ(ol->cur_pages, 1u);
    qln_destroy_objectlist(ol);
}

TEST_F(base_memmgr, FreeRefusesWhatIsNotAnObjectOfThePoolInUse) {
    objectlist *a = qln_create_objectlist("a", 64, 0, QLN_NO_LIMIT);
    objectlist *b = qln_create_objectlist("b", 64, 0, QLN_NO_LIMIT);
    auto *oa = static_cast<char *>(qln_objectlist_alloc(a));
    auto *oa2 = static_cast<char *>(qln_objectlist_alloc(a));
    void *ob = qln_objectlist_alloc(b);
    EXPECT_EQ(qln_objectlist_free(nullptr, oa), 0);
    EXPECT_EQ(qln_objectlist_free(b, oa), 0);        // another pool's object
    EXPECT_EQ(qln_objectlist_free(a, oa + 8), 0);    // inside an object
    EXPECT_EQ(qln_objectlist_free(a, oa2 + 64), 0);  // never handed out
    // The refused frees above must not have moved either pool's counter.
    EXPECT_EQ(a->in_use_items, 2u);
    EXPECT_EQ(b->in_use_items, 1u);
    EXPECT_EQ(qln_objectlist_free(a, oa), 1);
    EXPECT_EQ(qln_objectlist_free(a, oa2), 1);
    EXPECT_EQ(qln_objectlist_free(a, oa2), 0);  // its page went back with the last object
    EXPECT_EQ(qln_objectlist_free(b, ob), 1);
}

TEST_F(base_memmgr, PageShortageFailsCleanly) {
    uint32_t pages_before = user_pages;
    // With the limit set to the present total, pages can come from the reservoir but not from the
    // heap.
    absolute_max_pages = memmgr_total_pages;  // the reservoir's pages and no more
    // Needs more pages than the reservoir holds: creation fails and gives back what it took.
    EXPECT_EQ(qln_create_objectlist("huge", 4064, 200, QLN_NO_LIMIT), nullptr);
    // The 4064-byte objects take a page each, so 200 of them need 200 pages against 96; those
    // already taken must be returned.
    EXPECT_EQ(user_pages, pages_before);
    objectlist *ol = qln_create_objectlist("one", 4064, 0, QLN_NO_LIMIT);
    ASSERT_NE(ol, nullptr);
    std::vector<void *> objs;
    while (void *o = qln_objectlist_alloc(ol)) objs.push_back(o);
    // At one page an object, the number of objects is the number of pages the reservoir gave out,
    // which cannot exceed its 96.
    EXPECT_GT(objs.size(), 40u);
    EXPECT_LE(objs.size(), 96u);
    EXPECT_EQ(ol->in_use_items, objs.size());
    // Lifting the limit lets the next object's page come from the heap again; the variable is
    // process-wide and would otherwise still bind later tests.
    absolute_max_pages = 0;
    EXPECT_NE(qln_objectlist_alloc(ol), nullptr);
    qln_destroy_objectlist(ol);
}

// The counted fault of the pools: pages and objects share one count of calls; the third fails.
TEST_F(base_memmgr, CountedFaultFailsTheThirdAllocation) {
    BvFaultGuard clear([] { qlnmem_faults().clear(); });
    objectlist *ol = qln_create_objectlist("counted", 64, 0, QLN_NO_LIMIT);
    ASSERT_NE(ol, nullptr);
    // Skip two calls, then fail one: a and page succeed, c fails, and d succeeds because the fault
    // is used up.
    qlnmem_faults().arm(2, 1);
    void *a = qln_objectlist_alloc(ol);
    void *page = qlnmem_get_page();
    void *c = qln_objectlist_alloc(ol);
    void *d = qlnmem_get_page();
    EXPECT_TRUE(a && page && d);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(ol->in_use_items, 1u);
    qlnmem_free_page(page);
    qlnmem_free_page(d);
    qlnmem_faults().count_only();
    void *e = qln_objectlist_alloc(ol);
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(qlnmem_faults().seen(), 1);
    qln_destroy_objectlist(ol);
}

TEST_F(base_memmgr, GeneralPagesComeFromTheReservoir) {
    uint32_t total = memmgr_total_pages;
    void *p = qlnmem_get_page();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % QLN_PAGE_SIZE, 0u);
    memset(p, 1, QLN_PAGE_SIZE);
    // Taking a page moves it from the reservoir to the user count, so the total does not change.
    EXPECT_EQ(memmgr_total_pages, total);
    EXPECT_EQ(user_pages, 1u);
    qlnmem_free_page(p);
    EXPECT_EQ(user_pages, 0u);
    EXPECT_EQ(reserve_count, 96u);
}

TEST(base_memmgr_bitmap, SlotsAreHandedOutFromTheHintThenTheLowestFree) {
    EXPECT_EQ(init_mmap_bitmap(100, 200), nullptr);  // no whole slot
    EXPECT_EQ(init_mmap_bitmap(100, 0), nullptr);
    // 35 slots need two words: 32 bits in the first and 3 in the last.
    mmap_bitmap *bm = init_mmap_bitmap(35 * 512, 512);
    ASSERT_NE(bm, nullptr);
    EXPECT_EQ(bm->num_bits, 35);
    EXPECT_EQ(bm->num_ints, 2);
    EXPECT_EQ(bm->num_last_bits, 3);
    std::vector<int> got;
    // The hint moves on by one with each slot, so 0 to 34 come out in order and it wraps back to
    // 0.
    for (int i = 0; i < 35; ++i) got.push_back(alloc_mmap_buffer(bm));
    for (int i = 0; i < 35; ++i) EXPECT_EQ(got[i], i);
    EXPECT_EQ(alloc_mmap_buffer(bm), -1);
    free_mmap_buffer(bm, 7);
    free_mmap_buffer(bm, 33);
    free_mmap_buffer(bm, 35);  // outside: ignored
    free_mmap_buffer(bm, -1);
    EXPECT_EQ(alloc_mmap_buffer(bm), 7);   // hint 0 is taken: lowest free
    EXPECT_EQ(alloc_mmap_buffer(bm), 33);  // then the last word's slots
    EXPECT_EQ(alloc_mmap_buffer(bm), -1);
    free_mmap_bitmap(bm);

    // 64 slots fill two words exactly, so the last word counts 32 bits and not 0.
    mmap_bitmap *whole = init_mmap_bitmap(64, 1);
    EXPECT_EQ(whole->num_last_bits, 32);
    free_mmap_bitmap(whole);
}

}  // namespace
