// MOVE MEDIUM of the emulated library: the host's command on the library thread, the internal move
// that the rest of the server queues on the library's ring, the library reset, the removal of a
// direct-access tape and the slot helpers.
//
// A move changes an element only by steps that succeeded, and answers GOOD only once its records
// are written: the destination's first, then the source's (an export: the vault entry, the element,
// the library record), so a crash in between leaves the tape named twice, never nowhere. A move
// whose record write fails, or that fails after its source drive was unloaded, puts memory and the
// cartridge back (into that drive, else a free slot, else the vault) and answers HARDWARE ERROR.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "tle_complete.h"
#include "tle_devrec.h"
#include "tle_drive_client.h"
#include "tle_init.h"
#include "tle_lib.h"
#include "tle_lib_move.h"
#include "tle_locate.h"
#include "tle_log.h"
#include "tle_phys.h"
#include "tle_phys_scsi.h"
#include "tle_runtime.h"
#include "tle_upcalls.h"
#include "tle_vault.h"
#include "tle_vtape.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint8_t kKeyIllegalRequest = 5;
constexpr uint8_t kKeyHardwareError = 4;
constexpr uint8_t kAscRemovalPrevented = 0x53;  // MEDIUM REMOVAL PREVENTED
constexpr uint8_t kAscqRemovalPrevented = 0x02;

enum class Kind { None, Slot, Drive, IE };

struct Element {
    Kind kind = Kind::None;
    int index = -1;
    uint32_t addr = 0;
};

bool in_range(uint32_t addr, int32_t first, int32_t n) {
    return n > 0 && int64_t(addr) >= first && int64_t(addr) < int64_t(first) + n;
}

// The element at an address; the transport address is none of them.
Element element_at(const VIRTUAL_LIBRARY *lib, uint32_t addr) {
    Element e;
    e.addr = addr;
    if (lib->pSlots && in_range(addr, lib->iFirstSlotEleAddr, lib->iNoSlots)) {
        e.kind = Kind::Slot;
        e.index = int(addr) - lib->iFirstSlotEleAddr;
    } else if (lib->pDrives && in_range(addr, lib->iFirstDriveEleAddr, lib->iDrivesInLib)) {
        e.kind = Kind::Drive;
        e.index = int(addr) - lib->iFirstDriveEleAddr;
        if (lib->pDrives[e.index] == nullptr) e.kind = Kind::None;
    } else if (lib->pIESlots && in_range(addr, lib->iFirstIEEleAddr, lib->iNoIESlots)) {
        e.kind = Kind::IE;
        e.index = int(addr) - lib->iFirstIEEleAddr;
    }
    return e;
}

bool slot_occupied(const SLOT &s) {
    return s.iSlotStatus == 1 || s.iSlotStatus == 2;
}

uint16_t be16(const uint8_t *p) {
    return uint16_t(p[0] << 8 | p[1]);
}

uint32_t source_empty(TLE_REQUEST *req, uint32_t src) {
    TLEDebugMsg(__FILE__, __LINE__, "Source Element Empty Src %d", int(src));
    TLECompleteLibCheckCondition(req, 5, 0x3B, 0x0E);
    return 0;
}

uint32_t dest_full(TLE_REQUEST *req, uint32_t dest) {
    TLEDebugMsg(__FILE__, __LINE__, "Dest Element Full Dest %d", int(dest));
    TLECompleteLibCheckCondition(req, 5, 0x3B, 0x0D);
    return 0;
}

uint32_t hw_error(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req, uint32_t src, uint32_t dest) {
    TLEDebugMsg(__FILE__, __LINE__, "MM:Hardware Error Src %d, dest %d", int(src), int(dest));
    Log('E', 40009, "MmoveMedium HW error", "$%d$%d$%d", int(lib->VID), int(src), int(dest));
    TLECompleteLibCheckCondition(req, kKeyHardwareError, 0x44, 0x00);
    return 0;
}

// The source drive's host holds PREVENT MEDIUM REMOVAL: as the drive's own UNLOAD answers.
uint32_t removal_prevented(TLE_REQUEST *req, uint32_t src) {
    TLEDebugMsg(__FILE__, __LINE__, "Medium Removal Prevented Src %d", int(src));
    TLECompleteLibCheckCondition(req, kKeyIllegalRequest, kAscRemovalPrevented, kAscqRemovalPrevented);
    return 0;
}

std::atomic<tle_move_write_hook_fn> g_write_hook{nullptr};

// Between the first and the second record of a move.
void between_writes(PVIRTUAL_LIBRARY lib) {
    if (tle_move_write_hook_fn fn = g_write_hook.load()) fn(lib->VID);
}

