// The command IPC across processes: the server in this process with the test handlers, the client
// a peer program (or the other way round), and raw frames that a broken client could send.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "corelink_testrec.h"
#include "tle_ioctl_req.h"

extern char **environ;

namespace {

// A pid of -1 means nothing was started. Whoever holds the struct closes both descriptors and
// reaps the process.
struct child {
    pid_t pid = -1;
    int out = -1;  // its standard output
    int in = -1;   // its standard input
};

// Starts a program with its standard input and output on pipes. A failed start still returns the
// open pipe ends, so the caller can read end of file and close them as usual.
child spawn(const std::vector<std::string> &args) {
    int o[2], i[2];
    child c;
    if (pipe(o) < 0 || pipe(i) < 0) return c;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, i[0], 0);
    // The child drops the parent's ends. If it kept the write end of its own input, it would never
    // see end of file there.
    posix_spawn_file_actions_addclose(&fa, o[0]);
    posix_spawn_file_actions_addclose(&fa, i[1]);
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    // The argument vector must end with a null pointer; the strings themselves stay owned by args,
    // which outlives the call.
    argv.push_back(nullptr);
    if (posix_spawnp(&c.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    // Without closing the child's ends here, the parent's read would never reach end of file,
    // because it would hold a writer itself.
    close(o[1]);
    close(i[0]);
    c.out = o[0];
    c.in = i[1];
    return c;
}

// Reads one byte at a time so nothing after the newline is consumed and the next call starts at
// the next line. End of file returns whatever was collected.
std::string read_line(int fd) {
    std::string s;
    char ch;
    while (read(fd, &ch, 1) == 1 && ch != '\n') s += ch;
    return s;
}

// Runs a program to its end; its output as "key value" lines.
std::map<std::string, std::string> run(const std::vector<std::string> &args) {
    child c = spawn(args);
    EXPECT_GT(c.pid, 0) << args[0];
    // The child gets no input, so anything that reads it sees end of file at once.
    close(c.in);
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(c.out, buf, sizeof buf)) > 0) all.append(buf, n);
    close(c.out);
    int st;
    // Reaped only after the output is drained; waiting first could hang on a child blocked on a
    // full pipe.
    waitpid(c.pid, &st, 0);
    std::map<std::string, std::string> kv;
    std::istringstream ss(all);
    std::string line;
    while (std::getline(ss, line)) {
        auto sp = line.find(' ');
        // Splits at the first space, so values may contain spaces. A line without one becomes a
        // key with an empty value, and a repeated key keeps its last value.
        kv[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
    }
    return kv;
}

// Looking up a key that the peer did not print gives an empty string, so a crashed peer shows up
// as a failed comparison.
std::map<std::string, std::string> peer(const std::string &scenario, const std::string &arg = "") {
    std::vector<std::string> args = {CLT_PEER, scenario};
    if (!arg.empty()) args.push_back(arg);
    return run(args);
}

// Each test gets a server in this process with fresh counters, while the clients are separate
// programs. The root member is built before SetUp and destroyed after TearDown, so the directory
// holding the socket outlives the server.
class corelinkXproc : public ::testing::Test {
  protected:
    void SetUp() override {
        clt_install_tables();
        clt_zavivu_calls = 0;
        clt_tle_calls = 0;
        ASSERT_EQ(init_mgtcmd(clt_zavivu, clt_tle), 0);
    }
    void TearDown() override {
        // The server stops before the hook is cleared, and clearing it keeps a blocking hook from
        // leaking into the next test.
        shutdown_mgtcmd();
        clt_block_hook = nullptr;
    }
    BvTestSysroot root;
};

TEST_F(corelinkXproc, FlatRecordComesBackChangedWithTheNegativeResultInErrno) {
    auto kv = peer("flat5");
    EXPECT_EQ(kv["result"], "-22");
    EXPECT_EQ(kv["errno"], "22");
    // Each byte is the complement of its index: 0x00 becomes ff and 0x0f becomes f0.
    EXPECT_EQ(kv["record"], "fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0");
}

TEST_F(corelinkXproc, EnvelopeCarriesEveryFieldKindIntoTheCallersOwnMemory) {
    auto kv = peer("mixed");
    EXPECT_EQ(kv["result"], "0");
    EXPECT_EQ(kv["ptrs_ok"], "1") << "the caller's pointers, envelope's included, are restored";
    // 0 + 1 + ... + 99 = 4950.
    EXPECT_EQ(kv["in_sum"], "4950") << "the in buffer reached the handler";
    EXPECT_EQ(kv["seen_null"], "1") << "opaque and list fields reach the handler as null";
    EXPECT_EQ(kv["out_done"], "32");
    // Only the 32 bytes the handler reports written come back; the rest of the caller's buffer stays.
    std::string out, io;
    char b[3];
    // The comma expression formats into b and then appends it; b has room for two digits and the
    // terminator.
    for (int i = 0; i < 32; i++) out += (snprintf(b, sizeof b, "%02x", 0xA0 + i), b);
    for (int i = 0; i < 32; i++) io += (snprintf(b, sizeof b, "%02x", 2 * i + 1), b);
    // The last 32 of the 64 bytes keep their 0xEE fill, which prints as 64 letters e.
    EXPECT_EQ(kv["out"], out + std::string(64, 'e'));
    EXPECT_EQ(kv["inout"], io);
    // The handler listed 5 entries; the caller had room for 3 and its 4th entry is untouched.
    EXPECT_EQ(kv["returned"], "5");
    EXPECT_EQ(kv["list"], "100:tape0 101:tape1 102:tape2 7:mine");

    auto fresh = peer("mixed_null_list");
    EXPECT_EQ(fresh["result"], "0");
    EXPECT_EQ(fresh["ptrs_ok"], "1");
    EXPECT_EQ(fresh["list"], "100:tape0 101:tape1 102:tape2") << "a null list pointer gets a new array";
    EXPECT_EQ(clt_tle_calls.load(), 0) << "code 100 goes to processZAVIVUCmd";
}

TEST_F(corelinkXproc, ListPairIsUnwrappedAndInBufferGetsItsSpareZero) {
    auto kv = peer("pair");
    EXPECT_EQ(kv["result"], "0");
    EXPECT_EQ(kv["ptrs_ok"], "1");
    EXPECT_EQ(kv["spare_zero"], "1");
    // 14 - 10 gives four entries, starting at 10; the two -1 values are the caller's untouched
    // tail.
    EXPECT_EQ(kv["list"], "10 11 12 13 -1 -1");
}

TEST_F(corelinkXproc, ScsiShapedRecordCopiesBackOnlyWhatWasTransferred) {
    auto in = peer("scsi_in");
    EXPECT_EQ(in["result"], "0");
    EXPECT_EQ(in["ptrs_ok"], "1") << "CDB and sense pointers into the record are rebased and restored";
    EXPECT_EQ(in["datalen"], "100");
    EXPECT_EQ(in["moved"], "100");
    EXPECT_EQ(in["data_ok"], "1");

    auto out = peer("scsi_out");
    // A positive result is the handler's own answer, not a transport error, and its output buffers
    // are still copied back.
    EXPECT_EQ(out["result"], "2");
    EXPECT_EQ(out["ptrs_ok"], "1");
    EXPECT_EQ(out["moved"], "0") << "data-out data is not copied back";
    EXPECT_EQ(out["sense"], "7000050000000000000000002400000000000000" + std::string(24, 'e'))
        << "20 bytes of sense into the caller's own sense buffer";

    auto sg = peer("scsi_sg");
    EXPECT_EQ(sg["result"], "-22") << "a scatter-gather request cannot be carried";
    // Only the data-in and data-out requests were counted; scsi_check stopped the third before the
    // handler.
    EXPECT_EQ(clt_zavivu_calls.load(), 2);
}

TEST_F(corelinkXproc, ExecTlecmdReachesTheEmulationHandler) {
    auto kv = peer("mixed_direct");
    EXPECT_EQ(kv["result"], "0");
    EXPECT_EQ(kv["ptrs_ok"], "1");
    EXPECT_EQ(kv["list"], "100:tape0 101:tape1 102:tape2 7:mine");
    EXPECT_EQ(clt_tle_calls.load(), 1);
    EXPECT_EQ(clt_zavivu_calls.load(), 0);
}

std::mutex block_mu;
std::condition_variable block_cv;
// Both flags are guarded by block_mu once the hook is installed. block_entered reports that the
// handler is inside, and block_release lets it go.
bool block_entered, block_release;

TEST_F(corelinkXproc, Code30IsAnsweredWhileACode3HandlerIsBlocked) {
    block_entered = block_release = false;
    // A lambda without captures, since the hook is a plain function pointer; that is why its state
    // lives at namespace scope.
    clt_block_hook = [] {
        std::unique_lock<std::mutex> lk(block_mu);
        block_entered = true;
        block_cv.notify_all();
        block_cv.wait(lk, [] { return block_release; });
    };
    // peer() returns only when its program ends, so the blocked call needs a thread of its own.
    auto slow = std::async(std::launch::async, [] { return peer("call", "3"); });
    {
        std::unique_lock<std::mutex> lk(block_mu);
        // Code 30 is sent only after the code 3 handler is known to be waiting; otherwise it might
        // be answered before anything was blocked.
        ASSERT_TRUE(block_cv.wait_for(lk, std::chrono::seconds(30), [] { return block_entered; }));
    }
    // Has to complete while block_release is still false, which a server handling one request at a
    // time could not do.
    EXPECT_EQ(peer("call", "30")["result"], "0");
    {
        std::lock_guard<std::mutex> lk(block_mu);
        block_release = true;
    }
    block_cv.notify_all();
    EXPECT_EQ(slow.get()["result"], "0");
}

TEST_F(corelinkXproc, PeerOfAnotherUidIsRefusedWithoutCallingAnything) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another uid";
    std::string tool = CLT_MGTCMD;
    // Open the way to the socket so that the credential check is what refuses.
    for (const char *d : {"", "/var", "/var/run", "/var/run/corelink"}) chmod(root.sub(d).c_str(), 0755);
    // Done after SetUp because the socket exists only once the server is up; connecting to it
    // needs write permission on the file.
    chmod(root.sub(CL_SOCKET_PATH).c_str(), 0666);
    auto kv = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", tool, "5", "00112233"});
    // No result line means the tool did not run at all, which says nothing about the server.
    if (kv.count("result") == 0) GTEST_SKIP() << "uid 65534 cannot run " << tool;
    EXPECT_EQ(kv["result"], "-13");
    EXPECT_EQ(kv["errno"], "13");
    // A refused call leaves the caller's record as it was.
    EXPECT_EQ(kv["record"], "00112233");
    EXPECT_EQ(clt_zavivu_calls.load(), 0);
    EXPECT_NE(bvtest_read_file(tlog_path()).find("refused peer pid"), std::string::npos);
    EXPECT_NE(bvtest_read_file(tlog_path()).find("uid 65534"), std::string::npos);
}

