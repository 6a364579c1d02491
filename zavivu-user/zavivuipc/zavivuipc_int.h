// Inside the request engine: the handlers' header, the program table, the alternate-context queue and
// the answer paths that the response FIFO thread uses.
#pragma once

#include <cstdint>
#include <vector>

#include "bv_byteorder.h"
#include "zavivuipc.h"

// The 16-byte header a program handler gets, followed by the argument bytes (in-process only).
struct zavivuipc__args {
    uint32_t size;  // argument bytes + 16
    uint32_t program;
    uint32_t function;
    uint32_t reqnum;
};
static_assert(sizeof(zavivuipc__args) == 16, "handlers read arguments from offset 16");

inline const unsigned char *zvipc_argbytes(const zavivuipc__args *a) {
    return reinterpret_cast<const unsigned char *>(a) + sizeof(zavivuipc__args);
}
inline uint32_t zvipc_argsize(const zavivuipc__args *a) {
    return a->size - uint32_t(sizeof(zavivuipc__args));
}
// Argument word i (a0, a1, ...); the caller has checked the size.
inline uint32_t zvipc_word(const zavivuipc__args *a, int i) {
    return load_le32(zvipc_argbytes(a) + 4 * i);
}
inline int32_t zvipc_sword(const zavivuipc__args *a, int i) {
    return int32_t(zvipc_word(a, i));
}

// A program handler: context 0 on the requester's thread, 1 on the alternate-context thread. Returns 0
// when an answer is sent or expected, negative when the request will get none.
typedef int (*zavivuipc_pgmfn)(int context, zavivuipc__args *args);
// A list handler gets every queued request of its kind at once, in queue order.
typedef void (*zavivuipc_listfn)(const std::vector<zavivuipc__args *> &batch);

struct pgmmap {
    int program;
    zavivuipc_pgmfn handler;
};
inline constexpr int ZAVIVUIPC_NUM_PGMS = 10;
extern const pgmmap pgm_handlers[ZAVIVUIPC_NUM_PGMS];

int pgm_replication(int context, zavivuipc__args *args);
int pgm_mirstatus(int context, zavivuipc__args *args);

// Alternate-context thread (started by the first deferral). Both copy the request; 0 or -12.
int alt_context_exec(zavivuipc_pgmfn handler, const zavivuipc__args *args);
int alt_context_listexec(zavivuipc_listfn handler, const zavivuipc__args *args);
inline int zavivuipc__reschedule_pgm(zavivuipc_pgmfn h, const zavivuipc__args *a) {
    return alt_context_exec(h, a);
}
inline int zavivuipc__defer_listexec(zavivuipc_listfn h, const zavivuipc__args *a) {
    return alt_context_listexec(h, a);
}
void alt_context_shutdown();

// The server's own type 3 answer: one signed result word.
int zvipc_send_result3(uint32_t reqnum, int32_t result);
// A 4-byte status answer through a type 6 record.
int zvipc_answer_status(uint32_t reqnum, int32_t status);

// Answer paths of the response FIFO thread (the record's bytes are already checked).
void zvipc_putresult(uint32_t reqnum, const unsigned char *result, int size);
void zvipc_flush_requests();
void zvipc_extend_request(uint32_t reqnum, uint32_t seconds);
// Handles one whole record of the response FIFO.
void zvipc_exec_record(const unsigned char *rec, int size);
