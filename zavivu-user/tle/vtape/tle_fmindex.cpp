// The file-mark index: table words, overflow records, cursors around a position.
#include "tle_fmindex.h"

#include <cstdlib>
#include <cstring>

#include "tle_blockio.h"
#include "tle_blocklist.h"
#include "tle_log.h"
#include "tle_tape_image.h"
#include "tle_vtape.h"

// Keeps the ordered positions of a tape's file marks and finds the marks around a position. The
// first 4093 sit in the drive's table with their count in word kW; later ones go into 64 KiB
// records, overflow block k being stored at the position of table mark k. UpdateFMTable appends a
// mark and, when the head is not at the end of data, first has ResetFileMarkTableToCurLoc cut the
// index at the next-mark cursor, so SetNextPrevFileMarkPtrs must have set that cursor for the
// current head. AddFileMark and DeleteFMLoc change single entries and leave ulNoOfFileMarks to the
// caller.
std::atomic<int> giDisplayFMData{0};

namespace {

constexpr uint32_t kW = TLE_FMT_COUNT_WORD;

// One 64 KiB overflow record read from and written back to its tape position.
struct FMRec {
    // The allocation may fail; read_rec checks for it and returns 100, so a record has to go
    // through read_rec before anything else uses p.
    uint8_t *p = static_cast<uint8_t *>(malloc(TLE_FM_RECORD_BYTES));
    FILE_MARK h{};
    ~FMRec() { free(p); }
    FMRec() = default;
    // A copy would hold the same buffer and free it a second time, so copying is ruled out.
    FMRec(const FMRec &) = delete;
    FMRec &operator=(const FMRec &) = delete;
};

// Reads the record at loc and decodes its header into r.h. Callers loop up to uiNumFMs without a
// check of their own, so a count above TLE_FM_PER_RECORD is refused here with 104, before it can
// lead past the buffer.
uint32_t read_rec(int hAttach, uint32_t hdr512, uint64_t loc, FMRec &r) {
    if (!r.p) return 100;
    uint32_t got = 0;
    if (uint32_t st = V_ReadTape(hAttach, hdr512, loc, 0, r.p, TLE_FM_RECORD_BYTES, &got)) return st;
    TLEDecodeFMHeader(r.p, &r.h);
    if (r.h.uiNumFMs > TLE_FM_PER_RECORD) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: FM block at %lld holds %u file marks", (long long)loc,
                    r.h.uiNumFMs);
        return 104;
    }
    return 0;
}

// Puts the header back into the buffer before writing, so changes made to r.h reach the tape. r
// must come from read_rec, because the whole record is written, including links and entries the
// caller did not touch.
uint32_t write_rec(PVIRTUAL_TAPE_DRIVE pDrive, uint64_t loc, FMRec &r) {
    TLEEncodeFMHeader(&r.h, r.p);
    uint32_t done = 0;
    return V_WriteTape(pDrive, loc, 0, r.p, TLE_FM_RECORD_BYTES, &done, 6, false);
}

// total is the count including the new mark: with giDisplayFMData at 3, marks 3 and 6 are shown.
// Testing n > 0 first turns the display off for 0 and avoids a division by zero; debug mode shows
// every mark.
bool display_now(uint32_t total) {
    int n = giDisplayFMData.load();
    return gbEnableDebug.load() || (n > 0 && total % uint32_t(n) == 0);
}

// The record of overflow block k, when the format and the tape's end of data allow it.
bool block_record(const uint64_t *tab, const VIRTUAL_TAPE *t, uint64_t k, uint64_t *loc) {
    // There are as many overflow blocks as table marks, since each one needs a table mark's
    // position to live at.
    if (k >= TLE_FMT_POSITIONS) return false;
    *loc = tab[k];
    // An unused word is all ones, the largest value, so this comparison refuses it as well.
    return *loc < t->ullEndOfData;
}

