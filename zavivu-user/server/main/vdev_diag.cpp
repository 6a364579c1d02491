// Device pages, kernel dump, pause and resume, tuning values.
#include "vdev_diag.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "blockdev.h"
#include "brevan_ioctl.h"
#include "bv_clock.h"
#include "bvntrace.h"
#include "memmgr.h"
#include "mgt_vdev.h"
#include "mirror.h"
#include "sanrpc_server.h"
#include "vdev_umap.h"
#include "vdev.h"
#include "vdev_exec.h"

namespace {

const char kStars51[] = "***************************************************";
const char kStars54[] = "******************************************************";

// Appends formatted text to a fixed buffer. len counts the characters stored and stays below room,
// which keeps a place for the closing NUL; once the page is full, further text is dropped
// silently.
struct page_writer {
    char *buf;
    size_t room, len = 0;
    void put(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (len + 1 >= room) return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf + len, room - len, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length the whole text would have had, so the sum is clamped: with
        // room 100, len 90 and n 30, len becomes 99, not 120. A negative n, a formatting error,
        // leaves len as it was.
        if (n > 0) len = std::min(room - 1, len + size_t(n));
    }
};

// The memory-manager lock, recursive, also taken by the device collection's changes.
struct memmgr_guard {
    memmgr_guard() { qlnmem_lock(); }
    ~memmgr_guard() { qlnmem_unlock(); }
};

// Takes a byte count, whatever the counter passed in is called, and rounds down: 1536 gives 1.
long long kb(uint64_t bytes) {
    return (long long)(bytes >> 10);
}

void type_name(brevan_vDevice *v, char *out, size_t n) {
    switch (v->devType) {
        case 0:
            snprintf(out, n, "direct");
            break;
        case 1:
            // These flags are tested in order and the first one set names the device, so one with
            // both has_cache and isReplica prints as cache storage. An owner pointer that is null
            // prints as -1.
            if (v->emberfield)
                snprintf(out, n, "emberfield storage for %d",
                         v->emberfield_svdp ? v->emberfield_svdp->vdev : -1);
            else if (v->has_cache)
                snprintf(out, n, "cache storage");
            else if (v->stillpoint)
                snprintf(out, n, "stillpoint storage for %d",
                         v->stillpoint_svdp ? v->stillpoint_svdp->vdev : -1);
            else if (v->isReplica)
                snprintf(out, n, "virtual replica: %d, %u.%u", int(v->cached_state), v->cached_tv_sec,
                         v->cached_tv_usec);
            else
                snprintf(out, n, "virtual");
            break;
        case 3:
            snprintf(out, n, "Pathlight Copy Manager");
            break;
        case 4:
            snprintf(out, n, "Crossrds Copy Manager");
            break;
        case 7:
            snprintf(out, n, "Stillglass");
            break;
        case 9:
            snprintf(out, n, "Tape Library Emulation");
            break;
        default:
            snprintf(out, n, "unknown");
            break;
    }
}

// One line of a page for one segment. Mirror segments are printed with with_kernel false, so their
// lines lack the two kernel columns and a reader of the page cannot count columns alike in both
// lists.
void segment_line(page_writer &w, brevan_rDevice *s, bool with_kernel) {
    int a = -1, c = -1, i = -1, l = -1;
    srdp_get_acsl(s, &a, &c, &i, &l);
    w.put("Real Device: %d %d %d %d", a, c, i, l);
    w.put(" %u %u |", s->startblk, s->endblk);
    // The same pointer twice: in full, then its low 32 bits in decimal, so 0x100000010 gives 16 in
    // the second column.
    if (with_kernel) w.put(" %p %u |", s->kern_srdp_ptr, unsigned(uintptr_t(s->kern_srdp_ptr)));
    w.put(" %lld", kb(s->dev.kbRead));
    w.put(" %lld", kb(s->dev.kbWritten));
    w.put(" %u %u %u", s->dev.readCmd, s->dev.writeCmd, s->dev.otherCmd);
    w.put(" %u %u\n", s->dev.readError, s->dev.writeError);
}

// Walks the whole attachment list for one that joins this device and this client and is not a
// zombie. The caller holds the memory-manager lock during the walk.
bool client_attached(brevan_vDevice *v, brevan_client *cl) {
    for (brevan_t *a = enumerate_attachment(nullptr); a; a = enumerate_attachment(a))
        if (a->vdev == v && a->client == cl && !a->attach.zombie) return true;
    return false;
}

}  // namespace

