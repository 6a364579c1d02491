// The node wrappers themselves: placeholders for mknod under a test root, pattern nodes, read and write
// routing, and paths given with the root in front.
#include <scsi/sg.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "san_nodes.h"

namespace {

class SanNodes : public SanNodesTest {};

TEST_F(SanNodes, FixtureValidatesAgainstTheSchema) {
    int rc = 0;
    std::string out = bvtest_run("xmllint --noout --schema " + bvtest_source_dir() + "/platform/san/san.xsd " +
                                     root.sub("/etc/san.xml"),
                                 &rc);
    EXPECT_EQ(0, rc) << out;
}

TEST_F(SanNodes, MknodMakesPlaceholdersAndJournalsThem) {
    ASSERT_EQ(0, bv_mknod("/dev/sdq", S_IFBLK | 0600, makedev(65, 0))) << strerror(errno);
    ASSERT_EQ(0, bv_mknod(root.sub("/dev/sg9").c_str(), S_IFCHR | 0640, makedev(21, 9)));
    struct stat st;
    ASSERT_EQ(0, stat(root.sub("/dev/sdq").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ("/dev/sdq b 65:0 600\n/dev/sg9 c 21:9 640\n", bvtest_read_file(root.sub("/var/san/mknod")));
    // Like mknod(2): an existing path and a missing folder fail and journal nothing.
    EXPECT_EQ(-1, bv_mknod("/dev/sdq", S_IFBLK | 0600, makedev(65, 0)));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ(-1, bv_mknod("/dev/nowhere/sdr", S_IFBLK | 0600, makedev(65, 16)));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ("/dev/sdq b 65:0 600\n/dev/sg9 c 21:9 640\n", bvtest_read_file(root.sub("/var/san/mknod")));
    // A FIFO carries no device number: made as mknod(2) makes it.
    ASSERT_EQ(0, bv_mknod("/dev/fifo0", S_IFIFO | 0600, 0));
    ASSERT_EQ(0, stat(root.sub("/dev/fifo0").c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// stat, rename, unlink, chown and chmod of placeholders: they stat as the recorded node and the
// journal follows every change, so that it lists the nodes there are.
TEST_F(SanNodes, NodeCallsActOnPlaceholdersAndKeepTheJournalInStep) {
    auto journal = [&] { return bvtest_read_file(root.sub("/var/san/mknod")); };
    ASSERT_EQ(0, bv_mknod("/dev/sg9", S_IFCHR | 0640, makedev(21, 9)));
    ASSERT_EQ(0, bv_mknod("/dev/sdq", S_IFBLK | 0600, makedev(65, 0)));
    struct stat st;
    ASSERT_EQ(0, bv_node_stat(root.sub("/dev/sg9").c_str(), &st));  // with the root in front, too
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(makedev(21, 9), st.st_rdev);
    ASSERT_EQ(0, bv_node_stat("/dev/sdq", &st));
    EXPECT_TRUE(S_ISBLK(st.st_mode));

    ASSERT_EQ(0, bv_node_chown("/dev/sg9", uid_t(-1), 0));
    ASSERT_EQ(0, bv_node_chmod("/dev/sg9", 0660));
    ASSERT_EQ(0, bv_node_stat("/dev/sg9", &st));
    EXPECT_EQ(0u, st.st_gid);
    EXPECT_EQ(0660u, st.st_mode & 07777);
    EXPECT_EQ("/dev/sg9 c 21:9 660 -1:0\n/dev/sdq b 65:0 600\n", journal());

    // A rename over another node replaces it, line and all.
    ASSERT_EQ(0, bv_node_rename("/dev/sg9", "/dev/sdq"));
    EXPECT_EQ("/dev/sdq c 21:9 660 -1:0\n", journal());
    ASSERT_EQ(0, bv_node_stat("/dev/sdq", &st));
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(-1, bv_node_stat("/dev/sg9", &st));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(-1, bv_node_rename("/dev/sg9", "/dev/sg8"));
    EXPECT_EQ(ENOENT, errno);

    ASSERT_EQ(0, bv_node_unlink("/dev/sdq"));
    EXPECT_EQ("", journal());
    EXPECT_EQ(-1, bv_node_unlink("/dev/sdq"));
    EXPECT_EQ(ENOENT, errno);

    // A plain file is what stat(2) says; a placeholder whose mode was changed by other means is no node.
    bvtest_write_file(root.sub("/dev/plain"), "x");
    ASSERT_EQ(0, bv_node_stat("/dev/plain", &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(0, bv_mknod("/dev/sg7", S_IFCHR | 0600, makedev(21, 7)));
    chmod(root.sub("/dev/sg7").c_str(), 0644);
    ASSERT_EQ(0, bv_node_stat("/dev/sg7", &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(SanNodes, WrappersRoutePatternNodesAndLeaveOtherFilesToTheSystem) {
    // A documented path and the same path below the root reach the same node.
    for (std::string p : {std::string("/dev/sg1"), root.sub("/dev/sg1")}) {
        int fd = bv_open(p.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << p;
        int version = 0;
        EXPECT_EQ(0, bv_ioctl(fd, SG_GET_VERSION_NUM, &version)) << p;
        bv_close(fd);
    }
    // A plain file opened through the wrappers is the system's.
    std::string plain = root.sub("/tmp/plain");
    int fd = bv_open(plain.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(5, bv_write(fd, "hello", 5));
    EXPECT_EQ(0, lseek(fd, 0, SEEK_SET));
    char b[8] = {};
    EXPECT_EQ(5, bv_read(fd, b, sizeof b));
    EXPECT_STREQ("hello", b);
    bv_close(fd);
    // A node without read or write slots answers EINVAL, without an ioctl slot ENOTTY.
    fd = bv_open("/dev/bvdev/kqscsi", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(-1, bv_read(fd, b, sizeof b));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, bv_write(fd, b, 1));
    EXPECT_EQ(EINVAL, errno);
    bv_close(fd);
    fd = bv_open("/sys/class/scsi_host/host1/scan", O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(-1, bv_ioctl(fd, 0x1234, nullptr));
    EXPECT_EQ(ENOTTY, errno);
    bv_close(fd);
}

}  // namespace
