// Test fixture of the emulation command client: a private root with the configuration node, the
// recording core serving in this process with its emulation model, rules as "tle N:" lines, and the
// commands the core journaled.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "bv_byteorder.h"
#include "bvntrace.h"
#include "fake_core.h"
#include "fake_emulation.h"
#include "kbv_abi.h"
#include "mgr_testroot.h"
#include "tle_ioctl_req.h"

// A 32-bit little-endian word as a rule's hex.
inline std::string le(uint32_t v) {
    uint8_t b[4];
    store_le32(b, v);
    return bvtest_hex(b, 4);
}
// "bytes <word> at <offset>"
inline std::string word_at(uint32_t v, size_t off) {
    return " bytes " + le(v) + " at " + std::to_string(off);
}
inline std::string hex_of(const std::string &s) {
    return bvtest_hex(s);
}
inline uint32_t word(const std::vector<uint8_t> &b, size_t off) {
    return off + 4 <= b.size() ? load_le32(&b[off]) : 0xDEADBEEFu;
}

class TleClient : public MgrTest {
  protected:
    void SetUp() override {
        MgrTest::SetUp();
        ASSERT_EQ(0, fake_emulation_install());
        fake_emulation_reset();
        ASSERT_EQ(0, fake_core_start());
    }
    void TearDown() override {
        fake_core_stop();
        fake_emulation_reset();
        resgateDebugLevel = 0;
        MgrTest::TearDown();
    }
    void rule(const std::string &line) { ASSERT_EQ(0, fake_emulation_rule(line)) << line; }
    // The emulation commands sent since the last call, in order.
    std::vector<fake_core_jrec> sent() {
        std::vector<fake_core_jrec> j;
        EXPECT_EQ(0, fake_core_journal_read(&j));
        EXPECT_EQ(0, fake_core_journal_clear());
        for (const fake_core_jrec &r : j) {
            EXPECT_EQ(100, r.code);
            EXPECT_EQ(int(sizeof(TLE_IOCTL_REQ)), r.len);
        }
        return j;
    }
    std::vector<int> subs() {
        std::vector<int> out;
        for (const fake_core_jrec &r : sent()) out.push_back(r.sub);
        return out;
    }
    std::string trace() { return bvtest_read_file(tlog_path()); }
    void remove_conf_node() { ASSERT_EQ(0, unlink(root.sub(KBVCONF_DEVICE).c_str())); }
};
