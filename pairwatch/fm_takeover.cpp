// The takeover: the configuration files the primary's devices are loaded from, the hand-shake with the
// primary over the heartbeat and the quorum disk, the devices, the addresses and the site's scripts; and
// the quorum updaters that keep the primary marked down while devices are added or removed.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "bv_sysroot.h"
#include "corelink.h"
#include "fm_backup.h"
#include "fm_child.h"
#include "fm_config.h"
#include "fm_daemon.h"
#include "fm_events.h"
#include "fm_failover.h"
#include "fm_globals.h"
#include "fm_ops.h"
#include "fm_partner.h"
#include "fm_trace.h"

namespace {

bool exists(const std::string &path) {
    // Any stat failure counts as absence, not just a missing file; a directory counts as present.
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A retry count from the environment: the value read at start, at least 1, announced when set.
int retry_count(const char *name, int value, unsigned long event) {
    // The floor is applied before the event, so the announced number is the one used: -5 is
    // announced as 1. The environment is only asked whether the name is set, and one poll is the
    // least a caller gets.
    if (value < 1) value = 1;
    if (getenv(name) != nullptr) {
        std::string text = std::to_string(value);
        fm_event(event, {text.c_str()});
    }
    return value;
}

}  // namespace

// Runs in the child and writes before it checks, so the state is renewed at once, and a child
// whose parent has died can last up to one more period. parent must be the pid of the direct
// parent, or the loop ends after its first round.
void fm_quorum_updater(int kind, pid_t parent) {
    long self = long(getpid());
    char fifo[64];
    // The path carries this process's own pid, so two updaters never share one.
    snprintf(fifo, sizeof fifo, FM_STATUS_FIFO_FMT, self);
    const char *during = kind == FM_UPDATER_ADD ? "the addprimary" : "the quickRemovePrimaryEx";
    if (kind == FM_UPDATER_ADD) init_mgtstatus(fifo);
    for (;;) {
        fm_dtrace("loop_pid=%ld, before set down to storage during %s", self, during);
        fmops.set_quorum_state(szPrimary, FM_FO_DOWN, FM_QUORUM_SIDE);
        fm_dtrace("loop_pid=%ld, after set down to storage during %s", self, during);
        fm_sleep_sec(FM_UPDATER_PERIOD_SEC);
        // A zero signal to a reused pid would find a stranger: the parent is gone once we are re-parented.
        if (getppid() != parent) {
            myprinttrace("parent died ppid %d %d", int(parent), int(getppid()));
            cleanup_mgtstatus(fifo);
            return;
        }
        fm_dtrace("parent still alive");
    }
}

void fm_stop_updater(pid_t pid) {
    // A failed fork hands in -1. To kill(), 0 or a negative pid means a group of processes, so
    // such values must not get through.
    if (pid <= 0) return;
    for (int i = 0; i < FM_UPDATER_STOPS; i++) {
        // Signalling again each round can't hit a stranger: the pid stays taken until the child is
        // reaped, and the loop returns as soon as that happens. Even a child that stops at once
        // costs one second.
        fmops.signal_child(pid, SIGTERM);
        fm_sleep_sec(1);
        if (fmops.reap_child(pid) == pid) return;
    }
    std::string text = std::to_string(int(pid));
    fm_event(FM_EV_QUORUM_CHILD_STUCK, {text.c_str()});
}

// Returns 0 once the steps have run, even if devices or addresses failed; 1 when a configuration
// file could not be made; -1 without the secret or a needed file. Each non-zero return comes
// before the first quorum write and leaves stateFailover alone. A record passed in ends at
// FM_FO_DOWN.
int PerformTakeOver(BREVAN_HEALTH_STATUS *record, const unsigned char *secret, int takeoverAfterSilence) {
    fm_dtrace("PerformTakeOver() --> network %d\n", takeoverAfterSilence);
    if (debug) fprintf(stderr, "PerformTakeOver() -->\n");
    unsigned char own[FMS_SECRET_BYTES];
    if (secret == nullptr) {
        if (fmops.read_secret(szPrimary, own) != 0) {
            if (debug) printf("can not obtain primary server share secret\n");
            myprinttrace("can not obtain primary server share secret\n");
            fm_event(FM_EV_AUTH_FAILED);
            return -1;
        }
        secret = own;
    }
    // The result is ignored: if the fetch fails, the takeover goes on with the copy already on
    // disk.
    if (takeoverAfterSilence == 0) fmops.get_latest_sxml(secret);

    const std::string dir = bv_home() + "/etc/" + szPrimary;
    const std::string fcconf = dir + "/brevan.conf.FCconf", tmp = dir + "/brevan.conf.tmp",
                      conf = dir + "/brevan.conf", org = dir + "/brevan.conf.org";
    const std::string secondary = fm_own_conf_path();
    // The first takeover after the first copy: the copy as it stands is the one "first copied".
    if (!exists(org) && exists(conf) && CopyFile(conf.c_str(), org.c_str()) != 0)
        myprinttrace("can not keep %s as the first copy", org.c_str());
    // This output is what the schedules are removed from and the devices are added from further
    // down. Both merges read the kept first copy, so repeated takeovers don't merge on top of
    // merged output.
    if (fmops.merge_failover(fcconf.c_str(), secondary.c_str(), org.c_str(), 0) != 0) {
        if (debug) printf("create %s error\n", fcconf.c_str());
        fm_event(FM_EV_WRITE_FAILED, {fcconf.c_str()});
        fm_dtrace("mergeFailoverTemplateEx(char* newFile, char* secondaryFile, char* primaryFile, 0) error\n");
        fm_dtrace("PrimaryConf=%s", org.c_str());
        fm_dtrace("secondaryConf=%s", secondary.c_str());
        return 1;
    }
    if (fmops.merge_failover(tmp.c_str(), secondary.c_str(), org.c_str(), 1) != 0) {
        if (debug) printf("create %s error\n", tmp.c_str());
        myprinttrace("create %s error\n", tmp.c_str());
        fm_event(FM_EV_WRITE_FAILED, {tmp.c_str()});
        return 1;
    }
    // The temporary file is in the same directory, so the rename swaps the whole file in one step,
    // and a failed merge leaves the old brevan.conf intact.
    if (rename(tmp.c_str(), conf.c_str()) != 0) {
        myprinttrace("rename from tmp to conf failed");
        return 1;
    }
    if (!exists(conf) || !exists(dir + "/brevan.dat") || !exists(dir + "/brevan.ssv")) {
        fm_event(FM_EV_MISSING_PRIMARY_INFO);
        return -1;
    }

    // The hand-shake.
    BREVAN_HEALTH_STATUS mine{};
    // After a silence the hand-shake starts on the disk alone. Without a record from the caller,
    // the fetch below decides instead, even after a silence.
    int bUseHB = takeoverAfterSilence == 0;
    myprinttrace("bUseHB %d", bUseHB);
    if (record == nullptr) {
        record = &mine;
        bUseHB = fmops.get_health(record, secret, 0) == 0;
    }
    int req = retry_count("BVFOQUORUMREQ", nQuorumReq, FM_EV_ENV_QUORUM_REQ);
    int con = retry_count("BVFOQUORUMCON", nQuorumCon, FM_EV_ENV_QUORUM_CON);
    myprinttrace("PerformTakeOver() request-retry=%d confirm-retry=%d\n", req, con);

    // One failed heartbeat read clears bUseHB for the rest of the takeover, the final down message
    // included. That same poll is then answered from the disk, so it isn't lost.
    auto read_state = [&](const char *phase) {
        if (bUseHB) {
            if (fmops.get_health(record, secret, FM_HANDSHAKE_BUDGET) == 0) {
                myprinttrace("PerformTakeOver() %s HB(%d)\n", phase, record->failover_status);
                return int(record->failover_status);
            }
            bUseHB = 0;
        }
        int s = fmops.get_quorum_state(szPrimary, FM_QUORUM_SIDE);
        record->failover_status = static_cast<unsigned char>(s);
        myprinttrace("PerformTakeOver() %s DISK(%d)\n", phase, s);
        return s;
    };

    int state;
    // This first read tries the heartbeat whatever bUseHB says, so a primary that answers again
    // after a silence is still noticed.
    if (fmops.get_health(record, secret, FM_HANDSHAKE_BUDGET) == 0) {
        state = record->failover_status;
        myprinttrace("share memory STATUS %d ", state);
    } else {
        state = fmops.get_quorum_state(szPrimary, FM_QUORUM_SIDE);
        myprinttrace("DISK STATUS %d ", state);
    }
    if (state == FM_FO_DOWN) {
        fm_sleep_sec(FM_ALREADY_DOWN_SEC);
        myprinttrace("Primary server already down, let go to add resource ");
        fm_event(FM_EV_PRIMARY_SHUT_DOWN);
    } else {
        if (bUseHB && fmops.set_state_hb(record, secret, FM_FO_REQUEST) != 0) bUseHB = 0;
        record->failover_status = FM_FO_REQUEST;
        // The request goes to the disk even when the heartbeat took it, so the primary can find it
        // on either channel.
        fmops.set_quorum_state(szPrimary, FM_FO_REQUEST, FM_QUORUM_SIDE);
        myprinttrace("PerformTakeOver() BREVAN_FM_REQUEST\n");
        if (debug) fprintf(stderr, "PerformTakeOver() BREVAN_FM_REQUEST\n");
        // Ten polls two seconds apart, for example, give a silent primary 20 seconds. Confirm
        // leads on to the second wait; down ends the hand-shake.
        for (int i = 0; i < req; i++) {
            fm_sleep_sec(FM_POLL_SEC);
            state = read_state("BREVAN_FM_REQUEST");
            if (state == FM_FO_CONFIRM) break;
            if (state == FM_FO_DOWN) {
                fm_event(FM_EV_QUORUM_CONFIRMED);
                break;
            }
        }
        if (state == FM_FO_CONFIRM) {
            myprinttrace("PerformTakeOver() BREVAN_FM_CONFIRM\n");
            for (int i = 0; i < con; i++) {
                fm_sleep_sec(FM_POLL_SEC);
                state = read_state("BREVAN_FM_CONFIRM");
                if (state == FM_FO_READY || state == FM_FO_DOWN) {
                    fm_event(FM_EV_QUORUM_CONFIRMED);
                    break;
                }
            }
        }
        // state holds the last poll's answer, so a primary that confirmed but never released is
        // forced too, just like one that never answered.
        if (state != FM_FO_READY && state != FM_FO_DOWN) {
            fm_event(FM_EV_FORCED_TAKEOVER);
            fmops.script("forceTakeOver");
        }
    }

    // Down.
    if (bUseHB) fmops.set_state_hb(record, secret, FM_FO_DOWN);
    fmops.set_quorum_state(szPrimary, FM_FO_DOWN, FM_QUORUM_SIDE);
    record->failover_status = FM_FO_DOWN;
    // Set before the devices are tried, so the state stays at takeover even if every attempt
    // fails.
    stateFailover = FM_STATE_TAKEOVER;
    myprinttrace("PerformTakeOver() BREVAN_FM_DOWN\n");
    myprinttrace("PerformTakeOver() BREVAN_FM_DOWN (sleep 3 seconds)\n");
    fm_sleep_sec(FM_DOWN_PAUSE_SEC);

    fmops.remove_schedules(fcconf.c_str());
    myprinttrace("removePrimarySchedules(%s)before addPrimary(1) \n", fcconf.c_str());
    fmops.script("preTakeOver");

    // The child keeps rewriting the down state while the attempts below may take long. Without it
    // the takeover still goes on, and fm_stop_updater ignores the negative pid.
    pid_t updater = fmops.spawn_updater(FM_UPDATER_ADD);
    if (updater < 0) myprinttrace("fork set_down for add primary failed loop_pid=-1");
    bool added = false;
    // Stops at the first success: results -1, -1, 0 make three attempts and two one-second pauses.
    // The last failure is followed by a pause as well.
    for (int i = 0; i < FM_ADD_ATTEMPTS && !added; i++) {
        int r = fmops.add_primary(fcconf.c_str());
        myprinttrace("addPrimary attempt %d: %d", i + 1, r);
        added = r == 0;
        if (!added) fm_sleep_sec(1);
    }
    // Runs whether or not the devices were added, so the updater is told to stop before the
    // addresses are taken.
    fm_stop_updater(updater);
    if (added) fm_event(FM_EV_VDEV_ADDED);
    fm_event(FM_EV_SYNC_CONFIG, {"failover-server"});
    if (fmops.manage_ip(1, ipCount, 1, 5) != 0)
        fm_event(FM_EV_IP_OBTAIN_FAILED, {"-"});
    else
        fm_event(FM_EV_IP_ADDED);
    fmops.script("postTakeOver");
    fm_event(FM_EV_FAILOVER_DONE);
    return 0;
}
