// Repository attach and detach, the status records, and the release of run-time devices.
#include "tle_repattach.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "bv_clock.h"
#include "bvntrace.h"
#include "tle_cmdq.h"
#include "tle_coalesce_switch.h"
#include "tle_drive_client.h"
#include "tle_locate.h"
#include "tle_repio.h"
#include "tle_log.h"
#include "tle_phys.h"
#include "tle_phys_jobs.h"
#include "tle_rebuild.h"
#include "tle_repstore.h"
#include "tle_setup.h"
#include "tle_status.h"
#include "tle_upcalls.h"
#include "tle_vtape.h"
#include "tle_writebehind.h"

// Held for look-ups by ID in gpRepository and for each link or unlink of a control block.
// AttachRepository takes g_inprog_mu while holding it, so the order is this mutex first, then
// g_inprog_mu.
pthread_mutex_t gRepositoryAccess = PTHREAD_MUTEX_INITIALIZER;
// Guards the list of status records and the status and error in each. A record's own
// ContinueInit.mutex is taken while this one is held, never the other way round; the waiting
// thread drops this lock before it sleeps, or no command could reach the record.
pthread_mutex_t gStatusRepositoryAccess = PTHREAD_MUTEX_INITIALIZER;
std::atomic<uint8_t> gbForceReadAllTapesDuringInit{0};

namespace {

struct REPO_Status_Info {
    REPO_Status_Info *repoStatusList;
    VIRTUAL_ID RepID;
    int32_t statusRepository;
    uint32_t errorCodeRepository;
    bool bContinueInitCalled;
    struct {
        // True only while a thread is inside the wait. A continue-init that finds it false sends
        // no signal and leaves bContinueInitCalled set, which the thread tests before it sleeps.
        bool want;
        bool condition;
        bool aborted;  // the orderly stop ended the wait
        pthread_mutex_t mutex;
        pthread_cond_t cond;
    } ContinueInit;
};

REPO_Status_Info *gpRepoStatusList = nullptr;  // under gStatusRepositoryAccess; records live on

// Both stay null until TLESetRepositoryListLock installs them; until then a TLERepositoryListHold
// does nothing.
std::atomic<TLE_MGMT_LOCK_FN> g_list_lock{nullptr};
std::atomic<TLE_MGMT_RELEASE_FN> g_list_unlock{nullptr};

// Attaches running, from their start until their completion thread has ended.
std::mutex g_inprog_mu;
std::condition_variable g_inprog_cv;
// The insert in AttachRepository reserves the ID, so a second attach of the same repository is
// refused during the long gap before the control block is listed. end_in_progress gives it back on
// success and failure alike.
std::set<VIRTUAL_ID> g_inprog;
// Set by the orderly stop while it ends the waits: a completion thread not yet waiting fails at once.
std::atomic<bool> g_stopping{false};

// What AttachRepository hands to the completion thread. From a successful launch on, the thread
// owns the argument, the buffer and the control block: it frees the first two in each of its
// endings, and the third either goes on the repository list or is deleted.
struct REPO_Thread_Arg {
    REP_CONTROL_BLOCK *pRep;
    uint8_t *pBuff;  // block 0 as read from the disk
    VIRTUAL_ID repVID;
    uint8_t bCreateNew;
};

constexpr uint32_t kImageBytes = TLE_REP_CB_BYTES;

}  // namespace

// The continue-init wait until the deadline (bv_mono_us).
int32_t wait_continue_init(VIRTUAL_ID repID, uint64_t deadline);

namespace {

// The caller holds gStatusRepositoryAccess. The pointer stays good after the unlock only as long
// as nobody calls RemoveRepositoryStatus for that ID.
REPO_Status_Info *find_status_locked(VIRTUAL_ID id) {
    for (REPO_Status_Info *r = gpRepoStatusList; r; r = r->repoStatusList)
        if (r->RepID == id) return r;
    return nullptr;
}

// Finds the record or makes a zeroed one at the head of the list, with gStatusRepositoryAccess
// held by the caller. Null means no memory; the callers then leave the status unrecorded and carry
// on.
REPO_Status_Info *get_status_locked(VIRTUAL_ID id) {
    if (REPO_Status_Info *r = find_status_locked(id)) return r;
    auto *r = new (std::nothrow) REPO_Status_Info();
    if (!r) return nullptr;
    r->RepID = id;
    pthread_mutex_init(&r->ContinueInit.mutex, nullptr);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    // The wait's deadline comes from bv_mono_us, so the condition variable must run on the
    // monotonic clock; with the default real-time clock, a change of the system time would stretch
    // or cut the wait.
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&r->ContinueInit.cond, &ca);
    pthread_condattr_destroy(&ca);
    r->repoStatusList = gpRepoStatusList;
    gpRepoStatusList = r;
    return r;
}

// Status 5 with a fresh wait: a continue-init from now on is kept for the waiter.
void begin_wait(VIRTUAL_ID id) {
    pthread_mutex_lock(&gStatusRepositoryAccess);
    if (REPO_Status_Info *r = get_status_locked(id)) {
        pthread_mutex_lock(&r->ContinueInit.mutex);
        // An earlier attach of the same ID may have left these flags set, and a stale
        // bContinueInitCalled would end the new wait at once. The reset and the waiting status
        // share one hold of the list lock, so a continue-init comes either before both and is
        // refused with 202, or after both and is kept.
        r->bContinueInitCalled = false;
        r->ContinueInit.aborted = false;
        r->ContinueInit.want = false;
        r->ContinueInit.condition = false;
        pthread_mutex_unlock(&r->ContinueInit.mutex);
        r->statusRepository = TLE_REPST_WAITING;
        r->errorCodeRepository = 0;
    }
    pthread_mutex_unlock(&gStatusRepositoryAccess);
}

void end_in_progress(VIRTUAL_ID id) {
    // Must be the last thing an attach does: once the ID is gone, TLEAbortWaitingAttaches may
    // return and a new attach of the same repository may start.
    std::lock_guard<std::mutex> g(g_inprog_mu);
    g_inprog.erase(id);
    g_inprog_cv.notify_all();
}

// The caller holds gRepositoryAccess. A null answer does not mean the ID is free, since an attach
// still running is known only to g_inprog.
REP_CONTROL_BLOCK *find_listed_locked(VIRTUAL_ID id) {
    for (REP_CONTROL_BLOCK *r = gpRepository; r; r = reinterpret_cast<REP_CONTROL_BLOCK *>(r->List.next))
        if (r->RepVID == id) return r;
    return nullptr;
}

void append_listed(REP_CONTROL_BLOCK *pRep) {
    // The management hold is taken before gRepositoryAccess and, being declared first, is released
    // after it. Swapping the two would turn the lock order round against a management command that
    // takes gRepositoryAccess under its own lock.
    TLERepositoryListHold hold;
    pthread_mutex_lock(&gRepositoryAccess);
    ListAddToTail(reinterpret_cast<LIST **>(&gpRepository), &pRep->List);
    // The current client follows the head of the list, so a later repository added at the tail
    // does not change it for good; AttachRepository sets it to the new client only for the time of
    // the attach.
    guiCurClientID = uint32_t(gpRepository->iClientID);
    pthread_mutex_unlock(&gRepositoryAccess);
}

void unlink_and_free(REP_CONTROL_BLOCK *pRep) {
    // The caller has already released what hangs on the control block, because delete frees only
    // the block itself. When the list becomes empty, guiCurClientID keeps its last value, as there
    // is no head to take one from.
    pthread_mutex_lock(&gRepositoryAccess);
    ListRemove(reinterpret_cast<LIST **>(&gpRepository), &pRep->List);
    if (gpRepository) guiCurClientID = uint32_t(gpRepository->iClientID);
    pthread_mutex_unlock(&gRepositoryAccess);
    delete pRep;
}

void detach_device(int h) {
    // A failed detach is logged and not answered, so callers go on to free the control block
    // either way.
    if (V_DetachTapeNoUpCall(h) == 0)
        TLEDebugMsg(__FILE__, __LINE__, "Detach success, Delete Repository Successfull");
    else
        TLEDebugMsg(__FILE__, __LINE__, "Detach failed, Delete Repository failed");
}

