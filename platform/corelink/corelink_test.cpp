/*
 * Runs client and server halves of the management link in one process against a temporary system
 * root. The tests start the server with init_mgtcmd, send records through exec_mgtcmd or
 * exec_tlecmd, and compare the answer, errno and the changed record with what flip_handler noted
 * in the file-scope variables. Other cases cover what may already lie at the socket or FIFO path,
 * size limits, time-outs and shutdown. Both fixtures stop the server in TearDown, while their
 * system root still exists.
 */
#include "corelink.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bv_clock.h"
#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "corelink_wire.h"
#include "tle_ioctl_req.h"
#include "tle_mgt_records.h"

namespace {

// Atomic because the handler runs on a server thread while the test thread sets and reads these.
std::atomic<int> calls{0};
std::atomic<int> next_result{0};
// The seen_ values are plain variables: the handler writes them before its answer goes out, and
// the tests read them only after the call has returned.
std::string seen_pipe;
int seen_length = -1;
void *seen_buffer = nullptr;

// Flips every byte of the record and answers next_result.
int flip_handler(ioctllib_msg *m) {
    calls++;
    seen_pipe = m->pipe_name;
    seen_length = m->buffer_length;
    seen_buffer = m->buffer;
    auto *b = static_cast<unsigned char *>(m->buffer);
    // Inverting makes both directions visible: the caller sees the complement only if its bytes
    // reached the server and the changed ones came back. With length 0 the loop never touches the
    // buffer, which may then be null.
    for (int i = 0; i < m->buffer_length; i++) b[i] = static_cast<unsigned char>(~b[i]);
    return next_result.load();
}

// Uses lstat, so a symlink is reported as itself and not as its target. The type goes out through
// the pointer and the permission bits are returned.
mode_t mode_of(const std::string &p, mode_t *type) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    *type = st.st_mode & S_IFMT;
    return st.st_mode & 07777;
}

class corelinkServer : public ::testing::Test {
  protected:
    void SetUp() override {
        // The counters are shared by the whole program, so a test that expects an exact number of
        // calls needs them cleared first.
        calls = 0;
        next_result = 0;
    }
    // Also runs after tests that never started a server or have already stopped it.
    void TearDown() override { shutdown_mgtcmd(); }
    std::string sock() const { return root.sub(CL_SOCKET_PATH); }
    BvTestSysroot root;
};

