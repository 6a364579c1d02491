// Segment I/O, direct commands, path map and path errors of the kernel stand-in.
#include <openssl/evp.h>

#include <map>
#include <set>

#include "bv_byteorder.h"
#include "bvtest_scsi.h"
#include "bvtest_util.h"
#include "kbv_fixture.h"

namespace {

using kbvSegmentIo = KbvFixture;

const kbv_up_rdev_io &rdev_up(const KbvRec &r) {
    return *reinterpret_cast<const kbv_up_rdev_io *>(r.b.data());
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 13 + (i >> 9));
    return v;
}

TEST_F(kbvSegmentIo, ReadOfSegmentMatchesDdOfTheBackingFile) {
    start();
    auto data = pattern(1 << 20, 7);
    bvtest_write_file(backing("d0"), std::string(data.begin(), data.end()));
    brevan_rDevice seg = new_srdp(kGuid0, 40, 1000);
    EXPECT_EQ(961u, seg.dev.nblk);
    EXPECT_STREQ("d0", seg.my_name);
    EXPECT_TRUE(kbv_is_kernel_address(seg.kern_srdp_ptr));
    EXPECT_TRUE(kbv_is_kernel_address(seg.dev.io_func));
    EXPECT_EQ(256u, seg.max_sectors);

    std::vector<uint8_t> buf(8 * 512);
    int tag = 0;
    ASSERT_EQ(0, rdev(seg, BV_OP_READ, 60, 8, flat(buf.data(), uint32_t(buf.size()), true), &tag));
    KbvRec r = fetch_one();
    ASSERT_EQ(UP_RDEV_IO_DONE, r.type());
    const kbv_up_rdev_io &u = rdev_up(r);
    EXPECT_EQ(0u, u.cres.status);
    EXPECT_EQ(&tag, u.cres.user_param);
    EXPECT_EQ(BV_OP_READ, u.cres.operation);
    EXPECT_EQ(-1, u.dh.buffer_num);
    EXPECT_EQ(reinterpret_cast<brevan_post_fn>(0x1234), u.completion);
    // The data went straight into the flat buffer: the completion carries none.
    EXPECT_EQ(0, u.dh.bUserBuf);
    EXPECT_EQ(0, u.dh.bSenseData);
    EXPECT_EQ(kbv_up_align(sizeof(kbv_up_rdev_io)), r.b.size());
    std::string dd_out = root.sub("/tmp/dd.out");
    bvtest_run("dd if=" + backing("d0") + " of=" + dd_out + " bs=512 skip=100 count=8");
    std::ifstream f(dd_out, std::ios::binary);
    std::vector<uint8_t> want(4096);
    f.read(reinterpret_cast<char *>(want.data()), 4096);
    EXPECT_EQ(want, buf);

    // Once more with the file out of the page cache: a worker reads it, and it completes once.
    bvtest_run("dd if=/dev/null of=" + backing("d0") + " oflag=nocache conv=notrunc,fdatasync count=0 status=none");
    buf.assign(buf.size(), 0);
    ASSERT_EQ(0, rdev(seg, BV_OP_READ, 60, 8, flat(buf.data(), uint32_t(buf.size()), true), &tag));
    KbvRec cold = fetch_one();
    ASSERT_EQ(UP_RDEV_IO_DONE, cold.type());
    EXPECT_EQ(0u, rdev_up(cold).cres.status);
    EXPECT_EQ(&tag, rdev_up(cold).cres.user_param);
    EXPECT_EQ(want, buf);
}

// Large reads issued while earlier ones are still unfetched run side by side on the workers, the
// first on the caller's thread: every one completes once, into its own buffer.
TEST_F(kbvSegmentIo, LargeReadsInFlightTogetherCompleteOnceEach) {
    start(R"(<san><kernel fetch_wake_ms="50" max_sectors="2048" workers="2"/>
      <disk name="d0" backing="/var/san/d0.img" capacity="8M" guid="6a0b1c2d3e4f50617283940a1b2c3d4e">
        <path adapter="1" channel="0" id="0" lun="0"/></disk></san>)");
    constexpr int kReads = 6, kSectors = 2048;
    auto data = pattern(size_t(kReads) * kSectors * 512, 3);
    bvtest_write_file(backing("d0"), std::string(data.begin(), data.end()));
    brevan_rDevice seg = new_srdp(kGuid0, 0, kReads * kSectors - 1);
    std::vector<std::vector<uint8_t>> bufs(kReads, std::vector<uint8_t>(kSectors * 512));
    int tags[kReads];
    for (int i = 0; i < kReads; ++i)
        ASSERT_EQ(0, rdev(seg, BV_OP_READ, uint32_t(i * kSectors), kSectors,
                          flat(bufs[size_t(i)].data(), kSectors * 512, true), &tags[i]));
    std::map<const void *, int> done;
    for (int i = 0; i < kReads; ++i) {
        KbvRec r = fetch_one();
        ASSERT_EQ(UP_RDEV_IO_DONE, r.type());
        EXPECT_EQ(0u, rdev_up(r).cres.status);
        done[rdev_up(r).cres.user_param]++;
    }
    int err = 0;
    EXPECT_TRUE(fetch(KBV_UPCALL_STANDING_BUFFER, &err).empty());
    EXPECT_EQ(EAGAIN, err) << "a read completed twice";
    for (int i = 0; i < kReads; ++i) {
        EXPECT_EQ(1, done[&tags[i]]) << "read " << i;
        EXPECT_TRUE(std::equal(bufs[size_t(i)].begin(), bufs[size_t(i)].end(),
                               data.begin() + long(i) * kSectors * 512))
            << "read " << i;
    }
}