// Stores index c >= 4093 at loc in its overflow block.
uint32_t add_overflow(PVIRTUAL_TAPE_DRIVE pDrive, const uint64_t *tab, uint64_t loc, uint32_t c, bool show) {
    PVIRTUAL_TAPE t = pDrive->pVirtualTape;
    // Splits the index into block and entry: 4093 gives block 0, entry 0; 12277 gives 8184, still
    // block 0; 12278 gives 8185, which is block 1, entry 0.
    uint32_t k = (c - TLE_FMT_POSITIONS) / TLE_FM_PER_RECORD, e = (c - TLE_FMT_POSITIONS) % TLE_FM_PER_RECORD;
    uint64_t rloc = 0;
    if (!block_record(tab, t, k, &rloc)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AddFM: Can't support more than %d file marks", int(TLE_FM_MAX));
        return 104;
    }
    FMRec r;
    if (uint32_t st = read_rec(pDrive->hAttach, t->ulTapeHdrSize512B, rloc, r)) return st;
    TLEFMRecordSetPos(r.p, e, loc);
    r.h.ulNum = k + 1;
    // The count is set from the entry and not incremented, so a record that still counts entries
    // from before a cut is brought back in line, and a repeated attempt does not count the mark
    // twice.
    r.h.uiNumFMs = e + 1;
    if (uint32_t st = write_rec(pDrive, rloc, r)) return st;
    if (show) DisplayFMBlock(k + 1, rloc, r.p);
    return 0;
}

// Mark c (0-based, 4093 to 4095) of a version-1 tape, from the words the load keeps after the
// table (see TLE_FMT_OLD_TAIL_WORD); false when the tape is not version 1 or has no such mark.
bool old_tail(const VIRTUAL_TAPE *t, const uint64_t *tab, uint32_t c, uint64_t *pos) {
    // The upper limit comes from the three words kept for such a tape: index 4094 reads the second
    // of them, and index 4096 is refused.
    if (t->uiFMTableVersion != 1 || c < TLE_FMT_POSITIONS || c >= TLE_FMT_POSITIONS + TLE_FMT_OLD_TAIL ||
        c >= t->ulNoOfFileMarks)
        return false;
    *pos = tab[TLE_FMT_OLD_TAIL_WORD + c - TLE_FMT_POSITIONS];
    return *pos != TLE_NONE64;
}

// A count above 4093 would take the table loops past the mark words into the count word and
// beyond. Exactly 4093 is valid and is the normal state once overflow blocks are in use.
bool bad_count(const uint64_t *tab) {
    if (tab[kW] <= TLE_FMT_POSITIONS) return false;
    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: FM Table holds a count of %lld", (long long)tab[kW]);
    return true;
}

}  // namespace

void DisplayFMTable(const uint64_t *tab) {
    if (!tab) return;
    // The raw count is still traced below, but the clamped one picks the words, so a damaged count
    // cannot index outside the table.
    uint64_t n = tab[kW] < TLE_FMT_POSITIONS ? tab[kW] : TLE_FMT_POSITIONS;
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO:   FMTable: Valid=%lld. First 3 entries: %lld %lld %lld.",
                (long long)tab[kW], (long long)tab[0], (long long)tab[1], (long long)tab[2]);
    // With 5 marks this shows words 2, 3 and 4; with fewer than three it shows words 0 to 2, used
    // or not.
    uint64_t a = n >= 3 ? n - 3 : 0;
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO:   FMTable: Last 3 entries: %lld %lld %lld.", (long long)tab[a],
                (long long)tab[a + 1], (long long)tab[a + 2]);
}

void DisplayFMBlock(uint32_t fm, uint64_t fmloc, const uint8_t *data) {
    if (!data) return;
    FILE_MARK h;
    TLEDecodeFMHeader(data, &h);
    // The bytes are decoded here without read_rec's check, so the count is limited again before it
    // selects entries.
    uint32_t n = h.uiNumFMs < TLE_FM_PER_RECORD ? h.uiNumFMs : TLE_FM_PER_RECORD;
    uint32_t a = n >= 3 ? n - 3 : 0;
    TLEDebugMsg(__FILE__, __LINE__,
                "TLE_INFO:   FMBlock %u at %lld: Num=%u. First 3 entries: %lld %lld %lld. Last 3 entries: %lld %lld "
                "%lld.",
                fm, (long long)fmloc, h.ulNum, (long long)TLEFMRecordPos(data, 0), (long long)TLEFMRecordPos(data, 1),
                (long long)TLEFMRecordPos(data, 2), (long long)TLEFMRecordPos(data, a),
                (long long)TLEFMRecordPos(data, a + 1), (long long)TLEFMRecordPos(data, a + 2));
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO:       Valid=%d. PrevFMLoc=%lld. NextFMLoc=%lld.", int(h.uiNumFMs),
                (long long)h.ullPrev, (long long)h.ullNext);
}

