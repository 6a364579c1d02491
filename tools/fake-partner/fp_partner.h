// The partner fake as one object: its options, the server core with the secure-channel program and the
// whole management program, the user table, the machine registry and the state directory with the call
// journal. The program fake-partner runs one; tests run one in their own process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fp_mgmt.h"
#include "fp_primary.h"
#include "fp_secure.h"
#include "fp_server.h"
#include "fp_state.h"
#include "fp_store.h"

namespace fakepartner {

inline constexpr uint32_t FP_MGMT_PROG = 0x2053514B;
inline constexpr uint32_t FP_MGMT_VERS = 1;
inline constexpr uint32_t FP_MGMT_PROC_NULL = 0;
inline constexpr uint32_t FP_MGMT_PROC_PROBE = 20000;  // void -> int, 1 unless set
inline constexpr int32_t FP_PROBE_RESULT = 1;

struct PartnerOptions {
    std::string host = "127.0.0.1";  // within 127.0.0.0/8
    uint16_t port = 0;
    std::string state_dir;   // empty: the registry lives in memory only, nothing is kept or journaled
    std::string users_file;  // empty: no users
    int dh_bits = 1024;
    int trace_level = 1;  // of the program's trace file (fake_partner_main)
    // Secure-channel knobs "name[=value]" (fp_secure.h) and management faults "name:P[=V]" (fp_mgmt.h).
    std::vector<std::string> faults;
    MgmtOptions mgmt;
    PrimaryOptions primary;  // --primary-role and its options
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
    MgmtProgram &mgmt() { return *mgmt_; }        // after start
    MachineRegistry &machines() { return machines_; }
    // A control line for the primary role ("ready"); ignored without the role.
    void control(const std::string &line);

  private:
    PartnerOptions opts_;
    UserTable users_;
    MachineRegistry machines_;
    PartnerState state_;
    Server server_;
    std::unique_ptr<SecureChannel> secure_;
    std::unique_ptr<MgmtProgram> mgmt_;
    std::unique_ptr<PrimaryRole> primary_;
};

}  // namespace fakepartner
