/*
 * Keeps the monitor's event texts in one constant table and turns an id plus arguments into an
 * event log record and a trace line. The id selects the entry, which supplies the text and the
 * default type letter; the caller supplies the values for its placeholders and may impose another
 * type. Recording goes through the QLN library under its lock, and the trace line follows once the
 * lock is released. The table is never changed at run time, so the pointers handed out stay valid
 * and need no freeing.
 */
#include "fm_events.h"

#include <string>

#include "fm_trace.h"
#include "qlnlog.h"

namespace {

// A placeholder names a position in the caller's argument list, not its place in the text:
// FM_EV_STARTED prints %3 and %4 before %2. Renumbering one means changing the callers that pass
// its arguments. Entries stand in rising id order, which fm_event_table promises its callers.
const FmEventDef kEvents[] = {
    {FM_EV_STARTED, 'I',
     "Brevan Failover Module Started [Primary: %1, IP %3, Service IP %4] [Secondary: %2] (HbInterval:%5) "
     "(AutoRecovery:%6)"},
    {FM_EV_BACKUP_STATIC, 'I', "backup primary server Brevan static configuration"},
    {FM_EV_BACKUP_DYNAMIC, 'I', "backup primary server Brevan dynamic configuration"},
    {FM_EV_BACKUP_AUTH, 'I', "backup primary server Brevan authentication information"},
    {FM_EV_STOPPED, 'I', "Brevan Failover Module Stop"},
    {FM_EV_SYNC_CONFIG, 'I', "synchronize Brevan configuration (for %1)"},
    {FM_EV_NONBLOCK_FAILED, 'W', "fail to set the connection to non-block mode (err %1)"},
    {FM_EV_RUN_ERROR, 'I', "error running %1"},
    {FM_EV_AUTH_FAILED, 'E', "fail to authenticate to primary server (program terminated)"},
    {FM_EV_BACKUP_STATIC_FAILED, 'E', "fail to backup primary static configuration (err %1)"},
    {FM_EV_BACKUP_DYNAMIC_FAILED, 'E', "fail to backup primary dynamic configuration (err %1)"},
    {FM_EV_RENAME_FAILED, 'E', "fail to rename file (%1)"},
    {FM_EV_WRITE_FAILED, 'E', "fail to write file (%1)"},
    {FM_EV_OPEN_FAILED, 'E', "fail to open file (%1)"},
    {FM_EV_BACKUP_AUTH_FAILED, 'E', "fail to backup primary authentication information (err %1)"},
    {FM_EV_MISSING_PRIMARY_INFO, 'E', "missing primary critical information (can not perform failover)"},
    {FM_EV_COMM_FAILED, 'E', "fail to communicate with primary server (err %1)"},
    {FM_EV_IP_OBTAIN_FAILED, 'E', "fail to obtain IP resource (%1)"},
    {FM_EV_IP_RELEASE_FAILED, 'E', "fail to release IP resource (%1)"},
    {FM_EV_STOP_FAILED, 'E', "fail to stop Brevan failover module"},
    {FM_EV_UPDATE_CONFIG_FAILED, 'E', "fail to update configuration file to primary server (err %1)"},
    {FM_EV_PRIMARY_FAILURE, 'C', "Primary server failure detected. Failure condition( %1)"},
    {FM_EV_TAKING_OVER, 'I', "Secondary server will take over operation."},
    {FM_EV_QUORUM_CONFIRMED, 'I', "Primary confirms taken-over-request thru Quorum disk."},
    {FM_EV_VDEV_RELEASED, 'I', "Virtual device released successfully."},
    {FM_EV_IP_RELEASED, 'I', "IP address released successfully."},
    {FM_EV_FAILOVER_DONE, 'C', "Failover completed successfully."},
    {FM_EV_FAILBACK_STARTED, 'C', "Primary server failback initiated."},
    {FM_EV_IP_ADDED, 'I', "Server IP address added successfully."},
    {FM_EV_QUORUM_RETURNED, 'I', "Quorum disk returned to primary."},
    {FM_EV_VDEV_ADDED, 'I', "Virtual device added successfully."},
    {FM_EV_PRIMARY_RESTORED, 'C', "Primary server restored."},
    {FM_EV_FAILBACK_FAILED, 'C', "Primary server failback operation failed."},
    {FM_EV_HEARTBEAT_LOST, 'W', "Primary server heartbeat not detected. Testing network connectivity"},
    {FM_EV_NETWORK_UNREACHABLE, 'E',
     "Unable to contact other entities in the network. Assume failure in secondary side. Failover not "
     "initiated."},
    {FM_EV_STORAGE_INCOMPLETE, 'C', "Secondary will not take over because storage connectivity is not 100%."},
    {FM_EV_FORCED_TAKEOVER, 'I', "Primary unable to release quorum disk. Secondary took over forcefully."},
    {FM_EV_ENV_RPC_TIMEOUT, 'I', "Environment variable BVFCFORPCTO  set to  %1"},
    {FM_EV_ENV_QUORUM_REQ, 'I', "Environment variable BVFOQUORUMREQ  set to  %1."},
    {FM_EV_ENV_QUORUM_CON, 'I', "Environment variable BVFOQUORUMCON  set to  %1."},
    {FM_EV_QUORUM_CHILD_STUCK, 'I',
     "Fail to stop quorum updating process#%1, may cause by storage connection/device failures."},
    {FM_EV_QUORUM_FAILED, 'E', "Quorum disk failure detected. Secondary is still in takeover mode."},
    {FM_EV_PRIMARY_SHUT_DOWN, 'I', "Primary already shut down, secondary server will take over immediately."},
    {FM_EV_STANDBY_LINK_DOWN, 'I',
     "Secondary server standby port %1 link down detect, failover will not happen."},
};
constexpr int kEventCount = sizeof kEvents / sizeof kEvents[0];
// Adding or dropping an entry stops the build until this number is changed too; the table test
// expects the same 44.
static_assert(kEventCount == 44);

}  // namespace

