/*
 * Keeps the global lists of physical libraries and drives, and controls who may use a record and
 * when it is freed. A record is allocated, linked, found by VID and finally unlinked. One mutex
 * guards the lists and the hold counts, and a hold keeps the cleanup of a repository from freeing
 * a record in use. Separately, a drive is reserved through an atomic word that carries a
 * generation number, so a late release cannot end somebody else's reservation. Free-drive counts
 * and slot locks change under the library's own Update mutex.
 */
#include "tle_phys_lists.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "bv_clock.h"
#include "tle_log.h"
#include "tle_phys_records.h"

LIST *gpPLibList = nullptr;
LIST *gpPDriveList = nullptr;
// Changed under g_pdev_mu but atomic, so the P_GetNo functions can read them without the lock.
std::atomic<uint32_t> guiNoPLibs{0};
std::atomic<uint32_t> guiNoPDrives{0};
std::atomic<uint32_t> guiNoStandAloneDrives{0};

namespace {

// Guards both lists and the bListed and iHolds fields of the records. It is not recursive, so code
// running under it must not call the locking functions of this file.
std::mutex g_pdev_mu;
std::condition_variable g_unused;  // a hold was released
std::atomic<int> g_short_libs{0}, g_short_drives{0};
std::atomic<tle_phys_detach_fn> g_detach{nullptr};

// The cast holds only while List sits at the very start of the record; the same goes for drives
// and for walk().
_LCB *lib_of(LIST *l) { return reinterpret_cast<_LCB *>(l); }
_DCB *drive_of(LIST *l) { return reinterpret_cast<_DCB *>(l); }

// Under g_pdev_mu: the first of the first 128 records that match; the trace when the walk is cut.
template <class T, class Match>
T *walk(LIST *head, const char *what, Match match) {
    int n = 0;
    for (LIST *l = head; l; l = l->next) {
        T *rec = reinterpret_cast<T *>(l);
        if (match(rec)) return rec;
        // A list of exactly TLE_PHYS_LIST_MAX records ends normally; the trace needs at least one
        // record more.
        if (++n == TLE_PHYS_LIST_MAX && l->next) {
            TLEDebugMsg(__FILE__, __LINE__, "!!!! Locate %s..Internal Error...", what);
            return nullptr;
        }
    }
    return nullptr;
}

_LCB *find_lib(uint32_t vid) {
    return walk<_LCB>(gpPLibList, "lib", [vid](const _LCB *l) { return l->VID == vid; });
}
_DCB *find_drive(uint32_t vid) {
    return walk<_DCB>(gpPDriveList, "drive", [vid](const _DCB *d) { return d->VID == vid; });
}

bool take_short(std::atomic<int> &n) {
    int v = n.load();
    // A failed exchange reloads v, so threads racing for the last shortage cannot take the counter
    // below zero.
    while (v > 0)
        if (n.compare_exchange_weak(v, v - 1)) return true;
    return false;
}

// The slot index of the first full slot whose barcode begins with the given one (capped at 12).
int match_slot(const _LCB *lib, const char *bc) {
    // This is a prefix match: a request for ABC finds a slot labelled ABC123. Characters past the
    // cap are not compared.
    size_t n = strnlen(bc, TLE_PHYS_BARCODE_MATCH);
    for (int i = 0; lib->pSlots && i < lib->iNoSlots; ++i) {
        const _PHYSSLOT &s = lib->pSlots[i];
        if (s.iSlotStatus == TLE_PSLOT_FULL && strncmp(s.sBarCode, bc, n) == 0) return i;
    }
    return -1;
}

// Bit 0 of the word says reserved and the bits above it hold the generation, so 7 is generation 3
// reserved and 6 is generation 3 free. Keeping both in one word lets a single exchange test and
// change them together.
std::atomic_ref<uint32_t> reservation(_DCB *d) { return std::atomic_ref<uint32_t>(d->uiReservation); }
constexpr uint32_t kReserved = 1;

template <class T>
bool wait_unused(T *rec, uint64_t timeout_us) {
    if (!rec) return true;
    std::unique_lock<std::mutex> lk(g_pdev_mu);
    // The deadline is fixed once, so wake-ups meant for other records do not lengthen the wait.
    uint64_t deadline = bv_mono_us() + timeout_us;
    while (rec->iHolds > 0)
        if (!bv_cond_wait_until(g_unused, lk, deadline)) return rec->iHolds == 0;
    return true;
}

// Ends the reservation of generation gen (any when gen is null); true when one was ended.
bool clear_reservation(_DCB *d, const uint32_t *gen) {
    auto r = reservation(d);
    uint32_t w = r.load();
    // The generation is compared again after each failed exchange, on the fresh word. With the
    // word at 7, a release for generation 3 leaves 6, while one for generation 2 changes nothing.
    while ((w & kReserved) && (!gen || (w >> 1) == *gen))
        if (r.compare_exchange_weak(w, w & ~kReserved)) return true;
    return false;
}

uint32_t free_drive(_DCB *hDrive, const uint32_t *gen) {
    if (!hDrive) {
        TLEDebugMsg(__FILE__, __LINE__, "P_FreeDrive: Invalid Drive Handle");
        return TLE_PHYS_BAD_ARG;
    }
    _LCB *lib = hDrive->hLib;
    // Holding Update keeps the reservation and the library's count of free drives in step for
    // others who take it.
    if (lib) pthread_mutex_lock(&lib->Update);
    bool ended = clear_reservation(hDrive, gen);
    // The count rises only if this call ended a reservation, so releasing a drive twice does not
    // count it twice.
    if (ended) {
        if (lib) ++lib->iFreeDrives;
        else hDrive->iDriveStatus = TLE_PDRIVE_FREE;
    }
    if (lib) pthread_mutex_unlock(&lib->Update);
    if (!ended)
        TLEDebugMsg(__FILE__, __LINE__, "P_FreeDrive: drive %d holds no reservation%s; nothing changed",
                    int(hDrive->VID), gen ? " of that generation" : "");
    return 0;
}

}  // namespace

