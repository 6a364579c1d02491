// Management codes of the change maps and of replication settings.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <openssl/crypto.h>

#include "brevan_mgt_records.h"
#include "bvntrace.h"
#include "qlnlog.h"
#include "blockdev.h"
#include "vdev_exec.h"
#include "zv_thread.h"
#include "zv_util.h"
#include "mgt_ioctl.h"
#include "mgt_vdev.h"
#include "mirror.h"
#include "mirumap.h"
#include "rep_status.h"
#include "vdev_teardown.h"
#include "vdev_umap.h"

namespace {

// Copies the record out of the raw request buffer instead of casting the pointer, so the buffer
// needs no particular alignment and later writes to it can't change the handler's copy. T must be
// trivially copyable, and the buffer must hold at least sizeof(T) bytes, because no length is
// passed in.
template <class T>
T rec_of(const void *b) {
    T r;
    memcpy(&r, b, sizeof r);
    return r;
}

// Copies at most max characters and always terminates.
void copy_bounded(char *dst, size_t dst_size, const char *src, size_t max) {
    // One byte of dst is kept for the terminator, so dst_size must be at least 1. With a 65-byte
    // dst and max 64, up to 64 characters are copied and dst[64] can still take the zero. Since
    // strnlen stops at the limit, src may be a fixed-size field with no terminator, as long as max
    // doesn't exceed that field.
    size_t n = strnlen(src, std::min(max, dst_size - 1));
    memcpy(dst, src, n);
    dst[n] = 0;
}

}  // namespace

// Gate for the handlers that work on the change maps or on replication: the device must be a
// virtual disk, must already have an umap area (code 19 attaches it), and brevan_get_umaps must
// succeed. Zero means go on; callers hand any other value back as their own result. After a zero,
// v->rep_umap was non-null when it was tested, which the dirty bit handler relies on.
int check_vdev_complete(brevan_vDevice *v) {
    if (v->devType != VDEV_TYPE_VDISK) {
        tlog_msg(0, "check_vdev_complete, device %d, type %d is not a virtual device, return -EINVAL",
                 v->vdev, v->devType);
        return -22;
    }
    if (!v->rep_umap) {
        tlog_msg(0, "check_vdev_complete, vdev %d, has no umap area, return -EINVAL", v->vdev);
        return -22;
    }
    return brevan_get_umaps(v);
}