void free_arg(REPO_Thread_Arg *a) {
    free(a->pBuff);
    free(a);
}

bool has_signature(const uint8_t *img) {
    // The signature starts at byte 12 of block 0. This test alone decides whether a device is
    // adopted or formatted when no new repository was asked for.
    return memcmp(img + 12, kTLERepSig, TLE_REP_SIG_LEN) == 0;
}

// Adopts a valid control block: the layout words, compression and coalescing from the image, the MAC
// address from the caller. 103 when the stored layout is damaged.
uint32_t adopt(const uint8_t *img, REP_CONTROL_BLOCK *pRep) {
    TLEDebugMsg(__FILE__, __LINE__, "A Valid Repository detected");
    // Decoding goes into a scratch block, so a damaged image changes nothing in pRep, and a good
    // one cannot overwrite the VID, client and device handle set there by the attach. A stored
    // field reaches the running repository only if it is copied below.
    auto *tmp = new (std::nothrow) REP_CONTROL_BLOCK();
    if (!tmp) return TLE_ST_NO_MEMORY;
    // Byte 26 is the stored version. Version 3 keeps its device locations at another offset than
    // the rest, and reading them at the wrong one would give false record addresses.
    uint32_t off = img[26] == 3 ? TLE_IMG_DEVLOC_V3 : TLE_IMG_DEVLOC_V4;
    uint32_t st = TLEDecodeRepControlBlock(img, tmp, off);
    if (st != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: !!!! Corrupted Repository...!!!! %d", int(pRep->RepVID));
        delete tmp;
        return TLE_ST_INVALID;
    }
    memcpy(pRep->ucSig, kTLERepSig, TLE_REP_SIG_LEN);
    // Memory holds the current version from here on, even when the image is older. Code that must
    // convert an old layout therefore reads byte 26 of the image, as CompleteAttachRepository
    // does.
    pRep->ucVersion = TLE_REP_VERSION;
    pRep->ulRepHdrBlocks = tmp->ulRepHdrBlocks;
    pRep->ulVVaultFirstBlock = tmp->ulVVaultFirstBlock;
    pRep->ulReserved_UnusedBlocks = tmp->ulReserved_UnusedBlocks;
    pRep->ulJobQFirstBlock = tmp->ulJobQFirstBlock;
    pRep->ulJobQBlocks = tmp->ulJobQBlocks;
    pRep->ulCurJobID = tmp->ulCurJobID;
    pRep->ulNoLibs = tmp->ulNoLibs;
    pRep->ulTotalDevices = tmp->ulTotalDevices;
    pRep->bDisableCompression = tmp->bDisableCompression;
    pRep->ucCoalesceMode = tmp->ucCoalesceMode;
    pRep->ucHighThresholdNoStreams = tmp->ucHighThresholdNoStreams;
    pRep->ucLowThresholdNoStreams = tmp->ucLowThresholdNoStreams;
    pRep->usHighThresholdMBPerSec = tmp->usHighThresholdMBPerSec;
    pRep->usLowThresholdMBPerSec = tmp->usLowThresholdMBPerSec;
    const uint8_t *m = tmp->ucMACAddress;
    TLEDebugMsg(__FILE__, __LINE__, "MAC Address - %0X:%0X:%0X:%0X:%0X:%0X", m[0], m[1], m[2], m[3], m[4], m[5]);
    uint8_t mode = tmp->ucCompressionMode;
    delete tmp;
    // A stored mode is kept when it is 1 or 2, or when compression is disabled. With compression
    // enabled any other value becomes 1: a stored 0 turns into 1, while 0 with bDisableCompression
    // set stays 0.
    if (pRep->bDisableCompression || mode == 1 || mode == 2) {
        pRep->ucCompressionMode = mode;
    } else {
        TLEDebugMsg(__FILE__, __LINE__,
                    "Upgrading from previous version. Preserving SOFTWARE compression mode in repository");
        pRep->ucCompressionMode = 1;
    }
    // Only an event is logged; the repository is still adopted and mode 2 stays set.
    if (pRep->ucCompressionMode == 2 && gbHWCompressionFailed.load())
        Log('E', 40116, "Hardware compression not ready!", "$%s", "The HW Compression card not found");
    // These settings are global to the server, so with several repositories the one adopted last
    // decides them.
    guiCoalesceMode = pRep->ucCoalesceMode;
    guiHighThresholdNoStreams = pRep->ucHighThresholdNoStreams;
    guiLowThresholdNoStreams = pRep->ucLowThresholdNoStreams;
    guiHighThresholdMBPerSec = pRep->usHighThresholdMBPerSec;
    guiLowThresholdMBPerSec = pRep->usLowThresholdMBPerSec;
    // Only mode 1 touches the two switches. Adopting a repository with another mode leaves them as
    // they were, so one that turned them on earlier is not undone here.
    if (pRep->ucCoalesceMode == 1) {
        gbCoalesceActive = 1;
        gbCoalesceWrites = 1;
    }
    return 0;
}

// Formats the control block over the image and writes it with one retry; then the empty areas.
// Lays out a new repository: every area its control block names first, the control block with its
// signature last (write_control_block, after the object store), so that a failure on the way leaves no
// repository rather than one whose areas were never written. A device that held a repository loses its
// signature before anything else is written.
uint32_t format(uint8_t *img, REP_CONTROL_BLOCK *pRep, const uint8_t *mac) {
    TLEDebugMsg(__FILE__, __LINE__, "No REP signature found");
    // TLEInitRepControlBlock fills the whole block with defaults, so what the attach already put
    // there is saved first and restored after it.
    VIRTUAL_ID vid = pRep->RepVID;
    int client = pRep->iClientID;
    int h = pRep->hAttach;
    // Only the first 512 bytes are rewritten, with the signature bytes zeroed. If the server stops
    // after this write, the next attach finds no signature and formats again instead of adopting a
    // half-written layout.
    if (has_signature(img)) {
        uint8_t unsigned_cb[512];
        memcpy(unsigned_cb, img, sizeof unsigned_cb);
        memset(unsigned_cb + 12, 0, TLE_REP_SIG_LEN);
        if (uint32_t st = TLERepWrite(h, 0, unsigned_cb, sizeof unsigned_cb)) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AttachRepository: Write RCB failed %d", int(st));
            return st;
        }
    }
    TLEInitRepControlBlock(pRep);
    pRep->RepVID = vid;
    pRep->iClientID = client;
    pRep->hAttach = h;
    memcpy(pRep->ucMACAddress, mac, 6);
    memcpy(pRep->ucImage, img, kImageBytes);
    TLEEncodeRepControlBlock(pRep);
    // The completion thread works from this buffer, not from pRep. Without the copy back it would
    // read the version at byte 26 and the vault's first block from whatever the device held
    // before, and could start a conversion on a repository that is new.
    memcpy(img, pRep->ucImage, 240);
    uint32_t st = WriteDummyVaultInfo(h, pRep);
    if (st == 0) st = WriteDummyJobQInfo(h, pRep);
    if (st == 0) st = WriteDummyVirtualDeviceInfo(h, pRep);
    if (st != 0) TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AttachRepository: Write of the areas failed %d", int(st));
    return st;
}

// The new repository's control block, once everything it names is on the device.
uint32_t write_control_block(REP_CONTROL_BLOCK *pRep) {
    // Both attempts write the same block, so a failure that passes is absorbed; the status
    // answered is the second attempt's.
    uint32_t st = WriteRepository(pRep);
    if (st != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AttachRepository: Write RCB failed %d. Retry", int(st));
        st = WriteRepository(pRep);
        if (st != 0) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AttachRepository: Write RCB Retry failed %d", int(st));
            return st;
        }
    }
    TLEDebugMsg(__FILE__, __LINE__, "Repository header written successfully");
    return 0;
}

