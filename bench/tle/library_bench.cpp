// An emulated library of 1000 slots (990 full, tape records without devices), 10 IE slots and 16
// drives in a repository on a file-backed disk with the kernel stand-in's write-through setting,
// reached by an in-process Fibre Channel initiator of its host side. Medians of:
//  - TEST UNIT READY to the library (the road alone: upcall, SCSI execution, ring, library thread,
//    completion);
//  - READ ELEMENT STATUS of element type 0 from the first address with volume tags, the whole report
//    (about 58 KB), and of element type 2 from the 990th slot;
//  - MOVE MEDIUM from a slot to an empty slot and back (two slot records written each way);
//  - one synchronous 512-byte write to the repository device (V_WriteBlock), the durable step a move
//    cannot avoid.
// Goals: the full READ ELEMENT STATUS at most 4 x the TEST UNIT READY; the slot-to-slot move at most
// 2 x the 512-byte write. Loads and unloads need tape devices and the management daemon's answers and
// are not measured here. Run by hand: library_bench [--benchmark_min_time=2]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "brevan_ioctl.h"
#include "bv_sysroot.h"
#include "evtmgr.h"
#include "ioctl_registry.h"
#include "kbv_host.h"
#include "kbv_test.h"
#include "memmgr.h"
#include "mgt_ioctl.h"
#include "mgt_vdev.h"
#include "san.h"
#include "tle_blockio.h"
#include "tle_drive.h"
#include "tle_init.h"
#include "tle_lib.h"
#include "tle_locate.h"
#include "tle_mgmt.h"
#include "tle_mgmt_cmds.h"
#include "tle_repattach.h"
#include "tle_repstore.h"
#include "tle_upcalls.h"
#include "tle_vtape.h"
#include "vdev.h"
#include "vdev_exec.h"
#include "vtl_upcall.h"

