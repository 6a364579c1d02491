// The trace file: rotation at log_size, the message cut, and a trace that cannot be written.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "bv_sysroot.h"
#include "bvtest_sysroot.h"
#include "fm_globals.h"
#include "fm_test_home.h"
#include "fm_trace.h"

namespace {

off_t size_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(Trace, RotatesAtExactlyLogSize) {
    FmTestHome h;
    bv_mkdirs(h.home() + "/etc");
    std::string trace = h.etc("fmtrace.txt"), backup = h.etc("backup_fmtrace.txt");
    log_size = 100;
    FmTestHome::write(trace, std::string(99, 'a'));
    myprinttrace("first");
    EXPECT_EQ(size_of(backup), -1) << "99 bytes are below the limit";
    EXPECT_GE(size_of(trace), 100);

    FmTestHome::write(trace, std::string(100, 'b'));
    myprinttrace("second");
    EXPECT_EQ(bvtest_read_file(backup), std::string(100, 'b'));
    std::string now = bvtest_read_file(trace);
    EXPECT_NE(now.find(" second\n"), std::string::npos);
    EXPECT_EQ(now.find('b'), std::string::npos);

    // The next rotation replaces the backup.
    FmTestHome::write(trace, std::string(150, 'c'));
    myprinttrace("third");
    EXPECT_EQ(bvtest_read_file(backup), std::string(150, 'c'));
    log_size = FM_LOG_SIZE_DEFAULT;
}

TEST(Trace, LineFormatAndCut) {
    FmTestHome h;
    bv_mkdirs(h.home() + "/etc");
    myprinttrace("%s", std::string(600, 'x').c_str());
    myprinttrace("with newline %d\n", 7);
    std::string t = bvtest_read_file(h.etc("fmtrace.txt"));
    size_t nl = t.find('\n');
    ASSERT_NE(nl, std::string::npos);
    std::string first = t.substr(0, nl);
    // "Thu Dec 17 20:12:14 2026 " then the message.
    ASSERT_GT(first.size(), 25u);
    EXPECT_EQ(first[24], ' ');
    EXPECT_EQ(first.substr(25), std::string(FM_TRACE_MSG_CHARS, 'x'));
    std::string second = t.substr(nl + 1);
    EXPECT_EQ(second.substr(25), "with newline 7\n");
}

TEST(Trace, UnwritableFolderSaysSoAndGoesOn) {
    FmTestHome h;
    // A folder where the file should be: no user, root included, can open it for writing.
    bv_mkdirs(h.etc("fmtrace.txt"));
    testing::internal::CaptureStderr();
    myprinttrace("lost");
    myprinttrace("lost again");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: Cannot open Trace File\nERROR: Cannot open Trace File\n");
}

}  // namespace
