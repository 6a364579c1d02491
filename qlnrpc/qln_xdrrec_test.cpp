#include "qln_xdrrec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bv_byteorder.h"
#include "qlnrpc_testhooks.h"

using namespace qlnrpc;
using namespace qlnrpc_test;

namespace {

// An in-memory transport: writes append to bytes; reads take at most chunk bytes at a time.
struct Wire {
    std::string bytes;
    size_t rpos = 0;
    size_t chunk = 1 << 20;
    int writes = 0;
    bool fail_writes = false;
    int end_answer = -1;  // what a read past the end answers
};

int wire_write(void *h, char *buf, int len) {
    Wire *w = static_cast<Wire *>(h);
    w->writes++;
    if (w->fail_writes) return -1;
    w->bytes.append(buf, size_t(len));
    return len;
}

int wire_read(void *h, char *buf, int len) {
    Wire *w = static_cast<Wire *>(h);
    size_t n = std::min({size_t(len), w->chunk, w->bytes.size() - w->rpos});
    if (n == 0) return w->end_answer;
    memcpy(buf, w->bytes.data() + w->rpos, n);
    w->rpos += n;
    return int(n);
}

struct Stream {
    XDR x{};
    explicit Stream(Wire *w, xdr_op op, uint32_t size = 0) {
        EXPECT_TRUE(qln_xdrrec_create(&x, size, size, w, wire_read, wire_write));
        x.x_op = op;
    }
    ~Stream() { xdr_destroy(&x); }
};

std::string pattern(size_t n, int seed = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char((i * 7 + seed) & 0xFF);
    return s;
}

// Splits a plain or signed capture on its clear headers.
struct Frag {
    uint32_t header;
    std::string body;
};
std::vector<Frag> split(const std::string &wire) {
    std::vector<Frag> out;
    for (size_t p = 0; p + 4 <= wire.size();) {
        uint32_t h = load_be32(wire.data() + p);
        out.push_back({h, wire.substr(p + 4, rpc_recmark_len(h))});
        p += 4 + rpc_recmark_len(h);
    }
    return out;
}

std::vector<uint32_t> headers(const std::string &wire) {
    std::vector<uint32_t> h;
    for (const Frag &f : split(wire)) h.push_back(f.header);
    return h;
}

// One direction's hooks, the same keys on both ends.
struct Keys : HookedDirection {
    Keys() : HookedDirection(7) {}
};

bool_t put_record(XDR *x, const std::string &data, bool by_units) {
    bool_t ok = 1;
    if (by_units) {
        for (size_t i = 0; ok && i + 4 <= data.size(); i += 4) {
            int32_t v = int32_t(load_be32(data.data() + i));
            ok = xdr_putlong(x, &v);
        }
    } else {
        ok = xdr_putbytes(x, data.data(), uint32_t(data.size()));
    }
    return ok && qln_xdrrec_endofrecord(x, 1);
}

std::string get_bytes(XDR *x, size_t n, bool_t *ok) {
    std::string s(n, '\0');
    *ok = xdr_getbytes(x, s.data(), uint32_t(n));
    return s;
}

}  // namespace

