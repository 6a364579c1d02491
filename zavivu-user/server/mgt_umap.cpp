// Management codes of the change maps and of replication settings.
#include <cstring>
#include <openssl/crypto.h>

#include "brevan_mgt_records.h"
#include "bvntrace.h"
#include "mgt_ioctl.h"
#include "vdev_teardown.h"
#include "vdev_umap.h"

namespace {

// Copies the record out of the raw buffer, so the buffer's alignment does not matter. T must be
// trivially copyable and the buffer must hold at least sizeof(T) bytes. Changes to the copy do not
// reach the caller; a handler that returns data writes to the buffer itself.
template <class T>
T rec_of(const void *b) {
    T r;
    memcpy(&r, b, sizeof r);
    return r;
}

// Copies at most max characters and always terminates.
void copy_bounded(char *dst, size_t dst_size, const char *src, size_t max) {
    // The source may fill its field without a terminator, so the scan is bounded. One byte of dst
    // is kept for the terminator, which means dst_size must not be 0.
    size_t n = strnlen(src, std::min(max, dst_size - 1));
    memcpy(dst, src, n);
    dst[n] = 0;
}

}  // namespace

// Gate for the handlers that use the change maps: after it returns 0, v->rep_umap is not null. Any
// other result, including an error from brevan_get_umaps, is passed on unchanged by the callers.
int check_vdev_complete(brevan_vDevice *v) {
    if (v->devType != VDEV_TYPE_VDISK) {
        tlog_msg(0, "check_vdev_complete, device %d, type %d is not a virtual device, return -EINVAL", v->vdev, v->devType);
        return -22;
    }
    if (!v->rep_umap) {
        tlog_msg(0, "check_vdev_complete, vdev %d, has no umap area, return -EINVAL", v->vdev);
        return -22;
    }
    return brevan_get_umaps(v);
}

// Gives a device its change-map area and the control segment that backs it. The first three
// refusals leave the device untouched; once the area is allocated, every failure goes through
// brevan_cleanup_umap, so the command can be tried again with corrected values.
int ioctl_add_umap_cmd(void *buffer, int) {
    auto r = rec_of<ioctl_umap_info>(buffer);
    tlog_msg(1, "ioctl_callback, add umap to vdev %d ...", r.vdev_id);
    brevan_vDevice *v = get_vdev(uint32_t(r.vdev_id));
    int rc = 0;
    if (!v) {
        tlog_msg(0, "brevan_process_umap_info, invalid vdev_id (%d), return -EINVAL", r.vdev_id);
        rc = -22;
    } else if (v->dev.childCount == 0) {
        tlog_msg(0, "brevan_process_umap_info, vdev_id(%d) has no virtual segments, return -EINVAL", r.vdev_id);
        rc = -22;
    } else if (v->rep_umap) {
        tlog_msg(0, "brevan_process_umap_info, umap has already been set, return -EINVAL");
        // The condition itself allocates the area and stores it in the device, so from the next
        // branch on there is something to undo.
        rc = -22;
    } else if (!(v->rep_umap = brevan_alloc_umap_area())) {
        tlog_msg(0, "brevan_process_umap_info, cannot allocate umap_area, return -ENOMEM");
        rc = -12;
    } else {
        ioctl_rdev seg = r.rdevUmap;
        // The block numbers are narrowed to 32 bits below, so an end beyond that range is refused
        // first; the start is no larger than the end. A refused range yields null and ends as -12,
        // like a failed allocation.
        brevan_rDevice *s = seg.endblk < seg.startblk || seg.endblk > UINT32_MAX
                                ? nullptr
                                : brevan_new_srdp(seg.pdev_guid, uint32_t(seg.startblk), uint32_t(seg.endblk), 512, 1);
        if (!s) {
            tlog_msg(0, "brevan_add_umap, failed to add rdev, return  -ENOMEM");
            rc = -12;
        } else if (seg.endblk != seg.startblk + UMAP_CONTROL_BLOCKS - 1) {
            tlog_msg(0, "brevan_add_umap, invalid size (startblk %Ld), return -EINVAL", (long long)seg.startblk);
            tlog_msg(0, "brevan_add_umap, invalid size (endblk %Ld)", (long long)seg.endblk);
            // The device does not point to the segment yet, so it is released here and not left to
            // the clean-up below.
            brevan_remove_srdp(s);
            rc = -22;
        } else {
            // Both fields name the same segment and have to be changed together.
            v->control_dev = s;
            v->dev.control_dev = s;
            rc = brevan_setup_umap_area(v, s);
            if (rc) tlog_msg(0, "brevan_process_umap_info, cannot allocate for umap, return -ENOMEM");
        }
        if (rc) brevan_cleanup_umap(v, 0);
    }
    if (rc)
        tlog_msg(0, "ioctl_callback, failed to add umap to vdev, rc: %d", rc);
    else
        tlog_msg(1, "ioctl_callback, umap was added to vdev %d", r.vdev_id);
    return rc;
}

