// A hooked capture written by our record stream, read back by the Python decoder written from the
// wire description (tests/qlnrpc/recstream_decode.py).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qln_xdrrec.h"
#include "qlnrpc_testhooks.h"
#include "recstream_decoder.h"

using namespace qlnrpc;
using namespace qlnrpc_test;

namespace {

// Runs the decoder; answers its exit status and standard output.
int run_decoder(const std::string &capture, const HookedDirection &keys, std::string *out) {
    std::string mac_key(reinterpret_cast<const char *>(keys.mac_key), 16);
    return run_recstream_decode(capture,
                                "--cipher counter --key " + std::to_string(keys.cipher.key) + " --mac-key " +
                                    bvtest_hex(mac_key) + " --seq 1",
                                out);
}

}  // namespace

TEST(qlnrpc_recdecode_py, DecoderReadsHookedCapture) {
    HookedDirection send(9);
    const HookedDirection keys(9);  // the same seeds, untouched: what the decoder is given
    std::string capture;
    XDR x;
    ASSERT_TRUE(qln_xdrrec_create(&x, 0, 0, &capture, nullptr, capture_write));
    x.x_op = XDR_ENCODE;
    ASSERT_TRUE(install_hooks(&x, send.hooks(), {}));

    std::vector<std::string> records = {"", std::string(5000, 'A'), std::string(3980, 'B'), "tail"};
    for (size_t i = 0; i < records.size(); i++) records[i] += char('0' + i);
    for (const std::string &r : records) {
        ASSERT_TRUE(xdr_putbytes(&x, r.data(), uint32_t(r.size())));
        ASSERT_TRUE(qln_xdrrec_endofrecord(&x, 1));
    }
    xdr_destroy(&x);

    std::string out;
    ASSERT_EQ(run_decoder(capture, keys, &out), 0) << out;
    EXPECT_EQ(out, decoded_lines(records));

    // One flipped trailer bit is caught.
    std::string bad = capture;
    bad[bad.size() - 1] ^= 0x04;
    EXPECT_EQ(run_decoder(bad, keys, &out), 1);
    EXPECT_NE(out.find("trailer does not match"), std::string::npos) << out;
}
