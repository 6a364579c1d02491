/*
 * Copies the health record to and from a flat byte image, field by field at fixed offsets, so the
 * image does not depend on the compiler's struct layout. Store and load walk the same offsets and
 * the same table of status members, so a change to either serves both directions.
 */
#include "mgmtrpc_health.h"

#include <cstring>

#include "bv_byteorder.h"

namespace mgmtrpc {

namespace {

constexpr size_t k_status_at = 8, k_vip_at = 17, k_detail_at = 33, k_end = 1033;
static_assert(k_detail_at + sizeof(BREVAN_HEALTH_STATUS::detail) == k_end);

// The nine status bytes in image order.
unsigned char BREVAN_HEALTH_STATUS::*const k_status[] = {
    &BREVAN_HEALTH_STATUS::failover_status, &BREVAN_HEALTH_STATUS::transport_ok,
    &BREVAN_HEALTH_STATUS::application_ok,  &BREVAN_HEALTH_STATUS::auth_ok,
    &BREVAN_HEALTH_STATUS::logger_ok,       &BREVAN_HEALTH_STATUS::comm_ok,
    &BREVAN_HEALTH_STATUS::xml_modified,    &BREVAN_HEALTH_STATUS::dynxml_modified,
    &BREVAN_HEALTH_STATUS::secret_modified,
};
// The table's length is tied to the offsets: 8 + 9 entries = 17, where virtual_ip starts.
static_assert(k_status_at + sizeof k_status / sizeof k_status[0] == k_vip_at);

}  // namespace

void health_image_store(const BREVAN_HEALTH_STATUS &h, uint8_t out[HEALTH_IMAGE_BYTES]) {
    // Clearing first gives bytes 1033 to 1035 their zeros, as no copy below reaches them.
    memset(out, 0, HEALTH_IMAGE_BYTES);
    store_le32(out, h.hb_update_time);
    store_le32(out + 4, h.rpc_access_time);
    for (size_t i = 0; i < sizeof k_status / sizeof k_status[0]; i++) out[k_status_at + i] = h.*k_status[i];
    memcpy(out + k_vip_at, h.virtual_ip, sizeof h.virtual_ip);
    memcpy(out + k_detail_at, h.detail, sizeof h.detail);
}

void health_image_load(const uint8_t in[HEALTH_IMAGE_BYTES], BREVAN_HEALTH_STATUS *h) {
    h->hb_update_time = load_le32(in);
    h->rpc_access_time = load_le32(in + 4);
    for (size_t i = 0; i < sizeof k_status / sizeof k_status[0]; i++) h->*k_status[i] = in[k_status_at + i];
    memcpy(h->virtual_ip, in + k_vip_at, sizeof h->virtual_ip);
    memcpy(h->detail, in + k_detail_at, sizeof h->detail);
}

}  // namespace mgmtrpc