uint32_t P_GetNoLibs() { return guiNoPLibs; }
uint32_t P_GetNoAllDrives() { return guiNoPDrives; }
uint32_t P_GetNoStandAloneDrive() { return guiNoStandAloneDrives; }

void tle_phys_alloc_shortage(int libs, int drives) {
    // Sets how many of the next allocations return null: with libs at 2, two P_AllocLCB calls fail
    // and the third goes through.
    g_short_libs = libs;
    g_short_drives = drives;
}

_LCB *P_AllocLCB() {
    if (take_short(g_short_libs)) return nullptr;
    auto *p = static_cast<_LCB *>(calloc(1, sizeof(_LCB)));
    // Zeroed memory would read as attach handle 0, and the cleanup detaches handles from 0 up, so
    // -1 is set to mean not attached. The record comes from calloc and is released with free.
    if (p) p->hAttach = -1;
    return p;
}

_DCB *P_AllocDrive() {
    if (take_short(g_short_drives)) return nullptr;
    auto *p = static_cast<_DCB *>(calloc(1, sizeof(_DCB)));
    if (p) p->hAttach = -1;
    return p;
}

uint32_t P_LinkLib(_LCB *hLib) {
    if (!hLib) return TLE_PHYS_BAD_ARG;
    std::lock_guard<std::mutex> g(g_pdev_mu);
    // Adding a record that is already on the list would overwrite its next pointer and break the
    // chain.
    if (hLib->bListed) return TLE_PHYS_BAD_ARG;
    hLib->List.next = nullptr;
    ListAddToTail(&gpPLibList, &hLib->List);
    hLib->bListed = 1;
    ++guiNoPLibs;
    return 0;
}

uint32_t P_LinkDrive(_DCB *hDrive) {
    if (!hDrive) return TLE_PHYS_BAD_ARG;
    std::lock_guard<std::mutex> g(g_pdev_mu);
    if (hDrive->bListed) return TLE_PHYS_BAD_ARG;
    hDrive->List.next = nullptr;
    ListAddToTail(&gpPDriveList, &hDrive->List);
    hDrive->bListed = 1;
    ++guiNoPDrives;
    // Whether a drive stands alone is judged by hLib here and again in P_UnlinkDrive, so hLib must
    // be set before linking and stay the same until the drive is unlinked.
    if (!hDrive->hLib) ++guiNoStandAloneDrives;
    return 0;
}

// Only takes the record off the list; its memory remains for the caller to free. A second call
// does nothing.
void P_UnlinkLib(_LCB *hLib) {
    if (!hLib) return;
    std::lock_guard<std::mutex> g(g_pdev_mu);
    if (!hLib->bListed) return;
    ListRemove(&gpPLibList, &hLib->List);
    hLib->bListed = 0;
    --guiNoPLibs;
}

