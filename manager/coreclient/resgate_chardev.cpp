// Character nodes of virtual devices and the Stillglass clean-up.
#include "resgate_chardev.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "bv_byteorder.h"
#include "bv_sysroot.h"
#include "conf_fd.h"
#include "iostillpoint.h"
#include "kbvconf_abi.h"
#include "mgr_trace.h"
#include "resgate_util.h"

namespace {

// Creates, renames and removes the character nodes of virtual devices, and deletes stillglasses
// that the configuration does not list. A new node takes the lowest minor that no node of the
// driver's major uses; the minor is mapped to the device in the core before the node is made.
// Removal runs the other way: the node is unlinked first, then the minor read from it is unmapped.
// No table of minors is kept, so the directory itself is the record of what is taken.
const char kNodeDir[] = "/dev/bvdev";
constexpr mode_t kNodeMode = 0660;  // group 0 only: the node reads raw virtual-disk data
constexpr gid_t kNodeGroup = 0;
constexpr int kMapAdd = 1, kMapRemove = 0;
constexpr int kAllDevices = 0x7ffff;

// A null path counts as absent.
bool exists(const char *path) {
    struct stat st;
    return path && bv_node_stat(path, &st) == 0;
}

// 59 {map, vid, minor}: the request's result.
int raw_vdev_map(int fd, int map, int vid, int minor) {
    uint8_t rec[12];
    store_le32(rec, uint32_t(map));
    store_le32(rec + 4, uint32_t(vid));
    store_le32(rec + 8, uint32_t(minor));
    return bv_ioctl(fd, kbvconf_word(KBV_DIR_WRITE, CODE_RAW_VDEV_MAP, sizeof rec), rec);
}

// Device types for which removeCharDev reports success without looking for a node.
bool has_no_node(int type) {
    switch (type) {
        case 7: case 9: case 10: case 11: case 12: case 13: case 15: case 16: case 20: case 21: case 23:
            return true;
    }
    return false;
}

}  // namespace

int addCharDev(VirtualDev *vdev, int fd) {
    return _addCharDev(vdev, nullptr, fd);
}

// Tries to reuse a node before making one: first that of the previous name, then the temporary
// one. A renamed node keeps its minor, so its mapping in the core stays valid and no new request
// is needed.
int _addCharDev(VirtualDev *vdev, VirtualDev *previous, int fd) {
    if (!vdev) return -1;
    char name[CHARDEV_NAME_LEN], temp[CHARDEV_NAME_LEN], prevName[CHARDEV_NAME_LEN];
    if (!getCharDevName(vdev, name) || !getTempCharDevName(vdev, temp)) return -1;
    if (previous && getCharDevName(previous, prevName) && strcmp(prevName, name) != 0 && exists(prevName))
        bv_node_rename(prevName, name);
    if (exists(temp)) {
        // When both names are equal the existing node is already the wanted one.
        if (strcmp(temp, name) == 0) return 0;
        bv_node_rename(temp, name);
    }
    // Also settles the renames above, whose results are not looked at: if one did not produce the
    // node, the code goes on to create it.
    if (exists(name)) return 0;
    int major = getBrevanCharDevMajor();
    if (major < 0) {
        RESGATE_TRACE(0, "Failed to add character device: Can't find major number");
        return -1;
    }
    int minor = getAvailableMinor();
    if (minor < 0) {
        RESGATE_TRACE(0, "Failed to add character device: Can't find minor number");
        return -1;
    }
    {
        ConfFd conf(fd);
        if (!conf.ok()) return -1;
        // Mapped before the node exists, so that a program opening the new node finds its minor
        // already known to the core.
        if (raw_vdev_map(conf.get(), kMapAdd, vdev->id, minor) < 0) {
            RESGATE_TRACE(0, "ioctl raw-vdev-map errno = %d", errno);
            return -CODE_RAW_VDEV_MAP;
        }
    }
    if (bv_mknod(name, S_IFCHR | kNodeMode, makedev(unsigned(major), unsigned(minor))) != 0) {
        int err = errno;
        RESGATE_TRACE(0, "create character device errno = %d", err);
        // A node that appeared since the check above counts as success.
        return err == EEXIST ? 0 : -1;
    }
    // An owner of -1 leaves the owner unchanged. The mode is set again because the umask may have
    // cut the one given at creation.
    bv_node_chown(name, uid_t(-1), kNodeGroup);
    bv_node_chmod(name, kNodeMode);
    return 0;
}

int removeCharDev(VirtualDev *vdev, int fd) {
    if (!vdev) return -1;
    if (has_no_node(vdev->type)) return 0;
    // A device without a recorded node name is looked up under its temporary name.
    return _removeCharDev(vdev, !vdev->charDevName || !*vdev->charDevName, fd);
}

int removeTempCharDev(VirtualDev *vdev, int fd) {
    return _removeCharDev(vdev, 1, fd);
}

