// A drive in pass-through mode: a host of the kernel stand-in's host side reaches emulated drive 71,
// which holds a direct-access tape whose physical drive is a second emulated drive, 72, reached
// through an I/O-core attachment. Drive 72's handlers are scripted: they record what arrives and
// answer as a physical drive would. Every command the emulation sends goes through a seam that keeps
// its attachment, CDB and key block.
#include "tle_tape_fixture.h"

#include "bvtest_scsi.h"
#include "kbv_host.h"
#include "tle_complete.h"
#include "tle_drive_client.h"
#include "tle_drive_load.h"
#include "tle_init.h"
#include "tle_devlist.h"
#include "tle_setup.h"
#include "tle_phys_scsi.h"
#include "tle_runtime.h"
#include "vdev.h"
#include "vdev_exec_tle.h"

namespace {

using namespace tletape;

constexpr uint32_t kVirt = 71, kPhys = 72, kTape = 90;
constexpr int kHostClient = 7;
// Sixteen bytes whose readable start matters: the first test searches the trace for the text
// SECRETKEY and for its first four bytes in hex, 53 45 43 52. Changing the key means changing
// those search strings too, or the leak check would pass without testing anything.
const uint8_t kKey[16] = {'S', 'E', 'C', 'R', 'E', 'T', 'K', 'E', 'Y', '-', '0', '1', '2', '3', '4', '5'};
const char kDriveInq[] = "010080021F000000ACMEVTL TAPEDRIVE       0100";

// One command as the submit seam saw it.
struct Sent {
    int handle;
    std::vector<uint8_t> cdb;
    std::vector<uint8_t> key;
};

// Holds all commands sent through the hook, whichever attachment they used. The hook is a plain
// function pointer with no context argument, so its state has to live in a singleton; it outlasts
// a test and SetUp empties it.
struct Seam {
    std::mutex mu;
    std::vector<Sent> sent;
    static Seam &get() {
        static Seam s;
        return s;
    }
    // Records the command first and then forwards it unchanged, so a command is listed even if the
    // submit fails. The inner scope releases the lock before the real call, so a command submitted
    // while that call runs can be recorded too. A null key is stored as an empty vector.
    static int exec(int h, uint32_t len, const uint8_t *cdb, const brevan_bufferdesc *d, vdev_user_post_fn post,
                    void *param, const uint8_t *key, uint32_t keylen) {
        {
            std::lock_guard<std::mutex> g(get().mu);
            get().sent.push_back({h, {cdb, cdb + len}, key ? std::vector<uint8_t>(key, key + keylen) : std::vector<uint8_t>{}});
        }
        return brevan_vdev_scsiexec_key(h, len, cdb, d, post, param, key, keylen);
    }
    // Returns a copy in submission order, so the caller can index it without holding the lock.
    std::vector<Sent> to(int h) {
        std::lock_guard<std::mutex> g(mu);
        std::vector<Sent> out;
        for (const Sent &s : sent)
            if (s.handle == h) out.push_back(s);
        return out;
    }
};

// The scripted physical drive: what reached it, and the tape it holds (blocks of kBlock bytes).
struct Phys {
    // 16384 is 0x4000: the same value appears as the block length in the mode sense answers and in
    // the residue the read test expects, so the three must change together.
    static constexpr uint32_t kBlock = 16384;
    std::mutex mu;
    std::vector<std::vector<uint8_t>> cdbs;
    // Grows in step with cdbs, one entry per command, so back() of both describes the same
    // command.
    std::vector<int32_t> data_out;  // the request's direction flag as drive 72 got it
    std::vector<uint8_t> written;
    bool loaded = false;
    static Phys &get() {
        static Phys p;
        return p;
    }
    // Needed before each use because the singleton survives from test to test. It also clears
    // refuse_load, so a test that wants a refusal must set it after the reset.
    void reset() {
        std::lock_guard<std::mutex> g(mu);
        cdbs.clear();
        data_out.clear();
        written.clear();
        loaded = false;
        refuse_load = false;
    }
    // Takes the mutex itself, and std::mutex is not recursive, so handlers call it before they
    // lock anything. Being called first, it also records commands that are then refused.
    static void note(PTLE_REQUEST req) {
        std::lock_guard<std::mutex> g(get().mu);
        get().cdbs.emplace_back(req->CDB, req->CDB + req->CDBLen);
        get().data_out.push_back(req->isDataOut);
    }
    void set_medium(bool on) {
        std::lock_guard<std::mutex> g(mu);
        loaded = on;
    }
    // Locks on its own, so it must not be called by code that already holds mu.
    bool has_medium() {
        std::lock_guard<std::mutex> g(mu);
        return loaded;
    }
    std::vector<std::vector<uint8_t>> seen() {
        std::lock_guard<std::mutex> g(mu);
        return cdbs;
    }

