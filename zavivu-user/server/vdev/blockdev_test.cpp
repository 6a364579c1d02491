/*
 * Exercises the compound I/O of a virtual device against fake segments that keep their blocks in
 * memory. The fixture links two 16-block segments into a 32-block device and keeps a third one
 * spare. Each accepted call to a segment is logged, so a test can compare how a request was split
 * as well as the data, status and sense that came back. Completions travel as posts to the event
 * thread, or are held back so that a test can choose their order. The tests at the end need no
 * device: they check list appending and the walker over a received record.
 */
#include "blockdev.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "bv_byteorder.h"
#include "memmgr.h"
#include "sio_xdr.h"
#include "vdev_testutil.h"

namespace {

// One call as a segment saw it, with start counted from the beginning of that segment. {1,40,8,6}
// is a read of blocks 8 to 13 of segment 1, which are device blocks 24 to 29.
struct Piece {
    int seg, code;
    uint32_t start, count;
    bool operator==(const Piece &o) const {
        return seg == o.seg && code == o.code && start == o.start && count == o.count;
    }
};
// Lets a failed comparison of logs print readable pieces instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const Piece &p) {
    return os << "{" << p.seg << "," << p.code << "," << p.start << "," << p.count << "}";
}

// A segment that serves its blocks from memory and completes on the event thread, as the kernel does.
struct FakeSeg {
    brevan_rDevice r;  // first: the block-device head
    int index = 0;
    std::vector<uint8_t> data;
    // Shared by the fixture's segments, so the entries show the order of calls across segments.
    std::vector<Piece> *log = nullptr;
    int fail_block = -1;  // segment-relative block that fails with sense
    // The top bit of sense0 marks the information field as valid, so 0xF0 has it and 0x70 has not.
    // Key 3 is a medium error.
    uint8_t sense0 = 0xF0, key = 3;
    uint32_t info = 0xFFFFFFFF;  // information field; all ones: the failing block
    int refuse = 0;              // start error
    std::vector<saniiio_user_post *> *held = nullptr;   // completions kept here instead of posted
};

// Carries a finished result to the event thread. post must stay first, as run_completion casts its
// address back to the whole record.
struct Completion {
    saniiio_user_post post;
    brevan_post_fn fn;
    brevan_command_result *res;
};

// The called fn takes over the result; only the carrier is deleted here, so a completion may be
// run just once.
void run_completion(saniiio_user_post *p) {
    auto *c = reinterpret_cast<Completion *>(p);
    c->fn(c->res);
    delete c;
}

// Hands out the unread rest of the buffer, at most *n bytes, and moves bufofs past it. *n is
// overwritten with the size given, so a caller has to set it again before the next call; at the
// end it becomes 0 and the answer is null.
void *flat_get(void *param, uint32_t *n) {
    auto *r = static_cast<brevan_command_result *>(param);
    uint32_t left = r->buf.buflen - r->buf.bufofs;
    *n = std::min(*n, left);
    if (!*n) return nullptr;
    void *p = static_cast<uint8_t *>(r->buf.bufptr) + r->buf.bufofs;
    r->buf.bufofs += *n;
    return p;
}
int flat_pos(void *param) {
    return int(static_cast<brevan_command_result *>(param)->buf.bufofs);
}
// Position must not exceed buflen, because flat_get subtracts it from buflen without a sign.
int flat_set(void *param, uint32_t pos) {
    static_cast<brevan_command_result *>(param)->buf.bufofs = pos;
    return 0;
}
const brevan_buffer_ops kFlat = {flat_get, flat_pos, flat_set};
// For results whose data fake_io allocated separately; the plain free() of other results would
// lose that buffer.
void heap_dtor(brevan_command_result *r) {
    free(r->buf.bufptr);
    free(r);
}

