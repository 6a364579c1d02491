// The local health record: the self-monitor's System V shared-memory segment holding the 1036-byte image
// of BREVAN_HEALTH_STATUS (mgmtrpc_health.h lays out its fields), and the binary semaphore that its
// multi-byte writers hold. The key of both is ftok(<home>/bin/brevansm) with 'S' and 'E': without
// that file every call fails.
//
// The segment and the semaphore are created mode 0600. Attaching refuses ("health record refused:
// owner %d mode %o" traced) one whose creator or owner is neither root nor this process's user, or that
// group or others may write, as if there were none: whoever can write the record starts and stops
// failovers.
//
// Names of the bytes inside the record's detail area (image offsets 33 to 1032) live here, once.
// Readers read single bytes without the semaphore; a torn read of the list is tolerated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TesselRPC.h"
#include "mgmtrpc_health.h"

using mgmtrpc::BREVAN_HEALTH_STATUS;

// Image offsets.
inline constexpr size_t FMH_HB_UPDATE_TIME = 0;
inline constexpr size_t FMH_RPC_ACCESS_TIME = 4;
inline constexpr size_t FMH_FAILOVER_STATUS = 8;
inline constexpr size_t FMH_TRANSPORT_OK = 9;
inline constexpr size_t FMH_APPLICATION_OK = 10;
inline constexpr size_t FMH_AUTH_OK = 11;
inline constexpr size_t FMH_LOGGER_OK = 12;
inline constexpr size_t FMH_COMM_OK = 13;
inline constexpr size_t FMH_XML_MODIFIED = 14;
inline constexpr size_t FMH_DYNXML_MODIFIED = 15;
inline constexpr size_t FMH_SECRET_MODIFIED = 16;
inline constexpr size_t FMH_VIRTUAL_IP = 17;
inline constexpr size_t FMH_VIRTUAL_IP_BYTES = 16;
inline constexpr size_t FMH_DETAIL_AT = 33;  // the record's detail area starts here
inline constexpr size_t FMH_SELFMON_OK = 33;
inline constexpr size_t FMH_BROADCAST_ARP = 34;
inline constexpr size_t FMH_IP_REACQUIRE = 37;
inline constexpr size_t FMH_FC_LINK_DOWN = 38;
inline constexpr size_t FMH_NAS_FAILED = 39;
inline constexpr size_t FMH_MODULE_FLAGS = 40;
inline constexpr size_t FMH_DEBUG_LEVEL = 41;
inline constexpr size_t FMH_SM_FLAGS = 42;
inline constexpr size_t FMH_BMR_STATUS = 43;
inline constexpr size_t FMH_FORCEUP_STATUS = 44;
inline constexpr size_t FMH_PRIMARY_LOADING = 45;
inline constexpr size_t FMH_FAILED_DEV_COUNT = 46;
inline constexpr size_t FMH_FAILED_DEV_OVERFLOW = 47;
inline constexpr size_t FMH_FAILED_DEVS = 48;
inline constexpr size_t FMH_FAILED_DEVS_BYTES = 984;
inline constexpr size_t FMH_LIST_END = 1032;  // kept 0: the list area's terminator
inline constexpr size_t FMH_MAX_LIST_CHARS = 900;
inline constexpr int FMH_COUNT_OVERFLOWED = 255;

static_assert(FMH_FAILED_DEVS + FMH_FAILED_DEVS_BYTES == FMH_LIST_END);
static_assert(FMH_DETAIL_AT + sizeof(BREVAN_HEALTH_STATUS::detail) == FMH_LIST_END + 1);
static_assert(mgmtrpc::HEALTH_IMAGE_BYTES == 1036);
static_assert(FMH_VIRTUAL_IP_BYTES == sizeof(BREVAN_HEALTH_STATUS::virtual_ip));
static_assert(FMH_VIRTUAL_IP + FMH_VIRTUAL_IP_BYTES == FMH_DETAIL_AT);

// Bits.
inline constexpr uint8_t FMH_NAS_CIFS = 0x1, FMH_NAS_NFSD = 0x2, FMH_NAS_LC = 0x4, FMH_NAS_MGTD = 0x8;
inline constexpr uint8_t FMH_MODULE_QLNUPD = 0x2, FMH_MODULE_ISCSI = 0x4;
inline constexpr uint8_t FMH_SM_NAS_STARTED = 0x1, FMH_SM_NAS_BITS = 0xF, FMH_SM_REBOOT = 0x10,
                         FMH_FM_REBOOT = 0x20;

// A detail byte of a decoded record by its image offset (FMH_SELFMON_OK ... FMH_LIST_END).
inline unsigned char &fmh_detail(BREVAN_HEALTH_STATUS &h, size_t image_offset) {
    return h.detail[image_offset - FMH_DETAIL_AT];
}
inline unsigned char fmh_detail(const BREVAN_HEALTH_STATUS &h, size_t image_offset) {
    return h.detail[image_offset - FMH_DETAIL_AT];
}

// The segment's key, or -1 when ftok fails (no brevansm file).
int SMGetKey();
// Attaches the segment read-write (creating it when absent): its 1036 bytes, or null. Detach with
// SMReleaseHealthRec.
unsigned char *SMGetHealthRec();
// Creates the segment exclusively (fails when it exists) and attaches it.
unsigned char *SMAllocHealthRec();
// Attaches an existing segment only.
unsigned char *SMAttachHealthRec();
void SMReleaseHealthRec(unsigned char *rec);
// Removes the segment: 0, or -1 when the key or segment is missing.
int SMFreeHealthRec();

// failed_dev_count and failed_devs (the caller holds the semaphore): a count of 256 or more becomes 255
// and a length above 900 becomes 900, each setting failed_dev_overflow. 0, or -1 without a segment.
int SMSetOfflineList(int count, int length, const char *list);
// Appends one failed device found in the stored configuration, under the semaphore.
void SMAppendOfflineDevice(int adapter, int channel, int id, int lun);

// The accessors; each attaches, does one thing and detaches.
int getFailoverStatus();
int ResetShmBMRStatus();
int GetShmBMRStatus();
int SetShmBMRStatus(int value);
void SetShmNasMgtdFailed(int v);
int SetShmNasLCFailed(int v);
void SetShmNasCifsFailed(int v);
void SetShmNasNfsdFailed(int v);
int SetShmFmRebootInfo(int v);
int GetShmFmRebootInfo();
void SetShmSmRebootInfo(int v);
int GetShmSmRebootInfo();
int GetShmSmForceupStatus();
int SetShmSmForceupStatus(int value);
int SetShmNasStartedInfo(int v);
int GetShmNasStartedInfo();
int SetSmStatusFail();

// The semaphore. sm_shmLockSem waits; sm_shmLockSemNoWait answers -1 at once while it is taken. Both
// answer the set's id; sm_shmUnlockSem(id) 0, or -1 (a failed release is also sent to the system log).
int sm_shmLockSem();
int sm_shmLockSemNoWait();
int sm_shmUnlockSem(int id);
int sm_fxCreatSem(int key);
int sm_fxOpenSem(int key);
int sm_fxLockSem(int id);
int sm_fxLockSemNoWait(int id);
int sm_fxUnlockSem(int id);
int sm_getval(int id);

// The record as text: DisplayStatus on standard output, DisplayPriStatus into the monitor's trace.
void DisplayStatus(const BREVAN_HEALTH_STATUS *h);
void DisplayPriStatus(const BREVAN_HEALTH_STATUS *h);
