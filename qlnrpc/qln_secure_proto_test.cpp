/*
 * Exercises the counted-bytes codecs, the name and registration records, the record cursor and
 * builder, and the sealing and opening of a Finished record, using GoogleTest. Values pass through
 * encode and decode, which run one codec over a memory stream; counted lays out wire bytes without
 * a codec, so lengths beyond a limit can be offered to a decoder. Expected layouts are written as
 * hex text, which hex produces from memory. The tests share no mutable state and can run in any
 * order.
 */
#include "qln_secure_proto.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bv_byteorder.h"

namespace qlnrpc {
namespace {

std::string hex(const void *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        unsigned char b = static_cast<const unsigned char *>(p)[i];
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

// Encodes with codec into a memory stream; answers the bytes.
template <class T>
std::string encode(bool_t (*codec)(XDR *, T *), T *v) {
    // Larger than any record encoded here, the biggest being the 96-byte GenSecretReq, so only a
    // codec can make this fail.
    char buf[8192];
    XDR x;
    qln_xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    EXPECT_TRUE(codec(&x, v));
    return std::string(buf, xdr_getpos(&x));
}

// wire is taken by value because the memory stream wants a writable char pointer; the copy lives
// only until the return, so v must not keep pointers into it.
template <class T>
bool decode(bool_t (*codec)(XDR *, T *), std::string wire, T *v) {
    XDR x;
    qln_xdrmem_create(&x, wire.data(), uint32_t(wire.size()), XDR_DECODE);
    return codec(&x, v);
}

// A big-endian count, n bytes of 'q', then zero padding to a multiple of four: counted(17) is 4 +
// 20 = 24 bytes.
std::string counted(uint32_t n) {
    std::string w(4, '\0');
    store_be32(w.data(), n);
    w += std::string(n, 'q');
    w.resize(4 + (n + 3) / 4 * 4, '\0');
    return w;
}

// Byte strings decode into the caller's buffer up to its capacity, or into a new one.
TEST(qlnrpc_secure_proto, CountedBytesIntoCallerBuffers) {
    struct Case {
        const char *name;
        uint32_t capacity;  // 0: no buffer of the caller's
        uint32_t sent;
        bool ok;
    } cases[] = {
        {"proof of 16 into 16", 16, 16, true},
        {"proof of 17 into 16", 16, 17, false},
        {"empty", 16, 0, true},
        {"flight of 512 into 512", 512, 512, true},
        {"flight of 513 into 512", 512, 513, false},
        {"no buffer: allocated", 0, 700, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // The 8 extra bytes keep buf[k.sent] inside the vector even when the value fills the whole
        // capacity, so an overrun by one byte shows as a changed 0x55.
        std::vector<char> buf(k.capacity + 8, '\x55');
        // len goes in as the capacity and comes back as the decoded length.
        checked_bytes cb{k.capacity, k.capacity ? buf.data() : nullptr};
        EXPECT_EQ(decode(xdr_checked_bytes, counted(k.sent), &cb), k.ok);
        if (!k.ok) {
            EXPECT_EQ(buf[0], '\x55');  // nothing copied
            continue;
        }
        EXPECT_EQ(cb.len, k.sent);
        EXPECT_EQ(std::string(cb.val ? cb.val : "", k.sent), std::string(k.sent, 'q'));
        if (k.capacity) {
            // The caller's buffer must be filled in place, not replaced by an allocated one.
            EXPECT_EQ(cb.val, buf.data());
            EXPECT_EQ(buf[k.sent], '\x55');
        } else {
            // Only this case owns malloc'd memory. Free mode on the other cases would hand the
            // vector's storage to free().
            EXPECT_TRUE(qln_xdr_free(xdr_proc<xdr_checked_bytes>, &cb));
        }
    }
    // The salt of an IDResult: 32 bytes fit the client's buffer, 33 do not.
    for (uint32_t n : {32u, 33u}) {
        char salt[32];
        IDResult r{};
        r.salt.salt_len = sizeof salt;
        r.salt.salt_val = salt;
        // The four zero bytes in front are the userid unit, which precedes the salt on the wire.
        EXPECT_EQ(decode(xdr_IDResult, std::string(4, '\0') + counted(n), &r), n == 32) << n;
    }
    // The declared records of the first two procedures are bounded at 4096 bytes.
    for (uint32_t n : {4096u, 4097u}) {
        // The null val makes the decoder allocate, so the value is released below whichever way
        // the decode went.
        HandshakeReq req{};
        EXPECT_EQ(decode(xdr_HandshakeReq, counted(n), &req), n == 4096) << n;
        qln_xdr_free(xdr_proc<xdr_HandshakeReq>, &req);
    }
}

TEST(qlnrpc_secure_proto, NamesAndRegistrationRecords) {
    UnicodeName u;
    MakeUnicodeName(&u, "ab");
    EXPECT_EQ(hex(u.units, 8), "0061006200000000");
    EXPECT_EQ(encode(xdr_UnicodeName, &u).size(), 64u);

    // At most 31 characters; the last unit stays zero.
    std::string forty(40, 'N');
    // Index 30 is the 31st and last character carried; it sits in bytes 60 and 61, and bytes 62
    // and 63 are the closing zero unit.
    forty[30] = 'Z';
    MakeUnicodeName(&u, forty.c_str());
    EXPECT_EQ(hex(u.units + 60, 4), "005a0000");
    char text[32];
    unicode_name_text(&u, text);
    EXPECT_EQ(std::string(text), forty.substr(0, 31));

    GenSecretReq req{};
    req.machine_name = u;
    for (int i = 0; i < 32; i++) req.client_random[i] = uint8_t(i);
    std::string w = encode(xdr_GenSecretReq, &req);
    // 64 bytes of name and 32 of random, both fixed length and so without counts; the random
    // starts at offset 64.
    ASSERT_EQ(w.size(), 96u);
    EXPECT_EQ(hex(w.data() + 64, 4), "00010203");

    GenSecretReply rep{};
    rep.machine_id = 0x01020304;
    memset(rep.handle, 0xAB, sizeof rep.handle);
    memset(rep.server_random, 0xCD, sizeof rep.server_random);
    w = encode(xdr_GenSecretReply, &rep);
    // 4 + 20 + 32 bytes.
    ASSERT_EQ(w.size(), 56u);
    EXPECT_EQ(hex(w.data(), 5), "01020304ab");
    // The handle covers offsets 4 to 23 and the server random starts at 24, so these two bytes
    // straddle the border.
    EXPECT_EQ(hex(w.data() + 23, 2), "abcd");
    GenSecretReply back{};
    ASSERT_TRUE(decode(xdr_GenSecretReply, w, &back));
    // Comparing whole structs works because the members, 4 + 20 + 32 bytes, leave no padding.
    EXPECT_EQ(memcmp(&back, &rep, sizeof rep), 0);
}

// The cursor refuses what runs past the bytes it was given; the builder stops at its capacity.
TEST(qlnrpc_secure_proto, RecordsWithinTheirBytes) {
    struct Case {
        const char *name;
        std::string bytes;
        bool ok;
    } cases[] = {
        {"empty record", std::string("\x16\x03\x00\x00\x00", 5), true},
        {"short header", std::string("\x16\x03\x00\x00", 4), false},
        {"version 3.1", std::string("\x16\x03\x01\x00\x00", 5), false},
        {"length past the end", std::string("\x16\x03\x00\x00\x02\x01", 6), false},
        {"exact length", std::string("\x14\x03\x00\x00\x01\x01", 6), true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // The case strings carry explicit lengths, since their zero bytes would otherwise end them
        // early.
        std::vector<unsigned char> b(k.bytes.begin(), k.bytes.end());
        sslparse p{b.data(), uint32_t(b.size())}, payload{};
        int type = 0;
        EXPECT_EQ(ssl_get_record(&p, &type, &payload), k.ok);
        if (!k.ok) {
            EXPECT_EQ(p.remain, b.size());  // the cursor does not move on failure
        }
    }
    unsigned char msg[] = {14, 0, 0, 1, 0xEE};
    sslparse p{msg, sizeof msg - 1}, body{};
    int type;
    EXPECT_FALSE(ssl_get_message(&p, &type, &body));  // its one body byte is not within the bytes
    // The second try only widens remain, so it also relies on the failed call having left buf
    // where it was.
    p.remain = sizeof msg;
    EXPECT_TRUE(ssl_get_message(&p, &type, &body));
    EXPECT_EQ(body.remain, 1u);

    unsigned char out[8];
    memset(out, 0x77, sizeof out);
    // Capacity 6 inside an 8-byte array: the record header takes 5, and the two-byte value does
    // not fit the one byte left. len therefore stays 5 and out[6] keeps its fill.
    sslbuild b{out, 6, 0, false};
    ssl_begin_record(&b, SSL_CT_HANDSHAKE);
    ssl_put_u16(&b, 0x1234);
    EXPECT_TRUE(b.overflow);
    EXPECT_EQ(b.len, 5u);
    EXPECT_EQ(out[6], 0x77);
}

// A Finished record opens with the same keys and sequence, and with nothing else.
TEST(qlnrpc_secure_proto, FinishedRecordSealAndOpen) {
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    unsigned char fin[SSL_FINISHED_BYTES];
    for (unsigned i = 0; i < sizeof fin; i++) fin[i] = uint8_t(i * 5);
    // Both states advance with use, so each sealing or opening needs a fresh pair: sequence 0 and
    // the cipher restarted from the key.
    auto keyed = [&](MD5_SIGN *mac, CIPHERSTATE *cipher) {
        *mac = MD5_SIGN{};
        memcpy(mac->key, key, sizeof key);
        permutation_cipher_init(cipher, sizeof key, key);
    };
    MD5_SIGN mac;
    CIPHERSTATE cipher;
    keyed(&mac, &cipher);
    unsigned char rec[61];
    sslbuild b{rec, sizeof rec, 0, false};
    ssl_put_finished_record(&b, fin, &mac, &cipher);
    ASSERT_FALSE(b.overflow);
    ASSERT_EQ(b.len, 61u);
    // 0x38 is 56: 4 of message header, 36 of hashes and 16 of MAC. With the 5-byte record header
    // that makes 61.
    EXPECT_EQ(hex(rec, 5), "1603000038");
    EXPECT_EQ(load_be64(mac.seq), 1u);

    // -1 leaves the record intact; 0 to 55 change one bit in each payload byte in turn, covering
    // message header, hashes and MAC.
    for (int flip = -1; flip < 56; flip++) {
        SCOPED_TRACE(flip);
        unsigned char copy[61];
        // Opening deciphers in place, so each round works on its own copy.
        memcpy(copy, rec, sizeof copy);
        if (flip >= 0) copy[5 + flip] ^= 0x10;
        MD5_SIGN m2;
        CIPHERSTATE c2;
        keyed(&m2, &c2);
        sslparse payload{copy + 5, 56};
        bool ok = decrypt_ssl_record(&payload, SSL_CT_HANDSHAKE, &c2, &m2);
        EXPECT_EQ(ok, flip < 0);
        if (ok) {
            EXPECT_EQ(payload.remain, 40u);
            // Type 0x14 is 20, Finished, and the length 0x24 is 36.
            EXPECT_EQ(hex(copy + 5, 4), "14000024");
            EXPECT_EQ(hex(copy + 9, 36), hex(fin, 36));
        }
    }
    // Another content type in the MAC, or a payload shorter than the MAC, fails.
    MD5_SIGN m3;
    CIPHERSTATE c3;
    keyed(&m3, &c3);
    // This opens rec itself and overwrites its ciphertext, so it has to follow the loop that
    // copies from rec.
    sslparse payload{rec + 5, 56};
    EXPECT_FALSE(decrypt_ssl_record(&payload, SSL_CT_CHANGE_CIPHER_SPEC, &c3, &m3));
    sslparse tiny{rec + 5, 15};
    EXPECT_FALSE(decrypt_ssl_record(&tiny, SSL_CT_HANDSHAKE, &c3, &m3));
}

}  // namespace
}  // namespace qlnrpc
