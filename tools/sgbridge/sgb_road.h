// The roads a bridged descriptor takes: the host channel and the iSCSI target to the server, and a node
// of the simulated SAN in the tool's own process. All answer in one form (sgb_result) that the SG_IO
// carriage maps once.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "sgb_conf.h"

// Host status values of the sg interface that the bridge reports itself.
inline constexpr uint8_t SGB_DID_NO_CONNECT = 0x01;
inline constexpr uint8_t SGB_DID_TIME_OUT = 0x03;
inline constexpr uint8_t SGB_DID_ERROR = 0x07;

struct sgb_span {
    uint8_t *p;
    uint32_t len;
};

struct sgb_command {
    const uint8_t *cdb;
    uint8_t cdblen;
    const uint8_t *out;  // gathered data-out, out_len bytes
    uint32_t out_len;
    std::vector<sgb_span> in;  // where data-in lands, in order; in_len bytes in all
    uint32_t in_len;
    uint32_t timeout_ms;
};

struct sgb_result {
    uint8_t host_status = 0;  // 0, or the road's failure (the device then answered nothing)
    uint8_t status = 0;       // SCSI status byte
    uint8_t sense[252];
    uint32_t sense_len = 0;
    uint32_t in_bytes = 0;   // data-in bytes the device transferred (placed in the spans)
    uint32_t out_resid = 0;  // data-out bytes the device did not take
};

class sgb_road {
  public:
    virtual ~sgb_road() = default;
    // The descriptor handed to the program, or -errno. The program owns it and its copies; the road
    // keeps descriptors of its own, so that no close of the program's numbers reaches the road.
    virtual int open(const sgb_entry &e, bool cloexec) = 0;
    // Runs one command. A failure with host_status set leaves the road broken (broken() true).
    virtual void exec(const sgb_command &c, sgb_result *r) = 0;
    // Detach or log out (farewell), then close what the road holds.
    virtual void close(bool farewell) = 0;
    // A forked child holds a copy of this road: it keeps the descriptor, drops what cannot be shared.
    virtual void forked() {}
    virtual bool broken() const = 0;
    virtual uint32_t max_data() const = 0;
    // After a successful open: the address SCSI_IOCTL_GET_IDLUN reports, where the road knows it.
    virtual void address(sgb_entry &) const {}
};

std::unique_ptr<sgb_road> sgb_channel_road();
std::unique_ptr<sgb_road> sgb_iscsi_road();
// A node of the platform's Linux SCSI layer (node:PATH), run in this process by the simulator library
// libsgbridge_node.so, loaded at the first such entry.
std::unique_ptr<sgb_road> sgb_node_road();
