// The data-list streams against an independent XDR: libtirpc decodes what XDRPUT builds, encodes the
// replies XDRPARSER reads, and writes the record streams XDRSIO assembles.
#include <rpc/rpc.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bv_byteorder.h"
#include "memmgr.h"
#include "sio_xdr.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The call test writes these into the header by hand and compares them with what xdr_callmsg
// returns. kMacFlavour also serves as the verifier flavour in the reply test, so it has to differ
// from 0, the null flavour.
constexpr uint32_t kProgram = 542265427, kVersion = 1, kProcedure = 7, kMacFlavour = 11577;

class rudp_xdr_tirpc : public ::testing::Test {
  protected:
    void SetUp() override {
        // The memory manager comes up before the data lists and goes down after them; TearDown
        // mirrors the order.
        ASSERT_EQ(qln_memmgr_init(), 0);
        SIODATALIST_startup();
    }
    void TearDown() override {
        SIODATALIST_shutdown();
        qln_memmgr_deinit();
    }
};

// ---- Calls ----

TEST_F(rudp_xdr_tirpc, CallsBuiltOnDataListsDecodeAsRpcCalls) {
    // Zero selects the null flavour with an empty body; 16 and 20 are multiples of four, so the
    // credential needs no padding. 20 is also the size of zeros[] below, which limits how long a
    // credential this list may name.
    const uint32_t cred_lengths[] = {0, 16, 20};
    for (uint32_t cred_len : cred_lengths) {
        SCOPED_TRACE(cred_len);
        // Arguments: a word, a short opaque inline, an odd-length opaque and a bulk block by reference.
        auto *odd = static_cast<uint8_t *>(malloc(13));
        // The bytes run from 0xA0 to 0xAC, so none is zero and the three zero pad bytes after them
        // can't be confused with data.
        for (int i = 0; i < 13; ++i) odd[i] = uint8_t(0xA0 + i);
        std::vector<uint8_t> bulk(1000);
        // As 13 is odd, i * 13 taken modulo 256 repeats only after 256 bytes, so a block decoded a
        // few bytes off its place fails the comparison.
        for (size_t i = 0; i < bulk.size(); ++i) bulk[i] = uint8_t(i * 13);
        XDRPUT x;
        XDRPUT_Initialize(&x);
        // The arguments take 1040 bytes on the wire: 4 for the word, 4 + 8 for "hello" with three
        // pad bytes, 4 + 16 for the odd opaque with three, and 4 + 1000 for the bulk block.
        ASSERT_EQ(XDR_putlong(&x, 42), 1);
        ASSERT_EQ(XDR_putlong(&x, 5), 1);
        ASSERT_EQ(XDR_putbytes(&x, 5, "hello"), 1);
        ASSERT_EQ(XDR_putlong(&x, 13), 1);
        ASSERT_EQ(XDR_putmembuf(&x, 13, odd), 1);
        ASSERT_EQ(XDR_putlong(&x, uint32_t(bulk.size())), 1);
        ASSERT_EQ(XDR_putmembuf(&x, uint32_t(bulk.size()), bulk.data()), 1);
        ASSERT_EQ(XDRPUT_SealBuffer(&x), 1);

        // The call header in a flat buffer, put in front as a borrowed segment, then the mark.
        uint8_t hdr[128];
        XDRMEMBUF m;
        XDRMEMBUF_Init(&m, hdr, sizeof hdr);
        const uint8_t zeros[20] = {};
        // The first zero holds the place of the record mark, which can't be known yet. Then come
        // the xid, direction 0 (CALL), RPC version 2, program, version and procedure.
        for (uint32_t w : {0u, 0x5A5A0001u, 0u, 2u, kProgram, kVersion, kProcedure}) XDRMEMBUF_putlong(&m, w);
        XDRMEMBUF_putlong(&m, cred_len ? kMacFlavour : 0);
        XDRMEMBUF_putlong(&m, cred_len);
        ASSERT_EQ(XDRMEMBUF_putbytes(&m, cred_len, zeros), 1);
        // The verifier is the null flavour with length zero, whatever the credential was.
        XDRMEMBUF_putlong(&m, 0);
        XDRMEMBUF_putlong(&m, 0);
        ASSERT_EQ(SIODATALIST_PrependSegment(&x.List, hdr, XDRMEMBUF_getsize(&m), 0x80), 0);
        // The mark counts what follows it, hence the minus 4. Without a credential the header is
        // 44 bytes, the total 44 + 1040 = 1084 and the mark says 1080. It is written through hdr
        // after the segment was prepended, which works because the list refers to hdr and is
        // gathered afterwards.
        store_be32(hdr, rpc_recmark(x.List.nTotSize - 4, true));

        auto *g = static_cast<uint8_t *>(SIODATALIST_Gather(&x.List));
        ASSERT_NE(g, nullptr);
        const uint32_t total = x.List.nTotSize;
        EXPECT_EQ(load_be32(g), RPC_LAST_FRAG | (total - 4));

        XDR xdrs;
        // xdrmem knows nothing of record marks, so decoding starts behind the mark. Positions from
        // XDR_GETPOS are therefore offsets from g + 4, the same base as wire below.
        xdrmem_create(&xdrs, reinterpret_cast<char *>(g) + 4, total - 4, XDR_DECODE);
        char credbuf[MAX_AUTH_BYTES], verfbuf[MAX_AUTH_BYTES];
        rpc_msg msg{};
        // With a base address already set, xdr_callmsg decodes the body there instead of
        // allocating one, so nothing has to be freed afterwards.
        msg.rm_call.cb_cred.oa_base = credbuf;
        msg.rm_call.cb_verf.oa_base = verfbuf;
        ASSERT_TRUE(xdr_callmsg(&xdrs, &msg));
        EXPECT_EQ(msg.rm_xid, 0x5A5A0001u);
        EXPECT_EQ(msg.rm_direction, CALL);
        EXPECT_EQ(msg.rm_call.cb_rpcvers, 2u);
        EXPECT_EQ(msg.rm_call.cb_prog, kProgram);
        EXPECT_EQ(msg.rm_call.cb_vers, kVersion);
        EXPECT_EQ(msg.rm_call.cb_proc, kProcedure);
        EXPECT_EQ(msg.rm_call.cb_cred.oa_flavor, int(cred_len ? kMacFlavour : 0));
        EXPECT_EQ(msg.rm_call.cb_cred.oa_length, cred_len);
        EXPECT_EQ(msg.rm_call.cb_verf.oa_flavor, 0);
        EXPECT_EQ(msg.rm_call.cb_verf.oa_length, 0u);

        u_int word = 0;
        ASSERT_TRUE(xdr_u_int(&xdrs, &word));
        EXPECT_EQ(word, 42u);
        char buf[1000];
        // xdr_bytes allocates only when the pointer is null. As p points to buf, all three opaques
        // are decoded into the same 1000 bytes, and each must be compared before the next one
        // overwrites it.
        char *p = buf;
        u_int len = 0;
        ASSERT_TRUE(xdr_bytes(&xdrs, &p, &len, sizeof buf));
        EXPECT_EQ(std::string(buf, len), "hello");
        // The position is still before the length word, so 4 more gives the first data byte. With
        // no credential "hello" ends at 56 and odd_at is 60.
        const u_int odd_at = XDR_GETPOS(&xdrs) + 4;
        ASSERT_TRUE(xdr_bytes(&xdrs, &p, &len, sizeof buf));
        ASSERT_EQ(len, 13u);
        EXPECT_EQ(memcmp(buf, odd, 13), 0);
        ASSERT_TRUE(xdr_bytes(&xdrs, &p, &len, sizeof buf));
        ASSERT_EQ(len, bulk.size());
        EXPECT_EQ(memcmp(buf, bulk.data(), len), 0);
        EXPECT_EQ(XDR_GETPOS(&xdrs), total - 4);  // nothing left over

        // Pad bytes on the wire are zero: after "hello" and after the odd opaque.
        const uint8_t *wire = g + 4;
        // Steps back over the length word of the odd opaque and the eight padded bytes of "hello":
        // 60 - 4 - 8 = 48 without a credential.
        const u_int hello_at = odd_at - 4 - 8;
        // xdr_bytes reads pad bytes and drops them without looking at their value, so a non-zero
        // pad would pass the decoding above. Hence the direct look at the wire.
        for (int i = 5; i < 8; ++i) EXPECT_EQ(wire[hello_at + i], 0) << i;
        for (int i = 13; i < 16; ++i) EXPECT_EQ(wire[odd_at + i], 0) << i;

        XDR_DESTROY(&xdrs);
        free(g);
        XDRPUT_Destroy(&x);
        // The list refers to odd by address, so the block is freed after XDRPUT_Destroy.
        free(odd);
    }
}

