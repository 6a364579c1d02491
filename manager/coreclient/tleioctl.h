// The emulation command client: every request the management library makes of the running tape
// library emulation. tleioctl wraps an emulation command and its S_ record (tle_mgt_records.h) in the
// TLE_IOCTL_REQ envelope and sends it as management code 100; the getters, the one-shot requests and
// the local-use reservations are built on it.
//
// Result word of tleioctl, passed on by every wrapper that answers "the result word":
//   0                                   the emulation ran the command and answered 0
//   0x80000000 | ((sub << 8 | err & 0xFF) & 0xFFFF)
//                                       failure; err is the emulation's status when it answered one,
//                                       else errno as the command IPC left it (111 no server, ...)
//   0x8000000C | sub << 8               null record, nothing sent
//   a small positive errno              fd -1 and the configuration device could not be opened
// After a failure errno holds the emulation's status when it answered one. Callers test for < 0.
//
// Descriptors: fd is an open descriptor of /dev/bvdev/kbvconf or -1; with -1 a call opens the device
// itself (openRetry) and closes it before returning. The descriptor carries nothing.
//
// Ownership: what a getter returns was malloc'ed and belongs to the caller, who frees it (for
// tleNewDevSupportFile, Buff and then the record). A failed getter leaves no allocation behind.
//
// Thread safety: every call may run on any thread; requests run in parallel. The busy counter is
// changed under tleBusyMut; while a thread holds lockTLEBusy every tleioctl waits before sending.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "qlnxml.h"
#include "tle_mgt_records.h"

// --- The command client ---------------------------------------------------------------------------

// Requests in flight; changed only under tleBusyMut, read without it by isTLEBusy.
extern std::atomic<int> tleBusy;
extern pthread_mutex_t tleBusyMut;

// Fixed failure words.
inline constexpr uint32_t TLE_RESULT_FAILED = 0x80000000u;
inline constexpr uint32_t TLE_RESULT_NULL_RECORD = 0x8000000Cu;  // | sub << 8
inline constexpr uint32_t TLE_RESULT_NO_MEMORY = 0x8000000Cu;
inline constexpr uint32_t TLE_RESULT_SHORT_READ = 0x80000005u;
inline constexpr uint32_t TLE_RESULT_BAD_BARCODE = 0x80004F67u;

// The failure word of a command and an error number.
inline int tle_fail_word(int sub, int err) {
    return int(TLE_RESULT_FAILED | ((uint32_t(sub) << 8 | (uint32_t(err) & 0xFFu)) & 0xFFFFu));
}

int tleioctl(int sub, void *rec, int fd);
// busy non-zero: +1, else -1, under tleBusyMut.
void setTLEBusy(int busy);
int isTLEBusy();
// Take and release tleBusyMut; the mutex calls' results.
int lockTLEBusy();
int unlockTLEBusy();

// --- Getters (status: 0, a tleioctl failure word, 0x80000000 | errno & 0xFFFF when the device or the
// support file could not be opened or examined, 0x8000000C out of memory, 0x80000005 short read) ----

PHYS_DRIVE_INFO *tleNewPhysicalDriveInfo(int pdrive_vid, int *status, int fd);
PHYS_LIB_INFO *tleNewPhysicalLibInfo(int plib_vid, int *status, int fd);
VIRTUAL_DRIVE_INFO *tleNewVirtualDriveInfo(int vdrive_vid, int *status, int fd);
VIRTUAL_LIB_INFO *tleNewVirtualLibInfo(int rep_vid, int vlib_vid, int *status, int fd);
VTAPE_INFO *tleNewVTapeInfo(int tape_vid, int *status, int fd);
VAULT_INFO *tleNewVaultInfo(int rep_vid, int *status, int fd);

// Lists: an empty list is null with status 0, a failed one null with a non-zero status. Without a
// count pointer: null, status 0x80000016, nothing sent; without a status pointer: null, nothing sent.
inline constexpr int TLE_POOL_LIST_ROOM = 1000;
// At most this many drive models are asked for (the request's list holds 32).
inline constexpr int TLE_DRIVE_MODELS_MAX = 32;
PRECONFIG_LIB_INFO *tleNewPreconfiguredLibInfo(int *count, int *status, int fd);
PRECONFIG_DRIVE_INFO *tleNewPreconfiguredDriveInfo(int *count, int *status, int fd);
JOB_INFO *tleNewJobInfo(int rep_vid, int *count, int *status, int fd);
PTAPE_INFO *tleNewTapeListInPool(int plib_vid, int *count, int *status, int fd);
PTAPE_INFO *tleNewPhysicalTapeInfoByLib(int plib_vid, int *count, int *status, int fd);
VTAPE_INFO *tleNewVirtualTapeInfoByLib(int rep_vid, int vlib_vid, int *count, int *status, int fd);
VTAPE_INFO *tleNewVirtualTapeInfoByVault(int rep_vid, int *count, int *status, int fd);