    // Without medium the answer is sense 2/3Ah/00h, not ready with medium not present. That answer
    // is what makes the pass-through load go on to send LOAD.
    static uint32_t tur(void *, PTLE_REQUEST req) {
        note(req);
        if (!get().has_medium())
            TLECompleteCheckCondition(req, 2, 0x3A, 0);
        else
            CallZAVivuCallBack(req, 0, 0, 0);
        return 0;
    }
    bool refuse_load = false;  // LOAD answers 3/53h/00h (medium load failed)
    // Bit 0 of CDB byte 4 decides between load and unload: 1b0000000100 sets loaded, 1b0000000000
    // clears it. A refused LOAD leaves the medium state as it was.
    static uint32_t load_unload(void *, PTLE_REQUEST req) {
        note(req);
        std::unique_lock<std::mutex> g(get().mu);
        if (get().refuse_load) {
            g.unlock();
            TLECompleteCheckCondition(req, 3, 0x53, 0);
            return 0;
        }
        get().loaded = req->CDB[4] & 1;
        CallZAVivuCallBack(req, 0, 0, 0);
        return 0;
    }
    // Keeps a copy of the payload because the request's buffer belongs to the request. Each write
    // replaces the previous one, so a test must compare before it sends the next.
    static uint32_t write(void *, PTLE_REQUEST req) {
        note(req);
        BUFF_HANDLE h = TLEBuffHandleOf(req);
        uint8_t *p = nullptr;
        uint32_t n = 0;
        GetData(&h, &p, &n);
        {
            std::lock_guard<std::mutex> g(get().mu);
            get().written.assign(p, p + n);
        }
        CallZAVivuCallBack(req, 0, n, 0);
        return 0;
    }
    // Variable-length READ of one block: a shorter or longer request gets ILI with the residue.
    static uint32_t read(void *, PTLE_REQUEST req) {
        note(req);
        if (!get().has_medium()) {
            TLECompleteCheckCondition(req, 2, 0x3A, 0);
            return 0;
        }
        // The transfer length is a 24-bit big-endian number in bytes 2 to 4: 00 80 00 gives 32768
        // bytes.
        uint32_t want = uint32_t(req->CDB[2]) << 16 | uint32_t(req->CDB[3]) << 8 | req->CDB[4];
        std::vector<uint8_t> block(kBlock);
        for (uint32_t i = 0; i < kBlock; ++i) block[i] = uint8_t(i * 7 + 1);
        BUFF_HANDLE h = TLEBuffHandleOf(req);
        // Never moves more than one block: a request for 32768 bytes transfers 16384, and one for
        // 512 transfers the first 512.
        uint32_t moved = SendData(&h, block.data(), std::min(want, kBlock));
        if (want == kBlock) {
            CallZAVivuCallBack(req, 0, moved, 0);
            return 0;
        }
        // The information field holds requested minus actual length, signed and big-endian, in
        // sense bytes 3 to 6. Asking for 32768 gives 0x00004000; asking for 512 gives 512 - 16384
        // = -15872, or 0xFFFFC200. The handler does not look at the SILI bit, so a host that set
        // it sees good status only if the layer above turns this answer into one.
        uint32_t n = TLEBuildSense(req->pSenseData, req->uiSenseDataLen, 0, 0, 0);
        int32_t residue = int32_t(want) - int32_t(kBlock);
        req->pSenseData[2] |= 0x20;
        for (int b = 0; b < 4; ++b) req->pSenseData[3 + b] = uint8_t(uint32_t(residue) >> (24 - 8 * b));
        CallZAVivuCallBack(req, 2, moved, n);
        return 0;
    }
    // Two layouts of the same data: a 4-byte header for MODE SENSE(6) and an 8-byte one for MODE
    // SENSE(10), each followed by an 8-byte block descriptor with block length 0x004000. The
    // device-specific byte, 0x10, sits at offset 2 in the first and offset 3 in the second, where
    // the test looks for it.
    static uint32_t mode_sense(void *, PTLE_REQUEST req) {
        note(req);
        std::vector<uint8_t> d = req->CDB[0] == 0x1A ? std::vector<uint8_t>{11, 0, 0x10, 8, 0, 0, 0, 0, 0, 0, 0x40, 0}
                                                     : std::vector<uint8_t>{0, 14, 0, 0x10, 0, 0, 0, 8,
                                                                            0, 0, 0, 0, 0, 0, 0x40, 0};
        BUFF_HANDLE h = TLEBuffHandleOf(req);
        CallZAVivuCallBack(req, 0, SendData(&h, d.data(), uint32_t(d.size())), 0);
        return 0;
    }
    // Reports the full request length as transferred, without moving or checking any data.
    static uint32_t good(void *, PTLE_REQUEST req) {
        note(req);
        CallZAVivuCallBack(req, 0, req->uiDataLen, 0);
        return 0;
    }
};

std::atomic<int> g_virtual_mode_selects{0};

// Answers with 8 bytes even when 36 are asked for. The host seeing exactly 8 shows that the
// virtual drive answered, since drive 72 uses a different handler.
uint32_t virtual_inquiry(void *, PTLE_REQUEST req) {
    const uint8_t d[8] = {1, 0x80, 2, 2, 31, 0, 0, 0};
    BUFF_HANDLE h = TLEBuffHandleOf(req);
    CallZAVivuCallBack(req, 0, SendData(&h, d, sizeof d), 0);
    return 0;
}

uint32_t virtual_mode_select(void *, PTLE_REQUEST req) {
    ++g_virtual_mode_selects;
    CallZAVivuCallBack(req, 0, 0, 0);
    return 0;
}

// Both emulated drives live in one process. Tests drive the virtual one through the host and
// inspect the physical one through Phys and Seam, while plib and pdcb are hand-filled records that
// tie the tape to drive 72.
class tle_drive_passthrough : public TapeDisk {
  protected:
    std::unique_ptr<TestDrive> vdrive, pdrive;
    kbv_initiator *host = nullptr;
    _LCB plib{};
    _DCB pdcb{};
    int phys_h = -1;
    VIRTUAL_TAPE *tape = nullptr;

