#include "zv_util.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <array>
#include <new>

#include "bv_clock.h"

void brevan_sleep(unsigned int n) {
    bv_sleep_us(uint64_t(n) * 100);
}

int get_sec_jiffy() {
    return int(bv_wall_sec());
}

namespace {

constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

static_assert(sizeof(MD5_CTX) <= sizeof(md5_state::opaque), "md5_state too small for MD5_CTX");
static_assert(alignof(MD5_CTX) <= 8, "md5_state alignment");

MD5_CTX *ctx_of(md5_state *s) {
    return std::launder(reinterpret_cast<MD5_CTX *>(s->opaque));
}

}  // namespace

uint32_t brevan_crc32(const void *buf, size_t len, uint32_t *crc) {
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    uint32_t c = *crc;
    for (size_t i = 0; i < len; ++i) c = kCrcTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    *crc = c;
    return c;
}

void brevan_md5(md5_state *state, void *buf, size_t len) {
    if (buf == nullptr) {
        MD5_Init(new (state->opaque) MD5_CTX);
    } else if (len > 0) {
        MD5_Update(ctx_of(state), buf, len);
    } else {
        MD5_Final(static_cast<unsigned char *>(buf), ctx_of(state));
    }
}