// A linear scan that returns the first match, so a second entry with the same id would never be
// reached.
const FmEventDef *fm_event_def(unsigned long id) {
    for (const FmEventDef &e : kEvents)
        if (e.id == id) return &e;
    return nullptr;
}

const FmEventDef *fm_event_table(int *count) {
    *count = kEventCount;
    return kEvents;
}

// Looks the id up, collects the arguments both as an array for the record and as one joined string
// for the trace, then writes the two. The result is that of the record alone.
int fm_event(unsigned long id, std::initializer_list<const char *> args, char type) {
    const FmEventDef *def = fm_event_def(id);
    // The count is checked before the loop below fills params, which has room for
    // QLN_MAX_EVENT_PARAMS entries. Too many arguments give the same -22 as an unknown id, and
    // nothing is recorded or traced.
    if (def == nullptr || int(args.size()) > QLN_MAX_EVENT_PARAMS) return -22;
    std::string joined;
    const char *params[QLN_MAX_EVENT_PARAMS];
    int n = 0;
    for (const char *a : args) {
        // A null argument becomes an empty text and still takes its slot, so the arguments after
        // it keep their numbers.
        params[n++] = a ? a : "";
        // The blank depends on what has been joined so far, not on the position: "a", "b" gives "a
        // b", while an empty first argument leaves no leading blank.
        if (!joined.empty()) joined += " ";
        joined += a ? a : "";
    }
    // The source and category are set, used and released under one lock, so the record is written
    // with the values given here.
    QLNLogLock();
    QLNInitEventLog(FM_EVENT_SOURCE, FM_EVENT_CATEGORY);
    int rc = QLNRecordEventTextArr(nullptr, type ? type : def->type, 0, id, def->text, n, params);
    QLNReleaseEventLog();
    QLNLogUnlock();
    // The text is passed as an argument and not as the format, because its %1 would otherwise be
    // read as a conversion. The placeholders therefore stay unexpanded in the trace, and the line
    // is written even when recording failed.
    myprinttrace("%s||%s", def->text, joined.c_str());
    return rc;
}
