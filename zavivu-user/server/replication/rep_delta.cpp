// Delta compression on liblzo2 with the I/O core's MD5, on work buffers of the calling thread.
#include "rep_delta.h"

#include <algorithm>
#include <cstring>
#include <lzo/lzo1x.h>
#include <memory>
#include <new>

#include "bvntrace.h"
#include "zv_util.h"

namespace {

// One set per thread, made on its first call: blocks of a window compress and expand side by side
// instead of queueing on one shared set, and nothing is allocated per call.
struct WorkArea {
    uint8_t inbuf[REP_DELTA_INBUF];
    uint8_t outbuf[REP_DELTA_OUTBUF];
    alignas(alignof(lzo_align_t)) uint8_t wrkmem[LZO1X_1_MEM_COMPRESS];
};

WorkArea *work_area() {
    thread_local std::unique_ptr<WorkArea> w;
    if (!w) w.reset(new (std::nothrow) WorkArea);
    return w.get();
}

// LZO1X-1's worst case for the largest input, with the digest, stays inside outbuf.
static_assert(REP_DELTA_MAX_INPUT + REP_DELTA_MAX_INPUT / 16 + 64 + 3 + REP_DELTA_DIGEST <= REP_DELTA_OUTBUF,
              "the largest compressed block fits outbuf");

// Copies n bytes out of a list of sg entries into dst; false when the list holds fewer.
bool gather(const scatterlist *sl, int sg, uint8_t *dst, uint32_t n) {
    for (int i = 0; i < sg && n; ++i) {
        if (!sl[i].address && sl[i].length) return false;
        uint32_t k = std::min(sl[i].length, n);
        memcpy(dst, sl[i].address, k);
        dst += k;
        n -= k;
    }
    return n == 0;
}

// Copies n bytes into a list of sg entries; false when the list is too short.
bool scatter(const scatterlist *sl, int sg, const uint8_t *src, uint32_t n) {
    uint32_t room = 0;
    for (int i = 0; i < sg && room < n; ++i) {
        if (!sl[i].address && sl[i].length) return false;
        room += sl[i].length;
    }
    if (room < n) return false;
    for (int i = 0; i < sg && n; ++i) {
        uint32_t k = std::min(sl[i].length, n);
        memcpy(sl[i].address, src, k);
        src += k;
        n -= k;
    }
    return true;
}

void digest(const uint8_t *data, uint32_t len, uint8_t out[REP_DELTA_DIGEST]) {
    md5_state md5;
    brevan_md5(&md5, nullptr, 0);
    if (len) brevan_md5(&md5, const_cast<uint8_t *>(data), len);
    brevan_md5(&md5, out, 0);
}

}  // namespace

int init_lzo() {
    if (lzo_init() != LZO_E_OK) {
        tlog_msg(0, "lzo_init() failed !!!");
        return 1;
    }
    return 0;
}

void cleanup_lzo() {}

int brevan_compress_buffer(void *in, int sg_in, uint32_t inlen, void *out, int sg_out, uint32_t *outlen) {
    if (inlen > REP_DELTA_MAX_INPUT) {
        tlog_msg(0, "brevan_compress_buffer, input of %u bytes is above %u, return -EINVAL", inlen,
                 REP_DELTA_MAX_INPUT);
        return -22;
    }
    WorkArea *w = work_area();
    if (!w) return -12;
    uint8_t *const inbuf = w->inbuf, *const outbuf = w->outbuf;
    const uint8_t *src = static_cast<const uint8_t *>(in);
    if (sg_in == 1) {
        auto *sl = static_cast<const scatterlist *>(in);
        if (sl->length < inlen) return -27;
        src = static_cast<const uint8_t *>(sl->address);
    } else if (sg_in > 1) {
        if (!gather(static_cast<const scatterlist *>(in), sg_in, inbuf, inlen)) return -27;
        src = inbuf;
    }
    lzo_uint n = 0;
    int err = lzo1x_1_compress(src, inlen, outbuf, &n, w->wrkmem);
    const uint32_t total = uint32_t(n) + REP_DELTA_DIGEST;
    if (err != LZO_E_OK || total >= inlen) {
        if (err != LZO_E_OK)
            tlog_msg(0, "brevan_compress_buffer ERR=%d, inlen=%d  compressed_len=%d", err, int(inlen),
                     int(total));
        *outlen = inlen;
        return err;
    }
    digest(src, inlen, outbuf + n);
    if (sg_out == 0)
        memcpy(out, outbuf, total);
    else if (!scatter(static_cast<const scatterlist *>(out), sg_out, outbuf, total))
        return -27;
    *outlen = total;
    tlog_msg(3, "brevan_compress_buffer NO ERR=%d, inlen=%d  compressed_len=%d", err, int(inlen), int(total));
    return 0;
}

int brevan_expand_buffer(rep_getsegment_fn, void *arg, uint32_t inlen, void *out, int sg_out,
                         uint32_t *outlen) {
    if (inlen < REP_DELTA_DIGEST) return -27;
    if (inlen > REP_DELTA_INBUF) {
        tlog_msg(0, "brevan_expand_buffer: compressed length %u is above %u, return -EINVAL", inlen,
                 REP_DELTA_INBUF);
        return -22;
    }
    WorkArea *w = work_area();
    if (!w) return -12;
    uint8_t *const inbuf = w->inbuf, *const outbuf = w->outbuf;
    memcpy(inbuf, arg, inlen);
    lzo_uint n = REP_DELTA_OUTBUF;
    int err = lzo1x_decompress_safe(inbuf, inlen - REP_DELTA_DIGEST, outbuf, &n, nullptr);
    if (err != LZO_E_OK) {
        tlog_msg(0, "brevan_expand_buffer: lzo1x_decompress_safe returns error %d", err);
        return -5;
    }
    uint8_t sum[REP_DELTA_DIGEST];
    digest(outbuf, uint32_t(n), sum);
    if (memcmp(sum, inbuf + inlen - REP_DELTA_DIGEST, REP_DELTA_DIGEST) != 0) {
        tlog_msg(0, "brevan_expand_buffer: lzo1x_decompress_safe signature invalid: -EINVAL ");
        return -22;
    }
    if (sg_out == 0) {
        if (n > *outlen) return -27;
        memcpy(out, outbuf, n);
    } else if (!scatter(static_cast<const scatterlist *>(out), sg_out, outbuf, uint32_t(n))) {
        return -27;
    }
    *outlen = uint32_t(n);
    return 0;
}
