// Writing the SCSI layer's fake trees, whole or one path at a time.
#include "san_tree.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "bv_store.h"
#include "bv_sysroot.h"

namespace {

const char *kTypeNames[] = {"Direct-Access", "Sequential-Access", "Printer", "Processor", "WORM", "CD-ROM",
                            "Scanner", "Optical Device", "Medium Changer", "Communications"};

std::string pad(const std::string &s, size_t n) {
    return s.size() >= n ? s.substr(0, n) : s + std::string(n - s.size(), ' ');
}

int put(const std::string &path, const std::string &text, mode_t mode = 0644) {
    if (int rc = bv_mkparents(path)) return rc;
    std::ofstream f(path, std::ios::trunc);
    f << text;
    f.close();
    if (!f.good()) return errno ? -errno : -EIO;
    return chmod(path.c_str(), mode) == 0 ? 0 : -errno;
}

int link_to(const std::string &target, const std::string &at) {
    if (int rc = bv_mkparents(at)) return rc;
    unlink(at.c_str());
    return symlink(target.c_str(), at.c_str()) == 0 ? 0 : -errno;
}

int remove_entry(const char *p, const struct stat *, int, struct FTW *) {
    return remove(p) == 0 || errno == ENOENT ? 0 : -1;
}

// Removes a folder and everything below it, in process: no shell ever sees the name.
int remove_tree(const std::string &p) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return errno == ENOENT ? 0 : -errno;
    if (!S_ISDIR(st.st_mode)) return unlink(p.c_str()) == 0 ? 0 : -errno;
    return nftw(p.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0 ? 0 : -errno;
}

// The folder of one path under sys/devices, relative to sys.
std::string dev_rel(const san_path &p) {
    return "devices/bvsan/host" + std::to_string(p.host) + "/target" + std::to_string(p.host) + ":" +
           std::to_string(p.channel) + ":" + std::to_string(p.id) + "/" + san_hctl(p);
}

struct Acc {
    int rc = 0;
    void operator+=(int r) {
        if (r && !rc) rc = r;
    }
};

int write_path(const std::string &root, const san_unit &u, const san_path &p, const san_node_names &n) {
    std::string rel = dev_rel(p), dev = root + "/sys/" + rel, name = san_hctl(p);
    Acc ok;
    ok += put(dev + "/vendor", pad(u.vendor, 8) + "\n");
    ok += put(dev + "/model", pad(u.product, 16) + "\n");
    ok += put(dev + "/rev", pad(u.revision, 4) + "\n");
    ok += put(dev + "/type", std::to_string(u.ptype) + "\n");
    ok += put(dev + "/scsi_level", "6\n");   // SPC-3, as INQUIRY reports it (version 5, plus one)
    ok += put(dev + "/state", "running\n");
    ok += put(dev + "/delete", "", 0200);
    std::string sgname = n.sg.substr(5);
    ok += put(dev + "/scsi_generic/" + sgname + "/dev", "21:" + sgname.substr(2) + "\n");
    ok += link_to("scsi_generic/" + sgname, dev + "/generic");
    ok += put(root + n.sg, "", 0600);
    if (!n.block.empty()) {
        std::string bn = n.block.substr(5);
        uint64_t sectors = u.blocks * u.blksize / 512;
        ok += put(dev + "/block/" + bn + "/dev",
                  std::to_string(san_disk_major(n.disk)) + ":" + std::to_string((n.disk % 16) * 16) + "\n");
        ok += put(dev + "/block/" + bn + "/size", std::to_string(sectors) + "\n");
        ok += put(root + n.block, "", 0600);
        if (!n.part.empty()) ok += put(root + n.part, "", 0600);
    }
    if (!n.tape.empty()) {
        std::string tn = n.tape.substr(5);
        ok += put(dev + "/scsi_tape/" + tn + "/dev", "9:" + tn.substr(2) + "\n");
        ok += put(root + n.tape, "", 0600);
        ok += put(root + n.ntape, "", 0600);
    }
    ok += link_to("../../../" + rel, root + "/sys/bus/scsi/devices/" + name);
    ok += link_to("../../../" + rel, root + "/sys/class/scsi_device/" + name + "/device");
    return ok.rc;
}

void unlink_nodes(const std::string &root, const san_node_names &n) {
    for (const std::string *x : {&n.sg, &n.block, &n.part, &n.tape, &n.ntape})
        if (!x->empty()) unlink((root + *x).c_str());
}

int write_proc_scsi(const san_desc &d, const std::string &root) {
    std::ostringstream proc;
    proc << "Attached devices:\n";
    for (const san_unit &u : d.units) {
        for (const san_path &p : u.paths) {
            if (!san_tree_attached(root, p)) continue;
            char line[256];
            snprintf(line, sizeof line, "Host: scsi%d Channel: %02d Id: %02d Lun: %02d\n", p.host, p.channel, p.id,
                     p.lun);
            proc << line;
            proc << "  Vendor: " << pad(u.vendor, 8) << " Model: " << pad(u.product, 16)
                 << " Rev: " << pad(u.revision, 4) << "\n";
            snprintf(line, sizeof line, "  Type:   %-32s ANSI  SCSI revision: 05\n",
                     u.ptype < 10 ? kTypeNames[u.ptype] : "Unknown");
            proc << line;
        }
    }
    return put(root + "/proc/scsi/scsi", proc.str());
}

std::string running_release() {
    struct utsname un;
    return uname(&un) == 0 ? un.release : "";
}

}  // namespace

