// The path alias manager: which back-end paths serve which logical unit (GUID), arranged in groups of
// which one is active; management codes 14 (assign) and 15 (queries); identification of one path and
// the SCSI helper commands the manager sends to back-end devices.
//
// Threads: codes 14 and 15 run on the management thread and wait for the worker ("wrkr_thrd"), which
// runs assignments, identifications, failovers, verifications and resumptions. The path-error hook runs
// on the upcall thread, the path checker ("alias") on its own. The path-map requests (33 to 35, 38, 40)
// run on the event thread, which never waits for any of them; SCSI commands on a path (36) run on the
// thread that sends them, so a slow back-end command never holds the event thread. Identification
// never runs on the event thread.
//
// Locks: every look-up takes storage_lun_lock (units, groups, members) or storage_path_lock (the path
// table) itself while it walks. Both are recursive, so a caller that goes on using what it found holds
// the lock around the look-up and the use, or pins the unit with ref_count (changed under
// storage_lun_lock), as the path-failure handling does; units are replaced or freed only under
// storage_lun_lock and never while ref_count is nonzero, path entries only at stop. Order:
// storage_lun_lock before storage_path_lock. The event thread takes neither: code 14 holds
// storage_lun_lock while its path-map requests run there, but sends its controller tests and moves
// with the lock released and its units pinned, so the path-error hook never waits for a SCSI command.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <semaphore.h>

#include "brevan_mgt_records.h"
#include "kbv_abi.h"
#include "zv_thread.h"

int startup_qlnalias();
void shutdown_qlnalias();
void test_get_all_alias_info();

// ---- management records (little-endian, packed at their documented offsets; the code-15 record
// storage_attr is in brevan_mgt_records.h) ----------------------------------------------------------
#pragma pack(push, 1)
// Code-14 header; nGroup groups follow at 28, each a uint32 nPath and nPath ioctl_acsl entries.
struct ioctl_assign_alias {
    uint8_t sig;
    uint8_t guid[16];
    uint8_t pad[3];
    int32_t policy;
    uint32_t nGroup;
};
#pragma pack(pop)
static_assert(sizeof(ioctl_assign_alias) == 28 && offsetof(ioctl_assign_alias, policy) == 20);
static_assert(sizeof(ioctl_exec_scsi) == 100 && offsetof(ioctl_exec_scsi, buflen_alloc) == 96);

// ---- in-memory records ---------------------------------------------------------------------------

struct storage_path_list {
    uint8_t host, channel, id, lun;
    storage_path_list *next;
};
struct storage_lun;
struct alias_group_list {
    storage_path_list *alias;
    int active;
    long lastfts;
    alias_group_list *next;
    struct storage_lun *storage_lun;
};
struct storage_lun {
    uint8_t guid[16];
    int policy;
    int lun_type;
    int ref_count;
    int group_num;
    alias_group_list *alias_list;
    storage_lun *next;
};
struct storage_path {
    uint8_t host, channel, id, lun;
    uint8_t qsid[16];
    uint8_t guid[16];
    uint32_t totalsectors, sector_size;
    int active;
    int lun_type;
    storage_path *next;
};
struct alias_task_list {
    uint8_t guid[16];
    int task_type;
    int lun_type;
    uint8_t host, channel, id, lun;
    void *buffer;
    int buflen;
    CONT_VAR_SEM sem;
    int result;
    alias_task_list *next;
};

enum {
    TASK_FAILOVER = 0,
    TASK_ADD_PATH = 1,
    TASK_VERIFY = 3,
    TASK_ASSIGN = 4,
    TASK_ATTR = 5,
    TASK_RESUME = 6
};

extern std::recursive_mutex storage_lun_lock;
extern std::recursive_mutex storage_path_lock;
extern storage_lun *StorageLunRoot;
extern storage_path *StoragePathRoot;
extern std::atomic<int> anyPathBad;  // disabled paths not yet seen usable again
extern const uint8_t no_guid[16];
// One disabled path fewer; anyPathBad never goes below 0.
void mp_dec_any_path_bad();

// Tasks come from the "task_list" pool; null when none is left.
alias_task_list *mp_alloc_task();
void mp_free_task(alias_task_list *t);
alias_task_list *mp_add_task(alias_task_list *task);
storage_path *mp_add_storage_path(uint8_t host, uint8_t channel, uint8_t id, uint8_t lun, int update);

