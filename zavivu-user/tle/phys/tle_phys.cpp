/*
 * Answers calls into the physical-device and tape-caching side with scripted results, and forwards
 * a few to functions installed at run time. Most operations end in tle_phys_placeholder, which
 * counts the call under the operation's name and returns the status stored for that name, or a
 * default. Some also note a VID first, so that a test can read back what they were given. Scripts,
 * counts, notes and barcodes share one state behind a mutex, while the hooks and settings are
 * separate atomics read without it.
 */
#include "tle_phys.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "tle_phys_records.h"

std::atomic<uint8_t> gbEnableTapeCaching{0};
std::atomic<uint32_t> gbIncrementalExport{1};
std::atomic<uint32_t> guiSyncFMThres{20};
std::atomic<bool> gbLMClientRegistered{false};

int init_main() {
    gbLMClientRegistered = true;
    return 0;
}

uint32_t TC_AutoRenewCacheTape(VIRTUAL_TAPE_DRIVE *, TLE_REQUEST *) {
    return tle_phys_placeholder("TC_AutoRenewCacheTape", TLE_PHYS_NOT_AVAILABLE);
}

namespace {

// The maps are keyed by the text of the operation name, not by pointer, so a test's literal and
// the one in the body match even when they are different objects. A misspelt name raises no error:
// it simply scripts or counts a separate entry.
struct placeholder_state {
    std::mutex mu;
    // A missing entry and a stored 0 are different: the first yields the caller's default, the
    // second answers 0.
    std::map<std::string, uint32_t> status;
    std::map<std::string, int> calls;
    std::map<std::string, std::vector<uint32_t>> noted;
    std::vector<std::string> barcodes;  // of DirectTapeAccess
};

placeholder_state &placeholders() {
    // A function-local static is built on first use and its construction is thread-safe, so a call
    // made during another file's static initialisation still finds a live state.
    static placeholder_state s;
    return s;
}

}  // namespace

// The call is counted whether or not a status is set. For example, "TC_ReclamTapes" answers 0 by
// default, and after tle_phys_placeholder_set("TC_ReclamTapes", 5) it answers 5; both calls count.
// The mutex is not recursive, so a caller must not already hold it.
uint32_t tle_phys_placeholder(const char *op, uint32_t dflt) {
    placeholder_state &s = placeholders();
    std::lock_guard<std::mutex> g(s.mu);
    ++s.calls[op];
    auto it = s.status.find(op);
    return it == s.status.end() ? dflt : it->second;
}

// Unlike tle_phys_placeholder, an unscripted call leaves the count alone and does not write
// *status, because the caller then goes on to its real body. A scripted 0 still returns true.
bool tle_phys_placeholder_scripted(const char *op, uint32_t *status) {
    placeholder_state &s = placeholders();
    std::lock_guard<std::mutex> g(s.mu);
    auto it = s.status.find(op);
    if (it == s.status.end()) return false;
    ++s.calls[op];
    if (status) *status = it->second;
    return true;
}

void tle_phys_placeholder_set(const char *op, uint32_t status) {
    placeholder_state &s = placeholders();
    std::lock_guard<std::mutex> g(s.mu);
    s.status[op] = status;
}

int tle_phys_placeholder_calls(const char *op) {
    placeholder_state &s = placeholders();
    std::lock_guard<std::mutex> g(s.mu);
    // Looks the name up with find, so that asking about an operation never called adds no entry.
    auto it = s.calls.find(op);
    return it == s.calls.end() ? 0 : it->second;
}

void tle_phys_placeholder_reset() {
    placeholder_state &s = placeholders();
    std::lock_guard<std::mutex> g(s.mu);
    s.status.clear();
    s.calls.clear();
    s.noted.clear();
    s.barcodes.clear();
    // The stub VID lives outside the locked state and needs its own clearing. The setter only
    // stores an atomic, so calling it with the mutex held cannot deadlock. Installed hooks and the
    // global settings survive a reset.
    tle_phys_stub_of_barcode(0);
}

