// Path failures: the path-error hook, failover between groups, the vendor commands that move a unit
// between array controllers, the verification after a unit attention, and the path checker that puts
// paths back into service and fails units back to their preferred group.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bvntrace.h"
#include "qlnalias.h"
#include "zavivuipc.h"
#include "zv_util.h"

namespace {

using lun_guard = std::lock_guard<std::recursive_mutex>;

// A path address held by value, so it can be read under a list's lock and used for SCSI commands
// and requests after the lock is released.
struct acsl {
    uint8_t h, c, i, l;
};

constexpr int kSkipFailedGroupSec = 20000;  // a group found without a usable path is not tried again

// ---- wrong-controller sense --------------------------------------------------------------------------

enum { WC_FAILOVER, WC_RETRY };
// One sense pattern of one family. A match requires the family, the low four bits of sense byte 2
// (key), byte 12 (asc) and byte 13 (ascq); the two flags then refine when and for what the row
// counts.
struct wrong_controller {
    int family;
    uint8_t key, asc, ascq;
    bool len_tested;    // the additional sense length must be at least 6
    bool tur_inactive;  // a TEST UNIT READY answered so means the other controller owns the unit
    int action;
};
// Searched top down and the first match wins, so a more specific row for the same codes would have
// to stand first. WC_FAILOVER makes handle_path_error move the unit to another group without
// disabling the path; WC_RETRY just sends the command again, because the array is already moving
// the unit.
const wrong_controller kWrongController[] = {
    {LUN_LSI, 5, 0x94, 0x01, true, false, WC_FAILOVER},
    {LUN_MYLEX, 5, 0x25, 0x00, true, false, WC_FAILOVER},
    {LUN_VANTRIX, 5, 0x04, 0x00, true, false, WC_FAILOVER},
    {LUN_VANTRIX, 2, 0x04, 0x03, true, false, WC_FAILOVER},
    {LUN_HSG80, 2, 0x04, 0x02, true, true, WC_FAILOVER},
    {LUN_MSA1000, 5, 0x20, 0x00, true, false, WC_FAILOVER},
    {LUN_T300, 2, 0x04, 0x88, false, true, WC_FAILOVER},
    {LUN_T300, 2, 0x90, 0x00, false, true, WC_FAILOVER},
    {LUN_T300, 2, 0x90, 0x01, false, false, WC_RETRY},
};

// Used for log text. The names are indexed by the family number, so their order must follow the
// LUN_ constants; a number outside the range gives an empty string.
const char *family_name(int family) {
    static const char *const names[] = {"", "LSI", "Vantrix", "T300", "HSG80", "MSA1000", "Mylex"};
    return family >= 0 && family <= LUN_MYLEX ? names[family] : "";
}

const wrong_controller *wrong_controller_sense(int family, const uint8_t *s) {
    // The mask drops the top bit and the lowest bit: 70h, 71h, F0h and F1h all give 70h and pass,
    // while descriptor format 72h stays 72h and is refused. The byte positions used below hold for
    // fixed format alone. Where len_tested is set, byte 7 must be at least 6, since the length
    // counts from byte 8 and six bytes reach exactly to byte 13.
    if ((s[0] & 0x7E) != 0x70) return nullptr;  // fixed format only
    for (const wrong_controller &w : kWrongController)
        if (w.family == family && (s[2] & 0x0F) == w.key && s[12] == w.asc && s[13] == w.ascq &&
            (!w.len_tested || s[7] >= 6))
            return &w;
    return nullptr;
}

// ---- small pieces ------------------------------------------------------------------------------------

acsl addr_of(const alias_task_list *t) {
    return {t->host, t->channel, t->id, t->lun};
}

// Returns a snapshot of the group's addresses, empty for a null group. Callers walk the copy while
// they send SCSI commands and path-map requests, which must not happen with storage_lun_lock held.
std::vector<acsl> members_of(const alias_group_list *g) {
    lun_guard lk(storage_lun_lock);
    std::vector<acsl> v;
    for (const storage_path_list *m = g ? g->alias : nullptr; m; m = m->next)
        v.push_back({m->host, m->channel, m->id, m->lun});
    return v;
}

bool in_group(alias_group_list *g, acsl p) {
    return Is_acsl_belong_to_group(g, p.h, p.c, p.i, p.l) != 0;
}

// The active group of the unit that holds the path.
alias_group_list *active_group_of(storage_lun *u, acsl p) {
    // The pointer is used after this lock is gone, so the caller must hold a pin on the unit
    // (ref_count) or the lock itself. A path may be listed in more than one group; the first
    // active one in list order is returned.
    lun_guard lk(storage_lun_lock);
    for (alias_group_list *g = u->alias_list; g; g = g->next)
        if (g->active && in_group(g, p)) return g;
    return nullptr;
}

// Answers null when the unit has no active group, the state a failed failover leaves behind.
// resume_path_to_zavivu relies on this to decide whether a returning path may bring up its own
// group.
alias_group_list *any_active_group(storage_lun *u) {
    lun_guard lk(storage_lun_lock);
    for (alias_group_list *g = u->alias_list; g; g = g->next)
        if (g->active) return g;
    return nullptr;
}

void set_active(alias_group_list *g) {
    lun_guard lk(storage_lun_lock);
    g->active = 1;
}

// Maps the path to the unit's GUID in the kernel and then reports status 1. out_of_service is the
// counterpart: it maps the path to no_guid and reports status 0. Neither touches the path's active
// flag, which disable_path and the path checker handle.
void into_service(acsl p, const uint8_t *guid) {
    brevan_modify_pdev_guid(p.h, p.c, p.i, p.l, guid);
    invoke_path_change_messages(p.h, p.c, p.i, p.l, 1);
}
void out_of_service(acsl p) {
    brevan_modify_pdev_guid(p.h, p.c, p.i, p.l, no_guid);
    invoke_path_change_messages(p.h, p.c, p.i, p.l, 0);
}

// Disables the path; true (and the checker woken) when it was active.
bool disable_path(acsl p) {
    // A path that was already disabled posts nothing, so repeated errors on it do not wake the
    // checker again.
    if (!mp_disable_storage_path_by_acsl(p.h, p.c, p.i, p.l)) return false;
    sem_post(&active_path_sem);
    return true;
}

// One hold fewer on the unit; the count left.
int release_unit(storage_lun *u) {
    lun_guard lk(storage_lun_lock);
    if (u->ref_count > 0) --u->ref_count;
    return u->ref_count;
}

// The hook is entered only while it is installed; removal waits for the calls that are running.
std::mutex hook_mu;
std::condition_variable hook_cv;
bool hook_open = false;
int hook_calls = 0;

// Counts one running call of the hook for as long as the object lives. A call that finds the hook
// closed is not counted, and its destructor must then leave hook_calls alone, or the count would
// drop below the number of calls still running and removal could return too early.
struct hook_call {
    bool entered;
    hook_call() {
        std::lock_guard<std::mutex> g(hook_mu);
        entered = hook_open;
        if (entered) ++hook_calls;
    }
    ~hook_call() {
        if (!entered) return;
        std::lock_guard<std::mutex> g(hook_mu);
        if (--hook_calls == 0) hook_cv.notify_all();
    }
};

// Steps 2 to 7 of a path error on a unit pinned by the caller. *kept: a queued task took the pin over.
int handle_path_error(storage_lun *u, const uint8_t *guid, acsl p, uint8_t target_status,
                      const uint8_t *sense, bool *kept) {
    char gt[37];
    expand_guid(guid, gt);
    bool disable = true, failover = false;
    // This test comes before the sense data is read: a unit with a single group keeps its last
    // usable path whatever the error was, and the command fails. With two usable paths, the first
    // to fail can be disabled, and an error on the second ends here.
    alias_group_list *g = active_group_of(u, p);
    if (!g || (u->group_num == 1 && is_last_valid_path(g, p.h, p.c, p.i, p.l))) {
        tlog_msg(0, "alias_check: only one group and not valid any more , we keep it. ");
        return BREVAN_ALIAS_FAIL;
    }
    const uint8_t key = sense[2] & 0x0F, asc = sense[12], ascq = sense[13];
    // These unit attentions may mean that another device now answers at this address. A known path
    // has its GUID paused and is identified again by the worker; on success here the pin and the
    // pause both pass to mp_verify_task, which must undo both.
    if (key == 6 && (asc == 0x28 || asc == 0x29)) {
        alias_task_list *t = mp_alloc_task();
        if (!t) {
            tlog_msg(0, "alias_check: ACSL %d %d %d %d create task failed, no more memory,failed this cmd",
                     p.h, p.c, p.i, p.l);
            return BREVAN_ALIAS_FAIL;
        }
        t->host = p.h, t->channel = p.c, t->id = p.i, t->lun = p.l;
        t->lun_type = u->lun_type;
        if (mp_find_storage_path_by_acsl(p.h, p.c, p.i, p.l)) {
            brevan_pause_pdev_guid(guid);
            t->task_type = TASK_VERIFY;
            memcpy(t->guid, guid, 16);
            if (!mp_add_task(t)) {
                // Stopping: nothing will verify the path, so the command just goes on.
                brevan_resume_pdev_guid(guid);
                return BREVAN_ALIAS_RETRY;
            }
            tlog_msg(
                0,
                "alias_check: process unit_attention (%d:%d:%d:%d) suspended until worker thread validating "
                "the qsid",
                p.h, p.c, p.i, p.l);
            *kept = true;
            return BREVAN_ALIAS_RETRY;
        }
        // The path is not in the path table, so there is nothing to compare it with. It is queued
        // for identification as a new path, and the GUID is not paused, so the caller still drops
        // the pin.
        t->task_type = TASK_ADD_PATH;
        memset(t->guid, 0xFF, 16);
        mp_add_task(t);
        tlog_msg(0, "attach new device (%d:%d:%d:%d) to storage path finished", p.h, p.c, p.i, p.l);
        return BREVAN_ALIAS_RETRY;
    }
    if (key == 6) {
        tlog_msg(0, "alias_check: Unit Attention (%d:%d:%d:%d) with ASC(%02x) ASCQ(%02x) no action taken",
                 p.h, p.c, p.i, p.l, asc, ascq);
        return BREVAN_ALIAS_RETRY;
    }
    // Must stand before the test for key 5: several families report the wrong controller with that
    // very key, and the command would otherwise fail as an illegal request instead of moving the
    // unit.
    if (const wrong_controller *w = wrong_controller_sense(u->lun_type, sense)) {
        if (w->action == WC_RETRY) {
            tlog_msg(0, "LUN failover in progress (%d:%d:%d:%d) ", p.h, p.c, p.i, p.l);
            return BREVAN_ALIAS_RETRY;
        }
        tlog_msg(0, "Access a wrong %s controller  (%d:%d:%d:%d) ", family_name(u->lun_type), p.h, p.c, p.i,
                 p.l);
        // The path itself works, only its controller does not own the unit. It stays enabled so
        // that it can serve again once the unit comes back to this group.
        disable = false;
        failover = true;
    } else if (key == 5) {
        tlog_msg(
            0,
            "alias_check: Illegal request, sense (%02X %02X %02X %02X- %02X %02X %02X %02X- %02X %02X %02X "
            "%02X- %02X %02X %02X %02X) FAIL (%d:%d:%d:%d) ",
            sense[0], sense[1], sense[2], sense[3], sense[4], sense[5], sense[6], sense[7], sense[8],
            sense[9], sense[10], sense[11], sense[12], sense[13], sense[14], sense[15], p.h, p.c, p.i, p.l);
        return BREVAN_ALIAS_FAIL;
    } else if (target_status && (key == 3 || key == 7 || key == 8 || key == 13 || key == 14)) {
        // With a target status set, these sense keys fail the command but leave the path in
        // service, because the disabling starts further down. The same keys without a target
        // status go on and count as a path failure.
        tlog_msg(0, "alias_check failed: target_status(%d) sense_data[2](%02x)", target_status, sense[2]);
        return BREVAN_ALIAS_FAIL;
    }

    tlog_msg(0, "fail_this_path %d:%d:%d:%d", p.h, p.c, p.i, p.l);
    // From here on the GUID is held. Each way out below must resume it, except the one that queues
    // a failover, where FailoverGroup does so. An exit that forgot this would leave the unit's
    // commands suspended.
    brevan_pause_pdev_guid(guid);
    if (disable) disable_path(p);
    g = active_group_of(u, p);
    if (!g) {
        brevan_resume_pdev_guid(guid);
        tlog_msg(0, "alias_check failed ,%d:%d:%d:%d doesn't belong to active group ", p.h, p.c, p.i, p.l);
        return BREVAN_ALIAS_FAIL;
    }
    // Tested after the path was disabled, so it asks whether another path of the group can carry
    // on. If so, this path is unmapped and the command retried; a wrong-controller answer goes
    // past this, since every path behind that controller would meet the same refusal.
    bool valid = is_valid_group(g) != 0;
    if (valid && !failover) {
        out_of_service(p);
        tlog_msg(0, "brevan_modify_pdev_guid %d:%d:%d:%d, path removed", p.h, p.c, p.i, p.l);
        brevan_resume_pdev_guid(guid);
        tlog_msg(0, "alias_check: Retry alias, since there is at least one good path in this group");
        return BREVAN_ALIAS_RETRY;
    }
    if (!valid) {
        lun_guard lk(storage_lun_lock);
        // Starts the period in which FailoverGroup passes over this group. A group left because of
        // a wrong controller still has usable paths and gets no stamp, so it can be chosen again
        // at once.
        g->lastfts = get_sec_jiffy();
    }
    if (u->group_num > 1) {
        alias_task_list *t = mp_alloc_task();
        if (!t) {
            brevan_resume_pdev_guid(guid);
            tlog_msg(0, "alias_check: ACSL %d %d %d %d create failed, no more memory,failed this cmd", p.h,
                     p.c, p.i, p.l);
            return BREVAN_ALIAS_FAIL;
        }
        t->task_type = TASK_FAILOVER;
        memcpy(t->guid, guid, 16);
        t->host = p.h, t->channel = p.c, t->id = p.i, t->lun = p.l;
        t->lun_type = u->lun_type;
        tlog_msg(0, "alias_check: failover group ACSL %d %d %d %d ", p.h, p.c, p.i, p.l);
        if (!mp_add_task(t)) {
            // Stopping: no failover will release the GUID.
            brevan_resume_pdev_guid(guid);
            return BREVAN_ALIAS_FAIL;
        }
        tlog_msg(0, " %d:%d:%d:%d, need to change group, put in worker_thread list", p.h, p.c, p.i, p.l);
        *kept = true;
        return BREVAN_ALIAS_RETRY;
    }
    // Reached by a unit with a single group. out_of_service has not been called, so the path stays
    // mapped to the GUID and only this command fails.
    brevan_resume_pdev_guid(guid);
    tlog_msg(0, "alias_check: no more good group left for pdev %s , keep current path", gt);
    return BREVAN_ALIAS_FAIL;
}

// Moves the unit to the controller behind the task's path when that controller does not own it.
int trespass_if_inactive(alias_task_list *t) {
    // Any nonzero answer leads to a move, including a negative one from a test that failed. For
    // example, a test that ends in -5 is followed by the move command, and the result is 1 or -1
    // depending on that command alone.
    if (!is_inactive_controller(t->host, t->channel, t->id, t->lun, t->lun_type)) return 0;
    return perform_trespass(t) == 0 ? 1 : -1;
}

}  // namespace

