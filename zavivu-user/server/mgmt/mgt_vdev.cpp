// Management handlers for devices, clients and server settings; stored INQUIRY pages.
#include "mgt_vdev.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "blockdev.h"
#include "bvntrace.h"
#include "mgt_ioctl.h"
#include "qlnlog.h"
#include "tracelog.h"
#include "vdev_teardown.h"

// Carries out the management commands that create devices, add and remove their clients, keep
// their stored INQUIRY pages and change server settings. Record handlers copy words out of the
// caller's buffer; the entries behind a record's header are read at a fixed stride, relying on a
// length check made before the call. Creating a device builds its pages, then its segments, and
// only then its proc entry and the active count; a failure in the first two discards the device.
// Pages hang on the device's own list, which lookup, replacement and removal share. Handlers
// answer 0 or a negative errno.
std::atomic<int> num_active_vdev{0};

namespace {

// Copies four bytes in machine byte order, so the offset needs no alignment. Nothing is checked
// here: the caller keeps off + 4 within the record.
int32_t word_at(const void *buf, size_t off) {
    int32_t v;
    memcpy(&v, static_cast<const char *>(buf) + off, 4);
    return v;
}

// Steps back from the embedded link to the page that holds it; the list head on the device is not
// part of a page and must not be passed.
inqdata_page *page_of_link(brevan_list_head *l) {
    return reinterpret_cast<inqdata_page *>(reinterpret_cast<char *>(l) - offsetof(inqdata_page, link));
}

// One allocation: the record, then its data.
inqdata_page *new_page(int page, int len) {
    // calloc leaves the data bytes zero, and initialize_inqdata relies on that for text it does
    // not fill. Record and data share one block, so a single free releases both and data must not
    // be freed by itself.
    auto *p = static_cast<inqdata_page *>(calloc(1, sizeof(inqdata_page) + size_t(len)));
    if (!p) return nullptr;
    p->page = page;
    p->len = len;
    p->data = reinterpret_cast<uint8_t *>(p + 1);
    brevan_list_init(&p->link);
    return p;
}

void free_page(inqdata_page *p) {
    brevan_list_del(&p->link);
    free(p);
}

// Takes a client off its device and gives it back to the pool.
void release_client(brevan_vDevice *v, brevan_client *c) {
    qlnmem_lock();
    brevan_list_del(&c->link);
    v->client_count--;
    qlnmem_unlock();
    // The destructor is called by hand because the storage returns to client_pool instead of going
    // through delete; c is gone after the next line.
    c->~brevan_client();
    qln_objectlist_free(client_pool, c);
}

// A device that never became visible to management: its segments, pages and record go.
void discard_new_vdev(brevan_vDevice *v) {
    brevan_rDevice *s = v->dev.first;
    while (s) {
        // The successor is read first, since s must not be touched once it has been removed.
        brevan_rDevice *next = s->next_rdev;
        brevan_remove_srdp(s);
        s = next;
    }
    v->dev.first = v->dev.last = nullptr;
    v->dev.childCount = 0;
    free_all_inqdata(v);
    free_vdev(uint32_t(v->vdev));
}

}  // namespace

ioctl_rdev rdev_entry_at(const void *entries, int i) {
    // Entries lie MGT_RDEV_ENTRY bytes apart in the record; copying one out avoids any alignment
    // demand on the buffer.
    ioctl_rdev e;
    memcpy(&e, static_cast<const char *>(entries) + size_t(i) * MGT_RDEV_ENTRY, sizeof e);
    return e;
}

bool rdev_entry_fits(const ioctl_rdev &e) {
    // Both ends are inclusive, so start 5 and end 5 is one block. Bounding the end alone is
    // enough, because the start is not above it.
    return e.startblk <= e.endblk && e.endblk <= UINT32_MAX;
}

brevan_rDevice *new_srdp_of_entry(const ioctl_rdev &e, uint32_t blksize, int is_virtual) {
    // This test must precede the casts below, which would otherwise cut a 64-bit block number down
    // to a different, valid-looking one.
    if (!rdev_entry_fits(e)) return nullptr;
    return brevan_new_srdp(e.pdev_guid, uint32_t(e.startblk), uint32_t(e.endblk), blksize, is_virtual);
}

