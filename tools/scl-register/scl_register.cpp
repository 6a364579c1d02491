// scl-register: registers this machine with a partner's management server (the monitor's own
// registration functions) and stores the machine secret in brevan.scl under the server name. Prints the
// result code, never a password, a hash or the secret.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <openssl/crypto.h>

#include "fm_globals.h"
#include "fm_register.h"
#include "tool_help.h"
#include "tool_secret.h"

namespace {

const char k_usage[] =
    "usage: scl-register --host ADDR --server-name NAME --machine NAME --user U\n"
    "                    (--password-file F | --hash-file F) [--dir D]\n"
    "Registers the machine NAME with the partner server at the dotted address ADDR (port 11580) and\n"
    "stores the machine secret for NAME in brevan.scl of this server's configuration folder (with --dir,\n"
    "of the sibling folder D). The user proves the password in F, or with --hash-file the stored crypt\n"
    "hash in F (user root only). F must be a regular file closed to group and others (chmod 600).\n"
    "Prints \"result N\": 0 registered and stored, -101 no connection, -102 no secure channel, -103 the\n"
    "user refused, -104 the machine refused, -105 the secret not stored.\n"
    "\n"
    "Options:\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and the source revision and exit\n";

struct Options {
    std::string host, server, machine, user, password_file, hash_file, dir;
};

// The options into o; false with the word that was wrong, or what is missing, in why.
bool parse(int argc, char **argv, Options *o, std::string *why) {
    struct {
        const char *name;
        std::string *value;
    } table[] = {{"--host", &o->host}, {"--server-name", &o->server},          {"--machine", &o->machine},
                 {"--user", &o->user}, {"--password-file", &o->password_file}, {"--hash-file", &o->hash_file},
                 {"--dir", &o->dir}};
    for (int i = 1; i < argc; i++) {
        std::string *v = nullptr;
        for (auto &t : table) {
            if (strcmp(argv[i], t.name) == 0) v = t.value;
        }
        if (v == nullptr) return *why = std::string("unknown option ") + argv[i], false;
        if (!v->empty()) return *why = std::string(argv[i]) + " given twice", false;
        if (i + 1 >= argc || argv[i + 1][0] == '\0')
            return *why = std::string(argv[i]) + " needs a value", false;
        *v = argv[++i];
    }
    if (o->host.empty() || o->server.empty() || o->machine.empty() || o->user.empty())
        return *why = "--host, --server-name, --machine and --user are needed", false;
    if (o->password_file.empty() == o->hash_file.empty())
        return *why = "one of --password-file and --hash-file is needed", false;
    if (!o->hash_file.empty() && (o->user != "root" || !o->dir.empty()))
        return *why = "--hash-file is for the user root without --dir", false;
    return true;
}

// The first line of a file only its owner may read or write, never through a link.
bool read_private_line(const std::string &path, std::string *line) {
    return tool_read_private_line("scl-register", path, line, O_NOFOLLOW);
}

std::string g_hash;  // the hash given with --hash-file, for the root form's source

int hash_from_file(char *out, size_t size) {
    if (g_hash.empty() || g_hash.size() > FM_ROOT_HASH_MAX || g_hash.size() >= size) return -1;
    memcpy(out, g_hash.c_str(), g_hash.size() + 1);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (argc == 2) {
        if (int rc = tool_help_version(argc, argv, "scl-register", k_usage); rc >= 0) return rc;
    }
    std::string why;
    if (!parse(argc, argv, &o, &why)) return tool_usage_error(2, "scl-register", "%s", why.c_str());
    if (o.machine.size() >= FM_NAME_CHARS) {
        fprintf(stderr, "scl-register: the machine name has at most %d characters\n", FM_NAME_CHARS - 1);
        return 2;
    }
    std::string password;
    bool by_hash = !o.hash_file.empty();
    if (!read_private_line(by_hash ? o.hash_file : o.password_file, by_hash ? &g_hash : &password)) return 1;
    if (by_hash) fm_set_root_hash_source(hash_from_file);

    unsigned char secret[FMS_SECRET_BYTES] = {};
    int sock = -1;
    errno = 0;
    CLIENT *c = fixport_clnt_create(o.host.c_str(), FM_SECURE_PROG, FM_SECURE_VERS, "tcp", 0, &sock);
    if (c == nullptr)
        fprintf(stderr, "scl-register: no connection to %s port %u\n", o.host.c_str(), FM_RPC_PORT);
    // Stored under the given server name, not the address text.
    int r = by_hash ? create_local_ssl_secret(c, o.server.c_str(), o.machine.c_str(), secret)
                    : create_ssl_secret_ex(c, o.server.c_str(), o.machine.c_str(), o.user.c_str(),
                                           password.c_str(), secret, o.dir.empty() ? nullptr : o.dir.c_str());
    Destroy_Clnt(&c, &sock);
    OPENSSL_cleanse(password.data(), password.size());
    OPENSSL_cleanse(g_hash.data(), g_hash.size());
    OPENSSL_cleanse(secret, sizeof secret);
    printf("result %d\n", r);
    return r == 0 ? 0 : 1;
}
