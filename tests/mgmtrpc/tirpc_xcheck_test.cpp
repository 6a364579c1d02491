// Our codecs of every management RPC record against rpcgen's codecs of the same rows, run by libtirpc:
// only bytes cross between the two sides.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "TesselRPC.h"
#include "TesselRPC_testgen.h"
#include "mgmtrpc_value.h"
#include "tirpc_xcheck_bridge.h"

using namespace mgmtrpc;
using namespace qlnrpc;

namespace {

// What libtirpc makes of our bytes: its re-encoding, or empty with ok false.
std::vector<uint8_t> tirpc_roundtrip(unsigned i, const std::vector<uint8_t> &b, uint32_t *used, bool *ok) {
    // Room for more than the same bytes, so a longer re-encoding shows as a mismatch.
    std::vector<uint8_t> out(b.size() + 64);
    int n = tirpc_xcheck_roundtrip(i, b.data(), uint32_t(b.size()), used, out.data(), uint32_t(out.size()));
    *ok = n >= 0;
    out.resize(n >= 0 ? size_t(n) : 0);
    return out;
}

unsigned tirpc_index(const char *name) {
    for (unsigned i = 0; i < tirpc_xcheck_count(); i++) {
        if (strcmp(tirpc_xcheck_name(i), name) == 0) return i;
    }
    ADD_FAILURE() << name;
    return 0;
}

void put_word(std::vector<uint8_t> *b, uint32_t w) {
    for (int s = 24; s >= 0; s -= 8) b->push_back(uint8_t(w >> s));
}

// The decode limit lowered for one test.
struct AllocLimit {
    size_t saved = qln_xdr_alloc_limit();
    explicit AllocLimit(size_t bytes) { qln_xdr_set_alloc_limit(bytes); }
    ~AllocLimit() { qln_xdr_set_alloc_limit(saved); }
};

}  // namespace

// Each type: the zero value, the smallest and largest values and 24 seeds. Our encode gives B; libtirpc
// decodes exactly B and encodes B again; our decode of that is the original and encodes B again.
TEST(mgmtrpc_tirpc_xcheck, EveryTypeBothWays) {
    ASSERT_EQ(tirpc_xcheck_count(), k_type_count);
    constexpr uint32_t kZero = 0;  // not a seed: the value stays zero-filled
    std::vector<uint32_t> seeds = {kZero, FILL_MIN, FILL_MAX};
    for (uint32_t s = 1; s <= 24; s++) seeds.push_back(s * 7919);
    size_t values = 0, mismatches = 0;
    for (unsigned i = 0; i < k_type_count; i++) {
        const TypeInfo &ti = k_types[i];
        ASSERT_STREQ(tirpc_xcheck_name(i), ti.name);
        for (uint32_t seed : seeds) {
            Value v(&ti);
            if (seed != kZero) ti.fill(v.get(), seed);
            values++;
            std::vector<uint8_t> b, b3;
            ASSERT_TRUE(wire_encode(ti.codec, v.get(), &b)) << ti.name;
            uint32_t used = 0, used2 = 0;
            bool tirpc_ok;
            std::vector<uint8_t> b2 = tirpc_roundtrip(i, b, &used, &tirpc_ok);
            Value back(&ti);
            bool ours_ok = tirpc_ok && wire_decode(ti.codec, b2, back.get(), &used2);
            bool same = tirpc_ok && used == b.size() && b2 == b && ours_ok && used2 == b2.size() &&
                        v == back && wire_encode(ti.codec, back.get(), &b3) && b3 == b;
            if (ti.wire_size >= 0) same = same && b.size() == size_t(ti.wire_size);
            if (!same) {
                mismatches++;
                ADD_FAILURE() << ti.name << " seed " << seed << ": " << b.size() << " bytes, libtirpc "
                              << (tirpc_ok ? "decoded " + std::to_string(used) : std::string("failed"))
                              << ", ours " << (ours_ok ? "decoded" : "failed");
            }
        }
    }
    printf("%zu types, %zu values, %zu mismatches\n", k_type_count, values, mismatches);
    EXPECT_EQ(mismatches, 0u);
}

// The login's wire form with these length words, each followed by that many bytes.
static std::vector<uint8_t> login_wire(uint32_t len1, uint32_t len2) {
    std::vector<uint8_t> b;
    put_word(&b, len1);
    for (uint32_t k = 0; k < (len1 + 3) / 4 * 4; k++) b.push_back(k < len1 ? uint8_t('a' + k % 26) : 0);
    put_word(&b, len2);
    for (uint32_t k = 0; k < (len2 + 3) / 4 * 4; k++) b.push_back(k < len2 ? uint8_t('A' + k % 26) : 0);
    put_word(&b, 0);
    put_word(&b, 0);
    return b;
}

