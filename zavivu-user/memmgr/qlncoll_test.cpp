/*
 * Checks keyed collections in both modes over a pool limited to three items. The tests read
 * in_use_items beside the map's answers, because a refused or removed item must also leave the
 * pool, or stay there when the caller owns it. The fixture makes a fresh collection for each test,
 * so its mode is still open when the test starts.
 */
#include "qlncoll.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Dev {
    uint32_t id;  // the key comes first
    uint32_t pad;
    uint64_t payload;
};

class base_coll : public ::testing::Test {
  protected:
    coll_base coll;
    void SetUp() override {
        ASSERT_EQ(qln_memmgr_init(), 0);
        ASSERT_EQ(qlncoll_new(&coll, "vdev", sizeof(Dev), 0, 3), 1);
    }
    void TearDown() override { qln_memmgr_deinit(); }
};

TEST_F(base_coll, KeysWalkInUnsignedOrderAndDuplicatesAreRefused) {
    for (uint32_t k : {9u, 3u, 7u}) {
        auto *d = static_cast<Dev *>(qlncoll_newkey(&coll, k));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->id, k);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(d) % 8, 0u);
        d->payload = k * 100;
    }
    // Dev takes 16 bytes, so with the 24-byte header an object is 40.
    EXPECT_EQ(coll.objlist->objsize, sizeof(Dev) + 24);
    std::vector<uint32_t> walk;
    // Starting above key 0 and passing on the last key found visits the items in rising order.
    for (auto *d = static_cast<Dev *>(qlncoll_getnextkey(&coll, 0)); d;
         d = static_cast<Dev *>(qlncoll_getnextkey(&coll, d->id)))
        walk.push_back(d->id);
    EXPECT_EQ(walk, (std::vector<uint32_t>{3, 7, 9}));

    void *first = qlncoll_getkey_remove(&coll, 7, 0);
    // Three items fill the pool, and the duplicate check comes after the allocation; without a
    // free place the message would not be printed.
    ASSERT_NE(qlncoll_getkey_remove(&coll, 3, 1), nullptr);  // room for the duplicate attempt
    testing::internal::CaptureStdout();
    EXPECT_EQ(qlncoll_newkey(&coll, 7), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Is duplication... - \n");
    EXPECT_EQ(qlncoll_getkey_remove(&coll, 7, 0), first);
    EXPECT_EQ(static_cast<Dev *>(first)->payload, 700u);
    EXPECT_EQ(coll.objlist->in_use_items, 2u);  // the refused item went back

    EXPECT_NE(qlncoll_getkey_remove(&coll, 7, 1), nullptr);
    EXPECT_EQ(qlncoll_getkey_remove(&coll, 7, 0), nullptr);
    EXPECT_EQ(qlncoll_count(&coll), 1u);
    EXPECT_EQ(coll.objlist->in_use_items, 1u);
}

TEST_F(base_coll, KeyZeroIsNeverReachedByAWalkAndTheLimitHolds) {
    ASSERT_NE(qlncoll_newkey(&coll, 0), nullptr);
    // The largest 32-bit key must sort last, which a signed comparison would put first.
    ASSERT_NE(qlncoll_newkey(&coll, 0xFFFFFFFFu), nullptr);
    ASSERT_NE(qlncoll_newkey(&coll, 5), nullptr);
    EXPECT_EQ(qlncoll_newkey(&coll, 6), nullptr);  // pool maximum 3
    auto *d = static_cast<Dev *>(qlncoll_getnextkey(&coll, 0));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->id, 5u);
    d = static_cast<Dev *>(qlncoll_getnextkey(&coll, d->id));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->id, 0xFFFFFFFFu);
    EXPECT_EQ(qlncoll_getnextkey(&coll, d->id), nullptr);
    EXPECT_NE(qlncoll_getkey_remove(&coll, 0, 0), nullptr);
}

TEST_F(base_coll, ModeIsFixedByTheFirstUse) {
    ASSERT_NE(qlncoll_newkey(&coll, 1), nullptr);
    void *item = qlncoll_alloc_item(&coll);
    ASSERT_NE(item, nullptr);
    // Allocating an item does not touch the mode, but inserting it by address is refused in a
    // keyed collection.
    EXPECT_EQ(qlncoll_additem(&coll, item), 0);
    EXPECT_EQ(qlncoll_getitem_remove(&coll, item, 0), nullptr);
    EXPECT_EQ(qlncoll_newitem(&coll), nullptr);
    qlncoll_free_item(&coll, item);

    coll_base byaddr;
    // A second collection may share the pool; its mode is its own and starts open.
    qlncoll_init(&byaddr, coll.objlist);
    void *a = qlncoll_newitem(&byaddr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(qlncoll_newkey(&byaddr, 2), nullptr);
    EXPECT_EQ(qlncoll_getnextkey(&byaddr, 0), nullptr);
    EXPECT_EQ(qlncoll_getitem_remove(&byaddr, a, 1), a);
}

TEST_F(base_coll, AddressModeFreesOnlyWhatTheCollectionAllocated) {
    void *mine = qlncoll_alloc_item(&coll);
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(qlncoll_additem(&coll, mine), 0);
    // The address is the key, so adding the same item twice is a duplicate.
    EXPECT_EQ(qlncoll_additem(&coll, mine), 0);  // already in
    void *owned = qlncoll_newitem(&coll);
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(coll.objlist->in_use_items, 2u);

    EXPECT_EQ(qlncoll_getitem_remove(&coll, mine, 0), mine);
    EXPECT_EQ(qlncoll_getitem_remove(&coll, mine, 1), mine);
    EXPECT_EQ(coll.objlist->in_use_items, 2u);  // caller's item: not freed
    EXPECT_EQ(qlncoll_getitem_remove(&coll, owned, 1), owned);
    EXPECT_EQ(coll.objlist->in_use_items, 1u);
    EXPECT_EQ(qlncoll_getitem_remove(&coll, mine, 0), nullptr);
    // Taken out of the collection but still in use in the pool, the item has to be freed by its
    // owner.
    qlncoll_free_item(&coll, mine);
    EXPECT_EQ(coll.objlist->in_use_items, 0u);
}

}  // namespace
