// Test rig of the monitor's partner side: a test home with the outside-program fakes, the monitor's
// names (primary "primary", this server "standby"), and fake-partner processes on their own loopback
// addresses at port 11580 (the test runs in private namespaces), each with a state folder and the users
// file of user admin.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_process.h"
#include "fm_test_home.h"
#include "fmsecret/fm_secret.h"
#include "qlnlog.h"

inline constexpr const char *RIG_PRIMARY = "primary";
inline constexpr const char *RIG_SECONDARY = "standby";
inline constexpr const char *RIG_PASSWORD_TEXT = "password";

class PartnerRig {
  public:
    // The monitor addresses, in order.
    explicit PartnerRig(const std::vector<std::string> &monitor_addrs = {"127.0.0.2"});
    ~PartnerRig();

    FmTestHome &home() { return home_; }
    // Starts (or restarts) the fake on addr with the extra arguments (faults); its journal starts empty.
    void start(const std::string &addr, const std::vector<std::string> &extra = {});
    void stop(const std::string &addr);
    std::string state(const std::string &addr) const;
    void put(const std::string &addr, const std::string &name, const std::string &bytes) const;
    // The journal's lines; lines of the management program; how many hold every needle.
    std::vector<std::string> journal(const std::string &addr) const;
    std::vector<std::string> mgmt_calls(const std::string &addr) const;
    size_t count(const std::string &addr, const std::vector<std::string> &needles) const;
    // The distinct connection numbers of the management calls.
    size_t mgmt_connections(const std::string &addr) const;

    // Replaces the users file (before start): user admin with the crypt hash.
    void set_admin_hash(const std::string &hash);
    // Runs tools/scl-register against addr with the password (a 0600 file); its output, and the exit.
    std::string scl_register(const std::string &addr, const std::string &password, int *exit_code,
                             const std::vector<std::string> &extra = {});
    // Registers this server with the fake at addr (the password) and loads the secret the monitor keeps.
    void register_with(const std::string &addr, const std::string &password = RIG_PASSWORD_TEXT);
    const unsigned char *secret() const { return secret_; }
    const std::string &register_output() const { return register_output_; }
    std::string secret_bytes() const { return std::string(reinterpret_cast<const char *>(secret_), 48); }

    std::vector<QLNEventRecord> events() const;
    size_t event_count(unsigned long id, const std::string &expanded_part = "") const;
    std::string trace() const;
    std::string fakes_log() const;
    std::string fake_rules_path() const { return home_.etc("fofakes.rules"); }
    std::string primary_dir() const { return home_.etc(RIG_PRIMARY); }

  private:
    FmTestHome home_;
    std::string users_;
    std::map<std::string, std::unique_ptr<qlnrpc_test::FakeProcess>> fakes_;
    unsigned char secret_[FMS_SECRET_BYTES] = {};
    std::string register_output_;
};

// The file's bytes; whether it exists; its mode bits.
std::string rig_read(const std::string &path);
int rig_mode(const std::string &path);
