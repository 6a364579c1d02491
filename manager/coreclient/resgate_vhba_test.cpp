// The virtual HBA's devices and the local-use reservation: the SCSI layer's requests read back from its
// journal (var/san/requests), the emulation's commands from the recording core's.
#include <sstream>

#include "bvntrace.h"
#include "fake_core.h"
#include "mgr_testroot.h"
#include "qlnxml.h"
#include "qlnxml_fixture.h"
#include "resgate_vhba.h"

namespace {

struct TesselFree {
    void operator()(Tessel *t) const { freeTessel(t); }
};
using TesselPtr = std::unique_ptr<Tessel, TesselFree>;

// A library and two drives, one of each marked for local use, and a drive that is not.
const char kDevices[] =
    R"(<VirtualDevs>)"
    R"(<VirtualDev id="20" type="20"><LibraryProperties slotCount="10" localScsiId="4" localLun="0" reservedForLocalUse="1"/></VirtualDev>)"
    R"(<VirtualDev id="21" type="21"><DriveProperties localScsiId="5" localLun="1" reservedForLocalUse="1"/></VirtualDev>)"
    R"(<VirtualDev id="22" type="21"><DriveProperties localScsiId="6" localLun="2"/></VirtualDev>)"
    R"(</VirtualDevs>)";

class resgate_sanclient_vhba : public MgrTest {
  protected:
    void SetUp() override {
        MgrTest::SetUp();
        bvtest_write_file(root.sub("/var/san/requests"), "");
        tlog_reopen();
    }
    std::vector<std::string> requests() {
        std::vector<std::string> v;
        std::istringstream in(bvtest_read_file(root.sub("/var/san/requests")));
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) v.push_back(l);
        return v;
    }
};

TEST_F(resgate_sanclient_vhba, MarkedDevicesComeAndGoOnHost32) {
    TesselPtr t(qlnxml_test::parseTessel(kDevices));
    ASSERT_TRUE(t);
    EXPECT_EQ(-1, proc_add_qlnhba_devices(t.get()));
    EXPECT_EQ((std::vector<std::string>{"add 32:0:4:0", "add 32:0:5:1"}), requests());
    bvtest_write_file(root.sub("/var/san/requests"), "");
    EXPECT_EQ(-1, proc_remove_qlnhba_devices(t.get()));  // none attached: their delete files are missing
    std::string trace = bvtest_read_file(tlog_path());
    EXPECT_NE(std::string::npos, trace.find("Failed to remove 32:0:4:0")) << trace;
    EXPECT_NE(std::string::npos, trace.find("Failed to remove 32:0:5:1"));
    EXPECT_EQ(std::string::npos, trace.find("32:0:6:2"));
}

TEST_F(resgate_sanclient_vhba, ReservationRescansOnlyWhenTheConfigurationAsks) {
    ASSERT_EQ(0, fake_core_start());
    TesselPtr off(qlnxml_test::parseTessel(kDevices));
    ASSERT_TRUE(off);
    EXPECT_EQ(0, reserveResForVTLLocalSystem(off.get(), "conf", "dyn"));
    std::vector<fake_core_jrec> j;
    ASSERT_EQ(0, fake_core_journal_read(&j));
    EXPECT_TRUE(j.empty());
    EXPECT_EQ(-1, unreserveResForVTLLocalSystem(off.get()));

    // Marked for local use: both devices reserved, then the rescan, which finds no virtual adapter here.
    TesselPtr on(qlnxml_test::parseTessel(kDevices, R"(vtlLocalUse="1")"));
    ASSERT_TRUE(on);
    EXPECT_EQ(-1, reserveResForVTLLocalSystem(on.get(), "conf", "dyn"));
    ASSERT_EQ(0, fake_core_journal_read(&j));
    EXPECT_EQ(2u, j.size());
    EXPECT_NE(std::string::npos, bvtest_read_file(tlog_path()).find("adapter \"rozadi\" not found"));
    fake_core_stop();
}

}  // namespace
