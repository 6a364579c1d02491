// What shutdown and the device pages use of the change maps (their module replaces umap_save_stub.cpp).
#pragma once
struct brevan_vDevice;
// Saves every device's change maps.
void brevan_save_umap();
// The primary high-resolution map's cache_enabled, 0 without a map.
int brevan_get_writecache_bit(brevan_vDevice *svdp);
