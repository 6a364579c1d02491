// The mirror layer's pools and the hooks it sets in the layers below it.
#include "brevan_mirror.h"

#include "bvntrace.h"
#include "mgt_mirror_hooks.h"
#include "mirror_int.h"
#include "mirumap_int.h"

objectlist *mirumap_range_pool = nullptr;
objectlist *mirror_iop_pool = nullptr;

namespace {

objectlist *make_pool(const char *name, size_t size) {
    objectlist *p = qln_create_objectlist(name, int(size), 0, QLN_NO_LIMIT);
    if (!p) tlog_msg(0, "brevan_init_mirror, cannot create the pool %s, return -ENOMEM", name);
    return p;
}

}  // namespace

int brevan_init_mirror() {
    brevan_deinit_mirror();
    mirror_iop_pool = make_pool("mirror_iop", sizeof(mirror_io_params));
    mirumap_range_pool = make_pool("mirumap_range", MIRUMAP_RANGE_ITEM);
    if (!mirror_iop_pool || !mirumap_range_pool) {
        brevan_deinit_mirror();
        return -12;
    }
    return 0;
}

void brevan_deinit_mirror() {
    if (mirror_iop_pool) qln_destroy_objectlist(mirror_iop_pool);
    if (mirumap_range_pool) qln_destroy_objectlist(mirumap_range_pool);
    mirror_iop_pool = mirumap_range_pool = nullptr;
}

namespace {
const mgt_mirror_hooks kMirrorHooks = {mirumap_shutdown, brevan_mirror_shutdown};
}  // namespace

void mirror_install_hooks() {
    mgt_set_mirror_hooks(&kMirrorHooks);
}
