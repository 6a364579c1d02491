// Empty bodies of the change-map calls and codes until the change-map module replaces this file.
#include "mgt_ioctl.h"
#include "vdev_umap.h"

// The 0 from the save and load calls reads as success, so a caller carries on as if the maps had
// been handled.
int brevan_save_vdev_umap(brevan_vDevice *) { return 0; }
void brevan_cleanup_umap(brevan_vDevice *) {}
int brevan_get_umaps(brevan_vDevice *) { return 0; }

// The generated handler ignores its record and length and uses the number only for its answer: the
// first line below becomes ioctl_add_mirror_cmd, which returns ioctl_not_supported(6).
#define NOT_YET(fn, code) \
    int fn(void *, int) { return ioctl_not_supported(code); }
// These handlers have external linkage, so a line must go when a real handler of that name is
// linked in.
NOT_YET(ioctl_add_mirror_cmd, 6)
NOT_YET(ioctl_remove_mirror_cmd, 7)
NOT_YET(ioctl_swap_mirror_cmd, 8)
NOT_YET(ioctl_resync_mirror_cmd, 12)
NOT_YET(ioctl_stop_mirror_cmd, 13)
NOT_YET(ioctl_add_umap_cmd, 19)
NOT_YET(ioctl_resource_to_replica_cmd, 20)
NOT_YET(ioctl_replica_to_resource_cmd, 21)
NOT_YET(ioctl_add_replica_cmd, 22)
NOT_YET(ioctl_remove_replica_cmd, 23)
NOT_YET(ioctl_compress_deltas_cmd, 24)
NOT_YET(ioctl_set_watermark_cmd, 25)
NOT_YET(ioctl_start_replication_cmd, 26)
NOT_YET(ioctl_stop_replication_cmd, 27)
NOT_YET(ioctl_expand_resource_cmd, 28)
NOT_YET(ioctl_add_mirror_umap_cmd, 29)
NOT_YET(ioctl_get_dirty_bit_cmd, 33)
NOT_YET(ioctl_sync_replication_cmd, 34)
NOT_YET(ioctl_rescan_replica_cmd, 38)
NOT_YET(ioctl_sync_rep_umap_cmd, 39)
NOT_YET(ioctl_get_umap_bitcount_cmd, 40)
NOT_YET(ioctl_query_umap_info_cmd, 60)
NOT_YET(ioctl_new_primary_umap_cmd, 61)
NOT_YET(ioctl_mirumap_parameters_cmd, 65)
NOT_YET(ioctl_set_umap_data_cmd, 72)
#undef NOT_YET
