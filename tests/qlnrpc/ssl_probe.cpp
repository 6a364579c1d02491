// Runs the secure channel's derivations on inputs given on the command line and prints the results in
// hex, so that a reference written apart from this code can check them:
//   qlnrpc_ssl_probe pre=HEX cr=HEX sr=HEX cmsgs=HEX smsgs=HEX hash=TEXT msr=HEX mcr=HEX name=TEXT
// pre is the premaster secret (64 or 128 bytes), cr/sr the handshake's randoms, cmsgs/smsgs what each
// hash pair is fed, hash a crypt string, msr/mcr the registration's randoms.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "crypto.h"
#include "qln_secure_proto.h"

using namespace qlnrpc;

namespace {

bool unhex(const std::string &h, std::string *out) {
    if (h.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < h.size(); i += 2) {
        char *end;
        std::string pair = h.substr(i, 2);
        long v = strtol(pair.c_str(), &end, 16);
        if (*end) return false;
        out->push_back(char(v));
    }
    return true;
}

void print(const char *name, const void *p, size_t n) {
    printf("%s ", name);
    for (size_t i = 0; i < n; i++) printf("%02x", static_cast<const unsigned char *>(p)[i]);
    printf("\n");
}

const unsigned char *uc(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

// Feeds the bytes in uneven pieces, so the running hashes are taken incrementally.
void feed(rpc_ssl_state *s, bool client, const std::string &m) {
    for (size_t pos = 0, step = 1; pos < m.size(); pos += step, step = step * 3 % 61 + 1) {
        uint32_t n = uint32_t(std::min(step, m.size() - pos));
        client ? ssl_hash_client_message(s, uc(m) + pos, n) : ssl_hash_server_message(s, uc(m) + pos, n);
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::map<std::string, std::string> in;
    for (int i = 1; i < argc; i++) {
        const char *eq = strchr(argv[i], '=');
        if (!eq) return 2;
        std::string key(argv[i], size_t(eq - argv[i])), v = eq + 1, bytes;
        if (key != "hash" && key != "name") {
            if (!unhex(v, &bytes)) return 2;
            v = bytes;
        }
        in[key] = v;
    }
    for (const char *k : {"pre", "cr", "sr", "cmsgs", "smsgs", "hash", "msr", "mcr", "name"}) {
        if (!in.count(k)) return 2;
    }
    if ((in["pre"].size() != 64 && in["pre"].size() != 128) || in["cr"].size() != 32 ||
        in["sr"].size() != 32 || in["msr"].size() != 32 || in["mcr"].size() != 32)
        return 2;

    rpc_ssl_state s{};
    s.dh_len = unsigned(in["pre"].size());
    memcpy(s.premaster_secret, in["pre"].data(), s.dh_len);
    memcpy(s.client_random, in["cr"].data(), 32);
    memcpy(s.server_random, in["sr"].data(), 32);
    compute_master_secret(&s);
    print("master", s.master_secret, 48);

    compute_keys(&s);
    print("client_mac_key", s.client_write_mac.key, 16);
    print("server_mac_key", s.server_write_mac.key, 16);
    unsigned char stream[32];
    for (unsigned char &b : stream) b = permutation_cipher_next(&s.client_write_cipher);
    print("client_key_stream", stream, sizeof stream);
    for (unsigned char &b : stream) b = permutation_cipher_next(&s.server_write_cipher);
    print("server_key_stream", stream, sizeof stream);

    ssl_start_handshake_hashes(&s);
    feed(&s, true, in["cmsgs"]);
    feed(&s, false, in["smsgs"]);
    unsigned char fin[SSL_FINISHED_BYTES];
    finalize_client_handshake_hashes(&s, fin);
    print("client_finished", fin, sizeof fin);
    finalize_server_handshake_hashes(&s, fin);
    print("server_finished", fin, sizeof fin);

    compute_password_proof(&s, in["hash"].data(), uint32_t(in["hash"].size()));
    print("client_proof", s.client_proof, 16);
    print("server_proof", s.server_proof, 16);

    unsigned char secret[QLN_SECRET_BYTES];
    make_new_secret(secret, s.master_secret, uc(in["msr"]), uc(in["mcr"]));
    print("machine_secret", secret, sizeof secret);

    UnicodeName u;
    MakeUnicodeName(&u, in["name"].c_str());
    print("unicode_name", u.units, sizeof u.units);
    unsigned char h[QLN_HANDLE_BYTES];
    hash_machine_name(in["name"].c_str(), h);
    print("name_hash", h, sizeof h);
    return 0;
}
