// Compression requests, checked against python3-lzo.
#include "kbv_fixture.h"

namespace {

using kbvLzo = KbvFixture;

const char *kPython = "/usr/bin/python3";

std::vector<uint8_t> sample_block(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t("tape block text "[i % 16] + (i / 4096));
    return v;
}

std::vector<uint8_t> read_all(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

TEST_F(kbvLzo, CompressAndDecompressAgreeWithPythonLzo) {
    start();
    S_ALLOCATE_LZO_WORK_MEM_CMD a{5, nullptr, nullptr};
    ASSERT_EQ(0, io(KBV_ALLOCATE_LZO_WORK_MEM, &a));
    ASSERT_NE(nullptr, a.pucLZOptr);
    EXPECT_EQ(1, kbv_test_counters().handed_over);

    // Source 3 (iSCSI): the result comes back in the record; the input is a two-entry list.
    auto data = sample_block(65536);
    scatterlist sl[2] = {{data.data(), 40000}, {data.data() + 40000, 65536 - 40000}};
    S_COMPRESS_TAPE c;
    memset(&c, 0, sizeof c);
    c.uiBytesToWrite = 65536;
    c.uiUseSG = 2;
    c.Buff = sl;
    c.ucDrvCompressionMode = 1;
    c.uiBufSrc = 3;
    c.pucLZOptr = a.pucLZOptr;
    ASSERT_EQ(0, io(KBV_COMPRESS_TAPE, &c));
    EXPECT_EQ(0, c.iRet);
    EXPECT_EQ(1, c.bCompressed);
    EXPECT_EQ(1, c.ucTapeCompressionMode);  // a tape mode of 0 takes the drive's
    ASSERT_LT(c.uiCompressedSize, 65536u);
    EXPECT_GE(size_t(4096) << c.uiOrder, size_t(65536 + 65536 / 16 + 67));
    std::string block = root.sub("/tmp/block.lzo"), plain = root.sub("/tmp/plain");
    bvtest_write_file(block, std::string(static_cast<char *>(c.ucCompressDest), c.uiCompressedSize));
    std::string out =
        bvtest_run(std::string(kPython) + " -c \"import lzo,sys; d=open('" + block +
                   "','rb').read(); open('" + plain + "','wb').write(lzo.decompress(d, False, 65536))\"");
    EXPECT_EQ("", out);
    EXPECT_EQ(data, read_all(plain));
    free(c.ucCompressDest);

    // Source 2 (Fibre Channel): answered by upcall 16; a tape's own mode is kept.
    memset(&c, 0, sizeof c);
    c.uiBytesToWrite = 4096;
    c.Buff = data.data();
    c.ucDrvCompressionMode = 2;
    c.ucTapeCompressionMode = 1;
    c.uiBufSrc = 2;
    c.CompressDataPtr = &c;
    c.pucLZOptr = a.pucLZOptr;
    ASSERT_EQ(0, io(KBV_COMPRESS_TAPE, &c));
    EXPECT_EQ(nullptr, c.ucCompressDest);  // nothing in the record itself
    KbvRec r = fetch_one();
    ASSERT_EQ(UP_COMPRESS_DONE, r.type());
    const auto &rc = r.body<S_COMPRESS_TAPE>();
    EXPECT_EQ(&c, rc.CompressDataPtr);
    EXPECT_EQ(1, rc.ucTapeCompressionMode);
    EXPECT_EQ(0, rc.iRet);
    free(rc.ucCompressDest);

    // A block compressed by python-lzo is restored by request 17 into a two-entry list; the padding of
    // a rounded-up block is not an error (-8).
    bvtest_write_file(plain, std::string(data.begin(), data.begin() + 10000));
    bvtest_run(std::string(kPython) + " -c \"import lzo; open('" + block +
               "','wb').write(lzo.compress(open('" + plain + "','rb').read(), 1, False))\"");
    std::vector<uint8_t> comp = read_all(block);
    ASSERT_FALSE(comp.empty());
    comp.resize((comp.size() + 511) / 512 * 512, 0);
    std::vector<uint8_t> in(comp), back1(6000), back2(6000);
    scatterlist dl[2] = {{back1.data(), 6000}, {back2.data(), 6000}};
    S_DECOMPRESS_TAPE d;
    memset(&d, 0, sizeof d);
    d.uiCurBlockSizeB = 10000;
    d.uiCompressedSizeB = uint32_t(in.size());
    d.Buff = in.data();
    d.uiBytesToRead = 10000;
    d.pucLZOptr = a.pucLZOptr;
    // Flat input first, into a flat buffer of its own.
    std::vector<uint8_t> dst(12000);
    memcpy(dst.data(), in.data(), in.size());
    d.Buff = dst.data();
    ASSERT_EQ(0, io(KBV_DECOMPRESS_TAPE, &d));
    KbvRec r17 = fetch_one();
    ASSERT_EQ(UP_DECOMPRESS_DONE, r17.type());
    EXPECT_EQ(-8, r17.body<S_DECOMPRESS_TAPE>().iRet);
    EXPECT_EQ(10000u, r17.body<S_DECOMPRESS_TAPE>().uiUnCompSizeB);
    EXPECT_EQ(0, memcmp(data.data(), dst.data(), 10000));
    // Into a list, at most uiBytesToRead bytes.
    d.Buff = dl;
    d.uiUseSG = 2;
    memcpy(back1.data(), in.data(), std::min<size_t>(in.size(), 6000));
    if (in.size() > 6000) memcpy(back2.data(), in.data() + 6000, in.size() - 6000);
    d.uiBytesToRead = 7000;
    ASSERT_EQ(0, io(KBV_DECOMPRESS_TAPE, &d));
    EXPECT_EQ(-8, fetch_one().body<S_DECOMPRESS_TAPE>().iRet);
    EXPECT_EQ(0, memcmp(data.data(), back1.data(), 6000));
    EXPECT_EQ(0, memcmp(data.data() + 6000, back2.data(), 1000));
    EXPECT_EQ(0, back2[1000]);  // past uiBytesToRead nothing was written
    // Garbage gives the LZO error code, still as upcall 17.
    std::vector<uint8_t> junk(512, 0xFF);
    d.Buff = junk.data();
    d.uiUseSG = 0;
    d.uiCompressedSizeB = 512;
    ASSERT_EQ(0, io(KBV_DECOMPRESS_TAPE, &d));
    int ret = fetch_one().body<S_DECOMPRESS_TAPE>().iRet;
    EXPECT_NE(0, ret);
    EXPECT_NE(-8, ret);

    // A drive without a chosen mode (0, a repository formatted in this run) compresses as software,
    // and its tape takes that mode; a mode the module does not know is refused.
    for (uint8_t mode : {uint8_t(0), uint8_t(3)}) {
        S_COMPRESS_TAPE z;
        memset(&z, 0, sizeof z);
        z.uiBytesToWrite = 4096;
        z.Buff = data.data();
        z.ucDrvCompressionMode = mode;
        z.uiBufSrc = 3;
        z.pucLZOptr = a.pucLZOptr;
        if (mode == 3) {
            EXPECT_EQ(-EINVAL, io(KBV_COMPRESS_TAPE, &z));
            continue;
        }
        ASSERT_EQ(0, io(KBV_COMPRESS_TAPE, &z));
        EXPECT_EQ(0, z.iRet);
        EXPECT_EQ(1, z.bCompressed);
        EXPECT_EQ(1, z.ucTapeCompressionMode);
        free(z.ucCompressDest);
    }

    // Work memory must be request 22's.
    S_COMPRESS_TAPE bad = c;
    bad.pucLZOptr = data.data();
    EXPECT_EQ(-EINVAL, io(KBV_COMPRESS_TAPE, &bad));
    S_FREE_LZO_WORK_MEM_CMD f{5, a.pucLZOptr};
    ASSERT_EQ(0, io(KBV_FREE_LZO_WORK_MEM, &f));
    EXPECT_EQ(-EINVAL, io(KBV_FREE_LZO_WORK_MEM, &f));
    EXPECT_EQ(0, kbv_test_counters().handed_over);
    EXPECT_EQ(3, kbv_test_counters().given_away);  // the three compressed blocks above
}

TEST_F(kbvLzo, ExtraReadBuffersComeInPairs) {
    start();
    std::vector<uint8_t> host(1000);
    S_CREATE_EXTRA_COMPR_READ_BUFFER c{nullptr, nullptr, host.data(), 2, 0, 600, 1000, 0};
    ASSERT_EQ(0, io(KBV_CREATE_EXTRA_COMPR_READ_BUFFER, &c));
    ASSERT_NE(nullptr, c.slTmpList);
    EXPECT_EQ(host.data(), c.slTmpList[0].address);
    EXPECT_EQ(1000u, c.slTmpList[0].length);
    EXPECT_EQ(c.ucTempBuff, c.slTmpList[1].address);
    EXPECT_EQ(600u, c.slTmpList[1].length);
    memset(c.ucTempBuff, 1, 4096);  // the buffer holds 4096 << uiOrder bytes
    S_DELETE_EXTRA_COMPR_READ_BUFFER d{c.slTmpList, host.data(), 0, 2};
    EXPECT_EQ(-EINVAL, io(KBV_DELETE_EXTRA_COMPR_READ_BUFFER, &d));  // not the pair's buffer
    d.address = c.ucTempBuff;
    EXPECT_EQ(0, io(KBV_DELETE_EXTRA_COMPR_READ_BUFFER, &d));
    EXPECT_EQ(-EINVAL, io(KBV_DELETE_EXTRA_COMPR_READ_BUFFER, &d));
    // The request's own list of two entries, then the buffer; a count that does not add up is refused.
    scatterlist req[2] = {{host.data(), 500}, {host.data() + 500, 500}};
    S_CREATE_EXTRA_COMPR_READ_BUFFER l{nullptr, nullptr, req, 3, 2, 100, 1000, 1};
    ASSERT_EQ(0, io(KBV_CREATE_EXTRA_COMPR_READ_BUFFER, &l));
    EXPECT_EQ(host.data() + 500, l.slTmpList[1].address);
    EXPECT_EQ(100u, l.slTmpList[2].length);
    l.uiUseSG = 2;
    EXPECT_EQ(-EINVAL, io(KBV_CREATE_EXTRA_COMPR_READ_BUFFER, &l));
    l.uiUseSG = 3;
    l.uiRoundUpLen = 9000;  // more than 4096 << 1
    EXPECT_EQ(-EINVAL, io(KBV_CREATE_EXTRA_COMPR_READ_BUFFER, &l));
    EXPECT_EQ(1, kbv_test_counters().handed_over);
}

}  // namespace