TEST_F(kbvSegmentIo, WriteThenReadAndCmpFindsTheBytes) {
    start();
    brevan_rDevice seg = new_srdp(kGuid0, 40, 1000);
    auto data = pattern(16 * 512, 99);
    for (int op : {BV_OP_WRITE, BV_OP_WRITE_THROUGH}) {
        ASSERT_EQ(0, rdev(seg, op, 10, 16, flat(data.data(), uint32_t(data.size()), false)));
        KbvRec w = fetch_one();
        ASSERT_EQ(UP_RDEV_IO_DONE, w.type());
        EXPECT_EQ(0u, rdev_up(w).cres.status);
        EXPECT_EQ(0, rdev_up(w).dh.bUserBuf);
    }
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(0, rdev(seg, BV_OP_READ, 10, 16, flat(back.data(), uint32_t(back.size()), true)));
    KbvRec r = fetch_one();
    EXPECT_EQ(0u, rdev_up(r).cres.status);
    EXPECT_EQ(data, back);
    std::string tmp = root.sub("/tmp/written");
    bvtest_write_file(tmp, std::string(data.begin(), data.end()));
    // Segment block 10 is unit block 50.
    EXPECT_EQ("", bvtest_run("cmp -n 8192 -i 0:25600 " + tmp + " " + backing("d0")));

    // Counters of the kernel segment (request 52) and the path in use (request 14).
    brevan_vdev_info_req info;
    memset(&info, 0, sizeof info);
    info.srdp = seg;
    ASSERT_EQ(0, io(VTL_GET_VDEV_INFO, &info));
    EXPECT_EQ(2u * 8192, info.srdp.dev.kbWritten);
    EXPECT_EQ(8192u, info.srdp.dev.kbRead);
    EXPECT_EQ(2u, info.srdp.dev.writeCmd);
    EXPECT_EQ(1u, info.srdp.dev.readCmd);
    EXPECT_EQ(1, info.a);
    brevan_srdp_acsl_req acsl{seg.kern_srdp_ptr, 0, 0, 0, 0};
    ASSERT_EQ(0, io(KBV_GET_SRDP_ACSL, &acsl));
    EXPECT_EQ(1, acsl.a);
    EXPECT_EQ(0, acsl.s);
}

// Group commit of write-through: a write completes only after a flush that began after its data was
// written, and writes that arrive while the flushes run share a later one. The first two writes'
// flushes (two may run at once) are each held in the SAN while two more writes arrive; a failure of
// the first flush must reach its own write alone, and nothing completes while they are held.
TEST_F(kbvSegmentIo, WriteThroughCompletesAfterAFlushThatBeganAfterIt) {
    struct Case {
        const char *what;
        bool first_flush_fails;
        uint32_t want_first;
    } cases[] = {
        {"every flush succeeds", false, 0},
        {"the first flush fails", true, 0x603},
    };
    start();
    ASSERT_TRUE(kbv_test_set("fetch_wake_ms", "50"));
    brevan_rDevice seg = new_srdp(kGuid0, 0, 2047);
    uint8_t seed = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t flushes = kbv_test_flushes(0);
        int holds[2];
        for (int &id : holds) {
            san_fault hold{SAN_F_HOLD, 0, -1};
            hold.opcode = 0x35;
            hold.count = 1;
            id = kbv_test_fault(hold);
            ASSERT_GT(id, 0);
        }
        std::vector<std::vector<uint8_t>> data;
        for (int i = 0; i < 4; ++i) data.push_back(pattern(8 * 512, seed++));
        int tags[4];
        auto write = [&](int i) {
            return rdev(seg, BV_OP_WRITE_THROUGH, uint32_t(8 * i), 8, flat(data[size_t(i)].data(), 4096, false),
                        &tags[i]);
        };
        // The first two each begin a flush at once, which the SAN holds.
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(0, write(i));
            ASSERT_TRUE(bvtest_eventually([&] { return san_fault_left(kbv_test_san(), holds[i]) == 0; }));
        }
        for (int i = 2; i < 4; ++i) ASSERT_EQ(0, write(i));
        // The later writes reach the file, then wait for a flush; nothing completes meanwhile.
        ASSERT_TRUE(bvtest_eventually([&] { return kbv_test_flush_waiting(0) == 2; }));
        EXPECT_EQ(data[2], read_backing("d0", 16 * 512, 4096));
        EXPECT_EQ(data[3], read_backing("d0", 24 * 512, 4096));
        int err = 0;
        EXPECT_TRUE(fetch(KBV_UPCALL_STANDING_BUFFER, &err).empty());
        EXPECT_EQ(EAGAIN, err);
        if (c.first_flush_fails) {
            san_fault f{SAN_F_SENSE, 0, -1};
            f.opcode = 0x35;
            f.count = 1;
            f.key = 3, f.asc = 0x0C, f.ascq = 0;
            ASSERT_GT(kbv_test_fault(f), 0);
        }
        // The first flush goes on (and meets the failure); the other two writes share the next one
        // while the second is still held.
        kbv_test_fault_clear(holds[0]);
        std::map<void *, uint32_t> status;
        for (int i = 0; i < 3; ++i) {
            KbvRec r = fetch_one();
            ASSERT_EQ(UP_RDEV_IO_DONE, r.type());
            EXPECT_TRUE(status.emplace(rdev_up(r).cres.user_param, rdev_up(r).cres.status).second);
        }
        kbv_test_fault_clear(holds[1]);
        KbvRec r = fetch_one();
        EXPECT_TRUE(status.emplace(rdev_up(r).cres.user_param, rdev_up(r).cres.status).second);
        // Each write once, with the status of the flush that covered it.
        EXPECT_EQ((std::map<void *, uint32_t>{{&tags[0], c.want_first}, {&tags[1], 0}, {&tags[2], 0}, {&tags[3], 0}}),
                  status);
        EXPECT_EQ(flushes + 3, kbv_test_flushes(0)) << "one flush each for the first two, one for both others";
        kbv_test_fault_clear(-1);
    }
    // After a write-through completes its bytes are in the file as another process reads it, before
    // any later write starts.
    for (int i = 0; i < 3; ++i) {
        auto d = pattern(8 * 512, seed++);
        ASSERT_EQ(0, rdev(seg, BV_OP_WRITE_THROUGH, 64, 8, flat(d.data(), 4096, false)));
        KbvRec r = fetch_one();
        ASSERT_EQ(0u, rdev_up(r).cres.status);
        std::string want = root.sub("/tmp/wt" + std::to_string(i));
        bvtest_write_file(want, std::string(d.begin(), d.end()));
        EXPECT_EQ("", bvtest_run("cmp -n 4096 -i 0:32768 " + want + " " + backing("d0")));
    }
}

