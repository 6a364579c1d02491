// Test equipment: real storage for the simulated SAN's disks. A loop device on a sparse file, and
// tgtd serving one LUN of a file on 127.0.0.1. Both need root (losetup, tgtd's control socket under
// /var/run/tgtd); why() says what is missing when one cannot be made.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <thread>

// A loop device over a sparse file of the given size, detached and removed at the end.
class SanRigLoop {
public:
    SanRigLoop(const std::string &image, uint64_t bytes, uint32_t sector = 512);
    ~SanRigLoop();
    SanRigLoop(const SanRigLoop &) = delete;
    SanRigLoop &operator=(const SanRigLoop &) = delete;
    bool ok() const { return !dev_.empty(); }
    const std::string &why() const { return why_; }
    const std::string &dev() const { return dev_; }  // "/dev/loopN"
    const std::string &image() const { return image_; }

private:
    std::string image_, dev_, why_;
};

// tgtd on 127.0.0.1:port() with target iqn() and LUN 1 on a file; stopped at the end. The target can be
// killed (SIGKILL, as a crash) and started again on the same port, file and settings.
class SanRigTgtd {
public:
    SanRigTgtd(const std::string &image, uint64_t bytes);
    ~SanRigTgtd();
    SanRigTgtd(const SanRigTgtd &) = delete;
    SanRigTgtd &operator=(const SanRigTgtd &) = delete;
    bool ok() const { return pid_ > 0; }
    const std::string &why() const { return why_; }
    int port() const { return port_; }
    std::string portal() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::string &iqn() const { return iqn_; }
    const std::string &image() const { return image_; }
    // CHAP for initiators of the target (at once and after every restart).
    bool require_chap(const std::string &user, const std::string &secret);
    void kill_hard();
    bool restart();
    // Runs tgtadm against this daemon; its output.
    std::string admin(const std::string &args, int *rc = nullptr) const;

private:
    bool start();
    int control() const;
    std::string image_, iqn_, why_, chap_user_, chap_secret_;
    int port_ = -1;
    pid_t pid_ = -1;
};

// A second portal of a target: a TCP forwarder on 127.0.0.1:port() to another port, which the test
// can cut (every connection closed, new ones refused) and join again.
class SanRigPortal {
public:
    explicit SanRigPortal(int to_port);
    ~SanRigPortal();
    SanRigPortal(const SanRigPortal &) = delete;
    SanRigPortal &operator=(const SanRigPortal &) = delete;
    bool ok() const { return listen_fd_ >= 0; }
    int port() const { return port_; }
    std::string portal() const { return "127.0.0.1:" + std::to_string(port_); }
    void cut();
    bool join();

private:
    bool listen_on();
    void run();
    int to_port_, port_ = -1, listen_fd_ = -1, wake_[2] = {-1, -1};
    struct State;
    State *st_;
};

// True when this process may make loop devices and run tgtd (root); else why in *why.
bool san_rig_privileged(std::string *why);