// ---- Repair of tape placement ---------------------------------------------------------------------

// A move writes its destination's record first, so a crash between its writes leaves a tape named
// twice; an export writes the vault entry first. Run once at attach, the only time records are read
// back: a tape named twice stays in its destination and leaves the other element; where the records
// cannot tell which was the destination, it goes to its home slot (else a free slot, else the
// vault). It never drops a tape. The library record's tape count is made to match what it holds.

constexpr int kRehomedEvent = 40117;

struct Place {
    enum Kind { Slot, Drive, Vault } kind;
    int index;  // slot or drive index
};

// A tape named by an element of the library. Sorted by VID (stable: slots in order, then drives), the
// elements that name one tape lie side by side: a sorted array, not a tree of lists, for libraries
// of many thousand tapes.
struct Named {
    VIRTUAL_ID vid;
    Place at;
};

// Needs the vector sorted by VID, as repair_library leaves it; lower_bound on an unsorted one
// could miss a tape that is present, and its drive would then be read and re-homed although
// another element holds it.
bool named_in(const std::vector<Named> &named, VIRTUAL_ID vid) {
    auto it = std::lower_bound(named.begin(), named.end(), vid, [](const Named &n, VIRTUAL_ID v) { return n.vid < v; });
    return it != named.end() && it->vid == vid;
}

VIRTUAL_TAPE *next_tape(VIRTUAL_TAPE *t) {
    return reinterpret_cast<VIRTUAL_TAPE *>(t->List.next);
}

// Takes a record out of the library's list and frees it, unless it is the one kept.
void drop_record(VIRTUAL_LIBRARY *l, VIRTUAL_TAPE *t, VIRTUAL_TAPE *keep) {
    // Two elements may point at the same record, so a request to drop the one being kept is
    // ignored rather than freeing a tape still in use.
    if (t == nullptr || t == keep) return;
    ListRemove(reinterpret_cast<LIST **>(&l->pTapes), &t->List);
    if (l->iNoTapes > 0) l->iNoTapes--;
    free(t);
}

// Empties a slot (its record rewritten); the tape record is the caller's.
void empty_slot(VIRTUAL_LIBRARY *l, int k) {
    // The slot is cleared in memory first because Rep_UpdateSlotInfo writes the record from it.
    SLOT &s = l->pSlots[k];
    s.iSlotStatus = 0;
    s.pVirtualTape = nullptr;
    s.VID = TLE_NO_VID;
    s.iSrcEleAddr = 0;
    Rep_UpdateSlotInfo(l, &s);
}

// Takes the tape out of a drive (its record rewritten empty); the tape record is the caller's.
void empty_drive(VIRTUAL_TAPE_DRIVE *d) {
    // Statuses 2 and 3 are the ones with a tape in the drive. The unload comes before the tape
    // pointer is cleared; if it fails, that is only logged and the drive is emptied all the same.
    if (d->iDriveStatus == 2 || d->iDriveStatus == 3) {
        if (uint32_t st = TDEUnloadTape_Clnt(d))
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Attach: unload of drive %d failed %d", int(d->VID), int(st));
    }
    d->pVirtualTape = nullptr;
    d->iDriveStatus = 1;
    d->bStubTapeInDrive = 0;
    memset(d->sBarCode, 0, sizeof d->sBarCode);
    Rep_UpdateDriveInfo(d);
}

// Empty, and no loaded drive's tape came from it.
bool slot_free(const VIRTUAL_LIBRARY *l, int k) {
    // The range test lets rehome pass a computed index without checking it: with a first slot
    // address of 1000, a home address of 0 gives index -1000, which is simply not free.
    if (k < 0 || k >= l->iNoSlots || l->pSlots[k].iSlotStatus != 0) return false;
    // A slot that is empty because its tape is loaded is reserved for that tape's return. With
    // slots from address 1000, a drive that is not empty and has source address 1004 makes slot 4
    // count as taken.
    for (int j = 0; l->pDrives && j < l->iDrivesInLib; ++j) {
        const VIRTUAL_TAPE_DRIVE *d = l->pDrives[j];
        if (d && d->iDriveStatus != 1 && d->iSrcEleAddr == l->iFirstSlotEleAddr + k) return false;
    }
    return true;
}

// A tape record no element holds any longer: into its home slot if empty, else the first free slot,
// else the vault; the event names the tape, its barcode and where it went.
void rehome(REP_CONTROL_BLOCK *pRep, VIRTUAL_LIBRARY *l, VIRTUAL_TAPE *t, int32_t home_addr) {
    char where[32];
    // Element addresses count up from the library's first slot: with a first address of 1000, a
    // home address of 1012 is slot 12. An address outside the slots falls through to the search
    // for the first free one.
    int slot = home_addr - l->iFirstSlotEleAddr;
    if (!slot_free(l, slot)) {
        slot = -1;
        for (int k = 0; k < l->iNoSlots && slot < 0; ++k)
            if (slot_free(l, k)) slot = k;
    }
    if (slot >= 0) {
        SLOT &s = l->pSlots[slot];
        s.iSlotStatus = 1;
        s.pVirtualTape = t;
        s.VID = t->VID;
        // The slot's source becomes its own address. A later repair compares a slot's source with
        // the address of the other element, so a re-homed slot is not mistaken for the destination
        // of an unfinished move.
        s.iSrcEleAddr = l->iFirstSlotEleAddr + int32_t(slot);
        Rep_UpdateSlotInfo(l, &s);
        snprintf(where, sizeof where, "slot %d", slot);
    } else {
        // Set before the vault entry is built from the record, so that the entry names the library
        // the tape came from.
        t->ParentLibVID = l->VID;
        uint32_t st = _AddTapeToVault(pRep, t);
        if (st != 0) {
            // Kept in the list: the next attach finds it again through the drive record.
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Attach: tape %d [%s] has no place, vault failed %d",
                        int(t->VID), t->sBarCode, int(st));
            return;
        }
        snprintf(where, sizeof where, "vault");
        char bc[TLE_BARCODE_LEN];
        // The barcode and VID are copied out because drop_record frees the tape, and both are
        // still needed for the trace and the event.
        snprintf(bc, sizeof bc, "%s", t->sBarCode);
        VIRTUAL_ID vid = t->VID;
        drop_record(l, t, nullptr);
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Attach: tape %d [%s] re-homed to the %s", int(vid), bc, where);
        Log('W', kRehomedEvent, "Vtape re-homed at attach", "$%d$%s$%s", int(vid), bc, where);
        return;
    }
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Attach: tape %d [%s] re-homed to %s", int(t->VID), t->sBarCode,
                where);
    Log('W', kRehomedEvent, "Vtape re-homed at attach", "$%d$%s$%s", int(t->VID), t->sBarCode, where);
}

// Looks only in this repository's vault; a repository without one holds no vaulted tape.
bool in_vault_of(REP_CONTROL_BLOCK *pRep, VIRTUAL_ID vid) {
    if (!pRep->pVault) return false;
    for (VAULT_ENTRY *e = pRep->pVault->pTapeList; e; e = reinterpret_cast<VAULT_ENTRY *>(e->List.next))
        if (e->VID == vid) return true;
    return false;
}