namespace {

// Gives a new device its segments and its I/O entry point. On failure the segments already linked
// stay on the device, and brevan_add_vdev frees them through discard_new_vdev.
int brevan_add_vdev_resource(brevan_vDevice *v, const ioctl_add_vdev &r, const char *entries) {
    int id = r.vdev_id;
    v->entry_dev = &v->dev.dev;
    v->dev.dev.user_io_func = vdev_io;
    // Records where a segment keeps its next pointer, as a byte offset within brevan_rDevice.
    v->dev.next_ofs = int(offsetof(brevan_rDevice, next_rdev));
    // A copy device gets no segments even if the record announces some. A virtual disk without
    // entries still takes the other branch, where its total of 0 must equal the announced size.
    if (r.iType == VDEV_TYPE_COPY || (r.iType != VDEV_TYPE_VDISK && r.rdevCount == 0)) {
        tlog_msg(1, "brevan_add_vdev_resource, copymgr or stillglass device added");
    } else {
        uint64_t total = 0;
        for (int i = 0; i < r.rdevCount; ++i) {
            const ioctl_rdev e = rdev_entry_at(entries, i);
            brevan_rDevice *s = new_srdp_of_entry(e, uint32_t(r.blkSize), r.iType == VDEV_TYPE_VDISK);
            if (!s) {
                tlog_msg(0, "brevan_add_vdev_resource, cannot get srdp, return -ENODEV");
                return -ENODEV;
            }
            if (link_brevan_compound_dev(&v->dev, s) != 0) {
                // The segment did not get onto the device's list, so the caller's clean-up would
                // not find it; it is removed here.
                brevan_remove_srdp(s);
                tlog_msg(0, "brevan_add_vdev_resource, cannot get srdp, return -ENODEV");
                return -ENODEV;
            }
            // Inclusive ends again: blocks 100 to 199 add 100. The sum is 64 bits wide, so several
            // large segments cannot wrap it before the comparison with the size.
            total += e.endblk - e.startblk + 1;
            tlog_msg(3, "add_vdev_resource: rdevCount = %d", i + 1);
        }
        if (r.iType == VDEV_TYPE_VDISK && total != r.size) {
            tlog_msg(
                0,
                "brevan_add_vdev_resource, vdev size %u does NOT match the total size of rdev(s) %u, return "
                "-ENODEV",
                uint32_t(r.size), uint32_t(total));
            return -ENODEV;
        }
    }
    // Checked for every device type before nblk, which is given a 32-bit value, is set from the
    // size.
    if (r.size > UINT32_MAX) {
        tlog_msg(0, "brevan_add_vdev_resource, vdev %d size %llu is beyond 32-bit blocks, return -ENODEV", id,
                 (unsigned long long)r.size);
        return -ENODEV;
    }
    v->dev.dev.nblk = uint32_t(r.size);
    v->access_lock = &v->this_access_lock;
    if (r.iType == VDEV_TYPE_DIRECT && v->dev.first) {
        tlog_msg(1, "Direct Device: so set entry-device to a srdp");
        // I/O for a direct device enters at its first segment's own dev instead of the compound
        // device set above.
        v->entry_dev = &v->dev.first->dev;
    }
    v->rep_umap = nullptr;
    memset(&v->replicaDev, 0, sizeof v->replicaDev);
    // Has to follow the memset, which would leave the id at 0 instead of -1.
    v->replicaDev.replicaID = -1;
    v->isReplica = 0;
    return 0;
}

}  // namespace

// ---- INQUIRY pages --------------------------------------------------------------------------------

inqdata_page *locate_inqdata_record(brevan_vDevice *vdev, int page) {
    if (!vdev) return nullptr;
    for (brevan_list_head *l = vdev->inqpages.next; l != &vdev->inqpages; l = l->next)
        if (page_of_link(l)->page == page) return page_of_link(l);
    return nullptr;
}

// The pointer leads into the page's own allocation: the device keeps ownership, and it dangles
// once that page is replaced or removed.
uint8_t *locate_inqdata_page(brevan_vDevice *vdev, int page) {
    inqdata_page *p = locate_inqdata_record(vdev, page);
    return p ? p->data : nullptr;
}

const uint8_t *brevan_stored_inqdata(brevan_vDevice *vdev, int page) {
    return locate_inqdata_page(vdev, page);
}

void free_all_inqdata(brevan_vDevice *vdev) {
    while (!brevan_list_empty(&vdev->inqpages)) free_page(page_of_link(vdev->inqpages.next));
}