// Records a new mark at ullCurFMLoc as the last of the tape. Returns 0, 104 for a missing drive,
// tape or table or a damaged index, 154 when the format has no room, or the error of a read or
// write.
uint32_t UpdateFMTable(PVIRTUAL_TAPE_DRIVE pDrive, uint64_t ullCurFMLoc) {
    if (!pDrive) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Critical error!! Drive is NULL");
        return 104;
    }
    PVIRTUAL_TAPE t = pDrive->pVirtualTape;
    if (!t) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Critical error!! No Tape Loaded?");
        return 104;
    }
    uint64_t *tab = pDrive->pullFMTable;
    if (!tab || bad_count(tab)) return 104;
    // A head before the end of data means that what follows is being overwritten. The marks there
    // must go before the count is read below, or the new mark would be placed after marks that no
    // longer exist.
    if (pDrive->ullTapeHeadLoc != t->ullEndOfData) {
        if (uint32_t st = ResetFileMarkTableToCurLoc(pDrive)) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: UpdateFMTable: Error in ResetFileMarkTableToCurLoc. uiRet %d",
                        int(st));
            return st;
        }
        _ResetBlockListToCurLoc(pDrive);
        calculateActualData(pDrive);  // the data cut off with the lists leaves the counter too
    }
    uint32_t b = t->ulNoOfFileMarks;
    // b is the new mark's 0-based index, so the last one accepted is TLE_FM_MAX - 1.
    if (b > TLE_FM_MAX - 1) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: UpdateFMs: Critical Error: Can't support more than %d file marks",
                    int(TLE_FM_MAX));
        return 154;
    }
    // A tape that came with table version 1 gets no overflow blocks, so its last new mark is the
    // one at index 4092.
    if (t->uiPrevFMTableVersion == 1 && b >= TLE_FMT_POSITIONS) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: UpdateFMs: Old tape FM version %d has %d FMs. Can't support more than %d file marks on "
                    "this tape. ",
                    int(t->uiPrevFMTableVersion), int(b), int(TLE_FMT_POSITIONS));
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Please create a new tape in order to write more than %d FMs",
                    int(TLE_FMT_POSITIONS));
        return 154;
    }
    bool show = display_now(b + 1);
    if (b < TLE_FMT_POSITIONS) {
        // Kept so that a failed table write can put the word back.
        const uint64_t was = tab[b];
        if (b == 0) t->ullFirstFileMarkLoc = ullCurFMLoc;
        tab[b] = ullCurFMLoc;
        t->ulNoOfFileMarks = b + 1;
        tab[kW] = b + 1;
        if (uint32_t st = Rep_UpdateFMTable(pDrive)) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Error in writing FM table to tape. uiRet=%d", int(st));
            // The mark is not in the table on disk, so the header the next write stores must not count it.
            tab[b] = was;
            tab[kW] = b;
            t->ulNoOfFileMarks = b;
            if (b == 0) t->ullFirstFileMarkLoc = TLE_NONE64;
            return st;
        }
    } else {
        // The total rises only after the record is on the tape. If the write fails, the next
        // attempt gets the same index and fills the same entry.
        if (uint32_t st = add_overflow(pDrive, tab, ullCurFMLoc, b, show)) return st;
        t->ulNoOfFileMarks = b + 1;
    }
    if (show) DisplayFMTable(tab);
    return 0;
}

// Stores mark c in the caller's table rather than the drive's. Below 4093 this touches memory
// alone, and writing the table out is left to the caller; from 4093 on the record on the tape is
// changed at once. The count becomes c + 1, so marks have to be added in rising order.
uint32_t AddFileMark(PVIRTUAL_TAPE_DRIVE pDrive, uint64_t *tab, uint64_t ullCurLoc, uint32_t c) {
    if (!pDrive || !tab) return 103;
    if (c > TLE_FM_MAX - 1) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AddFileMark: Can't support more than %d file marks",
                    int(TLE_FM_MAX));
        return 154;
    }
    if (c < TLE_FMT_POSITIONS) {
        tab[c] = ullCurLoc;
        tab[kW] = c + 1;
        return 0;
    }
    // The tape is needed just for its end of data and header size, which the overflow path uses.
    if (!pDrive->pVirtualTape) return 104;
    return add_overflow(pDrive, tab, ullCurLoc, c, false);
}

