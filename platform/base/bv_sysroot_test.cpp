/*
 * Checks path resolution with the root unset, empty, set and ending in slashes, and the creation
 * of nested folders. The tests change the process environment, so those that set a variable by
 * hand clear it again for the tests after them.
 */
#include "bv_sysroot.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bvtest_sysroot.h"

namespace {

const char *const kDocumented[] = {"/dev/kbvioctl", "/dev/kbvupcall", "/tmp/.zavivucntl", "/tmp/.zavivuipc",
                                   "/tmp/.quelanix", "/proc/scsi/scsi", "/sys/class/scsi_device",
                                   "/var/run/pairwatch.pid", "/etc/hosts"};

TEST(Sysroot, UnsetLeavesDocumentedPathsAlone) {
    unsetenv("BVROOT");
    unsetenv("BVHOME");
    for (const char *p : kDocumented) EXPECT_EQ(bv_path(p), p);
    EXPECT_EQ(bv_home(), "/usr/local/brevan");
    // An empty root must act like an unset one.
    setenv("BVROOT", "", 1);
    EXPECT_EQ(bv_path("/tmp/.quelanix"), "/tmp/.quelanix");
}

TEST(Sysroot, SetPutsEveryPathBelowIt) {
    BvTestSysroot root;
    for (const char *p : kDocumented) EXPECT_EQ(bv_path(p), root.path() + p);
    EXPECT_EQ(bv_home(), root.path() + "/usr/local/brevan");
    EXPECT_EQ(bv_path("relative/name"), "relative/name");
    // BVHOME is taken as given, so the root that is still set must not be put before it.
    setenv("BVHOME", "/opt/elsewhere", 1);
    EXPECT_EQ(bv_home(), "/opt/elsewhere");
    unsetenv("BVHOME");
}

TEST(Sysroot, TrailingSlashOnRootIsFolded) {
    setenv("BVROOT", "/tmp/x//", 1);
    EXPECT_EQ(bv_path("/dev/sg0"), "/tmp/x/dev/sg0");
    unsetenv("BVROOT");
}

TEST(Sysroot, MkdirsCreatesParentsAndRejectsFiles) {
    BvTestSysroot root;
    std::string deep = bv_path("/var/log/brevan/a/b");
    ASSERT_EQ(bv_mkdirs(deep), 0);
    struct stat st;
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Repeating the call succeeds, since existing folders are accepted.
    EXPECT_EQ(bv_mkdirs(deep), 0);
    std::string file = deep + "/f";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // The file "f" itself passes as already existing; creating "sub" inside it then fails.
    EXPECT_EQ(bv_mkdirs(file + "/sub"), -ENOTDIR);
}

}  // namespace
