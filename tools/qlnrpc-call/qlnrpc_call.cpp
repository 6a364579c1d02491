// Makes calls with the RPC client to a server on a loopback address and prints each step's status:
//   qlnrpc-call --port P [--server 127.X.Y.Z] [--prog N] [--vers N] [--proc N]
//               [--user U --password-file F | --user U --hash-file F]
//               [--register NAME --secret-out F] [--machine NAME --secret-file F]
//               [--host NAME] [--health-file F] [--data-file F]
// --user or --register runs the full handshake first, --machine the resumed session of a registered
// machine. Procedures 300 to 304 and 307 of the management program take the host name --host and go
// through their stubs: 301 sends the 1036-byte health image of --health-file, 307 the bytes of
// --data-file; what they answer is printed field by field (a file as its size and SHA-256, machines as
// id and name, never a secret). Any other procedure takes a void argument; 20000 answers an int, the
// rest nothing. Passwords, hashes and secrets come from files closed to group and others, never from the
// command line, which other users can read.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "TesselRPC.h"
#include "mgmtrpc_health.h"
#include "qln_clnttcp.h"
#include "qln_secure.h"
#include "tool_help.h"
#include "tool_secret.h"

using namespace qlnrpc;
using namespace mgmtrpc;

namespace {

// Drives one RPC client connection through the steps that the options ask for: handshake, user
// login, machine registration, then a single procedure call. parse rejects inconsistent options
// first, and main reads the input and secret files and creates the secret's output file before it
// connects. From then on one clnt_stat carries the outcome from step to step, and a failed step
// skips the later ones. Procedures that take a host name go through call_host_proc, the others
// through a bare call with a void argument.
constexpr uint32_t k_int_proc = 20000;
constexpr size_t k_host_chars = 128;

// An empty string means that the option was not given, which is why text refuses empty values.
// proc needs its own flag because 0 is a valid procedure number.
struct Options {
    std::string server = "127.0.0.1";
    uint32_t port = 0, prog = 0x2053514B, vers = 1, proc = 0;
    bool have_proc = false;
    std::string user, password_file, hash_file, register_name, secret_out, machine, secret_file;
    std::string host, health_file, data_file;
};

const char kUsage[] =
    "usage: qlnrpc-call --port P [--server 127.X.Y.Z] [--prog N] [--vers N] [--proc N]\n"
    "                   [--user U --password-file F | --user U --hash-file F]\n"
    "                   [--register NAME --secret-out F] [--machine NAME --secret-file F]\n"
    "                   [--host NAME] [--health-file F] [--data-file F]\n"
    "--host NAME (at most 127 ASCII characters) goes with --proc 300 to 304 and 307, --health-file\n"
    "with 301, --data-file with 307.\n"
    "\n"
    "Options:\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and the source revision and exit\n";

int usage() {
    fputs(kUsage, stderr);
    return 2;
}

// The failover procedures that go through their stubs with a host name.
bool host_proc(const Options &o) {
    return o.prog == TesselRPC_PROG && o.vers == TesselRPC_VERS && o.have_proc &&
           ((o.proc >= 300 && o.proc <= 304) || o.proc == 307);
}

// Base 0 takes decimal, 0x and octal. 0xFFFFFFFF is accepted; 0x100000000 is refused by the
// comparison where long has 64 bits, and through errno where it has 32.
bool number(const char *s, uint32_t *out) {
    char *end;
    errno = 0;
    unsigned long v = strtoul(s, &end, 0);
    if (*s == '\0' || *end != '\0' || errno || v > 0xFFFFFFFFul) return false;
    *out = uint32_t(v);
    return true;
}

bool text(const char *s, std::string *out) {
    *out = s;
    return !out->empty();
}

// Options come strictly in pairs, so a last option without a value fails. A repeated option keeps
// its last value. It prints nothing itself; main answers false with the usage text.
bool parse(int argc, char **argv, Options *o) {
    bool have_port = false;
    for (int i = 1; i < argc; i++) {
        if (i + 1 >= argc) return false;
        const char *opt = argv[i], *val = argv[++i];
        bool ok;
        if (!strcmp(opt, "--port"))
            ok = have_port = number(val, &o->port) && o->port > 0 && o->port < 65536;
        else if (!strcmp(opt, "--server"))
            ok = text(val, &o->server);
        else if (!strcmp(opt, "--host"))
            ok = text(val, &o->host);
        else if (!strcmp(opt, "--health-file"))
            ok = text(val, &o->health_file);
        else if (!strcmp(opt, "--data-file"))
            ok = text(val, &o->data_file);
        else if (!strcmp(opt, "--prog"))
            ok = number(val, &o->prog);
        else if (!strcmp(opt, "--vers"))
            ok = number(val, &o->vers);
        else if (!strcmp(opt, "--proc"))
            ok = o->have_proc = number(val, &o->proc);
        else if (!strcmp(opt, "--user"))
            ok = text(val, &o->user);
        else if (!strcmp(opt, "--password-file"))
            ok = text(val, &o->password_file);
        else if (!strcmp(opt, "--hash-file"))
            ok = text(val, &o->hash_file);
        else if (!strcmp(opt, "--register"))
            ok = text(val, &o->register_name);
        else if (!strcmp(opt, "--secret-out"))
            ok = text(val, &o->secret_out);
        else if (!strcmp(opt, "--machine"))
            ok = text(val, &o->machine);
        else if (!strcmp(opt, "--secret-file"))
            ok = text(val, &o->secret_file);
        else
            ok = false;
        if (!ok) return false;
    }
    bool secured = !o->user.empty() || !o->register_name.empty() || !o->machine.empty();
    // At most 127 characters, so that the 128-byte host field keeps a NUL. set_host copies without
    // a check of its own and depends on this one.
    bool host_ok = o->host.size() < k_host_chars;
    // The test c > 0 also rejects bytes from 0x80 up where char is signed; where it is unsigned, c
    // < 0x7f does so.
    for (char c : o->host) host_ok &= c > 0 && c < 0x7f;
    if (host_proc(*o) ? o->host.empty() || !host_ok : !o->host.empty()) return false;
    // Fails when both sides agree: 301 without a file gives true == true, and a file with another
    // procedure gives false == false. The data file and 307 follow the same pattern, so the two
    // files cannot both be given.
    if (o->health_file.empty() == (host_proc(*o) && o->proc == 301)) return false;
    if (o->data_file.empty() == (host_proc(*o) && o->proc == 307)) return false;
    // There must be something to do, a procedure or a secured session. --user needs exactly one of
    // the password and hash files, and --register and --machine each come with their own secret
    // file or not at all.
    return have_port && (o->have_proc || secured) &&
           o->user.empty() == (o->password_file.empty() && o->hash_file.empty()) &&
           (o->password_file.empty() || o->hash_file.empty()) &&
           o->register_name.empty() == o->secret_out.empty() && o->machine.empty() == o->secret_file.empty();
}

// The first line of a file that only its owner may read or write.
bool read_secret_line(const std::string &path, std::string *line) {
    return tool_read_private_line("qlnrpc-call", path, line);
}

// On failure secret may already be partly filled. The caller's buffer sits in Secrets, whose
// destructor wipes it either way.
bool read_secret(const std::string &path, unsigned char secret[QLN_SECRET_BYTES]) {
    std::string hex;
    if (!read_secret_line(path, &hex)) return false;
    bool ok = hex.size() == 2 * QLN_SECRET_BYTES;
    auto digit = [](char c) {
        // The low four bits of 'a' and 'A' are both 1, and adding 9 gives 10; '0' to '9' carry
        // their value there already. So "4f" becomes 4 << 4 | 15 = 79.
        return isxdigit(static_cast<unsigned char>(c)) ? (c & 0xF) + (c > '9' ? 9 : 0) : -1;
    };
    for (size_t i = 0; ok && i < QLN_SECRET_BYTES; i++) {
        int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
        ok = hi >= 0 && lo >= 0;
        secret[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    // Wiped whether or not the digits were good, since the text is as sensitive as the bytes it
    // spells.
    OPENSSL_cleanse(hex.data(), hex.size());
    if (!ok) fprintf(stderr, "qlnrpc-call: %s: not a machine secret (96 hex digits)\n", path.c_str());
    return ok;
}

// Writes the one-line form that read_secret takes back. The descriptor stays open for the caller
// to close.
bool write_secret(int fd, const unsigned char secret[QLN_SECRET_BYTES]) {
    // Two digits a byte, plus two. The last snprintf puts its NUL at 2 * QLN_SECRET_BYTES, where
    // the newline then replaces it, so 2 * QLN_SECRET_BYTES + 1 bytes are written.
    char hex[2 * QLN_SECRET_BYTES + 2];
    for (size_t i = 0; i < QLN_SECRET_BYTES; i++) snprintf(hex + 2 * i, 3, "%02x", secret[i]);
    hex[2 * QLN_SECRET_BYTES] = '\n';
    // fsync is part of success, so the secret counts as kept only once the system reports it
    // stored.
    bool ok = write(fd, hex, 2 * QLN_SECRET_BYTES + 1) == ssize_t(2 * QLN_SECRET_BYTES + 1) && fsync(fd) == 0;
    OPENSSL_cleanse(hex, sizeof hex);
    return ok;
}

// A whole regular file of at most max bytes.
bool read_input(const std::string &path, size_t max, std::string *bytes) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        fprintf(stderr, "qlnrpc-call: %s: %s\n", path.c_str(), strerror(errno));
        if (fd >= 0) close(fd);
        return false;
    }
    // Refusing anything but a regular file means that a pipe or device cannot feed the read loop
    // without end.
    bool ok = S_ISREG(st.st_mode) && uint64_t(st.st_size) <= max;
    if (!ok) fprintf(stderr, "qlnrpc-call: %s: not a regular file of at most %zu bytes\n", path.c_str(), max);
    char buf[65536];
    while (ok) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fprintf(stderr, "qlnrpc-call: %s: %s\n", path.c_str(), strerror(errno));
            ok = false;
        }
        if (n <= 0) break;
        bytes->append(buf, size_t(n));
    }
    close(fd);
    // The size is checked again because the file may have grown after fstat.
    return ok && bytes->size() <= max;
}

