/*
 * Checks the trace ring from outside, by copying its whole image and parsing the bytes, and checks
 * the printed lines through an output function that collects them. Each fixture test runs with
 * tracing on, all mask bits set and a test clock that stands just before a timestamp wrap. The
 * ring and the time base live as long as the process and are not reset between tests. Tests
 * therefore compare images taken before and after, look at the newest event or work with
 * differences, and do not expect a certain buffer or offset at the start.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bv_byteorder.h"
#include "bv_clock.h"
#include "tracelog.h"

namespace {

// The seconds leave 4095 modulo 4096, so the first stamp of a test is 4095500000.
constexpr int64_t kWallStart = (415039LL * 4096 + 4095) * 1000000 + 500000;  // 0.5 s before a wrap
constexpr uint32_t kWrap = 4096u * 1000000u;

std::vector<std::string> g_lines;
// The line arrives in a scratch buffer that the next event overwrites, so its text has to be
// copied here.
void capture(const char *line) {
    g_lines.emplace_back(line);
}

// A packet word as it stands in memory: its bytes in network order.
uint32_t net(uint32_t v) {
    uint32_t r;
    store_be32(&r, v);
    return r;
}
// Flags 0x64 give the word 0x01640042, which stands in memory as the bytes 01 64 00 42.
uint32_t hdr_word(uint8_t flags) {
    return net(0x01000000u | uint32_t(flags) << 16 | 0x0042u);
}

struct Ev {
    uint32_t size, id, stamp, line, offset;
    std::string text;  // the payload bytes
};

// A private copy of the ring, taken when the object is constructed, so later events do not change
// it. Two images with equal bytes mean that nothing was recorded between them, since a stored
// event moves at least the offset word. All reads go through memcpy at byte positions: the write
// offset stands at 32 and the current buffer's index at 36.
struct Image {
    std::vector<uint8_t> b = std::vector<uint8_t>(TRACELOG_IMAGE_SIZE);
    Image() {
        uint32_t len = TRACELOG_IMAGE_SIZE;
        EXPECT_EQ(GetTraceBuffer(b.data(), &len), 0);
    }
    uint32_t u32(size_t at) const {
        uint32_t v;
        memcpy(&v, &b[at], 4);
        return v;
    }
    uint32_t offset() const { return u32(32); }
    uint32_t cur() const { return u32(36); }
    // The events of one buffer, oldest first, up to its zero end mark.
    std::vector<Ev> events(uint32_t buf) const {
        std::vector<Ev> out;
        // The buffers start behind the 32 pattern bytes and six 32-bit words, 56 bytes in all.
        const size_t base = 56 + size_t(buf) * TRACELOG_BUFSIZE;
        for (uint32_t off = 0; off + 4 <= TRACELOG_BUFSIZE && u32(base + off) != 0;) {
            Ev e{u32(base + off), u32(base + off + 4), u32(base + off + 8), u32(base + off + 12), off, {}};
            e.text.assign(reinterpret_cast<const char *>(&b[base + off + 16]), e.size - 16);
            out.push_back(e);
            // The stored size is not rounded but the next event starts at a multiple of 4: an
            // event of 21 bytes is followed by one at 24.
            off += (e.size + 3) & ~3u;
        }
        return out;
    }
    Ev newest() const {
        auto ev = events(cur());
        EXPECT_FALSE(ev.empty());
        // An empty event lets the caller's checks fail normally, where back() on an empty vector
        // would be undefined.
        return ev.empty() ? Ev{} : ev.back();
    }
};

class rudp_trace : public ::testing::Test {
  protected:
    BvTestClock clock{1000000, kWallStart};
    void SetUp() override {
        g_lines.clear();
        SioTraceMask = 0xFFFFFFFFu;
        TraceWantLinefeed = 0;
        TraceSetOutputFunction(capture);
        SANRPCSetTraceFlag(1);
    }
    void TearDown() override {
        SANRPCSetTraceFlag(0);
        TraceSetOutputFunction(nullptr);
        SioTraceMask = 0xFFFFFFFFu;
        TraceWantLinefeed = 0;
    }
    // The text of the last line after its "%8u %5u " prefix.
    static std::string text_of_last() { return g_lines.empty() ? "" : g_lines.back().substr(15); }
};

}  // namespace

TEST_F(rudp_trace, ImageCarriesPatternAndCountsAndShortLengthIsRefused) {
    // The 8 bytes past the image keep 0xEE unless the copy runs too far.
    std::vector<uint8_t> buf(TRACELOG_IMAGE_SIZE + 8, 0xEE);
    uint32_t len = TRACELOG_IMAGE_SIZE - 1;
    EXPECT_EQ(GetTraceBuffer(buf.data(), &len), -1);
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(GetTraceBuffer(nullptr, &len), -1);

    len = TRACELOG_IMAGE_SIZE + 8;
    ASSERT_EQ(SANRPCGetTrace(buf.data(), &len), 0);
    EXPECT_EQ(len, TRACELOG_IMAGE_SIZE + 8);  // left as it was
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data())), "SAN RUDP TRACE BUFFER");
    // The pattern has 21 characters, so the rest of its 32-byte field must be zero.
    for (int i = 21; i < 32; ++i) EXPECT_EQ(buf[i], 0) << i;
    uint32_t w[6];
    memcpy(w, &buf[32], sizeof w);
    // Earlier tests may have moved the ring, so position and buffer index are checked by range
    // alone.
    EXPECT_LT(w[0], TRACELOG_BUFSIZE);
    EXPECT_LT(w[1], 25u);
    EXPECT_EQ(w[2], 25u);
    EXPECT_EQ(w[3], 4096u);
    EXPECT_EQ(w[4], 0u);
    EXPECT_EQ(w[5], 0u);
    EXPECT_EQ(buf[TRACELOG_IMAGE_SIZE], 0xEE);  // nothing written past the image
}

TEST_F(rudp_trace, NothingIsRecordedWhileOffAndTheMaskFiltersByIdBit) {
    SANRPCSetTraceFlag(0);
    const Image before;
    TraceLog(TRACE_POINT, 1);
    TraceLogMsg(TRACE_TEXT, 2, "off");
    TraceLogMsg1(TRACE_TEXT, 3, "off %d", 1);
    TraceLogParam(TRACE_SEND_DONE, 4, 5);
    TraceLogParams(TRACE_WINDOW, 5, 5, 1, 2, 3, 4, 5);
    EXPECT_EQ(Image().b, before.b);
    EXPECT_TRUE(g_lines.empty());

    SANRPCSetTraceFlag(1);
    // Clearing bit 6 silences the window event and also id 38, because the mask is looked up by
    // the id modulo 32.
    SioTraceMask = ~(1u << 6);
    TraceLogParams(TRACE_WINDOW, 10, 5, 1, 2, 3, 4, 5);
    TraceLogParams(38, 11, 1, 7);  // 38 mod 32 is bit 6 too
    EXPECT_EQ(Image().b, before.b);
    EXPECT_TRUE(g_lines.empty());
    TraceLogParams(TRACE_STATE, 12, 3, 1, 1, 3);
    const Ev e = Image().newest();
    EXPECT_EQ(e.id, uint32_t(TRACE_STATE));
    EXPECT_EQ(e.line, 12u);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(text_of_last(), "Client SYN SENT   ->Established");
}

TEST_F(rudp_trace, EveryTypeRecordsItsSizeAndFormatsItsLine) {
    struct Case {
        const char *name;
        void (*write)();
        uint32_t size;
        const char *text;
    };
    // Text sizes follow (length + 5) rounded down to a multiple of 4: 7 characters take 12 bytes
    // and 16 take 20, terminator included. The parameter events take 4 bytes for each value after
    // the 16-byte header, so five values make 36.
    const Case cases[] = {
        {"point", [] { TraceLog(TRACE_POINT, 100); }, 16, "Tracepoint"},
        {"text", [] { TraceLogMsg(TRACE_TEXT, 101, "RTT: 12"); }, 16 + 12, "RTT: 12"},
        {"text1", [] { TraceLogMsg1(TRACE_TEXT, 102, "Hit the window %u", 7u); }, 16 + 20,
         "Hit the window 7"},
        {"state", [] { TraceLogParams(TRACE_STATE, 103, 3, 0, 3, 4); }, 28,
         "Server Established->FIN-WAIT-1 "},
        {"sent",
         [] {
             // Address and port are plain numbers, while the header word, SEQ and ACK are passed
             // in network order as they stand in a packet. Flags 0x04, 0x20 and 0x40 print as DAT,
             // ACK and FIN.
             TraceLogParams(TRACE_PKT_SENT, 104, 5, 0xC0A80105u, 11577, hdr_word(0x04 | 0x20 | 0x40), net(77),
                            net(0x80000001u));
         },
         36, "->192.168.1.5:11577 SEQ 77 ACK 2147483649 DAT ACK FIN"},
        {"done", [] { TraceLogParam(TRACE_SEND_DONE, 105, 4242); }, 20, "Send Complete 4242"},
        {"recv new",
         [] { TraceLogParams(TRACE_PKT_RECV, 106, 5, 0, hdr_word(0x08 | 0x20), net(1000), net(0), 0); }, 36,
         "NEW<- SEQ 1000 ACK 0 SYN ACK 0"},
        {"recv client",
         [] { TraceLogParams(TRACE_PKT_RECV, 107, 5, 2, hdr_word(0x3F), net(5), net(6), 1400); }, 36,
         "Client<- SEQ 5 ACK 6 SAK M_F DAT SYN RST ACK 1400"},
        {"window", [] { TraceLogParams(TRACE_WINDOW, 108, 5, 10, 11, 12, 42, 13); }, 36,
         "UNA 10 CUR 11 NXT 12 WND 42, MORE 13"},
        {"enter", [] { TraceLogParams(TRACE_ENTER, 109, 2, TRACE_AT_API_SEND, 0x1A2Bu); }, 24,
         "ENTER_CRITSEC Api Send 00001A2B"},
        {"leave", [] { TraceLogParams(TRACE_LEAVE, 110, 2, TRACE_AT_SEND_COMPLETE, 0xDEADBEEFu); }, 24,
         "LEAVE_CRITSEC Send Complete DEADBEEF"},
    };
    // The cases carry the line numbers 100, 101 and so on in table order; a case added in the
    // middle shifts the numbers of those after it.
    uint32_t line = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_lines.clear();
        c.write();
        const Ev e = Image().newest();
        EXPECT_EQ(e.size, c.size);
        EXPECT_EQ(e.line, line);
        ASSERT_EQ(g_lines.size(), 1u);
        EXPECT_EQ(text_of_last(), c.text);
        char prefix[32];
        snprintf(prefix, sizeof prefix, " %5u ", line);
        // The prefix is 8 columns of time, a blank, 5 columns of line number and a blank. The time
        // is skipped here, as it depends on which event set the base.
        EXPECT_EQ(g_lines.back().substr(8, 7), prefix);
        ++line;
    }
}

TEST_F(rudp_trace, TimestampWrapsEvery4096SecondsAndLinesCountFromTheBase) {
    TraceLog(TRACE_POINT, 1);
    const Ev a = Image().newest();
    EXPECT_EQ(a.stamp, 4095u * 1000000u + 500000u);
    // Half a second in plus 1000250 us makes 1500250 us; one second of that ends the period, so
    // the new stamp is 500250.
    clock.advance_us(1000250);  // across the wrap
    TraceWantLinefeed = 1;
    TraceLog(TRACE_POINT, 2);
    const Ev b = Image().newest();
    EXPECT_EQ(b.stamp, 500250u);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[1].back(), '\n');
    EXPECT_EQ(g_lines[0].find('\n'), std::string::npos);
    const uint32_t ta = uint32_t(std::stoul(g_lines[0])), tb = uint32_t(std::stoul(g_lines[1]));
    // Taking the difference modulo the wrap makes the result independent of the base. With a first
    // time of 0, 1000250 + 4096000000 leaves 1000250 again.
    EXPECT_EQ((tb + kWrap - ta) % kWrap, 1000250u);
}

TEST_F(rudp_trace, EventsAtTheFitLimitAndTheRingReusesItsOldestBuffer) {
    // Size 4088 leaves room for the end mark; 4089 rounds to 4092 and never fits.
    std::vector<uint8_t> ev(4100, 'x');
    TRACE_EVENT h{4089, TRACE_TEXT, 1, 1};
    memcpy(ev.data(), &h, sizeof h);
    EXPECT_EQ(AddTraceEvent(reinterpret_cast<TRACE_EVENT *>(ev.data())), 0);
    const std::string too_long(4071, 'L');  // 16 + 4076 = 4092
    const Image before;
    TraceLogMsg(TRACE_TEXT, 1, too_long.c_str());
    // The length search stops at one buffer size, which already gives an event that cannot fit.
    TraceLogMsg(TRACE_TEXT, 1, std::string(100000, 'H').c_str());
    EXPECT_EQ(Image().b, before.b);
    EXPECT_TRUE(g_lines.empty());

    // Each event of 4088 bytes fills a buffer alone: 26 of them use 25 buffers in turn and then the
    // first one again, overwriting it.
    std::vector<uint32_t> used;
    // Whatever offset the ring stands at, an event of 4088 bytes needs an empty buffer: behind
    // even 4 used bytes, 4 + 4088 + 4 reaches 4096 and is refused.
    for (int i = 0; i < 26; ++i) {
        std::string text(4067, char('A' + i));  // 16 + 4072 = 4088
        TraceLogMsg(TRACE_TEXT, uint32_t(500 + i), text.c_str());
        const Image img;
        used.push_back(img.cur());
        const auto evs = img.events(img.cur());
        ASSERT_EQ(evs.size(), 1u) << i;
        EXPECT_EQ(evs[0].size, 4088u);
        EXPECT_EQ(evs[0].line, uint32_t(500 + i));
        EXPECT_EQ(evs[0].text.substr(0, 4068), text + '\0');
        EXPECT_EQ(img.offset(), 4088u);
        EXPECT_EQ(img.u32(56 + size_t(img.cur()) * 4096 + 4088), 0u);  // end mark
    }
    for (int i = 1; i < 26; ++i) EXPECT_EQ(used[i], (used[i - 1] + 1) % 25) << i;
    EXPECT_EQ(used[25], used[0]);
    EXPECT_EQ(g_lines.size(), 26u);

    // A small event after a full buffer moves on; the next small one shares that buffer.
    TraceLog(TRACE_POINT, 600);
    // Two bare headers of 16 bytes each leave the offset at 32.
    TraceLog(TRACE_POINT, 601);
    const Image img;
    EXPECT_EQ(img.cur(), (used[25] + 1) % 25);
    const auto evs = img.events(img.cur());
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[1].offset, 16u);
    EXPECT_EQ(img.offset(), 32u);
}

TEST_F(rudp_trace, TextsAreCutAtTheScratchBuffer) {
    const std::string big(2000, 'z');
    TraceLogMsg1(TRACE_TEXT, 7, "%s", big.c_str());
    const Ev e = Image().newest();
    // The formatting buffer of 512 bytes keeps 511 characters; 511 + 5 is 516, already a multiple
    // of 4.
    EXPECT_EQ(e.size, 16u + ((511 + 5) & ~3u));
    EXPECT_EQ(e.text.substr(0, 512), std::string(511, 'z') + '\0');
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].size(), 511u);

    TraceWantLinefeed = 1;
    TraceLogMsg(TRACE_TEXT, 8, big.c_str());
    // Plain text skips the formatting buffer, so the ring keeps all 2000 characters and just the
    // printed line is cut.
    EXPECT_EQ(Image().newest().size, 16u + 2004u);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[1].size(), 511u);
    EXPECT_EQ(g_lines[1].back(), '\n');
}

TEST_F(rudp_trace, DumpingAShortEventReadsOnlyItsOwnBytes) {
    // Made-up events straight from a caller: missing payload words print as 0.
    TRACE_EVENT h{16, TRACE_WINDOW, 0, 9};
    // The output function is called directly here, so the trace flag and the ring play no part.
    auto *copy = new TRACE_EVENT(h);  // exactly 16 bytes on the heap, so a read past it is caught
    DumpTraceEvent(copy, capture);
    delete copy;
    EXPECT_EQ(text_of_last(), "UNA 0 CUR 0 NXT 0 WND 0, MORE 0");
    TRACE_EVENT odd{16, 31, 0, 9};
    DumpTraceEvent(&odd, capture);
    EXPECT_EQ(text_of_last(), "Event 31");
}

TEST_F(rudp_trace, WritersOnManyThreadsKeepTheRingWellFormed) {
    TraceSetOutputFunction(nullptr);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) Image();
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // Each writer passes its thread number as the line, which is why the newest event must
        // have a line below 4. The 12000 events together send the ring round several times while
        // the reader copies it.
        writers.emplace_back([t] {
            for (int i = 0; i < 3000; ++i) {
                if (i % 3 == 0)
                    TraceLogMsg1(TRACE_TEXT, uint32_t(t), "thread %d", i);
                else
                    TraceLogParams(TRACE_WINDOW, uint32_t(t), 5, t, i, 0, 0, 0);
            }
        });
    }
    for (auto &w : writers) w.join();
    // The reader stops after the writers have ended, so that copies overlap the writing
    // throughout.
    stop = true;
    reader.join();
    const Image img;
    for (uint32_t b = 0; b < 25; ++b) {
        for (const Ev &e : img.events(b)) {
            ASSERT_GE(e.size, 16u) << b;
            // The rounded event and its 4-byte end mark must lie inside the buffer, also in
            // buffers that were overwritten.
            ASSERT_LE(e.offset + ((e.size + 3) & ~3u) + 4, 4096u) << b;
        }
    }
    const Ev last = img.newest();
    EXPECT_LT(last.line, 4u);
}