namespace {

// The control segment of a umap record: exactly 4096 blocks of 512 bytes; null (logged) otherwise.
int make_control_segment(const ioctl_rdev &seg, brevan_rDevice **out) {
    // The segment is created with 512-byte blocks whatever the block size of the device it will
    // serve.
    brevan_rDevice *s = new_srdp_of_entry(seg, 512, 1);
    if (!s) {
        tlog_msg(0, "brevan_add_umap, failed to add rdev, return  -ENOMEM");
        return -12;
    }
    // endblk is inclusive, hence the -1: a segment starting at block 100 must end at 4195 to hold
    // 4096 blocks. Both larger and smaller ranges are refused.
    if (seg.endblk != seg.startblk + UMAP_CONTROL_BLOCKS - 1) {
        tlog_msg(0, "brevan_add_umap, invalid size (startblk %Ld), return -EINVAL", (long long)seg.startblk);
        tlog_msg(0, "brevan_add_umap, invalid size (endblk %Ld)", (long long)seg.endblk);
        // The segment already exists at this point, so it is removed here. *out stays untouched on
        // every failure, and callers whose pointer began as null therefore have nothing to
        // release. On success the segment passes to the caller.
        brevan_remove_srdp(s);
        return -22;
    }
    *out = s;
    return 0;
}

// Builds the area and its control segment off to the side and attaches them to the device only
// when everything has succeeded. Until then nothing in v refers to them, so a failure can be
// undone locally without involving the event thread.
int add_device_umap(brevan_vDevice *v, const ioctl_rdev &seg) {
    // One area per device: a second code 19 is rejected rather than replacing maps that the write
    // path may be using.
    if (v->rep_umap) {
        tlog_msg(0, "brevan_process_umap_info, umap has already been set, return -EINVAL");
        return -22;
    }
    brevan_umap_area *a = brevan_alloc_umap_area();
    if (!a) {
        tlog_msg(0, "brevan_process_umap_info, cannot allocate umap_area, return -ENOMEM");
        return -12;
    }
    brevan_rDevice *s = nullptr;
    int rc = make_control_segment(seg, &s);
    if (!rc) {
        rc = brevan_setup_umap_area(v, a, s);
        if (rc) tlog_msg(0, "brevan_process_umap_info, cannot allocate for umap, return -ENOMEM");
    }
    if (rc) {
        // s is null when make_control_segment failed, because it has then dropped the segment
        // itself; it is set only when the later setup step failed. The maps go before the area
        // because their pointers are stored in it.
        if (s) brevan_remove_srdp(s);
        for (rep_umap *m : {a->primary_umap_lores, a->primary_umap_hires, a->secondary_umap_hires})
            brevan_free_umap(m);
        brevan_free_umap_area(a);
        return rc;
    }
    // The write path reads the area and the block layer the control segment: both are hooked there,
    // complete.
    run_in_event_context([&] {
        // All three pointers change in one step in the event context. The lambda captures locals
        // by reference, so it has to finish before this function returns.
        v->control_dev = s;
        v->dev.control_dev = s;
        v->rep_umap = a;
    });
    return 0;
}

// Attaches a control segment to an existing mirror, then either starts the mirror or reads its
// state, and only at the end routes writes through it. It needs code 6 (the mirror) and code 19
// (the device's own maps) to have been done first.
int add_mirror_umap(brevan_vDevice *v, const ioctl_rdev &seg) {
    brevan_mirror *m = v->mirrorDev;
    brevan_umap_area *a = v->rep_umap;
    if (!m) {
        tlog_msg(
            0, "brevan_process_umap_info, add mirror umap but no mirror device has been set, return -EINVAL");
        return -22;
    }
    if (m->control_dev) {
        tlog_msg(0, "brevan_process_umap_info, mirror umap already exists, return -EINVAL");
        return -22;
    }
    // The mirror relies on the primary's maps, so both the low and the high resolution one must
    // exist before its own control segment is accepted.
    if (!a || !a->primary_umap_lores || !a->primary_umap_hires) {
        tlog_msg(0, "brevan_process_umap_info, add mirror umap but primary umap is invalid, return -EINVAL");
        return -22;
    }
    brevan_rDevice *s = nullptr;
    if (int rc = make_control_segment(seg, &s)) return rc;
    // From here the segment belongs to the mirror rather than to this function. That is why a
    // later failure goes through brevan_cleanup_umap, while a failure in make_control_segment can
    // simply return.
    m->control_dev = m->mdev.control_dev = s;
    int rc;
    // If the device's area is already initialized, its maps don't have to be read again and the
    // mirror is started directly. Otherwise brevan_get_umaps is run, which takes in the mirror's
    // header state too, now that control_dev is set.
    if (a->initialized) {
        rc = brevan_mirror_startup(m, 1);
        if (rc) tlog_msg(0, "brevan_process_umap_info(%d), brevan_mirror_startup returns %d", v->vdev, rc);
    } else {
        tlog_msg(1, "process_umap_info(%d), read the mirror header state ", v->vdev);
        rc = brevan_get_umaps(v);
        if (rc) tlog_msg(0, "brevan_process_umap_info(%d), brevan_get_umaps returns %d", v->vdev, rc);
    }
    if (rc) {
        brevan_cleanup_umap(v, 1);
        return rc;
    }
    tlog_msg(1, "brevan_process_umap_info(%d), flush umap", v->vdev);
    // The write path reads entry_dev, and the flush writes through the mirror: both on the event thread.
    run_on_event_thread([v, m] {
        // entry_dev must be switched before the flush starts, or the flush would still enter
        // through the old device and bypass the mirror. Failed attempts return above, so they
        // never redirect writes.
        v->entry_dev = &m->dev;
        brevan_start_umap_flush(v);
    });
    return 0;
}

// Codes 19 (device_type 0) and 29 (1).
int brevan_process_umap_info(const ioctl_umap_info &r, int device_type) {
    brevan_vDevice *v = get_vdev(uint32_t(r.vdev_id));
    if (!v) {
        tlog_msg(0, "brevan_process_umap_info, invalid vdev_id (%d), return -EINVAL", r.vdev_id);
        return -22;
    }
    // A device without virtual segments has no storage behind it yet, so neither kind of umap is
    // accepted for it.
    if (v->dev.childCount == 0) {
        tlog_msg(0, "brevan_process_umap_info, vdev_id(%d) has no virtual segments, return -EINVAL",
                 r.vdev_id);
        return -22;
    }
    // Only 0 selects the device's own umap; any other device_type is handled as a mirror umap.
    return device_type == 0 ? add_device_umap(v, r.rdevUmap) : add_mirror_umap(v, r.rdevUmap);
}

// The dispatcher's bracketing lines around a handler: before, then success or failure with the result.
int bracketed(int rc, const char *ok, const char *failed) {
    // The handler has already run by now, since its result is the argument; the line logged before
    // it comes from the caller. failed is used as a format and must contain exactly one %d,
    // whereas ok is printed as plain text. Zero and positive results both count as success, and rc
    // is returned unchanged.
    if (rc < 0)
        tlog_msg(0, failed, rc);
    else
        tlog_msg(1, "%s", ok);
    return rc;
}

}  // namespace

int ioctl_add_umap_cmd(void *buffer, int) {
    auto r = rec_of<ioctl_umap_info>(buffer);
    tlog_msg(1, "ioctl_callback, add umap to vdev %d ...", r.vdev_id);
    return bracketed(brevan_process_umap_info(r, 0), "ioctl_callback, umap was added to vdev",
                     "ioctl_callback, failed to add umap to vdev, rc: %d");
}

int ioctl_add_mirror_umap_cmd(void *buffer, int) {
    auto r = rec_of<ioctl_umap_info>(buffer);
    tlog_msg(1, "ioctl_callback, add mirror umap to vdev %d ...", r.vdev_id);
    return bracketed(brevan_process_umap_info(r, 1), "ioctl_callback, mirror umap was added to vdev",
                     "ioctl_callback, failed to add mirror umap to vdev, rc: %d");
}

