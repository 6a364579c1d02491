// The envelope of management code 100: an emulation command and the address of its S_ record in the
// sender's memory. Shared by the emulation, its clients and the command-IPC library that carries it.
//
// 8 bytes on the 32-bit original; native here, so senders pass sizeof(TLE_IOCTL_REQ) as the length.
#pragma once

#include <cstddef>
#include <cstdint>

struct TLE_IOCTL_REQ {
    int32_t iCmd;       // emulation command code
    int32_t iReserved;  // 0
    void *pCmd;         // the command's S_ record
};
typedef TLE_IOCTL_REQ *PTLE_IOCTL_REQ;

static_assert(sizeof(TLE_IOCTL_REQ) == 16, "code 100 length checks rely on this size");
static_assert(offsetof(TLE_IOCTL_REQ, pCmd) == 8);
