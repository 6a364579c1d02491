#include "tle_phys.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "tle_phys_records.h"
#include "zv_util.h"

std::atomic<uint8_t> gbEnableTapeCaching{0};
std::atomic<uint32_t> gbIncrementalExport{1};
std::atomic<uint32_t> guiSyncFMThres{20};
std::atomic<bool> gbLMClientRegistered{false};

int init_main() {
    gbLMClientRegistered = true;
    return 0;
}

int get_md5_hash(const void *source, size_t insize, void *hashbuf, size_t outbufsize) {
    if (outbufsize < 16 || hashbuf == nullptr) return -1;
    md5_state st;
    brevan_md5(&st, nullptr, 0);
    if (insize > 0 && source != nullptr) brevan_md5(&st, const_cast<void *>(source), insize);
    brevan_md5(&st, hashbuf, 0);
    return 0;
}

uint32_t TC_AutoRenewCacheTape(VIRTUAL_TAPE_DRIVE *, TLE_REQUEST *) {
    return tle_phys_placeholder("TC_AutoRenewCacheTape", TLE_PHYS_NOT_AVAILABLE);
}

namespace {

struct placeholder_state {
    std::mutex mu;
    std::map<std::string, uint32_t> status;
    std::map<std::string, int> calls;
    std::map<std::string, std::vector<uint32_t>> noted;
    std::vector<std::string> barcodes;  // of DirectTapeAccess
};

placeholder_state &placeholders() {
    static placeholder_state s;
    return s;
}

}  // namespace

uint32_t tle_phys_placeholder(const char *op, uint32_t dflt) {
    placeholder_state &s = placeholders();
    std::lock_guard<std::mutex> g(s.mu);
    ++s.calls[op];
    auto it = s.status.find(op);
    return it == s.status.end() ? dflt : it->second;
}

void tle_phys_placeholder_set(const char *op, uint32_t status) {
    placeholder_state &s = placeholders();
    std::lock_guard<std::mutex> g(s.mu);
    s.status[op] = status;
}

int tle_phys_placeholder_calls(const char *op) {
    placeholder_state &s = placeholders();
    std::lock_guard<std::mutex> g(s.mu);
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
}

void tle_phys_placeholder_note(const char *op, uint32_t vid) {
    placeholder_state &s = placeholders();
    std::lock_guard<std::mutex> g(s.mu);
    s.noted[op].push_back(vid);
}

std::vector<uint32_t> tle_phys_placeholder_noted(const char *op) {
    placeholder_state &s = placeholders();
    std::lock_guard<std::mutex> g(s.mu);
    auto it = s.noted.find(op);
    return it == s.noted.end() ? std::vector<uint32_t>{} : it->second;
}

int AddTapeToDelayedDeleteList(uint32_t, uint32_t, uint32_t) {
    return int(tle_phys_placeholder("AddTapeToDelayedDeleteList", TLE_PHYS_NOT_AVAILABLE));
}

uint32_t IsStubTape(uint32_t) {
    if (!gbEnableTapeCaching) return 0;
    return tle_phys_placeholder("IsStubTape");
}

uint32_t TC_ReclamTapes(VIRTUAL_TAPE *, int) {
    return tle_phys_placeholder("TC_ReclamTapes");
}

int RemoveTapeFromDelayedDeleteList(uint32_t) {
    return int(tle_phys_placeholder("RemoveTapeFromDelayedDeleteList"));
}

uint32_t P_UnloadTape(uint32_t, uint32_t, uint32_t) {
    return tle_phys_placeholder("P_UnloadTape", TLE_PHYS_NOT_AVAILABLE);
}

uint32_t P_FreeSlot(uint32_t, int) {
    return tle_phys_placeholder("P_FreeSlot");
}

uint32_t P_FreeDrive(_DCB *hDrive) {
    return tle_phys_placeholder("P_FreeDrive", hDrive ? 0 : 103);
}

uint32_t TC_MovePhysicalTapeToIESlot(VIRTUAL_TAPE *) {
    return tle_phys_placeholder("TC_MovePhysicalTapeToIESlot", TLE_PHYS_NOT_AVAILABLE);
}

// ---- Physical devices of an attached repository -------------------------------------------------

std::atomic<uint32_t> guiNoPLibs{0};
std::atomic<uint32_t> guiNoPDrives{0};

namespace {

std::mutex g_pdev_mu;
LIST *g_plibs = nullptr;  // gpPLibList
LIST *g_pdrives = nullptr;

int count_list(LIST *l) {
    int n = 0;
    for (; l; l = l->next) ++n;
    return n;
}

uint32_t link_block(LIST **head, LIST *item, std::atomic<uint32_t> &counter) {
    std::lock_guard<std::mutex> g(g_pdev_mu);
    if (count_list(*head) >= TLE_PHYS_LIST_MAX) return 100;
    ListAddToTail(head, item);
    ++counter;
    return 0;
}

}  // namespace

_LCB *P_AllocLCB() {
    if (tle_phys_placeholder("P_AllocLCB")) return nullptr;
    auto *p = static_cast<_LCB *>(calloc(1, sizeof(_LCB)));
    if (p) p->hAttach = -1;
    return p;
}

_DCB *P_AllocDrive() {
    if (tle_phys_placeholder("P_AllocDrive")) return nullptr;
    auto *p = static_cast<_DCB *>(calloc(1, sizeof(_DCB)));
    if (p) p->hAttach = -1;
    return p;
}

