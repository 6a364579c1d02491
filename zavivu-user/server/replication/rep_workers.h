// The delta workers: a few threads that digest, compress and expand replication blocks, so the blocks
// of a window are worked on side by side and the event thread never waits on MD5 or LZO.
//
// Threads: rep_workers_post may be called from any thread. The workers start on the first post and
// end when the process does; a job never runs on the caller's thread unless no worker could start.
#pragma once

#include "evtmgr.h"

// Threads in the pool: the default window's blocks in flight, one each.
inline constexpr int REP_WORKERS = 4;

// Runs p->post(p) on a worker, jobs in the order given; p is the caller's record and must stay alive
// until it runs (a job that continues on the event thread reposts its record there). When no worker can
// be started the job runs at once on the calling thread.
void rep_workers_post(saniiio_user_post *p);

// Workers started so far (0 before the first post).
int rep_workers_running();