// The buffer is used both ways: its first four bytes bring in the device id and, on success only,
// carry the flag back. On an error the caller still finds the id there.
int ioctl_get_dirty_bit_cmd(void *buffer, int) {
    int id = rec_of<int32_t>(buffer);
    brevan_vDevice *v = get_vdev(uint32_t(id));
    if (!v) {
        tlog_msg(0, "brevan_get_vdev_dirtybit, vdev (%d) doesn't exist, return -ENODEV", id);
        return -19;
    }
    if (int rc = check_vdev_complete(v)) return rc;
    // The flag is copied into locals on the event thread, and logging and the copy to the buffer
    // happen afterwards. have separates a missing high resolution map, which gives -19, from a
    // flag that is simply 0.
    bool have = false;
    int32_t d = 0;
    run_on_event_thread([&] {  // flushes set the flag there
        if (rep_umap *m = v->rep_umap->primary_umap_hires) {
            have = true;
            d = int32_t(m->hdr.vdev_dirty);
        }
    });
    if (!have) {
        tlog_msg(0, "brevan_get_vdev_dirtybit, replication umap for vdev (%d) is null, return -ENODEV", id);
        return -19;
    }
    tlog_msg(1, "brevan_get_vdev_dirtybit, dirty bit is %d", d);
    memcpy(buffer, &d, 4);
    return 0;
}

int ioctl_add_replica_cmd(void *buffer, int) {
    auto r = rec_of<ioctl_add_replica>(buffer);
    brevan_vDevice *v = get_vdev(uint32_t(r.vdev_id));
    if (!v) {
        tlog_msg(0, "brevan_add_replica, unable to get vdev with id (%d), return -ENODEV", r.vdev_id);
        return -19;
    }
    if (int rc = check_vdev_complete(v)) return rc;
    // The replica record is the event thread's, where replication runs: written there.
    run_in_event_context([&] {
        v->replicaDev.vdev = r.vdev_id;
        v->replicaDev.replicaID = r.replica_id;
        // The length limit is the one code 23 uses on the name it is given, so a host name cut
        // short here is cut by the same rule when it is compared for removal.
        copy_bounded(v->replicaDev.szHostname, sizeof v->replicaDev.szHostname, r.szHostName,
                     MGT_HOSTNAME_LEN);
    });
    return 0;
}

// Forgets the replica only if the caller names the host that was recorded, which keeps a stale or
// mistaken request from dropping another replica. The comparison is exact and case-sensitive.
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
    int rc = 0;
    // The replica record, the watermark and the delta settings are read by the write path and by
    // replication on the event thread: cleared there, in one step.
    run_in_event_context([&] {
        // The comparison runs in the same step as the clearing, so the record can't be changed by
        // another event in between. On a mismatch nothing is cleared, and rc carries the error out
        // of the lambda.
        if (strcmp(host, v->replicaDev.szHostname) != 0) {
            tlog_msg(0, "brevan_remove_replica, hostname (ioctl %s %s) is different, return -ENODEV", host,
                     v->replicaDev.szHostname);
            rc = -19;
            return;
        }
        // -1 marks the record as having no replica. The host name is left in place, so it is
        // replicaID, not the name, that tells whether a replica is set.
        v->replicaDev.replicaID = -1;
        // OPENSSL_cleanse is used instead of memset because a compiler may drop a plain memset
        // whose result is not read again.
        OPENSSL_cleanse(v->replicaDev.secret, sizeof v->replicaDev.secret);
        v->compressDeltas = v->encryptDeltas = 0;
        // The watermark is cleared together with the records of its last notice and last error, so
        // a replica added later doesn't inherit the old one's reporting state.
        v->watermark = v->watermark_last_notify = v->watermark_last_error = 0;
        v->need_rescan = 0;
    });
    return rc;
}

int ioctl_compress_deltas_cmd(void *buffer, int) {
    auto r = rec_of<ioctl_compress_deltas>(buffer);
    brevan_vDevice *v = get_vdev(uint32_t(r.vdev_id));
    if (!v) {
        tlog_msg(0, "brevan_compress_deltas, virtual device %d doesn't exist, return -ENODEV", r.vdev_id);
        return -19;
    }
    // The cipher is checked before either field is stored, so a rejected request leaves both the
    // encryption and the compression setting as they were.
    if (r.cipher != 0 && r.cipher != 1) {
        tlog_msg(0, "brevan_compress_deltas(%d), invalid cipher type %u, return -EINVAL", r.vdev_id,
                 uint32_t(r.cipher));
        return -22;
    }
    v->encryptDeltas = r.cipher;
    tlog_msg(1,
             r.cipher ? "brevan_compress_deltas(%d), export56 encryption is on"
                      : "brevan_compress_deltas(%d), encryption is off",
             r.vdev_id);
    // Only a state of exactly 1 turns compression on. Any other value turns it off, and the log
    // line shows which value came in.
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
    // The unsigned conversion makes a negative delay a very large number, so the range test below
    // catches it along with delays that are too long.
    uint32_t minutes = uint32_t(r.retry_delay);
    // The write path reads these and the check marks the running maps: both on the event thread.
    run_on_event_thread([&] {
        v->watermark = r.watermark_level;
        // Minutes become milliseconds: 5 is stored as 300000. The limit keeps the product inside
        // 32 unsigned bits, as 71581 * 60000 = 4294860000 is still below 4294967296. From 71582
        // upward all bits are set instead, so an oversized delay never wraps round to a short one.
        v->retry_delay = minutes < 71582 ? int(minutes * 60000) : int(0xFFFFFFFFu);
        // The check runs right after the store, in the same step, so a new level is applied to the
        // current maps at once instead of waiting for the next write.
        vdev_watermark_check(v);
    });
    return 0;
}

