// Disks on every kind of backing: a sparse file, a loop device and a tgtd LUN over iSCSI on loopback
// pass the same medium, reservation, fault and identity checks; the loop device and the LUN add their
// own: size and identity from the device, exclusive claims, CHAP, and a target that dies mid-write.
#include "san.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "bv_byteorder.h"
#include "bv_clock.h"
#include "bv_sysroot.h"
#include "bvtest_scsi.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "san_rig.h"

namespace {

// The value picks what Rig builds. kFile returns from the Rig constructor before the privilege
// check, so the file cases run for an ordinary user too, while the other two may be skipped.
enum Backing { kFile, kLoop, kIscsi };
// The names also become the suffix of the instantiated test names, where GoogleTest accepts just
// letters, digits and underscores.
const char *backing_name(Backing b) {
    return b == kFile ? "file" : b == kLoop ? "loop" : "iscsi";
}

// 4194304 bytes, which is 8192 blocks of 512 or 1024 blocks of 4096. The figure is repeated as
// text in the file disk's capacity "4M" and in the expected "holds 4194304 bytes" errors, so a
// change here has to be made there too.
const uint64_t kBytes = 4 << 20;
const char *kInitiator = "iqn.2026-01.test.san:host";

// Reads the file directly, past the SAN, to see what really reached the medium. A failed open or
// read gives an empty string and a short read a shorter one, so a comparison with the expected
// blocks fails without a separate error check.
std::string pread_file(const std::string &path, uint64_t off, size_t n) {
    std::string s(n, '\0');
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t r = fd >= 0 ? pread(fd, s.data(), n, off_t(off)) : -1;
    if (fd >= 0) close(fd);
    s.resize(r > 0 ? size_t(r) : 0);
    return s;
}

// A disk of the given backing with two paths; attributes and children go into its element.
struct Rig {
    // Held by reference: the root must outlive the rig. SanBackingTest declares root before rig
    // for this reason, since members are built in that order and destroyed in reverse.
    BvTestSysroot &root;
    // At most one of loop and tgt is set, and neither for a file. The methods below tell the
    // backings apart by which pointer is non-null.
    std::unique_ptr<SanRigLoop> loop;
    std::unique_ptr<SanRigTgtd> tgt;
    // Empty means the rig is usable. Tests must look here before calling disk(): when the
    // privilege check fails both pointers stay null, and disk() would then describe a plain file.
    std::string skip;  // why the backing cannot be made here

    // The sector size reaches the loop device alone; the file and iSCSI backings ignore it.
    Rig(BvTestSysroot &r, Backing b, uint32_t sector = 512) : root(r) {
        if (b == kFile) return;
        if (!san_rig_privileged(&skip)) return;
        bv_mkdirs(root.sub("/var/img"));
        if (b == kLoop) {
            loop = std::make_unique<SanRigLoop>(root.sub("/var/img/loop.img"), kBytes, sector);
            // The description names the fixed path /dev/sanloop, and the link below the root leads
            // from there to whatever loop device was obtained. A rig that failed gets no link.
            if (!loop->ok()) skip = loop->why();
            else bv_mkdirs(root.sub("/dev")), symlink(loop->dev().c_str(), root.sub("/dev/sanloop").c_str());
        } else {
            tgt = std::make_unique<SanRigTgtd>(root.sub("/var/img/lun.img"), kBytes);
            if (!tgt->ok()) skip = tgt->why();
        }
    }
    // The medium file the disk's blocks end in.
    std::string medium() const {
        // For a loop device or a LUN this is the image file behind it, not the device, so a match
        // shows that data passed through the whole stack.
        return loop ? loop->image() : tgt ? tgt->image() : root.sub("/var/san/d0.img");
    }
    // Needs tgt, so it is for kIscsi rigs. The extra text follows the closing quote of the
    // initiator directly and must therefore start with a space. The LUN is 1 because tgtd keeps
    // LUN 0 for its own controller.
    std::string iscsi_element(const std::string &extra = "") const {
        return "<iscsi portal=\"" + tgt->portal() + "\" target=\"" + tgt->iqn() + "\" lun=\"1\" initiator=\"" +
               kInitiator + "\"" + extra + "/>";
    }
    // Both paths lead to the same disk. Their order gives the path index that san_exec takes: 0 is
    // adapter 1 and 1 is adapter 2.
    std::string disk(const std::string &attrs, const std::string &inner = "") const {
        std::string paths = "<path adapter=\"1\" channel=\"0\" id=\"0\" lun=\"0\"/>"
                            "<path adapter=\"2\" channel=\"0\" id=\"0\" lun=\"0\" port=\"7\"/>";
        if (tgt) return "<san><disk name=\"d0\" " + attrs + ">" + iscsi_element() + inner + paths + "</disk></san>";
        // The file's capacity is already written here, so a caller that passes its own capacity in
        // attrs must use another backing; a repeated attribute is malformed XML.
        std::string backing = loop ? "backing=\"/dev/sanloop\"" : "backing=\"/var/san/d0.img\" capacity=\"4M\"";
        return "<san><disk name=\"d0\" " + backing + " " + attrs + ">" + inner + paths + "</disk></san>";
    }
};

// Builds the root, the backing, the description and one open SAN afresh for every test, so
// reservations, faults and written blocks do not carry over from one test to the next.
struct SanBackingTest : ::testing::TestWithParam<Backing> {
    BvTestSysroot root;
    Rig rig{root, GetParam()};
    san_desc desc;
    san_t *san = nullptr;

