// The value source of the generated fill_T functions (test equipment): a seeded stream of values that
// every codec of the program can carry.
//
// A seed gives the same values every time, so a client and a server that share a seed agree on what to
// expect. Two seeds are special: FILL_MIN gives the smallest of everything (INT32_MIN, 0 for unsigned
// values, empty strings, byte strings and arrays, absent optional items), FILL_MAX the largest (INT32_MAX,
// all-ones unsigned values, 12-character strings, 9-byte byte strings, three-element arrays, present
// optional items). Any other seed mixes random values with those extremes.
//
// Everything it allocates comes from malloc, so qln_xdr_free with the record's codec releases it.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace mgmtrpc {

inline constexpr uint32_t FILL_MIN = 0xFFFFFFFEu;
inline constexpr uint32_t FILL_MAX = 0xFFFFFFFFu;

// The seed of procedure number's value under a run's seed, so that each procedure of one run gets values
// of its own: a client and a server that both take seed for arguments and seed + 1 for results agree
// on every call.
inline constexpr uint32_t proc_fill_seed(uint32_t seed, uint32_t number) {
    return seed * 1000003u + number;
}

class FillGen {
  public:
    // Longest string, byte string and array, and the deepest tree of a recursive record.
    static constexpr uint32_t MAX_STRING = 12;
    static constexpr uint32_t MAX_BYTES = 9;
    static constexpr uint32_t MAX_COUNT = 3;
    static constexpr int MAX_TREE_DEPTH = 3;

    explicit FillGen(uint32_t seed);

    int32_t i32();
    uint32_t u32();
    int64_t i64();
    uint16_t u16();
    unsigned char byte();
    // A NUL-terminated string of 0 to MAX_STRING printable characters.
    char *str();
    // 0 to MAX_BYTES bytes of any value into *val (null for none); answers the count.
    uint32_t bytes(char **val);
    // n characters of 0 to 127, and n bytes of any value, in place.
    void chars(char *p, uint32_t n);
    void raw(void *p, uint32_t n);
    // An array length of 0 to MAX_COUNT, and whether an optional item is present.
    uint32_t count();
    bool present();
    // The same for an item of a recursive record that holds more of itself: none at the deepest level.
    uint32_t count_at_depth() { return depth_ >= MAX_TREE_DEPTH ? 0 : count(); }
    bool present_at_depth() { return depth_ < MAX_TREE_DEPTH && present(); }

    // One level of a recursive record while it is filled.
    struct Level {
        explicit Level(FillGen &g) : g(g) { g.depth_++; }
        ~Level() { g.depth_--; }
        FillGen &g;
    };

  private:
    enum Mode { RANDOM, MIN, MAX };
    uint64_t next();
    // True for about one value in four: then an extreme is taken.
    bool extreme();

    Mode mode_;
    uint64_t state_;
    int depth_ = 0;
};

// A zero-filled buffer of n elements from calloc; null for none.
template <class T>
T *fill_alloc(uint32_t n) {
    return n == 0 ? nullptr : static_cast<T *>(calloc(n, sizeof(T)));
}

// Helpers of the generated equal_T: values as the wire sees them.
bool same_string(const char *a, const char *b);  // null equals ""
bool same_bytes(const char *a, uint32_t alen, const char *b, uint32_t blen);
inline bool same_int(const int32_t *a, const int32_t *b) {
    return *a == *b;
}
template <class T>
bool same_array(const T *a, uint32_t alen, const T *b, uint32_t blen, bool (*eq)(const T *, const T *)) {
    if (alen != blen) return false;
    for (uint32_t i = 0; i < alen; i++) {
        if (!eq(&a[i], &b[i])) return false;
    }
    return true;
}
template <class T>
bool same_vector(const T *a, const T *b, uint32_t n, bool (*eq)(const T *, const T *)) {
    return same_array(a, n, b, n, eq);
}

}  // namespace mgmtrpc
