// The virtual-disk emulation: the opcode switch at the end of routing. Identification and mode
// commands are answered from stored data and the geometry; reads, writes, synchronise and the digest
// commands become block operations under the range lock; reservation commands go to the
// reservation module. Runs on the event thread.
#include <cstring>

#include "brevan_resv.h"
#include "bv_byteorder.h"
#include "bvntrace.h"
#include "memmgr.h"
#include "umap_queue.h"
#include "vdev.h"
#include "vdev_exec.h"
#include "vdev_exec_status.h"
#include "vdisk_data.h"

namespace {

// While this is null each lookup finds nothing, so INQUIRY is refused and the identify answers
// that need vendor data return -1.
vdisk_inq_source_fn g_inq_source;

// Adapts the installed source to the vdisk_inq_lookup signature; ctx must be the brevan_vDevice,
// as both callers pass it.
const uint8_t *inq_lookup(void *ctx, int code) {
    return g_inq_source ? g_inq_source(static_cast<brevan_vDevice *>(ctx), code) : nullptr;
}

// A caching setting asks for the change map to be written out; a device without a map area has
// nothing to write.
void start_map_flush(brevan_vDevice *v) {
    tlog_msg(2, "vdev %d caching parameter: change map flush", v->vdev);
    umap_queue_start_flush(v);
}

void invalid_field(brevan_direct_result *idres) { post_sense(idres, SK_ILLEGAL_REQUEST, ASC_INVALID_FIELD, 0); }
void out_of_range(brevan_direct_result *idres) { post_sense(idres, SK_ILLEGAL_REQUEST, ASC_OUT_OF_RANGE, 0); }

// Both ends are included: from 2 to 5 tests four bytes.
bool all_zero(const uint8_t *cdb, int from, int to) {
    for (int i = from; i <= to; ++i)
        if (cdb[i]) return false;
    return true;
}

// Sends a response built in the scratch buffer.
void respond(brevan_direct_result *idres, const uint8_t *buf, uint32_t len) {
    brevan_bufferdesc &bd = idres->res.bufdescr;
    // A buffer shorter than the response gets the leading part, and actual_length reports what was
    // placed there. A failed copy ends the request with -12 instead.
    uint32_t n = len < bd.buflen ? len : bd.buflen;
    if (n && brevan_idres_copy(idres, const_cast<uint8_t *>(buf), n, 0) != 0) return post_it(idres, -12);
    idres->res.actual_length = n;
    bd.is_datain = 1;
    post_it(idres, 0);
}

// Reads the command's data (at most the scratch size); the count.
uint32_t read_data(brevan_direct_result *idres, uint8_t *buf) {
    brevan_bufferdesc &bd = idres->res.bufdescr;
    uint32_t n = bd.buflen < uint32_t(VDISK_SCRATCH) ? bd.buflen : uint32_t(VDISK_SCRATCH);
    // The last argument gives the direction: 1 reads from the request's buffer, 0 in respond()
    // fills it. A failed copy counts as no data, so callers must go by the returned count and not
    // assume buf is filled.
    if (n && brevan_idres_copy(idres, buf, n, 1) != 0) n = 0;
    idres->res.actual_length = n;
    bd.is_datain = 0;
    return n;
}

void read_write(brevan_direct_result *idres, brevan_vDevice *v, bool write, uint64_t start, uint64_t count) {
    uint32_t size = v->dev.dev.nblk, bs = v->dev.dev.blksize;
    // The range is checked before anything is narrowed: once it passes, start and count fit 32
    // bits because the device size does. A count of 0 passes when start is below the size.
    if (!vdisk_range_ok(start, count, size)) return out_of_range(idres);
    uint64_t bytes = count * bs;
    // The buffer must hold the whole transfer: 8 blocks of 512 bytes need 4096, and a shorter
    // buffer ends with -14 rather than a partial transfer.
    if (idres->res.bufdescr.buflen < bytes) return post_it(idres, -14);
    // Length and direction are filled in before the request is handed to the block operation.
    idres->res.actual_length = uint32_t(bytes);
    idres->res.bufdescr.is_datain = write ? 0 : 1;
    start_blockdev_operation(idres, v, write ? BV_OP_WRITE_THROUGH : BV_OP_READ, uint32_t(start), uint32_t(count));
}

void synchronise(brevan_direct_result *idres, brevan_vDevice *v) {
    // Covers the whole device from block 0, whatever range the command named.
    start_blockdev_operation(idres, v, BV_OP_SYNC, 0, v->dev.dev.nblk);
}

// Shared by VERIFY(10), which returns no data, and READ BUFFER, which needs room for a 16-byte
// answer. Both take a start and a block count and are held to the device's range like reads and
// writes.
void digest(brevan_direct_result *idres, brevan_vDevice *v, uint64_t start, uint64_t count, bool read_buffer) {
    if (!vdisk_range_ok(start, count, v->dev.dev.nblk)) return out_of_range(idres);
    if (read_buffer) {
        if (idres->res.bufdescr.buflen < 16) return post_it(idres, -14);
        idres->res.bufdescr.is_datain = 1;
        idres->res.actual_length = 16;
    } else {
        idres->res.bufdescr.is_datain = 0;
    }
    start_blockdev_operation(idres, v, 60, uint32_t(start), uint32_t(count));
}

void mode_select(brevan_direct_result *idres, brevan_vDevice *v, brevan_t *a) {
    uint8_t data[VDISK_SCRATCH];
    uint32_t n = read_data(idres, data);
    const uint8_t *cdb = idres->res.command;
    uint32_t plen = 0;
    if (vdisk_check_mode_select_cdb(cdb, &plen) != 0) return invalid_field(idres);
    int caching = 0;
    if (plen) {
        // The check may look only at bytes that were really read, so the CDB's length is cut to
        // the received count.
        if (plen > n) plen = n;
        if (vdisk_check_mode_select_data(cdb, data, plen, &caching) != 0)
            return post_sense(idres, SK_ILLEGAL_REQUEST, ASC_INVALID_PARAM, 0);
        if (caching) start_map_flush(v);
    }
    // The other attachments of this device are told that mode parameters changed (2Ah) at their
    // next chance; the sender is left out because it made the change. This happens for an empty
    // parameter list too.
    for (brevan_t *o = enumerate_attachment(nullptr); o; o = enumerate_attachment(o))
        if (o->vdev == v && o != a) o->unit_attention = 0x2A;
    post_it(idres, 0);
}

// Handles both CDB sizes of RESERVE and RELEASE. It works out whom the reservation is for, passes
// a third party only if bit 10h of byte 1 asks for one, and turns any nonzero result of the
// reservation module into RESERVATION CONFLICT.
void reserve_release(brevan_direct_result *idres, brevan_t *a) {
    const uint8_t *cdb = idres->res.command;
    uint8_t op = cdb[0];
    bool reserve = op == 0x16 || op == 0x56;
    device_id third{};
    bool has_third = (cdb[1] & 0x10) != 0;
    if (op == 0x16 || op == 0x17) {
        if ((cdb[1] & 1) || cdb[5] || (op == 0x17 && (cdb[3] || cdb[4]))) return invalid_field(idres);
        // The 6-byte form has a 3-bit id in bits 1 to 3: byte 1 of 16h sets the third-party flag
        // and gives id 3, stored in the last byte of the 8-byte id.
        third.id[7] = uint8_t((cdb[1] >> 1) & 7);
    } else {
        if ((cdb[1] & 1) || !all_zero(cdb, 4, 6) || cdb[9]) return invalid_field(idres);
        uint32_t plen = load_be16(cdb + 7);
        // Bit 02h selects the long form, where the id is 8 bytes of parameter data and the length
        // must be exactly 8; otherwise byte 3 of the CDB is the id.
        if (has_third && (cdb[1] & 2)) {
            if (plen != 8) return invalid_field(idres);
            uint8_t data[VDISK_SCRATCH];
            if (read_data(idres, data) < 8) return invalid_field(idres);
            memcpy(third.id, data, 8);
        } else {
            third.id[7] = cdb[3];
        }
        idres->res.actual_length = plen;
    }
    const device_id *tp = has_third ? &third : nullptr;
    int rc = reserve ? brevan_reserve_vdev(a, tp) : brevan_release_vdev(a, tp);
    post_it(idres, rc ? int(VDEV_ST_RESV_CONFLICT) : 0);
}

void persistent_in(brevan_direct_result *idres, brevan_t *a) {
    auto *page = static_cast<uint8_t *>(qlnmem_get_page());
    // Without a page the command fails with 55h/03h, insufficient resources.
    if (!page) return post_sense(idres, SK_ILLEGAL_REQUEST, 0x55, 0x03);
    // The page is cleared so that bytes the reservation module leaves unset do not carry old
    // memory to the client.
    memset(page, 0, 4096);
    // len goes in as the room available, at most one page, and comes back as the size of the
    // answer.
    uint32_t len = idres->res.bufdescr.buflen < 4096 ? idres->res.bufdescr.buflen : 4096;
    uint32_t code = brevan_persistent_reserve_in(a, idres->res.command, page, &len);
    if (len) brevan_idres_copy(idres, page, len, 0);
    idres->res.actual_length = len;
    idres->res.bufdescr.is_datain = 1;
    // The data has been copied out by now, so the page can go back before the result is posted.
    qlnmem_free_page(page);
    post_reserve_result(idres, code);
}

void persistent_out(brevan_direct_result *idres, brevan_t *a) {
    uint8_t data[VDISK_SCRATCH];
    uint32_t n = read_data(idres, data);
    // The result arrives through post_reserve_result with idres as its context. The parameter data
    // lives in this stack frame and is gone once this function returns.
    brevan_persistent_reserve_out(a, post_reserve_result, idres, idres->res.command, data, n);
}

void vendor_reset(brevan_direct_result *idres, brevan_vDevice *v, brevan_t *a) {
    const uint8_t *cdb = idres->res.command;
    // Only FFh 02h followed by four zero bytes is accepted; other forms are answered as out of
    // range, not as an invalid field.
    if (cdb[1] != 2 || !all_zero(cdb, 2, 5)) return out_of_range(idres);
    // The reset happens only for a live client that the device still knows; in the other cases the
    // command ends good without one.
    if (a->client && !a->client->dead_client.load() && get_client(v, a->client->id)) reset_vdev(v);
    post_it(idres, 0);
}

}  // namespace

