// Sector and buffer I/O of both families on the pass-through node stand-in: the CDBs the SAN's command
// log records, the bytes dd and cmp find in the backing files, limits refused with nothing sent.
#include "scsi_sector.h"

#include "bv_byteorder.h"
#include "bvntrace.h"
#include "kbv_node.h"
#include "label_util.h"
#include "mgr_testroot.h"
#include "scsi_exec.h"

namespace {

// Runs the sector calls against a simulated SAN and checks them from several sides: the returned
// code, the CDBs in the command log, the trace text and the bytes in the backing files. Tests put
// data in place, switch the log on, make calls and then compare. Reading the log also empties it,
// so each check sees only the commands sent since the last one. The handles carry the adapter in
// the top byte and the target id in bits 8-15, so kSmall is adapter 1, id 1, and nothing answers
// at kAbsent.
const uint32_t kD0 = 0x01000000, kSmall = 0x01000100, kBig = 0x01000300, kAbsent = 0x01000900;
// Cast to int because the calls return these codes as negative ints.
const int kIoError = int(0x80000004u), kNotFound = int(0x80000002u), kConflict = int(0x8000000Bu);

// Adds to the common fixture a decoded view of the read and write commands and the text of the
// trace log.
class bvnmgr_sector : public MgrTest {
  protected:
    struct Rw {
        uint8_t op;
        uint32_t lba, count;
        // Lets EXPECT_EQ compare whole command lists, covering order and number as well as
        // content.
        bool operator==(const Rw &o) const { return op == o.op && lba == o.lba && count == o.count; }
    };
    // The READ(10)/WRITE(10) commands of the log.
    std::vector<Rw> rw_log() {
        std::vector<Rw> out;
        // Skips other commands, such as the INQUIRY of a probe, and decodes the LBA and count from
        // where rw10 stores them.
        for (auto &e : log())
            if (e.cdb[0] == 0x28 || e.cdb[0] == 0x2A)
                out.push_back({e.cdb[0], load_be32(&e.cdb[2]), load_be16(&e.cdb[7])});
        return out;
    }
    std::string trace() { return bvtest_read_file(tlog_path()); }
};

// 1000 bytes are one whole sector and a 488-byte tail, hence two one-sector reads.
TEST_F(bvnmgr_sector, ReadDiskChunksAndTail) {
    std::string data = mgr_pattern(1 << 20, 1);
    put("d0", 0, data);
    log_on();
    std::vector<uint8_t> buf(1000, 0xEE);
    ASSERT_EQ(0, Read_Disk(kD0, 0, 10, buf.data(), 1000));
    EXPECT_EQ((std::vector<Rw>{{0x28, 10, 1}, {0x28, 11, 1}}), rw_log());
    EXPECT_EQ(dd("d0", 10, 2).substr(0, 1000), std::string(buf.begin(), buf.end()));

    // 128-sector chunks of 512 bytes: 512 KiB in eight reads, 1 MiB in sixteen.
    for (uint32_t kib : {512u, 1024u}) {
        SCOPED_TRACE(kib);
        buf.assign(kib * 1024, 0);
        ASSERT_EQ(0, Read_Disk(kD0, 0, 0, buf.data(), kib * 1024));
        auto rws = rw_log();
        // One chunk is 128 * 512 bytes = 64 KiB, so kib / 64 is the number of commands.
        ASSERT_EQ(kib / 64, rws.size());
        for (uint32_t i = 0; i < kib / 64; ++i) EXPECT_EQ((Rw{0x28, 128 * i, 128}), rws[i]);
        EXPECT_EQ(data.substr(0, kib * 1024), std::string(buf.begin(), buf.end()));
    }

    // The GUID form reads the same; a length of 0 sends nothing.
    std::vector<uint8_t> g(1536);
    ASSERT_EQ(0, Read_Disk_guid(kMgrGuid0, 0, 100, g.data(), 1536));
    EXPECT_EQ(dd("d0", 100, 3), std::string(g.begin(), g.end()));
    // Drops the commands of the GUID read so that the zero-length read starts from an empty log.
    log();
    EXPECT_EQ(0, Read_Disk(kD0, 0, 0, g.data(), 0));
    EXPECT_TRUE(log().empty());
}

TEST_F(bvnmgr_sector, WriteDiskPadsTheTailWithZeros) {
    // Filled with 0xFF so that zeros behind the tail can only come from the padding.
    put("d0", 20, std::string(1024, '\xFF'));
    std::string data = mgr_pattern(600, 2);
    log_on();
    ASSERT_EQ(0, Write_Disk(kD0, 0, 20, data.data(), 600));
    EXPECT_EQ((std::vector<Rw>{{0x2A, 20, 1}, {0x2A, 21, 1}}), rw_log());
    // 600 bytes end 88 bytes into the second sector, leaving 1024 - 600 = 424 to pad.
    std::string want = data + std::string(424, '\0');
    bvtest_write_file(root.sub("/tmp/want.bin"), want);
    int rc = -1;
    std::string out = bvtest_run("dd if=" + backing("d0") +
                                     " bs=512 skip=20 count=2 status=none of=" + root.sub("/tmp/got.bin") +
                                     " && cmp " + root.sub("/tmp/want.bin") + " " + root.sub("/tmp/got.bin"),
                                 &rc);
    EXPECT_EQ(0, rc) << out;

    // The GUID family writes through the unit that carries the GUID.
    std::string g = mgr_pattern(2048, 3);
    // 2048 bytes are exactly four sectors, so this write has no padded tail.
    ASSERT_EQ(0, Write_Disk_guid(kMgrGuid0, 0, 40, g.data(), 2048));
    EXPECT_EQ(g, dd("d0", 40, 4));
}

// Lays out the SAN anew for each kernel setting and checks that Write_Disk cuts its chunks to the
// resulting limit. Here a setting of 100 gives 128 and 4096 gives 2048, while no setting gives
// 1024.
TEST_F(bvnmgr_sector, WriteChunksFollowTheNodesTransferLimit) {
    struct {
        const char *kernel;
        int sectors;
    } cases[] = {
        {R"(<kernel qscsi_max_sectors="100"/>)", 128},
        {R"(<kernel qscsi_max_sectors="1024"/>)", 1024},
        {R"(<kernel/>)", 1024},
        {R"(<kernel qscsi_max_sectors="4096"/>)", 2048},
        {R"(<kernel unloaded="kqscsi"/>)", 128},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.kernel);
        std::string xml = kMgrSan;
        // 26 is the length of the replaced element, so the new text takes its place exactly.
        xml.replace(xml.find(R"(<kernel queue_depth="16"/>)"), 26, c.kernel);
        lay_out(xml);
        EXPECT_EQ(c.sectors, get_max_sector_count());
        // With the module unloaded only the reported limit is checked, and no write is tried.
        if (std::string(c.kernel).find("unloaded") != std::string::npos) continue;
        // Two full chunks and five sectors over. With a limit of 128 that is 261 sectors, written
        // at LBAs 7, 135 and 263.
        uint32_t n = uint32_t(c.sectors) * 2 + 5;
        std::string data = mgr_pattern(n * 512, 4);
        log_on();
        ASSERT_EQ(0, Write_Disk(kD0, 0, 7, data.data(), n * 512));
        uint32_t s = uint32_t(c.sectors);
        EXPECT_EQ((std::vector<Rw>{{0x2A, 7, s}, {0x2A, 7 + s, s}, {0x2A, 7 + 2 * s, 5}}), rw_log());
        EXPECT_EQ(data, dd("d0", 7, n));
    }
}

