// The SCSI request record of the tape library emulation, and the hook through which the I/O core hands
// requests to it. One definition for the I/O core, the emulation and the kernel modules' hosted-backup
// requests (which carry a TLE_REQUEST as their first member).
//
// Layout is native (pointers 8 bytes); fields keep the documented order. Only our own components
// exchange it, in one address space.
//
// Ownership: the submitter owns the record, its CDB, sense buffer and data buffer. Between acceptance
// and the call of CallBackFn the emulation may read the CDB and data and write the data, uiStatus,
// uiDataLen, uiSenseDataLen and the sense buffer; after CallBackFn it touches none of them. A request
// the dispatcher refuses (non-zero result) is never completed: the submitter still owns it.
#pragma once

#include <cstdint>
#include <mutex>

struct TLE_REQUEST {
    uint32_t VID;  // virtual device of the emulated drive or library: the key of its ring
    uint8_t *CDB;
    uint32_t CDBLen;     // the dispatcher requires more than 5
    uint32_t uiUseSG;    // 0: DataPtr is flat; n > 0: DataPtr is an array of n scatterlist entries
    uint32_t uiDataLen;  // in: the command's data length; on completion: bytes transferred
    void *DataPtr;
    int32_t isDataOut;                     // 1: data flows from the initiator to the device
    void (*CallBackFn)(TLE_REQUEST *req);  // called exactly once per accepted request
    uint32_t uiStatus;        // 0 good, 2 check condition, 18h reservation conflict; 0x80000000 early write
    uint32_t uiSenseDataLen;  // in: sense buffer size; on completion: valid sense bytes
    uint8_t *pSenseData;
    uint32_t uiBufSrc;              // 2 FC transport, 3 iSCSI transport, 6 process memory, 12 and 13 like 2
    uint8_t ucKeyBuf[16];           // key block carried to a physical drive for a direct-link tape
    uint32_t ucBufLen;              // valid bytes of ucKeyBuf
    void *param;                    // the submitter's own context
    uint8_t ucEarlyCB;              // 1: completed before the data reached disk
    uint32_t uiMultipleReadOffset;  // where the next block of a multi-block fixed READ goes
};

// A request the kernel raised for a local initiator (hosted backup, upcall 12). The same record goes
// back to the kernel with the hosted-backup completion request once the emulation is done with it.
// For a data-out command the record in the upcall is followed by the data (host_backup_dataout).
struct HOST_BACKUP_UPCALL_STRUCT {
    TLE_REQUEST user_tlereq;  // first member: the emulation completes it as a TLE_REQUEST
    void *kern_tlereq;        // kernel token of the request
    uint32_t cmdlen;
    uint8_t command[16];
};

// The emulation's dispatcher: 0 when the request was queued, otherwise refused (the submitter keeps it).
typedef int (*TLEDispatcher)(TLE_REQUEST *req);

// The installed dispatcher (null when the emulation has not registered one) and the lock guarding it.
// Writers take tle_lock; readers use tle_current_dispatcher. The lock also guards the count of
// outstanding emulation requests kept by SCSI execution.
extern std::mutex tle_lock;
extern TLEDispatcher tle_dispatcher;
TLEDispatcher tle_current_dispatcher();