void vdisk_set_inquiry_source(vdisk_inq_source_fn fn) { g_inq_source = fn; }

// Applies a vendor parameter block and returns 0, or 3 for a refusal. The block starts with three
// big-endian words: 06h with the total size, the parameter code, and the size less 12. A
// configuration block therefore begins 0600001Ch, 3, 16.
int process_setparam(const uint8_t *cmd, const uint8_t *databuf, int len, brevan_vDevice *svdp) {
    static const uint8_t head[4] = {0x06, 0x00, 0x00, 0x0C};
    if (!cmd || !databuf || len < 12 || memcmp(cmd, head, 4) != 0) return 3;
    uint32_t code = getlong(databuf);
    if ((code & 0xFF000000u) != 0x06000000u) return 3;
    uint32_t size = code & 0x00FFFFFFu;
    // The size named in the block must fit the data received, which also covers the read at offset
    // 20 below.
    if (size < 12 || size > uint32_t(len) || getlong(databuf + 8) != size - 12) return 3;
    switch (getlong(databuf + 4)) {
        case 1:  // cache
            if (size != 16) return 3;
            start_map_flush(svdp);
            return 0;
        case 3:  // configuration: block count, block size, read-only flag
            if (size != 28) return 3;
            svdp->read_only = getlong(databuf + 20) ? 1 : 0;
            return 0;
    }
    return 3;
}