// ---- Replies ----

struct Results {
    u_int value;
    char data[64];
    u_int len;
};

bool_t xdr_results(XDR *xdrs, Results *r) {
    // A non-null p makes xdr_bytes work on the array in place. The function has the shape of an
    // xdrproc_t because libtirpc calls it through ar_results.proc when it encodes a successful
    // reply.
    char *p = r->data;
    return xdr_u_int(xdrs, &r->value) && xdr_bytes(xdrs, &p, &r->len, sizeof r->data);
}

// One reply encoded by libtirpc, behind its record mark.
Bytes encode_reply(const rpc_msg &msg) {
    std::vector<char> buf(1024);
    XDR xdrs;
    // Four bytes stay free at the front for the mark, whose length is known only once the message
    // has been encoded.
    xdrmem_create(&xdrs, buf.data() + 4, u_int(buf.size() - 4), XDR_ENCODE);
    EXPECT_TRUE(xdr_replymsg(&xdrs, const_cast<rpc_msg *>(&msg)));
    const u_int len = XDR_GETPOS(&xdrs);
    XDR_DESTROY(&xdrs);
    // The first reply of the test below has six header words, a value, a length and 15 data bytes
    // padded to 16. That is 48 bytes, so the mark is 0x80000030 and 52 bytes are returned.
    store_be32(buf.data(), rpc_recmark(len, true));
    return Bytes(buf.begin(), buf.begin() + 4 + len);
}