int ioctl_query_umap_info_cmd(void *buffer, int) {
    return brevan_query_umap_info(buffer);
}
int ioctl_new_primary_umap_cmd(void *buffer, int) {
    return ioctl_new_primary_umap(buffer);
}
int ioctl_set_umap_data_cmd(void *buffer, int len) {
    return ioctl_set_umap_data(buffer, len);
}

// ---- mirrors ----

namespace {

// Builds the mirror's compound device from the segment entries that follow the request record. On
// failure it returns with the work half done and leaves segments already linked and both header
// buffers to the caller, which calls brevan_cleanup_mdev.
int brevan_add_mirror_resource(brevan_vDevice *v, brevan_mirror *m, const uint8_t *entries, int count) {
    uint32_t blksize = v->dev.dev.blksize;
    m->mdev.dev.blksize = blksize;
    m->mdev.dev.nblk = 0;  // linking adds each segment; the total must come to the device's size
    m->mdev.dev.user_io_func = vdev_io;
    m->mdev.next_ofs = int(offsetof(brevan_rDevice, next_rdev));
    // Each header buffer is one device block, zeroed, so neither shows leftover memory before a
    // header has been read or built.
    m->header_buf_pri = calloc(1, blksize);
    m->header_buf_sec = calloc(1, blksize);
    if (!m->header_buf_pri || !m->header_buf_sec) {
        tlog_msg(0, "brevan_add_mirror_resource, vdev %d, cannot allocate for header buffers, return -ENOMEM",
                 v->vdev);
        return -12;
    }
    uint64_t total = 0;
    for (int i = 0; i < count; ++i) {
        const ioctl_rdev e = rdev_entry_at(entries, i);
        brevan_rDevice *s = new_srdp_of_entry(e, blksize, 1);
        // A segment that could not be linked is not part of the compound device, so the caller's
        // cleanup would not reach it; it has to be removed here. Setting s to null then sends both
        // kinds of failure through the same error return.
        if (s && link_brevan_compound_dev(&m->mdev, s) != 0) {
            brevan_remove_srdp(s);
            s = nullptr;
        }
        if (!s) {
            tlog_msg(0, "brevan_add_mirror_resource, cannot get srdp, return -ENODEV");
            return -19;
        }
        // Block ranges are inclusive: entries 0..999 and 0..499 add 1000 and 500, and the mirror
        // fits only a device of exactly 1500 blocks. With a count of 0 the total stays 0 and the
        // size test decides.
        total += e.endblk - e.startblk + 1;
    }
    if (total != v->dev.dev.nblk) {
        tlog_msg(0,
                 "brevan_add_mirror_resource, vdev size %d does NOT match the total size of rdev(s) %d, "
                 "return -ENODEV",
                 int(v->dev.dev.nblk), int(total));
        return -19;
    }
    return 0;
}

int brevan_add_mirror(const uint8_t *buffer) {
    // The fixed record comes first and rdevCount segment entries follow directly behind it, so the
    // buffer has to be long enough for both.
    auto r = rec_of<ioctl_add_mirror>(buffer);
    brevan_vDevice *v = get_vdev(uint32_t(r.vdev_id));
    if (!v) {
        tlog_msg(0, "brevan_add_mirror, virtual device %d does not exist, return -ENODEV", r.vdev_id);
        return -19;
    }
    if (v->mirrorDev) {
        tlog_msg(0, "brevan_add_mirror, mirror already exists for virtual device (%d)", r.vdev_id);
        return -17;
    }
    brevan_mirror *m = brevan_alloc_mirror();
    if (!m) {
        tlog_msg(0, "brevan_add_mirror, error allocating mirror for virtual device (%d)", r.vdev_id);
        return -12;
    }
    m->vdev = v;
    m->id = v->vdev;
    // The mirror is hooked to the device before its resources are added because
    // brevan_cleanup_mdev takes only the device and finds the mirror through it.
    v->mirrorDev = m;
    int rc = brevan_add_mirror_resource(v, m, buffer + sizeof r, r.rdevCount);
    if (rc) {
        tlog_msg(0,
                 "brevan_add_mirror, error in brevan_add_mirror_resource (%d): Calling brevan_cleanup_mdev",
                 rc);
        brevan_cleanup_mdev(v);
        return rc;
    }
    // The two sides are set only after the mirror is known to have the device's exact size: the
    // virtual device's own storage is the primary, the new compound device the secondary.
    m->primary = &v->dev.dev;
    m->secondary = &m->mdev.dev;
    return 0;
}

constexpr int MIRROR_IN_SYNC = 2, MIRROR_STOPPED = 3;

// Requests the stop and then polls, because the state changes to stopped elsewhere and possibly
// later. A result of 0 means the request was accepted, not that the mirror has stopped: after 20
// rounds the wait ends and 0 is returned whatever the state is.
int brevan_stop_mirror(int id) {
    brevan_vDevice *v = get_vdev(uint32_t(id));
    if (!v) {
        tlog_msg(0, "brevan_stop_mirror, mirror device (%d) has no primary device, return -ENODEV", id);
        return -19;
    }
    brevan_mirror *m = v->mirrorDev;
    if (!m) {
        tlog_msg(0, "brevan_stop_mirror, virtual device (%d) has no mirror, return -ENODEV", id);
        return -19;
    }
    int rc = brevan_mirror_stop(m);
    if (rc) return rc;
    for (int i = 0; i < 20 && m->state.load() != MIRROR_STOPPED; ++i) brevan_sleep(100);
    return 0;
}

}  // namespace

