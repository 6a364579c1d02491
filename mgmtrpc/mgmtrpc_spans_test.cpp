// Runs of 32-bit items move through one span of the stream when it gives one and item by item when it
// does not; the bytes and the decoded values are the same either way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "TesselRPC.h"
#include "TesselRPC_testgen.h"
#include "mgmtrpc_value.h"
#include "qln_xdrrec.h"

using namespace mgmtrpc;
using namespace qlnrpc;

namespace {

// A memory stream that records the spans asked of it and, when told to, gives none.
struct Probe {
    XDR x{};
    xdr_ops ops{};
    const xdr_ops *inner = nullptr;
    bool refuse = false;
    std::vector<uint32_t> asked;
    std::vector<char> buf;

    // A stream over a copy of bytes, or over an empty buffer large enough for any filled value.
    Probe(xdr_op op, bool refuse_spans, const std::vector<uint8_t> &bytes = {})
        : refuse(refuse_spans), buf(bytes.begin(), bytes.end()) {
        if (buf.empty()) buf.resize(256 * 1024);
        qln_xdrmem_create(&x, buf.data(), uint32_t(buf.size()), op);
        inner = x.x_ops;
        ops = *inner;
        ops.x_inline = probe_inline;
        x.x_ops = &ops;
        x.x_public = reinterpret_cast<char *>(this);
    }
    std::vector<uint8_t> written() { return std::vector<uint8_t>(buf.begin(), buf.begin() + xdr_getpos(&x)); }

    static char *probe_inline(XDR *x, uint32_t len) {
        Probe *p = reinterpret_cast<Probe *>(x->x_public);
        p->asked.push_back(len);
        return p->refuse ? nullptr : p->inner->x_inline(x, len);
    }
};

}  // namespace

// Every type, with and without spans, in both directions.
TEST(mgmtrpc_spans, EveryTypeSameBothWays) {
    size_t spanned = 0;
    for (const TypeInfo &ti : k_types) {
        for (uint32_t seed : {FILL_MAX, 3u, 11u}) {
            Value v(&ti, seed);
            Probe with(XDR_ENCODE, false), without(XDR_ENCODE, true);
            ASSERT_TRUE(ti.codec(&with.x, v.get())) << ti.name;
            ASSERT_TRUE(ti.codec(&without.x, v.get())) << ti.name;
            std::vector<uint8_t> b = with.written();
            ASSERT_EQ(b, without.written()) << ti.name << " seed " << seed;
            EXPECT_EQ(with.asked, without.asked) << ti.name;
            if (!with.asked.empty()) spanned++;

            for (bool refuse : {false, true}) {
                Probe in(XDR_DECODE, refuse, b);
                Value back(&ti);
                ASSERT_TRUE(ti.codec(&in.x, back.get())) << ti.name << (refuse ? " without spans" : "");
                EXPECT_EQ(xdr_getpos(&in.x), b.size()) << ti.name;
                EXPECT_TRUE(v == back) << ti.name << " seed " << seed << (refuse ? " without spans" : "");
                EXPECT_EQ(in.asked, with.asked) << ti.name;
            }
        }
    }
    EXPECT_GT(spanned, 100u);
}

// The runs the protocol names, as span sizes in bytes, for records with empty arrays and no optional
// items (embedded records ask for their own runs); free mode asks for none.
TEST(mgmtrpc_spans, RunsAsNamed) {
    const struct {
        const char *type;
        std::vector<uint32_t> spans;
    } cases[] = {
        {"MemInfo", {108}},
        {"CPUInfo", {16}},
        {"Int64", {}},
        {"SetFailoverSuspendStateArgs", {12}},
        {"PSInfo", {16, 32}},
        {"RRemoteDataSet", {40}},
        {"TLEVTapeInfo4", {16, 20, 12}},
        {"ClientWWPNPort", {28}},
        {"SetReplicationStatus", {40}},
        {"GetReplicationStatus", {36}},
        {"SystemInfo", {44}},
        {"NetDeviceStats", {52}},
        {"NetInterface", {20, 52}},
        {"GetLogInfoRes", {28, 12}},
        {"GetVDevInfo2", {68}},
        {"SetVirtualDevPropertiesArgs", {12}},
        {"BlkDevInfo", {24}},
        {"VDevData", {16, 24}},
        {"GetVDevStatsArgs", {16}},
        {"PhysicalDevACSLRec", {24}},
        {"TLEVTapeInfo5", {16, 20, 24}},
        {"TLESetVLibTapeCachingPoliciesArgs", {52}},
        {"TLEGetFilteredVTapesLWArgs", {12}},
        {"QueueObject", {12}},
        {"TLEGetPhysicalLayoutArgs", {20}},
        {"TLEEnablePTapeLibArgs", {16}},
        {"TLEMoveTapeFromSlotToSlotArgs", {16}},
        {"TLEMoveTapeFromSlotToDriveArgs", {16}},
        {"TLEMoveTapeFromDriveToSlotArgs", {16}},
        {"TLEAddACSLSLibArgs", {28}},
        {"TLEAssignACSLSPDriveArgs", {28}},
        {"TLEGetACSLSDriveInfoRes", {24}},
        {"TLEGetACSLSLibInfoRes", {24, 12}},
        {"TLEImportPDriveToVLibArgs", {16}},
        {"TLEExportVTapeToPDriveArgs", {16}},
        {"TLEExportVTapeToPDrive2Args", {20}},
        {"TLEJobInfo", {12, 40}},
        {"FCData", {24}},
        {"GetCacheStatusWithParam2Res", {80}},
        {"GetXMLRes", {36}},
        {"GetXML2Res", {36}},
        {"TopInfo", {40, 108}},
        {"GetNameArgs", {}},
        {"GetNameRes", {}},
        {"BREVAN_HEALTH_STATUS", {}},
    };
    for (const auto &c : cases) {
        const TypeInfo *ti = find_type(c.type);
        ASSERT_NE(ti, nullptr) << c.type;
        Value zero(ti);
        Probe out(XDR_ENCODE, false);
        ASSERT_TRUE(ti->codec(&out.x, zero.get())) << c.type;
        EXPECT_EQ(out.asked, c.spans) << c.type;

        Probe in(XDR_DECODE, false, out.written());
        Value back(ti);
        ASSERT_TRUE(ti->codec(&in.x, back.get())) << c.type;
        EXPECT_EQ(in.asked, c.spans) << c.type;

        Probe freeing(XDR_FREE, false);
        EXPECT_TRUE(ti->codec(&freeing.x, back.get())) << c.type;
        EXPECT_TRUE(freeing.asked.empty()) << c.type;
    }
}

