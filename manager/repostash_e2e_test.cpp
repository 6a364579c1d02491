// The saved-file slot against a real tapecore (started by tests/tle/tle_server.py on a private root,
// which runs this program, one suite a server): a repository made by tools/vtl-setup and this host's
// configuration naming it.
//   repostash_e2e: the saver's files under the root; repostash stores the set in the repository's
//     slot and a restore of the same list into a second folder gives every file back byte for byte.
//   resgate_savedfile_e2e: the slot's clients against the emulation's own answers, read back through
//     tools/tlecmd (command 72) and decoded by tests/checkers/saved_files.py.
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bv_byteorder.h"
#include "bv_sysroot.h"
#include "bvntrace.h"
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

// The repository vtl-setup makes on the server: its VID, or -1.
int make_repository(std::string *out) {
    int rc = -1;
    *out = bvtest_output(bvtest_source_dir() + "/tools/vtl-setup/vtl-setup --build " + bvtest_binary_dir() +
                             " --slots 4 --ie 1 --drive 7 2>&1",
                         &rc);
    int rep = -1;
    std::istringstream in(*out);
    for (std::string line; rc == 0 && std::getline(in, line);)
        if (line.rfind("repository=", 0) == 0) rep = atoi(line.c_str() + 11);
    return rep;
}

std::string conf_text(int rep, int instance) {
    char node[256];
    EXPECT_EQ(0, getNodeName(node, sizeof node));
    return "<?xml version=\"1.0\"?>\n<Tessel version=\"1\" name=\"" + std::string(node) + "\" instanceNumber=\"" +
           std::to_string(instance) + "\">\n  <TLERepository><VirtualDev id=\"" + std::to_string(rep) +
           "\" name=\"repo\" type=\"15\" firstSector=\"0\" lastSector=\"2047\"/></TLERepository>\n</Tessel>\n";
}

TEST(repostash_e2e, TheSaverStoresTheSetAndARestoreGivesItBack) {
    int rc = -1;
    std::string out;
    int rep = make_repository(&out);
    ASSERT_GT(rep, 0) << out;

    char conf[512];
    ASSERT_NE(0, XMLGetConfFilename(conf, sizeof conf));
    std::string conf_text = ::conf_text(rep, 12);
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

// What the emulation answers to command 71 or 72, through tlecmd: its fields, "result", and the
// bytes a fetch wrote.
struct Answer {
    std::map<std::string, std::string> fields;
    std::string bytes;
    int result() const { return fields.count("result") ? atoi(fields.at("result").c_str()) : -9999; }
    std::string operator[](const std::string &k) const { return fields.count(k) ? fields.at(k) : "?"; }
};

Answer tlecmd(const std::string &args, const std::string &out_file = "") {
    Answer a;
    std::string text = bvtest_output(bvtest_binary_dir() + "/tools/tlecmd/tlecmd " + args + " 2>&1");
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("result ", 0) == 0) a.fields["result"] = line.substr(7);
        size_t eq = line.find('=');
        if (eq != std::string::npos) a.fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (!out_file.empty()) a.bytes = bvtest_read_file(out_file);
    return a;
}

// The slot's header (a probe), then its bytes (a fetch of that size).
Answer read_slot(int rep, const char *name = "brevan.conf", long size = -1) {
    std::string id = "RepID=" + std::to_string(rep) + " sFileName=" + name;
    Answer probe = tlecmd("72 " + id);
    if (probe.result() != 0) return probe;
    long n = size >= 0 ? size : atol(probe["uiFileSizeB"].c_str());
    std::string file = root_sub("/var/slot.bin");
    unlink(file.c_str());
    Answer fetch = tlecmd("72 " + id + " uiFileSizeB=" + std::to_string(n) + " ucFileData=out=" + file + "," +
                              std::to_string(n),
                          file);
    fetch.fields["probe.iInstance"] = probe["iInstance"];
    fetch.fields["probe.uiFileSizeB"] = probe["uiFileSizeB"];
    return fetch;
}

std::string le32(uint32_t v) {
    uint8_t b[4];
    store_le32(b, v);
    return std::string(reinterpret_cast<char *>(b), 4);
}
std::string entry(const std::string &name, const std::string &data) {
    return le32(uint32_t(name.size())) + name + le32(uint32_t(data.size())) + data;
}
std::string packed(const std::string &entries) {
    return le32(0x7B3E91C4u) + le32(1) + le32(uint32_t(12 + entries.size())) + entries;
}

// The independent reader's lines for the bytes.
std::string checker(const std::string &bytes) {
    std::string bin = root_sub("/var/checked.bin");
    bvtest_write_file(bin, bytes);
    int rc = -1;
    std::string out = bvtest_run("python3 " + bvtest_source_dir() + "/tests/checkers/saved_files.py " + bin, &rc);
    EXPECT_EQ(0, rc) << out;
    return out;
}