int format_vdev_proc_page(brevan_vDevice *v, char *page, size_t room) {
    // Display_Vdevs and Display_vdev_and_all_rdevs_fromvdev already hold this lock when they get
    // here, which works only because it is recursive.
    memmgr_guard g;
    page_writer w{page, room};
    // With room 1 each put returns at once, so this is what makes the page a valid empty string.
    if (room) page[0] = 0;
    char tname[96];
    type_name(v, tname, sizeof tname);
    w.put("VDev ID:        %d (%s) Minor: %d WCE %d\n", v->vdev, tname, v->minor,
          brevan_get_writecache_bit(v));
    char inq[96] = "";
    // Byte 4 of SCSI inquiry data counts the bytes that follow it, so the total is 5 more: a value
    // of 31 means 36 bytes. Without an inquiry page inq stays empty.
    if (const uint8_t *d = locate_inqdata_page(v, -1)) brevan_expand_inqdata(d, d[4] + 5, inq, 80);
    if (v->devType != 0) w.put("Inquiry:        %s\n", inq);
    // Without entry_dev the counters, segments and mirror are left out, but the client list below
    // is still printed.
    if (!v->entry_dev) {
        w.put("Device is missing or deleted. %s\n", inq);
    } else {
        brevan_blockdev *d = v->entry_dev;
        w.put("Cmd Pending    %d\n", blockdev_cmdsout(d).load(std::memory_order_relaxed));
        w.put("Cmd Sent       %d\n", int(v->exec_cmdsout));
        w.put("Cmd Queued     %d\n", int(v->exec_cmdsqueued));
        w.put("exec_paused    %d\n", int(v->exec_paused));
        w.put("devtype        %d\n", v->devType);
        w.put("attached       %d\n", v->attached);
        w.put("client_count   %d\n", int(v->client_count));
        w.put("shuttingdown   %d\n", int(v->shutting_down));
        w.put("umap write activity   %d\n", v->umap_write_activity);
        w.put("generation     %d\n", int(v->generation));
        w.put("num pers regs  %d\n", int(v->num_persistent_registrations));
        w.put("Size:          %u\n", d->nblk);
        w.put("Block Size:    %u\n", d->blksize);
        w.put("KB Read:        %lld\n", kb(d->kbRead));
        w.put("KB Written:     %lld\n", kb(d->kbWritten));
        w.put("SCSI Read Cmd:  %u\n", d->readCmd);
        w.put("SCSI Write Cmd: %u\n", d->writeCmd);
        w.put("Other SCSI Cmd: %u\n", d->otherCmd);
        w.put("Read Error:     %u\n", d->readError);
        w.put("Write Error:    %u\n", d->writeError);
        w.put("\n");
        int num = 0;
        // num is the segment's position from 0 and goes to the kernel with the device id. A failed
        // request is only traced, and the page goes on with the next segment.
        for (brevan_rDevice *s = v->dev.first; s; s = s->next_rdev, ++num) {
            segment_line(w, s, true);
            S_DISPLAY_KERN_SRDP_STATE req{v->vdev, num, s->kern_srdp_ptr};
            if (brevan_ctl_request(KBV_DISPLAY_KERN_SRDP, &req) < 0) tlog_msg(0, "ioctl failed");
        }
        if (brevan_mirror *m = v->mirrorDev) {
            w.put("\n");
            switch (m->state) {
                case 2:
                    w.put("Mirror resource:\n");
                    break;
                case 1:
                    w.put("Mirror resource (Resync %u):\n", m->resync_sector);
                    break;
                case 3:
                    w.put("Mirror resource (Out of sync.):\n");
                    break;
                default:
                    w.put("Mirror resource (Invalid %u):\n", unsigned(m->state));
                    break;
            }
            for (brevan_rDevice *s = m->mdev.first; s; s = s->next_rdev) segment_line(w, s, false);
        }
    }
    w.put("\n");
    // The list is circular and ends on returning to its head; the null test also ends the walk for
    // a head whose link is null. Connected prints the client's own field, while Attached is worked
    // out from the attachment list, so the two may differ.
    for (brevan_list_head *l = v->client_list.next; l && l != &v->client_list; l = l->next) {
        brevan_client *cl = client_of_link(l);
        w.put("Client: ID=%d Access=%d ConnAccess=%d Connected=%d Attached=%d |", cl->id, cl->attribute,
              cl->connattrib.load(), cl->attached, client_attached(v, cl) ? 1 : 0);
        w.put(" %lld", kb(cl->kbRead));
        w.put(" %lld", kb(cl->kbWritten));
        w.put(" %u %u %u", cl->readCmd, cl->writeCmd, cl->otherCmd);
        w.put(" %u %u\n", cl->readError, cl->writeError);
    }
    return int(w.len);
}

// Traces the page one message per line. v must not be null and must stay valid from the call on,
// since its id is read before format_vdev_proc_page takes the lock; both callers here hold the
// lock already.
void display_vdev_and_all_rdevs(brevan_vDevice *v) {
    tlog_msg(0, "%s", kStars51);
    tlog_msg(0, "Displaying vdev %d", v->vdev);
    char *page = static_cast<char *>(calloc(1, VDEV_PAGE_SIZE));
    if (!page) {
        tlog_msg(0, "cant allocate memory for vdev");
        return;
    }
    format_vdev_proc_page(v, page, VDEV_PAGE_SIZE);
    char line[512];
    for (const char *p = page; *p;) {
        const char *nl = strchr(p, '\n');
        size_t n = nl ? size_t(nl - p) : strlen(p);
        memset(line, 0, sizeof line);
        // A line over 511 characters is cut, and its remainder is dropped, because p moves on by
        // the full length n. The memset before supplies the NUL.
        memcpy(line, p, std::min(n, sizeof line - 1));
        tlog_msg(0, "%s\n", line);
        // Steps over the newline too: for "ab\ncd" p moves by 3, then by 2 onto the final NUL,
        // which ends the loop.
        p += n + (nl ? 1 : 0);
    }
    free(page);
    tlog_msg(0, "%s", kStars51);
}