void P_UnlinkDrive(_DCB *hDrive) {
    if (!hDrive) return;
    std::lock_guard<std::mutex> g(g_pdev_mu);
    if (!hDrive->bListed) return;
    ListRemove(&gpPDriveList, &hDrive->List);
    hDrive->bListed = 0;
    --guiNoPDrives;
    if (!hDrive->hLib) --guiNoStandAloneDrives;
}

// Unlink the record before waiting, or P_HoldLib and P_HoldDrive can still find it and take new
// holds. A null record counts as unused.
bool P_WaitLibUnused(_LCB *hLib, uint64_t timeout_us) { return wait_unused(hLib, timeout_us); }
bool P_WaitDriveUnused(_DCB *hDrive, uint64_t timeout_us) { return wait_unused(hDrive, timeout_us); }

// The search and the hold happen under one lock, so the record cannot be unlinked and freed
// between them. Each successful hold needs one P_ReleaseLib.
_LCB *P_HoldLib(uint32_t LibVID) {
    std::lock_guard<std::mutex> g(g_pdev_mu);
    _LCB *l = find_lib(LibVID);
    if (l) ++l->iHolds;
    return l;
}

_DCB *P_HoldDrive(uint32_t DriveVID) {
    std::lock_guard<std::mutex> g(g_pdev_mu);
    _DCB *d = find_drive(DriveVID);
    if (d) ++d->iHolds;
    return d;
}

void P_ReleaseLib(_LCB *hLib) {
    if (!hLib) return;
    std::lock_guard<std::mutex> g(g_pdev_mu);
    // Wakes every waiter, because waits for different records share one condition variable and
    // each must check its own count.
    if (hLib->iHolds > 0 && --hLib->iHolds == 0) g_unused.notify_all();
}

void P_ReleaseDrive(_DCB *hDrive) {
    if (!hDrive) return;
    std::lock_guard<std::mutex> g(g_pdev_mu);
    if (hDrive->iHolds > 0 && --hDrive->iHolds == 0) g_unused.notify_all();
}

// Takes no hold, unlike P_HoldLib, so P_WaitLibUnused does not wait for this caller.
_LCB *P_LocateLib(uint32_t LibVID) {
    std::lock_guard<std::mutex> g(g_pdev_mu);
    return find_lib(LibVID);
}

_DCB *P_LocateDrive(uint32_t DriveVID) {
    std::lock_guard<std::mutex> g(g_pdev_mu);
    return find_drive(DriveVID);
}

// The match callback runs with g_pdev_mu held, so it must not call anything here that locks the
// lists. The drive is returned without a hold.
_DCB *tle_phys_find_drive(bool (*match)(const _DCB *, const void *), const void *ctx) {
    if (!match) return nullptr;
    std::lock_guard<std::mutex> g(g_pdev_mu);
    return walk<_DCB>(gpPDriveList, "drive", [match, ctx](const _DCB *d) { return match(d, ctx); });
}

_LCB *tle_phys_find_lib(bool (*match)(const _LCB *, const void *), const void *ctx) {
    if (!match) return nullptr;
    std::lock_guard<std::mutex> g(g_pdev_mu);
    return walk<_LCB>(gpPLibList, "lib", [match, ctx](const _LCB *l) { return match(l, ctx); });
}

// Searches the library's own array rather than the global list and takes no lock. Empty places in
// the array are skipped.
_DCB *P_LocateDriveFromEleAddr(_LCB *hLib, int iEleAddr) {
    if (!hLib) return nullptr;
    for (int i = 0; hLib->pDrives && i < hLib->iDrivesInLib && i < TLE_PLIB_MAX_DRIVES; ++i)
        if (hLib->pDrives[i] && hLib->pDrives[i]->iDriveEleAddr == iEleAddr) return hLib->pDrives[i];
    TLEDebugMsg(__FILE__, __LINE__, "Cannot locate driv Ele %d in Lib %d", iEleAddr, int(hLib->VID));
    return nullptr;
}

// Gives 0 with the slot index, -1 when no full slot matches, or the bad-argument code. The output
// is written only on success.
int P_GetTapeSlotNo(_LCB *hLib, const char *sBarCode, int *piSlotNo) {
    if (!hLib || !sBarCode || !piSlotNo) return int(TLE_PHYS_BAD_ARG);
    int i = match_slot(hLib, sBarCode);
    if (i < 0) return -1;
    *piSlotNo = i;
    return 0;
}

