// Device command rings: creation with the device's thread, queuing, taking, deletion.
#include "tle_cmdq.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "tle_complete.h"
#include "tle_dev_threads.h"
#include "tle_log.h"
#include "tle_status.h"

namespace {

// Where both locks are needed this one is taken first and a ring's Access second, as
// AddCommandToQForVID and DeleteCommandQ do; keep that order in new code.
std::shared_mutex gCmdQTreeLock;  // guards gpCmdQTree and the nodes under it
// Null while no ring is live: create_ring makes the tree for the first ring and DeleteCommandQ
// frees it with the last. It must point at the topmost node, so it moves up when an insertion
// splits the root.
btree_struct *gpCmdQTree = nullptr;

// Read once per ring creation, so a change affects only the threads started afterwards.
std::atomic<TLE_DEVICE_THREAD_FN> g_drive_body{nullptr};
std::atomic<TLE_DEVICE_THREAD_FN> g_lib_body{nullptr};

// Needs the semaphores and the mutex initialised, no thread waiting on them, and the ring absent
// from the index. Whatever the queued commands point at is not released.
void free_ring(COMMAND_Q *q) {
    sem_destroy(&q->wakeup);
    sem_destroy(&q->AvailableSpaceSem);
    pthread_mutex_destroy(&q->Access);
    free(q);
}

// The caller holds gCmdQTreeLock, shared or exclusive. BTree_Find returns a node even on a miss,
// so pos decides whether a live key was found.
COMMAND_Q *locate_locked(int VID) {
    if (gpCmdQTree == nullptr) return nullptr;
    int pos;
    COMMAND_Q *q;
    BTree_Find(gpCmdQTree, VID, &pos, &q);
    return pos >= 0 ? q : nullptr;
}

// Steps shared by drives and libraries: the ring, its index entry, the thread and the start wait.
int create_ring(VIRTUAL_ID vid, bool drive, void *device, COMMAND_Q **slot, CONT_VAR_SEM *start) {
    auto *q = static_cast<COMMAND_Q *>(tle_kmalloc(sizeof(COMMAND_Q), 0));
    if (q == nullptr) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Failed to allocate memory for CommandQ");
        return TLE_ST_NO_MEMORY;
    }
    q->VID = vid;
    pthread_mutex_init(&q->Access, nullptr);
    sem_init(&q->wakeup, 0, 0);
    // The two semaphores mirror each other: 0 queued and 64 free at the start, 3 and 61 after
    // three commands are queued.
    sem_init(&q->AvailableSpaceSem, 0, TLE_CMDQ_SIZE);
    {
        // One exclusive hold spans the duplicate check and the insertion, so two creations for the
        // same VID cannot both pass the check. It ends before the thread is started, so the start
        // wait does not hold up look-ups.
        std::unique_lock<std::shared_mutex> lk(gCmdQTreeLock);
        bool new_root = false;
        if (gpCmdQTree == nullptr) {
            gpCmdQTree = BTree_New();
            if (gpCmdQTree == nullptr) {
                TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Failed to allocate memory for CommandQ BTree");
                free_ring(q);
                return TLE_ST_NO_MEMORY;
            }
            new_root = true;
        }
        // A second ring for a VID would orphan the first, its thread and its queued commands.
        if (locate_locked(int(vid)) != nullptr) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: CreateCmdQ: VID %d has a ring already", int(vid));
            free_ring(q);
            return TLE_ST_RING_EXISTS;
        }
        int pos;
        if (BTree_Add(gpCmdQTree, int32_t(vid), q, &pos) == nullptr) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AddBTree Failed");
            // Only a tree made by this call is dropped. An older one still indexes other live
            // rings, and a failed BTree_Add has left it as it was.
            if (new_root) {
                BTree_Free(gpCmdQTree);
                gpCmdQTree = nullptr;
            }
            free_ring(q);
            return TLE_ST_NO_MEMORY;
        }
        while (gpCmdQTree->parent) gpCmdQTree = gpCmdQTree->parent;  // the root split
        TLEDebugMsg(__FILE__, __LINE__, "CmdQ for device %d added to btree", int(vid));
    }
    TLEDebugMsg(__FILE__, __LINE__, "CmdQ %p for dev %d added successfully to Btree", static_cast<void *>(q),
                int(vid));
    *slot = q;

    // The ring is already indexed and stored in the device record by now, so the new thread can
    // find it there as soon as it runs.
    TLE_DEVICE_THREAD_FN body = drive ? g_drive_body.load() : g_lib_body.load();
    if (body == nullptr) body = drive ? TLEUninstalledDriveThread : TLEUninstalledLibThread;
    char name[16];
    // The longest name just fits: "tde_" is 4 characters, an int takes at most 11 with its sign,
    // and the terminator makes 16.
    snprintf(name, sizeof name, drive ? "tde_%d" : "rae_%d", int(vid));
    cvsem_init(start);
    // Locked before the thread exists and kept until after the wait, so a start signal raised
    // under the same lock cannot come before the wait begins.
    cvsem_lock(start);
    // A refused request starts no thread: there is nothing to wait for.
    if (CreateTLEThread(body, device, name, 0) == 0) {
        int rc = block_thrd_timeout(start, 60);
        if (rc != 0 && drive)
            TLEDebugMsg(__FILE__, __LINE__,
                        "Timeout (%d) occurred while waiting for TDEThrd for drive %d to start\n", rc,
                        int(vid));
        else if (rc != 0)
            TLEDebugMsg(__FILE__, __LINE__,
                        "Timeout (%d) occurred while waiting for RAEThrd for lib %d to start\n", rc,
                        int(vid));
        else if (drive)
            TLEDebugMsg(__FILE__, __LINE__, "RDEThrd for drive %d running\n", int(vid));
        else
            TLEDebugMsg(__FILE__, __LINE__, "RAEThrd for lib %d running\n", int(vid));
    }
    // Reached on every outcome of the start. A time-out or a refused thread is not undone: the
    // ring stays indexed and keeps accepting commands until it is full.
    cvsem_unlock(start);
    return TLE_ST_OK;
}

}  // namespace