// Stands in for a segment's I/O function. It moves the data at once but delivers the result
// through a post, so the caller's completion never runs inside this call.
int fake_io(brevan_blockdev *dev, int code, uint32_t start, uint32_t count, brevan_bufferdesc *bd,
            brevan_post_fn post, void *param) {
    auto *s = reinterpret_cast<FakeSeg *>(dev);
    EXPECT_TRUE(is_event_thread());
    // Refused before logging and before any allocation: the call leaves no trace and its post
    // never runs.
    if (s->refuse) return s->refuse;
    s->log->push_back({s->index, code, start, count});
    // The 18 extra bytes behind the record hold the sense data, so one free() releases both.
    // Zeroed memory also means status 0 and no destructor unless set below.
    auto *res = static_cast<brevan_command_result *>(calloc(1, sizeof(brevan_command_result) + 18));
    res->user_param = param;
    res->device = dev;
    res->operation = code;
    if (bd) res->buf = *bd;
    uint32_t bytes = count * 512;
    // The sign is tested first, so negative values mean no fault. With fail_block 5 a piece of
    // blocks 0 to 7 fails, while one of blocks 8 to 13 succeeds.
    if (s->fail_block >= 0 && uint32_t(s->fail_block) >= start && uint32_t(s->fail_block) < start + count) {
        uint8_t *sense = reinterpret_cast<uint8_t *>(res + 1);
        sense[0] = s->sense0;
        sense[2] = s->key;
        // Bytes 3 to 6 are the big-endian information field. It holds a segment-relative block,
        // which the compound has to translate for its caller.
        store_be32(sense + 3, s->info == 0xFFFFFFFF ? uint32_t(s->fail_block) : s->info);
        // Counts the bytes after the first 8, so 10 gives the 18 bytes in all.
        sense[7] = 10;
        sense[12] = 0x11;
        // Only the low four bits of the key enter the status: key 0x82 gives 0x602.
        res->status = 0x600 + (s->key & 0xF);
        res->sense_data = sense;
        res->sense_data_len = 18;
    } else if (bd && (code == BV_OP_READ)) {
        uint8_t *src = s->data.data() + size_t(start) * 512;
        if (bd->buftype == BV_BUF_FLAT) {
            // A piece's descriptor must cover exactly that piece, whatever the size of the
            // caller's buffer.
            EXPECT_EQ(bytes, bd->buflen);
            memcpy(static_cast<uint8_t *>(bd->bufptr) + bd->bufofs, src, bytes);
        } else if (bd->buftype == BV_BUF_NONE) {
            // Without a buffer the data comes back in memory owned by the result, together with a
            // walker to read it and a destructor to free it.
            res->buf.bufptr = malloc(bytes);
            memcpy(res->buf.bufptr, src, bytes);
            res->buf.buflen = bytes;
            res->buf.bufofs = 0;
            res->bufops = &kFlat;
            res->destructor = heap_dtor;
            res->dtor_user = 1;
        }
    } else if (bd && (code == BV_OP_WRITE || code == BV_OP_WRITE_THROUGH)) {
        EXPECT_EQ(bytes, bd->buflen);
        memcpy(s->data.data() + size_t(start) * 512, static_cast<uint8_t *>(bd->bufptr) + bd->bufofs, bytes);
    }
    auto *c = new Completion{{nullptr, run_completion}, post, res};
    if (s->held)
        s->held->push_back(&c->post);
    else
        SANiiiOScheduleUserPost(&c->post);
    return 0;
}

// What the caller's post saw.
struct Outcome {
    int started = 1;
    uint32_t status = 0xDEAD;
    std::vector<uint8_t> sense;
    std::vector<uint8_t> walked;  // the result's data through its walker
    int pos_after_walk = -1;
    std::vector<uint8_t> rest;  // walked again after setpos(5000)
};

class vdev_io_test : public ::testing::Test {
  protected:
    // Declared first, so it is set up before the segments and the log and torn down after them.
    VdevLayer layer{true};
    brevan_vDevice *v = nullptr;
    FakeSeg segs[3];
    std::vector<Piece> log;

