// The emulation's in-memory records: repositories, libraries, slots, drives, tapes, the vault, and the
// control records that other threads queue on a drive's command ring. The one definition of each.
//
// Native records: the documented fields in their documented order, run-time fields native (pointers,
// semaphores, mutexes, counters). Nothing copies a record to disk: the repository and tape writers
// store and read the documented images field by field. 32-bit fields stay 32-bit, text fields keep
// their documented sizes (NUL-terminated within them).
//
// Allocation: records whose locks are zero-valid (pthread_mutex_t, CONT_VAR_SEM, atomic_t) may come
// zero-filled from tle_kmalloc (VIRTUAL_LIBRARY, VIRTUAL_TAPE_DRIVE, VIRTUAL_TAPE, SLOT, IE_SLOT,
// VAULT_*); the semaphores of a drive are set up by its creator. REP_CONTROL_BLOCK holds a
// wait_queue_head and is built with new (value-initialised) and freed with delete. A record is never
// cleared with memset while one of its locks may be held.
//
// Lists: every listed record begins with its LIST link, so &rec->List is the record's list entry.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <semaphore.h>
#include <type_traits>

#include "evtmgr.h"
#include "tle_mgt_records.h"
#include "tle_runtime.h"

typedef uint32_t VIRTUAL_ID;
// A slot's or list entry's VID when it holds no device.
inline constexpr VIRTUAL_ID TLE_NO_VID = 0xFFFFFFFFu;

// Records of other modules, reached here by pointer only.
struct COMMAND_Q;               // the device command ring (tle_cmdq.h)
struct DRIVE_SCSI_CMD_HANDLER;  // the handler tables of the device emulation
struct LIB_SCSI_CMD_HANDLER;
struct BLOCK_LIST_TABLE;  // a tape's block-list table and block lists
struct BLOCK_LIST;
struct _LCB;  // physical library and drive control blocks, the persistent job
struct _DCB;
struct _JOB;
struct scatterlist;  // a kernel scatter-list entry (kbv_abi.h)
typedef _LCB *LHANDLE;
typedef _DCB *DHANDLE;

struct VIRTUAL_TAPE;
struct VIRTUAL_TAPE_DRIVE;
struct VIRTUAL_LIBRARY;
struct VAULT_ENTRY;
struct VAULT_CONTROL_BLOCK;

// ---- Repository ----------------------------------------------------------------------------------

// One entry of a repository's device-location table.
struct REP_DEV_LOC {
    uint32_t uiDevType;  // 1 library, 2 library drive, 3 stand-alone drive, 4 physical library, 5, 6 drives
    VIRTUAL_ID VID;
    uint8_t GUID[16];  // of the device's virtual device; zero when none was obtained
    uint32_t ulFirstBlock;
    uint32_t ulNoBlocks;
};

inline constexpr int TLE_REP_DEVLOC_ENTRIES = 2041;
inline constexpr int TLE_REP_SIG_LEN = 13;      // "~~~TLE-REP~~~", no terminator
inline constexpr int TLE_REP_CB_BYTES = 65536;  // the stored control block with its table

// The job queue of a repository (its daemon, lock, wake-up and list).
struct JOB_LIST {
    uint32_t uiJobDaemonStatus;  // 0 none, 1 running, 2 stop requested, 6 stopped
    pthread_mutex_t Access;      // the job-queue mutex
    wait_queue_head JobReady;
    _JOB *pJobList;
};

