// The secure-channel server of the partner fake: procedures 1 to 5 of program 0x20534352 on the server
// core, with the protocol pieces of qln_secure_proto.h and a state machine of its own.
//
// Policy (ours to fix, as the partner's real server is not part of the system):
//  - a ClientHello offering the handle of a registered machine gets the resumed session with that
//    machine's secret; any other gets a full handshake over the configured group;
//  - a failed handshake check (the client's Finished, MAC or Diffie-Hellman value, a malformed flight) is
//    answered AUTH_ERROR and the connection closed; procedures 3 to 5 are refused (AUTH_ERROR) before a
//    completed handshake, and 5 unless a user authenticated on this connection;
//  - procedure 3 answers the user's line number and salt (an unknown user gets an empty salt); a proof
//    that does not match gets an empty server proof and the connection is closed;
//  - the trace names connections, handshakes, users, machines and failure reasons, never a password,
//    hash, proof, random, key or secret; per-connection state is wiped when the connection ends.
//
// Thread-safe; every connection has its own state.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "fp_server.h"
#include "fp_store.h"

namespace fakepartner {

// Faults, each making the fake break one rule of the protocol (set_secure_knob parses them).
struct SecureKnobs {
    int hello_suite = 0x0018;          // hello-suite=N
    int hello_compression = 0;         // hello-compression=N
    int hello_sid_len = -1;            // hello-sid-len=N: that many session-id bytes in the ServerHello
    int prime_len = 0;                 // prime-len=N: a prime of N bytes (and a public value of N)
    std::string generator = "\x02";    // generator=HEX
    int ys = -1;                       // ys=0|1|p-1: that public value
    bool keyx_on_resume = false;       // keyx-on-resume: a ServerKeyExchange after a resumed ServerHello
    bool no_done = false;              // no-done: no ServerHelloDone
    bool one_record = false;           // flight-one-record: the first flight's messages in one record
    int flight1_size = 0;              // flight1-size=N: padded with a record to N bytes
    int flight1_truncate = -1;         // flight1-truncate=N: only the first N bytes
    int flight2_truncate = -1;         // flight2-truncate=N
    bool no_finished_check = false;    // no-finished-check: the client's Finished is taken unchecked
    bool finished_before_ccs = false;  // finished-before-ccs
    int ccs_len = 1;                   // ccs-len=N
    bool finished_body = false;        // finished-body: a changed Finished hash (MAC over it valid)
    bool finished_mac = false;         // finished-mac: a changed MAC
    bool salt_set = false;             // salt=TEXT: TEXT and its NUL (an empty TEXT: no bytes at all)
    std::string salt;
    bool salt_no_nul = false;   // salt-no-nul: the salt without its NUL
    int proof_len = 16;         // proof-len=N: only the first N bytes of the server proof
    bool proof_wrong = false;   // proof-wrong
    bool handle_wrong = false;  // handle-wrong: procedure 5 answers another handle
    uint32_t noreply_proc = 0;  // secure-noreply:P: procedure P read and never answered
    uint32_t close_proc = 0;    // secure-close:P: the connection closed after reading procedure P
};

// Applies one "name[=value]"; false, with the reason, for an unknown name or a bad value.
bool set_secure_knob(SecureKnobs *k, const std::string &fault, std::string *err);
// The knobs' names and values, a line each.
std::string secure_knob_help();

// A connection's secure session once it ends: fragments verified from the client and sent to it after
// the handshake (the MAC sequences less the Finished).
struct SessionStats {
    int conn_id = 0;
    bool resumed = false;
    uint64_t frags_in = 0;
    uint64_t frags_out = 0;
};

class SecureChannel {
  public:
    // users and machines must outlive the channel; dh_bits is 512 or 1024.
    SecureChannel(Server &server, const UserTable &users, MachineRegistry &machines, int dh_bits);
    ~SecureChannel();

    void set_knobs(const SecureKnobs &k);
    SecureKnobs knobs() const;
    // Adds one knob to those in force.
    bool set_fault(const std::string &fault, std::string *err);

    // Sessions of connections that completed a handshake and have ended, oldest first.
    std::vector<SessionStats> sessions() const;

    struct Session;  // one connection's session

  private:
    void first_flight(CallCtx &ctx, void *args, void *res);
    void second_flight(CallCtx &ctx, void *args, void *res);
    void user_id(CallCtx &ctx, void *args, void *res);
    void proof(CallCtx &ctx, void *args, void *res);
    void machine(CallCtx &ctx, void *args, void *res);
    Session *session(CallCtx &ctx);
    Session *begin_flight(CallCtx &ctx, const SecureKnobs &k, int expected, const char *out_of_turn);
    bool fault_hold(CallCtx &ctx, const SecureKnobs &k);
    void record(const SessionStats &s);

    const UserTable &users_;
    MachineRegistry &machines_;
    int dh_bits_;
    mutable std::mutex mu_;
    SecureKnobs knobs_;
    std::vector<SessionStats> sessions_;
};

}  // namespace fakepartner
