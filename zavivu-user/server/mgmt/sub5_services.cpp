// Stand-ins of the mirror, replication and SAN transport calls: no connection, copy or mirror map is
// ever started here, so none is there to stop.
#include "sub5_services.h"

void brevan_hangup_repconn(brevan_vDevice *svdp) {
    if (svdp) svdp->repconn = nullptr;
}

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

void mirumap_shutdown(mirumap *) {}

int brevan_mirror_startup(brevan_mirror *, int) { return -38; }

constexpr int kNotBuilt = -38;
int brevan_mirror_stop(brevan_mirror *) { return kNotBuilt; }
int brevan_mirror_swap(brevan_mirror *) { return kNotBuilt; }
int brevan_mirror_sync(brevan_mirror *, int) { return kNotBuilt; }
int brevan_mirumap_parameters(ioctl_mirumap_parameters *) { return kNotBuilt; }
int mirumap_expand(mirumap *, uint32_t) { return kNotBuilt; }
void brevan_start_replication(int, int, void (*post)(int, void *), void *param) {
    if (post) post(kNotBuilt, param);
}
int brevan_get_replica_status(int, int) { return kNotBuilt; }
int brevan_get_bitcount(int, int, int, int *) { return kNotBuilt; }
