// The drive's data path over the whole road: a host of the kernel stand-in's host side (a Fibre
// Channel and an iSCSI initiator), the upcall receiver, SCSI execution on the drive's type-9 device,
// the emulation's dispatcher, the drive's ring and thread, the tape's own device of the SAN and its
// backing file. Every sense is read back with sg_decode_sense and every tape a scenario leaves with
// the independent reader tests/checkers/tle_tape_check.py.
#include "tle_drive_host_fixture.h"

#include <lzo/lzo1x.h>
#include <openssl/evp.h>

#include <future>

#include "brevan_ioctl.h"
#include "bvtest_scsi.h"
#include "bvtest_sweep.h"
#include "ioctl_registry.h"
#include "kbv_host.h"
#include "qlnalias.h"
#include "scsi_check.h"
#include "tle_drive_client.h"
#include "tle_drive_data.h"
#include "tle_init.h"
#include "tle_mgmt_cmds.h"
#include "tle_runtime.h"
#include "tle_setup.h"
#include "tle_writebehind.h"
#include "vdev_exec_tle.h"

namespace {

using namespace tletape;

constexpr uint32_t kDriveVID = 71;

// What the host saw of one command, in the form the tables name it: "good len=N", or
// "K/AA/QQ [FM] [EOM] [ILI] [info=I] len=N" for a check condition (information 0 left out). The same facts are read from
// sg_decode_sense's text and must agree.
struct Seen {
    kbv_host_result r{};
    std::vector<uint8_t> data;
    std::string text;      // the canonical form
    std::string decoded;   // sg_decode_sense's text
};

std::string describe(const kbv_host_result &r) {
    if (r.scsi_status == 0) return "good len=" + std::to_string(r.data_in_len);
    if (r.scsi_status != 2) return "status " + std::to_string(r.scsi_status);
    const uint8_t *s = r.sense;
    std::string t = bvtest_sense_kcq(s);
    if (s[2] & 0x80) t += " FM";
    if (s[2] & 0x40) t += " EOM";
    if (s[2] & 0x20) t += " ILI";
    if (s[0] & 0x80) {
        int32_t info = int32_t(uint32_t(s[3]) << 24 | uint32_t(s[4]) << 16 | uint32_t(s[5]) << 8 | s[6]);
        if (info != 0) t += " info=" + std::to_string(info);
    }
    return t + " len=" + std::to_string(r.data_in_len);
}

// The decoder's view must say what the bytes say.
void agree(const Seen &s) {
    if (s.r.scsi_status != 2) return;
    const uint8_t *b = s.r.sense;
    EXPECT_EQ(s.r.sense_len, 30u);
    EXPECT_NE(s.decoded.find((b[0] & 0x7F) == 0x71 ? "<<<deferred>>>" : "Fixed format, current"), std::string::npos)
        << s.decoded;
    bool valid = b[0] & 0x80;
    EXPECT_EQ(valid, s.decoded.find("Info fld=") != std::string::npos) << s.decoded;
    if (valid) {
        char want[32];
        snprintf(want, sizeof want, "Info fld=0x%x", uint32_t(b[3]) << 24 | uint32_t(b[4]) << 16 | b[5] << 8 | b[6]);
        EXPECT_NE(s.decoded.find(want), std::string::npos) << s.decoded;
    }
    EXPECT_EQ(bool(b[2] & 0x80), s.decoded.find("FMK") != std::string::npos) << s.decoded;
    EXPECT_EQ(bool(b[2] & 0x40), s.decoded.find("EOM") != std::string::npos) << s.decoded;
    EXPECT_EQ(bool(b[2] & 0x20), s.decoded.find("ILI") != std::string::npos) << s.decoded;
}

// A test pattern that LZO compresses well: runs of one byte with a counter every 64 bytes.
std::vector<uint8_t> pattern(uint32_t n, uint32_t seed) {
    std::vector<uint8_t> b(n);
    for (uint32_t i = 0; i < n; ++i) b[i] = (i % 64 == 0) ? uint8_t(seed + i / 64) : uint8_t('a' + seed % 26);
    return b;
}

std::vector<uint8_t> cdb6(uint8_t op, uint8_t b1, uint32_t n) {
    return {op, b1, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0};
}
std::vector<uint8_t> read6(uint32_t n, uint8_t flags = 0) {
    return cdb6(0x08, flags, n);
}
std::vector<uint8_t> write6(uint32_t n, uint8_t flags = 0) {
    return cdb6(0x0A, flags, n);
}
std::vector<uint8_t> wfm(uint32_t n, uint8_t flags = 0) {
    return cdb6(0x10, flags, n);
}
std::vector<uint8_t> space(uint8_t code, int32_t count) {
    return cdb6(0x11, code, uint32_t(count) & 0xFFFFFF);
}
std::vector<uint8_t> locate(uint32_t blk) {
    return {0x2B, 0, 0, uint8_t(blk >> 24), uint8_t(blk >> 16), uint8_t(blk >> 8), uint8_t(blk), 0, 0, 0};
}
const std::vector<uint8_t> kRewind = {0x01, 0, 0, 0, 0, 0};
const std::vector<uint8_t> kReadPos = {0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const std::vector<uint8_t> kTur = {0x00, 0, 0, 0, 0, 0};
const std::vector<uint8_t> kUnload = {0x1B, 0, 0, 0, 0, 0};
const std::vector<uint8_t> kErase = {0x19, 1, 0, 0, 0, 0};

class tle_drive_data : public DriveHost, public ::testing::WithParamInterface<int> {
  public:
    using DriveHost::drv;  // the scenario runners outside the class read them
    using DriveHost::host;
    std::vector<std::unique_ptr<TapeRec>> tapes;

    void SetUp() override {
        DriveHost::SetUp();
        gbEnableDebug = 1;
    }
    void TearDown() override {
        DriveHost::TearDown();
        gbEarlyCB = 1;
    }

    // The drive: a type-9 device for the host, a drive record set up as at creation, and the host.
    // Without compress the repository has compression off, so blocks are stored as written and their
    // positions are the bytes the host sent; with it, the kernel module compresses every write.
    void make_drive(int type = 7, int transport = KBV_TRANSPORT_FC, bool compress = false) {
        uint8_t guid[16] = {0x7A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        std::vector<uint8_t> add = mgt_add_vdev_rec(int32_t(kDriveVID), 9, 0, guid, kDriveInq, {});
        ASSERT_EQ(0, brevan_ioctl(2, add.data(), int(add.size())));
        std::vector<uint8_t> clients = mgt_clients_rec(int32_t(kDriveVID), {{kHostClient, 3}});
        ASSERT_EQ(0, brevan_ioctl(4, clients.data(), int(clients.size())));
        drv = static_cast<VIRTUAL_TAPE_DRIVE *>(tle_kmalloc(sizeof(VIRTUAL_TAPE_DRIVE), 0));
        drv->VID = kDriveVID;
        drv->iDriveType = type;
        drv->iDriveStatus = 1;
        drv->hAttach = -1;
        drv->bCompressionEnabled = 1;
        drv->bDisableCompression = compress ? 0 : 1;
        strcpy(drv->sSerialNumber, "SN71");
        ASSERT_EQ(0u, _SetupVirtualDrive(drv));
        host = kbv_host_new(transport, nullptr, nullptr);
        ASSERT_NE(host, nullptr);
        ASSERT_GT(kbv_host_attach(host, kDriveVID, kHostClient, 3, 0, 0, 1, 0), 0);
    }
    // A new tape of the given size (MiB) on device vid, loaded into the drive; the power-on and
    // medium-changed attentions taken.
    VIRTUAL_TAPE *load_new(uint32_t vid, uint64_t mib, const char *bc) {
        add_tape(vid, mib * MiB);
        tapes.push_back(std::make_unique<TapeRec>());
        VIRTUAL_TAPE *t = tapes.back()->t;
        TAPE_PROPERTY p = property(mib * MiB, mib * MiB);
        EXPECT_EQ(0u, V_PrepNewTape(kClient, vid, bc, t, &p));
        EXPECT_EQ(0u, TDELoadTape_Clnt(drv, t)) << errors();
        return t;
    }
    void take_attentions() {
        EXPECT_EQ(run(kTur).text, "6/29/00 len=0");
        EXPECT_EQ(run(kTur).text, "6/28/00 len=0");
    }

    // decode false: the sense is not handed to sg_decode_sense (bulk transfers whose form a table
    // already decodes).
    Seen run(const std::vector<uint8_t> &cdb, const std::vector<uint8_t> &out = {}, uint32_t in_len = 0,
             bool decode = true) {
        Seen s;
        s.data.resize(in_len);
        EXPECT_EQ(0, kbv_host_exec_sync(host, cdb.data(), uint32_t(cdb.size()), out.empty() ? nullptr : out.data(),
                                        uint32_t(out.size()), in_len ? s.data.data() : nullptr, in_len, &s.r));
        s.data.resize(std::min<uint32_t>(s.r.data_in_len, in_len));
        s.text = describe(s.r);
        if (s.r.scsi_status == 2 && decode) {
            s.decoded = bvtest_sense_text(s.r.sense, s.r.sense_len);
            agree(s);
        }
        return s;
    }
    Seen write(const std::vector<uint8_t> &data, uint8_t flags = 0, uint32_t n = 0) {
        return run(write6(n ? n : uint32_t(data.size()), flags), data);
    }

    // A step of a scenario table: the command, its data out or room for data in, the answer.
    struct Step {
        std::string what;
        std::vector<uint8_t> cdb;
        uint32_t out = 0;  // bytes of pattern written (seeded by the step's index)
        uint32_t in = 0;   // room for data in
        std::string want;
        // Data in: hex of the bytes, or "step K" for the pattern step K wrote (its first len bytes).
        std::string data = "";
        std::function<void(tle_drive_data *)> before = nullptr;
    };
    void play(const std::vector<Step> &steps) {
        for (size_t i = 0; i < steps.size(); ++i) {
            const Step &s = steps[i];
            SCOPED_TRACE(s.what);
            if (s.before) s.before(this);
            Seen seen = run(s.cdb, s.out ? pattern(s.out, uint32_t(i)) : std::vector<uint8_t>{}, s.in);
            EXPECT_EQ(seen.text, s.want) << seen.decoded << errors();
            if (s.data.rfind("step ", 0) == 0) {
                size_t k = std::stoul(s.data.substr(5));
                std::vector<uint8_t> p = pattern(steps[k].out, uint32_t(k));
                p.resize(seen.data.size());
                EXPECT_TRUE(p == seen.data) << "data of " << steps[k].what;
            } else if (!s.data.empty()) {
                EXPECT_EQ(bvtest_hex(seen.data), s.data);
            }
        }
    }

    std::string errors() const {
        std::string t = bvtest_read_file(tlog_path()), out;
        for (size_t p = 0, q; (q = t.find('\n', p)) != std::string::npos; p = q + 1)
            if (t.substr(p, q - p).find("TLE_ERROR") != std::string::npos) out += t.substr(p, q - p + 1);
        return out;
    }
    // The independent reader agrees with the drive's tape record.
    void checked(uint32_t vid, VIRTUAL_TAPE *t) {
        Check c = check(vid);
        EXPECT_EQ(c.rc, 0) << c.errors;
        EXPECT_EQ(c["eod"], std::to_string(t->ullEndOfData));
        EXPECT_EQ(c["file_marks"], std::to_string(t->ulNoOfFileMarks));
    }
};

class tle_drive_data_fc : public tle_drive_data {};

// The scenarios run with a Fibre Channel initiator (source 2) and an iSCSI one (source 3).
INSTANTIATE_TEST_SUITE_P(, tle_drive_data, ::testing::Values(KBV_TRANSPORT_FC, KBV_TRANSPORT_ISCSI),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return std::string(i.param == KBV_TRANSPORT_FC ? "fc" : "iscsi");
                         });

TEST_P(tle_drive_data, VariableBlocksFileMarksAndPositions) {
    make_drive(7, GetParam());
    VIRTUAL_TAPE *t = load_new(20, 400, "DATA01");
    take_attentions();
    // Blocks 0 to 2 (32768, 1000, 65536 bytes), two marks (blocks 3 and 4), block 5 (4096 bytes).
    std::vector<Step> steps = {
        {"32 KiB block", write6(32768), 32768, 0, "good len=0"},
        {"1000-byte block", write6(1000), 1000, 0, "good len=0"},
        {"64 KiB block", write6(65536), 65536, 0, "good len=0"},
        {"two marks", wfm(2), 0, 0, "good len=0"},
        {"a block after them", write6(4096), 4096, 0, "good len=0"},
        {"position at the end", kReadPos, 0, 20, "good len=20", "0000000000000006000000060000000000000000"},
        {"setmarks", wfm(1, 2), 0, 0, "5/24/00 len=0"},
        {"READ at end of data", read6(4096), 0, 4096, "8/00/05 info=4096 len=0"},
        {"rewind", kRewind, 0, 0, "good len=0"},
        {"position at 0", kReadPos, 0, 20, "good len=20", "8000000000000000000000000000000000000000"},
        {"65536 over 32768", read6(65536), 0, 65536, "0/00/00 ILI info=32768 len=32768", "step 0"},
        {"back to 0", kRewind, 0, 0, "good len=0"},
        {"65536 over 32768 with SILI", read6(65536, 2), 0, 65536, "good len=32768", "step 0"},
        {"16384 over 1000", read6(16384), 0, 16384, "0/00/00 ILI info=15384 len=1000", "step 1"},
        {"16384 over 65536", read6(16384), 0, 16384, "0/00/00 ILI info=-49152 len=16384", "step 2"},
        {"at the first mark", read6(8192), 0, 8192, "0/00/01 FM info=8192 len=0"},
        {"at the second mark", read6(8192), 0, 8192, "0/00/01 FM info=8192 len=0"},
        {"the block after the marks", read6(4096), 0, 4096, "good len=4096", "step 4"},
        {"space -3 marks with 2 before", space(1, -3), 0, 0, "0/00/04 EOM info=-1 len=0"},
        {"space 1 mark", space(1, 1), 0, 0, "good len=0"},
        {"position after the first mark", kReadPos, 0, 20, "good len=20", "0000000000000004000000040000000000000000"},
        {"space 2 marks with 1 after", space(1, 2), 0, 0, "8/00/05 info=1 len=0"},
        {"space -1 mark", space(1, -1), 0, 0, "good len=0"},
        {"space code 2", space(2, 1), 0, 0, "5/24/00 len=0"},
        {"space code 5", space(5, 1), 0, 0, "5/24/00 len=0"},
        {"space to end of data", space(3, 0), 0, 0, "good len=0"},
        {"locate block 1", locate(1), 0, 0, "good len=0"},
        {"read block 1 there", read6(1000), 0, 1000, "good len=1000", "step 1"},
        {"space -3 blocks from block 2", space(0, -3), 0, 0, "0/00/04 EOM info=1 len=0"},
        {"locate beyond end of data", locate(50), 0, 0, "8/00/05 info=-44 len=0"},
        {"space 0 blocks", space(0, 0), 0, 0, "good len=0"},
        {"locate block 2", locate(2), 0, 0, "good len=0"},
        {"space 2 blocks reaches the mark", space(0, 2), 0, 0, "0/00/01 FM info=1 len=0"},
        // Back from just after the mark: the mark is met before any block, so none was spaced.
        {"space -1 block meets the mark", space(0, -1), 0, 0, "0/00/01 FM info=1 len=0"},
    };
    play(steps);
    EXPECT_EQ(t->ulNoOfFileMarks, 2u);
    EXPECT_EQ(t->ullEndOfData, 32768u + 1024 + 65536 + 2 * 65536 + 4096);
    checked(20, t);
}

// The edges of the medium and the answers to bad input, on a tape whose early warning lies 4 MiB in.
TEST_P(tle_drive_data, EarlyWarningOverflowAndBadInput) {
    make_drive(7, GetParam());
    gbEarlyCB = 0;  // the test changes the drive's records between commands
    EXPECT_EQ(run(kTur).text, "6/29/00 len=0");
    EXPECT_EQ(run(read6(512)).text, "2/3a/00 len=0") << "no tape";
    VIRTUAL_TAPE *t = load_new(21, 180, "EDGE01");
    ASSERT_EQ(t->ullEarlyWarningLocB, 4 * MiB);
    EXPECT_EQ(run(kTur).text, "6/28/00 len=0");
    std::vector<Step> steps = {
        {"fixed READ without a block size", read6(1, 1), 0, 512, "5/24/00 len=0"},
        {"fixed WRITE without a block size", write6(1, 1), 0, 0, "5/24/00 len=0"},
        {"WRITE of 0 bytes", write6(0), 0, 0, "good len=0"},
    };
    for (int i = 0; i < 16; ++i) steps.push_back({"up to early warning", write6(262144), 262144, 0, "good len=0"});
    steps.push_back({"at early warning", write6(262144), 262144, 0, "0/00/02 EOM len=0"});
    steps.push_back({"more than 16 MiB past it", write6(0xFFFFFF), 0xFFFFFF, 0, "d/00/02 EOM info=16777215 len=0"});
    steps.push_back({"a mark past early warning", wfm(1), 0, 0, "0/00/02 EOM len=0"});
    // Past early warning the short position form says so: EOP and BPEW with block 18.
    steps.push_back({"position past early warning", kReadPos, 0, 20, "good len=20",
                     "4100000000000012000000120000000000000000"});
    steps.push_back({"write-protected", write6(512), 512, 0, "7/27/00 len=0", "",
                     [](tle_drive_data *f) { f->drv->pVirtualTape->bWriteProtected = 1; }});
    steps.push_back({"write-protected marks", wfm(1), 0, 0, "7/27/00 len=0"});
    steps.push_back({"write-protected erase", kErase, 0, 0, "7/27/00 len=0"});
    steps.push_back({"replicating", write6(512), 512, 0, "7/27/00 len=0", "", [](tle_drive_data *f) {
                         f->drv->pVirtualTape->bWriteProtected = 0;
                         f->drv->pVirtualTape->bReplicationActive = 1;
                     }});
    steps.push_back({"fenced READ", read6(512), 0, 512, "5/2c/00 len=0", "", [](tle_drive_data *f) {
                         f->drv->pVirtualTape->bReplicationActive = 0;
                         f->drv->bFenceStatus = 1;
                     }});
    steps.push_back({"fenced WRITE", write6(512), 512, 0, "5/2c/00 len=0"});
    steps.push_back({"fenced SPACE", space(1, 1), 0, 0, "5/2c/00 len=0"});
    steps.push_back({"fenced ERASE", kErase, 0, 0, "5/2c/00 len=0"});
    steps.push_back({"fenced marks", wfm(1), 0, 0, "5/2c/00 len=0"});
    steps.push_back({"LOCATE is not fenced", locate(1), 0, 0, "good len=0"});
    steps.push_back({"still fenced", read6(512), 0, 512, "5/2c/00 len=0"});
    steps.push_back({"REWIND ends the fence", kRewind, 0, 0, "good len=0"});
    steps.push_back({"read back", read6(262144), 0, 262144, "good len=262144", "step 3"});
    steps.push_back({"UNLOAD with removal prevented", kUnload, 0, 0, "5/53/02 len=0", "",
                     [](tle_drive_data *f) { f->drv->bPreventMedRemoval = 1; }});
    steps.push_back({"UNLOAD", kUnload, 0, 0, "good len=0", "",
                     [](tle_drive_data *f) { f->drv->bPreventMedRemoval = 0; }});
    steps.push_back({"READ on a present tape", read6(512), 0, 512, "2/04/02 len=0"});
    steps.push_back({"the same for type 14", read6(512), 0, 512, "2/04/03 len=0", "",
                     [](tle_drive_data *f) { f->drv->iDriveType = 14; }});
    steps.push_back({"and type 22", space(1, 1), 0, 0, "2/04/03 len=0", "",
                     [](tle_drive_data *f) { f->drv->iDriveType = 22; }});
    steps.push_back({"REWIND on a present tape", kRewind, 0, 0, "2/04/03 len=0"});
    steps.push_back({"LOAD", {0x1B, 0, 0, 0, 1, 0}, 0, 0, "good len=0", "",
                     [](tle_drive_data *f) { f->drv->iDriveType = 7; }});
    steps.push_back({"back to the beginning", kRewind, 0, 0, "good len=0"});
    steps.push_back({"the data is still there", read6(262144), 0, 262144, "good len=262144", "step 3"});
    play(steps);
    EXPECT_EQ(t->ullEndOfData, 4 * MiB + 262144 + 65536);
    EXPECT_EQ(t->ulNoOfFileMarks, 1u);
    checked(21, t);
}

// Media failures of the tape's own device: a read answers 3/11h with the residue, a write that was not
// completed early 3/0Ch, and the tape keeps what it had.
TEST_P(tle_drive_data, MediaFailuresOfTheTapeDevice) {
    make_drive(7, GetParam());
    VIRTUAL_TAPE *t = load_new(22, 400, "MEDIA1");
    take_attentions();
    gbEarlyCB = 0;
    const uint64_t data_lba = (dev_offset(22) + 160 * MiB) / 512;
    std::vector<Step> steps = {
        {"block 0", write6(65536), 65536, 0, "good len=0"},
        {"block 1", write6(65536), 65536, 0, "good len=0"},
        {"a mark", wfm(1), 0, 0, "good len=0"},
        {"rewind", kRewind, 0, 0, "good len=0"},
        {"block 0 unreadable", read6(65536), 0, 65536, "3/11/00 info=65536 len=0", "",
         [=](tle_drive_data *) {
             san_fault f{SAN_F_MEDIUM_ERROR, 0, -1};
             f.lba_first = f.lba_last = data_lba + 10;
             kbv_test_fault(f);
         }},
        {"the head did not move", kReadPos, 0, 20, "good len=20", "8000000000000000000000000000000000000000"},
        {"readable again", read6(65536), 0, 65536, "good len=65536", "step 0",
         [](tle_drive_data *) { kbv_test_fault_clear(-1); }},
        {"to the end", space(3, 0), 0, 0, "good len=0"},
        {"a write that fails", write6(4096), 4096, 0, "3/0c/00 info=4096 len=0", "",
         [=](tle_drive_data *) {
             san_fault f{SAN_F_MEDIUM_ERROR, 0, -1};
             f.lba_first = f.lba_last = data_lba + 2 * 128 + 128;
             kbv_test_fault(f);
         }},
        {"nothing was added", kReadPos, 0, 20, "good len=20", "0000000000000003000000030000000000000000"},
        {"marks are written", wfm(1), 0, 0, "good len=0", "", [](tle_drive_data *) { kbv_test_fault_clear(-1); }},
    };
    play(steps);
    EXPECT_EQ(t->ullEndOfData, 2 * 65536 + 2 * 65536u);
    EXPECT_EQ(t->ulNoOfFileMarks, 2u);
    checked(22, t);

    // Overwriting from the beginning: the data is written, but the marks behind it cannot be dropped
    // (the file-mark table cannot be written). Answered once, information 0, the data kept.
    const uint64_t fmt_lba = dev_offset(22) / 512 + 4;
    std::vector<Step> over = {
        {"rewind", kRewind, 0, 0, "good len=0"},
        {"overwrite", write6(4096), 4096, 0, "3/0c/00 len=0", "",
         [=](tle_drive_data *) {
             san_fault f{SAN_F_MEDIUM_ERROR, 0, -1};
             f.lba_first = f.lba_last = fmt_lba;
             kbv_test_fault(f);
         }},
        {"after the data", kReadPos, 0, 20, "good len=20", "0000000000000001000000010000000000000000"},
        {"rewind once the table can be written", kRewind, 0, 0, "good len=0", "",
         [](tle_drive_data *) { kbv_test_fault_clear(-1); }},
        {"the data", read6(4096), 0, 4096, "good len=4096", "step 1"},
    };
    play(over);
    EXPECT_EQ(t->ullEndOfData, 4096u);
    EXPECT_EQ(1, tle_test_traced("TLE_ERROR: Write: Tape 22 [MEDIA1]: file marks beyond 0 not dropped"));
}

// Fixed-block mode: multi-block transfers, the split READ meeting a mark, spacing across a mark.
TEST_P(tle_drive_data, FixedBlocks) {
    make_drive(7, GetParam());
    VIRTUAL_TAPE *t = load_new(23, 400, "FIXED1");
    take_attentions();
    gbEarlyCB = 0;  // the test changes the drive's records between commands
    drv->ulBlockSizeB = 1024;  // as MODE SELECT leaves it; the drive thread is idle
    std::vector<Step> steps = {
        {"4 blocks", write6(4, 1), 4096, 0, "good len=0"},
        {"a mark", wfm(1), 0, 0, "good len=0"},
        {"2 blocks", write6(2, 1), 2048, 0, "good len=0"},
        {"rewind", kRewind, 0, 0, "good len=0"},
        {"the 4 blocks", read6(4, 1), 0, 4096, "good len=4096", "step 0"},
        {"at the mark", read6(2, 1), 0, 2048, "0/00/01 FM info=2 len=0"},
        {"the 2 blocks", read6(2, 1), 0, 2048, "good len=2048", "step 2"},
        {"at end of data, in blocks", read6(3, 1), 0, 3072, "8/00/05 info=3 len=0"},
        {"position in blocks", kReadPos, 0, 20, "good len=20", "0000000000000046000000460000000000000000"},
        // The residue is positive backwards too, as the st driver reads it.
        {"back 3 blocks meets the mark", space(0, -3), 0, 0, "0/00/01 FM info=1 len=0"},
        {"the head is at the mark", kReadPos, 0, 20, "good len=20", "0000000000000004000000040000000000000000"},
        {"rewind again", kRewind, 0, 0, "good len=0"},
        {"forward 5 blocks crosses it", space(0, 5), 0, 0, "0/00/01 FM info=1 len=0"},
        {"and lands after it", read6(1, 1), 0, 1024, "good len=1024", "step 2"},
        {"forward 5 more reaches end of data", space(0, 5), 0, 0, "8/00/05 info=4 len=0"},
        {"back 2 blocks", space(0, -2), 0, 0, "good len=0"},
        {"back 1 more meets the mark", space(0, -1), 0, 0, "0/00/01 FM info=1 len=0"},
    };
    play(steps);
    // The split READ meeting the mark at its second block: one block, the residue 3, and the
    // request's own CDB untouched.
    EXPECT_EQ(run(kRewind).text, "good len=0");
    EXPECT_EQ(run(space(0, 3)).text, "good len=0");
    TestRequest r(kDriveVID, read6(4, 1), 4096);
    r.rq.uiBufSrc = GetParam();
    ASSERT_EQ(0, TLECommandDispatcher(&r.rq));
    ASSERT_TRUE(r.wait());
    EXPECT_EQ(r.kcq(), "0/00/01");
    EXPECT_EQ(r.rq.uiDataLen, 1024u);
    EXPECT_EQ(r.sense[2], 0x80);
    EXPECT_EQ(bvtest_hex(r.sense + 3, 4), "00000003");
    EXPECT_EQ(bvtest_hex(r.cdb, 6), "080100000400") << "the host's CDB";
    std::vector<uint8_t> p = pattern(4096, 0);
    EXPECT_TRUE(std::equal(p.begin() + 3072, p.end(), r.data.begin()));
    drv->ulBlockSizeB = 0;
    checked(23, t);
}

std::vector<uint8_t> read_position(uint8_t form, uint16_t alloc = 0) {
    return {0x34, form, 0, 0, 0, 0, 0, uint8_t(alloc >> 8), uint8_t(alloc), 0};
}

// READ POSITION's forms as the independent SSC decoder reads them, each no longer than its
// allocation whatever the host's buffer; an unknown form is a bad field.
TEST_P(tle_drive_data, ReadPositionForms) {
    make_drive(7, GetParam());
    load_new(24, 400, "RPOS01");
    take_attentions();
    // Blocks 0 to 2, a mark (block 3), blocks 4 to 6; the head at block 5, one mark behind it.
    for (const auto &cdb : {write6(4096), write6(4096), write6(4096), wfm(1), write6(4096), write6(4096),
                            write6(4096)})
        EXPECT_EQ(run(cdb, cdb[0] == 0x0A ? pattern(4096, 1) : std::vector<uint8_t>{}).text, "good len=0");
    EXPECT_EQ(run(locate(5)).text, "good len=0");
    struct Form {
        std::vector<uint8_t> cdb;
        uint32_t buffer;
        std::string want, decoder;
        std::map<std::string, std::string> fields;
    } forms[] = {
        {read_position(0x00), 64, "good len=20", "rp-short", {{"first", "5"}, {"last", "5"}, {"bop", "0"}}},
        {read_position(0x01), 64, "good len=20", "rp-short", {{"first", "5"}}},
        {read_position(0x06), 64, "good len=32", "rp-long",
         {{"block", "5"}, {"file", "1"}, {"partition", "0"}, {"set", "0"}, {"bop", "0"}, {"eop", "0"}}},
        {read_position(0x08, 32), 64, "good len=32", "rp-ext", {{"first", "5"}, {"last", "5"}, {"partition", "0"}}},
        {read_position(0x08, 16), 64, "good len=16", "", {}},
        {read_position(0x08, 0), 64, "good len=0", "", {}},
        {read_position(0x07), 64, "5/24/00 len=0", "", {}},
        {read_position(0x1F), 64, "5/24/00 len=0", "", {}},
    };
    for (const Form &f : forms) {
        SCOPED_TRACE(bvtest_hex(f.cdb.data(), f.cdb.size()));
        Seen seen = run(f.cdb, {}, f.buffer);
        EXPECT_EQ(seen.text, f.want);
        if (f.decoder.empty()) continue;
        auto got = scsi_decode(f.decoder, seen.data.data(), seen.data.size(), root_.sub("/tmp"));
        EXPECT_EQ(got.count("error"), 0u) << got["error"];
        for (const auto &[k, v] : f.fields) EXPECT_EQ(got[k], v) << k;
    }
    EXPECT_EQ(run(kRewind).text, "good len=0");
    auto bop = scsi_decode("rp-long", run(read_position(0x06), {}, 32).data.data(), 32, root_.sub("/tmp"));
    EXPECT_EQ(bop["bop"], "1");
    EXPECT_EQ(bop["block"], "0");
    EXPECT_EQ(bop["file"], "0");
}

// SPACE's residue across a mark is the count asked minus the blocks spaced over, the mark not
// counted, in both directions: the same table on a variable-block and a fixed-block tape.
void space_across_a_mark(tle_drive_data *h, uint32_t bs) {
    h->make_drive(7, h->GetParam());
    h->load_new(25, 400, "SPACE1");
    h->take_attentions();
    h->drv->ulBlockSizeB = bs;  // as MODE SELECT leaves it; the drive thread is idle
    const uint8_t fixed = bs ? 1 : 0;
    // Three blocks, a mark, three blocks.
    for (int i = 0; i < 7; ++i) {
        std::vector<uint8_t> cdb = i == 3 ? wfm(1) : write6(bs ? 1 : 1024, fixed);
        EXPECT_EQ(h->run(cdb, i == 3 ? std::vector<uint8_t>{} : pattern(1024, uint32_t(i))).text, "good len=0");
    }
    struct Move {
        const char *what;
        std::vector<uint8_t> cdb;
        std::string want;
    } moves[] = {
        {"rewind", kRewind, "good len=0"},
        {"+5 crosses three blocks, stops past the mark", space(0, 5), "0/00/01 FM info=2 len=0"},
        {"+1 to the second block after it", space(0, 1), "good len=0"},
        {"-2 crosses one block, stops at the mark", space(0, -2), "0/00/01 FM info=1 len=0"},
        {"-1 from the mark's near side crosses none", space(0, -1), "good len=0"},
    };
    for (const Move &m : moves) EXPECT_EQ(h->run(m.cdb).text, m.want) << m.what;
    h->drv->ulBlockSizeB = 0;
}

TEST_P(tle_drive_data, SpaceResiduesAcrossAMarkOnVariableBlocks) {
    space_across_a_mark(this, 0);
}
TEST_P(tle_drive_data, SpaceResiduesAcrossAMarkOnFixedBlocks) {
    gbEarlyCB = 0;
    space_across_a_mark(this, 1024);
}

// A write completed early that then failed is reported by the next command that may report it, after
// the tape was cut back to it: deferred-error sense, the command not carried out.
TEST_P(tle_drive_data, DeferredWriteFailureIsReportedOnce) {
    make_drive(7, GetParam());
    VIRTUAL_TAPE *t = load_new(24, 400, "DEFER1");
    take_attentions();
    struct Case {
        const char *what;
        std::vector<uint8_t> cdb;
        uint32_t out, in;
    } cases[] = {
        {"WRITE", write6(4096), 4096, 0},
        {"WRITE FILEMARKS", wfm(1), 0, 0},
        {"SPACE", space(1, -1), 0, 0},
        {"LOCATE", locate(0), 0, 0},
        {"READ POSITION", kReadPos, 0, 20},
        {"REWIND", kRewind, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(run(kRewind).text, "good len=0");
        // Blocks 0 to 2 and a mark; the early-completed write of block 1 failed.
        for (int i = 0; i < 3; ++i) ASSERT_EQ(write(pattern(65536, uint32_t(i))).text, "good len=0");
        ASSERT_EQ(run(wfm(1)).text, "good len=0");
        TLENoteWriteBehindFailure(drv, 3, 2 * 65536);
        TLENoteWriteBehindFailure(drv, 2, 65536);  // the first status and the lowest position are kept
        Seen s = run(c.cdb, c.out ? pattern(c.out, 9) : std::vector<uint8_t>{}, c.in);
        EXPECT_EQ(s.text, "3/0c/00 len=0");
        EXPECT_EQ(s.r.sense[0], 0x71);
        EXPECT_NE(s.decoded.find("Sense key: Medium Error"), std::string::npos) << s.decoded;
        EXPECT_NE(s.decoded.find("Write error"), std::string::npos) << s.decoded;
        EXPECT_EQ(t->ullEndOfData, 65536u);
        EXPECT_EQ(t->ulNoOfFileMarks, 0u);
        if (c.cdb[0] == 0x10) checked(24, t);
        // Reported once: the head is at the failed write and the command now runs.
        EXPECT_EQ(run(kReadPos, {}, 20).data, std::vector<uint8_t>({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0,
                                                                     0, 0, 0, 0}));
        EXPECT_NE(run(c.cdb, c.out ? pattern(c.out, 9) : std::vector<uint8_t>{}, c.in).text, "3/0c/00 len=0");
        EXPECT_FALSE(TLEWriteBehindFailurePending(drv));
    }
    // READ does not look at it.
    ASSERT_EQ(run(kRewind).text, "good len=0");
    TLENoteWriteBehindFailure(drv, 3, 65536);
    EXPECT_EQ(run(read6(65536), {}, 65536).text, "good len=65536");
    EXPECT_TRUE(TLEWriteBehindFailurePending(drv));
    EXPECT_EQ(run(wfm(0)).text, "3/0c/00 len=0");
    checked(24, t);
}

// The wait for outstanding writes on the clock seam: woken by the last completion, or timing out
// after 1000 polls of 300 ms with a trace every 20 polls.
TEST(tle_drive_data_wait, WaitsForTheLastWriteOrTimesOut) {
    BvTestSysroot root;
    tlog_reopen();
    set_tlog_level(3);
    BvTestClock clk;
    EXPECT_EQ(uint32_t(-1), WaitForOutStandingWriteCmds(nullptr));
    auto *d = static_cast<VIRTUAL_TAPE_DRIVE *>(calloc(1, sizeof(VIRTUAL_TAPE_DRIVE)));
    d->VID = 77;
    atomic_init(&d->NoPendingCmds);
    EXPECT_EQ(0u, WaitForOutStandingWriteCmds(d));

    for (int i = 0; i < 15; ++i) TLEWriteBehindStarted(d);
    TestRequest r(77, {0x10, 0, 0, 0, 1, 0});
    auto f = std::async(std::launch::async, [&] { return WaitForOutStandingWriteCmds(d, &r.rq); });
    ASSERT_TRUE(clk.wait_for_sleepers(1));
    for (int i = 0; i < 14; ++i) TLEWriteBehindDone(d);
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    TLEWriteBehindDone(d);  // the last one wakes the waiter without the clock moving
    EXPECT_EQ(0u, f.get());
    EXPECT_EQ(1, tle_test_traced("retry=0 pending=15 currentCDB=100000000100 [WRITEFILEMARKS]"));

    for (int i = 0; i < 15; ++i) TLEWriteBehindStarted(d);
    auto g = std::async(std::launch::async, [&] { return WaitForOutStandingWriteCmds(d, nullptr); });
    int polls = 0;
    while (g.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && polls < 2000) {
        if (!clk.wait_for_sleepers(1, 1000)) continue;
        clk.advance_us(300000);
        ++polls;
    }
    EXPECT_EQ(205u, g.get());
    EXPECT_EQ(polls, 1000);
    EXPECT_EQ(1, tle_test_traced("TLE_INFO: Retried 1000 times. Timing out. currentCDB= [pReq is NULL]"));
    // Polls 0, 20 ... 980 of the second wait and poll 0 of the first.
    EXPECT_EQ(51, tle_test_traced("TLE_INFO: Waiting for write commands to finish on vDrive=77 vTape=-1."));
    for (int i = 0; i < 15; ++i) TLEWriteBehindDone(d);
    free(d);
}

std::string md5_hex(const std::vector<uint8_t> &b) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(b.data(), b.size(), md, &n, EVP_md5(), nullptr);
    return bvtest_hex(md, n);
}

// A stand-alone drive loaded with the load client: the load's attentions, 1000 blocks of mixed sizes
// with compression on, two marks, and the whole tape read back.
TEST_F(tle_drive_data_fc, StandAloneDriveWritesAndReadsBackThousandBlocks) {
    make_drive(7, KBV_TRANSPORT_FC, true);
    VIRTUAL_TAPE *t = load_new(25, 1024, "STAND1");
    EXPECT_EQ(run(kTur).text, "6/29/00 len=0");
    EXPECT_EQ(run(kTur).text, "6/28/00 len=0");
    const uint32_t sizes[] = {1000, 65536, 1000, 1000, 65536, 1000, 262144, 1000, 65536, 1000};
    std::vector<uint8_t> all;
    for (uint32_t i = 0; i < 1000; ++i) {
        std::vector<uint8_t> b = pattern(sizes[i % 10], i);
        ASSERT_EQ(write(b).text, "good len=0") << i;
        all.insert(all.end(), b.begin(), b.end());
    }
    EXPECT_EQ(run(wfm(2)).text, "good len=0");
    EXPECT_EQ(run(kRewind).text, "good len=0");
    EXPECT_EQ(run(space(1, 1)).text, "good len=0");
    EXPECT_EQ(run(read6(1000), {}, 1000).text, "0/00/01 FM info=1000 len=0");
    EXPECT_EQ(run(kRewind).text, "good len=0");
    std::vector<uint8_t> back;
    for (uint32_t i = 0; i < 1000; ++i) {
        Seen s = run(read6(262144), {}, 262144, i < 10);
        uint32_t n = sizes[i % 10];
        ASSERT_EQ(s.text, n == 262144 ? "good len=262144"
                                      : "0/00/00 ILI info=" + std::to_string(262144 - n) + " len=" + std::to_string(n))
            << i;
        back.insert(back.end(), s.data.begin(), s.data.end());
    }
    EXPECT_EQ(run(read6(1000), {}, 1000).text, "0/00/01 FM info=1000 len=0");
    EXPECT_EQ(md5_hex(back), md5_hex(all));
    EXPECT_EQ(t->ulNoOfFileMarks, 2u);
    // The blocks went through the module's compression: the tape holds less than the host wrote.
    EXPECT_LT(t->ullEndOfData, uint64_t(all.size()));
    EXPECT_EQ(t->ucCompressionMode, 1);
    checked(25, t);
}

// A block stored compressed (LZO1X-1, as the kernel module compresses a write) is decompressed into
// the host's buffer, whole or cut to a shorter request, also when the stored block does not fit the
// host's buffer (the round-up area).
TEST_P(tle_drive_data, CompressedBlocksAreDecompressedOnRead) {
    make_drive(7, GetParam());
    VIRTUAL_TAPE *t = load_new(26, 400, "COMPR1");
    take_attentions();
    gbEarlyCB = 0;  // the test changes the drive's records between commands
    const uint32_t L = 10000;
    std::vector<uint8_t> data = pattern(L, 3);
    ASSERT_EQ(write(data).text, "good len=0");
    // The block's stored form becomes its compressed bytes, and the map says so (the drive is idle).
    ASSERT_EQ(LZO_E_OK, lzo_init());
    std::vector<uint8_t> z(L + L / 16 + 64 + 3), wrk(LZO1X_1_MEM_COMPRESS);
    lzo_uint C = 0;
    ASSERT_EQ(LZO_E_OK, lzo1x_1_compress(data.data(), L, z.data(), &C, wrk.data()));
    ASSERT_LT(C, 1000u);
    z.resize(C);
    dev_patch(26, 160 * MiB, std::string(z.begin(), z.end()) + std::string(512 - C % 512, '\0'));
    const int held = kbv_test_counters().handed_over;
    drv->pCurBlockList->Entries[0].ulCompressedSizeB = uint32_t(C);
    drv->pBlockListTable[0].ullEndOffset = (C + 511) / 512 * 512;
    t->ullEndOfData = drv->ullTapeHeadLoc = (C + 511) / 512 * 512;
    t->ucCompressionMode = 1;
    std::string C_ = std::to_string(C);
    std::vector<Step> steps = {
        {"rewind", kRewind, 0, 0, "good len=0"},
        {"the whole block", read6(L), 0, L, "good len=10000", "step 0"},
        {"end of data after it", read6(L), 0, L, "8/00/05 info=10000 len=0"},
        {"rewind", kRewind, 0, 0, "good len=0"},
        {"4096 of it", read6(4096), 0, 4096, "0/00/00 ILI info=-5904 len=4096", "step 0"},
        {"rewind", kRewind, 0, 0, "good len=0"},
        {"a longer request", read6(20000), 0, 20000, "0/00/00 ILI info=10000 len=10000", "step 0"},
        {"rewind", kRewind, 0, 0, "good len=0"},
        {"a request shorter than the stored block's sectors", read6(300), 0, 300, "0/00/00 ILI info=-9700 len=300",
         "step 0"},
        {"the head is after the block", kReadPos, 0, 20, "good len=20", "0000000000000001000000010000000000000000"},
    };
    // Step 0 is the pattern of index 3 written above; the table refers to it by the step's seed.
    steps[0].out = 0;
    for (Step &s : steps)
        if (s.data == "step 0") s.data = "";
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].what);
        Seen seen = run(steps[i].cdb, {}, steps[i].in);
        EXPECT_EQ(seen.text, steps[i].want) << seen.decoded << errors();
        if (seen.r.data_in_len && steps[i].cdb[0] == 0x08) {
            ASSERT_LE(seen.data.size(), data.size());
            EXPECT_TRUE(std::equal(seen.data.begin(), seen.data.end(), data.begin())) << "decompressed data";
        }
    }
    EXPECT_EQ(kbv_test_counters().handed_over, held) << "round-up buffers given back";
    checked(26, t);
}