// Unlike P_GetTapeSlotNo this finds the library by VID, and piSlotNo may be null when only the
// tape's presence matters.
int P_CheckIfTapeExist(uint32_t LibVID, const char *sBarCode, int *piSlotNo) {
    if (!sBarCode) return int(TLE_PHYS_BAD_ARG);
    std::lock_guard<std::mutex> g(g_pdev_mu);
    _LCB *lib = find_lib(LibVID);
    if (!lib) return int(TLE_PHYS_BAD_ARG);
    int i = match_slot(lib, sBarCode);
    if (i < 0) return -1;
    if (piSlotNo) *piSlotNo = i;
    return 0;
}

_LCB *P_LocateTape(const char *sBarCode) {
    if (!sBarCode) return nullptr;
    std::lock_guard<std::mutex> g(g_pdev_mu);
    return walk<_LCB>(gpPLibList, "lib", [sBarCode](const _LCB *l) { return match_slot(l, sBarCode) >= 0; });
}

void P_LockLib(_LCB *hLib) {
    if (hLib) pthread_mutex_lock(&hLib->Access);
}
void P_UnlockLib(_LCB *hLib) {
    if (hLib) pthread_mutex_unlock(&hLib->Access);
}
// Gives 0 when the lock was taken and the error number of pthread_mutex_trylock when it was not.
int P_TryLockLib(_LCB *hLib) { return hLib ? pthread_mutex_trylock(&hLib->Access) : int(TLE_PHYS_BAD_ARG); }
// Null is accepted so that the library of a stand-alone drive can be passed without a test, as
// P_LockDrive_4UnAssign does.
void P_LockLibUpdate(_LCB *hLib) {
    if (hLib) pthread_mutex_lock(&hLib->Update);
}
void P_UnlockLibUpdate(_LCB *hLib) {
    if (hLib) pthread_mutex_unlock(&hLib->Update);
}

uint32_t P_FreeSlot(uint32_t LibVID, int iSlotNo) {
    _LCB *lib = P_LocateLib(LibVID);
    if (!lib) return TLE_PHYS_BAD_ARG;
    P_LockLibUpdate(lib);
    // The slot range is checked under Update, the same lock the slot is changed under.
    bool ok = lib->pSlots && iSlotNo >= 0 && iSlotNo < lib->iNoSlots;
    if (ok) lib->pSlots[iSlotNo].bLocked = 0;
    P_UnlockLibUpdate(lib);
    return ok ? 0 : TLE_PHYS_BAD_ARG;
}

int P_FreeTape(uint32_t LibVID, const char *sBarCode) {
    if (!sBarCode) return int(TLE_PHYS_BAD_ARG);
    _LCB *lib = P_LocateLib(LibVID);
    if (!lib) return int(TLE_PHYS_BAD_ARG);
    P_LockLibUpdate(lib);
    int i = match_slot(lib, sBarCode);
    if (i >= 0) lib->pSlots[i].bLocked = 0;
    P_UnlockLibUpdate(lib);
    return i >= 0 ? 0 : -1;
}

// Sets the reserved bit alone and adjusts neither the free count nor the drive status. The
// generation handed out is what P_FreeDriveOf needs later to end this reservation and no other.
bool P_TryReserveDrive(_DCB *hDrive, uint32_t *puiGen) {
    if (!hDrive) return false;
    auto r = reservation(hDrive);
    uint32_t w = r.load();
    while (!(w & kReserved))
        if (r.compare_exchange_weak(w, w | kReserved)) {
            if (puiGen) *puiGen = w >> 1;
            return true;
        }
    return false;
}

bool P_DriveReserved(const _DCB *hDrive) {
    // The const_cast is there because atomic_ref is built on a non-const word; the word is just
    // read.
    return hDrive && (std::atomic_ref<uint32_t>(const_cast<_DCB *>(hDrive)->uiReservation).load() & kReserved);
}

uint32_t P_FreeDrive(_DCB *hDrive) { return free_drive(hDrive, nullptr); }
uint32_t P_FreeDriveOf(_DCB *hDrive, uint32_t uiGen) { return free_drive(hDrive, &uiGen); }

// Moves to the next generation with the reserved bit clear: 7, generation 3 reserved, becomes 8,
// generation 4 free. A later P_FreeDriveOf for generation 3 then finds no match. The library's
// free count is not touched.
void P_ResetDriveReservation(_DCB *hDrive) {
    if (!hDrive) return;
    auto r = reservation(hDrive);
    uint32_t w = r.load();
    while (!r.compare_exchange_weak(w, ((w >> 1) + 1) << 1)) {
    }
}