// What the client's reply parser takes from a reply.
struct Parsed {
    uint32_t xid = 0, dir = 0, stat = 0, verf_flavour = 0, accept = 0, reject = 0, why = 0, value = 0;
    uint8_t verf[64] = {}, data[64] = {};
    uint32_t verf_len = 0, data_len = 0;
    // Progress of the opaque being read, with a pointer into verf or data of this same object. Its
    // owner must therefore stay in place until the reply is complete, and operator== leaves it out
    // because it differs between runs.
    XDRPARSE_VO vo{};
    bool operator==(const Parsed &o) const {
        // The two arrays are compared at full length, not up to the length found. This works
        // because each reply starts from a zeroed Parsed, and it also catches bytes written past
        // the end of the data.
        return xid == o.xid && dir == o.dir && stat == o.stat && verf_flavour == o.verf_flavour &&
               accept == o.accept && reject == o.reject && why == o.why && value == o.value &&
               verf_len == o.verf_len && data_len == o.data_len && memcmp(verf, o.verf, 64) == 0 &&
               memcmp(data, o.data, 64) == 0;
    }
};

// The order matters: client_step goes on to UserState + 1 unless a case names another step. S_VERF
// has to follow S_VERF_FLAVOUR, S_DATA has to follow S_VALUE, and S_WHY has to follow S_REJECT.
enum { S_XID, S_DIR, S_STAT, S_VERF_FLAVOUR, S_VERF, S_ACCEPT, S_VALUE, S_DATA, S_REJECT, S_WHY, S_DONE };

