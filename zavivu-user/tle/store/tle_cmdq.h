// Device command rings: one 64-entry ring per emulated drive and library, served by the device's own
// thread, and the index that finds a ring by device number (a B-tree of order 5).
//
// Threads: any thread may queue (AddCommandToQ never blocks: a full ring answers -16); only the
// device's thread takes (GetCommand blocks). A reader-writer lock guards the index and its root:
// lookups hold it shared, ring creation holds it exclusively while it inserts, and DeleteCommandQ
// holds it exclusively while it drains the ring and takes it out of the index. AddCommandToQForVID
// looks a ring up and queues on it under one shared hold, so a request is either queued on a live
// ring or refused, never queued on a ring being deleted. DeleteCommandQ answers the drained commands
// after releasing the index, so their callbacks and senders may use the index.
//
// Ownership: a ring belongs to its device record (pCmdQ) and is freed only by DeleteCommandQ, which
// is called once the device's thread has ended (it acknowledged a terminate command).
#pragma once

#include <cstdint>
#include <pthread.h>
#include <semaphore.h>

#include "tle_records.h"

inline constexpr int TLE_CMDQ_SIZE = 64;
inline constexpr int TLE_ST_RING_EXISTS = 117;  // the device-creation commands' answer for a live ring

// Kinds of ring commands and what pReq points at.
enum : uint32_t {
    CMD_TYPE_SCSI = 1,          // TLE_REQUEST
    CMD_TYPE_TERMINATE = 3,     // TERMINATE_THREAD_REQ (its CONT_VAR_SEM)
    CMD_TYPE_LOAD = 4,          // TDE_LOAD_TAPE_REQ
    CMD_TYPE_UNLOAD = 5,        // TDE_UNLOAD_TAPE_REQ
    CMD_TYPE_DRIVE_INFO = 6,    // TDE_DRIVE_INFO_REQ
    CMD_TYPE_DRIVE_RECORD = 7,  // TDE_DRIVE_RECORD_REQ
};

struct COMMAND {
    uint32_t ulCmdType;
    void *pReq;
};
typedef COMMAND *PCOMMAND;

struct COMMAND_Q {
    LIST List;  // not used by the ring
    VIRTUAL_ID VID;
    pthread_mutex_t Access;  // guards the entries, the indices and the count
    sem_t wakeup;            // one count per queued command
    COMMAND CmdList[TLE_CMDQ_SIZE];
    uint32_t ulHead;          // next entry to fill
    uint32_t ulTail;          // next entry to take
    sem_t AvailableSpaceSem;  // one count per free entry
    uint32_t uiCmdsInQ;
};
typedef COMMAND_Q *PCOMMAND_Q;

// A node of the ring index. Deleting a key only clears its stored bit; the key stays in place and is
// made live again when its device gets a ring again.
struct btree_struct {
    uint32_t stored;  // bit i: key i is live
    int8_t count;     // keys in the node, 0..4
    btree_struct *parent;
    btree_struct *ptr[5];  // child i: keys below key i; child count: keys above the last
    int32_t key[4];        // ascending
    COMMAND_Q *CmdQ[4];
};

// Creates the ring of a drive or library, indexes it, stores it in pCmdQ, starts the device's
// thread ("tde_%d" / "rae_%d") and waits up to 60 s for it to signal its start condition. 0, also
// after a time-out or a refused thread request; 100 when memory runs out or the index refuses; 117
// (TLE_ST_RING_EXISTS, nothing changed) when the VID has a ring already.
int CreateCmdQForOneVDrive(VIRTUAL_TAPE_DRIVE *pDrive);
int CreateCmdQForOneVLib(VIRTUAL_LIBRARY *pLib);

// The ring of a device, or null.
COMMAND_Q *LocateCommandQ(int VID);
// Copies the command into the ring and wakes its thread. 0, -16 (logged) when the ring is full, 103
// for a null ring or command. sServer is not used.
int AddCommandToQ(const char *sServer, COMMAND_Q *pCmdQ, COMMAND *pCmd);
// Looks up the device's ring and queues the command on it under one shared hold of the index:
// 0, -16 when the ring is full, 102 when the device has no ring.
int AddCommandToQForVID(int VID, uint32_t ulCmdType, void *pReq);
// Blocks until a command is queued, then copies the oldest one out. 0, or the failed wait's result.
int GetCommand(COMMAND_Q *pCmdQ, COMMAND *pCmd);
// Answers everything still queued (SCSI requests: check condition 5/24h/00h; load, unload, drive
// information and drive record: uiStatus 102 and their sender woken; terminate: its condition
// signalled), unindexes and frees the ring; the index goes with its last key. 0; -1 when the index holds no
// live entry for the ring's VID; 103 for a null ring or an empty index.
int DeleteCommandQ(COMMAND_Q *pCmdQ);
// Logs the ring's VID, count, head and tail.
void DisplayCmdQ(COMMAND_Q *pCmdQ);
// Answers a command that no device thread will serve, as DeleteCommandQ does: a SCSI request gets
// check condition 5/24h/00h; load, unload, drive information and drive record uiStatus 102 and their
// sender woken; a terminate its condition signalled; other kinds nothing.
void TLEAnswerWithoutDevice(const COMMAND *pCmd);

// The index on its own. A position is a key's index in its node. None of these take the index lock.
// A zeroed node, or null ("BtreeNew: mem alloc failed").
btree_struct *BTree_New();
// Adds or revives the key in the tree under root; the node that holds it (*pos its position), or
// null when memory runs out (the tree is then unchanged). A split of the root gives the root a
// parent, which the caller makes the new root.
btree_struct *BTree_Add(btree_struct *root, int32_t key, COMMAND_Q *pCmdQ, int *pos);
// The last node visited (where an insertion would go); *pos and *ppCmdQ name the live key found,
// *pos is -1 and *ppCmdQ null when there is none.
btree_struct *BTree_Find(btree_struct *root, int32_t key, int *pos, COMMAND_Q **ppCmdQ);
void BTree_Del(btree_struct *node, int pos);
// Live keys in the tree.
int BTree_Count(btree_struct *root);
void BTree_Free(btree_struct *root);

// The device threads that ring creation starts (the drive and the library emulation threads); they
// are handed the device record. The server installs the drive emulation's body at start-up (the
// emulation layers above this one may not be linked from here); null restores the bodies of
// tle_dev_threads.h. Tests also install bodies of their own (one that takes nothing, say).
typedef void *(*TLE_DEVICE_THREAD_FN)(void *device);
void TLESetDeviceThreadBodies(TLE_DEVICE_THREAD_FN drive_body, TLE_DEVICE_THREAD_FN lib_body);

// For tests and diagnostics: the index root (it may change as soon as the call returns).
btree_struct *TLECmdQTreeRoot();
