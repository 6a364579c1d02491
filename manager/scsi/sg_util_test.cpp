// The generic executor against a fake sg driver on a socket pair (the request bytes as the driver
// reads them) and against the sg node stand-ins, and the generic device helpers on those nodes.
#include "sg_util.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bv_byteorder.h"
#include "bvtest_scsi.h"
#include "kbv_node.h"
#include "mgr_testroot.h"
#include "scsi_exec.h"

namespace {

// A fake version-2 sg driver: every request written to fd is recorded and answered by respond, one
// message each way.
class FakeSg {
  public:
    using Respond = std::function<std::vector<uint8_t>(const std::vector<uint8_t> &req)>;
    // SOCK_SEQPACKET keeps message boundaries, so one recv returns exactly one request and one
    // send is exactly one reply. The thread starts in the constructor's body, when mu_ and
    // requests_ already exist although they are declared after thread_.
    explicit FakeSg(Respond respond) : respond_(std::move(respond)) {
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv));
        fd = sv[0];
        peer_ = sv[1];
        thread_ = std::thread([this] {
            // A record longer than the buffer would be cut off without an error. 70000 is well
            // above the 32768 bytes the executor is expected to accept, so recorded sizes are true
            // sizes.
            std::vector<uint8_t> buf(70000);
            for (;;) {
                ssize_t n = recv(peer_, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                std::vector<uint8_t> req(buf.begin(), buf.begin() + n);
                std::vector<uint8_t> rep = respond_(req);
                {
                    // The request is recorded before its reply is sent. A caller that has its
                    // answer therefore finds the request in requests() without further waiting.
                    std::lock_guard<std::mutex> g(mu_);
                    requests_.push_back(req);
                }
                if (send(peer_, rep.data(), rep.size(), MSG_NOSIGNAL) < 0) break;
            }
        });
    }
    ~FakeSg() {
        // The shutdown makes the thread's recv return 0, which ends its loop. The descriptors are
        // closed only after the join, so the thread cannot touch a closed or reused one.
        shutdown(fd, SHUT_RDWR);
        thread_.join();
        close(fd);
        close(peer_);
    }
    std::vector<std::vector<uint8_t>> requests() {
        std::lock_guard<std::mutex> g(mu_);
        return requests_;
    }
    int fd;

    // A reply header for a request, with n data bytes of value fill.
    static std::vector<uint8_t> reply(const std::vector<uint8_t> &req, size_t n, uint8_t fill = 0x5A) {
        // The reply starts as a copy of the request's header, so pack_id comes back unchanged.
        // memcpy is used because the bytes of a vector are not an sg_header object.
        sg_header h;
        memcpy(&h, req.data(), sizeof h);
        h.pack_len = h.reply_len;
        h.result = 0;
        memset(h.sense_buffer, 0, sizeof h.sense_buffer);
        h.target_status = h.host_status = h.driver_status = 0;
        std::vector<uint8_t> r(sizeof h + n, fill);
        memcpy(r.data(), &h, sizeof h);
        return r;
    }
    static std::vector<uint8_t> check(const std::vector<uint8_t> &req, uint8_t key, uint8_t asc, uint8_t ascq,
                                      uint8_t code = 0x70) {
        std::vector<uint8_t> r = reply(req, 0);
        sg_header h;
        memcpy(&h, r.data(), sizeof h);
        // The version-2 header holds the SCSI status shifted right by one, so CHECK CONDITION
        // (0x02) is 1 here. Driver status 8 says that sense data is present.
        h.target_status = 1;
        h.driver_status = 8;
        h.sense_buffer[0] = code;
        h.sense_buffer[2] = key;
        // Key, ASC and ASCQ stand where fixed-format sense has them, and an additional length of
        // 10 makes 18 bytes in all. Another code changes only byte 0, so with 0x72 the same bytes
        // stay in their fixed-format places.
        h.sense_buffer[7] = 10;
        h.sense_buffer[12] = asc;
        h.sense_buffer[13] = ascq;
        memcpy(r.data(), &h, sizeof h);
        return r;
    }
    static sg_header header(const std::vector<uint8_t> &req) {
        sg_header h;
        memcpy(&h, req.data(), sizeof h);
        return h;
    }