// A batch's flush waits for the write-throughs that were writing when its first member arrived (the
// pieces of one request), so one flush covers them; a write that began later holds no batch back.
TEST_F(kbvSegmentIo, WritesUnderWayShareTheFlushAndLaterOnesHoldNoBatchBack) {
    start();
    ASSERT_TRUE(kbv_test_set("fetch_wake_ms", "50"));
    brevan_rDevice seg = new_srdp(kGuid0, 0, 2047);
    auto hold_write = [] {
        san_fault h{SAN_F_HOLD, 0, -1};
        h.opcode = 0x2A;
        h.count = 1;
        return kbv_test_fault(h);
    };
    std::vector<std::vector<uint8_t>> data;
    for (int i = 0; i < 3; ++i) data.push_back(pattern(8 * 512, uint8_t(40 + i)));
    int tags[3];
    auto write = [&](int i) {
        return rdev(seg, BV_OP_WRITE_THROUGH, uint32_t(8 * i), 8, flat(data[size_t(i)].data(), 4096, false),
                    &tags[i]);
    };
    uint64_t flushes = kbv_test_flushes(0);
    // A's write is held in the SAN; B is written and waits for its flush, which waits for A.
    int holdA = hold_write();
    ASSERT_EQ(0, write(0));
    ASSERT_TRUE(bvtest_eventually([&] { return san_fault_left(kbv_test_san(), holdA) == 0; }));
    ASSERT_EQ(0, write(1));
    ASSERT_TRUE(bvtest_eventually([&] { return kbv_test_flush_waiting(0) == 1; }));
    // C begins after B arrived and is held too: the batch of A and B must not wait for it.
    int holdC = hold_write();
    ASSERT_EQ(0, write(2));
    ASSERT_TRUE(bvtest_eventually([&] { return san_fault_left(kbv_test_san(), holdC) == 0; }));
    int err = 0;
    EXPECT_TRUE(fetch(KBV_UPCALL_STANDING_BUFFER, &err).empty()) << "B completed before A's write ended";
    kbv_test_fault_clear(holdA);
    std::set<void *> done;
    for (int i = 0; i < 2; ++i) {
        KbvRec r = fetch_one();
        EXPECT_EQ(0u, rdev_up(r).cres.status);
        done.insert(rdev_up(r).cres.user_param);
    }
    EXPECT_EQ((std::set<void *>{&tags[0], &tags[1]}), done);
    EXPECT_EQ(flushes + 1, kbv_test_flushes(0)) << "A and B share one flush";
    kbv_test_fault_clear(holdC);
    KbvRec r = fetch_one();
    EXPECT_EQ(&tags[2], rdev_up(r).cres.user_param);
    EXPECT_EQ(flushes + 2, kbv_test_flushes(0));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(data[size_t(i)], read_backing("d0", uint64_t(i) * 4096, 4096));
}

TEST_F(kbvSegmentIo, MediumErrorSenseIsSegmentRelative) {
    start();
    brevan_rDevice seg = new_srdp(kGuid0, 40, 1000);
    san_fault f{SAN_F_MEDIUM_ERROR, 0, -1};
    f.lba_first = f.lba_last = 103;
    ASSERT_GT(kbv_test_fault(f), 0);
    std::vector<uint8_t> buf(8 * 512);
    ASSERT_EQ(0, rdev(seg, BV_OP_READ, 60, 8, flat(buf.data(), uint32_t(buf.size()), true)));
    KbvRec r = fetch_one();
    ASSERT_EQ(UP_RDEV_IO_DONE, r.type());
    const kbv_up_rdev_io &u = rdev_up(r);
    EXPECT_EQ(0x603u, u.cres.status);
    EXPECT_EQ(1, u.cres.target_status);
    EXPECT_EQ(8, u.cres.driver_status);
    EXPECT_EQ(0, u.dh.bUserBuf);
    ASSERT_EQ(1, u.dh.bSenseData);
    const uint8_t *s = r.area(sizeof(kbv_up_rdev_io)) + u.dh.uiSenseDataOff;
    EXPECT_EQ(0xF0, s[0]);
    EXPECT_EQ(3, s[2]);
    EXPECT_EQ(0x11, s[12]);
    EXPECT_EQ(63u, load_be32(s + 3));
    std::string t = bvtest_sense_text(s, u.dh.uiSenseDataLen);
    EXPECT_NE(std::string::npos, t.find("Medium Error")) << t;
    EXPECT_NE(std::string::npos, t.find("Unrecovered read error")) << t;
    EXPECT_NE(std::string::npos, t.find("Info fld=0x3f [63]")) << t;
}

