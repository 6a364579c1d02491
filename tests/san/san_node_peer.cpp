// A second process for the node tests: it reaches the stand-in nodes through the node wrappers as any
// program would.
//
//   san-node-peer remap H C T L <32 hex digits|none> [remap ...]   request 33 on /dev/kbvioctl
//   san-node-peer write H C T L LBA <byte in hex> COUNT            WRITE(10) through /dev/bvdev/kqscsi
//   san-node-peer conf WORD HEX      opens /dev/bvdev/kbvconf (up to 10 tries, each failure printed as
//                                    "open -ERRNO"), sends the request with the record and prints
//                                    "ioctl RESULT ERRNO RECORD-HEX"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "bv_byteorder.h"
#include "bv_hex.h"
#include "kbv_abi.h"
#include "kbv_node.h"

namespace {

int remap(char **a) {
    modify_pdev_guid r{};
    r.adapter = uint32_t(atoi(a[0]));
    r.channel = uint32_t(atoi(a[1]));
    r.scsi_id = uint32_t(atoi(a[2]));
    r.lun = uint32_t(atoi(a[3]));
    std::string g = a[4];
    if (g == "none") {
        memset(r.pdev_guid, 0xFF, 16);
    } else if (!bv_hex_decode(g, r.pdev_guid, 16)) {
        return 2;
    }
    int fd = bv_open(KBV_CTL_DEVICE, O_RDWR);
    if (fd < 0) return perror("open " KBV_CTL_DEVICE), 1;
    int rc = bv_ioctl(fd, KBV_ALIAS_REQ(KBV_NR_MODIFY_PDEV_GUID, sizeof r), &r);
    if (rc < 0) perror("request 33");
    bv_close(fd);
    return rc < 0 ? 1 : 0;
}

int write_blocks(char **a) {
    uint32_t lba = uint32_t(atoi(a[4])), count = uint32_t(atoi(a[6]));
    uint8_t byte = uint8_t(strtoul(a[5], nullptr, 16));
    std::vector<uint8_t> rec(sizeof(kqscsi_addr_hdr) + count * 512, byte);
    kqscsi_addr_hdr h{};
    h.signature = KQSCSI_ADDR_SIGNATURE;
    h.header_size = sizeof h;
    h.adapter = uint8_t(atoi(a[0]));
    h.channel = uint8_t(atoi(a[1]));
    h.id = uint8_t(atoi(a[2]));
    h.lun = uint8_t(atoi(a[3]));
    h.dataout_len = count * 512;
    h.cdb_len = 10;
    h.cdb[0] = 0x2A;
    store_be32(h.cdb + 2, lba);
    store_be16(h.cdb + 7, uint16_t(count));
    memcpy(rec.data(), &h, sizeof h);
    int fd = bv_open(KQSCSI_DEVICE, O_RDWR);
    if (fd < 0) return perror("open " KQSCSI_DEVICE), 1;
    int rc = bv_ioctl(fd, kqscsi_request(rec.size()), rec.data());
    bv_close(fd);
    memcpy(&h, rec.data(), sizeof h);
    if (rc < 0 || h.error != 0) {
        fprintf(stderr, "write: rc %d error word %d\n", rc, h.error);
        return 1;
    }
    return 0;
}

int conf(char **a) {
    unsigned long word = strtoul(a[0], nullptr, 0);
    std::string hex = a[1];
    std::vector<uint8_t> rec(hex.size() / 2);
    if (!bv_hex_decode(hex, rec.data(), rec.size())) return 2;
    int fd = -1;
    for (int tries = 0; tries < 10 && fd < 0; ++tries) {
        fd = bv_open("/dev/bvdev/kbvconf", O_RDWR);
        if (fd < 0) printf("open -%d\n", errno);
    }
    if (fd < 0) return 1;
    errno = 0;
    int rc = bv_ioctl(fd, word, rec.data());
    printf("ioctl %d %d %s\n", rc, rc < 0 ? errno : 0, bv_hex_encode(rec.data(), rec.size()).c_str());
    bv_close(fd);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc;) {
        std::string op = argv[i];
        int rc;
        if (op == "remap" && argc - i >= 6) {
            rc = remap(argv + i + 1);
            i += 6;
        } else if (op == "write" && argc - i >= 8) {
            rc = write_blocks(argv + i + 1);
            i += 8;
        } else if (op == "conf" && argc - i >= 3) {
            rc = conf(argv + i + 1);
            i += 3;
        } else {
            fprintf(stderr,
                    "usage: san-node-peer remap H C T L GUID|none ... | write H C T L LBA BYTE COUNT | "
                    "conf WORD HEX\n");
            return 2;
        }
        if (rc) return rc;
    }
    return 0;
}