// Record writes of a move; a failure is the move's (the writers record event 40087).
uint32_t persist_slot(PVIRTUAL_LIBRARY lib, int slot) {
    uint32_t st = Rep_UpdateSlotInfo(lib, &lib->pSlots[slot]);
    if (st) TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: MM: slot %d record of lib %d not written %d", slot,
                        int(lib->VID), int(st));
    return st;
}
void notice_slot(PVIRTUAL_LIBRARY lib, int slot) {
    SLOT &s = lib->pSlots[slot];
    const char *bc = s.pVirtualTape ? s.pVirtualTape->sBarCode : "";
    TapeLocUpCall(s.VID, bc, 1, lib->VID, slot, TLE_NO_VID);
}
// On the drive's thread, which changes the record's other fields while host commands run.
uint32_t persist_drive(PVIRTUAL_TAPE_DRIVE d) {
    uint32_t st = TDEWriteDriveRecord_Clnt(d);
    if (st) TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: MM: drive %d record not written %d", int(d->VID), int(st));
    return st;
}
uint32_t persist_lib(PVIRTUAL_LIBRARY lib) {
    uint32_t st = Rep_UpdateLibInfo(lib);
    if (st) TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: MM: lib %d record not written %d", int(lib->VID), int(st));
    return st;
}
void notice_drive(PVIRTUAL_LIBRARY lib, PVIRTUAL_TAPE_DRIVE d, PVIRTUAL_TAPE t) {
    TapeLocUpCall(t ? t->VID : d->TapeVID, t ? t->sBarCode : "", 2, lib->VID,
                  d->iSrcEleAddr - lib->iFirstSlotEleAddr, d->VID);
}

// The drive fields a move changes here, to put them back. The drive's state (status, stub flag,
// barcode) changes only on its own thread, by the load and the ejecting unload.
struct DriveFields {
    int32_t iSrcEleAddr;
    VIRTUAL_ID TapeVID;
    explicit DriveFields(const VIRTUAL_TAPE_DRIVE *d) : iSrcEleAddr(d->iSrcEleAddr), TapeVID(d->TapeVID) {}
    void restore(VIRTUAL_TAPE_DRIVE *d) const {
        d->iSrcEleAddr = iSrcEleAddr;
        d->TapeVID = TapeVID;
    }
};

// A slot that received a tape may be the home of another loaded drive: that drive gets the first
// free slot as its new home, so no two cartridges name one slot as their source.
void rehome_drives_of(PVIRTUAL_LIBRARY lib, int slot, const VIRTUAL_TAPE_DRIVE *except) {
    int32_t addr = lib->iFirstSlotEleAddr + slot;
    for (int i = 0; lib->pDrives && i < lib->iDrivesInLib; ++i) {
        PVIRTUAL_TAPE_DRIVE d = lib->pDrives[i];
        if (d == nullptr || d == except || d->iSrcEleAddr != addr) continue;
        if (!TLEDriveHoldsTape(d)) continue;
        uint32_t free_slot = V_GetEmptySlotInLib(lib);
        if (free_slot == kNone) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: MM: no free slot for drive %d, its home slot %d is full",
                        int(d->VID), slot);
            continue;
        }
        d->iSrcEleAddr = lib->iFirstSlotEleAddr + int32_t(free_slot);
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: MM: drive %d home slot %d taken, new home slot %d", int(d->VID),
                    slot, int(free_slot));
        persist_drive(d);
    }
}

// The two record writes of a move, destination first; *first_done says the first one is on disk.
template <typename F1, typename F2>
uint32_t write_two(PVIRTUAL_LIBRARY lib, F1 first, F2 second, bool *first_done) {
    *first_done = false;
    if (uint32_t st = first()) return st;
    *first_done = true;
    between_writes(lib);
    return second();
}

uint32_t move_success(TLE_REQUEST *req, uint32_t src, uint32_t dest) {
    TLEDebugMsg(__FILE__, __LINE__, "Move success Src %d, Dest %d", int(src), int(dest));
    CallZAVivuCallBack(req, 0, 0, 0);
    return 0;
}

// The drive's information through its thread; false (event and trace) when the query failed.
bool drive_info(PVIRTUAL_TAPE_DRIVE d, TDE_DRIVE_INFO *info) {
    uint32_t st = TDEGetDriveInfo_Clnt(d, info);
    if (st != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: TDEGetDriveInfo Failed %d", int(st));
        Log('E', 40006, "TDEGetDriveInfo failed", "$%d$%d", int(d->VID), int(st));
        return false;
    }
    TLEDebugMsg(__FILE__, __LINE__, "GetDriveInfo: Drive Status %d", int(info->iDriveStatus));
    return true;
}
bool drive_status(PVIRTUAL_TAPE_DRIVE d, int32_t *status) {
    TDE_DRIVE_INFO info{};
    if (!drive_info(d, &info)) return false;
    *status = info.iDriveStatus;
    return true;
}

// Takes the tape out of the drive through its thread, honouring the host's PREVENT; 0 (the drive is
// empty), TLE_UNLOAD_PREVENTED, or another failure (event and trace).
uint32_t unload(PVIRTUAL_TAPE_DRIVE d) {
    uint32_t st = TDEUnloadTape_Clnt(d, TLE_UNLOAD_HONOUR_PREVENT | TLE_UNLOAD_EJECT);
    if (st == TLE_UNLOAD_PREVENTED) return st;
    if (st != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: MM:TDEUnload failed %d", int(st));
        Log('E', 40007, "TDEUnload Failed", "$%d$%d", int(d->VID), int(st));
    }
    return st;
}
uint32_t unload_failed(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req, uint32_t st, uint32_t src, uint32_t dest) {
    return st == TLE_UNLOAD_PREVENTED ? removal_prevented(req, src) : hw_error(lib, req, src, dest);
}

