// The iSCSI client against a running tapecore: the module commands go to the target module's store
// (which the server's target follows), the client access to the real server; libiscsi's tools and a
// libiscsi session are the initiators, sg3-utils' decoder reads the serial page they get.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "brevan_mgt_records.h"
#include "bv_byteorder.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "corelink.h"
#include "ioiscsi.h"
#include "kbv_iscsi.h"
#include "qlnxml.h"
#include "qlnxml_fixture.h"

namespace {

const char kGuid[] = "6a0b1c2d3e4f50617283940a1b2c3d4e";
// kTarget carries both devices and kTarget2 only the first. kA and kB are configured initiators,
// while kOther appears in no configuration, so its login has to fail.
const char kTarget[] = "iqn.2024-01.test.tapecore:disks", kTarget2[] = "iqn.2024-01.test.tapecore:first";
const char kA[] = "iqn.1994-05.test.host:a", kB[] = "iqn.1994-05.test.host:b",
           kOther[] = "iqn.1994-05.test.host:other";
constexpr int kClientA = 7, kClientB = 8;
constexpr int kCodeRemove = 3, kCodeInfo = 11;

// Lets the kernel choose a loopback port: sin_port stays 0 from the initializer, bind picks a
// number and getsockname reads it back. A failing call leaves -1, which SetUp rejects.
int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// Frees a parsed tree on any way out of the test, including the early return of a failed ASSERT.
struct TesselFree {
    void operator()(Tessel *t) const { freeTessel(t); }
};
using TesselPtr = std::unique_ptr<Tessel, TesselFree>;

// Logs out before the context is destroyed, so the server sees an orderly end of the session. It
// is meant for contexts that have logged in; login() destroys one that failed by itself.
struct SessionEnd {
    void operator()(iscsi_context *c) const {
        iscsi_logout_sync(c);
        iscsi_destroy_context(c);
    }
};
using Session = std::unique_ptr<iscsi_context, SessionEnd>;

// Runs a tapecore process per test, with a sysroot and a TCP port of its own. The test changes the
// module's store through the iscsi* calls, then looks at the outcome from two sides: as an
// initiator over TCP, and through management code 11 for the access lists the server keeps.
class resgate_iscsi_e2e : public ::testing::Test {
  protected:
    BvTestSysroot root;
    pid_t pid = -1;
    int port = -1;

