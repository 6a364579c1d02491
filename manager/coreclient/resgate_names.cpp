// Names of the character nodes, the character driver's major, seconds since boot, this server's
// configuration, loaded devices and the repository list.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <sys/stat.h>

#include "bv_sysroot.h"
#include "mgr_trace.h"
#include "resgate_util.h"

namespace {

// Builds character node paths from a device's configured name or id, answers small questions about
// the host from /proc and the system clock, and keeps the repository list. The driver's major is
// cached here after the first successful lookup; -1 means not known yet. The list is created by
// the first add, and both adding and removing hold rep_list_mut while they touch it.
std::atomic<int> g_char_major{-1};

}  // namespace

pthread_mutex_t rep_list_mut = PTHREAD_MUTEX_INITIALIZER;
RepositoryListTree *repositoryList = nullptr;

// The buffer must hold CHARDEV_NAME_LEN bytes. Id 7 gives /dev/bvdev/kbvdev7.tmp.
char *getTempCharDevName(const VirtualDev *vdev, char *buffer) {
    if (vdev == nullptr || buffer == nullptr) return nullptr;
    snprintf(buffer, CHARDEV_NAME_LEN, "/dev/bvdev/kbvdev%d.tmp", vdev->id);
    return buffer;
}

char *getCharDevName(const VirtualDev *vdev, char *buffer) {
    if (vdev == nullptr || buffer == nullptr) return nullptr;
    const char *name = vdev->charDevName;
    if (name == nullptr || name[0] == '\0') return getTempCharDevName(vdev, buffer);
    // The name comes from a configuration, possibly a partner's: it names a node of /dev/bvdev only.
    if (strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        RESGATE_TRACE(0, "character device name %s of vid %d is not a name in /dev/bvdev", name, vdev->id);
        return nullptr;
    }
    // snprintf returns the length it wanted, so a result of CHARDEV_NAME_LEN or more means the
    // path was cut. A cut path could name another node, so it is emptied and refused.
    int n = snprintf(buffer, CHARDEV_NAME_LEN, "/dev/bvdev/%s", name);
    if (n < 0 || size_t(n) >= CHARDEV_NAME_LEN) {
        RESGATE_TRACE(0, "character device name of vid %d is too long", vdev->id);
        buffer[0] = '\0';
        return nullptr;
    }
    return buffer;
}

int getBrevanCharDevMajor() {
    int major = g_char_major.load();
    if (major >= 0) return major;
    FILE *f = fopen(bv_path("/proc/devices").c_str(), "re");
    if (f == nullptr) {
        RESGATE_TRACE(0, "open /proc/devices for major number errno = %d", errno);
        return -1;
    }
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        if (strstr(line, "dudizid")) {
            char *end = nullptr;
            long v = strtol(line, &end, 10);
            // A line such as "252 dudizid" yields 252. A line without a leading number, or one
            // outside 0 to 4095, leaves the major at -1.
            if (end != line && v >= 0 && v <= 0xFFF) major = int(v);
            break;
        }
    }
    fclose(f);
    // A failed lookup is not stored, so the next call reads /proc/devices again.
    if (major >= 0) g_char_major.store(major);
    return major;
}

long time_since_boot(long *result) {
    // The boot-time clock counts from the system's start, suspended time included, as /proc/uptime
    // does; the calendar time stands in only when it cannot be read.
    timespec ts{};
    long secs = clock_gettime(CLOCK_BOOTTIME, &ts) == 0 ? long(ts.tv_sec) : long(time(nullptr));
    if (result) *result = secs;
    return secs;
}

int isLocalTessel(const Tessel *tessel) {
    if (tessel == nullptr || tessel->name == nullptr) return 0;
    char node[256];
    if (getNodeName(node, sizeof node) != 0) return 0;
    return compareHost(tessel->name, node) == 0 ? 1 : 0;
}

int isVDevLoaded(int vid, int /*fd*/) {
    if (vid < 0) return 0;
    struct stat st;
    // A device counts as loaded when its entry exists: VID 8 is looked up as /proc/brevan/8.
    return stat(bv_path("/proc/brevan/" + std::to_string(vid)).c_str(), &st) == 0 ? 1 : 0;
}

int isVDevLoadedForDel(int vid, int fd) {
    return isVDevLoaded(vid, fd);
}

int io_iscsi_health_check() {
    return 0;
}

int dbkup_rm_log() {
    return 0;
}

int add_repository_list(const RepositoryHost &entry) {
    // The work is done on a copy whose host is forced to end in a zero byte, because that host
    // becomes the map key.
    RepositoryHost e = entry;
    e.host[sizeof e.host - 1] = '\0';
    pthread_mutex_lock(&rep_list_mut);
    if (repositoryList == nullptr) repositoryList = new (std::nothrow) RepositoryListTree;
    int rc = -1;
    if (repositoryList) {
        try {
            (*repositoryList)[e.host] = e;
            rc = 0;
        } catch (const std::bad_alloc &) {
        }
    }
    pthread_mutex_unlock(&rep_list_mut);
    return rc;
}

int remove_repository_list(const char *name) {
    if (name == nullptr) return -1;
    // The name is cut to the size of the host field, just as a stored key is, so an overlong name
    // still finds its entry. Removing an absent name returns 0; -1 means a null name or a list not
    // yet created.
    RepositoryHost key{};
    snprintf(key.host, sizeof key.host, "%s", name);
    pthread_mutex_lock(&rep_list_mut);
    int rc = -1;
    if (repositoryList) {
        repositoryList->erase(key.host);
        rc = 0;
    }
    pthread_mutex_unlock(&rep_list_mut);
    return rc;
}