    void SetUp() override {
        v = make_vdev(3, VDEV_TYPE_VDISK);
        for (int i = 0; i < 3; ++i) {
            FakeSeg &s = segs[i];
            // Only the C record is cleared; the vectors in FakeSeg must not be overwritten.
            memset(&s.r, 0, sizeof s.r);
            s.index = i;
            s.log = &log;
            s.r.dev.user_io_func = fake_io;
            s.r.dev.nblk = 16;
            s.r.dev.blksize = 512;
            // No piece may exceed 8 blocks, so 14 blocks on one segment become 8 and 6.
            s.r.max_sectors = 8;
            s.r.pdev_guid[0] = uint8_t(i + 1);  // different disks: never merged
            s.data.resize(16 * 512);
            // The b / 512 term makes blocks differ, since b * 7 alone repeats every 256 bytes, and
            // i * 37 sets the segments apart. A block copied to the wrong place therefore shows.
            for (size_t b = 0; b < s.data.size(); ++b) s.data[b] = uint8_t(i * 37 + b * 7 + b / 512);
        }
        // Link order decides the addresses: segment 0 serves device blocks 0 to 15, segment 1
        // blocks 16 to 31.
        ASSERT_EQ(0, link_brevan_compound_dev(&v->dev, &segs[0].r));
        ASSERT_EQ(0, link_brevan_compound_dev(&v->dev, &segs[1].r));
        ASSERT_EQ(32u, v->dev.dev.nblk);
    }

    // Starts the operation on the event thread and waits for its post.
    Outcome run(int code, uint32_t start, uint32_t count, brevan_bufferdesc *bd, bool walk = false) {
        // The post below captures nothing, as it is passed as a plain function, so all it needs
        // reaches it through user_param.
        struct W {
            CONT_VAR_SEM sem;
            Outcome *o;
            bool walk;
        } w{};
        Outcome o;
        w.o = &o;
        w.walk = walk;
        cvsem_init(&w.sem);
        cvsem_lock(&w.sem);
        run_on_event_thread([&] {
            o.started = v->dev.dev.user_io_func(
                &v->dev.dev, code, start, count, bd,
                [](brevan_command_result *res) {
                    auto *ww = static_cast<W *>(res->user_param);
                    ww->o->status = res->status;
                    if (res->sense_data)
                        ww->o->sense.assign(res->sense_data, res->sense_data + res->sense_data_len);
                    if (ww->walk) {
                        // Larger than any piece, so each call yields all that is left of one. It
                        // is reset in the loop because getsegment replaces it with the size
                        // returned.
                        uint32_t n = 1 << 20;
                        while (void *p = res->bufops->getsegment(res, &n)) {
                            ww->o->walked.insert(ww->o->walked.end(), static_cast<uint8_t *>(p),
                                                 static_cast<uint8_t *>(p) + n);
                            n = 1 << 20;
                        }
                        ww->o->pos_after_walk = res->bufops->getpos(res);
                        // For the 20-block read from block 10 the first piece holds 3072 bytes, so
                        // 5000 lies 1928 bytes into the second one and the seek has to cross a
                        // piece border.
                        EXPECT_EQ(0, res->bufops->setpos(res, 5000));
                        n = 1 << 20;
                        while (void *p = res->bufops->getsegment(res, &n)) {
                            ww->o->rest.insert(ww->o->rest.end(), static_cast<uint8_t *>(p),
                                               static_cast<uint8_t *>(p) + n);
                            n = 1 << 20;
                        }
                    }
                    // Everything needed has been copied by now: sense and walked data belong to
                    // the result and go with it.
                    brevan_release_result(res);
                    cvsem_signal(&ww->sem);
                },
                &w);
        });
        // A request that did not start never posts, so waiting for it would hang; the lock is
        // simply given back.
        if (o.started == 0)
            cvsem_wait(&w.sem);
        else
            cvsem_unlock(&w.sem);
        cvsem_destroy(&w.sem);
        return o;
    }

    // The device's contents as the two linked segments hold them, read directly rather than
    // through the I/O path. It covers blocks 0 to 31 only.
    std::vector<uint8_t> device_bytes(uint32_t start, uint32_t count) {
        std::vector<uint8_t> all(segs[0].data);
        all.insert(all.end(), segs[1].data.begin(), segs[1].data.end());
        return std::vector<uint8_t>(all.begin() + long(start) * 512, all.begin() + long(start + count) * 512);
    }
    static brevan_bufferdesc flat(void *p, uint32_t len) {
        brevan_bufferdesc d{};
        d.buftype = BV_BUF_FLAT;
        d.bufptr = p;
        d.buflen = len;
        return d;
    }
};

