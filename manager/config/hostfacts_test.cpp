// Host facts on fixture trees of a private system root, and against the system's own tools on this
// machine.
#include <arpa/inet.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/ether.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "bv_sysroot.h"
#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "hostfacts.h"

namespace {

// Each test gets its own system root: write places a fixture file beneath it, at the path the code
// under test will look up, and trace returns the text of the trace log.
class hostfacts : public ::testing::Test {
  protected:
    BvTestSysroot root;
    void write(const std::string &rel, const std::string &text) { bvtest_write_file(root.sub(rel), text); }
    std::string trace() { return bvtest_read_file(tlog_path()); }
};

TEST_F(hostfacts, ProcessorsAreTheCpuMhzLinesWithTheModelSeenBefore) {
    write("/proc/cpuinfo",
          "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU E5-2680 @ 2.80GHz\n"
          "cpu MHz\t\t: 2793.012\ncache size\t: 20480 KB\n\n"
          "processor\t: 1\nmodel name\t: Second Model\ncpu MHz\t\t: 1000\n\n");
    CpuInfo cpus[4];
    // Filling the records with a known byte makes a stray write visible: after two processors are
    // stored, the third record must still hold 0x55.
    memset(cpus, 0x55, sizeof cpus);
    ASSERT_EQ(2, get_cpu_info(cpus, 4));
    EXPECT_STREQ("Intel(R) Xeon(R) CPU E5-2680 @ 2.80GHz", cpus[0].modelName);
    EXPECT_STREQ("2793", cpus[0].mhz);
    EXPECT_STREQ("Second Model", cpus[1].modelName);
    EXPECT_STREQ("1000", cpus[1].mhz);
    EXPECT_EQ(0x55, static_cast<unsigned char>(cpus[2].mhz[0]));  // nothing past the records
    EXPECT_EQ(1, get_cpu_info(cpus, 1));                          // the caller's room holds

    struct {
        const char *text;
        int want;
        const char *trace;
    } cases[] = {
        {"model name\t: A\ncpu MHz 2000.5\n", -2, "ERROR: Parsing /proc/cpuinfo"},
        {"model name without colon\ncpu MHz\t: 1.0\n", -2, "ERROR: Parsing /proc/cpuinfo"},
        {"cpu MHz\t: 3000.000\n", 1, nullptr},  // no model seen: an empty model text
        {"processor : 0\n", 0, nullptr},
        {nullptr, -1, "ERROR: Cannot open /proc/cpuinfo"},
    };
    for (auto &c : cases) {
        // The previous case's file is removed first, so that the case with a null text really runs
        // without a file.
        unlink(root.sub("/proc/cpuinfo").c_str());
        if (c.text) write("/proc/cpuinfo", c.text);
        EXPECT_EQ(c.want, get_cpu_info(cpus, 4)) << (c.text ? c.text : "none");
        if (c.trace) {
            EXPECT_NE(std::string::npos, trace().find(c.trace));
        }
    }
    // These values come from the third case, the "3000.000" line without a model. The two cases
    // after it store no record: one has no matching line and the other no file. The empty model
    // also shows that the model text is not carried over from an earlier call.
    EXPECT_STREQ("", cpus[0].modelName);
    EXPECT_STREQ("3000", cpus[0].mhz);
}

// The layouts /proc/meminfo has had: 2.4 (bytes under a header line), 2.6 (SwapTotal on line 12) and
// the current one (SwapTotal on line 15).
const char *kMeminfo24 =
    "        total:    used:    free:  shared: buffers:  cached:\n"
    "Mem:  1055653888 1038708736 16945152        0 59043840 745025536\n"
    "Swap: 2097434624 64389120 2033045504\n"
    "MemTotal:      1030912 kB\nMemFree:         16548 kB\nSwapTotal:     2048276 kB\n";
const char *kMeminfo26 =
    "MemTotal:         1024 kB\nMemFree:           512 kB\nBuffers:            10 kB\nCached:             20 "
    "kB\n"
    "SwapCached:          0 kB\nActive:             30 kB\nInactive:           40 kB\nHighTotal:           0 "
    "kB\n"
    "HighFree:            0 kB\nLowTotal:         1024 kB\nLowFree:           512 kB\nSwapTotal:        2048 "
    "kB\n"
    "SwapFree:         2048 kB\n";
const char *kMeminfoNow =
    "MemTotal:       16318480 kB\nMemFree:         1000000 kB\nMemAvailable:    9000000 kB\n"
    "Buffers:          100000 kB\nCached:          5000000 kB\nSwapCached:            0 kB\n"
    "Active:          4000000 kB\nInactive:        6000000 kB\nActive(anon):    1000 kB\n"
    "Inactive(anon):  2000 kB\nActive(file):    3000 kB\nInactive(file):  4000 kB\nUnevictable:     0 kB\n"
    "Mlocked:         0 kB\nSwapTotal:       4194300 kB\nSwapFree:        4194300 kB\n";

// The 2.4 text gives the same totals twice, as 1055653888 bytes on "Mem:" and as 1030912 kB on
// "MemTotal:". Treating the first as kilobytes, or adding the two, would miss the expected value.
// The failing cases separate a missing key, a value that is no number, an old header without a
// "Swap:" line, and a text of neither layout.
TEST_F(hostfacts, MemoryTotalsFromEveryMeminfoLayout) {
    struct {
        const char *text;  // null: no file
        int want;
        uint64_t mem, swap;
        const char *trace;
    } cases[] = {
        {kMeminfo24, 0, 1055653888ull, 2097434624ull, nullptr},
        {kMeminfo26, 0, 1048576ull, 2097152ull, nullptr},
        {kMeminfoNow, 0, 16318480ull * 1024, 4194300ull * 1024, nullptr},
        {"MemTotal:  1024 kB\nMemFree:  1 kB\n", 1, 0, 0, "MGT_ERROR: invalid format - /proc/meminfo"},
        {"MemTotal:  x kB\nSwapTotal:  1 kB\n", 1, 0, 0, "MGT_ERROR: invalid format - /proc/meminfo"},
        {"        total:    used:\nMem:  100 50\n", 1, 0, 0, "MGT_ERROR: invalid format - /proc/meminfo"},
        {"Memory 1024\n", 1, 0, 0, "MGT_ERROR: unsupported kernel version - /proc/meminfo"},
        {nullptr, 1, 0, 0, "MGT_ERROR: cannot open /proc/meminfo"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "none");
        unlink(root.sub("/proc/meminfo").c_str());
        if (c.text) write("/proc/meminfo", c.text);
        // The 7s are markers: a failing call must leave both untouched, which the checks below
        // expect whenever want is not 0.
        uint64_t mem = 7, swap = 7;
        EXPECT_EQ(c.want, get_mem_info_from_proc(&mem, &swap));
        EXPECT_EQ(c.want ? 7 : c.mem, mem);
        EXPECT_EQ(c.want ? 7 : c.swap, swap);
        if (c.trace) {
            EXPECT_NE(std::string::npos, trace().find(c.trace));
        }
    }
}

// The rest run on this machine's own /proc files (linked into a private root, which keeps the trace
// private too) and interfaces, against the system's own tools.
class hostfacts_machine : public ::testing::Test {
  protected:
    BvTestSysroot root;
    void SetUp() override {
        bv_mkdirs(root.sub("/proc"));
        for (const char *f : {"/proc/cpuinfo", "/proc/meminfo"})
            ASSERT_EQ(0, symlink(f, root.sub(f).c_str()));
    }
};

// Blank lines are dropped, so that each remaining entry is one address as printed by ip -o.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

TEST_F(hostfacts_machine, InterfacesAgreeWithIp) {
    InterfaceInfo info[MAX_INTERFACE_INFO];
    int n = get_interface_info(info);
    // "<index>: <name>    inet <address>/<prefix> ... " per IPv4 address; aliases are named by label.
    std::vector<std::string> addrs = lines_of(bvtest_output("ip -o -4 addr show"));
    int listed = 0;
    for (auto &l : addrs) {
        std::istringstream in(l);
        std::string idx, name;
        in >> idx >> name;
        if (name != "lo") ++listed;
    }
    // get_interface_info stops at MAX_INTERFACE_INFO, so on a host with, say, 20 addresses outside
    // loopback the expected count is 16.
    EXPECT_EQ(std::min(listed, MAX_INTERFACE_INFO), n);
    for (int i = 0; i < n; ++i) {
        InterfaceInfo &f = info[i];
        SCOPED_TRACE(f.name);
        EXPECT_STRNE("lo", f.name);
        bool found = false;
        for (auto &l : addrs) {
            std::istringstream in(l);
            std::string idx, name, inet, cidr;
            in >> idx >> name >> inet >> cidr;
            // In its one-line form ip puts a backslash where a line break would be. The part
            // before it holds the address and its label; without a backslash the whole line is
            // taken.
            std::string label = l.substr(0, l.find('\\'));
            if (cidr.substr(0, cidr.find('/')) != f.ipAddress) continue;
            // An alias such as "eth0:1" is listed by ip under the device name "eth0" with the
            // alias as its label, so a match on either is accepted. The address was compared first
            // because one device may have several.
            if (name != f.name && label.find(" " + std::string(f.name)) == std::string::npos) continue;
            found = true;
            int prefix = atoi(cidr.substr(cidr.find('/') + 1).c_str());
            // A prefix of 24 shifts 32 ones left by 8, giving 0xffffff00, or 255.255.255.0. Prefix
            // 0 is handled apart, since shifting a 32-bit value by 32 is undefined.
            in_addr mask{htonl(prefix ? ~0u << (32 - prefix) : 0)};
            EXPECT_STREQ(inet_ntoa(mask), f.netmask);
        }
        EXPECT_TRUE(found) << f.ipAddress;
        // The link is asked for by device, so an alias suffix is cut off: "eth0:1" becomes "eth0".
        std::string dev = std::string(f.name).substr(0, std::string(f.name).find(':'));
        std::string link = bvtest_output("ip -o link show dev '" + dev + "'");
        // The blanks around the number make it match as a whole word; without them 1500 would also
        // be found in 15000.
        EXPECT_NE(std::string::npos, link.find(" mtu " + std::to_string(f.mtu) + " ")) << link;
        size_t e = link.find("link/");
        ASSERT_NE(std::string::npos, e) << link;
        std::istringstream in(link.substr(e));
        std::string kind, mac;
        in >> kind >> mac;
        // Only Ethernet links are compared, as other kinds may have an address of another form or
        // none.
        if (kind == "link/ether") {
            // ip prints two digits per byte, while get_interface_info gives none of the leading
            // zeros. Passing the address through ether_aton and ether_ntoa brings it to the same
            // form, "0a" becoming "a".
            ether_addr *a = ether_aton(mac.c_str());
            ASSERT_NE(nullptr, a) << mac;
            EXPECT_STREQ(ether_ntoa(a), f.macAddress);
            unsigned b[6];
            EXPECT_EQ(6, sscanf(f.macAddress, "%x:%x:%x:%x:%x:%x", b, b + 1, b + 2, b + 3, b + 4, b + 5));
        }
    }
}

TEST_F(hostfacts_machine, ProcessorsKernelAndMemoryAgreeWithTheSystemTools) {
    int lines = atoi(bvtest_output("grep -c 'cpu MHz' /proc/cpuinfo").c_str());
    int nproc = atoi(bvtest_output("nproc --all").c_str());
    // One record more than the processor count, so that a surplus record would show in the result
    // instead of being cut off by the room given.
    std::vector<CpuInfo> cpus(size_t(nproc) + 1);
    EXPECT_EQ(lines, get_cpu_info(cpus.data(), int(cpus.size())));
    // Some architectures print no "cpu MHz" lines at all. There the expected count is 0, and
    // comparing it with the number of processors would fail for no reason.
    if (lines > 0) {
        EXPECT_EQ(nproc, lines);
    }

    struct utsname u;
    ASSERT_EQ(0, get_kernel_version(&u));
    // The command's output keeps its line end, so one is added to the release text.
    EXPECT_EQ(bvtest_output("uname -r"), std::string(u.release) + "\n");
    struct sysinfo si;
    ASSERT_EQ(0, get_mem_info(&si));
    EXPECT_GT(si.totalram, 0u);

    uint64_t mem = 0, swap = 0;
    ASSERT_EQ(0, get_mem_info_from_proc(&mem, &swap));
    // "Mem: <total> ..." and "Swap: <total> ..." in bytes.
    std::istringstream in(bvtest_output("free -b"));
    uint64_t freeMem = 0, freeSwap = 0;
    for (std::string l; std::getline(in, l);) {
        std::istringstream f(l);
        std::string key;
        uint64_t v;
        f >> key >> v;
        // The header line of free starts with "total" and matches neither key, so it is passed
        // over.
        if (key == "Mem:") freeMem = v;
        if (key == "Swap:") freeSwap = v;
    }
    // Compared in whole kilobytes, the unit in which /proc/meminfo states its totals.
    EXPECT_EQ(freeMem / 1024, mem / 1024);
    EXPECT_EQ(freeSwap / 1024, swap / 1024);
}

}  // namespace
