// Tape block compression in the module: LZO1X-1 with the drive's work memory (requests 16, 17, 22,
// 23) and the extra read buffers of compressed reads (47, 48). Buffers handed to the server are plain
// heap memory, released by the server with free().
#include <cerrno>
#include <cstring>
#include <lzo/lzo1x.h>
#include <memory>
#include <mutex>
#include <new>

#include "bvntrace.h"
#include "kbv_internal.h"

namespace {

constexpr uint32_t kMaxBlock = 16u << 20;   // largest tape block the module accepts
constexpr uint32_t kMaxEntries = 4096;      // largest scatter list
constexpr uint32_t kMaxOrder = 12;

bool lzo_ready() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = lzo_init() == LZO_E_OK; });
    return ok;
}

// Copies n bytes between a flat buffer or a list of entries and flat memory.
bool gather(void *buff, uint32_t entries, uint8_t *dst, uint32_t n) {
    if (!buff) return false;
    if (!entries) {
        memcpy(dst, buff, n);
        return true;
    }
    if (entries > kMaxEntries) return false;
    auto *sl = static_cast<const scatterlist *>(buff);
    for (uint32_t i = 0; i < entries && n; ++i) {
        if (!sl[i].address) return false;
        uint32_t k = std::min(sl[i].length, n);
        memcpy(dst, sl[i].address, k);
        dst += k;
        n -= k;
    }
    return n == 0;
}

uint32_t scatter(void *buff, uint32_t entries, const uint8_t *src, uint32_t n) {
    if (!entries) {
        memcpy(buff, src, n);
        return n;
    }
    auto *sl = static_cast<const scatterlist *>(buff);
    uint32_t done = 0;
    for (uint32_t i = 0; i < entries && done < n; ++i) {
        if (!sl[i].address) break;
        uint32_t k = std::min(sl[i].length, n - done);
        memcpy(sl[i].address, src + done, k);
        done += k;
    }
    return done;
}

uint32_t order_for(size_t bytes) {
    uint32_t k = 0;
    while ((size_t(4096) << k) < bytes) ++k;
    return k;
}

bool known_work_mem(kbv_mod *m, void *p) {
    std::lock_guard<std::mutex> g(m->mu);
    return m->lzo_mem.count(p) != 0;
}

}  // namespace

int kbv_lzo_alloc(kbv_mod *m, S_ALLOCATE_LZO_WORK_MEM_CMD *r) {
    void *p = calloc(1, LZO1X_1_MEM_COMPRESS);
    if (!p) return -ENOMEM;
    std::lock_guard<std::mutex> g(m->mu);
    m->lzo_mem.insert(p);
    m->handed_over++;
    r->pucLZOptr = p;
    return 0;
}

int kbv_compress(kbv_mod *m, S_COMPRESS_TAPE *c) {
    S_COMPRESS_TAPE r = *c;
    // A drive of a repository formatted in this run has compression on and mode 0, no mode chosen yet;
    // the emulation reads that mode as software compression when it reads its records back, and so
    // does the module.
    const uint8_t mode = r.ucDrvCompressionMode == 0 ? uint8_t(1) : r.ucDrvCompressionMode;
    if (!lzo_ready() || !known_work_mem(m, r.pucLZOptr) || r.uiBytesToWrite == 0 || r.uiBytesToWrite > kMaxBlock ||
        (mode != 1 && mode != 2))
        return -EINVAL;
    // A flat block is compressed where it lies; a list is gathered first (not cleared: it is filled).
    std::unique_ptr<uint8_t[]> gathered;
    const uint8_t *src = static_cast<const uint8_t *>(r.Buff);
    if (r.uiUseSG) {
        gathered.reset(new (std::nothrow) uint8_t[r.uiBytesToWrite]);
        if (!gathered) return -ENOMEM;
        if (!gather(r.Buff, r.uiUseSG, gathered.get(), r.uiBytesToWrite)) return -EINVAL;
        src = gathered.get();
    } else if (!src) {
        return -EINVAL;
    }
    bool by_upcall = r.uiBufSrc == 2;
    uint64_t need = kbv_q_size(sizeof(S_COMPRESS_TAPE), 0);
    if (by_upcall && !kbv_q_reserve(m, need)) return -EAGAIN;
    size_t worst = size_t(r.uiBytesToWrite) + r.uiBytesToWrite / 16 + 64 + 3;
    uint32_t order = order_for(worst);
    auto *dest = static_cast<uint8_t *>(malloc(size_t(4096) << order));
    if (!dest) {
        if (by_upcall) kbv_q_unreserve(m, need);
        return -ENOMEM;
    }
    lzo_uint out = 0;
    int rc = lzo1x_1_compress(src, r.uiBytesToWrite, dest, &out, r.pucLZOptr);
    if (r.ucTapeCompressionMode == 0) r.ucTapeCompressionMode = mode;   // a tape keeps its first
    r.iRet = rc;
    r.uiCompressedSize = rc == LZO_E_OK ? uint32_t(out) : 0;
    r.uiOrder = order;
    r.ucCompressDest = dest;
    r.bCompressed = rc == LZO_E_OK && out < r.uiBytesToWrite;
    m->given_away++;
    if (by_upcall) {
        kbv_q_push(m, UP_COMPRESS_DONE, &r, sizeof r, nullptr, 0, need);
    } else {
        *c = r;
    }
    return 0;
}

