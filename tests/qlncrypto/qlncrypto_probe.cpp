// Runs the crypto module on values given on the command line and prints the results in hex, so that
// openssl and the Python reference can check them from outside.
//
//   rc4 KEYHEX N                 N key-stream bytes
//   md5 FILE | sha1 FILE         digest of a file, fed in pieces of 1, 63, 64 and 65 bytes in turn
//   mac KEYHEX SEQHEX DATAHEX..  the record-stream MAC of each message in turn, then the sequence
//   pool N                       N draws (get_random, get_random32 alternately) on the fixed stream
//   dhpair NBITS                 a fresh private key and its public value
//   dhsecret NBITS PUBHEX PRIVHEX
//   primes                       DH_p512 and DH_p1024
//   hash PW SALT                 hashpasswd, or "(null)"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto.h"
#include "crypto_test_util.h"
#include "dh.h"
#include "passwd.h"

using namespace qlnrpc;

namespace {

int usage() {
    std::fprintf(stderr, "usage: qlncrypto_probe rc4|md5|sha1|mac|pool|dhpair|dhsecret|primes|hash ...\n");
    return 2;
}

void print_hex(const unsigned char *p, size_t n) {
    std::printf("%s\n", to_hex(p, n).c_str());
}

int digest(bool md5, const char *path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return usage();
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    MD5STATE m;
    SHASTATE s;
    md5 ? init_md5(&m) : init_sha(&s);
    const size_t pieces[] = {1, 63, 64, 65};
    for (size_t pos = 0, i = 0; pos < data.size(); i++) {
        uint32_t k = static_cast<uint32_t>(std::min(pieces[i % 4], data.size() - pos));
        md5 ? md5_bytes(&m, data.data() + pos, k) : sha_bytes(&s, data.data() + pos, k);
        pos += k;
    }
    unsigned char d[QLN_SHA1_BYTES];
    if (md5) {
        md5_final(&m, d);
        print_hex(d, QLN_MD5_BYTES);
    } else {
        sha_final(&s, d);
        print_hex(d, QLN_SHA1_BYTES);
    }
    return 0;
}

int dh_width(const char *nbits) {
    return std::atoi(nbits) == 512 ? DH_BYTES_512 : DH_BYTES_1024;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    if (cmd == "rc4" && argc == 4) {
        std::vector<unsigned char> key = from_hex(argv[2]), buf(std::strtoul(argv[3], nullptr, 10), 0);
        CIPHERSTATE st;
        permutation_cipher_init(&st, static_cast<int>(key.size()), key.data());
        permutation_cipher(&st, buf.data(), static_cast<uint32_t>(buf.size()));
        print_hex(buf.data(), buf.size());
    } else if ((cmd == "md5" || cmd == "sha1") && argc == 3) {
        return digest(cmd == "md5", argv[2]);
    } else if (cmd == "mac" && argc >= 4) {
        MD5_SIGN sign;
        std::memset(&sign, 0, sizeof sign);
        std::vector<unsigned char> key = from_hex(argv[2]), seq = from_hex(argv[3]);
        if (key.size() != QLN_MAC_KEY_BYTES || seq.size() != QLN_MAC_SEQ_BYTES) return usage();
        std::memcpy(sign.key, key.data(), QLN_MAC_KEY_BYTES);
        std::memcpy(sign.seq, seq.data(), QLN_MAC_SEQ_BYTES);
        for (int i = 4; i < argc; i++) {
            std::vector<unsigned char> msg = from_hex(argv[i]);
            unsigned char mac[QLN_MAC_BYTES];
            uint32_t n = static_cast<uint32_t>(msg.size());
            md5_signature(&sign, nullptr, n);
            if (n != 0) md5_signature(&sign, msg.data(), n);
            md5_signature(&sign, mac, 0);
            print_hex(mac, sizeof mac);
        }
        print_hex(sign.seq, sizeof sign.seq);
    } else if (cmd == "pool" && argc == 3) {
        size_t taken = 0;
        qln_random_set_source(fixed_entropy, &taken);
        for (long i = 0, n = std::atol(argv[2]); i < n; i++) {
            unsigned char r[32];
            std::memset(r, 0xaa, sizeof r);
            if (i % 2 == 0) {
                get_random(r);
                print_hex(r, 20);
            } else {
                get_random32(r);
                print_hex(r, 32);
            }
        }
        qln_random_set_source(nullptr, nullptr);
    } else if (cmd == "dhpair" && argc == 3) {
        std::vector<unsigned char> pub(dh_width(argv[2])), priv(pub.size());
        dh_generatepair(std::atoi(argv[2]), pub.data(), priv.data());
        print_hex(priv.data(), priv.size());
        print_hex(pub.data(), pub.size());
    } else if (cmd == "dhsecret" && argc == 5) {
        std::vector<unsigned char> pub = from_hex(argv[3]), priv = from_hex(argv[4]), sec(dh_width(argv[2]));
        if (pub.size() != sec.size() || priv.size() != sec.size()) return usage();
        dh_computesecret(std::atoi(argv[2]), sec.data(), pub.data(), priv.data());
        print_hex(sec.data(), sec.size());
    } else if (cmd == "primes" && argc == 2) {
        print_hex(DH_p512, DH_BYTES_512);
        print_hex(DH_p1024, DH_BYTES_1024);
    } else if (cmd == "hash" && argc == 4) {
        char out[QLN_HASH_BYTES];
        const char *r = hashpasswd(argv[2], argv[3], out);
        std::printf("%s\n", r ? r : "(null)");
    } else {
        return usage();
    }
    return 0;
}
