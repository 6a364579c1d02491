// Linked against libbvnmgr.so: one INQUIRY through the library on $BVROOT's SAN. It shows that the
// library works on this program's platform layer, not a copy of its own: the library's opens are the
// ones this program's pass-through stand-in counts, and its trace lines, gated by the level this
// program sets, land in this program's trace file.
#include <cstdio>

#include "bvntrace.h"
#include "kbv_qscsi.h"
#include "label_util.h"
#include "scsi_exec.h"

int main() {
    tlog_set_program("bvnmgr_smoke");
    bvnmgrDebugLevel = 3;
    char name[48] = "";
    uint32_t handle = open_sg_deviceX(1, 0, 0, 0, name);
    uint8_t inq[96] = {};
    int r = perform_inquiry(handle, 0, 0, 0, inq, sizeof inq);
    int sectors = get_max_sector_count();
    printf(
        "name %s\nhandle %08x\nresult %d\nvendor %.8s\nproduct %.16s\nmax sectors %d\nopens %llu\ntrace %s\n",
        name, handle, r, reinterpret_cast<const char *>(inq + 8), reinterpret_cast<const char *>(inq + 16),
        sectors, static_cast<unsigned long long>(kbv_qscsi_test_opens()), tlog_path().c_str());
    return r == 96 ? 0 : 1;
}
