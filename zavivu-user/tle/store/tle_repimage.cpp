// Stored images of the emulation's records, field by field at the documented offsets.
#include "tle_repimage.h"

#include <cstring>

#include "bv_byteorder.h"
#include "tle_keywrap.h"
#include "tle_log.h"
#include "tle_status.h"

// Exactly 13 characters with no terminator, so it has to be compared by length and never as a C
// string. The decoders below copy a stored signature into the record without comparing it; telling
// a foreign image from a real one is up to their caller.
const uint8_t kTLERepSig[TLE_REP_SIG_LEN] = {'~', '~', '~', 'T', 'L', 'E', '-', 'R', 'E', 'P', '~', '~', '~'};
// The 14 visible characters are padded with two zero bytes to fill the 16-byte field, so a
// comparison over TLE_TAPE_SIG_LEN covers the padding too.
const uint8_t kTLETapeSig[TLE_TAPE_SIG_LEN] = {'~', '~', '~', 'T', 'L', 'E', '-', 'T',
                                               'A', 'P', 'E', '~', '~', '~', 0,   0};
// Thirteen characters and three zero bytes, which matches the 16 bytes that the object-store codec
// copies at offset 12.
const uint8_t kTLEObjSig[16] = {'~', '~', '~', 'T', 'L', 'E', '-', 'O', 'B', 'J', '~', '~', '~', 0, 0, 0};

// Reads exactly TLE_KEY_LEN bytes, so the caller must pass a full key buffer. wrap_keys and
// unwrap_keys both use this test to decide whether there is any key to transform, and they must
// agree on it for an image to come back as it went out.
bool TLEKeyIsZero(const uint8_t *key) {
    for (int i = 0; i < TLE_KEY_LEN; ++i)
        if (key[i]) return false;
    return true;
}

namespace {

// Writer and reader over one image.
struct W {
    // Borrowed, and never checked for size: the caller of an encoder must supply a buffer as large
    // as the image that the encoder clears.
    uint8_t *b;
    void u8(size_t off, uint8_t v) const { b[off] = v; }
    // Numbers are stored little-endian whatever the host's byte order. Offsets are often not
    // aligned for their width, such as the 16-bit field at 37 or the 64-bit field at 52, so these
    // helpers must not be replaced by writing through a cast pointer.
    void u16(size_t off, uint16_t v) const { store_le16(b + off, v); }
    void u32(size_t off, uint32_t v) const { store_le32(b + off, v); }
    // The cast keeps the bit pattern, so -1 is stored as four 0xFF bytes and R::i32 turns it back
    // into -1.
    void i32(size_t off, int32_t v) const { store_le32(b + off, uint32_t(v)); }
    void u64(size_t off, uint64_t v) const { store_le64(b + off, v); }
    void raw(size_t off, const void *p, size_t n) const { memcpy(b + off, p, n); }
    // Up to the terminator; the rest of the field stays zero.
    void text(size_t off, const char *s, size_t n) const { memcpy(b + off, s, strnlen(s, n)); }
};

// The mirror of W over a read-only image. A field survives a round trip only if both sides use the
// same offset and width, so a change to an encoder line needs the same change in its decoder.
struct R {
    const uint8_t *b;
    uint8_t u8(size_t off) const { return b[off]; }
    uint16_t u16(size_t off) const { return load_le16(b + off); }
    uint32_t u32(size_t off) const { return load_le32(b + off); }
    int32_t i32(size_t off) const { return int32_t(load_le32(b + off)); }
    uint64_t u64(size_t off) const { return load_le64(b + off); }
    void raw(size_t off, void *p, size_t n) const { memcpy(p, b + off, n); }
    // Copies the whole field and then forces its last byte to zero, so the record always gets a
    // terminated string. A 13-byte field therefore yields at most 12 characters, even if all 13
    // stored bytes are in use.
    void text(size_t off, char *s, size_t n) const {
        memcpy(s, b + off, n);
        s[n - 1] = '\0';
    }
};

// Key material into an image: stored as it stands; wrapped with the flag set when the key is not zero.
int wrap_keys(const W &w, size_t koff, size_t noff, size_t foff, const uint8_t *key, const uint8_t *name,
              uint8_t flag, int *pPart) {
    // The material is copied first and then encrypted inside the image, so the record in memory
    // keeps its clear key. For a null name, noff is not used at all.
    w.raw(koff, key, TLE_KEY_LEN);
    if (name) w.raw(noff, name, TLE_KEY_NAME_LEN);
    w.u8(foff, flag);
    // With a zero key nothing is encrypted: the name goes out in clear and the flag stays as the
    // record had it.
    if (TLEKeyIsZero(key)) return 0;
    // From here the flag is 1 even if the record said 0, because unwrap_keys decrypts only when it
    // finds the flag set. A record with a key and flag 0 thus comes back from its image with flag
    // 1.
    w.u8(foff, 1);
    // A failure returns at once with the flag already 1 and the wrapping unfinished, so an image
    // whose encoder returned non-zero must not be stored. pPart tells which half failed; it is
    // left untouched on success, so the return code has to be looked at first.
    if (int rc = encrypt_direct_buf(w.b + koff, TLE_KEY_LEN)) {
        if (pPart) *pPart = TLE_KEYPART_KEY;
        return rc;
    }
    // The name is wrapped whenever there is a key, even if the name itself is empty.
    if (name) {
        if (int rc = encrypt_direct_buf(w.b + noff, TLE_KEY_NAME_LEN)) {
            if (pPart) *pPart = TLE_KEYPART_NAME;
            return rc;
        }
    }
    return 0;
}

// And back: unwrapped into the record when the stored flag is set and the stored key is not zero.
int unwrap_keys(const R &r, size_t koff, size_t noff, size_t foff, uint8_t *key, uint8_t *name, uint8_t *flag,
                int *pPart) {
    // The stored bytes go into the record and are decrypted there, which leaves the image as it
    // was. After a failure the record's key fields hold no usable value, though the flag has been
    // set from the image.
    r.raw(koff, key, TLE_KEY_LEN);
    if (name) r.raw(noff, name, TLE_KEY_NAME_LEN);
    *flag = r.u8(foff);
    // The zero test looks at the stored bytes, before any decryption. A clear flag means that the
    // bytes were stored unwrapped, so they are taken as they stand; decrypting them would garble
    // the key.
    if (!*flag || TLEKeyIsZero(key)) return 0;
    if (int rc = decrypt_direct_buf(key, TLE_KEY_LEN)) {
        if (pPart) *pPart = TLE_KEYPART_KEY;
        return rc;
    }
    if (name) {
        if (int rc = decrypt_direct_buf(name, TLE_KEY_NAME_LEN)) {
            if (pPart) *pPart = TLE_KEYPART_NAME;
            return rc;
        }
    }
    return 0;
}

// An entry takes 32 bytes: two 32-bit words, the 16-byte GUID at 8, then two more words at 24 and
// 28. Entry i of a table thus starts 32 * i bytes after the table's start.
void put_devloc(const W &w, size_t off, const REP_DEV_LOC &e) {
    w.u32(off, e.uiDevType);
    w.u32(off + 4, e.VID);
    w.raw(off + 8, e.GUID, 16);
    w.u32(off + 24, e.ulFirstBlock);
    w.u32(off + 28, e.ulNoBlocks);
}

// Reads the same 32 bytes as put_devloc writes. The block range is not judged here;
// TLECheckRepLayout does that once the whole table is in place.
void get_devloc(const R &r, size_t off, REP_DEV_LOC *e) {
    e->uiDevType = r.u32(off);
    e->VID = r.u32(off + 4);
    r.raw(off + 8, e->GUID, 16);
    e->ulFirstBlock = r.u32(off + 24);
    e->ulNoBlocks = r.u32(off + 28);
}

// Positions of the device area as the counts give them, in 64 bits.
constexpr uint64_t kDevBitmapBlocks = 64;
// In blocks of 512 bytes this is 128 MiB. It is a fixed size, so the device area's end moves with
// the header and job counts that come before it.
constexpr uint64_t kDevRecordBlocks = 262144;
// The byte offset 0x9620000 becomes block 307456. The device area may reach up to this block but
// not into it.
constexpr uint64_t kSaveHdrBlock = 0x9620000 / 512;

}  // namespace