// The archive job of a tape that left through an IE slot. The vault has freed the record by now:
// the job is given the record as it was before.
void auto_archive(PVIRTUAL_LIBRARY lib, VIRTUAL_TAPE *before) {
    if ((before->uiAutoArchPolicy == 0 && lib->uiAutoArchPolicy == 0) || before->bDirectAccess) return;
    uint32_t st = CreateAutoArchiveJob(lib, before);
    if (st == 0)
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: AutoArchive Job created for Tape %d in Lib %d",
                    int(before->VID), int(lib->VID));
    else
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: AutoArchive Job creation failed for Tape %d in Lib %d, EC %d",
                    int(before->VID), int(lib->VID), int(st));
}

// A snapshot of a tape record (for the archive job after the vault has freed it); null when no memory.
VIRTUAL_TAPE *snapshot(const VIRTUAL_TAPE *t) {
    auto *c = static_cast<VIRTUAL_TAPE *>(malloc(sizeof *t));
    if (c) memcpy(static_cast<void *>(c), t, sizeof *t);
    return c;
}

// The record of an export whose element write failed goes back into the library from its snapshot
// (the vault entry removed again); null when that failed too (the vault keeps the tape).
PVIRTUAL_TAPE unexport(PVIRTUAL_LIBRARY lib, VIRTUAL_TAPE *before) {
    if (before == nullptr) return nullptr;
    if (uint32_t st = DelTapeFromVault(before->VID)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: MM: tape %d stays in the vault (%d)", int(before->VID),
                    int(st));
        return nullptr;
    }
    auto *t = snapshot(before);
    if (t == nullptr) return nullptr;
    t->List.next = nullptr;
    pthread_mutex_init(&t->attach_lock, nullptr);
    ListAddToTail(reinterpret_cast<LIST **>(&lib->pTapes), &t->List);
    lib->iNoTapes++;
    return t;
}

void start_stub_delete(VIRTUAL_ID tape, const char *name) {
    CreateTLEThread(TC_DeleteStubTape, reinterpret_cast<void *>(uintptr_t(tape)), name, 0);
}

// Puts back the tape of a move that failed after its source drive was emptied: into that drive,
// else its home slot, else the first empty slot, else the vault. Persists and notifies what changed.
void put_back(PVIRTUAL_LIBRARY lib, PVIRTUAL_TAPE_DRIVE d, uint32_t drive_addr, PVIRTUAL_TAPE t) {
    if (t == nullptr) return;
    uint32_t st = TDELoadTape_Clnt(d, t);
    if (st == 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: MM: Tape %d put back into drive %d", int(t->VID),
                    int(d->VID));
        persist_drive(d);
        notice_drive(lib, d, t);
        return;
    }
    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: MM: Tape %d cannot be put back into drive %d, Error %d",
                int(t->VID), int(d->VID), int(st));
    uint32_t slot = kNone;
    int home = d->iSrcEleAddr - lib->iFirstSlotEleAddr;
    if (home >= 0 && home < lib->iNoSlots && V_CheckIfSlotEmpty(lib, uint32_t(home)) == 0)
        slot = uint32_t(home);
    else
        slot = V_GetEmptySlotInLib(lib);
    if (slot != kNone) {
        SLOT &s = lib->pSlots[slot];
        s.pVirtualTape = t;
        s.VID = t->VID;
        s.iSlotStatus = 1;
        s.iSrcEleAddr = int32_t(drive_addr);
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: MM: Tape %d put back into slot %d", int(t->VID),
                    int(slot));
        persist_slot(lib, int(slot));
        persist_drive(d);
        notice_slot(lib, int(slot));
        return;
    }
    VIRTUAL_ID vid = t->VID;
    st = AddTapeToVault(lib, t);
    persist_drive(d);
    persist_lib(lib);
    if (st == 0)
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: MM: Tape %d put back into the vault", int(vid));
    else
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Critical Error, Tape %d orphaned, SendToVault failed %d",
                    int(vid), int(st));
}

// Takes back a load whose records could not be written: the tape leaves the drive again and the
// drive's fields are as before; false when the drive would not give it back.
bool unload_again(PVIRTUAL_TAPE_DRIVE d, const DriveFields &before) {
    uint32_t st = TDEUnloadTape_Clnt(d, TLE_UNLOAD_EJECT);
    if (st != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: MM: drive %d keeps its tape, unload failed %d", int(d->VID),
                    int(st));
        return false;
    }
    before.restore(d);
    return true;
}