// The buffer serves both ways: it brings in the device id as a 32-bit integer, and on success the
// dirty flag overwrites it. On an error the id is left in place.
int ioctl_get_dirty_bit_cmd(void *buffer, int) {
    int id = rec_of<int32_t>(buffer);
    brevan_vDevice *v = get_vdev(uint32_t(id));
    if (!v) {
        tlog_msg(0, "brevan_get_vdev_dirtybit, vdev (%d) doesn't exist, return -ENODEV", id);
        return -19;
    }
    if (int rc = check_vdev_complete(v)) return rc;
    rep_umap *m = v->rep_umap->primary_umap_hires;
    if (!m) {
        tlog_msg(0, "brevan_get_vdev_dirtybit, replication umap for vdev (%d) is null, return -ENODEV", id);
        return -19;
    }
    int32_t d = int32_t(m->hdr.vdev_dirty);
    tlog_msg(1, "brevan_get_vdev_dirtybit, dirty bit is %d", d);
    memcpy(buffer, &d, 4);
    return 0;
}

// A second call simply replaces the replica id and host name of the first.
int ioctl_add_replica_cmd(void *buffer, int) {
    auto r = rec_of<ioctl_add_replica>(buffer);
    brevan_vDevice *v = get_vdev(uint32_t(r.vdev_id));
    if (!v) {
        tlog_msg(0, "brevan_add_replica, unable to get vdev with id (%d), return -ENODEV", r.vdev_id);
        return -19;
    }
    if (int rc = check_vdev_complete(v)) return rc;
    v->replicaDev.vdev = r.vdev_id;
    v->replicaDev.replicaID = r.replica_id;
    copy_bounded(v->replicaDev.szHostname, sizeof v->replicaDev.szHostname, r.szHostName, MGT_HOSTNAME_LEN);
    return 0;
}

// The host name must match the stored one exactly, so a request meant for another replica cannot
// clear this one's settings.
int ioctl_remove_replica_cmd(void *buffer, int) {
    auto r = rec_of<ioctl_remove_replica>(buffer);
    brevan_vDevice *v = get_vdev(uint32_t(r.vdev_id));
    if (!v) {
        tlog_msg(0, "brevan_remove_replica, unable to get vdev with id (%d), return -ENODEV", r.vdev_id);
        return -19;
    }
    if (int rc = check_vdev_complete(v)) return rc;
    char host[MGT_HOSTNAME_LEN + 1];
    copy_bounded(host, sizeof host, r.szHostName, MGT_HOSTNAME_LEN);
    if (strcmp(host, v->replicaDev.szHostname) != 0) {
        tlog_msg(0, "brevan_remove_replica, hostname (ioctl %s %s) is different, return -ENODEV", host,
                 v->replicaDev.szHostname);
        return -19;
    }
    v->replicaDev.replicaID = -1;
    // OPENSSL_cleanse is used because a compiler may drop a plain memset whose result is not read
    // again.
    OPENSSL_cleanse(v->replicaDev.secret, sizeof v->replicaDev.secret);
    v->compressDeltas = v->encryptDeltas = 0;
    v->watermark = v->watermark_last_notify = v->watermark_last_error = 0;
    v->need_rescan = 0;
    return 0;
}