TEST(resgate_savedfile_e2e, TheSlotHoldsWhatTheClientsPackAndGivesItBack) {
    std::string out;
    int rep = make_repository(&out);
    ASSERT_GT(rep, 0) << out;
    std::string conf = root_sub("/r/brevan.conf");
    bvtest_write_file(conf, conf_text(rep, 6));
    Tessel *t = readTessel(conf.c_str());
    ASSERT_NE(nullptr, t);

    // Never written, and a name other than the slot's: the emulation's 103; the restore fails.
    EXPECT_EQ(103, read_slot(rep).result());
    EXPECT_EQ(103, read_slot(rep, "other.conf").result());
    const char *conf_only[] = {conf.c_str()};
    EXPECT_EQ(-1, tleRestoreFileEx(conf_only, 1, -1));

    // a.txt of 100 bytes and an empty file, a null item between them.
    std::string a(100, '\0');
    for (size_t i = 0; i < a.size(); i++) a[i] = char(i * 7 + 1);
    std::string pa = root_sub("/data/x/a.txt"), pe = root_sub("/data/y/empty");
    bvtest_write_file(pa, a);
    bvtest_write_file(pe, "");
    const char *list[] = {pa.c_str(), nullptr, pe.c_str()};
    ASSERT_EQ(0, tleSaveFileEx(list, 3, t, -1));
    std::string want = packed(entry("a.txt", a) + entry("empty", ""));
    ASSERT_EQ(125u + 13u, want.size());
    Answer slot = read_slot(rep);
    ASSERT_EQ(0, slot.result()) << slot["result"];
    EXPECT_EQ("6", slot["probe.iInstance"]);
    EXPECT_EQ(std::to_string(want.size()), slot["probe.uiFileSizeB"]);
    EXPECT_EQ("brevan.conf", slot["sFileName"]);
    EXPECT_EQ(bvtest_hex(want), bvtest_hex(slot.bytes));
    EXPECT_EQ("a.txt 100 " + bvtest_output("sha256sum " + pa + " | cut -c1-64").substr(0, 64) +
                  "\nempty 0 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n",
              checker(slot.bytes));
    EXPECT_EQ(103, read_slot(rep, "other.conf").result());
    // A fetch into a shorter buffer: its first bytes.
    Answer part = read_slot(rep, "brevan.conf", 20);
    EXPECT_EQ(0, part.result());
    EXPECT_EQ(bvtest_hex(want.substr(0, 20)), bvtest_hex(part.bytes));

    // Back into a second folder by base name; an older slot is refused, an equal one proceeds.
    std::string ra = root_sub("/second/a.txt"), re = root_sub("/second/empty");
    std::string second_conf = root_sub("/second/brevan.conf");
    bvtest_write_file(second_conf, conf_text(rep, 7));
    const char *back[] = {second_conf.c_str(), ra.c_str(), re.c_str()};
    EXPECT_EQ(-1, tleRestoreFileEx(back, 3, -1));
    EXPECT_NE(std::string::npos, bvtest_read_file(tlog_path())
                                     .find("MGT_ERROR: repository has an older instance 6  than the request one 7"));
    struct stat st;
    EXPECT_NE(0, stat(ra.c_str(), &st));
    bvtest_write_file(second_conf, conf_text(rep, 6));
    ASSERT_EQ(0, tleRestoreFileEx(back, 3, -1));
    EXPECT_EQ(0, system(("cmp -s " + pa + " " + ra).c_str()));
    EXPECT_EQ("", bvtest_read_file(re));
    EXPECT_EQ(0, stat(re.c_str(), &st));

    // Only null items: the 12-byte header, which restores nothing.
    const char *nulls[] = {nullptr, nullptr};
    ASSERT_EQ(0, tleSaveFileEx(nulls, 2, t, -1));
    slot = read_slot(rep);
    EXPECT_EQ("12", slot["probe.uiFileSizeB"]);
    EXPECT_EQ(bvtest_hex(packed("")), bvtest_hex(slot.bytes));
    bvtest_write_file(ra, "kept");
    EXPECT_EQ(0, tleRestoreFileEx(back, 3, -1));
    EXPECT_EQ("kept", bvtest_read_file(ra));

    // A single-file save is the configuration's bytes as they are.
    ASSERT_EQ(0, tleSaveFile(conf.c_str(), t, -1));
    slot = read_slot(rep);
    EXPECT_EQ(bvtest_read_file(conf), slot.bytes);

    // What the emulation refuses: a repository it does not know, a save without data.
    for (int id : {rep + 1000, rep})
        EXPECT_EQ(103, tlecmd("71 RepID=" + std::to_string(id) + " sFileName=brevan.conf uiFileSizeB=0").result())
            << id;
    EXPECT_EQ(bvtest_read_file(conf), read_slot(rep).bytes);
    Tessel *unknown = readTessel(conf.c_str());
    ASSERT_NE(nullptr, unknown);
    unknown->tleRepository->id = rep + 1000;
    EXPECT_LT(tleSaveFileEx(list, 3, unknown, -1), -1);
    freeTessel(unknown);
    freeTessel(t);
}

}  // namespace
