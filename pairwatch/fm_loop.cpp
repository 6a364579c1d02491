// The heartbeat loop and the failure decision.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bv_clock.h"
#include "bv_sysroot.h"
#include "fm_child.h"
#include "fm_events.h"
#include "fm_failover.h"
#include "fm_globals.h"
#include "fm_health.h"
#include "fm_ipres.h"
#include "fm_main.h"
#include "fm_ops.h"
#include "fm_partner.h"
#include "fm_trace.h"
#include "qlnxml.h"

// Hold-off for the primary's storage failures: a negative value is the number of rounds still to
// wait before such a failure may count, and 0 means it counts.
int selfStorageok;
// Monotonic time in microseconds at which a failure was first seen while the primary was loading;
// 0 means that no wait is running.
uint64_t waitloading;
// Seconds the primary has reported ready during a takeover, added up in steps of the heartbeat
// interval.
int nTimeRdy;
char quanrumguid[FM_QUORUM_GUID_CHARS];

namespace {

constexpr uint64_t kUsPerSec = 1000000;

std::string primary_file(const char *name) { return bv_home() + "/etc/" + szPrimary + "/" + name; }

bool marker_exists() {
    struct stat st;
    return stat((bv_home() + "/etc/" + FM_MARKER_FILE).c_str(), &st) == 0;
}

// A missing image reads as 0, which the callers take as a failed part.
bool local_byte(size_t offset) { return pLocalHealth != nullptr && pLocalHealth[offset] != 0; }

void announce() {
    std::string vips, mips;
    for (int i = 0; i < ipCount; i++) vips += std::string(aryIP[i]) + " ";
    for (int i = 0; i < mipCount; i++) mips += std::string(aryMIP[i]) + " ";
    mips += "(" + std::to_string(bFailAny) + ")";
    std::string hb = std::to_string(nHbInterval), ar = std::to_string(nAutoRecoveryDelay);
    fm_event(FM_EV_STARTED, {szPrimary, szSecondary, vips.c_str(), mips.c_str(), hb.c_str(), ar.c_str()});
}

// The text of one failure cause: argument goes into the event, word into the trace.
struct FailureTest {
    const char *argument;
    const char *word;
};
// The rows are matched by position with the failed array in ReportFailure, so both must be changed
// together and in the same order.
constexpr FailureTest kFailureTests[] = {
    {"storage connectivity failure.", "storage on primary server (path borken?)"},
    {"Fibre channel connection link down detected.", "FC on primary server (FC link down?)"},
    {"Server process terminated abnormally(krudp?)", "zavivu on primary server (krudp?)"},
    {"Server process terminated abnormally(serverApp?)", "zavivu on primary server"},
    {"Server process terminated abnormally(auth?)", "auth on primary server"},
    {"Server process terminated abnormally(log?)", "log on primary server"},
    {"Server process terminated abnormally(comm?)", "comm on primary server"},
    {"Server process terminated abnormally(qlnupd?)", "qlnupd on primary server"},
    {"Server process terminated abnormally(iscsi?)", "iscsi on primary server"},
};

}  // namespace

void fm_loop_reset() {
    selfStorageok = 0;
    waitloading = 0;
    nTimeRdy = 0;
    memset(quanrumguid, 0, sizeof quanrumguid);
}

int IsWorkingOkay(const unsigned char *image) {
    // A missing image counts as working, so it gives no reason for a failback.
    if (image == nullptr) return 1;
    uint8_t m = image[FMH_MODULE_FLAGS];
    return image[FMH_TRANSPORT_OK] && image[FMH_APPLICATION_OK] && image[FMH_AUTH_OK] && image[FMH_COMM_OK] &&
                   (m & FMH_MODULE_QLNUPD) && (m & FMH_MODULE_ISCSI)
               ? 1
               : 0;
}

// Answers 0 when the configuration cannot be read, so the option is on only when the file says so.
int IsFCOptionEnable(const char *path) {
    if (path == nullptr) return 0;
    Tessel *t = readTessel(path);
    if (t == nullptr) return 0;
    int on = t->fcEnabled != 0;
    freeTessel(t);
    return on;
}

int GetPrevFoState() {
    DynamicInfo *d = readDynamicInfo(nullptr);
    // An unreadable file gives 0, the normal state, so no earlier takeover is assumed from it.
    if (d == nullptr) return 0;
    int state = d->failoverState;
    freeDynamicInfo(d);
    return state;
}

