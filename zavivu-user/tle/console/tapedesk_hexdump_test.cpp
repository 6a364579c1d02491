// The console's hex dump against tests/checkers/tapedesk_hexdump.py, a formatter written from the
// dump's description: sizes around one line and around the 1024-byte limit, with and without a label.
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "tapedesk_io.h"
#include "tapedesk_test_console.h"

namespace {

// Fillers for the transport's function pointers: the dump only writes to the console's output, so
// neither this one nor the next is called by it.
int unused(void *, const char *) {
    return 0;
}

int unused_exec(void *, int, void *, int) {
    return -1;
}

// Collects a command's standard output. If popen fails the result is empty, which the comparisons
// below report as a mismatch.
std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

TEST(tapedesk_hexdump, matches_the_independent_formatter) {
    char path[] = "/tmp/tapedesk_hexdump.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::vector<uint8_t> bytes(1100);
    // 37 is odd, so 256 consecutive indexes give 256 different bytes; the cast wraps, as at i = 7,
    // where 264 becomes 8.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 37 + 5);  // every kind of byte
    // The edges of the dump's text column: 127 and 32 print as characters, 31 as a dot.
    bytes[3] = 127;
    bytes[4] = 32;
    bytes[5] = 31;
    for (int len : {0, 15, 16, 17, 1024, 1100}) {
        for (const char *label : {static_cast<const char *>(nullptr), "SENSE DATA"}) {
            SCOPED_TRACE(std::to_string(len) + (label ? " labelled" : ""));
            // The temporary stream closes at the end of this statement, so the file is complete
            // before python3 opens it.
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), len);
            TAPEDESK_TRANSPORT io{unused_exec, unused, unused, nullptr};
            TestConsole c(io, "");
            TLEHexDump(&c.td, label, bytes.data(), len);
            fflush(c.out);
            std::string mine;
            rewind(c.out);
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, c.out)) > 0) mine.append(buf, n);
            char addr[32];
            // The dump's first line carries the buffer's address, so the formatter needs the same
            // %p text.
            snprintf(addr, sizeof addr, "%p", static_cast<void *>(bytes.data()));
            std::string cmd = std::string("python3 ") + TAPEDESK_HEXDUMP_PY + " format " +
                              (label ? std::string("--label '") + label + "' " : "") + addr + " " + path;
            EXPECT_EQ(mine, run(cmd));
            std::string dumped = std::string(path) + ".txt";
            std::ofstream(dumped, std::ios::binary) << mine;
            std::string parsed = run(std::string("python3 ") + TAPEDESK_HEXDUMP_PY + " parse < " + dumped);
            unlink(dumped.c_str());
            std::string hex;
            // 1100 bytes dump as 1024, so the expected hex stops there too.
            for (int i = 0; i < std::min(len, TD_HEXDUMP_MAX); ++i) {
                char h[3];
                snprintf(h, sizeof h, "%02x", bytes[size_t(i)]);
                hex += h;
            }
            EXPECT_EQ(parsed, hex + "\n") << "the parser reads the dump back";
        }
    }
    unlink(path);
}

}  // namespace