// ---- Repository control block ----------------------------------------------------------------------

void TLEEncodeRepControlBlock(REP_CONTROL_BLOCK *p) {
    // The image lives in the record itself, so encoding changes p and must not run while another
    // thread encodes or writes out the same repository.
    W w{p->ucImage};
    // Only the fixed part is cleared. Clearing the whole image would lose stored bytes outside the
    // fields and the table, which the record keeps in order to write them back. Bytes 0 to 3 stay
    // zero, as the list link is never stored.
    memset(p->ucImage, 0, 208);
    w.u32(4, p->RepVID);
    w.i32(8, p->iClientID);
    w.raw(12, p->ucSig, TLE_REP_SIG_LEN);
    w.u8(25, p->ucCompressionMode);
    w.u8(26, p->ucVersion);
    w.u8(27, p->bDisableCompression);
    w.raw(28, p->ucMACAddress, 6);
    w.u8(34, p->ucCoalesceMode);
    w.u8(35, p->ucHighThresholdNoStreams);
    w.u8(36, p->ucLowThresholdNoStreams);
    // The one-byte fields before it put this 16-bit value at an odd offset: 37 and 38 here, 39 and
    // 40 for the next one, then three reserved bytes up to 44.
    w.u16(37, p->usHighThresholdMBPerSec);
    w.u16(39, p->usLowThresholdMBPerSec);
    w.raw(41, p->ucReserved, 3);
    w.u32(44, p->ulRepHdrBlocks);
    w.u32(48, p->ulVVaultFirstBlock);
    w.u32(52, p->ulReserved_UnusedBlocks);
    w.u32(56, p->ulJobQFirstBlock);
    w.u32(60, p->ulJobQBlocks);
    w.u32(64, p->ulCurJobID);
    w.u32(68, p->ulNoLibs);
    w.u32(72, p->ulTotalDevices);
    // The whole table is written, not just the first ulTotalDevices entries, so unused entries go
    // out as they stand in memory. At 32 bytes each, 2041 entries fill 65,312 bytes of the
    // 65,536-byte image.
    for (int i = 0; i < TLE_REP_DEVLOC_ENTRIES; ++i)
        put_devloc(w, TLE_IMG_DEVLOC_V4 + 32 * size_t(i), p->DevLoc[i]);
}

// Checks the counts and block ranges of a decoded control block before anything relies on them.
// The tests build on each other: the device count bounds the loop at the end, and the area limits
// must be known before single entries can be compared with them. The first failure is logged and
// ends the check.
uint32_t TLECheckRepLayout(const REP_CONTROL_BLOCK *p) {
    // Must come first, because the loop below indexes DevLoc up to this count. 2041 passes and
    // 2042 is refused.
    if (p->ulTotalDevices > uint32_t(TLE_REP_DEVLOC_ENTRIES)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Repository %d: %u devices, the table holds %d",
                    int(p->RepVID), p->ulTotalDevices, TLE_REP_DEVLOC_ENTRIES);
        return TLE_ST_INVALID;
    }
    // 128 blocks of 512 bytes are 64 KB, which is just the size of the stored control block; a
    // smaller header could not hold it.
    if (p->ulRepHdrBlocks < 128 || p->ulJobQBlocks < 128) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Repository %d: header %u or job area %u blocks below 128",
                    int(p->RepVID), p->ulRepHdrBlocks, p->ulJobQBlocks);
        return TLE_ST_INVALID;
    }
    // The first operand is widened so that the whole sum is done in 64 bits. In 32 bits, large
    // stored counts could wrap round to a small start and pass the test below.
    uint64_t first =
        uint64_t(p->ulRepHdrBlocks) + p->ulReserved_UnusedBlocks + p->ulJobQBlocks + kDevBitmapBlocks;
    uint64_t end = first + kDevRecordBlocks;
    // An area that ends exactly at the limit is accepted. With the smallest header and job area,
    // first is 128 + 0 + 128 + 64 = 320 and end is 262464, well below 307456. The largest first
    // that still passes is 45312.
    if (end > kSaveHdrBlock) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Repository %d: device area ends at block %llu, past %llu",
                    int(p->RepVID), (unsigned long long)end, (unsigned long long)kSaveHdrBlock);
        return TLE_ST_INVALID;
    }
    // Only entries in use are checked; whatever the rest of the table holds does not make a
    // repository invalid.
    for (uint32_t i = 0; i < p->ulTotalDevices; ++i) {
        const REP_DEV_LOC &e = p->DevLoc[i];
        // The entry must lie within first up to, but not including, end. The cast matters: block
        // 0xFFFFFFF0 with 32 blocks would wrap to 16 in 32 bits and look small, but in 64 bits it
        // gives 4294967312 and is refused.
        if (e.ulFirstBlock < first || uint64_t(e.ulFirstBlock) + e.ulNoBlocks > end) {
            TLEDebugMsg(
                __FILE__, __LINE__,
                "TLE_ERROR: Repository %d: entry %u (VID %d) at block %u, %u blocks, outside the device area",
                int(p->RepVID), i, int(e.VID), e.ulFirstBlock, e.ulNoBlocks);
            return TLE_ST_INVALID;
        }
    }
    return TLE_ST_OK;
}

// Decodes into a scratch record, checks it, and copies the result into p only if the layout holds,
// so a refused image leaves p exactly as it was. img must provide TLE_REP_CB_BYTES bytes and must
// not be p's own ucImage, since it is copied there with memcpy. The caller names the table's
// offset, which lets it read a table that is not at the place TLEEncodeRepControlBlock writes to.
uint32_t TLEDecodeRepControlBlock(const uint8_t *img, REP_CONTROL_BLOCK *p, uint32_t uiDevLocOffset) {
    R r{img};
    // On the heap because the table and the image alone come to about 128 KB, a heavy load for a
    // thread's stack. No return may be added between here and the delete below.
    REP_CONTROL_BLOCK *d = new REP_CONTROL_BLOCK();  // checked before anything is taken
    d->RepVID = r.u32(4);
    d->iClientID = r.i32(8);
    r.raw(12, d->ucSig, TLE_REP_SIG_LEN);
    d->ucCompressionMode = r.u8(25);
    d->ucVersion = r.u8(26);
    d->bDisableCompression = r.u8(27);
    r.raw(28, d->ucMACAddress, 6);
    d->ucCoalesceMode = r.u8(34);
    d->ucHighThresholdNoStreams = r.u8(35);
    d->ucLowThresholdNoStreams = r.u8(36);
    d->usHighThresholdMBPerSec = r.u16(37);
    d->usLowThresholdMBPerSec = r.u16(39);
    r.raw(41, d->ucReserved, 3);
    d->ulRepHdrBlocks = r.u32(44);
    d->ulVVaultFirstBlock = r.u32(48);
    d->ulReserved_UnusedBlocks = r.u32(52);
    d->ulJobQFirstBlock = r.u32(56);
    d->ulJobQBlocks = r.u32(60);
    d->ulCurJobID = r.u32(64);
    d->ulNoLibs = r.u32(68);
    d->ulTotalDevices = r.u32(72);
    // All entries are read before the count has been checked, which is fine because the loop runs
    // over the array's own size and not over the stored count.
    for (int i = 0; i < TLE_REP_DEVLOC_ENTRIES; ++i)
        get_devloc(r, uiDevLocOffset + 32 * size_t(i), &d->DevLoc[i]);
    uint32_t st = TLECheckRepLayout(d);
    if (st == TLE_ST_OK) {
        // Copied field by field because assigning the whole record would also overwrite p's list
        // link, attachment, device lists, mutex and wait queue, which may be in use. A new stored
        // field therefore needs a line here as well as in the decoding above.
        p->RepVID = d->RepVID;
        p->iClientID = d->iClientID;
        memcpy(p->ucSig, d->ucSig, TLE_REP_SIG_LEN);
        p->ucCompressionMode = d->ucCompressionMode;
        p->ucVersion = d->ucVersion;
        p->bDisableCompression = d->bDisableCompression;
        memcpy(p->ucMACAddress, d->ucMACAddress, 6);
        p->ucCoalesceMode = d->ucCoalesceMode;
        p->ucHighThresholdNoStreams = d->ucHighThresholdNoStreams;
        p->ucLowThresholdNoStreams = d->ucLowThresholdNoStreams;
        p->usHighThresholdMBPerSec = d->usHighThresholdMBPerSec;
        p->usLowThresholdMBPerSec = d->usLowThresholdMBPerSec;
        memcpy(p->ucReserved, d->ucReserved, 3);
        p->ulRepHdrBlocks = d->ulRepHdrBlocks;
        p->ulVVaultFirstBlock = d->ulVVaultFirstBlock;
        p->ulReserved_UnusedBlocks = d->ulReserved_UnusedBlocks;
        p->ulJobQFirstBlock = d->ulJobQFirstBlock;
        p->ulJobQBlocks = d->ulJobQBlocks;
        p->ulCurJobID = d->ulCurJobID;
        p->ulNoLibs = d->ulNoLibs;
        p->ulTotalDevices = d->ulTotalDevices;
        memcpy(p->DevLoc, d->DevLoc, sizeof p->DevLoc);
        // Keeps the raw bytes as the base for the next TLEEncodeRepControlBlock, which replaces
        // only the parts it knows.
        memcpy(p->ucImage, img, TLE_REP_CB_BYTES);
    }
    delete d;
    return st;
}

