// Wire sizes and exact bytes of the records whose form the protocol pins down.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "TesselRPC.h"
#include "TesselRPC_testgen.h"
#include "bvtest_util.h"
#include "mgmtrpc_value.h"

using namespace mgmtrpc;
using namespace qlnrpc;

namespace {

std::string hex(const std::vector<uint8_t> &b) {
    return bvtest_hex(b);
}

// Spaces may stand only between whole bytes, since two characters are taken at a time. A single
// digit left at the end is dropped.
std::vector<uint8_t> unhex(const std::string &s) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i + 1 < s.size();) {
        if (s[i] == ' ') {
            i++;
            continue;
        }
        b.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return b;
}

// ASSERT_NE cannot be used in a function that returns a value, so this records the failure and
// still answers null. Callers check the pointer before using it.
const TypeInfo *type(const char *name) {
    const TypeInfo *ti = find_type(name);
    EXPECT_NE(ti, nullptr) << name;
    return ti;
}

}  // namespace

// Fixed sizes stated for the records or computed from their rows; every value of the type has it, and
// decodes back to itself.
TEST(mgmtrpc_sizes, PinnedWireSizes) {
    // The sizes follow from XDR's four-byte units, with characters and status bytes each taking a
    // whole unit. BREVAN_HEALTH_STATUS has 2 integers and 9 + 16 + 1000 single bytes, so 1027
    // units or 4108 bytes; the set call's record adds 512 to that.
    const struct {
        const char *type;
        size_t bytes;
    } cases[] = {
        {"MemInfo", 108},
        {"CPUInfo", 16},
        {"Int64", 8},
        {"IPAddress", 4},
        {"GetVDevInfo2", 68},
        {"BlkDevInfo", 40},
        {"VDevData", 56},
        {"FCData", 72},
        {"SNSInfo", 12},
        {"GetSNSInfoArgs", 12},
        {"GetVIDBySerialNoArgs", 16},
        {"TLEMoveTapeFromSlotToSlotArgs", 16},
        {"GetNameArgs", 512},
        {"GetNameRes", 516},
        {"BrevanGetHbStatusArgs", 512},
        {"BREVAN_HEALTH_STATUS", 4108},
        {"RPC_GET_BREVAN_HEALTH_STATUS", 4112},
        {"RPC_SET_BREVAN_HEALTH_STATUS", 4620},
        {"SANAuthMachineManager", 408},
        {"GetCacheStatusWithParam2Res", 80},
    };
    for (const auto &c : cases) {
        const TypeInfo *ti = type(c.type);
        ASSERT_NE(ti, nullptr);
        EXPECT_EQ(ti->wire_size, int32_t(c.bytes)) << c.type;
        // The smallest values, the largest and one random set must all encode to the same length,
        // which shows that the type has no variable part.
        for (uint32_t seed : {FILL_MIN, FILL_MAX, 5u}) {
            Value v(ti, seed), back(ti);
            std::vector<uint8_t> b;
            ASSERT_TRUE(wire_encode(ti->codec, v.get(), &b)) << c.type;
            EXPECT_EQ(b.size(), c.bytes) << c.type << " seed " << seed;
            uint32_t used = 0;
            EXPECT_TRUE(wire_decode(ti->codec, b, back.get(), &used)) << c.type;
            EXPECT_EQ(used, c.bytes) << c.type;
            EXPECT_TRUE(v == back) << c.type << " seed " << seed;
        }
    }
}

