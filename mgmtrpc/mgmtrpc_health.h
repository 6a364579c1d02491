// The health record's byte image: the 1036 bytes in which a server keeps BREVAN_HEALTH_STATUS (its
// shared-memory record, and the files that stand for it), field by field at the documented offsets:
// hb_update_time 0 and rpc_access_time 4 (32-bit, little-endian as the record's host order), the nine
// status bytes 8 to 16, virtual_ip 17 (16 bytes), the detail area 33 to 1032, and 1033 to 1035 unused
// (written 0, not read).
#pragma once

#include <cstddef>
#include <cstdint>

#include "TesselRPC.h"

namespace mgmtrpc {

inline constexpr size_t HEALTH_IMAGE_BYTES = 1036;

void health_image_store(const BREVAN_HEALTH_STATUS &h, uint8_t out[HEALTH_IMAGE_BYTES]);
void health_image_load(const uint8_t in[HEALTH_IMAGE_BYTES], BREVAN_HEALTH_STATUS *h);

}  // namespace mgmtrpc