// Streaming writes save the tape record each time end of data passes a 100 MiB boundary, so a crash
// loses at most the last 100 MiB of the header's view.
TEST_F(tle_drive_data_fc, TapeRecordIsSavedAtEvery100MiBOfData) {
    make_drive(7, KBV_TRANSPORT_FC);
    load_new(27, 600, "SAVE01");
    take_attentions();
    gbEarlyCB = 0;  // each answer comes after the write's bookkeeping
    const uint32_t B = 15 * MiB;
    std::vector<uint8_t> b = pattern(B, 1);
    struct Case {
        uint64_t eod_after;  // end of data after the write
        uint64_t stored;     // end of data in the device's header
    } cases[] = {{15 * MiB, 0}, {90 * MiB, 0}, {105 * MiB, 105 * MiB}, {195 * MiB, 105 * MiB},
                 {210 * MiB, 210 * MiB}};
    uint64_t eod = 0;
    for (const Case &c : cases) {
        while (eod < c.eod_after) {
            ASSERT_EQ(write(b).text, "good len=0");
            eod += B;
        }
        EXPECT_EQ(dev_u64(27, 92), c.stored) << "after " << eod / MiB << " MiB";
    }
}

// Five writes completed early, the fifth failing on the disk: the next WRITE FILEMARKS reports it as a
// deferred error, the tape ends where that write began, and the mark goes there with the next one.
TEST_F(tle_drive_data_fc, AnEarlyCompletedWriteThatFailsIsReportedByTheNextFileMark) {
    make_drive(7, KBV_TRANSPORT_FC);
    VIRTUAL_TAPE *t = load_new(28, 1024, "DEFER2");
    take_attentions();
    const uint64_t fifth = (dev_offset(28) + 160 * MiB + 4 * 65536) / 512;
    san_fault f{SAN_F_MEDIUM_ERROR, 0, -1};
    f.lba_first = fifth;
    f.lba_last = fifth + 127;
    kbv_test_fault(f);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(write(pattern(65536, uint32_t(i))).text, "good len=0") << i;
    Seen s = run(wfm(1));
    EXPECT_EQ(s.text, "3/0c/00 len=0");
    EXPECT_NE(s.decoded.find("<<<deferred>>>"), std::string::npos) << s.decoded;
    EXPECT_NE(s.decoded.find("Sense key: Medium Error"), std::string::npos) << s.decoded;
    EXPECT_NE(s.decoded.find("Write error"), std::string::npos) << s.decoded;
    EXPECT_EQ(t->ullEndOfData, 4 * 65536u);
    EXPECT_EQ(t->ulNoOfFileMarks, 0u);
    checked(28, t);
    kbv_test_fault_clear(-1);
    EXPECT_EQ(run(wfm(1)).text, "good len=0");
    EXPECT_EQ(t->ullEndOfData, 5 * 65536u);
    checked(28, t);
    EXPECT_EQ(run(kRewind).text, "good len=0");
    for (int i = 0; i < 4; ++i) {
        Seen r = run(read6(65536), {}, 65536);
        EXPECT_EQ(r.text, "good len=65536");
        EXPECT_TRUE(r.data == pattern(65536, uint32_t(i))) << i;
    }
    EXPECT_EQ(run(read6(65536), {}, 65536).text, "0/00/01 FM info=65536 len=0");
}