int brevan_fill_identify_data(uint8_t *buf, int len, const uint8_t *cmd, brevan_vDevice *svdp) {
    static const uint8_t head[4] = {0x02, 0x00, 0x00, 0x0C};
    // Each size is a 4-byte header plus its fields: 32 for identity, 12 for the serial, 32 for the
    // GUID text; sub 3 carries all of them, 4 + 32 + 12 + 32 = 80.
    static const int sizes[4] = {36, 16, 36, 80};
    if (!buf || !cmd || memcmp(cmd, head, 4) != 0 || cmd[4] > 3) return -1;
    int sub = cmd[4], n = sizes[sub];
    if (len < n) return -1;
    const uint8_t *inq = inq_lookup(svdp, -1);
    bool identity = sub == 0 || sub == 3;
    // The identity copy reads up to byte 36 of the stored INQUIRY data, so shorter data is
    // refused.
    if (identity && (!inq || inq[4] + 5 < 36)) return -1;
    memset(buf, 0, size_t(n));
    // Example: sub 3 gives 02030050h, the answer type, the sub code and the length 80.
    store_be32(buf, 0x02000000u + uint32_t(sub) * 65536u + uint32_t(n));
    uint8_t *p = buf + 4;
    if (identity) {
        memcpy(p, inq + 8, 28);  // vendor, product, revision
        // The field is 32 bytes wide but only 28 are copied; the last 4 stay zero from the memset.
        p += 32;
    }
    if (sub == 1 || sub == 3) {
        // The extra byte here and in text takes the terminator, which is not copied into the
        // answer.
        char serial[13];
        brevan_guid_to_serial(svdp->guid, serial);
        memcpy(p, serial, 12);
        p += 12;
    }
    if (sub == 2 || sub == 3) {
        char text[33];
        brevan_guid_to_ascii(svdp->guid, text);
        memcpy(p, text, 32);
    }
    return n;
}