bool P_ReserveDriveCounted(_DCB *hDrive) {
    if (!P_TryReserveDrive(hDrive, nullptr)) return false;
    // The caller must hold the library's Update lock, as free_drive does when it adds the drive
    // back.
    if (hDrive->hLib) --hDrive->hLib->iFreeDrives;
    else hDrive->iDriveStatus = TLE_PDRIVE_EMPTY;
    return true;
}

// The hold lasts only until the reservation is decided. The drive returned is therefore reserved
// but not held, and the reservation is ended with P_FreeDrive.
_DCB *P_LockDrive_4UnAssign(uint32_t DriveVID) {
    _DCB *d = P_HoldDrive(DriveVID);
    if (!d) return nullptr;
    _LCB *lib = d->hLib;
    P_LockLibUpdate(lib);
    bool got = P_ReserveDriveCounted(d);
    P_UnlockLibUpdate(lib);
    P_ReleaseDrive(d);
    return got ? d : nullptr;
}

void TLESetPhysDetach(tle_phys_detach_fn fn) { g_detach = fn; }

void P_CleanUpPDHOfRep(uint32_t RepVID) {
    // This limit applies to each wait, so several busy records can make the cleanup take a
    // multiple of 30 seconds.
    constexpr uint64_t kHoldWaitUs = 30ull * 1000 * 1000;
    std::vector<_DCB *> drives;
    std::vector<_LCB *> libs;
    {
        // Records are collected first because the unlink functions take this same mutex. The loops
        // go over the full lists, without the cap that walk() has.
        std::lock_guard<std::mutex> g(g_pdev_mu);
        for (LIST *l = gpPDriveList; l; l = l->next)
            if (drive_of(l)->RepVID == RepVID) drives.push_back(drive_of(l));
        for (LIST *l = gpPLibList; l; l = l->next)
            if (lib_of(l)->RepVID == RepVID) libs.push_back(lib_of(l));
    }
    // Off the lists and detached at once: a holder's next command fails at once and it ends soon.
    tle_phys_detach_fn detach = g_detach;
    for (_DCB *d : drives) {
        TLEDebugMsg(__FILE__, __LINE__, "Deleting PDrive %d...", int(d->VID));
        P_UnlinkDrive(d);
        if (detach && d->hAttach >= 0) detach(d->hAttach);
    }
    for (_LCB *l : libs) {
        TLEDebugMsg(__FILE__, __LINE__, "Deleting PLib %d...", int(l->VID));
        P_UnlinkLib(l);
        if (detach && l->hAttach >= 0) detach(l->hAttach);
    }
    // A library's holder (an inventory) walks its drives too: they go only once the library is unused.
    std::vector<_LCB *> kept;
    for (_LCB *l : libs)
        if (!P_WaitLibUnused(l, kHoldWaitUs)) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: library %d still in use; not freed", int(l->VID));
            kept.push_back(l);
        }
    // True for a drive whose library could not be freed; such a drive is kept without a wait of
    // its own, since the library's holder may still reach it.
    auto of_kept = [&kept](const _DCB *d) {
        for (const _LCB *l : kept)
            if (d->hLib == l) return true;
        return false;
    };
    for (_DCB *d : drives) {
        if (of_kept(d) || !P_WaitDriveUnused(d, kHoldWaitUs)) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: drive %d still in use; not freed", int(d->VID));
            // Its holder may still read its library.
            if (d->hLib && !of_kept(d)) kept.push_back(d->hLib);
            continue;
        }
        free(d);
    }
    // Libraries go last, because a drive still in use may have added its library to kept in the
    // loop above.
    for (_LCB *l : libs) {
        bool keep = false;
        for (const _LCB *k : kept) keep = keep || k == l;
        if (keep) continue;
        free(l->pSlots);
        // Frees just the array of pointers; the drive records were dealt with one by one above.
        free(l->pDrives);
        free(l);
    }
}

// Both callbacks run under g_pdev_mu and so must not lock the lists again. Libraries are visited
// before drives, and a null callback skips its list.
void P_ForEachPhysDevice(void (*lib_fn)(const _LCB *, void *), void (*drive_fn)(const _DCB *, void *),
                         void *ctx) {
    std::lock_guard<std::mutex> g(g_pdev_mu);
    for (LIST *l = gpPLibList; l && lib_fn; l = l->next) lib_fn(lib_of(l), ctx);
    for (LIST *l = gpPDriveList; l && drive_fn; l = l->next) drive_fn(drive_of(l), ctx);
}

int tle_phys_lib_count() { return int(P_GetNoLibs()); }
int tle_phys_drive_count() { return int(P_GetNoAllDrives()); }
