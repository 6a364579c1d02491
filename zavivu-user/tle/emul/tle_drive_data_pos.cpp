// The drive's positioning: SPACE, LOCATE, READ POSITION, REWIND and ERASE.
#include <algorithm>
#include <cstring>

#include "tle_blockio.h"
#include "tle_blocklist.h"
#include "tle_complete.h"
#include "tle_drive_data.h"
#include "tle_drive_data_util.h"
#include "tle_fmindex.h"
#include "tle_log.h"
#include "tle_vtape.h"

using namespace tledata;

namespace {

// The outcome of a SPACE: where the head goes and what the host is told.
struct Move {
    // DSpace writes this to the drive for every kind but kUnsupported, so an outcome that must not
    // move the head carries the old position.
    uint64_t head;
    enum { kGood, kSense, kUnsupported, kMediumError } kind = kGood;
    // No ASC is kept because DSpace sends 0 for it: key 0 with ASCQ 1 and kFM is thus 0/00h/01h, a
    // file mark met.
    uint8_t key = 0, ascq = 0, flags = 0;
    int64_t info = 0;
};

Move sense_at(uint64_t head, uint8_t key, uint8_t ascq, uint8_t flags, int64_t info) {
    Move m{head};
    m.kind = Move::kSense;
    m.key = key;
    m.ascq = ascq;
    m.flags = flags;
    m.info = info;
    return m;
}

// End of data: blank check below the capacity, else end of medium.
Move at_eod(PVIRTUAL_TAPE t, int64_t info, const char *below, const char *beyond) {
    if (t->ullEndOfData < t->ullMaxCapacityB) {
        if (below) TLEDebugText(__FILE__, __LINE__, below);
        return sense_at(t->ullEndOfData, 8, 5, 0, info);
    }
    if (beyond) TLEDebugText(__FILE__, __LINE__, beyond);
    return sense_at(t->ullEndOfData, 3, 2, kEOM, info);
}

Move unsupported(uint64_t head) {
    Move m{head};
    m.kind = Move::kUnsupported;
    return m;
}

// Works in block numbers: the head's number plus the count is looked up as a byte address, and
// that address is held against the nearest marks and the end of data. Nothing on the drive changes
// here; DSpace applies the returned Move.
Move space_var_blocks(PVIRTUAL_TAPE_DRIVE d, int32_t count) {
    PVIRTUAL_TAPE t = d->pVirtualTape;
    const uint64_t head = d->ullTapeHeadLoc;
    const uint32_t cur = _GetVarBlockAddrFromByteAddr(d, head);
    if (cur == TLE_NONE32) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Space: VID %d, Cannot find current block address for cur loc %lld",
                    int(t->VID), (long long)head);
        return unsupported(head);
    }
    // Signed 64 bits let a target before block 0 show as negative: block 2 with count -5 gives -3,
    // which skips the lookup and becomes TLE_NONE64.
    const int64_t target_blk = int64_t(cur) + count;
    const uint64_t target = target_blk < 0 ? TLE_NONE64 : _LocateVarBlock(d, uint32_t(target_blk));
    TLEDebugMsg(__FILE__, __LINE__, "Space: Byte address to reach %lld", (long long)target);
    const int64_t want = count < 0 ? -int64_t(count) : count;
    auto block_at = [&](uint64_t loc, uint32_t *blk) {
        *blk = _GetVarBlockAddrFromByteAddr(d, loc);
        if (*blk != TLE_NONE32) return true;
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Space: VID %d, Cannot find block addrs for byte address %lld",
                    int(t->VID), (long long)loc);
        return false;
    };
    if (count < 0) {
        // The nearest mark is tested before the beginning of the tape, because a reverse move
        // stops at the first mark it meets. A target equal to the mark's own address counts as
        // crossing it.
        const uint64_t prev = d->ullPrevFileMarkLoc;
        // A target before the first block lies before every mark.
        if (prev != TLE_NONE64 && (target == TLE_NONE64 || prev >= target)) {
            uint32_t at;
            if (!block_at(prev, &at)) return unsupported(head);
            TLEDebugMsg(__FILE__, __LINE__, "Space Reverse: beyond prev filemark %lld", (long long)prev);
            // The mark holds a block number of its own: only the blocks after it were spaced over.
            const int64_t spaced = int64_t(cur) - at - 1;
            // From block 10 with the mark at block 6 and count -5, 10 - 6 - 1 = 3 blocks were
            // spaced and the residue is 2. The clamp covers a head whose number equals the mark's,
            // which would give -1.
            return sense_at(prev, 0, 1, kFM, want - std::max<int64_t>(spaced, 0));
        }
        if (target == TLE_NONE64) return sense_at(0, 0, 4, kEOM, want - int64_t(cur));
        return Move{target};
    }
    const uint64_t next = d->ullNextFileMarkLoc;
    // A target equal to next is no crossing: the head then stops in front of the mark and the move
    // is good.
    if (next != TLE_NONE64 && (target == TLE_NONE64 || target > next)) {
        uint32_t at;
        if (!block_at(next, &at)) return unsupported(head);
        TLEDebugMsg(__FILE__, __LINE__, "Space Forward: beyond next filemark - %lld", (long long)next);
        // From block 10 with the mark at block 13 and count 5, the residue is 5 - 3 = 2. The head
        // goes behind the mark, so a repeated forward SPACE does not meet it again.
        return sense_at(next + TLE_FM_BLOCK_BYTES, 0, 1, kFM, want - (int64_t(at) - cur));
    }
    if (target == TLE_NONE64 || target > t->ullEndOfData) {
        uint32_t at;
        if (!block_at(t->ullEndOfData, &at)) return unsupported(head);
        return sense_at(t->ullEndOfData, 8, 5, 0, want - (int64_t(at) - cur));
    }
    return Move{target};
}