// Look-ups (each takes its list's lock while it walks; see the locks above).
storage_lun *mp_find_storage_lun_by_guid(const uint8_t *guid);
storage_lun *mp_find_storage_lun_by_acsl(uint8_t h, uint8_t c, uint8_t i, uint8_t l);
storage_path *mp_find_storage_path_by_acsl(uint8_t h, uint8_t c, uint8_t i, uint8_t l);
alias_group_list *find_group_by_acsl(storage_lun *u, uint8_t h, uint8_t c, uint8_t i, uint8_t l);
int Is_acsl_belong_to_group(alias_group_list *g, uint8_t h, uint8_t c, uint8_t i, uint8_t l);
int is_acsl_belongto_prefer_group(storage_lun *u, uint8_t h, uint8_t c, uint8_t i, uint8_t l);
int is_acsl_belongto_active_group(storage_lun *u, uint8_t h, uint8_t c, uint8_t i, uint8_t l);
alias_group_list *mp_find_active_group_by_acsl(uint8_t h, uint8_t c, uint8_t i, uint8_t l);
int is_storage_path_active_by_acsl(uint8_t h, uint8_t c, uint8_t i, uint8_t l);
int is_valid_group(alias_group_list *g);
int is_last_valid_path(alias_group_list *g, uint8_t h, uint8_t c, uint8_t i, uint8_t l);
int mp_disable_storage_path_by_acsl(uint8_t h, uint8_t c, uint8_t i, uint8_t l);
void mp_clean_active_group_flag(alias_group_list *g);

void invoke_path_change_messages(int adapter, int channel, int id, int lun, int status);
int qlnalias_ioctl_callback(int function_code, void *buffer, int buffer_length);
int brevan_assign_scsi_alias(void *buffer, int buflen);
// True from the start of shutdown_qlnalias until the next start (the task queue refuses then).
bool qlnalias_stopping();
// True once the stop has asked the worker to end: tasks it has not started are drained from then on.
bool qlnalias_worker_stopping();

// Kernel requests, each answering the request's result: the path-map requests run on the event thread
// and are waited for; brevan_exec_scsi issues its command on the calling thread.
int brevan_modify_pdev_guid(int adapter, int channel, int scsi_id, int lun, const uint8_t *guid);
int brevan_pause_pdev_guid(const uint8_t *guid);
int brevan_resume_pdev_guid(const uint8_t *guid);
int brevan_exec_scsi(ioctl_exec_scsi *req);
void *brevan_enumerate_device(void *dev, uint32_t *acsl);
typedef int (*alias_check_hook)(const struct user_scsi_device *, const uint8_t *, uint8_t, uint8_t, uint8_t,
                                const uint8_t *, const uint8_t *, uint32_t);
int brevan_set_alias_check(alias_check_hook hook);

// Signalled whenever a path is disabled: wakes the path checker.
extern sem_t active_path_sem;
// Worker only: runs now the queued failovers and verifications of the unit with this GUID. A worker
// that waits for a busy unit (ref_count) would otherwise wait for work queued behind itself.
void mp_run_queued_unit_tasks(const uint8_t *guid);
// Creates one of the manager's detached threads, counted by hand in giThrdCount; 0 or the error
// (logged with `what`, the thread's description in the start-up lines).
int qlnalias_create_thread(void *(*fn)(void *), const char *what);

// ---- path failures, failover and trespass (qlnalias_failover.cpp) ---------------------------------
//
// The path-error hook runs on the upcall thread, failover, verification and resumption on the worker,
// the path checker on its own thread. A unit being handled is pinned by ref_count (set under
// storage_lun_lock): only its holder changes the unit's groups, and code 14 and resumption wait for it.
// Every move of a unit between groups runs while its GUID is held in the kernel (requests 35 and 34).

enum { BREVAN_ALIAS_FAIL = 1, BREVAN_ALIAS_RETRY = 2 };  // answers to a path error

// The path-error hook: 1 fail the command, 2 retry it.
int alias_check(const user_scsi_device *device, const uint8_t *guid, uint8_t host_status,
                uint8_t target_status, uint8_t driver_status, const uint8_t *sense_data, const uint8_t *cmd,
                uint32_t cmdlen);
// Installs (on) or removes the hook (request 38 with 1 or 0). Removal returns once no call of the hook
// is running any more. The request's result.
int mp_set_path_error_hook(bool on);

