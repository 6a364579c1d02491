// Set-up of virtual libraries and drives.
#include "tle_setup.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "brevan_ioctl.h"
#include "bvntrace.h"
#include "tle_cmdq.h"
#include "tle_log.h"
#include "tle_status.h"

// Builds and tears down the run-time side of library and drive records that the caller has already
// filled in. Set-up allocates the tables, lets an installed filler supply the SCSI handler table,
// and creates the command queue as the last step that can fail. A failure releases what was built
// and frees the record too, so the caller's pointer is dead after a non-zero answer. Teardown runs
// the other way: TLETerminateDevice ends the thread and its queue first, and only then may the
// TLEFree functions take the buffers away.
std::atomic<uint32_t> guiMaxConcurrentWrites{16};

namespace {

// Each set-up loads its filler once into a local, so the null test and the call see the same
// pointer even if the registry is changed meanwhile.
std::atomic<TLE_DRIVE_TABLE_FN> g_drive_table{nullptr};
std::atomic<TLE_LIB_TABLE_FN> g_lib_table{nullptr};

constexpr int kIESlotTableBytes = sizeof(IE_SLOT);

// The pointer is cleared even when the ioctl fails: the failure is only traced, and a second call
// finds nothing to release.
void free_lzo(PVIRTUAL_TAPE_DRIVE d) {
    if (!d->pucLZOptr) return;
    S_FREE_LZO_WORK_MEM_CMD r{};
    r.VID = d->VID;
    r.pucLZOptr = d->pucLZOptr;
    if (ioctl_free_lzo_work_mem(&r) != 0)
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Failed to free lzo work mem %p for drive %d", d->pucLZOptr,
                    int(d->VID));
    d->pucLZOptr = nullptr;
}

}  // namespace

void TLESetHandlerRegistry(TLE_DRIVE_TABLE_FN drive_fn, TLE_LIB_TABLE_FN lib_fn) {
    g_drive_table = drive_fn;
    g_lib_table = lib_fn;
}

void TLETakeMaxConcurrentWrites(PVIRTUAL_TAPE_DRIVE d, bool bAlways) {
    uint32_t want = guiMaxConcurrentWrites.load(std::memory_order_relaxed);
    if (!bAlways && d->uiPendingCmdsMax == want) return;
    // These checks come before sem_destroy, so a refused value leaves the old permits in place.
    // Zero permits would block every waiter, and sem_init fails above SEM_VALUE_MAX.
    // uiPendingCmdsMax keeps its old value on refusal, so a later call still sees the difference
    // and tries again.
    if (want == 0 || want > SEM_VALUE_MAX || atomic_read(&d->NoPendingCmds) != 0) return;
    sem_destroy(&d->PendingCmds);
    sem_init(&d->PendingCmds, 0, want);
    if (d->uiPendingCmdsMax != want)
        tlog_msg(0, "Setting max concurrent WRITE cmds for drive %d to %d", int(d->VID), int(want));
    d->uiPendingCmdsMax = want;
}

// Works on a half-built record, since free accepts null and every pointer is cleared afterwards.
// Each pointer must therefore be null or valid on entry. The record itself stays with the caller.
void TLEFreeDriveResources(PVIRTUAL_TAPE_DRIVE d) {
    free_lzo(d);
    free(d->pSGList);
    free(d->pBuffType);
    free(d->pullFMTable);
    free(d->pBlockListTable);
    free(d->pCurBlockList);
    free(d->pSCSICmdHandler);
    d->pSGList = nullptr;
    d->pBuffType = nullptr;
    d->pullFMTable = nullptr;
    d->pBlockListTable = nullptr;
    d->pCurBlockList = nullptr;
    d->pSCSICmdHandler = nullptr;
}

// Frees only the arrays. The drives that pDrives points to and the tapes in the slots are not
// touched.
void TLEFreeLibResources(PVIRTUAL_LIBRARY l) {
    free(l->pSlots);
    free(l->pIESlots);
    free(l->pSCSICmdHandler);
    free(l->pDrives);
    l->pSlots = nullptr;
    l->pIESlots = nullptr;
    l->pSCSICmdHandler = nullptr;
    l->pDrives = nullptr;
}