    void SetUp() override {
        // The rig is built in a member initializer and can merely record its reason; the skip is
        // raised here. GoogleTest still calls TearDown after a skip, with san null.
        if (!rig.skip.empty()) GTEST_SKIP() << backing_name(GetParam()) << ": " << rig.skip;
        // An <iscsi> disk takes its identity from the LUN and the loader rejects a vendor
        // attribute on it, so it gets no attributes.
        std::string attrs = GetParam() == kIscsi ? "" : "vendor=\"ARRAYCO\" product=\"RAID LUN\" serial=\"SER0001\"";
        bvtest_write_file(root.sub("/etc/san.xml"), rig.disk(attrs));
        std::string err;
        ASSERT_EQ(0, san_desc_load(san_desc_path(), &desc, &err, true)) << err;
        san = san_open(desc, &err);
        ASSERT_NE(nullptr, san) << err;
    }
    void TearDown() override { san_close(san); }

    // Runs one command on unit 0 through the path with the given index. At most one of in and out
    // should be passed; with both, the later assignment makes it a write. Afterwards in is cut to
    // the bytes transferred, which lets tests check the response length but means a reused buffer
    // must be resized first.
    san_status exec(int path, std::vector<uint8_t> cdb, std::vector<uint8_t> *in = nullptr,
                    std::vector<uint8_t> *out = nullptr) {
        san_status st;
        struct iovec v {};
        san_io io;
        if (in) v = {in->data(), in->size()}, io.dir = SAN_DIR_IN;
        if (out) v = {out->data(), out->size()}, io.dir = SAN_DIR_OUT;
        if (in || out) io.iov = &v, io.iovcnt = 1;
        san_exec(san, 0, path, cdb.data(), uint32_t(cdb.size()), io, &st);
        if (in) in->resize(st.xfer);
        return st;
    }
    // The first command of a fresh nexus may meet the array's power-on unit attention.
    san_status settle(int path) {
        // Sends TEST UNIT READY up to three times and returns the last status, so a lasting error
        // still reaches the caller. It judges scsi_status alone, which is 0 for a path that is
        // down as well.
        san_status st;
        for (int i = 0; i < 3; ++i)
            if ((st = exec(path, {0, 0, 0, 0, 0, 0})).scsi_status == 0) break;
        return st;
    }
    // PERSISTENT RESERVE OUT with its 24-byte parameter list: the caller's own key in bytes 0 to 7
    // and the service action key in bytes 8 to 15, both big-endian. The actions used here are 0
    // register, 1 reserve, 3 clear and 4 preempt.
    san_status pr_out(int path, int sa, int type, uint64_t key, uint64_t sakey) {
        std::vector<uint8_t> p(24, 0);
        store_be64(&p[0], key);
        store_be64(&p[8], sakey);
        return exec(path, {0x5F, uint8_t(sa), uint8_t(type), 0, 0, 0, 0, 0, 24, 0}, nullptr, &p);
    }
};

// Data written through one path is read through the other and then compared with the medium file,
// which shows that the paths share one medium and that it is the real one.
TEST_P(SanBackingTest, MediumAccessReachesTheBackingAndErrorsMatchAFile) {
    ASSERT_EQ(0, settle(0).scsi_status);
    ASSERT_EQ(0, settle(1).scsi_status);
    std::vector<uint8_t> out(1024), in(1024);
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 7 + 1);
    ASSERT_EQ(0, exec(0, bvtest_rw10(0x2A, 10, 2), nullptr, &out).scsi_status);
    // SYNCHRONIZE CACHE comes before the medium file is read directly, so that blocks still held
    // in a cache on the way are written out first.
    ASSERT_EQ(0, exec(0, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}).scsi_status);
    // READ(16) on the other path: the block address 10 ends in byte 9 and the count 2 in byte 13.
    ASSERT_EQ(0, exec(1, {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 2, 0, 0}, &in).scsi_status);
    EXPECT_EQ(out, in);
    EXPECT_EQ(std::string(out.begin(), out.end()), pread_file(rig.medium(), 10 * 512, 1024));

    // A read scattered over three vectors of odd sizes.
    std::vector<uint8_t> a(100), b(700), c(224);
    // 100 + 700 + 224 = 1024 bytes, two blocks. The second vector covers bytes 100 to 799 and so
    // crosses the block boundary at 512; no vector ends on one.
    struct iovec v[3] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
    san_io io;
    io.dir = SAN_DIR_IN, io.iov = v, io.iovcnt = 3;
    san_status st;
    uint8_t rd[10] = {0x28, 0, 0, 0, 0, 10, 0, 0, 2, 0};
    san_exec(san, 0, 0, rd, 10, io, &st);
    ASSERT_EQ(0, st.scsi_status);
    EXPECT_EQ(1024u, st.xfer);
    std::vector<uint8_t> joined(a);
    joined.insert(joined.end(), b.begin(), b.end());
    joined.insert(joined.end(), c.begin(), c.end());
    EXPECT_EQ(out, joined);

    // Page-aligned memory (a block device's write-through road) and unaligned memory see one medium.
    std::unique_ptr<uint8_t, decltype(&free)> al(static_cast<uint8_t *>(aligned_alloc(4096, 4096)), free);
    for (size_t i = 0; i < 4096; ++i) al.get()[i] = uint8_t(i * 3 + 11);
    struct iovec av = {al.get(), 4096};
    san_io aio;
    aio.dir = SAN_DIR_OUT, aio.iov = &av, aio.iovcnt = 1;
    // Blocks 16 to 23, that is 8 * 512 = 4096 bytes, exactly the aligned buffer.
    std::vector<uint8_t> wr = bvtest_rw10(0x2A, 16, 8);
    san_exec(san, 0, 0, wr.data(), 10, aio, &st);
    ASSERT_EQ(0, st.scsi_status);
    in.assign(4096, 0);
    ASSERT_EQ(0, exec(1, bvtest_rw10(0x28, 16, 8), &in).scsi_status);
    EXPECT_EQ(std::vector<uint8_t>(al.get(), al.get() + 4096), in);
    std::vector<uint8_t> over(512, 0xC3);  // unaligned, over the middle of it
    ASSERT_EQ(0, exec(0, bvtest_rw10(0x2A, 18, 1), nullptr, &over).scsi_status);
    // Cleared so that the pattern left from the write cannot pass for data that was read.
    memset(al.get(), 0, 4096);
    aio.dir = SAN_DIR_IN;
    std::vector<uint8_t> rd16 = bvtest_rw10(0x28, 16, 8);
    san_exec(san, 0, 0, rd16.data(), 10, aio, &st);
    ASSERT_EQ(0, st.scsi_status);
    // Block 18 is the third of the blocks read from 16 on, so it lies at (18 - 16) * 512 = 1024 up
    // to 1536.
    EXPECT_EQ(std::vector<uint8_t>(512, 0xC3), std::vector<uint8_t>(al.get() + 1024, al.get() + 1536));
    ASSERT_EQ(0, exec(0, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}).scsi_status);
    EXPECT_EQ(std::string(al.get(), al.get() + 4096), pread_file(rig.medium(), 16 * 512, 4096));

    std::vector<uint8_t> cap(32);
    ASSERT_EQ(0, exec(0, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, &cap).scsi_status);
    // READ CAPACITY(16) returns the address of the last block, not the count: 4 MiB / 512 = 8192
    // blocks, hence 8191.
    EXPECT_EQ(kBytes / 512 - 1, load_be64(&cap[0]));
    EXPECT_EQ(512u, load_be32(&cap[8]));
    EXPECT_EQ(kBytes / 512, desc.units[0].blocks);

    struct Case {
        // The first case starts at the last block, 8191, and asks for two, so it reaches one block
        // past the end. The expected text is sense key, additional code and qualifier in hex.
        std::vector<uint8_t> cdb;
        const char *kcq;
    } cases[] = {
        {bvtest_rw10(0x28, uint32_t(kBytes / 512 - 1), 2), "5/21/00"},  // runs past the last block
        {{0xE7, 0, 0, 0, 0, 0}, "5/20/00"},                             // unknown opcode
    };
    for (auto &k : cases) {
        // Needed in each round, as exec() shrinks the buffer to what the previous command
        // transferred.
        in.assign(1024, 0);
        st = exec(0, k.cdb, &in);
        EXPECT_EQ(2, st.scsi_status) << k.kcq;
        EXPECT_EQ(k.kcq, bvtest_sense_kcq(st.sense));
    }
}

