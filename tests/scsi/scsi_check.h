// Helpers of the SCSI tests: the Python decoders' reading of data bytes.
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <string>

#include "bvtest_scsi.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"

// Runs the Python decoder on the bytes; its name=value lines (key "error" when it refused them).
inline std::map<std::string, std::string> scsi_decode(const std::string &kind, const uint8_t *p, size_t n,
                                                      const std::string &dir) {
    std::string f = dir + "/" + kind + ".bin";
    bvtest_write_file(f, std::string(reinterpret_cast<const char *>(p), n));
    std::string out =
        bvtest_run("python3 " + bvtest_source_dir() + "/tests/scsi/scsi_decode.py " + kind + " " + f);
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
}