TEST_F(kbvSegmentIo, RefusalsAreEinvalAndTraced) {
    start();
    brevan_rDevice seg = new_srdp(kGuid0, 40, 1000);
    std::vector<uint8_t> buf(16 * 512);
    brevan_rDevice stale = seg;
    stale.kern_srdp_ptr = reinterpret_cast<void *>(0xFFFF8000DEAD0000ULL);
    struct Case {
        const char *what;
        brevan_rDevice s;
        int op;
        uint32_t start;
        int n;
        brevan_bufferdesc bd;
    } cases[] = {
        {"stale token", stale, BV_OP_READ, 0, 1, flat(buf.data(), 512, true)},
        {"past the segment", seg, BV_OP_READ, 960, 2, flat(buf.data(), 1024, true)},
        {"unknown operation", seg, 41, 0, 1, flat(buf.data(), 512, true)},
        {"buffer too short", seg, BV_OP_READ, 0, 2, flat(buf.data(), 1000, true)},
        {"digest buffer too short", seg, BV_OP_MD5_LOCAL, 0, 2, flat(buf.data(), 15, true)},
        {"type 0 write", seg, BV_OP_WRITE, 0, 1, brevan_bufferdesc{}},
        {"type 2 write without cursor calls", seg, BV_OP_WRITE, 0, 1,
         [&] {
             auto d = flat(buf.data(), 512, false);
             d.buftype = BV_BUF_SIOLIST;
             return d;
         }()},
        {"more than max_sectors", seg, BV_OP_READ, 0, 257, flat(buf.data(), 257 * 512, true)},
    };
    for (auto &c : cases) EXPECT_EQ(-EINVAL, rdev(c.s, c.op, c.start, c.n, c.bd)) << c.what;
    kbv_counters k = kbv_test_counters();
    EXPECT_EQ(0, k.segment_io);
    EXPECT_EQ(0u, k.reserved_bytes);

    // Segment requests: no path for the GUID, a range past the unit, a bad merge, a stale remove.
    int rc = 0;
    new_srdp(kGuid1, 0, 10, &rc);
    EXPECT_EQ(-ENODEV, rc);
    new_srdp(kGuid0, 10, 2048, &rc);
    EXPECT_EQ(-EINVAL, rc);
    brevan_rDevice next = new_srdp(kGuid0, 1002, 1100);
    brevan_combine_srdp_req comb;
    memset(&comb, 0, sizeof comb);
    comb.srdp1 = seg;
    comb.srdp2 = next;
    EXPECT_EQ(-EINVAL, io(BREVAN_COMBINE_SRDP, &comb));  // a gap of one block
    brevan_rDevice adj = new_srdp(kGuid0, 1001, 1001);
    comb.srdp2 = adj;
    EXPECT_EQ(0, io(BREVAN_COMBINE_SRDP, &comb));
    EXPECT_EQ(-EINVAL, rdev(adj, BV_OP_READ, 0, 1, flat(buf.data(), 512, true)));  // its token died
    EXPECT_EQ(0, rdev(seg, BV_OP_READ, 961, 1, flat(buf.data(), 512, true)));      // block 1001 now in seg
    EXPECT_EQ(0u, rdev_up(fetch_one()).cres.status);
    brevan_remove_srdp_req rm;
    memset(&rm, 0, sizeof rm);
    rm.srdp = seg;
    EXPECT_EQ(0, io(BREVAN_REMOVE_SRDP, &rm));
    EXPECT_EQ(-EINVAL, io(BREVAN_REMOVE_SRDP, &rm));

    EXPECT_EQ(-ENOTTY, io(0xC0040099UL, buf.data()));
    EXPECT_EQ(-EINVAL, io(KBV_HOSTED_COMPLETE, buf.data()));  // names no hosted-backup request
    EXPECT_EQ(-ENOSYS, io(KBV_FREE_KERN_BUFF, buf.data()));
    EXPECT_EQ(0, io(FREE_SIOLIST_CMD, buf.data()));  // the other request 15: issued on no path
    EXPECT_EQ(1u, kbv_test_requests(KBV_FREE_KERN_BUFF));
    EXPECT_EQ(-EINVAL, io(RDEV_IO, nullptr));
}

// Walkers over test memory: a flat walker with a position, and a list for the cursor calls.
struct Walk {
    std::vector<std::vector<uint8_t>> pieces;
    size_t pos = 0;
};
void *walk_get(void *p, uint32_t *n) {
    auto *w = static_cast<Walk *>(p);
    size_t off = w->pos;
    for (auto &piece : w->pieces) {
        if (off < piece.size()) {
            *n = std::min<uint32_t>(*n, uint32_t(piece.size() - off));
            w->pos += *n;
            return piece.data() + off;
        }
        off -= piece.size();
    }
    *n = 0;
    return nullptr;
}
int walk_getpos(void *p) {
    return int(static_cast<Walk *>(p)->pos);
}
int walk_setpos(void *p, uint32_t pos) {
    static_cast<Walk *>(p)->pos = pos;
    return 0;
}
const brevan_buffer_ops kWalkOps = {walk_get, walk_getpos, walk_setpos};

