// The mirror layer's module calls: its pools, and the hooks it sets in the layers below.
//
// Threads: start-up and shutdown of the server (one thread, nothing running on the pools).
#pragma once

#include "memmgr.h"

// The pool "mirumap_range" of the maps' ranges, or null before brevan_init_mirror.
extern objectlist *mirumap_range_pool;

// Creates the mirror pools, each destroyed first when it exists. 0, or -12 (nothing left created).
int brevan_init_mirror();
// Destroys them.
void brevan_deinit_mirror();

// Sets the hooks through which device teardown stops mirror maps. Once at start-up, before any device
// runs (tapecore's start-up, tests that run mirror maps).
void mirror_install_hooks();