int kbv_decompress(kbv_mod *m, S_DECOMPRESS_TAPE *d) {
    S_DECOMPRESS_TAPE r = *d;
    if (!lzo_ready() || !known_work_mem(m, r.pucLZOptr) || !r.Buff || r.uiCompressedSizeB == 0 ||
        r.uiCompressedSizeB > kMaxBlock || r.uiCurBlockSizeB > kMaxBlock || r.uiUseSG > kMaxEntries)
        return -EINVAL;
    // The block is expanded in place: its compressed bytes are taken out first (into memory that is
    // filled, not cleared). A flat buffer that holds the whole block takes the output directly.
    std::unique_ptr<uint8_t[]> in(new (std::nothrow) uint8_t[r.uiCompressedSizeB]);
    if (!in) return -ENOMEM;
    if (!gather(r.Buff, r.uiUseSG, in.get(), r.uiCompressedSizeB)) return -EINVAL;
    uint64_t need = kbv_q_size(sizeof(S_DECOMPRESS_TAPE), 0);
    if (!kbv_q_reserve(m, need)) return -EAGAIN;
    const bool direct = r.uiUseSG == 0 && r.uiCurBlockSizeB <= r.uiBytesToRead;
    std::unique_ptr<uint8_t[]> out;
    if (!direct) out.reset(new (std::nothrow) uint8_t[std::max<uint32_t>(r.uiCurBlockSizeB, 1)]);
    if (!direct && !out) {
        kbv_q_unreserve(m, need);
        return -ENOMEM;
    }
    lzo_uint n = r.uiCurBlockSizeB;
    int rc = lzo1x_decompress_safe(in.get(), r.uiCompressedSizeB, direct ? static_cast<uint8_t *>(r.Buff) : out.get(),
                                   &n, nullptr);
    r.iRet = rc;
    r.uiUnCompSizeB = uint32_t(n);
    if (!direct && (rc == LZO_E_OK || rc == LZO_E_INPUT_NOT_CONSUMED))   // not consumed: the block's padding
        scatter(r.Buff, r.uiUseSG, out.get(), std::min<uint32_t>(uint32_t(n), r.uiBytesToRead));
    else
        tlog_msg(1, "kbv: decompression failed %d (compressed %u, block %u)", rc, r.uiCompressedSizeB,
                 r.uiCurBlockSizeB);
    kbv_q_push(m, UP_DECOMPRESS_DONE, &r, sizeof r, nullptr, 0, need);
    return 0;
}

int kbv_extra_buf_create(kbv_mod *m, S_CREATE_EXTRA_COMPR_READ_BUFFER *r) {
    uint32_t base = r->ReqUseSG ? r->ReqUseSG : 1;
    if (r->uiOrder > kMaxOrder || r->ReqUseSG > kMaxEntries || r->uiUseSG != base + 1 || !r->ReqDataPtr ||
        r->uiRoundUpLen > (4096u << r->uiOrder))
        return -EINVAL;
    void *buf = calloc(1, size_t(4096) << r->uiOrder);
    auto *list = static_cast<scatterlist *>(calloc(r->uiUseSG, sizeof(scatterlist)));
    if (!buf || !list) {
        free(buf);
        free(list);
        return -ENOMEM;
    }
    if (r->ReqUseSG) {
        memcpy(list, r->ReqDataPtr, sizeof(scatterlist) * r->ReqUseSG);
    } else {
        list[0].address = r->ReqDataPtr;
        list[0].length = r->uiBytesToRead;
    }
    list[base].address = buf;
    list[base].length = r->uiRoundUpLen;
    std::lock_guard<std::mutex> g(m->mu);
    m->extra_bufs[list] = buf;
    m->handed_over++;
    r->slTmpList = list;
    r->ucTempBuff = buf;
    return 0;
}

int kbv_extra_buf_delete(kbv_mod *m, S_DELETE_EXTRA_COMPR_READ_BUFFER *r) {
    std::lock_guard<std::mutex> g(m->mu);
    auto it = m->extra_bufs.find(r->slTmpList);
    if (it == m->extra_bufs.end() || it->second != r->address) return -EINVAL;
    free(it->first);
    free(it->second);
    m->extra_bufs.erase(it);
    m->handed_over--;
    return 0;
}
