/*
 * Replaces the calls that the failover monitor makes outside itself with scripted functions, which
 * answer from the running FmScenario and mostly log themselves with the virtual time. SetUp points
 * g at the fixture, resets the script and the monitor's globals, and installs the scripted table
 * in fmops; TearDown puts the real table back, so the scripts work only between the two. run()
 * puts the monitor on a worker thread while the calling thread moves the test clock. Tests then
 * read calls, quorum_writes and the event log. After lay_out_quorum_disk the quorum functions pass
 * through to a simulated disk instead of answering from fields.
 */
#include "fm_scenario_test.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "bvpart_create.h"
#include "bvpart_failover.h"
#include "bvtest_sysroot.h"
#include "kbv_qscsi.h"
#include "kbv_test.h"
#include "label_util.h"
#include "san.h"
#include "san_tree.h"
#include "fm_globals.h"
#include "fm_health.h"
#include "fm_main.h"
#include "fm_ops.h"
#include "fm_partner.h"
#include "qlnlog.h"

namespace {

// The scripted functions take no fixture argument, so they reach the running scenario through this
// pointer; it is null again after TearDown, and just one scenario can run at a time.
FmScenario *g;
// signal_child and reap_child are scripted as well, so this number need not belong to a live
// process.
constexpr pid_t kUpdaterPid = 4242;
// In microseconds. events() subtracts it, so it must equal the wall time at which a fresh
// BvTestClock starts, or event times would not line up with call times: a record stamped
// 1700000012 s reads as 12.0.
constexpr int64_t kWall0 = 1700000000LL * 1000000;

// Keeps the log independent of where the test root lies: "/x/prim/brevan.conf" becomes
// "brevan.conf", and a path without a slash stays as it is.
std::string base(const char *path) {
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

// A script function wins over the fixed answer, and a direct call without a function of its own
// falls back to health. The record is zeroed first, so a failed call leaves no old status in it
// unless a function fills it.
int answer_health(BREVAN_HEALTH_STATUS *rec, bool direct) {
    memset(rec, 0, sizeof *rec);
    lastConnErr = 0;
    const auto &f = direct && g->direct ? g->direct : g->health;
    if (f) return f(rec, g->now());
    if (g->answer == 0) {
        *rec = g->primary;
        return 0;
    }
    // Reached only with a nonzero answer and no script function, so a scenario with a refused
    // session has to set answer as well as refuses_session.
    if (g->refuses_session) {
        lastConnErr = FM_ERR_SECURE_REFUSED;
        lastSecureErr = 7;
    }
    return g->answer;
}

int get_health(BREVAN_HEALTH_STATUS *rec, const unsigned char *, int budget) {
    int rc = answer_health(rec, false);
    g->log("300 budget " + std::to_string(budget) + " -> " + std::to_string(rc));
    return rc;
}
// Logged under its own word, so calls_of("300 direct") finds these alone while calls_of("300")
// finds both kinds.
int get_health_direct(BREVAN_HEALTH_STATUS *rec, const unsigned char *, int budget) {
    int rc = answer_health(rec, true);
    g->log("300 direct " + std::to_string(budget) + " -> " + std::to_string(rc));
    return rc;
}
// A status sent to the primary: logged, shown to its script; refused as the heartbeat is.
int sent_status(int state) {
    g->log("301 " + std::to_string(state));
    // The script runs before the answer goes back and whatever that answer is: with answer set to
    // a failure, the primary still learns the state while the caller sees a failed call.
    if (g->on_request) g->on_request(state, g->now());
    return g->answer;
}
int set_health(BREVAN_HEALTH_STATUS *rec, const unsigned char *, int) { return sent_status(rec->failover_status); }
// The state argument overrides the status inside the record: a record holding 1 sent with state 5
// is kept in last_sent as 5.
int set_state_hb(const BREVAN_HEALTH_STATUS *rec, const unsigned char *, int state) {
    if (rec == nullptr) return -1;
    g->last_sent = *rec;
    g->last_sent.failover_status = static_cast<unsigned char>(state);
    return sent_status(state);
}
int all_comm_okay() { return g->comm_ok; }
int get_latest_sxml(const unsigned char *) {
    g->log("302");
    return 0;
}
void heartbeat_copy(BREVAN_HEALTH_STATUS *rec, const unsigned char *, int *sendBack) {
    g->log("302 copy");
    rec->xml_modified = 0;
    *sendBack = 1;
}
int send_package(const char *, int len, const unsigned char *, int, int *call_err) {
    g->log("307 " + std::to_string(len));
    *call_err = 0;
    return g->send_status;
}
// The buffer is filled even when the read is scripted to fail, so only the return value tells the
// two apart. The bytes are the same as SetUp puts into loop.secret.
int read_secret(const char *, unsigned char *secret) {
    memset(secret, 0x5a, FMS_SECRET_BYTES);
    return g->secret_ok ? 0 : -1;
}
int choose_quorum(const char *host, char *guid, int side) {
    if (g->real_quorum) return chooseQuanrumDiskGuid(host, guid, side);
    if (!g->quorum_configured || side != FM_QUORUM_SIDE) return 0;
    snprintf(guid, FM_QUORUM_GUID_CHARS, "9a9a9a9a-0000-4000-8000-000000000002");
    return 1;
}
int check_quorum(const char *guid) {
    if (g->real_quorum) return CheckQuorumDiskAccess(guid);
    // The cast gives a negative number, so an unreadable disk cannot be taken for a state byte.
    return g->quorum_readable ? g->quorum : int(0x80000002u);
}
int set_quorum_state(const char *host, int state, int side) {
    if (side != FM_QUORUM_SIDE) return -1;
    // Logged before the write is tried, so calls also holds writes that failed, while
    // quorum_writes holds only those that succeeded.
    g->log("quorum " + std::to_string(state));
    if (g->real_quorum) {
        int rc = SetFailOverStateToStorage(host, state, side);
        if (rc == 0) g->quorum_writes.push_back({g->now(), std::to_string(state)});
        return rc;
    }
    if (g->quorum_write_rc != 0) return g->quorum_write_rc;
    g->quorum = state;
    g->quorum_writes.push_back({g->now(), std::to_string(state)});
    if (g->on_request) g->on_request(state, g->now());
    return 0;
}
int get_quorum_state(const char *host, int side) {
    // Runs ahead of the read so that a script can change the disk and have this same read see it.
    if (g->before_quorum_read) g->before_quorum_read(g->now());
    if (g->real_quorum) return GetFailOverStatefromStorage(host, side);
    if (!g->quorum_configured) return -1;
    if (!g->quorum_readable) return 255;
    // A hook value of 0 or more hides the stored byte for this read without changing it; -1 lets
    // the byte last written show through.
    int q = g->quorum_hook ? g->quorum_hook(g->now()) : -1;
    return q >= 0 ? q : g->quorum;
}
// Logs the first four bytes of the package as a number in host byte order, so pkg must hold at
// least four bytes whatever len says.
int store_package(const char *host, const void *pkg, uint32_t len, int, int side) {
    uint32_t word = 0;
    memcpy(&word, pkg, sizeof word);
    g->log("store " + std::to_string(len) + " word " + std::to_string(word) + " side " + std::to_string(side));
    if (g->real_quorum) return SetFailOverConfigToStorageEx(host, pkg, len, 0, side);
    return g->store_rc;
}
int phy_devs_okay() { return g->phy_ok; }
int remove_schedules(const char *file) {
    g->log("removeSchedules " + base(file));
    return 0;
}
// Results are used up in order and then -38 repeats: with {-5, 0} queued, the calls answer -5, 0,
// -38, -38.
int add_primary(const char *file) {
    int r = -38;
    if (!g->add_results.empty()) {
        r = g->add_results.front();
        g->add_results.pop_front();
    }
    g->log("addPrimary " + base(file) + " -> " + std::to_string(r));
    return r;
}
int quick_remove(const char *file, int flag) {
    g->log("quickRemove " + base(file) + " " + std::to_string(flag));
    return g->quick_rc;
}
int iscsi_status(int s) {
    g->log("iscsi " + std::to_string(s));
    return 0;
}
int manage_ip(int start, int count, int upd, int retries) {
    g->log("ip " + std::to_string(start) + " " + std::to_string(count) + " " + std::to_string(upd) + " " +
           std::to_string(retries));
    return g->ip_rc;
}
int network_check() {
    g->log("netcheck -> " + std::to_string(g->net_rc));
    return g->net_rc;
}
int fc_standby_down(int) { return g->fc_standby; }
// A merge chosen to fail is still logged but leaves its target untouched; otherwise the target
// gets conf_text() as it is at that moment, including the current iscsi_on.
int write_merge(const char *path, const std::string &what) {
    g->log(what);
    if (g->fail_merge == base(path)) return -1;
    FmTestHome::write(path, g->conf_text(), 0600);
    return 0;
}
int merge_failover(const char *path, const char *, const char *, int variant) {
    return write_merge(path, "merge " + base(path) + " " + std::to_string(variant));
}
int merge_failback(const char *path, const char *, const char *) {
    return write_merge(path, "merge " + base(path));
}
void set_secondary_state(int s) { g->log("secondary state " + std::to_string(s)); }
void set_primary_state(int s) { g->log("primary state " + std::to_string(s)); }
int prev_fo_state() { return g->prev_state; }
int refresh_config() { return 0; }
int read_config() { return 0; }
unsigned char *attach_health() { return g->attach_fails ? nullptr : g->local; }
// Only "check" has a scripted result. "packfo" leaves a file of exactly package_size bytes, which
// lets a scenario choose the size the monitor finds.
int fopkg(const char *dir, const char *op) {
    g->log(std::string("fopkg ") + op);
    if (strcmp(op, "packfo") == 0) FmTestHome::write(std::string(dir) + "/fostg.gz", std::string(size_t(g->package_size), 'p'));
    if (strcmp(op, "pack") == 0) FmTestHome::write(std::string(dir) + "/fo.gz", "fo");
    return strcmp(op, "check") == 0 ? g->check_rc : 0;
}
int script(const char *name) {
    g->log(std::string("script ") + name);
    return 0;
}
int reboot() {
    g->log("rebootf");
    return 0;
}
void logger(const char *text) { g->log(std::string("logger ") + text); }
pid_t spawn_updater(int kind) {
    g->log("updater " + std::to_string(kind) + (g->fork_fails ? " fork failed" : ""));
    return g->fork_fails ? -1 : kUpdaterPid;
}
int signal_child(pid_t, int sig) {
    if (sig == SIGTERM) g->sigterms++;
    return 0;
}
// 0 is what waitpid with WNOHANG answers for a child still running, so with updater_ignores_term
// set the updater outlives whatever signal it is sent.
pid_t reap_child(pid_t pid) {
    if (g->updater_ignores_term) return 0;
    g->log("updater stopped");
    return pid;
}

FmOps scripted_ops() {
    // Starts from an empty table rather than fm_real_ops(), so an entry forgotten here does not
    // pick up the real function, such as a real reboot, from that table.
    FmOps o{};
    o.get_health = get_health;
    o.set_health = set_health;
    o.set_state_hb = set_state_hb;
    o.get_health_direct = get_health_direct;
    o.all_comm_okay = all_comm_okay;
    o.get_latest_sxml = get_latest_sxml;
    o.heartbeat_copy = heartbeat_copy;
    o.send_package = send_package;
    o.read_secret = read_secret;
    o.choose_quorum = choose_quorum;
    o.check_quorum = check_quorum;
    o.set_quorum_state = set_quorum_state;
    o.get_quorum_state = get_quorum_state;
    o.store_quorum_package = store_package;
    o.phy_devs_okay = phy_devs_okay;
    o.remove_schedules = remove_schedules;
    o.add_primary = add_primary;
    o.quick_remove = quick_remove;
    o.iscsi_status = iscsi_status;
    o.manage_ip = manage_ip;
    o.network_check = network_check;
    o.fc_standby_down = fc_standby_down;
    o.merge_failover = merge_failover;
    o.merge_failback = merge_failback;
    o.set_secondary_state = set_secondary_state;
    o.set_primary_state = set_primary_state;
    o.prev_fo_state = prev_fo_state;
    o.refresh_config = refresh_config;
    o.read_config = read_config;
    o.attach_health = attach_health;
    o.fopkg = fopkg;
    o.script = script;
    o.reboot = reboot;
    o.logger = logger;
    o.spawn_updater = spawn_updater;
    o.signal_child = signal_child;
    o.reap_child = reap_child;
    return o;
}

}  // namespace

BREVAN_HEALTH_STATUS fm_healthy_record(int status) {
    BREVAN_HEALTH_STATUS r{};
    r.failover_status = static_cast<unsigned char>(status);
    r.transport_ok = r.application_ok = r.auth_ok = r.logger_ok = r.comm_ok = 1;
    fmh_detail(r, FMH_SELFMON_OK) = 1;
    fmh_detail(r, FMH_MODULE_FLAGS) = FMH_MODULE_QLNUPD | FMH_MODULE_ISCSI;
    return r;
}

void FmScenario::SetUp() {
    g = this;
    // Resets only the script half of the fixture, which lets a table test call SetUp again for
    // each row. quorum_laid_out is a member of FmScenario itself and survives, while real_quorum
    // goes back to false.
    static_cast<FmScriptState &>(*this) = FmScriptState{};
    clock = std::make_unique<BvTestClock>();
    mono0 = clock->now_us();
    // The log is reopened after the unlink because a descriptor still open on the removed file
    // would keep writing where events() cannot read.
    unlink(QLNEventLogPath().c_str());
    QLNReopenEventLog();
    calls.clear();
    quorum_writes.clear();
    fm_loop_reset();
    // The monitor's settings are process globals, so each one is put back here; a value changed by
    // one scenario would otherwise carry over into the next.
    snprintf(szPrimary, sizeof szPrimary, "prim");
    snprintf(szSecondary, sizeof szSecondary, "sec");
    ipCount = 1;
    snprintf(aryIP[0], sizeof aryIP[0], "10.9.0.50");
    mipCount = 1;
    snprintf(aryMIP[0], sizeof aryMIP[0], "10.9.0.1");
    nHbInterval = 10;
    nAutoRecoveryDelay = 30;
    bFailAny = 0;
    bGetFailoverInfo = 1;
    stateFailover = FM_STATE_MONITORING;
    forceStart = setRecover = 0;
    nQuorumReq = FM_QUORUM_REQ_DEFAULT;
    nQuorumCon = FM_QUORUM_CON_DEFAULT;
    bFCFOEnabled = 0;
    debug = 0;
    unsetenv("BVFOQUORUMREQ");
    unsetenv("BVFOQUORUMCON");
    mgmtrpc::health_image_store(fm_healthy_record(1), local);
    pLocalHealth = local;
    memset(&loop, 0, sizeof loop);
    memset(loop.secret, 0x5a, sizeof loop.secret);
    for (const char *f : {"brevan.conf", "brevan.conf.org", "brevan.dat", "brevan.ssv"})
        FmTestHome::write(primary_dir() + "/" + f, conf_text(), 0600);
    fmops = scripted_ops();
}

void FmScenario::TearDown() {
    // The real table goes back before g is cleared, since a scripted function called with a null g
    // would crash.
    fmops = fm_real_ops();
    pLocalHealth = nullptr;
    clock.reset();
    g = nullptr;
}

// Time moves one second per turn, and only once the worker sleeps on the clock, so a 10-second
// sleep takes ten turns. The wait has a limit so that done is looked at again when f finishes
// without sleeping. If f blocks on anything but the clock and never returns, neither does run.
void FmScenario::run(const std::function<void()> &f) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        f();
        done = true;
    });
    while (!done) {
        if (clock->wait_for_sleepers(1, 20)) clock->advance_sec(1);
    }
    t.join();
}