// One attached repository: its stored control block, then its run-time part, then the device table.
struct REP_CONTROL_BLOCK {
    LIST List;
    VIRTUAL_ID RepVID;
    int32_t iClientID;
    uint8_t ucSig[TLE_REP_SIG_LEN];
    uint8_t ucCompressionMode;  // 1 software, 2 hardware
    uint8_t ucVersion;
    uint8_t bDisableCompression;
    uint8_t ucMACAddress[6];
    uint8_t ucCoalesceMode;
    uint8_t ucHighThresholdNoStreams;
    uint8_t ucLowThresholdNoStreams;
    uint16_t usHighThresholdMBPerSec;
    uint16_t usLowThresholdMBPerSec;
    uint8_t ucReserved[3];
    uint32_t ulRepHdrBlocks;
    uint32_t ulVVaultFirstBlock;  // 0: attached in recovery mode
    uint32_t ulReserved_UnusedBlocks;
    uint32_t ulJobQFirstBlock;
    uint32_t ulJobQBlocks;
    uint32_t ulCurJobID;
    uint32_t ulNoLibs;
    uint32_t ulTotalDevices;  // used entries of DevLoc
    // Run time.
    int32_t hAttach;
    VIRTUAL_LIBRARY *pVLibs;
    VIRTUAL_TAPE_DRIVE *pVDrives;  // library and stand-alone drives
    VAULT_CONTROL_BLOCK *pVault;
    uint8_t JobQBitMap[512];
    JOB_LIST JobList;
    REP_DEV_LOC DevLoc[TLE_REP_DEVLOC_ENTRIES];
    // Run time: the stored 64 KB as read at attach (zero for a new repository). WriteRepository
    // encodes the fields and the table into it, so the bytes no field covers go back as they were.
    uint8_t ucImage[TLE_REP_CB_BYTES];
};
typedef REP_CONTROL_BLOCK *PREP_CONTROL_BLOCK;

// The attached repositories in attach order; the first one's iClientID is guiCurClientID.
extern REP_CONTROL_BLOCK *gpRepository;
extern uint32_t guiCurClientID;

// ---- Libraries, slots and drives -------------------------------------------------------------------

inline constexpr int TLE_VENDOR_LEN = 9;
inline constexpr int TLE_PRODUCT_LEN = 17;
inline constexpr int TLE_REVISION_LEN = 9;
inline constexpr int TLE_NAME_LEN = 33;
inline constexpr int TLE_SERIAL_LEN = 13;
inline constexpr int TLE_SERVER_LEN = 17;
inline constexpr int TLE_KEY_LEN = 16;
inline constexpr int TLE_KEY_NAME_LEN = 32;
inline constexpr int TLE_LIB_MAX_DRIVES = 256;  // entries of a library's drive table

struct SLOT {
    int32_t iSlotNumber;
    int32_t iSlotStatus;  // 0 empty, 1 full
    int32_t iSrcEleAddr;  // element the tape came from
    VIRTUAL_ID VID;       // the tape's when full, TLE_NO_VID when empty
    VIRTUAL_TAPE *pVirtualTape;
};
typedef SLOT *PSLOT;

// Import/export slots live in memory only.
struct IE_SLOT {
    int32_t iIESlotNumber;
    int32_t iIESlotStatus;
    int32_t iSrcEleAddr;
    VIRTUAL_ID VID;
};
typedef IE_SLOT *PIE_SLOT;

struct VIRTUAL_LIBRARY {
    LIST List;
    int32_t iLibType;
    char sVendorID[TLE_VENDOR_LEN];
    char sProductID[TLE_PRODUCT_LEN];
    char sProductRevision[TLE_REVISION_LEN];
    char sName[TLE_NAME_LEN];
    VIRTUAL_ID VID;
    char sSerialNumber[TLE_SERIAL_LEN];
    int32_t iLibraryStatus;
    int32_t iLibEleAddress;
    int32_t iFirstSlotEleAddr;
    int32_t iNoSlots;
    int32_t iFirstIEEleAddr;
    int32_t iNoIESlots;
    int32_t iFirstDriveEleAddr;
    int32_t iDrivesInLib;
    int32_t iNoTapes;
    // Run time.
    SLOT *pSlots;
    VIRTUAL_TAPE *pTapes;
    VIRTUAL_TAPE_DRIVE **pDrives;  // TLE_LIB_MAX_DRIVES entries
    IE_SLOT *pIESlots;
    LIB_SCSI_CMD_HANDLER *pSCSICmdHandler;
    COMMAND_Q *pCmdQ;
    BARCODE_RANGE BarcodeRange;
    uint8_t bExportToPhysReqd;
    uint8_t ucMediaType;
    uint8_t bTapeOnDemand;
    uint64_t ullMaxCapacityB;
    uint64_t ullInitAllocB;
    uint32_t ulIncrementsMB;
    uint32_t uiNextBC;
    uint32_t uiAutoArchPolicy;
    VIRTUAL_ID AutoArchPLibVID;
    pthread_mutex_t CmdActive;              // run time: the library's command lock (TLELockCmdActive)
    std::atomic<pthread_t> CmdActiveOwner;  // run time: the thread holding CmdActive, 0 for none
    uint8_t bDoorOpened;                    // run time: pending unit attentions
    uint8_t bIEAccessed;
    uint32_t uiDeleteDelayInDays;
    uint32_t uiTriggerOrAnd;
    uint32_t uiTriggerOption;
    uint32_t uiReclamationOption;
    uint32_t uiAgeBasedInDays;
    uint32_t uiMinDiskSpaceReqInPercent;
    uint32_t ulPolicyRunTime;
    uint32_t uiDayOfWeek[7];
    uint8_t ucKeyBuf[TLE_KEY_LEN];  // clear in memory, wrapped on disk
    uint32_t ulTotalCapacityInMB;
    uint32_t ulAvalableCapacityInMB;
    uint8_t ucKeyName[TLE_KEY_NAME_LEN];
    uint8_t bIsKeyEncrypted;
    uint32_t uiHARLANK310LoaderMode;
    CONT_VAR_SEM RaeThrdStartCond;  // run time: the library thread's start signal
    uint32_t uiRepVersion;          // 4; 0 marks the older layout
};
typedef VIRTUAL_LIBRARY *PVIRTUAL_LIBRARY;