int ioctl_add_mirror_cmd(void *buffer, int) {
    tlog_msg(1, "ioctl_callback, add mirror ...");
    return bracketed(brevan_add_mirror(static_cast<const uint8_t *>(buffer)),
                     "ioctl_callback, a mirror was added to vdev ",
                     "ioctl_callback, failed to add a mirror to vdev, rc: %d");
}

int ioctl_remove_mirror_cmd(void *buffer, int) {
    int id = rec_of<int32_t>(buffer);
    tlog_msg(1, "ioctl_callback, remove mirror from vdev %d ...", id);
    brevan_vDevice *v = get_vdev(uint32_t(id));
    int rc;
    if (!v) {
        tlog_msg(0, "brevan_remove_mirror, invalid vdev id (%d), return -EINVAL", id);
        rc = -22;
    } else if (!v->mirrorDev) {
        tlog_msg(0, "brevan_remove_mirror, vdev id (%d) has no mirror, return -EINVAL", id);
        rc = -22;
    } else {
        // A mirror is stopped before it is unlinked. The result of the stop is not used here, so
        // the answer to the caller is that of brevan_unlink_mirror alone.
        if (v->mirrorDev->state.load() != MIRROR_STOPPED) {
            tlog_msg(
                1,
                "brevan_process_remove_mirror, mirror must first be out of sync, calling brevan_stop_mirror");
            brevan_stop_mirror(id);
        }
        rc = brevan_unlink_mirror(v);
    }
    return bracketed(rc, "ioctl_callback, mirror was removed from vdev",
                     "ioctl_callback, failed to remove mirror from vdev, rc: %d");
}

int ioctl_swap_mirror_cmd(void *buffer, int) {
    int id = rec_of<int32_t>(buffer);
    tlog_msg(1, "ioctl_callback, swap mirror in vdev %d ...", id);
    brevan_vDevice *v = get_vdev(uint32_t(id));
    int rc = 0;
    if (!v) {
        tlog_msg(0, "brevan_swap_mirror, mirror device (%d) has no primary device, return -ENODEV", id);
        rc = -19;
    } else if (!v->mirrorDev) {
        tlog_msg(0, "brevan_swap_mirror, virtual device (%d) has no mirror, return -ENODEV", id);
        // Only an in-sync mirror may change places with the primary, since otherwise the device
        // would go on with outdated blocks.
        rc = -19;
    } else if (v->mirrorDev->state.load() != MIRROR_IN_SYNC) {
        tlog_msg(0, "brevan_swap_mirror, mirror is not in-sync with the primary, return -EIO");
        // The swap itself is carried out inside this condition, and the branch is entered only
        // when it fails. Its own error code is replaced by -5, so callers see one I/O error for
        // both a mirror out of sync and a failed swap.
        rc = -5;
    } else if (brevan_mirror_swap(v->mirrorDev) != 0) {
        tlog_msg(0, "brevan_swap_mirror, cannot swap mirror (%d), return -EIO", id);
        rc = -5;
    }
    return bracketed(rc, "ioctl_callback, mirror was swapped",
                     "ioctl_callback, failed to swap mirror, rc: %d");
}

int ioctl_resync_mirror_cmd(void *buffer, int len) {
    int id = rec_of<int32_t>(buffer);
    // The second integer is optional. A request shorter than 8 bytes carries only the device id,
    // and full is then 0 rather than whatever lies behind the buffer.
    int full = len >= 8 ? rec_of<int32_t>(static_cast<uint8_t *>(buffer) + 4) : 0;
    tlog_msg(1, "ioctl_callback, resync mirror in vdev %d ...", id);
    brevan_vDevice *v = get_vdev(uint32_t(id));
    int rc;
    if (!v) {
        tlog_msg(0, "brevan_resync_mirror, vdev %d doesn't exist, return -ENODEV", id);
        rc = -19;
    } else if (!v->mirrorDev) {
        tlog_msg(0, "brevan_resync_mirror, vdev %d has no mirror, return -ENODEV", id);
        rc = -19;
    } else {
        rc = brevan_mirror_sync(v->mirrorDev, full);
    }
    return bracketed(rc, "ioctl_callback, mirror resync started",
                     "ioctl_callback, failed to resync mirror, rc: %d");
}

