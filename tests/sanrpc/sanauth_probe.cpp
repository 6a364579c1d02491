// Prints the session values the layer computes, for the independent reference to compare
// (sanauth_ref.py prints the same lines):
//   sanauth_probe M S C TYPE [MESSAGE K N]...
// M, S and C in hexadecimal (48, 32 and 32 bytes), TYPE the cipher type. Each MESSAGE (hexadecimal)
// gets its MAC around the field at K over N bytes with the client-to-server state, one number after
// the other, computed twice: over the flat bytes and over a list of 3-byte segments ("mac" and
// "mac-list" lines).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "memmgr.h"
#include "sanrpc_session.h"

namespace {

std::vector<uint8_t> unhex(const char *s) {
    std::vector<uint8_t> b;
    for (size_t i = 0; s[i] && s[i + 1]; i += 2)
        b.push_back(uint8_t(std::stoul(std::string(s + i, 2), nullptr, 16)));
    return b;
}

void show(const char *what, const uint8_t *p, size_t n) {
    printf("%s ", what);
    for (size_t i = 0; i < n; ++i) printf("%02x", p[i]);
    printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5 || (argc - 5) % 3) {
        fprintf(stderr, "usage: sanauth_probe M S C TYPE [MESSAGE K N]...\n");
        return 2;
    }
    const std::vector<uint8_t> m = unhex(argv[1]), s = unhex(argv[2]), c = unhex(argv[3]);
    if (m.size() != 48 || s.size() != 32 || c.size() != 32) return 2;
    const int type = atoi(argv[4]);
    if (qln_memmgr_init() != 0) return 1;
    SIODATALIST_startup();
    uint8_t blocks[64], c2s[16], s2c[16];
    sanrpc_key_blocks(m.data(), s.data(), c.data(), blocks);
    for (int i = 0; i < 4; ++i) {
        const std::string name = "block" + std::to_string(i + 1);
        show(name.c_str(), blocks + 16 * i, 16);
    }
    SanrpcKeys flat{}, listed{};
    sanrpc_derive_keys(m.data(), s.data(), c.data(), type, &flat);
    sanrpc_derive_keys(m.data(), s.data(), c.data(), type, &listed);
    show("mac-c2s", flat.MacC2S.key, 16);
    show("mac-s2c", flat.MacS2C.key, 16);
    sanrpc_rc4_keys(blocks + 32, type, s.data(), c.data(), c2s, s2c);
    show("rc4-c2s", c2s, 16);
    show("rc4-s2c", s2c, 16);
    uint8_t stream[32] = {};
    sanrpc_crypt_bytes(&flat.CipherC2S, stream, sizeof stream);
    show("stream-c2s", stream, sizeof stream);
    uint8_t zeros[32] = {};
    SIODATALIST l{};
    for (int i = 0; i < 32; i += 8) SIODATALIST_AppendSegment(&l, zeros + i, 8, 0);
    sanrpc_crypt_list(&flat.CipherS2C, &l);  // a list of four segments, the stream running through
    show("stream-s2c", zeros, sizeof zeros);
    SIODATALIST_Destroy(&l);
    for (int i = 5; i < argc; i += 3) {
        std::vector<uint8_t> msg = unhex(argv[i]);
        const uint32_t k = uint32_t(atoi(argv[i + 1])), n = uint32_t(atoi(argv[i + 2]));
        if (msg.size() < size_t(n) + 16 || n < k) return 2;
        uint8_t mac[16];
        sanrpc_mac_flat(&flat.MacC2S, msg.data(), k, n, mac);
        printf("mac %d ", (i - 5) / 3);
        for (uint8_t b : mac) printf("%02x", b);
        printf("\n");
        SIODATALIST pieces{};
        for (size_t at = 0; at < msg.size(); at += 3)
            SIODATALIST_AppendSegment(&pieces, msg.data() + at,
                                      uint32_t(std::min<size_t>(3, msg.size() - at)), 0);
        if (!sanrpc_mac_list(&listed.MacC2S, &pieces, k, n, mac)) return 1;
        printf("mac-list %d ", (i - 5) / 3);
        for (uint8_t b : mac) printf("%02x", b);
        printf("\n");
        SIODATALIST_Destroy(&pieces);
    }
    sanrpc_wipe(&flat, sizeof flat);
    sanrpc_wipe(&listed, sizeof listed);
    SIODATALIST_shutdown();
    qln_memmgr_deinit();
    return 0;
}