int CreateCmdQForOneVDrive(VIRTUAL_TAPE_DRIVE *pDrive) {
    if (pDrive == nullptr) return TLE_ST_INVALID;
    return create_ring(pDrive->VID, true, pDrive, &pDrive->pCmdQ, &pDrive->TDEThrdStartCond);
}

int CreateCmdQForOneVLib(VIRTUAL_LIBRARY *pLib) {
    if (pLib == nullptr) return TLE_ST_INVALID;
    return create_ring(pLib->VID, false, pLib, &pLib->pCmdQ, &pLib->RaeThrdStartCond);
}

COMMAND_Q *LocateCommandQ(int VID) {
    std::shared_lock<std::shared_mutex> lk(gCmdQTreeLock);
    return locate_locked(VID);
}

// A free entry is claimed from AvailableSpaceSem before Access is taken, so the entry at ulHead is
// known to be free once the lock is held. Only the pReq pointer is copied, so the request itself
// must outlive its stay in the ring.
int AddCommandToQ(const char *, COMMAND_Q *pCmdQ, COMMAND *pCmd) {
    if (pCmdQ == nullptr || pCmd == nullptr) return TLE_ST_INVALID;
    int rc;
    // An interrupted call is retried; otherwise a signal would be reported as a full ring.
    do rc = sem_trywait(&pCmdQ->AvailableSpaceSem);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Stays -1, logged as ffffffffh, when the command is not a SCSI request or carries no CDB.
        int cdb = -1;
        if (pCmd->ulCmdType == CMD_TYPE_SCSI && pCmd->pReq) {
            const auto *req = static_cast<const TLE_REQUEST *>(pCmd->pReq);
            if (req->CDB) cdb = req->CDB[0];
        }
        pthread_mutex_lock(&pCmdQ->Access);
        uint32_t n = pCmdQ->uiCmdsInQ, head = pCmdQ->ulHead, tail = pCmdQ->ulTail;
        // Released before DisplayCmdQ, which locks Access itself and would deadlock on this
        // default mutex.
        pthread_mutex_unlock(&pCmdQ->Access);
        TLEDebugMsg(
            __FILE__, __LINE__,
            "TLE_INFO: Command Queue of VID %d is FULL (cmds=%d, %d, %d). CDB=%xh, CmdType=%d. Returning "
            "-EBUSY",
            int(pCmdQ->VID), int(n), int(head), int(tail), unsigned(cdb), int(pCmd->ulCmdType));
        DisplayCmdQ(pCmdQ);
        return TLE_ST_RING_FULL;
    }
    pthread_mutex_lock(&pCmdQ->Access);
    pCmdQ->CmdList[pCmdQ->ulHead] = *pCmd;
    // Wraps at the end of the array: after entry 63 comes (63 + 1) % 64 = 0.
    pCmdQ->ulHead = (pCmdQ->ulHead + 1) % TLE_CMDQ_SIZE;
    ++pCmdQ->uiCmdsInQ;
    pthread_mutex_unlock(&pCmdQ->Access);
    // Posted after the entry is written and counted, so a woken GetCommand finds it in place.
    sem_post(&pCmdQ->wakeup);
    return TLE_ST_OK;
}

