// san-tree: writes the fake SCSI trees of the simulated SAN under a system root, from its hardware
// description (san_tree.h): sysfs, /proc/scsi, placeholder device nodes, the module nodes, etc/mtab
// lines of system disks, proc/modules, proc/devices, the kernel release, missing backing files (sparse) and
// var/san/nodes. Device nodes are plain empty files: the platform's open wrapper routes them, and no
// real device number is ever reachable through them.
//
//   san-tree [--root DIR] [--desc FILE]      (default: $BVROOT and DIR/etc/san.xml)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bv_sysroot.h"
#include "san.h"
#include "san_tree.h"
#include "tool_help.h"

namespace {
const char kUsage[] =
    "Usage: san-tree [--root DIR] [--desc FILE]\n"
    "Writes the fake /dev, /sys and /proc trees of a private system root (--root, or BVROOT) from its\n"
    "hardware description (--desc, or etc/san.xml of the root).\n"
    "\n"
    "Options:\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and the source revision and exit\n";
}  // namespace

int main(int argc, char **argv) {
    if (int rc = tool_help_version(argc, argv, "san-tree", kUsage); rc >= 0) return rc;
    std::string root = bv_root(), desc;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--root" && i + 1 < argc) root = argv[++i];
        else if (a == "--desc" && i + 1 < argc) desc = argv[++i];
        else
            return tool_usage_error(2, "san-tree", "unknown option %s", a.c_str());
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
    if (san_tree_write(d, root, &err) != 0) {
        fprintf(stderr, "san-tree: %s\n", err.c_str());
        return 1;
    }
    return 0;
}
