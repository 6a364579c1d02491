// Requests from the server to the management side. Every request is numbered, queued on the exec
// queue and handed to the handler of its program, which usually writes one text line to the
// management FIFO "/tmp/.quelanix". Answers come back as binary records on the response FIFO
// "/tmp/.zavivuipc", which the "ipc" thread creates and reads; the server's own handlers answer
// through that FIFO too. Programs 6 and 7 run on the alternate-context thread "zavivuipc_d-alt".
//
// Response records are little-endian 32-bit words, the first the record's size (at most 511):
//   type 3 result:  size, 3, reqnum, result bytes (size - 16), final word
//   type 4 flush:   size, 4
//   type 5 extend:  20, 5, reqnum, seconds, end
//   type 6 result:  100, 6, reqnum, result_size (<= 80), 80 result bytes, end (last byte 0xFF)
//
// Thread safety: every call may be made from any thread. Callbacks run on the "ipc" thread (or on the
// requester's thread for a time-out) and must not block on their requester.
#pragma once

#include <atomic>
#include <cstdint>

enum {
    ZAVIVUIPC_PGM_INVALID = 0,
    ZAVIVUIPC_PGM_SHELL = 1,
    ZAVIVUIPC_PGM_BREVAN_BIN = 2,
    ZAVIVUIPC_PGM_MGTPIPE = 3,
    ZAVIVUIPC_PGM_SNAPSHOT = 4,
    ZAVIVUIPC_PGM_CHECKHEALTH = 5,
    ZAVIVUIPC_PGM_REPLICATION = 6,
    ZAVIVUIPC_PGM_MIRSTATUS = 7,
    ZAVIVUIPC_PGM_VTL = 8,
    ZAVIVUIPC_PGM_PELLWICK = 9,
};

// Functions of the snapshot, emulation, replication and mirror-status programs.
enum { SNAPSHOT_OPEN = 0, SNAPSHOT_CLOSE = 1, SNAPSHOT_DELETE = 2 };
// TLE_DISK_USAGE takes the 15-byte text "getVTLDiskUsage"; its answer is a type 6 record of 12 bytes
// {status, total MB, available MB} (or 4 bytes: the status alone).
enum {
    TLE_EXPAND_TAPE = 0,
    TLE_VDEV_CONTROL = 1,
    TLE_SHRINK_TAPE = 2,
    TLE_STUB_TAPE = 3,
    TLE_DISK_USAGE = 4
};
enum { REPL_GET_STATUS = 0, REPL_SET_STATUS = 1, REPL_DONE = 2, REPL_LOG_SETSTATUS = 3 };
enum { MIRSTAT_GET = 0, MIRSTAT_SET = 1 };

// Time-outs of the request types, in seconds.
inline constexpr int ZAVIVUIPC_NOTICE_TIMEOUT = 30;
inline constexpr int ZAVIVUIPC_TAPE_TIMEOUT = 120;
inline constexpr int ZAVIVUIPC_MAX_ARGS = 1024;
inline constexpr int ZAVIVUIPC_MAX_RECORD = 511;
inline constexpr int ZAVIVUIPC_MAX_RESULT = 80;

// Called exactly once for a request that has a callback: with the result bytes and their count (the
// memory is freed when the callback returns), or with a null result and -2 on time-out, -3 on flush.
typedef void (*zavivuipc_callback)(void *callback_arg, void *result, int size);

// Process-wide settings read here: the default time-out of requests (seconds, 180 at start, set by
// the control FIFO's "mgttimeout") and the shutdown flag set by the shutdown sequence.
extern std::atomic<int> giMgtPipeTimeout;
extern std::atomic<int> shutdown_in_progress;

// Sends one request. argp/arg_size: the argument bytes (at most 1024); callback: null for a request
// that is not waited for; user: handed back to the callback; userlen: not used; timeout: seconds (0 for
// giMgtPipeTimeout; 5 when that leaves 0 or less). With a callback the call returns after the answer
// or the time-out. Returns the request number, or 0 when the request could not be made (also for a
// request waited for while the engine is not running).
uint32_t zavivuipc__invoke_ex_user(int pgm_id, int func_id, const void *argp, int arg_size,
                                   zavivuipc_callback callback, void *user, int userlen, int timeout);

// True while the engine's "ipc" thread reads the response FIFO. A request waited for is refused (0)
// without it, since its answer could never come.
bool zavivuipc_engine_running();

// Starts the request engine: the exec and alternate-context queues and the "ipc" thread, whose
// response FIFO is ready when this returns. Returns 0.
int init_zavivuipc();

// One line to the management FIFO, serialised with the server's other lines. Returns
// write_mgtpipe_cmd's result.
int zavivuipc__write_to_mgtpipe(const char *text, int length);

// One record to the response FIFO. Returns the length, 0 for length 0, -22 for a null record, -7 above
// 511 bytes, or the FIFO's negative error.
int write_zavivuipc_d_pipe(const void *record, int length);

// Answers a request from inside the server with a type 6 record of reply_size (at most 80) bytes.
// Returns the writer's result, or -22 for a bad size.
int zavivuipc__post_reply(uint32_t reqnum, const void *reply, int reply_size);

// --- For tests and an orderly stop ------------------------------------------------------------------
// Stops both threads, drops every queued request and resets the numbering.
void deinit_zavivuipc();
// Sets the last request number given out (the next one follows it).
void zavivuipc_set_request_num(uint32_t last);
// Requests on the exec queue now.
int zavivuipc_pending_count();