int AddCommandToQForVID(int VID, uint32_t ulCmdType, void *pReq) {
    // A shared hold is enough because the index is only read; the ring's own contents are guarded
    // by Access. AddCommandToQ does not take the index lock again.
    std::shared_lock<std::shared_mutex> lk(gCmdQTreeLock);
    COMMAND_Q *q = locate_locked(VID);
    if (q == nullptr) return TLE_ST_NO_CMDQ;
    COMMAND c{ulCmdType, pReq};
    return AddCommandToQ(nullptr, q, &c);
}

// Mirrors AddCommandToQ: it waits for a queued entry, takes it under Access, then gives the space
// back. On a failed wait neither the ring nor *pCmd is changed.
int GetCommand(COMMAND_Q *pCmdQ, COMMAND *pCmd) {
    int rc = SEM_WAIT(&pCmdQ->wakeup, __FILE__, "GetCommand", __LINE__);
    if (rc != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "####### GetCommand sem_wait Failed status %d errno %d. \n", rc,
                    errno);
        return rc;
    }
    pthread_mutex_lock(&pCmdQ->Access);
    *pCmd = pCmdQ->CmdList[pCmdQ->ulTail];
    pCmdQ->ulTail = (pCmdQ->ulTail + 1) % TLE_CMDQ_SIZE;
    --pCmdQ->uiCmdsInQ;
    pthread_mutex_unlock(&pCmdQ->Access);
    // Posted only after the copy. In a full ring ulHead equals ulTail, so space released earlier
    // could let a sender overwrite the oldest command before it was read.
    sem_post(&pCmdQ->AvailableSpaceSem);
    return TLE_ST_OK;
}

void TLEAnswerWithoutDevice(const COMMAND *pCmd) {
    if (pCmd == nullptr || pCmd->pReq == nullptr) return;
    switch (pCmd->ulCmdType) {
        case CMD_TYPE_SCSI:
            // Sense key 5 is illegal request, and 24h/00h is invalid field in CDB.
            TLECompleteCheckCondition(static_cast<TLE_REQUEST *>(pCmd->pReq), 5, 0x24, 0);
            break;
        case CMD_TYPE_TERMINATE:
            cvsem_signal(static_cast<CONT_VAR_SEM *>(pCmd->pReq));
            break;
        case CMD_TYPE_LOAD: {
            auto *r = static_cast<TDE_LOAD_TAPE_REQ *>(pCmd->pReq);
            // The status is stored before the signal so that the woken sender reads it, and the
            // request is not touched after the signal. The cases below keep the same order.
            r->uiStatus = TLE_ST_NO_CMDQ;
            cvsem_signal(&r->sem);
            break;
        }
        case CMD_TYPE_UNLOAD: {
            auto *r = static_cast<TDE_UNLOAD_TAPE_REQ *>(pCmd->pReq);
            r->uiStatus = TLE_ST_NO_CMDQ;
            cvsem_signal(&r->sem);
            break;
        }
        case CMD_TYPE_DRIVE_INFO: {
            auto *r = static_cast<TDE_DRIVE_INFO_REQ *>(pCmd->pReq);
            r->uiStatus = TLE_ST_NO_CMDQ;
            cvsem_signal(&r->sem);
            break;
        }
        case CMD_TYPE_DRIVE_RECORD: {
            auto *r = static_cast<TDE_DRIVE_RECORD_REQ *>(pCmd->pReq);
            r->uiStatus = TLE_ST_NO_CMDQ;
            cvsem_signal(&r->sem);
            break;
        }
        default:
            break;
    }
}

