// A host in a process of its own over the kernel stand-in's host channel (test equipment): attaches to
// a device and runs commands, printing one answer a line.
//
//   tle_host_client SOCKET VDEV CLIENT CDBHEX:INROOM...
//   prints per command: "status S sense HEX data HEX"; exit 1 when the channel fails.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kbv_hostsock.h"

namespace {

std::string hex(const std::vector<uint8_t> &b) {
    std::string s;
    char t[3];
    for (uint8_t c : b) {
        snprintf(t, sizeof t, "%02x", c);
        s += t;
    }
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: tle_host_client SOCKET VDEV CLIENT CDBHEX:INROOM...\n");
        return 2;
    }
    kbvh_conn c;
    int result = 0;
    if (kbvh_connect(&c, argv[1]) != 0) return 1;
    if (kbvh_attach(&c, uint32_t(atoi(argv[2])), atoi(argv[3]), 3, &result) != 0 || result <= 0) {
        fprintf(stderr, "attach: %d\n", result);
        return 1;
    }
    for (int i = 4; i < argc; ++i) {
        std::string arg = argv[i];
        size_t colon = arg.find(':');
        std::string cdbhex = arg.substr(0, colon);
        uint32_t room = colon == std::string::npos ? 0 : uint32_t(atoi(arg.c_str() + colon + 1));
        std::vector<uint8_t> cdb;
        for (size_t k = 0; k + 1 < cdbhex.size(); k += 2)
            cdb.push_back(uint8_t(std::stoul(cdbhex.substr(k, 2), nullptr, 16)));
        kbvh_answer a;
        if (kbvh_exec(&c, cdb.data(), uint8_t(cdb.size()), nullptr, 0, room, &a) != 0) return 1;
        printf("status %d sense %s data %s\n", a.scsi_status, hex(a.sense).c_str(), hex(a.data_in).c_str());
    }
    kbvh_detach(&c, true, &result);
    kbvh_close(&c);
    return 0;
}
