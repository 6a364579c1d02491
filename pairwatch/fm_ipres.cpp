/*
 * Takes or releases the addresses in aryIP by running the IPaddr program, and judges each run by
 * its exit code alone. ManageIPResources handles the marker first, then the two failover states
 * when a take asks for them, and then the addresses, so a marker or state error does not keep an
 * address from being tried. CheckIPResources sends its status query through the same runner. Both
 * read aryIP, and the primary's folder is built from szPrimary, so these globals must be filled
 * beforehand.
 */
#include "fm_ipres.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "fm_child.h"
#include "fm_events.h"
#include "fm_globals.h"
#include "fm_trace.h"
#include "fo_state.h"
#include "qlnxml.h"

namespace {

constexpr int kPathChars = 512;
constexpr mode_t kMarkerMode = 0666;
constexpr int kRetryPauseSec = 1;

// One IPaddr run: true when it exited with 0.
bool run_ipaddr(const char *address, const char *action) {
    char path[kPathChars];
    // Without a path the run counts as failed, so the caller's retries and failure event still
    // apply.
    if (XML_BREVAN_SUBDIR_FILE("bin", "IPaddr", path, sizeof path) == nullptr) return false;
    const char *argv[] = {"IPaddr", address, action, nullptr};
    int rc = fm_run_program(path, argv);
    if (rc == -1) {
        myprinttrace("fork IPaddr(%s %s) fail\n", address, action);
        return false;
    }
    fm_dtrace("IPaddr %s %s (result %d) (status %d)\n", address, action, rc, rc);
    if (rc == FM_CHILD_SIGNALLED) {
        myprinttrace("IPaddr %s %s (Do not exited normally) \n", address, action);
        return false;
    }
    if (rc != 0) {
        myprinttrace("IPaddr %s %s (exit with %d) \n", address, action, rc);
        return false;
    }
    return true;
}

void errno_arg(char *buf, size_t size, int err) {
    snprintf(buf, size, "%s %d", FM_MARKER_FILE, err);
}

void create_marker(const char *path) {
    // O_NOFOLLOW makes a symbolic link at the marker's path an error instead of creating or
    // emptying its target. O_TRUNC leaves a marker that already exists empty.
    int fd = path ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kMarkerMode) : -1;
    if (fd >= 0) {
        close(fd);
        return;
    }
    // errno is saved before the trace call can change it. A null path set no errno, so
    // ENAMETOOLONG is reported for it.
    int err = path ? errno : ENAMETOOLONG;
    myprinttrace("create brevan.fo fail %d\n", err);
    char arg[64];
    errno_arg(arg, sizeof arg, err);
    fm_event(FM_EV_OPEN_FAILED, {arg});
}

void remove_marker(const char *path) {
    // A marker that is already gone counts as removed, so releasing twice records no event.
    if (path && (unlink(path) == 0 || errno == ENOENT)) return;
    int err = path ? errno : ENAMETOOLONG;
    myprinttrace("remove brevan.fo fail %d\n", err);
    char arg[64];
    errno_arg(arg, sizeof arg, err);
    fm_event(FM_EV_WRITE_FAILED, {arg});
}

// <home>/etc/<primary>, built as the partner's folder is everywhere.
bool primary_dir(char *buf, size_t size) {
    char home[kPathChars];
    if (XML_BREVAN_HOME_DIR(home, sizeof home) == nullptr) return false;
    int n = snprintf(buf, size, "%s%c%s%c%s", home, '/', "etc", '/', szPrimary);
    // snprintf answers the length it needed without the NUL, so 512 for a 512-byte buffer already
    // means a cut path.
    return n > 0 && size_t(n) < size;
}

}  // namespace

void setSecondaryFOState(int state) {
    char dir[kPathChars];
    if (!XMLGetConfPathByIP(nullptr, dir, sizeof dir)) return;
    myprinttrace("set secondary failover state %s %d\n", dir, state);
    dupdate_fo_stateFM(state, dir);
}

void setPrimaryFOState(int state) {
    char dir[kPathChars];
    if (!primary_dir(dir, sizeof dir)) return;
    myprinttrace("set primary failover state %s %d\n", dir, state);
    dupdate_fo_stateSM(state, dir);
}

int ManageIPResources(int start, int count, int updateStates, int retries) {
    char marker_buf[kPathChars];
    const char *marker = XML_BREVAN_SUBDIR_FILE("etc", FM_MARKER_FILE, marker_buf, sizeof marker_buf);
    if (start) {
        create_marker(marker);
        if (updateStates) {
            setSecondaryFOState(FM_FO_STATE_HOLDS_PARTNER);
            setPrimaryFOState(FM_FO_STATE_TAKEN_OVER);
            char dir[kPathChars] = "";
            primary_dir(dir, sizeof dir);
            myprinttrace("set dynamic xml(%s) TAKENOVER", dir);
        }
    } else {
        remove_marker(marker);
    }

    const char *action = start ? "start" : "stop";
    if (count > FM_MAX_IP) count = FM_MAX_IP;
    int failed = 0;
    for (int i = 0; i < count; i++) {
        bool ok = false;
        // With retries 5 an address gets up to six runs, and the last failure is followed by a
        // pause too. With retries 0 it gets one run and no pause.
        for (int attempt = 0; attempt <= retries && !ok; attempt++) {
            ok = run_ipaddr(aryIP[i], action);
            if (!ok && retries > 0) fm_sleep_sec(kRetryPauseSec);
        }
        if (!ok) {
            fm_event(start ? FM_EV_IP_OBTAIN_FAILED : FM_EV_IP_RELEASE_FAILED, {aryIP[i]});
            failed++;
        }
    }
    return failed;
}

int CheckIPResources(int printErrors) {
    for (int i = 0; i < ipCount && i < FM_MAX_IP; i++) {
        // Both outcomes return, so aryIP[0] alone decides; the code after the loop is reached only
        // without addresses.
        if (run_ipaddr(aryIP[i], "status")) return 0;
        if (printErrors) myprinttrace("CheckIPResources: %s is not held\n", aryIP[i]);
        return -1;
    }
    if (printErrors) myprinttrace("CheckIPResources: no virtual address\n");
    return -1;
}
