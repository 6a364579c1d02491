// A private system root for one test: a fresh temporary folder set as BVROOT, with the usual top
// folders made, removed again at the end, and a private loopback address as BVBINDADDR (the address
// the transport binds). Tests that use one run in parallel without touching the real /tmp, /dev or
// /var names or each other's ports.
#pragma once

#include <string>

class BvTestSysroot {
public:
    BvTestSysroot();
    ~BvTestSysroot();
    BvTestSysroot(const BvTestSysroot &) = delete;
    BvTestSysroot &operator=(const BvTestSysroot &) = delete;

    const std::string &path() const { return root_; }
    // A path inside the root: sub("/tmp/x") == path() + "/tmp/x".
    std::string sub(const std::string &p) const { return root_ + p; }

private:
    std::string root_;
    std::string old_root_;
    bool had_old_ = false;
    std::string old_bind_;
    bool had_old_bind_ = false;
};

// A fresh address of 127.64.0.0/10 for this process (a counter makes each call's differ).
std::string bvtest_bind_address();

// Reads a whole file; "" when it cannot be read.
std::string bvtest_read_file(const std::string &path);

// The source and build trees (for scripts, fixtures and programs run by tests); the environment
// variables BV_SOURCE_DIR and BV_BINARY_DIR override the trees the tests were built from.
std::string bvtest_source_dir();
std::string bvtest_binary_dir();