// ---- the path-error hook -----------------------------------------------------------------------------

int alias_check(const user_scsi_device *device, const uint8_t *guid, uint8_t host_status,
                uint8_t target_status, uint8_t driver_status, const uint8_t *sense_data, const uint8_t *cmd,
                uint32_t cmdlen) {
    (void)host_status, (void)driver_status, (void)cmd, (void)cmdlen;
    // Must live until the function returns: its destructor tells a waiting removal that this call
    // is over.
    hook_call call;
    if (!call.entered) return BREVAN_ALIAS_FAIL;
    const acsl p{uint8_t(device->host), device->channel, device->id, device->lun};
    char gt[37];
    expand_guid(guid, gt);
    storage_lun *u;
    int policy = 0;
    bool busy = false;
    {
        lun_guard lk(storage_lun_lock);
        u = mp_find_storage_lun_by_guid(guid);
        if (u) {
            policy = u->policy;
            busy = u->ref_count != 0;
            // Tested and set under one hold of the lock, so of two errors on the same unit just
            // one gets the pin. The other sees busy and answers retry without resuming the GUID,
            // because the holder may have paused it on purpose. The pin also keeps u valid after
            // the lock is released.
            if (!policy && !busy) u->ref_count = 1;
        }
    }
    if (!u) {
        brevan_resume_pdev_guid(guid);
        tlog_msg(0, "alias_check : failed to get mp_find_storage_lun_by_guid");
        return BREVAN_ALIAS_FAIL;
    }
    if (policy) {
        brevan_resume_pdev_guid(guid);
        tlog_msg(0, "guid %s policy %d return BREVAN_ALIAS_FAIL without retry ", gt, policy);
        return BREVAN_ALIAS_FAIL;
    }
    if (busy) {
        tlog_msg(0, "alias_check : some one already handle this guid, return RETRY ");
        return BREVAN_ALIAS_RETRY;
    }
    bool kept = false;
    int answer = handle_path_error(u, guid, p, target_status, sense_data, &kept);
    // When a task was queued, the worker owns the pin and releases it after its work. Releasing it
    // here as well would let code 14 change the unit's groups in the middle of a failover.
    if (!kept) {
        int left = release_unit(u);
        tlog_msg(1, "guid %s  reference number decreased one to %d", gt, left);
    }
    return answer;
}

