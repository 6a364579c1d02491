// Sector-range locks of a virtual device. A lock names a range of sectors; locks whose ranges share a
// sector (or that start at the same sector, whatever their lengths) exclude each other. Waiters are
// granted strictly first in, first out: a waiter that still conflicts holds back every later one.
//
// Threads: the manager's state lives on the event thread. lock_vdev, unlock_vdev and cancel_vdev_lock
// may be called from any thread (off the event thread they post themselves there); got_lock always
// runs on the event thread. get_vdev_access_lock blocks and must not be called on the event thread.
// Ownership: lock records belong to their callers and must stay valid until released or cancelled.
#pragma once

#include <cstdint>

#include "evtmgr.h"
#include "zv_thread.h"

struct brevan_vDevice;

struct vdevlock {
    saniiio_user_post post;  // first: a lock is posted to the event thread as itself
    uint32_t start;          // sectors
    uint32_t length;
    void (*got_lock)(vdevlock *lock);  // called on the event thread when a waiting lock is granted
    vdevlock *next;  // list link; holds the manager while the lock is on its way to the event thread
};

struct vdevlockmgr {
    vdevlock *wait_head, *wait_tail;  // waiting locks, in arrival order
    vdevlock *in_progress;            // granted locks
    int num_locks;
    int num_waiting;
};

// A lock over a whole device, taken by a thread that waits for it.
struct ict_lock {
    vdevlock lock;
    brevan_vDevice *vdev;
    CONT_VAR_SEM sem;
};

// On the event thread: 1 granted at once (got_lock is not called), 0 waiting. From another thread: 0;
// the lock is requested on the event thread, and got_lock runs there however it is granted.
int lock_vdev(vdevlockmgr *mgr, vdevlock *lock);
// Releases a granted lock (a lock not granted changes nothing) and grants waiters in order. Off the
// event thread it waits until done. 0.
int unlock_vdev(vdevlockmgr *mgr, vdevlock *lock);
// 1 when a waiting lock was withdrawn; 0 when it is not waiting (a granted lock stays granted).
int cancel_vdev_lock(vdevlockmgr *mgr, vdevlock *lock);
// Takes a lock over sectors 0 to nblk - 1 of ict->vdev through its lock manager and blocks until it is
// granted. Released with unlock_vdev(ict->vdev->access_lock, &ict->lock). 0; -6 without a device;
// -22 on the event thread (it would wait for itself).
int get_vdev_access_lock(ict_lock *ict);
