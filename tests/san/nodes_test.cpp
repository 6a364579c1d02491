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