// A drive the set-up left empty although its record names a tape (the tape's header could not be
// read, for one because another drive holds it): the record is rewritten empty when the tape is
// named elsewhere; otherwise the tape is read again and re-homed. One that still cannot be read is
// left in the record for the next attach, with an event.
void recover_drive_tapes(REP_CONTROL_BLOCK *pRep, VIRTUAL_LIBRARY *l, const std::vector<Named> &named,
                         TLERecordReader &records) {
    for (int j = 0; l->pDrives && j < l->iDrivesInLib; ++j) {
        VIRTUAL_TAPE_DRIVE *d = l->pDrives[j];
        if (d == nullptr || d->iDriveStatus != 1) continue;
        REP_DEV_LOC *loc = nullptr;
        REP_CONTROL_BLOCK *rep = nullptr;
        uint8_t buf[TLE_IMG_DRIVE_REC];
        // A drive whose record cannot be located or read is passed over, leaving its record
        // untouched.
        if (LocateRepository(&rep, &loc, d->VID) != 0 || records.read(loc->ulFirstBlock, buf, sizeof buf) != 0)
            continue;
        auto stored = std::make_unique<VIRTUAL_TAPE_DRIVE>();
        uint8_t guid[16] = {};
        TLEDecodeVirtualDrive(buf, stored.get(), guid);
        VIRTUAL_ID vid = stored->TapeVID;
        // Only a record that says loaded (2 or 3) and names a tape is of interest; for any other
        // the empty drive in memory already agrees with the disk.
        if ((stored->iDriveStatus != 2 && stored->iDriveStatus != 3) || vid == 0) continue;
        // The sorted list was taken before the duplicates were repaired, so it still names tapes
        // that were moved to another slot since. That is what is wanted here: such a tape was
        // placed already and must not be read and placed a second time.
        if (named_in(named, vid) || in_vault_of(pRep, vid)) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Attach: drive %d record names tape %d, held elsewhere; emptied",
                        int(d->VID), int(vid));
            // The drive in memory is already empty, so writing it out as it stands clears the tape
            // from the record.
            Rep_UpdateDriveInfo(d);
            continue;
        }
        VIRTUAL_TAPE *t = nullptr;
        if (AllocVirtualTapeStruct(&t) != 0) continue;
        if (uint32_t st = V_ReadTapeInfo(vid, pRep->iClientID, t, nullptr)) {
            free(t);
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Attach: tape %d of drive %d cannot be read (%d), kept in its record",
                        int(vid), int(d->VID), int(st));
            // Later writes of the drive's record (its settings) keep naming the tape, and no move
            // loads another into the drive, until the next attach reads it.
            stored->VID = d->VID;
            TLEHoldDriveTape(stored.get(), guid);
            Log('W', kRehomedEvent, "Vtape re-homed at attach", "$%d$%s$%s", int(vid), "", "unreadable, left in drive");
            continue;
        }
        pthread_mutex_init(&t->attach_lock, nullptr);
        t->handle = -1;
        t->hPhysDrive = nullptr;
        t->VID = vid;
        t->ParentLibVID = l->VID;
        // The record is linked and counted before rehome runs, because rehome's way into the vault
        // ends in drop_record, which unlinks the record and counts it out again.
        ListAddToTail(reinterpret_cast<LIST **>(&l->pTapes), &t->List);
        l->iNoTapes++;
        // The home slot comes from the stored record; the drive in memory was set up empty and is
        // not asked for it.
        rehome(pRep, l, t, stored->iSrcEleAddr);
        Rep_UpdateDriveInfo(d);
    }
}

void repair_library(REP_CONTROL_BLOCK *pRep, VIRTUAL_LIBRARY *l, TLERecordReader &records) {
    // Held for the whole repair, so no library command moves a tape between the survey of the
    // elements and the changes. The vault lock is taken inside it by _AddTapeToVault, which keeps
    // the order command lock, then vault lock.
    TLECmdActiveLock g(l);
    std::vector<Named> named;
    named.reserve(size_t(l->iNoTapes > 0 ? l->iNoTapes : 0));
    // An element counts only if it both claims a tape and has a record for it; a full slot whose
    // tape has no record is left out of the repair.
    for (int k = 0; l->pSlots && k < l->iNoSlots; ++k)
        if (l->pSlots[k].iSlotStatus == 1 && l->pSlots[k].pVirtualTape) named.push_back({l->pSlots[k].VID, {Place::Slot, k}});
    for (int j = 0; l->pDrives && j < l->iDrivesInLib; ++j) {
        VIRTUAL_TAPE_DRIVE *d = l->pDrives[j];
        if (d && d->pVirtualTape && (d->iDriveStatus == 2 || d->iDriveStatus == 3))
            named.push_back({d->pVirtualTape->VID, {Place::Drive, j}});
    }
    std::stable_sort(named.begin(), named.end(), [](const Named &a, const Named &b) { return a.vid < b.vid; });
    // The vault's tapes, sorted once: looking each tape up in the vault's list would grow as the product.
    std::vector<VIRTUAL_ID> vault;
    if (pRep->pVault)
        for (VAULT_ENTRY *e = pRep->pVault->pTapeList; e; e = reinterpret_cast<VAULT_ENTRY *>(e->List.next))
            vault.push_back(e->VID);
    std::sort(vault.begin(), vault.end());
    // Each pass handles one run of equal VIDs, from first up to but not including end. With VIDs
    // 5, 7, 7, 9 the runs are [0,1), [1,3) and [3,4), and only the middle one needs a repair
    // unless the vault holds one of the others.
    for (size_t first = 0, end = 0; first < named.size(); first = end) {
        VIRTUAL_ID vid = named[first].vid;
        while (end < named.size() && named[end].vid == vid) ++end;
        bool vaulted = std::binary_search(vault.begin(), vault.end(), vid);
        if (end - first < 2 && !vaulted) continue;
        std::vector<Place> at;
        for (size_t i = first; i < end; ++i) at.push_back(named[i].at);
        // The element that is the move's destination: the one whose source address names the other.
        auto addr = [&](const Place &p) {
            return p.kind == Place::Slot ? l->iFirstSlotEleAddr + p.index : l->iFirstDriveEleAddr + p.index;
        };
        auto src = [&](const Place &p) {
            return p.kind == Place::Slot ? l->pSlots[p.index].iSrcEleAddr : l->pDrives[p.index]->iSrcEleAddr;
        };
        auto tape = [&](const Place &p) {
            return p.kind == Place::Slot ? l->pSlots[p.index].pVirtualTape : l->pDrives[p.index]->pVirtualTape;
        };
        int keep = -1;
        // A tape the vault also holds keeps no element, since an export writes the vault first and
        // so the vault is the destination. Three or more elements, two drives, or two slots of
        // which neither names the other give no clear answer, so keep stays -1 and the tape is
        // re-homed.
        if (!vaulted && at.size() == 2) {
            // Say slot 5 has address 1005 and drive 0 has address 500. If the slot's source is
            // 500, an unload was under way and the slot keeps the tape. If it is not, the pair is
            // taken for a load and the drive keeps it, by the last two tests.
            if (at[0].kind == Place::Slot && src(at[0]) == addr(at[1])) keep = 0;
            else if (at[1].kind == Place::Slot && src(at[1]) == addr(at[0])) keep = 1;
            else if (at[0].kind == Place::Drive && at[1].kind == Place::Slot) keep = 0;
            else if (at[1].kind == Place::Drive && at[0].kind == Place::Slot) keep = 1;
        }
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Attach: tape %d named by %d elements%s", int(vid), int(at.size()),
                    vaulted ? " and the vault" : "");
        VIRTUAL_TAPE *kept = keep >= 0 ? tape(at[size_t(keep)]) : nullptr;
        VIRTUAL_TAPE *spare = nullptr;  // a record to re-home when no element keeps the tape
        int32_t home = 0;
        for (size_t i = 0; i < at.size(); ++i) {
            if (int(i) == keep) continue;
            VIRTUAL_TAPE *t = tape(at[i]);
            if (at[i].kind == Place::Slot) {
                empty_slot(l, at[i].index);
            } else {
                // Only a drive remembers the slot its tape came from, so the first drive with a
                // source address gives the home. If slots alone name the tape, home stays 0 and
                // rehome normally takes the first free slot.
                if (!home) home = src(at[i]);
                empty_drive(l->pDrives[at[i].index]);
            }
            // With no element keeping the tape and none in the vault, the first record met is
            // saved for rehome and the others are dropped. When the vault has the tape, kept and
            // spare are both null, so the library's record is dropped and the vault entry remains.
            if (!vaulted && !kept && !spare) spare = t;
            else drop_record(l, t, kept ? kept : spare);
        }
        // Runs after all the tape's elements are emptied, so one of those slots may be chosen
        // again.
        if (spare) rehome(pRep, l, spare, home);
    }
    recover_drive_tapes(pRep, l, named, records);
    // The record's count against the tapes the library holds.
    int32_t held = 0;
    // Counted from the list itself, after the repairs have added and dropped records. The disk
    // record is rewritten only when its stored count differs, so an attach with nothing to repair
    // writes nothing here.
    for (VIRTUAL_TAPE *t = l->pTapes; t; t = next_tape(t)) ++held;
    l->iNoTapes = held;
    REP_DEV_LOC *loc = nullptr;
    REP_CONTROL_BLOCK *rep = nullptr;
    uint8_t buf[TLE_IMG_LIB_REC];
    VIRTUAL_LIBRARY stored{};
    if (LocateRepository(&rep, &loc, l->VID) == 0 && records.read(loc->ulFirstBlock, buf, sizeof buf) == 0 &&
        TLEDecodeVirtualLibrary(buf, &stored) == 0 && stored.iNoTapes != held) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Attach: library %d record counted %d tapes, it holds %d; rewritten",
                    int(l->VID), int(stored.iNoTapes), int(held));
        Rep_UpdateLibInfo(l);
    }
}

