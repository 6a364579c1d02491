// The physical-device lists: every physical library and drive of every attached repository, their
// lookups, the library locks, and the slot and drive reservations.
//
// Threads: one process-wide lock guards linking, unlinking, the walks of the lookups and the counts.
// A lookup answers a plain handle, which stays valid while the caller holds the library's update lock
// (which assignment and clean-up take before freeing) or a hold. Work that outlives the lookup that
// found a record (inventory, jobs, stub loads) takes a hold (P_HoldLib / P_HoldDrive) and releases it
// when done; the freeing side unlinks, then waits for the holds (bounded by the clock seam).
// A drive reservation is a flag taken by compare-and-set, never waited for, released by P_FreeDrive
// on any thread.
#pragma once

#include <atomic>
#include <cstdint>

struct _LCB;
struct _DCB;
struct LIST;

inline constexpr int TLE_PHYS_LIST_MAX = 128;  // records a lookup examines
inline constexpr uint32_t TLE_PHYS_BAD_ARG = 103;
inline constexpr int TLE_PHYS_BARCODE_MATCH = 12;  // characters a barcode comparison uses at most

// Drive, library and slot states.
enum : int32_t { TLE_PDRIVE_FREE = 0, TLE_PDRIVE_EMPTY = 1, TLE_PDRIVE_LOADED = 2 };
enum : int32_t { TLE_PSLOT_EMPTY = 0, TLE_PSLOT_FULL = 1, TLE_PSLOT_HOME_AWAY = 3 };

// Heads of the lists (links of _LCB.List / _DCB.List), under the lists' lock.
extern LIST *gpPLibList;
extern LIST *gpPDriveList;
extern std::atomic<uint32_t> guiNoPLibs;
extern std::atomic<uint32_t> guiNoPDrives;
extern std::atomic<uint32_t> guiNoStandAloneDrives;
uint32_t P_GetNoLibs();
uint32_t P_GetNoAllDrives();
uint32_t P_GetNoStandAloneDrive();

// A zeroed library or drive record (hAttach -1), or null when memory (or the test hook) says no.
// Released with free() once unlinked and unused.
_LCB *P_AllocLCB();
_DCB *P_AllocDrive();
// For tests: the next libs library and drives drive allocations fail (0, 0 ends a shortage).
void tle_phys_alloc_shortage(int libs, int drives);

// Puts the record at the tail of its list and counts it (a drive without hLib as stand-alone): 0, 103
// for null or a record already listed.
uint32_t P_LinkLib(_LCB *hLib);
uint32_t P_LinkDrive(_DCB *hDrive);
// Takes the record off its list (nothing when not listed); later lookups do not find it.
void P_UnlinkLib(_LCB *hLib);
void P_UnlinkDrive(_DCB *hDrive);
// Waits until the record has no hold, at most timeout_us on the clock seam: true when unused.
bool P_WaitLibUnused(_LCB *hLib, uint64_t timeout_us);
bool P_WaitDriveUnused(_DCB *hDrive, uint64_t timeout_us);
// A lookup that takes a hold on what it finds (null: not listed); each is released once.
_LCB *P_HoldLib(uint32_t LibVID);
_DCB *P_HoldDrive(uint32_t DriveVID);
void P_ReleaseLib(_LCB *hLib);
void P_ReleaseDrive(_DCB *hDrive);

// Lookups over the first 128 records of a list; beyond them "!!!! Locate lib..Internal Error..." or
// "!!!! Locate drive..Internal Error..." is traced and the answer is null.
_LCB *P_LocateLib(uint32_t LibVID);
_DCB *P_LocateDrive(uint32_t DriveVID);
// The first drive (of the first 128) for which match answers true; null when none.
_DCB *tle_phys_find_drive(bool (*match)(const _DCB *, const void *), const void *ctx);
// The same for libraries, in list order (match runs under the lists' lock and must not take it).
_LCB *tle_phys_find_lib(bool (*match)(const _LCB *, const void *), const void *ctx);
// The library's assigned drive with that element address; null (traced) when none.
_DCB *P_LocateDriveFromEleAddr(_LCB *hLib, int iEleAddr);