struct VIRTUAL_TAPE_DRIVE {
    LIST List;
    int32_t iDriveType;
    char sVendorID[TLE_VENDOR_LEN];
    char sProductID[TLE_PRODUCT_LEN];
    char sProductRevision[TLE_REVISION_LEN];
    char sName[TLE_NAME_LEN];
    VIRTUAL_ID VID;
    int32_t hAttach;  // run time: attachment of the loaded tape
    char sSerialNumber[TLE_SERIAL_LEN];
    char sServer[TLE_SERVER_LEN];
    char sLibrarySerialNo[TLE_SERIAL_LEN];  // empty for a stand-alone drive
    int32_t iDriveStatus;                   // 1 empty, 2 loaded, 3 present not loaded, 5 pass-through
    uint8_t bCompressionEnabled;
    uint8_t bFixedSizeBlock;
    uint8_t bPreventMedRemoval;
    uint32_t ulBlockSizeB;  // 0: variable-block mode
    // Run time: head position and file-mark cursors.
    uint64_t ullTapeHeadLoc;
    uint64_t ullPrevFileMarkLoc;
    uint64_t ullNextFileMarkLoc;
    uint32_t ulFMBeforeCurLoc;
    uint32_t ulFMAfterCurLoc;
    VIRTUAL_ID TapeVID;
    VIRTUAL_TAPE *pVirtualTape;  // run time
    int32_t iSrcEleAddr;
    // Run time.
    uint64_t *pullFMTable;
    uint32_t ulCurBlockList;
    BLOCK_LIST_TABLE *pBlockListTable;
    BLOCK_LIST *pCurBlockList;
    DRIVE_SCSI_CMD_HANDLER *pSCSICmdHandler;
    COMMAND_Q *pCmdQ;
    sem_t PendingCmds;          // asynchronous-write permits
    atomic_t NoPendingCmds;     // asynchronous writes in flight
    uint32_t uiPendingCmdsMax;  // run time: the permits PendingCmds was made with
    int32_t iError;
    // Run time, zero-filled = ready (glibc's default mutex and condition are all zeros). WBLock guards
    // iError and the failed write's position; WBIdle is signalled when NoPendingCmds reaches 0.
    pthread_mutex_t WBLock;
    pthread_cond_t WBIdle;
    uint64_t ullWBFailedLoc;  // lowest tape position of a failed early-completed write; UINT64_MAX unknown
    uint32_t uiNextBC;  // stand-alone drives
    void *pucLZOptr;    // run time: the kernel's compression work memory
    uint8_t bDisableCompression;
    uint8_t bMediumChanged;
    uint8_t bCoalesceActive;  // run time from here to CoalesceLock, under CoalesceLock
    uint32_t ulCoalesceStartBlock512B;
    uint32_t ulCoalesceNoBlocks512B;
    uint64_t ullCoalesceStartLoc;  // tape position of the open run's first write
    scatterlist *pSGList;
    uint32_t *pBuffType;
    uint32_t ulSGCount;
    // Coalesced writes submitted and not yet completed, under WBLock (WBIdle is signalled when one
    // ends): the one-unit token of the coalesced writes, as a count so a fast completion cannot
    // hand back a unit before it was taken.
    uint32_t CoalesceCmdComplete;
    pthread_mutex_t CoalesceLock;  // zero-filled = ready; taken before WBLock
    uint8_t bPowerOnReset;
    uint64_t ullBytesWritten;
    uint64_t ullBytesRead;
    uint8_t ucMediaType;
    uint8_t bStubTapeInDrive;
    uint8_t bDirectLinkTapeRewound;
    char sBarCode[TLE_BARCODE_LEN];
    uint8_t ucCompressionMode;  // 1 software, 2 hardware
    uint8_t bReservedKeyValid;
    uint32_t ulGenerationCount;
    uint8_t ucReservationKey[8];
    uint32_t uiReservationType;
    CONT_VAR_SEM TDEThrdStartCond;  // run time: the drive thread's start signal
    uint64_t uiWWNN;                // zero when none
    uint8_t bOverwrittenBlockCheck;
    uint32_t uiRepVersion;
    uint8_t bFenceStatus;
};
typedef VIRTUAL_TAPE_DRIVE *PVIRTUAL_TAPE_DRIVE;

