// The host utilities on fixture trees of a private system root.
#include <gtest/gtest.h>
#include <unistd.h>

#include "bv_sysroot.h"
#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "corelink.h"
#include "hostfacts.h"
#include "mgr_testcore.h"
#include "mgr_util.h"
#include "record_util.h"

namespace {

// The test framework builds a new fixture for each test, so files written under one root do not
// carry over to the next test.
class bvnmgr_config : public ::testing::Test {
  protected:
    BvTestSysroot root;
    void write(const std::string &rel, const std::string &text) { bvtest_write_file(root.sub(rel), text); }
};

// A prefix is not a match: "sd" gives 0 although "sd_mod" is loaded, and "qshba" gives 0 beside
// "qshbax". Empty and null names also give 0.
TEST_F(bvnmgr_config, ModuleLinesBeginWithTheNameAndABlank) {
    write("/proc/modules",
          "sg 36864 0 - Live 0x0\nsd_mod 61440 3 - Live 0x0\nkqlnbase 16384 0 - Live 0x0\n"
          "qshbax 16384 0 - Live 0x0\n");
    struct {
        const char *name;
        int want;
    } cases[] = {{"sg", 1},    {"s", 0},      {"sd", 0}, {"sd_mod", 1}, {"kqlnbase", 1},
                 {"qshba", 0}, {"qshbax", 1}, {"", 0},   {nullptr, 0}};
    for (auto &c : cases) EXPECT_EQ(c.want, module_of(c.name)) << (c.name ? c.name : "null");
    struct {
        // One loaded module is enough for a combined mask: the third row gives 1 although qshba is
        // absent. A mask that selects no known module gives 0.
        int mask, want;
    } masks[] = {{MGR_MODULE_KQLNBASE, 1},
                 {MGR_MODULE_QSHBA, 0},
                 {MGR_MODULE_QSHBA | MGR_MODULE_KQLNBASE, 1},
                 {0x1, 0},
                 {0, 0}};
    for (auto &m : masks) EXPECT_EQ(m.want, is_module_running(m.mask)) << std::hex << m.mask;

    // An unreadable module list must answer -1, distinct from the 0 of a module that is not
    // loaded, and the log must name the path inside the private root.
    unlink(root.sub("/proc/modules").c_str());
    EXPECT_EQ(-1, module_of("sg"));
    EXPECT_EQ(-1, is_module_running(MGR_MODULE_KQLNBASE));
    EXPECT_EQ(-1, is_module_running(MGR_MODULE_QSHBA));
    EXPECT_NE(std::string::npos,
              bvtest_read_file(tlog_path()).find("ERROR: Cannot open " + root.sub("/proc/modules")));
}

TEST_F(bvnmgr_config, IoCoreBitAsksOnlyTheRootsCommandSocket) {
    write("/proc/modules", "kqlnbase 16384 0 - Live 0x0\n");
    EXPECT_EQ(0, is_module_running(MGR_MODULE_IO_CORE | MGR_MODULE_KQLNBASE));  // kqlnbase not asked
    EXPECT_EQ(0, is_module_running(MGR_MODULE_IO_CORE));
    mgr_listen_core(root.path(), false);
    EXPECT_EQ(0, is_module_running(MGR_MODULE_IO_CORE));  // a socket nobody serves
    // Removes the leftover socket file, because a Unix socket cannot be bound to a path that
    // already exists.
    unlink(root.sub(CL_SOCKET_PATH).c_str());
    // The descriptor stays open until both queries are done, since the answer of 1 depends on a
    // live listener.
    int fd = mgr_listen_core(root.path());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(1, is_module_running(MGR_MODULE_IO_CORE | MGR_MODULE_KQLNBASE));
    EXPECT_EQ(1, is_module_running(MGR_MODULE_IO_CORE));
    close(fd);
}

// Leading blank lines are skipped and the newline is dropped, while backslash sequences stay as
// written. A file without text returns 0 and a missing file 1; both leave the buffer untouched,
// hence the "kept" marker.
TEST_F(bvnmgr_config, OsVersionIsTheFirstLineWithText) {
    struct {
        const char *issue;  // null: no file
        int want;
        std::string text;
    } cases[] = {
        {"\n\nDebian GNU/Linux 12 \\n \\l\n\nsecond\n", 0, "Debian GNU/Linux 12 \\n \\l"},
        {"no newline", 0, "no newline"},
        {"\n\n", 0, "kept"},
        {"", 0, "kept"},
        {nullptr, 1, "kept"},
        {nullptr, 1, "kept"},
    };
    std::string long_line(300, 'v');
    for (auto &c : cases) {
        // Clears the previous row's file so that the null rows really run without one.
        unlink(root.sub("/etc/issue").c_str());
        if (c.issue) write("/etc/issue", c.issue);
        char buf[256] = "kept";
        EXPECT_EQ(c.want, get_os_version(buf)) << (c.issue ? c.issue : "none");
        EXPECT_EQ(c.text, buf);
    }
    write("/etc/issue", long_line + "\n");
    char buf[256] = "";
    EXPECT_EQ(0, get_os_version(buf));
    // A 300-character line is cut to 255, leaving the last byte of the 256-byte buffer for the
    // terminator.
    EXPECT_EQ(long_line.substr(0, 255), buf);
}

TEST_F(bvnmgr_config, SafeStrdupReplacesOnlyWithText) {
    char *field = strdup("old");
    struct {
        const char *text;
        const char *want;
    } cases[] = {{"new", "new"}, {nullptr, "new"}, {"", "new"}, {"newer", "newer"}};
    // The rows share one field and depend on their order: null and "" must leave the "new" stored
    // by the first row.
    for (auto &c : cases) {
        EXPECT_EQ(0, safe_strdup(&field, c.text));
        EXPECT_STREQ(c.want, field);
    }
    free(field);
    // A null field can be filled, but a null address of the field is refused with -1.
    char *empty = nullptr;
    EXPECT_EQ(0, safe_strdup(&empty, "x"));
    EXPECT_STREQ("x", empty);
    free(empty);
    EXPECT_EQ(-1, safe_strdup(nullptr, "x"));
}

}  // namespace