// The stub-tape step of a load from a slot: true to go on; false when the request has been answered.
bool stub_load(PVIRTUAL_LIBRARY lib, PVIRTUAL_TAPE_DRIVE d, PVIRTUAL_TAPE t, TLE_REQUEST *req, uint32_t src) {
    uint32_t st = LoadPhysicalTapeFromStubTape(t);
    if (st == 0) {
        lib->AutoArchPLibVID = t->AutoArchPLibVID;
        persist_lib(lib);
        return true;
    }
    if (st == 2 || st == 3 || st == 5 || st == 113) {
        TLEDebugMsg(__FILE__, __LINE__, "Logical Unit Not Ready, Returning BUSY Error %d", int(st));
        CallZAVivuCallBack(req, 8, 0, 0);
        return false;
    }
    if (st == 106) {
        TLEDebugMsg(__FILE__, __LINE__, "TDELoad failed %d - Cannot locate tape", int(st));
        Log('E', 40005, "TDELoad failed: Cannot locate tape", "$%d$%d", int(lib->VID), int(d->VID));
        start_stub_delete(t->VID, "dstub");
        source_empty(req, src);
        return false;
    }
    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: TDELoad failed %d", int(st));
    Log('E', 40005, "TDELoad failed", "$%d$%d", int(lib->VID), int(d->VID));
    TLEDebugMsg(__FILE__, __LINE__, "Logical Unit Not Ready, Manual Intervention Required %d", int(st));
    TLECompleteLibCheckCondition(req, 2, 0x04, 0x03);
    return false;
}

uint32_t slot_to_slot(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req, const Element &s, const Element &t) {
    TLEDebugMsg(__FILE__, __LINE__, "From Slot %d to Slot %d", s.index, t.index);
    SLOT &from = lib->pSlots[s.index];
    SLOT &to = lib->pSlots[t.index];
    if (from.iSlotStatus != 1) return source_empty(req, s.addr);
    if (slot_occupied(to)) return dest_full(req, t.addr);
    const SLOT from0 = from, to0 = to;
    to.pVirtualTape = from.pVirtualTape;
    to.VID = from.VID;
    to.iSlotStatus = 1;
    to.iSrcEleAddr = int32_t(s.addr);
    from.pVirtualTape = nullptr;
    from.iSlotStatus = 0;
    from.iSrcEleAddr = 0;
    bool first = false;
    uint32_t st = write_two(lib, [&] { return persist_slot(lib, t.index); },
                            [&] { return persist_slot(lib, s.index); }, &first);
    if (st != 0) {
        from = from0;
        to = to0;
        if (first) persist_slot(lib, t.index);
        return hw_error(lib, req, s.addr, t.addr);
    }
    rehome_drives_of(lib, t.index, nullptr);
    notice_slot(lib, t.index);
    return move_success(req, s.addr, t.addr);
}

uint32_t slot_to_drive(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req, const Element &s, const Element &t) {
    SLOT &from = lib->pSlots[s.index];
    PVIRTUAL_TAPE_DRIVE d = lib->pDrives[t.index];
    if (from.iSlotStatus != 1 || from.pVirtualTape == nullptr) return source_empty(req, s.addr);
    TLEDebugMsg(__FILE__, __LINE__, "Moving from Slot %d to Drive %d", s.index, t.index);
    PVIRTUAL_TAPE tape = from.pVirtualTape;
    if (gbEnableTapeCaching) {
        if (tape->bStubTape) {
            if (!stub_load(lib, d, tape, req, s.addr)) return 0;
        } else {
            TC_CancelJobIfTapeInJobQueue(tape);
        }
    }
    if (TLEHeldDriveTape(d->VID)) return dest_full(req, t.addr);  // its record's tape is still in it
    const DriveFields d0(d);
    uint32_t st = TDELoadTape_Clnt(d, tape, tape->bStubTape != 0);
    if (st == 2 || st == 3 || st == 5) return dest_full(req, t.addr);
    if (st != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: TDELoad failed %d", int(st));
        Log('E', 40005, "TDELoad failed", "$%d$%d", int(lib->VID), int(d->VID));
        return hw_error(lib, req, s.addr, t.addr);
    }
    const SLOT from0 = from;
    const uint32_t caching0 = tape->uiTapeCachingStatus;
    from.pVirtualTape = nullptr;
    from.iSlotStatus = 0;
    d->iSrcEleAddr = int32_t(s.addr);
    if (!tape->bStubTape && (tape->uiTapeCachingStatus == 1 || tape->uiTapeCachingStatus == 3)) {
        tape->uiTapeCachingStatus = 0;
    }
    bool first = false;
    st = write_two(lib, [&] { return persist_drive(d); }, [&] { return persist_slot(lib, s.index); }, &first);
    if (st != 0) {
        // Memory as it was: the slot holds the tape, the drive is empty (its record too, once it
        // had been written loaded).
        if (unload_again(d, d0)) {
            from = from0;
            tape->uiTapeCachingStatus = caching0;
            if (first) persist_drive(d);
        } else if (first) {
            persist_slot(lib, s.index);
        }
        return hw_error(lib, req, s.addr, t.addr);
    }
    notice_drive(lib, d, tape);
    return move_success(req, s.addr, t.addr);
}

// Slot or drive to an IE slot: the vault entry first, then the element's record, then the library
// record with the lower count.
uint32_t export_records(PVIRTUAL_LIBRARY lib, const std::function<uint32_t()> &element) {
    if (uint32_t st = element()) return st;
    return persist_lib(lib);
}