// Uses a server in a separate process instead of the fixture, because the server has to be killed
// without taking the test down.
TEST(corelinkDeadServer, KilledServerGivesConnectionResetAndThenRefused) {
    BvTestSysroot root;
    clt_install_tables();
    child srv = spawn({CLT_PEER, "serve"});
    ASSERT_GT(srv.pid, 0);
    ASSERT_EQ(read_line(srv.out), "ready");
    auto call = std::async(std::launch::async, [] {
        uint8_t rec[4] = {};
        int rc = exec_mgtcmd(3, rec, sizeof rec);
        // errno belongs to the calling thread, so it has to be captured here and not after get().
        return std::make_pair(rc, errno);
    });
    // Makes sure the request is already in the handler, so the kill hits a call that is waiting
    // for its answer.
    ASSERT_EQ(read_line(srv.out), "in callback");
    // Taken before the kill, so the one-second limit below covers the whole time the client needs
    // to notice.
    auto killed = std::chrono::steady_clock::now();
    kill(srv.pid, SIGKILL);
    ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the client must not hang";
    auto [rc, err] = call.get();
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(1));
    EXPECT_EQ(rc, -ECONNRESET);
    EXPECT_EQ(err, ECONNRESET);
    waitpid(srv.pid, nullptr, 0);
    close(srv.out);
    close(srv.in);
    // The dead server's socket file is still there; nobody answers on it.
    uint8_t rec[4] = {};
    EXPECT_EQ(exec_mgtcmd(3, rec, sizeof rec), -ECONNREFUSED);
}