// Needs no block list: count times block size is a byte distance from the head, tested against the
// nearest mark and then against the tape's limits.
Move space_fixed_blocks(PVIRTUAL_TAPE_DRIVE d, int32_t count) {
    PVIRTUAL_TAPE t = d->pVirtualTape;
    const uint64_t bs = d->ulBlockSizeB, head = d->ullTapeHeadLoc;
    const uint64_t dist = uint64_t(count < 0 ? -int64_t(count) : count) * bs;
    const int64_t want = count < 0 ? -int64_t(count) : count;
    if (count < 0) {
        const uint64_t prev = d->ullPrevFileMarkLoc;
        // A mark is a 65536-byte record: a target inside it has crossed it, and only the data
        // between the mark and the head counts as spaced.
        const uint64_t after = prev + TLE_FM_BLOCK_BYTES;
        // The test head >= after keeps the unsigned difference from wrapping. With a mark at
        // 65536, the head at 262144, 65536-byte blocks and count -3, the distance 196608 exceeds
        // the 131072 bytes of data, so 2 blocks are spaced and 1 remains. Count -2 lands right
        // behind the mark and is good.
        if (prev != TLE_NONE64 && head >= after && dist > head - after) {
            // The residue is positive both ways, as hosts read it (the variable branch does the same).
            const int64_t spaced = int64_t((head - after) / bs);
            return sense_at(prev, 0, 1, kFM, want - spaced);
        }
        if (dist > head) return sense_at(0, 3, 4, kEOM, -int64_t((dist - head) / bs));
        return Move{head - dist};
    }
    const uint64_t next = d->ullNextFileMarkLoc;
    // With the head at 0, 32768-byte blocks, the mark at 65536 and count 3, 98304 passes the mark:
    // 2 blocks are spaced, 1 remains and the head goes behind the mark. Count 2 stops in front of
    // it and is good.
    if (next != TLE_NONE64 && head + dist > next) {
        const int64_t spaced = int64_t((next - head) / bs);
        return sense_at(next + TLE_FM_BLOCK_BYTES, 0, 1, kFM, want - spaced);
    }
    if (head + dist > t->ullEndOfData) {
        TLEDebugText(__FILE__, __LINE__, "Space Forward Blocks: EOD");
        // A head beyond the end of data has moved 0 instead of wrapping. From 0 with the end at
        // 98304, 32768-byte blocks and count 5, the residue is (163840 - 98304) / 32768 = 2.
        const uint64_t moved = t->ullEndOfData > head ? t->ullEndOfData - head : 0;
        return at_eod(t, int64_t((dist - moved) / bs), nullptr, nullptr);
    }
    TLEDebugMsg(__FILE__, __LINE__, "Space Block Success - TapeHead %d", int(head + dist));
    return Move{head + dist};
}

