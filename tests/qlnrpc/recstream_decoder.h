// Runs the Python decoder of hooked record-stream captures (tests/qlnrpc/recstream_decode.py) on a
// capture written by a test.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bvtest_sysroot.h"
#include "bvtest_util.h"

namespace qlnrpc_test {

// A record-stream write callback that appends to a std::string.
inline int capture_write(void *h, char *buf, int len) {
    static_cast<std::string *>(h)->append(buf, size_t(len));
    return len;
}

// The decoder's output for these records: "record <n> <length> <hex>" a line.
inline std::string decoded_lines(const std::vector<std::string> &records) {
    std::string want;
    for (size_t i = 0; i < records.size(); i++) {
        want += "record " + std::to_string(i) + " " + std::to_string(records[i].size()) + " " +
                bvtest_hex(records[i]) + "\n";
    }
    return want;
}

// Runs the decoder with the given options on the capture; answers its exit status and puts its standard
// output and error in *out.
inline int run_recstream_decode(const std::string &capture, const std::string &options, std::string *out) {
    // Test programs run in parallel: one file per process.
    std::string path = testing::TempDir() + "recstream_capture." + std::to_string(getpid()) + ".bin";
    std::ofstream(path, std::ios::binary) << capture;
    std::string cmd = "python3 " + bvtest_source_dir() + "/tests/qlnrpc/recstream_decode.py " + options +
                      " " + path + " 2>&1";
    int rc = -1;
    *out = bvtest_output(cmd, &rc);
    unlink(path.c_str());
    return rc;
}

}  // namespace qlnrpc_test