void repair_placement(REP_CONTROL_BLOCK *pRep, TLERecordReader &records) {
    // Covers libraries and the drives inside them; stand-alone drives are not visited.
    for (VIRTUAL_LIBRARY *l = pRep->pVLibs; l; l = reinterpret_cast<VIRTUAL_LIBRARY *>(l->List.next))
        repair_library(pRep, l, records);
}

// The second half of an attach, on its own thread. It waits for the continue-init command, loads
// the vault, the job queue and the devices, lists the repository, repairs tape placement and only
// then shows it as attached. Each ending frees the argument and gives up the in-progress mark
// last.
void *CompleteAttachRepository(void *p) {
    auto *arg = static_cast<REPO_Thread_Arg *>(p);
    REP_CONTROL_BLOCK *pRep = arg->pRep;
    VIRTUAL_ID vid = arg->repVID;
    init_tlog_ex("asyncattachrepo_%d", int(vid));

    // The wait's 600 s run from before status 5 is shown.
    uint64_t deadline = bv_mono_us() + uint64_t(TLE_CONTINUE_INIT_WAIT_S) * 1000000;
    begin_wait(vid);
    int32_t w = wait_continue_init(vid, deadline);
    if (w != 0) {
        // 110 is the wait's timeout. Other values are an orderly stop (TLE_WAIT_ABORTED) or 108
        // for a missing status record, and go into the status record unchanged.
        if (w == 110) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AttachRepository Timed out!!!!!! RepID %d", int(vid));
            SetRepositoryStatus(vid, TLE_REPST_WAIT_TIMEOUT, 110);
        } else {
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_ERROR: Attach Repository: WaitFor Continue Init failed!!!!!! RepID %d Status %d",
                        int(vid), int(w));
            SetRepositoryStatus(vid, TLE_REPST_WAIT_FAILED, uint32_t(w));
        }
        // The control block is not listed yet, so DetachRepository could not find it; the object
        // store, the device and the memory are released here by hand. The status record stays, so
        // the reason can still be asked for.
        Obj_CleanUp(vid);
        detach_device(pRep->hAttach);
        free_arg(arg);
        delete pRep;
        end_in_progress(vid);
        return nullptr;
    }

    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: CompleteAttachRepository: RepVID %d, bCreateNew %d", int(vid),
                int(arg->bCreateNew));
    SetRepositoryStatus(vid, TLE_REPST_IN_PROGRESS, 0);
    int h = pRep->hAttach;
    // Taken from the image because pRep->ucVersion already says current. After a format the image
    // holds the new version, so no conversion follows.
    uint8_t version = arg->pBuff[26];
    // A vault or job queue that could not be read fails the attach as the devices do: answering
    // attached would leave the repository running without them.
    uint32_t vault = InitVault(h, arg->pBuff, pRep);
    if (vault != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AttachRepository: InitVault failed %d", int(vault));
        // The load goes on after a failure instead of returning, so that there is one way out for
        // all three steps: the full detach, which releases whatever was set up.
        SetRepositoryStatus(vid, TLE_REPST_REBUILD_FAILED, vault);
    }
    uint32_t jobs = InitJobQ(h, pRep);
    if (jobs != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AttachRepository: InitJobQ failed %d", int(jobs));
        SetRepositoryStatus(vid, TLE_REPST_REBUILD_FAILED, jobs);
    }
    // The placement repair below reads the library and drive records the rebuild has just read.
    TLERecordReader records(h, TLEDevRecordBlock(pRep, TLE_DEV_BITMAP_BITS));
    uint32_t dev = InitVirtualDevices(records, arg->pBuff, pRep);
    if (dev != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AttachRepository: InitVirtualDevices failed %d", int(dev));
        SetRepositoryStatus(vid, TLE_REPST_REBUILD_FAILED, dev);
    }
    bool failed = vault != 0 || jobs != 0 || dev != 0;
    if (version == 3) {
        // InitVault has already moved the vault's first block in memory; this writes the empty
        // area at the new place. The version on disk changes only afterwards, so a stop in between
        // leaves a version 3 repository that the next attach converts again.
        if (uint32_t st = WriteDummyVaultInfo(h, pRep)) {
            // The devices run already: the full detach frees them with everything else.
            SetRepositoryStatus(vid, TLE_REPST_REBUILD_FAILED, st);
            failed = true;
        } else {
            arg->pBuff[26] = TLE_REP_VERSION;
            pRep->ucVersion = TLE_REP_VERSION;
            WriteRepository(pRep);
        }
    }
    // Done even after a failure, because DetachRepository finds the repository by its ID in this
    // list.
    append_listed(pRep);
    if (failed) {
        // Unlisted and freed while no management command walks the list.
        TLERepositoryListHold hold;
        DetachRepository(vid);
        // The detach has deleted pRep by now; only the argument and its buffer are still this
        // thread's to free.
        free_arg(arg);
        end_in_progress(vid);
        return nullptr;
    }
    repair_placement(pRep, records);
    StartInventoryOfAllPLibs();
    if (arg->bCreateNew) WriteRepository(pRep);
    free_arg(arg);
    // Shown only after the repair, so a client that polls for this status does not see tapes that
    // are still being moved between elements.
    SetRepositoryStatus(vid, TLE_REPST_ATTACHED, 0);
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: CompleteAttachRepository(%d) Success(%d)", int(vid), 0);
    end_in_progress(vid);
    return nullptr;
}

}  // namespace

// ---- The repository list's lock -------------------------------------------------------------------

void TLESetRepositoryListLock(TLE_MGMT_LOCK_FN lock, TLE_MGMT_RELEASE_FN unlock) {
    // The release function is stored first, so a thread that already sees the new lock function
    // also finds the matching release for it.
    g_list_unlock.store(unlock);
    g_list_lock.store(lock);
}

TLERepositoryListHold::TLERepositoryListHold() {
    // held_ takes the lock function's answer, and the destructor calls the release only when it is
    // true, so a lock that was not obtained is not given back.
    if (TLE_MGMT_LOCK_FN fn = g_list_lock.load()) held_ = fn();
}

TLERepositoryListHold::~TLERepositoryListHold() {
    if (held_)
        if (TLE_MGMT_RELEASE_FN fn = g_list_unlock.load()) fn();
}

// ---- Status records -----------------------------------------------------------------------------

void SetRepositoryStatus(VIRTUAL_ID repID, int32_t status, uint32_t errStatus) {
    pthread_mutex_lock(&gStatusRepositoryAccess);
    // Creates the record if there is none, so an attach that fails before its wait begins can
    // still leave its error for M_CheckRepository.
    if (REPO_Status_Info *r = get_status_locked(repID)) {
        r->statusRepository = status;
        r->errorCodeRepository = errStatus;
    }
    pthread_mutex_unlock(&gStatusRepositoryAccess);
}