    // The order matters: the recording hook and the dispatcher are in place before any drive
    // exists, the device records are added before the drives that use them, and drive 72 is
    // running before it is attached. The host comes last, once the virtual drive can answer.
    void SetUp() override {
        TapeDisk::SetUp();
        InitThreadMaster();
        gbEnableDebug = 1;
        Phys::get().reset();
        g_virtual_mode_selects = 0;
        {
            std::lock_guard<std::mutex> g(Seam::get().mu);
            Seam::get().sent.clear();
        }
        TLESetScsiExec(Seam::exec);
        ASSERT_EQ(0, RegisterTLEDispatcher(TLECommandDispatcher));
        add_drive_device(kVirt, kHostClient, 0x71);
        add_drive_device(kPhys, kClient, 0x72);

        vdrive = std::make_unique<TestDrive>(kVirt, 0);
        vdrive->table()->Inquiry = virtual_inquiry;
        vdrive->table()->ModeSelect = virtual_mode_select;
        pdrive = std::make_unique<TestDrive>(kPhys, 0);
        DRIVE_SCSI_CMD_HANDLER *p = pdrive->table();
        p->TestUnitReady = Phys::tur;
        p->LoadUnload = Phys::load_unload;
        p->Write = Phys::write;
        p->Read = Phys::read;
        p->ModeSense = Phys::mode_sense;
        p->ModeSelect = Phys::good;
        p->Inquiry = Phys::good;
        pdrive->drive()->iDriveStatus = 2;
        pdrive->drive()->bPowerOnReset = 0;
        ASSERT_TRUE(vdrive->started() && pdrive->started());

        // This handle identifies all traffic from the emulation to drive 72; Seam::to(phys_h)
        // filters on it.
        phys_h = brevan_vdev_attach(kPhys, kClient, 3, nullptr, -1, -1, -1, -1);
        ASSERT_GT(phys_h, 0);
        plib.VID = 500;
        pdcb.VID = kPhys;
        pdcb.hAttach = phys_h;
        // The library link is required for forwarding: a physical drive record without one is
        // answered 2/04/03, as a later test shows.
        pdcb.hLib = &plib;
        // LUN 2 becomes 0x40 in the top three bits of CDB byte 1. A host command carrying LUN 1
        // (0x20) therefore reaches drive 72 with 0x40, while commands with zero LUN bits arrive
        // with them still zero.
        pdcb.uiLUN = 2;

        AllocVirtualTapeStruct(&tape);
        tape->VID = kTape;
        strcpy(tape->sBarCode, "DA0090");
        tape->bDirectAccess = 1;
        tape->hPhysDrive = &pdcb;
        memcpy(tape->ucKeyBuf, kKey, sizeof kKey);
        ListAddToTail(reinterpret_cast<LIST **>(&lib->pTapes), &tape->List);  // freed by the fixture

        host = kbv_host_new(KBV_TRANSPORT_FC, nullptr, nullptr);
        ASSERT_NE(host, nullptr);
        ASSERT_GT(kbv_host_attach(host, kVirt, kHostClient, 3, 0, 0, 1, 0), 0);
    }
    // Takes things down from the outside in: the host first, so no new command arrives, then the
    // drives, then the attachment to drive 72. The checks on host, vdrive and phys_h matter
    // because a failed assertion can leave SetUp half done.
    void TearDown() override {
        if (host) {
            kbv_host_detach(host, true);
            kbv_host_free(host);
        }
        if (vdrive) {
            // The tape belongs to the fixture's list and is freed there, so the drive must let go
            // of it before it is destroyed.
            vdrive->drive()->pVirtualTape = nullptr;
            vdrive->drive()->iDriveStatus = 1;
        }
        vdrive.reset();
        pdrive.reset();
        if (phys_h > 0) brevan_vdev_detach(phys_h);
        // A global that some tests turn on; left set, it would change how the next test's drives
        // behave.
        gbEnableTapeCaching = 0;
        UnRegisterTLEDispatcher();
        TapeDisk::TearDown();
    }
    // Registers the device before its client list, since the second record refers to the device by
    // number. The tag at both ends of the GUID keeps the two drives distinct.
    void add_drive_device(uint32_t vid, int client, uint8_t tag) {
        uint8_t guid[16] = {tag, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, tag};
        std::vector<uint8_t> r = mgt_add_vdev_rec(int32_t(vid), 9, 0, guid, kDriveInq, {});
        ASSERT_EQ(0, ioctl_callback(2, r.data(), int(r.size())));
        std::vector<uint8_t> c = mgt_clients_rec(int32_t(vid), {{client, 3}});
        ASSERT_EQ(0, ioctl_callback(4, c.data(), int(c.size())));
    }
    // The EXPECT covers only whether the command could be carried out; the SCSI outcome is in the
    // returned result. It cannot be an ASSERT, because gtest allows those only in functions
    // returning void.
    kbv_host_result exec(const std::vector<uint8_t> &cdb, const std::vector<uint8_t> &out, void *in, uint32_t in_len) {
        kbv_host_result r{};
        EXPECT_EQ(0, kbv_host_exec_sync(host, cdb.data(), uint32_t(cdb.size()), out.empty() ? nullptr : out.data(),
                                        uint32_t(out.size()), in, in_len, &r));
        return r;
    }
    // Folds status and sense into one string so that tables can hold either form: "status 0" for a
    // good command, "7/27/00" for a check condition, where the status is 2.
    static std::string answer(const kbv_host_result &r) {
        if (r.scsi_status != 2) return "status " + std::to_string(r.scsi_status);
        return bvtest_sense_kcq(r.sense);
    }
};

// Runs in stages that build on each other: load, a table of host commands, the write-protected
// refusals, a comparison of the recorded keys with the number of commands sent, and the unload.
// Adding a command anywhere shifts the counts checked further down.
TEST_F(tle_drive_passthrough, HostCommandsReachThePhysicalDriveWithTheTapesKey) {
    // The load finds the physical drive without medium and loads it.
    ASSERT_EQ(0u, TDELoadTape_Clnt(vdrive->drive(), tape));
    // In these tests status 5 is pass-through mode, as opposed to 2 for a tape loaded the ordinary
    // way; an unload leaves 3.
    EXPECT_EQ(5, vdrive->drive()->iDriveStatus);
    EXPECT_EQ(-1, tape->handle) << "nothing attached";
    std::vector<std::vector<uint8_t>> seen = Phys::get().seen();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(bvtest_hex(seen[0]), "000000000000");
    EXPECT_EQ(bvtest_hex(seen[1]), "1b0000000100");
    // Two commands, TEST UNIT READY and LOAD, belong to the load itself. The key check at the end
    // uses this as the boundary between commands without and with a key.
    const size_t after_load = seen.size();

    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13);
    // One host command and its expected outcome. The answer and data_in are what the host sees and
    // phys_cdb is what drive 72 sees; the two differ on purpose, for example where the SILI bit
    // 0x02 is gone from the forwarded read.
    struct Step {
        const char *what;
        std::vector<uint8_t> cdb;
        std::vector<uint8_t> out;
        uint32_t in_len;
        std::string answer;
        uint32_t data_in;
        const char *phys_cdb;  // as drive 72 got it; null: not reached
    } steps[] = {
        {"inquiry", {0x12, 0, 0, 0, 36, 0}, {}, 36, "status 0", 8, nullptr},
        {"test unit ready, LUN 1", {0x00, 0x20, 0, 0, 0, 0}, {}, 0, "status 0", 0, "004000000000"},
        {"write", {0x0A, 0, 0, 0x03, 0xE8, 0}, data, 0, "status 0", 0, "0a000003e800"},
        {"mode sense(6)", {0x1A, 0, 0x3F, 0, 12, 0}, {}, 12, "status 0", 12, "1a403f000c00"},
        {"mode sense(10)", {0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 16, 0}, {}, 16, "status 0", 16, "5a403f00000000001000"},
        {"mode select", {0x15, 0x10, 0, 0, 12, 0}, std::vector<uint8_t>(12), 0, "status 0", 0, "151000000c00"},
        {"read with SILI, shorter block", {0x08, 0x02, 0, 0x80, 0, 0}, {}, 32768, "status 0", Phys::kBlock,
         "080000800000"},
        {"read without SILI", {0x08, 0, 0, 0x80, 0, 0}, {}, 32768, "0/00/00", Phys::kBlock, "080000800000"},
        {"unload", {0x1B, 0, 0, 0, 0, 0}, {}, 0, "status 0", 0, nullptr},
    };
    std::vector<uint8_t> in(65536);
    // Running count of commands drive 72 should have received. Each step must add exactly one or
    // none, so an extra retry or probe fails the test as surely as a missing command.
    size_t reached = after_load;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        // Both reads return the same pattern, so without the refill the second could pass on bytes
        // left by the first.
        std::fill(in.begin(), in.end(), 0xEE);
        // The forwarded CDB is altered, so this copy proves the change was made elsewhere and not
        // in the host's own buffer.
        std::vector<uint8_t> host_cdb = s.cdb;
        kbv_host_result r = exec(s.cdb, s.out, s.in_len ? in.data() : nullptr, s.in_len);
        EXPECT_EQ(answer(r), s.answer);
        EXPECT_EQ(r.data_in_len, s.data_in);
        EXPECT_EQ(host_cdb, s.cdb);
        seen = Phys::get().seen();
        if (s.phys_cdb) {
            ASSERT_EQ(reached + 1, seen.size());
            EXPECT_EQ(bvtest_hex(seen.back()), s.phys_cdb);
            ++reached;
        } else {
            EXPECT_EQ(reached, seen.size()) << "answered without the physical drive";
        }
        if (std::string(s.what) == "write") {
            std::lock_guard<std::mutex> g(Phys::get().mu);
            EXPECT_EQ(Phys::get().written, data);
            EXPECT_EQ(Phys::get().data_out.back(), 1);
        }
        if (std::string(s.what) == "mode sense(6)") {
            // Drive 72 sent 0x10; the emulation adds the write-protect bit 0x80 and leaves the
            // rest, giving 0x90.
            EXPECT_EQ(in[2], 0x90) << "write-protected, buffered mode kept";
        }
        if (std::string(s.what) == "mode sense(10)") {
            EXPECT_EQ(in[3], 0x90);
        }
        if (s.cdb[0] == 0x08) {
            for (uint32_t i = 0; i < Phys::kBlock; ++i) ASSERT_EQ(in[i], uint8_t(i * 7 + 1)) << i;
            std::lock_guard<std::mutex> g(Phys::get().mu);
            EXPECT_EQ(Phys::get().data_out.back(), 0);
        }
        if (std::string(s.what) == "read without SILI") {
            // The information field ends at sense byte 6, so at least 7 bytes must have come back.
            // Byte 2 being exactly 0x20 means ILI with sense key 0.
            ASSERT_GE(r.sense_len, 7u);
            EXPECT_EQ(r.sense[2], 0x20);
            std::string text = bvtest_sense_text(r.sense, r.sense_len);
            EXPECT_NE(text.find("ILI"), std::string::npos) << text;
            EXPECT_NE(text.find("Info fld=0x4000"), std::string::npos) << text;
        }
    }
    EXPECT_EQ(1, g_virtual_mode_selects.load()) << "the virtual drive takes the mode select too";
    EXPECT_TRUE(Phys::get().has_medium()) << "the cartridge stays in the physical drive";
    EXPECT_EQ(5, vdrive->drive()->iDriveStatus);

    // A write-protected tape refuses writes before the physical drive sees them.
    tape->bWriteProtected = 1;
    // Write, write file marks and erase. Only the write carries data, which is why the payload
    // depends on the opcode.
    for (std::vector<uint8_t> cdb : {std::vector<uint8_t>{0x0A, 0, 0, 0x03, 0xE8, 0}, {0x10, 0, 0, 0, 1, 0},
                                     {0x19, 1, 0, 0, 0, 0}}) {
        kbv_host_result r = exec(cdb, cdb[0] == 0x0A ? data : std::vector<uint8_t>{}, nullptr, 0);
        EXPECT_EQ(answer(r), "7/27/00") << int(cdb[0]);
        std::string text = bvtest_sense_text(r.sense, r.sense_len);
        EXPECT_NE(text.find("Write protected"), std::string::npos) << text;
    }
    EXPECT_EQ(reached, Phys::get().seen().size());

    // The tape's key travelled with every host command sent on, and with nothing else.
    std::vector<Sent> sent = Seam::get().to(phys_h);
    // Compares two independent records, the hook on the sending side and the handlers on the
    // receiving side, so a command lost or doubled between them shows up.
    ASSERT_EQ(reached, sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(sent[i].key, i < after_load ? std::vector<uint8_t>{} : std::vector<uint8_t>(kKey, kKey + 16)) << i;
    EXPECT_EQ(0, tle_test_traced("SECRETKEY"));
    // Covers the usual ways a hex dump groups bytes, so a key printed in one of these forms is
    // found as well as one printed as text.
    for (const char *hex : {"53454352", "53 45 43 52", "53:45:43:52", "5345 4352"}) EXPECT_EQ(0, tle_test_traced(hex)) << hex;

    // The control unload forgets the tape: nothing of it was attached.
    EXPECT_EQ(0u, TDEUnloadTape_Clnt(vdrive->drive()));
    EXPECT_EQ(3, vdrive->drive()->iDriveStatus);
    EXPECT_EQ(nullptr, vdrive->drive()->pVirtualTape);
}

