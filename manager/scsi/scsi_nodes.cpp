// Device nodes, node look-ups by address, the SCSI modules and the product's control script.
#include "scsi_nodes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <scsi/scsi.h>
#include <scsi/sg.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bvnmgr_trace.h"
#include "hostfacts.h"
#include "kbv_node.h"
#include "mgr_util.h"
#include "qlnxml.h"

// Builds names and nodes for the SCSI drivers, finds the node for an adapter, channel, id and lun
// by trying candidates in turn, and runs insmod or the product's control script for kernel
// modules. Node making and both searches get their names from make_dev_name. The searches keep no
// state: they open, query and close one node at a time. The module functions first check what is
// loaded or running, then start a child and block until it ends.
extern char **environ;

namespace {

struct NodeFamily {
    const char *prefix;
    bool numeric;
    mode_t kind;
    int major;  // disks: of the first 16
    int count;  // what make_node_max makes
};
// Indexed by the SCSI_NODE_ values, so the rows must keep that enum's order. The scd and sr rows
// share block major 11, so equal indexes name the same device twice.
const NodeFamily kFamilies[SCSI_NODE_FAMILIES] = {
    {"/dev/sd", false, S_IFBLK, 8, 128}, {"/dev/scd", true, S_IFBLK, 11, 256},
    {"/dev/sr", true, S_IFBLK, 11, 256}, {"/dev/st", true, S_IFCHR, 9, 32},
    {"/dev/sg", true, S_IFCHR, 21, 256},
};

int disk_major(int index) {
    // Sixteen disks share one major: indexes 0 to 15 give 8, 16 gives 65 + (1 - 1) = 65 and 127
    // gives 65 + (7 - 1) = 71.
    return index < 16 ? 8 : 65 + (index / 16 - 1);
}

// Waits for a child; "no child" (reaped by the caller's own handler) counts as a clean exit.
int wait_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        if (errno == ECHILD) return 0;
        BVNMGR_TRACE(0, "ERROR: Wait for pid: %d\n", int(pid));
        return -1;
    }
    return status;
}

// "insmod <module>" from PATH, as system(3) would run it: its wait status, 127 << 8 when the program
// cannot be run, -1 when no process can be made.
int run_insmod(const char *module) {
    char prog[] = "insmod";
    char *argv[] = {prog, const_cast<char *>(module), nullptr};
    pid_t pid;
    int err = posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ);
    if (err != 0) {
        BVNMGR_TRACE(0, "cannot run insmod %s: %s\n", module, strerror(err));
        // These three errors are turned into the status of a child that exited with 127, which is
        // 32512; other spawn errors give -1.
        return err == ENOENT || err == EACCES || err == ENOEXEC ? 127 << 8 : -1;
    }
    return wait_child(pid);
}

// <home>/bin/<product> <action> <module>, its output discarded: the script's wait status (-1 when the wait
// fails), or -1 with *started false (traced) when the home or product name is unusable or no process
// can be made.
int run_control_script(const char *action, const char *module, bool *started) {
    *started = false;
    char home[512], prod[256];
    if (XMLGetEnv("BVHOME", home, "/usr/local/brevan", sizeof home) == nullptr || home[0] != '/') {
        BVNMGR_TRACE(0, "the product home \"%s\" is not an absolute path; %s %s not run\n", home, action,
                     module);
        return -1;
    }
    // The name becomes the last component under <home>/bin/, so a slash or a dot name would lead
    // to another directory instead of a program there.
    if (XMLGetEnv("BVPRODDIR", prod, "brevan", sizeof prod) == nullptr || prod[0] == '\0' ||
        strchr(prod, '/') != nullptr || strcmp(prod, ".") == 0 || strcmp(prod, "..") == 0) {
        BVNMGR_TRACE(0, "the product name \"%s\" is not one path component; %s %s not run\n", prod, action,
                     module);
        return -1;
    }
    std::string path = std::string(home) + "/bin/" + prod;
    char *argv[] = {path.data(), const_cast<char *>(action), const_cast<char *>(module), nullptr};
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        if (null >= 0) {
            // dup2 does not copy the close-on-exec flag, so the copies on 1 and 2 stay open in the
            // script while null itself closes at the exec.
            dup2(null, 1);
            dup2(null, 2);
        }
        execv(argv[0], argv);
        // Reached only when execv fails. The parent then reads 127 << 8 from the wait, and
        // *started is still true, because it says only that a child was made.
        _exit(127);
    }
    int err = errno;
    if (null >= 0) close(null);
    if (pid < 0) {
        BVNMGR_TRACE(0, "fork errno = %d", err);
        return -1;
    }
    *started = true;
    return wait_child(pid);
}

}  // namespace

