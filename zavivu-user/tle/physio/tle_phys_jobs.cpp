#include "tle_phys_jobs.h"

#include <cstring>

#include "tle_blockio.h"
#include "tle_phys.h"
#include "tle_repository.h"

uint32_t InitJobQ(int hAttach, REP_CONTROL_BLOCK *pRep) {
    if (uint32_t st = tle_phys_placeholder("InitJobQ")) return st;
    pRep->JobList.pJobList = nullptr;
    pRep->JobList.uiJobDaemonStatus = 0;
    uint8_t block[512] = {};
    uint32_t got = 0;
    if (uint32_t st = V_ReadBlock(hAttach, TLEJobBitmapBlock(pRep) * 512, 0, block, sizeof block, &got))
        return st;
    pthread_mutex_lock(&pRep->JobList.Access);
    memcpy(pRep->JobQBitMap, block, sizeof block);
    pthread_mutex_unlock(&pRep->JobList.Access);
    return 0;
}

uint32_t CleanupJobQ(REP_CONTROL_BLOCK *) {
    return tle_phys_placeholder("CleanupJobQ");
}