uint32_t slot_to_ie(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req, const Element &s, const Element &t) {
    SLOT &from = lib->pSlots[s.index];
    if (from.iSlotStatus != 1 || from.pVirtualTape == nullptr) return source_empty(req, s.addr);
    VIRTUAL_TAPE *before = snapshot(from.pVirtualTape);
    if (before == nullptr) return hw_error(lib, req, s.addr, t.addr);
    uint32_t st = AddTapeToVault(lib, from.pVirtualTape);
    if (st != 0) {
        free(before);
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: MM: SendToVault failed %d", int(st));
        return hw_error(lib, req, s.addr, t.addr);
    }
    const SLOT from0 = from;
    between_writes(lib);
    from.pVirtualTape = nullptr;
    from.iSlotStatus = 0;
    from.iSrcEleAddr = 0;
    st = export_records(lib, [&] { return persist_slot(lib, s.index); });
    if (st != 0) {
        if (PVIRTUAL_TAPE back = unexport(lib, before)) {
            from = from0;
            from.pVirtualTape = back;
            persist_slot(lib, s.index);
            persist_lib(lib);
        }
        free(before);
        return hw_error(lib, req, s.addr, t.addr);
    }
    auto_archive(lib, before);
    free(before);
    lib->bIEAccessed = 1;
    return move_success(req, s.addr, t.addr);
}

uint32_t drive_to_slot(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req, const Element &s, const Element &t) {
    PVIRTUAL_TAPE_DRIVE d = lib->pDrives[s.index];
    SLOT &to = lib->pSlots[t.index];
    TLEDebugMsg(__FILE__, __LINE__, "From Drive %d to Slot %d", s.index, t.index);
    if (slot_occupied(to)) return dest_full(req, t.addr);
    PVIRTUAL_TAPE tape = d->pVirtualTape;
    bool delete_stub = false;
    if (gbEnableTapeCaching) {
        if (tape == nullptr) return source_empty(req, s.addr);
        if (tape->bStubTape) {
            uint32_t st = UnloadPhysicalTapeFromStubTape(tape);
            if (st == 106) {
                delete_stub = true;
            } else if (st != 0 && st != 141 && st != 0x3A00 && st != 0x400) {
                TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: TDELoad failed %d", int(st));
                Log('E', 40007, "TDEUnload Failed", "$%d$%d", int(d->VID), int(st));
            }
        }
    }
    if (uint32_t st = unload(d)) return unload_failed(lib, req, st, s.addr, t.addr);
    const SLOT to0 = to;
    to.pVirtualTape = tape;
    to.VID = tape ? tape->VID : d->TapeVID;
    to.iSlotStatus = 1;
    to.iSrcEleAddr = int32_t(s.addr);
    bool first = false;
    uint32_t st =
        write_two(lib, [&] { return persist_slot(lib, t.index); }, [&] { return persist_drive(d); }, &first);
    if (st != 0 && !delete_stub) {
        to = to0;
        if (first) persist_slot(lib, t.index);
        put_back(lib, d, s.addr, tape);
        return hw_error(lib, req, s.addr, t.addr);
    }
    if (delete_stub) {
        tape->bStubTape = 0;
        start_stub_delete(tape->VID, "vtl_dstub");
        return source_empty(req, s.addr);
    }
    rehome_drives_of(lib, t.index, d);
    notice_slot(lib, t.index);
    return move_success(req, s.addr, t.addr);
}

uint32_t drive_to_drive(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req, const Element &s, const Element &t) {
    PVIRTUAL_TAPE_DRIVE from = lib->pDrives[s.index];
    PVIRTUAL_TAPE_DRIVE to = lib->pDrives[t.index];
    TLEDebugMsg(__FILE__, __LINE__, "From Drive %d to Drive %d", s.index, t.index);
    int32_t status = 0;
    if (!drive_status(to, &status)) return hw_error(lib, req, s.addr, t.addr);
    if (status != 1 || TLEHeldDriveTape(to->VID)) return dest_full(req, t.addr);
    PVIRTUAL_TAPE tape = from->pVirtualTape;
    if (uint32_t st = unload(from)) return unload_failed(lib, req, st, s.addr, t.addr);
    const DriveFields to0(to);
    uint32_t st = TDELoadTape_Clnt(to, tape);
    if (st != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Critical Error, TDELoadTape Failed %d, Tape orphaned",
                    int(st));
        Log('E', 40005, "TDELoad failed", "$%d$%d", int(lib->VID), int(to->VID));
        put_back(lib, from, s.addr, tape);
        return hw_error(lib, req, s.addr, t.addr);
    }
    to->iSrcEleAddr = from->iSrcEleAddr;
    bool first = false;
    st = write_two(lib, [&] { return persist_drive(to); }, [&] { return persist_drive(from); }, &first);
    if (st != 0) {
        if (unload_again(to, to0)) {
            if (first) persist_drive(to);
            put_back(lib, from, s.addr, tape);
        }
        return hw_error(lib, req, s.addr, t.addr);
    }
    notice_drive(lib, to, tape);
    return move_success(req, s.addr, t.addr);
}

