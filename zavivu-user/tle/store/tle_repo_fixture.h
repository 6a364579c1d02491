// A formatted repository on the kernel stand-in's SAN: one sparse 1 GiB unit, a type-1 virtual disk on
// one segment from block 0 of it (device offsets are file offsets), made with management code 2 and
// given its client with code 4, attached for the emulation (mode 1026) and formatted as an attach
// formats a new repository. Tests call the store from their own thread, never the event thread.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "kbv_test.h"
#include "kbv_testroot.h"
#include "mgt_ioctl.h"
#include "mgt_recbuild.h"
#include "mgt_vdev.h"
#include "qlnlog.h"
#include "tle_log.h"
#include "tle_phys.h"
#include "tle_repstore.h"
#include "vdev_exec.h"
#include "vdev_teardown.h"
#include "zv_kernel_testutil.h"

namespace tlerepo {

inline const uint8_t kDisk[16] = {0x5a, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x50, 0x61,
                                  0x72, 0x83, 0x94, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e};
inline const uint8_t kRepGuid[16] = {0xb1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18,
                                     0x29, 0x3a, 0x4b, 0x5c, 0x6d, 0x7e, 0x8f, 0x90};
inline const char kInq[] = "000005021F000000ACMEVTL VDISK           0100";
inline const char *kSan = R"(<?xml version="1.0"?>
<san>
  <kernel fetch_wake_ms="50" honour_write_through="false"/>
  <disk name="r0" backing="/var/san/r0.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="R0"
        capacity="1G" guid="5a0b1c2d3e4f50617283940a1b2c3d4e">
    <path adapter="1" channel="0" id="0" lun="0"/>
  </disk>
</san>
)";
inline constexpr uint32_t kRepVID = 12;
inline constexpr uint32_t kRepBlocks =
    2050048;  // at least the 2048001 a repository reaches; the unit has 2097152
inline constexpr int kClient = 1;

inline void no_detach(int) {}

// A TEST UNIT READY on the attachment, waited for: takes the unit attention of a new attachment.
struct TurWait {
    CONT_VAR_SEM sem;
    uint32_t status;
};
inline void tur_done(vdev_result *r) {
    auto *t = static_cast<TurWait *>(r->user_param);
    t->status = r->status;
    r->destructor(r);
    cvsem_signal(&t->sem);
}
inline uint32_t test_unit_ready(int h) {
    TurWait t{};
    cvsem_init(&t.sem);
    cvsem_lock(&t.sem);
    uint8_t cdb[6] = {};
    brevan_bufferdesc d{};
    if (int st = brevan_vdev_scsiexec(h, 6, cdb, &d, tur_done, &t)) {
        cvsem_unlock(&t.sem);
        return uint32_t(st);
    }
    cvsem_wait(&t.sem);
    cvsem_destroy(&t.sem);
    return t.status;
}

class RepoDisk : public ::testing::Test {
  protected:
    BvTestSysroot root_;
    REP_CONTROL_BLOCK *rep = nullptr;
    int h = -1;

    void SetUp() override {
        kbv_test_reset();
        tlog_reopen();
        tle_phys_placeholder_reset();
        ASSERT_TRUE(kbv_test_lay_out(root_, kSan));
        ASSERT_TRUE(zv_test_start_on_kernel());
        ASSERT_EQ(0, brevan_vdevexec_startup());
        ASSERT_EQ(0, add_disk(kRepVID, kRepBlocks, 0, kRepGuid));
        h = brevan_vdev_attach(kRepVID, kClient, 1026, no_detach, -1, -1, -1, -1);
        ASSERT_GT(h, 0);
        for (int i = 0; i < 3 && test_unit_ready(h) != 0; ++i) {
        }
        rep = new REP_CONTROL_BLOCK();
        TLEInitRepControlBlock(rep);
        rep->RepVID = kRepVID;
        rep->iClientID = kClient;
        const uint8_t mac[6] = {0x00, 0x1b, 0x21, 0x3a, 0x4c, 0x5e};
        memcpy(rep->ucMACAddress, mac, 6);
        rep->hAttach = h;
        ListAddToTail(reinterpret_cast<LIST **>(&gpRepository), &rep->List);
        ASSERT_EQ(0u, WriteRepository(rep));
        ASSERT_EQ(0u, WriteDummyVaultInfo(h, rep));
        ASSERT_EQ(0u, WriteDummyJobQInfo(h, rep));
        ASSERT_EQ(0u, WriteDummyVirtualDeviceInfo(h, rep));
        ASSERT_EQ(0u, Obj_Initialize(kRepVID, 1, rep));
        ASSERT_EQ(0u, InitVault(h, rep->ucImage, rep));
    }

