// An emulated drive reached by a host of the kernel stand-in's host side, on the tapes of TapeDisk:
// the emulation started, a stand-alone drive on a type-9 device set up as at creation, an initiator
// of the chosen transport attached to it, and a new tape loaded with TDELoadTape_Clnt.
#pragma once

#include "tle_tape_fixture.h"

#include "bvtest_scsi.h"
#include "ioctl_registry.h"
#include "kbv_host.h"
#include "tle_drive_client.h"
#include "tle_drive_data.h"
#include "tle_init.h"
#include "tle_devlist.h"
#include "tle_setup.h"
#include "vdev_exec_tle.h"

namespace tletape {

inline constexpr int kHostClient = 7;
inline const char kDriveInq[] = "010080021F000000ACMEVTL TAPEDRIVE       0100";

inline std::vector<uint8_t> cdb6(uint8_t op, uint32_t n) {
    return {op, 0, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0};
}

class DriveHost : public TapeDisk {
  protected:
    VIRTUAL_TAPE_DRIVE *drv = nullptr;
    kbv_initiator *host = nullptr;
    TapeRec tape;

    void SetUp() override {
        TapeDisk::SetUp();
        ASSERT_EQ(0, register_all_ioctl_callback());
        ASSERT_EQ(0, startTLEModule());
        TLEInstallHandlerRegistry();
        TLEInstallDriveEmulation();
    }
    void TearDown() override {
        if (host) {
            kbv_host_detach(host, true);
            kbv_host_free(host);
        }
        if (drv) {
            if (drv->iDriveStatus == 2 || drv->iDriveStatus == 3) TDEUnloadTape_Clnt(drv);
            TLETerminateDevice(drv->VID, drv->pCmdQ, true);
            TLEFreeDriveResources(drv);
            free(drv);
        }
        UnRegisterTLEDispatcher();
        qln_deregister_ioctl(100);
        deregister_all_ioctl_callback();
        TapeDisk::TearDown();
    }

    // A drive of type 7 (VID vid, its device's GUID from guid0) with software compression, and the
    // host attached at target id.
    void make_drive(uint32_t vid, uint8_t guid0, int transport, int id = 1) {
        uint8_t guid[16] = {guid0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        std::vector<uint8_t> add = mgt_add_vdev_rec(int32_t(vid), 9, 0, guid, kDriveInq, {});
        ASSERT_EQ(0, brevan_ioctl(2, add.data(), int(add.size())));
        std::vector<uint8_t> clients = mgt_clients_rec(int32_t(vid), {{kHostClient, 3}});
        ASSERT_EQ(0, brevan_ioctl(4, clients.data(), int(clients.size())));
        drv = static_cast<VIRTUAL_TAPE_DRIVE *>(tle_kmalloc(sizeof(VIRTUAL_TAPE_DRIVE), 0));
        drv->VID = vid;
        drv->iDriveType = 7;
        drv->iDriveStatus = 1;
        drv->hAttach = -1;
        drv->ucCompressionMode = 1;  // software, as a repository without hardware compression gives it
        snprintf(drv->sSerialNumber, sizeof drv->sSerialNumber, "SN%u", vid);
        ASSERT_EQ(0u, _SetupVirtualDrive(drv));
        host = kbv_host_new(transport, nullptr, nullptr);
        ASSERT_NE(host, nullptr);
        ASSERT_GT(kbv_host_attach(host, vid, kHostClient, 3, 0, 0, id, 0), 0);
    }
    // A new tape on a device of bytes (header area included) vid, loaded; the power-on and
    // medium-changed attentions taken.
    void load_new(uint32_t vid, uint64_t bytes, const char *barcode) {
        add_tape(vid, bytes);
        TAPE_PROPERTY p = property(bytes, bytes);
        ASSERT_EQ(0u, V_PrepNewTape(kClient, vid, barcode, tape.t, &p));
        ASSERT_EQ(0u, TDELoadTape_Clnt(drv, tape.t));
        EXPECT_EQ("6/29/00", kcq(run(cdb6(0x00, 0))));
        EXPECT_EQ("6/28/00", kcq(run(cdb6(0x00, 0))));
    }

    kbv_host_result run(const std::vector<uint8_t> &cdb, const uint8_t *out = nullptr, uint32_t out_len = 0,
                        uint8_t *in = nullptr, uint32_t in_len = 0, kbv_initiator *h = nullptr) {
        kbv_host_result r{};
        if (kbv_host_exec_sync(h ? h : host, cdb.data(), uint32_t(cdb.size()), out, out_len, in, in_len,
                               &r) != 0)
            r.scsi_status = 0xFF;
        return r;
    }
    static std::string kcq(const kbv_host_result &r) {
        return r.scsi_status == 2 ? bvtest_sense_kcq(r.sense) : "status " + std::to_string(r.scsi_status);
    }
};

}  // namespace tletape
