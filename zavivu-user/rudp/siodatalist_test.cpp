/*
 * Checks the scatter-gather lists and their cursor against real pools: what append and prepend
 * store, what destroy frees, how the cursor walks, when gathering fails and how the pools come and
 * go. Each test starts on a freshly initialised memory manager with both pools just created, and
 * both are taken down afterwards in reverse order. Pool use is read back from the memory manager's
 * text page, so an element that was not given back shows as a count above zero.
 */
#include "siodatalist.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "memmgr.h"

namespace {

class base_siodatalist : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(qln_memmgr_init(), 0);
        SIODATALIST_startup();
    }
    void TearDown() override {
        SIODATALIST_shutdown();
        qln_memmgr_deinit();
    }
    // Finds the pool's row by a newline, its name and a blank; the blank keeps siodatalist from
    // matching siodatalistelement. The second number of the row is the count in use, and ~0u means
    // that there is no such row.
    static uint32_t in_use(const char *pool) {
        char buf[8192];
        format_proc_page(buf, sizeof buf);
        std::string text(buf);
        size_t at = text.find(std::string("\n") + pool + " ");
        if (at == std::string::npos) return ~0u;
        unsigned size, use;
        sscanf(text.c_str() + at + 1 + strlen(pool), "%u %u", &size, &use);
        return use;
    }
};

TEST_F(base_siodatalist, AppendStoresDispositionAndPaddedSize) {
    unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Length 5 with 0x80 is stored as 8 borrowed bytes, and length 6 with 0x82 as a copy of 8
    // whose last two bytes are zero. The last four rows are refused: 0x83 without its pad bit is
    // 3, and 0x7F carries no pad bit but is not 0, 1 or 2 either.
    struct Case {
        uint32_t len;
        int disposition;
        int rc;
        int32_t stored;
        uint32_t size;
    } cases[] = {
        {5, 0x80, 0, 0, 8}, {8, 0x80, 0, 0, 8}, {6, 0x82, 0, 2, 8}, {3, 0x82, 0, 2, 4},  {5, 0x02, 0, 2, 5},
        {0, 0x00, 0, 0, 0}, {5, 3, 12, 0, 0},   {5, -1, 12, 0, 0},  {5, 0x83, 12, 0, 0}, {5, 0x7F, 12, 0, 0},
    };
    for (const Case &c : cases) {
        SIODATALIST *l = SIODATALIST_Create();
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->bFree, 1);
        // This first segment gives a refused append something to disturb: count 1, total 4 and
        // Tail equal to Head must survive it.
        ASSERT_EQ(SIODATALIST_AppendSegment(l, data, 4, 0), 0);
        EXPECT_EQ(SIODATALIST_AppendSegment(l, data, c.len, c.disposition), c.rc) << c.disposition;
        if (c.rc == 0) {
            ASSERT_EQ(l->nSegments, 2u);
            EXPECT_EQ(l->Tail->Disposition, c.stored);
            EXPECT_EQ(l->Tail->nSize, c.size);
            EXPECT_EQ(l->nTotSize, 4 + c.size);
            if (c.stored == 2) {
                EXPECT_NE(l->Tail->pSegment, data);
                std::vector<unsigned char> want(data, data + c.len);
                want.resize(c.size, 0);  // copied pad bytes are zero
                EXPECT_EQ(memcmp(l->Tail->pSegment, want.data(), c.size), 0);
            }
        } else {
            EXPECT_EQ(l->nSegments, 1u);
            EXPECT_EQ(l->nTotSize, 4u);
            EXPECT_EQ(l->Tail, l->Head);
        }
        SIODATALIST_Destroy(l);
    }
    // An owned segment with the pad flag.
    SIODATALIST *l = SIODATALIST_Create();
    // Length 5 pads to 8, so the buffer handed over has to hold 8 bytes.
    void *owned = malloc(8);
    ASSERT_EQ(SIODATALIST_AppendSegment(l, owned, 5, 0x81), 0);
    EXPECT_EQ(l->Head->Disposition, 1);
    EXPECT_EQ(l->Head->nSize, 8u);
    SIODATALIST_Destroy(l);  // frees `owned`
}