// Blocks 10 to 29 take the last 6 blocks of segment 0 and the first 14 of segment 1, which the
// limit of 8 splits into 8 and 6.
TEST_F(vdev_io_test, PiecesFollowSegmentsAndTheirLargestTransfer) {
    std::vector<uint8_t> buf(20 * 512 + 512, 0xEE);  // a larger buffer is accepted
    brevan_bufferdesc bd = flat(buf.data(), uint32_t(buf.size()));
    Outcome o = run(BV_OP_READ, 10, 20, &bd);
    EXPECT_EQ(0, o.started);
    EXPECT_EQ(0u, o.status);
    EXPECT_EQ(std::vector<Piece>({{0, 40, 10, 6}, {1, 40, 0, 8}, {1, 40, 8, 6}}), log);
    EXPECT_EQ(device_bytes(10, 20), std::vector<uint8_t>(buf.begin(), buf.begin() + 20 * 512));
    EXPECT_EQ(0xEE, buf.back());
    EXPECT_EQ(buf.data(), bd.bufptr);  // the caller's descriptor is left as given
    // The counter moves by the length of the caller's buffer, 10752 bytes here, while the 20
    // blocks are 10240. The command counter below rises by one per request, not per piece.
    EXPECT_EQ(uint64_t(buf.size()), v->dev.dev.kbRead);
    EXPECT_EQ(1u, v->dev.dev.readCmd);
    EXPECT_EQ(0, v->dev.dev.cmdsout);

    log.clear();
    std::vector<uint8_t> before0 = segs[0].data, before1 = segs[1].data;
    std::vector<uint8_t> pat(20 * 512);
    for (size_t i = 0; i < pat.size(); ++i) pat[i] = uint8_t(i * 13 + 5);
    bd = flat(pat.data(), uint32_t(pat.size()));
    o = run(BV_OP_WRITE_THROUGH, 10, 20, &bd);
    EXPECT_EQ(0u, o.status);
    EXPECT_EQ(3u, log.size());
    EXPECT_EQ(pat, device_bytes(10, 20));
    // The neighbours of the written range keep their contents: blocks 0 to 9 of segment 0 and, on
    // the next line, 14 and 15 of segment 1.
    EXPECT_EQ(0, memcmp(before0.data(), segs[0].data.data(), 10 * 512));
    EXPECT_EQ(0, memcmp(before1.data() + 14 * 512, segs[1].data.data() + 14 * 512, 2 * 512));
    EXPECT_EQ(1u, v->dev.dev.writeCmd);
}

// Block 5 of segment 1 is device block 21, and the caller must see 21 in the sense. The table also
// covers the cases in which the field is passed on unchanged, and the keys that are turned into 3.
TEST_F(vdev_io_test, SenseOfAFailedPieceNamesTheDeviceBlock) {
    struct Case {
        uint8_t sense0, key;
        uint32_t info;  // all ones: the failing block
        uint8_t want_key;
        uint32_t want_info;
    } cases[] = {
        {0xF0, 0x03, 0xFFFFFFFF, 3, 16 + 5},  // segment offset added
        {0xF0, 0x82, 0xFFFFFFFF, 3, 16 + 5},  // file mark with NOT READY is a medium error
        {0xF0, 0x02, 0xFFFFFFFF, 2, 16 + 5}, {0xF0, 0x05, 0xFFFFFFFF, 5, 16 + 5},
        {0x70, 0x03, 0xFFFFFFFF, 3, 5},  // information not valid: left alone
        {0xF0, 0x04, 100, 3, 100},       // beyond the segment: left alone
    };
    for (const Case &c : cases) {
        log.clear();
        segs[1].fail_block = 5;
        segs[1].sense0 = c.sense0;
        segs[1].key = c.key;
        segs[1].info = c.info;
        std::vector<uint8_t> buf(20 * 512);
        brevan_bufferdesc bd = flat(buf.data(), uint32_t(buf.size()));
        Outcome o = run(BV_OP_READ, 10, 20, &bd);
        // The status keeps the key the segment reported even where the sense key is rewritten:
        // 0x82 ends with status 0x602 but sense key 3.
        EXPECT_EQ(0x600u + (c.key & 0xF), o.status);
        ASSERT_EQ(18u, o.sense.size());
        EXPECT_EQ(c.want_key, o.sense[2]);
        EXPECT_EQ(c.want_info, load_be32(o.sense.data() + 3));
        EXPECT_EQ(3u, log.size()) << "the pieces run side by side: the third was out with the second";
    }
    // One failed request per case, however many pieces it had.
    EXPECT_EQ(uint32_t(std::size(cases)), v->dev.dev.readError);
}