int ioctl_stop_mirror_cmd(void *buffer, int) {
    int id = rec_of<int32_t>(buffer);
    tlog_msg(1, "ioctl_callback, stop mirror in vdev %d ...", id);
    return bracketed(brevan_stop_mirror(id), "ioctl_callback, mirror was stopped",
                     "ioctl_callback, failed to stop mirror, rc: %d");
}

int ioctl_mirumap_parameters_cmd(void *buffer, int) {
    auto r = rec_of<ioctl_mirumap_parameters>(buffer);
    tlog_msg(1, "ioctl_callback, set mirror umap parameters of vdev %d ...", r.vdev_id);
    int rc = brevan_mirumap_parameters(&r);
    // On failure the caller's buffer is left as it was sent.
    if (rc == 0) memcpy(buffer, &r, sizeof r);  // the answer travels back in the record
    return bracketed(rc, "ioctl_callback, mirror umap parameters were set",
                     "ioctl_callback, failed to set mirror umap parameters, rc: %d");
}

// ---- replication ----

int ioctl_resource_to_replica_cmd(void *buffer, int) {
    auto r = rec_of<ioctl_resource_to_replica>(buffer);
    tlog_msg(1, "ioctl_callback, make vdev %d a replica ...", r.vdev_id);
    brevan_vDevice *v = get_vdev(uint32_t(r.vdev_id));
    int rc;
    if (!v) {
        tlog_msg(0, "brevan_resource_to_replica, unable to find vdev with id (%d)", r.vdev_id);
        rc = -19;
    } else if (!(rc = check_vdev_complete(v))) {
        // The cached state is invalidated before the replica status is fetched, so nothing
        // remembered from the device's time as a resource is used once it is a replica.
        run_in_event_context([v] { v->cached_valid = 0; });
        // isReplica is set only when this succeeds; a failed status request leaves the flag alone.
        rc = brevan_get_replica_status(v->vdev, r.initialize);
        if (rc)
            tlog_msg(0, "brevan_resource_to_replica, unable to get replica status for vdev %d, error %d",
                     v->vdev, rc);
        else
            v->isReplica = 1;
    }
    return bracketed(rc, "ioctl_callback, resource became a replica",
                     "ioctl_callback, failed to make a replica, rc: %d");
}

// Each test in the chain stores its error in rc and ends the chain. The empty branch is deliberate
// in effect: rc already holds the result of check_vdev_complete, and the branch keeps the later
// steps from running on an incomplete device.
int ioctl_replica_to_resource_cmd(void *buffer, int) {
    int id = rec_of<int32_t>(buffer);
    tlog_msg(1, "ioctl_callback, make replica %d a resource ...", id);
    brevan_vDevice *v = get_vdev(uint32_t(id));
    int rc;
    if (!v) {
        tlog_msg(0, "brevan_replica_to_resource, unable to find replica with id (%d)", id);
        rc = -19;
    } else if ((rc = check_vdev_complete(v))) {
    } else if (!v->isReplica) {
        tlog_msg(0, "brevan_replica_to_resource, device %d is not a replica, return -EINVAL", id);
        rc = -22;
    } else if (!stop_replication(v)) {
        tlog_msg(0, "brevan_replica_to_resource, cannot stop replication for replica %d, return -EBUSY", id);
        rc = -16;
    } else {
        // The flags are cleared only after stop_replication has succeeded. If it fails, the device
        // is still a replica with its delta settings intact, and the caller can try again.
        v->isReplica = v->compressDeltas = v->encryptDeltas = 0;
        run_in_event_context([v] {  // as code 22
            v->cached_valid = 0;
            v->replicaDev.replicaID = -1;
        });
    }
    return bracketed(rc, "ioctl_callback, replica became a resource",
                     "ioctl_callback, failed to make a resource, rc: %d");
}

