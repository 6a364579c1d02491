// Test fixture of the alias manager: the kernel stand-in on a private root with a given SAN, the event
// thread and the manager running, and builders of code-14 and code-15 records.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brevan_ioctl.h"
#include "bv_byteorder.h"
#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "evtmgr.h"
#include "ioctl_registry.h"
#include "kbv_fixture.h"
#include "memmgr.h"
#include "qlnalias.h"
#include "vtl_upcall.h"
#include "zavivuipc.h"
#include "zv_util.h"

class AliasFixture : public KbvFixture {
  protected:
    // Starts everything on the SAN description `xml`; with upcalls the server's upcall thread runs too,
    // so failed back-end commands reach the path-error hook.
    void start_alias(const char *xml, bool upcalls = false) {
        start(xml);
        qln_memmgr_init();
        ASSERT_EQ(0, brevan_ctl_open());
        ASSERT_EQ(0, qln_startup_evtmgr());
        get_callback_pid();
        if (upcalls) {
            bv_close(up);  // the server's thread fetches the records
            up = -1;
            ASSERT_EQ(0, init_vtl_upcallcall());
            upcalls_up = true;
        }
        ASSERT_EQ(0, startup_qlnalias());
        alias_up = true;
    }
    void TearDown() override {
        if (alias_up) settle([] { shutdown_qlnalias(); });
        alias_up = false;
        if (upcalls_up) {
            vtl_upcall_shutdown(nullptr);
            upcall_shutdown(nullptr);
            settle([] {
                int st;
                EXPECT_TRUE(vtl_upcall_wait_end(10000, &st));
            });
        }
        deinit_zavivuipc();  // path-change notices still wait in the request queue
        qln_shutdown_evtmgr();
        brevan_ctl_close();
        qln_memmgr_deinit();
        KbvFixture::TearDown();
    }
    // Runs fn to its end; a fixture with a test clock moves the clock meanwhile (pump), so waits on the
    // clock seam end.
    virtual void pump() {}
    template <class F>
    void settle(F fn) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            fn();
            done = true;
        });
        while (!done) {
            pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        t.join();
    }
    bool alias_up = false, upcalls_up = false;

    // A code-15 FAh record for one path.
    static std::vector<uint8_t> attr_req(int h, int c, int i, int l, int no_force = 0) {
        std::vector<uint8_t> b(636);
        b[0] = 0xFA, b[1] = uint8_t(h), b[2] = uint8_t(c), b[3] = uint8_t(i), b[4] = uint8_t(l);
        store_le32(b.data() + 280, uint32_t(no_force));
        return b;
    }
    static storage_attr *attr(std::vector<uint8_t> &b) { return reinterpret_cast<storage_attr *>(b.data()); }
    // A code-14 record of groups of {host, channel, id, lun}.
    static std::vector<uint8_t> assign(const uint8_t *guid,
                                       std::vector<std::vector<std::array<int, 4>>> groups) {
        std::vector<uint8_t> b(28);
        b[0] = 0xFA;
        memcpy(b.data() + 1, guid, 16);
        store_le32(b.data() + 24, uint32_t(groups.size()));
        for (auto &g : groups) {
            size_t o = b.size();
            b.resize(o + 4 + 20 * g.size());
            store_le32(b.data() + o, uint32_t(g.size()));
            for (size_t k = 0; k < g.size(); ++k)
                for (int f = 0; f < 4; ++f)
                    store_le32(b.data() + o + 4 + 20 * k + 4 * size_t(f), uint32_t(g[k][size_t(f)]));
        }
        return b;
    }
    // Code 15 FAh for one path; the record as answered.
    std::vector<uint8_t> identify(int h, int c, int i, int l, int no_force = 0) {
        auto b = attr_req(h, c, i, l, no_force);
        EXPECT_EQ(0, brevan_ioctl(15, b.data(), int(b.size())));
        return b;
    }
    // The stand-in's own view through its state dump (request 53): the GUID a path serves as 32 hex
    // digits, or "none"; and whether it holds the I/O of a GUID.
    std::string kernel_serves(int h, int c, int i, int l) {
        std::string t = kernel_dump();
        char key[64];
        snprintf(key, sizeof key, "kbv:   path %d:%d:%d:%d unit ", h, c, i, l);
        size_t at = t.find(key);
        if (at == std::string::npos) return "";
        size_t s = t.find(" serves ", at), e = t.find('\n', at);
        return s < e ? t.substr(s + 8, e - s - 8) : "";
    }
    bool kernel_holds(const std::string &guid_hex) {
        return kernel_dump().find("kbv:   held guid " + guid_hex + ",") != std::string::npos;
    }
    std::string kernel_dump() {
        int zero = 0;
        EXPECT_EQ(0, io(KBV_SCSI_INFO_DUMP, &zero));
        std::string t = bvtest_read_file(tlog_path());
        size_t last = t.rfind("kbv: module state:");
        return last == std::string::npos ? "" : t.substr(last);
    }
    std::array<uint8_t, 16> qsid_via_code15(int h, int c, int i, int l) {
        auto b = identify(h, c, i, l);
        std::array<uint8_t, 16> q;
        memcpy(q.data(), attr(b)->qsid, 16);
        return q;
    }
};

// Event-2000 records ("Path status has changed : %1") with this argument in the event file of the root,
// read by the independent reader.
inline int path_status_events(const std::string &root, const std::string &arg) {
    auto hx = [](const std::string &s) { return bvtest_hex(s); };
    std::string ev = bvtest_run("python3 " + bvtest_source_dir() + "/tests/evlog/evlog_read.py " + root +
                                "/var/log/brevan/events.log");
    // pid|type|category|id|source|text|n|params, the strings in hex
    const std::string rec =
        "|I|0|2000|" + hx("DIVOZA_ZAZE") + "|" + hx("Path status has changed : %1") + "|1|" + hx(arg) + "\n";
    int n = 0;
    for (size_t at = ev.find(rec); at != std::string::npos; at = ev.find(rec, at + 1)) ++n;
    return n;
}