uint32_t drive_to_ie(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req, const Element &s, const Element &t) {
    PVIRTUAL_TAPE_DRIVE d = lib->pDrives[s.index];
    TLEDebugMsg(__FILE__, __LINE__, "Moving from drive to IE slot");
    PVIRTUAL_TAPE tape = d->pVirtualTape;
    if (gbEnableTapeCaching) {
        if (tape == nullptr) return source_empty(req, s.addr);
        if (tape->bStubTape) {
            tape->AutoArchPLibVID = lib->AutoArchPLibVID;
            uint32_t st = UnloadPhysicalTapeFromStubTape(tape);
            if (st != 0 && st != 106 && st != 141 && st != 0x3A00 && st != 0x400) {
                TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: TDELoad failed %d", int(st));
                Log('E', 40007, "TDEUnload Failed", "$%d$%d", int(d->VID), int(st));
            }
        }
    }
    if (uint32_t st = unload(d)) return unload_failed(lib, req, st, s.addr, t.addr);
    if (tape == nullptr) {
        // Nothing the vault could take: the drive held no tape record.
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: MM: Drive %d held no tape record", int(d->VID));
        return hw_error(lib, req, s.addr, t.addr);
    }
    VIRTUAL_TAPE *before = snapshot(tape);
    if (before == nullptr) {
        put_back(lib, d, s.addr, tape);
        return hw_error(lib, req, s.addr, t.addr);
    }
    uint32_t st = AddTapeToVault(lib, tape);
    if (st != 0) {
        free(before);
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: MM: SendToVault failed %d", int(st));
        put_back(lib, d, s.addr, tape);
        return hw_error(lib, req, s.addr, t.addr);
    }
    between_writes(lib);
    st = export_records(lib, [&] { return persist_drive(d); });
    if (st != 0) {
        if (PVIRTUAL_TAPE back = unexport(lib, before)) {
            put_back(lib, d, s.addr, back);
            persist_lib(lib);
        }
        free(before);
        return hw_error(lib, req, s.addr, t.addr);
    }
    auto_archive(lib, before);
    free(before);
    lib->bIEAccessed = 1;
    return move_success(req, s.addr, t.addr);
}

void empty_ie(IE_SLOT &ie) {
    ie.iIESlotStatus = 0;
    ie.VID = TLE_NO_VID;
    ie.iSrcEleAddr = 0;
}

uint32_t ie_to_ie(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req, const Element &s, const Element &t) {
    IE_SLOT &from = lib->pIESlots[s.index];
    IE_SLOT &to = lib->pIESlots[t.index];
    if (to.iIESlotStatus == 1) return dest_full(req, t.addr);
    to.VID = from.VID;
    to.iIESlotStatus = 1;
    to.iSrcEleAddr = int32_t(s.addr);
    empty_ie(from);
    return move_success(req, s.addr, t.addr);
}

// The tape named by the IE slot enters the library; false (event and trace) on failure.
bool admit(PVIRTUAL_LIBRARY lib, VIRTUAL_ID vid, PVIRTUAL_TAPE *tape) {
    uint32_t st = LibAddVirtualTape(lib, vid, tape);
    if (st != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: MM:AllocateLoadVirtualtape Failed %d", int(st));
        Log('E', 40008, "AllocVTapefailed", "$%d", int(lib->VID));
        return false;
    }
    return true;
}

// An admitted tape leaves the list again; the count it raised goes back with it.
void unadmit(PVIRTUAL_LIBRARY lib, VIRTUAL_ID vid) {
    if (LibRemoveVirtualTape(lib, vid) == 0 && lib->iNoTapes > 0) lib->iNoTapes--;
}

uint32_t ie_to_slot(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req, const Element &s, const Element &t) {
    IE_SLOT &from = lib->pIESlots[s.index];
    SLOT &to = lib->pSlots[t.index];
    if (slot_occupied(to)) return dest_full(req, t.addr);
    PVIRTUAL_TAPE tape = nullptr;
    if (!admit(lib, from.VID, &tape)) return hw_error(lib, req, s.addr, t.addr);
    const SLOT to0 = to;
    to.pVirtualTape = tape;
    to.VID = tape->VID;
    to.iSlotStatus = 1;
    to.iSrcEleAddr = int32_t(s.addr);
    if (persist_slot(lib, t.index) != 0) {
        to = to0;
        unadmit(lib, from.VID);
        return hw_error(lib, req, s.addr, t.addr);
    }
    empty_ie(from);
    rehome_drives_of(lib, t.index, nullptr);
    notice_slot(lib, t.index);
    return move_success(req, s.addr, t.addr);
}

