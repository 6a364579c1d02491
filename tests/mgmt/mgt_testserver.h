// A test server for the management codes: the kernel stand-in on a private system root with two
// back-end disks, the event thread, the upcall receiver, the device layer, the code registry and the
// command IPC, whose callback hands codes 1 to 99 to brevan_ioctl. Records are sent from the mgtcmd
// program, a separate process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bvtest_sysroot.h"

// d0: 2048 blocks on paths 1:0:0:0 and 2:0:0:0; d1: 2048 blocks on path 1:0:1:0.
extern const uint8_t kMgtDisk0[16];
extern const uint8_t kMgtDisk1[16];

struct MgtReply {
    int result = -999;
    std::vector<uint8_t> record;
};

class MgtTestServer {
  public:
    MgtTestServer();
    ~MgtTestServer();
    // Sends one record from the mgtcmd program and returns what came back.
    MgtReply send(int code, const std::vector<uint8_t> &record) const;
    std::string trace() const;
    const BvTestSysroot &root() const { return root_; }

  private:
    BvTestSysroot root_;
};