// Barcode lookups: the given barcode, capped at 12 characters, is a prefix of the slot's; only full
// slots match. 0 and the index; -1 when none; 103 for a null library, barcode or out pointer.
int P_GetTapeSlotNo(_LCB *hLib, const char *sBarCode, int *piSlotNo);
// The same by library VID, the out pointer optional: 103 also for an unknown library.
int P_CheckIfTapeExist(uint32_t LibVID, const char *sBarCode, int *piSlotNo);
// The first library of the list that holds the barcode; null when none.
_LCB *P_LocateTape(const char *sBarCode);

// The library command lock (Access) and update lock (Update); null handles are ignored (TryLock: 103).
void P_LockLib(_LCB *hLib);
void P_UnlockLib(_LCB *hLib);
int P_TryLockLib(_LCB *hLib);  // 0 when taken
void P_LockLibUpdate(_LCB *hLib);
void P_UnlockLibUpdate(_LCB *hLib);

// Clears the slot's reservation under the update lock: 0, 103 for an unknown library or an index not
// in 0..iNoSlots-1.
uint32_t P_FreeSlot(uint32_t LibVID, int iSlotNo);
// Clears the reservation of the first full slot whose barcode matches: 0, -1 when none, 103 for an
// unknown library or a null barcode.
int P_FreeTape(uint32_t LibVID, const char *sBarCode);

// Drive reservations. Takes the flag (true) and reports its generation; a reservation taken is not
// waited for.
bool P_TryReserveDrive(_DCB *hDrive, uint32_t *puiGen);
bool P_DriveReserved(const _DCB *hDrive);
// Ends the drive's reservation: for a library drive under the library's update lock, adding one to
// iFreeDrives; for a stand-alone drive setting iDriveStatus 0. A drive that is not reserved is left
// as it is (traced). 0; 103 for a null handle ("P_FreeDrive: Invalid Drive Handle").
uint32_t P_FreeDrive(_DCB *hDrive);
// The same for the reservation of generation uiGen only: a late release after a reset changes
// nothing (traced).
uint32_t P_FreeDriveOf(_DCB *hDrive, uint32_t uiGen);
// A reset's release: clears the flag and raises the generation.
void P_ResetDriveReservation(_DCB *hDrive);
// Under the library's update lock (a library drive): takes the reservation, a library drive taking
// one from iFreeDrives, a stand-alone drive getting iDriveStatus 1; false when reserved already.
bool P_ReserveDriveCounted(_DCB *hDrive);
// Reserves the drive without asking its library: for a library drive under its update lock, taking
// one from iFreeDrives; a stand-alone drive gets iDriveStatus 1. The drive, or null when unknown or
// already reserved.
_DCB *P_LockDrive_4UnAssign(uint32_t DriveVID);

// Unlinks every library and drive of the lists whose RepVID is the repository's and detaches its
// device at once (the detach installed by the device initialisation), then frees each with its slot
// and drive arrays once unused: the drives only after their library's holds are released, since a
// library's holder walks its drives. A record still held after the wait (30 s on the clock seam) is
// traced and left allocated.
void P_CleanUpPDHOfRep(uint32_t RepVID);
typedef uint32_t (*tle_phys_detach_fn)(int32_t hAttach);
void TLESetPhysDetach(tle_phys_detach_fn fn);
// Calls lib_fn for each library of the list, then drive_fn for each drive, in list order, under the
// lists' lock: the callbacks must not use the lists.
void P_ForEachPhysDevice(void (*lib_fn)(const _LCB *, void *), void (*drive_fn)(const _DCB *, void *),
                         void *ctx);
// For tests: the libraries and drives on the lists.
int tle_phys_lib_count();
int tle_phys_drive_count();