// Writes held on the tape's unit past the 300 s drain limit (test clock): the unload answers 205 and
// leaves the tape loaded and attached; once the unit runs again the writes land and the unload goes on.
TEST_F(tle_drive_data_fc, UnloadAfterTheDrainTimeOutLeavesTheTapeLoaded) {
    BvTestClock &clk = test_clock();
    make_drive(7, KBV_TRANSPORT_FC);
    VIRTUAL_TAPE *t = load_new(29, 1024, "DRAIN1");
    take_attentions();
    ASSERT_EQ(0, brevan_pause_pdev_guid(kUnit));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(write(pattern(65536, uint32_t(i))).text, "good len=0") << i;
    EXPECT_EQ(3, atomic_read(&drv->NoPendingCmds));
    auto unload = std::async(std::launch::async, [&] { return TDEUnloadTape_Clnt(drv); });
    for (int i = 0; i < 20000 && unload.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
        clk.wait_for_sleepers(1, 5);
        clk.advance_us(300000);
    }
    ASSERT_EQ(205u, unload.get());
    EXPECT_EQ(1, tle_test_traced("TLE_INFO: Retried 1000 times. Timing out."));
    EXPECT_EQ(2, drv->iDriveStatus);
    EXPECT_EQ(t, drv->pVirtualTape);
    EXPECT_GT(drv->hAttach, 0);
    EXPECT_EQ(t->handle, drv->hAttach);
    ASSERT_EQ(0, brevan_resume_pdev_guid(kUnit));
    EXPECT_EQ(run(kRewind).text, "good len=0");
    for (int i = 0; i < 3; ++i) {
        Seen r = run(read6(65536), {}, 65536);
        EXPECT_EQ(r.text, "good len=65536");
        EXPECT_TRUE(r.data == pattern(65536, uint32_t(i))) << i;
    }
    EXPECT_EQ(0u, TDEUnloadTape_Clnt(drv));
    EXPECT_EQ(3, drv->iDriveStatus);
    checked(29, t);
}

