/*
 * Turns each management command into one line of text, appends it to a shared list and answers a
 * scripted or default status. The small formatters build the argument text, and record stores the
 * line and then asks tle_phys_placeholder for the answer. The list has its own mutex, apart from
 * the one guarding the scripts, and tle_phys_cmd_note lets operations elsewhere add lines to the
 * same sequence. Clearing the lines and clearing the scripts are therefore two separate resets.
 */
#include "tle_phys_cmds.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "tle_phys.h"
#include "tle_phys_records.h"

namespace {

// Guards g_calls only; the scripted statuses are behind a different mutex.
std::mutex g_mu;
std::vector<std::string> g_calls;

// Reads at most max characters, so a fixed-width field without a terminator is not overrun. The
// brackets keep cases apart: a null pointer gives null, an empty text gives [], and the text
// "null" gives [null].
std::string text(const char *s, size_t max) {
    return s ? "[" + std::string(s, strnlen(s, max)) + "]" : "null";
}
// Writes two lower-case digits per byte, high half first: 0x3f gives d[3] and d[15], "3f". The
// pointer must cover n bytes; zero bytes inside do not end the output.
std::string hex(const void *p, size_t n) {
    if (!p) return "null";
    static const char *d = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = static_cast<const uint8_t *>(p)[i];
        out += {d[b >> 4], d[b & 15]};
    }
    return out;
}
// Joins the values with commas inside braces, so 5, 0, 7 become {5,0,7}. A null list gives null,
// while a non-null list with n of 0 gives {}.
std::string vids(const uint32_t *v, uint32_t n) {
    if (!v) return "null";
    std::string out;
    for (uint32_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(v[i]);
    return "{" + out + "}";
}
// Each entry is written as slot, colon and bracketed barcode: slot 3 with barcode A1 gives
// {3:[A1]}. The list must hold at least n entries.
std::string tapes(const PHYS_TAPE_INFO *t, uint32_t n) {
    if (!t) return "null";
    std::string out;
    for (uint32_t i = 0; i < n; ++i)
        out += (i ? "," : "") + std::to_string(t[i].iSlotNo) + ":" + text(t[i].sBarCode, TLE_BARCODE_LEN - 1);
    return "{" + out + "}";
}

// Records the call; answers the status set for op, by default dflt: not available for an operation
// that would act, 0 for a query whose true answer here is "none".
uint32_t record(const char *op, const std::string &args, uint32_t dflt = TLE_PHYS_NOT_AVAILABLE) {
    {
        // The inner block drops g_mu before the placeholder takes its own mutex, so the two locks
        // are never held together and no lock order has to be kept. The line is stored before the
        // status is looked up, so calls answered with a failure are listed too.
        std::lock_guard<std::mutex> g(g_mu);
        g_calls.push_back(std::string(op) + " " + args);
    }
    return tle_phys_placeholder(op, dflt);
}
// Taking a 64-bit signed value lets 32-bit arguments of either sign print unchanged: an int of -1
// gives -1 and a uint32_t of 4294967295 gives 4294967295.
std::string n(int64_t v) { return std::to_string(v); }

}  // namespace

// The one count uiNoTapes bounds all three lists, so each non-null list must have that many
// entries. Everything is turned into text during the call, so no caller pointer is kept
// afterwards.
uint32_t ImportTapeFromLib(uint32_t PLibVID, const PHYS_TAPE_INFO *pPTapeList, const uint32_t *pNewTapeVIDList,
                           uint32_t uiNoTapes, uint32_t VLibVID, const PHYS_TAPE_INFO *pVTapeList,
                           uint32_t uiImportMode, const char *Desc, const uint8_t *ImportKey) {
    return record("ImportTapeFromLib", n(PLibVID) + " " + tapes(pPTapeList, uiNoTapes) + " " +
                                           vids(pNewTapeVIDList, uiNoTapes) + " " + n(uiNoTapes) + " " + n(VLibVID) +
                                           " " + tapes(pVTapeList, uiNoTapes) + " " + n(uiImportMode) + " " +
                                           text(Desc, TLE_JOB_DESC_LEN) + " " + hex(ImportKey, TLE_MGT_KEY_LEN));
}

// The empty or null state of each text stays visible in the line, since an empty barcode prints as
// [] and a missing one as null.
uint32_t ImportTapeFromDrive(uint32_t DriveVID, uint32_t VLibVID, uint32_t uiSlot, uint32_t NewTapeVID,
                             uint32_t uiImportMode, const char *sBarCode, const char *sJobDesc,
                             const uint8_t *ucImportKey) {
    return record("ImportTapeFromDrive", n(DriveVID) + " " + n(VLibVID) + " " + n(uiSlot) + " " + n(NewTapeVID) +
                                             " " + n(uiImportMode) + " " + text(sBarCode, TLE_BARCODE_LEN - 1) +
                                             " " + text(sJobDesc, TLE_JOB_DESC_LEN) + " " +
                                             hex(ucImportKey, TLE_MGT_KEY_LEN));
}

uint32_t P_HARLANK400Enable(S_ENABLE_HARLANK400 *p) {
    return record("P_HARLANK400Enable", n(p->RepID) + " " + n(p->PLibVID) + " " + n(p->iLibType) + " " +
                                            text(p->LibConfig.libName, sizeof p->LibConfig.libName) + " " +
                                            n(p->LibConfig.category));
}

uint32_t P_HARLANK400GetLibStatus(S_GET_ENABLED_LIB_STATUS *p) {
    return record("P_HARLANK400GetLibStatus", n(p->PLibVID) + " " + n(p->iLibType));
}

// ---- Moves of physical elements and the job check ---------------------------------------------

void tle_phys_cmd_note(const std::string &line) {
    std::lock_guard<std::mutex> g(g_mu);
    g_calls.push_back(line);
}

