/*
 * Lets several processes share one health record and one lock through System V IPC. Both keys come
 * from the same file, and an existing segment or semaphore set must pass an owner and mode check
 * before it is attached or locked. The small accessors go through with_rec, which attaches the
 * record, handles one byte and detaches, so they keep no mapping between calls. The failed-device
 * list spans many bytes: SMAppendOfflineDevice takes the semaphore itself, while SMSetOfflineList
 * leaves that to its caller. The display functions work on a decoded record and touch neither
 * segment nor semaphore.
 */
#include "fm_health.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <syslog.h>
#include <unistd.h>

#include "bv_syslog.h"
#include "fm_child.h"
#include "fm_trace.h"
#include "qlnxml.h"

namespace {

constexpr int kSegProject = 'S';
constexpr int kSemProject = 'E';
constexpr int kMode = 0600;
constexpr int kNoRecord = -1;

// semctl takes this union as its fourth argument, and on Linux the calling program has to define
// it.
union semun {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

// ftok builds the key from the file's inode and device numbers and the project letter, so
// processes meet at the same record only while they see the same file. Replacing that file can
// change the key.
int key_of(int project) {
    char path[512];
    if (XML_BREVAN_SUBDIR_FILE("bin", "brevansm", path, sizeof path) == nullptr) return -1;
    key_t k = ftok(path, project);
    return k == key_t(-1) ? -1 : int(k);
}

// Only root or this user may own what can start and stop failovers, and nobody else may write it.
bool trusted(const struct ipc_perm &p) {
    uid_t me = geteuid();
    // The creator counts as well as the owner, since either may change the object's permissions.
    // The mask 022 picks the write bits of group and others: 0620 leaves 020 and is refused, 0600
    // leaves 0.
    bool owners = (p.uid == 0 || p.uid == me) && (p.cuid == 0 || p.cuid == me);
    if (owners && (p.mode & 022) == 0) return true;
    myprinttrace("health record refused: owner %d mode %o", int(p.uid), unsigned(p.mode & 0777));
    return false;
}

unsigned char *attach_id(int id) {
    struct shmid_ds ds;
    // All checks come before shmat, so a refused segment is never mapped. The size matters because
    // the accessors use fixed offsets up to the end of the image and do not check bounds
    // themselves.
    if (shmctl(id, IPC_STAT, &ds) != 0 || !trusted(ds.shm_perm) || ds.shm_segsz < mgmtrpc::HEALTH_IMAGE_BYTES)
        return nullptr;
    void *p = shmat(id, nullptr, 0);
    return p == reinterpret_cast<void *>(-1) ? nullptr : static_cast<unsigned char *>(p);
}

// Runs fn on the attached record, or answers none.
template <class Fn>
int with_rec(int none, Fn fn) {
    // A missing key file, a failed attach and a refused segment all end in the same answer, none;
    // the caller cannot tell them apart.
    unsigned char *r = SMGetHealthRec();
    if (r == nullptr) return none;
    int v = fn(r);
    SMReleaseHealthRec(r);
    return v;
}

void set_bit(unsigned char *r, size_t at, uint8_t bit, bool on) {
    // Only the given bit changes. Clearing 0x20 in 0x31 leaves 0x11, so the other flags in the
    // byte survive. The read and the write are separate steps, not one atomic operation.
    r[at] = on ? (r[at] | bit) : (r[at] & uint8_t(~bit));
}

size_t list_len(const unsigned char *r) {
    return strnlen(reinterpret_cast<const char *>(r + FMH_FAILED_DEVS), FMH_FAILED_DEVS_BYTES);
}

int sem_op(int id, int delta, int flags) {
    struct sembuf op {};
    op.sem_num = 0;
    op.sem_op = short(delta);
    // SEM_UNDO makes the kernel reverse the operation when the process ends, so a holder that dies
    // does not leave the lock taken. The unlock carries the flag too, which brings the process's
    // undo balance back to zero.
    op.sem_flg = short(SEM_UNDO | flags);
    int rc;
    // A signal can interrupt a waiting semop, and the wait is then started again. With IPC_NOWAIT
    // the failure goes straight back to the caller.
    do {
        rc = semop(id, &op, 1);
    } while (rc < 0 && errno == EINTR && !(flags & IPC_NOWAIT));
    return rc;
}

// Answers the set's id instead of semop's result, because the caller needs it for sm_shmUnlockSem.
// For a set that fails the owner check both opens fail, and so does the exclusive creation between
// them, so the answer is -1.
int lock_sem(bool wait) {
    int key = key_of(kSemProject);
    if (key == -1) return -1;
    int id = sm_fxOpenSem(key);
    if (id < 0) id = sm_fxCreatSem(key);
    if (id < 0) id = sm_fxOpenSem(key);  // another process made it meanwhile
    if (id < 0) return -1;
    int rc = wait ? sm_fxLockSem(id) : sm_fxLockSemNoWait(id);
    return rc < 0 ? -1 : id;
}

void display(const BREVAN_HEALTH_STATUS *h, bool primary) {
    auto out = [primary](const char *fmt, auto... v) {
        if (primary) {
            myprinttrace(fmt, v...);
        } else {
            printf(fmt, v...);
        }
    };
    time_t hb = time_t(h->hb_update_time), rpc = time_t(h->rpc_access_time);
    // ctime_r's text brings its own newline, which is why the two formats below have none. The
    // preset newline keeps the line ended if the conversion fails.
    char a[64] = "\n", b[64] = "\n";
    ctime_r(&hb, a);
    ctime_r(&rpc, b);
    out("Last Update by HB:  %s", a);
    out("Last Access by RPC: %s", b);
    if (!primary) {
        // The address field may use all 16 bytes without a terminator, so it is copied into a
        // buffer one byte longer.
        char vip[FMH_VIRTUAL_IP_BYTES + 1];
        memcpy(vip, h->virtual_ip, FMH_VIRTUAL_IP_BYTES);
        vip[FMH_VIRTUAL_IP_BYTES] = '\0';
        out("Brevan Virtual IP: %s\n", vip);
    }
    out("FailOverStatus: %d\n", h->failover_status);
    out("Status of Brevan Server (Transport) : %d\n", h->transport_ok);
    out("Status of Brevan Server (Application) : %d\n", h->application_ok);
    out("Status of Brevan Authentication Module : %d\n", h->auth_ok);
    out("Status of Brevan Logger Module : %d\n", h->logger_ok);
    out("Status of Brevan Communication Module : %d\n", h->comm_ok);
    out("Status of Brevan Self-Monitor Module : %d\n", fmh_detail(*h, FMH_SELFMON_OK));
    out("Status of FC Link Down : %d\n", fmh_detail(*h, FMH_FC_LINK_DOWN));
    out("Status of Brevan QLNUPD Module: %d \n",
        (fmh_detail(*h, FMH_MODULE_FLAGS) & FMH_MODULE_QLNUPD) ? 1 : 0);
    out("Status of Brevan Iscsi Module: %d \n",
        (fmh_detail(*h, FMH_MODULE_FLAGS) & FMH_MODULE_ISCSI) ? 1 : 0);
    out("Broadcast Arp : %d\n", fmh_detail(*h, FMH_BROADCAST_ARP));
    out("XML Modified : %d\n", h->xml_modified);
    out("DynXML Modified : %d\n", h->dynxml_modified);
    out("Share Secret Modified : %d\n", h->secret_modified);
    int count = fmh_detail(*h, FMH_FAILED_DEV_COUNT);
    out("Number of reported failed devices : %d\n", count);
    if (count != 0) {
        // The image offset is turned into an index of the detail array: 48 - 33 = 15.
        const char *list = reinterpret_cast<const char *>(h->detail + (FMH_FAILED_DEVS - FMH_DETAIL_AT));
        std::string text(list, strnlen(list, FMH_FAILED_DEVS_BYTES));
        out("%s\n", text.c_str());
    }
    if (!primary) fflush(stdout);
}

}  // namespace

int SMGetKey() {
    return key_of(kSegProject);
}

unsigned char *SMAttachHealthRec() {
    int key = SMGetKey();
    if (key == -1) return nullptr;
    int id = shmget(key_t(key), mgmtrpc::HEALTH_IMAGE_BYTES, 0);
    return id < 0 ? nullptr : attach_id(id);
}

// IPC_EXCL makes creation fail when the segment exists, so a caller that gets a record here knows
// it is new. The kernel fills a new segment with zeros.
unsigned char *SMAllocHealthRec() {
    int key = SMGetKey();
    if (key == -1) return nullptr;
    int id = shmget(key_t(key), mgmtrpc::HEALTH_IMAGE_BYTES, IPC_CREAT | IPC_EXCL | kMode);
    return id < 0 ? nullptr : attach_id(id);
}

unsigned char *SMGetHealthRec() {
    int key = SMGetKey();
    if (key == -1) return nullptr;
    int id = shmget(key_t(key), mgmtrpc::HEALTH_IMAGE_BYTES, 0);
    // Only a missing segment leads to creation. Another error, such as denied access, falls
    // through and gives null.
    if (id < 0 && errno == ENOENT) {
        unsigned char *r = SMAllocHealthRec();
        // EEXIST means another process created the segment between the two calls, so it is looked
        // up once more. Other failures are final.
        if (r != nullptr || errno != EEXIST) return r;
        id = shmget(key_t(key), mgmtrpc::HEALTH_IMAGE_BYTES, 0);  // made by another process meanwhile
    }
    return id < 0 ? nullptr : attach_id(id);
}

void SMReleaseHealthRec(unsigned char *rec) {
    if (rec != nullptr) shmdt(rec);
}

int SMFreeHealthRec() {
    int key = SMGetKey();
    if (key == -1) return -1;
    // Size 0 finds the segment whatever its size.
    int id = shmget(key_t(key), 0, 0);
    if (id < 0) return -1;
    // The kernel destroys the segment only after the last process detaches, so existing mappings
    // stay usable.
    return shmctl(id, IPC_RMID, nullptr) == 0 ? 0 : -1;
}

int SMSetOfflineList(int count, int length, const char *list) {
    unsigned char *r = SMGetHealthRec();
    if (r == nullptr) return -1;
    bool cut = false;
    // The count is stored in one byte: 300 would turn into 44 there, so 256 and above become 255
    // and are flagged as cut.
    if (count >= 256) count = FMH_COUNT_OVERFLOWED, cut = true;
    if (count < 0) count = 0;
    if (length > int(FMH_MAX_LIST_CHARS)) length = int(FMH_MAX_LIST_CHARS), cut = true;
    if (length < 0 || list == nullptr) length = 0;
    // The copy ends at the list's terminator or at length, whichever comes first. n is therefore
    // at most 900, and the subtraction from 984 below cannot go under zero.
    size_t n = strnlen(list ? list : "", size_t(length));
    r[FMH_FAILED_DEV_COUNT] = uint8_t(count);
    memcpy(r + FMH_FAILED_DEVS, list ? list : "", n);
    // Clearing the rest removes the tail of a longer earlier list and terminates the new one.
    memset(r + FMH_FAILED_DEVS + n, 0, FMH_FAILED_DEVS_BYTES - n);
    r[FMH_LIST_END] = 0;
    r[FMH_FAILED_DEV_OVERFLOW] = cut ? 1 : 0;
    SMReleaseHealthRec(r);
    return 0;
}

// The entry is the device's GUID when the lookup gives a device, or the path numbers when it gives
// a list with count 0. A null list or an empty GUID is logged and leaves the record alone. Parsing
// and lookup come before the lock, so other writers do not wait for file reading.
void SMAppendOfflineDevice(int adapter, int channel, int id, int lun) {
    char dir[512], path[600];
    if (XMLGetConfPathByIP(nullptr, dir, sizeof dir)) {
        snprintf(path, sizeof path, "%s/brevan.conf", dir);
    } else {
        char home[512];
        snprintf(path, sizeof path, "%s/etc/brevan.conf", XML_BREVAN_HOME_DIR(home, sizeof home) ? home : "");
    }
    Tessel *t = readTessel(path);
    if (t == nullptr) {
        bv_syslog(LOG_NOTICE, "SMAppendOfflineDevice() %d-%d-%d-%d fail to parse %s", adapter, channel, id,
                  lun, path);
        return;
    }
    int count = 0;
    PhysicalDev **devs = XMLGetPhysicalDevListBySCSI(t, adapter, channel, id, lun, &count);
    std::string entry;
    bool ok = true;
    if (devs == nullptr) {
        bv_syslog(LOG_NOTICE, "SMAppendOfflineDevice() %d-%d-%d-%d fail to located in %s", adapter, channel,
                  id, lun, path);
        ok = false;
    } else if (count > 0) {
        if (devs[0]->guid == nullptr || devs[0]->guid[0] == '\0') {
            bv_syslog(LOG_NOTICE, "SMAppendOfflineDevice() %d-%d-%d-%d fail to located GUID in %s", adapter,
                      channel, id, lun, path);
            ok = false;
        } else {
            entry = std::string(" ") + devs[0]->guid;
        }
    } else {
        char text[64];
        snprintf(text, sizeof text, " %d-%d-%d-%d", adapter, channel, id, lun);
        entry = text;
    }
    // entry holds its own copy of the GUID, so the list and the tree can be freed before it is
    // used.
    free(devs);
    freeTessel(t);
    if (!ok) return;
    bv_syslog(LOG_NOTICE, "SMAppendOfflineDevice() %d-%d-%d-%d GUID %s Failed", adapter, channel, id, lun,
              entry.c_str());

    // Attaches only: with no record present the device goes to the system log and no segment is
    // made.
    unsigned char *r = SMAttachHealthRec();
    if (r == nullptr) return;
    int sem = sm_shmLockSem();
    r[FMH_LIST_END] = 0;
    size_t have = list_len(r);
    // An entry goes in whole or not at all. With 891 characters stored a 9-character entry reaches
    // exactly 900 and fits; with 895 it would reach 904, so the text stays and only the count and
    // the flag change.
    if (have + entry.size() > FMH_MAX_LIST_CHARS) {
        r[FMH_FAILED_DEV_OVERFLOW] = 1;
        r[FMH_FAILED_DEV_COUNT] = FMH_COUNT_OVERFLOWED;
    } else {
        memcpy(r + FMH_FAILED_DEVS + have, entry.data(), entry.size());
        r[FMH_FAILED_DEVS + have + entry.size()] = 0;
        // 255 is a ceiling: 254 becomes 255 and stays there, where a further increment of the byte
        // would wrap to 0.
        if (r[FMH_FAILED_DEV_COUNT] != FMH_COUNT_OVERFLOWED) r[FMH_FAILED_DEV_COUNT]++;
        std::string list(reinterpret_cast<const char *>(r + FMH_FAILED_DEVS), list_len(r));
        bv_syslog(LOG_NOTICE, "SMAppendOfflineDevice() Count %d GUID %s Failed", r[FMH_FAILED_DEV_COUNT],
                  list.c_str());
    }
    if (sem >= 0) sm_shmUnlockSem(sem);
    SMReleaseHealthRec(r);
}

int getFailoverStatus() {
    return with_rec(kNoRecord, [](unsigned char *r) { return int(r[FMH_FAILOVER_STATUS]); });
}
int ResetShmBMRStatus() {
    return with_rec(1, [](unsigned char *r) { return r[FMH_BMR_STATUS] = 0, 0; });
}
int GetShmBMRStatus() {
    return with_rec(1, [](unsigned char *r) { return int(r[FMH_BMR_STATUS]); });
}
int SetShmBMRStatus(int value) {
    return with_rec(1, [value](unsigned char *r) { return r[FMH_BMR_STATUS] = uint8_t(value), 0; });
}
// Only 1 sets the bit. Other values change nothing, so this call cannot clear a failure; the other
// three NAS setters follow the same rule.
void SetShmNasMgtdFailed(int v) {
    with_rec(
        0, [v](unsigned char *r) { return v == 1 ? set_bit(r, FMH_NAS_FAILED, FMH_NAS_MGTD, true), 0 : 0; });
}
int SetShmNasLCFailed(int v) {
    return with_rec(
        0, [v](unsigned char *r) { return v == 1 ? set_bit(r, FMH_NAS_FAILED, FMH_NAS_LC, true), 0 : 0; });
}
void SetShmNasCifsFailed(int v) {
    with_rec(
        0, [v](unsigned char *r) { return v == 1 ? set_bit(r, FMH_NAS_FAILED, FMH_NAS_CIFS, true), 0 : 0; });
}
void SetShmNasNfsdFailed(int v) {
    with_rec(
        0, [v](unsigned char *r) { return v == 1 ? set_bit(r, FMH_NAS_FAILED, FMH_NAS_NFSD, true), 0 : 0; });
}
// Here a value other than 1 clears the bit, unlike in the NAS failure setters.
int SetShmFmRebootInfo(int v) {
    return with_rec(0, [v](unsigned char *r) { return set_bit(r, FMH_SM_FLAGS, FMH_FM_REBOOT, v == 1), 0; });
}
int GetShmFmRebootInfo() {
    return with_rec(0, [](unsigned char *r) { return (r[FMH_SM_FLAGS] & FMH_FM_REBOOT) ? 1 : 0; });
}
void SetShmSmRebootInfo(int v) {
    with_rec(0, [v](unsigned char *r) { return set_bit(r, FMH_SM_FLAGS, FMH_SM_REBOOT, v == 1), 0; });
}
int GetShmSmRebootInfo() {
    return with_rec(0, [](unsigned char *r) { return (r[FMH_SM_FLAGS] & FMH_SM_REBOOT) ? 1 : 0; });
}
int GetShmSmForceupStatus() {
    // The byte is read as signed, so a stored 0xFE comes back as -2. A stored -1 looks the same as
    // having no record.
    return with_rec(-1, [](unsigned char *r) { return int(int8_t(r[FMH_FORCEUP_STATUS])); });
}
int SetShmSmForceupStatus(int value) {
    return with_rec(1, [value](unsigned char *r) { return r[FMH_FORCEUP_STATUS] = uint8_t(value), 0; });
}
int SetShmNasStartedInfo(int v) {
    return with_rec(-1, [v](unsigned char *r) {
        if (v == 1) {
            set_bit(r, FMH_SM_FLAGS, FMH_SM_NAS_STARTED, true);
        } else {
            // Clears all four low bits, not just the started bit: 0x2F becomes 0x20 and the reboot
            // flags above them stay.
            set_bit(r, FMH_SM_FLAGS, FMH_SM_NAS_BITS, false);
        }
        return 0;
    });
}
int GetShmNasStartedInfo() {
    return with_rec(0, [](unsigned char *r) {
        int v = r[FMH_SM_FLAGS] & FMH_SM_NAS_BITS;
        if (v > 1) {
            // Only 0 and 1 are meaningful: a torn or foreign value is cleared.
            set_bit(r, FMH_SM_FLAGS, FMH_SM_NAS_BITS, false);
            return 0;
        }
        return v;
    });
}
int SetSmStatusFail() {
    return with_rec(0, [](unsigned char *r) { return r[FMH_SELFMON_OK] = 0, 0; });
}

int sm_fxCreatSem(int key) {
    int id = semget(key_t(key), 1, IPC_CREAT | IPC_EXCL | kMode);
    if (id < 0) return -1;
    semun arg;
    // The set starts at 1, meaning free; a lock takes it to 0 and an unlock brings it back.
    arg.val = 1;
    if (semctl(id, 0, SETVAL, arg) < 0) return -1;
    return id;
}

int sm_fxOpenSem(int key) {
    int id = semget(key_t(key), 1, 0);
    if (id < 0) return -1;
    struct semid_ds ds;
    semun arg;
    arg.buf = &ds;
    if (semctl(id, 0, IPC_STAT, arg) < 0 || !trusted(ds.sem_perm)) return -1;
    return id;
}

int sm_fxLockSem(int id) {
    return sem_op(id, -1, 0);
}

int sm_fxLockSemNoWait(int id) {
    // A held semaphore is answered without a semop. IPC_NOWAIT still matters, since another
    // process may take it between this look and the operation.
    if (sm_getval(id) == 0) return -1;
    return sem_op(id, -1, IPC_NOWAIT);
}

int sm_fxUnlockSem(int id) {
    return sem_op(id, 1, 0);
}

int sm_getval(int id) {
    return semctl(id, 0, GETVAL);
}

int sm_shmLockSem() {
    return lock_sem(true);
}

int sm_shmLockSemNoWait() {
    return lock_sem(false);
}

int sm_shmUnlockSem(int id) {
    // Accepts the -1 of a failed lock, so that id never reaches semop or the failure log.
    if (id == -1) return -1;
    if (sm_fxUnlockSem(id) < 0) {
        fm_logger("nas-semaphore-unlock-failed");
        return -1;
    }
    return 0;
}

void DisplayStatus(const BREVAN_HEALTH_STATUS *h) {
    display(h, false);
}

void DisplayPriStatus(const BREVAN_HEALTH_STATUS *h) {
    // This heading marks the block in the trace, where each line of the record also gets its own
    // time stamp.
    myprinttrace("PRIMARY HEALTH STATUS");
    display(h, true);
}