// The client's steps, kept in UserState so that a reply split anywhere resumes where it stopped.
XDRPARSE_RESULT client_step(XDRPARSER *p, Parsed &r) {
    for (;;) {
        XDRPARSE_RESULT res = XDRPARSE_COMPLETE;
        uint32_t next = p->UserState + 1;
        switch (p->UserState) {
            case S_XID:
                res = XDRPARSE_getlong(p, &r.xid);
                break;
            case S_DIR:
                res = XDRPARSE_getlong(p, &r.dir);
                // The direction is tested only once the word is complete, since a split word
                // leaves r.dir unset. 1 is REPLY.
                if (res == XDRPARSE_COMPLETE && r.dir != 1) return XDRPARSE_ERROR;
                break;
            case S_STAT:
                res = XDRPARSE_getlong(p, &r.stat);
                // next may be computed here from a half-read word, but it is used only after the
                // completion test at the end of the loop. A denied reply has no verifier, so it
                // goes straight to S_REJECT.
                next = r.stat == 0 ? S_VERF_FLAVOUR : S_REJECT;
                break;
            case S_VERF_FLAVOUR:
                res = XDRPARSE_getlong(p, &r.verf_flavour);
                // The descriptor is prepared one step early. Done in S_VERF it would be reset each
                // time that step resumed in a new buffer, and the progress would be lost. The 64
                // matches the size of verf.
                r.vo = XDRPARSE_VO{r.verf, nullptr, 0, 0, 0, 64, 0};
                break;
            case S_VERF:
                res = XDRPARSE_getvariableopaque(p, &r.vo);
                r.verf_len = r.vo.nFound;
                break;
            case S_ACCEPT:
                res = XDRPARSE_getlong(p, &r.accept);
                // Results follow only an accept status of 0; for any other status the step goes to
                // S_DONE without reading a body.
                next = r.accept == 0 ? S_VALUE : S_DONE;
                break;
            case S_VALUE:
                res = XDRPARSE_getlong(p, &r.value);
                r.vo = XDRPARSE_VO{r.data, nullptr, 0, 0, 0, 64, 0};
                break;
            case S_DATA:
                res = XDRPARSE_getvariableopaque(p, &r.vo);
                r.data_len = r.vo.nFound;
                next = S_DONE;
                break;
            case S_REJECT:
                res = XDRPARSE_getlong(p, &r.reject);
                break;
            case S_WHY:
                res = XDRPARSE_getlong(p, &r.why);
                next = S_DONE;
                break;
            default:
                XDRPARSE_done(p);
                return XDRPARSE_COMPLETE;
        }
        // On an incomplete read UserState stays as it is, so the next call repeats the same case
        // with the next buffer.
        if (res != XDRPARSE_COMPLETE) return res;
        p->UserState = next;
    }
}

std::vector<Parsed> parse_stream(const Bytes &s, size_t piece, size_t first_cut) {
    XDRPARSER p;
    XDRPARSE_Initialize(&p);
    std::vector<Parsed> out;
    Parsed cur;
    size_t at = 0;
    while (at < s.size()) {
        // first_cut sets the size of the first piece alone, and 0 means no special first piece.
        // With 172 bytes, a piece of 172 and a first_cut of 50, the parser gets 50 bytes and then
        // 122.
        size_t n = at == 0 && first_cut ? first_cut : piece;
        n = std::min(n, s.size() - at);
        XDRPARSE_NewBuffer(&p, s.data() + at, uint32_t(n));
        at += n;
        // One piece may hold several replies, so parsing repeats until the parser wants more input
        // or the piece is used up.
        for (;;) {
            const XDRPARSE_RESULT r = client_step(&p, cur);
            EXPECT_NE(r, XDRPARSE_ERROR);
            if (r != XDRPARSE_COMPLETE) break;
            out.push_back(cur);
            // The next reply starts from zeros; bytes left from a longer one would spoil the
            // full-length comparison.
            cur = Parsed();
            if (p.cbInputRemain == 0) break;
        }
    }
    return out;
}

