// Test records of every pointer-field kind, their table entries and the handlers that serve them,
// shared by the cross-process tests and their peer program. Layouts are native; the Python wire
// check spells out the same offsets.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include "corelink.h"

inline constexpr int CLT_CMD_MIXED = 221;  // through code 100 or exec_tlecmd
inline constexpr int CLT_CMD_PAIR = 222;
inline constexpr int CLT_CODE_SCSI = 9101;  // a top-level code, shaped like code 101's record

struct CLT_ENTRY {
    uint32_t uiId;
    char sName[12];
};

struct CLT_MIXED {
    int32_t iInLen;      // bytes at pIn
    int32_t iOutLen;     // room at pOut
    int32_t iOutDone;    // out: bytes the handler wrote at pOut
    int32_t iIoLen;      // bytes at pInOut
    int32_t iAllocated;  // entries the caller's pList holds
    int32_t iReturned;   // out: entries the handler listed
    uint8_t *pIn;
    uint8_t *pOut;
    uint8_t *pInOut;
    CLT_ENTRY *pList;   // list
    void *pCtx;         // opaque
    uint32_t uiInSum;   // out: sum of the bytes the handler found at pIn
    int32_t iSeenNull;  // out: 1 when the handler saw pCtx and pList null
};

// A list answered as a {previous, list} pair, and an in buffer with one spare zero byte.
struct CLT_PAIR {
    int32_t iStart;
    int32_t iEnd;
    uint32_t *pList;  // list pair, iEnd - iStart entries
    int32_t iFileSize;
    int32_t iSpareZero;  // out: 1 when the byte after Buff's iFileSize bytes was 0
    char *Buff;          // in, iFileSize bytes
};

struct CLT_TLE_REQUEST {
    uint32_t VID;
    uint8_t *CDB;
    uint32_t CDBLen;
    uint32_t uiUseSG;
    uint32_t uiDataLen;
    void *DataPtr;
    int32_t isDataOut;
    void (*CallBackFn)(CLT_TLE_REQUEST *);
    uint32_t uiStatus;
    uint32_t uiSenseDataLen;
    uint8_t *pSenseData;
    uint32_t uiBufSrc;
    uint8_t ucKeyBuf[16];
    uint32_t ucBufLen;
    void *param;
    uint8_t ucEarlyCB;
    uint32_t uiMultipleReadOffset;
};

struct CLT_SCSI_REQ {
    CLT_TLE_REQUEST Req;
    uint8_t CDB[16];
    uint8_t SenseData[32];
    pthread_mutex_t SemMutex;
    pthread_cond_t SemCond;
};

// Installs the test entries (client and server side alike).
void clt_install_tables();

// Server-side handlers. processZAVIVUCmd: code 5 flips the record's bytes and answers -22; code 3
// calls clt_block_hook (when set) and answers 0; code 30 answers 0 at once; code 100 opens the
// envelope and runs the emulation command; CLT_CODE_SCSI plays a SCSI pass-through that
// transfers 100 bytes of a data-in command, or fails a data-out command with 20 bytes of sense.
int clt_zavivu(ioctllib_msg *m);
int clt_tle(ioctllib_msg *m);
extern std::atomic<void (*)()> clt_block_hook;
extern std::atomic<int> clt_zavivu_calls;
extern std::atomic<int> clt_tle_calls;

// The Python wire check spells these layouts out.
static_assert(sizeof(CLT_ENTRY) == 16);
static_assert(sizeof(CLT_MIXED) == 72 && offsetof(CLT_MIXED, pIn) == 24 &&
              offsetof(CLT_MIXED, uiInSum) == 64);