  private:
    Respond respond_;
    int peer_;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::vector<uint8_t>> requests_;
};

class bvnmgr_sg : public MgrTest {};

// Checks what goes over the descriptor for a read-type, a write-type and a wrapped command, then
// the size limits. The fake answers each request with 100 data bytes, whatever was asked for.
TEST_F(bvnmgr_sg, GenericExecutorRequestLayout) {
    FakeSg sg([](const std::vector<uint8_t> &req) { return FakeSg::reply(req, 100); });
    // Bytes 6 to 9 are the allocation length, 0x00001000, which is the 4096 bytes of in.
    const uint8_t luns[12] = {0xA0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0};
    uint8_t in[4096];
    memset(in, 0, sizeof in);
    // The result is the number of data bytes that arrived, 100 of the 4096 asked for. The byte
    // after them must still be 0, so the rest of the buffer is left alone.
    EXPECT_EQ(100, sg_scsi_cmd_ex(sg.fd, 12, luns, 0, nullptr, 4096, in, 0, nullptr, 7, 0, nullptr, nullptr));
    EXPECT_EQ(0x5A, in[99]);
    EXPECT_EQ(0, in[100]);
    std::vector<uint8_t> out(512, 0x33);
    // No input is asked for, so the result is 0 even though the fake appends 100 bytes to this
    // reply too.
    EXPECT_EQ(0, sg_scsi_cmd(sg.fd, 10, bvtest_rw10(0x2A, 9, 1).data(), 512, out.data(), 0, nullptr, 0,
                             nullptr, 0, 0, nullptr));
    // run_scsi_cmd answers 0 for success where the sg_scsi_cmd calls answer a byte count.
    EXPECT_EQ(0, run_scsi_cmd(sg.fd, bvtest_rw10(0x28, 9, 1).data(), 10, nullptr, 0, in, 512, nullptr, 0));

    auto reqs = sg.requests();
    ASSERT_EQ(3u, reqs.size());
    // 36 is the size of sg_header. A request is header, CDB and outgoing data in one message, so
    // WRITE(10) gives 36 + 10 + 512 = 558. reply_len is the header plus the input wanted, so it
    // stays 36 for a write.
    struct {
        const char *what;
        int pack_len, reply_len, pack_id;
        unsigned twelve;
        size_t size;
    } want[] = {
        {"REPORT LUNS", 36 + 12, 36 + 4096, 7, 1, 48},
        {"WRITE(10)", 36 + 10 + 512, 36, 0, 0, 558},
        {"READ(10)", 36 + 10, 36 + 512, 0, 0, 46},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(want[i].what);
        sg_header h = FakeSg::header(reqs[i]);
        EXPECT_EQ(want[i].pack_len, h.pack_len);
        EXPECT_EQ(want[i].reply_len, h.reply_len);
        EXPECT_EQ(want[i].pack_id, h.pack_id);
        EXPECT_EQ(want[i].twelve, h.twelve_byte);
        EXPECT_EQ(want[i].size, reqs[i].size());
    }
    EXPECT_EQ(0xA0, reqs[0][36]);
    // The outgoing data starts at 46, after the 36 header bytes and the 10 CDB bytes.
    EXPECT_EQ(std::vector<uint8_t>(out), std::vector<uint8_t>(reqs[1].begin() + 46, reqs[1].end()));

    // Over 32768 bytes with the header: refused, nothing written.
    uint8_t big[32768];
    // The reply would be 36 + 32733 = 32769 bytes, one over the limit. The write below reaches the
    // same 32769 through its 46 bytes of header and CDB, and the call after it is refused for a
    // CDB of 17 bytes.
    EXPECT_EQ(-1, sg_scsi_cmd(sg.fd, 10, bvtest_rw10(0x28, 0, 64).data(), 0, nullptr, 32769 - 36, big, 0,
                              nullptr, 0, 0, nullptr));
    EXPECT_EQ(-1, sg_scsi_cmd(sg.fd, 10, bvtest_rw10(0x2A, 0, 64).data(), 32769 - 46, big, 0, nullptr, 0,
                              nullptr, 0, 0, nullptr));
    EXPECT_EQ(-1, sg_scsi_cmd(sg.fd, 17, big, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, nullptr));
    EXPECT_EQ(3u, sg.requests().size());
    // At exactly 32768 bytes the command goes out, and the fake's short answer gives 100 again.
    EXPECT_EQ(100, sg_scsi_cmd(sg.fd, 10, bvtest_rw10(0x28, 0, 64).data(), 0, nullptr, 32768 - 36, big, 0,
                               nullptr, 0, 0, nullptr));
}

