// The calls device teardown makes into the mirror layer (mirror/), which sits above this one: the
// mirror layer sets them once at start-up (mirror_install_hooks, from tapecore's start-up and from tests
// that run mirrors). Unset, no mirror is ever started, so there is none to stop.
//
// Threads: set before any device runs; the calls are made from management and shutdown threads.
#pragma once

struct brevan_mirror;
struct mir_umap;

struct mgt_mirror_hooks {
    void (*umap_shutdown)(mir_umap *umap);          // stops a mirror's map and gives its pages back
    int (*mirror_shutdown)(brevan_mirror *mirror);  // orderly stop: 0 when recorded on disk, else -1
};
// Null puts the defaults back.
void mgt_set_mirror_hooks(const mgt_mirror_hooks *hooks);
// The hooks in force.
const mgt_mirror_hooks &mgt_mirror();
