// The SAN RPC test program of sanrpc-echo and the SAN RPC benchmark, version 1:
//   0 null: no arguments, no results
//   1 echo: an opaque, answered with the same opaque
//   2 sink: an opaque, answered with its byte count (a word)
//   3 answer: a word N, answered with an opaque of N pattern bytes (N at most 4 MiB - 64)
//   4 hold: a word 0 holds the reply (a word 0) until a release; a word 1 releases every held reply
//     and answers the number released (a word); a held request whose connection went away is freed
//     by its release (SANRPCReply answers 107)
//   5 status: a word S, answered with SANRPCReply status S (an invalid one gets 5 instead)
// Other procedures get status 3, other versions status 2, arguments that cannot be read status 4.
//
// Threads: the callback runs with the transport's critical section held, like every program's.
#pragma once

#include <cstdint>

inline constexpr uint32_t ECHO_PROGRAM = 0x2045434F;
inline constexpr uint32_t ECHO_VERSION = 1;
enum : uint32_t {
    ECHO_NULL = 0,
    ECHO_ECHO = 1,
    ECHO_SINK = 2,
    ECHO_ANSWER = 3,
    ECHO_HOLD = 4,
    ECHO_STATUS = 5
};
inline constexpr uint32_t ECHO_MAX_ANSWER = (4u << 20) - 64;

// The program's event callback for SANRPCListenEx.
void echo_program_callback(int type, void *params);
// Answers every held request; the number answered, and in *gone those whose connection went away.
int echo_release_all(int *gone);

struct EchoCounts {
    uint64_t connects, requests, replies_sent, disconnects;
};
EchoCounts echo_counts();