// The failure paths free every buffer pointer of the record, including those not assigned yet, so
// the record must arrive with them null.
uint32_t _SetupVirtualDrive(PVIRTUAL_TAPE_DRIVE d) {
    d->pullFMTable = static_cast<uint64_t *>(tle_kmalloc(TLE_FM_TABLE_BYTES, 0));
    d->pBlockListTable = static_cast<BLOCK_LIST_TABLE *>(tle_kmalloc(TLE_BLOCKLIST_BYTES, 0));
    d->pCurBlockList = static_cast<BLOCK_LIST *>(tle_kmalloc(TLE_BLOCKLIST_BYTES, 0));
    if (!d->pullFMTable || !d->pBlockListTable || !d->pCurBlockList) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: SetupVDrive: Mem Alloc Failed");
        TLEFreeDriveResources(d);
        free(d);
        return TLE_ST_NO_MEMORY;
    }

    S_ALLOCATE_LZO_WORK_MEM_CMD lzo{};
    lzo.VID = d->VID;
    // Success with a null pointer counts as a failure too.
    if (ioctl_alloc_lzo_work_mem(&lzo) != 0 || lzo.pucLZOptr == nullptr) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: LZO Work Mem Alloc Failed");
        TLEFreeDriveResources(d);
        free(d);
        return TLE_ST_NO_MEMORY;
    }
    d->pucLZOptr = lzo.pucLZOptr;

    d->uiPendingCmdsMax = guiMaxConcurrentWrites.load();
    sem_init(&d->PendingCmds, 0, d->uiPendingCmdsMax);
    atomic_init(&d->NoPendingCmds);
    atomic_set(&d->NoPendingCmds, 0);
    d->pSGList = static_cast<scatterlist *>(tle_kmalloc(TLE_COALESCE_ENTRIES * sizeof(scatterlist), 0));
    d->pBuffType = static_cast<uint32_t *>(tle_kmalloc(TLE_COALESCE_ENTRIES * sizeof(uint32_t), 0));
    // From here the semaphore exists, so failures are collected in st and leave through one exit
    // that destroys it. The two earlier exits come before sem_init and must not do that.
    uint32_t st = 0;
    if (!d->pSGList || !d->pBuffType) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Mem Alloc Failed");
        st = TLE_ST_NO_MEMORY;
    }
    if (st == 0) {
        TLE_DRIVE_TABLE_FN fn = g_drive_table.load();
        DRIVE_SCSI_CMD_HANDLER *table = nullptr;
        st = fn ? fn(d, &table) : 101;
        // Stored only on success: a filler that refuses leaves no table allocated, so the cleanup
        // must find null here.
        if (st == 0) d->pSCSICmdHandler = table;
    }
    if (st == 0) {
        st = uint32_t(CreateCmdQForOneVDrive(d));
        if (st != 0) TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: CreateCmdQ failed %d", int(st));
    }
    if (st != 0) {
        sem_destroy(&d->PendingCmds);
        TLEFreeDriveResources(d);
        free(d);
        return st;
    }

    d->CoalesceCmdComplete = 0;
    d->uiReservationType = 0;
    memset(d->ucReservationKey, 0, sizeof d->ucReservationKey);
    d->bReservedKeyValid = 0;
    d->ulGenerationCount = 0;
    d->bPreventMedRemoval = 0;
    d->bFenceStatus = 0;
    d->bPowerOnReset = 1;
    TLEDebugMsg(__FILE__, __LINE__, "Drive %d Added successfully", int(d->VID));
    Log('I', 40054, "VDrive Initialized", "$%d$%s$%s", int(d->VID), d->sVendorID, d->sProductID);
    return 0;
}