// 0 when the path's controller owns the unit (and for families without controllers); anything else
// counts as inactive: 1 the other controller owns it, negative the test failed.
int is_inactive_controller(int host, int channel, int id, int lun, int family);
// The family's move command through the task's path (guid, address, lun_type): 0 moved, 1 failed.
int perform_trespass(alias_task_list *task);
// The management FIFO line "pdev_trespass a c i l moved".
void invoke_trespass_path_messages(int adapter, int channel, int id, int lun, int moved);
// Families 2 to 5 move a unit between controllers with a vendor command.
bool mp_family_trespasses(int lun_type);
// When the path's controller does not own the unit, moves the unit to it: 0 nothing to move, 1 moved,
// -1 the move failed, -12 no memory for it.
int mp_trespass_if_inactive(const uint8_t *guid, int lun_type, uint8_t h, uint8_t c, uint8_t i, uint8_t l);

// Task type 0: moves the unit to the next usable group; 2 moved, 1 failed.
int FailoverGroup(alias_task_list *task);
// Switches the unit from old_group to new_group: 2 switched, 3 new_group is not usable.
int remove_old_group_add_new(const uint8_t *guid, alias_group_list *old_group, alias_group_list *new_group,
                             int testpath);
// Task type 6: puts a path that works again back into service (failing back to the preferred group).
int resume_path_to_zavivu(uint8_t h, uint8_t c, uint8_t i, uint8_t l);
// Takes every path of the unit out of service and disables it, with a path-status line for each; 0,
// or 1 for an unknown GUID.
int fail_all_paths_by_guid(const uint8_t *guid);
// 1 when the path identifies again as the same device, else 0.
int is_path_available(const storage_path *path, int quiet);
// 1 when the path (of some unit) can be identified, else 0.
int test_path_properties(uint8_t h, uint8_t c, uint8_t i, uint8_t l);

// The path checker thread and its start and stop (stop returns once it has ended).
void *mp_check_active_path_thread(void *);
int mp_start_path_checker();
void mp_stop_path_checker();

// Work dispatched by the worker (types 0, 3 and 6).
void mp_failover_task(alias_task_list *t);
void mp_verify_task(alias_task_list *t);
void mp_resume_path_task(alias_task_list *t);

// ---- identification and SCSI helpers ------------------------------------------------------------
// The header of a command in buf (`clear` bytes zeroed: header and room for data-in; `size` the whole
// buffer).
ioctl_exec_scsi *mp_build_request(uint8_t *buf, int clear, int size, int cmdlen, uint32_t timeout);
// Sends the command on the path with up to `retry` tries (unit attentions counted apart). -22 for a
// retry count below 1 (nothing is sent); the send's or the kernel's error; -5 when the command ended
// with a host or target status. When the tries run out on a busy or timed-out path it answers 0 with
// that status left in the record: 0 is success only with both statuses clear, so every caller goes
// through mp_helper_cmd, which turns that case into -5.
int zavivu_scsi_cmd(int host, int channel, int id, int lun, ioctl_exec_scsi *req, int retry, int family);
// zavivu_scsi_cmd, where a command whose tries ran out on a busy or timed-out path fails with -5.
int mp_helper_cmd(int host, int channel, int id, int lun, ioctl_exec_scsi *r, int retry, int family);
int perform_inquiry(storage_attr *a, int evpd, int page, uint8_t *buf, int clear, int size);
int perform_modesense(storage_attr *a, int page, uint8_t *buf, int clear, int size);
int perform_modesense10(storage_attr *a, int page, int subpage, uint8_t *buf, int clear, int size);
// READ CAPACITY(10): 0 with totalsectors and sector_size set, the command's failure, or
// READCAP_TOO_LARGE (sizes left 0) for a unit of 2^32 blocks or more, which identification refuses.
inline constexpr int READCAP_TOO_LARGE = -27;
int perform_readcap(storage_attr *a);
int Read_Sector(int host, int channel, int id, int lun, uint32_t sector, uint8_t *out512, int family);
int is_valid_device(int host, int channel, int id, int lun);
int mp_get_path_attr(storage_attr *a, int quiet);
int is_same_device(const storage_path *p, const storage_attr *a);
void expand_guid(const uint8_t *g, char *text);  // 37 bytes
void dump_inquiry_data(const uint8_t *inq);
void track_pointer_reset();
