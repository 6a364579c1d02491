// Devices rebuilt at attach from the records of the device area.
#include <sstream>

#include "ipc_testkit.h"
#include "tle_attach_fixture.h"
#include "tle_init.h"
#include "tle_locate.h"
#include "tle_testkit.h"
#include "tle_vtape.h"
#include "vdev.h"
#include "zavivuipc.h"

using namespace tleattach;

namespace {

S_ADD_VIRTUAL_LIB lib_rec(uint32_t vid, int type, int slots) {
    S_ADD_VIRTUAL_LIB r{};
    r.RepID = kRepVID;
    r.VLibVID = vid;
    r.LibInfo.iLibType = type;
    strcpy(r.LibInfo.sVendorID, "ACME");
    strcpy(r.LibInfo.sProductID, "CHANGER");
    r.LibInfo.iNoSlots = slots;
    r.LibInfo.iNoIESlots = 1;
    r.LibInfo.iFirstSlotEleAddr = 1000;
    r.LibInfo.iFirstDriveEleAddr = 500;
    r.LibInfo.iFirstIEEleAddr = 10;
    return r;
}

int add_drive(uint32_t lib, uint32_t vid) {
    S_ADD_VIRTUAL_DRIVE r{};
    r.VLibVID = lib;
    r.VDriveVID = vid;
    strcpy(r.DriveInfo.sVendorID, "ACME");
    strcpy(r.DriveInfo.sProductID, "TAPE");
    r.DriveInfo.ucMediaType = 2;
    return TLEMgmtCmdSwitch(&r, 19);
}

// A tape record placed in a slot with a trusted copy in its slot record.
uint32_t put_tape(VIRTUAL_LIBRARY *l, int k, uint32_t vid) {
    VIRTUAL_TAPE *t = nullptr;
    if (AllocVirtualTapeStruct(&t)) return 100;
    memcpy(t->ucSig, kTLETapeSig, TLE_TAPE_SIG_LEN);
    t->VID = vid;
    snprintf(t->sBarCode, sizeof t->sBarCode, "BC%04u", vid);
    t->ulTapeHdrSize512B = 128;
    t->ullMaxCapacityB = 1ull << 30;
    t->ParentLibVID = l->VID;
    ListAddToTail(reinterpret_cast<LIST **>(&l->pTapes), &t->List);
    l->iNoTapes++;
    l->pSlots[k].iSlotStatus = 1;
    l->pSlots[k].pVirtualTape = t;
    return Rep_UpdateSlotInfo(l, &l->pSlots[k]);
}

// Everything a restart must bring back, in a canonical text.
std::string dump(const REP_CONTROL_BLOCK *r) {
    std::ostringstream o;
    for (uint32_t i = 0; i < r->ulTotalDevices; ++i)
        o << "loc " << r->DevLoc[i].uiDevType << " " << r->DevLoc[i].VID << " " << r->DevLoc[i].ulFirstBlock << "+"
          << r->DevLoc[i].ulNoBlocks << "\n";
    for (VIRTUAL_LIBRARY *l = r->pVLibs; l; l = reinterpret_cast<VIRTUAL_LIBRARY *>(l->List.next)) {
        char ser[13];
        TLELibSerialForClients(l, ser);
        o << "lib " << l->VID << " type " << l->iLibType << " serial " << l->sSerialNumber << " client " << ser
          << " slots " << l->iNoSlots << " media " << int(l->ucMediaType) << " cap " << l->ullMaxCapacityB
          << " tapes " << l->iNoTapes << "\n";
        for (int k = 0; k < l->iNoSlots; ++k)
            if (l->pSlots[k].iSlotStatus == 1)
                o << " slot " << k << " " << l->pSlots[k].VID << " " << l->pSlots[k].pVirtualTape->sBarCode << "\n";
        for (int j = 0; j < l->iDrivesInLib; ++j) o << " drive " << l->pDrives[j]->VID << "\n";
    }
    for (VIRTUAL_TAPE_DRIVE *d = r->pVDrives; d; d = reinterpret_cast<VIRTUAL_TAPE_DRIVE *>(d->List.next))
        o << "drive " << d->VID << " type " << d->iDriveType << " serial " << d->sSerialNumber << " lib ["
          << d->sLibrarySerialNo << "] wwnn " << std::hex << d->uiWWNN << std::dec << " status " << d->iDriveStatus
          << "\n";
    return o.str();
}

class tle_rebuild : public AttachDisk {};

TEST_F(tle_rebuild, DevicesComeBackAfterDetachAndAttach) {
    attach_fully();
    S_ADD_VIRTUAL_LIB a = lib_rec(100, 0, 20), b = lib_rec(200, 3, 6);
    ASSERT_EQ(0, cmd(17, &a));
    for (uint32_t d = 101; d <= 104; ++d) ASSERT_EQ(0, add_drive(100, d));
    ASSERT_EQ(0, cmd(17, &b));
    for (uint32_t d = 201; d <= 202; ++d) ASSERT_EQ(0, add_drive(200, d));
    S_ADD_STANDALONE_VIRTUALDRIVE sa{};
    sa.RepID = kRepVID;
    sa.VID = 300;
    strcpy(sa.DriveInfo.sVendorID, "ACME");
    ASSERT_EQ(0, cmd(23, &sa));
    VIRTUAL_LIBRARY *l = V_LocateLib(100);
    for (int k = 0; k < 10; ++k) ASSERT_EQ(0u, put_tape(l, k * 2, 1000 + uint32_t(k)));
    S_SET_VIRTUALDRIVE_WWNN w{};
    w.VID = 102;
    w.uiWWNN = 0x500a0b0c0d0e0f01ull;
    ASSERT_EQ(0, cmd(122, &w));
    std::string before = dump(LocRepositoryFromRepID(kRepVID));
    ASSERT_EQ(0, detach_cmd());
    EXPECT_EQ(0, attachments());
    EXPECT_EQ(nullptr, LocateCommandQ(101));

    attach_fully();
    REP_CONTROL_BLOCK *r = LocRepositoryFromRepID(kRepVID);
    EXPECT_EQ(before, dump(r));
    EXPECT_EQ(10, traced("retrieved from SLOT INFO block"));
    // Every device runs its thread; each drive's first command sees the power-on reset.
    for (uint32_t vid : {100u, 200u}) EXPECT_NE(nullptr, LocateCommandQ(int(vid))) << vid;
    for (uint32_t vid : {101u, 102u, 103u, 104u, 201u, 202u, 300u}) {
        TestRequest tur(vid, {0, 0, 0, 0, 0, 0});
        ASSERT_EQ(0, TLECommandDispatcher(&tur.rq)) << vid;
        ASSERT_TRUE(tur.wait()) << vid;
        EXPECT_EQ("6/29/00", tur.kcq()) << vid;
    }
    int rc = -1;
    std::string out = check(&rc);
    EXPECT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find("\"full\": 10")) << out;
}

