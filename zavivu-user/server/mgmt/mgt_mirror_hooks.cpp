// The mirror layer's hooks, with defaults for a server without mirrors.
#include "mgt_mirror_hooks.h"

#include <atomic>

namespace {
void no_umap_shutdown(mir_umap *) {}
int no_mirror_shutdown(brevan_mirror *) {
    return -1;  // nothing was recorded
}
const mgt_mirror_hooks kNoMirrors = {no_umap_shutdown, no_mirror_shutdown};
std::atomic<const mgt_mirror_hooks *> mirror_hooks{&kNoMirrors};
}  // namespace

void mgt_set_mirror_hooks(const mgt_mirror_hooks *hooks) {
    mirror_hooks = hooks ? hooks : &kNoMirrors;
}

const mgt_mirror_hooks &mgt_mirror() {
    return *mirror_hooks.load();
}