TEST_P(SanBackingTest, ReservationsTellThePathsApart) {
    // Any pending unit attention has to be consumed first, or the registrations below could fail
    // with it.
    settle(0);
    settle(1);
    std::vector<uint8_t> blk(512);
    ASSERT_EQ(0, pr_out(0, 0, 0, 0, 0xAA).scsi_status);
    ASSERT_EQ(0, pr_out(1, 0, 0, 0, 0xBB).scsi_status);
    // Path 1 is registered with 0xBB and presents 0x11, so the change to 0xCC is refused with
    // RESERVATION CONFLICT, status 0x18, and 0xBB stays valid for the preempt below.
    EXPECT_EQ(0x18, pr_out(1, 0, 0, 0x11, 0xCC).scsi_status);  // wrong key
    ASSERT_EQ(0, pr_out(0, 1, 1, 0xAA, 0).scsi_status);        // write exclusive
    EXPECT_EQ(0x18, exec(1, bvtest_rw10(0x2A, 0, 1), nullptr, &blk).scsi_status);
    EXPECT_EQ(0, exec(1, bvtest_rw10(0x28, 0, 1), &blk).scsi_status);
    // The read above may have shortened the buffer; the write that follows needs a full block.
    blk.resize(512);
    EXPECT_EQ(0, exec(0, bvtest_rw10(0x2A, 0, 1), nullptr, &blk).scsi_status);
    std::vector<uint8_t> in(64);
    ASSERT_EQ(0, exec(1, {0x5E, 1, 0, 0, 0, 0, 0, 0, 64, 0}, &in).scsi_status);
    // READ RESERVATION answers an 8-byte header and one 16-byte descriptor. The holder's key
    // starts at byte 8 and the low four bits of byte 21 are the type, here 1 for write exclusive.
    ASSERT_EQ(24u, in.size());
    EXPECT_EQ(0xAAu, load_be64(&in[8]));
    EXPECT_EQ(1, in[21] & 0x0F);
    // A real array tells the preempted and cleared nexus so by a unit attention first.
    auto past_attention = [&](int path, std::vector<uint8_t> cdb) {
        // Repeats the command while it ends in CHECK CONDITION with sense key 6, at most three
        // times, and returns whatever came last. The command must be one that reads, since blk is
        // passed as its data-in buffer.
        san_status st;
        for (int i = 0; i < 3; ++i) {
            blk.resize(512);
            st = exec(path, cdb, &blk);
            if (!(st.scsi_status == 2 && (st.sense[2] & 0x0F) == 6)) break;
        }
        return st;
    };
    // Path 1 presents its own key 0xBB and names 0xAA as the one to remove. Path 0 thereby loses
    // its registration, and type 3, exclusive access, now shuts it out of reads too.
    ASSERT_EQ(0, pr_out(1, 4, 3, 0xBB, 0xAA).scsi_status);  // preempt: exclusive access for path 1
    EXPECT_EQ(0x18, past_attention(0, bvtest_rw10(0x28, 0, 1)).scsi_status);
    ASSERT_EQ(0, pr_out(1, 3, 0, 0xBB, 0).scsi_status);  // clear
    EXPECT_EQ(0, past_attention(0, bvtest_rw10(0x28, 0, 1)).scsi_status);
    // RESERVE(6) of one path holds the other off until released.
    ASSERT_EQ(0, exec(0, {0x16, 0, 0, 0, 0, 0}).scsi_status);
    EXPECT_EQ(0x18, exec(1, {0x00, 0, 0, 0, 0, 0}).scsi_status);
    EXPECT_EQ(0, exec(0, {0x17, 0, 0, 0, 0, 0}).scsi_status);
    EXPECT_EQ(0, exec(1, {0x00, 0, 0, 0, 0, 0}).scsi_status);
}