// Builds the standard data and pages 0x00, 0x80 and 0x83, and links them only when all four exist,
// so a failure leaves the device's list as it was. The device's number, type and guid must be set
// beforehand.
int initialize_inqdata(brevan_vDevice *vdev, const ioctl_add_vdev *rec) {
    constexpr size_t kHexChars = 16;
    constexpr size_t kTextRoom = sizeof rec->szInqStr - kHexChars;  // what the field holds after the digits
    int id = vdev->vdev;
    uint8_t head[8];
    if (hexDecode(rec->szInqStr, head) != 0) {
        tlog_msg(0, "initialize_inqdata(%d), inquiry header is not hexadecimal, return -EINVAL", id);
        return -EINVAL;
    }
    // Byte 4 counts the bytes after itself, so the whole page is L + 5 long. The limits give 8 to
    // 255 bytes: at least the decoded header must fit.
    unsigned L = head[4];
    if (L > 250) {
        tlog_msg(0, "initialize_inqdata(%d), length(%u) is too large, return -EINVAL", id, L + 5);
        return -EINVAL;
    }
    if (L < 3) {
        tlog_msg(0, "initialize_inqdata(%d), length(%u) is too small, return -EINVAL", id, L + 5);
        return -EINVAL;
    }
    bool with_serial =
        L == 31 && (vdev->devType == VDEV_TYPE_VDISK || vdev->devType == VDEV_TYPE_OTHER_VDISK);
    // For L = 31 the page grows from 36 to 52 bytes: the serial takes bytes 36 to 47, four spaces
    // take 48 to 51, and byte 4 becomes 47, which is 52 - 5.
    unsigned len = L + 5 + (with_serial ? 16 : 0);
    char serial[13];
    brevan_guid_to_serial(vdev->guid, serial);

    inqdata_page *std_page = new_page(-1, int(len));
    if (!std_page) {
        tlog_msg(0, "initialize_inqdata(%d), cannot allocate(%u), return -ENOMEM", id, len);
        return -ENOMEM;
    }
    uint8_t *d = std_page->data;
    memcpy(d, head, 8);
    // After the 8 header bytes, L + 5 - 8 = L - 3 remain; L = 31 copies up to 28. The second bound
    // keeps the read inside szInqStr when L promises more than the field holds.
    memcpy(d + 8, rec->szInqStr + kHexChars, std::min<size_t>(L - 3, kTextRoom));  // the rest stays zero
    if (with_serial) {
        d[4] = 47;
        memcpy(d + 36, serial, 12);
        memset(d + 48, ' ', 4);
    }

    inqdata_page *p00 = new_page(0x00, 7);
    inqdata_page *p80 = p00 ? new_page(0x80, 16) : nullptr;
    inqdata_page *p83 = p80 ? new_page(0x83, 48) : nullptr;
    // Each allocation is tried only if the one before succeeded, so a null p83 stands for a
    // failure of any of the three.
    if (!p83) {
        if (!p00)
            tlog_msg(0, "initialize_inqdata(%d), page 0 cannot allocate(%u), return -ENOMEM", id, 7u);
        else if (!p80)
            tlog_msg(0, "initialize_inqdata(%d), page 0x80 cannot allocate(%u), return -ENOMEM", id, 16u);
        else
            tlog_msg(0, "initialize_inqdata(%d), page 0x83 cannot allocate(%u), return -ENOMEM", id, 48u);
        // None of the pages is on a list yet, so plain free is enough, and it accepts the null
        // ones.
        free(std_page);
        free(p00);
        free(p80);
        return -ENOMEM;
    }
    const uint8_t pq = d[0];
    const uint8_t page0[7] = {pq, 0x00, 0, 3, 0x00, 0x80, 0x83};
    memcpy(p00->data, page0, 7);
    const uint8_t h80[4] = {pq, 0x80, 0, 12};
    memcpy(p80->data, h80, 4);
    memcpy(p80->data + 4, serial, 12);
    // The sizes nest: 8 vendor bytes and 32 guid characters make the 40 of the last byte; with the
    // 4-byte descriptor header that is the 44 in byte 3, and with the page header 48 in all.
    const uint8_t h83[8] = {pq, 0x83, 0, 44, 2, 0, 0, 40};
    memcpy(p83->data, h83, 8);
    memcpy(p83->data + 8, d + 8, 8);  // vendor field of the standard data
    char ascii[33];
    brevan_guid_to_ascii(vdev->guid, ascii);
    memcpy(p83->data + 16, ascii, 32);

    brevan_list_add_tail(&vdev->inqpages, &std_page->link);
    brevan_list_add_tail(&vdev->inqpages, &p00->link);
    brevan_list_add_tail(&vdev->inqpages, &p80->link);
    brevan_list_add_tail(&vdev->inqpages, &p83->link);
    return 0;
}

