/*
 * Checks the replication protocol's codecs, texts, digests and fixed records through gtest,
 * without a connection. Argument tests build a record, cut it into two received lists, let a
 * feeder reassemble it and read it back with rep_get_args; reply tests feed pieces of a record to
 * a resumable parser. Digests, the challenge stream and the errno names are compared with a Python
 * script, so Python 3 must be at /usr/bin/python3. Status blocks and management records are
 * compared with literal hex. The tests share a fixture that starts the memory manager and the list
 * layer and gathers released lists for destruction at teardown.
 */
#include "rep_protocol.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bv_byteorder.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "memmgr.h"
#include "rep_protocol_testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The fixture plays the receiving side: received() turns record bytes into a stream ready for
// rep_get_args, and finish() gives that stream back. A test that takes a stream must finish it
// before the fixture is torn down.
class rep_protocol : public ::testing::Test {
  protected:
    void SetUp() override {
        // The memory manager comes up before the list layer and goes down after it. ASSERT ends
        // the setup at once if it fails, so no list is made without it.
        ASSERT_EQ(qln_memmgr_init(), 0);
        SIODATALIST_startup();
    }
    void TearDown() override {
        // Lists handed to release() are destroyed here, while the list layer and the memory
        // manager are still up. Clearing the vector keeps the next test from destroying them a
        // second time.
        for (SIODATALIST *l : released_) SIODATALIST_Destroy(l);
        released_.clear();
        SIODATALIST_shutdown();
        qln_memmgr_deinit();
    }

    // Static because release() is passed as a plain function pointer and gets no fixture pointer,
    // only the list. The lists are parked rather than destroyed inside the callback.
    static std::vector<SIODATALIST *> released_;
    static void release(SIODATALIST *l) { released_.push_back(l); }

    // A received list over bytes [from, to).
    static SIODATALIST *rx(const Bytes &b, size_t from, size_t to) {
        SIODATALIST *l = SIODATALIST_Create();
        // An empty range gives a list with no segment. This happens at cut 0 for the first list
        // and at cut rec.size() for the second, so the feeder also meets empty lists.
        if (to > from) {
            EXPECT_EQ(
                SIODATALIST_AppendSegment(l, const_cast<uint8_t *>(b.data()) + from, uint32_t(to - from), 2),
                0);
        }
        return l;
    }

    // The record fed as two received lists cut at `cut`; the stream positioned after the mark.
    XDRSIO *received(const Bytes &rec, size_t cut) {
        // Receives the finished stream from the feeder's callback. The lambdas capture nothing, so
        // they can serve as function pointers, and the result travels through the context pointer
        // instead.
        struct Ctx {
            XDRSIO *done = nullptr;
        } ctx;
        XDRSIO_FEEDER feeder{[](void *) -> XDRSIO * {
                                 auto *xs = new XDRSIO;
                                 XDRSIO_Initialize(xs, release);
                                 return xs;
                             },
                             [](void *c, XDRSIO *xs) { static_cast<Ctx *>(c)->done = xs; }, &ctx, release};
        XDRSIO *current = nullptr;
        // The partial stream is carried from the first call to the second in current. With a cut
        // of 1 to 3 even the 4-byte record mark is split between the two lists.
        EXPECT_EQ(0, XDRSIO_FeedList(&feeder, &current, rx(rec, 0, cut)));
        EXPECT_EQ(0, XDRSIO_FeedList(&feeder, &current, rx(rec, cut, rec.size())));
        // Null here means that no partial record is left over: the mark's length and the bytes fed
        // agree.
        EXPECT_EQ(nullptr, current);
        if (!ctx.done) return nullptr;
        uint32_t mark = 0;
        // Takes the 4-byte record mark off the stream, so that the cursor stands on the first
        // argument word, where rep_get_args begins.
        EXPECT_EQ(1, XDR_getlong(ctx.done, &mark));
        return ctx.done;
    }
    static void finish(XDRSIO *xs) {
        // The request data is freed first because it is reached through the stream object, which
        // the feeder's lambda made with new and which is deleted here.
        FreeReqData(xs);
        delete xs;
    }
};
std::vector<SIODATALIST *> rep_protocol::released_;