int mp_set_path_error_hook(bool on) {
    if (on) {
        {
            std::lock_guard<std::mutex> g(hook_mu);
            // Opened before the hook is installed, so that the first error to arrive is handled
            // and not answered with a failure.
            hook_open = true;
        }
        return brevan_set_alias_check(alias_check);
    }
    // New calls are cut off first, then late ones are turned away by hook_open, and then the
    // running ones are waited for. It must not be called from inside the hook: that call is itself
    // counted, so the wait would not end.
    int rc = brevan_set_alias_check(nullptr);
    std::unique_lock<std::mutex> g(hook_mu);
    hook_open = false;
    hook_cv.wait(g, [] { return hook_calls == 0; });
    return rc;
}

// ---- controllers and trespass ------------------------------------------------------------------------

bool mp_family_trespasses(int lun_type) {
    return lun_type >= LUN_VANTRIX && lun_type <= LUN_MSA1000;
}

// Each family has its own test: a read, a vendor inquiry page or a TEST UNIT READY. Callers treat
// every nonzero answer as inactive, so the negative values matter for the log and for telling a
// failed test from a clear answer.
int is_inactive_controller(int host, int channel, int id, int lun, int family) {
    switch (family) {
        case LUN_MSA1000: {
            uint8_t sector[512];
            // There is no ownership query for this family here; the read of sector 1 stands in for
            // it, and any read error counts as the other controller owning the unit.
            return Read_Sector(host, channel, id, lun, 1, sector, family) == 0 ? 0 : 1;
        }
        case LUN_VANTRIX: {
            auto *buf = static_cast<uint8_t *>(calloc(1, 512));
            if (!buf) {
                tlog_msg(0, "is_inactive_controller, failed to get memory");
                return -12;
            }
            storage_attr a{};
            a.host = uint8_t(host), a.channel = uint8_t(channel), a.id = uint8_t(id), a.lun = uint8_t(lun);
            a.lun_type = family;
            // 228 bytes are cleared, the 100-byte header plus room for 128 bytes of data, out of a
            // buffer of 512. The answer starts right after the header, so byte 4 of the page is
            // buf[104]; the value 2 there means that this controller owns the unit.
            int rc = perform_inquiry(&a, 1, 0xC0, buf, 100 + 128, 512);
            int out;
            if (rc) {
                tlog_msg(0, "detect_vantrix_inactive_controllor path %d-%d-%d-%d status %d ", host, channel,
                         id, lun, rc);
                out = rc < 0 ? rc : -5;
            } else {
                out = buf[sizeof(ioctl_exec_scsi) + 4] == 2 ? 0 : 1;
            }
            free(buf);
            return out;
        }
        case LUN_T300:
        case LUN_HSG80: {
            auto *buf = static_cast<uint8_t *>(calloc(1, 128));
            if (!buf) {
                tlog_msg(0, "is_inactive_controller, failed to get memory");
                return -12;
            }
            ioctl_exec_scsi *r = mp_build_request(buf, sizeof(ioctl_exec_scsi), 128, 6, 10);
            r->command[0] = 0x00;  // TEST UNIT READY
            // One try is enough, as the sense data of a refusal is the answer being sought. Just
            // the rows marked tur_inactive give 1; T300 with 90h/01h, for instance, is not marked
            // and ends as a negative result.
            int rc = mp_helper_cmd(host, channel, id, lun, r, 1, family);
            int out;
            if (rc == 0) {
                tlog_msg(0, "is_inactive_controller(): %d:%d:%d:%d is active path ", host, channel, id, lun);
                out = 0;
            } else if (const wrong_controller *w = wrong_controller_sense(family, r->sense_data);
                       r->target_status == 1 && w && w->tur_inactive) {
                out = 1;
            } else {
                out = rc < 0 ? rc : -5;
            }
            free(buf);
            return out;
        }
        default:
            return 0;
    }
}