TEST_F(bvnmgr_sector, CountsOverOneRecordAreRefusedWithNothingSent) {
    // Static because about 32 MiB would not suit the stack.
    static uint8_t big[65537u * 512];
    log_on();
    // The calls run while this table is being filled, so the log checked after the loop covers all
    // of them. 8192 sectors of 512 bytes and 4096 of 1024 are both 4194304 bytes, one over the
    // record limit even before a header is added. 65536 sectors of 1 byte would fit a record but
    // not the 16-bit count.
    struct {
        const char *what;
        int r;
    } cases[] = {
        {"Read_Sectors 8192", Read_Sectors(kD0, 0, 0, 8192, big)},
        {"Read_Sectors 65537", Read_Sectors(kD0, 0, 0, 65537, big)},
        {"Write_Sectors 8192", Write_Sectors(kD0, 0, 0, 8192, big)},
        {"Read_Sectors_guid 8192", Read_Sectors_guid(kMgrGuid0, 0, 0, 8192, big)},
        {"Write_Sectors_guid 65537", Write_Sectors_guid(kMgrGuid0, 0, 0, 65537, big)},
        {"QS_SCSI_Read_Sectors over the record", QS_SCSI_Read_Sectors(kD0, 0, 0, 4096, 1024, big)},
        {"QS_SCSI_Read_Sectors over the CDB's count", QS_SCSI_Read_Sectors(kD0, 0, 0, 1, 65536, big)},
        {"QS_SCSI_Read_Sectors_guid over the record",
         QS_SCSI_Read_Sectors_guid(kMgrGuid0, 0, 0, 512, 8192, big)},
    };
    for (auto &c : cases) EXPECT_EQ(kIoError, c.r) << c.what;
    EXPECT_TRUE(log().empty());
    // Null buffers get the bad-argument code, not the one for exceeded limits.
    for (int r : {Read_Sector(kD0, 0, 0, nullptr), Write_Disk(kD0, 0, 0, nullptr, 512),
                  Read_Disk_guid(kMgrGuid0, 0, 0, nullptr, 512), QS_SCSI_Read_Buffer(kD0, 0, 16, nullptr)})
        EXPECT_EQ(kNotFound, r);
    // The most one record carries goes through.
    EXPECT_EQ(0, Read_Sectors(kD0, 0, 0, 8191, big));
    // One command shows two things: 8191 sectors are not split, and the null-buffer calls above
    // sent nothing.
    EXPECT_EQ(1u, log().size());
}

