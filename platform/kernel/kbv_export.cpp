// The export job's work memory (requests 20 and 21) and the expansion of a stored compressed block on
// the job's segment reads (bufsrc 7 with a decompression record as param). The memory is heap memory
// registered as the module's own, so the server's checks see kernel addresses; module reset and
// shutdown release what a job left.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <lzo/lzo1x.h>
#include <mutex>

#include "bvntrace.h"
#include "kbv_internal.h"

namespace {

constexpr uint32_t kExportBufSrc = 7;
constexpr uint32_t kLzoInputNotConsumed = uint32_t(LZO_E_INPUT_NOT_CONSUMED);

void add_range(kbv_mod *m, void *p, uint32_t n) { m->xfer_ranges[reinterpret_cast<uintptr_t>(p)] = n; }
void drop_range(kbv_mod *m, void *p) { m->xfer_ranges.erase(reinterpret_cast<uintptr_t>(p)); }

void release(kbv_mod *m, const kbv_export_mem &e) {
    for (void *p : {e.buff, e.uncomp, e.lzo, e.params}) {
        drop_range(m, p);
        free(p);
    }
}

bool lzo_ok() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = lzo_init() == LZO_E_OK; });
    return ok;
}

bool is_export_read(const brevan_rdev_io_req &rq) {
    return rq.operation == BV_OP_READ && rq.bufdescr.bufsrc == kExportBufSrc && rq.bufdescr.param &&
           rq.bufdescr.buftype == BV_BUF_FLAT;
}

// The job memory whose expansion buffer p is; null when p is none of them. Under m->mu.
const kbv_export_mem *mem_of_uncomp(kbv_mod *m, const void *p) {
    for (auto &e : m->export_mem)
        if (e.second.uncomp == p) return &e.second;
    return nullptr;
}

}  // namespace

int kbv_export_mem_create(kbv_mod *m, S_EXPORT_JOB_MEM_CMD *r) {
    kbv_export_mem e{r->uiJobID, calloc(1, KBV_EXPORT_BUF_BYTES), calloc(1, KBV_EXPORT_BUF_BYTES),
                     calloc(1, LZO1X_1_MEM_COMPRESS), calloc(1, sizeof(S_EXP_JOB_DECOMPRESS_VTAPE))};
    std::lock_guard<std::mutex> g(m->mu);
    if (!e.buff || !e.uncomp || !e.lzo || !e.params) {
        for (void *p : {e.buff, e.uncomp, e.lzo, e.params}) free(p);
        return -ENOMEM;
    }
    add_range(m, e.buff, KBV_EXPORT_BUF_BYTES);
    add_range(m, e.uncomp, KBV_EXPORT_BUF_BYTES);
    add_range(m, e.lzo, LZO1X_1_MEM_COMPRESS);
    add_range(m, e.params, sizeof(S_EXP_JOB_DECOMPRESS_VTAPE));
    m->export_mem[e.buff] = e;
    m->handed_over++;
    r->Buff = e.buff;
    r->ucUnCompBuff = e.uncomp;
    r->pucLZOptr = e.lzo;
    r->psKernDecompressParams = e.params;
    return 0;
}

int kbv_export_mem_free(kbv_mod *m, S_EXPORT_JOB_MEM_CMD *r) {
    std::lock_guard<std::mutex> g(m->mu);
    auto it = m->export_mem.find(r->Buff);
    if (it == m->export_mem.end()) return -EINVAL;
    const kbv_export_mem &e = it->second;
    if (e.job != r->uiJobID || e.uncomp != r->ucUnCompBuff || e.lzo != r->pucLZOptr ||
        e.params != r->psKernDecompressParams)
        return -EINVAL;
    release(m, e);
    m->export_mem.erase(it);
    m->handed_over--;
    return 0;
}

void kbv_export_mem_release_all(kbv_mod *m) {
    for (auto &e : m->export_mem) release(m, e.second);
    m->export_mem.clear();
}

uint32_t kbv_export_room(const brevan_rdev_io_req &rq) {
    return is_export_read(rq) ? uint32_t(sizeof(S_EXP_JOB_DECOMPRESS_VTAPE)) : 0;
}

uint32_t kbv_export_expand(kbv_mod *m, const brevan_rdev_io_req &rq, uint64_t read_bytes, uint8_t *out,
                           S_RDEV_IO_CB_DATAHDR *dh, uint32_t off) {
    if (!is_export_read(rq)) return 0;
    S_EXP_JOB_DECOMPRESS_VTAPE d;
    memcpy(&d, rq.bufdescr.param, sizeof d);
    const uint64_t need = (uint64_t(d.uiBytesToRead) + 511) / 512 * 512;
    const uint8_t *src = nullptr;
    bool known_out = false;
    {
        // The server splits one read into pieces (segment ends, its largest command), which complete
        // in any order; the block is whole once the pieces' bytes add up to its stored size. The job
        // reads every block into the start of its Buff.
        std::lock_guard<std::mutex> g(m->mu);
        const uintptr_t at = reinterpret_cast<uintptr_t>(rq.bufdescr.bufptr);
        for (auto &e : m->export_mem) {
            const uintptr_t b = reinterpret_cast<uintptr_t>(e.second.buff);
            if (at < b || at >= b + KBV_EXPORT_BUF_BYTES) continue;
            e.second.got += read_bytes;
            if (e.second.got < need) return 0;
            e.second.got = 0;
            src = static_cast<const uint8_t *>(e.second.buff);
            break;
        }
        known_out = mem_of_uncomp(m, d.ucUnCompBuff) != nullptr;
    }
    int rc = LZO_E_ERROR;
    lzo_uint n = 0;
    // The tape's stored blocks come from the module's own LZO1X-1 compressor (modes 1 and 2; a
    // repository formatted in this run records 0, which the compressor reads as 1). The job frees its
    // memory only after its reads have completed, so the buffers outlive the expansion. The padding up
    // to 512 is input too: "input not consumed".
    if (src && known_out && d.ucTapeCompressionMode <= 2 && d.uiUnCompSizeB <= KBV_EXPORT_BUF_BYTES &&
        d.uiBytesToRead && need <= KBV_EXPORT_BUF_BYTES && lzo_ok()) {
        n = d.uiUnCompSizeB;
        rc = lzo1x_decompress_safe(src, need, static_cast<uint8_t *>(d.ucUnCompBuff), &n, nullptr);
    }
    if (rc != LZO_E_OK && rc != LZO_E_INPUT_NOT_CONSUMED) {
        tlog_msg(1, "kbv: export expansion failed %d (stored %u, logical %u, mode %u)", rc, d.uiBytesToRead,
                 d.uiUnCompSizeB, unsigned(d.ucTapeCompressionMode));
        n = 0;
    }
    d.uiRet = rc == LZO_E_INPUT_NOT_CONSUMED ? kLzoInputNotConsumed : uint32_t(rc);
    d.uiUnCompSizeB = uint32_t(n);
    memcpy(out, &d, sizeof d);
    dh->bDecompRes = 1;
    dh->uiDecompResOff = off;
    dh->uiDecompResLen = uint32_t(sizeof d);
    return uint32_t(sizeof d);
}
