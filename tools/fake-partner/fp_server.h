// The RPC server core of the partner fake (test equipment): a listener on a loopback address (any other
// address only inside a network namespace a test made, see in_made_network_namespace()), one thread
// per connection, the call decoder and the reply encoder over our record stream, and fault knobs.
//
// Calls are dispatched on program, version and procedure, so one connection carries several programs.
// Every call is read to the end of its record, every trailer checked, before its handler runs: a
// trailer that fails closes the connection and runs nothing. A program's gate may refuse a call before
// its arguments are decoded. Each call is reported to the call log before its reply goes out. At most
// 16 connections are served at once; more are closed as they are accepted.
//
// All public calls are thread-safe. Handlers run on the connection's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qln_rpcmsg.h"
#include "qln_xdr.h"

namespace fakepartner {

inline constexpr int FP_MAX_CONNECTIONS = 16;

// What the server does with the next calls of every connection; read at each call.
struct CallFaults {
    int stale_replies = 0;          // replies with an older xid sent before the real one
    int delay_ms = 0;               // real wait before replying (keep short)
    bool close_after_read = false;  // read the call, then close the connection
    bool no_read = false;           // accept and never read
    int deny = -1;                  // reject_stat to answer with (RPC_MISMATCH gets 2..3, AUTH_ERROR why)
    qlnrpc::auth_stat deny_why = qlnrpc::AUTH_TOOWEAK;
    int accept_stat = -1;            // accept_stat to answer with instead of running the procedure
    uint32_t extra_reply_bytes = 0;  // bytes after the results that no codec reads
    int flip_trailer_frag = 0;  // 1-based: the nth fragment the server writes gets one trailer bit flipped
};

struct SeenCall {
    uint32_t xid, prog, vers, proc;
};

// State a program keeps for one connection; destroyed when the connection ends.
struct ConnData {
    virtual ~ConnData() = default;
};

class Conn;

// One call as its gate and handler see it, and what they decide beyond its result.
struct CallCtx {
    Conn *conn = nullptr;
    uint32_t prog = 0, vers = 0, proc = 0;
    bool secured = false;          // the connection's handshake was complete when the call came
    int accept = qlnrpc::SUCCESS;  // another accept_stat answers without results
    int deny = -1;                 // a reject_stat: AUTH_ERROR answers with why
    qlnrpc::auth_stat why = qlnrpc::AUTH_FAILED;
    bool hold = false;                     // answer nothing and keep the connection until the peer goes
    bool drop = false;                     // answer nothing and close the connection
    bool close_after = false;              // close the connection once the reply is out
    int delay_ms = 0;                      // wait this long (through the clock seam) before answering
    std::function<void()> before_release;  // runs once the reply is out, before arguments and results go
    std::function<void()> after_reply;     // runs once the reply is out, before the next call is read
    // For the call log: what the call was about, the status word answered, why it was refused.
    std::string note;
    bool has_status = false;
    int32_t status = 0;
    std::string reason;
};

using Handler = std::function<void(CallCtx &ctx, void *args, void *res)>;
// Runs before a program's call has its arguments decoded; a refusal, a fault or a hold it sets is
// answered without decoding them (the record is still read to its end and its trailers checked).
using Gate = std::function<void(CallCtx &ctx)>;

// One call as the server answered it. outcome is "status V" (results with a status word V), "ok"
// (results without one), "accept NAME" (another accept_stat), "deny NAME [WHY]", "noreply" or "close".
struct CallReport {
    int conn_id = 0;
    bool first_on_conn = false;  // the first call the connection carried
    bool secured = false;
    uint32_t prog = 0, vers = 0, proc = 0;
    std::string note, outcome, reason;
};
// Called on the connection's thread before the reply goes out (or the connection is held or closed).
using CallLog = std::function<void(const CallReport &)>;
// Raw bytes of a connection as they cross the socket: from_client true for what the server read.
using Tee = std::function<void(int conn_id, bool from_client, const char *bytes, size_t len)>;

// For handlers: the connection's number (from 1), its record stream, its program state.
int conn_id(const Conn &c);
// Whether the connection's stream is secured; set once its handshake's last reply is out.
bool conn_secured(const Conn &c);
void set_conn_secured(Conn &c);
qlnrpc::XDR *conn_stream(Conn &c);
ConnData *conn_data(Conn &c, uint32_t prog);
void set_conn_data(Conn &c, uint32_t prog, std::unique_ptr<ConnData> d);

// True when this process's network namespace differs from the one of process 1 in its /proc: a test
// made the namespace, so nothing outside it can reach an address configured there.
bool in_made_network_namespace();

class Server {
  public:
    Server();
    ~Server();  // stops
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Listens on addr (dotted, within 127.0.0.0/8) and port (0: any) and starts serving. False, with the
    // reason in *err, when it cannot.
    bool start(const std::string &addr = "127.0.0.1", uint16_t port = 0, std::string *err = nullptr);
    // Closes every connection and joins every thread. Safe to call twice.
    void stop();
    uint16_t port() const { return port_; }

    // A program answers PROG_MISMATCH outside [vers_low, vers_high] and PROC_UNAVAIL for a procedure it
    // does not have; an unknown program answers PROG_UNAVAIL.
    void add_program(uint32_t prog, uint32_t vers_low, uint32_t vers_high);
    // Adds or replaces a procedure: arguments and results are zeroed blocks of the given sizes, decoded
    // and encoded with the codecs and released with them afterwards.
    void add_proc(uint32_t prog, uint32_t proc, qlnrpc::xdrproc_t xargs, size_t args_size,
                  qlnrpc::xdrproc_t xres, size_t res_size, Handler fn);

    // A gate for every call of the program (replaces the one before).
    void set_gate(uint32_t prog, Gate gate);
    void set_call_log(CallLog log);

    void set_faults(const CallFaults &f);
    // Called with each accepted connection's record stream before its first record (to install hooks).
    void on_stream(std::function<void(qlnrpc::XDR *)> fn);
    // Receives the raw bytes of every connection from now on; null stops.
    void set_tee(Tee tee);

    std::vector<SeenCall> calls() const;
    int connections() const;  // served so far
    int refused() const;      // closed on accept because the limit was reached
    int active() const;       // being served now
    // Waits (at most 10 s) until no connection is being served.
    bool wait_idle() const;

  private:
    struct Proc {
        qlnrpc::xdrproc_t xargs;
        size_t args_size;
        qlnrpc::xdrproc_t xres;
        size_t res_size;
        Handler fn;
    };
    struct Program {
        uint32_t vers_low, vers_high;
        std::map<uint32_t, Proc> procs;
        Gate gate;
    };
    struct Slot;
    void accept_loop();
    void serve(Slot *slot);
    bool serve_call(Conn &c);
    bool send_reply(Conn &c, qlnrpc::rpc_msg &reply, uint32_t extra);
    void report(const CallCtx &ctx, const std::string &outcome, const CallLog &log);
    void reap(bool all);
    void wait_stop();
    void hold(Conn &c);

    int listen_fd_ = -1;
    uint16_t port_ = 0;
    bool stopping_ = false;
    std::thread accept_thread_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;  // stop, and connections ending
    CallFaults faults_;
    std::function<void(qlnrpc::XDR *)> on_stream_;
    Tee tee_;
    CallLog call_log_;
    std::map<uint32_t, Program> programs_;
    std::vector<SeenCall> calls_;
    std::list<std::unique_ptr<Slot>> slots_;
    int connections_ = 0;
    int refused_ = 0;
    int active_ = 0;
};

}  // namespace fakepartner