// Pieces are out together and may end in any order: the caller's post runs once, after the last,
// with the data in block order and the status of the first failed piece by block, not by time.
TEST_F(vdev_io_test, PiecesRunTogetherAndEndInAnyOrder) {
    // A fail_block of -2 is a marker for the case with two faults, not a block number.
    struct Case {
        const char *what;
        int fail_seg, fail_block;  // -1: none
        uint32_t want_info;        // device block the sense names
    } cases[] = {
        {"all pieces succeed", -1, -1, 0},
        {"the last piece fails, and ends first", 1, 10, 16 + 10},
        {"the second and third fail; the second's error wins", 1, -2, 16 + 2},
    };
    for (const Case &c : cases) {
        log.clear();
        std::vector<saniiio_user_post *> held;
        for (FakeSeg &s : segs) {
            s.held = &held;
            s.fail_block = -1;
        }
        // The marker -2 lands here as well and is replaced by block 2 on the next line. Block 10
        // falls in the third piece, blocks 8 to 13, and is device block 26.
        if (c.fail_seg >= 0) segs[c.fail_seg].fail_block = c.fail_block;
        if (c.fail_block == -2) segs[1].fail_block = 2;   // in the second piece; a second fault below
        std::vector<uint8_t> buf(20 * 512, 0);
        brevan_bufferdesc bd = flat(buf.data(), uint32_t(buf.size()));
        struct W {
            int posts = 0;
            uint32_t status = 0xDEAD;
            std::vector<uint8_t> sense;
        } w;
        run_on_event_thread([&] {
            EXPECT_EQ(0, v->dev.dev.user_io_func(
                             &v->dev.dev, BV_OP_READ, 10, 20, &bd,
                             [](brevan_command_result *res) {
                                 auto *ww = static_cast<W *>(res->user_param);
                                 ww->posts++;
                                 ww->status = res->status;
                                 if (res->sense_data)
                                     ww->sense.assign(res->sense_data, res->sense_data + res->sense_data_len);
                                 brevan_release_result(res);
                             },
                             &w));
        });
        // Every piece was started before any ended.
        ASSERT_EQ(3u, held.size()) << c.what;
        EXPECT_EQ(std::vector<Piece>({{0, 40, 10, 6}, {1, 40, 0, 8}, {1, 40, 8, 6}}), log) << c.what;
        if (c.fail_block == -2) {
            // The third piece fails too (its own fake result), and ends before the second.
            auto *third = reinterpret_cast<Completion *>(held[2]);
            // Only the status is changed, to the same 0x603 the second piece has, so status alone
            // cannot tell them apart. The third result has no sense, which makes the sense checked
            // below, naming device block 18, proof that the second piece won.
            third->res->status = 0x603;
        }
        // Ends the pieces last to first. The caller's post may run only with piece 0, when none is
        // out any more.
        for (size_t i = held.size(); i-- > 0;) {
            run_on_event_thread([&] { held[i]->post(held[i]); });
            EXPECT_EQ(i == 0 ? 1 : 0, w.posts) << c.what << ": post after piece " << i;
        }
        if (c.fail_seg < 0) {
            EXPECT_EQ(0u, w.status);
            EXPECT_EQ(device_bytes(10, 20), buf) << c.what;
        } else {
            EXPECT_EQ(0x603u, w.status) << c.what;
            ASSERT_EQ(18u, w.sense.size()) << c.what;
            EXPECT_EQ(c.want_info, load_be32(w.sense.data() + 3)) << c.what;
        }
        EXPECT_EQ(0, v->dev.dev.cmdsout);
    }
    // held is gone with the loop body, so the segments must not keep pointing at it.
    for (FakeSeg &s : segs) s.held = nullptr;
}