// Reads one reply record given in pieces cut at the offsets; ERROR, or COMPLETE with r filled.
XDRPARSE_RESULT parse_in_pieces(const Bytes &rec, const std::vector<size_t> &cuts, uint32_t proc,
                                rep_reply *r, uint8_t *digests, uint32_t cap) {
    // One parser serves all pieces, since it holds the step reached between calls. The cuts must
    // ascend: a 12-byte record with cuts {5} is fed as bytes 0 to 4, then 5 to 11. If the pieces
    // run out first, INCOMPLETE is returned, which fails the callers' checks.
    XDRPARSER p;
    XDRPARSE_Initialize(&p);
    size_t at = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(rec.size());
    for (size_t end : ends) {
        XDRPARSE_NewBuffer(&p, rec.data() + at, uint32_t(end - at));
        at = end;
        XDRPARSE_RESULT res = rep_parse_reply(&p, proc, r, digests, cap);
        if (res == XDRPARSE_ERROR) return res;
        if (res == XDRPARSE_COMPLETE) {
            // Ends the record, including what rep_parse_reply left unread, such as digests beyond
            // the caller's room. Pieces after the one that completed the reply are not fed.
            XDRPARSE_done(&p);
            return res;
        }
    }
    return XDRPARSE_INCOMPLETE;
}

// Gives data whose length agrees with the words for 10 and 13, because rep_put_args refuses a
// mismatch there. For 17 the length is not checked against a word, so a fixed 24 bytes will do.
Bytes data_for(uint32_t proc, rep_args *a) {
    switch (proc) {
        case SANREP_ROLE_REVERSAL:
            return Bytes(a->map_size, 0x5D);
        case SANREP_WRITE_REPLICA:
            return Bytes(a->compressed_len, 0x13);  // odd: padded on the wire
        case SANREP_WRITE_MICROSCAN:
            return Bytes(24, 0x17);
        default:
            return {};
    }
}

}  // namespace

// Round trip of the arguments of each procedure, with the record cut at each byte position, both
// ends included. A word or opaque split between two lists must read the same as a whole one.
TEST_F(rep_protocol, ArgumentsReadBackWhereverTheReceivedListsAreCut) {
    for (uint32_t proc = SANREP_FIRST_PROC; proc <= SANREP_LAST_PROC; ++proc) {
        SCOPED_TRACE(proc);
        rep_args a = rep_test_args(proc);
        a.map_size = proc == SANREP_ROLE_REVERSAL ? 40 : a.map_size;
        // 21 is not a multiple of 4, so XDR adds 3 zero bytes and the data takes 24 on the wire.
        // The map's 40 bytes need no padding.
        a.compressed_len = proc == SANREP_WRITE_REPLICA ? 21 : a.compressed_len;
        const Bytes data = data_for(proc, &a);
        Bytes rec = rep_test_args_record(proc, a, data);
        ASSERT_FALSE(rec.empty());
        for (size_t cut = 0; cut <= rec.size(); ++cut) {
            XDRSIO *xs = received(rec, cut);
            ASSERT_NE(nullptr, xs) << cut;
            rep_args got{};
            const char *missing = nullptr;
            ASSERT_EQ(0, rep_get_args(xs, proc, &got, REP_ARGS_HEAD, &missing)) << cut;
            // The tail continues from the cursor the head left, so the order of the two calls
            // matters. It is called for each procedure and must return 0 also where there is no
            // tail to read.
            ASSERT_EQ(0, rep_get_args(xs, proc, &got, REP_ARGS_TAIL, &missing)) << cut;
            // Compares the whole record, not just the fields the procedure uses: got starts as
            // zeros, so a field that is not on the wire must be zero in a as well. The struct
            // holds only 4-byte words and a 16-byte array, so no padding bytes disturb the
            // comparison.
            EXPECT_EQ(0, memcmp(&a, &got, sizeof a)) << "cut at " << cut;
            Bytes back(data.size());
            if (!data.empty()) {
                ASSERT_EQ(1, XDR_getbytes(xs, uint32_t(data.size()), back.data())) << cut;
            }
            EXPECT_EQ(data, back);
            uint32_t extra;
            // 0 means that no further word could be read, so head, tail and data together used up
            // the record's words.
            EXPECT_EQ(0, XDR_getlong(xs, &extra)) << "nothing after the data";
            finish(xs);
        }
    }
}