namespace {

// An in-memory transport for the record stream.
struct Wire {
    std::string bytes;
    size_t rpos = 0;
};
int wire_write(void *h, char *buf, int len) {
    static_cast<Wire *>(h)->bytes.append(buf, size_t(len));
    return len;
}
int wire_read(void *h, char *buf, int len) {
    Wire *w = static_cast<Wire *>(h);
    size_t n = std::min(size_t(len), w->bytes.size() - w->rpos);
    if (n == 0) return -1;
    memcpy(buf, w->bytes.data() + w->rpos, n);
    w->rpos += n;
    return int(n);
}

// The spans a record stream gave and refused while decoding.
struct SpanCount {
    const xdr_ops *inner;
    int given = 0, refused = 0;
};
SpanCount *g_count;
char *count_inline(XDR *x, uint32_t len) {
    char *p = g_count->inner->x_inline(x, len);
    (p ? g_count->given : g_count->refused)++;
    return p;
}

}  // namespace

// Records whose runs are longer than what a fragment of a 100-byte stream holds, shifted so that the
// fragment boundaries fall at every place inside them: the runs that cross one go item by item.
TEST(mgmtrpc_spans, RecordStreamFragmentsInsideRuns) {
    const char *types[] = {"MemInfo", "TLEVTapeInfo4", "TLEVTapeInfo5", "GetVDevInfo2", "FCData"};
    for (const char *name : types) {
        const TypeInfo *ti = find_type(name);
        ASSERT_NE(ti, nullptr) << name;
        SpanCount count;
        for (int32_t shift = 0; shift < 25; shift++) {
            Wire w;
            XDR out;
            ASSERT_TRUE(qln_xdrrec_create(&out, 100, 100, &w, wire_read, wire_write));
            out.x_op = XDR_ENCODE;
            for (int32_t k = 0; k < shift; k++) ASSERT_TRUE(qln_xdr_int(&out, &k));
            for (uint32_t seed = 1; seed <= 4; seed++) {
                Value v(ti, seed * 100 + uint32_t(shift));
                ASSERT_TRUE(ti->codec(&out, v.get())) << name;
            }
            ASSERT_TRUE(qln_xdrrec_endofrecord(&out, 1));
            xdr_destroy(&out);

            XDR in;
            ASSERT_TRUE(qln_xdrrec_create(&in, 100, 100, &w, wire_read, wire_write));
            in.x_op = XDR_DECODE;
            count.inner = in.x_ops;
            xdr_ops ops = *in.x_ops;
            ops.x_inline = count_inline;
            in.x_ops = &ops;
            g_count = &count;
            int32_t skip;
            for (int32_t k = 0; k < shift; k++) ASSERT_TRUE(qln_xdr_int(&in, &skip));
            for (uint32_t seed = 1; seed <= 4; seed++) {
                Value v(ti, seed * 100 + uint32_t(shift)), back(ti);
                ASSERT_TRUE(ti->codec(&in, back.get())) << name << " shift " << shift;
                EXPECT_TRUE(v == back) << name << " shift " << shift << " seed " << seed;
            }
            in.x_ops = count.inner;
            EXPECT_TRUE(xdrrec_skiprecord(&in));
            xdr_destroy(&in);
        }
        // Both paths ran, except for MemInfo, whose one run of 108 bytes never fits in a fragment.
        if (strcmp(name, "MemInfo") != 0) {
            EXPECT_GT(count.given, 0) << name;
        }
        EXPECT_GT(count.refused, 0) << name;
    }
}
