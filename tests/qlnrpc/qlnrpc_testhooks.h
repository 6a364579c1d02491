// Cipher and MAC hooks for testing the record stream, independent of the runtime's own cryptography.
// Every hook has the stream's hook type; each side of a connection keeps its own state instances.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qln_xdr.h"

namespace qlnrpc_test {

// Changes nothing: shows the call protocol with a cipher installed.
int null_cipher(void *state, unsigned char *bytes, uint32_t length);

// One running key stream per direction: each byte ^= key ^ (counter++ & 0xFF). A reader that skips a
// byte without passing it through, or passes one twice, garbles everything after it.
struct CounterCipher {
    uint8_t key = 0;
    uint32_t counter = 0;
};
int counter_cipher(void *state, unsigned char *bytes, uint32_t length);

// The MAC of the secure channel, built on OpenSSL's MD5, M = 16:
// MD5(K + 0x5C x48 + MD5(K + 0x36 x48 + seq + 23 + N + bytes)), N the low 16 bits of the begin length,
// seq (8 bytes, big-endian) incremented after every begin.
class TestMac {
  public:
    TestMac(const uint8_t key[16], uint64_t seq);
    ~TestMac();
    TestMac(const TestMac &) = delete;
    TestMac &operator=(const TestMac &) = delete;
    uint64_t seq() const { return seq_; }
    static int hook(void *state, unsigned char *bytes, uint32_t length);

  private:
    uint8_t key_[16];
    uint64_t seq_;
    void *inner_;  // EVP_MD_CTX
};

// Logs every call and writes m bytes of a running checksum of everything it was given.
struct RecordingMac {
    explicit RecordingMac(uint32_t m) : m(m) {}
    struct Event {
        char kind;  // 'b' begin, 'a' add, 'f' finish
        uint32_t length;
        std::string bytes;  // what an add was given
    };
    uint32_t m;
    uint32_t sum = 0x9E3779B9u;
    std::vector<Event> log;
    static int hook(void *state, unsigned char *bytes, uint32_t length);
};

// Installs send cipher/MAC and receive cipher/MAC on a record stream (null hooks are left out).
struct StreamHooks {
    int (*cipher)(void *, unsigned char *, uint32_t) = nullptr;
    void *cipher_state = nullptr;
    int (*mac)(void *, unsigned char *, uint32_t) = nullptr;
    void *mac_state = nullptr;
    uint32_t mac_size = 0;
};
// One direction of a hooked connection, as the secure channel runs it: a counter cipher and the test
// MAC (M = 16) whose sequence starts at 1. Each end makes its own with the same seeds.
struct HookedDirection {
    explicit HookedDirection(uint8_t seed, uint64_t seq = 1);
    CounterCipher cipher;
    uint8_t mac_key[16];
    TestMac mac;
    StreamHooks hooks() { return {counter_cipher, &cipher, TestMac::hook, &mac, 16}; }
};

// Answers whether every hook was installed.
bool install_hooks(qlnrpc::XDR *xdrs, const StreamHooks &send, const StreamHooks &recv);

}  // namespace qlnrpc_test
