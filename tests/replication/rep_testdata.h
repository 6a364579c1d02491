// The one-disk SAN and the virtual device the replication tests share.
#pragma once

#include <cstdint>
#include <string>

namespace {

const uint8_t kDisk[16] = {0x6a, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x50, 0x61,
                           0x72, 0x83, 0x94, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e};
const uint8_t kGuid1[16] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18,
                            0x29, 0x3a, 0x4b, 0x5c, 0x6d, 0x7e, 0x8f, 0x90};
const char kInq[] = "000005021F000000ACMEVTL VDISK           0100";

const char *kSanTemplate = R"(<?xml version="1.0"?>
<san>
  <kernel fetch_wake_ms="50" timer_tick_ms="TICK"/>
  <disk name="d0" backing="/var/san/d0.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="S0"
        capacity="1G" guid="6a0b1c2d3e4f50617283940a1b2c3d4e">
    <path adapter="1" channel="0" id="0" lun="0"/>
  </disk>
</san>
)";

// The kernel's tick: the connection's 120-tick timer must outlast every pause of a test but the idle one.
std::string san_of(const char *tick_ms) {
    std::string s = kSanTemplate;
    s.replace(s.find("TICK"), 4, tick_ms);
    return s;
}

}  // namespace
