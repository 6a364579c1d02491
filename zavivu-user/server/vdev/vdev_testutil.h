// Test helpers of the device layer: its pools, collections and (optionally) the event thread.
#pragma once

#include <gtest/gtest.h>

#include "blockdev.h"
#include "evtmgr.h"
#include "memmgr.h"
#include "vdev.h"

// The device layer up for one test; with_event_thread also starts the event thread.
class VdevLayer {
  public:
    explicit VdevLayer(bool with_event_thread) : evt_(with_event_thread) {
        qln_memmgr_init();
        EXPECT_EQ(0, brevan_rdev_startup());
        EXPECT_EQ(0, brevan_init_table());
        if (evt_) {
            EXPECT_EQ(0, qln_startup_evtmgr());
            get_callback_pid();
        }
    }
    ~VdevLayer() {
        if (evt_) qln_shutdown_evtmgr();
        for (brevan_vDevice *v = enumerate_vdev(0); v; v = enumerate_vdev(0)) free_vdev(uint32_t(v->vdev));
        isFailover = 0;
        shutdown_attachments();
        brevan_rdev_cleanup();
    }

  private:
    bool evt_;
};

// A device of the given type with clients {id, rights}.
inline brevan_vDevice *make_vdev(uint32_t id, int type,
                                 std::initializer_list<std::pair<int, int>> clients = {}) {
    brevan_vDevice *v = new_vdev(id);
    EXPECT_NE(nullptr, v);
    if (!v) return nullptr;
    v->devType = type;
    v->dev.dev.blksize = 512;
    v->entry_dev = &v->dev.dev;
    for (auto &c : clients) EXPECT_NE(nullptr, brevan_new_client(v, c.first, c.second));
    return v;
}