// ---- Tapes ------------------------------------------------------------------------------------------

int TLEEncodeVirtualTape(const VIRTUAL_TAPE *t, uint8_t *out, int *pPart) {
    W w{out};
    // Needed before any field is written: W::text copies no terminator and no padding, so a
    // shorter name would otherwise be followed by whatever the buffer held. The gaps between
    // fields become zero too. out must have room for TLE_IMG_TAPE bytes.
    memset(out, 0, TLE_IMG_TAPE);
    w.raw(4, t->ucSig, TLE_TAPE_SIG_LEN);
    w.u32(20, t->VID);
    w.u32(24, t->ulCreateTime);
    w.text(28, t->sBarCode, TLE_BARCODE_LEN);
    w.u32(44, t->ulVolStartOffset512B);
    w.u8(48, t->bTapeOnDemand);
    w.u64(52, t->ullMaxCapacityB);
    w.u64(60, t->ullAllocatedSizeB);
    w.u64(68, t->ullInitAllocB);
    w.u32(76, t->ulIncrementsMB);
    w.u8(80, t->ucMediaType);
    w.u8(81, t->ucDensityCode);
    w.u8(82, t->bFixedSizeBlock);
    w.u8(83, t->bTapeHasVarBlocks);
    w.u32(84, t->ulBlockSizeB);
    w.u8(88, t->bCompressionEnabled);
    w.u8(89, t->bWriteProtected);
    w.u64(92, t->ullEndOfData);
    w.u64(100, t->ullEarlyWarningLocB);
    w.i32(108, t->iMediaLocation);
    w.u32(112, t->ulNoBlockListTableEntries);
    w.u32(116, t->ulNoOfFileMarks);
    w.u64(120, t->ullFirstFileMarkLoc);
    // Bytes 128 to 131 are skipped and stay zero; hPhysDrive sits at this point in the record and
    // is not stored.
    w.u32(132, t->uiAutoArchPolicy);
    w.u32(136, t->AutoArchPLibVID);
    w.u8(140, t->bReplicationActive);
    w.u32(144, t->ParentLibVID);
    w.u64(148, t->ullActualDataOnTapeB);
    w.u8(156, t->ucVersion);
    w.u8(157, t->bTapeFull);
    w.u32(160, t->uiDeleteDelayInDays);
    w.u32(164, t->ulLastAccessTime);
    w.u32(168, t->ulTapeMigrationTime);
    w.u32(172, t->uiTapeCachingStatus);
    w.u8(176, t->bStubTape);
    w.u8(177, t->bWormMedia);
    w.u32(180, t->ulFMTableLocB);
    w.u32(184, t->ulFMTableSizeB);
    w.u32(188, t->ulBlockListTableSizeB);
    w.u32(192, t->ulBlockListTableLocB);
    w.u32(196, t->ulBlockListStartLocB);
    w.u32(200, t->ulTapeHdrSize512B);
    w.u8(204, t->bTapeCachingActive);
    w.u8(205, t->bTapeCaching);
    // The jump from 205 to 256 is the key block that wrap_keys fills at the end: the key at 206 to
    // 221, the name at 222 to 253 and the flag at 254.
    w.u32(256, t->uiFMTableVersion);
    w.u8(260, t->ucCompressionMode);
    w.u8(261, t->bTapeUpdated);
    w.u32(264, t->uiPrevFMTableVersion);
    w.u8(268, t->bTapeShredding);
    w.u8(269, t->bDirectAccess);
    w.u32(272, t->ulLastMigratedBlock);
    w.u32(276, t->ulOverwrittenBlock);
    w.u32(280, t->ulLastMigrateFileMarks);
    // Comes last, so a non-zero result means that all other fields are in place and only the key
    // block is incomplete.
    return wrap_keys(w, 206, 222, 254, t->ucKeyBuf, t->ucKeyName, t->bIsKeyEncrypted, pPart);
}

int TLEDecodeVirtualTape(const uint8_t *in, VIRTUAL_TAPE *t, int *pPart) {
    R r{in};
    // The record comes back unlinked. Decoding into a record that is still on a list would cut off
    // everything behind it, so the caller links it afterwards.
    t->List.next = nullptr;
    r.raw(4, t->ucSig, TLE_TAPE_SIG_LEN);
    t->VID = r.u32(20);
    t->ulCreateTime = r.u32(24);
    r.text(28, t->sBarCode, TLE_BARCODE_LEN);
    t->ulVolStartOffset512B = r.u32(44);
    t->bTapeOnDemand = r.u8(48);
    t->ullMaxCapacityB = r.u64(52);
    t->ullAllocatedSizeB = r.u64(60);
    t->ullInitAllocB = r.u64(68);
    t->ulIncrementsMB = r.u32(76);
    t->ucMediaType = r.u8(80);
    t->ucDensityCode = r.u8(81);
    t->bFixedSizeBlock = r.u8(82);
    t->bTapeHasVarBlocks = r.u8(83);
    t->ulBlockSizeB = r.u32(84);
    t->bCompressionEnabled = r.u8(88);
    t->bWriteProtected = r.u8(89);
    t->ullEndOfData = r.u64(92);
    t->ullEarlyWarningLocB = r.u64(100);
    t->iMediaLocation = r.i32(108);
    t->ulNoBlockListTableEntries = r.u32(112);
    t->ulNoOfFileMarks = r.u32(116);
    t->ullFirstFileMarkLoc = r.u64(120);
    // A pointer has no meaning in a stored image, so the caller must find the physical drive again
    // for a tape that needs one.
    t->hPhysDrive = nullptr;
    t->uiAutoArchPolicy = r.u32(132);
    t->AutoArchPLibVID = r.u32(136);
    t->bReplicationActive = r.u8(140);
    t->ParentLibVID = r.u32(144);
    t->ullActualDataOnTapeB = r.u64(148);
    t->ucVersion = r.u8(156);
    t->bTapeFull = r.u8(157);
    t->uiDeleteDelayInDays = r.u32(160);
    t->ulLastAccessTime = r.u32(164);
    t->ulTapeMigrationTime = r.u32(168);
    t->uiTapeCachingStatus = r.u32(172);
    t->bStubTape = r.u8(176);
    t->bWormMedia = r.u8(177);
    t->ulFMTableLocB = r.u32(180);
    t->ulFMTableSizeB = r.u32(184);
    t->ulBlockListTableSizeB = r.u32(188);
    t->ulBlockListTableLocB = r.u32(192);
    t->ulBlockListStartLocB = r.u32(196);
    t->ulTapeHdrSize512B = r.u32(200);
    t->bTapeCachingActive = r.u8(204);
    t->bTapeCaching = r.u8(205);
    t->uiFMTableVersion = r.u32(256);
    t->ucCompressionMode = r.u8(260);
    t->bTapeUpdated = r.u8(261);
    t->uiPrevFMTableVersion = r.u32(264);
    t->bTapeShredding = r.u8(268);
    t->bDirectAccess = r.u8(269);
    t->ulLastMigratedBlock = r.u32(272);
    t->ulOverwrittenBlock = r.u32(276);
    t->ulLastMigrateFileMarks = r.u32(280);
    // attach_lock is zero-valid from the record's allocation; another thread may hold it.
    t->handle = -1;
    // All plain fields are set by now. On a non-zero return they can still be read, for instance
    // to report the VID, but the key must not be used.
    return unwrap_keys(r, 206, 222, 254, t->ucKeyBuf, t->ucKeyName, &t->bIsKeyEncrypted, pPart);
}