void FmScenario::heartbeats(int n) {
    run([&] {
        for (int i = 0; i < n; i++) fm_heartbeat(&loop);
    });
}

double FmScenario::now() const { return double(clock->now_us() - mono0) / 1e6; }

void FmScenario::log(const std::string &what) { calls.push_back({now(), what}); }

std::vector<FmEv> FmScenario::events() const {
    std::vector<QLNEventRecord> recs;
    QLNReadEventLog(QLNEventLogPath(), &recs);
    std::vector<FmEv> out;
    for (auto &r : recs) out.push_back({double(r.time_us - kWall0) / 1e6, r.id, r.type, r.params});
    return out;
}

std::vector<unsigned long> FmScenario::event_ids() const {
    std::vector<unsigned long> ids;
    for (auto &e : events()) ids.push_back(e.id);
    return ids;
}

// A prefix match: "302" also finds "302 copy", and "301 " finds every status sent. times_of
// compares the whole text instead.
std::vector<std::string> FmScenario::calls_of(const std::string &prefix) const {
    std::vector<std::string> out;
    for (auto &c : calls)
        if (c.what.compare(0, prefix.size(), prefix) == 0) out.push_back(c.what);
    return out;
}

std::vector<double> FmScenario::times_of(const std::string &what) const {
    std::vector<double> out;
    for (auto &c : calls)
        if (c.what == what) out.push_back(c.t);
    return out;
}

