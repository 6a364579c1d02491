// The checks the configuration's addresses and names pass before they become arguments and folders.
#include <gtest/gtest.h>
#include <string>

#include "fm_config.h"

namespace {

// Runs each text through CheckIPAddr and looks at the bytes only for accepted ones, so what a
// rejected text leaves in the buffer is not pinned down here.
TEST(Config, DottedAddresses) {
    struct Case {
        const char *text;
        int ok;
        unsigned char bytes[4];
    };
    const Case cases[] = {
        {"10.0.0.1", 1, {10, 0, 0, 1}},
        {"010.000.000.001", 1, {10, 0, 0, 1}},
        {"255.255.255.255", 1, {255, 255, 255, 255}},
        {"10.0.0.5x", 0, {}},
        {"10.0.0", 0, {}},
        {"10.0.0.1.", 0, {}},
        {"256.1.1.1", 0, {}},
        {"1.2.3.4;id", 0, {}},
        {"-1.2.3.4", 0, {}},
        {"1..2.3", 0, {}},
        {" 1.2.3.4", 0, {}},
        {"primary.example", 0, {}},
        {"", 0, {}},
        {"99999999999999999999.1.1.1", 0, {}},
    };
    for (const Case &c : cases) {
        // Starting from 7, a value no accepted case expects, shows up a byte that was not written.
        unsigned char got[4] = {7, 7, 7, 7};
        EXPECT_EQ(CheckIPAddr(c.text, got), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(got), 4),
                      std::string(reinterpret_cast<const char *>(c.bytes), 4))
                << c.text;
        }
    }
    EXPECT_EQ(CheckIPAddr(nullptr, nullptr), 0);
}

TEST(Config, FolderNames) {
    const std::string longest(127, 'n');
    struct Case {
        std::string name;
        int ok;
    };
    // The limit is tested from both sides: 127 characters pass, and one more makes 128 and fails.
    const Case cases[] = {
        {"prim", 1}, {"Prim-2.local", 1}, {longest, 1}, {longest + "n", 0}, {"", 0},      {".", 0},
        {"..", 0},   {"../x", 0},         {"a/b", 0},   {"x\ny", 0},        {"x\x7f", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(fm_valid_folder_name(c.name.c_str()), c.ok) << c.name;
    EXPECT_EQ(fm_valid_folder_name(nullptr), 0);
}

}  // namespace