// ---- Libraries and slots ----------------------------------------------------------------------------

int TLEEncodeVirtualLibrary(const VIRTUAL_LIBRARY *l, uint8_t *out, int *pPart) {
    W w{out};
    // Clears the gaps for the run-time members as well, so no pointer or lock state from memory
    // gets into the image.
    memset(out, 0, TLE_IMG_LIB_REC);
    w.i32(4, l->iLibType);
    w.text(8, l->sVendorID, TLE_VENDOR_LEN);
    w.text(17, l->sProductID, TLE_PRODUCT_LEN);
    w.text(34, l->sProductRevision, TLE_REVISION_LEN);
    w.text(43, l->sName, TLE_NAME_LEN);
    w.u32(76, l->VID);
    w.text(80, l->sSerialNumber, TLE_SERIAL_LEN);
    w.i32(96, l->iLibraryStatus);
    w.i32(100, l->iLibEleAddress);
    w.i32(104, l->iFirstSlotEleAddr);
    w.i32(108, l->iNoSlots);
    w.i32(112, l->iFirstIEEleAddr);
    w.i32(116, l->iNoIESlots);
    w.i32(120, l->iFirstDriveEleAddr);
    w.i32(124, l->iDrivesInLib);
    w.i32(128, l->iNoTapes);
    // The 24 bytes from 132 to 155 are left zero. They stand where the record has its six run-time
    // pointers, which the decoder sets to null.
    w.text(156, l->BarcodeRange.sStartBarCode, TLE_BARCODE_LEN);
    w.text(169, l->BarcodeRange.sEndBarCode, TLE_BARCODE_LEN);
    w.u8(182, l->bExportToPhysReqd);
    w.u8(183, l->ucMediaType);
    w.u8(184, l->bTapeOnDemand);
    w.u64(188, l->ullMaxCapacityB);
    w.u64(196, l->ullInitAllocB);
    w.u32(204, l->ulIncrementsMB);
    w.u32(208, l->uiNextBC);
    w.u32(212, l->uiAutoArchPolicy);
    w.u32(216, l->AutoArchPLibVID);
    // Bytes 220 to 247 are passed over: the command lock, its owner and the two pending
    // unit-attention flags exist in memory only.
    w.u32(248, l->uiDeleteDelayInDays);
    w.u32(252, l->uiTriggerOrAnd);
    w.u32(256, l->uiTriggerOption);
    w.u32(260, l->uiReclamationOption);
    w.u32(264, l->uiAgeBasedInDays);
    w.u32(268, l->uiMinDiskSpaceReqInPercent);
    w.u32(272, l->ulPolicyRunTime);
    // Seven 32-bit values from 276 to 303, directly in front of the key at 304.
    for (int i = 0; i < 7; ++i) w.u32(276 + 4 * size_t(i), l->uiDayOfWeek[i]);
    w.u32(320, l->ulTotalCapacityInMB);
    w.u32(324, l->ulAvalableCapacityInMB);
    w.u32(364, l->uiHARLANK310LoaderMode);
    w.u32(440, l->uiRepVersion);
    // The key block is split here: the key is at 304 to 319, two capacity fields follow, and the
    // name is at 328 to 359 with the flag at 360. Hence wrap_keys takes three separate offsets.
    return wrap_keys(w, 304, 328, 360, l->ucKeyBuf, l->ucKeyName, l->bIsKeyEncrypted, pPart);
}

int TLEDecodeVirtualLibrary(const uint8_t *in, VIRTUAL_LIBRARY *l, int *pPart) {
    R r{in};
    l->List.next = nullptr;
    l->iLibType = r.i32(4);
    r.text(8, l->sVendorID, TLE_VENDOR_LEN);
    r.text(17, l->sProductID, TLE_PRODUCT_LEN);
    r.text(34, l->sProductRevision, TLE_REVISION_LEN);
    r.text(43, l->sName, TLE_NAME_LEN);
    l->VID = r.u32(76);
    r.text(80, l->sSerialNumber, TLE_SERIAL_LEN);
    l->iLibraryStatus = r.i32(96);
    l->iLibEleAddress = r.i32(100);
    l->iFirstSlotEleAddr = r.i32(104);
    l->iNoSlots = r.i32(108);
    l->iFirstIEEleAddr = r.i32(112);
    l->iNoIESlots = r.i32(116);
    l->iFirstDriveEleAddr = r.i32(120);
    l->iDrivesInLib = r.i32(124);
    l->iNoTapes = r.i32(128);
    // The pointers are overwritten and not freed, so the record must not own slots, tapes or
    // queues when it is decoded. The counts above, such as iNoSlots, are already set while the
    // tables are still null; the caller has to allocate the tables before it uses the counts.
    l->pSlots = nullptr;
    l->pTapes = nullptr;
    l->pDrives = nullptr;
    l->pIESlots = nullptr;
    l->pSCSICmdHandler = nullptr;
    l->pCmdQ = nullptr;
    r.text(156, l->BarcodeRange.sStartBarCode, TLE_BARCODE_LEN);
    r.text(169, l->BarcodeRange.sEndBarCode, TLE_BARCODE_LEN);
    l->bExportToPhysReqd = r.u8(182);
    l->ucMediaType = r.u8(183);
    l->bTapeOnDemand = r.u8(184);
    l->ullMaxCapacityB = r.u64(188);
    l->ullInitAllocB = r.u64(196);
    l->ulIncrementsMB = r.u32(204);
    l->uiNextBC = r.u32(208);
    l->uiAutoArchPolicy = r.u32(212);
    l->AutoArchPLibVID = r.u32(216);
    // Pending unit attentions are not carried over. The command lock, its owner and the start
    // signal are not touched at all, so they rely on the record having been allocated zero-filled.
    l->bDoorOpened = 0;
    l->bIEAccessed = 0;
    l->uiDeleteDelayInDays = r.u32(248);
    l->uiTriggerOrAnd = r.u32(252);
    l->uiTriggerOption = r.u32(256);
    l->uiReclamationOption = r.u32(260);
    l->uiAgeBasedInDays = r.u32(264);
    l->uiMinDiskSpaceReqInPercent = r.u32(268);
    l->ulPolicyRunTime = r.u32(272);
    for (int i = 0; i < 7; ++i) l->uiDayOfWeek[i] = r.u32(276 + 4 * size_t(i));
    l->ulTotalCapacityInMB = r.u32(320);
    l->ulAvalableCapacityInMB = r.u32(324);
    l->uiHARLANK310LoaderMode = r.u32(364);
    l->uiRepVersion = r.u32(440);
    return unwrap_keys(r, 304, 328, 360, l->ucKeyBuf, l->ucKeyName, &l->bIsKeyEncrypted, pPart);
}

