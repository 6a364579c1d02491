// The kernel stand-in laid out on a test's private system root: the SAN description with its backing
// files, and the two device nodes whose presence is the stand-in's "module is loaded".
#pragma once

#include <gtest/gtest.h>
#include <string>

#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "san.h"

// Writes san_xml as the root's SAN description, loads it (making the backing files) and makes the nodes.
inline ::testing::AssertionResult kbv_test_lay_out(const BvTestSysroot &root, const std::string &san_xml) {
    bvtest_write_file(root.sub("/etc/san.xml"), san_xml);
    san_desc d;
    std::string err;
    if (san_desc_load(san_desc_path(), &d, &err, true) != 0)
        return ::testing::AssertionFailure() << "SAN description refused: " << err;
    bvtest_write_file(root.sub("/dev/kbvioctl"), "");
    bvtest_write_file(root.sub("/dev/kbvupcall"), "");
    return ::testing::AssertionSuccess();
}