void invoke_trespass_path_messages(int adapter, int channel, int id, int lun, int moved) {
    char line[128];
    // The length sent includes the terminating zero. Five integers of at most 11 characters, the
    // 14-character prefix and four spaces make 73, so the line fits the buffer.
    int n = snprintf(line, sizeof line, "pdev_trespass %d %d %d %d %d", adapter, channel, id, lun, moved);
    zavivuipc__invoke_ex_user(3, 0, line, n + 1, nullptr, nullptr, 0, 30);
}

int perform_trespass(alias_task_list *t) {
    static const char *const done[] = {
        nullptr,
        nullptr,
        " change group:  the vantrix trespass command to %d:%d:%d:%d successfully",
        " change group:  the T300 trespass command to %d:%d:%d:%d successfully",
        " change group:  the HSG80 trespass command to %d:%d:%d:%d successfully",
        " change group:  the MSA1000 trespass command to %d:%d:%d:%d successfully",
    };
    static const char *const failed[] = {
        nullptr,
        nullptr,
        "change group: fail the vantrix trespass command to %d:%d:%d:%d",
        "change group: fail the t3 trespass command to %d:%d:%d:%d",
        "change group: fail the HSG80 trespass command to %d:%d:%d:%d",
        "change group: fail the MSA1000 trespass command to %d:%d:%d:%d",
    };
    const int family = t->lun_type;
    // Also guards the two message tables below, which are indexed by family and hold null for 0
    // and 1. Adding a family means extending the range, both tables and the switch together.
    if (!mp_family_trespasses(family)) return 1;
    auto *buf = static_cast<uint8_t *>(calloc(1, 128));
    if (!buf) {
        tlog_msg(0, "perform_trespass, failed to get memory");
        return 1;
    }
    // Data-out follows the 100-byte header. The largest payload here is the 16 bytes of the mode
    // page, which ends at 116 of the 128 bytes. The buffer comes zeroed, so command bytes not set
    // below are 0.
    const int hdr = sizeof(ioctl_exec_scsi);
    ioctl_exec_scsi *r =
        mp_build_request(buf, hdr, 128, family == LUN_T300 || family == LUN_MSA1000 ? 10 : 6, 30);
    // The address the command goes to, kept apart from t->lun because one family takes it at
    // another LUN. The log and the management line still name the path of the task.
    uint8_t lun = t->lun;
    switch (family) {
        case LUN_VANTRIX: {
            tlog_msg(3, "LUN_TYPE is VANTRIX ");
            // Mode header, one block descriptor (512-byte blocks), then page 22h naming the LUN.
            const uint8_t data[16] = {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 2, 0, 0x22, 0x02, 0x01, t->lun};
            r->command[0] = 0x15;
            r->command[4] = sizeof data;
            memcpy(buf + hdr, data, sizeof data);
            r->buflen_send = sizeof data;
            break;
        }
        case LUN_T300:
            r->command[0] = 0xD0;
            r->command[1] = 0x03;
            break;
        case LUN_HSG80:
            r->command[0] = 0x1B;
            r->command[4] = 0x01;  // start
            break;
        case LUN_MSA1000:
            r->command[0] = 0x27;
            r->command[6] = 0x83;
            lun = 0;  // the array takes it at LUN 0 of the target
            break;
    }
    int rc = mp_helper_cmd(t->host, t->channel, t->id, lun, r, 6, family);
    free(buf);
    tlog_msg(0, rc == 0 ? done[family] : failed[family], t->host, t->channel, t->id, t->lun);
    invoke_trespass_path_messages(t->host, t->channel, t->id, t->lun, rc == 0 ? 1 : 0);
    return rc == 0 ? 0 : 1;
}