// A slot record is a short header, the GUID at 20 to 35, and a full copy of the tape's image at
// TLE_IMG_SLOT_TAPE. A null guid or tape leaves its area zero, and TLEDecodeSlotRecord takes an
// all-zero tape area to mean that there is no tape. The result is non-zero only when wrapping the
// tape's key failed.
int TLEEncodeSlotRecord(const SLOT *s, const uint8_t *guid, const VIRTUAL_TAPE *pTape, uint8_t *out,
                        int *pPart) {
    W w{out};
    memset(out, 0, TLE_IMG_SLOT_REC);
    w.i32(0, s->iSlotNumber);
    w.i32(4, s->iSlotStatus);
    w.i32(8, s->iSrcEleAddr);
    w.u32(12, s->VID);
    if (guid) w.raw(20, guid, 16);
    if (!pTape) return 0;
    // Must run before the next line, since it clears and refills the tape area. Offset 140 there
    // is bReplicationActive; it is reset in the image alone and the tape record keeps its value.
    int rc = TLEEncodeVirtualTape(pTape, out + TLE_IMG_SLOT_TAPE, pPart);
    w.u8(TLE_IMG_SLOT_TAPE + 140, 0);  // a replication does not survive in the copy
    return rc;
}

// Reads the slot header and, if there is one, the tape copy. With a null pTape it can be used to
// ask whether a tape is stored: *pHasTape is then true although nothing was decoded. The slot's
// pVirtualTape stays null in either case, so the caller connects the two records.
int TLEDecodeSlotRecord(const uint8_t *in, SLOT *s, uint8_t *guid, VIRTUAL_TAPE *pTape, bool *pHasTape,
                        int *pPart) {
    R r{in};
    s->iSlotNumber = r.i32(0);
    s->iSlotStatus = r.i32(4);
    s->iSrcEleAddr = r.i32(8);
    s->VID = r.u32(12);
    s->pVirtualTape = nullptr;
    if (guid) r.raw(20, guid, 16);
    bool has = false;
    // Stops at the first byte that is not zero. The link bytes 0 to 3 of a tape image are zero and
    // its signature starts at 4, so a signed tape is found on the fifth byte; an empty area is
    // scanned to the end.
    for (uint32_t i = 0; i < TLE_IMG_TAPE && !has; ++i) has = in[TLE_IMG_SLOT_TAPE + i] != 0;
    if (pHasTape) *pHasTape = has;
    if (!has || !pTape) return 0;
    return TLEDecodeVirtualTape(in + TLE_IMG_SLOT_TAPE, pTape, pPart);
}

// ---- Drives -----------------------------------------------------------------------------------------

void TLEEncodeVirtualDrive(const VIRTUAL_TAPE_DRIVE *d, const uint8_t *tapeGuid, uint8_t *out) {
    // Reads the drive's fields without taking a lock. Once hosts reach the drive this belongs on
    // the drive's own thread, which owns these fields; elsewhere the image could mix old and new
    // values.
    W w{out};
    memset(out, 0, TLE_IMG_DRIVE_REC);
    w.i32(4, d->iDriveType);
    w.text(8, d->sVendorID, TLE_VENDOR_LEN);
    w.text(17, d->sProductID, TLE_PRODUCT_LEN);
    w.text(34, d->sProductRevision, TLE_REVISION_LEN);
    w.text(43, d->sName, TLE_NAME_LEN);
    w.u32(76, d->VID);
    w.text(84, d->sSerialNumber, TLE_SERIAL_LEN);
    w.text(97, d->sServer, TLE_SERVER_LEN);
    w.text(114, d->sLibrarySerialNo, TLE_SERIAL_LEN);
    w.i32(128, d->iDriveStatus);
    w.u8(132, d->bCompressionEnabled);
    w.u8(133, d->bFixedSizeBlock);
    w.u8(134, d->bPreventMedRemoval);
    w.u32(136, d->ulBlockSizeB);
    // The 32 bytes from 140 to 171 are skipped: the three positions and two file-mark counters of
    // the head are not stored. Only the VID and the GUID below tell which tape was in the drive.
    w.u32(172, d->TapeVID);
    w.i32(180, d->iSrcEleAddr);
    // An unreported write error is kept in the image, while the pointers, semaphore and counters
    // between 184 and 251 are left zero.
    w.i32(252, d->iError);
    w.u32(256, d->uiNextBC);
    w.u8(264, d->bDisableCompression);
    w.u8(265, d->bMediumChanged);
    w.u8(312, d->bPowerOnReset);
    w.u64(316, d->ullBytesWritten);
    w.u64(324, d->ullBytesRead);
    w.u8(332, d->ucMediaType);
    w.u8(333, d->bStubTapeInDrive);
    w.u8(334, d->bDirectLinkTapeRewound);
    w.text(335, d->sBarCode, TLE_BARCODE_LEN);
    w.u8(348, d->ucCompressionMode);
    w.u8(349, d->bReservedKeyValid);
    w.u32(352, d->ulGenerationCount);
    w.raw(356, d->ucReservationKey, 8);
    w.u32(364, d->uiReservationType);
    w.u64(440, d->uiWWNN);
    w.u8(448, d->bOverwrittenBlockCheck);
    w.u32(452, d->uiRepVersion);
    w.u8(456, d->bFenceStatus);
    // The GUID goes behind the drive's own image but inside the same cleared record. Without one,
    // the 16 bytes stay zero.
    if (tapeGuid) w.raw(TLE_IMG_DRIVE, tapeGuid, 16);
}

void TLEDecodeVirtualDrive(const uint8_t *in, VIRTUAL_TAPE_DRIVE *d, uint8_t *tapeGuid) {
    R r{in};
    // Meant for a drive that no other thread uses yet: the link, the pointers and the coalescing
    // state are reset without taking any lock.
    d->List.next = nullptr;
    d->iDriveType = r.i32(4);
    r.text(8, d->sVendorID, TLE_VENDOR_LEN);
    r.text(17, d->sProductID, TLE_PRODUCT_LEN);
    r.text(34, d->sProductRevision, TLE_REVISION_LEN);
    r.text(43, d->sName, TLE_NAME_LEN);
    d->VID = r.u32(76);
    // Marks the drive as not attached; zero could be mistaken for an attachment.
    d->hAttach = -1;
    r.text(84, d->sSerialNumber, TLE_SERIAL_LEN);
    r.text(97, d->sServer, TLE_SERVER_LEN);
    r.text(114, d->sLibrarySerialNo, TLE_SERIAL_LEN);
    d->iDriveStatus = r.i32(128);
    d->bCompressionEnabled = r.u8(132);
    d->bFixedSizeBlock = r.u8(133);
    d->bPreventMedRemoval = r.u8(134);
    d->ulBlockSizeB = r.u32(136);
    // The head position is not in the image, so a decoded drive starts at position 0 with no file
    // marks counted.
    d->ullTapeHeadLoc = d->ullPrevFileMarkLoc = d->ullNextFileMarkLoc = 0;
    d->ulFMBeforeCurLoc = d->ulFMAfterCurLoc = 0;
    d->TapeVID = r.u32(172);
    // iDriveStatus may say that a tape is loaded while this pointer is still null. The caller has
    // to find the tape by TapeVID or the GUID before the drive is used.
    d->pVirtualTape = nullptr;
    d->iSrcEleAddr = r.i32(180);
    d->pullFMTable = nullptr;
    d->ulCurBlockList = 0;
    d->pBlockListTable = nullptr;
    d->pCurBlockList = nullptr;
    d->pSCSICmdHandler = nullptr;
    d->pCmdQ = nullptr;
    // Must be read before the next assignment, which derives the failed position from it: no error
    // gives 0, any other value gives UINT64_MAX for unknown.
    d->iError = r.i32(252);
    // A stored failure lost its position with the process: reported, but nothing is cut back.
    d->ullWBFailedLoc = d->iError ? UINT64_MAX : 0;
    d->uiNextBC = r.u32(256);
    d->pucLZOptr = nullptr;
    d->bDisableCompression = r.u8(264);
    d->bMediumChanged = r.u8(265);
    // No coalesced run can be open after decoding. The locks, PendingCmds, NoPendingCmds and
    // CoalesceCmdComplete are not set here, so they must be ready from the allocation or be set up
    // by the drive's creator.
    d->bCoalesceActive = 0;
    d->ulCoalesceStartBlock512B = d->ulCoalesceNoBlocks512B = 0;
    d->pSGList = nullptr;
    d->pBuffType = nullptr;
    d->ulSGCount = 0;
    d->bPowerOnReset = r.u8(312);
    d->ullBytesWritten = r.u64(316);
    d->ullBytesRead = r.u64(324);
    d->ucMediaType = r.u8(332);
    d->bStubTapeInDrive = r.u8(333);
    d->bDirectLinkTapeRewound = r.u8(334);
    r.text(335, d->sBarCode, TLE_BARCODE_LEN);
    d->ucCompressionMode = r.u8(348);
    d->bReservedKeyValid = r.u8(349);
    d->ulGenerationCount = r.u32(352);
    r.raw(356, d->ucReservationKey, 8);
    d->uiReservationType = r.u32(364);
    d->uiWWNN = r.u64(440);
    d->bOverwrittenBlockCheck = r.u8(448);
    d->uiRepVersion = r.u32(452);
    d->bFenceStatus = r.u8(456);
    // A GUID of zeros means that none was given when the drive was encoded.
    if (tapeGuid) r.raw(TLE_IMG_DRIVE, tapeGuid, 16);
}

