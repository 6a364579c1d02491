// Time of a repository attach that rebuilds 10 libraries of 1000 full slots (trusted slot copies, so
// no tape device is read) and 40 drives: code 3, code 121, then code 120 until the status is 0. Set
// against the time V_ReadBlock takes to read the same records one command each in the rebuild's
// order (goal: the attach at most twice that). Run by hand: attach_bench
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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
constexpr int kLibs = 10, kSlots = 1000, kDrivesPerLib = 4;
const uint8_t kDisk[16] = {0x5a, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x50, 0x61,
                           0x72, 0x83, 0x94, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e};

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
    }
}

// The rebuild's reads, one command each: control block, then per library its record, its drives'
// records and its slot records.
double read_alone(const std::vector<REP_DEV_LOC> &table) {
    int h = brevan_vdev_attach(kRepVID, 1, 1026, [](int) {}, -1, -1, -1, -1);
    std::vector<uint8_t> buf(65536);
    uint32_t n = 0;
    for (int i = 0; i < 3 && V_ReadBlock(h, 0, 0, buf.data(), 512, &n) != 0; ++i) {
    }
    double t0 = now_s();
    V_ReadBlock(h, 0, 0, buf.data(), 65536, &n);
    for (const REP_DEV_LOC &e : table) {
        if (e.uiDevType == 1) {
            V_ReadBlock(h, uint64_t(e.ulFirstBlock) * 512, 0, buf.data(), 1024, &n);
        } else {
            V_ReadBlock(h, uint64_t(e.ulFirstBlock) * 512, 0, buf.data(), 512, &n);
        }
    }
    for (const REP_DEV_LOC &e : table)
        if (e.uiDevType == 1)
            for (int k = 0; k < kSlots; ++k)
                V_ReadBlock(h, (uint64_t(e.ulFirstBlock) + e.ulNoBlocks + uint64_t(k)) * 512, 0, buf.data(), 512, &n);
    double t = now_s() - t0;
    brevan_vdev_detach_quiet(h);
    return t;
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IONBF, 0);
    std::string dir = make_root();
    printf("root %s\n", dir.c_str());
    start_server();
    if (!attach(1)) {
        fprintf(stderr, "first attach failed\n");
        return 1;
    }
    printf("formatted\n");
    double b0 = now_s();
    build();
    REP_CONTROL_BLOCK *rep = LocRepositoryFromRepID(kRepVID);
    std::vector<REP_DEV_LOC> table(rep->DevLoc, rep->DevLoc + rep->ulTotalDevices);
    printf("built %u devices (%d libraries of %d full slots, %d drives) in %.1f s\n", rep->ulTotalDevices, kLibs,
           kSlots, kLibs * kDrivesPerLib, now_s() - b0);
    DetachRepository(kRepVID);

    double t0 = now_s();
    bool ok = attach(0);
    double attach_s = now_s() - t0;
    if (!ok) {
        fprintf(stderr, "attach failed\n");
        return 1;
    }
    rep = LocRepositoryFromRepID(kRepVID);
    int tapes = 0;
    for (VIRTUAL_LIBRARY *l = rep->pVLibs; l; l = reinterpret_cast<VIRTUAL_LIBRARY *>(l->List.next))
        tapes += l->iNoTapes;
    DetachRepository(kRepVID);
    double read_s = read_alone(table);
    printf("attach (code 3 to status 0): %.3f s, %d tapes rebuilt\n", attach_s, tapes);
    printf("the same reads, V_ReadBlock one command each: %.3f s\n", read_s);
    printf("ratio %.2f (goal at most 2)\n", attach_s / read_s);
    std::string cmd = "rm -rf -- '" + dir + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
    // The server's threads are not stopped: leave without running the static destructors under them.
    _exit(0);
}
