// The SG_IO bridge against a fake host channel that speaks the channel's frames and answers canned
// status, sense and data: a probe program and real sg3-utils and mtx run under the bridge.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "bv_byteorder.h"
#include "bvtest_util.h"
#include "kbv_hostclient.h"

namespace {

// What the fake answers one command with.
struct reply {
    // answer sends a reply frame, hang_up closes the connection once the command has been read,
    // and never keeps it open without replying until the other side closes it.
    enum kind_t { answer, never, hang_up } kind = answer;
    uint8_t status = 0;
    std::vector<uint8_t> sense;
    std::vector<uint8_t> data;  // data-in, cut to the room asked for
    // Waited out before the kind is looked at, so it would also delay a hang-up.
    int delay_ms = 0;
};

// One decoded command request. room is the number of data-in bytes the bridge can take, out the
// data it sent along.
struct command_seen {
    std::vector<uint8_t> cdb;
    uint32_t room;
    std::vector<uint8_t> out;
};

// 30 bytes of fixed-format sense: byte 7 holds 16h, and 8 + 22 = 30. The key is stored unmasked,
// so a caller can pass flag bits too, as in 20h for a wrong-length indication with key 0.
std::vector<uint8_t> drive_sense(uint8_t key, uint8_t asc, uint8_t ascq) {
    std::vector<uint8_t> s(30, 0);
    s[0] = 0xF0;
    s[2] = key;
    s[7] = 0x16;
    s[12] = asc;
    s[13] = ascq;
    return s;
}

// Steps by 13 modulo 256, so neighbouring bytes differ and no value repeats within 256 bytes; a
// shifted or misplaced piece shows up in the comparison. pattern(10, 2) begins 02 0f 1c.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 13);
    return b;
}

// A medium changer's standard INQUIRY data (56 bytes).
std::vector<uint8_t> changer_inquiry() {
    std::vector<uint8_t> d(56, ' ');
    d[0] = 0x08;
    d[1] = 0x80;
    d[2] = 0x05;
    d[3] = 0x02;
    // The additional length does not count the first five bytes: 56 - 5 = 51, which the sg_raw
    // dump shows as 33.
    d[4] = 51;
    d[5] = d[6] = d[7] = 0;
    memcpy(&d[8], "TESTCO  ", 8);
    memcpy(&d[16], "FAKE CHANGER    ", 16);
    memcpy(&d[32], "0042", 4);
    // The buffer was filled with spaces for the text fields, so the bytes after the revision are
    // cleared here.
    for (int i = 36; i < 56; ++i) d[i] = 0;
    return d;
}