// A medium error at LBA 50 fails each read that covers it. The expected trace shows the LBA where
// the command started, not the bad one: the read of 48 to 51 reports 48.
TEST_F(bvnmgr_sector, FailedReadsLeaveZerosAndTraceTheSense) {
    san_fault f{SAN_F_MEDIUM_ERROR, unit("d0"), -1, 50, 50};
    fault(f);
    std::vector<uint8_t> buf(4096, 0xEE);
    EXPECT_EQ(kIoError, Read_Sector(kD0, 0, 50, buf.data()));
    // The buffer held 0xEE before, so the zeros show that it was cleared ahead of the failed
    // command.
    EXPECT_EQ(std::vector<uint8_t>(512, 0), std::vector<uint8_t>(buf.begin(), buf.begin() + 512));
    EXPECT_EQ(kIoError, Read_Sectors_guid(kMgrGuid0, 0, 48, 4, buf.data()));
    // Both sectors are whole and go out as one command from LBA 49, which is why the plural trace
    // text is expected.
    EXPECT_EQ(kIoError, Read_Disk(kD0, 0, 49, buf.data(), 1024));
    // QS_SCSI_Read_Sectors clears only its first sector.
    buf.assign(4096, 0xEE);
    EXPECT_EQ(kIoError, QS_SCSI_Read_Sectors(kD0, 0, 50, 1024, 2, buf.data()));
    EXPECT_EQ(std::vector<uint8_t>(1024, 0), std::vector<uint8_t>(buf.begin(), buf.begin() + 1024));
    // Two sectors of 1024 were asked for; the second of them, and the 2048 bytes behind the
    // request, keep their 0xEE.
    EXPECT_EQ(std::vector<uint8_t>(3072, 0xEE), std::vector<uint8_t>(buf.begin() + 1024, buf.end()));
    std::string t = trace();
    for (const char *line :
         {"INFO: ReadSector(50) fail (03 11 00)", "INFO: ReadSectors(48) fail (03 11 00)",
          "INFO: ReadSectors(49) fail (03 11 00)", "INFO: QS_SCSI_Read_Sectors(50) fail (03 11 00)"})
        EXPECT_NE(std::string::npos, t.find(line)) << line << "\n" << t;
    // Without this the next read of LBA 50 would fail as well.
    san_fault_clear(san(), -1);
    // Two 512-byte blocks asked as two of 1024: the unit delivers 1024 bytes, the rest stays zero.
    EXPECT_EQ(0, QS_SCSI_Read_Sectors(kD0, 0, 50, 1024, 2, buf.data()));
    EXPECT_EQ(dd("d0", 50, 2), std::string(buf.begin(), buf.begin() + 1024));
    // This range still held 0xEE after the failed read, and qs_read_sectors clears only the first
    // 1024 bytes, so the zeros come from the layer below it.
    EXPECT_EQ(std::vector<uint8_t>(1024, 0), std::vector<uint8_t>(buf.begin() + 1024, buf.begin() + 2048));

    // A device nobody serves: the write is tried and fails.
    EXPECT_EQ(kIoError, Write_Sector(kAbsent, 0, 1, buf.data()));
    // No sense data came back, so the trace shows the zeroed sense buffer.
    EXPECT_NE(std::string::npos, trace().find("INFO: WriteSector(1) fail (00 00 00)"));
}

