// The emulation command client: one envelope, one result word, the busy counter.
#include "tleioctl.h"

#include <cerrno>
#include <cstring>

#include "conf_fd.h"
#include "corelink.h"
#include "mgr_trace.h"
#include "tle_ioctl_req.h"

std::atomic<int> tleBusy{0};
pthread_mutex_t tleBusyMut = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Library and vault queries run often (every listing); they are not announced.
bool quiet(int sub) {
    return sub == TLE_GET_VIRTUALLIB_INFO || sub == TLE_GET_TAPEINFO_IN_VLIB || sub == TLE_GET_VAULT_INFO ||
           sub == TLE_GET_TAPELIST_IN_VAULT;
}

}  // namespace

void setTLEBusy(int busy) {
    pthread_mutex_lock(&tleBusyMut);
    if (busy)
        tleBusy.fetch_add(1);
    else
        tleBusy.fetch_sub(1);
    pthread_mutex_unlock(&tleBusyMut);
}

int isTLEBusy() {
    return tleBusy.load();
}

int lockTLEBusy() {
    return pthread_mutex_lock(&tleBusyMut);
}

int unlockTLEBusy() {
    return pthread_mutex_unlock(&tleBusyMut);
}

namespace {

// Steps after the descriptor: *err gets the error number of a failure.
int send_request(int sub, void *rec, bool announced, int *err) {
    if (announced) RESGATE_TRACE(3, "Call TLE ioctl cmd=%d", sub);
    TLE_IOCTL_REQ env{};
    env.iCmd = sub;
    env.pCmd = rec;
    RESGATE_TRACE(3, "before setTLEBusy");
    setTLEBusy(1);
    RESGATE_TRACE(3, "after setTLEBusy");
    int rc = exec_mgtcmd(TLE_IOCTL_MGMT_CMD, &env, int(sizeof env));
    *err = errno;
    if (rc == 0 && sub == TLE_GET_VTAPE_INFO) {
        // The tape look-up answers 0 and reports its own outcome in the record.
        uint32_t st;
        memcpy(&st, static_cast<uint8_t *>(rec) + offsetof(S_GET_VTAPE_INFO, uiStatus), sizeof st);
        rc = int(st);
    }
    setTLEBusy(0);
    if (rc == 0) {
        if (announced) RESGATE_TRACE(3, "TLE ioctl cmd=%d returns 0", sub);
        return 0;
    }
    // A positive answer is the emulation's status; a negative one left its negation in errno.
    if (rc > 0) *err = rc;
    if (sub == TLE_GET_VTAPE_INFO)
        RESGATE_TRACE(3, "Call TLE ioctl cmd=%d errno = %d", sub, *err);
    else
        RESGATE_TRACE(0, "Call TLE ioctl cmd=%d errno = %d", sub, *err);
    return tle_fail_word(sub, *err);
}

}  // namespace

int tleioctl(int sub, void *rec, int fd) {
    if (rec == nullptr) return int(TLE_RESULT_NULL_RECORD | uint32_t(sub) << 8);
    int result = 0, err = 0;
    {
        ConfFd dev(fd);
        if (!dev.ok()) return errno;
        result = send_request(sub, rec, !quiet(sub), &err);
    }
    if (result != 0) errno = err;  // after the descriptor's close
    return result;
}
