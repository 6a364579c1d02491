// The transport trace ring: fine-grained binary events of the reliable-UDP transport and the SAN RPC
// layer (state changes, packets, window snapshots, critical-section entries, short texts) kept in an
// in-memory ring of 25 buffers of 4096 bytes, copied out whole by GetTraceBuffer and, when an output
// function is installed, formatted one line per recorded event.
//
// Threads: every entry point takes the transport's critical section (sio_critsec.h) itself, so a
// writer may be called from any thread; the output function runs with the section held. Lock order:
// the critical section first, then whatever lock the output function takes.
//
// The image is host byte order, field by field at the offsets of TRACELOG_BUFFER. Each buffer holds
// events at 4-byte aligned offsets, and a zero word always follows its newest event.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

inline constexpr uint32_t TRACELOG_NBUFFERS = 25;
inline constexpr uint32_t TRACELOG_BUFSIZE = 4096;
inline constexpr char TRACELOG_PATTERN[] = "SAN RUDP TRACE BUFFER";

struct TRACELOG_BUFFER {
    char TracePattern[32];
    uint32_t nTraceOffset;     // write offset inside the current buffer
    uint32_t nCurTraceBuffer;  // 0 to 24
    uint32_t nTracelogBuffers;
    uint32_t nTracelogBufsize;
    uint32_t FrequencyLow;  // always 0
    uint32_t FrequencyHigh;
    uint8_t TraceBuffer[TRACELOG_NBUFFERS][TRACELOG_BUFSIZE];
};
inline constexpr uint32_t TRACELOG_IMAGE_SIZE = 56 + TRACELOG_NBUFFERS * TRACELOG_BUFSIZE;
static_assert(sizeof(TRACELOG_BUFFER) == TRACELOG_IMAGE_SIZE && TRACELOG_IMAGE_SIZE == 102456);
static_assert(offsetof(TRACELOG_BUFFER, nTraceOffset) == 32 &&
              offsetof(TRACELOG_BUFFER, FrequencyHigh) == 52 && offsetof(TRACELOG_BUFFER, TraceBuffer) == 56);

// Header of one event; its payload follows it directly.
struct TRACE_EVENT {
    uint32_t Size;       // header and payload in bytes, before rounding to 4
    uint32_t ID;         // event type, below
    uint32_t Timestamp;  // microseconds: (seconds mod 4096) * 10^6 + microseconds
    uint32_t Line;       // source line of the writer's call
};
static_assert(sizeof(TRACE_EVENT) == 16);

// Event types. Payload words: 0 none; 1 the text and its NUL; 2 client flag, old state, new state;
// 3 address (host order), port, then header word 0, seq and ack as in the packet (network order);
// 4 packet serial; 5 0 no control block, 1 server, 2 client, then header word 0, seq and ack as in the
// packet, then the data bytes; 6 unacknowledged, current, next, unacknowledged + peer window, more;
// 7 and 8 place, thread.
enum : uint32_t {
    TRACE_POINT = 0,
    TRACE_TEXT = 1,
    TRACE_STATE = 2,
    TRACE_PKT_SENT = 3,
    TRACE_SEND_DONE = 4,
    TRACE_PKT_RECV = 5,
    TRACE_WINDOW = 6,
    TRACE_ENTER = 7,
    TRACE_LEAVE = 8,
};

// Places of the critical-section events.
enum : uint32_t {
    TRACE_AT_FREE_BUF = 1,
    TRACE_AT_API_CONNECT = 2,
    TRACE_AT_API_CANCEL_CONNECT = 3,
    TRACE_AT_API_SEND = 4,
    TRACE_AT_API_DISCONNECT = 5,
    TRACE_AT_CLIENT_RECV_PKT = 6,
    TRACE_AT_SERVER_RECV_PKT = 7,
    TRACE_AT_SEND_COMPLETE = 8,
};

// Process-wide settings, written directly by the I/O core. An event whose ID bit (ID mod 32) is clear
// in the mask is not recorded. The writers record nothing while TracelogOnFlag is 0.
extern std::atomic<uint32_t> SioTraceMask;  // all ones at start
extern std::atomic<int> TraceWantLinefeed;  // formatted lines end with '\n' when set
extern std::atomic<int> TracelogOnFlag;     // 0 at start

// Receives each formatted line (at most 511 characters); null stops the output.
typedef void (*TRACE_OUTPUT_FUNC)(const char *line);
void TraceSetOutputFunction(TRACE_OUTPUT_FUNC func);
void SANRPCSetTraceFlag(int flag);

// Records an event whose header is followed in memory by Size - 16 payload bytes, as given; answers 1
// when recorded, 0 when the mask filters it or it does not fit an empty buffer (rounded size plus the
// end mark must stay below 4096, so Size 4089 and above never fits).
int AddTraceEvent(const TRACE_EVENT *event);

// The writers: each stamps the time, records, and hands the recorded event to the output function.
void TraceLog(uint32_t ID, uint32_t line);
// The text with its NUL; a text that does not fit one buffer is not recorded.
void TraceLogMsg(uint32_t ID, uint32_t line, const char *text);
// Formats the value into a 512-byte scratch buffer (cut there), then records it as TraceLogMsg.
void TraceLogMsg1(uint32_t ID, uint32_t line, const char *format, ...) __attribute__((format(printf, 3, 4)));
void TraceLogParam(uint32_t ID, uint32_t line, uint32_t value);
void TraceLogParamsArray(uint32_t ID, uint32_t line, int count, const uint32_t *values);
// TraceLogParams(ID, line, count, v1, v2, ...): count words, each value taken as 32 bits.
template <class... V>
void TraceLogParams(uint32_t ID, uint32_t line, int count, V... values) {
    static_assert(((std::is_integral_v<V> || std::is_enum_v<V>)&&...), "trace parameters are words");
    const uint32_t words[sizeof...(V) + 1] = {static_cast<uint32_t>(values)...};
    const int n = int(sizeof...(V));
    TraceLogParamsArray(ID, line, count < n ? count : n, words);
}

// Copies the whole ring image into buffer; -1 when *length is below TRACELOG_IMAGE_SIZE, else 0
// (the length is left as it was).
int GetTraceBuffer(void *buffer, uint32_t *length);
inline int SANRPCGetTrace(void *buffer, uint32_t *length) {
    return GetTraceBuffer(buffer, length);
}

// Formats one event (header followed by its payload) as "%8u %5u <text>" (microseconds since the
// first event ever formatted, modulo 4096 s; the line) and hands it to output.
void DumpTraceEvent(const TRACE_EVENT *event, TRACE_OUTPUT_FUNC output);