// The counts of marks on both sides of the head decide whether the move is possible, and
// GetTapeHeadLocAtFM finds the mark by its number from the beginning of the tape, starting at 1.
Move space_marks(PVIRTUAL_TAPE_DRIVE d, int32_t count) {
    PVIRTUAL_TAPE t = d->pVirtualTape;
    const uint32_t before = d->ulFMBeforeCurLoc, after = d->ulFMAfterCurLoc;
    uint64_t loc = 0;
    if (count < 0) {
        const uint32_t want = uint32_t(-int64_t(count));
        if (before < want) {
            TLEDebugMsg(__FILE__, __LINE__, "SpaceFM backward: SpaceCount %d, beyond BOM, Possible %d", int(want),
                        int(before));
            return sense_at(0, 0, 4, kEOM, -(int64_t(want) - before));
        }
        TLEDebugMsg(__FILE__, __LINE__, "SpaceFM backward: SpaceCount %d (NOT beyond BOM)", int(want));
        // With 5 marks before the head, going back 2 asks for mark 5 - 2 + 1 = 4. The head is left
        // at the start of that mark, so a read forward meets the mark first.
        if (GetTapeHeadLocAtFM(d, before - want + 1, &loc)) {
            Move m{d->ullTapeHeadLoc};
            m.kind = Move::kMediumError;
            return m;
        }
        return Move{loc};
    }
    if (after < uint32_t(count)) {
        TLEDebugMsg(__FILE__, __LINE__, "Space FM, EOD: Possible - %d", int(after));
        return at_eod(t, int64_t(count) - after, "EOD, EndOfData < MaxCapcity", "EOD, EndOfData >= MaxCapacity");
    }
    if (GetTapeHeadLocAtFM(d, before + uint32_t(count), &loc)) {
        Move m{d->ullTapeHeadLoc};
        m.kind = Move::kMediumError;
        return m;
    }
    // Forward spacing ends behind the mark, backward spacing in front of it. With 5 marks before
    // the head and count 2, this is the end of mark 7.
    return Move{loc + TLE_FM_BLOCK_BYTES};
}

}  // namespace

uint32_t DSpace(void *pv, PTLE_REQUEST req) {
    auto *d = static_cast<PVIRTUAL_TAPE_DRIVE>(pv);
    switch (medium_check(d, req, "TLE_ERROR: SPACE Critical error!! No Tape Loaded?")) {
        case kAnswered: return 0;
        case kNoTape: return 104;
        case kGoOn: break;
    }
    // Must come before the head and the end of data are read: a failed early write cuts the tape
    // back, which would make a target worked out earlier stale.
    if (drain_and_report(d, req, "TLE_ERROR: Space: Timed out waiting for pending commands. pDrive %d") == kAnswered)
        return 0;
    PVIRTUAL_TAPE t = d->pVirtualTape;
    Rep_UpdateTapeInfo(d);
    const uint32_t code = req->CDB[1] & 7;
    uint32_t raw = be24(req->CDB + 2);
    // Bit 23 is the sign: FFFFFEh becomes FFFFFFFEh, which is -2, while 000005h stays 5.
    const int32_t count = (raw & 0x800000) ? int32_t(raw | 0xFF000000u) : int32_t(raw);
    Move m{d->ullTapeHeadLoc};
    if (code == 2 || code > 3) {
        if (code != 2) TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: SPACE: Unknown Space Code %d", int(code));
        m.kind = Move::kUnsupported;
    } else if (count == 0 && code != 3) {
        d->bOverwrittenBlockCheck = 0;
        TLECompleteGood(req, 0);
        return 0;
    } else if (code == 3) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: VID:%d, Space EOD..", int(d->VID));
        // The count is ignored for this code, so a count of 0 also moves to the end of data.
        m.head = t->ullEndOfData;
    } else if (code == 1) {
        m = space_marks(d, count);
    } else if (d->ulBlockSizeB == 0) {
        m = space_var_blocks(d, count);
    } else {
        m = space_fixed_blocks(d, count);
    }
    if (m.kind == Move::kUnsupported) {
        TLEDebugText(__FILE__, __LINE__, "Space: Unsupported SpaceCommand");
        TLECompleteCheckCondition(req, 5, 0x24, 0);
        return 0;
    }
    d->ullTapeHeadLoc = m.head;
    // The pointers and mark counts that the next SPACE relies on must match the new head, so they
    // are refreshed for sense answers too. kMediumError short-circuits past the refresh.
    if (m.kind == Move::kMediumError || SetNextPrevFileMarkPtrs(d, m.head) != 0) {
        TLECompleteCheckCondition(req, 3, 0x0C, 0);
        return 0;
    }
    if (m.kind == Move::kSense) {
        answer(req, m.key, 0, m.ascq, m.flags, true, m.info, 0);
        return 0;
    }
    d->bOverwrittenBlockCheck = 0;
    TLECompleteGood(req, 0);
    return 0;
}