void Display_Vdevs() {
    // Held over the whole loop, because the step to the next device reads the id of the one just
    // shown.
    memmgr_guard g;
    tlog_msg(0, "%s", kStars51);
    tlog_msg(0, "Displaying all vdevs");
    for (brevan_vDevice *v = enumerate_vdev(0); v; v = enumerate_vdev(uint32_t(v->vdev))) {
        tlog_msg(0, "vdev %d", v->vdev);
        tlog_msg(0, "------------");
        display_vdev_and_all_rdevs(v);
    }
    tlog_msg(0, "%s", kStars51);
}

void Display_vdev_and_all_rdevs_fromvdev(int id) {
    memmgr_guard g;
    // A negative id is stopped before the cast, which would turn -1 into 4294967295. The lookup is
    // made under the lock so that the device cannot be removed before it is displayed.
    brevan_vDevice *v = id >= 0 ? get_vdev(uint32_t(id)) : nullptr;
    if (!v) {
        tlog_msg(0, "Cant locate vdev=%d", id);
        return;
    }
    display_vdev_and_all_rdevs(v);
}

void display_kern_scsi_info() {
    tlog_msg(0, "%s", kStars54);
    tlog_msg(0, "Sleeping %d seconds so that the usermode debug messages show up", 3);
    // Blocks the calling thread for three seconds; on the control FIFO thread, later commands wait
    // that long.
    bv_sleep_ms(3000);
    S_KERN_SCSI_INFO req{0};
    if (brevan_ctl_request(KBV_SCSI_INFO_DUMP, &req) < 0) tlog_msg(0, "ioctl failed 4");
    tlog_msg(0, "%s", kStars54);
}

void pause_vdev(int id) {
    brevan_vDevice *v = get_vdev(uint32_t(id));
    if (!v) {
        tlog_msg(0, "cant find vdev with id %d", id);
        return;
    }
    // Sets the flag and returns without waiting for commands already sent; the device's page shows
    // it as exec_paused.
    v->exec_paused = 1;
    tlog_msg(0, "Paused vdev %d", id);
}

void resume_vdev(int id) {
    brevan_vDevice *v = get_vdev(uint32_t(id));
    if (!v) {
        tlog_msg(0, "cant find vdev with id %d", id);
        return;
    }
    tlog_msg(0, "Resuming vdev %d", id);
    // Resuming goes through this call instead of clearing exec_paused here, and the second message
    // appears only after it has returned.
    brevan_vdev_resume(v);
    tlog_msg(0, "Resumed vdev %d", id);
}

// Stores n as given. The FIFO command admits only 0 to 64 before calling, so any other caller must
// check the range itself.
int set_rep_cmdsout(int n) {
    tlog_msg(0, "Changing replication cmdsout to %d. Old value = %d (can be 0-64; Default=4) ", n,
             int(replication_cmdsout));
    replication_cmdsout = n;
    tlog_msg(0, "replication-cmdsout set to %u", unsigned(n));
    return 0;
}

int set_window_size(int n) {
    if (n < 1 || n > 32767) {
        tlog_msg(0, "window-size %d refused (default = 1024, 1-32767 allowed)", n);
        return -22;
    }
    tlog_msg(0, "Changing window size to %d (default = 1024, 1-32767 allowed)", n);
    // Only the fourth field carries a value, the window size; the others are -1.
    SANRPC_PARAMS p{-1, -1, -1, n, -1, -1};
    SANRPCSetParams(&p);
    return 0;
}

// The first message comes before the range checks, so a refused value leaves it in the trace as
// well. Refusals print the value unsigned: -1 is reported as 4294967295 and too small.
int set_rudp_transport_timeout(int t) {
    tlog_msg(0, "Changing transport timeout to %d sec. (default = 45sec. 5-86400sec allowed)", t);
    if (t > 86400) {
        tlog_msg(0, "transport-timeout %u is too large", unsigned(t));
        return -22;
    }
    if (t < 5) {
        tlog_msg(0, "transport-timeout %u is too small", unsigned(t));
        return -22;
    }
    tlog_msg(0, "setting transport-timeout to %u", unsigned(t));
    // Seconds become milliseconds: 45 gives 45000, and the largest accepted value, 86400, gives
    // 86400000, which still fits an int.
    SANRPC_PARAMS p{-1, -1, -1, -1, -1, t * 1000};
    SANRPCSetParams(&p);
    // Replication keeps its own copy of the time-out, so both have to be set together to stay
    // equal.
    replication_timeout_val = t * 1000;
    return 0;
}
