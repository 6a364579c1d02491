// Shared fixtures of the reconciliation tests: small stored configurations, synthetic scans, a
// private system root with the trace and the event log read back (events checked against the
// independent reader).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bv_sysroot.h"
#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "mgr_trace.h"
#include "qlnlog.h"
#include "qlnxml_fixture.h"
#include "qlnxml_model.h"
#include "qxutil.h"
#include "scsi_adapter.h"
#include "scsi_records.h"

namespace xmlu_test {

using qlnxml_test::parseTessel;

// Gives the tests their inputs and reads back what the code under test left behind. TesselPtr
// parses a small stored configuration and frees it at scope end, while Scan owns synthetic SCSI
// paths that are handed over as a count and a pointer array. Rooted holds the private root that
// the trace and event log are read from, and DxmlFiles adds a server folder with the stored and
// dynamic files. Both derived levels rely on Rooted::SetUp having run first. TesselPtr and Scan
// release raw pointers in their destructors, so pass them by reference, as disk does with its
// Scan.
struct TesselPtr {
    Tessel *t;
    explicit TesselPtr(const std::string &body, const std::string &attrs = "") : t(parseTessel(body, attrs)) {}
    ~TesselPtr() { freeTessel(t); }
    Tessel *operator->() const { return t; }
    PhysicalDevSection &section() const { return t->physicalResource.devSection; }
    PhysicalDev *dev(int i) const { return section().devices[i]; }
};

// A 44-character inquiry text: 16 hex digits, vendor (8), product (16), revision (4).
inline std::string inquiry(const char *vendor, const char *product) {
    // The precision cuts long names and the width pads short ones, so the fields keep fixed
    // offsets: a 7-character vendor gets one trailing space and an 8-character product gets eight.
    // The 44 characters and the terminator fit in 64.
    char text[64];
    snprintf(text, sizeof text, "0000000000000000%-8.8s%-16.16s0001", vendor, product);
    return text;
}

// A scan of paths that every judgement accepts unless a case changes a field.
struct Scan {
    std::vector<SCSI_DEV *> devs;
    ~Scan() {
        // Plain free matches the calloc in add and releases the record itself; a buffer that a
        // case hangs on a record stays that case's to free.
        for (SCSI_DEV *d : devs) free(d);
    }
    // The returned pointer stays owned by the scan; a case uses it to change single fields before
    // the judgement runs. Fields not set here are zero from calloc.
    SCSI_DEV *add(int a, int c, int i, int l, const char *qsid = "", int category = SCSI_CATEGORY_UNASSIGNED) {
        auto *d = static_cast<SCSI_DEV *>(calloc(1, sizeof(SCSI_DEV)));
        d->adapter = a, d->channel = c, d->id = i, d->lun = l;
        strcpy(d->type, "Direct-Access");
        strcpy(d->inquiry, inquiry("ARRAYCO", "RAID LUN").c_str());
        d->gotStorAttr = d->supported = d->gotInquiry = d->gotCapacity = 1;
        d->status = 1;
        d->active = 1;
        d->category = category;
        // Last sector is the index of the final sector, so it is one below the 20000 sectors that
        // disk sets.
        d->lastSector = 19999;
        snprintf(d->qsid, sizeof d->qsid, "%s", qsid);
        devs.push_back(d);
        return d;
    }
    int count() const { return int(devs.size()); }
    SCSI_DEV *const *data() const { return devs.data(); }
};

// Renders the alias list as host:channel:id:lun groups parted by spaces, so a test compares one
// string. Two slots, the second empty, give for example "1:0:2:0 null".
inline std::string aliases(const PhysicalDev *p) {
    std::string s;
    for (int k = 0; k < p->aliasCount; ++k) {
        const DeviceAlias *a = p->aliases[k];
        if (!s.empty()) s += ' ';
        s += a ? std::to_string(a->host) + ":" + std::to_string(a->channel) + ":" + std::to_string(a->id) + ":" +
                     std::to_string(a->lun)
               : "null";
    }
    return s;
}

// A host adapter table of fake adapters, alias checking on or off.
inline std::vector<SCSIAdapter> adapters(std::initializer_list<int> numbers, unsigned char checkAlias = 1) {
    // Entries follow the order of the numbers given, repeats included, so a case can build a table
    // with duplicate adapters.
    std::vector<SCSIAdapter> t;
    for (int n : numbers) {
        SCSIAdapter a{};
        a.number = n;
        snprintf(a.info, sizeof a.info, "host %d", n);
        snprintf(a.moduleName, sizeof a.moduleName, "fakehba");
        a.connectionType = 2;
        a.checkAlias = checkAlias;
        t.push_back(a);
    }
    return t;
}

// A scanned disk path the conversion accepts.
inline SCSI_DEV *disk(Scan &scan, int a, int c, int i, int l, const char *qsid) {
    SCSI_DEV *d = scan.add(a, c, i, l, qsid, SCSI_CATEGORY_DIRECT);
    strcpy(d->vendor, "ARRAYCO");
    strcpy(d->product, "RAID LUN");
    // add has already stored the path, so the size less one is its index: the first path becomes
    // /dev/sda, the third /dev/sdc. Paths made with add directly use up letters too, and letters
    // run out after 26.
    snprintf(d->devName, sizeof d->devName, "/dev/sd%c", 'a' + int(scan.devs.size()) - 1);
    d->sectors = 20000;
    d->sectorSize = 512;
    strcpy(d->owner, "*");
    d->master = -1;
    return d;
}

class Rooted : public ::testing::Test {
  protected:
    // As a member, the root is constructed before SetUp runs, so the reopened trace and event log
    // are set up with it in place.
    BvTestSysroot root;
    void SetUp() override {
        tlog_reopen();
        QLNReopenEventLog();
        bvnmgrDebugLevel = 3;
    }
    // The debug level is a global, so it is put back here to keep it from reaching later tests in
    // the same process.
    void TearDown() override { bvnmgrDebugLevel = 0; }
    std::string trace() { return bvtest_read_file(tlog_path()); }
    // The event log as the library reads it, checked field by field against the independent reader.
    std::vector<QLNEventRecord> events() {
        std::vector<QLNEventRecord> out;
        QLNReadEventLog(QLNEventLogPath(), &out);
        std::vector<std::vector<std::string>> lines = independentEvents();
        EXPECT_EQ(out.size(), lines.size());
        // The loop stops at the shorter list; a difference in length has already been reported by
        // the expectation above, and indexing stays in range.
        for (size_t k = 0; k < out.size() && k < lines.size(); ++k) {
            const std::vector<std::string> &f = lines[k];
            std::vector<std::string> want = {std::string(1, out[k].type), std::to_string(out[k].category),
                                             std::to_string(out[k].id), out[k].source, out[k].text,
                                             std::to_string(out[k].params.size())};
            want.insert(want.end(), out[k].params.begin(), out[k].params.end());
            // The first field of the independent line is the pid, which is left out of the
            // comparison. What remains has the order of want: type, category, id, source, text,
            // parameter count, parameters.
            EXPECT_EQ(want, std::vector<std::string>(f.begin() + 1, f.end())) << "event " << k;
        }
        return out;
    }
    // tests/evlog/evlog_read.py: pid|type|category|id|hex(source)|hex(text)|n|hex(param)...
    std::vector<std::vector<std::string>> independentEvents() {
        std::vector<std::vector<std::string>> out;
        // With no log file the result is empty without starting the reader, so events() then
        // expects the library to have read nothing either.
        if (access(QLNEventLogPath().c_str(), F_OK) != 0) return out;
        std::string cmd = "python3 " + bvtest_source_dir() + "/tests/evlog/evlog_read.py " + QLNEventLogPath();
        FILE *p = popen(cmd.c_str(), "r");
        if (p == nullptr) return out;
        char line[8192];
        while (fgets(line, sizeof line, p)) {
            std::vector<std::string> f;
            std::string text(line, strcspn(line, "\n"));
            // Splits at each bar and keeps empty fields, so "a||b" gives three fields and the
            // positions used below stay fixed. A line without a bar still gives one field.
            for (size_t at = 0;;) {
                size_t bar = text.find('|', at);
                f.push_back(text.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
                if (bar == std::string::npos) break;
                at = bar + 1;
            }
            for (size_t k = 4; k < f.size(); ++k) {
                if (k == 6) continue;  // the count
                std::string bytes;
                // Two hex digits make one byte, so "4142" becomes "AB"; an empty field decodes to
                // an empty string.
                for (size_t h = 0; h + 1 < f[k].size(); h += 2) bytes += char(std::stoi(f[k].substr(h, 2), nullptr, 16));
                f[k] = bytes;
            }
            out.push_back(f);
        }
        // Fails the test when the reader exits with an error, which could otherwise pass for a
        // short log.
        EXPECT_EQ(0, pclose(p));
        return out;
    }
};

// A server folder under the private root with its stored and dynamic files.
class DxmlFiles : public Rooted {
  protected:
    std::string dir, conf, dyn;
    void SetUp() override {
        // The base set-up comes first so that the folder path below is worked out after the root
        // and logs are ready.
        Rooted::SetUp();
        dir = XML_BREVAN_SUBDIR("etc", buf, sizeof buf) + std::string("/srv");
        conf = dir + "/brevan.conf";
        dyn = dir + "/brevan.dat";
    }
    char buf[512];
    void putConf(const std::string &body) {
        bvtest_write_file(conf, "<?xml version=\"1.0\"?>\n<Tessel name=\"srv\">" + body + "</Tessel>\n");
    }
    void putDynamic(const std::string &body, const std::string &attrs = "") {
        bvtest_write_file(dyn, "<?xml version=\"1.0\"?>\n<DynamicInfo name=\"srv\" " + attrs + ">" + body +
                                   "</DynamicInfo>\n");
    }
    // The lock is free when a second process takes it at once.
    bool lockFree() {
        pid_t pid = fork();
        // The child leaves through _exit so that it runs none of the parent's exit handlers and
        // does not flush copied stdio buffers. The alarm ends it by signal after five seconds if
        // the lock call blocks, so a held lock cannot hang the test.
        if (pid == 0) {
            alarm(5);
            QXLOCK *l = qxLockDXML(dyn.c_str(), 15);
            _exit(l ? 0 : 1);
        }
        return qlnxml_test::exitStatus(pid) == 0;
    }
    bool schemaValid() {
        // xmllint's messages are discarded, so the exit status alone decides; run the command by
        // hand to see why a file is refused.
        return qlnxml_test::shell("xmllint --noout --schema " + qlnxml_test::schemaPath(qlnxml::FileKind::Dynamic) +
                                  " " + dyn + " 2>/dev/null") == 0;
    }
};

}  // namespace xmlu_test
