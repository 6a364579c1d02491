// The I/O-core management client's node calls that the storage discovery and the failover monitor
// rely on: opening the core's device nodes while they are busy, the physical-device statistics and
// the Fibre Channel target-port queries of the configuration node /dev/bvdev/kbvconf.
//
// Descriptor convention: an operation that takes a descriptor opens /dev/bvdev/kbvconf itself for the
// call when given -1 and closes it again; any other descriptor is used as it is and left open.
//
// Thread safety: every call may run on any thread. openRetry's count of failed opens in a row is the
// only state shared between calls (atomic); strerror_mt serialises on a mutex of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mtwrap.h"

// Result codes of the target-port list (top bit set: passed on to the management daemon's clients).
inline constexpr int RESGATE_NO_MEMORY = int(0x80310201u);
inline constexpr int RESGATE_NODE_NOT_OPENED = int(0x80310202u);
inline constexpr int RESGATE_LIST_FAILED = int(0x80310203u);

// Opens a device node (path as documented, e.g. "/dev/bvdev/kbvconf") with flags, retrying every
// 10 ms for at most 30 s while the open answers EBUSY. The descriptor is close-on-exec. Answers the
// descriptor, or -1 (a null path, another error, or still busy). Failures are traced; after 1000 in a
// row the trace says so once and stays silent until an open succeeds.
int openRetry(const char *path, int flags);
// The monitors' short wait: every 50 ms for at most 15 s while busy, silent, no failure count. errno is
// that of the last open.
int sm_openRetry(const char *path, int flags);

// strerror_mt, the thread-safe error text, is one of the wrappers of mtwrap.h.

// Physical-device statistics (command 70). The caller stores in the first word of record the number
// of entries it has room for and passes size = 8 + 8 x room; the reply holds the entries filled in the
// first word and from byte 8 one entry per path {adapter, channel, id, lun: a byte each; queue depth:
// 32 bits, little-endian}. Answers 0; -1 for a null record or when the node cannot be opened; -70 when
// the request fails.
int get_physdev_stats(void *record, uint32_t size, int fd);

// One Fibre Channel target port as the core reports it: 84 bytes, little-endian. Only the WWPN, the
// host number and the port state are read here; the other bytes belong to the core.
#pragma pack(push, 1)
struct FCTargetPortInfo {
    uint8_t wwpn[8];  // wire order
    uint8_t core0[8];
    int32_t host;   // byte 16
    int32_t state;  // byte 20; 3 = link down
    uint8_t core1[60];
};
#pragma pack(pop)
static_assert(sizeof(FCTargetPortInfo) == 84);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the port entries are read in place");

// A list handed to a caller: count entries in ports_val, allocated with malloc; the caller frees it.
struct FCTargetPortList {
    int count;
    FCTargetPortInfo *ports_val;
};

// The monitors' target-port queries (commands 104 and 105 on one descriptor, opened with sm_openRetry).
// sm_io_fc_get_target_num answers the number of ports, -16 when the node is busy, else -1.
int sm_io_fc_get_target_num();
// Fills list and answers 2; 0 when the core has no target port (list untouched); 1 when the node or a
// request is busy; RESGATE_NODE_NOT_OPENED when the node cannot be opened otherwise; -1 when the count
// request fails; RESGATE_LIST_FAILED when the list request fails; RESGATE_NO_MEMORY. A null list
// answers -1.
int _sm_io_fc_get_target_info(FCTargetPortList *list, int fd);
// The same as _sm_io_fc_get_target_info(list, -1).
int sm_io_fc_get_target_info(FCTargetPortList *list);

// The ordinary target-port queries: command 104 and then command 105, each on a descriptor of its own
// opened with openRetry. io_fc_get_target_num answers the number of ports, or -1 when the node cannot
// be opened or the request fails.
int io_fc_get_target_num();
// Fills list with the ports the core reports and answers 0; 0 with the list untouched when there is
// none; -1 when the count query fails (also for a null list, nothing sent); RESGATE_NO_MEMORY;
// RESGATE_NODE_NOT_OPENED when the node cannot be opened for the list; RESGATE_LIST_FAILED when the
// list request fails. Only the entries the core filled count: ports gone between the two requests are
// not handed on.
int io_fc_get_target_info(FCTargetPortList *list);