uint32_t _SetupVirtualLib(PREP_CONTROL_BLOCK, PVIRTUAL_LIBRARY l) {
    int slots = l->iNoSlots > 0 ? l->iNoSlots : 0;
    int ie = l->iNoIESlots > 0 ? l->iNoIESlots : 0;
    // At least one element is requested, so a null answer can only mean that memory ran out. With
    // iNoIESlots at 0 or -1, ie is 0, one IE slot is allocated and the loop below initialises
    // none.
    l->pSlots = static_cast<SLOT *>(tle_kmalloc(sizeof(SLOT) * size_t(slots ? slots : 1), 0));
    l->pIESlots = static_cast<IE_SLOT *>(tle_kmalloc(size_t(kIESlotTableBytes) * size_t(ie ? ie : 1), 0));
    l->pDrives = static_cast<VIRTUAL_TAPE_DRIVE **>(tle_kmalloc(sizeof(void *) * TLE_LIB_MAX_DRIVES, 0));
    uint32_t st = 0;
    if (!l->pSlots || !l->pIESlots || !l->pDrives) {
        TLEDebugMsg(__FILE__, __LINE__, "AddVirtualLib: No memory");
        st = TLE_ST_NO_MEMORY;
    }
    if (st == 0) {
        for (int i = 0; i < slots; ++i) {
            l->pSlots[i].iSlotNumber = i;
            l->pSlots[i].VID = TLE_NO_VID;
        }
        for (int i = 0; i < ie; ++i) {
            l->pIESlots[i].iIESlotNumber = i;
            l->pIESlots[i].iIESlotStatus = 0;
            l->pIESlots[i].VID = TLE_NO_VID;
        }
        TLE_LIB_TABLE_FN fn = g_lib_table.load();
        LIB_SCSI_CMD_HANDLER *table = nullptr;
        st = fn ? fn(l, &table) : 101;
        if (st == 0) l->pSCSICmdHandler = table;
    }
    if (st == 0) {
        // Initialised only once the tables and handlers are in place. That is why a queue failure
        // destroys the mutex right here and not in the common exit, which is also reached without
        // it.
        pthread_mutex_init(&l->CmdActive, nullptr);
        l->CmdActiveOwner = pthread_t{};
        st = uint32_t(CreateCmdQForOneVLib(l));
        if (st != 0) {
            TLEDebugMsg(__FILE__, __LINE__, "AddLibrary: CreateCmdQ failed %d", int(st));
            pthread_mutex_destroy(&l->CmdActive);
        }
    }
    if (st != 0) {
        TLEFreeLibResources(l);
        free(l);
        return st;
    }
    Log('I', 40053, "VLib initialized", "$%d$%s$%s", int(l->VID), l->sVendorID, l->sProductID);
    return 0;
}

int TLETerminateDevice(VIRTUAL_ID VID, COMMAND_Q *pCmdQ, bool bDrive) {
    if (!pCmdQ) return 0;
    TERMINATE_THREAD_REQ term;
    // The request lives on this stack while the device thread answers through it, so after a
    // successful queueing the function must not return before the wait ends.
    cvsem_init(&term.TermThrdCondSem);
    cvsem_lock(&term.TermThrdCondSem);
    COMMAND c{CMD_TYPE_TERMINATE, &term};
    int rc = 0;
    // Only a full ring is retried. The 21st try has no pause after it, so the loop sleeps 20 times
    // 3 s, one minute at most.
    for (int i = 0; i < 21; ++i) {
        rc = AddCommandToQ(nullptr, pCmdQ, &c);
        if (rc != TLE_ST_RING_FULL) break;
        if (i < 20) TLE_Sleep(3000);
    }
    if (rc == TLE_ST_RING_FULL) {
        cvsem_unlock(&term.TermThrdCondSem);
        cvsem_destroy(&term.TermThrdCondSem);
        if (bDrive)
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Cmd Q of vDrive VID %d is full...returning", int(VID));
        else
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Cmd Q of vLib VID %d is full...returning", int(VID));
        return TLE_ST_RING_FULL;
    }
    // cvsem_wait is entered with the lock held and needs no unlock after it. Any other error skips
    // the wait, because no answer can be expected, but the ring is still deleted and 0 returned.
    if (rc == 0)
        cvsem_wait(&term.TermThrdCondSem);
    else
        cvsem_unlock(&term.TermThrdCondSem);
    cvsem_destroy(&term.TermThrdCondSem);
    DeleteCommandQ(pCmdQ);
    return 0;
}