// Takes away the last entry of the table or of the block that c falls in. c chooses the place, not
// the entry, so it must be the index of the last mark; any other would still drop the last one
// there.
uint32_t DeleteFMLoc(PVIRTUAL_TAPE_DRIVE pDrive, uint32_t c) {
    if (!pDrive || !pDrive->pullFMTable) return 103;
    uint64_t *tab = pDrive->pullFMTable;
    if (bad_count(tab)) return 104;
    if (c < TLE_FMT_POSITIONS) {
        if (tab[kW] == 0) return 104;
        // The position stays in its word and is hidden by the lower count alone.
        --tab[kW];
        return Rep_UpdateFMTable(pDrive);
    }
    PVIRTUAL_TAPE t = pDrive->pVirtualTape;
    if (!t) return 104;
    uint64_t rloc = 0;
    if (!block_record(tab, t, (c - TLE_FMT_POSITIONS) / TLE_FM_PER_RECORD, &rloc)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: DeleteFM: Can't support more than %d file marks",
                    int(TLE_FM_MAX));
        return 104;
    }
    FMRec r;
    if (uint32_t st = read_rec(pDrive->hAttach, t->ulTapeHdrSize512B, rloc, r)) return st;
    // Lowering an unsigned count of 0 would wrap to a huge number.
    if (r.h.uiNumFMs == 0) return 104;
    --r.h.uiNumFMs;
    if (uint32_t st = write_rec(pDrive, rloc, r)) return st;
    return Rep_UpdateFMTable(pDrive);
}

// Finds the first mark at or after p and stores it with its predecessor and the counts on both
// sides. With marks at 0, 65536 and 131072, p = 65536 gives previous 0, next 65536, one before and
// two after. On an error the four cursor fields keep their old values.
uint32_t SetNextPrevFileMarkPtrs(PVIRTUAL_TAPE_DRIVE pDrive, uint64_t p) {
    if (!pDrive || !pDrive->pVirtualTape || !pDrive->pullFMTable) return 104;
    PVIRTUAL_TAPE t = pDrive->pVirtualTape;
    const uint64_t *tab = pDrive->pullFMTable;
    if (bad_count(tab)) return 104;
    uint32_t total = t->ulNoOfFileMarks, cnt = uint32_t(tab[kW]);
    auto set = [&](uint64_t prev, uint64_t next, uint32_t before, uint32_t after) {
        pDrive->ullPrevFileMarkLoc = prev;
        pDrive->ullNextFileMarkLoc = next;
        pDrive->ulFMBeforeCurLoc = before;
        pDrive->ulFMAfterCurLoc = after;
        return 0u;
    };
    if (cnt == 0) return set(TLE_NONE64, TLE_NONE64, 0, 0);
    for (uint32_t j = 0; j < cnt; ++j)
        if (tab[j] >= p) return set(j ? tab[j - 1] : TLE_NONE64, tab[j], j, total > j ? total - j : 0);
    // No table mark reaches p and the tape has no others, so p lies after the last mark.
    if (total <= cnt) return set(tab[cnt - 1], TLE_NONE64, total, 0);
    if (t->uiFMTableVersion == 1) {
        // A version-1 tape: its marks past the table's 4093 are the three kept after it.
        uint64_t prev = tab[cnt - 1], pos = 0;
        // old_tail refuses an index at or above total, so j cannot pass total and the subtractions
        // below do not wrap.
        uint32_t j = cnt;
        for (; old_tail(t, tab, j, &pos); ++j) {
            if (pos >= p) return set(prev, pos, j, total - j);
            prev = pos;
        }
        return set(prev, TLE_NONE64, j, total - j);
    }

    // The walk starts at the record of table mark 0 and follows each header's link; prevLast
    // carries the last mark seen across from the table to a record, and from one record to the
    // next.
    uint64_t loc = tab[0], prevLast = tab[TLE_FMT_POSITIONS - 1];
    uint32_t counted = TLE_FMT_POSITIONS;
    FMRec r;
    // Limiting the reads to total ends the walk even when damaged links form a circle.
    for (uint32_t reads = 0; loc < t->ullEndOfData && reads < total; ++reads) {
        if (uint32_t st = read_rec(pDrive->hAttach, t->ulTapeHdrSize512B, loc, r)) return st;
        uint32_t n = r.h.uiNumFMs;
        for (uint32_t i = 0; i < n; ++i) {
            uint64_t pos = TLEFMRecordPos(r.p, i);
            if (pos < p) continue;
            uint32_t before = counted + i;
            return set(i ? TLEFMRecordPos(r.p, i - 1) : prevLast, pos, before, total > before ? total - before : 0);
        }
        counted += n;
        if (n) prevLast = TLEFMRecordPos(r.p, n - 1);
        // Stopping at the total keeps the walk away from later records, which can still hold
        // entries from before a cut.
        if (counted >= total) return set(prevLast, TLE_NONE64, total, 0);
        loc = r.h.ullNext;
    }
    TLEDebugMsg(__FILE__, __LINE__,
                "TLE_ERROR: Critical Error: Cannot locate Cur Loc %lld in FM Table %lld %lld %lld %lld or in the FM "
                "blocks. Total FMs=%d, driveVID %d tapeVID %d ",
                (long long)p, (long long)tab[0], (long long)tab[1], (long long)tab[2], (long long)tab[3], int(total),
                int(pDrive->VID), int(t->VID));
    return 104;
}