// Matches raw_frame::seg: slot (4 bytes), a zero word (4) and the length (8).
constexpr size_t SEG = 16;  // a segment head

// Raw frames, as a broken or hostile client of an allowed uid could send them.
struct raw_frame {
    std::vector<uint8_t> bytes;
    void u32(uint32_t v) {
        bytes.insert(bytes.end(), reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 4);
    }
    void u64(uint64_t v) {
        bytes.insert(bytes.end(), reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 8);
    }
    void data(const void *p, size_t n) {
        bytes.insert(bytes.end(), static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
    }
    // Writes 72 bytes: six 32-bit words, the 64-bit body length and 40 zero bytes. The segment
    // count and body length are taken as given, never computed from what follows, so a case can
    // announce something it does not send.
    void header(uint32_t magic, int code, uint32_t nseg, uint64_t body, uint32_t target = CL_TARGET_ZAVIVU) {
        u32(magic);
        u32(CL_WIRE_VERSION);
        u32(target);
        u32(static_cast<uint32_t>(code));
        u32(nseg);
        u32(0);
        u64(body);
        bytes.resize(bytes.size() + 40);
    }
    void seg(uint32_t slot, const void *p, uint64_t n) {
        u32(slot);
        u32(0);
        u64(n);
        data(p, n);
    }
};

// Connects without the client library, so that frames the library would not build can be sent.
int raw_connect(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, path.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    return fd;
}

TEST_F(corelinkXproc, MalformedFramesCloseTheirConnectionOnly) {
    uint8_t flat[8] = {};
    TLE_IOCTL_REQ env{CLT_CMD_MIXED, 0, reinterpret_cast<void *>(CL_PTR_CARRIED)};
    CLT_MIXED mixed{};
    mixed.iInLen = 10;
    mixed.pIn = reinterpret_cast<uint8_t *>(CL_PTR_CARRIED);
    uint8_t five[5] = {}, ten[10] = {};
    // Builds three segments: envelope, record and in buffer. The body length always matches them,
    // while nseg is separate so that it alone can be wrong.
    auto envelope_with = [&](const CLT_MIXED &m, const void *in, size_t in_len, int nseg) {
        raw_frame f;
        f.header(CL_REQ_MAGIC, 100, nseg, 3 * SEG + sizeof env + sizeof m + in_len);
        f.seg(0, &env, sizeof env);
        f.seg(1, &m, sizeof m);
        f.seg(2, in, in_len);
        return f;
    };
    CLT_MIXED list_tagged = mixed;
    list_tagged.pList = reinterpret_cast<CLT_ENTRY *>(CL_PTR_CARRIED);
    CLT_MIXED out_of_record = mixed;
    out_of_record.iOutLen = 4;
    // The offset is 72 - 2 = 70, so 4 bytes of output would cover 70 to 73 and run past the
    // 72-byte record.
    out_of_record.pOut = reinterpret_cast<uint8_t *>(CL_PTR_INREC | (sizeof(CLT_MIXED) - 2));

    std::vector<std::pair<const char *, raw_frame>> cases;
    {
        raw_frame f;
        f.header(0xDEADBEEF, 7, 1, SEG + 8);
        f.seg(0, flat, 8);
        cases.push_back({"bad magic", f});
    }
    {
        raw_frame f;
        f.header(CL_REQ_MAGIC, 100, 1, SEG + 8);
        f.seg(0, &env, 8);
        cases.push_back({"record shorter than its entry", f});
    }
    {
        raw_frame f;
        f.header(CL_REQ_MAGIC, 7, 1, SEG + 8);
        f.seg(0, flat, 8);
        // The header still announces a 24-byte body, but only 20 bytes of it are sent.
        f.bytes.resize(f.bytes.size() - 4);
        cases.push_back({"frame cut short", f});
    }
    // The record says iInLen is 10, but the segment carries 5 bytes.
    cases.push_back({"in buffer shorter than the record says", envelope_with(mixed, five, 5, 3)});
    cases.push_back({"list field carrying a buffer", envelope_with(list_tagged, ten, 10, 3)});
    cases.push_back({"in-record buffer running past the record", envelope_with(out_of_record, ten, 10, 3)});
    cases.push_back({"more segments announced than sent", envelope_with(mixed, ten, 10, 4)});
    {
        raw_frame f;
        // One byte over the limit, with no segment behind it, so the header is all there is to
        // judge.
        f.header(CL_REQ_MAGIC, 7, 1, cl_max_message() + 1);
        cases.push_back({"body over the message cap", f});
    }
    {
        // Command 35's record is flat: a body beyond its segment is refused from the header alone.
        raw_frame f;
        f.header(CL_REQ_MAGIC, 35, 1, 1 << 20, CL_TARGET_TLE);
        cases.push_back({"body over what its entry allows", f});
    }
    std::string path = root.sub(CL_SOCKET_PATH);
    for (auto &[what, f] : cases) {
        int fd = raw_connect(path);
        ASSERT_EQ(send(fd, f.bytes.data(), f.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(f.bytes.size()))
            << what;
        // Signals end of input, so a server still waiting for the rest of a short frame sees that
        // it will not come.
        shutdown(fd, SHUT_WR);
        char c;
        // Both end of file (0) and a reset connection (-1) count as closed; reading a byte would
        // mean an answer was sent.
        EXPECT_LE(read(fd, &c, 1), 0) << what << ": closed without an answer";
        close(fd);
    }
    EXPECT_EQ(clt_zavivu_calls.load(), 0);
    std::string t = bvtest_read_file(tlog_path());
    EXPECT_NE(t.find("malformed frame from pid"), std::string::npos);
    EXPECT_NE(t.find("frame longer than its entry allows"), std::string::npos);
    // -22 is the normal answer to code 5, so this shows a well-formed request still being served
    // after all the bad ones.
    EXPECT_EQ(peer("flat5")["result"], "-22") << "the server goes on";
}

}  // namespace
