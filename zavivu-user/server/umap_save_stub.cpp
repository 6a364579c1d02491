// Stand-in: no change map is ever set up yet, so there is nothing to save and no write-cache bit.
#include "umap_save.h"

void brevan_save_umap() {}
int brevan_get_writecache_bit(brevan_vDevice *) { return 0; }