// Each request is refused before a segment is asked. 10 + 0xFFFFFFFF wraps to 9, which would look
// in range; 30 + 3 passes the end at 32; two blocks need 1024 bytes and get 1023; the digest range
// 14 to 17 crosses the segment border at 16.
TEST_F(vdev_io_test, BadRequestsAndEmptyOnes) {
    std::vector<uint8_t> buf(40 * 512);
    brevan_bufferdesc bd = flat(buf.data(), uint32_t(buf.size()));
    brevan_bufferdesc short_bd = flat(buf.data(), 2 * 512 - 1);
    struct Case {
        const char *what;
        int code;
        uint32_t start, count;
        brevan_bufferdesc *bd;
        int want;
    } cases[] = {
        {"start + count wraps", BV_OP_READ, 10, 0xFFFFFFFF, &bd, -22},
        {"start at the end", BV_OP_READ, 32, 1, &bd, -22},
        {"past the end", BV_OP_WRITE, 30, 3, &bd, -22},
        {"buffer one byte short", BV_OP_WRITE, 0, 2, &short_bd, -14},
        {"unsupported code", 99, 0, 1, &bd, -22},
        {"control without a control segment", BV_OP_CONTROL_READ, 0, 1, &bd, -22},
        {"digest over two segments", BV_OP_MD5_LOCAL, 14, 4, &bd, -22},
    };
    for (const Case &c : cases) {
        Outcome o = run(c.code, c.start, c.count, c.bd);
        EXPECT_EQ(c.want, o.started) << c.what;
    }
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(-6, READ_BLOCKDEV(nullptr, 0, 1, &bd, nullptr, nullptr));
    EXPECT_EQ(-6, SYNC_BLOCKDEV(nullptr, nullptr, nullptr));

    // Nothing to do: the post runs at once, before the call returns, and no segment is asked.
    bool ran = false;
    // Started directly instead of through run(), because the point is when the post runs: ran is
    // checked in the same event-thread call, where a completion queued for later would still be
    // missing.
    run_on_event_thread([&] {
        EXPECT_EQ(0, READ_BLOCKDEV(
                         &v->dev.dev, 0, 0, &bd,
                         [](brevan_command_result *r) {
                             *static_cast<bool *>(r->user_param) = r->status == 0;
                             brevan_release_result(r);
                         },
                         &ran));
        EXPECT_TRUE(ran);
    });
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(0, v->dev.dev.cmdsout);
}

// The piece on segment 0 has started when segment 1 refuses, so the call must answer 0 and report
// -6 through the post. Only segment 0 appears in the log, as a refusal is not logged.
TEST_F(vdev_io_test, LaterStartErrorBecomesTheStatus) {
    segs[1].refuse = -6;  // e.g. a disabled segment
    std::vector<uint8_t> buf(20 * 512);
    brevan_bufferdesc bd = flat(buf.data(), uint32_t(buf.size()));
    Outcome o = run(BV_OP_READ, 10, 20, &bd);
    EXPECT_EQ(0, o.started);
    EXPECT_EQ(uint32_t(-6), o.status);
    EXPECT_EQ(1u, log.size());
    segs[0].refuse = -12;
    EXPECT_EQ(-12, run(BV_OP_READ, 0, 1, &bd).started);  // a first piece's error is the answer
    EXPECT_EQ(0, v->dev.dev.cmdsout);
}

// The range 5, 5 plays no part: each segment is asked with start 0 and count 0.
TEST_F(vdev_io_test, SyncVisitsEverySegmentInOrder) {
    ASSERT_EQ(0, link_brevan_compound_dev(&v->dev, &segs[2].r));
    Outcome o = run(BV_OP_SYNC, 5, 5, nullptr);
    EXPECT_EQ(0u, o.status);
    EXPECT_EQ(std::vector<Piece>({{0, 53, 0, 0}, {1, 53, 0, 0}, {2, 53, 0, 0}}), log);
}