TEST_F(base_siodatalist, DestroyFreesOwnedAndCopiedSegmentsOnly) {
    // A borrowed segment on the stack: freeing it would abort; a leak of the others shows under the
    // leak checker.
    char borrowed[16] = "borrowed";
    SIODATALIST *l = SIODATALIST_Create();
    ASSERT_EQ(SIODATALIST_AppendSegment(l, borrowed, sizeof borrowed, 0), 0);
    ASSERT_EQ(SIODATALIST_AppendSegment(l, malloc(32), 32, 1), 0);
    ASSERT_EQ(SIODATALIST_PrependSegment(l, borrowed, 4, 2), 0);
    EXPECT_EQ(l->Head->Disposition, 2);
    EXPECT_EQ(l->nSegments, 3u);
    EXPECT_EQ(in_use("siodatalistelement"), 3u);
    SIODATALIST_Destroy(l);
    EXPECT_STREQ(borrowed, "borrowed");
    EXPECT_EQ(in_use("siodatalistelement"), 0u);
    EXPECT_EQ(in_use("siodatalist"), 0u);

    SIODATALIST embedded;
    SIODATALIST_Initialize(&embedded);
    ASSERT_EQ(SIODATALIST_AppendSegment(&embedded, borrowed, 8, 2), 0);
    SIODATALIST_Destroy(&embedded);  // elements go, the record stays
    EXPECT_EQ(embedded.bFree, 0);
    EXPECT_EQ(embedded.Head, nullptr);
    EXPECT_EQ(embedded.nSegments, 0u);
    EXPECT_EQ(in_use("siodatalistelement"), 0u);

    SIODATALIST *m = SIODATALIST_Malloc(100);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->nTotSize, 100u);
    EXPECT_EQ(m->Head->Disposition, 1);
    // Writing all 100 bytes lets a memory checker notice a segment that is too small.
    memset(m->Head->pSegment, 0, 100);
    SIODATALIST_Destroy(m);
}

TEST_F(base_siodatalist, CursorSkipsEmptyElementsAndStopsAtTheEnd) {
    char a[3] = {'a', 'b', 'c'}, b[2] = {'d', 'e'};
    SIODATALIST l;
    SIODATALIST_Initialize(&l);
    SIODATAPTR ptr;
    // A non-zero start value proves that the call itself writes the 0.
    uint32_t len = 99;
    SIODATALIST_InitPointer(&l, &ptr);
    EXPECT_EQ(SIODATALIST_GetPointer(&ptr, &len), nullptr);
    EXPECT_EQ(len, 0u);

    ASSERT_EQ(SIODATALIST_AppendSegment(&l, a, 0, 0), 0);  // empty first element
    ASSERT_EQ(SIODATALIST_AppendSegment(&l, a, 3, 0), 0);
    ASSERT_EQ(SIODATALIST_AppendSegment(&l, b, 2, 0), 0);
    SIODATALIST_InitPointer(&l, &ptr);
    EXPECT_EQ(SIODATALIST_GetPointer(&ptr, &len), a);
    EXPECT_EQ(len, 3u);
    SIODATALIST_AdvancePointer(&ptr, 3);  // exactly the element
    EXPECT_EQ(SIODATALIST_GetPosition(&ptr), 3u);
    EXPECT_EQ(SIODATALIST_GetPointer(&ptr, &len), b);
    EXPECT_EQ(len, 2u);
    SIODATALIST_InitPointer(&l, &ptr);
    // Three bytes use up a and the fourth leads one byte into b, so one byte remains there.
    SIODATALIST_AdvancePointer(&ptr, 4);  // across elements
    EXPECT_EQ(SIODATALIST_GetPointer(&ptr, &len), b + 1);
    EXPECT_EQ(len, 1u);
    // From position 4 just one byte is left, so the cursor stops at 5 and not at 104.
    SIODATALIST_AdvancePointer(&ptr, 100);  // past the end
    EXPECT_EQ(SIODATALIST_GetPosition(&ptr), 5u);
    EXPECT_EQ(SIODATALIST_GetPointer(&ptr, &len), nullptr);
    EXPECT_EQ(len, 0u);
    SIODATALIST_Destroy(&l);
}

TEST_F(base_siodatalist, GatherChecksTheTotal) {
    SIODATALIST l;
    SIODATALIST_Initialize(&l);
    EXPECT_EQ(SIODATALIST_Gather(&l), nullptr);
    ASSERT_EQ(SIODATALIST_AppendSegment(&l, const_cast<char *>("hello "), 6, 0), 0);
    ASSERT_EQ(SIODATALIST_AppendSegment(&l, const_cast<char *>("world"), 5, 2), 0);
    char *g = static_cast<char *>(SIODATALIST_Gather(&l));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(std::string(g, 11), "hello world");
    free(g);
    // The segments hold 11 bytes; a larger and a smaller total must both give null, not a buffer
    // that is partly filled or overrun.
    l.nTotSize = 20;  // over-stated
    EXPECT_EQ(SIODATALIST_Gather(&l), nullptr);
    l.nTotSize = 7;  // under-stated
    EXPECT_EQ(SIODATALIST_Gather(&l), nullptr);
    l.nTotSize = 11;
    SIODATALIST_Destroy(&l);
}

TEST_F(base_siodatalist, PoolsComeAndGoWithStartupAndShutdown) {
    EXPECT_EQ(in_use("siodatalist"), 0u);
    SIODATALIST_shutdown();
    EXPECT_EQ(in_use("siodatalist"), ~0u);
    SIODATALIST *l = SIODATALIST_Create();  // created again on first use
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(in_use("siodatalist"), 1u);
    SIODATALIST_Destroy(l);
}

}  // namespace