TEST_P(SanBackingTest, InjectedFaultsHitEveryKindOfUnit) {
    settle(0);
    settle(1);
    std::vector<uint8_t> in(8 * 512);
    // Path -1 makes the fault hit whichever path carries the command: this one fires on path 0,
    // the torn write below on path 1.
    san_fault mf{SAN_F_MEDIUM_ERROR, 0, -1};
    mf.lba_first = mf.lba_last = 103;
    int id = san_fault_add(san, mf);
    san_status st = exec(0, bvtest_rw10(0x28, 100, 8), &in);
    ASSERT_EQ(2, st.scsi_status);
    EXPECT_EQ("3/11/00", bvtest_sense_kcq(st.sense));
    // The read covers blocks 100 to 107 and the fault sits on 103; the sense information field in
    // bytes 3 to 6 names the failing block, not the first one requested.
    EXPECT_EQ(103u, load_be32(st.sense + 3));
    san_fault_clear(san, id);
    in.assign(8 * 512, 0);
    EXPECT_EQ(0, exec(0, bvtest_rw10(0x28, 100, 8), &in).scsi_status);

    san_fault pd{SAN_F_PATH_DOWN, 0, 1};
    id = san_fault_add(san, pd);
    st = exec(1, {0, 0, 0, 0, 0, 0});
    // A path that is down yields no SCSI result at all, just host status 1. The next check shows
    // that the fault on path 1 leaves path 0 working.
    EXPECT_TRUE(st.no_result);
    EXPECT_EQ(1, st.host_status);
    EXPECT_EQ(0, exec(0, {0, 0, 0, 0, 0, 0}).host_status);
    san_fault_clear(san, id);
    san_fault ua{SAN_F_UNIT_ATTENTION, 0, 0};
    // The fault is used up after two commands, so the third one succeeds without the fault being
    // cleared.
    ua.count = 2;
    san_fault_add(san, ua);
    for (int i = 0; i < 2; ++i) EXPECT_EQ("6/29/00", bvtest_sense_kcq(exec(0, {0, 0, 0, 0, 0, 0}).sense));
    EXPECT_EQ(0, exec(0, {0, 0, 0, 0, 0, 0}).scsi_status);

    // A torn write lands its leading blocks on the medium and fails at the faulty one.
    san_fault torn{SAN_F_MEDIUM_ERROR, 0, -1};
    // The write covers blocks 10 to 17, so blocks 10 and 11 land before the faulty 12. The other
    // six must still read as the zeros of this test's fresh medium.
    torn.lba_first = torn.lba_last = 12;
    torn.torn = true;
    id = san_fault_add(san, torn);
    std::vector<uint8_t> out(8 * 512, 0xAB);
    st = exec(1, bvtest_rw10(0x2A, 10, 8), nullptr, &out);
    EXPECT_EQ("3/0c/00", bvtest_sense_kcq(st.sense));
    san_fault_clear(san, id);
    in.assign(8 * 512, 0);
    ASSERT_EQ(0, exec(0, bvtest_rw10(0x28, 10, 8), &in).scsi_status);
    EXPECT_EQ(std::vector<uint8_t>(2 * 512, 0xAB), std::vector<uint8_t>(in.begin(), in.begin() + 2 * 512));
    EXPECT_EQ(std::vector<uint8_t>(6 * 512, 0), std::vector<uint8_t>(in.begin() + 2 * 512, in.end()));
}

TEST_P(SanBackingTest, IdentityIsTheDescriptionsOrTheLuns) {
    std::vector<uint8_t> d(255);
    ASSERT_EQ(0, exec(0, {0x12, 0, 0, 0, 255, 0}, &d).scsi_status);
    std::string t = bvtest_run("sg_inq --inhex=" + bvtest_hexfile(root.sub("/tmp/inq.hex"), d.data(), d.size()));
    // IET and VIRTUAL-DISK are what tgtd reports for a disk by default; the other two backings
    // answer with the attributes that SetUp wrote.
    std::string vendor = GetParam() == kIscsi ? "IET" : "ARRAYCO";
    std::string product = GetParam() == kIscsi ? "VIRTUAL-DISK" : "RAID LUN";
    EXPECT_NE(std::string::npos, t.find("Vendor identification: " + vendor)) << t;
    EXPECT_NE(std::string::npos, t.find("Product identification: " + product)) << t;
    // What the trees and discovery read is the same identity.
    EXPECT_EQ(vendor, desc.units[0].vendor);
    EXPECT_EQ(product, desc.units[0].product);
    d.assign(255, 0);
    ASSERT_EQ(0, exec(0, {0x12, 1, 0x80, 0, 255, 0}, &d).scsi_status);
    t = bvtest_run("sg_vpd --inhex=" + bvtest_hexfile(root.sub("/tmp/vpd.hex"), d.data(), d.size()));
    EXPECT_NE(std::string::npos, t.find(desc.units[0].serial)) << t;
    // Searching for an empty string succeeds in any text, so without this check the comparison
    // above would prove nothing for a missing serial.
    EXPECT_FALSE(desc.units[0].serial.empty());
    d.assign(255, 0);
    ASSERT_EQ(0, exec(0, {0x12, 1, 0x83, 0, 255, 0}, &d).scsi_status);
    ASSERT_GE(d.size(), 4u);
    EXPECT_EQ(0x83, d[1]);
    // REPORT LUNS answers the SAN's own addressing of the path.
    d.assign(64, 0);
    ASSERT_EQ(0, exec(1, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}, &d).scsi_status);
    // An 8-byte header and a single 8-byte entry. The LUN number in byte 9 is 0, the number in the
    // path element, even for the iSCSI disk whose LUN at the target is 1.
    ASSERT_EQ(16u, d.size());
    EXPECT_EQ(8u, load_be32(&d[0]));
    EXPECT_EQ(0, d[9]);
}