    void SetUp() override {
        // The temporary stream closes the file at the end of this statement, before san-tree reads
        // it. Both virtual devices of the test are cut from this one disk.
        std::ofstream(root.sub("/etc/san.xml"))
            << "<?xml version=\"1.0\"?>\n<san>\n<kernel timer_tick_ms=\"500\" fetch_wake_ms=\"1000\" workers=\"2\"/>\n"
               "<adapter host=\"1\" driver=\"fc\"><line>FC</line></adapter>\n"
               "<disk name=\"arr0\" backing=\"/var/san/arr0.img\" vendor=\"ARRAYCO\" product=\"LUN\" revision=\"0100\" "
               "serial=\"A1\" capacity=\"8M\" guid=\"" << kGuid << "\">\n"
               "<path adapter=\"1\" channel=\"0\" id=\"0\" lun=\"0\"/></disk>\n</san>\n";
        ASSERT_EQ(0, run(bvtest_binary_dir() + "/tools/san-tree/san-tree --root " + root.path()));
        port = free_port();
        ASSERT_GT(port, 0);
        kiscsi_conf_register();
        // The portal is stored before the fork, so the address and port are already in place when
        // the server starts.
        ASSERT_EQ(0, kiscsi_set_portal("127.0.0.1", port));
        pid = fork();
        if (pid == 0) {
            std::string bin = bvtest_binary_dir() + "/zavivu-user/server/tapecore";
            // Reached only in the child; if execl returns, it has failed, and _exit leaves without
            // the copied destructors and exit handlers.
            execl(bin.c_str(), "tapecore", nullptr);
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(wait_for_trace("Completed Initialize TLE, ZAVivu Modules"));
    }
    void TearDown() override {
        // pid is still -1 when SetUp stopped before the fork, and kill(-1, SIGKILL) would hit
        // every process the user may signal. The server is reaped before the sysroot goes away.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Error output is dropped too, since several calls are expected to fail.
    static int run(const std::string &cmd) { return WEXITSTATUS(system((cmd + " >/dev/null 2>&1").c_str())); }
    std::string server_trace() { return bvtest_read_file(root.sub("/var/log/brevan/tapecore.trace")); }
    // A real wait for another process, bounded.
    template <class Pred>
    bool wait_until(Pred pred) {
        // Tests the condition first and sleeps 10 ms after a miss, so a condition that already
        // holds costs no delay and one that never does gives up after about ten seconds of sleep.
        for (int i = 0; i < 1000; ++i) {
            if (pred()) return true;
            usleep(10000);
        }
        return false;
    }
    bool wait_for_trace(const std::string &text) {
        // Searches the whole trace from its start, so a text logged earlier matches at once. To
        // wait for a second occurrence of the same line, this is not enough.
        return wait_until([&] { return server_trace().find(text) != std::string::npos; });
    }
    std::string url() const { return "iscsi://127.0.0.1:" + std::to_string(port); }
    // iscsi-ls -s as an initiator: its output, *rc its exit status.
    std::string ls(const char *initiator, int *rc) {
        // timeout bounds a hanging tool at 20 seconds and then exits with 124, so a hang shows up
        // in *rc as a failure.
        return bvtest_run("timeout 20 iscsi-ls -s -i " + std::string(initiator) + " " + url() + " 2>&1", rc);
    }
    int inq(const char *initiator, const char *target, int lun) {
        return run("timeout 20 iscsi-inq -i " + std::string(initiator) + " " + url() + "/" + target + "/" +
                   std::to_string(lun));
    }
    // The clients code 11 reports for a device: "id/attribute/attached" each.
    std::vector<std::string> clients(int vid) {
        // The device id goes in and the answer comes back in the same zeroed record. Client 7 with
        // attribute 2 and no open session reads "7/2/0".
        std::vector<uint8_t> rec(sizeof(vdev_info), 0);
        store_le32(rec.data(), uint32_t(vid));
        EXPECT_EQ(0, exec_mgtcmd(kCodeInfo, rec.data(), int(rec.size())));
        std::vector<std::string> v;
        uint32_t n = load_le32(&rec[offsetof(vdev_info, clntCount)]);
        for (uint32_t i = 0; i < n && i < VDEV_INFO_MAX_ENTRIES; ++i) {
            const uint8_t *c = &rec[offsetof(vdev_info, clientList) + sizeof(client_info) * i];
            v.push_back(std::to_string(load_le32(c + offsetof(client_info, id))) + "/" +
                        std::to_string(load_le32(c + offsetof(client_info, attribute))) + "/" +
                        std::to_string(load_le32(c + offsetof(client_info, attached))));
        }
        return v;
    }
    Session login(const char *initiator, const char *target) {
        iscsi_context *c = iscsi_create_context(initiator);
        if (!c) return nullptr;
        iscsi_set_targetname(c, target);
        iscsi_set_session_type(c, ISCSI_SESSION_NORMAL);
        iscsi_set_header_digest(c, ISCSI_HEADER_DIGEST_NONE);
        std::string portal = "127.0.0.1:" + std::to_string(port);
        // The connect call logs in and also addresses LUN 0, so the target has to have one. On
        // failure the context is destroyed directly, without the logout that Session would send.
        if (iscsi_full_connect_sync(c, portal.c_str(), 0) != 0) {
            iscsi_destroy_context(c);
            return nullptr;
        }
        return Session(c);
    }
    // The unit serial number page of a LUN, decoded by sg_vpd from its bytes.
    std::string serial_page(iscsi_context *c, int lun) {
        // The 1 asks for a vital product data page, 0x80 is the serial number page, and 255 is the
        // most bytes accepted.
        scsi_task *t = iscsi_inquiry_sync(c, lun, 1, 0x80, 255);
        // Failures come back as text, so the caller's search for the serial fails and its message
        // shows the reason.
        if (!t) return "no answer";
        std::string out;
        if (t->status == SCSI_STATUS_GOOD) {
            std::string hex;
            for (int i = 0; i < t->datain.size; ++i) {
                // Two hex digits, a space and the terminating null: exactly four bytes.
                char b[4];
                snprintf(b, sizeof b, "%02x ", t->datain.data[i]);
                hex += b;
            }
            std::string f = root.sub("/tmp/vpd80.hex");
            bvtest_write_file(f, hex + "\n");
            int rc = -1;
            out = bvtest_run("sg_vpd --inhex=" + f + " --page=0x80 2>&1", &rc);
            if (rc != 0) out = "sg_vpd failed: " + out;
        } else {
            out = "status " + std::to_string(t->status);
        }
        // The task owns the data that datain points to, so it is freed only after the bytes have
        // been turned into text.
        scsi_free_scsi_task(t);
        return out;
    }
    // The serial the server derives from a device's GUID (vdiskctl's GUID of device id): the GUID as a
    // 128-bit big-endian number, its last 12 base-36 digits.
    static std::string expected_serial(int id) {
        // Python does the sum because its integers hold all 128 bits. For id 1 the GUID bytes run
        // 0x41, 0x48, 0x4f up to 0xaa. Each round takes the remainder by 36 and puts its digit in
        // front, and twelve rounds always give twelve digits, leading zeros included.
        std::string py = "g = bytes((0x40 + i * 7 + " + std::to_string(id) +
                         ") & 0xFF for i in range(16)); v = int.from_bytes(g, 'big'); "
                         "d = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ'; s = ''\n"
                         "for _ in range(12): s = d[v % 36] + s; v //= 36\n"
                         "print(s)";
        // A static function has no sysroot at hand, so the script goes to /tmp, with the process
        // id in its name to keep parallel runs apart.
        std::string f = "/tmp/resgate_iscsi_serial_" + std::to_string(getpid()) + ".py";
        bvtest_write_file(f, py + "\n");
        std::string s = bvtest_output("python3 " + f);
        unlink(f.c_str());
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
};

// Builds one client with a single initiator name. An empty target list leaves the
// ISCSITargetIDList element out altogether, which is how client B is known to the configuration
// yet has nothing to log in to.
std::string client_xml(int id, const char *initiator, const std::vector<int> &targets) {
    std::string s = "<SANClient name=\"host" + std::to_string(id) + "\" id=\"" + std::to_string(id) +
                    "\"><ISCSIProperties initiatorType=\"2\" initiatorOption=\"0\"><ISCSIInitiator name=\"" +
                    initiator + "\"/></ISCSIProperties>";
    if (!targets.empty()) {
        s += "<ISCSITargetIDList>";
        for (int t : targets) s += "<ISCSITargetID id=\"" + std::to_string(t) + "\"/>";
        s += "</ISCSITargetIDList>";
    }
    return s + "</SANClient>";
}
// The LUN is one less than the device id: device 1 is LUN 0 and device 2 is LUN 1. The serial
// check relies on this when it asks for expected_serial(lun + 1).
const std::string kBothDisks = std::string("<ISCSITarget id=\"1\" name=\"") + kTarget +
                               "\" ipAddress=\"127.0.0.1\" access=\"3\"><ISCSIVirtualDevice vid=\"1\" lun=\"0\"/>"
                               "<ISCSIVirtualDevice vid=\"2\" lun=\"1\"/></ISCSITarget>";
// Offers device 1 a second time, at the same LUN but under target id 2, so moving a client here
// takes away device 2 alone.
const std::string kFirstDisk = std::string("<ISCSITarget id=\"2\" name=\"") + kTarget2 +
                               "\" ipAddress=\"127.0.0.1\" access=\"3\"><ISCSIVirtualDevice vid=\"1\" lun=\"0\"/></ISCSITarget>";

// Walks one configuration through load, use, update and unload. The steps build on each other: the
// update needs the tree that was loaded, and the unload needs the tree that the update put in
// place.
TEST_F(resgate_iscsi_e2e, LoadServeUpdateAndUnload) {
    const std::string vdiskctl = bvtest_binary_dir() + "/tools/vdiskctl/vdiskctl ";
    // The two ranges lie side by side on the same disk: the first ends at 4095 and the second
    // starts at 4096.
    ASSERT_EQ(0, run(vdiskctl + "add-vdisk 1 " + kGuid + " 2048 4095"));
    ASSERT_EQ(0, run(vdiskctl + "add-vdisk 2 " + kGuid + " 4096 6143"));
    // The same port that SetUp stored as the portal; the wait for the listening line below names
    // it too.
    std::string attrs = "iscsiEnabled=\"1\" iscsiPort=\"" + std::to_string(port) + "\"";
    TesselPtr old(qlnxml_test::parseTessel(client_xml(kClientA, kA, {1}) + client_xml(kClientB, kB, {}) +
                                               "<ISCSITargetList>" + kBothDisks + "</ISCSITargetList>",
                                           attrs));
    ASSERT_NE(nullptr, old);
    ASSERT_EQ(0, iscsiInitModule(old.get()));
    // The server follows the store from another process, so a successful iscsiInitModule does not
    // yet mean that the port is open.
    ASSERT_TRUE(wait_for_trace("iscsi: listening on 127.0.0.1:" + std::to_string(port)));

    // A sees the target and both LUNs; B (no target) sees none; another name may not log in.
    int rc = -1;
    std::string out = ls(kA, &rc);
    ASSERT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find(std::string("Target:") + kTarget)) << out;
    EXPECT_NE(std::string::npos, out.find("Lun:0")) << out;
    EXPECT_NE(std::string::npos, out.find("Lun:1")) << out;
    // Only the listing counts for B; the tool's exit status is not checked.
    out = ls(kB, &rc);
    EXPECT_EQ(std::string::npos, out.find("Target:")) << out;
    EXPECT_EQ(0, inq(kA, kTarget, 0));
    EXPECT_EQ(0, inq(kA, kTarget, 1));
    // Two different refusals: kOther is an unknown initiator, while kB is a known one without a
    // target.
    EXPECT_NE(0, inq(kOther, kTarget, 0));
    EXPECT_NE(0, inq(kB, kTarget, 0));

    {
        // The session stays open to the end of this block, so clients(1) below is read while A is
        // attached. It is logged out before the configuration changes.
        Session s = login(kA, kTarget);
        ASSERT_NE(nullptr, s);
        for (int lun : {0, 1}) {
            std::string page = serial_page(s.get(), lun);
            EXPECT_NE(std::string::npos, page.find("Unit serial number: " + expected_serial(lun + 1)))
                << "LUN " << lun << ": " << page;
            // The same page 0x80 (128) once more, this time decoded by libiscsi's own tool over a
            // separate login.
            std::string tool = bvtest_run("timeout 20 iscsi-inq -e 1 -c 128 -i " + std::string(kA) + " " + url() +
                                              "/" + kTarget + "/" + std::to_string(lun) + " 2>&1",
                                          &rc);
            EXPECT_EQ(0, rc) << tool;
            EXPECT_NE(std::string::npos, tool.find(expected_serial(lun + 1))) << tool;
        }
        std::vector<std::string> c = clients(1);
        ASSERT_EQ(1u, c.size());
        // Only the "7/2/" prefix is fixed; the attached field must merely differ from 0 while the
        // session lives.
        EXPECT_EQ(0u, c[0].rfind("7/2/", 0)) << c[0];  // client A, shared access
        EXPECT_NE("7/2/0", c[0]) << "client A is attached while its session is open";
    }

    // The client moves to a target with the first disk only: LUN 1 is gone for a new session.
    TesselPtr now(qlnxml_test::parseTessel(client_xml(kClientA, kA, {2}) + client_xml(kClientB, kB, {}) +
                                               "<ISCSITargetList>" + kBothDisks + kFirstDisk + "</ISCSITargetList>",
                                           attrs));
    ASSERT_NE(nullptr, now);
    // The new tree comes first and the old one second. The old one must still be alive here, as it
    // describes what is loaded.
    ASSERT_EQ(0, iscsiUpdateModuleBySANClientID(now.get(), old.get(), kClientA));
    out = ls(kA, &rc);
    ASSERT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find(std::string("Target:") + kTarget2)) << out;
    // The space ends the name, so the search is for the complete old target name.
    EXPECT_EQ(std::string::npos, out.find(std::string("Target:") + kTarget + " ")) << out;
    EXPECT_NE(std::string::npos, out.find("Lun:0")) << out;
    EXPECT_EQ(std::string::npos, out.find("Lun:1")) << out;
    EXPECT_EQ(0, inq(kA, kTarget2, 0));
    EXPECT_NE(0, inq(kA, kTarget, 1));
    // Device 2 has lost its client entirely. Device 1 keeps the same id and attribute, now with 0
    // attached because the sessions so far have logged out.
    EXPECT_EQ(std::vector<std::string>{}, clients(2));
    EXPECT_EQ((std::vector<std::string>{"7/2/0"}), clients(1));

    // Unloading leaves no target to log in to and no session; the access lists are the core's own.
    ASSERT_EQ(0, iscsiRemoveFromModule(now.get()));
    out = ls(kA, &rc);
    EXPECT_EQ(std::string::npos, out.find("Target:")) << out;
    EXPECT_NE(0, inq(kA, kTarget2, 0));
    kiscsi_config conf;
    // Reads the store back to show that targets, initiators, LUNs and access entries have gone.
    ASSERT_EQ(0, kiscsi_load(&conf));
    EXPECT_TRUE(conf.targets.empty() && conf.initiators.empty() && conf.luns.empty() && conf.access.empty());
    // Device 1 may still list client A here; what matters is that the last field, attached, ends
    // in 0.
    for (auto &c : clients(1)) EXPECT_EQ('0', c.back()) << c << " is still attached";

    for (int vid : {1, 2}) {
        uint8_t rec[4];
        store_le32(rec, uint32_t(vid));
        // The devices are removed after the unload, when no target offers them any longer; the
        // missing /proc page confirms the removal.
        EXPECT_EQ(0, exec_mgtcmd(kCodeRemove, rec, sizeof rec)) << vid;
        struct stat st;
        EXPECT_NE(0, stat(root.sub("/proc/brevan/" + std::to_string(vid)).c_str(), &st)) << vid;
    }
}

}  // namespace