// Once hosts reach a drive, its status changes on the drive's own thread (its ring's load and unload,
// a host's LOAD UNLOAD) through TLESetDriveStatus; another thread reads it with TLEDriveStatus, a
// snapshot that a host's LOAD UNLOAD may flip between 2 and 3 (both hold the tape) right after.
inline int32_t TLEDriveStatus(const VIRTUAL_TAPE_DRIVE *d) {
    return __atomic_load_n(&d->iDriveStatus, __ATOMIC_RELAXED);
}
inline void TLESetDriveStatus(VIRTUAL_TAPE_DRIVE *d, int32_t status) {
    __atomic_store_n(&d->iDriveStatus, status, __ATOMIC_RELAXED);
}
// Status 2 or 3, or 5 (pass-through) too when asked: the drive holds a tape; one snapshot.
inline bool TLEDriveHoldsTape(const VIRTUAL_TAPE_DRIVE *d, bool bPassThrough = true) {
    const int32_t status = TLEDriveStatus(d);
    return status == 2 || status == 3 || (bPassThrough && status == 5);
}

// ---- Tapes -------------------------------------------------------------------------------------

inline constexpr int TLE_TAPE_SIG_LEN = 16;  // "~~~TLE-TAPE~~~" and two zero bytes

// The tape record; its image is the 512-byte header of the tape's device.
struct VIRTUAL_TAPE {
    LIST List;
    uint8_t ucSig[TLE_TAPE_SIG_LEN];
    VIRTUAL_ID VID;
    uint32_t ulCreateTime;
    char sBarCode[TLE_BARCODE_LEN];
    uint32_t ulVolStartOffset512B;
    uint8_t bTapeOnDemand;
    uint64_t ullMaxCapacityB;
    uint64_t ullAllocatedSizeB;
    uint64_t ullInitAllocB;
    uint32_t ulIncrementsMB;
    uint8_t ucMediaType;
    uint8_t ucDensityCode;
    uint8_t bFixedSizeBlock;
    uint8_t bTapeHasVarBlocks;
    uint32_t ulBlockSizeB;
    uint8_t bCompressionEnabled;
    uint8_t bWriteProtected;
    uint64_t ullEndOfData;
    uint64_t ullEarlyWarningLocB;
    int32_t iMediaLocation;
    uint32_t ulNoBlockListTableEntries;
    uint32_t ulNoOfFileMarks;
    uint64_t ullFirstFileMarkLoc;  // all ones when none
    DHANDLE hPhysDrive;            // in memory only: a direct-access tape's physical drive
    uint32_t uiAutoArchPolicy;
    VIRTUAL_ID AutoArchPLibVID;
    uint8_t bReplicationActive;
    VIRTUAL_ID ParentLibVID;
    uint64_t ullActualDataOnTapeB;
    uint8_t ucVersion;
    uint8_t bTapeFull;
    uint32_t uiDeleteDelayInDays;
    uint32_t ulLastAccessTime;
    uint32_t ulTapeMigrationTime;
    uint32_t uiTapeCachingStatus;
    uint8_t bStubTape;
    uint8_t bWormMedia;
    uint32_t ulFMTableLocB;
    uint32_t ulFMTableSizeB;
    uint32_t ulBlockListTableSizeB;
    uint32_t ulBlockListTableLocB;
    uint32_t ulBlockListStartLocB;
    uint32_t ulTapeHdrSize512B;  // data start in sectors; 0: the old layout
    uint8_t bTapeCachingActive;
    uint8_t bTapeCaching;
    uint8_t ucKeyBuf[TLE_KEY_LEN];  // clear in memory, wrapped on disk
    uint8_t ucKeyName[TLE_KEY_NAME_LEN];
    uint8_t bIsKeyEncrypted;
    uint32_t uiFMTableVersion;
    uint8_t ucCompressionMode;
    uint8_t bTapeUpdated;
    uint32_t uiPrevFMTableVersion;
    uint8_t bTapeShredding;
    uint8_t bDirectAccess;
    uint32_t ulLastMigratedBlock;
    uint32_t ulOverwrittenBlock;  // all ones when none
    uint32_t ulLastMigrateFileMarks;
    pthread_mutex_t attach_lock;  // in memory only: guards handle
    int32_t handle;               // in memory only: the attachment, -1 when not attached
};
typedef VIRTUAL_TAPE *PVIRTUAL_TAPE;