uint32_t P_InitLib(uint32_t PLibVID, int, _LCB *hLib) {
    if (uint32_t st = tle_phys_placeholder("P_InitLib", TLE_PHYS_NOT_AVAILABLE)) return st;
    if (!hLib) return 103;
    hLib->VID = PLibVID;
    return link_block(&g_plibs, &hLib->List, guiNoPLibs);
}

uint32_t P_InitDrive(uint32_t PDriveVID, int, int, _LCB *hLib, _DCB *hDrive) {
    if (uint32_t st = tle_phys_placeholder("P_InitDrive", TLE_PHYS_NOT_AVAILABLE)) return st;
    if (!hDrive) return 103;
    hDrive->VID = PDriveVID;
    hDrive->hLib = hLib;
    return link_block(&g_pdrives, &hDrive->List, guiNoPDrives);
}

uint32_t P_HARLANK400InitLib(_LCB *) {
    return tle_phys_placeholder("P_HARLANK400InitLib", TLE_PHYS_NOT_AVAILABLE);
}

uint32_t P_HARLANK400Inventory(uint32_t) {
    return tle_phys_placeholder("P_HARLANK400Inventory", TLE_PHYS_NOT_AVAILABLE);
}

_LCB *P_LocateLib(uint32_t LibVID) {
    std::lock_guard<std::mutex> g(g_pdev_mu);
    for (LIST *l = g_plibs; l; l = l->next)
        if (reinterpret_cast<_LCB *>(l)->VID == LibVID) return reinterpret_cast<_LCB *>(l);
    return nullptr;
}

_DCB *P_LocateDrive(uint32_t DriveVID) {
    std::lock_guard<std::mutex> g(g_pdev_mu);
    for (LIST *l = g_pdrives; l; l = l->next)
        if (reinterpret_cast<_DCB *>(l)->VID == DriveVID) return reinterpret_cast<_DCB *>(l);
    return nullptr;
}

_LCB *P_LocateTape(const char *sBarCode) {
    if (sBarCode == nullptr || sBarCode[0] == 0) return nullptr;
    std::lock_guard<std::mutex> g(g_pdev_mu);
    for (LIST *l = g_plibs; l; l = l->next) {
        _LCB *lib = reinterpret_cast<_LCB *>(l);
        for (int i = 0; lib->pSlots && i < lib->iNoSlots; ++i) {
            const _PHYSSLOT &s = lib->pSlots[i];
            if (s.iSlotStatus == 1 && strncmp(s.sBarCode, sBarCode, sizeof s.sBarCode) == 0) return lib;
        }
    }
    return nullptr;
}

_DCB *tle_phys_loaded_drive(const char *sBarCode) {
    if (sBarCode == nullptr || sBarCode[0] == 0) return nullptr;
    std::lock_guard<std::mutex> g(g_pdev_mu);
    for (LIST *l = g_pdrives; l; l = l->next) {
        _DCB *d = reinterpret_cast<_DCB *>(l);
        if (d->iDriveStatus == 2 && strncmp(d->sBarCode, sBarCode, sizeof d->sBarCode) == 0) return d;
    }
    return nullptr;
}

void P_CleanUpPDHOfRep(uint32_t RepVID) {
    tle_phys_placeholder("P_CleanUpPDH");
    std::lock_guard<std::mutex> g(g_pdev_mu);
    for (LIST *l = g_pdrives, *next; l; l = next) {
        next = l->next;
        if (reinterpret_cast<_DCB *>(l)->RepVID != RepVID) continue;
        ListRemove(&g_pdrives, l);
        --guiNoPDrives;
        free(l);
    }
    for (LIST *l = g_plibs, *next; l; l = next) {
        next = l->next;
        if (reinterpret_cast<_LCB *>(l)->RepVID != RepVID) continue;
        ListRemove(&g_plibs, l);
        --guiNoPLibs;
        free(l);
    }
}

uint32_t StartInventoryOfAllPLibs() {
    return tle_phys_placeholder("StartInventoryOfAllPLibs", TLE_PHYS_NOT_AVAILABLE);
}

int tle_phys_lib_count() {
    std::lock_guard<std::mutex> g(g_pdev_mu);
    return count_list(g_plibs);
}

int tle_phys_drive_count() {
    std::lock_guard<std::mutex> g(g_pdev_mu);
    return count_list(g_pdrives);
}

uint32_t DirectTapeAccess(char *barcode, uint32_t lib) {
    {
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

uint32_t CheckIfAnyJobsRunningOnVLib(uint32_t LibVID) {
    tle_phys_placeholder_note("CheckIfAnyJobsRunningOnVLib", LibVID);
    return tle_phys_placeholder("CheckIfAnyJobsRunningOnVLib");
}

// ---- Settings held by the emulation that this subsystem reads ------------------------------------

std::atomic<int32_t> giTimeZone{-300};
std::atomic<uint32_t> guiDiskCapacityThreshold{100};

uint32_t DisplayTapeCachingPolicy() {
    return tle_phys_placeholder("DisplayTapeCachingPolicy", TLE_PHYS_NOT_AVAILABLE);
}

uint32_t DumpTapesMarkedForDeletion() {
    return tle_phys_placeholder("DumpTapesMarkedForDeletion");
}

void P_ForEachPhysDevice(void (*lib_fn)(const _LCB *, void *), void (*drive_fn)(const _DCB *, void *),
                         void *ctx) {
    std::lock_guard<std::mutex> g(g_pdev_mu);
    for (LIST *l = g_plibs; l && lib_fn; l = l->next) lib_fn(reinterpret_cast<const _LCB *>(l), ctx);
    for (LIST *l = g_pdrives; l && drive_fn; l = l->next) drive_fn(reinterpret_cast<const _DCB *>(l), ctx);
}