std::string FmScenario::primary_dir() const { return home.etc("prim"); }

std::string FmScenario::conf_text() const {
    return std::string("<?xml version=\"1.0\"?>\n<Tessel version=\"1\" name=\"sec\" ipAddress=\"10.9.0.2\" port=\"11577\"") +
           " iscsiEnabled=\"" + (iscsi_on ? "1" : "0") + "\"/>\n";
}

namespace {

constexpr char kQuorumGuid[] = "9a9a9a9a-0000-4000-8000-000000000002";
// The guid attribute must stay kQuorumGuid without its dashes, and choose_quorum hands out the
// same GUID in its scripted answer.
const char *const kQuorumSan = R"(<?xml version="1.0"?>
<san>
  <disk name="q" backing="/var/san/q.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" capacity="10240000"
        guid="9a9a9a9a000040008000000000000002">
    <path adapter="1" channel="0" id="0" lun="0"/>
  </disk>
</san>
)";

}  // namespace

// A failed ASSERT returns from this function only, so a caller that must stop has to check
// HasFatalFailure. real_quorum is set on each call because SetUp clears it between rows.
void FmScenario::lay_out_quorum_disk() {
    real_quorum = true;
    if (quorum_laid_out) {  // another row of the same test: the byte back to normal
        ASSERT_EQ(0, SetFailOverStateFromBrevanPartitionHdr_guid(1, kQuorumGuid, FM_FO_NORMAL));
        return;
    }
    // Set before the work starts, so a layout that failed halfway is not tried again by a later
    // row of the same test.
    quorum_laid_out = true;
    FmTestHome::write(home.root("/etc/san.xml"), kQuorumSan);
    san_desc desc;
    std::string err;
    ASSERT_EQ(0, san_desc_load(san_desc_path(), &desc, &err, true)) << err;
    ASSERT_EQ(0, san_tree_write(desc, home.root(""), &err)) << err;
    kbv_test_reset();
    kbv_qscsi_test_reset();
    uint8_t g16[16];
    ASSERT_TRUE(guid_text_to_bytes(kQuorumGuid, g16));
    ASSERT_EQ(0, CreateBrevanPartitions_guid(1, g16, 0, kQuorumGuid));
    FmTestHome::write(home.conf_dir() + "/brevan.conf",
                      std::string("<?xml version=\"1.0\"?>\n<Tessel version=\"1\" name=\"sec\" secondaryQuorumGuid=\"") +
                          kQuorumGuid + "\"/>\n");
}

