// The SCSI layer stand-in through the node wrappers only: sg version 2 and SG_IO, the block and tape
// nodes' requests, and the kernel request files, read back with sg3-utils, lsscsi and the journal.
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <scsi/scsi.h>
#include <scsi/sg.h>

#include "san_nodes.h"
#include "scsilayer.h"

namespace {

// Drives the device nodes under /dev with hand-built SCSI commands and checks what comes back,
// then attaches and detaches paths by writing text to the proc and sysfs request files. The
// version-2 tests build a packet with v2(), write it to an sg node and read the reply from the
// same descriptor, while the ioctl tests fill a header and get the outcome back in place. Tests
// that change the device set compare lsscsi() listings taken before and after, and journal() shows
// which requests were taken and in what order. Faults have to be set before the command that is
// meant to meet them.
class scsilayer : public SanNodesTest {
  protected:
    // A version-2 request: header, CDB, data-out.
    static std::vector<uint8_t> v2(const std::vector<uint8_t> &cdb, int reply_data, const std::vector<uint8_t> &out = {},
                                   bool twelve = false, int pack_id = 0) {
        // Header, CDB and data-out lie back to back with no padding. The header has no field for
        // the CDB's length, so the receiver must work it out from the opcode and the twelve_byte
        // flag to find where the data-out starts.
        std::vector<uint8_t> b(sizeof(sg_header) + cdb.size() + out.size(), 0);
        sg_header h{};
        h.pack_len = int(b.size());
        // reply_len counts the header too. A command that returns no data still asks for
        // sizeof(sg_header) bytes, and an INQUIRY of 96 bytes asks for the header plus 96.
        h.reply_len = int(sizeof(sg_header)) + reply_data;
        h.pack_id = pack_id;
        h.twelve_byte = twelve;
        memcpy(b.data(), &h, sizeof h);
        memcpy(b.data() + sizeof h, cdb.data(), cdb.size());
        if (!out.empty()) memcpy(b.data() + sizeof h + cdb.size(), out.data(), out.size());
        return b;
    }
    // Kernel names (-k): the placeholders carry no device numbers for lsscsi to match.
    std::string lsscsi() { return bvtest_run("lsscsi --sysfsroot=" + root.sub("/sys") + " -k -g"); }
    // Writes a request text to a kernel request file; the write's answer or -errno.
    static long request(const std::string &file, const std::string &text) {
        int fd = bv_open(file.c_str(), O_WRONLY);
        if (fd < 0) return -errno;
        ssize_t r = bv_write(fd, text.data(), text.size());
        // errno is saved before the close, which may overwrite it.
        int err = errno;
        bv_close(fd);
        return r < 0 ? -err : long(r);
    }
    std::string journal() { return bvtest_read_file(root.sub("/var/san/requests")); }
};

TEST_F(scsilayer, SgVersionTwoWriteThenRead) {
    int fd = bv_open("/dev/sg1", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0) << strerror(errno);
    std::vector<uint8_t> reply(sizeof(sg_header) + 4096);
    EXPECT_EQ(-1, bv_read(fd, reply.data(), reply.size()));   // nothing waits: never blocks
    EXPECT_EQ(EAGAIN, errno);

    // INQUIRY with an allocation length of 96. The pack_id of 7 is a free tag that must come back
    // in the reply's header.
    std::vector<uint8_t> req = v2({0x12, 0, 0, 0, 96, 0}, 96, {}, false, 7);
    ASSERT_EQ(ssize_t(req.size()), bv_write(fd, req.data(), req.size())) << strerror(errno);
    ASSERT_EQ(ssize_t(sizeof(sg_header) + 96), bv_read(fd, reply.data(), reply.size()));
    sg_header h;
    memcpy(&h, reply.data(), sizeof h);
    EXPECT_EQ(7, h.pack_id);
    EXPECT_EQ(0, h.result);
    EXPECT_EQ(0, h.target_status | h.host_status | h.driver_status);
    std::string t = bvtest_run("sg_inq --inhex=" +
                               bvtest_hexfile(root.sub("/tmp/inq.hex"), reply.data() + sizeof h, 96));
    EXPECT_NE(std::string::npos, t.find("Product identification: RAID LUN")) << t;

    // REPORT LUNS (12 bytes, group 5) with twelve_byte set: LUNs 0 and 1 behind 1:0:0.
    req = v2({0xA0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}, 4096, {}, true);
    ASSERT_EQ(ssize_t(req.size()), bv_write(fd, req.data(), req.size()));
    // Of the 4096 bytes allowed, 24 come back: an 8-byte list header and two 8-byte LUN entries.
    // The length at the start of the list counts the entries alone, hence 16, and the LUN numbers
    // sit in the second byte of each entry, at 8 + 1 = 9 and 16 + 1 = 17.
    ASSERT_EQ(ssize_t(sizeof(sg_header) + 24), bv_read(fd, reply.data(), reply.size()));
    const uint8_t *d = reply.data() + sizeof h;
    EXPECT_EQ(16u, load_be32(d));
    EXPECT_EQ(0, d[9]);
    EXPECT_EQ(1, d[17]);

    // A unit attention comes back in the header's sense buffer.
    fault({SAN_F_UNIT_ATTENTION, unit("d0"), -1, 0, UINT64_MAX, 1});
    // TEST UNIT READY moves no data, so the reply is the bare header and the sense has to travel
    // inside it.
    req = v2({0, 0, 0, 0, 0, 0}, 0);
    ASSERT_EQ(ssize_t(req.size()), bv_write(fd, req.data(), req.size()));
    ASSERT_EQ(ssize_t(sizeof h), bv_read(fd, reply.data(), reply.size()));
    memcpy(&h, reply.data(), sizeof h);
    // target_status holds the SCSI status shifted right by one, so CHECK CONDITION (2) reads as 1.
    // The driver status of 8 says that sense data is present.
    EXPECT_EQ(1, h.target_status);
    EXPECT_EQ(8, h.driver_status);
    t = bvtest_sense_text(h.sense_buffer, 16);
    EXPECT_NE(std::string::npos, t.find("Unit Attention")) << t;

    // Bad requests: the reply over 32768 bytes, a pack_len that is not the write's length, no CDB.
    std::vector<uint8_t> big = v2({0x28, 0, 0, 0, 0, 0, 0, 0, 65, 0}, 65 * 512), wrong = v2({0, 0, 0, 0, 0, 0}, 0);
    // pack_len is the header's first field, so this overwrites it in place with a length one byte
    // too long.
    store_le32(wrong.data(), uint32_t(wrong.size() + 1));
    // Opcode 0x28 belongs to group 1, whose commands are 10 bytes long, and only 6 bytes follow
    // the header.
    std::vector<uint8_t> short_cdb = v2({0x28, 0, 0, 0, 0, 0}, 0);   // READ(10) cut to 6 bytes
    // The first request asks for 65 blocks of 512 bytes, 33280 in all, which is over the limit.
    // These are refused at the write, not through a later reply.
    for (auto *b : {&big, &wrong, &short_cdb}) {
        EXPECT_EQ(-1, bv_write(fd, b->data(), b->size()));
        EXPECT_EQ(EINVAL, errno);
    }
    // EAGAIN here shows that the refused writes queued nothing.
    EXPECT_EQ(-1, bv_read(fd, reply.data(), reply.size()));
    EXPECT_EQ(EAGAIN, errno);
    bv_close(fd);
}

// The group is the opcode's top three bits: 0x5A >> 5 is 2 and gives 10 bytes, 0x88 >> 5 is 4 and
// gives 16. The twelve_byte flag turns 10 into 12 for 0xD0 in group 6, but leaves 0x28 in group 1
// at 10.
TEST_F(scsilayer, SgCdbLengthFollowsTheOpcodeGroup) {
    san_log_enable(san(), true);
    struct {
        uint8_t op;
        bool twelve;
        size_t len;
    } cases[] = {{0x00, false, 6},  {0x28, false, 10}, {0x5A, false, 10}, {0x7E, false, 12}, {0x88, false, 16},
                 {0xA0, false, 12}, {0xD0, false, 10}, {0xD0, true, 12},  {0x28, true, 10}};
    int fd = bv_open("/dev/sg3", O_RDWR);
    ASSERT_GE(fd, 0);
    for (auto &c : cases) {
        std::vector<uint8_t> cdb(c.len, 0);
        cdb[0] = c.op;
        std::vector<uint8_t> req = v2(cdb, 0, {}, c.twelve);
        EXPECT_EQ(ssize_t(req.size()), bv_write(fd, req.data(), req.size())) << int(c.op);
        uint8_t reply[64];
        // The result is ignored because some of these zero-filled commands may fail. The read
        // collects the reply before the next write, and the logged CDB is what the test judges.
        bv_read(fd, reply, sizeof reply);
        auto log = san_log_take(san());
        // Taking the log must also empty it, or the second round would find two entries.
        ASSERT_EQ(1u, log.size());
        EXPECT_EQ(c.len, log[0].cdb.size()) << int(c.op) << " twelve " << c.twelve;
    }
    bv_close(fd);
}

TEST_F(scsilayer, SgIoctls) {
    struct {
        const char *node;
        int host, id, lun, type, depth;
    } ids[] = {{"/dev/sg1", 1, 0, 0, 0, 64}, {"/dev/sg2", 2, 0, 0, 0, 16}, {"/dev/sg6", 1, 2, 0, 1, 16}};
    for (auto &w : ids) {
        int fd = bv_open(w.node, O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0) << w.node;
        sg_scsi_id id{};
        ASSERT_EQ(0, bv_ioctl(fd, SG_GET_SCSI_ID, &id)) << w.node;
        // The type is the SCSI peripheral type, 0 for a disk and 1 for the tape behind /dev/sg6.
        // The channel is expected to be 0 throughout.
        EXPECT_EQ(std::vector<int>({w.host, 0, w.id, w.lun, w.type, w.depth}),
                  std::vector<int>({id.host_no, id.channel, id.scsi_id, id.lun, id.scsi_type, id.d_queue_depth}))
            << w.node;
        int version = 0;
        EXPECT_EQ(0, bv_ioctl(fd, SG_GET_VERSION_NUM, &version));
        // The number reads as 3.5.36: major times 10000, plus minor times 100, plus revision.
        EXPECT_EQ(30536, version);
        // A real sg ioctl that these nodes do not support, so the answer is ENOTTY and not a
        // silent success.
        EXPECT_EQ(-1, bv_ioctl(fd, SG_SET_TIMEOUT, &version));
        EXPECT_EQ(ENOTTY, errno);
        bv_close(fd);
    }

    int fd = bv_open("/dev/sg1", O_RDONLY);
    ASSERT_GE(fd, 0);
    // The CDB allows 200 bytes but the INQUIRY data is 96 long, so the residual below must be 104.
    uint8_t cdb[6] = {0x12, 0, 0, 0, 200, 0}, data[200], sense[32];
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.cmd_len = 6;
    io.cmdp = cdb;
    io.dxfer_direction = SG_DXFER_FROM_DEV;
    io.dxferp = data;
    io.dxfer_len = sizeof data;
    io.sbp = sense;
    io.mx_sb_len = sizeof sense;
    io.timeout = 20000;
    ASSERT_EQ(0, bv_ioctl(fd, SG_IO, &io));
    EXPECT_EQ(0, io.info & SG_INFO_CHECK);
    EXPECT_EQ(200 - 96, io.resid);
    std::string t = bvtest_run("sg_inq --inhex=" + bvtest_hexfile(root.sub("/tmp/inq.hex"), data, 96));
    EXPECT_NE(std::string::npos, t.find("Vendor identification: ARRAYCO")) << t;

    fault({SAN_F_NOT_READY, unit("d0"), -1, 0, UINT64_MAX, 1});
    // The same header is used again: cmd_len is still 6 and the sense buffer is still attached, so
    // just the command and the data fields change.
    uint8_t tur[6] = {};
    io.cmdp = tur;
    io.dxfer_direction = SG_DXFER_NONE;
    io.dxfer_len = 0;
    // The ioctl itself succeeds although the command fails. A caller has to look at the header's
    // info and status fields to learn of the failure.
    ASSERT_EQ(0, bv_ioctl(fd, SG_IO, &io));
    EXPECT_EQ(1, io.info & SG_INFO_CHECK);
    EXPECT_EQ(2, io.status);
    // The raw status 2 shifted right by one, the same form as target_status in version 2.
    EXPECT_EQ(1, io.masked_status);
    EXPECT_EQ(8, io.driver_status);
    // Fixed-format sense is 18 bytes long, and the count reports what was written, not the 32
    // bytes offered.
    EXPECT_EQ(18, io.sb_len_wr);
    // Sense key 2 is Not Ready, and 04/01 says that the unit is becoming ready.
    EXPECT_EQ("2/04/01", bvtest_sense_kcq(sense));

    io.interface_id = 'Q';
    EXPECT_EQ(-1, bv_ioctl(fd, SG_IO, &io));
    // The valid interface id is put back first, so that the scatter list alone is the reason for
    // the next refusal.
    io.interface_id = 'S';
    io.iovec_count = 2;
    EXPECT_EQ(-1, bv_ioctl(fd, SG_IO, &io));
    EXPECT_EQ(EINVAL, errno);
    bv_close(fd);
}

TEST_F(scsilayer, BlockAndTapeNodesAnswerTheirPaths) {
    struct {
        const char *node;
        int host, channel, id, lun;
        // The cylinder count is whole blocks over heads times sectors, rounded down: 32768 / 16065
        // is 2 for /dev/sdb, and 1024 / 2048 is 0 for /dev/sdd.
        int heads, sectors, cylinders;   // 0: not a disk
    } cases[] = {
        {"/dev/sdb", 1, 0, 0, 0, 255, 63, 32768 / (255 * 63)},
        {"/dev/sda1", 0, 0, 0, 0, 64, 32, 1},   // the mounted partition answers as its disk
        {"/dev/sdd", 1, 0, 0, 1, 64, 32, 1024 / 2048},
        {"/dev/st0", 1, 0, 2, 0, 0, 0, 0},
        {"/dev/nst0", 1, 0, 2, 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.node);
        int fd = bv_open(c.node, O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0) << strerror(errno);
        scsilayer_idlun idlun{};
        // Starts at -1 so that a call which succeeds without storing anything cannot pass for host
        // 0.
        int bus = -1;
        ASSERT_EQ(0, bv_ioctl(fd, SCSI_IOCTL_GET_IDLUN, &idlun));
        ASSERT_EQ(0, bv_ioctl(fd, SCSI_IOCTL_GET_BUS_NUMBER, &bus));
        EXPECT_EQ(c.host, bus);
        // One byte each for id, LUN, channel and host, from the lowest up. /dev/sdd at 1:0:0:1
        // gives 0x01000100 and the tape at 1:0:2:0 gives 0x01000002.
        EXPECT_EQ(uint32_t(c.id | c.lun << 8 | c.channel << 16 | c.host << 24), idlun.dev_id);
        hd_geometry g{};
        if (c.heads) {
            ASSERT_EQ(0, bv_ioctl(fd, HDIO_GETGEO, &g));
            // The start is 0 for /dev/sda1 as well, because the partition answers with its disk's
            // geometry.
            EXPECT_EQ(std::vector<int>({c.heads, c.sectors, c.cylinders, 0}),
                      std::vector<int>({g.heads, g.sectors, g.cylinders, int(g.start)}));
        } else {
            EXPECT_EQ(-1, bv_ioctl(fd, HDIO_GETGEO, &g));
            EXPECT_EQ(ENOTTY, errno);
            EXPECT_EQ(-1, bv_ioctl(fd, BLKRRPART, nullptr));
        }
        char b[8];
        // These nodes carry control requests and serve no data, so a plain read fails on disks and
        // tapes alike.
        EXPECT_EQ(-1, bv_read(fd, b, sizeof b));
        EXPECT_EQ(EINVAL, errno);
        bv_close(fd);
    }
    for (const char *n : {"/dev/sdb", "/dev/sda1"}) {
        int fd = bv_open(n, O_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(0, bv_ioctl(fd, BLKRRPART, nullptr));
        bv_close(fd);
    }
    // The whole journal is compared. The partition's request is recorded under its disk, and the
    // refused ones on the tape nodes left no line.
    EXPECT_EQ("rrpart /dev/sdb\nrrpart /dev/sda\n", journal());
    // A detached path and a name no path has do not open.
    for (const char *n : {"/dev/sde", "/dev/sg4", "/dev/sdz", "/dev/sg40"}) {
        EXPECT_EQ(-1, bv_open(n, O_RDONLY)) << n;
        EXPECT_EQ(ENOENT, errno) << n;
    }
}

TEST_F(scsilayer, RequestFilesAttachAndDetachPaths) {
    // Kept to compare with the listing after the delete, which must match it exactly.
    std::string before = lsscsi();
    EXPECT_EQ(std::string::npos, before.find("[1:0:5:0]")) << before;
    // The -6 is -ENXIO, the answer for an address with no attached path.
    EXPECT_EQ(-6, pt_addr(1, 0, 5, 0, {0x12, 0, 0, 0, 36, 0}, 36).error);

    // Add: the path appears with its sg and disk names, the node reaches it, the listing shows it.
    const std::string add = "scsi add-single-device 1 0 5 0\n";
    EXPECT_EQ(long(add.size()), request("/proc/scsi/scsi", add));
    std::string ls = lsscsi();
    EXPECT_NE(std::string::npos, ls.find("[1:0:5:0]    disk    ARRAYCO  LATE LUN")) << ls;
    EXPECT_NE(std::string::npos, ls.find("/dev/sde   /dev/sg4")) << ls;
    EXPECT_EQ(0, pt_addr(1, 0, 5, 0, {0x12, 0, 0, 0, 36, 0}, 36).error);
    int proc = bv_open("/proc/scsi/scsi", O_RDONLY);
    ASSERT_GE(proc, 0);
    std::string listing(8192, '\0');
    ssize_t n = bv_read(proc, listing.data(), listing.size());
    ASSERT_GT(n, 0);
    listing.resize(size_t(n));
    bv_close(proc);
    EXPECT_NE(std::string::npos, listing.find("Host: scsi1 Channel: 00 Id: 05 Lun: 00\n  Vendor: ARRAYCO")) << listing;
    // Opened before the delete and held across it, to see what an old descriptor answers once its
    // path has gone.
    int sg = bv_open("/dev/sg4", O_RDWR);
    ASSERT_GE(sg, 0);

    // Delete: the path goes, its nodes go, a descriptor still open answers ENODEV.
    EXPECT_EQ(7, request("/sys/class/scsi_device/1:0:5:0/device/delete", "remove\n"));
    EXPECT_EQ(before, lsscsi());
    EXPECT_EQ(-6, pt_addr(1, 0, 5, 0, {0x12, 0, 0, 0, 36, 0}, 36).error);
    std::vector<uint8_t> req = v2({0, 0, 0, 0, 0, 0}, 0);
    EXPECT_EQ(-1, bv_write(sg, req.data(), req.size()));
    EXPECT_EQ(ENODEV, errno);
    bv_close(sg);
    EXPECT_EQ(-1, bv_open("/dev/sg4", O_RDWR));
    // This failure comes from the open: the delete file went away together with the path it
    // belonged to.
    EXPECT_EQ(-ENOENT, request("/sys/class/scsi_device/1:0:5:0/device/delete", "1"));

    // Scan: every described LUN behind 1:0:5.
    EXPECT_EQ(5, request("/sys/class/scsi_host/host1/scan", "0 5 -"));
    ls = lsscsi();
    EXPECT_NE(std::string::npos, ls.find("[1:0:5:0]")) << ls;
    EXPECT_NE(std::string::npos, ls.find("[1:0:5:1]")) << ls;
    // The scan brought in two LUNs, so a second pair of names appears after sde and sg4.
    EXPECT_NE(std::string::npos, ls.find("/dev/sdf   /dev/sg5")) << ls;
    // Extra spaces before, between and after the words are accepted, and so is a text without a
    // newline.
    EXPECT_GT(request("/proc/scsi/scsi", "  scsi   remove-single-device 1 0 5 1  "), 0);
    EXPECT_EQ(std::string::npos, lsscsi().find("[1:0:5:1]"));
    // An accepted request leaves one line, even the scan that attached two LUNs. The second
    // delete, which found no file, left none.
    EXPECT_EQ("add 1:0:5:0\ndelete 1:0:5:0\nscan 1 0 5 -\nremove 1:0:5:1\n", journal());

    // Malformed texts change nothing.
    std::string now = lsscsi(), was = journal();
    // One trailing newline is allowed, as the add above shows, but a second one or a carriage
    // return is not. Missing, surplus, misspelt, negative and non-numeric words are refused as
    // well.
    struct {
        const char *file, *text;
    } bad[] = {
        {"/proc/scsi/scsi", "scsi add-single-device 1 0 5"},
        {"/proc/scsi/scsi", "scsi add-single-device 1 0 5 1 9"},
        {"/proc/scsi/scsi", "scsi add-single-devic 1 0 5 1"},
        {"/proc/scsi/scsi", "scsi add-single-device 1 0 x 1"},
        {"/proc/scsi/scsi", "scsi add-single-device 1 0 5 -1"},
        {"/proc/scsi/scsi", "scsi add-single-device 1 0 5 1\n\n"},
        {"/proc/scsi/scsi", "scsi add-single-device 1 0 5 1\r\n"},
        {"/sys/class/scsi_host/host1/scan", "0 5"},
        {"/sys/class/scsi_host/host1/scan", "0 5 - -"},
        {"/sys/class/scsi_host/host1/scan", "0 five 1"},
    };
    for (auto &b : bad) EXPECT_EQ(-EINVAL, request(b.file, b.text)) << b.text;
    EXPECT_EQ(now, lsscsi());
    EXPECT_EQ(was, journal());
    // A request file opened for reading takes no request.
    int ro = bv_open("/proc/scsi/scsi", O_RDONLY);
    // The text is the valid add request used earlier, so the refusal can come only from how the
    // file was opened.
    EXPECT_EQ(-1, bv_write(ro, add.data(), add.size()));
    EXPECT_EQ(EBADF, errno);
    bv_close(ro);
}

}  // namespace