TEST_F(bvnmgr_sg, GenericExecutorSenseAndResends) {
    // Each row scripts the fake by n, the number of requests it has answered so far. A unit
    // attention is given up after 60 requests and a unit becoming ready after 100. The mixed row
    // shows that both share one count: 30 unit attentions leave 70 more tries, 100 in all and not
    // 130.
    struct {
        const char *what;
        std::function<std::vector<uint8_t>(const std::vector<uint8_t> &, int n)> respond;
        int want;
        size_t requests;
        const char *kcq;  // the caller's sense afterwards
        int target;
    } cases[] = {
        {"unit attention forever", [](auto &q, int) { return FakeSg::check(q, 6, 0x29, 0); }, -1, 60,
         "6/29/00", 1},
        {"becoming ready forever", [](auto &q, int) { return FakeSg::check(q, 2, 4, 1); }, -1, 100, "2/04/01",
         1},
        {"one count for both",
         [](auto &q, int n) { return n < 30 ? FakeSg::check(q, 6, 0x29, 0) : FakeSg::check(q, 2, 4, 1); }, -1,
         100, "2/04/01", 1},
        {"two unit attentions, then data",
         [](auto &q, int n) { return n < 2 ? FakeSg::check(q, 6, 0x29, 0) : FakeSg::reply(q, 8); }, 8, 3,
         "0/00/00", 0},
        {"harmless sense", [](auto &q, int) { return FakeSg::check(q, 0, 0, 0); }, 0, 1, "0/00/00", 0},
        {"descriptor sense is not judged", [](auto &q, int) { return FakeSg::check(q, 6, 0x29, 0, 0x72); },
         -1, 1, "6/29/00", 1},
        {"failed without sense",
         [](auto &q, int) {
             auto r = FakeSg::reply(q, 0);
             sg_header h = FakeSg::header(r);
             // A failing result word and host status with all-zero sense: the command fails at
             // once, and the caller's sense reads 0/00/00 instead of the 0xEE it was filled with.
             h.result = 5;  // EIO
             h.host_status = 1;
             memcpy(r.data(), &h, sizeof h);
             return r;
         },
         -1, 1, "0/00/00", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // n is changed on the fake's thread. It is declared before sg so that it outlives that
        // thread, which the destructor of sg joins.
        int n = 0;
        FakeSg sg([&](const std::vector<uint8_t> &q) { return c.respond(q, n++); });
        uint8_t sense[20];
        memset(sense, 0xEE, sizeof sense);
        // 9 is a status no row expects, so a value the executor failed to store would show.
        int host = 9, target = 9;
        uint8_t in[8];
        EXPECT_EQ(c.want, sg_scsi_cmd_ex(sg.fd, 10, bvtest_rw10(0x28, 0, 1).data(), 0, nullptr, 8, in, 18,
                                         sense, 0, 0, &host, &target));
        EXPECT_EQ(c.requests, sg.requests().size());
        EXPECT_EQ(c.target, target);
        // The sense is compared only for failed rows. The executor is told of 18 bytes in a buffer
        // of 20, so the last two must keep their filling.
        if (c.want < 0) {
            EXPECT_EQ(c.kcq, bvtest_sense_kcq(sense));
            EXPECT_EQ(std::string(2, '\xEE'), std::string(sense + 18, sense + 20)) << "capacity kept";
        }
        if (std::string(c.what) == "failed without sense") {
            EXPECT_EQ(1, host);
        }
    }
}

TEST_F(bvnmgr_sg, ExecutorOnTheSgNode) {
    log_on();
    int fd = bv_open("/dev/sg1", O_RDWR);  // d0 at 1:0:0:0
    ASSERT_GE(fd, 0);
    uint8_t inq[96];
    const uint8_t cdb[6] = {0x12, 0, 0, 0, 96, 0};
    ASSERT_EQ(0, run_scsi_cmd(fd, cdb, 6, nullptr, 0, inq, 96, nullptr, 0));
    // Byte 4 of INQUIRY data counts the bytes that follow it, so the whole answer is 5 + inq[4]
    // long. sg_inq decodes it independently of the code under test.
    std::string t = bvtest_run("sg_inq --inhex=" + bvtest_hexfile(root.sub("/tmp/inq.hex"), inq, 5 + inq[4]));
    EXPECT_NE(std::string::npos, t.find("Vendor identification: ARRAYCO")) << t;
    // Taking the log here keeps the INQUIRY out of the count below, which is then the 60 tries of
    // the READ alone.
    log();
    san_fault f{SAN_F_UNIT_ATTENTION, unit("d0"), -1};
    fault(f);
    uint8_t sense[18] = {};
    EXPECT_EQ(-1, run_scsi_cmd(fd, bvtest_rw10(0x28, 0, 1).data(), 10, nullptr, 0, nullptr, 512, sense, 18));
    EXPECT_EQ(60u, log().size());
    t = bvtest_sense_text(sense, 18);
    EXPECT_NE(std::string::npos, t.find("Unit Attention")) << t;
    // Failures without sense: the unit out of reach (the node's result word) and the statuses a
    // delivered command ends with but no sense describes.
    struct {
        // The target values are again shifted statuses: BUSY 0x08 becomes 0x04 and RESERVATION
        // CONFLICT 0x18 becomes 0x0C. A path that is down sets only the host status.
        san_fault_kind kind;
        int host, target;
    } quiet[] = {{SAN_F_PATH_DOWN, 1, 0}, {SAN_F_BUSY, 0, 0x04}, {SAN_F_RESV_CONFLICT, 0, 0x0C}};
    for (auto &c : quiet) {
        SCOPED_TRACE(int(c.kind));
        // Without this the unit attention set above would still answer the READ in place of this
        // row's fault.
        san_fault_clear(san(), -1);
        san_fault q{c.kind, unit("d0"), -1};
        q.count = 1;
        fault(q);
        uint8_t in[512];
        int host = 9, target = 9;
        EXPECT_EQ(-1, sg_scsi_cmd_ex(fd, 10, bvtest_rw10(0x28, 0, 1).data(), 0, nullptr, 512, in, 18, sense,
                                     0, 0, &host, &target));
        EXPECT_EQ(c.host, host);
        EXPECT_EQ(c.target, target);
    }
    bv_close(fd);
}

TEST_F(bvnmgr_sg, DeviceHelpers) {
    // A 1000-block disk.
    int h = -1, c = -1, i = -1, l = -1, type = -1;
    EXPECT_EQ(0, sg_get_acsl_type(&h, &c, &i, &l, &type, "/dev/sg3"));
    EXPECT_EQ(1, h);
    EXPECT_EQ(0, c);
    EXPECT_EQ(1, i);
    EXPECT_EQ(0, l);
    EXPECT_EQ(0, type);
    uint32_t blocks = 9, size = 9;
    EXPECT_EQ(0, sg_get_capacity(&blocks, &size, "/dev/sg3"));
    // blocks is a count. READ CAPACITY itself returns the address of the last block, which is 999
    // for this disk.
    EXPECT_EQ(1000u, blocks);
    EXPECT_EQ(512u, size);
    EXPECT_EQ(0, sg_test_medium("/dev/sg3"));
    SGInquiryRecord rec;
    memset(&rec, 0xEE, sizeof rec);
    EXPECT_EQ(0, sg_get_inquiry(&rec, "/dev/sg3"));
    // Only the inquiry part of the record is filled in; the 36 bytes of head keep what the caller
    // had there. The product name is bytes 16 to 31 of the INQUIRY data, padded with spaces.
    EXPECT_EQ(std::string(36, '\xEE'), std::string(rec.head, rec.head + 36));
    EXPECT_EQ("SMALL LUN       ", std::string(rec.inquiry + 16, rec.inquiry + 32));

    // A tape drive without a cartridge: ready enough, capacity 0/0.
    sense_fault("drv0", 2, 0x3A, 0, 0x00);
    sense_fault("drv0", 2, 0x3A, 0, 0x25);
    EXPECT_EQ(0, sg_test_medium("/dev/sg5"));
    blocks = size = 9;
    EXPECT_EQ(0, sg_get_capacity(&blocks, &size, "/dev/sg5"));
    EXPECT_EQ(0u, blocks);
    EXPECT_EQ(0u, size);
    EXPECT_EQ(0, sg_get_acsl_type(&h, &c, &i, &l, &type, "/dev/sg5"));
    EXPECT_EQ(1, type);

    // Another failure is one.
    san_fault_clear(san(), -1);
    sense_fault("drv0", 5, 0x24, 0, 0x00);
    sense_fault("drv0", 4, 0x44, 0, 0x25);
    // The helpers taking a path or a name answer -2 when the device was opened but the command
    // failed. testformedium and read_capacity, which work on the descriptor alone, answer -1 for
    // the same failure.
    EXPECT_EQ(-2, sg_test_medium("/dev/sg5"));
    EXPECT_EQ(-2, sg_get_capacity(&blocks, &size, "/dev/sg5"));
    int fd = bv_open("/dev/sg5", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(-1, testformedium(fd));
    EXPECT_EQ(-2, _sg_test_medium("drv0", fd));
    EXPECT_EQ(-1, read_capacity(fd, &blocks, &size));
    EXPECT_EQ(-2, _sg_get_capacity(&blocks, &size, "drv0", fd));
    EXPECT_EQ(0, _sg_get_inquiry(&rec, "drv0", fd));  // INQUIRY is not hit by the faults
    EXPECT_EQ("TAPECO  ", std::string(rec.inquiry + 8, rec.inquiry + 16));
    EXPECT_EQ(0, _sg_get_acsl_type(&h, &c, &i, &l, &type, "drv0", fd));
    EXPECT_EQ(2, i);
    bv_close(fd);

    // Not an sg device, or no such path.
    std::string plain = root.sub("/tmp/plain");
    bvtest_write_file(plain, "x");
    // A plain file can be opened but does not answer as an sg device, hence -2. The paths below
    // cannot be opened at all, hence -1.
    EXPECT_EQ(-2, sg_get_acsl_type(&h, &c, &i, &l, &type, plain.c_str()));
    for (const char *missing : {"/dev/sg99", "/nonexistent/sg"}) {
        SCOPED_TRACE(missing);
        EXPECT_EQ(-1, sg_get_acsl_type(&h, &c, &i, &l, &type, missing));
        EXPECT_EQ(-1, sg_test_medium(missing));
        EXPECT_EQ(-1, sg_get_inquiry(&rec, missing));
        EXPECT_EQ(-1, sg_get_capacity(&blocks, &size, missing));
    }
}

}  // namespace