INSTANTIATE_TEST_SUITE_P(Backings, SanBackingTest, ::testing::Values(kFile, kLoop, kIscsi),
                         [](const ::testing::TestParamInfo<Backing> &i) { return std::string(backing_name(i.param)); });

// --- block devices ----------------------------------------------------------------------------------

struct SanBlockTest : ::testing::Test {
    BvTestSysroot root;
    // The iSCSI library writes to its socket without MSG_NOSIGNAL: a target killed mid-write raises
    // SIGPIPE, which the server ignores from its start and so does this stand-in for it.
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
    // Replaces the description file and loads it into d. The result is empty on success and
    // otherwise the loader's message, so tests compare it with "" or search it.
    std::string load(const std::string &xml, san_desc *d) {
        bvtest_write_file(root.sub("/etc/san.xml"), xml);
        std::string err;
        return san_desc_load(san_desc_path(), d, &err) == 0 ? "" : err;
    }
    // xmllint's word on the description last loaded, against the SAN's schema.
    std::string schema_check() {
        // Starts at a failing value, so that validity has to be reported by xmllint itself. On
        // failure its output is returned and shows up in the test's message.
        int rc = -1;
        std::string out = bvtest_run("xmllint --noout --schema " + bvtest_source_dir() + "/platform/san/san.xsd " +
                                     san_desc_path(), &rc);
        return rc == 0 ? "" : out;
    }
};