std::string FmScenario::quorum_image() const { return home.root("/var/san/q.img"); }

void fm_primary_releases(FmScenario *s, double confirm_after, double release_after, bool hb) {
    // Shared by the three functions installed below, which outlive this call. It holds the time of
    // the first request; later requests do not restart the delays.
    auto requested = std::make_shared<double>(-1);
    s->on_request = [s, requested](int state, double t) {
        if (state == FM_FO_REQUEST && *requested < 0) *requested = t;
    };
    // With confirm_after 2, release_after 5 and a request at 10, the status is FM_FO_REQUEST until
    // 12, FM_FO_CONFIRM from 12 and FM_FO_DOWN from 15. Release is tested first because the
    // confirm test still holds by then.
    auto status_at = [s, requested, confirm_after, release_after](double t) {
        if (*requested < 0) return int(s->primary.failover_status);
        if (release_after >= 0 && t >= *requested + release_after) return FM_FO_DOWN;
        if (t >= *requested + confirm_after) return FM_FO_CONFIRM;
        return FM_FO_REQUEST;
    };
    s->health = [s, hb, status_at](BREVAN_HEALTH_STATUS *rec, double t) {
        *rec = s->primary;
        // Only the health call fails without hb. A 301 still answers as `answer` says, and a
        // request written to the scripted quorum byte starts the delays too.
        if (!hb) return FM_NO_CLIENT;
        rec->failover_status = static_cast<unsigned char>(status_at(t));
        return 0;
    };
    // The quorum byte follows the primary's answers as it would write them.
    s->quorum_hook = [requested, status_at](double t) { return *requested < 0 ? -1 : status_at(t); };
}
