/*
 * Converts a virtual tape's file-mark and block-list records between their in-memory structs and
 * fixed-size byte images. Encoder and decoder of a pair use the same offsets, so a layout change
 * has to be made on both sides or stored tapes no longer read back. No I/O is done and no buffer
 * size is checked: the caller supplies buffers of the full image size.
 */
#include "tle_tape_image.h"

#include <cstring>

#include "bv_byteorder.h"

// Ten characters and six zeros fill all 16 bytes, so the signature can be copied whole, with no
// string terminator involved.
const char kTLEFMSig[16] = {'~', '~', 'T', 'L', 'E', '-', 'F', 'M', '~', '~', 0, 0, 0, 0, 0, 0};

void TLEEncodeFMTable(const uint64_t *t, uint8_t *out) {
    for (uint32_t i = 0; i < TLE_FMT_WORDS; ++i) store_le64(out + 8 * size_t(i), t[i]);
}

void TLEDecodeFMTable(const uint8_t *in, uint64_t *t) {
    for (uint32_t i = 0; i < TLE_FMT_WORDS; ++i) t[i] = load_le64(in + 8 * size_t(i));
}

void TLEEncodeFMHeader(const FILE_MARK *f, uint8_t *rec) {
    memcpy(rec, f->cSignature, 16);
    store_le64(rec + 16, f->ullNext);
    store_le64(rec + 24, f->ullPrev);
    store_le32(rec + 32, f->uiNumFMs);
    store_le32(rec + 36, f->ulNum);
    memcpy(rec + 40, f->reserved, 16);
}

void TLEDecodeFMHeader(const uint8_t *rec, FILE_MARK *f) {
    memcpy(f->cSignature, rec, 16);
    f->ullNext = load_le64(rec + 16);
    f->ullPrev = load_le64(rec + 24);
    f->uiNumFMs = load_le32(rec + 32);
    f->ulNum = load_le32(rec + 36);
    memcpy(f->reserved, rec + 40, 16);
}

// The last position, i = 8184, lies at 56 + 8 * 8184 = 65528 and ends exactly at the record's
// 65536 bytes.
uint64_t TLEFMRecordPos(const uint8_t *rec, uint32_t i) {
    return load_le64(rec + TLE_FM_HDR_BYTES + 8 * size_t(i));
}

void TLEFMRecordSetPos(uint8_t *rec, uint32_t i, uint64_t pos) {
    store_le64(rec + TLE_FM_HDR_BYTES + 8 * size_t(i), pos);
}

void TLEBuildFileMarkRecord(uint8_t *rec, uint64_t ullPrev) {
    memset(rec, 0, TLE_FM_RECORD_BYTES);
    FILE_MARK f{};
    memcpy(f.cSignature, kTLEFMSig, 16);
    f.ullNext = TLE_NONE64;
    f.ullPrev = ullPrev;
    TLEEncodeFMHeader(&f, rec);
}

void TLEEncodeBlockListTable(const BLOCK_LIST_TABLE *t, uint8_t *out) {
    // The entries take 2340 * 28 = 65520 bytes; clearing first leaves the last 16 bytes zero
    // instead of stale.
    memset(out, 0, TLE_TAPE_BLT_BYTES);
    for (uint32_t i = 0; i < TLE_BLT_MAX; ++i) {
        uint8_t *p = out + 28 * size_t(i);
        store_le32(p, t[i].ulStartBlock);
        store_le32(p + 4, t[i].ulNoBlocks);
        store_le64(p + 8, t[i].ullStartOffset);
        store_le64(p + 16, t[i].ullEndOffset);
        store_le32(p + 24, t[i].ulDiskBlockLoc);
    }
}

void TLEDecodeBlockListTable(const uint8_t *in, BLOCK_LIST_TABLE *t) {
    for (uint32_t i = 0; i < TLE_BLT_MAX; ++i) {
        const uint8_t *p = in + 28 * size_t(i);
        t[i].ulStartBlock = load_le32(p);
        t[i].ulNoBlocks = load_le32(p + 4);
        t[i].ullStartOffset = load_le64(p + 8);
        t[i].ullEndOffset = load_le64(p + 16);
        t[i].ulDiskBlockLoc = load_le32(p + 24);
    }
}

void TLEEncodeBlockList(const BLOCK_LIST *l, uint8_t *out) {
    memset(out, 0, TLE_TAPE_LIST_BYTES);
    store_le32(out, l->ulNoEntries);
    for (uint32_t i = 0; i < TLE_BL_MAX_ENTRIES; ++i) {
        uint8_t *p = out + 4 + 16 * size_t(i);
        store_le32(p, l->Entries[i].ulBlockSizeB);
        store_le32(p + 4, l->Entries[i].ulStartBlock);
        store_le32(p + 8, l->Entries[i].ulNoBlocks);
        store_le32(p + 12, l->Entries[i].ulCompressedSizeB);
    }
}

void TLEDecodeBlockList(const uint8_t *in, BLOCK_LIST *l) {
    l->ulNoEntries = load_le32(in);
    // Every slot is decoded whatever ulNoEntries says, so nothing from the list's previous
    // contents survives.
    for (uint32_t i = 0; i < TLE_BL_MAX_ENTRIES; ++i) {
        const uint8_t *p = in + 4 + 16 * size_t(i);
        l->Entries[i].ulBlockSizeB = load_le32(p);
        l->Entries[i].ulStartBlock = load_le32(p + 4);
        l->Entries[i].ulNoBlocks = load_le32(p + 8);
        l->Entries[i].ulCompressedSizeB = load_le32(p + 12);
    }
}