int _removeCharDev(VirtualDev *vdev, int temporary, int fd) {
    if (!vdev) return -1;
    char name[CHARDEV_NAME_LEN];
    if (!(temporary ? getTempCharDevName(vdev, name) : getCharDevName(vdev, name))) return -1;
    // Filled before the unlink because the minor in it is needed afterwards for the unmapping.
    struct stat st;
    // Only a character node is the device's: a file of another kind under that name is left alone.
    if (bv_node_stat(name, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
    if (bv_node_unlink(name) != 0) return -1;
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    // The node is already gone, so a refused unmapping is traced and does not change the result.
    if (raw_vdev_map(conf.get(), kMapRemove, vdev->id, int(minor(st.st_rdev))) < 0)
        RESGATE_TRACE(0, "%s %d", "failed to call ioctl raw-vdev-map", errno);
    return 0;
}

// Marks the minors found in the node directory and returns the lowest free one: with 0, 1 and 3 in
// use the answer is 2. A full table, an unknown major or an unreadable directory gives -1.
int getAvailableMinor() {
    int major = getBrevanCharDevMajor();
    if (major < 0) return -1;
    DIR *dir = opendir(bv_path(kNodeDir).c_str());
    if (!dir) {
        char text[STRERROR_MT_LEN];
        RESGATE_TRACE(0, "Can't open %s directory: %s", kNodeDir, strerror_mt(errno, text));
        return -1;
    }
    bool used[CHARDEV_MAX_MINORS] = {};
    while (dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        std::string path = std::string(kNodeDir) + '/' + e->d_name;
        struct stat st;
        if (bv_node_stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
        // major(...) is the macro from sysmacros.h, while the bare major is the local variable.
        // The range check keeps a large minor from indexing past used.
        if (int(major(st.st_rdev)) == major && minor(st.st_rdev) < unsigned(CHARDEV_MAX_MINORS))
            used[minor(st.st_rdev)] = true;
    }
    closedir(dir);
    for (int i = 0; i < CHARDEV_MAX_MINORS; ++i)
        if (!used[i]) return i;
    return -1;
}

int isCharDevExisted(VirtualDev *vdev) {
    char name[CHARDEV_NAME_LEN];
    return vdev && getCharDevName(vdev, name) && exists(name) ? 1 : 0;
}

int removeStillglass(int vid, long ts, const char *guid, int fd) {
    if (!guid) return -SP_CODE_DELETE_STILLGLASS;
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    uint8_t rec[24];
    store_le32(rec, uint32_t(vid));
    // The record holds the low 32 bits of the timestamp, followed by the 16 GUID bytes, 24 bytes
    // in total.
    store_le32(rec + 4, uint32_t(ts));
    memcpyHex(rec + 8, guid, 16);
    if (bv_ioctl(conf.get(), kbvconf_word(KBV_DIR_WRITE, SP_CODE_DELETE_STILLGLASS, sizeof rec), rec) < 0) {
        int err = errno;
        logSPIoctlError(SP_CODE_DELETE_STILLGLASS, vid, err);
        RESGATE_TRACE(0, "ioctl delete-stillglass vid %d errno = %d", vid, err);
        return -SP_CODE_DELETE_STILLGLASS;
    }
    return 0;
}

// Walks the stillpoints of each loaded device with snapshots enabled and requests deletion of a
// stillglass when the configuration has no virtual device for it. A null tessel is refused,
// because without the configuration nothing could be recognised as listed.
int cleanUpZAVivuStillglasses(Tessel *tessel) {
    if (!tessel) {
        RESGATE_TRACE(0, "bridge is null, cannot clean up");
        return -1;
    }
    int fd = openRetry(KBVCONF_DEVICE, O_RDWR);
    // A failed open does not end the clean-up: the walk goes on with the negative descriptor,
    // which is then not closed at the end.
    if (fd < 0) {
        char text[STRERROR_MT_LEN];
        RESGATE_TRACE(0, "cannot open %s: %s", KBVCONF_DEVICE, strerror_mt(errno, text));
    }
    int removed = 0;
    XMLVDevIterator *it = XMLGetVDevIterator(tessel, kAllDevices);
    RESGATE_TRACE(5, "There are %d vdevs to examine", it ? it->count : 0);
    for (int i = 0; it && i < it->count; ++i) {
        VirtualDev *v = it->entries[i];
        if (!v || !v->snapshotEnabled) continue;
        RESGATE_TRACE(5, "vid %d is stillpoint enabled", v->id);
        if (!isVDevLoaded(v->id, fd)) continue;
        RESGATE_TRACE(5, "vid %d is loaded", v->id);
        // With an iterator the stillpoints are fetched by index n; without one each call continues
        // from the timestamp of the last. ts therefore lives outside the inner loop and starts at
        // 0.
        uint8_t *iter = spioGetIterator(v->id, fd);
        long ts = 0;
        for (int n = 0; n < SP_MAX_STILLPOINTS; ++n) {
            // Cleared in each round so that a GUID from the previous stillpoint cannot be taken
            // for this one's.
            char guid[SP_TEXT_LEN] = {};
            int rc = iter ? spioIterateNext(iter, n, &ts, nullptr, nullptr, nullptr, guid, nullptr)
                          : spioNextStillpoint(v->id, ts, &ts, nullptr, nullptr, nullptr, guid, nullptr, fd);
            // A timestamp of 0 marks the end of the stillpoints.
            if (rc < 0 || ts == 0) break;
            if (!guid[0]) continue;
            RESGATE_TRACE(5, "vid %d stillpoint %ld has a stillglass in zavivu", v->id, ts);
            // A stillglass listed in the configuration is in use and must stay.
            if (XMLFindStillglassVirtualDev(tessel, v->id, int(ts))) continue;
            RESGATE_TRACE(0, "Remove ZAVivu stillglass %s, source vid %d, timestamp: %ld, because it is not in xml",
                          guid, v->id, ts);
            removeStillglass(v->id, ts, guid, fd);
            ++removed;
        }
        // The iterator belongs to one device and is freed before the next; it may be null here,
        // which free accepts.
        free(iter);
    }
    free(it);
    if (fd >= 0) bv_close(fd);
    return removed;
}
