/*
 * Makes the small decisions around a replication run: reading the replica's address, counting
 * changed blocks from the map headers, and settling which outcome a run reports and as which
 * event. The outcome lives in msg_id, status and remote_error of the rep_copy, where msg_id 0
 * means still open; rep_failure_event maps a message and mode to an event id and text. Two hook
 * tables hand the start, the count and the stop to the change map and management code.
 */
#include "rep_client.h"

#include "bvntrace.h"
#include "evtmgr.h"
#include "sio_critsec.h"
#include "sub5_services.h"
#include "vdev.h"
#include "vdev_umap.h"

int rep_parse_address(const char *text, uint32_t *addr) {
    if (!text) return -22;
    uint32_t value = 0;
    const char *p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (*p != '.') return -22;
            ++p;
        }
        unsigned n = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            // Checked before the digit is added, so n never passes 999 and cannot overflow,
            // however long the text is.
            if (++digits > 3) return -22;
            n = n * 10 + unsigned(*p - '0');
            ++p;
        }
        // A part without digits covers the empty text, two dots in a row and a trailing dot, as in
        // "1.2.3.".
        if (digits == 0 || n > 255) return -22;
        // Earlier parts move up a byte each round: 10, 1, 2, 3 gives 0x0A, 0x0A01, 0x0A0102,
        // 0x0A010203.
        value = (value << 8) | n;
    }
    if (*p != '\0') return -22;
    // Written only after the whole text has passed, so a refused address leaves the caller's value
    // alone; with a null addr the text is just checked.
    if (addr) *addr = value;
    return 0;
}

int rep_area_bitcount(const brevan_umap_area *area, int vdev, int tv_sec, int tv_usec, int *count) {
    if (!area) {
        tlog_msg(0, "brevan_get_bitcount, vdev %d has no replication u-map", vdev);
        return -22;
    }
    if (tv_sec == 0 || uint32_t(tv_sec) == 0xFFFFFFFFu) {
        tlog_msg(0, "brevan_get_bitcount, invalid tv_sec %d", tv_sec);
        return -22;
    }
    const uint32_t sec = uint32_t(tv_sec), usec = uint32_t(tv_usec);
    const rep_umap *prim = area->primary_umap_hires;
    if (prim && prim->hdr.signature == UMAP_SIG_PRIMARY && prim->hdr.from_tv_sec == sec &&
        prim->hdr.from_tv_usec == usec) {
        tlog_msg(1, "brevan_get_bitcount, primary, ts=%d %d, bs=%u", tv_sec, tv_usec, prim->hdr.bits_set);
        if (count) *count = int(prim->hdr.bits_set);
        return 0;
    }
    const rep_umap *sec_map = area->secondary_umap_hires;
    if (sec_map && sec_map->hdr.signature == UMAP_SIG_SECONDARY && sec_map->hdr.from_tv_sec == sec &&
        sec_map->hdr.from_tv_usec == usec) {
        // The primary's changes come on top of the secondary's: 30 and 7 give 37. Without a
        // primary map the secondary's count stands alone.
        const uint32_t bs = sec_map->hdr.bits_set + (prim ? prim->hdr.bits_set : 0);
        tlog_msg(1, "brevan_get_bitcount, secondary, ts=%d %d, bs=%u", tv_sec, tv_usec, bs);
        if (count) *count = int(bs);
        return 0;
    }
    return -22;
}