TEST_F(rep_protocol, ArgumentsThatEndEarlyOrLeaveTheirRangeAreGarbage) {
    // Every procedure with words, its record ending one word before the end of its head.
    for (uint32_t proc = SANREP_FIRST_PROC; proc <= SANREP_LAST_PROC; ++proc) {
        const rep_proc_desc *d = rep_proc(proc);
        if (d->head == 0) continue;
        SCOPED_TRACE(d->name);
        rep_args a = rep_test_args(proc);
        // With both lengths zero no data is needed, and the record ends with its argument items.
        // This keeps the byte count below exact.
        a.map_size = a.compressed_len = 0;  // no data behind the words
        Bytes rec = rep_test_args_record(proc, a, {});
        ASSERT_FALSE(rec.empty());
        uint32_t head_bytes = 0;
        for (int i = 0; i < d->head; ++i) head_bytes += d->args[i].kind == REP_ITEM_OPAQUE16 ? 16 : 4;
        // Keeps the 4-byte mark and all but the last 4 bytes of the head. A head of 8 bytes gives
        // 4 + 8 - 4 = 8: the mark and one word.
        Bytes cut(rec.begin(), rec.begin() + 4 + head_bytes - 4);  // one word short
        // The mark must state the new length, not counting its own 4 bytes. With the old length
        // the feeder would wait for the missing bytes and never deliver a stream.
        store_be32(cut.data(), rpc_recmark(uint32_t(cut.size() - 4), true));
        XDRSIO *xs = received(cut, cut.size() / 2);
        ASSERT_NE(nullptr, xs);
        rep_args got{};
        const char *missing = nullptr;
        EXPECT_EQ(SANRPC_GARBAGE_ARGS, rep_get_args(xs, proc, &got, REP_ARGS_HEAD, &missing));
        // Items before the last are whole, so the last head item is the one named. An opaque
        // counts as absent even when 12 of its 16 bytes are there, as with the sector map of 17.
        EXPECT_STREQ(d->args[d->head - 1].name, missing);
        finish(xs);
    }
    // What the handlers of 14 and 16 read later, missing; counts outside their range.
    struct Case {
        // part says which read must fail. In a 16 the last 20 bytes are the challenge and then the
        // block size: dropping 4 loses only the block size, while dropping 20 loses both and the
        // first one absent is named. The count rows drop nothing and fail on range alone, 129
        // being one above REP_MICROSCAN_MAX.
        uint32_t proc;
        int drop_bytes;  // taken off the end of a full record
        uint32_t count;
        rep_args_part part;
        const char *missing;
    } cases[] = {
        {SANREP_VALIDATE_SECTORS, 16, 8, REP_ARGS_TAIL, "challenge"},
        {SANREP_READ_MICROSCAN, 4, 8, REP_ARGS_TAIL, "block size"},
        {SANREP_READ_MICROSCAN, 20, 8, REP_ARGS_TAIL, "challenge"},
        {SANREP_READ_MICROSCAN, 0, 129, REP_ARGS_HEAD, "number of sectors"},
        {SANREP_WRITE_MICROSCAN, 0, 0, REP_ARGS_HEAD, "number of sectors"},
        {SANREP_WRITE_MICROSCAN, 0, 129, REP_ARGS_HEAD, "number of sectors"},
        {SANREP_WRITE_MICROSCAN, 16, 8, REP_ARGS_HEAD, "sector map"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.proc) + " " + c.missing);
        rep_args a = rep_test_args(c.proc);
        a.count = c.count;
        Bytes rec = rep_test_args_record(c.proc, a, {});
        rec.resize(rec.size() - size_t(c.drop_bytes));
        store_be32(rec.data(), rpc_recmark(uint32_t(rec.size() - 4), true));
        XDRSIO *xs = received(rec, 5);
        ASSERT_NE(nullptr, xs);
        rep_args got{};
        const char *missing = nullptr;
        int rc = rep_get_args(xs, c.proc, &got, REP_ARGS_HEAD, &missing);
        if (c.part == REP_ARGS_TAIL) {
            // The head must still succeed when only the tail is cut off: the handler finds out
            // about the missing challenge or block size after its own checks, not before.
            ASSERT_EQ(0, rc);
            rc = rep_get_args(xs, c.proc, &got, REP_ARGS_TAIL, &missing);
        }
        EXPECT_EQ(SANRPC_GARBAGE_ARGS, rc);
        EXPECT_STREQ(c.missing, missing);
        finish(xs);
    }
    // The edges of the ranges are accepted.
    for (auto [proc, count] :
         {std::pair{SANREP_READ_MICROSCAN, 128u}, std::pair{SANREP_READ_MICROSCAN, 0u},
          std::pair{SANREP_WRITE_MICROSCAN, 1u}, std::pair{SANREP_WRITE_MICROSCAN, 128u}}) {
        rep_args a = rep_test_args(proc);
        a.count = count;
        XDRSIO *xs = received(rep_test_args_record(proc, a, {}), 3);
        rep_args got{};
        EXPECT_EQ(0, rep_get_args(xs, proc, &got, REP_ARGS_HEAD, nullptr)) << proc << " " << count;
        finish(xs);
    }
    // One below the first procedure and one above the last.
    EXPECT_EQ(nullptr, rep_proc(9));
    EXPECT_EQ(nullptr, rep_proc(19));
}