// Decides whether the primary's record calls for a takeover. It also moves the storage hold-off,
// so it is meant to run once a round: an extra call would shorten the wait.
int NeedFailover(const BREVAN_HEALTH_STATUS *r) {
    bool devicesCount = false;
    if (fmh_detail(*r, FMH_FAILED_DEV_COUNT) == 0) {
        selfStorageok = 0;
    } else if (fmops.phy_devs_okay() == 0) {
        fm_event(FM_EV_STORAGE_INCOMPLETE);
        // The secondary's own devices are incomplete, so the primary's storage failure does not
        // count yet. From -2 the next two rounds with good devices only raise the value to -1 and
        // 0, and the third lets the failure count.
        selfStorageok = -2;
        myprinttrace("secondary server self storage is not perfect, selfStorage %d", selfStorageok);
    } else if (selfStorageok < 0) {
        myprinttrace("waiting for %d loop  before we decided to take over due to previous storage failure",
                     -selfStorageok);
        selfStorageok++;
    } else {
        devicesCount = true;
    }
    int fc = fmh_detail(*r, FMH_FC_LINK_DOWN);
    // A link failure decides at once only when the standby check answers 0. Otherwise the tests
    // below still decide on the other parts.
    if (fc != 0 && fmops.fc_standby_down(fc) == 0) return 1;
    uint8_t m = fmh_detail(*r, FMH_MODULE_FLAGS);
    if (devicesCount || !r->transport_ok || !r->application_ok || !r->auth_ok || !r->logger_ok || !r->comm_ok ||
        !fmh_detail(*r, FMH_SELFMON_OK) || !(m & FMH_MODULE_QLNUPD) || !(m & FMH_MODULE_ISCSI))
        return 1;
    return 0;
}

// Records every cause present in the record, not just the one that decided. A storage failure is
// therefore listed even while its hold-off keeps it from counting.
void ReportFailure(const BREVAN_HEALTH_STATUS *r) {
    uint8_t m = fmh_detail(*r, FMH_MODULE_FLAGS);
    const bool failed[] = {fmh_detail(*r, FMH_FAILED_DEV_COUNT) != 0,
                           fmh_detail(*r, FMH_FC_LINK_DOWN) != 0,
                           !r->transport_ok,
                           !r->application_ok,
                           !r->auth_ok,
                           !r->logger_ok,
                           !r->comm_ok,
                           !(m & FMH_MODULE_QLNUPD),
                           !(m & FMH_MODULE_ISCSI)};
    // This catches a row missing on either side, but not rows in a different order.
    static_assert(sizeof failed / sizeof failed[0] == sizeof kFailureTests / sizeof kFailureTests[0]);
    for (size_t i = 0; i < sizeof failed / sizeof failed[0]; i++) {
        if (!failed[i]) continue;
        fm_event(FM_EV_PRIMARY_FAILURE, {kFailureTests[i].argument});
        myprinttrace("error running %%1||%s", kFailureTests[i].word);
    }
}

// Asks at start whether a recorded takeover should go on. Only a primary that reports the normal
// state, or a secondary without network, answers 0; a primary that stays silent or fails the call
// answers 1.
int IsTakeoverNeeded(const char *, const unsigned char *secret) {
    BREVAN_HEALTH_STATUS rec{};
    for (int attempt = 0;; attempt++) {
        int r = fmops.get_health_direct(&rec, secret, FM_RETRY_BUDGET);
        if (r == FM_NO_CLIENT) {
            // The first missed connection leads to a network check and one more try. A second one
            // ends the loop, so there are at most two calls.
            if (attempt > 0) return 1;
            if (fmops.network_check() != 0) {
                myprinttrace("No Takeover Needed - due to secondary lost NETWORK connection");
                return 0;
            }
            continue;
        }
        if (r != 0) {
            myprinttrace("Perform Takeover brevangethbstatus_1() RPC fail (%d)\n", r);
            return 1;
        }
        if (rec.failover_status == FM_FO_NORMAL) {
            myprinttrace("NO Takeover NEEDED-- Failover STatus=%d", rec.failover_status);
            return 0;
        }
        myprinttrace("Perform Takeover-- Failover STatus=%d", rec.failover_status);
        return 1;
    }
}