// The host channel's socket under a private system root, served by canned answers.
class fake_channel {
  public:
    // Once the constructor returns, a probe can connect: the socket is already listening and the
    // kernel queues the connection even if the acceptor thread has not run yet.
    explicit fake_channel(const std::string &root) : path_(root + KBVH_SOCKET_PATH) {
        bvtest_write_file(path_ + ".tmp", "");
        unlink((path_ + ".tmp").c_str());
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // Copies the terminator as well. Path and terminator must fit in sun_path, so the test
        // root has to stay short.
        memcpy(sa.sun_path, path_.c_str(), path_.size() + 1);
        lfd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(0, bind(lfd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
        EXPECT_EQ(0, listen(lfd_, 8));
        // The acceptor polls this pipe next to the socket; a byte in it is how the destructor
        // wakes the thread.
        pipe2(stop_, O_CLOEXEC);
        // Started last, since the thread uses the socket and the pipe at once.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // The acceptor is joined before conns_ is walked, because it appends to that vector without a
    // lock. Joining the connection threads waits until each client has closed its end, so a probe
    // must have finished by then.
    ~fake_channel() {
        char x = 'x';
        EXPECT_EQ(1, write(stop_[1], &x, 1));
        acceptor_.join();
        for (std::thread &t : conns_) t.join();
        close(lfd_);
        close(stop_[0]);
        close(stop_[1]);
        unlink(path_.c_str());
    }

    // Runs on the connection's thread without mu_ held. Set it, and the two fields below, while no
    // probe is running, as nothing guards them. Whatever it captures by reference must live as
    // long as the connections do.
    std::function<reply(const command_seen &)> on_command = [](const command_seen &) { return reply{}; };
    // Sent back as the result of an attach: a value such as 7 is a success, a negative one is an
    // error number.
    int attach_result = 7;
    // The connection is accepted and closed at once, so connecting works but the attach gets no
    // reply.
    bool refuse_peer = false;

    // "attach V C M", "cmd CDBHEX room N out N", "detach Q", "end" (the connection closed).
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> g(mu_);
        return events_;
    }
    std::vector<command_seen> commands() {
        std::lock_guard<std::mutex> g(mu_);
        return commands_;
    }
    // Polls, because the probe can exit before the connection's thread has noted the last events.
    // It counts since the channel was made, so a second probe run must ask for a higher count.
    bool wait_for(const std::string &event, int count = 1) {
        return bvtest_eventually([&] {
            auto e = events();
            return std::count(e.begin(), e.end(), event) >= count;
        });
    }

  private:
    void note(const std::string &e) {
        std::lock_guard<std::mutex> g(mu_);
        events_.push_back(e);
    }

    void accept_loop() {
        for (;;) {
            pollfd p[2] = {{lfd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            // An interrupted poll is simply tried again.
            if (poll(p, 2, -1) < 0) continue;
            // Looked at before accept, so a stop request wins over a connection that is still
            // waiting.
            if (p[1].revents) return;
            int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (refuse_peer) {
                close(fd);
                continue;
            }
            // The thread takes over fd, and serve closes it on every way out of its loop.
            conns_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Answers the requests of one connection in turn until the peer closes, a frame is not
    // understood or a reply asks for an end. Each way out leads to the close and the "end" note at
    // the bottom.
    void serve(int fd) {
        uint8_t op;
        std::vector<uint8_t> body;
        while (kbvh_read_frame(fd, &op, &body, KBVH_MAX_REQUEST, 0) == 0) {
            std::vector<uint8_t> ans(4);
            // Three little-endian words of 4 bytes, noted in the order they came.
            if (op == 1 && body.size() == 12) {
                note("attach " + std::to_string(load_le32(&body[0])) + " " +
                     std::to_string(load_le32(&body[4])) + " " + std::to_string(load_le32(&body[8])));
                // A negative result travels as its two's complement: -16 becomes FFFFFFF0h.
                store_le32(ans.data(), uint32_t(attach_result));
            } else if (op == 3 && body.size() == 1) {
                note("detach " + std::to_string(body[0]));
                store_le32(ans.data(), 0);
            } else if (op == 2) {
                command_seen c;
                // The body is one length byte, the CDB, a 4-byte room and then the data out. With
                // a 6-byte CDB the room is at offset 7 and the data begins at 11.
                uint8_t n = body[0];
                c.cdb.assign(body.begin() + 1, body.begin() + 1 + n);
                c.room = load_le32(&body[1 + n]);
                c.out.assign(body.begin() + 1 + n + 4, body.end());
                {
                    // The lock has to be released before note, which takes the same mutex; holding
                    // it would deadlock. Recording comes before the answer is chosen, so commands
                    // that are held or cut off are in the lists too.
                    std::lock_guard<std::mutex> g(mu_);
                    commands_.push_back(c);
                }
                note("cmd " + bvtest_hex(c.cdb) + " room " + std::to_string(c.room) + " out " +
                     std::to_string(c.out.size()));
                reply r = on_command(c);
                // No lock is held during the wait, so the test can still read the events.
                if (r.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(r.delay_ms));
                if (r.kind == reply::hang_up) break;
                if (r.kind == reply::never) {
                    // Holds the command until the bridge gives up on the connection.
                    char b;
                    // Returns 0 or an error when the bridge closes its end, which is what lets the
                    // destructor join this thread.
                    while (read(fd, &b, 1) > 0) {
                    }
                    break;
                }
                // The bridge never gets more than it has room for, so a canned answer can be
                // longer than some requests need.
                if (r.data.size() > c.room) r.data.resize(c.room);
                ans.clear();
                // The fixed part is 9 bytes: two words and the status byte. Sense and data follow,
                // each after its own 4-byte length.
                ans.resize(9);
                store_le32(&ans[0], 0);
                store_le32(&ans[4], r.status ? 0x400u + r.status : 0);
                ans[8] = r.status;
                uint8_t w[4];
                store_le32(w, uint32_t(r.sense.size()));
                ans.insert(ans.end(), w, w + 4);
                ans.insert(ans.end(), r.sense.begin(), r.sense.end());
                store_le32(w, uint32_t(r.data.size()));
                ans.insert(ans.end(), w, w + 4);
                ans.insert(ans.end(), r.data.begin(), r.data.end());
            } else {
                break;
            }
            // The reply carries the opcode of its request.
            if (!kbvh_write_frame(fd, op, ans.data(), ans.size())) break;
        }
        close(fd);
        // Noted after the close and as the last event, so a test that has seen "end" knows the log
        // of that connection is complete.
        note("end");
    }

    std::string path_;
    int lfd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread acceptor_;
    // Belongs to the acceptor thread until the destructor has joined it.
    std::vector<std::thread> conns_;
    // Guards events_ and commands_, which the connection threads fill and the test reads as
    // copies.
    std::mutex mu_;
    std::vector<std::string> events_;
    std::vector<command_seen> commands_;
};

class SgBridge : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the name into this array, so it cannot be a string literal.
        char tmpl[] = "/tmp/sgbridge-unit.XXXXXX";
        root_ = mkdtemp(tmpl);
        // mkdir makes one level at a time, so the parents come first.
        mkdir((root_ + "/var").c_str(), 0755);
        mkdir((root_ + "/var/run").c_str(), 0755);
        mkdir((root_ + "/var/run/kbv").c_str(), 0700);
        // The default entry; a test that needs others assigns conf_ before it calls probe.
        conf_ = root_ + "/dev/sg-a=5,client=7";
    }
    // Runs after the test body has returned, so a fake_channel local to it has already stopped and
    // removed its socket.
    void TearDown() override { bvtest_output("rm -rf " + root_); }

    // The probe under the bridge with conf_; its standard output, standard error in *err.
    std::string probe(const std::vector<std::string> &ops, std::string *err = nullptr,
                      const std::string &extra = "", bool preload = true) {
        // The cd lets tests use paths relative to the root. The quotes around the configuration
        // keep the shell from taking the ';' between entries as the end of the command.
        std::string cmd =
            "cd " + root_ + " && env BVROOT=" + root_ + " 'BVSGBRIDGE=" + conf_ + "' " + extra + " ";
        // Given as an argument to env, so the library is loaded into the probe and not into the
        // shell or env itself.
        if (preload) cmd += "LD_PRELOAD=" SGB_LIB " ";
        cmd += SGB_PROBE;
        for (const std::string &o : ops) cmd += " '" + o + "'";
        // Standard error goes to a file, which leaves the probe's lines alone in the returned
        // text.
        cmd += " 2>" + root_ + "/err";
        int rc = 0;
        std::string out = bvtest_output(cmd, &rc);
        // The probe exits with 0 even when its calls fail, so another code means that it crashed
        // or was given bad hex.
        EXPECT_EQ(0, rc) << cmd;
        if (err) *err = bvtest_output("cat " + root_ + "/err");
        return out;
    }
    std::string dev() const { return root_ + "/dev/sg-a"; }

    std::string root_;
    std::string conf_;
};

// Splits at newlines; a final newline adds no empty element, so the size equals the number of
// lines printed.
std::vector<std::string> lines(const std::string &s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.size()) {
        size_t k = s.find('\n', at);
        out.push_back(s.substr(at, k - at));
        if (k == std::string::npos) break;
        at = k + 1;
    }
    return out;
}

// The hex text of n bytes the probe filled with EEh and nobody wrote: ee(2) is "eeee".
std::string ee(size_t n) {
    return std::string(n * 2, 'e');
}

TEST_F(SgBridge, ResultsReachTheHeaderAsTheDeviceGaveThem) {
    fake_channel fc(root_);
    std::vector<uint8_t> data = pattern(36, 1);
    std::map<uint8_t, reply> by_op;
    by_op[0x12] = {reply::answer, 0, {}, data};                                // GOOD with data
    by_op[0x03] = {reply::answer, 0, {}, pattern(10, 2)};                      // short data-in
    by_op[0x08] = {reply::answer, 2, drive_sense(0x20, 0, 0), pattern(8, 3)};  // ILI, data and sense
    by_op[0x01] = {reply::answer, 2, drive_sense(6, 0x29, 0), {}};             // 30 sense bytes
    by_op[0x1D] = {reply::answer, 0x08, {}, {}};                               // BUSY
    by_op[0x16] = {reply::answer, 0x18, {}, {}};                               // RESERVATION CONFLICT
    // An opcode without an entry gets GOOD with no data. count is asked first because operator[]
    // would insert one.
    fc.on_command = [&](const command_seen &c) { return by_op.count(c.cdb[0]) ? by_op[c.cdb[0]] : reply{}; };
    // 60 hex digits for 30 bytes, so the rows below cut it to 36 digits for mx=18 and 40 for
    // mx=20.
    std::string sense = bvtest_hex(drive_sense(6, 0x29, 0));
    struct row {
        // want is looked for as a part of the line, so a short one checks the first fields alone.
        // resid is the length less what arrived, 64 - 10 = 54 and 32 - 8 = 24. masked is the
        // status shifted right by one, so 18h gives 0c. sb is the smaller of mx and the 30 sense
        // bytes, and info is 1 when the status is not GOOD.
        std::string op, want;
    } rows[] = {
        {"sg:120000002400:from:36",
         "status=00 masked=00 sb=0 driver=00 host=00 resid=0 info=0 pack=same usr=same sense= data=" +
             bvtest_hex(data)},
        {"sg:030000004000:from:64",
         "status=00 masked=00 sb=0 driver=00 host=00 resid=54 info=0 pack=same usr=same "
         "sense= data=" +
             bvtest_hex(pattern(10, 2)) + ee(54)},
        {"sg:080000002000:from:32",
         "status=02 masked=01 sb=30 driver=08 host=00 resid=24 info=1 pack=same usr=same sense=" +
             bvtest_hex(drive_sense(0x20, 0, 0)) + " data=" + bvtest_hex(pattern(8, 3)) + ee(24)},
        {"sg:010000000000:none:0:mx=18",
         "status=02 masked=01 sb=18 driver=08 host=00 resid=0 info=1 pack=same usr=same sense=" +
             sense.substr(0, 36) + " data="},
        {"sg:010000000000:none:0:mx=20",
         "status=02 masked=01 sb=20 driver=08 host=00 resid=0 info=1 pack=same usr=same sense=" +
             sense.substr(0, 40) + " data="},
        {"sg:010000000000:none:0:mx=64",
         "status=02 masked=01 sb=30 driver=08 host=00 resid=0 info=1 pack=same usr=same sense=" + sense +
             " data="},
        {"sg:1d0000000000:none:0", "status=08 masked=04 sb=0 driver=00 host=00 resid=0 info=1"},
        {"sg:160000000000:none:0:pack=77",
         "status=18 masked=0c sb=0 driver=00 host=00 resid=0 info=1 pack=same"},
        // Data in scattered over an iovec list, the rest of the buffer untouched.
        {"sg:120000002400:from:40:iov=10/20/10",
         "status=00 masked=00 sb=0 driver=00 host=00 resid=4 info=0 pack=same usr=same sense= data=" +
             bvtest_hex(data) + ee(4)},
        // No data: a FROM_DEV of length 0 (REWIND from scsitape), TO_FROM carried as data in.
        {"sg:010000000000:from:0", "status=02"},
        {"sg:120000002400:tofrom:36", "status=00 masked=00 sb=0 driver=00 host=00 resid=0 info=0"},
        {"sg:0100000000:none:0", "sg rc=-1 errno=EMSGSIZE"},
        {"sg:0100000000000000000000000000000000:none:0", "sg rc=-1 errno=EMSGSIZE"},
        {"sg:0a0000000000:to:" + std::to_string(KBVH_MAX_DATA + 1), "sg rc=-1 errno=ENOMEM"},
        {"sg:000000000000:none:0:id=Q", "sg rc=-1 errno=ENOSYS"},
        {"sg:000000000000:none:0:mmap", "sg rc=-1 errno=EINVAL"},
    };
    // The open prints the first line, so the result of rows[i] is out[i + 1].
    std::vector<std::string> ops{"open:" + dev()};
    for (const row &r : rows) ops.push_back(r.op);
    std::vector<std::string> out = lines(probe(ops));
    ASSERT_EQ(ops.size(), out.size());
    EXPECT_EQ("open rc=0", out[0]);
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_NE(std::string::npos, out[i + 1].find(rows[i].want)) << rows[i].op << "\n" << out[i + 1];
    // The refused ones never reached the channel; FROM_DEV 0 and TO_FROM asked the room they had.
    std::vector<command_seen> seen = fc.commands();
    // 16 rows less the five refused ones: CDBs of 5 and 17 bytes, one byte too much data, a wrong
    // interface id and the mmap flag. That makes seen[9] the transfer of length 0 and seen[10] the
    // one with direction tofrom.
    ASSERT_EQ(11u, seen.size());
    EXPECT_EQ(0u, seen[9].room);
    EXPECT_EQ(36u, seen[10].room);
    EXPECT_TRUE(seen[10].out.empty());
}

TEST_F(SgBridge, DataOutIsGatheredAndCarriedWhole) {
    fake_channel fc(root_);
    std::vector<std::string> out =
        lines(probe({"open:" + dev(), "sg:0a0000006400:to:100", "sg:0a0000006400:to:100:iov=30/50/20",
                     "sg:0a0000000000:to:" + std::to_string(KBVH_MAX_DATA)}));
    ASSERT_EQ(4u, out.size());
    for (int i = 1; i < 4; ++i)
        EXPECT_NE(std::string::npos, out[i].find("status=00 masked=00 sb=0 driver=00 host=00 resid=0 info=0"))
            << out[i];
    std::vector<command_seen> seen = fc.commands();
    ASSERT_EQ(3u, seen.size());
    std::vector<uint8_t> want(100);
    // The same formula the probe uses to fill its buffer.
    for (int i = 0; i < 100; ++i) want[i] = uint8_t(i * 7);
    EXPECT_EQ(want, seen[0].out);
    // The segments 30, 50 and 20 must arrive joined in order, with the same 100 bytes as the flat
    // buffer.
    EXPECT_EQ(want, seen[1].out);
    // The largest transfer that is accepted; the test above shows that one byte more gives ENOMEM.
    EXPECT_EQ(KBVH_MAX_DATA, seen[2].out.size());
    EXPECT_EQ(0u, seen[0].room);
}

TEST_F(SgBridge, ATimeOutOfZeroWaitsTheDefaultAndAnUnansweredCommandEndsTheDevice) {
    fake_channel fc(root_);
    fc.on_command = [](const command_seen &c) {
        reply r;
        // 1200 ms is well past the 300 ms of the second command but within the default that a
        // time-out of 0 selects, so the same answer is good once and late once.
        if (c.cdb[0] == 0x00) r.delay_ms = 1200;      // answered late
        if (c.cdb[0] == 0x01) r.kind = reply::never;  // never answered
        return r;
    };
    std::vector<std::string> out =
        lines(probe({"open:" + dev(), "sg:000000000000:none:0:to=0", "sg:000000000000:none:0:to=300",
                     "sg:000000000000:none:0:to=0"}));
    ASSERT_EQ(4u, out.size());
    EXPECT_NE(std::string::npos, out[1].find("status=00 masked=00 sb=0 driver=00 host=00")) << out[1];
    EXPECT_NE(std::string::npos, out[2].find("host=03"))
        << "a late answer past 300 ms is a time-out: " << out[2];
    // After a time-out the device stays dead for this open, even for a command the fake would
    // answer.
    EXPECT_EQ("sg rc=-1 errno=ENODEV", out[3]);

    // A new process and a new connection: the time-out of the run before does not carry over.
    out = lines(probe({"open:" + dev(), "sg:010000000000:none:0:to=300", "sg:000000000000:none:0", "close"}));
    ASSERT_EQ(4u, out.size());
    EXPECT_NE(std::string::npos, out[1].find("status=00 masked=00 sb=0 driver=00 host=03 resid=0 info=1"))
        << out[1];
    EXPECT_EQ("sg rc=-1 errno=ENODEV", out[2]);
    EXPECT_EQ("close rc=0", out[3]);
    // The bridge closed the connection, so the held command's connection ended without a detach.
    EXPECT_TRUE(fc.wait_for("end", 2));
    auto ev = fc.events();
    // Holds for both runs, since the first one also gave up its connection after a time-out.
    EXPECT_EQ(0, std::count(ev.begin(), ev.end(), "detach 0"));
}

TEST_F(SgBridge, AConnectionLostDuringACommandIsNoConnectThenTheDeviceIsGone) {
    fake_channel fc(root_);
    fc.on_command = [](const command_seen &c) {
        reply r;
        // The command is received and then the connection drops, so the loss falls between request
        // and reply.
        if (c.cdb[0] == 0x08) r.kind = reply::hang_up;
        return r;
    };
    std::vector<std::string> out = lines(probe(
        {"open:" + dev(), "sg:000000000000:none:0", "sg:080000000400:from:4", "sg:000000000000:none:0"}));
    ASSERT_EQ(4u, out.size());
    EXPECT_NE(std::string::npos, out[1].find("host=00"));
    // Nothing arrived, so resid is the full 4 bytes and, as checked next, the buffer still holds
    // its fill.
    EXPECT_NE(std::string::npos, out[2].find("status=00 masked=00 sb=0 driver=00 host=01 resid=4 info=1"))
        << out[2];
    EXPECT_NE(std::string::npos, out[2].find("data=eeeeeeee"));
    EXPECT_EQ("sg rc=-1 errno=ENODEV", out[3]);
}

TEST_F(SgBridge, OpeningAttachesAsTheEntrySaysAndMapsRefusals) {
    // No server at all.
    EXPECT_EQ("open rc=-1 errno=ENXIO\n", probe({"open:" + dev()}));
    // Made after the first check, which needs the socket to be absent.
    fake_channel fc(root_);
    conf_ = root_ + "/dev/sg-a=5,client=7;" + root_ + "/dev/sg-b=9,client=3,ro";
    EXPECT_EQ("open rc=0\nopen64 rc=0\nopenat rc=0\n",
              probe({"open:" + dev(), "open64:" + root_ + "/dev/sg-b", "openat:dev/sg-a"}));
    // Open flags never change the mode: read-only opens of a writable entry attach with mode 2.
    EXPECT_TRUE(fc.wait_for("end", 3));
    // The probe opened three devices, each on its own connection, and all were closed when it
    // exited.
    auto ev = fc.events();
    // open with O_RDWR and O_NONBLOCK and openat with O_RDWR alone give the same attach for sg-a;
    // the "ro" entry shows as 0 in the last field.
    EXPECT_EQ(2, std::count(ev.begin(), ev.end(), "attach 5 7 2"));
    EXPECT_EQ(1, std::count(ev.begin(), ev.end(), "attach 9 3 0"));
    struct row {
        int attach;
        bool refuse;
        // On Linux -16 is EBUSY, which passes through, while -19 and -22 (ENODEV and EINVAL) both
        // become ENXIO. The last row keeps a good attach result, so its EACCES comes from the
        // dropped connection.
        const char *want;
    } rows[] = {{-16, false, "EBUSY"}, {-19, false, "ENXIO"}, {-22, false, "ENXIO"}, {7, true, "EACCES"}};
    for (const row &r : rows) {
        fc.attach_result = r.attach;
        fc.refuse_peer = r.refuse;
        EXPECT_EQ(std::string("open rc=-1 errno=") + r.want + "\n", probe({"open:" + dev()})) << r.attach;
    }
}

TEST_F(SgBridge, CopiesShareOneAttachmentThatTheLastCloseDetaches) {
    fake_channel fc(root_);
    // Three descriptors share the device. The first close leaves two, the second leaves one, and a
    // command works after each; the third close is the one that detaches.
    std::vector<std::string> out =
        lines(probe({"open:" + dev(), "dup", "fdup", "close", "sg:000000000000:none:0", "close",
                     "sg:000000000000:none:0", "close"}));
    ASSERT_EQ(8u, out.size());
    EXPECT_NE(std::string::npos, out[4].find("host=00"));
    EXPECT_NE(std::string::npos, out[6].find("host=00"));
    EXPECT_TRUE(fc.wait_for("end"));
    EXPECT_EQ((std::vector<std::string>{"attach 5 7 2", "cmd 000000000000 room 0 out 0",
                                        "cmd 000000000000 room 0 out 0", "detach 0", "end"}),
              fc.events());
}

TEST_F(SgBridge, ClosingTheFirstOfTwoCopiesLeavesTheOtherAndOtherFilesAlone) {
    fake_channel fc(root_);
    bvtest_write_file(root_ + "/plain", "0123456789abcdefXYZ");
    // The program's numbers are its own: the number freed by the first close goes to another file,
    // which the last close of the device must not touch.
    std::vector<std::string> out =
        lines(probe({"open:" + dev(), "dup", "closefirst", "sg:000000000000:none:0",
                     "open:" + root_ + "/plain", "closefirst", "read"}));
    ASSERT_EQ(7u, out.size());
    EXPECT_NE(std::string::npos, out[3].find("host=00")) << out[3];
    EXPECT_EQ("close rc=0", out[5]);
    // 16 of the plain file's 19 bytes: its descriptor survived the close of the device's last
    // copy.
    EXPECT_EQ("read rc=16", out[6]);
    EXPECT_TRUE(fc.wait_for("end"));
    EXPECT_EQ((std::vector<std::string>{"attach 5 7 2", "cmd 000000000000 room 0 out 0", "detach 0", "end"}),
              fc.events());
}

TEST_F(SgBridge, AProcessEndingWithTheDeviceOpenDetaches) {
    fake_channel fc(root_);
    EXPECT_EQ("open rc=0\ndup rc=0\n", probe({"open:" + dev(), "dup"}));
    EXPECT_TRUE(fc.wait_for("end"));
    // Two copies were open at the exit, yet there is one detach.
    EXPECT_EQ((std::vector<std::string>{"attach 5 7 2", "detach 0", "end"}), fc.events());
}

TEST_F(SgBridge, AForkedChildSharesTheDeviceAndItsCloseDoesNotDetach) {
    fake_channel fc(root_);
    std::vector<std::string> out =
        lines(probe({"open:" + dev(), "fork:sg:000000000000:none:0", "sg:030000001000:from:16", "close"}));
    // Six lines for four arguments, because the child prints its command and its own close before
    // the parent reports the fork.
    ASSERT_EQ(6u, out.size());
    EXPECT_NE(std::string::npos, out[1].find("host=00")) << out[1];
    EXPECT_EQ("close rc=0", out[2]);  // the child's
    EXPECT_EQ("fork exit=0", out[3]);
    // The fake answers without data, so all 16 bytes remain. The command shows that the child's
    // close left the parent's device working.
    EXPECT_NE(std::string::npos, out[4].find("host=00 resid=16")) << out[4];
    EXPECT_EQ("close rc=0", out[5]);
    EXPECT_TRUE(fc.wait_for("end"));
    // One attach and one detach for both processes, and the detach comes after the parent's
    // command.
    EXPECT_EQ((std::vector<std::string>{"attach 5 7 2", "cmd 000000000000 room 0 out 0",
                                        "cmd 030000001000 room 16 out 0", "detach 0", "end"}),
              fc.events());
}

TEST_F(SgBridge, TheOldReadAndWriteInterfaceIsRefused) {
    fake_channel fc(root_);
    std::string err;
    std::string out = probe({"open:" + dev(), "read", "write", "readv", "writev", "pread", "pwrite"}, &err);
    EXPECT_EQ(
        "open rc=0\nread rc=-1 errno=EINVAL\nwrite rc=-1 errno=EINVAL\nreadv rc=-1 errno=EINVAL\n"
        "writev rc=-1 errno=EINVAL\npread rc=-1 errno=EINVAL\npwrite rc=-1 errno=EINVAL\n",
        out);
    // One message for each of the six refused calls.
    EXPECT_EQ(6u, lines(err).size()) << err;
    EXPECT_NE(std::string::npos, err.find("read on " + dev() + " refused"));
    EXPECT_TRUE(fc.commands().empty());
}

TEST_F(SgBridge, IoctlsAnswerAsAnSgNode) {
    fake_channel fc(root_);
    // Entries count from 0, bad paths or not, so sg-a is number 1 and sg-c number 2; these are the
    // "unique" values below. The idlun word is host, channel, lun and id from the high byte down,
    // so 3, 2, 4 and 9 give 03020409.
    conf_ = "/nowhere=1,client=1;" + root_ + "/dev/sg-a=5,client=7;" + root_ +
            "/dev/sg-c=5,client=7,host=3,channel=2,id=9,lun=4";
    std::string err;
    std::string out = probe(
        {"open:" + dev(), "ioctl:version", "ioctl:gettimeout", "ioctl:settimeout=1234", "ioctl:gettimeout",
         "ioctl:idlun", "ioctl:emulated", "ioctl:other", "open:" + root_ + "/dev/sg-c", "ioctl:idlun"},
        &err, "BVSGBRIDGE_DEBUG=1");
    EXPECT_EQ(
        "open rc=0\nioctl rc=0 version=30536\nioctl rc=6000\nioctl rc=0\nioctl rc=1234\n"
        "ioctl rc=0 idlun=00000001 unique=1\nioctl rc=0 emulated=0\nioctl rc=-1 errno=ENOTTY\n"
        "open rc=0\nioctl rc=0 idlun=03020409 unique=2\n",
        out);
    // 541Bh is FIONREAD, the request the probe sends for "other".
    EXPECT_NE(std::string::npos, err.find("ioctl 0x541b on " + dev())) << err;
}

TEST_F(SgBridge, ConfiguredPathsAndBridgedDescriptorsStatAsSgNodes) {
    fake_channel fc(root_);
    conf_ = "/x/y=1,client=1;" + root_ + "/dev/sg-a=5,client=7";
    // A character device with mode 0660 on major 21, SCSI generic. The minor is the entry's place
    // in the list, so sg-a is 1 and /x/y is 0.
    std::string want = "mode=20660 rdev=21:1 size=0";
    // The paths name the same node in relative form, with "." and with "..", so they have to be
    // normalised before the comparison. /x/y exists in the configuration alone and still gets an
    // answer.
    std::string out = probe({"stat:" + dev(), "lstat:dev/./sg-a", "statx:" + root_ + "/var/../dev/sg-a",
                             "stat:/x/y", "open:" + dev(), "fstat", "fstatat-empty", "statx-empty"});
    EXPECT_EQ("stat rc=0 " + want + "\nlstat rc=0 " + want + "\nstatx rc=0 " + want +
                  "\nstat rc=0 mode=20660 rdev=21:0 size=0\nopen rc=0\nfstat rc=0 " + want +
                  "\nfstatat rc=0 " + want + "\nstatx rc=0 " + want + "\n",
              out);
}

TEST_F(SgBridge, OtherPathsAndDescriptorsBehaveAsWithoutTheLibrary) {
    fake_channel fc(root_);
    // A regular file, a character device and a name that does not exist; with the last one every
    // descriptor operation works on -1.
    for (const std::string &path : {root_ + "/plain", std::string("/dev/null"), root_ + "/missing"}) {
        std::vector<std::string> ops{"open:" + path,  "read",         "pread",         "fstat",
                                     "fstatat-empty", "statx-empty",  "ioctl:version", "ioctl:idlun",
                                     "ioctl:other",   "dup",          "close",         "write",
                                     "close",         "stat:" + path, "statx:" + path, "open64:" + path,
                                     "close"};
        bvtest_write_file(root_ + "/plain", "0123456789abcdefXYZ");
        std::string with = probe(ops, nullptr, "", true);
        // Written anew, because the first run changes it: the write starts at offset 16, where the
        // read stopped, and grows the file from 19 to 32 bytes. The stat lines would then differ
        // for no fault of the library.
        bvtest_write_file(root_ + "/plain", "0123456789abcdefXYZ");
        std::string without = probe(ops, nullptr, "", false);
        EXPECT_EQ(without, with) << path;
    }
    // Not even a connection may be made for paths that are not configured.
    EXPECT_TRUE(fc.events().empty());
}

TEST_F(SgBridge, MalformedEntriesAreReportedOnceAndIgnored) {
    fake_channel fc(root_);
    // Five bad entries and one good one at the end, which must still work.
    conf_ =
        "nonsense;/a=abc;/b=5;/c=iscsi://host/iqn/1;/d=5,client=1,bogus;" + root_ + "/dev/sg-a=5,client=7";
    std::string err;
    std::string out = probe({"open:/a", "open:" + dev(), "close", "open:" + dev(), "stat:/b"}, &err);
    EXPECT_EQ("open rc=-1 errno=ENOENT\nopen rc=0\nclose rc=0\nopen rc=0\nstat rc=-1 errno=ENOENT\n", out);
    std::vector<std::string> e = lines(err);
    // One message per bad entry although the probe makes several opens and a stat; e[i] therefore
    // belongs to entry i.
    ASSERT_EQ(5u, e.size()) << err;
    EXPECT_NE(std::string::npos, e[0].find("entry 0 \"nonsense\" ignored"));
    EXPECT_NE(std::string::npos, e[2].find("needs client=N"));
    EXPECT_NE(std::string::npos, e[4].find("\"bogus\""));
}

TEST_F(SgBridge, TheLogRecordsEachCommand) {
    fake_channel fc(root_);
    fc.on_command = [](const command_seen &c) {
        // INQUIRY gets 36 bytes, logged as 0x24; anything else gets 30 bytes of sense and no data,
        // logged as a plain 0.
        return c.cdb[0] == 0x12 ? reply{reply::answer, 0, {}, pattern(36, 1)}
                                : reply{reply::answer, 2, drive_sense(2, 0x3A, 0), {}};
    };
    std::string log = root_ + "/bridge.log";
    probe({"open:" + dev(), "sg:120000002400:from:36", "sg:000000000000:none:0"}, nullptr,
          "BVSGBRIDGE_LOG=" + log);
    EXPECT_EQ(dev() + " cdb=120000002400 status=00 host=00 sense= datain=0x24\n" + dev() +
                  " cdb=000000000000 status=02 host=00 sense=" + bvtest_hex(drive_sense(2, 0x3A, 0)) +
                  " datain=0\n",
              bvtest_output("cat " + log));
}

TEST_F(SgBridge, RealToolsReadTheirAnswersThroughTheBridge) {
    fake_channel fc(root_);
    std::vector<uint8_t> inq = changer_inquiry();
    fc.on_command = [&](const command_seen &c) {
        // Bit 0 of byte 1 asks for a vital product data page. The fake has none and answers with
        // an illegal request, which the tools must cope with.
        if (c.cdb[0] == 0x12 && !(c.cdb[1] & 1)) return reply{reply::answer, 0, {}, inq};
        if (c.cdb[0] == 0x12) return reply{reply::answer, 2, drive_sense(5, 0x24, 0), {}};
        return reply{};
    };
    // A prefix for each tool's command line; the library is loaded into the tool alone.
    std::string env =
        "cd " + root_ + " && env BVROOT=" + root_ + " 'BVSGBRIDGE=" + conf_ + "' LD_PRELOAD=" SGB_LIB " ";
    int rc = -1;
    std::string out = bvtest_run(env + "sg_inq " + dev(), &rc);
    EXPECT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find("PQual=0  PDT=8")) << out;
    EXPECT_NE(std::string::npos, out.find("Vendor identification: TESTCO")) << out;
    EXPECT_NE(std::string::npos, out.find("Product identification: FAKE CHANGER")) << out;
    EXPECT_NE(std::string::npos, out.find("Product revision level: 0042")) << out;

    // Asks for 60h = 96 bytes where the fake has 56, so the count the tool prints depends on the
    // residue being right.
    out = bvtest_output(env + "sg_raw -r 96 " + dev() + " 12 00 00 00 60 00 2>&1", &rc);
    EXPECT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find("Received 56 bytes of data:")) << out;
    EXPECT_NE(std::string::npos, out.find(" 00     08 80 05 02 33 00 00 00  54 45 53 54 43 4f 20 20")) << out;

    out = bvtest_run(env + "mtx -f " + dev() + " inquiry", &rc);
    EXPECT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find("Product Type: Medium Changer")) << out;
    EXPECT_NE(std::string::npos, out.find("Vendor ID: 'TESTCO  '")) << out;
    // mtx prints the fields with their padding, so the spaces up to 16 characters are part of the
    // check.
    EXPECT_NE(std::string::npos, out.find("Product ID: 'FAKE CHANGER    '")) << out;
    EXPECT_NE(std::string::npos, out.find("Revision: '0042'")) << out;
}

TEST_F(SgBridge, TheLibraryLinksOnlyLibcAndTheCxxRuntime) {
    // Takes the names between the brackets of the NEEDED entries, one per line.
    std::string needed =
        bvtest_output("readelf -d " SGB_LIB " | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]/\\1/p' | sort");
    for (const std::string &lib : lines(needed)) {
        if (lib.empty()) continue;
        bool ok = lib.rfind("libc.so", 0) == 0 || lib.rfind("libdl.so", 0) == 0 ||
                  lib.rfind("libstdc++.so", 0) == 0 || lib.rfind("libgcc_s.so", 0) == 0 ||
                  lib.rfind("libm.so", 0) == 0 || lib.rfind("ld-linux", 0) == 0;
        EXPECT_TRUE(ok) << lib;
    }
    // grep prints nothing when no dynamic symbol matches, so an empty result is the pass.
    EXPECT_EQ("", bvtest_output("nm -D " SGB_LIB " | grep -i -e asan -e ubsan -e iscsi_create"));
}

}  // namespace