// File marks meet the end of the tape as data does, on a tape whose early warning lies 4 MiB in and
// whose medium ends 16 MiB after it (320 marks of 64 KiB): a count that does not fit is refused at
// once with nothing written and the whole count as residue, marks past early warning say so.
TEST_F(tle_drive_data_fc, FileMarksStopAtTheEndOfTheMedium) {
    make_drive(7, KBV_TRANSPORT_FC);
    VIRTUAL_TAPE *t = load_new(22, 180, "FMEND1");
    ASSERT_EQ(t->ullEarlyWarningLocB, 4 * MiB);
    take_attentions();
    const std::vector<Step> steps = {
        {"more marks than the medium holds", wfm(5000), 0, 0, "d/00/02 EOM info=5000 len=0"},
        {"the largest count", wfm(0xFFFFFF), 0, 0, "d/00/02 EOM info=16777215 len=0"},
        {"up to just before early warning", wfm(63), 0, 0, "good len=0"},
        {"across early warning", wfm(2), 0, 0, "0/00/02 EOM len=0"},
        {"one more than is left", wfm(256), 0, 0, "d/00/02 EOM info=256 len=0"},
        {"exactly what is left", wfm(255), 0, 0, "0/00/02 EOM len=0"},
        {"a mark at the end", wfm(1), 0, 0, "d/00/02 EOM info=1 len=0"},
        {"data at the end", write6(512), 512, 0, "d/00/02 EOM info=512 len=0"},
        {"no marks is still good", wfm(0), 0, 0, "good len=0"},
    };
    play(steps);
    EXPECT_EQ(t->ulNoOfFileMarks, 320u);
    EXPECT_EQ(t->ullEndOfData, 20 * MiB);
    EXPECT_EQ(errors().find("WriteFM Failed"), std::string::npos) << errors();
    checked(22, t);
}