// Each refusal breaks one rule: 60 bytes against a map_size of 64, no data where 64 bytes are
// announced, 31 bytes against a compressed_len of 30, and a procedure number past the last.
TEST_F(rep_protocol, WritersRefuseDataThatDisagreesWithTheWords) {
    XDRPUT x;
    XDRPUT_Initialize(&x);
    rep_args a = rep_test_args(SANREP_ROLE_REVERSAL);
    a.map_size = 64;
    Bytes map(64);
    EXPECT_EQ(-22, rep_put_args(&x, SANREP_ROLE_REVERSAL, &a, map.data(), 60));
    EXPECT_EQ(-22, rep_put_args(&x, SANREP_ROLE_REVERSAL, &a, nullptr, 64));
    a = rep_test_args(SANREP_WRITE_REPLICA);
    a.compressed_len = 30;
    EXPECT_EQ(-22, rep_put_args(&x, SANREP_WRITE_REPLICA, &a, map.data(), 31));
    EXPECT_EQ(-22, rep_put_args(&x, 19, &a, nullptr, 0));
    XDRPUT_Destroy(&x);
    // A map image as a list of pages goes by reference, segment by segment.
    XDRPUT_Initialize(&x);
    a = rep_test_args(SANREP_ROLE_REVERSAL);
    a.map_size = 3 * 64;
    Bytes pages(3 * 64);
    // The 192 byte values are all different, so segments that are swapped, repeated or lost show
    // up in the comparison.
    for (size_t i = 0; i < pages.size(); ++i) pages[i] = uint8_t(i);
    SIODATALIST list;
    SIODATALIST_Initialize(&list);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, SIODATALIST_AppendSegment(&list, pages.data() + 64 * i, 64, 0));
    ASSERT_EQ(0, rep_put_args_list(&x, SANREP_ROLE_REVERSAL, &a, &list));
    Bytes body = rep_test_stream_bytes(&x);
    // 8 is the two words before the image, vdev and map_size; the 3 x 64 bytes of the segments
    // follow without gaps.
    ASSERT_EQ(8u + pages.size(), body.size());
    EXPECT_EQ(a.vdev, load_be32(body.data()));
    EXPECT_EQ(192u, load_be32(body.data() + 4));
    EXPECT_EQ(pages, Bytes(body.begin() + 8, body.end()));
    XDRPUT_Destroy(&x);
    SIODATALIST_Destroy(&list);
}