// For callers that have no task of their own: it borrows one from the pool as a carrier for the
// address and returns it before answering. The task is not queued; the commands run on the calling
// thread.
int mp_trespass_if_inactive(const uint8_t *guid, int lun_type, uint8_t h, uint8_t c, uint8_t i, uint8_t l) {
    alias_task_list *t = mp_alloc_task();
    if (!t) return -12;
    memcpy(t->guid, guid, 16);
    t->lun_type = lun_type;
    t->host = h, t->channel = c, t->id = i, t->lun = l;
    int rc = trespass_if_inactive(t);
    mp_free_task(t);
    return rc;
}

// ---- identity checks ---------------------------------------------------------------------------------

int is_path_available(const storage_path *path, int quiet) {
    storage_path was;
    {
        std::lock_guard<std::recursive_mutex> g(storage_path_lock);
        // Identification can take long and runs without the lock, so the comparison afterwards
        // uses this copy and not an entry that another thread may have updated meanwhile.
        was = *path;
    }
    storage_attr a{};
    a.sig = 0xFA, a.host = was.host, a.channel = was.channel, a.id = was.id, a.lun = was.lun;
    if (mp_get_path_attr(&a, quiet)) return 0;
    return is_same_device(&was, &a);
}

int test_path_properties(uint8_t h, uint8_t c, uint8_t i, uint8_t l) {
    uint8_t guid[16];
    {
        lun_guard lk(storage_lun_lock);
        storage_lun *u = mp_find_storage_lun_by_acsl(h, c, i, l);
        if (!u) {
            tlog_msg(0, "We lost this lun during during test_path_properties ");
            return 0;
        }
        memcpy(guid, u->guid, 16);
    }
    storage_attr a{};
    a.sig = 0xFA, a.host = h, a.channel = c, a.id = i, a.lun = l;
    if (mp_get_path_attr(&a, 0)) {
        tlog_msg(0, "test_path_properties: path %d:%d:%d:%d is bad , can't get attribute ", h, c, i, l);
        return 0;
    }
    // Being identified at all is what counts: both branches lead to 1, and the comparison merely
    // selects the log line. Whether the path still leads to the same device is what
    // is_path_available checks.
    if (!memcmp(a.qsid, guid, 16)) {
        char gt[37], qt[37];
        expand_guid(guid, gt), expand_guid(a.qsid, qt);
        tlog_msg(0, "This is a sed device guid (%s) qsid (%s) ", gt, qt);
    } else {
        tlog_msg(0, "test_path_properties: path %d:%d:%d:%d is return ok", h, c, i, l);
    }
    return 1;
}

// ---- group switch and failover -----------------------------------------------------------------------