// A tape on demand grows under the marks of one command as under data, once per step that a mark
// needs; when it cannot grow, the marks not written are the residue of a medium error.
TEST_F(tle_drive_data_fc, TapeOnDemandGrowsUnderFileMarks) {
    start_mgtd({"tle_vdevop result 0", "tle_expand result 0,result 5,result 5"});
    make_drive(7, KBV_TRANSPORT_FC);
    add_tape(34, 400 * MiB);
    const uint64_t start = TLETapeDataStart(TLE_TAPE_HDR_512B);
    ASSERT_EQ(start % MiB, 0u);
    TapeRec t;
    // Room for 32 marks before the first step of 1 MiB (16 marks).
    TAPE_PROPERTY p = property(400 * MiB, start + 2 * MiB, true, start + 2 * MiB, 1);
    ASSERT_EQ(0u, V_PrepNewTape(kClient, 34, "FMGROW", t.t, &p));
    ASSERT_EQ(0u, TDELoadTape_Clnt(drv, t.t));
    take_attentions();
    EXPECT_EQ(run(wfm(40)).text, "good len=0");
    const std::string at = std::to_string((start + 2 * MiB) / MiB);
    EXPECT_EQ(lines_of("tle_expand"), "tle_expand N 34 " + at + " 1\n");
    EXPECT_EQ(t->ullAllocatedSizeB, start + 3 * MiB);
    // 8 more fit; the 9th needs a step the repository refuses (twice, with a reclaim between).
    EXPECT_EQ(run(wfm(20)).text, "3/0c/00 info=12 len=0");
    EXPECT_EQ(t->ulNoOfFileMarks, 48u);
    EXPECT_EQ(t->ullEndOfData, 48u * 65536);
    checked(34, t.t);
    EXPECT_EQ(0u, TDEUnloadTape_Clnt(drv));
}