struct Cursor {
    Walk *w;
    size_t pos;
};
void cur_init(void *list, void *c) {
    *static_cast<Cursor *>(c) = Cursor{static_cast<Walk *>(list), 0};
}
void *cur_get(void *c, uint32_t *len) {
    auto *cur = static_cast<Cursor *>(c);
    cur->w->pos = cur->pos;
    *len = 1u << 30;
    return walk_get(cur->w, len);
}
void cur_advance(void *c, uint32_t n) {
    static_cast<Cursor *>(c)->pos += n;
}
const kbv_siodatalist_ops kCursor = {cur_init, cur_get, cur_advance};

TEST_F(kbvSegmentIo, BufferTypesAndDigest) {
    start();
    kbv_install_siodatalist_ops(&kCursor);
    brevan_rDevice seg = new_srdp(kGuid0, 0, 2047);
    auto data = pattern(4 * 512, 3);
    // Type 2 write through the cursor calls, starting 100 bytes into a list of three pieces.
    Walk list{{std::vector<uint8_t>(700), std::vector<uint8_t>(1000), std::vector<uint8_t>(1000)}};
    std::vector<uint8_t> flatlist;
    for (auto &p : list.pieces) flatlist.insert(flatlist.end(), p.begin(), p.end());
    for (size_t i = 0; i < data.size(); ++i) {
        size_t at = 100 + i;
        for (auto &p : list.pieces) {
            if (at < p.size()) {
                p[at] = data[i];
                break;
            }
            at -= p.size();
        }
    }
    brevan_bufferdesc d2 = flat(&list, 2048, false);
    d2.buftype = BV_BUF_SIOLIST;
    d2.bufofs = 100;
    ASSERT_EQ(0, rdev(seg, BV_OP_WRITE, 20, 4, d2));
    EXPECT_EQ(0u, rdev_up(fetch_one()).cres.status);
    EXPECT_EQ(data, read_backing("d0", 20 * 512, data.size()));

    // Type 2 read back into a fresh list, from the same offset: the bytes land in the list's pieces.
    Walk back{{std::vector<uint8_t>(700), std::vector<uint8_t>(1000), std::vector<uint8_t>(1000)}};
    brevan_bufferdesc b2 = d2;
    b2.bufptr = &back;
    b2.is_datain = 1;
    ASSERT_EQ(0, rdev(seg, BV_OP_READ, 20, 4, b2));
    KbvRec r2 = fetch_one();
    EXPECT_EQ(0u, rdev_up(r2).cres.status);
    EXPECT_EQ(0, rdev_up(r2).dh.bUserBuf);
    std::vector<uint8_t> joined;
    for (auto &p : back.pieces) joined.insert(joined.end(), p.begin(), p.end());
    EXPECT_EQ(data, std::vector<uint8_t>(joined.begin() + 100, joined.begin() + 100 + long(data.size())));
    EXPECT_EQ(std::vector<uint8_t>(100, 0), std::vector<uint8_t>(joined.begin(), joined.begin() + 100));

    // Type 3 read through the walker, from offset 5.
    Walk w{{std::vector<uint8_t>(300), std::vector<uint8_t>(2000)}};
    brevan_bufferdesc d3;
    memset(&d3, 0, sizeof d3);
    d3.buftype = BV_BUF_OPS;
    d3.bufptr = const_cast<brevan_buffer_ops *>(&kWalkOps);
    d3.param = &w;
    d3.buflen = 2048;
    d3.bufofs = 5;
    d3.is_datain = 1;
    ASSERT_EQ(0, rdev(seg, BV_OP_READ, 20, 4, d3));
    KbvRec r3 = fetch_one();
    EXPECT_EQ(0u, rdev_up(r3).cres.status);
    EXPECT_EQ(0, rdev_up(r3).dh.bUserBuf);
    std::vector<uint8_t> got(w.pieces[0].begin() + 5, w.pieces[0].end());
    got.insert(got.end(), w.pieces[1].begin(), w.pieces[1].begin() + 2048 - 295);
    EXPECT_EQ(data, got);

    // Type 0 read: a heap buffer in the result with a flat walker and a destructor.
    ASSERT_EQ(0, rdev(seg, BV_OP_READ, 20, 4, brevan_bufferdesc{}));
    KbvRec r0 = fetch_one();
    kbv_up_rdev_io u0 = rdev_up(r0);
    ASSERT_EQ(0u, u0.cres.status);
    ASSERT_EQ(1, u0.cres.dtor_user);
    EXPECT_EQ(2048u, u0.cres.buf.buflen);
    EXPECT_EQ(1, kbv_test_counters().handed_over);
    auto *res = static_cast<brevan_command_result *>(malloc(sizeof(brevan_command_result)));
    *res = u0.cres;
    std::vector<uint8_t> walked;
    for (;;) {
        uint32_t n = 700;
        auto *p = static_cast<uint8_t *>(res->bufops->getsegment(res, &n));
        if (!p) break;
        walked.insert(walked.end(), p, p + n);
    }
    EXPECT_EQ(data, walked);
    res->destructor(res);
    EXPECT_EQ(0, kbv_test_counters().handed_over);

    // Digest of the range: the MD5 of the same bytes as md5sum sees them.
    uint8_t md[16];
    ASSERT_EQ(0, rdev(seg, BV_OP_MD5_LOCAL, 20, 4, flat(md, 16, true)));
    KbvRec rd = fetch_one();
    ASSERT_EQ(16u, rdev_up(rd).dh.uiUserBufLen);
    std::string hex = bvtest_hex(rd.area(sizeof(kbv_up_rdev_io)), 16);
    std::string sum = bvtest_run("dd if=" + backing("d0") + " bs=512 skip=20 count=4 2>/dev/null | md5sum");
    EXPECT_EQ(hex, sum.substr(0, 32));

    // Verify and sync need no buffer; verify meets a medium error under its range.
    ASSERT_EQ(0, rdev(seg, BV_OP_SYNC, 0, 0, brevan_bufferdesc{}));
    EXPECT_EQ(0u, rdev_up(fetch_one()).cres.status);
    san_fault f{SAN_F_MEDIUM_ERROR, 0, -1};
    f.lba_first = f.lba_last = 22;
    kbv_test_fault(f);
    ASSERT_EQ(0, rdev(seg, BV_OP_VERIFY, 20, 4, brevan_bufferdesc{}));
    EXPECT_EQ(0x603u, rdev_up(fetch_one()).cres.status);
    kbv_install_siodatalist_ops(nullptr);

    // Without the cursor calls a type 2 read comes back in the data area, for the server to copy.
    kbv_test_fault_clear(-1);
    ASSERT_EQ(0, rdev(seg, BV_OP_READ, 20, 4, b2));
    KbvRec ra = fetch_one();
    ASSERT_EQ(0u, rdev_up(ra).cres.status);
    ASSERT_EQ(1, rdev_up(ra).dh.bUserBuf);
    ASSERT_EQ(2048u, rdev_up(ra).dh.uiUserBufLen);
    EXPECT_EQ(0, memcmp(data.data(), ra.area(sizeof(kbv_up_rdev_io)), data.size()));
}

