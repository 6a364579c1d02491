// san-tree: writes the fake SCSI trees of the simulated SAN under a system root, from its hardware
// description: sysfs (bus/scsi/devices, class/scsi_device, class/scsi_host), /proc/scsi, placeholder
// device nodes, the module nodes, etc/mtab lines of system disks, missing backing files (sparse) and
// var/san/nodes. Device nodes are plain empty files: the platform's open wrapper routes them, and no
// real device number is ever reachable through them.
//
//   san-tree [--root DIR] [--desc FILE]      (default: $BVROOT and DIR/etc/san.xml)
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bv_sysroot.h"
#include "san.h"

namespace {

const char *kTypeNames[] = {"Direct-Access", "Sequential-Access", "Printer", "Processor", "WORM", "CD-ROM",
                            "Scanner", "Optical Device", "Medium Changer", "Communications"};

std::string hctl(const san_path &p) {
    char b[64];
    snprintf(b, sizeof b, "%d:%d:%d:%d", p.host, p.channel, p.id, p.lun);
    return b;
}

// "sd" names: a..z, then aa..iv (the disk node naming of the management library).
std::string disk_name(int i) {
    if (i < 26) return std::string("sd") + char('a' + i);
    return std::string("sd") + char('a' + i / 26 - 1) + char('a' + i % 26);
}
int disk_major(int i) { return i < 16 ? 8 : 65 + (i / 16 - 1); }

bool put(const std::string &path, const std::string &text, mode_t mode = 0644) {
    if (bv_mkparents(path) != 0) return false;
    std::ofstream f(path, std::ios::trunc);
    f << text;
    f.close();
    return f.good() && chmod(path.c_str(), mode) == 0;
}

bool link_to(const std::string &target, const std::string &at) {
    if (bv_mkparents(at) != 0) return false;
    unlink(at.c_str());
    return symlink(target.c_str(), at.c_str()) == 0;
}

void remove_tree(const std::string &p) {
    if (p.size() < 8) return;   // never near "/"
    std::string cmd = "rm -rf -- '" + p + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "san-tree: could not clear %s\n", p.c_str());
}

std::string pad(const std::string &s, size_t n) { return s.size() >= n ? s.substr(0, n) : s + std::string(n - s.size(), ' '); }

