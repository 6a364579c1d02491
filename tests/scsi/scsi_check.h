// Helpers of the SCSI tests: hex dumps for sg3-utils' --inhex readers and the Python decoders.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bvtest_sysroot.h"

inline std::string scsi_run(const std::string &cmd) {
    std::string out;
    FILE *f = popen((cmd + " 2>&1").c_str(), "r");
    if (!f) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
    return out;
}

inline std::string scsi_hexfile(const std::string &path, const uint8_t *p, size_t n) {
    std::ofstream f(path);
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        f << b << ((i % 16 == 15) ? "\n" : " ");
    }
    f << "\n";
    return path;
}

inline std::string scsi_binfile(const std::string &path, const uint8_t *p, size_t n) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(p), std::streamsize(n));
    return path;
}

// Runs the Python decoder on the bytes; its name=value lines (key "error" when it refused them).
inline std::map<std::string, std::string> scsi_decode(const std::string &kind, const uint8_t *p, size_t n,
                                                      const std::string &dir) {
    std::string f = scsi_binfile(dir + "/" + kind + ".bin", p, n);
    std::string out = scsi_run("python3 " + bvtest_source_dir() + "/tests/scsi/scsi_decode.py " + kind + " " + f);
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
}

// sg_decode_sense's reading of the sense bytes.
inline std::string scsi_sense_text(const uint8_t *sense, size_t n) {
    std::ostringstream cmd;
    cmd << "sg_decode_sense";
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", sense[i]);
        cmd << " " << b;
    }
    return scsi_run(cmd.str());
}