uint32_t DLocate(void *pv, PTLE_REQUEST req) {
    auto *d = static_cast<PVIRTUAL_TAPE_DRIVE>(pv);
    switch (position_check(d, req, "TLE_ERROR: Unknown drive status %d",
                           "TLE_ERROR: LOCATE: Critical error!! No Tape Loaded?")) {
        case kAnswered: return 0;
        case kNoTape: return 104;
        case kGoOn: break;
    }
    if (drain_and_report(d, req, "TLE_ERROR: Locate: Timed out waiting for pending commands. vDrive %d") == kAnswered)
        return 0;
    PVIRTUAL_TAPE t = d->pVirtualTape;
    Rep_UpdateTapeInfo(d);
    const uint32_t addr = uint32_t(req->CDB[3]) << 24 | uint32_t(req->CDB[4]) << 16 | uint32_t(req->CDB[5]) << 8 |
                          req->CDB[6];
    TLEDebugMsg(__FILE__, __LINE__, "LOCATE: Blocks to Locate %d", int(addr));
    // Fixed mode is pure arithmetic without the block list. DReadPosition divides by the same
    // size, so a number it reported leads back to the same head if that was on a block boundary.
    const uint64_t target = d->ulBlockSizeB ? uint64_t(addr) * d->ulBlockSizeB : _LocateVarBlock(d, addr);
    if (target == TLE_NONE64 || target > t->ullEndOfData) {
        d->ullTapeHeadLoc = t->ullEndOfData;
        d->bFenceStatus = 0;
        int64_t info = addr;
        if (t->ulNoBlockListTableEntries && d->pCurBlockList->ulNoEntries) {
            const BLOCK_LIST_ENTRY &e = d->pCurBlockList->Entries[d->pCurBlockList->ulNoEntries - 1];
            info = int64_t(e.ulStartBlock) + e.ulNoBlocks - addr;
        }
        if (SetNextPrevFileMarkPtrs(d, d->ullTapeHeadLoc)) {
            TLECompleteCheckCondition(req, 3, 0x0C, 0);
            return 0;
        }
        answer(req, 8, 0, 5, 0, true, info, 0);
        return 0;
    }
    d->ullTapeHeadLoc = target;
    // A target short of the end of data leaves bFenceStatus as it was; reaching the end clears it.
    if (target == t->ullEndOfData) d->bFenceStatus = 0;
    if (SetNextPrevFileMarkPtrs(d, target)) {
        TLECompleteCheckCondition(req, 3, 0x0C, 0);
        return 0;
    }
    TLECompleteGood(req, 0);
    return 0;
}

namespace {

// READ POSITION's forms (CDB byte 1, service action) and their lengths.
constexpr uint8_t kPosShort = 0x00, kPosShortVendor = 0x01, kPosLong = 0x06, kPosExtended = 0x08;
constexpr size_t kPosShortLen = 20, kPosLongLen = 32, kPosExtendedLen = 32;
constexpr uint8_t kPosBOP = 0x80, kPosEOP = 0x40, kPosBPEW = 0x01;

void put_be(uint8_t *p, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) p[i] = uint8_t(v >> (8 * (n - 1 - i)));
}

}  // namespace