// Follows one reservation as it passes between two paths to the same disk. The order matters,
// because each step relies on who holds the disk after the one before.
TEST_F(bvnmgr_sector, ReservationThroughAnotherPathConflicts) {
    const uint32_t other = 0x02000000;  // d0's second path
    EXPECT_EQ(0, QS_SCSI_Reserve_Ctl(kD0, 0, 1));
    EXPECT_EQ(kConflict, QS_SCSI_Reserve_Ctl(other, 0, 1));
    EXPECT_EQ(0, QS_SCSI_Reserve_Ctl(other, 0, 0));  // a release never conflicts
    // Still a conflict: the release from the path that does not hold the reservation succeeded but
    // freed nothing.
    EXPECT_EQ(kConflict, QS_SCSI_Reserve_Ctl(other, 0, 1));
    EXPECT_EQ(0, QS_SCSI_Reserve_Ctl(kD0, 0, 0));
    EXPECT_EQ(0, QS_SCSI_Reserve_Ctl(other, 0, 1));
    EXPECT_EQ(kConflict, QS_SCSI_Reserve_Ctl_guid(kMgrGuid0, 0, 1));  // the GUID reaches the first path
    EXPECT_EQ(0, QS_SCSI_Reserve_Ctl(other, 0, 0));
    // Works now because the other path has released; the same call conflicted two steps earlier.
    EXPECT_EQ(0, QS_SCSI_Reserve_Ctl_guid(kMgrGuid0, 0, 1));
    EXPECT_EQ(0, QS_SCSI_Reserve_Ctl_guid(kMgrGuid0, 0, 0));
    // A flag other than 0 or 1 is refused as a bad argument.
    EXPECT_EQ(kNotFound, QS_SCSI_Reserve_Ctl(kD0, 0, 2));
    // An absent device yields no conflict status, so the negative result is mapped to the I/O
    // error.
    EXPECT_EQ(kIoError, QS_SCSI_Reserve_Ctl(kAbsent, 0, 1));
}

TEST_F(bvnmgr_sector, CapacityUnitReadyAndModeSense) {
    // Starts nonzero so that a count left unwritten would show.
    uint32_t count = 9;
    EXPECT_EQ(512u, GetSectorSize(kBig, &count));
    EXPECT_EQ(2097152u, count);
    EXPECT_EQ(512u, GetSectorSize_guid(kMgrGuid0, &count));
    EXPECT_EQ(8192u, count);
    EXPECT_EQ(0u, GetSectorSize(kAbsent, &count));
    // The count from the previous device must not survive a failed call.
    EXPECT_EQ(0u, count);
    // kD0 does answer, so the 0 here comes from the null count pointer alone.
    EXPECT_EQ(0u, GetSectorSize(kD0, nullptr));

    EXPECT_EQ(0, perform_testunitready(1, 0, 0, 0));
    EXPECT_EQ(-1, perform_testunitready(1, 0, 9, 0));
    kbv_qscsi_test_reset();
    // Gives -1 like the absent id above, but the open counter shows the reason: LUN 300 does not
    // pack into a handle and no device is opened.
    EXPECT_EQ(-1, perform_testunitready(1, 0, 0, 300));
    EXPECT_EQ(0u, kbv_qscsi_test_opens());
    sense_fault("d0", 2, 4, 2, 0x00);
    // The unit exists but reports sense key 2, and the executor's own negative value comes back
    // unmapped.
    EXPECT_EQ(-5, perform_testunitready(1, 0, 0, 0));
    san_fault_clear(san(), -1);

    uint8_t m[255];
    ASSERT_EQ(255, perform_modesense(kD0, 0x3F, m, 255));
    // The length byte does not count itself, so the 4-byte header alone would give 3; more means
    // that page data followed.
    EXPECT_GT(m[0], 3);  // mode data length
    uint8_t m10[300];
    ASSERT_EQ(300, perform_modesense10(kD0, 0x3F, 0, m10, 300));
    // Same reasoning with an 8-byte header and a 2-byte length field, where the header alone gives
    // 6.
    EXPECT_GT(load_be16(m10), 6);
    // 256 is the first length that the one-byte field cannot hold.
    EXPECT_EQ(-1, perform_modesense(kD0, 0x3F, m10, 256));
    log_on();
    // 0x123 has two different bytes, so swapped length bytes would be noticed.
    perform_modesense10(kD0, 0x08, 0x01, m10, 0x123);
    auto e = log();
    ASSERT_EQ(1u, e.size());
    EXPECT_EQ((std::vector<uint8_t>{0x5A, 0, 0x08, 0x01, 0, 0, 0, 0x01, 0x23, 0}), e[0].cdb);
}