// Segment 2 is attached only as control segment, not linked into the block range. Block numbers
// reach it unchanged, and a control read arrives there as the ordinary read code 40.
TEST_F(vdev_io_test, ControlCodesGoToTheControlSegment) {
    v->dev.control_dev = &segs[2].r;
    std::vector<uint8_t> buf(2 * 512, 0x5A);
    brevan_bufferdesc bd = flat(buf.data(), uint32_t(buf.size()));
    Outcome o = run(BV_OP_CONTROL_WRITE, 3, 2, &bd);
    EXPECT_EQ(0u, o.status);
    o = run(BV_OP_CONTROL_READ, 3, 2, &bd);
    EXPECT_EQ(0u, o.status);
    EXPECT_EQ(std::vector<Piece>({{2, 211, 3, 2}, {2, 40, 3, 2}}), log);
    // The control segment's own size is the limit: 15 + 2 passes its 16 blocks, though the device
    // has 32.
    EXPECT_EQ(-22, run(BV_OP_CONTROL_READ, 15, 2, &bd).started);
}

// The pieces return buffers of 3072, 4096 and 3072 bytes, and the compound's walker must present
// them as one run of 10240.
TEST_F(vdev_io_test, WalkerCrossesThePiecesOfABufferlessRead) {
    brevan_bufferdesc none{};
    Outcome o = run(BV_OP_READ, 10, 20, &none, true);
    EXPECT_EQ(0u, o.status);
    EXPECT_EQ(device_bytes(10, 20), o.walked);
    EXPECT_EQ(20 * 512, o.pos_after_walk);
    EXPECT_EQ(std::vector<uint8_t>(o.walked.begin() + 5000, o.walked.end()), o.rest);
}

TEST_F(vdev_io_test, SynchronousHelpersWaitForTheEventThread) {
    std::vector<uint8_t> buf(3 * 512);
    uint8_t sense[16] = {};
    // Blocks 14 and 15 come from segment 0 and block 16 from segment 1, so the helper waits for a
    // request of two pieces.
    EXPECT_EQ(0, brevan_read_blockdev(&v->dev.dev, 14, 3, buf.data(), sense));
    EXPECT_EQ(device_bytes(14, 3), buf);
    // Block 0 of segment 1 is device block 16, the number expected in the copied sense.
    segs[1].fail_block = 0;
    EXPECT_EQ(0x603, brevan_read_blockdev(&v->dev.dev, 14, 3, buf.data(), sense));
    EXPECT_EQ(0xF0, sense[0]);
    EXPECT_EQ(16u, load_be32(sense + 3));
    EXPECT_EQ(-22, brevan_read_blockdev(&v->dev.dev, 40, 1, buf.data(), sense));  // start error
    EXPECT_EQ(-22, brevan_generic_scsi_vdev(v, 0x28, 0, 3, buf.data(), 3 * 512 - 1, sense));
    EXPECT_EQ(-22, brevan_generic_scsi_vdev(v, 0x12, 0, 3, buf.data(), 3 * 512, sense));
    segs[1].fail_block = -1;
    // buf still holds blocks 14 to 16 from the first read, as the failed piece copied nothing.
    // Writing it to block 1 must make both ranges equal.
    EXPECT_EQ(0, brevan_generic_scsi_vdev(v, 0x2A, 1, 3, buf.data(), 3 * 512, sense));
    EXPECT_EQ(device_bytes(14, 3), device_bytes(1, 3));
    int r = 0;
    run_on_event_thread([&] { r = brevan_sync_blockdev(&v->dev.dev, nullptr); });
    EXPECT_EQ(-22, r);  // would wait for itself

    uint8_t cdb[10];
    // The address fills bytes 2 to 5 and the count bytes 7 and 8, high byte first.
    build_tenbyte_command(0x2A, cdb, 0x01020304, 0x0506);
    const uint8_t want[10] = {0x2A, 0, 1, 2, 3, 4, 0, 5, 6, 0};
    EXPECT_EQ(0, memcmp(want, cdb, 10));
}

TEST(vdev_siolist, SegmentAddKeepsCountAndSize) {
    SIODATALIST l{};
    l.nSegments = 0;
    l.nTotSize = 77;  // stale: an empty list is reset first
    SIODATALISTELEMENT a{}, b{};
    a.nSize = 10;
    b.nSize = 20;
    SIODATALIST_segment_add(&l, &a);
    SIODATALIST_segment_add(&l, &b);
    EXPECT_EQ(2u, l.nSegments);
    // 10 + 20; without the reset the stale 77 would have made it 107.
    EXPECT_EQ(30u, l.nTotSize);
    EXPECT_EQ(&a, l.Head);
    EXPECT_EQ(&b, l.Tail);
    EXPECT_EQ(&b, a.Next);
}

