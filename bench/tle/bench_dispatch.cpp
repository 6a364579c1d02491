// Command rate of an emulated drive against a virtual disk, both reached by an in-process Fibre
// Channel initiator of the kernel stand-in's host side, at queue depth 1 and 8:
//  - DISPLAY MESSAGE (C0h, 24 bytes) to a type-0 emulated drive: upcall, SCSI execution, the
//    emulation's dispatcher, the drive's ring and thread, the completion back through the event thread;
//  - INQUIRY (24 bytes) to a virtual disk, answered by the disk emulation on the event thread.
// Goal: the drive's rate at least 0.7 times the disk's at both depths.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "brevan_ioctl.h"
#include "brevan_mgt_records.h"
#include "bv_sysroot.h"
#include "bvntrace.h"
#include "evtmgr.h"
#include "ioctl_registry.h"
#include "kbv_host.h"
#include "kbv_test.h"
#include "memmgr.h"
#include "mgt_ioctl.h"
#include "mgt_vdev.h"
#include "san.h"
#include "tle_cmdq.h"
#include "tle_drive.h"
#include "tle_init.h"
#include "vdev.h"
#include "vdev_exec.h"
#include "vtl_upcall.h"

namespace {

// The ids tie several records together: the device, its client record and the host attach use the
// same number, and for the drive so does the VID of its VIRTUAL_TAPE_DRIVE.
constexpr uint32_t kDisk = 1, kDrive = 2;
// Must equal the guid attribute in the san.xml below, which is split there over two string
// literals.
const uint8_t kDiskGuid[16] = {0xB0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// Each string has 44 characters: 16 hex digits, then fields of 8, 16 and 4 characters padded with
// spaces. A shorter name needs more padding to keep the later fields in place.
const char kDiskInq[] = "000005021F000000ACMEVTL VDISK           0100";
const char kTapeInq[] = "010080021F000000ACMEVTL TAPEDRIVE       0100";

// Builds the request for code 2: the fixed record with the segment records directly behind it. The
// drive passes no segments, so its rdevCount is 0 and the buffer is the record alone.
std::vector<uint8_t> add_vdev(uint32_t id, int type, uint64_t size, const std::vector<ioctl_rdev> &segs) {
    ioctl_add_vdev r{};
    memcpy(r.szInqStr, type == 9 ? kTapeInq : kDiskInq, sizeof r.szInqStr);
    r.guid[0] = uint8_t(id);
    r.vdev_id = int32_t(id);
    r.iType = type;
    r.size = size;
    r.blkSize = 512;
    r.rdevCount = int32_t(segs.size());
    std::vector<uint8_t> b(sizeof r);
    memcpy(b.data(), &r, sizeof r);
    for (const ioctl_rdev &s : segs) {
        // The old size is the offset of the new record. It is taken before the resize, and the
        // data pointer after it, since resizing may move the buffer.
        size_t at = b.size();
        b.resize(at + sizeof s);
        memcpy(b.data() + at, &s, sizeof s);
    }
    return b;
}

std::vector<uint8_t> one_client(uint32_t vdev) {
    ioctl_client_info h{int32_t(vdev), 1};
    ioctl_client c{1, 3};
    std::vector<uint8_t> b(sizeof h + sizeof c);
    memcpy(b.data(), &h, sizeof h);
    memcpy(b.data() + sizeof h, &c, sizeof c);
    return b;
}

// The server's device layer with the emulation on a private system root, built once for the process.
struct Server {
    kbv_initiator *disk_host = nullptr, *drive_host = nullptr;
    // Stays false on each early return of the constructor, which has no other way to report a
    // failure; rate() checks it before touching the hosts.
    bool ok = false;

    Server() {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tlebench.XXXXXX";
        std::string root = mkdtemp(tmpl.data());
        setenv("BVROOT", root.c_str(), 1);
        bv_mkdirs(root + "/etc");
        bv_mkdirs(root + "/dev");
        std::ofstream(root + "/etc/san.xml")
            << "<san><disk name=\"b0\" backing=\"/var/san/b0.img\" capacity=\"4M\" "
               "guid=\"b0010203040506070809"
               "0a0b0c0d0e0f\"><path adapter=\"0\" channel=\"0\" id=\"0\" lun=\"0\"/>"
               "</disk></san>";
        san_desc d;
        std::string err;
        if (san_desc_load(san_desc_path(), &d, &err, true) != 0) return;
        std::ofstream(root + "/dev/kbvioctl");
        std::ofstream(root + "/dev/kbvupcall");
        kbv_test_reset();
        qln_memmgr_init();
        // The || chain keeps the start order and stops at the first step that returns nonzero.
        if (brevan_rdev_startup() || brevan_init_table() || qln_startup_evtmgr()) return;
        get_callback_pid();
        if (brevan_ctl_open() || init_vtl_upcallcall() || brevan_vdevexec_startup()) return;
        vdisk_set_inquiry_source(brevan_stored_inqdata);
        if (register_all_ioctl_callback() || startTLEModule()) return;

        ioctl_rdev seg{};
        memcpy(seg.pdev_guid, kDiskGuid, 16);
        seg.startblk = 0;
        // endblk is inclusive: blocks 0 to 2047 are the 2048 blocks given as the device size, 1
        // MiB of the 4 MiB unit.
        seg.endblk = 2047;
        std::vector<uint8_t> disk = add_vdev(kDisk, 1, 2048, {seg}), drive = add_vdev(kDrive, 9, 0, {});
        std::vector<uint8_t> c1 = one_client(kDisk), c2 = one_client(kDrive);
        // Both devices are added before the client records, which refer to them by id.
        if (brevan_ioctl(2, disk.data(), int(disk.size())) ||
            brevan_ioctl(2, drive.data(), int(drive.size())) || brevan_ioctl(4, c1.data(), int(c1.size())) ||
            brevan_ioctl(4, c2.data(), int(c2.size())))
            return;

        // The drive's emulation side is put together by hand under the id of the type-9 device.
        // The command queue comes last, when the id, status and command handler are in place.
        auto *v = static_cast<VIRTUAL_TAPE_DRIVE *>(tle_kmalloc(sizeof(VIRTUAL_TAPE_DRIVE), 0));
        auto *t = static_cast<DRIVE_SCSI_CMD_HANDLER *>(tle_kmalloc(sizeof(DRIVE_SCSI_CMD_HANDLER), 0));
        v->VID = kDrive;
        v->iDriveStatus = 1;
        TLERegisterGenericDrive(t);
        v->pSCSICmdHandler = t;
        TLEInstallDriveEmulation();
        if (CreateCmdQForOneVDrive(v) != 0 || v->pCmdQ == nullptr) return;

        disk_host = kbv_host_new(KBV_TRANSPORT_FC, nullptr, nullptr);
        drive_host = kbv_host_new(KBV_TRANSPORT_FC, nullptr, nullptr);
        // A successful attach returns a positive value, so 0 counts as a failure too.
        if (kbv_host_attach(disk_host, kDisk, 1, 3, 0, 0, 1, 0) <= 0) return;
        if (kbv_host_attach(drive_host, kDrive, 1, 3, 0, 0, 2, 0) <= 0) return;
        // The attach-time attention of the disk, the power-on attention of the drive.
        const uint8_t tur[6] = {};
        // Six zero bytes are TEST UNIT READY. Its result is ignored because the pending attention
        // is expected in it; left pending, that attention would reach the first timed command and
        // count as bad.
        kbv_host_result r{};
        kbv_host_exec_sync(disk_host, tur, 6, nullptr, 0, nullptr, 0, &r);
        kbv_host_exec_sync(drive_host, tur, 6, nullptr, 0, nullptr, 0, &r);
        ok = true;
    }
};

Server &server() {
    static Server *s = new Server;  // lives until the process ends
    return *s;
}

// Commands kept `depth` in flight; each iteration is one command issued, the rate is completions.
void rate(benchmark::State &state, bool drive) {
    Server &s = server();
    if (!s.ok) {
        state.SkipWithError("server set-up failed");
        return;
    }
    const int depth = int(state.range(0));
    kbv_initiator *ini = drive ? s.drive_host : s.disk_host;
    // Byte 4 of both commands asks for 24 bytes, the size of Slot::data and the length the
    // completion checks. The three must change together.
    const uint8_t display[6] = {0xC0, 0, 0, 0, 24, 0}, inquiry[6] = {0x12, 0, 0, 0, 24, 0};
    const uint8_t *cdb = drive ? display : inquiry;
    // Shared by the issuing loop and the completions; mu guards both the free list and the error
    // count.
    struct Flight {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<int> free_slots;
        int bad = 0;
    } f;
    struct Slot {
        Flight *f;
        int index;
        uint8_t data[24];
    };
    // Sized once and never grown, because commands in flight hold pointers to its elements.
    std::vector<Slot> slots(static_cast<size_t>(depth));
    for (int i = 0; i < depth; ++i) {
        slots[size_t(i)] = Slot{&f, i, {}};
        f.free_slots.push_back(i);
    }
    // It captures nothing, so it can be passed as a plain function pointer, and finds its state
    // through the slot. It notifies with mu held, so the final wait cannot return and destroy f
    // before notify_all is done.
    auto done = [](void *u, const kbv_host_result *r) {
        auto *sl = static_cast<Slot *>(u);
        std::lock_guard<std::mutex> g(sl->f->mu);
        if (r->scsi_status != 0 || r->data_in_len != 24) sl->f->bad++;
        sl->f->free_slots.push_back(sl->index);
        sl->f->cv.notify_all();
    };
    for (auto _ : state) {
        int i;
        {
            // The lock covers only taking a slot. It is released before the command is issued, so
            // that a completion can take mu.
            std::unique_lock<std::mutex> lk(f.mu);
            f.cv.wait(lk, [&] { return !f.free_slots.empty(); });
            i = f.free_slots.back();
            f.free_slots.pop_back();
        }
        kbv_host_exec(ini, cdb, 6, nullptr, 0, slots[size_t(i)].data, 24, done, &slots[size_t(i)]);
    }
    {
        // Waits until all slots are back, since the completions still write to slots and f on this
        // stack. The wait lies outside the timed loop, so at depth 8 up to 8 last completions are
        // not timed.
        std::unique_lock<std::mutex> lk(f.mu);
        f.cv.wait(lk, [&] { return int(f.free_slots.size()) == depth; });
    }
    if (f.bad) state.SkipWithError("a command failed");
    // One command is issued per iteration, so the iteration count is the number of commands.
    state.SetItemsProcessed(state.iterations());
}

void BM_DriveDisplayMessage(benchmark::State &s) {
    rate(s, true);
}
void BM_DiskInquiry(benchmark::State &s) {
    rate(s, false);
}
BENCHMARK(BM_DriveDisplayMessage)->ArgName("depth")->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_DiskInquiry)->ArgName("depth")->Arg(1)->Arg(8)->UseRealTime();

}  // namespace