// A tape-on-demand tape grows while it is written; when it cannot grow (even after tape caching was
// asked for space) it becomes a tape of its allocated size with early warning at the head.
TEST_F(tle_drive_data_fc, TapeOnDemandGrowsWhileWrittenUntilItCannot) {
    start_mgtd({"tle_vdevop result 0", "tle_expand result 0,result 5,result 5"});
    make_drive(7, KBV_TRANSPORT_FC);
    gbEarlyCB = 0;
    add_tape(30, 400 * MiB);
    TapeRec t;
    TAPE_PROPERTY p = property(400 * MiB, 200 * MiB, true, 200 * MiB, 20);
    ASSERT_EQ(0u, V_PrepNewTape(kClient, 30, "GROW01", t.t, &p));
    ASSERT_EQ(0u, TDELoadTape_Clnt(drv, t.t));
    take_attentions();
    std::vector<uint8_t> b = pattern(15 * MiB, 2);
    EXPECT_EQ(write(b).text, "good len=0");
    EXPECT_EQ(lines_of("tle_expand"), "");
    EXPECT_EQ(write(b).text, "good len=0") << "grown by 20 MiB first";
    EXPECT_EQ(t->ullAllocatedSizeB, 220 * MiB);
    EXPECT_EQ(t->bTapeOnDemand, 1);
    EXPECT_EQ(write(b).text, "0/00/02 EOM len=0") << "written, at the new early warning";
    EXPECT_EQ(lines_of("tle_expand"), "tle_expand N 30 200 20\ntle_expand N 30 220 20\ntle_expand N 30 220 20\n");
    EXPECT_EQ(1, tle_phys_placeholder_calls("TC_ReclamTapes"));
    EXPECT_EQ(t->bTapeOnDemand, 0);
    EXPECT_EQ(t->ullMaxCapacityB, 220 * MiB);
    EXPECT_EQ(t->ullEarlyWarningLocB, 30 * MiB);
    EXPECT_EQ(t->ullEndOfData, 45 * MiB);
    EXPECT_EQ(run(kRewind).text, "good len=0");
    checked(30, t.t);
    EXPECT_EQ(0u, TDEUnloadTape_Clnt(drv));
}