using kbvPathMap = KbvFixture;

TEST_F(kbvPathMap, HoldsRemapsAndNoPathUpcall) {
    std::string one_worker = kKbvSan;  // one worker, so completions keep the release order
    one_worker.replace(one_worker.find("<kernel "), 8, "<kernel workers=\"1\" ");
    start(one_worker.c_str());
    ASSERT_TRUE(kbv_test_set("fetch_wake_ms", "100"));
    brevan_rDevice seg = new_srdp(kGuid0, 0, 2047);
    std::vector<uint8_t> a(512), b(512);
    pdev_guid_req g;
    memcpy(g.pdev_guid, kGuid0, 16);
    ASSERT_EQ(0, io(KBV_ALIAS_REQ(KBV_NR_PAUSE_PDEV_GUID, sizeof g), &g));
    ASSERT_EQ(0, rdev(seg, BV_OP_READ, 1, 1, flat(a.data(), 512, true), &a));
    ASSERT_EQ(0, rdev(seg, BV_OP_READ, 2, 1, flat(b.data(), 512, true), &b));
    int err = 0;
    EXPECT_TRUE(fetch(KBV_UPCALL_STANDING_BUFFER, &err).empty());  // held: nothing within the wake time
    EXPECT_EQ(EAGAIN, err);
    EXPECT_EQ(2, kbv_test_counters().segment_io);
    ASSERT_EQ(0, io(KBV_ALIAS_REQ(KBV_NR_RESUME_PDEV_GUID, sizeof g), &g));
    KbvRec r1 = fetch_one(), r2 = fetch_one();
    EXPECT_EQ(&a, rdev_up(r1).cres.user_param);  // in order
    EXPECT_EQ(&b, rdev_up(r2).cres.user_param);
    pdev_guid_req other;
    memset(&other, 0x22, sizeof other);
    EXPECT_EQ(0, io(KBV_ALIAS_REQ(KBV_NR_RESUME_PDEV_GUID, sizeof other), &other));  // nothing held
    EXPECT_EQ(-EINVAL, io(KBV_ALIAS_REQ(KBV_NR_RESUME_PDEV_GUID, 20), &other));      // size not the record's

    // The first serving path fails under a path-down fault; taking it out moves I/O to the second.
    san_fault pd{SAN_F_PATH_DOWN, 0, 0};
    int id = kbv_test_fault(pd);
    ASSERT_EQ(0, rdev(seg, BV_OP_READ, 1, 1, flat(a.data(), 512, true)));
    KbvRec down = fetch_one();
    EXPECT_EQ(UP_RDEV_IO_ERROR, down.type());
    EXPECT_EQ(0x100u, rdev_up(down).cres.status);
    EXPECT_EQ(1, rdev_up(down).cres.host_status);
    modify_pdev_guid mg{1, 0, 0, 0, {}};
    memset(mg.pdev_guid, 0xFF, 16);
    ASSERT_EQ(0, io(KBV_ALIAS_REQ(KBV_NR_MODIFY_PDEV_GUID, sizeof mg), &mg));
    ASSERT_EQ(0, rdev(seg, BV_OP_READ, 1, 1, flat(a.data(), 512, true)));
    EXPECT_EQ(0u, rdev_up(fetch_one()).cres.status);
    brevan_srdp_acsl_req acsl{seg.kern_srdp_ptr, 0, 0, 0, 0};
    ASSERT_EQ(0, io(KBV_GET_SRDP_ACSL, &acsl));
    EXPECT_EQ(2, acsl.a);
    kbv_test_fault_clear(id);
    mg.adapter = 2;
    ASSERT_EQ(0, io(KBV_ALIAS_REQ(KBV_NR_MODIFY_PDEV_GUID, sizeof mg), &mg));
    ASSERT_EQ(0, rdev(seg, BV_OP_READ, 1, 1, flat(a.data(), 512, true)));
    EXPECT_EQ(UP_RDEV_IO_ERROR, fetch_one().type());  // no path serves the GUID
    mg.adapter = 9;
    EXPECT_EQ(-ENODEV, io(KBV_ALIAS_REQ(KBV_NR_MODIFY_PDEV_GUID, sizeof mg), &mg));

    // d1 has no GUID until a path is mapped to one.
    int rc = 0;
    new_srdp(kGuid1, 0, 10, &rc);
    EXPECT_EQ(-ENODEV, rc);
    modify_pdev_guid m1{1, 0, 1, 0, {}};
    memcpy(m1.pdev_guid, kGuid1, 16);
    ASSERT_EQ(0, io(KBV_ALIAS_REQ(KBV_NR_MODIFY_PDEV_GUID, sizeof m1), &m1));
    brevan_rDevice s1 = new_srdp(kGuid1, 0, 10);
    EXPECT_STREQ("d1", s1.my_name);

    // The kernel's device list, in description order.
    ioctl_enumerate_dev e{nullptr, 0};
    std::vector<uint32_t> acsls;
    for (;;) {
        ASSERT_EQ(0, io(KBV_ALIAS_REQ(KBV_NR_ENUMERATE_DEV, sizeof e), &e));
        if (!e.ker_device) break;
        acsls.push_back(e.acsl);
    }
    EXPECT_EQ((std::vector<uint32_t>{0x01000000, 0x02000000, 0x01000100}), acsls);
    e.ker_device = reinterpret_cast<void *>(0xFFFF800012340000ULL);
    EXPECT_EQ(-EINVAL, io(KBV_ALIAS_REQ(KBV_NR_ENUMERATE_DEV, sizeof e), &e));
}

