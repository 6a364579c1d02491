/*
 * Turns a command line into PartnerOptions and builds the partner fake from them. One table drives
 * both the parser and the usage text, so an option is added in a single place.
 * FakePartner::start() opens the stores, builds the secure-channel and management programs on one
 * server, applies the faults, starts the primary role if it is enabled and listens last, so no
 * call meets a half-built object. The management program, the primary role and the call journal
 * all work on the same PartnerState.
 */
#include "fp_partner.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qln_xdr.h"

using namespace qlnrpc;

namespace fakepartner {

namespace {

// One row of the options table. apply stores the value and returns false to refuse it; for a row
// without arg the parser passes an empty string and ignores the result.
struct OptionDef {
    const char *name;
    const char *arg;  // null: takes no value
    const char *help;
    bool (*apply)(PartnerOptions *o, const std::string &v);  // null: the help
};

// Accepts 1 to max characters from space to '~'. max does not count a terminating NUL, so 15 suits
// a 16-byte field. Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or
// unsigned (above 0x7e).
bool printable_text(const std::string &v, size_t max) {
    if (v.empty() || v.size() > max) return false;
    for (char c : v) {
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

// A decimal number within [lo, hi], nothing after it.
bool parse_long(const std::string &v, long lo, long hi, long *out) {
    char *end;
    // strtol sets errno on overflow but does not clear it on success, so a leftover value would
    // refuse a good number.
    errno = 0;
    long n = strtol(v.c_str(), &end, 10);
    // The empty check is needed because strtol stops at once on "" and returns 0, with end on the
    // NUL as after a full parse. "12x" leaves end on the 'x' and is refused.
    if (v.empty() || *end != '\0' || errno || n < lo || n > hi) return false;
    *out = n;
    return true;
}

bool parse_port(PartnerOptions *o, const std::string &v) {
    char *end;
    errno = 0;
    long n = strtol(v.c_str(), &end, 10);
    // The range is checked before the cast: 65536 would otherwise become port 0, which asks for
    // any free port.
    if (v.empty() || *end != '\0' || errno || n < 0 || n > 65535) return false;
    o->port = uint16_t(n);
    return true;
}

// The help lists the options in this order. The lambdas capture nothing, which lets them convert
// to the plain function pointer in OptionDef.
const OptionDef k_options[] = {
    {"--host", "ADDRESS",
     "address to listen on (default 127.0.0.1); one outside 127.0.0.0/8 only inside a network namespace "
     "other than process 1's",
     [](PartnerOptions *o, const std::string &v) {
         in_addr a;
         if (inet_pton(AF_INET, v.c_str(), &a) != 1) return false;
         if ((ntohl(a.s_addr) >> 24) != 127 && !in_made_network_namespace()) return false;
         o->host = v;
         return true;
     }},
    {"--port", "N", "port to listen on (default 0: any free one)", parse_port},
    {"--state", "DIR", "state directory (0700, made when missing) holding the machine registry",
     [](PartnerOptions *o, const std::string &v) {
         o->state_dir = v;
         return !v.empty();
     }},
    {"--users", "FILE", "users file (0600): name:crypt-hash[:salt] a line",
     [](PartnerOptions *o, const std::string &v) {
         o->users_file = v;
         return !v.empty();
     }},
    {"--dh", "512|1024", "Diffie-Hellman group of full handshakes (default 1024)",
     [](PartnerOptions *o, const std::string &v) {
         // 0 stands for a refused value; start() would refuse it too.
         o->dh_bits = v == "512" ? 512 : v == "1024" ? 1024 : 0;
         return o->dh_bits != 0;
     }},
    {"--trace-level", "N", "trace level, 0 errors only to 9 everything (default 1)",
     [](PartnerOptions *o, const std::string &v) {
         char *end;
         errno = 0;
         long n = strtol(v.c_str(), &end, 10);
         if (v.empty() || *end != '\0' || errno || n < 0 || n > 9) return false;
         o->trace_level = int(n);
         return true;
     }},
    {"--plain-ok", nullptr, "answer management calls on unsecured connections (never 304)",
     [](PartnerOptions *o, const std::string &) {
         o->mgmt.plain_ok = true;
         return true;
     }},
    {"--echo-seed", "N", "every procedure checks its seeded argument and answers seeded results",
     [](PartnerOptions *o, const std::string &v) {
         char *end;
         errno = 0;
         unsigned long n = strtoul(v.c_str(), &end, 10);
         // strtoul takes a minus sign and wraps the value around, so a leading '-' is refused
         // before the range test.
         if (v.empty() || v[0] == '-' || *end != '\0' || errno || n > 0xFFFFFFFFul) return false;
         // Echo mode has its own flag, so that 0 remains a usable seed.
         o->mgmt.echo = true;
         o->mgmt.echo_seed = uint32_t(n);
         return true;
     }},
    {"--name", "NAME", "the fake's server name (default partner)",
     [](PartnerOptions *o, const std::string &v) {
         o->mgmt.name = v;
         return printable_text(v, 127);
     }},
    {"--vip", "TEXT", "virtual_ip of the default health record (at most 15 characters)",
     [](PartnerOptions *o, const std::string &v) {
         o->mgmt.vip = v;
         return printable_text(v, 15);
     }},
    {"--probe-result", "N", "what procedure 20000 answers (default 1)",
     [](PartnerOptions *o, const std::string &v) {
         char *end;
         errno = 0;
         long n = strtol(v.c_str(), &end, 10);
         if (v.empty() || *end != '\0' || errno || n < INT32_MIN || n > INT32_MAX) return false;
         o->mgmt.probe_result = int32_t(n);
         return true;
     }},
    {"--fault", "SPEC", "a fault of the secure channel or of a procedure (repeatable; below)",
     [](PartnerOptions *o, const std::string &v) {
         std::string err;
         // A trial run on a scratch object: a malformed fault is reported while the command line
         // is read, although the programs that take it do not exist until start(). Each fault is
         // checked on its own.
         if (is_mgmt_fault(v)) {
             MgmtFaults probe;
             if (!set_mgmt_fault(&probe, v, &err)) return false;
         } else {
             SecureKnobs probe;
             if (!set_secure_knob(&probe, v, &err)) return false;
         }
         // The text is kept, not the parsed form; start() applies the faults in the order given.
         o->faults.push_back(v);
         return true;
     }},
    {"--primary-role", nullptr, "play the primary of a pair (below; needs --state)",
     [](PartnerOptions *o, const std::string &) {
         o->primary.enabled = true;
         return true;
     }},
    {"--quorum-guid", "GUID", "the quorum disk of the primary role (under this system root)",
     [](PartnerOptions *o, const std::string &v) {
         o->primary.quorum_guid = v;
         return printable_text(v, 64);
     }},
    {"--on-request", "WORD", "release | confirm | ignore a takeover request (default release)",
     [](PartnerOptions *o, const std::string &v) {
         o->primary.on_request = v;
         return v == "release" || v == "confirm" || v == "ignore";
     }},
    {"--release-delay-ms", "N", "between the confirm (5) and the release (3)",
     [](PartnerOptions *o, const std::string &v) {
         long n;
         if (!parse_long(v, 0, 3600000, &n)) return false;
         o->primary.release_delay_ms = int(n);
         return true;
     }},
    {"--vip-dev", "DEV", "the device the primary role holds --vip on",
     [](PartnerOptions *o, const std::string &v) {
         o->primary.vip_dev = v;
         // The name becomes an argument of ip and arping, where a leading '-' could be read as an
         // option.
         return printable_text(v, 15) && v.find('/') == std::string::npos && v[0] != '-';
     }},
    {"--vip-prefix", "N", "prefix length of the held address (default 32)",
     [](PartnerOptions *o, const std::string &v) {
         long n;
         if (!parse_long(v, 1, 32, &n)) return false;
         o->primary.vip_prefix = int(n);
         return true;
     }},
    {"--help", nullptr, "this text", nullptr},
    {"--version", nullptr, "the version and the source revision", nullptr},
};

}  // namespace

std::string partner_usage() {
    std::string out =
        "usage: fake-partner [options]\n"
        "A partner server for tests: the secure-channel program and every procedure of the\n"
        "management program. Prints \"port N\" once listening; stops on SIGTERM, SIGINT or\n"
        "the end of standard input when that is a pipe. The state directory holds health,\n"
        "static.conf and dynamic.conf (read at every call), machines, received/ and calls.log.\n"
        "With --primary-role it answers a takeover request on the quorum disk or in a status\n"
        "(see --on-request), takes \"ready\" on standard input or in <state>/control, serves\n"
        "again on a status 1 with ip_reacquire, and holds --vip on --vip-dev while it serves.\n"
        "\noptions:\n";
    for (const OptionDef &d : k_options) {
        std::string n = d.name;
        if (d.arg) n += std::string(" ") + d.arg;
        // Pads name and argument to 24 columns, or to two spaces past a longer text: "--port N"
        // has 8 characters and gets 16 spaces.
        n.resize(std::max<size_t>(n.size() + 2, 24), ' ');
        out += "  " + n + d.help + "\n";
    }
    return out + "\nfaults of the management program (P a procedure number):\n" + mgmt_fault_help() +
           "\nfaults of the secure channel:\n" + secure_knob_help();
}

// Stops at the first problem. Options before it have already been written to *o, and so may the
// refused value, so *o should not be used after false.
bool parse_partner_args(int argc, char **argv, PartnerOptions *o, std::string *err) {
    for (int i = 1; i < argc; i++) {
        const OptionDef *def = nullptr;
        for (const OptionDef &d : k_options) {
            // Only the whole word matches, so "--port=5" is an unknown option.
            if (strcmp(argv[i], d.name) == 0) def = &d;
        }
        if (def == nullptr) {
            *err = std::string("unknown option ") + argv[i];
            return false;
        }
        if (def->apply == nullptr) {
            *err = "help";
            return false;
        }
        if (def->arg == nullptr) {
            def->apply(o, "");
            continue;
        }
        if (i + 1 >= argc) {
            *err = std::string(def->name) + " needs " + def->arg;
            return false;
        }
        // The next word is the value whatever it looks like. That lets "--probe-result -9" work,
        // and also means "--name --vip" sets the name to "--vip".
        std::string v = argv[++i];
        if (!def->apply(o, v)) {
            *err = std::string("bad value for ") + def->name + ": " + v;
            return false;
        }
    }
    return true;
}

FakePartner::FakePartner(PartnerOptions opts) : opts_(std::move(opts)) {}

// Stops explicitly because members are destroyed in reverse order: primary_, mgmt_ and secure_
// would go before the server that calls into them.
FakePartner::~FakePartner() {
    stop();
}

// The server stops first, since its calls can reach primary_ through the status hook. The
// destructor calls this again after an explicit stop, so it has to bear repeating.
void FakePartner::stop() {
    server_.stop();
    if (primary_) primary_->stop();
}

void FakePartner::control(const std::string &line) {
    if (primary_) primary_->control(line);
}

// Returns false at the first step that fails and leaves what was built to the destructor. The
// group size is checked again because tests fill PartnerOptions without the parser.
bool FakePartner::start(std::string *err) {
    if (opts_.dh_bits != 512 && opts_.dh_bits != 1024) {
        *err = "the group is 512 or 1024 bits";
        return false;
    }
    if (!opts_.users_file.empty() && !users_.load(opts_.users_file, err)) return false;
    if (!opts_.state_dir.empty() &&
        (!machines_.open(opts_.state_dir, err) || !state_.open(opts_.state_dir, err)))
        return false;
    // Both programs keep working with members of this object and are created only here; before
    // this point secure() and mgmt() would dereference null.
    secure_ = std::make_unique<SecureChannel>(server_, users_, machines_, opts_.dh_bits);
    mgmt_ = std::make_unique<MgmtProgram>(server_, machines_, state_, opts_.mgmt);
    for (const std::string &f : opts_.faults) {
        // The same is_mgmt_fault() test as in the parser decides which program gets the fault.
        if (!(is_mgmt_fault(f) ? mgmt_->set_fault(f, err) : secure_->set_fault(f, err))) return false;
    }
    if (opts_.primary.enabled) {
        PrimaryOptions p = opts_.primary;
        // --vip is stored once, with the management options, and copied here so that the health
        // record and the held address agree.
        p.vip = opts_.mgmt.vip;
        primary_ = std::make_unique<PrimaryRole>(state_, p);
        if (!primary_->start(err)) return false;
        // Set after the role has started and before the server listens, so that an early status
        // call already finds its receiver.
        mgmt_->set_status_hook([this](const mgmtrpc::BREVAN_HEALTH_STATUS &h) { primary_->on_status(h); });
    }
    server_.set_call_log([this](const CallReport &r) { state_.journal(r); });
    return server_.start(opts_.host, opts_.port, err);
}

}  // namespace fakepartner