// Settles a takeover left from an earlier run before the first heartbeat, then waits for the
// self-monitor's image. It fails only when the shared secret cannot be read.
int fm_loop_start(FmLoop *loop) {
    increase_process_priority();
    memset(quanrumguid, 0, sizeof quanrumguid);
    announce();
    bFCFOEnabled = IsFCOptionEnable(primary_file("brevan.conf").c_str());
    if (fmops.read_secret(szPrimary, loop->secret) != 0) {
        if (debug) fprintf(stderr, "can not obtain primary server share-secret\n");
        fm_dtrace("can not obtain primary server share-secret\n");
        fm_event(FM_EV_AUTH_FAILED);
        return -1;
    }
    bool resumed = false;
    int prev = fmops.prev_fo_state();
    // The primary is asked only when a takeover is on record; otherwise the && skips the remote
    // call.
    bool needed = prev == FM_FO_STATE_TAKEN_OVER && IsTakeoverNeeded(szSecondary, loop->secret) == 1;
    if (needed) {
        stateFailover = FM_STATE_TAKEOVER;
        resumed = PerformTakeOver(nullptr, nullptr, 0) == 0;
    }
    if (!resumed) {
        // A recorded takeover that is not resumed still holds the primary's addresses and devices:
        // give them back rather than answer beside the primary.
        if (prev == FM_FO_STATE_TAKEN_OVER && !needed && marker_exists()) {
            myprinttrace("recorded takeover not resumed: giving the primary's resources back");
            stateFailover = FM_STATE_TAKEOVER;  // a failed failback keeps holding them
            CancelFailover(nullptr, loop->secret, 1);
        } else {
            stateFailover = FM_STATE_MONITORING;
            fmops.set_secondary_state(FM_FO_STATE_NORMAL);
            fmops.set_primary_state(FM_FO_STATE_NORMAL);
        }
    }
    bool reported = false;
    // fm_heartbeat reads the image without a null test, so the start does not finish until it is
    // attached. The event is recorded once, however long the wait lasts.
    while (pLocalHealth == nullptr) {
        pLocalHealth = fmops.attach_health();
        if (pLocalHealth != nullptr) break;
        if (!reported) fm_event(FM_EV_RUN_ERROR, {"self-monitor"});
        reported = true;
        fm_sleep_sec(nHbInterval);
    }
    loop->netReported = 0;
    return 0;
}

