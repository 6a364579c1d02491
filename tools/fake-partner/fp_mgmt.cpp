/*
 * Answers the management procedures of a fake partner server and lets configured faults bend those
 * answers. The constructor registers each table entry with the server, and a gate decides on
 * access and most faults before a call reaches its handler. Calls then run through one dispatcher,
 * which picks echo mode or a handler by number and may overwrite the status word afterwards.
 * Handlers read and write files through the shared state and keep machine records in the registry
 * under that state's lock. The faults, their remaining counts and the status hook are shared
 * between connection threads under a separate mutex.
 */
#include "fp_mgmt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "bv_clock.h"
#include "bvntrace.h"
#include "fm_health.h"
#include "mgmtrpc_health.h"
#include "mgmtrpc_value.h"
#include "qln_secure_proto.h"

using namespace qlnrpc;
using namespace mgmtrpc;

namespace fakepartner {

namespace {

constexpr size_t k_host_chars = 128;

// Accepts a decimal number only if it uses up the whole string and lies in lo to hi. The empty
// string is turned away first, because strtol would report it as 0 with nothing left over. errno
// is cleared beforehand so that an old error is not taken for an overflow.
bool parse_long(const std::string &s, long lo, long hi, long *out) {
    if (s.empty()) return false;
    char *end;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    if (*end != '\0' || errno || v < lo || v > hi) return false;
    *out = v;
    return true;
}

struct FaultDef {
    const char *name;
    const char *arg;  // after the name: ":P", ":P=V" or nothing
    const char *help;
};

// One table serves both for recognising names and for printing the help. The KNOB*N row matches no
// fault, since fault_name cuts at the first '*' and so cannot yield that name. A new row also
// needs its own branch in set_mgmt_fault and in take, where an unmatched name ends up as garbage.
const FaultDef k_faults[] = {
    {"status", ":P=V", "procedure P answers V in its status word (or as its int result)"},
    {"delay", ":P=MS", "procedure P answers after MS milliseconds"},
    {"noreply", ":P", "procedure P is read and never answered"},
    {"close", ":P", "the connection is closed after procedure P is read"},
    {"deny", ":P", "procedure P is refused with AUTH_ERROR"},
    {"garbage", ":P", "procedure P is answered GARBAGE_ARGS"},
    {"nosecure", "", "the secure-channel program answers PROG_UNAVAIL"},
    {"KNOB*N", "", "any of these for the next N calls it applies to only (status:302=5*4)"},
};

std::string fault_name(const std::string &fault) {
    return fault.substr(0, fault.find_first_of(":*"));
}

std::string count_key(const std::string &name, uint32_t p) {
    return name == "nosecure" ? name : name + ":" + std::to_string(p);
}

}  // namespace

bool is_mgmt_fault(const std::string &fault) {
    std::string name = fault_name(fault);
    for (const FaultDef &d : k_faults) {
        if (name == d.name) return true;
    }
    return false;
}

std::string mgmt_fault_help() {
    std::string out;
    for (const FaultDef &d : k_faults) {
        std::string n = std::string(d.name) + d.arg;
        // Pads the name column to 24 characters, but keeps at least two spaces after a name longer
        // than 22.
        n.resize(std::max<size_t>(n.size() + 2, 24), ' ');
        out += "  " + n + d.help + "\n";
    }
    return out;
}

// Takes the text apart from the right: "status:302=5*4" first loses its count 4, then its name,
// leaving "302=5", which splits into procedure 302 and value 5. Faults add up over several calls;
// setting the same one again replaces its value and its count.
bool set_mgmt_fault(MgmtFaults *f, const std::string &full, std::string *err) {
    std::string name = fault_name(full);
    if (!is_mgmt_fault(full)) {
        *err = "unknown fault " + name;
        return false;
    }
    auto bad = [&](const char *why) {
        *err = "fault " + full + ": " + why;
        return false;
    };
    // An optional count after the last '*'.
    std::string rule = full;
    long count = -1;
    size_t star = full.rfind('*');
    if (star != std::string::npos) {
        // The upper bound is INT32_MAX because the count is kept as an int.
        if (!parse_long(full.substr(star + 1), 1, INT32_MAX, &count)) return bad("the count is 1 or more");
        rule = full.substr(0, star);
    }
    // Without a count, an entry left from an earlier setting has to go, because a missing entry is
    // what makes a fault hit every call.
    auto set_count = [&](uint32_t p) {
        if (count > 0)
            f->left[count_key(name, p)] = int(count);
        else
            f->left.erase(count_key(name, p));
    };
    if (name == "nosecure") {
        if (rule != name) return bad("takes no value");
        f->nosecure = true;
        set_count(0);
        return true;
    }
    // Catches both "deny" and "deny:", so the substr below starts within the string and has at
    // least one character to give.
    if (rule.size() <= name.size() + 1) return bad("needs :P");
    std::string rest = rule.substr(name.size() + 1);
    size_t eq = rest.find('=');
    bool wants_value = name == "status" || name == "delay";
    // True when '=' is present but not wanted, or wanted but absent. Without '=', eq is npos and
    // the substr below takes the whole rest as the number.
    if ((eq != std::string::npos) != wants_value) return bad(wants_value ? "needs =VALUE" : "takes no value");
    long number, value = 0;
    if (!parse_long(rest.substr(0, eq), 0, 0xFFFFFFFFL, &number)) return bad("not a procedure number");
    const ProcInfo *pi = find_proc(uint32_t(number));
    if (pi == nullptr) return bad("no such procedure in the table");
    uint32_t p = uint32_t(number);
    set_count(p);
    if (name == "status") {
        // A void result has no bytes that a forced status could be written to.
        if (pi->res == &k_none_info) return bad("the procedure's result has no status word");
        if (!parse_long(rest.substr(eq + 1), INT32_MIN, INT32_MAX, &value))
            return bad("not a 32-bit integer");
        f->status[p] = int32_t(value);
    } else if (name == "delay") {
        if (!parse_long(rest.substr(eq + 1), 0, 600000, &value)) return bad("not 0 to 600000 milliseconds");
        f->delay_ms[p] = int(value);
    } else if (name == "noreply") {
        f->noreply.insert(p);
    } else if (name == "close") {
        f->close.insert(p);
    } else if (name == "deny") {
        f->deny.insert(p);
    } else {
        f->garbage.insert(p);
    }
    return true;
}

MgmtProgram::MgmtProgram(Server &server, MachineRegistry &machines, PartnerState &state, MgmtOptions opts)
    : machines_(machines), state_(state), opts_(std::move(opts)) {
    server.add_program(TesselRPC_PROG, TesselRPC_VERS, TesselRPC_VERS);
    for (const ProcInfo &p : k_procs) {
        // The lambda keeps this pointer to the table entry, not the loop's reference. It also
        // holds this, so the program must stay alive and in place while the server can still call
        // it.
        const ProcInfo *pi = &p;
        server.add_proc(TesselRPC_PROG, p.number, p.arg->codec, p.arg->size, p.res->codec, p.res->size,
                        [this, pi](CallCtx &ctx, void *args, void *res) { call(pi, ctx, args, res); });
    }
    server.set_gate(TesselRPC_PROG, [this](CallCtx &ctx) { gate(ctx); });
    server.set_gate(QLN_SECURE_PROG, [this](CallCtx &ctx) {
        if (take("nosecure", 0)) {
            ctx.accept = PROG_UNAVAIL;
            ctx.reason = "fault nosecure";
        }
    });
}

// Replaces the whole set, remaining counts included, whereas set_fault changes one fault and
// leaves the others as they are.
void MgmtProgram::set_faults(const MgmtFaults &f) {
    std::lock_guard<std::mutex> lk(mu_);
    faults_ = f;
}

// Hands out a copy, so callers can index its maps with [] without inserting into the shared ones.
MgmtFaults MgmtProgram::faults() const {
    std::lock_guard<std::mutex> lk(mu_);
    return faults_;
}

bool MgmtProgram::set_fault(const std::string &fault, std::string *err) {
    std::lock_guard<std::mutex> lk(mu_);
    return set_mgmt_fault(&faults_, fault, err);
}

// Test and countdown happen under one lock, so two connection threads cannot both use up the last
// count.
bool MgmtProgram::take(const std::string &name, uint32_t p) {
    std::lock_guard<std::mutex> lk(mu_);
    const MgmtFaults &f = faults_;
    bool set = name == "nosecure" ? f.nosecure
               : name == "status" ? f.status.count(p) > 0
               : name == "delay"  ? f.delay_ms.count(p) > 0
               : name == "noreply" ? f.noreply.count(p) > 0
               : name == "close"  ? f.close.count(p) > 0
               : name == "deny"   ? f.deny.count(p) > 0
                                  : f.garbage.count(p) > 0;
    if (!set) return false;
    auto left = faults_.left.find(count_key(name, p));
    if (left == faults_.left.end()) return true;
    // A used-up entry stays in the map at 0. Erasing it would turn the fault into one without a
    // count, which hits every call. With *2, the count goes 2, 1, 0 and the third call is answered
    // normally.
    if (left->second == 0) return false;
    left->second--;
    return true;
}

void MgmtProgram::gate(CallCtx &ctx) {
    const char *refusal = nullptr;
    // Tested apart from plain_ok, so that option cannot open 304 to an unsecured connection.
    if (!ctx.secured && ctx.proc == 304)
        refusal = "machine secrets only on a secured connection";
    else if (!ctx.secured && !opts_.plain_ok)
        refusal = "no completed handshake";
    if (refusal) {
        tlog_msg(1, "%s: connection %d: procedure %u refused: %s", opts_.name.c_str(), conn_id(*ctx.conn),
                 ctx.proc, refusal);
        ctx.deny = AUTH_ERROR;
        ctx.why = AUTH_TOOWEAK;
        ctx.reason = refusal;
        return;
    }
    // The first fault that hits ends the chain, so the later ones keep their counts. With both
    // noreply:302*1 and deny:302*1 set, the first call is held and the second is denied.
    if (take("noreply", ctx.proc)) {
        ctx.hold = true;
        ctx.reason = "fault noreply";
    } else if (take("close", ctx.proc)) {
        ctx.drop = true;
        ctx.reason = "fault close";
    } else if (take("deny", ctx.proc)) {
        ctx.deny = AUTH_ERROR;
        ctx.why = AUTH_FAILED;
        ctx.reason = "fault deny";
    } else if (take("garbage", ctx.proc)) {
        ctx.accept = GARBAGE_ARGS;
        ctx.reason = "fault garbage";
    }
    // Outside the chain, so a delay can combine with one of the faults above, and its count goes
    // down on such a call too.
    if (take("delay", ctx.proc)) ctx.delay_ms = faults().delay_ms[ctx.proc];
}

MgmtProgram::Fn MgmtProgram::handler_of(uint32_t number) {
    switch (number) {
        case 20000:
            return &MgmtProgram::probe;
        case 22000:
            return &MgmtProgram::get_name;
        case 300:
            return &MgmtProgram::get_health;
        case 301:
            return &MgmtProgram::set_health;
        case 302:
            return &MgmtProgram::get_static;
        case 303:
            return &MgmtProgram::get_dynamic;
        case 304:
            return &MgmtProgram::get_secret;
        case 305:
            return &MgmtProgram::merge_secret;
        case 306:
            return &MgmtProgram::restore_secret;
        case 307:
            return &MgmtProgram::update_config;
        default:
            return nullptr;
    }
}

// Runs after the gate. A number without a handler leaves the result as it came in.
void MgmtProgram::call(const ProcInfo *pi, CallCtx &ctx, void *args, void *res) {
    if (opts_.echo) {
        echo(pi, ctx, args, res);
    } else if (Fn fn = handler_of(pi->number)) {
        (this->*fn)(ctx, args, res);
    }
    // A refused, held or dropped call has no status to force or report, and its status fault is
    // not counted down. A negative deny means the call was not denied.
    if (ctx.accept != SUCCESS || ctx.deny >= 0 || ctx.hold || ctx.drop || pi->res == &k_none_info) return;
    // Every result begins with its 32-bit status word (an int result is nothing else).
    if (take("status", pi->number)) {
        // The handler has already run, so its effects remain: status:307=-5 still stores the
        // package. Only the first four bytes change; data behind the status word is still sent.
        int32_t forced = faults().status[pi->number];
        memcpy(res, &forced, sizeof forced);
    }
    ctx.has_status = true;
    memcpy(&ctx.status, res, sizeof(int32_t));
}

// Compares the decoded argument with one generated from the seed, so a codec mismatch between the
// two sides shows up as SYSTEM_ERR. The result is filled from the next seed: with echo_seed 7 the
// argument is checked against 7 and the answer made from 8.
void MgmtProgram::echo(const ProcInfo *pi, CallCtx &ctx, void *args, void *res) {
    if (pi->number >= 300 && pi->number <= 307) {
        const char *host = static_cast<const char *>(args);  // every argument of 300 to 307 begins so
        ctx.note = "host " + journal_text(std::string(host, strnlen(host, k_host_chars)));
    }
    Value expect(pi->arg, proc_fill_seed(opts_.echo_seed, pi->number));
    if (!pi->arg->equal(args, expect.get())) {
        ctx.accept = SYSTEM_ERR;
        ctx.reason = "the argument is not the seed's";
        return;
    }
    pi->res->fill(res, proc_fill_seed(opts_.echo_seed + 1, pi->number));
}

// The host argument, up to its first NUL within its 128 characters; refused (GARBAGE_ARGS) when it holds
// a '/' or a character outside printable ASCII, as it becomes part of a file name.
bool MgmtProgram::host_of(CallCtx &ctx, const char *host, std::string *out) {
    // The field need not hold a NUL; strnlen stops at 128 characters.
    out->assign(host, strnlen(host, k_host_chars));
    ctx.note = "host " + journal_text(*out);
    for (char c : *out) {
        // Bytes from 0x80 up are caught whether char is signed or not: as negative values they are
        // below 0x20, as positive ones above 0x7e.
        if (c < 0x20 || c > 0x7e || c == '/') {
            ctx.accept = GARBAGE_ARGS;
            ctx.reason = "host name with a '/' or a character outside printable ASCII";
            return false;
        }
    }
    return true;
}

void MgmtProgram::probe(CallCtx &, void *, void *res) {
    *static_cast<int32_t *>(res) = opts_.probe_result;
}

void MgmtProgram::get_name(CallCtx &, void *, void *res) {
    auto *r = static_cast<GetNameRes *>(res);
    r->m1 = 0;
    // Copies one byte less than the field holds, so the zeroed record keeps its final NUL even
    // when the name is cut.
    strncpy(r->m2, opts_.name.c_str(), sizeof r->m2 - 1);
}

void MgmtProgram::get_health(CallCtx &ctx, void *args, void *res) {
    std::string host;
    if (!host_of(ctx, static_cast<BrevanGetHbStatusArgs *>(args)->host, &host)) return;
    auto *r = static_cast<RPC_GET_BREVAN_HEALTH_STATUS *>(res);
    std::string image;
    int rc = state_.read_input("health", HEALTH_IMAGE_BYTES, &image);
    // A short file also reads with rc 0, so the size is checked before the image is loaded.
    if (rc == 0 && image.size() == HEALTH_IMAGE_BYTES) {
        health_image_load(reinterpret_cast<const uint8_t *>(image.data()), &r->health);
    } else if (rc == -ENOENT) {
        BREVAN_HEALTH_STATUS &h = r->health;
        h.hb_update_time = uint32_t(bv_wall_sec());
        h.failover_status = 1;
        h.transport_ok = h.application_ok = h.auth_ok = h.logger_ok = h.comm_ok = 1;
        fmh_detail(h, FMH_SELFMON_OK) = 1;
        strncpy(h.virtual_ip, opts_.vip.c_str(), sizeof h.virtual_ip - 1);
    } else {
        // Both wrong sizes become -EINVAL: a short image arrives with rc 0, a long one with
        // -EFBIG. Other read errors are passed on unchanged.
        r->status = rc == 0 || rc == -EFBIG ? -EINVAL : rc;
        tlog_msg(1, "%s: health: not a 1036-byte image (%d)", opts_.name.c_str(), rc);
    }
}

void MgmtProgram::set_health(CallCtx &ctx, void *args, void *res) {
    auto *a = static_cast<RPC_SET_BREVAN_HEALTH_STATUS *>(args);
    std::string host;
    if (!host_of(ctx, a->host, &host)) return;
    uint8_t image[HEALTH_IMAGE_BYTES];
    health_image_store(a->health, image);
    int rc = state_.store_received("health." + host, image, sizeof image);
    *static_cast<int32_t *>(res) = rc;
    tlog_msg(1, "%s: health of %s (failover_status %u) %s", opts_.name.c_str(), journal_text(host).c_str(),
             a->health.failover_status, rc == 0 ? "stored" : strerror(-rc));
    std::function<void(const BREVAN_HEALTH_STATUS &)> hook;
    {
        std::lock_guard<std::mutex> lk(mu_);
        hook = status_hook_;
    }
    // Called on a copy and without mu_, so the hook may itself call set_fault or set_status_hook
    // without a deadlock. It runs on the connection's thread before the answer goes out, and also
    // when storing failed.
    if (hook) hook(a->health);
}

void MgmtProgram::set_status_hook(std::function<void(const BREVAN_HEALTH_STATUS &)> hook) {
    std::lock_guard<std::mutex> lk(mu_);
    status_hook_ = std::move(hook);
}

void MgmtProgram::get_static(CallCtx &ctx, void *args, void *res) {
    get_file(ctx, static_cast<BrevanGetXMLArgs *>(args)->host, "static.conf", res);
}

void MgmtProgram::get_dynamic(CallCtx &ctx, void *args, void *res) {
    get_file(ctx, static_cast<BrevanGetDynXMLArgs *>(args)->host, "dynamic.conf", res);
}

void MgmtProgram::get_file(CallCtx &ctx, const char *host_arg, const char *file, void *res) {
    std::string host;
    if (!host_of(ctx, host_arg, &host)) return;
    auto *r = static_cast<FileRes *>(res);
    std::string bytes;
    // What the client's decoder would refuse is not sent.
    int rc = state_.read_input(file, qln_xdr_alloc_limit(), &bytes);
    if (rc != 0) {
        r->status = rc;
        return;
    }
    // Asks for at least one byte, because malloc(0) may return null and an empty file would then
    // be answered as -ENOMEM.
    r->data_val = static_cast<char *>(malloc(bytes.size() ? bytes.size() : 1));
    if (r->data_val == nullptr) {
        r->status = -ENOMEM;
        return;
    }
    memcpy(r->data_val, bytes.data(), bytes.size());
    r->data_len = uint32_t(bytes.size());
}

void MgmtProgram::get_secret(CallCtx &ctx, void *args, void *res) {
    std::string host;
    if (!host_of(ctx, static_cast<BrevanGetSecretArgs *>(args)->host, &host)) return;
    auto *r = static_cast<BrevanGetSecretRes *>(res);
    // Copies the records under the state's lock, so the result can be built without holding it.
    std::vector<MachineRecord> all = state_.with_lock([&] { return machines_.all(); });
    if (!all.empty()) {
        r->machines_val =
            static_cast<SANAuthMachineManager *>(calloc(all.size(), sizeof(SANAuthMachineManager)));
        if (r->machines_val == nullptr) {
            r->status = -ENOMEM;
        } else {
            // The length is set only once the array exists, so neither the encoder nor the wipe
            // below sees a count without memory behind it.
            r->machines_len = uint32_t(all.size());
            for (size_t i = 0; i < all.size(); i++) {
                SANAuthMachineManager &m = r->machines_val[i];
                m.machine_id = all[i].machine_id;
                memcpy(m.handle, all[i].handle, sizeof m.handle);
                memcpy(m.secret, all[i].secret, sizeof m.secret);
                memcpy(m.machine_name, all[i].machine_name, sizeof m.machine_name);
                m.extra = all[i].extra;
            }
        }
        OPENSSL_cleanse(all.data(), all.size() * sizeof all[0]);
    }
    // The encoder still needs the secrets after this handler returns, so the result is wiped just
    // before its release, while the working copy is wiped at once.
    ctx.before_release = [r] {
        if (r->machines_val) OPENSSL_cleanse(r->machines_val, r->machines_len * sizeof r->machines_val[0]);
    };
}

void MgmtProgram::merge_secret(CallCtx &ctx, void *args, void *res) {
    auto *a = static_cast<BrevanMergeSecretArgs *>(args);
    // Set before the host check, so the secrets in the argument are wiped even when the host is
    // refused.
    ctx.before_release = [a] {
        if (a->machines_val) OPENSSL_cleanse(a->machines_val, a->machines_len * sizeof a->machines_val[0]);
    };
    std::string host;
    if (!host_of(ctx, a->host, &host)) return;
    std::vector<MachineRecord> in(a->machines_len);
    for (uint32_t i = 0; i < a->machines_len; i++) {
        const SANAuthMachineManager &m = a->machines_val[i];
        in[i].machine_id = m.machine_id;
        memcpy(in[i].handle, m.handle, sizeof m.handle);
        memcpy(in[i].secret, m.secret, sizeof m.secret);
        memcpy(in[i].machine_name, m.machine_name, sizeof m.machine_name);
        in[i].extra = m.extra;
    }
    std::string err;
    // The merge runs under the same lock as the copy in get_secret, so a reader gets the records
    // from before or after it, not a mixture.
    bool ok = state_.with_lock([&] { return machines_.merge(in, &err); });
    if (!in.empty()) OPENSSL_cleanse(in.data(), in.size() * sizeof in[0]);
    *static_cast<int32_t *>(res) = ok ? 0 : -EIO;
    tlog_msg(1, "%s: %u machine records from %s %s%s", opts_.name.c_str(), a->machines_len,
             journal_text(host).c_str(), ok ? "merged" : "not merged: ", err.c_str());
}

// Checks and notes the host but leaves the registry untouched.
void MgmtProgram::restore_secret(CallCtx &ctx, void *args, void *res) {
    std::string host;
    if (!host_of(ctx, static_cast<BrevanRestorSecretArgs *>(args)->host, &host)) return;
    *static_cast<int32_t *>(res) = 0;
}

void MgmtProgram::update_config(CallCtx &ctx, void *args, void *res) {
    auto *a = static_cast<BrevanUpdateArgs *>(args);
    std::string host;
    if (!host_of(ctx, a->host, &host)) return;
    std::string name;
    // The state picks the file name and returns it in name, which is logged only on success.
    int rc = state_.store_update(a->data_val, a->data_len, &name);
    *static_cast<int32_t *>(res) = rc;
    tlog_msg(1, "%s: package of %u bytes from %s %s%s", opts_.name.c_str(), a->data_len,
             journal_text(host).c_str(),
             rc == 0 ? "stored as " : "not stored: ", rc == 0 ? name.c_str() : strerror(-rc));
}

}  // namespace fakepartner