TEST_F(bvnmgr_sector, DataBufferRoundTrip) {
    std::string data = mgr_pattern(4096, 5);
    log_on();
    ASSERT_EQ(0, QS_SCSI_Write_Buffer(kD0, 0, 4096, data.data()));
    std::vector<uint8_t> back(4096);
    ASSERT_EQ(0, QS_SCSI_Read_Buffer(kD0, 0, 4096, back.data()));
    EXPECT_EQ(data, std::string(back.begin(), back.end()));
    auto e = log();
    ASSERT_EQ(2u, e.size());
    // 4096 is 0x001000, so only the middle length byte, at index 7, is set.
    EXPECT_EQ((std::vector<uint8_t>{0x3B, 2, 0, 0, 0, 0, 0, 0x10, 0, 0}), e[0].cdb);
    EXPECT_EQ((std::vector<uint8_t>{0x3C, 2, 0, 0, 0, 0, 0, 0x10, 0, 0}), e[1].cdb);
    EXPECT_EQ(4096u, e[0].dataout_len);
    // Emptied so that the GUID read has to bring the data in again.
    back.assign(4096, 0);
    ASSERT_EQ(0, QS_SCSI_Read_Buffer_guid(kMgrGuid0, 0, 4096, back.data()));
    EXPECT_EQ(data, std::string(back.begin(), back.end()));
    EXPECT_EQ(0, QS_SCSI_Write_Buffer_guid(kMgrGuid0, 0, 16, data.data()));
    EXPECT_EQ(kIoError, QS_SCSI_Read_Buffer(kAbsent, 0, 16, back.data()));
    // The number in the trace is the requested length, 16, as buffer commands have no LBA.
    EXPECT_NE(std::string::npos, trace().find("INFO: QS_SCSI_Read_Buffer(16) fail (00 00 00)"));
}

TEST_F(bvnmgr_sector, LunInTheCdbAndTheOpeningForms) {
    std::string data = mgr_pattern(1024, 6);
    put("small", 3, data);
    log_on();
    std::vector<uint8_t> buf(700);
    // Nonzero at the start, so the later 0 proves that the call wrote it.
    int host = 9;
    ASSERT_EQ(0, Read_Disk1(kSmall, 1, 3, buf.data(), 700, &host));
    EXPECT_EQ(0, host);
    auto e = log();
    // 700 bytes are 512 and 188, and this path sends one command per sector.
    ASSERT_EQ(2u, e.size());
    EXPECT_EQ(0x20, e[0].cdb[1]);  // LUN 1 in bits 5-7
    EXPECT_EQ(4u, load_be32(&e[1].cdb[2]));
    EXPECT_EQ(data.substr(0, 700), std::string(buf.begin(), buf.end()));
    // The host status of the last command is reported.
    san_fault reset{SAN_F_HOST_STATUS, unit("small"), -1};
    reset.status = 8;
    // Meant for a single command, so the reads further down are not affected.
    reset.count = 1;
    fault(reset);
    // The call succeeds although the host status is nonzero, so a caller who cares must look at
    // both.
    ASSERT_EQ(0, Read_Sector1(kSmall, 0, 3, buf.data(), &host));
    EXPECT_EQ(8, host);

    buf.assign(700, 0);
    EXPECT_EQ(0, Read_DiskEX(1, 0, 1, 0, 3, buf.data(), 700));
    EXPECT_EQ(data.substr(0, 700), std::string(buf.begin(), buf.end()));
    EXPECT_EQ(0, Read_DiskEX1(1, 0, 1, 0, 3, buf.data(), 700, &host));
    EXPECT_EQ(kNotFound, Read_DiskEX(1, 0, 9, 0, 3, buf.data(), 700));
    // Adapter 256 is answered as not found, just like an absent id.
    EXPECT_EQ(kNotFound, Read_DiskEX1(256, 0, 1, 0, 3, buf.data(), 700, &host));
    EXPECT_NE(std::string::npos, trace().find("INFO: Read_DiskEX() device (1 0 9 0) not found"));
}

