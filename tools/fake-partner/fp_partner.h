// The partner fake as one object: its options, the server core with the secure-channel program and the
// management program's probe procedure, the user table and the machine registry. The program
// fake-partner runs one; tests run one in their own process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fp_secure.h"
#include "fp_server.h"
#include "fp_store.h"

namespace fakepartner {

inline constexpr uint32_t FP_MGMT_PROG = 0x2053514B;
inline constexpr uint32_t FP_MGMT_VERS = 1;
inline constexpr uint32_t FP_MGMT_PROC_NULL = 0;
inline constexpr uint32_t FP_MGMT_PROC_PROBE = 20000;  // void -> int 1
inline constexpr int32_t FP_PROBE_RESULT = 1;

struct PartnerOptions {
    std::string host = "127.0.0.1";  // within 127.0.0.0/8
    uint16_t port = 0;
    std::string state_dir;   // empty: the registry lives in memory only
    std::string users_file;  // empty: no users
    int dh_bits = 1024;
    std::vector<std::string> faults;  // secure-channel knobs, "name[=value]"
};

// Reads the command line by the options table; false with the reason (or "help" for --help).
bool parse_partner_args(int argc, char **argv, PartnerOptions *o, std::string *err);
std::string partner_usage();

class FakePartner {
  public:
    explicit FakePartner(PartnerOptions opts);
    ~FakePartner();  // stops
    FakePartner(const FakePartner &) = delete;
    FakePartner &operator=(const FakePartner &) = delete;

    // Loads the users and the registry, applies the faults and starts listening.
    bool start(std::string *err);
    void stop();
    uint16_t port() const { return server_.port(); }

    Server &server() { return server_; }
    SecureChannel &secure() { return *secure_; }  // after start
    MachineRegistry &machines() { return machines_; }

  private:
    PartnerOptions opts_;
    UserTable users_;
    MachineRegistry machines_;
    Server server_;
    std::unique_ptr<SecureChannel> secure_;
};

}  // namespace fakepartner