TEST_F(rudp_xdr_tirpc, RepliesEncodedByTirpcParseTheSameInAnyPieces) {
    // Fifteen data bytes need one pad byte, so the cuts below also fall next to padding.
    Results res{0xFEEDu, "scatter-gather!", 15};
    uint8_t sig[16];
    for (int i = 0; i < 16; ++i) sig[i] = uint8_t(0x30 + i);

    Bytes stream;
    auto add = [&](rpc_msg msg) {
        const Bytes b = encode_reply(msg);
        stream.insert(stream.end(), b.begin(), b.end());
    };
    rpc_msg ok{};
    ok.rm_xid = 0x11;
    ok.rm_direction = REPLY;
    ok.rm_reply.rp_stat = MSG_ACCEPTED;
    ok.rm_reply.rp_acpt.ar_verf = _null_auth;
    ok.rm_reply.rp_acpt.ar_stat = SUCCESS;
    // libtirpc calls proc on where while it encodes the body of a SUCCESS reply, so res has to
    // outlive the add() calls.
    ok.rm_reply.rp_acpt.ar_results.where = reinterpret_cast<caddr_t>(&res);
    ok.rm_reply.rp_acpt.ar_results.proc = reinterpret_cast<xdrproc_t>(xdr_results);
    add(ok);
    // Copies the pointers to the results too, so both replies carry the same body and differ in
    // xid and verifier.
    rpc_msg signed_ok = ok;
    signed_ok.rm_xid = 0x12;
    signed_ok.rm_reply.rp_acpt.ar_verf.oa_flavor = int(kMacFlavour);
    signed_ok.rm_reply.rp_acpt.ar_verf.oa_base = reinterpret_cast<caddr_t>(sig);
    signed_ok.rm_reply.rp_acpt.ar_verf.oa_length = sizeof sig;
    add(signed_ok);
    rpc_msg unavail{};
    unavail.rm_xid = 0x13;
    unavail.rm_direction = REPLY;
    unavail.rm_reply.rp_stat = MSG_ACCEPTED;
    unavail.rm_reply.rp_acpt.ar_verf = _null_auth;
    // For this status the message ends after the accept word, so where and proc stay null and
    // unused.
    unavail.rm_reply.rp_acpt.ar_stat = PROG_UNAVAIL;
    add(unavail);
    rpc_msg denied{};
    denied.rm_xid = 0x14;
    denied.rm_direction = REPLY;
    denied.rm_reply.rp_stat = MSG_DENIED;
    denied.rm_reply.rp_rjct.rj_stat = AUTH_ERROR;
    denied.rm_reply.rp_rjct.rj_why = AUTH_TOOWEAK;
    add(denied);

    // Parsing in one piece gives the reference. Its fields are checked against known values first,
    // because the cuts below only prove that other splits agree with it.
    const std::vector<Parsed> whole = parse_stream(stream, stream.size(), 0);
    ASSERT_EQ(whole.size(), 4u);
    EXPECT_EQ(whole[0].xid, 0x11u);
    EXPECT_EQ(whole[0].value, 0xFEEDu);
    EXPECT_EQ(whole[0].data_len, 15u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(whole[0].data), 15), "scatter-gather!");
    EXPECT_EQ(whole[1].verf_flavour, kMacFlavour);
    EXPECT_EQ(whole[1].verf_len, 16u);
    EXPECT_EQ(memcmp(whole[1].verf, sig, 16), 0);
    EXPECT_EQ(whole[2].accept, uint32_t(PROG_UNAVAIL));
    EXPECT_EQ(whole[3].stat, 1u);
    EXPECT_EQ(whole[3].reject, 1u);
    EXPECT_EQ(whole[3].why, 5u);

    // The four replies take 52, 68, 28 and 24 bytes, 172 together, so cuts 1 to 171 fall inside
    // marks, words, opaque data and padding, and between replies.
    for (size_t cut = 1; cut < stream.size(); ++cut)
        ASSERT_EQ(parse_stream(stream, stream.size(), cut), whole) << cut;
    // Byte by byte, each word is spread over four buffers and has to resume three times.
    EXPECT_EQ(parse_stream(stream, 1, 0), whole);
}

// ---- Record streams ----

struct Sink {
    Bytes bytes;
};

int write_sink(void *handle, void *data, int len) {
    auto *s = static_cast<Sink *>(handle);
    s->bytes.insert(s->bytes.end(), static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + len);
    // xdrrec treats a result other than len as a failed write, so the whole length is reported.
    return len;
}

int read_nothing(void *, void *, int) {
    // xdrrec_create takes a read callback as well, but this handle only encodes. -1 would make a
    // read fail.
    return -1;
}

// The items of record i, encoded through the XDR handle given.
bool_t encode_items(XDR *xdrs, int i, size_t opaque_len) {
    // The letter follows the record number, 'b' for record 27 for example, so records mixed up
    // with each other show in the comparison.
    std::string s(opaque_len, char('a' + i % 26));
    char *p = s.data();
    u_int len = u_int(s.size()), a = u_int(i), b = 0xC0DE0000u + u_int(i);
    return xdr_u_int(xdrs, &a) && xdr_bytes(xdrs, &p, &len, ~0u) && xdr_u_int(xdrs, &b);
}