// ---- Physical devices -------------------------------------------------------------------------------

void TLEEncodeLCB(const _LCB *h, uint8_t *out) {
    W w{out};
    memset(out, 0, TLE_IMG_LCB_REC);
    // The text fields follow each other without gaps: 4 + 9 = 13, + 17 = 30, + 9 = 39, + 33 = 72.
    // The lengths are written out as numbers here, so a changed field size in the record would
    // have to be followed by hand.
    w.text(4, h->sVendorID, 9);
    w.text(13, h->sProductID, 17);
    w.text(30, h->sProductRevision, 9);
    w.text(39, h->sName, 33);
    w.u32(72, h->VID);
    // Stored but not read back: TLEDecodeLCB leaves the serial number empty.
    w.text(80, h->sSerialNumber, 13);
    w.i32(100, h->iLibEleAddress);
    w.i32(104, h->iFirstSlotEleAddr);
    w.i32(108, h->iNoSlots);
    w.i32(112, h->iFirstIEEleAddr);
    w.i32(116, h->iNoIESlots);
    w.i32(120, h->iFirstDriveEleAddr);
    w.i32(124, h->iDrivesInLib);
    w.i32(128, h->iTotalDrivesInLib);
    w.i32(132, h->iNoTapes);
    // Bytes 136 to 227 are skipped; the slot and drive pointers, the free-drive count and the
    // sense data are reset by the decoder.
    w.i32(228, h->iLibType);
    w.i32(232, h->iCategory);
    w.i32(236, h->iAcsid);
    w.i32(240, h->iLsmid);
    w.text(244, h->sIPAddr, 33);
    w.u32(284, h->RepVID);
    w.u8(288, h->bIsSerializedLib);
    w.u8(289, h->bIgnoreError);
    w.u32(292, h->uiRepVersion);
}

void TLEDecodeLCB(const uint8_t *in, _LCB *h) {
    R r{in};
    // The result is an unlinked and unattached library with null tables. As with the virtual
    // library, the stored counts are valid before the tables they describe exist.
    h->List.next = nullptr;
    r.text(4, h->sVendorID, 9);
    r.text(13, h->sProductID, 17);
    r.text(30, h->sProductRevision, 9);
    r.text(39, h->sName, 33);
    h->VID = r.u32(72);
    h->hAttach = -1;
    h->sSerialNumber[0] = '\0';  // read again from the device
    // Neither the status nor the drive allocation counters are in the image; they start from zero
    // and have to be built up again.
    h->iLibraryStatus = 0;
    h->iLibEleAddress = r.i32(100);
    h->iFirstSlotEleAddr = r.i32(104);
    h->iNoSlots = r.i32(108);
    h->iFirstIEEleAddr = r.i32(112);
    h->iNoIESlots = r.i32(116);
    h->iFirstDriveEleAddr = r.i32(120);
    h->iDrivesInLib = r.i32(124);
    h->iTotalDrivesInLib = r.i32(128);
    h->iNoTapes = r.i32(132);
    h->pSlots = nullptr;
    h->pDrives = nullptr;
    h->iFreeDrives = 0;
    memset(h->SenseInfo, 0, sizeof h->SenseInfo);
    h->iLibType = r.i32(228);
    h->iCategory = r.i32(232);
    h->iAcsid = r.i32(236);
    h->iLsmid = r.i32(240);
    r.text(244, h->sIPAddr, 33);
    h->iCurDriveAllocated = 0;
    h->RepVID = r.u32(284);
    h->bIsSerializedLib = r.u8(288);
    h->bIgnoreError = r.u8(289);
    h->uiRepVersion = r.u32(292);
}

void TLEEncodeDCB(const _DCB *h, uint8_t *out) {
    W w{out};
    memset(out, 0, TLE_IMG_DCB_REC);
    w.text(4, h->sVendorID, 9);
    w.text(13, h->sProductID, 17);
    w.text(30, h->sProductRevision, 9);
    w.text(39, h->sName, 33);
    w.u32(72, h->VID);
    w.u8(76, h->ucMediaType);
    w.text(84, h->sSerialNumber, 13);
    w.text(97, h->sLibrarySerialNo, 13);
    // Unlike the library status in TLEEncodeLCB, the drive status is stored and comes back as it
    // was.
    w.i32(112, h->iDriveStatus);
    w.i32(116, h->iHomeSlotEleAddr);
    w.i32(120, h->iDriveEleAddr);
    // The barcode field starts at the unaligned offset 182 and its 13 bytes end at 194, just
    // before the 32-bit field at 196.
    w.text(182, h->sBarCode, 13);
    w.i32(196, h->iACSID);
    w.i32(200, h->iLSMID);
    w.i32(204, h->iPanelID);
    w.i32(208, h->iDeviceID);
    w.u32(212, h->RepVID);
    w.u32(216, h->DATapeVID);
    w.u32(220, h->uiAdapter);
    w.u32(224, h->uiChannel);
    w.u32(228, h->uiSCSIID);
    w.u32(232, h->uiLUN);
    w.u32(236, h->uiRepVersion);
}

void TLEDecodeDCB(const uint8_t *in, _DCB *h) {
    R r{in};
    h->List.next = nullptr;
    r.text(4, h->sVendorID, 9);
    r.text(13, h->sProductID, 17);
    r.text(30, h->sProductRevision, 9);
    r.text(39, h->sName, 33);
    h->VID = r.u32(72);
    h->ucMediaType = r.u8(76);
    h->hAttach = -1;
    r.text(84, h->sSerialNumber, 13);
    r.text(97, h->sLibrarySerialNo, 13);
    h->iDriveStatus = r.i32(112);
    h->iHomeSlotEleAddr = r.i32(116);
    h->iDriveEleAddr = r.i32(120);
    // The link to the library is a pointer and is not stored, so the caller must set it again
    // after decoding.
    h->hLib = nullptr;
    memset(h->SenseInfo, 0, sizeof h->SenseInfo);
    r.text(182, h->sBarCode, 13);
    h->iACSID = r.i32(196);
    h->iLSMID = r.i32(200);
    h->iPanelID = r.i32(204);
    h->iDeviceID = r.i32(208);
    h->RepVID = r.u32(212);
    h->DATapeVID = r.u32(216);
    h->uiAdapter = r.u32(220);
    h->uiChannel = r.u32(224);
    h->uiSCSIID = r.u32(228);
    h->uiLUN = r.u32(232);
    h->uiRepVersion = r.u32(236);
}