TEST_F(corelinkServer, SocketFolderAndSocketModesAndRemovalAtShutdown) {
    ASSERT_EQ(init_mgtcmd(flip_handler, flip_handler), 0);
    mode_t type;
    EXPECT_EQ(mode_of(root.sub("/var/run/corelink"), &type), 0700u);
    EXPECT_EQ(type, static_cast<mode_t>(S_IFDIR));
    EXPECT_EQ(mode_of(sock(), &type), 0600u);
    EXPECT_EQ(type, static_cast<mode_t>(S_IFSOCK));
    errno = 0;
    // The first server still answers on the socket, so a second start must fail and leave it
    // running.
    EXPECT_EQ(init_mgtcmd(flip_handler, flip_handler), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    shutdown_mgtcmd();
    EXPECT_NE(access(sock().c_str(), F_OK), 0);
    EXPECT_EQ(init_mgtcmd(nullptr, flip_handler), -1);
    EXPECT_EQ(errno, EINVAL);
}

// What init_mgtcmd does with whatever it finds at the socket's path.
TEST_F(corelinkServer, ExistingPathIsReusedOnlyWhenNobodyAnswers) {
    // The folder is made by hand because the test binds its own socket there before init_mgtcmd
    // has run.
    ASSERT_EQ(mkdir(root.sub("/var/run/corelink").c_str(), 0700), 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, sock().c_str());

    // A socket left by a dead server: bound, never listening.
    int dead = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(dead, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    // Closing does not remove the socket's name, so the path stays behind with nobody to answer a
    // connect.
    close(dead);
    EXPECT_EQ(init_mgtcmd(flip_handler, flip_handler), 0);
    shutdown_mgtcmd();

    // A live listener belonging to someone else.
    int live = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(live, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    // Listening is the only difference from the dead socket above: now a connect succeeds, and the
    // path counts as in use.
    ASSERT_EQ(listen(live, 4), 0);
    errno = 0;
    EXPECT_EQ(init_mgtcmd(flip_handler, flip_handler), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    close(live);
    unlink(sock().c_str());

    // A file and a symlink are left alone.
    for (int symlinked = 0; symlinked < 2; symlinked++) {
        // The first pass moves a plain file to the socket's path, the second puts a symlink to a
        // plain file there.
        std::string target = root.sub("/tmp/target");
        close(open(target.c_str(), O_CREAT | O_WRONLY, 0600));
        if (symlinked)
            ASSERT_EQ(symlink(target.c_str(), sock().c_str()), 0);
        else
            ASSERT_EQ(rename(target.c_str(), sock().c_str()), 0);
        errno = 0;
        EXPECT_EQ(init_mgtcmd(flip_handler, flip_handler), -1);
        EXPECT_EQ(errno, EEXIST);
        // access follows the symlink, so in the second pass this also shows that the target has
        // survived.
        EXPECT_EQ(access(sock().c_str(), F_OK), 0) << "must be left in place";
        unlink(sock().c_str());
        unlink(target.c_str());
    }
}

// The socket's path does not even exist here, for which connect gives ENOENT; callers are still
// told ECONNREFUSED.
TEST_F(corelinkServer, NoServerIsConnectionRefused) {
    unsigned char rec[4] = {};
    errno = 0;
    EXPECT_EQ(exec_mgtcmd(7, rec, 4), -ECONNREFUSED);
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST_F(corelinkServer, FlatRecordTravelsBothWaysAndResultBecomesErrno) {
    ASSERT_EQ(init_mgtcmd(flip_handler, flip_handler), 0);
    unsigned char rec[6] = {0, 1, 2, 3, 4, 5};
    // A negative result comes back unchanged and its magnitude lands in errno, even for a value as
    // large as 2049.
    next_result = -2049;
    errno = 0;
    EXPECT_EQ(exec_mgtcmd(39, rec, sizeof rec), -2049);
    EXPECT_EQ(errno, 2049);
    EXPECT_EQ(rec[0], 0xFF);
    // The last byte was 0x05, and ~0x05 is 0xFA.
    EXPECT_EQ(rec[5], 0xFA);
    EXPECT_EQ(seen_length, 6);

    next_result = 138;  // a positive status leaves errno alone
    errno = 0;
    EXPECT_EQ(exec_mgtcmd(0, rec, sizeof rec), 138);
    EXPECT_EQ(errno, 0);
    // The record was already inverted once, so the second call turns 0xFF back into 0x00.
    EXPECT_EQ(rec[0], 0x00);

    next_result = 0;
    // A null record of length 0 is a valid call, and the handler gets a null buffer too.
    EXPECT_EQ(exec_mgtcmd(106, nullptr, 0), 0);
    EXPECT_EQ(seen_length, 0);
    EXPECT_EQ(seen_buffer, nullptr);
    EXPECT_EQ(calls.load(), 3);
}

TEST_F(corelinkServer, BadCallsAreRefusedBeforeAnythingIsSent) {
    ASSERT_EQ(init_mgtcmd(flip_handler, flip_handler), 0);
    unsigned char flat[16] = {};
    unsigned char rec[8] = {};
    // Both envelopes name command 9999, which has no entry; the second one lacks a record as well.
    TLE_IOCTL_REQ env{9999, 0, rec};
    TLE_IOCTL_REQ no_rec{9999, 0, nullptr};
    struct {
        const char *what;
        int rc;
        int want;
    } cases[] = {
        {"negative length", exec_mgtcmd(5, flat, -1), -EINVAL},
        {"length without a record", exec_mgtcmd(5, nullptr, 4), -EINVAL},
        {"envelope of 8 bytes", exec_mgtcmd(100, &env, 8), -EINVAL},
        {"command without an entry", exec_mgtcmd(100, &env, sizeof env), -EINVAL},
        {"envelope without a record", exec_mgtcmd(100, &no_rec, sizeof no_rec), -EINVAL},
        {"emulation command above 224", exec_tlecmd(225, rec, sizeof rec), -EINVAL},
        {"emulation command without an entry", exec_tlecmd(22, rec, sizeof rec), -EINVAL},
        {"record over the message cap", exec_mgtcmd(5, flat, int(cl_max_message()) + 1), -EMSGSIZE},
    };
    // The calls themselves ran while the array was being filled; this loop only compares their
    // results.
    for (const auto &c : cases) EXPECT_EQ(c.rc, c.want) << c.what;
    EXPECT_EQ(calls.load(), 0);
}

// The bound is the table's largest record: code 100 carrying the saved file at its cap (the object
// area's moves are held to the same size). A flat record of the whole bound goes; one byte more is
// refused before anything is sent.
TEST_F(corelinkServer, FramesAreBoundByTheLargestRecordOfTheTable) {
    // The largest message is three segments, each with its own head: the envelope, the nested
    // S_SAVE_FILE record and the file's data at its cap.
    const uint64_t saved_file = CL_SEG_HEAD + sizeof(TLE_IOCTL_REQ) + CL_SEG_HEAD + sizeof(S_SAVE_FILE) +
                                CL_SEG_HEAD + TLE_SAVE_FILE_MAX;
    EXPECT_EQ(saved_file, cl_max_message());
    EXPECT_LT(cl_max_message(), uint64_t(24) << 20);
    ASSERT_EQ(init_mgtcmd(flip_handler, flip_handler), 0);
    // Head and record together come to cl_max_message() + 1 bytes. Dropping one byte below makes
    // the same buffer fit exactly.
    std::vector<unsigned char> flat(cl_max_message() - CL_SEG_HEAD + 1);
    EXPECT_EQ(-EMSGSIZE, exec_mgtcmd(5, flat.data(), int(flat.size())));
    EXPECT_EQ(0, calls.load());
    flat.pop_back();
    EXPECT_EQ(0, exec_mgtcmd(5, flat.data(), int(flat.size())));
    EXPECT_EQ(int(flat.size()), seen_length);
    // The last byte started as 0, so 0xFF shows that the record travelled to its very end and
    // back.
    EXPECT_EQ(0xFF, flat.back());
    // An object move beyond it is refused by its entry, not carried.
    std::vector<uint8_t> data(512);
    // The count is one more than TLE_SAVE_FILE_MAX / 512, while data holds just 512 bytes, so the
    // refusal has to come from the count alone.
    S_READ_OBJ r{0, uint32_t(TLE_SAVE_FILE_MAX / 512 + 1), data.data(), 0, {}};
    EXPECT_EQ(-EMSGSIZE, exec_tlecmd(117, &r, sizeof r));
}

TEST_F(corelinkServer, ShutdownWaitsForARunningHandlerAndItsAnswer) {
    // Static, so that the lambda needs no capture and still converts to the plain function pointer
    // init_mgtcmd takes.
    static std::mutex mu;
    static std::condition_variable cv;
    static bool entered, release;
    entered = release = false;
    auto blocking = [](ioctllib_msg *) {
        std::unique_lock<std::mutex> lk(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lk, [] { return release; });
        return 7;
    };
    ASSERT_EQ(init_mgtcmd(blocking, blocking), 0);
    unsigned char rec[4] = {};
    auto call = std::async(std::launch::async, [&] { return exec_mgtcmd(3, rec, 4); });
    {
        // Without this wait the shutdown could begin before the handler is running, and the test
        // would prove nothing.
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [] { return entered; });
    }
    auto stop = std::async(std::launch::async, [] { shutdown_mgtcmd(); });
    // The socket goes first; the stop itself must wait for the handler.
    while (access(sock().c_str(), F_OK) == 0) std::this_thread::yield();
    // A time-out is the wanted outcome: the handler is still blocked, so shutdown_mgtcmd may not
    // have returned.
    EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    {
        std::lock_guard<std::mutex> lk(mu);
        release = true;
    }
    cv.notify_all();
    stop.get();
    // The client still receives the handler's 7, although the shutdown began before the handler
    // finished.
    EXPECT_EQ(call.get(), 7);
}

// More idle callers than the old limit of connections, and one that stops half-way through its
// header: a call is answered at once beside them, and they are cut off at the time-out (on the clock
// seam), each with its line.
TEST_F(corelinkServer, IdleAndSlowCallersDelayNobodyAndAreCutAtTheTimeOut) {
    BvTestClock clock;
    // Set only around init_mgtcmd, so the time-out has to be picked up there.
    setenv("BVMGTCMD_TIMEOUT_MS", "10000", 1);
    ASSERT_EQ(init_mgtcmd(flip_handler, flip_handler), 0);
    unsetenv("BVMGTCMD_TIMEOUT_MS");
    std::vector<int> waiting;
    for (int i = 0; i < 300; i++) waiting.push_back(bvtest_connect_unix(sock()));
    int half = bvtest_connect_unix(sock());
    // 30 bytes of a 72-byte request header, so the server is left waiting for the rest.
    uint8_t head[30] = {0x51, 0x52, 0x4C, 0x43};
    ASSERT_EQ(send(half, head, sizeof head, MSG_NOSIGNAL), ssize_t(sizeof head));
    waiting.push_back(half);

    unsigned char rec[4] = {1, 2, 3, 4};
    EXPECT_EQ(exec_mgtcmd(7, rec, sizeof rec), 0);
    EXPECT_EQ(rec[0], 0xFE);
    for (int fd : waiting) {
        pollfd p{fd, POLLIN, 0};
        // A closed connection would make poll return 1; 0 means that it is open and silent.
        EXPECT_EQ(poll(&p, 1, 0), 0) << "closed before the time-out";
    }
    // 10000 ms is 10,000,000 microseconds; the extra one takes the clock past the limit.
    clock.advance_us(10000ull * 1000 + 1);
    int closed = 0;
    for (int fd : waiting) {
        closed += bvtest_closed_by_peer(fd);
        close(fd);
    }
    EXPECT_EQ(closed, int(waiting.size()));
    EXPECT_NE(bvtest_read_file(tlog_path()).find("not complete within 10000 ms; connection closed"),
              std::string::npos);
    // Only the complete call reached the handler; none of the 301 waiting connections did.
    EXPECT_EQ(calls.load(), 1);
    // Every connection thread has ended before the clock goes.
    shutdown_mgtcmd();
}

class corelinkStatus : public ::testing::Test {
  protected:
    void TearDown() override { shutdown_mgtcmd(); }
    BvTestSysroot root;
};

TEST_F(corelinkStatus, FifoIsMadePrivateNamedInRequestsAndRemoved) {
    // Removes the folder from the test root, so that init_mgtstatus has to create it with its
    // private mode.
    ASSERT_EQ(rmdir(root.sub("/tmp/.bv").c_str()), 0);
    ASSERT_EQ(init_mgtstatus("/tmp/.bv/.qstapedesk42"), 0);
    mode_t type;
    EXPECT_EQ(mode_of(root.sub("/tmp/.bv"), &type), 0700u);
    EXPECT_EQ(mode_of(root.sub("/tmp/.bv/.qstapedesk42"), &type), 0600u);
    EXPECT_EQ(type, static_cast<mode_t>(S_IFIFO));
    EXPECT_EQ(init_mgtstatus("/tmp/.bv/.qstapedesk42"), 0) << "opening twice is harmless";

    ASSERT_EQ(init_mgtcmd(flip_handler, flip_handler), 0);
    unsigned char rec[4] = {};
    EXPECT_EQ(exec_mgtcmd(7, rec, 4), 0);
    // Requests carry the FIFO's base name, without its folder.
    EXPECT_EQ(seen_pipe, ".qstapedesk42");

    EXPECT_EQ(cleanup_mgtstatus("/tmp/.bv/.qstapedesk42"), 0);
    EXPECT_NE(access(root.sub("/tmp/.bv/.qstapedesk42").c_str(), F_OK), 0);
    EXPECT_EQ(exec_mgtcmd(7, rec, 4), 0);
    // After the cleanup no FIFO is open, so the name sent is empty again.
    EXPECT_EQ(seen_pipe, "");
    EXPECT_EQ(cleanup_mgtstatus("/tmp/.bv/.bvfm7"), 0) << "cleaning up a FIFO never opened is no error";

    // A FIFO left by an earlier run of the same user is reused.
    ASSERT_EQ(mkfifo(root.sub("/tmp/.bv/.bvfm8").c_str(), 0600), 0);
    EXPECT_EQ(init_mgtstatus("/tmp/.bv/.bvfm8"), 0);
    EXPECT_EQ(cleanup_mgtstatus("/tmp/.bv/.bvfm8"), 0);
}

TEST_F(corelinkStatus, AnythingButOwnFifoAndFolderIsRefused) {
    std::string plain = root.sub("/tmp/.bv/.bvfm1");
    close(open(plain.c_str(), O_CREAT | O_WRONLY, 0644));
    errno = 0;
    EXPECT_EQ(init_mgtstatus("/tmp/.bv/.bvfm1"), -1);
    EXPECT_EQ(errno, EEXIST);
    // Cleanup refuses as well, since what lies at the path is not a FIFO.
    EXPECT_EQ(cleanup_mgtstatus("/tmp/.bv/.bvfm1"), -1);
    EXPECT_EQ(access(plain.c_str(), F_OK), 0) << "a plain file is never removed";

    // In order: no name, a name below a subfolder, a path outside the folder, and the parent
    // folder.
    for (const char *bad : {"/tmp/.bv/", "/tmp/.bv/a/b", "/tmp/other", "/tmp/.bv/.."}) {
        errno = 0;
        EXPECT_EQ(init_mgtstatus(bad), -1) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
    }

    // A symlinked folder could send the FIFO anywhere.
    ASSERT_EQ(rename(root.sub("/tmp/.bv").c_str(), root.sub("/tmp/real").c_str()), 0);
    ASSERT_EQ(symlink(root.sub("/tmp/real").c_str(), root.sub("/tmp/.bv").c_str()), 0);
    errno = 0;
    EXPECT_EQ(init_mgtstatus("/tmp/.bv/.bvfm2"), -1);
    EXPECT_EQ(errno, EEXIST);
    // Looks in the real folder, to show that no FIFO was made through the symlink.
    EXPECT_NE(access(root.sub("/tmp/real/.bvfm2").c_str(), F_OK), 0);
}

}  // namespace