int remove_old_group_add_new(const uint8_t *guid, alias_group_list *old_group, alias_group_list *new_group,
                             int testpath) {
    // The caller must have the unit pinned and its GUID paused. Members of the new group are tried
    // in turn, and the old group is left alone until one of them is usable; if none is, the answer
    // is 3 and the old group is still active and mapped.
    int family;
    {
        lun_guard lk(storage_lun_lock);
        family = new_group->storage_lun->lun_type;
    }
    char gt[37];
    expand_guid(guid, gt);
    alias_task_list *move = nullptr;
    if (mp_family_trespasses(family)) {
        tlog_msg(0, "Tresspass need , lun_type  %d", family);
        move = mp_alloc_task();
        // Gives up before anything was changed, so the caller can go on with the next group. The
        // one task is reused for each member.
        if (!move) return 3;
        memcpy(move->guid, guid, 16);
        move->lun_type = family;
    }
    bool moved = false;
    int placed = 0;
    for (acsl m : members_of(new_group)) {
        if (!is_storage_path_active_by_acsl(m.h, m.c, m.i, m.l)) {
            tlog_msg(0, "remove_old_group_add_new: %d:%d:%d:%d is not active, can't assign", m.h, m.c, m.i,
                     m.l);
            continue;
        }
        bool usable = true;
        if (move && !moved) {
            move->host = m.h, move->channel = m.c, move->id = m.i, move->lun = m.l;
            // The answers are 1 moved, 0 already owned, negative failed. After one successful move
            // the remaining members are not asked again, so the unit moves once per switch; after
            // 0 the next member is tested too, and a failure makes just this member unusable.
            int rc = trespass_if_inactive(move);
            moved = rc == 1;
            usable = rc >= 0;
        }
        if (usable && testpath) usable = test_path_properties(m.h, m.c, m.i, m.l) != 0;
        if (usable) {
            // Repeated for each usable member, which does no harm. The old flag is cleared before
            // the new one is set, so the two groups are not both marked active.
            mp_clean_active_group_flag(old_group);
            set_active(new_group);
            tlog_msg(0, "remove_old_group_add_new: set group(%p)active", static_cast<void *>(new_group));
            tlog_msg(0, "add path %d:%d:%d:%d to zavivu guid %s ", m.h, m.c, m.i, m.l, gt);
            into_service(m, guid);
            ++placed;
        } else if (disable_path(m)) {
            tlog_msg(0, "disable path %d:%d:%d:%d ", m.h, m.c, m.i, m.l);
        }
    }
    mp_free_task(move);
    if (!placed) {
        tlog_msg(0, " This group is not good");
        return 3;
    }
    // A path listed in both groups stays with the new one.
    for (acsl m : members_of(old_group))
        if (!in_group(new_group, m)) out_of_service(m);
    return 2;
}

int FailoverGroup(alias_task_list *t) {
    const acsl p = addr_of(t);
    char gt[37];
    expand_guid(t->guid, gt);
    // The pin taken by alias_check came with the task, as did the paused GUID. Every return below
    // has to resume the GUID, and to release the unit where it was found.
    storage_lun *u = mp_find_storage_lun_by_guid(t->guid);
    if (!u) {
        tlog_msg(0, "CRITICAL: We lost this lun during group failover! (%d:%d:%d:%d) (%s) ", p.h, p.c, p.i,
                 p.l, gt);
        out_of_service(p);
        disable_path(p);
        brevan_resume_pdev_guid(t->guid);
        return 1;
    }
    alias_group_list *active = active_group_of(u, p);
    if (!active) {
        tlog_msg(0, "WARNING:This path is not belong to active group , correct alias  need ! ");
        brevan_resume_pdev_guid(t->guid);
        release_unit(u);
        return 1;
    }
    // The ring of groups after the active one.
    std::vector<alias_group_list *> ring;
    {
        lun_guard lk(storage_lun_lock);
        // With groups A, B, C, D and B active, the first loop gives C, D and the second adds A.
        // With A active the second loop adds nothing. The active group itself is not in the list.
        for (alias_group_list *g = active->next; g; g = g->next) ring.push_back(g);
        for (alias_group_list *g = u->alias_list; g != active; g = g->next) ring.push_back(g);
    }
    const long now = get_sec_jiffy();
    int rc = 1;
    for (alias_group_list *g : ring) {
        if (!is_valid_group(g)) {
            tlog_msg(0, "this is not a valid group %p ", static_cast<void *>(g));
            continue;
        }
        long failed_at;
        {
            lun_guard lk(storage_lun_lock);
            failed_at = g->lastfts;
        }
        // A zero stamp means that the group has no recorded failure. For a group stamped at 1000,
        // a failover at 21000 still skips it (20000 is within the limit) and one at 21001 tries
        // it.
        if (failed_at && now - failed_at <= kSkipFailedGroupSec) {
            tlog_msg(1, "group %p failed %ld seconds ago, not tried", static_cast<void *>(g),
                     now - failed_at);
            continue;
        }
        if (remove_old_group_add_new(t->guid, active, g, 1) == 2) {
            tlog_msg(0, "This group is good one ");
            rc = 2;
            break;
        }
    }
    if (rc != 2) {
        tlog_msg(0, "No valid Group avaliable, Failover Group Failed. (%d:%d:%d:%d) (%s)", p.h, p.c, p.i, p.l,
                 gt);
        // With no group left, the old one is unmapped and loses its active flag. The unit then has
        // no active group, which lets the first path that comes back bring its own group into
        // service.
        for (acsl m : members_of(active)) out_of_service(m);
        lun_guard lk(storage_lun_lock);
        active->active = 0;
    }
    brevan_resume_pdev_guid(t->guid);
    int left = release_unit(u);
    tlog_msg(0, "resume pdev (%s), decrease reference number to %d ,return %d", gt, left, rc);
    return rc;
}

void mp_failover_task(alias_task_list *t) {
    t->result = FailoverGroup(t);
}