// Picks out the reservation commands, both legacy and persistent, and the vendor reset; each of
// them has its own case in vdisk_exec.
bool vdisk_is_core_opcode(uint8_t op) {
    switch (op) {
        case 0x16: case 0x17: case 0x56: case 0x57: case 0x5E: case 0x5F: case 0xFF: return true;
    }
    return false;
}

// Checks the CDB of each command and passes it to a helper or answers it at once. Each path either
// ends the request or hands it on, so a new case must return after doing so, or the invalid-opcode
// sense at the end would be posted as well.
void vdisk_exec(brevan_direct_result *idres, brevan_vDevice *v, brevan_t *a) {
    const uint8_t *cdb = idres->res.command;
    uint8_t buf[VDISK_SCRATCH];
    uint32_t nblk = v->dev.dev.nblk, bs = v->dev.dev.blksize;
    switch (cdb[0]) {
        case 0x00:  // TEST UNIT READY
            if ((cdb[1] & 0x1F) || !all_zero(cdb, 2, 5)) return invalid_field(idres);
            return post_it(idres, 0);
        case 0x04:  // FORMAT UNIT
            return post_it(idres, 0);
        case 0x08:  // READ(6)
        case 0x0A: {
            if (cdb[5]) return invalid_field(idres);
            uint32_t start = (uint32_t(cdb[1] & 0x1F) << 16) | load_be16(cdb + 2);
            // In the 6-byte form a count of 0 means 256 blocks; the 10-byte forms below pass 0 on
            // as 0. Example: 08 01 02 03 00 00 reads 256 blocks from 010203h.
            uint32_t count = cdb[4] ? cdb[4] : 256;
            return read_write(idres, v, cdb[0] == 0x0A, start, count);
        }
        case 0x12: {  // INQUIRY
            memset(buf, 0, sizeof buf);
            int n = brevan_fill_inquiry_select(buf, VDISK_SCRATCH, cdb, inq_lookup, v, v->vdev);
            if (n < 0) return invalid_field(idres);
            return respond(idres, buf, uint32_t(n));
        }
        case 0x15:
        case 0x55:
            return mode_select(idres, v, a);
        case 0x16:
        case 0x17:
        case 0x56:
        case 0x57:
            return reserve_release(idres, a);
        case 0x1A:
        case 0x5A: {
            // Write protection is reported per client: without a client, or when either of its two
            // rights lacks writing, the medium shows as read-only.
            bool ro = !a->client || !brevan_mode_writes(a->client->attribute) ||
                      !brevan_mode_writes(a->client->connattrib);
            // The write cache is reported as off, which agrees with read_write sending writes as
            // write-through.
            int n = fill_mode_sense_data(buf, cdb, nblk, bs, 0, ro ? 1 : 0);
            if (n < 0) return invalid_field(idres);
            return respond(idres, buf, uint32_t(n));
        }
        case 0x1B:  // START STOP UNIT
            // The immediate bit of byte 1 is tolerated; in byte 4 only the start bit may be set,
            // so eject and power conditions are refused.
            if ((cdb[1] & 0x1E) || cdb[2] || cdb[3] || cdb[4] > 1 || cdb[5]) return invalid_field(idres);
            if (cdb[4] == 1) return post_it(idres, 0);
            // Stopping the unit flushes the device; it is not taken offline.
            return synchronise(idres, v);
        case 0x1D:  // SEND DIAGNOSTIC
            // Only the plain self-test is accepted: its bit (04h) set, the page format bit clear
            // and no parameter list.
            if ((cdb[1] & 0x1C) != 0x04 || !all_zero(cdb, 2, 5)) return invalid_field(idres);
            return post_it(idres, 0);
        case 0x1E:  // PREVENT ALLOW MEDIUM REMOVAL
            // Both prevent and allow are accepted, and neither is remembered.
            if ((cdb[1] & 0x1F) || cdb[2] || cdb[3] || (cdb[4] & 0xFE) || cdb[5]) return invalid_field(idres);
            return post_it(idres, 0);
        case 0x25: {  // READ CAPACITY(10)
            int n = brevan_fill_rc_data(buf, cdb, nblk, bs);
            if (n < 0) return invalid_field(idres);
            return respond(idres, buf, uint32_t(n));
        }
        case 0x28:
        case 0x2A:
            // Mask 07h lets the DPO and FUA bits through without acting on them.
            if ((cdb[1] & 0x07) || cdb[6] || cdb[9]) return invalid_field(idres);
            return read_write(idres, v, cdb[0] == 0x2A, load_be32(cdb + 2), load_be16(cdb + 7));
        case 0x2E:
            if ((cdb[1] & 0x0F) || cdb[6] || cdb[9]) return invalid_field(idres);
            return read_write(idres, v, true, load_be32(cdb + 2), load_be16(cdb + 7));
        case 0x2F:  // VERIFY(10)
            if ((cdb[1] & 0x0F) || cdb[6] || cdb[9]) return invalid_field(idres);
            return digest(idres, v, load_be32(cdb + 2), load_be16(cdb + 7), false);
        case 0x35:  // SYNCHRONIZE CACHE(10)
            // Only the immediate bit (02h) may be set here, and the flush is waited for regardless
            // of it.
            if ((cdb[1] & 0x1D) || cdb[6] || cdb[9]) return invalid_field(idres);
            return synchronise(idres, v);
        case 0x3B:  // WRITE BUFFER
            if ((cdb[1] & 0x1F) != 1 || !all_zero(cdb, 2, 6) || cdb[9]) return invalid_field(idres);
            // Even a well-formed command is refused; the data is read first, which also sets
            // actual_length.
            read_data(idres, buf);
            return post_sense(idres, SK_ILLEGAL_REQUEST, ASC_INVALID_PARAM, 0x01);
        case 0x3C:  // READ BUFFER
            // Mode 1 is used as a digest request: bytes 2 to 5 are the start block and bytes 7 and
            // 8 the block count.
            if ((cdb[1] & 0x1F) != 1 || cdb[6] || cdb[9]) return invalid_field(idres);
            return digest(idres, v, load_be32(cdb + 2), load_be16(cdb + 7), true);
        case 0x5E:
        case 0x5F:
            // Persistent reservations go to the device itself when it handles them and the first
            // extent starts at its block 0; otherwise the reservation module answers.
            if (v->persistent_resv_by_dev == 1 && v->dev.first && v->dev.first->startblk == 0)
                return vdev_exec_direct(idres, v);
            return cdb[0] == 0x5E ? persistent_in(idres, a) : persistent_out(idres, a);
        case 0xEC:
            return invalid_field(idres);
        case 0xFF:
            return vendor_reset(idres, v, a);
    }
    post_sense(idres, SK_ILLEGAL_REQUEST, ASC_INVALID_OPCODE, 0);
}
