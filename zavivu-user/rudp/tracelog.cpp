/*
 * Records trace events in a ring of fixed-size memory buffers and can print each one as a line of
 * text. The logging calls work out an event's size and pass it to a common writer, which checks
 * the on flag, takes the critical section, stamps the event, stores it and hands the stored copy
 * to the formatter if an output function is set. AddTraceEvent stores a caller's finished event
 * directly, without the flag check, a new stamp or printing. Ring, time base and scratch buffers
 * are shared under the one critical section, which is entered again while already held and so must
 * be recursive.
 */
#include "tracelog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "bv_byteorder.h"
#include "bv_clock.h"
#include "sio_critsec.h"

// These three are atomic because they are read or set without the critical section. Bit id % 32 of
// the mask lets an id through, so ids 32 apart share a bit.
std::atomic<uint32_t> SioTraceMask{0xFFFFFFFFu};
std::atomic<int> TraceWantLinefeed{0};
std::atomic<int> TracelogOnFlag{0};

namespace {

constexpr uint32_t kHdr = sizeof(TRACE_EVENT);
constexpr uint32_t kWrap = 4096u * 1000000u;  // Timestamp wraps every 4096 seconds

// Everything below is guarded by the critical section.
TRACELOG_BUFFER g_ring;
bool g_ring_ready = false;
TRACE_OUTPUT_FUNC g_output = nullptr;
// The first event printed sets the base, and it then stays for the life of the process; printed
// times count from it.
bool g_have_base = false;
uint32_t g_base = 0;
char g_msg[512];   // TraceLogMsg1's formatting
char g_line[512];  // DumpTraceEvent's line

// Sets up the ring on first use; the caller holds the critical section. Zeroed buffers read as
// empty, because a size word of 0 is the end mark.
void ring_ready() {
    if (g_ring_ready) return;
    memset(&g_ring, 0, sizeof g_ring);
    memcpy(g_ring.TracePattern, TRACELOG_PATTERN, sizeof TRACELOG_PATTERN);
    g_ring.nTracelogBuffers = TRACELOG_NBUFFERS;
    g_ring.nTracelogBufsize = TRACELOG_BUFSIZE;
    g_ring_ready = true;
}

uint32_t now_stamp() {
    const int64_t us = bv_wall_us();
    // The largest result is 4095999999, which still fits in 32 bits.
    return uint32_t((us / 1000000) % 4096) * 1000000u + uint32_t(us % 1000000);
}

uint32_t word(const void *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void put_word(uint8_t *p, uint32_t v) {
    memcpy(p, &v, 4);
}

uint32_t round4(uint32_t n) {
    return (n + 3) & ~3u;
}

// One predicate decides both whether an event ever fits and when the ring moves on: the rounded event
// and the end mark must stay below the buffer's end.
bool fits(uint32_t offset, uint32_t size) {
    // The sum is done in 64 bits because a size such as 0xFFFFFFFD would round to 0 in 32 bits and
    // seem to fit. The comparison is strict: 4092 + 4 equals the 4096 of a buffer and is refused,
    // so 4088 is the largest rounded size.
    return uint64_t(offset) + ((uint64_t(size) + 3) & ~3ull) + 4 < TRACELOG_BUFSIZE;
}

// Writes header and payload into the ring; the recorded event, or null. payload_len <= size - 16; the
// rest up to the rounded size is zero.
const TRACE_EVENT *record(uint32_t id, uint32_t line, uint32_t stamp, uint32_t size, const void *payload,
                          uint32_t payload_len) {
    ring_ready();
    if (size < kHdr || ((SioTraceMask.load() >> (id % 32)) & 1u) == 0) return nullptr;
    // Asked for an empty buffer first, so that an event that can never fit does not move the ring
    // on and cost it the oldest buffer.
    if (!fits(0, size)) return nullptr;
    if (!fits(g_ring.nTraceOffset, size)) {
        g_ring.nCurTraceBuffer = (g_ring.nCurTraceBuffer + 1) % TRACELOG_NBUFFERS;
        g_ring.nTraceOffset = 0;
    }
    uint8_t *at = g_ring.TraceBuffer[g_ring.nCurTraceBuffer] + g_ring.nTraceOffset;
    const uint32_t rounded = round4(size);
    put_word(at, size);
    put_word(at + 4, id);
    put_word(at + 8, stamp);
    put_word(at + 12, line);
    // The payload may be null when its length is 0, and memcpy must not be given null.
    if (payload_len) memcpy(at + kHdr, payload, payload_len);
    // With size 21 and 5 payload bytes the rounded size is 24, so 7 bytes are cleared: 3 of
    // padding and 4 of end mark. Without the mark a reader would run on into events left from the
    // previous round.
    memset(at + kHdr + payload_len, 0, rounded - kHdr - payload_len + 4);  // rest, then the end mark
    // The offset stops before the end mark, so the next event overwrites it.
    g_ring.nTraceOffset += rounded;
    return reinterpret_cast<const TRACE_EVENT *>(at);
}

// Records and passes the event on to the output function.
void write_event(uint32_t id, uint32_t line, uint32_t size, const void *payload, uint32_t payload_len) {
    // Tested before the lock, so a call with tracing off costs one atomic read.
    if (!TracelogOnFlag.load()) return;
    SioCritsec cs;
    // The stamp is taken inside the critical section, together with the place in the ring. The
    // returned pointer leads into the ring and is valid just while the section is held.
    const TRACE_EVENT *ev = record(id, line, now_stamp(), size, payload, payload_len);
    if (ev && g_output) DumpTraceEvent(ev, g_output);
}

// A line cut at the scratch buffer's end, leaving room for the linefeed.
struct Line {
    char *buf;
    size_t cap;
    size_t n = 0;
    // Of 512 bytes, 511 are left for text, or 510 when a linefeed will follow.
    Line(char *b, size_t size, bool linefeed) : buf(b), cap(size - (linefeed ? 2 : 1)) { buf[0] = 0; }
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (n >= cap) return;
        va_list ap;
        va_start(ap, fmt);
        const int r = vsnprintf(buf + n, cap - n + 1, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length the whole text would have had, so it is clamped: at 15 of
        // 511, a text of 2000 sets n to 511.
        if (r > 0) n = std::min(cap, n + size_t(r));
    }
};

// Indexed by state number, so the order is fixed; the names are padded to 11 characters to keep
// columns aligned.
const char *const kStates[] = {"Listening  ", "SYN SENT   ", "SYN RCVD   ", "Established",
                               "FIN-WAIT-1 ", "FIN-WAIT-2 ", "Close Wait ", "Closing    ",
                               "Last ACK   ", "Time Wait  ", "Closed     "};
const char *const kPlaces[] = {"?",
                               "Free Buf",
                               "Api Connect",
                               "Api Cancel Connect",
                               "Api Send",
                               "Api Disconnect",
                               "Client Recv Pkt",
                               "Server Recv Pkt",
                               "Send Complete"};

const char *state_name(uint32_t s) {
    return s < std::size(kStates) ? kStates[s] : "Unknown    ";
}
const char *place_name(uint32_t p) {
    return p < std::size(kPlaces) ? kPlaces[p] : "?";
}

// The flag names of a packet's first header word (network order: version, flags, channel).
void add_flags(Line &l, const uint8_t *header_word) {
    // Position is the bit number: flags 0x64 have bits 2, 5 and 6 and print as DAT ACK FIN. Bit 7
    // is not printed.
    static const char *const names[] = {" SAK", " M_F", " DAT", " SYN", " RST", " ACK", " FIN"};
    const uint32_t flags = (load_be32(header_word) >> 16) & 0xFF;
    for (int bit = 0; bit < 7; ++bit)
        if (flags & (1u << bit)) l.add("%s", names[bit]);
}

}  // namespace

// Output runs inside the critical section, so once this returns no other thread is still in the
// previous function.
void TraceSetOutputFunction(TRACE_OUTPUT_FUNC func) {
    SioCritsec cs;
    ring_ready();
    g_output = func;
}

void SANRPCSetTraceFlag(int flag) {
    SioCritsec cs;
    ring_ready();
    TracelogOnFlag = flag ? 1 : 0;
}

int AddTraceEvent(const TRACE_EVENT *event) {
    SioCritsec cs;
    const uint32_t size = event->Size;
    // The payload is read from right behind the header, so the caller's memory must hold Size
    // bytes. A size below 16 would wrap in the subtraction; it becomes 0 and record refuses the
    // event.
    return record(event->ID, event->Line, event->Timestamp, size, event + 1, size < kHdr ? 0 : size - kHdr) !=
           nullptr;
}

void TraceLog(uint32_t ID, uint32_t line) {
    write_event(ID, line, kHdr, nullptr, 0);
}

void TraceLogMsg(uint32_t ID, uint32_t line, const char *text) {
    if (text == nullptr) text = "";
    // A text longer than a buffer can never be recorded: look no further than that.
    const uint32_t len = uint32_t(strnlen(text, TRACELOG_BUFSIZE));
    // Seven characters give 12 payload bytes: 8 copied with the terminator and 4 zeroed by record.
    // When no terminator lies within one buffer size, nothing is copied and the size is already
    // too large to fit.
    write_event(ID, line, kHdr + ((len + 5) & ~3u), text, len < TRACELOG_BUFSIZE ? len + 1 : 0);
}

void TraceLogMsg1(uint32_t ID, uint32_t line, const char *format, ...) {
    if (!TracelogOnFlag.load()) return;
    // Held from formatting until the text is recorded, since g_msg is shared by all threads.
    SioCritsec cs;
    va_list ap;
    va_start(ap, format);
    vsnprintf(g_msg, sizeof g_msg, format, ap);
    va_end(ap);
    TraceLogMsg(ID, line, g_msg);
}

void TraceLogParam(uint32_t ID, uint32_t line, uint32_t value) {
    write_event(ID, line, kHdr + 4, &value, 4);
}

void TraceLogParamsArray(uint32_t ID, uint32_t line, int count, const uint32_t *values) {
    if (count < 0) count = 0;
    // This bound keeps 4 * count from overflowing. The exact limit is left to fits: 1018 values
    // make 4088 bytes and pass, 1019 make 4092 and do not.
    if (count > int(TRACELOG_BUFSIZE / 4)) return;  // could never fit
    write_event(ID, line, kHdr + 4 * uint32_t(count), values, 4 * uint32_t(count));
}

int GetTraceBuffer(void *buffer, uint32_t *length) {
    if (buffer == nullptr || length == nullptr || *length < TRACELOG_IMAGE_SIZE) return -1;
    SioCritsec cs;
    ring_ready();
    // Copied under the lock, so the image never holds a half-written event.
    memcpy(buffer, &g_ring, sizeof g_ring);
    return 0;
}

void DumpTraceEvent(const TRACE_EVENT *event, TRACE_OUTPUT_FUNC output) {
    if (event == nullptr || output == nullptr) return;
    SioCritsec cs;
    ring_ready();
    const uint32_t size = word(&event->Size), id = word(&event->ID), stamp = word(&event->Timestamp);
    const uint8_t *payload = reinterpret_cast<const uint8_t *>(event) + kHdr;
    const uint32_t plen = size > kHdr ? size - kHdr : 0;
    // Payload word i, 0 where the event is shorter; raw keeps the packet's bytes for load_be32.
    uint8_t raw[5][4] = {};
    // Whole words only: 10 payload bytes fill two words and the last 2 bytes are not used.
    for (uint32_t i = 0; i < 5 && 4 * i + 4 <= plen; ++i) memcpy(raw[i], payload + 4 * i, 4);
    auto w = [&](int i) { return word(raw[i]); };

    if (!g_have_base) {
        g_base = stamp;
        g_have_base = true;
    }
    const bool linefeed = TraceWantLinefeed.load() != 0;
    Line l(g_line, sizeof g_line, linefeed);
    // Handles a stamp that wrapped after the base: base 4095500000 and stamp 500250 give 500250 +
    // 500000 = 1000250 us.
    l.add("%8u %5u ", (stamp >= g_base ? stamp - g_base : stamp + (kWrap - g_base)) % kWrap,
          word(&event->Line));
    switch (id) {
        case TRACE_POINT:
            l.add("Tracepoint");
            break;
        // The search for the terminator is bounded by the payload, since a caller's own event may
        // have none.
        case TRACE_TEXT:
            l.add("%.*s", int(strnlen(reinterpret_cast<const char *>(payload), plen)),
                  reinterpret_cast<const char *>(payload));
            break;
        case TRACE_STATE:
            l.add("%s %s->%s", w(0) ? "Client" : "Server", state_name(w(1)), state_name(w(2)));
            break;
        case TRACE_PKT_SENT: {
            const uint32_t a = w(0);
            l.add("->%u.%u.%u.%u:%u SEQ %u ACK %u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF,
                  w(1), load_be32(raw[3]), load_be32(raw[4]));
            add_flags(l, raw[2]);
            break;
        }
        case TRACE_SEND_DONE:
            l.add("Send Complete %u", w(0));
            break;
        case TRACE_PKT_RECV: {
            static const char *const kinds[] = {"NEW", "Server", "Client"};
            l.add("%s<- SEQ %u ACK %u", w(0) < 3 ? kinds[w(0)] : "???", load_be32(raw[2]), load_be32(raw[3]));
            add_flags(l, raw[1]);
            l.add(" %u", w(4));
            break;
        }
        case TRACE_WINDOW:
            l.add("UNA %u CUR %u NXT %u WND %u, MORE %u", w(0), w(1), w(2), w(3), w(4));
            break;
        case TRACE_ENTER:
        case TRACE_LEAVE:
            l.add("%s %s %08X", id == TRACE_ENTER ? "ENTER_CRITSEC" : "LEAVE_CRITSEC", place_name(w(0)),
                  w(1));
            break;
        default:
            l.add("Event %u", id);
            break;
    }
    if (linefeed) {
        // Line kept two bytes back for this, so even a cut line has room for the linefeed and the
        // terminator.
        g_line[l.n++] = '\n';
        g_line[l.n] = 0;
    }
    // The text lies in the shared line buffer, so the function must copy what it wants to keep.
    output(g_line);
}
