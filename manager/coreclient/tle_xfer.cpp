// Transfer of configuration and system files to and from the repository's saved-file slot.
#include "tle_xfer.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <glob.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bv_sysroot.h"
#include "conf_fd.h"
#include "mgr_spawn.h"
#include "mgr_trace.h"
#include "resgate_util.h"
#include "tleio.h"

namespace {

// Both the path given to tleXferFiles and each list entry are held to this limit: 511 characters
// pass and 512 are refused, which with the terminator fills a 512-byte buffer.
constexpr size_t XFER_PATH_MAX = 511;
constexpr const char *TAR_TOOL = "/bin/tar";
constexpr const char *SSHD_SCRIPT = "restoresshd.sh";
constexpr const char *SUSE_MARKER = "/etc/SuSEconfig";
constexpr const char *SUSE_IF_DIR = "/etc/sysconfig/network";
constexpr const char *OTHER_IF_DIR = "/etc/sysconfig/network-scripts";

// Items 2 to 14 after the configuration file: 'c' in the configuration folder, 'e' in the product's
// etc folder, '/' a fixed system path.
struct Item {
    // Only 'c' and 'e' are told apart by resolve; another letter falls to the system path branch.
    char where;
    const char *path;
};
constexpr Item kCommonItems[] = {
    {'c', "brevan.ssv"},
    {'c', "brevan.scl"},
    {'e', "snmp/BrevanSNMP.conf"},
    {'e', "snmp/snmpd.conf"},
    {'e', "callhome.conf"},
    {'e', "callhome.signature"},
    {'e', "callhome/syslog.check"},
    {'e', "callhome/syslog.ignore"},
    {'/', "/etc/harlanatl.conf"},
    {'e', "K400lib.conf"},
    {'/', "/etc/modprobe.conf.local"},
    {'/', "/etc/modprobe.conf"},
    {'/', "/var/log/HarlanApplianceType"},
};
// After the interface archive, in the SuSE layout.
constexpr Item kSuseItems[] = {
    {'/', "/etc/sysconfig/network/routes"},
    {'/', "/etc/ntp.conf"},
    {'/', "/etc/ntp/step-tickers"},
    {'/', "/etc/resolv.conf"},
    {'/', "/etc/hosts"},
    {'/', "/etc/HOSTNAME"},
    {'/', "/etc/localtime"},
    {'/', "/etc/sysconfig/clock"},
    {'/', "/etc/xinetd.d/vsftpd"},
    {'/', "/etc/vsftpd.conf"},
    {'/', "/etc/vsftpd.chroot_list"},
    {'/', "/etc/sysconfig/network/config"},
    {'e', ".sshd"},
};
constexpr Item kOtherItems[] = {
    {'/', "/etc/sysconfig/network"},
};

// lstat judges the entry itself, so a symbolic link to a regular file answers false.
bool is_regular(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_nic_name(const char *name) {
    // The lengths 9 and 10 are exactly those of the prefixes, so whatever follows is accepted:
    // "ifcfg-eth0" and "ifcfg-eth0.bak" both match.
    return strncmp(name, "ifcfg-eth", 9) == 0 || strncmp(name, "ifcfg-bond", 10) == 0;
}

// Text for traces only: the arguments are joined by blanks without quoting, so the result must not
// be run as a command.
std::string command_text(const std::vector<std::string> &args) {
    std::string t;
    for (const std::string &a : args) t += (t.empty() ? "" : " ") + a;
    return t;
}

// Runs a tool with its argument vector, output discarded: true when it exited 0. Failures are
// detail traces naming the command line.
bool run_tool(const char *path, const std::vector<std::string> &args) {
    // The vector carries the program name as its first element, as argv does, while path says what
    // to execute.
    MgrRun r = mgr_run_quiet(path, args);
    if (r == MgrRun::NotRun) RESGATE_TRACE(3, "System call %s failed\n", command_text(args).c_str());
    if (r == MgrRun::Failed) RESGATE_TRACE(3, "Command %s failed\n", command_text(args).c_str());
    return r == MgrRun::Ok;
}

// A private 0700 folder under the root's /tmp for the interface archive; "" when none can be made.
std::string private_tmp() {
    std::string tmp = bv_path("/tmp");
    if (bv_mkdirs(tmp) != 0) return "";
    // mkdtemp overwrites the six X in place, so it needs this writable string and not a literal.
    std::string templ = tmp + "/ifcfg-XXXXXX";
    return mkdtemp(&templ[0]) ? templ : "";
}

int remove_entry(const char *p, const struct stat *, int, struct FTW *) {
    // A failed removal is passed over and 0 returned, because another value would stop the walk
    // and leave the rest of the tree.
    remove(p);
    return 0;
}

void remove_tree(const std::string &dir) {
    // FTW_DEPTH visits the contents before their folder, which can only be removed when empty, and
    // FTW_PHYS removes a link instead of walking into its target. The empty name is what
    // private_tmp gives on failure.
    if (!dir.empty()) nftw(dir.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
}

// Regular interface files found below a folder, in walk order (nftw keeps no caller state).
thread_local std::vector<std::string> *g_found;
// nftw passes no user pointer, so matches go through g_found, which must be set before the walk.
// FTW_F also covers devices and pipes, hence the second test of the mode; ftw->base is where the
// plain name starts in p.
int collect_nic(const char *p, const struct stat *st, int type, struct FTW *ftw) {
    if (type == FTW_F && S_ISREG(st->st_mode) && is_nic_name(p + ftw->base)) g_found->push_back(p);
    return 0;
}

bool read_whole(const std::string &path, std::string *out) {
    // O_NOFOLLOW makes the open fail when the last component is a link, even if it was swapped in
    // after the walk.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    ssize_t n;
    out->clear();
    // An interrupted read is repeated. The loop ends with n at 0 for the end of the file or -1 for
    // an error, so the result below tells a whole file from a partial one; after false, out may
    // hold part of the data.
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) out->append(buf, size_t(n));
    close(fd);
    return n == 0;
}

// "/a/b.xml" gives "/a", "/b.xml" gives "/", and "b.xml" gives ".", so the result can always be
// followed by a slash and a name.
std::string dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The directories and paths of the transfer's list.
struct XferPaths {
    std::string conf, conf_dir, etc_dir, if_dir;
    bool suse = false;
    // Has to succeed before resolve is used, since it fills the folders that resolve puts in front
    // of the item paths.
    bool build(const char *path) {
        conf = path;
        conf_dir = dir_of(conf);
        char etc[512];
        if (XML_BREVAN_SUBDIR("etc", etc, sizeof etc) == nullptr) return false;
        etc_dir = etc;
        struct stat st;
        // The mere presence of the marker selects the layout, and with it both the interface
        // folder and the second item table.
        suse = stat(bv_path(SUSE_MARKER).c_str(), &st) == 0;
        if_dir = bv_path(suse ? SUSE_IF_DIR : OTHER_IF_DIR);
        return true;
    }
    std::string resolve(const Item &i) const {
        switch (i.where) {
        case 'c':
            return conf_dir + "/" + i.path;
        case 'e':
            return etc_dir + "/" + i.path;
        default:
            return bv_path(i.path);
        }
    }
};

// Adds a path to the list; the save takes only regular files (a link or a folder is left out).
void add_item(std::vector<std::string> *list, const std::string &p, bool saving) {
    // An entry that is too long is dropped with a warning and the transfer goes on without it.
    if (p.size() > XFER_PATH_MAX) {
        RESGATE_TRACE(0, "MGT_WARNING: %.64s... is too long, left out\n", p.c_str());
        return;
    }
    // Only a save looks at the disk. A restore must list files that do not exist yet, or they
    // could never be brought back. On a save a missing file is left out silently, while a link or
    // folder is traced.
    if (saving) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) return;
        if (!S_ISREG(st.st_mode)) {
            RESGATE_TRACE(0, "MGT_WARNING: %s is not a regular file, left out\n", p.c_str());
            return;
        }
    }
    list->push_back(p);
}