// Returns a copy taken under the lock, so the caller can walk it while other threads go on
// recording.
std::vector<std::string> tle_phys_cmd_calls() {
    std::lock_guard<std::mutex> g(g_mu);
    return g_calls;
}

// Clears only the lines; call counts and scripted statuses stay until tle_phys_placeholder_reset.
void tle_phys_cmd_calls_reset() {
    std::lock_guard<std::mutex> g(g_mu);
    g_calls.clear();
}

// ---- Settings, queries, tape caching, shredding and library-manager categories -------------------

uint32_t SetTapeCachingPolicy(S_SET_LIB_TAPE_CACHING_POLICY *p) {
    // A null record still produces a line and an answer, and returning here keeps the field reads
    // below from touching it.
    if (!p) return record("SetTapeCachingPolicy", "null");
    std::string days;
    // All seven day entries are written in array order, set or not, so an entry's position in the
    // braces gives its index.
    for (int i = 0; i < 7; ++i) days += (i ? "," : "") + n(p->uiDayOfWeek[i]);
    return record("SetTapeCachingPolicy",
                  n(p->VLibVID) + " " + n(p->PLibVID) + " " + n(p->uiTriggerOrAnd) + " " +
                      n(p->uiTriggerOption) + " " + n(p->uiReclamationOption) + " " + n(p->uiAgeBasedInDays) +
                      " " + n(p->uiMinDiskSpaceReqInPercent) + " " + n(p->uiRetentionPeriod) + " " +
                      n(p->ulPolicyRunTime) + " {" + days + "}");
}

uint32_t DisableTapeCachingPolicy(S_DISABLE_LIB_TAPE_CACHING_POLICY *p) {
    return record("DisableTapeCachingPolicy", p ? n(p->VLibVID) : "null");
}

// The default is 0 instead of not available, so the caller sees the request accepted although
// nothing is deleted; a scripted status still overrides it.
uint32_t DeleteLeastUsedMigratedTapes(S_DELETE_LEAST_USED_MIGRATED_TAPES *p) {
    return record("DeleteLeastUsedMigratedTapes", p ? n(p->ulCapacityNeeded) : "null", 0);
}

uint32_t TCRelaim_VirtualTapeManualy(uint32_t TapeVID) {
    return record("TCRelaim_VirtualTapeManualy", n(TapeVID));
}

uint32_t TC_SetDiskCapacityThreshold(uint32_t uiDiskCapacityThreshold) {
    return record("TC_SetDiskCapacityThreshold", n(uiDiskCapacityThreshold));
}

uint32_t TC_ManualMigrateToTape(uint32_t TapeVID) {
    return record("TC_ManualMigrateToTape", n(TapeVID));
}

// The capacity fields are recorded as the caller passed them and are not updated, so a scripted 0
// does not mean they hold fresh figures.
uint32_t TC_CheckSystemSpaceUsage(S_VTL_CAPACITY_USAGE *p) {
    if (!p) return record("TC_CheckSystemSpaceUsage", "null");
    return record("TC_CheckSystemSpaceUsage",
                  n(p->TapeVID) + " " + n(p->ulTotalCapacityInMB) + " " + n(p->ulAvalableCapacityInMB));
}

uint32_t TC_GetTapeListForRelamation(S_GETRECLAIM_TAPE_LIST *p, RECLAIM_TAPE_INFO *pList) {
    if (!p) return record("TC_GetTapeListForRelamation", "null", 0);
    // Only the presence of pList is recorded, because its entries are output space that may not be
    // initialised yet. The range is logged without being checked.
    return record("TC_GetTapeListForRelamation",
                  n(p->iStartTapeNo) + " " + n(p->iEndTapeNo) + " " + (pList ? "list" : "null"), 0);
}

uint32_t TS_TapeShreddingJob(S_TAPE_SHRED *p) {
    if (!p) return record("TS_TapeShreddingJob", "null");
    return record("TS_TapeShreddingJob",
                  n(p->TapeVID) + " " + n(p->bDeleteAfterShred) + " " + n(p->iNumberOfTimeToShred));
}

uint32_t TS_CancelTapeShredding(uint32_t TapeVID) {
    return record("TS_CancelTapeShredding", n(TapeVID));
}

uint32_t TS_GetTapeShreddingStatus(S_TAPE_SHRED_STATUS *p) {
    return record("TS_GetTapeShreddingStatus", p ? n(p->TapeVID) : "null");
}

uint32_t P_HARLANK400GetScratchTapeList(_LCB *hLib, PTAPE_INFO *pTapeList, int iTapeRequest,
                                        int *piTapeReturn) {
    // The count is zeroed before the status is known, so even a scripted 0 tells the caller the
    // list is empty and no unfilled entry gets read.
    if (piTapeReturn) *piTapeReturn = 0;
    return record(
        "P_HARLANK400GetScratchTapeList",
        (hLib ? n(hLib->VID) : "null") + " " + (pTapeList ? "list" : "null") + " " + n(iTapeRequest));
}

uint32_t P_ChangeCategory(_LCB *hLib, S_CHANGE_CATEGORY_OF_TAPE *p) {
    // Either pointer may be null on its own. With library VID 7 and no record the line is
    // "P_ChangeCategory 7 null". Otherwise the library's own VID comes first and the record's
    // PLibVID second, so a mismatch between the two shows in the line.
    if (!p) return record("P_ChangeCategory", (hLib ? n(hLib->VID) : "null") + " null");
    return record("P_ChangeCategory", (hLib ? n(hLib->VID) : "null") + " " + n(p->PLibVID) + " " +
                                          text(p->sBarCode, TLE_BARCODE_LEN - 1) + " " + n(p->source_cat) +
                                          " " + n(p->target_cat));
}
