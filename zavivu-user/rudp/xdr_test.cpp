/*
 * Checks the XDR output stream, the flat buffer, the incoming record stream and the resumable
 * reply parser against bytes built by hand. The fixture starts the memory manager and the list
 * module for each case and counts how often each received list is given back, so a lost or doubly
 * released list shows as a count other than 1. Incoming data is cut into chosen segments and
 * lists, passed through XDRSIO_FeedList, and collected as finished records that the case must free
 * itself. The parser cases run the same stream through different cuts and expect equal replies.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bv_byteorder.h"
#include "memmgr.h"
#include "sio_xdr.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Flattens a list into one vector for comparison. The gathered block is freed here, and a null
// result becomes an empty vector.
Bytes gather(SIODATALIST *l) {
    void *p = SIODATALIST_Gather(l);
    Bytes b;
    if (p) b.assign(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + l->nTotSize);
    free(p);
    return b;
}

// Grows the vector before taking the address, since resize may move its storage.
void be(Bytes &b, uint32_t v) {
    b.resize(b.size() + 4);
    store_be32(&b[b.size() - 4], v);
}

// One record: mark, then the words.
Bytes record(const std::vector<uint32_t> &words) {
    Bytes b;
    be(b, rpc_recmark(uint32_t(words.size() * 4), true));
    for (uint32_t w : words) be(b, w);
    return b;
}

// Holds the state of one case: the finished records, the stream being assembled, and the static
// count of lists given back. The count is static because the release callback gets only the list.
class rudp_xdr : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(qln_memmgr_init(), 0);
        SIODATALIST_startup();
        released().clear();
    }
    void TearDown() override {
        // The lists are destroyed while the list module and the memory manager are still up; the
        // two are then closed in the reverse order of SetUp.
        bury();
        SIODATALIST_shutdown();
        qln_memmgr_deinit();
    }

    // Lists given back, with how often each was. They are destroyed only by bury(), so that no list
    // of a case takes the address of one given back before it.
    static std::map<SIODATALIST *, int> &released() {
        static std::map<SIODATALIST *, int> m;
        return m;
    }
    // Only counts, so a second release of the same list is seen as 2 and does not touch freed
    // memory.
    static void release(SIODATALIST *l) { ++released()[l]; }
    static void bury() {
        for (auto &[l, n] : released()) SIODATALIST_Destroy(l);
        released().clear();
    }
    // Looks up with find because operator[] would insert the list, and bury would then destroy one
    // that is still held.
    static int times_released(SIODATALIST *l) {
        auto it = released().find(l);
        return it == released().end() ? 0 : it->second;
    }

    // A received list over bytes, its segments cut at the given sizes (the rest in a last one).
    static SIODATALIST *rx(const Bytes &b, std::vector<uint32_t> cuts = {}) {
        SIODATALIST *l = SIODATALIST_Create();
        uint32_t at = 0;
        // The whole size serves as the last cut and is clipped to what remains: 6 bytes cut at {3}
        // give segments of 3 and 3. An empty input gets no segment at all.
        cuts.push_back(uint32_t(b.size()));
        for (uint32_t c : cuts) {
            const uint32_t n = std::min<uint32_t>(c, uint32_t(b.size()) - at);
            if (n == 0 && at == b.size()) break;
            // Disposition 2 copies the bytes, so a temporary vector may be passed in.
            EXPECT_EQ(SIODATALIST_AppendSegment(l, const_cast<uint8_t *>(b.data()) + at, n, 2), 0);
            at += n;
        }
        return l;
    }

    // The server's side of the feeder: fresh streams and the completed records.
    std::vector<XDRSIO *> done;
    XDRSIO *current = nullptr;
    // The callbacks are plain function pointers and cannot capture, so the fixture reaches the
    // completion callback through ctx.
    XDRSIO_FEEDER feeder{[](void *) -> XDRSIO * {
                             auto *xs = new XDRSIO;
                             XDRSIO_Initialize(xs, release);
                             return xs;
                         },
                         [](void *ctx, XDRSIO *xs) { static_cast<rudp_xdr *>(ctx)->done.push_back(xs); },
                         this, release};
    int feed(SIODATALIST *l) { return XDRSIO_FeedList(&feeder, &current, l); }
    // FreeReqData drops the references on the lists; the stream object itself came from new and is
    // deleted separately.
    static void finish(XDRSIO *xs) {
        FreeReqData(xs);
        delete xs;
    }
    // Reads until a whole word is no longer left. On a fresh record the first word is the mark.
    static std::vector<uint32_t> words_of(XDRSIO *xs) {
        std::vector<uint32_t> w;
        uint32_t v;
        while (XDR_getlong(xs, &v)) w.push_back(v);
        return w;
    }
};

}  // namespace

// ---- Output stream ----

TEST_F(rudp_xdr, SixteenWordsGoInlineAndTheSeventeenthSeals) {
    XDRPUT x;
    XDRPUT_Initialize(&x);
    for (uint32_t i = 0; i < 16; ++i) ASSERT_EQ(XDR_putlong(&x, i), 1);
    // The inline bytes are not part of the list until the buffer is sealed.
    EXPECT_EQ(x.List.nSegments, 0u);
    EXPECT_EQ(x.nInline, 64u);
    ASSERT_EQ(XDR_putlong(&x, 16), 1);
    // The seventeenth word no longer fits behind the 64 bytes, so sealing adds one segment and the
    // word itself adds another.
    ASSERT_EQ(x.List.nSegments, 2u);
    EXPECT_EQ(x.List.Head->nSize, 64u);
    EXPECT_EQ(x.List.Head->pSegment, x.Inline);  // the inline bytes, borrowed
    EXPECT_EQ(x.List.Head->Disposition, 0);
    EXPECT_EQ(x.List.Tail->nSize, 4u);
    EXPECT_EQ(x.List.Tail->Disposition, 2);
    Bytes want;
    for (uint32_t i = 0; i <= 16; ++i) be(want, i);
    EXPECT_EQ(gather(&x.List), want);
    XDRPUT_Destroy(&x);
    EXPECT_EQ(x.List.nSegments, 0u);
}

TEST_F(rudp_xdr, ItemsKeepTheirOrderAcrossSealingAndPadWithZeros) {
    XDRPUT x;
    XDRPUT_Initialize(&x);
    const uint8_t five[5] = {1, 2, 3, 4, 5}, three[3] = {7, 8, 9};
    uint8_t bulk[8] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7};
    memset(x.Inline, 0xEE, sizeof x.Inline);  // a pad taken from the buffer would show
    ASSERT_EQ(XDR_putlong(&x, 0x11223344), 1);
    ASSERT_EQ(XDR_putbytes(&x, 5, five), 1);
    EXPECT_EQ(x.nInline, 12u);  // 5 bytes take 8
    EXPECT_EQ(x.List.nSegments, 0u);
    // Bulk data seals the buffer even though there is still inline room, because later items must
    // come after it.
    ASSERT_EQ(XDR_putmembuf(&x, 8, bulk), 1);
    ASSERT_EQ(XDR_putlong(&x, 0x55), 1);
    ASSERT_EQ(XDR_putbytes(&x, 3, three), 1);
    ASSERT_EQ(XDR_putbytes(&x, 0, three), 1);
    ASSERT_EQ(XDRPUT_SealBuffer(&x), 1);  // already sealed: nothing more
    EXPECT_EQ(x.bError, 0);

    // The inline bytes, the borrowed bulk, the word 0x55 and the padded three bytes make four; the
    // zero-length item adds none.
    ASSERT_EQ(x.List.nSegments, 4u);
    const SIODATALISTELEMENT *e = x.List.Head;
    EXPECT_EQ(e->pSegment, x.Inline);
    EXPECT_EQ(e->nSize, 12u);
    e = e->Next;
    EXPECT_EQ(e->pSegment, bulk);  // by reference
    EXPECT_EQ(e->Disposition, 0);
    bulk[0] = 0xBB;  // so the stream must still see the caller's memory
    // The first 12 bytes come from the inline area, the next 8 from bulk with its changed first
    // byte, and the last 8 from the two copied segments.
    const Bytes want = {0x11, 0x22, 0x33, 0x44, 1,    2,    3, 4, 5, 0,    0, 0, 0xBB, 0xB1,
                        0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0, 0, 0, 0x55, 7, 8, 9,    0};
    EXPECT_EQ(gather(&x.List), want);
    XDRPUT_Destroy(&x);

    // A stream sealed while empty sends no inline segment at all.
    XDRPUT_Initialize(&x);
    // With nothing inline, sealing only sets the flag, so the word that follows becomes the only
    // segment.
    ASSERT_EQ(XDRPUT_SealBuffer(&x), 1);
    ASSERT_EQ(XDR_putlong(&x, 9), 1);
    EXPECT_EQ(x.List.nSegments, 1u);
    XDRPUT_Destroy(&x);
}

TEST_F(rudp_xdr, MembufOfOddLengthNeverReadsPastTheCallersBuffer) {
    // Length 1 has only a copied tail, 8 only a borrowed part, and 5 and 4099 have both.
    for (uint32_t len : {1u, 5u, 8u, 4099u}) {
        SCOPED_TRACE(len);
        auto *buf = static_cast<uint8_t *>(malloc(len));  // exactly len bytes: a read beyond is caught
        for (uint32_t i = 0; i < len; ++i) buf[i] = uint8_t(i * 7 + 1);
        XDRPUT x;
        XDRPUT_Initialize(&x);
        ASSERT_EQ(XDR_putlong(&x, len), 1);
        ASSERT_EQ(XDR_putmembuf(&x, len, buf), 1);
        const uint32_t aligned = len & ~3u;
        EXPECT_EQ(x.List.nSegments, 1u + (aligned ? 1 : 0) + (len % 4 ? 1 : 0));
        // The length word plus the padded data: for 4099 that is 4 + 4100 = 4104.
        EXPECT_EQ(x.List.nTotSize, 4 + ((len + 3) & ~3u));
        if (aligned) {
            EXPECT_EQ(x.List.Head->Next->pSegment, buf);
        }
        Bytes want;
        be(want, len);
        want.insert(want.end(), buf, buf + len);
        want.resize(4 + ((len + 3) & ~3u), 0);
        EXPECT_EQ(gather(&x.List), want);
        XDRPUT_Destroy(&x);
        free(buf);
    }
}

TEST_F(rudp_xdr, FailedAppendSetsTheErrorFlagForGood) {
    XDRPUT x;
    XDRPUT_Initialize(&x);
    // Fills the inline area so that the next word needs list elements.
    for (uint32_t i = 0; i < 16; ++i) ASSERT_EQ(XDR_putlong(&x, i), 1);
    // No page for another element.
    absolute_max_pages = memmgr_total_pages;
    // Capping the pages is not enough, since pages already taken may still have free elements; the
    // loop uses those up until allocation fails.
    std::vector<SIODATALISTELEMENT *> hoard;
    while (SIODATALISTELEMENT *e = SIODATALISTELEMENT_Alloc()) hoard.push_back(e);
    EXPECT_EQ(XDR_putlong(&x, 16), 0);
    EXPECT_EQ(x.bError, 1);
    for (SIODATALISTELEMENT *e : hoard) SIODATALISTELEMENT_Free(e);
    absolute_max_pages = 0;
    // Elements can be had again by now, so these refusals come from the error flag alone.
    EXPECT_EQ(XDR_putlong(&x, 17), 0);  // stays failed
    EXPECT_EQ(XDR_putbytes(&x, 1, "a"), 0);
    EXPECT_EQ(XDR_putmembuf(&x, 4, "abcd"), 0);
    XDRPUT_Destroy(&x);
    EXPECT_EQ(x.bError, 0);
}

TEST_F(rudp_xdr, FlatBufferRefusesWhatDoesNotFit) {
    uint8_t mem[16];
    memset(mem, 0xEE, sizeof mem);
    XDRMEMBUF m;
    // The capacity is 14 of the 16 bytes. The word takes 4 and the five letters take 8, which
    // leaves 2.
    XDRMEMBUF_Init(&m, mem, 14);
    EXPECT_EQ(XDRMEMBUF_putlong(&m, 0x01020304), 1);
    EXPECT_EQ(XDRMEMBUF_putbytes(&m, 5, "abcde"), 1);
    EXPECT_EQ(XDRMEMBUF_getsize(&m), 12u);
    EXPECT_EQ(XDRMEMBUF_putlong(&m, 1), 0);        // 2 bytes left
    EXPECT_EQ(XDRMEMBUF_putbytes(&m, 1, "z"), 0);  // takes 4
    EXPECT_EQ(XDRMEMBUF_getsize(&m), 12u);
    // The last two bytes keep their 0xEE fill, so neither refused call wrote anything.
    const Bytes want = {1, 2, 3, 4, 'a', 'b', 'c', 'd', 'e', 0, 0, 0, 0xEE, 0xEE};
    EXPECT_EQ(Bytes(mem, mem + 14), want);
}

// ---- Incoming record stream ----

TEST_F(rudp_xdr, RecordReadAcrossListsAndSegments) {
    Bytes rec;
    // The record is 28 bytes: the mark, a word, the length 11, eleven bytes with one pad byte, and
    // a last word. The mark's value is 24.
    be(rec, 0);  // mark, below
    be(rec, 0xA1A2A3A4);
    be(rec, 11);
    for (int i = 0; i < 11; ++i) rec.push_back(uint8_t(0x40 + i));
    rec.push_back(0);
    be(rec, 0xB1B2B3B4);
    store_be32(rec.data(), rpc_recmark(uint32_t(rec.size() - 4), true));
    // Three lists; the mark, the first word and the opaque are split between segments and lists.
    SIODATALIST *a = rx(Bytes(rec.begin(), rec.begin() + 6), {3});
    // List b holds bytes 6 to 14 in segments of 1, 5 and 3, and c holds bytes 15 to 27 in segments
    // of 2 and 11. The opaque runs from byte 12 to 22 and so crosses from b into c.
    SIODATALIST *b = rx(Bytes(rec.begin() + 6, rec.begin() + 15), {1, 5});
    SIODATALIST *c = rx(Bytes(rec.begin() + 15, rec.end()), {2});
    EXPECT_EQ(feed(a), 0);
    EXPECT_EQ(feed(b), 0);
    // Two lists hold only 15 of the 28 bytes, so no record may be handed over yet.
    EXPECT_TRUE(done.empty());
    EXPECT_EQ(feed(c), 0);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(current, nullptr);
    XDRSIO *xs = done[0];

    uint32_t v, pos;
    ASSERT_EQ(XDR_getlong(xs, &v), 1);
    EXPECT_EQ(v, rpc_recmark(uint32_t(rec.size() - 4), true));
    ASSERT_EQ(XDR_getlong(xs, &v), 1);
    EXPECT_EQ(v, 0xA1A2A3A4u);
    ASSERT_EQ(XDR_getlong(xs, &v), 1);
    char text[11];
    ASSERT_EQ(XDR_getbytes(xs, v, text), 1);
    EXPECT_EQ(std::string(text, 11), "@ABCDEFGHIJ");
    XDR_getpos(xs, &pos);
    // Positions count from the mark: 4 + 4 + 4 + 12 = 24.
    EXPECT_EQ(pos, 24u);  // past the pad
    ASSERT_EQ(XDR_getlong(xs, &v), 1);
    EXPECT_EQ(v, 0xB1B2B3B4u);
    EXPECT_EQ(XDR_getlong(xs, &v), 0);

    // Back and forth.
    ASSERT_EQ(XDRSIO_setpos(xs, 8), 1);
    ASSERT_EQ(XDR_getlong(xs, &v), 1);
    EXPECT_EQ(v, 11u);
    ASSERT_EQ(XDR_setpos(xs, 24), 1);
    ASSERT_EQ(XDR_getlong(xs, &v), 1);
    EXPECT_EQ(v, 0xB1B2B3B4u);
    ASSERT_EQ(XDR_setpos(xs, 2), 1);
    ASSERT_EQ(XDR_getlong(xs, &v), 1);
    EXPECT_EQ(v, 0x0018A1A2u);  // the low half of the mark, the high half of the word
    // Position 29 is one past the end: the call answers 0, yet the reader moves to 28. Position 28
    // itself is allowed.
    EXPECT_EQ(XDR_setpos(xs, uint32_t(rec.size()) + 1), 0);
    XDRSIO_getpos(xs, &pos);
    EXPECT_EQ(pos, rec.size());
    EXPECT_EQ(XDR_setpos(xs, uint32_t(rec.size())), 1);

    // Segments in place: each as long as the bytes contiguous in its list element.
    ASSERT_EQ(XDR_setpos(xs, 12), 1);
    std::string seen;
    std::vector<uint32_t> pieces;
    void *p;
    uint32_t n = 100;
    while (XDR_getsegment(xs, &n, &p)) {
        seen.append(static_cast<char *>(p), n);
        pieces.push_back(n);
        // The call overwrites n with the size it gave, so the wish has to be set again for the
        // next round.
        n = 100;
    }
    // The last piece of 11 is 6 bytes of the opaque, the pad byte and the 4 bytes of the final
    // word.
    EXPECT_EQ(pieces, (std::vector<uint32_t>{3, 2, 11}));  // the last segment of b, the two of c
    EXPECT_EQ(seen.substr(0, 11), "@ABCDEFGHIJ");
    ASSERT_EQ(XDR_setpos(xs, 12), 1);
    n = 2;
    ASSERT_EQ(XDR_getsegment(xs, &n, &p), 1);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(static_cast<char *>(p)[0], '@');
    XDR_getpos(xs, &pos);
    EXPECT_EQ(pos, 14u);

    // Reading to the end gives nothing back; the lists belong to the record until it is freed.
    EXPECT_EQ(times_released(a) + times_released(b) + times_released(c), 0);
    finish(xs);
    EXPECT_EQ(times_released(a), 1);
    EXPECT_EQ(times_released(b), 1);
    EXPECT_EQ(times_released(c), 1);
}

TEST_F(rudp_xdr, EveryReceivedListGoesBackExactlyOnce) {
    // With their marks the records take 16, 12 and 8 bytes, and the cuts in the table below are
    // worked out from these sizes.
    const Bytes r1 = record({1, 2, 3}), r2 = record({4, 5}), r3 = record({6});
    auto cat = [](std::vector<Bytes> parts) {
        Bytes b;
        for (auto &p : parts) b.insert(b.end(), p.begin(), p.end());
        return b;
    };
    struct Case {
        const char *name;
        std::vector<Bytes> lists;  // the bytes of each received list
        std::vector<std::vector<uint32_t>> records;
    };
    const Bytes all = cat({r1, r2, r3});
    const size_t r12 = r1.size() + r2.size();
    const std::vector<Case> cases = {
        {"one list, one record", {r1}, {{0x8000000Cu, 1, 2, 3}}},
        {"one record over three lists",
         {Bytes(r1.begin(), r1.begin() + 5), Bytes(r1.begin() + 5, r1.begin() + 9),
          Bytes(r1.begin() + 9, r1.end())},
         {{0x8000000Cu, 1, 2, 3}}},
        {"a list ending one record and starting the next",
         {Bytes(all.begin(), all.begin() + long(r1.size()) + 6),
          Bytes(all.begin() + long(r1.size()) + 6, all.end())},
         {{0x8000000Cu, 1, 2, 3}, {0x80000008u, 4, 5}, {0x80000004u, 6}}},
        {"a list holding two bytes of the next mark",
         {Bytes(all.begin(), all.begin() + long(r1.size()) + 2),
          Bytes(all.begin() + long(r1.size()) + 2, all.end())},
         {{0x8000000Cu, 1, 2, 3}, {0x80000008u, 4, 5}, {0x80000004u, 6}}},
        {"three records in one list", {all}, {{0x8000000Cu, 1, 2, 3}, {0x80000008u, 4, 5}, {0x80000004u, 6}}},
        {"an empty list between records",
         {Bytes(all.begin(), all.begin() + long(r12)), {}, Bytes(all.begin() + long(r12), all.end())},
         {{0x8000000Cu, 1, 2, 3}, {0x80000008u, 4, 5}, {0x80000004u, 6}}},
        {"a record of nothing but its mark", {record({}), r3}, {{0x80000000u}, {0x80000004u, 6}}},
    };
    for (const Case &c : cases) {
        // Both freeing orders are tried because a shared list is held by several records, and
        // whichever goes last must give it back.
        for (bool reverse : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (reverse ? ", freed newest first" : ""));
            bury();
            done.clear();
            std::vector<SIODATALIST *> lists;
            for (const Bytes &b : c.lists) {
                // The first byte of each list gets a segment of its own, so a mark at the start of
                // a list is split.
                lists.push_back(rx(b, {1}));
                ASSERT_EQ(feed(lists.back()), 0);
            }
            EXPECT_EQ(current, nullptr);
            ASSERT_EQ(done.size(), c.records.size());
            // The expected words begin with the mark, for example 0x8000000C for a record of 12
            // bytes.
            for (size_t i = 0; i < done.size(); ++i) EXPECT_EQ(words_of(done[i]), c.records[i]) << i;
            for (size_t i = 0; i < lists.size(); ++i) {
                // An empty list joins no record, so it must have gone back during feed.
                if (c.lists[i].empty()) {
                    EXPECT_EQ(times_released(lists[i]), 1);
                }
            }
            if (reverse) std::reverse(done.begin(), done.end());
            for (size_t i = 0; i + 1 < done.size(); ++i) finish(done[i]);
            // Whatever the last record still holds is not given back yet.
            bool some_held = false;
            // Relies on the last record still holding at least one list, whichever order was used.
            for (SIODATALIST *l : lists) some_held |= times_released(l) == 0;
            EXPECT_TRUE(some_held);
            finish(done.back());
            for (SIODATALIST *l : lists) EXPECT_EQ(times_released(l), 1);
        }
    }
}

TEST_F(rudp_xdr, ReadsStopAtTheEndOfTheRecordNotOfTheList) {
    Bytes b = record({7});
    const Bytes next = record({8, 9});
    b.insert(b.end(), next.begin(), next.end());
    // One list of 20 bytes holds both records: 8 bytes for the first and 12 for the second.
    SIODATALIST *l = rx(b);
    ASSERT_EQ(feed(l), 0);
    ASSERT_EQ(done.size(), 2u);
    XDRSIO *xs = done[0];
    uint32_t v, n = 64;
    void *p;
    ASSERT_EQ(XDR_setpos(xs, 4), 1);
    ASSERT_EQ(XDR_getlong(xs, &v), 1);
    EXPECT_EQ(v, 7u);
    // The list has 12 more bytes at this point, but they belong to the second record.
    EXPECT_EQ(XDR_getlong(xs, &v), 0);
    EXPECT_EQ(XDR_getbytes(xs, 1, &v), 0);
    EXPECT_EQ(XDR_getsegment(xs, &n, &p), 0);
    // Answers 0 and leaves the reader at the end, so the position is set again before the next
    // check.
    EXPECT_EQ(XDR_setpos(xs, 12), 0);
    ASSERT_EQ(XDR_setpos(xs, 4), 1);
    // Only 4 bytes are left and 8 are needed. The refusal must not move the reader, which the
    // 4-byte segment below confirms.
    EXPECT_EQ(XDR_getbytes(xs, 5, nullptr), 0);  // 8 with its pad: more than is left
    n = 64;
    ASSERT_EQ(XDR_getsegment(xs, &n, &p), 1);
    // The wish of 64 is cut to the rest of the record, not to the rest of the segment.
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(words_of(done[1]), (std::vector<uint32_t>{0x80000008u, 8, 9}));
    finish(done[0]);
    finish(done[1]);
    EXPECT_EQ(times_released(l), 1);
}

TEST_F(rudp_xdr, BadMarksMakeTheStreamBadAndNothingIsLost) {
    struct Case {
        const char *name;
        uint32_t mark;
        int answer;
    };
    // The longest record is accepted but stays incomplete, so feeding it answers 0, while the two
    // refused marks answer 2.
    const Case cases[] = {
        {"longest record", rpc_recmark(XDR_MAX_RECORD, true), 0},
        {"one byte too long", rpc_recmark(XDR_MAX_RECORD + 1, true), 2},
        {"not the last fragment", rpc_recmark(8, false), 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bury();
        done.clear();
        // A good record first, then the mark in question, split over two lists.
        Bytes b = record({1});
        be(b, c.mark);
        be(b, 0x12345678);
        // The 16 bytes are cut after 10, so each list carries two bytes of the mark in question.
        SIODATALIST *first = rx(Bytes(b.begin(), b.end() - 6));
        SIODATALIST *second = rx(Bytes(b.end() - 6, b.end()));
        ASSERT_EQ(feed(first), 0);
        ASSERT_EQ(feed(second), c.answer);
        ASSERT_EQ(done.size(), 1u);
        // A refused stream is not handed over; it stays in current, and the caller has to free it.
        ASSERT_NE(current, nullptr);
        if (c.answer == 2) {
            SIODATALIST *more = rx(record({2}));
            EXPECT_EQ(feed(more), 3);  // stays bad
            // The bad stream takes no reference on the new list, so it goes back at once.
            EXPECT_EQ(times_released(more), 1);
        }
        finish(current);  // the request being assembled is abandoned
        current = nullptr;
        finish(done[0]);
        // The first list was held by the good record and by the abandoned one, and is released
        // only once both are gone.
        EXPECT_EQ(times_released(first), 1);
        EXPECT_EQ(times_released(second), 1);
    }
}

// ---- Reply parser ----

namespace {

// A reply as a client reads it, one step per item, resumable: XID, direction, then a variable opaque
// kept up to 8 bytes, then a word, then the rest skipped with XDRPARSE_done.
struct Reply {
    uint32_t xid = 0, dir = 0, word = 0;
    uint8_t opaque[8] = {};
    uint32_t found = 0;
    XDRPARSE_VO vo{};
    // The vo member is left out because it holds the address of its own Reply's buffer, which
    // differs between equal replies.
    bool operator==(const Reply &o) const {
        return xid == o.xid && dir == o.dir && word == o.word && found == o.found &&
               memcmp(opaque, o.opaque, 8) == 0;
    }
};

// UserState lives in the parser and moves on only after a complete item, so after INCOMPLETE the
// next call repeats the same case with the same fields. This is why the same Reply must be passed
// until the reply is finished.
XDRPARSE_RESULT step(XDRPARSER *p, Reply &r) {
    for (;;) {
        XDRPARSE_RESULT res = XDRPARSE_COMPLETE;
        switch (p->UserState) {
            case 0:
                res = XDRPARSE_getlong(p, &r.xid);
                break;
            case 1:
                res = XDRPARSE_getlong(p, &r.dir);
                // The destination is set before the opaque is reached and points into this very
                // Reply.
                r.vo.pDest = r.opaque;
                r.vo.nMax = sizeof r.opaque;
                break;
            case 2:
                res = XDRPARSE_getvariableopaque(p, &r.vo);
                r.found = r.vo.nFound;
                break;
            case 3:
                res = XDRPARSE_getlong(p, &r.word);
                break;
            default:
                // Leaves any trailing words to be skipped by the next call and sets UserState back
                // to 0 for the next reply.
                XDRPARSE_done(p);
                return XDRPARSE_COMPLETE;
        }
        if (res != XDRPARSE_COMPLETE) return res;
        ++p->UserState;
    }
}

// Feeds the pieces; each finished reply is appended to out. false on an ERROR.
bool parse(const Bytes &stream, const std::vector<size_t> &cuts, std::vector<Reply> &out) {
    XDRPARSER p;
    XDRPARSE_Initialize(&p);
    Reply cur;
    size_t at = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    for (size_t end : ends) {
        XDRPARSE_NewBuffer(&p, stream.data() + at, uint32_t(end - at));
        at = end;
        // One piece may hold several replies, so it is stepped until used up. After the last reply
        // the state is no longer NORMAL, and an empty piece ends the loop.
        while (p.cbInputRemain || p.DelimiterState == XDRDELIM_NORMAL) {
            const XDRPARSE_RESULT r = step(&p, cur);
            if (r == XDRPARSE_ERROR) return false;
            if (r == XDRPARSE_INCOMPLETE) break;
            out.push_back(cur);
            // A new Reply starts with a zeroed opaque, so bytes of a longer earlier reply cannot
            // upset the comparison.
            cur = Reply();
        }
    }
    return true;
}

Bytes reply_bytes(uint32_t xid, const std::string &opaque, uint32_t word, uint32_t trailing_words) {
    Bytes b;
    // Placeholder for the mark, which is written once the total size is known.
    be(b, 0);
    be(b, xid);
    be(b, 1);
    be(b, uint32_t(opaque.size()));
    b.insert(b.end(), opaque.begin(), opaque.end());
    b.resize(b.size() + xdr_pad(opaque.size()), 0);
    be(b, word);
    for (uint32_t i = 0; i < trailing_words; ++i) be(b, 0xDDDDDDDD);
    store_be32(b.data(), rpc_recmark(uint32_t(b.size() - 4), true));
    return b;
}

}  // namespace

TEST_F(rudp_xdr, ParserGivesTheSameRepliesWhateverThePieces) {
    Bytes stream = reply_bytes(0x101, "abc", 0xCAFE, 0);
    for (const Bytes &more : {reply_bytes(0x102, "", 7, 3), reply_bytes(0x103, "0123456789", 8, 1)})
        stream.insert(stream.end(), more.begin(), more.end());
    std::vector<Reply> whole;
    // The uncut run is the reference; its fields are checked by hand first, and the cut runs are
    // then compared with it.
    ASSERT_TRUE(parse(stream, {}, whole));
    ASSERT_EQ(whole.size(), 3u);
    EXPECT_EQ(whole[0].xid, 0x101u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(whole[0].opaque), 3), "abc");
    EXPECT_EQ(whole[0].word, 0xCAFEu);
    EXPECT_EQ(whole[1].found, 0u);
    EXPECT_EQ(whole[1].word, 7u);    // its trailing words skipped
    EXPECT_EQ(whole[2].found, 10u);  // kept 8, skipped the rest
    EXPECT_EQ(std::string(reinterpret_cast<char *>(whole[2].opaque), 8), "01234567");
    EXPECT_EQ(whole[2].word, 8u);

    // Includes the cuts at 0 and at the very end, which give an empty first or last piece.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        std::vector<Reply> got;
        ASSERT_TRUE(parse(stream, {cut}, got)) << cut;
        ASSERT_EQ(got, whole) << "split at " << cut;
    }
    // Cuts after each byte, so every item of more than one byte has to resume.
    std::vector<size_t> every;
    for (size_t i = 1; i < stream.size(); ++i) every.push_back(i);
    std::vector<Reply> got;
    ASSERT_TRUE(parse(stream, every, got));
    EXPECT_EQ(got, whole);
}

TEST_F(rudp_xdr, ParserEdgeCases) {
    XDRPARSER p;
    uint32_t v = 0;
    // A word split 1 + 3 over two pieces.
    const Bytes w = {0x80, 0, 0, 4, 0xDE, 0xAD, 0xBE, 0xEF};
    XDRPARSE_Initialize(&p);
    // The 5 bytes are the mark and the first byte of the word, so v holds 0xDE between the two
    // calls.
    XDRPARSE_NewBuffer(&p, w.data(), 5);
    EXPECT_EQ(XDRPARSE_getlong(&p, &v), XDRPARSE_INCOMPLETE);
    EXPECT_EQ(p.ParsingState, XDRPARSING_LONG);
    XDRPARSE_NewBuffer(&p, w.data() + 5, 3);
    EXPECT_EQ(XDRPARSE_getlong(&p, &v), XDRPARSE_COMPLETE);
    EXPECT_EQ(v, 0xDEADBEEFu);
    EXPECT_EQ(p.ByteCounter, 4u);
    EXPECT_EQ(p.cbFragRemain, 0u);
    // Nothing left of the record: any further item is an error.
    EXPECT_EQ(XDRPARSE_getlong(&p, &v), XDRPARSE_ERROR);

    // Marks the parser refuses.
    for (uint32_t mark : {rpc_recmark(4, false), rpc_recmark(XDR_MAX_RECORD + 1, true)}) {
        Bytes m;
        be(m, mark);
        be(m, 0);
        // The parser is set up afresh for each mark, so that the first one's refusal does not
        // carry over.
        XDRPARSE_Initialize(&p);
        XDRPARSE_NewBuffer(&p, m.data(), uint32_t(m.size()));
        EXPECT_EQ(XDRPARSE_getlong(&p, &v), XDRPARSE_ERROR) << std::hex << mark;
    }

    // Declared 100, kept 64 (into a two-entry scatter table), 36 skipped; an item longer than the
    // rest of the record is an error.
    Bytes r;
    // The record is 108 bytes: the length word, 100 data bytes and a last word.
    be(r, 0);
    be(r, 100);
    for (int i = 0; i < 100; ++i) r.push_back(uint8_t(i));
    be(r, 0x77);
    store_be32(r.data(), rpc_recmark(uint32_t(r.size() - 4), true));
    struct Entry {
        uint32_t len;
        uint8_t *addr;
    };
    uint8_t a[24] = {}, b[40] = {};
    Entry table[2] = {{24, a}, {40, b}};
    XDRPARSE_VO vo{};
    // Pointing at the object's own pTable field is what selects the scatter table.
    vo.pDest = &vo.pTable;
    vo.pTable = table;
    // The entry layout is passed as offsets and a stride, so the parser follows whatever padding
    // the struct has.
    vo.nLenOffset = offsetof(Entry, len);
    vo.nAddrOffset = offsetof(Entry, addr);
    vo.nStride = sizeof(Entry);
    vo.nMax = 64;
    XDRPARSE_Initialize(&p);
    // After the mark and the length, 42 data bytes remain in this piece: 24 fill a and 18 go into
    // b.
    XDRPARSE_NewBuffer(&p, r.data(), 50);
    EXPECT_EQ(XDRPARSE_getvariableopaque(&p, &vo), XDRPARSE_INCOMPLETE);
    // The first 22 bytes complete the 64 kept ones and the other 8 count toward the 36 to skip,
    // which leaves the state at SLACK.
    XDRPARSE_NewBuffer(&p, r.data() + 50, 30);
    EXPECT_EQ(XDRPARSE_getvariableopaque(&p, &vo), XDRPARSE_INCOMPLETE);
    EXPECT_EQ(p.VOState, XDR_VO_SLACK);
    // The last 32 bytes are the remaining 28 to skip and the final word.
    XDRPARSE_NewBuffer(&p, r.data() + 80, uint32_t(r.size() - 80));
    EXPECT_EQ(XDRPARSE_getvariableopaque(&p, &vo), XDRPARSE_COMPLETE);
    EXPECT_EQ(vo.nFound, 100u);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(a[i], i);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(b[i], 24 + i);
    // Refused before anything is consumed, so the word after it can still be read.
    EXPECT_EQ(XDRPARSE_getbytes(&p, nullptr, 5), XDRPARSE_ERROR);  // 8 with the pad, 4 left
    ASSERT_EQ(XDRPARSE_getlong(&p, &v), XDRPARSE_COMPLETE);
    EXPECT_EQ(v, 0x77u);

    // Bytes read in place are not copied; a scatter table with stride 0 takes nothing.
    XDRPARSE_Initialize(&p);
    XDRPARSE_NewBuffer(&p, r.data(), uint32_t(r.size()));
    ASSERT_EQ(XDRPARSE_getlong(&p, &v), XDRPARSE_COMPLETE);
    const uint8_t *here = p.InputBuffer;
    // The destination equals the input pointer, which marks a read in place; 50 bytes use up 52.
    EXPECT_EQ(XDRPARSE_getbytes(&p, const_cast<uint8_t *>(here), 50), XDRPARSE_COMPLETE);
    EXPECT_EQ(here[0], 0);
    vo.nStride = 0;
    EXPECT_EQ(XDRPARSE_getbytes_sg(&p, &vo, 48), XDRPARSE_COMPLETE);
    EXPECT_EQ(a[0], 0);
    // 108 less the length word, 52 and 48 leaves 4, so the bytes that were not stored are still
    // counted.
    EXPECT_EQ(p.cbFragRemain, 4u);

    // done in the middle of a half-read item skips exactly to the next record.
    Bytes two = r;
    const Bytes next = record({0x5150});
    two.insert(two.end(), next.begin(), next.end());
    uint8_t sink[100];
    XDRPARSE_Initialize(&p);
    // The piece holds the mark, the length word and 22 of the 100 data bytes.
    XDRPARSE_NewBuffer(&p, two.data(), 30);
    ASSERT_EQ(XDRPARSE_getlong(&p, &v), XDRPARSE_COMPLETE);
    // Set after the first item because reading the mark clears UserState.
    p.UserState = 3;
    EXPECT_EQ(XDRPARSE_getbytes(&p, sink, 100), XDRPARSE_INCOMPLETE);
    XDRPARSE_done(&p);
    EXPECT_EQ(p.UserState, 0u);
    EXPECT_EQ(p.DelimiterState, XDRDELIM_SLACK);
    // 82 bytes of the old record are skipped, and the last 8 are the next mark and its word.
    XDRPARSE_NewBuffer(&p, two.data() + 30, uint32_t(two.size() - 30));
    ASSERT_EQ(XDRPARSE_getlong(&p, &v), XDRPARSE_COMPLETE);
    EXPECT_EQ(v, 0x5150u);
    EXPECT_EQ(p.cbReplyLen, 4u);
}
