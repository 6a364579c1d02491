// The maker's signature that marks the system's own virtual disks: mode page 20h carries it, and path
// identification compares the same bytes to recognise such a disk on the back end. One value for both.
#pragma once

#include <cstdint>

inline constexpr int BREVAN_DISK_SIGNATURE_LEN = 26;
// The 8-byte vendor field followed by an 18-character token (no terminating zero is part of it).
inline constexpr char brevan_disk_signature[BREVAN_DISK_SIGNATURE_LEN + 1] = "QUELAN  ZVDISK-OWN-SIG-001";
static_assert(sizeof(brevan_disk_signature) == BREVAN_DISK_SIGNATURE_LEN + 1);
