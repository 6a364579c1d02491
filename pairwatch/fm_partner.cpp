/*
 * Carries the RPC traffic to the partner, from the TCP connect up to reading and writing the
 * health record. FmRPCInit walks the monitor addresses, connects through fixport_clnt_create2 and
 * create_fo_sock, and hands out a client only after check_share_secure has completed the
 * handshake. The heartbeat calls share one kept client in HBclientToPrimary and HBsock, while
 * SetPrimaryStateThruHb opens and destroys its own. Failure details travel in the globals
 * lastConnErr and lastSecureErr, and further globals keep a lasting fault from raising the same
 * event at every attempt. None of this state is locked.
 */
#include "fm_partner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "bv_clock.h"
#include "fm_config.h"
#include "fm_events.h"
#include "fm_trace.h"
#include "qln_secure.h"

using namespace qlnrpc;
using namespace mgmtrpc;

// Addresses, in addr_word form, whose connect failure has been reported. 0 marks an empty slot,
// and a successful connect empties the address's slot so that its next failure is reported again.
uint32_t aryConnFail[FM_CONN_FAIL_SLOTS];
int bTimeout;
// The errno of the last connect, 0 after a good one, or FM_ERR_SECURE_REFUSED when the handshake
// failed; the handshake's own code is then in lastSecureErr.
int lastConnErr;
int lastSecureErr;
// The client kept between heartbeats and its socket; the two are set and destroyed together, and
// nullptr with -1 means that none is open.
CLIENT *HBclientToPrimary;
int HBsock = -1;
int bReportRpc;
int bFCFOEnabled;

