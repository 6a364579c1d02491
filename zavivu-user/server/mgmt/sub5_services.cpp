// Stand-ins of the mirror, replication and SAN transport calls: no copy or mirror is ever started
// here, so none is there to stop; and the hooks through which teardown stops a mirror's map and hangs
// up a replica's connection.
#include "sub5_services.h"

brevan_repcopy *brevan_replication_stop(brevan_repcopy *copy) {
    if (copy && copy->message == 0) {
        copy->message = 1092;
        copy->status = 1;
        copy->remote_error = 0;
    }
    return copy;
}

// No mirror is ever started; callers ignore the result.
int brevan_mirror_shutdown(brevan_mirror *) {
    return 0;
}

namespace {
void no_umap_shutdown(mir_umap *) {}
const mgt_mirror_hooks kNoMirrors = {no_umap_shutdown};
std::atomic<const mgt_mirror_hooks *> mirror_hooks{&kNoMirrors};
}  // namespace

void mgt_set_mirror_hooks(const mgt_mirror_hooks *hooks) {
    mirror_hooks = hooks ? hooks : &kNoMirrors;
}

const mgt_mirror_hooks &mgt_mirror() {
    return *mirror_hooks.load();
}

namespace {
void no_hangup(brevan_vDevice *) {}
const mgt_repserver_hooks kNoRepServer = {no_hangup};
std::atomic<const mgt_repserver_hooks *> repserver_hooks{&kNoRepServer};
}  // namespace

void mgt_set_repserver_hooks(const mgt_repserver_hooks *hooks) {
    repserver_hooks = hooks ? hooks : &kNoRepServer;
}

const mgt_repserver_hooks &mgt_repserver() {
    return *repserver_hooks.load();
}

int brevan_mirror_startup(brevan_mirror *, int) { return -38; }

constexpr int kNotBuilt = -38;
int brevan_mirror_stop(brevan_mirror *) { return kNotBuilt; }
int brevan_mirror_swap(brevan_mirror *) { return kNotBuilt; }
int brevan_mirror_sync(brevan_mirror *, int) { return kNotBuilt; }
void brevan_start_replication(int, int, void (*post)(int, void *), void *param) {
    if (post) post(kNotBuilt, param);
}
int brevan_get_bitcount(int, int, int, int *) { return kNotBuilt; }