// Works in three stages: drain the ring and unindex it under the exclusive lock, answer the
// drained commands without the lock, then free the ring.
int DeleteCommandQ(COMMAND_Q *pCmdQ) {
    std::vector<COMMAND> pending;
    {
        // Held from the look-up until the ring is drained and out of the index: nothing is queued
        // through the index on a ring being deleted. The drained commands are answered after it is
        // released, so their senders (which queue holding their own condition's mutex) and callbacks
        // never wait on the index while it waits on them.
        std::unique_lock<std::shared_mutex> lk(gCmdQTreeLock);
        if (pCmdQ == nullptr || gpCmdQTree == nullptr) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: DelCmdQ: Invalid CmdQ %p or CmdQTree %p",
                        static_cast<void *>(pCmdQ), static_cast<void *>(gpCmdQTree));
            return TLE_ST_INVALID;
        }
        int pos;
        btree_struct *node = BTree_Find(gpCmdQTree, int32_t(pCmdQ->VID), &pos, nullptr);
        // The VID was never indexed or its key is already marked deleted. The ring is neither
        // drained nor freed in this case.
        if (pos < 0) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: !!!!Find CommandQ failed %d", int(pCmdQ->VID));
            return -1;
        }
        // The count is checked before each GetCommand because that call blocks on an empty ring. A
        // failed wait also ends the drain.
        for (;;) {
            pthread_mutex_lock(&pCmdQ->Access);
            uint32_t n = pCmdQ->uiCmdsInQ;
            pthread_mutex_unlock(&pCmdQ->Access);
            if (n == 0) break;
            COMMAND c;
            if (GetCommand(pCmdQ, &c) != 0) break;
            pending.push_back(c);
        }
        TLEDebugMsg(__FILE__, __LINE__, "DelCmdQ: Node found at %d", pos);
        BTree_Del(node, pos);
        // Deleted keys stay in their nodes but are not counted, so a tree still holding keys 1, 2
        // and 3 with all their stored bits clear counts 0 and is freed whole.
        if (BTree_Count(gpCmdQTree) == 0) {
            TLEDebugMsg(__FILE__, __LINE__, "Last node in btree deleted. Freeing btree..");
            BTree_Free(gpCmdQTree);
            gpCmdQTree = nullptr;
        }
    }
    // Answered in the order they were queued, since the drain took the oldest first.
    for (const COMMAND &c : pending) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: There are pending commands for device %d...",
                    int(pCmdQ->VID));
        TLEAnswerWithoutDevice(&c);
        // Looks at the copied command, not at the request, which may be gone once it has been
        // answered.
        if (c.ulCmdType == CMD_TYPE_SCSI)
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Command returned to ZAVIVU device %d ..",
                        int(pCmdQ->VID));
    }
    // Comes last because the log lines above still read the ring's VID. The pCmdQ field of the
    // device record is not cleared here.
    free_ring(pCmdQ);
    TLEDebugMsg(__FILE__, __LINE__, "DelCmdQ: success");
    return TLE_ST_OK;
}

// Takes Access for a consistent snapshot of the three values and logs after releasing it, so the
// caller must not hold Access.
void DisplayCmdQ(COMMAND_Q *pCmdQ) {
    if (pCmdQ == nullptr) return;
    pthread_mutex_lock(&pCmdQ->Access);
    uint32_t n = pCmdQ->uiCmdsInQ, head = pCmdQ->ulHead, tail = pCmdQ->ulTail;
    pthread_mutex_unlock(&pCmdQ->Access);
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: CmdQ of VID %d: cmds=%d, head=%d, tail=%d", int(pCmdQ->VID),
                int(n), int(head), int(tail));
}

// The two bodies are stored one after the other, not as a pair, so a ring created in between may
// see only the first change.
void TLESetDeviceThreadBodies(TLE_DEVICE_THREAD_FN drive_body, TLE_DEVICE_THREAD_FN lib_body) {
    g_drive_body = drive_body;
    g_lib_body = lib_body;
}

btree_struct *TLECmdQTreeRoot() {
    std::shared_lock<std::shared_mutex> lk(gCmdQTreeLock);
    return gpCmdQTree;
}