// Works without a change map, since check_vdev_complete is not called. The cipher is checked
// before anything is stored, so a refused request changes neither setting.
int ioctl_compress_deltas_cmd(void *buffer, int) {
    auto r = rec_of<ioctl_compress_deltas>(buffer);
    brevan_vDevice *v = get_vdev(uint32_t(r.vdev_id));
    if (!v) {
        tlog_msg(0, "brevan_compress_deltas, virtual device %d doesn't exist, return -ENODEV", r.vdev_id);
        return -19;
    }
    if (r.cipher != 0 && r.cipher != 1) {
        tlog_msg(0, "brevan_compress_deltas(%d), invalid cipher type %u, return -EINVAL", r.vdev_id, uint32_t(r.cipher));
        return -22;
    }
    v->encryptDeltas = r.cipher;
    tlog_msg(1, r.cipher ? "brevan_compress_deltas(%d), export56 encryption is on" : "brevan_compress_deltas(%d), encryption is off",
             r.vdev_id);
    // Only the value 1 turns compression on; any other, such as 2, turns it off and is traced.
    v->compressDeltas = r.state == 1 ? 1 : 0;
    if (v->compressDeltas)
        tlog_msg(1, "brevan_compress_deltas, compress deltas is on");
    else
        tlog_msg(1, "brevan_compress_deltas, compress deltas is off (%d)", r.state);
    return 0;
}

int ioctl_set_watermark_cmd(void *buffer, int) {
    auto r = rec_of<ioctl_set_watermark>(buffer);
    brevan_vDevice *v = get_vdev(uint32_t(r.vdev_id));
    if (!v) {
        tlog_msg(0, "brevan_set_watermark, virtual device %d doesn't exist, return -ENODEV", r.vdev_id);
        return -19;
    }
    if (int rc = check_vdev_complete(v)) return rc;
    v->watermark = r.watermark_level;
    // Minutes become milliseconds in 32 bits. 71581 minutes give 4294860000, which still fits;
    // larger counts, and negative ones, which turn into huge unsigned values, are stored with all
    // bits set. From 35792 minutes up the int field holds a negative number, so its bits have to
    // be read as unsigned.
    uint32_t minutes = uint32_t(r.retry_delay);
    v->retry_delay = minutes < 71582 ? int(minutes * 60000) : int(0xFFFFFFFFu);
    // Checks at once, so a map already over the new limit need not wait for another check.
    // vdev_watermark_check belongs to the event thread, and so does this handler.
    vdev_watermark_check(v);
    return 0;
}

int ioctl_query_umap_info_cmd(void *buffer, int) { return brevan_query_umap_info(buffer); }
int ioctl_new_primary_umap_cmd(void *buffer, int) { return ioctl_new_primary_umap(buffer); }
int ioctl_set_umap_data_cmd(void *buffer, int len) { return ioctl_set_umap_data(buffer, len); }

// Codes that need the mirror and replication engines.
#define NOT_YET(fn, code) \
    int fn(void *, int) { return ioctl_not_supported(code); }
// Each line defines a handler that touches neither the buffer nor a device and returns what
// ioctl_not_supported gives for its code.
NOT_YET(ioctl_add_mirror_cmd, 6)
NOT_YET(ioctl_remove_mirror_cmd, 7)
NOT_YET(ioctl_swap_mirror_cmd, 8)
NOT_YET(ioctl_resync_mirror_cmd, 12)
NOT_YET(ioctl_stop_mirror_cmd, 13)
NOT_YET(ioctl_resource_to_replica_cmd, 20)
NOT_YET(ioctl_replica_to_resource_cmd, 21)
NOT_YET(ioctl_start_replication_cmd, 26)
NOT_YET(ioctl_stop_replication_cmd, 27)
NOT_YET(ioctl_expand_resource_cmd, 28)
NOT_YET(ioctl_add_mirror_umap_cmd, 29)
NOT_YET(ioctl_sync_replication_cmd, 34)
NOT_YET(ioctl_rescan_replica_cmd, 38)
NOT_YET(ioctl_sync_rep_umap_cmd, 39)
NOT_YET(ioctl_get_umap_bitcount_cmd, 40)
NOT_YET(ioctl_mirumap_parameters_cmd, 65)
#undef NOT_YET