REPO_Status_Copy GetRepositoryStatus(VIRTUAL_ID repID) {
    // Answers a copy, since the record may be deleted as soon as the lock is dropped. An ID
    // without a record gives TLE_REPST_NONE with error 0 and no record is created.
    REPO_Status_Copy c{repID, TLE_REPST_NONE, 0, false};
    pthread_mutex_lock(&gStatusRepositoryAccess);
    if (REPO_Status_Info *r = find_status_locked(repID)) {
        c.statusRepository = r->statusRepository;
        c.errorCodeRepository = r->errorCodeRepository;
        c.bContinueInitCalled = r->bContinueInitCalled;
    }
    pthread_mutex_unlock(&gStatusRepositoryAccess);
    return c;
}

int RemoveRepositoryStatus(VIRTUAL_ID repID) {
    pthread_mutex_lock(&gStatusRepositoryAccess);
    // Walks the links rather than the records, so removing the head needs no special case. Answers
    // -1 when there is no such record.
    REPO_Status_Info **pp = &gpRepoStatusList;
    while (*pp && (*pp)->RepID != repID) pp = &(*pp)->repoStatusList;
    REPO_Status_Info *r = *pp;
    if (r) *pp = r->repoStatusList;
    pthread_mutex_unlock(&gStatusRepositoryAccess);
    if (!r) return -1;
    // Destroyed after the unlock, when no search can reach the record any more. No thread may
    // still be waiting on it; the only caller detaches a listed repository, whose wait is over.
    pthread_cond_destroy(&r->ContinueInit.cond);
    pthread_mutex_destroy(&r->ContinueInit.mutex);
    delete r;
    return 0;
}

int32_t WaitForContinueInitIOCTL(VIRTUAL_ID repID) {
    return wait_continue_init(repID, bv_mono_us() + uint64_t(TLE_CONTINUE_INIT_WAIT_S) * 1000000);
}

// Answers 0 once continue-init was called, 110 at the deadline, TLE_WAIT_ABORTED for an orderly
// stop and 108 without a status record.
int32_t wait_continue_init(VIRTUAL_ID repID, uint64_t deadline) {
    pthread_mutex_lock(&gStatusRepositoryAccess);
    REPO_Status_Info *r = find_status_locked(repID);
    pthread_mutex_unlock(&gStatusRepositoryAccess);
    // A record is removed only by the detach of a listed repository, which this one is not yet.
    if (!r) return 108;
    pthread_mutex_lock(&r->ContinueInit.mutex);
    r->ContinueInit.want = true;
    // The flags are tested before the first sleep, so a continue-init that came between begin_wait
    // and here ends the wait at once; testing again after each wake-up covers wake-ups without a
    // cause.
    while (!r->bContinueInitCalled && !r->ContinueInit.aborted && !g_stopping) {
        // A timeout ends the loop only if no flag was set meanwhile, so a continue-init that
        // arrives just as the time runs out still counts.
        if (bv_pthread_cond_timedwait(&r->ContinueInit.cond, &r->ContinueInit.mutex, deadline) == ETIMEDOUT &&
            !r->bContinueInitCalled && !r->ContinueInit.aborted && !g_stopping)
            break;
    }
    r->ContinueInit.want = false;
    // Continue-init outranks a stop: when both have happened the answer is 0 and the attach runs
    // on to its end.
    int32_t rc = r->bContinueInitCalled                      ? 0
                 : (r->ContinueInit.aborted || g_stopping) ? TLE_WAIT_ABORTED
                                                           : 110;
    pthread_mutex_unlock(&r->ContinueInit.mutex);
    return rc;
}

uint32_t ReleaseInitRepositoryWait(VIRTUAL_ID repID) {
    pthread_mutex_lock(&gStatusRepositoryAccess);
    REPO_Status_Info *r = find_status_locked(repID);
    if (!r) {
        pthread_mutex_unlock(&gStatusRepositoryAccess);
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: ReleaseInitRepositoryID: Cannot find repository %d in list ",
                    int(repID));
        return 108;
    }
    // Accepted only while the thread is waiting. Before the wait and after it the answer is 202,
    // so a caller that comes too early must try again; a repeat during the wait is harmless.
    if (r->statusRepository != TLE_REPST_WAITING) {
        pthread_mutex_unlock(&gStatusRepositoryAccess);
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: ReleaseInitRepositoryWait: AttachRepository is not in wait mode. RepID %d",
                    int(repID));
        return 202;
    }
    // Taken with the list lock still held, so the record cannot be removed between finding it and
    // signalling.
    pthread_mutex_lock(&r->ContinueInit.mutex);
    r->bContinueInitCalled = true;
    r->ContinueInit.condition = true;
    if (r->ContinueInit.want) {
        r->ContinueInit.want = false;
        pthread_cond_signal(&r->ContinueInit.cond);
    }
    pthread_mutex_unlock(&r->ContinueInit.mutex);
    pthread_mutex_unlock(&gStatusRepositoryAccess);
    return 0;
}

void TLEAbortWaitingAttaches() {
    // Set before the walk, because begin_wait clears a record's aborted mark: a thread that starts
    // its wait after the walk has passed its record would otherwise sleep through the stop.
    g_stopping = true;
    pthread_mutex_lock(&gStatusRepositoryAccess);
    for (REPO_Status_Info *r = gpRepoStatusList; r; r = r->repoStatusList) {
        pthread_mutex_lock(&r->ContinueInit.mutex);
        // Set under the mutex the waiter holds from its test to its sleep, so the broadcast cannot
        // fall between the two and be lost.
        r->ContinueInit.aborted = true;
        pthread_cond_broadcast(&r->ContinueInit.cond);
        pthread_mutex_unlock(&r->ContinueInit.mutex);
    }
    pthread_mutex_unlock(&gStatusRepositoryAccess);
    std::unique_lock<std::mutex> lk(g_inprog_mu);
    // Waits for all running attaches, including those past their wait and loading devices. Each
    // thread takes its ID out at its very end, so none still uses repository data when this
    // returns.
    g_inprog_cv.wait(lk, [] { return g_inprog.empty(); });
    g_stopping = false;
}

bool TLEAttachInProgress(VIRTUAL_ID repID) {
    std::lock_guard<std::mutex> g(g_inprog_mu);
    return g_inprog.count(repID) != 0;
}

// ---- Attach ---------------------------------------------------------------------------------------