// The load sends LOAD only to a physical drive that is not ready; a LOAD that fails is recorded and
// the drive still enters pass-through mode.
TEST_F(tle_drive_passthrough, LoadOfTheCartridgeInThePhysicalDrive) {
    struct Case {
        const char *what;
        bool ready, refuse;
        const char *cdbs;
        size_t events;
    } cases[] = {
        {"ready", true, false, "000000000000 ", 0},
        {"load refused", false, true, "000000000000 1b0000000100 ", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The reset comes first because it clears both the medium state and refuse_load, which the
        // next lines set for this case.
        Phys::get().reset();
        Phys::get().set_medium(c.ready);
        {
            std::lock_guard<std::mutex> g(Phys::get().mu);
            Phys::get().refuse_load = c.refuse;
        }
        ASSERT_EQ(0u, TDELoadTape_Clnt(vdrive->drive(), tape));
        EXPECT_EQ(5, vdrive->drive()->iDriveStatus);
        std::string cdbs;
        for (const std::vector<uint8_t> &cdb : Phys::get().seen()) cdbs += bvtest_hex(cdb) + " ";
        EXPECT_EQ(cdbs, c.cdbs);
        std::vector<TleEvent> ev = tle_test_events_of(40018);
        ASSERT_EQ(c.events, ev.size());
        if (c.events) {
            EXPECT_EQ("Physical load tape failed!", ev[0].text);
            EXPECT_EQ((std::vector<std::string>{"72", "53h/00h"}), ev[0].params);
            // Byte 12 of fixed-format sense data is the additional sense code, here the 53h of the
            // refused LOAD.
            EXPECT_EQ(0x53, pdcb.SenseInfo[12]) << "the drive's sense kept";
        }
        ASSERT_EQ(0u, TDEUnloadTape_Clnt(vdrive->drive()));
        // The unload leaves status 3; putting it back to 1 lets the next case start as the first
        // one did.
        vdrive->drive()->iDriveStatus = 1;
    }
}

// Puts the drive into pass-through status by hand instead of loading, so that each link from tape
// to physical drive to library can be missing in turn. All but the last three cases stop before
// drive 72.
TEST_F(tle_drive_passthrough, AnswersWithoutTapePhysicalDriveOrLibrary) {
    _DCB standalone{};
    standalone.VID = kPhys;
    standalone.hAttach = phys_h;
    struct Case {
        const char *what;
        bool tape;
        _DCB *pd;
        int lib_type;
        std::string answer;
        // 104 when the tape, its drive or that drive's library is missing, 1 for library types 4
        // and 5, and 0 for type 0.
        uint32_t lm;  // IsDriveAttachToHARLANK400Lib
    } cases[] = {
        {"no tape", false, nullptr, 0, "2/3a/00", 104},
        {"no physical drive", true, nullptr, 0, "2/04/03", 104},
        {"physical drive without library", true, &standalone, 0, "2/04/03", 104},
        {"library-manager library, type 4", true, &pdcb, 4, "status 0", 1},
        {"library-manager library, type 5", true, &pdcb, 5, "status 0", 1},
        {"SCSI library", true, &pdcb, 0, "status 0", 0},
    };
    // With medium present, a forwarded TEST UNIT READY gets good status, so a not-ready answer
    // here must come from the emulation itself.
    Phys::get().set_medium(true);
    VIRTUAL_TAPE_DRIVE *d = vdrive->drive();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        plib.iLibType = c.lib_type;
        tape->hPhysDrive = c.pd;
        d->pVirtualTape = c.tape ? tape : nullptr;
        d->iDriveStatus = 5;
        EXPECT_EQ(c.lm, IsDriveAttachToHARLANK400Lib(d));
        size_t before = Phys::get().seen().size();
        kbv_host_result r = exec({0x00, 0, 0, 0, 0, 0}, {}, nullptr, 0);
        EXPECT_EQ(answer(r), c.answer);
        if (r.scsi_status == 2) {
            std::string text = bvtest_sense_text(r.sense, r.sense_len);
            EXPECT_NE(text.find("Not Ready"), std::string::npos) << text;
        }
        EXPECT_EQ(Phys::get().seen().size(), before + (c.answer == "status 0" ? 1 : 0));
        // LOAD/UNLOAD for a library-manager library (or none known) is answered without the drive.
        before = Phys::get().seen().size();
        r = exec({0x1B, 0, 0, 0, 1, 0}, {}, nullptr, 0);
        // True for both 1 and 104. For the plain SCSI library, where the value is 0, the result of
        // the LOAD is not checked.
        if (c.lm != 0) {
            EXPECT_EQ(answer(r), "status 0");
            EXPECT_EQ(Phys::get().seen().size(), before);
        }
    }
}

