/*
 * Produces repeatable test values from a seed and compares records by what they mean on the wire.
 * The seed fixes a mode: the two special ones answer constants and draw nothing, while any other
 * draws from one shared state. Each draw advances that state, so the same seed gives the same
 * record only if the fields are filled in the same order.
 */
#include "mgmtrpc_fill.h"

#include <cstring>
#include <limits>

namespace mgmtrpc {

FillGen::FillGen(uint32_t seed)
    : mode_(seed == FILL_MIN   ? MIN
            : seed == FILL_MAX ? MAX
                               : RANDOM),
      state_(0x9E3779B97F4A7C15ull ^ (uint64_t(seed) << 17 | seed)) {}

// splitmix64: small, fast and the same on every host.
uint64_t FillGen::next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

bool FillGen::extreme() {
    return next() % 4 == 0;
}

// A random value costs two draws, one to decide on an extreme and one for the value, whichever way
// the first falls.
int32_t FillGen::i32() {
    static const int32_t ends[] = {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                                   0, -1};
    if (mode_ == MIN) return ends[0];
    if (mode_ == MAX) return ends[1];
    if (extreme()) return ends[next() % 4];
    return static_cast<int32_t>(next());
}

uint32_t FillGen::u32() {
    if (mode_ == MIN) return 0;
    if (mode_ == MAX) return 0xFFFFFFFFu;
    if (extreme()) return next() % 2 ? 0xFFFFFFFFu : 0;
    return static_cast<uint32_t>(next());
}

int64_t FillGen::i64() {
    static const int64_t ends[] = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                                   0, -1};
    if (mode_ == MIN) return ends[0];
    if (mode_ == MAX) return ends[1];
    if (extreme()) return ends[next() % 4];
    return static_cast<int64_t>(next());
}

uint16_t FillGen::u16() {
    if (mode_ == MIN) return 0;
    if (mode_ == MAX) return 0xFFFF;
    return static_cast<uint16_t>(next());
}

unsigned char FillGen::byte() {
    if (mode_ == MIN) return 0;
    if (mode_ == MAX) return 0xFF;
    return static_cast<unsigned char>(next());
}

char *FillGen::str() {
    // Even an empty string gets one byte for its NUL, so the result is not null for length 0. The
    // random characters are ' ' + 0 to 94, which is 32 to 126, or space to '~'.
    uint32_t n = mode_ == MIN ? 0 : mode_ == MAX ? MAX_STRING : uint32_t(next() % (MAX_STRING + 1));
    char *s = static_cast<char *>(malloc(n + 1));
    for (uint32_t i = 0; i < n; i++) s[i] = mode_ == MAX ? '~' : char(' ' + next() % 95);
    s[n] = 0;
    return s;
}

uint32_t FillGen::bytes(char **val) {
    uint32_t n = mode_ == MIN ? 0 : mode_ == MAX ? MAX_BYTES : uint32_t(next() % (MAX_BYTES + 1));
    *val = nullptr;
    if (n > 0) {
        *val = static_cast<char *>(malloc(n));
        raw(*val, n);
    }
    return n;
}

void FillGen::chars(char *p, uint32_t n) {
    // Staying at or below 127 keeps the value the same whether char is signed or not.
    for (uint32_t i = 0; i < n; i++) p[i] = mode_ == MIN ? 0 : mode_ == MAX ? 127 : char(next() % 128);
}

void FillGen::raw(void *p, uint32_t n) {
    unsigned char *b = static_cast<unsigned char *>(p);
    for (uint32_t i = 0; i < n; i++) b[i] = byte();
}

uint32_t FillGen::count() {
    if (mode_ == MIN) return 0;
    if (mode_ == MAX) return MAX_COUNT;
    return uint32_t(next() % (MAX_COUNT + 1));
}

bool FillGen::present() {
    if (mode_ == MIN) return false;
    if (mode_ == MAX) return true;
    return next() % 2 == 1;
}

bool same_string(const char *a, const char *b) {
    return strcmp(a ? a : "", b ? b : "") == 0;
}

bool same_bytes(const char *a, uint32_t alen, const char *b, uint32_t blen) {
    // The length test comes first because bytes() leaves a null pointer for length 0, and memcmp
    // must not be given one.
    return alen == blen && (alen == 0 || memcmp(a, b, alen) == 0);
}

}  // namespace mgmtrpc