// A loop device with 4096-byte sectors: the whole device has 1024 blocks and a capacity of 1M
// gives 256. 8M is more than it holds, and 6K is 6144 bytes, one and a half blocks.
TEST_F(SanBlockTest, SizeBlockSizeAndIdentityComeFromTheDevice) {
    Rig rig(root, kLoop, 4096);
    if (!rig.skip.empty()) GTEST_SKIP() << rig.skip;
    san_desc d;
    struct Case {
        const char *attrs;
        const char *err;  // "" loads
        uint64_t blocks;
    } cases[] = {
        {"", "", kBytes / 4096},
        {"capacity=\"1M\"", "", (1 << 20) / 4096},
        {"capacity=\"8M\"", "holds 4194304 bytes, the description's capacity is 8388608", 0},
        {"capacity=\"6K\"", "multiple of the device's block size 4096", 0},
        {"blocksize=\"512\"", "block size 512 differs from the 4096 of block device", 0},
    };
    for (auto &c : cases) {
        std::string err = load(rig.disk(c.attrs), &d);
        if (!*c.err) {
            ASSERT_EQ("", err) << c.attrs;
            EXPECT_EQ(SAN_BACK_BLOCK, d.units[0].kind);
            EXPECT_EQ(4096u, d.units[0].blksize);
            EXPECT_EQ(c.blocks, d.units[0].blocks) << c.attrs;
        } else {
            EXPECT_NE(std::string::npos, err.find(c.err)) << c.attrs << ": " << err;
            EXPECT_NE(std::string::npos, err.find(":1: ")) << err;
        }
    }

    // A loop device reports no identity of its own; one from its sysfs entry is taken unless the
    // description names it.
    ASSERT_EQ("", load(rig.disk(""), &d));
    EXPECT_EQ("", d.units[0].vendor);
    EXPECT_TRUE(d.units[0].designators.empty());
    struct stat st;
    // The sysfs entry is looked up by device number, so the numbers are taken from the real loop
    // device while the files are laid below the test root.
    ASSERT_EQ(0, stat(rig.loop->dev().c_str(), &st));
    std::string sys = root.sub("/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                               std::to_string(minor(st.st_rdev)) + "/device");
    bvtest_write_file(sys + "/vendor", "DISKCO  \n");
    bvtest_write_file(sys + "/model", "FAST DISK 9000  \n");
    bvtest_write_file(sys + "/rev", "A1  \n");
    // The length is passed explicitly because the page contains zero bytes: a 4-byte header and 8
    // bytes of serial, whose two leading spaces must be gone from the loaded value.
    bvtest_write_file(sys + "/vpd_pg80", std::string("\0\x80\0\x08  ZX9876", 12));
    // An NAA designator of the unit and a target-port one, which is left out.
    bvtest_write_file(sys + "/vpd_pg83", std::string("\0\x83\0\x14"
                                                     "\x01\x03\0\x08\x50\x01\x02\x03\x04\x05\x06\x07"
                                                     "\x01\x94\0\x04\0\0\0\x01",
                                                     24));
    ASSERT_EQ("", load(rig.disk("product=\"OWN NAME\""), &d));
    EXPECT_EQ("", schema_check());
    const san_unit &u = d.units[0];
    EXPECT_EQ("DISKCO", u.vendor);
    EXPECT_EQ("OWN NAME", u.product);
    EXPECT_EQ("A1", u.revision);
    EXPECT_EQ("ZX9876", u.serial);
    // The page holds 20 bytes of designators (0x14). The first is an 8-byte NAA one for the unit;
    // the second has 0x94 in its type byte, where the association bits say target port, so one
    // remains.
    ASSERT_EQ(1u, u.designators.size());
    EXPECT_EQ(3, u.designators[0].type);
    EXPECT_EQ("5001020304050607", bvtest_hex(u.designators[0].id));
}

TEST_F(SanBlockTest, TheDeviceIsClaimedAgainstOutsidersAndSharedWithinTheSystem) {
    Rig rig(root, kLoop);
    if (!rig.skip.empty()) GTEST_SKIP() << rig.skip;
    san_desc d;
    ASSERT_EQ("", load(rig.disk(""), &d));
    std::string err;
    {
        // An outsider holds the device exclusively (as a mounted file system would).
        int fd = open(rig.loop->dev().c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(nullptr, san_open(d, &err));
        EXPECT_NE(std::string::npos, err.find("is in use")) << err;
        close(fd);
    }
    // Another process of the system claims it first (it holds O_EXCL) and writes; this one shares it,
    // with two SANs of its own, and reads the other's block; an outsider cannot claim it meanwhile.
    int ready[2], go[2];
    // The child reports on ready once it has claimed the device and written, then keeps its claim
    // until a byte arrives on go.
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(go));
    // Forked before the parent opens a SAN, so the child inherits no open handle and its claim is
    // its own.
    pid_t child = fork();
    if (child == 0) {
        std::string why;
        san_t *c = san_open(d, &why);
        std::vector<uint8_t> blk(512, 0x5A);
        struct iovec v = {blk.data(), blk.size()};
        san_io io;
        io.dir = SAN_DIR_OUT, io.iov = &v, io.iovcnt = 1;
        san_status st;
        std::vector<uint8_t> cdb = bvtest_rw10(0x2A, 3, 1);
        if (c) san_exec(c, 0, 0, cdb.data(), 10, io, &st);
        // st is looked at just when the SAN opened; the short circuit keeps a failed open from
        // reading a status that was never set.
        char r = c && st.scsi_status == 0 ? 'y' : 'n';
        if (write(ready[1], &r, 1) != 1) _exit(2);
        if (read(go[0], &r, 1) < 0) _exit(2);
        san_close(c);
        // _exit runs no destructors and no exit handlers, so the child does not tear down the root
        // and the loop device that the parent is still using.
        _exit(0);
    }
    char r = 0;
    ASSERT_EQ(1, read(ready[0], &r, 1));
    EXPECT_EQ('y', r);
    san_t *a = san_open(d, &err);
    EXPECT_NE(nullptr, a) << err;
    san_t *b = san_open(d, &err);
    EXPECT_NE(nullptr, b) << err;
    std::vector<uint8_t> in(512);
    struct iovec v = {in.data(), in.size()};
    san_io io;
    io.dir = SAN_DIR_IN, io.iov = &v, io.iovcnt = 1;
    san_status st;
    std::vector<uint8_t> cdb = bvtest_rw10(0x28, 3, 1);
    if (b) san_exec(b, 0, 0, cdb.data(), 10, io, &st);
    EXPECT_EQ(std::vector<uint8_t>(512, 0x5A), in);
    int outsider = open(rig.loop->dev().c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    // The child still waits on go at this point, so its claim stands while the outsider tries. The
    // release has to come after this check.
    EXPECT_LT(outsider, 0);
    if (outsider >= 0) close(outsider);
    ASSERT_EQ(1, write(go[1], "x", 1));
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(0, status);
    // The claimant gone, this process still reads the device; with it gone too, the device is free.
    in.assign(512, 0);
    // The child has exited by now, so this read shows that the parent's access does not depend on
    // the process that claimed the device first.
    if (a) san_exec(a, 0, 0, cdb.data(), 10, io, &st);
    EXPECT_EQ(0, st.scsi_status);
    EXPECT_EQ(std::vector<uint8_t>(512, 0x5A), in);
    san_close(a);
    san_close(b);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    int fd = open(rig.loop->dev().c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    EXPECT_EQ(std::string(512, 0x5A), pread_file(rig.medium(), 3 * 512, 512));
}

// --- iSCSI LUNs -------------------------------------------------------------------------------------

TEST_F(SanBlockTest, IscsiDescriptionsAreCheckedAndSecretsStayInTheirFile) {
    Rig rig(root, kIscsi);
    if (!rig.skip.empty()) GTEST_SKIP() << rig.skip;
    const std::string secret = "s3cretChapWord";
    ASSERT_TRUE(rig.tgt->require_chap("backup", secret));
    std::string p = rig.tgt->portal(), t = rig.tgt->iqn();
    // extra adds attributes to the <iscsi> element and must begin with a space; attrs goes into
    // the <disk> element.
    auto lun = [&](const std::string &extra, const std::string &attrs = "") {
        return "<san><disk name=\"d0\" " + attrs + "><iscsi portal=\"" + p + "\" target=\"" + t +
               "\" lun=\"1\" initiator=\"" + kInitiator + "\"" + extra +
               "/><path adapter=\"1\" channel=\"0\" id=\"0\" lun=\"0\"/></disk></san>";
    };
    std::string chap = " user=\"backup\" secret-file=\"/etc/san.chap\"";
    bvtest_write_file(root.sub("/etc/san.chap"), secret + "\n");
    // Readable by others on purpose for the first case. The mode is set to 0600 further down,
    // before the log-ins that are meant to succeed.
    chmod(root.sub("/etc/san.chap").c_str(), 0644);
    san_desc d;
    struct Case {
        std::string xml;
        const char *err;
    } cases[] = {
        {lun(chap), "must have mode 0600"},
        {lun(" user=\"backup\""), "CHAP takes both 'user' and 'secret-file'"},
        {lun("", "vendor=\"X\""), "'vendor' does not apply to an <iscsi> disk"},
        {lun("", "backing=\"/var/a\""), "a disk takes one of 'backing' and <iscsi>"},
        {"<san><disk name=\"d0\"><iscsi portal=\"127.0.0.1\" target=\"" + t + "\" lun=\"1\" initiator=\"" +
             kInitiator + "\"/><path adapter=\"1\" channel=\"0\" id=\"0\" lun=\"0\"/></disk></san>",
         "needs a 'portal' HOST:PORT"},
        {"<san><disk name=\"d0\" backing=\"/var/a\" capacity=\"1M\"><path adapter=\"1\" channel=\"0\" id=\"0\" "
         "lun=\"0\" portal=\"127.0.0.1:3260\"/></disk></san>",
         "'portal' applies to the paths of an <iscsi> disk"},
        {lun(" user=\"backup\" secret-file=\"/etc/none\""), "CHAP secret file"},
    };
    for (auto &c : cases) {
        std::string err = load(c.xml, &d);
        EXPECT_NE(std::string::npos, err.find(c.err)) << c.err << ": " << err;
        // Holds for every rejected description: the message may name the secret file but must not
        // quote its content.
        EXPECT_EQ(std::string::npos, err.find(secret));
    }
    // Without CHAP the log-in is refused: the disk has no size to load with.
    std::string err = load(lun(""), &d);
    EXPECT_NE(std::string::npos, err.find("cannot be read and the disk names no capacity")) << err;
    chmod(root.sub("/etc/san.chap").c_str(), 0600);
    // The size in this error can come only from the LUN, so it shows that the log-in with CHAP
    // worked.
    err = load(lun(chap, "capacity=\"8M\""), &d);
    EXPECT_NE(std::string::npos, err.find("holds 4194304 bytes, the description's capacity is 8388608")) << err;
    ASSERT_EQ("", load(lun(chap), &d));
    EXPECT_EQ("", schema_check());
    EXPECT_EQ(kBytes / 512, d.units[0].blocks);
    san_t *san = san_open(d, &err);
    ASSERT_NE(nullptr, san) << err;
    std::vector<uint8_t> blk(512, 0x33);
    struct iovec v = {blk.data(), blk.size()};
    san_io io;
    io.dir = SAN_DIR_OUT, io.iov = &v, io.iovcnt = 1;
    san_status st;
    std::vector<uint8_t> cdb = bvtest_rw10(0x2A, 5, 1);
    // The write itself sits in the loop condition, through the comma operator. It is tried up to
    // three times, because a fresh session may first answer with a unit attention.
    for (int i = 0; i < 3 && (san_exec(san, 0, 0, cdb.data(), 10, io, &st), st.scsi_status != 0); ++i) {
    }
    EXPECT_EQ(0, st.scsi_status);
    EXPECT_FALSE(st.no_result);
    san_close(san);
    EXPECT_EQ(std::string(512, 0x33), pread_file(rig.medium(), 5 * 512, 512));
    // The secret is in no file of the system root but its own.
    int rc = -1;
    // The status is taken but not judged: grep ends with 1 when no line is left, which is the
    // wanted outcome here.
    std::string hits = bvtest_output("grep -rl " + secret + " " + root.path() + " | grep -v /etc/san.chap", &rc);
    EXPECT_EQ("", hits);
}

TEST_F(SanBlockTest, AnUnreachableLunLoadsWithItsCapacityAndItsPathsDown) {
    // Nothing is expected to listen on this port, so the connection cannot be made.
    int port = bvtest_free_tcp_port();
    san_desc d;
    std::string xml = "<san><disk name=\"d0\" capacity=\"1M\"><iscsi portal=\"127.0.0.1:" + std::to_string(port) +
                      "\" target=\"iqn.2026-01.test.san:none\" lun=\"0\" initiator=\"" + kInitiator +
                      "\"/><path adapter=\"1\" channel=\"0\" id=\"0\" lun=\"0\"/></disk></san>";
    ASSERT_EQ("", load(xml, &d));
    // The LUN cannot be asked for its size, so the stated capacity counts: 1 MiB / 512 = 2048
    // blocks.
    EXPECT_EQ(2048u, d.units[0].blocks);
    std::string err;
    san_t *san = san_open(d, &err);
    ASSERT_NE(nullptr, san) << err;
    std::vector<uint8_t> in(512);
    struct iovec v = {in.data(), in.size()};
    san_io io;
    io.dir = SAN_DIR_IN, io.iov = &v, io.iovcnt = 1;
    san_status st;
    std::vector<uint8_t> cdb = bvtest_rw10(0x28, 0, 1);
    san_exec(san, 0, 0, cdb.data(), 10, io, &st);
    EXPECT_TRUE(st.no_result);
    EXPECT_EQ(1, st.host_status);
    EXPECT_EQ(1, san_linux_status_of(st).host);
    san_close(san);
}

TEST_F(SanBlockTest, ALunThatComesLaterMustHoldTheDisksCapacity) {
    Rig rig(root, kIscsi);
    if (!rig.skip.empty()) GTEST_SKIP() << rig.skip;
    // Both descriptions load while the target is away; once it is back, the one whose capacity the
    // 4 MiB LUN cannot hold keeps its path down, the other reads.
    rig.tgt->kill_hard();
    // Loading needs a stated capacity here, because the stopped target cannot report one. The
    // mismatch of 8 MiB against 4 MiB therefore comes to light after the load.
    san_desc big, small;
    ASSERT_EQ("", load(rig.disk("capacity=\"8M\""), &big));
    ASSERT_EQ("", load(rig.disk("capacity=\"1M\""), &small));
    ASSERT_TRUE(rig.tgt->restart()) << rig.tgt->why();
    for (auto [d, fits] : {std::pair<san_desc *, bool>{&big, false}, {&small, true}}) {
        std::string err;
        san_t *san = san_open(*d, &err);
        ASSERT_NE(nullptr, san) << err;
        std::vector<uint8_t> in(512);
        struct iovec v = {in.data(), in.size()};
        san_io io;
        io.dir = SAN_DIR_IN, io.iov = &v, io.iovcnt = 1;
        san_status st;
        std::vector<uint8_t> cdb = bvtest_rw10(0x28, 0, 1);
        san_exec(san, 0, 0, cdb.data(), 10, io, &st);
        EXPECT_EQ(!fits, st.no_result) << fits;
        EXPECT_EQ(fits ? 0 : 1, st.host_status) << fits;
        // scsi_status is 0 for the failed read as well, so it cannot tell success from a dead
        // path; no_result and host_status do that.
        EXPECT_EQ(0, st.scsi_status) << fits;
        san_close(san);
    }
}

TEST_F(SanBlockTest, ATargetKilledMidWriteFailsItsCommandsAndWritesResumeAfterTheLogIn) {
    Rig rig(root, kIscsi);
    if (!rig.skip.empty()) GTEST_SKIP() << rig.skip;
    san_desc d;
    ASSERT_EQ("", load(rig.disk(""), &d));
    std::string err;
    san_t *san = san_open(d, &err);
    ASSERT_NE(nullptr, san) << err;
    BvTestClock clock;  // the back-off of the lost session runs on it
    // The system log of the root, where the session's loss and return are told.
    int log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", root.sub("/dev/log").c_str());
    bv_mkdirs(root.sub("/dev"));
    // Bound before the target is killed, so the messages about the loss and the new log-in queue
    // up in this socket until they are read at the end.
    ASSERT_EQ(0, bind(log, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
    auto write_at = [&](uint32_t lba, uint8_t fill, uint16_t blocks) {
        std::vector<uint8_t> out(size_t(blocks) * 512, fill);
        struct iovec v = {out.data(), out.size()};
        san_io io;
        io.dir = SAN_DIR_OUT, io.iov = &v, io.iovcnt = 1;
        san_status st;
        std::vector<uint8_t> cdb = bvtest_rw10(0x2A, lba, blocks);
        san_exec(san, 0, 0, cdb.data(), 10, io, &st);
        return st;
    };
    for (int i = 0; i < 3 && write_at(0, 1, 1).scsi_status != 0; ++i) {
    }
    // Writes of 1 MiB run until the target dies under them.
    std::atomic<bool> killed{false};
    std::atomic<int> written{0};
    // Neither failed nor good_after_kill is atomic: the writer thread alone changes them and the
    // main thread reads them after join(). written and killed are shared while both threads run.
    san_status failed;
    int good_after_kill = 0;
    std::thread writer([&] {
        // The bound keeps the thread from running forever if no write ever fails. Each write takes
        // 2048 blocks, 1 MiB, from block 0.
        for (int i = 0; i < 100000; ++i) {
            san_status st = write_at(0, uint8_t(i), 2048);
            if (st.no_result) {
                failed = st;
                return;
            }
            if (killed) ++good_after_kill;
            ++written;
        }
    });
    // Waiting for three completed writes makes sure that the kill meets a stream of writes already
    // under way.
    EXPECT_TRUE(bvtest_eventually([&] { return written >= 3; }));
    rig.tgt->kill_hard();
    // Set after the kill has returned. The single writer has one command in flight at a time, so
    // no more than one success can be counted once the flag is seen.
    killed = true;
    writer.join();
    EXPECT_TRUE(failed.no_result);
    EXPECT_EQ(1, failed.host_status);
    EXPECT_LE(good_after_kill, 1);  // at most the one that completed as the kill landed
    // While the target is away commands fail at once with the path-down status, and keep doing so
    // during the back-off after it is back.
    EXPECT_EQ(1, write_at(20, 0x44, 1).host_status);
    ASSERT_TRUE(rig.tgt->restart()) << rig.tgt->why();
    EXPECT_EQ(1, write_at(20, 0x44, 1).host_status);
    // Moves the test clock on by 10 seconds, so the back-off ends without real waiting. The check
    // just above needs the clock still unmoved.
    clock.advance_us(10 * 1000 * 1000);
    san_status st;
    // The first command of the new session may again meet a unit attention, so the write gets up
    // to three tries and st keeps the last result.
    for (int i = 0; i < 3 && (st = write_at(20, 0x44, 1)).scsi_status != 0; ++i) {
    }
    EXPECT_FALSE(st.no_result);
    EXPECT_EQ(0, st.scsi_status);
    san_close(san);
    EXPECT_EQ(std::string(512, 0x44), pread_file(rig.medium(), 20 * 512, 512));
    std::string said;
    char buf[2048];
    // One datagram is one message. MSG_DONTWAIT makes recv fail once the queue is empty, which
    // ends the loop instead of blocking.
    for (ssize_t n; (n = recv(log, buf, sizeof buf, MSG_DONTWAIT)) > 0;) said += std::string(buf, size_t(n)) + "\n";
    close(log);
    EXPECT_NE(std::string::npos, said.find("disk d0 path 1:0:0:0: session to " + rig.tgt->portal() + " lost")) << said;
    EXPECT_NE(std::string::npos, said.find("disk d0 path 1:0:0:0: logged in to " + rig.tgt->iqn())) << said;
}

}  // namespace
