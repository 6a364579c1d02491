// The export job's work memory and the expansion of stored compressed blocks on its reads, the
// stored blocks made by python3-lzo (an independent LZO1X-1 compressor).
#include "bvtest_util.h"
#include "kbv_fixture.h"

namespace {

using kbvExport = KbvFixture;

const kbv_up_rdev_io &rdev_up(const KbvRec &r) { return *reinterpret_cast<const kbv_up_rdev_io *>(r.b.data()); }

std::vector<uint8_t> text_block(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t("export block "[i % 13] + (i / 7000));
    return v;
}

std::string read_file(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST_F(kbvExport, WorkMemoryIsKernelMemoryReleasedOnceByItsOwnPointers) {
    start();
    S_EXPORT_JOB_MEM_CMD m{7, nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(0, io(KBV_CREATE_EXPORT_JOB_MEM, &m));
    for (void *p : {m.Buff, m.ucUnCompBuff, m.pucLZOptr, m.psKernDecompressParams}) {
        ASSERT_NE(nullptr, p);
        EXPECT_TRUE(kbv_is_kernel_address(p));
    }
    EXPECT_TRUE(kbv_is_kernel_address(static_cast<uint8_t *>(m.Buff) + KBV_EXPORT_BUF_BYTES - 1));
    EXPECT_EQ(1, kbv_test_counters().handed_over);

    S_EXPORT_JOB_MEM_CMD other = m;
    other.uiJobID = 8;  // another job's name for the same memory
    EXPECT_EQ(-EINVAL, io(KBV_FREE_EXPORT_JOB_MEM, &other));
    other = m;
    other.ucUnCompBuff = m.Buff;
    EXPECT_EQ(-EINVAL, io(KBV_FREE_EXPORT_JOB_MEM, &other));
    EXPECT_EQ(1, kbv_test_counters().handed_over);

    S_EXPORT_JOB_MEM_CMD f = m;
    ASSERT_EQ(0, io(KBV_FREE_EXPORT_JOB_MEM, &f));
    EXPECT_EQ(0, kbv_test_counters().handed_over);
    EXPECT_FALSE(kbv_is_kernel_address(m.Buff));
    f = m;
    EXPECT_EQ(-EINVAL, io(KBV_FREE_EXPORT_JOB_MEM, &f));  // a second release

    // Memory a job never released goes with the module (ASan sees no leak).
    S_EXPORT_JOB_MEM_CMD left{9, nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(0, io(KBV_CREATE_EXPORT_JOB_MEM, &left));
}

// A stored block of the tape read with the decompression record: the record comes back in the
// completion, the expansion in the job's buffer.
TEST_F(kbvExport, CompressedReadExpandsIntoTheJobBuffer) {
    start();
    const auto plain = text_block(300000);
    const std::string in = root.sub("/tmp/plain"), out = root.sub("/tmp/stored");
    bvtest_write_file(in, std::string(plain.begin(), plain.end()));
    ASSERT_EQ("", bvtest_run("/usr/bin/python3 -c \"import lzo; open('" + out + "','wb').write(lzo.compress(open('" +
                             in + "','rb').read(), 1, False))\""));
    std::string stored = read_file(out);
    ASSERT_LT(stored.size(), plain.size());
    const uint32_t sectors = uint32_t((stored.size() + 511) / 512);
    std::string padded = stored + std::string(sectors * 512 - stored.size(), '\0');
    std::string bad = padded;
    for (size_t i = bad.size() / 3; i < bad.size() / 3 + 64; ++i) bad[i] = char(0xFF);  // a damaged block

    S_EXPORT_JOB_MEM_CMD m{3, nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(0, io(KBV_CREATE_EXPORT_JOB_MEM, &m));
    brevan_rDevice seg = new_srdp(kGuid0, 0, 2000);

    struct Row {
        const char *name;
        const std::string &bytes;
        uint32_t stored_len;
        bool with_record;
        bool expands;
    } rows[] = {
        {"exact stored length", padded, uint32_t(stored.size()), true, true},
        {"damaged block", bad, uint32_t(stored.size()), true, false},
        {"plain read carries no record", padded, uint32_t(stored.size()), false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        bvtest_write_file(backing("d0"), row.bytes);
        memset(m.ucUnCompBuff, 0, plain.size());
        S_EXP_JOB_DECOMPRESS_VTAPE d{};
        d.uiUnCompSizeB = uint32_t(plain.size());
        d.uiBytesToRead = row.stored_len;
        d.ucTapeCompressionMode = 1;
        d.pucLZOptr = m.pucLZOptr;
        d.ucUnCompBuff = m.ucUnCompBuff;
        d.psKernDecompressParams = m.psKernDecompressParams;
        brevan_bufferdesc bd = flat(m.Buff, sectors * 512, true);
        bd.bufsrc = 7;
        bd.param = row.with_record ? &d : nullptr;
        int tag = 0;
        ASSERT_EQ(0, rdev(seg, BV_OP_READ, 0, int(sectors), bd, &tag));
        KbvRec r = fetch_one();
        const kbv_up_rdev_io &u = rdev_up(r);
        ASSERT_EQ(0u, u.cres.status);
        EXPECT_EQ(0, memcmp(m.Buff, row.bytes.data(), row.bytes.size()));  // the stored bytes as read
        if (!row.with_record) {
            EXPECT_EQ(0, u.dh.bDecompRes);
            continue;
        }
        ASSERT_EQ(1, u.dh.bDecompRes);
        ASSERT_EQ(sizeof(S_EXP_JOB_DECOMPRESS_VTAPE), u.dh.uiDecompResLen);
        S_EXP_JOB_DECOMPRESS_VTAPE back;
        const size_t at = kbv_up_align(sizeof(kbv_up_rdev_io)) + u.dh.uiDecompResOff;
        ASSERT_LE(at + sizeof back, r.b.size());
        memcpy(&back, r.b.data() + at, sizeof back);
        EXPECT_EQ(&d, u.cres.buf.param);
        EXPECT_EQ(m.ucUnCompBuff, back.ucUnCompBuff);
        if (row.expands) {
            // The read's padding is left over: "input not consumed", a success.
            EXPECT_TRUE(back.uiRet == 0 || back.uiRet == uint32_t(-8)) << int(back.uiRet);
            EXPECT_EQ(plain.size(), back.uiUnCompSizeB);
            EXPECT_EQ(0, memcmp(m.ucUnCompBuff, plain.data(), plain.size()));
        } else {
            // Never the block as it was: an error, or another size the copy refuses.
            const bool ok = back.uiRet == 0 || back.uiRet == uint32_t(-8);
            EXPECT_FALSE(ok && back.uiUnCompSizeB == plain.size() &&
                         memcmp(m.ucUnCompBuff, plain.data(), plain.size()) == 0);
        }
    }
    // The server's pieces of one read: the piece that completes the stored block carries the record.
    ASSERT_GE(sectors, 2u);
    bvtest_write_file(backing("d0"), padded);
    memset(m.ucUnCompBuff, 0, plain.size());
    {
        S_EXP_JOB_DECOMPRESS_VTAPE d{uint32_t(plain.size()), uint32_t(stored.size()), 0, 1, m.pucLZOptr,
                                     m.ucUnCompBuff, m.psKernDecompressParams};
        const uint32_t first = sectors / 2;
        int tag = 0;
        for (uint32_t part = 0; part < 2; ++part) {
            const uint32_t at = part ? first : 0, n = part ? sectors - first : first;
            brevan_bufferdesc bd = flat(static_cast<uint8_t *>(m.Buff) + at * 512, n * 512, true);
            bd.bufsrc = 7;
            bd.param = &d;
            ASSERT_EQ(0, rdev(seg, BV_OP_READ, at, int(n), bd, &tag));
            KbvRec r = fetch_one();
            ASSERT_EQ(part, uint32_t(rdev_up(r).dh.bDecompRes)) << part;
        }
        EXPECT_EQ(0, memcmp(m.ucUnCompBuff, plain.data(), plain.size()));
    }
    // An expansion buffer the module did not hand out is refused, the read itself still done.
    std::vector<uint8_t> mine(plain.size());
    bvtest_write_file(backing("d0"), padded);
    S_EXP_JOB_DECOMPRESS_VTAPE d{uint32_t(plain.size()), uint32_t(stored.size()), 0, 1, m.pucLZOptr, mine.data(),
                                 m.psKernDecompressParams};
    brevan_bufferdesc bd = flat(m.Buff, sectors * 512, true);
    bd.bufsrc = 7;
    bd.param = &d;
    int tag = 0;
    ASSERT_EQ(0, rdev(seg, BV_OP_READ, 0, int(sectors), bd, &tag));
    KbvRec r = fetch_one();
    ASSERT_EQ(1, rdev_up(r).dh.bDecompRes);
    S_EXP_JOB_DECOMPRESS_VTAPE back;
    memcpy(&back, r.b.data() + kbv_up_align(sizeof(kbv_up_rdev_io)) + rdev_up(r).dh.uiDecompResOff, sizeof back);
    EXPECT_NE(0u, back.uiRet);
    EXPECT_EQ(0u, back.uiUnCompSizeB);
    S_EXPORT_JOB_MEM_CMD f = m;
    EXPECT_EQ(0, io(KBV_FREE_EXPORT_JOB_MEM, &f));
}

}  // namespace
