// The argument words against an independent XDR: libtirpc decodes every procedure's arguments in the
// order of the description table (xdr_u_int for words, xdr_opaque for the 16-byte opaques and the
// data).
#include <rpc/rpc.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "memmgr.h"
#include "rep_protocol_testutil.h"

TEST(rep_protocol_tirpc, ArgumentsDecodeWithLibtirpcInTableOrder) {
    ASSERT_EQ(qln_memmgr_init(), 0);
    SIODATALIST_startup();
    for (uint32_t proc = SANREP_FIRST_PROC; proc <= SANREP_LAST_PROC; ++proc) {
        SCOPED_TRACE(proc);
        const rep_proc_desc *d = rep_proc(proc);
        rep_args a = rep_test_args(proc);
        // The length words are set to the byte counts of the data built just below: 12 for the
        // role reversal, 7 for the replica write.
        a.map_size = proc == SANREP_ROLE_REVERSAL ? 12 : a.map_size;
        a.compressed_len = proc == SANREP_WRITE_REPLICA ? 7 : a.compressed_len;
        std::vector<uint8_t> data;
        if (proc == SANREP_ROLE_REVERSAL) data.assign(12, 0x10);
        if (proc == SANREP_WRITE_REPLICA) data.assign(7, 0x13);
        if (proc == SANREP_WRITE_MICROSCAN) data.assign(8, 0x17);
        XDRPUT x;
        XDRPUT_Initialize(&x);
        ASSERT_EQ(0, rep_put_args(&x, proc, &a, data.data(), uint32_t(data.size())));
        // The bytes are copied into a vector of their own, so the stream can be destroyed before
        // the decoding starts.
        std::vector<uint8_t> body = rep_test_stream_bytes(&x);
        XDRPUT_Destroy(&x);

        XDR xdrs;
        xdrmem_create(&xdrs, reinterpret_cast<char *>(body.data()), u_int(body.size()), XDR_DECODE);
        for (int i = 0; i < d->nargs; ++i) {
            const rep_item &it = d->args[i];
            const uint8_t *field = reinterpret_cast<const uint8_t *>(&a) + it.offset;
            if (it.kind == REP_ITEM_WORD) {
                u_int v = 0;
                ASSERT_TRUE(xdr_u_int(&xdrs, &v)) << it.name;
                uint32_t want;
                memcpy(&want, field, 4);
                EXPECT_EQ(want, v) << it.name;
            } else {
                const u_int n = it.kind == REP_ITEM_OPAQUE16 ? 16 : u_int(data.size());
                // One spare byte keeps the vector non-empty when n is 0.
                std::vector<char> got(n + 1);
                // xdr_opaque also consumes the padding up to a multiple of four: the 7 data bytes
                // move the position by 8.
                ASSERT_TRUE(xdr_opaque(&xdrs, got.data(), n)) << it.name;
                const void *want =
                    it.kind == REP_ITEM_OPAQUE16 ? static_cast<const void *>(field) : data.data();
                EXPECT_EQ(0, memcmp(want, got.data(), n)) << it.name;
            }
        }
        // Padding counts on both sides, so equality means that no byte is left after the last
        // item.
        EXPECT_EQ(body.size(), xdr_getpos(&xdrs)) << "the table covers every byte";
        xdr_destroy(&xdrs);
    }
    SIODATALIST_shutdown();
    qln_memmgr_deinit();
}