// A read meets an empty physical drive, and what happens to the stub tape then depends on where
// its barcode is found: in a library slot, in another physical drive, or nowhere. The host gets
// 2/3a/00 each time.
TEST_F(tle_drive_passthrough, StubTapeWhoseCartridgeLeftThePhysicalDrive) {
    ASSERT_EQ(0u, TDELoadTape_Clnt(vdrive->drive(), tape));
    // Slot 0 stays zeroed and the cartridge is in slot 1, so the search has to go past the first
    // entry.
    _PHYSSLOT slots[2] = {};
    slots[1].iSlotStatus = 1;
    strcpy(slots[1].sBarCode, "DA0090");
    gbEnableTapeCaching = 1;
    tape->bTapeCaching = 1;
    tape->bStubTape = 1;
    struct Case {
        const char *what;
        bool in_library;
        const char *op;
        uint8_t stub_after;
    } cases[] = {
        {"cartridge back in a library", true, "TC_UnloadStubTape", 1},
        {"cartridge nowhere", false, "TC_DeleteStubTape", 0},
    };
    // The trace is not cleared between cases, so the expected number of matching lines grows: 1
    // after the first case, 2 after the second.
    int gone = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        _LCB *pl = nullptr;
        if (c.in_library) {
            pl = P_AllocLCB();
            ASSERT_NE(nullptr, pl);
            // The number ties the hand-made library and drive records together, so that
            // P_CleanUpPDHOfRep(77) can remove them.
            pl->RepVID = 77;
            pl->pSlots = slots;
            pl->iNoSlots = 2;
            tle_phys_placeholder_set("P_InitLib", 0);  // listed as if the subsystem had set it up
            ASSERT_EQ(0u, P_InitLib(501, kClient, pl));
        }
        Phys::get().set_medium(false);  // the cartridge is gone from drive 72
        std::vector<uint8_t> in(512);
        kbv_host_result r = exec({0x08, 0, 0, 0x02, 0, 0}, {}, in.data(), 512);
        EXPECT_EQ(answer(r), "2/3a/00") << "the physical drive's answer";
        // The follow-up work may run after the host already has its answer, so the test waits for
        // it; the next line then checks that it ran once, for this tape only.
        EXPECT_TRUE(bvtest_eventually([&] { return !tle_phys_placeholder_noted(c.op).empty(); }));
        EXPECT_EQ(std::vector<uint32_t>{kTape}, tle_phys_placeholder_noted(c.op));
        EXPECT_EQ(c.stub_after, tape->bStubTape);
        EXPECT_EQ(++gone, tle_test_traced("Source Element Empty in physical drive -- cmd=8 "));
        if (pl) {
            // The slots are a local array and not heap memory, so the record must stop pointing at
            // them before it is cleaned up.
            pl->pSlots = nullptr;
            P_CleanUpPDHOfRep(77);
        }
        // Forgets the recorded calls, so that the next case and the final emptiness checks see
        // only their own.
        tle_phys_placeholder_reset();
    }
    // With the cartridge loaded in a physical drive of the lists, nothing is moved or deleted.
    _DCB *loaded = P_AllocDrive();
    ASSERT_NE(nullptr, loaded);
    loaded->RepVID = 77;
    loaded->iDriveStatus = 2;
    strcpy(loaded->sBarCode, "DA0090");
    tle_phys_placeholder_set("P_InitDrive", 0);
    ASSERT_EQ(0u, P_InitDrive(73, kClient, 1, nullptr, loaded));
    EXPECT_EQ(loaded, P_LocateDriveFromBarCode(tape));
    std::vector<uint8_t> in(512);
    EXPECT_EQ(answer(exec({0x08, 0, 0, 0x02, 0, 0}, {}, in.data(), 512)), "2/3a/00");
    // Still the total of the two cases above: this read adds no line.
    EXPECT_EQ(2, tle_test_traced("Source Element Empty in physical drive"));
    EXPECT_TRUE(tle_phys_placeholder_noted("TC_UnloadStubTape").empty());
    EXPECT_TRUE(tle_phys_placeholder_noted("TC_DeleteStubTape").empty());
    P_CleanUpPDHOfRep(77);
}

