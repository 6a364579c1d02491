// Record images and the bitmap allocator without a device: first fit, the bounds a stored control
// block must keep, key material in each record that carries it, and what decoders make of run-time
// bytes and unterminated text. Byte offsets are checked end to end by the repository scenario's
// independent reader (tests/checkers/tle_repo_check.py).
#include "tle_repimage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bv_byteorder.h"
#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "tle_repository.h"
#include "tle_status.h"

namespace {

// Packs the given {first bit, count} runs into a zeroed bitmap of the given byte length. Nothing
// checks a run against that length, so the caller must size the buffer to hold the last bit set:
// {0, 60} needs at least 8 bytes.
std::vector<uint8_t> bitmap_with(std::initializer_list<std::pair<uint32_t, uint32_t>> runs, uint32_t bytes) {
    std::vector<uint8_t> b(bytes);
    for (auto [s, n] : runs) SetUsedBitsInBitMap(b.data(), s, n);
    return b;
}

// Each row sets some runs, asks for a run of size free bits and names the lowest start expected.
// In the row with a short gap, bit 16 is free but stands alone, so a run of 2 lands on 24. At the
// far end, 262040 + 102 = 262142 still fits in 262144 bits, while 262043 + 102 = 262145 is one too
// many.
TEST(tle_repo_image, FirstFitFindsTheLowestRunThatFits) {
    struct Case {
        const char *what;
        // The braced runs live as long as the cases array they initialise. Copying a Case out of
        // this scope would copy the list's pointer, not its elements.
        std::initializer_list<std::pair<uint32_t, uint32_t>> set;
        uint32_t size, bits;
        // The first bit of the run found, or -1 when no run fits or the size asked for is 0.
        int want;
    } cases[] = {
        {"empty", {}, 3, 64, 0},
        {"bits 0 to 9 set", {{0, 10}}, 3, 64, 10},
        {"bits 0 to 9 and 12 set", {{0, 10}, {12, 1}}, 3, 64, 13},
        {"only room would run past the end", {{0, 60}}, 5, 64, -1},
        {"exactly the tail", {{0, 60}}, 4, 64, 60},
        {"full", {{0, 64}}, 1, 64, -1},
        {"whole full bytes skipped, then a short gap", {{0, 16}, {17, 7}, {26, 6}}, 2, 64, 24},
        {"bits past the size are not looked at", {{0, 13}}, 3, 16, 13},
        {"size 0", {}, 0, 64, -1},
        {"library of 100 slots in 262144 bits", {{0, 262040}}, 102, 262144, 262040},
        {"one bit short", {{0, 262043}}, 102, 262144, -1},
    };
    for (const Case &c : cases) {
        // At least 8 bytes are allocated even for the 16-bit row, so clear bits follow the size
        // given to the search, and a search that ignored its limit would still read valid memory.
        std::vector<uint8_t> b = bitmap_with(c.set, (std::max(c.bits, 64u) + 7) / 8);
        EXPECT_EQ(c.want, LocateEmptyAreaInBitMap(b.data(), c.size, c.bits)) << c.what;
    }
    // Most significant bit first.
    std::vector<uint8_t> b(4);
    // Bits 6 to 9 straddle two bytes: the low two bits of byte 0 (03) and the high two of byte 1
    // (c0).
    SetUsedBitsInBitMap(b.data(), 6, 4);
    EXPECT_EQ("03c00000", bvtest_hex(b));
    // Clearing bits 7 and 8 takes one bit from either side of the byte boundary, 03 to 02 and c0
    // to 40, and leaves bits 6 and 9 set.
    ClearUsedBitsInBitMap(b.data(), 7, 2);
    EXPECT_EQ("02400000", bvtest_hex(b));
}

// A stored version-4 control block as a format leaves it, with one library entry.
std::vector<uint8_t> stored_rcb() {
    REP_CONTROL_BLOCK *p = new REP_CONTROL_BLOCK();
    TLEInitRepControlBlock(p);
    p->RepVID = 12;
    p->ulTotalDevices = 1;
    // Type 1, VID 40, an empty GUID, first block 4352 and a run of 2 blocks. The table starts at
    // byte 208 with 32 bytes an entry, and the first block sits 24 bytes into its entry, which is
    // where the bounds cases below write.
    p->DevLoc[0] = {1, 40, {}, 4352, 2};
    // Fields set on the structure reach ucImage through the encoder, so it has to run before the
    // image is copied out.
    TLEEncodeRepControlBlock(p);
    std::vector<uint8_t> img(p->ucImage, p->ucImage + TLE_REP_CB_BYTES);
    delete p;
    return img;
}

// Every case spoils a fresh valid image and decodes it into a block that holds a marker. A refusal
// answers 103 and must leave the marker alone; an accepted image must be taken over byte for byte.
TEST(tle_repo_image, StoredControlBlockOutOfBoundsIsRefused) {
    BvTestSysroot root;
    tlog_reopen();
    struct Case {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> spoil;
        uint32_t want;
    } cases[] = {
        {"as formatted", [](std::vector<uint8_t> &) {}, 0},
        {"2041 devices",
         [](std::vector<uint8_t> &i) {
             // 2041 is the largest count accepted. The added entries are zero in the formatted
             // image, and a first block of 0 would lie before the device area, so the loop gives
             // each one a block inside it.
             store_le32(&i[72], 2041);
             for (int k = 0; k < 2041; ++k) store_le32(&i[208 + 32 * k + 24], 4352 + k);
         },
         0},
        {"2042 devices", [](std::vector<uint8_t> &i) { store_le32(&i[72], 2042); }, 103},
        {"header of 127 blocks", [](std::vector<uint8_t> &i) { store_le32(&i[44], 127); }, 103},
        {"job area of 127 blocks", [](std::vector<uint8_t> &i) { store_le32(&i[60], 127); }, 103},
        {"device area reaching the saved file",
         [](std::vector<uint8_t> &i) { store_le32(&i[52], 307456 - 128 - 128 - 64 - 262144 + 1); }, 103},
        {"device area ending at the saved file",
         [](std::vector<uint8_t> &i) {
             // The device area starts 128 + 128 + 64 blocks after the reserved count stored at
             // byte 52. Here that is 44992 + 320 = 45312, and 45312 + 262144 ends exactly at block
             // 307456, where the saved file begins. One reserved block more, as in the case
             // before, is refused.
             store_le32(&i[52], 307456 - 128 - 128 - 64 - 262144);
             // The one entry must move along with the area: its old first block, 4352, would now
             // lie before the start and be refused.
             store_le32(&i[208 + 24], 45312);
         },
         0},
        {"huge reserved count does not wrap",
         [](std::vector<uint8_t> &i) { store_le32(&i[52], 0xFFFFFFF0u); }, 103},
        {"entry before the device area", [](std::vector<uint8_t> &i) { store_le32(&i[208 + 24], 4351); },
         103},
        {"entry past it", [](std::vector<uint8_t> &i) { store_le32(&i[208 + 24], 4352 + 262143); }, 103},
        {"stale entries are not looked at", [](std::vector<uint8_t> &i) { store_le32(&i[208 + 32 + 24], 1); },
         0},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> img = stored_rcb();
        c.spoil(img);
        REP_CONTROL_BLOCK *p = new REP_CONTROL_BLOCK();
        // A count no case stores, so a decoder that filled in part of the structure before
        // refusing would show.
        p->ulTotalDevices = 77;
        uint32_t st = TLEDecodeRepControlBlock(img.data(), p);
        EXPECT_EQ(c.want, st) << c.what;
        if (st) {
            EXPECT_EQ(77u, p->ulTotalDevices) << c.what << ": nothing is taken";
        } else {
            EXPECT_EQ(0, memcmp(p->ucImage, img.data(), img.size())) << c.what;
        }
        delete p;
    }
}

// Decodes an image with marked bytes in three places and encodes it again. The last 16 bytes
// belong to no field and must survive, while bytes 0 to 3 and the run-time bytes 76 to 207 must
// come out zero. The stored fields from 4 to 75 and the table from 208 on stay as they were.
TEST(tle_repo_image, EncodingKeepsTheBytesNoFieldCovers) {
    std::vector<uint8_t> img = stored_rcb();
    for (int i = 0; i < 16; ++i) img[TLE_REP_CB_BYTES - 16 + i] = uint8_t(0xA0 + i);
    // 76 + 132 = 208, so the fill stops right where the device table starts.
    memset(&img[76], 0x5C, 132);  // run-time bytes of another server
    memset(&img[0], 0x33, 4);
    REP_CONTROL_BLOCK *p = new REP_CONTROL_BLOCK();
    // Decoding copies the whole image into ucImage, tail included. The encoder then writes over
    // that copy, which is how bytes without a field get through.
    ASSERT_EQ(0u, TLEDecodeRepControlBlock(img.data(), p));
    TLEEncodeRepControlBlock(p);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(0xA0 + i, p->ucImage[TLE_REP_CB_BYTES - 16 + i]);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(0, p->ucImage[i]);
    for (int i = 76; i < 208; ++i) EXPECT_EQ(0, p->ucImage[i]) << i;
    EXPECT_EQ(0, memcmp(p->ucImage + 4, img.data() + 4, 72));
    EXPECT_EQ(0, memcmp(p->ucImage + 208, img.data() + 208, TLE_REP_CB_BYTES - 208 - 16));
    delete p;
}

// One record kind that carries key material: where its key, name and flag sit in the image.
struct KeyCase {
    const char *what;
    size_t koff, noff, foff;  // noff 0: no key name
    // Builds a zeroed record around the key, name and flag, encodes it into img and passes on the
    // encoder's status, 0 for success. img must have room for the whole record.
    std::function<int(const uint8_t *key, const uint8_t *name, uint8_t flag, uint8_t *img)> enc;
    // The way back: decodes img and hands out 16 key bytes, 32 name bytes and the flag, with the
    // decoder's status.
    std::function<int(const uint8_t *img, uint8_t *key, uint8_t *name, uint8_t *flag)> dec;
};

// One row for each record kind, so the test below can run the same checks on them all. Offsets are
// written out by hand rather than taken from the encoders. A slot record holds a tape record from
// its byte 36, so its key is at 36 + 206 = 242.
std::vector<KeyCase> key_cases() {
    return {
        {"tape", 206, 222, 254,
         [](const uint8_t *k, const uint8_t *n, uint8_t f, uint8_t *img) {
             VIRTUAL_TAPE t{};
             memcpy(t.ucKeyBuf, k, 16), memcpy(t.ucKeyName, n, 32), t.bIsKeyEncrypted = f;
             return TLEEncodeVirtualTape(&t, img);
         },
         [](const uint8_t *img, uint8_t *k, uint8_t *n, uint8_t *f) {
             VIRTUAL_TAPE t{};
             int rc = TLEDecodeVirtualTape(img, &t);
             memcpy(k, t.ucKeyBuf, 16), memcpy(n, t.ucKeyName, 32), *f = t.bIsKeyEncrypted;
             return rc;
         }},
        {"slot copy", 36 + 206, 36 + 222, 36 + 254,
         [](const uint8_t *k, const uint8_t *n, uint8_t f, uint8_t *img) {
             VIRTUAL_TAPE t{};
             memcpy(t.ucKeyBuf, k, 16), memcpy(t.ucKeyName, n, 32), t.bIsKeyEncrypted = f;
             // The slot's own tape pointer stays null; the tape that carries the key is handed to
             // the encoder as a separate argument.
             SLOT s{3, 1, 0, 9, nullptr};
             return TLEEncodeSlotRecord(&s, nullptr, &t, img);
         },
         [](const uint8_t *img, uint8_t *k, uint8_t *n, uint8_t *f) {
             VIRTUAL_TAPE t{};
             SLOT s{};
             bool has = false;
             int rc = TLEDecodeSlotRecord(img, &s, nullptr, &t, &has);
             memcpy(k, t.ucKeyBuf, 16), memcpy(n, t.ucKeyName, 32), *f = t.bIsKeyEncrypted;
             // A decoder that reports no tape in the slot would leave a zeroed key behind. -99
             // turns that into a failed status instead of a puzzling key mismatch.
             return has ? rc : -99;
         }},
        {"library", 304, 328, 360,
         [](const uint8_t *k, const uint8_t *n, uint8_t f, uint8_t *img) {
             VIRTUAL_LIBRARY l{};
             memcpy(l.ucKeyBuf, k, 16), memcpy(l.ucKeyName, n, 32), l.bIsKeyEncrypted = f;
             return TLEEncodeVirtualLibrary(&l, img);
         },
         [](const uint8_t *img, uint8_t *k, uint8_t *n, uint8_t *f) {
             VIRTUAL_LIBRARY l{};
             int rc = TLEDecodeVirtualLibrary(img, &l);
             memcpy(k, l.ucKeyBuf, 16), memcpy(n, l.ucKeyName, 32), *f = l.bIsKeyEncrypted;
             return rc;
         }},
        {"vault entry", 132, 148, 180,
         [](const uint8_t *k, const uint8_t *n, uint8_t f, uint8_t *img) {
             VAULT_ENTRY e{};
             memcpy(e.ucKeyBuf, k, 16), memcpy(e.ucKeyName, n, 32), e.bIsKeyEncrypted = f;
             return TLEEncodeVaultEntry(&e, img);
         },
         [](const uint8_t *img, uint8_t *k, uint8_t *n, uint8_t *f) {
             VAULT_ENTRY e{};
             int rc = TLEDecodeVaultEntry(img, &e);
             memcpy(k, e.ucKeyBuf, 16), memcpy(n, e.ucKeyName, 32), *f = e.bIsKeyEncrypted;
             return rc;
         }},
        {"job", 212, 0, 228,
         [](const uint8_t *k, const uint8_t *, uint8_t f, uint8_t *img) {
             _JOB j{};
             memcpy(j.ucKeyBuf, k, 16), j.bIsKeyEncrypted = f;
             return TLEEncodeJob(&j, img);
         },
         [](const uint8_t *img, uint8_t *k, uint8_t *n, uint8_t *f) {
             _JOB j{};
             int rc = TLEDecodeJob(img, &j);
             // A job has no key name. Filling n with zeros keeps it defined, and the test skips
             // its name checks where noff is 0.
             memcpy(k, j.ucKeyBuf, 16), memset(n, 0, 32), *f = j.bIsKeyEncrypted;
             return rc;
         }},
    };
}

// Runs each record kind through two rounds. A non-zero key must be stored in another form,
// together with its name, and the flag must be set whatever the caller passed. A zero key must
// leave key, name and flag in the image as given. Both must decode to the key that went in.
TEST(tle_repo_image, KeyMaterialIsWrappedExactlyWhenTheKeyIsNotZero) {
    BvTestSysroot root;
    uint8_t key[16], name[32] = {}, zero[16] = {};
    // Gives 11, 22 and so on up to ff, then 0x110 cut to 10, so no byte of the key is zero.
    for (int i = 0; i < 16; ++i) key[i] = uint8_t(0x11 * (i + 1));
    strcpy(reinterpret_cast<char *>(name), "backup-key-2024");
    for (const KeyCase &c : key_cases()) {
        std::vector<uint8_t> img(1024, 0xEE);
        ASSERT_EQ(0, c.enc(key, name, 0, img.data())) << c.what;
        EXPECT_EQ(1, img[c.foff]) << c.what;
        EXPECT_NE(0, memcmp(&img[c.koff], key, 16)) << c.what << ": the key never goes in the clear";
        if (c.noff) {
            EXPECT_NE(0, memcmp(&img[c.noff], name, 32)) << c.what;
        }
        // 7 is neither flag value, so a decoder that left the flag alone would fail the check for
        // 1.
        uint8_t k[16], n[32], f = 7;
        ASSERT_EQ(0, c.dec(img.data(), k, n, &f)) << c.what;
        EXPECT_EQ(0, memcmp(k, key, 16)) << c.what;
        if (c.noff) {
            EXPECT_EQ(0, memcmp(n, name, 32)) << c.what;
        }
        EXPECT_EQ(1, f) << c.what;

        // A zero key is stored as it stands, with the flag the record has.
        for (uint8_t flag : {0, 1}) {
            std::fill(img.begin(), img.end(), 0xEE);
            // The name is still set here, which shows that the key alone decides about wrapping:
            // with a zero key even a name is stored readable.
            ASSERT_EQ(0, c.enc(zero, name, flag, img.data())) << c.what;
            EXPECT_EQ(flag, img[c.foff]) << c.what;
            EXPECT_EQ(0, memcmp(&img[c.koff], zero, 16)) << c.what;
            if (c.noff) {
                EXPECT_EQ(0, memcmp(&img[c.noff], name, 32)) << c.what;
            }
            // With flag 1 the image claims a wrapped key while its key bytes are zero. The decoder
            // must hand back zeros and not try to unwrap them.
            ASSERT_EQ(0, c.dec(img.data(), k, n, &f)) << c.what;
            EXPECT_EQ(0, memcmp(k, zero, 16)) << c.what;
        }
    }
}

TEST(tle_repo_image, DecodersEndTextAndDropRunTimeBytes) {
    std::vector<uint8_t> img(1024, 0x41);  // 'A' everywhere: no terminator anywhere
    VIRTUAL_TAPE t{};
    img[254] = 0;  // flag clear: the key is taken as it stands
    TLEDecodeVirtualTape(img.data(), &t);
    // The decoder has to place the terminator itself: 12 characters are kept and the text ends
    // there, although the image runs on with 'A'.
    EXPECT_EQ(12u, strlen(t.sBarCode));
    EXPECT_EQ(-1, t.handle);
    EXPECT_EQ(nullptr, t.hPhysDrive);
    EXPECT_EQ(nullptr, t.List.next);

    VIRTUAL_TAPE_DRIVE d{};
    TLEDecodeVirtualDrive(img.data(), &d, nullptr);
    EXPECT_EQ(32u, strlen(d.sName));
    EXPECT_EQ(-1, d.hAttach);
    EXPECT_EQ(nullptr, d.pVirtualTape);
    EXPECT_EQ(0u, d.ullTapeHeadLoc);
    EXPECT_EQ(0, d.bCoalesceActive);

    _LCB l{};
    // Puts the 'A' back that the tape decode needed cleared, so the library record is again
    // without a zero byte.
    img[254] = 0x41;
    TLEDecodeLCB(img.data(), &l);
    EXPECT_EQ(-1, l.hAttach);
    EXPECT_EQ(0u, strlen(l.sSerialNumber));  // read again from the device
    EXPECT_EQ(32u, strlen(l.sIPAddr));

    // A run-time field of the record is written as zero, whatever memory holds.
    VIRTUAL_TAPE_DRIVE w{};
    w.hAttach = 77;
    w.ullTapeHeadLoc = 123456;
    w.TapeVID = 5;
    // Left uninitialised on purpose of the check: a zero read back at 80 or 140 must have been
    // written by the encoder. TapeVID at 172 is a stored field and keeps its 5.
    uint8_t out[512];
    TLEEncodeVirtualDrive(&w, nullptr, out);
    EXPECT_EQ(0u, load_le32(out + 80));
    EXPECT_EQ(0u, load_le64(out + 140));
    EXPECT_EQ(5u, load_le32(out + 172));
}

}  // namespace