namespace {

constexpr int k_errno_refused = ECONNREFUSED;  // 111: no retry
constexpr uint64_t k_us = 1000000;

// The address as one 32-bit number whose lowest byte is the first of the dotted form.
uint32_t addr_word(const sockaddr_in *a) {
    const auto *b = reinterpret_cast<const unsigned char *>(&a->sin_addr.s_addr);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void conn_fail_clear(uint32_t word) {
    for (uint32_t &s : aryConnFail) {
        if (s == word) s = 0;
    }
}

// Records the failure once per address: entered in the last empty slot (none: not entered).
void conn_fail_report(uint32_t word, const char *arg) {
    // The scan must run through the whole table before an entry is made, because the address may
    // stand behind an empty slot. With a full table the address is not remembered, and its event
    // is raised on each failure.
    int empty = -1;
    for (int i = 0; i < FM_CONN_FAIL_SLOTS; i++) {
        if (aryConnFail[i] == word) return;
        if (aryConnFail[i] == 0) empty = i;
    }
    if (empty >= 0) aryConnFail[empty] = word;
    fm_event(FM_EV_NONBLOCK_FAILED, {arg});
}

int seconds_since(uint64_t start_us) {
    return int((bv_mono_us() - start_us) / k_us);
}

// The rest of the budget when the FC option or BVFCFORPCTO asks for it and enough remains, else dflt.
int budget_timeout(int dflt, uint64_t start_us, int budget) {
    // The longer timeout is never below dflt. With dflt 10 and budget 30, 5 seconds passed give
    // 25, 20 give 10, and from 21 on dflt applies, even though that runs past the budget.
    int passed = seconds_since(start_us);
    if ((bFCFOEnabled || bEnvSet) && passed <= budget - dflt) return budget - passed;
    return dflt;
}

}  // namespace

void fm_set_host(char host[FM_NAME_CHARS]) {
    // Clearing first and copying at most FM_NAME_CHARS - 1 characters leaves the name terminated
    // and no stray bytes in the part that is sent.
    memset(host, 0, FM_NAME_CHARS);
    memcpy(host, szSecondary, strnlen(szSecondary, FM_NAME_CHARS - 1));
}

// Returns a connected socket, which stays non-blocking and belongs to the caller, or -1 with the
// cause in both errno and lastConnErr. The wait for the connect is limited to polls times
// FM_CONNECT_POLL_MS.
int create_fo_sock(const sockaddr_in *addr, int polls) {
    uint32_t word = addr_word(addr);
    char arg[64];
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        // Saved at once, since the reporting and close() may change errno before it is handed to
        // the caller.
        int e = errno;
        snprintf(arg, sizeof arg, "%d(sock) (%x)", e, word);
        conn_fail_report(word, arg);
        fprintf(stderr, "fail to socket() errno=%d (%x)\n", e, word);
        lastConnErr = errno = e;
        return -1;
    }
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (bind(s, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
        int e = errno;
        snprintf(arg, sizeof arg, "%d(bind) (%x)", e, word);
        conn_fail_report(word, arg);
        fprintf(stderr, "fail to bind() errno=%d (%x)\n", e, word);
        close(s);
        lastConnErr = errno = e;
        return -1;
    }
    linger lg{};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    int fl = fcntl(s, F_GETFL);
    if (fl < 0 || fcntl(s, F_SETFL, fl | O_NONBLOCK) != 0) {
        int e = errno;
        snprintf(arg, sizeof arg, "%d (%x)", e, word);
        fm_event(FM_EV_NONBLOCK_FAILED, {arg});
        fprintf(stderr, "fail to set sock to non-block errno=%d (%x)\n", e, word);
    }
    int r = connect(s, reinterpret_cast<const sockaddr *>(addr), sizeof *addr);
    if (r == 0) {
        lastConnErr = 0;
        conn_fail_clear(word);
        return s;
    }
    // EINPROGRESS is the normal answer of a non-blocking connect; any other error is final.
    if (errno != EINPROGRESS && errno != EALREADY) {
        int e = errno;
        snprintf(arg, sizeof arg, "%d(%d conn) (%x)", e, r, word);
        conn_fail_report(word, arg);
        fprintf(stderr, "fail to connect() errno=%d(%d) (%x)\n", e, r, word);
        close(s);
        lastConnErr = errno = e;
        return -1;
    }
    int pr = 0;
    for (int j = 0; j < polls; j++) {
        pollfd p = {s, POLLOUT, 0};
        pr = poll(&p, 1, FM_CONNECT_POLL_MS);
        // An interrupted poll uses up one of the tries, so a stream of signals cannot prolong the
        // wait without end.
        if (pr < 0 && errno == EINTR) continue;
        if (pr != 0) break;
    }
    if (pr <= 0) {
        // A timeout is reported once, until a later poll finds a socket ready. The flag is not
        // kept per address, so a second silent address raises no event of its own meanwhile.
        if (!bTimeout) {
            snprintf(arg, sizeof arg, "%d(timeout) (%x)", pr, word);
            conn_fail_report(word, arg);
            bTimeout = 1;
        }
        fprintf(stderr, "connection timeout j=%d (%x)\n", pr, word);
        close(s);
        lastConnErr = errno = ETIMEDOUT;
        return -1;
    }
    bTimeout = 0;
    int err = 0;
    socklen_t len = sizeof err;
    // A socket also becomes ready when its connect has failed; only SO_ERROR tells the two apart.
    int g = getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
    if (g == 0 && err == 0) {
        lastConnErr = 0;
        conn_fail_clear(word);
        return s;
    }
    if (g != 0) err = errno;
    errno = err;
    snprintf(arg, sizeof arg, "%d(%d gopt) (%x)", err, g, word);
    conn_fail_report(word, arg);
    fprintf(stderr, "fail to getsockopt errno=%d (%d) (%x)\n", err, g, word);
    lastConnErr = err;
    close(s);
    errno = err;  // what the caller reports
    return -1;
}

// Takes dotted addresses only, so no name lookup can stall the heartbeat. On success the caller
// owns the client and *sock and gives both to Destroy_Clnt; on failure *sock is -1 and the socket
// is closed.
CLIENT *fixport_clnt_create2(const char *host, uint32_t prog, uint32_t vers, const char *, int *connected,
                             int *sock) {
    *sock = -1;
    unsigned char b[4];
    if (host == nullptr || !CheckIPAddr(host, b)) {
        const char *h = host ? host : "";
        if (debug) printf("no support for hostname (%s), ip address needed for fixport_clnt_create()\n", h);
        fm_dtrace("no support for hostname (%s), ip address needed for fixport_clnt_create()\n", h);
        return nullptr;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(FM_RPC_PORT);
    memcpy(&addr.sin_addr.s_addr, b, sizeof b);
    int s = create_fo_sock(&addr, FM_CONNECT_POLLS);
    if (s < 0) return nullptr;
    // Set before the client is created, so a caller that gets nullptr can tell a failed connect
    // (0) from a failed client creation (1).
    if (connected) *connected = 1;
    int fd = s;
    CLIENT *c = qln_clnttcp_create(&addr, prog, vers, &fd, 0, 0);
    if (c == nullptr) {
        close(s);
        return nullptr;
    }
    *sock = s;
    return c;
}

CLIENT *fixport_clnt_create(const char *host, uint32_t prog, uint32_t vers, const char *proto, int,
                            int *sock) {
    int connected = 0;
    return fixport_clnt_create2(host, prog, vers, proto, &connected, sock);
}

// Resets both variables, so a second call does nothing and a closed descriptor number, which the
// system may reuse, is not closed again.
void Destroy_Clnt(CLIENT **client, int *sock) {
    if (*sock >= 0) {
        close(*sock);
        *sock = -1;
    }
    if (*client) {
        (*client)->cl_ops->cl_destroy(*client);
        *client = nullptr;
    }
}

void set_rpc_control(CLIENT *client, int seconds) {
    timeval tv = {seconds, 0};
    client->cl_ops->cl_control(client, CLSET_TIMEOUT, &tv);
}

// Returns 0 once the session is secured, else the handshake's error; the client stays with the
// caller either way. start_us is the start of the whole FmRPCInit, so time spent on connecting
// counts against both timeouts.
int check_share_secure(const unsigned char *secret, CLIENT *client, uint64_t start_us, int budget) {
    if (secret == nullptr) {
        myprinttrace("share secret key is NULL");
        return RPC_AUTHERROR;
    }
    set_rpc_control(client, budget_timeout(FM_HANDSHAKE_TIMEOUT, start_us, budget));
    int r = qln_clnttcp_secure_machine(client, szSecondary, secret);
    if (r != 0) {
        myprinttrace("fixport_clnt_create() fail check secure %s (err %d)\n", szPrimary, r);
        return r;
    }
    // The handshake's timeout must not stay in force for the calls that follow.
    set_rpc_control(client, budget_timeout(FM_CALL_TIMEOUT, start_us, budget));
    return 0;
}

// Tries the addresses in order, round after round, until one gives a secured client or the budget
// in seconds is used up. Budget 0 stands for fcforpc_to, and smaller values are raised to
// FM_RPC_TIMEOUT_MIN. Silent addresses are tried again; a refused connect or handshake ends the
// search at once. On success the caller owns the client and *sock.
CLIENT *FmRPCInit(const unsigned char *secret, int *sock, int budget) {
    *sock = -1;
    if (budget == 0) budget = fcforpc_to;
    if (budget < FM_RPC_TIMEOUT_MIN) budget = FM_RPC_TIMEOUT_MIN;
    fm_dtrace("FmRPCInit retry count= %d", budget);
    if (mipCount <= 0) return nullptr;
    uint64_t start = bv_mono_us();
    for (int round = 0;; round++) {
        uint64_t round_start = bv_mono_us();
        for (int i = 0; i < mipCount; i++) {
            myprinttrace("monitor ip %d %s ", i, aryMIP[i]);
            int connected = 0;
            CLIENT *c = fixport_clnt_create2(aryMIP[i], FM_MGMT_PROG, FM_MGMT_VERS, "tcp", &connected, sock);
            if (c == nullptr) {
                myprinttrace("fixport_clnt_create() fail %s %d \n", aryMIP[i], lastConnErr);
                // A refusal is an answer, not silence, so the remaining addresses and rounds are
                // skipped. lastConnErr goes back to 0 here, while a refused handshake leaves its
                // code in it.
                if (lastConnErr == k_errno_refused) {
                    myprinttrace("fixport_clnt_create() fail %s (ECONNREFUSED) no retry", aryMIP[i]);
                    lastConnErr = 0;
                    return nullptr;
                }
                continue;
            }
            myprinttrace("fixport_clnt_create() okay %s (retry %d)", aryMIP[i], round);
            int r = check_share_secure(secret, c, start, budget);
            if (r == 0) return c;
            // A partner that answered and refused the session is not a silent one: no other address.
            myprinttrace("fixport_clnt_create() fail %s (share secret key wrong) no retry", aryMIP[i]);
            lastConnErr = FM_ERR_SECURE_REFUSED;
            lastSecureErr = r;
            Destroy_Clnt(&c, sock);
            return nullptr;
        }
        // Checked only after a full pass, so a short budget does not keep the later addresses from
        // being tried, and the last pass may overrun it.
        if (seconds_since(start) > budget) return nullptr;
        // Connects that fail at once (no route) must not spin through the budget.
        if (bv_mono_us() - round_start < uint64_t(FM_CONNECT_POLL_MS) * 1000) bv_sleep_ms(FM_CONNECT_POLL_MS);
    }
}

// Wants every monitor address to accept a connection and stops at the first that does not. No
// handshake is made, so this says nothing about the shared secret; with no addresses the answer is
// 1.
int IsAllCommOkay() {
    for (int i = 0; i < mipCount; i++) {
        int connected = 0, s = -1;
        CLIENT *c = fixport_clnt_create2(aryMIP[i], FM_MGMT_PROG, FM_MGMT_VERS, "tcp", &connected, &s);
        if (c == nullptr) {
            myprinttrace("fixport_clnt_create2() fail %s (%d)\n", aryMIP[i], connected);
            return 0;
        }
        Destroy_Clnt(&c, &s);
    }
    return 1;
}

namespace {

// The heartbeat's client handling: the kept client, or a new one marked fresh; a call that fails on a
// kept client replaces it once within the call; a fresh client that fails is kept for the next time.
// call answers the runtime's status. FM_NO_CLIENT, or the last call's status.
template <class Call>
int with_heartbeat_client(const unsigned char *secret, int budget, const char *what, Call call) {
    for (bool retried = false;;) {
        bool fresh = false;
        if (HBclientToPrimary == nullptr) {
            HBclientToPrimary = FmRPCInit(secret, &HBsock, budget);
            fresh = true;
            myprinttrace("%s,create new socket %p, %d ", what, static_cast<void *>(HBclientToPrimary),
                         HBsock);
        }
        if (HBclientToPrimary == nullptr) return FM_NO_CLIENT;
        // May run twice within one heartbeat, first on the kept client and then on its
        // replacement, so call has to set up its arguments and results anew each time.
        int st = call(HBclientToPrimary);
        if (st == RPC_SUCCESS || fresh || retried) return st;
        Destroy_Clnt(&HBclientToPrimary, &HBsock);
        retried = true;
    }
}

void report_set_failure(const char *arg) {
    // One event for a run of failures: bReportRpc is shared by both functions that set the status,
    // and a success of either allows the next event.
    if (!bReportRpc) fm_event(FM_EV_COMM_FAILED, {arg});
    bReportRpc = 1;
}

}  // namespace

int RpcGetPrimaryHealthStatus(BREVAN_HEALTH_STATUS *record, const unsigned char *secret, int budget) {
    // After a failure the caller finds an all-zero record, not the values of an earlier heartbeat.
    memset(record, 0, sizeof *record);
    int st = with_heartbeat_client(secret, budget, "RpcGetPrimaryHealthStatus", [&](CLIENT *c) {
        BrevanGetHbStatusArgs a;
        fm_set_host(a.host);
        RPC_GET_BREVAN_HEALTH_STATUS r{};
        r.status = -2;
        clnt_stat cs = brevangethbstatus_1(&a, &r, c);
        if (cs == RPC_SUCCESS)
            *record = r.health;
        else
            fm_dtrace("brevangethbstatus_1() RPC fail (%d)\n", int(cs));
        return int(cs);
    });
    // The runtime's error code goes only to the trace; callers see just no client, success or
    // FM_CALL_FAILED.
    int ret = st == FM_NO_CLIENT ? FM_NO_CLIENT : st == RPC_SUCCESS ? 0 : FM_CALL_FAILED;
    myprinttrace("RpcGetPrimaryHealthStatus,return %d", ret);
    return ret;
}

int RpcSetPrimaryHealthStatus(BREVAN_HEALTH_STATUS *record, const unsigned char *secret, int budget) {
    int32_t result = FM_SET_STATUS_PRESET;
    int st = with_heartbeat_client(secret, budget, "RpcSetPrimaryHealthStatus", [&](CLIENT *c) {
        RPC_SET_BREVAN_HEALTH_STATUS a{};
        fm_set_host(a.host);
        // Sent as a copy, so the new access time does not show up in the caller's record.
        a.health = *record;
        a.health.rpc_access_time = uint32_t(bv_wall_sec());
        // Preset again for the second try; otherwise an answer from the first could pass for the
        // result of a call that failed.
        result = FM_SET_STATUS_PRESET;
        clnt_stat cs = brevansethbstatus_1(&a, &result, c);
        if (cs != RPC_SUCCESS) fm_dtrace("brevansethbstatus_1() RPC fail (%d)\n", int(cs));
        return int(cs);
    });
    int call_err = st == FM_NO_CLIENT ? 0 : st;
    // The OR is 0 only when the call went through and the partner answered 0. If both parts are
    // nonzero the value mixes them, which is why the event text below lists them separately.
    int outcome = (st == FM_NO_CLIENT ? FM_NO_CLIENT : result) | call_err;
    if (outcome == 0) {
        bReportRpc = 0;
        return 0;
    }
    myprinttrace("brevansethbstatus_1() fail %d\n", outcome);
    char arg[48];
    snprintf(arg, sizeof arg, "%d %d", st == FM_NO_CLIENT ? FM_NO_CLIENT : result, call_err);
    report_set_failure(arg);
    return outcome;
}

// Sends the record with its failover state replaced, on a client of its own, so the kept heartbeat
// client is not disturbed. Returns 0, FM_NO_CLIENT or the status.
int SetPrimaryStateThruHb(const BREVAN_HEALTH_STATUS *record, const unsigned char *secret, int state) {
    if (record == nullptr) return -1;
    RPC_SET_BREVAN_HEALTH_STATUS a{};
    fm_set_host(a.host);
    a.health = *record;
    a.health.failover_status = static_cast<unsigned char>(state);
    a.health.rpc_access_time = uint32_t(bv_wall_sec());
    int sock = -1;
    // Budget 0 lets FmRPCInit use fcforpc_to, so only the monitoring state gets the configured
    // time; every other state is given the minimum.
    CLIENT *c = FmRPCInit(secret, &sock, state == FM_STATE_MONITORING ? 0 : FM_RPC_TIMEOUT_MIN);
    int32_t status = FM_NO_CLIENT;
    if (c) {
        status = FM_SET_STATUS_PRESET;
        clnt_stat cs = brevansethbstatus_1(&a, &status, c);
        if (cs != RPC_SUCCESS) fm_dtrace("brevansethbstatus_1() RPC fail (%d)\n", int(cs));
        Destroy_Clnt(&c, &sock);
    }
    if (status == 0) {
        bReportRpc = 0;
        return 0;
    }
    char arg[32];
    snprintf(arg, sizeof arg, "err=%d", status);
    report_set_failure(arg);
    return status;
}
