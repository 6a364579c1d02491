// Stand-ins of the replication calls: no connection or copy is ever started here, so none is there to
// stop.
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

constexpr int kNotBuilt = -38;
void brevan_start_replication(int, int, void (*post)(int, void *), void *param) {
    if (post) post(kNotBuilt, param);
}
int brevan_get_bitcount(int, int, int, int *) { return kNotBuilt; }
