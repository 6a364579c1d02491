/*
 * Runs the writer and the consumer of the management FIFO against each other in one process, under
 * a test system root. The consumer creates the FIFO, write_mgtpipe_cmd fills it, and read_through
 * takes the bytes back up to a known marker. Return codes are checked together with the trace
 * text. Other cases plant files, links and open-mode FIFOs at the name to see what each side does
 * with them.
 */
#include "mgtpipe.h"

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "mgt_fifo.h"

namespace {

// Reads consumer bytes up to and including the NUL that ends `marker`.
std::string read_through(const std::string &marker) {
    std::string got;
    // The NUL belongs to the marker, so the same letters inside a longer line do not end the read.
    std::string want = marker + std::string(1, '\0');
    // The size test comes first because the subtraction would wrap for a shorter string and
    // compare would throw.
    while (got.size() < want.size() || got.compare(got.size() - want.size(), want.size(), want) != 0) {
        int c = mgtpipe_getchar();
        // An error ends the loop and the caller's comparison fails; a marker that was not sent
        // would block here instead.
        if (c < 0) break;
        got.push_back(char(c));
    }
    return got;
}

class ipc_MgtPipe : public ::testing::Test {
  protected:
    // The reader is global to the process, so it is closed after each test; closing one that was
    // not opened does nothing.
    void TearDown() override { deinit_mgtpipe_consumer(); }
    std::string fifo() const { return root.sub("/tmp/.quelanix"); }
    std::string trace() const { return bvtest_read_file(tlog_path()); }
    BvTestSysroot root;
};

TEST_F(ipc_MgtPipe, LinesGoOutWithOneNul) {
    ASSERT_EQ(init_mgtpipe_consumer(), 0);
    // The two sides of the limit: 511 characters and the NUL make 512 bytes, one more character is
    // refused.
    std::string l511(511, 'a'), l512(512, 'b');
    struct Case {
        const char *text;
        int len;
        int rc;
        std::string bytes;
    } cases[] = {
        {l511.c_str(), 511, 512, l511 + std::string(1, '\0')},
        {l512.c_str(), 512, -7, ""},
        {nullptr, 5, -22, ""},
        {"\n", 1, 0, ""},
        {"snapopen 1 2 3\n", 15, 15, std::string("snapopen 1 2 3") + '\0'},
        {"watermark 7", 12, 12, std::string("watermark 7") + '\0'},  // its own NUL counted once
        {"two\0parts", 9, 4, std::string("two") + '\0'},             // a line ends at its NUL
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? std::string(c.text).substr(0, 20) : "null");
        EXPECT_EQ(write_mgtpipe_cmd(c.text, c.len), c.rc);
        // The marker makes the cases that send nothing testable: the read returns just "END" and
        // its NUL, where waiting for no bytes would block.
        ASSERT_EQ(write_mgtpipe_cmd("END", 3), 4);
        EXPECT_EQ(read_through("END"), c.bytes + "END" + std::string(1, '\0'));
    }
    EXPECT_NE(trace().find("Attempt to write 512 mgtpipe message; max is 512"), std::string::npos);
    EXPECT_EQ(trace().find("failed to lock"), std::string::npos);
}

TEST_F(ipc_MgtPipe, MissingOrFullFifoAnswersItsError) {
    EXPECT_EQ(write_mgtpipe_cmd("hello", 5), -2);
    EXPECT_NE(trace().find("Failed to open mgtpipe (-2)"), std::string::npos);

    // The consumer's descriptor keeps the written bytes in the FIFO while nothing is read. Each
    // line takes 401 bytes, and the non-blocking write that no longer fits answers -11.
    ASSERT_EQ(init_mgtpipe_consumer(), 0);  // nobody reads: the FIFO fills up
    std::string line(400, 'x');
    int rc = 0, sent = 0;
    while ((rc = write_mgtpipe_cmd(line.c_str(), int(line.size()))) > 0) ++sent;
    EXPECT_EQ(rc, -11);
    EXPECT_GT(sent, 10);
    EXPECT_NE(trace().find("Failed to write to mgtpipe (-11)"), std::string::npos);
    // Every counted line comes back whole, so the refused write left no partial line behind.
    for (int i = 0; i < sent; ++i) ASSERT_EQ(read_through(line), line + std::string(1, '\0'));
}

// Whatever another user may plant at the FIFO's name gets nothing written into it.
TEST_F(ipc_MgtPipe, WriterRefusesWhatIsNotOurFifo) {
    std::string target = root.sub("/tmp/victim");
    struct Case {
        const char *what;
        void (*plant)(const std::string &path, const std::string &target);
    } cases[] = {
        {"regular file",
         [](const std::string &p, const std::string &) { close(open(p.c_str(), O_CREAT | O_WRONLY, 0600)); }},
        {"symlink to a file",
         [](const std::string &p, const std::string &t) { ASSERT_EQ(symlink(t.c_str(), p.c_str()), 0); }},
        {"world-writable FIFO",
         [](const std::string &p, const std::string &) {
             ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
             // The mode given to mkfifo is reduced by the umask, so the group and other write bits
             // are set separately.
             ASSERT_EQ(chmod(p.c_str(), 0666), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FILE *f = fopen(target.c_str(), "w");
        fputs("precious\n", f);
        fclose(f);
        // Clears what the previous case planted, since symlink and mkfifo fail on an existing
        // name.
        unlink(fifo().c_str());
        c.plant(fifo(), target);
        EXPECT_EQ(write_mgtpipe_cmd("snapdel 1 2 3", 13), -13);
        EXPECT_EQ(bvtest_read_file(target), "precious\n");
        struct stat st;
        // lstat looks at the name itself, so the size check applies to the planted regular file
        // and not to the link's target.
        if (lstat(fifo().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            EXPECT_EQ(st.st_size, 0);
        }
    }
    EXPECT_NE(trace().find("Failed to open mgtpipe (-13)"), std::string::npos);
}

TEST_F(ipc_MgtPipe, ConsumerMakesAPrivateFifoWhateverStoodThere) {
    std::string target = root.sub("/tmp/victim");
    FILE *f = fopen(target.c_str(), "w");
    fputs("precious\n", f);
    fclose(f);
    ASSERT_EQ(symlink(target.c_str(), fifo().c_str()), 0);
    // The listing holds mode, owner, size and time, so a change of the target's attributes through
    // the link would show, not only one of its content.
    std::string before = bvtest_output("ls -l " + target);
    ASSERT_EQ(init_mgtpipe_consumer(), 0);
    EXPECT_EQ(bvtest_output("ls -l " + target), before);
    EXPECT_EQ(bvtest_read_file(target), "precious\n");
    EXPECT_EQ(bvtest_output("stat -c '%a %U %F' " + fifo()),
              "600 " + bvtest_output("id -un | tr -d '\\n'") + " fifo\n");
    deinit_mgtpipe_consumer();

    // Second round: a FIFO is already there but open to everybody. Mode 0600 afterwards shows that
    // it was replaced or tightened, and the short line, 2 characters and a NUL, that it works.
    unlink(fifo().c_str());
    ASSERT_EQ(mkfifo(fifo().c_str(), 0600), 0);
    ASSERT_EQ(chmod(fifo().c_str(), 0666), 0);
    ASSERT_EQ(init_mgtpipe_consumer(), 0);
    struct stat st;
    ASSERT_EQ(stat(fifo().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(write_mgtpipe_cmd("ok", 2), 3);
    EXPECT_EQ(read_through("ok"), std::string("ok") + '\0');
}

}  // namespace