// Round trip of the full replies, cut once at each position and then fed one byte at a time. For
// 13, 15 and 17 only the status is compared.
TEST_F(rep_protocol, RepliesReadBackWhateverThePieces) {
    uint8_t digests[3 * 16];
    for (int i = 0; i < 48; ++i) digests[i] = uint8_t(0xC0 + i);
    for (uint32_t proc = SANREP_FIRST_PROC; proc <= SANREP_LAST_PROC; ++proc) {
        SCOPED_TRACE(proc);
        rep_reply r{};
        // Digests follow only a status of 0, so 16 must succeed here. The other procedures carry a
        // negative status, which shows that a full reply is read in full whatever its status says.
        r.status = proc == SANREP_READ_MICROSCAN ? 0 : -int32_t(proc);
        r.state = 1;
        r.tv_sec = 1700000000 + proc;
        r.tv_usec = 999999;
        r.atomic_mode = REP_ATOMIC_DELTA;
        for (int i = 0; i < 16; ++i) r.response[i] = uint8_t(proc * 16 + i);
        Bytes rec = rep_test_reply_record(proc, r, digests, sizeof digests);
        for (size_t cut = 0; cut <= rec.size(); ++cut) {
            rep_reply got{};
            uint8_t back[64] = {};
            ASSERT_EQ(XDRPARSE_COMPLETE, parse_in_pieces(rec, {cut}, proc, &got, back, sizeof back)) << cut;
            // Procedure 18 replies with no words at all, not even a status, so there is nothing in
            // got to compare.
            if (proc == SANREP_STOP_REPLICATION) continue;  // an empty body
            EXPECT_EQ(r.status, got.status) << cut;
            switch (proc) {
                case SANREP_ROLE_REVERSAL:
                case SANREP_GET_REPLICA_STATUS:
                    EXPECT_EQ(1, got.full);
                    EXPECT_EQ(r.state, got.state);
                    EXPECT_EQ(r.tv_sec, got.tv_sec);
                    EXPECT_EQ(r.tv_usec, got.tv_usec);
                    break;
                case SANREP_START_REPLICATION:
                    EXPECT_EQ(r.atomic_mode, got.atomic_mode);
                    break;
                case SANREP_VALIDATE_SECTORS:
                    // The 16 is not taken from r, whose response_size stays 0.
                    EXPECT_EQ(16u, got.response_size);
                    EXPECT_EQ(0, memcmp(r.response, got.response, 16));
                    break;
                case SANREP_READ_MICROSCAN:
                    // ASSERT, because comparing the 48 bytes makes sense only once that many are
                    // known to have been kept.
                    ASSERT_EQ(48u, got.digest_len) << cut;
                    EXPECT_EQ(0, memcmp(digests, back, 48));
                    break;
            }
        }
        // Byte by byte.
        std::vector<size_t> every;
        // Cuts after each byte but the last. Each word now spans four pieces, so the parser must
        // pick up in the middle of a word again and again.
        for (size_t i = 1; i < rec.size(); ++i) every.push_back(i);
        rep_reply got{};
        uint8_t back[64];
        EXPECT_EQ(XDRPARSE_COMPLETE, parse_in_pieces(rec, every, proc, &got, back, sizeof back));
    }
    // Digests beyond the room given are left for the end of the record.
    rep_reply r{};
    Bytes rec = rep_test_reply_record(SANREP_READ_MICROSCAN, r, digests, sizeof digests);
    rep_reply got{};
    uint8_t back[32];
    // The record holds 48 bytes of digests but there is room for 32: the reply still completes,
    // digest_len says 32, and the last 16 bytes are left to XDRPARSE_done. Cut 7 falls inside the
    // status word, which takes bytes 4 to 7.
    EXPECT_EQ(XDRPARSE_COMPLETE, parse_in_pieces(rec, {7}, SANREP_READ_MICROSCAN, &got, back, sizeof back));
    EXPECT_EQ(32u, got.digest_len);
    // A reply missing a word it must carry.
    rec = rep_test_reply_record(SANREP_START_REPLICATION, r, nullptr, 0);
    // Leaves the mark and the status word. For 12 a lone status is no short form, unlike for 10,
    // 14 and 16, so the parser must report an error instead of completing.
    rec.resize(rec.size() - 4);
    store_be32(rec.data(), rpc_recmark(uint32_t(rec.size() - 4), true));
    EXPECT_EQ(XDRPARSE_ERROR, parse_in_pieces(rec, {}, SANREP_START_REPLICATION, &got, nullptr, 0));
}

