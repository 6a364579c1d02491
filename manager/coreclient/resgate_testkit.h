// Test fixture of the resource-control tests: MgrTest's private root with the recording core serving
// it, both journals cleared, and the readers the tests share.
#pragma once

#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "bv_byteorder.h"
#include "bvntrace.h"
#include "fake_core.h"
#include "kbv_conf.h"
#include "mgr_testroot.h"
#include "qlnxml.h"
#include "qlnxml_fixture.h"

struct TesselFree {
    void operator()(Tessel *t) const { freeTessel(t); }
};
using TesselPtr = std::unique_ptr<Tessel, TesselFree>;
using W = std::vector<uint32_t>;

// The little-endian words of a record (its first n when n is given).
inline W le_words(const std::vector<uint8_t> &b, size_t n = SIZE_MAX) {
    W w;
    for (size_t i = 0; i + 4 <= b.size() && w.size() < n; i += 4) w.push_back(load_le32(&b[i]));
    return w;
}

// A device's accessibleMask in a dynamic file; 0xdead when the file or entry is missing.
inline uint32_t accessible_mask(const std::string &path, int vid) {
    DynamicInfo *d = readDynamicInfo(path.c_str());
    DIVirtualDev *v = d ? getDIVirtualDev(d, vid) : nullptr;
    uint32_t m = v ? v->accessibleMask : 0xdead;
    freeDynamicInfo(d);
    return m;
}

class ResgateCoreTest : public MgrTest {
  protected:
    void SetUp() override {
        MgrTest::SetUp();
        ASSERT_EQ(0, fake_core_start());
        ASSERT_EQ(0, kbvconf_journal_clear());
        ASSERT_EQ(0, fake_core_journal_clear());
    }
    void TearDown() override {
        fake_core_stop();
        kbvconf_rules_clear();
        MgrTest::TearDown();
    }
    // The recording core afresh: rules given before are forgotten.
    void restart_core() {
        fake_core_stop();
        ASSERT_EQ(0, fake_core_start());
    }
    TesselPtr parse(const std::string &body, const std::string &attrs = "") {
        Tessel *t = qlnxml_test::parseTessel(body, attrs);
        EXPECT_NE(nullptr, t) << body;
        return TesselPtr(t);
    }
    void load(int vid) { bvtest_write_file(root.sub("/proc/brevan/" + std::to_string(vid)), ""); }
    void unload(int vid) { unlink(root.sub("/proc/brevan/" + std::to_string(vid)).c_str()); }
    // Called before each clear of the core's journal: a fixture may read it independently first.
    virtual void journal_taken() {}
    // The management commands since the last call.
    std::vector<fake_core_jrec> journal() {
        std::vector<fake_core_jrec> j;
        EXPECT_EQ(0, fake_core_journal_read(&j));
        journal_taken();
        EXPECT_EQ(0, fake_core_journal_clear());
        return j;
    }
    W codes() {
        W c;
        for (auto &r : journal()) c.push_back(uint32_t(r.code));
        return c;
    }
    // The configuration node's requests since the last call.
    std::vector<kbvconf_jrec> node() {
        std::vector<kbvconf_jrec> j, out;
        EXPECT_EQ(0, kbvconf_journal_read(&j));
        EXPECT_EQ(0, kbvconf_journal_clear());
        for (auto &r : j)
            if (r.kind == "ioctl") out.push_back(r);
        return out;
    }
    std::string trace() { return bvtest_read_file(tlog_path()); }
};