TEST_F(tle_rebuild, ForceReadSettingReadsSlotTapesFromTheirDevices) {
    attach_fully();
    S_ADD_VIRTUAL_LIB a = lib_rec(100, 0, 4);
    ASSERT_EQ(0, cmd(17, &a));
    ASSERT_EQ(0u, put_tape(V_LocateLib(100), 1, 1001));
    ASSERT_EQ(0, detach_cmd());
    // The management side activates tapes; tape 1001 has no device to attach.
    ASSERT_EQ(0, init_zavivuipc());
    auto mgtd = std::make_unique<FakeMgtd>(root_.sub("/tmp/mgtd.log"), std::vector<std::string>{"tle_vdevop result 0"});
    ASSERT_TRUE(mgtd->started());
    S_SET_ATTACH_REP_MODE m{1};
    ASSERT_EQ(0, cmd(95, &m));
    attach_fully();
    // The tape has no device here: it is dropped from its slot, and the setting is cleared.
    EXPECT_EQ(1, traced("TLE_INFO: The tape 1001 may not exist any more"));
    EXPECT_EQ(0, V_LocateLib(100)->iNoTapes);
    EXPECT_EQ(0, gbForceReadAllTapesDuringInit.load());
    ASSERT_EQ(0, detach_cmd());
    mgtd.reset();
    deinit_zavivuipc();
}

TEST_F(tle_rebuild, DamagedDriveCountEndsTheRebuildAndDetaches) {
    attach_fully();
    S_ADD_VIRTUAL_LIB a = lib_rec(100, 0, 4);
    ASSERT_EQ(0, cmd(17, &a));
    ASSERT_EQ(0, add_drive(100, 101));
    uint32_t block = LocRepositoryFromRepID(kRepVID)->DevLoc[0].ulFirstBlock;
    ASSERT_EQ(0, detach_cmd());
    patch(uint64_t(block) * 512 + 124, std::string("\x2c\x01\x00\x00", 4));  // iDrivesInLib 300
    std::string image = file_bytes(0, 65536) + file_bytes(uint64_t(block) * 512, 1024);
    ASSERT_EQ(0, attach_cmd());
    ASSERT_TRUE(wait_status(5));
    ASSERT_EQ(0, continue_cmd());
    for (int i = 0; i < 2000 && TLEAttachInProgress(kRepVID); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(TLEAttachInProgress(kRepVID));
    EXPECT_EQ(3, status());  // the detach removed the record
    EXPECT_EQ(1, traced("TLE_ERROR: !!!! Corrupted Repository...!!!! iDrivesInLib"));
    EXPECT_EQ(nullptr, gpRepository);
    EXPECT_EQ(0, attachments());
    EXPECT_EQ(image, file_bytes(0, 65536) + file_bytes(uint64_t(block) * 512, 1024));
}

}  // namespace