// ---- verification after a unit attention -------------------------------------------------------------

int fail_all_paths_by_guid(const uint8_t *guid) {
    // The addresses are collected under the lock and the paths taken down after it is released. A
    // path in two groups appears twice, and the second pass over it finds it disabled already.
    std::vector<acsl> all;
    {
        lun_guard lk(storage_lun_lock);
        storage_lun *u = mp_find_storage_lun_by_guid(guid);
        if (!u) {
            char gt[37];
            expand_guid(guid, gt);
            tlog_msg(0, "fail_all_paths_by_guid can't find a lun for guid(%s)", gt);
            return 1;
        }
        for (alias_group_list *g = u->alias_list; g; g = g->next)
            for (acsl m : members_of(g)) all.push_back(m);
    }
    brevan_pause_pdev_guid(guid);
    // Each path leaves service as a single failing one does, path-status line included, so the
    // management side does not go on counting it alive.
    for (acsl m : all) {
        disable_path(m);
        out_of_service(m);
    }
    brevan_resume_pdev_guid(guid);
    return 0;
}

void mp_verify_task(alias_task_list *t) {
    const acsl p = addr_of(t);
    char gt[37];
    expand_guid(t->guid, gt);
    storage_lun *u = mp_find_storage_lun_by_guid(t->guid);
    if (!u) {
        tlog_msg(0, "WARNNING: We lost this lun during VERIFY_TASK, reboot need ");
        tlog_msg(0, "verify_disk:remove path(%d:%d:%d:%d) from zavivu ", p.h, p.c, p.i, p.l);
        brevan_modify_pdev_guid(p.h, p.c, p.i, p.l, no_guid);
        disable_path(p);
        brevan_resume_pdev_guid(t->guid);
        return;
    }
    if (storage_path *sp = mp_find_storage_path_by_acsl(p.h, p.c, p.i, p.l)) {
        // One path that no longer identifies as the same device takes all paths of the unit down,
        // since the data behind the GUID is in doubt. Disabling them wakes the checker, which
        // returns each one when it identifies as before.
        if (!is_path_available(sp, 0)) {
            tlog_msg(0, " process unit_attention (%d:%d:%d:%d) all of pathes are disabled", p.h, p.c, p.i,
                     p.l);
            fail_all_paths_by_guid(t->guid);
        }
    } else {
        tlog_msg(0,
                 "handle_unit_attention, ACSL %d %d %d %d qsid no longer in the list. (remove from zavivu)",
                 p.h, p.c, p.i, p.l);
        out_of_service(p);
    }
    int left = release_unit(u);
    tlog_msg(0, "decrease reference number of pdev (%s) to %d", gt, left);
    brevan_resume_pdev_guid(t->guid);
    tlog_msg(0, "resume guid %s", gt);
}

// ---- putting a path back -----------------------------------------------------------------------------

int resume_path_to_zavivu(uint8_t h, uint8_t c, uint8_t i, uint8_t l) {
    const acsl p{h, c, i, l};
    storage_lun *u;
    uint8_t guid[16];
    {
        std::unique_lock<std::recursive_mutex> lk(storage_lun_lock);
        for (;;) {
            // Looked up again on every round: the lock is released during the wait, so the unit
            // may have been replaced or freed and the old pointer must not be used.
            u = mp_find_storage_lun_by_acsl(h, c, i, l);
            if (!u) {
                tlog_msg(0, "%d:%d:%d:%d is not belong to any lun", h, c, i, l);
                return 0;
            }
            memcpy(guid, u->guid, 16);
            if (!u->ref_count) break;
            lk.unlock();
            tlog_msg(1, "goto sleep");
            // Called with the lock released, as these tasks send SCSI commands and take the lock
            // themselves.
            mp_run_queued_unit_tasks(guid);
            brevan_sleep(1);
            lk.lock();
        }
        ++u->ref_count;
    }
    // Four facts decide the case: whether the path is in the preferred group, the first in the
    // unit's list, and whether its group or another one is active. Paths of the active group are
    // simply mapped; a preferred path pulls the unit back from another group; a path of any other
    // group waits as long as some group is active.
    alias_group_list *active = active_group_of(u, p);
    alias_group_list *prefer = is_acsl_belongto_prefer_group(u, h, c, i, l) ? u->alias_list : nullptr;
    int rc = 1;
    if (!prefer && active) {
        into_service(p, guid);
        tlog_msg(0, "resume_path_to_zavivu(%d:%d:%d:%d) has been add to zavivu", h, c, i, l);
    } else if (!prefer) {
        if (!any_active_group(u)) {
            set_active(find_group_by_acsl(u, h, c, i, l));
            into_service(p, guid);
            tlog_msg(0, "resume_path_to_zavivu(%d:%d:%d:%d) has been add to zavivu", h, c, i, l);
        } else {
            // Another group is serving the unit, so the path stays unmapped. It is marked active
            // in the path table and can be used by a later failover.
            rc = 0;
        }
    } else if (prefer == active) {
        into_service(p, guid);
        tlog_msg(0,
                 "resume_path_to_zavivu(%d:%d:%d:%d),belong to active-prefer group, has been add to "
                 "zavivu(no guid "
                 "resumed)",
                 h, c, i, l);
    } else if (active) {
        brevan_pause_pdev_guid(guid);
        // The last argument skips the identification of each member, which the path checker has
        // already done for the path that triggered this. Members not marked active are still left
        // out.
        remove_old_group_add_new(guid, active, prefer, 0);
        brevan_resume_pdev_guid(guid);
        tlog_msg(0, "resume_path_to_zavivu:prefer group has been resumed again");
    } else if (alias_group_list *other = any_active_group(u)) {
        brevan_pause_pdev_guid(guid);
        remove_old_group_add_new(guid, other, prefer, 0);
        brevan_resume_pdev_guid(guid);
        tlog_msg(0, "resume_path_to_zavivu:prefer group has been resumed");
    } else {
        set_active(prefer);
        into_service(p, guid);
        tlog_msg(0, "resume_path_to_zavivu(%d:%d:%d:%d) has been add to zavivu", h, c, i, l);
    }
    release_unit(u);
    return rc;
}

