// The mirror layer's pools and the hooks it sets in the layers below it.
#include "brevan_mirror.h"

#include "bvntrace.h"
#include "mirumap_int.h"
#include "sub5_services.h"

// Creates and destroys the pool of map ranges, and hands the management layer a table through
// which it can shut a map down.
objectlist *mirumap_range_pool = nullptr;

int brevan_init_mirror() {
    // A repeated init replaces the old pool.
    if (mirumap_range_pool) qln_destroy_objectlist(mirumap_range_pool);
    mirumap_range_pool = qln_create_objectlist("mirumap_range", int(MIRUMAP_RANGE_ITEM), 0, QLN_NO_LIMIT);
    if (!mirumap_range_pool) {
        tlog_msg(0, "brevan_init_mirror, cannot create the pool mirumap_range, return -ENOMEM");
        return -12;
    }
    return 0;
}

void brevan_deinit_mirror() {
    if (mirumap_range_pool) qln_destroy_objectlist(mirumap_range_pool);
    // Null keeps a second deinit from destroying it twice.
    mirumap_range_pool = nullptr;
}

namespace {
// Static, because only its address is handed over.
const mgt_mirror_hooks kMirrorHooks = {mirumap_shutdown};
}  // namespace

void mirror_install_hooks() {
    mgt_set_mirror_hooks(&kMirrorHooks);
}
