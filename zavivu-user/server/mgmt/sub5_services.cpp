// Stand-ins of the replication calls: no connection or copy is ever started here, so none is there to
// stop; and the hook through which teardown hangs up a replica's connection.
#include "sub5_services.h"

brevan_repcopy *brevan_replication_stop(brevan_repcopy *copy) {
    if (copy && copy->message == 0) {
        copy->message = 1092;
        copy->status = 1;
        copy->remote_error = 0;
    }
    return copy;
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
