// Growing a virtual device (management code 28): the new segment list must repeat the existing
// segments block by block and may only add to their end; the change maps follow the new size.
//
// Everything that can fail runs before anything is linked: a segment that joins its neighbour is
// merged into it on linking and cannot be taken out again. Until then a failure leaves the device,
// its maps in memory and on disk, and its mirror as they were.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "brevan_mgt_records.h"
#include "bvntrace.h"
#include "mgt_ioctl.h"
#include "mgt_vdev.h"
#include "mirumap.h"
#include "vdev_exec.h"
#include "vdev_teardown.h"
#include "vdev_umap.h"

namespace {

constexpr int MIRROR_STOPPED = 3;

// A walk over a segment list block by block: a device's chain of segments or a record's entries.
struct rdev_parser {
    const void *dev;                     // the compound device, or the first entry
    bool (*getnextseg)(rdev_parser *p);  // loads segment curseg; false when it cannot be had
    int maxseg, curseg;
    int done;  // the last segment is used up
    uint8_t pdev_guid[16];
    uint32_t startblk, curblk, remain;  // of the current segment, on its disk
    brevan_rDevice *seg;                // the chain's current segment
    uint64_t total;                     // blocks of the segments loaded so far
};

bool next_chain_segment(rdev_parser *p) {
    p->seg = p->curseg == 0 ? static_cast<const brevan_compound_dev *>(p->dev)->first : p->seg->next_rdev;
    if (!p->seg || p->seg->endblk < p->seg->startblk) return false;
    memcpy(p->pdev_guid, p->seg->pdev_guid, 16);
    p->startblk = p->curblk = p->seg->startblk;
    p->remain = p->seg->endblk - p->seg->startblk + 1;
    p->total += p->remain;
    return true;
}

bool next_entry(rdev_parser *p) {
    const ioctl_rdev e = rdev_entry_at(p->dev, p->curseg);
    // The walk counts an entry's blocks in 32 bits too.
    if (!rdev_entry_fits(e) || e.endblk - e.startblk + 1 > UINT32_MAX) return false;
    memcpy(p->pdev_guid, e.pdev_guid, 16);
    p->startblk = p->curblk = uint32_t(e.startblk);
    p->remain = uint32_t(e.endblk - e.startblk + 1);
    p->total += p->remain;
    return true;
}

bool parser_start(rdev_parser *p) {
    p->curseg = 0;
    p->total = 0;
    p->done = p->maxseg <= 0;
    return p->done || p->getnextseg(p);
}

bool parser_advance(rdev_parser *p, uint32_t n) {
    p->remain -= n;
    p->curblk += n;
    if (p->remain) return true;
    if (++p->curseg >= p->maxseg) {
        p->done = 1;
        return true;
    }
    return p->getnextseg(p);
}

void report_mismatch(const char *msg, const rdev_parser &n, const rdev_parser &o) {
    char ng[37] = "", og[37] = "";
    if (!n.done) brevan_expand_guid(n.pdev_guid, ng);
    if (!o.done) brevan_expand_guid(o.pdev_guid, og);
    tlog_msg(0, "%s, (%s:%u), (%s:%u)", msg, ng, n.curblk, og, o.curblk);
}

void remove_segments(std::vector<brevan_rDevice *> &segs) {
    for (brevan_rDevice *s : segs) brevan_remove_srdp(s);
    segs.clear();
}

// Matches the chain of icd against count entries and makes the segments the list adds: 0, or -22
// with nothing made.
int brevan_expand_segments(const brevan_compound_dev *icd, const uint8_t *entries, int count,
                           uint32_t blksize, uint64_t new_size, std::vector<brevan_rDevice *> *made) {
    rdev_parser o{}, n{};
    o.dev = icd;
    o.getnextseg = next_chain_segment;
    o.maxseg = icd->childCount;
    n.dev = entries;
    n.getnextseg = next_entry;
    n.maxseg = count;
    const char *err = nullptr;
    if (!parser_start(&o))
        err = "brevan_expand_segments, error advancing old segments";
    else if (!parser_start(&n))
        err = "brevan_expand_segments, error advancing new segments";
    while (!err && !o.done) {
        if (n.done) {
            err = "brevan_expand_segments, error advancing new segments";
            break;
        }
        if (memcmp(n.pdev_guid, o.pdev_guid, 16) != 0 || n.curblk != o.curblk) {
            err = "brevan_expand_segments, segment doesn't match the existing one";
            break;
        }
        uint32_t step = std::min(o.remain, n.remain);
        if (!parser_advance(&o, step))
            err = "brevan_expand_segments, error advancing old segments";
        else if (!parser_advance(&n, step))
            err = "brevan_expand_segments, error advancing new segments";
    }
    if (err) {
        report_mismatch(err, n, o);
        return -22;
    }
    while (!n.done) {
        brevan_rDevice *s = brevan_new_srdp(n.pdev_guid, n.curblk, n.curblk + n.remain - 1, blksize, 1);
        if (!s) {
            tlog_msg(0, "brevan_expand_segments, cannot get srdp, return -EINVAL");
            remove_segments(*made);
            return -22;
        }
        made->push_back(s);
        if (!parser_advance(&n, n.remain)) {
            report_mismatch("brevan_expand_segments, error advancing new segments", n, o);
            remove_segments(*made);
            return -22;
        }
    }
    if (n.total != new_size) {
        uint64_t diff = n.total > new_size ? n.total - new_size : new_size - n.total;
        tlog_msg(0, "brevan_expand_segments, the total segment size differs by %u, return -EINVAL",
                 uint32_t(diff));
        remove_segments(*made);
        return -22;
    }
    return 0;
}

// The three maps at the new size, built beside the running ones; they replace them only once the
// device has grown.
struct grown_maps {
    rep_umap *lo = nullptr, *hi = nullptr, *sec = nullptr;
    void free_all() {
        brevan_free_umap(lo);
        brevan_free_umap(hi);
        brevan_free_umap(sec);
        lo = hi = sec = nullptr;
    }
};

void copy_image(rep_umap *dst, const rep_umap *src) {
    for (int i = 0; i < dst->nsg && i < src->nsg; ++i)
        memcpy(dst->elems[i].pSegment, src->elems[i].pSegment, 4096);
    dst->hdr = src->hdr;
    dst->use_msb = src->use_msb;
}

// src at resolution r in dst: a copy at the same resolution, else reduced into it.
void regrid(rep_umap *dst, rep_umap *src, int r) {
    if (int(src->hdr.resolution) == r) return copy_image(dst, src);
    dst->hdr = src->hdr;
    dst->use_msb = src->use_msb;
    dst->hdr.resolution = uint32_t(r);
    brevan_reduce_umap(src, dst);
}

// 1 while a map write or a new primary is under way, or writes wait for one (event thread).
bool maps_busy(brevan_vDevice *v) {
    brevan_umap_area *a = v->rep_umap;
    return a->pending_umap_lores || a->new_primary || a->new_primary_in_progress || v->umap_head;
}

// Builds the maps at the new size once the maps are quiet (5 ms polls, at most 1 s): 0 (g empty
// when the device has not all three maps), -16 still busy, -12 no memory. Added sectors count as
// changed: the replica has never seen them.
int build_grown_maps(brevan_vDevice *v, uint32_t old_size, uint32_t new_size, grown_maps *g) {
    brevan_umap_area *a = v->rep_umap;
    int r = umap_hires_resolution(new_size), old_r = 0;
    bool present = false;
    run_on_event_thread([&] {
        present = a->primary_umap_lores && a->primary_umap_hires && a->secondary_umap_hires;
        if (present) old_r = int(a->primary_umap_hires->hdr.resolution);
    });
    if (!present) {
        tlog_msg(1, "brevan_expand_vdev, umaps missing, skip umap expand");
        return 0;
    }
    if (r != old_r)
        tlog_msg(1,
                 "brevan_expand_vdev, Call brevan_allocate_umap to need to resize high resolution umaps, "
                 "from %u to %u",
                 uint32_t(old_r), uint32_t(r));
    g->lo = brevan_allocate_umap(a->lores_allocation_size);
    g->hi = brevan_allocate_umap(a->hires_allocation_size);
    g->sec = brevan_allocate_umap(a->hires_allocation_size);
    if (!g->lo || !g->hi || !g->sec) {
        tlog_msg(0, "brevan_expand_vdev, cannot allocate new umaps, return -ENOMEM");
        g->free_all();
        return -12;
    }
    bool built = umap_poll_on_event([&] {
        if (maps_busy(v)) return false;
        copy_image(g->lo, a->primary_umap_lores);
        regrid(g->hi, a->primary_umap_hires, r);
        // A secondary that is not one stays as it is, or empty when the resolution changes.
        if (r == old_r || a->secondary_umap_hires->hdr.signature == UMAP_SIG_SECONDARY)
            regrid(g->sec, a->secondary_umap_hires, r);
        for (rep_umap *m : {g->lo, g->hi, g->sec}) m->hdr.num_sectors = new_size;
        umap_mark_range(g->hi, old_size, new_size - old_size);
        umap_mark_range(g->lo, old_size, new_size - old_size);
        return true;
    });
    if (!built) {
        tlog_msg(0, "brevan_expand_vdev(%d), the change map stays busy, return -EBUSY", v->vdev);
        g->free_all();
        return -16;
    }
    return 0;
}

// Writes the secondary, then the low-resolution primary map (the new ones, or the running ones back
// after a failure); failures are only logged.
void write_maps(brevan_vDevice *v, rep_umap *sec, rep_umap *lo, bool restore) {
    brevan_umap_area *a = v->rep_umap;
    set_umap_checksum(sec);
    if (int rc = brevan_write_umap(v, a->secondary_offset, a->umap_sectors_hires, sec))
        tlog_msg(0,
                 restore ? "brevan_expand_vdev, error restoring secondary umap, %d"
                         : "brevan_expand_vdev, error writing new secondary umap, %d",
                 rc);
    set_umap_checksum(lo);
    if (int rc = brevan_write_umap(v, a->primary_offset, a->umap_sectors_lores, lo))
        tlog_msg(0,
                 restore ? "brevan_expand_vdev, error restoring primary umap, %d"
                         : "brevan_expand_vdev, error writing new primary umap, %d",
                 rc);
}

void install_maps(brevan_vDevice *v, grown_maps *g) {
    run_on_event_thread([&] {
        brevan_umap_area *a = v->rep_umap;
        std::swap(a->primary_umap_lores, g->lo);
        std::swap(a->primary_umap_hires, g->hi);
        std::swap(a->secondary_umap_hires, g->sec);
    });
    g->free_all();  // the old ones now
}

int brevan_expand_vdev(const uint8_t *buffer) {
    ioctl_expand_vdev r;
    memcpy(&r, buffer, sizeof r);
    brevan_vDevice *v = get_vdev(uint32_t(r.vdev_id));
    if (!v) {
        tlog_msg(0, "brevan_expand_vdev, virtual device %d doesn't exist, return -ENODEV", r.vdev_id);
        return -19;
    }
    if (int rc = check_vdev_complete(v)) {
        tlog_msg(0, "brevan_expand_vdev(%d), check_vdev_complete() failed(%d), return -ENODEV", r.vdev_id,
                 rc);
        return -19;
    }
    uint32_t old_size = v->dev.dev.nblk;
    if (r.size <= old_size || r.size > UINT32_MAX) {
        tlog_msg(0, "brevan_expand_vdev(%d), current_size(%u) new_size(%u), return -EINVAL", r.vdev_id,
                 old_size, uint32_t(r.size));
        return -22;
    }
    uint32_t new_size = uint32_t(r.size);
    brevan_mirror *m = v->mirrorDev;
    if (r.mirrorCount != 0 && !m) {
        tlog_msg(0, "brevan_expand_vdev, mirrorCount is %u but no mirror exists, return -EINVAL",
                 uint32_t(r.mirrorCount));
        return -22;
    }
    uint32_t blksize = v->dev.dev.blksize;
    const uint8_t *entries = buffer + sizeof r;
    std::vector<brevan_rDevice *> segs, msegs;
    if (brevan_expand_segments(&v->dev, entries, r.primaryCount, blksize, new_size, &segs)) return -22;
    if (m && brevan_expand_segments(&m->mdev, entries + size_t(r.primaryCount) * MGT_RDEV_ENTRY,
                                    r.mirrorCount, blksize, new_size, &msegs)) {
        remove_segments(segs);
        return -22;
    }

    if (!stop_replication(v))
        tlog_msg(0, "brevan_expand_vdev, could not gracefully stop replication for vdev %d", v->vdev);
    int rc = brevan_vdev_pause(v);
    grown_maps g;
    bool maps_written = false, mirror_stopped = false;
    brevan_umap_area *a = v->rep_umap;
    if (!rc) rc = build_grown_maps(v, old_size, new_size, &g);
    if (!rc && g.lo) {
        write_maps(v, g.sec, g.lo, false);
        maps_written = true;
    }
    if (!rc && m) {
        if (std::atomic_ref<int>(m->state).load() != MIRROR_STOPPED) {
            rc = brevan_mirror_stop(m);
            mirror_stopped = rc == 0;
        }
        if (!rc) rc = mirumap_expand(&m->umap, new_size);
    }
    if (rc) {
        for (std::vector<brevan_rDevice *> *list : {&segs, &msegs})
            for (brevan_rDevice *s : *list)
                tlog_msg(0, "brevan_expand_vdev(%d) FAILED, removing srdp =%p", v->vdev, (void *)s);
        remove_segments(segs);
        remove_segments(msegs);
        if (maps_written) write_maps(v, a->secondary_umap_hires, a->primary_umap_lores, true);
        g.free_all();
        if (mirror_stopped) brevan_mirror_sync(m, 0);
        brevan_vdev_resume(v);
        return rc;
    }

    for (brevan_rDevice *s : segs)
        if (int lrc = link_brevan_compound_dev(&v->dev, s))
            tlog_msg(0, "brevan_expand_vdev(%d), error %d linking srdp =%p", v->vdev, lrc, (void *)s);
    v->dev.dev.nblk = new_size;
    if (maps_written) install_maps(v, &g);
    if (m) {
        for (brevan_rDevice *s : msegs)
            if (int lrc = link_brevan_compound_dev(&m->mdev, s))
                tlog_msg(0, "brevan_expand_vdev(%d), error %d linking mirror srdp =%p", v->vdev, lrc,
                         (void *)s);
        m->mdev.dev.nblk = m->dev.nblk = new_size;
        m->mdev.dev.blksize = m->dev.blksize = blksize;
        if (mirror_stopped) brevan_mirror_sync(m, 0);
    }
    brevan_vdev_resume(v);
    return 0;
}

}  // namespace

int ioctl_expand_resource_cmd(void *buffer, int) {
    int id;
    memcpy(&id, buffer, 4);
    tlog_msg(1, "ioctl_callback, expand vdev %d ...", id);
    int rc = brevan_expand_vdev(static_cast<const uint8_t *>(buffer));
    if (rc < 0)
        tlog_msg(0, "ioctl_callback, failed to expand vdev %d, rc: %d", id, rc);
    else
        tlog_msg(1, "ioctl_callback, vdev %d was expanded", id);
    return rc;
}