// Framing of full, exactly filled and empty fragments, plain and signed, and the reader taking it back.
TEST(qlnrpc_xdrrec, FragmentSizes) {
    struct Case {
        const char *name;
        size_t len;
        bool by_units;
        bool signed_;
        std::vector<uint32_t> want;
    } cases[] = {
        {"empty record", 0, false, false, {0x80000000u}},
        {"bytes fill exactly", 3996, false, false, {3996, 0x80000000u}},
        {"units fill exactly", 3996, true, false, {0x80000000u | 3996}},
        {"one unit over", 4000, false, false, {3996, 0x80000004u}},
        {"two full and a bit", 8000, true, false, {3996, 3996, 0x80000008u}},
        {"signed bytes fill exactly", 3980, false, true, {3996, 0x80000010u}},
        {"signed units fill exactly", 3980, true, true, {0x80000000u | 3996}},
        {"signed empty record", 0, false, true, {0x80000010u}},
        {"signed two fragments", 5000, false, true, {3996, 0x80000000u | (1020 + 16)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Wire w;
        Keys send, recv;
        std::string data = pattern(c.len);
        {
            Stream out(&w, XDR_ENCODE);
            if (c.signed_) {
                ASSERT_TRUE(install_hooks(&out.x, send.hooks(), {}));
            }
            ASSERT_TRUE(put_record(&out.x, data, c.by_units));
        }
        EXPECT_EQ(headers(w.bytes), c.want);
        if (!c.signed_) {
            std::string plain;
            for (const Frag &f : split(w.bytes)) plain += f.body;
            EXPECT_EQ(plain, data);  // RFC 5531: header, then the data as it is
        }
        w.chunk = 1000;  // several refills per fragment
        Stream in(&w, XDR_DECODE);
        if (c.signed_) {
            ASSERT_TRUE(install_hooks(&in.x, {}, recv.hooks()));
        }
        bool_t ok;
        EXPECT_EQ(get_bytes(&in.x, c.len, &ok), data);
        EXPECT_TRUE(ok);
        char more;
        EXPECT_FALSE(xdr_getbytes(&in.x, &more, 1));  // the record ends exactly there
        EXPECT_TRUE(xdrrec_skiprecord(&in.x));
        EXPECT_TRUE(qln_xdrrec_eof(&in.x));
        EXPECT_EQ(w.rpos, w.bytes.size());
    }
}

// The MAC sees exactly the header as sent (L with the trailer, bit 31) and the data, on both sides.
TEST(qlnrpc_xdrrec, MacCoverageIsExact) {
    for (uint32_t m : {16u, 32u}) {
        SCOPED_TRACE(m);
        Wire w;
        RecordingMac tx(m), rx(m);
        std::string data = pattern(5000, 3);
        {
            Stream out(&w, XDR_ENCODE);
            ASSERT_TRUE(xdrrec_setsign(&out.x, RecordingMac::hook, &tx, m));
            ASSERT_TRUE(put_record(&out.x, data, false));
        }
        std::vector<Frag> frags = split(w.bytes);
        ASSERT_EQ(frags.size(), 2u);
        EXPECT_EQ(rpc_recmark_len(frags[0].header), 4000 - 4u);
        w.chunk = 700;
        Stream in(&w, XDR_DECODE);
        ASSERT_TRUE(xdrrec_setverify(&in.x, RecordingMac::hook, &rx, m));
        bool_t ok;
        EXPECT_EQ(get_bytes(&in.x, data.size(), &ok), data);
        ASSERT_TRUE(ok);
        ASSERT_TRUE(xdrrec_skiprecord(&in.x));

        for (RecordingMac *mac : {&tx, &rx}) {
            // Per fragment: begin(4 + data), adds covering header + data, finish.
            size_t f = 0;
            std::string covered;
            uint32_t begun = 0;
            for (const RecordingMac::Event &e : mac->log) {
                if (e.kind == 'b') {
                    begun = e.length;
                    covered.clear();
                } else if (e.kind == 'a') {
                    covered += e.bytes;
                } else {
                    ASSERT_LT(f, frags.size());
                    std::string hdr(4, '\0');
                    store_be32(hdr.data(), frags[f].header);
                    std::string body = frags[f].body.substr(0, frags[f].body.size() - m);
                    EXPECT_EQ(begun, 4 + body.size());
                    EXPECT_EQ(covered, hdr + body);
                    f++;
                }
            }
            EXPECT_EQ(f, frags.size());
        }
    }
}

TEST(qlnrpc_xdrrec, TrailerAndHeaderChecks) {
    auto capture = [](std::string *wire) {
        Wire w;
        Keys send;
        Stream out(&w, XDR_ENCODE);
        EXPECT_TRUE(install_hooks(&out.x, send.hooks(), {}));
        EXPECT_TRUE(put_record(&out.x, pattern(5000), false));
        *wire = w.bytes;
    };
    std::string good;
    capture(&good);
    std::vector<Frag> frags = split(good);
    ASSERT_EQ(frags.size(), 2u);
    size_t end_of_first = 4 + frags[0].body.size();

    struct Case {
        const char *name;
        size_t flip_at;     // byte to flip a bit of
        bool data_read_ok;  // the decode of all the data
    } cases[] = {
        {"first trailer", end_of_first - 1, false},  // the read crossing the first fragment's end fails
        {"last trailer", good.size() - 1, true},     // all data reads, the skip afterwards fails
        {"first data byte", 4, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Wire w;
        w.bytes = good;
        w.bytes[c.flip_at] ^= 0x10;
        Keys recv;
        Stream in(&w, XDR_DECODE);
        ASSERT_TRUE(install_hooks(&in.x, {}, recv.hooks()));
        bool_t ok;
        get_bytes(&in.x, 5000, &ok);
        EXPECT_EQ(bool(ok), c.data_read_ok);
        EXPECT_FALSE(xdrrec_skiprecord(&in.x));
        // The failure sticks: no later skip takes further bytes for a trailer.
        size_t pos = w.rpos;
        EXPECT_FALSE(qln_xdrrec_eof(&in.x));
        EXPECT_EQ(w.rpos, pos);
    }

    // A header whose L cannot even hold the trailer.
    Wire w;
    w.bytes = std::string("\x80\x00\x00\x08", 4) + std::string(8, 'x');
    Keys recv;
    Stream in(&w, XDR_DECODE);
    ASSERT_TRUE(install_hooks(&in.x, {}, recv.hooks()));
    char b;
    EXPECT_FALSE(xdr_getbytes(&in.x, &b, 1));
}

// Bytes nobody decodes still run through the cipher and MAC, so the next record reads right.
TEST(qlnrpc_xdrrec, UnreadDataStaysInStep) {
    Wire w;
    Keys send, recv;
    std::string a = pattern(6000, 1), b = pattern(40, 2);
    {
        Stream out(&w, XDR_ENCODE);
        ASSERT_TRUE(install_hooks(&out.x, send.hooks(), {}));
        ASSERT_TRUE(put_record(&out.x, a, false));
        ASSERT_TRUE(put_record(&out.x, b, true));
    }
    w.chunk = 333;
    Stream in(&w, XDR_DECODE);
    ASSERT_TRUE(install_hooks(&in.x, {}, recv.hooks()));
    int32_t first;
    ASSERT_TRUE(xdr_getlong(&in.x, &first));
    EXPECT_EQ(uint32_t(first), load_be32(a.data()));
    ASSERT_TRUE(xdrrec_skiprecord(&in.x));
    bool_t ok;
    EXPECT_EQ(get_bytes(&in.x, b.size(), &ok), b);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(qln_xdrrec_eof(&in.x));
    EXPECT_EQ(recv.mac.seq(), send.mac.seq());
}

// Several records buffered at once, kept-back records, and what eof says about each.
TEST(qlnrpc_xdrrec, RecordsInFlightAndEof) {
    Wire w;
    {
        Stream out(&w, XDR_ENCODE);
        for (int r = 0; r < 3; r++) {
            int32_t v = 100 + r;
            ASSERT_TRUE(xdr_putlong(&out.x, &v));
            ASSERT_TRUE(qln_xdrrec_endofrecord(&out.x, r == 2));  // the first two wait in the buffer
        }
        EXPECT_EQ(w.writes, 1);
    }
    EXPECT_EQ(headers(w.bytes), (std::vector<uint32_t>{0x80000004u, 0x80000004u, 0x80000004u}));

    Stream in(&w, XDR_DECODE);
    EXPECT_TRUE(qln_xdrrec_eof(&in.x));  // fresh: nothing buffered yet
    for (int r = 0; r < 3; r++) {
        int32_t v;
        ASSERT_TRUE(xdr_getlong(&in.x, &v));
        EXPECT_EQ(v, 100 + r);
        EXPECT_FALSE(xdr_getlong(&in.x, &v));  // the record is exhausted
        EXPECT_EQ(bool(qln_xdrrec_eof(&in.x)), r == 2);
    }

    // Inside a record whose rest never comes.
    Wire cut;
    cut.bytes = std::string("\x80\x00\x00\x10", 4) + "abcd";
    Stream part(&cut, XDR_DECODE);
    char four[4];
    ASSERT_TRUE(xdr_getbytes(&part.x, four, 4));
    EXPECT_FALSE(qln_xdrrec_eof(&part.x));

    // With a hook installed a record is never kept back.
    Wire hw;
    Stream out(&hw, XDR_ENCODE);
    ASSERT_TRUE(xdrrec_setcrypt(&out.x, null_cipher, nullptr, 0));
    int32_t v = 1;
    ASSERT_TRUE(xdr_putlong(&out.x, &v));
    ASSERT_TRUE(qln_xdrrec_endofrecord(&out.x, 0));
    EXPECT_EQ(hw.writes, 1);
}

// A reader that answers 0 ends the input instead of being asked again forever.
TEST(qlnrpc_xdrrec, ReadAnsweringZeroEndsInput) {
    for (int answer : {0, -1}) {
        Wire w;
        w.end_answer = answer;
        w.bytes = std::string("\x00\x00\x00\x08", 4) + "abcdefgh";
        Stream in(&w, XDR_DECODE);
        bool_t ok;
        EXPECT_EQ(get_bytes(&in.x, 8, &ok), "abcdefgh");
        EXPECT_TRUE(ok);
        char b;
        EXPECT_FALSE(xdr_getbytes(&in.x, &b, 1));
        EXPECT_FALSE(qln_xdrrec_eof(&in.x));
    }
}

TEST(qlnrpc_xdrrec, OperationsAndHookRules) {
    Wire w;
    Stream s(&w, XDR_ENCODE);
    EXPECT_EQ(xdr_getpos(&s.x), 0xFFFFFFFFu);
    EXPECT_FALSE(xdr_setpos(&s.x, 0));
    EXPECT_FALSE(xdrrec_setsign(&s.x, TestMac::hook, nullptr, 33));
    EXPECT_FALSE(xdrrec_setverify(&s.x, TestMac::hook, nullptr, 33));

    // Encode inline hands out the send buffer; the bytes go out as written.
    char *p = xdr_inline(&s.x, 8);
    ASSERT_NE(p, nullptr);
    ixdr_put_int32(p, 7);
    ixdr_put_int32(p, -7);
    EXPECT_EQ(xdr_inline(&s.x, 4000), nullptr);
    // A MAC cannot be reserved under bytes already encoded.
    RecordingMac mac(16);
    EXPECT_FALSE(xdrrec_setsign(&s.x, RecordingMac::hook, &mac, 16));
    ASSERT_TRUE(qln_xdrrec_endofrecord(&s.x, 1));
    EXPECT_EQ(w.bytes, std::string("\x80\x00\x00\x08\x00\x00\x00\x07\xff\xff\xff\xf9", 12));

    // Decode inline only without receive hooks, and only inside the fragment.
    Stream in(&w, XDR_DECODE);
    EXPECT_EQ(xdr_inline(&in.x, 4), nullptr);  // no fragment yet: the caller falls back
    int32_t v;
    ASSERT_TRUE(xdr_getlong(&in.x, &v));
    EXPECT_EQ(v, 7);
    char *q = xdr_inline(&in.x, 4);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(ixdr_get_int32(q), -7);
    EXPECT_EQ(xdr_inline(&in.x, 4), nullptr);

    Wire w2;
    w2.bytes = w.bytes;
    Stream hooked(&w2, XDR_DECODE);
    ASSERT_TRUE(xdrrec_setdecrypt(&hooked.x, null_cipher, nullptr, 0));
    ASSERT_TRUE(xdr_getlong(&hooked.x, &v));
    EXPECT_EQ(xdr_inline(&hooked.x, 4), nullptr);
    ASSERT_TRUE(xdr_getlong(&hooked.x, &v));
    EXPECT_EQ(v, -7);
}

// A failed write fails the encode, and the next record starts clean instead of resending it.
TEST(qlnrpc_xdrrec, FailedWriteStartsNextRecordClean) {
    Wire w;
    Stream s(&w, XDR_ENCODE);
    CounterCipher c{0x33, 0};
    ASSERT_TRUE(xdrrec_setcrypt(&s.x, counter_cipher, &c, 0));
    w.fail_writes = true;
    std::string big = pattern(4100);
    EXPECT_FALSE(xdr_putbytes(&s.x, big.data(), uint32_t(big.size())));
    EXPECT_FALSE(qln_xdrrec_endofrecord(&s.x, 1));
    w.fail_writes = false;
    int32_t v = 0x01020304;
    ASSERT_TRUE(xdr_putlong(&s.x, &v));
    ASSERT_TRUE(qln_xdrrec_endofrecord(&s.x, 1));
    EXPECT_EQ(headers(w.bytes), (std::vector<uint32_t>{0x80000004u}));
}