rep_event rep_failure_event(int msg_id, int mode) {
    struct Row {
        int id;
        char type;
        const char *text;
        int rescan_id;  // 0: the same id and text
        const char *rescan_text;
    };
    static const Row kRows[] = {
        {1030, 'I', "Replication cannot proceed -- replication is already in progress for virtual device %1",
         1053, "Rescan replica cannot proceed -- replication is already in progress for virtual device %1"},
        {1031, 'E', "Replication cannot proceed -- replication control area not present on virtual device %1",
         1049, "Rescan replica cannot proceed -- replication control area not present on virtual device %1"},
        {1032, 'E', "Replication cannot proceed -- replication control area has failed for virtual device %1",
         1050, "Rescan replica cannot proceed -- replication control area has failed for virtual device %1"},
        {1034, 'E', "Replication failed for virtual device %1 -- the network transport returned error %2",
         1048, "Rescan replica failed for virtual device %1 -- the network transport returned error %2"},
        {1035, 'E', "Replication failed for virtual device %1 -- the local disk failed with error %2", 1046,
         "Rescan replica failed for virtual device %1 -- the local disk failed with error %2"},
        {1036, 'E',
         "Replication failed for virtual device %1 -- the local snapshot used up all of the reserved area", 0,
         nullptr},
        {1037, 'E',
         "Replication failed for virtual device %1 -- the replica snapshot used up all of the reserved area",
         0, nullptr},
        {1039, 'E', "Replication failed for virtual device %1 -- the replica device failed with error %2",
         1047, "Rescan replica failed for virtual device %1 -- the replica device failed with error %2"},
        {1054, 'E', "Replication cannot proceed -- a merge is in progress for virtual device %1", 1051,
         "Rescan replica cannot proceed -- a merge is in progress for virtual device %1"},
        {1055, 'E', "Replication failed for virtual device %1 -- replica status returned %2", 1052,
         "Rescan replica failed for virtual device %1 -- replica status returned %2"},
        {1056, 'E', "Replication control area exchange failed for virtual device %1 -- the error code is %2",
         0, nullptr},
        {1059, 'E', "Replication failed for virtual device %1 -- start replication returned %2", 1060,
         "Rescan replica failed for virtual device %1 -- start scan returned %2"},
    };
    // Tested before the mode 3 override, so a stopped run yields no event in any mode.
    if (msg_id == 1092) return {0, 'I', nullptr};
    // Replaces the id before the lookup, so 1034 in mode 3 is reported as 1056.
    if (mode == 3) msg_id = 1056;
    for (const Row &r : kRows) {
        if (r.id != msg_id) continue;
        // A row without a rescan id keeps its normal id and text in mode 2: 1036 stays 1036, while
        // 1034 becomes 1048.
        if (mode == 2 && r.rescan_id) return {r.rescan_id, r.type, r.rescan_text};
        return {r.id, r.type, r.text};
    }
    return {1022, 'E', "Replication failed for virtual device %1 -- error code is %2"};
}

int rep_choose_message(rep_copy *copy, int msg_id, int status, int remote_error) {
    // A nonzero msg_id marks the outcome as taken; status and remote_error then also stay as the
    // first choice left them, so the three always belong together.
    if (copy->msg_id != 0) return 0;
    copy->msg_id = msg_id;
    copy->status = status;
    copy->remote_error = remote_error;
    return 1;
}

void rep_rescan_failed_after_marking(rep_copy *copy) {
    // Only the message changes; status keeps the first choice's value, and the stored remote_error
    // decides which side is named.
    copy->msg_id = copy->remote_error ? 1039 : 1034;
}

rep_copy *brevan_replication_stop(rep_copy *copy) {
    if (!copy) return copy;
    // Makes the test and the write of msg_id one step against a run that fails at the same moment.
    _enter_sio_critsec();
    rep_choose_message(copy, 1092, 1, 0);
    _leave_sio_critsec();
    return copy;
}

namespace {

int get_bitcount(int vdev, int tv_sec, int tv_usec, int *count) {
    int rc = -22;
    run_in_event_context([&] {
        // A negative number is stopped before the cast would turn it into a large unsigned id; it
        // ends as a null area and so as -22.
        brevan_vDevice *v = vdev < 0 ? nullptr : get_vdev(uint32_t(vdev));
        rc = rep_area_bitcount(v ? v->rep_umap : nullptr, vdev, tv_sec, tv_usec, count);
    });
    return rc;
}

const umap_repclient_hooks kClientHooks = {rep_start_replication, get_bitcount};
const mgt_repclient_hooks kTeardownHooks = {brevan_replication_stop};

}  // namespace

void rep_client_install_hooks() {
    umap_set_repclient_hooks(&kClientHooks);
    mgt_set_repclient_hooks(&kTeardownHooks);
}