namespace {

constexpr uint32_t kRepVID = 5, kRepBlocks = 2048001, kLib = 100;
// Slots with index 0 to 989 get a tape and 990 to 999 stay empty; the move benchmark needs its
// target, index 995, in that empty range.
constexpr int kSlots = 1000, kFull = 990, kIE = 10, kDrives = 16;
// Element addresses must not overlap: IE slots take 10 to 19, drives 100 to 115 and slots 1000 to
// 1999.
constexpr int kFirstSlot = 1000, kFirstIE = 10, kFirstDrive = 100;
// The same 16 bytes as the guid in the san.xml that Server writes. The repository's segment refers
// to the disk by them, so the two must change together.
const uint8_t kDisk[16] = {0x5a, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x50, 0x61,
                           0x72, 0x83, 0x94, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e};

// Keyed by a short name per operation. Samples pile up over every run the benchmark library makes
// of a function, its trial runs included, and main takes the medians over all of them.
std::map<std::string, std::vector<double>> g_samples;  // microseconds per operation

double now_us() {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Builds the variable-length argument of ioctl 2: the fixed header, then the segments packed
// directly behind it, with rdevCount telling how many follow. inq is copied by the size of the
// header's field, not by its string length, so it must have at least that many readable bytes.
std::vector<uint8_t> add_vdev(uint32_t id, int type, uint64_t size, const uint8_t *guid, const char *inq,
                              const std::vector<ioctl_rdev> &segs) {
    ioctl_add_vdev r{};
    memcpy(r.szInqStr, inq, sizeof r.szInqStr);
    memcpy(r.guid, guid, 16);
    r.vdev_id = int32_t(id);
    r.iType = type;
    r.size = size;
    r.blkSize = 512;
    r.rdevCount = int32_t(segs.size());
    std::vector<uint8_t> b(sizeof r);
    memcpy(b.data(), &r, sizeof r);
    for (const ioctl_rdev &s : segs) {
        // The old size is kept as an offset because resize may move the storage, which would leave
        // a pointer taken before it dangling.
        size_t at = b.size();
        b.resize(at + sizeof s);
        memcpy(b.data() + at, &s, sizeof s);
    }
    return b;
}

// Gives client 1 access to the device through ioctl 4, with a list of exactly one entry. The pair
// 1, 3 is the one Server later passes to kbv_host_attach. A non-zero result counts as failure at
// both call sites.
int one_client(uint32_t vdev) {
    struct {
        ioctl_client_info info;
        ioctl_client c;
    } cl{{int32_t(vdev), 1}, {1, 3}};
    return brevan_ioctl(4, &cl, int(sizeof cl));
}

// Creates the repository on device kRepVID and drives its start in two stages: command 3 begins,
// command 120 is polled until status 5, command 121 lets the initialisation continue, and 120 is
// polled again until it ends. The virtual disk and its client entry must exist before the call.
bool attach() {
    S_ATTACH_REPOSITORY a{};
    a.bCreateNew = 1;
    a.RepID = kRepVID;
    a.iClientID = 1;
    if (TLEMgmtCmdHandler(&a, 3) != 0) return false;
    // The status starts at -1, a value none of the tests below looks for, so nothing is decided
    // before a command 120 has filled it in.
    S_CHECK_REPOSITORY c{kRepVID, -1};
    while (TLEMgmtCmdHandler(&c, 120) == 0 && c.status != 5) std::this_thread::yield();
    S_CONTINUE_REPOSITORY_INIT ci{kRepVID};
    if (TLEMgmtCmdHandler(&ci, 121) != 0) return false;
    // Done only when status 0 comes with a zero return code. Statuses 3, 6 and 7 end in failure
    // whatever the code, status 1 only with a non-zero code; every other combination is polled
    // again.
    for (;;) {
        int rc = TLEMgmtCmdHandler(&c, 120);
        if (c.status == 0 && rc == 0) return true;
        if (c.status == 3 || c.status == 6 || c.status == 7 || (c.status == 1 && rc != 0)) return false;
        std::this_thread::yield();
    }
}

// The whole system under test, built once in the constructor. Any step that fails returns early
// and leaves ok false, so each benchmark must look at ok before it uses host, lib or rep_handle.
struct Server {
    kbv_initiator *host = nullptr;
    VIRTUAL_LIBRARY *lib = nullptr;
    int rep_handle = -1;
    bool ok = false;

    // The order matters: root directory and SAN description, then the module start-ups, the
    // repository's disk, the repository, the library with its drives and tapes, and last the
    // initiator. Each stage uses what the one before it made.
    Server() {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tlelibbench.XXXXXX";
        std::string root = mkdtemp(tmpl.data());
        // san_desc_path() below is given no root, so the variable has to be set before it and
        // before any start-up call that looks up a path.
        setenv("BVROOT", root.c_str(), 1);
        bv_mkdirs(root + "/etc");
        bv_mkdirs(root + "/dev");
        // The stream is a temporary, closed and flushed at the end of the statement, so the load
        // that follows reads a complete file.
        std::ofstream(root + "/etc/san.xml")
            << "<san><kernel honour_write_through=\"true\"/><disk name=\"r0\" backing=\"/var/san/r0.img\" "
               "capacity=\"1G\" guid=\"5a0b1c2d3e4f50617283940a1b2c3d4e\"><path adapter=\"0\" channel=\"0\" "
               "id=\"0\" lun=\"0\"/></disk></san>";
        san_desc d;
        std::string err;
        if (san_desc_load(san_desc_path(), &d, &err, true) != 0) return;
        // Temporaries again: they only create two empty files, which have to be there before the
        // start-up calls below.
        std::ofstream(root + "/dev/kbvioctl");
        std::ofstream(root + "/dev/kbvupcall");
        kbv_test_reset();
        qln_memmgr_init();
        // The calls run from left to right and stop at the first non-zero result, so the order
        // within each condition is the start-up order.
        if (brevan_rdev_startup() || brevan_init_table() || qln_startup_evtmgr()) return;
        get_callback_pid();
        if (brevan_ctl_open() || init_vtl_upcallcall() || brevan_vdevexec_startup()) return;
        if (register_all_ioctl_callback() || startTLEModule()) return;
        TLEInstallDriveEmulation();

        ioctl_rdev seg{};
        memcpy(seg.pdev_guid, kDisk, 16);
        // endblk is inclusive: blocks 0 to 2048000 make the 2048001 of kRepBlocks. The start stays
        // 0 from the initialiser.
        seg.endblk = kRepBlocks - 1;
        const uint8_t repguid[16] = {0xb1};
        std::vector<uint8_t> rep =
            add_vdev(kRepVID, 1, kRepBlocks, repguid, "000005021F000000ACMEVTL VDISK           0100", {seg});
        if (brevan_ioctl(2, rep.data(), int(rep.size())) || one_client(kRepVID)) return;
        if (!attach()) return;

        S_ADD_VIRTUAL_LIB l{};
        l.RepID = kRepVID;
        l.VLibVID = kLib;
        strcpy(l.LibInfo.sVendorID, "ACME");
        strcpy(l.LibInfo.sProductID, "CHANGER");
        l.LibInfo.iNoSlots = kSlots;
        l.LibInfo.iNoIESlots = kIE;
        l.LibInfo.iFirstSlotEleAddr = kFirstSlot;
        l.LibInfo.iFirstDriveEleAddr = kFirstDrive;
        l.LibInfo.iFirstIEEleAddr = kFirstIE;
        if (TLEMgmtCmdHandler(&l, 17) != 0) return;
        // Drive VIDs run from 101 to 116, right after the library's own 100.
        for (int i = 1; i <= kDrives; ++i) {
            S_ADD_VIRTUAL_DRIVE dr{};
            dr.VLibVID = kLib;
            dr.VDriveVID = kLib + uint32_t(i);
            strcpy(dr.DriveInfo.sVendorID, "ACME");
            dr.DriveInfo.ucMediaType = 2;
            if (TLEMgmtCmdHandler(&dr, 19) != 0) return;
        }
        lib = V_LocateLib(kLib);
        if (!lib) return;
        // Tapes are put straight into the library's structures instead of being created by
        // commands. For k = 0 that gives VID 100000, barcode B0100000 and home element 1000; for k
        // = 989 it gives element 1989.
        for (int k = 0; k < kFull; ++k) {
            VIRTUAL_TAPE *t = nullptr;
            AllocVirtualTapeStruct(&t);
            memcpy(t->ucSig, kTLETapeSig, TLE_TAPE_SIG_LEN);
            t->VID = 100000 + uint32_t(k);
            snprintf(t->sBarCode, sizeof t->sBarCode, "B%07u", t->VID);
            t->ucMediaType = 2;
            t->ulTapeHdrSize512B = 128;
            t->ParentLibVID = kLib;
            ListAddToTail(reinterpret_cast<LIST **>(&lib->pTapes), &t->List);
            lib->iNoTapes++;
            // Status 1 marks the slot as holding a tape; BM_MoveSlotToSlot tests for the same
            // value. Status, tape pointer and source address are set before the record is written,
            // so that the repository gets the filled slot.
            lib->pSlots[k].iSlotStatus = 1;
            lib->pSlots[k].pVirtualTape = t;
            lib->pSlots[k].iSrcEleAddr = kFirstSlot + k;
            Rep_UpdateSlotInfo(lib, &lib->pSlots[k]);
        }
        const uint8_t libguid[16] = {0xc1};
        std::vector<uint8_t> lv =
            add_vdev(kLib, 9, 0, libguid, "080080021F000000ACMEVTL CHANGER         0100", {});
        // The library becomes a device the host can reach only after its slots are filled. It has
        // no storage of its own: size 0 and no segments.
        if (brevan_ioctl(2, lv.data(), int(lv.size())) || one_client(kLib)) return;
        host = kbv_host_new(KBV_TRANSPORT_FC, nullptr, nullptr);
        if (kbv_host_attach(host, kLib, 1, 3, 0, 0, 1, 0) <= 0) return;
        rep_handle = LocRepositoryFromRepID(kRepVID)->hAttach;
        // Set last, so true means every checked step above succeeded.
        ok = true;
    }
};

// The first call builds the server. Each benchmark calls it before its timed loop, which keeps the
// set-up out of the measurements.
Server &server() {
    static Server *s = new Server;  // lives until the process ends
    return *s;
}

// Runs one command to its end and files its time under name, also when it fails. The clock is read
// before the sample is stored, so growth of the vector is not counted. True needs both a completed
// call and SCSI status 0.
bool exec(const std::vector<uint8_t> &cdb, std::vector<uint8_t> *in, const char *name) {
    kbv_host_result r{};
    double t0 = now_us();
    int rc = kbv_host_exec_sync(server().host, cdb.data(), uint32_t(cdb.size()), nullptr, 0,
                                in ? in->data() : nullptr, in ? uint32_t(in->size()) : 0, &r);
    g_samples[name].push_back(now_us() - t0);
    return rc == 0 && r.scsi_status == 0;
}

// The 0x10 bit asks for volume tags and shares its byte with the element type. Address and count
// are 16 bits wide, the allocation length 24, all high byte first: start 1989 becomes 07 C5 and a
// length of 58064 becomes 00 E2 D0.
std::vector<uint8_t> res_cdb(uint8_t type, uint32_t start, uint32_t num, uint32_t alloc) {
    return {0xB8,
            uint8_t(0x10 | type),
            uint8_t(start >> 8),
            uint8_t(start),
            uint8_t(num >> 8),
            uint8_t(num),
            0,
            uint8_t(alloc >> 16),
            uint8_t(alloc >> 8),
            uint8_t(alloc),
            0,
            0};
}
// The transport element address stays 0. A move from 1000 to 1995 carries 03 E8 and 07 CB.
std::vector<uint8_t> move_cdb(uint32_t src, uint32_t dst) {
    return {0xA5, 0, 0, 0, uint8_t(src >> 8), uint8_t(src), uint8_t(dst >> 8), uint8_t(dst), 0, 0, 0, 0};
}

void BM_TestUnitReady(benchmark::State &state) {
    if (!server().ok) return state.SkipWithError("server set-up failed");
    for (auto _ : state)
        if (!exec({0, 0, 0, 0, 0, 0}, nullptr, "tur")) return state.SkipWithError("TEST UNIT READY failed");
}

void BM_ReadElementStatusAll(benchmark::State &state) {
    if (!server().ok) return state.SkipWithError("server set-up failed");
    // The exact size of the full report: 1010 slots and IE slots of 56 bytes, 16 drives of 88, one
    // transport element of 56, four page headers of 8 and the report header of 8, together 58064
    // bytes. It has to follow any change of the counts or the descriptor sizes.
    const uint32_t bytes = (kSlots + kIE) * 56 + kDrives * 88 + 56 + 32 + 8;
    std::vector<uint8_t> in(bytes);
    for (auto _ : state)
        if (!exec(res_cdb(0, 0, 0xFFFF, bytes), &in, "res_all") || in.size() != bytes)
            return state.SkipWithError("READ ELEMENT STATUS failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

void BM_ReadElementStatusFrom990(benchmark::State &state) {
    if (!server().ok) return state.SkipWithError("server set-up failed");
    std::vector<uint8_t> in(4096);
    for (auto _ : state) {
        in.resize(4096);
        // Starts at address 1989, the last full slot. The 11 slots from there on need about 632
        // bytes with the headers, so the 4096-byte allocation does not cut the report.
        if (!exec(res_cdb(2, kFirstSlot + 989, 0xFFFF, 4096), &in, "res_990"))
            return state.SkipWithError("READ ELEMENT STATUS failed");
    }
}

void BM_MoveSlotToSlot(benchmark::State &state) {
    if (!server().ok) return state.SkipWithError("server set-up failed");
    // Where the tape is between runs: the first slot or the empty one.
    TLELockCmdActive(server().lib);
    // The benchmark library may call this function several times, and an odd number of moves
    // leaves the tape in slot index 995. The direction is therefore read from the slot, under the
    // command lock, instead of assumed.
    bool out = server().lib->pSlots[0].iSlotStatus == 1;
    TLEUnlockCmdActive(server().lib);
    for (auto _ : state) {
        // Each iteration is one move, alternately out and back, so a sample is a single MOVE
        // MEDIUM and the source is always the slot filled by the move before.
        if (!exec(out ? move_cdb(kFirstSlot, kFirstSlot + 995) : move_cdb(kFirstSlot + 995, kFirstSlot),
                  nullptr, "move"))
            return state.SkipWithError("MOVE MEDIUM failed");
        out = !out;
    }
}

void BM_WriteBlock512(benchmark::State &state) {
    Server &s = server();
    if (!s.ok) return state.SkipWithError("server set-up failed");
    // The block of the first slot record, written back as it is.
    REP_CONTROL_BLOCK *rep = LocRepositoryFromRepID(kRepVID);
    uint64_t at = 0;
    for (uint32_t i = 0; i < rep->ulTotalDevices; ++i)
        if (rep->DevLoc[i].VID == kLib) at = (uint64_t(rep->DevLoc[i].ulFirstBlock) + 2) * 512;
    std::vector<uint8_t> blk(512);
    uint32_t n = 0;
    if (at == 0 || V_ReadBlock(s.rep_handle, at, 0, blk.data(), 512, &n) != 0)
        return state.SkipWithError("no slot record to rewrite");
    for (auto _ : state) {
        double t0 = now_us();
        uint32_t st = V_WriteBlock(s.rep_handle, at, 0, blk.data(), 512, &n);
        g_samples["write512"].push_back(now_us() - t0);
        if (st != 0) return state.SkipWithError("V_WriteBlock failed");
    }
}

// Where a move's time goes: one slot record written (encoded, key material wrapped, one 512-byte write).
void BM_SlotRecordWrite(benchmark::State &state) {
    Server &s = server();
    if (!s.ok) return state.SkipWithError("server set-up failed");
    for (auto _ : state) {
        // The lock is taken before the clock starts and released after it stops, so waiting for it
        // is not measured. It is also released before the error return.
        TLELockCmdActive(s.lib);
        double t0 = now_us();
        // Slot index 1 rather than 0: the moves can leave slot 0 empty, while this one keeps its
        // tape and so the record has the same content each time.
        uint32_t st = Rep_UpdateSlotInfo(s.lib, &s.lib->pSlots[1]);
        g_samples["slot_record"].push_back(now_us() - t0);
        TLEUnlockCmdActive(s.lib);
        if (st != 0) return state.SkipWithError("Rep_UpdateSlotInfo failed");
    }
}

// And the location notice that follows the destination's record.
void BM_LocationNotice(benchmark::State &state) {
    if (!server().ok) return state.SkipWithError("server set-up failed");
    for (auto _ : state) {
        double t0 = now_us();
        // The VID and barcode are those the set-up gave to the tape in slot index 1.
        TapeLocUpCall(100001, "B0100001", 1, kLib, 1, TLE_NO_VID);
        g_samples["notice"].push_back(now_us() - t0);
    }
}

// Real time is used because much of the work happens on other threads while this one waits; its
// own CPU time would miss that.
BENCHMARK(BM_TestUnitReady)->UseRealTime();
BENCHMARK(BM_ReadElementStatusAll)->UseRealTime();
BENCHMARK(BM_ReadElementStatusFrom990)->UseRealTime();
BENCHMARK(BM_MoveSlotToSlot)->UseRealTime();
BENCHMARK(BM_WriteBlock512)->UseRealTime();
BENCHMARK(BM_SlotRecordWrite)->UseRealTime();
BENCHMARK(BM_LocationNotice)->UseRealTime();

// Takes a copy because it sorts. For an even count it returns the upper of the two middle values,
// 3 for 1, 2, 3, 4; without samples it returns 0, which main uses to recognise a benchmark that
// did not run.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    double tur = median(g_samples["tur"]), all = median(g_samples["res_all"]),
           r990 = median(g_samples["res_990"]), mv = median(g_samples["move"]),
           w = median(g_samples["write512"]), rec = median(g_samples["slot_record"]),
           notice = median(g_samples["notice"]);
    printf(
        "\nmedians (us): TEST UNIT READY %.1f, READ ELEMENT STATUS all %.1f, from the 990th slot %.1f, "
        "MOVE MEDIUM slot to slot %.1f, 512-byte write %.1f, one slot record written %.1f, location notice "
        "%.1f\n",
        tur, all, r990, mv, w, rec, notice);
    // Both are divisors below; either is 0 when a filter left its benchmark out.
    if (tur > 0 && w > 0)
        printf(
            "ratios: full READ ELEMENT STATUS / TEST UNIT READY %.2f (goal <= 4), MOVE MEDIUM / write %.2f "
            "(goal <= 2)\n",
            all / tur, mv / w);
    // The server's threads still run: end without the static destructors (a condition variable
    // destroyed under a waiting thread master would block the exit).
    fflush(stdout);
    // _exit does not flush stdio buffers either, so the flush before it is needed for the figures
    // to appear when the output goes to a pipe or file.
    _exit(0);
}
