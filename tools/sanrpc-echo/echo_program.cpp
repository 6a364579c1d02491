/*
 * Answers the test calls of a small SAN RPC program. The transport's events enter at the callback,
 * which counts them and hands each request to a dispatcher; that replies at once or, for a hold,
 * parks the request in a shared list. A later release call, or any direct caller of the release
 * function, empties the list. A buffer allocated for one reply travels as its tag and is freed at
 * the reply-sent event.
 */
#include "echo_program.h"

#include <cstdlib>
#include <vector>

#include "sanrpc.h"
#include "sio_critsec.h"

namespace {

// Guarded by the transport's critical section.
std::vector<PSANRPC_REQ> g_held;
EchoCounts g_counts{};
uint8_t *g_pattern = nullptr;

// Built on first use and kept; null when malloc fails, and the next call tries again. i * 131
// alone repeats every 256 bytes, so i >> 12 shifts each 4 KiB block: byte 0 is 0, byte 4096 is 1.
const uint8_t *pattern() {
    if (g_pattern == nullptr) {
        g_pattern = static_cast<uint8_t *>(malloc(ECHO_MAX_ANSWER));
        if (g_pattern)
            for (uint32_t i = 0; i < ECHO_MAX_ANSWER; ++i) g_pattern[i] = uint8_t(i * 131 + (i >> 12));
    }
    return g_pattern;
}

void reply_word(PSANRPC_REQ r, uint32_t v) {
    XDR_putlong(r->XDR_Reply, v);
    SANRPCReply(r, SANRPC_SUCCESS, nullptr);
}

void serve(PSANRPC_REQ r) {
    if (r->Version != ECHO_VERSION) {
        SANRPCReply(r, SANRPC_PROG_MISMATCH, nullptr);
        return;
    }
    uint32_t w = 0;
    switch (r->Procedure) {
        case ECHO_NULL:
            SANRPCReply(r, SANRPC_SUCCESS, nullptr);
            return;
        case ECHO_ECHO: {
            if (!XDR_getlong(r->XDR_Args, &w)) break;
            // malloc(0) may return null, which would pass for lack of memory, so an empty opaque
            // gets one byte.
            auto *buf = static_cast<uint8_t *>(malloc(w ? w : 1));
            if (buf == nullptr) {
                SANRPCReply(r, SANRPC_SYSTEM_ERR, nullptr);
                return;
            }
            if (!XDR_getbytes(r->XDR_Args, w, buf)) {
                free(buf);
                break;
            }
            XDR_putlong(r->XDR_Reply, w);
            XDR_putmembuf(r->XDR_Reply, w, buf);
            if (SANRPCReply(r, SANRPC_SUCCESS, buf) != 0) free(buf);  // freed at reply-sent otherwise
            return;
        }
        case ECHO_SINK:
            if (!XDR_getlong(r->XDR_Args, &w) || !XDR_getbytes(r->XDR_Args, w, nullptr)) break;
            reply_word(r, w);
            return;
        case ECHO_ANSWER: {
            const uint8_t *p = pattern();
            if (!XDR_getlong(r->XDR_Args, &w) || w > ECHO_MAX_ANSWER) break;
            if (p == nullptr) {
                SANRPCReply(r, SANRPC_SYSTEM_ERR, nullptr);
                return;
            }
            XDR_putlong(r->XDR_Reply, w);
            XDR_putmembuf(r->XDR_Reply, w, p);
            // The pattern is shared by all answers, so no tag is passed; as a tag it would be
            // freed at reply-sent.
            SANRPCReply(r, SANRPC_SUCCESS, nullptr);
            return;
        }
        case ECHO_HOLD:
            if (!XDR_getlong(r->XDR_Args, &w) || w > 1) break;
            if (w == 0) {
                g_held.push_back(r);
                return;
            }
            // This request is not in the list, so it is not counted: with two held, it answers 2.
            // The callback already holds the critical section, which must therefore allow
            // re-entry.
            reply_word(r, uint32_t(echo_release_all(nullptr)));
            return;
        case ECHO_STATUS:
            if (!XDR_getlong(r->XDR_Args, &w)) break;
            if (SANRPCReply(r, int(w), nullptr) == SANRPC_ERR_INVALID)
                SANRPCReply(r, SANRPC_SYSTEM_ERR, nullptr);
            return;
        default:
            SANRPCReply(r, SANRPC_PROC_UNAVAIL, nullptr);
            return;
    }
    // Cases break to here only before they have replied, when arguments are unreadable or out of
    // range.
    SANRPCReply(r, SANRPC_GARBAGE_ARGS, nullptr);
}

}  // namespace

void echo_program_callback(int type, void *params) {
    switch (type) {
        case SANRPC_CONNECTED:
            ++g_counts.connects;
            break;
        case SANRPC_REQUEST_RECEIVED:
            ++g_counts.requests;
            serve(static_cast<PSANRPC_REQ>(params));
            break;
        case SANRPC_REPLY_SENT:
            ++g_counts.replies_sent;
            free(static_cast<SANRPC_SENT *>(params)->pTag);
            break;
        case SANRPC_DISCONNECTED:
            ++g_counts.disconnects;
            break;
        default:
            break;
    }
}

int echo_release_all(int *gone) {
    SioCritsec cs;
    std::vector<PSANRPC_REQ> held;
    // Emptying the shared list first means that no held request can be answered twice.
    held.swap(g_held);
    int n = 0, away = 0;
    for (PSANRPC_REQ r : held) {
        XDR_putlong(r->XDR_Reply, 0);
        // Requests whose connection went away count in both numbers: three held with one gone
        // returns 3 and sets *gone to 1.
        if (SANRPCReply(r, SANRPC_SUCCESS, nullptr) == SANRPC_ERR_GOING) ++away;
        ++n;
    }
    if (gone) *gone = away;
    return n;
}

EchoCounts echo_counts() {
    SioCritsec cs;
    return g_counts;
}