void mp_resume_path_task(alias_task_list *t) {
    t->result = resume_path_to_zavivu(t->host, t->channel, t->id, t->lun);
}

// ---- the path checker --------------------------------------------------------------------------------

namespace {

std::mutex checker_lock;
bool checker_running = false;
CONT_VAR_SEM *checker_stop = nullptr;  // published by the stop

CONT_VAR_SEM *stop_record() {
    std::lock_guard<std::mutex> g(checker_lock);
    // Cleared under the lock in which the stop is seen, so a further stop finds no running checker
    // and returns at once.
    if (checker_stop) checker_running = false;
    return checker_stop;
}

// One pass over the disabled paths; each that identifies again as before goes back through the worker.
void sweep(alias_task_list *own) {
    // Pointers are enough here, as path entries are freed only at stop and the stop waits for this
    // thread. The identifications run without the lock, so the active flag is read again before it
    // is changed.
    std::vector<storage_path *> bad;
    {
        std::lock_guard<std::recursive_mutex> g(storage_path_lock);
        for (storage_path *p = StoragePathRoot; p; p = p->next)
            if (!p->active) bad.push_back(p);
    }
    for (storage_path *p : bad) {
        if (!is_path_available(p, 1)) continue;
        acsl a;
        {
            std::lock_guard<std::recursive_mutex> g(storage_path_lock);
            if (p->active) continue;  // put back meanwhile by someone else
            // Set before the resumption is queued: a switch to the preferred group skips paths
            // that are not active, so the very path that came back would be left out.
            p->active = 1;
            a = {p->host, p->channel, p->id, p->lun};
        }
        mp_dec_any_path_bad();
        tlog_msg(0, " mp_check_active_path_thread(%d:%d:%d:%d)path is active again , %d bad path left", a.h,
                 a.c, a.i, a.l, anyPathBad.load());
        own->host = a.h, own->channel = a.c, own->id = a.i, own->lun = a.l;
        // Locked before the task is queued, so the worker's completion cannot slip in before the
        // wait. The wait is also what allows the single task to be reused for the next path.
        cvsem_lock(&own->sem);
        if (mp_add_task(own)) {
            tlog_msg(0, "mp_check_active_path_thread(%d:%d:%d:%d) Added Task", a.h, a.c, a.i, a.l);
            cvsem_wait(&own->sem);
        } else {
            cvsem_unlock(&own->sem);
            tlog_msg(
                0,
                "mp_check_active_path_thread(%d:%d:%d:%d) Failed to add task to resume path to zavivu (may "
                "already exist)!!!",
                a.h, a.c, a.i, a.l);
        }
    }
}

}  // namespace

void *mp_check_active_path_thread(void *) {
    // One task serves all resumptions of this thread, so putting a path back does not depend on
    // the pool having a free one at that moment.
    alias_task_list *own = mp_alloc_task();
    if (!own) {
        tlog_msg(0, "mp_check_active_path_thread: NO memory, cannot check for bad paths!!!");
        std::lock_guard<std::mutex> g(checker_lock);
        checker_running = false;
        // A stop may already be waiting on its record. With the thread ending here, nobody else
        // would signal it.
        if (checker_stop) cvsem_signal(checker_stop);
        return nullptr;
    }
    own->task_type = TASK_RESUME;
    init_tlog("alias");
    tlog_msg(0, "mp_check_active_path_thread is running");  // marked running by its creator
    for (;;) {
        if (sem_wait(&active_path_sem) != 0) continue;
        do {
            // Checked on every round, not just after waking, because a thread that keeps polling
            // bad paths does not return to the semaphore. A stop therefore waits for at most the
            // current sweep and sleep.
            if (CONT_VAR_SEM *stop = stop_record()) {
                // The task goes back to its pool before the stop may destroy the pool.
                mp_free_task(own);
                tlog_msg(0, "mp_check_active_path_thread exits");
                cvsem_signal(stop);
                return nullptr;
            }
            if (anyPathBad.load() > 0) sweep(own);
            brevan_sleep(5);
        } while (anyPathBad.load() > 0);
    }
}

int mp_start_path_checker() {
    {
        // Running before it exists, so a stop right after the start waits for it.
        std::lock_guard<std::mutex> g(checker_lock);
        checker_stop = nullptr;
        checker_running = true;
    }
    int rc = qlnalias_create_thread(mp_check_active_path_thread, "check active path");
    if (rc) {
        std::lock_guard<std::mutex> g(checker_lock);
        // Without this a later stop would wait for a thread that was not created.
        checker_running = false;
    }
    return rc;
}

void mp_stop_path_checker() {
    // The record lives on this stack, so the checker must not touch it after signalling. It is
    // locked before it is published, and the post then wakes a checker that is waiting for work.
    CONT_VAR_SEM stop;
    cvsem_init(&stop);
    {
        std::lock_guard<std::mutex> g(checker_lock);
        if (!checker_running) {
            cvsem_destroy(&stop);
            return;
        }
        cvsem_lock(&stop);
        checker_stop = &stop;
    }
    sem_post(&active_path_sem);
    cvsem_wait(&stop);
    cvsem_destroy(&stop);
    std::lock_guard<std::mutex> g(checker_lock);
    checker_stop = nullptr;
}
