// A partner fake run in the test's process with a private system root, a users file and a state
// directory, a tee of every connection's bytes, and clients connected to it; with helpers that read the
// tee's record marking and the secure channel's flights out of it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bvtest_sysroot.h"
#include "fp_partner.h"
#include "qln_clnttcp.h"
#include "qln_secure.h"

namespace qlnrpc_test {

// Users of every rig: line 1 a DES hash, line 2 an MD5-crypt hash (both of "password"), line 3 a
// 119-character hash that no password gives.
inline constexpr const char *RIG_DES_HASH = "abJnggxhB/yWI";
inline constexpr const char *RIG_MD5_HASH = "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/";
std::string rig_long_hash(size_t len);  // "$1$saltsalt$" and 'x' up to len characters
inline constexpr const char *RIG_PASSWORD = "password";

struct ClientDeleter {
    void operator()(qlnrpc::CLIENT *c) const { c->cl_ops->cl_destroy(c); }
};
using Client = std::unique_ptr<qlnrpc::CLIENT, ClientDeleter>;

// The bytes of each connection, both ways.
class ByteTee {
  public:
    fakepartner::Tee sink();
    std::string from_client(int conn) const;
    std::string to_client(int conn) const;
    void clear();

  private:
    mutable std::mutex mu_;
    std::map<int, std::pair<std::string, std::string>> conns_;
};

class PartnerRig {
  public:
    explicit PartnerRig(int dh_bits = 1024);
    ~PartnerRig();

    // Stops the fake and starts a new one on the same users and state directory (connection numbers, and
    // the tee, start afresh).
    void restart(int dh_bits = 1024);
    fakepartner::FakePartner &fake() { return *fake_; }
    fakepartner::SecureChannel &secure() { return fake_->secure(); }
    uint16_t port() const { return fake_->port(); }
    const std::string &state_dir() const { return state_dir_; }
    const std::string &root() const { return root_.path(); }

    Client connect();
    // Procedures of the secure-channel program the fake saw since the last mark.
    void mark();
    std::vector<uint32_t> secure_procs() const;
    int management_calls() const;  // since the mark
    // The connection number of the newest connection.
    int last_conn() const { return fake_->server().connections(); }
    ByteTee tee;

  private:
    BvTestSysroot root_;
    std::string users_file_, state_dir_;
    std::unique_ptr<fakepartner::FakePartner> fake_;
    size_t mark_ = 0;
};

// Registers machine_name on a fresh connection (full handshake, the DES user, registration).
bool rig_register(PartnerRig &rig, const char *machine_name, unsigned char secret[qlnrpc::QLN_SECRET_BYTES],
                  uint32_t *machine_id = nullptr);

// The program and version a client's calls go to (control 11576).
std::pair<uint32_t, uint32_t> prog_vers(qlnrpc::CLIENT *c);

// ---- reading the tee ----

// One record of RPC record marking: its fragments' data joined, their count and its bytes on the wire.
struct WireRecord {
    std::string data;
    int frags = 0;
    size_t wire_bytes = 0;
};
std::vector<WireRecord> split_records(const std::string &wire);
// The flight a plain secure-channel call or reply record carries (the bytes<> after the RPC header).
std::string call_flight(const WireRecord &r);
std::string reply_flight(const WireRecord &r);
// The SSL records of a flight: content type and whole size each.
struct SslRecord {
    int type;
    size_t bytes;
    std::string payload;
};
std::vector<SslRecord> ssl_records(const std::string &flight);

}  // namespace qlnrpc_test
