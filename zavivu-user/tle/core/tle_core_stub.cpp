// Placeholder of the emulation core's management channel handler until its module lands.
#include "tle_channel.h"

int MgmtIOCTLCallBack(int, void *, int) {
    return -25;
}