// Unpacks the archive into a scratch folder beside it, gathers the interface files from there and
// writes each into if_dir. The archive is deleted only when every file was installed.
int restoreNICs(const std::string &archive, const std::string &if_dir) {
    if (!is_regular(archive)) {
        RESGATE_TRACE(0, "%s doesn't exist.\n", archive.c_str());
        return -1;
    }
    std::string out = dir_of(archive) + "/x";
    // A folder left from before is accepted.
    if (mkdir(out.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    if (!run_tool(TAR_TOOL, {"tar", "-x", "-f", archive, "-C", out, "--no-same-owner"})) {
        remove_tree(out);
        return -1;
    }
    std::vector<std::string> found;
    g_found = &found;
    nftw(out.c_str(), collect_nic, 8, FTW_PHYS);
    // The pointer refers to a local vector, so it is cleared as soon as the walk is over.
    g_found = nullptr;
    int rc = 0;
    for (const std::string &f : found) {
        // Only the last component is kept: "x/sub/ifcfg-eth0" is installed as if_dir plus
        // "/ifcfg-eth0", so a member's folders cannot steer the target.
        std::string data, dst = if_dir + f.substr(f.rfind('/'));
        if (bv_mkdirs(if_dir) != 0 || !read_whole(f, &data) ||
            tleio_replace_file(dst.c_str(), reinterpret_cast<const uint8_t *>(data.data()), data.size()) != 0) {
            RESGATE_TRACE(0, "MGT_ERROR: cannot install %s\n", dst.c_str());
            // One failure does not stop the others from being installed; it only decides the
            // result and keeps the archive.
            rc = -1;
        }
    }
    remove_tree(out);
    if (rc == 0) unlink(archive.c_str());
    return rc;
}

int restoreSshd(const std::string &etc_dir) {
    std::string saved = etc_dir + "/.sshd";
    if (!is_regular(saved)) {
        RESGATE_TRACE(0, "%s doesn't exist.\n", saved.c_str());
        return -1;
    }
    // A fixed search path: the product's own programs first, then the system's.
    std::vector<std::string> dirs{bv_home() + "/bin", bv_path("/usr/sbin"), bv_path("/usr/bin"),
                                  bv_path("/sbin"), bv_path("/bin")};
    for (const std::string &d : dirs) {
        std::string script = d + "/" + SSHD_SCRIPT;
        // The first executable script found is the one that counts: if it fails, the later folders
        // are not tried.
        if (access(script.c_str(), X_OK) == 0) return run_tool(script.c_str(), {SSHD_SCRIPT}) ? 0 : -1;
    }
    RESGATE_TRACE(3, "System call %s failed\n", SSHD_SCRIPT);
    return -1;
}

}  // namespace

// Collects the plain names by pattern and hands them to one tar call that changes to dir first, so
// the members carry no folder.
int saveNICs(const char *dir, const char *archive) {
    if (dir == nullptr || archive == nullptr) return 0;
    std::vector<std::string> args{"tar", "-c", "-f", archive, "-C", dir};
    // Remembers how many arguments come before the file names. If nothing is added, tar is not
    // called, as it would refuse to create an empty archive.
    size_t fixed = args.size();
    for (const char *pattern : {"/ifcfg-eth*", "/ifcfg-bond*"}) {
        glob_t g{};
        std::string pat = std::string(dir) + pattern;
        if (glob(pat.c_str(), 0, nullptr, &g) == 0)
            for (size_t i = 0; i < g.gl_pathc; i++) {
                // strrchr cannot give null here, since the pattern itself holds a slash before the
                // name.
                const char *name = strrchr(g.gl_pathv[i], '/') + 1;
                if (is_regular(g.gl_pathv[i])) args.push_back(name);
            }
        globfree(&g);
    }
    if (args.size() == fixed) {
        RESGATE_TRACE(3, "no interface files in %s\n", dir);
        return 0;
    }
    run_tool(TAR_TOOL, args);
    return 0;
}

int tleXferFiles(const char *path, int direction, Tessel *tessel, int fd) {
    if (path == nullptr || strlen(path) > XFER_PATH_MAX) {
        RESGATE_TRACE(0, "MGT_ERROR: no configuration file path to transfer\n");
        return -1;
    }
    bool saving = direction != TLE_XFER_RESTORE;
    if (saving) {
        if (tessel == nullptr) {
            RESGATE_TRACE(0, "Tessel shouldn't be NULL when being saved to the repository\n");
            return -1;
        }
        if (!isLocalTessel(tessel)) {
            RESGATE_TRACE(3, "Tessel is not local, save nothing to repository\n");
            return 0;
        }
        // Uses the caller's descriptor as it came, because the device is opened only further down.
        if (tessel->tleRepository == nullptr || !isVDevLoaded(tessel->tleRepository->id, fd)) return 0;
    }
    ConfFd dev(fd);
    if (!dev.ok()) return -1;
    XferPaths paths;
    if (!paths.build(path)) {
        RESGATE_TRACE(0, "MGT_ERROR: no product etc folder\n");
        return -1;
    }
    std::vector<std::string> list;
    add_item(&list, paths.conf, saving);
    for (const Item &i : kCommonItems) add_item(&list, paths.resolve(i), saving);

    RESGATE_TRACE(3, "isSuSE(): %s\n", paths.suse ? "True" : "False");
    std::string priv = private_tmp();
    // Without a private folder the archive name stays empty and the transfer continues without the
    // interface entry.
    std::string archive = priv.empty() ? "" : priv + "/ifcfg-NIC.tar";
    if (priv.empty()) RESGATE_TRACE(0, "MGT_ERROR: cannot make a folder for the interface archive\n");
    if (saving && !priv.empty()) saveNICs(paths.if_dir.c_str(), archive.c_str());
    // On a save this must follow saveNICs: add_item drops the archive if no file was made, as when
    // there were no interface files.
    if (!archive.empty()) add_item(&list, archive, saving);
    if (paths.suse)
        for (const Item &i : kSuseItems) add_item(&list, paths.resolve(i), saving);
    else
        for (const Item &i : kOtherItems) add_item(&list, paths.resolve(i), saving);
    if (paths.suse) {
        RESGATE_TRACE(3, "Total file : %d\n", int(list.size()));
        for (size_t i = 0; i < list.size(); i++) RESGATE_TRACE(3, "file%d : %s\n", int(i), list[i].c_str());
    }
    // The pointers refer into the strings of list, so list must not change from here on.
    std::vector<const char *> items;
    for (const std::string &p : list) items.push_back(p.c_str());

    int rc;
    if (saving) {
        // The slot is written before the private folder goes, because the archive listed there is
        // still needed.
        rc = tleSaveFileEx(items.data(), int(items.size()), tessel, -1) == 0 ? 0 : -1;
        remove_tree(priv);
    } else {
        // The slot comes first, as the two steps after it work on files it brings back: the
        // interface archive and ".sshd". Their results do not change rc.
        rc = tleRestoreFileEx(items.data(), int(items.size()), -1) == 0 ? 0 : -1;
        if (!archive.empty()) restoreNICs(archive, paths.if_dir);
        restoreSshd(paths.etc_dir);
        // A failed extraction keeps the archive; an empty private folder goes.
        if (!priv.empty()) rmdir(priv.c_str());
    }
    return rc;
}
