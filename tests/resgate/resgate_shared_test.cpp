// libresgate.so and libmtwrap.so: what they export, what they leave to the program, and a program
// linked against them running on a test root.
#include <gtest/gtest.h>

#include "mgr_testroot.h"

namespace {

class resgate_shared : public MgrTest {};

TEST_F(resgate_shared, LibrariesHoldOnlyTheClientAndRunInAProgram) {
    // Starting at -1 makes a status that was never written fail the check below.
    int rc = -1;
    std::string out = bvtest_run(RESGATE_SMOKE, &rc);
    EXPECT_EQ(0, rc) << out;
    // The four lines are matched as one string, so their order counts too. The wwpn is the
    // program's "21-00-00-E0-8B-12-34-56" read as eight bytes and printed without dashes.
    EXPECT_NE(std::string::npos, out.find("local 1\nother 0\nwwpn 210000e08b123456\nhost 127.0.0.1\n"))
        << out;
    // In order: a return of 0, two ports, and 21 as the first byte of the first port's wwpn; then
    // the result of ioSetParameter(nullptr, -1).
    EXPECT_NE(std::string::npos, out.find("ports 0 2 21\nrefused -1\n")) << out;  // the program's node
    std::string trace = bvtest_read_file(root.sub("/var/log/brevan/resgate_smoke.trace"));
    EXPECT_NE(std::string::npos, trace.find("resgate resgate:ioSetParameter:")) << trace;
    EXPECT_NE(std::string::npos, trace.find("cmd=null")) << trace;

    std::string resgate = bvtest_output(std::string("nm -D --defined-only -C ") + LIBRESGATE);
    std::string mtwrap = bvtest_output(std::string("nm -D --defined-only -C ") + LIBMTWRAP);
    // The leading space keeps a longer name with the same ending from matching. Functions end in
    // "(" because -C prints their parameter lists; variables such as resBusy have none.
    for (const char *want : {" qs_ioctl(", " memcpyHex(", " isLocalTessel(", " io_fc_get_target_info(",
                             " openRetry(", " addResourceIDRange(", " ioSetInquiry(", " resBusy", " dmut"})
        EXPECT_NE(std::string::npos, resgate.find(want)) << want;
    for (const char *want :
         {" getHostDotNotation(", " popen_mt(", " mktime_mt(", " strerror_mt(", " getHostMut"})
        EXPECT_NE(std::string::npos, mtwrap.find(want)) << want;
    // The wrappers live in libmtwrap only; the platform is the program's.
    for (const char *theirs : {" strerror_mt(", " getHostDotNotation(", " bv_open(", " exec_mgtcmd(",
                               " tlog_msg(", " _bvn_dbghdr(", " getNodeName(", " resgateDebugLevel"})
        EXPECT_EQ(std::string::npos, resgate.find(theirs)) << theirs;
    // Being absent from the defined names is not enough: these must be listed as undefined, which
    // shows that the library really refers to them and leaves them to be resolved at load.
    std::string undefined = bvtest_output(std::string("nm -D -u -C ") + LIBRESGATE);
    for (const char *used : {"bv_open(", "exec_mgtcmd(", "getNodeName(", "strerror_mt(", "resgateDebugLevel"})
        EXPECT_NE(std::string::npos, undefined.find(used)) << used;
    std::string needed = bvtest_output(std::string("readelf -d ") + LIBRESGATE);
    EXPECT_NE(std::string::npos, needed.find("[libmtwrap.so]")) << needed;
}

}  // namespace