// Peer text as it may be printed: up to its NUL, anything but printable ASCII as '?'.
std::string printable(const char *s, size_t n) {
    std::string out;
    // The bound n keeps the loop inside a fixed array that has no NUL. An escape byte 0x1b comes
    // out as '?', so a server's text cannot send control sequences to the terminal.
    for (size_t i = 0; i < n && s[i]; i++) out += (s[i] >= 0x20 && s[i] < 0x7f) ? s[i] : '?';
    return out;
}

// name must be shorter than k_host_chars, as parse has made sure. The arguments are declared
// without an initialiser, so the memset is what gives the rest of the field defined zeros.
void set_host(char host[k_host_chars], const std::string &name) {
    memset(host, 0, k_host_chars);
    memcpy(host, name.data(), name.size());
}

// One of the failover procedures through its stub; prints what it answered. Answers the call's status.
clnt_stat call_host_proc(CLIENT *clnt, const Options &o, const std::string &input) {
    clnt_stat st;
    int32_t result = 0;
    if (o.proc == 300) {
        BrevanGetHbStatusArgs a;
        set_host(a.host, o.host);
        RPC_GET_BREVAN_HEALTH_STATUS r{};
        // Each branch presets its result before the call, so the printed value never comes from
        // uninitialised memory.
        r.status = -2;
        st = brevangethbstatus_1(&a, &r, clnt);
        printf("status %u\n", unsigned(st));
        if (st != RPC_SUCCESS) return st;
        const BREVAN_HEALTH_STATUS &h = r.health;
        // The labels follow the health record's field names; selfmon_ok has no member of its own
        // here and is taken from detail[0].
        printf(
            "result %d\nfailover_status %u\ntransport_ok %u\napplication_ok %u\nauth_ok %u\nlogger_ok %u\n"
            "comm_ok %u\nselfmon_ok %u\nvirtual_ip %s\n",
            r.status, h.failover_status, h.transport_ok, h.application_ok, h.auth_ok, h.logger_ok, h.comm_ok,
            h.detail[0], printable(h.virtual_ip, sizeof h.virtual_ip).c_str());
        return st;
    }
    if (o.proc == 302 || o.proc == 303) {
        BrevanGetXMLArgs a;  // the dynamic configuration's argument has the same single host name
        static_assert(sizeof(BrevanGetXMLArgs) == sizeof(BrevanGetDynXMLArgs));
        set_host(a.host, o.host);
        FileRes r{};
        r.status = -1000;
        if (o.proc == 302) {
            st = brevangetxml_1(&a, &r, clnt);
        } else {
            BrevanGetDynXMLArgs d;
            memcpy(d.host, a.host, sizeof d.host);
            st = brevangetdynxml_1(&d, &r, clnt);
        }
        printf("status %u\n", unsigned(st));
        if (st != RPC_SUCCESS) return st;
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int md_len = 0;
        // An answer without data has a null pointer, which "" replaces. With length 0 the digest
        // printed is then that of an empty file.
        EVP_Digest(r.data_val ? r.data_val : "", r.data_len, md, &md_len, EVP_sha256(), nullptr);
        printf("result %d\nbytes %u\nsha256 ", r.status, r.data_len);
        for (unsigned i = 0; i < md_len; i++) printf("%02x", md[i]);
        printf("\n");
        // Releases what decoding allocated for data_val, so it has to come after the digest and
        // the length have been used.
        clnt->cl_ops->cl_freeres(clnt, xdr_proc<xdr_FileRes>, &r);
        return st;
    }
    if (o.proc == 304) {
        BrevanGetSecretArgs a;
        set_host(a.host, o.host);
        BrevanGetSecretRes r{};
        r.status = -1000;
        st = brevangetsecret_1(&a, &r, clnt);
        printf("status %u\n", unsigned(st));
        if (st == RPC_SUCCESS) {
            printf("result %d\nmachines %u\n", r.status, r.machines_len);
            for (uint32_t i = 0; i < r.machines_len; i++) {
                const SANAuthMachineManager &m = r.machines_val[i];
                printf("machine %d %s\n", m.machine_id,
                       printable(m.machine_name, sizeof m.machine_name).c_str());
            }
        }
        // The decoded machine records can hold secrets although only id and name are printed. They
        // are wiped before cl_freeres, because freed memory could no longer be reached, and this
        // happens whatever the status was.
        if (r.machines_val) OPENSSL_cleanse(r.machines_val, r.machines_len * sizeof r.machines_val[0]);
        clnt->cl_ops->cl_freeres(clnt, xdr_proc<xdr_BrevanGetSecretRes>, &r);
        return st;
    }
    if (o.proc == 301) {
        RPC_SET_BREVAN_HEALTH_STATUS a;
        set_host(a.host, o.host);
        health_image_load(reinterpret_cast<const uint8_t *>(input.data()), &a.health);
        result = -999;
        st = brevansethbstatus_1(&a, &result, clnt);
    } else {
        BrevanUpdateArgs a;
        set_host(a.host, o.host);
        // data_val needs a writable pointer and input is const, so the call works on a copy that
        // lives until the stub returns.
        std::string data = input;
        a.data_len = uint32_t(data.size());
        a.data_val = data.data();
        result = -1000;
        st = brevanupdateconfig_1(&a, &result, clnt);
    }
    printf("status %u\n", unsigned(st));
    if (st == RPC_SUCCESS) printf("result %d\n", result);
    return st;
}

