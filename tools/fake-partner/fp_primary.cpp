/*
 * Plays the primary of a failover pair. A thread wakes every 100 ms and looks for a control line,
 * a takeover request from the quorum disk or from a received status, and a release that has come
 * due. It answers by writing the quorum state and the health record and by adding or removing the
 * virtual address. The thread and the callers of on_status() and control() share their state under
 * mu_; methods ending in _locked expect it to be held.
 */
#include "fp_primary.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "bv_clock.h"
#include "bvntrace.h"
#include "bvpart_failover.h"
#include "fm_health.h"
#include "mgmtrpc_health.h"

extern char **environ;

namespace fakepartner {

using mgmtrpc::BREVAN_HEALTH_STATUS;
using mgmtrpc::HEALTH_IMAGE_BYTES;

namespace {

constexpr int kPollMs = 100;
constexpr int kLabelType = 1;
// The numbers are shared by the quorum header and the health record's failover_status, so one
// constant serves for both writes.
constexpr int kStatusNormal = 1, kStatusReady = 2, kStatusDown = 3, kStatusRequest = 4, kStatusConfirm = 5;

}  // namespace

// Keeps a reference, so the PartnerState must outlive the role; FakePartner declares state_ before
// primary_ for that order.
PrimaryRole::PrimaryRole(PartnerState &state, PrimaryOptions opts) : state_(state), opts_(std::move(opts)) {}

PrimaryRole::~PrimaryRole() { stop(); }

bool PrimaryRole::start(std::string *err) {
    if (opts_.on_request != "release" && opts_.on_request != "confirm" && opts_.on_request != "ignore") {
        *err = "--on-request is release, confirm or ignore";
        return false;
    }
    if (!state_.has_dir()) {
        *err = "the primary role needs --state";
        return false;
    }
    {
        std::lock_guard<std::mutex> lk(mu_);
        int q = quorum_locked();
        state_.note("start quorum " + std::to_string(q));
        // A primary that serves reports every module up, so that its record alone starts no takeover.
        std::string image;
        // Only a missing record is created; one placed there beforehand stays as it is. Quorum 3
        // or 4 gives status 3, anything else, including -1 for no quorum disk, gives 1.
        if (state_.read_input("health", HEALTH_IMAGE_BYTES, &image) == -ENOENT)
            set_status_locked(q == kStatusDown || q == kStatusRequest ? kStatusDown : kStatusNormal);
        if (!opts_.vip.empty() && !opts_.vip_dev.empty()) {
            // A fake started again after a release must not claim the address it gave up.
            if (q == kStatusDown || q == kStatusRequest)
                state_.note("address withheld (quorum " + std::to_string(q) + ")");
            else
                address_locked(true);
        }
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void PrimaryRole::stop() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Set under the mutex so that run() cannot miss it between testing the flag and going to
        // sleep. joinable() covers a second stop and one without a start.
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void PrimaryRole::on_status(const BREVAN_HEALTH_STATUS &h) {
    std::lock_guard<std::mutex> lk(mu_);
    state_.note("received status " + std::to_string(h.failover_status) + " ip_reacquire " +
                std::to_string(fmh_detail(h, FMH_IP_REACQUIRE)));
    if (h.failover_status == kStatusRequest) {
        // Answered by the poll, as a self-monitor would: after the call has returned.
        heartbeat_request_ = true;
    } else if (h.failover_status == kStatusNormal && fmh_detail(h, FMH_IP_REACQUIRE) == 1) {
        // Ends the takeover cycle and lets the next request be handled. A release still pending is
        // cancelled too, or the poll would drop the address just taken back.
        handling_ = heartbeat_request_ = false;
        release_at_ = 0;
        set_status_locked(kStatusNormal);
        state_.note("serving");
        if (!opts_.vip.empty() && !opts_.vip_dev.empty()) address_locked(true);
    }
}

// Takes mu_ itself, so a caller must not hold it. "ready" changes only the health record, not the
// quorum state or the address.
void PrimaryRole::control(const std::string &line) {
    std::lock_guard<std::mutex> lk(mu_);
    if (line == "ready") {
        set_status_locked(kStatusReady);
        state_.note("ready");
    } else {
        state_.note("unknown control line");
    }
}

void PrimaryRole::run() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stop_) {
        bv_cond_wait_until(cv_, lk, bv_mono_us() + uint64_t(kPollMs) * 1000, [this] { return stop_; });
        if (stop_) break;
        std::string ctl;
        if (state_.read_input("control", 256, &ctl) == 0) {
            // Removed before it is acted on, so that one file is carried out once and not at every
            // poll.
            state_.remove_input("control");
            while (!ctl.empty() && (ctl.back() == '\n' || ctl.back() == '\r')) ctl.pop_back();
            // control() locks mu_, which is not recursive; calling it with the lock held would
            // deadlock.
            lk.unlock();
            control(ctl);
            lk.lock();
        }
        if (heartbeat_request_) {
            heartbeat_request_ = false;
            request_locked("heartbeat");
        }
        if (quorum_locked() == kStatusRequest) request_locked("quorum");
        // 0 means no release is pending. With a delay of 250 ms the release comes at the first
        // poll after that, about 300 ms on; with 0 it follows the confirm in the same pass.
        if (release_at_ != 0 && bv_mono_us() >= release_at_) {
            release_at_ = 0;
            write_quorum_locked(kStatusDown);
            set_status_locked(kStatusDown);
            state_.note("released");
            if (holds_address_) address_locked(false);
        }
    }
}

void PrimaryRole::request_locked(const char *via) {
    // A request stays visible on the quorum disk when it is ignored, so without this flag it would
    // be noted at every poll. The flag holds until on_status() sees status 1 with ip_reacquire.
    if (handling_) return;
    handling_ = true;
    state_.note(std::string("request by ") + via + ": " + opts_.on_request);
    if (opts_.on_request == "ignore") return;
    write_quorum_locked(kStatusConfirm);
    set_status_locked(kStatusConfirm);
    if (opts_.on_request == "release") release_at_ = bv_mono_us() + uint64_t(opts_.release_delay_ms) * 1000;
}

void PrimaryRole::set_status_locked(int status) {
    std::string image;
    BREVAN_HEALTH_STATUS h{};
    // An existing record of the exact size keeps its other fields; only the status and the time
    // change. A missing or odd-sized one is replaced by a record with every module up.
    if (state_.read_input("health", HEALTH_IMAGE_BYTES, &image) == 0 && image.size() == HEALTH_IMAGE_BYTES) {
        mgmtrpc::health_image_load(reinterpret_cast<const uint8_t *>(image.data()), &h);
    } else {
        h.transport_ok = h.application_ok = h.auth_ok = h.logger_ok = h.comm_ok = 1;
        fmh_detail(h, FMH_SELFMON_OK) = 1;
        fmh_detail(h, FMH_MODULE_FLAGS) = FMH_MODULE_QLNUPD | FMH_MODULE_ISCSI;
        // h starts zeroed and the last byte is left alone, so the text stays terminated even when
        // it is cut.
        strncpy(h.virtual_ip, opts_.vip.c_str(), sizeof h.virtual_ip - 1);
    }
    h.failover_status = static_cast<unsigned char>(status);
    h.hb_update_time = uint32_t(bv_wall_sec());
    uint8_t out[HEALTH_IMAGE_BYTES];
    mgmtrpc::health_image_store(h, out);
    int rc = state_.write_input("health", out, sizeof out);
    state_.note("health status " + std::to_string(status) + (rc == 0 ? "" : " not written"));
}

int PrimaryRole::quorum_locked() {
    // -1 matches none of the states, so without a quorum disk requests come by status only.
    if (opts_.quorum_guid.empty()) return -1;
    return GetFailOverStateFromBrevanPartitionHdr_guid(kLabelType, opts_.quorum_guid.c_str());
}

void PrimaryRole::write_quorum_locked(int state) {
    if (opts_.quorum_guid.empty()) return;
    int rc = SetFailOverStateFromBrevanPartitionHdr_guid(kLabelType, opts_.quorum_guid.c_str(), state);
    state_.note("quorum " + std::to_string(state) + (rc == 0 ? "" : " failed " + std::to_string(rc)));
}

namespace {

// Runs a program found on PATH and waits for it: true when it exits 0.
bool run_program(std::vector<std::string> words) {
    std::vector<char *> argv;
    // The pointers lead into words, which must stay unchanged until the program has been spawned.
    // No shell is involved, so the arguments need no quoting.
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // If nothing is waited for, -1 remains; its low seven bits are 0x7f, which WIFEXITED does not
    // take for a normal exit.
    int status = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Waits for the commands with mu_ held, so the poll and status calls stand still meanwhile.
// holds_address_ changes only when ip succeeds; the result of arping is ignored.
void PrimaryRole::address_locked(bool add) {
    std::string addr = opts_.vip + "/" + std::to_string(opts_.vip_prefix);
    bool ok = run_program({"ip", "addr", add ? "add" : "del", addr, "dev", opts_.vip_dev});
    if (ok) holds_address_ = add;
    // Announced as a serving primary does, so that neighbours drop the standby's link-layer address.
    if (ok && add) run_program({"arping", "-q", "-U", "-c", "1", "-I", opts_.vip_dev, opts_.vip});
    state_.note(std::string("address ") + (add ? "add " : "del ") + addr + " dev " + opts_.vip_dev +
                (ok ? "" : " failed"));
    tlog_msg(1, "ip addr %s %s dev %s: %s", add ? "add" : "del", addr.c_str(), opts_.vip_dev.c_str(),
             ok ? "done" : "failed");
}

}  // namespace fakepartner