namespace {

// Codes 26, 34, 38 and 39. The secret goes into the replica record only; the old one is wiped first.
int brevan_init_replication(void *buffer, int mode) {
    // r now holds a copy of the shared secret on this stack. For that reason every path below sets
    // rc and falls through to the cleanse at the end; an early return would leave the secret
    // behind in memory.
    auto r = rec_of<ioctl_replication_info>(buffer);
    brevan_vDevice *v = get_vdev(uint32_t(r.vdev_id));
    int rc = 0;
    if (!v) {
        tlog_msg(0, "brevan_init_replication, invalid vdev %d, return -EINVAL", r.vdev_id);
        rc = -22;
    } else if (!(rc = check_vdev_complete(v))) {
        run_in_event_context([&] {  // the replica record is the event thread's (code 22)
            brevan_replica &rep = v->replicaDev;
            copy_bounded(rep.szIPAddress, sizeof rep.szIPAddress, r.szIPAddress, sizeof r.szIPAddress);
            rep.port = r.port_number;
            copy_bounded(rep.my_name, sizeof rep.my_name, r.szClientName, sizeof r.szClientName);
            OPENSSL_cleanse(rep.secret, sizeof rep.secret);
            // The secret is copied as a fixed number of bytes, not as a string, so zero bytes
            // inside it survive. The record is filled in before the mode is looked at, so a
            // request refused below for its trigger type has still updated the address, names and
            // secret.
            memcpy(rep.secret, r.szShareSecret, sizeof rep.secret);
        });
        switch (mode) {
            case 0:
                if (r.trigger_type < 1) {
                    tlog_msg(0,
                             "brevan_init_replication, failed to start replication due to invalid trigger "
                             "type (%d), return -EINVAL",
                             r.trigger_type);
                    rc = -22;
                    break;
                }
                // The test affects only the log line. The start request is passed on even when a
                // replication is already in progress.
                if (v->rep_umap && !v->rep_umap->replication_in_progress)
                    tlog_msg(1, "brevan_init_replication, start replication.");
                // No post function is given, so the outcome of the run is not reported here: rc
                // stays 0 once the request has been handed over. Mode 2 works the same way.
                brevan_start_replication(v->vdev, 0, nullptr, nullptr);
                break;
            case 2:
                tlog_msg(1, "brevan_init_replication, rescan umap.");
                brevan_start_replication(v->vdev, 2, nullptr, nullptr);
                break;
            case 1:
            case 3: {
                tlog_msg(1, mode == 1 ? "brevan_init_replication, sync replication."
                                      : "brevan_init_replication, sync umap.");
                // w lives on this stack and its address goes to the run, so the function must stay
                // until the post has arrived. The wait has no time limit, which means the run must
                // post on failure as well, or this call never ends.
                sync_wait w{};
                cvsem_init(&w.sem);
                // done starts clear and is only set: a run that answers before we wait (even on this
                // thread) is not lost, and the post never meets a mutex we already hold.
                brevan_start_replication(v->vdev, mode, sync_umap_post, &w);
                pthread_mutex_lock(&w.sem.mutex);
                cvsem_wait(&w.sem);
                cvsem_destroy(&w.sem);
                rc = w.err;
                tlog_msg(1, "brevan_init_replication, return %d", rc);
                break;
            }
            default:
                tlog_msg(0, "brevan_init_replication, replication mode (%d) is invalid, return -EINVAL",
                         mode);
                rc = -22;
        }
    }
    OPENSSL_cleanse(&r, sizeof r);
    return rc;
}

}  // namespace

int ioctl_start_replication_cmd(void *buffer, int) {
    tlog_msg(1, "ioctl_callback, start replication ...");
    return bracketed(brevan_init_replication(buffer, 0), "ioctl_callback, replicaiton was started",
                     "ioctl_callback, failed to start replication, rc: %d");
}

int ioctl_sync_replication_cmd(void *buffer, int) {
    tlog_msg(1, "ioctl_callback, sync replication ...");
    return bracketed(brevan_init_replication(buffer, 1), "ioctl_callback, replicaiton was sync.",
                     "ioctl_callback, failed to sync replication, rc: %d");
}

int ioctl_rescan_replica_cmd(void *buffer, int) {
    tlog_msg(1, "ioctl_callback, rescan replica ...");
    return bracketed(brevan_init_replication(buffer, 2), "ioctl_callback, replica was rescanned",
                     "ioctl_callback, failed to rescan replica, rc: %d");
}

int ioctl_sync_rep_umap_cmd(void *buffer, int) {
    tlog_msg(1, "ioctl_callback, sync replication umap ...");
    return bracketed(brevan_init_replication(buffer, 3), "ioctl_callback, replication umap in sync",
                     "ioctl_callback, failed to sync replication umap, rc: %d");
}

int ioctl_stop_replication_cmd(void *buffer, int) {
    int id = rec_of<int32_t>(buffer);
    tlog_msg(1, "ioctl_callback, stop replication for vdev %d ...", id);
    brevan_vDevice *v = get_vdev(uint32_t(id));
    int rc;
    if (!v) {
        tlog_msg(0, "brevan_stop_replication, invalid vdev %d, return -EINVAL", id);
        rc = -22;
    } else if ((rc = check_vdev_complete(v))) {
        tlog_msg(0, "brevan_stop_replication(%d), check_vdev_complete error(%d)", id, rc);
    } else if (!stop_replication(v)) {
        rc = -16;  // the copy or the replica connection is still there
    }
    // Both log channels get the failure: the trace and the system event log. The lock is held from
    // opening the event log to releasing it, and dev has to stay alive across the call because
    // only a pointer to its text is passed for %1.
    if (rc < 0) {
        tlog_msg(0, "ioctl_callback, failed to stop replication for vdev (%d), rc: %d", id, rc);
        std::string dev = std::to_string(id);
        QLNLogLock();
        QLNInitEventLog("DIVOZA_ZAZE", 0);
        QLNRecordEventText(nullptr, 'I', 0, 1091, "Failed to stop Replication on virtual device %1", 1,
                           dev.c_str());
        QLNReleaseEventLog();
        QLNLogUnlock();
        return rc;
    }
    tlog_msg(1, "ioctl_callback, replication stopped on vdev (%d)", id);
    return 0;
}

