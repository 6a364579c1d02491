// The fake-partner program as the failover monitor meets it: a process on a private system root with a
// state directory and a users file (user admin, password "password"), clients of the management
// program (plain, registered, resumed), and readers of what the fake keeps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TesselRPC.h"
#include "bvtest_sysroot.h"
#include "fake_process.h"
#include "qln_clnttcp.h"
#include "qln_secure.h"

namespace partner_e2e {

// A client on a socket this side connected and owns: destroyed and closed together.
class Client {
  public:
    Client() = default;
    Client(qlnrpc::CLIENT *c, int fd) : c_(c), fd_(fd) {}
    ~Client() { reset(); }
    Client(Client &&o) noexcept : c_(o.c_), fd_(o.fd_) { o.c_ = nullptr, o.fd_ = -1; }
    Client &operator=(Client &&o) noexcept;
    qlnrpc::CLIENT *get() const { return c_; }
    int sock() const { return fd_; }
    explicit operator bool() const { return c_ != nullptr; }
    void reset();

  private:
    qlnrpc::CLIENT *c_ = nullptr;
    int fd_ = -1;
};

inline constexpr const char *kUser = "admin";
inline constexpr const char *kPassword = "password";

class PartnerProcess {
  public:
    // Starts the fake with its state directory, users file and the extra arguments.
    explicit PartnerProcess(const std::vector<std::string> &extra = {});
    // Ends it (its exit status: 0 when it stopped cleanly, and under the sanitizers leak-free).
    int stop();
    // Stops it and starts it again on the same state directory.
    void restart(const std::vector<std::string> &extra = {});

    uint16_t port() const { return uint16_t(fake_ ? fake_->port() : 0); }
    const std::string &state() const { return state_; }
    std::string errors() const;  // its standard error
    std::string trace() const;   // its trace file
    // The journal's lines, and how many of them hold every one of the needles.
    std::vector<std::string> journal() const;
    size_t journal_count(const std::vector<std::string> &needles) const;
    // Puts a file into the state directory as a test would: written aside, then renamed into place.
    void put(const std::string &name, const std::string &bytes) const;

  private:
    BvTestSysroot root_;
    std::string state_, users_;
    std::unique_ptr<qlnrpc_test::FakeProcess> fake_;
};

// A client of the management program on a socket this side connected and handed in, as the monitor
// does; empty when it cannot connect.
Client connect(uint16_t port);
// Registers machine_name (full handshake, the admin user, registration); false when a step fails.
bool register_machine(uint16_t port, const char *machine_name, unsigned char secret[qlnrpc::QLN_SECRET_BYTES],
                      uint32_t *machine_id = nullptr);
// A client whose connection resumed the machine's session; null when a step fails.
Client resume(uint16_t port, const char *machine_name, const unsigned char secret[qlnrpc::QLN_SECRET_BYTES]);
// Sets the client's read time-out (control 1).
void set_timeout(qlnrpc::CLIENT *c, long ms);

// The host argument of procedures 300 to 307.
void set_host(char host[128], const std::string &name);
// A file's bytes, or "" when it does not exist (missing() tells the two apart).
bool missing(const std::string &path);
// n bytes of a pattern that no two offsets of a fragment share.
std::string pattern(size_t n, unsigned seed);

}  // namespace partner_e2e
