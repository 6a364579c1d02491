// The configuration saver against a real tapecore (started by tests/tle/tle_server.py on a private
// root, which runs this program): a repository made by tools/vtl-setup, this host's configuration
// naming it, the saver's files under the root; repostash stores the set in the repository's slot and
// a restore of the same list into a second folder gives every file back byte for byte.
#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "bv_sysroot.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "qlnxml.h"
#include "tle_xfer.h"
#include "tleio.h"
#include "tleioctl.h"

namespace {

std::string root_sub(const std::string &p) {
    return bv_root() + p;
}

TEST(repostash_e2e, TheSaverStoresTheSetAndARestoreGivesItBack) {
    int rc = -1;
    std::string out = bvtest_output(bvtest_source_dir() + "/tools/vtl-setup/vtl-setup --build " +
                                        bvtest_binary_dir() + " --slots 4 --ie 1 --drive 7 2>&1",
                                    &rc);
    ASSERT_EQ(0, rc) << out;
    int rep = -1;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("repository=", 0) == 0) rep = atoi(line.c_str() + 11);
    ASSERT_GT(rep, 0) << out;

    char node[256], conf[512];
    ASSERT_EQ(0, getNodeName(node, sizeof node));
    ASSERT_NE(0, XMLGetConfFilename(conf, sizeof conf));
    std::string conf_text = "<?xml version=\"1.0\"?>\n<Tessel version=\"1\" name=\"" + std::string(node) +
                            "\" instanceNumber=\"12\">\n  <TLERepository><VirtualDev id=\"" +
                            std::to_string(rep) +
                            "\" name=\"repo\" type=\"15\" firstSector=\"0\" lastSector=\"2047\"/>"
                            "</TLERepository>\n</Tessel>\n";
    bvtest_write_file(conf, conf_text);
    std::string conf_dir = std::string(conf).substr(0, std::string(conf).rfind('/'));
    std::string etc = bv_home() + "/etc";
    struct Planted {
        std::string path, bytes;
    };
    std::vector<Planted> files = {
        {conf_dir + "/brevan.ssv", "auth\n"},
        {etc + "/snmp/snmpd.conf", "rocommunity e2e\n"},
        {root_sub("/etc/modprobe.conf"), "options e2e 1\n"},
        {root_sub("/var/log/HarlanApplianceType"), std::string("\x01\x00\x02", 3)},
        {root_sub("/etc/sysconfig/network"), "NETWORKING=yes\n"},
    };
    std::vector<Planted> nics = {
        {root_sub("/etc/sysconfig/network-scripts/ifcfg-eth0"), "DEVICE=eth0\nIPADDR=10.0.0.5\n"},
        {root_sub("/etc/sysconfig/network-scripts/ifcfg-bond0"), "DEVICE=bond0\n"},
    };
    for (const Planted &f : files) bvtest_write_file(f.path, f.bytes);
    for (const Planted &f : nics) bvtest_write_file(f.path, f.bytes);

    std::string run = bvtest_run(bvtest_binary_dir() + "/manager/repostash", &rc);
    ASSERT_EQ(0, rc) << run << bvtest_read_file(root_sub("/var/log/brevan/repostash.trace"));

    // The slot's header: the configuration's instance.
    S_SAVE_FILE probe{};
    probe.RepID = uint32_t(rep);
    strncpy(probe.sFileName, "brevan.conf", sizeof probe.sFileName - 1);
    ASSERT_EQ(0, tleioctl(72, &probe, -1));
    EXPECT_EQ(12, probe.iInstance);
    EXPECT_GT(probe.uiFileSizeB, 12u);

    // The same list's base names in a second folder of the root.
    std::string second = root_sub("/second");
    std::vector<std::string> paths = {second + "/brevan.conf"};
    for (const Planted &f : files) paths.push_back(second + f.path.substr(f.path.rfind('/')));
    paths.push_back(second + "/ifcfg-NIC.tar");
    ASSERT_EQ(0, bv_mkdirs(second));
    bvtest_write_file(paths[0], conf_text);
    std::vector<const char *> list;
    for (const std::string &p : paths) list.push_back(p.c_str());
    ASSERT_EQ(0, tleRestoreFileEx(list.data(), int(list.size()), -1));
    for (size_t i = 0; i < files.size(); i++) {
        EXPECT_EQ(0, system(("cmp -s " + files[i].path + " " + paths[i + 1]).c_str())) << paths[i + 1];
    }
    ASSERT_EQ(0, bv_mkdirs(second + "/nic"));
    bvtest_run("tar -xf " + second + "/ifcfg-NIC.tar -C " + second + "/nic", &rc);
    ASSERT_EQ(0, rc);
    for (const Planted &f : nics) {
        std::string got = second + "/nic" + f.path.substr(f.path.rfind('/'));
        EXPECT_EQ(0, system(("cmp -s " + f.path + " " + got).c_str())) << got;
    }
    // The interface archive is gone from the root's /tmp.
    EXPECT_EQ("", bvtest_output("ls -A " + root_sub("/tmp") + " | grep ifcfg"));

    // A restore through the transfer into the same root puts lost interface files back.
    for (const Planted &f : nics) unlink(f.path.c_str());
    ASSERT_EQ(0, tleXferFiles(conf, TLE_XFER_RESTORE, nullptr, -1));
    for (const Planted &f : nics) EXPECT_EQ(f.bytes, bvtest_read_file(f.path)) << f.path;
    EXPECT_EQ("", bvtest_output("ls -A " + root_sub("/tmp") + " | grep ifcfg"));
}

}  // namespace