std::string san_disk_name(int i) {
    if (i < 0 || i > 255) return "";
    if (i < 26) return std::string("/dev/sd") + char('a' + i);
    return std::string("/dev/sd") + char('a' + i / 26 - 1) + char('a' + i % 26);
}

int san_disk_major(int i) {
    return i < 16 ? 8 : 65 + (i / 16 - 1);
}

std::vector<std::vector<san_node_names>> san_tree_names(const san_desc &d) {
    std::vector<std::vector<san_node_names>> out;
    int sd = 0, sg = 0, st = 0;
    for (const san_unit &u : d.units) {
        out.emplace_back();
        for (const san_path &p : u.paths) {
            san_node_names n;
            n.sg = "/dev/sg" + std::to_string(sg++);
            if (u.ptype == 0) {
                n.disk = sd;
                n.block = san_disk_name(sd++);
                if (u.system && &p == &u.paths.front() && !n.block.empty()) n.part = n.block + "1";
            } else if (u.ptype == 1) {
                n.tape = "/dev/st" + std::to_string(st);
                n.ntape = "/dev/nst" + std::to_string(st++);
            }
            out.back().push_back(n);
        }
    }
    return out;
}

bool san_tree_attached(const std::string &root, const san_path &p) {
    struct stat st;
    return lstat((root + "/sys/class/scsi_device/" + san_hctl(p)).c_str(), &st) == 0;
}

std::string san_tree_lock_path(const std::string &root) {
    return root + "/var/san/tree.lock";
}

int san_tree_attach(const san_desc &d, const std::string &root, int unit, int path) {
    if (root.empty()) return -EPERM;
    if (unit < 0 || size_t(unit) >= d.units.size() || path < 0 || size_t(path) >= d.units[unit].paths.size())
        return -EINVAL;
    const san_path &p = d.units[unit].paths[path];
    if (san_tree_attached(root, p)) return 0;
    auto names = san_tree_names(d);
    int rc = write_path(root, d.units[unit], p, names[unit][path]);
    if (rc == 0) rc = write_proc_scsi(d, root);
    return rc;
}

int san_tree_detach(const san_desc &d, const std::string &root, int unit, int path) {
    if (root.empty()) return -EPERM;
    if (unit < 0 || size_t(unit) >= d.units.size() || path < 0 || size_t(path) >= d.units[unit].paths.size())
        return -EINVAL;
    const san_path &p = d.units[unit].paths[path];
    if (!san_tree_attached(root, p)) return 0;
    auto names = san_tree_names(d);
    std::string name = san_hctl(p);
    // The class entry goes first: from then on the path counts as detached.
    Acc ok;
    ok += remove_tree(root + "/sys/class/scsi_device/" + name);
    ok += remove_tree(root + "/sys/bus/scsi/devices/" + name);
    std::string dev = root + "/sys/" + dev_rel(p);
    ok += remove_tree(dev);
    rmdir(dev.substr(0, dev.rfind('/')).c_str());   // the target's folder, when it was the last LUN
    unlink_nodes(root, names[unit][path]);
    ok += write_proc_scsi(d, root);
    return ok.rc;
}