int make_dev_name(char *buffer, const char *prefix, int index, int numeric) {
    if (buffer == nullptr || index < 0) return -1;
    if (prefix == nullptr) prefix = "/dev/sg";
    if (numeric) {
        sprintf(buffer, "%s%d", prefix, index);
    } else if (index < 26) {
        sprintf(buffer, "%s%c", prefix, 'a' + index);
    } else if (index <= 255) {
        // Two letters start at index 26, which gives 0 and 0, "aa"; 255 gives 255 / 26 - 1 = 8 and
        // 255 % 26 = 21, "iv".
        sprintf(buffer, "%s%c%c", prefix, 'a' + (index / 26 - 1), 'a' + index % 26);
    } else {
        return -1;
    }
    return 0;
}

int make_dev_node(int type, int count) {
    if (type < 0 || type >= SCSI_NODE_FAMILIES) {
        BVNMGR_TRACE(0, "unknown scsi device type, type = %d", type);
        return -1;
    }
    const NodeFamily &f = kFamilies[type];
    for (int i = 0; i < count; ++i) {
        // Checked inside the loop, so a count of 129 still makes disks 0 to 127 before answering
        // -3. A count of zero or less makes nothing and answers 0.
        if (type == SCSI_NODE_SD && i > 127) {
            BVNMGR_TRACE(0, "exceed scsi device limit, index: %d\n", i);
            return -3;
        }
        char name[64];
        if (make_dev_name(name, f.prefix, i, f.numeric) != 0) {
            BVNMGR_TRACE(0, "cannot make device name, index: %d\n", i);
            return -2;
        }
        int major = type == SCSI_NODE_SD ? disk_major(i) : f.major;
        // Each disk takes 16 minors, so index 17 becomes major 65, minor 16. The other families
        // use the index itself.
        int minor = type == SCSI_NODE_SD ? (i % 16) * 16 : i;
        if (bv_mknod(name, f.kind | 0600, makedev(unsigned(major), unsigned(minor))) != 0 &&
            errno != EEXIST) {
            BVNMGR_TRACE(0, "mknod errno = %d", errno);
            return -4;
        }
    }
    return 0;
}

int make_node_max() {
    int failed = 0;
    for (int t = 0; t < SCSI_NODE_FAMILIES; ++t)
        if (make_dev_node(t, kFamilies[t].count) != 0) failed = 1;
    return failed;
}

int get_gdev_by_acsl(char *buffer, int adapter, int channel, int id, int lun) {
    for (int i = 0; i < 256; ++i) {
        char name[64];
        if (make_dev_name(name, "/dev/sg", i, 1) != 0) {
            BVNMGR_TRACE(0, "cannot make numeric generic scsi device name: %d\n", i);
            return GDEV_NO_NAME;
        }
        int fd = bv_open(name, O_RDONLY | O_NONBLOCK);
        if (fd < 0) continue;
        sg_scsi_id sid{};
        int r = bv_ioctl(fd, SG_GET_SCSI_ID, &sid);
        bv_close(fd);
        if (r < 0) {
            BVNMGR_TRACE(0, "ERROR: Not a generic SCSI device: %s\n", name);
            continue;
        }
        if (sid.host_no == adapter && sid.channel == channel && sid.scsi_id == id && sid.lun == lun) {
            if (buffer) strcpy(buffer, name);
            return 0;
        }
    }
    return GDEV_NOT_FOUND;
}

