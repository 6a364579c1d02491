/*
 * Fills the table of function pointers through which the failover logic reaches the partner, the
 * storage, the scripts and its child processes. Most entries point straight at functions of other
 * modules; the small adapters here exist where a signature has to be fitted or several calls
 * belong together, such as connect, call and disconnect, or fork and run. fmops is filled from
 * fm_real_ops during static initialisation and stays writable, so single entries can be replaced
 * later.
 */
#include "fm_ops.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "bv_sysroot.h"
#include "bvpart_failover.h"
#include "failover_calls.h"
#include "fm_backup.h"
#include "fm_child.h"
#include "fm_config.h"
#include "fm_daemon.h"
#include "fm_failover.h"
#include "fm_fccheck.h"
#include "fm_health.h"
#include "fm_ipres.h"
#include "fm_netcheck.h"
#include "fm_partner.h"
#include "fm_trace.h"
#include "primary_loader.h"
#include "qlnxml.h"
#include "qlnxml_failover.h"
#include "scsi_health.h"

using namespace qlnrpc;
using namespace mgmtrpc;

namespace {

// Opens a client for this one call and closes it again, leaving the heartbeat's kept client alone.
// The record is written only on success; after a failure it still holds what the caller had in it.
int health_direct(BREVAN_HEALTH_STATUS *record, const unsigned char *secret, int budget) {
    int sock = -1;
    CLIENT *c = FmRPCInit(secret, &sock, budget);
    if (c == nullptr) return FM_NO_CLIENT;
    BrevanGetHbStatusArgs a;
    fm_set_host(a.host);
    RPC_GET_BREVAN_HEALTH_STATUS r{};
    clnt_stat cs = brevangethbstatus_1(&a, &r, c);
    if (cs == RPC_SUCCESS) *record = r.health;
    Destroy_Clnt(&c, &sock);
    return int(cs);
}

// The return value and *call_err have to be read together: without a client *call_err stays 0 and
// only the return value tells of the failure. The data is not copied into the arguments, so it
// must stay valid until the call returns.
int send_package(const char *data, int len, const unsigned char *secret, int budget, int *call_err) {
    *call_err = 0;
    int sock = -1;
    CLIENT *c = FmRPCInit(secret, &sock, budget);
    if (c == nullptr) return FM_NO_CLIENT;
    BrevanUpdateArgs a{};
    fm_set_host(a.host);
    a.data_len = uint32_t(len);
    a.data_val = const_cast<char *>(data);
    // Preset so that a call which brings back no result is not taken for status 0.
    int32_t status = FM_SET_STATUS_PRESET;
    clnt_stat cs = brevanupdateconfig_1(&a, &status, c);
    if (cs != RPC_SUCCESS) {
        if (debug) printf("brevanupdateconfig_1() RPC fail (%d)\n", int(cs));
        myprinttrace("sendFOpkgBack: RPC call failed (%d)", int(cs));
    }
    *call_err = int(cs);
    Destroy_Clnt(&c, &sock);
    return status;
}

int fopkg(const char *dir, const char *op) {
    if (strcmp(op, "check") == 0) return CheckFoPackage(dir);
    if (strcmp(op, "pack") == 0) return PackFoPackage(dir);
    if (strcmp(op, "packfo") == 0) return PackFoPackageFo(dir);
    return -1;
}

int refresh_config() { return GetFailoverInfo(1); }
int read_config() { return GetFailoverInfo(0); }

int reboot() { return CallShellScript((bv_home() + "/bin/rebootf").c_str()); }

pid_t spawn_updater(int kind) {
    // Taken before the fork: in the child getpid() would name the child itself, and getppid()
    // would change if the parent had already ended.
    pid_t parent = getpid();
    pid_t pid = fork();
    // Covers both the parent (child's pid) and a failed fork (-1); only the child goes on below.
    if (pid != 0) return pid;
    fm_pidfile_close_in_child();
    fm_quorum_updater(kind, parent);
    // _exit skips the exit handlers and does not flush stdio buffers copied from the parent, whose
    // text would otherwise appear twice.
    _exit(0);
}

int signal_child(pid_t pid, int sig) { return kill(pid, sig); }

pid_t reap_child(pid_t pid) {
    int status = 0;
    // WNOHANG gives 0 while the child still runs, so the caller can poll without blocking. The
    // exit status is dropped.
    pid_t r = waitpid(pid, &status, WNOHANG);
    // A child that is no longer ours (or never was) counts as gone.
    return r < 0 ? pid : r;
}

}  // namespace

FmOps fm_real_ops() {
    FmOps o{};
    o.get_health = RpcGetPrimaryHealthStatus;
    o.set_health = RpcSetPrimaryHealthStatus;
    o.set_state_hb = SetPrimaryStateThruHb;
    o.get_health_direct = health_direct;
    o.all_comm_okay = IsAllCommOkay;
    o.get_latest_sxml = GetLatestSXML;
    o.heartbeat_copy = fm_heartbeat_copy;
    o.send_package = send_package;
    o.read_secret = getSharedSecret;
    o.choose_quorum = chooseQuanrumDiskGuid;
    o.check_quorum = CheckQuorumDiskAccess;
    o.set_quorum_state = SetFailOverStateToStorage;
    o.get_quorum_state = GetFailOverStatefromStorage;
    o.store_quorum_package = SetFailOverConfigToStorageEx;
    o.phy_devs_okay = IsAllBrevanPhyDevOkay;
    o.remove_schedules = removePrimarySchedules;
    o.add_primary = addPrimary;
    o.quick_remove = quickRemovePrimary;
    o.iscsi_status = io_iscsi_set_status;
    o.manage_ip = ManageIPResources;
    o.network_check = CheckNetworkConnection;
    o.fc_standby_down = fc_standby_link_down;
    o.merge_failover = mergeFailoverTemplateEx;
    o.merge_failback = mergeFailbackTemplate;
    o.set_secondary_state = setSecondaryFOState;
    o.set_primary_state = setPrimaryFOState;
    o.prev_fo_state = GetPrevFoStateEx;
    o.refresh_config = refresh_config;
    o.read_config = read_config;
    o.attach_health = SMGetHealthRec;
    o.fopkg = fopkg;
    o.script = execShellScript;
    o.reboot = reboot;
    o.logger = fm_logger;
    o.spawn_updater = spawn_updater;
    o.signal_child = signal_child;
    o.reap_child = reap_child;
    return o;
}

// Filled by a function call at start-up, so static initialisers in other source files cannot count
// on its entries being set.
FmOps fmops = fm_real_ops();
