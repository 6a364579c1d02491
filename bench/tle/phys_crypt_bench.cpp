// Cartridge encryption (EncryptBuffer / DecryptBuffer) against OpenSSL's EVP AES-128-ECB without
// padding on the same 1 MiB in the same process: whole blocks, a 1 MiB - 5 buffer (the digest tail)
// and a list of 256 segments of 4 KiB. The anchor runs alternate with the measured ones (the
// benchmark order below), and each reports bytes per second; the ratio is theirs.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tle_phys_crypt.h"

namespace {

constexpr uint32_t kMiB = 1u << 20;
// Together exactly kMiB, so the list rows move as much data as the flat ones.
constexpr uint32_t kSeg = 4096, kSegs = 256;
const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// Fixed contents, the same in each run: 7, 138, 13 and so on, repeating after 256 bytes.
std::vector<uint8_t> data(uint32_t n) {
    std::vector<uint8_t> b(n);
    for (uint32_t i = 0; i < n; ++i) b[i] = uint8_t(i * 131 + 7);
    return b;
}

// The anchor: enc is 1 to encrypt and 0 to decrypt. Context and key schedule are set up outside
// the loop, and each iteration works in place on the output of the one before.
void Evp(benchmark::State &st, int enc) {
    std::vector<uint8_t> b = data(kMiB);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, EVP_aes_128_ecb(), nullptr, kKey, nullptr, enc);
    // With padding on, a decrypting update would hold back the last block. Off, each update
    // handles the full 1 MiB and no final call is needed.
    EVP_CIPHER_CTX_set_padding(c, 0);
    for (auto _ : st) {
        int out = 0;
        EVP_CipherUpdate(c, b.data(), &out, b.data(), int(kMiB));
        benchmark::DoNotOptimize(b.data());
    }
    EVP_CIPHER_CTX_free(c);
    st.SetBytesProcessed(int64_t(st.iterations()) * kMiB);
}

// The buffer is always 1 MiB and len says how much of it is processed, so len must not exceed
// kMiB. The closing 0 in the calls marks a flat buffer, where List passes its segment count. Only
// speed is measured; the results are not compared.
void Buffer(benchmark::State &st, uint32_t len, bool enc) {
    std::vector<uint8_t> b = data(kMiB);
    TLE_CRYPT_CTX c;
    TLECryptInit(&c, kKey);
    for (auto _ : st) {
        if (enc) EncryptBuffer(&c, kKey, b.data(), len, 0);
        else DecryptBuffer(&c, kKey, b.data(), len, 0);
        benchmark::DoNotOptimize(b.data());
    }
    TLECryptFree(&c);
    // Counts len, not the buffer size: for kMiB - 5 that is 1048571 bytes, or 65535 whole AES
    // blocks and 11 bytes.
    st.SetBytesProcessed(int64_t(st.iterations()) * len);
}

// The segments lie end to end in b and hold raw pointers into it, so b must not be resized while
// they are in use. The calls get the segment array in place of the data, the total length and the
// number of segments.
void List(benchmark::State &st, bool enc) {
    std::vector<uint8_t> b = data(kMiB);
    std::vector<tle_crypt_segment> segs;
    for (uint32_t i = 0; i < kSegs; ++i) segs.push_back({b.data() + i * kSeg, kSeg});
    TLE_CRYPT_CTX c;
    TLECryptInit(&c, kKey);
    for (auto _ : st) {
        if (enc) EncryptBuffer(&c, kKey, segs.data(), kMiB, kSegs);
        else DecryptBuffer(&c, kKey, segs.data(), kMiB, kSegs);
        benchmark::DoNotOptimize(b.data());
    }
    TLECryptFree(&c);
    st.SetBytesProcessed(int64_t(st.iterations()) * kMiB);
}

void BM_EvpEncrypt1MiB(benchmark::State &st) { Evp(st, 1); }
void BM_Encrypt1MiB(benchmark::State &st) { Buffer(st, kMiB, true); }
void BM_EvpDecrypt1MiB(benchmark::State &st) { Evp(st, 0); }
void BM_Decrypt1MiB(benchmark::State &st) { Buffer(st, kMiB, false); }
void BM_EvpEncrypt1MiBAgain(benchmark::State &st) { Evp(st, 1); }
void BM_Encrypt1MiBLess5(benchmark::State &st) { Buffer(st, kMiB - 5, true); }
void BM_Decrypt1MiBLess5(benchmark::State &st) { Buffer(st, kMiB - 5, false); }
void BM_EvpEncrypt1MiBThird(benchmark::State &st) { Evp(st, 1); }
void BM_EncryptList256x4KiB(benchmark::State &st) { List(st, true); }
void BM_DecryptList256x4KiB(benchmark::State &st) { List(st, false); }

// Benchmarks run in the order of registration, which is what spreads the EVP runs between the
// measured ones; keep the anchors interleaved when adding a row.
BENCHMARK(BM_EvpEncrypt1MiB);
BENCHMARK(BM_Encrypt1MiB);
BENCHMARK(BM_EvpDecrypt1MiB);
BENCHMARK(BM_Decrypt1MiB);
BENCHMARK(BM_EvpEncrypt1MiBAgain);
BENCHMARK(BM_Encrypt1MiBLess5);
BENCHMARK(BM_Decrypt1MiBLess5);
BENCHMARK(BM_EvpEncrypt1MiBThird);
BENCHMARK(BM_EncryptList256x4KiB);
BENCHMARK(BM_DecryptList256x4KiB);

// Keeps each run's bytes per second beside the console output, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Filled by ReportRuns and read by main after the runs, keyed by benchmark name.
    std::map<std::string, double> rate;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            // The counter is there because each benchmark calls SetBytesProcessed. A name reported
            // again replaces its earlier rate.
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) rate[r.benchmark_name()] = it->second;
        }
        // Without forwarding, the usual console table would not be printed.
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    // Against the mean of the EVP encryption runs (and the decryption run for decryption).
    double evp_enc = (rep.rate["BM_EvpEncrypt1MiB"] + rep.rate["BM_EvpEncrypt1MiBAgain"] +
                      rep.rate["BM_EvpEncrypt1MiBThird"]) / 3;
    double evp_dec = rep.rate["BM_EvpDecrypt1MiB"];
    // The names must equal those of the registered functions. One that matches no reported run is
    // skipped below without a message.
    struct Pair {
        const char *name;
        bool enc;
    } pairs[] = {{"BM_Encrypt1MiB", true},      {"BM_Decrypt1MiB", false},         {"BM_Encrypt1MiBLess5", true},
                 {"BM_Decrypt1MiBLess5", false}, {"BM_EncryptList256x4KiB", true}, {"BM_DecryptList256x4KiB", false}};
    for (const Pair &p : pairs) {
        double base = p.enc ? evp_enc : evp_dec;
        // Rows left out by a filter have no entry, and a base of 0 means the anchor did not run.
        // As an example, 900 MB/s against an EVP rate of 1000 MB/s prints 0.900.
        if (base > 0 && rep.rate.count(p.name))
            printf("%-24s %8.1f MB/s  ratio to EVP %.3f (target 0.9 for whole blocks)\n", p.name,
                   rep.rate[p.name] / 1e6, rep.rate[p.name] / base);
    }
    benchmark::Shutdown();
    return 0;
}