    void TearDown() override {
        kbv_test_fault_clear(-1);
        if (rep) {
            Obj_CleanUp(rep->RepVID);
            CleanupVault(rep);
            ListRemove(reinterpret_cast<LIST **>(&gpRepository), &rep->List);
            delete rep;
        }
        for (OBJ_CONTROL_BLOCK *o = gpObject; o; o = gpObject) Obj_CleanUp(o->RepID);
        if (h > 0) brevan_vdev_detach_quiet(h);
        for (brevan_vDevice *v = enumerate_vdev(0); v; v = enumerate_vdev(0)) {
            num_active_vdev--;
            brevan_cleanup_vdev(v);
        }
        zv_test_stop_closing_upcall();
        brevan_vdevexec_shutdown();
        TLESetSaveBufferAlloc(nullptr);
        TLESetStoreHooks(nullptr);
        gbEnableDebug = 0;
    }

    // A type-1 virtual disk of blocks blocks on the unit from block start, with the client.
    int add_disk(uint32_t vid, uint32_t blocks, uint32_t start, const uint8_t *guid) {
        std::vector<uint8_t> r =
            mgt_add_vdev_rec(int32_t(vid), 1, blocks, guid, kInq, {{kDisk, start, start + blocks - 1}});
        if (int rc = ioctl_callback(2, r.data(), int(r.size()))) return rc;
        std::vector<uint8_t> c = mgt_clients_rec(int32_t(vid), {{kClient, 3}});
        return ioctl_callback(4, c.data(), int(c.size()));
    }

    std::string backing() const { return root_.sub("/var/san/r0.img"); }
    std::string file_bytes(uint64_t at, size_t n) const {
        std::string all;
        FILE *f = fopen(backing().c_str(), "rb");
        if (!f) return all;
        all.resize(n);
        fseeko(f, off_t(at), SEEK_SET);
        all.resize(fread(&all[0], 1, n, f));
        fclose(f);
        return all;
    }
    void patch(uint64_t at, const std::string &bytes) const {
        FILE *f = fopen(backing().c_str(), "r+b");
        ASSERT_NE(nullptr, f);
        fseeko(f, off_t(at), SEEK_SET);
        ASSERT_EQ(bytes.size(), fwrite(bytes.data(), 1, bytes.size(), f));
        fclose(f);
    }
    // The independent reader's output (errors, then the JSON summary); *rc its exit status.
    std::string check(int *rc = nullptr) const {
        return bvtest_output(
            "python3 " + bvtest_source_dir() + "/tests/checkers/tle_repo_check.py " + backing(), rc);
    }
    std::string trace() const { return bvtest_read_file(tlog_path()); }
    bool traced(const std::string &s) const { return trace().find(s) != std::string::npos; }
    std::string events() const {
        return bvtest_run("python3 " + bvtest_source_dir() + "/tests/evlog/evlog_read.py " +
                          QLNEventLogPath());
    }
    // The event's line prefix as the event log's reader prints it.
    static std::string event(char type, int id, const std::string &text) {
        return "|" + std::string(1, type) + "|0|" + std::to_string(id) + "|" +
               bvtest_hex(std::string("DIVOZA_ZAZE")) + "|" + bvtest_hex(text) + "|";
    }
    // A medium error on blocks [first, last] of the unit (reads and writes).
    int medium_error(uint64_t first, uint64_t last) {
        san_fault f{};
        f.kind = SAN_F_MEDIUM_ERROR;
        f.unit = 0;
        f.path = -1;
        f.lba_first = first;
        f.lba_last = last;
        return kbv_test_fault(f);
    }
};

// Records the tests make, zero-filled and freed with them.
template <class T>
struct Rec {
    std::unique_ptr<T> p{new T()};
    T *operator->() { return p.get(); }
    T *get() { return p.get(); }
};

// At most n - 1 characters, the rest of the field zero.
inline void set_text(char *dst, size_t n, const char *src) {
    size_t i = 0;
    for (; i + 1 < n && src[i]; ++i) dst[i] = src[i];
    for (; i < n; ++i) dst[i] = '\0';
}

}  // namespace tlerepo