int san_tree_journal(const std::string &root, const std::string &line) {
    if (root.empty()) return -EPERM;
    return bv_file_append(root + "/var/san/requests", line + "\n");
}

int san_tree_write(const san_desc &d, const std::string &root, std::string *err) {
    auto fail = [&](int rc, const std::string &what) {
        if (err) *err = "cannot write " + what + " under " + root + ": " + strerror(-rc);
        return rc;
    };
    if (root.empty()) return fail(-EPERM, "the real system root");
    BvFileLock lock(san_tree_lock_path(root));
    for (const char *p : {"/sys/bus/scsi", "/sys/class/scsi_device", "/sys/class/scsi_host", "/sys/devices/bvsan",
                          "/proc/scsi"})
        if (int rc = remove_tree(root + p)) return fail(rc, p);
    auto names = san_tree_names(d);
    std::ostringstream nodes, mtab;
    for (size_t u = 0; u < d.units.size(); ++u) {
        const san_unit &unit = d.units[u];
        for (size_t i = 0; i < unit.paths.size(); ++i) {
            const san_path &p = unit.paths[i];
            const san_node_names &n = names[u][i];
            std::string name = san_hctl(p);
            for (const std::string *x : {&n.sg, &n.block, &n.part, &n.tape, &n.ntape})
                if (!x->empty()) nodes << *x << " " << name << "\n";
            if (!n.part.empty()) mtab << n.part << " " << unit.mount << " ext3 rw 0 0\n";
            if (!p.attached) {
                unlink_nodes(root, n);
                continue;
            }
            if (int rc = write_path(root, unit, p, n)) return fail(rc, "the entries of " + name);
        }
    }
    Acc ok;
    for (auto &a : d.adapters) {
        ok += put(root + "/sys/class/scsi_host/host" + std::to_string(a.host) + "/scan", "", 0200);
        std::string text;
        for (auto &l : a.lines) text += l + "\n";
        ok += put(root + "/proc/scsi/" + a.driver + "/" + std::to_string(a.host), text);
    }
    ok += write_proc_scsi(d, root);
    // Module nodes, unless marked unloaded.
    std::set<std::string> unloaded;
    auto it = d.kernel.find("unloaded");
    if (it != d.kernel.end()) {
        std::istringstream in(it->second);
        for (std::string w; in >> w;) unloaded.insert(w);
    }
    for (const char *n : {"/dev/kbvioctl", "/dev/kbvupcall", "/dev/bvdev/kbvconf", "/dev/bvdev/kqscsi"}) {
        std::string base = strrchr(n, '/') + 1;
        std::string p = root + n;
        if (unloaded.count(base))
            unlink(p.c_str());
        else
            ok += put(p, "", 0600);
    }
    // Kernel modules and release.
    std::string modules;
    auto mi = d.kernel.find("modules");
    if (mi != d.kernel.end()) {
        std::istringstream in(mi->second);
        for (std::string w; in >> w;) modules += w + " 16384 0 - Live 0x0000000000000000\n";
    }
    ok += put(root + "/proc/modules", modules);
    auto ri = d.kernel.find("release");
    ok += put(root + "/proc/sys/kernel/osrelease", (ri != d.kernel.end() ? ri->second : running_release()) + "\n");
    // The drivers' majors; the I/O core's character driver is found by its name.
    char devices[160];
    snprintf(devices, sizeof devices, "Character devices:\n  1 mem\n 21 sg\n%3u dudizid\n\nBlock devices:\n  8 sd\n",
             san_kernel_setting(d, "char_major", SAN_CHAR_MAJOR_DEFAULT));
    ok += put(root + "/proc/devices", devices);
    // Lines of our own system disks replace those of an earlier run.
    std::string mt = root + "/etc/mtab", keep;
    {
        std::ifstream f(mt);
        for (std::string l; std::getline(f, l);)
            if (l.find(" ext3 rw 0 0") == std::string::npos || l.rfind("/dev/sd", 0) != 0) keep += l + "\n";
    }
    ok += put(mt, keep + mtab.str());
    ok += put(root + "/var/san/nodes", nodes.str());
    if (ok.rc) return fail(ok.rc, "the tree");
    return 0;
}