// A stub tape that stayed in pass-through mode holds no attachment: the unload forgets it without
// a save or detach. Once its disk copy was renewed (loaded, status 2) it unloads as any tape.
TEST_F(tle_drive_passthrough, StubTapeUnloadsAsItWasLoaded) {
    // Uses a tape of its own, 91, prepared with a real disk image, because the second half of the
    // test attaches and unloads it for real.
    TapeRec t;
    add_tape(91, 256 * MiB);
    TAPE_PROPERTY p = property(256 * MiB, 256 * MiB);
    ASSERT_EQ(0u, V_PrepNewTape(kClient, 91, "STUB91", t.t, &p));
    t->bStubTape = 1;
    gbEnableTapeCaching = 1;
    tle_phys_placeholder_set("IsStubTape", 1);
    VIRTUAL_TAPE_DRIVE *d = vdrive->drive();
    // The ordinary load and unload need these tables and the semaphore. The test allocates them,
    // so it also has to release them at the end.
    d->pullFMTable = static_cast<uint64_t *>(calloc(1, TLE_DRIVE_FMT_BUF));
    d->pBlockListTable = static_cast<BLOCK_LIST_TABLE *>(calloc(1, TLE_TAPE_BLT_BYTES));
    d->pCurBlockList = static_cast<BLOCK_LIST *>(calloc(1, TLE_TAPE_LIST_BYTES));
    d->hAttach = -1;
    sem_init(&d->PendingCmds, 0, 16);

    ASSERT_EQ(0u, TDELoadTape_Clnt(d, t.t));
    EXPECT_EQ(5, d->iDriveStatus);
    // Counts commands on all attachments, not just the one to drive 72, so a save or detach sent
    // anywhere would be noticed.
    size_t sent = Seam::get().sent.size();
    ASSERT_EQ(0u, TDEUnloadTape_Clnt(d));
    EXPECT_EQ(3, d->iDriveStatus);
    EXPECT_EQ(nullptr, d->pVirtualTape);
    EXPECT_EQ(-1, d->hAttach);
    EXPECT_EQ(sent, Seam::get().sent.size()) << "no save, no detach";
    EXPECT_EQ(1, tle_test_traced("Unloading drive 71 in Pass through mode..91"));

    // Renewed: the loading proper attaches it (as the renewal does on the drive thread).
    d->iDriveStatus = 1;
    // Two steps: the client call starts the load, and the server call does the part that attaches
    // the tape and brings the status to 2.
    ASSERT_EQ(0u, TDELoadTape_Clnt(d, t.t));
    ASSERT_EQ(0u, __TDELoadTape_Srvr(d, 91, t.t));
    EXPECT_EQ(2, d->iDriveStatus);
    EXPECT_GT(d->hAttach, 0);
    // Drive and tape share one attachment, which is why both handles must be back at -1 after the
    // unload.
    EXPECT_EQ(t->handle, d->hAttach);
    ASSERT_EQ(0u, TDEUnloadTape_Clnt(d));
    EXPECT_EQ(3, d->iDriveStatus);
    EXPECT_EQ(-1, d->hAttach);
    EXPECT_EQ(-1, t->handle) << "detached";
    Check c = check(91);
    EXPECT_EQ(c.rc, 0) << c.errors;

    // The drive object lives on until TearDown, so each pointer is cleared once its memory is
    // released; otherwise the drive would be left with dangling ones.
    d->pVirtualTape = nullptr;
    free(d->pullFMTable);
    free(d->pBlockListTable);
    free(d->pCurBlockList);
    d->pullFMTable = nullptr;
    d->pBlockListTable = nullptr;
    d->pCurBlockList = nullptr;
    sem_destroy(&d->PendingCmds);
}