TEST_F(kbvPathMap, PathErrorUpcallRetriesOrFails) {
    BvTestClock clock;
    start();
    brevan_rDevice seg = new_srdp(kGuid0, 0, 2047);
    set_alias_check on{1};
    ASSERT_EQ(0, io(KBV_ALIAS_REQ(KBV_NR_SET_ALIAS_CHECK, sizeof on), &on));
    san_fault busy{SAN_F_BUSY, 0, 0};
    int id = kbv_test_fault(busy);
    std::vector<uint8_t> a(512);
    ASSERT_EQ(0, rdev(seg, BV_OP_READ, 7, 1, flat(a.data(), 512, true)));
    KbvRec pe = fetch_one();
    ASSERT_EQ(UP_PATH_ERROR, pe.type());
    const auto &e = pe.body<S_ALIAS_CHECK_ERROR>();
    EXPECT_EQ(1, e.device.host);
    EXPECT_EQ(0, memcmp(kGuid0, e.guid, 16));
    EXPECT_EQ(4, e.target_status);
    EXPECT_EQ(10u, e.cmdlen);
    EXPECT_EQ(0x28, e.cmd[0]);
    EXPECT_EQ(7u, load_be32(e.cmd + 2));
    EXPECT_EQ(1u, load_be16(e.cmd + 7));
    EXPECT_GT(kbv_test_counters().reserved_bytes, 0u);  // the completion's room stays held
    // Retry after the fault is gone: the command completes good.
    kbv_test_fault_clear(id);
    ASSERT_EQ(0, answer(pe.hdr().reqnum, KBV_PATH_ERROR_RETRY));
    EXPECT_EQ(-ENOENT, answer(pe.hdr().reqnum, KBV_PATH_ERROR_RETRY));
    EXPECT_EQ(0u, rdev_up(fetch_one()).cres.status);

    // Answer 1 fails it with the path's result; no answer in time fails it too.
    kbv_test_fault(busy);
    ASSERT_EQ(0, rdev(seg, BV_OP_READ, 7, 1, flat(a.data(), 512, true)));
    pe = fetch_one();
    ASSERT_EQ(0, answer(pe.hdr().reqnum, KBV_PATH_ERROR_FAIL));
    EXPECT_EQ(0x408u, rdev_up(fetch_one()).cres.status);
    ASSERT_EQ(0, rdev(seg, BV_OP_READ, 7, 1, flat(a.data(), 512, true)));
    pe = fetch_one();
    kbv_test_clock_step(clock, 59999 * 1000);
    EXPECT_EQ(0u, kbv_test_counters().queued_records);
    kbv_test_clock_step(clock, 1000);
    KbvRec late = fetch_one();
    EXPECT_EQ(UP_RDEV_IO_DONE, late.type());
    EXPECT_EQ(0x408u, rdev_up(late).cres.status);
    EXPECT_EQ(-ENOENT, answer(pe.hdr().reqnum, KBV_PATH_ERROR_RETRY));
    finish();
}

