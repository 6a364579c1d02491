/*
 * Puts a counting wrapper in front of the block submit that is current when the guard is built. A
 * READ(10) or WRITE(10) of the chosen direction asks the shared counter whether to fail. A submit
 * failure returns at once, while a completion failure lets the command run and rewrites its result
 * on the way back. The settings are process-wide and the saved submit must not be exec itself, so
 * guards do not nest.
 */
#include "tle_fault_exec.h"

#include <atomic>
#include <cstring>

#include "kbv_abi.h"

namespace {

std::atomic<tle_scsiexec_fn> g_inner{nullptr};
std::atomic<int> g_dir{int(TleIoDir::Both)};
std::atomic<int> g_how{int(TleIoFail::AtSubmit)};

constexpr uint8_t kRead10 = 0x28, kWrite10 = 0x2A;
constexpr uint32_t kCheckCondition = 0x400 + 0x02;   // the status word of CHECK CONDITION
constexpr uint8_t kSenseMedium = 0x03, kAscWriteError = 0x0C, kAscReadError = 0x11;

struct Wrapped {
    vdev_user_post_fn post;
    void *param;
    uint8_t sense[18];
};

// Completes the command that ran as failed: the data moved, the status says it did not.
void fail_completion(vdev_result *r) {
    auto *w = static_cast<Wrapped *>(r->user_param);
    bool write = r->command[0] == kWrite10;
    memset(w->sense, 0, sizeof w->sense);
    w->sense[0] = 0x70;
    w->sense[2] = kSenseMedium;
    // Additional sense length: the 18 bytes less the first 8.
    w->sense[7] = 10;
    w->sense[12] = write ? kAscWriteError : kAscReadError;
    r->status = kCheckCondition;
    r->sense_data = w->sense;
    r->sense_data_length = sizeof w->sense;
    r->user_param = w->param;
    vdev_user_post_fn post = w->post;
    post(r);
    // Freed only after the callback returns, because r->sense_data points into the wrapper.
    delete w;
}

bool matches(uint8_t op) {
    TleIoDir dir = TleIoDir(g_dir.load());
    if (op == kRead10) return dir != TleIoDir::Write;
    if (op == kWrite10) return dir != TleIoDir::Read;
    return false;
}

int exec(int h, uint32_t len, const uint8_t *cdb, const brevan_bufferdesc *d, vdev_user_post_fn post, void *param,
         const uint8_t *key, uint32_t keylen) {
    tle_scsiexec_fn inner = g_inner.load();
    // take() stands last so that empty transfers and other commands are not counted.
    if (len == 0 || !matches(cdb[0]) || !TleFaultExec::faults().take())
        return inner(h, len, cdb, d, post, param, key, keylen);
    if (TleIoFail(g_how.load()) == TleIoFail::AtSubmit) return TleFaultExec::kSubmitError;
    auto *w = new Wrapped{post, param, {}};
    int st = inner(h, len, cdb, d, fail_completion, w, key, keylen);
    // A nonzero answer is taken to mean that no completion follows; otherwise fail_completion
    // frees the wrapper.
    if (st != 0) delete w;
    return st;
}

}  // namespace

BvFaultCount &TleFaultExec::faults() {
    static BvFaultCount f;
    return f;
}

void TleFaultExec::set(TleIoDir dir, TleIoFail how) {
    g_dir = int(dir);
    g_how = int(how);
}

TleFaultExecGuard::TleFaultExecGuard(TleIoDir dir, TleIoFail how) : prev_(TLEGetScsiExec()) {
    TleFaultExec::set(dir, how);
    // Set before exec is installed, so that no command finds it null.
    g_inner = prev_;
    TLESetScsiExec(exec);
}

TleFaultExecGuard::~TleFaultExecGuard() {
    TLESetScsiExec(prev_);
    TleFaultExec::faults().clear();
}
