// The child of tle_jobs_kill: a repository on its own system root, two queued exports, the second put
// on hold and the first cancelled; it then says so on standard output and waits to be killed. Not a
// test of its own: tle_jobs_kill runs it and kills it with SIGKILL.
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include "tle_phys_cmds.h"
#include "tle_phys_jobs.h"
#include "tle_repo_fixture.h"
#include "tle_repository.h"

using namespace tlerepo;

namespace {

class tle_jobs_kill_child : public RepoDisk {
  protected:
    PJOB add(uint32_t tape) {
        auto *j = static_cast<PJOB>(tle_kmalloc(sizeof(JOB), 0));
        j->ulJobID = GetNewJobID(rep);
        j->ulJobStatus = TLE_JOB_READY;
        j->ulJobType = TLE_JOBT_LIB_EXPORT_MOVE;
        j->TapeVID = tape;
        j->PLibVID = 40;
        EXPECT_EQ(0u, Rep_AddUpdateJob(rep, j, true));
        TLEQueueJob(rep, j);
        return j;
    }
};

TEST_F(tle_jobs_kill_child, CancelThenWaitToBeKilled) {
    ASSERT_EQ(0u, InitJobQ(h, rep));
    rep->ulCurJobID = 0;
    PJOB cancelled = add(801);
    PJOB held = add(802);
    ASSERT_EQ(0u, ChangeJob(kRepVID, int(held->ulJobID), int(TLE_JOB_ON_HOLD)));
    printf("root %s\nbacking %s\n", root_.path().c_str(), backing().c_str());
    ASSERT_EQ(0u, CancelJob(kRepVID, int(cancelled->ulJobID)));
    printf("cancelled\n");
    fflush(stdout);
    for (;;) pause();
}

}  // namespace