// Gives the position of mark uiFM, counted from 1. Block and entry are computed, so at most one
// record is read, unlike the chain walk of SetNextPrevFileMarkPtrs.
uint32_t GetTapeHeadLocAtFM(PVIRTUAL_TAPE_DRIVE pDrive, uint32_t uiFM, uint64_t *pullFMLoc) {
    if (!pullFMLoc || !pDrive || !pDrive->pVirtualTape || !pDrive->pullFMTable) return 103;
    PVIRTUAL_TAPE t = pDrive->pVirtualTape;
    const uint64_t *tab = pDrive->pullFMTable;
    if (uiFM < 1 || uiFM > t->ulNoOfFileMarks) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: GetTapeHeadLocATFM: Invalid FM value, Req %d, Filemarks on Tape %d",
                    int(uiFM), int(t->ulNoOfFileMarks));
        return 103;
    }
    if (uiFM <= TLE_FMT_POSITIONS) {
        *pullFMLoc = tab[uiFM - 1];
        return 0;
    }
    if (t->uiFMTableVersion == 1) return old_tail(t, tab, uiFM - 1, pullFMLoc) ? 0 : 104;
    uint32_t n = uiFM - TLE_FMT_POSITIONS;
    // Mark 4094 has n = 1 and falls in block 0, entry 0; mark 12279 has n = 8186 and falls in
    // block 1, entry 0.
    uint32_t k = (n - 1) / TLE_FM_PER_RECORD, e = (n - 1) % TLE_FM_PER_RECORD;
    uint64_t rloc = 0;
    if (!block_record(tab, t, k, &rloc)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: SpaceFM: Can't support more than %d file marks", int(TLE_FM_MAX));
        return 104;
    }
    FMRec r;
    if (uint32_t st = read_rec(pDrive->hAttach, t->ulTapeHdrSize512B, rloc, r)) return st;
    // The tape's total promised this mark but the record holds fewer, so the index contradicts
    // itself.
    if (e >= r.h.uiNumFMs) return 104;
    *pullFMLoc = TLEFMRecordPos(r.p, e);
    return 0;
}

