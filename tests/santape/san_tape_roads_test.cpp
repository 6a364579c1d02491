// The simulated changer and drive reached through every road of the SCSI layer stand-ins in this
// process: the pass-through node by address and by GUID, the sg node's SG_IO, and san_exec itself.
#include <scsi/sg.h>

#include "san_nodes.h"
#include "san_tape.h"

namespace {

const char *kTapeSan = R"(<?xml version="1.0"?>
<san>
  <changer name="lib" vendor="ADIC" product="SIMLIB" revision="0100" serial="LIB0000001" first-slot="4096"
           slots="4" first-ie="16" ie="1" first-drive="256" guid="00112233445566778899aabbccdd0001">
    <path adapter="1" channel="0" id="2" lun="0"/>
    <drive unit="d0"/>
    <cartridge barcode="A00001" slot="0"/>
    <cartridge barcode="A00002" slot="2"/>
  </changer>
  <tape name="d0" vendor="TAPECO" product="LTO-4 DRIVE" revision="B63Z" serial="DRV0000001"
        guid="00112233445566778899aabbccdd0002">
    <path adapter="1" channel="0" id="3" lun="0"/>
  </tape>
</san>
)";

const uint8_t kDriveGuid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0x00, 0x02};

class san_tape_roads : public SanNodesTest {};

std::vector<uint8_t> res_cdb() {
    return {0xB8, 0x10, 0x00, 0x00, 0x00, 0x20, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00};  // all, VOLTAG, DVCID
}

std::vector<uint8_t> sg_in(const char *node, const std::vector<uint8_t> &cdb, uint32_t len, int *status) {
    std::vector<uint8_t> data(len), sense(32);
    int fd = bv_open(node, O_RDWR);
    EXPECT_GE(fd, 0) << node;
    sg_io_hdr_t h{};
    h.interface_id = 'S';
    h.cmdp = const_cast<uint8_t *>(cdb.data());
    h.cmd_len = uint8_t(cdb.size());
    h.dxfer_direction = SG_DXFER_FROM_DEV;
    h.dxferp = data.data();
    h.dxfer_len = len;
    h.sbp = sense.data();
    h.mx_sb_len = uint8_t(sense.size());
    EXPECT_EQ(0, bv_ioctl(fd, SG_IO, &h));
    bv_close(fd);
    *status = h.status;
    data.resize(len - uint32_t(h.resid));
    return data;
}

TEST_F(san_tape_roads, ElementStatusIsTheSameByEveryRoad) {
    lay_out(kTapeSan);
    int status = -1;
    std::vector<uint8_t> by_sg = sg_in("/dev/sg0", res_cdb(), 1024, &status);
    ASSERT_EQ(0, status);
    PtResult by_addr = pt_addr(1, 0, 2, 0, res_cdb(), 1024);
    ASSERT_EQ(0, by_addr.rc);
    ASSERT_EQ(0, by_addr.error);
    // The node's data-in area is zero beyond what the unit delivered.
    ASSERT_GE(by_addr.data.size(), by_sg.size());
    EXPECT_EQ(by_sg, std::vector<uint8_t>(by_addr.data.begin(), by_addr.data.begin() + long(by_sg.size())));
    EXPECT_EQ(8u + 8 + 52 + 8 + 52 + 8 + 86 + 8 + 4 * 52, by_sg.size());
    EXPECT_EQ(std::string("A00001"), std::string(by_sg.begin() + 8 + 8 + 52 + 8 + 52 + 8 + 86 + 8 + 12,
                                                 by_sg.begin() + 8 + 8 + 52 + 8 + 52 + 8 + 86 + 8 + 18));
}

TEST_F(san_tape_roads, MoveByAddressLoadsTheDriveSeenByGuid) {
    lay_out(kTapeSan);
    std::vector<uint8_t> mv = {0xA5, 0, 0, 0, 0x10, 0x00, 0x01, 0x00, 0, 0, 0, 0};  // 4096 -> 256
    PtResult m = pt_addr(1, 0, 2, 0, mv, 0);
    ASSERT_EQ(0, m.rc);
    EXPECT_EQ(0, m.error);
    // The drive by GUID: becoming ready, the medium-changed attention, then ready.
    std::vector<uint8_t> tur(6, 0);
    const char *want[] = {"2/04/01", "6/28/00", "good"};
    for (const char *w : want) {
        PtResult r = pt_guid(kDriveGuid, tur, 0);
        ASSERT_EQ(0, r.rc);
        EXPECT_EQ(w, r.error == 0 ? std::string("good") : bvtest_sense_kcq(r.sense.data()));
    }
    // The sg node of the drive sees its serial.
    int status = -1;
    std::vector<uint8_t> vpd = sg_in("/dev/sg1", {0x12, 1, 0x80, 0, 64, 0}, 64, &status);
    ASSERT_EQ(0, status);
    EXPECT_EQ("DRV0000001", std::string(vpd.begin() + 4, vpd.end()));
}

}  // namespace