// ---- Jobs ---------------------------------------------------------------------------------------------

namespace {
// A time takes 8 bytes, seconds first and then microseconds, each as 32 bits. The four times of a
// job fill offsets 4 to 35, and the description starts at 36.
void put_time(const W &w, size_t off, const JOB_TIME &t) {
    w.u32(off, t.tv_sec);
    w.u32(off + 4, t.tv_usec);
}
// Braces evaluate the two reads from left to right into the members in their order, so seconds
// must remain the first member of JOB_TIME.
JOB_TIME get_time(const R &r, size_t off) {
    return JOB_TIME{r.u32(off), r.u32(off + 4)};
}
}  // namespace

// Builds a job's image and wraps its key. A job has no key name, so the result can only report a
// failure of the key itself, and the image must not be stored if it is not zero.
int TLEEncodeJob(const _JOB *j, uint8_t *out) {
    W w{out};
    memset(out, 0, TLE_IMG_JOB_REC);
    put_time(w, 4, j->CreateTime);
    put_time(w, 12, j->SchedTime);
    put_time(w, 20, j->StartTime);
    put_time(w, 28, j->EndTime);
    // Copied at full size, including any bytes behind a terminator, and read back the same way.
    // The field has to fit in the 80 bytes between 36 and 116.
    w.raw(36, j->sJobDesc, sizeof j->sJobDesc);
    w.u32(116, j->ulClientID);
    w.u32(120, j->ulJobID);
    w.u32(124, j->ulJobStatus);
    w.u32(128, j->ulJobType);
    w.text(132, j->sVBarCode, 13);
    w.text(145, j->sPBarCode, 13);
    w.u32(160, j->TapeVID);
    w.u32(164, j->PLibVID);
    w.u32(168, j->PDriveVID);
    w.u32(172, j->VLibVID);
    w.u32(176, j->uiVSlot);
    w.u32(180, j->uiPSlot);
    // Bytes 184 to 187 stay zero, in the place of the drive pointer that the decoder sets to null.
    w.u8(188, j->bUnlock);
    w.u32(192, j->ulPntgCompleted);
    w.u32(196, j->ulJobIndex);
    w.u32(200, j->ulMBXfered);
    w.u8(204, j->bMoveToIESlotAfterExport);
    w.u32(208, j->uiDeleteDelayInDays);
    w.u32(232, j->ulPreJobStatus);
    w.u8(236, j->bIncrementalExport);
    // The name is null, so its offset 0 is never used and the first bytes of the image are not
    // touched. The key fills 212 to 227, directly before its flag at 228.
    return wrap_keys(w, 212, 0, 228, j->ucKeyBuf, nullptr, j->bIsKeyEncrypted, nullptr);
}

// Rebuilds a job that belongs to no queue and has no drive. Status and progress come back as
// stored, so a job that was running when it was encoded still says so; the caller decides what
// becomes of it.
int TLEDecodeJob(const uint8_t *in, _JOB *j) {
    R r{in};
    j->List.next = nullptr;
    j->CreateTime = get_time(r, 4);
    j->SchedTime = get_time(r, 12);
    j->StartTime = get_time(r, 20);
    j->EndTime = get_time(r, 28);
    r.raw(36, j->sJobDesc, sizeof j->sJobDesc);
    j->ulClientID = r.u32(116);
    j->ulJobID = r.u32(120);
    j->ulJobStatus = r.u32(124);
    j->ulJobType = r.u32(128);
    r.text(132, j->sVBarCode, 13);
    r.text(145, j->sPBarCode, 13);
    j->TapeVID = r.u32(160);
    j->PLibVID = r.u32(164);
    j->PDriveVID = r.u32(168);
    j->VLibVID = r.u32(172);
    j->uiVSlot = r.u32(176);
    j->uiPSlot = r.u32(180);
    j->hDrive = nullptr;
    j->bUnlock = r.u8(188);
    j->ulPntgCompleted = r.u32(192);
    j->ulJobIndex = r.u32(196);
    j->ulMBXfered = r.u32(200);
    j->bMoveToIESlotAfterExport = r.u8(204);
    j->uiDeleteDelayInDays = r.u32(208);
    j->ulPreJobStatus = r.u32(232);
    j->bIncrementalExport = r.u8(236);
    return unwrap_keys(r, 212, 0, 228, j->ucKeyBuf, nullptr, &j->bIsKeyEncrypted, nullptr);
}

// ---- Vault --------------------------------------------------------------------------------------------

void TLEEncodeVCB(const VAULT_CONTROL_BLOCK *v, uint8_t *out) {
    W w{out};
    memset(out, 0, TLE_IMG_VCB);
    w.u32(0, v->ulVCBBlocks);
    w.u32(4, v->ulTapesInVault);
    w.u32(8, v->ulVaultBitMapBlocks);
    // The reserved bytes are kept as they are: 16 + 496 fills exactly 512 bytes. Bytes 12 to 15
    // are left zero in place of the list pointer.
    w.raw(16, v->Reserved, sizeof v->Reserved);
}

void TLEDecodeVCB(const uint8_t *in, VAULT_CONTROL_BLOCK *v) {
    R r{in};
    v->ulVCBBlocks = r.u32(0);
    v->ulTapesInVault = r.u32(4);
    v->ulVaultBitMapBlocks = r.u32(8);
    // The entries have images of their own and must be loaded separately. ulTapesInVault already
    // holds the stored count while the list is still empty, and a list that v had before is not
    // freed.
    v->pTapeList = nullptr;
    r.raw(16, v->Reserved, sizeof v->Reserved);
}

int TLEEncodeVaultEntry(const VAULT_ENTRY *e, uint8_t *out, int *pPart) {
    W w{out};
    memset(out, 0, TLE_IMG_VE);
    w.u32(4, e->uiLocInRep);
    w.u32(8, e->VID);
    w.text(12, e->sBarCode, TLE_BARCODE_LEN);
    w.u32(28, e->uiStatus);
    // The in-use mark is stored too, so an entry encoded while a job holds it is still marked as
    // locked after decoding.
    w.u8(32, e->bLocked);
    w.u64(36, e->ullMaxCapacityB);
    w.u64(44, e->ullAllocatedSizeB);
    w.u32(52, e->ulIncrementsMB);
    w.u8(56, e->ucMediaType);
    w.u8(57, e->bTapeOnDemand);
    w.u8(58, e->bFixedSizeBlock);
    w.u8(59, e->bTapeHasVarBlocks);
    w.u32(60, e->ulBlockSizeB);
    w.u8(64, e->bWriteProtected);
    w.u64(68, e->ullEndOfData);
    w.u32(76, e->ParentLibVID);
    w.u32(80, e->ulCreateTime);
    w.u32(84, e->uiDeleteDelayInDays);
    w.u32(88, e->ulJobEndTime);
    // The 18 reserved bytes run from 92 to 109 and end right where bWormMedia begins.
    w.raw(92, e->ucReserved, sizeof e->ucReserved);
    w.u8(110, e->bWormMedia);
    w.u32(112, e->uiTapeCachingStatus);
    w.u8(116, e->bStubTape);
    w.u32(120, e->ulTapeMigrationTime);
    w.u8(124, e->bTapeCaching);
    w.u32(128, e->ulLastAccessTime);
    w.u32(184, e->ulTapeShreddingStatus);
    w.u32(188, e->ulTapeShreddingPntgCompleted);
    w.u32(192, e->uiPassesOfTapeShred);
    w.u8(196, e->bTapeShredding);
    w.u64(200, e->ullActualDataOnTapeB);
    w.u64(208, e->ullEarlyWarningLocB);
    // The key block fills the gap from 132 to 180 that the lines above leave open: the key at 132,
    // the name at 148 and the flag at 180.
    return wrap_keys(w, 132, 148, 180, e->ucKeyBuf, e->ucKeyName, e->bIsKeyEncrypted, pPart);
}