// Overwriting a tape-on-demand tape from the beginning gives back its space behind the head, and the
// tape keeps only what was written since.
TEST_F(tle_drive_data_fc, OverwritingATapeOnDemandShrinksIt) {
    start_mgtd({"tle_vdevop result 0", "tle_expand result 0", "tle_shrink_tape result 180"});
    make_drive(7, KBV_TRANSPORT_FC);
    gbEarlyCB = 0;
    add_tape(31, 400 * MiB);
    TapeRec t;
    TAPE_PROPERTY p = property(400 * MiB, 200 * MiB, true, 200 * MiB, 20);
    ASSERT_EQ(0u, V_PrepNewTape(kClient, 31, "SHRINK", t.t, &p));
    ASSERT_EQ(0u, TDELoadTape_Clnt(drv, t.t));
    take_attentions();
    std::vector<uint8_t> b = pattern(15 * MiB, 4);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(write(b).text, "good len=0") << i;
    EXPECT_EQ(run(wfm(1)).text, "good len=0");
    EXPECT_EQ(t->ullAllocatedSizeB, 260 * MiB);  // three steps of 20 MiB
    EXPECT_EQ(run(kRewind).text, "good len=0");
    std::vector<uint8_t> small = pattern(65536, 5);
    EXPECT_EQ(write(small).text, "good len=0");
    EXPECT_EQ(lines_of("tle_shrink_tape"), "tle_shrink_tape N 31 161\n");
    EXPECT_EQ(t->ullAllocatedSizeB, 180 * MiB);
    EXPECT_EQ(t->ullEndOfData, 65536u);
    EXPECT_EQ(t->ulNoOfFileMarks, 0u);
    EXPECT_EQ(run(kRewind).text, "good len=0");
    Seen r = run(read6(65536), {}, 65536);
    EXPECT_EQ(r.text, "good len=65536");
    EXPECT_TRUE(r.data == small);
    EXPECT_EQ(run(read6(65536), {}, 65536).text, "8/00/05 info=65536 len=0");
    checked(31, t.t);
    EXPECT_EQ(check(31)["allocated"], std::to_string(180 * MiB));
    EXPECT_EQ(0u, TDEUnloadTape_Clnt(drv));
}

// ERASE ends the tape at the head: later blocks and marks are gone, and writing goes on from there.
TEST_F(tle_drive_data_fc, EraseEndsTheTapeAtTheHead) {
    make_drive(7, KBV_TRANSPORT_FC);
    VIRTUAL_TAPE *t = load_new(32, 400, "ERASE1");
    take_attentions();
    std::vector<Step> steps = {
        {"block 0", write6(8192), 8192, 0, "good len=0"},
        {"block 1", write6(8192), 8192, 0, "good len=0"},
        {"a mark", wfm(1), 0, 0, "good len=0"},
        {"block 3", write6(8192), 8192, 0, "good len=0"},
        {"to block 1", locate(1), 0, 0, "good len=0"},
        {"erase", kErase, 0, 0, "good len=0"},
        {"end of data at the head", read6(8192), 0, 8192, "8/00/05 info=8192 len=0"},
        {"no mark is left", space(1, 1), 0, 0, "8/00/05 info=1 len=0"},
        {"a new block 1", write6(4096), 4096, 0, "good len=0"},
        {"rewind", kRewind, 0, 0, "good len=0"},
        {"block 0 is kept", read6(8192), 0, 8192, "good len=8192", "step 0"},
        {"then the new block", read6(8192), 0, 8192, "0/00/00 ILI info=4096 len=4096", "step 8"},
        {"then the end", read6(8192), 0, 8192, "8/00/05 info=8192 len=0"},
    };
    play(steps);
    EXPECT_EQ(t->ullEndOfData, 8192u + 4096);
    EXPECT_EQ(t->ulNoOfFileMarks, 0u);
    checked(32, t);
}