void tle_phys_placeholder_note(const char *op, uint32_t vid) {
    placeholder_state &s = placeholders();
    std::lock_guard<std::mutex> g(s.mu);
    s.noted[op].push_back(vid);
}

// Returns a copy made under the lock, so later notes or a reset do not disturb the caller's list.
std::vector<uint32_t> tle_phys_placeholder_noted(const char *op) {
    placeholder_state &s = placeholders();
    std::lock_guard<std::mutex> g(s.mu);
    auto it = s.noted.find(op);
    return it == s.noted.end() ? std::vector<uint32_t>{} : it->second;
}

uint32_t IsStubTape(uint32_t) {
    // Returns before the placeholder, so while caching is off a scripted status is ignored and the
    // call is not counted.
    if (!gbEnableTapeCaching) return 0;
    return tle_phys_placeholder("IsStubTape");
}

uint32_t TC_ReclamTapes(VIRTUAL_TAPE *, int) {
    return tle_phys_placeholder("TC_ReclamTapes");
}

uint32_t CheckIfPhysicalTapeUsedForTapeCaching(uint32_t, const char *) {
    return tle_phys_placeholder("CheckIfPhysicalTapeUsedForTapeCaching");
}

uint32_t TCReclaim_ExportedTape(uint32_t TapeVID, uint32_t) {
    tle_phys_placeholder_note("TCReclaim_ExportedTape", TapeVID);
    return tle_phys_placeholder("TCReclaim_ExportedTape");
}

uint32_t TC_MovePhysicalTapeToIESlot(VIRTUAL_TAPE *) {
    return tle_phys_placeholder("TC_MovePhysicalTapeToIESlot", TLE_PHYS_NOT_AVAILABLE);
}

// ---- Physical devices of an attached repository -------------------------------------------------

uint32_t P_HARLANK400InitLib(_LCB *) {
    return tle_phys_placeholder("P_HARLANK400InitLib", TLE_PHYS_NOT_AVAILABLE);
}

uint32_t P_HARLANK400Inventory(uint32_t) {
    return tle_phys_placeholder("P_HARLANK400Inventory", TLE_PHYS_NOT_AVAILABLE);
}

uint32_t P_HARLANK400MoveMedium(_LCB *, uint32_t, uint32_t, int) {
    return tle_phys_placeholder("P_HARLANK400MoveMedium", TLE_PHYS_NOT_AVAILABLE);
}

uint32_t P_HARLANK400MoveTapeToIESlot(_LCB *, const char *, int) {
    return tle_phys_placeholder("P_HARLANK400MoveTapeToIESlot", TLE_PHYS_NOT_AVAILABLE);
}

void CheckTapeCachingPolicy(REP_CONTROL_BLOCK *) {
    tle_phys_placeholder("CheckTapeCachingPolicy");
}

namespace {
std::atomic<tle_phys_media_type_fn> g_media_type{nullptr};
}  // namespace

void TLESetPhysMediaType(tle_phys_media_type_fn fn) { g_media_type = fn; }

namespace {
std::atomic<tle_phys_unload_fn> g_unload{nullptr};
}  // namespace

void TLESetPhysUnload(tle_phys_unload_fn fn) { g_unload = fn; }

uint32_t P_UnloadTape(uint32_t LibVID, uint32_t DriveVID, uint32_t uiSlotNo) {
    uint32_t scripted = 0;
    // A script takes precedence over the installed body, even when the scripted status is 0, so no
    // command is sent in that case.
    if (tle_phys_placeholder_scripted("P_UnloadTape", &scripted)) return scripted;
    // The hook is read once into a local, so the pointer tested for null is the one called even if
    // another thread replaces it in between.
    tle_phys_unload_fn fn = g_unload;
    // Without the body no physical device was ever set up, so none is known.
    return fn ? fn(LibVID, DriveVID, uiSlotNo) : TLE_PHYS_BAD_ARG;
}

// With no lookup installed, *media is left untouched, so callers must check the status before
// using it.
uint32_t tle_phys_media_type(const char *vendor, const char *product, uint8_t *media) {
    tle_phys_media_type_fn fn = g_media_type;
    return fn ? fn(vendor, product, media) : TLE_PHYS_BAD_ARG;
}

