// Time of a repository attach that rebuilds libraries of 1000 full slots (trusted slot copies, so no
// tape device is read) and 4 drives each: code 3, code 121, then code 120 until the status is 0. Set
// against reading the same records in the rebuild's order, one 512-byte read each, with pread from
// the backing file (the goal: the attach within 10 x that), and with V_ReadBlock (the block road,
// one command each). Rows at 1,000, 10,000 and 100,000 tapes, each in a process of its own, show
// how the attach grows. Run by hand: attach_bench [TAPES [ROUNDS]] (one row; none: the three rows)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "brevan_ioctl.h"
#include "bv_sysroot.h"
#include "evtmgr.h"
#include "kbv_test.h"
#include "memmgr.h"
#include "mgt_ioctl.h"
#include "mgt_vdev.h"
#include "san.h"
#include "tle_drive.h"
#include "tle_mgmt.h"
#include "tle_mgmt_cmds.h"
#include "tle_repattach.h"
#include "tle_repstore.h"
#include "tle_vtape.h"
#include "vdev.h"
#include "vdev_exec.h"
#include "vdev_teardown.h"
#include "vtl_upcall.h"

namespace {

constexpr uint32_t kRepVID = 5, kRepBlocks = 2048001;
constexpr int kSlots = 1000, kDrivesPerLib = 4;
int kLibs = 10;
const uint8_t kDisk[16] = {0x5a, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x50, 0x61,
                           0x72, 0x83, 0x94, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string make_root() {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tleattach.XXXXXX";
    std::string dir = mkdtemp(tmpl.data());
    setenv("BVROOT", dir.c_str(), 1);
    bv_mkdirs(dir + "/etc");
    bv_mkdirs(dir + "/dev");
    std::ofstream(dir + "/etc/san.xml")
        << "<san><kernel honour_write_through=\"false\"/><disk name=\"r0\" backing=\"/var/san/r0.img\" "
           "capacity=\"1G\" guid=\"5a0b1c2d3e4f50617283940a1b2c3d4e\"><path adapter=\"0\" channel=\"0\" "
           "id=\"0\" lun=\"0\"/></disk></san>";
    san_desc d;
    std::string err;
    san_desc_load(dir + "/etc/san.xml", &d, &err, true);
    std::ofstream(dir + "/dev/kbvioctl");
    std::ofstream(dir + "/dev/kbvupcall");
    return dir;
}

void start_server() {
    kbv_test_reset();
    qln_memmgr_init();
    brevan_rdev_startup();
    brevan_init_table();
    qln_startup_evtmgr();
    get_callback_pid();
    brevan_ctl_open();
    init_vtl_upcallcall();
    brevan_vdevexec_startup();
    InitThreadMaster();
    TLEInstallDriveEmulation();
    std::vector<uint8_t> r(sizeof(ioctl_add_vdev) + sizeof(ioctl_rdev));
    auto *a = reinterpret_cast<ioctl_add_vdev *>(r.data());
    memcpy(a->szInqStr, "000005021F000000ACMEVTL VDISK           0100", 44);
    a->guid[0] = 0xb1;
    a->vdev_id = kRepVID;
    a->iType = 1;
    a->size = kRepBlocks;
    a->blkSize = 512;
    a->rdevCount = 1;
    ioctl_rdev seg{};
    memcpy(seg.pdev_guid, kDisk, 16);
    seg.endblk = kRepBlocks - 1;
    memcpy(r.data() + sizeof(ioctl_add_vdev), &seg, sizeof seg);
    if (int rc = ioctl_callback(2, r.data(), int(r.size()))) fprintf(stderr, "code 2 answered %d\n", rc);
    struct {
        ioctl_client_info info;
        ioctl_client c;
    } cl{{int32_t(kRepVID), 1}, {1, 3}};
    if (int rc = ioctl_callback(4, &cl, int(sizeof cl))) fprintf(stderr, "code 4 answered %d\n", rc);
}

bool attach(uint8_t create) {
    S_ATTACH_REPOSITORY a{};
    a.bCreateNew = create;
    a.RepID = kRepVID;
    a.iClientID = 1;
    if (TLEMgmtCmdHandler(&a, 3) != 0) return false;
    S_CHECK_REPOSITORY c{kRepVID, -1};
    while (TLEMgmtCmdHandler(&c, 120) == 0 && c.status != 5) std::this_thread::yield();
    S_CONTINUE_REPOSITORY_INIT ci{kRepVID};
    if (TLEMgmtCmdHandler(&ci, 121) != 0) return false;
    for (;;) {
        int rc = TLEMgmtCmdHandler(&c, 120);
        if (c.status == 0 && rc == 0) return true;
        if (c.status == 3 || c.status == 6 || c.status == 7 || (c.status == 1 && rc != 0)) return false;
        std::this_thread::yield();
    }
}

void build() {
    for (int i = 0; i < kLibs; ++i) {
        S_ADD_VIRTUAL_LIB l{};
        l.RepID = kRepVID;
        l.VLibVID = 100 + uint32_t(i) * 10;
        strcpy(l.LibInfo.sVendorID, "ACME");
        l.LibInfo.iNoSlots = kSlots;
        l.LibInfo.iFirstSlotEleAddr = 1000;
        l.LibInfo.iFirstDriveEleAddr = 100;
        l.LibInfo.iFirstIEEleAddr = 10;
        if (int rc = TLEMgmtCmdHandler(&l, 17)) fprintf(stderr, "library %u: %d\n", l.VLibVID, rc);
        for (int d = 1; d <= kDrivesPerLib; ++d) {
            S_ADD_VIRTUAL_DRIVE dr{};
            dr.VLibVID = l.VLibVID;
            dr.VDriveVID = l.VLibVID + uint32_t(d);
            strcpy(dr.DriveInfo.sVendorID, "ACME");
            dr.DriveInfo.ucMediaType = 2;
            if (int rc = TLEMgmtCmdHandler(&dr, 19)) fprintf(stderr, "drive %u: %d\n", dr.VDriveVID, rc);
        }
        VIRTUAL_LIBRARY *lib = LocRepositoryFromRepID(kRepVID)->pVLibs;
        while (lib && lib->VID != l.VLibVID) lib = reinterpret_cast<VIRTUAL_LIBRARY *>(lib->List.next);
        for (int k = 0; lib && k < kSlots; ++k) {
            VIRTUAL_TAPE *t = nullptr;
            AllocVirtualTapeStruct(&t);
            memcpy(t->ucSig, kTLETapeSig, TLE_TAPE_SIG_LEN);
            t->VID = 100000 + uint32_t(i) * kSlots + uint32_t(k);
            snprintf(t->sBarCode, sizeof t->sBarCode, "B%07u", t->VID);
            t->ulTapeHdrSize512B = 128;
            ListAddToTail(reinterpret_cast<LIST **>(&lib->pTapes), &t->List);
            lib->iNoTapes++;
            lib->pSlots[k].iSlotStatus = 1;
            lib->pSlots[k].pVirtualTape = t;
            Rep_UpdateSlotInfo(lib, &lib->pSlots[k]);
        }
        // The record counts its tapes, as after tapes added by commands: the attach finds nothing to repair.
        if (lib) Rep_UpdateLibInfo(lib);
    }
}

// The rebuild's reads in its order, through read_at(offset, bytes): control block, then per library
// its record and its drives' records, then every library's slot records.
template <class Read>
double read_records(const std::vector<REP_DEV_LOC> &table, Read read_at) {
    double t0 = now_s();
    read_at(0, 65536);
    for (const REP_DEV_LOC &e : table) read_at(uint64_t(e.ulFirstBlock) * 512, e.uiDevType == 1 ? 1024 : 512);
    for (const REP_DEV_LOC &e : table)
        if (e.uiDevType == 1)
            for (int k = 0; k < kSlots; ++k) read_at((uint64_t(e.ulFirstBlock) + e.ulNoBlocks + uint64_t(k)) * 512, 512);
    return now_s() - t0;
}

// The same reads over the block road, one command each.
double read_alone(const std::vector<REP_DEV_LOC> &table) {
    int h = brevan_vdev_attach(kRepVID, 1, 1026, [](int) {}, -1, -1, -1, -1);
    std::vector<uint8_t> buf(65536);
    uint32_t n = 0;
    for (int i = 0; i < 3 && V_ReadBlock(h, 0, 0, buf.data(), 512, &n) != 0; ++i) {
    }
    double t = read_records(table, [&](uint64_t off, uint32_t len) { V_ReadBlock(h, off, 0, buf.data(), len, &n); });
    brevan_vdev_detach_quiet(h);
    return t;
}

// The same reads with pread from the backing file (the repository device starts at its block 0).
double read_pread(const std::string &file, const std::vector<REP_DEV_LOC> &table) {
    int fd = open(file.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    std::vector<uint8_t> buf(65536);
    bool short_read = false;
    double t = read_records(table, [&](uint64_t off, uint32_t len) {
        short_read |= pread(fd, buf.data(), len, off_t(off)) != ssize_t(len);
    });
    close(fd);
    return short_read ? 0 : t;
}

// One row in a process of its own: the server's threads are not stopped between rows.
int run_rows(const char *self) {
    for (const char *n : {"1000", "10000", "100000"}) {
        pid_t pid = fork();
        if (pid == 0) {
            execl(self, self, n, static_cast<char *>(nullptr));
            _exit(127);
        }
        int st = 0;
        if (pid < 0 || waitpid(pid, &st, 0) < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc < 2) return run_rows("/proc/self/exe");
    int want = atoi(argv[1]);
    int rounds = argc > 2 ? atoi(argv[2]) : 5;
    if (want < kSlots || want % kSlots || rounds < 1) {
        fprintf(stderr, "usage: attach_bench [TAPES, a multiple of %d [ROUNDS, default 5]]\n", kSlots);
        return 2;
    }
    kLibs = want / kSlots;
    std::string dir = make_root();
    start_server();
    if (!attach(1)) {
        fprintf(stderr, "first attach failed\n");
        return 1;
    }
    double b0 = now_s();
    build();
    REP_CONTROL_BLOCK *rep = LocRepositoryFromRepID(kRepVID);
    std::vector<REP_DEV_LOC> table(rep->DevLoc, rep->DevLoc + rep->ulTotalDevices);
    double build_s = now_s() - b0;
    DetachRepository(kRepVID);

    // Rounds of attach and detach, each followed by the pread anchor (the file as warm as the attach
    // left it), so that both see the same load; the medians count.
    std::vector<double> attaches, preads;
    int tapes = 0;
    for (int r = 0; r < rounds; ++r) {
        double t0 = now_s();
        bool ok = attach(0);
        attaches.push_back(now_s() - t0);
        if (!ok) {
            fprintf(stderr, "attach failed\n");
            return 1;
        }
        rep = LocRepositoryFromRepID(kRepVID);
        tapes = 0;
        for (VIRTUAL_LIBRARY *l = rep->pVLibs; l; l = reinterpret_cast<VIRTUAL_LIBRARY *>(l->List.next))
            tapes += l->iNoTapes;
        DetachRepository(kRepVID);
        preads.push_back(read_pread(dir + "/var/san/r0.img", table));
    }
    double road_s = read_alone(table);
    double attach_s = median(attaches), pread_s = median(preads);
    printf("%6d tapes (%d libraries, %u devices, built in %.1f s): attach %.3f s (%.1f us a tape; median of %d, "
           "%.3f-%.3f); pread of the same records %.4f s, ratio %.1f (goal at most 10); V_ReadBlock one command "
           "each %.3f s, attach / it %.2f; load %.2f\n",
           tapes, kLibs, unsigned(table.size()), build_s, attach_s, 1e6 * attach_s / std::max(tapes, 1), rounds,
           *std::min_element(attaches.begin(), attaches.end()), *std::max_element(attaches.begin(), attaches.end()),
           pread_s, pread_s > 0 ? attach_s / pread_s : 0.0, road_s, road_s > 0 ? attach_s / road_s : 0.0,
           [] {
               double l[1] = {0};
               return getloadavg(l, 1) == 1 ? l[0] : 0.0;
           }());
    std::string cmd = "rm -rf -- '" + dir + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
    // The server's threads are not stopped: leave without running the static destructors under them.
    _exit(tapes == want ? 0 : 1);
}
