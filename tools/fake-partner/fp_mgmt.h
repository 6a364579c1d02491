// The partner fake's management program: every procedure of the generated dispatch table
// (TesselRPC_testgen.h) on the server core, each argument decoded into a zeroed record and each result
// encoded and released with its codec.
//
// Answers (the policy is ours, as the partner's real server is not part of the system):
//  - a procedure without a handler of its own: a zeroed result (status word 0), or 0 for an int;
//  - 20000: probe_result; 22000: status 0 and the fake's name;
//  - 300: status 0 and the record of <state>/health (the 1036-byte image) when present, otherwise one with
//    failover_status 1, the six ok bytes 1, hb_update_time now (clock seam) and virtual_ip the vip;
//    an image of another size answers -EINVAL;
//  - 301: stores the record as received/health.<host>, answers 0 or -errno;
//  - 302, 303: status 0 and the bytes of static.conf or dynamic.conf; missing -2, above the decoders'
//    per-item limit -27, no data either way;
//  - 304: status 0 and the registry's machine records; 305: merges the records into the registry (0,
//    or -5 when it cannot be written); 306: 0; 307: stores the package as received/update.<n>;
//  - echo mode: every procedure checks its argument against fill(proc_fill_seed(seed, number)) (else
//    SYSTEM_ERR) and answers fill(proc_fill_seed(seed + 1, number)), touching no state.
// The host argument of 300 to 307 is taken up to its first NUL; one with a '/' or a character outside
// printable ASCII is answered GARBAGE_ARGS before it names a file (not in echo mode, where arguments are
// seeded values).
//
// Access: a call on a connection without a completed handshake is refused (AUTH_ERROR, AUTH_TOOWEAK)
// unless plain_ok; 304, which carries machine secrets, always is. The refusal comes before the
// argument is decoded, and before any fault.
//
// Thread-safe; handlers run on the connections' threads and take the state's one mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "TesselRPC_testgen.h"
#include "fp_server.h"
#include "fp_state.h"
#include "fp_store.h"

namespace fakepartner {

// Per-procedure faults of the management program (set_mgmt_fault parses them).
struct MgmtFaults {
    std::map<uint32_t, int32_t> status;  // status:P=V  V in the status word (or as the int result)
    std::map<uint32_t, int> delay_ms;    // delay:P=MS  the answer waits MS milliseconds
    std::set<uint32_t> noreply;          // noreply:P   read and never answered
    std::set<uint32_t> close;            // close:P     the connection closed after reading
    std::set<uint32_t> deny;             // deny:P      AUTH_ERROR (AUTH_FAILED)
    std::set<uint32_t> garbage;          // garbage:P   GARBAGE_ARGS
    bool nosecure = false;               // nosecure    the secure-channel program answers PROG_UNAVAIL
    // KNOB*N: the fault hits the next N calls it applies to, then stops. Keyed "name:P" ("nosecure");
    // a fault without a count is not here and hits every call.
    std::map<std::string, int> left;
};

// Whether fault names a fault of the management program (else it may be a secure-channel knob).
bool is_mgmt_fault(const std::string &fault);
// Applies one fault; false, with the reason, for an unknown name, a procedure not in the table or a
// bad value.
bool set_mgmt_fault(MgmtFaults *f, const std::string &fault, std::string *err);
std::string mgmt_fault_help();

struct MgmtOptions {
    std::string name = "partner";  // the fake's own server name
    std::string vip;               // virtual_ip of the default health record, at most 15 characters
    bool plain_ok = false;
    bool echo = false;
    uint32_t echo_seed = 0;
    int32_t probe_result = 1;
};

class MgmtProgram {
  public:
    // machines and state must outlive the program.
    MgmtProgram(Server &server, MachineRegistry &machines, PartnerState &state, MgmtOptions opts);

    void set_faults(const MgmtFaults &f);
    MgmtFaults faults() const;
    bool set_fault(const std::string &fault, std::string *err);
    // Called with every status a caller sends (procedure 301), after it was stored.
    void set_status_hook(std::function<void(const mgmtrpc::BREVAN_HEALTH_STATUS &)> hook);

  private:
    // Whether the fault name (on procedure p) hits this call, counting it down when it has a count.
    bool take(const std::string &name, uint32_t p);
    using Fn = void (MgmtProgram::*)(CallCtx &ctx, void *args, void *res);
    void call(const mgmtrpc::ProcInfo *pi, CallCtx &ctx, void *args, void *res);
    void gate(CallCtx &ctx);
    void echo(const mgmtrpc::ProcInfo *pi, CallCtx &ctx, void *args, void *res);
    bool host_of(CallCtx &ctx, const char *host, std::string *out);
    static Fn handler_of(uint32_t number);

    void probe(CallCtx &ctx, void *args, void *res);
    void get_name(CallCtx &ctx, void *args, void *res);
    void get_health(CallCtx &ctx, void *args, void *res);
    void set_health(CallCtx &ctx, void *args, void *res);
    void get_static(CallCtx &ctx, void *args, void *res);
    void get_dynamic(CallCtx &ctx, void *args, void *res);
    void get_file(CallCtx &ctx, const char *host, const char *file, void *res);
    void get_secret(CallCtx &ctx, void *args, void *res);
    void merge_secret(CallCtx &ctx, void *args, void *res);
    void restore_secret(CallCtx &ctx, void *args, void *res);
    void update_config(CallCtx &ctx, void *args, void *res);

    MachineRegistry &machines_;
    PartnerState &state_;
    const MgmtOptions opts_;
    mutable std::mutex mu_;
    MgmtFaults faults_;
    std::function<void(const mgmtrpc::BREVAN_HEALTH_STATUS &)> status_hook_;
};

}  // namespace fakepartner