// The record is answered in place: the count is filled into the copy and the whole record written
// back, but only when a count was obtained. Every failure drops to the shared log line at the end
// and leaves the buffer unchanged.
int ioctl_get_umap_bitcount_cmd(void *buffer, int) {
    auto r = rec_of<ioctl_umap_bitcount>(buffer);
    tlog_msg(1, "ioctl_callback, get umap bitcount of vdev %d ...", r.vdev_id);
    brevan_vDevice *v = get_vdev(uint32_t(r.vdev_id));
    int rc;
    if (!v) {
        tlog_msg(0, "brevan_get_umap_bitcount, invalid vdev %d, return -EINVAL", r.vdev_id);
        rc = -22;
    } else if (!(rc = check_vdev_complete(v))) {
        int count = 0;
        rc = brevan_get_bitcount(v->vdev, r.timestamp_sec, r.timestamp_usec, &count);
        if (!rc) {
            r.bitcount = count;
            memcpy(buffer, &r, sizeof r);
            tlog_msg(1, "ioctl_callback, got umap bitcount %d", count);
            return 0;
        }
    }
    tlog_msg(0, "ioctl_callback, failed to get umap bitcount for vdev %d, rc: %d", r.vdev_id, rc);
    return rc;
}

// ---- the replication client above ----------------------------------------------------------------

namespace {
// Reported when no replication client is installed; -38 is -ENOSYS on Linux.
constexpr int kNoClient = -38;
const umap_repclient_hooks kNoRepClient = {nullptr, nullptr};
// Never null: it starts at a table with empty entries, so callers need to test only the entry they
// want. It is atomic because requests may load it while a client is being installed or removed.
std::atomic<const umap_repclient_hooks *> repclient_hooks{&kNoRepClient};
}  // namespace

// Passing null puts the empty table back. Only the pointer is kept, so the caller's table must
// stay valid as long as any call may still be using it.
void umap_set_repclient_hooks(const umap_repclient_hooks *hooks) {
    repclient_hooks = hooks ? hooks : &kNoRepClient;
}

// Hands the run to the installed client. Without one, post is called with -38 at once and on the
// calling thread, so a caller waiting for a synchronous run is released with an error instead of
// hanging. With no client and no post, the request ends silently.
void brevan_start_replication(int vdev, int mode, void (*post)(int, void *), void *param) {
    if (auto start = repclient_hooks.load()->start_replication) return start(vdev, mode, post, param);
    if (post) post(kNoClient, param);
}

// count is written only by the client, so without one it keeps the value the caller gave it.
int brevan_get_bitcount(int vdev, int tv_sec, int tv_usec, int *count) {
    if (auto get = repclient_hooks.load()->get_bitcount) return get(vdev, tv_sec, tv_usec, count);
    return kNoClient;
}

// ---- the hooks of the layers below ----------------------------------------------------------------

namespace {

// Maps a management function code to its handler. A null result means the code is not one of
// these, and the caller must test for it. Codes 26, 34, 38 and 39 all end in
// brevan_init_replication, with modes 0, 1, 2 and 3 in that order.
mgt_handler_fn umap_code_handler(int function_code) {
    switch (function_code) {
        case 6: return ioctl_add_mirror_cmd;
        case 7: return ioctl_remove_mirror_cmd;
        case 8: return ioctl_swap_mirror_cmd;
        case 12: return ioctl_resync_mirror_cmd;
        case 13: return ioctl_stop_mirror_cmd;
        case 19: return ioctl_add_umap_cmd;
        case 20: return ioctl_resource_to_replica_cmd;
        case 21: return ioctl_replica_to_resource_cmd;
        case 22: return ioctl_add_replica_cmd;
        case 23: return ioctl_remove_replica_cmd;
        case 24: return ioctl_compress_deltas_cmd;
        case 25: return ioctl_set_watermark_cmd;
        case 26: return ioctl_start_replication_cmd;
        case 27: return ioctl_stop_replication_cmd;
        case 28: return ioctl_expand_resource_cmd;
        case 29: return ioctl_add_mirror_umap_cmd;
        case 33: return ioctl_get_dirty_bit_cmd;
        case 34: return ioctl_sync_replication_cmd;
        case 38: return ioctl_rescan_replica_cmd;
        case 39: return ioctl_sync_rep_umap_cmd;
        case 40: return ioctl_get_umap_bitcount_cmd;
        case 60: return ioctl_query_umap_info_cmd;
        case 61: return ioctl_new_primary_umap_cmd;
        case 65: return ioctl_mirumap_parameters_cmd;
        case 72: return ioctl_set_umap_data_cmd;
        default: return nullptr;
    }
}

// Both tables are filled by position, so their entries must stay in the order in which the
// structures declare the members. They have static storage, so the pointers handed over at
// installation stay valid for the whole run.
const mgt_umap_hooks kMgtHooks = {umap_code_handler, brevan_get_umaps, brevan_save_vdev_umap,
                                  brevan_cleanup_umap};
const umap_queue_hooks kWritePathHooks = {umap_filter_request, brevan_start_umap_flush};

}  // namespace

// The write path hooks go in first, so that by the time a management code can reach these handlers
// and attach maps, the write path is already able to use them.
void umap_install_hooks() {
    umap_queue_set_hooks(&kWritePathHooks);
    mgt_set_umap_hooks(&kMgtHooks);
}