// Hand-made values and the bytes they must travel as; each decodes back to the same value.
TEST(mgmtrpc_sizes, ExactBytes) {
    TestCallHomeRes call_home{-1};

    TLEGetVTapesArgs no_tapes{};
    no_tapes.m1 = 5;

    RTapeProperties1 more{7};
    RTapeProperties absent{}, present{};
    // The optional item, like the strings below, is a local and not from malloc. These values may
    // be encoded and compared but must not go through free mode.
    present.m16 = &more;

    SNSInfo sns{};
    memcpy(sns.m1, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    // Three opaque bytes are padded to a four-byte unit, unlike the character arrays below that
    // spend a unit on each byte.
    memcpy(sns.m2, "\xAA\xBB\xCC", 3);

    GetSNSInfoArgs sns_args{};
    sns_args.m1 = 0x11223344;
    memcpy(sns_args.m2, "ABCDEFGH", 8);

    BrevanGetHbStatusArgs host{};
    strcpy(host.host, "abc");

    char a[] = "a", bc[] = "bc", defg[] = "defg";
    CreateReportArgs report{};
    report.m1.m1 = 9;
    report.m2[0] = {1, a};
    report.m2[2] = {2, bc};
    report.m2[3] = {4, defg};

    char ab[] = "ab";
    XMLNode leaf{};
    leaf.op = 3;
    leaf.nodeName = ab;

    SANAuthMachineManager machine{};
    machine.machine_id = 0x0A0B0C0D;
    // Setting the first handle byte and the last secret byte marks both ends of the 20 + 48 units,
    // so a shifted or shortened array would show between them.
    machine.handle[0] = 0xFE;
    machine.secret[47] = 0x80;
    strcpy(machine.machine_name, "m1");
    machine.extra = -2;

    // A unit is eight hex digits. The host name has 128 units, of which "abc" uses three.
    const std::string zero_units_125 = std::string(125 * 8, '0');
    const struct {
        const char *what;
        void *value;
        const TypeInfo *ti;
        std::string bytes;  // hex, spaces ignored
    } cases[] = {
        {"-1 is four bytes of ones", &call_home, type("TestCallHomeRes"), "ffffffff"},
        {"no tapes: the int and a zero count", &no_tapes, type("TLEGetVTapesArgs"), "00000005 00000000"},
        {"absent optional item: one zero word", &absent, type("RTapeProperties"),
         std::string(14 * 8, '0') + "00000000 00000000"},
        {"present optional item: one, then the record", &present, type("RTapeProperties"),
         std::string(14 * 8, '0') + "00000000 00000001 00000007"},
        {"name, port id and one zero pad byte", &sns, type("SNSInfo"), "0102030405060708 aabbcc00"},
        {"int and eight name bytes, no length word", &sns_args, type("GetSNSInfoArgs"),
         "11223344 4142434445464748"},
        {"three letters, then 125 zero units", &host, type("BrevanGetHbStatusArgs"),
         "00000061 00000062 00000063" + zero_units_125},
        {"four lines and no count", &report, type("CreateReportArgs"),
         "00000009 00000001 61000000 00000000 00000002 62630000 00000004 64656667"},
        {"a node without attributes or children", &leaf, type("XMLNode"),
         "00000003 00000002 61620000 00000000 00000000 00000000"},
        {"machine record: every byte one unit", &machine, type("SANAuthMachineManager"),
         "0a0b0c0d 000000fe" + std::string(19 * 8 + 47 * 8, '0') + "00000080 0000006d 00000031" +
             std::string(30 * 8, '0') + "fffffffe"},
    };
    for (const auto &c : cases) {
        ASSERT_NE(c.ti, nullptr) << c.what;
        std::vector<uint8_t> b;
        ASSERT_TRUE(wire_encode(c.ti->codec, c.value, &b)) << c.what;
        // Passing the expected text through unhex and hex removes its spaces, so both sides have
        // the same form.
        EXPECT_EQ(hex(b), hex(unhex(c.bytes))) << c.what;
        Value back(c.ti);
        uint32_t used = 0;
        EXPECT_TRUE(wire_decode(c.ti->codec, b, back.get(), &used)) << c.what;
        EXPECT_EQ(used, b.size()) << c.what;
        // The type's own comparison is needed because the decoded copy has its strings and items
        // at other addresses.
        EXPECT_TRUE(c.ti->equal(c.value, back.get())) << c.what;
    }
}

// The health record: the byte image of the shared memory and the monitor's files, and its units.
TEST(mgmtrpc_sizes, HealthRecordImageAndUnits) {
    // The fields end at 1033, and the alignment of the 32-bit members rounds the struct up to
    // 1036.
    EXPECT_EQ(sizeof(BREVAN_HEALTH_STATUS), 1036u);
    EXPECT_EQ(offsetof(BREVAN_HEALTH_STATUS, hb_update_time), 0u);
    EXPECT_EQ(offsetof(BREVAN_HEALTH_STATUS, rpc_access_time), 4u);
    EXPECT_EQ(offsetof(BREVAN_HEALTH_STATUS, failover_status), 8u);
    EXPECT_EQ(offsetof(BREVAN_HEALTH_STATUS, secret_modified), 16u);
    EXPECT_EQ(offsetof(BREVAN_HEALTH_STATUS, virtual_ip), 17u);
    EXPECT_EQ(offsetof(BREVAN_HEALTH_STATUS, detail), 33u);
    EXPECT_EQ(sizeof(SANAuthMachineManager), 108u);
    EXPECT_EQ(offsetof(SANAuthMachineManager, handle), 4u);
    EXPECT_EQ(offsetof(SANAuthMachineManager, secret), 24u);
    EXPECT_EQ(offsetof(SANAuthMachineManager, machine_name), 72u);
    EXPECT_EQ(offsetof(SANAuthMachineManager, extra), 104u);

    BREVAN_HEALTH_STATUS h{};
    h.hb_update_time = 0x01020304;
    h.rpc_access_time = 0xF0000001;
    h.failover_status = 4;
    h.secret_modified = 1;
    strcpy(h.virtual_ip, "10.0.0.7");
    h.detail[0] = 0xC3;
    h.detail[999] = 0x7E;
    std::vector<uint8_t> b;
    ASSERT_TRUE(wire_encode(xdr_proc<xdr_BREVAN_HEALTH_STATUS>, &h, &b));
    ASSERT_EQ(b.size(), 4108u);
    // Unit k is the k-th four-byte word. The two times take units 0 and 1, then each byte of the
    // record has one, so a byte at offset n is unit n - 6: virtual_ip at 17 is unit 11, and the
    // last detail byte at 1032 is unit 1026.
    auto unit = [&](size_t k) { return hex(std::vector<uint8_t>(b.begin() + 4 * k, b.begin() + 4 * k + 4)); };
    EXPECT_EQ(unit(0), "01020304");
    EXPECT_EQ(unit(1), "f0000001");
    EXPECT_EQ(unit(2), "00000004");   // failover_status
    EXPECT_EQ(unit(10), "00000001");  // secret_modified
    EXPECT_EQ(unit(11), "00000031");  // '1' of the address
    EXPECT_EQ(unit(18), "00000037");  // '7'
    EXPECT_EQ(unit(19), "00000000");  // its NUL and the rest of the 16 travel too
    EXPECT_EQ(unit(27), "000000c3");  // first detail byte
    EXPECT_EQ(unit(1026), "0000007e");
}

// Decode that runs out of input, a zero-length array, and the range checks on character units.
TEST(mgmtrpc_sizes, DecodeEdges) {
    // Two items of three: the third member keeps what it held.
    SetFailoverSuspendStateArgs s{-5, -6, 77};
    // The input holds 8 of the 12 bytes needed. A failed decode does not undo the members it has
    // already read, so a caller must not take the record as unchanged.
    EXPECT_FALSE(wire_decode(xdr_proc<xdr_SetFailoverSuspendStateArgs>, unhex("00000001 00000002"), &s));
    EXPECT_EQ(s.m1, 1);
    EXPECT_EQ(s.m2, 2);
    EXPECT_EQ(s.m3, 77);

    // No machines: count 0 and an allocation all the same.
    BrevanGetSecretRes secret{};
    // The odd starting value shows that the 0 checked below came from the input.
    secret.status = -1000;
    ASSERT_TRUE(wire_decode(xdr_proc<xdr_BrevanGetSecretRes>, unhex("00000000 00000000"), &secret));
    EXPECT_EQ(secret.status, 0);
    EXPECT_EQ(secret.machines_len, 0u);
    EXPECT_NE(secret.machines_val, nullptr);
    EXPECT_TRUE(qln_xdr_free(xdr_proc<xdr_BrevanGetSecretRes>, &secret));
    EXPECT_EQ(secret.machines_val, nullptr);

    // A name's units: 0 to 255 decode, 256 does not.
    std::string res = "00000000";
    // The name is 128 units after the status word, and the first is 0xC8 = 200. The check below
    // casts to unsigned char because a signed char would hold it as a negative number.
    for (int i = 0; i < 128; i++) res += i == 0 ? "000000c8" : "00000000";
    GetNameRes name{};
    EXPECT_TRUE(wire_decode(xdr_proc<xdr_GetNameRes>, unhex(res), &name));
    EXPECT_EQ(static_cast<unsigned char>(name.m2[0]), 200u);
    // Characters 8 to 15 of the text are the second word, which is the name's first unit. 0x100 is
    // 256, one more than a byte can hold.
    res.replace(8, 8, "00000100");
    EXPECT_FALSE(wire_decode(xdr_proc<xdr_GetNameRes>, unhex(res), &name));
}

// Free mode releases every element's strings, then the array, and leaves null pointers (the leak
// checker of the sanitizer build sees anything left).
TEST(mgmtrpc_sizes, FreeReleasesNestedParts) {
    const TypeInfo *ti = type("TLEGetJobInfoRes");
    ASSERT_NE(ti, nullptr);
    // FILL_MAX gives three elements with full-length strings, so the encoded input makes the
    // decoder allocate nested parts.
    Value v(ti, FILL_MAX);
    std::vector<uint8_t> b;
    ASSERT_TRUE(wire_encode(ti->codec, v.get(), &b));
    TLEGetJobInfoRes jobs{};
    ASSERT_TRUE(wire_decode(ti->codec, b, &jobs));
    ASSERT_EQ(jobs.m2_len, 3u);
    EXPECT_NE(jobs.m2_val[2].m16, nullptr);
    EXPECT_TRUE(qln_xdr_free(ti->codec, &jobs));
    EXPECT_EQ(jobs.m2_val, nullptr);

    // A decode that fails part-way keeps what it built; the same free releases it.
    b.resize(b.size() - 4);
    TLEGetJobInfoRes part{};
    EXPECT_FALSE(wire_decode(ti->codec, b, &part));
    EXPECT_NE(part.m2_val, nullptr);
    EXPECT_TRUE(qln_xdr_free(ti->codec, &part));
    EXPECT_EQ(part.m2_val, nullptr);
}