int TLEDecodeVaultEntry(const uint8_t *in, VAULT_ENTRY *e, int *pPart) {
    R r{in};
    // The entry comes back unlinked, and uiLocInRep tells where in the vault area it belongs. The
    // caller adds it to the vault's list.
    e->List.next = nullptr;
    e->uiLocInRep = r.u32(4);
    e->VID = r.u32(8);
    r.text(12, e->sBarCode, TLE_BARCODE_LEN);
    e->uiStatus = r.u32(28);
    e->bLocked = r.u8(32);
    e->ullMaxCapacityB = r.u64(36);
    e->ullAllocatedSizeB = r.u64(44);
    e->ulIncrementsMB = r.u32(52);
    e->ucMediaType = r.u8(56);
    e->bTapeOnDemand = r.u8(57);
    e->bFixedSizeBlock = r.u8(58);
    e->bTapeHasVarBlocks = r.u8(59);
    e->ulBlockSizeB = r.u32(60);
    e->bWriteProtected = r.u8(64);
    e->ullEndOfData = r.u64(68);
    e->ParentLibVID = r.u32(76);
    e->ulCreateTime = r.u32(80);
    e->uiDeleteDelayInDays = r.u32(84);
    e->ulJobEndTime = r.u32(88);
    r.raw(92, e->ucReserved, sizeof e->ucReserved);
    e->bWormMedia = r.u8(110);
    e->uiTapeCachingStatus = r.u32(112);
    e->bStubTape = r.u8(116);
    e->ulTapeMigrationTime = r.u32(120);
    e->bTapeCaching = r.u8(124);
    e->ulLastAccessTime = r.u32(128);
    e->ulTapeShreddingStatus = r.u32(184);
    e->ulTapeShreddingPntgCompleted = r.u32(188);
    e->uiPassesOfTapeShred = r.u32(192);
    e->bTapeShredding = r.u8(196);
    e->ullActualDataOnTapeB = r.u64(200);
    e->ullEarlyWarningLocB = r.u64(208);
    return unwrap_keys(r, 132, 148, 180, e->ucKeyBuf, e->ucKeyName, &e->bIsKeyEncrypted, pPart);
}

// ---- Object store --------------------------------------------------------------------------------------

namespace {
// Writes all 64 extents at 8 bytes each, 512 bytes in total, whatever the count of used ones is.
// The offsets of the fields behind a table depend on this fixed size.
void put_extents(const W &w, size_t off, const OBJ_EXTEND *x) {
    for (int i = 0; i < TLE_OBJ_MAX; ++i) {
        w.u32(off + 8 * size_t(i), x[i].uiStartBlk);
        w.u32(off + 8 * size_t(i) + 4, x[i].uiEndBlk);
    }
}
// Reads the same 64 pairs without looking at their values. Both ends are inclusive, so a pair of
// 10 and 12 stands for three blocks.
void get_extents(const R &r, size_t off, OBJ_EXTEND *x) {
    for (int i = 0; i < TLE_OBJ_MAX; ++i) {
        x[i].uiStartBlk = r.u32(off + 8 * size_t(i));
        x[i].uiEndBlk = r.u32(off + 8 * size_t(i) + 4);
    }
}
}  // namespace

void TLEEncodeObjControlBlock(const OBJ_CONTROL_BLOCK *o, uint8_t *out) {
    W w{out};
    memset(out, 0, TLE_IMG_OCB_REC);
    w.u32(4, o->RepID);
    w.raw(12, o->ucSig, 16);
    w.u8(28, o->ucVersion);
    put_extents(w, 32, o->Extends);
    // The first table ends at 32 + 512 = 544, where this one begins; it ends at 1056, where the
    // counts start.
    put_extents(w, 544, o->FreeSpace);
    w.u32(1056, o->uiNoFreeSpace);
    w.u32(1060, o->uiNoExtends);
    w.u32(1064, o->uiNoObjects);
    w.u32(1068, o->uiFirstObjectBlock);
    w.u32(1072, o->uiFirstObjectInfoBlock);
}

void TLEDecodeObjControlBlock(const uint8_t *in, OBJ_CONTROL_BLOCK *o) {
    // In contrast to most decoders here, this one leaves the list link, the attachment and the
    // object lists alone, so the caller must have set them up or must do so afterwards.
    R r{in};
    o->RepID = r.u32(4);
    r.raw(12, o->ucSig, 16);
    o->ucVersion = r.u8(28);
    get_extents(r, 32, o->Extends);
    get_extents(r, 544, o->FreeSpace);
    // The counts are taken as stored and are not compared with TLE_OBJ_MAX, so code that walks the
    // tables by them has to respect the 64 entries itself.
    o->uiNoFreeSpace = r.u32(1056);
    o->uiNoExtends = r.u32(1060);
    o->uiNoObjects = r.u32(1064);
    o->uiFirstObjectBlock = r.u32(1068);
    o->uiFirstObjectInfoBlock = r.u32(1072);
}

void TLEEncodeObjInfo(const OBJ_INFO *o, uint8_t *out) {
    W w{out};
    memset(out, 0, TLE_IMG_OINFO_REC);
    // Copied as 16 raw bytes because the name may fill the field without a terminator; readers
    // must limit its length to 16.
    w.raw(4, o->sobjectName, sizeof o->sobjectName);
    w.u32(20, o->uiSizeinBlocks);
    w.u32(24, o->uiBlockOffset);
    // The extent table runs from 28 to 539, followed by its count at 540.
    put_extents(w, 28, o->Extends);
    w.u32(540, o->uiNoExtends);
    w.u32(544, o->uiflag);
    w.u32(548, o->uiNoBlocks);
}

void TLEDecodeObjInfo(const uint8_t *in, OBJ_INFO *o) {
    R r{in};
    // The record comes back on no list, and its open count is not set here, so that must be right
    // from the allocation or be set by the caller.
    o->List.next = nullptr;
    r.raw(4, o->sobjectName, sizeof o->sobjectName);
    o->uiSizeinBlocks = r.u32(20);
    o->uiBlockOffset = r.u32(24);
    get_extents(r, 28, o->Extends);
    o->uiNoExtends = r.u32(540);
    o->uiflag = r.u32(544);
    o->uiNoBlocks = r.u32(548);
}

// ---- Saved file ------------------------------------------------------------------------------------------

void TLEEncodeSaveHeader(const S_SAVE_FILE *s, uint8_t *out) {
    W w{out};
    memset(out, 0, TLE_IMG_SAVE_HDR);
    w.u32(0, s->RepID);
    // Offsets 4 to 35 hold up to 32 characters. A shorter name is followed by zeros from the
    // memset, a full one by the instance number at 36.
    w.text(4, s->sFileName, TLE_SAVE_NAME_LEN);
    w.i32(36, s->iInstance);
    w.u32(40, s->uiFileSizeB);
}

void TLEDecodeSaveHeader(const uint8_t *in, S_SAVE_FILE *s) {
    R r{in};
    s->RepID = r.u32(0);
    r.raw(4, s->sFileName, TLE_SAVE_NAME_LEN);  // NUL-padded: a 32-character name has no terminator
    s->iInstance = r.i32(36);
    s->uiFileSizeB = r.u32(40);
    // The header describes the data but does not contain it. The caller provides a buffer of
    // uiFileSizeB bytes, and one that was set here before is not freed.
    s->ucFileData = nullptr;
}
