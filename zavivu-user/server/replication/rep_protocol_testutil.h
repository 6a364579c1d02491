// Test helpers for the SANREP codecs: arguments with a distinct value in every item of a procedure,
// and records (mark, then the body) as the SAN RPC layer would carry them.
#pragma once

#include <cstdlib>
#include <vector>

#include "bv_byteorder.h"
#include "rep_protocol.h"

// Every word of the procedure set to a value of its own within its range, the opaque to a pattern.
inline rep_args rep_test_args(uint32_t proc) {
    rep_args a{};
    const rep_proc_desc *d = rep_proc(proc);
    for (int i = 0; d && i < d->nargs; ++i) {
        const rep_item &it = d->args[i];
        uint8_t *at = reinterpret_cast<uint8_t *>(&a) + it.offset;
        if (it.kind == REP_ITEM_WORD) {
            uint32_t v = it.max == 0xFFFFFFFFu ? 0xA0000000u + proc * 256 + uint32_t(i) * 17 : it.max - 1;
            memcpy(at, &v, 4);
        } else if (it.kind == REP_ITEM_OPAQUE16) {
            for (int j = 0; j < 16; ++j) at[j] = uint8_t(proc * 16 + j);
        }
    }
    return a;
}

// What a stream holds, as flat bytes (the stream is sealed).
inline std::vector<uint8_t> rep_test_stream_bytes(XDRPUT *x) {
    XDRPUT_SealBuffer(x);
    std::vector<uint8_t> b;
    if (x->List.nTotSize == 0) return b;
    auto *g = static_cast<uint8_t *>(SIODATALIST_Gather(&x->List));
    if (g) b.assign(g, g + x->List.nTotSize);
    free(g);
    return b;
}

inline std::vector<uint8_t> rep_test_record(const std::vector<uint8_t> &body) {
    std::vector<uint8_t> rec(4);
    store_be32(rec.data(), rpc_recmark(uint32_t(body.size()), true));
    rec.insert(rec.end(), body.begin(), body.end());
    return rec;
}

// The arguments of proc as one record; empty when the writer refused them.
inline std::vector<uint8_t> rep_test_args_record(uint32_t proc, const rep_args &a,
                                                 const std::vector<uint8_t> &data) {
    XDRPUT x;
    XDRPUT_Initialize(&x);
    std::vector<uint8_t> rec;
    if (rep_put_args(&x, proc, &a, data.data(), uint32_t(data.size())) == 0)
        rec = rep_test_record(rep_test_stream_bytes(&x));
    XDRPUT_Destroy(&x);
    return rec;
}

inline std::vector<uint8_t> rep_test_reply_record(uint32_t proc, const rep_reply &r, const void *digests,
                                                  uint32_t len) {
    XDRPUT x;
    XDRPUT_Initialize(&x);
    std::vector<uint8_t> rec;
    if (rep_put_reply(&x, proc, &r, digests, len) == 0) rec = rep_test_record(rep_test_stream_bytes(&x));
    XDRPUT_Destroy(&x);
    return rec;
}