bool is_separator(char c) {
    return c == '\t' || c == ' ';
}
// A newline ends the text just as a null does, so nothing after the first line is read.
bool is_terminator(char c) {
    return c == '\0' || c == '\n';
}

// Moves the caller's pointer past separators and tells whether a field follows; the pointer then
// stands on that field's first character.
bool parse_available(const char **p) {
    while (is_separator(**p)) ++*p;
    return !is_terminator(**p);
}

int parse_integer(const char **p) {
    while (is_separator(**p)) ++*p;
    // End of text also gives -1, which is a valid page number, so brevan_set_inqdata calls
    // parse_available before each number.
    if (is_terminator(**p)) return -1;
    int sign = 1;
    // Each minus flips the sign, so "--5" reads as 5. Digits are decimal and reading stops at the
    // first other character, leaving the pointer there.
    while (**p == '-') {
        sign = -sign;
        ++*p;
    }
    int v = 0;
    while (**p >= '0' && **p <= '9') {
        v = v * 10 + (**p - '0');
        ++*p;
    }
    return sign * v;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int brevan_set_inqdata(const char *text) {
    const char *p = text;
    if (!parse_available(&p)) return -EINVAL;
    int id = parse_integer(&p);
    brevan_vDevice *v = get_vdev(uint32_t(id));
    if (!v) {
        tlog_msg(0, "brevan_set_inqdata, cannot find vdev %d, return -EINVAL", id);
        return -EINVAL;
    }
    if (!parse_available(&p)) {
        free_all_inqdata(v);
        return 0;
    }
    // The page is written in decimal: 128 selects page 0x80, and -1 the standard data.
    int page = parse_integer(&p);
    if (page < -1 || page > 255) {
        tlog_msg(0, "brevan_set_inqdata(%d), invalid page %d, return -EINVAL", id, page);
        return -EINVAL;
    }
    if (!parse_available(&p)) {
        inqdata_page *old = locate_inqdata_record(v, page);
        if (!old) {
            tlog_msg(0, "brevan_set_inqdata(%d), remove page %d not found, return -EINVAL", id, page);
            return -EINVAL;
        }
        free_page(old);
        return 0;
    }
    const char *hex = p;
    int n = 0;
    while (!is_terminator(hex[n]) && !is_separator(hex[n])) ++n;
    // Two digits make a byte, so the longest accepted text is 510 digits, or 255 bytes. n is at
    // least 1 here because parse_available found a character.
    if (n % 2 != 0 || n >= 511) {
        tlog_msg(0, "brevan_set_inqdata(%d), invalid length %d, return -EINVAL", id, n);
        return -EINVAL;
    }
    std::vector<uint8_t> data(size_t(n / 2));
    for (int i = 0; i < n; i += 2) {
        int hi = hexval(hex[i]), lo = hexval(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            tlog_msg(0, "brevan_set_inqdata(%d), invalid character %c in inqdata, return -EINVAL", id,
                     hi < 0 ? hex[i] : hex[i + 1]);
            return -EINVAL;
        }
        data[size_t(i / 2)] = uint8_t(hi << 4 | lo);
    }
    int have = int(data.size());
    // Stays -1 when the data is too short to hold its length byte, which can never equal the size
    // read. For page 128, "0080000141" has length byte 1, so 1 + 4 = 5 bytes are expected and 5
    // were read.
    int expected = -1;
    if (page == -1 && have > 4) expected = data[4] + 5;
    if (page != -1 && have > 3) expected = data[3] + 4;
    if (expected != have) {
        tlog_msg(
            0, "brevan_set_inqdata(%d), invalid length in inquiry data, expected %d, read %d, return -EINVAL",
            id, expected, have);
        return -EINVAL;
    }
    inqdata_page *np = new_page(page, have);
    if (!np) {
        tlog_msg(0, "brevan_set_inqdata(%d), cannot allocate memory, return -ENOMEM", id);
        return -ENOMEM;
    }
    memcpy(np->data, data.data(), data.size());
    // The old page goes only after the new one is allocated and filled, so every refusal above
    // leaves it in place.
    if (inqdata_page *old = locate_inqdata_record(v, page)) free_page(old);
    brevan_list_add_tail(&v->inqpages, &np->link);
    return 0;
}

// ---- devices --------------------------------------------------------------------------------------

int brevan_add_vdev(void *buffer, int) {
    ioctl_add_vdev r;
    memcpy(&r, buffer, sizeof r);
    uint32_t id = uint32_t(r.vdev_id);
    if (id == 0 || id == 0xFFFFFFFFu) {
        tlog_msg(0, "brevan_add_vdev, id %d is not a valid virtual device number", r.vdev_id);
        return -EINVAL;
    }
    // An id whose removal is still pending counts as taken, even though get_vdev may no longer
    // find it.
    if (get_vdev(id) || brevan_vdev_removal_pending(id)) {
        tlog_msg(0, "brevan_add_vdev, virtual device (%d) already exists", r.vdev_id);
        return -EEXIST;
    }
    brevan_vDevice *v = new_vdev(id);
    if (!v) {
        tlog_msg(0, "brevan_add_vdev, unable to allocate memory for vdev %d, return -ENOMEM", r.vdev_id);
        return -ENOMEM;
    }
    // Type and guid are set before initialize_inqdata, which reads them to choose the serial
    // layout and to derive the serial and the identifier.
    v->devType = r.iType;
    v->dev.dev.blksize = uint32_t(r.blkSize);
    v->minor = -1;
    v->mirrorDev = nullptr;
    v->shutting_down = 0;
    v->reserved_by = nullptr;
    v->exec_cmdsout = 0;
    v->exec_cmdsqueued = 0;
    v->exec_paused = 0;
    memcpy(v->guid, r.guid, sizeof r.guid);
    int rc = initialize_inqdata(v, &r);
    if (rc == 0) rc = brevan_add_vdev_resource(v, r, static_cast<const char *>(buffer) + sizeof r);
    if (rc != 0) {
        discard_new_vdev(v);
        return rc;
    }
    // Published and counted last, after every step that can fail, so discard_new_vdev has neither
    // to undo.
    build_brevan_proc_dir_device(v, int(id));
    num_active_vdev++;
    return 0;
}

// ---- clients --------------------------------------------------------------------------------------

int brevan_add_clients(void *buffer, int) {
    const char *b = static_cast<const char *>(buffer);
    int id = word_at(b, 0), count = word_at(b, 4);
    brevan_vDevice *v = get_vdev(uint32_t(id));
    if (!v) {
        tlog_msg(0, "brevan_add_client, virtual id %d doesn't exist", id);
        return -EINVAL;
    }
    if (v->stillpoint) {
        tlog_msg(0, "brevan_add_client, can't add clients to stillpoint %d", id);
        return -EINVAL;
    }
    if (v->devType == VDEV_TYPE_VDISK && v->rep_umap) {
        int rc = mgt_umap().get_umaps(v);
        if (rc) {
            tlog_msg(0, "brevan_add_clients, error %d getting umaps for vdev %d, return -EINVAL", rc, id);
            return -EINVAL;
        }
    }
    if (count < 1) {
        tlog_msg(0, "Invalid clientCount %d, Cannot add clients for vdev %d", count, id);
        return 0;
    }
    // Remembers only the clients this call created, so running out of memory takes those back and
    // leaves earlier clients of the device alone.
    std::vector<brevan_client *> added;
    for (int i = 0; i < count; ++i) {
        size_t off = sizeof(ioctl_client_info) + size_t(i) * MGT_CLIENT_ENTRY;
        int cid = word_at(b, off), attr = word_at(b, off + 4);
        if (get_client(v, cid)) {
            tlog_msg(3, "Client %d already exists for vdev %d: Not added", cid, id);
            continue;
        }
        brevan_client *c = brevan_new_client(v, cid, attr);
        if (!c) {
            tlog_msg(0, "No memory to add client %d for vdev %d", cid, id);
            for (brevan_client *a : added) release_client(v, a);
            return -ENOMEM;
        }
        added.push_back(c);
    }
    return 0;
}

// Unknown client ids are skipped. A client is released only if nothing is attached after the
// detach; otherwise it stays on the device, marked dead.
int brevan_remove_clients(void *buffer, int) {
    const char *b = static_cast<const char *>(buffer);
    int id = word_at(b, 0), count = word_at(b, 4);
    brevan_vDevice *v = get_vdev(uint32_t(id));
    if (!v) {
        tlog_msg(0, "brevan_remove_client, unable to find vdev %d in the table", id);
        return -EINVAL;
    }
    for (int i = 0; i < count; ++i) {
        brevan_client *c =
            get_client(v, word_at(b, sizeof(ioctl_client_info) + size_t(i) * MGT_CLIENT_ENTRY));
        if (!c) continue;
        c->dead_client = 1;
        brevan_do_detach(c, uint32_t(id));
        if (c->attached == 0) release_client(v, c);
    }
    return 0;
}

// ---- server settings ------------------------------------------------------------------------------

int brevan_set_debug_level(int level) {
    // Refused before anything is stored, so a negative level leaves the current one in force.
    if (level < 0) {
        tlog_msg(0, "brevan_set_debug_level, debug level (%d) is invalid, return -EINVAL", level);
        return -EINVAL;
    }
    qlnbase_debug_level = level;
    set_tlog_level(level);
    if (level > 3) {
        SioTraceMask = 0xFFFFFFFFu;
        TraceWantLinefeed = 1;
    }
    tlog_msg(1, "brevan_set_debug_level, debug level (%d) is set", level);
    return 0;
}

int brevan_set_snmp_level(int level) {
    snmp_level = level;
    if (level < 0) {
        tlog_msg(0, "brevan_set_snmp_level, snmp level (%d) is invalid, return -EINVAL", level);
        return -EINVAL;
    }
    QLNInitSNMP(level);
    tlog_msg(1, "brevan_set_snmp_level, snmp level (%d) is set", level);
    return 0;
}

int brevan_process_buffer_size(int size) {
    buffer_size = size;
    if (size < 0) {
        tlog_msg(0, "brevan_process_buffer_size, buffer size (%d) is invalid, return -EINVAL", size);
        return -EINVAL;
    }
    return 0;
}

int brevan_failover_id_range(const ioctl_failover_id_range *r) {
    std::unique_lock<std::mutex> g(failover_range_lock);
    failover_id_range *slots = r->id_type == 0 ? vdevRange : clntRange;
    // A reference, so the assignments below update the shared index of the chosen table. An
    // id_type of 0 selects devices, any other value clients.
    int &index = r->id_type == 0 ? vdevRangeIndex : clntRangeIndex;
    int found = -1;
    for (int i = 0; i < 2; ++i)
        if (slots[i].min == r->min && slots[i].max == r->max) found = i;
    if (r->action == 0) {
        // A range already present keeps its slot; a new one takes the slot at index, and the other
        // slot is next. From index 0, adding 1-10, 20-30 and 40-50 fills slot 0, then slot 1, then
        // overwrites slot 0.
        int slot = found >= 0 ? found : index;
        slots[slot] = {r->min, r->max};
        index = 1 - slot;
    } else if (found >= 0) {
        slots[found] = {-1, -1};
        // The emptied slot is reused first, so the next new range does not displace the remaining
        // one.
        index = found;
    }
    g.unlock();
    tlog_msg(1, "brevan_failover_id_range, min: %d, max: %d, type: %d, action: %d", r->min, r->max,
             r->id_type, r->action);
    return 0;
}

int brevan_is_failover(int state) {
    if (state != 0 && state != 1) {
        tlog_msg(0, "brevan_is_failover, invalid failover state (%d), return -EINVAL", state);
        return -EINVAL;
    }
    isFailover = state;
    brevan_kernel_is_failover(state);
    return 0;
}

int brevan_remove_n_resource(void *buffer, int) {
    const char *b = static_cast<const char *>(buffer);
    int cmd = word_at(b, 0), count = word_at(b, 4);
    auto id_at = [b](int i) { return word_at(b, sizeof(ioctl_n_resource) + 4 * size_t(i)); };
    // With command 0 the segments of all listed devices are disabled in a first pass, before the
    // second pass removes any device.
    if (cmd == 0) {
        for (int i = 0; i < count; ++i)
            if (brevan_vDevice *v = get_vdev(uint32_t(id_at(i)))) brevan_disable_vdev_segments(v);
    }
    // Each id is looked up again here, so one that no longer names a device, such as a repeated id
    // already removed, is passed over.
    for (int i = 0; i < count; ++i)
        if (get_vdev(uint32_t(id_at(i)))) brevan_process_remove_resource_by_id(id_at(i), cmd);
    return 0;
}