uint32_t ie_to_drive(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req, const Element &s, const Element &t) {
    IE_SLOT &from = lib->pIESlots[s.index];
    PVIRTUAL_TAPE_DRIVE d = lib->pDrives[t.index];
    int32_t status = 0;
    if (!drive_status(d, &status)) return hw_error(lib, req, s.addr, t.addr);
    if (status != 1 || TLEHeldDriveTape(d->VID)) return dest_full(req, t.addr);
    PVIRTUAL_TAPE tape = nullptr;
    if (!admit(lib, from.VID, &tape)) return hw_error(lib, req, s.addr, t.addr);
    const DriveFields d0(d);
    uint32_t st = TDELoadTape_Clnt(d, tape);
    if (st != 0) {
        unadmit(lib, from.VID);
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: TDELoadTape Failed %d", int(st));
        return hw_error(lib, req, s.addr, t.addr);
    }
    d->iSrcEleAddr = int32_t(s.addr);
    if (persist_drive(d) != 0) {
        if (unload_again(d, d0)) unadmit(lib, from.VID);
        return hw_error(lib, req, s.addr, t.addr);
    }
    empty_ie(from);
    notice_drive(lib, d, tape);
    return move_success(req, s.addr, t.addr);
}

// The internal MOVE MEDIUM: the request, then the sender's wake-up.
struct MOVE_REQ {
    TLE_REQUEST Req;
    CONT_VAR_SEM sem;
};

}  // namespace

uint32_t LibMoveMedium(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    uint32_t src = req->CDBLen >= 8 ? be16(req->CDB + 4) : 0;
    uint32_t dest = req->CDBLen >= 8 ? be16(req->CDB + 6) : 0;
    TLEDebugMsg(__FILE__, __LINE__, "MOVE MEDIUM : Src %d Dest %d", int(src), int(dest));
    Element s = element_at(lib, src), t = element_at(lib, dest);
    if (s.kind == Kind::None || t.kind == Kind::None) {
        TLEDebugMsg(__FILE__, __LINE__, "!!!! Invalid Element Address Src %d, Dest %d", int(src), int(dest));
        TLECompleteLibCheckCondition(req, 5, 0x21, 0x01);
        return 0;
    }
    switch (s.kind) {
        case Kind::Slot:
            if (t.kind == Kind::Slot) return slot_to_slot(lib, req, s, t);
            if (t.kind == Kind::Drive) return slot_to_drive(lib, req, s, t);
            return slot_to_ie(lib, req, s, t);
        case Kind::Drive: {
            TDE_DRIVE_INFO info{};
            if (!drive_info(lib->pDrives[s.index], &info)) return hw_error(lib, req, src, dest);
            if (info.iDriveStatus == 1) return source_empty(req, src);
            // Refused before any step; the unload checks again on the drive's thread.
            if (info.bPreventMedRemoval) return removal_prevented(req, src);
            if (t.kind == Kind::Slot) return drive_to_slot(lib, req, s, t);
            if (t.kind == Kind::Drive) return drive_to_drive(lib, req, s, t);
            return drive_to_ie(lib, req, s, t);
        }
        case Kind::IE:
            if (lib->pIESlots[s.index].iIESlotStatus == 0) return source_empty(req, src);
            if (t.kind == Kind::IE) return ie_to_ie(lib, req, s, t);
            if (t.kind == Kind::Slot) return ie_to_slot(lib, req, s, t);
            return ie_to_drive(lib, req, s, t);
        case Kind::None:
            break;
    }
    return 1;
}

void MoveCallBack(TLE_REQUEST *req) {
    cvsem_signal(&reinterpret_cast<MOVE_REQ *>(req)->sem);
}

uint32_t V_MoveMedium(PVIRTUAL_LIBRARY lib, uint32_t src, uint32_t dest) {
    if (lib == nullptr) return 103;
    // The library thread takes CmdActive to run the move: a holder would wait for itself.
    if (TLECmdActiveHeldByMe(lib)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: V_MoveMedium called with CmdActive held, Lib %d",
                    int(lib->VID));
        return 103;
    }
    for (int attempt = 1;; ++attempt) {
        MOVE_REQ m{};
        uint8_t cdb[12] = {0xA5, 0, 0, 0, uint8_t(src >> 8), uint8_t(src), uint8_t(dest >> 8), uint8_t(dest)};
        uint8_t sense[64] = {};
        m.Req.VID = lib->VID;
        m.Req.CDB = cdb;
        m.Req.CDBLen = sizeof cdb;
        m.Req.pSenseData = sense;
        m.Req.uiSenseDataLen = sizeof sense;
        m.Req.CallBackFn = MoveCallBack;
        cvsem_init(&m.sem);
        cvsem_lock(&m.sem);
        int rc = TLECommandDispatcher(&m.Req);
        if (rc != 0) {
            cvsem_unlock(&m.sem);
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: TLE Dispatch failed %d", rc);
            return uint32_t(rc);
        }
        cvsem_wait(&m.sem);
        uint32_t status = m.Req.uiStatus;
        TLEDebugMsg(__FILE__, __LINE__, "Move Command completed.. Status %d", int(status));
        if (status != 2) return status;
        uint8_t key = sense[2], asc = sense[12], ascq = sense[13];
        if (key == 5 && asc == 0x3B && ascq == 0x0D) return 133;
        if (key == 5 && asc == 0x3B && ascq == 0x0E) return TLE_MOVE_SOURCE_EMPTY;
        if (key == 2 && asc == 0x04 && ascq == 0x03) return 0x403;
        if (key == 6 && attempt < 3) continue;
        return 134;
    }
}