uint32_t DReadPosition(void *pv, PTLE_REQUEST req) {
    auto *d = static_cast<PVIRTUAL_TAPE_DRIVE>(pv);
    const uint8_t form = req->CDB[1] & kTLEServiceActionMask;
    // Refused before the drain, so a bad form neither waits for writes nor takes a pending
    // deferred error.
    if (form != kPosShort && form != kPosShortVendor && form != kPosLong && form != kPosExtended) {
        TLEDebugMsg(__FILE__, __LINE__, "READ POSITION: service action %xh not supported", unsigned(form));
        TLECompleteCheckCondition(req, kTLEKeyIllegalRequest, kTLEAscInvalidFieldInCdb, 0);
        return 0;
    }
    if (drain_and_report(d, req, "TLE_ERROR: ReadPosition: Timed out waiting for pending commands. vDrive %d") ==
        kAnswered)
        return 0;
    switch (position_check(d, req, "TLE_ERROR: ReadPosition:Unknown drive status %d",
                           "TLE_ERROR: Critical error!! No Tape Loaded?")) {
        case kAnswered: return 0;
        case kNoTape: return 104;
        case kGoOn: break;
    }
    Rep_UpdateTapeInfo(d);
    const uint64_t head = d->ullTapeHeadLoc;
    uint32_t blk = 0;
    // Head 0 needs no lookup and is block 0. With 65536-byte blocks a head of 655360 is block 10.
    if (head != 0) blk = d->ulBlockSizeB ? uint32_t(head / d->ulBlockSizeB) : _GetVarBlockAddrFromByteAddr(d, head);
    TLEDebugMsg(__FILE__, __LINE__, "READ POSITION: TapeHeadLoc %lld, Current Block %d", (long long)head, int(blk));
    const VIRTUAL_TAPE *t = d->pVirtualTape;
    const bool past_ew = t && t->ullEarlyWarningLocB && head >= t->ullEarlyWarningLocB;
    uint8_t flags = uint8_t((head == 0 ? kPosBOP : 0) | (past_ew ? kPosEOP | kPosBPEW : 0));
    uint8_t data[32] = {};
    size_t len = kPosShortLen;
    data[0] = flags;
    if (form == kPosLong) {
        len = kPosLongLen;
        put_be(data + 8, blk, 8);
        put_be(data + 16, d->ulFMBeforeCurLoc, 8);
    } else if (form == kPosExtended) {
        len = kPosExtendedLen;
        put_be(data + 2, kPosExtendedLen - 4, 2);
        // First and last location are the same block: the drain has left no write waiting in
        // between.
        put_be(data + 8, blk, 8);
        put_be(data + 16, blk, 8);
    } else {
        put_be(data + 4, blk, 4);
        put_be(data + 8, blk, 4);
    }
    // The extended form's allocation length has already bounded the buffer.
    BUFF_HANDLE h = TLEBuffHandleOf(req);
    SendData(&h, data, uint32_t(len));
    TLECompleteGood(req, h.uiTotalBytes);
    return 0;
}

uint32_t DRewind(void *pv, PTLE_REQUEST req) {
    auto *d = static_cast<PVIRTUAL_TAPE_DRIVE>(pv);
    switch (position_check(d, req, "TLE_ERROR: Rewind: Unknown drive status %d",
                           "TLE_ERROR: Critical error!! No Tape Loaded?")) {
        case kAnswered: return 0;
        case kNoTape: return 104;
        case kGoOn: break;
    }
    if (drain_and_report(d, req, "TLE_ERROR: Rewind: Timed out waiting for pending commands. vdrive %d") == kAnswered)
        return 0;
    d->ullTapeHeadLoc = 0;
    d->bOverwrittenBlockCheck = 0;
    if (uint32_t st = SetNextPrevFileMarkPtrs(d, 0)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Rewind: Failed to set FileMarkPtrs %d\n", int(st));
        return st;
    }
    uint32_t st = Rep_UpdateFMTable(d);
    if (st == 0) st = Rep_UpdateTapeInfo(d);
    if (st) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Rewind: Failed to update Repository, %d\n", int(st));
        return st;
    }
    d->bFenceStatus = 0;
    TLECompleteGood(req, 0);
    return 0;
}

uint32_t DErase(void *pv, PTLE_REQUEST req) {
    auto *d = static_cast<PVIRTUAL_TAPE_DRIVE>(pv);
    switch (medium_check(d, req, "TLE_ERROR: Erase: Critical error!! No Tape Loaded?")) {
        case kAnswered: return 0;
        case kNoTape: return 104;
        case kGoOn: break;
    }
    PVIRTUAL_TAPE t = d->pVirtualTape;
    if (t->bWriteProtected) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Drive VID %d - Tape [%s] is write protected. Erase is not allowed",
                    int(d->VID), t->sBarCode);
        TLECompleteCheckCondition(req, 7, 0x27, 0);
        return 0;
    }
    const uint64_t head = d->ullTapeHeadLoc;
    Rep_UpdateTapeInfo(d);
    _ResetBlockListToCurLoc(d);
    calculateActualData(d);
    // With the head already at the end of data there is nothing behind it to free, except that a
    // shredding tape that is empty and at its beginning still goes through.
    if (head != t->ullEndOfData || (t->bTapeShredding && head == 0 && t->ullEndOfData == 0))
        shrink_behind_head(d, 0, true);
    t->ullEndOfData = head;
    bool ok = true;
    // Only with a mark ahead of the head does the table hold entries past the new end of data;
    // without one it is left alone.
    if (d->ullNextFileMarkLoc != TLE_NONE64)
        ok = ResetFileMarkTableToCurLoc(d) == 0 && SetNextPrevFileMarkPtrs(d, head) == 0;
    if (ok) Rep_UpdateTapeInfo(d);
    TLECompleteGood(req, 0);
    return 0;
}
