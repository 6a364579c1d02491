// The first stored and dynamic configuration: the overwrite question and its events, the defaults,
// the host name without its domain, the system resource and the server's own client; both files
// checked against their schemas.
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "hostfacts.h"
#include "qlnlog.h"
#include "xml_rescan.h"
#include "xml_test_fixture.h"
#include "xml_util.h"

namespace {

using namespace xmlu_test;

// Runs xml_init and dxml_init against temporary files, with the host name and interface lookups
// replaced by fakes. The fakes answer from two globals, which a test changes before its call and
// SetUp resets, so tests do not affect one another. Results are checked by reading the files back,
// by schema validation and by the ids in the event log. The terminal question is tested in a child
// process with redirected input and output.
const char *gHost = "srv.example.com";
int fakeHostname(char *name, size_t length) {
    // A null gHost plays a host whose name cannot be had.
    if (gHost == nullptr) return -1;
    snprintf(name, length, "%s", gHost);
    return 0;
}
// Number of interfaces the fake reports; 0 plays a host with no address.
int gInterfaces = 1;
int fakeInterfaces(InterfaceInfo *info) {
    for (int k = 0; k < gInterfaces; ++k) {
        memset(&info[k], 0, sizeof info[k]);
        // Entry 0 gets 192.0.2.7. The remainder keeps the last part below 100, so entry 93 would
        // wrap to 0.
        snprintf(info[k].ipAddress, sizeof info[k].ipAddress, "192.0.2.%d", (k + 7) % 100);
    }
    return gInterfaces;
}

// Adds host fakes and one host adapter to the dynamic-configuration fixture, along with helpers
// for validation, the prompt and event ids.
struct bvnmgr_create : DxmlFiles {
    void SetUp() override {
        DxmlFiles::SetUp();
        // Tests change these globals, so each one starts again from the same host.
        gHost = "srv.example.com";
        gInterfaces = 1;
        xmlu_gethostname = fakeHostname;
        xmlu_get_interface_info = fakeInterfaces;
        std::filesystem::create_directories(dir);
        // One host adapter for the physical section.
        bvtest_write_file(root.sub("/proc/scsi/fakehba/0"), "Fake host adapter 0\n");
    }
    void TearDown() override {
        // The hooks are global pointers, so the real functions go back in or later tests in this
        // program would still see the fakes.
        xmlu_gethostname = gethostname;
        xmlu_get_interface_info = get_interface_info;
        DxmlFiles::TearDown();
    }
    bool confValid() {
        // xmllint exits with 0 only when the file parses and matches the schema, so a missing file
        // also counts as not valid.
        return qlnxml_test::shell("xmllint --noout --schema " + qlnxml_test::schemaPath(qlnxml::FileKind::Tessel) + " " +
                                  conf + " 2>/dev/null") == 0;
    }
    // xml_init in a child whose standard input holds answer; its prompt comes back in *prompt.
    int initAsking(const std::string &answer, std::string *prompt) {
        const std::string in = root.sub("/answer"), out = root.sub("/prompt");
        bvtest_write_file(in, answer);
        // Redirecting descriptors 0 and 1 in a child leaves the test's own input and output alone.
        pid_t pid = fork();
        if (pid == 0) {
            int i = open(in.c_str(), O_RDONLY), o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(i, 0), dup2(o, 1);
            // Mode 0 makes xml_init ask. _exit does not flush stdio, so the prompt reaches the
            // file only through the fflush in confirm_overwrite. An exit status holds eight bits,
            // so -1 leaves as 255.
            _exit(xml_init(0, nullptr, conf.c_str(), 0) & 0xff);
        }
        const int status = qlnxml_test::exitStatus(pid);
        *prompt = bvtest_read_file(out);
        // Turns 255 back into the -1 that xml_init returned.
        return status == 0xff ? -1 : status;
    }
    // Ids in the order they were logged, so a comparison checks sequence and repeats as well as
    // presence.
    std::vector<unsigned> eventIds() {
        std::vector<unsigned> ids;
        for (const QLNEventRecord &e : events()) ids.push_back(unsigned(e.id));
        return ids;
    }
};

TEST_F(bvnmgr_create, BothFilesFromTheHostAndTheScan) {
    Scan scan;
    disk(scan, 0, 0, 1, 0, "d3b70000-0000-4000-8000-000000000001");
    ASSERT_EQ(0, xml_init(scan.count(), scan.devs.data(), conf.c_str(), XML_INIT_OVERWRITE));
    // Needs the file written by the line before, so the order of the two calls matters.
    ASSERT_EQ(0, dxml_init(scan.count(), scan.devs.data(), conf.c_str(), dyn.c_str()));
    EXPECT_TRUE(confValid());
    EXPECT_TRUE(schemaValid());
    // Shows that dxml_init released the dynamic lock after its write.
    EXPECT_TRUE(lockFree());
    // No file existed beforehand, so there is no 10200 even in overwrite mode.
    EXPECT_EQ((std::vector<unsigned>{10201}), eventIds());

    Tessel *t = readTessel(conf.c_str());
    ASSERT_NE(nullptr, t);
    EXPECT_STREQ("srv", t->name);
    EXPECT_STREQ("192.0.2.7", t->ipAddress);
    EXPECT_EQ(11577, t->port);
    EXPECT_EQ(1, t->updateCount);
    EXPECT_STREQ("000002121F000032QUELAN  BREVAN DISK     v1.0", t->inquiryString);
    // Compared as one list, so a failure prints all the values together; both sides must keep the
    // same order.
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0, 50, 30, 0, 1800, 0, 1, 0, 0, 3260, 90}),
              (std::vector<int>{t->propMember1, t->propMember2, t->propWord1, t->propWord2, t->propWord3, t->propWord4,
                                t->propWord5, t->propWord6, t->propByte1, t->propByte2, t->propWord7, t->iscsiEnabled,
                                t->iscsiPort, t->propWord8}));
    ASSERT_NE(nullptr, t->replicationTuning);
    const ReplicationTuning &r = *t->replicationTuning;
    EXPECT_EQ((std::vector<int>{0, 4, 600, 0, 100, 1500}),
              (std::vector<int>{r.microscan, r.cmdsOut, r.windowSize, r.linkLatency, r.linkUsage, r.windowUnit}));
    EXPECT_STREQ("1000", r.linkSpeed);
    EXPECT_EQ(2u, t->mirrorSyncCmdsOut);
    EXPECT_EQ(64u, t->mirrorSyncBlockSize);
    EXPECT_EQ(0, t->oemVendor);

    // The system resource takes the first VID.
    ASSERT_EQ(1, t->systemResourceCount);
    const VirtualDev *v = t->systemResources[0];
    EXPECT_EQ(1, v->id);  // a zero-filled record's 0 is no VID the core takes
    EXPECT_EQ(2, t->nextVirtualDevId);
    EXPECT_STREQ("Copy Manager", v->name);
    EXPECT_STREQ("", v->owner);
    EXPECT_EQ(7, v->type);
    EXPECT_EQ(512, v->blockSize);
    EXPECT_STREQ("0c00000220000000PATHLGHTSAN Gateway     328e", v->inquiryString);
    // Generated anew on each run, so only its presence can be checked.
    ASSERT_NE(nullptr, v->guid);

    // The server's own client, named without the domain.
    ASSERT_EQ(1, t->sanClientCount);
    const SANClient *c = t->sanClients[0];
    EXPECT_STREQ("srv", c->name);
    EXPECT_EQ(1, c->id);
    EXPECT_EQ(2, t->nextClientId);
    ASSERT_EQ(1, c->connectionCount);
    const SANClientConnection *e = c->connections[0];
    EXPECT_EQ((std::vector<int>{0, 1, 7, 2}), (std::vector<int>{e->connWord1, e->connWord2, e->connWord3, e->connByte}));
    EXPECT_STREQ("srv", e->hostName);

    // The adapter comes from the fake proc entry made in SetUp, the device from the one scanned
    // disk.
    ASSERT_EQ(1, t->physicalResource.adapterCount);
    EXPECT_EQ(1, t->physicalResource.devSection.devCount);
    freeTessel(t);

    DynamicInfo *d = readDynamicInfo(dyn.c_str());
    ASSERT_NE(nullptr, d);
    EXPECT_STREQ("srv", d->name);
    ASSERT_EQ(1, d->sanClientList.clientCount);
    EXPECT_STREQ("srv", d->sanClientList.sanClient[0]->name);
    EXPECT_EQ(1, d->physicalResource.adptrCount);
    freeDynamicInfo(d);
}