TEST_F(rudp_xdr_tirpc, RecordsWrittenByTirpcAreReadBackAcrossRandomCuts) {
    constexpr u_int kFragment = 1000;  // libtirpc's send buffer: a longer record goes in fragments
    Sink sink;
    XDR rec;
    xdrrec_create(&rec, kFragment, kFragment, &sink, read_nothing, write_sink);
    // xdrrec_create sets no direction, so the caller has to.
    rec.x_op = XDR_ENCODE;
    std::vector<Bytes> expected;
    // The fixed seed makes sizes and cuts the same on every run, so a failure can be repeated.
    std::mt19937 rng(20250);
    for (int i = 0; i < 40; ++i) {
        // At most 899 bytes, which pad to 900 and make 912 with the three words. That fits the
        // 1000-byte send buffer, so each of these records goes out as one fragment.
        const size_t opaque_len = rng() % 900;
        ASSERT_TRUE(encode_items(&rec, i, opaque_len));
        // TRUE sends the record at once. The next one starts with an empty buffer and so can't be
        // split by what came before it.
        ASSERT_TRUE(xdrrec_endofrecord(&rec, TRUE));
        std::vector<char> flat(2000);
        XDR mem;
        xdrmem_create(&mem, flat.data(), u_int(flat.size()), XDR_ENCODE);
        ASSERT_TRUE(encode_items(&mem, i, opaque_len));
        Bytes e(4);
        // The expected bytes are the same items encoded flat behind one last-fragment mark. They
        // can be compared byte for byte only because the record above fits a single fragment.
        store_be32(e.data(), rpc_recmark(XDR_GETPOS(&mem), true));
        e.insert(e.end(), flat.begin(), flat.begin() + XDR_GETPOS(&mem));
        expected.push_back(e);
        XDR_DESTROY(&mem);
    }
    // Everything up to here has to be accepted; the record written next is the one to be refused.
    const size_t good_end = sink.bytes.size();
    ASSERT_TRUE(encode_items(&rec, 99, 2500));  // several fragments
    ASSERT_TRUE(xdrrec_endofrecord(&rec, TRUE));
    XDR_DESTROY(&rec);

    struct Ctx {
        std::vector<XDRSIO *> done;
        int released = 0;
    } ctx;
    // The release callback gets only the list, and a lambda with captures can't become a function
    // pointer. The context is therefore reached through a static.
    static Ctx *g_ctx;
    g_ctx = &ctx;
    // Lists may be released through the feeder or through an XDRSIO, so both callbacks raise the
    // same counter.
    XDRSIO_RELEASE release = [](SIODATALIST *l) {
        ++g_ctx->released;
        SIODATALIST_Destroy(l);
    };
    XDRSIO_FEEDER feeder{[](void *) -> XDRSIO * {
                             auto *xs = new XDRSIO;
                             XDRSIO_Initialize(xs, [](SIODATALIST *l) {
                                 ++g_ctx->released;
                                 SIODATALIST_Destroy(l);
                             });
                             return xs;
                         },
                         [](void *c, XDRSIO *xs) { static_cast<Ctx *>(c)->done.push_back(xs); }, &ctx,
                         release};

    // Received lists of random sizes, each in random segments; the multi-fragment record last.
    XDRSIO *current = nullptr;
    int lists = 0, last = 0;
    for (size_t at = 0; at < sink.bytes.size();) {
        // Between 1 and 1500 bytes, so a list may hold a part of one record or several records.
        const size_t n = std::min<size_t>(1 + rng() % 1500, sink.bytes.size() - at);
        SIODATALIST *l = SIODATALIST_Create();
        for (size_t off = 0; off < n;) {
            const size_t seg = std::min<size_t>(1 + rng() % 300, n - off);
            // rec is already destroyed, so sink.bytes no longer grows and the addresses taken from
            // it stay valid.
            ASSERT_EQ(SIODATALIST_AppendSegment(l, sink.bytes.data() + at + off, uint32_t(seg), 2), 0);
            off += seg;
        }
        ++lists;
        last = XDRSIO_FeedList(&feeder, &current, l);
        at += n;
        if (last != 0) {
            // at has already moved past this list, so the test says that the refused list reaches
            // into the record after good_end.
            EXPECT_GT(at, good_end);  // only the record in fragments is refused
            break;
        }
    }
    // Shows that the loop ended on the refusal and not because the input ran out.
    EXPECT_EQ(last, 2);
    ASSERT_EQ(ctx.done.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        Bytes got;
        void *p;
        // n goes in as the most wanted and comes back as the length of the segment, so it has to
        // be set to ~0u again before each call.
        uint32_t n = ~0u;
        while (XDR_getsegment(ctx.done[i], &n, &p)) {
            got.insert(got.end(), static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + n);
            n = ~0u;
        }
        EXPECT_EQ(got, expected[i]) << i;
        FreeReqData(ctx.done[i]);
        delete ctx.done[i];
    }
    // The refused record is still the current one and was not handed to the done callback, so the
    // test has to free it itself.
    ASSERT_NE(current, nullptr);
    FreeReqData(current);
    delete current;
    // One list may carry bytes of several records, so the count is right only after all records,
    // the refused one included, were freed. Fewer would mean a leak, more a list released twice.
    EXPECT_EQ(ctx.released, lists);
}

}  // namespace