void TLESetMoveWriteHook(tle_move_write_hook_fn fn) {
    g_write_hook.store(fn);
}

uint32_t V_ResetLib(PVIRTUAL_LIBRARY lib) {
    if (lib == nullptr || lib->pDrives == nullptr) return 0;
    for (int i = 0; i < lib->iDrivesInLib; ++i) {
        PVIRTUAL_TAPE_DRIVE d = lib->pDrives[i];
        if (d == nullptr || !TLEDriveHoldsTape(d, false)) continue;
        uint32_t st = V_MoveMedium(lib, uint32_t(lib->iFirstDriveEleAddr + i), uint32_t(d->iSrcEleAddr));
        if (st == 0)
            TLEDebugMsg(__FILE__, __LINE__, "Reset Library: Move medium success. Lib %d, Drive %d",
                        int(lib->VID), int(d->VID));
        else
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: ResetLib: Move Medium failed Lib %d, Drive %d",
                        int(lib->VID), int(d->VID));
    }
    return 0;
}

uint32_t V_DeleteDATapeInLib(VIRTUAL_ID vid) {
    TLEDebugMsg(__FILE__, __LINE__, "Delete DA Virtual Tape %d", int(vid));
    PVIRTUAL_TAPE tape = nullptr;
    PVIRTUAL_LIBRARY lib = TLELockLibOfTape(vid, &tape);
    if (lib == nullptr) {
        TLEDebugMsg(__FILE__, __LINE__, "The direct access tape %d is not in the library", int(vid));
        return 0;
    }
    // Found and placed under the library's lock, which the move below takes again itself.
    TLECmdActiveLock held(lib, std::adopt_lock);
    if (!tape->bDirectAccess) return 0;
    int slot = -1, drive_addr = -1;
    uint32_t where = V_LocateTapeInSlot(lib, tape, &slot, &drive_addr, true);
    held.unlock();
    if (where != 0 || slot < 0 || slot >= lib->iNoSlots) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Cannot find tape %d in drives or slots in lib %d",
                    int(vid), int(lib->VID));
        return 106;
    }
    if (drive_addr >= 0) {
        TLEDebugMsg(__FILE__, __LINE__, "Tape Loaded in drive EleAddr %d Unloading...", drive_addr);
        uint32_t st = V_MoveMedium(lib, uint32_t(drive_addr), uint32_t(lib->iFirstSlotEleAddr + slot));
        if (st != 0) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Unload Tape %d from drive %d failed Error %d",
                        int(vid), drive_addr, int(st));
            return st;
        }
    }
    held.lock();
    uint32_t st = AddTapeToVault(lib, tape);
    if (st != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: SendToVault failed %d", int(st));
        return st;
    }
    st = MarkSlotEmpty(lib, slot);
    persist_lib(lib);
    lib->bIEAccessed = 1;
    lib->bDoorOpened = 1;
    if (st != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Direct access tape %d: slot %d record not written %d", int(vid),
                    slot, int(st));
        return st;
    }
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Direct accsess tape %d deleted successfully", int(vid));
    return 0;
}

uint32_t V_CheckIfSlotEmpty(PVIRTUAL_LIBRARY lib, uint32_t slot) {
    if (lib == nullptr || lib->pSlots == nullptr || slot >= uint32_t(lib->iNoSlots)) return kNone;
    if (lib->pSlots[slot].iSlotStatus != 0) return kNone;
    int32_t addr = lib->iFirstSlotEleAddr + int32_t(slot);
    for (int i = 0; lib->pDrives && i < lib->iDrivesInLib; ++i) {
        const VIRTUAL_TAPE_DRIVE *d = lib->pDrives[i];
        if (d == nullptr) continue;
        if (TLEDriveHoldsTape(d) && d->iSrcEleAddr == addr) return kNone;
    }
    return 0;
}

uint32_t V_GetEmptySlotInLib(PVIRTUAL_LIBRARY lib) {
    if (lib == nullptr) return kNone;
    for (int i = 0; i < lib->iNoSlots; ++i)
        if (V_CheckIfSlotEmpty(lib, uint32_t(i)) == 0) return uint32_t(i);
    return kNone;
}

bool V_CheckIfDuplicateBarcodeInLib(PVIRTUAL_LIBRARY lib, const char *barcode) {
    if (barcode == nullptr) return false;
    for (PVIRTUAL_LIBRARY l = lib; l; l = reinterpret_cast<PVIRTUAL_LIBRARY>(l->List.next)) {
        // Each tape list under its library's lock (a caller may hold its own library's already).
        TLECmdActiveLock g(TLECmdActiveHeldByMe(l) ? nullptr : l);
        for (PVIRTUAL_TAPE t = l->pTapes; t; t = reinterpret_cast<PVIRTUAL_TAPE>(t->List.next))
            if (strncmp(t->sBarCode, barcode, 12) == 0) return true;
    }
    return false;
}