// One round: check the own server, fetch the primary's record, then answer it, fail back or take
// over. The labels are the shared exits: send writes a changed record back, takeover_check asks
// the quorum disk, and end waits for the next round. Every path sleeps for the interval, so the
// caller needs no pause of its own.
void fm_heartbeat(FmLoop *loop) {
    BREVAN_HEALTH_STATUS &rec = loop->record;
    const unsigned char *secret = loop->secret;
    fm_dtrace("failover new loop selfStorageok %d", selfStorageok);
    current_dbg_level = pLocalHealth[FMH_DEBUG_LEVEL];

    // These stand before the first goto because C++ forbids a jump past the initialization of a
    // variable still in scope.
    int sendBack = 0, takeoverAfterSilence = 0, noConnect = 0, rc = 0;
    bool forcedSend = false;
    uint64_t start = 0;

    // The secondary's own server.
    if (!local_byte(FMH_TRANSPORT_OK) || !local_byte(FMH_APPLICATION_OK)) {
        // A secondary whose own server is down cannot stand in for the primary, so it gives the
        // role back if it holds it and does not consider a takeover this round.
        if (stateFailover == FM_STATE_TAKEOVER) {
            myprinttrace("Failback initialized - due to secondary ZAVIVU failure(%d, %d)",
                         pLocalHealth[FMH_TRANSPORT_OK], pLocalHealth[FMH_APPLICATION_OK]);
            CancelFailover(nullptr, secret, 1);
            if (bFCFOEnabled) fm_sleep_sec(FM_FCFO_PAUSE_SEC);
        }
        fm_dtrace("Secondary ZAVIVU failure(%d, %d), Wait for next cycle...", pLocalHealth[FMH_TRANSPORT_OK],
                  pLocalHealth[FMH_APPLICATION_OK]);
        fm_sleep_sec(nHbInterval);
        return;
    }

    // Taken before the first call, so the time that call uses counts towards the retry window
    // below.
    start = bv_mono_us();
    rc = fmops.get_health(&rec, secret, 0);
    if (rc != 0) {
        myprinttrace("get primary server health info failed %d ", rc);
        // While the role is held the primary may be silent for long, and this warning would repeat
        // every round.
        if (stateFailover != FM_STATE_TAKEOVER) {
            std::string arg = " " + std::to_string(rc);
            fm_event(FM_EV_HEARTBEAT_LOST, {arg.c_str()}, 'W');
        }
    } else {
        loop->refusedReported = 0;
    }
    if (rc == FM_NO_CLIENT && lastConnErr == FM_ERR_SECURE_REFUSED) {
        // The primary answered and refused the session: it is alive, not silent.
        if (!loop->refusedReported) {
            std::string arg = "secure session " + std::to_string(lastSecureErr);
            fm_event(FM_EV_COMM_FAILED, {arg.c_str()});
            loop->refusedReported = 1;
        }
        // A refused session is no ground for a takeover; only a forced one goes on from here.
        if (!(forceStart && stateFailover == FM_STATE_MONITORING)) goto end;
    } else if (rc == FM_NO_CLIENT) {
        // Tells a silent primary from a secondary that has lost its own network. In the second
        // case a takeover would put both servers in the same role, so the round ends.
        if (fmops.network_check() != 0) {
            if (!loop->netReported) fm_event(FM_EV_NETWORK_UNREACHABLE);
            loop->netReported = 1;
            goto end;
        }
        noConnect = 1;
        loop->netReported = 0;
    }
    myprinttrace("noconnect %d , code %d ,forcestart %d bFailAny %d ", noConnect, rc, forceStart, bFailAny);

    if (rc != 0 || noConnect || forceStart || (bFailAny && fmops.all_comm_okay() == 0)) {
        // With the role already held there is nothing more to take over.
        if (stateFailover != FM_STATE_MONITORING) goto end;
        if (forceStart) {
            fm_dtrace("Force Secondary Take Over\n");
            goto takeover_check;
        }
        int last = rc;
        if (noConnect) {
            myprinttrace("suspect that primary lost network");
            // Silence must last a full interval before it counts. With an interval of 15 and a
            // first call of 5 seconds, new tries start for about 10 more seconds.
            while (bv_mono_us() - start <= uint64_t(nHbInterval) * kUsPerSec) {
                fm_dtrace("using 15 sec timeout value to retry");
                last = fmops.get_health_direct(&rec, secret, FM_RETRY_BUDGET);
                if (last == FM_NO_CLIENT) {
                    fm_sleep_sec(1);
                    fm_dtrace("nHbInterval=%d,RETRY", nHbInterval);
                    continue;
                }
                // A late answer refilled the record, so it is judged like one that came at once.
                if (last == 0) goto answered;
                fm_dtrace("brevan rpc failed");
                break;
            }
        }
        takeoverAfterSilence = 1;
        myprinttrace("Primary RPC no reply brevangethbstatus_1() => try to failover %d\n", last);
        fm_event(FM_EV_HEARTBEAT_LOST, {}, 'C');
        goto takeover_check;
    }

answered:
    // A status of 0 is replaced and written back: with down while the secondary holds the role,
    // with normal otherwise.
    if (rec.failover_status == 0) {
        sendBack = 1;
        if (stateFailover == FM_STATE_TAKEOVER) {
            rec.failover_status = FM_FO_DOWN;
            goto send;
        }
        rec.failover_status = FM_FO_NORMAL;
    }
    if (stateFailover == FM_STATE_TAKEOVER) {
        if (debug) printf(">>> In FailOver Mode <<<\n");
        fm_dtrace(">>> In FailOver Mode <<<");
        switch (rec.failover_status) {
        case FM_FO_NORMAL:
            if (debug) printf(">>> In FailOver Mode <<< (Not Match Primary Status) (Reset Status)\n");
            myprinttrace(">>> In FailOver Mode <<< (Not Match Primary Status) (Reset Status)");
            // The primary claims the normal state while its role is held here, so its status is
            // overwritten with down.
            rec.failover_status = FM_FO_DOWN;
            forcedSend = true;
            goto send;
        case FM_FO_DOWN:
            myprinttrace("primary server is in down status ");
            nTimeRdy = 0;
            break;
        case FM_FO_READY:
            // With an interval of 10 and a delay of 30 the sum goes 10, 20, 30, 40, and the timed
            // failback starts in the fourth ready round because the test is strictly greater. A
            // down status starts the sum again from 0.
            nTimeRdy += nHbInterval;
            break;
        default:
            myprinttrace(">>> In FailOver Mode <<< (Not Match Primary Status) (Reset Status to DOWN)");
            rec.failover_status = FM_FO_DOWN;
            forcedSend = true;
            goto send;
        }
        // The failback check.
        if (fmops.all_comm_okay() == 1) {
            int devFail = pLocalHealth[FMH_FAILED_DEV_COUNT] != 0 || IsWorkingOkay(pLocalHealth) == 0;
            myprinttrace("status %d bDevFail %d reconvery %d auto %d ntime %d ", rec.failover_status, devFail,
                         setRecover, nAutoRecoveryDelay, nTimeRdy);
            if (rec.failover_status == FM_FO_READY &&
                (devFail || setRecover || (nAutoRecoveryDelay >= 0 && nTimeRdy > nAutoRecoveryDelay))) {
                fm_event(FM_EV_FAILBACK_STARTED);
                CancelFailover(&rec, secret, 1);
                if (bFCFOEnabled) fm_sleep_sec(FM_FCFO_PAUSE_SEC);
                // The request is used up by this failback and must not trigger another after a
                // later takeover.
                setRecover = 0;
                goto end;
            }
        }
        goto send;
    }

    // Monitoring an answering primary.
    if (debug) DisplayStatus(&rec);
    if (current_dbg_level > FM_DETAIL_LEVEL) DisplayPriStatus(&rec);
    if (rec.xml_modified) fmops.heartbeat_copy(&rec, secret, &sendBack);
    if (NeedFailover(&rec) == 1) {
        if (fmh_detail(rec, FMH_PRIMARY_LOADING)) {
            // The first failure seen during loading only starts the clock. Later rounds keep
            // waiting until FM_LOADING_WAIT_SEC has passed.
            if (waitloading == 0) {
                waitloading = bv_mono_us();
                goto end;
            }
            if (bv_mono_us() - waitloading < uint64_t(FM_LOADING_WAIT_SEC) * kUsPerSec) {
                myprinttrace("Secondary detected failure , but wait primary server finish loading");
                goto end;
            }
            myprinttrace("Primary server take too long to load resource, take over start");
        }
        goto takeover_check;
    }
    if (rec.failover_status != FM_FO_NORMAL) {
        rec.failover_status = FM_FO_NORMAL;
        sendBack = 1;
    }
    nTimeRdy = 0;

send:
    if (sendBack || forcedSend) fmops.set_health(&rec, secret, 0);
    goto end;

takeover_check:
    // Every takeover decided in a round passes through here, forced ones included: without a
    // chosen and available quorum disk nothing is taken. Each way out clears forceStart, so a
    // forced request is tried once.
    waitloading = 0;
    fm_dtrace("needfailover chooseQuanrumDiskGuid  confpath=%s", primary_file("brevan.conf.org").c_str());
    memset(quanrumguid, 0, sizeof quanrumguid);
    if (fmops.choose_quorum(szPrimary, quanrumguid, FM_QUORUM_SIDE) == 0) {
        myprinttrace("needfailover chooseQuanrumDiskGuid failed");
        forceStart = 0;
        goto end;
    }
    myprinttrace("needfailover chooseQuanrumDiskGuid guid=%s", quanrumguid);
    if (fmops.check_quorum(quanrumguid) < 0) {
        myprinttrace("Quanrum Disk is not available ! Failover will not initiate!");
        // The event is recorded once and again only after a check has succeeded in between.
        if (!loop->quorumReported) fm_event(FM_EV_STORAGE_INCOMPLETE);
        loop->quorumReported = 1;
        forceStart = 0;
        goto end;
    }
    loop->quorumReported = 0;
    ReportFailure(&rec);
    fm_event(FM_EV_TAKING_OVER);
    PerformTakeOver(&rec, secret, takeoverAfterSilence);
    // Drops what is left of an earlier request to take the addresses again.
    loop->ipRetake = 0;
    forceStart = 0;

end:
    fm_dtrace("wait for next run");
    fmops.refresh_config();
    fm_sleep_sec(nHbInterval);
    if (pLocalHealth[FMH_IP_REACQUIRE]) {
        // Clearing the byte marks the request as accepted, so it is not started again next round.
        pLocalHealth[FMH_IP_REACQUIRE] = 0;
        loop->ipRetake = 1;
    }
    if (stateFailover == FM_STATE_TAKEOVER && (loop->ipRetake == 1 || loop->ipRetake == 2)) {
        // A request runs twice, in two successive rounds: the counter goes from 1 to 2 and then to
        // 3, where the test above no longer holds.
        loop->ipRetake++;
        fmops.manage_ip(1, ipCount, 0, 5);
    }
    // Repeated every round while the role is held, so the quorum disk keeps showing the primary as
    // down. The primary itself is told only when its record says neither ready nor down.
    if (stateFailover == FM_STATE_TAKEOVER) {
        if (rec.failover_status != FM_FO_READY && rec.failover_status != FM_FO_DOWN)
            fmops.set_state_hb(&rec, secret, FM_FO_DOWN);
        myprinttrace("Secondary set down flag to disk");
        if (fmops.set_quorum_state(szPrimary, FM_FO_DOWN, FM_QUORUM_SIDE) != 0) fm_event(FM_EV_QUORUM_FAILED);
    }
}

// Returns only when the start fails; after that the rounds go on for the life of the process.
int FailoverModule() {
    FmLoop loop{};
    if (fm_loop_start(&loop) != 0) return -1;
    for (;;) fm_heartbeat(&loop);
}