TEST_F(kbvPathMap, ExecScsiOnAPathDecodesWithSgInq) {
    start();
    std::vector<uint8_t> buf(100 + 96, 0);
    auto *x = reinterpret_cast<ioctl_exec_scsi *>(buf.data());
    x->signature = KBV_EXEC_SCSI_SIGNATURE;
    x->struct_size = 100;
    x->adapter = 2;
    x->buflen_recv = 96;
    x->cmdlen = 6;
    x->timeout = 10;
    uint8_t inq[6] = {0x12, 0, 0, 0, 96, 0};
    memcpy(x->command, inq, 6);
    x->buflen_alloc = uint32_t(buf.size());
    // Holds do not apply to request 36.
    pdev_guid_req g;
    memcpy(g.pdev_guid, kGuid0, 16);
    ASSERT_EQ(0, io(KBV_ALIAS_REQ(KBV_NR_PAUSE_PDEV_GUID, sizeof g), &g));
    ASSERT_EQ(0, io(KBV_ALIAS_REQ(KBV_NR_EXEC_SCSI, buf.size()), buf.data()));
    EXPECT_EQ(0, x->retcode);
    EXPECT_EQ(0, x->target_status);
    std::string t =
        bvtest_run("sg_inq --inhex=" + bvtest_hexfile(root.sub("/tmp/inq.hex"), buf.data() + 100, 96));
    EXPECT_NE(std::string::npos, t.find("Vendor identification: ARRAYCO")) << t;

    // A CHECK CONDITION comes back with sense and target status 1.
    uint8_t bad[6] = {0xE7, 0, 0, 0, 0, 0};
    memcpy(x->command, bad, 6);
    x->buflen_recv = 0;
    ASSERT_EQ(0, io(KBV_ALIAS_REQ(KBV_NR_EXEC_SCSI, buf.size()), buf.data()));
    EXPECT_EQ(1, x->target_status);
    EXPECT_EQ(8, x->driver_status);
    EXPECT_EQ(0x20, x->sense_data[12]);
    x->adapter = 7;
    ASSERT_EQ(0, io(KBV_ALIAS_REQ(KBV_NR_EXEC_SCSI, buf.size()), buf.data()));
    EXPECT_EQ(-6, x->retcode);
    // Header checks: the size in the number, the signature, the CDB length.
    EXPECT_EQ(-EINVAL, io(KBV_ALIAS_REQ(KBV_NR_EXEC_SCSI, buf.size() + 4), buf.data()));
    x->cmdlen = 17;
    EXPECT_EQ(-EINVAL, io(KBV_ALIAS_REQ(KBV_NR_EXEC_SCSI, buf.size()), buf.data()));
    x->cmdlen = 6;
    x->signature = 0;
    EXPECT_EQ(-EINVAL, io(KBV_ALIAS_REQ(KBV_NR_EXEC_SCSI, buf.size()), buf.data()));
}

TEST_F(kbvPathMap, DirectCommandsComeBackAsUpcall10Or19) {
    start();
    brevan_rDevice seg = new_srdp(kGuid0, 100, 200);
    auto data = pattern(512, 5);
    bvtest_write_file(backing("d0"), std::string(2048 * 512, '\0'));
    {
        std::fstream f(backing("d0"), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(150 * 512);
        f.write(reinterpret_cast<const char *>(data.data()), 512);
    }
    std::vector<uint8_t> in(512);
    brevan_ddev_io_req d;
    memset(&d, 0, sizeof d);
    d.srdp = seg.kern_srdp_ptr;
    uint8_t rd10[10] = {0x28, 0, 0, 0, 0, 150, 0, 0, 1, 0};  // whole-unit LBA
    memcpy(d.cmd, rd10, 10);
    d.cmdlen = 10;
    d.timeout = 600000;
    d.bufdescr = flat(in.data(), 512, true);
    d.kern_bufdescr = d.bufdescr;
    d.user_post = reinterpret_cast<void (*)(brevan_command_result *)>(0x5678);
    d.user_param = &in;
    memcpy(d.ucKeyBuf, "0123456789abcdef", 16);
    d.ucBufLen = 16;
    ASSERT_EQ(0, io(DIR_DEV_IO_CMD, &d));
    EXPECT_EQ("0123456789abcdef", kbv_test_last_key());
    KbvRec r = fetch_one();
    ASSERT_EQ(UP_DDEV_IO_DONE, r.type());
    const auto &u = *reinterpret_cast<const kbv_up_ddev_io *>(r.b.data());
    EXPECT_EQ(0u, u.cres.status);
    EXPECT_EQ(&in, u.cres.user_param);
    ASSERT_EQ(512u, u.dh.uiUserBufLen);
    // Keyed data comes back decrypted: each 16-byte block on its own with the key (no tail at 512).
    std::vector<uint8_t> plain(512);
    {
        EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
        int n = 0;
        ASSERT_EQ(1, EVP_DecryptInit_ex(c, EVP_aes_128_ecb(), nullptr, d.ucKeyBuf, nullptr));
        EVP_CIPHER_CTX_set_padding(c, 0);
        ASSERT_EQ(1, EVP_DecryptUpdate(c, plain.data(), &n, data.data(), 512));
        EVP_CIPHER_CTX_free(c);
        ASSERT_EQ(512, n);
    }
    EXPECT_EQ(0, memcmp(plain.data(), r.area(sizeof(kbv_up_ddev_io)), 512));

    modify_pdev_guid mg{1, 0, 0, 0, {}};
    memset(mg.pdev_guid, 0xFF, 16);
    ASSERT_EQ(0, io(KBV_ALIAS_REQ(KBV_NR_MODIFY_PDEV_GUID, sizeof mg), &mg));
    mg.adapter = 2;
    ASSERT_EQ(0, io(KBV_ALIAS_REQ(KBV_NR_MODIFY_PDEV_GUID, sizeof mg), &mg));
    ASSERT_EQ(0, io(DIR_DEV_IO_CMD, &d));
    KbvRec e = fetch_one();
    ASSERT_EQ(UP_DDEV_IO_ERROR, e.type());
    EXPECT_EQ(&in, e.body<brevan_ddev_io_req>().user_param);
    d.cmdlen = 17;
    EXPECT_EQ(-EINVAL, io(DIR_DEV_IO_CMD, &d));
    EXPECT_EQ(0, kbv_test_counters().direct_io);
}

}  // namespace