uint32_t AttachRepository(VIRTUAL_ID RepVID, int iClientID, uint8_t bCreateNew, const uint8_t *ucMACAddress) {
    // The first half of an attach, on the caller's thread: reserve the ID, open the device, read
    // block 0, then adopt or format it and start the object store. A 0 answer means only that the
    // completion thread was launched; the rest is followed through the status record.
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: AttachRepository: RepVID %d, iClientID %d, bCreateNew %d",
                int(RepVID), iClientID, int(bCreateNew));
    // A repository that is listed or still attaching keeps its status record as it is.
    pthread_mutex_lock(&gRepositoryAccess);
    // The list test and the reservation share one hold of gRepositoryAccess. The completion thread
    // lists its repository before it gives up the ID, so there is no moment at which an attaching
    // repository is found in neither place.
    bool listed = find_listed_locked(RepVID) != nullptr;
    bool started = false;
    if (!listed) {
        std::lock_guard<std::mutex> g(g_inprog_mu);
        started = g_inprog.insert(RepVID).second;
    }
    pthread_mutex_unlock(&gRepositoryAccess);
    if (listed || !started) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AttachRepository: Repository %d is attached already",
                    int(RepVID));
        return 105;
    }

    auto *pRep = new (std::nothrow) REP_CONTROL_BLOCK();
    auto *buff = static_cast<uint8_t *>(tle_kmalloc(kImageBytes, 0));
    auto *arg = static_cast<REPO_Thread_Arg *>(tle_kmalloc(sizeof(REPO_Thread_Arg), 0));
    // The common way out for failures before the thread runs. detach says the device is open and
    // obj that the object store is initialised; pRep may be null only when detach is false. It
    // records the error, releases the ID last and hands the status back for the return.
    auto fail = [&](uint32_t st, bool detach, bool obj) {
        if (obj) Obj_CleanUp(RepVID);
        if (detach) V_DetachTapeNoUpCall(pRep->hAttach);
        delete pRep;
        free(buff);
        free(arg);
        SetRepositoryStatus(RepVID, TLE_REPST_IN_PROGRESS, st);
        end_in_progress(RepVID);
        return st;
    };
    if (!pRep || !buff || !arg) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AttachRepository: Mem alloc failed");
        fail(0, false, false);
        return TLE_ST_NO_MEMORY;
    }
    pRep->RepVID = RepVID;
    pRep->iClientID = iClientID;
    pRep->hAttach = -1;
    guiCurClientID = uint32_t(iClientID);

    int h = -1;
    if (uint32_t st = V_AttachTape_NoActivateUpCall(RepVID, iClientID, &h)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AttachRepository: attach rep failed %d", int(st));
        // The status record gets the device's own status, while the caller is told 105.
        fail(st, false, false);
        return 105;
    }
    pRep->hAttach = h;

    uint32_t got = 0;
    uint32_t st = V_ReadBlock(h, 0, 0, buff, kImageBytes, &got);
    if (st != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "ReadBlock failed Error - %d", int(st));
        // One retry, so that a passing read error does not fail the whole attach.
        st = V_ReadBlock(h, 0, 0, buff, kImageBytes, &got);
        if (st != 0) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AttachRepository: Cannot Read RCB %d", int(st));
            return fail(st, true, false);
        }
    }

    // bCreateNew formats even a device that carries a valid signature, which discards the
    // repository on it.
    const bool formatting = !has_signature(buff) || bCreateNew;
    if (formatting) {
        if ((st = format(buff, pRep, ucMACAddress)) != 0) return fail(st, true, false);
    } else {
        if ((st = adopt(buff, pRep)) != 0) return fail(st, true, false);
        // The caller's address replaces the stored one, which adopt only traces. The image is kept
        // in ucImage on this path as read; format fills it itself.
        memcpy(pRep->ucMACAddress, ucMACAddress, 6);
        memcpy(pRep->ucImage, buff, kImageBytes);
    }

    if ((st = Obj_Initialize(RepVID, bCreateNew, pRep)) != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AttachRepository: Obj_Initialize failed %d, return", int(st));
        return fail(st, true, false);
    }
    // For a new repository this write is what makes it exist. If it fails the object store has
    // been started already, so it is cleaned up as well.
    if (formatting && (st = write_control_block(pRep)) != 0) return fail(st, true, true);

    arg->pRep = pRep;
    arg->pBuff = buff;
    arg->repVID = RepVID;
    arg->bCreateNew = bCreateNew;
    // Must come before the launch. Set afterwards, it could overwrite the waiting status the new
    // thread has just shown, and continue-init would be refused with 202 until the wait timed out.
    SetRepositoryStatus(RepVID, TLE_REPST_IN_PROGRESS, 0);
    // After a successful launch pRep, buff and arg belong to the thread, which may free them at
    // any time, so nothing below may touch them. Only a failed launch leaves them to be freed
    // here.
    if (int rc = launch_thread(CompleteAttachRepository, arg)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AttachRepository: Unable to launch Thread %d, return", rc);
        return fail(uint32_t(rc), true, true);
    }
    TLEDebugMsg(__FILE__, __LINE__,
                "AttachRepository : Read RCB Block success. Complete Init in separate thread ");
    return 0;
}

uint32_t AttachRepositoryRecoveryMode(VIRTUAL_ID RepVID, int iClientID) {
    pthread_mutex_lock(&gRepositoryAccess);
    bool listed = find_listed_locked(RepVID) != nullptr;
    pthread_mutex_unlock(&gRepositoryAccess);
    if (listed || TLEAttachInProgress(RepVID)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AttachRepository: Repository %d is attached already",
                    int(RepVID));
        return 105;
    }
    auto *pRep = new (std::nothrow) REP_CONTROL_BLOCK();
    if (!pRep) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AttachRepositoryRecoveyMode: Mem alloc failed");
        return TLE_ST_NO_MEMORY;
    }
    // Block 0 is neither read nor checked in this mode, so the signature and layout words stay
    // empty. DetachRepository recognises a recovery attach by that, and a vault start block of 0
    // makes Rep_AddVaultEntry refuse new tapes.
    pRep->RepVID = RepVID;
    pRep->iClientID = iClientID;
    guiCurClientID = uint32_t(iClientID);
    int h = -1;
    if (uint32_t st = V_AttachTape_NoActivateUpCall(RepVID, iClientID, &h)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AttachRepositoryRecoveryMode: attach rep failed %d", int(st));
        delete pRep;
        return 105;
    }
    pRep->hAttach = h;
    if (uint32_t st = Obj_Initialize(RepVID, 0, pRep)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AttachRepositoryRecoveryMode: Obj_Initialize failed %d, return",
                    int(st));
        V_DetachTapeNoUpCall(h);
        delete pRep;
        return st;
    }
    // Listed only when the object store is up, so the failures above need no unlinking. No thread,
    // wait or status record is involved.
    append_listed(pRep);
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: AttachRepositoryRecoveryMode: Completed successfully");
    return 0;
}

// ---- Detach ---------------------------------------------------------------------------------------

uint32_t DetachRepositoryRecoveryMode(REP_CONTROL_BLOCK *pRep) {
    // Recovery mode loaded no vault, job queue or virtual devices, so only the device, the object
    // store and the control block are released.
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: DetachRepositoryRecoveryMode..");
    detach_device(pRep->hAttach);
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: DetachRepositoryRecoveryMode : calling Obj_CleanUp RepID=%d, hAttach=%d\n",
                int(pRep->RepVID), pRep->hAttach);
    Obj_CleanUp(pRep->RepVID);
    unlink_and_free(pRep);
    return 0;
}

uint32_t DetachRepository(VIRTUAL_ID RepID) {
    TLEDebugMsg(__FILE__, __LINE__, "Delete Repository %d", int(RepID));
    // The lock covers the search only, since the clean-up can take long. pRep is used without it
    // from here on, so two detaches of the same repository must not run at once.
    pthread_mutex_lock(&gRepositoryAccess);
    REP_CONTROL_BLOCK *pRep = find_listed_locked(RepID);
    pthread_mutex_unlock(&gRepositoryAccess);
    if (!pRep) {
        TLEDebugMsg(__FILE__, __LINE__, "Locate Repository failed, RepID %d", int(RepID));
        return 108;
    }
    // Both signs are required: no signature and a header size of 0. A normal attach sets the
    // signature whether it adopts or formats, so it does not take this branch.
    if (memcmp(pRep->ucSig, kTLERepSig, TLE_REP_SIG_LEN) != 0 && pRep->ulRepHdrBlocks == 0)
        return DetachRepositoryRecoveryMode(pRep);
    // The job queue goes first, so that no job is left working on devices being freed. Device
    // clean-up still stores tape records, so the repository's own handle is closed only near the
    // end, and the control block stays listed until all that hangs on it is gone.
    CleanupJobQ(pRep);
    P_CleanUpPDH(pRep);
    CleanUpVirtualDevices(pRep);
    CleanupVault(pRep);
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: DetachRepository: calling Obj_CleanUp RepID=%d, hAttach=%d\n",
                int(RepID), pRep->hAttach);
    Obj_CleanUp(RepID);
    RemoveRepositoryStatus(RepID);
    detach_device(pRep->hAttach);
    unlink_and_free(pRep);
    return 0;
}

// ---- Releasing devices ----------------------------------------------------------------------------

