// The hooks through which teardown reaches the replication server and client.
#include "sub5_services.h"

namespace {
void no_hangup(brevan_vDevice *) {}
const mgt_repserver_hooks kNoRepServer = {no_hangup};
// Never null, since the setter swaps null for the defaults, so the getter dereferences it
// unchecked.
std::atomic<const mgt_repserver_hooks *> repserver_hooks{&kNoRepServer};
}  // namespace

void mgt_set_repserver_hooks(const mgt_repserver_hooks *hooks) {
    // Only the address is stored, so the caller's table must outlive its use here.
    repserver_hooks = hooks ? hooks : &kNoRepServer;
}

const mgt_repserver_hooks &mgt_repserver() {
    return *repserver_hooks.load();
}

namespace {
// Stops nothing and hands the run state back unchanged.
rep_copy *no_run(rep_copy *copy) { return copy; }
const mgt_repclient_hooks kNoRepClient = {no_run};
std::atomic<const mgt_repclient_hooks *> repclient_hooks{&kNoRepClient};
}  // namespace

void mgt_set_repclient_hooks(const mgt_repclient_hooks *hooks) {
    repclient_hooks = hooks ? hooks : &kNoRepClient;
}

const mgt_repclient_hooks &mgt_repclient() {
    // A reference taken before a later set still names the earlier table.
    return *repclient_hooks.load();
}