// ---- Vault ---------------------------------------------------------------------------------------

struct VAULT_ENTRY {
    LIST List;
    uint32_t uiLocInRep;  // entry index in the vault area
    VIRTUAL_ID VID;
    char sBarCode[TLE_BARCODE_LEN];
    uint32_t uiStatus;
    uint8_t bLocked;  // in use by a job or worker
    uint64_t ullMaxCapacityB;
    uint64_t ullAllocatedSizeB;
    uint32_t ulIncrementsMB;
    uint8_t ucMediaType;
    uint8_t bTapeOnDemand;
    uint8_t bFixedSizeBlock;
    uint8_t bTapeHasVarBlocks;
    uint32_t ulBlockSizeB;
    uint8_t bWriteProtected;
    uint64_t ullEndOfData;
    VIRTUAL_ID ParentLibVID;
    uint32_t ulCreateTime;
    uint32_t uiDeleteDelayInDays;
    uint32_t ulJobEndTime;
    uint8_t ucReserved[18];
    uint8_t bWormMedia;
    uint32_t uiTapeCachingStatus;
    uint8_t bStubTape;
    uint32_t ulTapeMigrationTime;
    uint8_t bTapeCaching;
    uint32_t ulLastAccessTime;
    uint8_t ucKeyBuf[TLE_KEY_LEN];
    uint8_t ucKeyName[TLE_KEY_NAME_LEN];
    uint8_t bIsKeyEncrypted;
    uint32_t ulTapeShreddingStatus;
    uint32_t ulTapeShreddingPntgCompleted;
    uint32_t uiPassesOfTapeShred;
    uint8_t bTapeShredding;
    uint64_t ullActualDataOnTapeB;
    uint64_t ullEarlyWarningLocB;
};
typedef VAULT_ENTRY *PVAULT_ENTRY;

struct VAULT_CONTROL_BLOCK {
    uint32_t ulVCBBlocks;          // 1
    uint32_t ulTapesInVault;       // entries in use
    uint32_t ulVaultBitMapBlocks;  // 16
    VAULT_ENTRY *pTapeList;        // run time
    uint8_t Reserved[496];
};
typedef VAULT_CONTROL_BLOCK *PVAULT_CONTROL_BLOCK;

// ---- Object store ---------------------------------------------------------------------------------

inline constexpr int TLE_OBJ_MAX = 64;  // objects, extents and free extents of one store

// An inclusive run of blocks of the repository device.
struct OBJ_EXTEND {
    uint32_t uiStartBlk;
    uint32_t uiEndBlk;
};

// One object record; a store has TLE_OBJ_MAX of them, on its object list or its free list.
struct OBJ_INFO {
    LIST List;
    char sobjectName[16];             // not necessarily terminated
    uint32_t uiSizeinBlocks;          // not used
    uint32_t uiBlockOffset;           // not used
    OBJ_EXTEND Extends[TLE_OBJ_MAX];  // only Extends[0] is used: the object's blocks
    uint32_t uiNoExtends;
    uint32_t uiflag;  // not used
    uint32_t uiNoBlocks;
    atomic_t count;  // run time: open count
};