TEST_F(bvnmgr_create, AnExistingFileIsKeptUnlessOverwriteIsAnswered) {
    putConf("");
    const std::string before = bvtest_read_file(conf);
    // Keep mode returns 1 without prompting and logs the warning once, against twice in the cases
    // that ask.
    EXPECT_EQ(1, xml_init(0, nullptr, conf.c_str(), XML_INIT_KEEP));
    EXPECT_EQ(before, bvtest_read_file(conf));
    EXPECT_EQ((std::vector<unsigned>{10200, 10202}), eventIds());

    struct Case {
        const char *answer;
        int want;
        std::vector<unsigned> events;
    } cases[] = {
        {"n\n", 1, {10200, 10200, 10202}},
        {"", 1, {10200, 10200, 10202}},  // end of input
        {"Y", 1, {10200, 10200, 10202}},
        {"y\n", 0, {10200, 10200, 10201}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        putConf("");
        // Removing the log and reopening it gives each case only its own events; without the
        // reopen, records could still go to the unlinked file.
        unlink(QLNEventLogPath().c_str());
        QLNReopenEventLog();
        std::string prompt;
        EXPECT_EQ(c.want, initAsking(c.answer, &prompt));
        EXPECT_EQ("WARNING: File exists: " + conf + "\nOverwrite? (y/n) ", prompt);
        EXPECT_EQ(c.events, eventIds());
        // The content must be unchanged exactly when 1 is returned, so the "y" case also proves
        // that the file was replaced.
        EXPECT_EQ(c.want == 1, bvtest_read_file(conf) == before);
    }
    // Relies on "y" being the last case: the file and the three events checked here are the ones
    // it left.
    EXPECT_TRUE(confValid());
    std::vector<QLNEventRecord> ev = events();
    ASSERT_EQ(3u, ev.size());
    EXPECT_EQ("configuration exists", ev[0].text);
    EXPECT_EQ('W', ev[0].type);
    EXPECT_EQ("overwrite configuration", ev[2].text);
    EXPECT_EQ(std::vector<std::string>{conf}, ev[2].params);
}

TEST_F(bvnmgr_create, FailuresLeaveThePreviousFile) {
    putConf("");
    const std::string before = bvtest_read_file(conf);
    // Makes the first builder fail, well before the write.
    gHost = nullptr;
    EXPECT_EQ(-1, xml_init(0, nullptr, conf.c_str(), XML_INIT_OVERWRITE));
    EXPECT_EQ(before, bvtest_read_file(conf));
    EXPECT_NE(std::string::npos, trace().find("cannot set xml header"));
    // Called directly on empty records, because xml_init would reduce -3 to -1.
    Tessel t{};
    EXPECT_EQ(-3, tsl_set_client_list(&t));
    DISANClientList list{};
    EXPECT_EQ(-3, dtsl_set_client_list(&list));
    EXPECT_EQ(-1, dxml_init(0, nullptr, root.sub("/missing.conf").c_str(), dyn.c_str()));
    // The stored file could not be read, so no dynamic file may have been created.
    EXPECT_EQ(access(dyn.c_str(), F_OK), -1);
}

TEST_F(bvnmgr_create, HostWithoutInterfacesHasNoAddress) {
    gInterfaces = 0;
    // A name without a dot must come through uncut.
    gHost = "plain";
    ASSERT_EQ(0, xml_init(0, nullptr, conf.c_str(), XML_INIT_OVERWRITE));
    Tessel *t = readTessel(conf.c_str());
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(nullptr, t->ipAddress);
    EXPECT_STREQ("plain", t->name);
    freeTessel(t);
}

}  // namespace
