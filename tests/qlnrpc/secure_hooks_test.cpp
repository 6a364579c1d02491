// The record stream with the secure channel's own hooks (RC4 and the SSL 3.0 MD5 MAC): the capture is
// read back by our stream with a second set of states and by the Python decoder's RC4 and MAC.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bv_byteorder.h"
#include "crypto.h"
#include "qln_xdrrec.h"
#include "recstream_decoder.h"

using namespace qlnrpc;
using namespace qlnrpc_test;

namespace {

const unsigned char kWriteKey[16] = {0x3a, 0x91, 0x07, 0xc4, 0x5e, 0xf2, 0x68, 0x1d,
                                     0xb0, 0x2f, 0x84, 0xe9, 0x76, 0x0b, 0xd3, 0x55};
const unsigned char kMacKey[16] = {0xe1, 0x4c, 0x9f, 0x20, 0x7b, 0xa6, 0x03, 0xd8,
                                   0x62, 0x1e, 0xc5, 0x39, 0x8a, 0xf7, 0x54, 0xbd};

// One end's states for one direction, keyed as the secure channel keys them after its handshake: the
// Finished record used sequence 0, so the stream's first fragment is sequence 1.
struct Direction {
    CIPHERSTATE cipher;
    MD5_SIGN mac{};
    Direction() {
        permutation_cipher_init(&cipher, sizeof kWriteKey, kWriteKey);
        memcpy(mac.key, kMacKey, sizeof kMacKey);
        mac.seq[QLN_MAC_SEQ_BYTES - 1] = 1;
    }
    uint64_t seq() const { return load_be64(mac.seq); }
};

struct Input {
    const std::string *bytes;
    size_t pos = 0;
    size_t chunk = 1000;  // several refills per fragment
};

int input_read(void *h, char *buf, int len) {
    Input *in = static_cast<Input *>(h);
    size_t n = std::min({size_t(len), in->chunk, in->bytes->size() - in->pos});
    memcpy(buf, in->bytes->data() + in->pos, n);
    in->pos += n;
    return n ? int(n) : -1;
}

std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char((i * 13 + seed) & 0xFF);
    return s;
}

}  // namespace

TEST(qlnrpc_secure_hooks, Rc4AndMd5MacCaptureDecodes) {
    struct Case {
        const char *name;
        size_t len;
        bool by_units;
        std::vector<uint32_t> headers;
    } cases[] = {
        {"empty record", 0, false, {0x80000010u}},
        {"bytes fill exactly", 3980, false, {3996, 0x80000010u}},
        {"units fill exactly", 3980, true, {0x80000000u | 3996}},
        {"two fragments", 5000, false, {3996, 0x80000000u | (1020 + 16)}},
        {"three fragments by units", 9000, true, {3996, 3996, 0x80000000u | (1040 + 16)}},
        {"odd length", 13, false, {0x80000000u | (13 + 16)}},
    };

    // One stream for all records: the key stream and the sequence run on from record to record.
    Direction send;
    std::string capture;
    std::vector<std::string> records;
    std::vector<uint32_t> want_headers;
    {
        XDR x{};
        ASSERT_TRUE(qln_xdrrec_create(&x, 0, 0, &capture, nullptr, capture_write));
        x.x_op = XDR_ENCODE;
        ASSERT_TRUE(xdrrec_setcrypt(&x, permutation_cipher, &send.cipher, 1));
        ASSERT_TRUE(xdrrec_setsign(&x, md5_signature, &send.mac, QLN_MAC_BYTES));
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            std::string data = pattern(c.len, int(records.size()));
            if (c.by_units) {
                for (size_t i = 0; i + 4 <= data.size(); i += 4) {
                    int32_t v = int32_t(load_be32(data.data() + i));
                    ASSERT_TRUE(xdr_putlong(&x, &v));
                }
            } else {
                ASSERT_TRUE(xdr_putbytes(&x, data.data(), uint32_t(data.size())));
            }
            ASSERT_TRUE(qln_xdrrec_endofrecord(&x, 1));
            records.push_back(data);
            want_headers.insert(want_headers.end(), c.headers.begin(), c.headers.end());
        }
        xdr_destroy(&x);
    }

    // Framing: the headers are clear and L counts the 16-byte trailer.
    std::vector<uint32_t> got_headers;
    for (size_t p = 0; p + 4 <= capture.size(); p += 4 + rpc_recmark_len(load_be32(capture.data() + p))) {
        got_headers.push_back(load_be32(capture.data() + p));
    }
    EXPECT_EQ(got_headers, want_headers);
    EXPECT_EQ(send.seq(), 1 + want_headers.size());

    // The independent reader: RC4 and MD5 from Python, keyed with the same bytes, sequence from 1.
    std::string out;
    std::string options = "--cipher rc4 --key " + bvtest_hex(kWriteKey, 16) + " --mac-key " +
                          bvtest_hex(kMacKey, 16) + " --seq 1 --mac-size 16";
    ASSERT_EQ(run_recstream_decode(capture, options, &out), 0) << out;
    EXPECT_EQ(out, decoded_lines(records));

    // Our own receive side, with states of its own.
    Direction recv;
    Input in{&capture};
    XDR x{};
    ASSERT_TRUE(qln_xdrrec_create(&x, 0, 0, &in, input_read, nullptr));
    x.x_op = XDR_DECODE;
    ASSERT_TRUE(xdrrec_setdecrypt(&x, permutation_cipher, &recv.cipher, 1));
    ASSERT_TRUE(xdrrec_setverify(&x, md5_signature, &recv.mac, QLN_MAC_BYTES));
    for (size_t i = 0; i < records.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        std::string got(records[i].size(), '\0');
        EXPECT_TRUE(xdr_getbytes(&x, got.data(), uint32_t(got.size())));
        EXPECT_EQ(got, records[i]);
        char more;
        EXPECT_FALSE(xdr_getbytes(&x, &more, 1));  // the record ends exactly there
        EXPECT_TRUE(xdrrec_skiprecord(&x));
    }
    EXPECT_TRUE(qln_xdrrec_eof(&x));
    EXPECT_EQ(in.pos, capture.size());
    EXPECT_EQ(recv.seq(), send.seq());
    xdr_destroy(&x);
}