int get_dev_by_acsl(char *buffer, int adapter, int channel, int id, int lun) {
    static const struct {
        const char *prefix;
        bool numeric;
    } families[] = {{"/dev/sd", false}, {"/dev/st", true}, {"/dev/sr", true}, {"/dev/scd", true}};
    // The bound of 4096 is not reached: disks come first in the family list and have no name for
    // index 256, so the name failure below ends an unsuccessful search.
    for (int i = 0; i < 4096; ++i) {
        for (const auto &f : families) {
            char name[64];
            if (make_dev_name(name, f.prefix, i, f.numeric) != 0) {
                BVNMGR_TRACE(0, "cannot make scsi device name: %d\n", i);
                if (buffer) buffer[0] = '\0';
                return -1;
            }
            int fd = bv_open(name, O_RDONLY | O_NONBLOCK);
            if (fd < 0) continue;
            uint32_t idlun[2] = {};
            int bus = -1;
            bool ok = bv_ioctl(fd, SCSI_IOCTL_GET_IDLUN, idlun) == 0;
            if (!ok) {
                BVNMGR_TRACE(0, "ERROR: SCSI_IOCTL_GET_IDLUN: %s\n", name);
            } else if (bv_ioctl(fd, SCSI_IOCTL_GET_BUS_NUMBER, &bus) != 0) {
                BVNMGR_TRACE(0, "ERROR: SCSI_IOCTL_BUS_NUMBER: %s\n", name);
                ok = false;
            }
            bv_close(fd);
            // The first word packs id in bits 0 to 7, lun in 8 to 15 and channel in 16 to 23:
            // 0x00010302 is channel 1, lun 3, id 2. A lun above 255 therefore matches nothing. The
            // adapter is compared with the separately queried bus number.
            if (ok && bus == adapter && int(idlun[0] & 0xFF) == id && int(idlun[0] >> 8 & 0xFF) == lun &&
                int(idlun[0] >> 16 & 0xFF) == channel) {
                if (buffer) strcpy(buffer, name);
                return 0;
            }
        }
    }
    if (buffer) buffer[0] = '\0';
    return -1;
}

int load_sg() {
    char issue[256] = "";
    get_os_version(issue);
    // Only an answer of 0, module absent, runs insmod; an unreadable list (-1) loads nothing. The
    // statuses of these three runs are dropped, and sg alone decides the result.
    if (strstr(issue, "Caldera") != nullptr)
        for (const char *m : {"sd_mod", "sr_mod", "st"})
            if (module_of(m) == 0) run_insmod(m);
    int sg = module_of("sg");
    return sg == 0 ? run_insmod("sg") : sg;
}

int loadQLNAlias() {
    if (is_module_running(MGR_MODULE_IO_CORE)) return 0;
    bool started;
    // The script's own status is dropped: 1 means that it was started and waited for, even if it
    // failed.
    run_control_script("start", "alias", &started);
    return started ? 1 : -1;
}

int unloadQLNAlias() {
    if (!is_module_running(MGR_MODULE_IO_CORE)) return 0;
    bool started;
    // 0 can mean that nothing had to stop or that the script exited cleanly; an exit code of 5
    // gives 5 << 8 = 1280.
    return run_control_script("stop", "alias", &started);
}

int loadQLNBase() {
    if (is_module_running(MGR_MODULE_KQLNBASE)) return 0;
    bool started;
    run_control_script("start", "qlnbase", &started);
    return started ? 1 : -1;
}

int unloadQLNBase() {
    if (!is_module_running(MGR_MODULE_KQLNBASE)) return 0;
    bool started;
    return run_control_script("stop", "qlnbase", &started);
}

int getOEMVendor() {
    static std::once_flag once;
    static char identity[256];
    std::call_once(once,
                   [] { XMLGetEnv("BVINQUIRY", identity, "QUELAN  BREVAN DISK     v1.0", sizeof identity); });
    return strstr(identity, "KWZ") != nullptr ? 1 : 0;
}