// Writing from the beginning of a tape made in an older layout moves it to the current one: the
// 160 MiB header area (WRITE) and the file-mark table version 2 (WRITE FILEMARKS).
TEST_F(tle_drive_data_fc, WritingFromTheBeginningLeavesOlderLayouts) {
    make_drive(7, KBV_TRANSPORT_FC);
    gbEarlyCB = 0;  // the test changes the tape's record between commands
    VIRTUAL_TAPE *t = load_new(33, 400, "OLDFMT");
    take_attentions();
    t->ulTapeHdrSize512B = TLE_OLD_TAPE_HDR_512B;
    t->uiPrevFMTableVersion = 1;
    EXPECT_EQ(run(wfm(1)).text, "good len=0");
    EXPECT_EQ(t->uiPrevFMTableVersion, 2u);
    EXPECT_EQ(1, tle_test_traced("TLE_INFO: Tape [OLDFMT] 33, overwriting old FM tape format, switching from v1 to v2"));
    EXPECT_EQ(run(kRewind).text, "good len=0");
    EXPECT_EQ(write(pattern(4096, 1)).text, "good len=0");
    EXPECT_EQ(t->ulTapeHdrSize512B, TLE_TAPE_HDR_512B);
    EXPECT_EQ(t->ullEarlyWarningLocB, 400 * MiB - 176 * MiB);
    EXPECT_EQ(1, tle_test_traced("TLE_INFO: Tape [OLDFMT] 33, overwriting old format tape, switching to new format"));
    EXPECT_EQ(run(kRewind).text, "good len=0");
    EXPECT_EQ(run(read6(4096), {}, 4096).data, pattern(4096, 1));
    checked(33, t);
}

}  // namespace

// Fault sweep of a host's session: two files (two blocks and one) each ended by a file mark, every
// write of the tape's device failed in turn, each case on a new tape. The failed WRITE or WRITE
// FILEMARKS answers CHECK CONDITION; after the tape is unloaded and loaded again the independent
// reader finds the device clean with every mark answered GOOD, and each file so ended reads back with
// the MD5 the host wrote; the next WRITE FILEMARKS succeeds. A write the drive takes back and does
// again may leave every answer GOOD, the tape then whole. With compression on, each block's
// compression refused in turn: the block is stored as sent, and reads back the same.
namespace {

// Kinds: "write", the tape device's writes (compression off); "compress", the module's compression of
// each block (the request refused as out of memory; compression on).
class tle_drive_data_sweep : public tle_drive_data_fc {
  protected:
    void TearDown() override {
        kbv_test_fail_after(kCompressRequest, 0, 0, 0);
        tle_drive_data_fc::TearDown();
    }
    static constexpr unsigned kCompressRequest = 0x10;
    void sweep(const std::string &kind);
};

TEST_F(tle_drive_data_sweep, SweepOfTheTapeWritesOfTwoFiles) { sweep("write"); }
TEST_F(tle_drive_data_sweep, SweepOfTheCompressionsOfTwoFiles) { sweep("compress"); }

void tle_drive_data_sweep::sweep(const std::string &kind) {
    const bool compress = kind == "compress";
    make_drive(7, KBV_TRANSPORT_FC, compress);
    // Each write answered after its bookkeeping, a failure then the command's own; a compressed write
    // is answered as the copy is made (the module compresses only such writes).
    gbEarlyCB = compress ? 1 : 0;
    const std::vector<std::vector<uint8_t>> files[] = {{pattern(65536, 1), pattern(1000, 2)}, {pattern(32768, 3)}};
    uint32_t vid = 40;
    // The tape out of the drive, as the library's unload leaves it: empty and ready for the next.
    // The unit attentions a load raises (power-on only at the first), taken.
    auto settle = [&] {
        for (int i = 0; i < 3 && run(kTur).text != "good len=0"; ++i) {
        }
    };
    auto unload = [&] {
        TDEUnloadTape_Clnt(drv);
        drv->pVirtualTape = nullptr;
        drv->iDriveStatus = 1;
    };
    // Runs the session on a new tape, the fault armed once it is loaded; answers the fault's id, the
    // marks answered GOOD and the first answer that was not.
    auto session = [&](std::function<int()> arm, int *id, VIRTUAL_TAPE **tp, int *marks, std::string *failed) {
        char bc[16];
        snprintf(bc, sizeof bc, "SWEEP%02u", vid);
        *tp = load_new(vid, 400, bc);
        settle();
        *id = arm();
        *marks = 0;
        failed->clear();
        for (const auto &file : files) {
            for (const auto &b : file) {
                std::string t = write(b).text;
                if (t != "good len=0") return void(*failed = "WRITE: " + t);
            }
            std::string t = run(wfm(1)).text;
            if (t != "good len=0") return void(*failed = "WRITE FILEMARKS: " + t);
            ++*marks;
        }
    };
    // Writes of the loaded tape's device, or the module's compressions.
    auto fault_of = [&](int skip, bool counting) {
        if (compress) {
            kbv_test_fail_after(kCompressRequest, counting ? 0 : ENOMEM, skip, counting ? -1 : 1);
            return 0;
        }
        san_fault f{SAN_F_MEDIUM_ERROR, 0, -1};
        f.opcode = 0x2A;
        f.lba_first = dev_offset(vid) / 512;
        f.skip = skip;
        f.count = 1;
        f.counting = counting;
        return kbv_test_fault(f);
    };
    VIRTUAL_TAPE *t = nullptr;
    int marks = 0;
    std::string failed;
    ++vid;
    int id = -1;
    session([&] { return fault_of(0, true); }, &id, &t, &marks, &failed);
    auto disarm = [&](int id) {
        int seen = compress ? kbv_test_fail_seen(kCompressRequest) : san_fault_seen(kbv_test_san(), id);
        if (compress)
            kbv_test_fail_after(kCompressRequest, 0, 0, 0);
        else
            kbv_test_fault_clear(id);
        return seen;
    };
    const int n = disarm(id);
    ASSERT_EQ("", failed);
    ASSERT_EQ(2, marks);
    unload();
    printf("tape session: %s N=%d\n", kind.c_str(), n);
    for (int k : bvtest_sweep_ks(kind, n)) {
        std::string name = bvtest_sweep_name("tape session", kind, k);
        ++vid;
        session([&] { return fault_of(k - 1, false); }, &id, &t, &marks, &failed);
        disarm(id);
        if (!failed.empty()) {
            EXPECT_NE(std::string::npos, failed.find(" 3/")) << name << ": " << failed;
        }
        unload();
        ASSERT_EQ(0u, TDELoadTape_Clnt(drv, t)) << name << errors();
        settle();
        Check c = check(vid);
        EXPECT_EQ(0, c.rc) << name << ": " << c.errors;
        EXPECT_LE(marks, std::stoi(c["file_marks"])) << name << ": a mark answered GOOD is not on the tape";
        EXPECT_EQ("good len=0", run(kRewind).text) << name;
        for (int fno = 0; fno < marks; ++fno) {
            std::vector<uint8_t> wrote, back;
            for (const auto &b : files[fno]) {
                wrote.insert(wrote.end(), b.begin(), b.end());
                Seen s = run(read6(65536), {}, 65536, false);
                back.insert(back.end(), s.data.begin(), s.data.end());
            }
            EXPECT_EQ(md5_hex(wrote), md5_hex(back)) << name << ": file " << fno;
            EXPECT_EQ("0/00/01 FM info=65536 len=0", run(read6(65536), {}, 65536).text) << name << ": file " << fno;
        }
        EXPECT_EQ("good len=0", run(wfm(1)).text) << name << ": the next command";
        unload();
    }
}

}  // namespace