// The argument-stream walker reads a received record in place: positions count from the record mark,
// pieces stop at list ends and at the record's end, and an earlier position starts the walk again.
TEST(vdev_xdr_walker, WalksAReceivedRecordInPlace) {
    ASSERT_EQ(qln_memmgr_init(), 0);
    uint8_t rec[24];
    // The record mark: the top bit flags the last fragment and the rest is the length, 20 bytes
    // after the 4 of the mark, which fills rec.
    store_be32(rec, 0x80000000u | 20);
    store_be32(rec + 4, 0x11111111);
    store_be32(rec + 8, 0x22222222);
    for (int i = 0; i < 12; ++i) rec[12 + i] = uint8_t(0xA0 + i);
    // The record arrives in two lists: the mark, both words and 5 data bytes, then the other 7.
    SIODATALIST *first = SIODATALIST_Create(), *second = SIODATALIST_Create();
    ASSERT_EQ(SIODATALIST_AppendSegment(first, rec, 17, 0), 0);
    ASSERT_EQ(SIODATALIST_AppendSegment(second, rec + 17, 7, 0), 0);
    // Static so that the feeder's captureless lambda can reach it, and cleared because it outlives
    // a single run of the test.
    static std::vector<XDRSIO *> done;
    done.clear();
    XDRSIO *current = nullptr;
    const XDRSIO_FEEDER feeder{[](void *) -> XDRSIO * {
                                   auto *xs = new XDRSIO;
                                   XDRSIO_Initialize(xs, SIODATALIST_Destroy);
                                   return xs;
                               },
                               [](void *, XDRSIO *xs) { done.push_back(xs); }, nullptr, SIODATALIST_Destroy};
    ASSERT_EQ(XDRSIO_FeedList(&feeder, &current, first), 0);
    ASSERT_EQ(XDRSIO_FeedList(&feeder, &current, second), 0);
    ASSERT_EQ(done.size(), 1u);
    XDRSIO *xs = done[0];
    uint32_t w[3] = {};
    // Three words of 4 bytes, the mark included, leave the reader at position 12, where the data
    // bytes begin.
    ASSERT_TRUE(XDR_getlong(xs, &w[0]) && XDR_getlong(xs, &w[1]) && XDR_getlong(xs, &w[2]));
    EXPECT_EQ(w[0], 0x80000014u);  // the reader starts at the mark
    EXPECT_EQ(w[2], 0x22222222u);
    const brevan_buffer_ops &ops = brevan_xdr_bufops;
    EXPECT_EQ(ops.getpos(xs), 12);

    // The steps build on each other: without a setpos a step goes on where the last one stopped.
    // An ask of 0 sets no limit and yields all 7 bytes of the second list. Position 14 is the
    // third data byte, 0xA2, and from 21 only 3 bytes remain of the 8 asked for.
    struct Step {
        int setpos;  // -1: none
        uint32_t ask;
        std::vector<uint8_t> got;  // empty: nothing (the end)
    } steps[] = {
        {12, 100, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4}},  // up to the end of the first list
        {-1, 0, {0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB}},
        {-1, 4, {}},                                 // the record's end
        {14, 2, {0xA2, 0xA3}},                       // back: the walk starts again
        {21, 8, {0xA9, 0xAA, 0xAB}},
    };
    for (const Step &st : steps) {
        if (st.setpos >= 0) {
            ASSERT_EQ(ops.setpos(xs, uint32_t(st.setpos)), 0) << st.setpos;
        }
        uint32_t n = st.ask;
        auto *p = static_cast<uint8_t *>(ops.getsegment(xs, &n));
        if (st.got.empty()) {
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(n, 0u);
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(p, p + n), st.got);
        // Both bounds together show that the pointer lies inside rec, which therefore has to
        // outlive the reader.
        EXPECT_GE(p, rec);  // in place, not a copy
        EXPECT_LT(p, rec + sizeof rec);
    }
    EXPECT_EQ(ops.setpos(xs, 25), -1);  // beyond the record
    FreeReqData(xs);
    // The feeder's first lambda created the reader with new, and the test became its owner through
    // done.
    delete xs;
    qln_memmgr_deinit();
}

}  // namespace