// Command 74 with the caller's record (TapeVID set): 0, the failure word, or 0x80000000 | errno when
// the device could not be opened.
int tleGetUsedBlocks(S_GET_USED_BLOCKS_LIST *rec, int fd);
// <home>/etc/tledev.txt whole, for command 2. A file above TLE_MGT_MAX_SUPPORT_FILE bytes is refused
// with 0x80000000 | EFBIG before it is read; one that shrinks while read gives 0x80000005; one that
// grows is read up to the size first taken.
S_DEVSUPPORT_FILE *tleNewDevSupportFile(int *status);

// --- Local-use reservation --------------------------------------------------------------------------

// The device's reserved-for-local-use flag (drive properties of a drive, library properties of a
// library); 0 for a null device, another type or no properties.
int isReservedForLocalUse(const VirtualDev *vdev);
// The local SCSI id and LUN of a drive, else of a library; -1 and -1 without either; nothing when an
// argument is null.
void getSCSIAndLunForReserveRelease(const VirtualDev *vdev, int *scsi_id, int *lun);
// Command 75; 0 with the id and LUN as the emulation left them, or the failure word.
int tleReserveForLocalUse(const VirtualDev *vdev, int *scsi_id, int *lun, int fd);
// Command 76; 0 or the failure word.
int tleReleaseFromLocalUse(int vid, int fd);
// Reserves every library and drive of the configuration marked for local use and hands back their
// SCSI ids and LUNs (two malloc'ed arrays of *count entries, the caller frees both). Without the
// configuration's local-use flag (or an out-parameter): 0, nothing touched. A reservation that fails
// is left out of the lists; the result is that of the LAST reservation tried, so when the last one
// fails the call answers its failure word and no lists, although the earlier reservations stay in
// force. -1 when the device cannot be opened; 0x8000000C without memory.
int tleGetVTLListReservedForLocalUse(Tessel *tessel, int fd, int **scsi_ids, int **luns, int *count);
// Releases every marked library and drive that has its properties and hands back their addresses;
// releases never fail the call. -1 without the flag, an out-parameter, a marked device or memory, or
// when the device cannot be opened.
int tleGetVTLListUNReservedForLocalUse(Tessel *tessel, int fd, int **scsi_ids, int **luns, int *count);

// --- One-shot requests ------------------------------------------------------------------------------

// The number of free slots, or the failure word.
int tle_get_available_slots(int rep_vid, int fd);
// -1 for a zero VID or no name; else the result word.
int tle_set_virtualdrive_wwnn(int vid, const uint8_t *wwnn, int fd);
int tle_remove_virtualdrive_wwnn(int vid, int fd);
// Commands 110 and 111: the result word, also stored in *status; 0x80004F67 for a missing or empty
// barcode, no status or a zero library VID.
int tleAssignPTapeToVTLCategory(const char *barcode, int plib_vid, int *status, int fd);
int tleUnAssignPTapeFromVTLCategory(const char *barcode, int plib_vid, int *status, int fd);
// The physical library holding a stub tape's physical tape, or the failure word.
int tle_stub_has_ptape(int tape_vid, int fd);
int tle_move_tape_from_ie_to_slot(uint32_t a, uint32_t b, uint32_t c, int fd);
// -1 for a VID of 0 or below or no text; the first 12 characters are sent.
int tle_set_serial_number(int vid, const char *serial, int fd);
int tle_disable_tape_caching(int vlib_vid, int fd);
int tle_manual_migrate_tape(int tape_vid, int fd);
int tleReinitPhysicalDevices(int fd);
// 0 with *exists 1 when a tape has the barcode, else 0; the failure word; 0x80004F67 for a missing or
// empty barcode or no out-parameter.
int tleCheckIfBarcodeExist(const char *barcode, int *exists, int fd);
int tleUpdateReplicationStatus(int tape_vid, int status, int fd);
// INQUIRY (allocation 128) on the emulated device; its first 36 bytes into inquiry. -1 for no buffer.
inline constexpr int TLE_INQUIRY_LEN = 36;
int tleGetInquiry(int vid, uint8_t *inquiry, int fd);
// Command 100 of the emulation's numbering (not the management code): the import/export slots' tapes.
inline constexpr int TLE_GET_PIESLOT_LIST = 100;
// The tapes in the physical library's import/export slots (command 100), a malloc'ed array of *count
// entries, or null. The emulation has no handler for command 100, so with it this answers null.
PTAPE_INFO *tle_enum_plib_tapes_in_ieslot(int plib_vid, int fd, int *count);
// Operations with nothing to do: 0 at once.
int tle_move_tape_from_slot_to_ie();
int tle_move_stub_tape_to_ie();
int tle_shred_tape();
int tle_cancel_shred_job();
// The first 32-bit members of two records, a minus b (compareVID of resgate_util.h likewise).
int compareTapeID(const void *a, const void *b);