// The physical drive is a whole emulated drive with a tape of its own (its data path real; its test
// unit ready and mode pages scripted): what the host writes through the pass-through lands on that
// tape and reads back, short and long blocks as the physical drive answers them.
TEST_F(tle_drive_passthrough, DataLandsOnThePhysicalDrivesTape) {
    // The scripted drive has to go first, because the real one takes over its number, 72.
    // TearDown's own reset is then harmless on the empty pointer.
    pdrive.reset();
    TLEInstallHandlerRegistry();
    auto *real = static_cast<VIRTUAL_TAPE_DRIVE *>(tle_kmalloc(sizeof(VIRTUAL_TAPE_DRIVE), 0));
    real->VID = kPhys;
    real->iDriveType = 7;
    real->iDriveStatus = 1;
    real->hAttach = -1;
    ASSERT_EQ(0u, _SetupVirtualDrive(real));
    // Only readiness stays scripted, so whether drive 72 seems to hold a cartridge is set through
    // Phys::set_medium and not by the tape loaded below.
    real->pSCSICmdHandler->TestUnitReady = Phys::tur;
    TapeRec pt;
    add_tape(92, 256 * MiB);
    TAPE_PROPERTY p = property(256 * MiB, 256 * MiB);
    ASSERT_EQ(0u, V_PrepNewTape(kClient, 92, "PHYS92", pt.t, &p));
    // The physical drive gets its tape before the virtual drive loads, so data sent on by the
    // pass-through has somewhere to land.
    ASSERT_EQ(0u, TDELoadTape_Clnt(real, pt.t));
    real->bMediumChanged = 0;
    real->bPowerOnReset = 0;
    Phys::get().set_medium(true);
    ASSERT_EQ(0u, TDELoadTape_Clnt(vdrive->drive(), tape));

    // Three different block lengths, so that reads can match exactly, ask for too much and ask for
    // too little.
    const std::vector<uint8_t> b1(32768, 0x11), b3(1000, 0x33);
    std::vector<uint8_t> b2(65536);
    for (size_t i = 0; i < b2.size(); ++i) b2[i] = uint8_t(i * 31);
    // The steps depend on tape position: the rewind returns to the start, and each read then takes
    // the next block in the order written, up to the file mark.
    struct Step {
        const char *what;
        std::vector<uint8_t> cdb;
        std::vector<uint8_t> out;
        uint32_t in_len;
        std::string answer;
        uint32_t data_in;
        const std::vector<uint8_t> *data;  // what the bytes read must be
    } steps[] = {
        {"write 32 KiB", {0x0A, 0, 0, 0x80, 0, 0}, b1, 0, "status 0", 0, nullptr},
        {"write 64 KiB", {0x0A, 0, 0x01, 0, 0, 0}, b2, 0, "status 0", 0, nullptr},
        {"write 1000", {0x0A, 0, 0, 0x03, 0xE8, 0}, b3, 0, "status 0", 0, nullptr},
        {"write file mark", {0x10, 0, 0, 0, 1, 0}, {}, 0, "status 0", 0, nullptr},
        {"rewind", {0x01, 0, 0, 0, 0, 0}, {}, 0, "status 0", 0, nullptr},
        {"read 32 KiB", {0x08, 0, 0, 0x80, 0, 0}, {}, 32768, "status 0", 32768, &b1},
        {"read 128 KiB with SILI over 64 KiB", {0x08, 0x02, 0x02, 0, 0, 0}, {}, 131072, "status 0", 65536, &b2},
        {"read 500 over 1000", {0x08, 0, 0, 0x01, 0xF4, 0}, {}, 500, "0/00/00", 500, &b3},
        {"read at the mark", {0x08, 0, 0, 0x80, 0, 0}, {}, 32768, "0/00/01", 0, nullptr},
        {"unload, skipped", {0x1B, 0, 0, 0, 0, 0}, {}, 0, "status 0", 0, nullptr},
    };
    std::vector<uint8_t> in(131072);
    for (const Step &st : steps) {
        SCOPED_TRACE(st.what);
        kbv_host_result r = exec(st.cdb, st.out, st.in_len ? in.data() : nullptr, st.in_len);
        EXPECT_EQ(answer(r), st.answer) << bvtest_sense_text(r.sense, r.sense_len);
        EXPECT_EQ(r.data_in_len, st.data_in);
        if (st.data) {
            // Compares only the bytes delivered: the 500-byte read of the 1000-byte block is
            // checked against its first half.
            EXPECT_TRUE(std::equal(in.begin(), in.begin() + st.data_in, st.data->begin()));
        }
        if (r.scsi_status == 2) {
            std::string text = bvtest_sense_text(r.sense, r.sense_len);
            // The short read's residue is 500 - 1000 = -500, shown as 0xfffffe0c. The other check
            // condition in the table is the read that meets the file mark.
            if (st.cdb[0] == 0x08 && st.answer == "0/00/00") {
                EXPECT_NE(text.find("ILI"), std::string::npos) << text;
                EXPECT_NE(text.find("Info fld=0xfffffe0c"), std::string::npos) << text;
            } else {
                EXPECT_NE(text.find("FMK"), std::string::npos) << text;
            }
        }
    }
    EXPECT_EQ(2, real->iDriveStatus) << "the cartridge stays in the physical drive";
    ASSERT_EQ(0u, TDEUnloadTape_Clnt(real));
    Check c = check(92);
    EXPECT_EQ(c.rc, 0) << c.errors;
    EXPECT_EQ(c["file_marks"], "1");
    // The terms follow the order of writing: the 1000-byte block takes 1024 bytes on the tape, and
    // the file mark accounts for the last 65536, 164864 in all.
    EXPECT_EQ(c["eod"], std::to_string(32768 + 65536 + 1024 + 65536));
    // Stops the device and its queue before its resources and then the record itself are released,
    // so that no queued command can touch freed memory.
    TLETerminateDevice(real->VID, real->pCmdQ, true);
    TLEFreeDriveResources(real);
    free(real);
}

}  // namespace