// The destructor wipes both values, so each return from main after the declaration clears them
// without a call of its own.
struct Secrets {
    std::string password;  // or the stored hash
    unsigned char machine_secret[QLN_SECRET_BYTES] = {};
    ~Secrets() {
        OPENSSL_cleanse(password.data(), password.size());
        OPENSSL_cleanse(machine_secret, sizeof machine_secret);
    }
};

}  // namespace

int main(int argc, char **argv) {
    if (int rc = tool_help_version(argc, argv, "qlnrpc-call", kUsage); rc >= 0) return rc;
    Options o;
    if (!parse(argc, argv, &o)) return usage();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(o.port));
    // The top byte in host order decides: 0x7F010203 >> 24 is 127. A host name is refused as well,
    // because inet_pton takes numeric addresses only.
    if (inet_pton(AF_INET, o.server.c_str(), &addr.sin_addr) != 1 ||
        (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
        fprintf(stderr, "qlnrpc-call: --server takes an address in 127.0.0.0/8\n");
        return 2;
    }
    // What is sent is read before anything is sent.
    std::string input;
    // The size has to match exactly: call_host_proc hands the image to health_image_load as a bare
    // pointer, so a shorter input would be read past its end.
    if (!o.health_file.empty() &&
        (!read_input(o.health_file, HEALTH_IMAGE_BYTES, &input) || input.size() != HEALTH_IMAGE_BYTES)) {
        if (input.size() != HEALTH_IMAGE_BYTES && !input.empty())
            fprintf(stderr, "qlnrpc-call: %s: not a %zu-byte health image\n", o.health_file.c_str(),
                    HEALTH_IMAGE_BYTES);
        return 1;
    }
    if (!o.data_file.empty() && !read_input(o.data_file, qln_xdr_alloc_limit(), &input)) return 1;

    Secrets secrets;
    // parse allows one of the two files, so an empty hash_file means the password file. The same
    // test later picks the matching login call.
    if (!o.user.empty() &&
        !read_secret_line(o.hash_file.empty() ? o.password_file : o.hash_file, &secrets.password))
        return 1;
    if (!o.machine.empty() && !read_secret(o.secret_file, secrets.machine_secret)) return 1;
    // Made before anything is registered, so an existing file or a bad path costs no registration.
    int out_fd = -1;
    if (!o.secret_out.empty()) {
        // O_EXCL makes the open fail when the path exists, a symbolic link included. The unlink
        // calls further down therefore concern a file that this run created.
        out_fd = open(o.secret_out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out_fd < 0) {
            fprintf(stderr, "qlnrpc-call: %s: %s\n", o.secret_out.c_str(), strerror(errno));
            return 1;
        }
    }

    int sock = -1;
    CLIENT *clnt = qln_clnttcp_create(&addr, o.prog, o.vers, &sock, 0, 0);
    if (!clnt) {
        const int err = qln_rpc_createerr.cf_error.ru.RE_errno;
        fprintf(stderr, "qlnrpc-call: cannot connect to %s:%u: %s (%s)\n", o.server.c_str(), o.port, strerror(err),
                tool_errno_name(err));
        // Takes away the still empty file, or a second try with the same path would fail on
        // O_EXCL.
        if (out_fd >= 0) unlink(o.secret_out.c_str());
        return 1;
    }

    // Starts as success so that without security options the call goes ahead at once. When
    // --machine is given its resumed session replaces the full handshake, even beside --user or
    // --register.
    clnt_stat st = RPC_SUCCESS;
    if (!o.machine.empty()) {
        st = qln_clnttcp_secure_machine(clnt, o.machine.c_str(), secrets.machine_secret);
        printf("handshake status %u\n", unsigned(st));
    } else if (!o.user.empty() || !o.register_name.empty()) {
        st = qln_clnttcp_secure(clnt);
        printf("handshake status %u\n", unsigned(st));
    }
    if (st == RPC_SUCCESS && !o.user.empty()) {
        st = o.hash_file.empty()
                 ? qln_clnttcp_user_auth(clnt, o.user.c_str(), secrets.password.c_str())
                 : qln_clnttcp_user_auth_by_hash(clnt, o.user.c_str(), secrets.password.c_str());
        printf("auth status %u\n", unsigned(st));
    }
    // out_fd is open exactly when --register was given, because parse ties it to --secret-out. The
    // block runs after a failed login too, to close and remove the file.
    if (out_fd >= 0) {
        unsigned char secret[QLN_SECRET_BYTES];
        uint32_t id = 0;
        if (st == RPC_SUCCESS) {
            st = qln_clnttcp_add_machine(clnt, o.register_name.c_str(), &id, secret);
            printf("register status %u machine_id %u\n", unsigned(st), id);
        }
        // The order of the two operands matters: secret is uninitialised unless the registration
        // succeeded, so it must not be written before st has been checked.
        bool kept = st == RPC_SUCCESS && write_secret(out_fd, secret);
        OPENSSL_cleanse(secret, sizeof secret);
        close(out_fd);
        if (!kept) {
            if (st == RPC_SUCCESS)
                fprintf(stderr, "qlnrpc-call: %s: %s\n", o.secret_out.c_str(), strerror(errno));
            unlink(o.secret_out.c_str());
            // A secret that could not be saved counts as a failed step, so the procedure below is
            // skipped and the exit status is 1.
            if (st == RPC_SUCCESS) st = RPC_FAILED;
        }
    }
    if (st == RPC_SUCCESS && host_proc(o)) {
        st = call_host_proc(clnt, o, input);
    } else if (st == RPC_SUCCESS && o.have_proc) {
        int32_t result = 0;
        bool has_result = o.proc == k_int_proc;
        timeval timeout = {25, 0};
        // One procedure number has its answer decoded as an int; the others use the void decoder
        // with no place for a result. The wait is limited to 25 seconds.
        st = clnt->cl_ops->cl_call(clnt, o.proc, qln_xdr_void, nullptr,
                                   has_result ? xdr_proc<qln_xdr_int> : qln_xdr_void,
                                   has_result ? &result : nullptr, timeout);
        printf("status %u\n", unsigned(st));
        if (st == RPC_SUCCESS && has_result) printf("result %d\n", result);
    }
    clnt->cl_ops->cl_destroy(clnt);
    // The exit status reflects the RPC steps and not the procedure's own answer: a call that
    // succeeds and prints "result -1" still exits 0.
    return st == RPC_SUCCESS ? 0 : 1;
}