// Writes the short reply for each procedure, compares its bytes, then parses it at each cut. full
// tells whether the reply went past its status: it is 1 for 11, 12, 13 and 17, whose short replies
// carry zero words after it, and 0 for 15, whose reply is just the status.
TEST_F(rep_protocol, ShortErrorRepliesHaveTheirWordsAndReadBack) {
    const struct {
        uint32_t proc;
        std::vector<uint32_t> words;
        int full;
    } cases[] = {
        {SANREP_ROLE_REVERSAL, {uint32_t(-13)}, 0},
        {SANREP_GET_REPLICA_STATUS, {uint32_t(-13), 0, 0, 0}, 1},
        {SANREP_START_REPLICATION, {uint32_t(-13), 0}, 1},
        {SANREP_WRITE_REPLICA, {uint32_t(-13), 0}, 1},
        {SANREP_VALIDATE_SECTORS, {uint32_t(-13)}, 0},
        {SANREP_SYNC_REPLICA, {uint32_t(-13)}, 0},
        {SANREP_READ_MICROSCAN, {uint32_t(-13)}, 0},
        {SANREP_WRITE_MICROSCAN, {uint32_t(-13), 0}, 1},
        {SANREP_STOP_REPLICATION, {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.proc);
        XDRPUT x;
        XDRPUT_Initialize(&x);
        ASSERT_EQ(0, rep_put_short_reply(&x, c.proc, -13));
        Bytes body = rep_test_stream_bytes(&x);
        XDRPUT_Destroy(&x);
        Bytes want;
        for (uint32_t w : c.words) {
            want.resize(want.size() + 4);
            // Builds the expected body big-endian: -13 becomes ff ff ff f3.
            store_be32(&want[want.size() - 4], w);
        }
        EXPECT_EQ(want, body);
        Bytes rec(4);
        store_be32(rec.data(), rpc_recmark(uint32_t(body.size()), true));
        rec.insert(rec.end(), body.begin(), body.end());
        for (size_t cut = 0; cut <= rec.size(); ++cut) {
            rep_reply got{};
            // Preset to a value that is not zero, so that the zeros expected from 11 must have
            // been read from the reply and not left over from the initialization.
            got.state = got.tv_sec = 77;
            uint8_t back[16];
            ASSERT_EQ(XDRPARSE_COMPLETE, parse_in_pieces(rec, {cut}, c.proc, &got, back, sizeof back)) << cut;
            if (c.words.empty()) continue;
            EXPECT_EQ(-13, got.status);
            EXPECT_EQ(c.full, got.full);
            EXPECT_EQ(0u, got.digest_len);
            if (c.proc == SANREP_GET_REPLICA_STATUS) {
                EXPECT_EQ(0u, got.state + got.tv_sec + got.tv_usec);
            }
        }
    }
    // A role reversal answered in full after the map was written carries the status too.
    rep_reply r{};
    // A non-zero status does not by itself mean the short form. The words after it decide, so full
    // is 1 here, while the lone -13 above gave 0.
    r.status = REP_EREPNOTSYNC;
    Bytes rec = rep_test_reply_record(SANREP_ROLE_REVERSAL, r, nullptr, 0);
    rep_reply got{};
    ASSERT_EQ(XDRPARSE_COMPLETE, parse_in_pieces(rec, {}, SANREP_ROLE_REVERSAL, &got, nullptr, 0));
    EXPECT_EQ(1, got.full);
    EXPECT_EQ(REP_EREPNOTSYNC, got.status);
}

// The fixed cases sit at the borders of the table: -57 is the last errno name and -58 prints as a
// number, 41 is unused on Linux, and neighbours of named codes such as -999, -1016 and -2048 stay
// decimal. Only +110 reads ETIMEDOUT; -110 does not.
TEST_F(rep_protocol, StatusTextsAndModeNames) {
    const struct {
        int status;
        const char *text;
    } cases[] = {
        {-11, "-EAGAIN"},
        {-1016, "-1016"},
        {-2049, "-EREPNOTSYNC"},
        {-1003, "EDISCONNECTED"},
        {110, "ETIMEDOUT"},
        {-110, "-110"},
        {-1017, "ECANCELLED"},
        {-1000, "ENOTINIT"},
        {-1015, "EAPISHUTDOWN"},
        {-1005, "EWRONGSERVERTYPE"},
        {-41, "-41"},
        {-58, "-58"},
        {0, "0"},
        {1, "1"},
        {-35, "-EDEADLK"},
        {-57, "-EBADSLT"},
        {-2048, "-2048"},
        {-999, "-999"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.text, rep_status_text(c.status)) << c.status;
    // -1 to -57 against Python's errno table (which names 35 by its alias EDEADLOCK).
    int rc = -1;
    // The script prints one number and name per line. Its exit code is asserted first, so a failed
    // run is not taken for a short table.
    std::string out =
        bvtest_run("/usr/bin/python3 " + bvtest_source_dir() + "/tests/replication/rep_ref.py errno", &rc);
    ASSERT_EQ(0, rc) << out;
    std::istringstream in(out);
    int n, seen = 0;
    std::string name;
    while (in >> n >> name) {
        ++seen;
        std::string ours = rep_status_text(-n);
        if (n == 35 && ours == "-EDEADLK" && name == "EDEADLOCK") continue;
        EXPECT_EQ("-" + name, ours) << n;
    }
    // The count guards the loop above, which would pass without a single comparison if the output
    // were empty or could not be read.
    EXPECT_EQ(56, seen) << "1 to 57 but 41";
    const std::pair<uint32_t, const char *> modes[] = {{0, "normal replication"},
                                                       {1, "sync-only"},
                                                       {2, "scanning"},
                                                       {3, "umap exchange"},
                                                       {4, "unknown mode"}};
    for (auto [m, t] : modes) EXPECT_STREQ(t, rep_mode_name(m));
}

TEST_F(rep_protocol, DigestsAndChallengesEqualThePythonReference) {
    uint8_t keys[32], chal[16];
    // 37 is odd, so the 32 key bytes all differ, and a swap of the two 16-byte halves or of single
    // bytes changes the digest.
    for (int i = 0; i < 32; ++i) keys[i] = uint8_t(i * 37 + 1);
    for (int i = 0; i < 16; ++i) chal[i] = uint8_t(0xF0 - i);
    BvTestSysroot root;
    const std::string tool = "/usr/bin/python3 " + bvtest_source_dir() + "/tests/replication/rep_ref.py";
    // Covers no data at all, a whole sector of 512 bytes, and 1000 bytes, which is not a multiple
    // of MD5's 64-byte block.
    for (size_t n : {size_t(0), size_t(512), size_t(1000)}) {
        Bytes data(n);
        // Mixing in the high byte keeps one run of 256 bytes from repeating the one before it, so
        // data taken from the wrong place changes the digest.
        for (size_t i = 0; i < n; ++i) data[i] = uint8_t(i ^ (i >> 8));
        uint8_t flat[16], listed[16];
        rep_digest(keys, chal, data.data(), uint32_t(n), flat);
        // The same bytes as a list of uneven segments, behind 5 bytes that are not digested.
        Bytes lead(5, 0xEE);
        SIODATALIST list;
        SIODATALIST_Initialize(&list);
        ASSERT_EQ(0, SIODATALIST_AppendSegment(&list, lead.data(), 5, 0));
        // Segment sizes double from 3 and the last is clipped to what remains: 512 bytes become 3,
        // 6, 12, 24, 48, 96, 192 and 131. The borders do not fall on MD5's blocks. With n 0 the
        // list holds only the lead.
        for (size_t at = 0, step = 3; at < n; at += step, step *= 2)
            ASSERT_EQ(
                0, SIODATALIST_AppendSegment(&list, data.data() + at, uint32_t(std::min(step, n - at)), 0));
        // Offset 5 passes over the lead exactly. For n 0 it equals the list's length, and an empty
        // range at the end is still accepted.
        ASSERT_EQ(0, rep_digest_list(keys, chal, &list, 5, uint32_t(n), listed));
        // From byte 6 the list holds n - 1 bytes, one too few. With n 0 the offset itself lies
        // past the end and is refused although no byte is asked for.
        EXPECT_EQ(-22, rep_digest_list(keys, chal, &list, 6, uint32_t(n), listed));
        SIODATALIST_Destroy(&list);
        EXPECT_EQ(0, memcmp(flat, listed, 16)) << n;
        const std::string f = root.sub("/tmp/data.bin");
        bvtest_write_file(f, std::string(data.begin(), data.end()));
        int rc = -1;
        std::string py =
            bvtest_run(tool + " digest " + bvtest_hex(keys, 32) + " " + bvtest_hex(chal, 16) + " " + f, &rc);
        EXPECT_EQ(0, rc);
        // Checked against an outside MD5, because flat and listed would agree with each other even
        // if both fed the keys, challenge and data in a wrong order.
        EXPECT_EQ(bvtest_hex(flat, 16) + "\n", py) << n;
    }
    // Three challenges in a row are the first 48 bytes of RC4 keyed with the 32 bytes; a new run
    // starts the stream again.
    rep_challenge g;
    rep_challenge_init(&g, keys);
    uint8_t c[48];
    // Three calls fill 48 bytes in a row without a new key setup, so each challenge continues the
    // stream where the last one stopped.
    for (int i = 0; i < 3; ++i) rep_challenge_next(&g, c + 16 * i);
    int rc = -1;
    EXPECT_EQ(bvtest_hex(c, 48) + "\n", bvtest_run(tool + " rc4 " + bvtest_hex(keys, 32) + " 48", &rc));
    rep_challenge_init(&g, keys);
    uint8_t again[16];
    rep_challenge_next(&g, again);
    EXPECT_EQ(0, memcmp(c, again, 16));
}

TEST_F(rep_protocol, StatusBlockAndManagementRecordsAtTheirOffsets) {
    uint8_t block[512];
    // Filled with a value that is not zero, so that the 496 zero bytes checked behind the four
    // words prove that the whole block was written.
    memset(block, 0x77, sizeof block);
    rep_status_block_put(block, sizeof block, {-1, 0x11223344, 0x55667788});
    EXPECT_EQ(
        "5f10f085"
        "ffffffff"
        "44332211"
        "88776655",
        bvtest_hex(block, 16));
    EXPECT_EQ(Bytes(496, 0), Bytes(block + 16, block + 512));
    rep_status_block b{};
    EXPECT_EQ(REP_BLOCK_LSB, rep_status_block_get(block, sizeof block, &b));
    EXPECT_EQ(-1, b.state);
    EXPECT_EQ(0x11223344u, b.tv_sec);
    EXPECT_EQ(0x55667788u, b.tv_usec);
    // Swaps the bytes of the four words in place, signature included, so 5f 10 f0 85 becomes 85 f0
    // 10 5f. The reader must notice the order from the signature and return the same values.
    for (int i = 0; i < 4; ++i) store_be32(block + 4 * i, load_le32(block + 4 * i));  // the other order
    b = {};
    EXPECT_EQ(REP_BLOCK_MSB, rep_status_block_get(block, sizeof block, &b));
    EXPECT_EQ(-1, b.state);
    EXPECT_EQ(0x55667788u, b.tv_usec);
    // Changes one bit of the signature, after which it matches in neither byte order. The sevens
    // set next show that a refused block leaves the caller's values alone.
    block[0] ^= 1;
    b = {7, 7, 7};
    EXPECT_EQ(REP_BLOCK_NONE, rep_status_block_get(block, sizeof block, &b));
    EXPECT_EQ(7, b.state);
    EXPECT_EQ(REP_BLOCK_NONE, rep_status_block_get(block, 12, &b));

    // Each field has its own value, so two fields in swapped places would show. In the hex below
    // 1700000000 is 0x6553F100, written 00 f1 53 65, and 123456 is 0x1E240, written 40 e2 01 00.
    const rep_status_rec r{9, -1, 100, 95, 2, 0x0A0B0C0D, 1700000000, 123456};
    uint8_t set[REP_SET_REQ_SIZE], get[REP_GET_ANSWER_SIZE];
    rep_put_set_request(set, REP_SET_ALL, r);
    EXPECT_EQ(
        "1f000000"
        "09000000"
        "ffffffff"
        "64000000"
        "5f000000"
        "02000000"
        "0d0c0b0a"
        "00f15365"
        "40e20100",
        bvtest_hex(set, sizeof set));
    rep_put_get_answer(get, -5, r);
    // The 32-byte record has the same layout in both messages, behind one leading word: the mask
    // in the request, the return code in the answer.
    EXPECT_EQ(bvtest_hex(set + 4, 32), bvtest_hex(get + 4, 32));
    int32_t retcode = 0;
    rep_status_rec back{};
    rep_get_get_answer(get, &retcode, &back);
    EXPECT_EQ(-5, retcode);
    EXPECT_EQ(0, memcmp(&r, &back, sizeof r));
    uint8_t done[REP_DONE_SIZE], log[REP_LOG_SIZE], req[REP_GET_REQ_SIZE];
    rep_put_done(done, -110, 1, 9);
    EXPECT_EQ(
        "92ffffff"
        "01000000"
        "09000000",
        bvtest_hex(done, sizeof done));
    // The caller gives four values but the record has six words: the second is REP_LOG_EVENT_ID,
    // 17021 or 0x427D, and the third is zero. 2048 then appears as 00 08 00 00.
    rep_put_log(log, 9, 2048, 3, 1700000000);
    EXPECT_EQ(
        "09000000"
        "7d420000"
        "00000000"
        "00080000"
        "03000000"
        "00f15365",
        bvtest_hex(log, sizeof log));
    rep_put_get_request(req, 0x01020304);
    EXPECT_EQ("04030201", bvtest_hex(req, 4));
}