// The 128-byte bound of the login's two byte strings, in both codecs and both directions.
TEST(mgmtrpc_tirpc_xcheck, LoginBound) {
    const unsigned ti_x = tirpc_index("ConsoleLoginArgs");
    const struct {
        uint32_t len1, len2;
        bool ok;
    } cases[] = {{128, 0, true}, {0, 128, true}, {128, 128, true}, {129, 0, false}, {0, 129, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.len1) + "/" + std::to_string(c.len2));
        std::vector<uint8_t> wire = login_wire(c.len1, c.len2);
        std::vector<char> b1(wire.begin() + 4, wire.begin() + 4 + c.len1);
        std::vector<char> b2(wire.end() - 8 - (c.len2 + 3) / 4 * 4, wire.end() - 8);
        ConsoleLoginArgs a{c.len1, b1.data(), c.len2, b2.data(), 0, 0};

        std::vector<uint8_t> ours, theirs(1024);
        EXPECT_EQ(bool(wire_encode(xdr_proc<xdr_ConsoleLoginArgs>, &a, &ours)), c.ok);
        int n = tirpc_xcheck_encode_login(c.len1, c.len2, theirs.data(), uint32_t(theirs.size()));
        EXPECT_EQ(n >= 0, c.ok);
        if (c.ok) {
            theirs.resize(size_t(n));
            EXPECT_EQ(ours, theirs);
            EXPECT_EQ(ours, wire);
        }

        ConsoleLoginArgs back{};
        EXPECT_EQ(bool(wire_decode(xdr_proc<xdr_ConsoleLoginArgs>, wire, &back)), c.ok);
        qln_xdr_free(xdr_proc<xdr_ConsoleLoginArgs>, &back);
        uint32_t used;
        bool ok;
        tirpc_roundtrip(ti_x, wire, &used, &ok);
        EXPECT_EQ(ok, c.ok);
    }
}

// Where our decoders are deliberately stricter than libtirpc: counts and lengths above the per-item
// decode limit, nesting beyond 64 levels, and characters above 127 on encode.
TEST(mgmtrpc_tirpc_xcheck, OurLimits) {
    AllocLimit limit(1000);
    // A count or length over the limit fails before anything is allocated; at the limit it passes.
    const struct {
        const char *type;
        uint32_t count;  // the first counted item's count word, after one int
        uint32_t elem;   // wire bytes of one element
        bool ok;
    } cases[] = {
        {"FileRes", 1000, 1, true},
        {"FileRes", 1001, 1, false},
        {"SetTimeZoneInfoArgs", 999, 1, true},  // a string needs one byte more for its NUL
        {"SetTimeZoneInfoArgs", 1000, 1, false},
        {"ImportBVKeysRes", 250, 4, true},  // int<>: 250 x 4 bytes in memory
        {"ImportBVKeysRes", 251, 4, false},
        {"GetNetCardInfoRes", 125, 8, true},  // NetCardInfo<>: 8 bytes in memory each
        {"GetNetCardInfoRes", 126, 8, false},
    };
    for (const auto &c : cases) {
        const TypeInfo *ti = find_type(c.type);
        ASSERT_NE(ti, nullptr) << c.type;
        std::vector<uint8_t> b;
        put_word(&b, 0);
        put_word(&b, c.count);
        b.resize(b.size() + (size_t(c.count) * c.elem + 3) / 4 * 4, 0);
        Value v(ti);
        EXPECT_EQ(bool(wire_decode(ti->codec, b, v.get())), c.ok) << c.type << " " << c.count;
    }

    // Nesting: a chain of nodes, each with one child but the last.
    auto chain = [](int depth) {
        std::vector<uint8_t> b;
        for (int d = 1; d <= depth; d++) {
            for (int w = 0; w < 4; w++) put_word(&b, 0);
            put_word(&b, d < depth ? 1 : 0);
        }
        return b;
    };
    const TypeInfo *node = find_type("XMLNode");
    ASSERT_NE(node, nullptr);
    for (int depth : {64, 65}) {
        std::vector<uint8_t> b = chain(depth);
        Value v(node);
        EXPECT_EQ(bool(wire_decode(node->codec, b, v.get())), depth <= MGMTRPC_MAX_NESTING) << depth;
        uint32_t used;
        bool ok;
        tirpc_roundtrip(tirpc_index("XMLNode"), b, &used, &ok);
        EXPECT_TRUE(ok) << "libtirpc decodes any depth: " << depth;
        if (depth == 64) {
            std::vector<uint8_t> again;
            EXPECT_TRUE(wire_encode(node->codec, v.get(), &again));
            EXPECT_EQ(again, b);
            // One more level below the deepest: encode refuses it too.
            XMLNode *deepest = v.as<XMLNode>();
            while (deepest->children_len) deepest = deepest->children_val;
            free(deepest->children_val);
            deepest->children_len = 1;
            deepest->children_val = static_cast<XMLNode *>(calloc(1, sizeof(XMLNode)));
            EXPECT_FALSE(wire_encode(node->codec, v.get(), &again));
        }
    }

    // A character of 128 in a name cannot be encoded.
    GetNameArgs name{};
    strcpy(name.m1, "host");
    name.m1[2] = char(128);
    std::vector<uint8_t> b;
    EXPECT_FALSE(wire_encode(xdr_proc<xdr_GetNameArgs>, &name, &b));
    name.m1[2] = 127;
    EXPECT_TRUE(wire_encode(xdr_proc<xdr_GetNameArgs>, &name, &b));
}
