// The physical-device subsystem's records that a repository also stores: the physical library and
// drive control blocks and the persistent job. The one native definition of each; the repository's
// images of them are written and read field by field (tle_repimage.h), never copied.
//
// Native records: the documented fields in their documented order, text fields of their documented
// sizes (NUL-terminated within them unless said), handles and locks native. A zero-filled record is a
// valid one (its mutexes are zero-valid); hAttach is -1 when not attached.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "tle_runtime.h"

struct _DCB;

inline constexpr int TLE_PHYS_SENSE_LEN = 30;   // SENSE_INFO of the last command
inline constexpr int TLE_PLIB_MAX_DRIVES = 64;  // entries of a physical library's drive table

// One storage element of a physical library (memory only).
struct _PHYSSLOT {
    int32_t iSlotNumber;
    int32_t iSlotStatus;
    uint8_t bLocked;
    char sBarCode[13];
};
typedef _PHYSSLOT *PPHYSSLOT;

// One physical library (296 bytes stored).
struct _LCB {
    LIST List;  // next library in the physical-library list
    char sVendorID[9];
    char sProductID[17];
    char sProductRevision[9];
    char sName[33];
    uint32_t VID;
    int32_t hAttach;
    char sSerialNumber[13];
    int32_t iLibraryStatus;
    int32_t iLibEleAddress;
    int32_t iFirstSlotEleAddr;
    int32_t iNoSlots;
    int32_t iFirstIEEleAddr;
    int32_t iNoIESlots;
    int32_t iFirstDriveEleAddr;
    int32_t iDrivesInLib;  // drives of this library assigned to the repository (at most 64)
    int32_t iTotalDrivesInLib;
    int32_t iNoTapes;
    _PHYSSLOT *pSlots;  // iNoSlots records
    _DCB **pDrives;     // TLE_PLIB_MAX_DRIVES entries, 0 to iDrivesInLib - 1 used
    int32_t iFreeDrives;
    pthread_mutex_t Access;  // library command lock
    pthread_mutex_t Update;  // library update lock
    uint8_t SenseInfo[TLE_PHYS_SENSE_LEN];
    int32_t iLibType;  // 0 SCSI medium changer, 4 and 5 behind a library manager
    int32_t iCategory;
    int32_t iAcsid;
    int32_t iLsmid;
    char sIPAddr[33];
    int32_t iCurDriveAllocated;
    uint32_t RepVID;
    uint8_t bIsSerializedLib;
    uint8_t bIgnoreError;
    uint32_t uiRepVersion;  // 4 when written by this system
    // Memory only (not stored), under the lists' lock: holds of work that outlives a lookup, and
    // whether the record is on its list.
    int32_t iHolds;
    uint8_t bListed;
};
typedef _LCB *LHANDLE;
typedef _LCB *PLCB;

// One physical drive (240 bytes stored).
struct _DCB {
    LIST List;  // next drive in the physical-drive list
    char sVendorID[9];
    char sProductID[17];
    char sProductRevision[9];
    char sName[33];
    uint32_t VID;
    uint8_t ucMediaType;
    int32_t hAttach;
    char sSerialNumber[13];
    char sLibrarySerialNo[13];  // empty for a stand-alone drive
    int32_t iDriveStatus;
    int32_t iHomeSlotEleAddr;
    int32_t iDriveEleAddr;
    pthread_mutex_t Access;  // kept for the stored image; the reservation is uiReservation
    _LCB *hLib;              // null for a stand-alone drive
    uint8_t SenseInfo[TLE_PHYS_SENSE_LEN];
    char sBarCode[13];
    int32_t iACSID;
    int32_t iLSMID;
    int32_t iPanelID;
    int32_t iDeviceID;
    uint32_t RepVID;
    uint32_t DATapeVID;
    uint32_t uiAdapter;
    uint32_t uiChannel;
    uint32_t uiSCSIID;
    uint32_t uiLUN;
    uint32_t uiRepVersion;
    // Memory only (not stored). The reservation word, used atomically: bit 0 reserved, the rest the
    // generation a reset raises (tle_phys_lists.h). Holds and listing as in _LCB.
    uint32_t uiReservation;
    int32_t iHolds;
    uint8_t bListed;
};
typedef _DCB *DHANDLE;
typedef _DCB *PDCB;

// A job time: seconds and microseconds, two 32-bit words.
struct JOB_TIME {
    uint32_t tv_sec;
    uint32_t tv_usec;
};

// One job (240 bytes stored): the list node of its repository's job queue and the stored image.
struct _JOB {
    LIST List;
    JOB_TIME CreateTime;
    JOB_TIME SchedTime;
    JOB_TIME StartTime;
    JOB_TIME EndTime;
    char sJobDesc[80];  // bounded copy, not always terminated
    uint32_t ulClientID;
    uint32_t ulJobID;
    uint32_t ulJobStatus;
    uint32_t ulJobType;
    char sVBarCode[13];
    char sPBarCode[13];
    uint32_t TapeVID;
    uint32_t PLibVID;    // or all ones
    uint32_t PDriveVID;  // all ones: any drive of the library; 0 for a move job
    uint32_t VLibVID;
    uint32_t uiVSlot;
    uint32_t uiPSlot;  // all ones when the tape is chosen by barcode
    _DCB *hDrive;      // the reserved physical drive
    uint8_t bUnlock;
    uint32_t ulPntgCompleted;
    uint32_t ulJobIndex;  // slot of the job in the repository's job area
    uint32_t ulMBXfered;
    uint8_t bMoveToIESlotAfterExport;
    uint32_t uiDeleteDelayInDays;
    uint8_t ucKeyBuf[16];  // clear in memory, wrapped on disk
    uint8_t bIsKeyEncrypted;
    uint32_t ulPreJobStatus;
    uint8_t bIncrementalExport;
};
typedef _JOB JOB;
typedef _JOB *PJOB;
