// Linked against libresgate.so and libmtwrap.so: the calls the failover monitor makes, on $BVROOT's
// SAN. The libraries work on this program's platform layer: the node they open is this program's
// stand-in, and their trace lines land in this program's trace file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bvntrace.h"
#include "coreclient.h"
#include "mtwrap.h"
#include "qlnxml.h"
#include "resgate_settings.h"
#include "resgate_util.h"

int main() {
    tlog_set_program("resgate_smoke");
    char node[256] = "";
    getNodeName(node, sizeof node);
    Tessel mine{}, other{};
    mine.name = node;
    other.name = const_cast<char *>("not-this-server");
    uint8_t wwpn[8];
    memcpyHex(wwpn, "21-00-00-E0-8B-12-34-56", 8);
    char ip[HOST_DOT_LEN];
    FCTargetPortList ports{};
    int info = io_fc_get_target_info(&ports);
    int refused = ioSetParameter(nullptr, -1);  // traced at level 0
    printf(
        "local %d\nother %d\nwwpn %02x%02x%02x%02x%02x%02x%02x%02x\nhost %s\nports %d %d %02x\nrefused %d\n"
        "trace %s\n",
        isLocalTessel(&mine), isLocalTessel(&other), wwpn[0], wwpn[1], wwpn[2], wwpn[3], wwpn[4], wwpn[5],
        wwpn[6], wwpn[7], getHostDotNotation("127.0.0.1", ip), info, ports.count,
        ports.count > 0 ? ports.ports_val[0].wwpn[0] : 0, refused, tlog_path().c_str());
    free(ports.ports_val);
    return isLocalTessel(&mine) == 1 ? 0 : 1;
}
