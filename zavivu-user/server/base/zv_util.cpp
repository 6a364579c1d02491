/*
 * Provides the sleep and seconds clock on top of the replaceable clock, a running CRC-32, and MD5
 * kept in an opaque buffer of the caller.
 */
#include "zv_util.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <new>

#include "bv_clock.h"
#include "bv_crc32.h"

void brevan_sleep(unsigned int n) {
    bv_sleep_us(uint64_t(n) * 100);
}

int get_sec_jiffy() {
    return int(bv_wall_sec());
}

namespace {

static_assert(sizeof(MD5_CTX) <= sizeof(md5_state::opaque), "md5_state too small for MD5_CTX");
static_assert(alignof(MD5_CTX) <= 8, "md5_state alignment");

MD5_CTX *ctx_of(md5_state *s) {
    return std::launder(reinterpret_cast<MD5_CTX *>(s->opaque));
}

}  // namespace

uint32_t brevan_crc32(const void *buf, size_t len, uint32_t *crc) {
    *crc = bv_crc32_update(*crc, buf, len);
    return *crc;
}

void brevan_md5(md5_state *state, void *buf, size_t len) {
    if (buf == nullptr) {
        MD5_Init(new (state->opaque) MD5_CTX);
    } else if (len > 0) {
        MD5_Update(ctx_of(state), buf, len);
    } else {
        // A zero length with a buffer ends the digest, so a caller must skip empty pieces while
        // absorbing.
        MD5_Final(static_cast<unsigned char *>(buf), ctx_of(state));
    }
}