int write_tree(const san_desc &d, const std::string &root) {
    for (const char *p : {"/sys/bus/scsi", "/sys/class/scsi_device", "/sys/class/scsi_host", "/sys/devices/bvsan",
                          "/proc/scsi"})
        remove_tree(root + p);
    std::ostringstream proc, nodes, mtab;
    proc << "Attached devices:\n";
    int sd = 0, sg = 0, st = 0;
    bool ok = true;
    std::set<int> hosts;
    for (auto &a : d.adapters) hosts.insert(a.host);
    for (const san_unit &u : d.units) {
        for (const san_path &p : u.paths) {
            std::string name = hctl(p);
            std::string rel = "devices/bvsan/host" + std::to_string(p.host) + "/target" + std::to_string(p.host) + ":" +
                              std::to_string(p.channel) + ":" + std::to_string(p.id) + "/" + name;
            std::string dev = root + "/sys/" + rel;
            ok &= put(dev + "/vendor", pad(u.vendor, 8) + "\n");
            ok &= put(dev + "/model", pad(u.product, 16) + "\n");
            ok &= put(dev + "/rev", pad(u.revision, 4) + "\n");
            ok &= put(dev + "/type", std::to_string(u.ptype) + "\n");
            ok &= put(dev + "/scsi_level", "6\n");   // SPC-3, as INQUIRY reports it (version 5, plus one)
            ok &= put(dev + "/state", "running\n");
            ok &= put(dev + "/delete", "", 0200);
            std::string sgname = "sg" + std::to_string(sg);
            ok &= put(dev + "/scsi_generic/" + sgname + "/dev", "21:" + std::to_string(sg) + "\n");
            ok &= link_to("scsi_generic/" + sgname, dev + "/generic");
            ok &= put(root + "/dev/" + sgname, "", 0600);
            nodes << "/dev/" << sgname << " " << name << "\n";
            ++sg;
            if (u.ptype == 0) {
                std::string bn = disk_name(sd);
                uint64_t sectors = u.blocks * u.blksize / 512;
                ok &= put(dev + "/block/" + bn + "/dev",
                          std::to_string(disk_major(sd)) + ":" + std::to_string((sd % 16) * 16) + "\n");
                ok &= put(dev + "/block/" + bn + "/size", std::to_string(sectors) + "\n");
                ok &= put(root + "/dev/" + bn, "", 0600);
                nodes << "/dev/" << bn << " " << name << "\n";
                if (u.system && &p == &u.paths.front())
                    mtab << "/dev/" << bn << "1 " << u.mount << " ext3 rw 0 0\n";
                ++sd;
            } else if (u.ptype == 1) {
                ok &= put(dev + "/scsi_tape/st" + std::to_string(st) + "/dev", "9:" + std::to_string(st) + "\n");
                for (const char *pre : {"st", "nst"}) {
                    std::string tn = pre + std::to_string(st);
                    ok &= put(root + "/dev/" + tn, "", 0600);
                    nodes << "/dev/" << tn << " " << name << "\n";
                }
                ++st;
            }
            ok &= link_to("../../../" + rel, root + "/sys/bus/scsi/devices/" + name);
            ok &= link_to("../../../" + rel, root + "/sys/class/scsi_device/" + name + "/device");
            char line[256];
            snprintf(line, sizeof line, "Host: scsi%d Channel: %02d Id: %02d Lun: %02d\n", p.host, p.channel, p.id,
                     p.lun);
            proc << line;
            proc << "  Vendor: " << pad(u.vendor, 8) << " Model: " << pad(u.product, 16) << " Rev: " << pad(u.revision, 4)
                 << "\n";
            snprintf(line, sizeof line, "  Type:   %-32s ANSI  SCSI revision: 05\n",
                     u.ptype < 10 ? kTypeNames[u.ptype] : "Unknown");
            proc << line;
        }
    }
    for (auto &a : d.adapters) {
        ok &= put(root + "/sys/class/scsi_host/host" + std::to_string(a.host) + "/scan", "", 0200);
        std::string text;
        for (auto &l : a.lines) text += l + "\n";
        ok &= put(root + "/proc/scsi/" + a.driver + "/" + std::to_string(a.host), text);
    }
    ok &= put(root + "/proc/scsi/scsi", proc.str());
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
        if (unloaded.count(base)) unlink(p.c_str());
        else ok &= put(p, "", 0600);
    }
    // Lines of our own system disks replace those of an earlier run.
    std::string mt = root + "/etc/mtab", keep;
    {
        std::ifstream f(mt);
        for (std::string l; std::getline(f, l);)
            if (l.find(" ext3 rw 0 0") == std::string::npos || l.rfind("/dev/sd", 0) != 0) keep += l + "\n";
    }
    ok &= put(mt, keep + mtab.str());
    ok &= put(root + "/var/san/nodes", nodes.str());
    if (!ok) {
        fprintf(stderr, "san-tree: cannot write under %s: %s\n", root.c_str(), strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string root = bv_root(), desc;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--root" && i + 1 < argc) root = argv[++i];
        else if (a == "--desc" && i + 1 < argc) desc = argv[++i];
        else {
            fprintf(stderr, "usage: san-tree [--root DIR] [--desc FILE]\n");
            return 2;
        }
    }
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root.empty() || root == "/") {
        fprintf(stderr, "san-tree: give a private system root (--root or BVROOT); it never writes the real one\n");
        return 2;
    }
    setenv("BVROOT", root.c_str(), 1);   // backing files resolve under the same root
    if (desc.empty()) desc = root + "/etc/san.xml";
    san_desc d;
    std::string err;
    if (san_desc_load(desc, &d, &err, true) != 0) {
        fprintf(stderr, "san-tree: %s\n", err.c_str());
        return 1;
    }
    return write_tree(d, root);
}