// Drops the mark at ullNextFileMarkLoc and those after it. The mark is found by exact position, so
// a cursor that matches no mark gives 104, while a cursor of all ones means nothing follows and
// succeeds without a change.
uint32_t ResetFileMarkTableToCurLoc(PVIRTUAL_TAPE_DRIVE pDrive) {
    if (!pDrive || !pDrive->pVirtualTape || !pDrive->pullFMTable) return 104;
    PVIRTUAL_TAPE t = pDrive->pVirtualTape;
    uint64_t *tab = pDrive->pullFMTable;
    uint64_t next = pDrive->ullNextFileMarkLoc;
    if (next == TLE_NONE64) {
        TLEDebugMsg(__FILE__, __LINE__, "No need to Reset FMs as pDrive's NextFMLoc is already %lld", (long long)next);
        return 0;
    }
    if (bad_count(tab)) return 104;
    uint32_t cnt = uint32_t(tab[kW]), total = 0;
    // An empty table leaves nothing to search, so the total becomes 0.
    bool found = cnt == 0;
    for (uint32_t j = 0; j < cnt && !found; ++j) {
        if (tab[j] != next) continue;
        tab[kW] = j;
        // Clearing the words as well as the count keeps dropped positions out of lookups that go
        // by word, such as isFileMark.
        for (uint32_t w = j; w < TLE_FMT_POSITIONS; ++w) tab[w] = TLE_NONE64;
        if (uint32_t st = Rep_UpdateFMTable(pDrive)) return st;
        total = j;
        found = true;
    }
    if (!found) {
        uint64_t loc = tab[0];
        uint32_t counted = TLE_FMT_POSITIONS;
        FMRec r;
        for (uint32_t reads = 0; !found && loc < t->ullEndOfData && reads < t->ulNoOfFileMarks; ++reads) {
            if (uint32_t st = read_rec(pDrive->hAttach, t->ulTapeHdrSize512B, loc, r)) return st;
            for (uint32_t i = 0; i < r.h.uiNumFMs; ++i) {
                if (TLEFMRecordPos(r.p, i) != next) continue;
                // Entry i and those after it drop out of the count, their bytes staying in place.
                // Records further along are not rewritten: the lower total hides them, and
                // add_overflow sets their count anew when marks reach them again.
                r.h.uiNumFMs = i;
                if (uint32_t st = write_rec(pDrive, loc, r)) return st;
                if (uint32_t st = Rep_UpdateFMTable(pDrive)) return st;
                total = counted + i;
                found = true;
                break;
            }
            counted += r.h.uiNumFMs;
            loc = r.h.ullNext;
        }
        if (!found) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: ResetFMs: Couldnt find %lld in the FM Table or in FM blocks",
                        (long long)next);
            return 104;
        }
    }
    // Set after the writes have succeeded, so a failed write leaves the tape's old total.
    t->ulNoOfFileMarks = total;
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: ResetFMs: New FM count on Tape %d [%s]: %d", int(t->VID), t->sBarCode,
                int(total));
    if (total == 0) {
        t->ullFirstFileMarkLoc = TLE_NONE64;
        pDrive->ullPrevFileMarkLoc = TLE_NONE64;
    }
    // Nothing follows the head now, and a second call returns at once.
    pDrive->ullNextFileMarkLoc = TLE_NONE64;
    return 0;
}

// Tells whether mark c, counted from 0, lies at ullCurLoc; it compares that one entry and does not
// search. 1 is yes and 0 is no, but errors such as 103 and 104 are not zero either, so callers
// must compare with 1. It takes the attach handle and header size directly and so needs no drive.
uint32_t isFileMark(PVIRTUAL_TAPE pTape, int hAttach, uint32_t ulTapeHdrSize512B, uint64_t *tab, uint64_t ullCurLoc,
                    uint32_t c) {
    if (!pTape || !tab) return 103;
    if (c < TLE_FMT_POSITIONS) return tab[c] == ullCurLoc ? 1 : 0;
    if (c > TLE_FM_MAX - 1) return 104;
    if (pTape->uiFMTableVersion == 1) {
        uint64_t pos = 0;
        return old_tail(pTape, tab, c, &pos) && pos == ullCurLoc ? 1 : 0;
    }
    uint32_t k = (c - TLE_FMT_POSITIONS) / TLE_FM_PER_RECORD, e = (c - TLE_FMT_POSITIONS) % TLE_FM_PER_RECORD;
    uint64_t rloc = 0;
    if (!block_record(tab, pTape, k, &rloc)) return 104;
    FMRec r;
    if (uint32_t st = read_rec(hAttach, ulTapeHdrSize512B, rloc, r)) return st;
    // The count is checked first, because an entry beyond it may still hold the position of a
    // removed mark.
    return e < r.h.uiNumFMs && TLEFMRecordPos(r.p, e) == ullCurLoc ? 1 : 0;
}