// ---- Assignment, removal and reset ---------------------------------------------------------------

uint32_t TC_SendDeleteStubTapeMsg(uint32_t VTapeVID) {
    tle_phys_placeholder_note("TC_SendDeleteStubTapeMsg", VTapeVID);
    return tle_phys_placeholder("TC_SendDeleteStubTapeMsg", TLE_PHYS_NOT_AVAILABLE);
}

namespace {
// Default answer when no script is set; being non-zero, it also keeps the stub VID from being
// written.
constexpr uint32_t kNoSuchTape = 106;
std::atomic<uint32_t> g_stub_vid{0};
std::atomic<tle_phys_is_da_tape_fn> g_is_da{nullptr};
std::atomic<tle_phys_delete_da_tape_fn> g_delete_da{nullptr};
}  // namespace

void tle_phys_stub_of_barcode(uint32_t StubVID) { g_stub_vid = StubVID; }

uint32_t TC_UnloadStubTapeFromPhysicalLib(uint32_t PhyLibVID, const char *, uint32_t *pStubVID) {
    tle_phys_placeholder_note("TC_UnloadStubTapeFromPhysicalLib", PhyLibVID);
    uint32_t st = tle_phys_placeholder("TC_UnloadStubTapeFromPhysicalLib", kNoSuchTape);
    // The VID is handed out only on status 0 and for a non-null pointer. With status 0 scripted
    // and stub VID 42 set, *pStubVID becomes 42; with the default 106 it keeps its earlier value.
    if (st == 0 && pStubVID) *pStubVID = g_stub_vid;
    return st;
}

uint32_t TC_DeleteAllStubTapesDueToUnassignPLib(_LCB *hLib) {
    // A null library is noted as VID 0, so the note and the count stay in step.
    tle_phys_placeholder_note("TC_DeleteAllStubTapesDueToUnassignPLib", hLib ? hLib->VID : 0);
    return tle_phys_placeholder("TC_DeleteAllStubTapesDueToUnassignPLib");
}

void TLESetPhysDATape(tle_phys_is_da_tape_fn is_da, tle_phys_delete_da_tape_fn del) {
    g_is_da = is_da;
    g_delete_da = del;
}

bool tle_phys_is_da_tape(uint32_t TapeVID) {
    tle_phys_is_da_tape_fn fn = g_is_da;
    // VID 0 never reaches the hook; it is answered false here, as is any VID while no hook is
    // installed.
    return TapeVID != 0 && fn && fn(TapeVID);
}

uint32_t tle_phys_delete_da_tape(uint32_t TapeVID) {
    tle_phys_delete_da_tape_fn fn = g_delete_da;
    // Without a hook this answers 0, the same value as a successful removal, so the status alone
    // does not show that a tape was removed.
    return fn ? fn(TapeVID) : 0;
}

uint32_t DirectTapeAccess(char *barcode, uint32_t lib) {
    {
        // The inner block releases the mutex before the two calls below, which lock it again;
        // holding it across them would deadlock. A null barcode is stored as an empty string, so
        // there is still one barcode for each noted library.
        placeholder_state &s = placeholders();
        std::lock_guard<std::mutex> g(s.mu);
        s.barcodes.emplace_back(barcode ? barcode : "");
    }
    tle_phys_placeholder_note("DirectTapeAccess", lib);
    return tle_phys_placeholder("DirectTapeAccess", TLE_PHYS_NOT_AVAILABLE);
}

std::vector<std::string> tle_phys_direct_access_barcodes() {
    placeholder_state &s = placeholders();
    std::lock_guard<std::mutex> g(s.mu);
    return s.barcodes;
}

// ---- Job checks of the tape management commands ---------------------------------------------------


// ---- Settings held by the emulation that this subsystem reads ------------------------------------

std::atomic<int32_t> giTimeZone{-300};
std::atomic<uint32_t> guiDiskCapacityThreshold{100};

uint32_t DisplayTapeCachingPolicy() {
    return tle_phys_placeholder("DisplayTapeCachingPolicy", TLE_PHYS_NOT_AVAILABLE);
}