// One repository's object store, on the server's store list.
struct OBJ_CONTROL_BLOCK {
    LIST List;
    VIRTUAL_ID RepID;
    int32_t uiAttach;   // run time: attachment of the repository device
    uint8_t ucSig[16];  // "~~~TLE-OBJ~~~" and three zero bytes
    uint8_t ucVersion;
    OBJ_EXTEND Extends[TLE_OBJ_MAX];
    OBJ_EXTEND FreeSpace[TLE_OBJ_MAX];
    uint32_t uiNoFreeSpace;
    uint32_t uiNoExtends;
    uint32_t uiNoObjects;
    uint32_t uiFirstObjectBlock;
    uint32_t uiFirstObjectInfoBlock;
    // Run time.
    OBJ_INFO *pFreeObjHdr;
    OBJ_INFO *pObjHdr;  // in the order of their information-area slots
    void *pObjHandle;   // unused
};
typedef OBJ_CONTROL_BLOCK *POBJ_CONTROL_BLOCK;

// ---- Control commands of a drive's ring ----------------------------------------------------------
// Each ends with the condition its sender waits on: the sender locks it (cvsem_lock), queues the
// command and waits (cvsem_wait); the drive thread sets uiStatus and signals.

struct TDE_LOAD_TAPE_REQ {
    uint32_t uiStatus;
    VIRTUAL_ID VID;  // the tape
    VIRTUAL_ID DriveVID;
    VIRTUAL_TAPE *pVirtualTape;
    CONT_VAR_SEM sem;
    uint8_t bStubInDrive;  // once loaded, the drive records the tape as a stub (flag and barcode)
    uint8_t bPresentTape;  // load the tape present in the drive (status 3) instead of pVirtualTape
};

struct TDE_UNLOAD_TAPE_REQ {
    uint32_t uiStatus;
    VIRTUAL_ID VID;  // the drive
    CONT_VAR_SEM sem;
    uint8_t bHonourPrevent;  // refuse while the host has prevented medium removal
    uint8_t bEject;          // the cartridge leaves: the drive ends empty, no stub, no barcode
};

// The drive's record written on its own thread, which owns the fields the record holds.
struct TDE_DRIVE_RECORD_REQ {
    uint32_t uiStatus;
    VIRTUAL_ID VID;  // the drive
    CONT_VAR_SEM sem;
};

struct TDE_DRIVE_INFO {
    char sVendorID[TLE_VENDOR_LEN];
    char sProductID[TLE_PRODUCT_LEN];
    char sProductRevision[TLE_REVISION_LEN];
    char sName[TLE_NAME_LEN];
    VIRTUAL_ID VID;
    char sSerialNumber[TLE_SERIAL_LEN];
    char sServer[TLE_SERVER_LEN];
    char sLibrarySerialNo[TLE_SERIAL_LEN];
    int32_t iDriveStatus;
    uint8_t bCompressionEnabled;
    uint8_t bFixedSizeBlock;
    uint8_t bPreventMedRemoval;
    uint32_t ulBlockSizeB;
};
typedef TDE_DRIVE_INFO *PTDE_DRIVE_INFO;

struct TDE_DRIVE_INFO_REQ {
    uint32_t uiStatus;
    VIRTUAL_ID VID;
    TDE_DRIVE_INFO Info;
    CONT_VAR_SEM sem;
};

// Kind 3: the thread signals the condition and ends.
struct TERMINATE_THREAD_REQ {
    CONT_VAR_SEM TermThrdCondSem;
};

// Lists cast between a record and its first member.
static_assert(std::is_standard_layout_v<REP_CONTROL_BLOCK>);
static_assert(std::is_standard_layout_v<VIRTUAL_LIBRARY>);
static_assert(std::is_standard_layout_v<VIRTUAL_TAPE_DRIVE>);
static_assert(std::is_standard_layout_v<VIRTUAL_TAPE>);
static_assert(std::is_standard_layout_v<VAULT_ENTRY>);
// The terminate record is its condition: a drive thread may signal either address.
static_assert(offsetof(TERMINATE_THREAD_REQ, TermThrdCondSem) == 0);