TEST_F(bvnmgr_sector, ClearSectorAndTheGuidTextEntryPoints) {
    put("small", 5, std::string(512, 'Z'));
    put("d0", 6, std::string(512, 'Z'));
    SCSIAddress small{1, 0, 1, 0}, absent{1, 0, 9, 0};
    log_on();
    EXPECT_EQ(kNotFound, Clear_Sector(3, &small, 5));
    EXPECT_EQ(kNotFound, Clear_Sector_guid(0, kMgrGuid0, 6));
    // kind is checked before the probe, so not even an INQUIRY is logged.
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(std::string(512, 'Z'), dd("small", 5, 1));
    EXPECT_EQ(0, Clear_Sector(1, &small, 5));
    EXPECT_EQ(std::string(512, '\0'), dd("small", 5, 1));
    EXPECT_EQ(kNotFound, Clear_Sector(1, &absent, 5));
    EXPECT_EQ(0, ConsoleClearSectorGUID(2, kMgrGuid0Text, 6));
    EXPECT_EQ(std::string(512, '\0'), dd("d0", 6, 1));

    std::string data = mgr_pattern(1000, 7);
    // Upper case without dashes names the same disk as kMgrGuid0Text; reading back through the
    // other spelling confirms it.
    EXPECT_EQ(0, ConsoleWriteDiskGUID(1, "6A0B1C2D3E4F50617283940A1B2C3D4E", 30, data.data(), 1000));
    std::vector<uint8_t> back(1000);
    EXPECT_EQ(0, ConsoleReadDiskGUID(kMgrGuid0Text, 0, 30, back.data(), 1000));
    EXPECT_EQ(data, std::string(back.begin(), back.end()));
    // 1000 bytes fill two sectors but for 24 bytes, which are padded with zeros.
    EXPECT_EQ(data + std::string(24, '\0'), dd("d0", 30, 2));

    // A GUID nobody serves: the read is refused after the probe, the write is tried and fails.
    const char *nobody = "00112233-4455-6677-8899-aabbccddeeff";
    EXPECT_EQ(kNotFound, ConsoleReadDiskGUID(nobody, 0, 0, back.data(), 512));
    // The codes differ because the write goes on after a failed probe and so reports the failed
    // command.
    EXPECT_EQ(kIoError, ConsoleWriteDiskGUID(1, nobody, 0, data.data(), 512));
    EXPECT_EQ(kNotFound, ConsoleClearSectorGUID(1, nobody, 0));
    std::string t = trace();
    EXPECT_NE(std::string::npos,
              t.find("INFO:ConsoleReadDiskGUID() device (00112233-4455-6677-8899-aabbccddeeff) not found"));
    EXPECT_NE(std::string::npos, t.find("INFO: WriteSector(0) fail (00 00 00)"));

    // Malformed texts: nothing is opened.
    kbv_qscsi_test_reset();
    // Too few digits (30), too many (33), no hex digits, and a valid GUID with extra characters
    // behind it.
    for (const char *bad : {"6a0b1c2d-3e4f-5061-7283-940a1b2c3d", "6a0b1c2d3e4f50617283940a1b2c3d4e5", "zz",
                            "6a0b1c2d-3e4f-5061-7283-940a1b2c3d4e-x"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(kNotFound, ConsoleReadDiskGUID(bad, 0, 0, back.data(), 512));
        EXPECT_EQ(kNotFound, ConsoleWriteDiskGUID(1, bad, 0, data.data(), 512));
        EXPECT_EQ(kNotFound, ConsoleClearSectorGUID(1, bad, 0));
    }
    EXPECT_EQ(kNotFound, ConsoleReadDiskGUID(nullptr, 0, 0, back.data(), 512));
    // Covers the null text too: none of these calls got as far as opening a device.
    EXPECT_EQ(0u, kbv_qscsi_test_opens());
}

}  // namespace
