// A hooked capture written by our record stream, read back by the Python decoder written from the
// wire description (tests/qlnrpc/recstream_decode.py).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bvtest_sysroot.h"
#include "qln_xdrrec.h"
#include "qlnrpc_testhooks.h"

using namespace qlnrpc;
using namespace qlnrpc_test;

namespace {

int capture_write(void *h, char *buf, int len) {
    static_cast<std::string *>(h)->append(buf, size_t(len));
    return len;
}

std::string hex(const std::string &s) {
    static const char *d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Runs the decoder; answers its exit status and standard output.
int run_decoder(const std::string &capture, const HookedDirection &keys, std::string *out) {
    std::string path = testing::TempDir() + "recstream_capture.bin";
    std::ofstream(path, std::ios::binary) << capture;
    std::string cmd =
        "python3 " + bvtest_source_dir() + "/tests/qlnrpc/recstream_decode.py --cipher counter --key " +
        std::to_string(keys.cipher.key) + " --mac-key " +
        hex(std::string(reinterpret_cast<const char *>(keys.mac_key), 16)) + " --seq 1 " + path + " 2>&1";
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) return -1;
    char buf[8192];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    int st = pclose(f);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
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

    std::string out, want;
    for (size_t i = 0; i < records.size(); i++) {
        want += "record " + std::to_string(i) + " " + std::to_string(records[i].size()) + " " +
                hex(records[i]) + "\n";
    }
    ASSERT_EQ(run_decoder(capture, keys, &out), 0) << out;
    EXPECT_EQ(out, want);

    // One flipped trailer bit is caught.
    std::string bad = capture;
    bad[bad.size() - 1] ^= 0x04;
    EXPECT_EQ(run_decoder(bad, keys, &out), 1);
    EXPECT_NE(out.find("trailer does not match"), std::string::npos) << out;
}