uint32_t CleanUpVirtualTapeDrive(REP_CONTROL_BLOCK *pRep, VIRTUAL_TAPE_DRIVE *pDrive) {
    // Kept in a local because the drive is freed before the last trace.
    VIRTUAL_ID vid = pDrive->VID;
    TLEDebugMsg(__FILE__, __LINE__, "CleanupVirtualTapeDrive %d", int(vid));
    // Nothing has been released at this point, so after a timeout the drive is still whole and
    // still listed.
    if (WaitForOutStandingWriteCmds(pDrive) == TLE_ST_DRAIN_TIMEOUT) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: CleanupVirtualTapeDrive: time out happend for vdrive %d",
                    int(vid));
        return TLE_ST_DRAIN_TIMEOUT;
    }
    if (pDrive->iDriveStatus == 2) {
        // A round trip through the drive's thread first: what its last command set in the tape's
        // record is seen here before the record is stored.
        TDE_DRIVE_INFO seen{};
        TDEGetDriveInfo_Clnt(pDrive, &seen);
        TLECutBackWriteBehindFailure(pDrive);  // nobody is left to report it to
        Rep_UpdateTapeInfo(pDrive);
        TLEDebugMsg(__FILE__, __LINE__, "CleanUpDrive: Drive %d loaded, detaching...", int(vid));
        Rep_UpdateFMTable(pDrive);
        if (pDrive->pVirtualTape && pDrive->pVirtualTape->handle > 0) {
            V_DetachTapeNoUpCall(pDrive->pVirtualTape->handle);
            // Marks the tape as not attached, so that the closed handle is not used or closed
            // again through the record.
            pDrive->pVirtualTape->handle = -1;
        }
    }
    // The drive's thread must be told to end before its queue, resources and record are freed. If
    // that fails, the drive stays listed and allocated, since the thread may still use it.
    if (TLETerminateDevice(vid, pDrive->pCmdQ, true) != 0) return uint32_t(TLE_ST_RING_FULL);
    pDrive->pCmdQ = nullptr;
    TLEReleaseDriveTape(vid);  // the next attach reads the record again
    TLEFreeDriveResources(pDrive);
    sem_destroy(&pDrive->PendingCmds);
    // pRep may be null for a drive on no repository's list; then there is no list or count to
    // correct. The test before the decrement keeps the count from going below zero.
    if (pRep) {
        ListRemove(reinterpret_cast<LIST **>(&pRep->pVDrives), &pDrive->List);
        if (pRep->ulTotalDevices) pRep->ulTotalDevices--;
    }
    // A stand-alone drive's tape is on no library's list.
    if (pDrive->sLibrarySerialNo[0] == 0 && pDrive->pVirtualTape) free(pDrive->pVirtualTape);
    free(pDrive);
    TLEDebugMsg(__FILE__, __LINE__, "CleanupVirtualTapeDrive %d completed", int(vid));
    return 0;
}

uint32_t CleanUpVirtualLibrary(REP_CONTROL_BLOCK *pRep, VIRTUAL_LIBRARY *pLib) {
    TLEDebugMsg(__FILE__, __LINE__, "[%s] CleanupVirtualLib %d", __func__, int(pLib->VID));
    TLEDebugMsg(__FILE__, __LINE__, "CleanupVirtualLibrary - TapeDrives in Lib %d", pLib->iDrivesInLib);
    if (pLib->pDrives) {
        // Drives go before the tapes: a loaded drive's clean-up stores the record of a tape that
        // is on this library's list, and that list is freed further down.
        for (int i = 0; i < pLib->iDrivesInLib && i < TLE_LIB_MAX_DRIVES; ++i) {
            if (!pLib->pDrives[i]) continue;
            CleanUpVirtualTapeDrive(pRep, pLib->pDrives[i]);
            pLib->pDrives[i] = nullptr;
        }
    }
    if (TLETerminateDevice(pLib->VID, pLib->pCmdQ, false) != 0) return uint32_t(TLE_ST_RING_FULL);
    pLib->pCmdQ = nullptr;
    TLEFreeLibResources(pLib);
    for (VIRTUAL_TAPE *t = pLib->pTapes, *next; t; t = next) {
        // The link is read before the record that holds it is freed.
        next = reinterpret_cast<VIRTUAL_TAPE *>(t->List.next);
        free(t);
    }
    pLib->pTapes = nullptr;
    pthread_mutex_destroy(&pLib->CmdActive);
    if (pRep) {
        ListRemove(reinterpret_cast<LIST **>(&pRep->pVLibs), &pLib->List);
        if (pRep->ulNoLibs) pRep->ulNoLibs--;
        // The total counts libraries as well as drives. A library with two drives takes three off
        // it, two through CleanUpVirtualTapeDrive and one here, and one off ulNoLibs.
        if (pRep->ulTotalDevices) pRep->ulTotalDevices--;
    }
    free(pLib);
    TLEDebugMsg(__FILE__, __LINE__, "[%s] Cleanup Virtual Library completed", __func__);
    return 0;
}

uint32_t CleanUpVirtualDevices(REP_CONTROL_BLOCK *pRep) {
    // Each successful clean-up unlinks the head, which is what moves the loop on. After a failure
    // the head would still be there, so the loop stops instead of trying the same library for
    // ever.
    while (VIRTUAL_LIBRARY *l = pRep->pVLibs) {
        if (CleanUpVirtualLibrary(pRep, l) != 0) break;
    }
    // Cleaning the libraries took their drives off this list, so what is normally left are the
    // stand-alone drives.
    while (VIRTUAL_TAPE_DRIVE *d = pRep->pVDrives) {
        if (CleanUpVirtualTapeDrive(pRep, d) != 0) break;
    }
    TLEDebugMsg(__FILE__, __LINE__, "All Virtual Devices Cleaned up...");
    return 0;
}

// ---- Management handlers ---------------------------------------------------------------------------

uint32_t M_AttachRepository(S_ATTACH_REPOSITORY *p) {
    // Recovery mode takes its own path, without the configuration calls and the two events below.
    if (p->bRecoveryMode) return AttachRepositoryRecoveryMode(p->RepID, p->iClientID);
    // Tested once, before the attach, because the completion thread may list the new repository
    // before the second call; testing again could send the closing call without the opening one.
    bool others = gpRepository != nullptr;
    if (others) SaveConfigFileUpCall(false);
    uint32_t st = AttachRepository(p->RepID, p->iClientID, p->bCreateNew, p->ucMACAddress);
    if (others) SaveConfigFileUpCall(true);
    // Logged when the first half has succeeded; the wait and the load of the devices still lie
    // ahead and report through the status record.
    if (st == 0)
        Log('I', 40035, "Attach repository successful", "$%d", int(p->RepID));
    else
        Log('I', 40036, "Failed to attach to rep", "$%d", int(p->RepID));
    return st;
}

uint32_t M_DetachRepository(S_DETACH_REPOSITORY *p) {
    if (!gpRepository) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: DetachRepository: No Repository currently attached");
        return TLE_ST_INVALID;
    }
    // Remembered before the detach shortens the list: of two repositories one is left afterwards,
    // and a fresh test would skip the closing call.
    bool several = gpRepository->List.next != nullptr;
    if (several) SaveConfigFileUpCall(false);
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Detaching from Repository %d", int(p->RepID));
    uint32_t st = DetachRepository(p->RepID);
    if (several) SaveConfigFileUpCall(true);
    return st;
}

uint32_t M_SetAttachRepMode(S_SET_ATTACH_REP_MODE *p) {
    // Only bit 0 is looked at, and it can only switch the mode on; a call without it leaves an
    // earlier setting in force.
    if (p->ulFlag & 1) gbForceReadAllTapesDuringInit = 1;
    return 0;
}

uint32_t M_CheckRepository(S_CHECK_REPOSITORY *p) {
    // The state goes into the command block and the stored error becomes the command's own status,
    // so a failed attach answers non-zero here. An unknown repository answers 0 with
    // TLE_REPST_NONE.
    REPO_Status_Copy c = GetRepositoryStatus(p->repvid);
    p->status = c.statusRepository;
    return c.errorCodeRepository;
}

uint32_t M_ContinueRepositoryInit(S_CONTINUE_REPOSITORY_INIT *p) {
    // Answers 0 when the waiting attach was released, 108 without a status record and 202 when the
    // attach is not waiting.
    return ReleaseInitRepositoryWait(p->RepID);
}
